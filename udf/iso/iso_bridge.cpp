// The ISO 9660 bridge written at session close (see iso_bridge.h).
#include "udf/iso/iso_bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/core/bytes.h"
#include "udf/common/rtl.h"
#include "udf/common/trace.h"
#include "udf/iso/iso_records.h"

namespace udf::iso {
namespace {

// Progress units of the walk.
constexpr uint32_t kUnitsPerDirectoryStep = 5;
constexpr uint32_t kUnitsPerExtent = 5;
constexpr uint32_t kUnitsPerPause = 256;
// Length of the "~%04X" suffix of a shortened name.
constexpr size_t kSuffixBytes = 5;
// Characters of the name buffers: the longest node name and its terminator, with room.
constexpr uint32_t kNameChars = 257;
// Two 32-bit node ids: the directory at offset 0 and its parent at offset 4. Push and Pop must
// agree on this layout.
constexpr uint32_t kStackEntryBytes = 8;
constexpr uint32_t kNoResources = 2;
// The highest session start accepted, 0xFEFFFFFF. It keeps 0x1000000 block numbers free above the
// start, so that sums such as b + 13733, the end of the last piece with a gap in front, cannot
// wrap.
constexpr uint32_t kMaxSessionStart = 0xFFFFFFFFu - 0x1000000u;

// The 8-bit form of a name character: its low byte below 256, '_' for the rest (no code page
// holds them here).
char IsoByte(char16_t c) { return c < 256 ? static_cast<char>(c) : '_'; }

// Reports progress and pauses each time the walk's own count crosses a multiple of 256. The steps
// are 5 units, so the count rarely lands on a multiple: going from 255 to 260 changes the quotient
// from 0 to 1 and pauses once. Only `done` drives the pauses; `total` goes to the volume alone.
void AddWalkProgress(IsoBridgeVolume* volume, IsoWalk* walk, uint32_t done, uint32_t total) {
  volume->AddProgress(done, total);
  uint32_t before = walk->progress_done / kUnitsPerPause;
  walk->progress_done += done;
  if (walk->progress_done / kUnitsPerPause != before) volume->Pause();
}

bool Push(IsoWalk* walk, NodeId directory, NodeId parent) {
  uint8_t entry[kStackEntryBytes];
  platform::Put32(entry, 0, directory);
  platform::Put32(entry, 4, parent);
  return PagedBufferInsert(&walk->stack, PagedBufferLength(&walk->stack), entry,
                           kStackEntryBytes) == 1;
}

// Takes the last pair pushed, so the walk goes depth first. False means either a short stack or a
// failed read or delete. DrainIsoStack calls this only while the stack holds bytes, so there a
// false result is an error and not the normal end.
bool Pop(IsoWalk* walk, NodeId* directory, NodeId* parent) {
  uint32_t length = PagedBufferLength(&walk->stack);
  if (length < kStackEntryBytes) return false;
  uint8_t entry[kStackEntryBytes];
  if (!PagedBufferRead(&walk->stack, length - kStackEntryBytes, entry, kStackEntryBytes) ||
      !PagedBufferDelete(&walk->stack, length - kStackEntryBytes, kStackEntryBytes)) {
    return false;
  }
  *directory = platform::Get32(entry, 0);
  *parent = platform::Get32(entry, 4);
  return true;
}

// The entries of one file: one per extent, or one of location 0 and size 0 for an empty file.
// False when the file cannot be described (*left_out set) or its extent list cannot be read.
bool FileEntries(IsoBridgeVolume* volume, NodeId file, const IsoEntry& base,
                 std::vector<IsoEntry>* entries, bool* left_out) {
  UdfNamespace* ns = volume->Namespace();
  FileHandle handle;
  if (!ns->FileHandleOpen(file, &handle)) return false;
  bool ok = true;
  uint32_t count = ns->FileHandleExtentCount(&handle);
  // Failures leave the loop through `ok` instead of returning, because the handle opened above has
  // to be closed on every path. Entries gathered before a failure stay in `entries`, and the
  // caller must ignore them.
  for (uint32_t i = 0; i < count && ok; ++i) {
    UDF_EXTENT extent;
    if (!ns->FileHandleGetExtent(&handle, i, &extent)) {
      ok = false;
      break;
    }
    // Extents of length 0 get no entry, so a file made up only of these ends as the single empty
    // entry below.
    if (extent.Length() == 0) continue;
    // Each extent starts as a copy of `base`, so all entries of one file share name, parent, time
    // and flags and differ in block and size.
    IsoEntry e = base;
    e.size = extent.Length();
    if (extent.IsEmbedded()) {
      // Data kept inside the file entry has no block of its own to point at.
      *left_out = true;
      ok = false;
    } else if (extent.Type() == kExtentAllocated || extent.Type() == kExtentUnallocated) {
      // There is no recorded data to point at, so the entry carries its size with key 0 and the
      // mark that makes the extent read as zeros.
      e.key = 0;
      e.unrecorded = 1;
    } else if (extent.Type() == kExtentRecorded) {
      std::optional<uint32_t> block = volume->ExtentBlock(extent);
      if (!block) ok = false;
      else e.key = *block;
    } else {
      ok = false;
    }
    if (ok) entries->push_back(e);
  }
  ns->FileHandleClose(&handle, kKeepState);
  if (!ok) return false;
  if (entries->empty()) entries->push_back(base);  // location 0, size 0
  // Set after the loop because trailing extents may have been skipped: the last entry kept closes
  // the file, not the last extent counted.
  entries->back().last_extent = 1;
  return true;
}

}  // namespace

int MakeIsoName(char out[32], const char16_t* name, NodeId node) {
  size_t length = name ? Wcslen(name) : 0;
  // The extension: after the last dot, when that dot is neither the first nor the last character.
  size_t base_length = length;
  size_t dot = length;
  // Only the last dot is looked at. "a.tar.gz" gives the extension ".gz", while ".profile" and
  // "a.b." have none and the whole name is the base.
  for (size_t i = length; i-- > 0;) {
    if (name[i] == u'.') {
      if (i != 0 && i + 1 != length) dot = i;
      break;
    }
  }
  std::string extension;
  if (dot != length) {
    base_length = dot;
    extension.push_back('.');
    for (size_t i = dot + 1; i < length; ++i) extension.push_back(IsoByte(name[i]));
  }
  size_t x = extension.size();
  std::string base;
  // Collecting stops once base and extension together reach the limit of 30, so a longer base is
  // never copied in full. A name of exactly 30 characters also reaches the limit and is shortened
  // below.
  for (size_t i = 0; i < base_length && x + base.size() < kIsoNameMax; ++i)
    base.push_back(IsoByte(name[i]));
  std::string result;
  if (x + base.size() >= kIsoNameMax) {
    // Too long: the extension stays (its last bytes, at most 25 with the dot), the base gives
    // way to the suffix.
    size_t room = kIsoNameMax - kSuffixBytes;
    if (extension.size() > room) extension = "." + extension.substr(extension.size() - room + 1);
    // With ".txt", 25 - 4 leaves 21 base characters. "A file name well beyond thirty bytes.txt" as
    // node 0x12 becomes "A file name well beyo~0012.txt", exactly 30 bytes. An extension that
    // fills all 25 bytes leaves no base, and the name starts with the suffix.
    base.resize(std::min(base.size(), room - extension.size()));
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "~%04X", static_cast<unsigned>(node & 0xFFFF));
    result = base + suffix + extension;
  } else {
    result = base + extension;
  }
  if (result.size() > kIsoNameMax) result.resize(kIsoNameMax);
  std::memcpy(out, result.data(), result.size());
  out[result.size()] = 0;
  return result.empty() ? 0 : 1;
}

