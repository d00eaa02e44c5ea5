// Test-only Node.js add-on: lets JavaScript tests configure the stand-in
// engine, read the calls it recorded and make it fire callbacks and frames.
// It links the same libqv-sdk-rtc.so as the add-on under test, so both see
// one engine.
#include <napi.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "engine_control.h"
#include "engine_control_lists.h"

namespace ec = qv_engine_control;

namespace {

// Largest integer a double holds exactly (2^53).
constexpr double kMaxExactInteger = 9007199254740992.0;

// Codes without a case of their own read as "failed"; ThrowCode still appends the number, so the
// message stays traceable to the code.
const char* CodeText(int code) {
  switch (code) {
    case ec::kErrUnknownCallback: return "unknown callback or operation";
    case ec::kErrBadArgument: return "bad argument";
    case ec::kErrNoInstance: return "no engine instance";
    case ec::kErrNoTarget: return "no target registered";
    case ec::kErrBadPlan: return "bad plan";
    case ec::kErrThreadStart: return "engine thread could not start";
    default: return "failed";
  }
}

// Leaves a JavaScript exception pending and hands back undefined, so a caller can write "return
// ThrowCode(...)" and stop there. With what set to "setReturn" and kErrBadArgument the message
// starts "setReturn: bad argument (" and ends with the code's number.
Napi::Value ThrowCode(Napi::Env env, const std::string& what, int code) {
  Napi::Error::New(env, what + ": " + CodeText(code) + " (" + std::to_string(code) + ")")
      .ThrowAsJavaScriptException();
  return env.Undefined();
}

// Works like ThrowCode but raises a TypeError, which is used for arguments of the wrong shape,
// before the engine is called.
Napi::Value ThrowType(Napi::Env env, const std::string& message) {
  Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
  return env.Undefined();
}

// ---- coercions ----
//
// In a Worker being terminated every call that may run JavaScript fails, and
// node-addon-api then hands back an empty value that has no environment; a
// further call on such a value ends the whole process in the wrapper's error
// path, which needs an environment to report through. These look before they
// go on: an empty value, or a coercion that fails, reads as NaN, 0, "" or
// false.

double NumberOf(Napi::Value v) {
  if (v.IsEmpty()) return std::nan("");
  Napi::Number number = v.ToNumber();
  return number.IsEmpty() ? std::nan("") : number.DoubleValue();
}

int32_t Int32Of(Napi::Value v) {
  if (v.IsEmpty()) return 0;
  Napi::Number number = v.ToNumber();
  return number.IsEmpty() ? 0 : number.Int32Value();
}

uint32_t Uint32Of(Napi::Value v) {
  if (v.IsEmpty()) return 0;
  Napi::Number number = v.ToNumber();
  return number.IsEmpty() ? 0 : number.Uint32Value();
}

std::string StringOf(Napi::Value v) {
  if (v.IsEmpty()) return std::string();
  Napi::String text = v.ToString();
  return text.IsEmpty() ? std::string() : text.Utf8Value();
}

bool TruthOf(Napi::Value v) {
  if (v.IsEmpty()) return false;
  Napi::Boolean truth = v.ToBoolean();
  return !truth.IsEmpty() && truth.Value();
}

// ---- JavaScript to engine values ----

ec::Value ToValue(Napi::Env env, Napi::Value v) {
  if (v.IsUndefined() || v.IsNull()) return ec::Value::Null();
  if (v.IsBoolean()) return ec::Value::Bool(v.As<Napi::Boolean>().Value());
  if (v.IsNumber()) {
    double d = v.As<Napi::Number>().DoubleValue();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxExactInteger) {
      return ec::Value::Int(static_cast<int64_t>(d));
    }
    return ec::Value::Float(d);
  }
  if (v.IsBigInt()) {
    bool lossless = false;
    int64_t s = v.As<Napi::BigInt>().Int64Value(&lossless);
    if (lossless) return ec::Value::Int(s);
    return ec::Value::UInt(v.As<Napi::BigInt>().Uint64Value(&lossless));
  }
  if (v.IsString()) return ec::Value::Text(v.As<Napi::String>().Utf8Value());
  if (v.IsObject() && v.As<Napi::Object>().Has("$repeat")) {
    // {$repeat: text, $times: n}: a text longer than JavaScript can hold.
    Napi::Object o = v.As<Napi::Object>();
    const std::string unit = StringOf(o.Get("$repeat"));
    const double times = NumberOf(o.Get("$times"));
    std::string text;
    if (std::isfinite(times) && times > 0) {
      text.reserve(unit.size() * static_cast<size_t>(times));
      for (size_t i = 0; i < static_cast<size_t>(times); ++i) text += unit;
    }
    return ec::Value::Text(std::move(text));
  }
  if (v.IsArray()) {
    Napi::Array array = v.As<Napi::Array>();
    std::vector<ec::Value> items;
    for (uint32_t i = 0; i < array.Length(); ++i) {
      items.push_back(ToValue(env, array.Get(i)));
      if (env.IsExceptionPending()) break;
    }
    return ec::Value::List(std::move(items));
  }
  if (v.IsObject()) {
    Napi::Object object = v.As<Napi::Object>();
    Napi::Array keys = object.GetPropertyNames();
    ec::Value record = ec::Value::Record();
    for (uint32_t i = 0; !keys.IsEmpty() && i < keys.Length(); ++i) {
      Napi::Value key = keys.Get(i);
      if (env.IsExceptionPending()) break;
      record.Add(StringOf(key), ToValue(env, object.Get(key)));
      if (env.IsExceptionPending()) break;
    }
    return record;
  }
  Napi::TypeError::New(env, "value cannot be passed to the engine").ThrowAsJavaScriptException();
  return ec::Value::Null();
}

