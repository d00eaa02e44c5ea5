// Encode and decode of access-server frames, allocations per encoded and per
// received frame (the receive thread's reused message beside a new message
// per frame), and the cost of handing a request through the send queue to
// the send thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "MsgLite.pb.h"
#include "frame_codec.h"
#include "network_seam.h"
#include "recv_decode_slot.h"
#include "service_core.h"

namespace {

// Program-wide count of calls to operator new, from whichever thread makes them. It is never
// reset: a benchmark reads it before and after the code of interest and adds up the differences.
// Relaxed order is enough for a plain tally that guards no other data.
std::atomic<uint64_t> gAllocations{0};

}  // namespace

// Counting allocator for the whole program (malloc-backed, so the pairs match).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted there, once.
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qv_transport_sdk;

comm::MsgLite MakeMessage(size_t bodySize) {
  comm::MsgLite message;
  // BM_ReceivePath registers its callback for this same type, 20, and its frames are built from
  // this message. The two numbers have to change together, or its wait is for frames that never
  // reach the callback.
  message.mutable_header()->set_msgtype(20);
  message.mutable_header()->set_serialnumber(12345);
  message.mutable_header()->set_traceid("0123456789ABCDEF0123456789ABCDEF");
  message.mutable_body()->set_subtype(3);
  message.mutable_body()->set_data(std::string(bodySize, 'd'));
  return message;
}

