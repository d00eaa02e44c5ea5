// What a test reads back about a window from its own X connection.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

struct WindowFacts {
  bool exists = false;
  bool mapped = false;            // map state IsViewable or IsUnviewable
  bool override_redirect = false;
  unsigned long parent = 0;
  int x = 0;                      // relative to the parent
  int y = 0;
  int width = 0;
  int height = 0;
  std::string class_name;         // WM_CLASS instance part ("" when absent)
  std::string class_class;        // WM_CLASS class part
  bool has_opacity = false;
  unsigned long opacity = 0;      // _NET_WM_WINDOW_OPACITY
  bool state_above = false;       // _NET_WM_STATE holds _NET_WM_STATE_ABOVE
  int input_rectangles = -1;      // rectangles of the input shape (-1: unknown)
  bool has_centre_pixel = false;
  unsigned long centre_pixel = 0; // the pixel in the middle of the window
};

// Reads what the server knows of `window`; errors are kept away from the
// default handler for the call.
WindowFacts Inspect(Display* display, unsigned long window);

// The children of `window`, bottom-most first (empty when it is no window).
std::vector<unsigned long> ChildrenOf(Display* display, unsigned long window);

// A plain mapped top-level window to act as a parent.
unsigned long MakeParentWindow(Display* display, int width, int height);

// A mapped input-only top-level window: a window that cannot hold a window
// that draws.
unsigned long MakeInputOnlyWindow(Display* display);

}  // namespace qv::test
