// The Winsock stand-in over the host's sockets.
#include "platform/winsock/winsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform::winsock {

namespace {

// Carries socket calls over to the host's sockets while callers see small made-up handles and WSA
// error codes. One mutex-guarded State holds the start-up count and the map from handle to host
// descriptor, and the socket calls are refused while that count is zero. A call turns its handle
// into a descriptor, checks its arguments, runs the host call and translates errno on failure. The
// error lands in this per-thread variable, so one thread's failure never hides another's. Success
// does not reset it, so it means something only after a call has reported failure.
thread_local int t_error = 0;

// Shared by all threads, so its fields are read and written with mu held. Host calls that may
// block run after the lock is released.
struct State {
  std::mutex mu;
  // Start-ups not yet matched by a clean-up. Sockets are closed when it returns to 0, not on each
  // clean-up.
  int startups = 0;
  int fault_error = 0;
  int fault_count = 0;
  // The next handle to give out. Starting at 0x100 in steps of 4 gives 0x100, 0x104, 0x108, so 0
  // is never a handle.
  SOCKET next = 0x100;
  std::map<SOCKET, int> sockets;  // SOCKET -> host descriptor
};

// A function-local static is built on first use, so callers do not depend on the order in which
// static objects are initialised.
State& S() {
  static State s;
  return s;
}

// Lets a call record its error and return in one statement. Calls that return a handle or a
// pointer set t_error themselves, because their failure value is not SOCKET_ERROR.
int Fail(int error) {
  t_error = error;
  return SOCKET_ERROR;
}

// Several host errors may share one WSA code, and one without a case becomes WSAEINVAL. Pass errno
// straight after the failed call, before another call can overwrite it.
int ErrnoToWsa(int e) {
  switch (e) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    // EWOULDBLOCK has no case of its own: on Linux it equals EAGAIN, and a duplicate case value
    // would not compile.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // With MSG_NOSIGNAL set, a send to a closed peer reports EPIPE. Mapping it together with
    // ECONNRESET gives callers a single code for a lost peer.
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

bool Started() {
  std::lock_guard g(S().mu);
  return S().startups > 0;
}

// The host descriptor of a socket, or -1 with the thread's error set.
int Descriptor(SOCKET s) {
  State& st = S();
  std::lock_guard g(st.mu);
  // Tested before the lookup, so a stale handle after the last clean-up reports WSANOTINITIALISED
  // rather than WSAENOTSOCK.
  if (st.startups == 0) {
    t_error = WSANOTINITIALISED;
    return -1;
  }
  auto it = st.sockets.find(s);
  if (it == st.sockets.end()) {
    t_error = WSAENOTSOCK;
    return -1;
  }
  return it->second;
}

}  // namespace

void FdZero(fd_set* set) { set->fd_count = 0; }

// Adding a socket twice keeps one entry, and a set that already holds 64 entries is left unchanged
// without an error.
void FdSet(SOCKET s, fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return;
  if (set->fd_count < kFdSetSize) set->fd_array[set->fd_count++] = s;
}

bool FdIsSet(SOCKET s, const fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return true;
  return false;
}

uint16_t Htons(uint16_t v) { return htons(v); }
uint16_t Ntohs(uint16_t v) { return ntohs(v); }
uint32_t Htonl(uint32_t v) { return htonl(v); }
uint32_t Ntohl(uint32_t v) { return ntohl(v); }

uint32_t inet_addr(const char* text) {
  in_addr a;
  // inet_pton takes only the full four-part decimal form, so a short form such as "10.1" is
  // refused.
  if (!text || ::inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

int WSAStartup(WORD version, WSADATA* data) {
  State& st = S();
  std::lock_guard g(st.mu);
  // An injected fault is used up before the version is looked at and leaves the start-up count
  // alone, so no clean-up is owed for it.
  if (st.fault_count > 0) {
    --st.fault_count;
    return st.fault_error;
  }
  // The major version is in the low byte: 1.1 is 0x0101, and 2.0 is 0x0002. Major 1 passes with
  // any minor, while major 2 stops at minor 2.
  uint8_t major = version & 0xFF, minor = version >> 8;
  if (major < 1 || major > 2 || (major == 2 && minor > 2)) return WSAVERNOTSUPPORTED;
  if (data) {
    std::memset(data, 0, sizeof *data);
    data->wVersion = version;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "Quillon sockets");
    std::strcpy(data->szSystemStatus, "Running");
    data->iMaxSockets = 0xFFFF;
  }
  ++st.startups;
  return 0;
}

int WSACleanup() {
  State& st = S();
  std::lock_guard g(st.mu);
  if (st.startups == 0) return Fail(WSANOTINITIALISED);
  // Only the clean-up that matches the first start-up closes the sockets still open. Earlier ones
  // just lower the count.
  if (--st.startups == 0) {
    for (auto& [s, fd] : st.sockets) ::close(fd);
    st.sockets.clear();
  }
  return 0;
}

int WSAGetLastError() { return t_error; }
void WSASetLastError(int error) { t_error = error; }

void SetStartupFault(int error, int count) {
  std::lock_guard g(S().mu);
  S().fault_error = error;
  S().fault_count = count;
}

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) {
    t_error = WSANOTINITIALISED;
    return INVALID_SOCKET;
  }
  if (af != kAfInet) {
    t_error = WSAEAFNOSUPPORT;
    return INVALID_SOCKET;
  }
  int host_type = type == kSockStream ? SOCK_STREAM : type == kSockDgram ? SOCK_DGRAM : -1;
  if (host_type < 0) {
    t_error = WSAESOCKTNOSUPPORT;
    return INVALID_SOCKET;
  }
  // SOCK_CLOEXEC keeps the descriptor from leaking into a program started with exec.
  int fd = ::socket(AF_INET, host_type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    t_error = ErrnoToWsa(errno);
    return INVALID_SOCKET;
  }
  State& st = S();
  std::lock_guard g(st.mu);
  SOCKET s = st.next;
  st.next += 4;
  // Wraps before the counter can reach INVALID_SOCKET, which must never be given out as a handle.
  if (st.next >= INVALID_SOCKET - 4) st.next = 0x100;
  st.sockets[s] = fd;
  return s;
}

