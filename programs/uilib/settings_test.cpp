// The shared UI library's settings over the registry and INI stand-ins: product values with the
// earlier maker's fallback, the scrambled OEM options file, registry lists and trees, texts,
// the message dialog and help.
#include "programs/uilib/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/display/display.h"
#include "platform/nt/kernel.h"
#include "platform/process/process.h"
#include "platform/win32/system.h"
#include "programs/uilib/registry_tree.h"
#include "programs/uilib/texts.h"

namespace uilib {
namespace {

namespace nt = platform::nt;
namespace w = platform::win32;
namespace u = platform::user;

// Every test starts with a newly started kernel and an empty folder tree named after the test,
// because the cases count on values and files being absent at first. InstallProduct adds the
// product when a case needs one.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Start gives a null pointer and fills in the error text when it fails, and the assertion then
    // ends the setup before any folder is touched.
    kernel_ = nt::Kernel::Start(nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir_ = std::filesystem::path(base ? base : "/tmp") /
           ("uilib-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Leftovers of an earlier run are deleted first. An old temporary file, for example, would
    // break the check that "temp" is empty after options were read.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "temp");
    std::filesystem::create_directories(dir_ / "windows");
    // The folders in force are kept so that TearDown can put them back. The first two entries both
    // name the test's "windows" folder, which is where the separators test puts its WIN.INI.
    saved_folders_ = w::GetSystemFolders();
    w::SetSystemFolders({(dir_ / "windows").string(), (dir_ / "windows").string(), (dir_ / "temp").string()});
  }
  void TearDown() override {
    w::SetSystemFolders(saved_folders_);
    // Handles are closed while the kernel still runs, and its shutdown comes last.
    w::CloseAllHandles();
    kernel_->Shutdown();
  }
  // The product folder (with its trailing separator) and a scrambled options file in it.
  void InstallProduct(const std::string& options) {
    // The separator at the end matters: ShowHelpTopic appends the help file's name directly to
    // this folder.
    std::string folder = dir_.string() + "/";
    // The size counts the terminating zero, as REG_SZ data should.
    ASSERT_TRUE(WriteMachineValue(kProductKey, "AppPath", w::REG_SZ, folder.c_str(), static_cast<DWORD>(folder.size() + 1)));
    // Binary mode keeps the scrambled bytes and the CR LF pairs as they are. Opening the stream
    // truncates the file, so a second call in the same test replaces the options.
    std::ofstream(dir_ / kOemOptionsFile, std::ios::binary) << ScrambleOemOptions(options);
  }

  std::unique_ptr<nt::Kernel> kernel_;
  std::filesystem::path dir_;
  w::SystemFolders saved_folders_;
};

TEST_F(SettingsTest, ProductValuesRoundTripWithTheEarlierKeyAsFallback) {
  // 7 is a marker: it must survive the failed read, which shows that the output is written on
  // success only.
  int value = 7;
  EXPECT_FALSE(ReadUserEnabled(&value));
  EXPECT_EQ(value, 7);  // untouched
  ASSERT_TRUE(WriteUserEnabled(1));
  ASSERT_TRUE(ReadUserEnabled(&value));
  EXPECT_EQ(value, 1);
  // Only the low byte counts, sign-extended.
  ASSERT_TRUE(WritePnpRebootPrompt(0x1FF));
  // 0x1FF keeps 0xFF as its low byte, and 0xFF taken as a signed byte is -1.
  ASSERT_TRUE(ReadPnpRebootPrompt(&value));
  EXPECT_EQ(value, -1);

  // A value only the earlier maker stored is read; writing goes under the product key only.
  uint32_t letter = 'F';
  // The letter is stored as a four-byte number, while the reader hands it back as a single char.
  ASSERT_TRUE(WriteUserValue(kEarlierProductKey, "DefaultDrive", w::REG_DWORD, &letter, 4));
  char drive = 0;
  ASSERT_TRUE(ReadDefaultDrive(&drive));
  EXPECT_EQ(drive, 'F');
  ASSERT_TRUE(WriteDefaultDrive('G'));
  // Both keys hold a letter by now, so getting 'G' shows that the product key wins over the
  // earlier one.
  ASSERT_TRUE(ReadDefaultDrive(&drive));
  EXPECT_EQ(drive, 'G');
  uint32_t earlier = 0;
  // The earlier key is read directly to prove that the write of 'G' left its 'F' alone.
  ASSERT_TRUE(ReadUserValue(kEarlierProductKey, "DefaultDrive", nullptr, &earlier, 4));
  EXPECT_EQ(earlier, static_cast<uint32_t>('F'));

  // "EnableDrtDm" missing under both keys: the caller's default is stored, the read fails.
  int drtdm = 1;
  EXPECT_FALSE(ReadEnableDrtDm(&drtdm));
  uint32_t stored = 0;
  ASSERT_TRUE(ReadMachineValue(kProductKey, "EnableDrtDm", nullptr, &stored, 4));
  EXPECT_EQ(stored, 1u);
  // Cleared first, so that the 1 found afterwards can come only from the default which the failed
  // read stored.
  drtdm = 0;
  ASSERT_TRUE(ReadEnableDrtDm(&drtdm));
  EXPECT_EQ(drtdm, 1);

  uint32_t first = 0;
  bool is_text = false;
  ASSERT_TRUE(WriteInstalledUser("alice"));
  // The installed user may be text or a number. For text the four bytes receive the first four
  // characters, here "alic" of "alice", and the flag tells the caller how to take them.
  ASSERT_TRUE(ReadInstalledUser(&first, &is_text));
  EXPECT_TRUE(is_text);
  EXPECT_EQ(std::memcmp(&first, "alic", 4), 0);
  ASSERT_TRUE(WriteNoSaveSettings(1));
  // This setting lives under the Explorer policy key of the machine, not under the product key.
  ASSERT_TRUE(ReadMachineValue(kExplorerPolicyKey, "NoSaveSettings", nullptr, &stored, 4));
  EXPECT_EQ(stored, 1u);
}

TEST_F(SettingsTest, OemOptionsAreReadFromTheScrambledFileInTheProductFolder) {
  // Without "AppPath" the file is looked for in the current folder.
  EXPECT_EQ(OemOptionsPath(), "pconfig.dcf");
  // This must run before InstallProduct: with no options file the full name is a fixed
  // placeholder, not an empty string.
  EXPECT_EQ(ProductFullName(), "{ No Pconfig }");

  InstallProduct("[All]\r\nFullName=Quillon Disc Writer\r\nName=Quillon\r\nPnpSupport=0\r\n[Preferences]\r\nDisplayDRTDM=1\r\n");
  EXPECT_NE(std::ifstream(dir_ / kOemOptionsFile).get(), '[');  // stored scrambled
  std::string value = "old";
  ASSERT_TRUE(ReadOemAllOption("FullName", &value));
  EXPECT_EQ(value, "Quillon Disc Writer");
  // A failed read empties the string instead of keeping what it held, here the full name from the
  // read before.
  EXPECT_FALSE(ReadOemAllOption("Missing", &value));
  EXPECT_EQ(value, "");
  // The section is an optional third argument; without it the read above found its key in [All].
  ASSERT_TRUE(ReadOemAllOption("DisplayDRTDM", &value, "Preferences"));
  EXPECT_EQ(value, "1");
  char name[8];
  // The name has 19 characters and needs 20 bytes with its terminator, so 8 bytes make the call
  // fail where a cut name might have been expected.
  EXPECT_FALSE(ReadProductFullName(name, sizeof name));  // does not fit
  char full[64];
  ASSERT_TRUE(ReadProductFullName(full, sizeof full));
  EXPECT_STREQ(full, "Quillon Disc Writer");

  OemFlag flag;
  bool on = false;
  // Query refuses to answer until Init has run, even though the file already exists.
  EXPECT_FALSE(flag.Query("Preferences", "DisplayDRTDM", &on));  // not ready
  flag.Init();
  ASSERT_TRUE(flag.Query("Preferences", "DisplayDRTDM", &on));
  EXPECT_TRUE(on);
  // The result says whether the flag could be read and the output says whether it is set, so
  // "PnpSupport=0" succeeds with false.
  ASSERT_TRUE(flag.Query("All", "PnpSupport", &on));
  EXPECT_FALSE(on);

  size_t size = 0;
  auto text = LoadOemOptionsText(OemOptionsPath(), &size);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text.get()).substr(0, 5), "[All]");
  // The reported size equals that of the stored file, so scrambling does not change the length.
  EXPECT_EQ(size, std::filesystem::file_size(dir_ / kOemOptionsFile));
  // The temporary plain copies are gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "temp"));
}

