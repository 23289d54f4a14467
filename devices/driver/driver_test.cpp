#include "devices/driver/driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "devices/driver/fake_mmc_drive_test_support.h"
#include "devices/driver/ioreq_test_support.h"
#include "platform/core/clock.h"

namespace devices {
namespace {

using namespace edm;
using testing::FakeMmcDrive;
using testing::FakeSense;
using testing::FakeTransport;

using testing::Io;

class DriverTest : public ::testing::Test {
 protected:
  // The driver's time passes as it sleeps (the virtual clock advances at once), or, with
  // `on_clock`, it waits on the virtual clock like the machine's driver on the real one.
  explicit DriverTest(bool on_clock = false)
      : owned_(std::make_unique<Driver>(
            on_clock ? Driver::Options{&transport, &registry}
                     : Driver::Options{&transport, &registry, [this](uint32_t ms) { clock.Advance(ms); }})),
        driver(*owned_) {}
  void SetUp() override {
    ASSERT_EQ(InstallWith(BaseConfig()), 0);
  }
  void TearDown() override {
    while (driver.install_count()) driver.Uninstall();
  }

  static DRIVER_CONFIG BaseConfig() {
    DRIVER_CONFIG c;
    c.set_api_ver(12);
    c.set_api_min(1);
    c.set_io_port(0xFFFF);
    c.set_tape_card(0xFFFF);
    return c;
  }
  uint16_t InstallWith(DRIVER_CONFIG c) {
    return driver.Install(std::span<uint8_t, kDriverConfigSize>(c.raw, kDriverConfigSize));
  }

  // Sends one request and waits for its completion.
  uint16_t Run(Io& io) {
    driver.ReqIO(io.handle);
    for (;;) {
      platform::AddrHandle h = driver.GetCompletedIO(1);
      if (h == io.handle) return io.status();
      if (h == 0) return 0xFFFF;
    }
  }
  std::unique_ptr<Io> Make(uint8_t command, size_t data_len = 0) {
    return std::make_unique<Io>(command, data_len);
  }
  uint16_t Simple(uint8_t command, uint16_t options = 0, uint32_t address = 0) {
    auto io = Make(command);
    io->req.set_options(options);
    io->req.set_address(address);
    return Run(*io);
  }
  // Configuration pass, reinstall with the device's config, open the drive and the medium.
  void OpenAll(MEDIA_INFO* info = nullptr, uint16_t media_options = 0) {
    auto pass = Make(QCONFIGFIRST, kDriverConfigSize);
    std::copy_n(BaseConfig().raw, kDriverConfigSize, pass->data.data());
    ASSERT_EQ(Run(*pass), 0);
    DRIVER_CONFIG dev;
    std::copy_n(pass->data.data(), kDriverConfigSize, dev.raw);
    driver.Uninstall();
    ASSERT_EQ(InstallWith(dev), 0);
    auto open_drive = Make(QOPENDRIVE, kDriveOpenBlockSize);
    ASSERT_EQ(Run(*open_drive), 0);
    auto open = Make(QOPENMEDIA, kMediaInfoSize);
    open->req.set_options(media_options);
    ASSERT_EQ(Run(*open), 0);
    if (info) std::copy_n(open->data.data(), kMediaInfoSize, info->raw);
  }
  uint16_t Write(uint32_t address, uint16_t count, uint8_t fill, uint16_t* left = nullptr,
                 uint16_t options = 0) {
    auto io = Make(QWRITE, count * 2048u);
    io->req.set_address(address);
    io->req.set_count(count);
    io->req.set_options(options);
    std::fill(io->data.begin(), io->data.end(), fill);
    uint16_t st = Run(*io);
    if (left) *left = io->req.count_left();
    return st;
  }
  uint16_t Read(uint32_t address, uint16_t count, std::vector<uint8_t>* out = nullptr,
                uint16_t options = 0) {
    auto io = Make(QREAD, count * 2048u);
    io->req.set_address(address);
    io->req.set_count(count);
    io->req.set_options(options);
    uint16_t st = Run(*io);
    if (out) *out = io->data;
    return st;
  }

  platform::VirtualClock clock;
  platform::ScopedClock scoped{clock};
  FakeMmcDrive drive{0x0A, 40000};
  FakeTransport transport{&drive};
  MemoryRegistry registry;
  std::unique_ptr<Driver> owned_;
  Driver& driver;
};

class ClockDriverTest : public DriverTest {
 protected:
  ClockDriverTest() : DriverTest(true) {}
};

TEST_F(DriverTest, ConfigurationPassOffersTheRecorderThenNoDrive) {
  auto pass = Make(QCONFIGFIRST, kDriverConfigSize);
  std::copy_n(BaseConfig().raw, kDriverConfigSize, pass->data.data());
  ASSERT_EQ(Run(*pass), 0);
  DriverConfigView c(pass->data.data());
  EXPECT_EQ(c.make_name(), "QUILLON");
  EXPECT_EQ(c.model_name(), "EMU RECORDER");
  EXPECT_EQ(c.peripheral_type(), 5);
  EXPECT_EQ(c.addr(), 3);
  EXPECT_EQ(c.adapter(), "SCSI");
  EXPECT_EQ(c.intfc(), "SCSI PORT");
  EXPECT_EQ(c.cmds_avail(), 0xFCE051FEu);
  EXPECT_EQ(c.setting_flags() & (CFG_PERIPH_VALID | CFG_CD_MODE | CFG_TESTED), CFG_PERIPH_VALID | CFG_CD_MODE);
  auto next = Make(QCONFIGNEXT, kDriverConfigSize);
  EXPECT_EQ(CodeOf(Run(*next)), kNoDrive);
  // The pass wrote the device's key.
  EXPECT_TRUE(registry.KeyExists(std::string(kZepiRoot) + "\\DEV\\QUILLON_EMU_RECORDER____1.00"));
}

TEST_F(DriverTest, RecorderKnownToTheTableIsOfferedAsWriteOnce) {
  drive.vendor = "HP";
  drive.product = "CD-Writer+ 8200";
  auto pass = Make(QCONFIGFIRST, kDriverConfigSize);
  std::copy_n(BaseConfig().raw, kDriverConfigSize, pass->data.data());
  ASSERT_EQ(Run(*pass), 0);
  EXPECT_EQ(DriverConfigView(pass->data.data()).peripheral_type(), 4);
}

TEST_F(DriverTest, WriteFlushReadAndTheLinkBlockRule) {
  MEDIA_INFO mi;
  OpenAll(&mi);
  EXPECT_EQ(driver.drive_class(), 4);
  EXPECT_EQ(driver.subclass(), 3);
  EXPECT_EQ(mi.block_size(), 2048u);
  EXPECT_TRUE(mi.status() & MI_WRITEABLE);
  EXPECT_TRUE(mi.status() & MI_FORMATTABLE);
  EXPECT_TRUE(mi.optical() & MI_CD);
  EXPECT_TRUE(mi.optical() & MI_REWRITABLE);
  EXPECT_EQ(driver.medium().write_type, 1);

  ASSERT_EQ(Write(0, 32, 0xA5), 0);
  EXPECT_EQ(drive.nwa, 32u);
  // Any other request first flushes: the packet closes and the next writable address moves
  // on by the seven link blocks.
  std::vector<uint8_t> back;
  ASSERT_EQ(Read(0, 32, &back), 0);
  EXPECT_EQ(drive.nwa, 39u);
  EXPECT_EQ(driver.medium().nwa, 39u);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0xA5; }));
  // The next write goes to the new next writable address, also when asked 7 blocks before it.
  ASSERT_EQ(Write(32, 16, 0x5A), 0);
  EXPECT_EQ(drive.blocks.count(39), 1u);
  EXPECT_EQ(drive.blocks.at(39)[0], 0x5A);
}

