// The drive tables and the identification tests built on them.
#include "devices/driver/quirks.h"

#include <array>

namespace devices {
namespace {

// One row of the drive table. Vendor and product are prefixes, so an empty string matches
// everything, and word is the QuirkWord handed back for the drive. The minimum revision is
// compared as text, character by character: "1.3" counts as later than "1.26", and "10.0" as
// earlier than "2.20".
struct DeviceRow {
  std::string_view vendor, product, min_revision;
  uint32_t word;
};

// Tape rows carry no revision. The rate_index selects a row of kRateTable and is used there
// without a range check, so it must stay a valid index of that table.
struct TapeRow {
  std::string_view vendor, product;
  uint32_t word;
  int rate_index;
};

// The rates field is a mask of rate bits and max_rate is a single one of them. A speed code of 0
// reads the same to callers as having no code.
struct RateRow {
  uint16_t rates, max_rate;
  std::array<uint8_t, 4> speed_codes;  // for rate bits 0x1000, 0x2000, 0x4000, 0x8000
};

// Searched in order by prefix, so a longer product name must stand before a shorter one that it
// begins with. The empty product in the ARCHIVE and TANDBERG rows takes every product of that
// vendor.
constexpr TapeRow kTapeTable[] = {
    {"ARCHIVE", "", 0x10, 0},
    {"HP", "T4", 0x8, 1},
    {"HP", "T20", 0x8, 2},
    {"HP", "COLORADO 5GB", 0x408, 2},
    {"HP", "COLORADO 8GB", 0x408, 2},
    {"HP", "COLORADO 14GB", 0x808, 2},
    {"HP", "COLORADO 20GB", 0x808, 2},
    {"OnStream", "ADR", 0x8, 0},
    {"TANDBERG", "", 0x10, 0},
};

// Row 0 is all zero and serves the tape rows that have a quirk word but no rates, so each tape row
// can index this table. In row 1 the mask 0x5000 is 0x1000 plus 0x4000, which is why only the
// first and third speed codes are filled.
constexpr RateRow kRateTable[] = {
    {0, 0, {0, 0, 0, 0}},
    {0x5000, 0x4000, {1, 0, 2, 0}},
    {0xF000, 0x8000, {1, 2, 3, 0}},
};

// Searched in order; the first row whose prefixes match and whose minimum revision is at most
// the drive's revision gives the word. The last row matches every drive.
constexpr DeviceRow kDeviceTable[] = {
    {"", "ARW4420", "", 0x00204002},
    {"", "DVD/CDRW", "", 0x00204000},
    {"", "CD-R/RW RW80", "", 0x04A04000},
    {"", "CD-R/RW RW7", "", 0x00204002},
    {"", "CRW9420", "", 0x00204002},
    {"", "OME-W141", "", 0x00204002},
    {"", "CD-R/RW RW7063A", "", 0x00204002},
    {"Actima", "ARW4420S", "", 0x00204002},
    {"ATAPI", "CD-R/RW 8X4X32", "", 0x00200002},
    {"ATAPI", "CD-R/RW 10X4X32", "", 0x00200002},
    {"ATAPI", "CD-R/RW", "", 0x00200002},
    {"BACKPACK", "CD-REWRITER-2A", "", 0x00204002},
    {"BACKPACK", "CD-REWRITER-4A", "", 0x00200002},
    {"BACKPACK", "CD-REWRITER-4B", "", 0x00A01021},
    {"BACKPACK", "CD-REWRITER-4C", "", 0x00200002},
    {"BACKPACK", "CD-REWRITER-4D", "", 0x00204002},
    {"BACKPACK", "CD-REWRITER-4E", "", 0x00A01021},
    {"BACKPACK", "CD-REWRITER-4F", "", 0x00204002},
    {"BACKPACK", "CD-REWRITER-4G", "", 0x00200002},
    {"BACKPACK", "CD-REWRITER-4H", "", 0x00200002},
    {"BACKPACK", "CD-REWRITER-8A", "", 0x00A01021},
    {"BACKPACK", "CD-REWRITER-8B", "", 0x00200002},
    {"BACKPACK", "CD-REWRITER-8C", "", 0x00200002},
    {"BTC", "BCE", "", 0x00200000},
    {"CARAVELL", "CD-R ", "", 0x00200000},
    {"CDWriter", "IDE4x4x32", "", 0x00200002},
    {"CDWriter", "IDE", "", 0x00200000},
    {"CREATIVE", "CD-RW", "", 0x00200000},
    {"Creative", "RW", "", 0x00200000},
    {"DELTA", "OIP-RW", "", 0x00204002},
    {"GENERIC", "CD-R ", "", 0x00200000},
    {"Goldstar", "CD-RW", "", 0x00200002},
    {"Grundig", "CDR100IPW", "1.26", 0x00088003},
    {"HI-VAL", "H2242", "", 0x00200001},
    {"HL-DT-ST", "CD-RW", "", 0x01200002},
    {"HL-DT-ST", "DVD RW GCA-4040N", "", 0x09200002},
    {"HL-DT-ST", "DVD+-RW GWA4040N", "", 0x09200002},
    {"HL-DT-ST", "DVD-RW GWA-4040N", "", 0x09200002},
    {"HL-DT-ST", "Combo", "", 0x01200002},
    {"HP", "C4324/C4325", "1.26", 0x00088003},
    {"HP", "CD-R    8x", "", 0x00200000},
    {"HP", "CD-RW", "", 0x00A00002},
    {"HP", "CD-rw", "", 0x00A00002},
    {"HP", "CDRW", "", 0x00A00002},
    {"HP", "CDrw", "", 0x00A00002},
    {"HP", "CD-Writer 6020", "", 0x00088002},
    {"HP", "CD-Writer+ 7500", "", 0x00E00000},
    {"HP", "CD-Writer+ 8000", "", 0x00200002},
    {"HP", "CD-Writer+ 8100", "", 0x01E00000},
    {"HP", "CD-Writer+ 8200", "", 0x01A00002},
    {"HP", "CD-Writer+ 8290", "", 0x00A00002},
    {"HP", "CD-Writer+ 9100c", "", 0x00200002},
    {"HP", "CD-Writer+ 91", "", 0x01A00002},
    {"HP", "CD-Writer+ 92", "", 0x01A00000},
    {"HP", "CD-Writer+ 9900j", "", 0x00204002},
    {"hp", "CD-Writer+ M820", "", 0x00204002},
    {"HP", "CD-Writer+ M820", "", 0x00204002},
    {"HP", "CD-Writer", "", 0x00A00002},
    {"IDE-CD", "ReWritable 2x", "", 0x00200000},
    {"IDE-CD", "ReWritable", "", 0x00200001},
    {"IDE-CD", "R/RW 2x", "", 0x00200003},
    {"IDE-CD", "R/RW 4x", "", 0x02200001},
    {"IDE-CD", "R/RW 8x", "", 0x00200001},
    {"IMATION", "CD-R IMR", "", 0x00200000},
    {"IMATION", "CD-RW IMW08", "", 0x00200000},
    {"IMATION", "CD-RW IMW", "", 0x00204002},
    {"IMS", "CDD2000/00", "1.26", 0x00088003},
    {"IMS", "CDD2600", "", 0x00088002},
    {"IOMEGA", "ZIP CD", "", 0x00200001},
    {"IOMEGA", "ZIPCD", "", 0x00200001},
    {"JVC", "XR-RW222", "1.15", 0x00200001},
    {"JVC", "XR-W204", "", 0x00048309},
    {"JVC", "XR-W208", "1.15", 0x00200001},
    {"JVC", "XR-W408", "", 0x00200001},
    {"Kodak", "CDR-240", "1.26", 0x00088003},
    {"LG", "CD-RW CED-8080B", "", 0x00200002},
    {"LG", "CD-RW", "", 0x00200002},
    {"Lite-ON", "LTR", "", 0x00200002},
    {"LITE-ON", "LTR", "", 0x00200002},
    {"MATSHITA", "CD-R   CW-7502", "", 0x00201083},
    {"MATSHITA", "CD-R   CW-7503", "", 0x00201000},
    {"MATSHITA", "CD-R   CW-7582", "", 0x00201003},
    {"MATSHITA", "CD-RW", "", 0x00201002},
    {"MATSHITA", "DVD-RAM UJ-8", "", 0x0DA00002},
    {"Matshita", "UJDA3", "", 0x04A00000},
    {"MATSHITA", "UJDA3", "", 0x04A00000},
    {"MATSHITA", "UJDA750", "", 0x0DA00002},
    {"MEMOREX", "CD-RW4224", "", 0x00200001},
    {"MEMOREX", "CRW", "", 0x00200000},
    {"Memorex", "CRW", "", 0x00200000},
    {"Memorex", "CDRW-2216", "", 0x00200000},
    {"Memorex", "CDRW-2224", "", 0x00200001},
    {"Memorex", "CDRW-4420", "", 0x00204002},
    {"MITSBISH", "CDRW226", "", 0x00204006},
    {"MITSBISH", "CDRW4420", "", 0x00204002},
    {"MITSUMI", "CR-260", "", 0x00A01021},
    {"MITSUMI", "CR-280", "", 0x00A01021},
    {"MITSUMI", "CR-480", "", 0x00A01021},
    {"_NEC", "DVD+RW ND-5100", "", 0x0D200002},
    {"_NEC", "NR-7700A", "", 0x00200000},
    {"OTI", "SOCRATES", "", 0x00204006},
    {"PHILIPS", "CDD2600", "", 0x00088002},
    {"PHILIPS", "CDD36", "", 0x00200000},
    {"PHILIPS", "CDD3", "", 0x00200001},
    {"PHILIPS", "CDD4", "", 0x00200001},
    {"PHILIPS", "OMNIWRITER26", "", 0x00204006},
    {"Philips", "OMNIWRITER26", "", 0x00204006},
    {"PHILIPS", "PCA3", "", 0x00200001},
    {"PHILIPS", "PCRW4", "", 0x00200001},
    {"PHILIPS", "PCRW8", "", 0x00200001},
    {"PINNACLE", "RCDW2X6", "", 0x00204006},
    {"PIONEER", "DVD-RW DVR-K13", "", 0x0D200002},
    {"PLEXTOR", "CD-R ", "", 0x00200000},
    {"PLEXTOR", "PX-R820T", "", 0x00200000},
    {"Plasmon", "CDR4420", "1.26", 0x00088003},
    {"QPS", "CD-R ", "", 0x00200000},
    {"QPS", "CD-RW", "", 0x00200000},
    {"RICOH", "CD-R", "", 0x00204002},
    {"RICOH", "DVD/CDRW", "", 0x00204000},
    {"RICOH", "MP6", "2.20", 0x00204002},
    {"RICOH", "MP6", "1.13", 0x00204006},
    {"RICOH", "MP6", "", 0x0020C006},
    {"SAF", "CD-R8020", "", 0x00200000},
    {"SAF", "CD-RW226", "", 0x00048309},
    {"SAF", "CD-RW6424", "", 0x00204002},
    {"SAF", "CD-RW4224", "", 0x00200001},
    {"SAF", "XR-W208", "1.15", 0x00200001},
    {"SAMSUNG", "CD-R/RW SW-206F", "", 0x00204002},
    {"SAMSUNG", "CD-R/RW SW-207F", "", 0x00204002},
    {"SAMSUNG", "CD-R/RW SW-208T", "", 0x00204002},
    {"SAMSUNG", "CD-R/RW SW-408B", "", 0x00204002},
    {"SAMSUNG", "CD-R/RW", "", 0x00200002},
    {"SAMSUNG", "CDRW/DVD SM-308B", "", 0x00200002},
    {"SAMSUNG", "CDRW/DVD", "", 0x00200002},
    {"SANYO", "CD-R ", "", 0x00200000},
    {"SANYO", "CRD-RW", "", 0x00200001},
    {"SCSI-CD", "ReWritable", "", 0x00200000},
    {"Slimtype", "DVDRW SDW-200D", "", 0x05200002},
    {"Slimtype", "DVD+RW SDW", "", 0x0D200002},
    {"Slimtype", "DVDRW SDW", "", 0x0D200002},
    {"SONY", "CD-R   CDU924", "", 0x00100000},
    {"SONY", "CD-R   CDU926", "", 0x00100000},
    {"SONY", "CD-R   CDU928", "", 0x00202020},
    {"SONY", "CD-R   CDU948", "", 0x00100000},
    {"SONY", "CD-RW  CRX100", "", 0x01E02000},
    {"SONY", "CD-R   CRX", "", 0x00A02000},
    {"SONY", "CD-RW  CRX14", "", 0x01A02000},
    {"SONY", "CD-RW  CRX12", "", 0x01A02000},
    {"SONY", "CD-RW  CRX10", "", 0x01A02000},
    {"SONY", "DVD RW DW-U5", "", 0x0D200002},
    {"SONY", "DVD+RW DW-P54A", "", 0x0D200002},
    {"TDK", "CDRW8432", "", 0x00200000},
    {"TDK", "CDRW121032", "", 0x00200000},
    {"TDK", "CDRW", "", 0x00A00002},
    {"TEAC", "CD-P", "", 0x00200000},
    {"TEAC", "CD-R50S", "", 0x00068149},
    {"TEAC", "CD-R55S", "", 0x00068149},
    {"TEAC", "CD-R56", "", 0x00200002},
    {"TEAC", "CD-R58", "", 0x00200002},
    {"TEAC", "CD-R824", "", 0x00200002},
    {"TEAC", "CD-W54E", "", 0x00200002},
    {"TEAC", "CD-W54", "", 0x00200002},
    {"TEAC", "DV-W23", "", 0x0D200002},
    {"TEAC", "DV-W24", "", 0x0D200002},
    {"TEAC", "PD-1 CD-P", "", 0x00200000},
    {"TOSHIBA", "DVD-ROM SD-R", "", 0x00200002},
    {"TOSHIBA", "ODD-DVD SD-R", "", 0x0D200002},
    {"TRAXDATA", "CDRW4260", "", 0x00200002},
    {"Traxdata", "CDRW4424", "", 0x00200001},
    {"Traxdata", "CDRW4432", "", 0x00200001},
    {"Traxdata", "CDRW22", "", 0x00200001},
    {"Traxdata", "CRW2260", "", 0x00200000},
    {"WAITEC", "SHUTTLE", "", 0x00200001},
    {"WAITEC", "WT2422", "", 0x00200001},
    {"WAITEC", "WT2444", "", 0x00200001},
    {"WAITEC", "WT3244", "", 0x00200001},
    {"WPI", "CDR-632P", "", 0x00088002},
    {"WPI", "CDRW-622", "", 0x00204006},
    {"WPI", "CDRW-4424", "", 0x00200002},
    {"YAMAHA", "CDR200t", "", 0x0020000A},
    {"YAMAHA", "CDR4", "", 0x0020000A},
    {"YAMAHA", "CRW88", "", 0x00200002},
    {"YAMAHA", "CRW2100", "", 0x00200002},
    {"YAMAHA", "CRW2200", "", 0x00200002},
    {"", "", "", 0x05800002},
};

// Case-sensitive. When s is shorter than the prefix, substr yields just what is there and the
// comparison fails, so short or empty names need no length check. An empty prefix matches any
// string.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool MatchesAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (StartsWith(s, p)) return true;
  return false;
}

// The result points into the static table, so callers neither free it nor worry about its
// lifetime. Null means that the drive is not in the tape table, and each caller tests for it.
const TapeRow* FindTapeRow(std::string_view vendor, std::string_view product) {
  for (const auto& row : kTapeTable)
    if (StartsWith(vendor, row.vendor) && StartsWith(product, row.product)) return &row;
  return nullptr;
}

}  // namespace

