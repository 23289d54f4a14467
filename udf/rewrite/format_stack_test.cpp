// The rewritable formatter through the whole stack: an emulated drive (storage stand-in), the
// device driver over it, the device driver manager, the optical and block I/O layers and the
// host's drive record. A blank medium is formatted through the mount, its background format is
// interrupted by an eject, continues after the medium is inserted again and completes; write
// errors injected at chosen blocks are spared and read back after a remount; udfinfo reads the
// image the drive keeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/drive.h"
#include "host/host_state.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/optical_attach.h"
#include "io/stack_test_support.h"
#include "platform/core/bytes.h"
#include "platform/storage/optical_drive.h"
#include "udf/rewrite/bgformat.h"
#include "udf/rewrite/mount.h"
#include "udf/rewrite/partition.h"

namespace udf::rewrite {
namespace {

namespace s1 = host::status1;
namespace s2 = host::status2;
namespace opf = host::control::opf;
using PathList = std::vector<const char16_t*>;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 29 + i / 1021);
  return v;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) out += line;
    pclose(p);
  }
  return out;
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class RewriteStack : public io::testing::StackTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(io::testing::StackTest::SetUp());
    const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = io::testing::ScratchDir(std::string("udfrw-stack-") + name);
    ASSERT_NE(FormatterStartup(), 0);
  }
  void TearDown() override {
    io::testing::StackTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::string Image() const { return dir_ + "/disc.img"; }

  // The drive with the medium of the test's image (a blank one of `blocks` blocks the first
  // time; the one the last stop left there afterwards).
  void StartStack(const std::string& kind, uint64_t blocks,
                  const platform::storage::DriveTiming& timing = {}) {
    io::testing::StackTest::StartStack(Drive(kind, Image(), blocks), timing);
  }
  void UnmountVolume() override {
    if (VolumeOf(drive_)) drive_->Unmount(drive_, 0);
  }

  // The medium leaves the drive (its state goes with it) and comes back: the host and the
  // optical layer hear of both as from the system's media events.
  void EjectAndInsert() {
    if (VolumeOf(drive_)) drive_->Unmount(drive_, 0);
    auto* recorder = Recorder();
    ASSERT_NE(recorder, nullptr);
    ASSERT_TRUE(recorder->PressEject());
    std::unique_ptr<platform::storage::Medium> medium = recorder->TakeOut();
    ASSERT_NE(medium, nullptr);
    host::MediaRemoved(drive_);
    recorder->Insert(std::move(medium));
    host::MediaPhysMounted(drive_);
    uint32_t f = 0;
    io::OpticalIoFormatterRecord()->mount(drive_, "none", u"", &f, 0, nullptr);
  }

  platform::storage::OpticalDrive* Recorder() {
    return dynamic_cast<platform::storage::OpticalDrive*>(opened_.target.get());
  }

  // Offers the drive to the layers in the order of the mount loop, then to this formatter.
  int32_t MountRw(uint32_t flags, const char16_t* label = u"") {
    uint32_t status2 = 0;
    if (!(drive_->GetStatus(drive_, &status2) & s1::PHYSMOUNTED)) {
      uint32_t f = 0;
      io::OpticalIoFormatterRecord()->mount(drive_, "none", u"", &f, 0, nullptr);
    }
    io::BlockIoFormatterRecord()->configure_drive(drive_);
    uint32_t f = 0;
    io::BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &f, 0, nullptr);
    return Mount(drive_, nullptr, label, &flags, 0, nullptr);
  }


  // The block I/O layer's background-format range.
  void FormatRange(uint32_t* start, uint32_t* end) {
    RewriteVolume* v = VolumeOf(drive_);
    *start = *end = 0;
    if (v && v->io) v->io->table()->GetFormatRange(v->io->handle(), 0, start, end);
  }
  // Lets the idle block layer format until it has passed `block`: a helper moves the clock on
  // while this thread waits in the layer.
  void FormatPast(uint32_t block) {
    RewriteVolume* v = VolumeOf(drive_);
    ASSERT_NE(v, nullptr);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done) {
        clock_.Advance(100);
        std::this_thread::yield();
      }
    });
    v->io->table()->YieldToBackgroundFormat(v->io->handle(), 0, block);
    done = true;
    ticker.join();
  }

  // The tag identifier of the descriptor at `block` of the image (0 when none).
  uint16_t TagAt(uint32_t block) {
    std::vector<uint8_t> b(2048);
    FILE* f = std::fopen(Image().c_str(), "rb");
    if (!f) return 0;
    bool ok = std::fseek(f, static_cast<long>(block) * 2048, SEEK_SET) == 0 &&
              std::fread(b.data(), 1, b.size(), f) == b.size();
    std::fclose(f);
    return ok ? platform::Get16(b.data(), 0) : 0;
  }

  std::string Udfinfo() { return RunCommand("udfinfo --blocksize=2048 '" + Image() + "'"); }

  std::string dir_;
};

