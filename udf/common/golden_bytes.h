// Test helper: a block's bytes as text for comparing recorded descriptors with the bytes they
// are expected to hold. Only the non-zero stretches are listed, 32 bytes to a line, each line
// headed by its offset, so that a difference shows the field it lies in.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace udf::test {

inline std::string NonZeroSpans(const uint8_t* bytes, size_t length) {
  std::string out;
  size_t i = 0;
  while (i < length) {
    if (bytes[i] == 0) {
      ++i;
      continue;
    }
    // A stretch ends after four zero bytes in a row, at the end of the line, or at the end.
    size_t end = i;
    size_t zeros = 0;
    while (end < length && end - i < 32 && zeros < 4) {
      zeros = bytes[end] == 0 ? zeros + 1 : 0;
      ++end;
    }
    while (end > i && bytes[end - 1] == 0) --end;
    char head[24];
    std::snprintf(head, sizeof(head), "%04zx", i);
    out += head;
    out += ' ';
    for (size_t k = i; k < end; ++k) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%02x", bytes[k]);
      out += hex;
    }
    out += '\n';
    i = end;
  }
  return out;
}

// One recorded block: its name and its NonZeroSpans text.
struct GoldenBytes {
  const char* name;
  const char* spans;
};

// Compares the recorded blocks (by name) with the expected table; on any difference prints the
// table as it would read for what was recorded.
template <size_t N>
void ExpectGoldenBytes(const GoldenBytes (&expected)[N],
                       const std::map<std::string, std::string>& recorded) {
  std::map<std::string, std::string> golden;
  for (const GoldenBytes& g : expected) golden[g.name] = g.spans;
  EXPECT_EQ(golden.size(), recorded.size());
  std::string table;
  bool all_same = true;
  for (const auto& [name, spans] : recorded) {
    auto it = golden.find(name);
    bool same = it != golden.end() && it->second == spans;
    all_same = all_same && same;
    EXPECT_TRUE(same) << name << "\nexpected:\n"
                      << (it == golden.end() ? "(none)" : it->second) << "\nrecorded:\n"
                      << spans;
    table += "{\"" + name + "\", R\"(" + spans + ")\"},\n";
  }
  if (!all_same) std::printf("---- recorded ----\n%s---- end ----\n", table.c_str());
}

}  // namespace udf::test
