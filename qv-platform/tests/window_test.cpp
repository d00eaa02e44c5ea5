// Render windows against a private Xvfb, read back from the test's own X
// connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "qv/platform/window.h"
// After gtest: Xlib defines macros (None, Bool, Status) that gtest's headers use as names.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <thread>
#include <vector>

#include "silent_display.h"
#include "x11_inspect.h"
#include "xvfb_server.h"

namespace {

using qv::platform::CreateRenderWindow;
using qv::platform::DestroyRenderWindow;
using qv::platform::IsRenderWindow;
using qv::platform::MoveRenderWindow;
using qv::platform::NativeWindow;
using qv::platform::RenderDisplayConnectionNumber;
using qv::platform::RenderWindowParams;
using qv::platform::RenderWindowResult;
using qv::test::Inspect;

constexpr char kClass[] = "0123456789ABCDEF0123456789ABCDEF";

// Gives each test its own X server, a parent window of 640 by 480 and a second client connection.
// As parent_ is created on that connection, it belongs to another client than the windows under
// test.
class RenderWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.error();
    // The code under test finds its server through DISPLAY, so this must be set before the first
    // window is created.
    setenv("DISPLAY", server_.display().c_str(), 1);
    display_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(display_, nullptr);
    parent_ = qv::test::MakeParentWindow(display_, 640, 480);
  }
  void TearDown() override {
    // Xlib ends the process when a connection turns out to be dead, so the display is closed only
    // while the server still runs, and before it is stopped.
    if (display_ != nullptr && server_.running()) XCloseDisplay(display_);
    server_.Stop();
  }

  // Creates a window in parent_ and expects success, both for the window and for its class name.
  // The expectations do not stop the test, so callers that need a real window check that the
  // handle is above 0.
  NativeWindow Make(int x, int y, int w, int h, const char* name = kClass) {
    RenderWindowParams params;
    params.parent = static_cast<NativeWindow>(parent_);
    params.x = x;
    params.y = y;
    params.width = w;
    params.height = h;
    params.class_name = name;
    auto result = CreateRenderWindow(params);
    EXPECT_EQ(result.error, qv::platform::kWindowOk);
    EXPECT_EQ(result.class_error, qv::platform::kWindowOk);
    return result.window;
  }

  qv::test::XvfbServer server_;
  Display* display_ = nullptr;
  unsigned long parent_ = 0;
};

TEST_F(RenderWindowTest, NewWindowIsAClickThroughOpaqueWhitePopUpInsideItsParent) {
  const NativeWindow w = Make(10, 20, 160, 90);
  ASSERT_GT(w, 0);
  EXPECT_TRUE(IsRenderWindow(w));
  const auto facts = Inspect(display_, static_cast<unsigned long>(w));
  ASSERT_TRUE(facts.exists);
  EXPECT_TRUE(facts.mapped);
  EXPECT_EQ(facts.parent, parent_);
  // With override_redirect a window manager leaves the window alone, so position and size below
  // are the ones asked for.
  EXPECT_TRUE(facts.override_redirect);
  EXPECT_EQ(facts.class_name, kClass);
  EXPECT_EQ(facts.class_class, kClass);
  EXPECT_TRUE(facts.has_opacity);
  // The highest 32-bit value stands for full opacity.
  EXPECT_EQ(facts.opacity, 0xFFFFFFFFul);
  EXPECT_TRUE(facts.state_above);
  // With no input rectangles no part of the window takes the pointer, so clicks go to what lies
  // beneath.
  EXPECT_EQ(facts.input_rectangles, 0);
  EXPECT_EQ(facts.x, 10);
  EXPECT_EQ(facts.y, 20);
  EXPECT_EQ(facts.width, 160);
  EXPECT_EQ(facts.height, 90);
  ASSERT_TRUE(facts.has_centre_pixel);
  // The pixel value for white depends on the screen, so it is asked from the server rather than
  // written as a constant.
  EXPECT_EQ(facts.centre_pixel, WhitePixel(display_, DefaultScreen(display_)));
}

