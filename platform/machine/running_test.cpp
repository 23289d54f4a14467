// The running machine as its users see it: quillon-machine start, programs that attach to it
// (side by side on two drives and on one), a client killed in the middle of a copy, and a
// machine killed after its programs ended, whose next boot finds what they wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/running.h"

namespace platform::machine {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string output;
};

class RunningMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir_ = fs::path(base ? base : "/tmp") / ("running-machine-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(Run(Program("quillon-machine") + " new m.ini X:dvdram D:dvdram").code, 0);
  }
  void TearDown() override {
    Run(Program("quillon-machine") + " stop");
    fs::remove_all(dir_);
  }

  static std::string Program(const std::string& name) {
    if (name == "oum") return QUILLON_OUM_PROGRAM;
    if (name == "winsh") return QUILLON_WINSH_PROGRAM;
    return QUILLON_MACHINE_PROGRAM;
  }

  // The shell command line that runs `command` in the test's folder on its machine.
  std::string Line(const std::string& command, const std::string& env = "", const char* exec = "") const {
    return "cd '" + dir_.string() + "' && " + exec + "env -u QUILLON_NO_ATTACH QUILLON_MACHINE=m.ini " + env + " " +
           command;
  }

  Ran Run(const std::string& command, const std::string& env = "") const {
    Ran r;
    FILE* p = ::popen((Line(command, env) + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.output.append(buffer, n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // Starts `command` in the background (its output into the test folder's file `output`, if
  // named); answers its process id.
  pid_t Spawn(const std::string& command, const std::string& output = "/dev/null") const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string line = Line(command, "", "exec ") + " >" + output + " 2>&1";
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A host file of `size` bytes whose content depends on `seed`.
  void MakeFile(const std::string& name, size_t size, char seed) const {
    std::ofstream f(dir_ / name, std::ios::binary);
    std::string block(65536, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + i * 7 + i / 251);
    for (size_t done = 0; done < size; done += block.size()) f.write(block.data(), std::min(block.size(), size - done));
  }

  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Copies `drive_path` back to the host and compares it with the host file `name`.
  void ExpectSame(const std::string& drive_path, const std::string& name, int line, const std::string& env = "") const {
    SCOPED_TRACE("from line " + std::to_string(line));
    fs::remove(dir_ / "back");
    const Ran r = Run(Program("winsh") + " copy '" + drive_path + "' back", env);
    ASSERT_EQ(r.code, 0) << drive_path << ": " << r.output;
    EXPECT_TRUE(Read("back") == Read(name)) << drive_path << " differs from " << name;
  }

  // Looks every 10 ms until `done` holds, for at most a minute: the wait ends with the event it
  // waits for, and a loaded machine (a program slow to start) has all the time it needs.
  static bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The machine's process id, from its status.
  pid_t MachinePid() const {
    const Ran r = Run(Program("quillon-machine") + " status");
    const size_t at = r.output.find("State: running (pid ");
    if (at == std::string::npos) return -1;
    return static_cast<pid_t>(std::stol(r.output.substr(at + 20)));
  }

  fs::path dir_;
};

TEST_F(RunningMachineTest, ProgramsAttachRunSideBySideAndSurviveKilledClientsAndMachine) {
  const Ran started = Run(Program("quillon-machine") + " start");
  ASSERT_EQ(started.code, 0) << started.output;
  // The socket and the log are the owner's alone.
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "m" / "machine.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "m" / "machine.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Run(Program("quillon-machine") + " start").code, 0) << "a second start is refused";
  const pid_t machine = MachinePid();
  ASSERT_GT(machine, 0);

  for (const char* drive : {"X:", "D:"}) {
    const Ran r = Run(Program("oum") + " /q FORMAT " + drive);
    ASSERT_EQ(r.code, 0) << r.output;
  }
  // A failing command's exit code comes back from the machine.
  const Ran missing = Run(Program("winsh") + " del 'X:\\missing.bin'");
  EXPECT_EQ(missing.code, 1) << missing.output;
  EXPECT_NE(missing.output.find("Could Not Find"), std::string::npos) << missing.output;

  // Side by side: two copies onto each drive at once.
  MakeFile("a.bin", 3 << 20, 'a');
  MakeFile("b.bin", 2 << 20, 'b');
  MakeFile("c.bin", 3 << 20, 'c');
  MakeFile("d.bin", 1 << 20, 'd');
  const std::vector<std::pair<std::string, std::string>> copies = {
      {"a.bin", "X:\\a.bin"}, {"b.bin", "D:\\b.bin"}, {"c.bin", "X:\\c.bin"}, {"d.bin", "D:\\d.bin"}};
  std::vector<pid_t> clients;
  for (const auto& [from, to] : copies) clients.push_back(Spawn(Program("winsh") + " copy " + from + " '" + to + "'"));
  for (pid_t pid : clients) EXPECT_EQ(Wait(pid), 0);
  for (const auto& [from, to] : copies) ExpectSame(to, from, __LINE__);

  // A client killed in the middle of a copy: the machine goes on, the volume stays usable and
  // the other files keep their content. The copy reads a pipe that this test feeds, so it is
  // still running when its client is killed, however fast the machine writes.
  MakeFile("big.bin", 8 << 20, 'g');
  ASSERT_EQ(::mkfifo((dir_ / "big.pipe").c_str(), 0600), 0);
  const pid_t victim = Spawn(Program("winsh") + " copy big.pipe 'X:\\big.bin'");
  int pipe_fd = -1;
  ASSERT_TRUE(Eventually([&] {
    pipe_fd = ::open((dir_ / "big.pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return pipe_fd >= 0;
  })) << "the copy never opened its pipe";
  ::fcntl(pipe_fd, F_SETFL, 0);
  const std::string big = Read("big.bin");
  void (*old_pipe)(int) = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(pipe_fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_TRUE(Eventually([&] {
    return Run(Program("quillon-machine") + " status").output.find("big.pipe") != std::string::npos;
  })) << "the copy did not show among the machine's programs";
  ::kill(victim, SIGKILL);
  EXPECT_EQ(Wait(victim), 128 + SIGKILL);
  // The end of its input lets the program end, as it can, without its client.
  ::close(pipe_fd);
  ::signal(SIGPIPE, old_pipe);
  EXPECT_EQ(::kill(machine, 0), 0) << "the machine ended with its client";
  ExpectSame("X:\\a.bin", "a.bin", __LINE__);
  ExpectSame("X:\\c.bin", "c.bin", __LINE__);
  const Ran dir = Run(Program("winsh") + " dir 'X:\\'");
  EXPECT_EQ(dir.code, 0) << dir.output;
  EXPECT_NE(dir.output.find("a.bin"), std::string::npos) << dir.output;

  // The machine killed once its programs have ended (each program's end flushes its drives):
  // the next machine, a program's own, finds every file.
  MakeFile("e.bin", 1 << 20, 'e');
  ASSERT_EQ(Run(Program("winsh") + " copy e.bin 'D:\\e.bin'").code, 0);
  ASSERT_EQ(::kill(machine, SIGKILL), 0);
  // The next boot: a machine started afresh (its socket left behind is replaced) mounts the
  // images as they are. It starts once the killed one has let go of its socket and lock.
  Ran restarted;
  Eventually([&] {
    restarted = Run(Program("quillon-machine") + " start");
    const bool dying = restarted.output.find("busy") != std::string::npos ||
                       restarted.output.find("running already") != std::string::npos;
    return restarted.code == 0 || !dying;
  });
  ASSERT_EQ(restarted.code, 0) << restarted.output;
  const Ran after = Run(Program("winsh") + " dir 'D:\\'");
  EXPECT_EQ(after.code, 0) << after.output;
  for (const char* name : {"b.bin", "d.bin", "e.bin"}) ExpectSame(std::string("D:\\") + name, name, __LINE__);
  ExpectSame("X:\\a.bin", "a.bin", __LINE__);
  ExpectSame("X:\\c.bin", "c.bin", __LINE__);
  // The file cut by its client's end is there in whole or not at all, never half a file with
  // its whole size.
  fs::remove(dir_ / "back");
  if (Run(Program("winsh") + " copy 'X:\\big.bin' back").code == 0) {
    const std::string back = Read("back");
    if (back.size() == big.size()) {
      EXPECT_TRUE(back == big);
    }
  }
}

TEST_F(RunningMachineTest, ProgramsBootTheirOwnWithoutARunningMachineOrWhenAsked) {
  ASSERT_EQ(Run(Program("oum") + " /q FORMAT D:").code, 0);
  MakeFile("a.bin", 70000, 'a');
  ASSERT_EQ(Run(Program("winsh") + " copy a.bin 'D:\\a.bin'").code, 0);
  ASSERT_EQ(Run(Program("quillon-machine") + " start").code, 0);
  ExpectSame("D:\\a.bin", "a.bin", __LINE__);
  // Eject and insert on the running machine change the disc at once.
  ASSERT_EQ(Run(Program("quillon-machine") + " eject D:").code, 0);
  EXPECT_NE(Run(Program("winsh") + " dir 'D:\\'").code, 0);
  const Ran inserted = Run(Program("quillon-machine") + " insert D: m/disc-d.img");
  ASSERT_EQ(inserted.code, 0) << inserted.output;
  ExpectSame("D:\\a.bin", "a.bin", __LINE__);
  const Ran stopped = Run(Program("quillon-machine") + " stop");
  EXPECT_EQ(stopped.code, 0) << stopped.output;
  EXPECT_FALSE(fs::exists(dir_ / "m" / "machine.sock"));
  ExpectSame("D:\\a.bin", "a.bin", __LINE__);
}

TEST_F(RunningMachineTest, CtrlCReachesTheAttachedProgramsConsoleHandler) {
  ASSERT_EQ(Run(Program("quillon-machine") + " start").code, 0);
  const pid_t machine = MachinePid();
  ASSERT_GT(machine, 0);
  // A script that loops until Ctrl+C ends it: the console's own control handler stops it. Its
  // name is relative to the client's current folder, not the machine's.
  fs::create_directories(dir_ / "scripts");
  std::ofstream(dir_ / "scripts" / "loop.txt") << "@ECHO started\n:top\n@GOTO top\n";
  const pid_t client = Spawn("sh -c 'cd scripts && QUILLON_MACHINE=../m.ini exec " + Program("oum") + " /q CALL loop.txt'",
                             "loop.out");
  ASSERT_TRUE(Eventually([&] { return Read("loop.out").find("started") != std::string::npos; }))
      << Read("loop.out");
  ASSERT_EQ(::kill(client, SIGINT), 0);
  int status = 0;
  pid_t ended = 0;
  Eventually([&] { return (ended = ::waitpid(client, &status, WNOHANG)) != 0; });
  if (ended == 0) {
    ::kill(client, SIGKILL);
    ::waitpid(client, &status, 0);
    FAIL() << "the script went on after Ctrl+C";
  }
  // The program's handler took the event (a program without one would be left running while
  // its client ends with 130), and the program is gone from the machine.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 130);
  const Ran after = Run(Program("quillon-machine") + " status");
  EXPECT_EQ(after.code, 0) << after.output;
  EXPECT_EQ(after.output.find("loop.txt"), std::string::npos) << after.output;
  EXPECT_EQ(::kill(machine, 0), 0) << "Ctrl+C of a program does not stop the machine";
}

TEST(MachineRequest, EncodedRequestsDecodeAndDamagedOnesAreRefused) {
  using namespace std::string_literals;
  MachineRequest r;
  r.kind = "run";
  r.program = "winsh";
  r.folder = "/home/u";
  r.terminal = true;
  r.args = {"winsh", "copy", "a b", ""};
  r.env = {"A=1", "QUILLON_MACHINE=m.ini"};
  const std::string bytes = EncodeRequest(r);
  MachineRequest back;
  ASSERT_TRUE(DecodeRequest(bytes, &back));
  EXPECT_EQ(back.kind, r.kind);
  EXPECT_EQ(back.folder, r.folder);
  EXPECT_TRUE(back.terminal);
  EXPECT_EQ(back.args, r.args);
  EXPECT_EQ(back.env, r.env);
  for (const std::string& damaged :
       {bytes.substr(0, bytes.size() - 1), bytes + "x", "run\0w\0/\0" "0\0" "99999999\0"s, "run\0w\0/\0" "0\0" "-1\0"s}) {
    MachineRequest d;
    EXPECT_FALSE(DecodeRequest(damaged, &d)) << damaged.size();
  }
}

}  // namespace
}  // namespace platform::machine
