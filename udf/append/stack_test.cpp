// The append-only formatter through the whole stack: an emulated CD-R recorder (storage
// stand-in), the device driver over it, the device driver manager, the optical and block I/O
// layers and the host's drive record. A blank disc is formatted, files and directories are
// written, renamed and deleted through the formatter's slots, rewound, unmounted, mounted again
// and read back byte for byte; udfinfo reads the image the recorder keeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/host_state.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/optical_attach.h"
#include "io/stack_test_support.h"
#include "platform/storage/optical_drive.h"
#include "platform/core/bytes.h"
#include "udf/append/device.h"
#include "udf/append/entries.h"
#include "udf/append/mount.h"
#include "udf/append/nodes.h"
#include "udf/append/recognize.h"

namespace udf::append {
namespace {

namespace s1 = host::status1;
namespace opf = host::control::opf;
using PathList = std::vector<const char16_t*>;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + i / 509);
  return v;
}

class StackTest : public io::testing::StackTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(io::testing::StackTest::SetUp());
    const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = io::testing::ScratchDir(std::string("udfa-stack-") + name);
    ASSERT_NE(FormatterStartup(), 0);
  }
  void TearDown() override {
    io::testing::StackTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  void StartStack(const std::string& kind, uint64_t blocks) {
    io::testing::StackTest::StartStack(Drive(kind, dir_ + "/disc.img", blocks));
  }
  void UnmountVolume() override {
    if (VolumeOf(drive_)) drive_->Unmount(drive_, 0);
  }

  // The user notifications other than the optical layer's notice that an unmount is under
  // way, which every unmount posts.
  static std::vector<std::pair<uint32_t, uint32_t>> Complaints() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& n : Notifications()) {
      if (n.first != host::WAITFORUNMOUNT) out.push_back(n);
    }
    return out;
  }

  // Offers the drive to the layers in the order of the mount loop: the optical layer
  // identifies the medium, the block layer binds, then this formatter.
  // (once: a medium already identified is not probed again).
  void Probe() {
    uint32_t s2 = 0;
    if (drive_->GetStatus(drive_, &s2) & s1::PHYSMOUNTED) return;
    uint32_t f = 0;
    io::OpticalIoFormatterRecord()->mount(drive_, "none", u"", &f, 0, nullptr);
  }
  int32_t MountUdf(uint32_t flags, const char16_t* label = u"") {
    Probe();
    io::BlockIoFormatterRecord()->configure_drive(drive_);
    uint32_t f = 0;
    io::BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &f, 0, nullptr);
    return Mount(drive_, nullptr, label, &flags, 0, nullptr);
  }

  // A mount after an unmount, which closed the medium in the optical layer: the mount loop
  // offers the drive to that layer again first.
  int32_t RemountUdf() {
    uint32_t f = 0;
    io::OpticalIoFormatterRecord()->mount(drive_, "none", u"", &f, 0, nullptr);
    return MountUdf(0);
  }

  host::FileId CreateFile(PathList path) { return drive_->Create(drive_, P(path).data(), 0); }
  host::FileId OpenFile(PathList path) { return drive_->Open(drive_, P(path).data()); }

  std::string dir_;
};

// The volume as a fresh mount finds it in the image file the recorder keeps: recognised from
// the medium's bytes and its whole tree loaded.
struct ImageMount {
  MemoryBlockTarget target{2048, 60000};
  FormatterVolume volume;
  VolumeNamespaceOwner owner{&volume};
  PagedRecordStore store{};
  std::unique_ptr<UdfNamespace> ns;
  std::unique_ptr<AppendFiles> files;

