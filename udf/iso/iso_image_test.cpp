// Tests of the ISO 9660 image generator: byte layout of the records, placement around excluded
// ranges, and whole images written into a file at a session start inside a larger disc image and
// read back with independent tools (isoinfo from genisoimage, xorriso).
#include "udf/iso/iso_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "udf/common/primitives.h"
#include "udf/common/rtl.h"
#include "udf/iso/iso_records.h"
#include "udf/iso/tool_test_support.h"

namespace udf::iso {
namespace {

using testing::HaveTool;
using testing::Pattern;
using testing::RunTool;

constexpr uint32_t kBlock = kIsoBlockSize;

// Value-initialising the entry leaves size, last_extent and unrecorded at zero, so a directory
// carries just its flag, time, parent and key. The key is what children later pass as parent_key,
// so it has to be distinct within one image.
IsoEntry Dir(const char* name, uint32_t parent, uint32_t key, uint32_t time = 1000000000) {
  IsoEntry e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.flags = kIsoEntryDirectory;
  e.time = time;
  e.parent_key = parent;
  e.key = key;
  return e;
}

// The key field means something else for a file: it holds the extent's first block, not an
// identity. A file in several extents is described by successive calls with the same name and
// parent, with last false on each call but the final one.
IsoEntry FileExtent(const char* name, uint32_t parent, uint32_t location, uint32_t size,
                    bool last = true, uint32_t time = 1000000000) {
  IsoEntry e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.time = time;
  e.parent_key = parent;
  e.key = location;
  e.size = size;
  e.last_extent = last ? 1 : 0;
  return e;
}

// The whole stream, read 32 blocks at a time as the bridge does, placed on a block map that
// leaves the excluded ranges alone.
std::map<uint32_t, std::vector<uint8_t>> ReadStream(IsoImage& image, uint32_t first_block,
                                                    const std::vector<std::pair<uint32_t, uint32_t>>& excluded) {
  // Assigns medium block numbers to a stream that carries none. Whenever the next position is the
  // first block of an excluded range it jumps past that range, so the ranges must be ascending and
  // touching ones merged: with 1025+3 listed before 1023+2, position 1023 would move to 1025 and
  // stop there. The 32-block buffer also covers the 21 blocks (16 + 5) the restarting call needs.
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  std::vector<uint8_t> buffer(32 * kBlock);
  uint32_t at = first_block;
  bool restart = true;
  for (;;) {
    // The length is both input and output, so it is set back to the full buffer size before each
    // call.
    uint32_t length = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(image.IsoRead(buffer.data(), &length, restart ? 1 : 0), 1);
    restart = false;
    EXPECT_EQ(length % kBlock, 0u);
    for (uint32_t off = 0; off < length; off += kBlock) {
      for (auto [first, count] : excluded)
        if (at == first) at += count;
      blocks[at++].assign(buffer.begin() + off, buffer.begin() + off + kBlock);
    }
    // A short read marks the end. A stream that is an exact multiple of 32 blocks takes one more
    // call, which returns zero bytes.
    if (length < buffer.size()) break;
  }
  return blocks;
}

// With first block 100 the system area takes 100 to 115, the five descriptors 116 to 120, the two
// path tables 121 and 122 and the root directory 123. The volume space size is therefore 124, an
// absolute block number rather than a count from the session start.
TEST(IsoImage, RootOnlyImageHasDescriptorsPathTablesAndOneRootBlock) {
  platform::VirtualClock clock(1700000000);
  platform::ScopedClock scoped(clock);
  SetZoneBiasForTest(0);
  IsoImage image;
  ASSERT_EQ(image.IsoInit(100, 1000000000, 7), 1);
  auto blocks = ReadStream(image, 100, {});
  ASSERT_EQ(image.VolumeSpaceSize(), 100u + 16 + 5 + 2 + 1);
  for (uint32_t b = 100; b < 116; ++b) EXPECT_TRUE(IsFilledWith(blocks[b].data(), kBlock, 0));
  const char* ids[] = {"CD001", "CD001", "BEA01", "NSR02", "TEA01"};
  // Type 1 is the primary descriptor and 255 the terminator; the three UDF recognition descriptors
  // after them use type 0. The version byte at offset 6 is 1 in all five.
  const uint8_t types[] = {1, 255, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(blocks[116 + i][0], types[i]);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&blocks[116 + i][1]), 5), ids[i]);
    EXPECT_EQ(blocks[116 + i][6], 1);
  }
  const uint8_t* pvd = blocks[116].data();
  EXPECT_EQ(platform::GetText(pvd, pvd::kVolumeId, 9), "UDFVolume");
  // The root's path table record is 8 fixed bytes, a one-byte identifier and a pad byte to keep
  // the length even, which makes 10.
  EXPECT_EQ(platform::Get32(pvd, pvd::kPathTableSize), 10u);
  EXPECT_EQ(platform::Get32(pvd, pvd::kPathTableL), 121u);
  EXPECT_EQ(platform::GetBe32(pvd, pvd::kPathTableM), 122u);
  EXPECT_EQ(platform::Get32(pvd, pvd::kVolumeSpaceSize), 124u);
  EXPECT_EQ(platform::Get32(pvd, pvd::kRootRecord + 2), 123u);
  EXPECT_EQ(platform::Get32(pvd, pvd::kRootRecord + 10), kBlock);
  // 1700000000 is 2023-11-14 22:13:20, followed by two digits of hundredths. The root time given
  // to IsoInit is a different value, so this shows that the creation time comes from the clock.
  // The digits match only with a zone bias of zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pvd + pvd::kCreationTime), 16),
            "2023111422132000");
  // Both records hold the same fields: identifier length 1, no extended attributes, location 123,
  // parent number 1 (the root is its own parent), identifier 0 and a pad. Just the byte order of
  // location and parent differs, little-endian in the L table and big-endian in the M table.
  const uint8_t l_record[10] = {1, 0, 123, 0, 0, 0, 1, 0, 0, 0};
  const uint8_t m_record[10] = {1, 0, 0, 0, 0, 123, 0, 1, 0, 0};
  EXPECT_EQ(std::memcmp(blocks[121].data(), l_record, 10), 0);
  EXPECT_EQ(std::memcmp(blocks[122].data(), m_record, 10), 0);
  // The self and parent records use the single bytes 0 and 1 as identifiers, so each is 33 + 1 =
  // 34 bytes. Named records therefore start at offset 68, which the later tests rely on.
  const uint8_t* root = blocks[123].data();
  EXPECT_EQ(root[0], 34);
  EXPECT_EQ(root[33], 0);
  EXPECT_EQ(root[34], 34);
  EXPECT_EQ(root[34 + 33], 1);
  EXPECT_TRUE(IsFilledWith(root + 68, kBlock - 68, 0));
}

