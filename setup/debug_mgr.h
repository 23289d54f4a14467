// The diagnostic channel of the download client and its socket: leveled trace lines, error
// lines and assertions, written to an append-mode log file, to up to two further streams, or to
// standard output. Nothing is written while the output level is 0, which is how the setup
// program runs; its own log is SetupLog's.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace setup {

class DebugMgr {
 public:
  // A line of level n is written when the output level is not 0 and is at least n. The callers
  // use the levels 2, 10, 20 and 40.
  static void SetOutputLevel(int32_t level);
  static int32_t OutputLevel();
  // The log file that the first written line opens (appending); empty for none.
  static void SetLogFileName(const std::string& name);
  // The further streams (index 0 or 1); null removes one. The caller keeps a stream alive
  // while it is set.
  static void SetStream(int index, std::ostream* stream);
  // Forgets the log-file stream so that the next line opens the file again (tests).
  static void CloseOutputFile();

  // Nothing unless the level test passes; otherwise formats and writes.
  static void DebugOutput(int32_t level, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // Formats and writes (the write itself is suppressed while the level is 0).
  static void DebugError(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Nothing when the condition holds or the format is null; otherwise formats and writes.
  static void Assert(bool condition, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // Opens the log file on first use.
  static void CheckCreateOutputFile();

  // Lines are formatted into 4096 bytes; a longer one is replaced by the overflow notice.
  static constexpr size_t kBufferSize = 4096;
};

}  // namespace setup
