// The log blocks' LZS states (see lzs_block.h).
#include "formatters/compress/lzs_block.h"

#include <algorithm>
#include <cstring>

namespace cofs {

void LzsCompressorState::Start(uint8_t* payload, uint32_t capacity) {
  payload_ = cursor_ = payload;
  capacity_ = capacity;
  budget_ = capacity > kLzsReserve ? capacity - kLzsReserve : 0;
  fed_ = 0;
  encoder_.Begin();
}

uint32_t LzsCompressorState::Feed(const uint8_t* source, uint32_t length, uint32_t* stream_offset) {
  *stream_offset = static_cast<uint32_t>(fed_);
  if (budget_ == 0 || length == 0) return 0;
  size_t written = 0;
  size_t taken = encoder_.Compress(source, length, cursor_, budget_, &written);
  cursor_ += written;
  budget_ -= static_cast<uint32_t>(written);
  // The encoder stops short only when its output is full: nothing more goes into this block.
  if (taken < length) budget_ = 0;
  fed_ += taken;
  return static_cast<uint32_t>(taken);
}

uint64_t LzsCompressorState::End(uint32_t* payload_length) {
  uint64_t stream = fed_;
  if (encoder_.fresh()) {
    *payload_length = 0;
    return 0;
  }
  *payload_length = capacity_ - budget_;
  // The unused output and the reserve are zero, then the end of the stream goes in.
  std::memset(cursor_, 0, payload_ + *payload_length - cursor_);
  encoder_.End(cursor_);
  fed_ = 0;
  return stream;
}

uint32_t LzsCompressorState::EndCopy() const {
  size_t n = encoder_.EndCopy(cursor_);
  return static_cast<uint32_t>(cursor_ - payload_ + n);
}

void LzsDecompressorState::Start(const uint8_t* payload, uint32_t payload_length,
                                 uint64_t stream_length) {
  payload_ = payload;
  payload_length_ = payload_length;
  stream_length_ = stream_length;
  Rewind();
}

void LzsDecompressorState::Rewind() {
  decoder_.Begin(payload_, payload_length_);
  position_ = 0;
}

bool LzsDecompressorState::Decode(uint8_t* destination, uint64_t n) {
  while (n > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n, uint64_t{1} << 30));
    size_t got = decoder_.Read(destination, piece);
    position_ += got;
    n -= got;
    if (destination) destination += got;
    if (got == piece) continue;
    // An end marker inside the payload starts another stream; anything else is damage.
    if (decoder_.status() != lzs::Status::kEnd || decoder_.remaining() == 0) return false;
    decoder_.NextStream();
  }
  return true;
}

bool LzsDecompressorState::Read(uint64_t offset, uint8_t* destination, uint32_t length) {
  if (offset > stream_length_ || length > stream_length_ - offset) return false;
  if (offset < position_) Rewind();
  if (offset > position_ && !Decode(nullptr, offset - position_)) {
    Rewind();
    return false;
  }
  if (Decode(destination, length)) return true;
  Rewind();
  return false;
}

void LzsDecompressorState::FromCompressor(const LzsCompressorState& compressor) {
  uint32_t length = compressor.EndCopy();
  Start(compressor.payload(), length, compressor.fed());
}

}  // namespace cofs