// ---- engine values to JavaScript ----

Napi::Value FromValue(Napi::Env env, const ec::Value& v) {
  // Reads just the member that belongs to kind and calls itself for the contents of lists and
  // records, so nesting is kept in the result.
  switch (v.kind) {
    case ec::Value::Kind::Null: return env.Null();
    case ec::Value::Kind::Bool: return Napi::Boolean::New(env, v.boolean);
    // Integers and addresses leave as JavaScript Numbers, which are doubles. Above 2^53 they are
    // rounded: 9007199254740993 arrives as 9007199254740992.
    case ec::Value::Kind::Int: return Napi::Number::New(env, static_cast<double>(v.integer));
    case ec::Value::Kind::UInt:
    case ec::Value::Kind::Pointer:
      return Napi::Number::New(env, static_cast<double>(v.unsigned_integer));
    case ec::Value::Kind::Float: return Napi::Number::New(env, v.number);
    case ec::Value::Kind::Text: return Napi::String::New(env, v.text);
    case ec::Value::Kind::List: {
      Napi::Array array = Napi::Array::New(env, v.items.size());
      for (size_t i = 0; i < v.items.size(); ++i) {
        array.Set(static_cast<uint32_t>(i), FromValue(env, v.items[i]));
      }
      return array;
    }
    case ec::Value::Kind::Record: {
      Napi::Object object = Napi::Object::New(env);
      for (size_t i = 0; i < v.items.size() && i < v.names.size(); ++i) {
        // If a record holds the same name twice, the later item overwrites the earlier one here,
        // whereas Value::Field returns the first.
        object.Set(v.names[i], FromValue(env, v.items[i]));
      }
      return object;
    }
  }
  return env.Undefined();
}

// ---- small readers of option objects ----

bool Has(Napi::Object o, const char* key) {
  return !o.IsEmpty() && o.Has(key) && !o.Get(key).IsUndefined();
}

int64_t IntOf(Napi::Object o, const char* key, int64_t fallback) {
  if (!Has(o, key)) return fallback;
  Napi::Value v = o.Get(key);
  if (v.IsBigInt()) {
    bool lossless = false;
    return v.As<Napi::BigInt>().Int64Value(&lossless);
  }
  double d = NumberOf(v);
  return std::isfinite(d) ? static_cast<int64_t>(d) : fallback;
}

uint64_t UInt64Of(Napi::Object o, const char* key) {
  if (!Has(o, key)) return 0;
  Napi::Value v = o.Get(key);
  if (v.IsBigInt()) {
    bool lossless = false;
    return v.As<Napi::BigInt>().Uint64Value(&lossless);
  }
  double d = NumberOf(v);
  return std::isfinite(d) && d > 0 ? static_cast<uint64_t>(d) : 0;
}

double DoubleOf(Napi::Object o, const char* key, double fallback) {
  if (!Has(o, key)) return fallback;
  return NumberOf(o.Get(key));
}

bool BoolOf(Napi::Object o, const char* key) { return Has(o, key) && TruthOf(o.Get(key)); }

// Absent or null gives nullopt.
std::optional<std::string> TextOf(Napi::Object o, const char* key) {
  if (!Has(o, key) || o.Get(key).IsNull()) return std::nullopt;
  return StringOf(o.Get(key));
}

