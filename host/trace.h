// The host's own trace lines (dropped notifications and the like), kept in a small ring that
// tests and diagnostics read, and written to the trace service's main window.
#pragma once

#include <string>
#include <vector>

namespace host {

void HostTrace(const std::string& line);
// The most recent lines, oldest first.
std::vector<std::string> HostTraceLines();
void ClearHostTrace();

}  // namespace host
