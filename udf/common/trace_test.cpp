// Tests of the trace channel: binding, late publication and silence without a service.
#include "udf/common/trace.h"

#include <gtest/gtest.h>

#include "diag/service.h"
#include "runtime/names.h"
#include "runtime/trace.h"
#include "udf/common/test_support.h"

namespace udf {
namespace {

// Drives the trace stubs against a fake service that is withdrawn, published late or too old, then
// against the real trace service found through the runtime. Each test opens a window and checks
// the handle; where a table is bound, the written text is read back. The binding is shared by the
// whole process, so a table left bound by one test would reach the next.
TEST(TraceChannel, WithoutServiceEverythingIsSilent) {
  test::FakeDiag diag;
  diag.Unpublish();
  EXPECT_EQ(DiagOpenWindow(kUdfTraceWindowName), 0u);
  EXPECT_EQ(DiagWriteString(0, "x"), 0u);
  EXPECT_EQ(DiagPrintf(5, "%d", 1), 0u);  // looked up once, still nothing
  EXPECT_TRUE(diag.names().empty());
}

TEST(TraceChannel, ServicePublishedLaterIsBoundByTheNextOpen) {
  test::FakeDiag diag;
  diag.Unpublish();
  EXPECT_EQ(DiagOpenWindow(kUdfTraceWindowName), 0u);
  diag.Publish();
  DiagWindow w = DiagOpenWindow(kUdfTraceWindowName);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(diag.names().back(), "UDF Formatter");
  DiagWriteString(w, "Mount ");
  DiagWriteHex32(w, 0x1234);
  DiagWriteChar(w, ' ');
  DiagWriteDecimal(w, -5);
  DiagPrintf(w, " %s=%u", "n", 7u);
  DiagWriteWideString(w, u"a\u00e9");
  EXPECT_EQ(diag.Text(w), "Mount 00001234 -5 n=7a_");
}

TEST(TraceChannel, TooOldServiceIsNotBound) {
  test::FakeDiag diag;
  diag.table().version = 2;
  diag.Publish();
  EXPECT_EQ(DiagOpenWindow(kUdfTraceWindowName), 0u);
  // The refused table was not stored, so this open looks it up again and now meets the minimum of
  // 3.
  diag.table().version = 3;
  EXPECT_NE(DiagOpenWindow(kUdfTraceWindowName), 0u);
}

TEST(TraceChannel, BindsTheRuntimesTraceServiceByDefault) {
  DiagUnbind();
  runtime::NameServiceLoad();
  ASSERT_TRUE(diag::StartTraceService());
  {
    diag::Reader reader(kUdfTraceWindowName);
    DiagWindow w = DiagOpenWindow(kUdfTraceWindowName);
    ASSERT_NE(w, 0u);
    DiagWriteString(w, "Mount ");
    DiagWriteHex16(w, 0xbeef);
    DiagWriteChar(w, '\n');
    ASSERT_EQ(reader.Lines().size(), 1u);
    EXPECT_EQ(reader.Lines()[0], "Mount BEEF");
    DiagReleaseWindow(w);
  }
  diag::StopTraceService();
  runtime::NameServiceUnload();
  // The stubs keep the table pointer after the service stops, so it is dropped here before another
  // test can call through it.
  DiagUnbind();
}

}  // namespace
}  // namespace udf
