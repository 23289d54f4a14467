// The scrambled profile form. The key text and the bit permutation are this product's own: every
// reader and writer of ".DCF" files uses these values, kept here and nowhere else.
#include <cstdint>

#include "runtime/profile.h"

namespace runtime {

namespace {

// The built-in 8-character key text.
constexpr char kKeyText[8] = {'Q', 'u', 'i', 'l', 'l', 'o', 'n', '7'};
// Bit k of a position byte moves to bit kBitPermutation[k].
constexpr uint8_t kBitPermutation[8] = {5, 2, 7, 0, 3, 6, 1, 4};

uint8_t Permute(uint8_t x) {
  uint8_t r = 0;
  for (int k = 0; k < 8; ++k)
    if (x & (1u << k)) r = static_cast<uint8_t>(r | (1u << kBitPermutation[k]));
  return r;
}

// The eight key bytes: byte i is the 8-bit sum over the key characters j of the character
// shifted left (kept to 8 bits) OR shifted right by (i + j) mod 8.
void KeyBytes(uint8_t key[8]) {
  for (int i = 0; i < 8; ++i) {
    uint8_t sum = 0;
    for (int j = 0; j < 8; ++j) {
      auto c = static_cast<uint8_t>(kKeyText[j]);
      int s = (i + j) % 8;
      sum = static_cast<uint8_t>(sum + static_cast<uint8_t>((c << s) | (c >> s)));
    }
    key[i] = sum;
  }
}

// Adds (direction +1) or subtracts (-1) (p(n mod 256) + 1) x (sum of the key bytes) at each n.
int Apply(uint8_t* buffer, uint32_t length, int direction) {
  uint8_t key[8];
  KeyBytes(key);
  if (key[0] == 0) return 0;
  uint8_t total = 0;
  for (uint8_t k : key) total = static_cast<uint8_t>(total + k);
  for (uint32_t n = 0; n < length; ++n) {
    auto step = static_cast<uint8_t>((Permute(static_cast<uint8_t>(n)) + 1) * total);
    buffer[n] = static_cast<uint8_t>(buffer[n] + direction * step);
  }
  return 1;
}

}  // namespace

int UnscrambleProfile(uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr && length != 0) return 0;
  return Apply(buffer, length, -1);
}

int ScrambleProfile(uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr && length != 0) return 0;
  return Apply(buffer, length, +1);
}

}  // namespace runtime
