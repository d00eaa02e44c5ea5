/*
 * Turns a callback described by name or slot and loosely typed Values into a closure that makes
 * one typed call on a callback object. Find picks an Entry from a static table, and the entry's
 * builder converts the arguments through an ArgReader. The closure holds plain numbers and
 * pointers, while the texts and records behind those pointers sit in a Storage that the finished
 * closure co-owns. It can therefore run later, repeatedly, and after the original arguments are
 * gone. A failed conversion only sets a flag, which PrepareCallback checks once the builder has
 * returned.
 */
#include "callback_dispatch.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace qv_engine_control {
namespace {

using LumoraRTC::ILumoraRTCCloudCallback;
using Invoker = std::function<void(ILumoraRTCCloudCallback*)>;

constexpr double kTwoTo32 = 4294967296.0;
constexpr int kTextStatisticsSlot = 23;
constexpr int kRecordStatisticsSlot = 22;

// Texts and records a prepared call points into; lives as long as the call.
struct Storage {
  // Deques, because push_back on them leaves existing elements where they are. Pointers to earlier
  // texts and records have already been handed out; a growing vector would move its strings and
  // break c_str() pointers into short ones.
  std::deque<std::string> texts;
  std::deque<std::vector<LumoraRTC::LumoraQualityInfo>> quality_lists;
  std::deque<std::vector<LumoraRTC::LumoraVolumeInfo>> volume_lists;
  std::deque<LumoraRTC::LumoraSpeedTestResult> speed_results;
  std::deque<LumoraRTC::LumoraStatistics> statistics;
};

// Wraps the way JS and C++ both write numbers: modulo 2^32, non-finite as 0.
uint32_t WrapDouble(double v) {
  if (!std::isfinite(v)) return 0;
  // The value is reduced into range first because casting a negative or too large double to
  // uint32_t is undefined. For example -1.5 truncates to -1, becomes 4294967295 after adding 2^32,
  // and reads as -1 again once Int casts it; 4294967301 becomes 5.
  double t = std::trunc(v);
  double m = std::fmod(t, kTwoTo32);
  if (m < 0) m += kTwoTo32;
  return static_cast<uint32_t>(m);
}

// Converts arguments by position or record field. Errors are sticky: a value of an unusable kind
// clears ok_, yields 0 or null, and nothing sets ok_ back. Builders can thus read everything in a
// row without checks, provided the result is discarded when ok() is false.
class ArgReader {
 public:
  ArgReader(const std::vector<Value>& args, Storage& storage) : args_(args), storage_(storage) {}

  bool ok() const { return ok_; }
  size_t size() const { return args_.size(); }

  // A position past the end reads as a static Null, so an omitted trailing argument converts
  // exactly like an explicit Null, and the returned reference stays valid.
  const Value& At(size_t i) const {
    static const Value kMissing;
    return i < args_.size() ? args_[i] : kMissing;
  }

  // Keeps the low 32 bits, serving signed and unsigned parameters alike: Int -1 becomes
  // 0xFFFFFFFF, which Int casts back to -1, and 4294967297 becomes 1. Lists and Records are
  // refused.
  uint32_t Word(const Value& v) {
    switch (v.kind) {
      case Value::Kind::Null: return 0;
      case Value::Kind::Bool: return v.boolean ? 1u : 0u;
      case Value::Kind::Int: return static_cast<uint32_t>(v.integer);
      case Value::Kind::UInt: return static_cast<uint32_t>(v.unsigned_integer);
      case Value::Kind::Float: return WrapDouble(v.number);
      case Value::Kind::Text: {
        // strtoll sets errno only on failure, so an old value must be cleared first. The whole
        // text has to be consumed: "12" gives 12, "12x" fails at the x, and a number beyond 64
        // bits fails through errno. Empty text needs its own test, since it would otherwise pass
        // as 0.
        errno = 0;
        char* end = nullptr;
        long long parsed = std::strtoll(v.text.c_str(), &end, 10);
        if (v.text.empty() || end == nullptr || *end != '\0' || errno != 0) break;
        return static_cast<uint32_t>(parsed);
      }
      default: break;
    }
    ok_ = false;
    return 0;
  }

  int32_t Int(size_t i) { return static_cast<int32_t>(Word(At(i))); }
  uint32_t UInt(size_t i) { return Word(At(i)); }

