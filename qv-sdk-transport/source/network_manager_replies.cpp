// The network manager's handling of the server's replies (login, logout,
// kick-off) and its reports to the caller's callbacks and observer.
#include "network_manager.h"

#include "LoginResp.pb.h"
#include "common/log_text.h"
#include "frame_codec.h"
#include "network_manager_internal.h"
#include "service_core.h"

namespace qv_transport_sdk {

namespace {

// The server's codes of the login reply.
constexpr int KICKED_OFF_CODE = 100019;
// Counts as acceptance just as TRANSPORT_OK does, provided the payload then decodes.
constexpr int LOGIN_ACCEPTED_CODE = 101009;

}  // namespace

// ------------------------------------------------------------ replies

int NetworkManager::onRecvTransportSDKMsg(const TransportResponse* response) {
  const std::string tag = GetTag();
  // A null response is the one case that returns an error; unknown message types are logged and
  // still return TRANSPORT_OK. The handlers called below read the response without a null check of
  // their own, so this test must stay first.
  if (!response) {
    NM_LOG(kLogError, "[{}]onRecvTransportSDKMsg failed: internal exception", tag);
    return TRANSPORT_ERR_DECODE;
  }
  const char* trace = response->traceId ? response->traceId : "";
  if (response->msgType == kMsgTypeTransportSdk && response->subType == kSubTypeLogin) {
    onRecvLoginResp(response);
  } else if (response->msgType == kMsgTypeTransportSdk && response->subType == kSubTypeLogout) {
    onRecvLogoutResp(response);
  } else if (response->msgType == kMsgTypeTransportNotify &&
             response->subType == kSubTypeKickedOff) {
    // Acting on such a kick-off would run Teardown() on the newer login, which the server did not
    // kick off.
    if (recv_transport_count_.load() != transport_count_.load()) {
      // Sent over a connection that a newer login has replaced.
      NM_LOG(kLogWarn, "[{}][{}]kick-off of an earlier connection ignored", tag, LogText(trace));
      return TRANSPORT_OK;
    }
    onRecvKickOffNotify("onRecvLoginResp");
  } else if (response->msgType == kMsgTypeTransportSdk ||
             response->msgType == kMsgTypeTransportNotify) {
    NM_LOG(kLogError, "[{}][{}]onRecvTransportSDKMsg error: not found msg_type:{}-{}", tag, LogText(trace),
           response->msgType, response->subType);
  } else {
    NM_LOG(kLogError, "[{}][{}]unknown msg_type:{}-{}", tag, LogText(trace), response->msgType,
           response->subType);
  }
  return TRANSPORT_OK;
}

// Works in two locked passes. The first matches the reply to the outstanding request and picks
// what to do; the second stores the outcome, after checking that no newer login began in between.
// Timers, sockets, posts and reports are handled between or after the passes, without lock_ held.
void NetworkManager::onRecvLoginResp(const TransportResponse* response) {
  const std::string tag = GetTag();
  const std::string trace = response->traceId ? response->traceId : "";
  const int code = response->code;
  const std::string desc =
      "onRecvLoginResp traceid:" + trace + ", err reason: " + std::to_string(code);
  enum class Then { kHandle, kRepeat, kNewConnection };
  Then then = Then::kHandle;
  uint64_t generation = 0;
  LoginStatus before = LOGIN_STATUS_NO;
  int64_t reconnect_timer = 0;
  std::shared_ptr<Transport> unwritten_on;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Zero in login_serial_number_ means no request is waiting, so a reply numbered 0 needs its
    // own test or it would match. A duplicate is dropped the same way: once reply 7 is handled the
    // field is 0, and a second reply 7 no longer equals it.
    if (response->serialNumber == 0 || response->serialNumber != login_serial_number_) {
      NM_LOG(kLogWarn, "[{}][{}]login reply serialNumber:{} matches no login request, ignored",
             tag, LogText(trace), response->serialNumber);
      return;
    }
    // Read in the same locked section as the serial number, so it names the login this reply
    // belongs to. The later steps pass it on or compare it to notice a newer login.
    generation = generation_.load();
    const bool relogin = status_ == LOGIN_STATUS_RELOGINING;
    // Applies to a re-login alone. A first login that times out takes the last branch and ends as
    // a failed login reported to the caller.
    if (code == TRANSPORT_ERR_TIMEOUT && relogin) {
      then = Then::kRepeat;  // the login serial number stays: the request goes again
    } else if (code == TRANSPORT_ERR_SEND && relogin) {
      // Not an answer: the request never reached a server. Like its time-out
      // it is passing; the budget keeps running.
      then = Then::kNewConnection;
      login_serial_number_ = 0;
      // The shared pointer keeps the transport alive until it is closed below, even if the member
      // is replaced once the lock is released.
      unwritten_on = transport_;
    } else {
      // Clearing the number claims the reply, and taking the timer id while zeroing the field
      // leaves no stale id behind for other code to remove again.
      login_serial_number_ = 0;
      reconnect_timer = reconnect_timer_id_;
      reconnect_timer_id_ = 0;
    }
    // Kept because the status is overwritten further down, while the reports at the end still
    // depend on whether this was a first login or a re-login.
    before = status_;
  }
  if (then == Then::kRepeat) {
    // Repeat on the send thread, where every other login request goes out.
    std::weak_ptr<NetworkManager> weak = Weak();
    // The task holds a weak pointer, so a queued repeat does not keep the manager alive; if the
    // manager is gone by then, nothing is sent.
    PostSendTask([weak, generation] {
      if (auto nm = weak.lock()) nm->SendLoginReq(generation);
    });
    return;
  }
  if (then == Then::kNewConnection) {
    // The connection that took the request is gone or stuck: leave it and
    // go on as after any network error of a re-login (a local close reports
    // nothing by itself).
    NM_LOG(kLogError, "[{}][{}]Login: relogin request not written, reconnecting", tag,
           LogText(trace));
    if (unwritten_on) unwritten_on->tcp->CloseConnection();
    TransportError(generation, ErrorCode::kReportAsIs, code, desc);
    return;
  }
  if (reconnect_timer > 0) RemoveTimers({reconnect_timer});

