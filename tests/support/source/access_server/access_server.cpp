/*
 * Runs a scripted loopback server on one libevent loop thread, plus two small sockets for hanging
 * and refused connects. Bytes go from Read, which cuts the input into frames, to HandleFrame,
 * which records and judges them, then to Reply, Send, Emit and Write, where delay, coalescing and
 * trickling are applied in that order. Connections and timers belong to the loop thread, so calls
 * from tests reach them through loop_.Call. Settings, frame records and connection records are
 * shared under mu_, and changed_ wakes the waiting calls. A server object can be started once.
 */
#include "qv/test_support/access_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <list>

#include "MsgLite.pb.h"
#include "access_server/server_loop.h"
#include "access_server/wire.h"

namespace qv::test_support {

namespace {

// As a varint this is FF FF FF FF 0F, announcing 4294967295 bytes. One payload byte is sent after
// it, so a client that believes the length waits for the rest.
constexpr uint32_t kHugeLength = 0xFFFFFFFFu;
// The top bit of a varint byte means that more follow, so a run of these bytes reaches the longest
// allowed prefix without ending.
constexpr uint8_t kMalformedByte = 0xFF;

// The microsecond part has to stay below one million, hence the split: 1500 ms becomes 1 s and
// 500000 us.
timeval ToTimeval(int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

}  // namespace

// Two regimes apply here: conns_, delayed_, next_id_ and the Conn objects are touched on the loop
// thread without a lock, while config_, the records and the frame counters need mu_. Code on the
// loop thread takes mu_ for short spans only, because the mutex is not recursive and Record and
// Drop lock it themselves.
class AccessServer::Impl {
 public:
  std::atomic<bool> verbose_{false};
  size_t frame_count_ = 0;                      // under mu_
  size_t keep_frames_ = static_cast<size_t>(-1);  // under mu_
  // Atomic because LeanEcho reads it for complete frames without taking mu_.
  std::atomic<uint32_t> lean_echo_type_{0};
  std::function<void(const ReceivedFrame&)> observer_;  // set before Start

  // Listens on port, or serves listen_fd (already listening) when it is >= 0.
  bool Start(uint16_t port, int listen_fd, uint16_t* bound);
  void Stop();

  // Settings and records, guarded by mu_ (read by the loop, written by tests).
  struct Config {
    uint32_t login_code = kSuccess;
    auth::LoginRespInner login_body;
    uint32_t logout_code = kSuccess;
    uint32_t request_code = kSuccess;
    std::map<uint32_t, uint32_t> request_code_for;
    bool echo_request_data = true;
    FaultPlan default_plan;
    std::deque<FaultPlan> queued_plans;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Config config_;
  std::vector<ReceivedFrame> frames_;
  // Entries are never removed, so a connection's record outlives its Conn and id - 1 stays a valid
  // index.
  std::vector<ConnectionInfo> infos_;  // index = id - 1

  // Runs fn with the open connection on the loop thread; false when none.
  template <typename Fn>
  bool WithConnection(uint64_t id, Fn fn);

  struct Conn;
  void Send(Conn& conn, std::string bytes, int delay_ms);
  void ApplyPlan(Conn& conn, const FaultPlan& plan);
  void Drop(uint64_t id, bool reset, bool by_peer, bool protocol_error = false);

 private:
  // An outgoing frame waiting for its timer. It names the connection by id, not by pointer,
  // because the connection may be dropped before the timer fires.
  struct Delayed {
    Impl* owner = nullptr;
    uint64_t conn = 0;
    std::string bytes;
    event* ev = nullptr;
    std::list<std::unique_ptr<Delayed>>::iterator self;
    ~Delayed() {
      // event_free also cancels a pending timer, so clearing delayed_ discards the frames not yet
      // sent.
      if (ev) event_free(ev);
    }
  };

  static void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr* addr, int, void* arg);
  static void OnRead(bufferevent* bev, void* arg);
  static void OnEvent(bufferevent* bev, short what, void* arg);
  static void OnDelayed(evutil_socket_t, short, void* arg);
  static void OnTrickle(evutil_socket_t, short, void* arg);

  void Accept(evutil_socket_t fd, const sockaddr_in& peer);
  void Read(Conn& conn);
  // Returns false when the frame made the plan drop the connection; conn is then destroyed and the
  // caller must not touch it.
  bool HandleFrame(Conn& conn, std::string raw, size_t prefix_bytes);
  // Moves a lean-echo request of `total` bytes from in to the output; false
  // when the frame at the head of in is not one.
  bool LeanEcho(Conn& conn, evbuffer* in, size_t prefix, size_t total);
  void Reply(Conn& conn, const comm::MsgLite& msg, const Config& config);
  void Emit(Conn& conn, std::string bytes);
  void Write(Conn& conn, const std::string& bytes);
  void Record(ReceivedFrame frame);
  void Log(const char* fmt, ...);

