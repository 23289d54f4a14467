// The command interpreter of the console program oum: the command table, variables, the
// argument parser, scripts with CALL, GOTO, IF and the other built-in commands, the abort flag
// set by Ctrl-C and the program's entry. One interpreter per process; what it prints goes to the
// output stream and its errors to the error stream (standard output and standard error in the
// program, strings in the tests). Every failure sets ERRORLEVEL, the program's exit code.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace console {

inline constexpr uint32_t CMDFLAG_HIDDEN = 0x1;
inline constexpr int MAX_COMMANDS = 50;
inline constexpr int MAX_EXIT_FUNCS = 5;
inline constexpr size_t kVariableBlockSize = 2000;
inline constexpr size_t kMaxLine = 299;
inline constexpr int kMaxWords = 20;

using CommandHandler = int (*)(int count, char** words);

struct ConsoleCommand {
  const char* name;
  const char* help;
  CommandHandler handler;
  uint32_t flags;
};

// Output, input and errors of the interpreter (standard output, input and error unless a test
// sets others).
std::ostream& Out();
std::ostream& Err();
void SetStreams(std::ostream* out, std::istream* in, std::ostream* err = nullptr);
// printf-style output to Out(), and errors to Err().
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The line under an error that says why, where the program knows it (nothing when empty).
void PrintCause(const std::string& cause);
// Whether Out() is a terminal: progress is then redrawn in place rather than written as lines.
void SetTerminal(bool terminal);
bool Terminal();

// Variables.
void SetVar(const std::string& name, const std::string& value);
std::string GetVar(const std::string& name);
void SetVarInt(const std::string& name, int value);
int GetVarInt(const std::string& name);
void ListVars();
void SetErrorLevel(int value);

// Switch bits of ParseArgs: letters A to Z are bits 0 to 25, digits 0 to 9 bits 26 to 35.
constexpr uint64_t SwitchBit(char c) {
  return (c >= '0' && c <= '9') ? (uint64_t{1} << (26 + (c - '0')))
                                : (uint64_t{1} << ((c >= 'a' ? c - 'a' : c - 'A')));
}
// Parses the words after the command word; `drive` null when no drive word is taken,
// `positional` null when no positional words are. Prints nothing; on failure `refused` (when
// given) names the word that fitted nowhere.
bool ParseArgs(int count, char** words, uint64_t allowed, uint64_t* switches, char** positional,
               int positional_max, char* drive, const char** refused = nullptr);

int DispatchCommand(int count, char** words);
void RunScript(int count, char** words);

// True once Ctrl-C or Ctrl-Break was pressed during the running command; installs the console
// control handler on its first call. A fresh command clears it (ClearAbort).
bool AbortRequested();
void ClearAbort();

bool Quiet();
void SetDriversLoaded(bool loaded);
bool RegisterExitFunction(void (*function)());
void RunExitFunctions();

// The program's entry over the process arguments (argv[0] the program); returns the exit code.
int RunProgram(int argc, char** argv);

// Puts the interpreter back to its state at process start (tests run many programs).
void ResetInterpreter();

}  // namespace console
