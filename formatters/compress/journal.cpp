// The container's log engine (see journal.h).
#include "formatters/compress/journal.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "formatters/compress/crc32.h"
#include "host/asyncop.h"
#include "host/status.h"
#include "runtime/timeconv.h"

namespace cofs {
namespace {

// A new container's blocks are at least this large (a multiple of the store's block size).
constexpr uint32_t kMinCreateBlockSize = 32768;
// The end of the log is searched with probes 256 KiB apart first.
constexpr uint32_t kProbeSpacingBytes = 262144;
// Counted in probe spacings, so the first jump covers 4096 * 256 KiB = 1 GiB.
constexpr uint32_t kFirstStride = 4096;
// Invalid blocks stepped over inside the log; one more ends it.
constexpr uint32_t kInvalidBlocksInLog = 5;

}  // namespace

Journal::Journal(host::DriveHandle drive)
    : drive_(drive), store_(std::make_unique<ContainerStore>(drive)) {}

Journal::~Journal() { Close(); }

bool Journal::Valid() const {
  return lock_.Valid() && compressor_.Valid() && decompressor_.Valid();
}

// Close runs first, so every open starts from reset flags, including the abort flag and the
// compression retries. open_ is set only at the end of Create and OpenExisting, so after a failure
// closing the store is enough.
bool Journal::Open(bool create, bool* not_mine) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  Close();
  *not_mine = false;
  uint32_t block_size = 0;
  if (!store_->Open(create, &block_size)) return false;
  bool ok = create ? Create() : OpenExisting(not_mine);
  if (!ok) store_->Close();
  return ok;
}

bool Journal::Create() {
  uint32_t block_size = store_->block_size();
  if (block_size <= kMinCreateBlockSize) {
    // Rounds to whole store blocks: a store block size of 4096 gives 32768 / 4096 * 4096 = 32768.
    // Larger store blocks are kept as they are.
    block_size = kMinCreateBlockSize / block_size * block_size;
    if (!store_->SetBlockSize(block_size)) {
      host::ReportException(host::OPR_NO_RESOURCES);
      return false;
    }
  }
  uint8_t* block = store_->GetWriteBuffer(0);
  if (block != nullptr) {
    std::memset(block, 0, block_size);
    header_ = ContainerHeader{};
    // Each log block header repeats this id, and ProbeLogBlock and ValidateLogBlock reject a block
    // whose id differs, such as one left in the same place by another container.
    header_.creation_time = header_.container_id = runtime::TimeLocalUnix();
    header_.log_header_length = kLogHeaderBytes;
    header_.block_size = block_size;
    EncodeContainerHeader(header_, block);
    store_->WriteBlock();
    store_->Commit();
  }
  // WriteBlock and Commit report nothing here, so a failed write shows only in MayWrite. It has to
  // be asked after them.
  if (block == nullptr || !store_->MayWrite()) {
    host::ReportException(host::OPR_WRITE_FAILURE);
    return false;
  }
  block_size_ = block_size;
  header_length_ = kLogHeaderBytes;
  full_ = read_only_ = writes_prepared_ = false;
  stream_total_ = payload_total_ = 0;
  checkpoint_ = Location{};
  // Block 0 holds the container header, so the log starts at block 1, and a location with block 0
  // is free to mean a hole or no checkpoint.
  end_of_log_ = 1;
  open_ = true;
  return true;
}

bool Journal::OpenExisting(bool* not_mine) {
  *not_mine = true;
  const uint8_t* block = store_->ReadBlock(0);
  if (block == nullptr) return false;
  ContainerHeader header;
  HeaderState state = DecodeContainerHeader(block, store_->block_size(), &header);
  store_->ReleaseReadBuffer();
  switch (state) {
    case HeaderState::kNotContainer:
      return false;
    case HeaderState::kDamaged:
      host::NotifyUser(drive_, host::MEDIADAMAGED);
      *not_mine = false;
      return false;
    case HeaderState::kUnreadable:
      host::NotifyUser(drive_, host::NEWFORMATUNREADABLE);
      *not_mine = false;
      return false;
    case HeaderState::kValid:
      break;
  }
  *not_mine = false;
  header_ = header;
  block_size_ = header.block_size;
  header_length_ = header.log_header_length;
  // Block numbers count in the container's own block size, so the store must switch to it before
  // any log block is read.
  if (!store_->SetBlockSize(block_size_)) {
    host::ReportException(host::OPR_NO_RESOURCES);
    return false;
  }
  // FindEndOfLog changes these only when it finds a valid block, so they must already describe an
  // empty log. It also needs header_ and block_size_ set.
  end_of_log_ = 1;
  checkpoint_ = Location{};
  stream_total_ = payload_total_ = 0;
  FindEndOfLog(store_->block_count());
  if (abort_) return false;
  if (store_->MayWrite()) {
    if (!HeaderWritable(header)) {
      read_only_ = true;
      host::NotifyUser(drive_, host::NEWFORMATREADONLY);
    }
  } else {
    read_only_ = true;
  }
  open_ = true;
  return true;
}

