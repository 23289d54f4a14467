// Tests of the setup data record and the command-line options.
#include "setup/setup_options.h"

#include <gtest/gtest.h>

#include "platform/win32/system.h"
#include "setup/setup_log.h"
#include "setup/test_support.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
using testing::WriteHostFile;

// The internal error a call raises; module 0 when it raises none.
template <typename Fn>
InternalError ErrorOf(Fn fn) {
  // Only InternalError is caught. Any other exception leaves ErrorOf and fails the test, so a
  // check of module or hresult cannot pass because of an unrelated error.
  try {
    fn();
  } catch (const InternalError& e) {
    return e;
  }
  return InternalError{0, 0};
}

class SetupDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::TestFolder("setup-options");
    // The ScopedMachineFolders object sits in an optional because it needs root_, which is known
    // only once SetUp runs. It then lives until the fixture is destroyed, so it spans the whole
    // test.
    folders_.emplace(root_);
    folder_ = (root_ / "src").string() + "/";
    fs::create_directories(root_ / "src");
    // Internal errors show no box in these tests.
    platform::win32::SetCommandLineA("setup.exe /qn");
    WriteIni("SETUP.INI", kMinimal);
  }
  void WriteIni(const std::string& name, const std::string& text) { WriteHostFile(root_ / "src" / name, text); }

  // The least that Load accepts: a PackageName under [ProductInformation] and a [ProductFeatures]
  // section, which may be empty. MissingPartsAreInternalErrors leaves these out one at a time and
  // expects an error.
  static constexpr const char* kMinimal = "[ProductInformation]\r\nPackageName=Quillon.msi\r\n[ProductFeatures]\r\n";
  fs::path root_;
  std::string folder_;
  std::optional<testing::ScopedMachineFolders> folders_;
};

// The getters raise an InternalError until Load has returned 1, and again after Reset. That lets a
// caller tell an unloaded record from a loaded one whose values are empty.
TEST_F(SetupDataTest, MinimalFileLoadsWithEmptyDefaults) {
  SetupConfig config;
  EXPECT_EQ(ErrorOf([&] { config.PackageName(); }).hresult, 0x80070005u);
  EXPECT_EQ(ErrorOf([&] { config.Languages(); }).module, 24);
  ASSERT_EQ(config.Load(folder_, "SETUP.INI"), 1);
  EXPECT_EQ(config.PackageName(), "Quillon.msi");
  // Starts at 1 to leave out the one value this file fills, PackageName. The others must read as
  // empty text instead of raising.
  for (int k = 1; k < SetupConfig::kValueCount; ++k)
    EXPECT_EQ(config.Value(static_cast<SetupConfig::ValueKey>(k)), "") << SetupConfig::ValueName(static_cast<SetupConfig::ValueKey>(k));
  for (int l = 0; l < SetupConfig::kListCount; ++l) EXPECT_TRUE(config.List(static_cast<SetupConfig::ListKey>(l)).empty());
  config.Reset();
  EXPECT_EQ(ErrorOf([&] { config.MsiVersion(); }).module, 24);
}

