// The pieces every drive command shares: the argument parse with the choice of drive, the
// operation runner and the result texts.
#pragma once

#include <cstdint>
#include <string>

#include "console/console.h"

namespace console {

// ParseArgs with a drive word, then the drive choice; a failure sets ERRORLEVEL -1 (the drive
// failures with their message).
bool ParseCommandArgs(int count, char** words, uint64_t allowed, uint64_t* switches,
                      char** positional, int positional_max, char* drive);
// Waits for the operation showing its progress, aborts it once on Ctrl-C, prints its result
// text (to the error stream when it is not success) and sets ERRORLEVEL to the result, which it
// answers (-1 when the handle is 0).
int RunOp(uint32_t op_handle);
// RunOp of an operation on the drive's current medium, with the cause of a failure under it.
void RunDriveOp(char drive, uint16_t op_type, uint16_t op_flags);
void PrintResultText(int64_t value);
// Why the argument parse of `command` refused `word`, for the line under the error.
std::string WhyRefused(const std::string& command, const std::string& word, int positional_max);

}  // namespace console
