// Tests of start and stop notification, DebugAssert, the runtime table and the VxD control
// procedures.
#include "runtime/notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vmm/vmm.h"
#include "runtime/heap.h"
#include "runtime/names.h"
#include "runtime/test_support.h"
#include "runtime/vxd.h"

namespace runtime {
namespace {

namespace vmm = platform::vmm;

// Records callback names in a shared log and compares it with the expected order, then drives the
// runtime and name service through their control procedures. The fixture resets the driver list,
// refills the records, loads the name service and turns fatal stops into exceptions that a test
// can catch. Teardown undoes the platform handlers and the version, which are global and would
// otherwise leak into later tests. The log is cleared per test, so expected sequences start from
// nothing.
std::vector<std::string> g_calls;
// The driver list links these records themselves, so they have static lifetime and remain valid
// while registered.
DriverNotifyRecord g_a, g_b, g_late, g_empty;

void AStart() { g_calls.push_back("a.start"); }
void AStop() { g_calls.push_back("a.stop"); }
// Registration inserts at the head, before the record now being visited, so the first pass never
// reaches the new one.
void BStart() {
  g_calls.push_back("b.start");
  // A record registered from a start callback gets no start call but its late-start call.
  RegisterDriverNotifyInfo(&g_late);
}
void BLate() { g_calls.push_back("b.late"); }
void LateStart() { g_calls.push_back("late.start"); }
void LateLate() { g_calls.push_back("late.late"); }

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is emptied before the records are rewritten, because an earlier test may have left
    // them linked. The initializers below follow the field order next, stop, start, late_start.
    ResetDriverNotify();
    g_calls.clear();
    g_a = {nullptr, &AStop, &AStart, nullptr};
    g_b = {nullptr, nullptr, &BStart, &BLate};
    g_late = {nullptr, nullptr, &LateStart, &LateLate};
    g_empty = {nullptr, nullptr, nullptr, nullptr};
    vmm::SetFatalErrorHandler([](const std::string& m) { throw testing::FatalStop(m); });
    // RuntimeControl publishes its table by name, which needs a loaded name service.
    NameServiceLoad();
  }
  void TearDown() override {
    ResetDriverNotify();
    NameServiceUnload();
    vmm::SetFatalErrorHandler(nullptr);
    vmm::SetMessageHandler(nullptr);
    vmm::SetVersion({4, 10});
  }
};

TEST_F(NotifyTest, StartCallbacksThenLateStartCallbacksOnce) {
  EXPECT_EQ(RegisterDriverNotifyInfo(&g_a), &g_a);
  RegisterDriverNotifyInfo(&g_empty);
  RegisterDriverNotifyInfo(&g_b);  // newest first: b, empty, a
  NotifyIfsStarted();
  // b.start puts the late record in front, making the list late, b, empty, a. The second pass
  // starts at that new head, so late.late comes before b.late; the record a has no late-start
  // callback and the empty one is skipped in both passes.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b.start", "a.start", "late.late", "b.late"}));
  g_calls.clear();
  NotifyIfsStarted();
  RunStartCallbacks();
  // The started flag stays set, so neither entry point runs the callbacks again.
  EXPECT_TRUE(g_calls.empty());
  RunStopCallbacks();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a.stop"}));
}

