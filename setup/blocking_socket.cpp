// The blocking socket over the Winsock stand-in.
#include "setup/blocking_socket.h"

#include <cstring>

#include "setup/debug_mgr.h"

namespace setup {

namespace ws = platform::winsock;

// Owns one socket handle from Create to Close; the destructor closes a handle that is still held.
// Connect, Send, Receive and GetSockAddr return kError while there is none. Send and Receive pass
// through WaitReady, a select with the caller's time-out, and then make a single send or recv,
// while Write repeats Send until the data is out. After a failed Winsock call
// MapWinSockErrToBlockSockErr reads the thread's last error, so it must run before another Winsock
// call can replace that error.
CBlockingSocket::~CBlockingSocket() {
  if (socket_) Close();
}

// Meant to be called only after a failure: with no error pending it logs a complaint and returns
// kSuccess, which a caller would take for a good result.
int32_t CBlockingSocket::MapWinSockErrToBlockSockErr() {
  long error = ws::WSAGetLastError();
  int32_t result;
  switch (error) {
    case 0:
      DebugMgr::DebugError("MAPPING Winsock ERROR_SUCCESS TO SUCCESS, DID YOU USE THIS CORRECTLY?\n");
      return kSuccess;
    case ws::WSAEINTR: case ws::WSAEFAULT: case ws::WSAESHUTDOWN: case ws::WSAETIMEDOUT:
    case ws::WSAECONNREFUSED: case ws::WSAHOST_NOT_FOUND: case ws::WSATRY_AGAIN:
    case ws::WSANO_RECOVERY: case ws::WSANO_DATA:
      result = kTimeout;
      break;
    case ws::WSAENETDOWN: case ws::WSAENETUNREACH: case ws::WSAEHOSTDOWN:
    case ws::WSAEHOSTUNREACH:
      result = kNetworkError;
      break;
    case ws::WSANOTINITIALISED:
      result = kNotStarted;
      break;
    case ws::WSAEACCES: case ws::WSAEINPROGRESS: case ws::WSAEALREADY:
    case ws::WSAEDESTADDRREQ: case ws::WSAENOPROTOOPT: case ws::WSAEPROTONOSUPPORT:
    case ws::WSAESOCKTNOSUPPORT: case ws::WSAEOPNOTSUPP: case ws::WSAEPFNOSUPPORT:
    case ws::WSAEAFNOSUPPORT: case ws::WSAEADDRINUSE: case ws::WSAEADDRNOTAVAIL:
    case ws::WSAEISCONN: case ws::WSAENOTCONN:
      result = kError;
      break;
    // Codes not listed above, WSAECONNRESET for example, become kError. They are logged with their
    // own message and skip the common log line below.
    default:
      DebugMgr::DebugError("CBlockingSocket::MapWinSockErrToBlockSockErr : unhandled winsock error %ld.\n",
                           error);
      return kError;
  }
  DebugMgr::DebugError("CBlockingSocket::MapWinSockErrToBlockSockErr : winsock error %ld \n", error);
  return result;
}

const char* CBlockingSocket::ResultName(int32_t result) {
  switch (result) {
    case kSuccess: return "CBlockingSocket::Socket_Sucess ";
    case kTimeout: return "CBlockingSocket::Socket_Timeout ";
    case kNetworkError: return "CBlockingSocket::Socket_NetworkError ";
    case kError: return "CBlockingSocket::Socket_Error ";
    default: return "INVALID_BLOCKSOCKERROR";
  }
}

int32_t CBlockingSocket::Create(int type) {
  // An open socket is refused, not replaced, since overwriting the handle would leave the old one
  // open with no owner.
  if (socket_) {
    DebugMgr::DebugError("CBlockingSocket::Create: socket is not null error \n");
    return kError;
  }
  ws::SOCKET s = ws::socket(ws::kAfInet, type, 0);
  if (s == ws::INVALID_SOCKET) {
    int32_t r = MapWinSockErrToBlockSockErr();
    DebugMgr::DebugError("CBlockingSocket::Create: error %ld.\n", static_cast<long>(ws::WSAGetLastError()));
    return r;
  }
  socket_ = s;
  return kSuccess;
}

int32_t CBlockingSocket::Close() {
  if (!socket_) {
    DebugMgr::DebugError("CBlockingSocket::Close: socket is null error \n");
    return kError;
  }
  ws::SOCKET s = socket_;
  // The handle is forgotten before the close, so a failed close cannot lead the destructor to
  // close the same handle again.
  socket_ = 0;
  if (ws::closesocket(s) == ws::SOCKET_ERROR) {
    int32_t r = MapWinSockErrToBlockSockErr();
    DebugMgr::DebugError("CBlockingSocket::Close: error %ld.\n", static_cast<long>(ws::WSAGetLastError()));
    return r;
  }
  return kSuccess;
}

// There is no WaitReady here and no time-out argument; how long a connection attempt lasts is up
// to the socket library. The address must already be in network order, as GetHostByName fills it.
int32_t CBlockingSocket::Connect(const ws::SOCKADDR_IN& address) {
  if (!socket_) {
    DebugMgr::DebugError("CBlockingSocket::Connect: socket is null error.\n");
    return kError;
  }
  if (ws::connect(socket_, reinterpret_cast<const ws::SOCKADDR*>(&address), sizeof address) ==
      ws::SOCKET_ERROR) {
    int32_t r = MapWinSockErrToBlockSockErr();
    DebugMgr::DebugError("CBlockingSocket::Connect: error %ld.\n", static_cast<long>(ws::WSAGetLastError()));
    return r;
  }
  return kSuccess;
}

int32_t CBlockingSocket::WaitReady(bool for_write, int timeout_s, const char* op) {
  ws::fd_set set;
  ws::FdZero(&set);
  ws::FdSet(socket_, &set);
  // Whole seconds only. A negative time-out becomes 0, which makes select check once and return at
  // once.
  ws::timeval tv{timeout_s < 0 ? 0 : timeout_s, 0};
  // Winsock ignores the first argument. Only one of the two sets is passed, so the wait ends for
  // the direction asked for.
  int n = ws::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
  if (n == ws::SOCKET_ERROR) {
    int32_t r = MapWinSockErrToBlockSockErr();
    DebugMgr::DebugError("CBlockingSocket::%s: error %ld.\n", op, static_cast<long>(ws::WSAGetLastError()));
    return r;
  }
  // A count of 0 means that the time ran out. This is no Winsock error, so nothing is mapped or
  // logged.
  return n == 0 ? kTimeout : kSuccess;
}

int32_t CBlockingSocket::Send(const char* data, int length, int timeout_s, int* sent) {
  // Set before the checks, so every failing return leaves -1 in the count.
  if (sent) *sent = -1;
  if (!socket_) {
    DebugMgr::DebugError("CBlockingSocket::Send: socket is null error.\n");
    return kError;
  }
  int32_t r = WaitReady(true, timeout_s, "Send");
  if (r != kSuccess) return r;
  // One send may take fewer bytes than asked and still succeed; callers that need all of them use
  // Write.
  int n = ws::send(socket_, data, length, 0);
  if (n == ws::SOCKET_ERROR) {
    r = MapWinSockErrToBlockSockErr();
    DebugMgr::DebugError("CBlockingSocket::Send: error %ld.\n", static_cast<long>(ws::WSAGetLastError()));
    return r;
  }
  if (sent) *sent = n;
  return kSuccess;
}

// The time-out applies to each Send, not to the whole. If 3000 bytes leave as 1460, 1460 and 80,
// there are three waits of up to timeout_s each. A length of 0 succeeds without looking at the
// socket.
int32_t CBlockingSocket::Write(const char* data, int length, int timeout_s, int* written) {
  if (written) *written = 0;
  int done = 0;
  while (done < length) {
    int sent = 0;
    int32_t r = Send(data + done, length - done, timeout_s, &sent);
    // A successful Send of 0 bytes would repeat forever, so it ends the loop as kError.
    if (r != kSuccess || sent <= 0) {
      DebugMgr::DebugError("CBlockingSocket::Write: error %ld.\n", static_cast<long>(ws::WSAGetLastError()));
      return r != kSuccess ? r : kError;
    }
    done += sent;
    // Updated after each part, so after a failure the caller knows how many bytes went out before
    // it.
    if (written) *written = done;
  }
  return kSuccess;
}

int32_t CBlockingSocket::Receive(char* buffer, int size, int timeout_s, int* received) {
  if (received) *received = -1;
  if (!socket_) {
    DebugMgr::DebugError("CBlockingSocket::Receive: socket is null error.\n");
    return kError;
  }
  int32_t r = WaitReady(false, timeout_s, "Receive");
  if (r != kSuccess) return r;
  int n = ws::recv(socket_, buffer, size, 0);
  if (n == ws::SOCKET_ERROR) {
    r = MapWinSockErrToBlockSockErr();
    DebugMgr::DebugError("CBlockingSocket::Receive: error %ld.\n", static_cast<long>(ws::WSAGetLastError()));
    return r;
  }
  // A count of 0 also comes with kSuccess, so a reading loop must check the count to notice the
  // end of the stream.
  if (received) *received = n;
  return kSuccess;
}

int32_t CBlockingSocket::GetSockAddr(ws::SOCKADDR_IN* address) {
  if (!socket_) {
    DebugMgr::DebugError("CBlockingSocket::GetSockAddr: socket is null error.\n");
    return kError;
  }
  // Tells the library how much room the address has; the call writes the used length back into it.
  int length = sizeof *address;
  if (ws::getsockname(socket_, reinterpret_cast<ws::SOCKADDR*>(address), &length) == ws::SOCKET_ERROR) {
    int32_t r = MapWinSockErrToBlockSockErr();
    DebugMgr::DebugError("CBlockingSocket::GetSockAddr: error %ld.\n", static_cast<long>(ws::WSAGetLastError()));
    return r;
  }
  return kSuccess;
}

int32_t CBlockingSocket::GetHostByName(const char* name, uint16_t port, ws::SOCKADDR_IN* address) {
  // Clears an older error, so that a host entry without addresses is not blamed on it.
  ws::WSASetLastError(0);
  ws::HOSTENT* host = ws::gethostbyname(name);
  if (!host || !host->h_addr_list || !host->h_addr_list[0]) {
    long error = ws::WSAGetLastError();
    DebugMgr::DebugError("CBlockingSocket::GetHostByName: error %ld.\n", error);
    // With no error code the mapping would return kSuccess, so this case is answered with kError
    // directly.
    return error ? MapWinSockErrToBlockSockErr() : kError;
  }
  std::memset(address, 0, sizeof *address);
  address->sin_family = ws::kAfInet;
  address->sin_port = ws::Htons(port);
  // Takes the 4 bytes of an IPv4 address, already in network order, so only the port is converted.
  // They are copied because the host entry belongs to the library and a later lookup may overwrite
  // it.
  std::memcpy(&address->sin_addr.s_addr, host->h_addr_list[0], 4);
  return kSuccess;
}

}  // namespace setup
