// Tests of the backup formatter on a host drive over a block I/O table of our own: in memory,
// and over an emulated tape cartridge written by the fixture writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "formatters/backup.h"
#include "formatters/backup_fixture.h"
#include "formatters/backup_fuzz.h"
#include "formatters/backup_headers.h"
#include "host/codes.h"
#include "host/host_test_support.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "platform/core/bytes.h"
#include "platform/core/fuzz_seed.h"
#include "platform/core/handles.h"
#include "platform/storage/tape_cartridge.h"
#include "runtime/timeconv.h"

namespace formatters {
namespace {

using host::DriveHandle;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace c = host::control;
namespace fx = formatters::testing;

// The medium behind the block I/O table: blocks per partition, the geometry's seven values and
// the answers of the positioning slots. Reads hand out exactly the blocks asked for (fewer at the
// end of a partition), in a buffer of just that size.
struct FakeMedium {
  // Kept in the order in which GetGeometry hands the values out. Index 0 is the block size, and
  // index 2 is the number of blocks that ReadBuffer delivers per packet.
  uint32_t geometry[7] = {2048, 1, 1, 0, 0, 0, 0};
  // Put rounds each partition up to whole blocks, so ReadBuffer can count blocks by plain
  // division.
  std::map<uint32_t, std::vector<uint8_t>> partitions;
  uint32_t start_block = 0;
  // The end of partition 1, from which the filemark search is expected to start.
  uint32_t append_address = 0;
  bool append_ok = true;
  bool filemark_ok = true;
  // The address FindFilemark answers with; QicMedium sets it to the block where the volume table
  // begins.
  uint32_t filemark = 0;
  bool fail_reads = false;
  bool fail_open = false;
  // Open adds one and Close takes one away, so TearDown can tell a leaked handle from a balanced
  // mount.
  int opened = 0;
  // Shows whether a mount went on to look for the volume table or decided on the header alone.
  int prepared = 0;
  std::vector<uint32_t> filemark_args;
  std::vector<std::vector<uint8_t>> live;  // the buffers handed out and not yet released

  // The slots of the table are plain function pointers and cannot capture a medium, so they reach
  // it through this pointer. SetUp sets it before the table is used and TearDown clears it last.
  static FakeMedium*& Current() {
    static FakeMedium* current = nullptr;
    return current;
  }
  static FakeMedium& F() { return *Current(); }
  uint32_t BlockSize() const { return geometry[0]; }
  // Places bytes at a block address. The gap before them is filled with zeros, and blocks written
  // earlier beyond them stay as they were.
  void Put(uint32_t partition, uint32_t block, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t>& p = partitions[partition];
    const size_t at = size_t{block} * BlockSize();
    size_t end = at + bytes.size();
    // Rounds up to a block boundary: 100 bytes at block 40 of 2048 end at 82020, which becomes
    // 83968, or 41 blocks.
    end = (end + BlockSize() - 1) / BlockSize() * BlockSize();
    if (p.size() < end) p.resize(end, 0);
    std::copy(bytes.begin(), bytes.end(), p.begin() + at);
  }

