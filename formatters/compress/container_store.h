// ContainerStore: whole blocks of the container file "compdata.bin" between memory and the
// lower volume. It reaches the file only through the lower formatter's file slots, copied from
// the drive's operation table when the store is made (before the compression formatter puts
// its own handlers there). One read buffer and one write buffer of one block each.
//
// Locking: none of its own; the journal's lock serialises every call.
#pragma once

#include <cstdint>

#include "host/op_table.h"

namespace cofs {

inline constexpr uint32_t kStoreBlockSize = 65536;
inline constexpr char16_t kContainerName[] = u"compdata.bin";

class ContainerStore {
 public:
  explicit ContainerStore(host::DriveHandle drive);
  ~ContainerStore();
  ContainerStore(const ContainerStore&) = delete;
  ContainerStore& operator=(const ContainerStore&) = delete;

  // Opens the container file, or with `create` deletes it and makes a new one grown over the
  // lower volume's free space. An absent file opens as a store of no blocks. Reports the block
  // size (65536).
  bool Open(bool create, uint32_t* block_size);
  // Closes the file (the buffers stay).
  void Close();
  // A new block size: the block count follows and both buffers are made again.
  bool SetBlockSize(uint32_t bytes);
  uint32_t block_size() const { return block_size_; }
  uint32_t block_count() const { return block_count_; }

  // Block n in the read buffer, held until ReleaseReadBuffer; null while the buffer is held,
  // for a block beyond the file or when the lower read fails.
  uint8_t* ReadBlock(uint32_t n);
  void ReleaseReadBuffer();
  // The read buffer's bytes (valid while a block is held).
  const uint8_t* read_buffer() const { return read_buffer_; }
  // The write buffer for block n, held until WriteBlock; null while it is held or for a block
  // beyond the file. Commits the file every 20 blocks and grows it again as it fills.
  uint8_t* GetWriteBuffer(uint32_t n);
  // Writes the held block. A failed write (or a block beyond the file) reports
  // WRITEBEHINDFAILURE once and makes the store read-only.
  void WriteBlock();
  // Has the lower formatter record what the file holds.
  void Commit();

  // Sets the read-only flag and tells the user `code`, once per store.
  void NotifyOnce(uint32_t code);
  // Whether blocks may be written: the first answer grows the file over the free space.
  bool MayWrite();
  bool read_only() const { return read_only_; }
  // The last Open found a file of the container's name.
  bool file_present() const { return file_present_; }

  // What the lower volume reported when the file was opened.
  uint64_t lower_status1() const { return status1_; }

 private:
  void Grow();
  void FreeBuffers();

  host::DriveHandle drive_;
  // The lower formatter's slots.
  decltype(host::DriveOpTable::GetCaps) get_caps_;
  decltype(host::DriveOpTable::GetStatus) get_status_;
  decltype(host::DriveOpTable::Open) open_;
  decltype(host::DriveOpTable::Create) create_;
  decltype(host::DriveOpTable::Close) close_;
  decltype(host::DriveOpTable::Commit) commit_;
  decltype(host::DriveOpTable::Delete) delete_;
  decltype(host::DriveOpTable::Read) read_;
  decltype(host::DriveOpTable::Write) write_;
  decltype(host::DriveOpTable::GetSize) get_size_;
  decltype(host::DriveOpTable::SetSize) set_size_;

  host::FileId file_ = 0;
  uint64_t status1_ = 0;
  uint32_t status2_ = 0;
  uint32_t caps_ = 0;
  uint64_t file_size_ = 0;
  uint32_t block_size_ = 0;
  uint32_t block_count_ = 0;
  uint32_t next_commit_ = 0;
  uint32_t next_size_check_ = 0;
  uint8_t* read_buffer_ = nullptr;
  uint8_t* write_buffer_ = nullptr;
  bool read_busy_ = false;
  bool write_busy_ = false;
  uint32_t held_block_ = 0;
  bool read_only_ = false;
  bool extended_ = false;
  bool notified_ = false;
  bool file_present_ = false;
};

}  // namespace cofs
