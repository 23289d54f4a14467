// winsh in the booted machine: the system's drivers with vynnifs on the drive letters, the UDF
// formatters on emulated drives holding discs that mkudffs made. Files and trees go onto the
// disc and back byte for byte, and what one boot did is there in the next.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/system_test_support.h"
#include "platform/win32/win32.h"
#include "platform/winsh/session.h"
#include "platform/winsh/shell.h"
#include "platform/winsh/shell_test_support.h"

namespace platform::winsh {
namespace {

namespace fs = std::filesystem;

using testing::Result;
using testing::RunWinsh;


std::string ReadHostFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteHostFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Every file and directory below `root` by relative path: "<dir>", or the file's size and a
// hash of its bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    std::string bytes = e.is_directory() ? "" : ReadHostFile(e.path());
    tree[rel] = e.is_directory() ? "<dir>"
                                 : std::to_string(bytes.size()) + " bytes, hash " +
                                       std::to_string(std::hash<std::string>{}(bytes));
  }
  return tree;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 7 + seed) & 0xFF);
  return data;
}

class WinshSystemTest : public console::testing::SystemTest {
 protected:
  void TearDown() override {
    platform::win32::CloseAllHandles();
    SystemTest::TearDown();
  }
  // Makes the disc with mkudffs; false (the test skipped) when mkudffs cannot run.
  bool MakeDisc(const std::string& options) {
    image_ = dir_ / "disc.img";
    std::string command = "mkudffs " + options + " --new-file " + image_.string() +
                          " 8192 >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  // A new boot of the machine with the disc in drive X:, its medium mounted as winsh does.
  void Reboot(const std::string& kind) {
    platform::win32::CloseAllHandles();
    Shutdown();
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + kind + "\nImage=" + image_.string() + "\n"));
    MountMachineDrives();
  }
  Result Run(std::vector<std::string> args) { return RunWinsh(std::move(args)); }
  // Runs a command that must succeed.
  std::string Ok(std::vector<std::string> args) {
    Result r = Run(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.code, 0) << line << "\n" << r.out << r.err;
    return r.out;
  }
  fs::path image_;
};

struct Disc {
  const char* name;
  const char* options;  // mkudffs
  const char* kind;     // the emulated drive's medium
};

class WinshOnDisc : public WinshSystemTest, public ::testing::WithParamInterface<Disc> {};