constexpr uint32_t kBgFormatStart = 25600;  // what the drive's own quick format has covered
constexpr uint64_t kBlocks = 60000;   // a small medium: the format's rest is 30000 blocks

struct BgCase {
  const char* kind;
  uint32_t flags;
};

class BackgroundFormat : public RewriteStack, public ::testing::WithParamInterface<BgCase> {};

// A full format on a medium the drive formats in the background: the volume is usable at once,
// the rest of the medium is formatted while it is mounted, an eject interrupts the format, the
// medium comes back and the format goes on from the recorded block to its end; the close leaves
// four anchors and clears the write-protect flag other systems obey.
TEST_P(BackgroundFormat, InterruptedByAnEjectContinuesAndCompletes) {
  const BgCase& c = GetParam();
  // A slow drive: its own format is still running when the medium comes back.
  platform::storage::DriveTiming slow;
  slow.background_format_ms = 3600 * 1000;
  StartStack(c.kind, kBlocks, slow);
  ASSERT_EQ(MountRw(c.flags, u"BGFMT"), host::MOUNT_DONE);
  RewriteVolume* v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  const uint32_t n = v->space.media_blocks;
  const uint32_t end = n - kFormatTailBlocks;
  ASSERT_GT(end, kBgFormatStart + 4096) << n;
  EXPECT_EQ(v->space.formatted_up_to, kBgFormatStart);
  uint32_t start = 0, range_end = 0;
  FormatRange(&start, &range_end);
  EXPECT_EQ(start, kBgFormatStart);
  EXPECT_EQ(range_end, end);
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::BACKGROUNDFORMATTING);

  auto first = Pattern(400000, 1);
  ASSERT_TRUE(WriteFile({u"first.bin"}, first));
  ASSERT_TRUE(drive_->Flush(drive_));
  // The progress slot shows the range to format and what is left of it.
  host::DriveProgress progress{};
  EXPECT_TRUE(drive_->GetProgress(drive_, &progress));
  EXPECT_EQ(progress.words[2], end - kBgFormatStart);
  EXPECT_EQ(progress.words[3], end - kBgFormatStart);
  // The format moves on some way, then the medium is ejected in the middle of it.
  FormatPast(kBgFormatStart + 2048);
  EXPECT_TRUE(drive_->GetProgress(drive_, &progress));
  FormatRange(&start, &range_end);
  EXPECT_EQ(progress.words[3], end - start);
  EXPECT_LE(progress.words[3], end - kBgFormatStart - 2048);
  drive_->Unmount(drive_, 0);
  ASSERT_EQ(VolumeOf(drive_), nullptr);
  EjectAndInsert();
  if (Have("udfinfo")) {
    std::string info = Udfinfo();
    EXPECT_NE(info.find("hardwriteprotect=yes"), std::string::npos) << info;
  }
  EXPECT_EQ(TagAt(n - 1), 0u);

  // Inserted again: the format continues at the recorded block, past what was formatted.
  ASSERT_EQ(MountRw(0), host::MOUNT_DONE);
  v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  EXPECT_GE(v->space.formatted_up_to, kBgFormatStart + 2048);
  EXPECT_LT(v->space.formatted_up_to, end);
  FormatRange(&start, &range_end);
  EXPECT_EQ(start, v->space.formatted_up_to);
  EXPECT_EQ(range_end, end);
  EXPECT_EQ(ReadAll({u"first.bin"}), first);
  auto second = Pattern(300000, 2);
  ASSERT_TRUE(WriteFile({u"second.bin"}, second));
  // The format runs to its end; the close follows (the host sends it when the drive reports
  // the background format over).
  FormatPast(end);
  FormatRange(&start, &range_end);
  EXPECT_EQ(start, range_end);
  ASSERT_TRUE(drive_->Flush(drive_));
  EXPECT_TRUE(drive_->BgFormatClose(drive_));
  EjectAndInsert();

  for (uint32_t anchor : {256u, 512u, n - 257, n - 1}) EXPECT_EQ(TagAt(anchor), 2u) << anchor;
  ASSERT_EQ(MountRw(0), host::MOUNT_DONE);
  v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->space.formatted_up_to, kFullyFormatted);
  FormatRange(&start, &range_end);
  EXPECT_EQ(start, range_end);
  EXPECT_EQ(ReadAll({u"first.bin"}), first);
  EXPECT_EQ(ReadAll({u"second.bin"}), second);
  EjectAndInsert();
  if (!Have("udfinfo")) GTEST_SKIP() << "udftools not installed";
  std::string info = Udfinfo();
  EXPECT_NE(info.find("hardwriteprotect=no"), std::string::npos) << info;
  EXPECT_NE(info.find("label=BGFMT"), std::string::npos) << info;
}

