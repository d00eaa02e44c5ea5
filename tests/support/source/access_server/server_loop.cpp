#include "access_server/server_loop.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <future>

#include "qv/platform/socket.h"

namespace qv::test_support {

ServerLoop::~ServerLoop() { Stop(nullptr); }

bool ServerLoop::Start() {
  // Posting wakes the loop from other threads, so libevent needs its locks.
  evthread_use_pthreads();
  base_ = event_base_new();
  if (!base_) return false;
  wake_ = event_new(base_, -1, 0, &ServerLoop::OnWake, this);
  if (!wake_) {
    event_base_free(base_);
    base_ = nullptr;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = true;
  }
  thread_ = std::thread([this] {
    // Clients vanish mid-answer in tests: a write must fail, not end the process.
    qv::platform::BlockSigPipeInThisThread();
    event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
  });
  return true;
}

void ServerLoop::Stop(std::function<void()> on_exit) {
  if (!thread_.joinable()) return;
  Post([this, on_exit = std::move(on_exit)] {
    if (on_exit) on_exit();
    {
      std::lock_guard<std::mutex> lock(mu_);
      running_ = false;
      work_.clear();
    }
    event_base_loopbreak(base_);
  });
  thread_.join();
  event_free(wake_);
  wake_ = nullptr;
  event_base_free(base_);
  base_ = nullptr;
}

void ServerLoop::Post(std::function<void()> fn) {
  // Woken under the lock: once running_ is false Stop may free wake_.
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return;
  work_.push_back(std::move(fn));
  event_active(wake_, EV_READ, 0);
}

bool ServerLoop::Call(const std::function<void()>& fn) {
  if (OnLoopThread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return false;
    work_.push_back([&fn, done] {
      fn();
      done->set_value();
    });
    event_active(wake_, EV_READ, 0);
  }
  // Work dropped by Stop destroys the promise: the wait then ends with an error.
  try {
    result.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void ServerLoop::OnWake(int, short, void* arg) { static_cast<ServerLoop*>(arg)->Drain(); }

void ServerLoop::Drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (work_.empty()) return;
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn();
  }
}

}  // namespace qv::test_support
