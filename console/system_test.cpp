// The whole system on emulated drives: the machine boots with the system's catalog, and oum's
// commands run through the API, the host, the I/O layers, the formatters, the device driver
// manager and the device driver down to the emulated recorder.
#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include "host/asyncop.h"

#include "console/console.h"
#include "console/system.h"
#include "host/drive.h"
#include "host/rt.h"
#include "platform/core/clock.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"

namespace console {
namespace {

namespace fs = std::filesystem;
using platform::machine::Machine;
using platform::machine::MachineConfig;

struct RunResult {
  int code;
  std::string out;
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system's timed waits (operation polls, worker deadlines) run on a virtual clock that a
    // pump moves to the next deadline whenever something waits on it.
    platform::SetCurrentClock(&clock_);
    pump_ = std::thread([this] {
      while (!stop_pump_.load()) {
        clock_.AdvanceToNextDeadline();
        std::this_thread::yield();
      }
    });
    dir_ = fs::path(::testing::TempDir()) /
           ("oum_system_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    Shutdown();
    stop_pump_.store(true);
    pump_.join();
    platform::SetCurrentClock(nullptr);
  }

  // Boots the machine described by `drives` (machine-file drive sections).
  bool Boot(const std::string& drives) {
    std::string text = "[Machine]\nFolder=" + (dir_ / "m").string() + "\n" + drives;
    MachineConfig config;
    std::string error;
    if (!platform::machine::ParseMachineFile(text, dir_.string(), &config, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    platform::machine::BootOptions options;
    options.drives = platform::ntscsi::StorageDriveHooks();
    machine_ = Machine::Boot(config, SystemCatalog(), options, &error);
    if (!machine_) ADD_FAILURE() << error;
    if (!machine_) return false;
    StartSession();
    return true;
  }
  void Shutdown() {
    if (machine_) machine_->Shutdown();
    machine_.reset();
  }

  // Runs one oum command line in the booted machine.
  RunResult Oum(std::vector<std::string> words) {
    words.insert(words.begin(), "oum");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::ostringstream out;
    std::istringstream in;
    SetStreams(&out, &in);
    int code = RunProgram(static_cast<int>(words.size()), argv.data());
    SetStreams(nullptr, nullptr);
    return {code, out.str()};
  }

  platform::VirtualClock clock_;
  std::atomic<bool> stop_pump_{false};
  std::thread pump_;
  fs::path dir_;
  std::unique_ptr<Machine> machine_;
};

// Every driver of the catalog loads, the drive of the machine file reaches the host under its
// letter, and a letter the machine does not have is refused.
TEST_F(SystemTest, BootsEveryDriverAndServesTheMachinesDrive) {
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\n"));
  for (const auto& d : machine_->drivers())
    EXPECT_EQ(d.status, platform::nt::STATUS_SUCCESS) << d.service;
  EXPECT_EQ(machine_->drivers().size(), SystemCatalog().LoadOrder().size());
  RunResult r = Oum({"STATUS", "X:"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ENABLED WRITABLE_DRIVE"), std::string::npos) << r.out;
  r = Oum({"STATUS", "Y:"});
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_NE(r.out.find("ERROR: specified drive letter is not a supported drive"), std::string::npos)
      << r.out;
  r = Oum({"DUMP", "X:", "0"});
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_NE(r.out.find("ERROR: direct IO not available for X:"), std::string::npos) << r.out;
}

std::vector<char> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// An image restored onto a blank rewritable medium through the direct formatter reads back
// identical with IMAGECREATE, also in a later boot of the machine: the medium persists.
TEST_F(SystemTest, ImageRestoredOntoBlankMediumReadsBackIdentical) {
  const std::string drives = "[Drive X]\nKind=dvdram\nBlocks=512\n";
  ASSERT_TRUE(Boot(drives));
  std::vector<char> image(512 * 2048);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7 + i / 2048) & 0xFF);
  { std::ofstream(dir_ / "in.bin", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size())); }
  RunResult r = Oum({"IMAGERESTORE", (dir_ / "in.bin").string(), "X:"});
  EXPECT_NE(r.out.find("unmounting\n"), std::string::npos) << r.out;
  // No file system on the restored medium: the mount that follows finds nothing to mount.
  EXPECT_NE(r.out.find("mounting\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR: media write failed"), std::string::npos) << r.out;
  Shutdown();
  ASSERT_TRUE(Boot(drives));
  r = Oum({"IMAGECREATE", "X:", (dir_ / "out.bin").string()});
  EXPECT_EQ(r.code, 0) << r.out;
  std::vector<char> back = ReadFile(dir_ / "out.bin");
  EXPECT_EQ(back.size(), image.size());
  EXPECT_TRUE(back == image);
}

}  // namespace
}  // namespace console
