// Compressed volumes through the whole system: oum FORMAT /C lays a UDF volume with the
// compression formatter over it, winsh copies, renames and deletes files of every kind, oum
// STATUS shows the compression bits and ratio, and after an eject and a new boot of the machine
// everything reads back byte for byte; the lower volume stays one udfinfo accepts, holding the
// one container file. A cut of the drive in the middle of a copy leaves a volume that mounts by
// replay with everything flushed before the cut, and a damaged log mounts what its last whole
// checkpoint holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "console/system_test_support.h"
#include "formatters/compress/records.h"
#include "platform/core/bytes.h"
#include "platform/machine/media.h"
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

// Text that compresses as text does.
std::string Text(size_t size, uint32_t seed) {
  static const char* words[] = {"optical ", "volume ", "packet ", "the ", "of ", "written ",
                                "compressed ", "block\n", "file ", "container "};
  std::string s;
  uint32_t x = seed * 2654435761u + 7;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 10];
  }
  s.resize(size);
  return s;
}

std::string Noise(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint64_t x = seed + 0x9E3779B97F4A7C15ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

struct Medium {
  const char* name;
  const char* kind;
  const char* blocks;
  const char* format;  // the FORMAT switches besides /C
  bool large_file;     // the 20 MB file goes onto this one
  bool writable_again; // the container takes writes again after a new boot
  int lower_files;      // files of the lower volume: the container (and a CD-RW's
                        // non-allocatable space file)
};

class CompressedSystemTest : public console::testing::SystemTest {
 protected:
  void TearDown() override {
    platform::win32::CloseAllHandles();
    SystemTest::TearDown();
  }
  void BootBlank(const std::string& kind, const std::string& blocks) {
    kind_ = kind;
    image_ = dir_ / "disc.img";
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + kind + "\nImage=" + image_.string() + "\nBlocks=" +
                     blocks + "\n"));
    MountMachineDrives();
  }
  // A new boot with the disc in the drive (put back in when a program ejected it).
  void Reboot() {
    platform::win32::CloseAllHandles();
    Shutdown();
    fs::remove(platform::machine::MediaFilePath((dir_ / "m").string()));
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + kind_ + "\nImage=" + image_.string() + "\n"));
    MountMachineDrives();
  }
  console::testing::RunResult OumOk(std::vector<std::string> words) {
    words.insert(words.begin(), "/q");
    console::testing::RunResult r = Oum(words);
    EXPECT_EQ(r.code, 0) << words[1] << "\n" << r.out;
    return r;
  }
  std::string Ok(std::vector<std::string> args) {
    Result r = RunWinsh(args);
    EXPECT_EQ(r.code, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << r.out << r.err;
    return r.out;
  }
  // Copies `data` to X:\`path` through winsh and remembers it.
  void Put(const std::string& path, const std::string& data) {
    const fs::path host = dir_ / "in" / std::to_string(files_.size());
    WriteHostFile(host, data);
    Ok({"copy", host.string(), "X:\\" + path});
    files_[path] = data;
  }
  // Every file put on the volume reads back as it was written.
  void CheckFiles() {
    for (const auto& [path, data] : files_) {
      const fs::path out = dir_ / "out.bin";
      fs::remove(out);
      Result r = RunWinsh({"copy", "X:\\" + path, out.string()});
      EXPECT_EQ(r.code, 0) << path << "\n" << r.out << r.err;
      EXPECT_TRUE(ReadHostFile(out) == data) << path;
    }
  }
  // The file at X:\`path` as it reads back (empty when it does not).
  std::string ReadBack(const std::string& path) {
    const fs::path out = dir_ / "out.bin";
    fs::remove(out);
    if (RunWinsh({"copy", "X:\\" + path, out.string()}).code != 0) return {};
    return ReadHostFile(out);
  }
  // The image offsets of the container's log block headers, by block number: every block
  // starts on a sector of its own.
  std::map<uint32_t, std::vector<size_t>> LogBlocks() {
    const std::string image = ReadHostFile(image_);
    std::map<uint32_t, std::vector<size_t>> blocks;
    for (size_t at = 0; at + cofs::kLogHeaderBytes <= image.size(); at += 2048)
      if (platform::Get32(image.data() + at, cofs::log_off::kMagic) == cofs::kLogBlockMagic)
        blocks[platform::Get32(image.data() + at, cofs::log_off::kBlockNumber)].push_back(at);
    return blocks;
  }
  uint32_t LastLogBlock() {
    const std::map<uint32_t, std::vector<size_t>> blocks = LogBlocks();
    return blocks.empty() ? 0 : blocks.rbegin()->first;
  }
  // Flips a byte at `offset` in log block `block` of the image.
  bool DamageLogBlock(uint32_t block, size_t offset) {
    const std::map<uint32_t, std::vector<size_t>> blocks = LogBlocks();
    auto it = blocks.find(block);
    if (it == blocks.end()) return false;
    std::string image = ReadHostFile(image_);
    for (size_t at : it->second) image[at + offset] ^= 0x5A;
    WriteHostFile(image_, image);
    return true;
  }
  void Snapshot(const fs::path& to) {
    fs::copy_file(image_, to, fs::copy_options::overwrite_existing);
    fs::copy_file(image_.string() + ".state", to.string() + ".state", fs::copy_options::overwrite_existing);
  }
  void UseImage(const fs::path& image) {
    platform::win32::CloseAllHandles();
    Shutdown();
    fs::copy_file(image, image_, fs::copy_options::overwrite_existing);
    fs::copy_file(image.string() + ".state", image_.string() + ".state", fs::copy_options::overwrite_existing);
  }

  std::string kind_;
  fs::path image_;
  std::map<std::string, std::string> files_;  // path below X:\ -> bytes
};

