// Tests of the INI object model: layout kept through load and save, both encodings, the errors
// of malformed files, and the line reader's protocol.
#include "setup/ini_file.h"

#include <gtest/gtest.h>

#include "platform/win32/nls.h"
#include "setup/test_support.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
using testing::ReadHostFile;
using testing::WriteHostFile;

// LoadText always writes to the same "in.ini" in the test's folder, so each call replaces the text
// of the one before.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::TestFolder("ini"); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Loads `text` from a file; the exception when the load throws.
  std::optional<CQzIniFileException> LoadText(CIniFile& ini, const std::string& text) {
    WriteHostFile(dir_ / "in.ini", text);
    try {
      ini.Load(Path("in.ini"));
    } catch (const CQzIniFileException& e) {
      return e;
    }
    return std::nullopt;
  }
  fs::path dir_;
};

// Builds the bytes of a whole UTF-16 file: the mark, then each unit with its low byte first. It
// serves both as input and as the expected output.
std::string Utf16File(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// The text holds a line for each way ParseLine can store one, so an exact comparison after saving
// shows that none of them loses a blank or its place.
TEST_F(IniTest, LoadAndSaveKeepTheLayout) {
  const std::string text =
      "; before any section\r\n"
      "loose line\r\n"
      "\r\n"
      "[ProductInformation]\r\n"
      "PackageName = My Product.msi \r\n"
      "  key with blank=value\r\n"
      "; comment = not a key\r\n"
      "=starts with equals\r\n"
      "\"quoted=text\" line\r\n"
      "Repeated=first\r\n"
      "Repeated=second\r\n"
      "[  Spaced Name  ] trailing text\r\n"
      "a=1\r\n";
  CIniFile ini;
  ASSERT_FALSE(LoadText(ini, text));
  EXPECT_FALSE(ini.utf16());
  // The unnamed section counts too, ahead of the two with headers.
  ASSERT_EQ(ini.sections().size(), 3u);
  IniSection* unnamed = nullptr;
  ASSERT_TRUE(ini.GetSection(CIniFile::kUnnamed, &unnamed));
  // The comment, the loose line and the blank line.
  EXPECT_EQ(unnamed->GetLines()->list().size(), 3u);

  IniSection* info = nullptr;
  ASSERT_TRUE(ini.GetSection("ProductInformation", &info));
  std::string value;
  ASSERT_TRUE(info->GetValue("PackageName", &value));
  EXPECT_EQ(value, " My Product.msi ");  // as stored
  ASSERT_TRUE(info->GetValue("  PackageName  ", &value));
  ASSERT_TRUE(info->GetValue("key with blank", &value));
  EXPECT_EQ(value, "value");
  ASSERT_TRUE(info->GetValue("Repeated", &value));
  EXPECT_EQ(value, "first");
  EXPECT_FALSE(info->GetValue("productinformation", &value));
  // Section names are compared exactly, so a different case finds nothing.
  EXPECT_FALSE(ini.GetSection("productinformation", &info));
  ASSERT_TRUE(ini.GetSection("ProductInformation", &info));
  // Plain lines: a comment, a line starting with "=", a quote before the "=".
  const auto& lines = info->GetLines()->list();
  // Two key lines, three plain lines and both "Repeated" lines; the second of those is in the list
  // although GetValue never gives it.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2]->key, "");
  EXPECT_EQ(lines[2]->value, "; comment = not a key");
  EXPECT_EQ(lines[3]->key, "");
  EXPECT_EQ(lines[4]->key, "");
  // Position 0 gives the same line as position 1, and 7 is the last of the seven.
  EXPECT_TRUE(info->GetLineText(0, &value));
  EXPECT_EQ(value, " My Product.msi ");
  EXPECT_TRUE(info->GetLineText(7, &value));
  EXPECT_EQ(value, "second");
  EXPECT_FALSE(info->GetLineText(8, &value));
  EXPECT_FALSE(info->GetLineText(-1, &value));
  IniSection* spaced = nullptr;
  EXPECT_TRUE(ini.GetSection("Spaced Name", &spaced));

  ini.Save(Path("out.ini"));
  EXPECT_EQ(ini.file_name(), Path("out.ini"));
  // Written back line for line; the header of the last section loses what followed it and
  // the blanks inside its brackets.
  std::string expected = text;
  // 31 is the length of the header as it stands in the text, from the bracket through "trailing
  // text".
  expected.replace(expected.find("[  Spaced Name  ] trailing text"), 31, "[Spaced Name]");
  EXPECT_EQ(ReadHostFile(dir_ / "out.ini"), expected);
}

// The encoding found on loading must carry over to the saved file, including a line added in
// between. The second half checks that a failed conversion empties the object.
TEST_F(IniTest, Utf16FilesStayUtf16) {
  WriteHostFile(dir_ / "in.ini", Utf16File(u"[Languages]\r\nENU=ENU\r\nname=Caf\u00E9\r\n"));
  CIniFile ini;
  ini.Load(Path("in.ini"));
  EXPECT_TRUE(ini.utf16());
  IniSection* s = nullptr;
  ASSERT_TRUE(ini.GetSection("Languages", &s));
  std::string value;
  ASSERT_TRUE(s->GetValue("name", &value));
  EXPECT_EQ(value, "Caf\xE9");  // in the ANSI code page (1252)
  s->AddKeyLine("added", "x");
  ini.Save(Path("out.ini"));
  // The new line comes at the end of its section. The unnamed section is empty and leaves no
  // trace.
  EXPECT_EQ(ReadHostFile(dir_ / "out.ini"), Utf16File(u"[Languages]\r\nENU=ENU\r\nname=Caf\u00E9\r\nadded=x\r\n"));

  // A character the ANSI code page cannot hold fails the load, naming the file.
  WriteHostFile(dir_ / "in.ini", Utf16File(u"[S]\r\nk=\u65E5\r\n"));
  try {
    ini.Load(Path("in.ini"));
    FAIL() << "loaded";
  } catch (const CQzIniFileException& e) {
    EXPECT_EQ(e.kind, 4);
    EXPECT_EQ(e.code, 13u);
    EXPECT_EQ(e.message, "Failed to read line from file:" + Path("in.ini"));
    // The header was handled before the failing line, so the count is 1 and "S" is already the
    // current section.
    EXPECT_EQ(e.line_number, 1);
    EXPECT_EQ(e.section_name, "S");
  }
  EXPECT_TRUE(ini.sections().empty());
  EXPECT_EQ(ini.file_name(), "");
}

// The line number counts the lines handled before the bad one: "[ok]" passes and "[]" fails, which
// gives 1, while a bad first line gives 0.
TEST_F(IniTest, MalformedFilesThrowWithWhereTheyFailed) {
  struct Case {
    std::string text;
    std::string message;
    int32_t line_number;
  } cases[] = {
      {"[ok]\r\n[]\r\n", "Improperly formed section name.", 1},
      {"[unclosed\r\n", "Improperly formed section name.", 0},
      {"[a=b]\r\n", "Illegal character(s) in section name.", 0},
      {"[a;b]\r\n", "Illegal character(s) in section name.", 0},
      {"[s]\r\nk[1]=v\r\n", "Illegal character(s) in key name.", 1},
      {"[s]\r\nk\tx=v\r\n", "Illegal character(s) in key name.", 1},
  };
  for (const Case& c : cases) {
    CIniFile ini;
    auto e = LoadText(ini, c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->kind, 4);
    EXPECT_EQ(e->code, 13u);
    EXPECT_EQ(e->message, c.message) << c.text;
    EXPECT_EQ(e->line_number, c.line_number) << c.text;
    EXPECT_EQ(e->file_name, Path("in.ini"));
    EXPECT_TRUE(ini.sections().empty());
  }

  CIniFile ini;
  try {
    ini.Load(Path("missing.ini"));
    FAIL();
  } catch (const CQzIniFileException& e) {
    EXPECT_EQ(e.kind, 4);
    // The Windows code for a file that was not found, passed on from opening the stream.
    EXPECT_EQ(e.code, 2u);
    EXPECT_EQ(e.message, "Call to CTCharStream::OpenStream( " + Path("missing.ini") + " ) failed.");
  }
  try {
    ini.Load("");
    FAIL();
  } catch (const CQzIniFileException& e) {
    // An empty name is reported as kind 5 by Load but as kind 4 by Save.
    EXPECT_EQ(e.kind, 5);
    EXPECT_EQ(e.code, 123u);
    EXPECT_EQ(e.message, "The filename member of CIniFile has not been initialized.");
  }
  try {
    ini.Save("");
    FAIL();
  } catch (const CQzIniFileException& e) {
    EXPECT_EQ(e.kind, 4);
    EXPECT_EQ(e.code, 123u);
  }
  try {
    // Creating a file does not create its folders, so the open fails before anything is written.
    ini.Save(Path("no/such/folder/x.ini"));
    FAIL();
  } catch (const CQzIniFileException& e) {
    EXPECT_EQ(e.kind, 5);
    EXPECT_EQ(e.message, "Failed to open the output stream");
    EXPECT_EQ(ini.file_name(), "");  // the previous name is back
  }
}

// The value is longer than Load's first buffer of 1024 bytes, so its line is read a second time
// into a larger one.
TEST_F(IniTest, RepeatedSectionsAndLongLines) {
  std::string long_value(3000, 'v');
  CIniFile ini;
  ASSERT_FALSE(LoadText(ini, "[A]\r\na=1\r\n[B]\r\n[A]\r\na=2\r\nlong=" + long_value + "\r\nlast line without end"));
  // The repeated header is a second, empty section; its lines join the first.
  ASSERT_EQ(ini.sections().size(), 4u);
  // Index 3 is the second "[A]", after the unnamed section, "A" and "B".
  EXPECT_EQ(ini.sections()[3]->GetLines()->list().size(), 0u);
  IniSection* a = nullptr;
  ASSERT_TRUE(ini.GetSection("A", &a));
  // The line from the first header and the three that follow the repeated one.
  EXPECT_EQ(a->GetLines()->list().size(), 4u);
  std::string value;
  ASSERT_TRUE(a->GetValue("long", &value));
  EXPECT_EQ(value, long_value);
  // The lines under the second "[A]" move up to the first one, and the last line gains the CR LF
  // it lacked.
  ini.Save(Path("out.ini"));
  // Every line is written whole, however long.
  EXPECT_EQ(ReadHostFile(dir_ / "out.ini"),
            "[A]\r\na=1\r\na=2\r\nlong=" + long_value + "\r\nlast line without end\r\n[B]\r\n[A]\r\n");
}

TEST_F(IniTest, SectionAndLineEditing) {
  CIniFile ini;
  ini.AddSection("S");
  IniSection* s = nullptr;
  ASSERT_TRUE(ini.GetSection("S", &s));
  // Both keys trim to "k", so only this first line is mapped.
  s->AddKeyLine(" k ", "1");
  s->AddKeyLine("k", "2");
  s->AddLine("plain");
  std::string v;
  ASSERT_TRUE(s->GetValue("k", &v));
  EXPECT_EQ(v, "1");
  EXPECT_FALSE(s->RemoveKey(" k "));  // the key exactly as passed
  EXPECT_TRUE(s->RemoveKey("k"));
  EXPECT_FALSE(s->GetValue("k", &v));  // the second line never was in the map
  // What remains is the second "k" line and the plain one.
  EXPECT_EQ(s->GetLines()->list().size(), 2u);
  // Index 1 is the plain line. Afterwards one line is left, so the same call fails.
  EXPECT_TRUE(s->RemoveLineAt(1));
  EXPECT_FALSE(s->RemoveLineAt(1));
  s->RemoveAllLines();
  EXPECT_TRUE(s->GetLines()->list().empty());
  ini.RemoveAllSections();
  EXPECT_FALSE(ini.GetSection("S", &s));
}

TEST_F(IniTest, StreamReadsOneLineAtATimeAndReportsLongOnes) {
  // One line ends in CR LF, one in a bare LF, and the last has no end at all.
  WriteHostFile(dir_ / "s.txt", "short\r\n" + std::string(300, 'x') + "\nend");
  CTCharStream stream;
  char buffer[16];
  int32_t size = sizeof buffer;
  EXPECT_EQ(stream.ReadLine(buffer, &size), 0);
  EXPECT_EQ(platform::win32::GetLastError(), 6u);  // no file open
  ASSERT_EQ(stream.OpenStream(Path("s.txt").c_str(), CTCharStream::kRead), 1);
  EXPECT_EQ(stream.GetEncoding(), CTCharStream::kAnsi);
  ASSERT_EQ(stream.ReadLine(buffer, &size), 1);
  EXPECT_EQ(size, 5);
  EXPECT_STREQ(buffer, "short");
  // ReadLine replaces the capacity with a length, so it has to be set again before each call.
  size = sizeof buffer;
  EXPECT_EQ(stream.ReadLine(buffer, &size), 0);
  EXPECT_EQ(platform::win32::GetLastError(), 0u);
  EXPECT_EQ(size, 300);
  std::vector<char> big(301);
  // 300 characters and the closing NUL.
  size = 301;
  ASSERT_EQ(stream.ReadLine(big.data(), &size), 1);  // the same line again
  EXPECT_EQ(std::string(big.data()), std::string(300, 'x'));
  size = sizeof buffer;
  ASSERT_EQ(stream.ReadLine(buffer, &size), 1);
  EXPECT_STREQ(buffer, "end");
  size = sizeof buffer;
  // The end of the file is a success with size -1, not an error.
  ASSERT_EQ(stream.ReadLine(buffer, &size), 1);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(stream.ReadLine(nullptr, &size), 0);
  EXPECT_EQ(platform::win32::GetLastError(), 13u);
  stream.CloseStream();
  EXPECT_EQ(stream.GetEncoding(), CTCharStream::kClosed);
  // 3 lies beyond the last mode, so the call fails before it touches the file.
  EXPECT_EQ(stream.OpenStream(Path("s.txt").c_str(), 3), 0);
}

}  // namespace
}  // namespace setup
