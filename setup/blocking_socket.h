// CBlockingSocket: a thin TCP client socket over the Winsock stand-in that waits for readiness,
// at most a time-out, before each send and receive, and reduces every Winsock error to four
// outcomes. Failures are written to the debug output manager.
#pragma once

#include <cstdint>

#include "platform/winsock/winsock.h"

namespace setup {

class CBlockingSocket {
 public:
  // Results.
  static constexpr int32_t kSuccess = 0;
  static constexpr int32_t kTimeout = 1;       // time-out, refused or unreachable peer, no name
  static constexpr int32_t kNetworkError = 2;  // network or host down or unreachable
  static constexpr int32_t kNotStarted = 3;    // the socket library is not started
  static constexpr int32_t kError = -1;        // any other failure

  CBlockingSocket() = default;
  ~CBlockingSocket();
  CBlockingSocket(const CBlockingSocket&) = delete;
  CBlockingSocket& operator=(const CBlockingSocket&) = delete;

  // -1 when a socket exists; otherwise opens an Internet socket of `type` (kSockStream).
  int32_t Create(int type);
  // -1 without a socket; closes it and forgets the handle, also when closing fails.
  int32_t Close();
  int32_t Connect(const platform::winsock::SOCKADDR_IN& address);
  // Waits until writable (at most `timeout_s` seconds), then one send; `sent` gets the count
  // or -1.
  int32_t Send(const char* data, int length, int timeout_s, int* sent);
  // Sends until every byte is out; `written` accumulates the count.
  int32_t Write(const char* data, int length, int timeout_s, int* written);
  // Waits until readable, then one receive of up to `size` bytes; `received` gets the count
  // (0 when the peer has closed) or -1.
  int32_t Receive(char* buffer, int size, int timeout_s, int* received);
  int32_t GetSockAddr(platform::winsock::SOCKADDR_IN* address);
  // Resolves `name`: family Internet, `port` in network order, the host's first address.
  static int32_t GetHostByName(const char* name, uint16_t port,
                               platform::winsock::SOCKADDR_IN* address);

  // The thread's last Winsock error as a result.
  static int32_t MapWinSockErrToBlockSockErr();
  static const char* ResultName(int32_t result);

  platform::winsock::SOCKET handle() const { return socket_; }

 private:
  // Waits until the socket is readable (or writable); the result of the wait.
  int32_t WaitReady(bool for_write, int timeout_s, const char* op);

  platform::winsock::SOCKET socket_ = 0;  // 0: no socket
};

}  // namespace setup
