#include "VideoRenderCallback.h"

#include <atomic>
#include <exception>
#include <utility>

#include "AddonLog.h"
#include "JsEventPath.h"
#include "VideoFrameDelivery.h"
#include "qv/platform/crash_dump.h"

namespace {

// The process-wide frame counter of local frames.
std::atomic<int32_t>& FrameCounter() {
  // A function-local static is initialised once even when several engine threads arrive together.
  // All objects share it, so the frame numbers seen by one object can have gaps.
  static std::atomic<int32_t> counter{0};
  return counter;
}

}  // namespace

void VideoRenderCallback::onRenderVideoFrame(const char* userId, int32_t streamType,
                                             LumoraRTC::LumoraVideoFrame* frame) {
  if (frameFunction_ == nullptr || frame == nullptr) return;
  // During process exit the add-on's state may already be going away.
  JsEventPath& path = JsEventPath::Instance();
  if (!path.EnterEngineCall()) return;
  // Engine threads are not ours: the first frame on each gives it an
  // alternate signal stack, so that a stack overflow still leaves a dump.
  thread_local bool armed = false;
  if (!armed) {
    armed = true;
    qv::platform::PrepareCrashDumpThread();
  }
  try {
    const std::string user = userId != nullptr ? userId : "";
    std::string data = frame->data != nullptr ? frame->data : "";
    frameFunction_(user, streamType, frame->width, frame->height, frame->timestamp, frame->rotation, true,
                   std::move(data), *delivery_);
  } catch (const std::exception& e) {
    try {
      ADDON_LOG_ERROR("onRenderVideoFrame failed:{}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  path.LeaveEngineCall();
}

void local_video_callback(const std::string& userId, int32_t streamType, uint32_t width, uint32_t height,
                          uint64_t timestamp, int32_t rotation, bool flag, std::string data,
                          VideoFrameDelivery& delivery) {
  VideoFrameEvent event;
  event.userId = userId;
  event.frameNumber = FrameCounter().fetch_add(1) + 1;
  event.width = width;
  event.height = height;
  event.timestamp = timestamp;
  event.rotation = rotation;
  event.flag = flag;
  ADDON_LOG_INFO("local_video_callback type:{}, data:{}", streamType, data);
  event.data = std::move(data);
  delivery.OnLocalFrame(std::move(event));
}

void remote_video_callback(const std::string& userId, int32_t streamType, uint32_t width, uint32_t height,
                           uint64_t timestamp, int32_t rotation, bool flag, std::string data,
                           VideoFrameDelivery& delivery) {
  lumora_addon::RemoteVideoFrame frame;
  frame.userId = userId;
  frame.streamType = streamType;
  frame.width = width;
  frame.height = height;
  frame.timestamp = timestamp;
  frame.rotation = rotation;
  frame.flag = flag;
  frame.data = std::move(data);
  delivery.OnRemoteFrame(std::move(frame));
}
