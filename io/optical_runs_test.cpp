// The pad run's bounds and the alternate-partition write's reading within the caller's buffer.
#include "io/optical_runs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace io {
namespace {

using edm::DELETED_BLOCK;
using edm::SUCCESS;

TEST(PadRun, SplitsIntoRequestsAndStopsOnFailure) {
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  auto ok = [&](uint32_t b, uint32_t n) {
    calls.emplace_back(b, n);
    return PadWriteResult{n, SUCCESS};
  };
  EXPECT_TRUE(PadRun(100, 10, 2, false, ok, nullptr));
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4], std::make_pair(108u, 2u));
  EXPECT_FALSE(PadRun(100, 0, 2, false, ok, nullptr));

  calls.clear();
  auto short_write = [&](uint32_t b, uint32_t n) {
    calls.emplace_back(b, n);
    return PadWriteResult{b == 102 ? 1u : n, uint8_t(b == 102 ? edm::BAD_BLOCK : SUCCESS)};
  };
  EXPECT_FALSE(PadRun(100, 10, 2, false, short_write, nullptr));
  EXPECT_EQ(calls.size(), 2u);
}

TEST(PadRun, DeletedBlocksAreRepaddedButNeverForever) {
  // A medium that keeps answering DELETED_BLOCK and reports no end of data: bounded.
  int calls = 0;
  auto never = [&](uint32_t, uint32_t) {
    ++calls;
    return PadWriteResult{0, DELETED_BLOCK};
  };
  EXPECT_FALSE(PadRun(0, 8, 4, false, never, nullptr));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_FALSE(PadRun(0, 8, 4, true, never, [](uint32_t*) { return false; }));
  EXPECT_EQ(calls, 1);
  // End of data that does not move.
  calls = 0;
  EXPECT_FALSE(PadRun(0, 8, 4, true, never, [](uint32_t* p) { *p = 0; return true; }));
  EXPECT_EQ(calls, 1);
  // Progress every round but never the end: stops after the round limit.
  calls = 0;
  auto creeping = [&](uint32_t, uint32_t n) {
    ++calls;
    return PadWriteResult{n > 1 ? 1u : 0u, DELETED_BLOCK};
  };
  EXPECT_FALSE(PadRun(0, 1000, 4, false, creeping, nullptr));
  EXPECT_LE(calls, int(kMaxPadRounds) * 2);
  // A deleted block once, then the rest goes through from the new end of data.
  std::vector<uint32_t> starts;
  auto once = [&](uint32_t b, uint32_t n) {
    starts.push_back(b);
    if (starts.size() == 1) return PadWriteResult{1, DELETED_BLOCK};
    return PadWriteResult{n, SUCCESS};
  };
  EXPECT_TRUE(PadRun(10, 4, 4, true, once, [](uint32_t* p) { *p = 12; return true; }));
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], 12u);
}

TEST(WriteAltPartitionRun, LastPacketNeverReadsPastTheCallersBuffer) {
  const uint32_t block = 2048, packet = 16, bytes = block * packet + 100;
  // Exactly the caller's bytes, so the sanitizer sees any read past them.
  auto data = std::make_unique<uint8_t[]>(bytes);
  std::memset(data.get(), 0xEE, bytes);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> writes;
  auto write = [&](uint32_t b, uint32_t n, const void* p) {
    const auto* in = static_cast<const uint8_t*>(p);
    writes.emplace_back(b, std::vector<uint8_t>(in, in + size_t{n} * block));
    return true;
  };
  ASSERT_TRUE(WriteAltPartitionRun(bytes, data.get(), block, packet, write));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].first, packet);
  EXPECT_EQ(writes[1].second[99], 0xEE);
  EXPECT_EQ(writes[1].second[100], 0);
  EXPECT_FALSE(WriteAltPartitionRun(0, data.get(), block, packet, write));
  EXPECT_FALSE(WriteAltPartitionRun(bytes, nullptr, block, packet, write));
  int n = 0;
  EXPECT_FALSE(WriteAltPartitionRun(bytes, data.get(), block, packet,
                                    [&](uint32_t, uint32_t, const void*) { return ++n < 1; }));
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace io
