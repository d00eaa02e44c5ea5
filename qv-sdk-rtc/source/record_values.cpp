/*
 * Turns the engine's parameter structs into Value records, so that a recorded call can be
 * inspected after its arguments are gone. Each struct field is stored under its own name, with the
 * Value kind chosen to fit the field. The overloads taking a pointer turn null into Value::Null(),
 * while those taking a reference produce a record in every case. StandInCloud calls them while
 * building the argument list of a recorded call.
 */
#include "record_values.h"

namespace qv_engine_control {

// A null pointer stays distinct from a struct whose fields are empty. The chained Add calls fill r
// itself, which is why r can be returned afterwards.
Value RecordOf(const LumoraRTC::EnterRoomParams* p) {
  if (p == nullptr) return Value::Null();
  Value r = Value::Record();
  r.Add("sdkAppId", Value::Text(p->sdkAppId))
      .Add("userId", Value::Text(p->userId))
      .Add("userSig", Value::Text(p->userSig))
      .Add("appKey", Value::Text(p->appKey))
      .Add("role", Value::Int(p->role))
      .Add("roomId", Value::Text(p->roomId))
      .Add("timeoutSec", Value::Int(p->timeoutSec))
      .Add("businessInfo", Value::Text(p->businessInfo))
      .Add("recordMode", Value::Int(p->recordMode))
      .Add("streamMode", Value::Int(p->streamMode))
      .Add("serverUrl", Value::Text(p->serverUrl))
      .Add("enableDebug", Value::Bool(p->enableDebug));
  return r;
}

// The frame rate and bitrates go in as unsigned values, the resolution and its mode as signed
// ones. No value is checked or adjusted, so a minimum above the maximum is recorded as given.
Value RecordOf(const LumoraRTC::VideoEncoderParams* p) {
  if (p == nullptr) return Value::Null();
  Value r = Value::Record();
  r.Add("videoResolution", Value::Int(p->videoResolution))
      .Add("resMode", Value::Int(p->resMode))
      .Add("videoFps", Value::UInt(p->videoFps))
      .Add("videoBitrate", Value::UInt(p->videoBitrate))
      .Add("minVideoBitrate", Value::UInt(p->minVideoBitrate))
      .Add("maxVideoBitrate", Value::UInt(p->maxVideoBitrate))
      .Add("enableAdjustRes", Value::Bool(p->enableAdjustRes));
  return r;
}

// With a null pointer the recorded call still has one argument, a null value, so the argument
// count does not change.
Value RecordOf(const LumoraRTC::LocalRenderParams* p) {
  if (p == nullptr) return Value::Null();
  Value r = Value::Record();
  r.Add("rotation", Value::Int(p->rotation))
      .Add("fill_mode", Value::Int(p->fill_mode))
      .Add("mirror_type", Value::Int(p->mirror_type));
  return r;
}

Value RecordOf(const LumoraRTC::SpeedTestParams& p) {
  Value r = Value::Record();
  r.Add("sdkAppId", Value::Text(p.sdkAppId))
      .Add("userId", Value::Text(p.userId))
      .Add("userSig", Value::Text(p.userSig))
      .Add("roomId", Value::Text(p.roomId))
      .Add("platform", Value::Text(p.platform))
      .Add("serverUrl", Value::Text(p.serverUrl))
      .Add("expectedUpBandwidth", Value::Int(p.expectedUpBandwidth))
      .Add("expectedDownBandwidth", Value::Int(p.expectedDownBandwidth));
  return r;
}

// Serves both the thumbnail and the icon size of getScreenCaptureSources; the argument position
// tells them apart.
Value RecordOf(const LumoraRTC::LumoraSize& s) {
  Value r = Value::Record();
  r.Add("cx", Value::Int(s.cx)).Add("cy", Value::Int(s.cy));
  return r;
}

// Keeps the four edges as passed. A rectangle whose right edge lies left of its left edge is
// neither swapped nor rejected.
Value RecordOf(const LumoraRTC::LumoraRect& rect) {
  Value r = Value::Record();
  r.Add("left", Value::Int(rect.left))
      .Add("top", Value::Int(rect.top))
      .Add("right", Value::Int(rect.right))
      .Add("bottom", Value::Int(rect.bottom));
  return r;
}

namespace {

// Records the address and the stated sizes but not the pixels. The buffer is not read, so a null
// buffer or a length larger than the real data does no harm here.
Value ImageOf(const LumoraRTC::LumoraImageBuffer& image) {
  Value r = Value::Record();
  r.Add("buffer", Value::Pointer(image.buffer))
      .Add("length", Value::Int(image.length))
      .Add("width", Value::UInt(image.width))
      .Add("height", Value::UInt(image.height));
  return r;
}

}  // namespace

// The two images become nested records. The name is text and is read here, so its pointer must
// still be valid, unlike the image buffers, which are recorded by address.
Value RecordOf(const LumoraRTC::ScreenCaptureSourceInfo& s) {
  Value r = Value::Record();
  r.Add("type", Value::Int(s.type))
      .Add("id", Value::Int(s.id))
      .Add("name", Value::Text(s.name))
      .Add("thumbnail", ImageOf(s.thumbnail))
      .Add("icon", ImageOf(s.icon))
      .Add("isMinimizeWindow", Value::Bool(s.isMinimizeWindow))
      .Add("isMainScreen", Value::Bool(s.isMainScreen));
  return r;
}

// The highlight colour and width are recorded even when highlight is false.
Value RecordOf(const LumoraRTC::ScreenCaptureProperties& p) {
  Value r = Value::Record();
  r.Add("capturesCursor", Value::Bool(p.capturesCursor))
      .Add("highlight", Value::Bool(p.highlight))
      .Add("enableCaptureChildWindow", Value::Bool(p.enableCaptureChildWindow))
      .Add("highlightColor", Value::Int(p.highlightColor))
      .Add("highlightWidth", Value::Int(p.highlightWidth))
      .Add("enableCaptureSubWindow", Value::Bool(p.enableCaptureSubWindow));
  return r;
}

}  // namespace qv_engine_control
