// The runtime's byte and wide (UTF-16) string functions, code-page conversion, number
// conversion, formatted output and the wildcard matcher. Several results differ from the usual
// C library on purpose (strcat, strncat, wcsncpy, ltoa, atol, sprintf); callers rely on them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace runtime {

void* memcpy(void* dst, const void* src, uint32_t n);
void* memmove(void* dst, const void* src, uint32_t n);
void* memset(void* dst, int byte, uint32_t n);
int memcmp(const void* a, const void* b, uint32_t n);  // -1, 0 or 1, bytes unsigned
uint32_t strlen(const char* s);
char* strcpy(char* dst, const char* src);
// Always writes n bytes: src, then NULs (no terminator when src has n or more characters).
char* strncpy(char* dst, const char* src, uint32_t n);
// Returns where src was appended (dst + old length), not dst.
char* strcat(char* dst, const char* src);
// Writes exactly n bytes after dst's text: src, then NULs (no terminator when src is n or longer).
char* strncat(char* dst, const char* src, uint32_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, uint32_t n);
// ASCII letters compared as upper case.
int strcmpi(const char* a, const char* b);
int strnicmp(const char* a, const char* b, uint32_t n);
int toupper(int c);  // ASCII a to z only

uint32_t wcslen(const char16_t* s);
char16_t* wcscpy(char16_t* dst, const char16_t* src);
// Writes n units (src, then NULs); returns dst + n, not dst.
char16_t* wcsncpy(char16_t* dst, const char16_t* src, uint32_t n);
char16_t* wcscat(char16_t* dst, const char16_t* src);
char16_t* wcsncat(char16_t* dst, const char16_t* src, uint32_t n);
int wcscmp(const char16_t* a, const char16_t* b);
int wcscmpi(const char16_t* a, const char16_t* b);
int wcsnicmp(const char16_t* a, const char16_t* b, uint32_t n);
char16_t towupper(char16_t c);  // the system's Unicode upper-casing

// System code page conversions.
// Bytes used (1 or 2); 0 for max 0 or a NUL; -1 when the bytes do not convert.
int mbtowc(char16_t* out, const char* in, uint32_t max);
// Bytes written (1 or 2); -1 when not convertible.
int _wctomb(char* out, char16_t c);
// Units written without the NUL (dst null only counts); -1 on an invalid byte.
int mbstowcs(char16_t* dst, const char* src, uint32_t max);
// Bytes written without the NUL (dst null only counts); -1 when a character does not convert.
// A character that does not fit ends the conversion (with a NUL when there is room for one).
int wcstombs(char* dst, const char16_t* src, uint32_t max);

// Radix 10: unsigned decimal. Radix 16: "0x" and upper-case digits, a bare digit for 0 to 9.
// Other radix: empty buffer and null. The buffer needs 12 bytes.
char* ltoa(uint32_t value, char* buffer, uint32_t radix);
// Decimal, or hexadecimal after an 'x'/'X' met while the value is still 0; any other character
// makes the result 0.
uint32_t atol(const char* text);

// Formatted output: %%, %c, %d, %u, %x, %s with an optional '0' fill, width, 'l' and 'h' (16-bit
// argument); any other letter writes '?'. Every form is bounded by its buffer: the text is cut to
// size - 1 bytes and always terminated. Returns the length written (without the NUL).
int vsprintf(char* buffer, uint32_t size, const char* format, va_list args);
int sprintf(char* buffer, uint32_t size, const char* format, ...);
template <size_t N>
int sprintf(char (&buffer)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsprintf(buffer, static_cast<uint32_t>(N), format, args);
  va_end(args);
  return n;
}

// Wildcard match: '*' any run, '?' any one character, in either string; letters match ignoring
// case. 1 when the names match.
int StrMatch(const char* a, const char* b);
int WcsMatch(const char16_t* a, const char16_t* b);

}  // namespace runtime
