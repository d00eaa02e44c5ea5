// One local video frame waiting in an object's frame buffer for JavaScript.
#pragma once

#include <cstdint>
#include <string>

struct VideoFrameEvent {
  std::string userId;
  int32_t frameNumber = 0;  // from the process-wide frame counter; the first frame gets 1
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp = 0;
  int32_t rotation = 0;
  bool flag = true;
  std::string data;
  int32_t seq = 0;          // stamped by the frame buffer's Put
};