// Blanks around a key and a value go, blanks inside a value stay. In a list section the text up to
// the equals sign is dropped, so Feature1=Core gives Core, and a line without one is kept whole. A
// semicolon does not start a comment there, blank lines give no entry, and a comma does not split:
// ESP=ESP,CAT is the single entry ESP,CAT.
TEST_F(SetupDataTest, ValuesAndListsKeepInnerBlanks) {
  WriteIni("full.ini",
           "[ProductInformation]\r\n"
           "  PackageName  =   My Product {lang}.msi   \r\n"
           "MsiVersion=2.0.2600\r\n"
           "NTMsiInstaller=http://127.0.0.1/msi/instmsiw.exe\r\n"
           "9xMsiInstaller=msi\\instmsia.exe\r\n"
           "AllowNTServer=NO\r\n"
           "[ProductFeatures]\r\n"
           "Feature1=Core\r\n"
           "plain second\r\n"
           "; a comment line\r\n"
           "\r\n"
           "   \r\n"
           "[ShutdownApplication]\r\n"
           "1=OUM_SYSTEM_CONTROL,Quillon\r\n"
           "[Languages]\r\n"
           "ESP=ESP,CAT\r\n");
  SetupConfig config;
  ASSERT_EQ(config.Load(folder_, "full.ini"), 1);
  EXPECT_EQ(config.PackageName(), "My Product {lang}.msi");
  EXPECT_EQ(config.MsiVersion(), "2.0.2600");
  EXPECT_EQ(config.MsiInstallerNT(), "http://127.0.0.1/msi/instmsiw.exe");
  EXPECT_EQ(config.MsiInstaller9x(), "msi\\instmsia.exe");
  EXPECT_EQ(config.AllowNTServer(), "NO");
  EXPECT_EQ(config.ProductFeatures(), (std::vector<std::string>{"Core", "plain second", "; a comment line"}));
  EXPECT_EQ(config.ShutdownApplication(), (std::vector<std::string>{"OUM_SYSTEM_CONTROL,Quillon"}));
  EXPECT_EQ(config.Languages(), (std::vector<std::string>{"ESP,CAT"}));
  EXPECT_EQ(config.setup_folder(), folder_);
}

// Section names are matched with their case, so [productinformation] counts as missing. A missing
// section and a missing PackageName share module 1 and differ in hresult. The last row also lacks
// [ProductFeatures] but expects 13, so the empty section name must be reported ahead of the
// missing section.
TEST_F(SetupDataTest, MissingPartsAreInternalErrors) {
  struct Case {
    std::string text;
    uint16_t module;
    uint32_t hresult;
  } cases[] = {
      {"[ProductFeatures]\r\n", 1, 0x80040065},
      {"[productinformation]\r\nPackageName=x.msi\r\n[ProductFeatures]\r\n", 1, 0x80040065},
      {"[ProductInformation]\r\nPackageName=x.msi\r\n", 1, 0x80040065},
      {"[ProductInformation]\r\nMsiVersion=2.0\r\n[ProductFeatures]\r\n", 1, 0x80040066},
      {"[ProductInformation]\r\n[]\r\n", 1, 13},
  };
  for (const Case& c : cases) {
    WriteIni("bad.ini", c.text);
    SetupConfig config;
    InternalError e = ErrorOf([&] { config.Load(folder_, "bad.ini"); });
    EXPECT_EQ(e.module, c.module) << c.text;
    EXPECT_EQ(e.hresult, c.hresult) << c.text;
    // A Load that raises must leave the record unloaded, or the getters would hand out half-read
    // data.
    EXPECT_FALSE(config.loaded());
  }
  SetupConfig config;
  EXPECT_EQ(ErrorOf([&] { config.Load(folder_, "absent.ini"); }).hresult, 2u);
}

// For a refused command line both texts stay empty, because Parse fills them only when result is
// not 0.
struct Parsed {
  int result;
  std::string build;
  std::string msiexec;  // AppendInstallMode ... AppendProperties
};

class OptionsTest : public SetupDataTest {
 protected:
  Parsed Parse(const std::string& text) {
    // A fresh object for every call, so that no switch or property of an earlier command line
    // reaches the next expectation.
    options_ = SetupOptions();
    Parsed p;
    p.result = options_.ParseSetupCommandLine(folder_.c_str(), text.c_str());
    // BuildSetupCommandLine raises an internal error on options that were never parsed, so the
    // texts are built only after success. The order of the Append calls fixes the order of the
    // switches in the expected msiexec text.
    if (p.result) {
      options_.BuildSetupCommandLine(&p.build);
      options_.AppendInstallMode(&p.msiexec);
      options_.AppendUiLevel(&p.msiexec);
      options_.AppendLogSwitch(&p.msiexec);
      options_.AppendMifSwitch(&p.msiexec);
      options_.AppendPassThrough(&p.msiexec);
      options_.AppendProperties(&p.msiexec);
    }
    return p;
  }
  std::string Exe() const { return "\"" + folder_ + "SETUP.EXE\""; }
  SetupOptions options_;
};

