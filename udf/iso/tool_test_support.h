// Helpers of the tests that hand the images they write to independent tools: running a tool
// and taking its output, whether a tool is installed, and file contents made from a seed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace udf::iso::testing {

// What `command` writes to its standard output; empty when it cannot be started.
inline std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The first block of each session of an emulated disc, from the text of its recorder's state
// file ("track <number> <session> <start> ..." lines).
inline std::vector<uint32_t> SessionStarts(const std::string& state) {
  std::istringstream in(state);
  std::vector<uint32_t> starts;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    uint32_t number = 0, session = 0, start = 0;
    if (words >> key >> number >> session >> start && key == "track" && starts.size() < session) starts.push_back(start);
  }
  return starts;
}

// `size` bytes that differ from seed to seed and from block to block.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

}  // namespace udf::iso::testing
