#include "net/tcp/tcp_transport_impl.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>

#include "common/mask.h"
#include "frame_codec.h"
#include "net/tcp/frame_splitter.h"
#include "qv/platform/socket.h"
#include "utils/json_helper.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/thread_helper.h"
#include "utils/time_helper.h"

namespace qv_transport_sdk {

namespace {

constexpr const char* kLoopThreadName = "trans_tcp";
constexpr const char* kLoopbackText = "127.0.0.1";
constexpr const char* kReportTimeOut = "timeOut";
constexpr const char* kReportConnectError = "connectError";
constexpr int kReportErrorValue = kTcpEventEof;
constexpr int64_t kRetryFloorMs = 1;
constexpr int kMsPerSecond = 1000;
constexpr int kUsPerMs = 1000;
// Read, persistent, edge-triggered: 0x32.
constexpr short kReadFlags = EV_READ | EV_PERSIST | EV_ET;

// Hands bytes to a connection. When it is up and nothing waits in its output
// buffer, they go straight to the socket from the calling thread: a write
// from a caller thread then costs the loop no wake-up and no round through
// its poll. What the socket does not take at once, or refuses (the loop then
// meets and reports the error as it would have), is appended to the output
// buffer for the loop to flush, as before. Result: 0, or bufferevent_write's;
// *waiting: the bytes in the output buffer afterwards.
int AppendOrSend(bufferevent* bev, bool connected, const char* data, size_t length, size_t* waiting) {
  bufferevent_lock(bev);
  size_t sent = 0;
  if (connected && length > 0 && evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
    const evutil_socket_t fd = bufferevent_getfd(bev);
    ssize_t n = 0;
    do {
      n = send(fd, data, length, MSG_NOSIGNAL);  // a dead peer gives EPIPE, never SIGPIPE
    } while (n < 0 && errno == EINTR);
    if (n > 0) sent = static_cast<size_t>(n);
  }
  const int result = sent == length ? 0 : bufferevent_write(bev, data + sent, length - sent);
  *waiting = sent == length ? 0 : evbuffer_get_length(bufferevent_get_output(bev));
  bufferevent_unlock(bev);
  return result;
}

timeval ToTimeval(int64_t ms) {
  timeval tv;
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / kMsPerSecond);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms % kMsPerSecond) * kUsPerMs);
  return tv;
}

}  // namespace

void EnableLibeventThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

TcpTransport* CreateTcpTransport(const std::string& logger_name, const std::string& tag) {
  return new TcpTransportImpl(logger_name, tag);
}

void DestroyTcpTransport(TcpTransport* transport) { delete transport; }

// ---------------------------------------------------------------------------
// Construction and the loop thread

TcpEventAction ClassifyTcpEvent(short what) {
  if (what & BEV_EVENT_EOF) return TcpEventAction::kClose;
  if (what & BEV_EVENT_ERROR) return TcpEventAction::kError;
  if (what & BEV_EVENT_CONNECTED) return TcpEventAction::kConnected;
  return TcpEventAction::kIgnore;
}

TcpTransportImpl::TcpTransportImpl(const std::string& logger_name, const std::string& tag)
    : TcpTransportImpl(logger_name, tag, kTaskPumpPeriodMs) {}

TcpTransportImpl::TcpTransportImpl(const std::string& logger_name, const std::string& tag, int /*task_pump_period_ms*/)
    : logger_name_(logger_name), tag_(tag) {
  // BEV_OPT_THREADSAFE and the cross-thread wake-ups need libevent's locks.
  EnableLibeventThreads();
  Init();
  std::unique_lock<std::mutex> lock(start_mutex_);
  start_condition_.wait(lock, [this] { return loop_started_; });
  if (!loop_running_) {
    // Nothing will drain the queue: drop what callers submit, so that a
    // waiting SendData fails instead of hanging.
    task_queue_.Stop();
  }
}

TcpTransportImpl::~TcpTransportImpl() { UnInit(); }

void TcpTransportImpl::Init() {
  task_queue_.Start();
  loop_thread_ = std::make_shared<std::thread>(&TcpTransportImpl::LoopMain, this);
  QV_LOG_VERBOSE(logger_name_, "[{}]TcpTransport::Init() Success", tag_);
}