TEST_F(SettingsTest, OemOptionsFilesThatAreEmptyOrTooLargeReadAsAbsent) {
  struct Case {
    // The padding goes into a comment line, and the text around it takes 18 bytes. 0x8000 - 40
    // therefore makes a file of 32746 bytes, just under 0x8000 (32768), and 0x8000 makes one of
    // 32786, just over it.
    size_t padding;
    bool readable;
  } cases[] = {{0, true}, {0x8000 - 40, true}, {0x8000, false}};
  for (const Case& c : cases) {
    InstallProduct("[All]\r\nName=Q\r\n;" + std::string(c.padding, 'x') + "\r\n");
    std::string value;
    EXPECT_EQ(ReadOemAllOption("Name", &value), c.readable) << c.padding;
    // The size output may be null when the caller wants just the text.
    EXPECT_EQ(LoadOemOptionsText(OemOptionsPath(), nullptr) != nullptr, c.readable) << c.padding;
  }
  // An empty file is the other extreme: it opens, but no option can be found in it.
  InstallProduct("");
  std::string value;
  EXPECT_FALSE(ReadOemAllOption("Name", &value));
}

TEST_F(SettingsTest, MultiStringListsKeepEveryItemHoweverLong) {
  const char* key = "SYSTEM\\CurrentControlSet\\Control\\Class\\{test}";
  HKEY root = w::HKEY_LOCAL_MACHINE;
  // 150 long items: more than 100 items and more than 10000 bytes.
  std::vector<std::string> list;
  // An item has 87 to 89 characters, which makes 13240 in total before the terminators.
  for (int i = 0; i < 150; ++i) list.push_back("filter" + std::to_string(i) + std::string(80, 'x'));
  ASSERT_TRUE(RegistryWriteMultiString(key, "LowerFilters", list, root));
  // Setting an absent item to true adds it at the front, so the 150 items become 151 and "hydmcdb"
  // comes first.
  ASSERT_TRUE(RegistryMultiStringSet(key, "LowerFilters", "hydmcdb", true, root));
  std::vector<std::string> read;
  ASSERT_TRUE(RegistryReadMultiString(key, "LowerFilters", &read, root));
  ASSERT_EQ(read.size(), 151u);
  EXPECT_EQ(read.front(), "hydmcdb");
  EXPECT_EQ(read.back(), list.back());

  // Items match without regard to case, so the capital spelling counts as present and the call
  // still reports success.
  EXPECT_TRUE(RegistryMultiStringSet(key, "LowerFilters", "HYDMCDB", true, root));  // present already
  ASSERT_TRUE(RegistryMultiStringMoveLast(key, "LowerFilters", "hydmcdb", root));
  ASSERT_TRUE(RegistryReadMultiString(key, "LowerFilters", &read, root));
  EXPECT_EQ(read.back(), "hydmcdb");
  ASSERT_TRUE(RegistryMultiStringMoveFirst(key, "LowerFilters", "Hydmcdb", root));
  ASSERT_TRUE(RegistryMultiStringSet(key, "LowerFilters", "hydmcdb", false, root));
  ASSERT_TRUE(RegistryReadMultiString(key, "LowerFilters", &read, root));
  // The item went to the end, back to the front and out again. Equality with the original list
  // shows that the moves kept the other items in order.
  EXPECT_EQ(read, list);
  // Remove fails when the item is absent, but Set with false succeeds, because the state it asks
  // for already holds.
  EXPECT_FALSE(RegistryMultiStringRemove(key, "LowerFilters", "hydmcdb", root));
  EXPECT_TRUE(RegistryMultiStringSet(key, "LowerFilters", "hydmcdb", false, root));  // nothing to change

  // An empty list deletes the value; a new list starts from nothing.
  ASSERT_TRUE(RegistryWriteMultiString(key, "LowerFilters", {"", ""}, root));
  EXPECT_FALSE(RegistryReadMultiString(key, "LowerFilters", &read, root));
  ASSERT_TRUE(RegistryMultiStringSet(key, "UpperFilters", "a", true, root));
  ASSERT_TRUE(RegistryReadMultiString(key, "UpperFilters", &read, root));
  EXPECT_EQ(read, std::vector<std::string>{"a"});
}

