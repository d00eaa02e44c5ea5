#include "VideoFrameDelivery.h"

#include <chrono>
#include <exception>
#include <utility>

#include "AddonLog.h"
#include "qv/platform/crash_dump.h"
#include "qv/platform/thread.h"

namespace {

constexpr char kResourceName[] = "LumoraRtcObjectWrap";
constexpr char kDeliveryThreadName[] = "video_render";
constexpr size_t kRenderArgCount = 8;

using Holder = std::shared_ptr<VideoFrameDelivery>;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

napi_value MakeString(napi_env env, const std::string& text) {
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, text.data(), text.size(), &value) != napi_ok) {
    napi_create_string_utf8(env, "", 0, &value);
  }
  return value;
}

void CallRender(napi_env env, napi_value function, napi_value (&args)[kRenderArgCount]) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, function, &type) != napi_ok || type != napi_function) return;
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  // An exception thrown by the render function is left to the host.
  napi_call_function(env, undefined, function, kRenderArgCount, args, nullptr);
}

}  // namespace

// ---- RemoteRenderFunctions ----

void RemoteRenderFunctions::Set(napi_env env, const std::string& userId, napi_value function) {
  env_ = env;
  napi_ref ref = nullptr;
  if (napi_create_reference(env, function, 1, &ref) != napi_ok) return;
  auto it = functions_.find(userId);
  if (it != functions_.end()) {
    napi_delete_reference(env, it->second);
    it->second = ref;
  } else {
    functions_.emplace(userId, ref);
  }
}

napi_value RemoteRenderFunctions::Get(napi_env env, const std::string& userId) const {
  auto it = functions_.find(userId);
  if (it == functions_.end() || env != env_) return nullptr;
  napi_value function = nullptr;
  if (napi_get_reference_value(env, it->second, &function) != napi_ok) return nullptr;
  return function;
}

void RemoteRenderFunctions::Clear() {
  for (auto& entry : functions_) napi_delete_reference(env_, entry.second);
  functions_.clear();
}

// ---- VideoFrameDelivery ----

VideoFrameDelivery::VideoFrameDelivery(std::shared_ptr<RemoteRenderFunctions> functions)
    : functions_(std::move(functions)) {}

VideoFrameDelivery::~VideoFrameDelivery() {
  // Joined by Join or the local finaliser before the last holder goes; this
  // only keeps a mistake from ending the process.
  if (delivery_thread_.joinable()) {
    stopping_.store(true);
    pass_cv_.notify_all();
    if (delivery_thread_.get_id() == std::this_thread::get_id()) {
      delivery_thread_.detach();
    } else {
      delivery_thread_.join();
    }
  }
}

bool VideoFrameDelivery::StartLocal(napi_env env, napi_value function) {
  if (local_started_ || stopping_.load()) return local_started_;
  napi_value resource_name = MakeString(env, kResourceName);
  auto* holder = new Holder(shared_from_this());
  // One thread count, held by the delivery thread.
  if (napi_create_threadsafe_function(env, function, nullptr, resource_name, kLocalQueueSize, 1, holder,
                                      &VideoFrameDelivery::OnLocalFinalize, holder,
                                      &VideoFrameDelivery::CallJsVideoFrame, &local_tsfn_) != napi_ok) {
    delete holder;
    local_tsfn_ = nullptr;
    return false;
  }
  // Frames alone never keep the process alive.
  napi_unref_threadsafe_function(env, local_tsfn_);
  try {
    delivery_thread_ = std::thread(&VideoFrameDelivery::DeliveryThread, this);
  } catch (const std::exception& e) {
    ADDON_LOG_ERROR("setLocalVideoRenderCallback start thread failed:{}", e.what());
    napi_release_threadsafe_function(local_tsfn_, napi_tsfn_release);  // closes it; the finaliser frees the holder
    local_tsfn_ = nullptr;
    return false;
  }
  local_started_ = true;
  return true;
}

bool VideoFrameDelivery::StartRemote(napi_env env) {
  std::lock_guard<std::mutex> lock(remote_mu_);
  if (remote_tsfn_ != nullptr) return true;
  if (stopping_.load()) return false;
  napi_value resource_name = MakeString(env, kResourceName);
  auto* holder = new Holder(shared_from_this());
  if (napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, kRemoteQueueSize, 1, holder,
                                      &VideoFrameDelivery::OnRemoteFinalize, holder,
                                      &VideoFrameDelivery::CallJsRemoteFrame, &remote_tsfn_) != napi_ok) {
    delete holder;
    remote_tsfn_ = nullptr;
    return false;
  }
  napi_unref_threadsafe_function(env, remote_tsfn_);
  return true;
}

void VideoFrameDelivery::Stop() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(pass_mu_);
  }
  pass_cv_.notify_all();
  if (local_tsfn_ != nullptr && !local_aborted_) {
    local_aborted_ = true;
    // Our own count for the abort, so that the delivery thread's single
    // release stays the only one it makes. Aborting wakes a thread blocked
    // in a call on the full queue.
    if (napi_acquire_threadsafe_function(local_tsfn_) == napi_ok) {
      napi_release_threadsafe_function(local_tsfn_, napi_tsfn_abort);
    }
  }
  napi_threadsafe_function remote = nullptr;
  {
    std::lock_guard<std::mutex> lock(remote_mu_);
    remote = remote_tsfn_;
    remote_tsfn_ = nullptr;
  }
  if (remote != nullptr) napi_release_threadsafe_function(remote, napi_tsfn_abort);
}

void VideoFrameDelivery::Join() {
  if (delivery_thread_.joinable()) delivery_thread_.join();
}

