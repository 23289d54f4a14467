// Tests of the string, conversion, formatting and wildcard functions, as tables of cases.
#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace runtime {
namespace {

TEST(Strings, ResultsThatDifferFromTheCLibrary) {
  char buf[16] = "abc";
  EXPECT_EQ(strcat(buf, "de"), buf + 3);  // the position of the appended text
  EXPECT_STREQ(buf, "abcde");

  char n[8];
  std::memset(n, 'x', sizeof n);
  strncpy(n, "ab", 5);  // always five bytes: "ab" and three NULs
  // Explicit lengths make the comparison run past the NULs; the sixth byte, still 'x', shows that
  // the padding stopped at five.
  EXPECT_EQ(std::string(n, 6), std::string("ab\0\0\0x", 6));
  strncpy(n, "abcdefg", 3);  // no terminator
  EXPECT_EQ(n[3], '\0');     // left from before
  EXPECT_EQ(std::string(n, 3), "abc");

  char c[12] = "ab";
  // c[2] stays NUL, so the text is still "ab". The append then writes c[2] to c[5] as "cd" and two
  // NULs, and the 'x' at c[6] must survive.
  std::memset(c + 3, 'x', 8);
  EXPECT_EQ(strncat(c, "cd", 4), c);
  EXPECT_EQ(std::string(c, 7), std::string("abcd\0\0x", 7));

  char16_t w[8] = u"zz";
  EXPECT_EQ(wcsncpy(w, u"ab", 4), w + 4);
  EXPECT_EQ(w[1], u'b');
  EXPECT_EQ(w[2], 0);
}

// The \xE9 row needs bytes compared as unsigned: as a signed char it would sort below 'a'. In the
// last row the case difference decides strcmp, but once folded the order rests on '[' (0x5B)
// against '_' (0x5F).
TEST(Strings, ComparisonsGiveMinusOneZeroOrOne) {
  struct Case {
    const char* a;
    const char* b;
    int cmp, cmpi;
  } cases[] = {{"abc", "abc", 0, 0},  {"abc", "ABC", 1, 0},   {"abc", "abd", -1, -1},
               {"ab", "abc", -1, -1}, {"\xE9", "a", 1, 1},   {"Hello", "hELLO", -1, 0},
               {"a[", "A_", 1, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(strcmp(c.a, c.b), c.cmp) << c.a << " " << c.b;
    EXPECT_EQ(strcmpi(c.a, c.b), c.cmpi) << c.a << " " << c.b;
  }
  // The fourth characters differ, so a result of 0 shows that the limit of 3 is kept.
  EXPECT_EQ(strnicmp("abcX", "ABCY", 3), 0);
  EXPECT_EQ(strncmp("abcX", "abcY", 4), -1);
  EXPECT_EQ(memcmp("\x01", "\xFF", 1), -1);
  EXPECT_EQ(memcmp("a", "b", 0), 0);
  EXPECT_EQ(wcscmpi(u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);
  EXPECT_EQ(wcscmp(u"a", u"\u00E9"), -1);
  EXPECT_EQ(wcsnicmp(u"abc", u"ABD", 2), 0);
  EXPECT_EQ(toupper('q'), 'Q');
  // The byte version leaves 0xE9 alone, while the wide comparison above treats the accented
  // letters as equal.
  EXPECT_EQ(toupper(0xE9), 0xE9);
}

TEST(Strings, NumbersToAndFromText) {
  // The values 9 and 10 sit on either side of the point where the hexadecimal prefix appears.
  struct ToText {
    uint32_t value, radix;
    const char* text;
  } to[] = {{0, 16, "0"},         {9, 16, "9"},          {10, 16, "0xA"},
            {255, 16, "0xFF"},    {0xFFFFFFFF, 16, "0xFFFFFFFF"},
            {0, 10, "0"},         {4294967295u, 10, "4294967295"}};
  for (const ToText& c : to) {
    char buf[12];
    EXPECT_EQ(ltoa(c.value, buf, c.radix), buf);
    EXPECT_STREQ(buf, c.text);
  }
  // The old text shows that a refused radix empties the buffer as well as returning null.
  char buf[12] = "junk";
  EXPECT_EQ(ltoa(8, buf, 8), nullptr);
  EXPECT_STREQ(buf, "");

  // Signs and leading blanks are not skipped but make the whole result 0. "10x" fails because the
  // value is no longer 0 at the 'x'; "0XfF" mixes cases and gives 15 * 16 + 15 = 255.
  struct FromText {
    const char* text;
    uint32_t value;
  } from[] = {{"0x10", 16}, {"x10", 16},  {"10x", 0},   {"-5", 0},   {"12", 12},
              {"12a", 0},   {"0x1F", 31}, {"0XfF", 255}, {" 1", 0},  {"", 0}};
  for (const FromText& c : from) EXPECT_EQ(atol(c.text), c.value) << c.text;
  EXPECT_EQ(atol(nullptr), 0u);
}

TEST(Strings, FormattedOutput) {
  struct Case {
    const char* expected;
    std::string (*run)();
  };
  // The array selects the sprintf template, which deduces the size 64. Taking the arguments by
  // value turns string literals into pointers, as the variable argument list needs.
  auto f = [](auto... args) {
    char buf[64];
    sprintf(buf, args...);
    return std::string(buf);
  };
  EXPECT_EQ(f("%05d", -42), "-0042");
  EXPECT_EQ(f("%5d", -42), "  -42");
  EXPECT_EQ(f("%d|%u|%x", -1, 4000000000u, 0xBEEFu), "-1|4000000000|beef");
  // Just the low 16 bits count: 0x18000 leaves 0x8000, which is -32768 when signed, and 0x1FFFF
  // leaves 65535.
  EXPECT_EQ(f("%hd %hu %hx", 0x18000, 0x1FFFF, 0x12345), "-32768 65535 2345");
  EXPECT_EQ(f("%3c|%03c", 'a', 'b'), "  a|00b");
  EXPECT_EQ(f("[%6s][%s][%2s]", "ab", "xyz", "long"), "[    ab][xyz][long]");
  // The unknown letter must not use up the 7, which %ld reads afterwards.
  EXPECT_EQ(f("%q %% %ld", 7), "? % 7");
  EXPECT_EQ(f("%08X", 0xABu), "000000ab");
  EXPECT_EQ(f("%s", static_cast<const char*>(nullptr)), "");
}

TEST(Strings, FormattedOutputIsBoundedByItsBuffer) {
  char small[8];
  std::memset(small, 'z', sizeof small);
  // The full text would be "abcdef-12345"; seven characters and the NUL fill the buffer, and the
  // result counts what was stored.
  EXPECT_EQ(sprintf(small, "%s-%d", "abcdef", 12345), 7);
  EXPECT_STREQ(small, "abcdef-");
  char big[32];
  std::memset(big, 'z', sizeof big);
  // The padding alone exceeds the room, so the digit is cut off and three spaces remain.
  EXPECT_EQ(sprintf(big, 4, "%100d", 1), 3);  // the sized form, as the table's slot
  EXPECT_STREQ(big, "   ");
  EXPECT_EQ(big[4], 'z');
  // Size 0 leaves no room even for a NUL, so the space from the previous call must still be there.
  EXPECT_EQ(sprintf(big, 0, "abc"), 0);
  EXPECT_EQ(big[0], ' ');
}

TEST(Strings, CodePageConversions) {
  char16_t w[8];
  EXPECT_EQ(mbstowcs(w, "a\x80\xE9", 8), 3);
  EXPECT_EQ(w[1], 0x20AC);
  EXPECT_EQ(w[2], 0xE9);
  EXPECT_EQ(w[3], 0);
  // A null destination counts the text and ignores the max of 0.
  EXPECT_EQ(mbstowcs(nullptr, "abcd", 0), 4);
  EXPECT_EQ(mbstowcs(w, "a\x81", 8), -1);
  char b[8];
  EXPECT_EQ(wcstombs(b, u"x\u20AC", 8), 2);
  EXPECT_STREQ(b, "x\x80");
  EXPECT_EQ(wcstombs(b, u"\u4E00", 8), -1);
  // Three bytes fill the limit, so no NUL is written and the check below compares by length.
  EXPECT_EQ(wcstombs(b, u"abcdef", 3), 3);  // cut where it no longer fits
  EXPECT_EQ(std::string(b, 3), "abc");
  EXPECT_EQ(wcstombs(nullptr, u"abcdef", 0), 6);
  char16_t one;
  EXPECT_EQ(mbtowc(&one, "\x9C", 4), 1);
  EXPECT_EQ(one, 0x153);
  // An empty text and a max of 0 both give 0, which differs from the -1 of a byte that does not
  // convert.
  EXPECT_EQ(mbtowc(&one, "", 4), 0);
  EXPECT_EQ(mbtowc(&one, "a", 0), 0);
  EXPECT_EQ(mbtowc(&one, "\x8D", 2), -1);
  char out[2];
  EXPECT_EQ(_wctomb(out, 0x178), 1);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x9F);
  EXPECT_EQ(_wctomb(out, 0), 1);
  EXPECT_EQ(_wctomb(out, 0x3042), -1);
}

// Patterns appear on the left, on the right and on neither side. "*" matches the empty text but
// "?" does not, as it needs a character.
TEST(Strings, WildcardsMatchInEitherStringIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    int match;
  } cases[] = {{"*.TXT", "readme.txt", 1}, {"a?c", "ABC", 1},     {"readme.txt", "*.TXT", 1},
               {"*", "", 1},               {"", "", 1},           {"a*", "b", 0},
               {"a*b*c", "aXXbYYc", 1},    {"a*b*c", "aXXbYY", 0}, {"?", "", 0},
               {"*a", "bbb", 0},           {"a*", "A", 1},        {"abc", "abd", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(StrMatch(c.a, c.b), c.match) << c.a << " ~ " << c.b;
    // Widening char by char is enough because the table holds ASCII text.
    std::u16string wa(c.a, c.a + std::strlen(c.a)), wb(c.b, c.b + std::strlen(c.b));
    EXPECT_EQ(WcsMatch(wa.c_str(), wb.c_str()), c.match) << c.a << " ~ " << c.b;
  }
  EXPECT_EQ(WcsMatch(u"\u00E9*", u"\u00C9T\u00C9"), 1);
}

// Plain backtracking would try a huge number of ways to share 200 letters among 60 stars. The
// pattern has 121 characters, so the matcher has at most 122 * 201 = 24522 positions to explore in
// the failing case. The 60 stars also exceed the 50 saved alternatives, so the full-stack branch
// is used.
TEST(Strings, WildcardMatchOfManyStarsEndsQuickly) {
  std::string pattern, name(200, 'a');
  for (int i = 0; i < 60; ++i) pattern += "*a";
  pattern += "b";
  EXPECT_EQ(StrMatch(pattern.c_str(), name.c_str()), 0);
  // With a final 'b' in the name, the match must still be found after many failed paths.
  EXPECT_EQ(StrMatch(pattern.c_str(), (name + "b").c_str()), 1);
}

}  // namespace
}  // namespace runtime
