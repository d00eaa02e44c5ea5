// Screen sharing: capture sources with PNG thumbnails and icons as data
// URLs, the capture target, start and stop, and the windows kept out of the
// shared picture.
//
// getScreenCaptureSources runs on the JavaScript thread and blocks the page
// while the pictures are encoded; they are encoded by that thread together
// with short-lived "png_encode" helper threads, all joined before it returns
// (capture_sources.h). The engine's list is read, encoded and released under
// the process-wide lock; the JavaScript values are made after it is let go.
#include <optional>
#include <string>
#include <vector>

#include "AddonLog.h"
#include "LumoraRtcObjectWrap.h"
#include "NapiArgs.h"
#include "capture_sources.h"
#include "qv/platform/crash_dump.h"
#include "qv/platform/thread.h"

namespace {

using Engine = LumoraRTC::ILumoraRTCCloud;

// The stream startScreenCapture and stopScreenCapture name.
constexpr int32_t kScreenCaptureStream = LumoraRTC::LumoraVideoStreamTypeSub;
constexpr int32_t kStopScreenCaptureStream = LumoraRTC::LumoraVideoStreamTypeBig;
constexpr char kPngThreadName[] = "png_encode";

// A fault on a helper (a stack overflow included) still leaves a crash dump.
void OnPngThreadStart() {
  qv::platform::SetCurrentThreadName(kPngThreadName);
  qv::platform::PrepareCrashDumpThread();
}

// A JavaScript string of the text (latin1: the base64 pictures are ASCII);
// "" and an error line when JavaScript cannot hold it, never an empty value.
napi_value StringOf(napi_env env, const std::string& text, bool latin1, const char* what) {
  napi_value value = nullptr;
  const napi_status status = latin1 ? napi_create_string_latin1(env, text.data(), text.size(), &value)
                                    : napi_create_string_utf8(env, text.data(), text.size(), &value);
  if (status == napi_ok && value != nullptr) return value;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  ADDON_LOG_ERROR("getScreenCaptureSources {} ({} bytes) not passed, given as empty text", what, text.size());
  value = nullptr;
  napi_create_string_latin1(env, "", 0, &value);
  return value;
}

Napi::Value SourcesToJs(Napi::Env env, const std::vector<lumora_addon::CaptureSourceText>& sources) {
  Napi::Array array = Napi::Array::New(env, sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& s = sources[i];
    Napi::Object object = Napi::Object::New(env);
    object.Set("sourceName", Napi::Value(env, StringOf(env, s.name, false, "sourceName")));
    object.Set("sourceId", Napi::Number::New(env, s.id));
    object.Set("sourceType", Napi::Number::New(env, s.type));
    object.Set("thumbBase64", Napi::Value(env, StringOf(env, s.thumb_base64, true, "thumbBase64")));
    object.Set("iconBase64", Napi::Value(env, StringOf(env, s.icon_base64, true, "iconBase64")));
    array.Set(static_cast<uint32_t>(i), object);
  }
  return array;
}

// x + w without signed overflow: the sum wraps as the engine's 32-bit
// arithmetic would.
int32_t WrappingSum(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

Napi::Value LumoraRtcObjectWrap::getScreenCaptureSources(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  LumoraRTC::LumoraSize thumb_size;
  LumoraRTC::LumoraSize icon_size;
  thumb_size.cx = args.Int(1);
  thumb_size.cy = args.Int(2);
  icon_size.cx = args.Int(3);
  icon_size.cy = args.Int(4);
  if (!args.ok()) return env.Undefined();
  std::optional<std::vector<lumora_addon::CaptureSourceText>> sources;
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("getScreenCaptureSources thum_cx:{},thum_cy:{},icon_cx:{},icon_cy:{}", thumb_size.cx, thumb_size.cy,
                   icon_size.cx, icon_size.cy);
    LumoraRTC::ILumoraScreenCaptureSourceList* list = rtc->getScreenCaptureSources(thumb_size, icon_size);
    if (list == nullptr) {
      ADDON_LOG_INFO("end");
      return;
    }
    lumora_addon::EncodeOptions options;
    options.on_thread_start = &OnPngThreadStart;
    sources = lumora_addon::ReadCaptureSources(list, options);
  });
  if (!sources) return env.Undefined();
  Napi::Value result = SourcesToJs(env, *sources);
  ADDON_LOG_INFO("end");
  return result;
}

Napi::Value LumoraRtcObjectWrap::selectScreenCaptureTarget(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t source_id = args.Int(1);
  const int32_t source_type = args.Int(2);
  const bool highlight = args.Bool(3);
  const bool captures_cursor = args.Bool(4);
  const int32_t x = args.Int(5);
  const int32_t y = args.Int(6);
  const int32_t w = args.Int(7);
  const int32_t h = args.Int(8);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO(
        "selectScreenCaptureTarget sourceId:{},sourceType:{},highlight:{},capturesCursor:{},x:{},y:{},w:{},h:{}",
        source_id, source_type, highlight, captures_cursor, x, y, w, h);
    LumoraRTC::ScreenCaptureSourceInfo source;
    source.type = source_type;
    source.id = source_id;
    LumoraRTC::LumoraRect rect;
    rect.left = x;
    rect.top = y;
    rect.right = WrappingSum(x, w);
    rect.bottom = WrappingSum(y, h);
    LumoraRTC::ScreenCaptureProperties properties;
    properties.capturesCursor = captures_cursor;
    properties.highlight = highlight;
    properties.enableCaptureChildWindow = true;
    properties.highlightColor = 0;
    properties.highlightWidth = 0;
    properties.enableCaptureSubWindow = false;
    rtc->selectScreenCaptureTarget(source, rect, properties);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::startScreenCapture(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t rend_hwnd = args.Int(1);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("startScreenCapture rendHwnd:{}", rend_hwnd);
    const LumoraRTC::VideoEncoderParams defaults;  // 108, 0, 15, 550, 200, 550, false
    rtc->startScreenCapture(rend_hwnd, kScreenCaptureStream, &defaults);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::stopScreenCapture(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("stopScreenCapture !");
    rtc->stopScreenCapture(kStopScreenCaptureStream);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::addExcludedShareWindow(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t hwnd = args.Int(1);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("addExcludedShareWindow hwnd:{}!", hwnd);
    rtc->addExcludedShareWindow(hwnd);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::removeExcludedShareWindow(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!EngineAlive()) return env.Undefined();
  JsArgs args = ArgsOfCall(info);
  const int32_t hwnd = args.Int(1);
  if (!args.ok()) return env.Undefined();
  WithEngine([&](Engine* rtc) {
    ADDON_LOG_INFO("removeExcludedShareWindow hwnd:{}!", hwnd);
    rtc->removeExcludedShareWindow(hwnd);
  });
  return env.Undefined();
}

Napi::Value LumoraRtcObjectWrap::removeAllExcludedShareWindows(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  WithEngine([&](Engine*) {
    // The engine interface has no call for this; the windows added stay excluded.
    ADDON_LOG_INFO("removeAllExcludedShareWindows !");
  });
  return env.Undefined();
}