// Three boots on one disc: the first copies a file and a tree on, the second renames, makes
// and removes and deletes, and copies the tree back; the third finds all of it and copies
// everything back byte for byte.
TEST_P(WinshOnDisc, FilesAndTreesSurviveNewBoots) {
  const Disc& disc = GetParam();
  if (!MakeDisc(disc.options)) GTEST_SKIP() << "cannot run mkudffs " << disc.options;
  const std::string big = Pattern(300000, 1);
  WriteHostFile(dir_ / "big.bin", big);
  const fs::path tree = dir_ / "tree";
  WriteHostFile(tree / "a.txt", "alpha\n");
  WriteHostFile(tree / "empty", "");
  WriteHostFile(tree / "sub" / "b.bin", Pattern(70000, 2));
  WriteHostFile(tree / "sub" / "gone.txt", "to be deleted\n");
  WriteHostFile(tree / "sub" / "deeper" / "c.txt", Pattern(5000, 3));
  fs::create_directories(tree / "hollow");
  std::map<std::string, std::string> want = Tree(tree);

  ASSERT_NO_FATAL_FAILURE(Reboot(disc.kind));
  Ok({"md", "X:\\d"});
  EXPECT_EQ(Ok({"copy", (dir_ / "big.bin").string(), "X:\\d"}), "        1 file(s) copied.\n");
  EXPECT_EQ(Ok({"copy", tree.string(), "X:\\"}), "        5 file(s) copied.\n");
  EXPECT_EQ(Ok({"type", "X:\\tree\\a.txt"}), "alpha\n");
  EXPECT_NE(Ok({"vol", "X:"}).find(" Volume in drive X is LinuxUDF\n"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(Reboot(disc.kind));
  std::string listing = Ok({"dir", "X:\\d"});
  EXPECT_NE(listing.find("           300000 big.bin\n"), std::string::npos) << listing;
  Ok({"ren", "X:\\d\\big.bin", "moved.bin"});
  Ok({"md", "X:\\e"});
  Ok({"rd", "X:\\e"});
  Ok({"del", "X:\\tree\\sub\\gone.txt"});
  want.erase("sub/gone.txt");
  EXPECT_EQ(Ok({"copy", "X:\\tree", (dir_ / "back1").string()}), "        4 file(s) copied.\n");
  EXPECT_EQ(Tree(dir_ / "back1"), want);

  ASSERT_NO_FATAL_FAILURE(Reboot(disc.kind));
  Ok({"copy", "X:\\d\\moved.bin", (dir_ / "moved.bin").string()});
  EXPECT_TRUE(ReadHostFile(dir_ / "moved.bin") == big);
  Ok({"copy", "X:\\tree", (dir_ / "back2").string()});
  EXPECT_EQ(Tree(dir_ / "back2"), want);
  Result r = Run({"dir", "X:\\d\\big.bin"});
  EXPECT_EQ(r.err, "File Not Found\n");
  r = Run({"rd", "X:\\e"});
  EXPECT_EQ(r.err, "The system cannot find the path specified.\n");
  listing = Ok({"dir", "X:\\"});
  EXPECT_NE(listing.find("<DIR>          tree\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(" e\n"), std::string::npos) << listing;
}

// Flips one byte of every file identifier on the image that names `name`: the directory that
// holds it no longer reads. Answers how many were found.
int DamageIdentifiers(const fs::path& image, const std::string& name) {
  std::string bytes = ReadHostFile(image);
  const std::string needle = std::string(1, '\x08') + name;  // 8-bit d-characters
  int found = 0;
  for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
    bytes[at + 1] ^= 0x20;
    ++found;
  }
  std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return found;
}

// A directory whose identifiers no longer read is neither left out of its parent's listing nor
// listed as empty: opening or listing it says it is damaged, and the rest still reads.
TEST_P(WinshOnDisc, DamagedDirectoryIsReported) {
  const Disc& disc = GetParam();
  if (!MakeDisc(disc.options)) GTEST_SKIP() << "cannot run mkudffs " << disc.options;
  WriteHostFile(dir_ / "f.txt", "inside\n");
  ASSERT_NO_FATAL_FAILURE(Reboot(disc.kind));
  Ok({"md", "X:\\d"});
  Ok({"copy", (dir_ / "f.txt").string(), "X:\\d\\damaged.txt"});
  Ok({"copy", (dir_ / "f.txt").string(), "X:\\z.txt"});
  platform::win32::CloseAllHandles();
  Shutdown();
  ASSERT_GT(DamageIdentifiers(image_, "damaged.txt"), 0);

  ASSERT_NO_FATAL_FAILURE(Reboot(disc.kind));
  std::string listing = Ok({"dir", "X:\\"});
  EXPECT_NE(listing.find("<DIR>          d\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" z.txt\n"), std::string::npos) << listing;
  const char* damaged = "The file or directory is corrupted and unreadable.\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"dir", "X:\\d"},
                                        std::vector<std::string>{"dir", "X:\\d\\"},
                                        std::vector<std::string>{"type", "X:\\d\\damaged.txt"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 1) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find(damaged), std::string::npos) << args[0] << " " << args[1] << "\n" << r.err;
  }
  EXPECT_EQ(Ok({"type", "X:\\z.txt"}), "inside\n");
}

INSTANTIATE_TEST_SUITE_P(
    Media, WinshOnDisc,
    ::testing::Values(Disc{"AppendOnlyCdr", "--media-type=cdr --udfrev=1.50", "cdr"},
                      Disc{"RewritableCdrw", "--media-type=cdrw --udfrev=1.50", "cdrw"},
                      Disc{"RewritableDvdram", "--media-type=dvdram", "dvdram"}),
    [](const ::testing::TestParamInfo<Disc>& info) { return std::string(info.param.name); });

// A disc the formatters serve read-only: what is on it reads, every change is refused with
// the text a person expects, and a tree copy refused part way says how many files it copied.
TEST_F(WinshSystemTest, ReadOnlyDiscRefusesChanges) {
  if (!MakeDisc("--media-type=cdrw")) GTEST_SKIP() << "cannot run mkudffs";
  WriteHostFile(dir_ / "f.txt", "x\n");
  ASSERT_NO_FATAL_FAILURE(Reboot("cdrw"));
  const char* protect = "The media is write protected.\n";
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* err;
  } cases[] = {
      {{"md", "X:\\d"}, "", protect},
      {{"copy", (dir_ / "f.txt").string(), "X:\\f.txt"}, "        0 file(s) copied.\n", protect},
      {{"copy", dir_.string(), "X:\\"}, "        0 file(s) copied.\n", protect},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
  }
  // The empty root lists nothing, as on any drive.
  EXPECT_EQ(Run({"dir", "X:\\"}).err, "File Not Found\n");
}

// Copies that cannot be: a tree into itself, a missing source, a target below a file.
TEST_F(WinshSystemTest, TreeCopyErrors) {
  if (!MakeDisc("--media-type=dvdram")) GTEST_SKIP() << "cannot run mkudffs";
  ASSERT_NO_FATAL_FAILURE(Reboot("dvdram"));
  Ok({"md", "X:\\t"});
  Ok({"md", "X:\\t\\u"});
  WriteHostFile(dir_ / "f.txt", "x\n");
  Ok({"copy", (dir_ / "f.txt").string(), "X:\\t\\f.txt"});
  Ok({"copy", (dir_ / "f.txt").string(), "X:\\g.txt"});
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* err;
  } cases[] = {
      {{"copy", "X:\\t", "X:\\t\\u"}, "        0 file(s) copied.\n", "Cannot perform a cyclic copy\n"},
      {{"copy", "X:\\T", "x:\\t\\v"}, "        0 file(s) copied.\n", "Cannot perform a cyclic copy\n"},
      {{"copy", "X:\\none", "X:\\y"}, "        0 file(s) copied.\n",
       "The system cannot find the file specified.\n"},
      {{"copy", "X:\\t", "X:\\g.txt\\w"}, "        0 file(s) copied.\n",
       "The system cannot find the path specified.\n"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.out, c.out) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[1] << " " << c.args[2];
  }
  // A sibling whose name starts like the source is no cycle.
  EXPECT_EQ(Ok({"copy", "X:\\t", "X:\\tt"}), "        1 file(s) copied.\n");
}

}  // namespace
}  // namespace platform::winsh