  // Narrower than Word: Float and Text are refused here instead of being read as a number. Any
  // non-zero integer counts as true.
  bool Bool(size_t i) {
    const Value& v = At(i);
    switch (v.kind) {
      case Value::Kind::Null: return false;
      case Value::Kind::Bool: return v.boolean;
      case Value::Kind::Int: return v.integer != 0;
      case Value::Kind::UInt: return v.unsigned_integer != 0;
      default: ok_ = false; return false;
    }
  }

  // Takes a Value, not a position, because its callers pass record fields. Unlike Word it refuses
  // a Bool.
  float Float(const Value& v) {
    switch (v.kind) {
      case Value::Kind::Null: return 0.0f;
      case Value::Kind::Float: return static_cast<float>(v.number);
      case Value::Kind::Int: return static_cast<float>(v.integer);
      case Value::Kind::UInt: return static_cast<float>(v.unsigned_integer);
      case Value::Kind::Text: {
        char* end = nullptr;
        double parsed = std::strtod(v.text.c_str(), &end);
        if (!v.text.empty() && end != nullptr && *end == '\0') return static_cast<float>(parsed);
        break;
      }
      default: break;
    }
    ok_ = false;
    return 0.0f;
  }

  // Numbers are not turned into text; anything but Text or Null is an error. Null stays a null
  // pointer, distinct from "". The text is copied into the storage because the caller's Values may
  // be gone when the callback runs.
  const char* Text(const Value& v) {
    if (v.kind == Value::Kind::Null) return nullptr;
    if (v.kind != Value::Kind::Text) {
      ok_ = false;
      return nullptr;
    }
    storage_.texts.push_back(v.text);
    return storage_.texts.back().c_str();
  }
  const char* Text(size_t i) { return Text(At(i)); }

  // An absent field and a Null record both read as Null and so become 0 or a null text without an
  // error. A misspelt field name therefore goes unreported; only a value that is not a Record at
  // all clears ok_.
  const Value& FieldOf(const Value& record, const char* name) {
    static const Value kMissing;
    if (record.kind == Value::Kind::Null) return kMissing;
    if (record.kind != Value::Kind::Record) {
      ok_ = false;
      return kMissing;
    }
    const Value* field = record.Field(name);
    return field ? *field : kMissing;
  }

  // Returned by value, so unlike the pointer-returning readers a Null argument still gives a
  // record here, with a null userId and quality 0.
  LumoraRTC::LumoraQualityInfo Quality(const Value& v) {
    LumoraRTC::LumoraQualityInfo info;
    info.userId = Text(FieldOf(v, "userId"));
    info.quality = static_cast<int32_t>(Word(FieldOf(v, "quality")));
    return info;
  }
  LumoraRTC::LumoraQualityInfo Quality(size_t i) { return Quality(At(i)); }

  // A List gives its elements; Null a null pointer. *count gets the size.
  LumoraRTC::LumoraQualityInfo* QualityList(size_t i, uint32_t* count) {
    return List(i, count, storage_.quality_lists, [this](const Value& item) { return Quality(item); });
  }

  LumoraRTC::LumoraVolumeInfo* VolumeList(size_t i, uint32_t* count) {
    return List(i, count, storage_.volume_lists, [this](const Value& item) {
      LumoraRTC::LumoraVolumeInfo info;
      info.userId = Text(FieldOf(item, "userId"));
      info.volume = Word(FieldOf(item, "volume"));
      return info;
    });
  }

  // The elements live in `lists` until the dispatch ends, so the engine's
  // callback may read them through the returned pointer.
  template <typename T, typename Convert>
  T* List(size_t i, uint32_t* count, std::deque<std::vector<T>>& lists, Convert convert) {
    const Value& v = At(i);
    *count = 0;
    if (v.kind == Value::Kind::Null) return nullptr;
    if (v.kind != Value::Kind::List) {
      ok_ = false;
      return nullptr;
    }
    // Each list gets a vector of its own inside the deque, so converting a second list cannot move
    // the first. A bad element does not stop the loop; it only clears ok_, which rejects the whole
    // call later.
    lists.emplace_back();
    auto& list = lists.back();
    list.reserve(v.items.size() + 1);  // an empty List is still a valid, non-null array
    for (const auto& item : v.items) list.push_back(convert(item));
    *count = static_cast<uint32_t>(list.size());
    return list.data();
  }

  // The count argument when given, else the size of the list before it.
  uint32_t CountOr(size_t i, uint32_t list_size) {
    // What counts is whether the position exists, not its value. With a List of 3, leaving the
    // count out gives 3, an explicit Null gives 0, and a given 2 is passed on as 2.
    return i < args_.size() ? UInt(i) : list_size;
  }

