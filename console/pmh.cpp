// DUMPPMH: finds the physical media header of a QIC tape through direct I/O and prints its name,
// format, cartridge type, the map of bad sectors per segment and track, and defect statistics.
#include "console/pmh.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/vynwapi.h"
#include "console/command_table.h"
#include "console/drive_commands.h"
#include "platform/core/bytes.h"

namespace console {
namespace {

// Size of the read buffer. DumpPmh refuses larger frames, and both the bad list and the converted
// range of a second-form header end below it.
constexpr size_t kHeaderBuffer = 32768;
constexpr uint32_t kSignature = 0xAA55AA55;
// Marks a header that ConvertSecondForm has to rewrite before Report can read it.
constexpr uint32_t kSecondFormSignature = 0x82288228;
// Byte offsets into a first-form header.
constexpr size_t kFormatCodeAt = 4, kSegmentsAt = 24, kTracksAt = 26, kNameAt = 30, kNameLength = 44;
constexpr size_t kBadListAt = 256, kBadMapAt = 2048;
constexpr uint32_t kBadListEntries = 9813;
constexpr size_t kSecondFormBytes = 29440;
// The chart has room for tracks 0 to 67; TrackColumn(68) would be 80, one past the end of an
// 80-character line.
constexpr int kMaxTracks = 68;
// Bit in the drive's second status word that DumpPmh requires before it reads the medium directly.
constexpr uint32_t kDirectIo = 0x2000;

// Odd tracks run leftwards from column 41 and even tracks rightwards from column 43, with one
// blank column after each ten. Track 18 is in column 52 and track 20 in 54; the outermost, 67 and
// 66, land in columns 5 and 79.
int TrackColumn(int t) { return (t % 2) ? 41 - t / 2 - t / 20 : 43 + t / 2 + t / 20; }

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Prints the report from a header in the first form; false when its fields cannot be shown
// within the frame.
bool Report(const uint8_t* h, size_t frame_bytes, uint32_t sectors_per_segment) {
  int code = h[kFormatCodeAt];
  uint32_t spt = platform::Get16(h, kSegmentsAt);
  int tracks = h[kTracksAt];
  // These two format codes keep a map with one 32-bit mask for each segment; the others keep a
  // list of 3-byte entries.
  bool from_map = code == 2 || code == 5;
  // These checks come before anything is printed, so a refused header leaves no partial report.
  // The limit of 32 sectors matches the width of a mask, and zero would divide by zero below.
  if (tracks > kMaxTracks || sectors_per_segment == 0 || sectors_per_segment > 32) return false;
  if (from_map && kBadMapAt + uint64_t{4} * tracks * spt > frame_bytes) return false;
  if (!from_map && kBadListAt + uint64_t{3} * kBadListEntries > kHeaderBuffer) return false;

  // Bad-sector masks per (track, segment).
  std::vector<uint32_t> masks(size_t{static_cast<uint32_t>(tracks)} * spt, 0);
  std::vector<bool> named(masks.size(), false);
  uint32_t used_entries = 0;
  if (from_map) {
    // The map runs track by track with a track's segments together, the same order as masks, so
    // one index serves both.
    for (size_t i = 0; i < masks.size(); ++i) masks[i] = platform::Get32(h, kBadMapAt + 4 * i);
  } else {
    for (; used_entries < kBadListEntries; ++used_entries) {
      const uint8_t* e = h + kBadListAt + 3 * used_entries;
      // The low 23 bits hold a sector number counted from 1 and the top bit condemns the whole
      // segment. With 32 sectors per segment, entry 0x000021 is sector 33: segment 1, bit 0. Entry
      // 0x800021 marks all of segment 1.
      uint32_t entry = e[0] | (e[1] << 8) | (uint32_t{e[2]} << 16);
      // A zero entry ends the list. Entries skipped below, with no sector number or beyond the
      // tape, still count as used.
      if (entry == 0) break;
      uint32_t sector = (entry & 0x7FFFFF);
      if (sector == 0) continue;
      uint32_t segment = (sector - 1) / sectors_per_segment;
      if (segment >= masks.size()) continue;
      named[segment] = true;
      masks[segment] |= (entry & 0x800000) ? 0xFFFFFFFFu : (1u << ((sector - 1) % sectors_per_segment));
    }
  }

  std::string name(reinterpret_cast<const char*>(h + kNameAt), kNameLength);
  // A name that fills its 44 bytes has no NUL; find then returns npos and the whole field is
  // taken.
  name = TrimRight(name.substr(0, name.find('\0')));
  Print("\n");
  Print(" Tape Name:           %s\n", name.c_str());
  Print(" Format Code:         %d\n", code);
  Print(" Cartridge Type:      %s\n", CartridgeType(code, tracks, static_cast<int>(spt)));
  Print(" Tracks:              %d\n", tracks);
  Print(" Segments per Track:  %d\n", static_cast<int>(spt));
  Print("\n");
  Print(" Legend: '.' good segment, '1'-'5' bad sectors in segment, or 'X' bad segment.\n");
  Print("\n");
  std::string head[] = {
      "     ---- ---------- ---------- ---------- ---------- ---------- ---------- ----",
      "     6666 5555544444 3333322222 11111           11111 2222233333 4444455555 6666",
      "     7531 9753197531 9753197531 9753197531 0246802468 0246802468 0246802468 0246",
  };
  // Blanks the heading above tracks this tape does not have.
  for (int t = tracks; t < kMaxTracks; ++t)
    for (std::string& line : head) line[static_cast<size_t>(TrackColumn(t))] = ' ';
  Print("                                       Tracks\n");
  for (const std::string& line : head) Print("%s\n", line.c_str());
  Print("\nSegment\n\n");

  uint32_t defective = 0;
  uint64_t bad_sectors = 0;
  for (uint32_t s = 0; s < spt; ++s) {
    char number[8];
    std::snprintf(number, sizeof number, "%04x", s);
    std::string line(80, ' ');
    line.replace(0, 4, number);
    for (int t = 0; t < tracks; ++t) {
      // Tracks are the columns and segments the rows, so a row picks one mask from each track, spt
      // apart.
      size_t i = size_t{static_cast<uint32_t>(t)} * spt + s;
      bool counted = from_map ? masks[i] != 0 : named[i];
      int bits = std::popcount(masks[i]);
      char mark = '.';
      // More than five bad sectors write off the segment and count all of its sectors as bad. With
      // 32 sectors per segment, five bad ones add 5 to the total but six add 32.
      if (bits > 5) {
        mark = 'X';
        bad_sectors += sectors_per_segment;
      } else if (bits > 0) {
        mark = static_cast<char>('0' + bits);
        bad_sectors += static_cast<uint32_t>(bits);
      }
      if (counted) ++defective;
      line[static_cast<size_t>(TrackColumn(t))] = mark;
    }
    Print("%s\n", TrimRight(line).c_str());
  }
  uint32_t segments = static_cast<uint32_t>(tracks) * spt;
  // Fits 32 bits: at most 32 × 68 × 65535, about 143 million.
  uint32_t sectors = sectors_per_segment * segments;
  Print("\n\n");
  Print(" Total Segments on Tape:           %8lu\n", static_cast<unsigned long>(segments));
  Print(" Segments with Defects:            %8lu\n", static_cast<unsigned long>(defective));
  Print(" Percent of Segments with Defects: %8s percent\n", PercentText(defective, segments).c_str());
  Print("\n");
  Print(" Total Sectors on Tape:            %8lu\n", static_cast<unsigned long>(sectors));
  Print(" Bad Sectors:                      %8lu\n", static_cast<unsigned long>(bad_sectors));
  Print(" Percent of Bad Sectors:           %8s percent\n",
        PercentText(static_cast<uint32_t>(std::min<uint64_t>(bad_sectors, UINT32_MAX)), sectors).c_str());
  if (!from_map) {
    Print("\n");
    Print(" Used Bad List Entries:            %8lu\n", static_cast<unsigned long>(used_entries));
    Print(" Percent of Bad List array in use: %8s percent\n",
          PercentText(used_entries, kBadListEntries).c_str());
  }
  Print("\n");
  return true;
}

// Turns a header of the second form into the first form in place.
void ConvertSecondForm(uint8_t* h) {
  platform::Put32(h, 0, kSignature);
  // Each byte depends on itself and its index alone, so the work can be done in place. The
  // subtraction wraps and the low byte is kept: a stored 0x02 at index 3 gives 0xFF, which inverts
  // to 0x00. Fields below offset 256, apart from the signature, are read as they stand.
  for (size_t i = 0; i < kSecondFormBytes; ++i)
    h[kBadListAt + i] = static_cast<uint8_t>(~(h[kBadListAt + i] - i));
}

// The failures print their message and reach the exit code.
void Fail(const char* message) {
  PrintError("%s\n", message);
  // Commands return 0 even on failure; ERRORLEVEL carries the failure, and RunProgram turns -1
  // into exit code 255.
  SetErrorLevel(-1);
}

int DumpPmh(int count, char** words) {
  char drive = 0;
  if (!ParseCommandArgs(count, words, 0, nullptr, nullptr, 0, &drive)) return 0;
  uint32_t caps = 0, status2 = 0, instance = 0;
  host::control::MediaMetrics m;
  // The order matters: the status call supplies the instance number that the metrics call and the
  // later reads pass along.
  if (!api::VynGetDriveCaps(drive, &caps) ||
      !api::VynGetDriveStatus2(drive, nullptr, &status2, nullptr, &instance) ||
      !api::VynGetMediaMetrics(drive, instance, &m)) {
    Fail("invalid drive specified");
    return 0;
  }
  if (!(status2 & kDirectIo)) {
    Fail("unable to access media");
    return 0;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kHeaderBuffer]);
  if (!buffer) {
    Fail("insufficient memory");
    return 0;
  }
  // Widened before multiplying, so a large block size cannot wrap round and slip under the buffer
  // limit.
  uint64_t frame_bytes = uint64_t{m.block_size} * m.frame_blocks;
  // An address increment of zero would keep the scan below on the same frame for ever.
  if (m.mfm_format_code == 0 || frame_bytes == 0 || frame_bytes > kHeaderBuffer ||
      m.frame_address_increment == 0) {
    Fail("cannot locate QIC physical media header");
    return 0;
  }
  // Tries frames from address 0 up to the volume table. Ctrl-C ends the scan and leads to the same
  // message as finding nothing.
  for (uint32_t address = 0; address < m.mfm_volume_table_address && !AbortRequested();
       address += m.frame_address_increment) {
    // Clears what an earlier, failed or short read may have left, so Report cannot pick up bytes
    // of another frame.
    std::memset(buffer.get(), 0, kHeaderBuffer);
    uint32_t blocks = 0;
    // An unreadable or incomplete frame is passed over. The first complete one decides the
    // outcome: it is reported or refused, and no later frame is tried.
    if (!api::VynDirectRead(drive, instance, 0, address, 1, buffer.get(), &blocks) ||
        blocks < m.frame_blocks)
      continue;
    uint8_t* h = buffer.get();
    if (platform::Get32(h, 0) == kSecondFormSignature) ConvertSecondForm(h);
    if (platform::Get32(h, 0) != kSignature || h[kFormatCodeAt] < 2 || h[kFormatCodeAt] > 6) {
      Fail("unsupported header format");
      return 0;
    }
    if (!Report(h, static_cast<size_t>(frame_bytes), m.frame_blocks)) Fail("failure during header processing");
    return 0;
  }
  Fail("cannot locate QIC physical media header");
  return 0;
}

const ConsoleCommand kCommands[] = {
    {"DUMPPMH",
     "    Displays QIC physical media header information.\n    syntax: DUMPPMH [X:]\n", DumpPmh,
     0},
};

}  // namespace

