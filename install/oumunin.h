// oumunin: installs or uninstalls the system from a command line through ouminst's OumSetup1
// and shows the outcome in one message box, titled with the program's own path. Its own folder
// is its client folder in the shared installation.
#pragma once

#include <string>
#include <vector>

namespace install {

inline constexpr size_t kOumuninOutputLimit = 1000;

// The command line's words: blanks and tabs end a word outside quotes, a line end ends a word
// and closes a quote; a doubled quote is a literal one. At most 31 words after entry 0.
std::vector<std::string> SplitOumuninCommandLine(const std::string& command_line);

struct OumuninOutcome {
  int exit_code = 0;
  std::string output;  // what the message box showed (empty: no box)
};

// Runs the launcher: `program_path` is entry 0 (the program's own file), `arguments` the
// command line after it.
OumuninOutcome RunOumunin(const std::string& program_path, const std::string& arguments);

}  // namespace install
