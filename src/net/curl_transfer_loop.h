// One libcurl multi handle that runs the transfers of every thread on a
// thread of its own, so that requests made at the same time from several
// threads share connections: over HTTP/2, a request sent while another's
// reply is still streaming goes out as a second stream on the same
// connection. Each transfer's head and body are handed to the thread that
// runs it, so that what a caller does with a reply (and how long it takes)
// never holds up another transfer; a reply its caller has not yet taken is
// held up to a bound, beyond which its transfer pauses.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tw::http::libcurl {

class transferLoop;

// One transfer on a loop: an easy handle with every option set, whose
// header and write callbacks hand what they receive to headDone and body.
class transfer {
 public:
  explicit transfer(CURL* easy) : easy_(easy) {}
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  // From the transfer's callbacks, on the loop's thread: the final reply's
  // head is complete. False when memory ran out (the callback then fails
  // the transfer).
  bool headDone();
  // From the write callback, on the loop's thread: a piece of the body.
  // Returns size when the piece is taken (or dropped, once the caller has
  // stopped), CURL_WRITEFUNC_PAUSE while too much waits for the caller
  // already (libcurl then hands the piece again once the caller caught up),
  // 0 when memory ran out (which fails the transfer).
  std::size_t body(const char* data, std::size_t size);

 private:
  friend class transferLoop;

  struct piece {
    bool Head = false;
    std::string Data;
  };

  CURL* easy_;
  transferLoop* loop_ = nullptr;
  // Guarded by the loop's mutex.
  std::deque<piece> held_;
  std::size_t heldBytes_ = 0;
  bool paused_ = false;        // the write callback paused the transfer
  bool resumeWanted_ = false;  // the caller took what was held
  bool stopping_ = false;      // the caller wants nothing more
  bool abandonWanted_ = false;
  std::optional<std::chrono::steady_clock::time_point> drainEnd_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::condition_variable changed_;
};

// What a caller does with each thing a transfer delivers: go on, stop
// (the rest of the reply is read and dropped for a short while, so that its
// connection can serve later transfers) or abandon the transfer at once.
enum class next { more, stop, abandon };

// The caller's side of a transfer.
struct transferHandlers {
  std::function<next()> Head;                   // the final head is complete
  std::function<next(std::string_view)> Body;   // a piece of the body
  // When set, asked at least every kAbandonCheck while the transfer runs:
  // true abandons it at once.
  std::function<bool()> Abandon;
};

class transferLoop {
 public:
  // How often a transfer with an Abandon handler asks it.
  static constexpr std::chrono::milliseconds kAbandonCheck{50};
  // The most of a reply held for its caller before the transfer pauses,
  // unless the loop is given another bound.
  static constexpr std::size_t kHeldBytes = 256 * 1024;

  // Whether the running libcurl lets a loop be woken from another thread
  // (curl_multi_poll and curl_multi_wakeup).
  static bool available();

  // The multi handle keeps at most maxConnections idle connections; each
  // transfer holds at most heldBytes of its reply for its caller. The
  // thread starts with the first transfer.
  explicit transferLoop(long maxConnections, std::size_t heldBytes = kHeldBytes);
  // Ends the thread, then closes the idle connections. No transfer may be
  // running.
  ~transferLoop();
  transferLoop(const transferLoop&) = delete;
  transferLoop& operator=(const transferLoop&) = delete;

  // Whether the multi handle could be made.
  bool ok() const { return multi_ != nullptr; }

  // Runs t to its end on the loop's thread, handing its head and body to
  // handlers on the calling thread, in order. After a stop the transfer
  // goes on, dropping what arrives, until it ends or drainGrace has passed;
  // then it is abandoned (which closes an HTTP/1.1 connection, and resets
  // only its stream on HTTP/2). Returns the transfer's result: CURLE_OK for
  // one stopped and abandoned after its grace, CURLE_ABORTED_BY_CALLBACK
  // for one abandoned at once, CURLE_FAILED_INIT when the loop's thread
  // cannot start. An exception from a handler abandons the transfer and
  // leaves run once the loop is done with t. Safe to call from several
  // threads at once.
  CURLcode run(transfer& t, const transferHandlers& handlers, std::chrono::milliseconds drainGrace);

 private:
  friend class transfer;
  using clock = std::chrono::steady_clock;

  void work();
  // Records how t ended and hands it back to its caller.
  void settle(transfer* t, CURLcode result);
  void wake();

  CURLM* multi_ = nullptr;
  const std::size_t heldBytes_;
  std::mutex mutex_;
  std::vector<transfer*> adding_, active_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread thread_;
};

}  // namespace tw::http::libcurl
