/*
 * Checks what bearerTransport hands to the client behind it and what it gives back. Each test puts
 * a recordingTransport in that place, sends one request through the decorator, then compares the
 * recorded request, body address and deadline with what went in.
 */
#include "session/bearer_transport.h"

#include <gtest/gtest.h>

namespace tw::session {
namespace {

// Records what reaches the transport behind the bearer transport.
class recordingTransport final : public http::httpClient {
 public:
  // Records first and only then looks at Failure, so a test of a failing call can still examine
  // the request that was sent.
  result<http::response> roundTrip(http::request request, const http::bodySink&,
                                   const http::headSink&,
                                   std::optional<http::clock::time_point> deadline) override {
    // Taken from the parameter itself, because the copy stored in Seen on the next line has a body
    // with storage of its own.
    SeenBody = request.Body.data();
    Seen = request;
    SeenDeadline = deadline;
    if (Failure) return fail(*Failure);
    http::response r;
    r.Status = 204;
    return r;
  }
  std::chrono::milliseconds timeout() const override { return std::chrono::seconds(7); }
  http::request Seen;
  const char* SeenBody = nullptr;  // where the body's bytes were
  std::optional<http::clock::time_point> SeenDeadline;
  // When set, roundTrip fails with this error instead of answering 204.
  std::optional<error> Failure;
};

// Returns the value of each header with this name, whatever its case, so that a header sent twice
// shows up as two values. The sizes are compared first because std::equal reads as many characters
// from name as h.Name has.
std::vector<std::string> values(const http::request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : r.Headers)
    if (h.Name.size() == name.size() &&
        std::equal(h.Name.begin(), h.Name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      out.push_back(h.Value);
  return out;
}

// Two earlier credentials, spelled in different cases, must give way to one. The token has spaces
// around and inside it to show that nothing trims it: "Bearer " and " tok en " together have two
// spaces in a row.
TEST(BearerTransport, SetsTheTokenReplacingEarlierValues) {
  recordingTransport base;
  bearerTransport bearer(" tok en ", base);
  http::request request;
  request.Method = "POST";
  request.URL = "http://127.0.0.1:1/mcp";
  request.Headers = {{"authorization", "Basic x"}, {"Accept", "a/b"}, {"AUTHORIZATION", "y"}};
  request.Body = "{}";
  const auto before = request.Headers;
  const auto deadline = http::clock::now();

  // Passed without std::move, so the transport works on a copy and the request can be compared
  // with before afterwards.
  auto reply = bearer.roundTrip(request, nullptr, nullptr, deadline);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 204);
  // The token goes out exactly as given, once.
  EXPECT_EQ(values(base.Seen, "Authorization"), std::vector<std::string>{"Bearer  tok en "});
  EXPECT_EQ(values(base.Seen, "Accept"), std::vector<std::string>{"a/b"});
  EXPECT_EQ(base.Seen.Body, "{}");
  EXPECT_EQ(base.Seen.URL, request.URL);
  EXPECT_EQ(base.SeenDeadline, deadline);
  // The caller's request is untouched.
  ASSERT_EQ(request.Headers.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(request.Headers[i].Value, before[i].Value);
}

// An answer to the service can be as large as a reply: a request moved in
// reaches the transport behind with its body where it was, never copied.
TEST(BearerTransport, MovedRequestKeepsItsBody) {
  recordingTransport base;
  bearerTransport bearer("t", base);
  http::request request;
  // The body must be too long for a string's internal buffer: a moved string then hands over its
  // heap block and the address stays the same, while a short body would change address with the
  // string object.
  request.Body = std::string(1 << 20, 'x');
  const char* body = request.Body.data();
  ASSERT_TRUE(bearer.roundTrip(std::move(request), nullptr, nullptr, std::nullopt));
  EXPECT_EQ(base.SeenBody, body);
  EXPECT_EQ(values(base.Seen, "Authorization"), std::vector<std::string>{"Bearer t"});
}

// The base's message must come back word for word, with no prefix added, and an absent deadline
// must stay absent. The request starts without headers, so this also covers adding the credential
// where there is none to replace.
TEST(BearerTransport, WithoutDeadlineAndErrorsPassThrough) {
  recordingTransport base;
  base.Failure = error("Post \"http://x/mcp\": connection refused");
  bearerTransport bearer("t", base);
  auto reply = bearer.roundTrip(http::request{}, nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Post \"http://x/mcp\": connection refused");
  EXPECT_FALSE(base.SeenDeadline.has_value());
  EXPECT_EQ(values(base.Seen, "Authorization"), std::vector<std::string>{"Bearer t"});
}

}  // namespace
}  // namespace tw::session