TEST(IsoImage, RecordLengthsNamesAndFlags) {
  SetZoneBiasForTest(0);
  IsoImage image;
  ASSERT_EQ(image.IsoInit(0, 1000000000, 1), 1);
  ASSERT_EQ(image.IsoAddEntry(FileExtent("A", 1, 500, 10)), 1);
  ASSERT_EQ(image.IsoAddEntry(FileExtent("BC", 1, 501, 10)), 1);
  // The hidden bit of an entry and of a directory record have different values: 0x02 goes in here
  // and 0x01 is expected in the record, where 0x02 marks a directory instead.
  IsoEntry hidden = FileExtent("H", 1, 502, 3);
  hidden.flags = kIsoEntryHidden;
  ASSERT_EQ(image.IsoAddEntry(hidden), 1);
  ASSERT_EQ(image.IsoAddEntry(FileExtent("M", 1, 600, 2 * kBlock, false)), 1);
  ASSERT_EQ(image.IsoAddEntry(FileExtent("M", 1, 700, 2 * kBlock, false)), 1);
  ASSERT_EQ(image.IsoAddEntry(FileExtent("M", 1, 800, 5, true)), 1);
  ASSERT_EQ(image.IsoAddEntry(Dir("M", 1, 2)), 1);  // same name as a file: both kept
  auto blocks = ReadStream(image, 0, {});
  // The image ends with the root's single block followed by the block of directory M, so the root
  // is two blocks before the end.
  const uint8_t* p = blocks[image.VolumeSpaceSize() - 2].data();  // the root's extent
  size_t at = 68;
  struct Want { const char* id; uint8_t length; uint8_t flags; uint32_t location; };
  // A record is 33 bytes plus the identifier, padded to an even length: "A;1" gives 36, while
  // "BC;1" gives 37 and is padded to 38. Directories get no ";1", so the directory M sorts ahead
  // of the file "M;1". The file's three extents become three records with the same name, and 0x80
  // says that another extent follows. Location 0 in the table means the location is not compared.
  const Want want[] = {{"A;1", 36, 0, 500},  {"BC;1", 38, 0, 501}, {"H;1", 36, 0x01, 502},
                       {"M", 34, 0x02, 0},   {"M;1", 36, 0x80, 600}, {"M;1", 36, 0x80, 700},
                       {"M;1", 36, 0, 800}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(p[at], w.length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + at + 33), p[at + 32]), w.id);
    EXPECT_EQ(p[at + 25], w.flags);
    if (w.location) {
      EXPECT_EQ(platform::Get32(p, at + 2), w.location);
    }
    // Numbers in a directory record are stored twice, little-endian first and then big-endian, and
    // both halves have to agree.
    EXPECT_EQ(platform::Get32(p, at + 2), platform::GetBe32(p, at + 6));
    at += p[at];
  }
  EXPECT_EQ(p[at], 0);
}

