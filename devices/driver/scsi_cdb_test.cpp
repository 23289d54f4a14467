/*
 * Compares what the command builders and reply parsers produce with literal bytes and values,
 * without a drive. The builder tests walk tables in which a row holds one call and the block,
 * direction and transfer length it must give. The parser tests go the other way: they fill a reply
 * buffer by hand, parse it, and often change a byte and parse again, so the order of statements
 * inside those tests matters. Multi-byte numbers in blocks and replies are big-endian throughout.
 */
#include "devices/driver/scsi_cdb.h"

#include <gtest/gtest.h>

#include <vector>

namespace devices {
namespace {

// One expected builder result. The builder runs while the table is being initialised, so `cdb`
// already holds the finished block when the loop reaches the row.
struct CdbCase {
  const char* name;
  Cdb cdb;
  std::vector<uint8_t> bytes;  // the whole block, its length the CDB length
  DataDir dir;
  uint32_t data_len;
};

// Rows worth tracing: an odd ModeSelect10 length is rounded up, 61 to 62, in both the block and
// data_len. Read10 multiplies blocks by block size, 16 * 2048 = 32768. A Write10 of zero blocks
// has no data phase, so its direction is kNone and the 0x80 in the last byte disappears.
// ModeSense6 turns page 0xAA into page 0x21 with a length of 24. Blank puts 1007 into bytes 4 and
// 5 as 0x03, 0xEF.
TEST(CdbBuilders, FillTheBytesTheirCommandsNeed) {
  const CdbCase cases[] = {
      {"tur", cdb::TestUnitReady(), {0, 0, 0, 0, 0, 0}, DataDir::kNone, 0},
      {"inquiry", cdb::Inquiry(), {0x12, 0, 0, 0, 36, 0}, DataDir::kIn, 36},
      {"sense6 caps", cdb::ModeSense6(0x2A, 3), {0x1A, 0, 0x2A, 0, 32, 0}, DataDir::kIn, 32},
      {"sense6 0x21 sub1", cdb::ModeSense6(0x21, 1), {0x1A, 0, 0x21, 0, 28, 0}, DataDir::kIn, 28},
      {"sense6 vendor 0xAA", cdb::ModeSense6(0xAA, 3), {0x1A, 0, 0x21, 0, 24, 0}, DataDir::kIn, 24},
      {"sense10 caps dbd", cdb::ModeSense10(0x2A, 2, false),
       {0x5A, 8, 0x2A, 0, 0, 0, 0, 0, 38, 0}, DataDir::kIn, 38},
      {"sense10 page5 +bd", cdb::ModeSense10(0x05, 0, true),
       {0x5A, 0, 0x05, 0, 0, 0, 0, 0, 68, 0}, DataDir::kIn, 68},
      {"select10 odd", cdb::ModeSelect10(61), {0x55, 0x10, 0, 0, 0, 0, 0, 0, 62, 0}, DataDir::kOut, 62},
      {"select6 old drive", cdb::ModeSelect6(12, 1), {0x15, 0, 0, 0, 12, 0}, DataDir::kOut, 12},
      {"eject", cdb::StartStopUnit(true, false, true), {0x1B, 1, 0, 0, 2, 0}, DataDir::kNone, 0},
      {"read10 fua", cdb::Read10(0x01020304, 16, true, 2048),
       {0x28, 8, 1, 2, 3, 4, 0, 0, 16, 0}, DataDir::kIn, 32768},
      {"write10 quirk", cdb::Write10(100, 2, true, 2048),
       {0x2A, 0, 0, 0, 0, 100, 0, 0, 2, 0x80}, DataDir::kOut, 4096},
      {"write10 empty", cdb::Write10(100, 0, true, 2048),
       {0x2A, 0, 0, 0, 0, 100, 0, 0, 0, 0}, DataDir::kNone, 0},
      {"write12", cdb::Write12(7, 32, 2048),
       {0xAA, 0, 0, 0, 0, 7, 0, 0, 0, 32, 0, 0}, DataDir::kOut, 65536},
      {"sync immed", cdb::SynchronizeCache(true), {0x35, 2, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::kNone, 0},
      {"toc msf", cdb::ReadToc(2, 1), {0x43, 2, 2, 0, 0, 0, 1, 0, 88, 0}, DataDir::kIn, 88},
      {"atip", cdb::ReadToc(4, 0), {0x43, 0, 4, 0, 0, 0, 0, 0, 28, 0}, DataDir::kIn, 28},
      {"getconfig", cdb::GetConfiguration(0x2F, 16), {0x46, 2, 0, 0x2F, 0, 0, 0, 0, 16, 0}, DataDir::kIn, 16},
      {"event media", cdb::GetEventStatus(0x10), {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, DataDir::kIn, 8},
      {"disc info", cdb::ReadDiscInformation(), {0x51, 0, 0, 0, 0, 0, 0, 0, 42, 0}, DataDir::kIn, 42},
      {"track 0 is invisible", cdb::ReadTrackInformation(0),
       {0x52, 1, 0, 0, 0, 0xFF, 0, 0, 36, 0}, DataDir::kIn, 36},
      {"close session", cdb::CloseTrackSession(true, 2, 0), {0x5B, 1, 2, 0, 0, 0, 0, 0, 0, 0}, DataDir::kNone, 0},
      {"blank minimal immed", cdb::Blank(1, true, false, 0),
       {0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::kNone, 0},
      {"blank quirk", cdb::Blank(0, true, true, 1007),
       {0xA1, 7, 0, 0, 0x03, 0xEF, 0, 0, 0, 0, 0, 0}, DataDir::kNone, 0},
      {"set speed", cdb::SetCdSpeed(0xFFFF, 0x161),
       {0xBB, 0, 0xFF, 0xFF, 0x01, 0x61, 0, 0, 0, 0, 0, 0}, DataDir::kNone, 0},
      {"log sense 0x31", cdb::LogSense(0x31), {0x4D, 0, 0x71, 0, 0, 0, 0, 0, 36, 0}, DataDir::kIn, 36},
      {"format caps", cdb::ReadFormatCapacities(), {0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0}, DataDir::kIn, 252},
      {"vendor b3", cdb::VendorAddresses(0xFFFFFF6A, 150),
       {0xB3, 0, 0xFF, 0xFF, 0xFF, 0x6A, 0, 0, 0, 150, 0, 0}, DataDir::kNone, 0},
      {"vendor c2 long", cdb::VendorWriteParameters(23), {0xC2, 0, 0, 0, 0, 0, 0, 0, 23, 0}, DataDir::kOut, 23},
      {"vendor e2", cdb::VendorReadItem(1), {0xE2, 0, 1, 1, 0, 0, 0, 0, 6, 0}, DataDir::kIn, 6},
      {"vendor e5", cdb::VendorTrackInfo(3), {0xE5, 0, 0, 0, 0, 3, 0, 0, 20, 0}, DataDir::kIn, 20},
      {"vendor e6", cdb::VendorNextWritable(0, 0x0102),
       {0xE6, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0}, DataDir::kIn, 4},
      {"vendor e9 final", cdb::VendorFixate(true), {0xE9, 0, 0, 0, 0, 0, 0, 0, 2, 0}, DataDir::kNone, 0},
      {"vendor e9 open", cdb::VendorFixate(false), {0xE9, 0, 0, 0, 0, 0, 0, 0, 10, 0}, DataDir::kNone, 0},
      {"vendor f2", cdb::VendorValue(0xF2, 0), {0xF2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::kNone, 0},
      {"vendor f1", cdb::VendorFlag(1), {0xF1, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DataDir::kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT_EQ returns from the test function, so a wrong length also stops the rows after this
    // one; the EXPECT checks below let the loop go on.
    ASSERT_EQ(c.cdb.len, c.bytes.size());
    // The block's storage may be longer than the command, so the comparison takes just the first
    // `len` bytes.
    EXPECT_EQ(std::vector<uint8_t>(c.cdb.b.begin(), c.cdb.b.begin() + c.cdb.len), c.bytes);
    EXPECT_EQ(c.cdb.dir, c.dir);
    EXPECT_EQ(c.cdb.data_len, c.data_len);
  }
}

TEST(CdbBuilders, FormatUnitParameterListsByKind) {
  // The kind selects the list layout. Kind 2 stores the count, 1000 as 0x03E8, while kinds 0 and 3
  // send 0xFFFFFFFF instead. With param 0x800 a set flag shows up in the lowest bit, giving 8, 1
  // instead of 8, 0. For kind 4 the flag chooses between 0x4C and 0x54.
  struct Case {
    int kind;
    uint32_t count, param;
    bool flag;
    uint8_t cdb1;
    std::vector<uint8_t> params;
  } cases[] = {
      {1, 0x1234, 0, false, 0x17, {0, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}},
      {6, 0, 0, false, 0x15, {0, 0x82, 0, 0}},
      {0, 5, 0x800, false, 0x11, {0, 0x82, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 8, 0}},
      {2, 1000, 0x800, true, 0x11, {0, 2, 0, 8, 0, 0, 3, 0xE8, 0x98, 0, 8, 1}},
      {3, 1000, 0x800, true, 0x11, {0, 2, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0x90, 0, 8, 1}},
      {4, 0, 0, true, 0x11, {0, 0x82, 0, 8, 0, 0, 0, 0, 0x4C, 0, 0, 16}},
      {4, 0, 0, false, 0x11, {0, 0x82, 0, 8, 0, 0, 0, 0, 0x54, 0, 0, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The builder returns the block and its parameter list together; data_len has to equal the
    // list's size, or the announced transfer and the bytes sent would differ.
    auto f = cdb::FormatUnit(c.kind, c.count, c.param, c.flag);
    EXPECT_EQ(f.cdb.b[0], 0x04);
    EXPECT_EQ(f.cdb.b[1], c.cdb1);
    EXPECT_EQ(f.params, c.params);
    EXPECT_EQ(f.cdb.data_len, c.params.size());
  }
}

TEST(ReplyParsers, InquiryTrimsAndReclassifies) {
  // Filling with spaces makes the text fields that are not written look like the padding of a real
  // reply.
  std::vector<uint8_t> r(36, ' ');
  r[0] = 0x05; r[1] = 0x80; r[2] = 0x02; r[3] = 0x32;
  // Copies the text without its terminating zero and without a bounds check, so the offset plus
  // the length must stay inside the 36 bytes.
  auto put = [&](size_t off, const char* s) { for (size_t i = 0; s[i]; ++i) r[off + i] = s[i]; };
  put(8, "HP      "); put(16, "CD-Writer+ 8200 "); put(32, "1.0f");
  auto q = ParseInquiry(r);
  EXPECT_EQ(q.peripheral_type, 5);
  EXPECT_EQ(q.vendor, "HP");
  EXPECT_EQ(q.product, "CD-Writer+ 8200");
  EXPECT_EQ(q.revision, "1.0f");
  // Bytes 1 and 2 are combined here: 0x80 | 0x02 = 0x82.
  EXPECT_EQ(q.removable_and_version(), 0x82);
  // The type byte is still 5, so the product name alone must turn the answer into type 0.
  put(16, "RRD-1           ");
  EXPECT_EQ(ParseInquiry(r).peripheral_type, 0);
  r[0] = 0x0E;
  EXPECT_EQ(ParseInquiry(r).peripheral_type, 0);
}

TEST(ReplyParsers, FeatureReplyNeverReadsPastTheReturnedLength) {
  // The 0xEE filler makes a read past the valid bytes visible as a wrong value.
  std::vector<uint8_t> r(52, 0xEE);
  // Header says 8 bytes follow byte 4: only the header and the feature header are valid.
  r[0] = 0; r[1] = 0; r[2] = 0; r[3] = 8; r[6] = 0x00; r[7] = 0x1A;
  // The feature claims 40 more bytes. They would fit the 52-byte buffer, 12 + 40, but the header's
  // length of 8 ends the valid data at byte 12, so the descriptor has to come out empty.
  r[8] = 0x00; r[9] = 0x2A; r[10] = 1; r[11] = 40;
  auto f = ParseFeature(r, 0x2A);
  EXPECT_EQ(f.current_profile, 0x1A);
  EXPECT_TRUE(f.present);
  EXPECT_TRUE(f.current);
  EXPECT_EQ(f.descriptor.size(), 0u);
  EXPECT_FALSE(ParseFeature(r, 0x2B).present);
  // Four bytes do not even hold the 8-byte header; the parser must answer "not present".
  EXPECT_FALSE(ParseFeature(std::vector<uint8_t>(4), 0x2A).present);
}

TEST(ReplyParsers, FormatCapacitiesBySelector) {
  std::vector<uint8_t> r(252, 0);
  // Three descriptors of 8 bytes follow the 4-byte header, at offsets 4, 12 and 20.
  r[3] = 8 * 3;
  // current: 1000 blocks formatted, 2048
  r[4] = 0; r[5] = 0; r[6] = 0x03; r[7] = 0xE8; r[8] = 2; r[10] = 0x08;
  // type 0: 2000 blocks, param 0x800
  r[14] = 0x07; r[15] = 0xD0; r[16] = 0x00; r[18] = 0x08;
  // type 0x24: 3000 blocks, param 0
  r[22] = 0x0B; r[23] = 0xB8; r[24] = 0x24 << 2;
  auto cur = ParseFormatCapacities(r, 0);
  EXPECT_TRUE(cur.found);
  EXPECT_EQ(cur.blocks, 1000u);
  EXPECT_EQ(cur.param, 2048u);
  // The current descriptor keeps its type in the low two bits of its fifth byte, whereas the later
  // ones hold it shifted left by two, as in 0x24 << 2.
  EXPECT_EQ(cur.descriptor_type, 2);
  auto full = ParseFormatCapacities(r, 1);
  EXPECT_EQ(full.blocks, 2000u);
  EXPECT_EQ(full.param, 0x800u);
  EXPECT_EQ(ParseFormatCapacities(r, 2).blocks, 3000u);
  EXPECT_FALSE(ParseFormatCapacities(r, 3).found);
  r[3] = 255;  // a list length past the reply is cut to the reply
  // 4 + 255 = 259 would run beyond the 252 bytes of the reply.
  EXPECT_TRUE(ParseFormatCapacities(r, 0).found);
}

TEST(ReplyParsers, TrackAndDiscInformation) {
  std::vector<uint8_t> t(36, 0);
  // Byte 6 carries the blank bit 0x40 and the packet bit 0x20; 0x10, the fixed-packet bit, stays
  // clear. Bit 0 of byte 7 marks the next writable address as valid.
  t[1] = 34; t[2] = 1; t[6] = 0x20 | 0x40; t[7] = 1;
  t[12] = 0; t[13] = 0; t[14] = 0x13; t[15] = 0x88;  // NWA 5000
  t[19] = 100;
  TrackInfo ti;
  ASSERT_TRUE(ParseTrackInfo(t, &ti));
  EXPECT_TRUE(ti.blank);
  EXPECT_TRUE(ti.packet);
  EXPECT_FALSE(ti.fixed_packet);
  EXPECT_EQ(ti.next_writable, 5000u);
  EXPECT_EQ(ti.free_blocks, 100u);
  // A reply of zeros announces no data after its length field, and the parser has to refuse it.
  std::vector<uint8_t> empty(36, 0);
  EXPECT_FALSE(ParseTrackInfo(empty, &ti));

  std::vector<uint8_t> d(42, 0);
  // 0x11 is the erasable bit plus disc status 1; 0x82 is the valid-identifier bit plus background
  // format status 2.
  d[1] = 32; d[2] = 0x10 | 1; d[6] = 3; d[7] = 0x80 | 2;
  DiscInfo di;
  ASSERT_TRUE(ParseDiscInfo(d, &di));
  EXPECT_TRUE(di.erasable);
  EXPECT_EQ(di.disc_status, 1);
  EXPECT_EQ(di.last_track_last_session, 3);
  EXPECT_EQ(di.bg_format_status, 2);
  EXPECT_TRUE(di.disc_id_valid);
}

TEST(VendorWriteParameters, ShortAndTableOfContentsForms) {
  EXPECT_EQ(cdb::VendorWriteParameters4(2, false), (std::vector<uint8_t>{1, 0x71, 2, 1}));
  EXPECT_EQ(cdb::VendorWriteParameters4(2, true), (std::vector<uint8_t>{1, 0x71, 2, 0}));
  // Track 1 from block 0 to block 4500 - 150 (one minute of audio frames).
  const std::vector<uint8_t> toc = cdb::VendorWriteParameters23(1, 0, 4350);
  // Three leading bytes and four entries of five bytes make 23, the length used in the "vendor c2
  // long" row above.
  const std::vector<uint8_t> want = {0, 0, 0,
                                     0x41, 1, 0x00, 0x02, 0x00,
                                     0x41, 0xA0, 1, 0, 0,
                                     0x41, 0xA1, 1, 0, 0,
                                     0x41, 0xA2, 0x01, 0x00, 0x00};
  EXPECT_EQ(toc, want);
}

}  // namespace
}  // namespace devices
