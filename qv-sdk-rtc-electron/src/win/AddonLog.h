// Logging on the add-on's one named logger, with the call's source location.
//
// Every text argument of a line (a std::string, a string_view, a C string:
// a caller's argument, an engine's text, an error's message) is written as
// qv_framework::PeerText writes it: at most 512 bytes, then its length, with
// control characters escaped. So nobody outside decides how long a line is or
// where it ends, and no call site has to remember it. Numbers and bools are
// written as they are. A null C string is written as "".
#pragma once

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/log_text.h"
#include "utils/spdlog/logger_helper.h"

inline const std::string& AddonLoggerName() {
  // Never destroyed: engine threads may still log while the process exits.
  static const std::string* const name = new std::string("LumoraRtcObjectWrap");
  return *name;
}

namespace lumora_addon {

// A text argument of a log line; formatted bounded (see above).
struct LogText {
  std::string_view text;
};

// What a log line's argument is formatted as: texts become LogText, every
// other value stays itself.
template <typename T>
decltype(auto) LogArg(const T& value) {
  using Plain = std::decay_t<T>;
  if constexpr (std::is_same_v<Plain, char*> || std::is_same_v<Plain, const char*>) {
    const char* text = value;
    return LogText{text != nullptr ? std::string_view(text) : std::string_view()};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return LogText{std::string_view(value)};
  } else {
    return (value);
  }
}

template <typename T>
using LogArgType = std::decay_t<decltype(LogArg(std::declval<const T&>()))>;

// One line: the format is checked at compile time against the arguments as
// they are formatted.
template <typename... Args>
void WriteLogLine(const std::shared_ptr<spdlog::logger>& logger, spdlog::source_loc where,
                  spdlog::level::level_enum level, fmt::format_string<LogArgType<Args>...> format,
                  const Args&... args) {
  logger->log(where, level, fmt::runtime(fmt::string_view(format)), LogArg(args)...);
}

}  // namespace lumora_addon

template <>
struct fmt::formatter<lumora_addon::LogText> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const lumora_addon::LogText& value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qv_framework::PeerText(value.text), ctx);
  }
};

#define ADDON_LOG_AT(lvl, ...)                                                                                    \
  do {                                                                                                            \
    auto addon_log_logger_ = ::qv_framework::GetLogger(AddonLoggerName());                                        \
    const auto addon_log_level_ = static_cast<spdlog::level::level_enum>(lvl);                                    \
    if (addon_log_logger_->should_log(addon_log_level_)) {                                                        \
      ::lumora_addon::WriteLogLine(addon_log_logger_,                                                             \
                                   spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)},    \
                                   addon_log_level_, __VA_ARGS__);                                                \
    }                                                                                                             \
  } while (0)

#define ADDON_LOG_DEBUG(...) ADDON_LOG_AT(::qv_framework::kLogLevelDebug, __VA_ARGS__)
#define ADDON_LOG_INFO(...) ADDON_LOG_AT(::qv_framework::kLogLevelInfo, __VA_ARGS__)
#define ADDON_LOG_WARN(...) ADDON_LOG_AT(::qv_framework::kLogLevelWarn, __VA_ARGS__)
#define ADDON_LOG_ERROR(...) ADDON_LOG_AT(::qv_framework::kLogLevelError, __VA_ARGS__)
