// Video frames from engine threads to JavaScript, for one LumoraRtcObjectWrap.
//
// Local frames: engine threads copy each frame into the frame buffer; the
// delivery thread ("video_render") makes one pass every 50 ms and, when the
// buffer holds a frame that no queued call will take yet, queues one call of
// the local thread-safe function; on the JavaScript thread that call takes
// the oldest frame without waiting and hands it to the render function. So
// frames reach JavaScript in order at about 20 per second, no more calls are
// queued than frames, and the JavaScript thread never waits for a frame.
// The buffer is bounded in time and in bytes: past kMaxQueuedLocalFrames
// (3 s at that pace) or kMaxQueuedFrameBytes the oldest frames are dropped,
// counted and logged at most once a second.
//
// Remote frames: engine threads add each frame to the object's remote frame
// queue and return; the queue keeps at most one call of the remote
// thread-safe function outstanding. Each call hands one frame to the
// function given for its user (if any); when frames wait behind it, it
// schedules with setImmediate the check that makes the next call, so the
// next frame comes on the loop's next turn and timers and I/O run between
// frames however slow a render function is. (Node runs a call queued during
// a call right after it, for up to 1000 calls.) While the render function
// keeps up, nothing waits and each frame's own call is the whole hop. The queue is bounded per user in frames
// (kMaxQueuedRemoteFramesPerUser, about a second at 30 frames/s) and per
// object in bytes (kMaxQueuedFrameBytes); late frames are dropped oldest
// first, each user's newest kept, counted and logged at most once a second.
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
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "RemoteRenderFunctions.h"
#include "VideoFrameEvent.h"
#include "frame_drop_count.h"
#include "local_frame_buffer.h"
#include "remote_frame_queue.h"

class VideoFrameDelivery : public std::enable_shared_from_this<VideoFrameDelivery> {
 public:
  static constexpr size_t kMaxQueuedLocalFrames = 60;
  static constexpr size_t kMaxQueuedRemoteFramesPerUser = 30;
  // Waiting frames of each path, per object: 8 frames of 1080p BGRA.
  static constexpr size_t kMaxQueuedFrameBytes = 64u * 1024 * 1024;
  static constexpr int kPassMs = 50;
  static constexpr size_t kLocalQueueSize = 1000;
  // The remote queue keeps one call outstanding; the function's own queue
  // never needs room for more.
  static constexpr size_t kRemoteCallsQueued = 1;

  explicit VideoFrameDelivery(std::shared_ptr<RemoteRenderFunctions> functions);
  ~VideoFrameDelivery();
  VideoFrameDelivery(const VideoFrameDelivery&) = delete;
  VideoFrameDelivery& operator=(const VideoFrameDelivery&) = delete;

  // JavaScript thread. Creates the local thread-safe function on `function`
  // and starts the delivery thread. False when either fails; when `function`
  // is no function the creation fails with a pending JavaScript exception,
  // the one node-addon-api's wrapper leaves: an Error with N-API's text for
  // the failure ("Invalid argument").
  bool StartLocal(napi_env env, napi_value function);
  bool local_started() const { return local_started_; }
  // JavaScript thread. Creates the remote thread-safe function once.
  bool StartRemote(napi_env env);

  // JavaScript thread: no frame is taken in from here on; the delivery
  // thread is woken, both functions are closed (queued calls are dropped)
  // and the remote frames still waiting are dropped. Join waits for the
  // delivery thread.
  void Stop();
  void Join();

  // Engine threads.
  void OnLocalFrame(VideoFrameEvent&& event);
  void OnRemoteFrame(lumora_addon::RemoteVideoFrame frame);

 private:
  void DeliveryThread();
  bool WaitPass();  // false once stopping
  // Makes the remote queue's outstanding call; on refusal none is.
  void CallRemote();
  // JavaScript thread. EndRemoteCall, at the end of each call: while frames
  // wait, the next call once the loop has turned, or at once where that
  // cannot be scheduled. ScheduleContinue: ContinueRemote once the loop has
  // turned (setImmediate), also while the render function's exception is
  // pending (it stays pending); false where that cannot be scheduled.
  // ContinueRemote: the next call while frames wait.
  void EndRemoteCall(napi_env env);
  bool ScheduleContinue(napi_env env);
  bool CallSetImmediate(napi_env env);
  void ContinueRemote();
  // JavaScript thread: references setImmediate and the function it is
  // given (StartRemote), and lets go of them (Stop, the finaliser).
  void RefSetImmediate(napi_env env);
  void ReleaseRemoteRefs();
  void DeliverRemote(napi_env env, const lumora_addon::RemoteVideoFrame& frame);
  static napi_value OnImmediate(napi_env env, napi_callback_info info);
  static void DeleteWeakSelf(napi_env env, void* data, void* hint);

  static void CallJsVideoFrame(napi_env env, napi_value function, void* context, void* data);
  static void CallJsRemoteFrame(napi_env env, napi_value function, void* context, void* data);
  static void OnLocalFinalize(napi_env env, void* data, void* hint);
  static void OnRemoteFinalize(napi_env env, void* data, void* hint);

  std::shared_ptr<RemoteRenderFunctions> functions_;
  lumora_addon::LocalFrameBuffer video_frame_buffer_{kMaxQueuedLocalFrames, kMaxQueuedFrameBytes};
  lumora_addon::RemoteFrameQueue remote_frames_{kMaxQueuedRemoteFramesPerUser, kMaxQueuedFrameBytes};
  lumora_addon::FrameDropCount local_drops_;
  lumora_addon::FrameDropCount remote_drops_;
  std::atomic<size_t> pending_calls_{0};  // local calls queued, not yet run
  std::atomic<bool> stopping_{false};

  // Local: written on the JavaScript thread while no delivery thread runs.
  napi_threadsafe_function local_tsfn_ = nullptr;
  bool local_started_ = false;
  bool local_aborted_ = false;
  std::thread delivery_thread_;
  std::mutex pass_mu_;
  std::condition_variable pass_cv_;

  // Remote: engine threads and the JavaScript thread call it under
  // remote_mu_, which Stop and the finaliser take to close it.
  std::mutex remote_mu_;
  napi_threadsafe_function remote_tsfn_ = nullptr;
  // JavaScript thread only: setImmediate as found when the remote function
  // was made (a later replacement of the global does not matter), and the
  // function it is given; null where there is none.
  napi_env remote_env_ = nullptr;
  napi_ref set_immediate_ = nullptr;
  napi_ref continue_remote_ = nullptr;
};
