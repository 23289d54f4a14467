// The wire records of the device driver interface: field offsets, status packing and texts.
#include "devices/manager/ddi.h"

#include <gtest/gtest.h>

#include "devices/manager/names.h"

namespace edm {
namespace {

// Builds wire records through their setters and then compares single raw bytes, so a moved offset
// or a changed byte order fails even where setter and getter still agree with each other.
// Multi-byte fields are expected low byte first. The status cases send a 16-bit word through
// packing and back, the config case also looks at the bytes that end each text, and the name cases
// cover known values and the "?(n)" form.
TEST(IoreqTest, FieldsLandAtTheirOffsets) {
  IOREQ r;
  r.set_command(QWRITE);
  r.set_options(0x1234);
  r.set_data(0xA1B2C3D4);
  r.set_value(0x01020304);
  r.set_address(0x11223344);
  r.set_count(0x5566);
  r.set_count_left(0x7788);
  r.set_rw_arg(0x99AA);
  r.set_seek_mode(SeekMode::PBA);
  r.set_bytes_to_device(0xDEADBEEF);
  r.set_completion(0x0BADF00D);
  r.set_context(0xCAFEBABE);
  const uint8_t* b = r.raw;
  EXPECT_EQ(b[0], QWRITE);
  EXPECT_EQ(b[2], 0x34);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(b[4], 0xD4);
  EXPECT_EQ(b[7], 0xA1);
  EXPECT_EQ(b[8], 0x04);
  EXPECT_EQ(b[16], 0x44);
  EXPECT_EQ(b[20], 0x66);
  EXPECT_EQ(b[22], 0x88);
  EXPECT_EQ(b[24], 0xAA);
  EXPECT_EQ(b[26], 9);
  EXPECT_EQ(b[52], 0xEF);
  EXPECT_EQ(b[88], 0x0D);
  // The context fills bytes 92 to 95, so 0xCAFEBABE ends with its top byte, 0xCA.
  EXPECT_EQ(b[95], 0xCA);
  IoreqView v(r.raw);
  EXPECT_EQ(v.count(), 0x5566);
  EXPECT_EQ(v.data(), 0xA1B2C3D4u);
}

struct PackCase {
  uint16_t word;
  uint8_t nibble;
  uint8_t status, high, low;
};

TEST(IoreqTest, StatusPackingTable) {
  // Status is the low six bits of the word and the high byte is its top eight; the low byte joins
  // the nibble (upper half) with word bits 6-7. For 0xFFFF with nibble 0xA that gives 0x3F, 0xFF
  // and 0xA0 | 3 = 0xA3.
  const PackCase cases[] = {
      {0x0000, 0, 0, 0x00, 0x00},
      {0x0014, 0, NO_MEDIA, 0x00, 0x00},
      {0x267E, 0, ABORTED, 0x26, 0x01},  // bit 6 set: qualifier 1
      {0x2667, 0, ERROR_PENDING, 0x26, 0x01},
      {0x350C, 0, NO_INTR, 0x35, 0x00},
      {0x38D5, 0, NO_DRIVE, 0x38, 0x03},
      {0x0040, 0, SUCCESS, 0x00, 0x01},  // low six bits 0 but still a failure word
      {0x1A1A, 0xF, BAD_REQUEST, 0x1A, 0xF0},
      {0xFFFF, 0xA, 0x3F, 0xFF, 0xA3},
  };
  for (const auto& c : cases) {
    IOREQ r;
    r.PackStatus(c.word, c.nibble);
    EXPECT_EQ(r.status(), c.status) << std::hex << c.word;
    EXPECT_EQ(r.ext_status_high(), c.high) << std::hex << c.word;
    EXPECT_EQ(r.ext_status_low(), c.low) << std::hex << c.word;
    // The nibble must not leak into the word: 0x1A1A packed with 0xF still reads back as 0x1A1A.
    EXPECT_EQ(r.StatusWord(), c.word) << std::hex << c.word;
    EXPECT_EQ(StatusFailed(c.word), c.word != 0);
  }
}

TEST(DriverConfigTest, TextsKeepTheirNulAndOffsets) {
  DRIVER_CONFIG c;
  c.set_make_name("VERYLONGVENDOR");
  c.set_model_name("A MODEL NAME THAT IS TOO LONG");
  c.set_tape_card(0xFFFF);
  c.set_setting_flags(CFG_PERIPH_VALID | CFG_BURST);
  c.set_peripheral_type(PERIPH_CDROM);
  EXPECT_EQ(c.make_name(), "VERYLONG");
  EXPECT_EQ(c.raw[cfg::kMakeName + 8], 0);
  EXPECT_EQ(c.model_name(), "A MODEL NAME THA");
  EXPECT_EQ(c.raw[cfg::kModelName + 16], 0);
  EXPECT_EQ(c.raw[16], 0xFF);
  EXPECT_EQ(c.raw[50], 0x41);
  EXPECT_EQ(c.raw[91], 5);
  EXPECT_EQ(c.raw[109], 0);  // the model name did not run into the unit byte
}

TEST(MediaInfoTest, OpticalBitsAreUnalignedAtOffset29) {
  MEDIA_INFO m;
  m.set_optical(MI_DVD | MI_RAM);
  m.set_block_size(2048);
  // Low byte first from an odd offset: 0x02 at 29 and 0x08 at 30 make 0x0802.
  EXPECT_EQ(m.raw[29], 0x02);
  EXPECT_EQ(m.raw[30], 0x08);
  EXPECT_EQ(m.raw[8], 0x00);
  EXPECT_EQ(m.raw[9], 0x08);
  EXPECT_EQ(m.optical(), MI_DVD | MI_RAM);
}

TEST(NamesTest, KnownAndUnknownValues) {
  EXPECT_EQ(CommandName(QREAD), "READ");
  EXPECT_EQ(CommandName(QSELPARTITION), "SELPARTTN");
  EXPECT_EQ(CommandName(32), "?(32)");
  EXPECT_EQ(SeekModeName(7), "ESES");
  EXPECT_EQ(SeekModeName(8), "?(8)");
  EXPECT_EQ(TaskModeName(TASK_BURST), "Burst");
  EXPECT_EQ(PeripheralTypeName(PERIPH_SEARCH), "?(255)");
  EXPECT_EQ(AccessModeName(3), "PKT_APPEND");
}

}  // namespace
}  // namespace edm
