// National language support of the Win32 stand-in: the machine's locale (user and system
// language, ANSI and OEM code pages) and the conversions between the code pages' 8-bit text and
// UTF-16, carried out with the host's iconv tables ("CP1252", "CP932", "IBM437" ...).
//
// Texts of the programs are 8-bit text in a code page, as on Windows; UTF-16 is char16_t. The
// rest of the stand-in names host files in UTF-8 (code page 65001).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/win32.h"

namespace platform::win32 {

using WCHAR = char16_t;
using UINT = uint32_t;
using LCID = uint32_t;
using LANGID = uint16_t;
using LCTYPE = uint32_t;

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCTYPE LOCALE_IDEFAULTCODEPAGE = 0x000B;      // the OEM code page
constexpr LCTYPE LOCALE_IDEFAULTANSICODEPAGE = 0x1004;  // the ANSI code page

// The machine's locale. Defaults: English (United States), ANSI 1252, OEM 437, for both the
// user and the system.
struct MachineLocale {
  LCID user_lcid = 0x0409;
  UINT user_ansi_cp = 1252;
  UINT user_oem_cp = 437;
  LCID system_lcid = 0x0409;
  UINT system_ansi_cp = 1252;  // GetACP
  UINT system_oem_cp = 437;    // GetOEMCP
};
void SetMachineLocale(const MachineLocale& locale);
MachineLocale GetMachineLocale();

UINT GetACP();
UINT GetOEMCP();
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
LANGID GetUserDefaultLangID();
// The code page items of the user's or the system's locale as decimal text; the number of
// characters written with the terminator, or the size needed when `size` is 0; 0 on failure.
int GetLocaleInfoA(LCID locale, LCTYPE type, char* data, int size);

// As on Windows: a length of -1 converts up to and including the terminator; an output size of
// 0 answers the size needed. 0 on failure (ERROR_INSUFFICIENT_BUFFER,
// ERROR_NO_UNICODE_TRANSLATION with MB_ERR_INVALID_CHARS, ERROR_INVALID_PARAMETER for a code
// page the machine does not know).
int MultiByteToWideChar(UINT code_page, DWORD flags, const char* text, int length, WCHAR* wide,
                        int wide_size);
// Characters without a form in the code page become `default_char` ("?" when null) and set
// *used_default.
int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* wide, int length, char* text,
                        int size, const char* default_char, BOOL* used_default);

// Whole-string forms; false when the text does not convert.
bool ToUtf16(UINT code_page, std::string_view text, std::u16string* out);
bool FromUtf16(UINT code_page, std::u16string_view wide, std::string* out);

}  // namespace platform::win32
