// The command interpreter: table, variables, parser, scripts, built-in commands, the abort
// flag and the program's entry.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "console/command_table.h"
#include "console/console.h"
#include "platform/user/user.h"
#include "platform/win32/win32.h"

namespace console {
namespace {

// The interpreter's state, one for the process. The exit and goto flags are shared by every
// script level.
struct State {
  // Filled once by BuildTable and sorted by name without regard to case; an empty table means it
  // has not been built yet. The entries point at the commands' own definitions, so those must
  // outlive this state.
  std::vector<const ConsoleCommand*> table;
  std::vector<void (*)()> exit_functions;
  std::string block;  // the variable entries, each "NAME=value" followed by a NUL
  bool errorlevel_set = false;
  int errorlevel = 0;  // kept beside the block so a full block cannot lose it
  // Stops RunScript before it reads another line. RunScript clears it on leaving, so one EXIT ends
  // one script level and the calling script goes on.
  bool exit_flag = false;
  // While this is set, RunScript reads lines without running them until a label line matches
  // goto_label.
  bool goto_flag = false;
  std::string goto_label;
  bool quiet = false;
  bool drivers_loaded = true;
  // The three streams are borrowed, not owned: whoever passes one to SetStreams must keep it alive
  // until it is replaced.
  std::ostream* out = &std::cout;
  std::istream* in = &std::cin;
  std::ostream* err = &std::cerr;
  bool terminal = false;
};

// The first call on a thread creates that thread's state. Variables, flags and streams set on one
// thread are therefore not seen on another.
State& S() {
  static thread_local State state;  // each machine process runs its own interpreter
  return state;
}

// Per machine process (one program runs in each): whether Ctrl-C came, and whether the
// process has its control handler.
std::mutex g_abort_mu;
// Processes with a Ctrl-C pending. State belongs to one thread, whereas this set can be reached
// from whichever thread the control handler runs on, so it sits outside State and is guarded by
// g_abort_mu.
std::set<uint32_t> g_aborted;
std::set<uint32_t> g_handler_installed;

void SetAbort(bool abort) {
  std::lock_guard g(g_abort_mu);
  if (abort) g_aborted.insert(platform::win32::CurrentMachineProcess());
  else g_aborted.erase(platform::win32::CurrentMachineProcess());
}

platform::win32::BOOL ControlHandler(platform::win32::DWORD type) {
  if (type == platform::win32::CTRL_C_EVENT || type == platform::win32::CTRL_BREAK_EVENT) {
    SetAbort(true);
    // TRUE marks the event as handled, which keeps the default handler from ending the process;
    // the running command or script gets to stop by itself when it polls AbortRequested.
    return platform::win32::TRUE;
  }
  return platform::win32::FALSE;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and a char above 0x7F is negative
  // where char is signed, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool EqualNoCase(const char* a, const char* b) { return Upper(a) == Upper(b); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void BuildTable() {
  State& s = S();
  // Makes repeated calls cheap, so both RunProgram and DispatchCommand can call this without
  // knowing which comes first. After ResetInterpreter the table is empty and the next call builds
  // it again.
  if (!s.table.empty()) return;
  for (const ConsoleCommand* c : AllCommands()) {
    // Commands past the limit are left out with a message; those already taken stay usable.
    if (static_cast<int>(s.table.size()) >= MAX_COMMANDS) {
      PrintError("too many commands registered\n");
      break;
    }
    s.table.push_back(c);
  }
  // The sort gives HELP its alphabetical order. Being stable, it keeps commands of equal name in
  // registration order, and DispatchCommand runs the first match, so the earlier registration
  // wins.
  std::stable_sort(s.table.begin(), s.table.end(), [](const ConsoleCommand* a, const ConsoleCommand* b) {
    return Upper(a->name) < Upper(b->name);
  });
}

// ---- Line handling ---------------------------------------------------------------------

// Expands %-references in place. Returns false when the line would grow past the limit or
// keeps replacing references without end.
bool ExpandLine(std::string& line, int count, char** words, int* percents) {
  // Bounds lines whose length alone would not stop them: a variable A holding %A% expands to
  // itself for ever at the same size. The 101st replacement makes the call fail.
  constexpr int kMaxReplacements = 100;
  int replacements = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '%') {
      ++i;
      continue;
    }
    // Counts doubled percent signs too; RunScript uses a count above zero to decide whether to
    // print the expanded line after "=>".
    ++*percents;
    size_t start = i;
    size_t end = i + 1;
    std::string replacement;
    bool literal = false;
    if (end < line.size() && line[end] == '%') {
      replacement = "%";
      ++end;
      literal = true;
    } else if (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
      int n = line[end] - '0';
      // A parameter the script was not given expands to nothing. In command mode count is 0, so
      // words is not touched here.
      if (n < count) replacement = words[n];
      ++end;
    } else {
      size_t name_end = end;
      while (name_end < line.size() && !IsBlank(line[name_end]) && line[name_end] != '%') ++name_end;
      // A name ends at a blank, a percent sign or the end of the line. In "ECHO %A%" with A set to
      // x, the name is A, the closing percent sign is swallowed below and the line becomes "ECHO
      // x". The closing sign is optional, so "ECHO %A" gives the same.
      if (name_end > end) replacement = GetVar(line.substr(end, name_end - end));
      end = name_end;
      if (end < line.size() && line[end] == '%' && name_end > i + 1) ++end;
    }
    line.replace(start, end - start, replacement);
    if (line.size() > kMaxLine) return false;
    if (literal) {
      // Steps past the percent sign that %% produced; scanning it again would take it for the
      // start of a reference.
      i = start + 1;
    } else {
      if (++replacements > kMaxReplacements) return false;
      // Scanning resumes at the start of the inserted text, so references inside a variable's
      // value or a parameter are expanded as well.
      i = start;
    }
  }
  return true;
}