TEST(IsoImage, RecordCrossingABlockBoundaryStartsTheNextBlock) {
  IsoImage image;
  ASSERT_EQ(image.IsoInit(0, 1000000000, 1), 1);
  // 68 + 30 * 66 = 2048 exactly would fit; 29-byte names give 64-byte records: 68 + 31*64 = 2052.
  char name[32];
  for (int i = 0; i < 31; ++i) {
    // A 29-digit name plus ";1" is 31 bytes, so the record is 33 + 31 = 64 bytes and needs no pad.
    std::snprintf(name, sizeof name, "%029d", i);
    ASSERT_EQ(image.IsoAddEntry(FileExtent(name, 1, 1000 + i, 1)), 1);
  }
  auto blocks = ReadStream(image, 0, {});
  // The root is the one directory here and fills two blocks, so its extent starts two blocks
  // before the end.
  uint32_t root = image.VolumeSpaceSize() - 2;
  const uint8_t* first = blocks[root].data();
  // Thirty records end at 68 + 1920 = 1988. The remaining 60 bytes cannot hold a 64-byte record,
  // so they stay zero and the 31st record opens the next block.
  size_t end = 68 + 30 * 64;
  EXPECT_EQ(first[end - 64], 64);
  EXPECT_TRUE(IsFilledWith(first + end, kBlock - end, 0));
  EXPECT_EQ(blocks[root + 1][0], 64);
  EXPECT_EQ(platform::Get32(first, 10), 2 * kBlock);  // "." data length covers both blocks
}

TEST(IsoImage, DirectoryRecordTimesCarryTheZoneOfTheDescriptor) {
  platform::VirtualClock clock(1700000000);
  platform::ScopedClock scoped(clock);
  // The zone is stored in steps of 15 minutes. -18001 seconds is just over 20 steps of 900, hence
  // -21 and not -20.
  SetZoneBiasForTest(-5 * 3600 - 1);  // rounds away from zero to -21 steps
  IsoImage image;
  // 2001-09-09 01:46:40 local
  ASSERT_EQ(image.IsoInit(0, 1000000000, 1), 1);
  ASSERT_EQ(image.IsoAddEntry(FileExtent("F", 1, 100, 1)), 1);
  auto blocks = ReadStream(image, 0, {});
  SetZoneBiasForTest(0);
  const uint8_t* pvd = blocks[16].data();
  // The zone byte comes right after the 16 digits of the creation time. It is signed, so it must
  // be cast before it is compared with a negative number.
  int8_t zone = static_cast<int8_t>(pvd[pvd::kCreationTime + 16]);
  EXPECT_EQ(zone, -21);
  EXPECT_EQ(static_cast<int8_t>(pvd[pvd::kRootRecord + 24]), zone);
  const uint8_t* root = blocks[platform::Get32(pvd, pvd::kRootRecord + 2)].data();
  // A record length of zero ends the walk, which works because the unused rest of the block is
  // zero. The walk covers the self and parent records as well as the file.
  for (size_t at = 0; root[at]; at += root[at]) {
    EXPECT_EQ(static_cast<int8_t>(root[at + 24]), zone);
    // The year is stored as an offset from 1900, so 2001 is 101. The entry times are already
    // local, so the bias changes the zone byte but leaves these six bytes as they are.
    const uint8_t want[6] = {101, 9, 9, 1, 46, 40};
    EXPECT_EQ(std::memcmp(root + at + 18, want, 6), 0);
  }
}

