// CofsJournal: the container file as an append-only byte stream. It creates and opens the
// container, finds where the log ends, appends bytes into log blocks (each compressed with LZS
// while that pays), reads bytes back at any stream location, and writes into every block the
// location of the last directory checkpoint.
//
// Locking: `lock` (a recursive runtime semaphore) guards every field; every entry point takes
// it. Callers that also hold the volume's tree lock take that one first.
#pragma once

#include <cstdint>
#include <memory>

#include "formatters/compress/container_store.h"
#include "formatters/compress/lzs_block.h"
#include "formatters/compress/records.h"
#include "host/op_table.h"
#include "udf/common/rtl.h"

namespace cofs {

class Journal {
 public:
  explicit Journal(host::DriveHandle drive);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The lock and the LZS states could be had.
  bool Valid() const;

  // Opens the container, or creates it afresh with `create`. *not_mine is true when the
  // container is absent or is no container (the mount is then not this formatter's).
  bool Open(bool create, bool* not_mine);
  // Ends the open block, commits the container and closes it.
  void Close();

  // Appends bytes into the open block (opening the next when it is full) until at least one
  // byte went in; reports the location of the first and the count. With `timed_head` the
  // bytes are the head of a timed record, whose location the block's header keeps. Refused
  // while read-only; a log without room turns read-only.
  bool Append(const void* source, uint32_t length, Location* first, uint32_t* written,
              bool timed_head = false);
  // Appends every byte; reports the location of the first. Restarts the drive's flush timer.
  bool AppendAll(const void* source, uint64_t length, Location* first, bool timed_head = false);
  // Reads `length` stream bytes from `at` (block 0: zeros) into `destination` (null: skipped),
  // going on into the next blocks; reports the location after them. Fails for a block outside
  // the log or one that does not check out.
  bool Read(Location at, void* destination, uint64_t length, Location* after);

  // Room for `bytes` more: false (and full from then on) when the container has too little.
  bool ReserveLogSpace(uint64_t bytes);
  // Writes out the open block, if any, and commits the container file.
  void CloseOpenBlock();
  void CommitContainer();

  // The log block header of block n (1 up to the end of the log) as the block holds it; false
  // for a block that is not one of this container's log blocks. Used while replaying.
  bool ProbeLogBlock(uint32_t n, LogBlockHeader* header);

  // State.
  bool is_open() const { return open_; }
  bool read_only() const { return read_only_; }
  bool full() const { return full_; }
  bool writes_prepared() const { return writes_prepared_; }
  // May checkpoints be written: after ReserveLogSpace, or while not read-only.
  bool MayBeWritten() const { return writes_prepared_ || !read_only_; }
  void MakeReadOnly() { read_only_ = true; }
  uint32_t end_of_log() const { return end_of_log_; }
  uint64_t stream_total() const { return stream_total_; }
  uint64_t payload_total() const { return payload_total_; }
  uint32_t block_size() const { return block_size_; }
  uint32_t payload_capacity() const { return block_size_ - header_length_; }
  uint32_t creation_time() const { return header_.creation_time; }
  uint32_t block_count() const { return store_->block_count(); }
  bool compressed() const { return header_.compressed != 0; }
  ContainerStore& store() { return *store_; }

  // The checkpoint location written into every block closed from now on (block 0: none).
  Location checkpoint() const { return checkpoint_; }
  void set_checkpoint(Location at) { checkpoint_ = at; }
  // Compression of new blocks stays on while this is above 0 (see CloseLogBlock).
  uint32_t compression_retries() const { return retries_; }
  void ResetCompressionRetries() { retries_ = kCompressionRetries; }

  // Set from another thread to stop the end-of-log search and the creation.
  void RequestAbort() { abort_ = true; }
  void ClearAbort() { abort_ = false; }
  bool aborted() const { return abort_; }

  udf::RecursiveLock& lock() { return lock_; }

  static constexpr uint32_t kCompressionRetries = 3;

 private:
  bool Create();
  bool OpenExisting(bool* not_mine);
  void FindEndOfLog(uint32_t count);
  void FindEndOfLogScan(uint32_t from, uint32_t to);
  bool OpenNextBlock();
  void CloseLogBlock();
  // Makes block n the one the read side decodes; its stream's length and bytes.
  bool SelectBlock(uint32_t n, uint64_t* stream_length);
  void ReleaseReadBlock();
  bool ValidateLogBlock(const uint8_t* block, uint32_t n, LogBlockHeader* header) const;

  host::DriveHandle drive_;
  udf::RecursiveLock lock_;
  std::unique_ptr<ContainerStore> store_;
  ContainerHeader header_;
  bool open_ = false;
  bool read_only_ = false;
  bool writes_prepared_ = false;
  bool full_ = false;
  bool abort_ = false;
  uint32_t block_size_ = 0;
  uint32_t header_length_ = kLogHeaderBytes;
  uint32_t end_of_log_ = 1;
  Location checkpoint_;
  uint64_t stream_total_ = 0;
  uint64_t payload_total_ = 0;
  uint32_t retries_ = kCompressionRetries;

  // Read side: the block held in the store's read buffer (0: none), and which block the
  // decompressor is set up for (the open block's number while it reads that one).
  uint32_t read_block_ = 0;
  LogBlockHeader read_header_;
  uint32_t decoding_block_ = 0;
  LzsDecompressorState decompressor_;

  // Write side: the open block (0: none), its buffer and the bytes used in it.
  uint32_t open_block_ = 0;
  uint8_t* write_buffer_ = nullptr;
  uint32_t used_ = 0;
  uint32_t timed_offset_ = kNoTimedRecord;
  bool compress_block_ = false;
  LzsCompressorState compressor_;
};

}  // namespace cofs