uint32_t LookupQuirkWord(const Identity& id) {
  // A tape match ends the search here, so a device row for the same vendor and product would not
  // be reached.
  if (const TapeRow* t = FindTapeRow(id.vendor, id.product)) return t->word;
  for (const auto& row : kDeviceTable) {
    // Rows that differ only in revision must run from the newest to the oldest, because the first
    // minimum that is low enough wins. A RICOH MP6 with revision "1.50" fails the "2.20" row and
    // takes the "1.13" row (0x00204006), while revision "1.00" falls through to the row without a
    // minimum (0x0020C006).
    if (StartsWith(id.vendor, row.vendor) && StartsWith(id.product, row.product) &&
        row.min_revision <= id.revision)
      return row.word;
  }
  return 0;  // not reached: the last row matches every drive
}

// The order of the tests decides when a word has more than one sub-class bit; sub-class 3 is
// tested last and so gives way to the others. For example, 0x00068149 contains 0x00040000 and
// gives 4, while the catch-all word 0x05800002 has none of the four bits and gives 0.
int SubclassOf(uint32_t w) {
  if (w & quirk::kSubclass1) return 1;
  if (w & quirk::kSubclass2) return 2;
  if (w & quirk::kSubclass4) return 4;
  if (w & quirk::kSubclass3) return 3;
  return 0;
}