TEST_F(DriverTest, InjectedWriteErrorReachesTheCallerAndLatches) {
  OpenAll();
  drive.fault = [](const Cdb& c) -> std::optional<FakeSense> {
    if (c.b[0] == 0x2A && platform::GetBe32(c.b.data(), 2) <= 10 && platform::GetBe32(c.b.data(), 2) + 16 > 10)
      return FakeSense{3, 0x0C, 0x00, 10u};
    return std::nullopt;
  };
  uint16_t left = 0;
  const uint16_t st = Write(0, 16, 1, &left);
  EXPECT_EQ(st, 0x23C3);  // BAD_BLOCK from the sense data
  EXPECT_EQ(left, 6);     // blocks 0..9 were written
  drive.fault = nullptr;
  // The drive's error latch holds every request but open, close and CLEAR_ERROR.
  EXPECT_EQ(Read(0, 1), kStatusErrorPending);
  EXPECT_EQ(Read(0, 1, nullptr, CLEAR_ERROR), 0);
}

TEST_F(DriverTest, WrongInformationFieldNeverRunsPastTheRequest) {
  OpenAll();
  // The drive names a failing block far outside the command.
  drive.fault = [](const Cdb& c) -> std::optional<FakeSense> {
    if (c.b[0] == 0x2A) return FakeSense{3, 0x0C, 0x00, 0x80000000u};
    return std::nullopt;
  };
  uint16_t left = 0;
  EXPECT_EQ(CodeOf(Write(0, 8, 1, &left)), kBadBlock);
  EXPECT_EQ(left, 8);
  EXPECT_EQ(driver.medium().nwa, 0u);
  EXPECT_EQ(driver.medium().position, 0u);
}

TEST_F(DriverTest, SessionTooShortThenClosed) {
  OpenAll();
  ASSERT_EQ(Write(0, 100, 7), 0);
  auto close = Make(QCLOSESESSION);
  close->req.set_address(1);  // not final
  EXPECT_EQ(Run(*close), 0x2960);
  EXPECT_EQ(close->req.count_left(), 0x133 - 107);
  // Every failure latches the drive; the next request clears it.
  ASSERT_EQ(Write(107, 200, 8, nullptr, CLEAR_ERROR), 0);
  auto close2 = Make(QCLOSESESSION);
  close2->req.set_address(1);
  EXPECT_EQ(Run(*close2), 0);
  EXPECT_EQ(drive.track, 2);
  EXPECT_EQ(driver.medium().nwa, 314u + 6900u);
  EXPECT_EQ(driver.medium().track_start, 314u + 6900u);
}

TEST_F(DriverTest, RewriteBelowTheNextWritableAddressBlanksOnlyTheTail) {
  OpenAll();
  ASSERT_EQ(Write(0, 100, 7), 0);
  ASSERT_EQ(Read(0, 1), 0);
  uint16_t left;
  EXPECT_EQ(Write(50, 16, 9, &left), 0x0705);
  EXPECT_EQ(drive.nwa, 57u);
  EXPECT_EQ(drive.blocks.count(49), 1u);  // the blocks before the rewrite stay
}

TEST_F(DriverTest, FormatBlanksAndEjectUnloads) {
  OpenAll();
  ASSERT_EQ(Write(0, 40, 1), 0);
  auto fmt = Make(QFORMAT, 2048);
  fmt->req.set_address(0xFFFF);
  EXPECT_EQ(Run(*fmt), 0);
  EXPECT_EQ(drive.nwa, 0u);
  EXPECT_TRUE(drive.blocks.empty());
  EXPECT_EQ(fmt->req.value(), 1u);
  auto est = Make(QESTIMATE, kEstimateInfoSize);
  EXPECT_EQ(Run(*est), 0);
  EXPECT_GT(platform::Get16(est->data.data(), est::kRate), 0);
  EXPECT_GT(platform::Get16(est->data.data(), est::kFormat), 0);
  EXPECT_EQ(Simple(QCLOSEMEDIA, EJECT_MEDIA), 0);
  EXPECT_FALSE(drive.present);
  EXPECT_EQ(CodeOf(Simple(QCHECKMEDIA)), kNoMedia);
}

TEST_F(DriverTest, UnresolvableDataRangeIsRefused) {
  OpenAll();
  auto io = Make(QWRITE, 2048);  // registered for one block
  io->req.set_count(2);          // but asks for two
  EXPECT_EQ(CodeOf(Run(*io)), kBadRequest);
  EXPECT_EQ(drive.nwa, 0u);
  EXPECT_TRUE(drive.blocks.empty());
}

TEST_F(DriverTest, UserModeRequestsAreNeverResolved) {
  auto io = Make(QCHECKMEDIA);
  driver.ReqIO(io->handle, /*kernel_caller=*/false);
  EXPECT_EQ(driver.ActiveIOCount(), 0);
  EXPECT_EQ(driver.GetCompletedIO(0), 0u);
}