int closesocket(SOCKET s) {
  State& st = S();
  int fd;
  {
    std::lock_guard g(st.mu);
    if (st.startups == 0) return Fail(WSANOTINITIALISED);
    auto it = st.sockets.find(s);
    if (it == st.sockets.end()) return Fail(WSAENOTSOCK);
    fd = it->second;
    // The handle is dropped under the lock before the host close, so it is gone even if that close
    // reports an error.
    st.sockets.erase(it);
  }
  if (::close(fd) != 0) return Fail(ErrnoToWsa(errno));
  return 0;
}

int connect(SOCKET s, const SOCKADDR* address, int length) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!address || length < static_cast<int>(sizeof(SOCKADDR_IN))) return Fail(WSAEFAULT);
  SOCKADDR_IN in;
  // Copied out rather than cast, so the caller's buffer needs no particular alignment. The port
  // and address are already in network order and pass through unswapped.
  std::memcpy(&in, address, sizeof in);
  if (in.sin_family != kAfInet) return Fail(WSAEAFNOSUPPORT);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = in.sin_port;
  host.sin_addr.s_addr = in.sin_addr.s_addr;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&host), sizeof host);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Fail(ErrnoToWsa(errno));
  return 0;
}

int send(SOCKET s, const char* data, int length, int flags) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (length < 0 || (!data && length > 0)) return Fail(WSAEFAULT);
  ssize_t n;
  do {
    // Bit 1 of the flags asks for out-of-band data. The result may be smaller than length, so a
    // caller with more to send must loop.
    n = ::send(fd, data, static_cast<size_t>(length), (flags & 1 ? MSG_OOB : 0) | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrnoToWsa(errno));
  return static_cast<int>(n);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (length < 0 || (!buffer && length > 0)) return Fail(WSAEFAULT);
  ssize_t n;
  do {
    n = ::recv(fd, buffer, static_cast<size_t>(length), (flags & 2) ? MSG_PEEK : 0);
  } while (n < 0 && errno == EINTR);
  // A result of 0 is not an error: for a stream socket and a non-zero length it means that the
  // peer has closed its side.
  if (n < 0) return Fail(ErrnoToWsa(errno));
  return static_cast<int>(n);
}