  ImageMount() { RecordStoreInit(&store); }
  ~ImageMount() {
    files.reset();
    ns.reset();
    RecordStoreDestroy(&store);
  }
  bool Load(const std::string& image) {
    if (!target.LoadImage(image)) return false;
    volume.device = &target;
    volume.space.media_flags = kMediaAllocatable;
    volume.space.capacity = target.Capacity();
    volume.recorded_end = volume.first_recorded_end = target.RecordedEnd();
    volume.space.next_writable = target.RecordedEnd();
    bool found = false;
    if (!RecognizeVolume(&volume, &found, false, RecognitionSettings{}) || !found) return false;
    ns = std::make_unique<UdfNamespace>(&owner, &store);
    owner.Attach(ns.get());
    if (ns->NamespaceClear(volume.block_size) != 1 ||
        ns->NamespaceCreateRoot(volume.label.c_str(), NODE_UNLOADED, volume.root_icb, 0) != 1 ||
        ns->NamespaceLoadTree(0) != 1) {
      return false;
    }
    files = std::make_unique<AppendFiles>(&volume, ns.get());
    return true;
  }
  std::vector<uint8_t> ReadAll(PathList path) {
    path.push_back(nullptr);
    NodeId id = files->Open(path.data());
    if (id == 0) return {};
    std::vector<uint8_t> out(files->GetSize(id));
    if (!files->Read(id, 0, out.data(), out.size())) out.clear();
    files->Close(id, nullptr);
    return out;
  }
};

std::string RunUdfinfo(const std::string& image) {
  std::string out;
  FILE* p = popen(("udfinfo " + image + " 2>&1").c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) out += line;
  pclose(p);
  return out;
}

class WriteOnceKinds : public StackTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WriteOnceKinds, BlankDiscFormatsTakesFilesAndHoldsThemAfterUnmount) {
  StartStack(GetParam(), 60000);
  Probe();
  uint32_t status2 = 0;
  uint64_t status = drive_->GetStatus(drive_, &status2);
  ASSERT_TRUE(status & s1::APPENDONLY) << std::hex << status;
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Stack"), host::MOUNT_DONE);
  EXPECT_TRUE(drive_->GetStatus(drive_, &status2) & s1::APPENDONLY);
  EXPECT_TRUE(status2 & host::status2::RECOGNIZED);

  auto big = Pattern(300000, 1);
  auto small = Pattern(5000, 2);
  auto gone = Pattern(9000, 3);
  ASSERT_TRUE(drive_->CreateDir(drive_, P({u"docs"}).data(), 0));
  for (auto [path, data] : {std::pair{PathList{u"docs", u"big.bin"}, &big},
                            std::pair{PathList{u"small.txt"}, &small},
                            std::pair{PathList{u"gone.bin"}, &gone}}) {
    host::FileId id = CreateFile(path);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WriteAll(id, *data));
    drive_->Close(drive_, id, nullptr);
  }
  // Read back while the last packets may still be in memory, then through a flush.
  EXPECT_EQ(ReadAll({u"docs", u"big.bin"}), big);
  ASSERT_TRUE(drive_->Flush(drive_));
  EXPECT_EQ(ReadAll({u"small.txt"}), small);
  ASSERT_TRUE(drive_->Rename(drive_, P({u"docs", u"moved.txt"}).data(), P({u"small.txt"}).data()));
  ASSERT_TRUE(drive_->Delete(drive_, P({u"gone.bin"}).data(), 0));
  ASSERT_TRUE(drive_->Rewind(drive_));
  // A second round of changes after the rewind: the file grows at its end.
  host::FileId again = OpenFile({u"docs", u"moved.txt"});
  ASSERT_NE(again, 0u);
  auto tail = Pattern(3000, 4);
  ASSERT_TRUE(drive_->Write(drive_, again, small.size(), tail.data(),
                            static_cast<uint32_t>(tail.size())));
  drive_->Close(drive_, again, nullptr);
  small.insert(small.end(), tail.begin(), tail.end());
  drive_->Unmount(drive_, 0);
  ASSERT_EQ(VolumeOf(drive_), nullptr);
  EXPECT_TRUE(Complaints().empty());
  // Mounted again through the same drive: the same tree, label and bytes.
  ASSERT_EQ(RemountUdf(), host::MOUNT_DONE);
  EXPECT_EQ(VolumeOf(drive_)->volume.label, u"Stack");
  EXPECT_EQ(ReadAll({u"docs", u"big.bin"}), big);
  EXPECT_EQ(ReadAll({u"docs", u"moved.txt"}), small);
  EXPECT_EQ(OpenFile({u"gone.bin"}), 0u);
  EXPECT_EQ(OpenFile({u"small.txt"}), 0u);
  drive_->Unmount(drive_, 0);
  EXPECT_TRUE(Complaints().empty());
  StopStack();

  std::string image = dir_ + "/disc.img";
  ImageMount remount;
  ASSERT_TRUE(remount.Load(image));
  EXPECT_EQ(remount.volume.label, u"Stack");
  EXPECT_EQ(remount.ReadAll({u"docs", u"big.bin"}), big);
  EXPECT_EQ(remount.ReadAll({u"docs", u"moved.txt"}), small);
  EXPECT_TRUE(remount.ReadAll({u"gone.bin"}).empty());
  EXPECT_TRUE(remount.ReadAll({u"small.txt"}).empty());

  std::string info = RunUdfinfo(image);
  EXPECT_NE(info.find("udfrev=1.50"), std::string::npos) << info;
  EXPECT_NE(info.find("accesstype=writeonce"), std::string::npos) << info;
  EXPECT_NE(info.find("label=Stack"), std::string::npos) << info;
  EXPECT_NE(info.find("vatblock="), std::string::npos) << info;
  EXPECT_NE(info.find("integrity=closed"), std::string::npos) << info;
}

