// Trace ring, trace lines and the validation layer.
#include "devices/manager/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "devices/manager/names.h"

namespace edm {
namespace {

// Writes driver operations as text entries into a ring for a viewer and checks them against what
// earlier calls left in ValidationState. Install, Uninstall, SetMode and AbortIO check and then
// call the driver; CheckRequest only decides whether a request may go out, and Completion later
// updates the state from its result. state_mu_ guards that state and stays held during the driver
// calls, while mu_ guards the ring and is taken inside it. Without a ring the checks still run and
// decide; only the lines are dropped.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 255 characters, since vsnprintf keeps the last byte of the buffer for the
// NUL.
std::string Fmt(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Gives exactly width characters. Cutting comes first, so the subtraction below cannot wrap.
std::string Pad(std::string s, size_t width) {
  if (s.size() > width) s.resize(width);
  s.append(width - s.size(), ' ');
  return s;
}

bool IsTransfer(uint8_t c) { return c == QREAD || c == QWRITE || c == QVERIFY; }

// The data area of a request as bytes, or null when it cannot be reached for `length` bytes.
const uint8_t* DataBytes(IoreqView req, size_t length) {
  if (req.data() == 0) return nullptr;
  return static_cast<const uint8_t*>(platform::Addresses().Resolve(req.data(), 0, length));
}

// kOpCount sizes the depth table, so a new operation goes before it.
enum Op { kInstallOp, kUninstallOp, kSetModeOp, kReqIoOp, kAbortIoOp, kOpCount };
// state_mu_ is recursive and lets its own thread in again, so nested calls are found by this count
// per thread. A call from another thread simply waits for the lock and is not counted as nested.
thread_local int t_depth[kOpCount];

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ring.

void TraceRingWriter::Write(EntryState kind, bool flag, std::string_view text) {
  if (!ring_) return;
  uint8_t* e = ring_ + kTraceHeaderSize + kTraceEntrySize * next_;
  // A state byte that is not 0 means that the entry has not been cleared since it was last
  // written.
  const bool unread = e[0] != 0;
  // The entry is marked as being written before its fields change and gets its final state only
  // after the text is complete; keep this order for the reader's sake.
  e[0] = static_cast<uint8_t>(EntryState::kWriting);
  e[1] = flag ? 1 : 0;
  std::memset(e + 2, 0, 4);
  std::memset(e + kTraceTextOffset, 0, kTraceTextSize);
  // One byte of the cleared text area stays untouched, so even a cut text ends in a NUL.
  const size_t n = std::min(text.size(), kTraceTextSize - 1);
  std::memcpy(e + kTraceTextOffset, text.data(), n);
  // The header holds the index of the entry just written, not of the next one.
  platform::Put32(ring_, 0, next_);
  // For an entry that was still unread, the loss is reported in place of the new entry's kind.
  e[0] = static_cast<uint8_t>(unread ? EntryState::kOverwritten : kind);
  next_ = (next_ + 1) % kTraceEntries;
}

// ---------------------------------------------------------------------------------------------
// Request and completion lines.

std::string PaddedCommandName(uint8_t command) { return Pad(CommandName(command), 11); }

// Builds one line of fixed columns, so that a request and its completion stand aligned. A field
// the command does not use is shown as dashes of the same width.
std::string RequestLine(IoreqView r, bool completion) {
  const uint8_t c = r.command();
  std::string line = Fmt("%11s", PaddedCommandName(c).c_str());
  // Both forms are 17 characters wide; before completion there is no status to show.
  const std::string tail =
      completion ? Fmt(" %02x-%02x-%02x-%02x-%04x", c, r.status(), r.ext_status_high(),
                       r.ext_status_low(), r.detail())
                 : std::string(" ----------------");
  // The name takes the place of all middle columns: a space and 50 characters make 51, the same as
  // the 5 + 9 + 5 + 5 + 4 + 9 + 5 + 9 characters of the columns below.
  if (c == QSETNAME) {
    std::string name;
    if (const uint8_t* d = DataBytes(r, r.count())) {
      name.assign(reinterpret_cast<const char*>(d), r.count());
      // The name ends at the first NUL; if there is none, find gives npos and all count bytes are
      // kept.
      name = name.substr(0, name.find('\0'));
    }
    return line + " " + Pad(name, 46 + 4) + tail;
  }
  line += Fmt(" %04x", r.options());
  // The range test relies on the numeric order of the commands from QDRIVEPATH to QPREVENT. For
  // QREMAININGCAP and QREADPOS the address is shown only on completion.
  const bool show_address = IsTransfer(c) || c == QFORMAT || c == QPARTITION ||
                            c == QSELPARTITION || (c >= QDRIVEPATH && c <= QPREVENT) ||
                            (completion && (c == QREMAININGCAP || c == QREADPOS));
  const bool show_count = IsTransfer(c) || c == QWRITEFILEMARK || c == QDRIVEPATH ||
                          c == QCLOSESESSION;
  const bool show_value = IsTransfer(c) || c == QFORMAT || (completion && c == QREMAININGCAP);
  const bool show_left = IsTransfer(c) || (completion && c == QWRITEFILEMARK);
  line += show_address ? Fmt(" %8lx", static_cast<unsigned long>(r.address())) : " --------";
  if (IsTransfer(c)) {
    const uint8_t m = r.seek_mode();
    // Only modes 0 to 7 are looked up by name.
    line += Fmt(" %4s", m <= 7 ? SeekModeName(m).c_str() : "N/A ");
  } else {
    line += " ----";
  }
  line += show_count ? Fmt(" %4x", r.count()) : " ----";
  // Capped at 0xfff so that a larger value does not widen the 3-digit column.
  line += IsTransfer(c) ? Fmt(" %3x", std::min<unsigned>(r.rw_arg(), 0xfff)) : " ---";
  line += show_value ? Fmt(" %08lx", static_cast<unsigned long>(r.value())) : " --------";
  line += show_left ? Fmt(" %4x", r.count_left()) : " ----";
  // The dashes stay when the command shows no data or its data area cannot be reached.
  std::string data = " --------";
  if (completion && c == QDRIVEPATH) {
    std::string path;
    if (const uint8_t* d = DataBytes(r, std::min<size_t>(r.count(), 8))) {
      path.assign(reinterpret_cast<const char*>(d), std::min<size_t>(r.count(), 8));
      path = path.substr(0, path.find('\0'));
    }
    // At most 8 characters of the path fit this column, so no more than 8 bytes are resolved
    // above.
    data = " " + Pad(path, 8);
  } else if (c == QWRITE && r.count() != 0) {
    if (const uint8_t* d = DataBytes(r, 4)) data = Fmt(" %02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
  } else if (c == QMOVEMEDIA) {
    // The whole 18 bytes must be reachable, though only bytes 0, 4, 8 and 12 are shown.
    if (const uint8_t* d = DataBytes(r, 18)) data = Fmt(" %02x%02x%02x%02x", d[0], d[4], d[8], d[12]);
  } else if (c == QSLOTINFO) {
    if (const uint8_t* d = DataBytes(r, 52)) data = Fmt(" %02x%02x%02x00", d[0], d[4], d[10]);
  }
  line += data;
  return line + tail;
}

// ---------------------------------------------------------------------------------------------
// Request checks.

std::vector<std::string> RequestWarnings(ValidationState& v, IoreqView r) {
  // Collects every warning that applies instead of stopping at the first; none of them blocks the
  // request, which is decided in CheckRequest.
  std::vector<std::string> w;
  const uint8_t c = r.command();
  // These two options are accepted with any command, so they are removed before the checks for
  // each command.
  const uint16_t opts = r.options() & ~(IOREQ_POLLING | CLEAR_ERROR);
  const uint16_t media = v.media.status();
  // Warns if a bit outside the allowed set remains; with 0 allowed, any remaining bit does.
  auto invalid_options = [&](uint16_t allowed, const char* text) {
    if (opts & ~allowed) w.push_back(text);
  };
  if (CommandExpectsData(c, r.count()) && r.data() == 0) w.push_back("WARNING: NULL data pointer.");
  if (!v.install_seen) w.push_back("WARNING: IOREQ without Install.");
  switch (c) {
    case QDIAG: case QREOPENMEDIA: case QSETNAME: case QTESTED: case QCLOSESESSION:
      break;
    case QCONFIGFIRST: {
      const uint8_t* d = DataBytes(r, kDriverConfigSize);
      // An area that cannot be reached gives no warning here; a null pointer has its own warning
      // above.
      if (d && std::any_of(d, d + kDriverConfigSize, [](uint8_t b) { return b != 0; }))
        w.push_back("WARNING: DRIVER_CONFIG is not clear.");
      invalid_options(UNSAFE_POSSIBLE, "WARNING: Invalid QCONFIGFIRST options.");
      break;
    }
    case QCONFIGNEXT:
      if (!v.configfirst_seen) w.push_back("WARNING: QCONFIGNEXT without QCONFIGFIRST.");
      invalid_options(UNSAFE_POSSIBLE, "WARNING: Invalid QCONFIGNEXT options");
      break;
    case QOPENDRIVE: {
      const uint8_t* d = DataBytes(r, kDriveOpenBlockSize);
      // The limit comes from the configuration dumped last, which ConfigDump keeps in v.shown.
      if (d && platform::Get16(d, 0) > v.shown.highest_drive())
        w.push_back("WARNING: QOPENDRIVE drive out of range.");
      invalid_options(0, "WARNING: Invalid QOPENDRIVE options.");
      break;
    }
    case QCLOSEDRIVE:
      if (!v.drive_open) w.push_back("WARNING: QCLOSEDRIVE without QOPENDRIVE.");
      if (v.media_open) w.push_back("WARNING: QCLOSEDRIVE without QCLOSEMEDIA.");
      invalid_options(0, "WARNING: Invalid QCLOSEDRIVE options.");
      break;
    case QOPENMEDIA: {
      const uint8_t* d = DataBytes(r, 24);
      if (d && std::any_of(d, d + 24, [](uint8_t b) { return b != 0; }))
        w.push_back("WARNING: MEDIA_INFO is not clear.");
      if (!v.drive_open) w.push_back("WARNING: QOPENMEDIA without QOPENDRIVE.");
      if (v.media_open) w.push_back("WARNING: QOPENMEDIA sent with media already open.");
      invalid_options(DISABLE_PBA_XLAT | DISABLE_COMPRESS | COMPATIBLE_MODE | PROPRIETARY_MODE,
                      "WARNING: Invalid QOPENMEDIA options.");
      break;
    }
    case QCLOSEMEDIA:
      if (!v.drive_open) w.push_back("WARNING: QCLOSEMEDIA without QOPENDRIVE.");
      if (!v.media_open) w.push_back("WARNING: QCLOSEMEDIA without QOPENMEDIA.");
      invalid_options(EJECT_MEDIA | ASYNC_CLOSEMEDIA, "WARNING: Invalid QCLOSEMEDIA options.");
      break;
    case QREAD:
      invalid_options(PERFORM_RETRYS | NO_AUTO_START, "WARNING: Invalid QREAD options.");
      break;
    case QWRITE:
      invalid_options(MARK_BLOCK_BAD | NO_AUTO_START, "WARNING: Invalid QWRITE options.");
      if (media & MI_WRITE_PROTECT) w.push_back("WARNING: QWRITE to write protected media.");
      break;
    case QVERIFY:
      invalid_options(NO_AUTO_START, "WARNING: Invalid QVERIFY options");
      break;
    case QWRITEFILEMARK:
      if (media & MI_WRITE_PROTECT) w.push_back("WARNING: QWRITEFILEMARK to write protected media.");
      break;
    case QSTEPDOWN:
      invalid_options(RESET_STEPDOWN, "WARNING: Invalid QSTEPDOWN options");
      break;
    case QCHECKMEDIA: case QDRIVEPATH:
      invalid_options(0, "WARNING: Invalid IOREQ options.");
      break;
    case QCHECKDRIVE:
      if (!v.drive_open) w.push_back("WARNING: QCHECKDRIVE without QOPENDRIVE.");
      break;
    // A command without its own case is expected to need an open drive, open media and no options.
    default:
      if (!v.drive_open) w.push_back("WARNING: Drive not open.");
      if (!v.media_open) w.push_back("WARNING: Media Not Open.");
      invalid_options(0, "WARNING: Invalid IOREQ options.");
      break;
  }
  // The checks from here on do not depend on the case taken above, so they can add to its
  // warnings.
  if ((c == QREAD || c == QVERIFY) && (media & MI_UNREADABLE))
    w.push_back("WARNING: Read on unreadable media.");
  if (c == QWRITE && !(media & MI_WRITEABLE)) w.push_back("WARNING: write to unwriteable media.");
  if ((c == QBULKERASE || c == QPREFORMAT || c == QFORMAT) && !(media & MI_FORMATTABLE))
    w.push_back("WARNING: formatting unformattable media.");
  if (IsTransfer(c) && !(media & MI_FORMATTED)) w.push_back("WARNING: I/O to unformatted media.");
  if (c == QREAD &&
      (r.seek_mode() == static_cast<uint8_t>(SeekMode::SESS) ||
       r.seek_mode() == static_cast<uint8_t>(SeekMode::ESES)) &&
      !(v.media.features() & MI_SESSIONS))
    w.push_back("WARNING: Seeking session on non-session media");
  // From here on the media counts as formatted and writeable, so writes after the format do not
  // warn. This happens when the request is sent, before its result is known; the checks above
  // still used the old status.
  if (c == QFORMAT)
    v.media.set_status(static_cast<uint16_t>(
        (media | MI_FORMATTED | MI_WRITEABLE | MI_FORMATTABLE) & ~MI_UNREADABLE));
  // Seek mode and rw_arg have a meaning only for reads, writes and verifies, so other commands
  // must leave them 0.
  if (!IsTransfer(c) && (r.seek_mode() != 0 || r.rw_arg() != 0))
    w.push_back("WARNING: Unused field in IOREQ is not clear.");
  if (r.reserved1() != 0 || r.reserved2() != 0)
    w.push_back("WARNING: IOREQ reserved field is not clear.");
  return w;
}

// ---------------------------------------------------------------------------------------------
// Dumps.

std::vector<std::string> ConfigDump(ValidationState& v, const DRIVER_CONFIG& c, FrameStyle style) {
  // Kept for the drive range check of QOPENDRIVE, so dumping a configuration also changes the
  // state.
  v.shown = c;
  const uint8_t type = c.device_type();
  // The interface type decides how the address is written: a drive select name, target and unit
  // such as "2.0", or a plain number.
  const bool select_types = type == 1 || type == 2 || type == 6;
  const bool target_unit = type == 3 || type == 10 || type == 11 || type == 12 || type == 15;
  const bool rom_text = target_unit || type == 14;
  std::string adapter = c.adapter();
  // 0xFFFF means that no card is fixed yet, hence "Search"; any other code without a name is shown
  // as unknown.
  if (adapter.empty()) adapter = c.tape_card() != 0xFFFF ? UnknownName(c.tape_card()) : "Search";
  std::string addr = select_types ? DriveSelectName(c.addr())
                     : target_unit ? Fmt("%u.%u", c.addr(), c.unit())
                                   : Fmt("%u", c.addr());
  // 0xFFFF stands for no port and gives "-"; 0x220 gives "220h".
  std::string port = c.io_port() == 0xFFFF ? "-" : Fmt("%lxh", static_cast<unsigned long>(c.io_port()));
  std::string irq = c.irq() == 255 ? "-" : Fmt("%lu", static_cast<unsigned long>(c.irq()));
  // 255, 128 and 64 are markers and not channel numbers; other values are printed as they are.
  std::string dma = c.dma() == 255   ? "-"
                    : c.dma() == 128 ? "PIO"
                    : c.dma() == 64  ? "BUS MASTER"
                                     : Fmt("%lu", static_cast<unsigned long>(c.dma()));
  std::string intfc = c.intfc();
  if (intfc.empty()) intfc = type == 0 ? "Search" : type == 3 ? "ASPI" : UnknownName(type);
  std::string make = c.make_name();
  if (make.empty() && c.byte_at(cfg::kMakeSearch) == 0xFF) make = "Search";
  std::string model = c.model_name();
  if (model.empty() && c.model_code() != 0) model = UnknownName(c.model_code());
  std::string speed = "-";
  if (select_types && c.rates() != 0) {
    static const std::pair<uint16_t, const char*> kRates[] = {
        {0x01, "250K/"}, {0x02, "500K/"}, {0x04, "1M/"}, {0x08, "2M/"}, {0x10, "4M/"}, {0x8000, "Opt/"}};
    speed.clear();
    // Each set bit adds its name and a slash, and the last slash is removed below: 0x06 gives
    // "500K/1M/" and then "500K/1M". If no known bit is set, the raw value is shown as unknown.
    for (const auto& [bit, name] : kRates)
      if (c.rates() & bit) speed += name;
    if (speed.empty())
      speed = UnknownName(c.rates());
    else
      speed.pop_back();
  }
  std::string rom;
  if (rom_text) {
    // The version is 4 characters without a sure end, so the fifth byte supplies the NUL.
    char r[5] = {};
    std::memcpy(r, c.bytes() + cfg::kRomVersion, 4);
    rom = r;
  } else {
    // Model code 0x12 and version byte 0x34 give "1234h".
    rom = Fmt("%02hx%02hxh", static_cast<unsigned short>(c.model_code()),
              static_cast<unsigned short>(c.rom_version() & 0xFF));
  }
  std::string periph =
      (c.setting_flags() & CFG_PERIPH_VALID) ? PeripheralTypeName(c.peripheral_type()) : "-";
  const uint16_t f = c.setting_flags();
  // Always 13 characters with labels of up to 8, which is exactly the width of the right column.
  auto box = [&](uint16_t bit, const char* label) {
    return Fmt(" [%c] %-8s", (f & bit) ? 'x' : ' ', label);
  };
  // The widths 27, 25 and 13 must match those in rule, or the frame breaks.
  auto row = [&](const char* l, const std::string& lv, const char* m, const std::string& mv,
                 const std::string& right) {
    std::string left = std::string(l) + lv;
    std::string mid = std::string(m) + mv;
    const std::string bar = style == FrameStyle::kCodePage437 ? "\xB3" : "|";
    return "  " + bar + Pad(left, 27) + bar + Pad(mid, 25) + bar + Pad(right, 13) + bar;
  };
  // (left corner, joint, right corner, line)
  auto rule = [&](char l, char j, char r, char h) {
    return "  " + std::string(1, l) + std::string(27, h) + j + std::string(25, h) + j +
           std::string(13, h) + r;
  };
  // The code page 437 frame uses one byte per line character, so widths counted in bytes stay
  // right.
  const bool cp437 = style == FrameStyle::kCodePage437;
  const std::string top = cp437 ? rule('\xDA', '\xC2', '\xBF', '\xC4') : rule('+', '+', '+', '-');
  // In plain characters all corners are '+', so the top line serves as the bottom too.
  const std::string bottom = cp437 ? rule('\xC0', '\xC1', '\xD9', '\xC4') : top;
  std::vector<std::string> out;
  out.push_back(top);
  out.push_back(row(" Adapter: ", adapter, " Make:  ", make, box(CFG_BURST, "Burst")));
  out.push_back(row(" Addr:    ", addr, " Model: ", model, box(CFG_SAFE, "Safe")));
  out.push_back(row(" Port:    ", port, " Size:  ",
                    Pad(Fmt("%lu", static_cast<unsigned long>(c.size_mb())), 5) + " MB",
                    box(CFG_NO_RESET, "NoReset")));
  out.push_back(row(" IRQ:     ", irq, " Speed: ", speed, box(CFG_SLOW_IO, "Slow IO")));
  out.push_back(row(" DMA:     ", dma, " Rom:   ", rom, box(CFG_NO_COMPRESS, "NoComprs")));
  out.push_back(row(" Intfc:   ", intfc, " Class: ", AccessModeName(c.access_class()),
                    box(CFG_TESTED, "Tested")));
  out.push_back(row(" Remote:  ", c.server(), " Periph:", periph, box(CFG_HS_SEARCH, "HsSearch")));
  out.push_back(row("", "", "", "", box(CFG_CD_MODE, "CD mode")));
  out.push_back(bottom);
  // The text must begin with "WARNING": callers recognise lines to flag by that prefix.
  if (c.reserved12() != 0 || c.reserved60() != 0 || (f & 0xFC00) != 0)
    out.push_back("WARNING: Reserved field in DRIVER_CONFIG is not clear.");
  return out;
}

std::vector<std::string> MediaValues(const MEDIA_INFO& m) {
  std::vector<std::string> out;
  out.push_back(Fmt(" capacity        = %u MB", m.capacity()));
  out.push_back(Fmt(" blocks@size     = %lu @ %lu", static_cast<unsigned long>(m.blocks()),
                    static_cast<unsigned long>(m.block_size())));
  out.push_back(Fmt(" sects:segs:trks = %u:%u:%u", m.sectors(), m.segments(), m.tracks()));
  out.push_back(Fmt(" sects:cyls:hds  = %u:%u:%u", m.sectors_per_track(), m.cylinders(), m.heads()));
  // The id is printed only when the feature bit says that it is valid.
  if (m.features() & MI_MEDIA_ID_VALID) out.push_back(Fmt(" media id        = %08xh", m.media_id()));
  return out;
}

// Lays the flags out in three columns of 15 rows: status, features and extended flags in the first
// 12, the optical flags across the last 3.
std::vector<std::string> MediaFlagsBox(const MEDIA_INFO& m) {
  struct Bit {
    uint16_t bit;
    const char* name;
  };
  static const Bit kStatus[] = {{MI_CHANGED, "changed"},       {MI_FORMATTED, "formatted"},
                                {MI_WRITE_PROTECT, "write protect"}, {MI_UNREADABLE, "unreadable"},
                                {MI_WRITEABLE, "writeable"},   {MI_FORMATTABLE, "formattable"}};
  static const Bit kFeatures[] = {
      {MI_ABS_SEEKS, "abs seeks"},    {MI_REL_SEEKS, "rel seeks"}, {MI_MULTI_FORMAT, "multi format"},
      {MI_ACCUTRAK, "accutrak"},      {MI_HW_ECC, "HW ECC"},       {MI_HW_COMPRESS, "HW compress"},
      {MI_QFA, "QFA"},                {MI_REVERSE_SEEKS, "reverse seeks"},
      {MI_REMAINING_CAP, "remaining cap"}, {MI_SESSIONS, "sessions"}};
  static const Bit kExtended[] = {
      {MI_FILEMARKS, "filemarks"},         {MI_EARLY_WARNING, "early warning"},
      {MI_REWRITES, "rewrites"},           {MI_OVERWRITE_ERASE, "overwrt erase"},
      {MI_HIDDEN_DEFECT, "hidden defect"}, {MI_HIDDEN_ECC, "hidden ecc"},
      {MI_EOD, "eod"},                     {MI_CLOSED, "closed"}};
  static const Bit kOptical[] = {{MI_CD, "cd"},          {MI_WRITE_ONCE, "write-once"},
                                 {MI_REWRITABLE, "rewritable"}, {MI_DVD, "dvd"},
                                 {MI_PLUS_R, "+r"},      {MI_RAM, "RAM"},
                                 {MI_DDCD, "ddcd"},      {MI_DUAL_LAYER, "dual_layer"}};
  // "[-]" marks a flag whose value means nothing because its group is not valid; every cell is 17
  // wide.
  auto cell = [](bool set, const char* name, bool valid = true) {
    return Pad(std::string(valid ? (set ? "[x] " : "[ ] ") : "[-] ") + name, 17);
  };
  const std::string blank(17, ' ');
  const uint16_t st = m.status(), fe = m.features(), op = m.optical();
  // The extended flags share the status word and count only when this bit is set.
  const bool eflag = st & MI_EFLAG_VALID;
  std::vector<std::string> out;
  out.push_back("   ------STATUS-----   ----FEATURES-----   ----EXTENDED-----");
  std::vector<std::string> cols[3];
  for (const auto& b : kStatus) cols[0].push_back(cell(st & b.bit, b.name));
  for (const auto& b : kFeatures) cols[1].push_back(cell(fe & b.bit, b.name));
  for (const auto& b : kExtended) cols[2].push_back(cell(st & b.bit, b.name, eflag));
  // Brings all columns to 12 rows, so that the optical flags start on the same row in each.
  for (auto& col : cols) col.resize(12, blank);
  for (size_t i = 0; i < std::size(kOptical); ++i)
    cols[i % 3].push_back(cell(op & kOptical[i].bit, kOptical[i].name));
  // The 8 optical flags fill the columns with 3, 3 and 2 cells, so the third needs one blank to
  // reach 15.
  for (auto& col : cols) col.resize(15, blank);
  for (size_t row = 0; row < 15; ++row)
    out.push_back("   " + cols[0][row] + "   " + cols[1][row] + "   " + cols[2][row] + " ");
  if ((st & 0x8000) || (fe & 0xF800))
    out.push_back("WARNING: Reserved field in MEDIA_INFO is not clear.");
  if (!eflag && (st & 0x7F00))
    out.push_back("WARNING: An extended feature field is set. eflag_valid is clear.");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tracer.

struct Tracer::OpGuard {
  // The lock is taken before the depth is counted, and the depth is lowered before the lock is
  // released. If the driver calls back into the same operation on this thread, the depth becomes 2
  // and reentered is set.
  OpGuard(std::recursive_mutex& mu, Op op) : lock(mu), op(op) { reentered = ++t_depth[op] > 1; }
  ~OpGuard() { --t_depth[op]; }
  std::unique_lock<std::recursive_mutex> lock;
  Op op;
  bool reentered;
};

Tracer::~Tracer() { SwitchOff(); }

bool Tracer::on() {
  std::lock_guard<std::mutex> lock(mu_);
  return ring_ != nullptr;
}

uint8_t* Tracer::ring() {
  std::lock_guard<std::mutex> lock(mu_);
  return ring_;
}

// Calling it again while tracing is on changes nothing. If the allocation fails, tracing stays off
// and the writer ignores its lines.
bool Tracer::SwitchOn() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ring_) return true;
  ring_ = static_cast<uint8_t*>(memory_.Allocate(MemoryKind::kContiguous, kTraceRingSize));
  writer_ = TraceRingWriter(ring_);
  return ring_ != nullptr;
}

// Leaves the object as it was before the first SwitchOn, with mapping and owner cleared, so
// tracing can be switched on again.
void Tracer::SwitchOff() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ring_) return;
  if (ring_released_) ring_released_();  // views of the ring go before its bytes
  memory_.Free(ring_);  // also withdraws the process mapping
  ring_ = nullptr;
  mapping_ = 0;
  mapping_process_ = 0;
  writer_ = TraceRingWriter(nullptr);
}

// Mapping also switches tracing on if it was off. The owner gets the same handle on every call;
// another process gets 0 until the ring is unmapped.
platform::AddrHandle Tracer::Map(uint64_t process) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ring_) {
    ring_ = static_cast<uint8_t*>(memory_.Allocate(MemoryKind::kContiguous, kTraceRingSize));
    writer_ = TraceRingWriter(ring_);
    if (!ring_) return 0;
  }
  if (mapping_) return mapping_process_ == process ? mapping_ : 0;
  platform::AddrHandle h = platform::Addresses().Register(ring_, kTraceRingSize);
  if (!h) return 0;
  // The memory must know the mapping, since freeing the ring is what withdraws it.
  memory_.SetMapping(ring_, h, process);
  mapping_ = h;
  mapping_process_ = process;
  return h;
}

