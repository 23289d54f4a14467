// Short names, numeric tails and wildcard matching.
#include "host/names.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

// The buffer needs kShortNameChars characters because MakeShortName checks no size itself. The
// returned string is read from it up to the terminator, so anything behind that is not compared.
std::u16string ShortOf(const char16_t* long_name, uint32_t* flags, int size = 2) {
  char16_t out[kShortNameChars];
  *flags = MakeShortName(out, long_name, size);
  return out;
}

// `flags` holds the expected kShortName* bits: 0x1 upper-cased, 0x2 lossy, 0x3 both.
struct ShortCase {
  const char16_t* long_name;
  const char16_t* short_name;
  uint32_t flags;
};

// Only the last dot separates the extension. In archive.tar.gz the earlier dot is an illegal base
// character and becomes '_', which fills the eighth place; "tar" is then cut, so the name is
// lossy. In a+b+c the letter between the two '+' ends the first run, so each gets its own '_'.
// Leading and trailing dots are skipped without setting a flag.
TEST(MakeShortName, DerivesUpperCase83Names) {
  const ShortCase cases[] = {
      {u"readme.txt", u"README.TXT", 0x1},
      {u"My Letter.doc", u"MYLETTER.DOC", 0x3},
      {u"a+b+c.html", u"A_B_C.HTM", 0x3},
      {u"..HIDDEN", u"HIDDEN", 0},
      {u"archive.tar.gz", u"ARCHIVE_.GZ", 0x3},
      {u"README", u"README", 0},
      {u"verylongname.txt", u"VERYLONG.TXT", 0x3},
      {u"a++b", u"A_B", 0x3},          // a run of illegal characters gives one '_'
      {u"NAME...", u"NAME", 0},         // trailing dots are dropped
      {u"x.\u00e9", u"X._", 0x3},
      {u"caf\u00e9.TXT", u"CAF_.TXT", 0x3},
      {u"A~1.TXT", u"A~1.TXT", 0},
  };
  for (const ShortCase& c : cases) {
    uint32_t flags;
    std::u16string got = ShortOf(c.long_name, &flags);
    SCOPED_TRACE(std::string(got.begin(), got.end()));
    EXPECT_EQ(got, c.short_name);
    EXPECT_EQ(flags, c.flags);
  }
}

// The name ends in a space, not a dot, so the dot still counts as a separator and is written. Both
// spaces are then dropped, the extension comes out empty, and the dot is taken back.
TEST(MakeShortName, SpacesOnlyExtensionLeavesNoDot) {
  uint32_t flags;
  EXPECT_EQ(ShortOf(u"NAME.  ", &flags), u"NAME");
  EXPECT_EQ(flags, 0x2u);
}

// With size 1 MapShortNameChar passes everything as legal, so case and '+' survive. The 8 and 3
// character limits would still cut a longer name.
TEST(MakeShortName, OtherCharacterSizeLeavesCharactersAlone) {
  uint32_t flags;
  EXPECT_EQ(ShortOf(u"ab+c.txt", &flags, 1), u"ab+c.txt");
  EXPECT_EQ(flags, 0u);
}

// Dot and space count as replaced here, since MakeShortName deals with both before it maps a
// character. Characters from 128 up are replaced too, although UpcaseChar knows the Latin-1
// letters.
TEST(MapShortNameChar, LegalSetIsTheListedCharactersPlusLowerCase) {
  int legal = 0, upcased = 0;
  for (char16_t c = 0; c < 256; ++c) {
    char16_t m = c;
    int how = MapShortNameChar(&m, 2);
    if (how == kCharLegal) {
      ++legal;
      EXPECT_EQ(m, c);
    } else if (how == kCharUpcased) {
      ++upcased;
      EXPECT_EQ(m, c - 32);
    } else {
      EXPECT_EQ(m, u'_');
    }
  }
  EXPECT_EQ(legal, 52);  // ! # $ % & ' ( ) - @ ^ _ ` { } ~, digits, A to Z
  EXPECT_EQ(upcased, 26);
}

