// The driver against the storage stand-in's emulated recorder, for every optical profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "devices/driver/driver.h"
#include "devices/driver/ioreq_test_support.h"
#include "devices/driver/target_transport.h"
#include "platform/core/clock.h"
#include "platform/storage/open_drive.h"
#include "platform/storage/optical_drive.h"

namespace devices {
namespace {

using namespace edm;

std::string Scratch(const std::string& name) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
  dir /= "driver-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

using testing::Io;

// The driver over one emulated drive holding a new medium of `kind`.
class Bench {
 public:
  // `vendor` and `product` give the drive an INQUIRY identity of its own (empty: the
  // emulator's default recorder), as a machine file's drive section does.
  explicit Bench(const std::string& kind, uint64_t blocks = 0, const std::string& vendor = "",
                 const std::string& product = "") {
    platform::DriveConfig drive_config;
    drive_config.letter = 'X';
    drive_config.kind = kind;
    drive_config.image = Scratch(kind) + "/disc.img";
    drive_config.blocks = blocks;
    drive_config.vendor = vendor;
    drive_config.product = product;
    opened = platform::storage::OpenDrive(drive_config);
    if (!opened) return;
    transport = std::make_unique<TargetTransport>(std::vector<TargetTransport::Unit>{{opened.target.get(), 2, 'X'}});
    driver = std::make_unique<Driver>(Driver::Options{transport.get(), &registry, [this](uint32_t ms) { clock.Advance(ms); }});
  }
  ~Bench() {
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
  uint16_t Simple(uint8_t command, uint16_t options = 0, uint32_t address = 0, uint16_t* left = nullptr) {
    Io io(command, 0);
    io.req.set_options(options | CLEAR_ERROR);
    io.req.set_address(address);
    uint16_t st = Run(io);
    if (left) *left = io.req.count_left();
    return st;
  }
  // Install, configuration pass, reinstall with the device's config, open drive.
  bool Start() {
    DRIVER_CONFIG c;
    c.set_api_ver(13);
    c.set_api_min(1);
    c.set_io_port(0xFFFF);
    if (driver->Install(std::span<uint8_t, kDriverConfigSize>(c.raw, kDriverConfigSize)) != 0) return false;
    Io pass(QCONFIGFIRST, kDriverConfigSize);
    std::copy_n(c.raw, kDriverConfigSize, pass.data.data());
    if (Run(pass) != 0) return false;
    std::copy_n(pass.data.data(), kDriverConfigSize, config.raw);
    driver->Uninstall();
    if (driver->Install(std::span<uint8_t, kDriverConfigSize>(config.raw, kDriverConfigSize)) != 0) return false;
    Io open(QOPENDRIVE, kDriveOpenBlockSize);
    return Run(open) == 0;
  }
  uint16_t OpenMedia(MEDIA_INFO* mi, uint16_t options = 0) {
    Io open(QOPENMEDIA, kMediaInfoSize);
    open.req.set_options(options | CLEAR_ERROR);
    uint16_t st = Run(open);
    std::copy_n(open.data.data(), kMediaInfoSize, mi->raw);
    return st;
  }
  uint16_t Transfer(uint8_t command, uint32_t address, uint16_t count, uint8_t fill,
                    std::vector<uint8_t>* out = nullptr, uint16_t* left = nullptr) {
    Io io(command, count * 2048u);
    io.req.set_address(address);
    io.req.set_count(count);
    io.req.set_options(CLEAR_ERROR);
    if (command == QWRITE) std::fill(io.data.begin(), io.data.end(), fill);
    uint16_t st = Run(io);
    if (out) *out = io.data;
    if (left) *left = io.req.count_left();
    return st;
  }

  platform::VirtualClock clock;
  platform::ScopedClock scoped{clock};
  platform::storage::OpenedDrive opened;
  std::unique_ptr<TargetTransport> transport;
  MemoryRegistry registry;
  std::unique_ptr<Driver> driver;
  DRIVER_CONFIG config;
};

struct ProfileCase {
  const char* kind;
  uint8_t drive_class;
  uint16_t optical_bits;      // expected bits of the MEDIA_INFO optical field
  bool write_once;
  bool needs_format;          // a new medium must be formatted before it is written
  uint32_t format_selector = 0xFFFF;  // 0xFFFE: the background (Mount Rainier) format
  // The MEDIA_INFO packet field once the medium takes writes: fixed packets of 32 blocks, the
  // 16-block ECC units of recordable DVD, none for a CD written at its next writable address.
  uint16_t packet = 32;
};

class EveryProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(EveryProfile, OpenWriteFlushReadAndEject) {
  const ProfileCase& p = GetParam();
  Bench b(p.kind, 40000);
  ASSERT_TRUE(b.opened) << b.opened.error;
  ASSERT_TRUE(b.Start());
  EXPECT_EQ(b.config.peripheral_type(), 4);  // the emulator's recorder is in the device table
  MEDIA_INFO mi;
  ASSERT_EQ(b.OpenMedia(&mi), 0);
  EXPECT_EQ(b.driver->drive_class(), p.drive_class);
  EXPECT_EQ(mi.block_size(), 2048u);
  EXPECT_EQ(mi.optical() & p.optical_bits, p.optical_bits) << std::hex << mi.optical();
  EXPECT_GT(mi.blocks(), 0u);
  // Only a Mount Rainier medium reports the drive's hidden defect management, which is what
  // makes the programs offer the drive-managed format.
  Io check(QCHECKDRIVE, kDriveInfoSize);
  ASSERT_EQ(b.Run(check), 0);
  EXPECT_EQ((check.data[0] & DI_HIDDEN_DEFECTS) != 0, p.format_selector == 0xFFFE);
  if (p.needs_format) {
    Io fmt(QFORMAT, 2048);
    fmt.req.set_address(p.format_selector);
    fmt.req.set_options(CLEAR_ERROR);
    ASSERT_EQ(b.Run(fmt), 0);
    ASSERT_EQ(b.OpenMedia(&mi), 0);
  }
  ASSERT_TRUE(mi.status() & MI_WRITEABLE) << std::hex << mi.status();
  EXPECT_EQ(mi.sectors(), p.packet);
  const uint32_t at = b.driver->medium().nwa < mi.blocks() && p.write_once ? b.driver->medium().nwa : 0;
  ASSERT_EQ(b.Transfer(QWRITE, at, 32, 0x3C), 0);
  std::vector<uint8_t> back;
  ASSERT_EQ(b.Transfer(QREAD, at, 32, 0, &back), 0);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t x) { return x == 0x3C; }));
  Io est(QESTIMATE, kEstimateInfoSize);
  est.req.set_options(CLEAR_ERROR);
  EXPECT_EQ(b.Run(est), 0);
  EXPECT_GT(platform::Get16(est.data.data(), est::kRate), 0);
  EXPECT_EQ(b.Simple(QCLOSEMEDIA, EJECT_MEDIA), 0);
  auto* drive = static_cast<platform::storage::OpticalDrive*>(b.opened.target.get());
  EXPECT_FALSE(drive->HasMedium());
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, EveryProfile,
    ::testing::Values(ProfileCase{"cdr", 4, MI_CD | MI_WRITE_ONCE, true, false, 0xFFFF, 0},
                      ProfileCase{"cdrw", 4, MI_CD | MI_REWRITABLE, true, false, 0xFFFF, 0},
                      ProfileCase{"dvdr", 4, MI_DVD | MI_WRITE_ONCE, true, false, 0xFFFF, 16},
                      ProfileCase{"dvdplusr", 4, MI_DVD | MI_WRITE_ONCE | MI_PLUS_R, true, false, 0xFFFF,
                                  16},
                      ProfileCase{"dvdrw", 7, MI_DVD | MI_REWRITABLE, false, true},
                      ProfileCase{"dvdplusrw", 7, MI_DVD | MI_REWRITABLE, false, true},
                      ProfileCase{"dvdram", 7, MI_DVD | MI_REWRITABLE | MI_RAM, false, false},
                      ProfileCase{"cdmrw", 4, MI_CD | MI_REWRITABLE, false, true, 0xFFFE},
                      ProfileCase{"dvdplusmrw", 7, MI_DVD | MI_REWRITABLE, false, true, 0xFFFE}),
    [](const auto& info) { return std::string(info.param.kind); });

