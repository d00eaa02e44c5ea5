#pragma once
// Bounded blocking FIFO buffer between any number of producer threads and one
// consumer thread.
//
// Element types that carry a sequence number (a member `int32_t seq`, or a
// specialisation of helper::EventSequence) get it stamped by Put from one
// process-wide counter per element type: the first element ever put gets 1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace helper {

// Put's refusal when the buffer already holds more than its maximum.
constexpr const char* kEventBufferExceedText = "CEventBuffer size Exceed max buffer.";
constexpr uint32_t kEventBufferDefaultMaxSize = 1073741824u;
// Longest wait Get honours (about 100 years): the steady clock's nanoseconds
// would overflow beyond it.
constexpr int64_t kEventBufferLongestWaitMs = 100LL * 365 * 24 * 60 * 60 * 1000;

class CEventBufferFull : public std::runtime_error {
 public:
  CEventBufferFull() : std::runtime_error(kEventBufferExceedText) {}
};

// Sequence stamping of an element type. The default stamps a member `seq`
// when the type has one; specialise to stamp another field.
template <typename T, typename = void>
struct EventSequence {
  static constexpr bool kStamped = false;
};

template <typename T>
struct EventSequence<T, std::void_t<decltype(std::declval<T&>().seq)>> {
  static constexpr bool kStamped = true;
  static void Stamp(T& item, int32_t value) { item.seq = value; }
};

// The process-wide counter of one element type.
template <typename T>
std::atomic<int32_t>& EventSequenceCounter() {
  static std::atomic<int32_t> counter{0};
  return counter;
}

template <typename T>
class CEventBuffer {
 public:
  static constexpr bool kStampsSequence = EventSequence<T>::kStamped;

  explicit CEventBuffer(uint32_t max_size = kEventBufferDefaultMaxSize) : max_size_(max_size) {}
  virtual ~CEventBuffer() = default;
  CEventBuffer(const CEventBuffer&) = delete;
  CEventBuffer& operator=(const CEventBuffer&) = delete;

  // Only before other threads can reach the buffer. Queued elements are kept
  // even above the new maximum.
  void SetMaxSize(uint32_t max_size) { max_size_.store(max_size); }
  uint32_t MaxSize() const { return max_size_.load(); }

  // Appends a copy of `item`; for sequenced types first stamps the next
  // sequence number into the caller's element. Throws CEventBufferFull
  // (a std::exception, what() "CEventBuffer size Exceed max buffer.") when
  // the buffer already holds more than its maximum; then nothing changes and
  // no number is used up. Always returns true otherwise.
  bool Put(T& item) {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.size() > max_size_.load()) throw CEventBufferFull();
    if constexpr (kStampsSequence) {
      EventSequence<T>::Stamp(item, EventSequenceCounter<T>().fetch_add(1) + 1);
    }
    queue_.push_back(item);
    not_empty_.notify_one();
    return true;
  }

  // For element types without a sequence number the caller's element may be
  // const (or a temporary).
  template <typename U = T, typename = std::enable_if_t<!EventSequence<U>::kStamped>>
  bool Put(const T& item) {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.size() > max_size_.load()) throw CEventBufferFull();
    queue_.push_back(item);
    not_empty_.notify_one();
    return true;
  }

  // The same for an element the caller hands over (stamped first where its
  // type is stamped): moved in, so that no copy is made while the lock is
  // held.
  bool Put(T&& item) {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.size() > max_size_.load()) throw CEventBufferFull();
    if constexpr (kStampsSequence) {
      EventSequence<T>::Stamp(item, EventSequenceCounter<T>().fetch_add(1) + 1);
    }
    queue_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits up to `timeout_ms` for an element; moves the oldest into `out`,
  // removes it and returns true, or returns false on time-out (out untouched)
  // or on a wake-up.
  bool Get(T& out, int64_t timeout_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    const auto timeout = std::chrono::milliseconds(
        timeout_ms < 0 ? 0 : timeout_ms > kEventBufferLongestWaitMs ? kEventBufferLongestWaitMs : timeout_ms);
    if (!not_empty_.wait_for(guard, timeout, [this] { return wake_ || !queue_.empty(); })) return false;
    if (wake_) {
      wake_ = false;
      return false;
    }
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

  // Makes the consumer's Get return false at once: the one waiting now, or
  // else the next one (the wake-up is kept until a Get takes it).
  void WakeConsumer() {
    std::lock_guard<std::mutex> guard(lock_);
    wake_ = true;
    not_empty_.notify_all();
  }

  uint32_t Size() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<uint32_t>(queue_.size());
  }

  bool Empty() { return Size() == 0; }

  virtual void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    std::deque<T> old;
    old.swap(queue_);
  }

  // Clear that reports how many elements it removed (an owner that drops
  // records says how many). Unlike Clear, the elements are destroyed after
  // the lock is released, so a Put meanwhile does not wait for a large drop.
  uint32_t ClearCounted() {
    std::deque<T> old;
    {
      std::lock_guard<std::mutex> guard(lock_);
      old.swap(queue_);
    }
    return static_cast<uint32_t>(old.size());
  }

 private:
  std::deque<T> queue_;
  std::mutex lock_;
  std::condition_variable not_empty_;
  bool wake_ = false;  // under lock_
  std::atomic<uint32_t> max_size_;
};

}  // namespace helper
