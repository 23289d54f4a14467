// Crash consistency of the whole system: a scripted session of winsh and oum commands, each run
// as its program runs it (the machine booted, the medium mounted, the command, the machine shut
// down), is cut by a power failure at every recording command in turn, whole or torn. After
// each cut the volume mounts, every file of a command that completed before the cut is intact,
// the cut command can be run again, and the rest of the session succeeds with nothing
// overwritten. Injected write errors and a medium pulled out in mid-session are recovered with
// the data intact or reported by a failing command with a message, never both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "console/system.h"
#include "console/system_test_support.h"
#include "host/asyncop.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/status.h"
#include "platform/core/bytes.h"
#include "platform/nt/pool.h"
#include "platform/nt/status.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/win32.h"
#include "platform/winsh/shell_test_support.h"
#include "runtime/notify.h"

namespace platform::winsh {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // path below X:\ -> "<dir>" or the bytes

std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 2048 + seed) & 0xFF);
  return data;
}

void WriteHostFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// What a tree looks like in a failure message: paths and sizes.
std::string Describe(const Tree& tree) {
  std::string s;
  for (const auto& [path, value] : tree)
    s += "  " + path + (value == "<dir>" ? " <dir>" : " " + std::to_string(value.size())) + "\n";
  return s;
}

// One command of the session, as a person would type it, and what it changes.
struct Step {
  const char* program;  // "winsh" or "oum"
  std::vector<std::string> words;
  std::function<void(Tree&)> apply;
};

struct Disc {
  const char* name;
  const char* kind;
  uint32_t blocks;
  bool closes_sessions;  // the session's close is one of its commands
};

struct Outcome {
  int code = 0;
  std::string text;  // what it printed, both streams
};

