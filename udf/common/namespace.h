// UdfNamespace: the in-memory name tree of one mounted UDF volume, with the per-file extent
// lists that hang off its file nodes.
//
// Nodes are records of a PagedRecordStore (the root is node 0, its name the volume label):
// a fixed header, the UTF-16 name, an optional 8-bit name, then the payload (a directory's u32
// child slots, 0 for a hole). A NameIndex finds children by name; a list of changed nodes,
// deepest first, tells the commit what to write. Each node's extent list is one record in each
// of two further stores: the mapping of file offsets to extents, and the blocks of the file's
// allocation extent descriptors.
//
// Locking: one recursive lock per namespace guards all of it (nodes, index, dirty list, extent
// lists). Every public operation takes it; the Node* operations below "internal" expect it
// held. A FileHandle holds it from FileHandleOpen to FileHandleClose. Nothing here is shared
// between namespaces: two volumes mounted at once have separate names, stores and locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "udf/common/paged.h"
#include "udf/common/paths.h"
#include "udf/common/primitives.h"
#include "udf/common/rtl.h"
#include "udf/common/sorted.h"
#include "udf/common/trace.h"

namespace udf {

using NodeId = uint32_t;

// Operation results the namespace reports through its owner.
inline constexpr uint32_t kResultNoResources = 2;
inline constexpr uint32_t kResultMediaFull = 4;
inline constexpr uint32_t kResultMediaDamaged = 10;  // a node's entry cannot be read
inline constexpr uint32_t kResultNameTooLong = 12;

enum NodeKind : uint8_t { kNodeDirectory = 0, kNodeFile = 1 };
enum NodeState : uint32_t { NODE_UNLOADED = 0, NODE_LOADED = 1, NODE_DIRTY = 2 };
inline constexpr uint32_t kKeepState = 0x7fff;

inline constexpr uint8_t kAttrReadOnly = 0x01;
inline constexpr uint8_t kAttrHidden = 0x02;
inline constexpr uint8_t kAttrSystem = 0x04;
inline constexpr uint8_t kAttrArchive = 0x20;
inline constexpr uint8_t kAttrUserMask = 0x27;
inline constexpr uint8_t kAttrNonAllocatable = 0x80;

inline constexpr uint32_t kMaxNodeName = 254;

// Whether a name fits a file identifier: at most 254 characters of 8 bits, or 127 when it needs
// 16-bit characters.
bool NameFitsIdentifier(const char16_t* name);
inline constexpr uint32_t kMaxAnsiName = 12;
inline constexpr uint64_t kUnknownUniqueId = ~0ull;
inline constexpr uint32_t kMaxTreeDepth = 256;  // directory levels walked from a medium

// The node header as it is kept in the node store.
struct UDF_NODE {
  uint8_t kind = kNodeFile;
  uint8_t attributes = 0;
  uint8_t name_length = 0;       // UTF-16 characters
  uint8_t ansi_name_length = 0;  // bytes of the 8-bit name after the UTF-16 one (0 to 12)
  uint32_t modification_time = 0;
  uint32_t creation_time = 0;
  uint32_t reserved = 0;
  uint64_t information_length = 0;
  uint64_t unique_id = 0;
  UDF_EXTENT icb;
  UDF_EXTENT second;
  uint32_t state = NODE_UNLOADED;
  uint32_t extent_list = 0;
  NodeId parent = 0;
  uint32_t depth = 0;
};
inline constexpr uint32_t kNodeHeaderSize = 72;
void EncodeNodeHeader(const UDF_NODE& node, uint8_t* out);
void DecodeNodeHeader(const uint8_t* in, UDF_NODE* node);

// Header of a file's extent list, kept at the start of its record.
struct ExtentListHeader {
  uint32_t cached = 0;      // entry found last
  uint32_t count = 0;       // entries
  uint64_t total = 0;       // sum of the entries' lengths
  uint32_t last_known = 0;  // last entry whose file offset is known (entry 0 starts at 0)
};
inline constexpr uint32_t kExtentListHeaderSize = 20;

struct FILE_EXTENT_ENTRY {
  UDF_EXTENT extent;
  uint64_t offset = 0;  // file offset of the first byte (valid up to the last-known entry)
};
inline constexpr uint32_t kFileExtentEntrySize = 20;

struct FileHandle {
  NodeId node = ~0u;
  uint32_t list = ~0u;
  uint32_t current = 0;
  uint32_t aed_count = 0;
  ExtentListHeader header;
  bool IsOpen() const { return node != ~0u; }
};

// Where the formatters differ in what they keep in the tree and the lists.
struct NamespacePolicy {
  // Short names generated as 8.3 names with a numeric tail (append-only formatter), or the
  // node's 8-bit name widened (rewritable formatter).
  bool generated_short_names = true;
  // SetFileLength reserves the blocks of new unrecorded extents and releases those it drops
  // (append-only formatter); otherwise it hands dropped extents back to the caller.
  bool reserve_on_length_change = true;
  // FileReplaceRange needs block-aligned offsets and whole blocks except at the file's end, and
  // overwrites an in-memory entry in place (rewritable formatter).
  bool strict_replace = false;
};

struct NodeInfo {
  uint8_t kind = 0;
  uint8_t attributes = 0;
  uint32_t creation_time = 0;
  uint32_t modification_time = 0;
  uint64_t size = 0;
  uint64_t unique_id = 0;
  UDF_EXTENT second;
};

// What the formatter volume that owns a namespace provides to it.
class NamespaceOwner {
 public:
  virtual ~NamespaceOwner() = default;
  virtual DiagWindow TraceWindow() { return 0; }
  // Sets the operation's first error (the host's ReportException by default).
  virtual void ReportException(uint32_t code);
  // The drive now has unwritten changes (the dirty list was empty before).
  virtual void StatusChange() {}
  // Reads a node's file entry (and, for a directory, creates its children). The node is in
  // state NODE_UNLOADED; a successful load leaves it NODE_LOADED.
  virtual bool LoadNode(NodeId /*node*/, const UDF_EXTENT& /*icb*/) { return false; }
  // Blocks the node's on-disc form needs.
  virtual uint32_t NodeWriteBlocks(NodeId /*node*/) { return 0; }
  // Changes the blocks reserved for a dirty node by delta; false when refused.
  virtual bool ChangeNodeReservation(NodeId /*node*/, int64_t /*delta_blocks*/) { return true; }
  // Space for file data promised to unrecorded extents; false (after reporting) when refused.
  virtual bool ReserveData(uint64_t /*blocks*/) { return true; }
  virtual void ReleaseData(uint64_t /*blocks*/) {}
  virtual void NonAllocatableNode(NodeId /*node*/) {}
  virtual void LabelChanged() {}
  // The children of a directory as the owner may count them: `child` has entered `directory`
  // under its present name, or is about to leave it with its name still there; a directory
  // forgotten (a failed rename, a discarded node, a cleared namespace) is counted afresh when
  // asked. A rename takes its node out under the old name and adds it back under the new one.
  virtual void ChildAdded(NodeId /*directory*/, NodeId /*child*/) {}
  virtual void ChildRemoved(NodeId /*directory*/, NodeId /*child*/) {}
  virtual void ForgetDirectory(NodeId /*directory*/) {}
  virtual void ForgetDirectories() {}
  virtual bool AbortRequested() { return false; }
  // The host's 8.3 name services: flags (bit 1: the long name is not a legal 8.3 name); `out`
  // has room for 13 characters.
  virtual uint32_t MakeShortName(char16_t* out, const char16_t* long_name);
  virtual void ApplyShortNameTail(char16_t* name, uint32_t number);
};

class UdfNamespace : public NodeNameSource {
 public:
  // The node store belongs to the volume object; it must outlive the namespace.
  UdfNamespace(NamespaceOwner* owner, PagedRecordStore* node_store, NamespacePolicy policy = {});
  ~UdfNamespace() override;
  UdfNamespace(const UdfNamespace&) = delete;
  UdfNamespace& operator=(const UdfNamespace&) = delete;