struct TailCase {
  const char16_t* in;
  uint32_t number;
  const char16_t* out;
};

// The base keeps 8 - 1 - digits characters when the tail does not fit: LONGNAME with 1 keeps 6,
// FILENAME with 123 keeps 4, ABCDEFGH with 99999 keeps 2. AB with 12 needs only 5 places and stays
// whole.
TEST(ApplyShortNameTail, InsertsOrCutsTheBase) {
  const TailCase cases[] = {
      {u"LONGNAME.TXT", 1, u"LONGNA~1.TXT"},
      {u"AB.TXT", 12, u"AB~12.TXT"},
      {u"FILENAME", 123, u"FILE~123"},
      {u"A.B", 7, u"A~7.B"},
      {u"ABCDEFGH.X", 99999, u"AB~99999.X"},
      {u"ABC", 5, u"ABC~5"},
  };
  for (const TailCase& c : cases) {
    // Zero-filled because the copy below brings no terminator.
    char16_t name[kShortNameChars] = {};
    std::u16string in = c.in;
    std::copy(in.begin(), in.end(), name);
    EXPECT_TRUE(ApplyShortNameTail(name, c.number));
    EXPECT_EQ(std::u16string(name), c.out);
  }
  // The range is checked before the first write, so a refused number must leave the text as it
  // was.
  char16_t name[kShortNameChars] = u"NAME.TXT";
  EXPECT_FALSE(ApplyShortNameTail(name, 0));
  EXPECT_FALSE(ApplyShortNameTail(name, 100000));
  EXPECT_EQ(std::u16string(name), u"NAME.TXT");
}

struct CompareCase {
  const char16_t* name;
  const char16_t* short_name;
  int result;
  int32_t tail;
};

// Equality is tested before the pattern: longna~3.txt would also match LONGNA*.TXT, but must give
// 3 rather than 2. The tail belongs to the short name alone and is reported even when the names
// are unrelated.
TEST(CompareShortNames, TellsEqualTailedAndSameBase) {
  const CompareCase cases[] = {
      {u"LONGNAME.TXT", u"LONGNA~1.TXT", 2, 1},
      {u"readme.txt", u"README.TXT", 1, -1},
      {u"longna~3.txt", u"LONGNA~3.TXT", 3, 3},
      {u"OTHER.TXT", u"LONGNA~1.TXT", 0, 1},
      {u"LONGNAME.DOC", u"LONGNA~1.TXT", 0, 1},
      {u"A~B.TXT", u"A~B.TXT", 1, -1},  // a tilde without digits is no tail
      {u"FILE~12", u"FILE~12", 3, 12},
      {u"FILEXYZ", u"FILE~12", 2, 12},
  };
  for (const CompareCase& c : cases) {
    // No row expects 77, so a tail that was not written shows up.
    int32_t tail = 77;
    // The message takes the first 7 characters, which is the whole of the shortest names here,
    // A~B.TXT and FILE~12. Keep new rows at least that long.
    EXPECT_EQ(CompareShortNames(c.name, c.short_name, &tail), c.result)
        << std::string(c.short_name, c.short_name + 7);
    EXPECT_EQ(tail, c.tail);
  }
}

TEST(CompareShortNames, TailAppliedByApplyShortNameTailIsFoundAgain) {
  // The numbers cover one to five digits, so the base shrinks from DOCUME~1 to DO~12345 and the
  // tail must still be read back whole.
  for (uint32_t n : {1u, 9u, 10u, 999u, 12345u}) {
    char16_t name[kShortNameChars] = u"DOCUMENT.TXT";
    ASSERT_TRUE(ApplyShortNameTail(name, n));
    int32_t tail = -5;
    EXPECT_EQ(CompareShortNames(name, name, &tail), 3);
    EXPECT_EQ(tail, static_cast<int32_t>(n));
  }
}

struct MatchCase {
  const char16_t* a;
  const char16_t* b;
  bool match;
};

