// A text that one thread may replace while others read it (the object tags
// that start every log line).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace qv_transport_sdk {

// An object's tag: its address as upper-case hexadecimal digits, padded to
// the width of a pointer (the form the logs of this system have always had).
inline std::string MakeObjectTag(const void* object) {
  char text[2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
  return text;
}

class LockedText {
 public:
  LockedText() = default;
  explicit LockedText(std::string text) : text_(std::move(text)) {}
  LockedText(const LockedText&) = delete;
  LockedText& operator=(const LockedText&) = delete;

  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace qv_transport_sdk
