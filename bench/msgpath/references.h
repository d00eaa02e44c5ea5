// The references the message path is measured against, each driven on the
// calling thread unless said otherwise: a bare libevent client with a window
// of frames in flight, a blocking send/recv loop (the kernel's floor), and a
// mosquitto broker with a libmosquitto client at QoS 1 (its network thread
// delivers; the caller waits). Plus the process figures every bench prints.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace qv::bench {

// Frames per second with `window` frames in flight over one connection,
// `total` in all; each reply is one whole frame. -1 on failure.
double BareWindowed(uint16_t port, const std::string& frame, size_t window, size_t total);

// Round-trip times (us) of `rounds` blocking send/recv exchanges of frame;
// empty on failure.
std::vector<double> BlockingPingPong(uint16_t port, const std::string& frame, size_t rounds);

// A mosquitto broker of its own on a free loopback port, stopped by pid.
class MosquittoBroker {
 public:
  MosquittoBroker() = default;
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  bool Start();
  void Stop();
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};

// A libmosquitto client subscribed (QoS 1) to its own topic: each request is
// a QoS 1 publish that comes back through the broker.
class MosquittoEcho {
 public:
  MosquittoEcho() = default;
  ~MosquittoEcho();
  MosquittoEcho(const MosquittoEcho&) = delete;
  MosquittoEcho& operator=(const MosquittoEcho&) = delete;

  bool Connect(uint16_t port);
  // Round-trip times (us) of sequential publishes; empty on failure.
  std::vector<double> PingPong(size_t payload, size_t rounds);
  // Messages per second with `window` in flight, `total` in all; -1 on failure.
  double Windowed(size_t payload, size_t window, size_t total);

 private:
  struct State;
  static void OnConnect(mosquitto*, void* arg, int rc);
  static void OnSubscribe(mosquitto*, void* arg, int, int, const int*);
  static void OnMessage(mosquitto*, void* arg, const mosquitto_message*);
  mosquitto* mosq_ = nullptr;
  State* state_ = nullptr;
};

// CPU seconds (user + system) a process has used so far, from /proc.
double ProcessCpuSeconds(pid_t pid);
// Peak resident set of this process (VmHWM), KiB.
size_t PeakRssKiB();

// Voluntary + involuntary context switches and CPU time per thread of this
// process, by thread name.
struct ThreadSample {
  pid_t tid = 0;
  std::string name;
  uint64_t switches = 0;
  double cpu_seconds = 0;
};
std::vector<ThreadSample> SampleThreads();

}  // namespace qv::bench
