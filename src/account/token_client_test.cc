/*
 * Tests how OAuth replies are judged, how a form is posted and how a token reply ends up in the
 * stored record. The tables of replies are run twice: through the curl client against an HTTP
 * server on a background thread, and through a scripted client that hands the body over in pieces.
 * Broken, late and absent replies use the curl client, since their errors arise in the transport.
 * In the server tests a handler is set first, then the request is sent, then the result and the
 * server's log are read. The updateTokens tests make no request: they save an earlier record, take
 * the lock, apply a reply and compare the file with the expected encoding.
 */
#include "account/token_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/files.h"
#include "support/cli.h"
#include "support/credentials_folder.h"
#include "support/fakes.h"
#include "net/curl_client.h"

namespace tw::account {
namespace {

using namespace std::chrono_literals;

// What the test server was sent.
struct seenRequest {
  std::string Method;
  std::string Path;
  std::string Body;
  httplib::Headers Headers;
};

// An HTTP server on 127.0.0.1 with a system-chosen port that records every
// request and answers with the handler the test sets.
class loopbackServer {
 public:
  using requestHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The port is bound here, on the constructing thread, so origin() is valid as soon as the
  // constructor returns. Only the accept loop runs on the other thread.
  loopbackServer() {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied under the lock and called after its release. A handler may call
      // waitAtGate, which locks mu_ itself; calling it with the lock held would deadlock, as
      // std::mutex is not recursive.
      requestHandler h;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers});
        h = handler_;
      }
      // Calling an empty std::function throws, so a request that arrives before reply() is
      // recorded and otherwise left to httplib's defaults.
      if (h) h(req, res);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Started in the body, not in the initialiser list: the members declared after thread_, among
    // them mu_ and handler_, are constructed by then, and the thread uses them.
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      // Set when listening returns for whatever reason, so that the destructor does not wait
      // forever for a server that failed to start.
      ended_ = true;
    });
  }
  // The order matters. The gate opens first, because a handler still blocked there would keep the
  // server from finishing. The loop then waits until the server runs or has ended, since stop()
  // has no effect on one that is not running yet and join() would then hang.
  ~loopbackServer() {
    openGate();
    while (!server_.is_running() && !ended_) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Applies to requests that arrive from now on; one already being answered goes on with its own
  // copy of the previous handler.
  void reply(requestHandler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Returns a copy, because the server thread may append to seen_ while the caller reads.
  std::vector<seenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Blocks a handler until openGate is called (at the latest when the server
  // goes away).
  void waitAtGate() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a gate opened before the wait began. The gate
    // does not close again, so later calls pass straight through.
    gate_cv_.wait(lock, [this] { return gate_open_; });
  }
  void openGate() {
    {
      std::lock_guard lock(mu_);
      gate_open_ = true;
    }
    // No wake-up can be lost although the lock is already released: the flag was set under mu_, so
    // a waiter either sees it or is already waiting.
    gate_cv_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  int port_ = -1;
  mutable std::mutex mu_;
  requestHandler handler_;
  std::vector<seenRequest> seen_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
};

// A port on 127.0.0.1 where nothing listens any more.
int closedPort() {
  loopbackServer gone;
  // The port is read before gone is destroyed, and the destructor has stopped the server by the
  // time the caller gets the number. Nothing reserves the port afterwards.
  return gone.port();
}

loopbackServer::requestHandler answer(int status, std::string body,
                               httplib::Headers headers = {}) {
  // Captures by copy, because the handler runs later on the server's thread, when the arguments of
  // answer are gone.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_content(body, "application/json");
  };
}

// A JSON object of exactly n bytes.
std::string objectOfSize(std::size_t n) {
  // The frame is eight bytes, six before the filler and two after it, so n = 10 gives {"p":"xx"}.
  // n must be at least 8, or the unsigned subtraction wraps around.
  return "{\"p\":\"" + std::string(n - 8, 'x') + "\"}";
}

class TokenClientTest : public ::testing::Test {
 protected:
  http::request post(std::string path = "/x") const {
    http::request r;
    r.Method = "POST";
    r.URL = server_.origin() + path;
    r.Body = "a=b";
    return r;
  }

  // Declaration order counts: env_ has to be constructed before client_, which is built from it,
  // and the server outlives both clients because members are destroyed in reverse order.
  loopbackServer server_;
  testing::mapEnvironment env_;
  http::curlClient client_{env_, {}};
  // For the rules about what is sent and how replies are judged, where no
  // network is needed; its requests go to kScriptedOrigin.
  testing::scriptedClient scripted_;
  inline static const std::string kScriptedOrigin = "http://127.0.0.1:1";
};

// The values of a request's header, in order (names compared without
// regard to case).
std::vector<std::string> headerValues(const http::request& r, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& h : r.Headers)
    if (std::ranges::equal(h.Name, name, [](char a, char b) {
          // The casts are needed because std::tolower is undefined for negative values other than
          // EOF, which a plain char may hold.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      values.push_back(h.Value);
  return values;
}

// Exactly one of Want and Error is set in each row, and the tests branch on Error. Headers reach
// only the loopback server; the scripted test leaves them out.
struct replyCase {
  const char* Name;
  int Status;
  std::string Body;
  const char* Want;   // the compact object on success
  const char* Error;  // the message on failure
  httplib::Headers Headers = {};
};

// Shared by the loopback and the scripted test. The rows that pair a failing status with an
// unusable body, such as 400 with an empty one, expect the reader's error and so pin that the body
// is judged before the status. 299 and 300 mark the two sides of the status limit.
const std::vector<replyCase>& replyCases() {
  static const std::vector<replyCase> cases = {
      {"object", 200, R"({"b":1,"a":"x"})", R"({"b":1,"a":"x"})", nullptr},
      {"any status below 300", 299, "{}", "{}", nullptr},
      {"null reads as an empty object", 200, "null", "{}", nullptr},
      {"text after the object is ignored", 200, "{\"a\":1} trailing <html>", R"({"a":1})",
       nullptr},
      {"second object is ignored", 200, "{\"a\":1}{\"a\":2}", R"({"a":1})", nullptr},
      {"white space around", 201, " \r\n{}\n", "{}", nullptr},

      {"empty body", 200, "", nullptr, "EOF"},
      {"white space only", 200, " \n\t ", nullptr, "EOF"},
      {"empty failure body", 400, "", nullptr, "EOF"},
      {"html error page", 500, "<html><body>Internal Server Error</body></html>", nullptr,
       "invalid character '<' looking for beginning of value"},
      {"cut off object", 200, R"({"access_token":"abc)", nullptr, "unexpected EOF"},
      {"array", 200, "[1]", nullptr, "json: cannot unmarshal array into an object"},
      {"string", 200, R"("ok")", nullptr, "json: cannot unmarshal string into an object"},
      {"number", 400, "400", nullptr, "json: cannot unmarshal number into an object"},
      {"bool", 200, "true", nullptr, "json: cannot unmarshal bool into an object"},

      {"redirect is the final reply", 302, R"({"error":"moved"})", nullptr,
       "request failed (302): moved", {{"Location", "/elsewhere"}}},
      {"status 300", 300, "{}", nullptr, "request failed (300): <nil>"},
      {"no error member", 400, "{}", nullptr, "request failed (400): <nil>"},
      {"null failure body", 400, "null", nullptr, "request failed (400): <nil>"},
      {"null error member", 400, R"({"error":null})", nullptr, "request failed (400): <nil>"},
      {"string error member", 400, R"({"error":"invalid_grant","error_description":"no"})",
       nullptr, "request failed (400): invalid_grant"},
      {"integer error member", 400, R"({"error":400})", nullptr, "request failed (400): 400"},
      {"fraction error member", 503, R"({"error":-2.5})", nullptr,
       "request failed (503): -2.5"},
      {"bool error member", 401, R"({"error":false})", nullptr, "request failed (401): false"},
      {"array error member", 400, R"({"error":[1,"a"]})", nullptr,
       R"(request failed (400): [1,"a"])"},
      {"object error member", 400, R"({"error":{"code":"x"}})", nullptr,
       R"(request failed (400): {"code":"x"})"},
      {"error member with different case", 400, R"({"Error":"x"})", nullptr,
       "request failed (400): <nil>"},
  };
  return cases;
}

TEST_F(TokenClientTest, RequestJSONReplies) {
  for (const auto& c : replyCases()) {
    SCOPED_TRACE(c.Name);
    server_.reply(answer(c.Status, c.Body, c.Headers));
    // The log keeps growing over all cases, so the check below counts from here.
    const std::size_t before = server_.seen().size();
    auto got = requestJSON(client_, post());
    if (c.Error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(json::compact(*got), c.Want);
    }
    // Exactly one request, also for the redirect.
    ASSERT_EQ(server_.seen().size(), before + 1);
    EXPECT_EQ(server_.seen().back().Path, "/x");
  }
}

struct capCase {
  const char* Name;
  std::string Body;
  const char* Error;  // nullptr on success
};

// The cap is 1,048,576 bytes. An object of that size still has its closing brace inside; with one
// byte more the brace is byte 1,048,577, is not read, and the object looks cut off. What follows a
// complete object does not matter, however long it is.
const std::vector<capCase>& capCases() {
  static const std::vector<capCase> cases = {
      {"small object, long tail", "{}" + std::string(2 * kMaxReplyBytes, ' '), nullptr},
      {"object ends at the cap, body goes on",
       objectOfSize(kMaxReplyBytes) + std::string(1000, 'z'), nullptr},
      {"object fills the whole body", objectOfSize(kMaxReplyBytes), nullptr},
      {"object ends one byte past the cap", objectOfSize(kMaxReplyBytes + 1), "unexpected EOF"},
      {"object far beyond the cap", objectOfSize(3 * kMaxReplyBytes), "unexpected EOF"},
  };
  return cases;
}

TEST_F(TokenClientTest, RequestJSONBodyCap) {
  for (const auto& c : capCases()) {
    SCOPED_TRACE(c.Name);
    server_.reply(answer(200, c.Body));
    auto got = requestJSON(client_, post());
    if (c.Error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.Error);
    } else {
      EXPECT_TRUE(got) << got.error().message();
    }
  }
}

// The same rules hold whatever pieces the body arrives in, and reading
// stops at the cap: at most one piece past it is taken from the client.
TEST(RequestJSONPieces, SameResultInAnyPieces) {
  // With neither want nor error only success is required, as for the cap cases. A failing ASSERT
  // returns from this lambda alone, so the loops below go on to the next case.
  const auto check = [](const testing::scriptedReply& reply, const char* want, const char* error) {
    testing::scriptedClient client;
    client.reply(reply);
    http::request request;
    request.Method = "POST";
    request.URL = "http://127.0.0.1:1/x";
    auto got = requestJSON(client, request);
    if (error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      if (want) {
        EXPECT_EQ(json::compact(*got), want);
      }
    }
    // Reading may overshoot the cap by the piece that crosses it: with pieces of 4096 bytes, at
    // most 1,052,672 bytes are taken.
    EXPECT_LE(client.delivered(), kMaxReplyBytes + std::max<std::size_t>(reply.Piece, 1));
    EXPECT_EQ(client.requests().size(), 1u);
  };
  // Sizes 1 and 4096 divide the cap evenly, so a piece ends exactly on it. Size 7 does not:
  // 149,796 pieces make 1,048,572 bytes, and the cap falls four bytes into the next one.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    for (const auto& c : replyCases()) {
      SCOPED_TRACE(c.Name);
      check({.Status = c.Status, .Headers = {}, .Body = c.Body, .Piece = piece}, c.Want, c.Error);
    }
    for (const auto& c : capCases()) {
      SCOPED_TRACE(c.Name);
      check({.Status = 200, .Headers = {}, .Body = c.Body, .Piece = piece}, nullptr, c.Error);
    }
  }
}

