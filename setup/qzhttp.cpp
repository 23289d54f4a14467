// The HTTP download client.
#include "setup/qzhttp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/core/clock.h"
#include "setup/debug_mgr.h"

namespace setup {

namespace ws = platform::winsock;
namespace w32 = platform::win32;

namespace {

// The socket library is started by the first live client and cleaned up by the last.
struct Library {
  // Guards the two fields below, since clients may be created, destroyed and asked for their state
  // on different threads.
  std::mutex mu;
  int live = 0;
  // Set by the client that raises `live` from 0 to 1 and read by later ones, so one failed
  // start-up holds for every client until the count has dropped to 0 and a new first client tries
  // again.
  bool startup_failed = false;
};

Library& Lib() {
  // Built on first use, so a client constructed during static initialization still finds a ready
  // mutex.
  static Library lib;
  return lib;
}

bool StartupFailed() {
  std::lock_guard g(Lib().mu);
  return Lib().startup_failed;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first position of `needle` (lower case) in `text` from `from`, compared without case.
size_t FindNoCase(const std::string& text, const char* needle, size_t from = 0) {
  // Only `text` is lowered, so an upper case letter in `needle` could never match. Writing the
  // bound as `i + n <= size` also keeps a text shorter than the needle from wrapping the unsigned
  // arithmetic.
  size_t n = std::strlen(needle);
  for (size_t i = from; i + n <= text.size(); ++i) {
    size_t k = 0;
    while (k < n && Lower(text[i + k]) == needle[k]) ++k;
    if (k == n) return i;
  }
  return std::string::npos;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  // Cutting the text to the prefix's length leaves position 0 as the one possible match and avoids
  // searching the whole string.
  return FindNoCase(text.substr(0, std::strlen(prefix)), prefix) == 0;
}

// True when `value` begins with a URI scheme ("name:" before any '/', '?' or '#').
bool HasScheme(const std::string& value) {
  // Stops at the first character that decides. "ftp:x" reaches the colon and is a scheme, "a/b:c"
  // fails at the slash, and ":x" or "8080:x" fail at once because a scheme must start with a
  // letter.
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == ':') return i > 0;
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return false;
  }
  return false;
}

std::string HostFileName(const std::string& name) {
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  return n;
}

}  // namespace

