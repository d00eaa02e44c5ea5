// The render callback the add-on registers with the engine for one user (the
// empty user id is the local user). Engine threads call onRenderVideoFrame;
// the frame is copied and handed to its frame function, which passes it on
// to the object's VideoFrameDelivery. Nothing here calls into JavaScript or
// waits for it, and no exception leaves onRenderVideoFrame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ILumoraRTCCloud.h"

class VideoFrameDelivery;

// Where a copied frame goes: local_video_callback or remote_video_callback.
// The frame's text is handed over, not copied again (a 1080p frame's text is
// megabytes).
using VideoFrameFunction = void (*)(const std::string& userId, int32_t streamType, uint32_t width,
                                    uint32_t height, uint64_t timestamp, int32_t rotation, bool flag,
                                    std::string data, VideoFrameDelivery& delivery);

class VideoRenderCallback : public LumoraRTC::ILumoraVideoRenderCallback {
 public:
  // `delivery` is shared with the object whose handler made this callback;
  // it outlives the object when the engine still holds this callback.
  VideoRenderCallback(std::shared_ptr<VideoFrameDelivery> delivery, VideoFrameFunction frameFunction)
      : delivery_(std::move(delivery)), frameFunction_(frameFunction) {}

  // Engine threads. A null frame is dropped.
  void onRenderVideoFrame(const char* userId, int32_t streamType, LumoraRTC::LumoraVideoFrame* frame) override;

 private:
  const std::shared_ptr<VideoFrameDelivery> delivery_;
  const VideoFrameFunction frameFunction_;
};

// Queues the frame for the delivery thread (with the next frame number).
void local_video_callback(const std::string& userId, int32_t streamType, uint32_t width, uint32_t height,
                          uint64_t timestamp, int32_t rotation, bool flag, std::string data,
                          VideoFrameDelivery& delivery);
// Queues the frame for the JavaScript thread without waiting.
void remote_video_callback(const std::string& userId, int32_t streamType, uint32_t width, uint32_t height,
                           uint64_t timestamp, int32_t rotation, bool flag, std::string data,
                           VideoFrameDelivery& delivery);
