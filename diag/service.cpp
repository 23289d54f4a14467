// The trace windows, their rings and readers, the table and the device controls.
#include "diag/service.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "diag/screen.h"
#include "platform/core/bytes.h"
#include "runtime/names.h"
#include "runtime/strings.h"

namespace diag {

namespace {

// Keeps named windows of trace text, each a ring of length-prefixed lines, and serves them to
// in-process writers, device clients and readers. Text from the Diag functions or DeviceControl
// reaches AppendLocked, which fills the open line and drops the oldest ones; FindLine and
// ReadLineLocked fetch lines back by number. Writers are counted in refs and readers stand in a
// list, and DeleteIfUnused removes a window once both are empty. The shared state sits in the one
// Service behind Svc(); the Locked helpers expect its mutex to be held already, and it is not
// recursive.
constexpr uint32_t kWindowSignature = 0x47414944;  // "DIAG"
constexpr uint32_t kReaderSignature = 0x46455244;  // "DREF"

// A reader's entry in its window's list. Handle 0 is never given out, and owner lets ClientGone
// find what a departed client left open.
struct DiagRef {
  uint32_t signature = kReaderSignature;
  uint32_t handle = 0;
  Client owner = 0;
};

// One trace window. Ring format: each line is a length byte followed by its characters; the
// byte of position p is ring[p mod 50000]. Positions are kept 64-bit so they never wrap.
struct DiagWindow {
  uint32_t signature = kWindowSignature;
  uint32_t first_line = 0;
  // Position of the oldest held line's length byte, as open_pos is for the open line. The bytes
  // from here to the end of the open line's text stay below 50000.
  uint64_t first_pos = 0;
  uint32_t open_line = 0;
  uint64_t open_pos = 0;
  // The line FindLine last reached, kept so that reading in order moves one line at a time. It may
  // fall behind first_line; FindLine then restarts it.
  uint32_t cursor_line = 0;
  uint64_t cursor_pos = 0;
  char name[kNameChars + 1] = {};
  // The zero fill matters: byte 0 is the first open line's length, so a new window starts with an
  // empty open line.
  uint8_t ring[kRingBytes] = {};
  uint32_t id = 0;
  std::vector<DiagRef> readers;
  uint32_t refs = 1;