// Each row gives the input, what follows the quoted program when setup is started again, and what
// goes to msiexec. The two differ where a word concerns setup alone: custom.ini and /~ appear only
// in the rebuilt line. Normalising shows too: /q becomes /qn, the later of two UI levels wins,
// property names turn to upper case while values keep theirs, and "targetdir = c:\x" closes up to
// TARGETDIR=c:\x.
TEST_F(OptionsTest, CommandLinesAreParsedAndRebuilt) {
  WriteIni("custom.ini", kMinimal);
  struct Case {
    std::string text;
    std::string build_tail;  // after the quoted program
    std::string msiexec;
  } cases[] = {
      {"", "", ""},
      {"custom.ini /qb", " custom.ini /qb", " /qb"},
      {"/qb- /L*v c:\\log.txt TARGETDIR=c:\\x", " /qb- /L*v c:\\log.txt TARGETDIR=c:\\x", " /qb- /L*v c:\\log.txt TARGETDIR=c:\\x"},
      {"/qb targetdir = c:\\x", " /qb TARGETDIR=c:\\x", " /qb TARGETDIR=c:\\x"},
      {"/qb targetdir =c:\\x", " /qb TARGETDIR=c:\\x", " /qb TARGETDIR=c:\\x"},
      {"/qb Word /k", " /qb Word /k", " /qb Word /k"},
      {"/q", " /qn", " /qn"},
      {"/qn+ /QB", " /qb", " /qb"},
      {"/QN+", " /qn+", " /qn+"},
      {"/p patch.msp /a pkg.msi", " /p patch.msp /a pkg.msi", " /p patch.msp /a pkg.msi"},
      {"/i \"C:\\My Files\\a.msi\" /qr", " /I \"C:\\My Files\\a.msi\" /qr", " /I \"C:\\My Files\\a.msi\" /qr"},
      {"/fvomus pkg.msi", " /fvomus pkg.msi", " /fvomus pkg.msi"},
      {"/jm pkg.msi /t trans.mst", " /jm pkg.msi /t trans.mst", " /jm pkg.msi /t trans.mst"},
      {"/x {GUID} /m mif.mif", " /x {GUID} /m mif.mif", " /x {GUID} /m mif.mif"},
      {"/? /h /H", "", ""},
      {"REBOOT=\"\" REINSTALLMODE=vomus", " REBOOT=\"\" REINSTALLMODE=vomus", " REBOOT=\"\" REINSTALLMODE=vomus"},
      {"/~", " /~", ""},
      {"/~-", " /~-", ""},
      {"/qb Reboot=ReallySuppress", " /qb REBOOT=ReallySuppress", " /qb REBOOT=ReallySuppress"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.text);
    ASSERT_EQ(p.result, 1) << c.text;
    EXPECT_EQ(p.build, Exe() + c.build_tail) << c.text;
    EXPECT_EQ(p.msiexec, c.msiexec) << c.text;
    EXPECT_TRUE(options_.GetConfig().loaded()) << c.text;
  }
  Parse("custom.ini /qb");
  EXPECT_EQ(options_.GetDataFileName(), "custom.ini");
  EXPECT_EQ(options_.GetUiLevel(), UiLevel::kBasic);
  Parse("/qb- /L*v c:\\log.txt TARGETDIR=c:\\x");
  EXPECT_EQ(options_.GetUiLevel(), UiLevel::kBasicMinus);
  EXPECT_EQ(options_.GetLogLetters(), "*v");
  EXPECT_EQ(options_.GetLogFile(), "c:\\log.txt");
  EXPECT_EQ(options_.GetProperties(), std::vector<std::string>{"TARGETDIR=c:\\x"});
  // REINSTALLMODE is accepted beside /i, while the same property beside /x is among the refused
  // lines of the next test.
  Parse("REINSTALLMODE=vomus /i a.msi");
  EXPECT_EQ(options_.GetReinstallMode(), "vomus");
  EXPECT_EQ(options_.GetInstallMode(), InstallMode::kInstall);
  // The words at the very start name the data file.
  WriteIni("targetdir", kMinimal);
  // The file written above must exist, or the parse would raise instead of returning. In the table
  // the same words follow /qb and are read as a property.
  Parse("targetdir = c:\\x");
  EXPECT_EQ(options_.GetDataFileName(), "targetdir");
}