// The letter of each device is known as soon as the configuration pass reports it.
TEST(EmulatedDrivePath, AnsweredForTheDeviceTheConfigurationPassReports) {
  Bench b("cdr", 2000);
  ASSERT_TRUE(b.opened) << b.opened.error;
  DRIVER_CONFIG c;
  c.set_api_ver(13);
  c.set_api_min(1);
  c.set_io_port(0xFFFF);
  ASSERT_EQ(b.driver->Install(std::span<uint8_t, kDriverConfigSize>(c.raw, kDriverConfigSize)), 0);
  auto drive_path = [&] {
    Io path(QDRIVEPATH, 4);
    path.req.set_count(4);
    EXPECT_EQ(b.Run(path), 0);
    return std::string(reinterpret_cast<char*>(path.data.data()));
  };
  EXPECT_EQ(drive_path(), "");
  Io pass(QCONFIGFIRST, kDriverConfigSize);
  std::copy_n(c.raw, kDriverConfigSize, pass.data.data());
  ASSERT_EQ(b.Run(pass), 0);
  EXPECT_EQ(drive_path(), "X:\\");
  Io next(QCONFIGNEXT, kDriverConfigSize);
  EXPECT_NE(b.Run(next), 0);
  EXPECT_EQ(drive_path(), "");
}

