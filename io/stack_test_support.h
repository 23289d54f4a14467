// Test fixture of the whole stack: an emulated drive (storage stand-in) opened from a drive
// configuration, the device driver over it, the device driver manager with a store in memory,
// the optical I/O layer and the host's drive record, announced to the host and enabled for
// writing. The formatter under test and its medium stay with each test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/driver/driver.h"
#include "devices/driver/registry.h"
#include "devices/driver/target_transport.h"
#include "devices/manager/edm.h"
#include "devices/manager/fake_driver.h"
#include "devices/manager/manager.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/host_test_support.h"
#include "io/buffer_pool.h"
#include "io/optical_attach.h"
#include "platform/core/drive_config.h"
#include "platform/storage/open_drive.h"

namespace io::testing {

// A fresh, empty folder `name`-<process id> under $QUILLON_TEST_TMP (or the system's temporary
// folder): the process id keeps test runs of other builds at the same time out of it.
inline std::string ScratchDir(const std::string& name) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
  dir /= name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The device driver as the manager reaches it.
class DirectDriver : public edm::DriverTransport {
 public:
  explicit DirectDriver(devices::Driver& d) : d_(d) {}
  bool connected() const override { return !gone_; }
  uint16_t Install(edm::DRIVER_CONFIG& c) override {
    return d_.Install(std::span<uint8_t, edm::kDriverConfigSize>(c.raw, edm::kDriverConfigSize));
  }
  void Uninstall() override { d_.Uninstall(); }
  uint16_t SetMode(uint8_t m) override { return d_.SetMode(m); }
  bool ReqIO(edm::AddrHandle h) override {
    d_.ReqIO(h);
    return true;
  }
  void AbortIO(uint16_t t) override { d_.AbortIO(t); }
  edm::AddrHandle DequeueIO(uint16_t wait) override {
    return gone_ ? 0 : d_.GetCompletedIO(wait);
  }
  uint16_t ActiveIOCount() override { return d_.ActiveIOCount(); }
  void Disconnect() override { gone_ = true; }

 private:
  devices::Driver& d_;
  std::atomic<bool> gone_{false};
};

// Loads the one device driver whatever name the manager asks for.
class OneDriver : public edm::DriverLoader {
 public:
  explicit OneDriver(devices::Driver& d) : d_(d) {}
  std::unique_ptr<edm::DriverTransport> Load(std::string_view, uint16_t* answer) override {
    *answer = 0;
    return std::make_unique<DirectDriver>(d_);
  }

