// The queue of engine events on their way to the JavaScript callback, with
// the stop flag of their delivery. Any number of engine threads add; one
// callback thread takes.
//
// The stop check and the Put happen under one lock with every change of the
// flag, so once Stop has returned no event is queued until Restart; Restart
// of a stopped queue drops what it still holds (it was queued for the
// delivery that stopped). Nothing here throws into the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "CEventBuffer.h"
#include "JSCallEvent.h"

namespace lumora_addon {

class JsEventQueue {
 public:
  enum class AddResult { kQueued, kStopped, kFailed };

  explicit JsEventQueue(uint32_t max_size) : events_(max_size) {}

  // Any thread. Stamps event.seq when queued. On kFailed, *error (if given)
  // holds the reason; the event is lost.
  AddResult Add(JSCallEvent& event, std::string* error = nullptr);

  // Waits up to timeout_ms for the oldest event; false at once after Wake.
  bool Get(JSCallEvent& out, int64_t timeout_ms) { return events_.Get(out, timeout_ms); }
  // Ends the taker's current (or next) wait at once, so that it sees a stop
  // flag without waiting out its time-out.
  void Wake() { events_.WakeConsumer(); }

  void Stop() { SetStopped(true); }
  // Clears the stop flag; a queue that was stopped first drops its events.
  void Restart();
  // Clears the stop flag and keeps what is queued.
  void Resume() { SetStopped(false); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  uint32_t Size() { return events_.Size(); }
  void Clear() { events_.Clear(); }

 private:
  void SetStopped(bool stopped);

  helper::CEventBuffer<JSCallEvent> events_;
  std::atomic<bool> stopped_{false};
  std::mutex put_mutex_;
};

}  // namespace lumora_addon
