/*
 * Checks how a byte stream is cut into frames that each start with a varint length. The prefix
 * parser is tested alone on a table of byte strings; the splitter is then fed through a libevent
 * buffer that keeps unfinished bytes between calls, the way reads arrive from a socket. Small
 * helpers build prefixes and frames independently of the library's own encoder. The cases cover
 * whole, partial and padded input, the length limit from both sides, and the lasting stop after a
 * bad prefix.
 */
#include "net/tcp/frame_splitter.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame_codec.h"

namespace qv_transport_sdk {
namespace {

// Writes seven bits per byte, lowest group first, with 0x80 set on all but the last. For 300 the
// low group 0x2C becomes 0xAC and 300 >> 7 leaves 0x02, giving AC 02. The final push is outside
// the loop, so zero still yields one byte.
std::string Varint(uint32_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The size counts the payload only: Frame(300) is 302 bytes long.
std::string Frame(uint32_t payload_size, char fill = 'p') { return Varint(payload_size) + std::string(payload_size, fill); }

// An evbuffer comes from libevent and has to go back through evbuffer_free, not delete.
struct EvbufferDeleter {
  void operator()(evbuffer* b) const { evbuffer_free(b); }
};
using Evbuffer = std::unique_ptr<evbuffer, EvbufferDeleter>;

// Feeds the splitter as the transport does and collects its output.
class Splitter {
 public:
  Splitter() : input_(evbuffer_new()) {}
  // Appends to what earlier calls left unconsumed, then splits. Frames also accumulate over calls,
  // so tests count them from the start of the Splitter's life.
  SplitResult Feed(const std::string& bytes) {
    evbuffer_add(input_.get(), bytes.data(), bytes.size());
    return SplitFrames(input_.get(), [this](std::vector<char>& f) { frames.emplace_back(f.begin(), f.end()); });
  }
  size_t Buffered() const { return evbuffer_get_length(input_.get()); }
  std::vector<std::string> frames;

 private:
  Evbuffer input_;
};

TEST(TcpParseVarint32PrefixTest, Table) {
  struct Case {
    std::string bytes;
    PrefixParse result;
    uint32_t value;
    size_t length;
  };
  // Strings holding a zero byte need an explicit length, or the conversion from a literal would
  // end there. Four continuation bytes are still incomplete because a fifth may finish the number;
  // a fifth that also has its top bit set is malformed. In rows that are not kOk the last two
  // columns are unchecked fillers.
  const Case cases[] = {
      {"", PrefixParse::kIncomplete, 0, 0},
      {std::string("\x00", 1), PrefixParse::kOk, 0, 1},
      {"\x02", PrefixParse::kOk, 2, 1},
      {"\x7F", PrefixParse::kOk, 127, 1},
      {"\x82\x01", PrefixParse::kOk, 130, 2},
      {"\xAC\x02", PrefixParse::kOk, 300, 2},
      {"\xAC\x02rest", PrefixParse::kOk, 300, 2},
      {"\x80", PrefixParse::kIncomplete, 0, 0},
      {"\xFF\xFF\xFF\xFF", PrefixParse::kIncomplete, 0, 0},
      {"\xFF\xFF\xFF\xFF\x0F", PrefixParse::kOk, 0xFFFFFFFFu, 5},
      // Bits above 32 in the fifth byte are dropped.
      {"\xFF\xFF\xFF\xFF\x7F", PrefixParse::kOk, 0xFFFFFFFFu, 5},
      {"\x80\x80\x80\x80\x01", PrefixParse::kOk, 1u << 28, 5},
      {"\xFF\xFF\xFF\xFF\xFF", PrefixParse::kMalformed, 0, 0},
      {"\x80\x80\x80\x80\x80\x01", PrefixParse::kMalformed, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // Start values that no row expects, so a kOk that leaves an output unwritten fails.
    uint32_t value = 12345;
    size_t length = 99;
    const auto result = ParseVarint32Prefix(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &value,
                                            &length);
    EXPECT_EQ(result, c.result);
    if (result == PrefixParse::kOk) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(length, c.length);
    }
  }
}

TEST(TcpFrameSplitterTest, DeliversWholeFramesWithTheirPrefix) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> frames;
    size_t left;
  };
  // A prefix of 2 followed by two zero payload bytes, again with an explicit length to keep the
  // zeros.
  const std::string heartbeat("\x02\x00\x00", 3);
  const std::string big = Frame(300);
  const Case cases[] = {
      {"heartbeat", heartbeat, {heartbeat}, 0},
      {"zero length is the prefix alone", std::string("\x00", 1), {std::string("\x00", 1)}, 0},
      {"two frames in one read", heartbeat + big, {heartbeat, big}, 0},
      {"frame and a partial one", big + big.substr(0, 100), {big}, 100},
      {"four 0xFF only wait", "\xFF\xFF\xFF\xFF", {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Splitter s;
    EXPECT_EQ(s.Feed(c.input), SplitResult::kNeedMore);
    EXPECT_EQ(s.frames, c.frames);
    EXPECT_EQ(s.Buffered(), c.left);
  }
}

TEST(TcpFrameSplitterTest, FrameCutAtEveryBytePosition) {
  // Prefix lengths 1, 2, 3 and (padded, as a sender may write it) 5 bytes,
  // cut everywhere, prefix included.
  const std::string padded = std::string("\x87\x80\x80\x80\x00", 5) + std::string(7, 'x');
  // The padded prefix encodes 7: 0x87 carries the value and the four groups after it are zero, so
  // that frame is 12 bytes long.
  for (const std::string& frame : {Frame(5, 'x'), Frame(300, 'x'), Frame(20000, 'x'), padded}) {
    const size_t size = frame.size();
    const std::string stream = frame + frame;
    // The cut stays inside the stream of two frames, so the first feed can complete one frame at
    // most. The 20003-byte frame is sampled every 97 bytes, 413 cuts instead of 40005.
    for (size_t cut = 1; cut < stream.size(); cut += (size > 1000 ? 97 : 1)) {
      SCOPED_TRACE(::testing::Message() << "frame of " << size << " cut " << cut);
      Splitter s;
      EXPECT_EQ(s.Feed(stream.substr(0, cut)), SplitResult::kNeedMore);
      EXPECT_EQ(s.frames.size(), cut >= frame.size() ? 1u : 0u);
      EXPECT_EQ(s.Feed(stream.substr(cut)), SplitResult::kNeedMore);
      ASSERT_EQ(s.frames.size(), 2u);
      EXPECT_EQ(s.frames[0], frame);
      EXPECT_EQ(s.frames[1], frame);
      EXPECT_EQ(s.Buffered(), 0u);
    }
  }
}

TEST(TcpFrameSplitterTest, OneByteAtATimeDeliversOnTheLastByte) {
  const std::string frame = Frame(300);
  Splitter s;
  // Stops one byte short of the end, so the feed after the loop is the one that must complete the
  // frame.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    ASSERT_EQ(s.Feed(frame.substr(i, 1)), SplitResult::kNeedMore);
    ASSERT_TRUE(s.frames.empty());
  }
  s.Feed(frame.substr(frame.size() - 1));
  ASSERT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.frames[0].size(), 302u);
}

TEST(TcpFrameSplitterTest, FiveBytePrefixAtTheLimitIsWaitedFor) {
  // The maximum length, written with a padded five-byte prefix.
  std::string prefix = Varint(kMaxFrameLength);
  // Sets the continuation bit on the last byte and appends an empty group, which lengthens the
  // prefix without changing its value; 07 would become 87 00, then 87 80 00.
  while (prefix.size() < 5) {
    prefix.back() = static_cast<char>(prefix.back() | 0x80);
    prefix.push_back('\x00');
  }
  Splitter s;
  EXPECT_EQ(s.Feed(prefix + std::string(1000, 'm')), SplitResult::kNeedMore);
  EXPECT_TRUE(s.frames.empty());
  EXPECT_EQ(s.Feed(std::string(kMaxFrameLength - 1000, 'm')), SplitResult::kNeedMore);
  ASSERT_EQ(s.frames.size(), 1u);
  // The limit applies to the payload length, so a delivered frame may exceed it by the size of its
  // prefix.
  EXPECT_EQ(s.frames[0].size(), kMaxFrameLength + 5);
  EXPECT_EQ(s.frames[0].substr(0, 5), prefix);
}

TEST(TcpFrameSplitterTest, StopsOnMalformedOrOversizedPrefix) {
  const std::string good = Frame(3);
  struct Case {
    const char* name;
    std::string bad;
  };
  const Case cases[] = {
      {"sixth continuation byte", "\x80\x80\x80\x80\x80\x01"},
      {"five 0xFF", "\xFF\xFF\xFF\xFF\xFF"},
      {"one above the maximum", Varint(kMaxFrameLength + 1)},
      {"largest 32-bit length", Varint(0xFFFFFFFFu)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Splitter s;
    // The good frame behind the bad prefix must stay undelivered: without a valid length there is
    // no way to tell where the next frame begins.
    EXPECT_EQ(s.Feed(good + c.bad + good), SplitResult::kStopped);
    ASSERT_EQ(s.frames.size(), 1u);  // the frame before it only
    EXPECT_EQ(s.frames[0], good);
    // Splitter keeps no stopped flag of its own; this result comes from running SplitFrames again
    // on the same buffer.
    EXPECT_EQ(s.Feed(good), SplitResult::kStopped);  // and nothing after it, ever
    EXPECT_EQ(s.frames.size(), 1u);
  }
}

}  // namespace
}  // namespace qv_transport_sdk
