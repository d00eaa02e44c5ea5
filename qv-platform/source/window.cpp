// Render windows on the X server named by DISPLAY, through Xlib.
#include "qv/platform/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "display_opener.h"

namespace qv::platform {
namespace {

// What X can carry: positions are INT16, sizes CARD16 (servers refuse sizes
// past 32767 as well).
constexpr int32_t kMinPosition = -32768;
constexpr int32_t kMaxPosition = 32767;
constexpr int32_t kMinSize = 1;
constexpr int32_t kMaxSize = 32767;
// _NET_WM_WINDOW_OPACITY of an opaque window (255 of 255).
constexpr unsigned long kFullOpacity = 0xFFFFFFFFul;
// How long a call waits for the server to answer the connection set-up.
constexpr std::chrono::seconds kOpenTimeout{3};

int32_t ClampPosition(int32_t v) { return std::clamp(v, kMinPosition, kMaxPosition); }
int32_t ClampSize(int32_t v) { return std::clamp(v, kMinSize, kMaxSize); }

// The process's one display connection. Never destroyed: render windows may
// still be in use while static objects are torn down at exit.
class DisplayConnection {
 public:
  static DisplayConnection& Get() {
    static DisplayConnection* const connection = new DisplayConnection();
    return *connection;
  }

  RenderWindowResult Create(const RenderWindowParams& params);
  bool Exists(NativeWindow window);
  int Move(NativeWindow window, int32_t x, int32_t y, int32_t width, int32_t height);
  int Destroy(NativeWindow window);
  int ConnectionFd();

 private:
  // Errors of our connection are kept for the request under way; others go
  // to the handler installed before ours.
  static int OnXError(Display* display, XErrorEvent* event);
  static int OnIoError(Display* display);
  static void OnIoExit(Display* display, void* data);

  // Without mu_: opens the connection on first use (waiting at most
  // kOpenTimeout for the server) and sets it up. kWindowOk or why not.
  int Connect();
  // Under mu_: takes a newly opened connection into use.
  void AdoptLocked(Display* display);
  // Under mu_: kWindowOk when the connection is open and not lost.
  int UsableLocked() const;
  // Under mu_: waits for the server to process every request sent and
  // returns the first error it reported since the last call (kWindowOk).
  int SyncLocked();
  // Under mu_, after SyncLocked: the first error of the requests with
  // serials in [from, to), kWindowOk when none.
  int ErrorBetween(unsigned long from, unsigned long to) const;
  // Under mu_: true when `window` is ours and the server still knows it.
  bool ExistsLocked(NativeWindow window);
  // Under mu_: maps BadWindow for one of ours to kWindowErrNotOurs and
  // forgets the window.
  int ForgetIfGoneLocked(NativeWindow window, int error);

