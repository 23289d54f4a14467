/*
 * Checks the quirk lookups with fixed identity strings and literal expected results. The first two
 * tests cover the path from a vendor, product and revision to a quirk word and from that word to a
 * subclass. The next two pin down the drive and tape family predicates, mostly with near misses
 * that must not match. The last one converts tape block numbers to drive addresses and back. The
 * tests share no state, so they can run in any order.
 */
#include "devices/driver/quirks.h"

#include <gtest/gtest.h>

namespace devices {
namespace {

struct QuirkCase {
  const char* vendor;
  const char* product;
  const char* revision;
  uint32_t word;
  int subclass;
};

TEST(QuirkWord, IdentificationTable) {
  const QuirkCase cases[] = {
      {"NOBODY", "NOTHING", "1.00", 0x05800002, 0},
      {"HP", "CD-Writer+ 8200", "1.0f", 0x01A00002, 3},
      {"HP", "CD-Writer+ 8200", "9.99", 0x01A00002, 3},
      {"Grundig", "CDR100IPW", "1.26", 0x00088003, 1},
      {"Grundig", "CDR100IPW", "1.20", 0x05800002, 0},  // below the row's minimum revision
      {"RICOH", "MP6200", "2.30", 0x00204002, 3},
      {"RICOH", "MP6200", "1.50", 0x00204006, 3},
      {"RICOH", "MP6200", "1.00", 0x0020C006, 3},
      {"SONY", "CD-R   CDU924", "", 0x00100000, 2},
      {"JVC", "XR-W204", "", 0x00048309, 4},
      {"TEAC", "CD-R55S", "", 0x00068149, 4},
      {"MATSHITA", "DVD-RAM UJ-811", "", 0x0DA00002, 3},
      {"ANY", "DVD/CDRW 123", "", 0x00204000, 3},  // an empty vendor field matches every vendor
      {"hp", "CD-Writer+ M820", "", 0x00204002, 3},
      {"HP", "CD-rw", "", 0x00A00002, 3},
      {"HP", "T4000s", "", 0x8, 0},                // the tape table comes first
      {"ARCHIVE", "Python 28388", "", 0x10, 0},
      {"HP", "COLORADO 20GB", "", 0x808, 0},
      {"Kodak", "CDR-240", "1.30", 0x00088003, 1},
      {"YAMAHA", "CRW2200S", "", 0x00200002, 3},
  };
  for (const auto& c : cases) {
    // Both expectations sit in a loop, so the trace is what tells which row failed.
    SCOPED_TRACE(std::string(c.vendor) + " " + c.product + " " + c.revision);
    uint32_t w = LookupQuirkWord({c.vendor, c.product, c.revision});
    EXPECT_EQ(w, c.word) << std::hex << w;
    EXPECT_EQ(SubclassOf(w), c.subclass);
  }
}

// A word may carry several subclass bits, and these cases fix which one wins: 1 over 3, 2 over 4,
// and 4 over 3. A word with none of them gives 0.
TEST(QuirkWord, SubclassPriority) {
  EXPECT_EQ(SubclassOf(quirk::kSubclass1 | quirk::kSubclass3), 1);
  EXPECT_EQ(SubclassOf(quirk::kSubclass2 | quirk::kSubclass4), 2);
  EXPECT_EQ(SubclassOf(quirk::kSubclass4 | quirk::kSubclass3), 4);
  EXPECT_EQ(SubclassOf(0x05800002), 0);
}

// The MATSHITA LF rows show that the shared product prefix is not enough, since D201 matches and
// D311 does not. The lower-case vendor row must fail.
TEST(DriveTests, DvdRamDrives) {
  struct { const char* v; const char* p; bool want; } cases[] = {
      {"MATSHITA", "DVD-RAM LF-D201", true}, {"MATSHITA", "DVD-RAM LF-D311", false},
      {"MATSHITA", "DVD-RAM LF-D521", false}, {"MATSHITA", "DVD-RAM LF-M621", false},
      {"MATSHITA", "PD-2 LF-1195", true},     {"HITACHI", "GF-1050", true},
      {"CREATIVE", "DVD-RAM RAM6", true},     {"TOSHIBA", "SD-W1111", true},
      {"SONY", "DRX101", true},               {"SONY", "CD-RW  CRX100", false},
      {"matshita", "PD-2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDvdRamDrive(c.v, c.p), c.want) << c.v << " " << c.p;
}

// For mode 1 the HP C1537A result turns on the revision, and one extra product character breaks
// the match. TD-A10 against TD-A100 makes the same point for the access family.
TEST(DriveTests, CdModeAndTapeFamilies) {
  EXPECT_TRUE(IsCdMode({"X", "Y", "1"}, 4));
  EXPECT_TRUE(IsCdMode({"X", "Y", "1"}, 5));
  EXPECT_FALSE(IsCdMode({"X", "Y", "1"}, 7));
  EXPECT_TRUE(IsCdMode({"HP", "C1537A", "L111"}, 1));
  EXPECT_FALSE(IsCdMode({"HP", "C1537A", "L511"}, 1));
  EXPECT_TRUE(IsCdMode({"HP", "C1537A", "L812"}, 1));
  EXPECT_FALSE(IsCdMode({"HP", "C1537AX", "L111"}, 1));
  EXPECT_EQ(Exabyte8mmModel("EXABYTE", "EXB-8505"), 8000);
  EXPECT_EQ(Exabyte8mmModel("EXABYTE", "EXB8205"), 8205);
  EXPECT_TRUE(TapeNoReset("EXABYTE", "EXB-8900"));
  EXPECT_TRUE(TapeSafe("WANGTEK", "5150ES"));
  EXPECT_EQ(TapeAccessFamily("OnStream", "SC-50"), 1);
  EXPECT_EQ(TapeAccessFamily("AIWA", "TD-A10"), 2);
  EXPECT_EQ(TapeAccessFamily("AIWA", "TD-A100"), 0);
  EXPECT_EQ(ExabyteHalfInchModel("EXABYTE", "EXB-2502"), 2502);
  auto r = LookupTapeRates("HP", "T4000s");
  EXPECT_EQ(r.rates, 0x5000);
  EXPECT_EQ(r.max_rate, 0x4000);
  EXPECT_EQ(TapeSpeedCode("HP", "T20", 0x2000), 2);
  EXPECT_EQ(TapeSpeedCode("NOBODY", "T20", 0x2000), 0);
}

TEST(TapeDensity, RecordsAndTranslation) {
  EXPECT_EQ(LookupDensity(16, false).leading_blocks, 2);
  EXPECT_TRUE(LookupDensity(17, false).translates());
  EXPECT_FALSE(LookupDensity(17, true).translates());
  EXPECT_EQ(LookupDensity(99, false).fixed, 1u);
  EXPECT_EQ(LookupDensity(39, false).block_size, 32768);
  EXPECT_EQ(DensityCapacityMb(21, false), 1000u);
  EXPECT_EQ(DensityCapacityMb(21, true), 0u);
  EXPECT_EQ(DensityCapacityMb(40, false), 5000u);
  // Density 17: groups of 14 data blocks and 2 skipped ones after 16 leading blocks.
  struct { uint32_t block, size, address; bool odd; } cases[] = {
      {0, 1024, 16, false}, {13, 1024, 29, false}, {14, 1024, 32, false},
      {29, 512, 32, true},  {3, 2048, 22, false},
  };
  // Block 14 skips one gap: 16 + 14 + 2 = 32. Sizes are scaled to 1024 bytes first, so 512-byte
  // block 29 is the odd half of unit 14, and 2048-byte block 3 starts at unit 6, address 22.
  for (const auto& c : cases) {
    auto d = TapeBlockToDrive(c.block, 17, c.size, false);
    EXPECT_EQ(d.address, c.address) << c.block;
    EXPECT_EQ(d.odd, c.odd) << c.block;
    EXPECT_EQ(TapeDriveToBlock(d.address, d.odd, 17, c.size, false).block, c.block) << c.block;
  }
  EXPECT_EQ(TapeBlockToDrive(77, 23, 32768, false).address, 77u);  // no translation
  EXPECT_EQ(TapeDriveToBlock(5, false, 17, 0, false).block, 0u);    // never divides by zero
}

}  // namespace
}  // namespace devices