INSTANTIATE_TEST_SUITE_P(Recorder, WriteOnceKinds, ::testing::Values("cdr", "dvdr"));

// Unmount with a session close (the next session opened at once) or with the disc closed, on
// both recorders: mounted again through the drive, the volume reads whole, and the image still
// holds it with its files. A closed session leaves the disc appendable; a closed disc is
// mounted read-only.
struct CloseCase {
  const char* kind;
  uint32_t unmount;
};

class Closing : public StackTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(Closing, VolumeStaysReadableAfterTheClose) {
  const bool finalize = GetParam().unmount == opf::OPF_FINALIZE;
  StartStack(GetParam().kind, 60000);
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Closing"), host::MOUNT_DONE);
  auto data = Pattern(70000, 7);
  auto small = Pattern(3000, 8);
  ASSERT_TRUE(drive_->CreateDir(drive_, P({u"sub"}).data(), 0));
  for (auto [path, bytes] : {std::pair{PathList{u"kept.bin"}, &data},
                             std::pair{PathList{u"sub", u"small.txt"}, &small}}) {
    host::FileId id = CreateFile(path);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WriteAll(id, *bytes));
    drive_->Close(drive_, id, nullptr);
  }
  drive_->Unmount(drive_, GetParam().unmount);
  EXPECT_TRUE(Complaints().empty());

  ASSERT_EQ(RemountUdf(), host::MOUNT_DONE);
  EXPECT_EQ(ReadAll({u"kept.bin"}), data);
  EXPECT_EQ(ReadAll({u"sub", u"small.txt"}), small);
  uint32_t status2 = 0;
  uint64_t status = drive_->GetStatus(drive_, &status2);
  EXPECT_EQ((status2 & host::status2::READONLY) != 0, finalize) << std::hex << status2;
  if (finalize) {
    // Nothing more goes onto a closed disc, and the refusal loses nothing already there.
    EXPECT_FALSE(status & s1::APPENDONLY) << std::hex << status;
    EXPECT_EQ(CreateFile({u"more.bin"}), 0u);
    EXPECT_EQ(ReadAll({u"kept.bin"}), data);
  }
  drive_->Unmount(drive_, 0);
  EXPECT_TRUE(Complaints().empty());
  StopStack();

  ImageMount remount;
  ASSERT_TRUE(remount.Load(dir_ + "/disc.img"));
  EXPECT_EQ(remount.ReadAll({u"kept.bin"}), data);
  EXPECT_EQ(remount.ReadAll({u"sub", u"small.txt"}), small);
  // A plain close opens the next session beyond the first one's lead-out.
  if (!finalize) {
    EXPECT_GT(remount.target.RecordedEnd(), 0x3000u);
  }
  std::string info = RunUdfinfo(dir_ + "/disc.img");
  EXPECT_NE(info.find("udfrev=1.50"), std::string::npos) << info;
  EXPECT_NE(info.find("vatblock="), std::string::npos) << info;
}

