#include "net/curl_features.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tw::http::libcurl {
namespace {

TEST(CurlFeatures, ByVersion) {
  struct testCase {
    unsigned Version;
    bool Linked;  // the program has curl_multi_poll and curl_multi_wakeup
    bool ProtocolsStr, MultiPoll, MultiWakeup;
  } cases[] = {
      {0x074001, true, false, false, false},   // 7.64.1, macOS 11's
      {0x074001, false, false, false, false},
      {0x074101, true, false, false, false},   // 7.65.1
      {0x074200, true, false, true, false},    // 7.66.0
      {0x074200, false, false, false, false},  // ... but the program could not link them
      {0x074400, true, false, true, true},     // 7.68.0
      {0x074400, false, false, false, false},
      {0x075402, true, false, true, true},     // 7.84.2
      {0x075500, true, true, true, true},      // 7.85.0
      {0x075801, true, true, true, true},      // 7.88.1
      {0x080b00, true, true, true, true},      // 8.11.0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Version) + (c.Linked ? " linked" : " not linked"));
    features f = featuresOf(c.Version, c.Linked);
    EXPECT_EQ(f.ProtocolsStr, c.ProtocolsStr);
    EXPECT_EQ(f.MultiPoll, c.MultiPoll);
    EXPECT_EQ(f.MultiWakeup, c.MultiWakeup);
  }
}

// Either way of limiting the protocols lets http through and refuses the
// others before anything is sent.
TEST(CurlFeatures, LimitProtocols) {
  struct easyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct testCase {
    bool ProtocolsStr;
    std::string Option;
  } cases[] = {{true, "CURLOPT_PROTOCOLS_STR"}, {false, "CURLOPT_PROTOCOLS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Option);
    features f;
    f.ProtocolsStr = c.ProtocolsStr;
    auto attempt = [&](const char* url) {
      std::unique_ptr<CURL, easyDeleter> h(curl_easy_init());
      const char* option = nullptr;
      EXPECT_EQ(limitProtocols(h.get(), f, option), CURLE_OK);
      EXPECT_EQ(std::string(option ? option : ""), c.Option);
      curl_easy_setopt(h.get(), CURLOPT_URL, url);
      curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
      curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
      return curl_easy_perform(h.get());
    };
    EXPECT_EQ(attempt("file:///dev/null"), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(attempt("ftp://127.0.0.1:1/x"), CURLE_UNSUPPORTED_PROTOCOL);
    // Nothing listens on port 1: the connection is attempted.
    EXPECT_EQ(attempt("http://127.0.0.1:1/"), CURLE_COULDNT_CONNECT);
  }
}

}  // namespace
}  // namespace tw::http::libcurl
