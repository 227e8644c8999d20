#include "net/curl_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/closing_server.h"
#include "support/gate.h"
#include "support/pattern.h"
#include "support/fakes.h"

namespace tw::http {
namespace {

using std::chrono::milliseconds;

using testing::gate;
using testing::pattern;

struct recorded {
  std::string Method;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// What a send delivered through its sinks.
struct outcome {
  result<response> Result;
  std::string Body;
  int Heads = 0;
};

outcome fetch(httpClient& client, request request,
              std::optional<clock::time_point> deadline = std::nullopt) {
  outcome out;
  out.Result = client.roundTrip(
      request,
      [&](std::string_view piece) {
        out.Body += piece;
        return true;
      },
      [&](const response&) {
        ++out.Heads;
        return out.Body.empty();  // the head comes before any body
      },
      deadline);
  return out;
}

request get(std::string url) { return request{"GET", std::move(url), {}, {}}; }

// Each case runs on the client's shared loop and on the calling thread.
class HttpClientTest : public ::testing::TestWithParam<curlClient::transfers> {
 protected:
  void SetUp() override {
    serveReplies();
    serveCutReplies();
    serveWaits();
    serveConnections();
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }

  // Replies that come at once: plain, recorded, redirected, empty, large.
  void serveReplies() {
    server_.Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      ++helloHits_;
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_content("hello world", "Text/Plain; charset=utf-8");
    });
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(mutex_);
      recorded_.Method = req.method;
      recorded_.Body = req.body;
      recorded_.Headers.clear();
      for (const auto& [name, value] : req.headers)
        if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_"))
          recorded_.Headers.emplace_back(name, value);
      res.set_content("ok", "text/plain");
    };
    server_.Post("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Get("/echo", echo);
    // A head of about "size" bytes in "fields" headers of the same length.
    server_.Get("/big-head", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.get_param_value("size"));
      const std::size_t fields = std::stoul(req.get_param_value("fields"));
      for (std::size_t i = 0; i < fields; ++i)
        res.set_header("X-Big-" + std::to_string(i), std::string(size / fields, 'b'));
      res.set_content("ok", "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/target");
      res.set_content(R"({"error":"moved"})", "application/json");
    });
    server_.Get("/target", [this](const httplib::Request&, httplib::Response&) { ++targetHits_; });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
    server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pattern(3 << 20), "application/octet-stream");
    });
  }

  // Replies whose connection drops before the body is complete.
  void serveCutReplies() {
    // Announces 100 bytes, sends 10, then drops the connection.
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    // Sends one chunk, then drops the connection without the final chunk.
    server_.Get("/cut-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;
      });
    });
  }

  // Replies that wait for the test: on release_, on streamGate_, or after
  // an interrupt.
  void serveWaits() {
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      release_.wait();
      res.set_content("late", "text/plain");
    });
    // The user interrupts once the request has arrived; the reply waits
    // until the test ends.
    server_.Post("/interrupt", [this](const httplib::Request&, httplib::Response& res) {
      ++arrived_;
      interrupt_.deliver(signals::interrupt::kInterrupted);
      release_.wait();
      res.set_content("late", "text/plain");
    });
    // Sends one event, waits for streamGate_ (opened by the test once the
    // client has seen it), then a second event.
    server_.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [this](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
              sink.write("data: one\n\n", 11);
              return true;
            }
            streamReleased_ = streamGate_.wait();
            sink.write("data: two\n\n", 11);
            sink.done();
            return true;
          });
    });
    server_.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           sink.write("first", 5);
                                           return true;
                                         }
                                         release_.wait();
                                         sink.done();
                                         return true;
                                       });
    });
  }

  // Replies that note the connection they came on, or how many requests
  // are in progress at once; and a stand-in for a proxy.
  void serveConnections() {
    server_.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(mutex_);
      ports_.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    // A notification's answer: accepted, no body.
    server_.Post("/notify", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(mutex_);
      ports_.insert(req.remote_port);
      res.status = 202;
    });
    // An event stream that ends right after its one event.
    server_.Post("/stream-done", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard guard(mutex_);
        ports_.insert(req.remote_port);
      }
      res.set_content("event: message\ndata: {\"result\":1}\n\n", "text/event-stream");
    });
    // Answers only once two requests are in progress at the same time.
    server_.Get("/both", [this](const httplib::Request&, httplib::Response& res) {
      if (++arrived_ == 2) bothGate_.open();
      bothReleased_ += bothGate_.wait() ? 1 : 0;
      res.set_content("ok", "text/plain");
    });
    // Stands in for a proxy: requests arrive with an absolute target.
    server_.Get(R"(http://[^/]+/via-proxy)", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
      std::lock_guard guard(mutex_);
      proxiedPath_ = req.path;
      res.set_content("proxied", "text/plain");
    });
  }

  void TearDown() override {
    release_.open();
    streamGate_.open();
    bothGate_.open();
    stopServer();
  }

  void stopServer() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  testing::mapEnvironment env_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;

  std::mutex mutex_;
  recorded recorded_;
  std::set<int> ports_;
  std::string proxiedPath_;
  std::atomic<int> helloHits_{0}, targetHits_{0}, arrived_{0}, bothReleased_{0};
  std::atomic<bool> streamReleased_{false};
  gate release_, streamGate_, bothGate_;
  signals::interrupt interrupt_;
  signals::interrupt::watch watch_{&interrupt_};
};

