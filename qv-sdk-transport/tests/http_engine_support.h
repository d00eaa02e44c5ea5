// Shared helpers of the HTTP engine tests.
#pragma once

#include <json/json.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http/libevent/http_client_manager.h"

namespace libevent_http::testing {

struct Outcome {
  int code = -1;
  std::string report;
  std::string body;
  std::thread::id thread;
  std::string thread_name;  // as the system shows it (15 characters at most)
};

// Collects completions; every wait has a deadline.
class Completions {
 public:
  // The callback holds a bare pointer to this object, which must outlive the requests using it.
  // One object serves many requests: each call appends one Outcome.
  HttpCompletion Callback() {
    return [this](int code, const std::string& report, const std::string& body) {
      // Linux thread names need at most 16 bytes with the terminator; the zeroed array reads as an
      // empty name if the call fails.
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(mutex_);
      outcomes_.push_back({code, report, body, std::this_thread::get_id(), name});
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // More than count passes too, so a duplicate completion shows only in Count() afterwards.
    return cv_.wait_for(lock, timeout, [&] { return outcomes_.size() >= count; });
  }
  std::vector<Outcome> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

// A bare quoted string is accepted as a whole document too, so asString() on the result gives its
// text.
inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

}  // namespace libevent_http::testing
