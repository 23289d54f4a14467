// SHA-256 of a byte string, as lower-case hex: the check of a downloaded program.
#pragma once

#include <string>

namespace setup {

std::string Sha256Hex(const std::string& bytes);

}  // namespace setup