 private:
  devices::Driver& d_;
};

// The buffer pool lives for the whole test; StartStack brings the stack up over one emulated
// drive and StopStack (also run at the end of the test) takes it down again.
class StackTest : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(io::PoolInit({0, 1, [] { return uint64_t{1} << 30; }}));
  }
  void TearDown() override {
    StopStack();
    io::PoolShutdown();
    HostTest::TearDown();
  }

  // The configuration of an emulated drive of `kind` on letter X keeping its medium in `image`
  // (a blank one of `blocks` blocks when the image does not exist yet).
  static platform::DriveConfig Drive(const std::string& kind, const std::string& image,
                                     uint64_t blocks) {
    platform::DriveConfig config;
    config.letter = 'X';
    config.kind = kind;
    config.image = image;
    config.blocks = blocks;
    return config;
  }

  void StartStack(const platform::DriveConfig& config,
                  const platform::storage::DriveTiming& timing = {}) {
    opened_ = platform::storage::OpenDrive(config, timing);
    ASSERT_TRUE(opened_) << opened_.error;
    transport_ = std::make_unique<devices::TargetTransport>(
        std::vector<devices::TargetTransport::Unit>{{opened_.target.get(), 2, config.letter}});
    driver_ = std::make_unique<devices::Driver>(devices::Driver::Options{
        transport_.get(), &registry_, [this](uint32_t ms) { clock_.Advance(ms); }});
    loader_ = std::make_unique<OneDriver>(*driver_);
    manager_ = std::make_unique<edm::Manager>(store_, *loader_);
    manager_->ScanDevices();
    edm::SetEdmManager(manager_.get());
    ASSERT_EQ(edm::EdmGetNumDevices(), 1u);
    // The driver names a unit's drive letter only once the unit is open, which the scan does
    // not do on this transport: the letter the machine gives the drive is set here.
    edm::EdmDeviceHandle device = edm::EdmGetDeviceHandle(0);
    if (edm::EdmGetProperty(device, "DriveLetter") == 0) {
      edm::EdmSetProperty(device, "DriveLetter", static_cast<uint32_t>(config.letter));
    }
    ASSERT_TRUE(io::OpticalIoStartLayer());
    host::DriveRecord* record = host::FindDriveRecord(static_cast<uint32_t>(config.letter));
    ASSERT_NE(record, nullptr);
    drive_ = host::HandleOf(record);
    // The drive holds its medium from the start: the host hears of it as it would from the
    // system's media arrival. Without it the optical layer's media poll (run when a write
    // stream ends with nothing left to flush) finds no medium and closes it under the volume.
    host::MediaPhysMounted(drive_);
    ASSERT_TRUE(drive_->Enable(drive_));
    drive_->Utility(drive_, host::OP_ENABLEWRITES, 0, nullptr);
  }

  // Unmounts the formatter's volume, if one is mounted, before the stack goes down.
  virtual void UnmountVolume() {}

  // Paths through the drive's file slots are lists of names ended by a null.
  using PathList = std::vector<const char16_t*>;
  static PathList P(PathList path) {
    path.push_back(nullptr);
    return path;
  }
  // Writes `data` from the start of the open file, 100,000 bytes a call.
  bool WriteAll(host::FileId id, const std::vector<uint8_t>& data) {
    for (size_t at = 0; at < data.size();) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size() - at, 100000));
      if (!drive_->Write(drive_, id, at, data.data() + at, n)) return false;
      at += n;
    }
    return true;
  }
  // Creates the file at `path`, sizes it and writes `data` into it.
  bool WriteFile(PathList path, const std::vector<uint8_t>& data, uint32_t creation_time = 0) {
    host::FileId id = drive_->Create(drive_, P(path).data(), creation_time);
    if (id == 0) return false;
    bool ok = drive_->SetSize(drive_, id, data.size()) && WriteAll(id, data);
    drive_->Close(drive_, id, nullptr);
    return ok;
  }
  // The whole file at `path`: nothing when it cannot be opened, one byte 0xEE when the read
  // fails.
  std::vector<uint8_t> ReadAll(PathList path) {
    host::FileId id = drive_->Open(drive_, P(path).data());
    if (id == 0) return {};
    std::vector<uint8_t> out(drive_->GetSize(drive_, id));
    if (!out.empty() &&
        !drive_->Read(drive_, id, 0, out.data(), static_cast<uint32_t>(out.size()))) {
      out.assign(1, 0xEE);
    }
    drive_->Close(drive_, id, nullptr);
    return out;
  }

  // The medium leaves with the drive (the image keeps its state) and the stack goes down.
  void StopStack() {
    if (drive_) UnmountVolume();
    host::ReleaseAllDrives();
    drive_ = nullptr;
    io::OpticalIoStopLayer();
    edm::SetEdmManager(nullptr);
    manager_.reset();
    loader_.reset();
    if (driver_) {
      while (driver_->install_count()) driver_->Uninstall();
    }
    driver_.reset();
    transport_.reset();
    opened_ = {};
  }

  platform::storage::OpenedDrive opened_;
  std::unique_ptr<devices::TargetTransport> transport_;
  devices::MemoryRegistry registry_;
  std::unique_ptr<devices::Driver> driver_;
  edm::testing::MemoryStore store_;
  std::unique_ptr<OneDriver> loader_;
  std::unique_ptr<edm::Manager> manager_;
  host::DriveHandle drive_ = nullptr;
};

}  // namespace io::testing