TEST_F(TokenClientTest, RequestJSONNoReply) {
  http::request request = post();
  request.URL = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  auto got = requestJSON(client_, request);
  ASSERT_FALSE(got);
  // The HTTP client's error, unchanged.
  auto direct = client_.roundTrip(request, [](std::string_view) { return true; });
  ASSERT_FALSE(direct);
  // The expected text comes from sending the same request directly, so the test does not depend on
  // the wording of a libcurl message.
  EXPECT_EQ(got.error().message(), direct.error().message());
}

TEST_F(TokenClientTest, RequestJSONBodyBreaksOff) {
  // The reply promises 100 bytes, sends the start of an object and closes
  // the connection: the read error, not the reader's "unexpected EOF".
  server_.reply([](const httplib::Request&, httplib::Response& res) {
    // Five of the promised 100 bytes are written, then returning false makes httplib give up the
    // reply. Those five bytes are also an unfinished JSON object, so both errors are possible and
    // the test can tell which one wins.
    res.set_content_provider(100, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("{\"a\":", 5);
                               return false;
                             });
  });
  auto got = requestJSON(client_, post());
  ASSERT_FALSE(got);
  auto direct = client_.roundTrip(post(), [](std::string_view) { return true; });
  ASSERT_FALSE(direct);
  EXPECT_EQ(got.error().message(), direct.error().message());
  EXPECT_FALSE(got.error().is(errorKind::UnexpectedEof));
}

