// LZS, the sliding-window compression of ANSI X3.241 with a 2048-byte history. A stream is a
// sequence of bits, most significant bit of each byte first, made of three kinds of token:
//
//   literal       0 bbbbbbbb                    one byte as it is
//   string        1 1 ooooooo      length       a copy of earlier bytes, offset 1 to 127 back
//                 1 0 ooooooooooo  length       offset 1 to 2047 back
//   end marker    1 1 0000000                   then zero bits up to the next byte boundary
//
// Length codes: 00 = 2, 01 = 3, 10 = 4, 1100 = 5, 1101 = 6, 1110 = 7; 1111 starts a length of
// 8 or more, written as 4-bit groups: each 1111 group adds 15 and the first other group n ends
// the code with 8 + 15k + n. A string may overlap the bytes it produces (offset below length).
// After an end marker the next stream starts on the next byte with an empty history.
//
// The encoder writes into the caller's output area and never past the room it is given; the
// decoder reads only the bytes it is given and answers damage (an offset before the stream's
// start, offset 0 in the long form, a code cut short by the end of the input) with an error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lzs {

inline constexpr uint32_t kHistory = 2048;
inline constexpr uint32_t kMaxOffset = kHistory - 1;
// Bytes End and EndCopy write at most: the bits not yet written and the end marker.
inline constexpr size_t kEndBytes = 2;

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // False when the encoder's tables could not be allocated (every other call then fails).
  bool Valid() const { return window_ != nullptr; }

  // Starts a stream with an empty history (an unfinished stream is dropped without its end).
  void Begin();
  // Compresses `in` into `out`, writing at most `out_size` bytes; stores the bytes written and
  // answers the input bytes taken. Fewer than `in_size` are taken only when the output is full.
  // The bits of a byte not yet complete stay in the encoder until more come or the stream ends.
  size_t Compress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size,
                  size_t* written);
  // Ends the stream at `out` (room for kEndBytes): the pending bits, the end marker and the zero
  // bits up to the byte boundary. Answers the bytes written; the encoder is fresh again.
  size_t End(uint8_t* out);
  // Writes at `out` what End would write, leaving the stream open: the bytes written so far and
  // these then decode on their own to everything taken so far.
  size_t EndCopy(uint8_t* out) const;

  // Nothing taken since the last Begin or End.
  bool fresh() const { return fed_ == 0; }
  // Input bytes taken since the last Begin or End.
  uint64_t fed() const { return fed_; }

 private:
  // Encodes window bytes [from, to) into [*out, out_end); answers the index reached.
  uint32_t EncodeRange(uint32_t from, uint32_t to, uint8_t** out, uint8_t* out_end);
  void Slide();
  void Restart();

  uint8_t* window_ = nullptr;   // kHistory bytes of history, then the bytes being encoded
  uint32_t* head_ = nullptr;    // newest position for each hash of three bytes, then for
                                // each pair of bytes
  uint32_t base_ = 0;           // stream position of window_[0]
  uint32_t length_ = 0;         // bytes held in window_
  uint64_t bits_ = 0;           // pending output bits, the last pending_ of them valid
  uint32_t pending_ = 0;        // 0 to 7
  uint64_t fed_ = 0;
};

enum class Status { kOk, kEnd, kError };

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool Valid() const { return window_ != nullptr; }

  // Starts decoding the `size` bytes at `data` (which stay with the caller while decoding).
  void Begin(const uint8_t* data, size_t size);
  // Decodes up to `size` bytes into `out` (null: the bytes are decoded and dropped) and answers
  // how many came out. Fewer than asked come out only at an end marker (status kEnd) or at
  // damage (kError, after which nothing more comes until Begin).
  size_t Read(uint8_t* out, size_t size);
  Status status() const { return status_; }
  // After an end marker: the next stream starts at the next input byte with an empty history.
  void NextStream();
  // Input bytes used so far (whole bytes; a byte partly used counts).
  size_t consumed() const;
  // Input bytes not used yet.
  size_t remaining() const { return size_ - consumed(); }

 private:
  // Decodes into the window from `w` up to `end`; answers where it stopped.
  uint8_t* DecodeInto(uint8_t* w, uint8_t* end);

  uint8_t* window_ = nullptr;  // kHistory bytes of history, then room for decoding
  uint32_t at_ = 0;            // next window index to fill
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  const uint8_t* src_ = nullptr;  // next input byte not yet in bits_
  uint64_t bits_ = 0;             // input bits, the first bits_count_ from the top valid
  uint32_t bits_count_ = 0;
  uint64_t produced_ = 0;         // bytes produced in this stream
  uint64_t match_left_ = 0;       // bytes of a string still to copy
  uint32_t match_offset_ = 0;
  Status status_ = Status::kOk;
};

// One stream over a whole buffer. The largest output a buffer of `n` bytes can take.
size_t CompressBound(size_t n);
// Compresses `in` and ends the stream; answers the bytes written, or 0 when `out_size` is too
// small (CompressBound is always enough) or memory runs out.
size_t CompressBuffer(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);
// Decodes one stream of `in` into `out`; true when it ended with its end marker and produced
// exactly `out_size` bytes.
bool DecompressBuffer(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);

}  // namespace lzs
