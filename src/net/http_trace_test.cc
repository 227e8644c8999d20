#include "net/http_trace.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

#include "json/json.h"
#include "net/curl_client.h"
#include "net/tracing_client.h"
#include "os/stream.h"
#include "text/secrets.h"
#include "support/fakes.h"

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
    testing::mapEnvironment env;
    if (debug) env.set("TARNWICK_DEBUG", *debug);
    testing::stringStream trace;
    curlClient curl(env);
    const text::knownSecrets none;
    std::optional<tracingClient> tracer;
    if (const int level = trace::level(env); withStream && level > 0)
      tracer.emplace(curl, trace, level, none);
    httpClient& client = tracer ? static_cast<httpClient&>(*tracer) : curl;
    request token{"POST",
                  origin() + "/token?code=SEKRIT-code&state=SEKRIT-state&x=1",
                  {{"Content-Type", "application/x-www-form-urlencoded"},
                   {"Authorization", "Basic SEKRIT-client"}},
                  "grant_type=authorization_code&code_verifier=SEKRIT-verifier&client_secret=SEKRIT-client"};
    request call{"POST",
                 "http://user:SEKRIT-password@127.0.0.1:" + std::to_string(port_) + "/mcp",
                 {{"Authorization", "Bearer SEKRIT-bearer"},
                  {"Content-Type", "application/json"},
                  {"Mcp-Session-Id", "s\x1b[1"}},
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"refresh_token":"SEKRIT-refresh"}}})"};
    for (const request& r : {token, call}) {
      auto result = client.roundTrip(r, [](std::string_view) { return true; });
      EXPECT_TRUE(result) << result.error().message();
    }
    return trace.Text;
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
  struct testCase {
    std::optional<std::string> Debug;
    std::string Want;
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
    SCOPED_TRACE(c.Debug.value_or("unset"));
    std::string trace = traced(c.Debug);
    EXPECT_EQ(untimed(trace), c.Want);
    for (const char* secret : kSecrets) EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(traced("2", false), "") << "no stream, no trace";
}