// A recorder the device table does not name is writable when its capabilities page says it
// writes, as one it names is: its identity alone takes nothing away.
TEST(EmulatedIdentity, AnUnnamedRecorderIsWritableByItsCapabilities) {
  for (const char* product : {"", "MY RECORDER"}) {
    SCOPED_TRACE(product);
    Bench b("cdrw", 6000, "", product);
    ASSERT_TRUE(b.opened) << b.opened.error;
    ASSERT_TRUE(b.Start());
    Io check(QCHECKDRIVE, kDriveInfoSize);
    ASSERT_EQ(b.Run(check), 0);
    EXPECT_TRUE(check.data[0] & DI_WRITABLE);
    MEDIA_INFO mi;
    ASSERT_EQ(b.OpenMedia(&mi), 0);
    EXPECT_TRUE(mi.status() & MI_WRITEABLE);
  }
}

// Two drives the driver knows by name. The SanDisk ImageMate reports its block count where
// READ CAPACITY has the last address, so its capacity is taken as reported; the DVD-RW DVR-103
// has every disc's speed class tested and cannot write a disc whose ATIP it cannot read. The
// same medium in other drives shows what the rule changes.
TEST(EmulatedIdentities, DriveSpecificRulesOfTheOpen) {
  struct Case {
    const char* kind;
    const char* vendor;
    const char* product;
    bool atip_unreadable;  // READ TOC of the ATIP answers an incompatible medium
    uint32_t blocks;       // the capacity MEDIA_INFO reports
    bool writable;
  };
  const Case cases[] = {
      {"dvdram", "", "", false, 6000, true},
      {"dvdram", "SanDisk", "ImageMate", false, 5999, true},
      {"dvdram", "SanDisk", "ImageMate II", false, 6000, true},
      {"cdr", "PIONEER", "DVD-RW  DVR-103", false, 0, true},
      {"cdr", "PIONEER", "DVD-RW  DVR-103", true, 0, false},
      {"cdr", "", "", true, 0, true},
      {"cdr", "PIONEER", "DVD-RW  DVR-104", true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.vendor + " " + c.product +
                 (c.atip_unreadable ? " ATIP unreadable" : ""));
    Bench b(c.kind, 6000, c.vendor, c.product);
    ASSERT_TRUE(b.opened) << b.opened.error;
    auto* drive = static_cast<platform::storage::OpticalDrive*>(b.opened.target.get());
    if (c.atip_unreadable) drive->faults().FailCommand({0x43, 2, 0x0F, 4, 5, 0x30, 0x00});
    ASSERT_TRUE(b.Start());
    EXPECT_EQ(b.config.make_name(), *c.vendor ? c.vendor : "HL-DT-ST");
    MEDIA_INFO mi;
    ASSERT_EQ(b.OpenMedia(&mi), 0);
    if (c.blocks) {
      EXPECT_EQ(mi.blocks(), c.blocks);
    }
    EXPECT_EQ((mi.status() & MI_WRITEABLE) != 0, c.writable) << std::hex << mi.status();
  }
}