constinit const std::span<const ConsoleCommand> kPmhCommands{kCommands};

std::string PercentText(uint32_t part, uint32_t whole) {
  // These cases are settled first, so the division below never sees a zero whole. An empty tape
  // prints no number.
  if (whole == 0) return "";
  if (part == 0) return "0.00";
  if (part == whole) return "100.00";
  if (part > whole) return "*****";
  // Halving both numbers keeps their ratio, apart from the dropped low bits.
  while (whole > 268435455) {
    part /= 2;
    whole /= 2;
  }
  // For 1 of 8 this is 1250000, the digits of 12.50000 percent. Without halving, part is below
  // whole here, so the value stays under 10000000 and fits the seven digits.
  uint64_t v = uint64_t{part} * 10000000 / whole;  // the percentage times 100000, truncated
  int d[7];
  for (int i = 6; i >= 0; --i) {
    d[i] = static_cast<int>(v % 10);
    v /= 10;
  }
  char out[16];
  // The first nonzero digit selects the format, so small shares keep their leading digits: 1 of 8
  // prints 12.50, 3 of 800 prints 0.375 and 1 of 9813 prints 0.0101. Further digits are cut off,
  // not rounded.
  if (d[0])
    std::snprintf(out, sizeof out, "%d%d.%d%d", d[0], d[1], d[2], d[3]);
  else if (d[1])
    std::snprintf(out, sizeof out, "%d.%d%d%d", d[1], d[2], d[3], d[4]);
  else if (d[2])
    std::snprintf(out, sizeof out, "0.%d%d%d", d[2], d[3], d[4]);
  else if (d[3])
    std::snprintf(out, sizeof out, "0.0%d%d%d", d[3], d[4], d[5]);
  else
    std::snprintf(out, sizeof out, "0.00%d%d%d", d[4], d[5], d[6]);
  return out;
}

