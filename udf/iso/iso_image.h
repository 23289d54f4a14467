// IsoImage: the ISO 9660 view of a volume's directory tree, produced as one byte stream that the
// session close writes around the UDF structures. The caller describes directories and file
// extents with IsoAddEntry; IsoRead then gives the system area, the volume descriptors (followed
// by the UDF volume recognition sequence), the two path tables and the directory extents. File
// data is not part of the stream: file records point at blocks the UDF volume already holds.
// Block numbers are absolute blocks of the medium. A plain in-memory object: no I/O, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace udf::iso {

inline constexpr uint32_t kIsoEntryDirectory = 0x40;
inline constexpr uint32_t kIsoEntryHidden = 0x02;
inline constexpr size_t kIsoNameMax = 30;
// Number of descriptors after the system area: primary, terminator, BEA01, NSR02, TEA01.
inline constexpr uint32_t kIsoDescriptorCount = 5;
inline constexpr uint32_t kIsoSystemAreaBlocks = 16;
// Path-table parent numbers are 16 bits wide.
inline constexpr size_t kIsoMaxDirectories = 65535;

struct IsoEntry {
  char name[32];         // at most 30 bytes, NUL-terminated
  uint32_t flags;        // kIsoEntryDirectory, kIsoEntryHidden
  uint32_t time;         // modification time, seconds since 1970 of the local wall clock
  uint32_t parent_key;   // key of the parent directory
  uint32_t key;          // directory: its key; file: the extent's first block
  uint32_t size;         // file: the extent's length in bytes
  uint8_t last_extent;   // file: 1 on the last extent of the file
  uint8_t unrecorded;    // file: the extent is allocated but holds no written data (reads as zeros)
};

class IsoImage {
 public:
  IsoImage();
  virtual ~IsoImage();
  IsoImage(const IsoImage&) = delete;
  IsoImage& operator=(const IsoImage&) = delete;

  int IsoInit(uint32_t first_block, uint32_t root_time, uint32_t root_key);
  int IsoSetVolumeId(const char* text);
  int IsoAddExcludedRange(uint32_t first_block, uint32_t count);
  int IsoAddEntry(const IsoEntry& entry);
  // Copies as much of the stream as fits into `buffer`; `length` comes back as the bytes made.
  // Fewer bytes than asked for means the stream has ended. `restart` lays the image out and
  // starts the stream over; the restarting call needs room for the system area and descriptors.
  int IsoRead(uint8_t* buffer, uint32_t* length, int restart);

  // The block after the image's last block (the volume space size), valid after a layout.
  uint32_t VolumeSpaceSize() const { return volume_space_size_; }

 private:
  struct Directory;
  struct Extent {
    uint32_t location;
    uint32_t size;
    bool unrecorded;
  };
  struct File {
    std::string name;
    uint8_t record_flags = 0;
    uint32_t time = 0;
    std::vector<Extent> extents;
  };
  struct Directory {
    std::string name;
    uint8_t record_flags = 0;
    uint32_t time = 0;
    uint32_t key = 0;
    Directory* parent = nullptr;
    std::map<std::string, Directory*> subdirectories;  // bytewise name order
    std::map<std::string, File*> files;
    uint32_t location = 0;
    uint32_t size = 0;         // bytes of records, block gaps included
    uint16_t path_number = 0;  // 1-based position in the path table
  };
  struct Range {
    uint32_t first;
    uint32_t count;
  };

  bool Layout();
  bool BuildDescriptors();
  // Moves `location` past every excluded range that [location, location + blocks) would touch.
  bool Place(uint64_t* next, uint64_t blocks, uint32_t* location) const;
  bool BuildDirectoryExtent(const Directory& dir, std::vector<uint8_t>* out) const;
  bool BuildPathTables(const std::vector<Directory*>& order);
  static std::string UniqueName(const std::string& wanted,
                                const std::map<std::string, File*>* files,
                                const std::map<std::string, Directory*>* dirs);
  void Reset();

  bool initialised_ = false;
  bool layout_needed_ = true;
  bool streaming_ = false;
  uint32_t first_block_ = 0;
  uint64_t position_ = 0;  // absolute byte position of the stream on the medium
  uint64_t end_ = 0;
  int8_t zone_ = 0;

  std::vector<std::unique_ptr<Directory>> directories_;  // list order, root first
  std::vector<std::unique_ptr<File>> files_;
  std::unordered_map<uint32_t, Directory*> by_key_;
  Directory* root_ = nullptr;
  Directory* last_directory_ = nullptr;
  // The file whose next extent may follow (its last entry lacked the last-extent flag).
  File* open_file_ = nullptr;
  Directory* open_file_parent_ = nullptr;
  std::string open_file_wanted_name_;

  std::vector<Range> excluded_;
  std::vector<uint8_t> descriptors_;  // kIsoDescriptorCount blocks; empty until built
  uint32_t volume_space_size_ = 0;
  uint32_t zero_run_location_ = 0;    // shared extent that unrecorded file extents point at
  uint64_t zero_run_blocks_ = 0;
  // Laid-out regions by first block: descriptors, path tables, directory extents.
  std::map<uint32_t, std::vector<uint8_t>> regions_;
};

}  // namespace udf::iso
