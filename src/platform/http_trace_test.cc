#include "platform/http_trace.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

#include "platform/console.h"
#include "platform/http.h"

namespace tw::http {
namespace {

// Known secret values: none may reach a trace.
const char* const kSecrets[] = {"SEKRIT-bearer", "SEKRIT-code",    "SEKRIT-state",
                                "SEKRIT-verifier", "SEKRIT-refresh", "SEKRIT-access",
                                "SEKRIT-id",     "SEKRIT-client",  "SEKRIT-password"};

// Times vary from run to run: "12 ms" reads as "T ms".
std::string untimed(const std::string& trace) {
  return std::regex_replace(trace, std::regex(R"(\b\d+ ms\b)"), "T ms");
}

class HttpTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"SEKRIT-access","token_type":"Bearer",)"
                      R"("refresh_token":"SEKRIT-refresh","id_token":"SEKRIT-id","expires_in":3600})",
                      "application/json");
    });
    server_.Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"token\":\"SEKRIT-access\"}}\n\n",
                      "text/event-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The trace of a token exchange and a tool call at the given level.
  std::string traced(std::optional<std::string> debug, bool withStream = true) {
    MapEnvironment env;
    if (debug) env.set("TARNWICK_DEBUG", *debug);
    StringStream trace;
    ClientOptions options;
    if (withStream) options.trace = &trace;
    Client client(env, options);
    Request token{"POST",
                  origin() + "/token?code=SEKRIT-code&state=SEKRIT-state&x=1",
                  {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"Authorization", "Basic SEKRIT-client"}},
                  "grant_type=authorization_code&code_verifier=SEKRIT-verifier&client_secret=SEKRIT-client"};
    Request call{"POST",
                 "http://user:SEKRIT-password@127.0.0.1:" + std::to_string(port_) + "/mcp",
                 {{"Authorization", "Bearer SEKRIT-bearer"},
                  {"Content-Type", "application/json"},
                  {"Mcp-Session-Id", "s\x1b[1"}},
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"refresh_token":"SEKRIT-refresh"}}})"};
    for (const Request& r : {token, call}) {
      auto result = client.send(r, [](std::string_view) { return true; });
      EXPECT_TRUE(result) << result.error().message();
    }
    return trace.text;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HttpTraceTest, Levels) {
  const std::string port = std::to_string(port_);
  const std::string level1 =
      "> POST http://127.0.0.1:" + port + "/token?code=[redacted]&state=[redacted]&x=1\n"
      "> Content-Type: application/x-www-form-urlencoded\n"
      "> Authorization: [redacted]\n"
      "< 200 OK, application/json, 128 bytes, T ms\n";
  const std::string level1Call =
      "> POST http://user:[redacted]@127.0.0.1:" + port + "/mcp\n"
      "> Authorization: [redacted]\n"
      "> Content-Type: application/json\n"
      "> Mcp-Session-Id: s\\x1b[1\n"
      "< 200 OK, text/event-stream, 82 bytes, T ms\n";
  struct Case {
    std::optional<std::string> debug;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"0", ""},
      {"yes", ""},
      {"1", level1 + level1Call},
      {"2",
       "> POST http://127.0.0.1:" + port + "/token?code=[redacted]&state=[redacted]&x=1\n"
       "> Content-Type: application/x-www-form-urlencoded\n"
       "> Authorization: [redacted]\n"
       "> | grant_type=authorization_code&code_verifier=[redacted]&client_secret=[redacted]\n"
       "< 200 OK, application/json, 128 bytes, T ms\n"
       "< | {\"access_token\":\"[redacted]\",\"token_type\":\"Bearer\",\"refresh_token\":\"[redacted]\","
       "\"id_token\":\"[redacted]\",\"expires_in\":3600}\n"
       "> POST http://user:[redacted]@127.0.0.1:" + port + "/mcp\n"
       "> Authorization: [redacted]\n"
       "> Content-Type: application/json\n"
       "> Mcp-Session-Id: s\\x1b[1\n"
       "> | {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"arguments\":"
       "{\"refresh_token\":\"[redacted]\"}}}\n"
       "< 200 OK, text/event-stream, 82 bytes, T ms\n"
       "< | event: message\n"
       "< | data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"token\":\"[redacted]\"}}\n"
       "< | \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug.value_or("unset"));
    std::string trace = traced(c.debug);
    EXPECT_EQ(untimed(trace), c.want);
    for (const char* secret : kSecrets) EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(traced("2", false), "") << "no stream, no trace";
}

TEST_F(HttpTraceTest, FailedExchange) {
  MapEnvironment env;
  env.set("TARNWICK_DEBUG", "1");
  StringStream trace;
  Client client(env, {.trace = &trace});
  TearDown();
  SetUp();  // a fresh server, so that the old port is free
  const std::string target = "http://127.0.0.1:1/x?token=SEKRIT-access";
  auto result = client.send(Request{"GET", target, {}, {}}, [](std::string_view) { return true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(untimed(trace.text),
            "> GET http://127.0.0.1:1/x?token=[redacted]\n"
            "< error: Get \"http://127.0.0.1:1/x?token=[redacted]\": connection refused, T ms\n");
}

TEST(HttpTrace, Escape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\x1b[31mred", "a\\x1b[31mred"},
      {"line\r\nbreak\t", "line\\x0d\\x0abreak\\x09"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J nel\xc2\x85", "csi\\u009b" "2J nel\\u0085"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"\xe2\x80\xae" "rtl", "\xe2\x80\xae" "rtl"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::escape(c.in), c.want) << c.in;
}

TEST(HttpTrace, Redaction) {
  struct Case {
    std::string body, mediaType, want;
  } cases[] = {
      {R"({"a":[{"Code":"x"}],"b":{"client_secret":{"k":1}}})", "application/json",
       R"({"a":[{"Code":"[redacted]"}],"b":{"client_secret":"[redacted]"}})"},
      {R"({"error":{"code":-32000,"message":"m"},"code":"x"})", "application/json",
       R"({"error":{"code":-32000,"message":"m"},"code":"[redacted]"})"},
      {R"({"access_token": "x)", "application/json", "[19 bytes left out]"},
      {"refresh_token=x&grant_type=refresh_token&st%61te=y", "application/x-www-form-urlencoded",
       "refresh_token=[redacted]&grant_type=refresh_token&st%61te=[redacted]"},
      {"data: not json\n", "text/event-stream", "data: [redacted]\n"},
      {"secret text", "text/plain", "[11 bytes left out]"},
      {"", "application/json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::redactBody(c.body, c.mediaType), c.want) << c.body;

  struct UrlCase {
    const char *in, *want;
  } urls[] = {
      {"https://h/a?code=1&state=2#frag", "https://h/a?code=[redacted]&state=[redacted]#frag"},
      {"https://u:pw@h/?x=1", "https://u:[redacted]@h/?x=1"},
      {"https://h/path", "https://h/path"},
      {"https://h/?access%5Ftoken=1", "https://h/?access%5Ftoken=[redacted]"},
  };
  for (const auto& u : urls) EXPECT_EQ(trace::redactURL(u.in), u.want);
}

}  // namespace
}  // namespace tw::http
