// Video frames from engine threads to JavaScript, for one LumoraRtcObjectWrap.
//
// Local frames: engine threads copy each frame into the frame buffer; the
// delivery thread ("video_render") makes one pass every 50 ms and, when the
// buffer holds a frame that no queued call will take yet, queues one call of
// the local thread-safe function; on the JavaScript thread that call takes
// the oldest frame without waiting and hands it to the render function. So
// frames reach JavaScript in order at about 20 per second, no more calls are
// queued than frames, and the JavaScript thread never waits for a frame.
// The buffer is bounded in time: past kMaxQueuedLocalFrames (3 s at that
// pace) the oldest frame is dropped, counted and logged at most once a second.
//
// Remote frames: engine threads hand each frame to the JavaScript thread
// through the remote thread-safe function (non-blocking, bounded queue; a
// frame that does not fit is dropped) and return; on the JavaScript thread
// the frame goes to the function given for its user, if any.
//
// Ownership: the object and the engine's render callbacks share this state,
// so a render callback that outlives its object (collected without destroy,
// or registered by another object) finds a stopped delivery and drops its
// frames. Per JavaScript environment: both thread-safe functions belong to the
// environment of the object; Stop (destroy, the destructor) and the
// environment's own teardown close them, and the delivery thread is joined
// on the JavaScript thread. Each thread-safe function is released exactly as
// often as it is acquired, so a stopped delivery is closed and freed; neither
// keeps the loop alive (frames alone never keep a process from exiting).
#pragma once

#include <node_api.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CEventBuffer.h"
#include "VideoFrameEvent.h"

// A remote frame on its way to the JavaScript thread.
struct RemoteVideoFrame {
  std::string userId;
  int32_t streamType = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp = 0;
  int32_t rotation = 0;
  bool flag = true;
  std::string data;
};

// The render functions given to setRemoteVideoRenderCallback, by user id
// (the object's remote_render_functions_). JavaScript thread only.
class RemoteRenderFunctions {
 public:
  void Set(napi_env env, const std::string& userId, napi_value function);
  // The user's function, or null.
  napi_value Get(napi_env env, const std::string& userId) const;
  // Releases every reference (the object is going away).
  void Clear();

 private:
  napi_env env_ = nullptr;
  std::map<std::string, napi_ref> functions_;
};

class VideoFrameDelivery : public std::enable_shared_from_this<VideoFrameDelivery> {
 public:
  static constexpr uint32_t kFrameBufferMaxSize = 1073741824u;
  static constexpr size_t kMaxQueuedLocalFrames = 60;
  static constexpr int kPassMs = 50;
  static constexpr size_t kLocalQueueSize = 1000;
  static constexpr size_t kRemoteQueueSize = 1024;
  static constexpr int kDropLogIntervalMs = 1000;

  explicit VideoFrameDelivery(std::shared_ptr<RemoteRenderFunctions> functions);
  ~VideoFrameDelivery();
  VideoFrameDelivery(const VideoFrameDelivery&) = delete;
  VideoFrameDelivery& operator=(const VideoFrameDelivery&) = delete;

  // JavaScript thread. Creates the local thread-safe function on `function`
  // and starts the delivery thread; false (and a pending JavaScript
  // exception when `function` is no function) when either fails.
  bool StartLocal(napi_env env, napi_value function);
  bool local_started() const { return local_started_; }
  // JavaScript thread. Creates the remote thread-safe function once.
  bool StartRemote(napi_env env);

  // JavaScript thread: no frame is taken in from here on; the delivery
  // thread is woken and both functions are closed (queued calls are
  // dropped). Join waits for the delivery thread.
  void Stop();
  void Join();

  // Engine threads.
  void OnLocalFrame(VideoFrameEvent& event);
  void OnRemoteFrame(std::unique_ptr<RemoteVideoFrame> frame);

  uint64_t dropped_local_frames() const { return dropped_local_.load(); }

 private:
  void DeliveryThread();
  bool WaitPass();  // false once stopping

  static void CallJsVideoFrame(napi_env env, napi_value function, void* context, void* data);
  static void CallJsRemoteFrame(napi_env env, napi_value function, void* context, void* data);
  static void OnLocalFinalize(napi_env env, void* data, void* hint);
  static void OnRemoteFinalize(napi_env env, void* data, void* hint);

  std::shared_ptr<RemoteRenderFunctions> functions_;
  helper::CEventBuffer<VideoFrameEvent> video_frame_buffer_{kFrameBufferMaxSize};
  std::atomic<size_t> pending_calls_{0};  // local calls queued, not yet run
  std::atomic<uint64_t> dropped_local_{0};
  std::atomic<int64_t> last_drop_log_ms_{0};
  std::atomic<bool> stopping_{false};

  // Local: written on the JavaScript thread while no delivery thread runs.
  napi_threadsafe_function local_tsfn_ = nullptr;
  bool local_started_ = false;
  bool local_aborted_ = false;
  std::thread delivery_thread_;
  std::mutex pass_mu_;
  std::condition_variable pass_cv_;

  // Remote: engine threads call it under remote_mu_, which Stop and the
  // finaliser take to close it.
  std::mutex remote_mu_;
  napi_threadsafe_function remote_tsfn_ = nullptr;
};
