// Tests of the name service's three faces and of publishing and binding tables by name.
#include "runtime/names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/vmm/vmm.h"

namespace runtime {
namespace {

// Checks the name service through the client stubs, the register calls and the device-control
// calls, often writing through one and reading back through another to show that they share one
// store. The fixture loads the service before a test and unloads it afterwards, which also drops
// the names, so tests can reuse names freely. Address handles are not part of that cleanup: tests
// hold them in scoped objects or withdraw their tables themselves.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override { NameServiceLoad(); }
  void TearDown() override { NameServiceUnload(); }
};

TEST_F(NamesTest, PublishLookUpAndReplace) {
  EXPECT_EQ(NameServiceGetVersion(), 2u);
  EXPECT_EQ(GetSystemProperty("RTL 9"), 0u);
  EXPECT_EQ(SetSystemProperty("RTL 9", 5), 1);
  EXPECT_EQ(SetSystemProperty("RTL 9", 6), 1);
  EXPECT_EQ(GetSystemProperty("RTL 9"), 6u);
  EXPECT_EQ(GetSystemProperty("rtl 9"), 0u);  // case-sensitive
  // A prefix of a stored name must not match, which the length comparison in the lookup ensures.
  EXPECT_EQ(GetSystemProperty("RTL"), 0u);
  // A null name answers 2 from the service itself, a value that could be mistaken for a stored
  // one.
  EXPECT_EQ(NameServiceGet(nullptr), 2u);
  EXPECT_EQ(SetSystemProperty(nullptr, 1), 0);
}

TEST_F(NamesTest, AbsentServiceAnswersNothing) {
  SetSystemProperty("X", 1);
  // Unloading must both silence the service and forget "X"; the reload below tells these two
  // apart.
  NameServiceUnload();
  EXPECT_EQ(NameServiceGetVersion(), 0u);
  EXPECT_EQ(GetSystemProperty("X"), 0u);
  EXPECT_EQ(SetSystemProperty("X", 2), 0);
  NameServiceLoad();
  EXPECT_EQ(GetSystemProperty("X"), 0u);  // the store started empty again
}

TEST_F(NamesTest, NoMemoryLeavesTheStoreUnchanged) {
  // The refusal is global to the platform heap, so it is lifted before the lookup and does not
  // reach later tests.
  platform::vmm::SetHeapRefused(true);
  EXPECT_EQ(SetSystemProperty("NEW", 1), 0);
  platform::vmm::SetHeapRefused(false);
  EXPECT_EQ(GetSystemProperty("NEW"), 0u);
}

TEST_F(NamesTest, RegisterInterface) {
  char name[] = "REG NAME";
  platform::ScopedAddress addr(name, sizeof name);
  // A handle splits into ES (high word) and BX (low word), the reverse of how the service joins
  // them.
  uint16_t es = static_cast<uint16_t>(addr.handle() >> 16), bx = static_cast<uint16_t>(addr.handle());
  EXPECT_EQ(NameServiceRegisterCall({0x9100, 0, 0, 0, 0}), 2u);
  // The initializer order is AX, BX, CX, DX, ES, so this passes CX = 2 and DX = 1, giving 0x10002.
  EXPECT_EQ(NameServiceRegisterCall({0x9101, bx, 2, 1, es}), 1u);
  EXPECT_EQ(GetSystemProperty("REG NAME"), 0x10002u);
  EXPECT_EQ(NameServiceRegisterCall({0x9102, bx, 0, 0, es}), 0x10002u);
  EXPECT_EQ(NameServiceRegisterCall({0x9102, 0x1234, 0, 0, 0x7777}), 0u);  // cannot be mapped
  EXPECT_EQ(NameServiceRegisterCall({0x9199, 0, 0, 0, 0}), 0u);
  // Four characters without a terminator: the search for the NUL stops at the end of the
  // registered range and the call is refused.
  char unterminated[4] = {'A', 'B', 'C', 'D'};
  platform::ScopedAddress bad(unterminated, sizeof unterminated);
  EXPECT_EQ(NameServiceRegisterCall({0x9101, static_cast<uint16_t>(bad.handle()), 1, 0,
                                     static_cast<uint16_t>(bad.handle() >> 16)}),
            0u);
}

TEST_F(NamesTest, DeviceControlInterface) {
  uint8_t out[8] = {};
  EXPECT_EQ(NameServiceDeviceIoControl(kIoctlNameVersion, nullptr, 0, out, 2), 2u);
  EXPECT_EQ(platform::Get16(out, 0), 2);
  // The plain register code is accepted here as well, but one byte of output can't hold the 16-bit
  // version.
  EXPECT_EQ(NameServiceDeviceIoControl(0x9100, nullptr, 0, out, 1), 0u);

  uint8_t set[16] = {};
  platform::Put32(set, 0, 0xCAFE);
  // Copies the 8 letters and the NUL to bytes 4 to 12, so 13 is the smallest input size that
  // includes the terminator.
  std::memcpy(set + 4, "USERNAME", 9);
  EXPECT_EQ(NameServiceDeviceIoControl(kIoctlNameSet, set, 13, out, 2), 2u);
  EXPECT_EQ(platform::Get16(out, 0), 1);
  EXPECT_EQ(NameServiceDeviceIoControl(kIoctlNameSet, set, 8, out, 2), 0u);   // too small
  EXPECT_EQ(NameServiceDeviceIoControl(kIoctlNameSet, set, 12, out, 2), 0u);  // NUL outside

  EXPECT_EQ(NameServiceDeviceIoControl(kIoctlNameGet, "USERNAME", 9, out, 4), 4u);
  EXPECT_EQ(platform::Get32(out, 0), 0xCAFEu);
  EXPECT_EQ(NameServiceDeviceIoControl(kIoctlNameGet, "USERNAME", 9, out, 3), 0u);
  // The literal does have a NUL, but it lies just past the 8 bytes declared, and the declared size
  // is what counts.
  EXPECT_EQ(NameServiceDeviceIoControl(kIoctlNameGet, "USERNAME", 8, out, 4), 0u);
  EXPECT_EQ(NameServiceDeviceIoControl(0x222010, nullptr, 0, out, 8), 0u);
}

TEST_F(NamesTest, UserModeCannotReplaceWhatAComponentPublished) {
  ASSERT_EQ(SetSystemProperty("RTL 9", 0x1234), 1);
  uint8_t set[16] = {};
  platform::Put32(set, 0, 0xBAD);
  std::memcpy(set + 4, "RTL 9", 6);
  uint8_t out[2];
  // The call reports 2 bytes although the write is refused, because the refusal is in the output
  // word checked next.
  EXPECT_EQ(NameServiceDeviceIoControl(kIoctlNameSet, set, 10, out, 2), 2u);
  EXPECT_EQ(platform::Get16(out, 0), 0);
  char name[] = "RTL 9";
  platform::ScopedAddress addr(name, sizeof name);
  EXPECT_EQ(NameServiceRegisterCall({0x9101, static_cast<uint16_t>(addr.handle()), 0xBAD, 0,
                                     static_cast<uint16_t>(addr.handle() >> 16)}),
            0u);
  // Neither user interface may have changed the component's value, which a refusal code alone
  // would not prove.
  EXPECT_EQ(GetSystemProperty("RTL 9"), 0x1234u);
  // A name user mode published itself may be replaced from user mode.
  std::memcpy(set + 4, "MINE", 5);
  // Size 9 is the smallest set request accepted: 4 bytes of value plus "MINE" and its NUL.
  NameServiceDeviceIoControl(kIoctlNameSet, set, 9, out, 2);
  platform::Put32(set, 0, 0x600D);
  EXPECT_EQ(NameServiceDeviceIoControl(kIoctlNameSet, set, 9, out, 2), 2u);
  EXPECT_EQ(GetSystemProperty("MINE"), 0x600Du);
}

TEST_F(NamesTest, TablesArePublishedOnceAndFoundByName) {
  struct Table {
    uint32_t version;
    int (*first)();
  } table{3, [] { return 7; }};
  EXPECT_EQ(FindTable<Table>("MY TABLE"), nullptr);
  ASSERT_TRUE(PublishTable("MY TABLE", &table, sizeof table));
  EXPECT_FALSE(PublishTable("MY TABLE", &table, sizeof table));  // already published
  Table* found = FindTable<Table>("MY TABLE");
  ASSERT_EQ(found, &table);
  EXPECT_EQ(found->first(), 7);
  // One byte more than was registered is enough to fail, so a client never gets a table shorter
  // than it expects.
  EXPECT_EQ(FindTable("MY TABLE", sizeof table + 1), nullptr);  // smaller than asked
  WithdrawTable("MY TABLE");
  EXPECT_EQ(FindTable<Table>("MY TABLE"), nullptr);
  // The withdrawn name is still in the store with value 0, and that must not block publishing it
  // again.
  EXPECT_TRUE(PublishTable("MY TABLE", &table, sizeof table));
  // The table is a local variable, so its handle has to go before the test returns; unloading the
  // service would drop only the name.
  WithdrawTable("MY TABLE");
}

}  // namespace
}  // namespace runtime
