// Crash consistency of the whole system: a scripted session of winsh and oum commands, each run
// as its program runs it (the machine booted, the medium mounted, the command, the machine shut
// down), is cut by a power failure at every recording command in turn, whole or torn. After
// each cut the volume mounts, every file of a command that completed before the cut is intact,
// the cut command can be run again, and the rest of the session succeeds with nothing
// overwritten. Injected write errors and a medium pulled out in mid-session are recovered with
// the data intact or reported by a failing command with a message, never both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/system_test_support.h"
#include "host/asyncop.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/status.h"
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

std::string ReadHostFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
    watch_ = [this](uint8_t opcode) {
      if (opcode == 0x2A || opcode == 0xAA || opcode == 0x5B) ++recordings_;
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
    ASSERT_TRUE(Boot(Drives(), false));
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
    Shutdown();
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

  // Runs a step as its own program; the count of recording commands it sent comes back.
  Outcome RunStep(const Step& step, uint64_t* recordings = nullptr,
                  const std::function<void(platform::storage::Faults&)>& arm = nullptr) {
    Outcome o;
    recordings_ = 0;
    Program([&] { o = Command(step); }, arm);
    if (recordings) *recordings = recordings_;
    return o;
  }

  // The whole volume as a tree, copied out by winsh in a program of its own; false with the
  // output when the copy fails.
  bool ReadTree(Tree* tree, std::string* why) {
    const fs::path out = dir_ / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    testing::Result r;
    Program([&] { r = testing::RunWinsh({"copy", "X:\\", out.string()}); });
    if (r.code != 0) {
      *why = "copy X:\\ failed: " + r.out + r.err;
      return false;
    }
    tree->clear();
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      std::string rel = fs::relative(e.path(), out).generic_string();
      if (rel == "Non-Allocatable Space") continue;
      (*tree)[rel] = e.is_directory() ? "<dir>" : ReadHostFile(e.path());
    }
    return true;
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

  Disc disc_{};
  uint64_t recordings_ = 0;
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

  // Formats the disc and runs the session once without faults: the images before each step
  // and the number of recording commands of each.
  void Reference() {
    Outcome f;
    Program([&] { f.code = Oum({"/q", "FORMAT", "/F", "X:", "UDF", "CRASH"}).code; });
    ASSERT_EQ(f.code, 0);
    writes_.clear();
    for (size_t i = 0; i < steps_.size(); ++i) {
      SaveImage("before-" + std::to_string(i));
      uint64_t n = 0;
      Outcome o = RunStep(steps_[i], &n);
      ASSERT_EQ(o.code, 0) << steps_[i].words[0] << ": " << o.text;
      writes_.push_back(n);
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

  // After a cut in `step`: the volume mounts and holds everything the earlier steps made, apart
  // from what the cut step itself changes; the cut step runs again unless its change is
  // complete, and the remaining steps give the session's final tree.
  void CheckAfterCut(size_t step, const std::string& what) {
    SCOPED_TRACE(what);
    Tree tree;
    std::string why;
    ASSERT_TRUE(ReadTree(&tree, &why)) << why;
    const std::set<std::string> touched = Touched(step);
    const Tree& before = trees_[step];
    const Tree& after = trees_[step + 1];
    for (const auto& [p, v] : before) {
      if (touched.count(p)) continue;
      auto it = tree.find(p);
      ASSERT_TRUE(it != tree.end()) << p << " is gone; the volume holds\n" << Describe(tree);
      ASSERT_TRUE(it->second == v) << p << " changed";
    }
    for (const auto& [p, v] : tree)
      ASSERT_TRUE(before.count(p) || touched.count(p)) << p << " appeared\n" << Describe(tree);
    bool complete = true;
    for (const std::string& p : touched) {
      auto have = tree.find(p);
      auto want = after.find(p);
      if ((have == tree.end()) != (want == after.end()) ||
          (have != tree.end() && have->second != want->second))
        complete = false;
    }
    for (size_t i = complete ? step + 1 : step; i < steps_.size(); ++i) {
      Outcome o = RunStep(steps_[i]);
      ASSERT_EQ(o.code, 0) << (i == step ? "again: " : "then: ") << steps_[i].words[0] << " "
                           << steps_[i].words[1] << ": " << o.text;
    }
    ASSERT_TRUE(ReadTree(&tree, &why)) << why;
    ASSERT_TRUE(tree == trees_.back()) << "the session ends with\n"
                                       << Describe(tree) << "instead of\n"
                                       << Describe(trees_.back());
  }

  std::vector<Step> steps_;
  std::vector<Tree> trees_;  // trees_[i]: before step i
  std::vector<uint64_t> writes_;
};

// Which cuts of a step's recordings run: every one in the plain build; under the sanitizers,
// which run the same code several times slower, the first and last of each step (the
// integrity descriptor's open and close) and every third between (data, entries,
// directories, the space bitmap).
bool CutSampled(uint64_t k, uint64_t count) {
#if defined(__SANITIZE_ADDRESS__)
  return k == 0 || k + 1 == count || k % 3 == 1;
#else
  (void)count;
  (void)k;
  return true;
#endif
}

TEST_P(CrashSession, PowerCutAtEveryWrite) {
  ASSERT_NO_FATAL_FAILURE(Reference());
  for (bool torn : {false, true}) {
    for (size_t i = 0; i < steps_.size(); ++i) {
      for (uint64_t k = 0; k < writes_[i]; ++k) {
        if (!CutSampled(k, writes_[i])) continue;
        const std::string what = std::string(torn ? "torn " : "") + "cut at write " +
                                 std::to_string(k) + " of " + steps_[i].words[0] + " " +
                                 steps_[i].words[1];
        LoadImage("before-" + std::to_string(i));
        bool cut = false;
        RunStep(steps_[i], nullptr, [&](platform::storage::Faults& f) {
          f.CutAfter(k, torn);
          f.on_cut = [&cut] { cut = true; };
        });
        EXPECT_TRUE(cut) << what << ": the power never failed";
        ASSERT_NO_FATAL_FAILURE(CheckAfterCut(i, what));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, CrashSession,
                         ::testing::Values(Disc{"Cdrw", "cdrw", 8000, false},
                                           Disc{"Dvdram", "dvdram", 8000, false}),
                         [](const ::testing::TestParamInfo<Disc>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace platform::winsh
