// Module paths, program launch and the process error mode.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process/process.h"
#include "platform/user/user.h"

// Keeps a table of modules under their uppercased names and starts programs from command lines.
// LoadModule and SetModulePath fill the same entry and may come in either order; GetModuleFileName
// answers only for an entry that is both loaded and has a path. WinExec passes the line to an
// installed launcher if there is one, else to SpawnProgram. g_mu guards the table and the
// launcher, while the error mode is an atomic on its own.
extern char** environ;

namespace platform::user {

namespace {

struct ModuleEntry {
  std::string path;
  bool loaded = false;
};

std::mutex g_mu;
std::map<std::string, ModuleEntry> g_modules;
Launcher g_launcher;
std::atomic<uint32_t> g_error_mode{0};

std::string ModuleKey(std::string_view name) {
  std::string k(name);
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

// Ends in a slash so that a module name can be appended directly. When the link can't be read the
// result is empty, and LoadModule then stores the bare module name as the path.
std::string ProgramFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::string folder = exe.parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Starts the program named by the first word: a program of the machine as a machine process,
// any other as a host program with the other words as its arguments.
uint32_t SpawnProgram(std::string_view command_line, int /*show*/) {
  std::vector<std::string> words = SplitCommandLine(command_line);
  if (words.empty()) return ERROR_FILE_NOT_FOUND;
  if (platform::process::Start(std::string(command_line))) return 33;
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must stay unchanged until posix_spawn
  // has returned.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so the first word must itself be a usable path.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return ERROR_FILE_NOT_FOUND;
  // The started program runs on its own; reap it in the background so it leaves no zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return 33;
}

}  // namespace

void LoadModule(std::string_view module_name) {
  std::lock_guard g(g_mu);
  ModuleEntry& e = g_modules[ModuleKey(module_name)];
  // A path given earlier through SetModulePath wins over the default, and later loads keep the
  // first path.
  if (e.path.empty()) e.path = ProgramFolder() + std::string(module_name);
  e.loaded = true;
}

void SetModulePath(std::string_view module_name, std::string_view path) {
  std::lock_guard g(g_mu);
  g_modules[ModuleKey(module_name)].path = std::string(path);
}

std::optional<std::string> GetModuleFileName(std::string_view module_name) {
  std::lock_guard g(g_mu);
  auto it = g_modules.find(ModuleKey(module_name));
  if (it == g_modules.end() || !it->second.loaded || it->second.path.empty()) return std::nullopt;
  return it->second.path;
}

// Quotes switch blank splitting off and on and are dropped: a "b c"d gives the two words a and b
// cd. A pair of quotes alone gives an empty word, and an unclosed quote runs to the end of the
// line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Without this, blanks at the end of the line would add an empty word.
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

uint32_t WinExec(std::string_view command_line, int show) {
  Launcher launcher;
  {
    // The launcher is copied under the lock and called after it is released, so it may itself call
    // LoadModule or SetLauncher without a deadlock.
    std::lock_guard g(g_mu);
    launcher = g_launcher;
  }
  return launcher ? launcher(command_line, show) : SpawnProgram(command_line, show);
}

void SetLauncher(Launcher launcher) {
  std::lock_guard g(g_mu);
  g_launcher = std::move(launcher);
}

uint32_t SetErrorMode(uint32_t mode) { return g_error_mode.exchange(mode); }

}  // namespace platform::user
