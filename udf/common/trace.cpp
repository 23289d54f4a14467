// Trace stubs over the "VDIAG.A" table (see trace.h).
#include "udf/common/trace.h"

#include "runtime/trace.h"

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
  const DiagInterface* table = lookup ? lookup(kDiagTableName) : runtime::BindDiag();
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
  if (!table || !table->OpenWindow) return 0;
  return table->OpenWindow(name);
}

namespace {

// Calls a window slot of the bound table with the window and the arguments unchanged.
template <typename Slot, typename... Args>
uint32_t WindowCall(DiagWindow window, Slot DiagInterface::*slot, Args... args) {
  const DiagInterface* table = ForWindow(window);
  if (!table || !(table->*slot)) return 0;
  (table->*slot)(window, args...);
  return 0;
}

}  // namespace

uint32_t DiagReleaseWindow(DiagWindow window) {
  return WindowCall(window, &DiagInterface::ReleaseWindow);
}
uint32_t DiagKeepLines(DiagWindow window, uint32_t n) {
  return WindowCall(window, &DiagInterface::KeepLines, n);
}
uint32_t DiagWriteString(DiagWindow window, const char* text) {
  return WindowCall(window, &DiagInterface::WriteString, text);
}
uint32_t DiagWriteChar(DiagWindow window, uint32_t c) {
  return WindowCall(window, &DiagInterface::WriteChar, static_cast<int>(c));
}
uint32_t DiagWriteHex8(DiagWindow window, uint32_t v) {
  return WindowCall(window, &DiagInterface::WriteHex8, v);
}
uint32_t DiagWriteHex16(DiagWindow window, uint32_t v) {
  return WindowCall(window, &DiagInterface::WriteHex16, v);
}
uint32_t DiagWriteHex32(DiagWindow window, uint32_t v) {
  return WindowCall(window, &DiagInterface::WriteHex32, v);
}
uint32_t DiagWriteDecimal(DiagWindow window, int32_t v) {
  return WindowCall(window, &DiagInterface::WriteDecimal, v);
}
uint32_t DiagWriteWideString(DiagWindow window, const char16_t* text) {
  return WindowCall(window, &DiagInterface::WriteWideString, text);
}
uint32_t DiagWriteWideChar(DiagWindow window, char16_t c) {
  return WindowCall(window, &DiagInterface::WriteWideChar, c);
}

uint32_t DiagPrintf(DiagWindow window, const char* format, ...) {
  const DiagInterface* table = ForWindow(window);
  if (!table || !table->WriteString) return 0;
  // The text is formatted here and handed over whole, so that the service never walks a
  // variable argument list that crossed a module boundary.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  table->WriteString(window, line);
  return 0;
}

}  // namespace udf
