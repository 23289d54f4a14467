// The log engine over a container in memory: bytes appended read back from any location, in
// closed blocks and in the block still being filled; compression stops paying and restarts;
// the end of the log is found past a few damaged blocks; headers the open refuses or makes
// read-only; the records' byte layout.
#include <gtest/gtest.h>

#include "formatters/compress/cofs_test_support.h"
#include "formatters/compress/crc32.h"
#include "platform/core/bytes.h"

namespace cofs::testing {
namespace {

class JournalTest : public CofsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CofsTest::SetUp());
    lower_.capacity = 64 * 65536;
  }
  // A new container; the journal open on it.
  void Create(Journal& j) {
    bool not_mine = true;
    ASSERT_TRUE(j.Open(true, &not_mine));
    EXPECT_FALSE(not_mine);
    ASSERT_TRUE(j.ReserveLogSpace(0));
  }
  uint8_t* Block(uint32_t n) { return lower_.Container().data() + size_t{n} * 65536; }
  LogBlockHeader Header(uint32_t n) {
    LogBlockHeader h;
    DecodeLogBlockHeader(Block(n), &h);
    return h;
  }
};

TEST(CofsRecords, CrcAndHeaderLayout) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
  std::vector<uint8_t> long_input(1000);
  for (size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(Crc32(long_input.data() + 300, 700, Crc32(long_input.data(), 300)),
            Crc32(long_input.data(), long_input.size()));

  uint8_t block[128];
  ContainerHeader h;
  h.creation_time = h.container_id = 0x11223344;
  h.log_header_length = 64;
  h.block_size = 65536;
  EncodeContainerHeader(h, block);
  EXPECT_EQ(std::string(block, block + 4), "$COF");
  const uint8_t versions[] = {1, 1, 1, 0, 1, 0, 1};
  EXPECT_EQ(std::memcmp(block + 4, versions, sizeof versions), 0);
  EXPECT_EQ(platform::Get32(block, 32), 0x11223344u);
  EXPECT_EQ(platform::Get32(block, 36), 0x11223344u);
  EXPECT_EQ(platform::Get32(block, 60), 64u);
  EXPECT_EQ(platform::Get32(block, 120), 65536u);
  EXPECT_EQ(platform::Get32(block, 124), Crc32(block, 124));
}

// Pieces appended across many blocks read back from their locations, forwards, backwards and
// across block ends, compressed or stored, from the open block and after it is written.
TEST_F(JournalTest, AppendedBytesReadBackFromTheirLocations) {
  Journal j(drive_);
  ASSERT_NO_FATAL_FAILURE(Create(j));
  struct Piece {
    Location at;
    Bytes data;
  };
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 40; ++i) {
    Bytes data = i % 3 == 0 ? Random(9000 + i * 331, i) : Pattern(20000 + i * 977, i);
    Location at;
    ASSERT_TRUE(j.AppendAll(data.data(), data.size(), &at));
    pieces.push_back({at, data});
    // Read back at once: the piece may lie in the block still being filled.
    Bytes back(data.size());
    ASSERT_TRUE(j.Read(at, back.data(), back.size(), nullptr)) << i;
    ASSERT_TRUE(back == data) << i;
  }
  ASSERT_GT(j.end_of_log(), 6u);
  j.CloseOpenBlock();
  for (size_t k = pieces.size(); k-- > 0;) {
    Bytes back(pieces[k].data.size());
    ASSERT_TRUE(j.Read(pieces[k].at, back.data(), back.size(), nullptr)) << k;
    EXPECT_TRUE(back == pieces[k].data) << k;
  }
  // A read that runs from one piece through the next continues where the stream goes on.
  Bytes two(pieces[5].data.size() + pieces[6].data.size());
  Location after;
  ASSERT_TRUE(j.Read(pieces[5].at, two.data(), two.size(), &after));
  EXPECT_TRUE(std::equal(pieces[6].data.begin(), pieces[6].data.end(), two.begin() + pieces[5].data.size()));
  // Holes are zeros; locations outside the log are refused.
  Bytes zeros(100, 1);
  ASSERT_TRUE(j.Read(Location{}, zeros.data(), zeros.size(), nullptr));
  EXPECT_EQ(zeros, Bytes(100, 0));
  EXPECT_FALSE(j.Read(Location{j.end_of_log(), 0}, zeros.data(), 1, nullptr));
  // Every block written carries its number, totals that add up, and valid CRCs.
  uint64_t stream = 0;
  for (uint32_t n = 1; n < j.end_of_log(); ++n) {
    LogBlockHeader h = Header(n);
    EXPECT_EQ(h.block_number, n);
    stream += h.stream_length ? h.stream_length : h.payload_length;
    EXPECT_EQ(h.stream_total, stream);
    EXPECT_TRUE(LogBlockHeaderCrcOk(Block(n)));
    EXPECT_EQ(h.payload_crc, Crc32(Block(n) + 64, h.payload_length));
  }
}

// Blocks that compress badly switch compression off after three in a row; a block that gains
// from it, a new file's first write or a new open switches it on again.
TEST_F(JournalTest, CompressionStopsWhenItDoesNotPay) {
  Journal j(drive_);
  ASSERT_NO_FATAL_FAILURE(Create(j));
  Location at;
  Bytes noise = Random(5 * 65536, 1);
  ASSERT_TRUE(j.AppendAll(noise.data(), noise.size(), &at));
  EXPECT_EQ(j.compression_retries(), 0u);
  j.CloseOpenBlock();
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_NE(Header(n).stream_length, 0u) << "block " << n << " was compressed";
  EXPECT_EQ(Header(4).stream_length, 0u) << "later blocks are stored";
  EXPECT_EQ(Header(4).payload_length, 65536u - 64);
  j.ResetCompressionRetries();
  Bytes text = Pattern(100000, 2);
  ASSERT_TRUE(j.AppendAll(text.data(), text.size(), &at));
  j.CloseOpenBlock();
  EXPECT_GT(Header(at.block).stream_length, Header(at.block).payload_length);
  Bytes back(text.size());
  ASSERT_TRUE(j.Read(at, back.data(), back.size(), nullptr));
  EXPECT_TRUE(back == text);
}