// Each three bytes form a 24-bit number that is cut into four 6-bit indexes. "Man" is 0x4D616E and
// gives "TWFu"; a remainder is padded, so "Ma" gives "TWE=" and "M" gives "TQ==". The uint8_t
// casts keep bytes from 0x80 up from being sign-extended into their neighbours.
std::string Base64Encode(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // `i + 2 < size` rather than `i < size - 2`, which would wrap for inputs of fewer than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

QZHTTP::QZHTTP() {
  std::lock_guard g(Lib().mu);
  // The count rises even when start-up fails, so that the destructor's decrement balances. Version
  // 1.1 is asked for first and 1.0 as a fallback; the flag is set when both are refused.
  if (Lib().live++ == 0) {
    ws::WSADATA data;
    Lib().startup_failed = ws::WSAStartup(ws::MAKEWORD(1, 1), &data) != 0 &&
                           ws::WSAStartup(ws::MAKEWORD(1, 0), &data) != 0;
  }
}

QZHTTP::~QZHTTP() {
  // The socket has to be closed while the library is still up, so this comes before the count is
  // lowered.
  Close();
  // The last live client cleans the socket library up.
  std::lock_guard g(Lib().mu);
  // The decrement stands first in the condition so that it happens whatever the other tests say. A
  // library that failed to start must not be cleaned up.
  if (--Lib().live == 0 && !Lib().startup_failed && ws::WSACleanup() != 0)
    DebugMgr::DebugError("QZHTTP::QZHTTPTerminate: WSACleanup FAILED %ld.\n",
                         static_cast<long>(ws::WSAGetLastError()));
}

const char* QZHTTP::ResultName(int32_t result) {
  // Returns string literals, so the caller never frees them. kRedirected has no name here because
  // CheckReadHeader turns it into another result before returning.
  switch (result) {
    case kSuccess: return "QZHTTP_SUCCESS ";
    case kSockReadFailed: return "QZHTTP_SockReadFailed";
    case kParseHeaderFailed: return "QZHTTP_ParseHeaderFailed";
    case kServerError: return "QZHTTP_ServerError";
    case kServerUrlNotFound: return "QZHTTP_ServerUrlNotFound";
    case kServerTimeOut: return "QZHTTP_ServerTimeOut";
    case kUserAbort: return "QZHTTP_UserAbort";
    case kWSAStartupError: return "QZHTTP_WSAStartupError";
    case kParentDirNotExist: return "QZHTTP_ParentDirNotExist";
    case kPermissionDenied: return "QZHTTP_PermissionDenied";
    case kNoSpaceLeft: return "QZHTTP_NoSpaceLeft";
    case kFileInUse: return "QZHTTP_FileInUse";
    case kOutOfMemory: return "QZHTTP_OutOfMemory";
    case kError: return "QZHTTP_Error";
    default: return "INVALID_QZHTTPERROR";
  }
}

int32_t QZHTTP::MapBlockSockErrToQZHTTPErr(int32_t socket_result) {
  switch (socket_result) {
    // Callers test for success before mapping, so arriving here with it is a misuse worth logging,
    // though the answer is still consistent.
    case CBlockingSocket::kSuccess:
      DebugMgr::DebugError("MAPPING BlockSock Socket_Success TO QZHTTP_SUCCESS, DID YOU USE THIS CORRECTLY?");
      return kSuccess;
    // A network error is reported as a timeout too; callers can't tell the two apart from the
    // result.
    case CBlockingSocket::kTimeout:
    case CBlockingSocket::kNetworkError:
      return kServerTimeOut;
    case CBlockingSocket::kNotStarted:
      return kWSAStartupError;
    case CBlockingSocket::kError:
      return kError;
    default:
      DebugMgr::DebugError("MapBlockSockErrToQZHTTPErr: unhandled error %ld.\n",
                           static_cast<long>(socket_result));
      return kError;
  }
}

int32_t QZHTTP::MapErrnoToQZHTTPResult(int error_number) {
  switch (error_number) {
    // Reached when a file call failed without setting errno. The result is then kSuccess, with the
    // log line as the one trace of it.
    case 0:
      DebugMgr::DebugError("MAPPING ERRNO ZERO TO SUCCESS, DID YOU USE THIS CORRECTLY?");
      return kSuccess;
    case ENOENT: return kParentDirNotExist;
    case ENOMEM: return kOutOfMemory;
    case EACCES: return kPermissionDenied;
    case ENOSPC: return kNoSpaceLeft;
    default:
      DebugMgr::DebugError("MapErrnoToQZHTTPResult : unhandled errno %ld.\n",
                           static_cast<long>(error_number));
      return kError;
  }
}

void QZHTTP::SetProxy(const std::string& host, int port, const std::string& user,
                      const std::string& password) {
  // An empty host turns the proxy off, and an empty user leaves out the authorization field. The
  // settings are read when CheckReadHeader next connects; an open connection is not touched.
  use_proxy_ = !host.empty();
  proxy_host_ = host;
  proxy_port_ = port;
  user_name_ = user;
  password_ = password;
  proxy_authorization_ = !user.empty();
}

// Works on local copies and assigns host_, path_ and port_ together at the end, so a refused URL
// leaves the previous values whole. For "host:8080/a/b.exe" after the scheme, the results are
// "host", 8080 and "/a/b.exe".
int32_t QZHTTP::ParseURL(const std::string& url) {
  if (StartupFailed()) return kError;
  // Only plain http is spoken; https and other schemes are refused here.
  if (!StartsWithNoCase(url, "http://")) {
    DebugMgr::DebugOutput(10, "QZHTTP ParseURL : cannot find http:// in %s\n", url.c_str());
    return kError;
  }
  std::string rest = url.substr(7);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    DebugMgr::DebugOutput(10, "QZHTTP ParseURL : no slash found in url path %s\n", url.c_str());
    return kError;
  }
  std::string host = rest.substr(0, slash);
  int port = 80;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    std::string digits = host.substr(colon + 1);
    host.resize(colon);
    // Five digits at most keep the sum below 100000, so `port` can't overflow before the range
    // check.
    if (digits.empty() || digits.size() > 5) return kError;
    port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return kError;
      port = port * 10 + (c - '0');
    }
    // The port is later cast to 16 bits, where 65616 would silently become 80.
    if (port == 0 || port > 65535) return kError;
  }
  if (host.empty()) return kError;
  host_ = host;
  // The slash stays in the path, which goes into the request line as it is.
  path_ = rest.substr(slash);
  port_ = port;
  return kSuccess;
}

