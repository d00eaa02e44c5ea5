#include "JsEventPath.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "AddonLog.h"
#include "qv/platform/crash_dump.h"

namespace {
constexpr size_t kEventArgCount = 9;
constexpr char kResourceName[] = "LumoraRtcObjectWrap";
}  // namespace

JsEventPath& JsEventPath::Instance() {
  // Deliberately never destroyed (see the header).
  static JsEventPath* const instance = new JsEventPath();
  return *instance;
}

void JsEventPath::AddJSCall(JSCallEvent& event) {
  if (exiting()) return;
  std::string error;
  const auto result = call_back_list.Add(event, &error);
  try {
    if (result == lumora_addon::JsEventQueue::AddResult::kStopped) {
      ADDON_LOG_ERROR("AddJSCall failed, current is stop, event:{}", event.name);
    } else if (result == lumora_addon::JsEventQueue::AddResult::kFailed) {
      // The queue is full (or out of memory): the event is lost, the engine
      // thread carries on.
      ADDON_LOG_ERROR("AddJSCall failed, {} event:{}", error, event.name);
    }
  } catch (...) {
    // An engine thread must never see an exception of ours.
  }
}

bool JsEventPath::EnterEngineCall() {
  if (exiting_.load()) return false;
  engine_calls_.fetch_add(1);
  // Checked again after counting: PrepareForExit sets the flag before it
  // reads the count, so either it waits for this call or this call sees it.
  if (exiting_.load()) {
    engine_calls_.fetch_sub(1);
    return false;
  }
  return true;
}

bool JsEventPath::SetCallback(napi_env env, napi_value callback) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  if (current_ != nullptr && !current_->stop.load()) {
    call_back_list.Resume();
    ADDON_LOG_WARN("alread setCallback");
    return false;
  }
  // A path that is still stopping is finished here, so that the new function
  // receives every later event and only one thread ever takes from the queue.
  if (current_ != nullptr) RetireCurrentLocked();

  // Room first: once the thread runs, keeping the session must not fail.
  sessions_.reserve(sessions_.size() + 1);
  auto session = std::make_unique<Session>();
  session->env = env;
  napi_value resource_name = nullptr;
  napi_status status = napi_create_string_utf8(env, kResourceName, NAPI_AUTO_LENGTH, &resource_name);
  if (status != napi_ok) {
    ADDON_LOG_ERROR("setCallback create resource name failed:{}", static_cast<int>(status));
    return false;
  }
  status = napi_create_threadsafe_function(
      env, callback, nullptr, resource_name, 0, 1, session.get(), &JsEventPath::OnEventTsfnFinalize,
      this, &JsEventPath::CallJsEvent, &session->js_callback_tsfn_);
  if (status != napi_ok) {
    ADDON_LOG_ERROR("setCallback create thread-safe function failed:{}", static_cast<int>(status));
    return false;
  }
  // What a stopped path still holds was queued for the delivery that
  // stopped; the new function gets only what comes from here on.
  call_back_list.Restart();
  Session* raw = session.get();
  try {
    raw->js_callback_thread_ = std::thread(&JsEventPath::NodeCallbackThread, this, raw);
  } catch (const std::exception& e) {
    ADDON_LOG_ERROR("setCallback start thread failed:{}", e.what());
    raw->stop.store(true);
    sessions_.push_back(std::move(session));
    // The finaliser frees the session once the function has closed.
    napi_release_threadsafe_function(raw->js_callback_tsfn_, napi_tsfn_release);
    return false;
  }
  sessions_.push_back(std::move(session));
  current_ = raw;
  return true;
}

void JsEventPath::StopJsEventDelivery() {
  call_back_list.Stop();
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  if (current_ != nullptr) {
    current_->stop.store(true, std::memory_order_release);
    call_back_list.Wake();
  }
}

void JsEventPath::StopDeliveryOf(napi_env env) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  if (current_ == nullptr || current_->env != env) return;
  call_back_list.Stop();
  // The function is about to be closed with its environment: the thread
  // must be done with it first.
  current_->stop.store(true, std::memory_order_release);
  call_back_list.Wake();
  JoinThread(current_);
}