void TcpTransportImpl::LoopMain() {
  qv_framework::SetCurrentThreadName(kLoopThreadName);
  // Writes to a peer that has gone must fail with EPIPE, not end the process.
  qv::platform::BlockSigPipeInThisThread();
  event_base_ = event_base_new();
  bool ok = event_base_ != nullptr;
  if (!ok) {
    QV_LOG_ERROR(logger_name_, "[{}]TcpTransport::event_base_new() null", tag_);
  } else {
    // Tasks wake the loop through wake_event_ as they are submitted: an idle
    // loop sleeps until a socket, a timer or a task needs it.
    wake_event_ = event_new(event_base_, -1, 0, &TcpTransportImpl::wake_cb, this);
    stop_event_ = event_new(event_base_, -1, 0, &TcpTransportImpl::stop_cb, this);
    ok = wake_event_ && stop_event_;
    if (!ok) QV_LOG_ERROR(logger_name_, "[{}]TcpTransport::event_new() failed", tag_);
  }
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    loop_started_ = true;
    loop_running_ = ok;
  }
  start_condition_.notify_all();

  if (ok) event_base_loop(event_base_, EVLOOP_NO_EXIT_ON_EMPTY);

  for (event** ev : {&timeout_event_, &connect_timeout_event_, &retry_timer_event_, &wake_event_, &stop_event_}) {
    if (*ev) event_free(*ev);
    *ev = nullptr;
  }
  FreeBufferEvent();
  if (event_base_) event_base_free(event_base_);
  event_base_ = nullptr;
}

void TcpTransportImpl::UnInit() {
  qv_framework::FunEntryExitLogger trace(logger_name_, "[" + tag_ + "] " + "qv_transport_sdk::TcpTransportImpl::UnInit");
  task_queue_.Stop();
  {
    std::lock_guard<std::mutex> lock(room_mutex_);
    room_condition_.notify_all();  // a writer waiting for room gives up
  }
  // The break is asked for through an event: a loopbreak issued before the
  // loop has entered event_base_loop would be forgotten and the join would hang.
  // Without a running loop the thread ends by itself and frees the events.
  if (loop_running_) event_active(stop_event_, EV_READ, 0);
  if (!loop_thread_ || !loop_thread_->joinable()) return;
  if (loop_thread_->get_id() != std::this_thread::get_id()) {
    loop_thread_->join();
  } else {
    QV_LOG_ERROR(logger_name_, "[{}]TcpTransport destroyed on its own loop thread", tag_);
    loop_thread_->detach();
  }
}

void TcpTransportImpl::stop_cb(int, short, void* arg) {
  auto* self = static_cast<TcpTransportImpl*>(arg);
  if (event_base_loopbreak(self->event_base_) != 0) {
    QV_LOG_ERROR(self->logger_name_, "[{}]EventLoop Thread Stop Failed", self->tag_);
  }
}

void TcpTransportImpl::wake_cb(int, short, void* arg) { static_cast<TcpTransportImpl*>(arg)->PumpTasks(); }

void TcpTransportImpl::PumpTasks() {
  // Runs every queued task, oldest first. No waiting on an empty queue: the
  // loop must get back to its sockets at once, and even a zero-length timed
  // wait costs a futex call and a context switch. This thread is the only
  // consumer, so a non-empty queue cannot empty before the pop.
  std::function<void()> task;
  while (task_queue_.Size() > 0 && task_queue_.Pop(task, 0) == qv_framework::kPopOk) {
    task();
    task = nullptr;
  }
}

template <typename F>
auto TcpTransportImpl::Submit(F&& fn) {
  tasks_in_flight_.fetch_add(1);
  auto result = qv_framework::CommitTask(task_queue_, [this, fn = std::forward<F>(fn)]() mutable {
    // Counted down before the result is handed over: a caller woken by it
    // finds its own task finished.
    struct Finished {
      std::atomic<int>& count;
      ~Finished() { count.fetch_sub(1); }
    } finished{tasks_in_flight_};
    return fn();
  });
  WakeLoop();
  return result;
}

void TcpTransportImpl::WakeLoop() {
  // loop_running_ is fixed before the constructor returns; without a loop the
  // thread may be freeing the event right now.
  if (loop_running_) event_active(wake_event_, EV_READ, 0);
}

