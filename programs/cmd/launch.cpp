// The commands that start or stop the product's auxiliary programs.
#include <cctype>
#include <string>
#include <vector>

#include "api/profile.h"
#include "api/vynwapi.h"
#include "platform/process/process.h"
#include "programs/cmd/internal.h"
#include "programs/uilib/texts.h"

namespace cmd {

namespace {

// The running program's folder (up to its last backslash) followed by `text`, started.
void RunSiblingProgram(const char* text) {
  std::string program = platform::process::Current().program();
  size_t slash = program.find_last_of('\\');
  std::string line = (slash == std::string::npos ? std::string() : program.substr(0, slash + 1)) + text;
  u::WinExec(line, u::SW_SHOWNORMAL);
}

// The program file that the preferences' TaskbarIconLaunch names, as a plain file name ("" when
// the setting names no program, or anything but a program file name). The setting lies in the
// settings every user shares, so only the program's name is taken from it: the program runs from
// the product's folder, with no arguments but the ones the command gives.
std::string ProductProgramName(const std::string& setting) {
  std::vector<std::string> words = u::SplitCommandLine(setting);
  if (words.empty()) return {};
  std::string name = words[0];
  const size_t cut = name.find_last_of("\\/:");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  if (name.size() < 5 || name.size() > 64) return {};
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return {};
  std::string extension = name.substr(name.size() - 4);
  for (char& c : extension) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return extension == ".EXE" && name[0] != '.' ? name : std::string();
}

}  // namespace

void AddNewDriveCommand(int, char**) {
  if (u::WinExec("VYNWPNP.EXE ADDNEWDRIVE", u::SW_SHOWNORMAL) <= 31) {
    char line[201];
    uilib::LoadText(5071, line, sizeof line);
    u::WinExec(line, u::SW_SHOWNORMAL);
  }
}

void StartContentionMonitorCommand(int, char**) {
  RunSiblingProgram("VYNDAUTO.EXE");
  RunSiblingProgram("VYNWAUTO.EXE");
}

void KillContentionMonitorCommand(int, char**) {
  RunSiblingProgram("VYNDAUTO.EXE EXIT");
  RunSiblingProgram("VYNWAUTO.EXE EXIT");
}

void StartTaskbarIconCommand(int, char**) { RunSiblingProgram("VYNWTRAY.EXE"); }
void KillTaskbarIconCommand(int, char**) { RunSiblingProgram("VYNWTRAY.EXE EXIT"); }

void KillAllCommand(int argc, char** argv) {
  uint32_t previous = u::SetErrorMode(u::SEM_NOOPENFILEERRORBOX);
  KillTaskbarIconCommand(argc, argv);
  KillContentionMonitorCommand(argc, argv);
  char launch[300] = {};
  api::ProfileReadString(api::VynGetIniFileName(), "Preferences", "TaskbarIconLaunch", launch, sizeof launch);
  const std::string program = ProductProgramName(launch);
  if (!program.empty()) RunSiblingProgram((program + " EXIT").c_str());
  RunSiblingProgram("VYNWCTRL.EXE EXIT");
  RunSiblingProgram("VYNWMON.EXE EXIT");
  u::SetErrorMode(previous);
}

}  // namespace cmd