INSTANTIATE_TEST_SUITE_P(
    Unmount, Closing,
    ::testing::Values(CloseCase{"dvdr", opf::OPF_CLOSESESSION}, CloseCase{"dvdr", opf::OPF_FINALIZE},
                      CloseCase{"cdr", opf::OPF_CLOSESESSION}, CloseCase{"cdr", opf::OPF_FINALIZE}),
    [](const auto& info) {
      return std::string(info.param.kind) +
             (info.param.unmount == opf::OPF_FINALIZE ? "Finalized" : "SessionClosed");
    });

// A write error at the append point: the packet is written again further on, the file loses
// nothing and nobody is told.
TEST_F(StackTest, PacketThatFailsOnceIsWrittenAgainElsewhere) {
  StartStack("dvdr", 60000);
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Faults"), host::MOUNT_DONE);
  auto* recorder = dynamic_cast<platform::storage::OpticalDrive*>(opened_.target.get());
  ASSERT_NE(recorder, nullptr);
  uint32_t bad = VolumeOf(drive_)->volume.space.next_writable + 40;
  recorder->faults().FailWriteAt(bad, false);
  auto data = Pattern(400000, 9);
  host::FileId id = CreateFile({u"moved.bin"});
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WriteAll(id, data));
  drive_->Close(drive_, id, nullptr);
  ASSERT_TRUE(drive_->Flush(drive_));
  EXPECT_EQ(ReadAll({u"moved.bin"}), data);
  drive_->Unmount(drive_, 0);
  EXPECT_TRUE(Complaints().empty());
  EXPECT_TRUE(recorder->faults().write_errors.empty());  // the fault was met
  StopStack();
  ImageMount remount;
  ASSERT_TRUE(remount.Load(dir_ + "/disc.img"));
  EXPECT_EQ(remount.ReadAll({u"moved.bin"}), data);
}

// Writes that keep failing: the file being written is reported (write-behind failure), the
// unmount that cannot record the volume is reported too and keeps the volume with its changes;
// once the drive writes again, the next unmount records everything the earlier files held.
TEST_F(StackTest, PersistentWriteErrorsAreReportedAndTheVolumeKeptUntilWritten) {
  StartStack("dvdr", 60000);
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Kept"), host::MOUNT_DONE);
  auto* recorder = dynamic_cast<platform::storage::OpticalDrive*>(opened_.target.get());
  ASSERT_NE(recorder, nullptr);
  auto safe = Pattern(150000, 5);
  host::FileId id = CreateFile({u"safe.bin"});
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WriteAll(id, safe));
  drive_->Close(drive_, id, nullptr);
  ASSERT_TRUE(drive_->Rewind(drive_));
  // From here on every block the volume could use fails.
  uint32_t from = VolumeOf(drive_)->volume.space.next_writable;
  for (uint32_t b = from; b < from + 4000; ++b) recorder->faults().FailWriteAt(b, true);
  auto lost = Pattern(100000, 6);
  id = CreateFile({u"lost.bin"});
  ASSERT_NE(id, 0u);
  WriteAll(id, lost);
  drive_->Close(drive_, id, nullptr);
  drive_->Flush(drive_);
  host::DriveRecord* record = host::RecordFromHandle(drive_);
  EXPECT_FALSE(host::DriveUnmount(record, 0, true));
  ASSERT_NE(VolumeOf(drive_), nullptr);
  bool behind = false, failure = false;
  for (const auto& n : Complaints()) {
    behind |= n.first == host::WRITEBEHINDFAILURE;
    failure |= n.first == host::WRITEFAILURE;
  }
  EXPECT_TRUE(behind);
  EXPECT_TRUE(failure);
  // The kept volume still serves its files.
  EXPECT_EQ(ReadAll({u"safe.bin"}), safe);
  recorder->faults().write_errors.clear();
  Notifications();
  EXPECT_TRUE(host::DriveUnmount(record, 0, true));
  EXPECT_TRUE(Complaints().empty());
  EXPECT_EQ(VolumeOf(drive_), nullptr);
  StopStack();
  ImageMount remount;
  ASSERT_TRUE(remount.Load(dir_ + "/disc.img"));
  EXPECT_EQ(remount.ReadAll({u"safe.bin"}), safe);
  NodeId lost_id = remount.files->Open(P({u"lost.bin"}).data());
  EXPECT_NE(lost_id, 0u);
  if (lost_id) remount.files->Close(lost_id, nullptr);
}