  static const io::BlockIoInterface& Table() {
    // Built once and kept until the program ends, because the tests register the table by its
    // address.
    static const io::BlockIoInterface table = [] {
      io::BlockIoInterface t{};
      t.version = io::kBlockIoVersion;
      t.GetGeometry = [](DriveHandle, uint32_t* a, uint32_t* b, uint32_t* c3, uint32_t* d,
                         uint32_t* e, uint32_t* f, uint32_t* g) -> uint32_t {
        uint32_t* out[] = {a, b, c3, d, e, f, g};
        for (int i = 0; i < 7; ++i) *out[i] = F().geometry[i];
        return 0;
      };
      t.Open = [](DriveHandle) -> io::BlockIoHandle {
        // A null handle stands for a medium that cannot be opened, and the count of open handles
        // is left alone.
        if (F().fail_open) return nullptr;
        ++F().opened;
        return reinterpret_cast<io::BlockIoHandle>(&F());
      };
      t.Close = [](io::BlockIoHandle) { --F().opened; };
      t.PrepareMedia = [](io::BlockIoHandle, uint32_t flags) -> uint32_t {
        EXPECT_EQ(flags, 0x10u);
        ++F().prepared;
        return 1;
      };
      t.GetStartBlock = [](io::BlockIoHandle, uint32_t, uint32_t* first) -> uint32_t {
        *first = F().start_block;
        return 1;
      };
      t.GetAppendAddress = [](io::BlockIoHandle, uint32_t partition, uint32_t* next,
                              uint32_t*) -> uint32_t {
        // The end address matters only for the partition that holds the volume table.
        EXPECT_EQ(partition, 1u);
        *next = F().append_address;
        return F().append_ok ? 1 : 0;
      };
      t.FindFilemark = [](io::BlockIoHandle, uint32_t partition, uint32_t block, uint32_t count,
                          uint32_t* out) -> uint32_t {
        // Keeps the last search only, so a test can compare its partition, start and count in one
        // step.
        F().filemark_args = {partition, block, count};
        *out = F().filemark;
        return F().filemark_ok ? 1 : 0;
      };
      t.ReadBuffer = [](io::BlockIoHandle, uint32_t partition, uint32_t block, uint32_t packets,
                        void** data, uint32_t* blocks) -> io::BLOCKIO_BUFFER {
        FakeMedium& f = F();
        if (f.fail_reads) return nullptr;
        const std::vector<uint8_t>& p = f.partitions[partition];
        const size_t have = p.size() / f.BlockSize();
        // A request is in packets, not blocks: with a geometry of 29 blocks per packet, one packet
        // asks for 29 blocks.
        const size_t wanted = size_t{packets} * f.geometry[2];
        // Cuts the request at the end of the partition. If 15 blocks are left from block 40 and 16
        // are asked for, 15 are delivered; a start at or past the end gives 0.
        const size_t n = block < have ? std::min(wanted, have - block) : 0;
        // Nothing to deliver looks the same to the caller as a failed read.
        if (n == 0) return nullptr;
        // The copy is an allocation of exactly the delivered size, so a memory checker can notice
        // a parser that runs past it.
        f.live.emplace_back(p.begin() + size_t{block} * f.BlockSize(),
                            p.begin() + (block + n) * f.BlockSize());
        *data = f.live.back().data();
        *blocks = static_cast<uint32_t>(n);
        // The handle is the address of the element inside the vector, which is why the vector must
        // not grow beyond what SetUp reserved.
        return &f.live.back();
      };
      t.ReleaseReadBuffer = [](io::BlockIoHandle, io::BLOCKIO_BUFFER b) {
        auto& live = F().live;
        for (auto it = live.begin(); it != live.end(); ++it)
          if (&*it == b) {
            live.erase(it);
            return;
          }
        // Reached when no live buffer has this address, as with a second release of the only
        // buffer.
        ADD_FAILURE() << "released a buffer that was not handed out";
      };
      return t;
    }();
    return table;
  }
};

// The bits a medium has in the cases that expect a mount; other cases take single bits away to
// show that each is needed.
constexpr uint64_t kReady = s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED;
constexpr uint64_t kWriteOnce = kReady | s1::APPENDONLY;
// All four bytes differ, so a wrong byte order or offset would show. In the two QIC forms this
// value is also the expected backup time.
constexpr uint32_t kVolumeId = 0x1234ABCD;

// Puts a host drive E over a fake layer and the in-memory medium, and offers it to BackupMount as
// the host would. Each test fills the medium, mounts, looks at the drive through its operation
// table and unmounts. TearDown then checks that the mount gave back its handle and its buffers.
class BackupFormatter : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    FakeMedium::Current() = &medium_;
    medium_.live.reserve(16);  // the buffers handed out keep their addresses
    drive_ = host::AttachDrive('E', 0);
    ASSERT_NE(drive_, nullptr);
    layer_ = &NewLayer();
    // Write-once is the starting state, in which the header at the start of partition 0 decides;
    // the floppy-tape and refusal tests replace it.
    layer_->status1 = kWriteOnce;
    layer_->Attach(drive_);
    table_handle_ = platform::Addresses().Register(
        const_cast<io::BlockIoInterface*>(&FakeMedium::Table()), sizeof(io::BlockIoInterface));
    // The property holds the 32-bit handle from Register, not the pointer itself.
    host::SetDriveProperty(drive_, io::kBlockIoProperty, table_handle_);
  }
  void TearDown() override {
    // A test that stopped early may have left the drive mounted. Unmounting has to come before the
    // checks below, which would otherwise count its handle as leaked, and before the medium
    // pointer is cleared, which Close still uses.
    if (host::GetDriveProperty(drive_, kBackupProperty)) drive_->Unmount(drive_, 0);
    EXPECT_EQ(medium_.opened, 0);
    EXPECT_TRUE(medium_.live.empty());
    platform::Addresses().Unregister(table_handle_);
    FakeMedium::Current() = nullptr;
    HostTest::TearDown();
  }
  // Offers the drive with an empty label and no extra data; a null name means that no particular
  // format was asked for.
  int32_t Mount(const char* name = nullptr) {
    return BackupMount(drive_, name, u"", &flags_, 0, nullptr);
  }
  // A QIC-113 medium: the header at the start of partition 0 and `table` behind a filemark at
  // block 40 of partition 1, whose end is block 60.
  void QicMedium(const std::vector<uint8_t>& header, const std::vector<uint8_t>& table) {
    // With blocks of 2048 bytes a full table of 32768 bytes takes 16 blocks, 40 to 55, and so fits
    // below the end at 60.
    medium_.Put(0, 0, header);
    medium_.Put(1, 40, table);
    medium_.append_address = 60;
    medium_.filemark = 40;
  }
  // Returns the codes sent since the last call and checks that each names drive E. Tests rely on
  // the list being emptied by the call, and some call it only to drop earlier codes.
  std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (auto [code, letter] : Notifications()) {
      EXPECT_EQ(letter, uint32_t{'E'});
      codes.push_back(code);
    }
    return codes;
  }

  FakeMedium medium_;
  DriveHandle drive_ = nullptr;
  host::testing::FakeLayer* layer_ = nullptr;
  uint32_t table_handle_ = 0;
  uint32_t flags_ = 0;
};

// A path is an array of components closed by a null pointer, so the root is the terminator alone.
const char16_t* const kRoot[] = {nullptr};
const char16_t* const kLong[] = {u"Backup.Data", nullptr};

