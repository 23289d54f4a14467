// The trace ring's entries and wrap, and the validation layer's lines.
#include "devices/manager/trace.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace edm {
namespace {

// Entry n starts at 128 + 96 * n and its text 16 bytes further on, so the text of entry 1 begins
// at byte 240.
std::string EntryText(const uint8_t* ring, size_t n) {
  const uint8_t* e = ring + kTraceHeaderSize + kTraceEntrySize * n;
  return platform::GetText(e, kTraceTextOffset, kTraceTextSize);
}
// The state is the first byte of an entry. Clearing it is how a reader hands the entry back to the
// writer.
uint8_t EntryState_(const uint8_t* ring, size_t n) {
  return ring[kTraceHeaderSize + kTraceEntrySize * n];
}

TEST(TraceRingTest, EntriesAndWrap) {
  std::vector<uint8_t> ring(kTraceRingSize, 0);
  TraceRingWriter w(ring.data());
  w.Write(EntryState::kRequest, false, "first");
  w.Write(EntryState::kMessage, true, std::string(100, 'x'));
  // The header holds the index of the last entry written, not a count, so two writes leave 1 here.
  EXPECT_EQ(platform::Get32(ring.data(), 0), 1u);
  EXPECT_EQ(EntryState_(ring.data(), 0), 2);
  EXPECT_EQ(EntryState_(ring.data(), 1), 3);
  EXPECT_EQ(ring[kTraceHeaderSize + kTraceEntrySize + 1], 1);  // flag byte
  EXPECT_EQ(EntryText(ring.data(), 1), std::string(79, 'x'));  // cut to 79 characters

  // The reader takes entry 0; the rest stay unread while the ring goes round.
  ring[kTraceHeaderSize] = 0;
  // Entries 0 and 1 are already written, so these 338 writes end exactly at entry 339 and the next
  // index wraps to 0.
  for (size_t i = 2; i < kTraceEntries; ++i) w.Write(EntryState::kCompletion, false, "c");
  EXPECT_EQ(platform::Get32(ring.data(), 0), 339u);
  EXPECT_EQ(w.next_index(), 0u);
  // Entry 0 was released above and keeps the kind it is written with. Entry 1 still holds an
  // unread message, so the second write replaces its text but stores kOverwritten instead of
  // kMessage.
  w.Write(EntryState::kMessage, false, "again0");
  w.Write(EntryState::kMessage, false, "again1");

  struct Case {
    size_t entry;
    uint8_t state;
    const char* text;
  } cases[] = {
      {0, 3, "again0"},  // read before: written normally
      {1, 5, "again1"},  // still unread: marked as written over
      {2, 4, "c"},
      {339, 4, "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntryState_(ring.data(), c.entry), c.state) << c.entry;
    EXPECT_EQ(EntryText(ring.data(), c.entry), c.text) << c.entry;
  }
  // After the wrap the header follows the index back down, from 339 to 1.
  EXPECT_EQ(platform::Get32(ring.data(), 0), 1u);
  // Nothing is written past the last entry.
  EXPECT_TRUE(std::all_of(ring.begin() + kTraceHeaderSize + kTraceEntries * kTraceEntrySize,
                          ring.end(), [](uint8_t b) { return b == 0; }));
}

TEST(TraceLineTest, RequestAndCompletionLines) {
  IOREQ r;
  r.set_command(QREAD);
  r.set_options(PERFORM_RETRYS);
  r.set_address(0x1234);
  r.set_count(0x10);
  r.set_seek_mode(SeekMode::ABS);
  // Address and count print in hex without a prefix. The column widths add up to
  // 11+5+9+5+5+4+9+5+9+17 = 79, which is all an entry can hold, so no column can grow without
  // another shrinking.
  EXPECT_EQ(RequestLine(IoreqView(r.raw), false),
            std::string("READ       ") + " 0004" + "     1234" + "  ABS" + "   10" + "   0" +
                " 00000000" + "    0" + " --------" + " ----------------");
  r.set_seek_mode(SeekMode::LBA);
  // The column has three hex digits, so 0x1FFF prints as fff and the higher digit is dropped.
  r.set_rw_arg(0x1FFF);
  r.PackStatus(0x2667);
  r.set_count_left(3);
  // Only a completion line fills in the status column; the request line above shows dashes there.
  // An LBA seek prints N/A in the seek column.
  EXPECT_EQ(RequestLine(IoreqView(r.raw), true),
            std::string("READ       ") + " 0004" + "     1234" + " N/A " + "   10" + " fff" +
                " 00000000" + "    3" + " --------" + " 07-27-26-01-0000");

  IOREQ m;
  m.set_command(QCHECKMEDIA);
  // Columns this command does not use are dashed out, while the options still print as 0000.
  EXPECT_EQ(RequestLine(IoreqView(m.raw), false),
            std::string("CHECKMEDIA ") + " 0000" + " --------" + " ----" + " ----" + " ---" +
                " --------" + " ----" + " --------" + " ----------------");

  char name[] = "Drive E";
  // The request carries a handle for the buffer, not its pointer, so this object has to stay in
  // scope until the line has been built.
  platform::ScopedAddress area(name, sizeof name);
  IOREQ s;
  s.set_command(QSETNAME);
  // The count is 8 because it includes the terminating NUL, which must not reach the line: 7
  // characters and 43 spaces fill a 50-character name column.
  s.set_count(sizeof name);
  s.set_data(area.handle());
  const std::string line = RequestLine(IoreqView(s.raw), false);
  EXPECT_EQ(line, std::string("SETNAME    ") + " " + "Drive E" + std::string(43, ' ') +
                      " ----------------");
  EXPECT_LE(line.size(), 79u);
}

// One row: setup changes a fresh state and an empty request, and expected lists the exact warnings
// in the order they are issued.
struct WarningCase {
  const char* what;
  void (*setup)(ValidationState&, IOREQ&);
  std::vector<std::string> expected;
};

TEST(ValidationTest, MalformedRequestLines) {
  // The buffers and their handles are static because the setup functions are plain function
  // pointers: a lambda converts to one only if it captures nothing, and statics can be used
  // without capture.
  static uint8_t dirty_config[kDriverConfigSize];
  dirty_config[5] = 1;
  static platform::ScopedAddress dirty(dirty_config, sizeof dirty_config);
  static uint8_t block[4096];
  // A handle to zeroed memory, for rows that need a data pointer so that the NULL data warning
  // stays out of their results.
  static platform::ScopedAddress data(block, sizeof block);
  auto installed = [](ValidationState& v) {
    v.installed = v.install_seen = true;
  };
  const WarningCase cases[] = {
      {"read without data",
       [](ValidationState& v, IOREQ& r) {
         // Everything but the data pointer is in order, so the missing pointer is the only thing
         // reported.
         v.installed = v.install_seen = v.drive_open = v.media_open = true;
         v.media.set_status(MI_FORMATTED | MI_WRITEABLE);
         r.set_command(QREAD);
         r.set_count(1);
       },
       {"WARNING: NULL data pointer."}},
      {"request before install",
       [](ValidationState&, IOREQ& r) { r.set_command(QCHECKMEDIA); },
       {"WARNING: IOREQ without Install."}},
      {"config not clear, bad options",
       [](ValidationState& v, IOREQ& r) {
         v.installed = v.install_seen = true;
         r.set_command(QCONFIGFIRST);
         r.set_data(dirty.handle());
         // Several option bits are set at once, yet the options are reported in a single line.
         r.set_options(UNSAFE_POSSIBLE | EJECT_MEDIA | IOREQ_POLLING);
       },
       {"WARNING: DRIVER_CONFIG is not clear.", "WARNING: Invalid QCONFIGFIRST options."}},
      {"configuration without first",
       [](ValidationState& v, IOREQ& r) {
         v.installed = v.install_seen = true;
         r.set_command(QCONFIGNEXT);
         r.set_data(data.handle());
       },
       {"WARNING: QCONFIGNEXT without QCONFIGFIRST."}},
      {"close drive with media open",
       [](ValidationState& v, IOREQ& r) {
         // The drive is left closed while the media is open, so both close checks fail and each
         // gives its own line.
         v.installed = v.install_seen = v.media_open = true;
         r.set_command(QCLOSEDRIVE);
       },
       {"WARNING: QCLOSEDRIVE without QOPENDRIVE.", "WARNING: QCLOSEDRIVE without QCLOSEMEDIA."}},
      {"write to protected unformatted media",
       [](ValidationState& v, IOREQ& r) {
         v.installed = v.install_seen = v.drive_open = v.media_open = true;
         // Write protection is the only flag set. The missing writeable and formatted flags are
         // checked separately, so one write gives three media warnings besides the one about its
         // options.
         v.media.set_status(MI_WRITE_PROTECT);
         r.set_command(QWRITE);
         r.set_count(1);
         r.set_data(data.handle());
         r.set_options(PERFORM_RETRYS);
       },
       {"WARNING: Invalid QWRITE options.", "WARNING: QWRITE to write protected media.",
        "WARNING: write to unwriteable media.", "WARNING: I/O to unformatted media."}},
      {"session seek on plain media, retries allowed",
       [](ValidationState& v, IOREQ& r) {
         v.installed = v.install_seen = v.drive_open = v.media_open = true;
         v.media.set_status(MI_FORMATTED | MI_UNREADABLE);
         r.set_command(QREAD);
         r.set_count(1);
         r.set_data(data.handle());
         // Retries are accepted here on a read, while PERFORM_RETRYS on the write in the row above
         // is reported as invalid.
         r.set_options(PERFORM_RETRYS | CLEAR_ERROR);
         r.set_seek_mode(SeekMode::SESS);
       },
       {"WARNING: Read on unreadable media.", "WARNING: Seeking session on non-session media"}},
      {"other command without drive or media, stray fields",
       [](ValidationState& v, IOREQ& r) {
         v.installed = v.install_seen = true;
         r.set_command(QPREVENT);
         r.set_options(EJECT_MEDIA);
         r.set_seek_mode(SeekMode::EOD);
         // The reserved field is written through its raw offset. It has its own warning, apart
         // from the one for the seek mode, which this command does not use.
         platform::Put32(r.raw, ioreq::kReserved2, 1);
       },
       {"WARNING: Drive not open.", "WARNING: Media Not Open.", "WARNING: Invalid IOREQ options.",
        "WARNING: Unused field in IOREQ is not clear.",
        "WARNING: IOREQ reserved field is not clear."}},
      {"format of unformattable media",
       [](ValidationState& v, IOREQ& r) {
         v.installed = v.install_seen = v.drive_open = v.media_open = true;
         r.set_command(QFORMAT);
         r.set_data(data.handle());
       },
       {"WARNING: formatting unformattable media."}},
  };
  (void)installed;
  // State and request are rebuilt for each row, because RequestWarnings may change the state it is
  // given and one row would otherwise affect the next.
  for (const auto& c : cases) {
    ValidationState v;
    IOREQ r;
    c.setup(v, r);
    EXPECT_EQ(RequestWarnings(v, IoreqView(r.raw)), c.expected) << c.what;
  }
}

TEST(ValidationTest, FormatChangesTheMediaState) {
  ValidationState v;
  v.install_seen = v.drive_open = v.media_open = true;
  v.media.set_status(MI_UNREADABLE | MI_CHANGED);
  IOREQ r;
  r.set_command(QFORMAT);
  RequestWarnings(v, IoreqView(r.raw));
  // Checking a format request already updates the remembered media, before any completion and
  // although the media was not marked formattable. The unreadable flag goes, the three format
  // flags are added and MI_CHANGED survives.
  EXPECT_EQ(v.media.status(), MI_CHANGED | MI_FORMATTED | MI_WRITEABLE | MI_FORMATTABLE);
}

TEST(ValidationTest, ConfigDumpFrame) {
  ValidationState v;
  DRIVER_CONFIG c;
  c.set_device_type(11);
  c.set_make_name("PLEXTOR");
  c.set_model_name("DVDR   PX-716A");
  c.set_addr(1);
  c.set_tape_card(0xFFFF);
  c.set_io_port(0xFFFF);
  c.set_irq(255);
  // This DMA value is shown as BUS MASTER in the dump, not as a number.
  c.set_dma(64);
  c.set_setting_flags(CFG_PERIPH_VALID | CFG_BURST);
  c.set_peripheral_type(PERIPH_CDROM);
  c.set_intfc("SCSI PORT");
  // Only the four characters are copied, without a NUL, and the dump still has to print them as
  // 1.11 with padding.
  std::memcpy(c.raw + cfg::kRomVersion, "1.11", 4);
  const auto lines = ConfigDump(v, c);
  // Ten lines are the top border, eight rows and the bottom border. ASSERT stops the test here on
  // a wrong count, before the rows are indexed below.
  ASSERT_EQ(lines.size(), 10u);
  // The width is 2 spaces, 4 border characters and cells of 27, 25 and 13, which makes 71.
  for (const auto& l : lines) EXPECT_EQ(l.size(), 71u) << l;
  EXPECT_EQ(lines[1], "  | Adapter: Search           | Make:  PLEXTOR          | [x] Burst   |");
  EXPECT_EQ(lines[2], "  | Addr:    1.0              | Model: DVDR   PX-716A   | [ ] Safe    |");
  EXPECT_EQ(lines[5], "  | DMA:     BUS MASTER       | Rom:   1.11             | [ ] NoComprs|");
  EXPECT_EQ(lines[7], "  | Remote:                   | Periph:CD-ROM           | [ ] HsSearch|");
  // The dump also records the configuration in the state as the one last shown.
  EXPECT_TRUE(v.shown == c);
  // The Windows 9x build draws the same frame with code page 437's line-drawing characters.
  const auto drawn = ConfigDump(v, c, FrameStyle::kCodePage437);
  // The state already holds this same configuration, yet the whole frame is drawn again.
  ASSERT_EQ(drawn.size(), 10u);
  const std::string h27(27, '\xC4'), h25(25, '\xC4'), h13(13, '\xC4');
  EXPECT_EQ(drawn[0], "  \xDA" + h27 + "\xC2" + h25 + "\xC2" + h13 + "\xBF");
  EXPECT_EQ(drawn[9], "  \xC0" + h27 + "\xC1" + h25 + "\xC1" + h13 + "\xD9");
  // A hex escape swallows every hex digit after it, so each \xB3 must be followed by a space or
  // the closing quote. A letter such as A directly behind it would become part of the escape.
  EXPECT_EQ(drawn[1], "  \xB3 Adapter: Search           \xB3 Make:  PLEXTOR          \xB3 [x] Burst   \xB3");
  c.set_setting_flags(0x0400);
  // The warning comes after the frame, so it is the last line.
  EXPECT_EQ(ConfigDump(v, c).back(), "WARNING: Reserved field in DRIVER_CONFIG is not clear.");
}

}  // namespace
}  // namespace edm

namespace edm {
namespace {

TEST(TraceLineTest, ArbitraryRequestBytesGiveBoundedLines) {
  // Requests come from clients: whatever their bytes, lines fit an entry and the checks run.
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so a failing round can be repeated. The
  // unsigned arithmetic wraps at 32 bits by definition, and bits 16 to 23 become the next byte.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int round = 0; round < 2000; ++round) {
    IOREQ r;
    for (auto& b : r.raw) b = next();
    // Odd rounds have a null data handle and even rounds keep a random one, so both paths are
    // exercised.
    if (round % 2) r.set_data(0);
    ValidationState v;
    // The warnings themselves are ignored; the call only has to return for any command, option or
    // handle value.
    RequestWarnings(v, IoreqView(r.raw));
    // The limit is 79, leaving one byte of the 80-byte text field for the terminator.
    EXPECT_LE(RequestLine(IoreqView(r.raw), false).size(), kTraceTextSize - 1);
    EXPECT_LE(RequestLine(IoreqView(r.raw), true).size(), kTraceTextSize - 1);
  }
}

}  // namespace
}  // namespace edm
