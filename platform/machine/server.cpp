// The running machine: boot, the socket, machine processes and shutdown.
#include "platform/machine/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/system.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "host/worker.h"
#include "platform/core/bytes.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/machine/machine_commands.h"
#include "platform/machine/programs.h"
#include "platform/machine/running.h"
#include "platform/nt/io.h"
#include "platform/nt/ob.h"
#include "platform/ntfs/volume.h"
#include "platform/ntscsi/drive_hooks.h"
#include "platform/win32/win32.h"

namespace platform::machine {

namespace {

// Written by SIGTERM and SIGINT, and by a stop request: the serving loop wakes and stops.
int g_stop_pipe = -1;

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 's';
  (void)!::write(g_stop_pipe, &byte, 1);
  errno = saved;
}

// The machine's own console control handler: Ctrl+C and SIGTERM stop the machine (the Win32
// stand-in turns the signals into console events once a program has a handler of its own).
win32::BOOL StopHandler(win32::DWORD) {
  OnStopSignal(0);
  return win32::TRUE;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Answer(int fd, uint32_t code) {
  uint8_t answer[5] = {'E'};
  Put32(answer, 1, code);
  (void)!::send(fd, answer, sizeof answer, MSG_NOSIGNAL);
}

void Say(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

// The request of a connection with the descriptors that came with it (-1 where none came).
bool ReceiveRequest(int s, MachineRequest* request, int fds[3]) {
  fds[0] = fds[1] = fds[2] = -1;
  uint8_t length[4];
  char control[CMSG_SPACE(3 * sizeof(int))] = {};
  iovec first = {length, 1};
  msghdr header = {};
  header.msg_iov = &first;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(s, &header, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n != 1) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    int received[3] = {-1, -1, -1};
    std::memcpy(received, CMSG_DATA(c), std::min<size_t>(count, 3) * sizeof(int));
    if (count == 3) std::copy(received, received + 3, fds);
    else
      for (size_t i = 0; i < std::min<size_t>(count, 3); ++i) ::close(received[i]);
  }
  if (!ReadAll(s, length + 1, 3)) return false;
  const uint32_t size = Get32(length, 0);
  if (size > kMaxRequestBytes) return false;
  std::string body(size, '\0');
  return ReadAll(s, body.data(), size) && DecodeRequest(body, request);
}

class RunningMachine {
 public:
  RunningMachine(Machine* machine, std::shared_ptr<ntscsi::AttachedDrives> drives, std::FILE* log)
      : machine_(machine), drives_(std::move(drives)), log_(log) {}

  // Serves connections on `listener` until a stop; then waits for the programs to end.
  void Serve(int listener, int stop_read);
  // After the shutdown: answers the stopping clients and waits for every connection to end.
  void Stopped();

 private:
  struct Process {
    std::string name;
    std::vector<std::string> args;
  };

  void Connection(int s);
  uint32_t RunProgram(int s, const MachineRequest& request, const int fds[3]);
  uint32_t RunCommand(const MachineRequest& request, const int fds[3]);
  // Waits until the drives `targets` carry the mounted volumes, then holds them; and lets go.
  void UseDrives(const std::string& targets);
  void DoneWithDrives(const std::string& targets);
  bool Exclusive(char letter, const std::function<bool(std::string*)>& change, std::string* why);
  std::vector<std::string> Programs();
  // Flushes the volumes of `targets`; answers the drives that could not write everything.
  std::string Flush(const std::string& targets);
  void Log(const std::string& line);

  Machine* machine_;
  std::shared_ptr<ntscsi::AttachedDrives> drives_;
  std::FILE* log_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string mounted_;  // the drives whose volumes are mounted for programs
  int users_ = 0;        // programs using them
  bool switching_ = false;
  std::map<uint32_t, Process> processes_;
  bool stopping_ = false;
  int connections_ = 0;
};

void RunningMachine::Log(const std::string& line) {
  std::lock_guard g(mu_);
  std::fprintf(log_, "%s\n", line.c_str());
  std::fflush(log_);
}

void RunningMachine::UseDrives(const std::string& targets) {
  if (targets.empty()) return;
  auto held = [&] {
    return std::all_of(targets.begin(), targets.end(),
                       [&](char c) { return mounted_.find(c) != std::string::npos; });
  };
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !switching_ && (held() || users_ == 0); });
  if (!held()) {
    switching_ = true;
    l.unlock();
    console::UseDrives(targets);
    l.lock();
    switching_ = false;
    mounted_ = targets;
  }
  ++users_;
  cv_.notify_all();
}

