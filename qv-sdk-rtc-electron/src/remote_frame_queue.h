// The remote video frames of one object waiting for the JavaScript thread,
// and the one call that carries them there.
//
// Node runs the calls of a thread-safe function back to back, also those
// queued while one runs, so a render function slower than the frames would
// hold the event loop for as long as calls keep coming. Frames therefore
// wait here, not in the function's queue: at most one call is outstanding
// and each call takes one frame. At the end of a call the consumer asks
// whether frames wait (CallDone): if none does, the call is over and the
// next frame makes its own; if some do, the call stays outstanding (no
// frame makes a call of its own) until the consumer, once the loop has
// turned, asks again and makes the next call.
//
// Bounded per user in frames and per object in bytes. A frame that does not
// fit pushes out the oldest frames of its user first, then the oldest frames
// of any user, but never a user's newest frame: each user's latest picture
// always gets through. Frames are taken in the order they came, so each
// user's order is kept.
//
// Any number of engine threads add; one consumer (the JavaScript thread)
// takes. One lock guards everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace lumora_addon {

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

class RemoteFrameQueue {
 public:
  RemoteFrameQueue(size_t max_frames_per_user, size_t max_bytes)
      : max_frames_per_user_(max_frames_per_user), max_bytes_(max_bytes) {}
  RemoteFrameQueue(const RemoteFrameQueue&) = delete;
  RemoteFrameQueue& operator=(const RemoteFrameQueue&) = delete;

  struct Added {
    bool call_needed = false;  // no call was outstanding: the adder must make one
    uint64_t dropped = 0;      // frames pushed out by this one
  };
  // Queues the frame as its user's newest. Never throws (a frame there is no
  // memory for counts as dropped).
  Added Add(RemoteVideoFrame frame);

  // The consumer, inside the outstanding call: takes the oldest frame; false
  // when nothing waits. The call stays outstanding until CallDone.
  bool Take(RemoteVideoFrame* out);

  // The consumer: true when frames wait, and the call stays outstanding
  // until the consumer makes the next one; false when none waits, and the
  // next Add asks for a call.
  bool CallDone();

  // The call that Add or CallDone asked for could not be made (the function
  // is closing): none is outstanding.
  void CallRefused();

  // Drops every waiting frame.
  void Clear();

  size_t Size();
  size_t Bytes();

  // What one waiting frame counts against the byte bound.
  static size_t BytesOf(const RemoteVideoFrame& frame);

 private:
  struct Waiting {
    uint64_t arrival;  // order of Add, across users
    size_t bytes;
    RemoteVideoFrame frame;
  };
  using UserFrames = std::map<std::string, std::deque<Waiting>>;

  // Under mutex_: drops one frame, the user's oldest; erases an emptied user.
  void DropOldestOf(UserFrames::iterator user);
  // Under mutex_: the user whose oldest frame is the oldest of all among
  // users with more than one frame waiting (with `more_than_one`), or among
  // all users; end() when there is none.
  UserFrames::iterator OldestUser(bool more_than_one);

  const size_t max_frames_per_user_;
  const size_t max_bytes_;
  std::mutex mutex_;
  UserFrames users_;
  size_t frames_ = 0;
  size_t bytes_ = 0;
  uint64_t next_arrival_ = 0;
  bool call_outstanding_ = false;
};

}  // namespace lumora_addon