  DisplayOpener opener_;
  std::mutex mu_;
  std::atomic<Display*> display_{nullptr};
  std::atomic<bool> lost_{false};
  // Errors the server reported for our requests, by request serial;
  // written by OnXError inside our calls only.
  struct TrappedError {
    unsigned long serial;
    int code;
  };
  std::vector<TrappedError> trapped_;
  XErrorHandler previous_handler_ = nullptr;
  XIOErrorHandler previous_io_handler_ = nullptr;
  Atom opacity_atom_ = None;
  Atom state_atom_ = None;
  Atom state_above_atom_ = None;
  bool has_shape_ = false;
  std::set<NativeWindow> ours_;
};

int DisplayConnection::OnXError(Display* display, XErrorEvent* event) {
  DisplayConnection& self = Get();
  if (display == self.display_.load()) {
    // Our requests are made and synced under mu_, so this runs on the
    // thread that holds it.
    self.trapped_.push_back({event->serial, event->error_code});
    return 0;
  }
  return self.previous_handler_ != nullptr ? self.previous_handler_(display, event) : 0;
}

int DisplayConnection::OnIoError(Display* display) {
  DisplayConnection& self = Get();
  if (display == self.display_.load()) {
    // Xlib's own handler would end the process here; ours returns, and
    // Xlib then calls the connection's exit handler (OnIoExit).
    self.lost_.store(true);
    return 0;
  }
  return self.previous_io_handler_ != nullptr ? self.previous_io_handler_(display) : 0;
}

void DisplayConnection::OnIoExit(Display*, void*) {
  // Returning (instead of exiting, as Xlib does by default) leaves the
  // connection unusable; it is never used again.
  Get().lost_.store(true);
}

int DisplayConnection::Connect() {
  if (lost_.load()) return kWindowErrDisplayLost;
  if (display_.load() != nullptr) return kWindowOk;
  const char* name = std::getenv("DISPLAY");
  // Outside mu_: the server may take long to answer, or never do.
  Display* display = opener_.Open(name != nullptr ? name : "", DisplayOpener::Clock::now() + kOpenTimeout);
  if (display == nullptr) return kWindowErrNoDisplay;
  std::lock_guard<std::mutex> lock(mu_);
  if (display_.load() == nullptr) AdoptLocked(display);
  return lost_.load() ? kWindowErrDisplayLost : kWindowOk;
}

void DisplayConnection::AdoptLocked(Display* display) {
  XSetIOErrorExitHandler(display, &DisplayConnection::OnIoExit, nullptr);
  display_.store(display);
  XErrorHandler previous = XSetErrorHandler(&DisplayConnection::OnXError);
  if (previous != &DisplayConnection::OnXError) previous_handler_ = previous;
  XIOErrorHandler previous_io = XSetIOErrorHandler(&DisplayConnection::OnIoError);
  if (previous_io != &DisplayConnection::OnIoError) previous_io_handler_ = previous_io;
  opacity_atom_ = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
  state_atom_ = XInternAtom(display, "_NET_WM_STATE", False);
  state_above_atom_ = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Input shapes came with version 1.1 of the extension.
  has_shape_ = XShapeQueryExtension(display, &event_base, &error_base) &&
               XShapeQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 1));
}

int DisplayConnection::UsableLocked() const {
  if (lost_.load()) return kWindowErrDisplayLost;
  return display_.load() != nullptr ? kWindowOk : kWindowErrNoDisplay;
}

int DisplayConnection::SyncLocked() {
  Display* display = display_.load();
  if (lost_.load()) return kWindowErrDisplayLost;
  trapped_.clear();
  XSync(display, False);
  if (lost_.load()) return kWindowErrDisplayLost;
  return trapped_.empty() ? kWindowOk : trapped_.front().code;
}

int DisplayConnection::ErrorBetween(unsigned long from, unsigned long to) const {
  for (const auto& e : trapped_) {
    if (e.serial >= from && e.serial < to) return e.code;
  }
  return kWindowOk;
}

bool DisplayConnection::ExistsLocked(NativeWindow window) {
  if (window == 0 || ours_.count(window) == 0) return false;
  if (UsableLocked() != kWindowOk) return false;
  XWindowAttributes attributes;
  const Status status = XGetWindowAttributes(display_.load(), static_cast<Window>(window), &attributes);
  const int error = SyncLocked();
  if (status != 0 && error == kWindowOk) return true;
  // Gone (with its parent, or through another client): forget it.
  if (error != kWindowErrDisplayLost) ours_.erase(window);
  return false;
}

