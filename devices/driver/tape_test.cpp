// The driver's tape handlers against the storage stand-in's emulated tape drives: the requests
// the device driver manager sends, down to cartridges in image files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "devices/driver/driver.h"
#include "devices/driver/ioreq_test_support.h"
#include "devices/driver/target_transport.h"
#include "platform/core/clock.h"
#include "platform/storage/tape_drive.h"

namespace devices {
namespace {

using namespace edm;
using platform::storage::TapeCartridge;
using platform::storage::TapeDrive;
using platform::storage::TapeTiming;
using testing::Io;

constexpr uint8_t kSeekAbs = 0, kSeekBlocks = 1, kSeekFilemarks = 2, kSeekEod = 3, kSeekBot = 4,
                  kSeekNone = 5;

std::string Scratch() {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
  dir /= "driver-tape-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The bytes of block `i` of file `f`.
std::vector<uint8_t> Pattern(int f, uint32_t first, uint32_t count, uint32_t bs) {
  std::vector<uint8_t> b(count * bs);
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t j = 0; j < bs; ++j) b[i * bs + j] = static_cast<uint8_t>(f * 31 + (first + i) * 7 + j);
  return b;
}

struct Transfer {
  uint16_t status = 0xFFFF;
  uint16_t left = 0;
  uint32_t mask = 0;
  std::vector<uint8_t> data;
};

// The driver over one emulated tape drive of the given identity holding a cartridge.
class TapeBench {
 public:
  struct Setup {
    std::string vendor = "", product = "";
    uint64_t bytes = 16 << 20;
    TapeTiming timing{.retension_ms = 0, .erase_long_ms = 0, .format_track_ms = 0};
    bool write_protected = false;
  };
  explicit TapeBench(const Setup& s) {
    image = Scratch() + "/tape.img";
    platform::storage::Identity id = platform::storage::DefaultTapeIdentity();
    if (!s.vendor.empty()) id = {s.vendor, s.product, "0001", ""};
    drive = std::make_unique<TapeDrive>(id, s.timing);
    std::string error;
    auto cart = TapeCartridge::Open(image, drive->BlankCartridge(s.bytes), &error);
    if (s.write_protected) {
      cart.reset();
      ::chmod(image.c_str(), 0444);
      cart = TapeCartridge::Open(image, drive->BlankCartridge(s.bytes), &error);
    }
    EXPECT_TRUE(cart) << error;
    drive->Insert(std::move(cart));
    transport = std::make_unique<TargetTransport>(std::vector<TargetTransport::Unit>{{drive.get(), 2, 0}});
    driver = std::make_unique<Driver>(
        Driver::Options{transport.get(), &registry, [this](uint32_t ms) { clock.Advance(ms); }});
  }
  ~TapeBench() {
    if (driver)
      while (driver->install_count()) driver->Uninstall();
  }