  ServerLoop loop_;
  bool started_ = false;
  evconnlistener* listener_ = nullptr;
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;  // loop thread only
  std::list<std::unique_ptr<Delayed>> delayed_;      // loop thread only
  // Starts at 1, which leaves 0 free for LatestConnection to mean that none was accepted.
  uint64_t next_id_ = 1;
};

// State of one open connection, owned by conns_. Its address is the callback argument of the
// bufferevent and the trickle timer, so it lives on the heap and must not move.
struct AccessServer::Impl::Conn {
  Impl* owner = nullptr;
  uint64_t id = 0;
  bufferevent* bev = nullptr;
  FaultPlan plan;
  // Frames that went through HandleFrame, heartbeats and undecodable ones included; frames echoed
  // by LeanEcho are not counted.
  size_t received = 0;
  std::string held;  // coalesced frames not yet written
  int held_count = 0;
  std::string trickle;  // bytes still to leave one at a time
  event* trickle_ev = nullptr;

  ~Conn() {
    if (trickle_ev) event_free(trickle_ev);
    // The bufferevent was made with BEV_OPT_CLOSE_ON_FREE, so this closes the socket too. Output
    // it still holds is lost, not flushed.
    if (bev) bufferevent_free(bev);
  }
};

void AccessServer::Impl::Log(const char* fmt, ...) {
  if (!verbose_) return;
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "[access-server] ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

bool AccessServer::Impl::Start(uint16_t port, int listen_fd, uint16_t* bound) {
  // A passed descriptor is owned from the call on, so it is closed even when the start is refused.
  if (started_ || !loop_.Start()) {
    if (listen_fd >= 0) evutil_closesocket(listen_fd);
    return false;
  }
  // Never set back, so a start that fails further down also uses up the object.
  started_ = true;
  bool ok = false;
  loop_.Call([&] {
    if (listen_fd >= 0) {
      // Backlog 0: it listens already.
      if (evutil_make_socket_nonblocking(listen_fd) == 0) {
        // With LEV_OPT_CLOSE_ON_FREE the listener owns the descriptor from here. The close below
        // is for the case where no listener took it over.
        listener_ = evconnlistener_new(loop_.base(), &Impl::OnAccept, this, LEV_OPT_CLOSE_ON_FREE, 0, listen_fd);
      }
      if (!listener_) evutil_closesocket(listen_fd);
    } else {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(port);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      listener_ = evconnlistener_new_bind(loop_.base(), &Impl::OnAccept, this,
                                          LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                          reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    }
    if (!listener_) return;
    sockaddr_in actual{};
    socklen_t len = sizeof(actual);
    // Port 0 lets the kernel choose, and a passed socket brings its own port, so the real number
    // is read back from the socket. A failure leaves ok false, and Stop then frees the listener.
    if (getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr*>(&actual), &len) != 0) return;
    *bound = ntohs(actual.sin_port);
    ok = true;
  });
  if (!ok) Stop();
  return ok;
}

void AccessServer::Impl::Stop() {
  // The listener goes first so that nothing new is accepted, then the pending timers, then the
  // connections. Marking the records closed and notifying lets WaitForClosed return;
  // closed_by_peer is left alone, since the server ended these.
  loop_.Stop([this] {
    if (listener_) evconnlistener_free(listener_);
    listener_ = nullptr;
    delayed_.clear();
    conns_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& info : infos_) info.open = false;
    changed_.notify_all();
  });
}

// found is read after Call returns, and fn may capture the caller's locals by reference, so both
// rely on Call having finished the lambda by then. fn may drop the connection, which is why
// nothing uses the iterator after it.
template <typename Fn>
bool AccessServer::Impl::WithConnection(uint64_t id, Fn fn) {
  bool found = false;
  loop_.Call([&] {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    found = true;
    fn(*it->second);
  });
  return found;
}

void AccessServer::Impl::OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr* addr, int, void* arg) {
  sockaddr_in peer{};
  if (addr && addr->sa_family == AF_INET) peer = *reinterpret_cast<sockaddr_in*>(addr);
  static_cast<Impl*>(arg)->Accept(fd, peer);
}

void AccessServer::Impl::Accept(evutil_socket_t fd, const sockaddr_in& peer) {
  // Single-byte writes must leave as single segments.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto conn = std::make_unique<Conn>();
  conn->owner = this;
  // On success the bufferevent owns fd; on failure nobody does, so it is closed by hand.
  conn->bev = bufferevent_socket_new(loop_.base(), fd, BEV_OPT_CLOSE_ON_FREE);
  if (!conn->bev) {
    evutil_closesocket(fd);
    return;
  }
  // An id is taken only once the bufferevent exists, and one record is added for it below. A gap
  // in the ids would break the id - 1 index into infos_.
  conn->id = next_id_++;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queued plans are used up one per accepted connection. With two queued, the third connection
    // gets the default plan.
    if (!config_.queued_plans.empty()) {
      conn->plan = config_.queued_plans.front();
      config_.queued_plans.pop_front();
    } else {
      conn->plan = config_.default_plan;
    }
    ConnectionInfo info;
    info.id = conn->id;
    info.peer_port = ntohs(peer.sin_port);
    info.open = true;
    infos_.push_back(info);
    // A test woken here may act on the new id at once, before conns_ holds it. That works because
    // its call has to run on the loop thread, which is busy until Accept returns.
    changed_.notify_all();
  }
  const uint64_t id = conn->id;
  Conn& ref = *conn;
  conns_[id] = std::move(conn);
  Log("accepted connection %llu from port %u", static_cast<unsigned long long>(id), ntohs(peer.sin_port));

