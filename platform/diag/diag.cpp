// The trace windows of the trace service stand-in.
#include "platform/diag/diag.h"

#include <deque>
#include <map>
#include <mutex>

namespace platform::diag {

namespace {

// One named window. It stays in the map while refs (writers) or readers is above zero; pending
// collects text until a line feed moves it into lines.
struct Win {
  std::string key;
  int refs = 0;
  int readers = 0;
  std::deque<std::string> lines;
  size_t bytes = 0;  // bytes of the complete lines (each counted with its line end)
  std::string pending;
};

// mu guards all the other fields. Handles come from next, and map nodes do not move, so a Win
// pointer holds until its entry is erased.
struct Service {
  std::mutex mu;
  bool running = false;
  Window next = 1;
  std::map<Window, Win> windows;
  Formatter formatter = nullptr;
};

// Never destroyed, so destructors of other static objects can still write traces at process exit.
Service& Svc() {
  static Service* s = new Service;
  return *s;
}

// Null and empty give the same key, and names that agree in their first 49 bytes share one window.
std::string Key(const char* name) {
  std::string k = name ? name : "";
  if (k.size() > kNameChars) k.resize(kNameChars);
  return k;
}

// Needs s.mu held, and the result may be used only while it stays held. Null covers a stopped
// service, handle 0 and a window already dropped.
Win* Live(Service& s, Window w) {
  if (!s.running) return nullptr;
  auto it = s.windows.find(w);
  return it == s.windows.end() ? nullptr : &it->second;
}

void EndLine(Win& win) {
  win.bytes += win.pending.size() + 1;
  win.lines.push_back(std::move(win.pending));
  // A moved-from string has an unspecified value, so it is cleared before the next line starts.
  win.pending.clear();
  // Oldest lines go first. Fifty lines of 999 characters count exactly 50000 and stay; one empty
  // line more makes 50001, which drops the oldest and leaves 49001.
  while (win.bytes > kRingBytes && !win.lines.empty()) {
    win.bytes -= win.lines.front().size() + 1;
    win.lines.pop_front();
  }
}

// Carriage returns are dropped, so "a\r\nb" completes "a" and leaves "b" pending. Once pending is
// full, further characters are discarded until a line feed. Writers sharing a window also share
// its pending line.
void AppendLocked(Win& win, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '\n') {
      EndLine(win);
    } else if (c != '\r' && win.pending.size() < kRingBytes) {
      win.pending.push_back(c);
    }
  }
}

void Append(Window w, const std::string& text) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  if (Win* win = Live(s, w)) AppendLocked(*win, text.data(), text.size());
}

// Searching by key first gives every opener of a name the same handle. The caller adjusts refs or
// readers, as a new window starts with both at zero.
Window FindOrCreate(Service& s, const std::string& key) {
  for (auto& [h, win] : s.windows)
    if (win.key == key) return h;
  Window h = s.next++;
  if (h == 0) h = s.next++;
  s.windows[h].key = key;
  return h;
}

// May erase the entry, so a Win pointer the caller got for w must not be used afterwards.
void DropIfUnused(Service& s, Window w) {
  auto it = s.windows.find(w);
  if (it != s.windows.end() && it->second.refs <= 0 && it->second.readers <= 0)
    s.windows.erase(it);
}

// Fills from the right and keeps the low digits: 0x2A with 4 digits gives "002A".
std::string Hex(uint32_t v, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kDigits[v & 0xF];
  return s;
}

}  // namespace

Window DiagOpenWindow(const char* name) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  if (!s.running) return 0;
  Window h = FindOrCreate(s, Key(name));
  ++s.windows[h].refs;
  return h;
}

void DiagReleaseWindow(Window w) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  Win* win = Live(s, w);
  // A release beyond the opens is ignored, which keeps refs from going negative while a Reader
  // holds the window.
  if (win == nullptr || win->refs <= 0) return;
  --win->refs;
  DropIfUnused(s, w);
}

void DiagKeepLines(Window w, uint32_t n) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  Win* win = Live(s, w);
  if (win == nullptr) return;
  // Drops the oldest complete lines and keeps bytes in step; n = 0 removes them all, but pending
  // text stays.
  while (win->lines.size() > n) {
    win->bytes -= win->lines.front().size() + 1;
    win->lines.pop_front();
  }
}

void DiagWriteString(Window w, const char* text) {
  if (text != nullptr) Append(w, text);
}