TEST_F(DriverTest, SetModeCases) {
  EXPECT_EQ(driver.SetMode(0x21), 0x0000);
  EXPECT_EQ(driver.SetMode(1), 0);
  EXPECT_EQ(driver.SetMode(0x21), 0x0100);
  EXPECT_EQ(driver.SetMode(0x40), BAD_REQUEST);
  EXPECT_EQ(driver.SetMode(0x81), 0);
  EXPECT_EQ(driver.SetMode(0x21), 0x0100);
}

TEST_F(DriverTest, SynchronousModeRunsOnlyWhileTheClientWaitsAndAbortCompletesAll) {
  ASSERT_EQ(driver.SetMode(1), 0);
  auto a = Make(QCHECKMEDIA), b = Make(QCHECKMEDIA), c = Make(QCHECKMEDIA);
  driver.ReqIO(a->handle);
  driver.ReqIO(b->handle);
  driver.ReqIO(c->handle);
  EXPECT_EQ(driver.ActiveIOCount(), 3);
  EXPECT_EQ(driver.PeekCompletedIO(), a->handle);
  EXPECT_EQ(driver.GetCompletedIO(0), 0u);  // nothing ran: no one waited
  driver.AbortIO(ABORT_SOFT);
  // The pass that runs now starts by clearing the level: requests run normally.
  EXPECT_NE(driver.GetCompletedIO(1), 0u);
  EXPECT_EQ(driver.ActiveIOCount(), 0);
}

TEST_F(DriverTest, AbortDuringAPassCompletesTheRestAsAborted) {
  OpenAll();
  std::atomic<bool> aborted{false};
  drive.fault = [&](const Cdb& c) -> std::optional<FakeSense> {
    if (c.b[0] == 0x28 && !aborted) {
      driver.AbortIO(ABORT_HARD);
      aborted = true;
    }
    return std::nullopt;
  };
  ASSERT_EQ(driver.SetMode(1), 0);
  auto r1 = Make(QREAD, 2048), r2 = Make(QCHECKMEDIA), r3 = Make(QCHECKMEDIA);
  ASSERT_EQ(Write(0, 1, 1), 0);
  drive.fault = [&](const Cdb& c) -> std::optional<FakeSense> {
    if (c.b[0] == 0x28 && !aborted.exchange(true)) driver.AbortIO(ABORT_HARD);
    return std::nullopt;
  };
  aborted = false;
  r1->req.set_count(1);
  driver.ReqIO(r1->handle);
  driver.ReqIO(r2->handle);
  driver.ReqIO(r3->handle);
  std::vector<platform::AddrHandle> done;
  while (done.size() < 3) {
    auto h = driver.GetCompletedIO(1);
    if (!h) break;
    done.push_back(h);
  }
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(r2->status(), kStatusAborted);
  EXPECT_EQ(r3->status(), kStatusAborted);
}

TEST_F(DriverTest, HeldWritesAreReportedUnwrittenWhenAnotherRequestFails) {
  OpenAll();
  ASSERT_EQ(driver.SetMode(1), 0);
  // 256 blocks use up the streaming budget and a write follows: the first write is held. The
  // following write is refused (its data range is not addressable), so the held one was never
  // committed by a flush and must not be reported as written.
  auto w0 = Make(QWRITE, 256 * 2048u);
  w0->req.set_count(256);
  auto w1 = Make(QWRITE, 2048);
  w1->req.set_address(256);
  w1->req.set_count(8);
  driver.ReqIO(w0->handle);
  driver.ReqIO(w1->handle);
  int completed = 0;
  while (completed < 2 && driver.GetCompletedIO(1)) ++completed;
  ASSERT_EQ(completed, 2);
  EXPECT_EQ(CodeOf(w1->status()), kBadRequest);
  EXPECT_EQ(w0->status(), kStatusHeldUnwritten);
  EXPECT_EQ(w0->req.count_left(), 256);
}

TEST_F(DriverTest, HeldWritesCompleteWhenTheStreamEnds) {
  OpenAll();
  ASSERT_EQ(driver.SetMode(1), 0);
  std::vector<std::unique_ptr<Io>> w;
  for (int i = 0; i < 4; ++i) {
    auto io = Make(QWRITE, 128 * 2048u);
    io->req.set_address(i * 128);
    io->req.set_count(128);
    w.push_back(std::move(io));
  }
  auto check = Make(QCHECKMEDIA);
  for (auto& io : w) driver.ReqIO(io->handle);
  driver.ReqIO(check->handle);
  int completed = 0;
  while (completed < 5 && driver.GetCompletedIO(1)) ++completed;
  ASSERT_EQ(completed, 5);
  // The budget ran out at the second write; the third pushes nothing out yet; the last is
  // followed by another request kind, so the stream is flushed and everything completes.
  EXPECT_EQ(w[0]->status(), 0);
  EXPECT_EQ(w[1]->status(), 0);
  EXPECT_EQ(w[2]->status(), 0);
  EXPECT_EQ(w[3]->status(), 0x0785);  // the flush closed the packet
  EXPECT_EQ(drive.nwa, 512u + 7u);
}

// A write that uses up the streaming budget waits for the next request on the clock itself: with
// none, the stream is flushed when the two seconds run out; a write that arrives while time
// stands still is taken at once and the packet stays open.
TEST_F(ClockDriverTest, HeldWriteWaitsForTheNextRequestNotForATimerTick) {
  OpenAll();
  auto write = [&](uint32_t address, uint16_t count) {
    auto io = Make(QWRITE, count * 2048u);
    io->req.set_address(address);
    io->req.set_count(count);
    return io;
  };
  // How long the driver waits on the clock for the write it runs (the write may also have ended).
  auto wait_left = [&] {
    while (clock.NextDeadline() == platform::kForever && driver.ActiveIOCount() != 0)
      std::this_thread::yield();
    return clock.NextDeadline() - clock.Now();
  };
  auto w0 = write(0, 256);
  driver.ReqIO(w0->handle);
  EXPECT_EQ(wait_left(), 2000u);
  clock.AdvanceToNextDeadline();
  EXPECT_EQ(driver.GetCompletedIO(1), w0->handle);
  EXPECT_EQ(w0->status(), 0x0785);  // the flush closed the packet
  EXPECT_EQ(drive.nwa, 256u + 7u);

  auto w1 = write(256, 256);  // seven blocks before the next writable address: written there
  w1->req.set_options(CLEAR_ERROR);  // the closed packet's status latched as an error
  driver.ReqIO(w1->handle);
  EXPECT_EQ(wait_left(), 2000u);
  const platform::Millis before = clock.Now();
  auto w2 = write(512, 8);
  auto check = Make(QCHECKMEDIA);
  driver.ReqIO(w2->handle);
  driver.ReqIO(check->handle);
  int completed = 0;
  while (completed < 3 && driver.GetCompletedIO(1)) ++completed;
  ASSERT_EQ(completed, 3);
  EXPECT_EQ(clock.Now(), before);
  EXPECT_EQ(w1->status(), 0);  // held, then committed with the packet
  EXPECT_EQ(w2->status(), 0x0785);
  EXPECT_EQ(drive.nwa, 263u + 264u + 7u);
}