// The drive finishes its background format while no volume is mounted: the next mount finds
// the volume's format unclosed with no format running any more and closes it, so that other
// systems see a fully formatted, writable volume with its four anchors. Whether the block
// layer had formatted its range to the end before the unmount (the volume's progress record
// then gone, its outer anchors still missing) or not makes no difference.
TEST_P(BackgroundFormat, FinishedWhileUnmountedIsClosedAtTheNextMount) {
  const BgCase& c = GetParam();
  for (bool range_done : {false, true}) {
    SCOPED_TRACE(range_done ? "range formatted first" : "range unfinished");
    std::filesystem::remove(Image());
    std::filesystem::remove(Image() + ".state");
    platform::storage::DriveTiming slow;
    slow.background_format_ms = 3600 * 1000;
    StartStack(c.kind, kBlocks, slow);
    ASSERT_EQ(MountRw(c.flags, u"DONE"), host::MOUNT_DONE);
    RewriteVolume* v = VolumeOf(drive_);
    ASSERT_NE(v, nullptr);
    const uint32_t n = v->space.media_blocks;
    EXPECT_EQ(v->space.formatted_up_to, kBgFormatStart);
    auto data = Pattern(300000, 6);
    ASSERT_TRUE(WriteFile({u"kept.bin"}, data));
    if (range_done) {
      FormatPast(n - kFormatTailBlocks);
      ASSERT_TRUE(drive_->Flush(drive_));
      EXPECT_FALSE(BgFormatIncomplete(&v->space));
    }
    drive_->Unmount(drive_, 0);
    ASSERT_EQ(VolumeOf(drive_), nullptr);
    if (range_done && Have("udfinfo")) {
      // The record's end took the flag out of every descriptor that carries it.
      std::string info = Udfinfo();
      EXPECT_NE(info.find("hardwriteprotect=no"), std::string::npos) << info;
    }
    // The drive formats on by itself until it is done.
    clock_.Advance(slow.background_format_ms + 1000);
    EjectAndInsert();
    uint32_t status2 = 0;
    ASSERT_FALSE(drive_->GetStatus(drive_, &status2) & s1::BG_FORMAT_OPEN);
    EXPECT_EQ(TagAt(n - 1), 0u);

    ASSERT_EQ(MountRw(0), host::MOUNT_DONE);
    v = VolumeOf(drive_);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(BgFormatIncomplete(&v->space));
    uint32_t start = 0, end = 0;
    FormatRange(&start, &end);
    EXPECT_EQ(start, end);  // nothing left for the block layer to format
    EXPECT_EQ(ReadAll({u"kept.bin"}), data);
    EjectAndInsert();
    for (uint32_t anchor : {256u, 512u, n - 257, n - 1}) EXPECT_EQ(TagAt(anchor), 2u) << anchor;
    if (Have("udfinfo")) {
      std::string info = Udfinfo();
      EXPECT_NE(info.find("hardwriteprotect=no"), std::string::npos) << info;
      EXPECT_NE(info.find("label=DONE"), std::string::npos) << info;
    }
    StopStack();
  }
}