// Returns 0 only for failures that must stop the whole bridge; a directory or file that is merely
// left out still gives 1. Subdirectories are pushed and not entered, so the depth of the tree
// costs no call stack, and a directory's own entry is added before those of anything below it.
int AddDirectoryToIso(IsoBridgeVolume* volume, IsoImage* image, NodeId directory, NodeId parent,
                      IsoWalk* walk) try {
  UdfNamespace* ns = volume->Namespace();
  AddWalkProgress(volume, walk, kUnitsPerDirectoryStep, 0);
  std::u16string name(kNameChars, u'\0');
  NodeInfo info;
  if (!ns->NamespaceGetInfo(directory, name.data(), kNameChars, nullptr, &info, true) ||
      info.kind != kNodeDirectory) {
    return 0;
  }
  // The directory's name has to be used here, since the loop over the children reuses the same
  // buffer.
  if (directory != ns->NamespaceRoot()) {
    IsoEntry entry{};
    if (!MakeIsoName(entry.name, name.c_str(), directory)) return 1;
    entry.flags = kIsoEntryDirectory;
    entry.time = info.modification_time;
    entry.parent_key = parent;
    // A directory's key is its node id, which its children give as their parent key. A file's key
    // is a medium block.
    entry.key = directory;
    if (!image->IsoAddEntry(entry)) return 0;
  }
  uint32_t children = ns->NodeChildCount(directory);
  for (uint32_t slot = 0; slot < children; ++slot) {
    NodeId child = 0;
    NodeInfo child_info;
    if (!ns->NamespaceGetChildInfo(directory, slot, name.data(), kNameChars, nullptr,
                                   &child_info, true, &child)) {
      return 0;
    }
    if (child == 0 || child == ns->NamespaceRoot()) continue;  // a hole
    if (child_info.kind == kNodeDirectory) {
      // Marked when pushed, not when popped, so a directory named twice is on the stack once. The
      // root is marked before the walk begins.
      if (!walk->seen.insert(child).second) {
        DiagPrintf(volume->TraceWindow(), " ISO bridge: directory %u met twice\n", child);
        continue;
      }
      if (!Push(walk, child, directory)) return 0;
      continue;
    }
    IsoEntry base{};
    if (!MakeIsoName(base.name, name.c_str(), child)) continue;
    base.flags = (child_info.attributes & kAttrHidden) ? kIsoEntryHidden : 0;
    base.time = child_info.modification_time;
    base.parent_key = directory;
    std::vector<IsoEntry> entries;
    bool left_out = false;
    if (!FileEntries(volume, child, base, &entries, &left_out)) {
      // Only embedded data lets the walk go on without the file. An extent list that cannot be
      // read or mapped fails the bridge.
      if (!left_out) return 0;
      ++walk->left_out;
      DiagPrintf(volume->TraceWindow(), " ISO bridge: file %u has no blocks of its own\n", child);
      continue;
    }
    for (const IsoEntry& e : entries) {
      if (!image->IsoAddEntry(e)) return 0;
      AddWalkProgress(volume, walk, kUnitsPerExtent, kUnitsPerExtent);
    }
  }
  AddWalkProgress(volume, walk, kUnitsPerDirectoryStep, 0);
  return 1;
} catch (const std::bad_alloc&) {
  volume->ReportException(kNoResources);
  return 0;
}