// Ends tracing as a whole, not just the mapping. Only another process's mapping stops it; with no
// mapping, any process may switch the ring off.
bool Tracer::Unmap(uint64_t process) {
  {
    // The inner block releases mu_ before SwitchOff takes it; std::mutex cannot be locked twice by
    // one thread.
    std::lock_guard<std::mutex> lock(mu_);
    if (ring_ && mapping_ && mapping_process_ != process) return false;
  }
  SwitchOff();
  return true;
}

bool Tracer::MappedBy(uint64_t process) {
  std::lock_guard<std::mutex> lock(mu_);
  return ring_ && mapping_ && mapping_process_ == process;
}

void Tracer::Line(EntryState kind, bool flag, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ring_) writer_.Write(kind, flag, text);
}

void Tracer::DriverLoad(ValidationState&, std::string_view file, uint16_t answer) {
  // A string_view need not end in a NUL, so its length is passed along.
  Message(Fmt("DriverLoad(%.*s) = %04xh", static_cast<int>(file.size()), file.data(), answer),
          answer != 0);
}

// Every Install still open is matched with an Uninstall before the driver goes: a count of 2 sends
// two. A count below 0 is reported but sends none.
void Tracer::DriverFree(ValidationState& v, DriverTransport& t) {
  std::lock_guard<std::recursive_mutex> state(state_mu_);
  if (v.install_count != 0) {
    Message(Fmt("ERROR: Installed %d times without Uninstall", v.install_count), true);
    while (v.install_count > 0) {
      t.Uninstall();
      --v.install_count;
    }
  }
  v.installed = false;
  Message("DriverFree");
}

