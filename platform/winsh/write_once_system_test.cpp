// Write-once discs through the whole system: oum formats and closes, winsh copies and lists, the
// machine boots anew on the same image, and independent tools read what was left on the disc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/system_test_support.h"
#include "platform/win32/win32.h"
#include "platform/winsh/session.h"
#include "platform/winsh/shell_test_support.h"
#include "udf/iso/tool_test_support.h"

namespace platform::winsh {
namespace {

namespace fs = std::filesystem;
using testing::ReadHostFile;
using testing::Result;
using testing::RunWinsh;
using testing::WriteHostFile;
using udf::iso::testing::HaveTool;
using udf::iso::testing::RunTool;

std::string Pattern(size_t size, uint32_t seed) {
  const std::vector<uint8_t> bytes = udf::iso::testing::Pattern(size, seed);
  return std::string(bytes.begin(), bytes.end());
}

// The lines of a listing that name paths, without ISO 9660 version suffixes.
std::set<std::string> PathsOf(const std::string& listing) {
  std::set<std::string> paths;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // isoinfo and xorriso print the path alone; iso-info puts the size in front of it.
    const size_t at = line.find('/');
    if (at == std::string::npos || (at > 0 && line[at - 1] != ' ')) continue;
    line = line.substr(at);
    if (size_t v = line.rfind(";1"); v != std::string::npos && v + 2 == line.size()) line.resize(v);
    if (line.size() > 1 && line.back() == '/') line.pop_back();
    paths.insert(line);
  }
  return paths;
}

class WriteOnceSystemTest : public console::testing::SystemTest {
 protected:
  void TearDown() override {
    platform::win32::CloseAllHandles();
    SystemTest::TearDown();
  }
  // Boots the machine with a new write-once disc of `blocks` blocks in drive X: and mounts it.
  void BootDisc(const std::string& kind, uint32_t blocks) {
    kind_ = kind;
    image_ = dir_ / "disc.img";
    platform::win32::CloseAllHandles();
    Shutdown();
    files_.clear();
    fs::remove(image_);
    fs::remove(image_.string() + ".state");
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + kind + "\nImage=" + image_.string() +
                     "\nBlocks=" + std::to_string(blocks) + "\n"));
    MountMachineDrives();
  }
  // The same disc in a new boot of the machine.
  void Reboot() {
    platform::win32::CloseAllHandles();
    Shutdown();
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + kind_ + "\nImage=" + image_.string() + "\n"));
    MountMachineDrives();
  }
  Result Winsh(std::vector<std::string> args) { return RunWinsh(std::move(args)); }
  // Runs an oum command that must succeed.
  void OumOk(std::vector<std::string> words) {
    words.insert(words.begin(), "/q");
    console::testing::RunResult r = Oum(words);
    EXPECT_EQ(r.code, 0) << words[1] << "\n" << r.out;
    EXPECT_NE(r.out.find("operation successful"), std::string::npos) << words[1] << "\n" << r.out;
  }
  // Copies `data` onto the disc at `path` (below X:\) through winsh.
  void Put(const std::string& path, const std::string& data) {
    const fs::path host = dir_ / "in" / std::to_string(files_.size());
    WriteHostFile(host, data);
    Result r = Winsh({"copy", host.string(), "X:\\" + path});
    EXPECT_EQ(r.code, 0) << path << "\n" << r.out << r.err;
    files_[path] = data;
  }
  // Every file put on the disc reads back through winsh as it was written.
  void CheckFiles() {
    for (const auto& [path, data] : files_) {
      const fs::path out = dir_ / "out.bin";
      fs::remove(out);
      Result r = Winsh({"copy", "X:\\" + path, out.string()});
      EXPECT_EQ(r.code, 0) << path << "\n" << r.out << r.err;
      EXPECT_TRUE(ReadHostFile(out) == data) << path;
    }
  }
  // The first block of each session of the disc, from the recorder's state file ("track
  // <number> <session> <start> ..." lines), which it keeps up to date while it runs.
  std::vector<uint32_t> SessionStarts() {
    std::istringstream in(ReadHostFile(image_.string() + ".state"));
    std::vector<uint32_t> starts;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string key;
      uint32_t number = 0, session = 0, start = 0;
      if (words >> key >> number >> session >> start && key == "track" &&
          starts.size() < session) {
        starts.push_back(start);
      }
    }
    return starts;
  }
  // The next writable block of the disc's open track, from the recorder's state file
  // ("track <number> <session> <start> <end> <nwa> <open> ..."); 0 when none is open.
  uint32_t NextWritable() {
    std::istringstream in(ReadHostFile(image_.string() + ".state"));
    uint32_t nwa = 0;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string key;
      uint32_t number = 0, session = 0, start = 0, end = 0, next = 0, open = 0;
      if (words >> key >> number >> session >> start >> end >> next >> open && key == "track" &&
          open) {
        nwa = next;
      }
    }
    return nwa;
  }
  // Whether the recorder's state file says that the disc takes no further session.
  bool Finalized() {
    return ReadHostFile(image_.string() + ".state").find("\nfinalized 1\n") != std::string::npos;
  }
  // Runs an oum command and answers its exit code and what it printed.
  console::testing::RunResult OumRun(std::vector<std::string> words) {
    words.insert(words.begin(), "/q");
    return Oum(words);
  }
  // Copies the disc as it stands (image and recorder state), as a cut of the power would
  // leave it.
  void Snapshot(const fs::path& to) {
    fs::copy_file(image_, to, fs::copy_options::overwrite_existing);
    fs::copy_file(image_.string() + ".state", to.string() + ".state",
                  fs::copy_options::overwrite_existing);
  }
  void UseImage(const fs::path& image) {
    platform::win32::CloseAllHandles();
    Shutdown();
    fs::copy_file(image, image_, fs::copy_options::overwrite_existing);
    fs::copy_file(image.string() + ".state", image_.string() + ".state",
                  fs::copy_options::overwrite_existing);
  }

  std::string kind_;
  fs::path image_;
  std::map<std::string, std::string> files_;  // path below X:\ with '\' separators -> bytes
};

