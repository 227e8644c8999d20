#include "session/answer_workers.h"

#include <algorithm>
#include <system_error>

namespace tw::session {

answerWorkers::answerWorkers(std::size_t workers, std::size_t capacity)
    : maxWorkers_(std::max<std::size_t>(workers, 1)), capacity_(std::max<std::size_t>(capacity, 1)) {}

answerWorkers::~answerWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

bool answerWorkers::post(workerTask task, clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [&] { return queue_.size() < capacity_; }))
    return false;
  // Another worker starts only when every one there is already has work.
  if (threads_.size() < maxWorkers_ && queue_.size() + running_ >= threads_.size()) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The workers already there serve the queue; with none, nobody can.
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  changed_.notify_all();
  return true;
}

bool answerWorkers::drain(clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; }))
    return true;
  queue_.clear();
  return false;
}

void answerWorkers::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    workerTask task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    changed_.notify_all();  // room in the queue
    task();
    task = nullptr;
    lock.lock();
    --running_;
    changed_.notify_all();  // a drain may be waiting
  }
}

}  // namespace tw::session
