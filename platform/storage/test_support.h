// Helpers for the storage tests: a scratch directory, and a way to send one command to a target
// and look at everything it answered.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/storage/scsi.h"

namespace platform::storage::testing {

inline std::string ScratchDir(const std::string& name) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base != nullptr ? base : std::filesystem::temp_directory_path();
  dir /= "storage-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

struct Answer {
  uint8_t scsi_status = 0;
  uint8_t srb_status = 0;
  uint32_t transferred = 0;
  Sense sense;
  std::vector<uint8_t> data;

  bool Good() const { return scsi_status == scsi_status::kGood; }
  // "key/asc/ascq" of a CHECK CONDITION, "good" otherwise.
  std::string Code() const {
    if (scsi_status == scsi_status::kBusy) return "busy";
    if (scsi_status != scsi_status::kCheckCondition) return "good";
    char b[16];
    std::snprintf(b, sizeof b, "%x/%02x/%02x", sense.key, sense.asc, sense.ascq);
    return b;
  }
};

// Sends `cdb`; data-in of `length` bytes, or data-out of `out`.
inline Answer Send(ScsiTarget& target, std::initializer_list<int> cdb, uint32_t length = 0,
                   const std::vector<uint8_t>* out = nullptr) {
  ScsiRequest r;
  for (int b : cdb) r.cdb[r.cdb_length++] = static_cast<uint8_t>(b);
  std::vector<uint8_t> buffer;
  if (out != nullptr) {
    buffer = *out;
    r.direction = DataDirection::kOut;
  } else if (length > 0) {
    buffer.assign(length, 0xEE);
    r.direction = DataDirection::kIn;
  }
  r.data = buffer.empty() ? nullptr : buffer.data();
  r.transfer_length = static_cast<uint32_t>(buffer.size());
  uint8_t sense[32] = {};
  r.sense = sense;
  r.sense_capacity = sizeof sense;
  target.Execute(r);
  Answer a;
  a.scsi_status = r.scsi_status;
  a.srb_status = r.srb_status;
  a.transferred = r.transferred;
  if (r.sense_length > 0) a.sense = Sense::Decode(std::span<const uint8_t>(sense, r.sense_length));
  if (r.direction == DataDirection::kIn) {
    buffer.resize(r.transferred);
    a.data = buffer;
  }
  return a;
}

// Sends `count` commands of random bytes (mostly with one of the `known` opcodes, of random
// lengths and directions) and checks that every answer is well-formed. `adjust` may change a
// request before it is sent.
template <typename Adjust>
void SendArbitraryCommands(ScsiTarget& target, const std::vector<uint8_t>& known, int count,
                           uint32_t* seed, Adjust adjust) {
  auto next = [seed] {
    *seed = *seed * 1103515245 + 12345;
    return static_cast<uint8_t>(*seed >> 16);
  };
  for (int i = 0; i < count; ++i) {
    ScsiRequest r;
    r.cdb_length = static_cast<uint8_t>(6 + next() % 11);
    for (int b = 0; b < r.cdb_length; ++b) r.cdb[b] = next();
    if (next() % 4 != 0) r.cdb[0] = known[next() % known.size()];
    adjust(r);
    std::vector<uint8_t> buffer(next() % 3 == 0 ? next() * 64u : next());
    r.direction = static_cast<DataDirection>(next() % 3);
    if (r.direction == DataDirection::kNone) buffer.clear();
    if (buffer.empty()) r.direction = DataDirection::kNone;
    r.data = buffer.data();
    r.transfer_length = static_cast<uint32_t>(buffer.size());
    uint8_t sense[18];
    r.sense = sense;
    r.sense_capacity = sizeof sense;
    target.Execute(r);
    ASSERT_LE(r.transferred, r.transfer_length);
    ASSERT_LE(r.sense_length, sizeof sense);
    ASSERT_NE(r.srb_status, srb_status::kPending);
    if (r.scsi_status == scsi_status::kCheckCondition) {
      ASSERT_EQ(r.sense_length, 18);
    }
  }
}

}  // namespace platform::storage::testing