TEST_P(HttpClientTest, StatusHeadersAndBody) {
  curlClient client(env_, {}, GetParam());
  outcome got = fetch(client, get(url("/hello")));
  ASSERT_TRUE(got.Result) << got.Result.error().message();
  EXPECT_EQ(got.Result->Status, 201);
  EXPECT_EQ(got.Result->header("x-reply"), "yes");
  EXPECT_EQ(got.Result->mediaType(), "text/plain");
  EXPECT_FALSE(got.Result->Stopped);
  EXPECT_EQ(got.Body, "hello world");
  EXPECT_EQ(got.Heads, 1);
}

TEST_P(HttpClientTest, RequestArrivesExactly) {
  const std::string agent = "tarnwick/" TARNWICK_VERSION;
  const std::string big = pattern(2 << 20);  // large enough for curl to want "Expect"
  using headers = std::vector<std::pair<std::string, std::string>>;
  struct testCase {
    const char* Name;
    request Request;
    headers Want;  // sorted by name
  } cases[] = {
      {"post",
       {"POST", url("/echo"), {{"Content-Type", "application/json"}, {"X-Trace", "a b"}}, R"({"a":1})"},
       {{"Content-Length", "7"},
        {"Content-Type", "application/json"},
        {"Host", "127.0.0.1:" + std::to_string(port_)},
        {"User-Agent", agent},
        {"X-Trace", "a b"}}},
      {"large post, own agent and accept",
       {"POST", url("/echo"), {{"User-Agent", "probe/1"}, {"Accept", "text/event-stream"}}, big},
       {{"Accept", "text/event-stream"},
        {"Content-Length", std::to_string(big.size())},
        {"Host", "127.0.0.1:" + std::to_string(port_)},
        {"User-Agent", "probe/1"}}},
      {"post with empty body",
       {"POST", url("/echo"), {}, ""},
       {{"Content-Length", "0"}, {"Host", "127.0.0.1:" + std::to_string(port_)}, {"User-Agent", agent}}},
      {"delete",
       {"DELETE", url("/echo"), {{"Mcp-Session-Id", "s1"}}, ""},
       {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"Mcp-Session-Id", "s1"}, {"User-Agent", agent}}},
      {"get",
       {"GET", url("/echo"), {}, ""},
       {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"User-Agent", agent}}},
  };
  curlClient client(env_, {}, GetParam());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    outcome got = fetch(client, c.Request);
    ASSERT_TRUE(got.Result) << got.Result.error().message();
    EXPECT_EQ(got.Result->Status, 200);
    std::lock_guard guard(mutex_);
    EXPECT_EQ(recorded_.Method, c.Request.Method);
    EXPECT_TRUE(recorded_.Body == c.Request.Body) << recorded_.Body.size();
    headers seen = recorded_.Headers;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.Want);
  }
}