// ---------------------------------------------------------------------------
// Caller-side operations

bool TcpTransportImpl::IsConnected() { return connected_.load(); }

bool TcpTransportImpl::ConnectServer(std::list<ServerAddr>& servers) {
  qv_framework::FunEntryExitLogger trace(logger_name_,
                                         "[" + tag_ + "] " + "qv_transport_sdk::TcpTransportImpl::ConnectServer");
  if (servers.empty()) {
    QV_LOG_ERROR(logger_name_, "[{}]connectServer(serverAddrList.size {}) failed, ip and port params is invalid",
                 tag_, servers.size());
    return false;
  }
  if (!loop_running_) {
    QV_LOG_ERROR(logger_name_, "[{}]connectServer failed, event loop not running", tag_);
    return false;
  }
  Submit([this, copy = servers] { StartRun(copy); });
  return true;
}

bool TcpTransportImpl::CloseConnection() {
  Submit([this] { CloseOnLoop(); });
  return true;
}

int TcpTransportImpl::SendData(const char* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return kTcpSendFailed;
  // A handler that writes from inside its callback must not wait for itself.
  if (loop_thread_ && loop_thread_->get_id() == std::this_thread::get_id()) return WriteOnLoop(data, length);
  if (task_queue_.IsStopped()) {
    QV_LOG_ERROR(logger_name_, "[{}-{}] sendData failed, transport stopped, len={}", tag_, ConnectionId(), length);
    return kTcpSendFailed;
  }
  // With nothing queued ahead, the write needs no trip through the loop: the
  // buffer event locks itself, and the mutex keeps the loop from replacing or
  // freeing it meanwhile. A connect or close still queued takes effect first:
  // such a write queues behind it.
  if (!WaitForOutputRoom()) {
    QV_LOG_ERROR(logger_name_, "[{}-{}] sendData failed, the peer took nothing for {} ms, len={}", tag_,
                 ConnectionId(), kOutputRoomWaitMs, length);
    return kTcpSendFailed;
  }
  if (tasks_in_flight_.load() == 0) {
    std::lock_guard<std::mutex> lock(buffer_event_mutex_);
    return WriteTo(buffer_event_, data, length);
  }
  auto result = Submit([this, data, length] { return WriteOnLoop(data, length); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    QV_LOG_ERROR(logger_name_, "[{}-{}] sendData failed, transport stopped, len={}", tag_, ConnectionId(), length);
    return kTcpSendFailed;
  }
}

bool TcpTransportImpl::WaitForOutputRoom() {
  if (!output_backlogged_.load()) return true;
  std::unique_lock<std::mutex> lock(room_mutex_);
  return room_condition_.wait_for(lock, std::chrono::milliseconds(kOutputRoomWaitMs), [this] {
    return !output_backlogged_.load() || task_queue_.IsStopped();
  });
}

void TcpTransportImpl::ResumeReading() {
  Submit([this] { ResumeOnLoop(); });
}

void TcpTransportImpl::ResumeOnLoop() {
  if (!buffer_event_ || !reading_paused_) return;
  // The receiver may have drained and asked to resume before this loop asked
  // it after the frame that filled it; reading then went on and may have
  // filled it again. Such a late resume finds it full and reads nothing: the
  // next one comes when it has drained once more.
  TcpEventHandler* const handler = event_handler_.load();
  if (handler != nullptr && handler->ReadPaused()) return;
  reading_paused_ = false;
  if (reading_stopped_) return;
  bufferevent_enable(buffer_event_, EV_READ);
  // What came in before the pause is already buffered: no read event will
  // announce it.
  OnRead();
}

void TcpTransportImpl::RegisteredEvents(TcpEventHandler* handler) {
  QV_LOG_DEBUG(logger_name_, "[{}-{}]registeredEvents()", tag_, ConnectionId());
  event_handler_.store(handler);
}

void TcpTransportImpl::SetConnectTimeOut(int ms) {
  QV_LOG_DEBUG(logger_name_, "[{}]setConnectTimeOut({})", tag_, ms);
  if (ms > 0) connect_timeout_ms_.store(ms);
}

void TcpTransportImpl::SetAttemptTimeOuts(int base_ms, int max_ms) {
  if (base_ms <= 0 || max_ms < base_ms) return;
  attempt_timeout_base_ms_.store(base_ms);
  attempt_timeout_max_ms_.store(max_ms);
}

void TcpTransportImpl::SetAttemptObserver(AttemptObserver observer) {
  Submit([this, observer = std::move(observer)]() mutable { attempt_observer_ = std::move(observer); }).wait();
}

std::string TcpTransportImpl::ConnectionId() {
  std::lock_guard<std::mutex> lock(connection_id_mutex_);
  return connection_id_;
}

// ---------------------------------------------------------------------------
// Connect runs (loop thread)

void TcpTransportImpl::StartRun(std::list<ServerAddr> servers) {
  pending_servers_ = std::move(servers);
  tried_servers_.clear();
  connect_report_ = Json::Value(Json::arrayValue);
  run_active_ = true;
  // A retry of an earlier run would otherwise cut the first attempt of this
  // one short and skip an address.
  if (retry_timer_event_) event_remove_timer(retry_timer_event_);
  if (!timeout_event_) timeout_event_ = evtimer_new(event_base_, &TcpTransportImpl::timeout_cb, this);
  if (timeout_event_) {
    const timeval tv = ToTimeval(connect_timeout_ms_.load());
    evtimer_add(timeout_event_, &tv);
  }
  attempt_timeout_ms_ = attempt_timeout_base_ms_.load();
  ServerAddr first = pending_servers_.front();
  pending_servers_.pop_front();
  tried_servers_.push_back(first);
  ConnectAttempt(first.ip, first.port);
}

void TcpTransportImpl::ConnectAttempt(const std::string& ip, uint16_t port) {
  connected_ = false;
  remote_ip_ = ip;
  remote_port_ = port;
  const int32_t attempt = ++attempt_counter_;
  char id[16];
  std::snprintf(id, sizeof(id), "%.4x ", static_cast<unsigned>(attempt));
  std::string cid;
  {
    std::lock_guard<std::mutex> lock(connection_id_mutex_);
    connection_id_ = id;
    cid = connection_id_;
  }
  QV_LOG_INFO(logger_name_, "[{}-{}] connectServer({}:{}) start, timeout:{}", tag_, cid, ip, port,
              attempt_timeout_ms_);
  if (!connect_timeout_event_) {
    connect_timeout_event_ = evtimer_new(event_base_, &TcpTransportImpl::connect_timeout_cb, this);
  }
  if (connect_timeout_event_) {
    const timeval tv = ToTimeval(attempt_timeout_ms_);
    evtimer_add(connect_timeout_event_, &tv);
  }
  FreeBufferEvent();
  reading_stopped_ = false;
  bufferevent* bev = bufferevent_socket_new(event_base_, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
  if (!bev) {
    // Counted as a failed attempt: the attempt time-out moves the run on.
    QV_LOG_ERROR(logger_name_, "[{}-{}] bufferevent_socket_new failed", tag_, cid);
    return;
  }
  QV_LOG_VERBOSE(logger_name_, "[{}-{}] create new buffer event opt(BEV_OPT_CLOSE_ON_FREE|BEV_OPT_THREADSAFE) ({})",
                 tag_, cid, static_cast<const void*>(bev));
  bufferevent_setcb(bev, &TcpTransportImpl::read_cb, &TcpTransportImpl::write_cb, &TcpTransportImpl::event_cb,
                    this);
  bufferevent_enable(bev, kReadFlags);
  ReplaceBufferEvent(bev);
  attempt_start_ms_ = qv_framework::GetSystemTimeMs();
  if (attempt_observer_) attempt_observer_(ip, port, attempt_start_ms_, attempt_timeout_ms_);
  // Resolved synchronously by the system resolver. A refused argument (port 0)
  // produces no event; the attempt then ends by its time-out. A failed lookup
  // reports an error event from inside this call, so nothing may follow it.
  bufferevent_socket_connect_hostname(bev, nullptr, AF_UNSPEC, ip.c_str(), port);
}

void TcpTransportImpl::RetryConnectServer() {
  if (!retry_timer_event_) retry_timer_event_ = evtimer_new(event_base_, &TcpTransportImpl::retry_connect_cb, this);
  const int64_t elapsed = qv_framework::GetSystemTimeMs() - attempt_start_ms_;
  const int64_t half = attempt_timeout_ms_ / 2;
  const int64_t delay = elapsed < half ? half - elapsed : kRetryFloorMs;
  QV_LOG_INFO(logger_name_, "[{}-{}] Reconnect after {} milliseconds", tag_, ConnectionId(), delay);
  if (retry_timer_event_) {
    const timeval tv = ToTimeval(delay);
    evtimer_add(retry_timer_event_, &tv);
  }
}

void TcpTransportImpl::retry_connect_cb(int, short, void* arg) { static_cast<TcpTransportImpl*>(arg)->OnRetry(); }

void TcpTransportImpl::OnRetry() {
  if (!run_active_) return;
  if (pending_servers_.empty()) {
    pending_servers_.splice(pending_servers_.end(), tried_servers_);
    attempt_timeout_ms_ = std::min(attempt_timeout_ms_ * 2, attempt_timeout_max_ms_.load());
  }
  if (pending_servers_.empty()) return;
  ServerAddr next = pending_servers_.front();
  pending_servers_.pop_front();
  tried_servers_.push_back(next);
  QV_LOG_INFO(logger_name_, "[{}-{}] retry ConnectServer {}:{}", tag_, ConnectionId(), next.ip, next.port);
  ConnectAttempt(next.ip, next.port);
}

void TcpTransportImpl::connect_timeout_cb(int, short, void* arg) {
  static_cast<TcpTransportImpl*>(arg)->OnAttemptTimeout();
}

void TcpTransportImpl::OnAttemptTimeout() {
  const Json::Value report = ReportObject(kReportTimeOut, false, true);
  connect_report_.append(report);
  QV_LOG_INFO(logger_name_, "[{}-{}] {}", tag_, ConnectionId(), qv_framework::JsonToString(report));
  RetryConnectServer();
}

void TcpTransportImpl::timeout_cb(int, short, void* arg) { static_cast<TcpTransportImpl*>(arg)->OnOverallTimeout(); }

void TcpTransportImpl::OnOverallTimeout() {
  const Json::Value report = ReportObject(kReportTimeOut, false, true);
  connect_report_.append(report);
  const std::string cid = ConnectionId();
  QV_LOG_INFO(logger_name_, "[{}-{}] {}", tag_, cid, qv_framework::JsonToString(report));
  ClearConnectTimer();
  FreeBufferEvent();
  run_active_ = false;
  std::string desc = qv_framework::JsonToString(connect_report_);
  if (TcpEventHandler* handler = event_handler_.load()) {
    handler->onError(kTcpEventTimeout, desc);
  } else {
    QV_LOG_ERROR(logger_name_, "[{}-{}] event_handler_ nullptr {}", tag_, cid, desc);
  }
}

void TcpTransportImpl::ClearConnectTimer() {
  const std::string cid = ConnectionId();
  if (connect_timeout_event_) {
    QV_LOG_VERBOSE(logger_name_, "[{}-{}] clearConnectTimer connect_timeout_event_ ", tag_, cid);
    event_remove_timer(connect_timeout_event_);
  }
  if (retry_timer_event_) {
    QV_LOG_VERBOSE(logger_name_, "[{}-{}] clearConnectTimer retry_timer_event_ ", tag_, cid);
    event_remove_timer(retry_timer_event_);
  }
  if (timeout_event_) {
    QV_LOG_VERBOSE(logger_name_, "[{}-{}] clearConnectTimer timeout_event_ ", tag_, cid);
    event_remove_timer(timeout_event_);
  }
}

void TcpTransportImpl::FreeBufferEvent() { ReplaceBufferEvent(nullptr); }

void TcpTransportImpl::ReplaceBufferEvent(bufferevent* next) {
  bufferevent* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(buffer_event_mutex_);
    old = buffer_event_;
    buffer_event_ = next;
  }
  reading_paused_ = false;
  if (output_backlogged_.exchange(false)) {
    // The waiting bytes went with the connection: writers go on (and meet
    // the new connection or its absence).
    std::lock_guard<std::mutex> lock(room_mutex_);
    room_condition_.notify_all();
  }
  // Freed outside the mutex: no writer can still hold the old one, and the
  // loop thread never takes a buffer event's lock while holding the mutex.
  if (old) bufferevent_free(old);
}

Json::Value TcpTransportImpl::ReportObject(const char* message, bool with_error, bool with_elapse) const {
  Json::Value report(Json::objectValue);
  report["message"] = message;
  if (with_error) report["error"] = kReportErrorValue;
  report["remote"] = RemoteText();
  if (with_elapse) report["elapse"] = Json::Int64(qv_framework::GetSystemTimeMs() - attempt_start_ms_);
  return report;
}

std::string TcpTransportImpl::RemoteText() const { return remote_ip_ + ":" + std::to_string(remote_port_); }

// ---------------------------------------------------------------------------
// Buffer event callbacks (loop thread)

void TcpTransportImpl::write_cb(bufferevent*, void* arg) {
  // libevent flushes the output buffer by itself; this runs once it has come
  // down to the low-water mark set while it was backlogged.
  static_cast<TcpTransportImpl*>(arg)->OnWritten();
}

void TcpTransportImpl::OnWritten() {
  if (!output_backlogged_.load() || !buffer_event_) return;
  if (evbuffer_get_length(bufferevent_get_output(buffer_event_)) > kOutputLowWaterBytes) return;
  bufferevent_setwatermark(buffer_event_, EV_WRITE, 0, 0);
  std::lock_guard<std::mutex> lock(room_mutex_);
  output_backlogged_ = false;
  room_condition_.notify_all();
}

void TcpTransportImpl::NoteOutputLength(bufferevent* bev) {
  if (output_backlogged_.load()) return;
  // Under the buffer event's lock the loop cannot drain the output between
  // the test and the mark: write_cb is sure to follow.
  bufferevent_lock(bev);
  if (evbuffer_get_length(bufferevent_get_output(bev)) > kOutputHighWaterBytes) {
    output_backlogged_ = true;
    // write_cb runs when the output has drained to the low mark.
    bufferevent_setwatermark(bev, EV_WRITE, kOutputLowWaterBytes, 0);
  }
  bufferevent_unlock(bev);
}

void TcpTransportImpl::event_cb(bufferevent* bev, short what, void* arg) {
  auto* self = static_cast<TcpTransportImpl*>(arg);
  QV_LOG_VERBOSE(self->logger_name_, "[{}-{}] event:{} bev:{}", self->tag_, self->ConnectionId(), what,
                 static_cast<const void*>(bev));
  self->OnEvent(what);
}

void TcpTransportImpl::OnEvent(short what) {
  switch (ClassifyTcpEvent(what)) {
    case TcpEventAction::kClose:
      OnConnectClose();
      break;
    case TcpEventAction::kError:
      OnConnectError();
      break;
    case TcpEventAction::kConnected:
      OnConnected();
      break;
    case TcpEventAction::kIgnore:
      break;
  }
}

void TcpTransportImpl::OnConnected() {
  if (buffer_event_) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    const evutil_socket_t fd = bufferevent_getfd(buffer_event_);
    // libevent writes at most 16 KiB per call; with Nagle the tail of a larger
    // frame would wait for the peer's delayed ACK while the peer waits for it.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      std::string host;
      uint32_t port = 0;
      uint32_t addr_len = 0;
      // Thread-safe numeric conversion; IPv6 connections are covered as well.
      if (!qv::platform::NumericAddress(reinterpret_cast<sockaddr*>(&local), host, port, addr_len) || host.empty()) {
        host = kLoopbackText;
      }
      local_ip_ = host;
      local_port_ = static_cast<uint16_t>(port);
    } else {
      local_ip_ = kLoopbackText;
      local_port_ = 0;
    }
  }
  QV_LOG_INFO(logger_name_, "[{}-{}] onConnected(remote=>{}:{}|local=>{}:{}) success", tag_, ConnectionId(),
              remote_ip_, remote_port_, local_ip_, local_port_);
  connected_ = true;
  run_active_ = false;
  ClearConnectTimer();
  if (TcpEventHandler* handler = event_handler_.load()) {
    handler->onConnected(local_ip_.c_str(), local_port_, remote_ip_.c_str(), remote_port_);
  }
}

