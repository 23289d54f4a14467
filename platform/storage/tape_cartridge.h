// A tape cartridge of the emulated tape drive, in one of two layouts:
//
// - sequential: records, filemarks and setmarks in one or two partitions, each partition with a
//   capacity of its own. The records' bytes are kept in the image file one after another as they
//   were written; a state file beside it ("<image>.state") lists the partitions and, per
//   partition, the objects with their place in the image.
// - formatted in tracks, segments and sectors (the floppy-interface QIC formats that ATAPI tape
//   drives write in place): the image holds every sector at its own offset, and the state file
//   gives the geometry.
//
// A cartridge whose image file has no write permission bit (its write-protect tab is set) is
// loaded read only and refuses every change. The cartridge's density code is kept in the state file.
//
// Not thread-safe: the drive that holds the cartridge serialises access to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::storage {

class TapeCartridge {
 public:
  enum class Kind : uint8_t { kRecord, kFilemark, kSetmark };
  struct Object {
    Kind kind = Kind::kRecord;
    uint64_t offset = 0;  // records: where the bytes are in the image
    uint32_t length = 0;  // records: their length
    bool mark() const { return kind != Kind::kRecord; }
  };
  struct Partition {
    std::vector<Object> objects;
    uint64_t capacity = 0;  // bytes
    uint64_t used = 0;      // bytes taken by its objects
  };
  // Tracks of segments of sectors, written in place.
  struct Geometry {
    uint16_t tracks = 0;
    uint16_t segments = 0;  // per track
    uint8_t sectors = 0;    // per segment
    uint32_t sector_bytes = 0;
    uint8_t capacity_code = 0;  // the format, 0 while unformatted
    uint64_t Sectors() const { return uint64_t{tracks} * segments * sectors; }
  };
  // What a new cartridge is made of when its image does not exist yet.
  struct Blank {
    uint64_t bytes = 0;
    uint8_t density = 0;
    std::optional<Geometry> geometry;
  };

  // A filemark or setmark takes this much of the tape.
  static constexpr uint64_t kMarkBytes = 512;

  ~TapeCartridge();
  TapeCartridge(const TapeCartridge&) = delete;
  TapeCartridge& operator=(const TapeCartridge&) = delete;

  // Loads the cartridge of `image`, or makes a blank one from `blank` when the image does not
  // exist. Returns nullptr and fills `error` on failure.
  static std::unique_ptr<TapeCartridge> Open(const std::string& image, const Blank& blank,
                                             std::string* error);
  bool Save(std::string* error) const;

  const std::string& image() const { return image_; }
  bool write_protected() const { return read_only_; }
  uint8_t density() const { return density_; }
  void set_density(uint8_t d) { density_ = d; }

  // ---- Sequential layout ----
  size_t partition_count() const { return partitions_.size(); }
  const Partition& partition(size_t p) const { return partitions_[p]; }
  uint64_t capacity() const;  // of all partitions
  bool ReadRecord(const Object& r, uint8_t* out) const;
  // Appends a record to partition `p` after cutting it at `position`; false when the image
  // cannot be written.
  bool Append(size_t p, size_t position, const uint8_t* data, uint32_t length);
  void AppendMark(size_t p, size_t position, Kind kind);
  void Cut(size_t p, size_t position);
  // Formats the tape into partitions of these capacities (bytes); their sum is at most the
  // cartridge's capacity.
  void Repartition(const std::vector<uint64_t>& capacities);

  // ---- Layout in tracks and segments ----
  const std::optional<Geometry>& geometry() const { return geometry_; }
  // Takes a new geometry (a format): every sector reads zeros afterwards.
  bool Reformat(const Geometry& g);
  void set_capacity_code(uint8_t code) { geometry_->capacity_code = code; }
  bool ReadSectors(uint64_t first, uint32_t count, uint8_t* out) const;
  bool WriteSectors(uint64_t first, uint32_t count, const uint8_t* data);
  // Zeros `count` sectors from `first` (an erase or the formatting of a track).
  bool EraseSectors(uint64_t first, uint64_t count);

 private:
  TapeCartridge() = default;
  bool Load(std::string* error);
  bool WriteAt(uint64_t offset, const uint8_t* data, uint64_t length);

  std::string image_;
  int fd_ = -1;
  bool read_only_ = false;
  uint64_t file_end_ = 0;
  uint8_t density_ = 0;
  std::vector<Partition> partitions_;
  std::optional<Geometry> geometry_;
};

}  // namespace platform::storage