TEST(IsoImage, DirectoriesAndPathTablesStepOverExcludedRanges) {
  IsoImage image;
  // The descriptors end at 1020 and the path tables take 1021 and 1022. The merged range pushes
  // the root from 1023 to 1028, D1 follows at 1029, and the second range pushes D2 from 1030 to
  // 1035.
  ASSERT_EQ(image.IsoInit(1000, 1000000000, 1), 1);
  ASSERT_EQ(image.IsoAddExcludedRange(1025, 3), 1);
  ASSERT_EQ(image.IsoAddExcludedRange(1023, 2), 1);  // touches: merged into 1023..1027
  ASSERT_EQ(image.IsoAddExcludedRange(1030, 5), 1);
  ASSERT_EQ(image.IsoAddEntry(Dir("D1", 1, 2)), 1);
  ASSERT_EQ(image.IsoAddEntry(Dir("D2", 1, 3)), 1);
  auto blocks = ReadStream(image, 1000, {{1023, 5}, {1030, 5}});
  const uint8_t* pvd = blocks[1016].data();
  EXPECT_EQ(platform::Get32(pvd, pvd::kPathTableL), 1021u);
  EXPECT_EQ(platform::GetBe32(pvd, pvd::kPathTableM), 1022u);
  EXPECT_EQ(platform::Get32(pvd, pvd::kRootRecord + 2), 1028u);
  const uint8_t* root = blocks[1028].data();
  // D1's record is 33 + 2 bytes padded to 36, so D2's starts at 68 + 36. The location is at offset
  // 2 of a record.
  EXPECT_EQ(platform::Get32(root, 68 + 2), 1029u);       // D1
  EXPECT_EQ(platform::Get32(root, 68 + 36 + 2), 1035u);  // D2, past 1030..1034
  // Lookups use count because the map's index operator would insert the block and make it appear
  // to be present.
  EXPECT_EQ(blocks.count(1023) + blocks.count(1031), 0u);
  EXPECT_EQ(image.VolumeSpaceSize(), 1036u);
  EXPECT_EQ(blocks.rbegin()->first, 1035u);
}

