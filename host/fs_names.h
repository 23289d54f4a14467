// Name handling of the file-system driver: counted wide names split at their version
// separator, upper-cased, tested as 8.3 names, and matched against search expressions with the
// operating system's wildcard rules ('*', '?', and the DOS forms '<', '>' and '"').
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

struct VersionedName {
  std::u16string_view name;     // up to the first ';'
  std::u16string_view version;  // after it; empty when the ';' is last or absent
};
VersionedName SplitVersion(std::u16string_view name);

// The name upper-cased, with its version (";version", also upper-cased) kept behind it.
std::u16string UpcaseName(std::u16string_view name);

// An 8.3 name as FAT keeps it: at most 12 characters, no space, one '.' at most and not after
// the eighth character (a trailing '.' is ignored), no wildcards, path separators or other
// characters FAT refuses, and only characters of the OEM code page (ASCII).
bool IsLegal8dot3Name(std::u16string_view name);

// Match flags of IsNameInExpression.
inline constexpr uint32_t kMatchIgnoreCase = 0x4;
inline constexpr uint32_t kMatchWildcards = 0x10000;
inline constexpr uint32_t kMatchAll = 0x40000;

bool IsNameInExpression(std::u16string_view name, std::u16string_view expression, uint32_t flags);

// The operating system's expression match: '*' any run, '?' one character, '<' any run up to
// the name's final '.', '>' one character or nothing before a '.' or the end, '"' a '.' or
// nothing at the end.
bool NameMatchesExpression(std::u16string_view expression, std::u16string_view name,
                           bool ignore_case);

}  // namespace host
