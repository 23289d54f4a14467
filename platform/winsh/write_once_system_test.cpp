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
#include "platform/storage/medium.h"
#include "platform/win32/win32.h"
#include "platform/winsh/session.h"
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

std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// What `command` prints on its standard output.
std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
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
  // Boots the machine with a write-once disc of `blocks` blocks in drive X: and mounts it.
  void BootDisc(const std::string& kind, uint32_t blocks) {
    kind_ = kind;
    image_ = dir_ / "disc.img";
    platform::win32::CloseAllHandles();
    Shutdown();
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
  // The first block of each session of the disc, as the recorder keeps it.
  std::vector<uint32_t> SessionStarts() {
    std::string error;
    auto medium = platform::storage::Medium::Open(
        image_.string(), *platform::storage::FindProfile(kind_), 0, &error);
    EXPECT_TRUE(medium) << error;
    std::vector<uint32_t> starts;
    if (!medium) return starts;
    for (const platform::storage::Track& t : medium->tracks) {
      if (starts.size() < t.session) starts.push_back(t.start);
    }
    return starts;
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

}  // namespace
}  // namespace platform::winsh