// The ISO 9660 view a close leaves on a CD-R: isoinfo (at the session start), xorriso and
// libcdio list the whole tree and give back every file byte for byte. A tool that is not
// installed is left out.
TEST_F(WriteOnceSystemTest, ClosedCdrCarriesAnIsoViewOtherToolsRead) {
  ASSERT_NO_FATAL_FAILURE(BootDisc("cdr", 60000));
  OumOk({"FORMAT", "X:", "UDF", "BRIDGED"});
  Result md = Winsh({"md", "X:\\docs"});
  ASSERT_EQ(md.code, 0) << md.err;
  md = Winsh({"md", "X:\\docs\\deeper"});
  ASSERT_EQ(md.code, 0) << md.err;
  Put("empty.txt", "");
  Put("one.bin", Pattern(2048, 1));
  Put("docs\\many.dat", Pattern(150000, 2));
  Put("docs\\deeper\\odd.txt", Pattern(4001, 3));
  OumOk({"CLOSESESSION", "X:"});
  // The close left the volume where the next boot finds it.
  ASSERT_NO_FATAL_FAILURE(Reboot());
  CheckFiles();
  platform::win32::CloseAllHandles();
  Shutdown();

  // The bridge opens the second session; the UDF volume that ends it is where the next boot
  // found the files.
  const std::vector<uint32_t> starts = SessionStarts();
  ASSERT_GE(starts.size(), 2u);
  const uint32_t bridge = starts[1];
  const std::string img = image_.string();
  const std::set<std::string> wanted = {"/empty.txt", "/one.bin", "/docs", "/docs/many.dat",
                                        "/docs/deeper", "/docs/deeper/odd.txt"};
  auto slash = [](std::string path) {
    for (char& c : path)
      if (c == '\\') c = '/';
    return "/" + path;
  };
  bool any = false;
  if (HaveTool("isoinfo")) {
    any = true;
    const std::string at = " -T " + std::to_string(bridge);
    EXPECT_NE(RunTool("isoinfo -d -i " + img + at).find("Volume id: BRIDGED"), std::string::npos);
    EXPECT_EQ(PathsOf(RunTool("isoinfo -f -i " + img + at)), wanted);
    for (const auto& [path, data] : files_)
      EXPECT_TRUE(RunTool("isoinfo -i " + img + at + " -x '" + slash(path) + ";1'") == data) << path;
  }
  if (HaveTool("xorriso")) {
    any = true;
    const fs::path out = dir_ / "xorriso";
    RunTool("xorriso -indev " + img + " -load sbsector " + std::to_string(bridge) +
            " -osirrox on -extract / " + out.string() + " >/dev/null 2>&1");
    std::set<std::string> extracted;
    if (fs::exists(out)) {
      for (const auto& e : fs::recursive_directory_iterator(out))
        extracted.insert("/" + fs::relative(e.path(), out).generic_string());
    }
    EXPECT_EQ(extracted, wanted);
    for (const auto& [path, data] : files_)
      EXPECT_TRUE(ReadHostFile(out.string() + slash(path)) == data) << path;
  }
  if (HaveTool("iso-info") && HaveTool("iso-read")) {
    any = true;
    // libcdio reads the volume descriptors at block 16 of what it is given, where a reader of
    // a multi-session disc reads those of the last session at its start; every address in
    // them is a block of the whole disc. It is given the disc with the bridge's descriptors
    // where it looks for them.
    const fs::path view = dir_ / "view.img";
    fs::copy_file(image_, view);
    {
      std::fstream f(view, std::ios::binary | std::ios::in | std::ios::out);
      std::string block(2048, '\0');
      for (uint32_t i = 16; i < 32; ++i) {
        f.seekg(std::streamoff{bridge + i} * 2048);
        f.read(block.data(), 2048);
        f.seekp(std::streamoff{i} * 2048);
        f.write(block.data(), 2048);
        if (static_cast<uint8_t>(block[0]) == 0xFF) break;  // the set's terminator
      }
    }
    const std::string listing = RunTool("iso-info --no-header -f -i " + view.string() + " 2>&1");
    std::set<std::string> listed = PathsOf(listing);
    listed.erase(view.string());  // the header names the image
    EXPECT_EQ(listed, wanted) << listing;
    for (const auto& [path, data] : files_) {
      const fs::path out = dir_ / "iso-read.bin";
      fs::remove(out);
      RunTool("iso-read -i " + view.string() + " -e '" + slash(path) + "' -o " + out.string() +
              " 2>&1");
      EXPECT_TRUE(ReadHostFile(out) == data) << path;
    }
  }
  if (!any) GTEST_SKIP() << "none of isoinfo, xorriso and iso-info is installed";
}

