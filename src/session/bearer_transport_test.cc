#include "session/bearer_transport.h"

#include <gtest/gtest.h>

namespace tw::session {
namespace {

// Records what reaches the transport behind the bearer transport.
class RecordingTransport : public Transport {
 public:
  Result<http::Response> roundTrip(http::Request request, const http::BodySink&,
                                   const http::HeadSink&,
                                   std::optional<http::Clock::time_point> deadline) const override {
    seenBody = request.body.data();
    seen = request;
    seenDeadline = deadline;
    if (failure) return fail(*failure);
    http::Response r;
    r.status = 204;
    return r;
  }
  mutable http::Request seen;
  mutable const char* seenBody = nullptr;  // where the body's bytes were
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

TEST(BearerTransport, SetsTheTokenReplacingEarlierValues) {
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

// An answer to the service can be as large as a reply: a request moved in
// reaches the transport behind with its body where it was, never copied.
TEST(BearerTransport, MovedRequestKeepsItsBody) {
  RecordingTransport base;
  const bearerTransport bearer("t", base);
  http::Request request;
  request.body = std::string(1 << 20, 'x');
  const char* body = request.body.data();
  ASSERT_TRUE(bearer.roundTrip(std::move(request), nullptr, nullptr, std::nullopt));
  EXPECT_EQ(base.seenBody, body);
  EXPECT_EQ(values(base.seen, "Authorization"), std::vector<std::string>{"Bearer t"});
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
