// The LZS encoder and decoder (see lzs.h).
//
// The encoder keeps the stream's last 2048 bytes and the bytes being encoded in one window and
// takes strings greedily: the newest position of each three-byte prefix (a hash table of one
// entry per slot) gives the candidate, and a direct table of byte pairs gives the two-byte
// strings; one probe each keeps it fast at a small cost in ratio. Stream positions grow across streams (a new
// stream starts one history beyond the last byte of the one before), so no table is cleared
// between streams: an entry from an earlier stream lies too far back to be used.
//
// The decoder decodes into a window of its own that keeps the last 2048 bytes, so that the
// caller may take the output in pieces of any size, or drop it.
#include "formatters/lzs/lzs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace lzs {
namespace {

constexpr uint32_t kChunk = 65536;         // bytes the encoder's window takes beyond the history
constexpr uint32_t kHashBits = 12;
constexpr uint32_t kHashSize = 1u << kHashBits;
constexpr uint32_t kPairSize = 1u << 16;   // the two-byte table: one entry per byte pair
// The longest string one token carries: its code stays within 33 bytes.
constexpr uint32_t kMaxMatch = 8 + 15 * 60 + 14;
// Stream positions start over (all tables cleared) before they come near the 32-bit end.
constexpr uint32_t kPositionLimit = 0xE0000000u;
constexpr uint32_t kDecodeRoom = 65536;    // bytes decoded per window turn
constexpr uint32_t kSlack = 16;            // the decoder's eight-byte copies may run past the end

static_assert(std::endian::native == std::endian::little, "the match search loads little-endian words");

// Both read four bytes (the window keeps room behind its end) and use three, or two.
inline uint32_t Hash3(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ((v << 8) * 2654435761u) >> (32 - kHashBits);
}

inline uint32_t Pair(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Equal leading bytes of a and b, at most `limit`.
inline uint32_t MatchLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t length = 0;
  while (length + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + length, 8);
    std::memcpy(&y, b + length, 8);
    if (uint64_t d = x ^ y) return length + static_cast<uint32_t>(std::countr_zero(d) >> 3);
    length += 8;
  }
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

// Bits of the length code of a string of `length` bytes.
inline uint32_t LengthBits(uint32_t length) {
  if (length < 5) return 2;
  if (length < 8) return 4;
  return 4 + 4 * ((length - 8) / 15 + 1);
}

// Output bits gathered in a word, written out a byte at a time.
struct BitWriter {
  uint64_t bits;
  uint32_t count;  // valid low bits of `bits`, below 8 between tokens
  uint8_t* out;

  void Put(uint32_t value, uint32_t n) {
    bits = (bits << n) | value;
    count += n;
    while (count >= 8) {
      count -= 8;
      *out++ = static_cast<uint8_t>(bits >> count);
    }
  }
  void PutLength(uint32_t length) {
    if (length < 5) {
      Put(length - 2, 2);
    } else if (length < 8) {
      Put(12 + length - 5, 4);
    } else {
      Put(15, 4);
      uint32_t rest = length - 8;
      for (; rest >= 15; rest -= 15) Put(15, 4);
      Put(rest, 4);
    }
  }
  // The end marker and the zero bits up to the byte boundary.
  void PutEnd() {
    Put(0x180, 9);
    if (count) Put(0, 8 - count);
  }
};

inline uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Copies a string of n bytes from `offset` bytes back; the source may overlap the output.
inline void CopyString(uint8_t* w, uint32_t offset, size_t n) {
  const uint8_t* from = w - offset;
  if (offset >= 8) {
    // Whole words: each one's source lies before its destination. The last may run up to
    // seven bytes past n, into room the caller keeps.
    for (size_t k = 0; k < n; k += 8) std::memcpy(w + k, from + k, 8);
  } else if (offset == 1) {
    std::memset(w, *from, n);
  } else {
    for (size_t k = 0; k < n; ++k) w[k] = from[k];
  }
}

}  // namespace

// ------------------------------------------------------------------------------- Encoder

Encoder::Encoder() {
  window_ = new (std::nothrow) uint8_t[kHistory + kChunk + 4];
  head_ = new (std::nothrow) uint32_t[kHashSize + kPairSize];
  if (!window_ || !head_) {
    delete[] window_;
    delete[] head_;
    window_ = nullptr;
    head_ = nullptr;
    return;
  }
  Restart();
}

Encoder::~Encoder() {
  delete[] window_;
  delete[] head_;
}

void Encoder::Restart() {
  std::memset(head_, 0, sizeof(uint32_t) * (kHashSize + kPairSize));
  base_ = kHistory;
  length_ = 0;
  bits_ = 0;
  pending_ = 0;
  fed_ = 0;
}

void Encoder::Begin() {
  if (!Valid()) return;
  uint32_t next = base_ + length_ + kHistory;
  if (next >= kPositionLimit) {
    Restart();
    return;
  }
  base_ = next;
  length_ = 0;
  bits_ = 0;
  pending_ = 0;
  fed_ = 0;
}

