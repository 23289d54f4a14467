// Fuzz entry of the LZS decoder (see lzs_fuzz.h).
#include "formatters/lzs/lzs_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "formatters/lzs/lzs.h"

namespace lzs {

void FuzzDecoder(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t piece = 1 + size_t{data[0]} * 37;
  ++data;
  --size;
  // Damaged streams: every output piece lands inside its buffer, the decoder never reads past
  // the input, and it stops at damage. The output of one input is bounded by the codes it can
  // hold (about 30 bytes per bit of length code), so the loop ends.
  Decoder decoder;
  decoder.Begin(data, size);
  std::vector<uint8_t> out(piece);
  size_t total = 0;
  for (int streams = 0; streams < 64;) {
    size_t got = decoder.Read(streams % 2 ? nullptr : out.data(), out.size());
    total += got;
    if (decoder.status() == Status::kError) break;
    if (decoder.status() == Status::kEnd) {
      if (decoder.remaining() == 0) break;
      decoder.NextStream();
      ++streams;
    }
    if (total > size * 64 + 4096) std::abort();
  }
  if (decoder.consumed() > size) std::abort();

  // The same bytes through the encoder and back.
  std::vector<uint8_t> packed(CompressBound(size));
  size_t n = CompressBuffer(data, size, packed.data(), packed.size());
  if (n == 0) std::abort();
  std::vector<uint8_t> back(size);
  if (!DecompressBuffer(packed.data(), n, back.data(), back.size())) std::abort();
  if (size && std::memcmp(back.data(), data, size) != 0) std::abort();
}

}  // namespace lzs
