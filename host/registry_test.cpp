// The formatter registry: order, numbering, format names, format capabilities, broadcasts.
#include "host/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/drive.h"
#include "host/host_test_support.h"
#include "host/status_bits.h"

namespace host {
namespace {

using testing::HostTest;

// Registers records held in local variables and checks what the registry makes of them: list
// order, numbers, format names, capability bits, broadcasts and per-drive slot data. Hooks that
// must prove when they ran append a tag to one shared log, which the test then compares with the
// expected sequence. The log is a function-local static, so plain functions and captureless
// lambdas can reach it. It outlives a single test, so a test that reads it clears it first.
std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}

// Value-initialised, so the hooks start null and format_name_count is 0; a test fills in just the
// hooks it is about.
FormatterRecord MakeRecord(int32_t priority, const char* name) {
  FormatterRecord r{};
  r.version = kFormatterRecordVersion;
  r.priority = priority;
  r.name = name;
  return r;
}

class Registry : public HostTest {};

TEST_F(Registry, OrdersByPriorityAndNumbersByArrival) {
  FormatterRecord a = MakeRecord(50, "A"), b = MakeRecord(30, "B"), c = MakeRecord(50, "C"),
                  d = MakeRecord(10, "D");
  EXPECT_EQ(RegisterFormatter(&a), 1);
  EXPECT_EQ(RegisterFormatter(&b), 2);
  EXPECT_EQ(RegisterFormatter(&c), 3);
  // D gets the last number although it goes to the head of the list: numbers follow arrival,
  // positions follow priority.
  EXPECT_EQ(RegisterFormatter(&d), 4);
  std::string order;
  for (FormatterRecord* f = FirstFormatter(); f != nullptr; f = f->next) order += f->name;
  EXPECT_EQ(order, "DBAC");  // 10, 30, 50 (first registered), 50 (second)
}

TEST_F(Registry, RefusesOtherVersionsAndASixteenthRecord) {
  // One version on each side of the accepted 8, so neither an older nor a newer record gets in.
  FormatterRecord v7 = MakeRecord(1, "v7"), v9 = MakeRecord(1, "v9");
  v7.version = 7;
  v9.version = 9;
  EXPECT_EQ(RegisterFormatter(&v7), 0);
  EXPECT_EQ(RegisterFormatter(&v9), 0);
  EXPECT_EQ(RegisterFormatter(nullptr), 0);
  FormatterRecord records[16];
  for (int i = 0; i < 15; ++i) {
    // Priorities fall from 100 to 86, so each new record belongs at the head of the list.
    records[i] = MakeRecord(100 - i, "r");
    EXPECT_EQ(RegisterFormatter(&records[i]), i + 1);
  }
  // Priority 0 would put this record at the head if it were linked, which is why looking at the
  // first formatter is enough to detect it.
  records[15] = MakeRecord(0, "late");
  EXPECT_EQ(RegisterFormatter(&records[15]), 0);
  EXPECT_NE(FirstFormatter(), &records[15]);  // the list is unchanged
  EXPECT_EQ(Host().formatter_count, 15);
}

// The index is the formatter's own, counted from 0, not the number passed to GetFormatName.
void TwoNames(int32_t index, char* buffer, int32_t size) {
  std::snprintf(buffer, size, "two-%d", index);
}
void ThreeNames(int32_t index, char* buffer, int32_t size) {
  std::snprintf(buffer, size, "three-%d", index);
}
// Fills the whole buffer with no terminator, to show that GetFormatName ends the string itself.
void Unterminated(int32_t, char* buffer, int32_t size) { std::memset(buffer, 'x', size); }

TEST_F(Registry, FormatNamesNumberedAcrossFormattersInListOrder) {
  // By priority the names number as two 0 to 1, three 2 to 4 and wide 5; layer has no names and
  // uses up no number. Index 3 is therefore three's own index 3 - 2 = 1.
  FormatterRecord layer = MakeRecord(10, "layer"), two = MakeRecord(50, "two"),
                  three = MakeRecord(60, "three"), wide = MakeRecord(70, "wide");
  two.format_name_count = 2;
  two.get_format_name_at = TwoNames;
  three.format_name_count = 3;
  three.get_format_name_at = ThreeNames;
  wide.format_name_count = 1;
  wide.get_format_name_at = Unterminated;
  // Registered out of priority order, so numbering by arrival would give other names.
  RegisterFormatter(&three);
  RegisterFormatter(&layer);
  RegisterFormatter(&wide);
  RegisterFormatter(&two);
  struct Case {
    int32_t index;
    bool found;
    const char* name;
  } cases[] = {{0, true, "two-0"},   {1, true, "two-1"}, {3, true, "three-1"},
               {4, true, "three-2"}, {-1, false, ""},    {6, false, ""}};
  for (const Case& c : cases) {
    char buffer[kFormatNameSize] = {};
    EXPECT_EQ(GetFormatName(c.index, buffer, kFormatNameSize), c.found) << c.index;
    if (c.found) {
      EXPECT_STREQ(buffer, c.name);
    }
  }
  // Left uninitialised, so the terminator at byte 15 cannot come from the test.
  char buffer[kFormatNameSize];
  EXPECT_TRUE(GetFormatName(5, buffer, kFormatNameSize));
  EXPECT_EQ(std::strlen(buffer), kFormatNameSize - 1);  // ends inside the buffer
}

// Logs the format name it was given, with "-" for null, to show that the name is passed through.
int32_t CapsA(DriveHandle, const char* name, uint32_t* caps) {
  Calls().push_back(std::string("A:") + (name ? name : "-"));
  *caps = formatcaps::FORMATTABLE;
  return 1;
}
int32_t CapsB(DriveHandle, const char*, uint32_t* caps) {
  Calls().push_back("B");
  *caps = formatcaps::SESSIONCLOSEABLE;
  return 1;
}
int32_t CapsDeclines(DriveHandle, const char*, uint32_t* caps) {
  Calls().push_back("N");
  *caps = 0xFFFF;  // not answering: ignored
  return 0;
}

TEST_F(Registry, FormatCapsOrsEveryAnswerUnlessTheDriveIsBusy) {
  Calls().clear();
  // Priorities 50, 55 and 60 put the declining N between the two that answer, so a refusal must
  // neither end the walk nor spoil the bits gathered. The record without a query hook has to be
  // skipped.
  FormatterRecord a = MakeRecord(50, "A"), b = MakeRecord(60, "B"), n = MakeRecord(55, "N"),
                  none = MakeRecord(5, "none");
  a.query_format_caps = CapsA;
  b.query_format_caps = CapsB;
  n.query_format_caps = CapsDeclines;
  RegisterFormatter(&b);
  RegisterFormatter(&a);
  RegisterFormatter(&n);
  RegisterFormatter(&none);
  // A nonzero start value shows that a failed query clears the caller's word.
  uint32_t caps = 123;
  EXPECT_FALSE(GetFormatCaps('E', "UDF", &caps));  // no such drive
  EXPECT_EQ(caps, 0u);
  DriveHandle h = AttachDrive('E', 1);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(GetFormatCaps('E', "UDF", &caps));
  EXPECT_EQ(caps, formatcaps::FORMATTABLE | formatcaps::SESSIONCLOSEABLE);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"A:UDF", "N", "B"}));
  DriveRecord* r = RecordFromHandle(h);
  // The drive now exists and has formatters that answer, so the false below comes from the
  // exclusive hold alone.
  GuardEnterExclusive(&r->guard);  // as a mount does
  caps = 5;
  EXPECT_FALSE(GetFormatCaps('E', nullptr, &caps));
  EXPECT_EQ(caps, 0u);
  GuardLeaveExclusive(&r->guard);
}

