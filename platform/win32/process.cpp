// Processes and modules of the Win32 stand-in.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/process/process.h"
#include "platform/user/user.h"
#include "platform/win32/system.h"

// Starts programs and keeps the table of loadable modules. A program registered with the machine
// runs as a function on a new thread attached to its own machine process; another is spawned on
// the host, and a thread waits for it. In both cases the thread's handle stands for the process
// and its result is the exit code. Modules are registered by name, loaded into a table keyed by
// handle, and counted twice, over all processes and per process, so that attach and detach run at
// a process's first load and last release.
extern char** environ;

namespace platform::win32 {

namespace detail {
std::string ProgramPath();  // system.cpp
void RegisterSystemModules(); // wide.cpp
}  // namespace detail

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative char values, which
// bytes above 0x7F can be.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ModuleKey(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  std::string name = Upper(slash == std::string::npos ? path : path.substr(slash + 1));
  if (name.find('.') == std::string::npos) name += ".DLL";
  return name;
}

// Serves both as a registered entry and as a loaded instance; the address of the loaded one is its
// HMODULE. For a module of files the registered entry is a template that is copied for each file
// path.
struct Module {
  std::string name;
  std::map<std::string, FARPROC> exports;
  // Loads outstanding over all processes, changed only under Registry::mu.
  int loads = 0;
  // A module of files: one instance per file path, loaded only from an existing file.
  bool from_files = false;
  ModuleAttach attach;
  ModuleDetach detach;
  std::string path;  // an instance's file
  std::map<std::string, std::shared_ptr<Module>> instances;  // by upper-case path
};

// `modules` says what can be loaded by name, `loaded` what is loaded now. The mutex also covers
// the load counts and the instances of a module.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Module>> modules;
  std::map<HMODULE, std::shared_ptr<Module>> loaded;
};

Registry& R() {
  // Never destroyed: a process's table of loads may outlive the program's statics.
  static auto* r = new Registry;
  return *r;
}

// The loads a machine process holds of each module: a library's start routine runs at the
// process's first load and its end routine when the process frees its last one, as each process
// has a library of its own. A process that ends holding a library runs no end routine: its own
// tables (handles, windows) close what the library opened in it.
struct ProcessLoads {
  // The shared_ptr key keeps a module alive while the process still counts a load of it, even
  // after its name is unregistered.
  std::map<std::shared_ptr<Module>, int> counts;
};

std::atomic<DWORD> g_next_host_pid{0x10000};

struct ProcessStart {
  std::function<DWORD()> body;
};

// Takes ownership of the ProcessStart handed over by CreateProcessA and frees it when the body has
// returned.
DWORD RunProcess(void* parameter) {
  std::unique_ptr<ProcessStart> start(static_cast<ProcessStart*>(parameter));
  return start->body();
}

}  // namespace

void RegisterProgram(const std::string& name, ProgramMain main) {
  platform::process::RegisterProgram(name, [main](const std::string& line, const std::string& folder) {
    return static_cast<uint32_t>(main(line, folder));
  });
}

void UnregisterProgram(const std::string& name) { platform::process::UnregisterProgram(name); }

BOOL CreateProcessA(const char* application, const char* command_line, void*, void*, BOOL, DWORD,
                    void*, const char* current_folder, STARTUPINFOA*, PROCESS_INFORMATION* info) {
  if (!info || (!application && !command_line)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string line = command_line ? command_line : "";
  std::vector<std::string> words = platform::user::SplitCommandLine(line);
  std::string program = application ? std::string(application) : (words.empty() ? "" : words[0]);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // The quotes keep a program path with spaces together as one word when the line is split again.
  if (!command_line) line = "\"" + program + "\"";
  std::string folder = current_folder ? current_folder : "";
  auto start = std::make_unique<ProcessStart>();
  platform::process::Main main = platform::process::FindProgram(program);
  DWORD process_id = 0;
  if (main) {
    // A program of the machine runs as a machine process of its own: its handles, current
    // folder and command line are its own, and its tables go when it ends.
    auto child = platform::process::Create({program, line, folder, std::nullopt});
    process_id = child->id();
    // The body runs on the new thread, so the attach has to happen here and before main:
    // LoadLibraryA, for one, finds its per-process counts through the current process.
    start->body = [main, child] {
      platform::process::ScopedAttach attach(child);
      DWORD code = main(child->command_line(), child->current_folder());
      child->Exit(code);
      return code;
    };
  } else {
    // The id handed out comes from this counter and is not the host's pid, which only the waiting
    // body knows.
    process_id = g_next_host_pid.fetch_add(4);
    // A host program: its arguments are the remaining words.
    std::string path = program;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string> args = words;
    if (args.empty() || application) args.insert(args.begin(), path);
    args[0] = path;
    // These pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string host_folder = folder;
    std::replace(host_folder.begin(), host_folder.end(), '\\', '/');
    if (!host_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, host_folder.c_str());
    pid_t pid;
    // posix_spawn returns the error number itself, so r is what gets translated below, not errno.
    int r = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
      SetLastError(r == ENOENT ? ERROR_FILE_NOT_FOUND : r == EACCES ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT);
      return FALSE;
    }
    // Blocks the thread until the host program ends, starting over when a signal interrupts the
    // wait. A program killed by a signal reports 128 plus its number, so SIGKILL (9) gives 137.
    start->body = [pid]() -> DWORD {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return static_cast<DWORD>(128 + WTERMSIG(status));
      return ERROR_GEN_FAILURE;
    };
  }
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, &RunProcess, start.get(), 0, &tid);
  if (!h) return FALSE;
  // Given up only once the thread exists; if CreateThread fails, the unique_ptr still frees the
  // object. The thread may already have freed it by now, which does not matter because release()
  // does not touch it.
  start.release();
  info->hProcess = h;
  info->hThread = nullptr;
  info->dwProcessId = process_id;
  info->dwThreadId = tid;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Works because hProcess is the handle of the thread whose return value is the program's exit
