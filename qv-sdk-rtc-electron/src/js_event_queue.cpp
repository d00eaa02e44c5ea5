/*
 * Runs Put and changes of the stop flag under one mutex, and turns exceptions from queueing into a
 * result code.
 */
#include "js_event_queue.h"

#include <exception>

namespace lumora_addon {

JsEventQueue::AddResult JsEventQueue::Add(JSCallEvent& event, std::string* error) {
  try {
    std::lock_guard<std::mutex> put(put_mutex_);
    if (stopped()) return AddResult::kStopped;
    events_.Put(event);
    return AddResult::kQueued;
  } catch (const std::exception& e) {
    if (error != nullptr) {
      // Copying the message can itself throw; swallowing that still lets Add return kFailed.
      try {
        *error = e.what();
      } catch (...) {
      }
    }
  } catch (...) {
  }
  return AddResult::kFailed;
}

void JsEventQueue::Restart() {
  std::lock_guard<std::mutex> put(put_mutex_);
  // Cleared before the flag drops, so no newly accepted event is lost.
  if (stopped()) events_.Clear();
  stopped_.store(false, std::memory_order_release);
}

void JsEventQueue::SetStopped(bool stopped) {
  std::lock_guard<std::mutex> put(put_mutex_);
  stopped_.store(stopped, std::memory_order_release);
}

}  // namespace lumora_addon