TEST(EmulatedCdrom, OpensAndReadsOnly) {
  Bench b("cdrom", 2000);
  ASSERT_TRUE(b.opened) << b.opened.error;
  ASSERT_TRUE(b.Start());
  MEDIA_INFO mi;
  ASSERT_EQ(b.OpenMedia(&mi), 0);
  EXPECT_FALSE(mi.status() & MI_WRITEABLE);
  EXPECT_TRUE(mi.optical() & MI_CD);
}

}  // namespace
}  // namespace devices

namespace devices {
namespace {

class EmulatedFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b.opened) << b.opened.error;
    ASSERT_TRUE(b.Start());
    MEDIA_INFO mi;
    ASSERT_EQ(b.OpenMedia(&mi), 0);
  }
  platform::storage::Faults& faults() {
    return static_cast<platform::storage::OpticalDrive*>(b.opened.target.get())->faults();
  }
  Bench b{"cdr", 40000};
};

TEST_F(EmulatedFaults, WriteErrorReachesTheCallerWithTheBlocksDone) {
  faults().FailWriteAt(20, false);
  uint16_t left = 0;
  EXPECT_EQ(b.Transfer(QWRITE, 0, 32, 1, nullptr, &left), 0x23C3);
  EXPECT_EQ(left, 12);
  // The failed write was flushed: the next write goes to the drive's next writable address.
  const uint32_t nwa = b.driver->medium().nwa;
  EXPECT_EQ(nwa, 20u + 7u);
  EXPECT_EQ(b.Transfer(QWRITE, nwa, 8, 2), 0);
  std::vector<uint8_t> back;
  EXPECT_EQ(b.Transfer(QREAD, 0, 20, 0, &back), 0);
}

TEST_F(EmulatedFaults, BusyDriveIsWaitedOut) {
  faults().BusyFor(400);
  EXPECT_EQ(b.Transfer(QWRITE, 0, 4, 1), 0);
}

TEST_F(EmulatedFaults, MediumRemovedDuringAWrite) {
  faults().RemoveMediumAtWrite(10);
  uint16_t left = 0;
  EXPECT_EQ(CodeOf(b.Transfer(QWRITE, 0, 16, 1, nullptr, &left)), kNoMedia);
  EXPECT_EQ(left, 6);
}

