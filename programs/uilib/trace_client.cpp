// The trace client.
#include "programs/uilib/trace_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/process/process.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace uilib {

namespace w = platform::win32;

namespace {

// The device handle and the shared buffers of a process.
struct TraceState {
  // Guards the opening and closing of the device handle.
  std::mutex mu;
  w::HANDLE device = nullptr;
  // Separate from `mu`, because DiagDevPrintf holds it while DiagDevControl takes `mu`; one shared
  // mutex would lock the thread out of itself.
  std::mutex printf_mu;
  char printf_buffer[1025] = {};
  // 0 means that no log is open, and TraceLine then does nothing.
  uint32_t log_window = 0;
};

TraceState& State() { return platform::process::Current().Local<TraceState>(); }

// A request buffer of at least 16 zero bytes with its leading words.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, size_t length = 16) {
  std::vector<uint8_t> b(std::max<size_t>(length, 16), 0);
  size_t off = 0;
  for (uint32_t v : words) {
    platform::Put32(b.data(), off, v);
    off += 4;
  }
  return b;
}

// The reply overwrites the request in the caller's vector. The result is the number of bytes
// returned, so 0 stands for a request that failed.
uint32_t Send(uint32_t n, std::vector<uint8_t>& b) { return DiagDevControl(n, b.data(), static_cast<uint32_t>(b.size())); }

// Takes its own copy of the buffer, so temporaries can be passed. A failed request and an answer
// of 0 look alike to the caller.
uint32_t Word0IfAnswered(uint32_t n, std::vector<uint8_t> b) { return Send(n, b) ? platform::Get32(b.data(), 0) : 0; }

}  // namespace

// Opens the device on first use and sends one request, with `buffer` serving as both input and
// output. A failed opening is not remembered, so the next request tries again.
uint32_t DiagDevControl(uint32_t n, uint8_t* buffer, uint32_t length) {
  TraceState& s = State();
  w::HANDLE device;
  {
    std::lock_guard g(s.mu);
    if (!s.device) {
      w::HANDLE h = w::CreateFileA(kTraceDevice, w::GENERIC_READ | w::GENERIC_WRITE, 0, nullptr, w::OPEN_EXISTING,
                                   w::FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == w::INVALID_HANDLE_VALUE) return 0;
      s.device = h;
    }
    // The handle is copied under the lock and the request runs outside it, so a slow request does
    // not hold up other threads.
    device = s.device;
  }
  // The buffer must have room for 16 bytes even when the caller gives a smaller length.
  if (length < 16) length = 16;
  w::DWORD returned = 0;
  if (!w::DeviceIoControl(device, DiagRequestCode(n), buffer, length, buffer, length, &returned, nullptr)) return 0;
  return returned;
}

void DiagDevClose() {
  TraceState& s = State();
  std::lock_guard g(s.mu);
  if (s.device) w::CloseHandle(s.device);
  // Back to null, so that a later request opens the device anew.
  s.device = nullptr;
}

uint32_t DiagDevGetVersion() { return Word0IfAnswered(0, Words({})); }
uint32_t DiagDevGetChangeCount() { return Word0IfAnswered(1, Words({})); }

uint32_t DiagDevEnumWindow(uint32_t index, char* name, uint32_t name_length) {
  if (name_length > 50) name_length = 50;
  // The extra four bytes are for the result word in front of the name: a name length of 50 makes a
  // buffer of 54 bytes.
  auto b = Words({index, name_length}, name_length + 4);
  if (!Send(2, b)) return 0;
  if (name && name_length > 16) std::memcpy(name, b.data() + 4, name_length);
  return platform::Get32(b.data(), 0);
}

uint32_t DiagDevOpenReader(uint32_t window) { return Word0IfAnswered(3, Words({window})); }

uint32_t DiagDevCloseReader(uint32_t reader) {
  auto b = Words({reader});
  return Send(4, b);
}

// The reply is four words: the first is the return value and the others go to the outputs. After a
// failure they are all 0, and null outputs are skipped.
uint32_t DiagDevGetReaderState(uint32_t reader, uint32_t* a, uint32_t* b_out, uint32_t* c) {
  auto b = Words({reader});
  bool ok = Send(5, b) != 0;
  if (a) *a = ok ? platform::Get32(b.data(), 4) : 0;
  if (b_out) *b_out = ok ? platform::Get32(b.data(), 8) : 0;
  if (c) *c = ok ? platform::Get32(b.data(), 12) : 0;
  return ok ? platform::Get32(b.data(), 0) : 0;
}