  uint8_t& At(uint64_t p) { return ring[p % kRingBytes]; }
  uint32_t OpenLength() { return At(open_pos); }
};

struct Service {
  std::mutex mu;
  bool running = false;
  std::vector<std::unique_ptr<DiagWindow>> windows;  // creation order
  // Goes up by one when a window is created or deleted, so a client can poll it to learn when its
  // list of windows is stale.
  uint32_t change_count = 0;
  DiagWindow* main = nullptr;
  uint32_t next_id = 1;
  uint32_t next_reader = 1;
  char text[kFormatBytes] = {};
  // Window references taken through the device, per client and window id.
  std::map<Client, std::map<uint32_t, uint32_t>> client_refs;
};

// The instance is never deleted, so it stays usable for calls made while static objects are being
// destroyed.
Service& Svc() {
  static Service* s = new Service;
  return *s;
}

// Folds only the letters a to z and stops after 49 characters, so longer names that share their
// first 49 count as equal.
bool SameName(const char* a, const char* b) {
  for (size_t i = 0; i < kNameChars; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
  return true;
}

DiagWindow* ById(Service& s, uint32_t id) {
  for (auto& w : s.windows)
    if (w->id == id && w->signature == kWindowSignature) return w.get();
  return nullptr;
}

DiagWindow* Resolve(Service& s, Window w) {
  if (!s.running || w == 0) return nullptr;
  if (w == kMainWindow) return s.main;
  return ById(s, w);
}

// Drops the oldest lines until the held text ends before position p within one ring.
void MakeRoom(DiagWindow& w, uint64_t p) {
  // A line's length byte is the only way to the next line, so this must run before new bytes
  // overwrite it. With first_pos 0, p 50000 and a first length of 5, first_pos becomes 6 and the
  // loop stops at 49994. A line takes at most 256 bytes, so the open line is never dropped.
  while (p - w.first_pos >= kRingBytes) {
    w.first_pos += 1 + w.At(w.first_pos);
    ++w.first_line;
  }
}

void CloseLine(DiagWindow& w) {
  uint64_t next = w.open_pos + 1 + w.OpenLength();
  // With open_pos 100 and length 5, next is 106. Room is made before that byte is zeroed, because
  // it may still be the oldest line's length byte.
  MakeRoom(w, next + 1);
  w.At(next) = 0;
  ++w.open_line;
  w.open_pos = next;
}

void AppendLocked(DiagWindow& w, const char* text, size_t n) {
  // The main window's text is echoed on the second screen first.
  if (&w == Svc().main) ScreenWrite(text, n);
  while (n > 0) {
    if (*text == '\n') {
      ++text;
      --n;
      CloseLine(w);
      continue;
    }
    // k ends up at least 1: a leading newline was handled above, the ring's tail has at least one
    // byte and the open line is never full here. The loop therefore always advances.
    const void* nl = std::memchr(text, '\n', n);
    size_t k = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : n;
    uint32_t length = w.OpenLength();
    uint64_t end = w.open_pos + 1 + length;
    // memcpy cannot wrap, so a copy stops at the ring's physical end. With end at offset 49990, k
    // is at most 10 and the rest follows from offset 0 in the next pass.
    k = std::min<size_t>(k, kRingBytes - end % kRingBytes);
    k = std::min<size_t>(k, kLineChars - length);
    MakeRoom(w, end + k);
    std::memcpy(&w.At(end), text, k);
    w.At(w.open_pos) = static_cast<uint8_t>(length + k);
    text += k;
    n -= k;
    // A full line closes at once, which keeps the open length below 255. From an empty line, 300
    // characters give a line of 255 and an open line of 45; 255 characters and a newline give the
    // full line and then an empty one.
    if (length + k == kLineChars) CloseLine(w);
  }
}

void Append(Window handle, const char* text, size_t n) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  if (DiagWindow* w = Resolve(s, handle)) AppendLocked(*w, text, n);
}

void Append(Window handle, const std::string& text) { Append(handle, text.data(), text.size()); }

void Announce(Service& s, const char* what, const DiagWindow& w) {
  if (s.main == nullptr) return;
  std::string line = std::string(what) + " _DIAGWINDOW(" + w.name + ")\n";
  AppendLocked(*s.main, line.data(), line.size());
}

// The line `n` when it is held, walking from the cursor; null otherwise.
bool FindLine(DiagWindow& w, uint32_t n, uint64_t* pos) {
  // The unsigned differences check both ends at once. With first_line 10 and open_line 20, n = 5
  // wraps to a huge value and fails, as does 21; 20, the open line, passes.
  if (n - w.first_line > w.open_line - w.first_line) return false;
  // Lines link forward only, so the walk restarts when n lies before the cursor. A cursor on a
  // dropped line wraps to a large difference and restarts too, so no overwritten length byte is
  // followed.
  if (w.cursor_line - w.first_line > n - w.first_line) {
    w.cursor_line = w.first_line;
    w.cursor_pos = w.first_pos;
  }
  while (w.cursor_line != n) {
    w.cursor_pos += 1 + w.At(w.cursor_pos);
    ++w.cursor_line;
  }
  *pos = w.cursor_pos;
  return true;
}

uint32_t ReadLineLocked(DiagWindow& w, uint32_t line, uint32_t offset, uint32_t max, uint8_t* out) {
  uint64_t pos;
  if (!FindLine(w, line, &pos)) return 0;
  uint32_t length = w.At(pos);
  // Also keeps length - offset from wrapping. A missing line and an empty one both give 0; only
  // the line numbers from ReaderStateLocked tell them apart.
  if (offset >= length) return 0;
  uint32_t count = std::min(length - offset, max);
  for (uint32_t i = 0; i < count; ++i) out[i] = w.At(pos + 1 + offset + i);
  return count;
}

Window OpenLocked(Service& s, const char* name) {
  if (!s.running) return 0;
  char key[kNameChars + 1] = {};
  const char* source = (name == nullptr || *name == 0) ? kMainWindowName : name;
  // Copies at most 49 characters into the zeroed 50-byte key, so the last byte stays NUL and the
  // name is cut where SameName stops comparing.
  std::strncpy(key, source, kNameChars);
  for (auto& w : s.windows) {
    if (w->signature == kWindowSignature && SameName(w->name, key)) {
      ++w->refs;
      return w->id;
    }
  }
  std::unique_ptr<DiagWindow> w(new (std::nothrow) DiagWindow);
  if (!w) return 0;
  std::memcpy(w->name, key, sizeof key);
  w->id = s.next_id++;
  s.windows.push_back(std::move(w));
  ++s.change_count;
  Announce(s, "new", *s.windows.back());
  return s.windows.back()->id;
}

// Destroys w when neither writers nor readers are left, so callers must not use it afterwards.
void DeleteIfUnused(Service& s, DiagWindow* w) {
  if (w->refs != 0 || !w->readers.empty()) return;
  // The name is read from the window, so this has to come before the erase. The main window's own
  // end is not announced.
  if (w != s.main) Announce(s, "delete", *w);
  ++s.change_count;
  w->signature = 0;
  // Cleared before the window is freed, so that Resolve and Announce see null.
  if (s.main == w) s.main = nullptr;
  s.windows.erase(std::find_if(s.windows.begin(), s.windows.end(),
                               [w](const auto& p) { return p.get() == w; }));
}

void ReleaseLocked(Service& s, DiagWindow* w) {
  // A window kept by readers alone already has refs 0, and a further release must not wrap the
  // count.
  if (w == nullptr || w->refs == 0) return;
  --w->refs;
  DeleteIfUnused(s, w);
}

uint32_t OpenReaderLocked(Service& s, uint32_t id, Client owner) {
  DiagWindow* w = s.running ? ById(s, id) : nullptr;
  if (w == nullptr) return 0;
  uint32_t handle = s.next_reader++;
  // Zero is skipped when the counter wraps, because it means no reader.
  if (handle == 0) handle = s.next_reader++;
  w->readers.insert(w->readers.begin(), DiagRef{kReaderSignature, handle, owner});
  return handle;
}

// The window whose reader list holds `handle`, and the reader's place in it.
DiagWindow* ReaderWindow(Service& s, uint32_t handle, size_t* index) {
  if (handle == 0) return nullptr;
  for (auto& w : s.windows) {
    if (w->signature != kWindowSignature) continue;
    for (size_t i = 0; i < w->readers.size(); ++i) {
      if (w->readers[i].handle == handle && w->readers[i].signature == kReaderSignature) {
        *index = i;
        return w.get();
      }
    }
  }
  return nullptr;
}

void CloseReaderLocked(Service& s, uint32_t handle) {
  size_t i;
  DiagWindow* w = ReaderWindow(s, handle, &i);
  if (w == nullptr) return;
  w->readers.erase(w->readers.begin() + static_cast<std::ptrdiff_t>(i));
  DeleteIfUnused(s, w);
}

// First held line, open line, open line's length, writers gone.
void ReaderStateLocked(Service& s, uint32_t handle, uint32_t out[4]) {
  size_t i;
  DiagWindow* w = ReaderWindow(s, handle, &i);
  if (w == nullptr) {
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    return;
  }
  out[0] = w->first_line;
  out[1] = w->open_line;
  out[2] = w->OpenLength();
  out[3] = w->refs == 0 ? 1 : 0;
}

// Fills the digits from the right, four bits at a time: 0x12 with 8 digits gives 00000012. Bits
// above the requested digits are lost.
std::string Hex(uint32_t v, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kDigits[v & 0xF];
  return s;
}

char Narrow(char16_t c) { return c < 128 ? static_cast<char>(c) : '_'; }

// The text of a device request: from `offset` up to its NUL or the end of the input.
std::string InputText(const uint8_t* buffer, uint32_t in_length, uint32_t offset) {
  // Without this check in_length - offset could wrap and strnlen would run past the input.
  if (in_length <= offset) return {};
  const char* p = reinterpret_cast<const char*>(buffer + offset);
  return std::string(p, strnlen(p, in_length - offset));
}

std::u16string InputWideText(const uint8_t* buffer, uint32_t in_length, uint32_t offset) {
  std::u16string text;
  // Takes whole 16-bit units only: from offset 4 with 21 bytes of input it reads eight characters,
  // at 4 to 18, and leaves the odd last byte.
  for (uint32_t at = offset; at + 2 <= in_length; at += 2) {
    char16_t c = platform::Get16(buffer, at);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

}  // namespace

Window DiagOpenWindow(const char* name) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  return OpenLocked(s, name);
}

void DiagReleaseWindow(Window w) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  ReleaseLocked(s, Resolve(s, w));
}

void DiagKeepLines(Window handle, uint32_t n) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  DiagWindow* w = Resolve(s, handle);
  if (w == nullptr || n > w->open_line) return;
  uint32_t line = w->open_line - n;
  uint64_t pos;
  // Fails when fewer than n complete lines are held, and then nothing is dropped. n = 0 finds the
  // open line, so the complete lines go and the pending text stays.
  if (!FindLine(*w, line, &pos)) return;
  w->first_line = line;
  w->first_pos = pos;
}