uint16_t Tracer::Install(ValidationState& v, DriverTransport* t, DRIVER_CONFIG& config) {
  OpGuard g(state_mu_, kInstallOp);
  // Counted before any check, just as Uninstall lowers it before its checks, so refused calls are
  // balanced as well.
  ++v.install_count;
  if (!v.loaded || !t) {
    Message("ERROR: Install called with no driver loaded", true);
    return BAD_REQUEST;
  }
  if (g.reentered) {
    Message("ERROR: Install reentered", true);
    return BAD_REQUEST;
  }
  // Runs before the lines are written, because they show the record as the driver left it.
  const uint16_t rc = t->Install(config);
  Message("Install:");
  if (v.install_seen) Message("WARNING: Reentrant Install.", true);
  v.install_seen = true;
  // A new Install starts with nothing open, whatever the state was before.
  v.drive_open = v.media_open = v.configfirst_seen = false;
  Message(Fmt("  API Ver/Min: %04x/%04x", config.api_ver(), config.api_min()));
  Message(Fmt("  Yield:       %08lx", static_cast<unsigned long>(config.yield())));
  Message(Fmt("  Rates:       %04xh", config.rates()));
  Message(Fmt("  Max Rate:    %04xh", config.max_rate()));
  Message(Fmt("  Max Buf:     %04lxh", static_cast<unsigned long>(config.max_buf())));
  Message(Fmt("  Cmds Avail:  %08lxh", static_cast<unsigned long>(config.cmds_avail())));
  Message(Fmt("  Task Mode:   %s", TaskModeName(config.task_mode()).c_str()));
  Message(Fmt("  Server:      %s", config.server().c_str()));
  for (const auto& l : ConfigDump(v, config, frame_style_)) Message(l, l.rfind("WARNING", 0) == 0);
  Message(Fmt("  rc = %02xh", rc), rc != 0);
  // installed needs a successful Install and decides whether SetMode, CheckRequest and AbortIO go
  // on; install_seen is set even on failure and only feeds warnings.
  if (rc == 0) v.installed = true;
  return rc;
}