// The class name a key was created with.
std::string KeyClass(HKEY root, const char* subkey) {
  HKEY key;
  if (w::RegOpenKeyExA(root, subkey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return "<missing>";
  char text[64] = {};
  // On input the size is that of the buffer; on return it is the length without the terminator,
  // which is why it can build the string directly.
  DWORD size = sizeof text;
  w::LONG r = w::RegQueryInfoKeyA(key, text, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
  w::RegCloseKey(key);
  return r == w::ERROR_SUCCESS ? std::string(text, size) : "<error>";
}

TEST_F(SettingsTest, TreesAreCopiedMovedAndDeletedWhole) {
  HKEY root = w::HKEY_CURRENT_USER;
  // Keys with class names: the copies take them.
  for (const char* subkey : {"Src", "Src\\A"}) {
    HKEY made;
    // An array and not a literal, because the class parameter is a pointer to non-const char.
    char key_class[] = "Burning Settings";
    ASSERT_EQ(w::RegCreateKeyExA(root, subkey, 0, key_class, w::REG_OPTION_NON_VOLATILE, w::KEY_ALL_ACCESS,
                                 nullptr, &made, nullptr),
              w::ERROR_SUCCESS);
    w::RegCloseKey(made);
  }
  ASSERT_TRUE(RegistryWriteDword("Src\\A", "One", 1, root));
  // Writing the value creates "B" on the way without a class, so its copy is expected to have an
  // empty one.
  ASSERT_TRUE(RegistryWriteString("Src\\A\\B", "Two", "two", root));
  ASSERT_TRUE(RegistryWriteString("Src", "Empty", nullptr, root));
  // This key exists only in the destination, to show that a copy replaces the tree and does not
  // merge into it.
  ASSERT_TRUE(RegistryWriteDword("Dst\\Old", "Stale", 9, root));
  // The destination comes before the source, in the copy and in the move alike.
  ASSERT_TRUE(RegistryCopyTree(root, "Dst", root, "Src"));
  uint32_t one = 0;
  EXPECT_TRUE(RegistryReadDword("Dst\\A", "One", &one, root));
  EXPECT_EQ(one, 1u);
  std::string two;
  EXPECT_TRUE(RegistryReadString("Dst\\A\\B", "Two", &two, root));
  EXPECT_EQ(two, "two");
  EXPECT_FALSE(RegistryKeyExists("Dst\\Old", root));            // the old destination was replaced
  EXPECT_EQ(KeyClass(root, "Dst"), "Burning Settings");
  EXPECT_EQ(KeyClass(root, "Dst\\A"), "Burning Settings");
  EXPECT_EQ(KeyClass(root, "Dst\\A\\B"), "");

  ASSERT_TRUE(RegistryMoveTree(root, "Moved", root, "Dst"));
  EXPECT_FALSE(RegistryKeyExists("Dst", root));
  EXPECT_TRUE(RegistryKeyExists("Moved\\A\\B", root));
  EXPECT_EQ(KeyClass(root, "Moved\\A"), "Burning Settings");
  // The value was moved, but it is text, and the DWORD reader rejects the wrong type.
  EXPECT_FALSE(RegistryReadDword("Moved\\A\\B", "Two", &one, root));  // not a DWORD
  EXPECT_FALSE(RegistryCopyTree(root, "X", root, "Missing"));
  // A failed copy must not leave an empty destination key behind.
  EXPECT_FALSE(RegistryKeyExists("X", root));
}

TEST_F(SettingsTest, TextsAndNumbers) {
  char small[6];
  LoadText(4999, small, sizeof small);
  // Six bytes hold five characters of the "<missing string>" text and the terminator.
  EXPECT_STREQ(small, "<miss");
  EXPECT_EQ(LoadText(5031), "KB");
  EXPECT_EQ(FormatThousands(0), "0");
  EXPECT_EQ(FormatThousands(999), "999");
  EXPECT_EQ(FormatThousands(1234567), "1,234,567");
  EXPECT_EQ(FormatTimeText(3 * 3600 + 4 * 60 + 5), "3:04:05");
  std::string text = "Format ?: - ?:";
  EXPECT_TRUE(InsertDriveLetter(&text, 'E'));
  EXPECT_EQ(text, "Format ?: - E:");
  // The text still has its first '?', so this failure comes from the letter 0 and not from a
  // missing place.
  EXPECT_FALSE(InsertDriveLetter(&text, 0));
  std::string menu = "&Make compatible...";
  StripMenuChars(&menu);
  EXPECT_EQ(menu, "Makecompatible");
  EXPECT_EQ(FormatInsert2("%1 on %2: 100%%", "Quillon", "E"), "Quillon on E: 100%");

  // The user's separators come from WIN.INI, read once per process: a new process sees them.
  std::ofstream(dir_ / "windows" / "WIN.INI") << "[intl]\r\nsThousand=.\r\nsTime=.\r\n";
  auto other = platform::process::Create({"test.exe", "test.exe", "", std::nullopt});
  // From here on the thread belongs to the new process, whose separators have not been read yet.
  // The process before it has already settled on the defaults.
  platform::process::ScopedAttach attach(other);
  EXPECT_EQ(FormatThousands(1234567), "1.234.567");
  EXPECT_EQ(FormatTimeText(59), "0.00.59");
}

std::string g_help_file;
// ShowHelpTopic calls this through a cast pointer, so the signature must match the type declared
// there. A plain function cannot capture anything, hence the global for the file name.
u::Hwnd FakeHtmlHelp(u::Hwnd, const char* file, uint32_t command, uintptr_t) {
  g_help_file = file;
  EXPECT_EQ(command, 0u);
  return 0;
}

TEST_F(SettingsTest, HelpOpensTheTopicOfTheContextId) {
  InstallProduct("[All]\r\nFullName=Quillon\r\n");
  const char version[] = "6.0";
  // Without this value ShowHelpTopic shows a message box and returns before it looks for HTML
  // Help.
  ASSERT_TRUE(WriteMachineValue("SOFTWARE\\Microsoft\\Internet Explorer", "Version", w::REG_SZ, version, sizeof version));
  g_help_file.clear();
  ShowHelpTopic(0, 1052);  // no HTML Help installed: nothing happens
  EXPECT_EQ(g_help_file, "");
  w::RegisterModule("hhctrl.ocx", {{"HtmlHelpA", reinterpret_cast<w::FARPROC>(&FakeHtmlHelp)}});
  ShowHelpTopic(0, 1052);
  EXPECT_EQ(g_help_file, dir_.string() + "/qzoum.chm::/qzoum_using4.html>Mainwin");
  ShowHelpTopic(0, 0);
  // Context 0 adds no topic, so the bare file name is passed.
  EXPECT_EQ(g_help_file, dir_.string() + "/qzoum.chm");
  w::UnregisterModule("hhctrl.ocx");
}

TEST_F(SettingsTest, MessageDialogAnswersWhetherYesWasChosen) {
  InstallProduct("[All]\r\nFullName=Quillon\r\n");
  for (const char* answer : {"Yes", "No"}) {
    std::promise<bool> result;
    // The dialog is modal and blocks its caller, so the program runs in a thread of its own while
    // this thread plays the user.
    std::thread program([&] {
      platform::process::ScopedAttach attach(platform::process::Create({"vynwcmd.exe", "vynwcmd.exe", "", std::nullopt}));
      result.set_value(ShowMessageDialog(0, 3016, 5035, 'E'));
    });
    platform::display::ScriptedUser person;
    // The dialog is found by its caption. "Quillon" has no '?', so the drive letter 'E' changes
    // nothing in it.
    u::Hwnd dialog = person.WaitForWindow("Quillon");
    ASSERT_NE(dialog, 0u);
    EXPECT_EQ(u::GetDlgItemText(dialog, 2063), LoadText(5035));
    EXPECT_TRUE(person.ClickCaption(answer));
    // The thread uses variables of this loop pass by reference and must end before they go.
    program.join();
    EXPECT_EQ(result.get_future().get(), std::string(answer) == "Yes");
  }
}

}  // namespace
}  // namespace uilib
