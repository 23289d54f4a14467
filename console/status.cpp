// STATUS and the system's names of the status and capability bits.
#include "console/status.h"

#include <span>

#include "api/vynwapi.h"
#include "console/command_table.h"
#include "console/drive_commands.h"

namespace console {
namespace {

// Names the bits of the status and capability words and prints the STATUS report of one drive.
// Each word has a table of masks and names, which TableOf selects and PrintFlagNames walks in
// table order. Status first runs the queries that can fail the command, then prints, so that a
// failed query leaves an error message and no partial report. The bits it has read decide which
// later queries are made and which sections appear, and the outcome is passed on through the error
// level.
struct FlagName {
  uint64_t mask;
  const char* name;
};

constexpr FlagName kCaps[] = {
    {0x1, "TAPE"},     {0x1, "SLOWSEEKS"},    {0x2, "REMOVEABLEMEDIA"}, {0x4, "SOFTEJECT"},
    {0x8, "RETENSION"}, {0x10, "REWIND"},      {0x20, "DISABLE"},        {0x40, "CDVARIANT"},
    {0x80, "DISKCACHING"}, {0x100, "READONLY"},
};

// The masks go past 32 bits, which is why FlagName holds a uint64_t and this word is never
// narrowed. Entries print in table order, and where two share a bit, as at 0x4000, both names
// print.
constexpr FlagName kStatus1[] = {
    {0x1, "ENABLED"},
    {0x2, "MEDIAPRESENT"},
    {0x4, "PHYSMOUNTED"},
    {0x8, "PHYSFORMATTED"},
    {0x10, "PHYSWRITABLE"},
    {0x20, "PHYSFORMATTABLE"},
    {0x40, "WRITEPROTECTED"},
    {0x80, "HARDCOMP"},
    {0x100, "WRITEONCE"},
    {0x200, "FIXEDCAPACITY"},
    {0x400, "FLUSHWITHREWIND"},
    {0x800, "CHECKQFAFIRSTADDRESS"},
    {0x1000, "DUALPARTITIONABLE"},
    {0x2000, "ONESHOTQFA"},
    {0x4000, "APPENDONLY"},
    {0x4000, "SEEKEOD"},
    {0x8000, "DUALPARTITION"},
    {0x10000, "VOLATILEEOD"},
    {0x20000, "VARIABLEFRAMESIZE"},
    {0x40000, "REWRITABLEQFA"},
    {0x80000, "CAPACITYESTIMATES"},
    {0x100000, "REWOUND"},
    {0x200000, "IMPLIEDSEEKS"},
    {0x400000, "HARDCOMPAVAILABLE"},
    {0x1000000, "DUALDENSITY"},
    {0x2000000, "BLANK"},
    {0x4000000, "LIMITEDWRITEPASSES"},
    {0x8000000, "SESSIONS"},
    {0x10000000, "SESSIONOPEN"},
    {0x20000000, "LOWDENSITY"},
    {0x40000000, "HIGHDENSITY"},
    {0x80000000, "BACKGROUNDFORMATTABLE"},
    {0x100000000, "FORMATINITIALIZING"},
    {0x200000000, "FINALIZABLE"},
    {0x400000000, "EJECTNEEDED"},
    {0x800000000, "AUTOINSERTDISABLED"},
    {0x1000000000, "BG_FORMAT_OPEN"},
    {0x2000000000, "WRITABLE_DRIVE"},
    {0x4000000000, "MOUNT_RAINER_DEVICE"},
    {0x8000000000, "HARDWARE_DEFECT_MAPPING"},
    {0x10000000000, "NEEDS_LEADOUT"},
    {0x20000000000, "OPTICAL_CD"},
    {0x40000000000, "OPTICAL_DVD"},
    {0x80000000000, "OPTICAL_DOUBLE_DENSITY"},
    {0x100000000000, "OPTICAL_WRITEONCE"},
    {0x200000000000, "OPTICAL_REWRITABLE"},
    {0x400000000000, "OPTICAL_PLUSR"},
    {0x800000000000, "OPTICAL_RAM"},
    {0x1000000000000, "MEDIA_AT_BOOTUP"},
    {0x2000000000000, "REWRITES"},
    {0x4000000000000, "PHYSREADABLE"},
    {0x8000000000000, "DRTDM"},
    {0x10000000000000, "DUALLAYER"},
};
// Stops the build when an entry is dropped or added without changing the count; it does not check
// masks or names.
static_assert(std::size(kStatus1) == 53);

constexpr FlagName kStatus2[] = {
    {0x1, "RECOGNIZED"},        {0x2, "SOFTCOMP"},           {0x4, "READONLY"},
    {0x8, "MEDIAFULL"},         {0x10, "FLUSHNEEDED"},       {0x20, "LABELVALID"},
    {0x40, "MEDIADAMAGED"},     {0x80, "REWINDNEEDED"},      {0x100, "CHECKSUMS"},
    {0x200, "KNOWNCAPACITY"},   {0x400, "NOEOMHANDLING"},    {0x800, "SESSIONCLOSABLE"},
    {0x2000, "DIRECTIO"},       {0x4000, "DISKCACHING"},     {0x8000, "ATTACHED"},
    {0x10000, "DUALPARTITIONOFF"}, {0x20000, "FILLINGCACHE"}, {0x40000, "FILTERCOMP"},
    {0x80000, "BACKGROUNDFORMATTING"}, {0x100000, "READWRITEACTIVE"},
};
static_assert(std::size(kStatus2) == 20);

constexpr FlagName kStatus3[] = {
    {0x1, "BUSY"},          {0x2, "ENABLING"},          {0x4, "DISABLING"},
    {0x8, "MOUNTING"},      {0x10, "FORMATTING"},       {0x20, "UNMOUNTING"},
    {0x40, "EJECTING"},     {0x80, "REWINDING"},        {0x100, "RETENSIONING"},
    {0x200, "PREPARINGFORWRITES"}, {0x400, "FLUSHING"}, {0x800, "WRITABLE"},
    {0x1000, "FILESOPEN"},  {0x2000, "AUTOMOUNTING"},   {0x4000, "USERDISABLED"},
    {0x8000, "CLOSINGSESSION"}, {0x10000, "AUTOMOUNTDISABLED"}, {0x20000, "AUTOFLUSHDISABLED"},
    {0x40000, "AUTOREWINDDISABLED"},
};
static_assert(std::size(kStatus3) == 19);

constexpr FlagName kFormatCaps[] = {
    {0x1, "FORMATTABLE"},     {0x2, "PHYSFORMATTABLE"},      {0x4, "HARDCOMP"},
    {0x8, "SOFTCOMP"},        {0x10, "DUALDENSITY"},         {0x20, "DUALPARTITION"},
    {0x40, "RECOMMENDSINGLEPART"}, {0x80, "RECOMMENDNOCOMP"}, {0x100, "CHECKSUMS"},
    {0x200, "NOEOMHANDLING"}, {0x400, "FILTERCOMP"},         {0x800, "SESSIONCLOSEABLE"},
    {0x1000, "FINALSESSION"},
};

// A value outside the enumeration gets an empty span, for which PrintFlagNames prints nothing and
// returns 0.
std::span<const FlagName> TableOf(FlagTable t) {
  switch (t) {
    case FlagTable::kCaps: return kCaps;
    case FlagTable::kStatus1: return kStatus1;
    case FlagTable::kStatus2: return kStatus2;
    case FlagTable::kStatus3: return kStatus3;
    case FlagTable::kFormatCaps: return kFormatCaps;
  }
  return {};
}

// These repeat the masks of RECOGNIZED, LABELVALID and DIRECTIO in kStatus2, and the next line
// repeats three of kStatus1. A change to either copy has to be made in both, or the report's
// sections stop matching the names printed.
constexpr uint32_t kRecognized = 0x1, kLabelValid = 0x20, kDirectIo = 0x2000;
constexpr uint64_t kPhysMounted = 0x4, kFixedCapacity = 0x200, kDualPartition = 0x8000;

// `value` is shown in hex as read, so bits without a name still appear, while `widened` is matched
// against the table. Sign extension of a 32-bit word sets only bits 32 and up, beyond the masks of
// the tables used with those words.
void PrintWordNames(const char* label, FlagTable table, uint64_t value, int64_t widened) {
  Print("  ---- %s = 0x%llx\n", label, static_cast<unsigned long long>(value));
  // PrintFlagNames leaves its last line open; a word with no named bits gets no empty line.
  if (PrintFlagNames(table, widened)) Print("\n");
}

// Returns 0 on every path; a failed query shows only in the error level, set to -1. When the
// arguments are not accepted, it returns without setting the level itself.
int Status(int count, char** words) {
  char drive = 0;
  if (!ParseCommandArgs(count, words, 0, nullptr, nullptr, 0, &drive)) return 0;
  uint32_t caps = 0, status2 = 0, status3 = 0, instance = 0;
  uint64_t status1 = 0;
  host::control::MediaMetrics metrics;
  host::control::MediaStats stats;
  bool metrics_read = false;
  // The status query comes before the metrics because it supplies the media instance they are
  // asked for.
  bool ok = api::VynGetDriveCaps(drive, &caps) &&
            api::VynGetDriveStatus2(drive, &status1, &status2, &status3, &instance);
  // A drive with no mounted medium skips the metrics and still succeeds, so metrics_read
  // separately records whether the structure was filled.
  if (ok && (status1 & kPhysMounted)) {
    ok = api::VynGetMediaMetrics(drive, instance, &metrics);
    metrics_read = ok;
  }
  if (ok) ok = api::VynGetMediaStats(drive, &stats);
  if (!ok) {
    // The failure reaches the exit code.
    PrintError("drivers not responding\n");
    SetErrorLevel(-1);
    return 0;
  }
  // Zeroed so that the name prints as empty text if the query writes nothing.
  char name[50] = {};
  api::VynGetDriveName(drive, name, sizeof name);
  Print("%c:  %s\n", drive, name);
  if (status2 & kRecognized) {
    char label[50] = {}, format_name[50] = {};
    api::VynGetMediaInfo(drive, label, sizeof label, format_name, sizeof format_name, nullptr);
    Print("%s", format_name);
    if (status2 & kLabelValid) Print("  \"%s\"", label);
    Print("\n");
  }
  PrintWordNames("Caps", FlagTable::kCaps, caps, static_cast<int32_t>(caps));
  Print("  ---- MediaInstance = %u\n", instance);
  PrintWordNames("Status1", FlagTable::kStatus1, status1, static_cast<int64_t>(status1));
  PrintWordNames("Status2", FlagTable::kStatus2, status2, static_cast<int32_t>(status2));
  PrintWordNames("Status3", FlagTable::kStatus3, status3, static_cast<int32_t>(status3));
  if (status2 & kRecognized) {
    uint64_t logical = stats.capacity - stats.remaining;
    // The ratio in hundredths, close to rounded; the added 1 keeps an unused medium from dividing
    // by zero. With logical 2500 and used 999, (250000 + 499) / 1000 gives 250, printed as
    // "2.50:1".
    int32_t r = static_cast<int32_t>((logical * 100 + stats.used / 2) / (stats.used + 1));
    Print("  ---- MediaStats\n");
    Print("Capacity  = %s\n", FormatSize(stats.capacity).c_str());
    Print("Remaining = %s\n", FormatSize(stats.remaining).c_str());
    Print("Logical   = %s\n", FormatSize(logical).c_str());
    Print("Used      = %s\n", FormatSize(stats.used).c_str());
    Print("CompRatio = %d.%d%d:1\n", r / 100, (r / 10) % 10, r % 10);
    Print("Header    = %s\n", FormatSize(stats.header).c_str());
    Print("Filler    = %s\n", FormatSize(stats.filler).c_str());
    Print("Directory = %s\n", FormatSize(stats.directory).c_str());
  }
  // The bit alone is not enough: it may be set while nothing is mounted, and then the metrics were
  // never read.
  if ((status2 & kDirectIo) && metrics_read) {
    const auto& m = metrics;
    Print("  ---- MediaMetrics\n");
    Print("BlockSize             = %d\n", static_cast<int32_t>(m.block_size));
    Print("FrameBlocks           = %d\n", static_cast<int32_t>(m.frame_blocks));
    // A zero track count or track length leaves its line out instead of printing 0.
    if (m.track_frames) Print("TrackFrames           = %d\n", static_cast<int32_t>(m.track_frames));
    if (m.tracks) Print("Tracks                = %d\n", static_cast<int32_t>(m.tracks));
    Print("FrameAddressIncrement = %d\n", static_cast<int32_t>(m.frame_address_increment));
    Print("FirstDataAddress      = 0x%x\n", m.first_data_address);
    if (status1 & kDualPartition) Print("FirstDirAddress      = 0x%x\n", m.first_dir_address);
    if (status1 & kFixedCapacity) Print("DataEndAddress        = 0x%x\n", m.data_end_address);
    if (m.mfm_format_code) {
      Print("MfmFormatCode         = %u\n", m.mfm_format_code);
      Print("MfmVolumeTableAddress = %d\n", static_cast<int32_t>(m.mfm_volume_table_address));
      Print("MfmMediaId            = %u\n", m.mfm_media_id);
    }
  }
  // Set explicitly so that a level left by an earlier command does not outlast a successful
  // report.
  SetErrorLevel(0);
  return 0;
}

const ConsoleCommand kCommands[] = {
    {"STATUS", "    Displays drive and media status information.\n", Status, 0},
};

}  // namespace

// constinit rejects a run-time initializer, so the span is already set when static objects
// elsewhere are constructed.
constinit const std::span<const ConsoleCommand> kStatusCommands{kCommands};

int PrintFlagNames(FlagTable table, int64_t value) {
  int printed = 0;
  for (const FlagName& f : TableOf(table)) {
    // Compares with the whole mask, so an entry of several bits would need all of them set.
    if ((static_cast<uint64_t>(value) & f.mask) != f.mask) continue;
    // The break comes before the fourth name, not after the third, so three names leave one open
    // line and seven make lines of 3, 3 and 1.
    if (printed > 0 && printed % 3 == 0) Print("\n");
    Print("%s ", f.name);
    ++printed;
  }
  return printed;
}

std::string FormatSize(uint64_t value) {
  const char* unit = " bytes";
  // 4294967295 still prints as "4,294,967,295 bytes"; one more becomes "4,194,304 KB". The shift
  // drops any part of a KB.
  if (value >= (uint64_t{1} << 32)) {
    value >>= 10;
    unit = " KB";
  }
  std::string digits = std::to_string(static_cast<uint32_t>(value));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: "1234567" gets them
    // before the 2 and the 5. The test on i keeps "123" from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out + unit;
}

}  // namespace console
