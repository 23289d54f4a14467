// Test support for the format, sparing and background-format tests: a medium held in memory
// that answers as the block I/O layer does (defects, background-format range, verification,
// write faults at chosen blocks) and serves reads to the recognition code, and writers that
// record what they were asked to write.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "udf/rewrite/block_source.h"
#include "udf/rewrite/format.h"

namespace udf::rewrite::testing {

// A path for a test file in the test's scratch directory.
inline std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("QUILLON_TEST_TMP");
  std::string path = dir ? dir : "/tmp";
  std::string mk = "mkdir -p '" + path + "'";
  if (std::system(mk.c_str()) != 0) path = "/tmp";
  return path + "/" + name;
}

inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its output (stdout and stderr), *ok whether it exited with 0.
inline std::string RunCommand(const std::string& cmd, bool* ok) {
  FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) out += line;
  int status = pclose(pipe);
  if (ok) *ok = status == 0;
  return out;
}

// The root directory as udftools' wrudf lists it.
inline std::string WrudfListing(const std::string& image) {
  return RunCommand("printf 'y\\nlsc\\nquit\\n' | timeout 20 wrudf '" + image + "'", nullptr);
}

class ImageMedium : public FormatMedium, public BlockSource {
 public:
  ImageMedium(uint32_t blocks, uint32_t packet_blocks, bool optical_ram = false,
              uint32_t block_size = 2048)
  {
    geometry.block_size = block_size;
    geometry.packet_blocks = packet_blocks;
    geometry.last_block = blocks;
    geometry.optical_ram = optical_ram;
    hardware_mapping = optical_ram;
  }

  // ---- FormatMedium ----
  uint64_t Status1() override { return status1; }
  bool IsWritable() override { return writable; }
  bool HasHardwareDefectMapping() override { return hardware_mapping; }
  bool VerifyMedia() override {
    ++verifies;
    return verify_ok;
  }
  void SetFormatRange(uint32_t start, uint32_t end) override {
    range_start = start;
    range_end = end;
    ++range_sets;
  }
  void MarkDefect(uint32_t block) override {
    marked.push_back(block);
    defects[block - block % geometry.packet_blocks] =
        geometry.packet_blocks >= 32 ? 0xFFFFFFFFu : (1u << geometry.packet_blocks) - 1;
  }
  bool CloseDisc() override {
    ++closes;
    return true;
  }
  uint32_t FormatRangeStart() override { return range_start; }
  bool NextDefect(uint32_t block, uint32_t* start, uint32_t* mask) override {
    auto it = defects.lower_bound(block);
    if (it == defects.end()) return false;
    *start = it->first;
    *mask = it->second;
    return true;
  }
  void YieldToBackgroundFormat(uint32_t block) override {
    range_start = std::max(range_start, block);
  }

