// Engine threads adding frames for their users while the consumer takes them
// one call at a time: never more than one call outstanding, no call lost
// (every frame is taken or counted as dropped), each user's order kept, and
// what waits stays within the byte bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote_frame_queue.h"

namespace lumora_addon {
namespace {

constexpr int kProducers = 6;
constexpr int kFramesEach = 20000;
constexpr size_t kPerUser = 4;
constexpr size_t kPad = 2000;
constexpr size_t kMaxBytes = 8 * kPad;

// The one call the queue may have outstanding, as the thread-safe function
// would carry it to the consumer.
class Calls {
 public:
  void Make() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++queued_;
    max_queued_ = std::max(max_queued_, queued_);
    cv_.notify_one();
  }
  // False once done and no call is left.
  bool Next(const std::atomic<bool>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return queued_ > 0 || done.load(); });
    if (queued_ == 0) return false;
    --queued_;
    return true;
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }
  int max_queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_queued_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int queued_ = 0;
  int max_queued_ = 0;
};

TEST(RemoteFrameQueueStress, OneCallAtATimeAndEveryFrameTakenOrCounted) {
  RemoteFrameQueue q(kPerUser, kMaxBytes);
  Calls calls;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> dropped{0};
  const size_t frame_bytes = RemoteFrameQueue::BytesOf(RemoteVideoFrame{"u0", 0, 0, 0, 0, 0, true, std::string(kPad + 5, 'x')});

  std::vector<int> last(kProducers, -1);
  uint64_t taken = 0;
  size_t max_bytes_seen = 0;
  std::thread consumer([&] {
    while (calls.Next(done)) {
      RemoteVideoFrame f;
      max_bytes_seen = std::max(max_bytes_seen, q.Bytes());
      const bool took = q.Take(&f);
      // The loop's turn, then the next call if frames wait.
      if (q.CallDone()) calls.Make();
      if (!took) continue;
      const int user = std::stoi(f.userId.substr(1));
      const int index = static_cast<int>(f.timestamp);
      EXPECT_GT(index, last[user]) << "user " << user;
      last[user] = index;
      ++taken;
    }
  });

  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kFramesEach; ++i) {
        RemoteVideoFrame f;
        f.userId = "u" + std::to_string(t);
        f.timestamp = static_cast<uint64_t>(i);
        f.data.assign(kPad, 'x');
        const RemoteFrameQueue::Added added = q.Add(std::move(f));
        dropped.fetch_add(added.dropped);
        if (added.call_needed) calls.Make();
        if (i % 128 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& p : producers) p.join();
  // The last frames are taken by the calls already made; frames that stay
  // mean a call was lost.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (q.Size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(q.Size(), 0u) << "frames wait with no call to take them";
  done.store(true);
  calls.Wake();
  consumer.join();

  EXPECT_EQ(calls.max_queued(), 1);
  EXPECT_EQ(taken + dropped.load(), static_cast<uint64_t>(kProducers) * kFramesEach);
  for (int t = 0; t < kProducers; ++t) EXPECT_EQ(last[t], kFramesEach - 1) << "user " << t << "'s newest";
  // Each user's newest may wait beside the bound.
  EXPECT_LE(max_bytes_seen, kMaxBytes + kProducers * frame_bytes);
}

}  // namespace
}  // namespace lumora_addon
