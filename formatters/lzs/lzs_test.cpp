// Tests of the LZS codec: streams written bit by bit from the format's token table decode to
// what they say and the encoder writes them; inputs of many kinds survive a round trip whatever
// the sizes of the pieces fed and taken; the encoder keeps to the room it is given; damaged
// streams end in an error.
#include "formatters/lzs/lzs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lzs {
namespace {

using Bytes = std::vector<uint8_t>;

// Packs a text of '0' and '1' (other characters ignored) into bytes, first bit at the top,
// the last byte filled with zero bits.
Bytes Pack(const std::string& text) {
  Bytes out;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Compress(const Bytes& in) {
  Bytes out(CompressBound(in.size()));
  size_t n = CompressBuffer(in.data(), in.size(), out.data(), out.size());
  EXPECT_NE(n, 0u);
  out.resize(n);
  return out;
}

// Decodes one whole stream; `ok` false when it did not end with its end marker.
Bytes Decode(const Bytes& in, bool* ok) {
  Decoder d;
  d.Begin(in.data(), in.size());
  Bytes out;
  uint8_t piece[4096];
  for (;;) {
    size_t got = d.Read(piece, sizeof piece);
    out.insert(out.end(), piece, piece + got);
    if (d.status() != Status::kOk) break;
  }
  *ok = d.status() == Status::kEnd;
  return out;
}

// Streams written from the token table by hand. Each decodes to its text, and the encoder
// (greedy, longest string first) writes exactly these bits for it.
TEST(Lzs, StreamsFromTheTokenTable) {
  std::string literals_0_to_127;
  std::string literal_bits;
  for (int c = 0; c < 128; ++c) {
    literals_0_to_127 += static_cast<char>(c);
    literal_bits += "0";
    for (int b = 7; b >= 0; --b) literal_bits += (c >> b) & 1 ? "1" : "0";
  }
  struct Case {
    const char* name;
    std::string text;
    std::string bits;
  };
  const Case cases[] = {
      {"empty", "", "11 0000000"},
      {"literals", "ab", "0 01100001  0 01100010  11 0000000"},
      {"short offset, length 3", "aaaa", "0 01100001  11 0000001 01  11 0000000"},
      {"length 7", "ababababa", "0 01100001  0 01100010  11 0000010 1110  11 0000000"},
      {"length 9", "aaaaaaaaaa", "0 01100001  11 0000001 1111 0001  11 0000000"},
      {"length 23 takes two groups", std::string(24, 'z'),
       "0 01111010  11 0000001 1111 1111 0000  11 0000000"},
      {"long offset, length 2", literals_0_to_127 + std::string("\x00\x01", 2),
       literal_bits + " 10 00010000000 00  11 0000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Pack(c.bits);
    bool ok = false;
    EXPECT_EQ(Decode(stream, &ok), B(c.text));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Compress(B(c.text)), stream);
  }
}

// Inputs of the kinds a volume holds.
Bytes Make(int kind, size_t size, std::mt19937& rng) {
  Bytes out(size);
  switch (kind) {
    case 0:  // random bytes: nothing to find
      for (auto& b : out) b = static_cast<uint8_t>(rng());
      break;
    case 1:  // zeros: the longest strings
      break;
    case 2: {  // text of a small vocabulary
      static const char* words[] = {"the ", "volume ", "block ", "stream ", "of ", "and ",
                                    "compressed ", "\n", "file ", "a "};
      size_t at = 0;
      while (at < size) {
        const char* w = words[rng() % 10];
        for (; *w && at < size; ++w) out[at++] = static_cast<uint8_t>(*w);
      }
      break;
    }
    case 3: {  // a pattern whose period lies just inside or outside the history
      size_t period = 2040 + rng() % 16;
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i % period) * 7 + (i % period) / 3);
      break;
    }
    case 4: {  // runs and random stretches mixed
      size_t i = 0;
      while (i < size) {
        size_t n = std::min<size_t>(size - i, 1 + rng() % 3000);
        uint8_t v = static_cast<uint8_t>(rng());
        bool run = rng() % 2;
        for (size_t k = 0; k < n; ++k) out[i + k] = run ? v : static_cast<uint8_t>(rng() % 4);
        i += n;
      }
      break;
    }
    default:  // short periods (overlapping strings)
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>("abc"[i % (1 + kind % 3)]);
      break;
  }
  return out;
}

