// Byte and wide strings, code-page conversion, numbers, formatted output and wildcard matching.
#include "runtime/strings.h"

#include <cstring>
#include <vector>

#include "platform/vmm/vmm.h"

namespace runtime {

namespace vmm = platform::vmm;

namespace {
// Narrows the result of the std comparisons, which promise just a sign, to exactly -1, 0 or 1.
// Callers here may therefore test for == -1 or == 1.
int Sign(int d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }
int Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
}  // namespace

// The std:: prefix matters in these wrappers: inside this namespace a bare memcpy would name the
// wrapper itself and recurse. The test of n keeps a zero-length call from passing its pointers on,
// since the std functions require valid pointers even for length 0.
void* memcpy(void* dst, const void* src, uint32_t n) {
  if (n) std::memcpy(dst, src, n);
  return dst;
}

void* memmove(void* dst, const void* src, uint32_t n) {
  if (n) std::memmove(dst, src, n);
  return dst;
}

void* memset(void* dst, int byte, uint32_t n) {
  if (n) std::memset(dst, byte, n);
  return dst;
}

int memcmp(const void* a, const void* b, uint32_t n) { return n ? Sign(std::memcmp(a, b, n)) : 0; }

uint32_t strlen(const char* s) { return static_cast<uint32_t>(std::strlen(s)); }

// The length is taken before a byte moves, and memmove copes with overlap, so src may lie inside
// the same buffer as dst.
char* strcpy(char* dst, const char* src) {
  std::memmove(dst, src, std::strlen(src) + 1);
  return dst;
}

char* strncpy(char* dst, const char* src, uint32_t n) {
  uint32_t i = 0;
  // n is tested before src is read, so src needs no terminator when it holds n or more characters.
  for (; i < n && src[i] != '\0'; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = '\0';
  return dst;
}

// The strcpy called here is the one above, in this namespace. With dst "abc" and src "de" the
// result points at offset 3.
char* strcat(char* dst, const char* src) {
  char* end = dst + std::strlen(dst);
  strcpy(end, src);
  return end;
}

char* strncat(char* dst, const char* src, uint32_t n) {
  strncpy(dst + std::strlen(dst), src, n);
  return dst;
}

int strcmp(const char* a, const char* b) { return Sign(std::strcmp(a, b)); }

int strncmp(const char* a, const char* b, uint32_t n) { return n ? Sign(std::strncmp(a, b, n)) : 0; }

// Stops at the first difference, at a shared NUL or after n characters. Folding to upper case puts
// letters below '[' and '_', which decides the order of mixed text.
int strnicmp(const char* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    int ca = Upper(static_cast<unsigned char>(a[i])), cb = Upper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

// The limit of 0xFFFFFFFF stands for no limit: the shared NUL or a difference ends the loop first.
int strcmpi(const char* a, const char* b) { return strnicmp(a, b, 0xFFFFFFFF); }

int toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Counts 16-bit units, so a character stored as a surrogate pair counts as two.
uint32_t wcslen(const char16_t* s) {
  uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

char16_t* wcscpy(char16_t* dst, const char16_t* src) {
  std::memmove(dst, src, (wcslen(src) + 1) * sizeof(char16_t));
  return dst;
}

// The result is dst + n even when src is shorter, because the padding fills the rest. wcsncat
// drops this result and returns its own dst.
char16_t* wcsncpy(char16_t* dst, const char16_t* src, uint32_t n) {
  uint32_t i = 0;
  for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst + n;
}

char16_t* wcscat(char16_t* dst, const char16_t* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}

char16_t* wcsncat(char16_t* dst, const char16_t* src, uint32_t n) {
  wcsncpy(dst + wcslen(dst), src, n);
  return dst;
}

// Compares raw unit values; char16_t is unsigned, so units from 0x8000 up sort after the lower
// ones.
int wcscmp(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

int wcsnicmp(const char16_t* a, const char16_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    char16_t ca = towupper(a[i]), cb = towupper(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int wcscmpi(const char16_t* a, const char16_t* b) { return wcsnicmp(a, b, 0xFFFFFFFF); }

char16_t towupper(char16_t c) { return vmm::UniToUpper(c); }

int mbtowc(char16_t* out, const char* in, uint32_t max) {
  if (max == 0 || in == nullptr || in[0] == '\0') return 0;
  if (auto u = vmm::BcsToUni(static_cast<uint8_t>(in[0]))) {
    if (out) *out = *u;
    return 1;
  }
  // The system code page has no two-byte sequences: a byte that does not convert alone does not
  // convert with the next one either.
  return -1;
}

// A NUL counts as one byte written, unlike in mbtowc, where a NUL gives 0. A null out still
// reports whether c converts.
int _wctomb(char* out, char16_t c) {
  if (c == 0) {
    if (out) *out = '\0';
    return 1;
  }
  auto b = vmm::UniToBcs(c);
  if (!b) return -1;
  if (out) *out = static_cast<char>(*b);
  return 1;
}

int mbstowcs(char16_t* dst, const char* src, uint32_t max) {
  if (src == nullptr) return -1;
  uint32_t n = 0;
  // With a destination the limit is tested before the next byte is converted, so an invalid byte
  // beyond max units goes unnoticed. Without one, max is ignored and the whole string is checked.
  for (const char* p = src; *p != '\0' && (dst == nullptr || n < max); ++p) {
    auto u = vmm::BcsToUni(static_cast<uint8_t>(*p));
    if (!u) return -1;
    if (dst) dst[n] = *u;
    ++n;
  }
  // No terminator is written when exactly max units were stored; the caller must compare the
  // result with max.
  if (dst && n < max) dst[n] = 0;
  return static_cast<int>(n);
}

int wcstombs(char* dst, const char16_t* src, uint32_t max) {
  if (src == nullptr) return -1;
  uint32_t n = 0;
  for (const char16_t* p = src; *p != 0; ++p) {
    // Conversion comes before the test for room, so a character that cannot convert gives -1 even
    // when it would not have fitted. The bytes already stored stay in dst, without a terminator.
    auto b = vmm::UniToBcs(*p);
    if (!b) return -1;
    if (dst != nullptr) {
      if (n >= max) break;  // does not fit
      dst[n] = static_cast<char>(*b);
    }
    ++n;
  }
  if (dst != nullptr && n < max) dst[n] = '\0';
  return static_cast<int>(n);
}

char* ltoa(uint32_t value, char* buffer, uint32_t radix) {
  if (radix != 10 && radix != 16) {
    buffer[0] = '\0';
    return nullptr;
  }
  char digits[12];
  int n = 0;
  uint32_t v = value;
  // Digits come out lowest first and are copied back in reverse below. The do loop runs once for
  // 0, which gives "0" rather than an empty text.
  do {
    uint32_t d = v % radix;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    v /= radix;
  } while (v != 0);
  char* p = buffer;
  // Values up to 9 get no prefix: 9 gives "9", 10 gives "0xA". The longest result, "0xFFFFFFFF",
  // takes 11 bytes with its NUL.
  if (radix == 16 && value > 9) {
    *p++ = '0';
    *p++ = 'x';
  }
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
  return buffer;
}

uint32_t atol(const char* text) {
  if (text == nullptr) return 0;
  uint32_t value = 0;
  uint32_t base = 10;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    // The test of value admits the 'x' of "0x10" and of "x10" but not that of "10x", where value
    // is already 10. The test of base makes a second 'x' an invalid character.
    if ((c == 'x' || c == 'X') && value == 0 && base == 10) {
      base = 16;
      continue;
    }
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return 0;
    // Unsigned arithmetic wraps modulo 2^32 when the number is too large; no error is reported.
    value = value * base + d;
  }
  return value;
}

namespace {

// Appends to a bounded buffer, counting what fits.
struct Out {
  char* buf;
  uint32_t size;
  uint32_t len = 0;
  void Put(char c) {
    // Keeps len below size, so buf[len] has room for the final NUL. With size 8, seven characters
    // are kept; the rest are dropped and not counted.
    if (size > 0 && len + 1 < size) buf[len++] = c;
  }
  // A negative n writes nothing, so callers can pass width minus length without checking which is
  // larger.
  void Fill(char c, int n) {
    for (int i = 0; i < n; ++i) Put(c);
  }
  void Text(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
};

// Writes the digits without a terminator and returns their number. Letters are lower case here,
// unlike in ltoa. 24 bytes hold the 20 decimal digits of the largest 64-bit value.
int Digits(char* out, uint64_t v, unsigned base) {
  char tmp[24];
  int n = 0;
  do {
    unsigned d = static_cast<unsigned>(v % base);
    tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

}  // namespace

int vsprintf(char* buffer, uint32_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return 0;
  Out out{buffer, size};
  if (format == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      out.Put(*f);
      continue;
    }
    ++f;
    char fill = ' ';
    if (*f == '0') {
      fill = '0';
      ++f;
    }
    int width = 0;
    while (*f >= '0' && *f <= '9') {
      // Further digits are skipped once width reaches 1000, so it cannot exceed 9999 and the
      // arithmetic cannot overflow.
      if (width < 1000) width = width * 10 + (*f - '0');
      ++f;
    }
    bool half = false;
    // The 'l' is merely skipped: integer arguments are read as 32 bits with or without it.
    if (*f == 'l' || *f == 'L') ++f;
    if (*f == 'h' || *f == 'H') {
      half = true;
      ++f;
    }
    // A format that ends inside a specification stops here; going on would let the loop's ++f step
    // past the NUL.
    if (*f == '\0') break;
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(*f)));
    char digits[24];
    switch (letter) {
      case '%':
        out.Put('%');
        break;
      case 'C': {
        char c = static_cast<char>(va_arg(args, int));
        out.Fill(fill, width - 1);
        out.Put(c);
        break;
      }
      case 'D': {
        int32_t v = va_arg(args, int32_t);
        if (half) v = static_cast<int16_t>(v);
        bool neg = v < 0;
        // Negating in unsigned arithmetic also works for the lowest value: -2147483648 gives
        // 2147483648, which int32_t cannot hold.
        uint32_t mag = neg ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        int n = Digits(digits, mag, 10);
        // The sign takes one place of the width. For -42 in width 5, pad is 5 - 2 - 1 = 2: zeros
        // go after the sign ("-0042"), spaces before it ("  -42").
        int pad = width - n - (neg ? 1 : 0);
        if (fill == '0') {
          if (neg) out.Put('-');
          out.Fill('0', pad);
        } else {
          out.Fill(' ', pad);
          if (neg) out.Put('-');
        }
        out.Text(digits, n);
        break;
      }
      case 'U':
      case 'X': {
        uint32_t v = va_arg(args, uint32_t);
        if (half) v &= 0xFFFF;
        int n = Digits(digits, v, letter == 'U' ? 10 : 16);
        out.Fill(fill, width - n);
        out.Text(digits, n);
        break;
      }
      case 'S': {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) s = "";
        size_t n = std::strlen(s);
        out.Fill(fill, width - static_cast<int>(n));
        out.Text(s, n);
        break;
      }
      // No argument is taken for an unknown letter, so the next specification reads the one that
      // would have been used here.
      default:
        out.Put('?');
        break;
    }
  }
  buffer[out.len] = '\0';
  return static_cast<int>(out.len);
}

int sprintf(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

namespace {

// Depth-first wildcard match with at most 50 saved alternatives. Positions already explored are
// not explored again, which bounds the work by the product of the lengths.
template <class Ch, class Fold>
int Match(const Ch* a, const Ch* b, Fold fold) {
  size_t la = 0, lb = 0;
  while (a[la]) ++la;
  while (b[lb]) ++lb;
  struct Pos {
    size_t i, j;
  };
  constexpr int kStack = 50;
  Pos stack[kStack];
  int depth = 0;
  // One flag for each pair of positions, ends included, hence the + 1 in both lengths.
  std::vector<bool> seen((la + 1) * (lb + 1), false);
  size_t i = 0, j = 0;
  for (;;) {
    bool fail = false;
    // A position met before has either failed already or left its alternative on the stack, so
    // this path is given up.
    if (seen[i * (lb + 1) + j]) {
      fail = true;
    } else {
      seen[i * (lb + 1) + j] = true;
      if (i == la && j == lb) return 1;
      if (i < la && a[i] == '*') {
        // Depth first: the star matches nothing; the alternative consumes one character of b.
        if (j < lb) {
          if (depth < kStack)
            stack[depth++] = Pos{i, j + 1};
          else {
            ++i, ++j;  // stack full: the star matches exactly one character
            continue;
          }
        }
        ++i;
        continue;
      }
      // The mirror case: b's star matches nothing first, and the saved alternative lets it consume
      // one character of a. Keeping j on the star lets it take more later.
      if (j < lb && b[j] == '*') {
        if (i < la) {
          if (depth < kStack)
            stack[depth++] = Pos{i + 1, j};
          else {
            ++i, ++j;
            continue;
          }
        }
        ++j;
        continue;
      }
      // Both strings must have a character left, so '?' does not match the end of the other
      // string.
      if (i < la && j < lb && (a[i] == '?' || b[j] == '?' || fold(a[i]) == fold(b[j]))) {
        ++i, ++j;
        continue;
      }
      fail = true;
    }
    if (fail) {
      if (depth == 0) return 0;
      // Resumes at the newest saved alternative. For "a*b" and "aXb", 'b' fails against 'X', then
      // the star takes the 'X' and 'b' matches.
      Pos p = stack[--depth];
      i = p.i;
      j = p.j;
    }
  }
}

}  // namespace

int StrMatch(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  // The cast keeps bytes from 0x80 up non-negative. They are compared unfolded, whereas WcsMatch
  // folds accented letters through the system table.
  return Match(a, b, [](char c) { return toupper(static_cast<unsigned char>(c)); });
}

int WcsMatch(const char16_t* a, const char16_t* b) {
  if (a == nullptr || b == nullptr) return 0;
  return Match(a, b, [](char16_t c) { return towupper(c); });
}

}  // namespace runtime
