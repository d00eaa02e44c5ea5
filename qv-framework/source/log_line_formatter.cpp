#include "log_line_formatter.h"

#include <spdlog/details/fmt_helper.h>
#include <spdlog/details/os.h>

#include <cstring>

#include "utils/spdlog/logger_helper.h"

namespace qv_framework {

namespace {

namespace fmt_helper = spdlog::details::fmt_helper;

void Append(const char* text, spdlog::memory_buf_t& dest) { dest.append(text, text + std::strlen(text)); }

// What %s prints: the file's name after its last "/".
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void LogLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const auto since_epoch = msg.time.time_since_epoch();
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  if (!cached_ || second != cached_second_) {
    const std::tm local = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(msg.time));
    spdlog::memory_buf_t text;
    text.push_back('[');
    fmt_helper::pad2(local.tm_year % 100, text);
    text.push_back('-');
    fmt_helper::pad2(local.tm_mon + 1, text);
    text.push_back('-');
    fmt_helper::pad2(local.tm_mday, text);
    text.push_back(' ');
    fmt_helper::pad2(local.tm_hour, text);
    text.push_back(':');
    fmt_helper::pad2(local.tm_min, text);
    text.push_back(':');
    fmt_helper::pad2(local.tm_sec, text);
    // Items out of their two-digit range (never for real dates) are not cached.
    cached_ = text.size() == kDateTimeLength;
    if (!cached_) {
      dest.append(text.data(), text.data() + text.size());
    } else {
      std::memcpy(date_time_, text.data(), kDateTimeLength);
      cached_second_ = second;
    }
  }
  // The fixed-size items are put together here and appended at once.
  char head[kDateTimeLength + 8];
  size_t at = 0;
  if (cached_) {
    std::memcpy(head, date_time_, kDateTimeLength);
    at = kDateTimeLength;
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(second);
  const auto ms = static_cast<uint32_t>(millis.count());
  if (ms < 1000) {
    head[at++] = '.';
    head[at++] = static_cast<char>('0' + ms / 100);
    head[at++] = static_cast<char>('0' + ms / 10 % 10);
    head[at++] = static_cast<char>('0' + ms % 10);
    head[at++] = ']';
    head[at++] = '[';
    dest.append(head, head + at);
  } else {
    dest.append(head, head + at);
    dest.push_back('.');
    fmt_helper::pad3(ms, dest);
    Append("][", dest);
  }
  fmt_helper::append_string_view(msg.logger_name, dest);
  // "][" thread id "][" level "] : ": at most 2 + 20 + 2 + 7 + 4 characters.
  char middle[40];
  char* out = middle;
  *out++ = ']';
  *out++ = '[';
  const fmt::format_int thread_id(msg.thread_id);
  std::memcpy(out, thread_id.data(), thread_id.size());
  out += thread_id.size();
  *out++ = ']';
  *out++ = '[';
  const char* level = LevelName(static_cast<int>(msg.level));
  const size_t level_length = std::strlen(level);
  std::memcpy(out, level, level_length);
  out += level_length;
  std::memcpy(out, "] : ", 4);
  out += 4;
  dest.append(middle, out);
  fmt_helper::append_string_view(msg.payload, dest);
  // A line without a source location (line 0) shows neither file nor line.
  if (msg.source.empty()) {
    Append(" [:]", dest);
  } else {
    Append(" [", dest);
    Append(BaseName(msg.source.filename), dest);
    const fmt::format_int line(msg.source.line);
    char tail[24];
    tail[0] = ':';
    std::memcpy(tail + 1, line.data(), line.size());
    tail[line.size() + 1] = ']';
    dest.append(tail, tail + line.size() + 2);
  }
  Append(spdlog::details::os::default_eol, dest);
}

std::unique_ptr<spdlog::formatter> LogLineFormatter::clone() const { return std::make_unique<LogLineFormatter>(); }

}  // namespace qv_framework