TEST_F(TokenClientTest, RequestJSONTimeoutWhileReadingBody) {
  // The handler sends the same five bytes and then blocks, which keeps the connection open and
  // silent. The client's time limit, not a closed connection, has to end the request.
  server_.reply([this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json",
                             [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("{\"a\":", 5);
                               server_.waitAtGate();
                               return false;
                             });
  });
  http::curlClient quick(env_, {200ms});
  auto got = requestJSON(quick, post());
  // Opened before the first ASSERT, so the server's thread is released whatever the result was.
  server_.openGate();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(errorKind::UnexpectedEof)) << got.error().message();
  // rfind with position 0 tests for a prefix. The rest of the message is the transport's own
  // wording and is left open.
  EXPECT_EQ(got.error().message().rfind("Post \"" + server_.origin() + "/x\": ", 0), 0u)
      << got.error().message();
}

TEST_F(TokenClientTest, ExchangePostsTheForm) {
  scripted_.reply({.Status = 200, .Headers = {}, .Body = R"({"access_token":"A"})"});
  const url::formValues form = {
      {"redirect_uri", {"http://127.0.0.1:1234/callback"}},
      {"code", {"a b&c/~"}},
      {"grant_type", {"authorization_code"}},
      {"empty", {""}},
  };
  auto got = exchange(scripted_, kScriptedOrigin, form);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(json::compact(*got), R"({"access_token":"A"})");

  const auto seen = scripted_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].URL, kScriptedOrigin + "/oauth/token");
  // The fields come out sorted by name, not in the order given above, and an empty value keeps its
  // "empty=". In the code a space becomes "+", "&" becomes %26 and "/" becomes %2F, while "~"
  // stays as it is.
  EXPECT_EQ(seen[0].Body,
            "code=a+b%26c%2F~&empty=&grant_type=authorization_code&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A1234%2Fcallback");
  // Comparing the whole list also catches a header that is sent twice.
  EXPECT_EQ(headerValues(seen[0], "Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_TRUE(headerValues(seen[0], "Authorization").empty());
}

TEST_F(TokenClientTest, ExchangeFailure) {
  scripted_.reply({.Status = 400, .Headers = {}, .Body = R"({"error":"invalid_grant"})"});
  auto got = exchange(scripted_, kScriptedOrigin, {{"grant_type", {"refresh_token"}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "request failed (400): invalid_grant");
}

using testing::kNowSeconds;
// The longest lifetime a signed 64-bit count of nanoseconds can hold.
constexpr std::int64_t kLongest = 9'223'372'036;

using UpdateTokensTest = testing::CredentialsFolderTest;

// An empty Token selects the failure branch, where Refresh and Expires are not looked at.
struct updateCase {
  const char* Name;
  std::string Reply;
  std::string Token;  // empty when "missing access token" is expected
  std::string Refresh;
  std::int64_t Expires = 0;
};

TEST_F(UpdateTokensTest, Replies) {
  // Fractions are cut toward zero, so -1.9 gives kNowSeconds - 1 and not - 2. Values such as 1e300
  // are held at kLongest before they are added to the current time; an expiry that is not a number
  // adds nothing.
  const updateCase cases[] = {
      {"full reply", R"({"access_token":"A","refresh_token":"R","expires_in":3600})", "A", "R",
       kNowSeconds + 3600},
      {"fraction dropped", R"({"access_token":"A","refresh_token":"R","expires_in":3600.9})",
       "A", "R", kNowSeconds + 3600},
      {"negative fraction toward zero", R"({"access_token":"A","expires_in":-1.9})", "A", "",
       kNowSeconds - 1},
      {"expiry as text counts as zero", R"({"access_token":"A","expires_in":"3600"})", "A", "",
       kNowSeconds},
      {"no expiry", R"({"access_token":"A","refresh_token":"R"})", "A", "R", kNowSeconds},
      {"null expiry", R"({"access_token":"A","expires_in":null})", "A", "", kNowSeconds},
      {"huge expiry held", R"({"access_token":"A","expires_in":1e300})", "A", "",
       kNowSeconds + kLongest},
      {"huge negative expiry held", R"({"access_token":"A","expires_in":-1e300})", "A", "",
       kNowSeconds - kLongest},
      {"no refresh token empties it", R"({"access_token":"A","expires_in":60})", "A", "",
       kNowSeconds + 60},
      {"refresh token of another type", R"({"access_token":"A","refresh_token":7})", "A", "",
       kNowSeconds},
      {"extra members ignored", R"({"token_type":"Bearer","access_token":"A","scope":"x"})", "A",
       "", kNowSeconds},

      {"empty access token", R"({"access_token":"","refresh_token":"R"})", "", "", 0},
      {"numeric access token", R"({"access_token":5})", "", "", 0},
      {"null access token", R"({"access_token":null})", "", "", 0},
      {"object access token", R"({"access_token":{"a":"b"}})", "", "", 0},
      {"no access token", R"({"refresh_token":"R"})", "", "", 0},
      {"empty reply", "{}", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The file holds a previous record of the same origin.
    const credentials previous{"https://api.example", "cid", "old-token", "old-refresh", 5};
    // Saved anew for each case, since a successful one leaves its own record in the file. The old
    // refresh token is not empty, so a reply without one shows that the field is cleared rather
    // than kept.
    ASSERT_TRUE(save(env_, previous));
    const std::string before = contents();

    credentials record = previous;
    auto reply = json::parse(c.Reply);
    ASSERT_TRUE(reply) << reply.error().message();
    // A wait of zero makes a lock left over from the previous case fail at once instead of
    // stalling the test.
    auto lock = lockRecord(env_, std::chrono::milliseconds(0), folderMissing::Fail);
    ASSERT_TRUE(lock) << lock.error().message();
    auto st = updateTokens(deps_, record, *reply, *lock);
    if (c.Token.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "missing access token");
      EXPECT_EQ(contents(), before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    const credentials want{"https://api.example", "cid", c.Token, c.Refresh, c.Expires};
    EXPECT_EQ(record.Token, want.Token);
    EXPECT_EQ(record.Refresh, want.Refresh);
    EXPECT_EQ(record.Expires, want.Expires);
    // Compares the whole file, so the origin and client identifier must have survived along with
    // the new values.
    EXPECT_EQ(contents(), encodeCredentials(want));
  }
}

TEST_F(UpdateTokensTest, SaveErrorUnchanged) {
  // A reply within its cap whose token would make a record too large to
  // read back (only the caller's wider cap lets it through).
  const credentials previous{"https://api.example", "cid", "old-token", "old-refresh", 5};
  ASSERT_TRUE(save(env_, previous));
  const std::string before = contents();
  credentials record = previous;
  // The value is built in memory, so no reply cap applies to it. Each "<" is stored as six bytes:
  // 20,971,520 / 6 + 1 is 3,495,254 characters, which encode to 20,971,524 bytes, four over the
  // limit even before the other members.
  const json::jsonValue reply{{"access_token", std::string(kMaxRecordBytes / 6 + 1, '<')}};
  // Mirrors what updateTokens should try to save, because the error names the encoded size. The
  // reply has no refresh token and no expiry, hence the empty string and the plain current time.
  credentials expectedRecord = previous;
  expectedRecord.Token = reply["access_token"].get<std::string>();
  expectedRecord.Refresh = "";
  expectedRecord.Expires = kNowSeconds;
  auto lock = lockRecord(env_, std::chrono::milliseconds(0), folderMissing::Fail);
  ASSERT_TRUE(lock) << lock.error().message();
  auto st = updateTokens(deps_, record, reply, *lock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "save " + file() + ": record of " +
                                      std::to_string(encodeCredentials(expectedRecord).size()) +
                                      " bytes is over the limit of 20971520");
  // The size is refused without touching the earlier record, so the old tokens remain on disk.
  EXPECT_EQ(contents(), before);
}

}  // namespace
}  // namespace tw::account
