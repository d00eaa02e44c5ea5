// The JSON texts of the three engine events that carry records
// (network quality, speed-test result, voice volumes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumora_addon {

struct UserQuality {
  std::string user_id;
  int32_t quality = 0;
};

struct SpeedTestFigures {
  std::string ip;
  int32_t quality = 0;
  float up_lost_rate = 0;
  float down_lost_rate = 0;
  int32_t rtt = 0;
};

struct UserVolume {
  std::string user_id;
  uint32_t volume = 0;
};

std::string NetworkQualityJson(const UserQuality& local, const std::vector<UserQuality>& remote);
std::string SpeedTestJson(const SpeedTestFigures& result);
std::string VoiceVolumeJson(const std::vector<UserVolume>& volumes);

}  // namespace lumora_addon