void Encoder::Slide() {
  std::memmove(window_, window_ + length_ - kHistory, kHistory);
  base_ += length_ - kHistory;
  length_ = kHistory;
}

size_t Encoder::Compress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size,
                         size_t* written) {
  *written = 0;
  if (!Valid()) return 0;
  uint8_t* o = out;
  uint8_t* const o_end = out + out_size;
  size_t taken = 0;
  while (taken < in_size) {
    if (length_ == kHistory + kChunk) Slide();
    if (base_ + length_ >= kPositionLimit) break;  // some 3.5 GB in one stream
    uint32_t take = static_cast<uint32_t>(std::min<size_t>(in_size - taken, kHistory + kChunk - length_));
    std::memcpy(window_ + length_, in + taken, take);
    uint32_t reached = EncodeRange(length_, length_ + take, &o, o_end);
    uint32_t done = reached - length_;
    length_ = reached;
    taken += done;
    fed_ += done;
    if (done < take) break;
  }
  *written = static_cast<size_t>(o - out);
  return taken;
}

uint32_t Encoder::EncodeRange(uint32_t from, uint32_t to, uint8_t** out, uint8_t* out_end) {
  BitWriter writer{bits_, pending_, *out};
  uint32_t* const head = head_;
  uint32_t* const pairs = head_ + kHashSize;
  const uint8_t* const window = window_;
  const uint32_t base = base_;
  // Window indexes below these have three (two) bytes to hash.
  const uint32_t hash_end = to >= 2 ? to - 2 : 0;
  const uint32_t pair_end = to >= 1 ? to - 1 : 0;
  uint32_t i = from;
  while (i < to) {
    const uint32_t p = base + i;
    const uint8_t* const here = window + i;
    const uint32_t limit = std::min(to - i, kMaxMatch);
    uint32_t best = 0, best_offset = 0;
    if (i < hash_end) {
      const uint32_t h = Hash3(here);
      const uint32_t candidate = head[h];
      head[h] = p;
      // Positions only grow, and a stream starts a whole history beyond the one before: a
      // candidate within reach is a position of this stream (an empty slot, 0, never is).
      const uint32_t distance = p - candidate;
      if (distance - 1 < kMaxOffset) {
        const uint8_t* there = here - distance;
        uint32_t a, b;
        std::memcpy(&a, there, 4);
        std::memcpy(&b, here, 4);
        if (((a ^ b) & 0xFFFFFF) == 0) {
          best = 3 + MatchLength(there + 3, here + 3, limit - 3);
          best_offset = distance;
        }
      }
    }
    if (i < pair_end) {
      uint32_t* slot = pairs + Pair(here);
      if (best < 2) {
        // The shortest strings: two bytes cost at most 15 bits against 18 as literals.
        const uint32_t candidate = *slot;
        const uint32_t distance = p - candidate;
        if (distance - 1 < kMaxOffset) {
          best = MatchLength(here - distance, here, limit);
          best_offset = distance;
        }
      }
      *slot = p;
    }
    // Room for the longest code and the bits pending leaves nothing to check.
    const bool roomy = out_end - writer.out >= 40;
    if (best >= 2) {
      if (!roomy) {
        const uint32_t code_bits = (best_offset < 128 ? 9 : 13) + LengthBits(best);
        // A code that does not fit ends the run (the output is as good as full).
        if ((writer.count + code_bits) / 8 > static_cast<size_t>(out_end - writer.out)) break;
      }
      if (best_offset < 128) writer.Put(0x180 | best_offset, 9);
      else writer.Put(0x1000 | best_offset, 13);
      writer.PutLength(best);
      // The string's other positions join the tables.
      const uint32_t stop = i + best;
      for (uint32_t j = i + 1; j < stop; ++j) {
        const uint32_t q = base + j;
        if (j < hash_end) head[Hash3(window + j)] = q;
        if (j < pair_end) pairs[Pair(window + j)] = q;
      }
      i = stop;
    } else {
      if (!roomy && (writer.count + 9) / 8 > static_cast<size_t>(out_end - writer.out)) break;
      writer.Put(*here, 9);
      ++i;
    }
  }
  bits_ = writer.bits;
  pending_ = writer.count;
  *out = writer.out;
  return i;
}

size_t Encoder::EndCopy(uint8_t* out) const {
  BitWriter writer{bits_, pending_, out};
  writer.PutEnd();
  return static_cast<size_t>(writer.out - out);
}

size_t Encoder::End(uint8_t* out) {
  size_t n = EndCopy(out);
  Begin();
  return n;
}

// ------------------------------------------------------------------------------- Decoder

Decoder::Decoder() { window_ = new (std::nothrow) uint8_t[kHistory + kDecodeRoom + kSlack]; }

Decoder::~Decoder() { delete[] window_; }

void Decoder::Begin(const uint8_t* data, size_t size) {
  data_ = src_ = data;
  size_ = data ? size : 0;
  bits_ = 0;
  bits_count_ = 0;
  produced_ = 0;
  match_left_ = 0;
  match_offset_ = 0;
  at_ = 0;
  status_ = Valid() ? Status::kOk : Status::kError;
}