// The vendor must match in full and in the same case, so a name still padded with spaces is not
// recognised. The product is tested by prefix only.
bool IsDvdRamDrive(std::string_view vendor, std::string_view product) {
  if (vendor == "MATSHITA") {
    if (StartsWith(product, "PD-2")) return true;
    // The LF-D family counts except for the models starting with LF-D31 or LF-D5: "DVD-RAM
    // LF-D201" gives true and "DVD-RAM LF-D521" gives false.
    if (StartsWith(product, "DVD-RAM LF-D"))
      return !StartsWith(product, "DVD-RAM LF-D31") && !StartsWith(product, "DVD-RAM LF-D5");
    return false;
  }
  if (vendor == "HITACHI") return MatchesAny(product, {"GF-10", "GF-C1"});
  if (vendor == "CREATIVE") return StartsWith(product, "DVD-RAM");
  if (vendor == "TOSHIBA") return StartsWith(product, "SD-W");
  if (vendor == "SONY") return StartsWith(product, "DRX101");
  return false;
}

// Classes 4 and 5 qualify whatever the identity says. Class 1 qualifies only for four exact HP
// product names, and then only with certain firmware revisions.
bool IsCdMode(const Identity& id, uint8_t drive_class) {
  if (drive_class == 4 || drive_class == 5) return true;
  if (drive_class != 1 || id.vendor != "HP") return false;
  if (id.product != "HP35480A" && id.product != "C1533A" && id.product != "C1537A" &&
      id.product != "C5683A")
    return false;
  const auto& rev = id.revision;
  // The second character of the revision decides first: anything outside '4' to '8' qualifies, so
  // "L908" gives true. The size test must come first, because indexing a string_view does not
  // check bounds; a revision of fewer than two characters ends as false.
  if (rev.size() >= 2 && (rev[1] < '4' || rev[1] > '8')) return true;
  // Inside the range '4' to '8' only "812" after the first character qualifies: "9812" gives true
  // and "T503" gives false.
  return rev.size() >= 4 && rev.substr(1, 3) == "812";
}