void TcpTransportImpl::OnConnectError() {
  Json::Value report = ReportObject(kReportConnectError, true, false);
  const std::string cid = ConnectionId();
  if (connected_) {
    QV_LOG_INFO(logger_name_, "[{}-{}] {}", tag_, cid, qv_framework::JsonToString(report));
    connect_report_.append(report);
    connected_ = false;
    std::string desc = qv_framework::JsonToString(connect_report_);
    if (TcpEventHandler* handler = event_handler_.load()) handler->onError(kTcpEventEof, desc);
    return;
  }
  report["elapse"] = Json::Int64(qv_framework::GetSystemTimeMs() - attempt_start_ms_);
  connect_report_.append(report);
  QV_LOG_INFO(logger_name_, "[{}-{}] {}", tag_, cid, qv_framework::JsonToString(report));
  // An error on a connection that already broke (a write after the peer left)
  // must not start attempts nobody asked for.
  if (run_active_) RetryConnectServer();
}

void TcpTransportImpl::OnConnectClose() {
  QV_LOG_INFO(logger_name_, "[{}-{}] onConectedClose({}:{})", tag_, ConnectionId(), remote_ip_, remote_port_);
  connected_ = false;
  if (TcpEventHandler* handler = event_handler_.load()) handler->onClose(kTcpEventEof);
}

