// Machine processes: the one record of what a running program owns.
//
// A program of the machine runs as a process: a record with its id, program file, command line,
// current folder and the identity it runs as (user and logon session), and the per-process
// tables the stand-ins keep in it (the Win32 handle table, the window classes, the API's
// instance and so on: `Local<T>()`). Every thread belongs to one process: a thread that was never
// attached belongs to the initial process, the Linux program itself; `ScopedAttach` makes the
// calling thread part of another process for a scope, and a process started with `Start` runs
// its program on a thread of its own that is attached for its whole life.
//
// Programs of the machine are registered by file name (`RegisterProgram`); a command line whose
// program word names one starts it as a new process. When a process ends (its main returns, or
// `Exit`), its local tables are destroyed, newest first, which closes its handles and destroys
// its windows; the record stays readable (exit code, identity) while someone holds it.
//
// Locking: each record has its own mutex; the process table has one of its own, never held while
// a record's is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/sync.h"

namespace platform::process {

struct Identity {
  std::string user;      // the account the process runs as
  uint32_t session = 1;  // its logon session
};

class Process {
 public:
  Process(uint32_t id, std::string program, std::string command_line, std::string folder,
          Identity identity);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  uint32_t id() const { return id_; }
  // The program file as it was started (a machine path or a host path).
  std::string program() const;
  void set_program(std::string program);
  std::string command_line() const;
  void set_command_line(std::string line);
  // The current folder; empty: the folder the Linux program runs in.
  std::string current_folder() const;
  void set_current_folder(std::string folder);
  Identity identity() const;
  void set_identity(Identity identity);

  // The process's instance of T, made on first use with T's default constructor. Destroyed, in
  // reverse order of creation, when the process ends.
  template <typename T>
  T& Local() {
    std::lock_guard g(mu_);
    for (auto& [type, object] : locals_)
      if (type == std::type_index(typeid(T))) return *static_cast<T*>(object.get());
    auto object = std::make_shared<T>();
    T& ref = *object;
    locals_.emplace_back(std::type_index(typeid(T)), std::move(object));
    return ref;
  }

  // Ends the process with `code`: its local tables are destroyed. Later calls do nothing.
  void Exit(uint32_t code);
  bool ended() const;
  // STILL_ACTIVE (259) until the process has ended.
  uint32_t exit_code() const;
  // Waits until the process has ended, on the current clock. True when it has.
  bool WaitEnded(Millis timeout_ms = kForever);

 private:
  const uint32_t id_;
  mutable std::mutex mu_;
  std::string program_;
  std::string command_line_;
  std::string folder_;
  Identity identity_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> locals_;
  bool ended_ = false;
  uint32_t exit_code_ = 259;
  Event ended_event_{true, false};
};

inline constexpr uint32_t kStillActive = 259;

// The calling thread's last error (GetLastError): one per thread, shared by every stand-in.
uint32_t LastError();
void SetLastError(uint32_t code);

// The calling thread's process.
Process& Current();
std::shared_ptr<Process> CurrentShared();
// The initial process: the Linux program itself.
std::shared_ptr<Process> Initial();

// Makes the calling thread part of `process` for the lifetime of the scope.
class ScopedAttach {
 public:
  explicit ScopedAttach(std::shared_ptr<Process> process);
  ~ScopedAttach();
  ScopedAttach(const ScopedAttach&) = delete;
  ScopedAttach& operator=(const ScopedAttach&) = delete;

 private:
  std::shared_ptr<Process> saved_;
};

// Creates a process record with a new id. The identity is the caller's process's unless given;
// the folder likewise.
struct CreateInfo {
  std::string program;
  std::string command_line;
  std::string folder;
  std::optional<Identity> identity;
};
std::shared_ptr<Process> Create(CreateInfo info);
// A process by id while it has not ended and someone holds it; null otherwise.
std::shared_ptr<Process> Find(uint32_t id);
// Every process that has not ended, the initial one first.
std::vector<std::shared_ptr<Process>> List();

// ---- programs of the machine

// A program's entry: the whole command line and the current folder; the result is its exit code.
using Main = std::function<uint32_t(const std::string& command_line, const std::string& folder)>;
// Registers a program by its file name ("VYNWCMD.EXE"); a program word whose file name is that
// name (compared without case, ".EXE" optional, any folder) names it.
void RegisterProgram(std::string_view name, Main main);
void UnregisterProgram(std::string_view name);
// The registered program a command line's first word names, or an empty function.
Main FindProgram(std::string_view program_word);
// The upper-case file name of a program word without ".EXE".
std::string ProgramKey(std::string_view program_word);

// Starts a registered program as a new process on a thread of its own. Null when the command
// line names no registered program.
std::shared_ptr<Process> Start(const std::string& command_line, const std::string& folder = {},
                               std::optional<Identity> identity = std::nullopt);
// Runs `main` as process `p` on a new thread (what Start does once the record exists).
void RunOnThread(std::shared_ptr<Process> p, Main main);
// Waits until every process started with Start or RunOnThread has ended and its thread is gone.
void JoinStarted();

}  // namespace platform::process