TEST_P(HttpClientTest, InterimContinueIsNotTheReply) {
  curlClient client(env_, {}, GetParam());
  request request{"POST", url("/echo"), {{"Expect", "100-continue"}}, "payload"};
  outcome got = fetch(client, request);
  ASSERT_TRUE(got.Result) << got.Result.error().message();
  EXPECT_EQ(got.Result->Status, 200);
  EXPECT_EQ(got.Heads, 1);
  EXPECT_EQ(got.Body, "ok");
  std::lock_guard guard(mutex_);
  EXPECT_EQ(recorded_.Body, "payload");
}

TEST_P(HttpClientTest, RedirectIsTheFinalReply) {
  curlClient client(env_, {}, GetParam());
  outcome got = fetch(client, get(url("/redirect")));
  ASSERT_TRUE(got.Result) << got.Result.error().message();
  EXPECT_EQ(got.Result->Status, 302);
  EXPECT_EQ(got.Result->header("Location"), "/target");
  EXPECT_EQ(got.Body, R"({"error":"moved"})");
  EXPECT_EQ(targetHits_, 0);
}

TEST_P(HttpClientTest, EmptyAndLargeBodies) {
  curlClient client(env_, {}, GetParam());
  outcome empty = fetch(client, get(url("/empty")));
  ASSERT_TRUE(empty.Result) << empty.Result.error().message();
  EXPECT_EQ(empty.Result->Status, 200);
  EXPECT_EQ(empty.Heads, 1);
  EXPECT_EQ(empty.Body, "");

  outcome large = fetch(client, get(url("/large")));
  ASSERT_TRUE(large.Result) << large.Result.error().message();
  EXPECT_TRUE(large.Body == pattern(3 << 20)) << large.Body.size();
}

TEST_P(HttpClientTest, BodyCutOffIsAnError) {
  curlClient client(env_, {}, GetParam());
  for (const char* path : {"/cut", "/cut-chunked"}) {
    SCOPED_TRACE(path);
    outcome got = fetch(client, get(url(path)));
    ASSERT_FALSE(got.Result);
    EXPECT_EQ(got.Result.error().message(), "Get \"" + url(path) + "\": unexpected EOF");
    EXPECT_EQ(got.Body, "0123456789");
  }
}

// A reply head over 64 KiB fails with the same message whether it passes
// the limit in many lines or in one, and whether libcurl's own limit of a
// line (100 KiB) or the client's catches it.
TEST_P(HttpClientTest, HeadOverTheLimit) {
  curlClient client(env_, {}, GetParam());
  struct testCase {
    std::size_t Size, Fields;
    bool Passes;
  } cases[] = {
      {60 << 10, 1, true}, {60 << 10, 30, true},   {70 << 10, 1, false},
      {70 << 10, 35, false}, {150 << 10, 1, false}, {300 << 10, 100, false},
  };
  for (const auto& c : cases) {
    const std::string u = url("/big-head?size=" + std::to_string(c.Size) + "&fields=" + std::to_string(c.Fields));
    SCOPED_TRACE(u);
    outcome got = fetch(client, get(u));
    if (c.Passes) {
      ASSERT_TRUE(got.Result) << got.Result.error().message();
      EXPECT_EQ(got.Body, "ok");
      continue;
    }
    ASSERT_FALSE(got.Result);
    EXPECT_EQ(got.Result.error().message(),
              "Get \"" + u + "\": server response headers exceeded 65536 bytes");
    EXPECT_EQ(got.Heads, 0);
  }
}

