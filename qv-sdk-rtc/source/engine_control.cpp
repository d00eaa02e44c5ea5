// The stand-in engine's control interface.
#include "engine_control.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "callback_dispatch.h"
#include "engine_state.h"

namespace qv_engine_control {
namespace {

// Placeholders that a burst replaces in its texts for each shot: "u$thread-$index" on thread 2,
// index 5 becomes "u2-5".
constexpr const char* kThreadMark = "$thread";
constexpr const char* kIndexMark = "$index";
constexpr const char* kTimeMark = "$ts";
// An unmapped address, so the fault is a real access fault with a known address.
constexpr uintptr_t kFaultAddress = 0x10;

EngineState& State() { return EngineState::Get(); }

void ReplaceAll(std::string& text, const std::string& mark, const std::string& with) {
  // The search resumes behind the inserted text, so a replacement that contained the mark itself
  // would not be expanded again.
  for (size_t pos = text.find(mark); pos != std::string::npos;
       pos = text.find(mark, pos + with.size())) {
    text.replace(pos, mark.size(), with);
  }
}

// Deliberately broad: any dollar sign counts, so "$5" is treated as marked although Substitute
// then leaves it unchanged.
bool HasMark(const std::string& text) { return text.find('$') != std::string::npos; }

bool HasMark(const Value& v) {
  if (v.kind == Value::Kind::Text) return HasMark(v.text);
  // Nested values are searched to any depth, matching the recursion in Substitute.
  for (const auto& item : v.items) {
    if (HasMark(item)) return true;
  }
  return false;
}

struct Marks {
  std::string thread;
  std::string index;
  std::string ts;
};

void Substitute(std::string& text, const Marks& marks) {
  if (!HasMark(text)) return;
  ReplaceAll(text, kThreadMark, marks.thread);
  ReplaceAll(text, kIndexMark, marks.index);
  ReplaceAll(text, kTimeMark, marks.ts);
}

void Substitute(Value& v, const Marks& marks) {
  if (v.kind == Value::Kind::Text) Substitute(v.text, marks);
  for (auto& item : v.items) Substitute(item, marks);
}

// Covers the same three texts that Substitute changes; a text added to one must be added to the
// other, or its marks would reach the callback unreplaced.
bool HasMark(const FramePlan& f) {
  return HasMark(f.user) || (f.user_id && HasMark(*f.user_id)) || (f.data && HasMark(*f.data));
}

void Substitute(FramePlan& f, const Marks& marks) {
  Substitute(f.user, marks);
  if (f.user_id) Substitute(*f.user_id, marks);
  if (f.data) Substitute(*f.data, marks);
}

int FirePrepared(const PreparedCallback& prepared) {
  return State().registry().ForEachCallback(
      [&prepared](LumoraRTC::ILumoraRTCCloudCallback* cb) { prepared.Invoke(cb); });
}

// Builds the frame on this stack and delivers it synchronously, so the frame, its data and the
// user id are valid only during the callback. Returns 1 if a renderer was called and 0 if none is
// registered.
int FireFrameHere(const FramePlan& plan) {
  const char* user_id = nullptr;
  // A given id is passed on as it is, including null; otherwise a local frame gets "" and a remote
  // one the user whose renderer is looked up.
  if (plan.user_id_given) {
    user_id = plan.user_id ? plan.user_id->c_str() : nullptr;
  } else {
    user_id = plan.target == FrameTarget::Local ? "" : plan.user.c_str();
  }
  std::vector<char> data;
  if (plan.data) {
    data.assign(plan.data->begin(), plan.data->end());
    // The terminator is not counted in the length below, and it gives even empty data a non-null
    // pointer.
    data.push_back('\0');
  }
  LumoraRTC::LumoraVideoFrame frame;
  frame.videoFormat = static_cast<LumoraRTC::LumoraVideoPixelFormat>(plan.video_format);
  frame.bufferType = static_cast<LumoraRTC::LumoraVideoBufferType>(plan.buffer_type);
  frame.data = plan.data ? data.data() : nullptr;
  // An explicit non-zero length wins even if it disagrees with the data. With length 0, 12 bytes
  // of data give 12 and no data gives 0.
  frame.length = plan.length != 0 || !plan.data ? plan.length
                                                : static_cast<uint32_t>(plan.data->size());
  frame.width = plan.width;
  frame.height = plan.height;
  frame.timestamp = plan.timestamp_now ? NowNs() : plan.timestamp;
  frame.rotation = plan.rotation;
  LumoraRTC::LumoraVideoFrame* frame_ptr = plan.null_frame ? nullptr : &frame;
  auto deliver = [&](LumoraRTC::ILumoraVideoRenderCallback* cb) {
    cb->onRenderVideoFrame(user_id, plan.stream_type, frame_ptr);
  };
  if (plan.target == FrameTarget::Local) return State().registry().WithLocalRender(deliver);
  return State().registry().WithRemoteRender(plan.user, deliver);
}

template <typename Fn>
int OnEngineThread(Fn fn) {
  // Written by the new thread and read after join, which orders the two; the join also keeps the
  // captured references valid. The catch covers only a failure to start the thread, since an
  // exception escaping fn on it would end the process.
  int rc = kOk;
  try {
    std::thread engine_thread([&rc, &fn] { rc = fn(); });
    engine_thread.join();
  } catch (const std::system_error&) {
    return kErrThreadStart;
  }
  return rc;
}

void StopBurstsAtExit() { State().bursts().Stop(); }

void EnsureExitHook() {
  // Registered after the add-on's own globals exist, so it runs before they
  // are torn down: no engine thread fires into a half-destroyed add-on.
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(StopBurstsAtExit); });
}

