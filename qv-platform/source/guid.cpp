/*
 * Makes random version 4 GUIDs in two ways. NewGuid asks the kernel for 16 fresh bytes on each
 * call, while NewGuidFast draws two numbers from a per-thread generator that is seeded on its
 * first use and again after a fork. Both fall back to a shared Mersenne Twister when getrandom
 * fails, and both finish in FromBytes.
 */
#include "qv/platform/guid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace qv::platform {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop. On
// false, part of the buffer may already be filled.
bool FillRandom(void* data, size_t size) {
  auto* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

namespace {

// Only used when getrandom is unavailable (very old kernels, seccomp).
void FallbackRandom(uint8_t* out, size_t size) {
  static std::mutex lock;
  static std::mt19937_64 engine(
      std::random_device{}() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id()));
  std::lock_guard<std::mutex> guard(lock);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(engine());
}

// Bumped in a forked child, so that no thread there repeats the ids its
// parent's thread goes on to make.
std::atomic<uint32_t> g_fork_generation{0};

void OnForkChild() { g_fork_generation.fetch_add(1); }

// xoshiro256** (Blackman and Vigna), one per thread.
class ThreadIdGenerator {
 public:
  uint64_t Next() {
    const uint32_t generation = g_fork_generation.load(std::memory_order_relaxed);
    // A thread seeded at generation 0 that forks finds 1 in the child, so the child reseeds while
    // the parent keeps its sequence.
    if (!seeded_ || generation != generation_) Seed(generation);
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  void Seed(uint32_t generation) {
    static std::once_flag registered;
    // Registering at the first seeding is early enough: before it there is no state that a fork
    // could duplicate.
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &OnForkChild); });
    // Draws again on all zeros: from there each step gives zeros again, so the generator would
    // return 0 forever.
    do {
      if (!FillRandom(s_, sizeof(s_))) FallbackRandom(reinterpret_cast<uint8_t*>(s_), sizeof(s_));
    } while ((s_[0] | s_[1] | s_[2] | s_[3]) == 0);  // the one state it must not have
    generation_ = generation;
    seeded_ = true;
  }

  uint64_t s_[4] = {};
  uint32_t generation_ = 0;
  bool seeded_ = false;
};

Guid FromBytes(uint8_t* bytes) {
  // Changes the caller's buffer: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF, which
  // leaves 122 random bits.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  Guid g;
  g.data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.data4, bytes + 8, sizeof(g.data4));
  return g;
}

}  // namespace

Guid NewGuidFast() {
  thread_local ThreadIdGenerator generator;
  uint8_t bytes[16];
  const uint64_t high = generator.Next();
  const uint64_t low = generator.Next();
  std::memcpy(bytes, &high, sizeof(high));
  std::memcpy(bytes + 8, &low, sizeof(low));
  return FromBytes(bytes);
}

Guid NewGuid() {
  uint8_t bytes[16];
  if (!FillRandom(bytes, sizeof(bytes))) FallbackRandom(bytes, sizeof(bytes));
  return FromBytes(bytes);
}

}  // namespace qv::platform