void TcpTransportImpl::read_cb(bufferevent*, void* arg) { static_cast<TcpTransportImpl*>(arg)->OnRead(); }

void TcpTransportImpl::OnRead() {
  if (!buffer_event_ || reading_stopped_ || reading_paused_) return;
  bufferevent* bev = buffer_event_;
  TcpEventHandler* const handler = event_handler_.load();
  const SplitResult result = SplitFramesWhile(bufferevent_get_input(bev), [&](std::vector<char>& frame) {
    QV_LOG_VERBOSE(logger_name_, "[{}-{}] read a message,len={}, data={}", tag_, ConnectionId(), frame.size(),
                   MaskBytes(frame.data(), frame.size()));
    if (handler == nullptr) return true;
    handler->onMessageV2(frame);
    // Checked after each frame: the receiver's backlog bounds what the
    // peer can make this client hold, frames in flight included.
    return buffer_event_ == bev && !handler->ReadPaused();
  });
  if (result == SplitResult::kPaused && buffer_event_ == bev && !reading_stopped_) {
    reading_paused_ = true;
    bufferevent_disable(bev, EV_READ);
    return;
  }
  if (result == SplitResult::kStopped && buffer_event_ == bev) {
    // Nothing after a bad prefix can be framed: stop reading so that the
    // input stays bounded; the heartbeat watch replaces the connection.
    reading_stopped_ = true;
    bufferevent_disable(bev, EV_READ);
    QV_LOG_ERROR(logger_name_, "[{}-{}] bad frame prefix or length above {}, reading stopped", tag_, ConnectionId(),
                 kMaxFrameLength);
  }
}