TEST_F(DriverTest, SecondInstallAndCleanupByHandle) {
  DRIVER_CONFIG c = BaseConfig();
  // SetUp installed through owner 0; another handle installs again.
  EXPECT_EQ(driver.Install(std::span<uint8_t, kDriverConfigSize>(c.raw, kDriverConfigSize), 7), ALREADY_INSTALLED);
  EXPECT_EQ(driver.install_count(), 2);
  auto buf = driver.DriverBufferAlloc(0, 4096, 9);
  ASSERT_NE(buf, 0u);
  // A handle that installed nothing tears nothing down but frees its own buffers.
  driver.Cleanup(9);
  EXPECT_EQ(driver.install_count(), 2);
  EXPECT_EQ(driver.buffer_count(), 0u);
  driver.Cleanup(7);
  EXPECT_EQ(driver.install_count(), 1);
  driver.Cleanup(0);
  EXPECT_EQ(driver.install_count(), 0);
}

TEST_F(DriverTest, VersionMismatchDoesNotCount) {
  driver.Uninstall();
  DRIVER_CONFIG c = BaseConfig();
  c.set_api_ver(1);
  EXPECT_EQ(InstallWith(c), VERSION_MISMATCH);
  EXPECT_EQ(driver.install_count(), 0);
  EXPECT_EQ(InstallWith(BaseConfig()), 0);
}

TEST_F(DriverTest, DriverBuffers) {
  auto h = driver.DriverBufferAlloc(0, 512);
  ASSERT_NE(h, 0u);
  EXPECT_NE(platform::Addresses().Resolve(h, 0, 512), nullptr);
  EXPECT_EQ(platform::Addresses().Resolve(h, 0, 513), nullptr);
  EXPECT_EQ(driver.DriverBufferFree(h + 1), BAD_REQUEST);
  EXPECT_EQ(driver.DriverBufferFree(h), 0);
  EXPECT_EQ(driver.DriverBufferFree(h), BAD_REQUEST);
}

TEST_F(DriverTest, TestedFlagIsWrittenToTheDeviceKey) {
  OpenAll();
  EXPECT_EQ(Simple(QTESTED, 0, 1), 0);
  auto v = registry.ReadValue(std::string(kZepiRoot) + "\\DEV\\QUILLON_EMU_RECORDER____1.00", "Tested");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], 1);
}

TEST_F(DriverTest, UnsupportedSeekModeAndPartitionSelection) {
  OpenAll();
  auto io = Make(QREAD, 2048);
  io->req.set_count(1);
  io->req.set_seek_mode(2);  // RLFM
  EXPECT_EQ(Run(*io), 0x075A);
  auto sel = Make(QSELPARTITION);
  sel->req.set_options(CLEAR_ERROR);
  EXPECT_EQ(Run(*sel), 0x251A);  // not a Mount Rainier medium
}

TEST_F(DriverTest, TransferLengthTheAdapterRefusesIsHalved) {
  OpenAll();
  ASSERT_EQ(Write(0, 64, 4), 0);
  transport.max_transfer = 32 * 2048;
  std::vector<uint8_t> back;
  EXPECT_EQ(Read(0, 64, &back), 0);
  EXPECT_EQ(driver.medium().max_blocks, 32);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 4; }));
  drive.log.clear();
  EXPECT_EQ(Read(0, 64), 0);
  EXPECT_EQ(std::count(drive.log.begin(), drive.log.end(), 0x28), 2);  // no refused attempt
}

TEST_F(DriverTest, UnreadableLayoutGivesAClosedDiscThatCannotBeRead) {
  drive.fault = [](const Cdb& c) -> std::optional<FakeSense> {
    if (c.b[0] == 0x52) return FakeSense{3, 0x11, 0x00, std::nullopt};  // track information unreadable
    return std::nullopt;
  };
  MEDIA_INFO mi;
  OpenAll(&mi);
  EXPECT_EQ(driver.medium().capacity, 337500u);
  EXPECT_EQ(driver.medium().nwa, 337499u);
  EXPECT_TRUE(driver.medium().closed);
  EXPECT_TRUE(mi.status() & MI_UNREADABLE);
  EXPECT_EQ(Read(0, 1, nullptr, CLEAR_ERROR), 0x0787);
}

TEST_F(DriverTest, MountRainierDefectTableCountsAreClampedToTheBlock) {
  // A reader (no writing) holding a Mount Rainier disc: the driver translates addresses itself
  // and reads the defect table, whose length fields claim far more entries than a block holds.
  drive.writer = false;
  drive.nwa = 10000;
  const uint32_t end_of_user_area = ((10000 / 39) + 1) * 32;
  std::vector<uint8_t> sip(2048, 0);
  sip[0] = 'S'; sip[1] = 'I'; sip[2] = 'P';
  sip[31] = 1;
  sip[0x38] = 0; sip[0x39] = 0; sip[0x3A] = 100;
  drive.blocks[end_of_user_area - 32] = sip;
  std::vector<uint8_t> table(2048, 0x11);
  table[10] = 0xFF; table[11] = 0xFF;  // (0xFFFF - 0x20) / 6 entries claimed
  table[17] = 0; table[18] = 0; table[19] = 0;
  drive.blocks[100] = table;
  MEDIA_INFO mi;
  OpenAll(&mi);
  EXPECT_EQ(driver.drive_class(), 5);
  ASSERT_EQ(driver.medium().remap.size(), 1u);
  EXPECT_EQ(driver.medium().remap[0].entries.size(), (2048u - 32) / 6);
  EXPECT_TRUE(driver.medium().flags & mf::kMrwTranslate);
  // A length below the header's own size gives no entries (it never wraps around).
  table[10] = 0x00; table[11] = 0x10;
  drive.blocks[100] = table;
  auto reopen = Make(QOPENMEDIA, kMediaInfoSize);
  reopen->req.set_options(CLEAR_ERROR);
  ASSERT_EQ(Run(*reopen), 0);
  ASSERT_EQ(driver.medium().remap.size(), 1u);
  EXPECT_EQ(driver.medium().remap[0].entries.size(), 0u);
}

