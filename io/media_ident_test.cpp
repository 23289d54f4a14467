// Media identification bits and geometry, and the defect bitmap.
#include "io/media_ident.h"

#include <gtest/gtest.h>

#include "host/status_bits.h"

namespace io {
namespace {

namespace s1 = host::status1;
using namespace edm;

// Checks identification and the defect bitmap on hand-built device answers, with no device behind
// them. Media builds a MEDIA_INFO with fixed block size and last track, and defaults of 100000
// blocks and 16 sectors, so a test states just the words it is about. The identification tests
// pass it to IdentifyMedium with a lambda or a null function as position query, then compare bits
// by mask; the bitmap test stands alone.
MEDIA_INFO Media(uint16_t status, uint16_t features, uint16_t optical, uint32_t blocks = 100000,
                 uint16_t sectors = 16) {
  MEDIA_INFO m;
  m.set_blocks(blocks);
  m.set_block_size(2048);
  m.set_sectors(sectors);
  m.set_status(status);
  m.set_features(features);
  m.set_optical(optical);
  m.set_last_track(3);
  return m;
}

// Each row gives bits that must all be present and bits that must all be absent; bits in neither
// mask are left unchecked. The last column shows the packet rule: 16 sectors stay 16, except for
// writable media without MI_EOD, which are raised to 32.
TEST(MediaIdent, MediaKindsGiveTheirStatusBits) {
  struct Case {
    const char* name;
    uint16_t status, features, optical;
    uint32_t sess, eses;
    bool writes;
    uint64_t want, not_want;
    uint32_t packet_blocks;
  } cases[] = {
      {"blank CD-R", MI_FORMATTED | MI_WRITEABLE | MI_EOD, MI_SESSIONS, MI_CD | MI_WRITE_ONCE, 0, 0,
       true,
       s1::PHYSWRITABLE | s1::SEEKEOD | s1::WRITEONCE | s1::BLANK | s1::SESSIONS |
           s1::OPTICAL_CD | s1::OPTICAL_WRITEONCE | s1::PHYSREADABLE,
       s1::SESSIONOPEN | s1::WRITEPROTECTED, 16},
      {"CD-R with an open session", MI_FORMATTED | MI_WRITEABLE | MI_EOD, MI_SESSIONS,
       MI_CD | MI_WRITE_ONCE, 0, 3000, true, s1::SESSIONOPEN | s1::VOLATILEEOD, s1::BLANK, 16},
      {"formatted CD-RW", MI_FORMATTED | MI_WRITEABLE | MI_REWRITES | MI_FORMATTABLE, 0,
       MI_CD | MI_REWRITABLE, 0, 0, true,
       s1::PHYSWRITABLE | s1::LIMITEDWRITEPASSES | s1::LOWDENSITY | s1::SESSIONOPEN |
           s1::REWRITES | s1::PHYSFORMATTABLE | s1::DUALDENSITY,
       s1::WRITEPROTECTED | s1::SEEKEOD, 32},
      {"writes not enabled", MI_FORMATTED | MI_WRITEABLE, 0, MI_DVD | MI_RAM, 0, 0, false,
       s1::WRITEPROTECTED | s1::OPTICAL_RAM | s1::OPTICAL_DVD, 0, 32},
      {"write-protected", MI_FORMATTED | MI_WRITEABLE | MI_WRITE_PROTECT, 0, MI_DVD, 0, 0, true,
       s1::WRITEPROTECTED, 0, 32},
      {"blank formattable", MI_FORMATTABLE, 0, MI_CD | MI_REWRITABLE, 0, 0, true,
       s1::BLANK | s1::PHYSFORMATTABLE, s1::PHYSFORMATTED | s1::PHYSWRITABLE, 16},
      {"unreadable pressed disc", MI_FORMATTED | MI_UNREADABLE | MI_HIDDEN_DEFECT, 0, MI_DVD, 0,
       0, true, s1::PHYSFORMATTED | s1::HARDWARE_DEFECT_MAPPING,
       s1::PHYSREADABLE | s1::PHYSWRITABLE, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MEDIA_INFO m = Media(c.status, c.features, c.optical);
    // Answers from the row by seek mode and ignores the address. Only rows with both MI_WRITEABLE
    // and MI_EOD come to use it: the read-only and unformatted rows lack MI_SESSIONS or
    // MI_FORMATTED.
    PositionQuery query = [&](SeekMode mode, uint32_t, uint32_t* pos) {
      *pos = mode == SeekMode::SESS ? c.sess : c.eses;
      return true;
    };
    Identification id = IdentifyMedium(m, nullptr, {c.writes, false}, query);
    EXPECT_EQ(id.status1 & c.want, c.want);
    EXPECT_EQ(id.status1 & c.not_want, 0u);
    EXPECT_TRUE(id.status1 & (s1::ENABLED | s1::MEDIAPRESENT | s1::PHYSMOUNTED));
    EXPECT_EQ(id.packet_blocks, c.packet_blocks);
    // Holds for the whole table because capacity is replaced only for a read-only medium with
    // sessions, and no row is one.
    EXPECT_EQ(id.capacity, 100000u);
    EXPECT_EQ(id.last_track, 3);
  }
}

TEST(MediaIdent, DriveInfoAndReadOnlySessions) {
  DRIVE_INFO info;
  info.raw[di::kValid] = DI_BG_FORMATTING | DI_HIDDEN_DEFECTS | DI_NEEDS_LEADOUT | DI_DRTDM;
  MEDIA_INFO m = Media(MI_FORMATTED | MI_WRITEABLE, 0, MI_DVD | MI_REWRITABLE);
  // A null query is fine: the medium has neither MI_EOD nor MI_SESSIONS, so no position is asked
  // for, and IdentifyMedium tests the function before calling it anyway.
  Identification off = IdentifyMedium(m, &info, {true, false}, nullptr);
  EXPECT_EQ(off.status1 & (s1::BG_FORMAT_OPEN | s1::MOUNT_RAINER_DEVICE | s1::NEEDS_LEADOUT |
                           s1::DRTDM_CAPABLE),
            s1::BG_FORMAT_OPEN | s1::MOUNT_RAINER_DEVICE | s1::NEEDS_LEADOUT | s1::DRTDM_CAPABLE);
  EXPECT_FALSE(off.status1 & s1::DRTDM);
  EXPECT_TRUE(off.packet_pad_buffer);  // DVD background-format medium
  // Same medium and drive answer, with just use_drtdm switched on: the capability bit comes from
  // the drive, the DRTDM bit needs the setting as well.
  Identification on = IdentifyMedium(m, &info, {true, true}, nullptr);
  EXPECT_TRUE(on.status1 & s1::DRTDM);
  EXPECT_TRUE(on.drtdm_on);

  // A closed multi-session disc: capacity from the end of the last session, MI_EOD dropped.
  MEDIA_INFO closed = Media(MI_FORMATTED | MI_EOD, MI_SESSIONS, MI_CD | MI_WRITE_ONCE);
  // Leaving out MI_WRITEABLE leads to the read-only branch, where the answer 4242 replaces the
  // 100000 blocks that Media reported.
  Identification id = IdentifyMedium(closed, nullptr, {true, false},
                                     [](SeekMode, uint32_t, uint32_t* pos) {
                                       *pos = 4242;
                                       return true;
                                     });
  EXPECT_EQ(id.capacity, 4242u);
  EXPECT_EQ(id.media_status & MI_EOD, 0);
  EXPECT_FALSE(id.status1 & s1::PHYSWRITABLE);

  // No geometry (no blocks, or QFA media): only the media kind bits.
  for (MEDIA_INFO bad : {Media(MI_FORMATTED | MI_WRITEABLE, 0, MI_CD, 0),
                         Media(MI_FORMATTED | MI_WRITEABLE, MI_QFA, MI_CD)}) {
    // PHYSFORMATTED is decided inside the geometry block, which both media skip: the first has 0
    // blocks, the second has 100000 but carries MI_QFA. OPTICAL_CD is set before that block and so
    // survives.
    Identification none = IdentifyMedium(bad, nullptr, {true, false}, nullptr);
    EXPECT_FALSE(none.has_geometry);
    EXPECT_FALSE(none.status1 & (s1::PHYSFORMATTED | s1::WRITEPROTECTED));
    EXPECT_TRUE(none.status1 & s1::OPTICAL_CD);
  }
}

TEST(DefectBitmap, MarksPacketsAndFindsTheNext) {
  DefectBitmap map;
  map.Reset(32, 32 * 100 + 5);  // 100 whole packets
  EXPECT_EQ(map.Next(0), 3200u);  // none marked: packet count x blocks per packet
  map.Mark(70);                   // packet 2
  map.Mark(32 * 100 + 1);         // the partial tail packet: ignored
  map.Mark(999999);               // beyond the capacity: ignored
  // Block 70 lies in packet 70 / 32 = 2, and Next reports the packet's first block, 2 x 32 = 64,
  // not the block that was marked.
  EXPECT_EQ(map.Next(0), 64u);
  EXPECT_EQ(map.Next(64), 64u);
  EXPECT_EQ(map.Next(65), 3200u);  // rounds up to the next packet
  DefectBitmap empty;
  // Without Reset the packet size is 0; Next returns this value before it would divide by it.
  EXPECT_EQ(empty.Next(0), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace io
