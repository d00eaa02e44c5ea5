// Loopback access server for tests: speaks the access-server frame protocol
// (varint length + comm::MsgLite), answers heartbeats, login, logout and other
// requests, pushes notifications, and injects faults per connection.
// It listens on 127.0.0.1 only and runs its own libevent loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Login.pb.h"
#include "LoginResp.pb.h"

namespace qv::test_support {

// What the server does on one connection; changeable while it is open.
struct FaultPlan {
  enum class OnAccept { kNone, kClose, kReset, kMalformedPrefix, kHugeLength };

  OnAccept on_accept = OnAccept::kNone;
  int reply_delay_ms = 0;          // answers to requests go out this late
  int heartbeat_delay_ms = 0;      // heartbeat echoes go out this late
  bool never_reply = false;        // requests (login, logout, others) get no answer
  bool echo_heartbeats = true;
  bool stop_reading = false;       // stop taking bytes off the socket
  bool byte_at_a_time = false;     // outgoing bytes leave one per write
  int byte_interval_ms = 1;        // gap between those single-byte writes
  int coalesce_frames = 0;         // > 1: hold outgoing frames, write this many at once
  int close_after_frames = 0;      // > 0: close after receiving this many frames
  int reset_after_frames = 0;      // > 0: reset after receiving this many frames
};

// One frame as the server received it.
struct ReceivedFrame {
  enum class Kind { kHeartbeat, kMessage, kUndecodable };

  uint64_t connection = 0;
  std::string raw;  // prefix included
  Kind kind = Kind::kUndecodable;
  uint32_t msg_type = 0;
  uint32_t sub_type = 0;
  uint32_t serial = 0;
  std::string trace_id;
  bool compressed = false;
  bool inflate_ok = true;
  std::string data;            // body data, inflated when it came compressed
  bool has_login = false;      // 10/1 whose data held a length-prefixed LoginInner
  auth::LoginInner login;
};

struct ConnectionInfo {
  uint64_t id = 0;
  uint16_t peer_port = 0;
  bool open = false;
  bool closed_by_peer = false;
  bool protocol_error = false;  // the client sent a bad prefix or an oversized frame
};

class AccessServer {
 public:
  static constexpr uint32_t kSuccess = 200;
  static constexpr uint32_t kLoginMsgType = 10;
  static constexpr uint32_t kLoginSubType = 1;
  static constexpr uint32_t kLogoutSubType = 2;
  static constexpr uint32_t kNotifyMsgType = 11;
  static constexpr uint32_t kKickOffSubType = 1;
  static constexpr uint32_t kMaxFrameBytes = 64u << 20;

  using Milliseconds = std::chrono::milliseconds;

  AccessServer();
  ~AccessServer();
  AccessServer(const AccessServer&) = delete;
  AccessServer& operator=(const AccessServer&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port). False when it cannot,
  // or when it was started before. Settings may be made before or after.
  bool Start(uint16_t port = 0);
  // Serves the connections of a socket that listens already on 127.0.0.1
  // (made by another process, say, that keeps it while servers come and
  // go). The descriptor is the server's from this call on: it is closed
  // when the server stops, or at once when the start fails. False as Start.
  bool StartOnListeningSocket(int listen_fd);
  // Closes every connection and ends the loop; the records stay readable.
  void Stop();
  uint16_t port() const { return port_; }
  void SetVerbose(bool verbose);  // one stderr line per event
  // Keeps only the first `max_frames` received frames for Frames() (long
  // benchmark runs); FrameCount counts them all.
  void SetKeepFrames(size_t max_frames);
  size_t FrameCount() const;
  // Called on the server's loop thread with every frame it receives, as it
  // is received (before its answer is scheduled); for a record that must
  // outlive the process (a server that is killed). Set before Start.
  void SetFrameObserver(std::function<void(const ReceivedFrame&)> observer);

  // Replies. Header field 4 of the answer carries the code.
  void SetLoginReply(uint32_t code, const auth::LoginRespInner& body);
  void SetLoginCode(uint32_t code);
  void SetLogoutCode(uint32_t code);
  void SetRequestResult(uint32_t code);                       // every other request
  void SetRequestResultFor(uint32_t msg_type, uint32_t code);  // one message type
  void SetEchoRequestData(bool echo);                          // answers carry the request's data
  // Lean echo for benchmarks: a request of this message type is answered
  // with its own frame, moved unchanged from input to output, without being
  // decoded or recorded (its reply then has no reason: code 0). 0 turns it off.
  void SetLeanEcho(uint32_t msg_type);

  // Faults: plans queued here go to the next accepted connections in order;
  // later connections get the default plan.
  void SetDefaultFaults(const FaultPlan& plan);
  void QueueConnectionFaults(const FaultPlan& plan);
  // Changes the plan of an open connection (false when it is not open).
  bool SetFaults(uint64_t connection, const FaultPlan& plan);

  // Actions on an open connection; false when it is not open.
  bool Push(uint64_t connection, uint32_t msg_type, uint32_t sub_type, const std::string& data,
            uint32_t reason = 0);
  bool KickOff(uint64_t connection);
  bool SendRaw(uint64_t connection, const std::string& bytes);
  bool SendMalformedPrefix(uint64_t connection);
  bool SendHugeLength(uint64_t connection);
  bool FlushCoalesced(uint64_t connection);
  bool CloseConnection(uint64_t connection);
  bool ResetConnection(uint64_t connection);
  bool StopReading(uint64_t connection);

  // Observation, from any thread.
  std::vector<ReceivedFrame> Frames() const;
  std::vector<ConnectionInfo> Connections() const;
  size_t AcceptedCount() const;
  uint64_t LatestConnection() const;  // 0 when none was accepted
  // Waits until pred holds over the frames received so far; false on time-out.
  bool WaitForFrames(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                     Milliseconds timeout) const;
  bool WaitForFrameCount(size_t count, Milliseconds timeout) const;
  bool WaitForAccepted(size_t count, Milliseconds timeout) const;
  bool WaitForClosed(uint64_t connection, Milliseconds timeout) const;
  // Bytes the server has written to an open connection that the socket has
  // not taken yet (held, trickling or buffered); 0 when it is not open. Stays
  // above 0 while a client that stopped reading leaves them there.
  size_t PendingOutput(uint64_t connection) const;

  // Builds one frame: varint length + serialised comm::MsgLite.
  static std::string MakeFrame(uint32_t msg_type, uint32_t serial, uint32_t sub_type,
                               const std::string& data, uint32_t reason = 0,
                               const std::string& trace_id = std::string());
  static std::string Varint(uint32_t value);
  static const std::string& HeartbeatFrame();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// A loopback listener whose accept queue is full, so that further connects
// neither succeed nor fail: they hang until the client gives up.
class FullBacklogListener {
 public:
  FullBacklogListener() = default;
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  bool Start();
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

// A loopback port that is bound but not listening, so connects to it are
// refused at once; the port stays reserved while the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qv::test_support