  uint16_t Run(Io& io) {
    driver->ReqIO(io.handle);
    for (;;) {
      auto h = driver->GetCompletedIO(1);
      if (h == io.handle) return io.req.StatusWord();
      if (h == 0) return 0xFFFF;
    }
  }
  // Install, configuration pass, reinstall with the device's config, open drive, open medium.
  void Start(uint16_t options = 0) {
    DRIVER_CONFIG c;
    c.set_api_ver(13);
    c.set_api_min(1);
    c.set_io_port(0xFFFF);
    ASSERT_EQ(driver->Install(std::span<uint8_t, kDriverConfigSize>(c.raw, kDriverConfigSize)), 0);
    Io pass(QCONFIGFIRST, kDriverConfigSize);
    std::copy_n(c.raw, kDriverConfigSize, pass.data.data());
    ASSERT_EQ(Run(pass), 0);
    std::copy_n(pass.data.data(), kDriverConfigSize, config.raw);
    driver->Uninstall();
    ASSERT_EQ(driver->Install(std::span<uint8_t, kDriverConfigSize>(config.raw, kDriverConfigSize)), 0);
    Io open(QOPENDRIVE, kDriveOpenBlockSize);
    ASSERT_EQ(Run(open), 0);
    ASSERT_EQ(driver->drive_class(), 1);
    ASSERT_EQ(Open(options), 0);
  }
  uint16_t Open(uint16_t options = 0) {
    Io open(QOPENMEDIA, kMediaInfoSize);
    open.req.set_options(options | CLEAR_ERROR);
    uint16_t st = Run(open);
    std::copy_n(open.data.data(), kMediaInfoSize, mi.raw);
    return st;
  }
  uint16_t Reopen(uint32_t block_size) {
    Io open(QREOPENMEDIA, kMediaInfoSize);
    MEDIA_INFO in = mi;
    in.set_block_size(block_size);
    std::copy_n(in.raw, kMediaInfoSize, open.data.data());
    open.req.set_options(CLEAR_ERROR);
    return Run(open);
  }
  // QREAD, QVERIFY or QWRITE of `count` blocks (bytes in variable mode).
  Transfer Move(uint8_t command, uint8_t seek, uint32_t address, uint16_t count,
                const std::vector<uint8_t>& out = {}, uint32_t mask = 0) {
    const uint32_t bs = driver->tape().block_size ? driver->tape().block_size : 1;
    Io io(command, count * bs);
    io.req.set_address(address);
    io.req.set_count(count);
    io.req.set_seek_mode(seek);
    io.req.set_value(mask);
    io.req.set_options(CLEAR_ERROR);
    if (command == QWRITE) std::copy(out.begin(), out.end(), io.data.begin());
    Transfer t;
    t.status = Run(io);
    t.left = io.req.count_left();
    t.mask = io.req.value();
    t.data = io.data;
    return t;
  }
  uint16_t Filemarks(uint16_t count, uint16_t* left = nullptr) {
    Io io(QWRITEFILEMARK, 0);
    io.req.set_count(count);
    io.req.set_options(CLEAR_ERROR);
    uint16_t st = Run(io);
    if (left) *left = io.req.count_left();
    return st;
  }
  // QREADPOS: the position, with the flags byte in `flags`.
  uint32_t Position(uint8_t* flags = nullptr) {
    Io io(QREADPOS, 0);
    io.req.set_options(CLEAR_ERROR);
    EXPECT_EQ(Run(io), 0);
    if (flags) *flags = io.req.seek_mode();
    return io.req.address();
  }
  uint16_t Simple(uint8_t command, uint32_t address = 0, uint16_t options = 0) {
    Io io(command, 0);
    io.req.set_options(options | CLEAR_ERROR);
    io.req.set_address(address);
    return Run(io);
  }
  uint16_t Capacity(int32_t* maximum, int32_t* remaining) {
    Io io(QREMAININGCAP, 0);
    io.req.set_options(CLEAR_ERROR);
    uint16_t st = Run(io);
    *maximum = static_cast<int32_t>(io.req.address());
    *remaining = static_cast<int32_t>(io.req.value());
    return st;
  }

