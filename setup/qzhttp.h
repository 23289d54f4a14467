// QZHTTP: fetches one file over HTTP/1.0 with a GET request, follows a few redirects within
// http, reports progress through a callback that may abort, and writes the body to a local
// file. Only a body that arrives whole (as long as its Content-Length) is kept: a failed or
// aborted download leaves no local file behind. https and other schemes are refused.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/win32.h"
#include "setup/blocking_socket.h"

namespace setup {

class QZHTTP {
 public:
  // Result codes.
  static constexpr int32_t kSuccess = 0;
  static constexpr int32_t kSockReadFailed = 1;
  static constexpr int32_t kParseHeaderFailed = 2;
  static constexpr int32_t kServerError = 3;
  static constexpr int32_t kServerUrlNotFound = 4;
  static constexpr int32_t kServerTimeOut = 5;
  static constexpr int32_t kUserAbort = 6;
  static constexpr int32_t kWSAStartupError = 7;
  static constexpr int32_t kParentDirNotExist = 8;
  static constexpr int32_t kPermissionDenied = 9;
  static constexpr int32_t kNoSpaceLeft = 10;
  static constexpr int32_t kFileInUse = 11;
  static constexpr int32_t kOutOfMemory = 12;
  static constexpr int32_t kError = -1;
  // The response check's answer for a redirect; never leaves the client.
  static constexpr int32_t kRedirected = 13;

  // Status.
  static constexpr int32_t kStarting = 100;
  static constexpr int32_t kTransferring = 101;
  static constexpr int32_t kFailed = 102;
  static constexpr int32_t kAborted = 103;
  static constexpr int32_t kComplete = 104;

  // A progress callback answering kAbortAnswer aborts the download.
  static constexpr int32_t kAbortAnswer = 201;
  using ProgressCallback = int32_t (*)(const char* file, int64_t total, int64_t done,
                                       int32_t status, int64_t rate, void* user);

  // A response header may hold at most this many bytes, and a request line as many.
  static constexpr size_t kHeaderLimit = 4096;
  // Redirects followed for one request; one more fails.
  static constexpr int kMaxRedirects = 5;

  QZHTTP();
  ~QZHTTP();
  QZHTTP(const QZHTTP&) = delete;
  QZHTTP& operator=(const QZHTTP&) = delete;

  // Stores and parses the URL, marks a request pending, forgets the rate, closes any
  // connection. 0, or -1 when the URL does not parse (later requests then fail with -1).
  int32_t SetURL(const std::string& url);
  // "http://host[:port]/path": 0, or -1 (no start-up, another scheme, no slash after the host,
  // a bad port).
  int32_t ParseURL(const std::string& url);

  // Downloads the URL into `local_file`. Synchronous: the result. Asynchronous: 0 at once; the
  // download runs on a thread that signals the auto-reset event handed to `event_out` (the
  // caller closes it; without `event_out` the event is closed once signalled).
  int32_t DoGetIntoFile(const std::string& local_file, ProgressCallback callback, void* user,
                        uint32_t interval_ms, bool asynchronous,
                        platform::win32::HANDLE* event_out);

  // The body's size from the response's Content-Length; the connection is closed in every case.
  int32_t GetDownloadFileSize(int64_t* size);
  // Sends the request when none is open, then one receive of up to `size` bytes; 0 bytes
  // received is the end of the body.
  int32_t DoGetIntoBuffer(char* buffer, int size, int* received);
  // Sends the pending request and reads and checks the response header, following redirects.
  int32_t CheckReadHeader(int depth);
  int32_t Close();

  static const char* ResultName(int32_t result);

  // The response check of a whole header: 0 all right, kRedirected with the absolute URL to
  // follow in `redirect` (within http, relative locations on `host` and `port`), or the failure.
  static int32_t CheckResponse(const std::string& header, const std::string& host, int port,
                               std::string* redirect);
  // The Content-Length field's value (a blank must follow the colon); -1 when there is none.
  static int64_t ParseContentLength(const std::string& header);
  static int32_t MapBlockSockErrToQZHTTPErr(int32_t socket_result);
  static int32_t MapErrnoToQZHTTPResult(int error_number);

  // Proxy settings (nothing in the setup program turns the proxy on).
  void SetProxy(const std::string& host, int port, const std::string& user,
                const std::string& password);
  // Seconds each wait on the socket may take (5).
  void SetTimeout(int seconds) { timeout_s_ = seconds; }

  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  int port() const { return port_; }
  int32_t status() const { return status_; }
  int32_t result() const { return result_; }
  int64_t rate() const { return rate_; }
  // The last response header, exactly as received.
  std::string header() const { return header_; }

 private:
  int32_t ReadHttpHeader();
  int32_t ResponseAllRight();
  int32_t PerformFileDownload();
  int32_t Callback(int64_t total, int64_t done, int32_t status);
  int32_t SendText(const std::string& text);
  static uint32_t AsyncThread(void* self);

  std::string url_, host_, path_;
  int port_ = 80;
  bool url_valid_ = false;
  int timeout_s_ = 5;
  bool request_pending_ = false;
  CBlockingSocket socket_;
  bool connected_ = false;
  bool use_proxy_ = false;
  std::string proxy_host_;
  int proxy_port_ = 80;
  bool proxy_authorization_ = false;
  std::string user_name_, password_;
  ProgressCallback callback_ = nullptr;
  void* user_ = nullptr;
  uint32_t interval_ms_ = 200;
  int32_t status_ = kStarting;
  int32_t result_ = kSuccess;
  platform::win32::HANDLE event_ = nullptr;
  bool event_kept_by_caller_ = false;
  std::string local_file_;
  std::string header_;
  int64_t rate_ = -1;
};

// Base64 with the RFC 2045 alphabet, filled up with "=" (the proxy's authorization).
std::string Base64Encode(const std::string& bytes);

}  // namespace setup