  // ---- BlockSource ----
  const MediaGeometry& Geometry() const override { return geometry; }
  bool Read(uint32_t block, uint32_t count, uint8_t* buffer) override {
    if (static_cast<uint64_t>(block) + count > geometry.last_block) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* to = buffer + static_cast<size_t>(i) * geometry.block_size;
      auto it = blocks.find(block + i);
      if (it == blocks.end()) std::memset(to, 0, geometry.block_size);
      else std::memcpy(to, it->second.data(), geometry.block_size);
    }
    return true;
  }

  // Writes whole blocks; a write that covers a bad block fails and writes nothing.
  bool Write(uint32_t block, uint32_t count, const uint8_t* data) {
    if (static_cast<uint64_t>(block) + count > geometry.last_block) return false;
    for (uint32_t b : bad_blocks)
      if (b >= block && b - block < count) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* to = Block(block + i);
      if (data) std::memcpy(to, data + static_cast<size_t>(i) * geometry.block_size, geometry.block_size);
      else std::memset(to, 0, geometry.block_size);
      written.insert(block + i);
    }
    return true;
  }
  // The block's bytes (blocks never written read as zeros).
  uint8_t* Block(uint32_t block) {
    std::vector<uint8_t>& b = blocks[block];
    if (b.empty()) b.assign(geometry.block_size, 0);
    return b.data();
  }
  // Writes the medium as an image file (blocks never written are holes of zeros).
  bool SaveTo(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (auto& [block, data] : blocks) {
      ok = ok && std::fseek(f, static_cast<long>(block) * geometry.block_size, SEEK_SET) == 0 &&
           std::fwrite(data.data(), 1, data.size(), f) == data.size();
    }
    uint8_t zero = 0;
    ok = ok && std::fseek(f, static_cast<long>(geometry.last_block) * geometry.block_size - 1,
                          SEEK_SET) == 0 && std::fwrite(&zero, 1, 1, f) == 1;
    return std::fclose(f) == 0 && ok;
  }
  bool IsZero(uint32_t block) {
    const uint8_t* b = Block(block);
    return std::all_of(b, b + geometry.block_size, [](uint8_t x) { return x == 0; });
  }

  std::map<uint32_t, std::vector<uint8_t>> blocks;  // only the blocks ever touched
  MediaGeometry geometry;
  uint64_t status1 = 0;
  bool writable = true;
  bool hardware_mapping = false;
  bool verify_ok = true;
  uint32_t verifies = 0, closes = 0, range_sets = 0;
  uint32_t range_start = 0, range_end = 0;
  std::map<uint32_t, uint32_t> defects;  // packet start -> defective block mask
  std::set<uint32_t> bad_blocks;
  std::set<uint32_t> written;
  std::vector<uint32_t> marked;  // packets handed over as defects
};

// Writers that write the blocks they are given to the medium and log the structure writers'
// calls ("vds 352 1", "avdp 256 1", "fe 0", ...), each of which can be made to fail.
struct RecordingWriters {
  explicit RecordingWriters(ImageMedium* m) : medium(m) {}

  FormatWriters Make() {
    FormatWriters w;
    w.volume.write_blocks = [this](uint32_t block, uint32_t count, const uint8_t* data,
                                   uint32_t kind) {
      kinds[block] = kind;
      return medium->Write(block, count, data);
    };
    w.volume.write_vds = [this](const UDF_EXTENT& e, bool fast) {
      return Log("vds " + std::to_string(e.block) + " " + std::to_string(fast ? 1 : 0));
    };
    w.volume.write_lvis = [this](const UDF_EXTENT& e, uint32_t type) {
      return Log("lvis " + std::to_string(e.block) + " " + std::to_string(type));
    };
    w.volume.write_sbd = [this](const UDF_EXTENT& e) {
      return Log("sbd " + std::to_string(e.block));
    };
    w.volume.write_avdp = [this](uint32_t block, uint32_t kind) {
      return Log("avdp " + std::to_string(block) + " " + std::to_string(kind));
    };
    w.volume.notify_user = [this](uint32_t notice) { notices.push_back(notice); };
    w.volume.status1 = [this] { return medium->status1; };
    w.write_fe = [this](NodeId node) { return Log("fe " + std::to_string(node)); };
    w.volume.write_fsds = [this](const UDF_EXTENT& e) { return Log("fsds " + std::to_string(e.block)); };
    w.flush = [this] {
      ++flushes;
      if (on_flush) on_flush();
      return true;
    };
    return w;
  }
  bool Log(const std::string& line) {
    log.push_back(line);
    if (on_write) on_write(line);
    return fail_prefix.empty() || line.rfind(fail_prefix, 0) != 0;
  }
  bool Logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  ImageMedium* medium;
  std::vector<std::string> log;
  std::map<uint32_t, uint32_t> kinds;  // first block of each plain write -> its kind
  std::vector<uint32_t> notices;
  std::string fail_prefix;  // calls whose line begins with it fail
  std::function<void(const std::string&)> on_write;
  std::function<void()> on_flush;
  uint32_t flushes = 0;
};

}  // namespace udf::rewrite::testing
