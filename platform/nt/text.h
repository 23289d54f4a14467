// Conversions between the UTF-8 text of the stand-ins' interfaces and the UTF-16 text that
// kernel file names and registry strings carry. Malformed UTF-8 bytes become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace platform::nt {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Upper-cases ASCII letters only (names of kernel objects compare this way).
std::string AsciiUpper(std::string_view text);

}  // namespace platform::nt