// The stream is the same whatever the callers' read sizes; a directory split across calls
// continues where it stopped, and excluded blocks are skipped inside a call too.
TEST(IsoImage, StreamDoesNotDependOnReadSizes) {
  // Every image built here must carry the same recording time.
  platform::VirtualClock clock(1700000000);
  platform::ScopedClock scoped(clock);
  // The ASSERT macros return from the enclosing function, so the lambda must return void, and a
  // failure inside it does not stop the test itself.
  auto build = [](IsoImage& image) {
    ASSERT_EQ(image.IsoInit(50, 1000000000, 1), 1);
    // The image starts at 50, so the path tables are at 71 and 72, the root at 73 and DIR0 at 74.
    // The range 75 to 78 then falls between DIR0 and DIR1, which moves to 79.
    ASSERT_EQ(image.IsoAddExcludedRange(75, 4), 1);
    char name[16];
    for (uint32_t i = 0; i < 6; ++i) {
      std::snprintf(name, sizeof name, "DIR%u", i);
      ASSERT_EQ(image.IsoAddEntry(Dir(name, 1, 10 + i)), 1);
      for (uint32_t j = 0; j < 40; ++j) {
        std::snprintf(name, sizeof name, "FILE%02u.DAT", j);
        // The six directories reuse the blocks 1000 to 1039. This is accepted because a file's key
        // is a location and, unlike a directory key, may repeat.
        ASSERT_EQ(image.IsoAddEntry(FileExtent(name, 10 + i, 1000 + j, 77)), 1);
      }
    }
  };
  IsoImage reference_image;
  build(reference_image);
  std::vector<uint8_t> reference;
  for (const auto& [block, bytes] : ReadStream(reference_image, 50, {{75, 4}}))
    reference.insert(reference.end(), bytes.begin(), bytes.end());
  for (uint32_t step : {1u, 777u, 2048u, 4097u, 64u * 2048u}) {
    SCOPED_TRACE(step);
    IsoImage image;
    build(image);
    std::vector<uint8_t> stream(64 * kBlock);
    uint32_t length = static_cast<uint32_t>(stream.size());
    ASSERT_EQ(image.IsoRead(stream.data(), &length, 1), 1);
    stream.resize(length);
    std::vector<uint8_t> chunk(step);
    for (;;) {
      length = step;
      ASSERT_EQ(image.IsoRead(chunk.data(), &length, 0), 1);
      stream.insert(stream.end(), chunk.begin(), chunk.begin() + length);
      if (length < step) break;
    }
    EXPECT_TRUE(stream == reference) << stream.size() << " vs " << reference.size();
  }
}

TEST(IsoImage, RefusedEntriesAndReads) {
  IsoImage image;
  EXPECT_EQ(image.IsoAddEntry(Dir("D", 1, 2)), 0);  // before IsoInit
  ASSERT_EQ(image.IsoInit(0, 1000000000, 1), 1);
  EXPECT_EQ(image.IsoAddEntry(Dir("D", 99, 2)), 0);           // unknown parent
  EXPECT_EQ(image.IsoAddEntry(FileExtent("F", 99, 5, 1)), 0);
  IsoEntry long_name = Dir("x", 1, 3);
  // Thirty-one bytes are one more than kIsoNameMax. The last byte of the array is still zero, so
  // the name is refused for its length and not for a missing terminator.
  std::memset(long_name.name, 'N', 31);
  EXPECT_EQ(image.IsoAddEntry(long_name), 0);
  EXPECT_EQ(image.IsoAddEntry(Dir("", 1, 3)), 0);
  EXPECT_EQ(image.IsoAddEntry(Dir(".", 1, 1)), 1);  // the root's key: accepted, no change
  ASSERT_EQ(image.IsoAddEntry(Dir("A", 1, 2)), 1);
  ASSERT_EQ(image.IsoAddEntry(Dir("B", 2, 3)), 1);
  // A second directory with a key already in the tree would make A its own ancestor.
  EXPECT_EQ(image.IsoAddEntry(Dir("C", 3, 2)), 0);
  // Twenty blocks are one short of the 16 + 5 that a restarting call has to deliver. The call
  // fails and reports a length of zero.
  std::vector<uint8_t> buffer(20 * kBlock);
  uint32_t length = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(image.IsoRead(buffer.data(), &length, 1), 0);  // no room for the descriptors
  EXPECT_EQ(length, 0u);
  // An excluded range over the descriptors cannot be written around.
  ASSERT_EQ(image.IsoAddExcludedRange(18, 1), 1);
  buffer.resize(32 * kBlock);
  length = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(image.IsoRead(buffer.data(), &length, 1), 0);
}