// code.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) { return GetExitCodeThread(process, exit_code); }

// ---- modules

void RegisterModule(const std::string& name, std::map<std::string, FARPROC> exports) {
  auto m = std::make_shared<Module>();
  m->name = ModuleKey(name);
  m->exports = std::move(exports);
  std::lock_guard g(R().mu);
  // Replaces an earlier registration under the same key. Instances already loaded keep the old
  // exports, since `loaded` holds them by shared_ptr.
  R().modules[m->name] = m;
}

// Stops new loads by this name only; handles already given out keep working until they are freed.
void UnregisterModule(const std::string& name) {
  std::lock_guard g(R().mu);
  R().modules.erase(ModuleKey(name));
}

void RegisterFileModule(const std::string& name, std::map<std::string, FARPROC> exports, ModuleAttach attach,
                        ModuleDetach detach) {
  auto m = std::make_shared<Module>();
  m->name = ModuleKey(name);
  m->exports = std::move(exports);
  m->from_files = true;
  m->attach = std::move(attach);
  m->detach = std::move(detach);
  std::lock_guard g(R().mu);
  R().modules[m->name] = m;
}

HMODULE LoadLibraryA(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Comes before the lock is taken, because RegisterModule locks the same non-recursive mutex.
  detail::RegisterSystemModules();
  ProcessLoads& mine = platform::process::Current().Local<ProcessLoads>();
  std::shared_ptr<Module> instance;
  bool first = false;
  {
    std::lock_guard g(R().mu);
    auto it = R().modules.find(ModuleKey(name));
    if (it == R().modules.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    instance = it->second;
    if (instance->from_files) {
      struct stat st;
      std::string file = name;
      // A bare file name is looked for in the current folder, then in the system folder.
      if (::stat(HostFilePath(name).c_str(), &st) != 0 && file.find_first_of("/\\") == std::string::npos &&
          !GetSystemFolders().system.empty())
        file = GetSystemFolders().system + "/" + file;
      const std::string host = HostFilePath(file.c_str());
      if (::stat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      // The upper-case key makes spellings that differ only in case share one instance. The entry
      // stays after the last FreeLibrary, so a later load of that path gets the same handle while
      // the module remains registered.
      std::shared_ptr<Module>& slot = instance->instances[Upper(file)];
      if (!slot) {
        // The copy brings the exports and both routines; its own instance list and load count must
        // start empty.
        slot = std::make_shared<Module>(*instance);
        slot->instances.clear();
        slot->loads = 0;
        slot->path = file;
      }
      instance = slot;
    }
    R().loaded[instance.get()] = instance;
    ++instance->loads;
    // If one process loads a module twice and another once, `loads` is 3 and attach runs twice,
    // once in each process.
    first = ++mine.counts[instance] == 1;
  }
  // Runs after the lock is released, so the attach routine can itself call LoadLibraryA or
  // GetProcAddress without a deadlock.
  if (first && instance->attach) instance->attach(instance.get(), instance->path);
  return instance.get();
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  std::lock_guard g(R().mu);
  // The handle is looked up by value and not dereferenced, so one whose module is no longer loaded
  // gives ERROR_INVALID_HANDLE.
  auto it = R().loaded.find(module);
  if (it == R().loaded.end() || !name) {
    SetLastError(it == R().loaded.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto e = it->second->exports.find(name);
  if (e == it->second->exports.end()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return e->second;
}

BOOL FreeLibrary(HMODULE module) {
  ProcessLoads& mine = platform::process::Current().Local<ProcessLoads>();
  std::shared_ptr<Module> instance;
  bool last = false;
  {
    std::lock_guard g(R().mu);
    auto it = R().loaded.find(module);
    if (it == R().loaded.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // This reference keeps the module alive for the detach call below, after both tables may have
    // dropped it.
    instance = it->second;
    if (--instance->loads == 0) R().loaded.erase(it);
    auto held = mine.counts.find(instance);
    if (held != mine.counts.end() && --held->second == 0) {
      mine.counts.erase(held);
      last = true;
    }
  }
  if (last && instance->detach) instance->detach(instance.get(), instance->path);
  return TRUE;
}

namespace detail {
// A null handle means the program itself. A module without a file answers its key, such as
// "USER32.DLL", and an unknown handle an empty string.
std::string ModulePath(HMODULE module) {
  if (!module) return ProgramPath();
  std::lock_guard g(R().mu);
  auto it = R().loaded.find(module);
  if (it == R().loaded.end()) return std::string();
  return it->second->path.empty() ? it->second->name : it->second->path;
}
}  // namespace detail

}  // namespace platform::win32