// Splits the line into words at blanks outside double quotes; false for a 21st word.
bool SplitLine(std::string& line, std::vector<std::string>* words) {
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) return true;
    std::string word;
    bool quoted = false;
    // Inside quotes blanks belong to the word. A quote left open runs to the end of the line
    // without an error.
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '"') {
        // A doubled quote stands for one quote character, inside quotes or outside, and does not
        // switch quoting. So "a""b" becomes a"b, and "" alone is a word made of one quote rather
        // than an empty word.
        if (i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word += line[i++];
    }
    if (static_cast<int>(words->size()) >= kMaxWords) return false;
    words->push_back(word);
  }
}

int DispatchWords(std::vector<std::string>& words) {
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must stay alive and unresized until the
  // command returns. The closing null gives handlers the same layout as main's argv.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return DispatchCommand(static_cast<int>(words.size()), argv.data());
}

// ---- Built-in commands -----------------------------------------------------------------

int CallCommand(int count, char** words) {
  // Dropping the word CALL makes the file name parameter 0 and the first argument parameter 1 for
  // %0 and %1 in the script. CALL without a file passes a count of 0, which RunScript takes as
  // command mode.
  RunScript(count - 1, words + 1);
  return 0;
}

int EchoCommand(int count, char** words) {
  std::string line;
  for (int i = 1; i < count; ++i) {
    // Words are joined by single blanks, so a run of blanks in the typed line survives only inside
    // quotes.
    if (i > 1) line += ' ';
    line += words[i];
  }
  Print("%s\n", line.c_str());
  return 0;
}

int ExitCommand(int, char**) {
  S().exit_flag = true;
  return 0;
}

int GotoCommand(int count, char** words) {
  if (count != 2) {
    PrintError("invalid format for GOTO command\n");
    SetErrorLevel(-1);
    return 0;
  }
  // Just records the target. The jump happens in RunScript once this command has returned, and the
  // label is upper-cased here because label lines are upper-cased before the comparison.
  S().goto_label = Upper(std::string(words[1]).substr(0, kMaxLine));
  S().goto_flag = true;
  return 0;
}