int DrainIsoStack(IsoBridgeVolume* volume, IsoImage* image, IsoWalk* walk) {
  NodeId directory, parent;
  while (PagedBufferLength(&walk->stack) != 0) {
    if (!Pop(walk, &directory, &parent)) return 0;
    if (!AddDirectoryToIso(volume, image, directory, parent, walk)) return 0;
  }
  return 1;
}

// Relative to the start, stage 0 fills 0 to 239, stage 1 fills 257 to 480 and stage 2 fills 513 to
// 992. Stage 3 begins at 490 * 2 + 23 = 1003, ten blocks after stage 2 ends, and each later stage
// up to 28 lies 490 further on. From stage 29 the pieces of 512 blocks follow each other directly.
BridgePiece BridgePieceAt(uint32_t session_start, uint32_t stage, uint32_t previous_end) {
  const uint32_t b = session_start;
  if (stage == 0) return {b, kBridgeFirstPieceBlocks, false, false};
  if (stage == 1) return {b + kBridgeFirstAnchor + 1, 224, true, true};
  if (stage == 2) return {b + kBridgeSecondAnchor + 1, 480, true, true};
  if (stage <= kBridgeGapCount + 2) {
    return {b + kBridgeGapInterval * (stage - 1) + 23, 480, false, true};
  }
  return {previous_end, kBridgeLastPieceBlocks, false, false};
}

std::vector<std::pair<uint32_t, uint32_t>> BridgeGaps(uint32_t session_start) {
  std::vector<std::pair<uint32_t, uint32_t>> gaps;
  uint32_t end = session_start + kBridgeFirstPieceBlocks;
  for (uint32_t stage = 1; stage <= kBridgeGapCount + 2; ++stage) {
    BridgePiece piece = BridgePieceAt(session_start, stage, end);
    // The count includes the fixed anchor: the first gap is 17 blocks at +240 (16 filler copies
    // and the anchor at +256), the second 32 blocks at +481, and the other 26 are ten blocks each.
    gaps.emplace_back(end, piece.first - end);
    end = piece.first + piece.count;
  }
  return gaps;
}

