// A libevent loop on a thread of its own, with work posted to it from any
// thread. The access server keeps all of its connection state on this thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

struct event_base;
struct event;

namespace qv::test_support {

class ServerLoop {
 public:
  ServerLoop() = default;
  ~ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  bool Start();
  // Runs on_exit on the loop thread (after the last posted work), then ends
  // the loop and joins the thread.
  void Stop(std::function<void()> on_exit);
  event_base* base() const { return base_; }
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs fn on the loop thread, soon. Dropped once the loop has stopped.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it (inline when already there).
  // False when the loop is not running.
  bool Call(const std::function<void()>& fn);

 private:
  static void OnWake(int, short, void* arg);
  void Drain();

  event_base* base_ = nullptr;
  event* wake_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> work_;
  bool running_ = false;
};

}  // namespace qv::test_support