// ---------------------------------------------------------------------------
// Tasks (loop thread)

int TcpTransportImpl::WriteOnLoop(const char* data, int length) { return WriteTo(buffer_event_, data, length); }

int TcpTransportImpl::WriteTo(bufferevent* bev, const char* data, int length) {
  // The id and the masked bytes are built only for a line that is written.
  if (!bev) {
    QV_LOG_ERROR(logger_name_, "[{}-{}] sendData error,bufferEvent is Null, data={}", tag_, ConnectionId(),
                 MaskBytes(data, static_cast<size_t>(length)));
    return kTcpSendNoConnection;
  }
  size_t waiting = 0;
  const int result = AppendOrSend(bev, connected_.load(), data, static_cast<size_t>(length), &waiting);
  if (waiting > kOutputHighWaterBytes) NoteOutputLength(bev);
  if (result == 0) {
    QV_LOG_VERBOSE(logger_name_, "[{}-{}] sendData success,data={}, len={}", tag_, ConnectionId(),
                   MaskBytes(data, static_cast<size_t>(length)), length);
  } else {
    QV_LOG_ERROR(logger_name_, "[{}-{}] sendData failed, data={}, len={}", tag_, ConnectionId(),
                 MaskBytes(data, static_cast<size_t>(length)), length);
  }
  return result;
}

void TcpTransportImpl::CloseOnLoop() {
  connected_ = false;
  run_active_ = false;
  QV_LOG_INFO(logger_name_, "[{}-{}] closeConnection(user actively call)", tag_, ConnectionId());
  ClearConnectTimer();
  FreeBufferEvent();
}

}  // namespace qv_transport_sdk