// Mount Rainier media are formatted in the background by the drive itself, under its defect
// management; the volume is complete at once there.
INSTANTIATE_TEST_SUITE_P(Media, BackgroundFormat,
                         ::testing::Values(BgCase{"dvdplusrw", opf::OPF_FORMAT | opf::OPF_FULL}),
                         [](const auto& info) { return std::string(info.param.kind); });

struct MediumCase {
  const char* kind;
  uint32_t easy_write;  // OPF_EASYWRITE for Mount Rainier media
  const char* udfrev;   // as udfinfo reports it
  bool drive_formats_on = false;  // the drive's own format goes on in the background
  bool seven_zip = false;         // 7-Zip reads the volume (no sparing tables, formatted)
};

class EveryMedium : public RewriteStack, public ::testing::WithParamInterface<MediumCase> {};

// A blank medium is formatted physically and laid out (full format), takes a file that reads
// back after an eject; then a quick format lays a new volume over the old one, and an unmount
// that closes the session leaves it readable. udfinfo accepts both volumes; a volume whose
// physical format is over carries no write-protect flag.
TEST_P(EveryMedium, FullThenQuickFormatThroughTheStack) {
  const MediumCase& c = GetParam();
  StartStack(c.kind, kBlocks);
  ASSERT_EQ(MountRw(opf::OPF_FORMAT | opf::OPF_FULL | c.easy_write, u"FULL"), host::MOUNT_DONE);
  auto data = Pattern(500000, 3);
  ASSERT_TRUE(WriteFile({u"kept.bin"}, data));
  EjectAndInsert();
  ASSERT_EQ(MountRw(0), host::MOUNT_DONE);
  EXPECT_EQ(ReadAll({u"kept.bin"}), data);
  EjectAndInsert();
  bool have_udfinfo = Have("udfinfo");
  if (have_udfinfo) {
    std::string info = Udfinfo();
    EXPECT_NE(info.find("label=FULL"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("udfrev=") + c.udfrev), std::string::npos) << info;
    const char* flag = c.drive_formats_on ? "hardwriteprotect=yes" : "hardwriteprotect=no";
    EXPECT_NE(info.find(flag), std::string::npos) << info;
  }

  ASSERT_EQ(MountRw(opf::OPF_FORMAT | c.easy_write, u"QUICK"), host::MOUNT_DONE);
  auto fresh = Pattern(70000, 4);
  ASSERT_TRUE(WriteFile({u"fresh.bin"}, fresh));
  EjectAndInsert();
  ASSERT_EQ(MountRw(0), host::MOUNT_DONE);
  EXPECT_EQ(ReadAll({u"fresh.bin"}), fresh);
  EXPECT_TRUE(ReadAll({u"kept.bin"}).empty());
  // An unmount that closes the session leaves the volume whole.
  drive_->Unmount(drive_, opf::OPF_CLOSESESSION);
  EXPECT_EQ(VolumeOf(drive_), nullptr);
  EjectAndInsert();
  ASSERT_EQ(MountRw(0), host::MOUNT_DONE);
  EXPECT_EQ(ReadAll({u"fresh.bin"}), fresh);
  EjectAndInsert();
  // 7-Zip reads volumes without sparing tables: it lists and extracts this one cleanly.
  if (c.seven_zip && Have("7z")) {
    std::string listing = RunCommand("7z l '" + Image() + "'");
    EXPECT_NE(listing.find("fresh.bin"), std::string::npos) << listing;
    for (const char* bad : {"Error", "ERROR", "Warning", "WARNING"})
      EXPECT_EQ(listing.find(bad), std::string::npos) << listing;
    std::string out = dir_ + "/7z";
    std::string extracted = RunCommand("7z x -y -o'" + out + "' '" + Image() + "'");
    EXPECT_NE(extracted.find("Everything is Ok"), std::string::npos) << extracted;
    FILE* f = std::fopen((out + "/fresh.bin").c_str(), "rb");
    std::vector<uint8_t> back(fresh.size() + 1);
    size_t got = f ? std::fread(back.data(), 1, back.size(), f) : 0;
    if (f) std::fclose(f);
    back.resize(got);
    EXPECT_EQ(back, fresh);
  }
  if (!have_udfinfo) GTEST_SKIP() << "udftools not installed";
  std::string info = Udfinfo();
  EXPECT_NE(info.find("label=QUICK"), std::string::npos) << info;
  EXPECT_NE(info.find(std::string("udfrev=") + c.udfrev), std::string::npos) << info;
}

