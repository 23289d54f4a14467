// The product folder the installer installs from: every file the step lists name, each a
// stand-in carrying its version resource (the code of the drivers and libraries lives inside
// the programs here), and the installer library itself.
#pragma once

#include <string>
#include <string_view>

namespace install {

// Writes the files into `folder` (made when missing) with `version` as their file version;
// false with a message when a file cannot be written.
bool WriteProductFolder(const std::string& folder, std::string_view version, std::string* error);

}  // namespace install
