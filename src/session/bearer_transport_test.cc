#include "session/bearer_transport.h"

#include <gtest/gtest.h>

namespace tw::session {
namespace {

// Records what reaches the transport behind the bearer transport.
class RecordingTransport : public Transport {
 public:
  Result<http::Response> roundTrip(const http::Request& request, const http::BodySink&,
                                   const http::HeadSink&,
                                   std::optional<http::Clock::time_point> deadline) const override {
    seen = request;
    seenDeadline = deadline;
    if (failure) return fail(*failure);
    http::Response r;
    r.status = 204;
    return r;
  }
  mutable http::Request seen;
  mutable std::optional<http::Clock::time_point> seenDeadline;
  std::optional<Error> failure;
};

std::vector<std::string> values(const http::Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : r.headers)
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      out.push_back(h.value);
  return out;
}

TEST(BearerTransport, SetsTheTokenOnACopyReplacingEarlierValues) {
  RecordingTransport base;
  const bearerTransport bearer(" tok en ", base);
  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:1/mcp";
  request.headers = {{"authorization", "Basic x"}, {"Accept", "a/b"}, {"AUTHORIZATION", "y"}};
  request.body = "{}";
  const auto before = request.headers;
  const auto deadline = http::Clock::now();

  auto reply = bearer.roundTrip(request, nullptr, nullptr, deadline);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  // The token goes out exactly as given, once.
  EXPECT_EQ(values(base.seen, "Authorization"), std::vector<std::string>{"Bearer  tok en "});
  EXPECT_EQ(values(base.seen, "Accept"), std::vector<std::string>{"a/b"});
  EXPECT_EQ(base.seen.body, "{}");
  EXPECT_EQ(base.seen.url, request.url);
  EXPECT_EQ(base.seenDeadline, deadline);
  // The caller's request is untouched.
  ASSERT_EQ(request.headers.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(request.headers[i].value, before[i].value);
}

TEST(BearerTransport, WithoutDeadlineAndErrorsPassThrough) {
  RecordingTransport base;
  base.failure = Error("Post \"http://x/mcp\": connection refused");
  const bearerTransport bearer("t", base);
  auto reply = bearer.roundTrip(http::Request{}, nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Post \"http://x/mcp\": connection refused");
  EXPECT_FALSE(base.seenDeadline.has_value());
  EXPECT_EQ(values(base.seen, "Authorization"), std::vector<std::string>{"Bearer t"});
}

}  // namespace
}  // namespace tw::session