int HelpCommand(int count, char** words) {
  for (const ConsoleCommand* c : S().table) {
    if (count < 2) {
      // The built-in commands carry CMDFLAG_HIDDEN, so the plain list leaves them out while HELP
      // with a name still shows them.
      if (c->help && c->help[0] && !(c->flags & CMDFLAG_HIDDEN)) Print("%s%s", c->name, c->help);
    } else if (EqualNoCase(c->name, words[1])) {
      if (c->help && c->help[0])
        Print("%s%s", c->name, c->help);
      else
        Print("%s\n", c->name);
    }
  }
  return 0;
}

int IfCommand(int count, char** words) {
  // The operator must be a word of its own: "IF %A% == yes ECHO ok" splits into six words, with
  // the operator at index 2 and the command starting at index 4.
  if (count < 4 || (std::strcmp(words[2], "==") != 0 && std::strcmp(words[2], "!=") != 0)) {
    PrintError("invalid format for IF command\n");
    SetErrorLevel(-1);
    return 0;
  }
  bool equal = Upper(words[1]) == Upper(words[3]);
  bool want_equal = words[2][0] == '=';
  // The remaining words start with a command name, so they can be dispatched as they are, even
  // when that command is another IF. With exactly four words the count is 0 and DispatchCommand
  // does nothing.
  if (equal == want_equal) return DispatchCommand(count - 4, words + 4);
  return 0;
}

int PauseCommand(int, char**) {
  Print("<press return key to continue>\n");
  std::string ignored;
  // Takes a whole line from the interpreter's input, the same stream command mode reads from. At
  // the end of the input it returns at once.
  std::getline(*S().in, ignored);
  return 0;
}

int SetCommand(int count, char** words) {
  if (count == 1) {
    Print("\n");
    ListVars();
    // The equals sign must stand between blanks, and a value with blanks needs quotes to remain
    // one word. SET NAME = with no value removes the variable.
    Print("\n");
  } else if (count == 4 && std::strcmp(words[2], "=") == 0) {
    SetVar(words[1], words[3]);
  } else if (count == 3 && std::strcmp(words[2], "=") == 0) {
    SetVar(words[1], "");
  } else {
    PrintError("invalid format for SET command\n");
    SetErrorLevel(-1);
  }
  return 0;
}

// Help text starts with blanks because HELP prints it directly after the name; its first line is
// what ListCommands shows for commands that are not hidden.
const ConsoleCommand kBuiltins[] = {
    {"CALL",
     " [<script file> [<param1>] [<param2>] ... ]\n   Executes specified script file.  Script "
     "files support a subset of\n   the functionality provided in DOS batch files.\n",
     CallCommand, CMDFLAG_HIDDEN},
    {"ECHO", " [<text> ...]\n   Displays <text> to screen.\n", EchoCommand, CMDFLAG_HIDDEN},
    {"EXIT", "   Exits command mode or terminates current script file execution.\n", ExitCommand,
     CMDFLAG_HIDDEN},
    {"GOTO",
     " <label>\n   Jumps to point of execution in script file.  Next line executed will\n   be "
     "the line after the line of the specified label.  A label is a ':'\n   character followed "
     "by a text name of one or more alphanumeric\n   characters.\n",
     GotoCommand, CMDFLAG_HIDDEN},
    {"HELP",
     " [<command>]\n   Displays this help information.  If an optional <command> parameter\n   "
     "is supplied only the help for the specified command will be\n   displayed.\n",
     HelpCommand, CMDFLAG_HIDDEN},
    {"IF",
     " <string1> (==|!=) <string2> [<command> [param] ... ]\n   Conditionally executes "
     "<command> if <string1> is identical to\n   <string2>.  Variables defined with SET command "
     "can be used for\n   <string1> or <string2>.\n",
     IfCommand, CMDFLAG_HIDDEN},
    {"PAUSE", "   Stops processing of script file until enter key is hit by user.\n", PauseCommand,
     CMDFLAG_HIDDEN},
    {"SET",
     " <variable> = <value>\n   Sets value of named variable.  Used primarily during script "
     "file\n   processing.  If command parser encounters the variable name\n   surrounded with "
     "'%' chars in later commands it will be replaced with\n   the variables value.\n",
     SetCommand, CMDFLAG_HIDDEN},
};

}  // namespace

