// Runs the loopback access server by hand:
//   qv-access-server [--port N] [--login-code C] [--logout-code C]
//                    [--result C] [--token T] [--verbose] [--report] [--keep-frames N]
// It listens on 127.0.0.1 only, prints the port it got, and runs until
// interrupted (Ctrl-C or SIGTERM). With --report it prints, when it stops,
// how many requests of each message type it received and the first one's
// data (inflated when it came compressed).
#include <pthread.h>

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
               "                        [--result C] [--token T] [--verbose] [--report]\n                        [--keep-frames N]\n");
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
  // The numeric options are unsigned long to suit ParseNumber; the maximum passed for each one
  // keeps the narrowing casts further down lossless.
  unsigned long port = 0;
  unsigned long login_code = qv::test_support::AccessServer::kSuccess;
  unsigned long logout_code = qv::test_support::AccessServer::kSuccess;
  unsigned long result = qv::test_support::AccessServer::kSuccess;
  std::string token = "loopback-token";
  bool verbose = false;
  bool report = false;
  unsigned long keep_frames = UINT32_MAX;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Guards every ++i below. An option that needs a value but comes last, such as a trailing
    // --port, falls through to the final else and ends with the usage text and exit code 2.
    const bool has_value = i + 1 < argc;
    bool ok = true;
    if (arg == "--verbose") {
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
  // A write to a client that has hung up then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  qv::test_support::AccessServer server;
  // All replies are configured before Start, so the first client to connect already meets them.
  server.SetVerbose(verbose);
  server.SetKeepFrames(keep_frames);
  auth::LoginRespInner body;
  body.set_token(token);
  server.SetLoginReply(static_cast<uint32_t>(login_code), body);
  server.SetLogoutCode(static_cast<uint32_t>(logout_code));
  server.SetRequestResult(static_cast<uint32_t>(result));
  if (!server.Start(static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "qv-access-server: cannot listen on 127.0.0.1:%lu\n", port);
    return 1;
  }
  std::printf("qv-access-server listening on 127.0.0.1:%u\n", server.port());
  // Output to a pipe is block-buffered; without the flush a script waiting for the port would see
  // nothing while sigwait blocks.
  std::fflush(stdout);

  int sig = 0;
  // A signal that arrived during setup is still pending because of the mask, so it is picked up
  // here at once.
  sigwait(&stop_signals, &sig);
  server.Stop();
  std::printf("qv-access-server stopped after %zu connections and %zu frames\n", server.AcceptedCount(),
              server.FrameCount());
  if (report) {
    using Frame = qv::test_support::ReceivedFrame;
    // Maps a message type to its count and its first frame, and prints in ascending type order.
    // The pointers refer into the frames vector below, which must stay unchanged until the report
    // is done.
    std::map<uint32_t, std::pair<size_t, const Frame*>> by_type;
    const std::vector<Frame> frames = server.Frames();
    for (const Frame& f : frames) {
      if (f.kind != Frame::Kind::kMessage) continue;
      // A new entry starts as zero and null, so only the first frame of a type sets the pointer.
      // Types 5, 3, 5 give 3 with count 1 and 5 with count 2, pointing at the first frame.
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
