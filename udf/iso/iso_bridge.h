// The ISO 9660 bridge: when a write-once disc is closed with a bridge, the append-only formatter
// writes, as the first data of a new session, an ISO 9660 view of the volume's whole name tree,
// so that drives and systems without UDF see every directory and file. The name tree is walked
// into an IsoImage; the image's stream is then written from the session start in pieces that
// leave room for the anchors the new UDF session needs at +256 and +512 and for the ten-block
// gaps of anchor copies the formatter keeps every 490 blocks. Pieces, gaps and anchors are one
// write stream without a break: a recorder that ends each stream with link blocks would
// otherwise push the anchors off their fixed blocks. File records point at the data
// blocks the UDF volume already holds; extents that were sized but never written read as zeros.
//
// The bridge reaches the formatter only through IsoBridgeVolume, so that it can be run (and
// tested) over any name tree and block store.
//
// Locking: the caller holds the formatter's volume lock for the whole of WriteIsoBridge. The
// walk takes the name tree's lock for each node it reads and holds it while a file's extent list
// is open (through the file handle).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "udf/common/namespace.h"
#include "udf/common/paged.h"
#include "udf/iso/iso_image.h"

namespace udf::iso {

// Blocks from the session start.
inline constexpr uint32_t kBridgeFirstPieceBlocks = 240;
inline constexpr uint32_t kBridgeFirstAnchor = 256;
inline constexpr uint32_t kBridgeSecondAnchor = 512;
// After the second anchor the formatter keeps ten blocks of anchor copies every 490 blocks,
// 26 times; from then on the bridge is written without gaps.
inline constexpr uint32_t kBridgeGapInterval = 490;
inline constexpr uint32_t kBridgeGapBlocks = 10;
inline constexpr uint32_t kBridgeGapCount = 26;
inline constexpr uint32_t kBridgeTransferBlocks = 32;
inline constexpr uint32_t kBridgeLastPieceBlocks = 512;

// What the append-only formatter provides to the bridge. Writes go to absolute blocks of the
// medium, always at the formatter's next writable block.
class IsoBridgeVolume {
 public:
  virtual ~IsoBridgeVolume() = default;
  virtual UdfNamespace* Namespace() = 0;
  // The first block of the session the bridge opens.
  virtual uint32_t SessionStart() = 0;
  // The medium block where a recorded file extent starts; empty when it cannot be mapped.
  virtual std::optional<uint32_t> ExtentBlock(const UDF_EXTENT& extent) = 0;
  // Writes `count` blocks of the ISO 9660 structures at `block`.
  virtual bool WriteBridgeBlocks(uint32_t block, uint32_t count, const uint8_t* data) = 0;
  // Writes anchor copies at `block`: `fixed` for the anchor the session needs where it stands
  // (+256, +512), otherwise filler copies.
  virtual bool WriteAnchors(uint32_t block, uint32_t count, bool fixed) = 0;
  // Adopts the drive's append address; gives the formatter's next writable block. Ends the
  // write stream: pending blocks go to the medium, and a recorder may leave link blocks after
  // them.
  virtual bool SyncAppendAddress(uint32_t* next_writable) = 0;
  // The formatter's next writable block while the bridge's write stream stays open: nothing is
  // pushed and the drive is not asked, so no stream end (and no link block) falls between the
  // pieces and the anchors they leave room for. False when a write of the stream has already
  // failed.
  virtual bool StreamAppendAddress(uint32_t* next_writable) = 0;
  // Progress of the close: units done and units of the whole operation. Block writes are
  // reported apart, so that the formatter can keep them below the share of the drive's close.
  virtual void AddProgress(uint32_t /*done*/, uint32_t /*total*/) {}
  virtual void AddWrittenBlocks(uint32_t /*blocks*/) {}
  // Called every 256 units of the walk, so that other threads can run during long walks.
  virtual void Pause() {}
  // Sets the operation's first error.
  virtual void ReportException(uint32_t /*code*/) {}
  virtual DiagWindow TraceWindow() { return 0; }
};

// The directory walk: a stack of {directory, parent} pairs in a paged buffer, pushed and popped
// at its end, and the directories already taken into the walk (a damaged tree that names a
// directory twice, or an ancestor as a child, cannot make the walk loop).
struct IsoWalk {
  PagedBuffer stack{};
  std::unordered_set<NodeId> seen;
  uint32_t progress_done = 0;  // units of the walk, for the pauses
  uint32_t left_out = 0;       // files the ISO view cannot describe (data embedded in the entry)

  IsoWalk() { PagedBufferInit(&stack); }
  ~IsoWalk() { PagedBufferDestroy(&stack); }
  IsoWalk(const IsoWalk&) = delete;
  IsoWalk& operator=(const IsoWalk&) = delete;
};

// The ISO name of a node: at most 30 bytes, written into the 32-byte `out` that the caller
// zero-filled. Names that do not fit keep their extension and get "~" and four hex digits of
// the node id. Characters without an 8-bit form become '_'. 1 when the name is not empty.
int MakeIsoName(char out[32], const char16_t* name, NodeId node);

// Adds a directory (unless it is the root) and its files to the image, and pushes its
// subdirectories on the walk's stack. A directory whose name converts to nothing is left out
// with everything below it.
int AddDirectoryToIso(IsoBridgeVolume* volume, IsoImage* image, NodeId directory, NodeId parent,
                      IsoWalk* walk);
// Takes directories off the stack until it is empty or one fails.
int DrainIsoStack(IsoBridgeVolume* volume, IsoImage* image, IsoWalk* walk);

// One piece of the bridge: the blocks the stream fills, and the anchor copies written in front
// of it (from the formatter's next writable block up to the piece, the last one the fixed anchor
// when `anchor` is set).
struct BridgePiece {
  uint32_t first = 0;
  uint32_t count = 0;
  bool anchor = false;
  bool has_gap = false;
};
// The piece of `stage` for a session starting at `session_start`; after the last gap a piece
// follows the previous one (which ended at `previous_end`). The image excludes exactly the gaps
// in front of these pieces.
BridgePiece BridgePieceAt(uint32_t session_start, uint32_t stage, uint32_t previous_end);
// The gaps in front of the pieces, as {first block, count}.
std::vector<std::pair<uint32_t, uint32_t>> BridgeGaps(uint32_t session_start);

// Writes the ISO 9660 view of the volume's name tree from the session start. Called by the
// session close with the volume lock held, after the session just written has been closed and
// the drive's append address made the session start and the next writable block. 1 when the
// whole bridge (with the anchors at +256 and +512) is on the medium.
int WriteIsoBridge(IsoBridgeVolume* volume);

}  // namespace udf::iso
