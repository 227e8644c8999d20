// A small fixed set of background workers fed by a bounded queue: the
// protocol client answers the service's requests inside a reply stream
// here, so that whatever the service sends, the threads, connections and
// memory spent on answers stay bounded. A full queue makes the poster wait,
// which slows the service down instead of growing the client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tw::session {

class answerWorkers {
 public:
  using clock = std::chrono::steady_clock;
  using workerTask = std::function<void()>;

  // Threads are started on the first post, never more than workers of
  // them; at most capacity tasks wait for a worker.
  answerWorkers(std::size_t workers, std::size_t capacity);
  // Drops the tasks not yet started and joins the workers, each of which
  // first finishes its current task: tasks must end by themselves (the
  // protocol client's end at the session deadline).
  ~answerWorkers();
  answerWorkers(const answerWorkers&) = delete;
  answerWorkers& operator=(const answerWorkers&) = delete;

  // Queues task, waiting while the queue is full. Returns false, leaving
  // the task undone, when deadline passes first or no thread could be
  // started at all.
  bool post(workerTask task, clock::time_point deadline);

  // Waits until every queued task has run, or until deadline; returns
  // false when tasks were left undone (they are dropped).
  bool drain(clock::time_point deadline);

 private:
  void work();

  const std::size_t maxWorkers_, capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<workerTask> queue_;
  std::vector<std::thread> threads_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tw::session