bool TapeNoReset(std::string_view vendor, std::string_view product) {
  if (vendor == "SONY" || vendor == "HP" || vendor == "WangDAT" || vendor == "CIPHER") return true;
  if (vendor == "ARCHIVE" && MatchesAny(product, {"ANCDA", "VIPER 2525", "Python"})) return true;
  // Any non-zero model number counts as a match, so a model added to Exabyte8mmModel changes this
  // test and TapeSafe as well.
  return Exabyte8mmModel(vendor, product) != 0;
}

bool TapeSafe(std::string_view vendor, std::string_view product) {
  return vendor == "WANGTEK" || Exabyte8mmModel(vendor, product) != 0;
}

// Returns family 1 or 2, or 0 for a drive in neither. The OnStream and SuperStation names are
// prefixes, but the AIWA names must match exactly, so a suffix on one of those gives 0.
int TapeAccessFamily(std::string_view vendor, std::string_view product) {
  if (vendor == "OnStream" && MatchesAny(product, {"SC-30", "SC-50", "DI-30", "DP-30", "SI-30"}))
    return 1;
  if (vendor == "AIWA" && (product == "TD-A3220" || product == "TD-A10" || product == "TD-P10"))
    return 2;
  if (vendor == "SONY" && StartsWith(product, "SuperStation")) return 2;
  return 0;
}

