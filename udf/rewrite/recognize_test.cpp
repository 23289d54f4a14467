// Recognition of rewritable volumes on images made by mkudffs at test time, intact and damaged.
#include "udf/rewrite/recognize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/descriptors.h"
#include "udf/common/test_support.h"

namespace udf::rewrite {
namespace {

// At 2048 bytes a block this is 40,960,000 bytes. With last_block at 20000 the four anchor places
// are blocks 256, 19999, 19743 and 512. All are usable, so one image size can exercise the whole
// search order.
constexpr uint32_t kBlocks = 20000;

// The directory is created on demand, and /tmp stands in when the variable is unset or mkdir
// fails. The path is single-quoted for the shell, so spaces in it survive.
std::string TempDir() {
  const char* dir = std::getenv("QUILLON_TEST_TMP");
  std::string path = dir ? dir : "/tmp";
  std::string mk = "mkdir -p '" + path + "'";
  if (std::system(mk.c_str()) != 0) return "/tmp";
  return path;
}

// The shell's exit status is 0 only when the command is found. Callers use this to skip, so a
// machine without udftools does not report failures.
bool HaveMkudffs() { return std::system("command -v mkudffs >/dev/null 2>&1") == 0; }

// Makes an image with mkudffs; returns its path, or "" when that failed.
std::string MakeImage(const std::string& media, const std::string& revision,
                      const std::string& what = "empty") {
  // Media, revision and `what` all go into the name, for example "bs2048-cdrw-udf1.50-empty.img".
  // Equal arguments give the same path, and the image is then made anew.
  std::string path = TempDir() + "/bs2048-" + media + "-udf" + revision + "-" + what + ".img";
  // mkudffs with --new-file refuses a file that already exists, so an image left by an earlier run
  // has to go first.
  std::remove(path.c_str());
  std::string cmd = "mkudffs --media-type=" + media + " --udfrev=" + revision + " --blocksize=2048" +
                    " --new-file '" + path + "' " + std::to_string(kBlocks) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? path : "";
}

// The free block count that udfinfo reports for an image, or -1.
long UdfinfoFreeBlocks(const std::string& path) {
  std::string cmd = "udfinfo '" + path + "' 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return -1;
  // Stays -1 when udfinfo cannot read the image or prints no "freeblocks=" line. The prefix is 11
  // characters, so the number is parsed from offset 11.
  long free_blocks = -1;
  char line[256];
  while (std::fgets(line, sizeof line, pipe))
    if (std::strncmp(line, "freeblocks=", 11) == 0) free_blocks = std::atol(line + 11);
  pclose(pipe);
  return free_blocks;
}

// An image held in memory, so tests can damage blocks.
class MemorySource : public BlockSource {
 public:
  // Takes a copy, so damage done by one test never reaches the image shared by the suite. An empty
  // image is refused, and last_block is computed from the size, whatever the caller's geometry
  // says.
  bool Load(const std::vector<uint8_t>& image, const MediaGeometry& geometry) {
    if (image.empty()) return false;
    bytes = image;
    geometry_ = geometry;
    geometry_.last_block = static_cast<uint32_t>(bytes.size() / geometry.block_size);
    return true;
  }
  const MediaGeometry& Geometry() const override { return geometry_; }
  // All or nothing: a read that passes the end of the image fails and leaves the buffer untouched.
  // The products are 64-bit, so a wild block number from a damaged descriptor cannot wrap round
  // into the image.
  bool Read(uint32_t block, uint32_t count, uint8_t* buffer) override {
    uint64_t size = static_cast<uint64_t>(count) * geometry_.block_size;
    uint64_t at = static_cast<uint64_t>(block) * geometry_.block_size;
    if (at + size > bytes.size()) return false;
    std::memcpy(buffer, bytes.data() + at, size);
    return true;
  }
  // No bounds check: the block must lie inside the image. The 2048 matches the --blocksize given
  // to mkudffs, and the pointer holds only until `bytes` is replaced.
  uint8_t* Block(uint32_t block) { return bytes.data() + static_cast<size_t>(block) * 2048; }
  // Recomputes the tag of the descriptor at `block` after a test changed its bytes.
  void Retag(uint32_t block, uint32_t location) {
    uint8_t* d = Block(block);
    // The tag is 16 bytes and its CRC covers the length stored in it. That length must stay at or
    // below 2032 for the sum to end inside the block. Tag identifier, version and serial are
    // carried over as they stand.
    size_t length = 16 + platform::Get16(d, tag_off::kCrcLength);
    ASSERT_TRUE(MakeDescriptorTag(d, length, platform::Get16(d, 0), platform::Get16(d, 2),
                                  platform::Get16(d, 6), location));
  }
  // The block of the first descriptor with tag `id` in [from, from + count).
  uint32_t Find(uint32_t from, uint32_t count, uint16_t id) {
    // The location stored in the tag must equal the block as well, which rules out chance matches
    // of the id. Descriptors whose tags state partition-relative locations are therefore not found
    // this way.
    for (uint32_t b = from; b < from + count; ++b)
      if (platform::Get16(Block(b), 0) == id && platform::Get32(Block(b), 12) == b) return b;
    // Zero means not found, which is why callers assert that the result is not 0 before they edit
    // the block.
    return 0;
  }
  // Public so that a test can save the whole image and put it back between cases. A saved copy has
  // the same size, so last_block stays right.
  std::vector<uint8_t> bytes;