// Checks the block header alone, not the payload CRC, so a block with a damaged payload still
// counts as part of the log and fails only when read. A block being held for reading is released
// first. The header is filled in even for some blocks that return false, so use it only after
// true.
bool Journal::ProbeLogBlock(uint32_t n, LogBlockHeader* header) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  if (n == 0 || n >= store_->block_count()) return false;
  ReleaseReadBlock();
  const uint8_t* block = store_->ReadBlock(n);
  if (block == nullptr) return false;
  bool valid = LogBlockMagicOk(block) && LogBlockHeaderCrcOk(block);
  DecodeLogBlockHeader(block, header);
  store_->ReleaseReadBuffer();
  return valid && header->container_id == header_.container_id && header->block_number == n &&
         header->checkpoint_block <= n;
}

// Gallops forward, halving the stride at each miss, then scans block by block. With 65536-byte
// blocks the spacing is 4: from end 1 the first probe is (0 + 4096) * 4 = 16384, and a hit there
// makes the next 32768. A probe lies beyond the current end, so each hit makes progress. The
// 64-bit product keeps large probes from wrapping.
void Journal::FindEndOfLog(uint32_t count) {
  const uint32_t spacing = std::max<uint32_t>(1, kProbeSpacingBytes / block_size_);
  LogBlockHeader h;
  auto found = [&](uint32_t n) {
    end_of_log_ = n + 1;
    stream_total_ = h.stream_total;
    payload_total_ = h.payload_total;
  };
  for (uint32_t stride = kFirstStride; stride != 0 && !abort_;) {
    uint64_t probe = (uint64_t{end_of_log_} / spacing + stride) * spacing;
    if (probe < count && ProbeLogBlock(static_cast<uint32_t>(probe), &h)) found(static_cast<uint32_t>(probe));
    else stride /= 2;
  }
  if (abort_) return;
  uint32_t invalid = 0;
  // The end moves only on a valid block, so invalid blocks at the tail stay outside the log. With
  // blocks 4 to 8 invalid and 9 valid the count reaches 5 and the scan goes on; with 9 invalid too
  // it reaches 6 and the end stays at 4.
  for (uint32_t n = end_of_log_; n < count && !abort_; ++n) {
    if (ProbeLogBlock(n, &h)) {
      found(n);
      invalid = 0;
    } else if (++invalid > kInvalidBlocksInLog) {
      break;
    }
  }
}

bool Journal::OpenNextBlock() {
  if (!store_->MayWrite() || end_of_log_ >= store_->block_count()) {
    read_only_ = true;
    return false;
  }
  uint32_t n = end_of_log_;
  uint8_t* buffer = store_->GetWriteBuffer(n);
  if (buffer == nullptr) {
    read_only_ = true;
    return false;
  }
  // The block joins the log before it is written, which lets Read accept locations in it while it
  // is still being filled.
  end_of_log_ = n + 1;
  open_block_ = n;
  write_buffer_ = buffer;
  used_ = header_length_;
  timed_offset_ = kNoTimedRecord;
  // Decided once per block: a change of retries_ takes effect from the next block. The compressor
  // writes straight into the payload area, behind the space kept for the header.
  compress_block_ = header_.compressed != 0 && retries_ > 0;
  if (compress_block_) compressor_.Start(buffer + header_length_, payload_capacity());
  return true;
}

