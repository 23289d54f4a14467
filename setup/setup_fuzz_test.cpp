// The setup fuzz entries run for a bounded number of inputs in the normal suite: random bytes,
// and valid INI files and response headers with random damage. The sanitizer build turns any
// out-of-bounds access into a failure; the valid inputs are also the fuzz targets' seeds.
#include "setup/setup_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/core/fuzz_seed.h"

namespace setup {
namespace {

std::string Damage(std::string text, std::mt19937& rng) {
  const char alphabet[] = "[]=;\"\r\n \t\xFF\xFE\0aZ/:-";
  int changes = static_cast<int>(rng() % 6);
  for (int i = 0; i < changes && !text.empty(); ++i) {
    size_t at = rng() % text.size();
    switch (rng() % 3) {
      case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
      case 1: text.erase(at, 1 + rng() % 4); break;
      default: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
    }
  }
  return text;
}

void Feed(void (*entry)(const uint8_t*, size_t), const std::string& bytes) {
  entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(SetupFuzz, IniFiles) {
  std::mt19937 rng(20261217);
  const std::string seeds[] = {
      "; c\r\n[ProductInformation]\r\nPackageName = a b.msi \r\n\"q=x\"\r\n=y\r\n[ProductFeatures]\r\nF\r\n",
      std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0v\0", 18),
      "[A]\r\na=1\r\n[B]\r\n[A]\r\na=2\r\n[$$$unnamed$$$]\r\nx\r\n",
  };
  for (const std::string& seed : seeds) platform::testing::SaveFuzzSeed("setup_ini_fuzz", seed);
  for (int round = 0; round < 400; ++round) {
    std::string input;
    if (round % 4 == 0) {
      input.resize(rng() % 200);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = Damage(seeds[rng() % std::size(seeds)], rng);
    }
    Feed(&FuzzIniFile, input);
  }
}

TEST(SetupFuzz, HttpResponses) {
  std::mt19937 rng(20261218);
  const std::string seeds[] = {
      "HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\n",
      "HTTP/1.0 302 Found\r\nContent-Location: /a\r\nLocation: /b c\r\n\r\n",
      "HTTP/1.1 301 Moved\r\nlocation:https://x/y\r\n\r\n",
      "HTTP/1.0 307 X\r\nLocation: //other/path\r\n\r\n",
      "HTTP/1.0 303 X\r\nLocation: rel/a?b=c\r\n\r\n",
  };
  for (const std::string& seed : seeds) platform::testing::SaveFuzzSeed("setup_http_fuzz", seed);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    if (round % 4 == 0) {
      input.resize(rng() % 120);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = Damage(seeds[rng() % std::size(seeds)], rng);
    }
    Feed(&FuzzHttpResponse, input);
  }
}

}  // namespace
}  // namespace setup