 private:
  MediaGeometry geometry_;
};

// One row of the table: what to make, how to present the medium, and what recognition must find.
// In the rows below, revisions 2.00 and 2.01 are expected read-only unless the medium is optical
// RAM.
struct ImageCase {
  const char* media;
  const char* revision;
  bool optical_ram;
  uint16_t expected_revision;
  bool read_only;
  size_t sparing_tables;
};

class RecognizeImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(RecognizeImages, AcceptedWithMatchingSpace) {
  if (!HaveMkudffs()) GTEST_SKIP() << "udftools not installed";
  const ImageCase& c = GetParam();
  std::string path = MakeImage(c.media, c.revision);
  ASSERT_FALSE(path.empty());
  ImageFileSource source;
  MediaGeometry geometry;
  // The packet size comes from the caller and not from the image: 16 blocks for the optical RAM
  // rows, 32 for the others, hard disk images included.
  geometry.packet_blocks = c.optical_ram ? 16 : 32;
  geometry.optical_ram = c.optical_ram;
  ASSERT_TRUE(source.Open(path, geometry));
  RewriteVolume v;
  v.source = &source;
  bool accepted = false;
  ASSERT_TRUE(Recognize(&v, &accepted));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(v.udf_revision, c.expected_revision);
  EXPECT_EQ(v.space.read_only, c.read_only);
  EXPECT_EQ(v.content_read_only, c.read_only);
  // Independent of read_only: even the rows expected to be read-only must report a writable space.
  // Code that wants to write has to look at both flags, as RecoverTree does.
  EXPECT_TRUE(v.space.writable);
  // A fresh image has a closed integrity descriptor, so the recovery walk is not taken and the
  // free count below comes from the bitmap alone.
  EXPECT_EQ(v.lvid_state, kLvidClose);
  EXPECT_FALSE(v.own_implementation);
  EXPECT_EQ(v.lvid_dirs, 1u);
  EXPECT_EQ(v.sparing_tables.size(), c.sparing_tables);
  ASSERT_NE(FindPartition(&v.space, 0), nullptr);
  Partition* p = FindPartition(&v.space, 0);
  // udfinfo gives a count that does not depend on this reader. When it cannot be run the helper
  // returns -1 and this check fails.
  EXPECT_EQ(static_cast<long>(p->free), UdfinfoFreeBlocks(path));
  EXPECT_LT(v.space.highest_used_block, 256u);  // the root's structures only
  EXPECT_EQ(v.space.formatted_up_to, kFullyFormatted);  // nothing to zero-fill
  if (c.sparing_tables) {
    EXPECT_FALSE(p->sparing.empty());
    EXPECT_EQ(v.sparing_sequence, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mkudffs, RecognizeImages,
    ::testing::Values(ImageCase{"cdrw", "1.50", false, 0x0150, false, 2},
                      ImageCase{"cdrw", "2.00", false, 0x0200, true, 2},
                      ImageCase{"cdrw", "2.01", false, 0x0201, true, 2},
                      ImageCase{"dvdram", "2.00", true, 0x0200, false, 0},
                      ImageCase{"dvdram", "2.01", true, 0x0201, false, 0},
                      ImageCase{"hd", "1.02", false, 0x0102, false, 0},
                      ImageCase{"hd", "1.50", false, 0x0150, false, 0},
                      ImageCase{"hd", "2.01", false, 0x0201, true, 0}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "cdrw1.50" becomes
      // "cdrw1_50".
      std::string name = std::string(info.param.media) + info.param.revision;
      for (char& ch : name)
        if (ch == '.') ch = '_';
      return name;
    });

// A CD-RW image of UDF 1.50 with sparable partition, loaded into memory to be damaged.
class DamagedImage : public ::testing::Test {
 protected:
  // The image is made once and kept for the suite, since running mkudffs for each test would be
  // slow. On failure `image_` stays null, and SetUp turns that into a failed test.
  static void SetUpTestSuite() {
    if (!HaveMkudffs()) return;
    std::string path = MakeImage("cdrw", "1.50");
    // Opened at the end, so tellg gives the file size before the seek back to the start. An empty
    // path from a failed MakeImage fails to open here.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return;
    image_ = new std::vector<uint8_t>(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(image_->data()), static_cast<std::streamsize>(image_->size()));
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }
  void SetUp() override {
    if (!HaveMkudffs()) GTEST_SKIP() << "udftools not installed";
    ASSERT_NE(image_, nullptr);
    ASSERT_TRUE(source.Load(*image_, MediaGeometry{}));
    diag.Publish();
  }
  static inline std::vector<uint8_t>* image_ = nullptr;
  // The returned verdict is `accepted`, as Recognize itself returns true even for a volume it
  // declines. Policies must be set on `v` before the call. Use a new volume for each run, because
  // results are read into it.
  bool Run(RewriteVolume* v) {
    v->source = &source;
    v->space.trace = DiagOpenWindow(kUdfTraceWindowName);
    bool accepted = false;
    EXPECT_TRUE(Recognize(v, &accepted));
    return accepted;
  }
  std::string Trace() { return diag.Text(diag.names().size()); }
  uint32_t Last() { return source.Geometry().last_block; }
  MemorySource source;
  test::FakeDiag diag;
};

TEST_F(DamagedImage, AnchorsAreTriedInOrder) {
  {
    RewriteVolume v;
    ASSERT_TRUE(Run(&v));
    EXPECT_EQ(v.anchor_block, 256u);
    EXPECT_NE(Trace().find("duplicate sparing table skipped."), std::string::npos);
  }
  // Zeroes leave no valid tag, so the search passes on to the second place, the block before
  // last_block.
  std::memset(source.Block(256), 0, 2048);
  {
    RewriteVolume v;
    ASSERT_TRUE(Run(&v));
    EXPECT_EQ(v.anchor_block, Last() - 1);
  }
  std::memcpy(source.Block(512), source.Block(Last() - 1), 2048);
  // The copied tag still states its old block. Without a new tag for 512 the location check would
  // refuse the copy.
  source.Retag(512, 512);
  std::memset(source.Block(Last() - 1), 0, 2048);
  // Both places near the end are tried before 512, so both must be empty for the last place to be
  // reached.
  std::memset(source.Block(Last() - 257), 0, 2048);
  {
    RewriteVolume v;
    ASSERT_TRUE(Run(&v));
    EXPECT_EQ(v.anchor_block, 512u);
  }
  std::memset(source.Block(512), 0, 2048);
  {
    RewriteVolume v;
    EXPECT_FALSE(Run(&v));
  }
}

TEST_F(DamagedImage, DamagedMainSequenceFallsBackToTheReserve) {
  RewriteVolume first;
  ASSERT_TRUE(Run(&first));
  uint32_t lvd = source.Find(first.main_vds.block, 16, kTagLvd);
  ASSERT_NE(lvd, 0u);
  // Byte 300 lies under the descriptor's CRC, and XOR with a nonzero value always changes it.
  // Retag is left out on purpose, so the tag check fails.
  source.Block(lvd)[300] ^= 0x55;  // the CRC no longer matches
  RewriteVolume v;
  ASSERT_TRUE(Run(&v));
  // Two tables and one partition, not more: ReadStructures drops what the main sequence had
  // delivered before it reads the reserve, otherwise entries could pile up.
  EXPECT_EQ(v.sparing_tables.size(), 2u);
  EXPECT_EQ(v.space.partitions.size(), 1u);
  uint32_t reserve_lvd = source.Find(first.reserve_vds.block, 16, kTagLvd);
  source.Block(reserve_lvd)[300] ^= 0x55;
  RewriteVolume none;
  EXPECT_FALSE(Run(&none));
}

TEST_F(DamagedImage, RevisionWindowAndVirtualMaps) {
  RewriteVolume first;
  ASSERT_TRUE(Run(&first));
  uint32_t iuvd = source.Find(first.main_vds.block, 16, kTagIuvd);
  uint32_t lvd = source.Find(first.main_vds.block, 16, kTagLvd);
  uint32_t reserve_lvd = source.Find(first.reserve_vds.block, 16, kTagLvd);
  ASSERT_NE(iuvd, 0u);
  // With the window at 0x0102 to 0x0201, the first two cases fall just outside either end or above
  // it, the third lifts the limit by policy, and the last sits on the lower bound.
  struct Case { uint16_t revision; long any; bool accepted; } cases[] = {
      {0x0250, 0, false}, {0x0101, 0, false}, {0x0250, 1, true}, {0x0102, 0, true},
  };
  for (const Case& c : cases) {
    // The sparable map comes first in this sequence and says the revision as well.
    platform::Put16(source.Block(iuvd), 20 + 24, c.revision);
    source.Retag(iuvd, iuvd);
    // The partition maps start at byte 440, the map's identifier 4 bytes into the map, and its
    // suffix with the revision 24 bytes into that: byte 468.
    platform::Put16(source.Block(lvd), 440 + 4 + 24, c.revision);
    source.Retag(lvd, lvd);
    RewriteVolume v;
    v.policy.mount_any_version = c.any;
    EXPECT_EQ(Run(&v), c.accepted) << std::hex << c.revision;
    // The revision is read even when the volume is declined, which shows that the refusal came
    // from the window and not from a failed read.
    EXPECT_EQ(v.udf_revision, c.revision);
  }
  // Both sequences are changed, or the fallback to the reserve would still find the sparable map.
  for (uint32_t b : {lvd, reserve_lvd}) {
    // Offset 5 skips the identifier's flags byte. The name has 22 characters, and the explicit
    // zero fills the 23-byte field, so nothing of the old name remains.
    std::memcpy(source.Block(b) + 440 + 5, "*UDF Virtual Partition\0", 23);
    source.Retag(b, b);
  }
  RewriteVolume v;
  EXPECT_FALSE(Run(&v));
  EXPECT_NE(Trace().find("Not expecting a VAT"), std::string::npos);
}

TEST_F(DamagedImage, ShortReserveSequenceMountsReadOnly) {
  // Byte 24 of the anchor holds the length of the reserve extent. Eight blocks are half the 16 the
  // standard asks for. The main sequence is intact, so the volume is still accepted, only without
  // writing.
  platform::Put32(source.Block(256), 24, 8 * 2048);
  source.Retag(256, 256);
  RewriteVolume v;
  ASSERT_TRUE(Run(&v));
  EXPECT_FALSE(v.space.writable);
}

TEST_F(DamagedImage, ExclusionListsMakeForeignWritersReadOnly) {
  // Entries are separated by commas and compared with the writer's identifier. A lone "*" matches
  // every writer, but as one entry among others it does not, as the last case shows.
  struct Case { const char* list; bool read_only; } cases[] = {
      {"", false}, {"*Other", false}, {"*Other,*Linux UDFFS", true}, {"*", true},
      {"*Other,*", false},
  };
  for (const Case& c : cases) {
    RewriteVolume v;
    v.policy.exclude_udf15 = c.list;
    v.policy.exclude_udf2 = "*";  // another revision's list has no say
    ASSERT_TRUE(Run(&v));
    EXPECT_EQ(v.space.read_only, c.read_only) << c.list;
  }
}

// Damage inside the descriptors themselves (with tags made valid again, so that the readers
// get past the tag check) is answered, never a crash or a read beyond a buffer.
TEST_F(DamagedImage, DamagedDescriptorsAreAnswered) {
  RewriteVolume first;
  ASSERT_TRUE(Run(&first));
  std::vector<uint32_t> blocks;
  for (uint32_t b = first.main_vds.block; b < first.main_vds.block + 16; ++b)
    if (platform::Get16(source.Block(b), 0) != 0) blocks.push_back(b);
  blocks.push_back(first.integrity.block);
  Partition* p = FindPartition(&first.space, 0);
  // The file set and the root entry are located relative to the partition, so its start is added.
  // The sequences and sparing tables already have absolute blocks.
  blocks.push_back(p->start + first.file_set.block);
  blocks.push_back(p->start + first.root_icb.block);
  blocks.push_back(first.sparing_tables[0].extent.block);
  std::vector<uint8_t> original = source.bytes;
  // A fixed seed makes every run produce the same damage, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 150; ++round) {
    // Each round starts from the intact image, so damage does not build up over the 150 rounds.
    source.bytes = original;
    uint32_t block = blocks[next() % blocks.size()];
    // One to four bytes at offsets 16 to 515 are replaced, which leaves the tag itself alone. The
    // value is taken from bit 8 upward because the lowest bits of this kind of generator repeat
    // quickly.
    for (int flips = 1 + next() % 4; flips > 0; --flips)
      source.Block(block)[16 + next() % 500] = static_cast<uint8_t>(next() >> 8);
    if (platform::Get16(source.Block(block), 10) <= 2048 - 16) source.Retag(block, block);
    RewriteVolume v;
    // The verdict is ignored, since either answer is right for random damage. Run still expects
    // Recognize to return true.
    Run(&v);
  }
}

TEST_F(DamagedImage, NewerSparingTableReplacesTheOlder) {
  RewriteVolume first;
  ASSERT_TRUE(Run(&first));
  ASSERT_EQ(first.sparing_tables.size(), 2u);
  uint32_t second = first.sparing_tables[1].extent.block;
  // The first entry now maps the partition's last packet (one that nothing uses).
  const uint32_t last_packet = (FindPartition(&first.space, 0)->length / 32 - 1) * 32;
  // Byte 52 holds the table's sequence number. With 1 written here the volume reports 2, where the
  // untouched tables give 1, so this copy must win over the first.
  platform::Put32(source.Block(second), 52, 1);
  // The packet is rounded down to whole packets: a partition of 19000 blocks has 593, so the last
  // one starts at 592 * 32 = 18944.
  platform::Put32(source.Block(second), 56, last_packet);
  source.Retag(second, second);
  RewriteVolume v;
  ASSERT_TRUE(Run(&v));
  EXPECT_EQ(v.sparing_sequence, 2u);
  EXPECT_EQ(FindPartition(&v.space, 0)->sparing[0].original, last_packet);
  // A table claiming more entries than its size allows is damage.
  platform::Put16(source.Block(second), 48, 0xFFFF);
  // The tag is made valid again so that the entry count is what gets refused. 65535 entries of 8
  // bytes would need 524,280 bytes. The intact first table does not rescue the mount.
  source.Retag(second, second);
  RewriteVolume bad;
  EXPECT_FALSE(Run(&bad));
}

// Sets the revision that an image's identifiers state (implementation use descriptor and the
// sparable map of the main sequence).
void SetRevision(MemorySource* source, const RewriteVolume& read, uint16_t revision) {
  uint32_t iuvd = source->Find(read.main_vds.block, 16, kTagIuvd);
  uint32_t lvd = source->Find(read.main_vds.block, 16, kTagLvd);
  ASSERT_NE(iuvd, 0u);
  ASSERT_NE(lvd, 0u);
  // The identifier starts at byte 20 and its suffix, which opens with the revision, 24 bytes
  // later. Only the main sequence is edited; it is read first, so the reserve has no say while the
  // main one is intact.
  platform::Put16(source->Block(iuvd), 20 + 24, revision);
  source->Retag(iuvd, iuvd);
  platform::Put16(source->Block(lvd), 440 + 4 + 24, revision);
  source->Retag(lvd, lvd);
}

TEST_F(DamagedImage, IntegrityThatNoLongerDescribesTheVolumeIsOpen) {
  RewriteVolume first;
  ASSERT_TRUE(Run(&first));
  EXPECT_EQ(first.lvid_state, kLvidClose);
  uint32_t lvid = first.integrity.block;
  platform::Put64(source.Block(lvid), 40, 0);  // the root's unique id 0 is at or above it
  source.Retag(lvid, lvid);
  RewriteVolume stale;
  ASSERT_TRUE(Run(&stale));
  // The descriptor on the medium still says closed. The state is changed after reading, because a
  // next id that is already in use proves the record out of date.
  EXPECT_EQ(stale.lvid_state, kLvidOpen);
  EXPECT_GT(stale.next_unique_id, 0u);
  // Byte 28 is the integrity type. Here the medium itself says open, and the volume must still be
  // accepted after the whole tree has been read.
  platform::Put32(source.Block(lvid), 28, kLvidOpen);
  source.Retag(lvid, lvid);
  RewriteVolume open;
  ASSERT_TRUE(Run(&open));
  EXPECT_NE(Trace().find("Recovery mount"), std::string::npos);
}

// A CD-RW image with a DVD-Video and a DVD-VR directory written by udftools' wrudf (whose
// mkdir also enters the new directory).
class WrittenImage : public DamagedImage {
 protected:
  static void SetUpTestSuite() {
    // A nonzero status means that one of the tools is missing. `written_` then stays null, and
    // SetUp skips the tests.
    if (std::system("command -v mkudffs >/dev/null 2>&1 && command -v wrudf >/dev/null 2>&1"))
      return;
    std::string dir = TempDir() + "/wrudf-src";
    std::string path = MakeImage("cdrw", "1.50", "wrudf-dvd-dirs");
    // The first file is "hello" and a newline, 6 bytes, which a test checks later. Since mkdir
    // enters the new directory, each cp lands inside it, and "cdc /" returns to the root before
    // the second mkdir.
    std::string cmd = "mkdir -p '" + dir + "' && cd '" + dir +
                      "' && printf 'hello\\n' > VR_MANGR.IFO && printf 'x' > VIDEO_TS.IFO && "
                      "printf 'y\\nmkdir DVD_RTAV\\ncp VR_MANGR.IFO VR_MANGR.IFO\\ncdc /\\n"
                      "mkdir VIDEO_TS\\ncp VIDEO_TS.IFO VIDEO_TS.IFO\\nquit\\n' | wrudf '" + path +
                      "' >/dev/null 2>&1";
    if (path.empty() || std::system(cmd.c_str()) != 0) return;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return;
    written_ = new std::vector<uint8_t>(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(written_->data()), static_cast<std::streamsize>(written_->size()));
  }
  static void TearDownTestSuite() {
    delete written_;
    written_ = nullptr;
  }
  void SetUp() override {
    if (!written_) GTEST_SKIP() << "udftools' wrudf not usable";
    ASSERT_TRUE(source.Load(*written_, MediaGeometry{}));
    diag.Publish();
  }
  static inline std::vector<uint8_t>* written_ = nullptr;
};

TEST_F(WrittenImage, NamesOfAnotherWriterAreRead) {
  RewriteVolume v;
  ASSERT_TRUE(Run(&v));
  EXPECT_TRUE(HasDvdVr(&v));
  EXPECT_TRUE(HasDvdVideoOrAudio(&v));
  const char16_t* path[] = {u"dvd_rtav", u"vr_mangr.ifo", nullptr};
  NodeInfo info;
  // The sixth argument is true here, and the lower-case path must match the upper-case names on
  // the volume. Exists passes false for the same argument.
  ASSERT_TRUE(v.tree->NamespaceGetInfoByPath(path, nullptr, 0, nullptr, &info, true, nullptr));
  EXPECT_EQ(info.kind, kNodeFile);
  EXPECT_EQ(info.size, 6u);
  const char16_t* missing[] = {u"DVD_RTAV", u"OTHER.IFO", nullptr};
  EXPECT_FALSE(v.tree->NamespaceGetInfoByPath(missing, nullptr, 0, nullptr, &info, false, nullptr));
}

TEST_F(WrittenImage, ContentPoliciesDecide) {
  RewriteVolume first;
  ASSERT_TRUE(Run(&first));
  std::vector<uint8_t> original = source.bytes;
  struct Case {
    const char* what;
    long only_vr, dont_iso;
    uint16_t revision;  // 0: as written
    bool iso, remove_vr, accepted;
  } cases[] = {
      {"DVD-VR disc, VR only", 1, 0, 0, false, false, true},
      {"no DVD-VR, VR only", 1, 0, 0, false, true, false},
      {"1.02 bridged DVD-Video", 0, 1, 0x0102, true, false, false},
      {"1.02 DVD-Video without CD001", 0, 1, 0x0102, false, false, true},
      {"1.50 bridged DVD-Video", 0, 1, 0, true, false, true},
      {"bridged, key off", 0, 0, 0x0102, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    source.bytes = original;
    if (c.revision) SetRevision(&source, first, c.revision);
    // The literal is split because C and D are hex digits and would be swallowed by the \x01
    // escape. The eight bytes are exactly those IsIso9660 compares.
    if (c.iso) std::memcpy(source.Block(16), "\x01" "CD001" "\x01\x00", 8);
    if (c.remove_vr) {
      // Rename the directory in its parent's identifier: "DVD_RTAV" becomes "DVD_RTAX".
      bool renamed = false;
      for (uint8_t* at = source.bytes.data(); at + 8 < source.bytes.data() + source.bytes.size();
           ++at)
        if (std::memcmp(at, "DVD_RTAV", 8) == 0 && at[-1] == 8) {
          // The 8 in front is the compression ID of a name stored with 8-bit characters. The new
          // name has the same length, so no offset or size changes.
          at[7] = 'X';
          renamed = true;
        }
      ASSERT_TRUE(renamed);
      // Every tag over the names must check again: recompute the CRC of the blocks touched.
      for (uint32_t b = 0; b < source.Geometry().last_block; ++b) {
        uint8_t* d = source.Block(b);
        uint16_t id = platform::Get16(d, 0);
        // A directory's identifiers can be embedded in its file entry and so lie under that
        // entry's CRC. The check uses the tag's own location, so a mismatch of location cannot
        // hide the bad CRC, and the new tag keeps that location.
        if ((id == kTagFe || id == kTagEfe) && platform::Get16(d, 10) < 2048 - 16 &&
            CheckDescriptorTag(d, 2048, TagCheck{0, platform::Get32(d, 12)}) ==
                TagStatus::kBadCrc)
          source.Retag(b, platform::Get32(d, 12));
      }
    }
    RewriteVolume v;
    v.policy.only_mount_dash_vr = c.only_vr;
    v.policy.dont_mount_iso_bridged = c.dont_iso;
    EXPECT_EQ(Run(&v), c.accepted);
  }
}

}  // namespace
}  // namespace udf::rewrite