TEST_P(HttpClientTest, TimeLimits) {
  const auto in = [](int ms) { return clock::now() + milliseconds(ms); };
  struct testCase {
    const char* Path;
    milliseconds Timeout;
    std::optional<int> DeadlineMs;
    std::string Want;
    errorKind Kind;
  } cases[] = {
      {"/slow", milliseconds(100), std::nullopt,
       "Get \"" + url("/slow") + "\": timeout exceeded while awaiting headers", errorKind::None},
      // Long enough for the head to arrive on a loaded machine, so the limit
      // falls while the body is being read.
      {"/slow-body", milliseconds(2000), std::nullopt,
       "Get \"" + url("/slow-body") + "\": timeout exceeded while reading body", errorKind::None},
      {"/slow", milliseconds(100), 60000,
       "Get \"" + url("/slow") + "\": timeout exceeded while awaiting headers", errorKind::None},
      {"/slow", milliseconds(60000), 100, "context deadline exceeded", errorKind::DeadlineExceeded},
      {"/slow-body", milliseconds(0), 100, "context deadline exceeded", errorKind::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    curlClient client(env_, c.Timeout, GetParam());
    std::optional<clock::time_point> deadline;
    if (c.DeadlineMs) deadline = in(*c.DeadlineMs);
    outcome got = fetch(client, get(url(c.Path)), deadline);
    ASSERT_FALSE(got.Result);
    EXPECT_EQ(got.Result.error().message(), c.Want);
    EXPECT_EQ(got.Result.error().kind(), c.Kind);
  }
}

TEST_P(HttpClientTest, PassedDeadlineSendsNothing) {
  curlClient client(env_, {}, GetParam());
  outcome got = fetch(client, get(url("/hello")), clock::now() - milliseconds(1));
  ASSERT_FALSE(got.Result);
  EXPECT_EQ(got.Result.error().message(), "context deadline exceeded");
  EXPECT_TRUE(got.Result.error().is(errorKind::DeadlineExceeded));
  EXPECT_EQ(helloHits_, 0);
}

TEST_P(HttpClientTest, ConnectionRefused) {
  stopServer();
  const std::string port = std::to_string(port_);
  struct testCase {
    const char* Method;
    std::string URL;
    std::string Want;
  } cases[] = {
      {"POST", url("/x"), "Post \"http://127.0.0.1:" + port + "/x\": connection refused"},
      {"GET", url("/x"), "Get \"http://127.0.0.1:" + port + "/x\": connection refused"},
      {"DELETE", "http://user:secret@127.0.0.1:" + port + "/x",
       "Delete \"http://user:***@127.0.0.1:" + port + "/x\": connection refused"},
  };
  curlClient client(env_, {}, GetParam());
  for (const auto& c : cases) {
    outcome got = fetch(client, request{c.Method, c.URL, {}, {}});
    ASSERT_FALSE(got.Result);
    EXPECT_EQ(got.Result.error().message(), c.Want);
  }
}

TEST_P(HttpClientTest, RequestsThatCannotBeSent) {
  const std::string prefix = "Get \"" + url("/hello") + "\": ";
  struct testCase {
    request Request;
    std::string Want;
  } cases[] = {
      {get("ftp://127.0.0.1/x"), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {{"GET", url("/hello"), {{"X-Bad", "a\r\nInjected: 1"}}, ""},
       prefix + "invalid header field value for \"X-Bad\""},
      {{"GET", url("/hello"), {{"Bad Name", "v"}}, ""}, prefix + "invalid header field name \"Bad Name\""},
      {{"GE T", url("/hello"), {}, ""}, "Ge t \"" + url("/hello") + "\": invalid method \"GE T\""},
      // A TLS client talking to a plain HTTP server.
      {get("https://127.0.0.1:" + std::to_string(port_) + "/hello"),
       "Get \"https://127.0.0.1:" + std::to_string(port_) + "/hello\": tls: "},
  };
  curlClient client(env_, {}, GetParam());
  for (const auto& c : cases) {
    outcome got = fetch(client, c.Request);
    ASSERT_FALSE(got.Result);
    EXPECT_TRUE(got.Result.error().message().starts_with(c.Want)) << got.Result.error().message();
  }
  EXPECT_EQ(helloHits_, 0);
}

TEST_P(HttpClientTest, EventStreamArrivesIncrementally) {
  curlClient client(env_, {}, GetParam());
  std::string body;
  auto result = client.roundTrip(get(url("/stream")), [&](std::string_view piece) {
    body += piece;
    if (body.find("data: one\n\n") != std::string::npos) streamGate_.open();
    return true;
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->mediaType(), "text/event-stream");
  EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
  EXPECT_TRUE(streamReleased_) << "the first event reached the sink only after the stream ended";
}

TEST_P(HttpClientTest, SinkStopsTheExchange) {
  for (bool inHead : {true, false}) {
    SCOPED_TRACE(inHead ? "head" : "body");
    curlClient client(env_, {}, GetParam());
    std::string body;
    auto result = client.roundTrip(
        get(url("/stream")),
        [&](std::string_view piece) {
          body += piece;
          return false;
        },
        [&](const response& r) { return !(inHead && r.Status == 200); });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->Stopped);
    EXPECT_EQ(result->Status, 200);
    EXPECT_EQ(body, inHead ? "" : "data: one\n\n");
  }
}

TEST_P(HttpClientTest, SequentialRequestsReuseTheConnection) {
  curlClient client(env_, {}, GetParam());
  for (int i = 0; i < 3; ++i) {
    outcome got = fetch(client, get(url("/port")));
    ASSERT_TRUE(got.Result) << got.Result.error().message();
  }
  std::lock_guard guard(mutex_);
  EXPECT_EQ(ports_.size(), 1u);
}

TEST_P(HttpClientTest, StoppedRepliesAtHandKeepTheConnection) {
  // A sink that stops at the head (a notification's answer) or after the
  // first piece of an event stream that has already ended: the connection
  // still serves the next call.
  struct testCase {
    const char* Name;
    const char* Path;
    bool StopAtHead;
  } cases[] = {
      {"notification accepted", "/notify", true},
      {"stream ended after the response", "/stream-done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    {
      std::lock_guard guard(mutex_);
      ports_.clear();
    }
    curlClient client(env_, {}, GetParam());
    std::string body;
    auto stopped = client.roundTrip(
        request{"POST", url(c.Path), {}, "{}"},
        [&](std::string_view piece) {
          body += piece;
          return false;
        },
        [&](const response&) { return !c.StopAtHead; });
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_TRUE(stopped->Stopped);
    EXPECT_EQ(body, c.StopAtHead ? "" : "event: message\ndata: {\"result\":1}\n\n");
    outcome next = fetch(client, get(url("/port")));
    ASSERT_TRUE(next.Result) << next.Result.error().message();
    std::lock_guard guard(mutex_);
    EXPECT_EQ(ports_.size(), 1u) << "a new connection was opened after the stopped exchange";
  }
}

TEST_P(HttpClientTest, StreamHeldOpenIsAbandoned) {
  // The server holds the stream open until the gate opens, which the test
  // does only after send returned: send must not wait for the stream's end.
  curlClient client(env_, {}, GetParam());
  std::string body;
  auto result = client.roundTrip(get(url("/stream")), [&](std::string_view piece) {
    body += piece;
    return false;
  });
  EXPECT_FALSE(streamReleased_) << "send waited for the stream to end";
  streamGate_.open();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Stopped);
  EXPECT_EQ(body, "data: one\n\n");
  outcome next = fetch(client, get(url("/hello")));
  ASSERT_TRUE(next.Result) << next.Result.error().message();
  EXPECT_EQ(next.Body, "hello world");
}

TEST_P(HttpClientTest, ConcurrentSends) {
  curlClient client(env_, {}, GetParam());
  outcome a, b;
  std::thread first([&] { a = fetch(client, get(url("/both"))); });
  std::thread second([&] { b = fetch(client, get(url("/both"))); });
  first.join();
  second.join();
  for (const outcome* got : {&a, &b}) {
    ASSERT_TRUE(got->Result) << got->Result.error().message();
    EXPECT_EQ(got->Body, "ok");
  }
  EXPECT_EQ(bothReleased_, 2) << "the two requests were not in progress together";
}

TEST_P(HttpClientTest, ProxyFromTheGivenEnvironment) {
  // Without a scheme the proxy is taken as http://; the target host is
  // resolved by the proxy only.
  env_.set("HTTP_PROXY", "127.0.0.1:" + std::to_string(port_));
  curlClient client(env_, {}, GetParam());
  outcome got = fetch(client, get("http://tarnwick.invalid/via-proxy"));
  ASSERT_TRUE(got.Result) << got.Result.error().message();
  EXPECT_EQ(got.Body, "proxied");
  {
    std::lock_guard guard(mutex_);
    EXPECT_EQ(proxiedPath_, "http://tarnwick.invalid/via-proxy");
  }

  // Loopback targets bypass even an unusable proxy.
  env_.set("HTTP_PROXY", "http://127.0.0.1:1");
  curlClient direct(env_, {}, GetParam());
  outcome hello = fetch(direct, get(url("/hello")));
  ASSERT_TRUE(hello.Result) << hello.Result.error().message();
  EXPECT_EQ(hello.Body, "hello world");
}

TEST_P(HttpClientTest, InterruptEndsTheExchange) {
  curlClient client(env_, {}, GetParam());
  request request{"POST", url("/interrupt"), {}, "{}"};
  request.Interrupt = &interrupt_;
  outcome got = fetch(client, request);
  ASSERT_FALSE(got.Result);
  EXPECT_EQ(got.Result.error().message(), "interrupted");
  EXPECT_TRUE(got.Result.error().is(errorKind::Interrupted));
  EXPECT_EQ(arrived_, 1);

  // Once raised, nothing more is sent; a request that does not watch the
  // interrupt (the closing DELETE) still goes out.
  outcome again = fetch(client, request);
  ASSERT_FALSE(again.Result);
  EXPECT_TRUE(again.Result.error().is(errorKind::Interrupted));
  EXPECT_EQ(arrived_, 1);
  outcome other = fetch(client, get(url("/hello")));
  ASSERT_TRUE(other.Result) << other.Result.error().message();
  EXPECT_EQ(other.Body, "hello world");
}

TEST_P(HttpClientTest, NonASCIIHostGoesOutInItsASCIIForm) {
  // The proxy sees the host libcurl was given, with no name to resolve.
  env_.set("HTTP_PROXY", "127.0.0.1:" + std::to_string(port_));
  curlClient client(env_, {}, GetParam());
  outcome got = fetch(client, get("http://b\xc3\xbc" "cher.example/via-proxy"));
  ASSERT_TRUE(got.Result) << got.Result.error().message();
  EXPECT_EQ(got.Body, "proxied");
  {
    std::lock_guard guard(mutex_);
    EXPECT_EQ(proxiedPath_, "http://xn--bcher-kva.example/via-proxy");
  }

  // A name without an ASCII form (a label too long once converted) fails
  // before anything is sent, the URL shown as given.
  std::string label;
  for (int i = 0; i < 64; ++i) label += "\xc3\xbc";
  const std::string badURL = "http://" + label + ".example/via-proxy";
  outcome bad = fetch(client, get(badURL));
  ASSERT_FALSE(bad.Result);
  EXPECT_TRUE(bad.Result.error().message().starts_with("Get \"" + badURL + "\": idna: "))
      << bad.Result.error().message();
}

// A caller slow to take its reply (a sink that waits) holds up no other
// exchange: on the shared loop the other transfers go on meanwhile.
TEST_P(HttpClientTest, SlowSinkHoldsUpNoOtherExchange) {
  curlClient client(env_, {}, GetParam());
  gate otherDone;
  std::string streamed;
  auto slow = std::async(std::launch::async, [&] {
    return client.roundTrip(get(url("/stream")), [&](std::string_view piece) {
      if (streamed.empty()) {
        // The first event: wait here until the other exchange is over,
        // then let the service send the second.
        EXPECT_TRUE(otherDone.wait());
        streamGate_.open();
      }
      streamed += piece;
      return true;
    });
  });
  outcome hello = fetch(client, get(url("/hello")));
  otherDone.open();
  ASSERT_TRUE(hello.Result) << hello.Result.error().message();
  EXPECT_EQ(hello.Body, "hello world");
  auto stream = slow.get();
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(streamed, "data: one\n\ndata: two\n\n");
}

// A sink's exception ends the exchange on the caller's thread and the
// client serves the next one.
TEST_P(HttpClientTest, SinkExceptionIsRethrown) {
  curlClient client(env_, {}, GetParam());
  struct sinkFailure {};
  EXPECT_THROW((void)client.roundTrip(get(url("/stream")),
                                      [](std::string_view) -> bool { throw sinkFailure{}; }),
               sinkFailure);
  EXPECT_THROW((void)client.roundTrip(get(url("/hello")), nullptr,
                                      [](const response&) -> bool { throw sinkFailure{}; }),
               sinkFailure);
  outcome next = fetch(client, get(url("/hello")));
  ASSERT_TRUE(next.Result) << next.Result.error().message();
  EXPECT_EQ(next.Body, "hello world");
}

INSTANTIATE_TEST_SUITE_P(Transfers, HttpClientTest,
                         ::testing::Values(curlClient::transfers::shared, curlClient::transfers::perCall),
                         [](const auto& param) {
                           return param.param == curlClient::transfers::shared ? "Shared" : "PerCall";
                         });

// The shared loop is taken wherever this libcurl speaks HTTP/2 (with the
// callback that keeps a refused stream's request from going out twice),
// and never where it does not.
TEST(HttpClientMode, SharedWhereHTTP2IsSpoken) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const bool http2 = info->version_num >= 0x075000 && (info->features & CURL_VERSION_HTTP2) != 0;
  testing::mapEnvironment env;
  EXPECT_EQ(curlClient(env).mode(), http2 ? curlClient::transfers::shared : curlClient::transfers::perCall);
  EXPECT_EQ(curlClient(env, {}, curlClient::transfers::perCall).mode(), curlClient::transfers::perCall);
}