std::vector<uint8_t> BytesOf(Napi::Value v) {
  std::vector<uint8_t> bytes;
  if (v.IsTypedArray()) {
    Napi::TypedArray typed = v.As<Napi::TypedArray>();
    Napi::ArrayBuffer buffer = typed.ArrayBuffer();
    const uint8_t* base = static_cast<const uint8_t*>(buffer.Data()) + typed.ByteOffset();
    bytes.assign(base, base + typed.ByteLength());
  } else if (v.IsArray()) {
    Napi::Array array = v.As<Napi::Array>();
    for (uint32_t i = 0; i < array.Length(); ++i) {
      bytes.push_back(static_cast<uint8_t>(Uint32Of(array.Get(i))));
    }
  }
  return bytes;
}

// "screen", "photo" or "alpha"; false for any other text.
bool PatternOf(const std::string& name, ec::PixelPattern* pattern) {
  // The output is written only on a match, so a caller must not read its pattern variable after
  // false.
  if (name == "screen") *pattern = ec::PixelPattern::Screen;
  else if (name == "photo") *pattern = ec::PixelPattern::Photo;
  else if (name == "alpha") *pattern = ec::PixelPattern::Alpha;
  else return false;
  return true;
}

// {data | pattern and seed, width, height, length, nullBuffer}
ec::ImageEntry ImageOf(Napi::Object o, const char* key) {
  ec::ImageEntry image;
  if (!Has(o, key) || !o.Get(key).IsObject()) return image;
  Napi::Object plan = o.Get(key).As<Napi::Object>();
  image.width = static_cast<uint32_t>(IntOf(plan, "width", 0));
  image.height = static_cast<uint32_t>(IntOf(plan, "height", 0));
  ec::PixelPattern pattern;
  if (Has(plan, "data")) {
    image.bytes = BytesOf(plan.Get("data"));
  } else if (Has(plan, "pattern") && PatternOf(StringOf(plan.Get("pattern")), &pattern)) {
    image.bytes = ec::MakePixels(pattern, image.width, image.height,
                                 static_cast<uint32_t>(IntOf(plan, "seed", 1)));
  }
  if (Has(plan, "length")) image.length = static_cast<int32_t>(IntOf(plan, "length", 0));
  image.null_buffer = BoolOf(plan, "nullBuffer");
  return image;
}

// Each text is nullopt when its key is absent or null, which lets a test describe a device without
// a name or without an id.
ec::DeviceEntry DeviceOf(Napi::Object o) {
  ec::DeviceEntry device;
  device.name = TextOf(o, "deviceName");
  device.id = TextOf(o, "deviceId");
  return device;
}

// First argument: a name or a slot number; the rest are the arguments.
bool CallOf(const Napi::CallbackInfo& info, size_t first, ec::CallbackCall* call) {
  Napi::Env env = info.Env();
  if (info.Length() <= first) return false;
  Napi::Value target = info[first];
  // Only one of slot and name is filled; the other keeps its default. FireCommon relies on an
  // empty name to know that a slot was used.
  if (target.IsNumber()) {
    call->slot = target.As<Napi::Number>().Int32Value();
  } else if (target.IsString()) {
    call->name = target.As<Napi::String>().Utf8Value();
  } else {
    return false;
  }
  for (size_t i = first + 1; i < info.Length(); ++i) {
    call->args.push_back(ToValue(env, info[i]));
    // False has two meanings: a bad target, or a conversion that threw. Callers tell them apart by
    // checking for a pending exception, so that the original error is not replaced by a usage
    // message.
    if (env.IsExceptionPending()) return false;
  }
  return true;
}

bool FrameOf(Napi::Env env, Napi::Value v, ec::FramePlan* frame) {
  if (!v.IsObject()) return false;
  Napi::Object o = v.As<Napi::Object>();
  std::string target = Has(o, "target") ? StringOf(o.Get("target")) : "local";
  if (target != "local" && target != "remote") return false;
  frame->target = target == "local" ? ec::FrameTarget::Local : ec::FrameTarget::Remote;
  if (Has(o, "user")) frame->user = StringOf(o.Get("user"));
  if (o.Has("userId")) {
    frame->user_id_given = true;
    frame->user_id = TextOf(o, "userId");
  }
  frame->stream_type = static_cast<int32_t>(IntOf(o, "streamType", 0));
  frame->data = TextOf(o, "data");
  frame->length = static_cast<uint32_t>(IntOf(o, "length", 0));
  frame->width = static_cast<uint32_t>(IntOf(o, "width", 0));
  frame->height = static_cast<uint32_t>(IntOf(o, "height", 0));
  frame->timestamp = UInt64Of(o, "timestamp");
  frame->rotation = static_cast<int32_t>(IntOf(o, "rotation", 0));
  frame->video_format = static_cast<int32_t>(IntOf(o, "videoFormat", frame->video_format));
  frame->buffer_type = static_cast<int32_t>(IntOf(o, "bufferType", frame->buffer_type));
  frame->null_frame = BoolOf(o, "nullFrame");
  frame->timestamp_now = BoolOf(o, "timestampNow");
  return !env.IsExceptionPending();
}

