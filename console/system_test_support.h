// The whole system booted on emulated drives for tests: the machine with the system's catalog
// in a folder of the test's own and the session started. The system runs on the real clock:
// a virtual clock moved on whenever something waits would run ahead of device work still in
// flight on other threads and fire the time-outs that guard it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/system.h"
#include "devices/driver/nt_driver.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"
#include "platform/storage/optical_drive.h"

namespace console::testing {

namespace fs = std::filesystem;
using platform::machine::Machine;
using platform::machine::MachineConfig;

// A drive target that tells the test which commands reach the drive, before running them.
class WatchedTarget : public platform::storage::ScsiTarget {
 public:
  WatchedTarget(platform::storage::ScsiTarget* inner, std::function<void(uint8_t)>* watch,
                std::function<void(std::span<const uint8_t>)>* watch_cdb = nullptr)
      : inner_(inner), watch_(watch), watch_cdb_(watch_cdb) {}
  std::string Describe() const override { return inner_->Describe(); }

 protected:
  platform::storage::Outcome Run(std::span<const uint8_t> cdb, platform::storage::DataDirection direction,
                                 std::span<uint8_t> data, uint32_t timeout_seconds) override {
    if (*watch_) (*watch_)(cdb[0]);
    if (watch_cdb_ && *watch_cdb_) (*watch_cdb_)(cdb);
    platform::storage::ScsiRequest r;
    std::copy(cdb.begin(), cdb.end(), r.cdb.begin());
    r.cdb_length = static_cast<uint8_t>(cdb.size());
    r.direction = direction;
    r.data = data.data();
    r.transfer_length = static_cast<uint32_t>(data.size());
    std::array<uint8_t, platform::storage::kMaxSense> sense{};
    r.sense = sense.data();
    r.sense_capacity = static_cast<uint8_t>(sense.size());
    r.timeout_seconds = timeout_seconds;
    inner_->Execute(r);
    platform::storage::Outcome o;
    o.status = r.scsi_status;
    o.transferred = r.transferred;
    o.sense = sense;
    o.sense_length = r.sense_length;
    namespace srb = platform::storage::srb_status;
    const uint8_t code = srb::Code(r.srb_status);
    if (r.scsi_status == platform::storage::scsi_status::kGood && code != srb::kSuccess &&
        code != srb::kDataOverrun)
      o.transport_failure = r.srb_status;
    return o;
  }

 private:
  platform::storage::ScsiTarget* inner_;
  std::function<void(uint8_t)>* watch_;
  std::function<void(std::span<const uint8_t>)>* watch_cdb_;
};

struct RunResult {
  int code;
  std::string out;  // what the program printed, standard output and error in their order
  std::string err;  // what of it went to standard error
};

// A stream buffer that writes to a transcript shared with another stream and to its own text.
class TeeBuffer : public std::streambuf {
 public:
  TeeBuffer(std::string* both, std::string* own) : both_(both), own_(own) {}

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      both_->push_back(static_cast<char>(c));
      own_->push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    both_->append(s, static_cast<size_t>(n));
    own_->append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string* both_;
  std::string* own_;
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of this process's own: test runs of other builds may run at the same time.
    dir_ = fs::path(::testing::TempDir()) /
           ("system_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    Shutdown();
    devices::SetHydmcdbSleeper(nullptr);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Boots the machine described by `drives` (machine-file drive sections) with the personality
  // `personality_`; the session mounts
  // the drives whose letters `targets` holds (every drive when it is empty), as a program does
  // for the drives its command line names. Without `start_session` the caller starts what it
  // needs of the session itself.
  bool Boot(const std::string& drives, std::string_view targets = {}, bool start_session = true) {
    std::string text = "[Machine]\nPersonality=" + personality_ + "\nFolder=" + (dir_ / "m").string() + "\n" + drives;
    MachineConfig config;
    std::string error;
    if (!platform::machine::ParseMachineFile(text, dir_.string(), &config, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    // The drives become SCSI targets behind the storage port driver, as in the programs, with
    // a watcher in front of each; the fixture sees the drives so that a test can arm faults.
    platform::ntscsi::StorageHookOptions hook_options;
    hook_options.timing = timing_;
    hook_options.front = [this](platform::storage::ScsiTarget* drive) {
      watched_.push_back(std::make_unique<WatchedTarget>(drive, &watch_, &watch_cdb_));
      return watched_.back().get();
    };
    platform::machine::BootOptions options;
    options.drives = platform::ntscsi::StorageDriveHooks(hook_options, targets_);
    if (start_system_) start_system_(config, &options, targets_);
    devices::SetHydmcdbSleeper(driver_sleep_);
    machine_ = Machine::Boot(config, SystemCatalog(config.personality), options, &error);
    if (!machine_) ADD_FAILURE() << error;
    if (!machine_) return false;
    if (start_session) StartSession(targets);
    return true;
  }
  // The emulated recorder of the machine file's `index`-th drive.
  platform::storage::OpticalDrive* Recorder(size_t index) {
    return index < targets_->size() ? dynamic_cast<platform::storage::OpticalDrive*>((*targets_)[index])
                                    : nullptr;
  }
  void Shutdown() {
    if (machine_) machine_->Shutdown();
    machine_.reset();
    watched_.clear();
  }

  // Runs one oum command line in the booted machine.
  RunResult Oum(std::vector<std::string> words) {
    words.insert(words.begin(), "oum");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string all, out_only, err_only;
    TeeBuffer out_buffer(&all, &out_only), err_buffer(&all, &err_only);
    std::ostream out(&out_buffer), err(&err_buffer);
    std::istringstream in;
    SetStreams(&out, &in, &err);
    int code = RunProgram(static_cast<int>(words.size()), argv.data());
    SetStreams(nullptr, nullptr);
    return {code, all, err_only};
  }

  fs::path dir_;
  // The kernel the next Boot starts: "NT5", "NT4" or "WIN9X".
  std::string personality_ = "NT5";
  // How the machine starts its system, as the programs start it
  // (platform::machine::UseInstalledSystem): a WIN9X machine needs it, and installs the system
  // at its first start. Without it the boot loads the system's drivers from their catalog.
  using StartSystem = void (*)(const MachineConfig& config, platform::machine::BootOptions* options,
                               std::shared_ptr<platform::ntscsi::AttachedDrives> attached);
  StartSystem start_system_ = nullptr;
  std::unique_ptr<Machine> machine_;
  std::shared_ptr<platform::ntscsi::AttachedDrives> targets_ =
      std::make_shared<platform::ntscsi::AttachedDrives>();
  std::vector<std::unique_ptr<WatchedTarget>> watched_;
  // The emulated drives' long operations, shortened for speed; a test may set them before Boot.
  platform::storage::DriveTiming timing_{.format_ms = 300, .blank_ms = 150, .close_ms = 100};
  // The waits of the device driver; a test may set them before Boot. The driver's settling
  // waits of a second or more after a drive's long operations shrink with those operations;
  // its short waits (polling the drive, holding a packet for a following write) stay.
  static void ShortSettlingSleep(uint32_t ms) { devices::DefaultSleep(ms >= 1000 ? 10 : ms); }
  devices::Sleeper driver_sleep_ = ShortSettlingSleep;
  // Called with the opcode of every command that reaches a drive, on the thread that sends it.
  std::function<void(uint8_t)> watch_;
  // The same with the whole command block.
  std::function<void(std::span<const uint8_t>)> watch_cdb_;
};

}  // namespace console::testing
