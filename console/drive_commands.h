// The pieces every drive command shares: the argument parse with the choice of drive, the
// operation runner and the result texts.
#pragma once

#include <cstdint>

#include "console/console.h"

namespace console {

// ParseArgs with a drive word, then the drive choice; a failure sets ERRORLEVEL -1 (the drive
// failures with their message).
bool ParseCommandArgs(int count, char** words, uint64_t allowed, uint64_t* switches,
                      char** positional, int positional_max, char* drive);
// Waits for the operation with a spinner, aborts it once on Ctrl-C, prints its result text and
// sets ERRORLEVEL to the result (-1 when the handle is 0).
void RunOp(uint32_t op_handle);
void RunDriveOp(char drive, uint16_t op_type, uint16_t op_flags);
void PrintResultText(int64_t value);

}  // namespace console