// constinit fixes the span at compile time, so code that runs during the static initialization of
// other files can already read it.
constinit const std::span<const ConsoleCommand> kBuiltinCommands{kBuiltins};

// ---- Output ----------------------------------------------------------------------------

std::ostream& Out() { return *S().out; }
std::ostream& Err() { return *S().err; }

void SetStreams(std::ostream* out, std::istream* in, std::ostream* err) {
  // A null pointer selects the matching standard stream.
  S().out = out ? out : &std::cout;
  S().in = in ? in : &std::cin;
  S().err = err ? err : &std::cerr;
}

void SetTerminal(bool terminal) { S().terminal = terminal; }
bool Terminal() { return S().terminal; }

namespace {

void VPrint(std::ostream& to, const char* format, va_list args) {
  va_list copy;
  // vsnprintf consumes the argument list it is given. The measuring pass uses a copy so that the
  // printing pass can still read args.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    // The measured length leaves out the terminating NUL, which vsnprintf writes as well; the
    // extra byte holds it and the resize drops it again. A format error gives a negative length
    // and prints nothing.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    to << text;
  }
  to.flush();
}

}  // namespace

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrint(Out(), format, args);
  va_end(args);
}

void PrintError(const char* format, ...) {
  // What stands on standard output reaches the screen before the error does.
  Out().flush();
  va_list args;
  va_start(args, format);
  VPrint(Err(), format, args);
  va_end(args);
}

void PrintCause(const std::string& cause) {
  // The text is passed as an argument, not as the format, so percent signs in a file name or a
  // typed word print as they are.
  if (!cause.empty()) PrintError("  %s\n", cause.c_str());
}

// ---- Variables -------------------------------------------------------------------------

void SetVar(const std::string& name, const std::string& value) {
  State& s = S();
  // With the equals sign in the key, a search for A cannot match an entry for AB.
  std::string key = Upper(name) + "=";
  if (key == "ERRORLEVEL=") {
    // An empty value unsets ERRORLEVEL, which GetVar then reports as an empty string. Text that is
    // not a number is stored as 0 by atoi.
    s.errorlevel_set = !value.empty();
    s.errorlevel = value.empty() ? 0 : std::atoi(value.c_str());
  }
  // Remove every entry of this name; the block holds entries back to back, each NUL-ended.
  size_t pos = 0;
  // The old entry is removed before the room check, so its bytes are available to the new one.
  // When the new value still does not fit, the variable ends up unset.
  while (pos < s.block.size()) {
    size_t end = s.block.find('\0', pos);
    if (s.block.compare(pos, key.size(), key) == 0)
      s.block.erase(pos, end - pos + 1);
    else
      pos = end + 1;
  }
  // Room for the entry, its NUL and the end mark, as the block of 2000 bytes holds it.
  if (kVariableBlockSize - s.block.size() < key.size() - 1 + value.size() + 4) {
    PrintError("insufficient environment space\n");
    // SetErrorLevel comes back through SetVar, so reporting a failed ERRORLEVEL store here would
    // recurse without end. Its number has already been kept above.
    if (key != "ERRORLEVEL=") SetErrorLevel(-1);
    return;
  }
  if (value.empty()) return;
  s.block += key;
  s.block += value;
  s.block += '\0';
}

