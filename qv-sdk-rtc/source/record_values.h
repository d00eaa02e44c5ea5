// Deep copies of the engine's parameter records as recorded values.
#pragma once

#include "ILumoraRTCCloud.h"
#include "engine_control.h"

namespace qv_engine_control {

Value RecordOf(const LumoraRTC::EnterRoomParams* p);
Value RecordOf(const LumoraRTC::VideoEncoderParams* p);
Value RecordOf(const LumoraRTC::LocalRenderParams* p);
Value RecordOf(const LumoraRTC::SpeedTestParams& p);
Value RecordOf(const LumoraRTC::LumoraSize& s);
Value RecordOf(const LumoraRTC::LumoraRect& r);
Value RecordOf(const LumoraRTC::ScreenCaptureSourceInfo& s);
Value RecordOf(const LumoraRTC::ScreenCaptureProperties& p);

}  // namespace qv_engine_control