  // Tested before the acceptance check, so a kicked-off login ends in a teardown and a kicked
  // event, not in an ordinary login failure.
  if (code == KICKED_OFF_CODE) {
    NM_LOG(kLogError, "[{}]{}: you are kicked off.", tag,
           "qv_transport_sdk::NetworkManager::onRecvLoginResp");
    onRecvKickOffNotify("onRecvKickOffNotify");
    return;
  }
  const std::string extra = response->desc ? response->desc : "";

  int result = code;
  auth::LoginRespInner reply;
  bool accepted = code == TRANSPORT_OK || code == LOGIN_ACCEPTED_CODE;
  // An accepting code is not enough, since the token and timings come from the payload. A reply
  // with code 101009 whose body does not decode is treated as failed, and the caller gets
  // TRANSPORT_ERR_DECODE instead of 101009.
  if (accepted && DecodeFrame(&reply, response->data, static_cast<int32_t>(response->length)) !=
                      kFrameOk) {
    accepted = false;
    result = TRANSPORT_ERR_DECODE;
  }

  LoginCallback cb = nullptr;
  void* ud = nullptr;
  uint32_t serial = response->serialNumber;
  std::shared_ptr<Transport> transport;
  int64_t heartbeat_timer = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The lock was free since the first pass. If a newer login has started meanwhile, storing this
    // token or status would overwrite that login's state.
    if (generation != generation_.load()) return;
    // Clearing the flag while taking the callback means the result is handed out once. A re-login
    // leaves cb null, as its outcome goes to the observer alone.
    if (before == LOGIN_STATUS_LOGINING && login_result_pending_) {
      cb = login_callback_;
      ud = login_userdata_;
      login_result_pending_ = false;
    }
    if (!accepted) {
      // Taken and zeroed here, removed after the lock is released, as with the reconnect timer.
      heartbeat_timer = heartbeat_timer_id_;
      heartbeat_timer_id_ = 0;
      if (auto core = Core()) core->SetHeartBeatCheck(false);
      transport = transport_;
      SetLoginStatusLocked(LOGIN_STATUS_FAILED);
    } else {
      token_ = reply.token();
      session_->Add(token_);
      // Starts from the current timing, so a value the server leaves at zero keeps what was in
      // force before.
      heartbeat_ = ApplyServerHeartbeat(heartbeat_, reply.hbrangeintervalms(),
                                        reply.hbrangetimeoutms());
      // With no time given and a count of 5, the budget is 5 x 4000 = 20000 ms. Set() refuses it
      // when the stored budget came from the local configuration (source 2 against 1), but
      // replaces one from an earlier login reply, whose source is equal.
      if (auto budget = BudgetFromLoginReply(reply.reconnmaxrangetimems(), reply.reconnmaxcount())) {
        reconnect_time_ms_.Set(*budget, SETTING_SOURCE_SDK_CONFIG);
      }
      NM_LOG(kLogInfo,
             "[{}][{}]onRecvLoginResp(token:{},reConnIntervalMs:{},reConnMaxCount:{},"
             "reConnTimeoutMs:{}, hbIntervalMs:{},hbTimeoutMs:{},hbRangeTimeoutMs:{},"
             "hbRangeIntervalMs:{},reConnMaxRangeTimeMs:{})",
             tag, LogText(trace), MaskSecret(reply.token()), reply.reconnintervalms(),
             reply.reconnmaxcount(), reply.reconntimeoutms(), reply.hbintervalms(),
             reply.hbtimeoutms(), reply.hbrangetimeoutms(), reply.hbrangeintervalms(),
             reply.reconnmaxrangetimems());
      NM_LOG(kLogInfo,
             "[{}][{}]OnLoginSuccess(serialNumber:{}|reason:{}|sessionId:{},heartbeat_interval_"
             "time_:{},heartbeat_noresp_max_time_:{},reconnect_time_ms_:{})",
             tag, LogText(trace), serial, code, MaskSecret(token_), heartbeat_.interval_ms,
             heartbeat_.noresp_max_ms, reconnect_time_ms_.Get());
      // Set under the same lock as the token and heartbeat values, so a thread that sees success
      // under lock_ also sees the values that belong to it.
      SetLoginStatusLocked(LOGIN_STATUS_SUCCESS);
      // The next re-login then starts again at the 1000 ms nominal delay instead of continuing
      // from the attempts of this one.
      backoff_.Reset();
    }
  }
  if (!accepted) {
    if (heartbeat_timer > 0) RemoveTimers({heartbeat_timer});
    if (transport) transport->tcp->CloseConnection();
    // A first login is reported twice, as an event to the observer and as a result to the login
    // callback; a re-login has no waiting callback and gives the event alone.
    if (before == LOGIN_STATUS_LOGINING) {
      NetworkEventCallBack(NETWORK_LOGIN_FAILED, desc, extra);
      LoginCallBackUser(cb, ud, serial, result, desc);
    } else {
      NetworkEventCallBack(NETWORK_RELOGIN_FAILED, desc, extra);
    }
    return;
  }
  // Comes after the status and the new interval are stored, and carries the generation so the
  // heartbeat is tied to this login.
  SendHeartBeatDelay(generation);
  // Discovery is done until the next one: its engine's loop thread and task
  // pump would only wake an idle client up (a new one is made when needed).
  ReleaseIdleHttpEngine(generation);
  if (before == LOGIN_STATUS_LOGINING) {
    ReportStep(kStepLoginAccepted, false);
    NetworkEventCallBack(NETWORK_LOGIN_SUCCESS, desc, extra);
    LoginCallBackUser(cb, ud, serial, TRANSPORT_OK, desc);
  } else {
    NetworkEventCallBack(NETWORK_RELOGIN_SUCCESS, desc, extra);
  }
}