  bufferevent_setcb(ref.bev, &Impl::OnRead, nullptr, &Impl::OnEvent, &ref);
  switch (ref.plan.on_accept) {
    // Drop destroys the connection, so these two cases return at once instead of falling through
    // to the enable call, which uses ref.
    case FaultPlan::OnAccept::kClose:
      Drop(id, false, false);
      return;
    case FaultPlan::OnAccept::kReset:
      Drop(id, true, false);
      return;
    case FaultPlan::OnAccept::kMalformedPrefix:
      // Written directly, past the delay and coalescing steps, so these bytes are not held back by
      // coalesce_frames. byte_at_a_time still applies.
      Write(ref, std::string(wire::kMaxPrefixBytes, static_cast<char>(kMalformedByte)));
      break;
    case FaultPlan::OnAccept::kHugeLength:
      Write(ref, wire::Varint(kHugeLength) + "x");
      break;
    case FaultPlan::OnAccept::kNone:
      break;
  }
  // With stop_reading the read side is never switched on, so the client's bytes stay in the
  // kernel's socket buffer and its sends stall in the end.
  bufferevent_enable(ref.bev, ref.plan.stop_reading ? EV_WRITE : EV_READ | EV_WRITE);
}

void AccessServer::Impl::OnRead(bufferevent*, void* arg) {
  Conn* conn = static_cast<Conn*>(arg);
  conn->owner->Read(*conn);
}

// One callback may bring several frames or part of one, so the loop runs until the input holds no
// complete frame. What is left stays in the buffer for the next callback.
void AccessServer::Impl::Read(Conn& conn) {
  evbuffer* in = bufferevent_get_input(conn.bev);
  for (;;) {
    if (conn.plan.stop_reading) {
      bufferevent_disable(conn.bev, EV_READ);
      return;
    }
    const size_t n = evbuffer_get_length(in);
    if (n == 0) return;
    uint8_t head[wire::kMaxPrefixBytes];
    // Copies without removing, so an incomplete frame is left intact and its prefix is parsed
    // again when more bytes come.
    const ev_ssize_t got = evbuffer_copyout(in, head, std::min(n, sizeof(head)));
    if (got <= 0) return;
    uint32_t length = 0;
    size_t prefix = 0;
    const auto r = wire::ReadPrefix(head, static_cast<size_t>(got), &length, &prefix);
    if (r == wire::PrefixResult::kIncomplete) return;
    // The limit is checked before the payload has arrived, so an oversized frame is refused on its
    // prefix alone. A length of exactly 64 MiB still passes.
    if (r == wire::PrefixResult::kMalformed || length > kMaxFrameBytes) {
      Log("connection %llu: bad length prefix, closing", static_cast<unsigned long long>(conn.id));
      Drop(conn.id, false, false, true);
      return;
    }
    const size_t total = prefix + length;
    // With prefix byte 05 the total is 6. If 4 bytes are there, they wait in the buffer until the
    // other 2 arrive.
    if (n < total) return;
    if (LeanEcho(conn, in, prefix, total)) continue;
    std::string raw(total, '\0');
    evbuffer_remove(in, raw.data(), total);
    // False means that conn, and the input buffer with it, has been freed.
    if (!HandleFrame(conn, std::move(raw), prefix)) return;
  }
}

