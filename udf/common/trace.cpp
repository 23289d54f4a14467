// Trace stubs over the "VDIAG.A" table (see trace.h).
#include "udf/common/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace udf {

namespace {

std::atomic<DiagTableLookup> g_lookup{nullptr};
std::atomic<const DiagInterface*> g_table{nullptr};
std::atomic<bool> g_looked_up{false};

const DiagInterface* LookUp() {
  DiagTableLookup lookup = g_lookup.load();
  if (!lookup) return nullptr;
  const DiagInterface* table = lookup(kDiagTableName);
  if (!table || table->version < 3) return nullptr;
  g_table.store(table);
  return table;
}

// The table for a window call: a window of 0 traces nothing; an unbound table is looked up once
// by the window calls themselves, and a table bound later by DiagOpenWindow serves them too.
const DiagInterface* ForWindow(DiagWindow window) {
  if (window == 0) return nullptr;
  const DiagInterface* table = g_table.load();
  if (table) return table;
  if (g_looked_up.exchange(true)) return nullptr;
  return LookUp();
}

}  // namespace

void SetDiagTableLookup(DiagTableLookup lookup) { g_lookup.store(lookup); }

void DiagUnbind() {
  g_table.store(nullptr);
  g_looked_up.store(false);
}

DiagWindow DiagOpenWindow(const char* name) {
  const DiagInterface* table = g_table.load();
  if (!table) table = LookUp();
  if (!table || !table->open_window) return 0;
  return table->open_window(name);
}

#define UDF_DIAG_CALL(slot, ...)                       \
  const DiagInterface* table = ForWindow(window);      \
  if (!table || !table->slot) return 0;                \
  return table->slot(__VA_ARGS__)

uint32_t DiagReleaseWindow(DiagWindow window) { UDF_DIAG_CALL(release_window, window); }
uint32_t DiagKeepLines(DiagWindow window, uint32_t n) { UDF_DIAG_CALL(keep_lines, window, n); }
uint32_t DiagWriteString(DiagWindow window, const char* text) {
  UDF_DIAG_CALL(write_string, window, text);
}
uint32_t DiagWriteChar(DiagWindow window, uint32_t c) { UDF_DIAG_CALL(write_char, window, c); }
uint32_t DiagWriteHex8(DiagWindow window, uint32_t v) { UDF_DIAG_CALL(write_hex8, window, v); }
uint32_t DiagWriteHex16(DiagWindow window, uint32_t v) { UDF_DIAG_CALL(write_hex16, window, v); }
uint32_t DiagWriteHex32(DiagWindow window, uint32_t v) { UDF_DIAG_CALL(write_hex32, window, v); }
uint32_t DiagWriteDecimal(DiagWindow window, int32_t v) {
  UDF_DIAG_CALL(write_decimal, window, v);
}
uint32_t DiagWriteWideString(DiagWindow window, const char16_t* text) {
  UDF_DIAG_CALL(write_wide_string, window, text);
}
uint32_t DiagWriteWideChar(DiagWindow window, char16_t c) {
  UDF_DIAG_CALL(write_wide_char, window, c);
}

#undef UDF_DIAG_CALL

uint32_t DiagPrintf(DiagWindow window, const char* format, ...) {
  const DiagInterface* table = ForWindow(window);
  if (!table || !table->write_string) return 0;
  // The text is formatted here and handed over whole, so that the service never walks a
  // variable argument list that crossed a module boundary.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return table->write_string(window, line);
}

}  // namespace udf
