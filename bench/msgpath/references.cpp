/*
 * Measures the reference figures that a client under test is compared with, and reads process and
 * thread counters from /proc. The TCP references send a ready-made frame to a loopback server and
 * find each reply's end from its varint length prefix, once through a libevent loop with many
 * frames in flight and once with plain blocking calls. The MQTT reference starts its own broker,
 * then publishes to a topic it has itself subscribed to, so the broker's delivery is the echo.
 * There the calling thread and the library's network thread share one mutex-guarded state. The
 * broker must be started before the echo client connects, and the client must be connected before
 * either of its runs. A failed timing run gives an empty vector or -1, not a partial figure.
 */
#include "references.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace qv::bench {

namespace {

using Clock = std::chrono::steady_clock;
// Limit for the subscription and for each single MQTT round trip; a windowed run allows four times
// as much, 120 s, for the whole run.
constexpr auto kWait = std::chrono::seconds(30);
constexpr const char* kTopic = "qv/bench/echo";

double NowUs() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// Length of the whole varint-prefixed frame at the head of data, 0 while it
// is incomplete.
size_t WholeFrame(const uint8_t* data, size_t available) {
  // Each prefix byte carries seven bits of the length, lowest group first, and a clear top bit
  // marks the last one. For the bytes AC 02, the length is 0x2C + (2 << 7) = 300 and the total is
  // 2 + 300 = 302, because the length does not count the prefix itself.
  uint32_t length = 0;
  for (size_t i = 0; i < 5 && i < available; ++i) {
    length |= static_cast<uint32_t>(data[i] & 0x7F) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      const size_t total = i + 1 + length;
      return available >= total ? total : 0;
    }
  }
  return 0;
}

// Returns a connected descriptor that the caller must close, or -1. Besides carrying the blocking
// round trips it serves as the probe that tells whether the broker is listening yet.
int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back a small segment while earlier data is
  // unacknowledged, and the round trip would measure that delay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// The address is bound with port 0, so the kernel picks an unused port and getsockname reads it
// back. The socket is closed again so that the broker can bind the port itself; 0 means that none
// was obtained.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

// ------------------------------------------------------------ bare, windowed

double BareWindowed(uint16_t port, const std::string& frame, size_t window, size_t total) {
  event_base* base = event_base_new();
  bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  // The libevent callbacks are captureless lambdas, so everything they need travels through this
  // struct as their void argument. It lives on the stack, which works because the loop runs only
  // inside this function and the bufferevent is freed before the function returns.
  struct State {
    event_base* base;
    const std::string* frame;
    size_t window, total, sent = 0, replies = 0;
    bool connected = false, failed = false;
  } st{base, &frame, window, total};
  bufferevent_setcb(
      bev,
      [](bufferevent* b, void* arg) {
        auto* s = static_cast<State*>(arg);
        evbuffer* in = bufferevent_get_input(b);
        // One read event may bring several replies or only part of one, so the loop takes out
        // every whole frame and leaves the rest in the buffer for the next event.
        for (;;) {
          uint8_t head[5];
          // Copies without consuming: an incomplete frame has to stay in the buffer, prefix
          // included, to be parsed again when more bytes arrive.
          const ev_ssize_t n = evbuffer_copyout(in, head, sizeof(head));
          if (n <= 0) break;
          // The prefix tells the length; the frame is whole once that much is in.
          uint32_t length = 0;
          size_t used = 0;
          for (ev_ssize_t i = 0; i < n; ++i) {
            length |= static_cast<uint32_t>(head[i] & 0x7F) << (7 * i);
            if ((head[i] & 0x80) == 0) {
              used = static_cast<size_t>(i) + 1;
              break;
            }
          }
          if (used == 0 || evbuffer_get_length(in) < used + length) break;
          evbuffer_drain(in, used + length);
          ++s->replies;
          // Each reply releases one further request, which keeps the number in flight constant
          // until the total is sent. With a window of 64 and a total of 50000, 64 requests go out
          // up front and the other 49936 from here.
          if (s->sent < s->total) {
            bufferevent_write(b, s->frame->data(), s->frame->size());
            ++s->sent;
          }
          if (s->replies >= s->total) event_base_loopbreak(s->base);
        }
      },
      nullptr,
      [](bufferevent* b, short what, void* arg) {
        auto* s = static_cast<State*>(arg);
        if (what & BEV_EVENT_CONNECTED) {
          s->connected = true;
          const int one = 1;
          setsockopt(bufferevent_getfd(b), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        } else {
          // Any event other than a successful connect, end of stream included, ends the run, and
          // the rate stays -1 unless all replies are already in.
          s->failed = true;
        }
        event_base_loopbreak(s->base);
      },
      &st);
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double rate = -1;
  if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    // Runs until the event callback breaks the loop, so on return the connect has either succeeded
    // or failed. The clock starts only afterwards and leaves out connection set-up.
    event_base_dispatch(base);
    if (st.connected) {
      const double start = NowUs();
      // These writes only queue the data; it goes out once the loop below runs. Counting in
      // st.sent lets the read callback carry on from the same number.
      for (; st.sent < window && st.sent < total; ++st.sent) bufferevent_write(bev, frame.data(), frame.size());
      while (!st.failed && st.replies < total) event_base_loop(base, EVLOOP_ONCE);
      if (st.replies >= total) rate = total / ((NowUs() - start) / 1e6);
    }
  }
  bufferevent_free(bev);
  event_base_free(base);
  return rate;
}

