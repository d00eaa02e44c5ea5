/*
 * Runs a TimerServer under contention: timers added and removed from four threads, Start and Stop
 * called from three threads at once, and a callback that restarts its own server. Callbacks only
 * bump an atomic counter that the test thread polls, with a 30 second limit so that a stalled
 * server gives a failed check rather than an endless loop. The callbacks refer to locals declared
 * after the server, which are destroyed before it, so Stop has to come before the test returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/timer_server.h"

namespace {

TEST(TimerServerStressTest, AddAndRemoveFromManyThreadsWhileRunning) {
  qv_framework::TimerServer server;
  server.Start();
  std::atomic<int> fired{0};
  std::atomic<int> expected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Intervals run from 0 to 4 ms, so timers come due while the other threads are still
        // adding and removing.
        const int64_t id = server.AddTimer(i % 5, [&fired] { ++fired; }, false);
        // Removes every third timer, shifted by thread: 67, 66, 67 and 67 of 200, or 267 in all.
        // That leaves 533 timers that must fire, and up to 800 when each removal comes too late.
        if ((i + t) % 3 == 0) {
          server.RemoveTimer(id);  // may or may not have fired already
        } else {
          ++expected;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fired.load() < expected.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server.Stop();
  EXPECT_GE(fired.load(), expected.load());
  EXPECT_LE(fired.load(), 800);
}

TEST(TimerServerStressTest, StartAndStopRacingWithCallbacks) {
  qv_framework::TimerServer server;
  std::atomic<int> fired{0};
  // A repeating timer is still there after any number of firings, so it can show at the end that
  // the server survived the restarts.
  server.AddTimer(1, [&fired] { ++fired; }, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        server.Start();
        server.Stop();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread finishes with Stop, so the last call of the race is a Stop and the server has to
  // be started again here.
  server.Start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const int seen = fired.load();
  while (fired.load() == seen && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(fired.load(), seen);
  server.Stop();
}

TEST(TimerServerStressTest, CallbacksStopAndRestartTheirServer) {
  qv_framework::TimerServer server;
  std::atomic<int> fired{0};
  // Stop and Start both run on the timer thread, so that thread cannot wait for its own end.
  // Reaching 20 firings takes a working timer after at least 19 such restarts.
  server.AddTimer(1, [&] {
    ++fired;
    server.Stop();
    server.Start();
  }, true);
  server.Start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fired.load() < 20 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(fired.load(), 20);
  server.Stop();
}

}  // namespace
