#include "VideoFrameDelivery.h"

#include <napi.h>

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
using lumora_addon::RemoteVideoFrame;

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

void ClearPendingException(napi_env env) {
  bool pending = false;
  napi_value ignored = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
}

// Calls a render function with its eight arguments: the second is the frame
// number (local) or the stream type (remote).
void CallRender(napi_env env, napi_value function, const std::string& userId, int32_t second, uint32_t width,
                uint32_t height, uint64_t timestamp, int32_t rotation, bool flag, const std::string& data) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, function, &type) != napi_ok || type != napi_function) return;
  napi_value args[kRenderArgCount];
  args[0] = MakeString(env, userId);
  napi_create_int32(env, second, &args[1]);
  napi_create_uint32(env, width, &args[2]);
  napi_create_uint32(env, height, &args[3]);
  napi_create_double(env, static_cast<double>(timestamp), &args[4]);
  napi_create_int32(env, rotation, &args[5]);
  napi_get_boolean(env, flag, &args[6]);
  args[7] = MakeString(env, data);
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  // An exception thrown by the render function is left to the host.
  napi_call_function(env, undefined, function, kRenderArgCount, args, nullptr);
}

}  // namespace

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
    // As node-addon-api's wrapper would: the failure becomes a JavaScript
    // error (read before any further N-API call replaces it).
    Napi::Error error = Napi::Error::New(env);
    delete holder;
    local_tsfn_ = nullptr;
    error.ThrowAsJavaScriptException();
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
  {
    std::lock_guard<std::mutex> lock(remote_mu_);
    if (remote_tsfn_ != nullptr) return true;
    if (stopping_.load()) return false;
    napi_value resource_name = MakeString(env, kResourceName);
    auto* holder = new Holder(shared_from_this());
    if (napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, kRemoteCallsQueued, 1, holder,
                                        &VideoFrameDelivery::OnRemoteFinalize, holder,
                                        &VideoFrameDelivery::CallJsRemoteFrame, &remote_tsfn_) != napi_ok) {
      delete holder;
      remote_tsfn_ = nullptr;
      return false;
    }
    napi_unref_threadsafe_function(env, remote_tsfn_);
  }
  // JavaScript-thread state, set outside the lock: reading setImmediate may
  // run a getter of the host's, and that may call back into this object.
  remote_env_ = env;
  RefSetImmediate(env);
  return true;
}

void VideoFrameDelivery::RefSetImmediate(napi_env env) {
  napi_value global = nullptr;
  napi_value set_immediate = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "setImmediate", &set_immediate) != napi_ok ||
      napi_typeof(env, set_immediate, &type) != napi_ok || type != napi_function) {
    ClearPendingException(env);  // without it the next call is made at once
    return;
  }
  auto* self = new std::weak_ptr<VideoFrameDelivery>(shared_from_this());
  napi_value next = nullptr;
  if (napi_create_function(env, "continueRemoteFrames", NAPI_AUTO_LENGTH, &VideoFrameDelivery::OnImmediate, self,
                           &next) != napi_ok ||
      napi_add_finalizer(env, next, self, &DeleteWeakSelf, nullptr, nullptr) != napi_ok) {
    delete self;
    ClearPendingException(env);
    return;
  }
  if (napi_create_reference(env, set_immediate, 1, &set_immediate_) != napi_ok ||
      napi_create_reference(env, next, 1, &continue_remote_) != napi_ok) {
    ReleaseRemoteRefs();
    ClearPendingException(env);
  }
}

