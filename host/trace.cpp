// Ring of the host's trace lines.
#include "host/trace.h"

#include <deque>
#include <mutex>

namespace host {
namespace {

constexpr size_t kMaxLines = 256;
std::mutex g_mu;
std::deque<std::string> g_lines;

}  // namespace

void HostTrace(const std::string& line) {
  std::lock_guard g(g_mu);
  if (g_lines.size() == kMaxLines) g_lines.pop_front();
  g_lines.push_back(line);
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
