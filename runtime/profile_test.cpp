// Tests of the private-profile engine and the scrambled profile form, on real files below a
// test root.
#include "runtime/profile.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/files_fixture.h"

namespace runtime {
namespace {

using ProfileTest = testing::FilesTest;

// Returns what the engine puts in the buffer, so a missing section or key shows up as DEF while a
// key with an empty value gives an empty string.
std::string Read(const char* section, const char* key, const char16_t* file,
                 const char* def = "DEF") {
  char buf[128];
  GetPrivateProfileString(section, key, def, buf, sizeof buf, file);
  return buf;
}

// The same file under two names: the path handed to the engine and the one that Put and Get use
// below the test root.
constexpr const char16_t* kIni = u"C:\\WINDOWS\\TEST.INI";
constexpr const char* kIniHost = "C/WINDOWS/TEST.INI";

// The sample has the key twice in its first section. Parse keeps the first match, so "second" is
// not returned, and it stops at [Other], so the later [sec] is not reached.
TEST_F(ProfileTest, SectionsAndKeysAreFoundIgnoringCaseAndBlanks) {
  Put(kIniHost,
      "; comment\r\n"
      "[Sec]\r\n"
      "  Key = value with  blanks \t\r\n"
      "noequals\r\n"
      "key=second\r\n"
      "Empty=\r\n"
      "\r\n"
      "[Other]\r\n"
      "Key=other\r\n"
      "[sec]\r\n"
      "Late=never\r\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {{"sec", "key", "value with  blanks"},
               {"SEC", "KEY", "value with  blanks"},
               {"Other", "key", "other"},
               {"Sec", "Empty", ""},
               {"Sec", "Late", "DEF"},  // only the first matching section counts
               {"Se", "Key", "DEF"},    // names compare over their exact length
               {"Sec", "Ke", "DEF"},
               {"Missing", "Key", "DEF"}};
  for (const Case& c : cases) EXPECT_EQ(Read(c.section, c.key, kIni), c.expected) << c.key;
  // Room for five characters and the terminator, so "value with  blanks" is cut to "value" and the
  // result is the copied length, 5, not the full length.
  char buf[6];
  EXPECT_EQ(GetPrivateProfileString("Sec", "Key", "", buf, sizeof buf, kIni), 5u);
  EXPECT_STREQ(buf, "value");
  // A null section ends the call before the default is looked at: the buffer becomes empty and "x"
  // is not copied.
  EXPECT_EQ(GetPrivateProfileString(nullptr, "Key", "x", buf, sizeof buf, kIni), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(GetPrivateProfileString("Sec", "Missing", nullptr, buf, sizeof buf, kIni), 0u);
}

TEST_F(ProfileTest, KeyListingOfASection) {
  Put(kIniHost, "[S]\nAlpha=1\nBe=2\nGamma=3\n[T]\nX=1\n");
  char buf[64];
  // The filler shows which bytes the call left alone.
  std::memset(buf, 'z', sizeof buf);
  // The result is the length of the first name, Alpha, not of the whole listing.
  EXPECT_EQ(GetPrivateProfileString("S", nullptr, "", buf, sizeof buf, kIni), 5u);
  EXPECT_EQ(std::string(buf, 18), std::string("Alpha\0Be\0Gamma\0\0", 16) + "zz");
  // A short buffer: each name is cut so that 3 bytes stay free, and the listing stops when 2
  // bytes or less remain; nothing is written past the buffer.
  std::memset(buf, 'z', sizeof buf);
  // With size 10, Alpha and its NUL take 6 bytes. Of the 4 left, 3 stay free, so Be is cut to B
  // and the position moves to 8. The 2 bytes then left end the loop, and the closing NUL goes to
  // offset 8.
  GetPrivateProfileString("S", nullptr, "", buf, 10, kIni);
  EXPECT_EQ(std::string(buf, 11), std::string("Alpha\0B\0\0zz", 11));
}

// The default stands in only when the text is missing or empty. Text that is present but does not
// convert, such as 12a, gives 0 instead of -7.
TEST_F(ProfileTest, LongValues) {
  Put(kIniHost, "[P]\nHex=0x1F\nDec=12\nBad=12a\nNeg=-3\n");
  struct Case {
    const char* key;
    int32_t expected;
  } cases[] = {{"Hex", 31}, {"Dec", 12}, {"Bad", 0}, {"Neg", 0}, {"Missing", -7}};
  for (const Case& c : cases) EXPECT_EQ(GetPrivateProfileLong("P", c.key, -7, kIni), c.expected);
  // The first write adds section W and the later ones replace its line. 9 is stored without a
  // prefix and 10 as 0xA, and both forms must read back as the same number.
  for (auto [value, text] : std::vector<std::pair<uint32_t, std::string>>{
           {9, "9"}, {10, "0xA"}, {255, "0xFF"}}) {
    ASSERT_EQ(WritePrivateProfileLong("W", "V", value, kIni), 1);
    EXPECT_EQ(Read("W", "V", kIni), text);
    EXPECT_EQ(GetPrivateProfileLong("W", "V", 0, kIni), static_cast<int32_t>(value));
  }
}

// A replaced line takes the caller's spelling of the key and ends in CR LF even where the old line
// ended in LF alone. A new key goes directly below the section header, and a new section is
// appended after an extra line break.
TEST_F(ProfileTest, WritesKeepEveryOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  } cases[] = {
      {"replace", "[A]\r\nk=1\r\nj=2\r\n", "a", "K", "9", "[A]\r\nK=9\r\nj=2\r\n"},
      {"add key", "[A]\r\nj=2\r\n[B]\r\n", "A", "k", "1", "[A]\r\nk=1\r\nj=2\r\n[B]\r\n"},
      {"header last without line end", "[A]", "A", "k", "1", "[A]\r\nk=1\r\n"},
      {"add section", "[A]\r\nj=2\r\n", "B", "k", "1", "[A]\r\nj=2\r\n\r\n[B]\r\nk=1\r\n"},
      {"prefix of the stored value", "[A]\nk=0xFF\n", "A", "k", "0xF", "[A]\nk=0xF\r\n"},
      {"longer than the stored value", "[A]\nk=0xF\n", "A", "k", "0xFF", "[A]\nk=0xFF\r\n"},
      {"same except case", "[A]\nk=ABC\n", "A", "k", "abc", "[A]\nk=ABC\n"},
  };
  for (const Case& c : cases) {
    Put(kIniHost, c.before);
    // Each case rewrites the same path, so without this the engine would work on the bytes cached
    // by the previous case's read.
    ClearProfileCache();
    EXPECT_EQ(WritePrivateProfileString(c.section, c.key, c.value, kIni), 1) << c.name;
    EXPECT_EQ(Get(kIniHost), c.after) << c.name;
    // In the case that differs only in letter case nothing is written, so the stored ABC is
    // expected back, not the abc passed in.
    EXPECT_EQ(Read(c.section, c.key, kIni), c.after.find("ABC") != std::string::npos ? "ABC" : c.value)
        << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(Host("C/WINDOWS/AKWRTL.TMP")));
}

TEST_F(ProfileTest, NullArgumentsOnlyClearTheCache) {
  Put(kIniHost, "[A]\nk=1\n");
  EXPECT_EQ(Read("A", "k", kIni), "1");
  // Changes the file behind the engine's back, which the cache does not notice.
  Put(kIniHost, "[A]\nk=2\n");
  EXPECT_EQ(Read("A", "k", kIni), "1");  // cached
  EXPECT_EQ(WritePrivateProfileString("A", nullptr, "x", kIni), 0);
  EXPECT_EQ(Read("A", "k", kIni), "2");
  EXPECT_EQ(Get(kIniHost), "[A]\nk=2\n");
}

// The padding forms one comment line. At 59999 bytes the file is readable, but replacing "k=v\n"
// with "k=w\r\n" adds one byte and reaches 60000, so the write is refused before a temporary file
// is made. At 60000 the load itself marks the file too large.
TEST_F(ProfileTest, FilesOf60000BytesOrMoreAreNeitherReadNorWritten) {
  for (size_t size : {59999u, 60000u}) {
    std::string text = "[A]\nk=v\n";
    text += std::string(size - text.size(), ';');
    Put(kIniHost, text);
    ClearProfileCache();
    bool readable = size < kProfileMaxBytes;
    EXPECT_EQ(Read("A", "k", kIni), readable ? "v" : "DEF") << size;
    EXPECT_EQ(WritePrivateProfileString("A", "k", "w", kIni), 0) << size;  // too large after
    EXPECT_EQ(Get(kIniHost), text);
  }
}

TEST_F(ProfileTest, NamesResolveAgainstTheWindowsDirectory) {
  Put("C/WINDOWS/REL.INI", "[A]\nk=rel\n");
  Put("C/WINDOWS/WIN.INI", "[A]\nk=win\n");
  EXPECT_EQ(Read("A", "k", u"rel.ini"), "rel");
  EXPECT_EQ(Read("A", "k", nullptr), "win");
  // The directory now ends in a backslash, and FullPath must not add a second one.
  platform::vmm::SetConfigDirectory("C:\\WINDOWS\\");
  ClearProfileCache();
  EXPECT_EQ(Read("A", "k", u"REL.INI"), "rel");
}

TEST_F(ProfileTest, MissingFilesAreCreatedEmptyAndGiveDefaults) {
  EXPECT_EQ(Read("A", "k", u"C:\\WINDOWS\\NEW.INI"), "DEF");
  EXPECT_TRUE(std::filesystem::exists(Host("C/WINDOWS/NEW.INI")));
  EXPECT_EQ(WritePrivateProfileString("A", "k", "v", u"C:\\WINDOWS\\NEW.INI"), 1);
  // The leading blank line comes from the line break put before an added section, even when the
  // file is empty.
  EXPECT_EQ(Get("C/WINDOWS/NEW.INI"), "\r\n[A]\r\nk=v\r\n");
}

TEST_F(ProfileTest, ReadingDoesNotChangeAttributes) {
  Put(kIniHost, "[A]\nk=1\n");
  ASSERT_TRUE(platform::vmm::FileSetAttributes("C:\\WINDOWS\\TEST.INI",
                                               platform::vmm::kAttrReadOnly));
  EXPECT_EQ(Read("A", "k", kIni), "1");
  EXPECT_EQ(*platform::vmm::FileGetAttributes("C:\\WINDOWS\\TEST.INI"),
            platform::vmm::kAttrReadOnly);
}

// When the write fails the engine deletes its temporary file and does not reach the replace step.
// It also keeps its cache, so the last read is answered from memory.
TEST_F(ProfileTest, FailedWriteLeavesTheFileAndNoTemporaryBehind) {
  Put(kIniHost, "[A]\nk=1\n");
  platform::vmm::SetFileWritesFail(true);
  EXPECT_EQ(WritePrivateProfileString("A", "k", "2", kIni), 0);
  platform::vmm::SetFileWritesFail(false);
  EXPECT_EQ(Get(kIniHost), "[A]\nk=1\n");
  EXPECT_FALSE(std::filesystem::exists(Host("C/WINDOWS/AKWRTL.TMP")));
  EXPECT_EQ(Read("A", "k", kIni), "1");
}

TEST_F(ProfileTest, ScrambledFormRoundTripsAndIsReadAndWrittenScrambled) {
  std::string plain = "[Options]\r\nBrand=Quillon\r\n";
  // The step added to a byte depends on its position modulo 256. These 326 bytes make the pattern
  // start over, with offset 256 using the step of offset 0.
  std::string bytes = plain + std::string(300, 'x');  // past 256 positions
  std::string scrambled = bytes;
  ASSERT_EQ(ScrambleProfile(reinterpret_cast<uint8_t*>(scrambled.data()),
                            static_cast<uint32_t>(scrambled.size())), 1);
  EXPECT_NE(scrambled, bytes);
  std::string back = scrambled;
  ASSERT_EQ(UnscrambleProfile(reinterpret_cast<uint8_t*>(back.data()),
                              static_cast<uint32_t>(back.size())), 1);
  EXPECT_EQ(back, bytes);

  std::string file = plain;
  ScrambleProfile(reinterpret_cast<uint8_t*>(file.data()), static_cast<uint32_t>(file.size()));
  Put("C/WINDOWS/PCONFIG.DCF", file);
  // The lower-case name checks that the extension is recognised whatever its case.
  const char16_t* dcf = u"C:\\WINDOWS\\pconfig.dcf";
  EXPECT_EQ(Read("options", "brand", dcf), "Quillon");
  ASSERT_EQ(WritePrivateProfileString("Options", "Extra", "1", dcf), 1);
  std::string stored = Get("C/WINDOWS/PCONFIG.DCF");
  // The raw bytes must not show the new key. It appears only after unscrambling, placed ahead of
  // Brand.
  EXPECT_EQ(stored.find("Extra"), std::string::npos);
  UnscrambleProfile(reinterpret_cast<uint8_t*>(stored.data()), static_cast<uint32_t>(stored.size()));
  EXPECT_EQ(stored, "[Options]\r\nExtra=1\r\nBrand=Quillon\r\n");
  EXPECT_EQ(Read("Options", "Extra", dcf), "1");
}

// Damaged or hostile files: random bytes made of the characters the parser cares about. Reads
// stay within their buffers, and a written key always reads back.
TEST_F(ProfileTest, RandomFilesNeverBreakReadsOrWrites) {
  // The zero byte inside the text is part of the set, while the final terminator is left out by
  // the sizeof - 1 below.
  const char alphabet[] = "[]=;\r\n\t sSkK0x\0\xFF";
  // A fixed seed makes each run produce the same files, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  for (int round = 0; round < 150; ++round) {
    std::string text;
    size_t len = next() % 200;
    for (size_t i = 0; i < len; ++i) text.push_back(alphabet[next() % (sizeof alphabet - 1)]);
    Put(kIniHost, text);
    ClearProfileCache();
    char buf[16];
    std::memset(buf, 'z', sizeof buf);
    // The call is told of 8 bytes out of 16, so offset 8 is the first one it must not touch.
    GetPrivateProfileString("S", nullptr, "", buf, 8, kIni);
    EXPECT_EQ(buf[8], 'z');
    GetPrivateProfileString("s", "k", "", buf, 8, kIni);
    EXPECT_EQ(buf[8], 'z');
    // The letter v is not in the alphabet, so no random value can already equal this one and let
    // the write return early.
    std::string value = "v" + std::to_string(round);
    ASSERT_EQ(WritePrivateProfileString("S", "k", value.c_str(), kIni), 1) << round;
    ClearProfileCache();
    EXPECT_EQ(Read("S", "k", kIni), value) << round;
  }
}

}  // namespace
}  // namespace runtime
