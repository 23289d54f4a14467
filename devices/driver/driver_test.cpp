#include "devices/driver/driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "devices/driver/fake_mmc_drive_test_support.h"
#include "platform/core/clock.h"

namespace devices {
namespace {

using namespace edm;
using testing::FakeMmcDrive;
using testing::FakeSense;
using testing::FakeTransport;

// One request as the device driver manager prepares it: the record and its data area, both
// registered so that the driver can resolve their handles.
struct Io {
  IOREQ req;
  std::vector<uint8_t> data;
  platform::AddrHandle handle = 0, data_handle = 0;
  Io(uint8_t command, size_t data_len) : data(data_len) {
    req.set_command(command);
    handle = platform::Addresses().Register(req.raw, sizeof req.raw);
    if (data_len) {
      data_handle = platform::Addresses().Register(data.data(), data.size());
      req.set_data(data_handle);
    }
  }
  ~Io() {
    platform::Addresses().Unregister(handle);
    if (data_handle) platform::Addresses().Unregister(data_handle);
  }
  uint16_t status() const { return req.StatusWord(); }
};

class DriverTest : public ::testing::Test {
 protected:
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
  void OpenAll(MEDIA_INFO* info = nullptr) {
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
  Driver driver{{&transport, &registry, [this](uint32_t ms) { clock.Advance(ms); }}};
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