// Also called by ResponseAllRight in the middle of a request, to switch the client to a redirect's
// target. url_ is stored even when parsing fails; url_valid_ is what makes CheckReadHeader refuse
// it.
int32_t QZHTTP::SetURL(const std::string& url) {
  url_ = url;
  int32_t r = ParseURL(url);
  url_valid_ = r == kSuccess;
  if (!url_valid_) DebugMgr::DebugOutput(10, "QZHTTP SetURL : ParseURL FAILED %ld", static_cast<long>(r));
  request_pending_ = true;
  rate_ = -1;
  Close();
  return url_valid_ ? kSuccess : kError;
}

int32_t QZHTTP::Close() {
  int32_t r = kSuccess;
  if (connected_) {
    int32_t s = socket_.Close();
    if (s != CBlockingSocket::kSuccess) r = MapBlockSockErrToQZHTTPErr(s);
    // Cleared even if the socket reported an error, so the same socket isn't closed twice.
    connected_ = false;
  }
  // With the connection gone, the next CheckReadHeader or DoGetIntoBuffer must send the GET again
  // and starts from the first byte of the body.
  request_pending_ = true;
  return r;
}

int32_t QZHTTP::SendText(const std::string& text) {
  int written = 0;
  int32_t s = socket_.Write(text.data(), static_cast<int>(text.size()), timeout_s_, &written);
  return s == CBlockingSocket::kSuccess ? kSuccess : MapBlockSockErrToQZHTTPErr(s);
}