bool AccessServer::Impl::HandleFrame(Conn& conn, std::string raw, size_t prefix_bytes) {
  Config config;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that the answer is built without holding mu_. The copy is made before Record wakes
    // waiters: a test that waits for this frame and then changes a reply code affects later
    // answers, not this one.
    config = config_;
  }
  ReceivedFrame frame;
  frame.connection = conn.id;
  frame.raw = raw;
  comm::MsgLite msg;
  bool answer = false;
  // Compared as raw bytes before parsing, because the heartbeat payload is two zero bytes and
  // protobuf has no field number 0.
  if (raw == HeartbeatFrame()) {
    frame.kind = ReceivedFrame::Kind::kHeartbeat;
  } else if (msg.ParseFromArray(raw.data() + prefix_bytes, static_cast<int>(raw.size() - prefix_bytes))) {
    frame.kind = ReceivedFrame::Kind::kMessage;
    frame.msg_type = msg.header().msgtype();
    frame.sub_type = msg.body().subtype();
    frame.serial = msg.header().serialnumber();
    frame.trace_id = msg.header().traceid();
    frame.compressed = msg.header().compressed() == 1;
    if (frame.compressed) {
      frame.inflate_ok = wire::Inflate(msg.body().data(), kMaxFrameBytes, &frame.data);
      // When inflating fails, the data is kept as it came and inflate_ok tells the test; the frame
      // is still recorded and can still be answered.
      if (!frame.inflate_ok) frame.data = msg.body().data();
    } else {
      frame.data = msg.body().data();
    }
    if (frame.msg_type == kLoginMsgType && frame.sub_type == kLoginSubType) {
      uint32_t inner = 0;
      size_t inner_prefix = 0;
      const auto* p = reinterpret_cast<const uint8_t*>(frame.data.data());
      // Login data carries a length prefix of its own. The size check keeps the parse inside the
      // data: a 1-byte prefix announcing 20 needs at least 21 bytes. Otherwise has_login stays
      // false, but the frame is answered all the same.
      if (wire::ReadPrefix(p, frame.data.size(), &inner, &inner_prefix) == wire::PrefixResult::kOk &&
          inner_prefix + inner <= frame.data.size()) {
        frame.has_login = frame.login.ParseFromArray(frame.data.data() + inner_prefix, static_cast<int>(inner));
      }
    }
    // Serial 0 marks a message that expects no answer; Push sends its notifications with the same
    // serial.
    answer = frame.serial != 0;
  } else {
    frame.kind = ReceivedFrame::Kind::kUndecodable;
  }
  // Kept aside because frame is moved into Record on the next step but one.
  const ReceivedFrame::Kind kind = frame.kind;
  Log("connection %llu: frame of %zu bytes, type %u-%u serial %u", static_cast<unsigned long long>(conn.id),
      raw.size(), frame.msg_type, frame.sub_type, frame.serial);
  // Recorded before the faults below, so the frame that triggers a close or reset still shows up
  // in Frames.
  Record(std::move(frame));

  ++conn.received;
  // With close_after_frames = 3 the third frame is recorded and the connection closes without
  // answering it. Since the test is >=, a limit of 2 set after five frames takes effect on the
  // sixth. Close is tested before reset and wins when both are due.
  if (conn.plan.close_after_frames > 0 && conn.received >= static_cast<size_t>(conn.plan.close_after_frames)) {
    Drop(conn.id, false, false);
    return false;
  }
  if (conn.plan.reset_after_frames > 0 && conn.received >= static_cast<size_t>(conn.plan.reset_after_frames)) {
    Drop(conn.id, true, false);
    return false;
  }
  if (kind == ReceivedFrame::Kind::kHeartbeat) {
    // Heartbeats have their own switch and delay; never_reply does not silence them.
    if (conn.plan.echo_heartbeats) Send(conn, HeartbeatFrame(), conn.plan.heartbeat_delay_ms);
  } else if (answer && !conn.plan.never_reply) {
    Reply(conn, msg, config);
  }
  return true;
}