INSTANTIATE_TEST_SUITE_P(
    Media, EveryMedium,
    ::testing::Values(MediumCase{"cdrw", 0, "1.50"}, MediumCase{"dvdplusrw", 0, "1.50", true},
                      MediumCase{"dvdrw", 0, "1.50"},
                      MediumCase{"dvdram", 0, "2.00", false, true},
                      MediumCase{"cdmrw", opf::OPF_EASYWRITE, "1.02"},
                      MediumCase{"dvdplusmrw", opf::OPF_EASYWRITE, "1.02"}),
    [](const auto& info) { return std::string(info.param.kind); });

// Packets the background format cannot write are kept out of use: each goes to the
// "Non-Allocatable Space" file and out of the capacity the volume reports, at once and when the
// volume is read from the medium again, where a later defect joins the ones recorded before.
TEST_F(RewriteStack, DefectivePacketsAreNoPartOfTheCapacity) {
  // The drive's own format outlasts the test: a remount finds it still running and the block
  // layer's format going on.
  platform::storage::DriveTiming slow;
  slow.background_format_ms = 3600 * 1000;
  StartStack("dvdplusrw", kBlocks, slow);
  ASSERT_EQ(MountRw(opf::OPF_FORMAT | opf::OPF_FULL, u"DEFECTS"), host::MOUNT_DONE);
  RewriteVolume* v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->non_allocatable_blocks, 0u);
  host::MediaStats fresh;
  drive_->GetMediaStats(drive_, &fresh);
  uint32_t kept_out = 0;
  for (uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const uint32_t defect = kBgFormatStart + round * 6000 - 1000;
    Recorder()->faults().FailWriteAt(defect, true);
    FormatPast(kBgFormatStart + round * 6000);
    ASSERT_TRUE(drive_->Flush(drive_));
    Recorder()->faults().write_errors.clear();
    EXPECT_GT(v->non_allocatable_blocks, kept_out);
    kept_out = v->non_allocatable_blocks;
    host::MediaStats now;
    drive_->GetMediaStats(drive_, &now);
    EXPECT_EQ(now.capacity, fresh.capacity - uint64_t{kept_out} * 2048);
    EXPECT_EQ(now.used, now.capacity - now.remaining);
    drive_->Unmount(drive_, 0);
    EjectAndInsert();
    ASSERT_EQ(MountRw(0), host::MOUNT_DONE);
    v = VolumeOf(drive_);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->non_allocatable_blocks, kept_out);
    drive_->GetMediaStats(drive_, &now);
    EXPECT_EQ(now.capacity, fresh.capacity - uint64_t{kept_out} * 2048);
  }
}