// Runs `body` as one program of the machine: boot, the session's start (the medium seen and
// mounted), the body, and the shutdown that writes back and unmounts.
class ProgramRunner : public console::testing::SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    timing_.format_ms = 50;
    watch_cdb_ = [this](std::span<const uint8_t> cdb) {
      if (cdb[0] == 0x2A || cdb[0] == 0xAA) {
        written_.push_back(platform::GetBe32(cdb.data(), 2));
      } else if (cdb[0] == 0x5B) {
        written_.push_back(kNoBlock);  // a close records no block of its own
      }
    };
  }

  std::string Drives() const {
    return "[Drive X]\nKind=" + std::string(disc_.kind) + "\nBlocks=" +
           std::to_string(disc_.blocks) + "\nImage=" + Image().string() + "\n";
  }
  fs::path Image() const { return dir_ / "x.img"; }

  // Waits for a drive operation without the polling interval of the programs' helper.
  static int32_t RunOp(host::DriveRecord* r, int32_t type, uint32_t flags) {
    uint32_t handle = host::QueueAsyncOp(r, 0, type, flags, nullptr, nullptr, 0, nullptr);
    if (handle == 0) return -1;
    while (!host::IsAsyncOpDone(handle)) host::rt::Sleep(1);
    host::AsyncOpRecord* op = host::GetAsyncOp(handle);
    int32_t result = op != nullptr ? op->result : -1;
    host::ReleaseAsyncOp(handle);
    return result;
  }

  // One program run. `arm` arms the drive's faults before anything reaches the medium.
  void Program(const std::function<void()>& body,
               const std::function<void(platform::storage::Faults&)>& arm = nullptr) {
    platform::nt::PoolLeakChecker pool;
    ASSERT_TRUE(Boot(Drives(), {}, false));
    if (arm) arm(Recorder(0)->faults());
    {
      // The session's start: the medium is announced to the host as its arrival would be, then
      // mounted, as winsh does before its command.
      host::rt::SystemContext context;
      runtime::NotifyIfsStarted();
      host::DriveRecord* record = host::FindDriveRecord('X');
      RunOp(record, host::control::OP_ENABLEWRITES, 0);
      RunOp(record, host::control::OP_REENABLE, host::control::opf::OPF_THISDRIVEONLY);
      host::MediaPhysMounted(host::HandleOf(record));
      RunOp(record, host::control::OP_MOUNT, 0);
    }
    body();
    platform::win32::CloseAllHandles();
    {
      // The program's end as the machine's shutdown runs it (the drives shut down, the volume
      // written back and unmounted, the drives released), waited for without its polling.
      host::rt::SystemContext context;
      RunOp(host::FindDriveRecord('X'), host::control::OP_SHUTDOWN, 0x2);
      host::ReleaseAllDrives();
    }
    Shutdown();
    // Whatever happened to the medium, the system ends cleanly and gives back its memory.
    std::vector<std::string> faults = platform::nt::KernelFaults();
    platform::nt::ClearKernelFaults();
    for (const std::string& f : faults) ADD_FAILURE() << "kernel fault: " << f;
    EXPECT_EQ(pool.Report(), "") << (arm ? "armed program" : "plain program");
  }

  Outcome Command(const Step& step) {
    Outcome o;
    if (std::string(step.program) == "oum") {
      console::testing::RunResult r = Oum(step.words);
      o.code = r.code;
      o.text = r.out;
    } else {
      testing::Result r = testing::RunWinsh(step.words);
      o.code = r.code;
      o.text = r.out + r.err;
    }
    return o;
  }

  // Runs a step as its own program; the first block of each recording command it sent (in
  // their order) comes back.
  Outcome RunStep(const Step& step, std::vector<uint32_t>* written = nullptr,
                  const std::function<void(platform::storage::Faults&)>& arm = nullptr) {
    Outcome o;
    written_.clear();
    Program([&] { o = Command(step); }, arm);
    if (written) *written = written_;
    // What the program says at its end about changes that were not written.
    std::FILE* err = std::tmpfile();
    o.code = console::ReportSessionWriteFailures(step.program, err, o.code);
    o.text += testing::Slurp(err);
    return o;
  }

  // Everything below `path` of the drive into `tree`, through the Win32 calls a program
  // makes; false with the error when a listing or a read fails.
  static bool ListTree(const std::string& path, const std::string& prefix, Tree* tree,
                       std::string* why) {
    namespace w = platform::win32;
    w::WIN32_FIND_DATAA d;
    w::HANDLE find = w::FindFirstFileA((path + "\\*").c_str(), &d);
    if (find == w::INVALID_HANDLE_VALUE) {
      if (w::GetLastError() == w::ERROR_FILE_NOT_FOUND) return true;
      *why = "cannot list " + path + ": error " + std::to_string(w::GetLastError());
      return false;
    }
    std::vector<w::WIN32_FIND_DATAA> entries;
    do {
      if (std::strcmp(d.cFileName, ".") != 0 && std::strcmp(d.cFileName, "..") != 0)
        entries.push_back(d);
    } while (w::FindNextFileA(find, &d));
    const w::DWORD end = w::GetLastError();
    w::FindClose(find);
    if (end != w::ERROR_NO_MORE_FILES) {
      *why = "listing " + path + " stopped: error " + std::to_string(end);
      return false;
    }
    for (const w::WIN32_FIND_DATAA& e : entries) {
      const std::string name = prefix + e.cFileName;
      const std::string full = path + "\\" + e.cFileName;
      if (name == "Non-Allocatable Space") continue;
      if (e.dwFileAttributes & w::FILE_ATTRIBUTE_DIRECTORY) {
        (*tree)[name] = "<dir>";
        if (!ListTree(full, name + "/", tree, why)) return false;
        continue;
      }
      w::HANDLE f = w::CreateFileA(full.c_str(), w::GENERIC_READ, w::FILE_SHARE_READ, nullptr,
                                   w::OPEN_EXISTING, 0, nullptr);
      if (f == w::INVALID_HANDLE_VALUE) {
        *why = "cannot open " + full + ": error " + std::to_string(w::GetLastError());
        return false;
      }
      std::string bytes;
      char buffer[65536];
      w::DWORD got = 0;
      bool ok = true;
      while ((ok = w::ReadFile(f, buffer, sizeof buffer, &got, nullptr)) && got > 0)
        bytes.append(buffer, got);
      w::CloseHandle(f);
      if (!ok) {
        *why = "cannot read " + full;
        return false;
      }
      (*tree)[name] = bytes;
    }
    return true;
  }

  // The whole volume as a tree, read by a program of its own.
  bool ReadTree(Tree* tree, std::string* why) {
    tree->clear();
    bool ok = false;
    Program([&] { ok = ListTree("X:", "", tree, why); });
    return ok;
  }

  void SaveImage(const std::string& name) {
    for (const char* suffix : {"", ".state"})
      fs::copy_file(Image().string() + suffix, dir_ / (name + suffix),
                    fs::copy_options::overwrite_existing);
  }
  void LoadImage(const std::string& name) {
    for (const char* suffix : {"", ".state"})
      fs::copy_file(dir_ / (name + suffix), Image().string() + suffix,
                    fs::copy_options::overwrite_existing);
  }

  static constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
  Disc disc_{};
  std::vector<uint32_t> written_;
};