int ExabyteHalfInchModel(std::string_view vendor, std::string_view product) {
  // This vendor name alone is enough; the product is not looked at. The EXABYTE products below
  // must match in full.
  if (vendor == "Excel") return 2501;
  if (vendor == "EXABYTE") {
    if (product == "EXB-2501") return 2501;
    if (product == "EXB-2502") return 2502;
  }
  return 0;
}

// The specific prefixes have to be tested before the general ones. "EXB-8" also begins "EXB-8200",
// "EXB-8205" and "EXB-8900", so moving that test up would turn all of them into 8000. A name such
// as "EXB-8505" reaches it and gives 8000.
int Exabyte8mmModel(std::string_view vendor, std::string_view product) {
  if (vendor != "EXABYTE") return 0;
  if (MatchesAny(product, {"EXB-8200", "IBM-8200"})) return 8200;
  if (MatchesAny(product, {"EXB-8205", "EXB8205"})) return 8205;
  if (StartsWith(product, "EXB-8900")) return 8900;
  if (MatchesAny(product, {"EXB-8", "IBM-8", "EXB8", "IBM8"})) return 8000;
  return 0;
}

bool IsViper(std::string_view vendor, std::string_view product) {
  return vendor == "ARCHIVE" && StartsWith(product, "VIPER");
}

