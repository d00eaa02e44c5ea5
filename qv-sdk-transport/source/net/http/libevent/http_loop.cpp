// The engine's loop thread: its set-up and hand-shake with Start, the
// wake-up that runs queued work, the stop, and the clean-up that ends
// unfinished requests and reports them on this thread.
#include <event2/dns.h>
#include <event2/event.h>

#include "net/http/http_codes.h"
#include "net/http/http_limits.h"
#include "net/http/libevent/http_loop_state.h"
#include "utils/json_helper.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/thread_helper.h"

namespace libevent_http {
namespace {

constexpr const char* kLoopThreadName = "HttpClientManager";
constexpr const char* kDnsAllowSkew = "0.2";
constexpr const char* kDnsTimeout = "2";

}  // namespace

void LoopState::RunLoop(std::shared_ptr<LoopState> self) {
  qv_framework::SetCurrentThreadName(kLoopThreadName);
  qv_transport_sdk::ScopedSigPipeBlock no_sigpipe;
  QV_LOG_INFO(self->logger_name, "[{}][evHttp] libevent eventloop start", self->Tag());
  {
    std::lock_guard<std::mutex> lock(self->start_mutex);
    self->base = event_base_new();
    if (self->base == nullptr) {
      QV_LOG_ERROR(self->logger_name, "[{}][evHttp] libevent event_base_ {}", self->Tag(),
                   static_cast<void*>(self->base));
    } else {
      {
        std::lock_guard<std::mutex> wake_lock(self->wake_mutex);
        self->wake = event_new(self->base, -1, 0, &LoopState::OnWake, self.get());
      }
      self->stop_event = event_new(self->base, -1, 0, &LoopState::OnStop, self.get());
      self->reaper = event_new(self->base, -1, 0, &LoopState::OnReap, self.get());
    }
    self->tasks.Start();
    self->loop_failed = self->base == nullptr;
    self->started = true;
  }
  self->start_cv.notify_one();
  if (self->base != nullptr) {
    // After the hand-shake: the starter need not wait for the name server
    // set-up (it reads the system's resolver configuration).
    self->dns_base = evdns_base_new(self->base, EVDNS_BASE_INITIALIZE_NAMESERVERS);
    if (self->dns_base == nullptr) {
      QV_LOG_ERROR(self->logger_name, "[{}][evHttp] libevent dns_base_ {}", self->Tag(),
                   static_cast<void*>(self->dns_base));
    } else {
      evdns_base_set_option(self->dns_base, "getaddrinfo-allow-skew:", kDnsAllowSkew);
      evdns_base_set_option(self->dns_base, "timeout:", kDnsTimeout);
    }
    // Work queued before the loop started has had its wake-up already; the
    // activation then waits for the loop, so nothing is lost.
    event_base_loop(self->base, EVLOOP_NO_EXIT_ON_EMPTY);
  }
  std::vector<StoppedRequest> stopped = self->Finalize();
  // On this thread, like every other completion, and before a joining Stop
  // returns: whoever waits for a request hears of it, never on the thread
  // that happens to stop the engine.
  for (StoppedRequest& request : stopped) {
    request.completion(kHttpErrTimeout, request.report, std::string());
    request.completion = nullptr;  // what it holds goes here too
  }
  QV_LOG_DEBUG(self->logger_name, "[{}][evHttp] libevent eventloop stop, thread stop", self->Tag());
}

std::vector<StoppedRequest> LoopState::Finalize() {
  tasks.Stop();
  std::map<HttpRequestId, std::shared_ptr<HttpRequestInfo>> pending;
  {
    std::lock_guard<std::mutex> lock(requests_mutex);
    pending.swap(requests);
  }
  std::vector<StoppedRequest> stopped;
  for (auto& [id, request] : pending) {
    request->ended = true;
    const Json::Value stopped_report = TimeoutReport(*request, "http_request_stopped");
    std::string report = JsonToString(stopped_report);
    QV_LOG_INFO(logger_name, "[{}][{}][evHttp] {}, {}", Tag(), request->log_trace_id,
                "http_request_stopped", request->ReportForLog(stopped_report));
    request->ReleaseAll();
    if (request->completion) stopped.push_back({std::move(request->completion), std::move(report)});
  }
  pending.clear();
  finished.clear();
  if (dns_base) evdns_base_free(dns_base, 1);
  dns_base = nullptr;
  {
    std::lock_guard<std::mutex> wake_lock(wake_mutex);
    if (wake) event_free(wake);
    wake = nullptr;
  }
  for (event** ev : {&stop_event, &reaper}) {
    if (*ev) {
      event_free(*ev);
      *ev = nullptr;
    }
  }
  if (base) {
    event_base_free(base);
    base = nullptr;
  }
  return stopped;
}

void LoopState::Wake() {
  std::lock_guard<std::mutex> lock(wake_mutex);
  // Activating an event that is already active does nothing more: one
  // wake-up drains whatever has been queued by then.
  if (wake) event_active(wake, EV_TIMEOUT, 0);
}

void LoopState::OnWake(evutil_socket_t, short, void* arg) {
  // Runs every queued task, oldest first, without waiting on an empty
  // queue. This thread is the only consumer, so a queue found non-empty
  // cannot empty before the pop. A task pushed after the last pop activates
  // the event again and is run by the next round.
  auto* self = static_cast<LoopState*>(arg);
  std::function<void()> task;
  while (self->tasks.Size() > 0 && self->tasks.Pop(task, 0) == qv_framework::kPopOk) {
    if (task) task();
    task = nullptr;
  }
}

void LoopState::OnStop(evutil_socket_t, short, void* arg) {
  auto* self = static_cast<LoopState*>(arg);
  const int result = event_base_loopbreak(self->base);
  if (result != 0) {
    QV_LOG_ERROR(self->logger_name, "[{}][evHttp] HttpClientManager::Stop EventBase LoopBreak Failed, error:{}",
                 self->Tag(), result);
    // Stop waits for this thread: the loop must end all the same.
    event_base_loopexit(self->base, nullptr);
  }
}

void LoopState::OnReap(evutil_socket_t, short, void* arg) {
  static_cast<LoopState*>(arg)->finished.clear();
}

}  // namespace libevent_http
