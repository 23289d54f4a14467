// The trace channel of the UDF formatters: the client side of the trace service's "VDIAG.A"
// table. Each stub binds the table on first use and does nothing when the service is absent or
// too old, so tracing never changes what a formatter does.
#pragma once

#include <cstdint>

#include "diag/interface.h"

namespace udf {

using DiagWindow = diag::Window;  // 0: no window (every call on it returns at once)

// The table the trace service publishes under "VDIAG.A": a version word (clients need at least
// 3) and its function slots in slot order.
using DiagInterface = diag::DiagInterface;

inline constexpr const char* kDiagTableName = diag::kDiagTableName;
inline constexpr const char* kUdfTraceWindowName = "UDF Formatter";

// How the channel finds the published table: the runtime's name service by default; tests may
// install another lookup (nullptr restores the default). Returns nullptr when nothing is
// published.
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