  int NamespaceClear(uint32_t block_size);
  // Creates the root directory (node 0) of a cleared namespace; its name is the volume label.
  int NamespaceCreateRoot(const char16_t* label, uint32_t state, const UDF_EXTENT& icb,
                          uint32_t time);
  void NamespaceLock();
  // Releases the lock; when the outermost hold ends and the dirty list became non-empty under
  // it, tells the owner (StatusChange) after the lock is released.
  void NamespaceUnlock();
  bool NamespaceLockHeld() { return lock_.HeldByCaller(); }
  NodeId NamespaceRoot() const { return 0; }
  uint32_t BlockSize() const { return block_size_; }
  const NamespacePolicy& Policy() const { return policy_; }
  NamespaceOwner* Owner() const { return owner_; }

  // ---- Internal node operations (lock held) ----
  bool NamespaceAddNode(NodeId* node);
  int NodeReadHeader(NodeId node, UDF_NODE* header, uint32_t* payload_length, bool load);
  void NodeDiscard(NodeId node);
  int NodeGetChild(NodeId directory, uint32_t index, NodeId* child);
  int NodeGetChildAt(NodeId directory, uint32_t index, NodeId* child);
  uint32_t NodeChildCount(NodeId directory);
  int NodeGetParent(NodeId node, NodeId* parent);
  int NodeGetKind(NodeId node, uint8_t* kind);
  int NodeLookupChild(NodeId directory, const char16_t* name, NodeId* child, UDF_NODE* header);
  // Resolves a path from the root; fails when a node on the way equals stop_node.
  int ResolvePath(PathComponents path, UDF_NODE* header, uint32_t* payload_length, NodeId* node,
                  NodeId* parent, NodeId stop_node = ~0u);
  // Resolves the folder that holds the last name of `path`; fails when it is not a directory.
  int ResolveParentDirectory(PathComponents path, NodeId* parent);
  int NameIsFree(NodeId directory, const char16_t* name, bool load, uint32_t* depth,
                 NodeId* holder = nullptr);
  int NodeWriteHeaderAndName(NodeId node, UDF_NODE* header, const char16_t* name,
                             bool* out_of_memory);
  int NodeAddChild(NodeId directory, NodeId child, bool mark, bool index = true);
  int NodeRemoveChild(NodeId directory, NodeId child);
  int NodeCreate(NodeId parent, const char16_t* name, uint8_t kind, uint8_t attributes,
                 uint32_t modification_time, uint32_t creation_time, uint64_t size,
                 uint64_t unique_id, const UDF_EXTENT& icb, UDF_NODE* header, NodeId* node,
                 bool* failure, bool is_new, bool check);
  void NodeGetNames(NodeId node, const UDF_NODE& header, char16_t* long_name, uint32_t count,
                    char16_t* short_name);
  // Copies the node's UTF-16 name (or its widened 8-bit name) into out[0..count-1].
  uint32_t NodeCopyName(NodeId node, const UDF_NODE& header, char16_t* out, uint32_t count);

