// The reference of the event-latency benchmark: a bare thread-safe-function
// hop. Threads of this add-on, paced like the stand-in engine's bursts, take
// a CLOCK_MONOTONIC timestamp and hand it straight to a JavaScript function
// through one thread-safe function (non-blocking calls, no queue limit):
// exactly the last hop of the add-on's event path, without its event queue
// and callback thread. The pacing is the bursts' own (timer slack 1 ns, the
// last 20 us before each event spent yielding), so that both sides spend the
// same CPU on pacing; the control add-on's startBareHop paces by sleeping
// only, which suits frame benchmarks but not this comparison.
//
//   start({threads, perThread, ratePerSec}, fn)  fn(tsBigInt) per event
//   wait()                                       joins the threads
#include <napi.h>

#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr double kNanosPerSecond = 1e9;
constexpr unsigned long kTimerSlackNs = 1;
constexpr std::chrono::microseconds kSpinBeforeDue(20);

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Hop {
  napi_threadsafe_function tsfn = nullptr;
  std::vector<std::thread> threads;
};

// One run at a time, started and waited for on the JavaScript thread.
std::unique_ptr<Hop> g_hop;

void CallJs(napi_env env, napi_value fn, void*, void* data) {
  const uint64_t ts = reinterpret_cast<uintptr_t>(data);
  if (env == nullptr || fn == nullptr) return;
  napi_value arg, undefined;
  napi_create_bigint_uint64(env, ts, &arg);
  napi_get_undefined(env, &undefined);
  napi_call_function(env, undefined, fn, 1, &arg, nullptr);
}

void Run(napi_threadsafe_function tsfn, int thread, int threads, int per_thread, double rate,
         std::chrono::steady_clock::time_point start) {
  using std::chrono::nanoseconds;
  const bool paced = rate > 0.0;
  if (paced) prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
  const double interval_ns = paced ? threads * kNanosPerSecond / rate : 0.0;
  const double offset_ns = paced ? thread * kNanosPerSecond / rate : 0.0;
  for (int i = 0; i < per_thread; ++i) {
    if (paced) {
      auto due = start + nanoseconds(static_cast<int64_t>(offset_ns + i * interval_ns));
      std::this_thread::sleep_until(due - kSpinBeforeDue);
      while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
    }
    const uintptr_t ts = NowNs();
    if (napi_call_threadsafe_function(tsfn, reinterpret_cast<void*>(ts), napi_tsfn_nonblocking) != napi_ok) break;
  }
  napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

Napi::Value Start(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (g_hop || !info[0].IsObject() || !info[1].IsFunction()) {
    Napi::TypeError::New(env, "start({threads, perThread, ratePerSec}, fn), one run at a time")
        .ThrowAsJavaScriptException();
    return env.Undefined();
  }
  Napi::Object plan = info[0].As<Napi::Object>();
  const int threads = plan.Get("threads").ToNumber().Int32Value();
  const int per_thread = plan.Get("perThread").ToNumber().Int32Value();
  const double rate = plan.Get("ratePerSec").ToNumber().DoubleValue();
  if (threads < 1 || threads > 256 || per_thread < 0) {
    Napi::RangeError::New(env, "bad plan").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  auto hop = std::make_unique<Hop>();
  napi_value name = Napi::String::New(env, "tsfn_hop");
  if (napi_create_threadsafe_function(env, info[1], nullptr, name, 0, threads, nullptr, nullptr,
                                      nullptr, &CallJs, &hop->tsfn) != napi_ok) {
    Napi::Error::New(env, "thread-safe function refused").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    hop->threads.emplace_back(&Run, hop->tsfn, t, threads, per_thread, rate, start);
  }
  g_hop = std::move(hop);
  return env.Undefined();
}

Napi::Value Wait(const Napi::CallbackInfo& info) {
  if (g_hop) {
    for (auto& t : g_hop->threads) t.join();
    g_hop.reset();
  }
  return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("start", Napi::Function::New(env, Start, "start"));
  exports.Set("wait", Napi::Function::New(env, Wait, "wait"));
  return exports;
}

}  // namespace

NODE_API_MODULE(qv_bench_tsfn_hop, Init)