// An empty text matches only another empty one; this is decided before the walk, so even "*" fails
// against it. NAME matches *.* because the rest left after the name ends may be stars, one dot and
// more stars.
TEST(MatchWildcardName, StarsQuestionMarksAndDotRules) {
  const MatchCase cases[] = {
      {u"NAME", u"NAME.*", true},
      {u"NAME.TXT", u"N?ME.*", true},
      {u"NAME", u"NAME.", true},
      {u"name.txt", u"NAME.TXT", true},
      {u"NAME.TXT", u"*.*", true},
      {u"NAME", u"*.*", true},
      {u"NAME", u"NAME*", true},  // a trailing star may match nothing
      {u"LONGNAME.TXT", u"LONGNA*.TXT", true},
      {u"LONGNAME.DOC", u"LONGNA*.TXT", false},
      {u"ABC", u"ABD", false},
      {u"ABC", u"AB", false},
      {u"AB", u"ABC", false},
      {u"", u"", true},
      {u"", u"*", false},
      {u"A", u"", false},
      {u"*X", u"ABX", true},  // the star may sit in either text
      {u"A?C", u"ABC", true},
      {u"A*B*C", u"AXXBYYC", true},
      {u"A*B*C", u"AXXBYYD", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchWildcardName(c.a, c.b), c.match)
        << std::string(c.a, c.a + std::u16string(c.a).size()) << " / "
        << std::string(c.b, c.b + std::u16string(c.b).size());
  }
}

// The last characters, b and c, differ, so every way of sharing out the stars has to fail. Marking
// visited positions limits the walk to 402 * 302 pairs; without it the alternatives would multiply
// with each star.
TEST(MatchWildcardName, ManyStarsEndWithoutRunningAway) {
  std::u16string pattern, name;
  for (int i = 0; i < 200; ++i) pattern += u"*a";
  pattern += u"b";
  for (int i = 0; i < 300; ++i) name += u"a";
  name += u"c";
  EXPECT_FALSE(MatchWildcardName(pattern.c_str(), name.c_str()));
}

TEST(CountWildcards, CountsStarsAndQuestionMarks) {
  EXPECT_EQ(CountWildcards(u"A*B?C*"), 3);
  EXPECT_EQ(CountWildcards(u"plain.txt"), 0);
}

// The accented pair differs by 32, as ASCII letters do. A name that is only the beginning of the
// other is not equal.
TEST(CompareNames, IgnoresCaseOnly) {
  EXPECT_EQ(CompareNames(u"Caf\u00e9", u"CAF\u00c9"), 1);
  EXPECT_EQ(CompareNames(u"abc", u"abcd"), 0);
  EXPECT_EQ(CompareNames(u"", u""), 1);
}

}  // namespace
}  // namespace host

#include "host/fs_names.h"

