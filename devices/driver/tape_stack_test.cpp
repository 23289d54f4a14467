// A tape drive of the machine through the whole device stack: the device driver manager finds
// it through hydmcdb on the storage port driver and opens it like an optical drive; the
// manager's requests reach the emulated tape drive and its cartridge image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "devices/driver/nt_driver.h"
#include "devices/manager/edm.h"
#include "devices/manager/nt_driver.h"
#include "platform/core/handles.h"
#include "platform/ntscsi/storage_stack.h"
#include "platform/storage/open_drive.h"

namespace devices {
namespace {

namespace nt = platform::nt;
namespace ntscsi = platform::ntscsi;
using namespace edm;

// Starts an emulated kernel, puts an emulated tape drive with a fresh cartridge image on its
// storage port and loads both drivers above it. The test opens the drive through the manager, then
// writes, spaces and reads with blocking requests. Send and the shared completion routine meet in
// a counter under one mutex, so one request is outstanding at a time. Teardown closes the device
// first and then takes the stack down from the top.
class TapeStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults left by an earlier test would otherwise fail the check at the end of TearDown.
    nt::ClearKernelFaults();
    std::string error;
    kernel_ = nt::Kernel::Start(nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    ASSERT_EQ(ntscsi::StoragePort::Load(), nt::STATUS_SUCCESS);
    const char* base = std::getenv("QUILLON_TEST_TMP");
    std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
    // The process id keeps parallel runs apart; the directory is emptied so that the cartridge
    // starts blank.
    dir /= "driver-tape-stack-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    platform::DriveConfig config;
    config.kind = "tape";
    config.image = (dir / "tape.img").string();
    config.blocks = 4096;  // 8 MB
    drive_ = platform::storage::OpenDrive(config);
    ASSERT_TRUE(drive_) << drive_.error;
    ntscsi::StoragePort::Unit unit;
    // The port gets a bare pointer: drive_ keeps ownership and must outlive the unit, which
    // TearDown removes.
    unit.target = drive_.target.get();
    unit.target_id = 3;
    unit.bus_type = ntscsi::kBusScsi;
    unit.device_type = 1;
    pdo_ = ntscsi::StoragePort::AddUnit(unit);
    ASSERT_NE(pdo_, nullptr);
    ASSERT_EQ(kernel_->LoadDriver("hydmcdb", HydmcdbEntry), nt::STATUS_SUCCESS);
    ASSERT_EQ(kernel_->LoadDriver("hydnddm", DdmDriverEntry), nt::STATUS_SUCCESS);
    // One routine serves every request. It only counts, so it cannot tell which request has
    // completed.
    done_ = std::make_unique<IoCompletionRoutine>([this](platform::AddrHandle) {
      std::lock_guard<std::mutex> l(mu_);
      ++completed_;
      cv_.notify_all();
    });
  }
  // Runs even when an ASSERT in SetUp stopped halfway, hence the checks for a null kernel, unit
  // and driver.
  void TearDown() override {
    if (driver_) {
      // The close completes on the manager's thread; the drivers unload after it.
      std::mutex mu;
      std::condition_variable cv;
      bool closed = false;
      ASSERT_EQ(EdmCloseDevice(driver_,
                               [&](uint32_t, uint8_t, EdmDriverHandle) {
                                 std::lock_guard<std::mutex> l(mu);
                                 closed = true;
                                 // Notifying under the lock keeps the waiter from returning, and
                                 // destroying cv, before this call is done.
                                 cv.notify_all();
                               },
                               0),
                0);
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return closed; });
    }
    done_.reset();
    if (kernel_) {
      kernel_->UnloadDriver("hydnddm");
      kernel_->UnloadDriver("hydmcdb");
      if (pdo_) ntscsi::StoragePort::RemoveUnit(pdo_);
      ntscsi::StoragePort::Unload();
      kernel_->Shutdown();
      // The message is evaluated only when the check fails, so front() is not reached on an empty
      // list.
      EXPECT_TRUE(nt::KernelFaults().empty()) << nt::KernelFaults().front();
    }
  }

  // One request through the manager, waited for.
  uint16_t Send(IOREQ& req, std::vector<uint8_t>* data = nullptr) {
    platform::ScopedAddress r(req.raw, sizeof req.raw);
    // Declared outside the branch so that the data handle, like r, stays registered until the
    // request has completed.
    std::unique_ptr<platform::ScopedAddress> d;
    if (data && !data->empty()) {
      d = std::make_unique<platform::ScopedAddress>(data->data(), data->size());
      req.set_data(d->handle());
    }
    req.set_completion(done_->handle());
    req.set_options(static_cast<uint16_t>(req.options() | CLEAR_ERROR));
    std::unique_lock<std::mutex> l(mu_);
    // The count is taken before the request is issued, so a completion that arrives before the
    // wait begins still satisfies it. The lock is released in between because the completion
    // routine takes the same mutex.
    const int before = completed_;
    l.unlock();
    EdmReqIo(driver_, r.handle());
    l.lock();
    cv_.wait(l, [&] { return completed_ > before; });
    return req.StatusWord();
  }
  uint16_t Transfer(uint8_t command, uint8_t seek, uint32_t address, uint16_t count, std::vector<uint8_t>* data) {
    IOREQ req;
    req.set_command(command);
    req.set_seek_mode(seek);
    req.set_address(address);
    req.set_count(count);
    return Send(req, data);
  }

  std::unique_ptr<nt::Kernel> kernel_;
  platform::storage::OpenedDrive drive_;
  nt::DeviceObject* pdo_ = nullptr;
  std::unique_ptr<IoCompletionRoutine> done_;
  std::mutex mu_;
  std::condition_variable cv_;
  int completed_ = 0;
  EdmDriverHandle driver_ = 0;
};

