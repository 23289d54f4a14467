// Trace writers over the "VDIAG.A" table.
#include "host/trace_client.h"

#include <mutex>

#include "diag/interface.h"
#include "runtime/trace.h"

namespace host {
namespace {

using diag::DiagInterface;

std::mutex g_mu;
// Set even when the lookup fails, so that a missing table is searched for once and not again on
// each write.
bool g_looked_up = false;
const DiagInterface* g_table = nullptr;

const DiagInterface* Table(uint32_t window) {
  // Window 0 leaves before the lock and the lookup, so writes without a window cost no bind.
  if (window == 0) return nullptr;
  std::lock_guard lock(g_mu);
  if (!g_looked_up) {
    g_looked_up = true;
    g_table = runtime::BindDiag();
  }
  return g_table;
}

}  // namespace

uint32_t DiagOpenWindow(const char* name) {
  const DiagInterface* t;
  {
    std::lock_guard lock(g_mu);
    // A null table is bound again here even after a failed lookup; the writers then use whatever
    // this open found.
    if (g_table == nullptr) g_table = runtime::BindDiag();
    g_looked_up = true;
    t = g_table;
  }
  return (t != nullptr && t->OpenWindow != nullptr) ? t->OpenWindow(name) : 0;
}

void DiagReleaseWindow(uint32_t window) {
  const DiagInterface* t = Table(window);
  if (t != nullptr && t->ReleaseWindow != nullptr) t->ReleaseWindow(window);
}

void DiagWriteString(uint32_t window, const char* text) {
  const DiagInterface* t = Table(window);
  if (t != nullptr && t->WriteString != nullptr) t->WriteString(window, text);
}

void DiagWriteChar(uint32_t window, uint32_t c) {
  const DiagInterface* t = Table(window);
  if (t != nullptr && t->WriteChar != nullptr) t->WriteChar(window, static_cast<int>(c));
}

void DiagWriteDecimal(uint32_t window, int32_t value) {
  const DiagInterface* t = Table(window);
  if (t != nullptr && t->WriteDecimal != nullptr) t->WriteDecimal(window, value);
}

void ResetTraceClient() {
  std::lock_guard lock(g_mu);
  // Both are cleared together: with g_looked_up left true the writers would stay silent until the
  // next open.
  g_table = nullptr;
  g_looked_up = false;
}

}  // namespace host