// Needs a non-null response, which onRecvTransportSDKMsg has checked. Any code other than
// TRANSPORT_OK is passed on with the "not 200" text, and the server's code is returned unchanged.
int NetworkManager::onRecvLogoutResp(const TransportResponse* response) {
  const int code = response->code;
  FinishLogout(response->serialNumber, code, code == TRANSPORT_OK ? kLogoutOk : kLogoutNotOk,
               false);
  return code;
}

// Reached from the server's notification and from a login reply with the kicked-off code. The
// teardown comes first, so the event is queued when the session has already been taken down.
int NetworkManager::onRecvKickOffNotify(const std::string& desc) {
  Teardown();
  NetworkEventCallBack(NETWORK_LOGIN_KICKED, desc, "");
  return TRANSPORT_OK;
}

// ------------------------------------------------------------ reports

void NetworkManager::LoginCallBackUser(LoginCallback callback, void* userdata,
                                       uint32_t serialNumber, int code, const std::string& raw_desc) {
  // The queued task must not extend the manager's life. If the manager is destroyed before the
  // task runs, the callback is not called.
  std::weak_ptr<NetworkManager> weak = Weak();
  // A discovery failure's text can carry the signature of its URL, a reply
  // anything the peer put in it.
  const std::string desc = MaskForCaller(raw_desc);
  PostRecvTask(
      [weak, callback, userdata, serialNumber, code, desc] {
        auto nm = weak.lock();
        if (!nm) return;
        const char* fn = "qv_transport_sdk::NetworkManager::LoginCallBackUser::<lambda>";
        if (!callback) {
          NM_LOG_AT(nm->logger_name_, kLogError,
                    "[{}][CALLBACK] {} Failed(serialNumber:{}|reason: not found callback function)",
                    nm->GetTag(), fn, serialNumber);
          return;
        }
        NM_LOG_AT(nm->logger_name_, kLogInfo,
                  "[{}][CALLBACK] {} {}(serialNumber:{}|code:{}|desc:{}|jsonParams:{}|userdata:{})",
                  nm->GetTag(), fn, code == 0 ? "Success" : "Failed", serialNumber, code,
                  nm->LogText(desc), "", userdata);
        // The text belongs to the task and is valid during the call only; a callback that needs it
        // later must copy it. The JSON argument is empty text, never null.
        callback(serialNumber, code, desc.c_str(), "", userdata);
      },
      serialNumber);
}