void AccessServer::Impl::Reply(Conn& conn, const comm::MsgLite& msg, const Config& config) {
  const uint32_t type = msg.header().msgtype();
  const uint32_t sub = msg.body().subtype();
  const uint32_t serial = msg.header().serialnumber();
  const std::string& trace = msg.header().traceid();
  std::string frame;
  if (type == kLoginMsgType && sub == kLoginSubType) {
    const std::string inner = config.login_body.SerializeAsString();
    // The login body goes out in the same shape as login data comes in: its own length prefix,
    // then the message, all inside the body data.
    frame = MakeFrame(type, serial, sub, wire::Varint(static_cast<uint32_t>(inner.size())) + inner,
                      config.login_code, trace);
  } else if (type == kLoginMsgType && sub == kLogoutSubType) {
    frame = MakeFrame(type, serial, sub, std::string(), config.logout_code, trace);
  } else {
    auto it = config.request_code_for.find(type);
    // A code set for this message type wins over the general one. The echoed data below is the
    // body as received, not the inflated copy.
    const uint32_t code = it != config.request_code_for.end() ? it->second : config.request_code;
    frame = MakeFrame(type, serial, sub, config.echo_request_data ? msg.body().data() : std::string(), code, trace);
  }
  Send(conn, std::move(frame), conn.plan.reply_delay_ms);
}

bool AccessServer::Impl::LeanEcho(Conn& conn, evbuffer* in, size_t prefix, size_t total) {
  const uint32_t lean = lean_echo_type_.load(std::memory_order_relaxed);
  // Faults that delay, hold, split or suppress answers need the normal path, so a plan with one of
  // them turns the shortcut off. close_after_frames and reset_after_frames do not, and lean frames
  // do not count towards them.
  if (lean == 0 || total <= prefix || conn.plan.never_reply || conn.plan.reply_delay_ms > 0 ||
      conn.plan.coalesce_frames > 1 || conn.plan.byte_at_a_time) {
    return false;
  }
  constexpr size_t kPeek = 32;
  uint8_t head[kPeek];
  // Only the first 32 bytes at most are looked at, and they stay in the input. If the type cannot
  // be read from them, the frame is handled the normal way.
  const ev_ssize_t got = evbuffer_copyout(in, head, std::min(total, kPeek));
  uint32_t type = 0;
  if (got <= static_cast<ev_ssize_t>(prefix) ||
      !wire::PeekMsgType(head + prefix, static_cast<size_t>(got) - prefix, &type) || type != lean) {
    return false;
  }
  // Moves the whole frame, prefix included, from buffer to buffer, so its serial and data return
  // unchanged.
  evbuffer_remove_buffer(in, bufferevent_get_output(conn.bev), total);
  return true;
}

void AccessServer::Impl::Record(ReceivedFrame frame) {
  // Called without mu_, so the observer may use Frames or FrameCount without deadlock. It runs on
  // the loop thread, so a slow observer holds up every connection.
  if (observer_) observer_(frame);
  std::lock_guard<std::mutex> lock(mu_);
  ++frame_count_;
  // Frames beyond the limit are counted but not stored, and waiters are notified either way.
  if (frames_.size() < keep_frames_) frames_.push_back(std::move(frame));
  changed_.notify_all();
}

// Each delayed frame has a timer of its own, so a frame sent later with a shorter delay overtakes
// it.
void AccessServer::Impl::Send(Conn& conn, std::string bytes, int delay_ms) {
  if (delay_ms <= 0) {
    Emit(conn, std::move(bytes));
    return;
  }
  auto d = std::make_unique<Delayed>();
  d->owner = this;
  d->conn = conn.id;
  d->bytes = std::move(bytes);
  d->ev = evtimer_new(loop_.base(), &Impl::OnDelayed, d.get());
  if (!d->ev) return;
  const timeval tv = ToTimeval(delay_ms);
  evtimer_add(d->ev, &tv);
  delayed_.push_back(std::move(d));
  // Each entry knows its own place so that OnDelayed can erase it without a search; list iterators
  // stay valid while other entries come and go.
  delayed_.back()->self = std::prev(delayed_.end());
}

void AccessServer::Impl::OnDelayed(evutil_socket_t, short, void* arg) {
  Delayed* d = static_cast<Delayed*>(arg);
  Impl* self = d->owner;
  auto it = self->conns_.find(d->conn);
  if (it != self->conns_.end()) self->Emit(*it->second, std::move(d->bytes));
  // Destroys d and frees the event that is firing, so it has to be the last step. It also runs
  // when the connection is gone, and the bytes are then discarded.
  self->delayed_.erase(d->self);
}

void AccessServer::Impl::Emit(Conn& conn, std::string bytes) {
  if (conn.plan.coalesce_frames > 1) {
    conn.held += bytes;
    // With coalesce_frames = 3 the first two frames wait in held and the third sends all three in
    // one write.
    if (++conn.held_count < conn.plan.coalesce_frames) return;
    bytes.swap(conn.held);
    conn.held.clear();
    conn.held_count = 0;
  }
  Write(conn, bytes);
}