TEST_F(DriverTest, CheckMediaReportsANewMediumOnceAndPreventLocks) {
  OpenAll();
  EXPECT_EQ(Simple(QCHECKMEDIA), 0);
  bool once = true;
  drive.fault = [&](const Cdb& c) -> std::optional<FakeSense> {
    if (c.b[0] == 0x00 && once) {
      once = false;
      return FakeSense{6, 0x28, 0x00, std::nullopt};
    }
    return std::nullopt;
  };
  // The change is seen by the first TEST UNIT READY, the second one finds the drive ready.
  EXPECT_EQ(Simple(QCHECKMEDIA), 0x4356);
  EXPECT_EQ(Simple(QCHECKMEDIA, CLEAR_ERROR), 0);
  drive.log.clear();
  EXPECT_EQ(Simple(QPREVENT, 0, 1), 0);
  EXPECT_TRUE(driver.medium().lock);
  EXPECT_EQ(Simple(QCLOSEMEDIA), 0);
  EXPECT_FALSE(driver.medium().lock);
  EXPECT_EQ(std::count(drive.log.begin(), drive.log.end(), 0x1E), 4);  // prevent, persist, allow twice
}

TEST_F(DriverTest, RewritableFormatRefusedByEveryAttemptEndsInSuccess) {
  drive.profile = 0x12;  // DVD-RAM: the rewritable class
  MEDIA_INFO mi;
  OpenAll(&mi);
  ASSERT_EQ(driver.drive_class(), 7);
  drive.fault = [](const Cdb& c) -> std::optional<FakeSense> {
    if (c.b[0] == 0x04) return FakeSense{5, 0x20, 0x00, std::nullopt};
    return std::nullopt;
  };
  drive.log.clear();
  auto fmt = Make(QFORMAT, 2048);
  fmt->req.set_address(0xFFFF);
  EXPECT_EQ(Run(*fmt), 0);
  EXPECT_EQ(std::count(drive.log.begin(), drive.log.end(), 0x04), 3);
}

TEST_F(DriverTest, ModeChangeWaitsForPendingRequests) {
  ASSERT_EQ(driver.SetMode(1), 0);
  auto a = Make(QCHECKMEDIA), b = Make(QCHECKMEDIA);
  driver.ReqIO(a->handle);
  driver.ReqIO(b->handle);
  EXPECT_EQ(driver.SetMode(0), 0);
  EXPECT_EQ(driver.SetMode(0x20), 0x0100);  // still synchronous while requests are pending
  int done = 0;
  while (done < 2 && driver.GetCompletedIO(1)) ++done;
  EXPECT_EQ(done, 2);
  EXPECT_EQ(driver.SetMode(0x20), 0x0000);  // applied after the pass
}

TEST_F(DriverTest, DrivePathOfTheOpenDrive) {
  OpenAll();
  for (uint16_t index : {0, 1}) {
    auto io = Make(QDRIVEPATH, 8);
    io->req.set_count(8);
    io->req.set_address(index);
    io->req.set_options(CLEAR_ERROR);
    ASSERT_EQ(Run(*io), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(io->data.data())), index == 0 ? "X:\\" : "");
  }
}

TEST_F(DriverTest, EachOpenIdentifiesItsOwnMedium) {
  drive.profile = 0x12;
  OpenAll();
  ASSERT_EQ(driver.drive_class(), 7);
  ASSERT_EQ(Simple(QCLOSEMEDIA, CLEAR_ERROR), 0);
  drive.profile = 0x09;  // a CD-R in the same drive
  auto open = Make(QOPENMEDIA, kMediaInfoSize);
  open->req.set_options(CLEAR_ERROR);
  ASSERT_EQ(Run(*open), 0);
  EXPECT_EQ(driver.drive_class(), 4);
  EXPECT_TRUE(MediaInfoView(open->data.data()).optical() & MI_CD);
}

TEST_F(DriverTest, CdrwSpeedClassDecidesWritability) {
  struct Case {
    int subtype;
    uint16_t max_speed, current_speed;
    bool writable;
  } cases[] = {
      {0, 0x2C2, 0x2C2, true},    // normal speed
      {1, 0x2C2, 0x2C2, true},    // high speed, drive faster than 0x2BF
      {1, 0x2C2, 0x2B0, false},   // high speed, drive too slow
      {2, 0x550, 0x550, false},   // ultra speed, drive below 0x551
      {2, 0x551, 0x2C2, true},    // ultra speed, drive's maximum reaches 0x551
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subtype);
    drive.atip_subtype = c.subtype;
    drive.max_write_speed = c.max_speed;
    drive.current_write_speed = c.current_speed;
    MEDIA_INFO mi;
    OpenAll(&mi);
    EXPECT_EQ((mi.status() & MI_WRITEABLE) != 0, c.writable);
    driver.Uninstall();
    ASSERT_EQ(InstallWith(BaseConfig()), 0);
  }
}

TEST_F(DriverTest, CheckMediaAtipAnswer) {
  drive.atip_subtype = 2;
  drive.max_write_speed = 0x600;
  OpenAll();
  auto io = Make(QCHECKMEDIA, kCheckMediaAnswerSize);
  io->req.set_options(ASYNC_CLOSEMEDIA | CLEAR_ERROR);
  EXPECT_EQ(Run(*io), 0);
  EXPECT_EQ(io->data[0], 2);
  EXPECT_EQ(platform::Get32(io->data.data(), 4), 0x611A42u);
  EXPECT_EQ(platform::Get32(io->data.data(), 8), 0x4F3B4Au);
}