void NetworkManager::LogoutCallBackUser(LoginCallback callback, void* userdata,
                                        uint32_t serialNumber, int code, const std::string& raw_desc) {
  std::weak_ptr<NetworkManager> weak = Weak();
  // A discovery failure's text can carry the signature of its URL.
  const std::string desc = MaskForCaller(raw_desc);
  // The callback and its userdata are captured by value, so the task does not depend on the
  // manager's login or logout fields still holding them when it runs.
  PostRecvTask(
      [weak, callback, userdata, serialNumber, code, desc] {
        auto nm = weak.lock();
        if (!nm) return;
        const char* fn = "qv_transport_sdk::NetworkManager::LogoutCallBackUser::<lambda>";
        if (!callback) {
          NM_LOG_AT(nm->logger_name_, kLogError,
                    "[{}][LogoutCallBackUser] {}(serialNumber:{}|reason:Internal Exception, Not "
                    "Found Callback Function)",
                    nm->GetTag(), fn, serialNumber);
          return;
        }
        NM_LOG_AT(nm->logger_name_, kLogInfo,
                  "[{}][LogoutCallBackUser] {}(serialNumber:{}|code:{}|desc:{}|jsonParams:{}|"
                  "userdata:{})",
                  nm->GetTag(), fn, serialNumber, code, nm->LogText(desc), "", userdata);
        callback(serialNumber, code, desc.c_str(), "", userdata);
      },
      serialNumber);
}

void NetworkManager::NetworkEventCallBack(NetworkEvent event, const std::string& desc,
                                          const std::string& extra) {
  std::weak_ptr<NetworkManager> weak = Weak();
  PostRecvTask(
      [weak, event, desc, extra] {
        auto nm = weak.lock();
        if (!nm) return;
        std::string token;
        std::string src_ip;
        ObserverEventCallback observer = nullptr;
        {
          // Token, source address and observer are read when the task runs, not when the event was
          // posted, so an observer replaced in between receives the event. The lock ends with this
          // block, leaving the observer to run without lock_ held.
          std::lock_guard<std::mutex> guard(nm->lock_);
          token = nm->token_;
          src_ip = nm->src_ip_;
          auto it = nm->observers_.find(0);
          if (it != nm->observers_.end()) observer = it->second;
        }
        // Signatures and authorisation values never leave the library in
        // clear. The observer is the caller's own code: "sessionId" carries
        // the real token (log lines show it masked).
        const std::string safe_desc = nm->MaskCredentials(desc);
        const std::string safe_extra = nm->MaskCredentials(extra);
        NM_LOG_AT(nm->logger_name_, kLogInfo, "[{}]NetworkEventCallBack,status:{},desc:{}, extra:{}",
                  nm->GetTag(), NetworkEventDesc(event), PeerText(safe_desc), PeerText(safe_extra));
        const std::string text =
            MakeNetworkEventDescription(event, safe_desc, safe_extra, token, src_ip);
        // Without an observer the event is still logged above and then dropped. The text lives
        // until the call returns.
        if (observer) observer(event, text.c_str());
      },
      0);
}

}  // namespace qv_transport_sdk
