// The process table, the calling thread's process and the programs of the machine.
#include "platform/process/process.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <thread>

namespace platform::process {

namespace {

Identity HostIdentity() {
  const char* name = getenv("USER");
  Identity id;
  // An unset or empty USER falls back to the numeric user id, so uid 1000 gives "user1000".
  id.user = name && *name ? name : "user" + std::to_string(getuid());
  id.session = 1;
  return id;
}

// One mutex guards all the fields. The process map holds weak pointers, so a record lives only as
// long as someone else holds it, and a dead entry stays until List erases it or Create reuses its
// id. Program keys are in the form ProgramKey returns.
struct Table {
  std::mutex mu;
  std::map<uint32_t, std::weak_ptr<Process>> processes;
  std::map<std::string, Main> programs;
  // Threads wait here for JoinStarted. Destroying a std::thread that is still joinable terminates
  // the program, so they have to be joined or kept.
  std::vector<std::thread> threads;
  uint32_t next_id = 0x400;
};

Table& T() {
  static Table* t = new Table;  // lives to the end: threads may still look processes up
  return *t;
}

// Null means the thread was never attached and counts as part of the initial process.
thread_local std::shared_ptr<Process> t_current;
thread_local uint32_t t_last_error = 0;

// Quotes are dropped wherever they stand and only switch blank-splitting off and on: "C:\My
// Tools\a.exe" /x, quoted as shown, gives C:\My Tools\a.exe. An unclosed quote takes the rest of
// the line, and a blank line gives an empty word.
std::string FirstWord(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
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
  return word;
}

}  // namespace

Process::Process(uint32_t id, std::string program, std::string command_line, std::string folder,
                 Identity identity)
    : id_(id), program_(std::move(program)), command_line_(std::move(command_line)),
      folder_(std::move(folder)), identity_(std::move(identity)) {}

Process::~Process() {
  // Tables of a process that never ended go now, newest first.
  while (!locals_.empty()) locals_.pop_back();
}

std::string Process::program() const {
  std::lock_guard g(mu_);
  return program_;
}
void Process::set_program(std::string program) {
  std::lock_guard g(mu_);
  program_ = std::move(program);
}
std::string Process::command_line() const {
  std::lock_guard g(mu_);
  return command_line_;
}
void Process::set_command_line(std::string line) {
  std::lock_guard g(mu_);
  command_line_ = std::move(line);
}
std::string Process::current_folder() const {
  std::lock_guard g(mu_);
  return folder_;
}
void Process::set_current_folder(std::string folder) {
  std::lock_guard g(mu_);
  folder_ = std::move(folder);
}
Identity Process::identity() const {
  std::lock_guard g(mu_);
  return identity_;
}
void Process::set_identity(Identity identity) {
  std::lock_guard g(mu_);
  identity_ = std::move(identity);
}

void Process::Exit(uint32_t code) {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> locals;
  {
    std::lock_guard g(mu_);
    if (ended_) return;
    ended_ = true;
    exit_code_ = code;
    // Swapping the tables out under the lock leaves their destruction to the first caller alone;
    // its exit code is the one kept.
    locals.swap(locals_);
  }
  // The tables' destructors close handles and destroy windows; they may call back into the
  // process (its id, its identity), so no lock is held.
  while (!locals.empty()) locals.pop_back();
  // Set last, so a waiter wakes only once the tables are gone, whereas ended() already answers
  // true while they are being destroyed.
  ended_event_.Set();
}

bool Process::ended() const {
  std::lock_guard g(mu_);
  return ended_;
}

uint32_t Process::exit_code() const {
  std::lock_guard g(mu_);
  return exit_code_;
}

bool Process::WaitEnded(Millis timeout_ms) { return ended_event_.Wait(timeout_ms); }

uint32_t LastError() { return t_last_error; }
void SetLastError(uint32_t code) { t_last_error = code; }

std::shared_ptr<Process> Initial() {
  // The static pointer keeps the record alive for good. The first call takes the table's mutex, so
  // it must not be made with that mutex held.
  static std::shared_ptr<Process> initial = [] {
    auto p = std::make_shared<Process>(static_cast<uint32_t>(getpid()), std::string(),
                                       std::string(), std::string(), HostIdentity());
    std::lock_guard g(T().mu);
    T().processes[p->id()] = p;
    return p;
  }();
  return initial;
}

// The reference does not keep the record alive; use CurrentShared where it must outlast the
// attachment.
Process& Current() { return t_current ? *t_current : *Initial(); }

std::shared_ptr<Process> CurrentShared() { return t_current ? t_current : Initial(); }

// Scopes nest: each one restores what it found, so they must end in reverse order on the thread
// that opened them.
ScopedAttach::ScopedAttach(std::shared_ptr<Process> process) : saved_(t_current) {
  t_current = std::move(process);
}
ScopedAttach::~ScopedAttach() { t_current = std::move(saved_); }

std::shared_ptr<Process> Create(CreateInfo info) {
  // The parent is looked up before the table is locked, because CurrentShared may have to build
  // the initial record, which takes the same mutex.
  std::shared_ptr<Process> parent = CurrentShared();
  Identity identity = info.identity ? *info.identity : parent->identity();
  std::string folder = info.folder.empty() ? parent->current_folder() : info.folder;
  std::lock_guard g(T().mu);
  uint32_t id;
  // Ids run 0x400, 0x404, 0x408 and so on; after 0xFFFFFFFC the sum wraps to 0 and restarts at
  // 0x400. An id is passed over while its record is still held, even if that process has ended.
  do {
    id = T().next_id;
    T().next_id += 4;
    if (T().next_id < 0x400) T().next_id = 0x400;
  } while (T().processes.count(id) && !T().processes[id].expired());
  auto p = std::make_shared<Process>(id, std::move(info.program), std::move(info.command_line),
                                     std::move(folder), std::move(identity));
  T().processes[id] = p;
  return p;
}

std::shared_ptr<Process> Find(uint32_t id) {
  std::lock_guard g(T().mu);
  auto it = T().processes.find(id);
  if (it == T().processes.end()) return nullptr;
  auto p = it->second.lock();
  // A process that has ended is not found even while its record is held. ended() takes the
  // record's mutex inside the table's, so that is the locking order here.
  return p && !p->ended() ? p : nullptr;
}

std::vector<std::shared_ptr<Process>> List() {
  std::vector<std::shared_ptr<Process>> out;
  // Called before the lock for the same reason as in Create; the loop then skips this record so
  // that it is listed once.
  out.push_back(Initial());
  std::lock_guard g(T().mu);
  for (auto it = T().processes.begin(); it != T().processes.end();) {
    auto p = it->second.lock();
    if (!p) {
      it = T().processes.erase(it);
      continue;
    }
    if (p != out.front() && !p->ended()) out.push_back(p);
    ++it;
  }
  return out;
}

// For example, C:\tools\vynwcmd.exe becomes VYNWCMD. A name that is nothing but ".exe" keeps it,
// so the key does not become empty.
std::string ProgramKey(std::string_view program_word) {
  size_t slash = program_word.find_last_of("\\/");
  std::string name(slash == std::string_view::npos ? program_word : program_word.substr(slash + 1));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".EXE") == 0) name.resize(name.size() - 4);
  return name;
}