// Write errors at chosen blocks of a CD-RW: the packets are written to spare packets, the file
// reads back whole after the medium was ejected and inserted again, both sparing tables on the
// medium map every failed packet, and udftools read the volume through them.
TEST_F(RewriteStack, WriteErrorsAreSparedAndTheTablesMapThem) {
  StartStack("cdrw", kBlocks);
  // Prepared for packet writing by a full format, then laid out again by a quick one: a volume
  // without a background format of its own, which udftools then write too.
  ASSERT_EQ(MountRw(opf::OPF_FORMAT | opf::OPF_FULL, u"FIRST"), host::MOUNT_DONE);
  EjectAndInsert();
  ASSERT_EQ(MountRw(opf::OPF_FORMAT, u"SPARED"), host::MOUNT_DONE);
  RewriteVolume* v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  Partition* p0 = FindPartition(&v->space, 0);
  ASSERT_NE(p0, nullptr);
  const uint32_t packet = v->space.packet_blocks;
  ASSERT_EQ(v->sparing_tables.size(), 2u);
  // Blocks inside the file's data. udftools' writer looks the volume structures before the
  // partition up in the table too, so the failed packets are put where no partition packet
  // shares its number with one of them.
  std::vector<uint32_t> bad;
  for (uint32_t k = 0; k < 4; ++k) bad.push_back(p0->start + 600 + k * 4 * packet);
  for (uint32_t block : bad) Recorder()->faults().FailWriteAt(block, false);
  auto data = Pattern(2 << 20, 5);
  ASSERT_TRUE(WriteFile({u"BIG.BIN"}, data));
  ASSERT_TRUE(drive_->CreateDir(drive_, P({u"DOCS"}).data(), 0));
  auto small = Pattern(9000, 6);
  ASSERT_TRUE(WriteFile({u"DOCS", u"SMALL.TXT"}, small));
  // The writes reach the drive; a failure met there is recovered by the next flush.
  for (int round = 0; round < 3; ++round) {
    drive_->Flush(drive_);
    v->io->WaitIdle();
  }
  EXPECT_TRUE(Recorder()->faults().write_errors.empty());
  std::vector<UDF_EXTENT> tables;
  for (const SparingTableRef& t : v->sparing_tables) tables.push_back(t.extent);
  const uint32_t partition_start = p0->start;
  EjectAndInsert();

  ASSERT_EQ(MountRw(0), host::MOUNT_DONE);
  v = VolumeOf(drive_);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(v->space.read_only);
  EXPECT_EQ(ReadAll({u"BIG.BIN"}), data);
  EXPECT_EQ(ReadAll({u"DOCS", u"SMALL.TXT"}), small);
  EjectAndInsert();

  // Every failed packet is in both tables (original = its partition-relative first block).
  for (const UDF_EXTENT& t : tables) {
    std::vector<uint8_t> table(2048);
    FILE* f = std::fopen(Image().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(t.block) * 2048, SEEK_SET), 0);
    ASSERT_EQ(std::fread(table.data(), 1, table.size(), f), table.size());
    std::fclose(f);
    ASSERT_EQ(platform::Get16(table.data(), 0), 0u) << "sparing tables carry tag 0";
    uint32_t entries = platform::Get16(table.data(), 48);
    for (uint32_t block : bad) {
      uint32_t original = (block - partition_start) / packet * packet;
      bool listed = false;
      for (uint32_t i = 0; i < entries && 56 + 8 * i + 8 <= table.size(); ++i)
        listed = listed || platform::Get32(table.data(), 56 + 8 * i) == original;
      EXPECT_TRUE(listed) << "packet " << original << " in the table at " << t.block;
    }
  }
  if (!Have("udfinfo")) GTEST_SKIP() << "udftools not installed";
  std::string info = Udfinfo();
  EXPECT_NE(info.find("label=SPARED"), std::string::npos) << info;
  if (Have("wrudf")) {
    std::string listing =
        RunCommand("printf 'y\\ncdc DOCS\\nlsc\\nquit\\n' | timeout 20 wrudf '" + Image() + "'");
    EXPECT_NE(listing.find("SMALL.TXT"), std::string::npos) << listing;
  }
}

}  // namespace
}  // namespace udf::rewrite