TEST_F(NotifyTest, Kernel32StartQueuesTheStartAtApplicationTime) {
  RegisterDriverNotifyInfo(&g_a);
  EXPECT_TRUE(RuntimeControl(kKernel32Initialized));
  EXPECT_TRUE(Kernel32Up());
  // Initialization only queues the start; the callbacks wait until application-time work is run
  // below.
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(vmm::RunAppyTimeCallbacks(), 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a.start"}));
  // Both triggers share the started flag, so whichever comes second does nothing.
  NotifyIfsStarted();  // the host's first request comes later: nothing more
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_TRUE(RuntimeControl(kKernel32Shutdown));
  EXPECT_FALSE(Kernel32Up());
}

TEST_F(NotifyTest, DebugAssertStopsBeforeKernel32AndAsksAfterwards) {
  std::string stop;
  try {
    DebugAssert("check failed", -12);
  } catch (const testing::FatalStop& e) {
    stop = e.what();
  }
  EXPECT_EQ(stop, "Debug Assert   check failed   -12");
  try {
    // The full message would be 15 + 200 + 3 + 1 = 219 characters; it is cut to 112, which drops
    // the number at its end.
    DebugAssert(std::string(200, 'x').c_str(), 1);
  } catch (const testing::FatalStop& e) {
    stop = e.what();
  }
  EXPECT_EQ(stop.size(), 112u);

  SetKernel32Up(true);
  std::string caption, text;
  vmm::MessageAnswer answer = vmm::MessageAnswer::kOk;
  // The handler captures answer by reference, so changing the variable later switches the reply to
  // Cancel without installing it again.
  vmm::SetMessageHandler([&](const std::string& c, const std::string& t, uint32_t flags) {
    caption = c;
    text = t;
    EXPECT_EQ(flags, vmm::kMbOkCancel | vmm::kMbIconExclamation);
    return answer;
  });
  EXPECT_EQ(DebugAssert("oops", 7), 0);
  EXPECT_EQ(caption, "Debug Assert");
  // The box puts the number first in brackets, unlike the fatal stop, which puts it last.
  EXPECT_EQ(text, "[7]   oops");
  answer = vmm::MessageAnswer::kCancel;
  EXPECT_EQ(DebugAssert("oops", 7), 1);
}

TEST_F(NotifyTest, OsTypeAndVersion) {
  GetOsTypeAndVersion(nullptr, nullptr, nullptr);
  // The nonzero starting values show that version 0.0 is really written and not just left over.
  uint32_t type = 0, major = 9, minor = 9;
  GetOsTypeAndVersion(&type, &major, &minor);
  EXPECT_EQ((std::vector<uint32_t>{type, major, minor}), (std::vector<uint32_t>{1, 0, 0}));
  SetOsTypeAndVersion(kOsNt, 5, 1);
  GetOsTypeAndVersion(&type, &major, &minor);
  EXPECT_EQ((std::vector<uint32_t>{type, major, minor}), (std::vector<uint32_t>{kOsNt, 5, 1}));
  // ResetDriverNotify leaves the system type alone, so the test puts the default back itself.
  SetOsTypeAndVersion(kOsWin9x, 0, 0);
}

TEST_F(NotifyTest, RuntimeTableIsPublishedOnceAndBoundBySlot) {
  // Nothing has been published yet, so binding must give null.
  EXPECT_EQ(BindRuntime(), nullptr);
  EXPECT_FALSE(RuntimeControl(kSysDynamicDeviceInit));  // never loaded dynamically
  ASSERT_TRUE(RuntimeControl(kSysCriticalInit));
  EXPECT_FALSE(RuntimeControl(kSysCriticalInit));  // "RTL 9" is already there
  const RuntimeTable* t = BindRuntime();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, 16u);
  // Clients find functions by slot number, so malloc has to stay at slot 12; the two slots checked
  // next must stay empty.
  EXPECT_EQ(RuntimeSlot(*t, 12), reinterpret_cast<void*>(&malloc));
  EXPECT_EQ(RuntimeSlot(*t, 176), nullptr);
  EXPECT_EQ(RuntimeSlot(*t, 496), nullptr);
  char buf[16];
  EXPECT_EQ(t->sprintf(buf, sizeof buf, "%d-%s", 4, "x"), 3);
  EXPECT_STREQ(buf, "4-x");
  EXPECT_EQ(t->strcmpi("abc", "ABC"), 0);
  EXPECT_TRUE(RuntimeControl(kW32DeviceIoControl));
  EXPECT_TRUE(RuntimeControl(kSystemExit));
  // The handle would outlive the name when the fixture unloads the service, so the table is
  // withdrawn here.
  WithdrawTable(kRuntimeTableName);
}

TEST_F(NotifyTest, OldVmmRefusesTheRuntime) {
  vmm::SetVersion({3, 95});
  EXPECT_FALSE(RuntimeControl(kSysCriticalInit));
  // The version check has to come before publishing, or a refused runtime would still be found by
  // name.
  EXPECT_EQ(GetSystemProperty(kRuntimeTableName), 0u);
}

TEST_F(NotifyTest, CriticalExitRunsStopsAndGivesBackThePages) {
  RegisterDriverNotifyInfo(&g_a);
  // This block is deliberately not freed: it keeps an arena recorded, so a run count of 0 after
  // the exit shows that the control procedure released it.
  void* p = malloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(RuntimeControl(kSysCriticalExit));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a.stop"}));
  EXPECT_EQ(HeapPageRuns(), 0u);
}

TEST_F(NotifyTest, NameServiceControlServesDeviceControl) {
  uint8_t out[4] = {};
  uint32_t returned = 99;
  // The fields are code, input, input size, output, output size and the place for the returned
  // byte count; the version answer takes 2 bytes.
  DiocParams d{kIoctlNameVersion, nullptr, 0, out, sizeof out, &returned};
  EXPECT_TRUE(NameServiceControl(kW32DeviceIoControl, &d));
  EXPECT_EQ(returned, 2u);
  // Control code 0 must succeed without touching the byte count, and the marker 99 set below shows
  // whether it was written.
  DiocParams open{0, nullptr, 0, nullptr, 0, &returned};
  returned = 99;
  EXPECT_TRUE(NameServiceControl(kW32DeviceIoControl, &open));
  EXPECT_EQ(returned, 99u);
  // Messages other than device control are accepted without a parameter block.
  EXPECT_TRUE(NameServiceControl(kSysCriticalInit));
}

}  // namespace
}  // namespace runtime
