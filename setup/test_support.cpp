/*
 * Gives a test its own directory and redirects the emulated machine's folders into it. The scope's
 * constructor and destructor reset the same global setup state, so scopes must not overlap.
 */
#include "setup/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/win32/system.h"
#include "setup/ansi_wide_shim.h"
#include "setup/language.h"
#include "setup/setup_log.h"
#include "setup/setup_utils.h"

namespace setup::testing {

namespace fs = std::filesystem;

fs::path TestFolder(const std::string& prefix) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = prefix + "-" + (info ? std::string(info->test_suite_name()) + "." + info->name() : "x");
  // Parameterized tests have slashes in their names: "Sizes/LogTest.Writes/0" becomes
  // "Sizes_LogTest.Writes_0", a single path component.
  for (char& c : name)
    if (c == '/') c = '_';
  fs::path dir = fs::path(base ? base : "/tmp") / name;
  // A second call with the same prefix in one test wipes the first call's files.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

ScopedMachineFolders::ScopedMachineFolders(const fs::path& root) : root_(root) {
  fs::create_directories(root / "WINDOWS" / "SYSTEM32");
  fs::create_directories(root / "TEMP");
  platform::win32::SetSystemFolders(
      {(root / "WINDOWS").string(), (root / "WINDOWS" / "SYSTEM32").string(), (root / "TEMP").string()});
  ResetSetupLog();
  ResetLanguageState();
  ResetPlatformQuery();
  ResetShimCommandLine();
}

ScopedMachineFolders::~ScopedMachineFolders() {
  // Sets empty folders rather than restoring the earlier ones.
  platform::win32::SetSystemFolders({});
  ResetSetupLog();
  ResetLanguageState();
  ResetPlatformQuery();
  ResetShimCommandLine();
}

// A missing file reads as an empty string.
std::string ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteHostFile(const fs::path& path, const std::string& bytes) {
  // Replaces existing content; the parent folder must already exist.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace setup::testing