void DiagWriteString(Window w, const char* text) {
  if (text != nullptr) Append(w, text, std::strlen(text));
}

void DiagWriteChar(Window w, int c) {
  char ch = static_cast<char>(c);
  Append(w, &ch, 1);
}

void DiagWriteHex8(Window w, uint32_t value) { Append(w, Hex(value & 0xFF, 2)); }
void DiagWriteHex16(Window w, uint32_t value) { Append(w, Hex(value & 0xFFFF, 4)); }
void DiagWriteHex32(Window w, uint32_t value) { Append(w, Hex(value, 8)); }
void DiagWriteDecimal(Window w, int32_t value) {
  // The cast prints a negative value in its unsigned 32-bit form: -42 becomes 4294967254.
  Append(w, std::to_string(static_cast<uint32_t>(value)));
}
void DiagNoOp() {}
void DiagNoOp2() {}

void DiagPrintf(Window handle, const char* format, ...) {
  if (format == nullptr) return;
  Service& s = Svc();
  std::lock_guard g(s.mu);
  DiagWindow* w = Resolve(s, handle);
  if (w == nullptr) return;
  // The buffer is the service's own, so it is formatted under the lock and never past its end.
  va_list args;
  va_start(args, format);
  runtime::vsprintf(s.text, kFormatBytes, format, args);
  va_end(args);
  s.text[kFormatBytes - 1] = 0;
  AppendLocked(*w, s.text, std::strlen(s.text));
}

