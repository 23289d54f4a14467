// The I/O layers end to end on the machine's stand-ins: the device driver manager over the
// device driver hydmcdb, down the storage stack to an emulated recorder holding a medium image.
// The optical layer attaches the manager's drive, the block layer mounts over it, and what goes
// through "BLOCKIO 17" is checked against the image file byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "devices/driver/nt_driver.h"
#include "devices/manager/edm.h"
#include "devices/manager/manager.h"
#include "devices/manager/nt_driver.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/host_test_support.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/optical_attach.h"
#include "io/optical_medium.h"
#include "platform/ntscsi/storage_stack.h"
#include "platform/storage/open_drive.h"

namespace io {
namespace {

namespace nt = platform::nt;
namespace ntscsi = platform::ntscsi;
namespace s1 = host::status1;
namespace opf = host::control::opf;

constexpr uint32_t kBlock = 2048;

// The manager names no drive letter for a device until the device driver has claimed it, and
// the driver claims a device only when it is opened; the layer finds its drives by letter before
// it opens any. Every call of this directory goes to the manager except the letter, which
// answers E: for the manager's first device, as the system's CD-ROM class driver would.
DeviceDirectory LetteredDirectory() {
  DeviceDirectory d = EdmDeviceDirectory();
  d.get_property = [](uint32_t device, const std::string& name) -> uint32_t {
    if (name == "DriveLetter") return device == edm::EdmGetDeviceHandle(0) ? 'E' : 0;
    return edm::EdmGetProperty(device, name);
  };
  return d;
}

// Lets time pass as soon as everything waits for it: whenever a thread waits on the virtual
// clock with a deadline, the clock moves to that deadline. The driver's and the emulator's
// delays (a drive becoming ready, a format in progress) thus take no real time.
class TimePump {
 public:
  explicit TimePump(platform::VirtualClock& clock)
      : clock_(clock), thread_([this] {
          while (!stop_.load()) {
            if (!clock_.AdvanceToNextDeadline()) std::this_thread::yield();
          }
        }) {}
  ~TimePump() {
    stop_ = true;
    thread_.join();
  }