void AccessServer::Impl::Write(Conn& conn, const std::string& bytes) {
  if (bytes.empty()) return;
  if (!conn.plan.byte_at_a_time) {
    bufferevent_write(conn.bev, bytes.data(), bytes.size());
    return;
  }
  conn.trickle += bytes;
  if (!conn.trickle_ev) conn.trickle_ev = evtimer_new(loop_.base(), &Impl::OnTrickle, &conn);
  // Adding a pending timer again would push its deadline back, so new bytes simply join the queue.
  // The first byte, too, leaves only after one interval.
  if (conn.trickle_ev && !evtimer_pending(conn.trickle_ev, nullptr)) {
    const timeval tv = ToTimeval(conn.plan.byte_interval_ms);
    evtimer_add(conn.trickle_ev, &tv);
  }
}

void AccessServer::Impl::OnTrickle(evutil_socket_t, short, void* arg) {
  Conn* conn = static_cast<Conn*>(arg);
  // ApplyPlan may have emptied the queue while this timer was pending.
  if (conn->trickle.empty()) return;
  bufferevent_write(conn->bev, conn->trickle.data(), 1);
  conn->trickle.erase(0, 1);
  if (!conn->trickle.empty()) {
    const timeval tv = ToTimeval(conn->plan.byte_interval_ms);
    // The timer fires once per add, so it is set again while bytes remain. A 6-byte frame at 1 ms
    // takes six ticks.
    evtimer_add(conn->trickle_ev, &tv);
  }
}

void AccessServer::Impl::OnEvent(bufferevent*, short what, void* arg) {
  Conn* conn = static_cast<Conn*>(arg);
  if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
    conn->owner->Log("connection %llu: closed by the client", static_cast<unsigned long long>(conn->id));
    // Socket errors count as closed by the client too. Drop frees conn, so nothing may follow it.
    conn->owner->Drop(conn->id, false, true);
  }
}

// Must run on the loop thread. on_accept has no effect here, because it is looked at only in
// Accept.
void AccessServer::Impl::ApplyPlan(Conn& conn, const FaultPlan& plan) {
  conn.plan = plan;
  if (plan.stop_reading) {
    bufferevent_disable(conn.bev, EV_READ);
  } else {
    bufferevent_enable(conn.bev, EV_READ);
  }
  if (plan.coalesce_frames <= 1 && !conn.held.empty()) {
    std::string held;
    // The field is emptied before Write, which sends from the local copy, so the same frames
    // cannot go out a second time.
    held.swap(conn.held);
    conn.held_count = 0;
    Write(conn, held);
  }
  if (!plan.byte_at_a_time && !conn.trickle.empty()) {
    std::string rest;
    // Leaves the trickle queue empty, so a timer still pending finds nothing to send.
    rest.swap(conn.trickle);
    Write(conn, rest);
  }
}

// The one way a single connection ends, whoever ends it. An id that is no longer open is ignored.
// Delayed answers to it stay in delayed_ until their timers find the id missing.
void AccessServer::Impl::Drop(uint64_t id, bool reset, bool by_peer, bool protocol_error) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (reset) {
    // A zero linger time makes close() send RST instead of FIN.
    linger lin{};
    // Has to be set before the erase below, since destroying the Conn closes the socket.
    lin.l_onoff = 1;
    lin.l_linger = 0;
    setsockopt(bufferevent_getfd(it->second->bev), SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
  }
  conns_.erase(it);
  std::lock_guard<std::mutex> lock(mu_);
  ConnectionInfo& info = infos_[id - 1];
  info.open = false;
  info.closed_by_peer = by_peer;
  info.protocol_error = info.protocol_error || protocol_error;
  changed_.notify_all();
}

// ---------------------------------------------------------------------------

AccessServer::AccessServer() : impl_(std::make_unique<Impl>()) {}

// The loop must end while impl_ is alive, because its callbacks use it.
AccessServer::~AccessServer() { Stop(); }

bool AccessServer::Start(uint16_t port) {
  uint16_t bound = 0;
  if (!impl_->Start(port, -1, &bound)) return false;
  port_ = bound;
  return true;
}

bool AccessServer::StartOnListeningSocket(int listen_fd) {
  uint16_t bound = 0;
  if (listen_fd < 0 || !impl_->Start(0, listen_fd, &bound)) return false;
  port_ = bound;
  return true;
}

void AccessServer::Stop() { impl_->Stop(); }

void AccessServer::SetVerbose(bool verbose) { impl_->verbose_ = verbose; }