TEST_F(RenderWindowTest, SizesOutsideWhatXCarriesAreClamped) {
  // The geometry passed in, followed by the geometry the server should report.
  struct Case {
    int x, y, w, h;
    int want_x, want_y, want_w, want_h;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 1, 1},                   // zero size still gives a window
      {5, 5, -40, -1, 5, 5, 1, 1},                // negative sizes
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 32767, 32767, 32767, 32767},  // x + width overflows int32
      {INT_MIN, INT_MIN, 100, 50, -32768, -32768, 100, 50},
  };
  // X carries positions as signed 16-bit numbers and refuses a size of 0. Positions are therefore
  // expected within -32768 to 32767 and sizes within 1 to 32767: a width of -40 becomes 1 and
  // INT_MAX becomes 32767. Creating and moving must clamp in the same way, so each case goes
  // through both.
  for (const auto& c : cases) {
    const NativeWindow w = Make(c.x, c.y, c.w, c.h);
    ASSERT_GT(w, 0);
    auto facts = Inspect(display_, static_cast<unsigned long>(w));
    EXPECT_TRUE(facts.exists);
    EXPECT_EQ(facts.x, c.want_x);
    EXPECT_EQ(facts.y, c.want_y);
    EXPECT_EQ(facts.width, c.want_w);
    EXPECT_EQ(facts.height, c.want_h);
    // the same through a move
    const NativeWindow other = Make(1, 1, 10, 10);
    EXPECT_EQ(MoveRenderWindow(other, c.x, c.y, c.w, c.h), qv::platform::kWindowOk);
    facts = Inspect(display_, static_cast<unsigned long>(other));
    EXPECT_EQ(facts.x, c.want_x);
    EXPECT_EQ(facts.width, c.want_w);
    EXPECT_EQ(facts.height, c.want_h);
  }
}

// Both windows start with the same geometry, so only the handle tells them apart. After a is
// moved, b must still have its own class and its width of 50.
TEST_F(RenderWindowTest, MoveResizesAndTwoWindowsKeepTheirOwnClass) {
  const NativeWindow a = Make(0, 0, 50, 50, "AAAA");
  const NativeWindow b = Make(0, 0, 50, 50, "BBBB");
  ASSERT_NE(a, b);
  EXPECT_EQ(MoveRenderWindow(a, 33, 44, 320, 240), qv::platform::kWindowOk);
  const auto fa = Inspect(display_, static_cast<unsigned long>(a));
  EXPECT_EQ(fa.x, 33);
  EXPECT_EQ(fa.y, 44);
  EXPECT_EQ(fa.width, 320);
  EXPECT_EQ(fa.height, 240);
  EXPECT_EQ(fa.class_name, "AAAA");
  EXPECT_EQ(Inspect(display_, static_cast<unsigned long>(b)).class_name, "BBBB");
  EXPECT_EQ(Inspect(display_, static_cast<unsigned long>(b)).width, 50);
}

TEST_F(RenderWindowTest, OnlyOwnLiveWindowsAreTouched) {
  const NativeWindow w = Make(0, 0, 40, 40);
  // The handle of a destroyed window must be forgotten, so that later calls with it are refused
  // and not sent to the server, where the id could belong to something else by then.
  EXPECT_EQ(DestroyRenderWindow(w), qv::platform::kWindowOk);
  EXPECT_FALSE(Inspect(display_, static_cast<unsigned long>(w)).exists);
  EXPECT_FALSE(IsRenderWindow(w));
  // a second delete, handle 0, a window of another client
  EXPECT_EQ(DestroyRenderWindow(w), qv::platform::kWindowErrNotOurs);
  EXPECT_EQ(DestroyRenderWindow(0), qv::platform::kWindowErrNotOurs);
  EXPECT_EQ(DestroyRenderWindow(static_cast<NativeWindow>(parent_)), qv::platform::kWindowErrNotOurs);
  EXPECT_EQ(MoveRenderWindow(static_cast<NativeWindow>(parent_), 1, 1, 5, 5), qv::platform::kWindowErrNotOurs);
  EXPECT_EQ(MoveRenderWindow(w, 1, 1, 5, 5), qv::platform::kWindowErrNotOurs);
  // Handles are signed, and a negative one would turn into a huge window id if it were converted
  // without a check.
  EXPECT_EQ(MoveRenderWindow(-7, 1, 1, 5, 5), qv::platform::kWindowErrNotOurs);
  // The refused calls must have had no effect: the parent still exists and has its width of 640,
  // not 5.
  const auto parent = Inspect(display_, parent_);
  EXPECT_TRUE(parent.exists);
  EXPECT_EQ(parent.width, 640);
}