void JsEventPath::PrepareForExit() {
  exiting_.store(true);
  call_back_list.Stop();
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    for (auto& session : sessions_) session->stop.store(true, std::memory_order_release);
    call_back_list.Wake();
    for (auto& session : sessions_) {
      if (session->js_callback_thread_.joinable() &&
          session->js_callback_thread_.get_id() != std::this_thread::get_id()) {
        session->js_callback_thread_.join();
      }
    }
  }
  // Engine calls never wait for us, so they end quickly; the bound only
  // keeps a stuck engine thread from holding up the exit.
  for (int waited = 0; engine_calls_.load() > 0 && waited < kExitWaitMs; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void JsEventPath::JoinThread(Session* session) {
  if (!session->js_callback_thread_.joinable()) return;
  ADDON_LOG_DEBUG("setCallback join thread begin");
  session->js_callback_thread_.join();
  ADDON_LOG_DEBUG("setCallback join thread end");
  ADDON_LOG_DEBUG("setCallback thread release success");
}

void JsEventPath::RetireCurrentLocked() {
  Session* session = current_;
  current_ = nullptr;
  session->stop.store(true, std::memory_order_release);
  // The thread never waits for the JavaScript thread, and the wake-up ends
  // its queue wait: the join takes only the hand-over.
  call_back_list.Wake();
  JoinThread(session);
  const uint32_t left = call_back_list.Size();
  if (left > 0) ADDON_LOG_DEBUG("setCallback thread call_back_list size:{}", left);
  call_back_list.Clear();
}

void JsEventPath::NodeCallbackThread(Session* session) {
  // A fault here (a stack overflow included) still leaves a crash dump.
  qv::platform::PrepareCrashDumpThread();
  try {
    ADDON_LOG_DEBUG("node callback thread start");
    while (!session->stop.load(std::memory_order_acquire)) {
      JSCallEvent event;
      const bool got = call_back_list.Get(event, kGetWaitMs);
      if (got && session->stop.load(std::memory_order_acquire)) {
        ADDON_LOG_DEBUG("node callback thread stop and exit 1");
        break;
      }
      if (got) {
        auto copy = std::make_unique<JSCallEvent>(std::move(event));
        if (napi_call_threadsafe_function(session->js_callback_tsfn_, copy.get(),
                                          napi_tsfn_nonblocking) != napi_ok) {
          break;  // the function is closing
        }
        copy.release();  // CallJsEvent owns it now
      }
      if (session->stop.load(std::memory_order_acquire)) {
        ADDON_LOG_DEBUG("node callback thread stop and exit 2");
        break;
      }
    }
  } catch (...) {
    // Nothing may escape a thread; fall through to the release.
  }
  ADDON_LOG_DEBUG("node callback thread tsfn release begin");
  napi_release_threadsafe_function(session->js_callback_tsfn_, napi_tsfn_release);
  ADDON_LOG_DEBUG("node callback thread tsfn release end");
  ADDON_LOG_DEBUG("node callback thread exit success");
}

namespace {

// A text argument of the callback. A text JavaScript cannot hold (longer
// than its string limit, or out of memory) arrives as "" with an error line.
napi_value TextArg(napi_env env, const std::string& text, const char* which, const std::string& name) {
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, text.data(), text.size(), &value) == napi_ok && value != nullptr) {
    return value;
  }
  // The engine may throw while refusing; that exception is ours, not the
  // callback's.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  try {
    ADDON_LOG_ERROR("CallJsEvent {} of {} ({} bytes) not passed, given as empty text", which, name,
                    text.size());
  } catch (...) {
  }
  value = nullptr;
  if (napi_create_string_utf8(env, "", 0, &value) != napi_ok) return nullptr;
  return value;
}

}  // namespace

void JsEventPath::CallJsEvent(napi_env env, napi_value callback, void* context, void* data) {
  std::unique_ptr<JSCallEvent> event(static_cast<JSCallEvent*>(data));
  if (env == nullptr || callback == nullptr || event == nullptr) return;  // environment going away
  napi_value args[kEventArgCount] = {};
  args[0] = TextArg(env, event->name, "name", event->name);
  bool made = napi_create_int32(env, event->int1, &args[1]) == napi_ok &&
              napi_create_int32(env, event->int2, &args[2]) == napi_ok &&
              napi_create_int32(env, event->int3, &args[3]) == napi_ok &&
              napi_create_uint32(env, event->int4, &args[4]) == napi_ok &&
              napi_create_uint32(env, event->int5, &args[5]) == napi_ok &&
              napi_create_int32(env, event->seq, &args[8]) == napi_ok;
  args[6] = TextArg(env, event->str1, "str1", event->name);
  args[7] = TextArg(env, event->str2, "str2", event->name);
  napi_value undefined = nullptr;
  made = made && napi_get_undefined(env, &undefined) == napi_ok;
  for (napi_value arg : args) made = made && arg != nullptr;
  if (!made) {
    // Only when the environment is out of memory or going away.
    try {
      ADDON_LOG_ERROR("CallJsEvent arguments of {} could not be made, event dropped", event->name);
    } catch (...) {
    }
    return;
  }
  event.reset();
  // An exception thrown by the callback is left to the host's handling.
  napi_call_function(env, undefined, callback, kEventArgCount, args, nullptr);
}

void JsEventPath::OnEventTsfnFinalize(napi_env env, void* finalize_data, void* finalize_hint) {
  auto* path = static_cast<JsEventPath*>(finalize_hint);
  auto* session = static_cast<Session*>(finalize_data);
  std::lock_guard<std::mutex> lock(path->sessions_mutex_);
  // Also reached when the environment is torn down while delivering.
  session->stop.store(true, std::memory_order_release);
  if (session->js_callback_thread_.joinable()) path->call_back_list.Wake();
  JoinThread(session);
  if (path->current_ == session) {
    path->current_ = nullptr;
    path->call_back_list.Stop();
    const uint32_t left = path->call_back_list.Size();
    if (left > 0) ADDON_LOG_DEBUG("setCallback thread call_back_list size:{}", left);
    path->call_back_list.Clear();
  }
  auto it = std::find_if(path->sessions_.begin(), path->sessions_.end(),
                         [session](const std::unique_ptr<Session>& s) { return s.get() == session; });
  if (it != path->sessions_.end()) path->sessions_.erase(it);
}