int32_t QZHTTP::CheckReadHeader(int depth) {
  if (StartupFailed()) return kWSAStartupError;
  // Nothing pending means the header has been read and the body is under way. DoGetIntoBuffer
  // relies on this early return, as it calls here before each receive.
  if (!request_pending_) return kSuccess;
  if (!url_valid_) return kError;
  if (connected_) Close();

  int32_t s = socket_.Create(ws::kSockStream);
  if (s != CBlockingSocket::kSuccess) {
    DebugMgr::DebugOutput(10, "QZHTTP::CheckReadHeader: socket create error %ld.\n", static_cast<long>(s));
    return MapBlockSockErrToQZHTTPErr(s);
  }
  // Set once the socket exists, before it is connected, so that Close releases it when the lookup
  // or the connect fails.
  connected_ = true;
  ws::SOCKADDR_IN address;
  s = CBlockingSocket::GetHostByName(use_proxy_ ? proxy_host_.c_str() : host_.c_str(),
                                     static_cast<uint16_t>(use_proxy_ ? proxy_port_ : port_), &address);
  // `s` carries the lookup's failure past the connect, so one test below handles both.
  if (s == CBlockingSocket::kSuccess) s = socket_.Connect(address);
  if (s != CBlockingSocket::kSuccess) {
    DebugMgr::DebugOutput(10, "QZHTTP::CheckReadHeader: socket connect error %ld.\n", static_cast<long>(s));
    Close();
    return MapBlockSockErrToQZHTTPErr(s);
  }
  ws::SOCKADDR_IN local;
  if (socket_.GetSockAddr(&local) == CBlockingSocket::kSuccess)
    DebugMgr::DebugOutput(40, "QZHTTP::CheckReadHeader: connected from port %u\n", ws::Ntohs(local.sin_port));

  std::string request = "GET " + (use_proxy_ ? "http://" + host_ : std::string()) + path_ + " HTTP/1.0\r\n";
  // Measured on the request line alone, its line ending included and before the other fields are
  // added: 4095 bytes pass, 4096 are refused.
  if (request.size() >= kHeaderLimit) {
    DebugMgr::DebugOutput(10, "QZHTTP::CheckReadHeader: request line too long for %s\n", url_.c_str());
    Close();
    return kError;
  }
  // HTTP/1.0 servers that host several names need the Host field to find the file.
  request += "Host: " + host_ + (port_ != 80 ? ":" + std::to_string(port_) : std::string()) + "\r\n";
  if (use_proxy_ && proxy_authorization_)
    request += "Proxy-Authorization: Basic " + Base64Encode(user_name_ + ":" + password_) + "\r\n";
  request +=
      "User-Agent: Mozilla/1.22 (Windows; U; 32bit)\r\nAccept: */*\r\nAccept: image/gif\r\n"
      "Accept: image/x-xbitmap\r\nAccept: image/jpeg\r\n\r\n";
  // Each step runs only if the one before succeeded. ResponseAllRight may answer kRedirected, in
  // which case it has already stored the new URL in this client.
  int32_t r = SendText(request);
  if (r == kSuccess) r = ReadHttpHeader();
  if (r == kSuccess) r = ResponseAllRight();
  if (r == kSuccess) {
    // The connection stays open, and the next byte on it is the first of the body.
    request_pending_ = false;
    return kSuccess;
  }
  Close();
  if (r != kRedirected) return r;
  // Callers start at depth 0. Redirects answered at depths 0 to 4 are followed, and one at depth 5
  // fails, so a request costs at most six connections.
  if (depth >= kMaxRedirects) {
    DebugMgr::DebugOutput(10, "QZHTTP::CheckReadHeader: TOO MANY REDIRECTS for %s\n", url_.c_str());
    return kError;
  }
  return CheckReadHeader(depth + 1);
}

int32_t QZHTTP::ReadHttpHeader() {
  header_.clear();
  // One byte at a time, so that nothing of the body is taken with the header.
  while (true) {
    // Tested before each read, so a header whose closing blank line ends exactly at byte 4096 is
    // accepted, and one that needs another byte is not.
    if (header_.size() >= kHeaderLimit) {
      DebugMgr::DebugOutput(10, "QZHTTP ReadHttpHeader : header longer than %zu bytes from %s\n",
                            kHeaderLimit, url_.c_str());
      return kParseHeaderFailed;
    }
    char c;
    int received = 0;
    int32_t s = socket_.Receive(&c, 1, timeout_s_, &received);
    if (s != CBlockingSocket::kSuccess) return MapBlockSockErrToQZHTTPErr(s);
    // The server closed the connection before the blank line that ends the header.
    if (received <= 0) return kSockReadFailed;
    header_ += c;
    size_t n = header_.size();
    if (n >= 4 && header_.compare(n - 4, 4, "\r\n\r\n") == 0) return kSuccess;
  }
}