namespace {

// Writes the image's stream piece by piece (see the header).
bool WriteStream(IsoBridgeVolume* volume, IsoImage* image, uint8_t* buffer) {
  const uint32_t b = volume->SessionStart();
  const uint32_t bs = kIsoBlockSize;
  bool ended = false;
  bool restart = true;
  uint32_t previous_end = b;
  for (uint32_t stage = 0;; ++stage) {
    uint32_t n = b;
    // Stage 0 relies on the caller having made the session start the next writable block. Later
    // stages ask, and also learn here whether an earlier write of the stream failed.
    if (stage > 0 && !volume->StreamAppendAddress(&n)) return false;
    BridgePiece piece = BridgePieceAt(b, stage, previous_end);
    if (stage > 0) {
      // Anchor copies from the next writable block up to the piece; that block must lie between
      // the last piece's end and the piece, or the image's blocks would be misplaced.
      uint32_t gap_end = piece.first - (piece.anchor ? 1 : 0);
      if (n < previous_end || n > gap_end) {
        DiagPrintf(volume->TraceWindow(), " ISO bridge: next writable %u outside %u..%u\n", n,
                   previous_end, gap_end);
        return false;
      }
      if (n < gap_end && !volume->WriteAnchors(n, gap_end - n, false)) return false;
      if (piece.anchor && !volume->WriteAnchors(gap_end, 1, true)) return false;
      // Reached when the image ended in stage 0 or 1: the anchor at +512 has just been written,
      // and no piece is needed behind it. An image that ends later returns at the bottom of the
      // loop.
      if (ended && stage >= 2) return true;
    }
    uint32_t filled = 0;
    while (filled < piece.count) {
      uint32_t blocks = std::min(kBridgeTransferBlocks, piece.count - filled);
      uint32_t length = 0;
      if (!ended) {
        length = blocks * bs;
        // A short last read is written as whole blocks, so the bytes behind its end must be zero
        // and not left over from the previous transfer.
        std::memset(buffer, 0, length);
        if (!image->IsoRead(buffer, &length, restart ? 1 : 0)) return false;
        restart = false;
        if (length < blocks * bs) ended = true;
      }
      if (length == 0) {
        // The image has ended: the rest of the piece holds anchor copies.
        if (!volume->WriteAnchors(piece.first + filled, piece.count - filled, false)) return false;
        volume->AddWrittenBlocks(piece.count - filled);
        filled = piece.count;
        break;
      }
      uint32_t written = (length + bs - 1) / bs;
      if (!volume->WriteBridgeBlocks(piece.first + filled, written, buffer)) return false;
      volume->AddWrittenBlocks(written);
      filled += written;
    }
    previous_end = piece.first + piece.count;
    // An image that ends exactly on a piece's last block gives no short read, so its size is
    // checked as well.
    if (previous_end >= image->VolumeSpaceSize()) ended = true;
    if (ended && stage >= 2) return true;
  }
}

}  // namespace

int WriteIsoBridge(IsoBridgeVolume* volume) try {
  UdfNamespace* ns = volume->Namespace();
  const uint32_t b = volume->SessionStart();
  // Room for every piece and gap in block numbers.
  if (b > kMaxSessionStart) return 0;
  IsoImage image;
  std::u16string label(kNameChars, u'\0');
  NodeInfo root;
  if (!ns->NamespaceGetInfo(ns->NamespaceRoot(), label.data(), kNameChars, nullptr, &root,
                            false) ||
      !image.IsoInit(b, root.modification_time, ns->NamespaceRoot())) {
    return 0;
  }
  std::string id;
  for (const char16_t* c = label.c_str(); *c; ++c) id.push_back(IsoByte(*c));
  if (!image.IsoSetVolumeId(id.c_str())) return 0;
  // The ranges must be known before the image is read. They come from the same BridgePieceAt that
  // places the writes, which keeps the block numbers inside the image equal to the blocks on the
  // medium.
  for (auto [first, count] : BridgeGaps(b))
    if (!image.IsoAddExcludedRange(first, count)) return 0;

  int ok;
  {
    // The scope releases the stack and the set of seen directories before the transfer buffer is
    // allocated.
    IsoWalk walk;
    walk.seen.insert(ns->NamespaceRoot());
    ok = AddDirectoryToIso(volume, &image, ns->NamespaceRoot(), ns->NamespaceRoot(), &walk) &&
         DrainIsoStack(volume, &image, &walk);
    if (walk.left_out) {
      DiagPrintf(volume->TraceWindow(), " ISO bridge: %u files left out\n", walk.left_out);
    }
  }
  if (ok) {
    std::unique_ptr<uint8_t, void (*)(void*)> buffer(
        static_cast<uint8_t*>(Malloc(kBridgeTransferBlocks * kIsoBlockSize)), &Free);
    if (!buffer) {
      volume->ReportException(kNoResources);
      ok = 0;
    } else {
      ok = WriteStream(volume, &image, buffer.get()) ? 1 : 0;
    }
  }
  uint32_t next = 0;
  // Runs after a failed walk or stream too, so that pending blocks are pushed and the formatter's
  // next writable block matches the drive before the close goes on. A failure here also fails a
  // bridge that was otherwise written.
  if (!volume->SyncAppendAddress(&next)) ok = 0;
  DiagPrintf(volume->TraceWindow(), " WriteIsoBridge: %u %d\n", b, ok);
  return ok;
} catch (const std::bad_alloc&) {
  volume->ReportException(kNoResources);
  return 0;
}

}  // namespace udf::iso
