// The scrambled profile form. The key table has eight bytes; entry i is the 8-bit sum over the
// key text's characters j of the character rotated left by (i + j) mod 8 bits. The byte at
// position n is raised by (p(n mod 256) + 1) x (sum of the table) mod 256, p reversing the
// order of the bits of a byte.
#include "api/scramble.h"

#include <array>

namespace api {

namespace {

constexpr char kKeyText[8] = {'Q', 'u', 'i', 'l', 'l', 'o', 'n', '8'};

constexpr uint8_t RotateLeft(uint8_t c, unsigned n) {
  return static_cast<uint8_t>((c << n) | (c >> ((8 - n) & 7)));
}

constexpr std::array<uint8_t, 8> KeyTable() {
  std::array<uint8_t, 8> t{};
  for (unsigned i = 0; i < 8; ++i) {
    unsigned sum = 0;
    for (unsigned j = 0; j < 8; ++j)
      sum += RotateLeft(static_cast<uint8_t>(kKeyText[j]), (i + j) % 8);
    t[i] = static_cast<uint8_t>(sum);
  }
  return t;
}

constexpr uint8_t ReverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
  return r;
}

constexpr std::array<uint8_t, 8> kTable = KeyTable();

constexpr uint8_t TableSum() {
  unsigned s = 0;
  for (uint8_t v : kTable) s += v;
  return static_cast<uint8_t>(s);
}

}  // namespace

uint8_t ScrambleStep(size_t position) {
  unsigned p = ReverseBits(static_cast<uint8_t>(position & 0xFF));
  return static_cast<uint8_t>((p + 1) * TableSum());
}

bool UnscrambleProfile(uint8_t* buffer, size_t length) {
  if (kTable[0] == 0) return false;
  for (size_t n = 0; n < length; ++n) buffer[n] = static_cast<uint8_t>(buffer[n] - ScrambleStep(n));
  return true;
}

}  // namespace api
