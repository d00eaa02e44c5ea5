#include "utils/timer_server.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <queue>
#include <set>
#include <vector>

#include "utils/spdlog/logger_helper.h"

namespace qv_framework {

namespace {

// Process-wide: ids are unique across all servers.
std::atomic<int64_t> g_next_timer_id{1};

using TimerPtr = std::shared_ptr<TimerServer::Timer>;

// Earliest next firing on top. Remaining times of all timers shrink alike, so
// ordering by start + interval is ordering by remaining time.
struct LaterFirst {
  bool operator()(const TimerPtr& a, const TimerPtr& b) const {
    return a->start + std::chrono::milliseconds(a->interval) > b->start + std::chrono::milliseconds(b->interval);
  }
};

}  // namespace

struct TimerServer::State {
  explicit State(std::string name) : loggerName(std::move(name)) {}

  const std::string loggerName;
  std::mutex lock;
  std::condition_variable wake;
  std::priority_queue<TimerPtr, std::vector<TimerPtr>, LaterFirst> queue;
  std::set<int64_t> activeIds;
  std::atomic<bool> running{false};
  // Guarded by `lock`.
  bool threadExited = true;
  bool joining = false;
  std::thread::id threadId;
};

TimerServer::Timer::Timer(int64_t timer_id, int64_t interval_ms, std::function<void()> cb, bool repeats)
    : id(timer_id),
      interval(interval_ms < 0 ? 0 : interval_ms > kLongestWaitMs ? kLongestWaitMs : interval_ms),
      start(Clock::now()), callback(std::move(cb)), repeat(repeats) {}

int64_t TimerServer::Timer::RemainingMs(Clock::time_point now) const {
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  const int64_t remaining = interval - elapsed;
  return remaining > 0 ? remaining : 0;
}

TimerServer::TimerServer(std::string logger_name) : state_(std::make_shared<State>(std::move(logger_name))) {}

TimerServer::~TimerServer() {
  const bool on_timer_thread = [this] {
    std::lock_guard<std::mutex> guard(state_->lock);
    return !state_->threadExited && state_->threadId == std::this_thread::get_id();
  }();
  if (on_timer_thread) {
    // Released from one of its own callbacks: the thread cannot join itself.
    // It holds the state, sees running false after the callback and ends.
    {
      std::lock_guard<std::mutex> guard(state_->lock);
      state_->running.store(false);
      state_->wake.notify_all();
    }
    std::lock_guard<std::mutex> control(control_lock_);
    if (thread_.joinable()) thread_.detach();
    return;
  }
  std::lock_guard<std::mutex> control(control_lock_);
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->running.store(false);
    state_->joining = true;
    state_->wake.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void TimerServer::Start() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->threadExited && state_->threadId == std::this_thread::get_id()) {
      // From a callback: keep this thread going unless a Stop is joining it.
      if (!state_->joining) state_->running.store(true);
      return;
    }
  }
  std::lock_guard<std::mutex> control(control_lock_);
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->running.store(true);
    // A thread that has not yet decided to end sees running true again.
    if (thread_.joinable() && !state_->threadExited) return;
  }
  if (thread_.joinable()) thread_.join();  // ended after a Stop from its own callback
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->threadExited = false;
  }
  thread_ = std::thread(&TimerServer::Run, state_);
}

void TimerServer::Stop() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (!state_->threadExited && state_->threadId == std::this_thread::get_id()) {
      // From a callback: end after it returns; another thread joins later.
      state_->running.store(false);
      return;
    }
  }
  std::lock_guard<std::mutex> control(control_lock_);
  std::thread thread = std::move(thread_);
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->running.store(false);
    if (!thread.joinable()) return;
    state_->joining = true;
    state_->wake.notify_one();
  }
  thread.join();
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->joining = false;
}

int64_t TimerServer::AddTimer(int64_t interval_ms, std::function<void()> callback, bool repeat) {
  if (repeat && interval_ms <= 0) {
    QV_LOG_ERROR(state_->loggerName, "[TimerServer] repeating timer with interval {} ms refused", interval_ms);
    return kInvalidTimerId;
  }
  const int64_t id = g_next_timer_id.fetch_add(1);
  auto timer = std::make_shared<Timer>(id, interval_ms, std::move(callback), repeat);
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->queue.push(std::move(timer));
  state_->activeIds.insert(id);
  state_->wake.notify_one();
  return id;
}

void TimerServer::RemoveTimer(int64_t id) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->activeIds.erase(id);
}

bool TimerServer::IsActive(int64_t id) const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->activeIds.count(id) != 0;
}

bool TimerServer::IsRunning() const { return state_->running.load(); }

void TimerServer::Run(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> guard(state->lock);
  // Set before any callback can run, so Stop/Start from a callback know it.
  state->threadId = std::this_thread::get_id();
  while (true) {
    // Tested under the lock before every wait, so a Stop's wake-up is never lost.
    if (!state->running.load()) break;
    if (state->queue.empty()) {
      state->wake.wait(guard);
    } else {
      const int64_t wait_ms = state->queue.top()->RemainingMs(Clock::now());
      if (wait_ms > 0) state->wake.wait_for(guard, std::chrono::milliseconds(wait_ms));
    }
    // Whatever ended the wait, run what is due now (a wake-up storm from
    // AddTimer calls must not starve due timers).
    while (state->running.load() && !state->queue.empty()) {
      const auto now = Clock::now();
      if (state->queue.top()->RemainingMs(now) > 0) break;
      TimerPtr timer = state->queue.top();
      state->queue.pop();
      if (state->activeIds.count(timer->id) == 0) {
        // Removed: drop it, destroying its callback outside the lock.
        guard.unlock();
        timer.reset();
        guard.lock();
        continue;
      }
      std::function<void()> callback = timer->callback;
      if (timer->repeat) {
        // Stay on the creation grid; missed firings are not made up.
        const auto interval = std::chrono::milliseconds(timer->interval);
        while (timer->start + interval <= now) timer->start += interval;
        state->queue.push(std::move(timer));
      } else {
        state->activeIds.erase(timer->id);
      }
      guard.unlock();
      timer.reset();
      if (callback) {
        try {
          callback();
        } catch (const std::exception& e) {
          QV_LOG_ERROR(state->loggerName, "[TimerServer] timer callback threw: {}", e.what());
        } catch (...) {
          QV_LOG_ERROR(state->loggerName, "[TimerServer] timer callback threw a non-standard exception");
        }
      }
      callback = nullptr;
      guard.lock();
    }
  }
  state->threadExited = true;
}

}  // namespace qv_framework
