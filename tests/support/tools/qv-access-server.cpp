// Runs the loopback access server by hand:
//   qv-access-server [--port N] [--login-code C] [--logout-code C]
//                    [--result C] [--token T] [--verbose] [--report] [--keep-frames N]
//                    [--reply-delay MS] [--record FILE] [--listen-fd N] [--exit-with-parent]
// It listens on 127.0.0.1 only, prints the port it got, and runs until
// interrupted (Ctrl-C or SIGTERM). With --report it prints, when it stops,
// how many requests of each message type it received and the first one's
// data (inflated when it came compressed). --reply-delay sends every answer
// that late. --record appends one line per message frame as it arrives,
// written at once so that it survives a SIGKILL:
//   "<CLOCK_MONOTONIC ns> <message type> <sub type> <serial>"
// --listen-fd serves an inherited socket that listens already (its owner
// keeps the port while servers are killed and started again) in place of
// --port. --exit-with-parent stops it, as a SIGTERM would, once the process
// that started it has gone (a test that crashed leaves no server behind).
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "qv/test_support/access_server.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: qv-access-server [--port N] [--login-code C] [--logout-code C]\n"
               "                        [--result C] [--token T] [--verbose] [--report]\n"
               "                        [--keep-frames N] [--reply-delay MS] [--record FILE]\n"
               "                        [--listen-fd N] [--exit-with-parent]\n");
}

// Appends one line per received message frame to a file, each with a
// single write so that lines stay whole and reach the file at once.
void RecordFrame(int fd, const qv::test_support::ReceivedFrame& frame) {
  if (frame.kind != qv::test_support::ReceivedFrame::Kind::kMessage) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%lld %u %u %u\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                              frame.msg_type, frame.sub_type, frame.serial);
  if (n > 0 && write(fd, line, static_cast<size_t>(n)) != n) {
    std::fprintf(stderr, "qv-access-server: record write failed: %s\n", std::strerror(errno));
  }
}

// Accepts text only if all of it is a decimal number no greater than max, and leaves *out alone on
// failure. With max 65535, "8000" passes, "" fails because nothing was consumed, "80x" fails on
// the leftover x, and "70000" fails the range check.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  // strtoul reports overflow through errno but does not reset it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long login_code = qv::test_support::AccessServer::kSuccess;
  unsigned long logout_code = qv::test_support::AccessServer::kSuccess;
  unsigned long result = qv::test_support::AccessServer::kSuccess;
  std::string token = "loopback-token";
  bool verbose = false;
  bool report = false;
  unsigned long keep_frames = UINT32_MAX;
  unsigned long reply_delay_ms = 0;
  unsigned long listen_fd = 0;
  bool inherited = false;
  bool exit_with_parent = false;
  std::string record_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    bool ok = true;
    if (arg == "--exit-with-parent") {
      exit_with_parent = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--report") {
      report = true;
    } else if (arg == "--keep-frames" && has_value) {
      ok = ParseNumber(argv[++i], UINT32_MAX, &keep_frames);
    } else if (arg == "--port" && has_value) {
      ok = ParseNumber(argv[++i], 65535, &port);
    } else if (arg == "--login-code" && has_value) {
      ok = ParseNumber(argv[++i], UINT32_MAX, &login_code);
    } else if (arg == "--logout-code" && has_value) {
      ok = ParseNumber(argv[++i], UINT32_MAX, &logout_code);
    } else if (arg == "--result" && has_value) {
      ok = ParseNumber(argv[++i], UINT32_MAX, &result);
    } else if (arg == "--reply-delay" && has_value) {
      ok = ParseNumber(argv[++i], 3600000, &reply_delay_ms);
    } else if (arg == "--listen-fd" && has_value) {
      ok = ParseNumber(argv[++i], INT32_MAX, &listen_fd);
      inherited = ok;
    } else if (arg == "--record" && has_value) {
      record_path = argv[++i];
    } else if (arg == "--token" && has_value) {
      token = argv[++i];
    } else {
      ok = false;
    }
    if (!ok) {
      Usage();
      return 2;
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the server's thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int record_fd = -1;
  if (!record_path.empty()) {
    record_fd = open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (record_fd < 0) {
      std::fprintf(stderr, "qv-access-server: cannot open %s: %s\n", record_path.c_str(), std::strerror(errno));
      return 1;
    }
  }

  qv::test_support::AccessServer server;
  server.SetVerbose(verbose);
  if (record_fd >= 0) {
    server.SetFrameObserver([record_fd](const qv::test_support::ReceivedFrame& f) { RecordFrame(record_fd, f); });
  }
  if (reply_delay_ms > 0) {
    qv::test_support::FaultPlan late;
    late.reply_delay_ms = static_cast<int>(reply_delay_ms);
    server.SetDefaultFaults(late);
  }
  server.SetKeepFrames(keep_frames);
  auth::LoginRespInner body;
  body.set_token(token);
  server.SetLoginReply(static_cast<uint32_t>(login_code), body);
  server.SetLogoutCode(static_cast<uint32_t>(logout_code));
  server.SetRequestResult(static_cast<uint32_t>(result));
  const bool listening = inherited ? server.StartOnListeningSocket(static_cast<int>(listen_fd))
                                   : server.Start(static_cast<uint16_t>(port));
  if (!listening) {
    std::fprintf(stderr, "qv-access-server: cannot listen on 127.0.0.1:%lu\n", port);
    return 1;
  }
  std::printf("qv-access-server listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);

  const pid_t parent = getppid();
  if (exit_with_parent) {
    const timespec poll_interval{0, 100 * 1000 * 1000};
    while (sigtimedwait(&stop_signals, nullptr, &poll_interval) < 0 && getppid() == parent) {
    }
  } else {
    int sig = 0;
    sigwait(&stop_signals, &sig);
  }
  server.Stop();
  if (record_fd >= 0) close(record_fd);
  std::printf("qv-access-server stopped after %zu connections and %zu frames\n", server.AcceptedCount(),
              server.FrameCount());
  if (report) {
    using Frame = qv::test_support::ReceivedFrame;
    std::map<uint32_t, std::pair<size_t, const Frame*>> by_type;
    const std::vector<Frame> frames = server.Frames();
    for (const Frame& f : frames) {
      if (f.kind != Frame::Kind::kMessage) continue;
      auto& entry = by_type[f.msg_type];
      if (entry.first++ == 0) entry.second = &f;
    }
    for (const auto& [type, entry] : by_type) {
      const Frame& f = *entry.second;
      std::printf("received %zu message(s) of type %u; first: sub type %u, serial %u, trace %s%s, data:\n%s\n",
                  entry.first, type, f.sub_type, f.serial, f.trace_id.c_str(),
                  f.compressed ? ", compressed" : "",
                  f.has_login ? "(login request)" : f.data.c_str());
    }
  }
  return 0;
}