// A close on a disc with little room left: one where the drive would open a further session
// too small to hold the volume's structures and a close of its own, and one filled to the
// end. The close fits in what the volume kept back for it and closes the disc for good; the
// next boot finds every file, and a close asked for again says that the disc takes no more.
TEST_F(WriteOnceSystemTest, CloseOfASmallOrFullCdrKeepsTheVolume) {
  struct Case {
    const char* name;
    uint32_t blocks;
    size_t fill;  // bytes copied on top until the disc is full; 0: none
  } cases[] = {{"small", 30000, 0}, {"full", 36000, 60u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(BootDisc("cdr", c.blocks));
    OumOk({"FORMAT", "X:", "UDF", "SMALL"});
    Put("kept.bin", Pattern(300000, 4));
    if (c.fill) {
      WriteHostFile(dir_ / "fill.bin", Pattern(c.fill, 5));
      Result r = Winsh({"copy", (dir_ / "fill.bin").string(), "X:\\fill.bin"});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "There is not enough space on the disk.\n");
    }
    OumOk({"CLOSESESSION", "X:"});
    ASSERT_NO_FATAL_FAILURE(Reboot());
    CheckFiles();
    console::testing::RunResult again = OumRun({"CLOSESESSION", "X:"});
    EXPECT_NE(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("ERROR: write protected"), std::string::npos) << again.out;
  }
}