TEST(IsoImage, CollidingNamesBecomeUniqueWithinTheirDirectory) {
  IsoImage image;
  ASSERT_EQ(image.IsoInit(0, 1000000000, 1), 1);
  ASSERT_EQ(image.IsoAddEntry(Dir("SUB", 1, 2)), 1);
  struct Case { uint32_t parent; const char* name; };
  // This name is exactly 30 bytes, so a suffix cannot be appended. The number it already ends with
  // is counted up instead, from 1234 to 1235 and 1236. The short name "plain" has room and becomes
  // "plain~0001". The copy under parent 2 belongs to another directory and does not use up a
  // number in the root.
  const Case adds[] = {{1, "ABCDEFGHIJKLMNOPQRSTU~1234.TXT"}, {1, "ABCDEFGHIJKLMNOPQRSTU~1234.TXT"},
                       {1, "ABCDEFGHIJKLMNOPQRSTU~1234.TXT"}, {2, "ABCDEFGHIJKLMNOPQRSTU~1234.TXT"},
                       {1, "plain"}, {1, "plain"}};
  // Each entry is marked as the last extent of its file, so a repeated name starts a new file
  // rather than continuing the previous one.
  for (const Case& c : adds) ASSERT_EQ(image.IsoAddEntry(FileExtent(c.name, c.parent, 9, 1)), 1);
  ASSERT_EQ(image.IsoAddEntry(Dir("SUB", 1, 3)), 1);
  auto blocks = ReadStream(image, 0, {});
  std::vector<std::string> names;
  // The root is the first directory extent: locations come from the "." record of the PVD.
  const uint8_t* root = blocks[platform::Get32(blocks[16].data(), pvd::kRootRecord + 2)].data();
  for (size_t at = 68; root[at]; at += root[at])
    names.emplace_back(reinterpret_cast<const char*>(root + at + 33), root[at + 32]);
  // The order is bytewise, so capitals come before lower case, and a name comes before a longer
  // one that begins with it.
  const std::vector<std::string> want = {
      "ABCDEFGHIJKLMNOPQRSTU~1234.TXT;1", "ABCDEFGHIJKLMNOPQRSTU~1235.TXT;1",
      "ABCDEFGHIJKLMNOPQRSTU~1236.TXT;1", "SUB", "SUB~0001", "plain;1", "plain~0001;1"};
  EXPECT_EQ(names, want);
}

// ---- Whole images read by independent tools ----

