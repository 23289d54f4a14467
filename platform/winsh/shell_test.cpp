// Tests of winsh's commands over vynnifs and an in-memory formatter on drive X:.
#include "platform/winsh/shell.h"
#include "platform/winsh/shell_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/nt5/nt5_test_support.h"
#include "platform/win32/win32.h"

namespace platform::winsh {
namespace {

using host::nt5::testing::Nt5Test;

using testing::Result;
using testing::RunWinsh;

// Runs shell commands in the test's own process and checks each from both sides: the exit code and
// printed text that come back in a Result, and the bytes that end up on the volume behind fmt_ or
// in the host directory dir_. Every fixture test gets a fresh dir_, removed again afterwards.
// Within a test the commands share one volume, so later steps rely on what earlier ones left
// there. The usage test stands outside the fixture because it needs neither drive nor directory.
class WinshTest : public Nt5Test {
 protected:
  void SetUp() override {
    Nt5Test::SetUp();
    char tmpl[] = "/tmp/winsh_testXXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
    // array and is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Undoes SetUp in reverse: handles still open go first, while the base fixture is up, and its
    // TearDown comes last.
    platform::win32::CloseAllHandles();
    std::string cmd = "rm -rf " + dir_;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    Nt5Test::TearDown();
  }
  Result Run(std::vector<std::string> args) { return RunWinsh(std::move(args)); }
  std::string HostFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Inserting an empty file sets failbit on ss and leaves `in` good, so an empty file gives ""
    // and only one that did not open gives "<missing>".
    return in ? ss.str() : "<missing>";
  }
  std::string dir_;
};

TEST_F(WinshTest, CopiesBothWaysByteForByte) {
  std::string data(200000, '\0');
  // i * 31 alone repeats every 256 bytes; the i / 7 term shifts each repeat, so misplaced blocks
  // show. Byte 0 is 0, byte 256 is 36 and byte 4096 is 73.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
  std::ofstream(dir_ + "/src.bin", std::ios::binary) << data;
  fmt_.AddDir(u"d");
  Result r = Run({"copy", dir_ + "/src.bin", "X:\\d"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "        1 file(s) copied.\n");
  EXPECT_EQ(fmt_.Content(u"d\\src.bin"), data);
  r = Run({"copy", "X:\\d\\src.bin", dir_ + "/back.bin"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(HostFile("back.bin"), data);
  // Onto an existing file the copy replaces it.
  fmt_.AddFile(u"d\\small", "0123456789");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the copy reads it.
  std::ofstream(dir_ + "/s", std::ios::binary) << "abc";
  EXPECT_EQ(Run({"copy", dir_ + "/s", "X:\\d\\small"}).code, 0);
  // Three bytes over ten: had the old length survived, the content would end in "3456789".
  EXPECT_EQ(fmt_.Content(u"d\\small"), "abc");
}

TEST_F(WinshTest, CommandsAndTheirErrors) {
  fmt_.AddFile(u"a.txt", "hello\n");
  fmt_.AddDir(u"full");
  fmt_.AddFile(u"full\\x", "x");
  // The rows run in order on one volume and build on each other: the second md needs the first,
  // the rows with b.txt need the ren before them, and x can be deleted only after rd has found
  // full not empty. A new row must fit the state at its place.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // null: not checked
    const char* err;
  } cases[] = {
      {{"type", "X:\\a.txt"}, 0, "hello\n", ""},
      {{"type", "X:\\none"}, 1, "", "The system cannot find the file specified.\n"},
      {{"type", "X:\\nodir\\f"}, 1, "", "The system cannot find the file specified.\n"},
      {{"md", "X:\\new"}, 0, "", ""},
      {{"md", "X:\\new"}, 1, "", "A subdirectory or file X:\\new already exists.\n"},
      {{"rd", "X:\\full"}, 1, "", "The directory is not empty.\n"},
      {{"rd", "X:\\new"}, 0, "", ""},
      {{"rd", "X:\\new"}, 1, "", "The system cannot find the path specified.\n"},
      {{"ren", "X:\\a.txt", "b.txt"}, 0, "", ""},
      {{"ren", "X:\\b.txt", "full"}, 1, "", "A duplicate file name exists, or the file\ncannot be found.\n"},
      {{"ren", "X:\\b.txt", "X:\\c.txt"}, 1, "",
       "The syntax of the command is incorrect.\n  usage: winsh ren FILE NEWNAME\n"},
      {{"del", "X:\\full"}, 1, "", "Access is denied.\n"},
      {{"del", "X:\\full\\x"}, 0, "", ""},
      {{"del", "X:\\full\\x"}, 1, "", "Could Not Find X:\\full\\x\n"},
      {{"copy", "X:\\none", "X:\\y"}, 1, "        0 file(s) copied.\n",
       "The system cannot find the file specified.\n"},
      {{"copy", "X:\\b.txt", "X:\\nodir\\y"}, 1, "        0 file(s) copied.\n",
       "The system cannot find the path specified.\n"},
      {{"vol", "X:"}, 0, " Volume in drive X is QUILLON\n Volume Serial Number is 1234-ABCD\n", ""},
      {{"dir", "X:\\*.none"}, 1, nullptr, "File Not Found\n"},
      {{"copy", "X:\\b.txt"}, 1, "", "The syntax of the command is incorrect.\n  usage: winsh copy SRC DST\n"},
      {{"frob"}, 1, "", "'frob' is not recognized as a winsh command.\n  winsh --help lists the commands\n"},
      {{"md", "/?"}, 0, "usage: winsh md DIR\n  makes a folder\n", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << line;
    // Only the standard output may go unchecked; the error text is compared in every row, so a
    // success must leave it empty.
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << line;
    }
    EXPECT_EQ(r.err, c.err) << line;
  }
  // The refused renames and the failed copy after the first ren must have left the file's bytes
  // and name alone.
  EXPECT_EQ(fmt_.Content(u"b.txt"), "hello\n");
  EXPECT_FALSE(fmt_.Has(u"a.txt"));
}

TEST_F(WinshTest, DirListsTheDirectory) {
  fmt_.AddDir(u"d");
  fmt_.AddFile(u"d\\one.txt", "12345");
  fmt_.AddFile(u"d\\two.txt", "123");
  fmt_.AddDir(u"d\\sub");
  Result r = Run({"dir", "X:\\d"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" Volume in drive X is QUILLON\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Directory of X:\\d\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    <DIR>          sub\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("                5 one.txt\n"), std::string::npos) << r.out;
  // 5 + 3 bytes in two files; the directory sub is not counted among them.
  EXPECT_NE(r.out.find("2 File(s)              8 bytes\n"), std::string::npos) << r.out;
  r = Run({"dir", "X:\\d\\t*"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("one.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("two.txt"), std::string::npos) << r.out;
  r = Run({"dir", "X:\\nodir"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "File Not Found\n");
}

// Names as the command shell takes them: X:name is in the drive's root, "." and ".." resolve,
// patterns copy the files they name to and from the drive,
// hidden and system files list only with /a, and a tree whose names would grow past MAX_PATH
// on the drive is refused before anything is made.
TEST_F(WinshTest, NamesPatternsAndHiddenFiles) {
  std::ofstream(dir_ + "/one.md") << "1";
  std::ofstream(dir_ + "/two.md") << "22";
  std::ofstream(dir_ + "/skip.txt") << "x";
  fmt_.AddDir(u"d");
  fmt_.AddFile(u"secret", "s", 0x02);  // hidden
  Result r = Run({"copy", dir_ + "/one.md", "X:plain.md"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fmt_.Content(u"plain.md"), "1");
  // Resolves step by step: into d, back to the root, into d again, stay there, which leaves
  // X:\d\two.md.
  r = Run({"copy", dir_ + "/two.md", "X:\\d\\..\\d\\.\\two.md"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fmt_.Content(u"d\\two.md"), "22");
  r = Run({"copy", dir_ + "/*.md", "X:\\d"});
  EXPECT_EQ(r.code, 0) << r.err;
  // With a pattern each copied file is named before the count; skip.txt does not match and must
  // not appear.
  EXPECT_EQ(r.out, dir_ + "/one.md\n" + dir_ + "/two.md\n        2 file(s) copied.\n");
  EXPECT_EQ(fmt_.Content(u"d\\one.md"), "1");
  // Two files match below, so the target has to be an existing directory.
  ASSERT_EQ(::mkdir((dir_ + "/back").c_str(), 0755), 0);
  r = Run({"copy", "X:\\d\\*.md", dir_ + "/back"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(HostFile("back/one.md"), "1");
  EXPECT_EQ(HostFile("back/two.md"), "22");
  r = Run({"copy", "X:\\d\\*.md", "X:\\single"});  // two files onto one name
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "The directory name is invalid.\n");
  r = Run({"copy", "X:\\*.none", dir_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "The system cannot find the file specified.\n");
  r = Run({"dir", "X:\\"});
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  r = Run({"dir", "/a", "X:"});
  EXPECT_NE(r.out.find(" secret\n"), std::string::npos) << r.out;
  // 25 levels of 10-character names: the deepest file would be 266 characters long.
  std::string deep = dir_ + "/deep";
  // "/directory" adds 10 characters a level: 7 for X:\deep, 250 for the levels and 9 for \leaf.txt
  // make 266, past MAX_PATH's 260.
  for (int i = 0; i < 25; ++i) deep += "/directory";
  ASSERT_EQ(std::system(("mkdir -p " + deep + " && echo x > " + deep + "/leaf.txt").c_str()), 0);
  r = Run({"copy", dir_ + "/deep", "X:\\"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "        0 file(s) copied.\n");
  // rfind with position 0 matches only at the start, so this checks how the message begins and
  // leaves the rest of the long path open.
  EXPECT_EQ(r.err.rfind("The filename or extension is too long.\n  X:\\deep\\directory\\", 0), 0u) << r.err;
  // Not even the top directory exists, so the length was checked before the first one was made.
  EXPECT_FALSE(fmt_.Has(u"deep"));
  EXPECT_EQ(Run({"type", "X:\\" + std::string(300, 'n')}).err, "The filename or extension is too long.\n");
}

TEST(WinshUsage, HelpListsTheCommandsWithoutAMachine) {
  for (const char* ask : {"--help", "help", "-h", "/?"}) {
    std::vector<std::string> words = {"winsh", ask};
    // The pointers lead into the strings of words, which must outlive argv and stay unchanged in
    // size.
    std::vector<char*> argv = {words[0].data(), words[1].data()};
    EXPECT_TRUE(AsksForUsage(2, argv.data()));
  }
  Result r = RunWinsh({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: winsh COMMAND [ARGUMENTS]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n  ren FILE NEWNAME  renames"), std::string::npos) << r.out;
  // Without a command the same usage counts as an error: it goes to the error stream with code 1,
  // whereas --help prints it to standard output with 0.
  r = RunWinsh({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("usage: winsh COMMAND", 0), 0u) << r.err;
}

}  // namespace
}  // namespace platform::winsh