// A close cut short after the drive closed a session: the power fails before the next
// session holds anything, or the first write of the next session's head fails. The disc
// still mounts with every file (the volume is the one the session before ends with), and the
// close asked for again closes the session.
TEST_F(WriteOnceSystemTest, CloseCutShortAfterTheDriveClosedASession) {
  // The disc leaves room for a close that opens a next session, and after a second close
  // for one that ends the disc.
  struct Case {
    const char* name;
    bool cut;          // the power fails (else one write fails)
    uint32_t closes;   // close commands the drive has run before that
  } cases[] = {{"cut before the bridge session", true, 2},
               {"write error at the next session's head", false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(BootDisc("cdr", 35000));
    OumOk({"FORMAT", "X:", "UDF", "CUT"});
    Put("one.bin", Pattern(100000, 6));
    Result md = Winsh({"md", "X:\\d"});
    ASSERT_EQ(md.code, 0) << md.err;
    Put("d\\two.txt", Pattern(5000, 7));
    const fs::path cut = dir_ / "cut.img";
    uint32_t closes = 0;
    bool hit = false;
    constexpr uint8_t kCloseTrackSession = 0x5B, kWrite10 = 0x2A;
    watch_cdb_ = [&](std::span<const uint8_t> cdb) {
      if (cdb[0] == kCloseTrackSession) ++closes;
      if (cdb[0] != kWrite10 || closes < c.closes || hit) return;
      hit = true;
      const uint32_t lba = uint32_t{cdb[2]} << 24 | uint32_t{cdb[3]} << 16 |
                           uint32_t{cdb[4]} << 8 | cdb[5];
      if (c.cut) {
        // The disc as the cut leaves it; this run ends at once.
        Snapshot(cut);
        Recorder(0)->faults().RemoveMediumAtWrite(lba);
      } else {
        Recorder(0)->faults().FailWriteAt(lba, false);
      }
    };
    console::testing::RunResult close = OumRun({"CLOSESESSION", "X:"});
    watch_cdb_ = nullptr;
    ASSERT_TRUE(hit);
    if (c.cut) {
      ASSERT_NO_FATAL_FAILURE(UseImage(cut));
    } else {
      EXPECT_NE(close.code, 0) << close.out;
      EXPECT_NE(close.out.find("ERROR: "), std::string::npos) << close.out;
    }
    ASSERT_NO_FATAL_FAILURE(Reboot());
    CheckFiles();
    // The close asked for again ends the session the cut left without a volume (here, for
    // good: the room left holds no further session).
    OumOk({"CLOSESESSION", "X:"});
    ASSERT_NO_FATAL_FAILURE(Reboot());
    CheckFiles();
    EXPECT_TRUE(Finalized());
  }
}

// A copy cut off in the middle (the program killed, the power gone) leaves the file as far as
// its data reached the disc: the volume's periodic rewind during the copy records the file's
// entry only after the data it names. The copy is long enough for that rewind; the disc is
// taken as it stands at every write that follows a synchronisation of the drive.
TEST_F(WriteOnceSystemTest, CopyCutOffLeavesOnlyWhatWasRecorded) {
  ASSERT_NO_FATAL_FAILURE(BootDisc("cdr", 80000));
  OumOk({"FORMAT", "X:", "UDF", "CUTCOPY"});
  const std::string data = Pattern(52u << 20, 8);
  WriteHostFile(dir_ / "big.bin", data);
  std::vector<fs::path> cuts;
  bool synced = false;
  constexpr uint8_t kSynchronizeCache = 0x35, kWrite10 = 0x2A;
  watch_cdb_ = [&](std::span<const uint8_t> cdb) {
    if (cdb[0] == kSynchronizeCache) synced = true;
    if (cdb[0] != kWrite10 || !synced) return;
    synced = false;
    cuts.push_back(dir_ / ("cut" + std::to_string(cuts.size()) + ".img"));
    Snapshot(cuts.back());
  };
  Result r = Winsh({"copy", (dir_ / "big.bin").string(), "X:\\big.bin"});
  watch_cdb_ = nullptr;
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_FALSE(cuts.empty());
  int listed = 0;
  for (const fs::path& cut : cuts) {
    SCOPED_TRACE(cut.filename().string());
    ASSERT_NO_FATAL_FAILURE(UseImage(cut));
    ASSERT_NO_FATAL_FAILURE(Reboot());
    const fs::path out = dir_ / "back.bin";
    fs::remove(out);
    if (Winsh({"copy", "X:\\big.bin", out.string()}).code != 0) continue;
    ++listed;
    const std::string back = ReadHostFile(out);
    EXPECT_LE(back.size(), data.size());
    EXPECT_TRUE(back == data.substr(0, back.size())) << back.size() << " bytes";
  }
  EXPECT_GT(listed, 0);
}

// Blocks at a CD-R's append point that never take a write: the copy's data cannot be placed
// anywhere, and the loss is told when winsh writes the volume back at its end (it then exits
// with a failure and says so), instead of passing for a copy that was made.
TEST_F(WriteOnceSystemTest, BadBlocksAtTheAppendPointAreReported) {
  ASSERT_NO_FATAL_FAILURE(BootDisc("cdr", 60000));
  OumOk({"FORMAT", "X:", "UDF", "BAD"});
  Put("before.bin", Pattern(10000, 9));
  OumOk({"FLUSH", "X:"});
  const uint32_t from = NextWritable();
  ASSERT_GT(from, 0u);
  for (uint32_t b = from; b < from + 4000; ++b) Recorder(0)->faults().FailWriteAt(b, true);
  WriteHostFile(dir_ / "lost.bin", Pattern(200000, 10));
  Result r = Winsh({"copy", (dir_ / "lost.bin").string(), "X:\\lost.bin"});
  // winsh ends by writing back and unmounting the volume, where the loss is told.
  platform::win32::CloseAllHandles();
  const std::vector<UnmountFailure> failures = UnmountMachineDrives();
  ASSERT_EQ(failures.size(), 1u) << r.out << r.err;
  EXPECT_EQ(failures[0].letter, 'X');
  EXPECT_EQ(failures[0].result, 6);  // write failure
  Recorder(0)->faults().write_errors.clear();
  // What was there before reads as it was.
  files_.erase("lost.bin");
  ASSERT_NO_FATAL_FAILURE(Reboot());
  CheckFiles();
}

}  // namespace
}  // namespace platform::winsh