// ---- exported functions ----

Napi::Value Reset(const Napi::CallbackInfo& info) {
  ec::Reset();
  return info.Env().Undefined();
}

Napi::Value ClearCalls(const Napi::CallbackInfo& info) {
  ec::ClearCalls();
  return info.Env().Undefined();
}

Napi::Value CallCount(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(ec::CallCount()));
}

Napi::Value Calls(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // The list is held locally while the JavaScript objects are built, so the array sizes and the
  // loops below work from the same set of calls.
  auto calls = ec::Calls();
  Napi::Array out = Napi::Array::New(env, calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    Napi::Object call = Napi::Object::New(env);
    call.Set("seq", Napi::Number::New(env, static_cast<double>(calls[i].seq)));
    call.Set("instance", Napi::Number::New(env, static_cast<double>(calls[i].instance)));
    call.Set("name", Napi::String::New(env, calls[i].name));
    Napi::Array args = Napi::Array::New(env, calls[i].args.size());
    for (size_t a = 0; a < calls[i].args.size(); ++a) {
      args.Set(static_cast<uint32_t>(a), FromValue(env, calls[i].args[a]));
    }
    call.Set("args", args);
    out.Set(static_cast<uint32_t>(i), call);
  }
  return out;
}

Napi::Value SetReturn(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return ThrowType(env, "setReturn(operation, value)");
  // With one argument, info[1] reads as undefined, so setReturn("op") passes a Null value.
  ec::Value value = ToValue(env, info[1]);
  if (env.IsExceptionPending()) return env.Undefined();
  // The operation name is judged by the engine side, not here; a code other than kOk becomes a
  // JavaScript exception.
  int rc = ec::SetReturn(info[0].As<Napi::String>().Utf8Value(), value);
  if (rc != ec::kOk) return ThrowCode(env, "setReturn", rc);
  return env.Undefined();
}

Napi::Value SetDevices(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int32_t type = Int32Of(info[0]);
  if (info[1].IsNull()) {
    ec::SetDeviceList(type, std::nullopt);
    return env.Undefined();
  }
  if (!info[1].IsArray()) return ThrowType(env, "setDevices(type, array | null)");
  Napi::Array array = info[1].As<Napi::Array>();
  std::vector<ec::DeviceEntry> devices;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value item = array.Get(i);
    if (!item.IsObject()) return ThrowType(env, "device entries are objects");
    devices.push_back(DeviceOf(item.As<Napi::Object>()));
  }
  ec::SetDeviceList(type, std::move(devices));
  return env.Undefined();
}

Napi::Value SetCurrentDevice(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int32_t type = Int32Of(info[0]);
  if (info[1].IsNull() || info[1].IsUndefined()) {
    ec::SetCurrentDevice(type, std::nullopt);
  } else if (info[1].IsObject()) {
    ec::SetCurrentDevice(type, DeviceOf(info[1].As<Napi::Object>()));
  } else {
    return ThrowType(env, "setCurrentDevice(type, object | null)");
  }
  return env.Undefined();
}

Napi::Value SetScreenCaptureSources(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // As in setDevices, null gives nullopt, an empty array gives an empty list, and undefined
  // throws.
  if (info[0].IsNull()) {
    ec::SetScreenCaptureSources(std::nullopt);
    return env.Undefined();
  }
  if (!info[0].IsArray()) return ThrowType(env, "setScreenCaptureSources(array | null)");
  Napi::Array array = info[0].As<Napi::Array>();
  std::vector<ec::SourceEntry> sources;
  for (uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value item = array.Get(i);
    if (!item.IsObject()) return ThrowType(env, "source entries are objects");
    Napi::Object o = item.As<Napi::Object>();
    ec::SourceEntry source;
    // A source without a type keeps the default from SourceEntry, while a missing id becomes 0.
    source.type = static_cast<int32_t>(IntOf(o, "type", source.type));
    source.id = static_cast<int32_t>(IntOf(o, "id", 0));
    source.name = TextOf(o, "name");
    source.thumbnail = ImageOf(o, "thumbnail");
    source.icon = ImageOf(o, "icon");
    sources.push_back(std::move(source));
  }
  // Runs after the whole array has been checked, so a bad entry leaves the earlier sources in
  // place.
  ec::SetScreenCaptureSources(std::move(sources));
  return env.Undefined();
}

