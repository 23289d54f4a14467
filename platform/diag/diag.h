// Stand-in for the trace service: named trace windows that components write lines to, captured
// in memory so that tests (and a viewer) can read them.
//
// Components find the service's table, the DiagInterface, under the name "VDIAG.A" (version 3)
// and call it by slot; with the table absent, or a window handle of 0, every write does nothing.
// TraceWindow wraps that for a client. Each window keeps a ring of at most 50000 bytes of lines;
// a window lives while it is referenced by writers (DiagOpenWindow / DiagReleaseWindow) or held
// by a Reader.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::diag {

using Window = uint32_t;  // 0 is no window

inline constexpr uint32_t kDiagVersion = 3;
inline constexpr const char* kDiagTableName = "VDIAG.A";
inline constexpr size_t kRingBytes = 50000;
inline constexpr size_t kNameChars = 49;  // window names compare over at most this many

// The service's functions (the table's slots). Calls with a window that is not live do nothing.
Window DiagOpenWindow(const char* name);  // null or empty: the main window; 0 when stopped
void DiagReleaseWindow(Window w);
void DiagKeepLines(Window w, uint32_t n);
void DiagWriteString(Window w, const char* text);
void DiagWriteChar(Window w, int c);  // 10 ends a line
void DiagWriteHex8(Window w, uint32_t value);
void DiagWriteHex16(Window w, uint32_t value);
void DiagWriteHex32(Window w, uint32_t value);
void DiagWriteDecimal(Window w, int32_t value);
void DiagNoOp();
void DiagNoOp2();
// Formats with the installed formatter (the runtime's bounded sprintf) and appends the result.
void DiagPrintf(Window w, const char* format, ...);
// Characters below 128 as themselves, others as '_'.
void DiagWriteWideString(Window w, const char16_t* text);
void DiagWriteWideChar(Window w, char16_t c);

// The table: slot n at pointer-sized entry n, as byte offset 4n of the 32-bit table.
struct DiagInterface {
  uint32_t version;
  uint32_t reserved;
  Window (*OpenWindow)(const char*);             // 4
  void (*ReleaseWindow)(Window);                 // 8
  void (*KeepLines)(Window, uint32_t);           // 12
  void (*WriteString)(Window, const char*);      // 16
  void (*WriteChar)(Window, int);                // 20
  void (*WriteHex8)(Window, uint32_t);           // 24
  void (*WriteHex16)(Window, uint32_t);          // 28
  void (*WriteHex32)(Window, uint32_t);          // 32
  void (*WriteDecimal)(Window, int32_t);         // 36
  void (*NoOp)();                                // 40
  void (*NoOp2)();                               // 44
  void (*Printf)(Window, const char*, ...);      // 48
  void (*WriteWideString)(Window, const char16_t*);  // 52
  void (*WriteWideChar)(Window, char16_t);       // 56
};
static_assert(offsetof(DiagInterface, OpenWindow) == 1 * sizeof(void*));
static_assert(offsetof(DiagInterface, Printf) == 12 * sizeof(void*));
static_assert(offsetof(DiagInterface, WriteWideChar) == 14 * sizeof(void*));

const DiagInterface& GetDiagInterface();

// The service runs between Start and Stop (Stop forgets every window).
void StartService();
void StopService();
bool ServiceRunning();

// The formatter DiagPrintf uses: writes at most size - 1 characters and a NUL.
using Formatter = int (*)(char* buffer, uint32_t size, const char* format, va_list args);
void SetFormatter(Formatter f);

// Keeps a window alive and reads what was written to it.
class Reader {
 public:
  explicit Reader(const char* name);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Complete lines, oldest first.
  std::vector<std::string> Lines() const;
  // The text of the line not ended yet.
  std::string Pending() const;
  // True when no writer holds the window any longer (every DiagOpenWindow was released).
  bool WritersGone() const;

 private:
  Window window_;
};

// A client's trace window: opened through a table found by name (or null, which silences it).
class TraceWindow {
 public:
  TraceWindow() = default;
  TraceWindow(const DiagInterface* table, const char* name);
  ~TraceWindow();
  TraceWindow(const TraceWindow&) = delete;
  TraceWindow& operator=(const TraceWindow&) = delete;
  bool live() const { return window_ != 0; }
  void Write(const std::string& text) const;  // appends text as it is
  void Line(const std::string& text) const;   // appends text and ends the line

 private:
  const DiagInterface* table_ = nullptr;
  Window window_ = 0;
};

}  // namespace platform::diag
