// The device monitor's decoders.
#include "diag/zepimon_decode.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "devices/manager/ddi.h"
#include "devices/manager/names.h"
#include "platform/core/bytes.h"

namespace zepimon {

namespace {

using namespace edm;  // the interface's codes and offsets
using platform::Get16;
using platform::Get32;
using platform::Get8;

// Turns raw request, configuration, media and drive bytes into the text that the monitor writes to
// its windows. Warnings and RequestLine describe a request going in, Warnings and CompletionText
// one coming back, and InstallText the result of an install. CompletionText picks the further
// blocks and boxes by command and status, after checking that the data block is present and long
// enough. The builders that take a bare pointer do not check it, so their callers must guarantee
// the record's full size. Nothing here keeps state between calls; names come from constant tables,
// and fixed widths keep the columns aligned.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Results beyond 255 characters are cut, still terminated by vsnprintf, so this suits single
// fields and short lines; longer texts are joined from several calls.
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// A code or a bit with its name. Find compares the whole value, while OptionNames and BatteryBlock
// use it as a mask.
struct Named {
  unsigned value;
  const char* name;
};

// Returns null for a value not in the table, which Enum, Short and SeekModeName turn into their
// own fallback text.
template <size_t N>
const char* Find(const Named (&table)[N], unsigned value) {
  for (const Named& n : table)
    if (n.value == value) return n.name;
  return nullptr;
}

// Keeps an unknown code readable: status 42 has no entry in kStatusNames and gives "<ENUM_42>".
std::string Enum(const char* name, unsigned value) {
  return name ? std::string(name) : Format("<ENUM_%u>", value);
}

// The compact fallback for narrow fields: peripheral type 2 has no entry and gives "?(2)".
std::string Short(const char* name, unsigned value) {
  return name ? std::string(name) : Format("?(%u)", value);
}

// The codes have gaps (42, 44 to 47, 55 to 61), so the table is searched by value and must not be
// indexed.
constexpr Named kStatusNames[] = {
    {0, "SUCCESS"}, {1, "FIRST_DRIVER_ERROR"}, {2, "ALREADY_INSTALLED"}, {3, "BAD_BLOCK"},
    {4, "BLANK_BLOCK"}, {5, "DELETED_BLOCK"}, {6, "FILEMARK_ENCOUNTERED"}, {7, "SEEK_ERROR"},
    {8, "DMA_UNDERRUN"}, {9, "FORMAT_FAILED"}, {10, "NO_CTLR"}, {11, "CTLR_ERROR"},
    {12, "NO_INTR"}, {13, "DRIVE_COMM_ERROR"}, {14, "DRIVE_ERROR"}, {15, "TIMEOUT"},
    {16, "NOT_READY"}, {17, "INVALID_RATE"}, {18, "DIAG_ERROR"}, {19, "INVALID_MEDIA"},
    {20, "NO_MEDIA"}, {21, "NO_DRIVE"}, {22, "NEW_MEDIA"}, {23, "REMOVE_MEDIA"},
    {24, "TAPE_DESPOOLED"}, {25, "WRITE_PROTECT"}, {26, "BAD_REQUEST"}, {27, "OUT_OF_RESOURCE"},
    {28, "IRQ_NOT_FOCUSED"}, {29, "NO_DMA_BUFFER"}, {30, "NO_ASPI_MGR"}, {31, "ASPI_ERROR"},
    {32, "INVALID_COMMAND"}, {33, "DRIVE_UNAVAILABLE"}, {34, "NEAR_END_OF_MEDIA"},
    {35, "NET_ERROR"}, {36, "SERVER_NOT_FOUND"}, {37, "DATA_COMM_ERROR"}, {38, "END_OF_MEDIA"},
    {39, "ERROR_PENDING"}, {40, "CONNECTION_LOST"}, {41, "WRONG_BLOCK_SIZE"}, {43, "NO_NET"},
    {48, "DPMI_ERROR"}, {49, "SERVER_ERROR"}, {50, "INVALID_PASSWORD"}, {51, "NO_VFINTD"},
    {52, "BAD_DMA_CHANNEL"}, {53, "MISSING_COMPONENT"}, {54, "LAST_DRIVER_ERROR"},
    {62, "ABORTED"}, {63, "IN_PROGRESS"}};

// One bit per entry; the order here is the order in which OptionNames joins the names.
constexpr Named kOptionNames[] = {
    {0x1, "MARK_BLOCK_BAD"}, {0x2, "EJECT_MEDIA"}, {0x4, "PERFORM_RETRYS"},
    {0x8, "NO_AUTO_START"}, {0x10, "ASYNC_CLOSEMEDIA"}, {0x20, "DISABLE_PBA_XLAT"},
    {0x40, "IOREQ_POLLING"}, {0x80, "DISABLE_COMPRESS"}, {0x100, "UNSAFE_POSSIBLE"},
    {0x200, "CLEAR_ERROR"}, {0x400, "COMPATIBLE_MODE"}, {0x800, "PROPRIETARY_MODE"},
    {0x1000, "RESET_STEPDOWN"}};

constexpr Named kAbortNames[] = {{0, "ABORT_NONE"}, {1, "ABORT_SOFT"}, {2, "ABORT_HARD"}};

// Four characters is the width of the seek column. The three-letter names are padded by the %4s in
// Columns.
constexpr Named kSeekNames[] = {{0, "ABS "}, {1, "RLBK"}, {2, "RLFM"}, {3, "EOD "}, {4, "BOT "},
                                {5, "NONE"}, {6, "SESS"}, {7, "ESES"}, {8, "LBA"},  {9, "PBA"}};

constexpr Named kPeripheralNames[] = {{0, "Hard Disk"}, {1, "Tape"},       {4, "WORM"},
                                      {5, "CDROM"},     {7, "RW Optical"}, {0x80, "File"},
                                      {0xFF, "search"}};

bool OneOf(uint8_t command, std::initializer_list<uint8_t> commands) {
  for (uint8_t c : commands)
    if (c == command) return true;
  return false;
}

// A text cut and blank-padded to `width`.
std::string Field(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

// Tells Warnings whether a caller cleared its record before handing it to the driver.
bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The width of 17 is four characters for the mark and its blank, plus 13 for the name, which the
// longest labels, such as "write protect", fill exactly. clear_mark lets MediaFlagBox show '-' for
// a flag whose value is not valid.
std::string Cell(bool set, const char* name, char clear_mark = ' ') {
  std::string s = "[";
  s += set ? 'x' : clear_mark;
  s += "] ";
  s += name;
  return Field(s, 17);
}

// As wide as a Cell result, so that a gap in a row does not shift the columns after it.
const std::string kEmptyCell(17, ' ');

}  // namespace

std::string StatusName(uint8_t status) { return Enum(Find(kStatusNames, status), status); }

std::string CommandName(uint8_t command) {
  // Checked before indexing, because the names below are placed by command value: 7 gives "QREAD"
  // and 31 "QCHECKDRIVE". A new last command needs its name appended together with the raised
  // bound, or the index runs past the table.
  if (command > kLastCommand) return Format("<ENUM_%u>", command);
  static const char* const kNames[] = {
      "QDIAG", "QCONFIGFIRST", "QCONFIGNEXT", "QOPENDRIVE", "QCLOSEDRIVE", "QOPENMEDIA",
      "QCLOSEMEDIA", "QREAD", "QWRITE", "QVERIFY", "QBULKERASE", "QPREFORMAT", "QFORMAT",
      "QRETENSION", "QESTIMATE", "QTESTDMA", "QPARTITION", "QSELPARTITION", "QWRITEFILEMARK",
      "QREMAININGCAP", "QREADPOS", "QREOPENMEDIA", "QMOVEMEDIA", "QSLOTINFO", "QSETNAME",
      "QSTEPDOWN", "QCHECKMEDIA", "QDRIVEPATH", "QTESTED", "QCLOSESESSION", "QPREVENT",
      "QCHECKDRIVE"};
  return kNames[command];
}

std::string CommandColumn(uint8_t command) {
  if (command > kLastCommand) return Field(Format("?(%u)", command), 11);
  // The qualifier matters: unqualified, the call would find this namespace's CommandName instead
  // of the manager's. Cutting and padding to 11 keeps the columns after it in place.
  return Field(edm::CommandName(command), 11);
}

// Joins the names of the set bits: 0x44 gives "PERFORM_RETRYS|IOREQ_POLLING". Bits without a table
// entry are left out, and 0 gives an empty string.
std::string OptionNames(uint16_t options) {
  std::string s;
  for (const Named& n : kOptionNames) {
    if (options & n.value) {
      if (!s.empty()) s += '|';
      s += n.name;
    }
  }
  return s;
}

std::string AbortName(uint16_t type) { return Enum(Find(kAbortNames, type), type); }

std::string SeekModeName(uint8_t mode) {
  const char* name = Find(kSeekNames, mode);
  // The fallback is four characters wide as well, so an unknown mode does not shift the line.
  return name ? name : "N/A ";
}

std::string PeripheralName(uint8_t type) { return Short(Find(kPeripheralNames, type), type); }

// Adds one line per finding, each ending in a newline, and returns an empty string when there is
// none. Complete relies on that ending when it cuts the last character.
std::string Warnings(const Request& r, bool is_request) {
  const uint8_t* q = r.ioreq;
  uint8_t command = Get8(q, ioreq::kCommand);
  uint16_t options = Get16(q, ioreq::kOptions), count = Get16(q, ioreq::kCount);
  std::string w;
  // A read or write with a count of 0 moves nothing, so its null data pointer is accepted.
  bool wants_data =
      OneOf(command, {QCONFIGFIRST, QCONFIGNEXT, QOPENDRIVE, QOPENMEDIA, QFORMAT, QESTIMATE, QTESTDMA,
                      QWRITEFILEMARK, QREOPENMEDIA, QMOVEMEDIA, QSLOTINFO, QSETNAME}) ||
      (OneOf(command, {QREAD, QWRITE}) && count != 0);
  if (wants_data && Get32(q, ioreq::kData) == 0) w += "WARNING: NULL data pointer.\n";
  // QREADPOS may carry a position in these fields once completed, but a request for it has to
  // leave them clear.
  bool positioned = OneOf(command, {QREAD, QWRITE, QVERIFY}) || (!is_request && command == QREADPOS);
  if (!positioned && (Get8(q, ioreq::kSeekMode) != 0 || Get16(q, ioreq::kRwArg) != 0))
    w += "WARNING: Unused field in IOREQ is not clear.\n";
  if (Get32(q, ioreq::kReserved1) != 0 || Get32(q, ioreq::kReserved2) != 0)
    w += "WARNING: IOREQ reserved field is not clear.\n";
  // Options and cleared records are judged only on the way in; after completion the block may hold
  // the driver's answer and need not be zero.
  if (!is_request) return w;

  // The starting set of accepted options. Cases that use |= extend it, while QCONFIGFIRST and
  // QOPENMEDIA assign their own set, so polling and error clearing are reported for those two.
  // Commands without a case keep this set and the general message.
  constexpr uint16_t kAlways = IOREQ_POLLING | CLEAR_ERROR;
  uint16_t allowed = kAlways;
  const char* message = "WARNING: Invalid IOREQ options.";
  switch (command) {
    case QCONFIGFIRST:
      allowed = UNSAFE_POSSIBLE;
      message = "WARNING: Invalid QCONFIGFIRST options.";
      // A block that did not resolve is null here and is skipped, so it gives no false report of
      // an uncleared record.
      if (r.data != nullptr && r.data_length >= kDriverConfigSize && !AllZero(r.data, kDriverConfigSize))
        w += "WARNING: DRIVER_CONFIG is not clear.\n";
      break;
    case QCONFIGNEXT: allowed |= UNSAFE_POSSIBLE; message = "WARNING: Invalid QCONFIGNEXT options"; break;
    case QOPENDRIVE: message = "WARNING: Invalid QOPENDRIVE options."; break;
    case QCLOSEDRIVE: message = "WARNING: Invalid QCLOSEDRIVE options."; break;
    case QOPENMEDIA:
      allowed = NO_AUTO_START | DISABLE_PBA_XLAT | DISABLE_COMPRESS | COMPATIBLE_MODE | PROPRIETARY_MODE;
      message = "WARNING: Invalid QOPENMEDIA options.";
      if (r.data != nullptr && r.data_length >= kMediaInfoSize && !AllZero(r.data, kMediaInfoSize))
        w += "WARNING: MEDIA_INFO is not clear.\n";
      break;
    case QCLOSEMEDIA: allowed |= EJECT_MEDIA | ASYNC_CLOSEMEDIA; message = "WARNING: Invalid QCLOSEMEDIA options."; break;
    case QREAD: allowed |= PERFORM_RETRYS | NO_AUTO_START; message = "WARNING: Invalid QREAD options."; break;
    case QWRITE: allowed |= MARK_BLOCK_BAD | NO_AUTO_START; message = "WARNING: Invalid QWRITE options."; break;
    case QVERIFY: allowed |= NO_AUTO_START; message = "WARNING: Invalid QVERIFY options"; break;
    default: break;
  }
  // Any bit outside the accepted set triggers the message. With the values in kOptionNames, QREAD
  // accepts 0x24C; options of 0x84 leave 0x80 over and are reported, while 0x44 leaves nothing.
  if (options & ~allowed) w += std::string(message) + "\n";
  return w;
}

namespace {

// The command's six columns; `completion` picks the completion line's set.
std::string Columns(const uint8_t* q, bool completion) {
  // A field the command does not use prints as dashes of the same width as its value, so lines of
  // different commands line up. The widths with their leading blanks are 9, 5, 5, 4, 9 and 5, 37
  // characters in all.
  uint8_t c = Get8(q, ioreq::kCommand);
  bool rwv = OneOf(c, {QREAD, QWRITE, QVERIFY});
  std::string s;
  // QFORMAT, QREMAININGCAP and QREADPOS show an address only on the completion line; on the
  // request line they get dashes.
  bool col1 = rwv || OneOf(c, {QPARTITION, QSELPARTITION, QDRIVEPATH, QTESTED, QCLOSESESSION, QPREVENT}) ||
              (completion && OneOf(c, {QFORMAT, QREMAININGCAP, QREADPOS}));
  s += col1 ? Format(" %8lx", static_cast<unsigned long>(Get32(q, ioreq::kAddress))) : " --------";
  bool col2 = rwv || (completion && c == QREADPOS);
  s += col2 ? Format(" %4s", SeekModeName(Get8(q, ioreq::kSeekMode)).c_str()) : " ----";
  bool col3 = rwv || OneOf(c, {QWRITEFILEMARK, QDRIVEPATH, QCLOSESESSION});
  s += col3 ? Format(" %4x", Get16(q, ioreq::kCount)) : " ----";
  // Masked to 12 bits so that the value fits three hex digits: 0x1234 prints as 234.
  s += rwv ? Format(" %3x", Get16(q, ioreq::kRwArg) & 0xFFF) : " ---";
  bool col5 = rwv || c == QFORMAT || (completion && c == QREMAININGCAP);
  s += col5 ? Format(" %08lx", static_cast<unsigned long>(Get32(q, ioreq::kValue))) : " --------";
  bool col6 = rwv || (completion && OneOf(c, {QWRITEFILEMARK, QCLOSESESSION}));
  s += col6 ? Format(" %4x", Get16(q, ioreq::kCountLeft)) : " ----";
  return s;
}

std::string Head(const uint8_t* q) {
  // CommandColumn is already 11 wide and left-aligned, so %11s adds no padding. A QREAD with
  // options 4 becomes "QREAD", six blanks of padding, a separating blank and "0004".
  return Format("%11s %04x", CommandColumn(Get8(q, ioreq::kCommand)).c_str(), Get16(q, ioreq::kOptions));
}

}  // namespace

std::string RequestLine(const Request& r) {
  const uint8_t* q = r.ioreq;
  uint8_t c = Get8(q, ioreq::kCommand);
  std::string s = Head(q) + Columns(q, false);
  // Only these two show data at this point, because their block already holds what goes to the
  // driver; a read's buffer is shown on completion instead.
  if (OneOf(c, {QWRITE, QSETNAME}) && r.data != nullptr && r.data_length >= 8) s += ":" + DataBytes(r.data);
  // The line closes itself with a newline, unlike CompletionText, which starts with one and stays
  // open for the count and time that Complete appends.
  s += " " + OptionNames(Get16(q, ioreq::kOptions)) + "\n";
  return s;
}

std::string CompletionText(const Request& r) {
  const uint8_t* q = r.ioreq;
  uint8_t c = Get8(q, ioreq::kCommand), status = Get8(q, ioreq::kStatus);
  bool ok = status == SUCCESS;
  // Describe sets data_length to the size the command's record needs, so this test fails when the
  // block is missing or was resolved for a shorter one.
  auto has = [&](size_t n) { return r.data != nullptr && r.data_length >= n; };
  std::string s = "\n" + Head(q) + Columns(q, true);
  // Command, status, the two extended status bytes and the detail word in hex. A QREAD (7) ending
  // with status 6 and the rest zero prints " 07-06-00-00-0000". A request still in progress has no
  // result to print.
  if (status != IN_PROGRESS)
    s += Format(" %02x-%02x-%02x-%02x-%04x", c, status, Get8(q, ioreq::kExtStatusHigh),
                Get8(q, ioreq::kExtStatusLow), Get16(q, ioreq::kDetail));
  // Raw bytes are shown whatever the status, whereas the decoded records below need SUCCESS, since
  // a failed command may have left them unfilled.
  if (OneOf(c, {QREAD, QWRITE, QSETNAME, QDRIVEPATH}) && has(8)) s += ":" + DataBytes(r.data);
  if (ok && c == QESTIMATE && has(kEstimateInfoSize)) s += TimingBlock(r.data);
  if (ok && c == QSTEPDOWN && has(kDriverConfigSize)) s += TaskBlock(r.data);
  s += " " + OptionNames(Get16(q, ioreq::kOptions)) + "-" + StatusName(status);
  // The multi-line boxes come after the status name, so the summary stays together on the first
  // line.
  if (ok && OneOf(c, {QCONFIGFIRST, QCONFIGNEXT}) && has(kDriverConfigSize)) s += "\n" + ConfigBox(r.data);
  if (ok && c == QOPENMEDIA && has(kMediaInfoSize)) s += "\n" + CapacityLines(r.data) + MediaFlagBox(r.data);
  if (ok && c == QREOPENMEDIA && has(kMediaInfoSize)) s += "\n" + CapacityLines(r.data);
  if (ok && c == QCHECKDRIVE && has(kDriveInfoSize)) s += BatteryBlock(r.data);
  return s;
}

std::string InstallText(uint16_t status, const uint8_t* config) {
  // The view takes a mutable pointer, hence the cast; only its getters are used here. The
  // configuration is printed for a failed install too, so it must be a full DRIVER_CONFIG whatever
  // the status.
  DriverConfigView c(const_cast<uint8_t*>(config));
  // StatusName takes eight bits while an install returns sixteen, so StatusCode reduces the value
  // first.
  std::string s = "\nInstall-" + StatusName(StatusCode(status));
  s += Format("\n  API Ver/Min: %04x/%04x", c.api_ver(), c.api_min());
  s += Format("\n  Yield:       %08lx", static_cast<unsigned long>(c.yield()));
  s += Format("\n  Rates:       %04xh", c.rates());
  s += Format("\n  Max Rate:    %04xh", c.max_rate());
  s += Format("\n  Max Buf:     %04lxh", static_cast<unsigned long>(c.max_buf()));
  s += Format("\n  Cmds Avail:  %08lxh", static_cast<unsigned long>(c.cmds_avail()));
  s += "\n  Task Mode:   " + edm::TaskModeName(c.task_mode());
  s += "\n  Server:      " + c.server();
  s += "\n" + ConfigBox(config);
  return s;
}

// Reads exactly eight bytes, so callers check for that length first. The result has 32 characters:
// 24 for the hex part and 8 for the text.
std::string DataBytes(const uint8_t* data) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += Format("%02X ", data[i]);
  // Control codes and 127 become dots, so a byte such as 0x0A cannot break the line and a zero
  // byte cannot end it early. Bytes from 128 up pass through as they are.
  for (int i = 0; i < 8; ++i) s += (data[i] < 32 || data[i] == 127) ? '.' : static_cast<char>(data[i]);
  return s;
}

std::string ConfigBox(const uint8_t* config) {
  DriverConfigView c(const_cast<uint8_t*>(config));
  uint8_t type = c.device_type();
  auto flag = [&](uint16_t bit) { return (c.setting_flags() & bit) ? 'x' : ' '; };
  // Prefers the name, then "Search", then the bare number: an unnamed code 9 gives "?(9)".
  auto named = [](const std::string& text, bool search, unsigned number) {
    if (!text.empty()) return text;
    return search ? std::string("Search") : Format("?(%u)", number);
  };
  // 0xFFFF is tested before the name, so it reads "Search" even if the adapter field holds text.
  std::string adapter = c.tape_card() == 0xFFFF ? "Search" : named(c.adapter(), false, c.tape_card());
  std::string addr;
  // The device type decides how the address reads: type 3 with address 4 and unit 0 gives "4.0",
  // types 1, 2 and 6 give a drive select name, and the others the plain number.
  if (OneOf(type, {3, 10, 11, 12, 15})) addr = Format("%u.%u", c.addr(), c.unit());
  else if (OneOf(type, {1, 2, 6})) addr = edm::DriveSelectName(c.addr());
  else addr = Format("%u", c.addr());
  // The highest value of the port, interrupt and DMA fields prints as "-" instead of as a number.
  std::string port = c.io_port() == 0xFFFF ? "-" : Format("%xh", c.io_port());
  std::string irq = c.irq() == 255 ? "-" : Format("%u", c.irq());
  std::string dma = c.dma() == 255 ? "-" : c.dma() == 128 ? "PIO" : c.dma() == 64 ? "BUS MASTER" : Format("%u", c.dma());
  std::string intfc = !c.intfc().empty() ? c.intfc() : type == 3 ? "ASPI" : type == 0 ? "Search" : Format("?(%u)", type);
  std::string make = named(c.make_name(), c.byte_at(cfg::kMakeSearch) == 0xFF, c.byte_at(cfg::kMakeSearch));
  std::string model = named(c.model_name(), c.model_code() == 0xFF, c.model_code());
  std::string speed = "-";
  // Bit i stands for kRates[i], and bits above the sixth are ignored. Rates of 0x0006 collect
  // "500K/1M/", and cutting the last slash leaves "500K/1M". With no bit set the dash remains.
  if (OneOf(type, {1, 2, 6})) {
    static const char* const kRates[] = {"250K/", "500K/", "1M/", "2M/", "4M/", "Opt/"};
    std::string rates;
    for (int i = 0; i < 6; ++i)
      if (c.rates() & (1u << i)) rates += kRates[i];
    if (!rates.empty()) speed = rates.substr(0, rates.size() - 1);
  }
  std::string rom;
  // For these types the version is four characters of text. Zero bytes become blanks because Write
  // passes the text on as a C string, and a zero byte would end it in the middle of the box.
  if (OneOf(type, {3, 10, 11, 12, 14, 15})) {
    rom = std::string(reinterpret_cast<const char*>(config + cfg::kRomVersion), 4);
    for (char& ch : rom)
      if (ch == 0) ch = ' ';
  } else {
    rom = Format("%02hx%02hxh", static_cast<unsigned short>((c.rom_version() >> 8) & 0xFF),
                 static_cast<unsigned short>(c.rom_version() & 0xFF));
  }
  // The peripheral type counts only when its valid flag is set; otherwise 0 would read as "Hard
  // Disk".
  std::string periph = (c.setting_flags() & CFG_PERIPH_VALID) ? PeripheralName(c.peripheral_type()) : "-";

  std::string s;
  // Box lines get the same indent and line end here. Values go through Field first, since one of a
  // different length would push the right border out of line.
  auto line = [&](const std::string& text) { s += "  " + text + "\n"; };
  line(".-------------------------------------------------------------------.");
  line("| Adapter: " + Field(adapter, 16) + " | Make:  " + Field(make, 8) + "         | [" + flag(CFG_BURST) + "] Burst   |");
  line("| Addr:    " + Field(addr, 5) + "            | Model: " + Field(model, 16) + " | [" + flag(CFG_SAFE) + "] Safe    |");
  line("| Port:    " + Field(port, 5) + "            | Size:  " + Field(Format("%u", c.size_mb()), 5) +
       " MB         | [" + flag(CFG_NO_RESET) + "] NoReset |");
  line("| IRQ:     " + Field(irq, 2) + "               | Speed: " + Field(speed, 14) + "   | [" +
       flag(CFG_SLOW_IO) + "] Slow IO |");
  line("| DMA:     " + Field(dma, 1) + "                | Rom:   " + Field(rom, 4) + "             | [" +
       flag(CFG_NO_COMPRESS) + "] NoComprs|");
  line("| Intfc:   " + Field(intfc, 16) + " | Class: " + Field(edm::AccessModeName(c.access_class()), 10) +
       "       | [" + flag(CFG_TESTED) + "] Tested  |");
  line("| Remote:  " + Field(c.server(), 10) + "       | Periph:" + Field(periph, 10) + "       | [" +
       flag(CFG_HS_SEARCH) + "] HsSearch|");
  line("|___________________________________________________________________|");
  if (c.reserved12() != 0 || c.reserved60() != 0) s += "WARNING: Reserved field in DRIVER_CONFIG is not clear.\n";
  return s;
}

// Needs a full MEDIA_INFO record. Capacity is printed in decimal and the rest in hex, so a block
// size of 512 reads 200.
std::string CapacityLines(const uint8_t* media) {
  MediaInfoView m(const_cast<uint8_t*>(media));
  std::string s;
  s += Format(" capacity        = %u MB\n", m.capacity());
  s += Format(" blocks@size     = %lx @ %lx\n", static_cast<unsigned long>(m.blocks()),
              static_cast<unsigned long>(m.block_size()));
  s += Format(" sects:segs:trks = %x:%x:%x\n", m.sectors(), m.segments(), m.tracks());
  s += Format(" sects:cyls:hds  = %x:%x:%x\n", m.sectors_per_track(), m.cylinders(), m.heads());
  return s;
}

std::string MediaFlagBox(const uint8_t* media) {
  MediaInfoView m(const_cast<uint8_t*>(media));
  uint16_t st = m.status(), fe = m.features(), op = m.optical();
  // One status bit says whether the extended flags mean anything. While it is clear, their cells
  // show '-' instead of a blank or an x, even if the bit itself is set.
  bool extended = (st & MI_EFLAG_VALID) != 0;
  auto S = [&](uint16_t bit, const char* name) { return Cell(st & bit, name); };
  auto F = [&](uint16_t bit, const char* name) { return Cell(fe & bit, name); };
  auto O = [&](uint16_t bit, const char* name) { return Cell(op & bit, name); };
  // E and EO take their bits from the status and optical words but share the extended test; S, F
  // and O show their bits as they are.
  auto E = [&](uint16_t bit, const char* name) { return Cell(extended && (st & bit), name, extended ? ' ' : '-'); };
  auto EO = [&](uint16_t bit, const char* name) { return Cell(extended && (op & bit), name, extended ? ' ' : '-'); };
  const std::string& _ = kEmptyCell;
  // Cells are built row by row because the three groups print side by side. Rows of empty cells
  // separate the status and feature part from the optical part and close the box.
  const std::string rows[15][3] = {
      {S(MI_CHANGED, "changed"), F(MI_ABS_SEEKS, "abs seeks"), E(MI_FILEMARKS, "filemarks")},
      {S(MI_FORMATTED, "formatted"), F(MI_REL_SEEKS, "rel seeks"), E(MI_EARLY_WARNING, "early warning")},
      {S(MI_WRITE_PROTECT, "write protect"), F(MI_MULTI_FORMAT, "multi format"), E(MI_REWRITES, "rewrites")},
      {S(MI_UNREADABLE, "unreadable"), F(MI_ACCUTRAK, "accutrak"), E(MI_OVERWRITE_ERASE, "overwrt erase")},
      {S(MI_WRITEABLE, "writable"), F(MI_HW_ECC, "HW ECC"), E(MI_HIDDEN_DEFECT, "hidden defect")},
      {S(MI_FORMATTABLE, "formattable"), F(MI_HW_COMPRESS, "HW compress"), E(MI_HIDDEN_ECC, "hidden ecc")},
      {S(MI_CLOSED, "closed"), F(MI_QFA, "QFA"), E(MI_EOD, "eod")},
      {_, F(MI_REVERSE_SEEKS, "reverse seeks"), _},
      {_, F(MI_REMAINING_CAP, "remaining cap"), _},
      {_, F(MI_SESSIONS, "sessions"), _},
      {_, _, _},
      {O(MI_CD, "cd"), O(MI_WRITE_ONCE, "write-once"), EO(MI_REWRITABLE, "rewritable")},
      {O(MI_DVD, "dvd"), O(MI_PLUS_R, "+r"), EO(MI_RAM, "RAM")},
      {O(MI_DDCD, "ddcd"), O(MI_DUAL_LAYER, "dual_layer"), _},
      {_, _, _},
  };
  std::string s = "   ------STATUS-----   ----FEATURES-----   ----EXTENDED-----\n";
  for (const auto& row : rows) s += "   " + row[0] + "   " + row[1] + "   " + row[2] + " \n";
  if ((st & 0x8000) || (fe & 0xF800)) s += "WARNING: Reserved field in MEDIA_INFO is not clear.\n";
  // Catches the case that the '-' cells hide: a bit within 0x7F00 is set although the flag that
  // makes it valid is clear.
  if ((st & 0x7F00) && !extended) s += "WARNING: An extended feature field is set. eflag_valid is clear.\n";
  return s;
}

std::string TimingBlock(const uint8_t* e) {
  // The stored rate is multiplied by 60 to give a figure per minute, so 100 prints as 6000. The
  // largest 16-bit rate gives 3932100, which fits the unsigned result.
  std::string s = Format("\n  KB/Min:     %u", Get16(e, est::kRate) * 60u);
  const std::pair<const char*, size_t> times[] = {{"Retension: ", est::kRetension}, {"BulkErase: ", est::kBulkErase},
                                                  {"Preformat: ", est::kPreformat}, {"Format:    ", est::kFormat},
                                                  {"Verify:    ", est::kVerify}};
  for (const auto& [label, at] : times) {
    unsigned seconds = Get16(e, at);
    // Seconds are split into minutes and two-digit seconds: 754 prints as 12:34. The largest
    // value, 65535, gives 1092:15, wider than the two places reserved for minutes but not cut.
    s += Format("\n  %s%2u:%02u", label, seconds / 60, seconds % 60);
  }
  return s;
}

// A short extract of the configuration for QSTEPDOWN. Lines start with a newline instead of ending
// in one, because CompletionText appends the block to an open line and goes on with the options.
std::string TaskBlock(const uint8_t* config) {
  DriverConfigView c(const_cast<uint8_t*>(config));
  std::string s = "\n  Task Mode:   " + edm::TaskModeName(c.task_mode());
  s += Format("\n  Max Rate:    %04xh", c.max_rate());
  s += std::string("\n  Burst:       ") + ((c.setting_flags() & CFG_BURST) ? "On" : "Off");
  return s;
}

std::string BatteryBlock(const uint8_t* d) {
  uint8_t valid = Get8(d, di::kValid);
  std::string s;
  // Power source and lifetimes are printed only when the battery bit marks them as valid; the box
  // of valid flags follows either way.
  if (valid & DI_BATTERY) {
    s += "\nBattery Info:\n";
    s += " power source = " + edm::PowerSourceName(Get8(d, di::kPowerSource)) + "\n";
    s += Format(" current life = %3u min(s)\n", Get32(d, di::kCurrentLife));
    s += Format(" total   life = %3u min(s)\n", Get32(d, di::kTotalLife));
  }
  s += "\n   ------VALID------\n";
  const Named cells[] = {{DI_BATTERY, "battery"}, {DI_WRITABLE, "writable"}, {DI_BG_FORMATTING, "bg formatting"},
                         {DI_HIDDEN_DEFECTS, "hiddendefects"}, {DI_NEEDS_LEADOUT, "needs leadout"}, {DI_DRTDM, "drtdm"}};
  // The values here are single-bit masks tested against the valid byte, so several cells can be
  // marked at once.
  for (const Named& c : cells) s += "   " + Cell(valid & c.value, c.name) + "\n";
  return s;
}

}  // namespace zepimon