  std::string image;
  platform::VirtualClock clock;
  platform::ScopedClock scoped{clock};
  std::unique_ptr<TapeDrive> drive;
  std::unique_ptr<TargetTransport> transport;
  MemoryRegistry registry;
  std::unique_ptr<Driver> driver;
  DRIVER_CONFIG config;
  MEDIA_INFO mi;
};

// Lets the emulated drive's motions take their time: whenever a thread waits on the virtual
// clock with a deadline, the clock moves to it.
class TimePump {
 public:
  explicit TimePump(platform::VirtualClock& clock)
      : clock_(clock), thread_([this] {
          while (!stop_.load())
            if (!clock_.AdvanceToNextDeadline()) std::this_thread::yield();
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

// ---- SCSI drives -----------------------------------------------------------------------------

// Drives of each family: a DDS drive (logical positions, partition page, capacity page), a
// QIC-525 drive (physical block addresses through the density tables, the vendor partition
// command) and a first-generation QIC-150 drive (the vendor position commands).
struct Family {
  const char* name;
  const char* vendor;
  const char* product;
  uint32_t block_size;
  uint8_t position_flags;  // 8: READ POSITION with logical blocks; 9: the drive's own addresses
  uint16_t features;       // feature bits the open must report
};

class EveryFamily : public ::testing::TestWithParam<Family> {};

TEST_P(EveryFamily, ThreeFilesSpacedToAndReadBackWithPositionsThatAgree) {
  const Family& f = GetParam();
  TapeBench b({.vendor = f.vendor, .product = f.product});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  EXPECT_EQ(b.mi.block_size(), f.block_size);
  EXPECT_EQ(b.mi.features() & f.features, f.features) << std::hex << b.mi.features();
  EXPECT_EQ(b.mi.status() & 0x7B90, 0x7B90);
  EXPECT_FALSE(b.mi.status() & MI_WRITE_PROTECT);
  const uint32_t bs = f.block_size;
  const uint16_t sizes[3] = {5, 12, 3};
  uint32_t starts[3];
  uint8_t flags = 0;
  for (int file = 0; file < 3; ++file) {
    starts[file] = b.Position(&flags);
    EXPECT_EQ(flags, f.position_flags);
    Transfer w = b.Move(QWRITE, kSeekNone, 0, sizes[file], Pattern(file, 0, sizes[file], bs));
    ASSERT_EQ(w.status, 0) << std::hex << w.status;
    EXPECT_EQ(w.left, 0);
    EXPECT_EQ(b.Position(), starts[file] + sizes[file]);
    ASSERT_EQ(b.Filemarks(1), 0);
  }
  // Rewind, then space over filemarks to each file and read it whole.
  ASSERT_EQ(b.Move(QREAD, kSeekBot, 0, 0).status, 0);
  EXPECT_EQ(b.Position(), 0u);
  for (int file = 0; file < 3; ++file) {
    SCOPED_TRACE(file);
    ASSERT_EQ(b.Move(QREAD, kSeekBot, 0, 0).status, 0);
    Transfer r = b.Move(QREAD, kSeekFilemarks, file, sizes[file]);
    ASSERT_EQ(r.status, 0) << std::hex << r.status;
    EXPECT_EQ(r.data, Pattern(file, 0, sizes[file], bs));
    const uint32_t end = b.Position();
    EXPECT_EQ(end, starts[file] + sizes[file]);
    // One block more reaches the filemark: nothing moves.
    Transfer over = b.Move(QREAD, kSeekNone, 0, 1);
    EXPECT_EQ(CodeOf(over.status), kFilemarkEncountered);
    EXPECT_EQ(over.left, 1);
  }
  // Locate to a block in the middle of a file and read from there; back by relative blocks.
  Transfer r = b.Move(QREAD, kSeekAbs, starts[1] + 4, 3);
  ASSERT_EQ(r.status, 0) << std::hex << r.status;
  EXPECT_EQ(r.data, Pattern(1, 4, 3, bs));
  EXPECT_EQ(b.Position(), starts[1] + 7);
  r = b.Move(QREAD, kSeekBlocks, static_cast<uint32_t>(-5), 2);
  ASSERT_EQ(r.status, 0) << std::hex << r.status;
  EXPECT_EQ(r.data, Pattern(1, 2, 2, bs));
  EXPECT_EQ(b.Position(), starts[1] + 4);
  // Moving back past the start of the tape is refused where the drive reports logical blocks;
  // the others stop at the beginning.
  ASSERT_EQ(b.Move(QREAD, kSeekBot, 0, 0).status, 0);
  r = b.Move(QREAD, kSeekBlocks, static_cast<uint32_t>(-3), 1);
  if (f.position_flags == 8) {
    EXPECT_EQ(CodeOf(r.status), kBadRequest);
  } else {
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.data, Pattern(0, 0, 1, bs));
  }
  // End of data: past the last filemark nothing is recorded.
  r = b.Move(QREAD, kSeekEod, 0, 1);
  EXPECT_EQ(CodeOf(r.status), kBlankBlock) << std::hex << r.status;
  // The cartridge keeps it all for the next open.
  ASSERT_EQ(b.Simple(QCLOSEMEDIA), 0);
  ASSERT_EQ(b.Open(), 0);
  r = b.Move(QREAD, kSeekAbs, starts[2], sizes[2]);
  ASSERT_EQ(r.status, 0) << std::hex << r.status;
  EXPECT_EQ(r.data, Pattern(2, 0, sizes[2], bs));
}

INSTANTIATE_TEST_SUITE_P(
    Tape, EveryFamily,
    ::testing::Values(Family{"Dds", "", "", 512, 8, MI_QFA | MI_ABS_SEEKS | MI_REL_SEEKS | MI_REMAINING_CAP},
                      Family{"Qic525", "WANGTEK", "5525ES", 1024, 9, MI_QFA | MI_ABS_SEEKS},
                      Family{"Qic150", "ARCHIVE", "VIPER 150", 512, 9, MI_ABS_SEEKS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TapeDriver, VariableBlockRecordsAfterReopen) {
  TapeBench b({});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_EQ(b.Reopen(0), 0);
  EXPECT_EQ(b.driver->tape().block_size, 0u);
  // One record per request, its length the request's count.
  const uint16_t lengths[] = {1000, 300, 4096};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(b.Move(QWRITE, kSeekNone, 0, lengths[i], Pattern(i, 0, 1, lengths[i])).status, 0);
    if (i == 1) { ASSERT_EQ(b.Filemarks(1), 0); }
  }
  EXPECT_EQ(b.Position(), 4u);
  ASSERT_EQ(b.Move(QREAD, kSeekBot, 0, 0).status, 0);
  Transfer r = b.Move(QREAD, kSeekNone, 0, 1000);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.data, Pattern(0, 0, 1, 1000));
  // A request longer than the record reads the record; the rest is left.
  r = b.Move(QREAD, kSeekNone, 0, 512);
  ASSERT_EQ(r.status, 0) << std::hex << r.status;
  EXPECT_EQ(r.left, 512 - 300);
  EXPECT_TRUE(std::equal(r.data.begin(), r.data.begin() + 300, Pattern(1, 0, 1, 300).begin()));
  EXPECT_EQ(CodeOf(b.Move(QREAD, kSeekNone, 0, 512).status), kFilemarkEncountered);
  r = b.Move(QREAD, kSeekNone, 0, 4096);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.data, Pattern(2, 0, 1, 4096));
  // Back to fixed blocks.
  ASSERT_EQ(b.Reopen(1024), 0);
  ASSERT_EQ(b.Move(QWRITE, kSeekEod, 0, 2, Pattern(5, 0, 2, 1024)).status, 0);
  r = b.Move(QREAD, kSeekAbs, 4, 2);
  ASSERT_EQ(r.status, 0) << std::hex << r.status;
  EXPECT_EQ(r.data, Pattern(5, 0, 2, 1024));
  // A block length the drive refuses, also with the default density, keeps the old one.
  EXPECT_EQ(b.Reopen(0x50000), 0x2253);
  EXPECT_EQ(b.driver->tape().block_size, 1024u);
}

// Partitions by the medium partition page (DDS) and by the vendor command (QIC).
TEST(TapeDriver, SecondPartitionMadeSelectedWrittenAndRead) {
  for (const char* vendor : {"", "WANGTEK"}) {
    SCOPED_TRACE(vendor);
    TapeBench b({.vendor = vendor, .product = *vendor ? "5525ES" : ""});
    ASSERT_NO_FATAL_FAILURE(b.Start());
    const uint32_t bs = b.mi.block_size();
    ASSERT_EQ(b.Move(QWRITE, kSeekNone, 0, 4, Pattern(0, 0, 4, bs)).status, 0);
    ASSERT_EQ(b.Simple(QPARTITION, 2), 0);
    EXPECT_EQ(b.driver->tape().partitions, 2);
    ASSERT_EQ(b.Move(QWRITE, kSeekNone, 0, 3, Pattern(1, 0, 3, bs)).status, 0);
    ASSERT_EQ(b.Simple(QSELPARTITION, 1), 0);
    EXPECT_EQ(b.Position(), 0u);
    ASSERT_EQ(b.Move(QWRITE, kSeekNone, 0, 6, Pattern(2, 0, 6, bs)).status, 0);
    EXPECT_EQ(b.Position(), 6u);
    ASSERT_EQ(b.Simple(QSELPARTITION, 0), 0);
    Transfer r = b.Move(QREAD, kSeekNone, 0, 3);
    ASSERT_EQ(r.status, 0) << std::hex << r.status;
    EXPECT_EQ(r.data, Pattern(1, 0, 3, bs));
    EXPECT_EQ(CodeOf(b.Move(QREAD, kSeekNone, 0, 1).status), kBlankBlock);
    ASSERT_EQ(b.Simple(QSELPARTITION, 1), 0);
    r = b.Move(QREAD, kSeekAbs, 2, 4);
    ASSERT_EQ(r.status, 0) << std::hex << r.status;
    EXPECT_EQ(r.data, Pattern(2, 2, 4, bs));
    // The close returns to the first partition.
    ASSERT_EQ(b.Simple(QCLOSEMEDIA), 0);
    EXPECT_EQ(b.driver->tape().partition, 0);
  }
}

TEST(TapeDriver, EarlyWarningThenEndOfMediumLosesNothingWritten) {
  TapeBench b({.bytes = 1 << 20});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  uint32_t written = 0;
  int warnings = 0;
  uint16_t status = 0;
  for (int i = 0; i < 100; ++i) {
    Transfer w = b.Move(QWRITE, kSeekNone, 0, 64, Pattern(0, written, 64, 512));
    written += 64u - w.left;
    status = w.status;
    if (CodeOf(status) == kNearEndOfMedia) {
      ++warnings;
      EXPECT_EQ(w.left, 0);  // the warning comes with the blocks written
      continue;
    }
    if (Failed(status)) break;
  }
  // The warning is reported once; later writes succeed until the tape ends.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(CodeOf(status), kEndOfMedia) << std::hex << status;
  EXPECT_GT(written, 1900u);
  // Remaining capacity at the end of data: a small positive figure.
  int32_t maximum = 0, remaining = 0;
  ASSERT_EQ(b.Capacity(&maximum, &remaining), 0);
  EXPECT_EQ(maximum, 1);
  EXPECT_EQ(remaining, 0);
  // Everything the driver reported as written is on the tape, and nothing more.
  ASSERT_EQ(b.Move(QREAD, kSeekBot, 0, 0).status, 0);
  for (uint32_t at = 0; at < written; at += 256) {
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(256, written - at));
    Transfer r = b.Move(QREAD, kSeekNone, 0, n);
    ASSERT_EQ(r.status, 0) << at;
    ASSERT_EQ(r.data, Pattern(0, at, n, 512)) << at;
  }
  EXPECT_EQ(CodeOf(b.Move(QREAD, kSeekNone, 0, 1).status), kBlankBlock);
}

TEST(TapeDriver, RemainingCapacityInKilobytesPagesAndSenseUnits) {
  // DDS: the capacity log page; Sony DDS-2: the sense data.
  for (const char* vendor : {"", "SONY"}) {
    SCOPED_TRACE(vendor);
    TapeBench b({.vendor = vendor, .product = *vendor ? "SDT-5000" : "", .bytes = 64 << 20});
    ASSERT_NO_FATAL_FAILURE(b.Start());
    EXPECT_TRUE(b.mi.features() & MI_REMAINING_CAP);
    ASSERT_EQ(b.Move(QWRITE, kSeekNone, 0, 8192, Pattern(0, 0, 8192, 512)).status, 0);  // 4 MB
    int32_t maximum = 0, remaining = 0;
    ASSERT_EQ(b.Capacity(&maximum, &remaining), 0);
    EXPECT_EQ(maximum, 64);
    EXPECT_EQ(remaining, 60);
    // Away from the end of data the figure is negated.
    ASSERT_EQ(b.Move(QREAD, kSeekBot, 0, 0).status, 0);
    ASSERT_EQ(b.Capacity(&maximum, &remaining), 0);
    EXPECT_EQ(remaining, -60);
  }
  // A QIC drive has no way to tell.
  TapeBench q({.vendor = "WANGTEK", .product = "5525ES"});
  ASSERT_NO_FATAL_FAILURE(q.Start());
  EXPECT_FALSE(q.mi.features() & MI_REMAINING_CAP);
  int32_t maximum = 0, remaining = 0;
  EXPECT_EQ(q.Capacity(&maximum, &remaining), 0x001A);
  EXPECT_EQ(maximum, -1);
}

TEST(TapeDriver, WriteProtectedCartridgeRefusesWrites) {
  TapeBench b({.write_protected = true});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  EXPECT_TRUE(b.mi.status() & MI_WRITE_PROTECT);
  Transfer w = b.Move(QWRITE, kSeekNone, 0, 4, Pattern(0, 0, 4, 512));
  EXPECT_EQ(CodeOf(w.status), kWriteProtect) << std::hex << w.status;
  EXPECT_EQ(w.left, 4);
  EXPECT_EQ(CodeOf(b.Filemarks(1)), kWriteProtect);
  EXPECT_EQ(CodeOf(b.Simple(QBULKERASE)), kWriteProtect);
  EXPECT_EQ(CodeOf(b.Simple(QPARTITION, 2)), kWriteProtect);
}

TEST(TapeDriver, TapeAlertFlagsReachTheExtendedStatus) {
  TapeBench b({});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  EXPECT_TRUE(b.driver->tape().tape_alert);
  // A cleaning cartridge (flag 11) with a media warning (flag 4): the open answers
  // INVALID_MEDIA with the two flags by severity.
  b.drive->RaiseTapeAlert(11);
  b.drive->RaiseTapeAlert(4);
  Io open(QOPENMEDIA, kMediaInfoSize);
  open.req.set_options(CLEAR_ERROR);
  EXPECT_EQ(b.Run(open), 0x0153);
  EXPECT_EQ(open.req.detail(), 0x040B);
  EXPECT_EQ(open.req.ext_status_low() >> 4, 1);
  // Successful commands other than the open do not look.
  b.drive->RaiseTapeAlert(13);
  EXPECT_EQ(b.Move(QWRITE, kSeekNone, 0, 1, Pattern(0, 0, 1, 512)).status, 0);
  EXPECT_EQ(b.Simple(QCLOSEMEDIA), 0x0158);  // the close rewinds and then looks
}

TEST(TapeDriver, EraseRetensionAndUnsupportedCommands) {
  TapeBench b({.timing = {.retension_ms = 0, .erase_long_ms = 0}});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_EQ(b.Move(QWRITE, kSeekNone, 0, 4, Pattern(0, 0, 4, 512)).status, 0);
  // A retension that returns at once did not run the tape.
  EXPECT_EQ(b.Simple(QRETENSION), 0x325A);
  EXPECT_EQ(b.Simple(QBULKERASE), 0);
  EXPECT_EQ(CodeOf(b.Move(QREAD, kSeekBot, 0, 1).status), kBlankBlock);
  Io io(QCLOSESESSION, 0);
  io.req.set_options(CLEAR_ERROR);
  EXPECT_EQ(b.Run(io), 0x065A);
  EXPECT_EQ(io.req.detail(), QCLOSESESSION);
}

TEST(TapeDriver, RetensionThatTakesItsTimeSucceeds) {
  TapeBench b({.timing = {.retension_ms = 60000}});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  TimePump pump(b.clock);
  EXPECT_EQ(b.Simple(QRETENSION), 0);
  EXPECT_EQ(b.Position(), 0u);
}

TEST(TapeDriver, CloseWithEjectUnloadsTheCartridge) {
  TapeBench b({});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  EXPECT_EQ(b.Simple(QCLOSEMEDIA, 0, EJECT_MEDIA | ASYNC_CLOSEMEDIA), 0);
  EXPECT_TRUE(b.drive->TakeOut());
  EXPECT_EQ(CodeOf(b.Open()), kNoMedia);
}

TEST(TapeDriver, Exabyte8200PositionsWithoutAskingTheDrive) {
  TapeBench b({.vendor = "EXABYTE", .product = "EXB-8200"});
  // The drive would fail READ POSITION: the driver never sends it.
  b.drive->faults().FailCommand({.opcode = 0x34, .key = 4, .asc = 0x44});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  EXPECT_FALSE(b.mi.features() & MI_ABS_SEEKS);
  ASSERT_EQ(b.Move(QWRITE, kSeekNone, 0, 3, Pattern(0, 0, 3, b.mi.block_size())).status, 0);
  uint8_t flags = 0;
  EXPECT_EQ(b.Position(&flags), 3u);
  EXPECT_EQ(flags, 9);
}

// ---- ATAPI drives with the tape geometry page ------------------------------------------------

constexpr uint32_t kSectors = 32;  // per segment of the emulated Travan cartridge

TEST(TapeDriver, GeometryCartridgeOpenReportsItsFormat) {
  TapeBench b({.vendor = "HP", .product = "T4i"});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  EXPECT_TRUE(b.driver->tape().geometry);
  EXPECT_EQ(b.mi.block_size(), 1024u);
  EXPECT_EQ(b.mi.sectors(), kSectors);
  EXPECT_EQ(b.mi.segments(), 150);
  EXPECT_EQ(b.mi.tracks(), 28);
  EXPECT_EQ(b.mi.blocks(), 150u * 28);
  EXPECT_EQ(b.mi.capacity(), 120u);  // format code 15 on fewer than 29 tracks
  EXPECT_EQ(b.mi.status() & (MI_FORMATTED | MI_WRITEABLE | MI_FORMATTABLE | MI_REWRITES | MI_HIDDEN_ECC),
            MI_FORMATTED | MI_WRITEABLE | MI_FORMATTABLE | MI_REWRITES | MI_HIDDEN_ECC);
  EXPECT_EQ(b.mi.features() & (MI_QFA | MI_ABS_SEEKS | MI_HW_ECC | MI_REVERSE_SEEKS),
            MI_QFA | MI_ABS_SEEKS | MI_HW_ECC | MI_REVERSE_SEEKS);
  Io est(QESTIMATE, kEstimateInfoSize);
  est.req.set_options(CLEAR_ERROR);
  ASSERT_EQ(b.Run(est), 0);
  EXPECT_EQ(platform::Get16(est.data.data(), est::kRate), 1000);
  EXPECT_EQ(platform::Get16(est.data.data(), est::kPreformat), 600);
  // l = 150 x 205 / 100 = 307; format: 307 x 12 / 90 x 28 = 40 x 28.
  EXPECT_EQ(platform::Get16(est.data.data(), est::kFormat), 40 * 28);
}

// Segment-addressed writes held back while more writes follow, then settled when the drive's
// buffer has taken them; the blocks read back by segment.
TEST(TapeDriver, HeldWritesOfGeometryDrivesCompleteAsTheBufferDrains) {
  TapeBench b({.vendor = "HP", .product = "T4i"});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_EQ(b.driver->SetMode(1), 0);
  std::vector<std::unique_ptr<Io>> w;
  for (uint32_t i = 0; i < 4; ++i) {
    auto io = std::make_unique<Io>(QWRITE, kSectors * 1024);
    io->req.set_address(10 + i);
    io->req.set_count(kSectors);
    io->req.set_seek_mode(i == 0 ? kSeekAbs : kSeekNone);
    io->req.set_options(CLEAR_ERROR);
    auto p = Pattern(static_cast<int>(i), 0, kSectors, 1024);
    std::copy(p.begin(), p.end(), io->data.begin());
    w.push_back(std::move(io));
  }
  for (auto& io : w) b.driver->ReqIO(io->handle);
  std::vector<AddrHandle> order;
  while (order.size() < 4) {
    AddrHandle h = b.driver->GetCompletedIO(1);
    ASSERT_NE(h, 0u);
    order.push_back(h);
  }
  for (auto& io : w) {
    EXPECT_EQ(io->status(), 0);
    EXPECT_EQ(io->req.count_left(), 0);
  }
  // The first write completed while the third was held; the last completed last.
  EXPECT_EQ(order.front(), w[0]->handle);
  EXPECT_EQ(order.back(), w[3]->handle);
  ASSERT_EQ(b.driver->SetMode(0), 0);
  for (uint32_t i = 0; i < 4; ++i) {
    Transfer r = b.Move(QREAD, kSeekAbs, 10 + i, kSectors);
    ASSERT_EQ(r.status, 0) << std::hex << r.status;
    EXPECT_EQ(r.data, Pattern(static_cast<int>(i), 0, kSectors, 1024));
  }
  uint8_t flags = 0;
  EXPECT_EQ(b.Position(&flags), 14u);  // in segments
  EXPECT_EQ(flags, 8);
}

TEST(TapeDriver, GeometryWriteFailureSettlesTheHeldWrites) {
  TapeBench b({.vendor = "HP", .product = "T4i"});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  b.drive->faults().FailWriteAt(kSectors + 8, false);  // the ninth sector of the second write
  ASSERT_EQ(b.driver->SetMode(1), 0);
  std::vector<std::unique_ptr<Io>> w;
  for (uint32_t i = 0; i < 2; ++i) {
    auto io = std::make_unique<Io>(QWRITE, kSectors * 1024);
    io->req.set_address(i);
    io->req.set_count(kSectors);
    io->req.set_seek_mode(kSeekAbs);
    io->req.set_options(CLEAR_ERROR);
    w.push_back(std::move(io));
  }
  for (auto& io : w) b.driver->ReqIO(io->handle);
  for (int i = 0; i < 2; ++i) ASSERT_NE(b.driver->GetCompletedIO(1), 0u);
  EXPECT_EQ(w[0]->status(), 0);
  EXPECT_EQ(CodeOf(w[1]->status()), kBadBlock);
  EXPECT_EQ(w[1]->req.count_left(), 0);
  // The unwritten blocks from the bad one on are marked for the caller.
  EXPECT_EQ(w[1]->req.value(), 0xFFFFFF00u);
}

TEST(TapeDriver, GeometryReadSkipsMarkedBlocksAndMarksBadOnes) {
  TapeBench b({.vendor = "HP", .product = "T4i"});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  ASSERT_EQ(b.Move(QWRITE, kSeekAbs, 3, kSectors, Pattern(1, 0, kSectors, 1024)).status, 0);
  b.drive->faults().FailReadAt(3 * kSectors + 5, true);
  // Block 2 is skipped by the caller; block 5 cannot be read. The request tolerates none, so
  // the driver retries block 5 alone, which fails again.
  Transfer r = b.Move(QREAD, kSeekAbs, 3, kSectors, {}, 0x4);
  EXPECT_EQ(CodeOf(r.status), kBadBlock) << std::hex << r.status;
  EXPECT_EQ(r.mask, 0x24u);
  EXPECT_EQ(r.left, 0);
  auto want = Pattern(1, 0, kSectors, 1024);
  for (uint32_t i : {0u, 1u, 3u, 4u, 6u, 31u})
    EXPECT_TRUE(std::equal(want.begin() + i * 1024, want.begin() + (i + 1) * 1024, r.data.begin() + i * 1024)) << i;
}

TEST(TapeDriver, GeometryFormatAndBulkEraseClearTheTracks) {
  TapeBench b({.vendor = "HP", .product = "T4i"});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  for (uint8_t command : {QFORMAT, QBULKERASE}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(b.Move(QWRITE, kSeekAbs, 151, kSectors, Pattern(1, 0, kSectors, 1024)).status, 0);
    // Tracks 1 and 2 (the low byte names the first, the high word the count).
    Io io(command, command == QFORMAT ? 1024 : 0);
    io.req.set_value(command == QFORMAT ? (2u << 16) | 1u : 0);
    io.req.set_options(CLEAR_ERROR);
    ASSERT_EQ(b.Run(io), 0);
    if (command == QFORMAT) {
      EXPECT_EQ(io.req.address(), 2u * 150);  // the last track's first segment
      EXPECT_EQ(io.req.value(), 1u);
    }
    Transfer r = b.Move(QREAD, kSeekAbs, 151, kSectors);
    ASSERT_EQ(r.status, 0) << std::hex << r.status;
    EXPECT_EQ(r.data, std::vector<uint8_t>(kSectors * 1024, 0));
  }
}

// The caller's geometry is selected at a reopen; a geometry with a zero field is refused with
// the field values of the head geometry as extended status.
TEST(TapeDriver, GeometryReopenSelectsTheCallersGeometry) {
  TapeBench b({.vendor = "HP", .product = "T4i"});
  ASSERT_NO_FATAL_FAILURE(b.Start());
  MEDIA_INFO wanted = b.mi;
  wanted.set_segments(100);
  Io io(QREOPENMEDIA, kMediaInfoSize);
  std::copy_n(wanted.raw, kMediaInfoSize, io.data.data());
  io.req.set_options(CLEAR_ERROR);
  ASSERT_EQ(b.Run(io), 0);
  EXPECT_EQ(b.driver->tape().segments, 100);
  wanted.raw[mi::kSectorsPerTrack] = 0;
  Io bad(QREOPENMEDIA, kMediaInfoSize);
  std::copy_n(wanted.raw, kMediaInfoSize, bad.data.data());
  bad.req.set_options(CLEAR_ERROR);
  EXPECT_EQ(b.Run(bad), 0x3753);
  EXPECT_EQ(bad.req.detail(), wanted.raw[mi::kCylinders] << 8);
  EXPECT_EQ(b.driver->tape().segments, 100);
}

}  // namespace
}  // namespace devices