TEST_F(HttpTraceTest, FailedExchange) {
  testing::mapEnvironment env;
  env.set("TARNWICK_DEBUG", "1");
  testing::stringStream trace;
  curlClient curl(env);
  const text::knownSecrets none;
  tracingClient client(curl, trace, trace::level(env), none);
  TearDown();
  SetUp();  // a fresh server, so that the old port is free
  const std::string target = "http://127.0.0.1:1/x?token=SEKRIT-access";
  auto result =
      client.roundTrip(request{"GET", target, {}, {}}, [](std::string_view) { return true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(untimed(trace.Text),
            "> GET http://127.0.0.1:1/x?token=[redacted]\n"
            "< error: Get \"http://127.0.0.1:1/x?token=[redacted]\": connection refused, T ms\n");
}

TEST(HttpTrace, Redaction) {
  struct testCase {
    std::string Body, MediaType, Want;
  } cases[] = {
      {R"({"a":[{"Code":"x"}],"b":{"client_secret":{"k":1}}})", "application/json",
       R"({"a":[{"Code":"[redacted]"}],"b":{"client_secret":"[redacted]"}})"},
      {R"({"error":{"code":-32000,"message":"m"},"code":"x"})", "application/json",
       R"({"error":{"code":-32000,"message":"m"},"code":"[redacted]"})"},
      {R"({"access_token": "x)", "application/json", "[19 bytes left out]"},
      {"refresh_token=x&grant_type=refresh_token&st%61te=y", "application/x-www-form-urlencoded",
       "refresh_token=[redacted]&grant_type=refresh_token&st%61te=[redacted]"},
      {"data: not json\n\n", "text/event-stream", "event: message\ndata: [8 bytes left out]\n\n"},
      {"secret text", "text/plain", "[11 bytes left out]"},
      {"", "application/json", ""},
  };
  const text::knownSecrets none;
  for (const auto& c : cases)
    EXPECT_EQ(trace::redactBody(c.Body, c.MediaType, none), c.Want) << c.Body;

  struct urlCase {
    const char *In, *Want;
  } urls[] = {
      {"https://h/a?code=1&state=2#frag", "https://h/a?code=[redacted]&state=[redacted]#frag"},
      {"https://u:pw@h/?x=1", "https://u:[redacted]@h/?x=1"},
      {"https://h/path", "https://h/path"},
      {"https://h/?access%5Ftoken=1", "https://h/?access%5Ftoken=[redacted]"},
  };
  for (const auto& u : urls) EXPECT_EQ(trace::redactURL(u.In), u.Want);
}

// Values the run knows as secrets, echoed back by a service in every place
// a reply can hold them; and secrets known only by their member's name,
// in event streams and labels that the protocol client reads differently
// from a line-by-line reading.
TEST(HttpTrace, KnownSecretsInEveryEchoPlace) {
  const std::string known[] = {"tw-bearer-0123456789", "tw-refresh-0123456789",
                               "tw-code-0123456789", "tw-verifier-0123456789",
                               "tw-state-0123456789", R"(tw-back\\slash-0123)"};
  text::knownSecrets secrets;
  for (const auto& k : known) secrets.add(k);
  struct testCase {
    const char* Name;
    std::string Body, MediaType, Want;
  } cases[] = {
      {"token endpoint error_description",
       R"({"error":"invalid_grant","error_description":"refresh token tw-refresh-0123456789 was spent"})",
       "application/json",
       R"({"error":"invalid_grant","error_description":"refresh token [redacted] was spent"})"},
      {"a token reply labelled as an event stream", R"({"access_token":"by-name-only-1"})",
       "text/event-stream", R"({"access_token":"[redacted]"})"},
      {"JSON-RPC error",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"token tw-bearer-0123456789 expired"}})",
       "application/json",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"token [redacted] expired"}})"},
      {"notification in a stream",
       "data: {\"method\":\"notifications/message\",\"params\":{\"data\":\"Bearer tw-bearer-0123456789\"}}\n\n",
       "text/event-stream",
       "event: message\ndata: {\"method\":\"notifications/message\",\"params\":{\"data\":\"Bearer "
       "[redacted]\"}}\n\n"},
      {"id and comment lines", "id: tw-state-0123456789\n: seen tw-code-0123456789\ndata: {}\n\n",
       "text/event-stream", "id: [redacted]\nevent: message\ndata: {}\n\n"},
      {"unknown member names", R"({"tw-verifier-0123456789":{"weird":"tw-code-0123456789"}})",
       "application/json", R"({"[redacted]":{"weird":"[redacted]"}})"},
      {"percent-encoded", R"({"u":"/cb?c=tw%2Dcode%2d0123456789&s=tw-state-0123456789"})",
       "application/json", R"({"u":"/cb?c=[redacted]\u0026s=[redacted]"})"},
      {"JSON-escaped", R"({"m":"\u0074w-bearer-0123456789","n":"tw\u002drefresh\/x"})",
       "application/json", R"({"m":"[redacted]","n":"tw-refresh/x"})"},
      {"a stream with a byte order mark", "\xEF\xBB\xBF" "data: {\"access_token\":\"by-name-only-2\"}\n\n",
       "text/event-stream", "event: message\ndata: {\"access_token\":\"[redacted]\"}\n\n"},
      {"bare CR line ends",
       "event: message\rdata: {\"refresh_token\":\"by-name-only-3\",\"m\":\"tw-code-0123456789\"}\r\r",
       "text/event-stream",
       "event: message\ndata: {\"refresh_token\":\"[redacted]\",\"m\":\"[redacted]\"}\n\n"},
      {"one message over several data lines",
       "data: {\"refresh_token\":\ndata: \"by-name-only-4\"\ndata: }\n\n", "text/event-stream",
       "event: message\ndata: {\"refresh_token\":\"[redacted]\"}\n\n"},
      {"an unfinished last event", "data: {}\n\ndata: \"by-name-only-5\"\n", "text/event-stream",
       "event: message\ndata: {}\n\n[an unfinished event left out]\n"},
      {"a secret with a backslash that the escapes of the shown value make up",
       R"({"m":"tw-back\\slash-0123","tw-back\\slash-0123":1})", "application/json",
       R"({"m":"[redacted]","[redacted]":1})"},
      {"a form field of another name", "grant_type=refresh_token&note=tw-bearer-0123456789",
       "application/x-www-form-urlencoded", "grant_type=refresh_token&note=[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string shown = trace::redactBody(c.Body, c.MediaType, secrets);
    EXPECT_EQ(shown, c.Want);
    for (const auto& k : known) EXPECT_EQ(shown.find(k), std::string::npos) << k;
    EXPECT_EQ(shown.find("by-name-only"), std::string::npos);
  }
}