class CrashSession : public ProgramRunner, public ::testing::WithParamInterface<Disc> {
 protected:
  void SetUp() override {
    ProgramRunner::SetUp();
    disc_ = GetParam();
    const fs::path src = dir_ / "src";
    const std::string a = Pattern(100000, 1), b = Pattern(3000, 2), c = Pattern(40000, 3),
                      e = Pattern(5000, 4), f = Pattern(70000, 5);
    WriteHostFile(src / "a.bin", a);
    WriteHostFile(src / "b.bin", b);
    WriteHostFile(src / "c.bin", c);
    WriteHostFile(src / "e.bin", e);
    WriteHostFile(src / "f.bin", f);
    auto host = [src](const char* name) { return (src / name).string(); };
    steps_ = {
        {"winsh", {"md", "X:\\d"}, [](Tree& t) { t["d"] = "<dir>"; }},
        {"winsh", {"copy", host("a.bin"), "X:\\d\\a.bin"}, [a](Tree& t) { t["d/a.bin"] = a; }},
        {"winsh", {"copy", host("b.bin"), "X:\\d\\b.bin"}, [b](Tree& t) { t["d/b.bin"] = b; }},
        {"winsh", {"copy", host("e.bin"), "X:\\e.bin"}, [e](Tree& t) { t["e.bin"] = e; }},
        {"winsh", {"copy", host("c.bin"), "X:\\d\\a.bin"}, [c](Tree& t) { t["d/a.bin"] = c; }},
        {"winsh", {"ren", "X:\\d\\b.bin", "b2.bin"},
         [](Tree& t) {
           t["d/b2.bin"] = t["d/b.bin"];
           t.erase("d/b.bin");
         }},
        {"winsh", {"del", "X:\\e.bin"}, [](Tree& t) { t.erase("e.bin"); }},
    };
    if (disc_.closes_sessions) steps_.push_back({"oum", {"CLOSESESSION", "X:"}, [](Tree&) {}});
    steps_.push_back(
        {"winsh", {"copy", host("f.bin"), "X:\\d\\f.bin"}, [f](Tree& t) { t["d/f.bin"] = f; }});
    // The trees after each step.
    trees_.assign(1, Tree{});
    for (const Step& s : steps_) {
      trees_.push_back(trees_.back());
      s.apply(trees_.back());
    }
  }