// ------------------------------------------------------- blocking send/recv

std::vector<double> BlockingPingPong(uint16_t port, const std::string& frame, size_t rounds) {
  std::vector<double> rtts;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return rtts;
  // Room for the echoed frame plus some slack; a longer reply makes the buffer double further
  // down.
  std::vector<uint8_t> in(frame.size() + 64);
  rtts.reserve(rounds);
  for (size_t r = 0; r < rounds; ++r) {
    const double t0 = NowUs();
    size_t off = 0;
    while (off < frame.size()) {
      // A send may accept only part of a large frame, hence the offset. MSG_NOSIGNAL makes a
      // closed connection show up as an error return instead of a SIGPIPE that could end the
      // process.
      const ssize_t n = send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        close(fd);
        return {};
      }
      off += static_cast<size_t>(n);
    }
    // Only one request is ever outstanding, so nothing of a later reply can be in the buffer and
    // each round starts again from zero.
    size_t have = 0;
    for (;;) {
      if (have > 0 && WholeFrame(in.data(), have) != 0) break;
      if (have == in.size()) in.resize(in.size() * 2);
      const ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
      if (n <= 0) {
        close(fd);
        return {};
      }
      have += static_cast<size_t>(n);
    }
    rtts.push_back(NowUs() - t0);
  }
  close(fd);
  return rtts;
}

// ------------------------------------------------------------ mosquitto

MosquittoBroker::~MosquittoBroker() { Stop(); }

// Returns true once the broker accepts connections. After a failure the directory, and possibly
// the process, may still exist; Stop, which the destructor also calls, clears up whatever was
// recorded in dir_ and pid_.
bool MosquittoBroker::Start() {
  char pattern[] = "/tmp/qv-bench-mosquitto-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  dir_ = pattern;
  port_ = FreeLoopbackPort();
  if (port_ == 0) return false;
  const std::string conf = dir_ + "/mosquitto.conf";
  {
    std::ofstream out(conf);
    // Inflight 0 lifts the broker's cap and the long queue leaves room for a full window, so that
    // the bench's window is the limit. Turning persistence off keeps disk writes out of the
    // figures.
    out << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        << "max_inflight_messages 0\n"
        << "max_queued_messages 1000000\n"
        << "set_tcp_nodelay true\n"
        << "log_dest none\n";
  }
  const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the broker's standard output to /dev/null so that it cannot mix with the bench's printed
  // results.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Debian installs the broker under /usr/sbin, which a user's PATH may lack.
  int rc = posix_spawn(&pid_, "/usr/sbin/mosquitto", &actions, nullptr, const_cast<char**>(argv), environ);
  // posix_spawn returns the error number directly. This second attempt searches PATH for
  // installations that keep the broker elsewhere.
  if (rc != 0) rc = posix_spawnp(&pid_, "mosquitto", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    const int fd = ConnectLoopback(port_);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // Notices a broker that exited early instead of polling for the full ten seconds. The call has
    // then reaped the child, so pid_ is cleared to keep Stop from signalling a pid that may belong
    // to another process.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a port that is not up yet
  }
  return false;
}

