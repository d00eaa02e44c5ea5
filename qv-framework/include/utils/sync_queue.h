#pragma once
// Bounded blocking FIFO queue with a stop flag, and CommitTask, which runs a
// callable on the thread that drains a queue of callables.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "utils/framework_codes.h"

namespace qv_framework {

template <typename T>
class SyncQueue {
 public:
  explicit SyncQueue(uint32_t capacity = kSyncQueueCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  // Clears the stop flag and discards every queued element.
  void Start() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_.store(false);
      dropped.swap(items_);
      notFull_.notify_all();
    }
    // `dropped` is destroyed here, outside the lock.
  }

  // Sets the stop flag and releases every waiting pusher and popper. Queued
  // elements stay until Start.
  void Stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_.store(true);
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  // Appends one element, waiting while the queue is full. Returns false when
  // the queue is stopped (before or during the wait): the element was dropped.
  template <typename U>
  bool Push(U&& item) {
    std::unique_lock<std::mutex> guard(lock_);
    notFull_.wait(guard, [this] { return stopped_.load() || items_.size() < capacity_; });
    if (stopped_.load()) return false;
    items_.emplace_back(std::forward<U>(item));
    notEmpty_.notify_one();
    return true;
  }

  // The same for an element built in place ({...}) or copied.
  bool Push(T item) { return Push<T>(std::move(item)); }

  // Appends one element without waiting, also past the capacity. For
  // producers that must never block (an event-loop thread, a thread that
  // posts to itself) and whose volume is bounded by other means. Returns
  // false when the queue is stopped: the element was dropped.
  template <typename U>
  bool PushNoWait(U&& item) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_.load()) return false;
    items_.emplace_back(std::forward<U>(item));
    notEmpty_.notify_one();
    return true;
  }

  // Waits at most `wait_ms` milliseconds (steady clock, at most
  // kLongestWaitMs) for an element.
  // Returns kPopOk (element moved to `out`), kPopTimeout or kPopStopped.
  int Pop(T& out, int64_t wait_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto wait = std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms > kLongestWaitMs ? kLongestWaitMs : wait_ms);
    notEmpty_.wait_for(guard, wait, [this] { return stopped_.load() || !items_.empty(); });
    return TakeLocked(out, guard);
  }

  // Waits without limit. Returns kPopOk or kPopStopped.
  int Pop(T& out) {
    std::unique_lock<std::mutex> guard(lock_);
    notEmpty_.wait(guard, [this] { return stopped_.load() || !items_.empty(); });
    return TakeLocked(out, guard);
  }

  // Moves the queued elements, in order and at most `max` of them, to the end
  // of `out` under one lock (a consumer that handles a burst takes it whole
  // instead of locking once per element). Waits at most `wait_ms`
  // milliseconds for the first one. Returns kPopOk (at least one moved),
  // kPopTimeout or kPopStopped.
  int PopAll(std::deque<T>& out, int64_t wait_ms, size_t max = SIZE_MAX) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto wait = std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms > kLongestWaitMs ? kLongestWaitMs : wait_ms);
    notEmpty_.wait_for(guard, wait, [this] { return stopped_.load() || !items_.empty(); });
    return TakeAllLocked(out, max);
  }

  // The same without a time limit. Returns kPopOk or kPopStopped.
  int PopAll(std::deque<T>& out) { return PopAllWaiting(out, SIZE_MAX); }
  int PopAllWaiting(std::deque<T>& out, size_t max) {
    std::unique_lock<std::mutex> guard(lock_);
    notEmpty_.wait(guard, [this] { return stopped_.load() || !items_.empty(); });
    return TakeAllLocked(out, max);
  }

  // The same without any wait (and without the timed-wait system call):
  // kPopTimeout at once when the queue is empty.
  int TryPopAll(std::deque<T>& out, size_t max = SIZE_MAX) {
    std::lock_guard<std::mutex> guard(lock_);
    return TakeAllLocked(out, max);
  }

  size_t Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
  }

  bool IsStopped() const { return stopped_.load(); }
  uint32_t Capacity() const { return capacity_; }

 private:
  int TakeLocked(T& out, std::unique_lock<std::mutex>&) {
    if (stopped_.load()) return kPopStopped;
    if (items_.empty()) return kPopTimeout;
    out = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return kPopOk;
  }

  int TakeAllLocked(std::deque<T>& out, size_t max) {
    if (stopped_.load()) return kPopStopped;
    if (items_.empty() || max == 0) return kPopTimeout;
    if (out.empty() && items_.size() <= max) {
      out.swap(items_);
    } else {
      for (size_t n = 0; n < max && !items_.empty(); ++n) {
        out.emplace_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    notFull_.notify_all();
    return kPopOk;
  }

  std::deque<T> items_;
  mutable std::mutex lock_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  const uint32_t capacity_;
  std::atomic<bool> stopped_{false};
};

// Queue of callables drained by an event-loop thread.
using TaskQueue = SyncQueue<std::function<void()>>;

// Queues `fn` on `queue` and returns the future of its result. When the queue
// is stopped the task is dropped unrun and the future reports a broken
// promise (std::future_error).
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>>>
std::future<R> CommitTask(SyncQueue<std::function<void()>>& queue, F&& fn) {
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  std::future<R> result = task->get_future();
  queue.Push([task] { (*task)(); });
  return result;
}

}  // namespace qv_framework

using qv_framework::CommitTask;
using qv_framework::SyncQueue;
