/*
 * Checks thread ids and thread names, mostly on short-lived threads so that the name of the test
 * runner's own thread is not changed. Results are captured by reference and read after join, which
 * makes the plain variables free of races.
 */
#include "qv/platform/thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

TEST(ThreadTest, IdIsTheKernelThreadId) {
  EXPECT_EQ(qv::platform::CurrentThreadId(), static_cast<uint32_t>(::syscall(SYS_gettid)));
  uint32_t other = 0;
  std::thread t([&] { other = qv::platform::CurrentThreadId(); });
  t.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, qv::platform::CurrentThreadId());
}

TEST(ThreadTest, CutKeepsWholeUtf8Characters) {
  struct Case {
    std::string name;
    size_t max;
    std::string cut;
  } cases[] = {
      {"short", 15, "short"},
      {"exactly15bytes!", 15, "exactly15bytes!"},
      {"HttpClientManager.4711", 15, "HttpClientManag"},
      {"abcdefghijklmn\xC3\xA9", 15, "abcdefghijklmn"},  // é would straddle byte 15
      {"\xE4\xB8\xAD\xE4\xB8\xAD", 4, "\xE4\xB8\xAD"},
      {"", 15, ""},
  };
  // With a limit of 15, fourteen letters plus a two-byte character make 16 bytes, so the cut falls
  // back to 14. With a limit of 4, two three-byte characters are cut to the first one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv::platform::CutThreadName(c.name, c.max), c.cut);
  }
}

TEST(ThreadTest, KernelGetsCutNameAndFullNameIsKept) {
  std::string kernel, full;
  bool ok = false;
  std::thread t([&] {
    ok = qv::platform::SetCurrentThreadName("HttpClientManager.12345");
    kernel = qv::platform::KernelThreadName();
    full = qv::platform::CurrentThreadName();
  });
  t.join();
  EXPECT_TRUE(ok);
  // Linux holds 15 bytes of a thread name plus the terminator, hence two names: the cut one and
  // the full one.
  EXPECT_EQ(kernel, "HttpClientManag");
  EXPECT_EQ(full, "HttpClientManager.12345");
}

TEST(ThreadTest, UnnamedThreadReportsKernelName) {
  std::string name;
  std::thread t([&] { name = qv::platform::CurrentThreadName(); });
  t.join();
  EXPECT_FALSE(name.empty());
}

}  // namespace