// pixels(pattern, width, height, seed): the stand-in's picture as a Buffer.
Napi::Value Pixels(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ec::PixelPattern pattern;
  if (!info[0].IsString() || !PatternOf(info[0].As<Napi::String>().Utf8Value(), &pattern)) {
    return ThrowType(env, "pixels('screen' | 'photo' | 'alpha', width, height, seed)");
  }
  auto bytes = ec::MakePixels(pattern, Uint32Of(info[1]), Uint32Of(info[2]),
                              info.Length() > 3 ? Uint32Of(info[3]) : 1);
  // A terminating Worker can no longer make values: answer undefined rather
  // than let the wrapper's error path end the process.
  napi_value buffer = nullptr;
  if (napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, &buffer) != napi_ok) return Napi::Value();
  return Napi::Value(env, buffer);
}

// setListCounts('devices' | 'sources', [counts...])
Napi::Value SetListCounts(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::string kind = info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : "";
  if ((kind != "devices" && kind != "sources") || !info[1].IsArray()) {
    return ThrowType(env, "setListCounts('devices' | 'sources', array)");
  }
  Napi::Array array = info[1].As<Napi::Array>();
  std::vector<uint32_t> counts;
  for (uint32_t i = 0; i < array.Length(); ++i) counts.push_back(Uint32Of(array.Get(i)));
  ec::SetListCounts(kind == "devices" ? ec::ListKind::DeviceCollection : ec::ListKind::CaptureSources,
                    std::move(counts));
  return env.Undefined();
}

Napi::Value SetDeviceManagerNull(const Napi::CallbackInfo& info) {
  ec::SetDeviceManagerNull(TruthOf(info[0]));
  return info.Env().Undefined();
}

// Shared body of fire and fireHere. It parses the call, passes it to FireOnEngineThread or Fire
// depending on the flag, throws for a negative result and returns any other result as a number.
Napi::Value FireCommon(const Napi::CallbackInfo& info, bool engine_thread) {
  Napi::Env env = info.Env();
  ec::CallbackCall call;
  if (!CallOf(info, 0, &call)) {
    // When a conversion already threw, that exception is left to reach JavaScript; a second throw
    // would hide the cause.
    if (env.IsExceptionPending()) return env.Undefined();
    return ThrowType(env, "fire(nameOrSlot, ...args)");
  }
  int rc = engine_thread ? ec::FireOnEngineThread(call) : ec::Fire(call);
  // The message names the callback as the test did: by name if there is one, otherwise by slot, as
  // in "fire 12: ...".
  if (rc < 0) return ThrowCode(env, "fire " + (call.name.empty() ? std::to_string(call.slot) : call.name), rc);
  return Napi::Number::New(env, rc);
}

Napi::Value Fire(const Napi::CallbackInfo& info) { return FireCommon(info, true); }
Napi::Value FireHere(const Napi::CallbackInfo& info) { return FireCommon(info, false); }

// Follows the same steps as FireCommon, but with a FramePlan read by FrameOf in place of a
// callback call.
Napi::Value FireFrameCommon(const Napi::CallbackInfo& info, bool engine_thread) {
  Napi::Env env = info.Env();
  ec::FramePlan frame;
  if (!FrameOf(env, info[0], &frame)) {
    if (env.IsExceptionPending()) return env.Undefined();
    return ThrowType(env, "fireFrame({target: 'local' | 'remote', ...})");
  }
  int rc = engine_thread ? ec::FireFrameOnEngineThread(frame) : ec::FireFrame(frame);
  if (rc < 0) return ThrowCode(env, "fireFrame", rc);
  return Napi::Number::New(env, rc);
}

Napi::Value FireFrame(const Napi::CallbackInfo& info) { return FireFrameCommon(info, true); }
Napi::Value FireFrameHere(const Napi::CallbackInfo& info) { return FireFrameCommon(info, false); }

Napi::Value StartBurst(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsObject()) return ThrowType(env, "startBurst({threads, perThread, ...})");
  Napi::Object o = info[0].As<Napi::Object>();
  ec::BurstPlan plan;
  plan.threads = static_cast<int>(IntOf(o, "threads", 1));
  plan.per_thread = static_cast<int>(IntOf(o, "perThread", 1));
  plan.rate_per_sec = DoubleOf(o, "ratePerSec", 0.0);
  if (Has(o, "frame")) {
    plan.frames = true;
    if (!FrameOf(env, o.Get("frame"), &plan.frame)) {
      if (env.IsExceptionPending()) return env.Undefined();
      return ThrowType(env, "startBurst: bad frame");
    }
  } else {
    if (Has(o, "slot")) {
      plan.call.slot = static_cast<int>(IntOf(o, "slot", 0));
    } else if (Has(o, "name")) {
      plan.call.name = StringOf(o.Get("name"));
    } else {
      return ThrowType(env, "startBurst: name, slot or frame is needed");
    }
    if (Has(o, "args")) {
      ec::Value args = ToValue(env, o.Get("args"));
      if (env.IsExceptionPending()) return env.Undefined();
      if (args.kind != ec::Value::Kind::List) return ThrowType(env, "startBurst: args is an array");
      plan.call.args = std::move(args.items);
    }
  }
  if (env.IsExceptionPending()) return env.Undefined();
  int rc = ec::StartBurst(plan);
  if (rc != ec::kOk) return ThrowCode(env, "startBurst", rc);
  return env.Undefined();
}

