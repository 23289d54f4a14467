// The Winsock 1.1 stand-in: the calls a TCP client of the system makes, carried out with the
// host's BSD sockets.
//
//   Start-up    WSAStartup / WSACleanup count the callers; every other call fails with
//               WSANOTINITIALISED until the first start-up. Versions 1.0 to 2.2 are accepted.
//   Sockets     socket, closesocket, connect, send, recv, getsockname; SOCKET values are
//               handles of this stand-in (never 0, never reused while open), not host
//               descriptors. send never raises SIGPIPE: a closed peer is WSAECONNRESET.
//   Waiting     select over Winsock's counted fd_set with a timeval time-out (real time: the
//               peer is a real socket).
//   Names       gethostbyname fills a per-thread HOSTENT with the host's IPv4 addresses.
//   Errors      WSAGetLastError / WSASetLastError, per thread; host errors map to the WSA
//               codes (10004 interrupted ... 11004 no data).
//
// Names that the host headers define as macros carry names of their own here (kAfInet,
// FdSet, Htons ...).
//
// Records that crossed the Winsock boundary keep its layout: SOCKADDR_IN is 16 bytes with the
// port and address in network byte order.
#pragma once

#include <cstdint>

namespace platform::winsock {

using SOCKET = uint32_t;
using WORD = uint16_t;
inline constexpr SOCKET INVALID_SOCKET = 0xFFFFFFFFu;
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int kAfInet = 2;
inline constexpr int kSockStream = 1;
inline constexpr int kSockDgram = 2;
inline constexpr int kIpProtoTcp = 6;

// Error codes.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

constexpr WORD MAKEWORD(uint8_t low, uint8_t high) {
  return static_cast<WORD>(low | (high << 8));
}

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
};

struct IN_ADDR {
  uint32_t s_addr;  // network byte order
};

struct SOCKADDR {
  uint16_t sa_family;
  char sa_data[14];
};

struct SOCKADDR_IN {
  int16_t sin_family;
  uint16_t sin_port;  // network byte order
  IN_ADDR sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16);
static_assert(sizeof(SOCKADDR) == 16);

struct HOSTENT {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;  // each entry h_length bytes, network byte order
};

inline constexpr unsigned kFdSetSize = 64;
struct fd_set {
  unsigned fd_count;
  SOCKET fd_array[kFdSetSize];
};
void FdZero(fd_set* set);
void FdSet(SOCKET s, fd_set* set);
bool FdIsSet(SOCKET s, const fd_set* set);

struct timeval {
  long tv_sec;
  long tv_usec;
};

uint16_t Htons(uint16_t v);
uint16_t Ntohs(uint16_t v);
uint32_t Htonl(uint32_t v);
uint32_t Ntohl(uint32_t v);
// "a.b.c.d" to an address in network byte order; INADDR_NONE (0xFFFFFFFF) when malformed.
uint32_t inet_addr(const char* text);

// 0, or the error (WSAVERNOTSUPPORTED for a version below 1.0 or above 2.2).
int WSAStartup(WORD version, WSADATA* data);
// SOCKET_ERROR with WSANOTINITIALISED when there was no start-up.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int connect(SOCKET s, const SOCKADDR* address, int length);
int send(SOCKET s, const char* data, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
// Answers the number of ready sockets (0 on time-out) and leaves only those in the sets. A
// null time-out waits without limit. `nfds` is ignored, as on Winsock.
int select(int nfds, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout);
int getsockname(SOCKET s, SOCKADDR* address, int* length);
HOSTENT* gethostbyname(const char* name);

// Tests: makes the next `count` WSAStartup calls fail with `error` (count 0 clears the fault).
void SetStartupFault(int error, int count);

}  // namespace platform::winsock
