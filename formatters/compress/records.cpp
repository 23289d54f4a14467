// Encoders and decoders of the container's records (see records.h).
#include "formatters/compress/records.h"

#include <cstring>

#include "formatters/compress/crc32.h"
#include "platform/core/bytes.h"

namespace cofs {

using platform::Get16;
using platform::Get32;
using platform::Get64;
using platform::Get8;
using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

namespace {
// The smallest and largest block sizes a container can have: the log header and a checkpoint
// head must fit, and a block is one buffer of memory.
constexpr uint32_t kMinBlockSize = 4096;
constexpr uint32_t kMaxBlockSize = 1u << 20;
}  // namespace

// Touches only the first 128 bytes of `block`, so the caller clears the rest of block 0. Fields
// are stored as given, without the checks DecodeContainerHeader makes.
void EncodeContainerHeader(const ContainerHeader& h, uint8_t* block) {
  // Bytes that belong to no field, such as 7 and 9, are covered by the CRC too; clearing them
  // makes equal headers encode to equal bytes.
  std::memset(block, 0, kContainerHeaderBytes);
  Put32(block, container_off::kMagic, kContainerMagic);
  Put8(block, container_off::kFormatVersion, h.format_version);
  Put8(block, container_off::kReadVersion, h.read_version);
  Put8(block, container_off::kWriteVersion, h.write_version);
  Put8(block, container_off::kCompressed, h.compressed);
  Put8(block, container_off::kChecksummed, h.checksummed);
  Put8(block, container_off::kMustBeZero, h.must_be_zero);
  Put32(block, container_off::kCreationTime, h.creation_time);
  Put32(block, container_off::kContainerId, h.container_id);
  Put32(block, container_off::kLogHeaderLength, h.log_header_length);
  Put32(block, container_off::kBlockSize, h.block_size);
  // Must come last: kCrc is both the field's offset and the number of bytes summed, so a field
  // stored after this would break the match.
  Put32(block, container_off::kCrc, Crc32(block, container_off::kCrc));
}

// `out` stays untouched when the magic or the CRC fails, but is filled for every later result, so
// a caller can look at the versions of a header reported as kUnreadable.
HeaderState DecodeContainerHeader(const uint8_t* block, uint32_t block_size, ContainerHeader* out) {
  // The length test comes first, so a buffer under 128 bytes is refused before anything is read
  // from it.
  if (block_size < kContainerHeaderBytes || Get32(block, container_off::kMagic) != kContainerMagic)
    return HeaderState::kNotContainer;
  if (Get32(block, container_off::kCrc) != Crc32(block, container_off::kCrc))
    return HeaderState::kDamaged;
  ContainerHeader h;
  h.format_version = Get8(block, container_off::kFormatVersion);
  h.read_version = Get8(block, container_off::kReadVersion);
  h.write_version = Get8(block, container_off::kWriteVersion);
  h.compressed = Get8(block, container_off::kCompressed);
  h.checksummed = Get8(block, container_off::kChecksummed);
  h.must_be_zero = Get8(block, container_off::kMustBeZero);
  h.creation_time = Get32(block, container_off::kCreationTime);
  h.container_id = Get32(block, container_off::kContainerId);
  h.log_header_length = Get32(block, container_off::kLogHeaderLength);
  h.block_size = Get32(block, container_off::kBlockSize);
  *out = h;
  // Versions are judged before sizes: a container with read version 2 and a block size outside the
  // limits answers kUnreadable, not kDamaged.
  if (h.must_be_zero != 0 || h.read_version > kReadVersion) return HeaderState::kUnreadable;
  // Sizes the log cannot be read with are damage, whatever the CRC says.
  if (h.block_size < kMinBlockSize || h.block_size > kMaxBlockSize ||
      h.log_header_length < kLogHeaderBytes || h.log_header_length + kCheckpointHeadBytes > h.block_size)
    return HeaderState::kDamaged;
  return HeaderState::kValid;
}

// Independent of the read check: read version 1 with write version 2 decodes as kValid yet is
// refused here. A format version of 0 is refused as well, while 2 passes if the write version is
// still 1.
bool HeaderWritable(const ContainerHeader& h) {
  return h.format_version >= kFormatVersion && h.write_version <= kWriteVersion;
}

void EncodeLogBlockHeader(const LogBlockHeader& h, uint8_t* block) {
  std::memset(block, 0, kLogHeaderBytes);
  Put32(block, log_off::kMagic, kLogBlockMagic);
  Put32(block, log_off::kContainerId, h.container_id);
  Put32(block, log_off::kBlockNumber, h.block_number);
  Put32(block, log_off::kCheckpointBlock, h.checkpoint_block);
  Put32(block, log_off::kCheckpointOffset, h.checkpoint_offset);
  Put32(block, log_off::kStreamLength, h.stream_length);
  Put32(block, log_off::kTimedOffset, h.timed_offset);
  Put32(block, log_off::kPayloadLength, h.payload_length);
  Put64(block, log_off::kStreamTotal, h.stream_total);
  Put64(block, log_off::kPayloadTotal, h.payload_total);
  // Covers bytes 0 to 55, including the cleared gap at 32 to 39, so every field before it must
  // already be in place.
  Put32(block, log_off::kHeaderCrc, Crc32(block, log_off::kHeaderCrc));
  // Lies outside the header CRC: a new payload CRC leaves the header CRC valid. The caller
  // computes it beforehand.
  Put32(block, log_off::kPayloadCrc, h.payload_crc);
}

// Neither the magic nor the stored header CRC reaches `out`; callers test the raw block with
// LogBlockMagicOk and LogBlockHeaderCrcOk before relying on these values.
void DecodeLogBlockHeader(const uint8_t* block, LogBlockHeader* out) {
  out->container_id = Get32(block, log_off::kContainerId);
  out->block_number = Get32(block, log_off::kBlockNumber);
  out->checkpoint_block = Get32(block, log_off::kCheckpointBlock);
  out->checkpoint_offset = Get32(block, log_off::kCheckpointOffset);
  out->stream_length = Get32(block, log_off::kStreamLength);
  out->timed_offset = Get32(block, log_off::kTimedOffset);
  out->payload_length = Get32(block, log_off::kPayloadLength);
  out->stream_total = Get64(block, log_off::kStreamTotal);
  out->payload_total = Get64(block, log_off::kPayloadTotal);
  out->payload_crc = Get32(block, log_off::kPayloadCrc);
}

bool LogBlockMagicOk(const uint8_t* block) { return Get32(block, log_off::kMagic) == kLogBlockMagic; }

// A changed stream length at byte 20 fails here, but a changed payload CRC at byte 60 does not.
bool LogBlockHeaderCrcOk(const uint8_t* block) {
  return Get32(block, log_off::kHeaderCrc) == Crc32(block, log_off::kHeaderCrc);
}

// Needs no clearing, as six 4-byte fields fill all 24 bytes. The count sits last, at byte 20,
// which lets a timed record send the first 20 bytes ahead of it.
void EncodeCheckpointHead(const CheckpointHead& h, uint8_t* out) {
  Put32(out, checkpoint_off::kMagic, kCheckpointMagic);
  Put32(out, checkpoint_off::kHeadLength, h.head_length);
  Put32(out, checkpoint_off::kTime, h.time);
  Put32(out, checkpoint_off::kBaseBlock, h.base_block);
  Put32(out, checkpoint_off::kBaseOffset, h.base_offset);
  Put32(out, checkpoint_off::kCount, h.count);
}

// `in` must hold 24 bytes. A wrong magic leaves `out` untouched; a short head returns false with
// `out` already filled.
bool DecodeCheckpointHead(const uint8_t* in, CheckpointHead* out) {
  if (Get32(in, checkpoint_off::kMagic) != kCheckpointMagic) return false;
  out->head_length = Get32(in, checkpoint_off::kHeadLength);
  out->time = Get32(in, checkpoint_off::kTime);
  out->base_block = Get32(in, checkpoint_off::kBaseBlock);
  out->base_offset = Get32(in, checkpoint_off::kBaseOffset);
  out->count = Get32(in, checkpoint_off::kCount);
  // A head length of 23 is refused and 24 accepted; 32 is accepted too, with 8 extra bytes left
  // for the caller to skip.
  return out->head_length >= kCheckpointHeadBytes;
}

// Clearing first zeroes the unused bytes 12 to 15. The name length counts code units, so "a.txt"
// stores 5 while its name takes 10 bytes.
void EncodeNodeHeader(const NodeHeader& h, uint8_t* out) {
  std::memset(out, 0, kNodeHeaderBytes);
  Put8(out, node_off::kType, h.type);
  Put8(out, node_off::kAttributes, h.attributes);
  Put16(out, node_off::kNameLength, h.name_length);
  Put32(out, node_off::kModificationTime, h.modification_time);
  Put32(out, node_off::kCreationTime, h.creation_time);
  Put64(out, node_off::kSize, h.size);
}

// Checks nothing: an unknown type or a name longer than the item comes through as stored, so the
// caller compares them with the item's size.
void DecodeNodeHeader(const uint8_t* in, NodeHeader* out) {
  out->type = Get8(in, node_off::kType);
  out->attributes = Get8(in, node_off::kAttributes);
  out->name_length = Get16(in, node_off::kNameLength);
  out->modification_time = Get32(in, node_off::kModificationTime);
  out->creation_time = Get32(in, node_off::kCreationTime);
  out->size = Get64(in, node_off::kSize);
}

// The three fields fill the 16 bytes without a gap. A hole of 4096 zeros is stored as block 0,
// offset 0, length 4096; block 0 is free for this meaning because it holds the container header,
// never log data.
void EncodeFileRun(const FileRun& run, uint8_t* out) {
  Put32(out, 0, run.block);
  Put32(out, 4, run.offset);
  Put64(out, 8, run.length);
}

void DecodeFileRun(const uint8_t* in, FileRun* out) {
  out->block = Get32(in, 0);
  out->offset = Get32(in, 4);
  out->length = Get64(in, 8);
}

}  // namespace cofs