std::string GetVar(const std::string& name) {
  State& s = S();
  std::string key = Upper(name) + "=";
  if (key == "ERRORLEVEL=") return s.errorlevel_set ? std::to_string(s.errorlevel) : std::string();
  size_t pos = 0;
  while (pos < s.block.size()) {
    size_t end = s.block.find('\0', pos);
    if (s.block.compare(pos, key.size(), key) == 0)
      return s.block.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  // An empty result means the variable is not set, since SetVar stores no entry for an empty
  // value.
  return {};
}

void SetVarInt(const std::string& name, int value) { SetVar(name, std::to_string(value)); }

// An unset variable or one without a leading number reads as 0.
int GetVarInt(const std::string& name) { return std::atoi(GetVar(name).c_str()); }

void SetErrorLevel(int value) { SetVarInt("ERRORLEVEL", value); }

void ListVars() {
  const std::string& b = S().block;
  size_t pos = 0;
  while (pos < b.size()) {
    size_t end = b.find('\0', pos);
    Print("%s\n", b.substr(pos, end - pos).c_str());
    pos = end + 1;
  }
}

// ---- Parser and dispatch ---------------------------------------------------------------

bool ParseArgs(int count, char** words, uint64_t allowed, uint64_t* switches, char** positional,
               int positional_max, char* drive, const char** refused) {
  // Outputs are cleared before parsing, so the caller can test them without setting them up. Each
  // of these pointers may be null when the command has no use for it.
  if (switches) *switches = 0;
  if (drive) *drive = 0;
  if (positional)
    for (int i = 0; i < positional_max; ++i) positional[i] = nullptr;
  int taken = 0;
  // Starts at 1 because word 0 is the command's name.
  for (int i = 1; i < count; ++i) {
    const char* w = words[i];
    size_t len = std::strlen(w);
    if (len == 2 && (w[0] == '-' || w[0] == '/')) {
      char c = static_cast<char>(std::toupper(static_cast<unsigned char>(w[1])));
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        uint64_t bit = SwitchBit(c);
        // A switch the command does not allow is not refused here; it goes on to the tests below
        // and can still be taken as a positional word.
        if (allowed & bit) {
          if (switches) *switches |= bit;
          continue;
        }
      }
    }
    // Accepts a letter and a colon, so "d:" gives 'D'. When several drives are named the last one
    // stands.
    if (drive && len == 2 && w[1] == ':' && std::isalpha(static_cast<unsigned char>(w[0]))) {
      *drive = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      continue;
    }
    if (positional && taken < positional_max) {
      // Stores the caller's pointer, so the positional words live as long as words does.
      positional[taken++] = words[i];
      continue;
    }
    // The first word that fits nowhere ends the parse. Switches, drive and positional words found
    // before it stay in the outputs.
    if (refused) *refused = words[i];
    return false;
  }
  return true;
}

int DispatchCommand(int count, char** words) {
  // Reached with 0 by an IF that names no command.
  if (count <= 0) return 0;
  BuildTable();
  for (const ConsoleCommand* c : S().table)
    if (EqualNoCase(c->name, words[0])) return c->handler(count, words);
  PrintError("invalid command\n");
  PrintCause("\"" + std::string(words[0]) + "\" is not a command; type OUM HELP to list them");
  SetErrorLevel(-1);
  // Failure is reported through ERRORLEVEL, not through the return value, so a script can test it
  // with %ERRORLEVEL% and goes on to its next line.
  return 0;
}