uint32_t DiagDevReadLine(uint32_t reader, uint32_t line, uint32_t offset, char* buffer, uint32_t length) {
  // The request itself takes 16 bytes, so a longer buffer can hold it. A shorter one would be
  // overrun, so a temporary is used below and just `length` bytes are copied back.
  if (length > 16) {
    // The caller's own buffer carries the request and receives the line.
    platform::Put32(buffer, 0, reader);
    platform::Put32(buffer, 4, line);
    platform::Put32(buffer, 8, offset);
    platform::Put32(buffer, 12, length);
    std::memset(buffer + 16, 0, length - 16);
    return DiagDevControl(6, reinterpret_cast<uint8_t*>(buffer), length);
  }
  auto b = Words({reader, line, offset, length});
  uint32_t returned = Send(6, b);
  std::memcpy(buffer, b.data(), length);
  return returned;
}

uint32_t DiagDevOpenWindow(const char* name) {
  size_t n = std::strlen(name);
  // 17 more than the name leaves a terminator and keeps the buffer at 16 bytes or more, even for
  // an empty name.
  std::vector<uint8_t> b(n + 17, 0);
  std::memcpy(b.data(), name, n);
  return Send(7, b) ? platform::Get32(b.data(), 0) : 0;
}

uint32_t DiagDevReleaseWindow(uint32_t window) {
  auto b = Words({window});
  return Send(8, b);
}

uint32_t DiagDevKeepLastLines(uint32_t window, uint32_t count) {
  auto b = Words({window, count});
  return Send(9, b);
}

void DiagDevWriteString(uint32_t window, const char* text) {
  size_t n = std::strlen(text);
  // The window word takes 4 bytes and the terminator one; the rest is padding that keeps short
  // texts above the minimum of 16. "abc" makes 20 bytes.
  std::vector<uint8_t> b(n + 17, 0);
  platform::Put32(b.data(), 0, window);
  std::memcpy(b.data() + 4, text, n);
  Send(10, b);
}

namespace {
// The common shape of the requests that write one value: the window, then the value.
uint32_t WordPair(uint32_t n, uint32_t window, uint32_t value) {
  auto b = Words({window, value});
  return Send(n, b);
}
}  // namespace

uint32_t DiagDevWriteChar(uint32_t window, uint32_t character) { return WordPair(11, window, character); }
uint32_t DiagDevWriteHex8(uint32_t window, uint32_t value) { return WordPair(12, window, value); }
uint32_t DiagDevWriteHex16(uint32_t window, uint32_t value) { return WordPair(13, window, value); }
uint32_t DiagDevWriteHex32(uint32_t window, uint32_t value) { return WordPair(14, window, value); }
uint32_t DiagDevWriteDecimal(uint32_t window, uint32_t value) { return WordPair(15, window, value); }

void DiagDevWriteWideString(uint32_t window, const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  // The window word, the text and a two-byte terminator need 2 * n + 6 bytes; the rest again
  // covers the minimum.
  std::vector<uint8_t> b(2 * n + 18, 0);
  platform::Put32(b.data(), 0, window);
  for (size_t i = 0; i < n; ++i) platform::Put16(b.data(), 4 + 2 * i, text[i]);
  Send(19, b);
}

uint32_t DiagDevWriteWideChar(uint32_t window, uint32_t character) { return WordPair(20, window, character); }

void DiagDevPrintf(uint32_t window, const char* format, ...) {
  TraceState& s = State();
  // Held until the text has been sent, because the threads of a process share the buffer. Output
  // beyond 1024 characters is cut.
  std::lock_guard g(s.printf_mu);
  va_list args;
  va_start(args, format);
  std::vsnprintf(s.printf_buffer, sizeof s.printf_buffer, format, args);
  va_end(args);
  DiagDevWriteString(window, s.printf_buffer);
}

void OpenTraceLog(const char* name) {
  TraceState& s = State();
  // An open log is kept and the new name ignored. If opening fails the window stays 0, so another
  // call can try again.
  if (!s.log_window) s.log_window = DiagDevOpenWindow(name);
}

void TraceLine(const char* text) {
  TraceState& s = State();
  if (!s.log_window) return;
  w::SYSTEMTIME t;
  w::GetLocalTime(&t);
  char stamp[32];
  // The precision pads with zeros, so five past nine gives "09:05:00 ".
  std::snprintf(stamp, sizeof stamp, "%2.2i:%2.2i:%2.2i ", t.wHour, t.wMinute, t.wSecond);
  DiagDevWriteString(s.log_window, stamp);
  DiagDevWriteString(s.log_window, text);
}

void CloseTraceLog() {
  TraceState& s = State();
  if (s.log_window) DiagDevReleaseWindow(s.log_window);
  // Silences TraceLine until the log is opened again. The device handle stays open until
  // DiagDevClose.
  s.log_window = 0;
}

}  // namespace uilib
