// What the service core needs from the network manager, and nothing more.
// NetworkManager implements it; tests fill it with a fake. The service core
// calls it from its send and receive threads, and writes from a caller's
// thread when nothing is queued ahead.
#pragma once

#include <cstdint>

#include "transport_codes.h"

namespace qv_transport_sdk {

struct TransportResponse;

class NetworkSeam {
 public:
  virtual ~NetworkSeam() = default;

  // A TCP transport exists and reports connected.
  virtual bool IsConnected() = 0;
  virtual LoginStatus GetLoginStatus() = 0;
  // Writes one frame; 0 on success, a library code otherwise. Called on the
  // send thread only; may block until the TCP loop thread has written it.
  virtual int SendData(const char* data, int length) = 0;
  // True while bytes already written wait inside the client above a high
  // mark (a slow peer): a caller's request then queues for the send thread.
  virtual bool WriteBacklogged() { return false; }
  // Send thread: waits while the connection is backlogged; false when it
  // stayed so for the transport's longest wait (the write then fails).
  virtual bool WaitForWriteRoom() { return true; }
  // Receive thread: the frames waiting for it have come down from a high
  // mark; reading from the connection, paused meanwhile, goes on.
  virtual void ResumeReading() {}

  // Receive thread: a heartbeat reply (02 00 00) arrived.
  virtual void onRecvHeartBeatResp() = 0;
  // Receive thread: no heartbeat reply within the no-reply limit.
  virtual void onRecvHeartBeatTimeOutNotify() = 0;
  // Send thread: writing a heartbeat failed; the count of consecutive failures.
  virtual void onRecvHeartBeatSendErrorNotify(int failureCount) = 0;
  // Message types 10 and 11: replies, pushes, time-outs (receive thread) and
  // write failures (send thread). The record is valid during the call only.
  virtual int onRecvTransportSDKMsg(const TransportResponse* response) = 0;
};

}  // namespace qv_transport_sdk