// A traced JSON body is valid JSON with the same value: nothing doubled,
// every control character and format character as a \u escape.
TEST(HttpTrace, BodiesStayValidJSON) {
  const std::string body =
      R"({"m":"back\\slash \"q\" \n\u0007\u007f\u0085\u202e\u200b","p":"C:\\x1b"})";
  response response;
  response.Status = 200;
  response.Headers = {{"Content-Type", "application/json"}};
  const std::string lines =
      trace::replyLines(response, body, body.size(), std::chrono::milliseconds(3), 2, text::knownSecrets());
  const std::string want =
      R"({"m":"back\\slash \"q\" \n\u0007\u007f\u0085\u202e\u200b","p":"C:\\x1b"})";
  EXPECT_EQ(lines, "< 200 OK, application/json, " + std::to_string(body.size()) + " bytes, 3 ms\n< | " +
                       want + "\n");
  const auto parsed = json::parse(want);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, *json::parse(body));
}

// The reply line names the version unless it is HTTP/1.1; an HTTP/2 reply,
// which has no reason phrase on the wire, shows the standard phrase of its
// status like any other.
TEST(HttpTrace, ReplyLineVersion) {
  struct testCase {
    const char *Version, *Want;
    int Status;
  } cases[] = {
      {"HTTP/1.1", "< 404 Not Found, text/plain, 4 bytes, 3 ms\n", 404},
      {"", "< 404 Not Found, text/plain, 4 bytes, 3 ms\n", 404},
      {"HTTP/2", "< 404 Not Found, HTTP/2, text/plain, 4 bytes, 3 ms\n", 404},
      {"HTTP/2", "< 200 OK, HTTP/2, text/plain, 4 bytes, 3 ms\n", 200},
      {"HTTP/1.0", "< 401 Unauthorized, HTTP/1.0, text/plain, 4 bytes, 3 ms\n", 401},
  };
  for (const auto& c : cases) {
    response response;
    response.Status = c.Status;
    response.Version = c.Version;
    response.Headers = {{"content-type", "text/plain"}};
    EXPECT_EQ(trace::replyLines(response, "gone", 4, std::chrono::milliseconds(3), 1, text::knownSecrets()),
              c.Want)
        << c.Version;
  }
}

// Request bodies are cut where reply bodies are: past 64 KiB the body is
// left out whole.
TEST(HttpTrace, LargeRequestBodyLeftOut) {
  const std::string json = R"({"a":")";
  struct testCase {
    std::size_t Size;
    bool Shown;
  } cases[] = {{trace::kBodyLimit, true}, {trace::kBodyLimit + 1, false}, {15u << 20, false}};
  for (const auto& c : cases) {
    request request{"POST", "http://h/mcp", {{"Content-Type", "application/json"}},
                    json + std::string(c.Size - json.size() - 2, 'x') + "\"}"};
    const std::string lines = trace::requestLines(request, 2, text::knownSecrets());
    const std::string mark = "> | [" + std::to_string(c.Size) + " bytes left out]\n";
    EXPECT_EQ(lines.ends_with(mark), !c.Shown) << c.Size;
    EXPECT_LT(lines.size(), trace::kBodyLimit + 100) << c.Size;
  }
}

