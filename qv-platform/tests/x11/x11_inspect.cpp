#include "x11_inspect.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace qv::test {
namespace {

// An Xlib error handler gets no user data, so the code is passed to ErrorTrap through this global.
int g_error = 0;
int CatchError(Display*, XErrorEvent* e) {
  g_error = e->error_code;
  return 0;
}

// Swaps in CatchError for its own lifetime and puts the former handler back at the end. X errors
// arrive later than the request that caused them, so each step first syncs: on entry to leave
// older errors to the former handler, on exit to catch the last ones.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    g_error = 0;
    previous_ = XSetErrorHandler(&CatchError);
  }
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  bool failed() {
    XSync(display_, False);
    return g_error != 0;
  }

 private:
  Display* display_;
  XErrorHandler previous_;
};

}  // namespace

WindowFacts Inspect(Display* display, unsigned long window) {
  WindowFacts facts;
  ErrorTrap trap(display);
  XWindowAttributes attributes;
  // A window that is gone yields the default facts, with exists false and the other fields unset.
  if (XGetWindowAttributes(display, window, &attributes) == 0 || trap.failed()) return facts;
  facts.exists = true;
  facts.mapped = attributes.map_state != IsUnmapped;
  facts.override_redirect = attributes.override_redirect != 0;
  facts.x = attributes.x;
  facts.y = attributes.y;
  facts.width = attributes.width;
  facts.height = attributes.height;

  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) facts.parent = parent;
  if (children != nullptr) XFree(children);

  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) != 0) {
    facts.class_name = hint.res_name ? hint.res_name : "";
    facts.class_class = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }

  // Succeeds only for a non-empty property of the wanted type in 32-bit format, and leaves the
  // outputs untouched otherwise. For atom lists it also sets facts.state_above as a side effect.
  auto read_property = [&](const char* name, Atom type, unsigned long* first, unsigned long* items) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display, name, False);
    const bool ok = XGetWindowProperty(display, window, atom, 0, 64, False, type, &actual, &format, &n,
                                       &after, &data) == Success &&
                    actual == type && format == 32 && n > 0;
    if (ok) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      *first = values[0] & 0xFFFFFFFFul;  // format-32 items arrive as longs
      *items = n;
      if (type == XA_ATOM) {
        const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        // The wanted state may stand anywhere in the list, so all the atoms read are compared, not
        // just the first.
        for (unsigned long i = 0; i < n; ++i) facts.state_above = facts.state_above || values[i] == above;
      }
    }
    if (data) XFree(data);
    return ok;
  };
  unsigned long items = 0;
  facts.has_opacity = read_property("_NET_WM_WINDOW_OPACITY", XA_CARDINAL, &facts.opacity, &items);
  unsigned long first_state = 0;
  read_property("_NET_WM_STATE", XA_ATOM, &first_state, &items);

  int event_base = 0;
  int error_base = 0;
  if (XShapeQueryExtension(display, &event_base, &error_base)) {
    int rect_count = 0;
    int ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, window, ShapeInput, &rect_count, &ordering);
    facts.input_rectangles = rect_count;
    if (rects) XFree(rects);
  }

  // XGetImage fails with BadMatch on a window that is not viewable, such as a mapped one with an
  // unmapped ancestor.
  if (facts.mapped && attributes.map_state == IsViewable) {
    // Fetches a single pixel: for a 160 by 90 window, the one at 80, 45.
    XImage* image = XGetImage(display, window, facts.width / 2, facts.height / 2, 1, 1, AllPlanes, ZPixmap);
    if (image != nullptr) {
      facts.has_centre_pixel = true;
      facts.centre_pixel = XGetPixel(image, 0, 0);
      XDestroyImage(image);
    }
  }
  return facts;
}

std::vector<unsigned long> ChildrenOf(Display* display, unsigned long window) {
  std::vector<unsigned long> out;
  ErrorTrap trap(display);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && !trap.failed()) {
    out.assign(children, children + count);
  }
  if (children != nullptr) XFree(children);
  return out;
}

unsigned long MakeParentWindow(Display* display, int width, int height) {
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, screen);
  attributes.override_redirect = True;
  Window w = XCreateWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapRaised(display, w);
  // The id is handed to code on another connection, so the server must have created the window
  // before this returns.
  XSync(display, False);
  return w;
}

unsigned long MakeInputOnlyWindow(Display* display) {
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  Window w = XCreateWindow(display, RootWindow(display, screen), 0, 0, 50, 50, 0, 0, InputOnly, CopyFromParent,
                           CWOverrideRedirect, &attributes);
  XMapRaised(display, w);
  XSync(display, False);
  return w;
}

}  // namespace qv::test