void RunScript(int count, char** words) {
  State& s = S();
  bool script = count > 0;
  std::ifstream file;
  if (script) {
    // A relative name is the program's current folder's (a machine process's, when attached).
    file.open(platform::win32::HostFilePath(words[0]));
    if (!file) {
      PrintError("unable to open script\n");
      PrintCause(std::string(words[0]) + ": " + std::strerror(errno));
      SetErrorLevel(-1);
      return;
    }
  }
  std::istream& in = script ? static_cast<std::istream&>(file) : *s.in;
  // A script starts with no jump pending, so its first line runs.
  s.goto_flag = false;
  while (!s.exit_flag) {
    if (!script) Print("%s", GetVar("PROMPT").c_str());
    std::string line;
    bool read = static_cast<bool>(std::getline(in, line));
    // A line typed in command mode is a fresh command: an earlier Ctrl-C does not abort it.
    if (!script) ClearAbort();
    if (!read) {
      s.exit_flag = true;
      // GOTO restarts the file from the top, so reaching the end with the jump still pending means
      // no label line in the whole file matched.
      if (script && s.goto_flag) {
        PrintError("unable to locate lable %s\n", s.goto_label.c_str());
        SetErrorLevel(-1);
      }
      break;
    }
    // getline stops at the newline; a file with CR LF line ends leaves the carriage return behind.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) {
      PrintError("command line too long\n");
      SetErrorLevel(-1);
      // An overlong line ends a script, while in command mode it is dropped and the next line is
      // read.
      if (script) s.exit_flag = true;
      continue;
    }
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '@') {
      // The @ suppresses the echo of this one line and is removed, with the blanks before it, so
      // that the rest parses as a plain command.
      line.erase(0, first + 1);
    } else if (script && !s.goto_flag) {
      Print("%s%s\n", GetVar("PROMPT").c_str(), line.c_str());
    }
    int percents = 0;
    // Expansion precedes the tests for labels and comments, so a variable can supply a label or a
    // whole command. It also runs on lines skipped during a jump.
    if (!ExpandLine(line, count, words, &percents)) {
      PrintError("command line too long after expanding arguments\n");
      SetErrorLevel(-1);
      if (script) s.exit_flag = true;
      continue;
    }
    if (percents > 0 && !s.goto_flag) Print("=>%s\n", line.c_str());
    first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    char lead = line[first];
    if (lead == ':') {
      if (s.goto_flag) {
        size_t at = line.find_first_not_of(" \t", first + 1);
        std::string rest = at == std::string::npos ? std::string() : Upper(line.substr(at));
        // Blanks after the colon are skipped, case is ignored and the line has to begin with the
        // wanted label: GOTO end stops at ": End of loop". Execution resumes with the following
        // line.
        if (rest.compare(0, s.goto_label.size(), s.goto_label) == 0 &&
            rest.size() >= s.goto_label.size())
          s.goto_flag = false;
      }
      continue;
    }
    if (s.goto_flag || lead == ';') continue;
    std::vector<std::string> split;
    if (!SplitLine(line, &split)) {
      PrintError("too many command line arguments\n");
      SetErrorLevel(-1);
      // Unlike an overlong line, a line with too many words does not end the script.
      continue;
    }
    DispatchWords(split);
    if (s.goto_flag) {
      if (script) {
        // A GOTO on a last line without a newline leaves the stream in its end-of-file state,
        // which clear removes before the rewind. Searching from the top lets a script jump
        // backwards as well as forwards.
        file.clear();
        file.seekg(0);
      } else {
        // Typed input cannot be rewound, so in command mode a GOTO is dropped.
        s.goto_flag = false;
      }
    }
    // Ctrl-C ends the running script (and the scripts that called it).
    if (script && AbortRequested()) s.exit_flag = true;
  }
  // EXIT ends only this level; after an abort the calling script ends in turn when it sees
  // the flag after its CALL line.
  s.exit_flag = false;
}

// ---- Abort, exit functions, flags ------------------------------------------------------

bool AbortRequested() {
  const uint32_t process = platform::win32::CurrentMachineProcess();
  bool install;
  {
    std::lock_guard g(g_abort_mu);
    // insert reports true for the first call in a process, so the handler is installed once. The
    // lock is released before the installation, as ControlHandler takes the same mutex through
    // SetAbort.
    install = g_handler_installed.insert(process).second;
  }
  if (install) {
    platform::win32::SetConsoleCtrlHandler(ControlHandler, platform::win32::TRUE);
    platform::user::SetErrorMode(platform::user::SEM_FAILCRITICALERRORS);
  }
  std::lock_guard g(g_abort_mu);
  return g_aborted.count(process) != 0;
}

void ClearAbort() { SetAbort(false); }

bool Quiet() { return S().quiet; }
void SetDriversLoaded(bool loaded) { S().drivers_loaded = loaded; }

bool RegisterExitFunction(void (*function)()) {
  State& s = S();
  if (static_cast<int>(s.exit_functions.size()) >= MAX_EXIT_FUNCS) {
    PrintError("too many exit functions registered\n");
    return false;
  }
  s.exit_functions.push_back(function);
  return true;
}