// A refused line returns 0 and does not raise. Refusals cover unknown switches, a switch without
// its argument, a switch given twice, and combinations that do not go together, such as /i with
// /x.
TEST_F(OptionsTest, RefusedCommandLinesLeaveNothingBehind) {
  const char* refused[] = {
      "/i a.msi /x b.msi", "/qx", "/qfa", "/y", "/Z", "/", "/~ /~", "/~x", "/~ /~-",
      "REBOOT=Force REBOOT=Suppress", "REBOOT=yes", "/i", "/L", "/x a.msi REINSTALLMODE=vomus",
      "/g 1033 /i a.msi", "/m mif /j a.msi", "/m mif /p patch.msp", "/L a /L b", "/m a /m b",
      "/j a.msi /g 1033 /t x.mst",
  };
  for (const char* text : refused) {
    Parsed p = Parse(text);
    EXPECT_EQ(p.result, 0) << text;
    // These checks show that a refusal also clears what was read before the bad word, such as the
    // mode from "/i a.msi" ahead of /x.
    EXPECT_FALSE(options_.GetConfig().loaded()) << text;
    EXPECT_EQ(options_.GetSetupFolder(), "") << text;
    EXPECT_TRUE(options_.GetProperties().empty()) << text;
    EXPECT_EQ(options_.GetInstallMode(), InstallMode::kNone) << text;
    EXPECT_EQ(options_.GetTempCopyState(), TempCopyState::kUndecided) << text;
  }
  // A single letter is enough for the REBOOT value, in either case, while REBOOT=yes above is
  // refused.
  EXPECT_EQ(Parse("REBOOT=F").result, 1);
  EXPECT_EQ(Parse("reboot=s").result, 1);
}

// Here the call raises instead of returning 0. An empty setup folder is treated like a null one,
// and an unclosed quote has its own hresult.
TEST_F(OptionsTest, MissingArgumentsAndBrokenQuotesAreInternalErrors) {
  SetupOptions o;
  InternalError e = ErrorOf([&] { o.ParseSetupCommandLine(nullptr, ""); });
  EXPECT_EQ(e.module, 23);
  EXPECT_EQ(e.hresult, 0x80004003u);
  EXPECT_EQ(ErrorOf([&] { o.ParseSetupCommandLine("", ""); }).hresult, 0x80004003u);
  EXPECT_EQ(ErrorOf([&] { o.ParseSetupCommandLine(folder_.c_str(), nullptr); }).hresult, 0x80004003u);
  EXPECT_EQ(ErrorOf([&] { o.ParseSetupCommandLine(folder_.c_str(), "/qb \"unterminated"); }).hresult, 0x8004006Bu);
  std::string out;
  EXPECT_EQ(ErrorOf([&] { SetupOptions().BuildSetupCommandLine(&out); }).hresult, 0x80004003u);
  // A data file that does not load raises the data record's error.
  EXPECT_EQ(ErrorOf([&] { o.ParseSetupCommandLine(folder_.c_str(), "absent.ini"); }).module, 1);
  o.SetTempCopyFolder(nullptr);
  EXPECT_EQ(o.GetTempCopyFolder(), "");
}

}  // namespace
}  // namespace setup
