// Long-name comparison, 8.3 short names with numeric tails, and wildcard matching.
#include "host/names.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace host {
namespace {

// The 53 characters a short name may hold besides upper-case letters and digits.
bool IsLegalShortChar(char16_t c) {
  if (c >= 128) return false;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '(': case ')':
    case '-': case '@': case '^': case '_': case '`': case '{': case '}': case '~':
      return true;
    default:
      return false;
  }
}

size_t Length(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Copies characters [from, to) of `src` into `out` by the short-name rules, writing at most
// `room` characters. Returns the position in `src` where the walk stopped.
size_t CopyShortPart(const char16_t* src, size_t from, size_t to, char16_t* out, size_t* written,
                     size_t room, int char_size, uint32_t* flags) {
  size_t i = from;
  bool in_run = false;  // the last character written was a '_' standing for illegal ones
  while (i < to && *written < room) {
    char16_t c = src[i++];
    if (c == ' ') {
      *flags |= kShortNameLossy;
      continue;
    }
    int how = MapShortNameChar(&c, char_size);
    if (how == kCharReplaced) {
      *flags |= kShortNameLossy;
      if (in_run) continue;
      in_run = true;
    } else {
      if (how == kCharUpcased) *flags |= kShortNameUpcased;
      in_run = false;
    }
    out[(*written)++] = c;
  }
  return i;
}

bool RestMatchesEmpty(const char16_t* rest) {
  // What is left of one text after the other ended: "." and ".*" match, and so do stars,
  // which may match nothing.
  while (*rest == '*') ++rest;
  if (*rest == 0) return true;
  if (*rest != '.') return false;
  ++rest;
  while (*rest == '*') ++rest;
  return *rest == 0;
}

}  // namespace

char16_t UpcaseChar(char16_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<char16_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  if (c == 0xFF) return 0x178;
  return c;
}

int CompareNames(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *b != 0) {
    if (UpcaseChar(*a) != UpcaseChar(*b)) return 0;
    ++a;
    ++b;
  }
  return *a == 0 && *b == 0 ? 1 : 0;
}

int MapShortNameChar(char16_t* c, int char_size) {
  if (char_size != 2) return kCharLegal;
  if (*c >= 'a' && *c <= 'z') {
    *c = static_cast<char16_t>(*c - 32);
    return kCharUpcased;
  }
  if (IsLegalShortChar(*c)) return kCharLegal;
  *c = '_';
  return kCharReplaced;
}

uint32_t MakeShortName(char16_t* out, const char16_t* long_name, int char_size) {
  uint32_t flags = 0;
  size_t start = 0;
  while (long_name[start] == '.') ++start;
  size_t end = Length(long_name);
  while (end > start && long_name[end - 1] == '.') --end;
  size_t sep = end;  // the extension separator, or `end` when there is no extension
  for (size_t i = end; i > start; --i) {
    if (long_name[i - 1] == '.') {
      sep = i - 1;
      break;
    }
  }
  size_t written = 0;
  size_t stop = CopyShortPart(long_name, start, sep, out, &written, 8, char_size, &flags);
  if (stop < sep) flags |= kShortNameLossy;
  if (sep < end) {
    size_t dot = written;
    out[written++] = '.';
    size_t ext_written = 0;
    stop = CopyShortPart(long_name, sep + 1, end, out + written, &ext_written, 3, char_size, &flags);
    if (stop < end) flags |= kShortNameLossy;
    written += ext_written;
    if (ext_written == 0) {
      // An extension of nothing but dropped characters leaves no dangling dot.
      written = dot;
      flags |= kShortNameLossy;
    }
  }
  out[written] = 0;
  return flags;
}

int32_t SplitShortNameTail(char16_t* pattern, const char16_t* short_name) {
  int32_t tail = -1;
  size_t i = 0;
  size_t o = 0;
  while (short_name[i] != 0 && o + 1 < kShortNameChars) {
    if (tail == -1 && short_name[i] == '~') {
      size_t j = i + 1;
      int64_t value = 0;
      while (short_name[j] >= '0' && short_name[j] <= '9' && j - i <= 9) {
        value = value * 10 + (short_name[j] - '0');
        ++j;
      }
      if (j > i + 1 && (short_name[j] == '.' || short_name[j] == 0)) {
        tail = static_cast<int32_t>(value);
        pattern[o++] = '*';
        i = j;
        continue;
      }
    }
    pattern[o++] = short_name[i++];
  }
  pattern[o] = 0;
  return tail;
}

int CompareShortNames(const char16_t* name, const char16_t* short_name, int32_t* tail) {
  char16_t pattern[kShortNameChars];
  *tail = SplitShortNameTail(pattern, short_name);
  if (CompareNames(name, short_name)) return *tail == -1 ? 1 : 3;
  if (*tail != -1 && MatchWildcardName(name, pattern)) return 2;
  return 0;
}

bool ApplyShortNameTail(char16_t* name, uint32_t number) {
  if (number < 1 || number > 99999) return false;
  char16_t digits[6];
  size_t ndigits = 0;
  for (uint32_t n = number; n != 0; n /= 10) digits[ndigits++] = static_cast<char16_t>('0' + n % 10);
  size_t base = 0;
  while (name[base] != 0 && name[base] != '.') ++base;
  // The extension (dot included) is kept; it holds at most 3 characters after the dot.
  char16_t ext[5];
  size_t next = 0;
  for (size_t i = base; name[i] != 0 && next < 4; ++i) ext[next++] = name[i];
  ext[next] = 0;
  size_t keep = base + 1 + ndigits <= 8 ? base : 8 - 1 - ndigits;
  size_t o = keep;
  name[o++] = '~';
  while (ndigits > 0) name[o++] = digits[--ndigits];
  for (size_t i = 0; i < next; ++i) name[o++] = ext[i];
  name[o] = 0;
  return true;
}

bool MatchWildcardName(const char16_t* a, const char16_t* b) {
  if (*a == 0 || *b == 0) return *a == 0 && *b == 0;
  // A walk over both texts with pending alternatives at each star. Each pair of positions is
  // walked at most once, so the time stays bounded by the product of the lengths whatever the
  // texts hold.
  const size_t na = Length(a), nb = Length(b);
  std::vector<bool> seen((na + 1) * (nb + 1), false);
  std::vector<std::pair<size_t, size_t>> pending;
  auto push = [&](size_t i, size_t j) {
    if (!seen[i * (nb + 1) + j]) pending.emplace_back(i, j);
  };
  pending.emplace_back(0, 0);
  while (!pending.empty()) {
    auto [i, j] = pending.back();
    pending.pop_back();
    for (;;) {
      if (seen[i * (nb + 1) + j]) break;
      seen[i * (nb + 1) + j] = true;
      if (a[i] == 0 && b[j] == 0) return true;
      if (a[i] == 0) {
        if (RestMatchesEmpty(b + j)) return true;
        break;
      }
      if (b[j] == 0) {
        if (RestMatchesEmpty(a + i)) return true;
        break;
      }
      if (a[i] == '*') {
        // The star takes one character of the other text and stays, or takes nothing.
        push(i, j + 1);
        push(i + 1, j);
      } else if (b[j] == '*') {
        push(i + 1, j);
        push(i, j + 1);
      } else if (a[i] != '?' && b[j] != '?' && UpcaseChar(a[i]) != UpcaseChar(b[j])) {
        break;
      }
      ++i;
      ++j;
    }
  }
  return false;
}

int CountWildcards(const char16_t* text) {
  int n = 0;
  for (; *text != 0; ++text) {
    if (*text == '*' || *text == '?') ++n;
  }
  return n;
}

}  // namespace host