TEST_F(RenderWindowTest, AWindowGoneWithItsParentIsNoLongerOurs) {
  const NativeWindow w = Make(0, 0, 40, 40);
  ASSERT_TRUE(IsRenderWindow(w));
  // Destroying a window in X destroys its children too. XSync waits until the server has done so;
  // without it, the question below travels on another connection and could be answered first.
  XDestroyWindow(display_, parent_);
  XSync(display_, False);
  EXPECT_FALSE(IsRenderWindow(w));
  EXPECT_EQ(DestroyRenderWindow(w), qv::platform::kWindowErrNotOurs);
}

TEST_F(RenderWindowTest, AParentThatCannotHoldTheWindowGivesNoWindowAndLeavesNoneBehind) {
  // An id that was valid once, destroyed and synced before use so that the server surely no longer
  // knows it.
  const unsigned long gone = qv::test::MakeParentWindow(display_, 10, 10);
  XDestroyWindow(display_, gone);
  XSync(display_, False);
  // An input-only window cannot be the parent of a window that shows something, which X reports as
  // BadMatch rather than BadWindow.
  const unsigned long input_only = qv::test::MakeInputOnlyWindow(display_);
  // The expected error is the X error code itself, which CreateRenderWindow hands on in
  // result.error.
  struct Case {
    const char* what;
    NativeWindow parent;
    int error;
  };
  const Case cases[] = {
      {"an id nobody uses", 12345, BadWindow},
      {"an id past every client's", 0x7ffffff0, BadWindow},
      {"a window destroyed before", static_cast<NativeWindow>(gone), BadWindow},
      {"an input-only window", static_cast<NativeWindow>(input_only), BadMatch},
  };
  const unsigned long root = DefaultRootWindow(display_);
  for (const auto& c : cases) {
    // The children of the root are listed before and after the failed call. A window that was
    // created but could not be placed in its parent, and was not destroyed, would make the lists
    // differ.
    const auto top_level_before = qv::test::ChildrenOf(display_, root);
    RenderWindowParams params;
    params.parent = c.parent;
    params.width = 20;
    params.height = 20;
    params.class_name = kClass;
    const auto result = CreateRenderWindow(params);
    EXPECT_EQ(result.window, 0) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_EQ(qv::test::ChildrenOf(display_, root), top_level_before) << c.what << ": a window was left behind";
  }
  // The connection is still good for the next window.
  EXPECT_GT(Make(0, 0, 10, 10), 0);
}