void BM_Encode(benchmark::State& state) {
  const comm::MsgLite message = MakeMessage(static_cast<size_t>(state.range(0)));
  uint64_t allocations = 0;
  for (auto _ : state) {
    FrameBuffer frame;
    // Read after the frame buffer is constructed, so the count covers EncodeFrame alone, while the
    // time covers the buffer's construction and destruction too.
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(EncodeFrame(frame, &message));
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  // Throughput counts body bytes only; the header fields and the length prefix are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Decode(benchmark::State& state) {
  const comm::MsgLite message = MakeMessage(static_cast<size_t>(state.range(0)));
  FrameBuffer frame;
  EncodeFrame(frame, &message);
  for (auto _ : state) {
    // A fresh message per iteration, so its construction and destruction are part of the decode
    // time.
    comm::MsgLite decoded;
    benchmark::DoNotOptimize(DecodeFrame(&decoded, frame.data(), static_cast<int32_t>(frame.length())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EncodeDecode(benchmark::State& state) {
  const comm::MsgLite message = MakeMessage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FrameBuffer frame;
    EncodeFrame(frame, &message);
    comm::MsgLite decoded;
    benchmark::DoNotOptimize(DecodeFrame(&decoded, frame.data(), static_cast<int32_t>(frame.length())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Counts the frames the send thread hands over.
class CountingNetwork : public NetworkSeam {
 public:
  bool IsConnected() override { return true; }
  LoginStatus GetLoginStatus() override { return LOGIN_STATUS_SUCCESS; }
  // Counts frames, not calls: the send thread writes the frames already
  // queued in one call.
  int SendData(const char* data, int length) override {
    uint64_t frames = 0;
    // Each pass reads one length prefix and skips that many bytes. The prefix holds seven bits per
    // byte, lowest first, with the top bit set while more follow: 0xAC 0x02 gives 44 + (2 << 7) =
    // 300. The shift limit of 35 ends a prefix after five bytes. No state is kept between calls,
    // so the data has to begin at a frame boundary.
    for (int at = 0; at < length; ++frames) {
      uint32_t size = 0;
      for (int shift = 0; at < length && shift < 35; shift += 7) {
        const auto byte = static_cast<uint8_t>(data[at++]);
        size |= static_cast<uint32_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
      }
      at += static_cast<int>(size);
    }
    // fetch_add returns the old total, so the frames of this call are added again to compare the
    // new one. The total changes outside the mutex; taking the mutex before notifying keeps the
    // wake-up from falling between the waiter's check and its sleep, where it would be lost.
    if (written.fetch_add(frames) + frames >= target.load()) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
    return 0;
  }
  void onRecvHeartBeatResp() override {}
  void onRecvHeartBeatTimeOutNotify() override {}
  void onRecvHeartBeatSendErrorNotify(int) override {}
  int onRecvTransportSDKMsg(const TransportResponse*) override { return 0; }

  // Running total over the life of the object. The target is an absolute value on the same scale,
  // so successive batches of 256 wait for 256, 512 and so on.
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> target{0};
  std::mutex mu;
  std::condition_variable cv;
};

// SerializeSendMsg on the caller's thread until the send thread has written
// the frame: build, compress (off), encode, queue, pop, write.
void BM_SendQueueHandOff(benchmark::State& state) {
  // Declared before the core, which is given its address, so that it is destroyed after the core.
  CountingNetwork net;
  ServiceCore core("bench-codec|trans", "BENCH");
  core.SetNetwork(&net);
  core.Init();
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  constexpr uint64_t kBatch = 256;
  for (auto _ : state) {
    // Set before the first request of the batch. Read later, the total could already include some
    // of these frames, and the target would then lie beyond what is ever sent, leaving the wait
    // below without an end.
    net.target = net.written.load() + kBatch;
    for (uint64_t i = 0; i < kBatch; ++i) {
      uint32_t serial = 0;
      core.SerializeSendMsg(&serial, "TRACE", 20, 3, body.data(), static_cast<uint32_t>(body.size()),
                            nullptr, false, 0, nullptr, false, nullptr, nullptr);
    }
    std::unique_lock<std::mutex> lock(net.mu);
    // Returns at once if the send thread has already reached the target. An iteration thus lasts
    // until the whole batch is written, not merely queued.
    net.cv.wait(lock, [&] { return net.written.load() >= net.target.load(); });
  }
  core.UnInit();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// A response as a server sends it: type, serial number, reason and trace id;
// sub type, data and a 64-bit value.
std::vector<uint8_t> ServerFrame(size_t bodySize, uint32_t serial) {
  comm::MsgLite message = MakeMessage(bodySize);
  message.mutable_header()->set_serialnumber(serial);
  message.mutable_header()->set_reason(200);
  message.mutable_body()->set_extvalue(7);
  FrameBuffer frame;
  EncodeFrame(frame, &message);
  // Copies the bytes out, because the frame buffer ends with this function.
  return std::vector<uint8_t>(frame.data(), frame.data() + frame.length());
}

// Frame after frame into the receive thread's slot, as the receive path
// decodes them.
void BM_DecodeIntoRecvSlot(benchmark::State& state) {
  const std::vector<uint8_t> frame = ServerFrame(static_cast<size_t>(state.range(0)), 0);
  uint64_t allocations = 0;
  for (auto _ : state) {
    // Read before the slot is made, so whatever its construction allocates counts towards the
    // frame. BM_DecodeIntoNewMessage places its reading the same way, which keeps the two figures
    // comparable.
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    RecvDecodeSlot slot(frame.size());
    benchmark::DoNotOptimize(DecodeFrame(slot.get(), frame.data(), static_cast<int32_t>(frame.size())));
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Reference: a new message per frame.
void BM_DecodeIntoNewMessage(benchmark::State& state) {
  const std::vector<uint8_t> frame = ServerFrame(static_cast<size_t>(state.range(0)), 0);
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    comm::MsgLite decoded;
    benchmark::DoNotOptimize(DecodeFrame(&decoded, frame.data(), static_cast<int32_t>(frame.size())));
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs/frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// At namespace scope because the route callback is a plain function pointer and can carry no state
// of its own. The count carries on across runs and body sizes, so waiters work out their target
// from its current value.
std::atomic<uint64_t> gRouted{0};
std::mutex gRoutedMu;
std::condition_variable gRoutedCv;
int CountRouted(TransportResponse*) {
  gRouted.fetch_add(1);
  // The callback doesn't know the target, so it locks and notifies for every frame, and that cost
  // is part of the measured path. The lock closes the gap between the waiter's check and its
  // sleep.
  std::lock_guard<std::mutex> lock(gRoutedMu);
  gRoutedCv.notify_all();
  return 0;
}

// Received frames (pushes) from the transport's hand-over to their route
// callback on the receive thread: queueing, decoding, routing. The frames'
// own vectors are made before the count starts.
void BM_ReceivePath(benchmark::State& state) {
  CountingNetwork net;
  ServiceCore core("bench-codec|trans", "BENCH");
  core.SetNetwork(&net);
  core.RegisterRouteMessageModule(20, CountRouted);
  core.Init();
  const std::vector<uint8_t> frame = ServerFrame(static_cast<size_t>(state.range(0)), 0);
  constexpr uint64_t kBatch = 256;
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The frames are moved into the core below, so each iteration needs a new set of 256 copies,
    // made while the clock is stopped.
    std::vector<std::vector<uint8_t>> frames(kBatch, frame);
    const uint64_t target = gRouted.load() + kBatch;
    state.ResumeTiming();
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    for (auto& f : frames) core.onMessageRecvV2(std::move(f));
    std::unique_lock<std::mutex> lock(gRoutedMu);
    gRoutedCv.wait(lock, [&] { return gRouted.load() >= target; });
    // The counter is shared by all threads, so this takes in allocations made by the receive
    // thread as well as those of the hand-over on this one.
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
  }
  core.UnInit();
  state.counters["allocs/frame"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * kBatch));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

BENCHMARK(BM_Encode)->Arg(100)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Decode)->Arg(100)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_EncodeDecode)->Arg(100)->Arg(1024)->Arg(64 * 1024);
// Much of the work runs on another thread while this one sleeps in the wait. This thread's CPU
// time would miss it, so rates are based on wall-clock time.
BENCHMARK(BM_SendQueueHandOff)->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(BM_DecodeIntoRecvSlot)->Arg(100)->Arg(1024)->Arg(16 * 1024);
BENCHMARK(BM_DecodeIntoNewMessage)->Arg(100)->Arg(1024)->Arg(16 * 1024);
BENCHMARK(BM_ReceivePath)->Arg(100)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
