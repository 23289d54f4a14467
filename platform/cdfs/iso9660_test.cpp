// The ISO 9660 reader on images that genisoimage and xorriso make at test time (Joliet, Rock
// Ridge and plain ISO names, a tree with long and non-ASCII names, files across many sectors),
// on a file recorded in two extents, and on damaged images.
#include "platform/cdfs/iso9660.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/core/bytes.h"

namespace platform::cdfs {
namespace {

namespace fs = std::filesystem;

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 13 + i / 2048 + seed) & 0xFF);
  return data;
}

std::u16string U16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0) {
      out.push_back(static_cast<char16_t>((c & 0x1F) << 6 | (utf8[i + 1] & 0x3F)));
      i += 2;
    } else {
      out.push_back(static_cast<char16_t>((c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 |
                                          (utf8[i + 2] & 0x3F)));
      i += 3;
    }
  }
  return out;
}

// An image held in memory, read by sectors.
struct Image {
  std::vector<uint8_t> bytes;
  SectorReader Reader() {
    return [this](uint32_t sector, uint32_t count, uint8_t* out) {
      uint64_t at = uint64_t{sector} * kSectorSize, n = uint64_t{count} * kSectorSize;
      if (at + n > bytes.size()) return false;
      std::memcpy(out, bytes.data() + at, n);
      return true;
    };
  }
};

class Iso9660Files : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir_ = fs::path(base ? base : "/tmp") / ("cdfs-iso-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Put(const std::string& path, const std::string& data) {
    fs::path p = dir_ / "src" / fs::u8path(path);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  bool Make(const std::string& command, Image* image) {
    std::string line = command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) return false;
    std::ifstream in(dir_ / "disc.iso", std::ios::binary);
    image->bytes.assign(std::istreambuf_iterator<char>(in), {});
    return !image->bytes.empty();
  }
  // Every file below the root by path ("dir/name"), with its bytes; "<dir>" for directories.
  void Collect(Image& image, const VolumeInfo& v, const Entry& dir, const std::u16string& prefix,
               std::map<std::u16string, std::string>* out) {
    std::vector<Entry> entries;
    ASSERT_TRUE(ReadDirectory(image.Reader(), v, dir, &entries));
    for (const Entry& e : entries) {
      std::u16string path = prefix + e.name;
      if (e.directory) {
        (*out)[path] = "<dir>";
        Collect(image, v, e, path + u"/", out);
        continue;
      }
      std::string data(e.size, '\0');
      ASSERT_TRUE(ReadFileData(image.Reader(), e, 0, static_cast<uint32_t>(e.size),
                               reinterpret_cast<uint8_t*>(data.data())));
      (*out)[path] = data;
    }
  }
  fs::path dir_;
};

