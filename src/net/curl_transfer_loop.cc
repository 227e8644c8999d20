#include "net/curl_transfer_loop.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "net/curl_features.h"
#include "net/curl_features_system.h"

namespace tw::http::libcurl {
namespace {

// How long the loop's thread waits for the network at most when nothing
// else wakes it: libcurl's own timers and a caller's wake end it earlier.
constexpr int kIdleWaitMs = 1000;

}  // namespace

// Both run inside libcurl's callbacks, which no exception may leave.
bool transfer::headDone() {
  std::lock_guard lock(loop_->mutex_);
  if (stopping_) return true;
  try {
    held_.push_back({true, {}});
  } catch (const std::bad_alloc&) {
    return false;
  }
  changed_.notify_one();
  return true;
}

std::size_t transfer::body(const char* data, std::size_t size) {
  std::lock_guard lock(loop_->mutex_);
  if (stopping_) return size;
  if (heldBytes_ >= loop_->heldBytes_) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    held_.push_back({false, std::string(data, size)});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  heldBytes_ += size;
  changed_.notify_one();
  return size;
}

bool transferLoop::available() {
  const features& f = running();
  return f.MultiPoll && f.MultiWakeup;
}

transferLoop::transferLoop(long maxConnections, std::size_t heldBytes)
    : multi_(curl_multi_init()), heldBytes_(heldBytes) {
  if (!multi_) return;
  // Requests to one origin share a connection where the server speaks
  // HTTP/2 (libcurl's default since 7.62, set so that it holds anyway).
  if (curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) != CURLM_OK ||
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxConnections) != CURLM_OK) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
}

transferLoop::~transferLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  if (multi_) curl_multi_cleanup(multi_);
}

void transferLoop::wake() { sys::multiWakeup(multi_); }

void transferLoop::settle(transfer* t, CURLcode result) {
  std::lock_guard lock(mutex_);
  std::erase(active_, t);
  t->result_ = result;
  t->done_ = true;
  t->changed_.notify_one();
}

// The loop's thread. Each turn takes up what callers asked for since the
// last one (new transfers, paused ones whose caller caught up, ones to end),
// lets libcurl move every transfer on, settles those that ended, and waits
// for the network, a timer or a caller. libcurl is called with the mutex
// released, since its callbacks take it.
void transferLoop::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_ && active_.empty() && adding_.empty()) return;
    std::vector<transfer*> adds = std::exchange(adding_, {});
    std::vector<transfer*> resumes;
    std::vector<std::pair<transfer*, CURLcode>> ends;
    const auto now = clock::now();
    std::optional<clock::time_point> nextDrain;
    for (transfer* t : active_) {
      if (t->abandonWanted_ || (t->drainEnd_ && now >= *t->drainEnd_)) {
        ends.emplace_back(t, t->abandonWanted_ ? CURLE_ABORTED_BY_CALLBACK : CURLE_OK);
        continue;
      }
      if (t->drainEnd_) nextDrain = nextDrain ? std::min(*nextDrain, *t->drainEnd_) : *t->drainEnd_;
      if (t->resumeWanted_) {
        t->resumeWanted_ = t->paused_ = false;
        resumes.push_back(t);
      }
    }
    lock.unlock();

    for (auto [t, result] : ends) {
      curl_multi_remove_handle(multi_, t->easy_);
      settle(t, result);
    }
    for (transfer* t : adds) {
      if (CURLMcode mc = curl_multi_add_handle(multi_, t->easy_); mc != CURLM_OK) {
        settle(t, mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
        continue;
      }
      std::lock_guard guard(mutex_);
      active_.push_back(t);
    }
    // Resuming hands the piece libcurl kept back to the write callback
    // before it returns.
    for (transfer* t : resumes) {
      if (CURLcode rc = curl_easy_pause(t->easy_, CURLPAUSE_CONT); rc != CURLE_OK) {
        curl_multi_remove_handle(multi_, t->easy_);
        settle(t, rc);
      }
    }

    int unfinished = 0;
    CURLMcode performed = curl_multi_perform(multi_, &unfinished);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode result = msg->data.result;
      char* user = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
      curl_multi_remove_handle(multi_, easy);
      settle(reinterpret_cast<transfer*>(user), result);
    }

    int waitMs = kIdleWaitMs;
    if (nextDrain) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nextDrain - clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, kIdleWaitMs));
    }
    // A multi handle that fails ends every transfer rather than spin.
    if (performed != CURLM_OK || libcurl::wait(multi_, waitMs, running()) != CURLM_OK) {
      lock.lock();
      std::vector<transfer*> failed = active_;
      lock.unlock();
      for (transfer* t : failed) {
        curl_multi_remove_handle(multi_, t->easy_);
        settle(t, CURLE_FAILED_INIT);
      }
    }
    lock.lock();
  }
}

CURLcode transferLoop::run(transfer& t, const transferHandlers& handlers,
                           std::chrono::milliseconds drainGrace) {
  t.loop_ = this;
  if (curl_easy_setopt(t.easy_, CURLOPT_PRIVATE, reinterpret_cast<char*>(&t)) != CURLE_OK)
    return CURLE_FAILED_INIT;
  std::unique_lock lock(mutex_);
  if (!multi_ || stopping_) return CURLE_FAILED_INIT;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      return CURLE_FAILED_INIT;
    }
  }
  adding_.push_back(&t);
  lock.unlock();
  wake();

  // Asks the loop to end the transfer: after drainGrace, or at once.
  bool ending = false;
  auto end = [&](bool now) {
    ending = true;
    {
      std::lock_guard guard(mutex_);
      t.stopping_ = true;
      t.held_.clear();
      t.heldBytes_ = 0;
      if (now) t.abandonWanted_ = true;
      t.drainEnd_ = clock::now() + drainGrace;
      // A paused transfer goes on, so that it can drain.
      if (t.paused_) t.resumeWanted_ = true;
    }
    wake();
  };

  std::deque<transfer::piece> taken;
  for (;;) {
    bool finished = false;
    bool resume = false;
    lock.lock();
    auto ready = [&] { return t.done_ || !t.held_.empty(); };
    if (handlers.Abandon && !ending)
      t.changed_.wait_for(lock, kAbandonCheck, ready);
    else
      t.changed_.wait(lock, ready);
    taken.swap(t.held_);
    t.heldBytes_ = 0;
    if (t.paused_ && !t.resumeWanted_) resume = t.resumeWanted_ = true;
    finished = t.done_;
    lock.unlock();
    if (resume) wake();

    try {
      for (transfer::piece& p : taken) {
        if (ending) break;
        const next n = p.Head ? handlers.Head() : handlers.Body(p.Data);
        if (n != next::more && !finished) end(n == next::abandon);
        if (n != next::more) ending = true;
      }
      taken.clear();
      if (finished) return t.result_;
      if (!ending && handlers.Abandon && handlers.Abandon()) end(true);
    } catch (...) {
      // A handler's exception leaves with the caller, and t with it: the
      // transfer is abandoned and off the loop first.
      if (!finished) {
        end(true);
        lock.lock();
        t.changed_.wait(lock, [&] { return t.done_; });
        lock.unlock();
      }
      throw;
    }
  }
}

}  // namespace tw::http::libcurl