TEST_F(Registry, DrtDmBroadcastAndConfigureHooksRunInListOrder) {
  Calls().clear();
  FormatterRecord hi = MakeRecord(60, "hi"), lo = MakeRecord(10, "lo");
  // The flag reaches the hook as an integer, so true is logged as "lo1" and "hi1".
  hi.set_drt_dm = [](DriveHandle, int32_t on) { Calls().push_back("hi" + std::to_string(on)); };
  lo.set_drt_dm = [](DriveHandle, int32_t on) { Calls().push_back("lo" + std::to_string(on)); };
  hi.configure_drive = [](DriveHandle) { Calls().push_back("cfg-hi"); };
  lo.configure_drive = [](DriveHandle) { Calls().push_back("cfg-lo"); };
  RegisterFormatter(&hi);
  RegisterFormatter(&lo);
  DriveHandle h = AttachDrive('F', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  BroadcastDrtDm(r, true);
  GuardEnterExclusive(&r->guard);
  BroadcastDrtDm(r, false);  // nothing while the drive is held exclusively
  GuardLeaveExclusive(&r->guard);
  ConfigDrive(h);
  // No "lo0" or "hi0" appears, so the second broadcast called nothing. The log also shows that
  // AttachDrive ran no configure hook.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"lo1", "hi1", "cfg-lo", "cfg-hi"}));
}

TEST_F(Registry, RegistrationNumbersIndexTheDriveSlotData) {
  FormatterRecord a = MakeRecord(50, "A"), b = MakeRecord(10, "B");
  // a gets 1 and b gets 2 although b comes first in the list; slot data goes by these numbers, not
  // by list position.
  int32_t na = RegisterFormatter(&a), nb = RegisterFormatter(&b);
  DriveHandle h = AttachDrive('G', 0);
  ASSERT_NE(h, nullptr);
  SetFormatterSlotData(h, na, 0xAAAA);
  SetFormatterSlotData(h, nb, 0xBBBB);
  EXPECT_EQ(GetFormatterSlotData(h, na), 0xAAAAu);
  EXPECT_EQ(GetFormatterSlotData(h, nb), 0xBBBBu);
  struct Case {
    int32_t number;
    // Not used for number 15, the last valid one, which stores its value although no formatter
    // holds that number here.
    uint32_t reads;
  } cases[] = {{0, 0}, {16, 0}, {-1, 0}, {15, 0}};
  for (const Case& c : cases) {
    SetFormatterSlotData(h, c.number, 0x1234);  // 0 and out-of-range numbers are not stored
    EXPECT_EQ(GetFormatterSlotData(h, c.number), c.number == 15 ? 0x1234u : c.reads);
  }
}

}  // namespace
}  // namespace host