TEST(HttpTrace, PasswordOfAProxyInText) {
  struct testCase {
    const char *Text, *URL, *Want;
  } cases[] = {
      {"unsupported proxy syntax in 'http://user:pa@ss@host:3128'", "http://user:pa@ss@host:3128",
       "unsupported proxy syntax in 'http://***@host:3128'"},
      {"bad 'http://u:p/w@h:1' and u:p/w@h again", "http://u:p/w@h:1",
       "bad 'http://***@h:1' and ***@h again"},
      {"could not resolve proxy: host", "http://user:secret@host:3128", "could not resolve proxy: host"},
      // A user information without ":" (a token as the user) is hidden
      // whole.
      {"no password in http://user@host", "http://user@host", "no password in http://***@host"},
      {"unsupported proxy syntax in 'http://tok_9f8e7d@x@h'", "http://tok_9f8e7d@x@h",
       "unsupported proxy syntax in 'http://***@h'"},
      {"no proxy", "", "no proxy"},
      {"nothing to hide in 'http://host:3128'", "http://host:3128", "nothing to hide in 'http://host:3128'"},
      // Lower-cased by the message, the password written in both cases.
      {"unsupported proxy syntax in 'http://user:s3cr@t-pw@127.0.0.1:3128'",
       "http://user:S3cr@t-PW@127.0.0.1:3128",
       "unsupported proxy syntax in 'http://***@127.0.0.1:3128'"},
      {"BAD 'HTTP://USER:PA@SS@HOST:3128'", "http://user:pa@ss@host:3128",
       "BAD 'http://***@host:3128'"},
      // Cut off by the end of the text (libcurl's error buffer): the value is
      // shown masked and whole, the quote closed.
      {"unsupported proxy syntax in 'http://u:aaaaaaaaaaaaaaaa/bb",
       "http://u:aaaaaaaaaaaaaaaa/bbbbbbbb@proxy:3128",
       "unsupported proxy syntax in 'http://***@proxy:3128'"},
      {"unsupported proxy syntax in 'http://u:a", "http://u:aaaaaaaa@proxy:3128",
       "unsupported proxy syntax in 'http://***@proxy:3128'"},
      {"unsupported proxy syntax in 'http://u", "http://u:aaaaaaaa@proxy:3128",
       "unsupported proxy syntax in 'http://***@proxy:3128'"},
      {"cut at http://", "http://u:aaaaaaaa@proxy:3128", "cut at http://"},
      // The user information also stands earlier in the value.
      {"unsupported proxy syntax in 'http://p://p@h'", "http://p://p@h",
       "unsupported proxy syntax in 'http://***@h'"},
      {"unsupported proxy syntax in 'http://ab:ab@ab:ab@h'", "http://ab:ab@ab:ab@h",
       "unsupported proxy syntax in 'http://***@h'"},
      // A user name that is not a plain one is hidden with the rest.
      {"bad 'http://a/b:c@h'", "http://a/b:c@h", "bad 'http://***@h'"},
      {"bad 'http://a@b:c@h'", "http://a@b:c@h", "bad 'http://***@h'"},
      // Runs of 4 or more bytes of the hidden part are not shown anywhere
      // else either, even where they are the library's own words.
      {"could not resolve proxy: longtoken42", "http://longtoken42/x@h:1",
       "could not resolve proxy: ***"},
      {"could not resolve proxy: h", "http://u:resolve@h:1", "could not *** proxy: h"},
      {"failed to connect to h port 1: refused", "http://u:xxport 1yy@h:1",
       "failed to connect to h ***: refused"},
      {"could not resolve proxy: h", "http://u:res@h:1", "could not resolve proxy: h"},
      {"user u, proxy 'http://u:pw@h:1'", "http://u:pw@h:1", "user u, proxy 'http://***@h:1'"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::maskPasswordIn(c.Text, c.URL, "***"), c.Want) << c.Text;
}

TEST(HttpTrace, MaskedProxy) {
  struct testCase {
    const char *URL, *Want;
  } cases[] = {
      {"http://user:pw@host:3128", "http://***@host:3128"},
      {"http://user:S3cr@t-PW@127.0.0.1:3128", "http://***@127.0.0.1:3128"},
      {"http://TOKEN@x@h", "http://***@h"},
      {"http://TOKEN@h:1", "http://***@h:1"},
      {"http://:pw@h", "http://***@h"},
      {"http://u:@h", "http://***@h"},
      {"http://@h", "http://***@h"},
      {"socks5h://u%40x:p@h:1080", "socks5h://***@h:1080"},
      {"http://u r:p@h", "http://***@h"},
      {"http://u/x:p@h", "http://***@h"},
      {"http://p://p@h", "http://***@h"},
      {"http://h:3128/a@b", "http://***@b"},
      {"http://host:3128", "http://host:3128"},
      {"u:p@h:1", "***@h:1"},
      {"u:p://x@h:1", "***@h:1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::maskProxy(c.URL, "***"), c.Want) << c.URL;
}

}  // namespace
}  // namespace tw::http