// The end of the log: a run of up to five blocks that do not check out is stepped over, the
// sixth ends the log; the totals are those of the last block found.
TEST_F(JournalTest, EndOfLogStepsOverFiveDamagedBlocksButNotSix) {
  uint32_t end = 0;
  {
    Journal j(drive_);
    ASSERT_NO_FATAL_FAILURE(Create(j));
    Bytes noise = Random(11 * 65536, 3);
    Location at;
    ASSERT_TRUE(j.AppendAll(noise.data(), noise.size(), &at));
    end = j.end_of_log();
    j.Close();
  }
  // A log this short is found block by block from its start (the probes 256 KiB apart land
  // on damaged blocks or beyond the end).
  ASSERT_GE(end, 12u);
  ASSERT_LT(end, 16u);
  const Bytes written = lower_.Container();
  struct Case {
    uint32_t first, count;  // damaged blocks
    uint32_t end;           // the end found
  };
  const Case cases[] = {{4, 5, end}, {4, 6, 4}, {end - 3, 3, end - 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    lower_.Container() = written;
    for (uint32_t n = c.first; n < c.first + c.count; ++n) Block(n)[9] ^= 0x40;
    Journal j(drive_);
    bool not_mine = true;
    ASSERT_TRUE(j.Open(false, &not_mine));
    EXPECT_EQ(j.end_of_log(), c.end);
    EXPECT_EQ(j.stream_total(), Header(c.end - 1).stream_total);
  }
}

// Container headers the open refuses, and those it opens read-only.
TEST_F(JournalTest, HeadersRefusedOrReadOnly) {
  {
    Journal j(drive_);
    ASSERT_NO_FATAL_FAILURE(Create(j));
  }
  const Bytes made = lower_.Container();
  struct Case {
    const char* name;
    uint32_t offset;  // byte changed (the CRC made to match unless `damage`)
    uint8_t value;
    bool damage;
    bool opens, not_mine, read_only;
    uint32_t notice;
  };
  const Case cases[] = {
      {"intact", 0, '$', false, true, false, false, 0},
      {"no container", 0, 'X', false, false, true, false, 0},
      {"damaged", 40, 1, true, false, false, false, host::MEDIADAMAGED},
      {"byte 15 set", 15, 1, false, false, false, false, host::NEWFORMATUNREADABLE},
      {"newer reader needed", 5, 2, false, false, false, false, host::NEWFORMATUNREADABLE},
      {"newer writer needed", 6, 2, false, true, false, true, host::NEWFORMATREADONLY},
      {"format version 0", 4, 0, false, true, false, true, host::NEWFORMATREADONLY},
      {"block size impossible", 122, 0x40, false, false, false, false, host::MEDIADAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lower_.Container() = made;
    uint8_t* b = Block(0);
    b[c.offset] = c.value;
    if (!c.damage) platform::Put32(b, 124, Crc32(b, 124));
    NotificationCodes();
    Journal j(drive_);
    bool not_mine = false;
    EXPECT_EQ(j.Open(false, &not_mine), c.opens);
    EXPECT_EQ(not_mine, c.not_mine);
    if (c.opens) {
      EXPECT_EQ(j.read_only(), c.read_only);
    }
    std::vector<uint32_t> codes = NotificationCodes();
    EXPECT_EQ(codes, c.notice ? std::vector<uint32_t>{c.notice} : std::vector<uint32_t>{});
  }
  // A container on a DVD opens read-only, without a word; so does one on a write-protected disc.
  for (uint64_t bit : {s1::OPTICAL_DVD, s1::WRITEPROTECTED}) {
    lower_.Container() = made;
    lower_.status1 |= bit;
    Journal j(drive_);
    bool not_mine = false;
    ASSERT_TRUE(j.Open(false, &not_mine));
    EXPECT_TRUE(j.read_only());
    EXPECT_TRUE(NotificationCodes().empty());
    lower_.status1 &= ~bit;
  }
}

// A block that cannot be written makes the container read-only and tells the user once.
TEST_F(JournalTest, AFailedBlockWriteMakesTheContainerReadOnly) {
  Journal j(drive_);
  ASSERT_NO_FATAL_FAILURE(Create(j));
  NotificationCodes();
  lower_.fail_writes_after = lower_.writes;
  Bytes noise = Random(3 * 65536, 4);
  Location at;
  j.AppendAll(noise.data(), noise.size(), &at);
  EXPECT_TRUE(j.store().read_only());
  EXPECT_FALSE(j.AppendAll(noise.data(), 10, &at));
  EXPECT_EQ(NotificationCodes(), std::vector<uint32_t>{host::WRITEBEHINDFAILURE});
}

// A log that fills the container: appends are refused once no block is left, and the
// reservation reports the container full before that.
TEST_F(JournalTest, AFullContainerRefusesAppends) {
  lower_.capacity = 10 * 65536;
  Journal j(drive_);
  ASSERT_NO_FATAL_FAILURE(Create(j));
  EXPECT_FALSE(j.ReserveLogSpace(8 * 65536));
  EXPECT_TRUE(j.full());
  Bytes noise = Random(12 * 65536, 5);
  Location at;
  EXPECT_FALSE(j.AppendAll(noise.data(), noise.size(), &at));
  EXPECT_EQ(j.end_of_log(), 10u);
}

}  // namespace
}  // namespace cofs::testing