// A VAT too large for its entry keeps its table in a data block. When the packet with that
// block fails, the block moves, and the VAT's entry must name it at its new place: an entry
// still waiting in the same packet follows it there; one already recorded in a packet of its
// own is recorded again after the moved data. Either way the medium ends with a VAT that holds
// at once, without waiting for the next rewind: a disc taken out right then mounts without a
// search and shows every file.
class MovedVat : public StackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MovedVat, EntryFollowsItsMovedData) {
  const bool own_packet = GetParam();
  StartStack("dvdr", 60000);
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Moved"), host::MOUNT_DONE);
  auto* recorder = dynamic_cast<platform::storage::OpticalDrive*>(opened_.target.get());
  ASSERT_NE(recorder, nullptr);
  constexpr int kFiles = 470;
  for (int i = 0; i < kFiles; ++i) {
    std::u16string name = u"f" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26);
    host::FileId id = CreateFile({name.c_str()});
    ASSERT_NE(id, 0u);
    drive_->Close(drive_, id, nullptr);
  }
  ASSERT_TRUE(drive_->Rewind(drive_));
  MountedVolume* v = VolumeOf(drive_);
  FormatterVolume& vol = v->volume;
  ASSERT_EQ(platform::Get16(vol.vat_icb.data(), 34) & 0x7, kAdTypeLong);

  auto last = Pattern(5000, 3);
  host::FileId id = CreateFile({u"last.bin"});
  ASSERT_TRUE(WriteAll(id, last));
  drive_->Close(drive_, id, nullptr);
  // The rewind's steps by hand, so that the write of the VAT's data block can be made to fail.
  // The VAT starts a packet of its own (packets that also hold moved nodes change the table
  // itself, and a new VAT follows at the next rewind); with `own_packet` its data block ends a
  // packet of filler and the entry goes into the next packet.
  ASSERT_TRUE(WriteDirtyNodes(&vol, v->ns.get()));
  auto filler = [&](uint32_t count) {
    uint32_t block = 0;
    std::vector<uint8_t> zeros(size_t{count} * vol.block_size, 0);
    return Allocate(&vol.vat, count, &block, UNRESERVED, true) &&
           vol.device->Write(block, count, zeros.data(), kUsageFiller);
  };
  ASSERT_TRUE(PadToPacketEnd(&vol));
  ASSERT_TRUE(filler(1));
  if (own_packet) {
    ASSERT_TRUE(filler(vol.space.blocks_per_packet - 1));
  }
  const uint32_t data_block = vol.space.next_writable;
  ASSERT_EQ(vol.device->PacketEnd(data_block, vol.space.blocks_per_packet) == data_block,
            own_packet);
  recorder->faults().FailWriteAt(data_block, false);
  ASSERT_TRUE(WriteVat(&vol));
  BlockDevice* device = vol.block_device;
  device->WaitIdle(true);
  ASSERT_TRUE(device->ProcessReissues(true));
  device->WaitIdle(true);
  EXPECT_TRUE(recorder->faults().write_errors.empty());  // the fault was met

  const uint32_t start = vol.vat.allocator.partition_start;
  uint32_t named = platform::Get32(vol.vat_icb.data(), kFileEntryFixedSize +
                                                        platform::Get32(vol.vat_icb.data(), 168) + 4);
  EXPECT_GT(start + named, data_block);
  EXPECT_GT(vol.vat_entry_block, start + named);
  EXPECT_EQ(vol.clean, 1);
  EXPECT_EQ(vol.fixup_flags, 0);

  // The disc as it stands now.
  std::string copy = dir_ + "/now.img";
  std::filesystem::copy_file(dir_ + "/disc.img", copy);
  ImageMount now;
  ASSERT_TRUE(now.Load(copy));
  EXPECT_EQ(now.volume.clean, 1);  // the VAT ends the recorded area: no search
  EXPECT_EQ(now.ReadAll({u"last.bin"}), last);
  for (const char16_t* name : {u"faa", u"fzr", u"fbs"}) {
    NodeId file = now.files->Open(P({name}).data());
    EXPECT_NE(file, 0u);
    if (file) now.files->Close(file, nullptr);
  }
  drive_->Unmount(drive_, 0);
  EXPECT_TRUE(Complaints().empty());
}

