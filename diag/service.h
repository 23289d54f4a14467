// kwdiagv's trace service: named trace windows, each keeping its most recent lines in a
// 50000-byte ring, served to writers through the "VDIAG.A" table and to user mode through the
// device controls of "\\.\KWDIAGV" (DeviceControl below). The first window, "Diagnostic
// Traces", is the main window; it names every window created and deleted.
//
// Locking: one service lock covers the window list, every window and its readers, the change
// counter and the formatting buffer, for the whole of each operation. No callback runs under it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diag/interface.h"

namespace diag {

inline constexpr uint32_t kRingBytes = 50000;
inline constexpr size_t kNameChars = 49;    // names compare over at most this many, case-blind
inline constexpr uint32_t kLineChars = 255;  // a longer line continues as the next line
inline constexpr uint32_t kFormatBytes = 1000;
inline constexpr const char* kMainWindowName = "Diagnostic Traces";

// The table's functions. A handle that is not a live window (and not kMainWindow) does nothing.
Window DiagOpenWindow(const char* name);  // null or empty: the main window; 0 when stopped
void DiagReleaseWindow(Window w);
void DiagKeepLines(Window w, uint32_t n);
void DiagWriteString(Window w, const char* text);
void DiagWriteChar(Window w, int c);  // the low byte; 10 ends the line
void DiagWriteHex8(Window w, uint32_t value);
void DiagWriteHex16(Window w, uint32_t value);
void DiagWriteHex32(Window w, uint32_t value);
void DiagWriteDecimal(Window w, int32_t value);  // unsigned decimal
void DiagNoOp();
void DiagNoOp2();
// Formats with the runtime's sprintf into the service's buffer, at most 999 characters.
void DiagPrintf(Window w, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Characters below 128 as themselves, others as '_'.
void DiagWriteWideString(Window w, const char16_t* text);
void DiagWriteWideChar(Window w, char16_t c);

const DiagInterface& GetDiagInterface();

// Publishes "VDIAG.A", opens the main window and writes "KWDIAG activated" there; false (and
// nothing started) when the name is published already.
bool StartTraceService();
// Withdraws the table and forgets every window and reader; counters start again.
void StopTraceService();
bool TraceServiceRunning();

// Device controls of "\\.\KWDIAGV": code 0x222000 + 4n, n from 0 to 20. `buffer` holds the
// input (in_length bytes) and receives the output (out_length bytes); it must be at least as
// long as the longer of the two. Returns the bytes to report, 0 for a refused request.
// `client` tells the callers apart (the device's file object; 0 for in-process callers): the
// windows a client opens through the device are counted per client, and only a reference the
// client holds can be released by it.
using Client = uintptr_t;
inline constexpr uint32_t kRequestBase = 0x222000;
inline constexpr uint32_t kRequestCount = 21;
uint32_t DeviceControl(Client client, uint32_t code, uint8_t* buffer, uint32_t in_length,
                       uint32_t out_length);
// The client closed the device: the window references and readers it still holds go.
void ClientGone(Client client);

// Reads a window in process, as the viewer does through the device: the window is created when
// it does not exist yet and lives at least as long as the reader.
class Reader {
 public:
  explicit Reader(const char* name);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  std::vector<std::string> Lines() const;  // complete lines held, oldest first
  std::string Pending() const;             // the open line
  bool WritersGone() const;                // no writer holds the window any longer

 private:
  uint32_t reader_ = 0;
};

}  // namespace diag
