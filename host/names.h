// Name rules shared by every formatter: case-blind comparison of long names, 8.3 short names
// derived from long names with a numeric tail "~n" to make them unique, and wildcard matching.
// Names are zero-terminated 16-bit wide texts.
#pragma once

#include <cstdint>

namespace host {

// Flags returned by MakeShortName.
inline constexpr uint32_t kShortNameUpcased = 0x1;  // some character was upper-cased
inline constexpr uint32_t kShortNameLossy = 0x2;    // characters dropped, replaced or cut

// Result of MapShortNameChar.
inline constexpr int kCharLegal = 0;
inline constexpr int kCharUpcased = 1;
inline constexpr int kCharReplaced = 2;

// Room MakeShortName and ApplyShortNameTail need: 8 + '.' + 3 + terminator.
inline constexpr int kShortNameChars = 13;

// Upper-cases one wide character (ASCII and Latin-1 letters).
char16_t UpcaseChar(char16_t c);

// 1 when the two names are equal ignoring case, else 0.
int CompareNames(const char16_t* a, const char16_t* b);

// Maps one character for a short name: lower-case ASCII letters become upper case, the legal
// short-name characters stay, every other character becomes '_'. With a character size other
// than 2 the character is left unchanged and counted as legal.
int MapShortNameChar(char16_t* c, int char_size);

// Writes the upper-case 8.3 form of `long_name` into `out` (at least kShortNameChars characters)
// and returns the kShortName* flags.
uint32_t MakeShortName(char16_t* out, const char16_t* long_name, int char_size);

// Copies `short_name` into `pattern` (at least kShortNameChars characters), replacing a numeric
// tail "~digits" that ends the base by '*'. Returns the tail number, or -1 when there is none.
int32_t SplitShortNameTail(char16_t* pattern, const char16_t* short_name);

// Compares a short name held by a directory with a candidate short name:
// 0 unrelated, 1 equal, 2 another name of the same base (it matches the tail pattern),
// 3 equal and the short name carries a tail. *tail receives the tail number or -1.
int CompareShortNames(const char16_t* name, const char16_t* short_name, int32_t* tail);

// Puts "~number" into the 8.3 name `name` (in place, kShortNameChars characters of room),
// cutting the base where it would not fit in 8 characters. Numbers 1 to 99999; any other
// number leaves the name unchanged and returns false.
bool ApplyShortNameTail(char16_t* name, uint32_t number);

// Matches two texts that may both hold '*' and '?', ignoring case. A name without extension
// matches a text whose rest is "." or ".*" (NAME matches NAME.*).
bool MatchWildcardName(const char16_t* a, const char16_t* b);

// Number of '*' and '?' characters in the text.
int CountWildcards(const char16_t* text);

}  // namespace host
