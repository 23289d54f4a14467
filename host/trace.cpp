// Ring of the host's trace lines.
#include "host/trace.h"

#include <deque>
#include <mutex>

#include "diag/interface.h"
#include "host/trace_client.h"

namespace host {
namespace {

constexpr size_t kMaxLines = 256;
std::mutex g_mu;
std::deque<std::string> g_lines;

}  // namespace

void HostTrace(const std::string& line) {
  {
    // The inner scope releases g_mu before the trace service is called, so a slow write there does
    // not hold up readers of the ring.
    std::lock_guard g(g_mu);
    // At 256 lines the oldest goes first, so the ring never exceeds kMaxLines.
    if (g_lines.size() == kMaxLines) g_lines.pop_front();
    g_lines.push_back(line);
  }
  DiagWriteString(diag::kMainWindow, (line + "\n").c_str());
}

std::vector<std::string> HostTraceLines() {
  std::lock_guard g(g_mu);
  return {g_lines.begin(), g_lines.end()};
}

void ClearHostTrace() {
  std::lock_guard g(g_mu);
  g_lines.clear();
}

}  // namespace host