// A connection reused for a second request closes once that request has
// arrived, before any reply: libcurl would send it again on a new
// connection, which the client refuses for every request, since the
// service may have acted on the first.
TEST(HttpClientResend, RequestIsSentOnce) {
  testing::closingServer server("second", [](const std::string&) { return "{}"; });
  testing::mapEnvironment env;
  curlClient client(env, {});
  const std::string url = server.origin() + "/mcp";
  outcome first = fetch(client, request{"POST", url, {}, "first"});
  ASSERT_TRUE(first.Result) << first.Result.error().message();
  outcome got = fetch(client, request{"POST", url, {}, "second"});
  EXPECT_EQ(server.arrivals("second"), 1);
  ASSERT_FALSE(got.Result);
  EXPECT_EQ(got.Result.error().message(), "Post \"" + url + "\": connection closed before a reply");
  EXPECT_TRUE(got.Result.error().is(errorKind::NoReply));
}

TEST(HttpMessage, HeadersAndMediaType) {
  request request;
  request.Headers = {{"authorization", "old"}, {"Accept", "a"}, {"AUTHORIZATION", "older"}};
  request.setHeader("Authorization", "Bearer new");
  ASSERT_EQ(request.Headers.size(), 2u);
  EXPECT_EQ(request.Headers[0].Name, "Accept");
  EXPECT_EQ(request.Headers[1].Name, "Authorization");
  EXPECT_EQ(request.Headers[1].Value, "Bearer new");

  struct testCase {
    std::vector<headerField> Headers;
    const char* MediaType;
  } cases[] = {
      {{}, ""},
      {{{"content-type", "application/json"}}, "application/json"},
      {{{"Content-Type", " Text/Event-Stream ; charset=utf-8"}}, "text/event-stream"},
      {{{"CONTENT-TYPE", "application/json"}, {"Content-Type", "text/html"}}, "application/json"},
  };
  for (const auto& c : cases) {
    response r;
    r.Headers = c.Headers;
    EXPECT_EQ(r.mediaType(), c.MediaType);
  }
  response r;
  r.Headers = {{"Mcp-Session-Id", "abc"}};
  EXPECT_EQ(r.header("mcp-session-id"), "abc");
  EXPECT_EQ(r.header("Mcp-Session"), std::nullopt);
}

TEST(HttpMessage, ReasonPhrases) {
  struct testCase {
    int Status;
    const char* Phrase;
  } cases[] = {
      {100, "Continue"},          {200, "OK"},
      {204, "No Content"},        {302, "Found"},
      {308, "Permanent Redirect"}, {401, "Unauthorized"},
      {404, "Not Found"},         {405, "Method Not Allowed"},
      {418, "I'm a teapot"},      {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {511, "Network Authentication Required"}, {299, ""},
      {0, ""},                    {600, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonPhrase(c.Status), c.Phrase) << c.Status;
}

}  // namespace
}  // namespace tw::http
