/*
 * Checks the mapping from sense bytes to driver status. A helper builds a fixed-format buffer from
 * key, ASC and ASCQ, and the table test decodes one such buffer per row under a context made from
 * that row. The remaining tests set single bytes or shorten the buffer to cover the information
 * field, the medium-change flag, the Drive Mode 1 form and missing bytes.
 */
#include "devices/driver/sense.h"

#include <gtest/gtest.h>

#include <vector>

namespace devices {
namespace {

// `key_byte` is the whole of byte 2: the key in the low four bits plus the flags 0x80, 0x40 and
// 0x20. So 0x41 is key 1 with end of medium.
std::vector<uint8_t> Sense(uint8_t key_byte, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(26, 0);
  s[0] = 0x70;
  s[2] = key_byte;
  // Additional length: 18 bytes after the first 8 make up the 26.
  s[7] = 18;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

// The three values after the sense codes go into the context. Since rows are initialised by
// position, a reordered field would silently change what they test.
struct SenseCase {
  const char* name;
  uint8_t key_byte, asc, ascq;
  int subclass;
  uint8_t drive_class;
  uint8_t peripheral;
  DevStatus want;
};

TEST(DecodeSense, TableOfCases) {
  // Several rows fix the precedence between rules. Keys 2 and 5 with ASC 0x30 both give 0x2353,
  // but key 7 with the same code gives 0x2319, and 05/30/F8 gives 0x2359. Likewise 06/28 is 0x2394
  // for subclass 3 and 0x23D0 for subclass 4.
  const SenseCase cases[] = {
      {"no sense, ascq 4", 0x00, 0x00, 0x04, 3, 4, 4, 0},
      {"no sense, filemark", 0x80, 0, 0, 3, 1, 1, 0x2306},
      {"no sense, eom", 0x40, 0, 0, 3, 1, 1, 0x2362},
      {"no sense, ili", 0x20, 0, 0, 3, 1, 1, 0x2329},
      {"no sense, nothing", 0x00, 0, 0, 3, 4, 4, 0x230E},
      {"recovered", 0x01, 0x17, 0x01, 3, 4, 4, 0},
      {"recovered, eom", 0x41, 0, 0, 3, 1, 1, 0x23A2},
      {"recovered, asc 18", 0x01, 0x18, 0, 3, 4, 4, 0x2303},
      {"becoming ready", 0x02, 0x04, 0x01, 3, 4, 4, 0x23D0},
      {"format in progress", 0x02, 0x04, 0x04, 3, 4, 4, 0x23D0},
      {"long write in progress", 0x02, 0x04, 0x08, 3, 4, 4, 0x23D0},
      {"manual intervention", 0x02, 0x04, 0x03, 3, 4, 4, 0x2354},
      {"not ready other", 0x02, 0x04, 0x00, 3, 4, 4, 0x2310},
      {"not ready 06", 0x02, 0x06, 0x00, 3, 4, 4, 0x2344},
      {"medium removal prevented", 0x02, 0x53, 0x02, 3, 4, 4, 0x2357},
      {"not ready default", 0x02, 0x3E, 0x00, 3, 4, 4, 0x2350},
      {"no medium", 0x02, 0x3A, 0x00, 3, 4, 4, 0x2314},
      {"eject request optical", 0x06, 0x5A, 0x01, 3, 4, 4, 0x2397},
      {"eject request tape", 0x06, 0x5A, 0x01, 0, 1, 1, 0x23D4},
      {"incompatible medium", 0x05, 0x30, 0x00, 3, 4, 4, 0x2353},
      {"incompatible, not ready", 0x02, 0x30, 0x02, 3, 4, 4, 0x2353},
      {"mmc position error", 0x03, 0x3B, 0x0F, 3, 4, 4, 0x2345},
      {"medium, seek", 0x03, 0x3B, 0x00, 0, 4, 4, 0x2347},
      {"medium, eom", 0x43, 0x00, 0x00, 3, 4, 4, 0x2344},
      {"write error mmc 0c/07", 0x03, 0x0C, 0x07, 3, 4, 4, 0x23C5},
      {"write error other", 0x03, 0x0C, 0x00, 3, 4, 4, 0x23C3},
      {"unrecovered read", 0x03, 0x11, 0x00, 3, 4, 4, 0x2343},
      {"positioning 15/02", 0x03, 0x15, 0x02, 3, 4, 4, 0x2352},
      {"positioning 15/01", 0x03, 0x15, 0x01, 3, 4, 4, 0x23C3},
      {"hardware 15", 0x04, 0x15, 0x00, 3, 4, 4, 0x2387},
      {"hardware 09", 0x04, 0x09, 0x00, 3, 4, 4, 0x23C7},
      {"hardware other", 0x04, 0x44, 0x00, 3, 4, 4, 0x2312},
      {"illegal, format failed", 0x05, 0x72, 0x00, 3, 4, 4, 0x2309},
      {"illegal, write protected", 0x05, 0x27, 0x00, 3, 4, 4, 0x2359},
      {"illegal, 30/f8 protected", 0x05, 0x30, 0xF8, 3, 4, 4, 0x2359},
      {"illegal, lba out of range", 0x05, 0x21, 0x00, 3, 4, 4, 0x2320},
      {"unit attention, 2e", 0x06, 0x2E, 0x00, 3, 4, 4, 0x23D0},
      {"unit attention, 53/80", 0x06, 0x53, 0x80, 3, 4, 4, 0x2317},
      {"unit attention, medium changed", 0x06, 0x28, 0x00, 3, 4, 4, 0x2394},
      {"data protect", 0x07, 0x27, 0x00, 3, 4, 4, 0x2319},
      {"data protect with 30", 0x07, 0x30, 0x00, 3, 4, 4, 0x2319},
      {"blank check", 0x08, 0x00, 0x00, 3, 4, 4, 0x2384},
      {"aborted, 10/02", 0x0B, 0x10, 0x02, 3, 4, 4, 0x2305},
      {"aborted, sub1 ad", 0x0B, 0xAD, 0x00, 1, 4, 4, 0x2385},
      {"aborted other", 0x0B, 0x00, 0x00, 3, 4, 4, 0x238E},
      {"overflow", 0x0D, 0x00, 0x00, 3, 1, 1, 0x23A6},
      {"overflow sub1 aa", 0x0D, 0xAA, 0x00, 1, 4, 4, 0x23C5},
      {"miscompare", 0x0E, 0x1D, 0x00, 3, 4, 4, 0x2383},
      {"key 9", 0x09, 0x00, 0x00, 3, 4, 4, 0x234E},
      {"sub4 vendor c6", 0x03, 0xC6, 0x00, 4, 4, 4, 0x2385},
      {"sub4 28", 0x06, 0x28, 0x00, 4, 4, 4, 0x23D0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per row keeps values from leaking between rows. The fields not set below keep
    // their defaults, so no row covers tape_read or a tape format code.
    SenseContext ctx;
    ctx.subclass = c.subclass;
    ctx.drive_class = c.drive_class;
    ctx.peripheral_type = c.peripheral;
    auto r = DecodeSense(Sense(c.key_byte, c.asc, c.ascq), ctx);
    EXPECT_EQ(r.status, c.want) << std::hex << r.status;
    // With Drive Mode 0 the two codes are packed, 0x0C and 0x07 to 0x0C07.
    EXPECT_EQ(r.extended, (c.asc << 8) | c.ascq);
  }
}

TEST(DecodeSense, MediaChangeAndInformation) {
  SenseContext ctx;
  auto s = Sense(0x03, 0x0C, 0x00);
  // 0xF0 is 0x70 with the top bit set, which declares the information bytes valid.
  s[0] = 0xF0;
  // Big-endian 00 00 01 00 is 256.
  s[3] = 0; s[4] = 0; s[5] = 0x01; s[6] = 0x00;
  auto r = DecodeSense(s, ctx);
  EXPECT_TRUE(r.info_valid);
  EXPECT_EQ(r.information, 256u);
  EXPECT_FALSE(r.media_changed);
  EXPECT_TRUE(DecodeSense(Sense(0x02, 0x3A, 0), ctx).media_changed);
  EXPECT_TRUE(DecodeSense(Sense(0x06, 0x28, 0), ctx).media_changed);
}

TEST(DecodeSense, DriveModeOneKeepsBytesEightAndNine) {
  SenseContext ctx;
  ctx.drive_mode_version = 1;
  auto s = Sense(0x03, 0x11, 0x00);
  // Bytes 12 and 13 still hold 11/00, so using the wrong pair would show as 0x1100.
  s[8] = 0xAB; s[9] = 0xCD;
  EXPECT_EQ(DecodeSense(s, ctx).extended, 0xABCD);
}

TEST(DecodeSense, ShortSenseNeverReadsPastItsBytes) {
  SenseContext ctx;
  // The buffer ends after the key. ASC and ASCQ read as zero, which leaves key 5 with its default
  // answer.
  std::vector<uint8_t> s = {0x70, 0, 0x05};
  EXPECT_EQ(DecodeSense(s, ctx).status, 0x2320);
  // Without any byte the key is 0 and no flag is set, hence 0x230E.
  EXPECT_EQ(DecodeSense({}, ctx).status, 0x230E);
}

}  // namespace
}  // namespace devices
