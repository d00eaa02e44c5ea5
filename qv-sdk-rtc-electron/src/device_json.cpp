/*
 * Builds the device texts by copying the engine's strings into JsonValue objects and dumping them.
 * The list and info readers finish the text before they release the engine object, so the returned
 * string does not depend on it.
 */
#include "device_json.h"

#include "json_text.h"

namespace lumora_addon {
namespace {

// Object is a sorted map, so "deviceId" is written before "deviceName" whatever the order given
// here.
JsonValue DeviceObject(const char* name, const char* id) {
  // JsonValue reads a null text as "".
  return JsonValue(JsonValue::Object{{"deviceName", JsonValue(name)}, {"deviceId", JsonValue(id)}});
}

}  // namespace

std::string DeviceJson(const char* name, const char* id) { return DeviceObject(name, id).Dump(); }

std::string DeviceListJson(LumoraRTC::ILumoraDeviceCollection* list) {
  JsonValue::Array devices;
  for (uint32_t i = 0; i < list->getCount() && i < kMaxDeviceListElements; ++i) {
    // Copied before the next call: an engine text may live only until then.
    JsonValue name(list->getDeviceName(i));
    JsonValue id(list->getDeviceId(i));
    devices.push_back(JsonValue(JsonValue::Object{{"deviceName", std::move(name)}, {"deviceId", std::move(id)}}));
  }
  std::string text = JsonValue(std::move(devices)).Dump();
  list->release();
  return text;
}

std::string DeviceInfoJson(LumoraRTC::ILumoraDeviceInfo* device) {
  JsonValue name(device->getDeviceName());
  JsonValue id(device->getDeviceId());
  std::string text =
      JsonValue(JsonValue::Object{{"deviceName", std::move(name)}, {"deviceId", std::move(id)}}).Dump();
  device->release();
  return text;
}

}  // namespace lumora_addon