void Tracer::Uninstall(ValidationState& v, DriverTransport* t) {
  OpGuard g(state_mu_, kUninstallOp);
  --v.install_count;
  Message("Uninstall");
  if (!v.install_seen) Message("WARNING: Uninstall without Install.", true);
  if (v.media_open) Message("WARNING: Uninstall without QCLOSEMEDIA.", true);
  if (v.drive_open) Message("WARNING: Uninstall without QCLOSEDRIVE.", true);
  // Cleared only after the warnings above have looked at these flags.
  v.install_seen = v.drive_open = v.media_open = v.configfirst_seen = false;
  if (!v.loaded || !t) {
    Message("ERROR: Uninstall called with no driver loaded", true);
  } else if (g.reentered) {
    Message("ERROR: Uninstall reentered", true);
  } else {
    t->Uninstall();
  }
  v.installed = false;
}

uint16_t Tracer::SetMode(ValidationState& v, DriverTransport& t, uint8_t mode) {
  OpGuard g(state_mu_, kSetModeOp);
  Message(Fmt("SetMode(%s)", TaskModeName(mode).c_str()));
  if (!v.installed) {
    Message("ERROR: SetMode called with no driver installed", true);
    return BAD_REQUEST;
  }
  if (g.reentered) {
    Message("ERROR: SetMode reentered", true);
    return BAD_REQUEST;
  }
  // The mode may change only while the driver reports no active requests, so a call made too early
  // is refused without reaching it.
  if (t.ActiveIOCount() != 0) {
    Message("ERROR: SetMode invoked when requests active", true);
    return BAD_REQUEST;
  }
  return t.SetMode(mode);
}

