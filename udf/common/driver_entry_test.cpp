// Tests of the formatter driver entry: load, refused start, stop callback.
#include "udf/common/driver_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace udf {
namespace {

std::string g_events;
bool g_start_ok = true;
DriverNotifyRecord* g_registered = nullptr;
FormatterDriver g_driver;

const DriverRuntime kRuntime = {
    [](void*) { g_events += "ctx+ "; },
    [](void*) { g_events += "ctx- "; },
    [](DriverNotifyRecord* r) {
      g_events += "notify ";
      g_registered = r;
    },
};

TEST(FormatterDriverEntry, RegistersTheStopCallbackOnlyAfterASuccessfulStart) {
  SetDriverRuntime(&kRuntime);
  g_driver.startup = [] {
    g_events += "startup ";
    return g_start_ok;
  };
  g_driver.shutdown = [] { g_events += "shutdown "; };
  g_driver.notify.stop = [] { FormatterDriverExit(&g_driver); };

  g_events.clear();
  g_start_ok = true;
  EXPECT_EQ(FormatterDriverEntry(&g_driver), kStatusSuccess);
  EXPECT_EQ(g_events, "ctx+ startup notify ctx- ");
  ASSERT_EQ(g_registered, &g_driver.notify);
  g_events.clear();
  g_registered->stop();
  EXPECT_EQ(g_events, "ctx+ shutdown ctx- ");

  g_events.clear();
  g_registered = nullptr;
  g_start_ok = false;
  EXPECT_EQ(FormatterDriverEntry(&g_driver), kStatusInsufficientResources);
  EXPECT_EQ(g_events, "ctx+ startup ctx- ");
  EXPECT_EQ(g_registered, nullptr);
  SetDriverRuntime(nullptr);
}

}  // namespace
}  // namespace udf