void RegisterProgram(std::string_view name, Main main) {
  std::lock_guard g(T().mu);
  T().programs[ProgramKey(name)] = std::move(main);
}

void UnregisterProgram(std::string_view name) {
  std::lock_guard g(T().mu);
  T().programs.erase(ProgramKey(name));
}

// Returns a copy, so the program can run without the lock and after it has been unregistered.
Main FindProgram(std::string_view program_word) {
  std::lock_guard g(T().mu);
  auto it = T().programs.find(ProgramKey(program_word));
  return it == T().programs.end() ? Main() : it->second;
}

void RunOnThread(std::shared_ptr<Process> p, Main main) {
  std::thread t([p, main] {
    // Attached before main and released after Exit, so table destructors that ask for the current
    // process still get this one. The captured pointer keeps the record alive until the thread is
    // done.
    ScopedAttach attach(p);
    uint32_t code = main(p->command_line(), p->current_folder());
    p->Exit(code);
  });
  std::lock_guard g(T().mu);
  T().threads.push_back(std::move(t));
}

std::shared_ptr<Process> Start(const std::string& command_line, const std::string& folder,
                               std::optional<Identity> identity) {
  std::string word = FirstWord(command_line);
  Main main = FindProgram(word);
  // Checked before Create, so an unknown program uses up no id and leaves no record.
  if (!main) return nullptr;
  auto p = Create(CreateInfo{word, command_line, folder, std::move(identity)});
  RunOnThread(p, std::move(main));
  return p;
}

void JoinStarted() {
  // Repeats until the list is empty, since a program being joined may have started others. The
  // joins run without the lock because those threads need the table themselves. A thread on the
  // list must not call this, as it cannot join itself.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard g(T().mu);
      threads.swap(T().threads);
    }
    if (threads.empty()) return;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
}

}  // namespace platform::process
