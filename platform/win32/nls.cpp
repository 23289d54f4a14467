// National language support over iconv.
#include "platform/win32/nls.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform::win32 {

namespace {

// Converts text between 8-bit code pages and UTF-16 through iconv, and holds the one machine
// locale that supplies the default code pages. A call first turns CP_ACP or CP_OEMCP into a real
// number from that locale, then looks up the iconv name, then runs the shared conversion loop over
// UTF-16LE bytes. The whole-string forms report failure as false, while the Win32-shaped calls add
// size queries and SetLastError. The mutex guards only the locale and is held just long enough to
// copy it.
std::mutex g_mu;
MachineLocale g_locale;

// The iconv name of a code page, or null for one the machine does not know.
const char* IconvName(UINT code_page) {
  // Expects a number that has been through Resolve: CP_ACP (0) and CP_OEMCP (1) are not in the
  // table and would come back as null.
  switch (code_page) {
    case 437: return "IBM437";
    case 850: return "IBM850";
    case 874: return "CP874";
    case 932: return "CP932";
    case 936: return "GBK";
    case 949: return "UHC";
    case 950: return "BIG5";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 1253: return "CP1253";
    case 1254: return "CP1254";
    case 1255: return "CP1255";
    case 1256: return "CP1256";
    case 1257: return "CP1257";
    case 1258: return "CP1258";
    case 65001: return "UTF-8";
    default: return nullptr;
  }
}

// Reads the locale anew on each call, so a changed machine locale affects the next conversion.
// GetACP and GetOEMCP lock g_mu, which is not recursive, so this must not be called with that lock
// held.
UINT Resolve(UINT code_page) {
  if (code_page == CP_ACP) return GetACP();
  if (code_page == CP_OEMCP) return GetOEMCP();
  return code_page;
}

// Converts with iconv; `lenient` replaces what does not convert by `replacement` (one input
// unit of `unit` bytes skipped) and reports it in *replaced.
bool Convert(const char* from, const char* to, const char* in, size_t in_size, size_t unit,
             bool lenient, const std::string& replacement, std::string* out, bool* replaced) {
  // UTF-16 is named with its byte order by the callers, because plain "UTF-16" would make iconv
  // put a byte order mark in front of the output.
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  char buffer[512];
  char* src = const_cast<char*>(in);
  size_t left = in_size;
  bool ok = true;
  while (left > 0) {
    char* dst = buffer;
    size_t room = sizeof buffer;
    size_t r = ::iconv(cd, &src, &left, &dst, &room);
    // iconv may have written output before it stopped, so the bytes are kept before the result is
    // examined. E2BIG only means that the 512-byte buffer is full: src and left have already
    // advanced, and the loop goes on from there.
    out->append(buffer, static_cast<size_t>(dst - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid or incomplete sequence.
    if (!lenient) {
      ok = false;
      break;
    }
    out->append(replacement);
    if (replaced) *replaced = true;
    // Limiting the skip to what is left keeps the unsigned count from wrapping below zero.
    size_t skip = std::min(unit, left);
    src += skip;
    left -= skip;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return ok;
}

}  // namespace

void SetMachineLocale(const MachineLocale& locale) {
  std::lock_guard g(g_mu);
  g_locale = locale;
}

MachineLocale GetMachineLocale() {
  std::lock_guard g(g_mu);
  return g_locale;
}

UINT GetACP() { return GetMachineLocale().system_ansi_cp; }
UINT GetOEMCP() { return GetMachineLocale().system_oem_cp; }
LCID GetUserDefaultLCID() { return GetMachineLocale().user_lcid; }
LCID GetSystemDefaultLCID() { return GetMachineLocale().system_lcid; }
LANGID GetUserDefaultLangID() { return static_cast<LANGID>(GetUserDefaultLCID() & 0xFFFF); }

int GetLocaleInfoA(LCID locale, LCTYPE type, char* data, int size) {
  // One copy serves the whole call, so the match and the code page come from the same locale even
  // if another thread sets a new one meanwhile.
  MachineLocale m = GetMachineLocale();
  bool user = locale == LOCALE_USER_DEFAULT || locale == m.user_lcid;
  bool system = locale == LOCALE_SYSTEM_DEFAULT || locale == m.system_lcid;
  if ((!user && !system) || (type != LOCALE_IDEFAULTCODEPAGE && type != LOCALE_IDEFAULTANSICODEPAGE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The user's settings win when an LCID matches both user and system, as the default 0x0409 does.
  UINT cp = type == LOCALE_IDEFAULTANSICODEPAGE ? (user ? m.user_ansi_cp : m.system_ansi_cp)
                                               : (user ? m.user_oem_cp : m.system_oem_cp);
  std::string text = std::to_string(cp);
  // Counts the terminator: 1252 gives four digits and needs 5.
  int needed = static_cast<int>(text.size()) + 1;
  if (size == 0) return needed;
  if (!data || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(data, text.c_str(), static_cast<size_t>(needed));
  return needed;
}

bool ToUtf16(UINT code_page, std::string_view text, std::u16string* out) {
  const char* name = IconvName(Resolve(code_page));
  std::string bytes;
  if (!name || !Convert(name, "UTF-16LE", text.data(), text.size(), 1, false, "", &bytes, nullptr))
    return false;
  // The output is touched only after a successful conversion. The uint8_t casts below stop sign
  // extension: the euro sign arrives as AC 20 and becomes 0x20AC.
  out->resize(bytes.size() / 2);
  for (size_t i = 0; i < out->size(); ++i)
    (*out)[i] = static_cast<char16_t>(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
  return true;
}

bool FromUtf16(UINT code_page, std::u16string_view wide, std::string* out) {
  const char* name = IconvName(Resolve(code_page));
  if (!name) return false;
  std::string bytes;
  for (char16_t c : wide) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  // Writes straight into the caller's string, so a failure midway leaves the part converted so far
  // in it.
  return Convert("UTF-16LE", name, bytes.data(), bytes.size(), 2, false, "", out, nullptr);
}

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* text, int length, WCHAR* wide,
                        int wide_size) {
  const char* name = IconvName(Resolve(code_page));
  if (!name || !text || length < -1 || wide_size < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the NUL is converted like other input and is part of the count: "abc" in code page
  // 1252 gives 4.
  size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<size_t>(length);
  // Holds the UTF-16LE bytes; the replacement passed below is U+FFFD with its low byte first, FD
  // FF.
  std::string bytes;
  // Bytes without a character become U+FFFD unless the caller asks to fail.
  if (!Convert(name, "UTF-16LE", text, n, 1, !(flags & MB_ERR_INVALID_CHARS), "\xFD\xFF", &bytes, nullptr)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  int count = static_cast<int>(bytes.size() / 2);
  if (wide_size == 0) return count;
  if (!wide || wide_size < count) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (int i = 0; i < count; ++i)
    wide[i] = static_cast<WCHAR>(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
  return count;
}

int WideCharToMultiByte(UINT code_page, DWORD, const WCHAR* wide, int length, char* text, int size,
                        const char* default_char, BOOL* used_default) {
  UINT cp = Resolve(code_page);
  const char* name = IconvName(cp);
  // The UTF-8 test uses the resolved number, so CP_ACP is refused with these arguments too when
  // the machine's ANSI code page is 65001.
  if (!name || !wide || length < -1 || size < 0 || (cp == CP_UTF8 && (default_char || used_default))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = 0;
  if (length == -1) {
    while (wide[n]) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(length);
  }
  std::string in;
  for (size_t i = 0; i < n; ++i) {
    in += static_cast<char>(wide[i] & 0xFF);
    in += static_cast<char>(wide[i] >> 8);
  }
  std::string out;
  bool replaced = false;
  Convert("UTF-16LE", name, in.data(), in.size(), 2, true, default_char ? default_char : "?", &out, &replaced);
  // Set before the size checks, so a size query also tells whether characters would be replaced.
  if (used_default) *used_default = replaced ? TRUE : FALSE;
  int count = static_cast<int>(out.size());
  if (size == 0) return count;
  if (!text || size < count) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(text, out.data(), out.size());
  return count;
}

}  // namespace platform::win32
