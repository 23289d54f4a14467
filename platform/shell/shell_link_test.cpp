// The link object's shortcut files: written and read back in both forms, and what is not a
// whole shortcut refused.
#include "platform/shell/shell_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/core/fuzz_seed.h"

namespace platform::shell {
namespace {

TEST(ShellLink, AShortcutIsSavedAndLoadedWithItsThreeFields) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  const std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") / "shell_link";
  std::filesystem::create_directories(dir);
  // The name joins the host's directory to the file with a backslash, while the stream below opens
  // dir / "setup.lnk", so Save must treat the backslash as a separator.
  const std::u16string file = u"" + std::u16string(dir.u16string()) + u"\\setup.lnk";
  ShellLink link;
  ASSERT_EQ(link.SetPathW(u"C:\\TEMP\\QIES0001\\SETUP.EXE"), 0);
  ASSERT_EQ(link.SetArguments("/qn /~"), 0);
  ASSERT_EQ(link.SetDescription("C:\\SRC\\SETUP.INI.Intermediate.2"), 0);
  EXPECT_NE(link.Resolve(nullptr, 2), 0);  // neither loaded nor saved yet
  ASSERT_EQ(link.Save(file.c_str(), true), 0);
  ShellLink read;
  ASSERT_EQ(read.Load(file.c_str()), 0);
  EXPECT_EQ(read.Resolve(nullptr, 2), 0);
  char path[260], arguments[260], description[8];
  ASSERT_EQ(read.GetPath(path, sizeof path), 0);
  ASSERT_EQ(read.GetArguments(arguments, sizeof arguments), 0);
  ASSERT_EQ(read.GetDescription(description, sizeof description), 0);
  EXPECT_STREQ(path, "C:\\TEMP\\QIES0001\\SETUP.EXE");
  EXPECT_STREQ(arguments, "/qn /~");
  EXPECT_STREQ(description, "C:\\SRC\\");  // cut to the buffer
  std::ifstream in(dir / "setup.lnk", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::testing::SaveFuzzSeed("shell_link_fuzz", bytes);
  std::filesystem::remove_all(dir);
}

TEST(ShellLink, BytesThatAreNoWholeShortcutAreRefused) {
  const std::string good = EncodeShortcut({u"a.exe", u"/x", u"m"});
  ShortcutFields fields;
  ASSERT_TRUE(DecodeShortcut(good, &fields));
  EXPECT_EQ(fields.arguments, u"/x");
  // Each proper prefix, from no bytes at all to one byte short, must fail, so a file that ends
  // inside a field is refused.
  for (size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(DecodeShortcut(good.substr(0, cut), &fields)) << cut;
  // One byte after a whole shortcut must also fail, because the reader has to use up its input
  // exactly.
  EXPECT_FALSE(DecodeShortcut(good + "x", &fields));
  std::string huge = good;
  // Read low byte first, bytes 8 to 11 become 0x7FFFFFFF, so the count must be checked against the
  // bytes left before it sizes anything.
  huge[8] = '\xff';
  huge[9] = '\xff';
  huge[10] = '\xff';
  huge[11] = '\x7f';  // a count far past the file's end
  EXPECT_FALSE(DecodeShortcut(huge, &fields));
  ShellLink link;
  EXPECT_NE(link.Load(u"/nonexistent/folder/x.lnk"), 0);
}

}  // namespace
}  // namespace platform::shell