void RunExitFunctions() {
  State& s = S();
  // The list is moved out first, so a function that registers another one does not disturb the
  // loop; the newcomer waits for the next call. Each function runs once, in order of registration.
  auto functions = std::move(s.exit_functions);
  s.exit_functions.clear();
  for (auto f : functions) f();
}

void ResetInterpreter() {
  State& s = S();
  std::ostream* out = s.out;
  std::istream* in = s.in;
  std::ostream* err = s.err;
  const bool terminal = s.terminal;
  // Variables, flags, the command table and the exit functions are dropped, the latter without
  // being run. Streams and the terminal setting belong to the surroundings and are carried over.
  s = State{};
  s.out = out;
  s.in = in;
  s.err = err;
  s.terminal = terminal;
  SetAbort(false);
}

namespace {

// The visible commands, one line each: the name and the first line of its help text.
void ListCommands() {
  Print("commands (OUM HELP <command> shows one in full):\n");
  for (const ConsoleCommand* c : S().table) {
    if ((c->flags & CMDFLAG_HIDDEN) || !c->help || !c->help[0]) continue;
    // DUMPPMH's help, for example, is cut at its first newline and loses its four leading blanks,
    // so the descriptions line up in one column.
    std::string first(c->help, std::strcspn(c->help, "\n"));
    first.erase(0, first.find_first_not_of(' '));
    Print("  %-18s%s\n", c->name, first.c_str());
  }
}

}  // namespace

int RunProgram(int argc, char** argv) {
  State& s = S();
  // Called for its side effect: the first call installs the Ctrl-C handler before any command
  // runs. The result is not needed.
  AbortRequested();
  BuildTable();
  StartApi();
  if (GetVar("PROMPT").empty()) SetVar("PROMPT", ":");
  bool help = false;
  std::string bad_switch;
  int i = 1;
  // Program switches end at the first word without a leading dash or slash. That word is the
  // command, and switches after it are left for the command to parse.
  for (; i < argc && (argv[i][0] == '-' || argv[i][0] == '/'); ++i) {
    const char* a = argv[i];
    if ((std::strlen(a) == 2 && (a[1] == '?' || a[1] == 'H' || a[1] == 'h')) ||
        std::strcmp(a, "--help") == 0)
      help = true;
    else if (std::strlen(a) == 2 && (a[1] == 'Q' || a[1] == 'q'))
      s.quiet = true;
    else if (bad_switch.empty())
      bad_switch = a;
  }
  if (!s.quiet) Print("Vantorix Quillon Command Line Utility\nfor the Quillon packet-writing file system\n");
  if (help) {
    Print("syntax\n  OUM [<switches>] [<command> [<args>]]\nvalid option switches are\r\n    /? or "
          "/h   show this help information\n    /q         don't display program banner\nto "
          "view list of valid commands type\n  OUM HELP\n");
    Print("exit code: 0 on success, 1 to 12 the result of a failed operation (the text it\n"
          "prints), 255 any other failure\n");
    ListCommands();
  } else if (!bad_switch.empty()) {
    PrintError("ERROR: invalid command line switch encountered\n");
    PrintCause(bad_switch + " is not a switch of OUM: /?, /h, --help and /q are");
    SetErrorLevel(-1);
  } else if (i >= argc) {
    Print("run \"OUM /?\" to see syntax\n");
    ListCommands();
  } else if (s.drivers_loaded) {
    // A Ctrl-C that arrived during startup does not abort the command.
    ClearAbort();
    DispatchCommand(argc - i, argv + i);
  } else {
    PrintError("ERROR: file system drivers are not loaded\n");
    SetErrorLevel(-1);
  }
  // Runs on each path above, before the exit code is read, so an exit function can still change
  // ERRORLEVEL.
  RunExitFunctions();
  // Keeps the low byte: -1 becomes 255, 12 stays 12 and an unset ERRORLEVEL gives 0.
  return GetVarInt("ERRORLEVEL") & 0xFF;
}

}  // namespace console
