/*
 * Checks parseRequestHead from both sides: heads it must take, with the fields they yield, and
 * heads it must turn down.
 */
#include "server/request_head.h"

#include <gtest/gtest.h>

namespace tw::server {
namespace {

// X-Empty has nothing after its colon and must be kept with an empty value. The port in Host shows
// that only the first colon splits a header line.
TEST(ParseRequestHead, Accepts) {
  auto req = parseRequestHead(
      "GET /cb?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Empty:\r\n"
      "X-Padded: \t v a l \t\r\n\r\n");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Method, "GET");
  EXPECT_EQ(req->Target, "/cb?code=c&state=s");
  EXPECT_EQ(req->Path, "/cb");
  EXPECT_EQ(req->RawQuery, "code=c&state=s");
  ASSERT_EQ(req->Headers.size(), 3u);
  EXPECT_EQ(req->Headers[0].Name, "Host");
  EXPECT_EQ(req->Headers[0].Value, "127.0.0.1:9");
  EXPECT_EQ(req->Headers[1].Value, "");
  EXPECT_EQ(req->Headers[2].Value, "v a l");

  // With no header lines, the request line is all that is left once the blank line is dropped, so
  // the header loop does not run.
  auto bare = parseRequestHead("HEAD / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->Path, "/");
  EXPECT_EQ(bare->RawQuery, "");
  EXPECT_TRUE(bare->Headers.empty());
}

TEST(ParseRequestHead, Refuses) {
  // The last entry does end in a blank line, so it passes the first check; the empty line before
  // that one fails later because it has no colon.
  const char* const heads[] = {
      "",
      "\r\n\r\n",
      "GET /cb HTTP/1.1\r\n",              // no blank line
      "GET /cb HTTP/1.1\r\n\r\nextra",     // bytes after the blank line
      "GET /cb HTTP/1.1\n\n",              // bare line feeds
      "nonsense\r\n\r\n",
      "GET /cb\r\n\r\n",
      " /cb HTTP/1.1\r\n\r\n",             // no method
      "GET  HTTP/1.1\r\n\r\n",             // no target
      "GET cb HTTP/1.1\r\n\r\n",           // target not a path
      "GET /cb HTTP/2.0\r\n\r\n",
      "GET /cb http/1.1\r\n\r\n",
      "GET /cb HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET /cb HTTP/1.1\r\n: no name\r\n\r\n",
      "GET /cb HTTP/1.1\r\nA: b\r\n\r\n\r\n",  // an empty header line
  };
  for (const char* head : heads) {
    // All entries share one expectation, so the trace tells which head was wrongly taken.
    SCOPED_TRACE(head);
    EXPECT_FALSE(parseRequestHead(head));
  }
}

}  // namespace
}  // namespace tw::server
