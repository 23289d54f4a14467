// vynwcmd, the command processor of the desktop programs: a windowless program started with one
// command line (a command word and, for most commands, a drive such as "E:"), single instance
// (a second start hands its line to the running one and ends). It lives while a dialog or an
// operation it started still needs it.
#pragma once

#include <cstdint>
#include <string>

namespace cmd {

inline constexpr const char* kProgramFile = "VYNWCMD.EXE";

// The program's entry: the whole command line (program word first) and the current folder.
uint32_t VynwcmdMain(const std::string& command_line, const std::string& folder);

// Registers the program with the machine's processes under its file name, so that WinExec and
// VynCommand start it.
void RegisterCommandProcessor();

}  // namespace cmd
