#pragma once
// Socket library start-up stand-ins and signal-free socket writes.
//
// Windows needs WSAStartup/WSACleanup around socket use; here they only count
// so that pairing mistakes stay visible. Writes never raise SIGPIPE.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct sockaddr;

namespace qv::platform {

constexpr int kSocketOk = 0;
// Cleanup without a matching start-up (WSANOTINITIALISED on Windows).
constexpr int kSocketNotInitialised = 10093;
// Start-up asked for a version below 2.2 (WSAVERNOTSUPPORTED on Windows).
constexpr int kSocketVersionNotSupported = 10092;

constexpr uint8_t kSocketVersionMajor = 2;
constexpr uint8_t kSocketVersionMinor = 2;

// Counts one start-up. Returns kSocketOk, or kSocketVersionNotSupported for a
// version below 2.2 (then nothing is counted).
int SocketStartup(uint8_t major = kSocketVersionMajor, uint8_t minor = kSocketVersionMinor);
// Undoes one start-up. Returns kSocketOk, or kSocketNotInitialised when the
// count is already 0.
int SocketCleanup();
// Start-ups not yet undone.
int SocketStartupCount();

// Blocks SIGPIPE in the calling thread (threads started from it inherit it),
// so that writes on a closed socket return EPIPE instead of ending the process.
void BlockSigPipeInThisThread();

// send() with MSG_NOSIGNAL. Returns what send returns.
ssize_t SendNoSignal(int fd, const void* data, size_t size);

// Numeric host text and port of a socket address. `length` is the address
// length the family implies (16 for IPv4, 28 for IPv6, 0 for others); the
// port (host byte order) is set for IPv4 and IPv6 only. `host` is replaced
// only when the host text could be made; returns whether it was.
bool NumericAddress(const sockaddr* addr, std::string& host, uint32_t& port, uint32_t& length);

// The peer address of a connected socket. Returns false (and changes nothing)
// when the socket has no peer.
bool PeerAddress(int fd, std::string& host, uint32_t& port, uint16_t* family);

}  // namespace qv::platform