Napi::Value WaitBursts(const Napi::CallbackInfo& info) {
  int timeout = info.Length() > 0 ? Int32Of(info[0]) : 0;
  return Napi::Boolean::New(info.Env(), ec::WaitBursts(timeout));
}

Napi::Value StopBursts(const Napi::CallbackInfo& info) {
  ec::StopBursts();
  return info.Env().Undefined();
}

Napi::Value FiredCount(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(ec::FiredCount()));
}

Napi::Value NowNs(const Napi::CallbackInfo& info) {
  // Returned as a BigInt because a Number is exact only up to 2^53, and that many nanoseconds is
  // just about 104 days.
  return Napi::BigInt::New(info.Env(), ec::NowNs());
}

Napi::Value Status(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // One status object supplies all the fields below, so they come from a single query and not from
  // several at different moments.
  auto status = ec::Status();
  Napi::Object out = Napi::Object::New(env);
  out.Set("instanceAlive", Napi::Boolean::New(env, status.instance_alive));
  out.Set("generation", Napi::Number::New(env, static_cast<double>(status.generation)));
  out.Set("callbacks", Napi::Number::New(env, static_cast<double>(status.callbacks)));
  out.Set("localRender", Napi::Boolean::New(env, status.local_render));
  Napi::Array users = Napi::Array::New(env, status.remote_render_users.size());
  for (size_t i = 0; i < status.remote_render_users.size(); ++i) {
    users.Set(static_cast<uint32_t>(i), Napi::String::New(env, status.remote_render_users[i]));
  }
  out.Set("remoteRenderUsers", users);
  out.Set("outstandingLists", Napi::Number::New(env, static_cast<double>(status.outstanding_lists)));
  return out;
}

Napi::Value CallbackTable(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Lists each callback's name, slot and parameter texts, so JavaScript tests can loop over the
  // table and use either the name or the slot with fire.
  auto table = ec::CallbackTable();
  Napi::Array out = Napi::Array::New(env, table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("name", Napi::String::New(env, table[i].name));
    entry.Set("slot", Napi::Number::New(env, table[i].slot));
    Napi::Array params = Napi::Array::New(env, table[i].params.size());
    for (size_t p = 0; p < table[i].params.size(); ++p) {
      params.Set(static_cast<uint32_t>(p), Napi::String::New(env, table[i].params[p]));
    }
    entry.Set("params", params);
    out.Set(static_cast<uint32_t>(i), entry);
  }
  return out;
}

Napi::Value Crash(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  bool engine_thread = false;
  // Without an options object the crash is a Segv on the calling thread. An unknown kind also ends
  // up as Segv, and any thread text other than "engine" means the caller.
  ec::CrashKind kind = ec::CrashKind::Segv;
  if (info[0].IsObject()) {
    Napi::Object o = info[0].As<Napi::Object>();
    engine_thread = TextOf(o, "thread").value_or("caller") == "engine";
    const std::string name = TextOf(o, "kind").value_or("segv");
    kind = name == "abort"            ? ec::CrashKind::Abort
           : name == "stack-overflow" ? ec::CrashKind::StackOverflow
                                      : ec::CrashKind::Segv;
  }
  // If reading the options threw, the process stays up and the test sees that exception.
  if (env.IsExceptionPending()) return env.Undefined();
  ec::Crash(kind, engine_thread);
}

// ---- probe: a callback object of the control add-on itself ----
//
// Lets tests of this add-on (and quick checks) see what the engine fires
// without the add-on under test. Lines are kept as text.

std::string Show(const char* text) { return text ? std::string(text) : "<null>"; }

