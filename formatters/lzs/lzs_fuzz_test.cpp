// The decoder's fuzz entry run for a bounded number of inputs in the normal suite: random bytes,
// and valid streams with random damage (flipped bits, cut ends, spliced pieces). The sanitizer
// build turns any read or write out of bounds into a failure. The valid streams are handed to
// the fuzz target as seeds.
#include "formatters/lzs/lzs_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "formatters/lzs/lzs.h"
#include "platform/core/fuzz_seed.h"

namespace lzs {
namespace {

TEST(LzsFuzz, RandomBytes) {
  std::mt19937 rng(20270101);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> input(rng() % 600);
    for (auto& b : input) b = static_cast<uint8_t>(rng() % 5 == 0 ? 0xFF : rng());
    FuzzDecoder(input.data(), input.size());
  }
}

TEST(LzsFuzz, DamagedValidStreams) {
  std::mt19937 rng(99);
  for (int round = 0; round < 1500; ++round) {
    // A stream of text, runs and noise, compressed.
    std::vector<uint8_t> plain(rng() % 3000);
    for (size_t i = 0; i < plain.size(); ++i)
      plain[i] = static_cast<uint8_t>(round % 3 == 0 ? rng() : "abcab  a"[(i * 7 + rng() % 2) % 8]);
    std::vector<uint8_t> input(1 + CompressBound(plain.size()));
    input[0] = static_cast<uint8_t>(rng());
    size_t n = CompressBuffer(plain.data(), plain.size(), input.data() + 1, input.size() - 1);
    ASSERT_NE(n, 0u);
    input.resize(1 + n);
    if (round < 20) platform::testing::SaveFuzzSeed("lzs_decoder_fuzz", input.data(), input.size());
    switch (rng() % 3) {
      case 0:
        for (int flips = 1 + rng() % 6; flips > 0; --flips)
          input[1 + rng() % (input.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        input.resize(1 + rng() % input.size());
        break;
      default: {
        // Two streams back to back with the second's start damaged.
        std::vector<uint8_t> copy(input.begin() + 1, input.end());
        input.insert(input.end(), copy.begin(), copy.end());
        input[input.size() - copy.size() + rng() % copy.size()] = static_cast<uint8_t>(rng());
        break;
      }
    }
    FuzzDecoder(input.data(), input.size());
  }
}

}  // namespace
}  // namespace lzs
