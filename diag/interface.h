// The trace service's table as its writers see it: "VDIAG.A" holds a version word and the
// service's functions by slot. Writers that find no table (or one older than version 3) write
// nothing; TraceWindow wraps that for a client that keeps one window open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace diag {

// A window handle as it crosses the table and the device: opaque, 0 is no window and
// kMainWindow stands for the main window.
using Window = uint32_t;
inline constexpr Window kMainWindow = 0xFFFFFFFF;

inline constexpr uint32_t kDiagVersion = 3;
inline constexpr const char* kDiagTableName = "VDIAG.A";

// The table: slot n at pointer-sized entry n, as byte offset 4n of the 32-bit table.
struct DiagInterface {
  uint32_t version;
  uint32_t reserved;
  Window (*OpenWindow)(const char*);                 // 4
  void (*ReleaseWindow)(Window);                     // 8
  void (*KeepLines)(Window, uint32_t);               // 12
  void (*WriteString)(Window, const char*);          // 16
  void (*WriteChar)(Window, int);                    // 20
  void (*WriteHex8)(Window, uint32_t);               // 24
  void (*WriteHex16)(Window, uint32_t);              // 28
  void (*WriteHex32)(Window, uint32_t);              // 32
  void (*WriteDecimal)(Window, int32_t);             // 36
  void (*NoOp)();                                    // 40
  void (*NoOp2)();                                   // 44
  void (*Printf)(Window, const char*, ...);          // 48
  void (*WriteWideString)(Window, const char16_t*);  // 52
  void (*WriteWideChar)(Window, char16_t);           // 56
};
static_assert(offsetof(DiagInterface, OpenWindow) == 1 * sizeof(void*));
static_assert(offsetof(DiagInterface, Printf) == 12 * sizeof(void*));
static_assert(offsetof(DiagInterface, WriteWideChar) == 14 * sizeof(void*));

// A client's trace window: opened through a table found by name (or null, which silences it)
// and released with the object.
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

}  // namespace diag
