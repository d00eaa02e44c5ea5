// Bench-only Node.js add-on: the references the add-on's benchmarks are
// measured against in the same run.
//   prepare(sources)      keeps the pictures of [{thumbnail, icon}] with
//                         {pattern, width, height, seed} (the stand-in's patterns)
//   encode({defaults, threads}) encodes them all as PNG data URLs on the
//                         calling thread (and helpers when threads > 1);
//                         returns the PNG bytes produced
//   noop()                a bare N-API call
//   engineCalls(n)        n engine calls made natively (muteLocalAudio), the
//                         stand-in's own cost per call in ns
//   engineSources(n)      n capture-source lists fetched, read and released
//                         natively: the stand-in's own cost per list in ms
#include <napi.h>

#include <chrono>
#include <string>
#include <vector>

#include "ILumoraRTCCloud.h"
#include "base64.h"
#include "capture_sources.h"
#include "engine_control.h"
#include "engine_control_lists.h"

namespace {

namespace ec = qv_engine_control;

// Pictures are generated once and kept in a process-wide store, so a caller that times encode
// measures encoding and not pixel generation. prepare replaces the store's contents, and encode
// reads them as often as wanted without changing them; before the first prepare it finds an empty
// store and returns 0. Each entry of pictures points into the entry of pixels at the same index,
// so the two vectors must be filled and cleared together. The two engine loops read a steady clock
// natively and return a mean per iteration, which keeps the JavaScript boundary out of their
// figures.
struct Prepared {
  std::vector<std::vector<uint8_t>> pixels;
  std::vector<LumoraRTC::LumoraImageBuffer> pictures;
};

// Built on the first call and never deleted, so no destructor runs for it at process exit.
Prepared& Store() {
  static Prepared& p = *new Prepared();
  return p;
}

// The match is exact and case-sensitive. An unknown name returns false and leaves *out unset, so
// the caller must not read it then.
bool PatternOf(const std::string& name, ec::PixelPattern* out) {
  if (name == "screen") *out = ec::PixelPattern::Screen;
  else if (name == "photo") *out = ec::PixelPattern::Photo;
  else if (name == "alpha") *out = ec::PixelPattern::Alpha;
  else return false;
  return true;
}

void AddPicture(Napi::Object plan) {
  ec::PixelPattern pattern;
  // An unknown pattern drops the picture without an error, so the store can hold fewer pictures
  // than the plan lists.
  if (!PatternOf(plan.Get("pattern").ToString().Utf8Value(), &pattern)) return;
  const uint32_t w = plan.Get("width").ToNumber().Uint32Value();
  const uint32_t h = plan.Get("height").ToNumber().Uint32Value();
  const uint32_t seed = plan.Has("seed") ? plan.Get("seed").ToNumber().Uint32Value() : 1;
  Prepared& p = Store();
  p.pixels.push_back(ec::MakePixels(pattern, w, h, seed));
  LumoraRTC::LumoraImageBuffer b;
  // The pointer stays valid when pixels grows later: moving a vector keeps its heap block, so
  // data() does not change. Resizing an inner vector would break it.
  b.buffer = p.pixels.back().data();
  b.length = static_cast<int32_t>(p.pixels.back().size());
  b.width = w;
  b.height = h;
  p.pictures.push_back(b);
}

Napi::Value Prepare(const Napi::CallbackInfo& info) {
  Prepared& p = Store();
  // Both go together, because the old descriptors point into the pixels freed here.
  p.pixels.clear();
  p.pictures.clear();
  Napi::Array list = info[0].As<Napi::Array>();
  // Two slots per source is the upper bound: 12 sources reserve room for 24 pixel vectors.
  p.pixels.reserve(2 * list.Length());
  for (uint32_t i = 0; i < list.Length(); ++i) {
    Napi::Object source = list.Get(i).As<Napi::Object>();
    for (const char* slot : {"thumbnail", "icon"}) {
      // A slot that is missing or not an object is skipped, so a source adds zero, one or two
      // pictures.
      if (source.Has(slot) && source.Get(slot).IsObject()) AddPicture(source.Get(slot).As<Napi::Object>());
    }
  }
  return info.Env().Undefined();
}

Napi::Value Encode(const Napi::CallbackInfo& info) {
  // Without an options object the run uses the fast settings on one thread.
  Napi::Object options = info[0].IsObject() ? info[0].As<Napi::Object>() : Napi::Object::New(info.Env());
  lumora_addon::EncodeOptions o;
  o.libpng_defaults = options.Has("defaults") && options.Get("defaults").ToBoolean();
  o.max_threads = options.Has("threads") ? options.Get("threads").ToNumber().Uint32Value() : 1;
  Prepared& p = Store();
  // Sized in full before the jobs take addresses of its elements; growing it afterwards would
  // leave those pointers dangling.
  std::vector<std::string> urls(p.pictures.size());
  std::vector<lumora_addon::DataUrlJob> jobs;
  for (size_t i = 0; i < p.pictures.size(); ++i) jobs.push_back({p.pictures[i], &urls[i]});
  lumora_addon::EncodeDataUrls(jobs, o);
  double png_bytes = 0;
  // sizeof also counts the terminating null character, which is not part of the URL.
  const size_t prefix = sizeof(lumora_addon::kPngDataUrlPrefix) - 1;
  for (const auto& u : urls) {
    // A URL without payload adds nothing, and for one shorter than the prefix the unsigned
    // subtraction below would wrap around.
    if (u.size() <= prefix) continue;
    const size_t b64 = u.size() - prefix;
    size_t pad = 0;
    // Four base64 characters carry three bytes, less one for each '=' at the end. A payload of 8
    // characters ending in "==" gives 8 / 4 * 3 - 2 = 4 bytes.
    if (u.back() == '=') ++pad;
    if (u.size() > 1 && u[u.size() - 2] == '=') ++pad;
    png_bytes += static_cast<double>(b64 / 4 * 3 - pad);
  }
  return Napi::Number::New(info.Env(), png_bytes);
}

Napi::Value Noop(const Napi::CallbackInfo& info) { return info.Env().Undefined(); }

Napi::Value EngineCalls(const Napi::CallbackInfo& info) {
  const uint32_t n = info[0].ToNumber().Uint32Value();
  auto* engine = LumoraRTC::ILumoraRTCCloud::getLumoraRTCShareInstance();
  const auto start = std::chrono::steady_clock::now();
  // The argument alternates between false and true, so no two calls in a row pass the same value.
  for (uint32_t i = 0; i < n; ++i) engine->muteLocalAudio((i & 1) != 0);
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // With n = 0 the result is 0 instead of a division by zero.
  return Napi::Number::New(info.Env(), n ? ns / n : 0.0);
}

Napi::Value EngineSources(const Napi::CallbackInfo& info) {
  const uint32_t n = info[0].ToNumber().Uint32Value();
  auto* engine = LumoraRTC::ILumoraRTCCloud::getLumoraRTCShareInstance();
  LumoraRTC::LumoraSize thumb{320, 180}, icon{32, 32};
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < n; ++i) {
    auto* list = engine->getScreenCaptureSources(thumb, icon);
    // A null list is skipped but still counts in n, so it lowers the mean.
    if (list == nullptr) continue;
    // The information is read and dropped; the calls to getCount and getSourceInfo are part of the
    // measured cost.
    for (uint32_t k = 0; k < list->getCount(); ++k) list->getSourceInfo(k);
    list->release();
  }
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return Napi::Number::New(info.Env(), n ? ms / n : 0.0);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("engineSources", Napi::Function::New(env, EngineSources, "engineSources"));
  exports.Set("prepare", Napi::Function::New(env, Prepare, "prepare"));
  exports.Set("encode", Napi::Function::New(env, Encode, "encode"));
  exports.Set("noop", Napi::Function::New(env, Noop, "noop"));
  exports.Set("engineCalls", Napi::Function::New(env, EngineCalls, "engineCalls"));
  return exports;
}

}  // namespace

NODE_API_MODULE(qv_png_reference, Init)