namespace host {
namespace {

// The ';' itself belongs to neither part, and a version that holds letters is upper-cased along
// with the name.
TEST(FsNames, SplitAndUpcaseKeepTheVersion) {
  VersionedName v = SplitVersion(u"file.txt;1");
  EXPECT_EQ(v.name, u"file.txt");
  EXPECT_EQ(v.version, u"1");
  EXPECT_EQ(SplitVersion(u"file;").version, u"");
  EXPECT_EQ(SplitVersion(u"plain").name, u"plain");
  EXPECT_EQ(UpcaseName(u"abc.txt;ver"), u"ABC.TXT;VER");
  EXPECT_EQ(UpcaseName(u"abc"), u"ABC");
}

// An empty extension after the dot is accepted, an empty base is not. Lower case does not occur in
// these rows, so they say nothing about it.
TEST(FsNames, Legal8dot3Names) {
  struct Case {
    const char16_t* name;
    bool legal;
  } cases[] = {
      {u"ABCDEFGH.TXT", true}, {u"ABCDEFGHI.TX", false}, {u"A.B.D", false},  {u"NAME.", true},
      {u"NAME", true},         {u"MY FILE", false},      {u"A*.TXT", false}, {u"A\\B", false},
      {u"ABCDEFGHI", false},   {u"A.TEXT", false},       {u"", false},       {u".TXT", false},
      {u"CAF\u00c9", false},   {u"A+B", false},          {u"~1.~", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLegal8dot3Name(c.name), c.legal) << std::u16string(c.name).size();
  }
}

// '<', '>' and '"' are the DOS forms of '*', '?' and '.'. A '>' may match nothing at a dot or at
// the end, so ab.c fits eight of them, while the nine characters of abcdefghi do not.
TEST(FsNames, ExpressionMatching) {
  struct Case {
    const char16_t* expr;
    const char16_t* name;
    bool match;
  } cases[] = {
      {u"*", u"ANYTHING.TXT", true},
      {u"*.TXT", u"a.txt", true},
      {u"*.TXT", u"a.doc", false},
      {u"A?C", u"abc", true},
      {u"A?C", u"ac", false},
      {u"<.TXT", u"my.file.txt", true},      // DOS star runs up to the final dot
      {u"<\"*", u"name", true},              // "*.*" as DOS sends it matches a name without dot
      {u"<\"*", u"name.ext", true},
      {u">>>>>>>>\">>>", u"ab.c", true},     // "????????.???" in DOS form
      {u">>>>>>>>\">>>", u"abcdefghi", false},
      {u"ABC", u"ABCD", false},
      {u"", u"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameMatchesExpression(c.expr, c.name, true), c.match)
        << std::u16string(c.expr).size() << " " << std::u16string(c.name).size();
  }
  // The arguments are the other way round here: name first, expression second.
  EXPECT_TRUE(IsNameInExpression(u"x", u"y", kMatchAll));
  EXPECT_TRUE(IsNameInExpression(u"Name", u"NAME", kMatchIgnoreCase));
  EXPECT_FALSE(IsNameInExpression(u"Name", u"NAME", 0));
  EXPECT_TRUE(IsNameInExpression(u"Name", u"Name", 0));
  // The wildcard match ignores case without kMatchIgnoreCase being passed.
  EXPECT_TRUE(IsNameInExpression(u"name.txt", u"*.TXT", kMatchWildcards));
}

}  // namespace
}  // namespace host

#include <random>

namespace host {
namespace {

// Names read from a damaged or hostile disc: whatever they hold, the short name stays a bounded
// 8.3 text of legal characters and the tail routines stay inside their buffers.
TEST(NamesFromTheDisc, AnyLongNameGivesABoundedLegalShortName) {
  // A fixed seed gives the same names on every run, so a failing round can be repeated.
  std::mt19937 random(1234);
  const char16_t alphabet[] = u"aZ09. ~+;*?\u00e9\u4e00\uffff_-";
  for (int round = 0; round < 20000; ++round) {
    std::u16string name(random() % 40, u'a');
    // The - 1 leaves out the literal's terminator; a zero inside the name would end it early.
    for (char16_t& c : name) c = alphabet[random() % (sizeof alphabet / sizeof(char16_t) - 1)];
    char16_t out[kShortNameChars];
    MakeShortName(out, name.c_str(), 2);
    std::u16string s = out;
    ASSERT_LE(s.size(), 12u);
    size_t dot = s.find(u'.');
    ASSERT_LE(dot == std::u16string::npos ? s.size() : dot, 8u);
    for (char16_t c : s) {
      char16_t m = c;
      // Mapping a finished character again must change nothing; a lower-case letter left over
      // would come back as upcased and fail.
      ASSERT_TRUE(c == u'.' || MapShortNameChar(&m, 2) == kCharLegal) << int(c);
    }
    // The number stays within 1 to 99999, so the tail is always applied, also to an empty short
    // name.
    ApplyShortNameTail(out, 1 + random() % 99999);
    ASSERT_LE(std::u16string(out).size(), 12u);
    int32_t tail;
    // The results of these two calls are not checked, as random names have no expected answer;
    // they only have to return. The long name may hold stars and question marks of its own.
    CompareShortNames(name.c_str(), out, &tail);
    MatchWildcardName(name.c_str(), out);
  }
}

}  // namespace
}  // namespace host