INSTANTIATE_TEST_SUITE_P(Vat, MovedVat, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnPacket" : "SamePacket"; });

// Giving up: an unmount the host does not let keep the volume drops it after the report.
TEST_F(StackTest, UnmountThatMayNotKeepTheVolumeDropsItAfterTheReport) {
  StartStack("dvdr", 60000);
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Gone"), host::MOUNT_DONE);
  auto* recorder = dynamic_cast<platform::storage::OpticalDrive*>(opened_.target.get());
  ASSERT_NE(recorder, nullptr);
  uint32_t from = VolumeOf(drive_)->volume.space.next_writable;
  for (uint32_t b = from; b < from + 4000; ++b) recorder->faults().FailWriteAt(b, true);
  host::FileId id = CreateFile({u"f.bin"});
  ASSERT_NE(id, 0u);
  WriteAll(id, Pattern(20000, 1));
  drive_->Close(drive_, id, nullptr);
  EXPECT_TRUE(host::DriveUnmount(host::RecordFromHandle(drive_), 0, false));
  EXPECT_EQ(VolumeOf(drive_), nullptr);
  bool failure = false;
  for (const auto& n : Complaints()) failure |= n.first == host::WRITEFAILURE;
  EXPECT_TRUE(failure);
  recorder->faults().write_errors.clear();
}

// What the formatter says it can do with the medium: on a mounted DVD-R volume with data, lay
// out more and close its session as the last one; nothing when the INI excludes it; nothing for
// other format names.
TEST_F(StackTest, FormatCapsFollowTheMediumAndTheVolume) {
  StartStack("dvdr", 60000);
  Probe();
  host::FormatterRecord* record = host::FirstFormatter();
  while (record && std::string(record->name) != "udfa") record = record->next;
  ASSERT_NE(record, nullptr);
  uint32_t caps = 0;
  EXPECT_EQ(record->query_format_caps(drive_, "UDF RW", &caps), 0);
  ASSERT_EQ(record->query_format_caps(drive_, "udf 1.50", &caps), 1);
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Caps"), host::MOUNT_DONE);
  host::FileId id = CreateFile({u"f.bin"});
  auto data = Pattern(10000, 1);
  ASSERT_TRUE(WriteAll(id, data));
  drive_->Close(drive_, id, nullptr);
  ASSERT_EQ(record->query_format_caps(drive_, nullptr, &caps), 1);
  // Room for more on a DVD-R whose close is the last one (closable as the drive reports
  // sessions).
  EXPECT_EQ(caps & ~host::formatcaps::SESSIONCLOSEABLE, 0x401u | host::formatcaps::FINALSESSION);
  host::Host().bindings.ReadPreference = [](const char* key, uint32_t def) {
    return std::string(key) == "ExcludeAppendOnlyMedia" ? 1u : def;
  };
  ASSERT_EQ(record->query_format_caps(drive_, "UDF", &caps), 1);
  EXPECT_EQ(caps, 0x2000u);
  host::Host().bindings.ReadPreference = nullptr;
}

// A disc written in packets (a DVD-R's ECC units) with too little room for another volume can
// no longer take a format, but its session can still be closed.
TEST_F(StackTest, NearlyFullPacketWrittenDiscStaysClosable) {
  StartStack("dvdr", 16000);
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Full"), host::MOUNT_DONE);
  host::FormatterRecord* record = host::FirstFormatter();
  while (record && std::string(record->name) != "udfa") record = record->next;
  ASSERT_NE(record, nullptr);
  uint32_t caps = 0;
  ASSERT_EQ(record->query_format_caps(drive_, "UDF", &caps), 1);
  EXPECT_EQ(caps, host::formatcaps::SESSIONCLOSEABLE | host::formatcaps::FINALSESSION);
}

// Each mount reads the [Preferences] keys afresh: ExcludeAppendOnlyMedia keeps every volume
// from this formatter, OnlyMountDashVRMedia takes only a volume holding a DVD video recording
// (looked up in the volume's tree once its root is known).
TEST_F(StackTest, MountObeysThePreferencesOfTheIniFile) {
  StartStack("cdr", 30000);
  ASSERT_EQ(MountUdf(opf::OPF_FORMAT, u"Prefs"), host::MOUNT_DONE);
  ASSERT_TRUE(drive_->CreateDir(drive_, P({u"DVD_RTAV"}).data(), 0));
  host::FileId id = CreateFile({u"DVD_RTAV", u"OTHER.IFO"});
  ASSERT_NE(id, 0u);
  drive_->Close(drive_, id, nullptr);
  UnmountVolume();

  static std::map<std::string, uint32_t> preferences;
  host::Host().bindings.ReadPreference = [](const char* key, uint32_t def) {
    auto it = preferences.find(key);
    return it == preferences.end() ? def : it->second;
  };
  struct Case {
    const char* key;     // the key set to 1, or none
    bool make_vr_file;   // "DVD_RTAV\VR_MANGR.IFO" is written before the mount
    int32_t answer;
  };
  const Case cases[] = {
      {nullptr, false, host::MOUNT_DONE},
      {"ExcludeAppendOnlyMedia", false, host::MOUNT_NOT_MINE},
      {"OnlyMountDashVRMedia", false, host::MOUNT_NOT_MINE},
      {"MountAnyVersionUDFMedia", false, host::MOUNT_DONE},
      {"OnlyMountDashVRMedia", true, host::MOUNT_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "no key");
    if (c.make_vr_file) {
      preferences.clear();
      ASSERT_EQ(RemountUdf(), host::MOUNT_DONE);
      host::FileId vr = CreateFile({u"DVD_RTAV", u"VR_MANGR.IFO"});
      ASSERT_NE(vr, 0u);
      drive_->Close(drive_, vr, nullptr);
      UnmountVolume();
    }
    preferences.clear();
    if (c.key) preferences[c.key] = 1;
    EXPECT_EQ(RemountUdf(), c.answer);
    EXPECT_EQ(VolumeOf(drive_) != nullptr, c.answer == host::MOUNT_DONE);
    UnmountVolume();
  }
  host::Host().bindings.ReadPreference = nullptr;
}

}  // namespace
}  // namespace udf::append