// Recurses until the stack runs out; the use of the result after the call
// keeps the compiler from turning it into a loop.
__attribute__((noinline)) uintptr_t Recurse(volatile uintptr_t depth) {
  // Volatile, so that each level really uses its kilobyte of stack.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];  // never: depth only grows
  return Recurse(depth + 1) + frame[0];
}

[[noreturn]] void FaultHere(CrashKind kind) {
  if (kind == CrashKind::Abort) std::abort();
  if (kind == CrashKind::StackOverflow) {
    Recurse(1);
    std::abort();  // not reached
  }
  // Volatile hides the constant from the optimizer, which could otherwise treat the store as
  // undefined and drop it.
  volatile uintptr_t address = kFaultAddress;
  *reinterpret_cast<volatile int*>(address) = 1;
  std::abort();  // not reached: the store faults
}

}  // namespace

std::vector<RecordedCall> Calls() { return State().recorder().Snapshot(); }

size_t CallCount() { return State().recorder().Count(); }

void ClearCalls() { State().recorder().Clear(); }

// Bursts are stopped before anything is cleared, so that their shots do not add to the fresh
// counters and records.
void Reset() {
  State().bursts().Stop();
  State().bursts().ResetFired();
  State().recorder().Clear();
  State().answers().Restore();
  State().list_plans().Restore();
  State().DropLists();
}

int SetReturn(const std::string& operation, const Value& value) {
  return State().answers().Set(operation, value);
}

void SetDeviceList(int32_t type, std::optional<std::vector<DeviceEntry>> devices) {
  State().answers().SetDevices(type, std::move(devices));
}

void SetCurrentDevice(int32_t type, std::optional<DeviceEntry> device) {
  State().answers().SetCurrent(type, std::move(device));
}

void SetScreenCaptureSources(std::optional<std::vector<SourceEntry>> sources) {
  State().answers().SetSources(std::move(sources));
}

std::vector<CallbackInfo> CallbackTable() { return DescribeCallbacks(); }

// Preparing comes before the instance check, so a bad name or argument is reported even with no
// instance. On success the result is the number of callbacks called, which may be 0.
int Fire(const CallbackCall& call) {
  PreparedCallback prepared;
  int rc = PrepareCallback(call, &prepared);
  if (rc != kOk) return rc;
  if (!State().Alive()) return kErrNoInstance;
  return FirePrepared(prepared);
}

