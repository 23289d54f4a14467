// The commands that start or stop the product's auxiliary programs.
#include <string>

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
  if (launch[0]) {
    std::string line = std::string(launch) + " EXIT";
    if (line.size() > 299) line.resize(299);
    u::WinExec(line, u::SW_SHOWNORMAL);
  }
  RunSiblingProgram("VYNWCTRL.EXE EXIT");
  RunSiblingProgram("VYNWMON.EXE EXIT");
  u::SetErrorMode(previous);
}

}  // namespace cmd