void AccessServer::SetFrameObserver(std::function<void(const ReceivedFrame&)> observer) {
  // Written without a lock, while the loop thread reads it in Record; hence the rule to set it
  // before Start.
  impl_->observer_ = std::move(observer);
}

void AccessServer::SetKeepFrames(size_t max_frames) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->keep_frames_ = max_frames;
}

size_t AccessServer::FrameCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->frame_count_;
}

void AccessServer::SetLoginReply(uint32_t code, const auth::LoginRespInner& body) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->config_.login_code = code;
  impl_->config_.login_body = body;
}

void AccessServer::SetLoginCode(uint32_t code) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->config_.login_code = code;
}

void AccessServer::SetLogoutCode(uint32_t code) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->config_.logout_code = code;
}

void AccessServer::SetRequestResult(uint32_t code) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->config_.request_code = code;
}

void AccessServer::SetRequestResultFor(uint32_t msg_type, uint32_t code) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->config_.request_code_for[msg_type] = code;
}

void AccessServer::SetEchoRequestData(bool echo) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->config_.echo_request_data = echo;
}

void AccessServer::SetLeanEcho(uint32_t msg_type) { impl_->lean_echo_type_ = msg_type; }

void AccessServer::SetDefaultFaults(const FaultPlan& plan) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->config_.default_plan = plan;
}

void AccessServer::QueueConnectionFaults(const FaultPlan& plan) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->config_.queued_plans.push_back(plan);
}

bool AccessServer::SetFaults(uint64_t connection, const FaultPlan& plan) {
  Impl* impl = impl_.get();
  return impl_->WithConnection(connection, [&](Impl::Conn& c) { impl->ApplyPlan(c, plan); });
}

bool AccessServer::Push(uint64_t connection, uint32_t msg_type, uint32_t sub_type, const std::string& data,
                        uint32_t reason) {
  Impl* impl = impl_.get();
  // Serial 0 marks it as no answer to a request. It skips the reply delay, but coalescing and
  // trickling still apply.
  const std::string frame = MakeFrame(msg_type, 0, sub_type, data, reason);
  return impl_->WithConnection(connection, [&](Impl::Conn& c) { impl->Send(c, frame, 0); });
}

bool AccessServer::KickOff(uint64_t connection) {
  return Push(connection, kNotifyMsgType, kKickOffSubType, std::string());
}

bool AccessServer::SendRaw(uint64_t connection, const std::string& bytes) {
  Impl* impl = impl_.get();
  return impl_->WithConnection(connection, [&](Impl::Conn& c) { impl->Send(c, bytes, 0); });
}

bool AccessServer::SendMalformedPrefix(uint64_t connection) {
  // Goes through Send, so unlike the on_accept variant it can be held back by coalesce_frames.
  return SendRaw(connection, std::string(wire::kMaxPrefixBytes, static_cast<char>(kMalformedByte)));
}

bool AccessServer::SendHugeLength(uint64_t connection) {
  return SendRaw(connection, wire::Varint(kHugeLength) + "x");
}

bool AccessServer::FlushCoalesced(uint64_t connection) {
  Impl* impl = impl_.get();
  return impl_->WithConnection(connection, [&](Impl::Conn& c) {
    FaultPlan plan = c.plan;
    const int coalesce = plan.coalesce_frames;
    // ApplyPlan writes the held frames only when coalescing is off, so it is switched off for the
    // flush and then restored. With a setting of 3, the count starts again from zero afterwards.
    plan.coalesce_frames = 0;
    impl->ApplyPlan(c, plan);
    c.plan.coalesce_frames = coalesce;
  });
}

bool AccessServer::CloseConnection(uint64_t connection) {
  Impl* impl = impl_.get();
  return impl_->WithConnection(connection, [&](Impl::Conn& c) { impl->Drop(c.id, false, false); });
}

bool AccessServer::ResetConnection(uint64_t connection) {
  Impl* impl = impl_.get();
  return impl_->WithConnection(connection, [&](Impl::Conn& c) { impl->Drop(c.id, true, false); });
}

bool AccessServer::StopReading(uint64_t connection) {
  Impl* impl = impl_.get();
  return impl_->WithConnection(connection, [&](Impl::Conn& c) {
    // Starts from the current plan so that the connection's other faults stay as they are.
    FaultPlan plan = c.plan;
    plan.stop_reading = true;
    impl->ApplyPlan(c, plan);
  });
}

std::vector<ReceivedFrame> AccessServer::Frames() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->frames_;
}

std::vector<ConnectionInfo> AccessServer::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->infos_;
}

size_t AccessServer::AcceptedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->infos_.size();
}