void RunningMachine::DoneWithDrives(const std::string& targets) {
  if (targets.empty()) return;
  std::lock_guard g(mu_);
  --users_;
  cv_.notify_all();
}

bool RunningMachine::Exclusive(char letter, const std::function<bool(std::string*)>& change, std::string* why) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !switching_ && users_ == 0; });
  switching_ = true;
  l.unlock();
  {
    host::rt::SystemContext context;
    if (host::DriveRecord* record = host::FindDriveRecord(static_cast<uint32_t>(letter)))
      host::RunAsyncOpAndWait(record, host::control::OP_UNMOUNT, host::control::opf::OPF_EJECT);
  }
  const bool changed = change(why);
  {
    // As at the session's start: the drive takes writes again and sees its new medium.
    host::rt::SystemContext context;
    if (host::DriveRecord* record = host::FindDriveRecord(static_cast<uint32_t>(letter))) {
      host::RunAsyncOpAndWait(record, host::control::OP_ENABLEWRITES, 0);
      host::RunAsyncOpAndWait(record, host::control::OP_REENABLE, host::control::opf::OPF_THISDRIVEONLY);
    }
  }
  // The new disc is seen and mounted, and the file system verifies the volume it had on the
  // drive, as after a media change the class driver reports.
  console::UseDrives(std::string(1, letter));
  nt::DeviceObject* real = nullptr;
  std::string rest;
  if (nt::NT_SUCCESS(nt::ObReferenceDeviceByName(std::string("\\??\\") + letter + ":", &real, &rest))) {
    nt::IoVerifyVolume(real, false);
    nt::ObDereferenceObject(real);
  }
  l.lock();
  switching_ = false;
  mounted_ = std::string(1, letter);
  cv_.notify_all();
  return changed;
}

std::vector<std::string> RunningMachine::Programs() {
  std::lock_guard g(mu_);
  std::vector<std::string> lines;
  for (const auto& [id, p] : processes_) {
    std::string line = std::to_string(id) + ":";
    for (const std::string& a : p.args) line += " " + a;
    lines.push_back(line);
  }
  return lines;
}

std::string RunningMachine::Flush(const std::string& targets) {
  host::rt::SystemContext context;
  std::string failed;
  for (char letter : targets) {
    host::DriveRecord* record = host::FindDriveRecord(static_cast<uint32_t>(letter));
    if (!record) continue;
    uint32_t status2 = 0;
    host::QueryDriveStatus(record, &status2, nullptr, nullptr);
    if (!(status2 & host::status2::ATTACHED)) continue;  // no volume: nothing to write back
    if (host::RunAsyncOpAndWait(record, host::control::OP_FLUSH, 0) != host::control::OPR_SUCCESS)
      failed += letter;
  }
  return failed;
}

