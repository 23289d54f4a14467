// Tests of the setup utilities and the wide-character shim.
#include "setup/setup_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/core/clock.h"
#include "platform/nt/kernel.h"
#include "platform/win32/system.h"
#include "setup/ansi_wide_shim.h"
#include "setup/test_support.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
namespace w32 = platform::win32;
using testing::ReadHostFile;
using testing::WriteHostFile;

// A null separator means a comma, as "ENU,FRA" and "  one , two " show. With strip set, the
// enclosing quotes go and a doubled quote inside them becomes one, so "a""b" in quotes yields a"b;
// quotes that touch other text then fail the call. Without strip such text passes whole, which is
// how TARGETDIR="C:\My Dir" stays one word. Empty text succeeds with an empty token, so a loop
// over tokens has to test for remaining text itself.
TEST(Tokens, NextTokenTakesQuotedAndPlainTokens) {
  struct Case {
    const char* text;
    const char* separator;
    bool strip;
    int result;
    const char* token;
    const char* rest;
  } cases[] = {
      {"\"C:\\Program Files\\x\\setup.exe\" /qb", " ", true, 1, "C:\\Program Files\\x\\setup.exe", "/qb"},
      {"\"C:\\Program Files\\x\\setup.exe\" /qb", " ", false, 1, "\"C:\\Program Files\\x\\setup.exe\"", "/qb"},
      {"\"unterminated /qb", " ", true, 0, "", ""},
      {"\"unterminated /qb", " ", false, 0, "", ""},
      {"\"a\"\"b\"", nullptr, true, 1, "a\"b", ""},
      {"  one , two ", nullptr, true, 1, "one", " two"},
      {"ENU,FRA", ",", true, 1, "ENU", "FRA"},
      {"last", nullptr, true, 1, "last", ""},
      {"\"quoted\"text,x", nullptr, true, 0, "", ""},
      {"\"quoted\"text,x", nullptr, false, 1, "\"quoted\"text", "x"},
      {"ab\"c\",x", nullptr, true, 0, "", ""},
      {"TARGETDIR=\"C:\\My Dir\" /qn", " ", false, 1, "TARGETDIR=\"C:\\My Dir\"", "/qn"},
      {"\"q\",next", nullptr, true, 1, "q", "next"},
      {"", nullptr, true, 1, "", ""},
  };
  for (const Case& c : cases) {
    // The token starts as "unchanged" so that a success which forgot to write it would show. After
    // a failure only the text is checked; callers should not count on the token's content then.
    std::string text = c.text, token = "unchanged";
    EXPECT_EQ(NextToken(&text, &token, c.separator, c.strip), c.result) << c.text;
    if (c.result) {
      EXPECT_EQ(token, c.token) << c.text;
      EXPECT_EQ(text, c.rest) << c.text;
    } else {
      EXPECT_EQ(text, c.text) << "a failed call takes nothing";
    }
  }
}

// Pairs are "name,value" and are applied to the text in the order given, so a name that contains
// another name has to come first. Each pair makes one pass that does not look again at what it
// inserted.
TEST(Tokens, ReplaceTokensIsBoundedWhenAValueHoldsItsName) {
  std::string text = "Remove _OLD_PRODUCT_NAME_ before _PRODUCT_NAME_ _PRODUCT_VERSION_; _OLD_PRODUCT_NAME_ again";
  // _OLD_PRODUCT_NAME_ ends in _PRODUCT_NAME_, so the first pair already turns it into _OLDQuillon
  // and the second pair finds nothing left to replace.
  ReplaceTokens({"_PRODUCT_NAME_,Quillon", "_OLD_PRODUCT_NAME_,Old Quillon", "_PRODUCT_VERSION_,2.1"}, &text);
  EXPECT_EQ(text, "Remove _OLDQuillon before Quillon 2.1; _OLDQuillon again");
  text = "Remove _OLD_PRODUCT_NAME_ before _PRODUCT_NAME_";
  // With the longer name first, both placeholders get their own value.
  ReplaceTokens({"_OLD_PRODUCT_NAME_,Old Quillon", "_PRODUCT_NAME_,Quillon"}, &text);
  EXPECT_EQ(text, "Remove Old Quillon before Quillon");
  // A product whose name holds the placeholder itself.
  text = "_PRODUCT_NAME_ and _PRODUCT_NAME_";
  ReplaceTokens({"_PRODUCT_NAME_,Tool _PRODUCT_NAME_"}, &text);
  EXPECT_EQ(text, "Tool _PRODUCT_NAME_ and Tool _PRODUCT_NAME_");
  // The value holds the name twice: a pass that scanned its own output would grow the text for
  // ever, while one pass gives "xx".
  text = "x";
  ReplaceTokens({"x,xx"}, &text);
  EXPECT_EQ(text, "xx");
}