// May be called repeatedly, since pid_ and dir_ are reset once dealt with. The process is waited
// for before its files go, and the configuration is removed first because rmdir only takes an
// empty directory.
void MosquittoBroker::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::remove((dir_ + "/mosquitto.conf").c_str());
    rmdir(dir_.c_str());
    dir_.clear();
  }
}

// Shared by the calling thread and libmosquitto's network thread under mu. The received count is
// never reset, so each run notes its value at the start and waits for a difference.
struct MosquittoEcho::State {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  bool subscribed = false;
  bool failed = false;
  size_t received = 0;
  // Windowed runs: the network thread publishes the next one from the
  // delivery callback until `target` were sent.
  bool windowed = false;
  size_t sent = 0;
  size_t target = 0;
  std::string payload;
  size_t wakeAt = 0;
};

void MosquittoEcho::OnConnect(mosquitto* m, void* arg, int rc) {
  auto* s = static_cast<State*>(arg);
  // Subscribing from this callback also renews the subscription after an automatic reconnect, as a
  // clean session does not keep it. Connect waits for the subscription and not just the
  // connection, because a message published earlier would not come back.
  if (rc == 0) mosquitto_subscribe(m, nullptr, kTopic, 1);
  std::lock_guard<std::mutex> lock(s->mu);
  s->connected = rc == 0;
  s->failed = rc != 0;
  s->cv.notify_all();
}

void MosquittoEcho::OnSubscribe(mosquitto*, void* arg, int, int, const int*) {
  auto* s = static_cast<State*>(arg);
  std::lock_guard<std::mutex> lock(s->mu);
  s->subscribed = true;
  s->cv.notify_all();
}

void MosquittoEcho::OnMessage(mosquitto* m, void* arg, const mosquitto_message*) {
  auto* s = static_cast<State*>(arg);
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    ++s->received;
    if (s->windowed && s->sent < s->target) {
      ++s->sent;
      more = true;
    }
    // Windowed runs wake the waiter once, at the end.
    if (!s->windowed || s->received >= s->wakeAt) s->cv.notify_all();
  }
  // The publish happens after the lock is released, so the waiting thread is not held up by a
  // library call. Its slot was already counted in sent under the lock.
  if (more) {
    mosquitto_publish(m, nullptr, kTopic, static_cast<int>(s->payload.size()), s->payload.data(), 1, false);
  }
}

MosquittoEcho::~MosquittoEcho() {
  if (mosq_) {
    // The order matters: loop_stop without force waits for the network thread, which ends only
    // after a disconnect. The state is deleted last because the callbacks use it until that thread
    // is gone.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  delete state_;
}

bool MosquittoEcho::Connect(uint16_t port) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  state_ = new State;
  // With no id given, the library generates one, which is allowed only together with a clean
  // session. The state pointer comes back as the void argument of each callback.
  mosq_ = mosquitto_new(nullptr, true, state_);
  if (!mosq_) return false;
  mosquitto_connect_callback_set(mosq_, &MosquittoEcho::OnConnect);
  mosquitto_subscribe_callback_set(mosq_, &MosquittoEcho::OnSubscribe);
  mosquitto_message_callback_set(mosq_, &MosquittoEcho::OnMessage);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_max_inflight_messages_set(mosq_, 0);  // no cap: the window is the bench's
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, kWait, [&] { return state_->subscribed || state_->failed; }) &&
         state_->subscribed;
}