int32_t QZHTTP::CheckResponse(const std::string& header, const std::string& host, int port,
                              std::string* redirect) {
  // The status code follows the first blank: "HTTP/1.0 302 Found" gives 302. The cap in the loop
  // stops a long run of digits from overflowing, and a missing number leaves 0, which ends as
  // kServerError.
  size_t first = header.find(' ');
  if (first == std::string::npos) return kServerError;  // reported as a server error 500
  long code = 0;
  for (size_t i = first + 1; i < header.size() && header[i] >= '0' && header[i] <= '9' && code < 100000; ++i)
    code = code * 10 + (header[i] - '0');
  // Codes from 201 to 299 don't pass; they fall through to the next line as server errors.
  if (code >= 100 && code <= 200) return kSuccess;
  if (code < 300 || code >= 400) return code == 404 ? kServerUrlNotFound : kServerError;
  // A redirect: the Location field, not a Content-Location field.
  size_t match = FindNoCase(header, "location:");
  // "Content-Location:" contains the same text, but with a '-' before it. The search resumes 9
  // characters on, the length of "location:".
  while (match != std::string::npos && match > 0 && header[match - 1] == '-')
    match = FindNoCase(header, "location:", match + 9);
  std::string value;
  if (match != std::string::npos) {
    size_t start = match + 9;
    while (start < header.size() && (header[start] == ' ' || header[start] == '\t')) ++start;
    size_t end = header.find_first_of("\r\n ", start);
    value = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  // A redirect without a usable target is reported like a 404.
  if (value.empty()) return kServerUrlNotFound;
  // The order of these tests matters. "//other/x" must be caught before the last branch, which
  // would take it for a path on the current host. In that branch, "/b.exe" on port 8080 becomes
  // the current host, ":8080" and "/b.exe"; port 80 is left out.
  if (StartsWithNoCase(value, "http://")) {
    *redirect = value;
  } else if (value.rfind("//", 0) == 0) {
    *redirect = "http:" + value;  // another host, the same scheme
  } else if (HasScheme(value)) {
    return kError;  // another scheme (https among them) is not followed
  } else {
    *redirect = "http://" + host + (port != 80 ? ":" + std::to_string(port) : std::string()) +
                (value[0] == '/' ? "" : "/") + value;
  }
  return kRedirected;
}

int32_t QZHTTP::ResponseAllRight() {
  std::string target;
  int32_t r = CheckResponse(header_, host_, port_, &target);
  if (r == kRedirected) {
    // Logged before SetURL, which overwrites url_ with the target.
    DebugMgr::DebugOutput(20, "QHTTP ResponseAllRight : redirected from %s to %s\n", url_.c_str(), target.c_str());
    // A target that ParseURL refuses becomes kError, so CheckReadHeader stops instead of sending
    // another request.
    return SetURL(target) == kSuccess ? kRedirected : kError;
  }
  if (r == kServerUrlNotFound)
    DebugMgr::DebugOutput(10, "QHTTP ResponseAllRight : server 404 error or unparsable redirect for url %s\n", url_.c_str());
  else if (r == kError)
    DebugMgr::DebugOutput(10, "QHTTP ResponseAllRight : redirect to another scheme refused for url %s\n", url_.c_str());
  else if (r != kSuccess)
    DebugMgr::DebugOutput(10, "QHTTP ResponseAllRight : server error for url %s\n", url_.c_str());
  return r;
}

int64_t QZHTTP::ParseContentLength(const std::string& header) {
  size_t field = FindNoCase(header, "content-length:");
  // A field that wasn't found passes its npos on to `cr`, so the next line covers both a missing
  // field and a missing line end.
  size_t cr = field == std::string::npos ? field : header.find('\r', field);
  if (cr == std::string::npos) return -1;
  std::string text = header.substr(field, cr - field);
  // Digits are taken from right after the first blank: "Content-Length: 1234" has it at 15 and
  // yields 1234. A second blank or a sign there gives -1.
  size_t blank = text.find(' ');
  if (blank == std::string::npos || blank + 1 >= text.size() || text[blank + 1] < '0' || text[blank + 1] > '9')
    return -1;
  int64_t value = 0;
  for (size_t i = blank + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before multiplying: up to this bound, ten times the value plus a digit of 9 still
    // fits in 64 bits.
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int32_t QZHTTP::GetDownloadFileSize(int64_t* size) {
  *size = -1;
  // Sends a complete GET and reads just its header. If redirects were followed, the client now
  // holds the final URL, so the next request goes there directly.
  int32_t r = CheckReadHeader(0);
  if (r == kSuccess) {
    *size = ParseContentLength(header_);
    if (*size < 0) {
      r = kError;
      DebugMgr::DebugOutput(10, "QZHTTP GetDownloadFileSize : FAILED, content-length not found in server response header for path %s\n",
                            path_.c_str());
    }
  }
  // Drops the unread body and marks the request pending, which is why a download opens a second
  // connection for its data.
  Close();
  return r;
}

int32_t QZHTTP::DoGetIntoBuffer(char* buffer, int size, int* received) {
  *received = 0;
  // The first call sends the request and later ones return from here at once, so repeated calls
  // walk through the body.
  int32_t r = CheckReadHeader(0);
  if (r != kSuccess) return r;
  int n = 0;
  int32_t s = socket_.Receive(buffer, size, timeout_s_, &n);
  // The connection is left open on this failure; closing it is up to the caller, as
  // PerformFileDownload does.
  if (s != CBlockingSocket::kSuccess) return MapBlockSockErrToQZHTTPErr(s);
  *received = n;
  return kSuccess;
}

int32_t QZHTTP::Callback(int64_t total, int64_t done, int32_t status) {
  // Stored before the call, so status() already agrees with what the callback is told.
  status_ = status;
  // Without a callback, anything other than kAbortAnswer lets the download go on.
  if (!callback_) return 200;
  return callback_(local_file_.c_str(), total, done, status, rate_, user_);
}

int32_t QZHTTP::PerformFileDownload() {
  const std::string host_name = HostFileName(local_file_);
  std::FILE* file = nullptr;
  int32_t result = kSuccess;
  bool aborted = false;
  int64_t size = -1, total = 0;
  std::unique_ptr<char[]> buffer;

  // The chain runs each step only if the one before went well. This first call comes before any
  // network traffic, with -1 for the size not yet known. The file is opened after the size
  // request, so a failure there neither creates nor truncates a local file.
  if (Callback(-1, 0, kStarting) == kAbortAnswer) {
    aborted = true;
  } else if ((result = GetDownloadFileSize(&size)) != kSuccess) {
  } else if (!(file = std::fopen(host_name.c_str(), "wb"))) {
    result = MapErrnoToQZHTTPResult(errno);
  } else if (buffer.reset(new (std::nothrow) char[4096]); !buffer) {
    result = kOutOfMemory;
  } else if (Callback(size, 0, kStarting) == kAbortAnswer) {
    aborted = true;
  } else {
    // Taken after the size request, so the rate covers the transfer of the body alone.
    platform::Millis start = platform::CurrentClock().Now(), last_report = start;
    status_ = kTransferring;
    // A Content-Length of 0 skips the loop and succeeds with an empty file.
    while (total < size) {
      int received = 0;
      // Never asks for more than the announced length: 10000 bytes are fetched by requests of at
      // most 4096, and once 8192 have arrived the next asks for 1808.
      int want = static_cast<int>(std::min<int64_t>(4096, size - total));
      result = DoGetIntoBuffer(buffer.get(), want, &received);
      if (result != kSuccess || received == 0) break;
      if (std::fwrite(buffer.get(), 1, static_cast<size_t>(received), file) != static_cast<size_t>(received)) {
        result = MapErrnoToQZHTTPResult(errno);
        break;
      }
      total += received;
      platform::Millis now = platform::CurrentClock().Now();
      // Bytes per second, worked out once a full second has passed; until then the rate stays at
      // -1 and the divisor can't be 0. 50000 bytes after 2500 ms give 20000.
      if (now - start > 999) rate_ = total * 1000 / static_cast<int64_t>(now - start);
      if (now - last_report > interval_ms_) {
        last_report = now;
        if (Callback(size, total, kTransferring) == kAbortAnswer) {
          DebugMgr::DebugOutput(10, "QZHTTP PerformFileDownload: USER ABORTED DOWNLOAD (during read), file=%s\n",
                                local_file_.c_str());
          aborted = true;
          break;
        }
      }
    }
    // A body that ends before its Content-Length is not the file.
    if (!aborted && result == kSuccess && total < size) {
      DebugMgr::DebugOutput(10, "QZHTTP PerformFileDownload: body ended after %lld of %lld bytes, file=%s\n",
                            static_cast<long long>(total), static_cast<long long>(size), local_file_.c_str());
      result = kSockReadFailed;
    }
    // Flushed before completion is reported, so that a full disk met while writing out the buffer
    // still counts as a failure.
    if (!aborted && result == kSuccess && std::fflush(file) != 0) result = MapErrnoToQZHTTPResult(errno);
  }

  if (aborted) {
    // `result` was still kSuccess on this path. The callback that asked for the abort isn't called
    // again, while the other two outcomes get one last call whose answer is ignored.
    result = kUserAbort;
    status_ = kAborted;
  } else if (result == kSuccess) {
    Callback(size, total, kComplete);
  } else {
    Callback(size, total, kFailed);
  }
  status_ = aborted ? kAborted : result == kSuccess ? kComplete : kFailed;
  result_ = result;
  Close();
  buffer.reset();
  if (file) {
    // Closing can fail too and then turns a success into a failure; result_ was set above and has
    // to follow.
    if (std::fclose(file) != 0 && result == kSuccess) result_ = result = MapErrnoToQZHTTPResult(errno);
    // Removed after the close, because Windows normally refuses to delete a file that is still
    // open. Inside `if (file)`, so an existing file that this run never opened is left alone.
    if (result != kSuccess) std::remove(host_name.c_str());
  }
  return result;
}

uint32_t QZHTTP::AsyncThread(void* self) {
  QZHTTP* client = static_cast<QZHTTP*>(self);
  client->result_ = client->PerformFileDownload();
  // Everything needed after the signal is copied to locals and event_ is cleared beforehand, since
  // a waiting caller may delete the client as soon as SetEvent runs.
  w32::HANDLE event = client->event_;
  bool kept = client->event_kept_by_caller_;
  client->event_ = nullptr;
  // From here on the caller may destroy the client.
  w32::SetEvent(event);
  if (!kept) w32::CloseHandle(event);
  return 0;
}

int32_t QZHTTP::DoGetIntoFile(const std::string& local_file, ProgressCallback callback, void* user,
                              uint32_t interval_ms, bool asynchronous, w32::HANDLE* event_out) {
  // All of this is stored before the thread starts, because the download reads it from the
  // members.
  local_file_ = local_file;
  callback_ = callback;
  user_ = user;
  interval_ms_ = interval_ms;
  // Fails without calling the callback, so the caller learns of it from the return value and
  // status().
  if (StartupFailed()) {
    status_ = kFailed;
    return result_ = kWSAStartupError;
  }
  if (!asynchronous) return PerformFileDownload();
  // Auto-reset and initially unsignalled: one completed wait consumes the signal, and a second
  // wait would block.
  event_ = w32::CreateEventA(nullptr, w32::FALSE, w32::FALSE, nullptr);
  if (!event_) {
    DebugMgr::DebugOutput(10, "QZHTTP DoGetIntoFile: CreateEvent FAILED, lastError=%ld.\n",
                          static_cast<long>(w32::GetLastError()));
    status_ = kFailed;
    return kError;
  }
  // Both the flag and the caller's handle are set before the thread is created, as a short
  // download may finish before CreateThread returns.
  event_kept_by_caller_ = event_out != nullptr;
  if (event_out) *event_out = event_;
  w32::HANDLE event = event_;
  w32::HANDLE thread = w32::CreateThread(nullptr, 0, &QZHTTP::AsyncThread, this, 0, nullptr);
  if (!thread) {
    DebugMgr::DebugOutput(10, "QZHTTP DoGetIntoFile: CreateThread FAILED, lastError=%ld.\n",
                          static_cast<long>(w32::GetLastError()));
    status_ = kFailed;
    event_ = nullptr;
    // The event is closed here, so the caller must not be left with its handle.
    if (event_out) *event_out = nullptr;
    w32::CloseHandle(event);
    return kError;
  }
  // Closing the handle doesn't stop the thread. Completion is learned from the event, and the
  // kSuccess below only says that the download was started; its outcome is in result() after the
  // signal.
  w32::CloseHandle(thread);
  return kSuccess;
}

}  // namespace setup