uint64_t AccessServer::LatestConnection() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->infos_.empty() ? 0 : impl_->infos_.back().id;
}

bool AccessServer::WaitForFrames(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                                 Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  // pred runs with mu_ held, so it must not call Frames, FrameCount or other methods that lock it.
  // It is tested once before waiting, so a condition that already holds returns at once.
  return impl_->changed_.wait_for(lock, timeout, [&] { return pred(impl_->frames_); });
}

bool AccessServer::WaitForFrameCount(size_t count, Milliseconds timeout) const {
  // Goes by the stored frames, so count must not exceed the limit given to SetKeepFrames.
  return WaitForFrames([count](const std::vector<ReceivedFrame>& f) { return f.size() >= count; }, timeout);
}

bool AccessServer::WaitForAccepted(size_t count, Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->changed_.wait_for(lock, timeout, [&] { return impl_->infos_.size() >= count; });
}

bool AccessServer::WaitForClosed(uint64_t connection, Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->changed_.wait_for(lock, timeout, [&] {
    // An id not accepted yet does not count as closed; the wait goes on until it has been both
    // accepted and closed.
    return connection >= 1 && connection <= impl_->infos_.size() && !impl_->infos_[connection - 1].open;
  });
}

size_t AccessServer::PendingOutput(uint64_t connection) const {
  size_t pending = 0;
  impl_->WithConnection(connection, [&](Impl::Conn& c) {
    // Example: 10 held bytes, 4 trickling and 0 buffered give 14. Answers still waiting for their
    // reply delay are not included.
    pending = c.held.size() + c.trickle.size() + evbuffer_get_length(bufferevent_get_output(c.bev));
  });
  return pending;
}

std::string AccessServer::MakeFrame(uint32_t msg_type, uint32_t serial, uint32_t sub_type, const std::string& data,
                                    uint32_t reason, const std::string& trace_id) {
  comm::MsgLite msg;
  comm::Header* header = msg.mutable_header();
  header->set_msgtype(msg_type);
  header->set_serialnumber(serial);
  header->set_reason(reason);
  header->set_traceid(trace_id);
  comm::Body* body = msg.mutable_body();
  body->set_subtype(sub_type);
  body->set_data(data);
  const std::string payload = msg.SerializeAsString();
  // The prefix counts the payload only, not itself: a 300-byte payload gets the two bytes AC 02
  // and makes a 302-byte frame.
  return wire::Varint(static_cast<uint32_t>(payload.size())) + payload;
}

std::string AccessServer::Varint(uint32_t value) { return wire::Varint(value); }

const std::string& AccessServer::HeartbeatFrame() {
  // The explicit size is needed because the text holds zero bytes, at which a plain C string would
  // end. The 2 is the length prefix of the two zero bytes.
  static const std::string frame("\x02\x00\x00", 3);
  return frame;
}

// ---------------------------------------------------------------------------

namespace {

// Binds to port 0, so the kernel picks a free one, and reports it through port. The socket does
// not listen yet: RefusingPort leaves it so, FullBacklogListener calls listen on it. Returns -1 on
// failure, with port unchanged.
int BindLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sin.sin_port);
  return fd;
}

}  // namespace

FullBacklogListener::~FullBacklogListener() {
  // The fillers stay open until now, since they are what keeps the queue full.
  for (int fd : fillers_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool FullBacklogListener::Start() {
  listen_fd_ = BindLoopback(&port_);
  // Backlog 0 asks for the shortest queue; the kernel may still let a connection or more in, so
  // the loop below finds the limit by trying.
  if (listen_fd_ < 0 || listen(listen_fd_, 0) != 0) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port_);
  // Connect until one no longer completes: the accept queue is then full and
  // later handshakes are dropped by the kernel.
  constexpr int kMaxFillers = 16;
  constexpr int kWaitMs = 200;
  for (int i = 0; i < kMaxFillers; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    fillers_.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0) continue;
    if (errno != EINPROGRESS) return false;
    fd_set wr;
    FD_ZERO(&wr);
    FD_SET(fd, &wr);
    timeval tv = ToTimeval(kWaitMs);
    // A completed connect makes the socket writable, almost at once on loopback. No event within
    // 200 ms means the handshake is stuck, so the queue is full. The stuck socket stays among the
    // fillers.
    if (select(fd + 1, nullptr, &wr, nullptr, &tv) == 0) return true;
  }
  // All 16 connects ended without one hanging, so the queue could not be shown to be full.
  return false;
}

// When binding fails, fd_ is -1 and port() stays 0.
RefusingPort::RefusingPort() { fd_ = BindLoopback(&port_); }

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace qv::test_support