uint32_t RunningMachine::RunProgram(int s, const MachineRequest& request, const int fds[3]) {
  const Program* program = FindProgram(request.program);
  if (!program) {
    Say(fds[2], request.program + ": not a program of the machine\n");
    return 255;
  }
  // The program runs as a machine process of its own: its handles, current folder and console
  // handlers are its own, and go when it ends.
  std::string line;
  for (const std::string& word : request.args) line += (line.empty() ? "" : " ") + word;
  std::shared_ptr<platform::process::Process> machine_process =
      platform::process::Create({request.program, line, request.folder, std::nullopt});
  const uint32_t id = machine_process->id();
  {
    std::lock_guard g(mu_);
    processes_[id] = Process{request.program, request.args};
  }
  std::vector<std::string> words = request.args;
  if (words.empty()) words.push_back(request.program);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  const std::string targets = console::DriveLettersIn(argc - 1, argv.data() + 1);
  UseDrives(targets);

  // The program runs on a thread of its own; this one passes the client's console events on
  // and notices a client that went away.
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) {
    DoneWithDrives(targets);
    machine_process->Exit(255);
    std::lock_guard g(mu_);
    processes_.erase(id);
    return 255;
  }
  int code = 255;
  std::thread process([&] {
    platform::process::ScopedAttach attach(machine_process);
    win32::SetProcessEnvironment(request.env);
    ProgramIo io;
    io.in = fds[0], io.out = fds[1], io.err = fds[2];
    io.own_machine = false;
    code = program->entry(argc, argv.data(), io);
    const size_t left = win32::EndMachineProcess(id);
    if (left) Log(request.program + " (process " + std::to_string(id) + ") ended with " + std::to_string(left) + " handles open");
    machine_process->Exit(static_cast<uint32_t>(code));
    const char byte = 'd';
    (void)!::write(done[1], &byte, 1);
  });
  bool client = true;
  for (;;) {
    pollfd p[2] = {{done[0], POLLIN, 0}, {s, POLLIN, 0}};
    if (::poll(p, client ? 2 : 1, -1) < 0) continue;
    if (p[0].revents) break;
    if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char byte;
    const ssize_t n = ::read(s, &byte, 1);
    if (n <= 0) {
      // The client is gone: its console closes, and the program ends as it can.
      client = false;
      Log(request.program + " (process " + std::to_string(id) + "): its client went away");
      win32::RaiseConsoleCtrl(id, win32::CTRL_CLOSE_EVENT);
      continue;
    }
    const win32::DWORD type = byte == 'C' ? win32::CTRL_C_EVENT
                              : byte == 'B' ? win32::CTRL_BREAK_EVENT
                                            : win32::CTRL_CLOSE_EVENT;
    if (!win32::RaiseConsoleCtrl(id, type) && type == win32::CTRL_C_EVENT) {
      // No handler took it: the program would end at once. It cannot be cut off in the middle
      // of a request, so its client ends as Ctrl+C ends a program, and the program runs on
      // until its next step ends.
      Answer(s, 130);
      client = false;
    }
  }
  process.join();
  ::close(done[0]);
  ::close(done[1]);
  // What the program wrote is on the medium when it exits.
  const std::string failed = Flush(targets);
  for (char letter : failed) {
    Say(fds[2], request.program + ": the changes on " + std::string(1, letter) + ": could not all be written\n");
    if (code == 0) code = 1;
  }
  DoneWithDrives(targets);
  {
    std::lock_guard g(mu_);
    processes_.erase(id);
  }
  return client ? static_cast<uint32_t>(code) : 0xFFFFFFFFu;
}

uint32_t RunningMachine::RunCommand(const MachineRequest& request, const int fds[3]) {
  std::FILE* out = ::fdopen(::dup(fds[1]), "w");
  std::FILE* err = ::fdopen(::dup(fds[2]), "w");
  if (!out || !err) {
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    return kMachineFailed;
  }
  LiveMachine live;
  live.machine = machine_;
  live.drives = drives_.get();
  live.exclusive = [this](char letter, const std::function<bool(std::string*)>& change, std::string* why) {
    return Exclusive(letter, change, why);
  };
  live.programs = [this] { return Programs(); };
  const int code = RunLiveCommand(request.args, out, err, live);
  std::fclose(out);
  std::fclose(err);
  return static_cast<uint32_t>(code);
}

void RunningMachine::Connection(int s) {
  MachineRequest request;
  int fds[3];
  if (ReceiveRequest(s, &request, fds) && fds[0] >= 0) {
    if (request.kind == "run") {
      const uint32_t code = RunProgram(s, request, fds);
      if (code != 0xFFFFFFFFu) Answer(s, code);
    } else if (request.kind == "command") {
      Answer(s, RunCommand(request, fds));
    } else if (request.kind == "stop") {
      Log("stop requested");
      OnStopSignal(0);
      // The answer comes once the machine is down: the stopping client waits for it.
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return machine_ == nullptr; });
      l.unlock();
      Answer(s, 0);
    } else {
      Say(fds[2], "quillon-machine: \"" + request.kind + "\" is not a request of the running machine\n");
      Answer(s, 255);
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  ::close(s);
  std::lock_guard g(mu_);
  --connections_;
  cv_.notify_all();
}

void RunningMachine::Serve(int listener, int stop_read) {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {stop_read, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    // Only the machine's owner may run programs on it.
    ucred peer = {};
    socklen_t size = sizeof peer;
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      Log("refused a connection of user " + std::to_string(peer.uid));
      ::close(s);
      continue;
    }
    {
      std::lock_guard g(mu_);
      ++connections_;
    }
    std::thread([this, s] { Connection(s); }).detach();
  }
  std::unique_lock l(mu_);
  stopping_ = true;
  if (!processes_.empty()) {
    std::fprintf(log_, "waiting for %zu programs to end\n", processes_.size());
    std::fflush(log_);
  }
  cv_.wait(l, [&] { return processes_.empty(); });
}

void RunningMachine::Stopped() {
  std::unique_lock l(mu_);
  machine_ = nullptr;
  cv_.notify_all();
  cv_.wait(l, [&] { return connections_ == 0; });
}