// False means that the caller must not send the request. Warnings alone do not cause that; a
// missing Install or a nested call does. The request line is written even for a refused request.
bool Tracer::CheckRequest(ValidationState& v, IoreqView req) {
  OpGuard g(state_mu_, kReqIoOp);
  for (const auto& w : RequestWarnings(v, req)) Message(w, true);
  Line(EntryState::kRequest, false, RequestLine(req, false));
  if (!v.installed) {
    Message("ERROR: ReqIO called with no driver installed", true);
    return false;
  }
  if (g.reentered) {
    Message("ERROR: ReqIO reentered", true);
    return false;
  }
  return true;
}

void Tracer::AbortIO(ValidationState& v, DriverTransport& t, uint16_t type) {
  OpGuard g(state_mu_, kAbortIoOp);
  Message(Fmt("AbortIO(%s)", AbortTypeName(type).c_str()));
  if (!v.installed) {
    Message("ERROR: AbortIO called with no driver installed", true);
    return;
  }
  if (g.reentered) {
    Message("ERROR: AbortIO reentered", true);
    return;
  }
  t.AbortIO(type);
}

// The only place where the open flags follow real results; the next RequestWarnings call judges by
// them.
void Tracer::Completion(ValidationState& v, IoreqView r) {
  std::lock_guard<std::recursive_mutex> state(state_mu_);
  const uint8_t c = r.command();
  const bool ok = r.status() == 0;
  Line(EntryState::kCompletion, !ok, RequestLine(r, true));
  if (c == QCONFIGFIRST && ok) v.configfirst_seen = true;
  // A failed open also clears the flag, and the two closes clear theirs whatever their status, so
  // the checks then expect a new open.
  if (c == QOPENDRIVE) v.drive_open = ok;
  if (c == QCLOSEDRIVE) v.drive_open = false;
  if (c == QOPENMEDIA) v.media_open = ok;
  if (c == QCLOSEMEDIA) v.media_open = false;
  // The data areas are read as results only if the request succeeded.
  if (!ok) return;
  auto dump = [&](const std::vector<std::string>& lines) {
    for (const auto& l : lines) Message(l, l.rfind("WARNING", 0) == 0);
  };
  switch (c) {
    case QCONFIGFIRST: case QCONFIGNEXT:
      if (const uint8_t* d = DataBytes(r, kDriverConfigSize)) {
        DRIVER_CONFIG cfg;
        std::memcpy(cfg.raw, d, kDriverConfigSize);
        dump(ConfigDump(v, cfg, frame_style_));
      }
      break;
    case QOPENMEDIA: case QREOPENMEDIA:
      if (const uint8_t* d = DataBytes(r, kMediaInfoSize)) {
        MEDIA_INFO m;
        std::memcpy(m.raw, d, kMediaInfoSize);
        dump(MediaValues(m));
        // A reopen prints the values but keeps the media record that later checks use; only
        // QOPENMEDIA replaces it.
        if (c == QOPENMEDIA) {
          dump(MediaFlagsBox(m));
          v.media = m;
        }
      }
      break;
    case QESTIMATE:
      if (const uint8_t* d = DataBytes(r, kEstimateInfoSize)) {
        // The stored rate is per second: 150 is shown as 9000.
        Message(Fmt("  KB/Min:     %u", platform::Get16(d, est::kRate) * 60u));
        static const std::pair<size_t, const char*> kTimes[] = {
            {est::kRetension, "  Retension: %2u:%02u"}, {est::kBulkErase, "  BulkErase: %2u:%02u"},
            {est::kPreformat, "  Preformat: %2u:%02u"}, {est::kFormat, "  Format:    %2u:%02u"},
            {est::kVerify, "  Verify:    %2u:%02u"}};
        for (const auto& [off, format] : kTimes) {
          // The times are stored in seconds: 125 is shown as " 2:05".
          const unsigned s = platform::Get16(d, off);
          char buf[64];
          std::snprintf(buf, sizeof buf, format, s / 60, s % 60);
          Message(buf);
        }
      }
      break;
    case QSTEPDOWN:
      if (const uint8_t* d = DataBytes(r, kDriverConfigSize)) {
        // The view wants a writable pointer, but only getters are called on it here.
        DriverConfigView cfg(const_cast<uint8_t*>(d));
        Message(Fmt("  Task Mode:   %s", TaskModeName(cfg.task_mode()).c_str()));
        Message(Fmt("  Max Rate:    %04xh", cfg.max_rate()));
        Message(Fmt("  Burst:       %s", (cfg.setting_flags() & CFG_BURST) ? "On" : "Off"));
      }
      break;
    case QCHECKDRIVE:
      if (const uint8_t* d = DataBytes(r, kDriveInfoSize)) {
        const uint8_t valid = d[di::kValid];
        // The battery fields are printed only when the drive marks them as valid; the list of
        // valid bits below is printed in any case.
        if (valid & DI_BATTERY) {
          Message("Battery Info:");
          Message(Fmt(" power source = %s", PowerSourceName(d[di::kPowerSource]).c_str()));
          Message(Fmt(" current life = %3u min(s)", platform::Get32(d, di::kCurrentLife)));
          Message(Fmt(" total   life = %3u min(s)", platform::Get32(d, di::kTotalLife)));
        }
        Message("   ------VALID------");
        static const std::pair<uint8_t, const char*> kBits[] = {
            {DI_BATTERY, "battery"},        {DI_WRITABLE, "writable"},
            {DI_BG_FORMATTING, "bg formatting"}, {DI_HIDDEN_DEFECTS, "hiddendefects"},
            {DI_NEEDS_LEADOUT, "needs leadout"}, {DI_DRTDM, "drtdm"}};
        for (const auto& [bit, name] : kBits)
          Message("   " + Pad(std::string((valid & bit) ? "[x] " : "[ ] ") + name, 17));
      }
      break;
    default:
      break;
  }
}

}  // namespace edm