  // ---- Operations of the formatter's file operations (each takes the lock) ----
  int NamespaceCreate(PathComponents path, uint8_t kind, uint8_t attributes,
                      uint32_t modification_time, uint32_t creation_time, uint64_t size,
                      uint64_t unique_id, const UDF_EXTENT& icb, NodeId* node, bool* failure,
                      bool is_new);
  int NamespaceCreateChild(NodeId parent, const char16_t* name, uint8_t kind, uint8_t attributes,
                           uint32_t modification_time, uint32_t creation_time, uint64_t size,
                           uint64_t unique_id, const UDF_EXTENT& icb, UDF_NODE* header,
                           NodeId* node, bool* failure);
  int NodeDelete(NodeId node);
  int NamespaceDeletePath(PathComponents path);
  int NamespaceRename(PathComponents new_path, PathComponents old_path, bool* out_of_memory);
  // Whether the last name of `path` fits a file identifier (NameFitsIdentifier); when it does
  // not, reports the name too long. The file operations ask before they take anything for a
  // new entry, so that a refused name changes nothing on the volume.
  bool NamespaceNameFits(PathComponents path);
  // Whether the folder that would hold the last name of `path` exists: asked, like the name's
  // fit, before a new entry takes anything, so that a path not found changes nothing either.
  bool NamespaceParentIsDirectory(PathComponents path);
  int NamespaceResolve(PathComponents path, NodeId* node);
  using WalkCallback = int (*)(const char16_t* name, uint32_t zero, void* user);
  int NamespaceWalkPath(PathComponents path, WalkCallback callback, void* user);
  int NamespaceGetInfoByPath(PathComponents path, char16_t* long_name, uint32_t count,
                             char16_t* short_name, NodeInfo* info, bool want_unique_id,
                             NodeId* node);
  int NamespaceGetInfo(NodeId node, char16_t* long_name, uint32_t count, char16_t* short_name,
                       NodeInfo* info, bool want_unique_id);
  // 1 with *child 0 and cleared outputs for a hole, 0 past the last slot.
  int NamespaceGetChildInfo(NodeId directory, uint32_t index, char16_t* long_name,
                            uint32_t count, char16_t* short_name, NodeInfo* info,
                            bool want_unique_id, NodeId* child);
  int NamespaceSetAttributes(PathComponents path, uint8_t keep_mask, uint8_t set_bits,
                             const uint32_t* creation_time, const uint32_t* modification_time);
  int SetNodeInfo(NodeId node, uint8_t keep_mask, uint8_t set_bits, const uint32_t* creation_time,
                  const uint32_t* modification_time, const uint64_t* size,
                  const uint64_t* unique_id, const UDF_EXTENT* second, bool mark);
  int SetNodeState(NodeId node, uint32_t state);
  int NodeGetIcb(NodeId node, UDF_EXTENT* icb, uint32_t* depth, uint8_t* kind);
  int NodeSetIcb(NodeId node, const UDF_EXTENT& icb);
  uint32_t NodeNameLength(NodeId node, uint8_t* kind);
  void GetNodeNameCopy(NodeId node, char16_t* buffer, uint32_t count);
  int SetVolumeLabel(const char16_t* label);
  // Reads the node and, for a directory, every node below it (bounded depth; stops when the
  // owner asks for an abort).
  int NamespaceLoadTree(NodeId node);

