// Device texts for JavaScript in json11's form: one device as
// {"deviceId": "...", "deviceName": "..."}, a list as an array of those in
// the engine's order ("[]" for none). Null engine texts read as "".
#pragma once

#include <string>

#include "ILumoraDeviceManager.h"

namespace lumora_addon {

// Reads index 0 while the index is below getCount (asked again after every
// element, at most kMaxDeviceListElements), then releases the list once.
// The caller checks for null.
std::string DeviceListJson(LumoraRTC::ILumoraDeviceCollection* list);

// Reads name and id, then releases the description once. The caller checks
// for null.
std::string DeviceInfoJson(LumoraRTC::ILumoraDeviceInfo* device);

// The object text of one device.
std::string DeviceJson(const char* name, const char* id);

inline constexpr unsigned kMaxDeviceListElements = 65536;

}  // namespace lumora_addon
