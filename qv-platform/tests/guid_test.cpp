/*
 * Checks the two GUID generators for format and uniqueness, and the random fill beneath the same
 * interface for output. The bits that mark a random GUID are tested on both generators. Uniqueness
 * is tested by turning GUIDs into byte strings and counting them in a set, and the fast generator
 * must also hold up across threads and a fork.
 */
#include "qv/platform/guid.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_helpers.h"

namespace {

std::string Bytes(const qv::platform::Guid& g) {
  return std::string(reinterpret_cast<const char*>(&g), sizeof(g));
}

TEST(GuidTest, CarriesVersionFourAndVariantBits) {
  for (auto make : {&qv::platform::NewGuid, &qv::platform::NewGuidFast}) {
    for (int i = 0; i < 64; ++i) {
      const auto g = make();
      // The version is the top four bits of data3: 0x4ABC shifted by 12 gives 4. The variant is
      // the top two bits of data4[0], so that byte lies between 0x80 and 0xBF.
      EXPECT_EQ(g.data3 >> 12, 4);
      EXPECT_EQ(g.data4[0] & 0xC0, 0x80);
    }
  }
}

// The per-thread generator: distinct across threads (each seeded on its
// own), and a forked child does not repeat what its parent makes next.
TEST(GuidTest, FastGuidsAreDistinctAcrossThreadsAndForks) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own list, and the outer vector is not resized meanwhile, so no
    // lock is needed.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(Bytes(qv::platform::NewGuidFast()));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : made) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));

  qv::platform::NewGuidFast();  // this thread's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto g = qv::platform::NewGuidFast();
    _exit(write(fds[1], &g, sizeof(g)) == sizeof(g) ? 0 : 1);
  }
  // Lets the read below return at end of file if the child ends without writing.
  close(fds[1]);
  const auto mine = qv::platform::NewGuidFast();
  qv::platform::Guid theirs;
  const bool got = read(fds[0], &theirs, sizeof(theirs)) == sizeof(theirs);
  close(fds[0]);
  int status = 0;
  ASSERT_TRUE(qv::test::WaitForExit(pid, &status));
  ASSERT_TRUE(got);
  EXPECT_NE(Bytes(mine), Bytes(theirs));
}

TEST(GuidTest, ManyGuidsAreDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(Bytes(qv::platform::NewGuid()));
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(GuidTest, FillRandomFillsLargeBuffers) {
  unsigned char a[4096] = {};
  unsigned char b[4096] = {};
  // Both buffers start as zeros, so fills that wrote nothing would leave them equal and fail the
  // comparison.
  ASSERT_TRUE(qv::platform::FillRandom(a, sizeof(a)));
  ASSERT_TRUE(qv::platform::FillRandom(b, sizeof(b)));
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

}  // namespace
