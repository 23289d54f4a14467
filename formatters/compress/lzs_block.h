// LZS in the container's log blocks: the compressor that fills one block's payload area and
// the decompressor that reads one block's stream back at any offset. A block's payload holds
// one LZS stream that decodes on its own (reset history) to exactly the block's stream bytes;
// the compressor keeps a reserve of 16 bytes for the end of the stream.
#pragma once

#include <cstdint>

#include "formatters/lzs/lzs.h"

namespace cofs {

inline constexpr uint32_t kLzsReserve = 16;
static_assert(lzs::kEndBytes <= kLzsReserve);

class LzsCompressorState {
 public:
  bool Valid() const { return encoder_.Valid(); }
  // A new stream over the payload area [payload, payload + capacity).
  void Start(uint8_t* payload, uint32_t capacity);
  // Compresses what of `length` bytes fits; answers the bytes taken and the stream offset of
  // the first. Taking fewer than `length` means the block is full.
  uint32_t Feed(const uint8_t* source, uint32_t length, uint32_t* stream_offset);
  // Ends the stream: the payload length (the output and the reserve, or the whole capacity
  // once the block filled) and the stream length.
  uint64_t End(uint32_t* payload_length);
  // Bytes fed since Start.
  uint64_t fed() const { return fed_; }
  bool full() const { return budget_ == 0; }
  uint8_t* payload() const { return payload_; }
  uint32_t capacity() const { return capacity_; }
  // Ends a copy of the stream at the output cursor, inside the block's reserve (the real
  // stream writes over it later): the payload then decodes to every byte fed. Answers the
  // payload length of the copy.
  uint32_t EndCopy() const;

 private:
  lzs::Encoder encoder_;
  uint8_t* payload_ = nullptr;
  uint32_t capacity_ = 0;
  uint8_t* cursor_ = nullptr;
  uint32_t budget_ = 0;  // output room left before the reserve
  uint64_t fed_ = 0;
};

class LzsDecompressorState {
 public:
  bool Valid() const { return decoder_.Valid(); }
  // Reads the stream of `stream_length` bytes that the payload holds.
  void Start(const uint8_t* payload, uint32_t payload_length, uint64_t stream_length);
  void Rewind();
  // `length` stream bytes from `offset` into `destination` (null: decoded and dropped). Going
  // back restarts at the stream's start; false when the payload does not give the bytes.
  bool Read(uint64_t offset, uint8_t* destination, uint32_t length);
  // Reads the block the compressor is still filling.
  void FromCompressor(const LzsCompressorState& compressor);

 private:
  // Decodes n bytes at the position; false at damage or the end of the payload.
  bool Decode(uint8_t* destination, uint64_t n);

  lzs::Decoder decoder_;
  const uint8_t* payload_ = nullptr;
  uint32_t payload_length_ = 0;
  uint64_t stream_length_ = 0;
  uint64_t position_ = 0;
};

}  // namespace cofs