// A tape header is enough by itself, while the two QIC forms also need a filemark and a volume
// entry in the table behind it. Refused media must leave the drive without property or
// notification.
TEST_F(BackupFormatter, RecognisesTheHeaderFormsOfWriteOnceMedia) {
  const fx::BackupDate date;
  const uint32_t table_bytes = kBackupTableBytes;
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    std::vector<uint8_t> table;  // behind the filemark of partition 1
    bool filemark = true;
    int32_t result;
    // True where the header is a QIC form, even if the table then leads to a refusal.
    bool asks_for_table;
  };
  const Case cases[] = {
      {"tape header", fx::TapeHeaderBlock(kVolumeId, date), {}, false, host::MOUNT_DONE, false},
      {"QIC-113 header", fx::Qic113HeaderBlock(kVolumeId), fx::VolumeTable(2, table_bytes, 3), true,
       host::MOUNT_DONE, true},
      {"QIC-113 header frame", fx::Qic113FrameBlock(kVolumeId), fx::VolumeTable(1, table_bytes), true,
       host::MOUNT_DONE, true},
      {"QIC-113 header, no volume entry", fx::Qic113HeaderBlock(kVolumeId),
       fx::VolumeTable(0, table_bytes, 5), true, host::MOUNT_NOT_MINE, true},
      {"QIC-113 header, volume behind the end entry", fx::Qic113HeaderBlock(kVolumeId),
       [&] {
         // With no volumes and two others, entries 0 and 1 are FILL and entry 2 is the zero end
         // entry.
         std::vector<uint8_t> t = fx::VolumeTable(0, table_bytes, 2);
         // Entry 5, at byte 640, lies behind the end entry, so the count must stay 0.
         platform::Put32(t.data(), 5 * 128, 0x4C425456);
         return t;
       }(),
       true, host::MOUNT_NOT_MINE, true},
      {"QIC-113 header, no filemark", fx::Qic113HeaderBlock(kVolumeId), fx::VolumeTable(1, table_bytes),
       false, host::MOUNT_NOT_MINE, true},
      {"QIC-113 header, table cut short", fx::Qic113HeaderBlock(kVolumeId),
       fx::VolumeTable(1, table_bytes - 2048), true, host::MOUNT_NOT_MINE, true},
      {"QIC-113 header, byte 14 not 1",
       [] {
         std::vector<uint8_t> h = fx::Qic113HeaderBlock(kVolumeId);
         // The text still matches, but the parser wants 1 in this byte and reports no form, so the
         // table is not asked for.
         h[14] = 2;
         return h;
       }(),
       fx::VolumeTable(1, table_bytes), true, host::MOUNT_NOT_MINE, false},
      {"no header", std::vector<uint8_t>(2048, 0x41), {}, true, host::MOUNT_NOT_MINE, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Put never shrinks a partition, so without this the tail of an earlier, longer table would
    // complete the one that is cut short.
    medium_.partitions.clear();
    medium_.prepared = 0;
    QicMedium(k.header, k.table);
    medium_.filemark_ok = k.filemark;
    // Stores the header as a starting input for fuzzing, so the fuzzer begins with bytes that pass
    // the signature tests.
    platform::testing::SaveFuzzSeed("backup_headers_fuzz", k.header.data(), k.header.size());
    ASSERT_EQ(Mount(), k.result);
    // A tape header mounts without preparing the medium, as it needs no table.
    EXPECT_EQ(medium_.prepared, k.asks_for_table ? 1 : 0);
    if (k.asks_for_table) {
      // The search runs in partition 1 from the append address 60. TapeBlocks takes the last value
      // as its only valid count and searches backwards.
      EXPECT_EQ(medium_.filemark_args, (std::vector<uint32_t>{1, 60, 0xFFFFFFFF}));
    }
    if (k.result != host::MOUNT_DONE) {
      EXPECT_EQ(host::GetDriveProperty(drive_, kBackupProperty), 0u);
      EXPECT_TRUE(Codes().empty());
      continue;
    }
    uint32_t status2 = 0;
    drive_->GetStatus(drive_, &status2);
    EXPECT_EQ(status2 & 0x8001u, 0x8001u);
    uint32_t serial = 0;
    drive_->GetMediaInfo(drive_, &serial, nullptr, 0, nullptr, 0);
    EXPECT_EQ(serial, kVolumeId);
    host::FileInfo info;
    ASSERT_TRUE(drive_->GetAttribs(drive_, kLong, nullptr, 0, nullptr, &info));
    const uint8_t* date_bytes = k.header.data() + 88;
    // Only the tape header begins with T and carries a packed date; the QIC headers begin with H
    // and give their volume id as the time.
    EXPECT_EQ(info.time_a, k.header[0] == 'T' ? runtime::TimeQic40ToUnix(date_bytes) : kVolumeId);
    EXPECT_EQ(Codes(), std::vector<uint32_t>{c::BACKUPMEDIA});
    // A drive that is still mounted declines a second offer, so each case has to end unmounted.
    drive_->Unmount(drive_, 0);
  }
  const std::vector<uint8_t> packed = fx::PackBackupDate(date);
  // The checks above use the same converter on both sides, so this one ties it to a fixed number:
  // 12584 days of 86400 seconds plus 49530 seconds.
  EXPECT_EQ(runtime::TimeQic40ToUnix(packed.data()), 1087307130u);  // 2004-06-15 13:45:30
}

