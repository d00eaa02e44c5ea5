// Control interface of the stand-in engine, for tests and benchmarks only.
//
// The stand-in records every engine call with its arguments (texts copied,
// a null text kept apart from ""), answers with values set here, and fires
// callbacks and video frames on demand, from the caller's thread or from
// engine threads of its own. Everything here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraRTCDefines.h"
#include "engine_control_codes.h"

namespace qv_engine_control {

// A recorded argument, a configured answer or an argument to fire with.
struct LUMORA_RTC_API Value {
  enum class Kind { Null, Bool, Int, UInt, Float, Text, Pointer, Record, List };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;    // Int
  uint64_t unsigned_integer = 0;  // UInt and Pointer (the address)
  double number = 0.0;    // Float (a float argument widened exactly)
  std::string text;       // Text
  std::vector<std::string> names;  // Record: field names, parallel to items
  std::vector<Value> items;        // Record fields or List elements

  static Value Null();
  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value UInt(uint64_t v);
  static Value Float(double v);
  static Value Text(std::string v);
  static Value Text(const char* v);  // null gives Null
  static Value Pointer(const void* p);  // null gives Null
  static Value List(std::vector<Value> items);
  static Value Record();
  Value& Add(std::string name, Value v);  // appends a Record field

  bool IsNull() const { return kind == Kind::Null; }
  const Value* Field(const std::string& name) const;  // Record lookup, null when absent
};

struct RecordedCall {
  uint64_t seq = 0;       // 1 for the first call recorded after the last clear
  uint64_t instance = 0;  // generation of the engine instance; 0 for the statics
  std::string name;       // operation name; sub-objects as "ILumoraDeviceManager::getDevicesList"
  std::vector<Value> args;
};

LUMORA_RTC_API std::vector<RecordedCall> Calls();
LUMORA_RTC_API size_t CallCount();
LUMORA_RTC_API void ClearCalls();

// Stops and joins every burst, clears the record and restores every answer to
// its default. The engine instance and its registered callbacks stay.
LUMORA_RTC_API void Reset();

// Answers of the value-returning operations. Text: "getSDKVersion" (Null gives
// a null text). Bool: "checkMatrixSupport". Int: the device tests
// ("startCameraDeviceTest", "stopCameraDeviceTest", "startMicDeviceTest",
// "stopMicDeviceTest", "startSpeakerDeviceTest", "stopSpeakerDeviceTest"),
// "selectCurrentDevice", "setCurrentDevice", "setLocalVideoRenderCallback",
// "setRemoteVideoRenderCallback". Returns kOk, kErrUnknownCallback for
// another name or kErrBadArgument for a value of the wrong kind.
LUMORA_RTC_API int SetReturn(const std::string& operation, const Value& value);

struct DeviceEntry {
  std::optional<std::string> name;  // nullopt: the engine hands out a null text
  std::optional<std::string> id;
};
// nullopt: getDevicesList of that type returns null. Default: empty lists.
LUMORA_RTC_API void SetDeviceList(int32_t type, std::optional<std::vector<DeviceEntry>> devices);
// nullopt: getCurrentDevice of that type returns null (the default).
LUMORA_RTC_API void SetCurrentDevice(int32_t type, std::optional<DeviceEntry> device);

struct ImageEntry {
  std::vector<uint8_t> bytes;      // BGRA rows
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<int32_t> length;   // default: bytes.size()
  bool null_buffer = false;        // hand out a null data pointer
};
struct SourceEntry {
  int32_t type = LumoraRTC::LumoraScreenCaptureSourceTypeUnknown;
  int32_t id = 0;
  std::optional<std::string> name;
  ImageEntry thumbnail;
  ImageEntry icon;
};
// nullopt: getScreenCaptureSources returns null. Default: an empty list.
LUMORA_RTC_API void SetScreenCaptureSources(std::optional<std::vector<SourceEntry>> sources);

// One callback operation: by name, or by slot (1 to 63) when slot is non-zero.
// "onStatistics" means slot 23 when its first argument is a Text, else 22.
// Arguments follow the operation's parameters in order; a missing one is 0,
// false or a null text. Records are Records with the field names of
// LumoraRTCDefines.h; arrays are Lists (Null gives a null pointer) and their
// count defaults to the List's size. Ints accept Int, UInt, Bool, Float and
// decimal Text.
struct CallbackCall {
  std::string name;
  int slot = 0;
  std::vector<Value> args;
};

struct CallbackInfo {
  std::string name;
  int slot = 0;
  std::vector<std::string> params;  // "int", "uint", "bool", "text", "quality", ...
};
LUMORA_RTC_API std::vector<CallbackInfo> CallbackTable();

enum class FrameTarget { Local, Remote };
struct FramePlan {
  FrameTarget target = FrameTarget::Local;
  std::string user;                        // remote: whose render callback
  bool user_id_given = false;              // else: "" for local, `user` for remote
  std::optional<std::string> user_id;      // nullopt with user_id_given: null text
  int32_t stream_type = 0;
  std::optional<std::string> data;         // the frame's text; nullopt: null pointer
  uint32_t length = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp = 0;
  int32_t rotation = 0;
  int32_t video_format = LumoraRTC::LumoraVideoPixelFormatBGRA32;
  int32_t buffer_type = LumoraRTC::LumoraVideoBufferTypeBuffer;
  bool null_frame = false;                 // pass a null frame pointer
  bool timestamp_now = false;              // timestamp = NowNs() taken just before the frame is fired
};

// Each returns the number of callback objects reached (>= 0) or an error code.
LUMORA_RTC_API int Fire(const CallbackCall& call);                 // on the caller's thread
LUMORA_RTC_API int FireOnEngineThread(const CallbackCall& call);   // on a new engine thread, joined
LUMORA_RTC_API int FireFrame(const FramePlan& frame);
LUMORA_RTC_API int FireFrameOnEngineThread(const FramePlan& frame);

// N engine threads x M events, paced to `rate_per_sec` events per second in
// total (0: as fast as possible). Every Text of the arguments (frame texts and
// user ids included) has "$thread", "$index" and "$ts" replaced per event with
// the thread number, the event's number within its thread and NowNs() taken
// just before the event is fired.
struct BurstPlan {
  int threads = 1;
  int per_thread = 1;
  double rate_per_sec = 0.0;
  bool frames = false;  // fire `frame` instead of `call`
  CallbackCall call;
  FramePlan frame;
};
LUMORA_RTC_API int StartBurst(const BurstPlan& plan);  // returns at once
LUMORA_RTC_API bool WaitBursts(int timeout_ms);        // true once every burst has ended
LUMORA_RTC_API void StopBursts();                      // asks them to end and joins them
LUMORA_RTC_API uint64_t FiredCount();                  // burst events fired since Reset

// Monotonic clock in nanoseconds (CLOCK_MONOTONIC, as process.hrtime).
LUMORA_RTC_API uint64_t NowNs();

struct EngineStatus {
  bool instance_alive = false;
  uint64_t generation = 0;   // instances created so far
  size_t callbacks = 0;      // callback objects registered with the live instance
  bool local_render = false;
  std::vector<std::string> remote_render_users;
  size_t outstanding_lists = 0;  // handed-out collections not yet released
};
LUMORA_RTC_API EngineStatus Status();

// StackOverflow: the thread recurses until its stack runs out. On an engine
// thread it first fires "onTestMicVolume" (0) into the registered callback
// objects, as an engine thread that faults has usually called them before.
enum class CrashKind { Segv, Abort, StackOverflow };
// Faults on the caller's thread, or on an engine thread (the caller then waits
// for the process to end).
[[noreturn]] LUMORA_RTC_API void Crash(CrashKind kind, bool on_engine_thread);

}  // namespace qv_engine_control