// The names each maker records, and the reader's view of the whole tree.
TEST_F(Iso9660Files, TreesOfEveryMakerReadBack) {
  const std::string longname = "a long file name with spaces and ünïcödé letters.txt";
  const std::string big = Pattern(300000, 1), small = "hello\n", deep = Pattern(5000, 2);
  Put("a.txt", small);
  Put("big.bin", big);
  Put("empty", "");
  Put("sub dir/deeper/" + longname, deep);
  fs::create_directories(dir_ / "src" / "hollow");
  const std::string src = "'" + (dir_ / "src").string() + "'";
  const std::string out = "'" + (dir_ / "disc.iso").string() + "'";
  const std::string geniso = "genisoimage -input-charset utf-8 ";
  struct Case {
    const char* tool;
    std::string command;
    bool joliet;
    std::map<std::u16string, std::string> tree;  // the names as the reader gives them
  };
  std::map<std::u16string, std::string> exact = {
      {u"a.txt", small}, {u"big.bin", big}, {u"empty", ""}, {u"hollow", "<dir>"},
      {u"sub dir", "<dir>"}, {u"sub dir/deeper", "<dir>"},
      {u"sub dir/deeper/" + U16(longname), deep}};
  std::map<std::u16string, std::string> plain = {
      {u"A.TXT", small}, {u"BIG.BIN", big}, {u"EMPTY", ""}, {u"HOLLOW", "<dir>"},
      {u"SUB_DIR", "<dir>"}, {u"SUB_DIR/DEEPER", "<dir>"}};
  Case cases[] = {
      {"genisoimage", geniso + "-J -joliet-long -V JOLIET -o " + out + " " + src, true, exact},
      {"genisoimage", geniso + "-R -V ROCK -o " + out + " " + src, false, exact},
      {"xorriso", "xorriso -outdev " + out + " -joliet on -volid XORRISO -map " + src + " /", true,
       exact},
      {"genisoimage", geniso + "-V PLAIN -o " + out + " " + src, false, plain},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (!Have(c.tool)) continue;
    fs::remove(dir_ / "disc.iso");
    Image image;
    ASSERT_TRUE(Make(c.command, &image));
    VolumeInfo v;
    ASSERT_TRUE(ReadVolume(image.Reader(), 0, &v));
    EXPECT_EQ(v.joliet, c.joliet);
    EXPECT_FALSE(v.label.empty());
    EXPECT_NE(v.serial, 0u);
    EXPECT_LE(uint64_t{v.volume_blocks} * kSectorSize, image.bytes.size());
    EXPECT_GT(uint64_t{v.volume_blocks} * kSectorSize, big.size());
    EXPECT_GT(v.root.nt_time, 0);
    std::map<std::u16string, std::string> tree;
    ASSERT_NO_FATAL_FAILURE(Collect(image, v, v.root, u"", &tree));
    if (c.tree == plain) {
      // A plain ISO tree mangles the long name; only its place is checked.
      tree.erase(std::find_if(tree.begin(), tree.end(), [](const auto& kv) {
                   return kv.first.starts_with(u"SUB_DIR/DEEPER/");
                 })->first);
    }
    EXPECT_EQ(tree, c.tree);
    // Names are found whatever their case.
    std::vector<Entry> root;
    ASSERT_TRUE(ReadDirectory(image.Reader(), v, v.root, &root));
    ASSERT_NE(FindEntry(root, u"BIG.bin"), nullptr);
    EXPECT_EQ(FindEntry(root, u"BIG.bin")->size, big.size());
    EXPECT_EQ(FindEntry(root, u"missing"), nullptr);
    // A read inside the big file, across sectors.
    const Entry& b = *FindEntry(root, u"big.bin");
    std::string part(5000, '\0');
    ASSERT_TRUE(ReadFileData(image.Reader(), b, 4000, 5000, reinterpret_cast<uint8_t*>(part.data())));
    EXPECT_EQ(part, big.substr(4000, 5000));
  }
}

// Bytes of an image flipped at random, over and over: whatever the descriptors and records then
// say, reading the volume, its directories and its files answers true or false and never reads
// outside what it was given.
TEST_F(Iso9660Files, DamagedImagesAreAnswers) {
  if (!Have("genisoimage")) GTEST_SKIP() << "genisoimage not installed";
  Put("a.txt", "hello\n");
  Put("dir one/two/three.bin", Pattern(9000, 3));
  Put("dir one/four.txt", Pattern(100, 4));
  Image made;
  ASSERT_TRUE(Make("genisoimage -input-charset utf-8 -J -R -o '" + (dir_ / "disc.iso").string() +
                       "' '" + (dir_ / "src").string() + "'",
                   &made));
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 8; };
  const size_t span = std::min<size_t>(made.bytes.size(), 64 * kSectorSize);
  for (int round = 0; round < 300; ++round) {
    Image image = made;
    for (int k = 0; k < 12; ++k) {
      size_t at = 16 * kSectorSize + next() % (span - 16 * kSectorSize);
      image.bytes[at] ^= static_cast<uint8_t>(1 + next() % 255);
    }
    VolumeInfo v;
    if (!ReadVolume(image.Reader(), 0, &v)) continue;
    std::vector<Entry> pending = {v.root};
    for (int visited = 0; !pending.empty() && visited < 64; ++visited) {
      Entry e = pending.back();
      pending.pop_back();
      if (!e.directory) {
        std::vector<uint8_t> data(std::min<uint64_t>(e.size, 65536));
        ReadFileData(image.Reader(), e, 0, static_cast<uint32_t>(data.size()), data.data());
        continue;
      }
      std::vector<Entry> entries;
      if (!ReadDirectory(image.Reader(), v, e, &entries)) continue;
      for (Entry& child : entries) pending.push_back(std::move(child));
    }
  }
}

