// Seeds for the fuzz targets, made by the tests: a test that feeds a parser real inputs hands
// them over here, and when QUILLON_FUZZ_CORPUS names a folder each input lands in the folder of
// its fuzz target (named by a hash of its bytes, so repeated runs write each seed once). Without
// the variable nothing is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace platform::testing {

inline void SaveFuzzSeed(const char* target, std::string_view bytes) {
  const char* root = std::getenv("QUILLON_FUZZ_CORPUS");
  if (root == nullptr || *root == '\0') return;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(root) / target;
  std::filesystem::create_directories(dir, ec);
  char name[32];
  std::snprintf(name, sizeof name, "seed-%016zx", std::hash<std::string_view>{}(bytes));
  // Written aside and renamed, so that tests running at the same time never see half a seed.
  const std::filesystem::path temp = dir / (std::string(name) + ".part" + std::to_string(::rand()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::rename(temp, dir / name, ec);
  if (ec) std::filesystem::remove(temp, ec);
}

inline void SaveFuzzSeed(const char* target, const void* data, size_t size) {
  SaveFuzzSeed(target, std::string_view(static_cast<const char*>(data), size));
}

}  // namespace platform::testing
