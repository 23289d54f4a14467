// The descriptor fuzz entry run for a bounded number of inputs in the normal suite: random
// bytes, and valid descriptors with random damage so that the parsers behind the tag check are
// reached. The sanitizer build turns any out-of-bounds access into a failure.
#include "udf/common/descriptor_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/fuzz_seed.h"
#include "udf/common/descriptors.h"

namespace udf {
namespace {

TEST(DescriptorFuzz, RandomBytes) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> input(rng() % (4 * kFuzzBlockSize + 2));
    for (auto& b : input) b = static_cast<uint8_t>(rng());
    if (!input.empty()) input[0] |= round & 1;
    FuzzDescriptors(input.data(), input.size());
  }
}

// A seed image: a file entry with short_ads and a continuation, an AED, a directory, and a
// logical volume or integrity descriptor.
std::vector<uint8_t> Seed(std::mt19937& rng) {
  std::vector<uint8_t> image(1 + 4 * kFuzzBlockSize);
  uint8_t* b0 = image.data() + 1;
  platform::Put16(b0, 0, kTagFe);
  b0[27] = static_cast<uint8_t>(rng() % 2 ? 5 : 4);
  platform::Put16(b0, 34, static_cast<uint16_t>(rng() % 4));
  platform::Put32(b0, 172, 24);
  platform::Put32(b0, 176, 2048);
  platform::Put32(b0, 180, 7);
  platform::Put32(b0, 184, 0xC0000000u | kFuzzBlockSize);
  platform::Put32(b0, 188, 1);
  platform::Put16(b0, 10, 176 + 24 - 16);
  uint8_t* b1 = b0 + kFuzzBlockSize;
  platform::Put16(b1, 0, kTagAed);
  platform::Put32(b1, 20, 16);
  platform::Put32(b1, 24, 4096);
  platform::Put32(b1, 28, 9);
  platform::Put32(b1, 32, 0xC0000000u | kFuzzBlockSize);
  platform::Put32(b1, 36, rng() % 4);
  platform::Put16(b1, 10, 24);
  uint8_t* b2 = b1 + kFuzzBlockSize;
  platform::Put16(b2, 0, kTagFid);
  b2[19] = 4;
  b2[38] = 8;
  b2[39] = 'a';
  platform::Put16(b2, 10, 26);
  uint8_t* b3 = b2 + kFuzzBlockSize;
  if (rng() % 2) {
    platform::Put16(b3, 0, kTagLvd);
    platform::Put32(b3, 264, 70);
    platform::Put32(b3, 268, 2);
    b3[440] = 1;
    b3[441] = 6;
    b3[446] = 2;
    b3[447] = 64;
  } else {
    platform::Put16(b3, 0, kTagLvid);
    platform::Put32(b3, 72, 1);
    platform::Put32(b3, 76, 46);
  }
  platform::Put16(b3, 10, kFuzzBlockSize - 16);
  image[0] = 1;
  return image;
}

TEST(DescriptorFuzz, DamagedValidDescriptors) {
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> image = Seed(rng);
    if (round < 8) platform::testing::SaveFuzzSeed("udf_descriptor_fuzz", image.data(), image.size());
    int flips = 1 + rng() % 8;
    for (int i = 0; i < flips; ++i) {
      size_t at = 1 + rng() % (image.size() - 1);
      image[at] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xff : rng());
    }
    image.resize(1 + rng() % image.size());
    image[0] = 1;
    FuzzDescriptors(image.data(), image.size());
  }
}

}  // namespace
}  // namespace udf