// A directory sector written by hand: a file recorded in two extents reads as one, and records
// that run beyond their sector or the directory are refused.
TEST(Iso9660Records, MultiExtentFilesAndDamage) {
  Image image;
  image.bytes.assign(40 * kSectorSize, 0);
  auto record = [&](size_t at, uint32_t extent, uint32_t size, uint8_t flags, const char* name) {
    uint8_t* r = image.bytes.data() + at;
    size_t n = std::max<size_t>(1, std::strlen(name));  // "." and ".." are one byte, 0 or 1
    r[0] = static_cast<uint8_t>(33 + n + (n % 2 == 0 ? 1 : 0));
    Put32(r, 2, extent);
    PutBe32(r, 6, extent);
    Put32(r, 10, size);
    PutBe32(r, 14, size);
    r[18] = 100, r[19] = 6, r[20] = 15, r[21] = 12;  // 2000-06-15 12:00:00 UTC
    r[25] = flags;
    r[32] = static_cast<uint8_t>(n);
    std::memcpy(r + 33, name, n);
    return r[0];
  };
  const size_t dir = 30 * kSectorSize;
  size_t at = dir;
  at += record(at, 30, kSectorSize, kFlagDirectory, "");
  at += record(at, 30, kSectorSize, kFlagDirectory, "\x01");
  at += record(at, 32, 3 * kSectorSize, kFlagMultiExtent, "BIG.;1");
  at += record(at, 36, 100, 0, "BIG.;1");
  record(at, 38, 10, 0, "AFTER.TXT;1");
  for (size_t i = 0; i < 3 * kSectorSize; ++i) image.bytes[32 * kSectorSize + i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 100; ++i) image.bytes[36 * kSectorSize + i] = static_cast<uint8_t>(0xA0 + i);
  VolumeInfo v;
  Entry d;
  d.directory = true;
  d.size = kSectorSize;
  d.extents = {{30, kSectorSize}};
  std::vector<Entry> entries;
  ASSERT_TRUE(ReadDirectory(image.Reader(), v, d, &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"BIG");
  EXPECT_EQ(entries[0].size, 3 * kSectorSize + 100);
  ASSERT_EQ(entries[0].extents.size(), 2u);
  EXPECT_EQ(entries[1].name, u"AFTER.TXT");
  EXPECT_EQ(entries[0].nt_time, (int64_t{961070400} + 11644473600) * 10000000);
  std::vector<uint8_t> across(200);
  ASSERT_TRUE(ReadFileData(image.Reader(), entries[0], 3 * kSectorSize - 100, 200, across.data()));
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(across[i], static_cast<uint8_t>(3 * kSectorSize - 100 + i));
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(across[100 + i], static_cast<uint8_t>(0xA0 + i));

  // A directory whose size ends inside a record, and a name running beyond its record.
  Entry cut = d;
  cut.size = 100;
  EXPECT_FALSE(ReadDirectory(image.Reader(), v, cut, &entries));
  Image broken = image;
  broken.bytes[dir + 34 * 2 + 32] = 200;
  EXPECT_FALSE(ReadDirectory(broken.Reader(), v, d, &entries));
  // Data beyond the disc cannot be read; no volume without a primary descriptor.
  Entry far = entries.empty() ? Entry{} : entries[0];
  far.extents = {{1000, 10}};
  far.size = 10;
  uint8_t ten[10];
  EXPECT_FALSE(ReadFileData(image.Reader(), far, 0, 10, ten));
  EXPECT_FALSE(ReadVolume(image.Reader(), 0, &v));
}

}  // namespace
}  // namespace platform::cdfs
