// The emulated tape drive (SSC command set): records of any length and filemarks in one or two
// partitions, block positions counted in objects (records and filemarks) from the start of the
// partition, fixed and variable block modes, early warning near the end of the tape.
//
// The cartridge's records are kept in its image file, one after another as they were written, and
// listed in a state file beside it ("<image>.state": partitions and, per partition, the records
// with their place in the image), so a cartridge persists between runs.
//
// Locking: one mutex guards the drive and its cartridge; every command takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/storage/faults.h"
#include "platform/storage/optical_drive.h"
#include "platform/storage/scsi.h"

namespace platform::storage {

// A DDS drive that the device driver knows.
Identity DefaultTapeIdentity();

class TapeCartridge {
 public:
  struct Record {
    bool filemark = false;
    uint64_t offset = 0;  // in the image
    uint32_t length = 0;
  };

  ~TapeCartridge();
  TapeCartridge(const TapeCartridge&) = delete;
  TapeCartridge& operator=(const TapeCartridge&) = delete;

  // Loads the cartridge of `image`, or creates a blank one of `blocks` x 2048 bytes (0 takes the
  // default) when the image does not exist. Returns nullptr and fills `error` on failure.
  static std::unique_ptr<TapeCartridge> Open(const std::string& image, uint64_t blocks,
                                             std::string* error);
  bool Save(std::string* error) const;

  bool ReadRecord(const Record& r, uint8_t* out) const;
  // Appends a record of `length` bytes to partition `p` (after cutting it at `position`).
  bool Append(size_t p, size_t position, const uint8_t* data, uint32_t length);
  void AppendFilemark(size_t p, size_t position);
  void Cut(size_t p, size_t position);
  // Formats the tape into `count` empty partitions.
  void Repartition(size_t count);
  // Bytes of the tape in use (records of every partition; a filemark takes kFilemarkBytes).
  uint64_t Used() const { return used_; }
  static constexpr uint64_t kFilemarkBytes = 512;

  uint64_t capacity = 0;  // bytes
  std::vector<std::vector<Record>> partitions;
  const std::string& image() const { return image_; }

 private:
  TapeCartridge() = default;
  bool Load(std::string* error);

  static uint64_t Size(const Record& r);

  std::string image_;
  int fd_ = -1;
  uint64_t file_end_ = 0;
  uint64_t used_ = 0;
};

class TapeDrive final : public ScsiTarget {
 public:
  explicit TapeDrive(Identity identity);
  ~TapeDrive() override;

  // Loads a cartridge; the next command sees UNIT ATTENTION.
  void Insert(std::unique_ptr<TapeCartridge> cartridge);
  // The eject button; refused while removal is prevented.
  bool PressEject();
  std::unique_ptr<TapeCartridge> TakeOut();

  Faults& faults() { return faults_; }
  std::string Describe() const override;

  static constexpr uint8_t kDensity = 0x24;       // DDS-2
  static constexpr uint32_t kMaxBlock = 0x40000;  // READ BLOCK LIMITS maximum

 protected:
  Outcome Run(std::span<const uint8_t> cdb, DataDirection direction, std::span<uint8_t> data,
              uint32_t timeout_seconds) override;

 private:
  Outcome Dispatch(std::span<const uint8_t> cdb, DataDirection direction,
                   std::span<uint8_t> data);
  Outcome Read(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome Write(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome WriteFilemarks(std::span<const uint8_t> cdb);
  Outcome Space(std::span<const uint8_t> cdb);
  Outcome Locate(std::span<const uint8_t> cdb);
  Outcome ReadPosition(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome ModeSense(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome ModeSelect(std::span<const uint8_t> cdb, std::span<uint8_t> data);
  Outcome LoadUnload(std::span<const uint8_t> cdb);
  std::vector<uint8_t> Page(uint8_t code) const;
  // Early warning after a write: CHECK CONDITION with EOM but the data written.
  bool PastEarlyWarning() const;
  void Unload();
  void SaveCartridge();
  std::vector<TapeCartridge::Record>& Part() { return cart_->partitions[partition_]; }

  Identity identity_;
  mutable std::mutex mu_;
  std::unique_ptr<TapeCartridge> cart_;
  std::unique_ptr<TapeCartridge> out_;  // ejected, not yet taken
  bool prevent_ = false;
  bool unit_attention_ = false;
  size_t partition_ = 0;
  size_t position_ = 0;       // object index in the partition
  uint32_t block_length_ = 0; // 0: variable
  bool compression_ = true;
  Faults faults_;
};

}  // namespace platform::storage
