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
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/system.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/storage_stack.h"
#include "platform/storage/open_drive.h"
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
  std::string out;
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
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Boots the machine described by `drives` (machine-file drive sections). Without
  // `start_session` the caller starts what it needs of the session itself.
  bool Boot(const std::string& drives, bool start_session = true) {
    std::string text = "[Machine]\nFolder=" + (dir_ / "m").string() + "\n" + drives;
    MachineConfig config;
    std::string error;
    if (!platform::machine::ParseMachineFile(text, dir_.string(), &config, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    // The drives become SCSI targets behind the storage port driver, as in the programs; the
    // fixture keeps the targets so that a test can arm their faults.
    platform::machine::BootOptions options;
    options.drives.attach = [this](const platform::DriveConfig& drive, std::string* why) {
      using platform::ntscsi::StoragePort;
      if (units_.empty() && StoragePort::Load() != platform::nt::STATUS_SUCCESS) {
        *why = "the storage port driver cannot be loaded";
        return false;
      }
      platform::storage::OpenedDrive opened = platform::storage::OpenDrive(drive, timing_);
      if (!opened) {
        *why = opened.error;
        return false;
      }
      watched_.push_back(
          std::make_unique<WatchedTarget>(opened.target.get(), &watch_, &watch_cdb_));
      StoragePort::Unit unit;
      unit.target = watched_.back().get();
      unit.target_id = static_cast<uint8_t>(targets_.size());
      unit.bus_type = platform::ntscsi::kBusAtapi;
      unit.device_type = drive.kind == "tape" ? 1 : 5;
      platform::nt::DeviceObject* device = StoragePort::AddUnit(unit);
      if (!device) {
        *why = "the drive's device cannot be made";
        return false;
      }
      targets_.push_back(std::move(opened.target));
      units_.push_back(device);
      return true;
    };
    options.drives.detach_all = [this] {
      for (auto it = units_.rbegin(); it != units_.rend(); ++it)
        platform::ntscsi::StoragePort::RemoveUnit(*it);
      if (!units_.empty()) platform::ntscsi::StoragePort::Unload();
      units_.clear();
      watched_.clear();
      targets_.clear();
    };
    machine_ = Machine::Boot(config, SystemCatalog(), options, &error);
    if (!machine_) ADD_FAILURE() << error;
    if (!machine_) return false;
    if (start_session) StartSession();
    return true;
  }
  // The emulated recorder of the machine file's `index`-th drive.
  platform::storage::OpticalDrive* Recorder(size_t index) {
    return index < targets_.size() ? dynamic_cast<platform::storage::OpticalDrive*>(targets_[index].get())
                                   : nullptr;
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

  fs::path dir_;
  std::unique_ptr<Machine> machine_;
  std::vector<std::unique_ptr<platform::storage::ScsiTarget>> targets_;
  std::vector<std::unique_ptr<WatchedTarget>> watched_;
  // The emulated drives' long operations, shortened for speed; a test may set them before Boot.
  platform::storage::DriveTiming timing_{.format_ms = 300, .blank_ms = 150, .close_ms = 100};
  // Called with the opcode of every command that reaches a drive, on the thread that sends it.
  std::function<void(uint8_t)> watch_;
  // The same with the whole command block.
  std::function<void(std::span<const uint8_t>)> watch_cdb_;
  std::vector<platform::nt::DeviceObject*> units_;
};

}  // namespace console::testing
