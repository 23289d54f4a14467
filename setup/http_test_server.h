// A small HTTP server for tests on 127.0.0.1 (an ephemeral port): it answers each request by
// the route of its path, serving files, redirects, bodies that arrive slowly or end early, and
// malformed or oversized headers. It takes a bounded number of connections, stops by itself
// when its real-time limit passes, and records every request it received.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace setup::testing {

struct HttpRoute {
  enum Kind {
    kFile,       // status 200 with Content-Length and the body
    kStatus,     // the given status line and extra header fields, no body
    kRedirect,   // 302 with the given Location
    kRaw,        // exactly `raw` bytes, then close
    kTruncated,  // Content-Length of the whole body, but only `cut` bytes of it, then close
    kSlow,       // the body in pieces of `piece` bytes; before each piece `before_piece` runs
    kHold,       // nothing until Release(), then answers as kFile
  };
  Kind kind = kFile;
  std::string body;
  std::string status_line;  // kStatus: "HTTP/1.0 404 Not Found"
  std::string fields;       // extra header fields, each ending in CR LF
  std::string location;     // kRedirect
  std::string raw;          // kRaw
  size_t cut = 0;           // kTruncated
  size_t piece = 1024;      // kSlow
  std::function<void(size_t sent)> before_piece;  // kSlow

  static HttpRoute File(std::string body);
  static HttpRoute Status(std::string status_line);
  static HttpRoute Redirect(std::string location);
  static HttpRoute Raw(std::string raw);
  static HttpRoute Truncated(std::string body, size_t cut);
  static HttpRoute Slow(std::string body, size_t piece, std::function<void(size_t)> before_piece);
  static HttpRoute Hold(std::string body);
};

class HttpTestServer {
 public:
  // Serves at most `max_connections` connections and stops after `limit_ms` of real time.
  explicit HttpTestServer(int max_connections = 64, int limit_ms = 20000);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void Route(const std::string& path, HttpRoute route);
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path) const;
  // The request texts received so far (request line and header fields).
  std::vector<std::string> Requests();
  // Lets held answers go.
  void Release();

 private:
  void Run();
  void Serve(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the wait for connections
  uint16_t port_ = 0;
  int max_connections_;
  int limit_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stop_ = false;
  std::map<std::string, HttpRoute> routes_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace setup::testing