// Four threads with 50 rounds each make 200 windows that must work and 200 attempts that must fail
// with BadWindow. The threads only count failures, and the single check follows once they are
// joined.
TEST_F(RenderWindowTest, ThreadsCreateMoveAndDestroyAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        RenderWindowParams params;
        params.parent = static_cast<NativeWindow>(parent_);
        params.width = 10 + t;
        params.height = 10 + i;
        params.class_name = kClass;
        const auto r = CreateRenderWindow(params);
        // The order matters: a failed creation skips the move and the destroy, and a failed move
        // skips the destroy, so each round adds at most 1 here.
        if (r.window == 0 || MoveRenderWindow(r.window, i, t, 20, 20) != qv::platform::kWindowOk ||
            DestroyRenderWindow(r.window) != qv::platform::kWindowOk) {
          ++failures;
        }
        // The server's error for this one must reach this call and no other.
        params.parent = 12345;
        const auto stray = CreateRenderWindow(params);
        if (stray.window != 0 || stray.error != BadWindow) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(RenderWindowTest, LosingTheServerFailsLaterCallsWithoutEndingTheProcess) {
  const NativeWindow w = Make(0, 0, 40, 40);
  ASSERT_GT(w, 0);
  // The test's own connection is closed while the server still answers, and the pointer is cleared
  // so that TearDown does not close it again.
  XCloseDisplay(display_);
  display_ = nullptr;
  server_.Stop();
  EXPECT_FALSE(IsRenderWindow(w));
  // A lost display has its own error, distinct from kWindowErrNotOurs, although the handle was
  // valid before. Reaching these lines at all shows that the process survived, since Xlib's
  // default reaction to a lost connection is to exit.
  EXPECT_EQ(MoveRenderWindow(w, 1, 1, 2, 2), qv::platform::kWindowErrDisplayLost);
  RenderWindowParams params;
  params.class_name = kClass;
  EXPECT_EQ(CreateRenderWindow(params).error, qv::platform::kWindowErrDisplayLost);
  // Asked a second time, creation must fail again and give no window.
  EXPECT_EQ(CreateRenderWindow(params).window, 0);
}

// Uses no fixture, as it has to begin without a server. The same parameters are used throughout,
// so only DISPLAY decides between failure and success.
TEST(RenderWindowNoDisplayTest, WithoutADisplayCreationFailsUntilOneIsThere) {
  RenderWindowParams params;
  params.width = 10;
  params.height = 10;
  params.class_name = kClass;
  unsetenv("DISPLAY");
  auto result = CreateRenderWindow(params);
  EXPECT_EQ(result.window, 0);
  EXPECT_EQ(result.error, qv::platform::kWindowErrNoDisplay);
  setenv("DISPLAY", ":65000", 1);  // nothing listens there
  result = CreateRenderWindow(params);
  EXPECT_EQ(result.window, 0);
  EXPECT_EQ(result.error, qv::platform::kWindowErrNoDisplay);
  // With no display open there can be no window of ours, so an unknown handle gets the usual
  // refusal and not an error about the display.
  EXPECT_FALSE(IsRenderWindow(12345));
  EXPECT_EQ(DestroyRenderWindow(12345), qv::platform::kWindowErrNotOurs);

  qv::test::XvfbServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  setenv("DISPLAY", server.display().c_str(), 1);
  // An earlier failure to open must not be remembered: the next call reads DISPLAY again and
  // succeeds. No parent is set in the parameters, so creation also has to work without one.
  result = CreateRenderWindow(params);
  EXPECT_GT(result.window, 0);
  EXPECT_EQ(result.error, qv::platform::kWindowOk);
  EXPECT_EQ(DestroyRenderWindow(result.window), qv::platform::kWindowOk);
}

// DISPLAY names a server that accepts the connection and never answers.
class SilentDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(silent_.Start()) << silent_.error();
    setenv("DISPLAY", silent_.display().c_str(), 1);
  }
  // Closing the connections ends an open that still waits for the server,
  // so the calls below always return before the futures are destroyed.
  void TearDown() override { silent_.Stop(); }

  // Static, so the lambdas that run on other threads can call it without capturing the fixture.
  static RenderWindowParams SmallWindow() {
    RenderWindowParams params;
    params.width = 10;
    params.height = 10;
    params.class_name = kClass;
    return params;
  }

  qv::test::SilentDisplay silent_;
  // The futures are members and not locals because a future from std::async waits in its
  // destructor for its call to end. A failed ASSERT leaves the test body at once, and a local
  // future would then wait before TearDown could stop the silent server.
  std::future<RenderWindowResult> create_;
  std::future<bool> others_;
};

// Far longer than opening may take; only a hang gets here.
constexpr auto kHung = std::chrono::seconds(30);