  // ---- Dirty-node list (each takes the lock) ----
  int MarkNodeDirty(NodeId node, uint32_t depth);
  int UnmarkNodeDirty(NodeId node);
  int PopDirtyNode(NodeId* node, uint32_t* blocks);
  int NamespaceHasDirtyNodes() const { return dirty_nonempty_.load() ? 1 : 0; }

  // ---- NodeNameSource ----
  void GetNodeName(uint32_t node, char16_t* out) override;

  // ---- File extent lists ----
  bool NamespaceAddExtentList(uint32_t* list);
  int FileHandleOpen(NodeId node, FileHandle* handle);
  int FileHandleClose(FileHandle* handle, uint32_t state);
  int FileExtentLookup(uint32_t list, uint64_t offset, ExtentListHeader* header,
                       FILE_EXTENT_ENTRY* entry, uint32_t* index = nullptr);
  int FileExtentFind(FileHandle* handle, uint64_t offset, FILE_EXTENT_ENTRY* entry);
  int FileHandleGetExtent(FileHandle* handle, uint32_t index, UDF_EXTENT* extent);
  uint32_t FileHandleExtentCount(const FileHandle* handle) const { return handle->header.count; }
  int FileReplaceRange(FileHandle* handle, uint64_t offset, const UDF_EXTENT& extent,
                       UDF_EXTENT_NODE** replaced);
  // With the reserving policy `cut` is not used; otherwise the extents a shrink drops come back
  // there (freed when it is null).
  int SetFileLength(FileHandle* handle, uint64_t length, UDF_EXTENT_NODE** cut = nullptr);
  int AppendExtent(uint32_t list, ExtentListHeader* header, const UDF_EXTENT& extent);
  int AppendUnrecordedExtents(uint32_t list, ExtentListHeader* header, uint64_t length);
  int SetNodeStateAndExtents(NodeId node, const UDF_EXTENT_NODE* chain, uint32_t state);
  int AedListAppend(FileHandle* handle, uint32_t block);
  int AedListGet(FileHandle* handle, uint32_t index, uint32_t* block);
  int AedListRemove(FileHandle* handle, uint32_t index);
  void MergeExtents(uint32_t list, ExtentListHeader* header, uint32_t start);
  uint64_t FileLengthOf(NodeId node);
  uint64_t RecordedBytesOf(NodeId node);
  int ReplaceRangeOf(NodeId node, uint64_t offset, const UDF_EXTENT& extent,
                     UDF_EXTENT_NODE** replaced, uint32_t state);