void DiagWriteWideString(Window w, const char16_t* text) {
  if (text == nullptr) return;
  char piece[20];
  size_t n = 0;
  for (const char16_t* p = text; *p; ++p) {
    piece[n++] = Narrow(*p);
    if (n == sizeof piece) {
      Append(w, piece, n);
      n = 0;
    }
  }
  if (n > 0) Append(w, piece, n);
}

void DiagWriteWideChar(Window w, char16_t c) {
  char ch = Narrow(c);
  Append(w, &ch, 1);
}

const DiagInterface& GetDiagInterface() {
  // Entries are matched to DiagInterface by position, so their order must follow its members.
  static const DiagInterface table = {
      kDiagVersion,         0,
      &DiagOpenWindow,      &DiagReleaseWindow, &DiagKeepLines,  &DiagWriteString,
      &DiagWriteChar,       &DiagWriteHex8,     &DiagWriteHex16, &DiagWriteHex32,
      &DiagWriteDecimal,    &DiagNoOp,          &DiagNoOp2,      &DiagPrintf,
      &DiagWriteWideString, &DiagWriteWideChar};
  return table;
}

bool StartTraceService() {
  Service& s = Svc();
  {
    std::lock_guard g(s.mu);
    if (s.running || runtime::GetSystemProperty(kDiagTableName) != 0) return false;
    // OpenLocked refuses while running is false, so the flag goes up first and comes down again if
    // the window cannot be made.
    s.running = true;
    // The service keeps this reference itself, so paired opens and releases by writers leave the
    // main window in place.
    Window main = OpenLocked(s, kMainWindowName);
    s.main = ById(s, main);
    if (s.main == nullptr) {
      s.running = false;
      return false;
    }
    const char* hello = "KWDIAG activated\n";
    AppendLocked(*s.main, hello, std::strlen(hello));
  }
  // Called with the lock released, because the failure path runs StopTraceService, which takes the
  // same mutex.
  if (!runtime::PublishTable(kDiagTableName, const_cast<DiagInterface*>(&GetDiagInterface()),
                             sizeof(DiagInterface))) {
    StopTraceService();
    return false;
  }
  return true;
}