TEST_F(DriverTest, VendorSpeedClassFeatureDecidesBeforeTheStandardOne) {
  // An ultra-speed disc the drive's speeds would refuse: the vendor feature's bit for the
  // sub-type decides when the drive reports it.
  struct Case {
    bool vendor_reported;
    uint8_t vendor_bits;
    bool writable;
  } cases[] = {{false, 0, false}, {true, 0x04, true}, {true, 0x02, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor_bits);
    drive.atip_subtype = 2;
    drive.max_write_speed = drive.current_write_speed = 0x2C2;
    drive.answer = [&](const Cdb& cdb, std::span<uint8_t> d) {
      if (cdb.b[0] != 0x46 || platform::GetBe16(cdb.b.data(), 2) != 0xFFDE || !c.vendor_reported) return false;
      EXPECT_EQ(cdb.data_len, 16u);
      platform::PutBe32(d.data(), 0, 12);
      platform::PutBe16(d.data(), 6, 0x0A);
      platform::PutBe16(d.data(), 8, 0xFFDE);
      d[10] = 1;
      d[11] = 4;
      d[12] = c.vendor_bits;
      return true;
    };
    MEDIA_INFO mi;
    OpenAll(&mi);
    EXPECT_EQ((mi.status() & MI_WRITEABLE) != 0, c.writable);
    driver.Uninstall();
    ASSERT_EQ(InstallWith(BaseConfig()), 0);
  }
}

TEST_F(DriverTest, BatteryOfThePortableSonyRecorder) {
  drive.vendor = "SONY";
  drive.product = "CD-RW  CRX10U";
  bool has_battery = true;
  drive.answer = [&](const Cdb& c, std::span<uint8_t> d) {
    if (c.b[0] != 0xE3 || !has_battery) return false;
    EXPECT_EQ(c.data_len, 44u);
    d[2] = 2;                                // on battery
    platform::PutBe16(d.data(), 4, 0x8000 | 120);  // the top bit is not part of the time
    platform::PutBe16(d.data(), 6, 45);
    return true;
  };
  OpenAll();
  for (bool battery : {true, false}) {
    SCOPED_TRACE(battery);
    has_battery = battery;
    auto io = Make(QCHECKDRIVE, kDriveInfoSize);
    io->req.set_options(CLEAR_ERROR);
    ASSERT_EQ(Run(*io), 0);
    EXPECT_EQ((io->data[0] & DI_BATTERY) != 0, battery);
    EXPECT_EQ(io->data[2], battery ? 2 : 0);
    EXPECT_EQ(platform::Get32(io->data.data(), 6), battery ? 120u : 0u);
    EXPECT_EQ(platform::Get32(io->data.data(), 10), battery ? 45u : 0u);
  }
}

class ChangerTest : public DriverTest {
 protected:
  uint16_t Move(uint32_t move, uint32_t operation, uint32_t slot) {
    auto io = Make(QMOVEMEDIA, 18);
    io->req.set_options(CLEAR_ERROR);
    platform::Put32(io->data.data(), 0, move);
    platform::Put32(io->data.data(), 4, operation);
    platform::Put32(io->data.data(), 8, slot);
    return Run(*io);
  }
  uint16_t Slot(int32_t kind, uint32_t slot, uint8_t* answer, uint16_t* slots = nullptr) {
    auto io = Make(QSLOTINFO, 52);
    io->req.set_options(CLEAR_ERROR);
    platform::Put32(io->data.data(), 0, static_cast<uint32_t>(kind));
    platform::Put32(io->data.data(), 4, slot);
    uint16_t st = Run(*io);
    *answer = io->data[10];
    if (slots) *slots = platform::Get16(io->data.data(), 12);
    return st;
  }
  int mechanism_refusals = 0;
};