std::string TempDir() {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  // The process id keeps test processes that run at the same time out of each other's directory,
  // which matters because TearDown deletes it with everything inside.
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") /
                              ("iso_image_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

// A disc image with file data already in place (as the UDF volume holds it) and the ISO image
// written as a later session at block kSession.
class IsoDiscImage : public ::testing::Test {
 protected:
  // The blocks below this number hold the first session and the file data. A tool that ignored the
  // session start would find the first session's empty tree instead.
  static constexpr uint32_t kSession = 3000;

  struct Placed {
    std::string path;  // ISO path without ";1"
    std::vector<uint8_t> bytes;
  };

  void SetUp() override {
    SetZoneBiasForTest(3600);
    dir_ = TempDir();
    image_path_ = dir_ + "/bs2048-iso-session3000.img";
  }
  void TearDown() override {
    // The bias outlives the fixture, so it is put back to zero for the tests that run afterwards.
    SetZoneBiasForTest(0);
    std::filesystem::remove_all(dir_);
  }

  // Adds a file whose data lies in `extents` (block, bytes) and writes that data to the disc.
  void AddFile(uint32_t parent, const std::string& iso_dir, const char* name,
               const std::vector<std::pair<uint32_t, uint32_t>>& extents, uint32_t seed) {
    Placed placed{iso_dir + "/" + name, {}};
    for (size_t i = 0; i < extents.size(); ++i) {
      auto [block, size] = extents[i];
      // Each extent gets its own seed, so extents that are swapped or repeated show up as a
      // content difference.
      auto data = Pattern(size, seed + static_cast<uint32_t>(i));
      for (uint32_t off = 0; off < size; off += kBlock) {
        auto& dst = disc_[block + off / kBlock];
        // The block is zeroed first because the last one is usually partly filled: 37 blocks plus
        // 123 bytes occupy 38 blocks, and the last of them carries 123 bytes of data.
        dst.assign(kBlock, 0);
        std::memcpy(dst.data(), data.data() + off, std::min<uint32_t>(kBlock, size - off));
      }
      placed.bytes.insert(placed.bytes.end(), data.begin(), data.end());
      // An empty file is still passed as one extent, with size 0 and location 0, because its entry
      // is what creates the record.
      ASSERT_EQ(image_.IsoAddEntry(FileExtent(name, parent, size ? block : 0, size,
                                              i + 1 == extents.size())), 1);
    }
    files_.push_back(std::move(placed));
  }

  // An earlier session with an empty ISO tree at block 0 makes the file a disc image that the
  // tools take as written; they must find the tree at the session the test names.
  void WriteDisc(const std::vector<std::pair<uint32_t, uint32_t>>& excluded,
                 bool first_session = true) {
    // The first session covers blocks 0 to 23 (16 + 5 + 2 + 1) and overwrites whatever the test
    // placed there, so a test that uses those blocks has to pass false.
    if (first_session) {
      IsoImage first;
      EXPECT_EQ(first.IsoInit(0, 1600000000, 1), 1);
      EXPECT_EQ(first.IsoSetVolumeId("FIRST_SESSION"), 1);
      for (auto& [block, bytes] : ReadStream(first, 0, {})) disc_[block] = bytes;
    }
    for (auto& [block, bytes] : ReadStream(image_, kSession, excluded)) disc_[block] = bytes;
    // Filling the ranges with a pattern after the stream is written means that a directory or path
    // table placed inside one would read back as garbage.
    for (auto [first, count] : excluded)  // the caller's own blocks (anchors in the bridge)
      for (uint32_t b = first; b < first + count; ++b) disc_[b].assign(kBlock, 0xA5);
    std::ofstream out(image_path_, std::ios::binary | std::ios::trunc);
    uint32_t end = disc_.rbegin()->first + 1;
    std::vector<uint8_t> zero(kBlock, 0);
    // Blocks that nobody placed are written as zeros, so that block n lies at byte n * 2048 of the
    // file, as the tools expect.
    for (uint32_t b = 0; b < end; ++b) {
      auto it = disc_.find(b);
      out.write(reinterpret_cast<const char*>(it == disc_.end() ? zero.data() : it->second.data()),
                kBlock);
    }
  }

  IsoImage image_;
  std::string dir_, image_path_;
  std::map<uint32_t, std::vector<uint8_t>> disc_;
  std::vector<Placed> files_;
};

TEST_F(IsoDiscImage, ToolsListTheTreeAndExtractEveryFileByteForByte) {
  if (!HaveTool("isoinfo") || !HaveTool("xorriso")) GTEST_SKIP() << "isoinfo or xorriso missing";
  // In absolute blocks these are 3240 to 3256, 3481 to 3512 and 3993 to 4002.
  const std::vector<std::pair<uint32_t, uint32_t>> excluded = {
      {kSession + 240, 17}, {kSession + 481, 32}, {kSession + 993, 10}};
  ASSERT_EQ(image_.IsoInit(kSession, 1600000000, 1), 1);
  ASSERT_EQ(image_.IsoSetVolumeId("QUILLON_TEST"), 1);
  for (auto [first, count] : excluded) ASSERT_EQ(image_.IsoAddExcludedRange(first, count), 1);

  ASSERT_EQ(image_.IsoAddEntry(Dir("Docs", 1, 2)), 1);
  ASSERT_EQ(image_.IsoAddEntry(Dir("Nested", 2, 3)), 1);
  ASSERT_EQ(image_.IsoAddEntry(Dir("Deeper", 3, 4)), 1);
  AddFile(1, "", "empty.txt", {{0, 0}}, 1);
  AddFile(1, "", "one_block.bin", {{300, kBlock}}, 2);
  AddFile(2, "/Docs", "many_blocks.dat", {{310, 37 * kBlock + 123}}, 3);
  AddFile(3, "/Docs/Nested", "A_rather_long_file_name_30.txt", {{360, 4000}}, 4);
  AddFile(4, "/Docs/Nested/Deeper", "three_extents.bin",
          {{400, 8 * kBlock}, {500, 5 * kBlock}, {600, 1000}}, 5);
  AddFile(4, "/Docs/Nested/Deeper", "x", {{700, 1}}, 6);
  // Enough directories to push the extents across every excluded range.
  for (uint32_t i = 0; i < 1100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "D%04u", i);
    // The keys run from 100 to 1199, clear of the keys 1 to 4 used above. Each directory takes at
    // least one block, so 1100 of them reach beyond the last range, which ends at offset 1002 from
    // the session start.
    ASSERT_EQ(image_.IsoAddEntry(Dir(name, 2, 100 + i)), 1);
    if (i % 100 == 0) AddFile(100 + i, std::string("/Docs/") + name, "f", {{800 + i, 100}}, 7 + i);
  }
  WriteDisc(excluded);
  // 4003 is the first block after the last range, so a larger size shows that the layout crossed
  // all three.
  ASSERT_GT(image_.VolumeSpaceSize(), kSession + 1003);

  std::string at = " -T " + std::to_string(kSession);
  std::string listing = RunTool("isoinfo -i " + image_path_ + at + " -f 2>&1");
  for (const Placed& f : files_) EXPECT_NE(listing.find(f.path + ";1\n"), std::string::npos) << f.path;
  EXPECT_NE(listing.find("/Docs/Nested/Deeper\n"), std::string::npos);
  EXPECT_NE(listing.find("/Docs/D1099\n"), std::string::npos);
  EXPECT_NE(RunTool("isoinfo -d -i " + image_path_ + at).find("Volume id: QUILLON_TEST"),
            std::string::npos);

  std::string xls = RunTool("xorriso -indev " + image_path_ + " -load sbsector " +
                            std::to_string(kSession) + " -find / -exec lsdl 2>/dev/null");
  for (const Placed& f : files_) {
    SCOPED_TRACE(f.path);
    // xorriso shows paths without the version suffix, whereas isoinfo prints it and needs it to
    // find a file, hence the ";1" in the calls to isoinfo.
    EXPECT_NE(xls.find("'" + f.path + "'"), std::string::npos);
    std::string iso_data = RunTool("isoinfo -i " + image_path_ + at + " -x '" + f.path + ";1'");
    EXPECT_TRUE(std::vector<uint8_t>(iso_data.begin(), iso_data.end()) == f.bytes)
        << "isoinfo gave " << iso_data.size() << " bytes";
  }
  std::string out = dir_ + "/x";
  // This reads the tree a second time with a different implementation and restores it under one
  // directory, so an image that just one of the tools can read still fails.
  RunTool("xorriso -indev " + image_path_ + " -load sbsector " + std::to_string(kSession) +
      " -osirrox on -extract / " + out + " >/dev/null 2>&1");
  for (const Placed& f : files_) {
    SCOPED_TRACE(f.path);
    std::ifstream in(out + f.path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, f.bytes);
  }
}

TEST_F(IsoDiscImage, UnrecordedExtentReadsAsZeros) {
  if (!HaveTool("isoinfo")) GTEST_SKIP() << "isoinfo missing";
  ASSERT_EQ(image_.IsoInit(kSession, 1600000000, 1), 1);
  // Blocks 20 to 22 lie inside the area a first session would occupy, which is one reason
  // WriteDisc is told to leave that session out.
  AddFile(1, "", "written", {{0 + 20, 3 * kBlock}}, 1);
  // The entry names no usable location and its length is not a whole number of blocks: 5 * 2048 +
  // 7 = 10247 bytes, so six blocks have to read as zeros.
  IsoEntry presized = FileExtent("presized", 1, 0, 5 * kBlock + 7);
  presized.unrecorded = 1;
  ASSERT_EQ(image_.IsoAddEntry(presized), 1);
  // What a record pointing at the start of the medium would show instead of zeros.
  for (uint32_t b = 0; b < 16; ++b) disc_[b].assign(kBlock, 0xEE);
  WriteDisc({}, false);
  std::string at = " -T " + std::to_string(kSession);
  std::string data = RunTool("isoinfo -i " + image_path_ + at + " -x '/presized;1'");
  ASSERT_EQ(data.size(), 5 * kBlock + 7);
  EXPECT_TRUE(IsFilledWith(data.data(), data.size(), 0));
  std::string written = RunTool("isoinfo -i " + image_path_ + at + " -x '/written;1'");
  // The presized file was added without AddFile, so index 0 is the written file. It shows that a
  // recorded extent in the same image still leads to its own data.
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), files_[0].bytes);
}

}  // namespace
}  // namespace udf::iso