int FireOnEngineThread(const CallbackCall& call) {
  return OnEngineThread([&call] { return Fire(call); });
}

int FireFrame(const FramePlan& frame) {
  if (!State().Alive()) return kErrNoInstance;
  return FireFrameHere(frame);
}

int FireFrameOnEngineThread(const FramePlan& frame) {
  return OnEngineThread([&frame] { return FireFrame(frame); });
}

// The fire function outlives this call and is run by several threads, so it owns shared copies of
// the plan that are not modified. Unmarked plans are fired from those directly; marked ones are
// copied and substituted for each shot.
int StartBurst(const BurstPlan& plan) {
  BurstRunner::FireFn fire;
  if (plan.frames) {
    auto frame = std::make_shared<const FramePlan>(plan.frame);
    const bool marked = HasMark(*frame);
    fire = [frame, marked](int thread, int index) {
      if (!marked) return FireFrameHere(*frame) > 0;
      FramePlan copy = *frame;
      Substitute(copy, Marks{std::to_string(thread), std::to_string(index),
                             std::to_string(NowNs())});
      return FireFrameHere(copy) > 0;
    };
  } else {
    // Checked once up front so a bad name or argument fails the start.
    auto prepared = std::make_shared<PreparedCallback>();
    int rc = PrepareCallback(plan.call, prepared.get());
    bool marked = false;
    for (const auto& arg : plan.call.args) marked = marked || HasMark(arg);
    // An unknown name can't be cured by substitution, so it fails at once. A bad argument is
    // tolerated when some argument has a mark, because it may convert only after replacement; the
    // marked path never uses this first preparation.
    if (rc == kErrUnknownCallback || (rc != kOk && !marked)) return rc;
    auto call = std::make_shared<const CallbackCall>(plan.call);
    fire = [call, prepared, marked](int thread, int index) {
      if (!marked) return FirePrepared(*prepared) > 0;
      CallbackCall copy = *call;
      Marks marks{std::to_string(thread), std::to_string(index), std::to_string(NowNs())};
      for (auto& arg : copy.args) Substitute(arg, marks);
      PreparedCallback one;
      // Arguments that are still refused after substitution make this shot report false, the same
      // as one that reached no callback.
      if (PrepareCallback(copy, &one) != kOk) return false;
      return FirePrepared(one) > 0;
    };
  }
  // In place before the first burst thread can exist.
  EnsureExitHook();
  return State().bursts().Start(plan.threads, plan.per_thread, plan.rate_per_sec, std::move(fire));
}

bool WaitBursts(int timeout_ms) { return State().bursts().Wait(timeout_ms); }

void StopBursts() { State().bursts().Stop(); }

uint64_t FiredCount() { return State().bursts().Fired(); }

// Monotonic time, good for measuring intervals but not related to the calendar. 2 s and 5 ns give
// 2000000005.
uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The fields are read one after another, so a change on another thread can fall between them.
EngineStatus Status() {
  EngineStatus status;
  status.instance_alive = State().Alive();
  status.generation = State().Generation();
  status.callbacks = State().registry().CallbackCount();
  status.local_render = State().registry().HasLocalRender();
  status.remote_render_users = State().registry().RemoteRenderUsers();
  status.outstanding_lists = State().Outstanding();
  return status;
}

// Does not return: either the new thread brings the process down while this one waits in join, or
// the last line does it here.
void Crash(CrashKind kind, bool on_engine_thread) {
  if (on_engine_thread) {
    try {
      std::thread engine_thread([kind] {
        if (kind == CrashKind::StackOverflow) {
          CallbackCall call;
          call.name = "onTestMicVolume";
          // The result is ignored, so the overflow follows whether or not a callback was reached.
          Fire(call);
        }
        FaultHere(kind);
      });
      engine_thread.join();
    } catch (const std::system_error&) {
    }
  }
  FaultHere(kind);
}

}  // namespace qv_engine_control