TEST_F(ChangerTest, LoadQueryAndUnloadASlot) {
  drive.vendor = "RICOH";
  drive.product = "CD-R/RW MC";
  drive.answer = [&](const Cdb& c, std::span<uint8_t> d) {
    if (c.b[0] == 0xA6) return true;
    if (c.b[0] != 0xBD) return false;
    if (mechanism_refusals > 0) return false;  // ILLEGAL REQUEST
    d[5] = 4;                                   // four slots
    platform::PutBe16(d.data(), 6, 16);
    d[8 + 2 * 4] = 0x80;                        // a disc in slot 2
    return true;
  };
  OpenAll();
  ASSERT_EQ(driver.drive_class(), 4);
  EXPECT_EQ(Move(2, 1, 2), 0);
  const Cdb& load = drive.cdbs.back();
  EXPECT_EQ(load.b[0], 0xA6);
  EXPECT_EQ(load.b[5], 3);
  EXPECT_EQ(load.b[8], 2);
  uint8_t a = 0xFF;
  uint16_t slots = 0;
  EXPECT_EQ(Slot(1, 2, &a), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(Slot(1, 3, &a), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(Slot(2, 2, &a, &slots), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(slots, 4);
  EXPECT_EQ(Slot(-2, 1, &a), 0);
  EXPECT_EQ(a, 0);
  // A slot beyond the drive's table reads as empty, never past the reply.
  EXPECT_EQ(Slot(2, 300, &a), 0);
  EXPECT_EQ(a, 0);
  // A refused MECHANISM STATUS is asked once more after a TEST UNIT READY.
  mechanism_refusals = 1;
  drive.cdbs.clear();
  EXPECT_NE(Slot(2, 2, &a) & 0x3F, 0);
  ASSERT_EQ(drive.cdbs.size(), 3u);
  EXPECT_EQ(drive.cdbs[1].b[0], 0x00);
  mechanism_refusals = 0;
  EXPECT_EQ(Move(1, 2, 0), 0);
  EXPECT_EQ(drive.cdbs.back().b[0], 0xA6);
  EXPECT_EQ(drive.cdbs.back().b[8], 2);
  EXPECT_EQ(Move(1, 2, 0), 0x4E9A);  // nothing loaded any more
  EXPECT_EQ(Move(3, 1, 0), 0x4E9A);
}

TEST_F(ChangerTest, OtherDrivesRefuseChangerRequests) {
  OpenAll();
  uint8_t a = 0;
  EXPECT_EQ(Move(2, 1, 1), 0x4E1A);
  EXPECT_EQ(Slot(1, 1, &a), 0x4F5A);
}

// The older recorders that speak their own commands: the write preparation, the flush and the
// session close go through their vendor commands and mode pages.
TEST_F(DriverTest, VendorRecordersPrepareFlushAndCloseWithTheirOwnCommands) {
  struct Case {
    const char* vendor;
    const char* product;
    int subclass;
    uint16_t write_status;  // the JVC streams its writes: a full budget flushes (0x0785)
    std::vector<uint8_t> prepare_and_flush, close;  // opcodes in order (others may lie between)
  } cases[] = {
      {"SONY", "CD-R   CDU924", 2, 0, {0x1A, 0x15, 0x1A, 0x15, 0x2A, 0xF2}, {0xF0, 0xF1}},
      {"JVC", "XR-W204", 4, 0x0785, {0xEC, 0xB3, 0xC2, 0x1A, 0x15, 0x2A, 0x35, 0xE6}, {0xE4, 0xC2, 0xE3}},
  };
  auto in_order = [](const std::vector<Cdb>& got, const std::vector<uint8_t>& want) {
    size_t i = 0;
    for (const Cdb& c : got)
      if (i < want.size() && c.b[0] == want[i]) ++i;
    return i == want.size();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor);
    drive.vendor = c.vendor;
    drive.product = c.product;
    drive.profile = 0x09;
    drive.writer = false;  // the capabilities page of these drives does not report writing
    drive.nwa = 0;
    drive.blocks.clear();
    std::vector<Cdb> selected;
    drive.answer = [&](const Cdb& cdb, std::span<uint8_t> d) {
      switch (cdb.b[0]) {
        case 0x1A:
          d[0] = static_cast<uint8_t>(d.size() - 1);
          d[4] = cdb.b[2];
          d[13] = 0x10;
          if (d.size() > 19) d[19] = 1;
          return true;
        case 0x15: case 0xC2: selected.push_back(cdb); return true;
        case 0xF2: drive.nwa += 7; return true;
        case 0xE6: platform::PutBe32(d.data(), 0, drive.nwa - 5); return true;
        case 0xB3: case 0xE3: case 0xE4: case 0xEC: case 0xF0: case 0xF1: return true;
        default: return false;
      }
    };
    OpenAll();
    ASSERT_EQ(driver.drive_class(), 4);
    ASSERT_EQ(driver.subclass(), c.subclass);
    drive.cdbs.clear();
    ASSERT_EQ(Write(0, 0x140, 0x5A), c.write_status);
    EXPECT_EQ(Simple(QREADPOS, CLEAR_ERROR), 0);  // any other request flushes first
    EXPECT_TRUE(in_order(drive.cdbs, c.prepare_and_flush));
    EXPECT_EQ(driver.medium().nwa, 0x140u + 7);
    drive.cdbs.clear();
    EXPECT_EQ(Simple(QCLOSESESSION, CLEAR_ERROR, 0), 0);
    EXPECT_TRUE(in_order(drive.cdbs, c.close));
    EXPECT_TRUE(driver.medium().closed);
    if (c.subclass == 4) {
      // The close tells the drive the track's table-of-contents entries.
      ASSERT_FALSE(selected.empty());
      EXPECT_EQ(selected.back().b[0], 0xC2);
      EXPECT_EQ(selected.back().data_len, 23u);
      // Closing the medium without an eject still tells this recorder with its own command.
      drive.cdbs.clear();
      EXPECT_EQ(Simple(QCLOSEMEDIA, CLEAR_ERROR), 0);
      ASSERT_FALSE(drive.cdbs.empty());
      EXPECT_EQ(drive.cdbs.back().b[0], 0xE4);
    }
    driver.Uninstall();
    ASSERT_EQ(InstallWith(BaseConfig()), 0);
  }
}

// The caller's packet mode takes effect only on a track that holds no data: nothing written is
// ever lost to a change of mode.
TEST_F(DriverTest, PacketModeOfARewritableCdChangesOnlyOnAnEmptyTrack) {
  struct Case {
    const char* name;
    uint32_t written;  // blocks already in the track
    bool fixed_track;  // the track was written in fixed packets
    uint16_t options;
    bool fixed_after;
  } cases[] = {
      {"empty, compatible", 0, false, COMPATIBLE_MODE, true},
      {"empty, proprietary", 0, false, PROPRIETARY_MODE, false},
      {"empty, both asked", 0, false, PROPRIETARY_MODE | COMPATIBLE_MODE, false},
      {"data, compatible", 64, false, COMPATIBLE_MODE, false},
      {"data, compatible, new format allowed", 64, false, COMPATIBLE_MODE | 0x2000, false},
      {"fixed, proprietary, new format allowed", 64, true, PROPRIETARY_MODE | 0x2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive.nwa = c.written;
    drive.fixed = c.fixed_track;
    MEDIA_INFO mi;
    OpenAll(&mi, c.options);
    EXPECT_EQ(driver.medium().write_type == 0, c.fixed_after);
    EXPECT_EQ((mi.status() & MI_REWRITES) != 0, c.fixed_after);
    if (c.fixed_after && !c.fixed_track) {
      EXPECT_EQ(mi.blocks(), (40000u - 152) * 32 / 39);
      // The first write of the track selects fixed packets of 32 blocks.
      ASSERT_EQ(Write(0, 32, 0x11), 0);
      EXPECT_TRUE(drive.fixed);
    }
    // Nothing written before the open was touched.
    EXPECT_EQ(drive.nwa >= c.written, true);
    EXPECT_EQ(std::count(drive.log.begin(), drive.log.end(), uint8_t{0x04}), 0);  // no FORMAT UNIT
    EXPECT_EQ(std::count(drive.log.begin(), drive.log.end(), uint8_t{0xA1}), 0);  // no BLANK
    drive.log.clear();
    drive.blocks.clear();
    driver.Uninstall();
    ASSERT_EQ(InstallWith(BaseConfig()), 0);
  }
}

TEST_F(DriverTest, FormatOfASubclass4RecorderWritesTheTrackDescriptorBlocks) {
  drive.vendor = "JVC";
  drive.product = "XR-W204";
  drive.profile = 0x09;
  drive.writer = false;
  std::vector<uint32_t> lead_in;
  int fail_at = -1;
  drive.answer = [&](const Cdb& c, std::span<uint8_t> d) {
    switch (c.b[0]) {
      case 0x1A:
        d[0] = static_cast<uint8_t>(d.size() - 1);
        d[13] = 0x10;
        return true;
      case 0x2A: {
        const uint32_t lba = platform::GetBe32(c.b.data(), 2);
        if (lba < 0xFFFFFF00u) return false;
        if (static_cast<int>(lead_in.size()) == fail_at) return false;  // ILLEGAL REQUEST
        EXPECT_EQ(std::string(d.begin(), d.begin() + 3), "TDI");
        EXPECT_EQ(d[9], 0x90);
        lead_in.push_back(lba);
        return true;
      }
      case 0x15: case 0xB3: case 0xC2: case 0xEC: return true;
      default: return false;
    }
  };
  OpenAll();
  ASSERT_EQ(driver.subclass(), 4);
  for (int fail : {-1, 10}) {
    SCOPED_TRACE(fail);
    fail_at = fail;
    lead_in.clear();
    drive.cdbs.clear();
    auto io = Make(QFORMAT, 2048);
    io->req.set_options(CLEAR_ERROR);
    const uint16_t st = Run(*io);
    if (fail < 0) {
      EXPECT_EQ(st, 0);
      ASSERT_EQ(lead_in.size(), 138u);
      EXPECT_EQ(lead_in.front(), static_cast<uint32_t>(-145));
      EXPECT_EQ(lead_in.back(), static_cast<uint32_t>(-8));
      EXPECT_EQ(drive.cdbs.back().b[0], 0x35);  // the descriptors are flushed at the end
      EXPECT_EQ(drive.cdbs.front().b[0], 0xB3);
      EXPECT_EQ(platform::GetBe32(drive.cdbs.front().b.data(), 2), static_cast<uint32_t>(-150));
    } else {
      // The first failure ends the sequence and reaches the caller.
      EXPECT_NE(st & 0x3F, 0);
      EXPECT_EQ(lead_in.size(), 10u);
      EXPECT_EQ(drive.cdbs.back().b[0], 0x2A);
    }
  }
}

TEST_F(DriverTest, LockedRicohWithoutEventStatusAsksWithItsOwnCommand) {
  drive.vendor = "RICOH";
  drive.product = "MP6200S";
  drive.fault = [](const Cdb& c) -> std::optional<FakeSense> {
    if (c.b[0] == 0x4A) return FakeSense{5, 0x20, 0, std::nullopt};
    return std::nullopt;
  };
  drive.answer = [](const Cdb& c, std::span<uint8_t>) { return c.b[0] == 0xEF; };
  OpenAll();
  ASSERT_EQ(Simple(QPREVENT, CLEAR_ERROR, 1), 0);
  drive.cdbs.clear();
  EXPECT_EQ(Simple(QCHECKMEDIA, CLEAR_ERROR), 0);
  ASSERT_FALSE(drive.cdbs.empty());
  EXPECT_EQ(drive.cdbs.back().b[0], 0xEF);
}

TEST_F(DriverTest, Subclass1ReadRetriesAndStatusMapping) {
  drive.vendor = "HP";
  drive.product = "CD-Writer 6020";
  drive.profile = 0x09;
  drive.writer = false;
  drive.answer = [&](const Cdb& c, std::span<uint8_t> d) {
    switch (c.b[0]) {
      case 0x1A:
        d[0] = static_cast<uint8_t>(d.size() - 1);
        d[13] = 0x10;
        return true;
      case 0xE2: platform::PutBe32(d.data(), 1, drive.nwa); return true;
      case 0x15: case 0xE3: return true;
      default: return false;
    }
  };
  MEDIA_INFO mi;
  OpenAll(&mi);
  ASSERT_EQ(driver.subclass(), 1);
  EXPECT_EQ(mi.blocks(), 40000u - 2);  // this recorder reserves only the run-out blocks
  ASSERT_EQ(Write(0, 32, 0x33), 0);
  ASSERT_EQ(Simple(QREADPOS, CLEAR_ERROR), 0);
  EXPECT_EQ(driver.medium().nwa, drive.nwa);  // re-read with the vendor command

  struct Case {
    const char* name;
    FakeSense sense;
    int failures;
    uint16_t status;  // 0 or the low byte pair expected
    int spin_restarts;
  } cases[] = {
      {"bad block nine times", {3, 0x0C, 0, std::nullopt}, 9, 0, 9},
      {"bad block ten times", {3, 0x0C, 0, std::nullopt}, 10, 0x23C3, 9},
      {"diagnostic failure at 0x44", {4, 0x44, 0, std::nullopt}, 1, 0x0744, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int left = c.failures;
    drive.fault = [&](const Cdb& cdb) -> std::optional<FakeSense> {
      if (cdb.b[0] == 0x28 && left > 0) {
        --left;
        return c.sense;
      }
      return std::nullopt;
    };
    drive.log.clear();
    auto io = Make(QREAD, 4 * 2048);
    io->req.set_count(4);
    io->req.set_options(CLEAR_ERROR);
    const uint16_t st = Run(*io);
    if (c.status == 0 || c.status == 0x0744) {
      EXPECT_EQ(st, c.status);
    } else {
      EXPECT_EQ(st & 0x3F, c.status & 0x3F);
    }
    EXPECT_EQ(std::count(drive.log.begin(), drive.log.end(), uint8_t{0x1B}), 2 * c.spin_restarts);
  }
  drive.fault = nullptr;
}

TEST(MountRainierTranslation, CdAndDvdForms) {
  struct { uint32_t in; bool dvd; uint32_t out; } cases[] = {
      {0, false, 0x500}, {4351, false, 4351 + 0x500}, {4352, false, 5888}, {0, true, 0x1400}, {100, true, 0x1464},
  };
  for (const auto& c : cases) EXPECT_EQ(TranslateMrwAddress(c.in, c.dvd), c.out) << c.in;
}

TEST(DeviceKeyName, SanitizedAndBounded) {
  EXPECT_EQ(DeviceKeyName("hp", "CD-Writer+ 8200", "1.0f"), "DEV\\HP______CD-WRITER+_8200_1.0F");
  EXPECT_EQ(DeviceKeyName("A\\..\\B", "X", "12"), "DEV\\A_.._B__X_________________12");
  EXPECT_EQ(DeviceKeyName("VENDORTOOLONG", std::string(40, 'p'), "REVISION"),
            "DEV\\VENDORTO" + std::string(16, 'P') + "REVI");
}

}  // namespace
}  // namespace devices
