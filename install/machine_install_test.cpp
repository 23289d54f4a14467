// The installer on a whole machine, through the programs as a person runs them: an empty NT 5
// machine (System=None) is set up by oumunin from a product folder; after the restart it boots
// the installed drivers from its registry and formats, copies and closes a disc; installing
// again changes nothing; the uninstall leaves the machine's folder and registry as they were,
// once the restart has deleted the drivers that were in use.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string output;
};

struct Personality {
  const char* name;
  std::vector<const char*> drivers;  // what the installed machine starts
};

class MachineInstallTest : public ::testing::TestWithParam<Personality> {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir_ = fs::path(base ? base : "/tmp") /
           ("machine-install-" + std::string(GetParam().name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "m.ini") << "[Machine]\nPersonality=" << GetParam().name
                                  << "\nFolder=./m\nSystem=None\n[Drive X]\nKind=cdrw\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Ran Run(const std::string& command) const {
    const std::string line = "cd '" + dir_.string() + "' && QUILLON_MACHINE=m.ini QUILLON_NO_ATTACH=1 " + command + " 2>&1";
    Ran r;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.output.append(buffer, n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // The Windows folder's files with their sizes and write times.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    const fs::path windows = dir_ / "m" / "WINDOWS";
    for (auto& e : fs::recursive_directory_iterator(windows)) {
      std::string what = e.is_directory() ? "folder" : std::to_string(e.file_size());
      if (!e.is_directory()) what += " " + std::to_string(e.last_write_time().time_since_epoch().count());
      files[fs::relative(e.path(), windows).string()] = what;
    }
    return files;
  }

  // The registry file's lines, each value line prefixed with its key.
  std::set<std::string> Registry() const {
    std::ifstream in(dir_ / "m" / "registry.txt");
    std::set<std::string> lines;
    std::string line, key;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == ';') continue;
      if (line[0] == '[') key = line;
      lines.insert(line[0] == '[' ? line : key + " " + line);
    }
    return lines;
  }

  fs::path dir_;
};

TEST_P(MachineInstallTest, AnEmptyMachineIsSetUpByTheInstallerAndLeftAsItWasByTheUninstall) {
  const std::string machine = QUILLON_MACHINE_PROGRAM, oumunin = QUILLON_OUMUNIN_PROGRAM;
  const std::string oum = QUILLON_OUM_PROGRAM, winsh = QUILLON_WINSH_PROGRAM;
  ASSERT_EQ(Run(machine + " product prod").code, 0);
  Ran empty = Run(machine + " status");
  ASSERT_EQ(empty.code, 0) << empty.output;
  EXPECT_EQ(empty.output.find("Driver hydnddm"), std::string::npos) << empty.output;
  const auto files = Files();
  const auto registry = Registry();

  Ran installed = Run(oumunin + " -D:prod -I");
  EXPECT_EQ(installed.code, 0) << installed.output;
  EXPECT_NE(installed.output.find("OUM was successfully installed\n"), std::string::npos) << installed.output;

  // The restart boots what the installer wrote.
  Ran status = Run(machine + " status");
  for (const char* driver : GetParam().drivers)
    EXPECT_NE(status.output.find(std::string("Driver ") + driver + ": loaded"), std::string::npos) << status.output;
  ASSERT_EQ(Run(oum + " /q FORMAT /F X: UDF QUILLON").code, 0);
  std::ofstream(dir_ / "note.txt") << "written through the installed drivers\n";
  ASSERT_EQ(Run(winsh + " copy note.txt X:\\note.txt").code, 0);
  EXPECT_EQ(Run(winsh + " type X:\\note.txt").output, "written through the installed drivers\n");
  ASSERT_EQ(Run(oum + " /q CLOSESESSION X:").code, 0);

  const auto installed_files = Files();
  Ran again = Run(oumunin + " -D:prod -I");
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.output.find("OUM is already installed\n"), std::string::npos) << again.output;
  EXPECT_EQ(Files(), installed_files);

  // The drivers run while the uninstall removes them: they go at the restart.
  Ran removed = Run(oumunin + " -U");
  EXPECT_EQ(removed.code, 0) << removed.output;
  EXPECT_NE(removed.output.find("OUM was successfully uninstalled\n"), std::string::npos) << removed.output;
  Ran after = Run(machine + " status");
  EXPECT_EQ(after.output.find("Driver hydnddm"), std::string::npos) << after.output;
  EXPECT_EQ(Files(), files);
  // What stays in the registry: keys made on the way (now empty), the shell's unload setting,
  // and what the drivers recorded while they ran (the device database, the drive settings).
  for (const std::string& line : Registry()) {
    if (registry.count(line) || line[0] == '[') continue;
    if (line.find("\\Control\\DDM\\") != std::string::npos || line.find("\\Control\\ZEPI\\") != std::string::npos)
      continue;
    EXPECT_NE(line.find("\\Explorer\\AlwaysUnloadDll] \"\"="), std::string::npos) << line;
  }
  for (const std::string& line : registry) {
    if (Registry().count(line) == 0) ADD_FAILURE() << "gone: " << line;
  }
  EXPECT_EQ(Run(oumunin + " -U").output.find("OUM is already uninstalled\n") != std::string::npos, true);
}

INSTANTIATE_TEST_SUITE_P(
    Personalities, MachineInstallTest,
    ::testing::Values(Personality{"NT5", {"hydmcdb", "kwrtln", "kwcdbhk5", "hydnddm", "vynnifs", "vynnudf", "vynnudfa",
                                          "vynncofs"}},
                      Personality{"NT4", {"kwcdbhk4", "hydncdb", "kwrtln", "Fs_Rec", "hydnddm", "vyn4ifs", "vyn4udf",
                                          "vyn4udfa", "vyn4cofs"}}),
    [](const ::testing::TestParamInfo<Personality>& info) { return std::string(info.param.name); });

}  // namespace