// The medium holds a valid tape header throughout, so each refusal comes from the one condition
// that its case changes.
TEST_F(BackupFormatter, TakesOnlyAReadyMediumNoOtherFormatterRecognised) {
  medium_.Put(0, 0, fx::TapeHeaderBlock(kVolumeId, {}));
  struct Case {
    const char* name;
    uint64_t status1;
    uint32_t status2;
    const char* format_name;
    bool block_io;
    int32_t result;
  };
  const Case cases[] = {
      {"ready", kWriteOnce, 0, nullptr, true, host::MOUNT_DONE},
      {"empty format name", kWriteOnce, 0, "", true, host::MOUNT_DONE},
      {"recognised by another", kWriteOnce, s2::RECOGNIZED, nullptr, true, host::MOUNT_NOT_MINE},
      {"format name", kWriteOnce, 0, "UDF", true, host::MOUNT_NOT_MINE},
      {"not physically formatted", kWriteOnce & ~s1::PHYSFORMATTED, 0, nullptr, true, host::MOUNT_NOT_MINE},
      {"no medium", kWriteOnce & ~s1::MEDIAPRESENT, 0, nullptr, true, host::MOUNT_NOT_MINE},
      {"no block I/O", kWriteOnce, 0, nullptr, false, host::MOUNT_NOT_MINE},
      {"neither write-once nor tape geometry", kReady, 0, nullptr, true, host::MOUNT_NOT_MINE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    layer_->status1 = k.status1;
    layer_->status2 = k.status2;
    // A property of 0 plays a drive whose layer publishes no block I/O table.
    host::SetDriveProperty(drive_, io::kBlockIoProperty, k.block_io ? table_handle_ : 0);
    EXPECT_EQ(Mount(k.format_name), k.result);
    if (k.result == host::MOUNT_DONE) {
      EXPECT_EQ(Mount(), host::MOUNT_NOT_MINE);  // a second offer
      drive_->Unmount(drive_, 0);
    }
  }
  // The last case left the medium without the write-once bit, so the ready state is set again
  // before the open is made to fail.
  host::SetDriveProperty(drive_, io::kBlockIoProperty, table_handle_);
  layer_->status1 = kWriteOnce;
  layer_->status2 = 0;
  medium_.fail_open = true;
  // A recognised kind of medium that cannot be opened is an error with code 2, not a drive left
  // for other formatters, and it must leave no property behind.
  EXPECT_EQ(Mount(), host::MOUNT_FAILED);
  EXPECT_EQ(host::GetErrCode(), 2);
  EXPECT_EQ(host::GetDriveProperty(drive_, kBackupProperty), 0u);
}

// Floppy-interface tapes: the layer's geometry names the format and the segment of the volume
// table; the drive reads in segments of 29 blocks of 1024 bytes.
TEST_F(BackupFormatter, RecognisesFloppyInterfaceTapesByTheirVolumeTable) {
  // Differs from kVolumeId, so the serial check shows that the number came from the geometry and
  // not from a header.
  constexpr uint32_t kMediaId = 0x0BADCAFE;
  struct Case {
    const char* name;
    uint32_t block_size, frame_blocks;
    uint64_t status1;
    uint32_t format_code;
    std::vector<uint8_t> segment;
    bool fail_reads;
    int32_t result;
  };
  // Variable frames take the place of the write-once bit here; the case with fixed frames leaves
  // both out and is refused.
  const uint64_t tape = kReady | s1::VARIABLEFRAMESIZE;
  // A segment is 29 * 1024 = 29696 bytes, exactly 232 entries. In the full table 231 of them are
  // volumes and the last is a FILL entry, so no zero word stops the count before the data ends.
  const Case cases[] = {
      {"volume table", 1024, 29, tape, 3, fx::VolumeTable(2, 29 * 1024), false, host::MOUNT_DONE},
      // Entries up to the segment's last whole one, with no end entry: the count stops with the
      // data read.
      {"table fills the segment", 1024, 29, tape, 3, fx::VolumeTable(231, 29 * 1024, 0, false), false,
       host::MOUNT_DONE},
      {"no volume entry", 1024, 29, tape, 3, fx::VolumeTable(0, 29 * 1024, 4), false, host::MOUNT_NOT_MINE},
      {"read fails", 1024, 29, tape, 3, fx::VolumeTable(2, 29 * 1024), true, host::MOUNT_NOT_MINE},
      {"other block size", 512, 29, tape, 3, fx::VolumeTable(2, 29 * 512), false, host::MOUNT_NOT_MINE},
      {"other segment", 1024, 32, tape, 3, fx::VolumeTable(2, 32 * 1024), false, host::MOUNT_NOT_MINE},
      {"fixed frames", 1024, 29, kReady, 3, fx::VolumeTable(2, 29 * 1024), false, host::MOUNT_NOT_MINE},
      {"no format code", 1024, 29, tape, 0, fx::VolumeTable(2, 29 * 1024), false, host::MOUNT_NOT_MINE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    medium_.partitions.clear();
    // Index 4 holds the format code, index 5 the first block of the table's segment, here 7 * 29 =
    // 203, and index 6 the media id.
    uint32_t geometry[7] = {k.block_size, 1, k.frame_blocks, 150, k.format_code, 7 * k.frame_blocks, kMediaId};
    // The geometry has to be in place before Put, which works out byte positions from its block
    // size.
    std::copy(std::begin(geometry), std::end(geometry), medium_.geometry);
    medium_.Put(0, 7 * k.frame_blocks, k.segment);
    medium_.fail_reads = k.fail_reads;
    layer_->status1 = k.status1;
    // The fuzz entry reads its input both as a header and as a table, so table segments are useful
    // seeds too.
    platform::testing::SaveFuzzSeed("backup_headers_fuzz", k.segment.data(), k.segment.size());
    ASSERT_EQ(Mount(), k.result);
    if (k.result == host::MOUNT_DONE) {
      uint32_t serial = 0;
      drive_->GetMediaInfo(drive_, &serial, nullptr, 0, nullptr, 0);
      EXPECT_EQ(serial, kMediaId);
      drive_->Unmount(drive_, 0);
    }
  }
}

// Follows one mount through path lookup, listing, media information and refused changes, then
// mounts again to see that the notice to the user starts afresh.
TEST_F(BackupFormatter, ShowsOnePlaceholderFileAndRefusesEveryChange) {
  medium_.Put(0, 0, fx::TapeHeaderBlock(kVolumeId, {}));
  // Stands in for the host's text loader, and answers "?" to an id other than the backup label's
  // so that a wrong id shows up in the label.
  host::Host().bindings.LoadLabelString = [](uint32_t id, char16_t* buffer, uint32_t chars) {
    const std::u16string text = id == kBackupLabelId ? u"Backup tape" : u"?";
    const size_t n = std::min<size_t>(text.size(), chars);
    std::copy_n(text.begin(), n, buffer);
    // Text that fills the buffer gets no terminator here, so the cut label further down shows
    // whether the drive ends it itself.
    if (n < chars) buffer[n] = 0;
    return true;
  };
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  // The default date, converted the same way as the header's, is what both time fields must show.
  const uint32_t backup_time = [] {
    const std::vector<uint8_t> packed = fx::PackBackupDate({});
    return runtime::TimeQic40ToUnix(packed.data());
  }();

  // Which paths name the file.
  struct Path {
    std::vector<const char16_t*> components;
    bool exists;
  };
  // Long and short names match without regard to case. The root, a name without its extension and
  // a file inside a folder do not match.
  const Path paths[] = {
      {{u"Backup.Data"}, true}, {{u"BACKUP.DATA"}, true}, {{u"backup.dat"}, true},
      {{}, false},              {{u"Backup"}, false},     {{u"Dir", u"Backup.Data"}, false},
  };
  for (const Path& p : paths) {
    std::vector<const char16_t*> path = p.components;
    path.push_back(nullptr);
    EXPECT_EQ(drive_->Exists(drive_, path.data()), p.exists) << path.size();
    // The marks make a buffer that was never written stand out from one that was filled.
    char16_t name[64] = u"#", short_name[16] = u"#";
    host::FileInfo info;
    // Set to a non-zero value so that the later check for 0 proves the field was written.
    info.attributes = 0x20;
    // The size of the name buffer is passed in bytes, 128 here for 64 characters.
    ASSERT_EQ(drive_->GetAttribs(drive_, path.data(), name, sizeof name, short_name, &info), p.exists);
    if (!p.exists) continue;
    EXPECT_EQ(std::u16string(name), u"Backup.Data");
    EXPECT_EQ(std::u16string(short_name), u"BACKUP.DAT");
    EXPECT_EQ(info.attributes, 0u);
    EXPECT_EQ(info.time_a, backup_time);
    EXPECT_EQ(info.time_b, backup_time);
    EXPECT_EQ(info.size, 0u);
  }
  // A name buffer without room for the name and its terminator is left empty.
  char16_t small[11] = u"##########";
  char16_t short_name[16] = {};
  // The name has 11 characters and needs 12 with its terminator, but the buffer holds 11. The call
  // still succeeds, and it accepts a null info.
  ASSERT_TRUE(drive_->GetAttribs(drive_, kLong, small, sizeof small, short_name, nullptr));
  EXPECT_EQ(small[0], 0);

  // The root lists exactly the one file; no other folder can be listed.
  uint32_t dir = 9, cursor = 9;
  ASSERT_TRUE(drive_->InitFind(drive_, kRoot, &dir, &cursor));
  // Both values were 9 before the call, so zeros show that InitFind set them.
  EXPECT_EQ(dir, 0u);
  EXPECT_EQ(cursor, 0u);
  char16_t name[64] = {};
  host::FileInfo info;
  // The cursor is the position in the listing: at 0 the file is returned and the cursor moves to
  // 1, where the listing ends.
  ASSERT_TRUE(drive_->FindNext(drive_, dir, &cursor, name, sizeof name, short_name, &info));
  EXPECT_EQ(std::u16string(name), u"Backup.Data");
  EXPECT_EQ(info.time_a, backup_time);
  EXPECT_EQ(cursor, 1u);
  EXPECT_FALSE(drive_->FindNext(drive_, dir, &cursor, name, sizeof name, short_name, &info));
  // This path names the placeholder, which is a file and so cannot be listed.
  EXPECT_FALSE(drive_->InitFind(drive_, kLong, &dir, &cursor));

  // The medium's identity: its volume id, "MTF" cut to the buffer, the backup label.
  uint32_t serial = 0;
  char format[8] = "xxxxxxx";
  char16_t label[32] = {};
  drive_->GetMediaInfo(drive_, &serial, label, 32, format, sizeof format);
  EXPECT_EQ(serial, kVolumeId);
  EXPECT_STREQ(format, "MTF");
  EXPECT_EQ(std::u16string(label), u"Backup tape");
  // Three bytes leave room for "MT" and a terminator, and seven characters for "Backup" and its
  // terminator.
  drive_->GetMediaInfo(drive_, &serial, label, 7, format, 3);
  EXPECT_STREQ(format, "MT");
  EXPECT_EQ(std::u16string(label), u"Backup");

  // Every change is refused; the user hears of it once per mount.
  EXPECT_EQ(Codes(), std::vector<uint32_t>{c::BACKUPMEDIA});
  const char16_t* const other[] = {u"New", nullptr};
  // Opening the placeholder also counts as a refused attempt, and being the first one it is what
  // sends the notice.
  EXPECT_EQ(drive_->Open(drive_, kLong), 0u);
  EXPECT_EQ(drive_->Create(drive_, other, 0), 0u);
  EXPECT_FALSE(drive_->Delete(drive_, kLong, 0xFF));
  EXPECT_FALSE(drive_->Rename(drive_, other, kLong));
  EXPECT_FALSE(drive_->CreateDir(drive_, other, 0));
  EXPECT_FALSE(drive_->DeleteDir(drive_, other));
  EXPECT_FALSE(drive_->SetAttribs(drive_, kLong, 0, 1));
  EXPECT_FALSE(drive_->SetMediaInfo(drive_, u"LABEL"));
  // The refused calls must not reach the layer below; this checks it for Open.
  EXPECT_EQ(layer_->calls["Open"], 0);
  // Eight attempts were refused above, yet a single code may come out.
  EXPECT_EQ(Codes(), std::vector<uint32_t>{c::BADWRITEATTEMPT});
  drive_->Unmount(drive_, 0);
  // Drops whatever the unmount sent, so the next check sees the second mount only.
  Codes();
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  // The formatters offered the drive after this one look for their files while the mount runs:
  // refused, but no user is told of it.
  host::RecordFromHandle(drive_)->mount_running = 1;
  EXPECT_EQ(drive_->Open(drive_, kLong), 0u);
  EXPECT_EQ(drive_->Create(drive_, other, 0), 0u);
  host::RecordFromHandle(drive_)->mount_running = 0;
  // The two refusals during the running mount add no code to the one that the mount itself sent.
  EXPECT_EQ(Codes(), std::vector<uint32_t>{c::BACKUPMEDIA});
  // The silent refusals must not use up the notice: the first attempt after the mount still sends
  // it.
  EXPECT_EQ(drive_->Open(drive_, kLong), 0u);
  EXPECT_EQ(Codes(), std::vector<uint32_t>{c::BADWRITEATTEMPT});
}

TEST_F(BackupFormatter, UnmountPutsEverySlotBack) {
  medium_.Put(0, 0, fx::TapeHeaderBlock(kVolumeId, {}));
  // A copy of the whole operation table, taken before the mount replaces slots in it.
  const host::DriveOpTable before = *drive_;
  ASSERT_EQ(Mount(), host::MOUNT_DONE);
  // Without a visible change here, the equality after the unmount would prove nothing.
  EXPECT_NE(std::memcmp(&before, drive_, sizeof before), 0);
  EXPECT_EQ(medium_.opened, 1);
  drive_->Unmount(drive_, 0x21);
  EXPECT_EQ(std::memcmp(&before, drive_, sizeof before), 0);
  // The layer's own unmount must still run, exactly once, after the formatter has put the slots
  // back or while it does so.
  EXPECT_EQ(layer_->calls["Unmount"], 1);
  EXPECT_EQ(host::GetDriveProperty(drive_, kBackupProperty), 0u);
  EXPECT_EQ(medium_.opened, 0);
}

TEST_F(BackupFormatter, RegistersAsDofsWithPriority100) {
  const host::FormatterRecord& r = BackupFormatterRecord();
  EXPECT_EQ(r.version, 8u);
  // Compared with a literal and not with kBackupPriority, so that a change of the constant has to
  // be made here knowingly.
  EXPECT_EQ(r.priority, 100);
  EXPECT_STREQ(r.name, "dofs");
  EXPECT_EQ(r.format_name_count, 0u);
  EXPECT_EQ(r.query_format_caps, nullptr);
  EXPECT_EQ(r.configure_drive, nullptr);
}

// The parsers on their own: a form whose fields lie past the bytes read is not taken, and the
// volume table is counted within the bytes read only.
TEST(BackupHeaders, FieldsAndEntriesStayWithinTheBytesRead) {
  const std::vector<uint8_t> tape = fx::TapeHeaderBlock(kVolumeId, {});
  // The date ends at 88 + 5 = 93, so 92 bytes are one too few. The QIC limits below follow in the
  // same way: 67 + 4 = 71 and 74 + 4 = 78.
  EXPECT_EQ(ParseBackupHeader(tape.data(), 93).form, BackupForm::kTape);
  EXPECT_EQ(ParseBackupHeader(tape.data(), 92).form, BackupForm::kNone);
  const std::vector<uint8_t> header = fx::Qic113HeaderBlock(kVolumeId);
  EXPECT_EQ(ParseBackupHeader(header.data(), 71).volume_id, kVolumeId);
  EXPECT_EQ(ParseBackupHeader(header.data(), 70).form, BackupForm::kNone);
  const std::vector<uint8_t> frame = fx::Qic113FrameBlock(kVolumeId);
  EXPECT_EQ(ParseBackupHeader(frame.data(), 78).form, BackupForm::kQic113Frame);
  EXPECT_EQ(ParseBackupHeader(frame.data(), 77).form, BackupForm::kNone);
  EXPECT_EQ(ParseBackupHeader(nullptr, 0).form, BackupForm::kNone);

  // A table without an end entry, in a buffer of exactly its size (the sanitizer build sees any
  // read past it); a piece of an entry at the end is not an entry.
  const std::vector<uint8_t> full = fx::VolumeTable(10, 10 * 128, 0, false);
  EXPECT_EQ(CountVolumeEntries(full.data(), full.size()), 10u);
  // 1279 bytes hold nine whole entries, 1152 bytes, and a rest of 127 that does not count.
  EXPECT_EQ(CountVolumeEntries(full.data(), full.size() - 1), 9u);
  const std::vector<uint8_t> mixed = fx::VolumeTable(3, 4096, 4);
  // The entries run VTBL, FILL, VTBL, FILL, VTBL, FILL, FILL and then zero, so the FILL entries
  // must be skipped without ending the count.
  EXPECT_EQ(CountVolumeEntries(mixed.data(), mixed.size()), 3u);
  EXPECT_EQ(CountVolumeEntries(mixed.data(), 127), 0u);
}

// The fuzz entry on damaged headers and tables of every form, cut at random lengths.
TEST(BackupHeaders, FuzzEntryOnDamagedInputs) {
  const std::vector<std::vector<uint8_t>> bases = {
      fx::TapeHeaderBlock(kVolumeId, {}, 512), fx::Qic113HeaderBlock(kVolumeId, 512),
      fx::Qic113FrameBlock(kVolumeId, 512), fx::VolumeTable(3, 1024, 2), fx::VolumeTable(8, 1024, 0, false)};
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(32108);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> input = bases[round % bases.size()];
    // Cuts to a length from 0 up to the full size, both included; the added 1 also keeps the
    // divisor from being 0.
    input.resize(rng() % (input.size() + 1));
    // Flips up to three single bits, and none in an empty input, where the position would be a
    // remainder by 0.
    for (int flips = rng() % 4; flips > 0 && !input.empty(); --flips)
      input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // There is nothing to compare here, because the entry aborts the program on a result that the
    // bytes cannot give.
    FuzzBackupHeaders(input.data(), input.size());
  }
}

// A block I/O table over an emulated tape cartridge of two partitions, as a tape layer would
// publish it: block addresses count the objects of a partition, a filemark is found searching
// backwards from an address and answered as the address behind it, a read stops at a mark.
struct TapeBlocks {
  std::unique_ptr<platform::storage::TapeCartridge> cartridge;
  uint32_t block_size = 0;
  // One buffer serves all reads, so the data of a read lasts only until the next one.
  std::vector<uint8_t> buffer;

  // Reached through a static pointer for the same reason as in FakeMedium: the slots cannot
  // capture.
  static TapeBlocks*& Current() {
    static TapeBlocks* current = nullptr;
    return current;
  }
  static TapeBlocks& T() { return *Current(); }

  static const io::BlockIoInterface& Table() {
    using platform::storage::TapeCartridge;
    static const io::BlockIoInterface table = [] {
      io::BlockIoInterface t{};
      t.version = io::kBlockIoVersion;
      // One block per packet and zeros from the fourth value on, so there is no format code and
      // the header has to decide.
      t.GetGeometry = [](DriveHandle, uint32_t* a, uint32_t* b, uint32_t* c3, uint32_t* d,
                         uint32_t* e, uint32_t* f, uint32_t* g) -> uint32_t {
        *a = T().block_size;
        *b = *c3 = 1;
        *d = *e = *f = *g = 0;
        return 0;
      };
      t.Open = [](DriveHandle) { return reinterpret_cast<io::BlockIoHandle>(&T()); };
      t.Close = [](io::BlockIoHandle) {};
      t.PrepareMedia = [](io::BlockIoHandle, uint32_t) -> uint32_t { return 1; };
      t.GetStartBlock = [](io::BlockIoHandle, uint32_t, uint32_t* first) -> uint32_t {
        *first = 0;
        return 1;
      };
      t.GetAppendAddress = [](io::BlockIoHandle, uint32_t p, uint32_t* next, uint32_t*) -> uint32_t {
        if (p >= T().cartridge->partition_count()) return 0;
        *next = static_cast<uint32_t>(T().cartridge->partition(p).objects.size());
        // Marks count as objects too, so this is the address behind the last record or mark.
        return 1;
      };
      t.FindFilemark = [](io::BlockIoHandle, uint32_t p, uint32_t from, uint32_t count,
                          uint32_t* out) -> uint32_t {
        if (count != 0xFFFFFFFF || p >= T().cartridge->partition_count()) return 0;
        const auto& objects = T().cartridge->partition(p).objects;
        // Looks at the object before the start address first and goes down to 0. On a fixture tape
        // with 512-byte records, partition 1 holds 3 data records, the mark and 64 table records;
        // a search from 68 finds the mark at 3 and answers 4.
        for (uint32_t i = std::min<uint32_t>(from, static_cast<uint32_t>(objects.size())); i-- > 0;) {
          if (objects[i].kind == TapeCartridge::Kind::kFilemark) {
            *out = i + 1;
            return 1;
          }
        }
        return 0;
      };
      t.ReadBuffer = [](io::BlockIoHandle, uint32_t p, uint32_t block, uint32_t packets,
                        void** data, uint32_t* blocks) -> io::BLOCKIO_BUFFER {
        TapeBlocks& tb = T();
        const auto& objects = tb.cartridge->partition(p).objects;
        tb.buffer.assign(size_t{packets} * tb.block_size, 0);
        uint32_t n = 0;
        for (; n < packets && block + n < objects.size(); ++n) {
          const TapeCartridge::Object& o = objects[block + n];
          // A mark or a record of another length ends the read with the blocks gathered so far,
          // which is how a short table becomes visible to the caller.
          if (o.mark() || o.length != tb.block_size) break;
          if (!tb.cartridge->ReadRecord(o, tb.buffer.data() + size_t{n} * tb.block_size)) return nullptr;
        }
        if (n == 0) return nullptr;
        *data = tb.buffer.data();
        *blocks = n;
        return &tb.buffer;
      };
      // Nothing to give back, as the buffer belongs to the struct and is used again.
      t.ReleaseReadBuffer = [](io::BlockIoHandle, io::BLOCKIO_BUFFER) {};
      return t;
    }();
    return table;
  }
};

// Runs the same mount against a cartridge image written by the fixture writer, so that positions
// come from real marks and records and not from preset answers.
class BackupOnTape : public BackupFormatter {
 protected:
  void SetUp() override {
    BackupFormatter::SetUp();
    TapeBlocks::Current() = &tape_;
    tape_handle_ = platform::Addresses().Register(
        const_cast<io::BlockIoInterface*>(&TapeBlocks::Table()), sizeof(io::BlockIoInterface));
    // Replaces the table that the base class has just published; the drive and its write-once
    // layer stay as they were.
    host::SetDriveProperty(drive_, io::kBlockIoProperty, tape_handle_);
    const char* tmp = std::getenv("QUILLON_TEST_TMP");
    folder_ = std::filesystem::path(tmp ? tmp : ::testing::TempDir()) / "backup_tape";
    // Images of an earlier run are removed, so that each one is written from a blank cartridge.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // Unmounts while the tape table is still registered and its pointer set; the base class then
    // finds no mount left to undo.
    if (host::GetDriveProperty(drive_, kBackupProperty)) drive_->Unmount(drive_, 0);
    platform::Addresses().Unregister(tape_handle_);
    TapeBlocks::Current() = nullptr;
    BackupFormatter::TearDown();
  }
  // Loads the cartridge the fixture writer made, as the drive would.
  bool Load(const std::string& image, uint32_t block_size) {
    std::string error;
    tape_.cartridge = platform::storage::TapeCartridge::Open(image, {}, &error);
    tape_.block_size = block_size;
    EXPECT_TRUE(tape_.cartridge) << error;
    // The check above only records a failure, so the answer lets the test stop before it uses a
    // null cartridge.
    return tape_.cartridge != nullptr;
  }

  TapeBlocks tape_;
  uint32_t tape_handle_ = 0;
  std::filesystem::path folder_;
};

TEST_F(BackupOnTape, FindsTheVolumeTableBehindTheLastFilemarkOfPartitionOne) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
    std::vector<uint8_t> table;
    uint32_t block_size;
    int32_t result;
  };
  // The table of 32768 bytes is 64 records of 512 bytes or 32 of 1024. The one that is cut short
  // has 32 records of 512 and must be refused although it starts with volume entries.
  const Case cases[] = {
      {"header, 512-byte blocks", fx::Qic113HeaderBlock(kVolumeId, 512), fx::VolumeTable(3, 32768, 1), 512,
       host::MOUNT_DONE},
      {"header frame, 1024-byte blocks", fx::Qic113FrameBlock(kVolumeId, 1024), fx::VolumeTable(1, 32768), 1024,
       host::MOUNT_DONE},
      {"no volume entry", fx::Qic113HeaderBlock(kVolumeId, 512), fx::VolumeTable(0, 32768, 3), 512,
       host::MOUNT_NOT_MINE},
      // Fewer blocks behind the filemark than the table's 32 KiB: not all of them were read.
      {"table cut short", fx::Qic113HeaderBlock(kVolumeId, 512), fx::VolumeTable(3, 16384), 512,
       host::MOUNT_NOT_MINE},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The number gives each case an image of its own, so no case opens the cartridge of the one
    // before.
    const std::string image = (folder_ / ("tape" + std::to_string(n++) + ".img")).string();
    ASSERT_TRUE(fx::WriteBackupTape(image, k.header, k.table, k.block_size));
    ASSERT_TRUE(Load(image, k.block_size));
    ASSERT_EQ(Mount(), k.result);
    if (k.result == host::MOUNT_DONE) {
      uint32_t serial = 0;
      drive_->GetMediaInfo(drive_, &serial, nullptr, 0, nullptr, 0);
      EXPECT_EQ(serial, kVolumeId);
      drive_->Unmount(drive_, 0);
    }
    // Lets go of the cartridge before the next case writes and loads its image.
    tape_.cartridge.reset();
  }
}

}  // namespace
}  // namespace formatters