// A part may be 0 to 65535, so 65535.1 parses and 65536 fails. A letter straight after a number
// counts as the next part, with b as 1: "2.0b" becomes 2.0.1.0. A fifth part is dropped, and an
// empty part ends the reading, so "1..2" is 1.0.0.0. Text that does not begin with a number fails.
TEST(Versions, ParseAndCompare) {
  struct Case {
    const char* text;
    int result;
    VersionQuad v;
  } cases[] = {
      {"5.1.2600", 1, {5, 1, 2600, 0}}, {"2.0b", 1, {2, 0, 1, 0}},     {"x1", 0, {}},
      {"1.2.3.4.5", 1, {1, 2, 3, 4}},   {"3 beta", 1, {3, 0, 0, 0}},   {"65535.1", 1, {65535, 1, 0, 0}},
      {"65536", 0, {}},                 {"2.A", 1, {2, 0, 0, 0}},       {"1..2", 1, {1, 0, 0, 0}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    // The nines make sure that parts absent from the text are written as zero and not left as they
    // were.
    VersionQuad v{9, 9, 9, 9};
    EXPECT_EQ(ParseVersion(c.text, &v), c.result) << c.text;
    if (c.result) {
      EXPECT_EQ(v, c.v) << c.text;
    }
  }
  EXPECT_LT(CompareVersions({2, 0, 2599, 0}, {2, 0, 2600, 0}), 0);
  EXPECT_GT(CompareVersions({3, 0, 0, 0}, {2, 9, 9, 9}), 0);
  EXPECT_EQ(CompareVersions({1, 2, 3, 4}, {1, 2, 3, 4}), 0);
  EXPECT_LT(CompareVersions({1, 2, 3, 4}, {1, 2, 3, 5}), 0);

  // Empty text and a lone minus sign succeed with 0, so a caller that needs a number present must
  // check for that first. Blanks and trailing letters fail. The range is exactly that of int32_t:
  // -2147483648 is read, 2147483648 is refused.
  struct Number {
    const char* text;
    int result;
    int32_t value;
  } numbers[] = {{"", 1, 0}, {"42", 1, 42}, {"-17", 1, -17}, {"-", 1, 0}, {"4a", 0, 0}, {" 1", 0, 0},
                 {"2147483647", 1, INT32_MAX}, {"-2147483648", 1, INT32_MIN}, {"2147483648", 0, 0}};
  for (const Number& n : numbers) {
    int32_t v = 99;
    EXPECT_EQ(ParseSignedDecimal(n.text, &v), n.result) << n.text;
    if (n.result) {
      EXPECT_EQ(v, n.value) << n.text;
    }
  }
}

// The worker logs its command line through this function, so these cases define what a log may
// show. A value is hidden up to the next blank, or up to the closing quote if it is quoted, and
// the quotes stay.
TEST(Masking, PropertyValuesAreHidden) {
  EXPECT_EQ(MaskPropertyValues("setup.exe /qb PIDKEY=ABCDE-12345 TARGETDIR=\"C:\\My Dir\" /L*v c:\\log.txt"),
            "setup.exe /qb PIDKEY=**** TARGETDIR=\"****\" /L*v c:\\log.txt");
  // When the quote opens before the name, the value runs to the closing quote, so the blank inside
  // "secret word" does not leave its second half readable.
  EXPECT_EQ(MaskPropertyValues("\"PASSWORD=secret word\" x"), "\"PASSWORD=****\" x");
  // An equals sign after a blank or after a brace is not taken as a property. In a==b the value
  // begins after the first sign, so the second one is hidden with it.
  EXPECT_EQ(MaskPropertyValues("Language ID = 0409 {lang}=ENU a==b"), "Language ID = 0409 {lang}=ENU a=****");
}

// ---- registry, processes and files of the machine

class MachineTest : public ::testing::Test {
 protected:
  // The kernel has to run before the machine folders are set up. A failed ASSERT here makes the
  // test framework skip the test's body.
  void SetUp() override {
    std::string error;
    kernel_ = platform::nt::Kernel::Start(platform::nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    root_ = testing::TestFolder("setup-utils");
    folders_.emplace(root_);
  }
  // Teardown goes in the reverse order of the setup: folders, then handles a test left open, then
  // the kernel they depend on.
  void TearDown() override {
    folders_.reset();
    w32::CloseAllHandles();
    kernel_->Shutdown();
  }
  // Creates the uninstall key `name` below `root` if needed and fills it. The same helper serves
  // both registry roots, which lets the tests place an entry under the machine or under the
  // current user.
  void SetUninstallValues(w32::HKEY root, const std::string& name,
                          std::initializer_list<std::pair<const char*, std::string>> texts,
                          std::initializer_list<std::pair<const char*, uint32_t>> dwords) {
    w32::HKEY key;
    std::string path = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name;
    ASSERT_EQ(w32::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, w32::KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    // The size of a REG_SZ value counts its terminating null, hence the length plus one.
    for (auto& [n, v] : texts)
      w32::RegSetValueExA(key, n, 0, w32::REG_SZ, reinterpret_cast<const uint8_t*>(v.c_str()),
                          static_cast<w32::DWORD>(v.size() + 1));
    for (auto& [n, v] : dwords) w32::RegSetValueExA(key, n, 0, w32::REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4);
    w32::RegCloseKey(key);
  }

  std::unique_ptr<platform::nt::Kernel> kernel_;
  fs::path root_;
  // An optional, because the folders must be made after the kernel has started and released before
  // it shuts down, not when the fixture object is built or destroyed.
  std::optional<testing::ScopedMachineFolders> folders_;
};

TEST_F(MachineTest, UninstallEntriesAndInstalledVersions) {
  std::string msi_key = "{11111111-2222-3333-4444-555555555555}";
  // Version packs its parts into one number: the top byte is 1, the next byte 2, and the low half
  // 0x0BB8 is 3000. That gives 1.2.3000.0, and it wins over the 1.0 in the display name.
  SetUninstallValues(w32::HKEY_LOCAL_MACHINE, msi_key, {{"DisplayName", "Quillon 1.0"}}, {{"WindowsInstaller", 1}, {"Version", 0x01020BB8}});
  // An installer entry marked NoRemove is still found, but its command comes back empty. A caller
  // has to tell "installed, cannot be removed" from "not installed".
  SetUninstallValues(w32::HKEY_LOCAL_MACHINE, "Pinned", {{"DisplayName", "Pinned 2"}}, {{"WindowsInstaller", 1}, {"NoRemove", 1}});
  // The name holds several numbers; the first readable run, 3.5, becomes the version.
  SetUninstallValues(w32::HKEY_CURRENT_USER, "OldTool", {{"DisplayName", "Old Tool 3.5 build 99999 rev 7"}, {"UninstallString", "C:\\Old\\uninst.exe /s"}}, {});
  // There is no way to uninstall this entry, so the lookup for a command fails, yet its version
  // can still be read from the two numeric values.
  SetUninstallValues(w32::HKEY_LOCAL_MACHINE, "NoCommand", {{"DisplayName", "Nothing"}}, {{"VersionMajor", 4}, {"VersionMinor", 2}});
  SetUninstallValues(w32::HKEY_LOCAL_MACHINE, "Display", {{"DisplayName", "D"}, {"DisplayVersion", "7.1b"}}, {});
  SetUninstallValues(w32::HKEY_LOCAL_MACHINE, "Unnamed", {{"UninstallString", "x.exe"}}, {});

  std::string name, command;
  ASSERT_TRUE(FindUninstallEntry(msi_key, &name, &command));
  EXPECT_EQ(name, "Quillon 1.0");
  // For an installer entry the command is built from the system folder and the key's name; no
  // UninstallString is needed.
  EXPECT_EQ(command, (root_ / "WINDOWS" / "SYSTEM32").string() + "\\MSIEXEC /x " + msi_key);
  ASSERT_TRUE(FindUninstallEntry("Pinned", &name, &command));
  EXPECT_EQ(command, "");
  ASSERT_TRUE(FindUninstallEntry("OldTool", &name, &command));  // found under the current user
  EXPECT_EQ(command, "C:\\Old\\uninst.exe /s");
  EXPECT_FALSE(FindUninstallEntry("NoCommand", &name, &command));
  EXPECT_FALSE(FindUninstallEntry("Unnamed", &name, &command));
  EXPECT_FALSE(FindUninstallEntry("Absent", &name, &command));

  // Each entry offers its version in another place: the packed number, separate major and minor
  // values, DisplayVersion, or the digits in the display name.
  struct Case {
    std::string name;
    bool found;
    VersionQuad v;
  } cases[] = {{msi_key, true, {1, 2, 3000, 0}},   {"NoCommand", true, {4, 2, 0, 0}},
               {"Display", true, {7, 1, 1, 0}},    {"OldTool", true, {3, 5, 0, 0}},
               {"Pinned", true, {2, 0, 0, 0}},     {"Absent", false, {}}};
  for (const Case& c : cases) {
    VersionQuad v;
    EXPECT_EQ(GetInstalledVersion(c.name, &v), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(v, c.v) << c.name;
    }
  }
  // A null result pointer is allowed and turns the call into a plain test for an installed
  // version.
  EXPECT_TRUE(GetInstalledVersion("Display", nullptr));
  // A run of digits too large to read is skipped for the next one.
  SetUninstallValues(w32::HKEY_LOCAL_MACHINE, "Big", {{"DisplayName", "Tool 99999 then 2.5"}}, {});
  // 99999 is above the 65535 a part can hold, so the search goes on to 2.5.
  VersionQuad v;
  ASSERT_TRUE(GetInstalledVersion("Big", &v));
  EXPECT_EQ(v, (VersionQuad{2, 5, 0, 0}));
}

// Starts the machine program "child" that ends with `code` once the event named `go` is set
// (the child is a process of its own: it opens the event by name).
w32::HANDLE StartChild(uint32_t code, const char* go) {
  // A null `go` becomes an empty name, which lets the child end at once. The lambda captures by
  // value because the program may run after this function has returned.
  std::string name = go ? go : "";
  w32::RegisterProgram("child.exe", [code, name](const std::string&, const std::string&) -> w32::DWORD {
    if (!name.empty()) {
      w32::HANDLE event = w32::OpenEventA(w32::SYNCHRONIZE, w32::FALSE, name.c_str());
      w32::WaitForSingleObject(event, w32::INFINITE);
      w32::CloseHandle(event);
    }
    return code;
  });
  w32::PROCESS_INFORMATION pi{};
  EXPECT_TRUE(ShimCreateProcess("child.exe", nullptr, &pi));
  // The process handle passes to the caller, who must close it.
  return pi.hProcess;
}

TEST_F(MachineTest, WaitForProcessDetectsRestarts) {
  // 3010 and 1641 are the Windows Installer's restart codes, and 0x70669 carries 1641 (0x669) in
  // its low half. 1603 is a failure but not a restart, so with a slot it just returns 0.
  struct Case {
    uint32_t code;
    int result;
  } cases[] = {{0, 0}, {3010, 1}, {1641, 1}, {0x70669, 1}, {1603, 0}};
  for (const Case& c : cases) {
    w32::HANDLE p = StartChild(c.code, nullptr);
    // The odd starting value shows that the exit code is written even when it is 0.
    uint32_t slot = 12345;
    EXPECT_EQ(WaitForProcess(p, nullptr, false, &slot), c.result) << c.code;
    EXPECT_EQ(slot, c.code);
    w32::CloseHandle(p);
  }
  // Without a slot a failing child ends the run with its code.
  w32::HANDLE p = StartChild(1603, nullptr);
  try {
    WaitForProcess(p, nullptr, false, nullptr);
    ADD_FAILURE() << "no exit code thrown";
  } catch (const ProcessExitCode& e) {
    EXPECT_EQ(e.code, 1603u);
  }
  w32::CloseHandle(p);

  // The shutdown notice ends the wait as a restart while the child still runs.
  w32::HANDLE go = w32::CreateEventA(nullptr, w32::TRUE, w32::FALSE, "child-go");
  // Manual-reset and signalled from the start, so the notice stays set through several waits until
  // ResetEvent below.
  w32::HANDLE notice = w32::CreateEventA(nullptr, w32::TRUE, w32::TRUE, nullptr);
  p = StartChild(0, "child-go");
  EXPECT_EQ(WaitForProcess(p, notice, false, nullptr), 1);
  // The child is released and waited for before the handles are closed, so it does not run on into
  // the later checks.
  w32::SetEvent(go);
  w32::WaitForSingleObject(p, w32::INFINITE);
  w32::CloseHandle(p);

  // Without a process the slot carries the wait result; the five-second check waits on the
  // clock for the notice.
  uint32_t waited = 1;
  EXPECT_EQ(WaitForProcess(nullptr, nullptr, false, &waited), 1);
  waited = 0;
  EXPECT_EQ(WaitForProcess(nullptr, notice, true, &waited), 1);
  w32::ResetEvent(notice);
  // A virtual clock lets the five seconds pass without the test really waiting for them.
  platform::VirtualClock clock;
  {
    platform::ScopedClock scoped(clock);
    // The wait below blocks this thread, so another one moves the clock. It first waits until
    // somebody is waiting on the clock; advancing earlier would use up the five seconds before the
    // wait began.
    std::thread advance([&] {
      while (clock.Waiters() == 0) std::this_thread::yield();
      clock.Advance(5000);
    });
    EXPECT_EQ(WaitForProcess(nullptr, notice, true, &waited), 0);
    advance.join();
  }
  w32::CloseHandle(go);
  w32::CloseHandle(notice);
  w32::UnregisterProgram("child.exe");
}

TEST_F(MachineTest, TemporaryFoldersAreMadeAndRemoved) {
  std::string folder;
  ASSERT_TRUE(MakeTempFolder(&folder));
  EXPECT_EQ(folder.back(), '\\');
  std::string host = folder;
  // The returned name uses backslashes, while the host's file functions used below want slashes.
  for (char& c : host)
    if (c == '\\') c = '/';
  ASSERT_TRUE(fs::is_directory(host));
  // The name ends in a slash, so parent_path() only drops that slash and filename() then gives the
  // folder itself.
  EXPECT_EQ(fs::path(host).parent_path().filename().string().rfind("QIES", 0), 0u);
  WriteHostFile(fs::path(host) / "setup.exe", "x");
  WriteHostFile(fs::path(host) / "SETUP.INI", "y");
  // Nested folders and a file without an extension make sure that the removal recurses and is not
  // limited to names with a dot.
  fs::create_directories(fs::path(host) / "sub" / "deeper");
  WriteHostFile(fs::path(host) / "sub" / "deeper" / "file", "z");
  WriteHostFile(fs::path(host) / "sub" / "noext", "z");
  // A read-only file refuses deletion until its attribute is cleared, so the removal must do that
  // too.
  ASSERT_TRUE(w32::SetFileAttributesA((folder + "setup.exe").c_str(), w32::FILE_ATTRIBUTE_READONLY));
  DeleteFolderTree(folder);
  EXPECT_FALSE(fs::exists(host));
  // Nothing was put off to the next restart: the tree was really deleted now.
  EXPECT_TRUE(w32::PendingFileRenameOperations().empty());
}

TEST_F(MachineTest, DeletionAtTheNextRestart) {
  std::string path = (root_ / "busy.dll").string();
  WriteHostFile(path, "x");
  LogForDeletion(path);
  auto pending = w32::PendingFileRenameOperations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].first, "\\??\\" + path);
  EXPECT_EQ(pending[0].second, "");
}

// Not a MachineTest, because the kernel has to be started with a Windows 98 version for
// LogForDeletion to choose this path. The request is a NUL=path line in [Rename]; existing lines
// and comments must survive.
TEST(Deletion, OnWindows9xTheRenameSectionOfWininitIsUsed) {
  platform::nt::KernelConfig config;
  config.version = {4, 10, 2222, 1, ""};
  std::string error;
  auto kernel = platform::nt::Kernel::Start(config, &error);
  ASSERT_TRUE(kernel) << error;
  fs::path root = testing::TestFolder("setup-utils");
  {
    testing::ScopedMachineFolders folders(root);
    ASSERT_TRUE(IsWindows9x());
    std::string path = (root / "busy.dll").string();
    WriteHostFile(path, "x");
    WriteHostFile(root / "WINDOWS" / "WININIT.INI", "; kept\r\n[Rename]\r\nNUL=C:\\OLD.TMP\r\n");
    LogForDeletion(path);
    EXPECT_EQ(ReadHostFile(root / "WINDOWS" / "WININIT.INI"),
              "; kept\r\n[Rename]\r\nNUL=C:\\OLD.TMP\r\nNUL=" + path + "\r\n");
    // With the file gone, the call has to create it together with the section header.
    fs::remove(root / "WINDOWS" / "WININIT.INI");
    LogForDeletion(path);
    EXPECT_EQ(ReadHostFile(root / "WINDOWS" / "WININIT.INI"), "[Rename]\r\nNUL=" + path + "\r\n");
    EXPECT_TRUE(w32::PendingFileRenameOperations().empty());
  }
  kernel->Shutdown();
}

TEST(Privileges, ShutdownPrivilegeAndInstallRights) {
  EXPECT_TRUE(EnableShutdownPrivilege());
  EXPECT_TRUE(CheckPrivileges());
  // Takes away both administrator rights and privileges from the process token, which is shared
  // state: the default token is put back below so that later tests are not affected.
  w32::ProcessToken user;
  user.administrator = false;
  user.privileges.clear();
  w32::SetProcessToken(user);
  EXPECT_FALSE(EnableShutdownPrivilege());
  EXPECT_FALSE(CheckPrivileges());
  w32::SetProcessToken(w32::ProcessToken{});
  EXPECT_EQ(GetProcAddressByName("", "CreateFileW"), nullptr);
  EXPECT_EQ(GetProcAddressByName("KERNEL32.DLL", ""), nullptr);
  EXPECT_EQ(GetProcAddressByName("NOSUCH.DLL", "X"), nullptr);
  // A full path is accepted as well as a bare module name.
  EXPECT_NE(GetProcAddressByName("C:\\WINDOWS\\SYSTEM32\\KERNEL32.DLL", "CreateFileW"), nullptr);
}

TEST(Shim, TextsRoundTripThroughTheSystemCodePages) {
  fs::path root = testing::TestFolder("setup-shim");
  testing::ScopedMachineFolders folders(root);
  EXPECT_TRUE(IsWindowsNT());
  EXPECT_FALSE(IsWindows9x());
  EXPECT_EQ(GetUserAnsiCodePage(), 1252u);
  EXPECT_EQ(GetSystemOemCodePage(), 437u);

  // A program folder with a non-ASCII name: the name read back opens the same file.
  fs::path dir = root / "Programme f\xC3\xBCr Tests";
  fs::create_directories(dir);
  WriteHostFile(dir / "setup.exe", "program");
  // The host works with UTF-8 names, whereas the shim hands out bytes in code page 437. The same
  // letter is C3 BC in the first and 81 in the second.
  w32::SetProgramPath((dir / "setup.exe").string());
  char module[w32::MAX_PATH];
  ASSERT_GT(ShimGetModuleFileName(nullptr, module, sizeof module), 0u);
  EXPECT_NE(std::string(module).find("f\x81r"), std::string::npos);  // OEM code page 437
  // The bytes just read are passed back unchanged, which works only if both shim calls use the
  // same code page.
  w32::HANDLE h = ShimCreateFile(module, w32::GENERIC_READ, w32::FILE_SHARE_READ, nullptr, w32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, w32::INVALID_HANDLE_VALUE);
  char buf[16] = {};
  w32::DWORD n = 0;
  w32::ReadFile(h, buf, sizeof buf, &n, nullptr);
  EXPECT_EQ(std::string(buf, n), "program");
  w32::CloseHandle(h);
  w32::SetProgramPath("");

  // Files, folders and listings through the shim.
  std::string temp;
  ASSERT_TRUE(ShimGetTempPath(&temp));
  EXPECT_EQ(temp, (root / "TEMP").string() + "/");
  // The literal is split after \x81 because a hex escape takes all hex digits that follow, and
  // "be" would be read as part of it.
  std::string sub = temp + "\x81" "ber";
  EXPECT_TRUE(ShimCreateDirectory(sub.c_str(), nullptr));
  EXPECT_TRUE(fs::is_directory(root / "TEMP" / "\xC3\xBC" "ber"));
  std::string file = sub + "\\a.txt";
  h = ShimCreateFile(file.c_str(), w32::GENERIC_WRITE, 0, nullptr, w32::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, w32::INVALID_HANDLE_VALUE);
  w32::CloseHandle(h);
  EXPECT_TRUE(ShimCopyFile(file.c_str(), (sub + "\\b.txt").c_str(), w32::TRUE));
  // The last argument forbids overwriting, so the same copy fails the second time.
  EXPECT_FALSE(ShimCopyFile(file.c_str(), (sub + "\\b.txt").c_str(), w32::TRUE));
  EXPECT_TRUE(ShimMoveFileEx((sub + "\\b.txt").c_str(), (sub + "\\c.txt").c_str(), 0));
  w32::WIN32_FIND_DATAA data;
  h = ShimFindFirstFile((temp + "*").c_str(), &data);
  ASSERT_NE(h, w32::INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  do {
    // Skips the "." and ".." entries of the listing.
    if (data.cFileName[0] != '.') names.push_back(data.cFileName);
  } while (ShimFindNextFile(h, &data));
  w32::FindClose(h);
  EXPECT_EQ(names, std::vector<std::string>{"\x81" "ber"});
  std::string short_path;
  EXPECT_TRUE(ShimGetShortPathName(file.c_str(), &short_path));
  EXPECT_EQ(short_path, file);
  std::string temp_file;
  // A number of 0 lets the system pick a free name and create the file, which is why it has to be
  // deleted below.
  EXPECT_NE(ShimGetTempFileName(sub.c_str(), "QIE", 0, &temp_file), 0u);
  EXPECT_EQ(temp_file.rfind(sub + "\\QIE", 0), 0u);
  EXPECT_TRUE(ShimSetFileAttributes(file.c_str(), w32::FILE_ATTRIBUTE_READONLY));
  // The file was just made read-only and must still go; the folder can be removed only after its
  // files.
  EXPECT_TRUE(ShimDeleteFile(file.c_str()));
  EXPECT_TRUE(ShimDeleteFile((sub + "\\c.txt").c_str()));
  EXPECT_TRUE(ShimDeleteFile(temp_file.c_str()));
  EXPECT_TRUE(ShimRemoveDirectory(sub.c_str()));
  EXPECT_FALSE(fs::exists(root / "TEMP" / "\xC3\xBC" "ber"));
  std::string windows;
  ASSERT_TRUE(ShimGetWindowsDirectory(&windows));
  EXPECT_EQ(windows, (root / "WINDOWS").string());
  w32::SetSpecialFolder(w32::CSIDL_STARTUP, (root / "Startup").string());
  w32::ITEMIDLIST* list = nullptr;
  ASSERT_EQ(w32::SHGetSpecialFolderLocation(nullptr, w32::CSIDL_STARTUP, &list), 0);
  std::string startup;
  EXPECT_TRUE(ShimSHGetPathFromIDList(list, &startup));
  EXPECT_EQ(startup, (root / "Startup").string());
  w32::ILFree(list);
}

TEST(Shim, CommandLineIsKeptAndProcessesRetryWithTheAnsiCodePage) {
  fs::path root = testing::TestFolder("setup-shim");
  testing::ScopedMachineFolders folders(root);
  w32::SetCommandLineA("setup.exe /qb");
  // The first text read is kept, so later changes to the process's command line do not reach the
  // callers.
  EXPECT_STREQ(ShimGetCommandLine(), "setup.exe /qb");
  w32::SetCommandLineA("changed later");
  EXPECT_STREQ(ShimGetCommandLine(), "setup.exe /qb");

  // A program whose name differs between the OEM and the ANSI reading of the same bytes: the
  // second attempt, with the ANSI code page, starts it.
  std::string started;
  w32::RegisterProgram("caf\xC3\xA9.exe", [&](const std::string& line, const std::string&) -> w32::DWORD {
    started = line;
    return 7;
  });
  w32::PROCESS_INFORMATION pi{};
  ASSERT_TRUE(ShimCreateProcess("caf\xE9.exe /x", nullptr, &pi));  // 0xE9: "é" in 1252, "Θ" in 437
  w32::WaitForSingleObject(pi.hProcess, w32::INFINITE);
  w32::DWORD code = 0;
  w32::GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 7u);
  // The program receives the line as converted by the attempt that succeeded.
  EXPECT_EQ(started, "caf\xC3\xA9.exe /x");
  w32::CloseHandle(pi.hProcess);
  w32::UnregisterProgram("caf\xC3\xA9.exe");
  EXPECT_FALSE(ShimCreateProcess("missing-program.exe", nullptr, &pi));
}

}  // namespace
}  // namespace setup