void VideoFrameDelivery::ReleaseRemoteRefs() {
  if (set_immediate_ != nullptr) napi_delete_reference(remote_env_, set_immediate_);
  if (continue_remote_ != nullptr) napi_delete_reference(remote_env_, continue_remote_);
  set_immediate_ = nullptr;
  continue_remote_ = nullptr;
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
  // No frame is added once the function is gone: what waits is never delivered.
  remote_frames_.Clear();
  ReleaseRemoteRefs();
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

void VideoFrameDelivery::OnLocalFrame(VideoFrameEvent&& event) {
  if (stopping_.load()) return;
  const uint64_t total = local_drops_.Add(video_frame_buffer_.Put(std::move(event)), SteadyMs());
  if (total != 0) ADDON_LOG_WARN("local_video_callback frame buffer full, oldest frames dropped:{}", total);
}

void VideoFrameDelivery::OnRemoteFrame(RemoteVideoFrame frame) {
  const std::string user = frame.userId;
  lumora_addon::RemoteFrameQueue::Added added;
  {
    std::lock_guard<std::mutex> lock(remote_mu_);
    if (remote_tsfn_ == nullptr) return;
    added = remote_frames_.Add(std::move(frame));
    if (added.call_needed && napi_call_threadsafe_function(remote_tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok) {
      remote_frames_.CallRefused();
    }
  }
  const uint64_t total = remote_drops_.Add(added.dropped, SteadyMs());
  if (total != 0) {
    ADDON_LOG_WARN("remote_video_callback frame queue full, oldest frames dropped:{}, user:{}", total,
                   user);
  }
}

void VideoFrameDelivery::CallRemote() {
  std::lock_guard<std::mutex> lock(remote_mu_);
  if (remote_tsfn_ == nullptr || napi_call_threadsafe_function(remote_tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok) {
    remote_frames_.CallRefused();
  }
}

bool VideoFrameDelivery::ScheduleContinue(napi_env env) {
  // A pending exception refuses every call into JavaScript: the render
  // function's is set aside for the call and thrown again, for the host.
  bool pending = false;
  napi_value thrown = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
      napi_get_and_clear_last_exception(env, &thrown) != napi_ok) {
    return false;
  }
  const bool scheduled = CallSetImmediate(env);
  if (thrown != nullptr) napi_throw(env, thrown);
  return scheduled;
}

bool VideoFrameDelivery::CallSetImmediate(napi_env env) {
  napi_value global = nullptr;
  napi_value set_immediate = nullptr;
  napi_value next = nullptr;
  if (set_immediate_ != nullptr && continue_remote_ != nullptr &&
      napi_get_reference_value(env, set_immediate_, &set_immediate) == napi_ok && set_immediate != nullptr &&
      napi_get_reference_value(env, continue_remote_, &next) == napi_ok && next != nullptr &&
      napi_get_global(env, &global) == napi_ok &&
      napi_call_function(env, global, set_immediate, 1, &next, nullptr) == napi_ok) {
    return true;
  }
  ClearPendingException(env);  // setImmediate's own failure
  return false;
}

void VideoFrameDelivery::EndRemoteCall(napi_env env) {
  // Nothing waits (a render function that keeps up): the call is over, and
  // the next frame makes its own.
  if (!remote_frames_.CallDone()) return;
  if (!ScheduleContinue(env)) CallRemote();
}

void VideoFrameDelivery::ContinueRemote() {
  if (remote_frames_.CallDone()) CallRemote();
}

napi_value VideoFrameDelivery::OnImmediate(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr) return nullptr;
  // The delivery may be gone, or stopped, by the time the loop comes round.
  if (std::shared_ptr<VideoFrameDelivery> self = static_cast<std::weak_ptr<VideoFrameDelivery>*>(data)->lock()) {
    self->ContinueRemote();
  }
  return nullptr;
}

void VideoFrameDelivery::DeleteWeakSelf(napi_env, void* data, void*) {
  delete static_cast<std::weak_ptr<VideoFrameDelivery>*>(data);
}

void VideoFrameDelivery::CallJsVideoFrame(napi_env env, napi_value function, void* context, void*) {
  // Without an environment the function is being torn down; the context
  // may already be gone.
  if (env == nullptr || function == nullptr) return;
  VideoFrameDelivery* self = static_cast<Holder*>(context)->get();
  if (self->pending_calls_.load() > 0) self->pending_calls_.fetch_sub(1);
  VideoFrameEvent event;
  if (!self->video_frame_buffer_.Take(&event)) return;  // dropped meanwhile: no call
  ADDON_LOG_INFO("video_render_th_callback_ type:{}, data:{}", event.frameNumber, event.data);
  // The local render function gets no frame text.
  CallRender(env, function, event.userId, event.frameNumber, event.width, event.height, event.timestamp,
             event.rotation, event.flag, std::string());
}

void VideoFrameDelivery::CallJsRemoteFrame(napi_env env, napi_value, void* context, void*) {
  // Without an environment the function is being torn down; the context
  // may already be gone. The calls carry no data.
  if (env == nullptr) return;
  VideoFrameDelivery* self = static_cast<Holder*>(context)->get();
  RemoteVideoFrame frame;
  if (self->remote_frames_.Take(&frame)) self->DeliverRemote(env, frame);
  self->EndRemoteCall(env);
}

void VideoFrameDelivery::DeliverRemote(napi_env env, const RemoteVideoFrame& frame) {
  napi_value function = functions_ ? functions_->Get(env, frame.userId) : nullptr;
  if (function == nullptr) return;  // no function for this user on this object
  CallRender(env, function, frame.userId, frame.streamType, frame.width, frame.height, frame.timestamp,
             frame.rotation, frame.flag, frame.data);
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
  (*holder)->remote_frames_.Clear();
  (*holder)->ReleaseRemoteRefs();
  delete holder;
}
