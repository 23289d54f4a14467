// The device database rules: name matching, wildcard capabilities, record refresh and the store
// slots.
#include "devices/manager/devicedb.h"

#include <gtest/gtest.h>

#include "devices/manager/fake_driver.h"

namespace edm {
namespace {

// Checks the database rules from plain string comparison up to whole records in a store. Most
// cases are tables of inputs with the expected result, and each failure message names its row. The
// store tests run on an in-memory store that can be told to refuse writes, so slot reuse and
// failed saves are checked without a real configuration file. Within the slot test the steps
// depend on each other, as each save or removal changes which index is free next.
TEST(DeviceDbTest, TrimmedNameComparison) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"HP      ", "hp", true},          {"  Sony ", "SONY", true},
      {"PLEXTOR", "plextor ", true},      {"HP", "HP2", false},
      {"", "   ", true},                 {"A B", "a  b", false},
      {"[AB]", "{ab}", false},            // only a-z are folded
      {"TEAC", "TEAC", true},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimmedNamesEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(DeviceDbTest, WildcardPatterns) {
  struct Case {
    const char *pattern, *text;
    bool match;
  } cases[] = {
      {"*", "anything", true},         {"*", "", false},
      {"", "", true},                  {"", "x", false},
      {"*HP*", "HP", true},            {"*HP*", "hewlett hp inc", true},
      {"*1533*", "C1533A", true},      {"*1533*", "C1534A", false},
      {"*35?0*", "DLT3500", true},     {"*35?0*", "DLT350", false},
      {"*61??*", "x6199", true},       {"*61??*", "x619", false},
      {"*EXA*", "exabyte", true},      {"a?c", "ABC", true},
      {"abc", "a*", true},             // a star in the text is honoured too
      {"a?c", "a*c", true},
      {"*DAT*", "SDT-9000 dat", true}, {"*PYTHON*", "PYTHO", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(DeviceDbTest, WildcardAlternativesAreBounded) {
  // Nine stars keep 18 alternatives, within the store: the match is exact.
  EXPECT_TRUE(WildcardMatch("*a*b*c*d*e*f*g*h*", "xaxbxcxdxexfxgxhx"));
  // The text lacks the final 'h', so the walk must use up its alternatives before it may answer
  // false.
  EXPECT_FALSE(WildcardMatch("*a*b*c*d*e*f*g*h*", "xaxbxcxdxexfxgx"));
  // Forty stars against a long text exhaust the store; the match still ends.
  WildcardMatch(std::string(40, '*') + "Z", std::string(200, 'a') + "Y");
}

// The start value 8 must survive in each row. "C1537A" contains neither 1533 nor 3547 and gains
// nothing, the IBM row gains 0x02 through a "*" make, and the empty HP model stays at 8 because no
// pattern matches an empty text.
TEST(DeviceDbTest, CapabilityTable) {
  struct Case {
    const char *make, *model;
    uint32_t bits;
  } cases[] = {
      {"HP", "C1533A", 8 | 0x82},  {"HP", "C1537A", 8},
      {"SONY", "SDT-5000", 8 | 0x82}, {"TANDBERG", "TDC 4222", 8 | 0x40},
      {"EXABYTE", "EXB-8500", 8 | 0x82 | 0x02}, {"WANGTEK", "5150ES", 8},
      {"HP", "", 8},               {"IBM", "ULTRIUM MLR3", 8 | 0x02},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ApplyCapabilityTable(8, c.make, c.model), c.bits) << c.make << " " << c.model;
}

// Each row changes one aspect of a copy of the record, so a wrong result points at a single rule.
// The row with flags 0 repeats the peripheral change that failed just before it and must now
// match, since the type is compared only when the fresh config marks it valid.
TEST(DeviceDbTest, MatchingRules) {
  DRIVER_CONFIG rec = testing::OpticalConfig("PLEXTOR ", "PX-716A", 1);
  struct Case {
    const char* what;
    void (*change)(DRIVER_CONFIG&);
    bool match;
  } cases[] = {
      {"same", [](DRIVER_CONFIG&) {}, true},
      {"lower case, no blanks", [](DRIVER_CONFIG& c) { c.set_make_name("plextor"); }, true},
      {"type 0 searches", [](DRIVER_CONFIG& c) { c.set_device_type(0); }, true},
      {"other type", [](DRIVER_CONFIG& c) { c.set_device_type(3); }, false},
      {"other rom", [](DRIVER_CONFIG& c) { c.set_rom_version(0x31323334); }, false},
      {"byte 47", [](DRIVER_CONFIG& c) { c.set_byte_at(cfg::kByte47, 1); }, false},
      {"other peripheral", [](DRIVER_CONFIG& c) { c.set_peripheral_type(PERIPH_WORM); }, false},
      {"peripheral not valid",
       [](DRIVER_CONFIG& c) {
         c.set_peripheral_type(PERIPH_WORM);
         c.set_setting_flags(0);
       },
       true},
      {"other model", [](DRIVER_CONFIG& c) { c.set_model_name("PX-712A"); }, false},
      {"other target only", [](DRIVER_CONFIG& c) { c.set_addr(5); }, true},
  };
  for (const auto& c : cases) {
    // A new copy for each row keeps one row's change out of the next.
    DRIVER_CONFIG fresh = rec;
    c.change(fresh);
    EXPECT_EQ(ConfigMatches(rec, fresh), c.match) << c.what;
  }
}

TEST(DeviceDbTest, RefreshTakesOnlyTheVolatileFields) {
  EDM_DEVICE dev;
  dev.config = testing::OpticalConfig("TEAC", "CD-W552E", 2);
  dev.config.set_setting_flags(CFG_PERIPH_VALID | CFG_TESTED | CFG_SAFE);
  dev.index = 4;
  DRIVER_CONFIG fresh = dev.config;
  fresh.set_tape_card(7);
  fresh.set_max_rate(0x2000);
  fresh.set_port_delay(9);
  fresh.set_addr(6);
  // Of these two flags only CFG_BURST lies in bits 0-3 and is taken. CFG_SAFE, set in the record
  // but not here, is lost from the same four bits, while CFG_PERIPH_VALID and CFG_TESTED above
  // them stay.
  fresh.set_setting_flags(CFG_BURST | CFG_HS_SEARCH);
  // With -1 the record keeps index 4; the second call passes 1 and replaces it.
  RefreshConfig(dev, fresh, -1);
  EXPECT_EQ(dev.index, 4);
  EXPECT_EQ(dev.config.tape_card(), 7);
  EXPECT_EQ(dev.config.max_rate(), 0x2000);
  EXPECT_EQ(dev.config.port_delay(), 9);
  // The address was changed to 6 in the fresh config but is not among the refreshed fields.
  EXPECT_EQ(dev.config.addr(), 2);
  EXPECT_EQ(dev.config.setting_flags(), CFG_PERIPH_VALID | CFG_TESTED | CFG_BURST);
  RefreshConfig(dev, fresh, 1);
  EXPECT_EQ(dev.index, 1);
}

TEST(DeviceDbTest, PropertiesAreCaseSensitive) {
  EDM_DEVICE dev;
  EXPECT_EQ(GetProperty(dev, "DriveLetter"), 0u);
  SetProperty(dev, "DriveLetter", 'E');
  SetProperty(dev, "driveletter", 'F');
  EXPECT_EQ(GetProperty(dev, "DriveLetter"), uint32_t{'E'});
  EXPECT_EQ(GetProperty(dev, "driveletter"), uint32_t{'F'});
  EXPECT_EQ(dev.properties.front().name, "driveletter");  // newest first
}

TEST(DeviceDbTest, StoreSlotsAndRemovedIndices) {
  testing::MemoryStore store;
  DeviceStoreView db(store);
  EDM_DEVICE a, b, c;
  a.config = testing::OpticalConfig("A", "ONE", 0);
  b.config = testing::OpticalConfig("B", "TWO", 1);
  c.config = testing::OpticalConfig("C", "THREE", 2);
  ASSERT_TRUE(db.Save(a));
  ASSERT_TRUE(db.Save(b));
  ASSERT_TRUE(db.Save(c));
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(b.index, 1);
  EXPECT_EQ(c.index, 2);
  // Index 1 becomes the lowest free slot while 0 and 2 stay in use, so the next new record must
  // land there and not at 3.
  ASSERT_TRUE(db.MarkRemoved(1));
  EXPECT_EQ(db.Slot(0), SlotState::kInUse);
  EXPECT_EQ(db.Slot(1), SlotState::kFreeRemoved);
  EXPECT_EQ(db.Slot(3), SlotState::kFreeNeverUsed);
  EDM_DEVICE d;
  d.config = testing::OpticalConfig("D", "FOUR", 3);
  ASSERT_TRUE(db.Save(d));
  EXPECT_EQ(d.index, 1);  // the removed index is taken again

  DRIVER_CONFIG back = db.Load(2);
  EXPECT_EQ(back.make_name(), "C");
  EXPECT_EQ(back.model_name(), "THREE");
  EXPECT_EQ(back.device_type(), 11);
  // Save has no key for byte 47, so this match also relies on that byte being equal in the
  // original and the loaded config.
  EXPECT_TRUE(ConfigMatches(c.config, back));

  // A refused write leaves the record as it was.
  EDM_DEVICE e;
  e.config = testing::OpticalConfig("E", "FIVE", 4);
  // Slots 0 to 2 are taken by now, so Save tries index 3; the refused writes must keep that number
  // out of the record.
  store.fail_writes = true;
  EXPECT_FALSE(db.Save(e));
  EXPECT_EQ(e.index, -1);
}

TEST(DeviceDbTest, LoadedTextsAreTruncatedAndAbsentOnesReadNotUsed) {
  testing::MemoryStore store;
  // Written straight into the store to get a section with a single key and a make longer than the
  // field, which Save could not produce from a config.
  store.sections["Device.0"]["MakeName"] = std::string("AVERYLONGVENDORNAME");
  DeviceStoreView db(store);
  DRIVER_CONFIG c = db.Load(0);
  EXPECT_EQ(c.make_name(), "AVERYLON");
  EXPECT_EQ(c.model_name(), "NOT USED");
  EXPECT_EQ(c.device_type(), 0);
}

}  // namespace
}  // namespace edm