// Whatever the input and however it is fed and read, the bytes come back; the encoder never
// writes past the room of each call, and its output never grows beyond the bound.
TEST(Lzs, RoundTripOverPiecesOfAnySize) {
  std::mt19937 rng(7);
  const size_t sizes[] = {0, 1, 2, 3, 17, 2047, 2048, 2049, 70000, 200000};
  for (int kind = 0; kind < 7; ++kind) {
    for (size_t size : sizes) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(size));
      Bytes in = Make(kind, size, rng);
      // Fed in random pieces, each call given a random window of output room.
      Encoder e;
      ASSERT_TRUE(e.Valid());
      Bytes out(CompressBound(size) + 64, 0xEE);
      size_t at = 0, used = 0;
      while (at < in.size()) {
        size_t piece = std::min<size_t>(in.size() - at, 1 + rng() % 5000);
        size_t room = std::min<size_t>(out.size() - used - kEndBytes, 1 + rng() % 3000);
        uint8_t guard = out[used + room];
        size_t written = 0;
        size_t taken = e.Compress(in.data() + at, piece, out.data() + used, room, &written);
        ASSERT_LE(written, room);
        ASSERT_EQ(out[used + room], guard) << "written past the room given";
        if (taken < piece) {
          ASSERT_GT(written + 40, room) << "stopped with room left";
        }
        at += taken;
        used += written;
      }
      EXPECT_EQ(e.fed(), in.size());
      used += e.End(out.data() + used);
      ASSERT_LE(used, CompressBound(size));
      out.resize(used);
      // Read back in random pieces, some of them dropped and read again from the start.
      Decoder d;
      d.Begin(out.data(), out.size());
      Bytes back;
      while (back.size() < in.size()) {
        size_t piece = std::min<size_t>(in.size() - back.size(), 1 + rng() % 9000);
        size_t old = back.size();
        back.resize(old + piece);
        ASSERT_EQ(d.Read(back.data() + old, piece), piece);
      }
      EXPECT_TRUE(back == in);
      uint8_t extra;
      EXPECT_EQ(d.Read(&extra, 1), 0u);
      EXPECT_EQ(d.status(), Status::kEnd);
      EXPECT_EQ(d.consumed(), out.size());
      if (size == 200000 && kind == 1) {
        EXPECT_LT(out.size(), size / 25);
      } else if (size == 200000 && kind == 2) {
        EXPECT_LT(out.size(), size / 2);
      }
    }
  }
}

// A stream still being written reads back, through EndCopy, to every byte taken so far, and
// goes on undisturbed afterwards.
TEST(Lzs, EndCopyReadsAStreamStillBeingWritten) {
  std::mt19937 rng(11);
  Bytes in = Make(2, 50000, rng);
  Encoder e;
  Bytes out(CompressBound(in.size()));
  size_t used = 0;
  for (size_t at = 0; at < in.size(); at += 7001) {
    size_t piece = std::min<size_t>(7001, in.size() - at), written = 0;
    ASSERT_EQ(e.Compress(in.data() + at, piece, out.data() + used, out.size() - used - kEndBytes,
                         &written),
              piece);
    used += written;
    Bytes copy(out.begin(), out.begin() + used);
    copy.resize(used + kEndBytes);
    copy.resize(used + e.EndCopy(copy.data() + used));
    bool ok = false;
    EXPECT_TRUE(Decode(copy, &ok) == Bytes(in.begin(), in.begin() + at + piece));
    EXPECT_TRUE(ok);
  }
  used += e.End(out.data() + used);
  out.resize(used);
  bool ok = false;
  EXPECT_TRUE(Decode(out, &ok) == in);
}

// Streams follow each other: after an end marker the next one starts on the next byte with an
// empty history, so a string may not reach back into the stream before.
TEST(Lzs, StreamsFollowEachOther) {
  Bytes first = Compress(B("hello hello hello"));
  Bytes second = Compress(B("world world"));
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  Decoder d;
  d.Begin(both.data(), both.size());
  uint8_t out[64];
  EXPECT_EQ(d.Read(out, sizeof out), 17u);
  EXPECT_EQ(d.status(), Status::kEnd);
  EXPECT_EQ(d.consumed(), first.size());
  d.NextStream();
  EXPECT_EQ(d.Read(out, sizeof out), 11u);
  EXPECT_EQ(std::string(out, out + 11), "world world");
  EXPECT_EQ(d.status(), Status::kEnd);
  EXPECT_EQ(d.remaining(), 0u);

  // A second stream that refers to bytes of the first is damaged.
  Bytes reaching = first;
  Bytes tail = Pack("0 01100001  11 0000010 00  11 0000000");
  reaching.insert(reaching.end(), tail.begin(), tail.end());
  d.Begin(reaching.data(), reaching.size());
  d.Read(out, sizeof out);
  d.NextStream();
  EXPECT_EQ(d.Read(out, sizeof out), 1u);
  EXPECT_EQ(d.status(), Status::kError);
}

// Damaged streams: the bytes before the damage come out, then an error, and nothing more.
TEST(Lzs, DamagedStreamsEndInAnError) {
  struct Case {
    const char* name;
    std::string bits;
    size_t good;  // bytes that decode before the damage
  };
  const Case cases[] = {
      {"string before the first byte", "11 0000001 00  00000", 0},
      {"offset beyond the bytes produced", "0 01100001  0 01100010  11 0000011 00  000", 2},
      {"long form with offset 0", "0 01100001  10 00000000000 00", 1},
      {"literal cut short", "0 01100001  0 011000", 1},
      {"offset cut short", "0 01100001  10 00000", 1},
      {"length cut short",
       "0 01100001  0 01100010  0 01100011  0 01100100  0 01100101  0 01100110  11 0000001 1", 6},
      {"long length without its end", "0 01100001  11 0000001 1111 11", 1},
      {"no end marker", "0 01100001  0 01100010  000000", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Pack(c.bits);
    // Each ends on a byte boundary, so that no padding reads as more code.
    ASSERT_EQ(std::count_if(c.bits.begin(), c.bits.end(), [](char b) { return b == '0' || b == '1'; }) % 8, 0);
    bool ok = true;
    Bytes out = Decode(stream, &ok);
    EXPECT_FALSE(ok);
    ASSERT_GE(out.size(), c.good);
    EXPECT_EQ(out.size(), c.good);
    Decoder d;
    d.Begin(stream.data(), stream.size());
    uint8_t buffer[16];
    d.Read(buffer, sizeof buffer);
    EXPECT_EQ(d.status(), Status::kError);
    EXPECT_EQ(d.Read(buffer, sizeof buffer), 0u);
    EXPECT_LE(d.consumed(), stream.size());
  }
}

}  // namespace
}  // namespace lzs