void Decoder::NextStream() {
  if (status_ != Status::kEnd) return;
  status_ = Status::kOk;
  produced_ = 0;
  match_left_ = 0;
}

size_t Decoder::consumed() const {
  return static_cast<size_t>(src_ - data_) - bits_count_ / 8;
}

size_t Decoder::Read(uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size && status_ == Status::kOk) {
    if (at_ == kHistory + kDecodeRoom) {
      std::memmove(window_, window_ + kDecodeRoom, kHistory);
      at_ = kHistory;
    }
    size_t room = std::min<size_t>(size - done, kHistory + kDecodeRoom - at_);
    uint8_t* from = window_ + at_;
    uint8_t* to = DecodeInto(from, from + room);
    size_t got = static_cast<size_t>(to - from);
    if (out) std::memcpy(out + done, from, got);
    at_ += static_cast<uint32_t>(got);
    done += got;
    if (got == 0 && status_ == Status::kOk) status_ = Status::kError;
  }
  return done;
}

uint8_t* Decoder::DecodeInto(uint8_t* w, uint8_t* end) {
  uint8_t* const start = w;
  if (match_left_) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(match_left_, end - w));
    CopyString(w, match_offset_, n);
    w += n;
    match_left_ -= n;
    if (match_left_) {
      produced_ += n;
      return w;
    }
  }
  uint64_t bits = bits_;
  uint32_t count = bits_count_;
  const uint8_t* src = src_;
  const uint8_t* const src_end = data_ + size_;
  auto refill = [&] {
    if (src_end - src >= 8) {
      // Eight bytes at once; the bits of the last partly taken byte that land below `count`
      // are the right ones and come again with the next load.
      bits |= LoadBe64(src) >> count;
      src += (63 - count) >> 3;
      count |= 56;
    } else {
      while (count <= 56 && src < src_end) {
        bits |= uint64_t{*src++} << (56 - count);
        count += 8;
      }
    }
  };
  auto take = [&](uint32_t n) {
    bits <<= n;
    count -= n;
  };
  Status status = Status::kOk;
  while (w < end && status == Status::kOk) {
    refill();
    if (count < 9) {
      // Every token has at least nine bits.
      status = Status::kError;
      break;
    }
    // Tokens up to 17 bits (all but long lengths) need no refill in between.
    do {
      if (!(bits >> 63)) {
        *w++ = static_cast<uint8_t>(bits >> 55);
        take(9);
        continue;
      }
      uint32_t offset;
      if ((bits >> 62) == 3) {
        offset = static_cast<uint32_t>(bits >> 55) & 0x7F;
        take(9);
        if (offset == 0) {
          take(count & 7);
          status = Status::kEnd;
          break;
        }
      } else {
        if (count < 13) {
          status = Status::kError;
          break;
        }
        offset = static_cast<uint32_t>(bits >> 51) & 0x7FF;
        take(13);
        if (offset == 0) {
          status = Status::kError;
          break;
        }
      }
      if (count < 4) refill();
      if (count < 2) {
        status = Status::kError;
        break;
      }
      uint64_t length;
      uint32_t code = static_cast<uint32_t>(bits >> 62);
      if (code != 3) {
        length = code + 2;
        take(2);
      } else {
        if (count < 4) {
          status = Status::kError;
          break;
        }
        code = static_cast<uint32_t>(bits >> 60);
        take(4);
        if (code != 15) {
          length = code - 12 + 5;
        } else {
          length = 8;
          for (;;) {
            if (count < 4) refill();
            if (count < 4) break;
            code = static_cast<uint32_t>(bits >> 60);
            take(4);
            length += code;
            if (code != 15) break;
          }
          if (code == 15) {
            status = Status::kError;
            break;
          }
        }
      }
      if (offset > produced_ + static_cast<uint64_t>(w - start)) {
        status = Status::kError;
        break;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, end - w));
      CopyString(w, offset, n);
      w += n;
      if (n < length) {
        match_left_ = length - n;
        match_offset_ = offset;
        end = w;  // the window is full: stop here
        break;
      }
    } while (count >= 17 && w < end);
  }
  bits_ = bits;
  bits_count_ = count;
  src_ = src;
  produced_ += static_cast<uint64_t>(w - start);
  if (status != Status::kOk) status_ = status;
  return w;
}

// ------------------------------------------------------------------------------- buffers

size_t CompressBound(size_t n) { return n + n / 8 + 1 + kEndBytes; }

size_t CompressBuffer(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
  Encoder encoder;
  if (!encoder.Valid() || out_size < kEndBytes) return 0;
  size_t written = 0;
  size_t taken = encoder.Compress(in, in_size, out, out_size - kEndBytes, &written);
  if (taken < in_size) return 0;
  return written + encoder.End(out + written);
}

bool DecompressBuffer(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
  Decoder decoder;
  decoder.Begin(in, in_size);
  if (decoder.Read(out, out_size) != out_size || decoder.status() != Status::kOk) return false;
  // The end marker follows the last byte.
  uint8_t extra;
  return decoder.Read(&extra, 1) == 0 && decoder.status() == Status::kEnd;
}

}  // namespace lzs