bool VideoFrameDelivery::WaitPass() {
  std::unique_lock<std::mutex> lock(pass_mu_);
  pass_cv_.wait_for(lock, std::chrono::milliseconds(kPassMs), [this] { return stopping_.load(); });
  return !stopping_.load();
}

void VideoFrameDelivery::DeliveryThread() {
  qv::platform::SetCurrentThreadName(kDeliveryThreadName);
  qv::platform::PrepareCrashDumpThread();  // a stack overflow here still leaves a dump
  bool count_used_up = false;  // a refused call has already given up our count
  while (!stopping_.load()) {
    // One call per pass, and only for a frame no queued call will take.
    if (video_frame_buffer_.Size() > pending_calls_.load()) {
      pending_calls_.fetch_add(1);
      const napi_status status = napi_call_threadsafe_function(local_tsfn_, nullptr, napi_tsfn_blocking);
      if (status != napi_ok) {
        pending_calls_.fetch_sub(1);
        count_used_up = status == napi_closing;
        break;
      }
    }
    if (!WaitPass()) break;
  }
  if (!count_used_up) napi_release_threadsafe_function(local_tsfn_, napi_tsfn_release);
}

void VideoFrameDelivery::OnLocalFrame(VideoFrameEvent& event) {
  if (stopping_.load()) return;
  uint64_t dropped = 0;
  VideoFrameEvent oldest;
  while (video_frame_buffer_.Size() >= kMaxQueuedLocalFrames && video_frame_buffer_.Get(oldest, 0)) ++dropped;
  try {
    video_frame_buffer_.Put(event);
  } catch (const std::exception&) {
    ++dropped;  // the buffer's own maximum; never reached below our bound
  }
  if (dropped == 0) return;
  const uint64_t total = dropped_local_.fetch_add(dropped) + dropped;
  const int64_t now = SteadyMs();
  int64_t last = last_drop_log_ms_.load();
  if (now - last >= kDropLogIntervalMs && last_drop_log_ms_.compare_exchange_strong(last, now)) {
    ADDON_LOG_WARN("local_video_callback frame buffer full, oldest frames dropped:{}", total);
  }
}

void VideoFrameDelivery::OnRemoteFrame(std::unique_ptr<RemoteVideoFrame> frame) {
  std::lock_guard<std::mutex> lock(remote_mu_);
  if (remote_tsfn_ == nullptr) return;
  // Never waits: a full queue drops the frame.
  if (napi_call_threadsafe_function(remote_tsfn_, frame.get(), napi_tsfn_nonblocking) == napi_ok) {
    frame.release();  // CallJsRemoteFrame owns it now
  }
}

void VideoFrameDelivery::CallJsVideoFrame(napi_env env, napi_value function, void* context, void*) {
  // Without an environment the function is being torn down; the context
  // may already be gone.
  if (env == nullptr || function == nullptr) return;
  VideoFrameDelivery* self = static_cast<Holder*>(context)->get();
  if (self->pending_calls_.load() > 0) self->pending_calls_.fetch_sub(1);
  VideoFrameEvent event;
  if (!self->video_frame_buffer_.Get(event, 0)) return;  // dropped meanwhile: no call
  ADDON_LOG_INFO("video_render_th_callback_ type:{}, data:{}", event.frameNumber, event.data);
  napi_value args[kRenderArgCount];
  args[0] = MakeString(env, event.userId);
  napi_create_int32(env, event.frameNumber, &args[1]);
  napi_create_uint32(env, event.width, &args[2]);
  napi_create_uint32(env, event.height, &args[3]);
  napi_create_double(env, static_cast<double>(event.timestamp), &args[4]);
  napi_create_int32(env, event.rotation, &args[5]);
  napi_get_boolean(env, event.flag, &args[6]);
  args[7] = MakeString(env, std::string());
  CallRender(env, function, args);
}

void VideoFrameDelivery::CallJsRemoteFrame(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<RemoteVideoFrame> frame(static_cast<RemoteVideoFrame*>(data));
  if (env == nullptr || frame == nullptr) return;
  VideoFrameDelivery* self = static_cast<Holder*>(context)->get();
  napi_value function = self->functions_ ? self->functions_->Get(env, frame->userId) : nullptr;
  if (function == nullptr) return;  // no function for this user on this object
  napi_value args[kRenderArgCount];
  args[0] = MakeString(env, frame->userId);
  napi_create_int32(env, frame->streamType, &args[1]);
  napi_create_uint32(env, frame->width, &args[2]);
  napi_create_uint32(env, frame->height, &args[3]);
  napi_create_double(env, static_cast<double>(frame->timestamp), &args[4]);
  napi_create_int32(env, frame->rotation, &args[5]);
  napi_get_boolean(env, frame->flag, &args[6]);
  args[7] = MakeString(env, frame->data);
  CallRender(env, function, args);
}

void VideoFrameDelivery::OnLocalFinalize(napi_env, void* data, void*) {
  auto* holder = static_cast<Holder*>(data);
  VideoFrameDelivery* self = holder->get();
  // Also reached when the environment is torn down while frames flow: the
  // thread must be gone before the function's memory is.
  self->stopping_.store(true);
  self->pass_cv_.notify_all();
  self->Join();
  self->local_tsfn_ = nullptr;
  delete holder;
}

void VideoFrameDelivery::OnRemoteFinalize(napi_env, void* data, void*) {
  auto* holder = static_cast<Holder*>(data);
  {
    std::lock_guard<std::mutex> lock((*holder)->remote_mu_);
    (*holder)->remote_tsfn_ = nullptr;
  }
  delete holder;
}