class CompressedOnMedium : public CompressedSystemTest, public ::testing::WithParamInterface<Medium> {};

// A compressed format, files of every kind written, renamed and deleted, the status with its
// compression bits and ratio, an eject and a new boot: everything reads back, and the lower
// volume is a valid UDF volume holding the container alone.
TEST_P(CompressedOnMedium, FilesSurviveAnEjectAndANewBoot) {
  const Medium& m = GetParam();
  ASSERT_NO_FATAL_FAILURE(BootBlank(m.kind, m.blocks));
  std::vector<std::string> format = {"FORMAT"};
  if (*m.format) format.push_back(m.format);
  for (const char* w : {"/C", "X:", "UDF", "SQUEEZED"}) format.push_back(w);
  console::testing::RunResult r = OumOk(format);
  EXPECT_NE(r.out.find("operation successful"), std::string::npos) << r.out;
  r = OumOk({"STATUS", "X:"});
  EXPECT_NE(r.out.find("\"SQUEEZED\""), std::string::npos) << r.out;
  for (const char* bit : {"SOFTCOMP", "FILTERCOMP", "CHECKSUMS", "ATTACHED"})
    EXPECT_NE(r.out.find(bit), std::string::npos) << bit << "\n" << r.out;

  Ok({"md", "X:\\docs"});
  Ok({"md", "X:\\docs\\deep"});
  Put("docs\\text.txt", Text(300000, 1));
  Put("noise.bin", Noise(200000, 2));
  Put("gone.bin", Noise(50000, 3));
  if (m.large_file) Put("large.bin", Text(20u << 20, 4));
  // Many small files in nested folders, by a tree copy.
  const fs::path tree = dir_ / "tree";
  for (int i = 0; i < 40; ++i) {
    const std::string rel = (i % 2 ? "deep/" : "") + ("small" + std::to_string(i) + ".txt");
    WriteHostFile(tree / rel, Text(200 + i * 53, 10 + i));
    std::string path = "docs\\tree\\" + rel;
    std::replace(path.begin(), path.end(), '/', '\\');
    files_[path] = Text(200 + i * 53, 10 + i);
  }
  Ok({"copy", tree.string(), "X:\\docs"});
  Ok({"ren", "X:\\docs\\text.txt", "renamed.txt"});
  files_["docs\\renamed.txt"] = files_["docs\\text.txt"];
  files_.erase("docs\\text.txt");
  Ok({"del", "X:\\gone.bin"});
  files_.erase("gone.bin");
  CheckFiles();

  r = OumOk({"STATUS", "X:"});
  const size_t ratio = r.out.find("CompRatio = ");
  ASSERT_NE(ratio, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(ratio, 14), "CompRatio = 0.") << r.out;
  OumOk({"EJECT", "X:"});

  ASSERT_NO_FATAL_FAILURE(Reboot());
  CheckFiles();
  const std::string listing = Ok({"dir", "X:\\docs"});
  EXPECT_NE(listing.find("renamed.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("text.txt"), std::string::npos) << listing;
  EXPECT_NE(RunWinsh({"type", "X:\\gone.bin"}).code, 0);
  if (m.writable_again) {
    Put("after.txt", Text(5000, 99));
    CheckFiles();
  } else {
    // A container on a DVD opens read-only after the new boot.
    r = OumOk({"STATUS", "X:"});
    EXPECT_NE(r.out.find("READONLY"), std::string::npos) << r.out;
  }
  platform::win32::CloseAllHandles();
  Shutdown();

  // The lower volume: udfinfo accepts it, closed, with one file (the container) in its root;
  // 7-Zip, which reads DVD-RAM volumes, lists that file alone.
  if (HaveTool("udfinfo")) {
    const std::string udfinfo = "udfinfo '" + image_.string() + "'";
    EXPECT_EQ(std::system((udfinfo + " >/dev/null 2>&1").c_str()), 0) << RunTool(udfinfo + " 2>&1");
    const std::string info = RunTool(udfinfo + " 2>/dev/null");
    const std::string files = "\nnumfiles=" + std::to_string(m.lower_files) + "\n";
    for (const std::string& line : {std::string("\nintegrity=closed\n"), files, std::string("\nnumdirs=1\n")})
      EXPECT_NE(info.find(line), std::string::npos) << line << info;
  }
  if (HaveTool("wrudf") && kind_ == "cdrw") {
    const std::string listing =
        RunTool("printf 'y\\nlsc\\nquit\\n' | timeout 20 wrudf '" + image_.string() + "' 2>&1");
    EXPECT_NE(listing.find(" compdata.bin\n"), std::string::npos) << listing;
  }
  if (HaveTool("7z") && kind_ == "dvdram") {
    const std::string listing = RunTool("7z l -ba '" + image_.string() + "' 2>/dev/null");
    EXPECT_NE(listing.find("compdata.bin"), std::string::npos) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Media, CompressedOnMedium,
    ::testing::Values(Medium{"Cdrw", "cdrw", "36000", "/F", true, true, 2},
                      Medium{"Dvdram", "dvdram", "12000", "", false, false, 1}),
    [](const ::testing::TestParamInfo<Medium>& info) { return std::string(info.param.name); });

// The drive cut in the middle of a copy (its image taken as it stands at several writes of
// the copy): each cut mounts by replay, with every file flushed before the copy intact.
TEST_F(CompressedSystemTest, ACutInTheMiddleOfACopyMountsByReplay) {
  ASSERT_NO_FATAL_FAILURE(BootBlank("cdrw", "16000"));
  OumOk({"FORMAT", "/F", "/C", "X:", "UDF", "CUT"});
  Ok({"md", "X:\\kept"});
  Put("kept\\text.txt", Text(150000, 1));
  Put("kept\\noise.bin", Noise(100000, 2));
  OumOk({"FLUSH", "X:"});
  const std::string copy = Noise(3u << 20, 3);
  WriteHostFile(dir_ / "copy.bin", copy);
  std::vector<fs::path> cuts;
  int writes = 0;
  constexpr uint8_t kWrite10 = 0x2A;
  watch_cdb_ = [&](std::span<const uint8_t> cdb) {
    if (cdb[0] != kWrite10) return;
    if (++writes % 9 == 1 && cuts.size() < 4) {
      cuts.push_back(dir_ / ("cut" + std::to_string(cuts.size()) + ".img"));
      Snapshot(cuts.back());
    }
  };
  Ok({"copy", (dir_ / "copy.bin").string(), "X:\\copy.bin"});
  watch_cdb_ = nullptr;
  ASSERT_FALSE(cuts.empty());
  for (const fs::path& cut : cuts) {
    SCOPED_TRACE(cut.filename().string());
    ASSERT_NO_FATAL_FAILURE(UseImage(cut));
    ASSERT_NO_FATAL_FAILURE(Reboot());
    console::testing::RunResult status = OumOk({"STATUS", "X:"});
    EXPECT_NE(status.out.find("FILTERCOMP"), std::string::npos) << status.out;
    CheckFiles();
    // What reached the disc of the copy is a beginning of it, or nothing.
    const fs::path out = dir_ / "back.bin";
    fs::remove(out);
    if (RunWinsh({"copy", "X:\\copy.bin", out.string()}).code == 0) {
      const std::string back = ReadHostFile(out);
      EXPECT_TRUE(back == copy.substr(0, back.size())) << back.size();
    }
  }
}

// Damage in the log of an ejected volume, written into the image: a damaged block under the
// last checkpoint makes the mount step back to the checkpoint before it (read-only, with every
// file flushed by then); a damaged block of file data leaves the rest of the volume readable
// and that file's read fails rather than giving wrong bytes.
TEST_F(CompressedSystemTest, ADamagedLogMountsItsLastWholeCheckpoint) {
  struct Damage {
    const char* name;
    bool last_block;  // else a block in the middle of the later copy's data
  };
  ASSERT_NO_FATAL_FAILURE(BootBlank("cdrw", "16000"));
  OumOk({"FORMAT", "/F", "/C", "X:", "UDF", "DAMAGE"});
  Ok({"md", "X:\\kept"});
  Put("kept\\text.txt", Text(150000, 1));
  Put("kept\\noise.bin", Noise(100000, 2));
  OumOk({"FLUSH", "X:"});
  const std::map<std::string, std::string> flushed = files_;
  const uint32_t flushed_end = LastLogBlock();
  Put("later.bin", Noise(1u << 20, 3));
  Put("later.txt", Text(20000, 4));
  OumOk({"EJECT", "X:"});
  platform::win32::CloseAllHandles();
  Shutdown();
  const fs::path ejected = dir_ / "ejected.img";
  Snapshot(ejected);
  const uint32_t last = LastLogBlock();
  ASSERT_GT(last, flushed_end + 4);

  for (const Damage& d : {Damage{"last block", true}, Damage{"data block", false}}) {
    SCOPED_TRACE(d.name);
    ASSERT_NO_FATAL_FAILURE(UseImage(ejected));
    const uint32_t block = d.last_block ? last : (flushed_end + last) / 2;
    // The last block: its payload no longer matches its CRC. A data block: its header.
    ASSERT_TRUE(DamageLogBlock(block, d.last_block ? cofs::kLogHeaderBytes + 100 : 20));
    ASSERT_NO_FATAL_FAILURE(Reboot());
    console::testing::RunResult status = OumOk({"STATUS", "X:"});
    EXPECT_NE(status.out.find("FILTERCOMP"), std::string::npos) << status.out;
    files_ = flushed;
    CheckFiles();
    if (d.last_block) {
      EXPECT_NE(status.out.find("READONLY"), std::string::npos) << status.out;
      continue;
    }
    EXPECT_EQ(ReadBack("later.txt"), Text(20000, 4));
    const fs::path out = dir_ / "back.bin";
    fs::remove(out);
    EXPECT_NE(RunWinsh({"copy", "X:\\later.bin", out.string()}).code, 0);
  }
}

}  // namespace
}  // namespace platform::winsh
