// The records of the container file "compdata.bin", each laid out in bytes as the file holds
// them (little-endian, explicit offsets): the container header in block 0, the header of every
// log block, and what the log stream carries (checkpoint heads, item records, the items of the
// node store with their node header and file runs).
#pragma once

#include <cstdint>

namespace cofs {

inline constexpr uint32_t kContainerMagic = 0x464F4324;   // "$COF"
inline constexpr uint32_t kLogBlockMagic = 0x4C434A24;    // "$JCL"
inline constexpr uint32_t kCheckpointMagic = 0x52494424;  // "$DIR"

inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kReadVersion = 1;
inline constexpr uint32_t kWriteVersion = 1;

// ---- Container header (block 0; the rest of the block is zero) ----
inline constexpr uint32_t kContainerHeaderBytes = 128;
namespace container_off {
inline constexpr uint32_t kMagic = 0;
inline constexpr uint32_t kFormatVersion = 4;
inline constexpr uint32_t kReadVersion = 5;
inline constexpr uint32_t kWriteVersion = 6;
inline constexpr uint32_t kCompressed = 8;
inline constexpr uint32_t kChecksummed = 10;
inline constexpr uint32_t kMustBeZero = 15;
inline constexpr uint32_t kCreationTime = 32;
inline constexpr uint32_t kContainerId = 36;
inline constexpr uint32_t kLogHeaderLength = 60;
inline constexpr uint32_t kBlockSize = 120;
inline constexpr uint32_t kCrc = 124;  // CRC-32 of bytes 0 to 123
}  // namespace container_off
static_assert(container_off::kCrc + 4 == kContainerHeaderBytes);

struct ContainerHeader {
  uint8_t format_version = kFormatVersion;
  uint8_t read_version = kReadVersion;
  uint8_t write_version = kWriteVersion;
  uint8_t compressed = 1;
  uint8_t checksummed = 1;
  uint8_t must_be_zero = 0;
  uint32_t creation_time = 0;
  uint32_t container_id = 0;
  uint32_t log_header_length = 0;
  uint32_t block_size = 0;
};

enum class HeaderState {
  kValid,
  kNotContainer,  // no "$COF"
  kDamaged,       // CRC mismatch, or sizes no container can have
  kUnreadable,    // a newer format this version cannot read
};

// Writes the header and its CRC into the first 128 bytes of `block`.
void EncodeContainerHeader(const ContainerHeader& header, uint8_t* block);
// Reads and checks the first 128 bytes of a block of `block_size` bytes.
HeaderState DecodeContainerHeader(const uint8_t* block, uint32_t block_size, ContainerHeader* out);
// The header allows writing (its format is not newer than this version writes).
bool HeaderWritable(const ContainerHeader& header);

// ---- Log block header (the first 64 bytes of every block from 1 on) ----
inline constexpr uint32_t kLogHeaderBytes = 64;
inline constexpr uint32_t kNoTimedRecord = 0xFFFFFFFF;
namespace log_off {
inline constexpr uint32_t kMagic = 0;
inline constexpr uint32_t kContainerId = 4;
inline constexpr uint32_t kBlockNumber = 8;
inline constexpr uint32_t kCheckpointBlock = 12;
inline constexpr uint32_t kCheckpointOffset = 16;
inline constexpr uint32_t kStreamLength = 20;  // 0: the payload is stored as it is
inline constexpr uint32_t kTimedOffset = 24;
inline constexpr uint32_t kPayloadLength = 28;
inline constexpr uint32_t kStreamTotal = 40;
inline constexpr uint32_t kPayloadTotal = 48;
inline constexpr uint32_t kHeaderCrc = 56;  // CRC-32 of bytes 0 to 55
inline constexpr uint32_t kPayloadCrc = 60;
}  // namespace log_off
static_assert(log_off::kPayloadCrc + 4 == kLogHeaderBytes);

struct LogBlockHeader {
  uint32_t container_id = 0;
  uint32_t block_number = 0;
  uint32_t checkpoint_block = 0;
  uint32_t checkpoint_offset = 0;
  uint32_t stream_length = 0;
  uint32_t timed_offset = kNoTimedRecord;
  uint32_t payload_length = 0;
  uint64_t stream_total = 0;
  uint64_t payload_total = 0;
  uint32_t payload_crc = 0;
};

// Writes the 64 header bytes with the header CRC (the payload CRC as the record holds it).
void EncodeLogBlockHeader(const LogBlockHeader& header, uint8_t* block);
// Reads the header fields without checking them.
void DecodeLogBlockHeader(const uint8_t* block, LogBlockHeader* out);
bool LogBlockMagicOk(const uint8_t* block);
bool LogBlockHeaderCrcOk(const uint8_t* block);

// ---- Checkpoint head, in the log stream ----
inline constexpr uint32_t kCheckpointHeadBytes = 24;
// A timed record's head goes out in two parts: everything but its count, then the count.
inline constexpr uint32_t kTimedHeadBytes = 20;
namespace checkpoint_off {
inline constexpr uint32_t kMagic = 0;
inline constexpr uint32_t kHeadLength = 4;
inline constexpr uint32_t kTime = 8;
inline constexpr uint32_t kBaseBlock = 12;
inline constexpr uint32_t kBaseOffset = 16;
inline constexpr uint32_t kCount = 20;
}  // namespace checkpoint_off
static_assert(checkpoint_off::kCount + 4 == kCheckpointHeadBytes);

struct CheckpointHead {
  uint32_t head_length = kCheckpointHeadBytes;
  uint32_t time = 0;
  uint32_t base_block = 0;
  uint32_t base_offset = 0;
  uint32_t count = 0;
};

void EncodeCheckpointHead(const CheckpointHead& head, uint8_t* out);
// False for a wrong magic or a head shorter than 24 bytes (longer heads are read, their
// extra bytes skipped by the caller).
bool DecodeCheckpointHead(const uint8_t* in, CheckpointHead* out);

// ---- Item record {index, byte count}, then the item's bytes ----
inline constexpr uint32_t kItemRecordBytes = 8;
inline constexpr uint32_t kSkipRecord = 0xFFFFFFFF;  // {kSkipRecord, n}: n empty items follow

// ---- Node header: the first 24 bytes of every item, then the name and the tail ----
inline constexpr uint32_t kNodeHeaderBytes = 24;
inline constexpr uint8_t kTypeDirectory = 0;
inline constexpr uint8_t kTypeFile = 1;
namespace node_off {
inline constexpr uint32_t kType = 0;
inline constexpr uint32_t kAttributes = 1;
inline constexpr uint32_t kNameLength = 2;  // UTF-16 code units
inline constexpr uint32_t kModificationTime = 4;
inline constexpr uint32_t kCreationTime = 8;
inline constexpr uint32_t kSize = 16;
}  // namespace node_off
static_assert(node_off::kSize + 8 == kNodeHeaderBytes);

// Attribute bits of a node.
inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrHidden = 0x02;
inline constexpr uint8_t kAttrSystem = 0x04;
inline constexpr uint8_t kAttrDirectory = 0x10;  // reported, never stored
inline constexpr uint8_t kAttrArchive = 0x20;
inline constexpr uint8_t kStoredAttributes = 0x27;

struct NodeHeader {
  uint8_t type = kTypeFile;
  uint8_t attributes = 0;
  uint16_t name_length = 0;
  uint32_t modification_time = 0;
  uint32_t creation_time = 0;
  uint64_t size = 0;
};

void EncodeNodeHeader(const NodeHeader& header, uint8_t* out);
void DecodeNodeHeader(const uint8_t* in, NodeHeader* out);

// ---- File run: 16 bytes in a file item's tail ----
inline constexpr uint32_t kFileRunBytes = 16;
struct FileRun {
  uint32_t block = 0;   // log block where the run's bytes begin; 0: a hole (zeros)
  uint32_t offset = 0;  // stream offset within that block
  uint64_t length = 0;
};

void EncodeFileRun(const FileRun& run, uint8_t* out);
void DecodeFileRun(const uint8_t* in, FileRun* out);

// A stream location: a log block and an offset in its stream. Block 0 reads as zeros.
struct Location {
  uint32_t block = 0;
  uint32_t offset = 0;
};

}  // namespace cofs