TEST_F(EmulatedFaults, WriteOnceSessionCloseAndFinalClose) {
  ASSERT_EQ(b.Transfer(QWRITE, 0, 100, 1), 0);
  uint16_t left = 0;
  EXPECT_EQ(b.Simple(QCLOSESESSION, 0, 1, &left), 0x2960);
  EXPECT_EQ(left, 0x133 - 107);
  ASSERT_EQ(b.Transfer(QWRITE, 107, 250, 2), 0);
  EXPECT_EQ(b.Simple(QCLOSESESSION, 0, 1), 0);
  const uint32_t second = b.driver->medium().nwa;
  EXPECT_GT(second, 357u);
  // A stream longer than the drive's budget ends with a flush, reported as DELETED_BLOCK with
  // every block done, so that the writer knows the packet was closed.
  uint16_t left3 = 1;
  ASSERT_EQ(b.Transfer(QWRITE, second, 310, 3, nullptr, &left3), 0x0785);
  EXPECT_EQ(left3, 0);
  EXPECT_EQ(b.Simple(QCLOSESESSION, 0, 0), 0);  // final
  EXPECT_TRUE(b.driver->medium().closed);
  MEDIA_INFO mi;
  ASSERT_EQ(b.OpenMedia(&mi), 0);
  // A closed disc opens read only: readable (formatted), neither writable nor unreadable.
  EXPECT_FALSE(mi.status() & MI_WRITEABLE);
  EXPECT_TRUE(mi.status() & MI_FORMATTED) << std::hex << mi.status();
  EXPECT_FALSE(mi.status() & MI_UNREADABLE);
  EXPECT_TRUE(mi.status() & MI_CLOSED);
  std::vector<uint8_t> back;
  EXPECT_EQ(b.Transfer(QREAD, second, 4, 0, &back), 0);
  EXPECT_EQ(back[0], 3);
}

}  // namespace
}  // namespace devices

namespace devices {
namespace {

// The optical layer's physical format of a rewritable CD: close, open again in the asked
// density (compatible: fixed packets; proprietary: variable packets), QFORMAT with the drive's
// full format, close and identify the medium again.
uint16_t FormatInDensity(Bench& b, uint16_t mode, MEDIA_INFO* mi) {
  EXPECT_EQ(b.Simple(QCLOSEMEDIA), 0);
  EXPECT_EQ(b.OpenMedia(mi, 0x4000 | mode), 0);
  Io fmt(QFORMAT, 4096);
  fmt.req.set_address(0xFFFF);
  fmt.req.set_options(CLEAR_ERROR);
  const uint16_t st = b.Run(fmt);
  EXPECT_EQ(b.Simple(QCLOSEMEDIA), 0);
  EXPECT_EQ(b.OpenMedia(mi, NO_AUTO_START | 0x4000), 0);
  return st;
}

// Whatever a CD-RW held, its physical format gives the density the caller asked for: fixed
// packets writable at any packet address, or variable packets appended at the next writable
// address. Data on the disc survives the open in the new density; only QFORMAT erases it.
TEST(EmulatedCdrwFormat, GivesTheAskedPacketMode) {
  struct Case {
    const char* name;
    uint16_t written;       // blocks appended in variable packets before the format
    bool formatted;         // the disc was formatted in fixed packets before
    uint16_t mode;
    bool fixed_after;
  } cases[] = {
      {"blank, compatible", 0, false, COMPATIBLE_MODE, true},
      {"variable data, compatible", 64, false, COMPATIBLE_MODE, true},
      {"variable data, proprietary", 64, false, PROPRIETARY_MODE, false},
      {"fixed, compatible", 0, true, COMPATIBLE_MODE, true},
      {"fixed, proprietary", 0, true, PROPRIETARY_MODE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b("cdrw", 40000);
    ASSERT_TRUE(b.opened) << b.opened.error;
    ASSERT_TRUE(b.Start());
    MEDIA_INFO mi;
    ASSERT_EQ(b.OpenMedia(&mi, NO_AUTO_START | 0x4000), 0);
    if (c.formatted) {
      ASSERT_EQ(FormatInDensity(b, COMPATIBLE_MODE, &mi), 0);
    }
    if (c.written) {
      ASSERT_EQ(b.Transfer(QWRITE, 0, c.written, 0x5A), 0);
      ASSERT_EQ(b.Simple(QCLOSEMEDIA), 0);
      ASSERT_EQ(b.OpenMedia(&mi, 0x4000 | c.mode), 0);
      std::vector<uint8_t> back;
      ASSERT_EQ(b.Transfer(QREAD, 0, c.written, 0, &back), 0);
      EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t x) { return x == 0x5A; }));
    }
    ASSERT_EQ(FormatInDensity(b, c.mode, &mi), 0);
    EXPECT_TRUE(mi.status() & MI_WRITEABLE) << std::hex << mi.status();
    EXPECT_EQ(b.driver->medium().write_type, c.fixed_after ? 0 : 1);
    EXPECT_EQ((mi.status() & MI_REWRITES) != 0, c.fixed_after);
    EXPECT_EQ((mi.status() & MI_EOD) == 0, c.fixed_after);
    if (c.fixed_after) {
      // Any packet, in any order.
      for (uint32_t packet : {10u, 3u, 0u}) {
        ASSERT_EQ(b.Transfer(QWRITE, packet * 32, 32, static_cast<uint8_t>(packet + 1)), 0) << packet;
      }
      std::vector<uint8_t> back;
      ASSERT_EQ(b.Transfer(QREAD, 320, 32, 0, &back), 0);
      EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t x) { return x == 11; }));
    } else {
      EXPECT_EQ(b.Transfer(QWRITE, 320, 32, 1), 0x075A);
      EXPECT_EQ(b.Transfer(QWRITE, 0, 32, 2), 0);
    }
  }
}