  const LumoraRTC::LumoraSpeedTestResult* Speed(size_t i) {
    const Value& v = At(i);
    // Null and an empty Record differ: Null hands the callback a null pointer, an empty Record a
    // real result with a null ip and zeros.
    if (v.kind == Value::Kind::Null) return nullptr;
    LumoraRTC::LumoraSpeedTestResult result;
    result.ip = Text(FieldOf(v, "ip"));
    result.quality = static_cast<int32_t>(Word(FieldOf(v, "quality")));
    result.upLostRate = Float(FieldOf(v, "upLostRate"));
    result.downLostRate = Float(FieldOf(v, "downLostRate"));
    result.rtt = static_cast<int32_t>(Word(FieldOf(v, "rtt")));
    storage_.speed_results.push_back(result);
    return &storage_.speed_results.back();
  }

  const LumoraRTC::LumoraStatistics* Statistics(size_t i) {
    const Value& v = At(i);
    if (v.kind == Value::Kind::Null) return nullptr;
    LumoraRTC::LumoraStatistics stats;
    stats.upLoss = Word(FieldOf(v, "upLoss"));
    stats.downLoss = Word(FieldOf(v, "downLoss"));
    stats.appCpu = Word(FieldOf(v, "appCpu"));
    stats.systemCpu = Word(FieldOf(v, "systemCpu"));
    stats.rtt = Word(FieldOf(v, "rtt"));
    // The pointer must refer to the stored copy, since the local record ends with this method.
    storage_.statistics.push_back(stats);
    return &storage_.statistics.back();
  }