  // Formats the disc (once per kind of disc: later tests start from a copy) and runs the
  // session once without faults: the images before each step and the number of recording
  // commands of each.
  void Reference() {
    static std::map<std::string, fs::path>* formatted = new std::map<std::string, fs::path>;
    auto it = formatted->find(disc_.name);
    if (it == formatted->end()) {
      Outcome f;
      Program([&] { f.code = Oum({"/q", "FORMAT", "/F", "X:", "UDF", "CRASH"}).code; });
      ASSERT_EQ(f.code, 0);
      const fs::path keep = fs::path(::testing::TempDir()) /
                            ("crash_" + std::to_string(::getpid()) + "_" + disc_.name);
      for (const char* suffix : {"", ".state"})
        fs::copy_file(Image().string() + suffix, keep.string() + suffix,
                      fs::copy_options::overwrite_existing);
      it = formatted->emplace(disc_.name, keep).first;
      std::atexit([] {
        std::error_code ignored;
        for (const auto& [name, path] : *formatted)
          for (const char* suffix : {"", ".state"}) fs::remove(path.string() + suffix, ignored);
      });
    } else {
      for (const char* suffix : {"", ".state"})
        fs::copy_file(it->second.string() + suffix, Image().string() + suffix,
                      fs::copy_options::overwrite_existing);
    }
    writes_.clear();
    for (size_t i = 0; i < steps_.size(); ++i) {
      SaveImage("before-" + std::to_string(i));
      std::vector<uint32_t> blocks;
      Outcome o = RunStep(steps_[i], &blocks);
      ASSERT_EQ(o.code, 0) << steps_[i].words[0] << ": " << o.text;
      writes_.push_back(blocks);
    }
    Tree tree;
    std::string why;
    ASSERT_TRUE(ReadTree(&tree, &why)) << why;
    ASSERT_EQ(tree, trees_.back()) << Describe(tree);
  }

  // The paths a step changes.
  std::set<std::string> Touched(size_t step) const {
    std::set<std::string> paths;
    const Tree& before = trees_[step];
    const Tree& after = trees_[step + 1];
    for (const auto& [p, v] : before)
      if (!after.count(p) || after.at(p) != v) paths.insert(p);
    for (const auto& [p, v] : after)
      if (!before.count(p) || before.at(p) != v) paths.insert(p);
    return paths;
  }

  // What a step interrupted by a fault may leave: the volume mounts and holds everything the
  // earlier steps made apart from what the step itself changes, and nothing else. Answers
  // whether the step's change is complete.
  bool CheckInterrupted(size_t step) {
    Tree tree;
    std::string why;
    EXPECT_TRUE(ReadTree(&tree, &why)) << why;
    const std::set<std::string> touched = Touched(step);
    const Tree& before = trees_[step];
    const Tree& after = trees_[step + 1];
    for (const auto& [p, v] : before) {
      if (touched.count(p)) continue;
      auto it = tree.find(p);
      EXPECT_TRUE(it != tree.end()) << p << " is gone; the volume holds\n" << Describe(tree);
      EXPECT_TRUE(it == tree.end() || it->second == v) << p << " changed";
    }
    for (const auto& [p, v] : tree)
      EXPECT_TRUE(before.count(p) || touched.count(p)) << p << " appeared\n" << Describe(tree);
    bool complete = true;
    for (const std::string& p : touched) {
      auto have = tree.find(p);
      auto want = after.find(p);
      if ((have == tree.end()) != (want == after.end()) ||
          (have != tree.end() && have->second != want->second))
        complete = false;
    }
    return complete;
  }

  // Runs the session on from `step` (each command must succeed) and checks its final tree.
  void FinishSession(size_t step) {
    for (size_t i = step; i < steps_.size(); ++i) {
      Outcome o = RunStep(steps_[i]);
      ASSERT_EQ(o.code, 0) << steps_[i].words[0] << " " << steps_[i].words[1] << ": " << o.text;
    }
    Tree tree;
    std::string why;
    ASSERT_TRUE(ReadTree(&tree, &why)) << why;
    ASSERT_TRUE(tree == trees_.back()) << "the session ends with\n"
                                       << Describe(tree) << "instead of\n"
                                       << Describe(trees_.back());
  }

  std::string What(size_t step, size_t write, const std::string& fault) const {
    return fault + " at write " + std::to_string(write) + " of " + steps_[step].words[0] + " " +
           steps_[step].words[1];
  }

  std::vector<Step> steps_;
  std::vector<Tree> trees_;  // trees_[i]: before step i
  std::vector<std::vector<uint32_t>> writes_;  // per step: the first block of each recording
};

