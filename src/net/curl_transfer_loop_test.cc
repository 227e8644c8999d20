#include "net/curl_transfer_loop.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/pattern.h"

namespace tw::http::libcurl {
namespace {

using tw::testing::pattern;

struct easyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using easyHandle = std::unique_ptr<CURL, easyDeleter>;

// A transfer whose write callback hands the body to the loop, counting the
// pieces the loop sent back for later.
struct counted {
  transfer* Transfer = nullptr;
  int Paused = 0;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& c = *static_cast<counted*>(user);
  const size_t taken = c.Transfer->body(data, size * count);
  if (taken == CURL_WRITEFUNC_PAUSE) ++c.Paused;
  return taken;
}

class TransferLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!transferLoop::available()) GTEST_SKIP() << "this libcurl cannot wake a loop";
    server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pattern(3 << 20), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  easyHandle get(const std::string& path, counted& c) {
    easyHandle h(curl_easy_init());
    curl_easy_setopt(h.get(), CURLOPT_URL, ("http://127.0.0.1:" + std::to_string(port_) + path).c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &c);
    return h;
  }

  // How a run of GET /large on a loop ended.
  struct ran {
    CURLcode Result;
    int Paused;  // the pieces the loop sent back for later
  };
  ran runLarge(transferLoop& loop, std::function<next(std::string_view)> body,
               std::chrono::milliseconds drainGrace = std::chrono::milliseconds(2)) {
    counted c;
    easyHandle h = get("/large", c);
    transfer t(h.get());
    c.Transfer = &t;
    transferHandlers handlers;
    handlers.Head = [] { return next::more; };
    handlers.Body = std::move(body);
    const CURLcode result = loop.run(t, handlers, drainGrace);
    return {result, c.Paused};
  }

  // The size of GET /large's body as a run on loop delivers it.
  std::size_t wholeSize(transferLoop& loop) {
    std::size_t size = 0;
    const ran got = runLarge(loop, [&](std::string_view piece) {
      size += piece.size();
      return next::more;
    });
    EXPECT_EQ(got.Result, CURLE_OK);
    return size;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A reply its caller takes more slowly than it arrives pauses at the bound
// and resumes once taken, arriving whole and in order.
TEST_F(TransferLoopTest, HeldReplyPausesAndResumes) {
  transferLoop loop(4, 1024);
  std::string body;
  const ran got = runLarge(loop, [&](std::string_view piece) {
    body += piece;
    return next::more;
  });
  EXPECT_EQ(got.Result, CURLE_OK);
  EXPECT_TRUE(body == pattern(3 << 20)) << "got " << body.size() << " bytes";
  EXPECT_GT(got.Paused, 0);
}

// A transfer abandoned at once ends with CURLE_ABORTED_BY_CALLBACK, and
// one stopped then drained to its end with its own result; the loop then
// runs the next.
TEST_F(TransferLoopTest, StopAndAbandon) {
  transferLoop loop(4, 1024);
  for (next how : {next::abandon, next::stop}) {
    const ran got = runLarge(loop, [&](std::string_view) { return how; }, std::chrono::seconds(10));
    EXPECT_EQ(got.Result, how == next::abandon ? CURLE_ABORTED_BY_CALLBACK : CURLE_OK);
  }
  EXPECT_EQ(wholeSize(loop), std::size_t{3} << 20);
}

// A handler that throws abandons its transfer before the exception leaves
// run, so that the loop no longer touches the caller's transfer (which
// goes with the exception), and the loop runs the next one.
TEST_F(TransferLoopTest, HandlerExceptionAbandonsTheTransfer) {
  transferLoop loop(4, 1024);
  {
    counted c;
    easyHandle h = get("/large", c);
    auto t = std::make_unique<transfer>(h.get());
    c.Transfer = t.get();
    transferHandlers handlers;
    handlers.Head = [] { return next::more; };
    handlers.Body = [](std::string_view) -> next { throw std::runtime_error("sink failed"); };
    EXPECT_THROW(loop.run(*t, handlers, std::chrono::seconds(10)), std::runtime_error);
    // Whatever the loop still did with it would now be a use after free.
    t.reset();
  }
  EXPECT_EQ(wholeSize(loop), std::size_t{3} << 20);
}

}  // namespace
}  // namespace tw::http::libcurl