void StopTraceService() {
  runtime::WithdrawTable(kDiagTableName);
  Service& s = Svc();
  std::lock_guard g(s.mu);
  s.running = false;
  s.main = nullptr;
  s.windows.clear();
  // Ids start again from 1, so counts kept by id must not outlive their windows.
  s.client_refs.clear();
  s.change_count = 0;
  s.next_id = 1;
  s.next_reader = 1;
  ScreenReset();
}

bool TraceServiceRunning() {
  std::lock_guard g(Svc().mu);
  return Svc().running;
}

uint32_t DeviceControl(Client client, uint32_t code, uint8_t* b, uint32_t in_length,
                       uint32_t out_length) {
  if (code < kRequestBase || (code - kRequestBase) % 4 != 0) return 0;
  uint32_t n = (code - kRequestBase) / 4;
  // The 16-byte minimum lets the requests read the fixed fields at offsets 0 to 15, and request 5
  // write its four words, without further checks. For example, code 0x222028 gives n = 10.
  if (n >= kRequestCount || n == 17 || n == 18 || in_length < 16 || out_length < 16) return 0;
  Service& s = Svc();
  // The buffer is both input and output, so fields must be read before the answer is written.
  // Requests 4 to 6 take this word as a reader handle.
  Window window = platform::Get32(b, 0);
  switch (n) {
    case 0: platform::Put32(b, 0, kDiagVersion); return out_length;
    case 1: {
      std::lock_guard g(s.mu);
      platform::Put32(b, 0, s.change_count);
      return out_length;
    }
    case 2: {
      uint32_t index = platform::Get32(b, 0), room = platform::Get32(b, 4);
      // The id takes the first 4 bytes, and out_length is at least 16, so the subtraction cannot
      // wrap. With 64 bytes of output, room may be up to 60.
      if (room > out_length - 4) return 0;
      std::lock_guard g(s.mu);
      const DiagWindow* w = (s.running && index < s.windows.size()) ? s.windows[index].get() : nullptr;
      platform::Put32(b, 0, w ? w->id : 0);
      if (w != nullptr && room > 0) {
        size_t length = std::min<size_t>(std::strlen(w->name), room - 1);
        std::memcpy(b + 4, w->name, length);
        b[4 + length] = 0;
      }
      return out_length;
    }
    case 3: {
      std::lock_guard g(s.mu);
      platform::Put32(b, 0, OpenReaderLocked(s, window, client));
      return out_length;
    }
    case 4: {
      std::lock_guard g(s.mu);
      CloseReaderLocked(s, window);
      return out_length;
    }
    case 5: {
      uint32_t state[4];
      std::lock_guard g(s.mu);
      ReaderStateLocked(s, window, state);
      for (int i = 0; i < 4; ++i) platform::Put32(b, 4 * i, state[i]);
      return out_length;
    }
    case 6: {
      uint32_t line = platform::Get32(b, 4), offset = platform::Get32(b, 8), max = platform::Get32(b, 12);
      if (max > out_length) return 0;
      std::lock_guard g(s.mu);
      size_t i;
      DiagWindow* w = ReaderWindow(s, window, &i);
      // Reports the bytes copied, not out_length; 0 also stands for an empty line or an unknown
      // reader.
      return w ? ReadLineLocked(*w, line, offset, max, b) : 0;
    }
    case 7: {
      std::string name = InputText(b, in_length, 0);
      std::lock_guard g(s.mu);
      Window opened = OpenLocked(s, name.c_str());
      // Counts this client's opens, so that request 8 and ClientGone can give back exactly as
      // many.
      if (opened != 0) ++s.client_refs[client][opened];
      platform::Put32(b, 0, opened);
      return out_length;
    }
    case 8: {
      // A client gives back only a reference it took: the others' writers keep their window.
      std::lock_guard g(s.mu);
      DiagWindow* w = Resolve(s, window);
      if (w == nullptr) return out_length;
      auto held = s.client_refs.find(client);
      if (held == s.client_refs.end()) return out_length;
      // Counts are kept under the real id, so a release through kMainWindow matches opens that
      // returned the main window's id.
      auto count = held->second.find(w->id);
      if (count == held->second.end()) return out_length;
      if (--count->second == 0) held->second.erase(count);
      ReleaseLocked(s, w);
      return out_length;
    }
    // Requests from here on take no lock in this function: the functions they call lock the mutex
    // themselves, and one thread must not lock it twice.
    case 9: DiagKeepLines(window, platform::Get32(b, 4)); return out_length;
    case 10: {
      std::string text = InputText(b, in_length, 4);
      Append(window, text);
      return out_length;
    }
    case 11: DiagWriteChar(window, b[4]); return out_length;
    case 12: DiagWriteHex8(window, b[4]); return out_length;
    case 13: DiagWriteHex16(window, platform::Get16(b, 4)); return out_length;
    case 14: DiagWriteHex32(window, platform::Get32(b, 4)); return out_length;
    case 15: DiagWriteDecimal(window, static_cast<int32_t>(platform::Get32(b, 4))); return out_length;
    case 16: return out_length;
    case 19: {
      std::u16string text = InputWideText(b, in_length, 4);
      DiagWriteWideString(window, text.c_str());
      return out_length;
    }
    case 20: DiagWriteWideChar(window, platform::Get16(b, 4)); return out_length;
    default: return 0;
  }
}