// Which of a step's recordings get a fault: every one in the plain build; under the
// sanitizers, which run the same code several times slower, the first and last of each step
// (the integrity descriptor's open and close) and every third between (data, entries,
// directories, the space bitmap).
bool Sampled(size_t k, size_t count) {
#if defined(__SANITIZE_ADDRESS__)
  return k == 0 || k + 1 == count || k % 3 == 1;
#else
  (void)count;
  (void)k;
  return true;
#endif
}

// After each cut the cut command runs again (unless its change is complete) and the session
// goes on to its end with nothing lost or overwritten.
TEST_P(CrashSession, PowerCutAtEveryWrite) {
  ASSERT_NO_FATAL_FAILURE(Reference());
  for (bool torn : {false, true}) {
    for (size_t i = 0; i < steps_.size(); ++i) {
      for (size_t k = 0; k < writes_[i].size(); ++k) {
        if (!Sampled(k, writes_[i].size())) continue;
        SCOPED_TRACE(What(i, k, torn ? "torn power cut" : "power cut"));
        LoadImage("before-" + std::to_string(i));
        bool cut = false;
        RunStep(steps_[i], nullptr, [&](platform::storage::Faults& f) {
          f.CutAfter(k, torn);
          f.on_cut = [&cut] { cut = true; };
        });
        EXPECT_TRUE(cut) << "the power never failed";
        const bool complete = CheckInterrupted(i);
        if (HasFailure()) return;
        ASSERT_NO_FATAL_FAILURE(FinishSession(complete ? i + 1 : i));
      }
    }
  }
}

// A write that fails once, a block that never takes a write, and the medium pulled out at a
// write, at each block the session writes: the command succeeds with everything on the
// medium, or it fails and says why; either way the earlier files are intact and the session
// can go on. A medium pulled out always makes the command fail.
TEST_P(CrashSession, WriteFaultsAreRecoveredOrReported) {
  ASSERT_NO_FATAL_FAILURE(Reference());
  using Arm = void (*)(platform::storage::Faults&, uint32_t);
  struct Fault {
    const char* name;
    Arm arm;
    bool fails;  // the command cannot succeed
  } faults[] = {
      {"write error", [](platform::storage::Faults& f, uint32_t b) { f.FailWriteAt(b, false); },
       false},
      {"bad block", [](platform::storage::Faults& f, uint32_t b) { f.FailWriteAt(b, true); },
       false},
      {"medium removed",
       [](platform::storage::Faults& f, uint32_t b) { f.RemoveMediumAtWrite(b); }, true},
  };
  for (const Fault& fault : faults) {
    for (size_t i = 0; i < steps_.size(); ++i) {
      std::set<uint32_t> tried;
      for (size_t k = 0; k < writes_[i].size(); ++k) {
        const uint32_t block = writes_[i][k];
        if (block == kNoBlock || !tried.insert(block).second || !Sampled(k, writes_[i].size()))
          continue;
        SCOPED_TRACE(What(i, k, fault.name));
        LoadImage("before-" + std::to_string(i));
        Outcome o = RunStep(steps_[i], nullptr,
                            [&](platform::storage::Faults& f) { fault.arm(f, block); });
        if (o.code == 0) {
          EXPECT_FALSE(fault.fails) << "the command succeeded: " << o.text;
          Tree tree;
          std::string why;
          ASSERT_TRUE(ReadTree(&tree, &why)) << why;
          ASSERT_TRUE(tree == trees_[i + 1]) << "the command succeeded but the volume holds\n"
                                             << Describe(tree);
          continue;
        }
        // A failure names its reason: more than the count of files copied.
        std::string message = o.text;
        if (size_t at = message.find("file(s) copied.\n"); at != std::string::npos)
          message.erase(0, at + 16);
        EXPECT_NE(message, "") << "the command failed without a word";
        const bool complete = CheckInterrupted(i);
        if (HasFailure()) return;
        ASSERT_NO_FATAL_FAILURE(FinishSession(complete ? i + 1 : i));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, CrashSession,
                         ::testing::Values(Disc{"Cdrw", "cdrw", 8000, false},
                                           Disc{"Dvdram", "dvdram", 3000, false}),
                         [](const ::testing::TestParamInfo<Disc>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace platform::winsh