// Flattens the three sets into one poll list, with owners[i] recording the set and socket behind
// polls[i]. The sets are rewritten only after poll succeeds, so a failed call leaves them as they
// were.
int select(int, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout) {
  if (!Started()) return Fail(WSANOTINITIALISED);
  struct Entry {
    fd_set* set;
    short events;
  };
  std::vector<pollfd> polls;
  std::vector<std::pair<fd_set*, SOCKET>> owners;
  for (Entry e : {Entry{read, POLLIN}, Entry{write, POLLOUT}, Entry{except, POLLPRI}}) {
    if (!e.set) continue;
    for (unsigned i = 0; i < e.set->fd_count; ++i) {
      int fd = Descriptor(e.set->fd_array[i]);
      if (fd < 0) return SOCKET_ERROR;
      polls.push_back(pollfd{fd, e.events, 0});
      owners.emplace_back(e.set, e.set->fd_array[i]);
    }
  }
  // With nothing to watch and no time-out, poll would never return.
  if (polls.empty()) return Fail(WSAEINVAL);
  int ms = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // Computed in 64 bits and then capped at the largest int: 5 s gives 5000 ms, while 3,000,000 s
    // would overflow and is held at 2,147,483,647.
    long long total = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    ms = total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
  }
  int r;
  do {
    r = ::poll(polls.data(), polls.size(), ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(ErrnoToWsa(errno));
  for (fd_set* set : {read, write, except})
    if (set) FdZero(set);
  int ready = 0;
  for (size_t i = 0; i < polls.size(); ++i) {
    // poll reports hang-ups and errors unasked. They count as readable or writable because the
    // next recv or send then returns at once instead of blocking.
    short mask = polls[i].events == POLLPRI ? POLLPRI : polls[i].events | POLLHUP | POLLERR;
    if (polls[i].revents & mask) {
      FdSet(owners[i].second, owners[i].first);
      // Counts set entries, so a socket ready for both reading and writing adds 2.
      ++ready;
    }
  }
  return ready;
}

int getsockname(SOCKET s, SOCKADDR* address, int* length) {
  int fd = Descriptor(s);
  if (fd < 0) return SOCKET_ERROR;
  if (!address || !length || *length < static_cast<int>(sizeof(SOCKADDR_IN))) return Fail(WSAEFAULT);
  sockaddr_in host{};
  socklen_t len = sizeof host;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&host), &len) != 0) return Fail(ErrnoToWsa(errno));
  SOCKADDR_IN in{};
  in.sin_family = kAfInet;
  in.sin_port = host.sin_port;
  in.sin_addr.s_addr = host.sin_addr.s_addr;
  std::memcpy(address, &in, sizeof in);
  *length = sizeof in;
  return 0;
}

HOSTENT* gethostbyname(const char* name) {
  struct Storage {
    HOSTENT entry;
    std::string name;
    std::vector<uint32_t> addresses;
    std::vector<char*> list;
    char* aliases[1] = {nullptr};
  };
  // The returned pointers lead into this storage, so the next successful lookup on the same thread
  // overwrites them. Callers copy what they want to keep.
  thread_local Storage storage;
  if (!Started()) {
    t_error = WSANOTINITIALISED;
    return nullptr;
  }
  if (!name) {
    t_error = WSAEFAULT;
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int r = ::getaddrinfo(name, nullptr, &hints, &result);
  if (r != 0) {
    switch (r) {
      case EAI_AGAIN: t_error = WSATRY_AGAIN; break;
      case EAI_FAIL: t_error = WSANO_RECOVERY; break;
#ifdef EAI_NODATA
      case EAI_NODATA: t_error = WSANO_DATA; break;
#endif
      default: t_error = WSAHOST_NOT_FOUND; break;
    }
    return nullptr;
  }
  // The hints do not ask for a canonical name, so the name normally falls back to the one passed
  // in.
  storage.name = result->ai_canonname ? result->ai_canonname : name;
  storage.addresses.clear();
  for (addrinfo* a = result; a; a = a->ai_next) {
    uint32_t addr = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    bool seen = false;
    for (uint32_t x : storage.addresses) seen |= x == addr;
    if (!seen) storage.addresses.push_back(addr);
  }
  ::freeaddrinfo(result);
  storage.list.clear();
  // Runs only once the address vector is complete, since a later push_back could move its elements
  // and leave these pointers dangling.
  for (uint32_t& a : storage.addresses) storage.list.push_back(reinterpret_cast<char*>(&a));
  storage.list.push_back(nullptr);
  storage.entry.h_name = storage.name.data();
  storage.entry.h_aliases = storage.aliases;
  storage.entry.h_addrtype = kAfInet;
  storage.entry.h_length = 4;
  storage.entry.h_addr_list = storage.list.data();
  return &storage.entry;
}

}  // namespace platform::winsock
