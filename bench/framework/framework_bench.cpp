/*
 * Times the framework's queues, trace ids, JSON output and logging with Google Benchmark, one
 * function per operation. Each function prepares its data before the `state` loop, so that only
 * the loop body is measured. The library picks the iteration count and may call a function several
 * times, so state kept outside the function, such as logger levels and sinks, carries over between
 * calls.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "CEventBuffer.h"
#include "utils/json_helper.h"
#include "utils/spdlog/logger_helper.h"
#include "utils/string_convert.h"
#include "utils/sync_queue.h"
#include "utils/task_message.h"

namespace {

using MessagePtr = std::shared_ptr<qv_framework::TaskMessage>;

// One thread pushing and popping: the cost of the lock and deque per element.
void BM_SyncQueuePushPop(benchmark::State& state) {
  qv_framework::SyncQueue<MessagePtr> q;
  auto message = std::make_shared<qv_framework::TaskMessage>();
  MessagePtr out;
  for (auto _ : state) {
    q.Push(message);
    q.Pop(out, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncQueuePushPop);

// A producer thread against the consumer: hand-over throughput.
void BM_SyncQueueHandOver(benchmark::State& state) {
  qv_framework::SyncQueue<int> q;
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    // A new thread starts and is joined in every iteration; its cost is spread over the `batch`
    // elements.
    std::thread producer([&] {
      for (int64_t i = 0; i < batch; ++i) q.Push(static_cast<int>(i));
    });
    int out = 0;
    // As many pops as pushes, so one iteration's elements are not left for the next.
    for (int64_t i = 0; i < batch; ++i) q.Pop(out);
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
// Wall time, because the default CPU time covers only the consumer's thread and would miss the
// producer's work.
BENCHMARK(BM_SyncQueueHandOver)->Arg(100000)->UseRealTime();

struct Record {
  std::string name;
  int value = 0;
  int32_t seq = 0;
};

void BM_EventBufferPutGet(benchmark::State& state) {
  helper::CEventBuffer<Record> buffer;
  // At 20 characters the name exceeds the 15 that libstdc++ stores inside a std::string, so
  // copying the record also allocates.
  Record in{"onUserVideoAvailable", 1, 0};
  Record out;
  for (auto _ : state) {
    buffer.Put(in);
    buffer.Get(out, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventBufferPutGet);

void BM_CreateTraceId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv_framework::CreateTraceId());
}
BENCHMARK(BM_CreateTraceId);

void BM_JsonToString(benchmark::State& state) {
  Json::Value v;
  v["desc"] = "";
  v["extra"] = "";
  v["sessionId"] = "****";
  v["srcip"] = "127.0.0.1";
  v["status"] = "login success";
  for (auto _ : state) benchmark::DoNotOptimize(qv_framework::JsonToString(v));
}
BENCHMARK(BM_JsonToString);

// A logging site whose level is off: lookup by name and the level test.
void BM_LogSiteFiltered(benchmark::State& state) {
  qv_framework::SetLoggerLevel("bench|trans", "none");
  for (auto _ : state) QV_LOG_DEBUG("bench|trans", "[{}] filtered {}", "tag", 1);
}
BENCHMARK(BM_LogSiteFiltered);

// A line formatted with the system pattern into a sink that drops it.
void BM_LogSiteFormatted(benchmark::State& state) {
  class Null : public spdlog::sinks::sink {
   public:
    void log(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      benchmark::DoNotOptimize(buf.size());
    }
    void flush() override {}
    // Ignored, so a pattern set later cannot replace the formatter under test.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override { formatter_ = std::move(f); }
    std::unique_ptr<spdlog::formatter> formatter_;
  };
  auto sink = std::make_shared<Null>();
  // Must come before the sink is attached: log() dereferences `formatter_` without a check.
  sink->set_formatter(qv_framework::MakeLogFormatter());
  qv_framework::AddLoggerSink("bench-fmt", sink);
  qv_framework::SetLoggerLevel("bench-fmt", "info");
  for (auto _ : state) QV_LOG_INFO("bench-fmt", "[{}] sent {} bytes", "0x1234", 42);
  // Detached because a repeated call attaches a new sink, and leftovers could add their formatting
  // to its timing.
  qv_framework::RemoveLoggerSink("bench-fmt", sink);
}
BENCHMARK(BM_LogSiteFormatted);

}  // namespace

BENCHMARK_MAIN();