void Journal::CloseLogBlock() {
  if (open_block_ == 0) return;
  const uint32_t capacity = payload_capacity();
  uint32_t payload_length;
  uint64_t stream = 0;
  if (compress_block_) {
    stream = compressor_.End(&payload_length);
    // Compression stays on while blocks gain from it: a block whose output filled the
    // payload while its stream stayed shorter counts against it, one that gained resets it.
    if (stream > capacity) retries_ = kCompressionRetries;
    else if (payload_length >= capacity && stream < capacity && retries_ > 0) --retries_;
  } else {
    payload_length = used_ - header_length_;
  }
  uint8_t* payload = write_buffer_ + header_length_;
  std::memset(payload + payload_length, 0, capacity - payload_length);
  std::memset(write_buffer_, 0, header_length_);
  // The totals are raised before the header is encoded, so they include this block. FindEndOfLog
  // relies on that when it takes them from the last block.
  stream_total_ += compress_block_ ? stream : payload_length;
  payload_total_ += payload_length;
  LogBlockHeader h;
  h.container_id = header_.container_id;
  h.block_number = open_block_;
  h.checkpoint_block = checkpoint_.block;
  h.checkpoint_offset = checkpoint_.offset;
  // A stream length of 0 marks a stored block; SelectBlock and Read choose their path by it.
  h.stream_length = compress_block_ ? static_cast<uint32_t>(stream) : 0;
  h.timed_offset = timed_offset_;
  h.payload_length = payload_length;
  h.stream_total = stream_total_;
  h.payload_total = payload_total_;
  h.payload_crc = header_.checksummed ? Crc32(payload, payload_length) : 0;
  EncodeLogBlockHeader(h, write_buffer_);
  store_->WriteBlock();
  // The decompressor was set up from the compressor's state for this block. From now on the block
  // must be read through the store's buffer, so that setup is dropped.
  if (decoding_block_ == open_block_) decoding_block_ = 0;
  open_block_ = 0;
  write_buffer_ = nullptr;
}

bool Journal::Append(const void* source, uint32_t length, Location* first, uint32_t* written,
                     bool timed_head) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  *written = 0;
  if (!open_ || read_only_ || length == 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(source);
  for (;;) {
    if (open_block_ == 0 && !OpenNextBlock()) return false;
    // For a compressed block used_ is only a full marker: it stays at the header length until the
    // compressor is full or takes nothing, then jumps to the block size.
    if (used_ >= block_size_) {
      CloseLogBlock();
      continue;
    }
    uint32_t taken;
    if (compress_block_) {
      taken = compressor_.Feed(bytes, length, &first->offset);
      if (compressor_.full()) used_ = block_size_;
    } else {
      taken = std::min(length, block_size_ - used_);
      std::memcpy(write_buffer_ + used_, bytes, taken);
      first->offset = used_ - header_length_;
      used_ += taken;
    }
    if (taken == 0) {
      used_ = block_size_;
      continue;
    }
    first->block = open_block_;
    // A later timed record in the same block overwrites this, so the header keeps the last one.
    if (timed_head) timed_offset_ = first->offset;
    *written = taken;
    return true;
  }
}

bool Journal::AppendAll(const void* source, uint64_t length, Location* first, bool timed_head) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  const auto* bytes = static_cast<const uint8_t*>(source);
  bool ok = true;
  bool first_piece = true;
  while (length > 0) {
    Location at;
    uint32_t written = 0;
    // Append takes a 32-bit length, so longer input goes in pieces of at most 1 GiB. If a later
    // piece fails, the bytes already appended stay in the log and *first is set.
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, 0x40000000u));
    if (!Append(bytes, piece, &at, &written, timed_head && first_piece)) {
      ok = false;
      break;
    }
    if (first_piece) *first = at;
    first_piece = false;
    bytes += written;
    length -= written;
  }
  host::ResetAutoFlush(drive_);
  return ok;
}

void Journal::ReleaseReadBlock() {
  if (read_block_ == 0) return;
  store_->ReleaseReadBuffer();
  // The decompressor was started on a pointer into this buffer, so its setup ends with the buffer.
  if (decoding_block_ == read_block_) decoding_block_ = 0;
  read_block_ = 0;
}

bool Journal::ValidateLogBlock(const uint8_t* block, uint32_t n, LogBlockHeader* h) const {
  if (!LogBlockMagicOk(block) || !LogBlockHeaderCrcOk(block)) return false;
  DecodeLogBlockHeader(block, h);
  if (h->container_id != header_.container_id || h->block_number != n ||
      h->payload_length > payload_capacity())
    return false;
  return !header_.checksummed || Crc32(block + header_length_, h->payload_length) == h->payload_crc;
}

