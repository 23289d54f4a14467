// The setup log and the internal-error report.
//
// The log: when the environment variable QZSETUP holds the word LOG (comma-separated, any
// case), every step appends a time-stamped line to SETUP.LOG at the root of the system drive
// (the folder that holds the Windows folder). The values of NAME=VALUE properties are masked
// ("****"): command lines carry passwords and product keys.
//
// The internal-error report: every check for a state that must not arise ends in
// ReportInternalError, which shows a box with the two-part error number (unless the command
// line asks for a quiet run) and throws the error as an InternalError.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/win32.h"

namespace setup {

// Thrown by ReportInternalError; the setup program ends with `hresult` as its exit code.
struct InternalError {
  uint16_t module;
  uint32_t hresult;
};

using MessageBoxFunction = int (*)(platform::win32::HANDLE owner, const std::string& text,
                                   const std::string& caption, uint32_t style);

// Decided once per process, at the first use.
bool IsLoggingEnabled();
// Appends one line when logging is enabled; the level is accepted and not used.
void LogLine(const std::string& text, int level = 0);
// printf-style form of LogLine.
void LogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// With module 0 and HRESULT 0 only records the owner window of later error boxes. Otherwise
// shows the error box (unless quiet) and throws InternalError.
void ReportInternalError(uint16_t module, uint32_t hresult, platform::win32::HANDLE owner);
// The box of internal errors; null: the system's message box.
void SetMessageBoxCallback(MessageBoxFunction function);

// True when a command line holds a quiet switch as a word of its own: /qn (any case), /qb-
// (any case), /Silent or /NoPrompt.
bool IsQuietCommandLine(const std::string& command_line);
// The log file (SETUP.LOG at the root of the system drive).
std::string SetupLogPath();
// Forgets the logging decision, the owner window and the box (tests).
void ResetSetupLog();

}  // namespace setup
