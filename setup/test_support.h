// What the setup tests share: a folder of their own and a machine whose Windows, system and
// temporary folders lie in it.
#pragma once

#include <filesystem>
#include <string>

namespace setup::testing {

// A fresh folder for the running test under QUILLON_TEST_TMP (or /tmp).
std::filesystem::path TestFolder(const std::string& prefix);

// Sets the machine's folders to <root>/WINDOWS, <root>/WINDOWS/SYSTEM32 and <root>/TEMP (made
// here) for the lifetime of the scope, and forgets the setup log's and the language's state.
class ScopedMachineFolders {
 public:
  explicit ScopedMachineFolders(const std::filesystem::path& root);
  ~ScopedMachineFolders();
  ScopedMachineFolders(const ScopedMachineFolders&) = delete;
  ScopedMachineFolders& operator=(const ScopedMachineFolders&) = delete;

  std::filesystem::path windows() const { return root_ / "WINDOWS"; }
  std::filesystem::path temp() const { return root_ / "TEMP"; }

 private:
  std::filesystem::path root_;
};

std::string ReadHostFile(const std::filesystem::path& path);
void WriteHostFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace setup::testing