// Makes the listening socket, readable and writable by the owner only.
int Listen(const std::string& folder, std::string* why) {
  const std::string path = MachineSocketPath(folder);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  // A socket left by a machine that was killed: nobody listens on it (the lock says so).
  ::unlink(path.c_str());
  const mode_t old = ::umask(077);
  const int bound = BindMachineSocket(s, folder);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(s, 64) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace

int StartMachine(const MachineConfig& config, bool foreground, std::FILE* out, std::FILE* err) {
  // A machine that runs already answers on its socket.
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool running = s >= 0 && ConnectMachineSocket(s, config.folder) == 0;
    if (s >= 0) ::close(s);
    if (running) {
      std::fprintf(err, "quillon-machine: the machine in %s is running already\n", config.folder.c_str());
      return kMachineFailed;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(config.folder, ec);
  int ready[2] = {-1, -1};
  std::FILE* log = err;
  if (!foreground) {
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      std::fprintf(err, "quillon-machine: cannot start: %s\n", std::strerror(errno));
      return kMachineFailed;
    }
    std::fflush(out);
    std::fflush(err);
    const pid_t child = ::fork();
    if (child < 0) {
      std::fprintf(err, "quillon-machine: cannot start: %s\n", std::strerror(errno));
      return kMachineFailed;
    }
    if (child > 0) {
      // The parent reports what the machine says once it is up (or why it is not).
      ::close(ready[1]);
      std::string said;
      char buffer[512];
      for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buffer, static_cast<size_t>(n));
      }
      ::close(ready[0]);
      if (said.rfind("ok", 0) == 0) {
        std::fprintf(out, "the machine in %s is running (pid %d, log %s)\n", config.folder.c_str(),
                     static_cast<int>(child), MachineLogPath(config.folder).c_str());
        return kMachineOk;
      }
      std::fprintf(err, "quillon-machine: %s\n",
                   said.empty() ? "the machine did not start (its log says why)" : said.c_str());
      return kMachineFailed;
    }
    ::close(ready[0]);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int log_fd = ::open(MachineLogPath(config.folder).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    if (log_fd >= 0) {
      ::fchmod(log_fd, 0600);
      ::dup2(log_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
    }
    log = stderr;
  }
  auto report = [&](const std::string& text) {
    if (ready[1] >= 0) {
      (void)!::write(ready[1], text.data(), text.size());
      ::close(ready[1]);
      ready[1] = -1;
    }
  };
  auto fail = [&](const std::string& why) {
    std::fprintf(log, "quillon-machine: %s\n", why.c_str());
    std::fflush(log);
    report(why);
    return kMachineFailed;
  };

  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return fail(std::string("cannot start: ") + std::strerror(errno));
  g_stop_pipe = stop[1];
  win32::SetConsoleCtrlHandler(StopHandler, win32::TRUE);
  ::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the machine

  auto attached = std::make_shared<ntscsi::AttachedDrives>();
  BootOptions options;
  options.lock_wait_ms = 0;
  options.drives = ntscsi::StorageDriveHooks({}, attached);
  std::string why;
  UseInstalledSystem(config, &options, attached);
  auto machine = Machine::Boot(config, console::SystemCatalog(config.personality), options, &why);
  if (!machine) return fail(why);
  SetMachineFolders(config);
  console::StartSession();
  const std::string socket_path = MachineSocketPath(config.folder);
  const int listener = Listen(config.folder, &why);
  if (listener < 0) {
    machine->Shutdown();
    return fail(why);
  }
  std::fprintf(log, "quillon-machine: the machine in %s is running (pid %d)\n", config.folder.c_str(),
               static_cast<int>(::getpid()));
  std::fflush(log);
  report("ok");

  RunningMachine running(machine.get(), attached, log);
  running.Serve(listener, stop[0]);
  ::close(listener);
  ::unlink(socket_path.c_str());
  // The boot's shutdown: drives shut down and released, volumes unmounted, registry stored,
  // images detached.
  int code = kMachineOk;
  if (!machine->Shutdown(&why)) {
    std::fprintf(log, "quillon-machine: %s\n", why.c_str());
    code = kMachineFailed;
  }
  for (const std::string& failure : console::SessionWriteFailures()) std::fprintf(log, "quillon-machine: %s\n", failure.c_str());
  std::fprintf(log, "quillon-machine: the machine in %s has stopped\n", config.folder.c_str());
  std::fflush(log);
  running.Stopped();
  return code;
}

}  // namespace platform::machine
