/*
 * Checks the qv::platform socket helpers against real kernel sockets, so the expected values come
 * from the running system and not from fakes. One group covers the start-up count, another the
 * send that must not raise a signal, and the rest turn socket addresses into text and numbers.
 * Output variables are often preset to odd values, which shows whether a failed call leaves them
 * alone.
 */
#include "qv/platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(SocketTest, StartupAndCleanupCount) {
  // The count may already be above zero from earlier calls in the process, so the test checks the
  // change and not an absolute value.
  const int before = qv::platform::SocketStartupCount();
  EXPECT_EQ(qv::platform::SocketStartup(2, 2), qv::platform::kSocketOk);
  EXPECT_EQ(qv::platform::SocketStartup(), qv::platform::kSocketOk);
  EXPECT_EQ(qv::platform::SocketStartupCount(), before + 2);
  EXPECT_EQ(qv::platform::SocketCleanup(), qv::platform::kSocketOk);
  EXPECT_EQ(qv::platform::SocketCleanup(), qv::platform::kSocketOk);
  EXPECT_EQ(qv::platform::SocketStartupCount(), before);
}

// Draining the count first gives a known zero. The refused versions 1.1 and 2.1 must then leave it
// at zero, as a refused start-up needs no matching clean-up.
TEST(SocketTest, UnpairedCleanupAndOldVersionAreRefused) {
  while (qv::platform::SocketStartupCount() > 0) qv::platform::SocketCleanup();
  EXPECT_EQ(qv::platform::SocketCleanup(), qv::platform::kSocketNotInitialised);
  EXPECT_EQ(qv::platform::SocketStartup(1, 1), qv::platform::kSocketVersionNotSupported);
  EXPECT_EQ(qv::platform::SocketStartup(2, 1), qv::platform::kSocketVersionNotSupported);
  EXPECT_EQ(qv::platform::SocketStartupCount(), 0);
}

// SIGPIPE ends a process by default, so a send that raised it would kill the whole test run
// instead of failing one expectation.
TEST(SocketTest, WriteToClosedPeerReturnsEpipeWithoutSignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  const char byte = 'x';
  // Cleared so that the EPIPE seen below can only come from the send.
  errno = 0;
  EXPECT_EQ(qv::platform::SendNoSignal(fds[0], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[0]);
}

TEST(SocketTest, NumericAddressOfIpv4AndIpv6) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(8443);
  ::inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  std::string host = "old";
  uint32_t port = 0, length = 0;
  EXPECT_TRUE(qv::platform::NumericAddress(reinterpret_cast<sockaddr*>(&v4), host, port, length));
  EXPECT_EQ(host, "127.0.0.1");
  // The port comes back in host byte order, although the structure holds it in network order.
  EXPECT_EQ(port, 8443u);
  // The reported length is the size of the address structure on Linux: 16 bytes for sockaddr_in
  // and 28 for sockaddr_in6.
  EXPECT_EQ(length, 16u);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(80);
  ::inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  EXPECT_TRUE(qv::platform::NumericAddress(reinterpret_cast<sockaddr*>(&v6), host, port, length));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 80u);
  EXPECT_EQ(length, 28u);
}

TEST(SocketTest, OtherFamilyKeepsHostAndPort) {
  sockaddr unix_addr{};
  unix_addr.sa_family = AF_UNIX;
  std::string host = "old";
  uint32_t port = 7, length = 9;
  // Failure is not fully without effect: host and port stay as they were, but length goes from 9
  // to 0.
  EXPECT_FALSE(qv::platform::NumericAddress(&unix_addr, host, port, length));
  EXPECT_EQ(host, "old");
  EXPECT_EQ(port, 7u);
  EXPECT_EQ(length, 0u);
}

TEST(SocketTest, PeerAddressOfUnconnectedSocketChangesNothing) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  std::string host = "old";
  uint32_t port = 5;
  uint16_t family = 3;
  EXPECT_FALSE(qv::platform::PeerAddress(fd, host, port, &family));
  EXPECT_EQ(host, "old");
  EXPECT_EQ(port, 5u);
  EXPECT_EQ(family, 3);
  ::close(fd);
}

TEST(SocketTest, PeerAddressOfLoopbackConnection) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, so parallel runs don't collide; getsockname then
  // writes the chosen port into addr for the connect.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes the connection from the listen backlog, so connect returns although
  // nothing calls accept.
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string host;
  uint32_t port = 0;
  uint16_t family = 0;
  EXPECT_TRUE(qv::platform::PeerAddress(client, host, port, &family));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, ntohs(addr.sin_port));
  EXPECT_EQ(family, AF_INET);
  ::close(client);
  ::close(server);
}

}  // namespace
