// Result codes of the stand-in engine's control interface.
#pragma once

namespace qv_engine_control {

inline constexpr int kOk = 0;
inline constexpr int kErrUnknownCallback = -1;   // no callback operation of that name or slot
inline constexpr int kErrBadArgument = -2;       // an argument cannot become the operation's type
inline constexpr int kErrNoInstance = -3;        // no engine instance exists
inline constexpr int kErrNoTarget = -4;          // no callback object / render callback registered
inline constexpr int kErrBadPlan = -5;           // a burst or frame description is unusable
inline constexpr int kErrThreadStart = -6;       // an engine thread could not be started

}  // namespace qv_engine_control
