// Render windows: the native windows the engine draws video into.
//
// Each is a real X11 window made through Xlib: an override-redirect pop-up
// (no window manager decorates or moves it) kept above its siblings, with an
// empty input shape so that pointer input passes through to what lies below,
// full opacity in `_NET_WM_WINDOW_OPACITY`, a white background, its own class
// name in `WM_CLASS`, mapped, and re-parented into the window the caller
// names. An Electron window's native handle on Linux is an X11 window id, so
// handles travel as int32 (X ids use 29 bits).
//
// The process keeps one connection to the display, opened on first use from
// the DISPLAY environment variable and never closed. Opening waits at most
// 3 s for the server to answer, and never under the connection's lock: a
// server that accepts the connection and stays silent fails the creation
// with kWindowErrNoDisplay and holds up no other call (see
// source/display_opener.h). X errors on the connection are caught by an
// error handler of its own (errors of other connections go on to the handler
// that was installed before); losing the connection does not end the
// process: from then on every call fails with kWindowErrDisplayLost.
//
// Only windows made by CreateRenderWindow are ever touched: the other calls
// do nothing for any other handle (0, a window of someone else, a window
// already destroyed). Every call may come from any thread; calls are
// serialised on the connection's lock, which is held only while the server
// answers requests on an open connection.
#pragma once

#include <cstdint>
#include <string>

namespace qv::platform {

using NativeWindow = int32_t;  // 0 is "no window"

// Results. Positive values are X protocol error codes (BadValue 2,
// BadWindow 3, BadAlloc 11, ...) reported by the server for the request.
constexpr int kWindowOk = 0;
constexpr int kWindowErrNoDisplay = -1;    // DISPLAY unset, the server cannot be reached or does not answer in time
constexpr int kWindowErrDisplayLost = -2;  // the connection broke earlier
constexpr int kWindowErrNotOurs = -3;      // not a window made by CreateRenderWindow (or gone)

struct RenderWindowParams {
  NativeWindow parent = 0;  // 0: stays a child of the root window
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;   // X windows are at least 1x1: 0 or less gives 1
  int32_t height = 0;
  std::string class_name;  // WM_CLASS (instance and class)
};

struct RenderWindowResult {
  NativeWindow window = 0;     // 0 when the window could not be made
  int error = kWindowOk;       // why window is 0
  int class_error = kWindowOk; // setting WM_CLASS failed (creation went on)
};

// Makes a render window, re-parents it and maps it. A parent that cannot
// hold it (no window, gone, input-only) fails the creation with the server's
// error (BadWindow, BadMatch): the window is destroyed before it was ever
// mapped, and none is left at the root. Geometry outside what X can carry
// (16-bit positions and sizes) is clamped.
RenderWindowResult CreateRenderWindow(const RenderWindowParams& params);

// True when `window` was made by CreateRenderWindow and still exists (it
// may have gone with its parent).
bool IsRenderWindow(NativeWindow window);

// Moves and resizes a render window (sizes clamped as for creation).
// kWindowOk, kWindowErrNotOurs, or an error of the display.
int MoveRenderWindow(NativeWindow window, int32_t x, int32_t y, int32_t width, int32_t height);

// Destroys a render window. kWindowOk, kWindowErrNotOurs (nothing done), or
// an error of the display.
int DestroyRenderWindow(NativeWindow window);

// The X connection number of the process's display connection, or -1 when
// none is open (for tests: one connection per process).
int RenderDisplayConnectionNumber();

}  // namespace qv::platform