 private:
  platform::VirtualClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Scratch(const std::string& name) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
  dir /= "io-emulated-" + name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

struct WriteResult {
  std::atomic<uint32_t> calls{0};
  std::atomic<uint32_t> written{0};
  const BlockIoInterface* table = nullptr;
  BlockIoHandle io = nullptr;
};

void WriteDone(void* context, BLOCKIO_BUFFER buffer, uint32_t, uint32_t, uint32_t, uint32_t,
               uint32_t written, uint32_t, uint32_t, uint32_t) {
  auto* r = static_cast<WriteResult*>(context);
  r->written += written;
  r->table->FreeWriteBuffer(r->io, buffer);
  ++r->calls;
}

class EmulatedDriveTest : public host::testing::HostTest {
 protected:
  // Boots the machine's storage stack with one recorder of `kind` and loads the drivers.
  void Boot(const std::string& kind, uint64_t blocks) {
    pump_ = std::make_unique<TimePump>(clock_);
    nt::ClearKernelFaults();
    std::string error;
    kernel_ = nt::Kernel::Start(nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    ASSERT_EQ(ntscsi::StoragePort::Load(), nt::STATUS_SUCCESS);
    platform::DriveConfig config;
    config.letter = 'E';
    config.kind = kind;
    image_ = Scratch(kind) + "/disc.img";
    config.image = image_;
    config.blocks = blocks;
    drive_ = platform::storage::OpenDrive(config);
    ASSERT_TRUE(drive_) << drive_.error;
    ntscsi::StoragePort::Unit unit;
    unit.target = drive_.target.get();
    unit.target_id = 2;
    unit.bus_type = ntscsi::kBusAtapi;
    pdo_ = ntscsi::StoragePort::AddUnit(unit);
    ASSERT_NE(pdo_, nullptr);
    ASSERT_EQ(kernel_->LoadDriver("hydmcdb", devices::HydmcdbEntry), nt::STATUS_SUCCESS);
    ASSERT_EQ(kernel_->LoadDriver("hydnddm", edm::DdmDriverEntry), nt::STATUS_SUCCESS);
    ASSERT_EQ(edm::EdmGetNumDevices(), 1u);
    directory_ = LetteredDirectory();
    SetDeviceDirectory(&directory_);
    ASSERT_TRUE(PoolInit({0, 1, [] { return uint64_t{1} << 30; }}));
    ASSERT_TRUE(OpticalIoStartLayer());
    drive_handle_ = host::HandleOf(host::FindDriveRecord('E'));
    ASSERT_NE(drive_handle_, nullptr);
    host::MediaPhysMounted(drive_handle_);
    ASSERT_TRUE(drive_handle_->Enable(drive_handle_));
    drive_handle_->Utility(drive_handle_, host::OP_ENABLEWRITES, 0, nullptr);
    booted_ = true;
  }
  void TearDown() override {
    if (booted_) {
      host::ReleaseAllDrives();
      OpticalIoStopLayer();
      PoolShutdown();
      SetDeviceDirectory(nullptr);
    }
    if (kernel_) {
      kernel_->UnloadDriver("hydnddm");
      kernel_->UnloadDriver("hydmcdb");
      if (pdo_) ntscsi::StoragePort::RemoveUnit(pdo_);
      ntscsi::StoragePort::Unload();
      kernel_->Shutdown();
      kernel_.reset();
      EXPECT_TRUE(nt::KernelFaults().empty()) << nt::KernelFaults().front();
    }
    pump_.reset();
    HostTest::TearDown();
  }

  int32_t ProbeOptical(uint32_t flags = 0) {
    uint32_t f = flags;
    return OpticalIoFormatterRecord()->mount(drive_handle_, "none", u"", &f, 0, nullptr);
  }
  // Mounts the block layer over the drive and opens it (`configure`: the host did not yet
  // configure the drive for it).
  void MountBlockLayer(bool configure = true) {
    if (configure) BlockIoFormatterRecord()->configure_drive(drive_handle_);
    uint32_t flags = 0;
    ASSERT_EQ(BlockIoFormatterRecord()->mount(drive_handle_, nullptr, u"", &flags, 0, nullptr), 4);
    table_ = FindBlockIo(drive_handle_);
    ASSERT_NE(table_, nullptr);
    io_ = table_->Open(drive_handle_);
    ASSERT_NE(io_, nullptr);
  }
  uint64_t Status() {
    uint32_t status2 = 0;
    return drive_handle_->GetStatus(drive_handle_, &status2);
  }
  std::vector<uint8_t> ImageBlocks(uint32_t block, uint32_t count) {
    std::vector<uint8_t> out(size_t{count} * kBlock, 0);
    std::ifstream in(image_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(uint64_t{block} * kBlock));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
  }
  // Queues `packets` one-packet writes from `first` in the order `order` gives, each packet
  // filled with its own pattern, and flushes (the flush reports failure when a write failed).
  // Returns the data given to the writes.
  std::vector<uint8_t> WritePackets(uint32_t first, const std::vector<uint32_t>& order,
                                    WriteResult& result, bool flush_ok = true) {
    uint32_t block_size = 0, packet = 0;
    table_->GetGeometry(drive_handle_, &block_size, &packet, nullptr, nullptr, nullptr, nullptr,
                        nullptr);
    std::vector<uint8_t> expect(order.size() * packet * size_t{kBlock});
    result.table = table_;
    result.io = io_;
    for (uint32_t i : order) {
      void* data = nullptr;
      uint32_t blocks = 0;
      BLOCKIO_BUFFER b = table_->GetWriteBuffer(io_, 0, 0, first + i * packet, 1, &data, &blocks);
      EXPECT_NE(b, nullptr);
      if (b == nullptr) return {};
      auto* bytes = static_cast<uint8_t*>(data);
      for (size_t k = 0; k < size_t{blocks} * kBlock; ++k) {
        bytes[k] = static_cast<uint8_t>(i * 31 + k * 7 + (k >> 11));
      }
      std::memcpy(expect.data() + size_t{i} * packet * kBlock, data, size_t{blocks} * kBlock);
      EXPECT_NE(table_->WriteAsync(io_, b, 1, WriteDone, &result), 0u);
    }
    EXPECT_EQ(drive_handle_->Flush(drive_handle_), flush_ok);
    return expect;
  }

  DeviceDirectory directory_{};
  std::unique_ptr<TimePump> pump_;
  std::unique_ptr<nt::Kernel> kernel_;
  platform::storage::OpenedDrive drive_;
  nt::DeviceObject* pdo_ = nullptr;
  std::string image_;
  bool booted_ = false;
  host::DriveHandle drive_handle_ = nullptr;
  const BlockIoInterface* table_ = nullptr;
  BlockIoHandle io_ = nullptr;
};

// A DVD-RAM is random-writable from the start: packets written out of order through the block
// layer land sorted on the medium and read back byte for byte from the image, and from the
// block layer; the whole medium then verifies.
TEST_F(EmulatedDriveTest, DvdRamWritesReadBackFromTheImage) {
  Boot("dvdram", 8192);
  ASSERT_EQ(ProbeOptical(), 2);
  uint64_t s = Status();
  for (uint64_t bit : {s1::PHYSMOUNTED, s1::OPTICAL_DVD, s1::OPTICAL_RAM, s1::PHYSWRITABLE,
                       s1::PHYSFORMATTED}) {
    EXPECT_TRUE(s & bit) << std::hex << bit;
  }
  EXPECT_FALSE(s & s1::WRITEPROTECTED);
  MountBlockLayer();
  uint32_t block_size = 0, packet = 0, capacity = 0;
  table_->GetGeometry(drive_handle_, &block_size, &packet, nullptr, nullptr, nullptr, nullptr,
                      nullptr);
  table_->GetCapacity(io_, 0, &capacity);
  EXPECT_EQ(block_size, kBlock);
  ASSERT_GT(packet, 0u);
  EXPECT_GT(capacity, 0u);
  WriteResult result;
  const uint32_t first = packet * 4;
  std::vector<uint32_t> order = {3, 0, 2, 1, 7, 5, 4, 6};
  std::vector<uint8_t> expect = WritePackets(first, order, result);
  EXPECT_EQ(result.calls, order.size());
  EXPECT_EQ(result.written, order.size() * packet);
  EXPECT_EQ(ImageBlocks(first, static_cast<uint32_t>(order.size()) * packet), expect);
  // The block layer reads them back from the medium.
  for (uint32_t i = 0; i < order.size(); ++i) {
    void* data = nullptr;
    uint32_t blocks = 0;
    BLOCKIO_BUFFER r = table_->ReadBuffer(io_, 0, first + i * packet, 1, &data, &blocks);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::memcmp(data, expect.data() + size_t{i} * packet * kBlock,
                          size_t{packet} * kBlock), 0) << i;
    table_->ReleaseReadBuffer(io_, r);
  }
  // One device request per packet.
  EXPECT_EQ(GetBlockIoCounters(io_).writes_submitted, order.size());
  EXPECT_EQ(table_->VerifyMedia(io_), 1u);
  table_->Close(io_);
}

// A blank DVD+RW: the mount's physical format starts the drive's background format, the block
// layer writes and verifies both ends of the medium, its writer formats a range while the drive
// is idle, and data written afterwards reads back from the image.
TEST_F(EmulatedDriveTest, DvdPlusRwFormatsInTheBackground) {
  Boot("dvdplusrw", 40000);
  ASSERT_EQ(ProbeOptical(), 2);
  uint64_t s = Status();
  EXPECT_TRUE(s & s1::PHYSFORMATTABLE) << std::hex << s;
  ASSERT_EQ(ProbeOptical(opf::OPF_FULL), 4);
  s = Status();
  EXPECT_TRUE(s & s1::PHYSMOUNTED) << std::hex << s;
  EXPECT_TRUE(s & s1::PHYSWRITABLE) << std::hex << s;
  EXPECT_TRUE(s & s1::BG_FORMAT_OPEN) << std::hex << s;
  EXPECT_TRUE(s & s1::BACKGROUNDFORMATTABLE) << std::hex << s;
  host::DriveProgress progress;
  EXPECT_TRUE(drive_handle_->GetProgress(drive_handle_, &progress));
  MountBlockLayer();
  ASSERT_EQ(table_->PrepareMedia(io_, opf::OPF_FORMAT | opf::OPF_FULL), 1u);
  uint32_t block_size = 0, packet = 0, capacity = 0;
  table_->GetGeometry(drive_handle_, &block_size, &packet, nullptr, nullptr, nullptr, nullptr,
                      nullptr);
  table_->GetCapacity(io_, 0, &capacity);
  ASSERT_GT(packet, 0u);
  const uint32_t start = packet * 800, end = start + packet * 64;
  ASSERT_LT(end, capacity);
  table_->SetFormatRange(io_, 0, start, end);
  uint32_t at = start, to = end;
  // The writer formats while nothing else happens; give it up to a minute of the drive's time.
  for (int turns = 0; turns < 600 && at != to; ++turns) {
    host::rt::Sleep(100);
    table_->GetFormatRange(io_, 0, &at, &to);
  }
  EXPECT_EQ(at, to);
  EXPECT_EQ(GetBlockIoCounters(io_).defects, 0u);

  WriteResult result;
  std::vector<uint32_t> order = {1, 0, 3, 2};
  std::vector<uint8_t> expect = WritePackets(start, order, result);
  EXPECT_EQ(result.written, order.size() * packet);
  EXPECT_EQ(ImageBlocks(start, static_cast<uint32_t>(order.size()) * packet), expect);
  EXPECT_EQ(table_->VerifyMedia(io_), 1u);
  table_->Close(io_);
}

// A blank CD-R is append-only: packets written at the next writable address land in the image;
// a packet a few blocks past the end of data follows a zero pad through the driver; one far past
// it fails at once without reaching the medium.
TEST_F(EmulatedDriveTest, CdrAppendsAtTheNextWritableAddress) {
  Boot("cdr", 0);
  ASSERT_EQ(ProbeOptical(), 2);
  uint64_t s = Status();
  for (uint64_t bit : {s1::OPTICAL_CD, s1::OPTICAL_WRITEONCE, s1::PHYSWRITABLE, s1::APPENDONLY,
                       s1::SEEKEOD}) {
    EXPECT_TRUE(s & bit) << std::hex << bit;
  }
  MountBlockLayer();
  uint32_t next = 0xFFFFFFFF;
  ASSERT_NE(table_->GetAppendAddress(io_, 0, &next, nullptr), 0u);
  uint32_t block_size = 0, packet = 0;
  table_->GetGeometry(drive_handle_, &block_size, &packet, nullptr, nullptr, nullptr, nullptr,
                      nullptr);
  ASSERT_GT(packet, 0u);
  WriteResult result;
  std::vector<uint8_t> expect = WritePackets(next, {0, 1}, result);
  EXPECT_EQ(result.written, 2 * packet);
  EXPECT_EQ(ImageBlocks(next, 2 * packet), expect);
  uint32_t after = 0;
  ASSERT_NE(table_->GetAppendAddress(io_, 0, &after, nullptr), 0u);
  EXPECT_GE(after, next + 2 * packet);
  WriteResult gap;
  expect = WritePackets(after + 10, {0}, gap);
  EXPECT_EQ(gap.written, packet);
  EXPECT_EQ(GetBlockIoCounters(io_).pads, 1u);
  EXPECT_EQ(ImageBlocks(after + 10, packet), expect);
  EXPECT_EQ(ImageBlocks(after, 10), std::vector<uint8_t>(size_t{10} * kBlock, 0));
  ASSERT_NE(table_->GetAppendAddress(io_, 0, &after, nullptr), 0u);
  // Far beyond the end of data: refused, nothing padded or written.
  WriteResult refused;
  const uint32_t far = after + 0x10000 / kBlock + packet;
  WritePackets(far, {0}, refused, false);
  EXPECT_EQ(refused.calls, 1u);
  EXPECT_EQ(refused.written, 0u);
  EXPECT_EQ(GetBlockIoCounters(io_).pads, 1u);
  table_->Close(io_);
}

// A device rescan of the manager takes the drive away and attaches it again: the new drive
// record carries the optical table and the block layer (configured by the host) once more.
TEST_F(EmulatedDriveTest, RescanAttachesTheDriveAgain) {
  Boot("dvdram", 8192);
  ASSERT_NE(BlockIoStart(), 0);
  OpticalIoLateStart();  // configures the drive and follows the manager's rescans
  ASSERT_EQ(ProbeOptical(), 2);
  drive_handle_->Unmount(drive_handle_, 0);  // the device is closed, so the rescan may run
  Notifications();
  ASSERT_TRUE(edm::EdmManager()->Rescan(1));
  EXPECT_EQ(OpticalIoDriveCount(), 1u);
  bool refreshed = false;
  for (const auto& n : Notifications()) refreshed |= n.first == uint32_t{host::REFRESHDRIVES};
  EXPECT_TRUE(refreshed);
  drive_handle_ = host::HandleOf(host::FindDriveRecord('E'));
  ASSERT_NE(drive_handle_, nullptr);
  ASSERT_NE(host::GetDriveProperty(drive_handle_, kOpticalIoProperty), 0u);
  host::MediaPhysMounted(drive_handle_);
  ASSERT_TRUE(drive_handle_->Enable(drive_handle_));
  drive_handle_->Utility(drive_handle_, host::OP_ENABLEWRITES, 0, nullptr);
  ASSERT_EQ(ProbeOptical(), 2);
  MountBlockLayer(false);
  uint32_t block_size = 0, packet = 0;
  table_->GetGeometry(drive_handle_, &block_size, &packet, nullptr, nullptr, nullptr, nullptr,
                      nullptr);
  WriteResult result;
  std::vector<uint8_t> expect = WritePackets(packet, {0, 1}, result);
  EXPECT_EQ(ImageBlocks(packet, 2 * packet), expect);
  table_->Close(io_);
}

}  // namespace
}  // namespace io
