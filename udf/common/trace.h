// The trace channel of the UDF formatters: the client side of the trace service's "VDIAG.A"
// table. Each stub binds the table on first use and does nothing when the service is absent or
// too old, so tracing never changes what a formatter does.
#pragma once

#include <cstdint>

namespace udf {

using DiagWindow = uint32_t;  // 0: no window (every call on it returns at once)

// The table the trace service publishes under "VDIAG.A": a version word (clients need at least
// 3) and its function slots in slot order (byte offsets 4 to 56 of the published table).
struct DiagInterface {
  uint32_t version;
  DiagWindow (*open_window)(const char* name);                  // 4
  uint32_t (*release_window)(DiagWindow window);                // 8
  uint32_t (*keep_lines)(DiagWindow window, uint32_t n);        // 12
  uint32_t (*write_string)(DiagWindow window, const char* s);   // 16
  uint32_t (*write_char)(DiagWindow window, uint32_t c);        // 20
  uint32_t (*write_hex8)(DiagWindow window, uint32_t v);        // 24
  uint32_t (*write_hex16)(DiagWindow window, uint32_t v);       // 28
  uint32_t (*write_hex32)(DiagWindow window, uint32_t v);       // 32
  uint32_t (*write_decimal)(DiagWindow window, int32_t v);      // 36
  uint32_t (*no_op)();                                          // 40
  uint32_t (*no_op2)();                                         // 44
  uint32_t (*printf)(DiagWindow window, const char* fmt, ...);  // 48
  uint32_t (*write_wide_string)(DiagWindow window, const char16_t* s);  // 52
  uint32_t (*write_wide_char)(DiagWindow window, char16_t c);           // 56
};

inline constexpr const char* kDiagTableName = "VDIAG.A";
inline constexpr const char* kUdfTraceWindowName = "UDF Formatter";

// How the channel finds the published table (the runtime's GetSystemProperty("VDIAG.A")).
// The runtime binding installs it; returns nullptr when nothing is published.
using DiagTableLookup = const DiagInterface* (*)(const char* name);
void SetDiagTableLookup(DiagTableLookup lookup);

// Forgets the bound table and the one-time lookup flag (a stopping module, tests).
void DiagUnbind();

DiagWindow DiagOpenWindow(const char* name);
uint32_t DiagReleaseWindow(DiagWindow window);
uint32_t DiagKeepLines(DiagWindow window, uint32_t n);
uint32_t DiagWriteString(DiagWindow window, const char* text);
uint32_t DiagWriteChar(DiagWindow window, uint32_t c);
uint32_t DiagWriteHex8(DiagWindow window, uint32_t value);
uint32_t DiagWriteHex16(DiagWindow window, uint32_t value);
uint32_t DiagWriteHex32(DiagWindow window, uint32_t value);
uint32_t DiagWriteDecimal(DiagWindow window, int32_t value);
uint32_t DiagPrintf(DiagWindow window, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
uint32_t DiagWriteWideString(DiagWindow window, const char16_t* text);
uint32_t DiagWriteWideChar(DiagWindow window, char16_t c);

}  // namespace udf
