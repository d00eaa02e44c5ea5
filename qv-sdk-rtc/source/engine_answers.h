// What the stand-in answers to value-returning calls; set by tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_control.h"

namespace qv_engine_control {

inline constexpr const char* kDefaultSdkVersion = "9.4.0.1";

class EngineAnswers {
 public:
  EngineAnswers();

  int Set(const std::string& operation, const Value& value);
  void Restore();

  int32_t IntAnswer(const std::string& operation) const;
  bool MatrixSupport() const;
  // Stays valid until the version is set again.
  const char* SdkVersion() const;

  void SetDevices(int32_t type, std::optional<std::vector<DeviceEntry>> devices);
  std::optional<std::vector<DeviceEntry>> Devices(int32_t type) const;
  void SetCurrent(int32_t type, std::optional<DeviceEntry> device);
  std::optional<DeviceEntry> Current(int32_t type) const;
  void SetSources(std::optional<std::vector<SourceEntry>> sources);
  // Shared and never changed once set (pictures can be large); null when
  // getScreenCaptureSources returns null.
  std::shared_ptr<const std::vector<SourceEntry>> Sources() const;

 private:
  void RestoreLocked();

  mutable std::mutex mu_;
  std::map<std::string, int32_t> ints_;
  bool matrix_support_ = true;
  std::optional<std::string> sdk_version_;
  std::map<int32_t, std::optional<std::vector<DeviceEntry>>> devices_;
  std::map<int32_t, DeviceEntry> current_;
  std::shared_ptr<const std::vector<SourceEntry>> sources_;
};

}  // namespace qv_engine_control
