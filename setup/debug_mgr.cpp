// The debug output manager: one process-wide state under a lock; each line is formatted in a
// buffer of the calling thread, so writers never share a formatting buffer.
#include "setup/debug_mgr.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>

namespace setup {

namespace {

struct State {
  std::mutex mu;
  int32_t level = 0;
  std::string file_name;
  std::unique_ptr<std::ofstream> file;
  std::ostream* streams[2] = {nullptr, nullptr};
};

State& S() {
  static State s;
  return s;
}

void CheckCreateLocked(State& s) {
  if (s.file || s.file_name.empty()) return;
  s.file.reset(new (std::nothrow) std::ofstream(s.file_name, std::ios::out | std::ios::app));
  if (!s.file)
    std::fprintf(stderr, "DebugMgr::CheckCreateOutputFile : ERROR creating output file \"%s\".\n ",
                 s.file_name.c_str());
  // A file that does not open leaves the stream failed; it swallows what is written to it.
}

void WriteLine(const char* line) {
  State& s = S();
  std::lock_guard g(s.mu);
  if (s.level == 0) return;
  CheckCreateLocked(s);
  if (s.file) *s.file << line << std::flush;
  for (std::ostream* o : s.streams)
    if (o) *o << line << std::flush;
  if (!s.file && !s.streams[1]) {
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
}

// Formats into `buffer`; the overflow or format notice of the operation when that fails.
const char* Format(char (&buffer)[DebugMgr::kBufferSize], const char* op, const char* format,
                   va_list args) {
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) {
    std::snprintf(buffer, sizeof buffer, "%s: INVALID FORMAT.", op);
  } else if (static_cast<size_t>(n) + 1 > DebugMgr::kBufferSize - 1) {
    std::snprintf(buffer, sizeof buffer, "%s: BUFFER OVERFLOW!", op);
  }
  return buffer;
}

}  // namespace

void DebugMgr::SetOutputLevel(int32_t level) {
  std::lock_guard g(S().mu);
  S().level = level;
}

int32_t DebugMgr::OutputLevel() {
  std::lock_guard g(S().mu);
  return S().level;
}

void DebugMgr::SetLogFileName(const std::string& name) {
  std::lock_guard g(S().mu);
  S().file_name = name;
}

void DebugMgr::SetStream(int index, std::ostream* stream) {
  if (index < 0 || index > 1) return;
  std::lock_guard g(S().mu);
  S().streams[index] = stream;
}

void DebugMgr::CloseOutputFile() {
  std::lock_guard g(S().mu);
  S().file.reset();
}

void DebugMgr::CheckCreateOutputFile() {
  std::lock_guard g(S().mu);
  CheckCreateLocked(S());
}

void DebugMgr::DebugOutput(int32_t level, const char* format, ...) {
  int32_t current = OutputLevel();
  if (current == 0 || current < level || !format) return;
  char buffer[kBufferSize];
  va_list args;
  va_start(args, format);
  const char* line = Format(buffer, "DebugOutput", format, args);
  va_end(args);
  WriteLine(line);
}

void DebugMgr::DebugError(const char* format, ...) {
  if (!format) return;
  char buffer[kBufferSize];
  va_list args;
  va_start(args, format);
  const char* line = Format(buffer, "DebugError", format, args);
  va_end(args);
  WriteLine(line);
}

void DebugMgr::Assert(bool condition, const char* format, ...) {
  if (condition || !format) return;
  char buffer[kBufferSize];
  va_list args;
  va_start(args, format);
  const char* line = Format(buffer, "Assert", format, args);
  va_end(args);
  WriteLine(line);
}

}  // namespace setup