TEST_F(TapeStackTest, OpensThroughTheManagerAndStreamsFilesThroughTheDriver) {
  ASSERT_EQ(EdmGetNumDevices(), 1u);
  const EdmDeviceHandle device = EdmGetDeviceHandle(0);
  DRIVER_CONFIG config;
  ASSERT_EQ(EdmGetDeviceConfig(device, &config), 0);
  EXPECT_EQ(config.peripheral_type(), PERIPH_TAPE);
  EXPECT_EQ(config.make_name(), "HP");
  // A tape is given no drive letter.
  EXPECT_EQ(EdmGetProperty(device, "DriveLetter"), 0u);
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  // Starts as a failure value, so success must come from the callback.
  uint8_t open_status = 0xFF;
  ASSERT_EQ(EdmOpenDevice(device,
                          [&](uint32_t, uint8_t st, EdmDriverHandle d) {
                            std::lock_guard<std::mutex> l(mu);
                            // From here on TearDown closes the device, even if a later check ends
                            // the test.
                            driver_ = d;
                            open_status = st;
                            opened = true;
                            cv.notify_all();
                          },
                          0),
            0);
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return opened; });
  }
  ASSERT_EQ(open_status, 0);
  ASSERT_NE(driver_, 0u);

  IOREQ open;
  open.set_command(QOPENMEDIA);
  std::vector<uint8_t> info(kMediaInfoSize);
  ASSERT_EQ(Send(open, &info), 0);
  MediaInfoView mi(info.data());
  EXPECT_EQ(mi.block_size(), 512u);
  EXPECT_TRUE(mi.features() & MI_REMAINING_CAP);

  // Three files of blocks with filemarks between them.
  const uint16_t sizes[3] = {40, 7, 300};
  for (int f = 0; f < 3; ++f) {
    std::vector<uint8_t> data(sizes[f] * 512u);
    // The block number i >> 9 is needed to tell blocks apart: i * 3 grows by 1536 per block, which
    // is 0 modulo 256. In file 1, block 0 starts with 50 and block 1 with 51.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(f * 50 + i * 3 + (i >> 9));
    // Seek mode 5 moves nothing, so each file follows the previous filemark.
    ASSERT_EQ(Transfer(QWRITE, 5, 0, sizes[f], &data), 0);
    IOREQ mark;
    mark.set_command(QWRITEFILEMARK);
    mark.set_count(1);
    ASSERT_EQ(Send(mark), 0);
  }
  IOREQ cap;
  cap.set_command(QREMAININGCAP);
  ASSERT_EQ(Send(cap), 0);
  EXPECT_EQ(cap.address(), 8u);  // MB
  // The 347 blocks written take about 0.17 MB, and the 7.83 MB left are cut to 7. The figure is
  // positive because the tape stands at the end of data.
  EXPECT_EQ(static_cast<int32_t>(cap.value()), 7);
  // Back to the second file by filemarks; read it and the position after it.
  for (int f : {1, 2, 0}) {
    SCOPED_TRACE(f);
    std::vector<uint8_t> none;
    // Mode 4 with a count of zero only rewinds, so the filemarks spaced over next are counted from
    // the beginning of the tape.
    ASSERT_EQ(Transfer(QREAD, 4, 0, 0, &none), 0);
    std::vector<uint8_t> data(sizes[f] * 512u);
    ASSERT_EQ(Transfer(QREAD, 2, f, sizes[f], &data), 0);
    for (size_t i = 0; i < data.size(); ++i)
      ASSERT_EQ(data[i], static_cast<uint8_t>(f * 50 + i * 3 + (i >> 9))) << i;
    IOREQ pos;
    pos.set_command(QREADPOS);
    ASSERT_EQ(Send(pos), 0);
    uint32_t expected = sizes[f];
    // Each filemark takes one position. After file 2 that gives 300 + (40 + 1) + (7 + 1) = 349.
    for (int g = 0; g < f; ++g) expected += sizes[g] + 1u;
    EXPECT_EQ(pos.address(), expected);
    // Flags of 8 mean that the position is a logical block number, not an address of the drive's
    // own.
    EXPECT_EQ(pos.seek_mode(), 8);
  }
  IOREQ close;
  close.set_command(QCLOSEMEDIA);
  EXPECT_EQ(Send(close), 0);
}

}  // namespace
}  // namespace devices
