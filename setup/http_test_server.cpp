// The tests' HTTP server.
#include "setup/http_test_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace setup::testing {

namespace {

// Plays scripted HTTP answers on the loopback address from one background thread. The constructor
// binds a port and starts Run, which polls for a connection or a byte in the wake pipe and passes
// each connection to Serve. Serve records the request, copies the matching route under mu_ and
// sends what its kind asks for. Connections are served one after another, so a held one delays
// those behind it. The destructor sets the flags, ends both kinds of wait and joins the thread
// before it closes the descriptors.
void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The last line break closes the header, so fields must be empty or end with its own "\r\n".
std::string FileHeader(size_t length, const std::string& fields) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + fields + "\r\n";
}

}  // namespace

HttpRoute HttpRoute::File(std::string body) {
  HttpRoute r;
  r.body = std::move(body);
  return r;
}
HttpRoute HttpRoute::Status(std::string status_line) {
  HttpRoute r;
  r.kind = kStatus;
  r.status_line = std::move(status_line);
  return r;
}
HttpRoute HttpRoute::Redirect(std::string location) {
  HttpRoute r;
  r.kind = kRedirect;
  r.location = std::move(location);
  return r;
}
HttpRoute HttpRoute::Raw(std::string raw) {
  HttpRoute r;
  r.kind = kRaw;
  r.raw = std::move(raw);
  return r;
}
// The header still announces the whole body, while only the first cut bytes are sent.
HttpRoute HttpRoute::Truncated(std::string body, size_t cut) {
  HttpRoute r = File(std::move(body));
  r.kind = kTruncated;
  r.cut = cut;
  return r;
}
// piece must be greater than 0, as the sending loop advances by it. The hook runs on the server's
// thread and gets the number of body bytes sent before.
HttpRoute HttpRoute::Slow(std::string body, size_t piece, std::function<void(size_t)> before_piece) {
  HttpRoute r = File(std::move(body));
  r.kind = kSlow;
  r.piece = piece;
  r.before_piece = std::move(before_piece);
  return r;
}
HttpRoute HttpRoute::Hold(std::string body) {
  HttpRoute r = File(std::move(body));
  r.kind = kHold;
  return r;
}

HttpTestServer::HttpTestServer(int max_connections, int limit_ms)
    : max_connections_(max_connections), limit_ms_(limit_ms) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port was left at 0, so the system picks a free one, and getsockname tells which.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_fd_, 8) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  thread_ = std::thread([this] { Run(); });
}

HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
    // released_ ends the wait of a held route, and stop_, set with it, keeps that route from
    // answering.
    released_ = true;
  }
  cv_.notify_all();
  // stop_ is looked at only between polls; the byte makes a waiting poll return.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void HttpTestServer::Route(const std::string& path, HttpRoute route) {
  std::lock_guard g(mu_);
  routes_[path] = std::move(route);
}

std::string HttpTestServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpTestServer::Requests() {
  std::lock_guard g(mu_);
  return requests_;
}

void HttpTestServer::Release() {
  {
    std::lock_guard g(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void HttpTestServer::Run() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms_);
  for (int served = 0; served < max_connections_;) {
    {
      std::lock_guard g(mu_);
      if (stop_) return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // After a wake-up or an interrupted poll the loop starts over, where stop_ and the deadline
    // are checked.
    if (::poll(p, 2, static_cast<int>(left.count())) <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++served;
    Serve(fd);
    ::close(fd);
  }
}

void HttpTestServer::Serve(int fd) {
  // The request: up to the empty line, at most 16 KB, waiting at most 5 s for it.
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  HttpRoute route;
  bool found = false;
  {
    std::lock_guard g(mu_);
    requests_.push_back(request);
    // The target lies between the first two blanks: in "GET /x HTTP/1.0" they are at 3 and 6, so
    // the key is "/x".
    size_t start = request.find(' ');
    size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
    if (end != std::string::npos) {
      auto it = routes_.find(request.substr(start + 1, end - start - 1));
      if (it != routes_.end()) {
        // Copied so that the answer can be sent without holding mu_.
        route = it->second;
        found = true;
      }
    }
  }
  if (!found) {
    SendAll(fd, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  switch (route.kind) {
    case HttpRoute::kHold: {
      std::unique_lock lock(mu_);
      // Waiting gives up mu_, which lets Release set the flag. If nobody does, the answer goes out
      // after limit_ms_.
      cv_.wait_for(lock, std::chrono::milliseconds(limit_ms_), [this] { return released_; });
      if (stop_) return;
    }
      [[fallthrough]];
    case HttpRoute::kFile:
      SendAll(fd, FileHeader(route.body.size(), route.fields) + route.body);
      break;
    case HttpRoute::kStatus:
      SendAll(fd, route.status_line + "\r\n" + route.fields + "\r\n");
      break;
    case HttpRoute::kRedirect:
      SendAll(fd, "HTTP/1.0 302 Found\r\nLocation: " + route.location + "\r\n" + route.fields +
                      "Content-Length: 0\r\n\r\n");
      break;
    case HttpRoute::kRaw:
      SendAll(fd, route.raw);
      break;
    case HttpRoute::kTruncated:
      SendAll(fd, FileHeader(route.body.size(), route.fields) + route.body.substr(0, route.cut));
      break;
    case HttpRoute::kSlow:
      SendAll(fd, FileHeader(route.body.size(), route.fields));
      for (size_t sent = 0; sent < route.body.size(); sent += route.piece) {
        if (route.before_piece) route.before_piece(sent);
        SendAll(fd, route.body.substr(sent, route.piece));
      }
      break;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace setup::testing