void ClientGone(Client client) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  auto held = s.client_refs.find(client);
  if (held != s.client_refs.end()) {
    for (auto [id, count] : held->second) {
      for (; count > 0; --count) ReleaseLocked(s, ById(s, id));
    }
    s.client_refs.erase(held);
  }
  // Handles are gathered first, because CloseReaderLocked changes the reader lists and may erase
  // windows, which would invalidate the iteration.
  std::vector<uint32_t> readers;
  for (auto& w : s.windows)
    for (const DiagRef& r : w->readers)
      if (r.owner == client) readers.push_back(r.handle);
  for (uint32_t r : readers) CloseReaderLocked(s, r);
}

// Opens the window as a writer so that it exists, adds the reader, then drops the writer's
// reference. Releasing first would delete a window just created. When the service is stopped,
// reader_ stays 0 and the other methods find no window.
Reader::Reader(const char* name) {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  Window w = OpenLocked(s, name);
  if (w == 0) return;
  reader_ = OpenReaderLocked(s, w, 0);
  ReleaseLocked(s, ById(s, w));
}

Reader::~Reader() {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  CloseReaderLocked(s, reader_);
}

std::vector<std::string> Reader::Lines() const {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  size_t i;
  DiagWindow* w = ReaderWindow(s, reader_, &i);
  std::vector<std::string> lines;
  if (w == nullptr) return lines;
  uint8_t text[kLineChars];
  // The lock covers the whole loop, so no line can be dropped between reading first_line and
  // copying the text.
  for (uint32_t line = w->first_line; line != w->open_line; ++line) {
    uint32_t n = ReadLineLocked(*w, line, 0, kLineChars, text);
    lines.emplace_back(reinterpret_cast<const char*>(text), n);
  }
  return lines;
}

std::string Reader::Pending() const {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  size_t i;
  DiagWindow* w = ReaderWindow(s, reader_, &i);
  if (w == nullptr) return {};
  uint8_t text[kLineChars];
  uint32_t n = ReadLineLocked(*w, w->open_line, 0, kLineChars, text);
  return std::string(reinterpret_cast<const char*>(text), n);
}

bool Reader::WritersGone() const {
  Service& s = Svc();
  std::lock_guard g(s.mu);
  uint32_t state[4];
  ReaderStateLocked(s, reader_, state);
  // Also true when the reader has no window, because ReaderStateLocked reports that as writers
  // gone.
  return state[3] != 0;
}

}  // namespace diag
