// Tests of the Winsock stand-in against a listener on the loopback address.
#include "platform/winsock/winsock.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform::winsock {
namespace {

// A host listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  // Binding to port 0 lets the host choose a free port, which is read back afterwards, so runs do
  // not collide over a fixed number.
  Listener() {
    fd_ = ::socket(PF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = PF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The host completes connections into this backlog by itself. That lets a test connect first
    // and call Accept afterwards on the same thread.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  // The returned descriptor belongs to the caller, who must close it.
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  uint16_t port() const { return port_; }
  // Closes the listener so that a later connect to its port is refused.
  void Stop() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Takes the port in host order, as Listener::port() returns it, and swaps it here.
SOCKADDR_IN Loopback(uint16_t port) {
  SOCKADDR_IN a{};
  a.sin_family = kAfInet;
  a.sin_port = Htons(port);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  return a;
}

// Each test runs between one start-up and one clean-up, so the count returns to zero and sockets a
// test leaves open are closed.
class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  }
  void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }
};

// Does not use the fixture because it needs the start-up count to be zero at its first line. It
// therefore relies on other tests balancing their start-ups.
TEST(WinsockStartup, CallsFailUntilStartedAndVersionsAreChecked) {
  EXPECT_EQ(socket(kAfInet, kSockStream, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);

  WSADATA data;
  // 0.9 fails for its major version 0 and 3.0 for a major above 2. Neither raises the count, so no
  // clean-up follows them.
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(3, 0), &data), WSAVERNOTSUPPORTED);
  SetStartupFault(WSAVERNOTSUPPORTED, 1);
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), 0);  // the fault was for one call only
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // Two start-ups succeeded, so this lowers the count from 2 to 1 and sockets can still be made.
  EXPECT_EQ(WSACleanup(), 0);
  SOCKET s = socket(kAfInet, kSockStream, 0);
  EXPECT_NE(s, INVALID_SOCKET);  // still started once
  EXPECT_EQ(WSACleanup(), 0);
  // The last clean-up closed the socket.
  WSAStartup(MAKEWORD(1, 1), &data);
  // The fresh start-up matters: without it the call would stop at WSANOTINITIALISED and say
  // nothing about whether the handle was dropped.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  WSACleanup();
}

TEST_F(WinsockTest, ConnectSendReceiveAndPeerClose) {
  Listener listener;
  SOCKET s = socket(kAfInet, kSockStream, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_NE(s, 0u);
  SOCKADDR_IN to = Loopback(listener.port());
  ASSERT_EQ(connect(s, reinterpret_cast<SOCKADDR*>(&to), sizeof to), 0);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);

  SOCKADDR_IN local{};
  int len = sizeof local;
  ASSERT_EQ(getsockname(s, reinterpret_cast<SOCKADDR*>(&local), &len), 0);
  EXPECT_EQ(local.sin_family, kAfInet);
  EXPECT_EQ(local.sin_addr.s_addr, inet_addr("127.0.0.1"));
  EXPECT_NE(local.sin_port, 0);

  // Nothing to read yet: select times out at once with a zero time-out.
  fd_set read;
  FdZero(&read);
  FdSet(s, &read);
  timeval zero{0, 0};
  // The connection is idle, so the result is 0 and the set comes back empty. It must be filled
  // again before the next wait.
  EXPECT_EQ(select(0, &read, nullptr, nullptr, &zero), 0);
  EXPECT_FALSE(FdIsSet(s, &read));
  fd_set write;
  FdZero(&write);
  FdSet(s, &write);
  // A new connection has room in its send buffer, so it is writable even with a zero time-out.
  EXPECT_EQ(select(0, nullptr, &write, nullptr, &zero), 1);

  EXPECT_EQ(send(s, "ping", 4, 0), 4);
  char buf[8] = {};
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::send(peer, "pong", 4, 0);
  FdZero(&read);
  FdSet(s, &read);
  // Five seconds is only an upper limit. select returns as soon as "pong" arrives.
  timeval wait{5, 0};
  EXPECT_EQ(select(0, &read, nullptr, nullptr, &wait), 1);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 4);
  ::close(peer);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);  // the peer closed
  // A send to a closed peer ends in an error, never in a signal.
  int r = 0;
  // The first send may succeed because the host merely queues the byte. The peer's reset comes
  // back later and makes a following send fail, hence the bounded loop.
  for (int i = 0; i < 100 && r != SOCKET_ERROR; ++i) r = send(s, "x", 1, 0);
  EXPECT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(closesocket(s), 0);
  // The first close removed the handle from the map, so the second fails in the lookup and cannot
  // close some other descriptor.
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, RefusedConnectionAndBadArgumentsMapToWinsockErrors) {
  uint16_t port;
  {
    // The inner scope closes the listener but keeps its port number, leaving a port on which
    // nothing should be listening.
    Listener listener;
    port = listener.port();
  }
  SOCKET s = socket(kAfInet, kSockStream, 0);
  SOCKADDR_IN to = Loopback(port);
  EXPECT_EQ(connect(s, reinterpret_cast<SOCKADDR*>(&to), sizeof to), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  // 8 is less than the 16 bytes of SOCKADDR_IN, so the call fails before the address is read.
  EXPECT_EQ(connect(s, reinterpret_cast<SOCKADDR*>(&to), 8), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  closesocket(s);
  EXPECT_EQ(socket(99, kSockStream, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  // Handles start at 0x100 and go up by 4, so an odd value such as this one is never given out.
  EXPECT_EQ(send(0x12345, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, NamesAndAddresses) {
  HOSTENT* h = gethostbyname("127.0.0.1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, kAfInet);
  EXPECT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  uint32_t a;
  std::memcpy(&a, h->h_addr_list[0], 4);
  // The entry holds the bytes 127, 0, 0, 1 in network order. Ntohl turns them into 0x7F000001 on a
  // host of either byte order.
  EXPECT_EQ(Ntohl(a), 0x7F000001u);
  EXPECT_EQ(inet_addr("10.1.2.3"), Htonl(0x0A010203u));
  EXPECT_EQ(inet_addr("not an address"), 0xFFFFFFFFu);
  // Both directions are the same operation: a swap to 0x3412 on a little-endian host, and no
  // change on a big-endian one.
  EXPECT_EQ(Htons(0x1234), Ntohs(0x1234));
}

}  // namespace
}  // namespace platform::winsock
