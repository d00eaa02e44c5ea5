// Render windows made and destroyed per second against a private Xvfb:
// CreateRenderWindow + DestroyRenderWindow of the platform layer, beside two
// references on a connection of their own, interleaved round by round:
//   bare-min  XCreateWindow, XMapWindow, XDestroyWindow, one XSync;
//   bare-same the same requests the platform layer sends (class hint, the
//             two properties, the input shape, re-parenting, map raised,
//             destroy), with one XSync.
// The X server's CPU is reported beside each figure (it is the peer). The
// last line is a TABLE row for bench/run_all.sh (medians over the rounds).
//
//   build/bench/window/bench_window [seconds per run, default 2] [rounds, default 3]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "qv/platform/window.h"
#include "xvfb_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds used so far by process pid (user + system).
double CpuSeconds(pid_t pid) {
  // The stat line puts the process name in parentheses as its second field, and that name may
  // itself hold spaces or brackets. Counting therefore starts behind the last ')'. When the
  // process is gone the text is empty, no ')' is found, and the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name comes field 3, so i is the field's number in the stat line; 14 and 15 are user
  // and system time in clock ticks. At 100 ticks a second, 150 + 50 ticks give 2.0 seconds.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result {
  double per_second = 0;
  double server_cpu = 0;  // percent of one core
};

// Calls one back to back until the time is up or it returns false; a failed call is not counted.
// 5000 calls in 2.0 s, while the server's CPU time grows from 1.0 to 2.5 s, give 2500 per second
// and 75 percent.
Result Measure(pid_t server, double seconds, const std::function<bool()>& one) {
  const double cpu0 = CpuSeconds(server);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long count = 0;
  while (Clock::now() < end) {
    if (!one()) break;
    ++count;
  }
  // Read again after the loop, because the last call may run past end; both figures are divided by
  // the time really spent.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {count / elapsed, (CpuSeconds(server) - cpu0) / elapsed * 100.0};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  qv::test::XvfbServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  // Set before the first CreateRenderWindow, whose parameters carry no display name; Xlib falls
  // back to DISPLAY when it is given none.
  setenv("DISPLAY", server.display().c_str(), 1);
  Display* display = XOpenDisplay(server.display().c_str());
  if (display == nullptr) return 1;
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes pa{};
  pa.override_redirect = True;
  const Window parent = XCreateWindow(display, root, 0, 0, 800, 600, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect, &pa);
  XMapWindow(display, parent);
  // The parent's id is later used from the platform layer's own connection. Xlib buffers requests,
  // so without this sync the server might not know the window yet.
  XSync(display, False);
  // Interned once, outside the timed loops: each XInternAtom can cost a round trip that would
  // otherwise be charged to bare_same.
  const Atom opacity = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
  const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  // A writable array, since XClassHint takes plain char pointers.
  char class_name[] = "0123456789ABCDEF0123456789ABCDEF";

  const pid_t pid = server.pid();

  // Same size and position as the bare windows, so that the server has like work to do. A zero
  // window or a failed destroy returns false and ends the run in Measure.
  auto platform = [&] {
    qv::platform::RenderWindowParams params;
    params.parent = static_cast<qv::platform::NativeWindow>(parent);
    params.x = 10;
    params.y = 10;
    params.width = 320;
    params.height = 180;
    params.class_name = class_name;
    const auto r = qv::platform::CreateRenderWindow(params);
    return r.window != 0 && qv::platform::DestroyRenderWindow(r.window) == qv::platform::kWindowOk;
  };
  // XSync sends the buffered requests and waits for the server, one round trip per window. Without
  // it the loop would mostly time the filling of Xlib's buffer.
  auto bare_min = [&] {
    const Window w = XCreateSimpleWindow(display, root, 10, 10, 320, 180, 0, 0, WhitePixel(display, 0));
    XMapWindow(display, w);
    XDestroyWindow(display, w);
    XSync(display, False);
    return true;
  };
  auto bare_same = [&] {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = WhitePixel(display, 0);
    const Window w = XCreateWindow(display, root, 10, 10, 320, 180, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
    XClassHint hint{class_name, class_name};
    XSetClassHint(display, w, &hint);
    // Xlib reads format 32 property data as an array of long, even where long has 64 bits, so the
    // value must be an unsigned long and not a 32-bit type. Atom is such a type already.
    const unsigned long full = 0xFFFFFFFFul;
    XChangeProperty(display, w, opacity, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&full), 1);
    XChangeProperty(display, w, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&above), 1);
    // Setting the input shape to zero rectangles leaves an empty input region, so pointer events
    // pass to whatever lies beneath.
    XShapeCombineRectangles(display, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    // Done while the window is still unmapped; re-parenting a mapped one makes the server unmap
    // and map it again.
    XReparentWindow(display, w, parent, 10, 10);
    XMapRaised(display, w);
    XDestroyWindow(display, w);
    XSync(display, False);
    return true;
  };

  std::printf("render windows made and destroyed per second (Xvfb %s, %.1f s per run)\n", server.display().c_str(),
              seconds);
  std::printf("round  bare-min/s  (X cpu%%)  bare-same/s  (X cpu%%)  platform/s  (X cpu%%)  platform/bare-same  platform/bare-min\n");
  // Called outside Measure so that the first round does not pay for connecting.
  platform();  // opens the platform layer's connection
  std::vector<double> platform_rates, same_rates, ratios, server_cpu;
  for (int round = 1; round <= rounds; ++round) {
    const Result a = Measure(pid, seconds, bare_min);
    const Result b = Measure(pid, seconds, bare_same);
    const Result c = Measure(pid, seconds, platform);
    platform_rates.push_back(c.per_second);
    same_rates.push_back(b.per_second);
    // Each ratio compares neighbouring runs of one round, and the table shows the median of these,
    // not the ratio of the medians. Platform rates 900, 1000, 1100 against 1000, 1250, 1000 give
    // 0.9, 0.8, 1.1 and so a median of 0.9, where the medians alone would give 1.0.
    ratios.push_back(c.per_second / b.per_second);
    server_cpu.push_back(c.server_cpu);
    std::printf("%5d  %10.0f  (%5.1f)  %11.0f  (%5.1f)  %10.0f  (%5.1f)  %18.2f  %17.2f\n", round, a.per_second,
                a.server_cpu, b.per_second, b.server_cpu, c.per_second, c.server_cpu, c.per_second / b.per_second,
                c.per_second / a.per_second);
  }
  // Takes a copy, so sorting leaves the caller's round order alone. An even count gives the upper
  // of the two middle values: index 2 of four.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("TABLE|window|render window create+destroy|%.0f/s|bare Xlib, same requests %.0f/s|%.2f [%.2f-%.2f]|Xvfb %.0f%%\n",
              median(platform_rates), median(same_rates), median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              median(server_cpu));
  // Closed while the server still runs, because XCloseDisplay talks to it and a lost connection
  // makes Xlib end the process.
  XCloseDisplay(display);
  server.Stop();
  return 0;
}
