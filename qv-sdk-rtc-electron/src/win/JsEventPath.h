// The bridge from engine threads to the one JavaScript event callback.
//
// Engine threads queue events (AddJSCall); one callback thread takes them out
// and hands each to the JavaScript thread through a thread-safe function.
// The whole path exists once per process and is never destroyed: engine
// threads and the callback thread may still reach it while the process exits.
// The callback belongs to the environment that set it: its thread-safe
// function is created there, and that environment's clean-up (or the
// function's finaliser) ends the delivery; another environment's clean-up
// leaves it alone.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "JSCallEvent.h"
#include "js_event_queue.h"

class JsEventPath {
 public:
  static constexpr uint32_t kMaxQueuedEvents = 1073741824;
  static constexpr int kGetWaitMs = 200;
  // How long process exit waits for engine calls already under way.
  static constexpr int kExitWaitMs = 2000;

  static JsEventPath& Instance();

  // Any thread: queues the event (stamping its seq) or drops it while stopped.
  void AddJSCall(JSCallEvent& event);

  // JavaScript thread of env. callback must be a function; env becomes the
  // environment the delivery belongs to. True when a delivery to callback
  // started; false when one was already running (it keeps its function) or
  // could not be started (each logged).
  bool SetCallback(napi_env env, napi_value callback);

  // JavaScript thread: from here on events are dropped; the callback thread
  // ends within one wait and the path takes itself down.
  void StopJsEventDelivery();

  // Clean-up of env, on its JavaScript thread: stops the delivery (as
  // StopJsEventDelivery) and waits for its callback thread, but only when
  // env's callback is the one set; every other delivery goes on.
  void StopDeliveryOf(napi_env env);

  // Process exit: stops the path, joins the callback threads and waits for
  // the engine calls under way, so that no thread runs our code while the
  // process's static objects (the logger registry) are destroyed.
  void PrepareForExit();
  bool exiting() const { return exiting_.load(std::memory_order_acquire); }

  // Engine threads: brackets one callback operation. False (and nothing to
  // leave) once the process exits; the operation must then do nothing.
  bool EnterEngineCall();
  void LeaveEngineCall() { engine_calls_.fetch_sub(1); }

  bool stopped() const { return call_back_list.stopped(); }

 private:
  // One setCallback's delivery: its thread-safe function and callback thread.
  struct Session {
    napi_env env = nullptr;  // the environment of the function
    napi_threadsafe_function js_callback_tsfn_ = nullptr;
    std::thread js_callback_thread_;
    std::atomic<bool> stop{false};
  };

  JsEventPath() = default;

  void NodeCallbackThread(Session* session);
  // Joins a stopping session's thread and drops what it left in the queue.
  void RetireCurrentLocked();
  static void JoinThread(Session* session);

  static void CallJsEvent(napi_env env, napi_value callback, void* context, void* data);
  static void OnEventTsfnFinalize(napi_env env, void* finalize_data, void* finalize_hint);

  // The events and the stop flag of their delivery.
  lumora_addon::JsEventQueue call_back_list{kMaxQueuedEvents};
  std::atomic<bool> exiting_{false};
  std::atomic<int> engine_calls_{0};

  // Sessions are created and retired on the JavaScript threads of their
  // environments; the lock serialises them and process exit.
  std::mutex sessions_mutex_;
  std::vector<std::unique_ptr<Session>> sessions_;  // until each one's finaliser has run
  Session* current_ = nullptr;                      // the newest session, if not retired
};