 private:
  class Guard {
   public:
    explicit Guard(UdfNamespace* ns) : ns_(ns) { ns_->NamespaceLock(); }
    ~Guard() { ns_->NamespaceUnlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    UdfNamespace* ns_;
  };
  // The dirty list runs deepest first, in the order of marking within a depth. An index by
  // node and the last entry of each depth keep marking a node constant-time however many
  // nodes wait.
  struct DirtyNodeEntry {
    NodeId node;
    uint32_t depth;
    uint32_t blocks;
    DirtyNodeEntry* next;
    DirtyNodeEntry* prev;
  };
  bool LinkDirty(DirtyNodeEntry* entry);
  void UnlinkDirty(DirtyNodeEntry* entry);

  bool WriteHeader(NodeId node, const UDF_NODE& header);
  uint32_t NameBytes(const UDF_NODE& h) const { return 2u * h.name_length + h.ansi_name_length; }
  uint32_t PayloadStart(const UDF_NODE& h) const { return kNodeHeaderSize + NameBytes(h); }
  bool MarkDirtyLocked(NodeId node, uint32_t depth);
  void FreeDirtyList();
  int GetInfoLocked(NodeId node, char16_t* long_name, uint32_t count, char16_t* short_name,
                    NodeInfo* info, bool want_unique_id);
  // Finds the child's slot; -1 when absent, -2 when the slot buffer cannot be had.
  int64_t FindSlot(NodeId directory, const UDF_NODE& header, NodeId value);
  static bool NameIsLegal(const char16_t* name);

  bool ReadListHeader(uint32_t list, ExtentListHeader* header);
  void WriteListHeader(uint32_t list, const ExtentListHeader& header);
  bool ReadEntry(uint32_t list, uint32_t index, FILE_EXTENT_ENTRY* entry);
  void WriteEntry(uint32_t list, uint32_t index, const FILE_EXTENT_ENTRY& entry);
  bool InsertEntry(uint32_t list, ExtentListHeader* header, uint32_t index,
                   const FILE_EXTENT_ENTRY& entry);
  void DeleteEntries(uint32_t list, ExtentListHeader* header, uint32_t index, uint32_t count);
  void FreeListEmbedded(uint32_t list);

  NamespaceOwner* owner_;
  NamespacePolicy policy_;
  uint32_t block_size_ = 0;
  PagedRecordStore* nodes_;
  PagedRecordStore extents_;
  PagedRecordStore aeds_;
  RecursiveLock lock_;
  uint32_t lock_depth_ = 0;             // holds of the lock by its owner
  bool status_change_pending_ = false;  // the dirty list became non-empty under the lock
  uint8_t reserved_[64] = {};
  DirtyNodeEntry* dirty_ = nullptr;
  std::unordered_map<NodeId, DirtyNodeEntry*> dirty_index_;
  std::map<uint32_t, DirtyNodeEntry*> dirty_tails_;  // depth -> its last entry in the list
  // Directories whose child slots hold holes (emptied slots), and how many.
  std::unordered_map<NodeId, uint32_t> holes_;
  void NoteHole(NodeId directory, int64_t delta);
  std::atomic<bool> dirty_nonempty_{false};
  NameIndex index_;
};

}  // namespace udf