TapeRates LookupTapeRates(std::string_view vendor, std::string_view product) {
  const TapeRow* t = FindTapeRow(vendor, product);
  // An unknown drive gives zero rates, and so does a known one whose rate_index is 0; the result
  // does not tell the two apart.
  if (!t) return {};
  return {kRateTable[t->rate_index].rates, kRateTable[t->rate_index].max_rate};
}

uint8_t TapeSpeedCode(std::string_view vendor, std::string_view product, uint16_t rate_bit) {
  const TapeRow* t = FindTapeRow(vendor, product);
  if (!t) return 0;
  // The argument must be exactly one rate bit. A combined mask such as 0x5000 matches none of
  // them, gives -1 and so returns 0. For an HP T4 (rate row 1), 0x4000 becomes index 2 and speed
  // code 2; for an HP T20 (rate row 2) the same bit gives 3.
  int i = rate_bit == 0x1000 ? 0 : rate_bit == 0x2000 ? 1 : rate_bit == 0x4000 ? 2 : rate_bit == 0x8000 ? 3 : -1;
  return i < 0 ? 0 : kRateTable[t->rate_index].speed_codes[i];
}

// The values fill DensityRecord in its declared order: block size, data blocks, skipped blocks,
// leading blocks, fixed. A record with zero data blocks switches address translation off, and this
// is what unknown codes get.
DensityRecord LookupDensity(uint8_t code, bool variant) {
  switch (code) {
    case 4: case 5: case 15: return {512, 1, 0, 1, 0};
    case 16: return {512, 1, 0, 2, 0};
    case 17: case 21: case 34:
      // Groups of 14 data blocks and 2 skipped ones, after 16 leading blocks. With the variant
      // set, the same codes are not translated at all.
      if (!variant) return {1024, 14, 2, 16, 0};
      return {0, 0, 0, 0, 1};
    // These codes have a default block size but no data blocks per group, so their addresses pass
    // through unchanged.
    case 23: case 24: case 25: case 26: case 27: case 28: case 39: return {32768, 0, 0, 0, 1};
    default: return {0, 0, 0, 0, 1};
  }
}

