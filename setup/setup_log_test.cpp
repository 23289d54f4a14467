// Tests of the setup log and the internal-error report.
#include "setup/setup_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/core/clock.h"
#include "platform/win32/system.h"
#include "setup/ansi_wide_shim.h"
#include "setup/language.h"
#include "setup/test_support.h"

namespace setup {
namespace {

namespace fs = std::filesystem;

// Each test runs against a machine whose folders lie under its own host folder, with the time zone
// set to UTC so that the stamps in the log can be compared literally.
class SetupLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::TestFolder("setup-log");
    folders_.emplace(root_);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("QZSETUP");
    folders_.reset();
  }
  // The log is expected directly in root_, which also checks that SetupLogPath picks the folder
  // above the Windows folder.
  std::string Log() { return testing::ReadHostFile(root_ / "SETUP.LOG"); }

  fs::path root_;
  // Optional, because it can be built only once SetUp knows root_, and TearDown has to end it at a
  // fixed point.
  std::optional<testing::ScopedMachineFolders> folders_;
};

// The cases cover letter case, blanks around a word, quotes, a longer word that merely starts with
// LOG, and a variable that is empty or unset.
TEST_F(SetupLogTest, TheEnvironmentDecidesOnce) {
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {{"log,other", true}, {"LOGGING", false}, {"x, Log ", true}, {"", false}, {nullptr, false},
               {"\"LOG\"", true}};
  for (const Case& c : cases) {
    if (c.value)
      ::setenv("QZSETUP", c.value, 1);
    else
      ::unsetenv("QZSETUP");
    // Without the reset each case would get the answer kept from the case before it.
    ResetSetupLog();
    EXPECT_EQ(IsLoggingEnabled(), c.enabled) << (c.value ? c.value : "unset");
  }
  ::setenv("QZSETUP", "LOG", 1);
  ResetSetupLog();
  EXPECT_TRUE(IsLoggingEnabled());
  ::unsetenv("QZSETUP");
  EXPECT_TRUE(IsLoggingEnabled());  // decided at the first use
}

TEST_F(SetupLogTest, LinesAreStampedAppendedAndMasked) {
  ::setenv("QZSETUP", "LOG", 1);
  // The stamp is read from this clock, so all three lines carry the same known time.
  platform::VirtualClock clock(1188995022);  // 2007-09-05 12:23:42 UTC
  platform::ScopedClock scoped(clock);
  LogLine("Worker thread starting...");
  LogLine("Setup command line = setup.exe /qb PIDKEY=ABCDE-FGHIJ");
  // 3010 is 0xBC2, which %08X pads to 00000BC2.
  LogFormat("Process completed with exit code: %08X", 3010);
  EXPECT_EQ(Log(),
            "09/05/07 12:23:42 - Worker thread starting...\r\n"
            "09/05/07 12:23:42 - Setup command line = setup.exe /qb PIDKEY=****\r\n"
            "09/05/07 12:23:42 - Process completed with exit code: 00000BC2\r\n");
  // Without a Windows folder the line is dropped.
  platform::win32::SetSystemFolders({});
  // With no Windows folder SetupLogPath returns an empty string. The log already written stays in
  // root_, so it can still be searched.
  LogLine("dropped");
  EXPECT_EQ(Log().find("dropped"), std::string::npos);
}

// Shows that /qn, /qn+ and /qb- ignore case while /Silent must match exactly, and that a switch
// inside a quoted path or a property value doesn't count.
TEST_F(SetupLogTest, QuietSwitchesAreWholeWords) {
  struct Case {
    const char* line;
    bool quiet;
  } cases[] = {{"setup.exe /qn", true},          {"setup.exe /QN", true},
               {"setup.exe /qB-", true},         {"setup.exe /QB-", true},
               {"setup.exe /qB+", false},        {"setup.exe /qb", false},
               {"setup.exe /Silent", true},      {"setup.exe /silent", false},
               {"setup.exe /NoPrompt x", true},  {"setup.exe /qn+", true},
               {"setup.exe TARGETDIR=C:\\/qn", false},
               {"\"C:\\a /qn\\setup.exe\" /qr", false},
               {"setup.exe /qnx", false}};
  for (const Case& c : cases) EXPECT_EQ(IsQuietCommandLine(c.line), c.quiet) << c.line;
}

struct BoxCall {
  platform::win32::HANDLE owner;
  std::string text, caption;
  uint32_t style;
};
// Global because MessageBoxFunction is a plain function pointer and can carry no state of its own.
std::vector<BoxCall> g_boxes;
int RecordBox(platform::win32::HANDLE owner, const std::string& text, const std::string& caption, uint32_t style) {
  g_boxes.push_back({owner, text, caption, style});
  return 1;
}

// Follows one error from the recorded owner to the box, the log and the exception, then repeats it
// for a quiet command line and for another language.
TEST_F(SetupLogTest, InternalErrorsShowTheirNumberAndThrow) {
  ::setenv("QZSETUP", "LOG", 1);
  g_boxes.clear();
  SetMessageBoxCallback(&RecordBox);
  platform::win32::SetCommandLineA("setup.exe /qb");
  // A made-up handle, which is only compared and never used as a window.
  auto owner = reinterpret_cast<platform::win32::HANDLE>(0x1234);
  ReportInternalError(0, 0, owner);  // records the owner only
  EXPECT_TRUE(g_boxes.empty());
  try {
    // The null owner is ignored here; the box must get the one recorded above. Module 23 is 0x17,
    // hence 0017 in the text.
    ReportInternalError(23, 0x80004003, nullptr);
    FAIL() << "returned";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.module, 23);
    EXPECT_EQ(e.hresult, 0x80004003u);
  }
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0].text, "Error Code: 0017.80004003");
  EXPECT_EQ(g_boxes[0].caption, "Internal Error");
  EXPECT_EQ(g_boxes[0].style, 0x10010u);
  EXPECT_EQ(g_boxes[0].owner, owner);
  EXPECT_NE(Log().find(" - Internal Error\r\n"), std::string::npos);
  EXPECT_NE(Log().find(" - Error Code: 0017.80004003\r\n"), std::string::npos);

  // Quiet runs show no box and still end with the error; the box speaks the chosen language.
  ResetShimCommandLine();
  platform::win32::SetCommandLineA("setup.exe /qb- /Silent");
  EXPECT_THROW(ReportInternalError(1, 0x80040065, nullptr), InternalError);
  // The count is still one: the quiet run threw without calling the box.
  EXPECT_EQ(g_boxes.size(), 1u);
  ResetShimCommandLine();
  platform::win32::SetCommandLineA("setup.exe");
  SetLanguageFromCode("DEU");
  EXPECT_THROW(ReportInternalError(24, 0x80070005, nullptr), InternalError);
  ASSERT_EQ(g_boxes.size(), 2u);
  EXPECT_EQ(g_boxes[1].text, "Fehlercode: 0018.80070005");
  EXPECT_EQ(g_boxes[1].caption, "Interner Fehler");
  // The callback outlives the test, so it is taken out again.
  SetMessageBoxCallback(nullptr);
}

}  // namespace
}  // namespace setup