// Returns string literals, so the caller has nothing to free.
const char* CartridgeType(int code, int tracks, int spt) {
  switch (code) {
    case 2:
      return spt == 100 ? "DC-2080" : spt == 150 ? "DC-2120" : "Unknown";
    case 3:
      return "MC-2120EX";
    case 4:
      switch (tracks) {
        case 28: return spt <= 400 ? "QIC-113" : "MC-2120EX";
        case 36:
          // The limits are tested in ascending order and each line relies on the earlier ones
          // having failed: 300 segments per track is Unknown, 380 is TR-1 and 401 is MC-2120EXW.
          if (spt < 230) return "QIC-80 Wide";
          if (spt < 350) return "Unknown";
          if (spt <= 400) return "TR-1";
          return "MC-2120EXW";
        case 40:
          // The named ranges come first; a count between or below them falls through to the
          // general split at 500, so 300 segments per track gives QIC-113.
          if (spt >= 190 && spt <= 239) return "QIC-3010";
          if (spt >= 390 && spt <= 450) return "QIC-3020";
          return spt <= 500 ? "QIC-113" : "MC-3000EX";
        case 50:
          if (spt >= 250 && spt <= 329) return "QIC-3010 Wide";
          if (spt >= 480 && spt <= 639) return "QIC-3020 Wide";
          if (spt >= 980 && spt <= 1119) return "TR-3";
          return spt <= 1200 ? "QIC-113" : "MC-3000EXW";
        case 60: return "Ditto 2GB";
        default: return "QIC-113";
      }
    case 5:
      return "DC-2120XL";
    case 6:
      return tracks == 50 ? "MC-3000EXW" : tracks == 60 ? "Ditto 5GB" : "Ext. QIC-113";
    default:
      return "Unknown";
  }
}

}  // namespace console
