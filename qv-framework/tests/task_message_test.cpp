/*
 * Tests the message object that carries a byte buffer, a frame or a callable between threads. The
 * main subject is buffer ownership: SetBuffer copies bytes and adds a terminating zero, while
 * AttachBuffer takes over memory that already exists. The length field doesn't count the extra
 * zero. The tests also pass a message its own buffer, null pointers and oversized lengths, where a
 * careless order of steps would free or lose data.
 */
#include "utils/task_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace {

using qv_framework::TaskMessage;

static_assert(!std::is_copy_constructible_v<TaskMessage>, "a message owns its buffer");
static_assert(!std::is_copy_assignable_v<TaskMessage>, "a message owns its buffer");

TEST(TaskMessageTest, InitialValues) {
  auto m = std::make_shared<TaskMessage>();
  EXPECT_EQ(m->serialNumber, 0u);
  EXPECT_EQ(m->msgType, 0u);
  EXPECT_EQ(m->subType, 0u);
  EXPECT_EQ(m->buffer, nullptr);
  EXPECT_EQ(m->length, 0u);
  EXPECT_TRUE(m->frame.empty());
  EXPECT_FALSE(m->check);
  // The one flag that starts out true, so code that doesn't want matching has to clear it.
  EXPECT_TRUE(m->matchPending);
  EXPECT_FALSE(m->task);
  EXPECT_TRUE(m->traceId.empty());
}

TEST(TaskMessageTest, SetBufferCopiesAndAddsZeroByte) {
  TaskMessage m;
  const uint8_t five[] = {1, 2, 3, 4, 5};
  m.SetBuffer(five, 5);
  ASSERT_NE(m.buffer, nullptr);
  EXPECT_EQ(m.length, 5u);
  EXPECT_EQ(std::memcmp(m.buffer.get(), five, 5), 0);
  // Index 5 lies one past the length: 5 bytes of data need a block of 6.
  EXPECT_EQ(m.buffer[5], 0);
  const uint8_t two[] = {9, 8};
  // A shorter second call must replace the length and the terminator too, not just the leading
  // bytes.
  m.SetBuffer(two, 2);
  EXPECT_EQ(m.length, 2u);
  EXPECT_EQ(m.buffer[0], 9);
  EXPECT_EQ(m.buffer[1], 8);
  EXPECT_EQ(m.buffer[2], 0);
}

TEST(TaskMessageTest, HeartbeatBytes) {
  TaskMessage m;
  m.msgType = qv_framework::kTaskMsgTypeHeartbeat;
  // The length is passed explicitly because the data contains zero bytes and can't be measured as
  // a C string.
  m.SetBuffer("\x02\x00\x00", 3);
  EXPECT_EQ(m.length, 3u);
  EXPECT_EQ(m.buffer[0], 2);
  EXPECT_EQ(m.buffer[1], 0);
  EXPECT_EQ(m.buffer[2], 0);
}

TEST(TaskMessageTest, SetBufferWithNullKeepsLengthZero) {
  TaskMessage m;
  // Null with length 8 still gives a block of 8 + 1 zero bytes, but the length stays 0 as no data
  // was supplied.
  m.SetBuffer(static_cast<const uint8_t*>(nullptr), 8);
  ASSERT_NE(m.buffer, nullptr);
  EXPECT_EQ(m.length, 0u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(m.buffer[i], 0);
}

TEST(TaskMessageTest, SetBufferFromItsOwnBuffer) {
  TaskMessage m;
  m.SetBuffer("abcdef", 6);
  // The source lies inside the buffer being replaced, so the copy has to be made before the old
  // block is freed. Offset 2 with length 3 gives cde.
  m.SetBuffer(m.buffer.get() + 2, 3);
  EXPECT_EQ(m.length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.buffer.get())), "cde");
}

TEST(TaskMessageTest, HugeLengthIsRefusedWithoutChange) {
  TaskMessage m;
  m.SetBuffer("abc", 3);
  // UINT32_MAX + 1 for the terminator would wrap to 0 in 32 bits, so the length must be checked
  // before adding. The second value is the first one over the limit.
  for (uint32_t huge : {UINT32_MAX, TaskMessage::kMaxBufferLength + 1}) {
    SCOPED_TRACE(huge);
    EXPECT_THROW(m.SetBuffer(static_cast<const uint8_t*>(nullptr), huge), std::bad_alloc);
    // The refusal comes before any change, so the old contents and length survive the exception.
    EXPECT_EQ(m.length, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.buffer.get())), "abc");
  }
}

TEST(TaskMessageTest, AttachBufferTakesOwnership) {
  TaskMessage m;
  m.SetBuffer("old", 3);
  auto data = TaskMessage::AllocateBuffer(4);
  std::memcpy(data.get(), "new!", 4);
  m.AttachBuffer(std::move(data), 4);
  EXPECT_EQ(m.length, 4u);
  EXPECT_EQ(std::memcmp(m.buffer.get(), "new!", 4), 0);

  // The raw form takes ownership as well: release gives the pointer up, and the message must free
  // it. It therefore has to come from AllocateBuffer.
  uint8_t* raw = TaskMessage::AllocateBuffer(2).release();
  raw[0] = 'h';
  raw[1] = 'i';
  m.AttachBuffer(raw, 2);
  EXPECT_EQ(m.buffer.get(), raw);
  EXPECT_EQ(m.length, 2u);
}

TEST(TaskMessageTest, AttachingItsOwnBufferDoesNotFreeIt) {
  TaskMessage m;
  m.SetBuffer("abcd", 4);
  uint8_t* own = m.buffer.get();
  // Resetting a unique_ptr to the pointer it already holds would free the block and keep a
  // dangling pointer. This case may change the length and nothing else.
  m.AttachBuffer(own, 2);
  EXPECT_EQ(m.buffer.get(), own);
  EXPECT_EQ(m.length, 2u);
  EXPECT_EQ(m.buffer[0], 'a');
  // The same rule for the unique_ptr form, where source and destination are one object.
  m.AttachBuffer(std::move(m.buffer), 3);
  EXPECT_EQ(m.buffer.get(), own);
  EXPECT_EQ(m.length, 3u);
}

TEST(TaskMessageTest, AttachNullClearsLength) {
  TaskMessage m;
  m.SetBuffer("ab", 2);
  m.AttachBuffer(nullptr, 5);
  EXPECT_EQ(m.buffer, nullptr);
  // The 5 passed in is ignored, so the length never claims bytes that aren't there.
  EXPECT_EQ(m.length, 0u);
}

TEST(TaskMessageTest, SetFrameMovesBytes) {
  TaskMessage m;
  std::vector<uint8_t> frame = {3, 1, 2, 3};
  m.SetFrame(std::move(frame));
  EXPECT_EQ(m.frame, (std::vector<uint8_t>{3, 1, 2, 3}));
}

TEST(TaskMessageTest, RunTaskKind) {
  auto m = std::make_shared<TaskMessage>();
  int calls = 0;
  m->msgType = qv_framework::kTaskMsgTypeRunTask;
  m->task = [&calls] { ++calls; };
  // Storing the callable doesn't run it; whoever receives the message makes the call.
  m->task();
  EXPECT_EQ(calls, 1);
}

}  // namespace