 private:
  const std::vector<Value>& args_;
  Storage& storage_;
  bool ok_ = true;
};

// One table row. build runs once per prepared call and does all reading; the Invoker it returns
// runs once per callback object. params only feeds DescribeCallbacks, so it has to be kept in step
// with build by hand.
struct Entry {
  const char* name;
  int slot;
  std::vector<const char*> params;
  std::function<Invoker(ArgReader&)> build;
};

// Slots with an empty default body take plain words.
Entry Reserved(const char* name, int slot, int words) {
  std::vector<const char*> params(static_cast<size_t>(words), "int");
  return Entry{name, slot, params, [slot](ArgReader& r) -> Invoker {
    // Seven is the widest case (slot 57); narrower slots ignore the rest. All seven positions are
    // converted whatever `words` says, so a surplus argument of a bad kind still fails the call.
    // The array is captured by value and travels with the closure.
    int32_t w[7] = {r.Int(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Int(6)};
    return [slot, w](ILumoraRTCCloudCallback* cb) {
      switch (slot) {
        case 6: cb->onReserved06(w[0], w[1], w[2]); break;
        case 7: cb->onReserved07(w[0], w[1]); break;
        case 8: cb->onReserved08(w[0], w[1]); break;
        case 14: cb->onReserved14(w[0]); break;
        case 15: cb->onReserved15(w[0], w[1]); break;
        case 24: cb->onReserved24(w[0], w[1]); break;
        case 25: cb->onReserved25(w[0], w[1]); break;
        case 26: cb->onReserved26(w[0], w[1], w[2], w[3]); break;
        case 30: cb->onReserved30(); break;
        case 32: cb->onReserved32(); break;
        case 33: cb->onReserved33(); break;
        case 35: cb->onReserved35(w[0]); break;
        case 39: cb->onReserved39(w[0], w[1]); break;
        case 40: cb->onReserved40(w[0], w[1]); break;
        case 42: cb->onReserved42(w[0], w[1]); break;
        case 43: cb->onReserved43(w[0], w[1], w[2], w[3], w[4]); break;
        case 44: cb->onReserved44(w[0], w[1], w[2], w[3]); break;
        case 45: cb->onReserved45(w[0], w[1], w[2]); break;
        case 46: cb->onReserved46(w[0], w[1]); break;
        case 47: cb->onReserved47(w[0], w[1]); break;
        case 48: cb->onReserved48(w[0], w[1]); break;
        case 49: cb->onReserved49(w[0], w[1]); break;
        case 50: cb->onReserved50(w[0], w[1]); break;
        case 51: cb->onReserved51(); break;
        case 56: cb->onReserved56(w[0]); break;
        case 57: cb->onReserved57(w[0], w[1], w[2], w[3], w[4], w[5], w[6]); break;
        case 58: cb->onReserved58(w[0]); break;
        case 59: cb->onReserved59(w[0], w[1]); break;
        case 60: cb->onReserved60(w[0], w[1]); break;
        case 61: cb->onReserved61(w[0]); break;
        case 62: cb->onReserved62(w[0], w[1]); break;
        case 63: cb->onReserved63(w[0]); break;
        // A slot given to Reserved without a case above would be prepared successfully and then
        // call nothing.
        default: break;
      }
    };
  }};
}

// (text userId, bool flag) operations.
template <void (ILumoraRTCCloudCallback::*Op)(const char*, bool)>
Entry TextBool(const char* name, int slot) {
  // The member pointer is a template argument, so each operation gets its own instantiation and
  // nothing but the arguments needs capturing. [=] copies the text's pointer, not its characters;
  // those stay in the Storage.
  return Entry{name, slot, {"text", "bool"}, [](ArgReader& r) -> Invoker {
    const char* user = r.Text(0);
    bool flag = r.Bool(1);
    return [=](ILumoraRTCCloudCallback* cb) { (cb->*Op)(user, flag); };
  }};
}

template <void (ILumoraRTCCloudCallback::*Op)(int32_t)>
Entry OneInt(const char* name, int slot) {
  return Entry{name, slot, {"int"}, [](ArgReader& r) -> Invoker {
    int32_t a = r.Int(0);
    return [=](ILumoraRTCCloudCallback* cb) { (cb->*Op)(a); };
  }};
}

template <void (ILumoraRTCCloudCallback::*Op)(uint32_t)>
Entry OneUInt(const char* name, int slot) {
  return Entry{name, slot, {"uint"}, [](ArgReader& r) -> Invoker {
    uint32_t a = r.UInt(0);
    return [=](ILumoraRTCCloudCallback* cb) { (cb->*Op)(a); };
  }};
}

template <void (ILumoraRTCCloudCallback::*Op)()>
Entry NoArgs(const char* name, int slot) {
  return Entry{name, slot, {}, [](ArgReader&) -> Invoker {
    return [](ILumoraRTCCloudCallback* cb) { (cb->*Op)(); };
  }};
}

template <void (ILumoraRTCCloudCallback::*Op)(const char*, int32_t, int32_t, int32_t)>
Entry TextThreeInts(const char* name, int slot) {
  return Entry{name, slot, {"text", "int", "int", "int"}, [](ArgReader& r) -> Invoker {
    const char* user = r.Text(0);
    int32_t a = r.Int(1), b = r.Int(2), c = r.Int(3);
    return [=](ILumoraRTCCloudCallback* cb) { (cb->*Op)(user, a, b, c); };
  }};
}

// Holds slots 1 to 63 once each. A builder must read every argument before it returns: the reader
// is a local of PrepareCallback, and errors are checked right after build, so a read inside the
// Invoker would be too late for both.
std::vector<Entry> BuildTable() {
  using C = ILumoraRTCCloudCallback;
  std::vector<Entry> t;
  t.push_back({"onError", 1, {"int", "text", "pointer"}, [](ArgReader& r) -> Invoker {
    int32_t code = r.Int(0);
    const char* msg = r.Text(1);
    // The third argument is not read, so a value of any kind is accepted there and the callback
    // gets a null pointer.
    return [=](C* cb) { cb->onError(code, msg, nullptr); };
  }});
  t.push_back({"onWarning", 2, {"int", "text", "pointer"}, [](ArgReader& r) -> Invoker {
    int32_t code = r.Int(0);
    const char* msg = r.Text(1);
    return [=](C* cb) { cb->onWarning(code, msg, nullptr); };
  }});
  t.push_back(OneInt<&C::onEnterRoom>("onEnterRoom", 3));
  t.push_back(OneInt<&C::onExitRoom>("onExitRoom", 4));
  t.push_back({"onSwitchRole", 5, {"int", "text"}, [](ArgReader& r) -> Invoker {
    int32_t code = r.Int(0);
    const char* msg = r.Text(1);
    return [=](C* cb) { cb->onSwitchRole(code, msg); };
  }});
  t.push_back(Reserved("onReserved06", 6, 3));
  t.push_back(Reserved("onReserved07", 7, 2));
  t.push_back(Reserved("onReserved08", 8, 2));
  t.push_back({"onRemoteUserEnterRoom", 9, {"text"}, [](ArgReader& r) -> Invoker {
    const char* user = r.Text(0);
    return [=](C* cb) { cb->onRemoteUserEnterRoom(user); };
  }});
  t.push_back({"onRemoteUserLeaveRoom", 10, {"text", "int"}, [](ArgReader& r) -> Invoker {
    const char* user = r.Text(0);
    int32_t reason = r.Int(1);
    return [=](C* cb) { cb->onRemoteUserLeaveRoom(user, reason); };
  }});
  t.push_back(TextBool<&C::onUserVideoAvailable>("onUserVideoAvailable", 11));
  t.push_back(TextBool<&C::onUserSubStreamAvailable>("onUserSubStreamAvailable", 12));
  t.push_back(TextBool<&C::onUserSubStreamMute>("onUserSubStreamMute", 13));
  t.push_back(Reserved("onReserved14", 14, 1));
  t.push_back(Reserved("onReserved15", 15, 2));
  t.push_back(TextBool<&C::onUserAudioAvailable>("onUserAudioAvailable", 16));
  t.push_back(TextThreeInts<&C::onFirstVideoFrame>("onFirstVideoFrame", 17));
  t.push_back({"onFirstAudioFrame", 18, {"text"}, [](ArgReader& r) -> Invoker {
    const char* user = r.Text(0);
    return [=](C* cb) { cb->onFirstAudioFrame(user); };
  }});
  t.push_back(OneInt<&C::onSendFirstLocalVideoFrame>("onSendFirstLocalVideoFrame", 19));
  t.push_back(NoArgs<&C::onSendFirstLocalAudioFrame>("onSendFirstLocalAudioFrame", 20));
  t.push_back({"onNetworkQuality", 21, {"quality", "quality[]", "count"},
               [](ArgReader& r) -> Invoker {
    LumoraRTC::LumoraQualityInfo local = r.Quality(0);
    uint32_t size = 0;
    // Has to come before CountOr, as it fills in size. If the list is missing, the callback gets a
    // null pointer and a default count of 0.
    LumoraRTC::LumoraQualityInfo* remote = r.QualityList(1, &size);
    uint32_t count = r.CountOr(2, size);
    return [=](C* cb) { cb->onNetworkQuality(local, remote, count); };
  }});
  t.push_back({"onStatistics", kRecordStatisticsSlot, {"statistics"}, [](ArgReader& r) -> Invoker {
    const LumoraRTC::LumoraStatistics* stats = r.Statistics(0);
    // The static type of the captured pointer picks the overload: a statistics record here, a
    // const char* in the next row. That holds even when the pointer is null.
    return [=](C* cb) { cb->onStatistics(stats); };
  }});
  t.push_back({"onStatistics", kTextStatisticsSlot, {"text"}, [](ArgReader& r) -> Invoker {
    const char* text = r.Text(0);
    return [=](C* cb) { cb->onStatistics(text); };
  }});
  t.push_back(Reserved("onReserved24", 24, 2));
  t.push_back(Reserved("onReserved25", 25, 2));
  t.push_back(Reserved("onReserved26", 26, 4));
  t.push_back(NoArgs<&C::onConnectionLost>("onConnectionLost", 27));
  t.push_back(NoArgs<&C::onTryToReconnect>("onTryToReconnect", 28));
  t.push_back(NoArgs<&C::onConnectionRecovery>("onConnectionRecovery", 29));
  t.push_back(Reserved("onReserved30", 30, 0));
  t.push_back({"onSpeedTestResult", 31, {"speedTestResult"}, [](ArgReader& r) -> Invoker {
    const LumoraRTC::LumoraSpeedTestResult* result = r.Speed(0);
    return [=](C* cb) { cb->onSpeedTestResult(result); };
  }});
  t.push_back(Reserved("onReserved32", 32, 0));
  t.push_back(Reserved("onReserved33", 33, 0));
  t.push_back({"onUserVoiceVolume", 34, {"volume[]", "count", "uint"}, [](ArgReader& r) -> Invoker {
    uint32_t size = 0;
    LumoraRTC::LumoraVolumeInfo* volumes = r.VolumeList(0, &size);
    // The total comes after the count, so a call that sets the total must also state the count;
    // the list's size is used only when the arguments end after the list.
    uint32_t count = r.CountOr(1, size);
    uint32_t total = r.UInt(2);
    return [=](C* cb) { cb->onUserVoiceVolume(volumes, count, total); };
  }});
  t.push_back(Reserved("onReserved35", 35, 1));
  t.push_back({"onDeviceChange", 36, {"text", "int", "int"}, [](ArgReader& r) -> Invoker {
    const char* device = r.Text(0);
    int32_t type = r.Int(1), state = r.Int(2);
    return [=](C* cb) { cb->onDeviceChange(device, type, state); };
  }});
  t.push_back(OneUInt<&C::onTestMicVolume>("onTestMicVolume", 37));
  t.push_back(OneUInt<&C::onTestSpeakerVolume>("onTestSpeakerVolume", 38));
  t.push_back(Reserved("onReserved39", 39, 2));
  t.push_back(Reserved("onReserved40", 40, 2));
  t.push_back(TextThreeInts<&C::onResolutionChange>("onResolutionChange", 41));
  t.push_back(Reserved("onReserved42", 42, 2));
  t.push_back(Reserved("onReserved43", 43, 5));
  t.push_back(Reserved("onReserved44", 44, 4));
  t.push_back(Reserved("onReserved45", 45, 3));
  t.push_back(Reserved("onReserved46", 46, 2));
  t.push_back(Reserved("onReserved47", 47, 2));
  t.push_back(Reserved("onReserved48", 48, 2));
  t.push_back(Reserved("onReserved49", 49, 2));
  t.push_back(Reserved("onReserved50", 50, 2));
  t.push_back(Reserved("onReserved51", 51, 0));
  t.push_back(NoArgs<&C::onScreenCaptureStarted>("onScreenCaptureStarted", 52));
  t.push_back(OneInt<&C::onScreenCapturePaused>("onScreenCapturePaused", 53));
  t.push_back(OneInt<&C::onScreenCaptureResumed>("onScreenCaptureResumed", 54));
  // Names are compared exactly, so callers must use this spelling to find the operation.
  t.push_back(OneInt<&C::onScreenCaptureStoped>("onScreenCaptureStoped", 55));
  t.push_back(Reserved("onReserved56", 56, 1));
  t.push_back(Reserved("onReserved57", 57, 7));
  t.push_back(Reserved("onReserved58", 58, 1));
  t.push_back(Reserved("onReserved59", 59, 2));
  t.push_back(Reserved("onReserved60", 60, 2));
  t.push_back(Reserved("onReserved61", 61, 1));
  t.push_back(Reserved("onReserved62", 62, 2));
  t.push_back(Reserved("onReserved63", 63, 1));
  return t;
}

const std::vector<Entry>& Table() {
  // Built on first use; C++ makes that initialization safe when several threads arrive together.
  // Afterwards the table is const, so it is read without a lock and Find may return pointers into
  // it.
  static const std::vector<Entry> table = BuildTable();
  return table;
}

const Entry* Find(const CallbackCall& call) {
  int slot = call.slot;
  // Two rows share this name, and a plain name search would always stop at the first. A Text as
  // first argument selects slot 23; anything else, including no argument or Null, selects slot 22.
  if (slot == 0 && call.name == "onStatistics") {
    bool text = !call.args.empty() && call.args[0].kind == Value::Kind::Text;
    slot = text ? kTextStatisticsSlot : kRecordStatisticsSlot;
  }
  for (const auto& entry : Table()) {
    // A non-zero slot decides alone and the name is ignored, even if it belongs to another row. A
    // slot outside the table, such as 64, finds nothing.
    if (slot != 0 ? entry.slot == slot : call.name == entry.name) return &entry;
  }
  return nullptr;
}

}  // namespace

// call is needed only while this runs, because texts and records are copied. On either error *out
// is left untouched.
int PrepareCallback(const CallbackCall& call, PreparedCallback* out) {
  const Entry* entry = Find(call);
  if (entry == nullptr) return kErrUnknownCallback;
  auto storage = std::make_shared<Storage>();
  ArgReader reader(call.args, *storage);
  Invoker invoker = entry->build(reader);
  if (!reader.ok()) return kErrBadArgument;
  // storage looks idle in the body, but capturing it keeps the texts and records alive for the
  // pointers inside invoker. Copies of the closure share the same Storage, which goes away with
  // the last of them.
  out->invoke_ = [storage, invoker](ILumoraRTCCloudCallback* cb) { invoker(cb); };
  return kOk;
}

// Lists the rows in slot order, so onStatistics shows up twice, told apart by slot and parameter
// label.
std::vector<CallbackInfo> DescribeCallbacks() {
  std::vector<CallbackInfo> out;
  for (const auto& entry : Table()) {
    CallbackInfo info;
    info.name = entry.name;
    info.slot = entry.slot;
    for (const char* p : entry.params) info.params.emplace_back(p);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace qv_engine_control
