// Fuzz entries of the setup program's parsers of outside input: the INI object model (any bytes
// as a file, which must load, save and load again to the same file) and the HTTP response check
// (any bytes as a response header).
#pragma once

#include <cstddef>
#include <cstdint>

namespace setup {

void FuzzIniFile(const uint8_t* data, size_t size);
void FuzzHttpResponse(const uint8_t* data, size_t size);

}  // namespace setup