TEST_F(SilentDisplayTest, CreationGivesUpWithoutADisplay) {
  // The second round checks that a creation given up on does not block the next one or change its
  // result.
  for (int i = 0; i < 2; ++i) {
    create_ = std::async(std::launch::async, [] { return CreateRenderWindow(SmallWindow()); });
    ASSERT_EQ(create_.wait_for(kHung), std::future_status::ready) << "call " << i << " still waits for the server";
    const RenderWindowResult result = create_.get();
    EXPECT_EQ(result.window, 0);
    EXPECT_EQ(result.error, qv::platform::kWindowErrNoDisplay);
  }
  // At least one connection is enough, since the second call may fail without opening another.
  EXPECT_GE(silent_.accepted(), 1) << "the server was never asked";
  EXPECT_EQ(RenderDisplayConnectionNumber(), -1);
}

TEST_F(SilentDisplayTest, OtherWindowCallsDoNotWaitWhileTheDisplayIsOpened) {
  // Set as soon as creation returns. The other thread reads it to find out whether its own calls
  // finished first.
  std::atomic<bool> create_returned{false};
  create_ = std::async(std::launch::async, [&] {
    RenderWindowResult result = CreateRenderWindow(SmallWindow());
    create_returned = true;
    return result;
  });
  // Waits until the server has accepted a connection, so that the calls below run while the open
  // is under way and not before it has begun.
  ASSERT_TRUE(silent_.WaitForConnections(1, 10000)) << "the display was never opened";
  // The open now waits for the server's set-up reply.
  std::atomic<bool> create_returned_first{true};
  others_ = std::async(std::launch::async, [&] {
    // Without a display these calls have definite answers, so none of them needs to wait for the
    // open: the handle is not ours and there is no connection number.
    const bool ok = MoveRenderWindow(12345, 1, 1, 5, 5) == qv::platform::kWindowErrNotOurs &&
                    !IsRenderWindow(12345) && DestroyRenderWindow(12345) == qv::platform::kWindowErrNotOurs &&
                    RenderDisplayConnectionNumber() == -1;
    // Read after the four calls have returned: false means that creation was still waiting at that
    // time. The variable starts as true, so the test passes only if this line stores false.
    create_returned_first = create_returned.load();
    return ok;
  });
  ASSERT_EQ(others_.wait_for(kHung), std::future_status::ready) << "the other calls wait for the open";
  EXPECT_TRUE(others_.get());
  EXPECT_FALSE(create_returned_first.load()) << "the other calls returned only once the open had given up";
  ASSERT_EQ(create_.wait_for(kHung), std::future_status::ready);
  EXPECT_EQ(create_.get().error, qv::platform::kWindowErrNoDisplay);
}

// The first creation runs into the silent server and gives up. After that server has gone and
// DISPLAY names a working one, the same call must open the new display instead of holding on to
// the old attempt.
TEST_F(SilentDisplayTest, AServerThatAnswersIsUsedOnceTheSilentOneHasGone) {
  create_ = std::async(std::launch::async, [] { return CreateRenderWindow(SmallWindow()); });
  ASSERT_EQ(create_.wait_for(kHung), std::future_status::ready);
  EXPECT_EQ(create_.get().window, 0);
  silent_.Stop();  // the open given up on sees its connection end

  qv::test::XvfbServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  setenv("DISPLAY", server.display().c_str(), 1);
  create_ = std::async(std::launch::async, [] { return CreateRenderWindow(SmallWindow()); });
  ASSERT_EQ(create_.wait_for(kHung), std::future_status::ready);
  const RenderWindowResult result = create_.get();
  EXPECT_GT(result.window, 0);
  EXPECT_EQ(result.error, qv::platform::kWindowOk);
  // A connection number is a file descriptor, so 0 or more means that a display is open now.
  EXPECT_GE(RenderDisplayConnectionNumber(), 0);
  EXPECT_EQ(DestroyRenderWindow(result.window), qv::platform::kWindowOk);
}

}  // namespace