// A result of 0 means that no capacity is listed for the code. The variant flag matters for code
// 21 only.
uint32_t DensityCapacityMb(uint8_t code, bool variant) {
  switch (code) {
    case 4: return 40;
    case 5: return 90;
    case 15: return 125;
    case 16: return 150;
    case 17: return 525;
    case 18: return 1350;
    case 19: return 1300;
    case 21: return variant ? 0 : 1000;
    case 22: return 2100;
    case 23: case 24: return 6000;
    case 25: case 26: return 20000;
    case 27: return 40000;
    case 28: return 70000;
    case 34: return 2000;
    case 36: return 4000;
    case 37: return 12000;
    case 38: return 20001;
    case 40: return 5000;
    default: return 0;
  }
}

namespace {
// Record blocks per logical block (at least 1, so that a zero block size can never divide).
uint32_t BlocksPer(uint32_t block_size, const DensityRecord& r) {
  // Rounds up, so a partly filled record block counts as a whole one: a 2500-byte block on
  // 512-byte records takes (2500 + 511) / 512 = 5.
  const uint32_t n = r.block_size ? (block_size + r.block_size - 1) / r.block_size : 1;
  return n ? n : 1;
}
}  // namespace

// Must remain the inverse of TapeDriveToBlock; a change to the group arithmetic in one has to be
// made in the other.
TapeDriveAddress TapeBlockToDrive(uint32_t a, uint8_t density, uint32_t s, bool variant) {
  const DensityRecord r = LookupDensity(density, variant);
  // This return also protects the division by data_blocks further down, which is zero for exactly
  // these records.
  if (!r.translates()) return {a, false};
  TapeDriveAddress out;
  // Two logical blocks share one record block here. The lowest bit is saved in odd before the
  // halving, since the address alone can no longer tell the two halves apart.
  if (s * 2 == r.block_size) {
    out.odd = a & 1;
    a /= 2;
  } else {
    a *= BlocksPer(s, r);
  }
  // Adds the leading blocks and the skipped blocks of every full group before this one. With code
  // 17, no variant and 512-byte blocks, logical block 31 becomes record block 15 with odd set, and
  // the address is 15 + 16 + (15 / 14) * 2 = 33.
  out.address = a + r.leading_blocks + (a / r.data_blocks) * r.skipped_blocks;
  return out;
}

TapeLogicalBlock TapeDriveToBlock(uint32_t d, bool odd, uint8_t density, uint32_t s, bool variant) {
  const DensityRecord r = LookupDensity(density, variant);
  if (!r.translates()) return {d, 0};
  // Addresses within the leading blocks would wrap around in unsigned arithmetic, so they all
  // become block 0.
  uint32_t b = d > r.leading_blocks ? d - r.leading_blocks : 0;
  // Divides by the full group length, skipped blocks included, because the drive address still
  // counts them. Address 33 gives 33 - 16 = 17, less 2 * (17 / 16), which is 15; with odd set the
  // next line returns 31, the block that TapeBlockToDrive started from.
  b -= r.skipped_blocks * (b / (r.data_blocks + r.skipped_blocks));
  if (s * 2 == r.block_size) return {b * 2 + (odd ? 1u : 0u), 0};
  const uint32_t per = BlocksPer(s, r);
  // The remainder tells how many record blocks the address lies inside the logical block. With
  // 2048-byte blocks on 1024-byte records, address 39 reduces to record block 21, which is block
  // 10 with remainder 1. The odd flag plays no part in this case.
  return {b / per, b % per};
}

}  // namespace devices