RenderWindowResult DisplayConnection::Create(const RenderWindowParams& params) {
  RenderWindowResult result;
  result.error = Connect();
  if (result.error != kWindowOk) return result;
  std::lock_guard<std::mutex> lock(mu_);
  result.error = UsableLocked();
  if (result.error != kWindowOk) return result;
  Display* display = display_.load();
  const int x = ClampPosition(params.x);
  const int y = ClampPosition(params.y);

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
  attributes.border_pixel = 0;
  // The requests are sent in two batches with one round trip each; errors
  // are told apart by the serials of their requests. The window is mapped
  // only in the second batch, once it is inside its parent: a window the
  // parent cannot hold is destroyed before anyone has seen it.
  const unsigned long create_serial = NextRequest(display);
  const Window window = XCreateWindow(
      display, DefaultRootWindow(display), x, y, static_cast<unsigned>(ClampSize(params.width)),
      static_cast<unsigned>(ClampSize(params.height)), 0, CopyFromParent, InputOutput, CopyFromParent,
      CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attributes);

  const unsigned long class_serial = NextRequest(display);
  std::vector<char> name(params.class_name.begin(), params.class_name.end());
  name.push_back('\0');
  XClassHint hint;
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(display, window, &hint);

  const unsigned long properties_serial = NextRequest(display);
  const unsigned long opacity = kFullOpacity;
  XChangeProperty(display, window, opacity_atom_, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&opacity), 1);
  const Atom above = state_above_atom_;
  XChangeProperty(display, window, state_atom_, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&above), 1);
  // Click-through: an empty input region.
  if (has_shape_) XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);

  const unsigned long parent_serial = NextRequest(display);
  if (params.parent != 0) XReparentWindow(display, window, static_cast<Window>(params.parent), x, y);
  const unsigned long placed_serial = NextRequest(display);

  int error = SyncLocked();
  if (error == kWindowErrDisplayLost) {
    result.error = error;
    return result;
  }
  result.error = ErrorBetween(create_serial, class_serial);
  if (result.error != kWindowOk) return result;  // no window: the rest failed with it
  result.class_error = ErrorBetween(class_serial, properties_serial);
  // No parent that can hold it (not a window, gone, input-only): creation
  // fails, as with an owner that is no window.
  error = ErrorBetween(parent_serial, placed_serial);
  // X ids use 29 bits; anything else would not survive the int32 handle.
  if (error == kWindowOk && (window == 0 || window > static_cast<Window>(INT32_MAX))) error = BadIDChoice;
  if (error == kWindowOk) {
    XMapRaised(display, window);
    error = SyncLocked();  // BadWindow: the parent went meanwhile, and the window with it
    if (error == kWindowErrDisplayLost) {
      result.error = error;
      return result;
    }
  }
  if (error != kWindowOk) {
    XDestroyWindow(display, window);
    SyncLocked();
    result.error = error;
    return result;
  }
  const auto handle = static_cast<NativeWindow>(window);
  ours_.insert(handle);
  result.window = handle;
  return result;
}

bool DisplayConnection::Exists(NativeWindow window) {
  std::lock_guard<std::mutex> lock(mu_);
  return ExistsLocked(window);
}

int DisplayConnection::Move(NativeWindow window, int32_t x, int32_t y, int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mu_);
  if (window == 0 || ours_.count(window) == 0) return kWindowErrNotOurs;
  const int usable = UsableLocked();
  if (usable != kWindowOk) return usable;
  XMoveResizeWindow(display_.load(), static_cast<Window>(window), ClampPosition(x), ClampPosition(y),
                    static_cast<unsigned>(ClampSize(width)), static_cast<unsigned>(ClampSize(height)));
  return ForgetIfGoneLocked(window, SyncLocked());
}

int DisplayConnection::Destroy(NativeWindow window) {
  std::lock_guard<std::mutex> lock(mu_);
  if (window == 0 || ours_.count(window) == 0) return kWindowErrNotOurs;
  const int usable = UsableLocked();
  if (usable != kWindowOk) return usable;
  XDestroyWindow(display_.load(), static_cast<Window>(window));
  const int error = SyncLocked();
  if (error == kWindowOk) ours_.erase(window);
  return ForgetIfGoneLocked(window, error);
}

int DisplayConnection::ForgetIfGoneLocked(NativeWindow window, int error) {
  // Ours, but gone (with its parent, or through another client): our ids
  // are never handed to anyone else, so BadWindow means exactly that.
  if (error != BadWindow) return error;
  ours_.erase(window);
  return kWindowErrNotOurs;
}

int DisplayConnection::ConnectionFd() {
  std::lock_guard<std::mutex> lock(mu_);
  Display* display = display_.load();
  if (display == nullptr || lost_.load()) return -1;
  return XConnectionNumber(display);
}

}  // namespace

RenderWindowResult CreateRenderWindow(const RenderWindowParams& params) {
  return DisplayConnection::Get().Create(params);
}

bool IsRenderWindow(NativeWindow window) { return DisplayConnection::Get().Exists(window); }

int MoveRenderWindow(NativeWindow window, int32_t x, int32_t y, int32_t width, int32_t height) {
  return DisplayConnection::Get().Move(window, x, y, width, height);
}

int DestroyRenderWindow(NativeWindow window) { return DisplayConnection::Get().Destroy(window); }

int RenderDisplayConnectionNumber() { return DisplayConnection::Get().ConnectionFd(); }

}  // namespace qv::platform