std::vector<double> MosquittoEcho::PingPong(size_t payload, size_t rounds) {
  std::vector<double> rtts;
  rtts.reserve(rounds);
  const std::string body(payload, 'm');
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Makes OnMessage wake the waiter on each delivery and publish nothing by itself, even after
    // an earlier windowed run.
    state_->windowed = false;
  }
  for (size_t r = 0; r < rounds; ++r) {
    size_t before;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Read before publishing, because the echo can arrive on the network thread before this
      // thread starts to wait; the predicate is then already true and no wake-up is lost.
      before = state_->received;
    }
    const double t0 = NowUs();
    if (mosquitto_publish(mosq_, nullptr, kTopic, static_cast<int>(body.size()), body.data(), 1, false) !=
        MOSQ_ERR_SUCCESS) {
      return {};
    }
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->cv.wait_for(lock, kWait, [&] { return state_->received > before; })) return {};
    rtts.push_back(NowUs() - t0);
  }
  return rtts;
}

double MosquittoEcho::Windowed(size_t payload, size_t window, size_t total) {
  size_t before;
  size_t first;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->windowed = true;
    state_->payload.assign(payload, 'm');
    state_->target = total;
    first = std::min(window, total);
    // The whole first batch is counted before any of it is published. Echoes may arrive while the
    // loop below is still publishing, and OnMessage then sends only what lies beyond the batch, so
    // the total is not exceeded.
    state_->sent = first;
    before = state_->received;
    state_->wakeAt = before + total;
  }
  const double start = NowUs();
  for (size_t i = 0; i < first; ++i) {
    mosquitto_publish(mosq_, nullptr, kTopic, static_cast<int>(payload), state_->payload.data(), 1, false);
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  const bool done = state_->cv.wait_for(lock, kWait * 4, [&] { return state_->received >= before + total; });
  state_->windowed = false;
  return done ? total / ((NowUs() - start) / 1e6) : -1;
}

// ------------------------------------------------------------ process figures

namespace {

// utime and stime (fields 14 and 15) of a /proc stat line, in seconds.
double StatCpuSeconds(const std::string& stat) {
  // The command name in parentheses may itself contain spaces or a closing parenthesis, so the
  // last one is searched for. Skipping it and the space after it leads to field 3, where the loop
  // starts counting.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The fields are in clock ticks: at 100 ticks per second, 150 user and 50 system ticks give 2.0
  // s. Differences over short spans are therefore coarse.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The process-wide line covers all threads of the process. If it cannot be read, the text is empty
// and the result is 0.
double ProcessCpuSeconds(pid_t pid) { return StatCpuSeconds(ReadAll("/proc/" + std::to_string(pid) + "/stat")); }

size_t PeakRssKiB() {
  std::istringstream status(ReadAll("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    // VmHWM is the peak resident size, which does not fall when memory is released, so a
    // before-and-after pair shows only growth beyond the earlier peak.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Takes one snapshot of this process's threads. The counters are running totals, so a rate needs
// two snapshots matched by tid.
std::vector<ThreadSample> SampleThreads() {
  std::vector<ThreadSample> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    ThreadSample t;
    t.tid = static_cast<pid_t>(std::atoi(e->d_name));
    t.name = ReadAll(base + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream status(ReadAll(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      // Voluntary and involuntary switches are added together, so the sum also counts the times a
      // thread was preempted, not just its sleeps.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        t.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    t.cpu_seconds = StatCpuSeconds(ReadAll(base + "/stat"));
    out.push_back(t);
  }
  closedir(d);
  return out;
}

}  // namespace qv::bench
