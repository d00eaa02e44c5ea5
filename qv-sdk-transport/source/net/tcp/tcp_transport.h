// The TCP connection to an access server, as the network manager sees it:
// an abstract transport, the handler it reports to, and its factory.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "transport_codes.h"

namespace qv_transport_sdk {

// One access server, from the keys "tcpIp" and "tcpPort" of discovery.
struct ServerAddr {
  std::string ip;  // host name or numeric address text
  uint16_t port = 0;
};

// onError and onClose carry the bufferevent flag values of transport_codes.h:
// kTcpEventEof (16) and kTcpEventTimeout (64); MapTransportError maps them.

// TcpTransport::SendData results.
constexpr int kTcpSendOk = 0;
constexpr int kTcpSendFailed = -1;
constexpr int kTcpSendNoConnection = kTcpEventEof;  // no buffer event (never connected, closed, timed out)

// Reports of the transport; every call comes from its loop thread.
class TcpEventHandler {
 public:
  virtual ~TcpEventHandler() {}
  virtual void onConnected(const char* local_ip, int local_port, const char* remote_ip, int remote_port) {}
  // kTcpEventTimeout when the overall connect time-out ends a run, kTcpEventEof
  // for an error on an established connection; desc is the connect report.
  virtual void onError(int code, std::string& desc) {}
  // The peer ended the stream (kTcpEventEof).
  virtual void onClose(int code) {}
  // Never called by the transport: frames go to onMessageV2.
  virtual void onMessage(const char* data, int length) {}
  // One complete incoming frame, length prefix included. The handler may
  // take the bytes (move from the vector).
  virtual void onMessageV2(std::vector<char>& frame) {}
  // Asked after each frame: true while the handler cannot take more. The
  // transport then stops reading the connection (the peer waits in TCP)
  // until ResumeReading.
  virtual bool ReadPaused() { return false; }
};

class TcpTransport {
 public:
  virtual ~TcpTransport() {}
  virtual bool IsConnected() = 0;
  // Starts a connect run over a copy of the list; false for an empty list.
  virtual bool ConnectServer(std::list<ServerAddr>& servers) = 0;
  // Closes the connection or stops a run; does not wait.
  virtual bool CloseConnection() = 0;
  // Hands the bytes to the connection and returns once they are taken (by
  // the socket or the output buffer): kTcpSendOk, kTcpSendFailed or
  // kTcpSendNoConnection. Ordered after the caller's earlier connect and close.
  virtual int SendData(const char* data, int length) = 0;
  virtual void RegisteredEvents(TcpEventHandler* handler) = 0;
  // Overall connect time-out of a run; 0 or less is ignored.
  virtual void SetConnectTimeOut(int ms) = 0;
  // Reading paused by the handler (ReadPaused) goes on, unless the handler
  // is full again when the loop thread takes the call; from any thread,
  // does not wait.
  virtual void ResumeReading() {}
  // True while the bytes handed over wait in the client above a high mark,
  // because the peer takes them more slowly than they come.
  virtual bool WriteBacklogged() { return false; }
  // Waits (never on the loop thread) until the output is no longer
  // backlogged; false when it stayed so for the transport's longest wait.
  virtual bool WaitForWriteRoom() { return true; }
};

TcpTransport* CreateTcpTransport(const std::string& logger_name, const std::string& tag);
void DestroyTcpTransport(TcpTransport* transport);

// Switches libevent to pthreads locking, once per process. Must run before
// any event base exists; every loop of the library calls it first.
void EnableLibeventThreads();

}  // namespace qv_transport_sdk
