// The driver installer on a machine of its own: a Windows folder tree in a test folder, the
// kernel's registry, a product folder of stand-in files. Each test installs or removes through
// ouminst's exports as the launcher does, and looks at the files, the registry and the report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "api/scramble.h"
#include "install/engine.h"
#include "install/ouminst.h"
#include "install/oumunin.h"
#include "install/product.h"
#include "install/registry_tree.h"
#include "install/steps.h"
#include "platform/machine/restart.h"
#include "platform/nt/kernel.h"
#include "platform/win32/deliverables.h"
#include "platform/win32/system.h"
#include "platform/win32/version_resource.h"

namespace install {
namespace {

namespace fs = std::filesystem;
namespace w = platform::win32;

constexpr char kHydmcdb[] = "SYSTEM\\CurrentControlSet\\Services\\hydmcdb";

// Gives each test a folder named after its suite and name, emptied first so that files from an
// earlier run cannot satisfy a check. It has to be called from inside a running test, because
// current_test_info() is null outside one. The folder is left on disk afterwards, which lets a
// failed run be inspected.
fs::path TestFolder() {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // With no QUILLON_TEST_TMP set, a test X of InstallerTest works in /tmp/install-InstallerTest.X.
  fs::path dir = fs::path(base ? base : "/tmp") / ("install-" + std::string(info->test_suite_name()) + "." + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Reads in binary mode so that the \r\n line ends the ini checks compare stay as written. A file
// that cannot be opened reads as an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every key and value of a registry tree, as lines.
void Dump(w::HKEY root, const std::string& path, std::set<std::string>* out) {
  w::HKEY key;
  if (w::RegOpenKeyExA(root, path.c_str(), 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return;
  // The key itself gets a line, so even an empty key shows up in a comparison. Such a line has no
  // " : " in it, which is how the uninstall test tells keys from values.
  out->insert(path);
  for (w::DWORD i = 0;; ++i) {
    char name[512];
    uint8_t data[4096];
    // The sizes are set again in each round because the call overwrites them with the lengths it
    // found.
    w::DWORD name_size = sizeof name, type = 0, data_size = sizeof data;
    if (w::RegEnumValueA(key, i, name, &name_size, nullptr, &type, data, &data_size) != w::ERROR_SUCCESS) break;
    // The data goes in raw at its full stored length, so the terminating NULs of strings belong to
    // the line and expected lines must spell them out. The value's type is not recorded.
    out->insert(path + " : " + name + " = " + std::string(reinterpret_cast<char*>(data), data_size));
  }
  // The subkey names are gathered first and the key closed before descending, so the recursion
  // holds no handle open while it works on the children.
  std::vector<std::string> subs;
  for (w::DWORD i = 0;; ++i) {
    char name[512];
    w::DWORD size = sizeof name;
    if (w::RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != w::ERROR_SUCCESS) break;
    subs.emplace_back(name, size);
  }
  w::RegCloseKey(key);
  // A hive's root has the empty path; its children are named without a leading backslash, which
  // would otherwise end up in each line.
  for (const std::string& s : subs) Dump(root, path.empty() ? s : path + "\\" + s, out);
}

// Fixture that builds the machine anew for each test. The kernel, the system folders and the files
// in use are process-wide state behind the platform calls, so what SetUp and the tests change
// there has to be undone in TearDown, or it would reach the next test.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestFolder();
    std::string error;
    kernel_ = platform::nt::Kernel::Start(platform::nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    windows_ = root_ / "WINDOWS";
    system_ = windows_ / "system32";
    fs::create_directories(system_ / "drivers");
    // The presence of this file is what makes the folder pass for a plug-and-play Windows: the NT
    // 4 test deletes it and then gets other services and no class filters.
    std::ofstream(system_ / "drivers" / "classpnp.sys") << "class driver";
    w::SetSystemFolders({windows_.string(), system_.string(), ""});
    // The product folder lies beside WINDOWS, not inside it, so Files() does not list it.
    product_ = root_ / "product";
    ASSERT_TRUE(WriteProductFolder(product_.string(), w::kReleaseVersion, &error)) << error;
    RegisterOuminstModule();
  }
  void TearDown() override {
    // Files still held are released here too, since a failed ASSERT leaves a test before its own
    // ReleaseHeld. The kernel goes down last, after the handles opened on it are closed.
    for (const std::string& p : held_) w::ReleaseFileInUse(p);
    w::CloseAllHandles();
    w::SetSystemFolders({});
    kernel_->Shutdown();
  }

  // What one call of the library gave back: the result value, tested as a whole or by its SETUP_
  // bits, and the text it wrote into the caller's buffer.
  struct Outcome {
    uint32_t result;
    std::string report;
  };
  // OumSetup1 of the library in `folder`, as the launcher calls it.
  Outcome Setup(uint32_t flags, const fs::path& folder, const char* client = nullptr) {
    w::HMODULE m = w::LoadLibraryA((folder.string() + "\\ouminst.dll").c_str());
    EXPECT_NE(m, nullptr);
    // A library that does not load yields a value with all bits set, so a caller expecting 0 or a
    // particular SETUP_ code fails as well instead of calling through a null pointer.
    if (!m) return {0xFFFFFFFF, ""};
    auto setup = reinterpret_cast<OumSetup1Fn>(w::GetProcAddress(m, "OumSetup1"));
    // Zero-filled, so a call that writes no text gives an empty report.
    char text[4000] = {};
    uint32_t r = setup(flags, nullptr, client, text, sizeof text);
    w::FreeLibrary(m);
    return {r, text};
  }
  Outcome Install(const char* client = nullptr) { return Setup(SETUP_INSTALL, product_, client); }
  // Runs the copy of the library that the install placed in system32\oum, not the one in the
  // product folder. It therefore needs an installed system; without one the load fails.
  Outcome Uninstall(const char* client = nullptr) { return Setup(SETUP_UNINSTALL, system_ / "oum", client); }

  // Snapshot of both hives for comparing before and after. User lines carry the prefix "HKCU ", so
  // the same path in the two hives stays two entries; lines without it come from the machine hive.
  std::set<std::string> Registry() {
    std::set<std::string> lines;
    Dump(w::HKEY_LOCAL_MACHINE, "", &lines);
    std::set<std::string> user;
    Dump(w::HKEY_CURRENT_USER, "", &user);
    for (const std::string& l : user) lines.insert("HKCU " + l);
    return lines;
  }
  // Lists files and folders below WINDOWS by relative path. Contents and times are not part of it,
  // so a test that cares about a rewrite has to check the time itself.
  std::set<std::string> Files() {
    std::set<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(windows_)) files.insert(fs::relative(e.path(), windows_).string());
    return files;
  }
  std::vector<std::string> Filters(const char* key) { return ReadMultiString(w::HKEY_LOCAL_MACHINE, key, "LowerFilters"); }
  // Marks a file as in use and remembers it, so that ReleaseHeld or TearDown can let it go.
  void Hold(const fs::path& p) {
    w::HoldFileInUse(p.string());
    held_.push_back(p.string());
  }
  void ReleaseHeld() {
    for (const std::string& p : held_) w::ReleaseFileInUse(p);
    held_.clear();
  }

  // system_ is system32 after SetUp, but the Windows 9x test points it at WINDOWS\system. Helpers
  // such as Uninstall follow the change because they read the member at the call.
  fs::path root_, windows_, system_, product_;
  std::unique_ptr<platform::nt::Kernel> kernel_;
  std::vector<std::string> held_;
};

TEST_F(InstallerTest, InstallsServicesFiltersAndFilesOnAnEmptyMachine) {
  Outcome o = Install();
  EXPECT_EQ(o.result, 0u) << o.report;
  EXPECT_EQ(o.report, "");
  for (const char* f : {"oum.exe", "system32/vynwapi.dll", "system32/oum/ouminst.dll", "system32/oum/vynnifs.sys",
                        "system32/drivers/hydmcdb.sys", "system32/drivers/kwcdbhk5.sys", "system32/drivers/kwrtln.sys"})
    EXPECT_TRUE(fs::exists(windows_ / f)) << f;
  // The path is relative to the Windows folder, as driver services allow. In a service key, Start
  // 0 means loaded at boot and Type 1 means a kernel driver.
  EXPECT_EQ(ReadRegString(w::HKEY_LOCAL_MACHINE, kHydmcdb, "ImagePath"), "system32\\drivers\\hydmcdb.sys");
  EXPECT_EQ(ReadRegDword(w::HKEY_LOCAL_MACHINE, kHydmcdb, "Start"), 0u);
  EXPECT_EQ(ReadRegDword(w::HKEY_LOCAL_MACHINE, kHydmcdb, "Type"), 1u);
  EXPECT_EQ(ReadRegString(w::HKEY_LOCAL_MACHINE, kHydmcdb, "Group"), "Filter");
  EXPECT_EQ(ReadRegString(w::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\vynnudf", "ImagePath"),
            "system32\\oum\\vynnudf.sys");
  // Order counts in these lists. The CD-ROM class gets two filters with hydmcdb first; the disk
  // and tape classes get hydmcdb alone, the tape class even though SETUP_TAPE was not passed.
  EXPECT_EQ(Filters(kCdromClassKey), (std::vector<std::string>{"hydmcdb", "kwcdbhk5"}));
  EXPECT_EQ(Filters(kDiskClassKey), std::vector<std::string>{"hydmcdb"});
  EXPECT_EQ(Filters(kTapeClassKey), std::vector<std::string>{"hydmcdb"});
  // The value's name in the shared-DLL list is the full path with backslashes, so it is put
  // together by hand here rather than with the / operator of fs::path.
  const std::string shared = windows_.string() + "\\system32\\drivers\\hydmcdb.sys";
  EXPECT_EQ(ReadRegDword(w::HKEY_LOCAL_MACHINE, kSharedDllsKey, shared.c_str()), 1u);
  EXPECT_EQ(Read(system_ / "oum" / "oum.ini"), "");
}

TEST_F(InstallerTest, InstallingAgainChangesNothingAndForcedReinstallCountsOnlyChangedFiles) {
  ASSERT_EQ(Install().result, 0u);
  const auto files = Files();
  const auto registry = Registry();
  // The time shows a rewrite with identical contents, which the list of names from Files() would
  // miss.
  const auto when = fs::last_write_time(system_ / "drivers" / "hydmcdb.sys");
  Outcome again = Install();
  EXPECT_EQ(again.result, SETUP_ALREADY_INSTALLED);
  EXPECT_EQ(fs::last_write_time(system_ / "drivers" / "hydmcdb.sys"), when);
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(Registry(), registry);
  // A new client is recorded although the system counts as already installed. The ini was empty
  // before, so the whole expected text is the new section, including the blank line ahead of it.
  EXPECT_EQ(Install("C:\\client").result, SETUP_ALREADY_INSTALLED);
  EXPECT_EQ(Read(system_ / "oum" / "oum.ini"), "\r\n[ClientFolders]\r\nC:\\client=\r\n");

  // Forcing runs the install over files equal to the product's. The result still says upgraded,
  // while the count in the report covers just the files that were replaced, here none.
  Outcome forced = Setup(SETUP_INSTALL | SETUP_FORCEUPGRADE, product_);
  EXPECT_EQ(forced.result, SETUP_UPGRADED);
  EXPECT_EQ(forced.report, "0 files upgraded\n");
  EXPECT_EQ(Filters(kDiskClassKey), std::vector<std::string>{"hydmcdb"});
}

TEST_F(InstallerTest, AFilterIsAddedOnlyWithItsServiceAndNeverTwice) {
  ASSERT_EQ(Install().result, 0u);
  // The service went while the file stayed: the next install writes the service again and
  // lists the filter once.
  ASSERT_TRUE(RegistryDeleteTree(w::HKEY_LOCAL_MACHINE, kHydmcdb));
  // Only the disk list is touched; the CD-ROM list still names hydmcdb. The reinstall thus meets
  // both cases, a list to add to and a list that must not get a second entry.
  ASSERT_TRUE(MultiStringSet(w::HKEY_LOCAL_MACHINE, kDiskClassKey, "LowerFilters", "hydmcdb", false));
  Outcome o = Setup(SETUP_INSTALL | SETUP_FORCEUPGRADE, product_);
  EXPECT_EQ(o.result, SETUP_UPGRADED) << o.report;
  EXPECT_EQ(ReadRegString(w::HKEY_LOCAL_MACHINE, kHydmcdb, "ImagePath"), "system32\\drivers\\hydmcdb.sys");
  EXPECT_EQ(Filters(kDiskClassKey), std::vector<std::string>{"hydmcdb"});
  EXPECT_EQ(Filters(kCdromClassKey), (std::vector<std::string>{"hydmcdb", "kwcdbhk5"}));
}

TEST_F(InstallerTest, UninstallLeavesTheMachineAsItWas) {
  // Other software's filters and settings, which the machine had before.
  ASSERT_TRUE(WriteMultiString(w::HKEY_LOCAL_MACHINE, kCdromClassKey, "LowerFilters", {"Cdr4_2K", "QvHelp20"}));
  ASSERT_TRUE(WriteRegDword(w::HKEY_CURRENT_USER, kAutoRunPolicyKey, "NoDriveTypeAutoRun", 0xFF));
  const auto files = Files();
  const auto registry = Registry();
  Outcome in = Setup(SETUP_INSTALL | SETUP_TAPE | SETUP_DIAGNOSTICS, product_);
  ASSERT_EQ(in.result, 0u) << in.report;
  // The install places its own pair between the two foreign filters and swaps their order:
  // Cdr4_2K, QvHelp20 before becomes QvHelp20, hydmcdb, kwcdbhk5, Cdr4_2K.
  EXPECT_EQ(Filters(kCdromClassKey), (std::vector<std::string>{"QvHelp20", "hydmcdb", "kwcdbhk5", "Cdr4_2K"}));
  // Only the CD-ROM drive type's bit changes; A: and B: stay without autorun.
  EXPECT_EQ(ReadRegDword(w::HKEY_CURRENT_USER, kAutoRunPolicyKey, "NoDriveTypeAutoRun"), 0xDFu);
  // This mask has one bit per drive letter, A: being bit 0 and B: bit 1, hence 1 + 2 = 3.
  EXPECT_EQ(ReadRegDword(w::HKEY_CURRENT_USER, kAutoRunPolicyKey, "NoDriveAutoRun"), 3u);

  Outcome out = Uninstall();
  EXPECT_EQ(out.result, 0u) << out.report;
  EXPECT_EQ(Files(), files);
  // What stays: the parent keys made on the way (empty), the shell's unload setting and the
  // order the install gave the other software's CD-ROM filters.
  const std::string cdrom = std::string(kCdromClassKey) + " : LowerFilters = ";
  // These strings follow the format of Dump. The first is a key's default value, whose empty name
  // leaves two spaces after the colon. The second is a multi-string: one NUL after each item and a
  // further one ending the list.
  const std::set<std::string> kept = {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\AlwaysUnloadDll :  = 0" +
                                          std::string(1, '\0'),
                                      cdrom + "QvHelp20" + std::string(1, '\0') + "Cdr4_2K" + std::string(2, '\0')};
  // The comparison goes both ways. New lines are accepted if they are bare keys or listed in kept;
  // lines that vanished are errors except for the CD-ROM filter list, whose reordering makes the
  // old line disappear. Because neither autorun value is in kept, this also proves that both
  // policies went back to their former state.
  const std::set<std::string> after = Registry();
  for (const std::string& line : after)
    if (!registry.count(line) && line.find(" : ") != std::string::npos) {
      EXPECT_TRUE(kept.count(line)) << line;
    }
  for (const std::string& line : registry)
    if (!after.count(line) && line.rfind(cdrom, 0) != 0) ADD_FAILURE() << "gone: " << line;
}

TEST_F(InstallerTest, TheLastOfTwoClientsRemovesTheSystem) {
  ASSERT_EQ(Install("C:\\first").result, 0u);
  ASSERT_EQ(Install("C:\\second").result, SETUP_ALREADY_INSTALLED);
  // With a second client registered, removing the first takes away its registration and leaves the
  // driver in place, with nothing queued for the restart. The result carries both bits at once.
  EXPECT_EQ(Uninstall("C:\\first").result, SETUP_OTHER_CLIENTS | SETUP_ALREADY_UNINSTALLED);
  EXPECT_TRUE(fs::exists(system_ / "drivers" / "hydmcdb.sys"));
  EXPECT_TRUE(w::PendingFileRenameOperations().empty());
  // No client is left after this one, so this call does the real removal and returns 0.
  EXPECT_EQ(Uninstall("C:\\second").result, 0u);
  EXPECT_FALSE(fs::exists(system_ / "drivers" / "hydmcdb.sys"));
  EXPECT_FALSE(fs::exists(system_ / "oum"));
  EXPECT_FALSE(fs::exists(system_ / "oum" / "ouminst.dll"));
}

TEST_F(InstallerTest, AFailedInstallRollsBackAndKeepsOtherClients) {
  ASSERT_EQ(Install("C:\\first").result, 0u);
  // The product lacks a file: the forced reinstall fails and is rolled back.
  fs::remove(product_ / "vynnudf.sys");
  Outcome o = Setup(SETUP_INSTALL | SETUP_FORCEUPGRADE, product_, "C:\\second");
  // The result is masked because other bits may be set beside the failure.
  EXPECT_EQ(o.result & SETUP_FAILED, SETUP_FAILED);
  EXPECT_NE(o.report.find("cannot locate " + product_.string() + "\\vynnudf.sys\n"), std::string::npos) << o.report;
  // The rollback has to take out the client this call added and keep the one registered earlier,
  // or a later uninstall would miscount who still uses the system.
  const std::string ini = Read(system_ / "oum" / "oum.ini");
  EXPECT_NE(ini.find("C:\\first"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("C:\\second"), std::string::npos) << ini;
}

TEST_F(InstallerTest, ANewerFileInUseIsReplacedAtTheRestart) {
  ASSERT_EQ(Install().result, 0u);
  const fs::path driver = system_ / "drivers" / "hydmcdb.sys";
  // Starts from the fields hydmcdb.sys normally has, so the version is the one thing that differs
  // from the installed file.
  w::VersionFields newer = w::FieldsOf(w::kDeliverables[w::DeliverableIndex("hydmcdb.sys")]);
  newer.file_version = "1.04.09";
  ASSERT_TRUE(w::WriteStandInFile((product_ / "hydmcdb.sys").string(), newer));
  Hold(driver);
  Outcome o = Setup(SETUP_INSTALL | SETUP_FORCEUPGRADE, product_);
  EXPECT_EQ(o.result, SETUP_UPGRADED) << o.report;
  EXPECT_EQ(o.report, "1 files upgraded\n");
  // A file in use cannot be overwritten, so the new version waits beside it under the extension
  // .new.
  EXPECT_TRUE(fs::exists(system_ / "drivers" / "hydmcdb.new"));
  auto pending = w::PendingFileRenameOperations();
  // Two operations are queued in this order: a deletion of the old driver, shown by the empty
  // target, and then the move of hydmcdb.new into its place. The other way round, the new file
  // would be the one deleted.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].second, "");
  // After a restart nothing holds the driver any more, so the hold has to end before the pending
  // operations are carried out.
  ReleaseHeld();
  EXPECT_TRUE(platform::machine::CarryOutPendingOperations(platform::machine::Personality::kNt5, windows_.string()).empty());
  EXPECT_EQ(FileVersion64(driver.string()), platform::win32::VersionNumber("1.04.09"));
  EXPECT_FALSE(fs::exists(system_ / "drivers" / "hydmcdb.new"));
  EXPECT_TRUE(w::PendingFileRenameOperations().empty());
}

TEST_F(InstallerTest, UninstallOfADriverInUseDeletesItAtTheRestart) {
  ASSERT_EQ(Install().result, 0u);
  Hold(system_ / "drivers" / "hydmcdb.sys");
  Outcome o = Uninstall();
  // A deletion put off until the restart counts as success, so the result is 0 while the file is
  // still there.
  EXPECT_EQ(o.result, 0u) << o.report;
  EXPECT_TRUE(fs::exists(system_ / "drivers" / "hydmcdb.sys"));
  ReleaseHeld();
  EXPECT_TRUE(platform::machine::CarryOutPendingOperations(platform::machine::Personality::kNt5, windows_.string()).empty());
  EXPECT_FALSE(fs::exists(system_ / "drivers" / "hydmcdb.sys"));
}

TEST_F(InstallerTest, PendingOperationsOfOtherSoftwareStayWholeAndAreMatchedByWholePath) {
  ASSERT_EQ(Install().result, 0u);
  const std::string driver = windows_.string() + "\\system32\\drivers\\hydmcdb.sys";
  // 150 pairs of another program's, past any fixed size, one naming a file whose path contains
  // the driver's.
  std::vector<std::string> items;
  // Each pair is a source and a target. Even numbers rename, such as item 0 to target0; odd
  // numbers have an empty target and mean a deletion. The sources alone come to more than 14,000
  // characters.
  for (int i = 0; i < 150; ++i) {
    items.push_back("\\??\\C:\\other\\" + std::string(80, 'x') + std::to_string(i));
    items.push_back(i % 2 ? "" : "\\??\\C:\\other\\target" + std::to_string(i));
  }
  // This path begins with the driver's whole path, so a search for the driver as a substring would
  // wrongly find it pending.
  items.push_back("\\??\\" + driver + ".bak");
  items.push_back("");
  ASSERT_TRUE(WriteMultiString(w::HKEY_LOCAL_MACHINE, kSessionManagerKey, kPendingValue, items));
  bool bad = false;
  DriverInstaller* e = CreateInstallerEngine(nullptr, nullptr, &bad);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->FilePresent(driver));
  EXPECT_FALSE(e->IsPendingRemoval(driver));
  ASSERT_TRUE(e->ScheduleDelete(driver));
  EXPECT_TRUE(e->IsPendingRemoval(driver));
  e->CancelPendingDelete(driver);
  // Scheduling and cancelling must leave the list exactly as it was, in order and with its empty
  // strings. Those are halves of pairs: dropping one would shift each later source into a target's
  // place.
  EXPECT_EQ(ReadMultiString(w::HKEY_LOCAL_MACHINE, kSessionManagerKey, kPendingValue), items);
  e->Release();
}

TEST_F(InstallerTest, AReplacementThatCannotBeCopiedKeepsTheInstalledFile) {
  ASSERT_EQ(Install().result, 0u);
  const fs::path target = system_ / "oum" / "vynwmon.exe";
  std::ofstream(target) << "installed";
  // Both files are plain text, which carries no version to compare, so the installed one is dated
  // a day back to make the product's the newer by time.
  fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(24));
  std::ofstream(product_ / "vynwmon.exe") << "newer";
  fs::create_directories(system_ / "oum" / "vynwmon.new");  // the copy beside it cannot be made
  bool bad = false;
  DriverInstaller* e = CreateInstallerEngine(nullptr, nullptr, &bad);
  ASSERT_NE(e, nullptr);
  // The source folder of a module-less engine is ".": name the product's file in full.
  e->SetProductFolder(ROOT_SYSTEM, "oum");
  // An engine given a module takes its source files from that module's folder. The library stays
  // loaded until the engine has been released.
  w::HMODULE m = w::LoadLibraryA((product_.string() + "\\ouminst.dll").c_str());
  DriverInstaller* from_product = CreateInstallerEngine(nullptr, m, &bad);
  from_product->SetProductFolder(ROOT_SYSTEM, "oum");
  // The copy fails the same way in both calls. With STEP_OPTIONAL the failure is returned but not
  // counted; without it the error count rises to 1. The installed file survives either way.
  EXPECT_FALSE(from_product->InstallFile(ROOT_PRODUCT, "vynwmon.exe", STEP_INSTALL | STEP_OPTIONAL));
  EXPECT_EQ(Read(target), "installed");
  EXPECT_EQ(from_product->GetErrorCount(), 0u);
  EXPECT_FALSE(from_product->InstallFile(ROOT_PRODUCT, "vynwmon.exe", STEP_INSTALL));
  EXPECT_EQ(Read(target), "installed");
  EXPECT_EQ(from_product->GetErrorCount(), 1u);
  from_product->Release();
  w::FreeLibrary(m);
  e->Release();
}

TEST_F(InstallerTest, TheImapiHandOverIsGivenBackAtUninstall) {
  const char* burning = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CD Burning";
  ASSERT_TRUE(WriteRegString(w::HKEY_CURRENT_USER, burning, "CD Recorder Drive", "X:\\"));
  ASSERT_TRUE(WriteRegDword(w::HKEY_CURRENT_USER, burning, "Auto Eject", 1));
  // The registered program path leads the installer to the test's root folder, where the options
  // file is written below.
  ASSERT_TRUE(WriteRegString(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantorix\\Pellory\\CurrentVersion\\ALL", "AppPath",
                             root_.string() + "/"));
  // The OEM options file asks for the hand-over.
  std::string options = "[All]\r\nDisableIMAPI=1\r\n";
  std::vector<uint8_t> bytes(options.begin(), options.end());
  // The options file is stored scrambled, so the text is converted in place, at unchanged length,
  // before it is written.
  ASSERT_TRUE(api::ScrambleProfile(bytes.data(), bytes.size()));
  std::ofstream(root_ / "pconfig.dcf", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
  ASSERT_EQ(Install().result, 0u);
  // The install takes both values away from the shell. The uninstall has to restore them as they
  // were, drive and number alike, and then leave none of the program's own user keys behind.
  EXPECT_EQ(ReadRegString(w::HKEY_CURRENT_USER, burning, "CD Recorder Drive"), "");
  EXPECT_FALSE(ReadRegDword(w::HKEY_CURRENT_USER, burning, "Auto Eject"));
  EXPECT_EQ(Uninstall().result, 0u);
  EXPECT_EQ(ReadRegString(w::HKEY_CURRENT_USER, burning, "CD Recorder Drive"), "X:\\");
  EXPECT_EQ(ReadRegDword(w::HKEY_CURRENT_USER, burning, "Auto Eject"), 1u);
  EXPECT_FALSE(KeyExists(w::HKEY_CURRENT_USER, "SOFTWARE\\Vantorix\\Pellory"));
}

TEST_F(InstallerTest, RegistryTreesCopyOnlyFromAnExistingSource) {
  ASSERT_TRUE(WriteRegString(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Dest\\Sub", "kept", "yes"));
  // A missing source is refused before the destination is touched, so what was there survives.
  EXPECT_FALSE(RegistryCopyTree(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Dest", w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing"));
  EXPECT_EQ(ReadRegString(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Dest\\Sub", "kept"), "yes");
  ASSERT_TRUE(WriteRegString(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Src\\A\\B", "v", "1"));
  // A move replaces the destination rather than merging into it: Sub disappears, A\B arrives, and
  // the source tree is gone afterwards.
  EXPECT_TRUE(RegistryMoveTree(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Dest", w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Src"));
  EXPECT_EQ(ReadRegString(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Dest\\A\\B", "v"), "1");
  EXPECT_FALSE(KeyExists(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Dest\\Sub"));
  EXPECT_FALSE(KeyExists(w::HKEY_LOCAL_MACHINE, "SOFTWARE\\Src"));
}

TEST_F(InstallerTest, AForeignFileKeepsTheProductFolder) {
  ASSERT_EQ(Install().result, 0u);
  // A file the installer did not put there keeps the folder alive. The uninstall still succeeds
  // and does not queue the folder for the restart either.
  std::ofstream(system_ / "oum" / "notes.txt") << "mine";
  EXPECT_EQ(Uninstall().result, 0u);
  EXPECT_TRUE(fs::exists(system_ / "oum" / "notes.txt"));
  EXPECT_TRUE(w::PendingFileRenameOperations().empty());
}

TEST_F(InstallerTest, RegistryFailuresAreCountedAndReported) {
  bool bad = false;
  DriverInstaller* e = CreateInstallerEngine(nullptr, nullptr, &bad);
  ASSERT_NE(e, nullptr);
  // Registry key names end at 255 characters, so 300 makes each write below fail.
  const std::string key = "SOFTWARE\\" + std::string(300, 'k');  // a name the registry refuses
  // Three kinds of write, one of them in the user hive, each return false and add one error. The
  // report names the key alone, so the three lines are identical.
  EXPECT_FALSE(e->SetRegString(key, "v", "text", 0));
  EXPECT_FALSE(e->SetRegDword(key, "v", 1, STEP_USER_HIVE));
  EXPECT_FALSE(e->SetRegListItem(key, "LowerFilters", "hydmcdb", true, 0));
  EXPECT_EQ(e->GetErrorCount(), 3u);
  std::string report(e->GetTextLength(), '\0');
  e->GetText(0, report.data(), report.size());
  EXPECT_EQ(report, "error modifying registry " + key + "\n" + "error modifying registry " + key + "\n" +
                        "error modifying registry " + key + "\n");
  e->Release();
}

TEST_F(InstallerTest, ATargetFolderThatIsNoFolderIsABadTarget) {
  w::HMODULE m = w::LoadLibraryA((product_.string() + "\\ouminst.dll").c_str());
  auto setup = reinterpret_cast<OumSetup1Fn>(w::GetProcAddress(m, "OumSetup1"));
  // A target that does not exist is turned down through the result value; this call passes no
  // report buffer, with size 0.
  EXPECT_EQ(setup(SETUP_INSTALL, (root_ / "none").string().c_str(), nullptr, nullptr, 0), 0x21u);
  // An explicit target gets its files but no registry changes.
  Outcome o;
  char text[200] = {};
  o.result = setup(SETUP_INSTALL, windows_.string().c_str(), nullptr, text, sizeof text);
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(std::string(text), "registry updates skipped\n");
  EXPECT_FALSE(KeyExists(w::HKEY_LOCAL_MACHINE, kHydmcdb));
  w::FreeLibrary(m);
}

// An NT 4 Windows folder: no plug-and-play class driver.
TEST_F(InstallerTest, NtFourGetsItsOwnServicesAndNoClassFilters) {
  fs::remove(system_ / "drivers" / "classpnp.sys");
  // A Windows 2000/XP install of the same folder before the system was downgraded.
  ASSERT_TRUE(WriteRegString(w::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\vynnifs", "ImagePath",
                             "system32\\oum\\vynnifs.sys"));
  ASSERT_EQ(Install().result, 0u);
  EXPECT_EQ(ReadRegDword(w::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\kwcdbhk4", "Start"), 0u);
  EXPECT_EQ(ReadRegString(w::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\hydncdb", "Group"),
            "SCSI CDROM Class");
  EXPECT_EQ(ReadRegString(w::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\vyn4udf", "ImagePath"),
            "system32\\oum\\vyn4udf.sys");
  // The NT 4 set stands in place of hydmcdb, whose service must not appear, and the class filter
  // lists stay empty.
  EXPECT_FALSE(KeyExists(w::HKEY_LOCAL_MACHINE, kHydmcdb));
  EXPECT_TRUE(Filters(kCdromClassKey).empty());
  EXPECT_EQ(Uninstall().result, 0u);
  for (const char* service : {"vynnifs", "vyn4udf", "hydncdb", "kwcdbhk4"})
    EXPECT_FALSE(KeyExists(w::HKEY_LOCAL_MACHINE, std::string(kServicesKey) + service)) << service;
  EXPECT_FALSE(fs::exists(system_ / "drivers" / "hydncdb.sys"));
}

// A Windows 9x Windows folder: VxDs, their registrations and WININIT.INI.
TEST_F(InstallerTest, WindowsNineXRegistersVxdsAndSchedulesThroughWininit) {
  // Replaces the tree SetUp made with one that has system instead of system32. The folders must be
  // announced again below, since the platform still holds the old ones.
  fs::remove_all(windows_);
  system_ = windows_ / "system";
  fs::create_directories(system_ / "iosubsys");
  std::ofstream(system_ / "vmm32.vxd") << "vmm";
  // A foreign reader already occupies this name. The install sets it aside as udfreadr.~db, and
  // the uninstall has to bring it back under its own name.
  std::ofstream(system_ / "iosubsys" / "udfreadr.vxd") << "another UDF reader";
  w::SetSystemFolders({windows_.string(), system_.string(), ""});
  ASSERT_EQ(Setup(SETUP_INSTALL | SETUP_TAPE, product_).result, 0u);
  const std::string ini = Read(system_ / "oum" / "oum.ini");
  EXPECT_NE(ini.find("[VxdList]\r\noum\\vynwboio.vxd=\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("oum\\vynwtpio.vxd=\r\n"), std::string::npos) << ini;
  EXPECT_EQ(ReadRegString(w::HKEY_LOCAL_MACHINE, std::string(kVxdKey) + "hydwddm", "StaticVxD"),
            windows_.string() + "\\system\\hydwddm.vxd");
  EXPECT_TRUE(fs::exists(system_ / "iosubsys" / "udfreadr.~db"));
  EXPECT_TRUE(fs::exists(system_ / "iosubsys" / "hydwcdb.vxd"));

  // A static VxD in use is replaced at the restart through WININIT.INI.
  w::VersionFields newer;
  newer.file_version = "1.04.09";
  ASSERT_TRUE(w::WriteStandInFile((product_ / "hydwddm.vxd").string(), newer));
  Hold(system_ / "hydwddm.vxd");
  Outcome upgrade = Setup(SETUP_INSTALL | SETUP_FORCEUPGRADE, product_);
  EXPECT_EQ(upgrade.result, SETUP_UPGRADED) << upgrade.report;
  const std::string target = windows_.string() + "\\system\\hydwddm.vxd";
  // Entries in the [Rename] section read target=source, and NUL as the target deletes. The old VxD
  // is therefore deleted first and the .new file then takes its name.
  EXPECT_EQ(Read(windows_ / "WININIT.INI"), "[Rename]\r\nNUL=" + target + "\r\n" + target + "=" +
                                                windows_.string() + "\\system\\hydwddm.new\r\n");
  ReleaseHeld();
  EXPECT_TRUE(platform::machine::CarryOutPendingOperations(platform::machine::Personality::kWin9x,
                                                           windows_.string()).empty());
  EXPECT_EQ(FileVersion64((system_ / "hydwddm.vxd").string()), w::VersionNumber("1.04.09"));
  // Windows 9x renames WININIT.INI to WININIT.BAK once its entries are done, so they do not run
  // again at the next start.
  EXPECT_TRUE(fs::exists(windows_ / "WININIT.BAK"));

  EXPECT_EQ(Uninstall().result, 0u);
  EXPECT_FALSE(KeyExists(w::HKEY_LOCAL_MACHINE, std::string(kVxdKey) + "hydwddm"));
  EXPECT_TRUE(fs::exists(system_ / "iosubsys" / "udfreadr.vxd"));
  EXPECT_FALSE(fs::exists(system_ / "oum"));
}

TEST(InstallerPaths, BuildPathAndVersions) {
  // The cases cover a folder with and without a closing backslash, a name that is already a full
  // path and so ignores the folder, and an empty folder that adds no separator. A given extension
  // replaces the last one of the file name only: in drivers\a.b\file the dot belongs to a folder,
  // so .nms is appended.
  struct Case {
    const char* folder;
    const char* name;
    const char* extension;
    const char* path;
  } cases[] = {
      {"C:\\WINDOWS", "oum.exe", nullptr, "C:\\WINDOWS\\oum.exe"},
      {"C:\\WINDOWS\\", "oum.exe", nullptr, "C:\\WINDOWS\\oum.exe"},
      {"C:\\WINDOWS", "D:\\x\\lib.dll", "tmp", "D:\\x\\lib.tmp"},
      {"C:\\WINDOWS", "drivers\\a.b\\file", "nms", "C:\\WINDOWS\\drivers\\a.b\\file.nms"},
      {"", "x.sys", nullptr, "x.sys"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DriverInstaller::JoinPath(c.folder, c.name, c.extension), c.path) << c.name;
  const fs::path dir = TestFolder();
  w::VersionFields f;
  // Each part of a version fills 16 bits from the top, and missing parts are 0. In 1.04.08a the
  // letter lands in the lowest part as 0x41, the code of a capital A, so 1.04.08a ranks above
  // 1.04.08 and below 1.04.09.
  for (auto [text, number] : {std::pair{"1.04.08a", 0x0001000400080041ull}, {"2.1", 0x0002000100000000ull},
                              {"1.2.3.4", 0x0001000200030004ull}}) {
    f.file_version = text;
    ASSERT_TRUE(w::WriteStandInFile((dir / "v.dll").string(), f));
    EXPECT_EQ(FileVersion64((dir / "v.dll").string()), number) << text;
  }
  std::ofstream(dir / "plain.dll") << "no resource";
  // A file without a version resource has version 0 and so ranks below the versions above.
  EXPECT_EQ(FileVersion64((dir / "plain.dll").string()), 0u);
}

TEST(OumuninCommandLine, WordsAndQuotes) {
  // Quotes may start in the middle of a word; they are dropped and the space inside is kept, so
  // switch and path stay one word.
  EXPECT_EQ(SplitOumuninCommandLine("-D:\"C:\\Program Files\\x\" -i"),
            (std::vector<std::string>{"-D:C:\\Program Files\\x", "-i"}));
  // A doubled quote stands for a literal one. A quote left open ends at the line break, which also
  // separates words.
  EXPECT_EQ(SplitOumuninCommandLine("a\"\"b \"open\nnext"), (std::vector<std::string>{"a\"b", "open", "next"}));
  std::string many;
  for (int i = 0; i < 40; ++i) many += "-q ";
  // The split stops at 31 words, and the rest of the 40 are dropped.
  EXPECT_EQ(SplitOumuninCommandLine(many).size(), 31u);
}

TEST_F(InstallerTest, TheLauncherSaysWhatHappened) {
  const std::string program = product_.string() + "\\oumunin.exe";
  const std::string banner = "OUM Driver Component Installer/Uninstaller\nbuild 1.04.08a\n";
  // The cases run in order on one machine and build on each other: -U finds nothing to remove, -I
  // installs, -i finds it installed, and -u -q removes it. Moving a case changes the text expected
  // of later ones. Switches work in either letter case, and asking for install and uninstall
  // together is an invalid argument.
  struct Case {
    const char* arguments;
    int code;
    std::string output;
  } cases[] = {
      {"", 0, banner},
      {"-q", 0, ""},
      {"-I /u", 255, banner + "ERROR:  invalid argument specified\n"},
      {"-D:" "/no/such/folder", 255, banner + "ERROR:  invalid argument specified\n"},
      {"-U", 0, banner + "OUM is already uninstalled\n"},
      {"-I", 0, banner + "OUM was successfully installed\n"},
      {"-i", 0, banner + "OUM is already installed\n"},
      {"-u -q", 0, ""},
      {"-D:" "/no", 255, banner + "ERROR:  invalid argument specified\n"},
  };
  for (const Case& c : cases) {
    OumuninOutcome o = RunOumunin(program, c.arguments);
    EXPECT_EQ(o.exit_code, c.code) << c.arguments;
    EXPECT_EQ(o.output, c.output) << c.arguments;
  }
  // The last uninstall ran with -q and printed nothing, so the missing driver is the proof that it
  // did its work.
  EXPECT_FALSE(fs::exists(system_ / "drivers" / "hydmcdb.sys"));
  // The launcher looks for ouminst.dll beside its own path. This folder does not exist, so the
  // load fails after the banner has been printed.
  OumuninOutcome missing = RunOumunin((root_ / "empty" / "oumunin.exe").string(), "-I");
  EXPECT_EQ(missing.exit_code, 255);
  EXPECT_EQ(missing.output, banner + "ERROR:  cannot load ouminst.dll\n");
}

}  // namespace
}  // namespace install