bool Journal::SelectBlock(uint32_t n, uint64_t* stream_length) {
  if (n == open_block_) {
    if (!compress_block_) {
      *stream_length = used_ - header_length_;
      return true;
    }
    // The block still being filled: a copy of the stream ended in its reserve, decoded from
    // its start.
    decompressor_.FromCompressor(compressor_);
    decoding_block_ = n;
    *stream_length = compressor_.fed();
    return true;
  }
  if (n != read_block_) {
    ReleaseReadBlock();
    const uint8_t* block = store_->ReadBlock(n);
    if (block == nullptr) return false;
    if (!ValidateLogBlock(block, n, &read_header_)) {
      store_->ReleaseReadBuffer();
      return false;
    }
    read_block_ = n;
  }
  if (read_header_.stream_length == 0) {
    *stream_length = read_header_.payload_length;
    return true;
  }
  // Successive reads of one block keep the decoder's state. It is restarted when another block,
  // such as the open one, has used the decoder in between.
  if (decoding_block_ != n) {
    decompressor_.Start(store_->read_buffer() + header_length_, read_header_.payload_length,
                        read_header_.stream_length);
    decoding_block_ = n;
  }
  *stream_length = read_header_.stream_length;
  return true;
}

bool Journal::Read(Location at, void* destination, uint64_t length, Location* after) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  auto* out = static_cast<uint8_t*>(destination);
  if (at.block == 0) {
    // A hole: zeros, and nothing is read.
    if (out) std::memset(out, 0, length);
    at.offset = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{at.offset} + length, 0xFFFFFFFFu));
    if (after) *after = at;
    return true;
  }
  if (!open_) return false;
  while (length > 0) {
    if (at.block >= end_of_log_) return false;
    uint64_t stream = 0;
    if (!SelectBlock(at.block, &stream) || at.offset > stream) return false;
    // Reading 1000 bytes at offset 65000 of a stored block holding 65472 takes 472 there and 528
    // from the next block. A read ending exactly at a block's end reports that end, not the next
    // block's start.
    if (at.offset == stream) {
      at = Location{at.block + 1, 0};
      continue;
    }
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(length, stream - at.offset));
    bool stored = at.block == open_block_ ? !compress_block_ : read_header_.stream_length == 0;
    if (stored) {
      const uint8_t* base = at.block == open_block_ ? write_buffer_ : store_->read_buffer();
      if (out) std::memcpy(out, base + header_length_ + at.offset, chunk);
    } else if (!decompressor_.Read(at.offset, out, chunk)) {
      return false;
    }
    at.offset += chunk;
    length -= chunk;
    if (out) out += chunk;
  }
  if (after) *after = at;
  return true;
}

bool Journal::ReserveLogSpace(uint64_t bytes) {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  if (!open_ || read_only_ || full_ || !store_->MayWrite()) return false;
  // Counts the bytes as if stored uncompressed, plus 4 spare blocks: 524288 bytes at end 1 with
  // capacity 65472 need 1 + 8 + 4 = 13 blocks.
  uint64_t need = uint64_t{end_of_log_} + bytes / payload_capacity() + 4;
  if (store_->block_count() < need) {
    full_ = true;
    return false;
  }
  writes_prepared_ = true;
  return true;
}

void Journal::CommitContainer() {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  store_->Commit();
}

void Journal::CloseOpenBlock() {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  // Must precede the commit so that it covers this block. The unused payload is zeroed, and the
  // next append opens a new block.
  CloseLogBlock();
  store_->Commit();
}

void Journal::Close() {
  std::lock_guard<udf::RecursiveLock> hold(lock_);
  if (open_) CloseOpenBlock();
  // The read buffer belongs to the store, so it is given back before the store closes.
  ReleaseReadBlock();
  decoding_block_ = 0;
  store_->Close();
  open_ = read_only_ = writes_prepared_ = full_ = abort_ = false;
  header_length_ = kLogHeaderBytes;
  checkpoint_ = Location{};
  retries_ = kCompressionRetries;
  end_of_log_ = 1;
}

}  // namespace cofs
