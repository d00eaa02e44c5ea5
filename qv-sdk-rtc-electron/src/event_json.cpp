/*
 * Builds the event texts by turning plain records into JsonValue trees and dumping them. The key
 * order in the output comes from the sorted object map, not from the order of the initialisers.
 */
#include "event_json.h"

#include "json_text.h"

namespace lumora_addon {

namespace {
JsonValue QualityObject(const UserQuality& q) {
  return JsonValue::Object{{"quality", q.quality}, {"userId", q.user_id}};
}
}  // namespace

std::string NetworkQualityJson(const UserQuality& local, const std::vector<UserQuality>& remote) {
  JsonValue::Array remote_items;
  remote_items.reserve(remote.size());
  for (const auto& q : remote) remote_items.push_back(QualityObject(q));
  return JsonValue(JsonValue::Object{{"localQuality", QualityObject(local)},
                                     {"remoteQuality", std::move(remote_items)}})
      .Dump();
}

std::string SpeedTestJson(const SpeedTestFigures& result) {
  // The rates are floats; truncating makes them JSON integers, so 2.9 is written as 2 rather than
  // as a long decimal fraction.
  return JsonValue(JsonValue::Object{{"downLostRate", TruncateToInt32(result.down_lost_rate)},
                                     {"ip", result.ip},
                                     {"quality", result.quality},
                                     {"rtt", result.rtt},
                                     {"upLostRate", TruncateToInt32(result.up_lost_rate)}})
      .Dump();
}

std::string VoiceVolumeJson(const std::vector<UserVolume>& volumes) {
  JsonValue::Array items;
  items.reserve(volumes.size());
  for (const auto& v : volumes) {
    // The unsigned volume is held as a 64-bit integer, so values above the int32 range stay
    // positive.
    items.push_back(JsonValue::Object{{"userId", v.user_id}, {"volume", v.volume}});
  }
  return JsonValue(std::move(items)).Dump();
}

}  // namespace lumora_addon