// Collects text lines from callbacks that may run on engine threads and hands them to the
// JavaScript thread. The mutex guards lines_, so every access has to go through Add or Take.
class ProbeLines {
 public:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    // Swapping under the lock empties the store in one step: a line added at the same time is
    // either in this batch or in the next, never lost or delivered twice.
    out.swap(lines_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Turns engine callbacks into one text line each, with null strings shown as "<null>", for example
// "onError 5 <null>". It holds a reference to the ProbeLines, which must outlive it.
class ProbeCallback : public LumoraRTC::ILumoraRTCCloudCallback {
 public:
  explicit ProbeCallback(ProbeLines& lines) : lines_(lines) {}
  void onError(int32_t code, const char* msg, void*) override {
    lines_.Add("onError " + std::to_string(code) + " " + Show(msg));
  }
  void onWarning(int32_t code, const char* msg, void*) override {
    lines_.Add("onWarning " + std::to_string(code) + " " + Show(msg));
  }
  void onEnterRoom(int32_t result) override { lines_.Add("onEnterRoom " + std::to_string(result)); }
  void onExitRoom(int32_t reason) override { lines_.Add("onExitRoom " + std::to_string(reason)); }
  void onRemoteUserEnterRoom(const char* user) override {
    lines_.Add("onRemoteUserEnterRoom " + Show(user));
  }
  void onUserVideoAvailable(const char* user, bool available) override {
    lines_.Add("onUserVideoAvailable " + Show(user) + " " + (available ? "true" : "false"));
  }
  void onNetworkQuality(LumoraRTC::LumoraQualityInfo local, LumoraRTC::LumoraQualityInfo* remote,
                        uint32_t count) override {
    std::string line = "onNetworkQuality " + Show(local.userId) + ":" + std::to_string(local.quality);
    // The count is printed even for a null list, so "<null>[3]" is possible, and the loop below
    // then reads nothing. Local user a with quality 1 and one remote b with quality 2 gives
    // "onNetworkQuality a:1 [1] b:2".
    line += remote ? " [" + std::to_string(count) + "]" : " <null>[" + std::to_string(count) + "]";
    for (uint32_t i = 0; remote != nullptr && i < count; ++i) {
      line += " " + Show(remote[i].userId) + ":" + std::to_string(remote[i].quality);
    }
    lines_.Add(line);
  }
  void onTestMicVolume(uint32_t volume) override {
    lines_.Add("onTestMicVolume " + std::to_string(volume));
  }
  void onConnectionLost() override { lines_.Add("onConnectionLost"); }

 private:
  ProbeLines& lines_;
};

// Records frames as text. ProbeAttach registers the same object for local and remote video, so the
// user in the line is what tells the streams apart.
class ProbeRender : public LumoraRTC::ILumoraVideoRenderCallback {
 public:
  explicit ProbeRender(ProbeLines& lines) : lines_(lines) {}
  void onRenderVideoFrame(const char* user, int32_t type, LumoraRTC::LumoraVideoFrame* f) override {
    // A null frame is recorded as its own line and returns before any field is read.
    if (f == nullptr) return lines_.Add("frame " + Show(user) + " <null-frame>");
    // Show reads data as a C string, so frames sent to the probe need text that ends in a zero
    // byte. A line looks like "frame u1 0 abc 640x360 7 0", with the timestamp and rotation last.
    lines_.Add("frame " + Show(user) + " " + std::to_string(type) + " " + Show(f->data) + " " +
               std::to_string(f->width) + "x" + std::to_string(f->height) + " " +
               std::to_string(f->timestamp) + " " + std::to_string(f->rotation));
  }

 private:
  ProbeLines& lines_;
};

// Used on the JavaScript thread only; the engine threads see the objects
// only while they are registered.
struct Probe {
  ProbeLines lines;
  std::unique_ptr<ProbeCallback> callback;
  std::unique_ptr<ProbeRender> render;
};

// The probe is created on the first call and shared by later ones, so lines not yet read survive a
// detach and a new attach.
Probe& TheProbe() {
  static Probe& probe = *new Probe();  // engine threads may outlive static teardown
  return probe;
}

Napi::Value ProbeAttach(const Napi::CallbackInfo& info) {
  Probe& probe = TheProbe();
  auto* engine = LumoraRTC::ILumoraRTCCloud::getLumoraRTCShareInstance();
  if (!probe.callback) probe.callback = std::make_unique<ProbeCallback>(probe.lines);
  if (!probe.render) probe.render = std::make_unique<ProbeRender>(probe.lines);
  engine->addCallback(probe.callback.get());
  engine->setLocalVideoRenderCallback(LumoraRTC::LumoraVideoPixelFormatBGRA32, 0, probe.render.get());
  for (size_t i = 0; i < info.Length(); ++i) {
    std::string user = StringOf(info[i]);
    engine->setRemoteVideoRenderCallback(user.c_str(), LumoraRTC::LumoraVideoPixelFormatBGRA32, 0,
                                         probe.render.get());
  }
  return info.Env().Undefined();
}

Napi::Value ProbeDetach(const Napi::CallbackInfo& info) {
  Probe& probe = TheProbe();
  // The shared instance is fetched only if one is alive; otherwise there is no engine to
  // unregister from.
  if (ec::Status().instance_alive) {
    auto* engine = LumoraRTC::ILumoraRTCCloud::getLumoraRTCShareInstance();
    engine->removeCallback(probe.callback.get());
    engine->setLocalVideoRenderCallback(LumoraRTC::LumoraVideoPixelFormatBGRA32, 0, nullptr);
    // Clears the render of each user the engine reports, not just those named in attach, so remote
    // renders registered by someone else are removed too.
    for (const auto& user : ec::Status().remote_render_users) {
      engine->setRemoteVideoRenderCallback(user.c_str(), LumoraRTC::LumoraVideoPixelFormatBGRA32, 0,
                                           nullptr);
    }
  }
  // The callback and render objects are kept rather than freed, ready for another attach. Lines
  // recorded so far can still be read through events.
  return info.Env().Undefined();
}

// Reading also empties the store, so each call returns just the lines added since the one before.
Napi::Value ProbeEvents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto lines = TheProbe().lines.Take();
  Napi::Array out = Napi::Array::New(env, lines.size());
  for (size_t i = 0; i < lines.size(); ++i) out.Set(static_cast<uint32_t>(i), lines[i]);
  return out;
}

Napi::Value DestroyEngine(const Napi::CallbackInfo& info) {
  LumoraRTC::ILumoraRTCCloud::destroyLumoraRTCShareInstance();
  return info.Env().Undefined();
}

// The keys set here are the names JavaScript uses, and the last argument of Function::New is the
// function's own name property. A new function becomes reachable only when it is added here.
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("reset", Napi::Function::New(env, Reset, "reset"));
  exports.Set("calls", Napi::Function::New(env, Calls, "calls"));
  exports.Set("callCount", Napi::Function::New(env, CallCount, "callCount"));
  exports.Set("clearCalls", Napi::Function::New(env, ClearCalls, "clearCalls"));
  exports.Set("setReturn", Napi::Function::New(env, SetReturn, "setReturn"));
  exports.Set("setDevices", Napi::Function::New(env, SetDevices, "setDevices"));
  exports.Set("setCurrentDevice", Napi::Function::New(env, SetCurrentDevice, "setCurrentDevice"));
  exports.Set("setScreenCaptureSources",
              Napi::Function::New(env, SetScreenCaptureSources, "setScreenCaptureSources"));
  exports.Set("pixels", Napi::Function::New(env, Pixels, "pixels"));
  exports.Set("setListCounts", Napi::Function::New(env, SetListCounts, "setListCounts"));
  exports.Set("setDeviceManagerNull", Napi::Function::New(env, SetDeviceManagerNull, "setDeviceManagerNull"));
  exports.Set("fire", Napi::Function::New(env, Fire, "fire"));
  exports.Set("fireHere", Napi::Function::New(env, FireHere, "fireHere"));
  exports.Set("fireFrame", Napi::Function::New(env, FireFrame, "fireFrame"));
  exports.Set("fireFrameHere", Napi::Function::New(env, FireFrameHere, "fireFrameHere"));
  exports.Set("startBurst", Napi::Function::New(env, StartBurst, "startBurst"));
  exports.Set("waitBursts", Napi::Function::New(env, WaitBursts, "waitBursts"));
  exports.Set("stopBursts", Napi::Function::New(env, StopBursts, "stopBursts"));
  exports.Set("firedCount", Napi::Function::New(env, FiredCount, "firedCount"));
  exports.Set("nowNs", Napi::Function::New(env, NowNs, "nowNs"));
  exports.Set("status", Napi::Function::New(env, Status, "status"));
  exports.Set("callbackTable", Napi::Function::New(env, CallbackTable, "callbackTable"));
  exports.Set("crash", Napi::Function::New(env, Crash, "crash"));
  exports.Set("destroyEngine", Napi::Function::New(env, DestroyEngine, "destroyEngine"));
  // The probe functions sit in an object of their own and are called as probe.attach(),
  // probe.detach() and probe.events().
  Napi::Object probe = Napi::Object::New(env);
  probe.Set("attach", Napi::Function::New(env, ProbeAttach, "attach"));
  probe.Set("detach", Napi::Function::New(env, ProbeDetach, "detach"));
  probe.Set("events", Napi::Function::New(env, ProbeEvents, "events"));
  exports.Set("probe", probe);
  return exports;
}

}  // namespace

// Makes Init the entry point that Node.js runs when the add-on is loaded into an environment.
NODE_API_MODULE(qv_engine_control, Init)
