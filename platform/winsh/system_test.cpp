// winsh in the booted machine: the system's drivers with vynnifs on the drive letters, the UDF
// formatters on emulated drives holding discs that mkudffs made. Files and trees go onto the
// disc and back byte for byte, and what one boot did is there in the next.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "console/system_test_support.h"
#include "frontends/win9x/drive_monitor.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "platform/cdfs/cdfs.h"
#include "platform/machine/programs.h"
#include "platform/nt/ke.h"
#include "platform/ntfs/oplock.h"
#include "platform/ntfs/volume.h"
#include "platform/storage/medium.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/win32.h"
#include "platform/winsh/session.h"
#include "platform/winsh/shell.h"
#include "platform/winsh/shell_test_support.h"
#include "runtime/test_support.h"
#include "udf/iso/tool_test_support.h"

namespace platform::winsh {
namespace {

namespace fs = std::filesystem;

using testing::ReadHostFile;
using testing::Result;
using testing::RunWinsh;
using testing::WriteHostFile;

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
  // Makes a new disc with mkudffs; false (the test skipped) when mkudffs cannot run.
  bool MakeDisc(const std::string& options) {
    image_ = dir_ / "disc.img";
    fs::remove(image_.string() + ".state");  // what a drive kept of the disc this one replaces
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

// Each disc on the three systems: the same script, through vynnifs on NT 5, vyn4ifs on NT 4
// and IFSMgr with vynwifs on Windows 9x (a machine that installs the system at its first start).
class WinshOnDisc : public WinshSystemTest,
                    public ::testing::WithParamInterface<std::tuple<Disc, const char*>> {
 protected:
  void SetUp() override {
    WinshSystemTest::SetUp();
    personality_ = std::get<1>(GetParam());
    if (personality_ == "WIN9X") start_system_ = &platform::machine::UseInstalledSystem;
  }
};

// Three boots on one disc: the first copies a file and a tree on, the second renames, makes
// and removes and deletes, and copies the tree back; the third finds all of it and copies
// everything back byte for byte.
TEST_P(WinshOnDisc, FilesAndTreesSurviveNewBoots) {
  const Disc& disc = std::get<0>(GetParam());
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

  // What the three boots left is a disc an independent reader accepts.
  platform::win32::CloseAllHandles();
  Shutdown();
  if (udf::iso::testing::HaveTool("udfinfo")) {
    const std::string udfinfo = "udfinfo '" + image_.string() + "'";
    EXPECT_EQ(std::system((udfinfo + " >/dev/null 2>&1").c_str()), 0) << udf::iso::testing::RunTool(udfinfo + " 2>&1");
  }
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

// The NT file systems' report of a damaged directory, on each disc.
class WinshOnDamagedDisc : public WinshOnDisc {};

// A directory whose identifiers no longer read is neither left out of its parent's listing nor
// listed as empty: opening or listing it says it is damaged, and the rest still reads.
TEST_P(WinshOnDamagedDisc, DamagedDirectoryIsReported) {
  const Disc& disc = std::get<0>(GetParam());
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

const Disc kDiscs[] = {{"AppendOnlyCdr", "--media-type=cdr --udfrev=1.50", "cdr"},
                       {"RewritableCdrw", "--media-type=cdrw --udfrev=1.50", "cdrw"},
                       {"RewritableDvdram", "--media-type=dvdram", "dvdram"}};
std::string DiscAndSystem(const ::testing::TestParamInfo<std::tuple<Disc, const char*>>& info) {
  return std::string(std::get<0>(info.param).name) + "On" + std::get<1>(info.param);
}
INSTANTIATE_TEST_SUITE_P(Media, WinshOnDisc,
                         ::testing::Combine(::testing::ValuesIn(kDiscs), ::testing::Values("NT5", "NT4", "WIN9X")),
                         DiscAndSystem);
INSTANTIATE_TEST_SUITE_P(Media, WinshOnDamagedDisc,
                         ::testing::Combine(::testing::ValuesIn(kDiscs), ::testing::Values("NT5", "NT4")),
                         DiscAndSystem);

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

// On a disc formatted here: the free space and no hidden "Non-Allocatable Space" in a listing
// (unless /a), a name in the drive's root without its backslash, a rename that changes only the
// case, and a name longer than the disc's file identifiers take refused as too long without a
// change to the disc.
TEST_F(WinshSystemTest, NamesOnAFormattedDisc) {
  image_ = dir_ / "cdrw.img";
  const std::string drives = "[Drive X]\nKind=cdrw\nImage=" + image_.string() + "\nBlocks=6000\n";
  ASSERT_TRUE(Boot(drives));
  ASSERT_EQ(Oum({"/q", "FORMAT", "/F", "X:", "UDF", "NAMES"}).code, 0);
  Shutdown();
  ASSERT_TRUE(Boot(drives));
  MountMachineDrives();
  WriteHostFile(dir_ / "a.txt", "a\n");
  Ok({"copy", (dir_ / "a.txt").string(), "X:a.txt"});
  Ok({"ren", "X:\\a.txt", "A.TXT"});
  std::string listing = Ok({"dir", "X:"});
  EXPECT_NE(listing.find(" A.TXT\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Non-Allocatable Space"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" bytes free\n"), std::string::npos) << listing;
  EXPECT_NE(Ok({"dir", "/a", "X:\\"}).find(" Non-Allocatable Space\n"), std::string::npos);
  Ok({"copy", (dir_ / "a.txt").string(), "X:\\" + std::string(254, 'n')});  // the longest that fits
  Shutdown();
  const std::string before = ReadHostFile(image_);
  ASSERT_TRUE(Boot(drives));
  MountMachineDrives();
  Result r = Run({"copy", (dir_ / "a.txt").string(), "X:\\" + std::string(255, 'n')});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "The filename or extension is too long.\n");
  r = Run({"md", "X:\\" + std::string(255, 'd')});
  EXPECT_EQ(r.err, "The filename or extension is too long.\n");
  Shutdown();
  EXPECT_TRUE(ReadHostFile(image_) == before) << "the refused names changed the disc";
}

// Commands refused for a path that is not there or a name that is taken leave the disc byte for
// byte as it was, on a rewritable, a DVD-RAM and a write-once disc: the refusal is found before
// the volume takes a unique id or marks itself open.
TEST_F(WinshSystemTest, RefusedCommandsLeaveTheDiscAsItWas) {
  const Disc discs[] = {{"cdrw", "--media-type=cdrw --udfrev=1.50", "cdrw"},
                        {"dvdram", "--media-type=dvdram", "dvdram"},
                        {"cdr", "--media-type=cdr --udfrev=1.50", "cdr"}};
  WriteHostFile(dir_ / "f.txt", "f\n");
  const std::string f = (dir_ / "f.txt").string();
  const char* path_not_found = "The system cannot find the path specified.\n";
  const char* copied_none = "        0 file(s) copied.\n";
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* err;
  } cases[] = {
      {{"md", "X:\\none\\x"}, "", path_not_found},
      {{"md", "X:\\g.txt\\x"}, "", path_not_found},
      {{"md", "X:\\d"}, "", "A subdirectory or file X:\\d already exists.\n"},
      {{"copy", f, "X:\\none\\f.txt"}, copied_none, path_not_found},
      {{"copy", f, "X:\\g.txt\\f.txt"}, copied_none, path_not_found},
      {{"rd", "X:\\d"}, "", "The directory is not empty.\n"},
      {{"del", "X:\\none"}, "", "Could Not Find X:\\none\n"},
      {{"ren", "X:\\g.txt", "d"}, "", "A duplicate file name exists, or the file\ncannot be found.\n"},
  };
  for (const Disc& disc : discs) {
    SCOPED_TRACE(disc.name);
    if (!MakeDisc(disc.options)) GTEST_SKIP() << "cannot run mkudffs " << disc.options;
    ASSERT_NO_FATAL_FAILURE(Reboot(disc.kind));
    Ok({"md", "X:\\d"});
    Ok({"copy", f, "X:\\d\\f.txt"});
    Ok({"copy", f, "X:\\g.txt"});
    platform::win32::CloseAllHandles();
    Shutdown();
    const std::string before = ReadHostFile(image_);
    ASSERT_NO_FATAL_FAILURE(Reboot(disc.kind));
    for (const Case& c : cases) {
      Result r = Run(c.args);
      EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1];
      EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
      EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
    }
    platform::win32::CloseAllHandles();
    Shutdown();
    EXPECT_TRUE(ReadHostFile(image_) == before) << "a refused command changed the disc";
  }
}

// On Windows 9x a drive with no volume shows its state as its volume label: a blank disc is
// not mounted, and an empty drive has no disc. Nothing lists on either.
TEST_F(WinshSystemTest, Win9xDrivesWithoutAVolumeShowTheirStateAsTheLabel) {
  personality_ = "WIN9X";
  start_system_ = &platform::machine::UseInstalledSystem;
  image_ = dir_ / "blank.img";
  ASSERT_NO_FATAL_FAILURE(Reboot("cdrw\nBlocks=6000"));
  struct Case {
    const char* state;
    const char* label;
  } cases[] = {{"blank", "Sin montar"}, {"ejected", "Sin disco"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    if (std::string(c.state) == "ejected") {
      ASSERT_EQ(Oum({"/q", "EJECT", "X:"}).code, 0);
    }
    const std::string header = std::string(" Volume in drive X is ") + c.label + "\n";
    EXPECT_EQ(Ok({"vol", "X:"}).substr(0, header.size()), header);
    Result r = Run({"dir", "X:\\"});
    EXPECT_EQ(r.out.substr(0, header.size()), header) << r.out;
    EXPECT_EQ(r.code, 1);
  }
}

// On Windows 9x media arrival and removal reach the host through the file system's drive
// monitor: the machine takes the disc out and puts it back, the system's media poll passes the
// monitor in the drive's DCB chain, and the monitor tells the host; the volume goes with the
// disc and comes back with it.
TEST_F(WinshSystemTest, Win9xMediaArrivalAndRemovalReachTheHostThroughTheDriveMonitor) {
  personality_ = "WIN9X";
  start_system_ = &platform::machine::UseInstalledSystem;
  if (!MakeDisc("--media-type=cdrw --udfrev=1.50")) GTEST_SKIP() << "cannot run mkudffs";
  WriteHostFile(dir_ / "a.txt", "on the disc\n");
  ASSERT_NO_FATAL_FAILURE(Reboot("cdrw"));
  Ok({"copy", (dir_ / "a.txt").string(), "X:\\a.txt"});
  using namespace win9x::monitor_flags;  // NOLINT
  const uint32_t both = kMediumPresent | kMountReported;
  auto shown = [] { return win9x::MonitorFlags('X') & (kMediumPresent | kMountReported); };
  auto host_sees_medium = [] {
    host::rt::SystemContext context;
    host::DriveRecord* d = host::FindDriveRecord('X');
    return d != nullptr && (host::QueryDriveStatus(d, nullptr, nullptr, nullptr) & host::status1::MEDIAPRESENT) != 0;
  };
  ASSERT_TRUE(runtime::testing::Await([&] { return shown() == both; }));
  EXPECT_TRUE(host_sees_medium());

  // The mounted disc is locked in the drive: the person ejects it with the system's command.
  platform::storage::OpticalDrive* recorder = Recorder(0);
  ASSERT_NE(recorder, nullptr);
  EXPECT_FALSE(recorder->PressEject());
  ASSERT_EQ(Oum({"/q", "EJECT", "X:"}).code, 0);
  recorder->TakeOut();
  ASSERT_TRUE(runtime::testing::Await([&] { return shown() == 0; }));
  EXPECT_TRUE(runtime::testing::Await([&] { return !host_sees_medium(); }));
  const std::string gone = " Volume in drive X is Sin disco\n";
  EXPECT_EQ(Ok({"vol", "X:"}).substr(0, gone.size()), gone);
  EXPECT_NE(Run({"type", "X:\\a.txt"}).code, 0);

  std::string why;
  auto medium = platform::storage::Medium::Open(image_.string(), *platform::storage::FindProfile("cdrw"), 0, &why);
  ASSERT_TRUE(medium) << why;
  recorder->Insert(std::move(medium));
  ASSERT_TRUE(runtime::testing::Await([&] { return shown() == both; }));
  EXPECT_TRUE(runtime::testing::Await(host_sees_medium));
  // Until the host has taken the new disc the drive answers "not ready", as a drive spinning up.
  EXPECT_TRUE(runtime::testing::Await([&] { return Run({"type", "X:\\a.txt"}).code == 0; }));
  EXPECT_EQ(Ok({"type", "X:\\a.txt"}), "on the disc\n");
}

// ---- the operating system's CD file system

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct IsoMaker {
  const char* name;
  const char* tool;
  const char* command;  // %s: the image, then the source folder
};

// Each maker's disc on both kernels: NT 5 starts the CD file system with the system, NT 4's
// recogniser loads it when it first sees the disc.
class WinshOnIso : public WinshSystemTest,
                   public ::testing::WithParamInterface<std::tuple<IsoMaker, const char*>> {
 protected:
  void SetUp() override {
    WinshSystemTest::SetUp();
    personality_ = std::get<1>(GetParam());
  }
};

// A CD that other tools made, with no UDF on it, reads through the system's CD file system:
// this system's formatters decline it, the CD file system is offered it next and mounts it.
// Long and non-ASCII names, a tree and a large file come back byte for byte, and every change
// is refused.
TEST_P(WinshOnIso, PlainIsoCdReadsThroughTheCdFileSystem) {
  const IsoMaker& maker = std::get<0>(GetParam());
  if (!Have(maker.tool)) GTEST_SKIP() << maker.tool << " not installed";
  const fs::path tree = dir_ / "tree";
  WriteHostFile(tree / "a.txt", "alpha\n");
  WriteHostFile(tree / "big.bin", Pattern(700000, 4));
  WriteHostFile(tree / "sub dir" / "a rather long name, with ünïcödé letters.txt", Pattern(9000, 5));
  WriteHostFile(tree / "sub dir" / "deeper" / "c.txt", Pattern(3000, 6));
  image_ = dir_ / "disc.iso";
  char command[1024];
  std::snprintf(command, sizeof command, maker.command, image_.string().c_str(), tree.string().c_str());
  ASSERT_EQ(std::system((std::string(command) + " >/dev/null 2>&1").c_str()), 0) << command;
  ASSERT_NO_FATAL_FAILURE(Reboot("cdrom"));

  EXPECT_NE(Ok({"vol", "X:"}).find(" Volume in drive X is CDTREE\n"), std::string::npos);
  std::string listing = Ok({"dir", "X:\\sub dir"});
  EXPECT_NE(listing.find("             9000 a rather long name, with ünïcödé letters.txt\n"),
            std::string::npos) << listing;
  EXPECT_EQ(Ok({"type", "X:\\A.TXT"}), "alpha\n");
  EXPECT_EQ(Ok({"copy", "X:\\", (dir_ / "back").string()}), "        4 file(s) copied.\n");
  EXPECT_EQ(Tree(dir_ / "back"), Tree(tree));
  EXPECT_GE(platform::cdfs::CdfsMountAttempts(), 1u);  // counted since this boot loaded it
  const char* protect = "The media is write protected.\n";
  struct Case {
    std::vector<std::string> args;
  } refused[] = {{{"md", "X:\\new"}},
                 {{"del", "X:\\a.txt"}},
                 {{"ren", "X:\\a.txt", "b.txt"}},
                 {{"copy", (tree / "a.txt").string(), "X:\\sub dir\\a.txt"}}};
  for (const Case& c : refused) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_NE(r.err.find(protect), std::string::npos) << c.args[0] << ": " << r.err;
  }
  EXPECT_EQ(Run({"type", "X:\\none.txt"}).err, "The system cannot find the file specified.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Makers, WinshOnIso,
    ::testing::Combine(
        ::testing::Values(
            IsoMaker{"GenisoimageJoliet", "genisoimage",
                     "genisoimage -input-charset utf-8 -J -joliet-long -R -V CDTREE -o '%s' '%s'"},
            IsoMaker{"GenisoimageRockRidge", "genisoimage",
                     "genisoimage -input-charset utf-8 -R -V CDTREE -o '%s' '%s'"},
            IsoMaker{"Xorriso", "xorriso",
                     "xorriso -outdev '%s' -joliet on -volid CDTREE -map '%s' /"}),
        ::testing::Values("NT5", "NT4")),
    [](const ::testing::TestParamInfo<std::tuple<IsoMaker, const char*>>& info) {
      return std::string(std::get<0>(info.param).name) + "On" + std::get<1>(info.param);
    });

// A mount request of the CD file system for drive X:, sent to it as the I/O manager sends it.
nt::NTSTATUS MountThroughCdfs() {
  nt::DeviceObject* cdfs = nullptr;
  for (nt::DeviceObject* fs : nt::IoFileSystemQueue(nt::FILE_DEVICE_CD_ROM))
    if (fs->DriverObject->DriverName == platform::cdfs::kCdfsDriverName) cdfs = fs;
  nt::DeviceObject* real = nullptr;
  std::string rest;
  if (!cdfs || !nt::NT_SUCCESS(nt::ObReferenceDeviceByName("\\??\\X:", &real, &rest)))
    return nt::STATUS_NO_SUCH_DEVICE;
  nt::KEvent event;
  nt::IoStatusBlock iosb;
  nt::Irp* irp = nt::IoAllocateIrp(cdfs->StackSize);
  irp->io_manager_owned = true;
  irp->UserEvent = &event;
  irp->UserIosb = &iosb;
  nt::IoStackLocation* sl = nt::IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = nt::IRP_MJ_FILE_SYSTEM_CONTROL;
  sl->MinorFunction = nt::IRP_MN_MOUNT_VOLUME;
  sl->Parameters.Others.Argument1 = nt::IoGetDeviceVpb(real);
  sl->Parameters.Others.Argument2 = nt::IoGetAttachedDevice(real);
  nt::NTSTATUS status = nt::IoCallDriver(cdfs, irp);
  if (status == nt::STATUS_PENDING || !event.ReadState()) {
    nt::KeWaitForSingleObject(&event);
    status = iosb.Status;
  }
  nt::ObDereferenceObject(real);
  return status;
}

// A disc this system manages is never the CD file system's, even when it is asked directly: the
// arbitration in front of it answers the mount, and its own code never runs.
TEST_F(WinshSystemTest, ManagedDiscsStayOffTheCdFileSystem) {
  if (!MakeDisc("--media-type=cdrw")) GTEST_SKIP() << "cannot run mkudffs";
  ASSERT_NO_FATAL_FAILURE(Reboot("cdrw"));
  const uint64_t attempts = platform::cdfs::CdfsMountAttempts();
  EXPECT_NE(Ok({"vol", "X:"}).find(" Volume in drive X is LinuxUDF\n"), std::string::npos);
  EXPECT_EQ(MountThroughCdfs(), nt::STATUS_UNRECOGNIZED_VOLUME);
  EXPECT_EQ(platform::cdfs::CdfsMountAttempts(), attempts);
}

// Another program holds a batch oplock on a file of the disc, as a program that shows a file
// does. The shell's copy onto the file breaks it: the copy's open waits until the program lets
// go by closing its handle. A program that goes on reading acknowledges a break to level 2
// instead: the shell shows the file beside it (through views of the file mapped into memory,
// a window at a time), and the level 2 oplock lasts until the program closes the file.
TEST_F(WinshSystemTest, OplocksBreakBetweenAProgramAndTheShell) {
  namespace w = platform::win32;
  if (!MakeDisc("--media-type=dvdram")) GTEST_SKIP() << "cannot run mkudffs";
  ASSERT_NO_FATAL_FAILURE(Reboot("dvdram"));
  const std::string big = Pattern(3 << 20, 4), small = Pattern(5000, 5);
  WriteHostFile(dir_ / "big.bin", big);
  WriteHostFile(dir_ / "small.bin", small);
  Ok({"copy", (dir_ / "big.bin").string(), "X:\\f.bin"});
  w::HANDLE event = w::CreateEventA(nullptr, w::TRUE, w::FALSE, nullptr);
  // The program opens the file and asks for the oplock.
  auto hold = [&](w::OVERLAPPED* request) {
    w::HANDLE file = w::CreateFileA("X:\\f.bin", w::GENERIC_READ,
                                    w::FILE_SHARE_READ | w::FILE_SHARE_WRITE | w::FILE_SHARE_DELETE,
                                    nullptr, w::OPEN_EXISTING, w::FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(file, w::INVALID_HANDLE_VALUE);
    *request = w::OVERLAPPED{};
    request->hEvent = event;
    w::DWORD bytes = 0;
    EXPECT_FALSE(w::DeviceIoControl(file, platform::nt::FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0,
                                    nullptr, 0, &bytes, request));
    EXPECT_EQ(w::GetLastError(), w::ERROR_IO_PENDING);
    EXPECT_FALSE(w::GetOverlappedResult(file, request, &bytes, w::FALSE));
    EXPECT_EQ(w::GetLastError(), w::ERROR_IO_INCOMPLETE);
    return file;
  };
  // What the break told the program.
  auto broken_to = [&](w::HANDLE file, w::OVERLAPPED* request) {
    EXPECT_EQ(w::WaitForSingleObject(event, w::INFINITE), w::WAIT_OBJECT_0);
    w::DWORD bytes = 0;
    EXPECT_TRUE(w::GetOverlappedResult(file, request, &bytes, w::TRUE));
    return bytes;
  };

  w::OVERLAPPED request;
  w::HANDLE program = hold(&request);
  std::atomic<bool> copied{false};
  Result copy;
  std::thread shell([&] {
    copy = Run({"copy", (dir_ / "small.bin").string(), "X:\\f.bin"});
    copied = true;
  });
  EXPECT_EQ(broken_to(program, &request), platform::nt::FILE_OPLOCK_BROKEN_TO_NONE);
  EXPECT_FALSE(copied);
  w::CloseHandle(program);
  shell.join();
  EXPECT_EQ(copy.code, 0) << copy.err;
  EXPECT_EQ(Ok({"type", "X:\\f.bin"}), small);

  Ok({"copy", (dir_ / "big.bin").string(), "X:\\f.bin"});
  program = hold(&request);
  Result shown;
  shell = std::thread([&] { shown = Run({"type", "X:\\f.bin"}); });
  EXPECT_EQ(broken_to(program, &request), platform::nt::FILE_OPLOCK_BROKEN_TO_LEVEL_2);
  w::ResetEvent(event);
  w::OVERLAPPED level2{};
  level2.hEvent = event;
  w::DWORD bytes = 0;
  EXPECT_FALSE(w::DeviceIoControl(program, platform::nt::FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr,
                                  0, nullptr, 0, &bytes, &level2));
  EXPECT_EQ(w::GetLastError(), w::ERROR_IO_PENDING);
  shell.join();
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_TRUE(shown.out == big) << shown.out.size();
  EXPECT_FALSE(w::GetOverlappedResult(program, &level2, &bytes, w::FALSE));
  EXPECT_EQ(w::GetLastError(), w::ERROR_IO_INCOMPLETE);
  w::CloseHandle(program);
  EXPECT_EQ(broken_to(program, &level2), platform::nt::FILE_OPLOCK_BROKEN_TO_NONE);
  w::CloseHandle(event);
  Ok({"copy", (dir_ / "small.bin").string(), "X:\\f.bin"});
  EXPECT_EQ(Ok({"type", "X:\\f.bin"}), small);
}

}  // namespace
}  // namespace platform::winsh
