// Tests of the formatter driver entry: load, refused start, stop callback.
#include "udf/common/driver_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/thread.h"

namespace udf {
namespace {

// Each hook appends one word, so the final string checks the order of the calls and whether a
// runtime thread was active in them.
std::string g_events;
// The records are globals because the hooks are plain function pointers: their lambdas cannot
// capture, and the registered notify record must outlive the test body.
FormatterDriver g_loads;
FormatterDriver g_refused;

TEST(FormatterDriverEntry, RegistersTheStopCallbackOnlyAfterASuccessfulStart) {
  g_loads.startup = [] {
    g_events += runtime::ThreadActive() ? "start(runtime) " : "start ";
    return true;
  };
  g_loads.shutdown = [] { g_events += runtime::ThreadActive() ? "stop(runtime) " : "stop "; };
  g_loads.notify.stop = [] { FormatterDriverExit(&g_loads); };
  g_refused.startup = [] {
    g_events += "refused ";
    return false;
  };
  g_refused.shutdown = [] { g_events += "stop-refused "; };
  g_refused.notify.stop = [] { FormatterDriverExit(&g_refused); };

  EXPECT_EQ(FormatterDriverEntry(&g_loads), kStatusSuccess);
  EXPECT_EQ(FormatterDriverEntry(&g_refused), kStatusInsufficientResources);
  EXPECT_EQ(runtime::ThreadActive(), nullptr);  // the contexts are gone again
  runtime::RunStopCallbacks();
  // The refused driver has a stop callback too, so "stop-refused" would show up here if its record
  // had been registered.
  EXPECT_EQ(g_events, "start(runtime) refused stop(runtime) ");
}

}  // namespace
}  // namespace udf
