// Tests of the profile library: golden edits that keep every other line of the file, reads,
// the size limit, scrambled profiles, and failures that leave the profile as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "api/profile.h"
#include "api/scramble.h"

namespace api {
namespace {

namespace fs = std::filesystem;

// Each test gets a directory of its own. SetUp only chooses the name in file_ and creates nothing
// there, so a test that has not called Put starts with a missing profile.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    // mkdtemp replaces the six X characters inside this string, so the string must be writable,
    // and dir_ can be taken from it only after the call.
    std::string templ = (root / "profile-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    file_ = (dir_ / "oum.ini").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that closes at the end of the statement, so the bytes are on file
  // before the next call reads them. Binary mode keeps "\r\n" and "\n" as given, and old content
  // is truncated.
  void Put(const std::string& text, const std::string& path = {}) {
    std::ofstream(path.empty() ? file_ : path, std::ios::binary) << text;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::string Get(const std::string& path = {}) {
    std::ifstream in(path.empty() ? file_ : path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Tells a file left in place from one replaced under the same name. 0 means that stat failed.
  ino_t Inode() {
    struct stat st;
    return ::stat(file_.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  size_t FilesInDir() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }

  fs::path dir_;
  std::string file_;
};

enum class Op { kWrite, kWriteMatching, kDelete };

// One edit with the whole file before and after it. An empty `before` means that no file exists,
// and `match` is used by kWriteMatching alone.
struct GoldenEdit {
  const char* name;
  const char* before;
  Op op;
  const char* section;
  const char* key;
  const char* match;
  const char* value;
  const char* after;
};

// The expected texts fix the form of an edit: the written line takes the caller's spelling of the
// key, has no blanks around '=' and ends in "\r\n" even among "\n" lines. A new key goes after the
// section's last key line, or right after the header if there is none, so comments that follow
// stay below it.
TEST_F(ProfileTest, GoldenEditsKeepEveryOtherLine) {
  const GoldenEdit cases[] = {
      {"replace a value", "; product settings\r\n[Preferences]\r\nEjectAfterFormat=0\r\n\r\nSound = on\r\n[Other]\r\nx=1\r\n",
       Op::kWrite, "preferences", "ejectafterformat", nullptr, "1",
       "; product settings\r\n[Preferences]\r\nejectafterformat=1\r\n\r\nSound = on\r\n[Other]\r\nx=1\r\n"},
      {"blank lines above a replaced key stay", "[S]\na=1\n\n\nb=2\nc=3\n", Op::kWrite, "S", "b", nullptr, "9",
       "[S]\na=1\n\n\nb=9\r\nc=3\n"},
      {"a change of case only is written", "[S]\r\nName=Quillon\r\n", Op::kWrite, "S", "Name", nullptr, "QUILLON",
       "[S]\r\nName=QUILLON\r\n"},
      {"new key after the section's last line", "[S]\r\na=1\r\n; note\r\n\r\n[T]\r\n", Op::kWrite, "S", "b", nullptr, "2",
       "[S]\r\na=1\r\nb=2\r\n; note\r\n\r\n[T]\r\n"},
      {"new key where the last line has no line end", "[S]\r\na=1", Op::kWrite, "S", "b", nullptr, "2",
       "[S]\r\na=1\r\nb=2\r\n"},
      {"missing section goes to the end", "[S]\r\na=1\r\n", Op::kWrite, "New", "k", nullptr, "v",
       "[S]\r\na=1\r\n\r\n[New]\r\nk=v\r\n"},
      {"missing file", "", Op::kWrite, "S", "k", nullptr, "v", "\r\n[S]\r\nk=v\r\n"},
      {"commented key is not the key", "[S]\r\n;k=old\r\n", Op::kWrite, "S", "k", nullptr, "new",
       "[S]\r\nk=new\r\n;k=old\r\n"},
      {"section names have exact length", "[Pref]\r\nk=1\r\n[Preferences]\r\nk=2\r\n", Op::kWrite, "Preferences", "k",
       nullptr, "3", "[Pref]\r\nk=1\r\n[Preferences]\r\nk=3\r\n"},
      {"matching replaces the line whose value contains the match",
       "[Drivers]\r\nDriver=disk.sys\r\nDriver=CdRom.sys\r\n", Op::kWriteMatching, "Drivers", "Driver", "cdrom",
       "vyncd.sys", "[Drivers]\r\nDriver=disk.sys\r\nDriver=vyncd.sys\r\n"},
      {"matching adds the key when no line matches", "[Drivers]\r\nDriver=disk.sys\r\n", Op::kWriteMatching,
       "Drivers", "Driver", "tape", "tape.sys", "[Drivers]\r\nDriver=disk.sys\r\nDriver=tape.sys\r\n"},
      {"delete takes the blank lines above", "[S]\r\na=1\r\n\r\n\r\nb=2\r\nc=3\r\n", Op::kDelete, "S", "b", nullptr,
       nullptr, "[S]\r\na=1\r\nc=3\r\n"},
      {"delete of a missing key changes nothing", "[S]\r\na=1\r\n", Op::kDelete, "S", "zz", nullptr, nullptr,
       "[S]\r\na=1\r\n"},
  };
  for (const GoldenEdit& c : cases) {
    // Removing a missing file is no error here. It keeps one case's result from becoming the next
    // one's input when `before` is empty.
    fs::remove(file_);
    if (*c.before) Put(c.before);
    bool ok = false;
    switch (c.op) {
      case Op::kWrite:
        ok = ProfileWriteString(file_, c.section, c.key, c.value);
        break;
      case Op::kWriteMatching:
        ok = ProfileWriteMatchingString(file_, c.section, c.key, c.match, c.value);
        break;
      case Op::kDelete:
        ok = ProfileDeleteKey(file_, c.section, c.key);
        break;
    }
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(Get(), c.after) << c.name;
    // The profile itself is the one entry, also in the "missing file" case, where the write has to
    // create it.
    EXPECT_EQ(FilesInDir(), 1u) << c.name << ": no temporary file is left";
  }
}

// "Same" refers to the parsed value: "k = v" already holds v for key K, so neither the case of the
// key nor the blanks cause a write. Once the value differs, the line is rewritten as "K=w".
TEST_F(ProfileTest, SameValueIsNotRewrittenAndModeIsKept) {
  Put("[S]\r\nk = v\r\n");
  ::chmod(file_.c_str(), 0640);
  ino_t before = Inode();
  EXPECT_TRUE(ProfileWriteString(file_, "S", "K", "v"));
  EXPECT_EQ(Inode(), before);
  EXPECT_TRUE(ProfileWriteString(file_, "S", "K", "w"));
  EXPECT_NE(Inode(), before);  // replaced by a rename in one step
  EXPECT_EQ(Get(), "[S]\r\nK=w\r\n");
  // The replacement is a new file, so the old mode 0640 has to be carried over to it explicitly.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ProfileTest, Reads) {
  Put("[Preferences]\r\n  Label  =  My Disc Name  \r\n;Hidden=1\r\nEmpty=\r\n[Other]\r\nLabel=x\r\n");
  // Room for four characters and the terminator: "My Disc Name" is cut to "My D", and the read
  // still counts as a success.
  char buf[5];
  EXPECT_TRUE(ProfileReadString(file_, "PREFERENCES", "label", buf, sizeof buf));
  EXPECT_STREQ(buf, "My D");
  char big[64];
  EXPECT_TRUE(ProfileReadString(file_, "Preferences", "Label", big, sizeof big));
  EXPECT_STREQ(big, "My Disc Name");
  EXPECT_FALSE(ProfileReadString(file_, "Preferences", "Hidden", big, sizeof big));
  // A null buffer of size 0 asks only whether the key exists, and a key with an empty value does.
  EXPECT_TRUE(ProfileReadString(file_, "Preferences", "Empty", nullptr, 0));  // exists
  EXPECT_FALSE(ProfileReadString(file_, "Preferences", "Missing", nullptr, 0));
  EXPECT_TRUE(ProfileReadMatchingString(file_, "Preferences", nullptr, nullptr, big, sizeof big));
  EXPECT_STREQ(big, "My Disc Name");  // no key: the first key line
  // The match is a part of the value in any case: "DISC" is found in "My Disc Name".
  EXPECT_TRUE(ProfileReadMatchingString(file_, "Preferences", "Label", "DISC", big, sizeof big));
  EXPECT_FALSE(ProfileReadMatchingString(file_, "Preferences", "Label", "tape", big, sizeof big));
  // True covers a section without keys, a missing section and a missing file alike, so the answer
  // cannot tell them apart.
  EXPECT_FALSE(ProfileSectionIsEmpty(file_, "other"));
  EXPECT_TRUE(ProfileSectionIsEmpty(file_, "Nowhere"));
  EXPECT_TRUE(ProfileSectionIsEmpty((dir_ / "absent.ini").string(), "Other"));
  EXPECT_FALSE(ProfileReadString((dir_ / "absent.ini").string(), "Other", "Label", big, sizeof big));
}

TEST_F(ProfileTest, SizeLimitRefusesReadAndChange) {
  std::string head = "[S]\r\nk=v\r\n";
  // The limit is exclusive: a file one byte shorter is read, and one of exactly kProfileSizeLimit
  // bytes is refused.
  for (size_t size : {kProfileSizeLimit - 1, kProfileSizeLimit}) {
    // The head takes 10 bytes and the last line end 2, and one long stray line without '=' fills
    // the rest, so the key stays readable at either size.
    std::string text = head + std::string(size - head.size() - 2, 'x') + "\r\n";
    ASSERT_EQ(text.size(), size);
    Put(text);
    char buf[8];
    bool small = size < kProfileSizeLimit;
    EXPECT_EQ(ProfileReadString(file_, "S", "k", buf, sizeof buf), small);
    if (!small) {
      // Changes are refused along with reads. An edit based on part of the text would drop the
      // remainder when the file is replaced.
      EXPECT_FALSE(ProfileWriteString(file_, "S", "k", "w"));
      EXPECT_FALSE(ProfileDeleteKey(file_, "S", "k"));
      EXPECT_EQ(Get(), text);
    }
  }
}

TEST_F(ProfileTest, ScrambledProfilesAreReadNeverWritten) {
  std::string plain = "[Options]\r\nName=Quillon\r\nFullName=Quillon Disc\r\n";
  // The codec works in place, so it gets a copy and `plain` remains for the comparison.
  std::string scrambled = plain;
  ASSERT_TRUE(ScrambleProfile(reinterpret_cast<uint8_t*>(scrambled.data()), scrambled.size()));
  ASSERT_NE(scrambled, plain);
  // The upper-case name shows that the ending is recognised in any case.
  std::string dcf = (dir_ / "PCONFIG.DCF").string();
  Put(scrambled, dcf);
  bool is_dcf = false;
  auto loaded = ProfileLoadFile(dcf, &is_dcf);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(is_dcf);
  EXPECT_EQ(*loaded, plain);
  char buf[32];
  // The whole key has to match: "fullname" must not stop at the Name line before it.
  EXPECT_TRUE(ProfileReadString(dcf, "options", "fullname", buf, sizeof buf));
  EXPECT_STREQ(buf, "Quillon Disc");
  // A refused change must leave the scrambled bytes as they are. Writing the edited plain text
  // would break the form that the name promises.
  EXPECT_FALSE(ProfileWriteString(dcf, "Options", "Name", "Other"));
  EXPECT_FALSE(ProfileDeleteKey(dcf, "Options", "Name"));
  EXPECT_EQ(Get(dcf), scrambled);
}

// A change that cannot be completed reports false and leaves the profile as it was.
TEST_F(ProfileTest, FailedChangesLeaveTheProfileAndReportFalse) {
  const std::string text = "[S]\r\nk=v\r\n";
  Put(text);
  // Every temporary name is taken.
  for (char c = 'A'; c <= 'Z'; ++c) Put("taken", (dir_ / (std::string(1, c) + "temp.tmp")).string());
  EXPECT_FALSE(ProfileWriteString(file_, "S", "k", "w"));
  EXPECT_EQ(Get(), text);
  // The 26 blocking files and the profile.
  EXPECT_EQ(FilesInDir(), 27u);
  // With these files left in place the next write would fail for want of a temporary name, and the
  // read-only check would prove nothing.
  for (char c = 'A'; c <= 'Z'; ++c) fs::remove(dir_ / (std::string(1, c) + "temp.tmp"));
  // A read-only profile is not replaced.
  ::chmod(file_.c_str(), 0444);
  // A rename needs write permission on the directory, not on the file it replaces, so the refusal
  // has to come from a look at the profile's own mode.
  EXPECT_FALSE(ProfileWriteString(file_, "S", "k", "w"));
  EXPECT_EQ(Get(), text);
  EXPECT_EQ(FilesInDir(), 1u);
  // Reading never changes the file or its mode, even one that cannot be opened.
  ::chmod(file_.c_str(), 0);
  char buf[8];
  bool readable = ProfileReadString(file_, "S", "k", buf, sizeof buf);
  EXPECT_EQ(readable, ::geteuid() == 0);  // only the superuser opens a file of mode 0
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::none);
  ::chmod(file_.c_str(), 0644);
  EXPECT_EQ(Get(), text);
}

TEST_F(ProfileTest, FileHelpers) {
  std::string a = (dir_ / "a.bin").string(), b = (dir_ / "b.bin").string();
  FileHandle f = CreateNewFile(a);
  ASSERT_NE(f, kNoFile);
  // Creation is exclusive: an existing name is refused, not opened or truncated.
  EXPECT_EQ(CreateNewFile(a), kNoFile);
  EXPECT_EQ(WriteToFile(f, "hello world", 11), 11u);
  EXPECT_EQ(SeekFileEnd(f), 11u);
  EXPECT_TRUE(TruncateFile(f, 5));
  // The write and the seek moved the position to 11, past the new end at 5, so it is set to 0
  // before reading.
  EXPECT_TRUE(SetFilePosition(f, 0));
  // The zero fill supplies the terminator after the five bytes read.
  char buf[16] = {};
  EXPECT_EQ(ReadFromFile(f, buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "hello");
  CloseFile(f);
  // The target comes first and the source second. The repeated call fails because the target now
  // exists.
  EXPECT_TRUE(CopyFileIfAbsent(b, a));
  EXPECT_FALSE(CopyFileIfAbsent(b, a));
  EXPECT_TRUE(SetFileWriteTime(b, 946684800));
  auto info = QueryFileInfo(b);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->last_write_time, 946684800);
  std::string sub = (dir_ / "sub").string();
  EXPECT_TRUE(CreateDirectoryAt(sub));
  std::string temp;
  // Names are tried from A on, so an empty directory gives "Atemp.tmp".
  FileHandle t = CreateTempFileIn(sub, &temp);
  EXPECT_EQ(temp, sub + "/Atemp.tmp");
  CloseFile(t);
  EXPECT_TRUE(RenameFile(temp, sub + "/x"));
  // The file goes before its directory, which can be removed only when empty.
  EXPECT_TRUE(DeleteFileAt(sub + "/x"));
  EXPECT_TRUE(RemoveDirectoryAt(sub));
  EXPECT_FALSE(QueryFileAttributes(sub));
}

}  // namespace
}  // namespace api

namespace api {
namespace {

// Splits text into lines without their line ends, for order checks.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  // getline splits at "\n" and gives no extra entry for a final one, so "a\r\n", "a\n" and "a" all
  // yield the single line "a". Differences in line ends therefore do not count.
  while (std::getline(ss, line)) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// True when `sub` appears in `all` in order (other lines may lie between).
bool InOrder(const std::vector<std::string>& sub, const std::vector<std::string>& all) {
  // Taking the earliest match for each line leaves the most lines for those that follow, so no
  // backtracking is needed.
  size_t j = 0;
  for (const auto& s : sub) {
    while (j < all.size() && all[j] != s) ++j;
    if (j == all.size()) return false;
    // A matched line is used up, so duplicates must occur as often: {a, a} is not in order within
    // {a, b}.
    ++j;
  }
  return true;
}

// Generated profiles of sections, keys, comments, blank and stray lines with mixed line ends:
// writing one key leaves every other key's value and every other line in place.
TEST_F(ProfileTest, GeneratedProfilesKeepOtherKeysAndLines) {
  // The fixed seed gives the same sequence of numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 150; ++round) {
    std::string text;
    std::vector<std::pair<std::string, std::string>> keys;  // "section/key" -> value
    std::map<std::string, std::string> values;
    int sections = 1 + pick(4);
    for (int s = 0; s < sections; ++s) {
      std::string section = "Sec" + std::to_string(s);
      // The third end has trailing blanks, which the reader must not count as part of a value.
      const char* ends[] = {"\r\n", "\n", "  \r\n"};
      text += (pick(2) ? "[" : " [") + section + "]" + ends[pick(3)];
      int lines = pick(6);
      for (int l = 0; l < lines; ++l) {
        std::string end = ends[pick(3)];
        // 3 and 4 both reach the default, so about two lines in five are keys. Key names use the
        // line index, so no section has a key twice.
        switch (pick(5)) {
          case 0:
            // The '=' makes the comment look like a key line to a parser that overlooks the ';'.
            text += "; comment " + std::to_string(l) + "=x" + end;
            break;
          case 1:
            text += end;
            break;
          case 2:
            text += "stray line without equals" + end;
            break;
          default: {
            std::string key = "Key" + std::to_string(l);
            std::string value = "v" + std::to_string(pick(1000));
            text += (pick(2) ? "\t" : "") + key + (pick(2) ? " = " : "=") + value + end;
            values[section + "/" + key] = value;
          }
        }
      }
    }
    // One character goes, so a text that ended in "\r\n" now ends in a lone "\r".
    if (pick(3) == 0 && !text.empty()) text.pop_back();  // the last line without its end
    Put(text);
    // The extra choice names a section that does not exist: with two sections, Sec2 has to be
    // appended. Likewise Key5 is always new, since line indexes stop at 4.
    std::string section = "Sec" + std::to_string(pick(sections + 1));
    std::string key = "Key" + std::to_string(pick(6));
    // Generated values start with "v", so the new value always differs and the write cannot be
    // skipped as unchanged.
    std::string value = "new" + std::to_string(round);
    ASSERT_TRUE(ProfileWriteString(file_, section.c_str(), key.c_str(), value.c_str()));
    std::string after = Get();
    char buf[64];
    ASSERT_TRUE(ProfileReadString(file_, section.c_str(), key.c_str(), buf, sizeof buf)) << text;
    EXPECT_EQ(std::string(buf), value);
    for (const auto& [name, v] : values) {
      if (name == section + "/" + key) continue;
      std::string sec = name.substr(0, name.find('/')), k = name.substr(name.find('/') + 1);
      ASSERT_TRUE(ProfileReadString(file_, sec.c_str(), k.c_str(), buf, sizeof buf)) << name;
      EXPECT_EQ(std::string(buf), v) << name;
    }
    std::vector<std::string> kept;
    // Lines with the written key are left out in every section, since this check does not track
    // sections. Their values in other sections were compared above.
    for (const auto& line : Lines(text)) {
      std::string t = line;
      // For a blank line find_first_not_of returns npos, and erase then empties the string.
      t.erase(0, t.find_first_not_of(" \t"));
      if (t.rfind(key, 0) == 0 && (t.size() == key.size() || t[key.size()] == ' ' || t[key.size()] == '='))
        continue;  // possibly the replaced line
      kept.push_back(line);
    }
    // Order alone is required, so an added key line or a new section with its blank line may stand
    // between the kept ones.
    EXPECT_TRUE(InOrder(kept, Lines(after))) << text << "----\n" << after;
  }
}

}  // namespace
}  // namespace api
