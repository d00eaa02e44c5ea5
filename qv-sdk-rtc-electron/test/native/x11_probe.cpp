// Test-only add-on: a connection of the test's own to its Xvfb, to make
// parent windows and read back what the add-on's render windows look like.
#include <napi.h>

#include "x11_inspect.h"

#include <X11/Xlib.h>

namespace {

// The one connection that every function here shares. The functions other than Open pass it
// straight on, so open must have returned true before they are called.
Display* g_display = nullptr;

Napi::Value Open(const Napi::CallbackInfo& info) {
  const std::string name = info[0].ToString().Utf8Value();
  // A second call keeps the existing connection and ignores its name argument. A failed attempt
  // leaves the pointer null, so the next call tries again.
  if (g_display == nullptr) g_display = XOpenDisplay(name.c_str());
  return Napi::Boolean::New(info.Env(), g_display != nullptr);
}

Napi::Value MakeParent(const Napi::CallbackInfo& info) {
  const int w = info[0].ToNumber().Int32Value();
  const int h = info[1].ToNumber().Int32Value();
  // A double holds every 32-bit integer exactly, so a window id survives the trip to JavaScript
  // and back.
  return Napi::Number::New(info.Env(), static_cast<double>(qv::test::MakeParentWindow(g_display, w, h)));
}

Napi::Value MakeInputOnly(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(qv::test::MakeInputOnlyWindow(g_display)));
}

// The children of a window, bottom-most first.
Napi::Value Children(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const auto children = qv::test::ChildrenOf(g_display, static_cast<unsigned long>(info[0].ToNumber().Int64Value()));
  Napi::Array out = Napi::Array::New(env, children.size());
  for (size_t i = 0; i < children.size(); ++i) out.Set(i, Napi::Number::New(env, static_cast<double>(children[i])));
  return out;
}

Napi::Value DestroyWindow(const Napi::CallbackInfo& info) {
  XDestroyWindow(g_display, static_cast<Window>(info[0].ToNumber().Int64Value()));
  // Xlib buffers requests. XSync sends them and waits until the server has handled them, so the
  // window is gone for other connections too when this returns; False keeps events already queued.
  XSync(g_display, False);
  return info.Env().Undefined();
}

Napi::Value Inspect(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const auto f = qv::test::Inspect(g_display, static_cast<unsigned long>(info[0].ToNumber().Int64Value()));
  Napi::Object o = Napi::Object::New(env);
  o.Set("exists", f.exists);
  o.Set("mapped", f.mapped);
  o.Set("overrideRedirect", f.override_redirect);
  o.Set("parent", static_cast<double>(f.parent));
  o.Set("x", f.x);
  o.Set("y", f.y);
  o.Set("width", f.width);
  o.Set("height", f.height);
  o.Set("className", f.class_name);
  o.Set("classClass", f.class_class);
  // Null means that no opacity was found, which keeps it apart from a real value of 0. The centre
  // pixel below is reported the same way.
  o.Set("opacity", f.has_opacity ? Napi::Value(Napi::Number::New(env, static_cast<double>(f.opacity))) : env.Null());
  o.Set("above", f.state_above);
  o.Set("inputRectangles", f.input_rectangles);
  o.Set("centrePixel", f.has_centre_pixel ? Napi::Value(Napi::Number::New(env, static_cast<double>(f.centre_pixel))) : env.Null());
  // White and the root window are taken from the default screen, so a test can compare them with
  // centrePixel and parent without its own X11 calls.
  o.Set("whitePixel", static_cast<double>(WhitePixel(g_display, DefaultScreen(g_display))));
  o.Set("root", static_cast<double>(DefaultRootWindow(g_display)));
  return o;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("open", Napi::Function::New(env, Open));
  exports.Set("makeParent", Napi::Function::New(env, MakeParent));
  exports.Set("makeInputOnly", Napi::Function::New(env, MakeInputOnly));
  exports.Set("children", Napi::Function::New(env, Children));
  exports.Set("destroyWindow", Napi::Function::New(env, DestroyWindow));
  exports.Set("inspect", Napi::Function::New(env, Inspect));
  return exports;
}

}  // namespace

NODE_API_MODULE(qv_x11_probe, Init)