void DiagWriteChar(Window w, int c) { Append(w, std::string(1, static_cast<char>(c))); }
void DiagWriteHex8(Window w, uint32_t value) { Append(w, Hex(value & 0xFF, 2)); }
void DiagWriteHex16(Window w, uint32_t value) { Append(w, Hex(value & 0xFFFF, 4)); }
void DiagWriteHex32(Window w, uint32_t value) { Append(w, Hex(value, 8)); }
void DiagWriteDecimal(Window w, int32_t value) { Append(w, std::to_string(value)); }
void DiagNoOp() {}
void DiagNoOp2() {}

void DiagPrintf(Window w, const char* format, ...) {
  if (format == nullptr) return;
  Formatter f;
  {
    // The formatter is copied out and called with the lock released. Append takes the same
    // non-recursive mutex, so holding it further would deadlock.
    std::lock_guard g(Svc().mu);
    f = Svc().formatter;
  }
  // Each call formats into its own bounded buffer.
  char buffer[1024];
  if (f != nullptr) {
    va_list args;
    va_start(args, format);
    f(buffer, sizeof buffer, format, args);
    va_end(args);
    Append(w, buffer);
  } else {
    // Without a formatter the format string is appended unexpanded, with "%d" appearing literally.
    Append(w, format);
  }
}

void DiagWriteWideString(Window w, const char16_t* text) {
  if (text == nullptr) return;
  std::string s;
  // Works per UTF-16 unit, so a character stored as a surrogate pair becomes two underscores.
  for (const char16_t* p = text; *p; ++p) s.push_back(*p < 128 ? static_cast<char>(*p) : '_');
  Append(w, s);
}

void DiagWriteWideChar(Window w, char16_t c) {
  Append(w, std::string(1, c < 128 ? static_cast<char>(c) : '_'));
}

const DiagInterface& GetDiagInterface() {
  // The initializers are positional and must follow the member order of DiagInterface; several
  // slots share a signature, so the compiler would accept them swapped.
  static const DiagInterface table = {
      kDiagVersion,        0,
      &DiagOpenWindow,     &DiagReleaseWindow, &DiagKeepLines,   &DiagWriteString,
      &DiagWriteChar,      &DiagWriteHex8,     &DiagWriteHex16,  &DiagWriteHex32,
      &DiagWriteDecimal,   &DiagNoOp,          &DiagNoOp2,       &DiagPrintf,
      &DiagWriteWideString, &DiagWriteWideChar};
  return table;
}

void StartService() {
  std::lock_guard g(Svc().mu);
  Svc().running = true;
}

// Handles still held by clients become dead. next is not reset, so after a restart new windows do
// not start again from the old numbers; the formatter also survives.
void StopService() {
  std::lock_guard g(Svc().mu);
  Svc().running = false;
  Svc().windows.clear();
}

bool ServiceRunning() {
  std::lock_guard g(Svc().mu);
  return Svc().running;
}

void SetFormatter(Formatter f) {
  std::lock_guard g(Svc().mu);
  Svc().formatter = f;
}

Reader::Reader(const char* name) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  // A Reader may come before any writer: it creates the window, and a later open of the same name
  // joins it.
  window_ = s.running ? FindOrCreate(s, Key(name)) : 0;
  if (window_) ++s.windows[window_].readers;
}

Reader::~Reader() {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  Win* win = Live(s, window_);
  // After a stop the window is already gone and there is no count to give back.
  if (win == nullptr) return;
  --win->readers;
  DropIfUnused(s, window_);
}

std::vector<std::string> Reader::Lines() const {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  Win* win = Live(s, window_);
  return win ? std::vector<std::string>(win->lines.begin(), win->lines.end())
             : std::vector<std::string>{};
}

std::string Reader::Pending() const {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  Win* win = Live(s, window_);
  return win ? win->pending : std::string();
}

// Also true before the first writer opens the window, and when the window is not live.
bool Reader::WritersGone() const {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  Win* win = Live(s, window_);
  return win == nullptr || win->refs <= 0;
}

TraceWindow::TraceWindow(const DiagInterface* table, const char* name) {
  // A newer table version is accepted; a null or older one leaves the object silent, with window_
  // at 0.
  if (table == nullptr || table->version < kDiagVersion) return;
  table_ = table;
  window_ = table->OpenWindow(name);
}

TraceWindow::~TraceWindow() {
  if (table_ != nullptr && window_ != 0) table_->ReleaseWindow(window_);
}

void TraceWindow::Write(const std::string& text) const {
  // Passed as a C string, so text after an embedded NUL is lost.
  if (table_ != nullptr && window_ != 0) table_->WriteString(window_, text.c_str());
}

// Text and line end go in one call, which the service appends under one lock, so another thread's
// text cannot land between them.
void TraceWindow::Line(const std::string& text) const { Write(text + "\n"); }

}  // namespace platform::diag