// The optical layer formats a rewritable DVD with the drive's full format first and, when the
// drive refuses it, again in the second form (the Mount Rainier background format for EasyWrite).
// A full format the drive refuses on a blank medium must be reported, not answered with success
// over a medium that is still unformatted; the background format then makes it readable and
// writable at once while the drive formats on.
TEST(EmulatedDvdFormat, FullFormatIsReportedAsTheDriveAnswersIt) {
  struct Case {
    const char* kind;
    bool full_format_taken;  // the drive's full format (0xFFFF) formats this blank medium
    bool background;         // the medium reports a background format in progress afterwards
  } cases[] = {
      {"dvdplusrw", true, true},
      {"dvdram", true, false},
      {"dvdplusmrw", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Bench b(c.kind, 40000);
    ASSERT_TRUE(b.opened) << b.opened.error;
    ASSERT_TRUE(b.Start());
    MEDIA_INFO mi;
    ASSERT_EQ(b.OpenMedia(&mi, NO_AUTO_START | 0x4000), 0);
    auto format = [&](uint32_t selector) {
      Io fmt(QFORMAT, 4096);
      fmt.req.set_address(selector);
      fmt.req.set_options(CLEAR_ERROR);
      const uint16_t st = b.Run(fmt);
      EXPECT_EQ(b.Simple(QCLOSEMEDIA), 0);
      EXPECT_EQ(b.OpenMedia(&mi, NO_AUTO_START | 0x4000), 0);
      return st;
    };
    const uint16_t full = format(0xFFFF);
    if (c.full_format_taken) {
      EXPECT_EQ(full, 0);
    } else {
      EXPECT_NE(full, 0);
      EXPECT_FALSE(mi.status() & MI_FORMATTED) << std::hex << mi.status();
      ASSERT_EQ(format(0xFFFE), 0);
    }
    EXPECT_TRUE(mi.status() & MI_FORMATTED) << std::hex << mi.status();
    EXPECT_TRUE(mi.status() & MI_WRITEABLE) << std::hex << mi.status();
    EXPECT_FALSE(mi.status() & MI_UNREADABLE) << std::hex << mi.status();
    EXPECT_EQ(b.driver->medium().bg_state == 2, c.background) << int(b.driver->medium().bg_state);
    ASSERT_EQ(b.Transfer(QWRITE, 64, 32, 0x6D), 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(b.Transfer(QREAD, 64, 32, 0, &back), 0);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t x) { return x == 0x6D; }));
  }
}

}  // namespace
}  // namespace devices
