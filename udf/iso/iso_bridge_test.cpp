// Tests of the ISO 9660 bridge over a name tree in memory: the ISO names, the walk (hidden,
// empty, fragmented, presized and embedded files, colliding names, a damaged tree that names a
// directory twice), the placement of the pieces around the anchors and gaps, and failures of
// writes and of the append address.
#include "udf/iso/iso_bridge.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/common/rtl.h"
#include "udf/iso/iso_records.h"

namespace udf::iso {
namespace {

constexpr uint32_t kBlock = kIsoBlockSize;
constexpr uint32_t kStart = 20000;  // session start of the bridge

// ---- Names ----

std::string NameOf(const char16_t* name, NodeId id) {
  char out[32] = {};
  int ok = MakeIsoName(out, name, id);
  EXPECT_EQ(ok, out[0] ? 1 : 0);
  EXPECT_EQ(out[30], 0);
  return out;
}

TEST(MakeIsoName, ShortensLongNamesKeepingTheExtension) {
  const std::u16string b40(40, u'b');
  struct Case {
    std::u16string name;
    NodeId id;
    std::string want;
  };
  const Case cases[] = {
      {u"short.txt", 1, "short.txt"},
      {std::u16string(29, u'a'), 0x10, std::string(29, 'a')},
      {std::u16string(30, u'a'), 0xBEEF, std::string(25, 'a') + "~BEEF"},
      {u"abcdefghij.txt", 7, "abcdefghij.txt"},
      {b40 + u".txt", 0x12345, std::string(21, 'b') + "~2345.txt"},
      {std::u16string(25, u'c') + u".txt", 3, std::string(25, 'c') + ".txt"},
      {std::u16string(26, u'c') + u".txt", 3, std::string(21, 'c') + "~0003.txt"},
      {u".profile", 2, ".profile"},      // a leading dot starts no extension
      {u"trailing.", 2, "trailing."},    // nor does a trailing one
      {u"a.b.c", 2, "a.b.c"},
      // An extension that leaves no room keeps its last bytes behind the suffix.
      {u"x." + std::u16string(30, u'e'), 0xA, "~000A." + std::string(24, 'e')},
      {u"caf\u00e9", 4, "caf\xe9"},
      {u"\u65e5\u672c.txt", 5, "__.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(NameOf(c.name.c_str(), c.id), c.want);
  }
  char out[32] = {};
  EXPECT_EQ(MakeIsoName(out, u"", 1), 0);
}

// ---- The pieces and gaps ----

TEST(BridgePieces, GapsAreExactlyTheBlocksBetweenPieces) {
  auto gaps = BridgeGaps(kStart);
  ASSERT_EQ(gaps.size(), 2u + kBridgeGapCount);
  EXPECT_EQ(gaps[0], std::make_pair(kStart + 240, 17u));
  EXPECT_EQ(gaps[1], std::make_pair(kStart + 481, 32u));
  EXPECT_EQ(gaps[2], std::make_pair(kStart + 993, 10u));
  EXPECT_EQ(gaps.back(), std::make_pair(kStart + 13243, 10u));
  // After the last gap the pieces follow each other.
  BridgePiece last = BridgePieceAt(kStart, kBridgeGapCount + 2, 0);
  EXPECT_EQ(last.first + last.count, kStart + 13733);
  BridgePiece next = BridgePieceAt(kStart, kBridgeGapCount + 3, kStart + 13733);
  EXPECT_EQ(next.first, kStart + 13733);
  EXPECT_FALSE(next.has_gap);
}

// ---- The walk and the stream over a name tree in memory ----

UDF_EXTENT Ext(uint32_t length, uint32_t block, uint32_t type = kExtentRecorded,
               int16_t partition = 0) {
  UDF_EXTENT e;
  e.SetLength(length);
  e.SetType(type);
  e.block = block;
  e.partition = partition;
  return e;
}

enum class Kind { kNone, kBridge, kFiller, kAnchor };

// A volume whose medium is a map of blocks, written strictly at its next writable block.
class FakeVolume : public IsoBridgeVolume {
 public:
  FakeVolume() {
    RecordStoreInit(&store_);
    ns_ = std::make_unique<UdfNamespace>(&owner_, &store_);
    EXPECT_EQ(ns_->NamespaceClear(kBlock), 1);
    EXPECT_EQ(ns_->NamespaceCreateRoot(u"Bridge Label", NODE_LOADED, UDF_EXTENT{}, 1600000000), 1);
  }
  ~FakeVolume() override {
    ns_.reset();
    RecordStoreDestroy(&store_);
  }

  UdfNamespace* Namespace() override { return ns_.get(); }
  uint32_t SessionStart() override { return kStart; }
  std::optional<uint32_t> ExtentBlock(const UDF_EXTENT& extent) override {
    if (extent.partition != 0) return std::nullopt;
    return extent.block;
  }
  bool WriteBridgeBlocks(uint32_t block, uint32_t count, const uint8_t* data) override {
    return Put(block, count, Kind::kBridge, data);
  }
  bool WriteAnchors(uint32_t block, uint32_t count, bool fixed) override {
    return Put(block, count, fixed ? Kind::kAnchor : Kind::kFiller, nullptr);
  }
  // Ends the write stream: a recorder leaves `link_blocks` unreadable blocks after a stream.
  bool SyncAppendAddress(uint32_t* next) override {
    ++syncs;
    if (streaming_) next_ += link_blocks;
    streaming_ = false;
    *next = next_ + sync_skew;
    return !fail_sync;
  }
  bool StreamAppendAddress(uint32_t* next) override {
    ++stream_queries;
    *next = next_ + sync_skew;
    return !fail_sync;
  }
  void AddProgress(uint32_t done, uint32_t total) override {
    progress_done += done;
    progress_total += total;
  }
  void Pause() override { ++pauses; }

  NodeId Add(std::vector<const char16_t*> path, uint8_t kind, uint8_t attributes = 0,
             std::vector<UDF_EXTENT> extents = {}) {
    path.push_back(nullptr);
    NodeId node = 0;
    bool failure = false;
    EXPECT_EQ(ns_->NamespaceCreate(path.data(), kind, attributes, 1600000000, 1600000000, 0,
                                   kUnknownUniqueId, UDF_EXTENT{}, &node, &failure, true),
              1);
    if (!extents.empty()) {
      UDF_EXTENT_NODE* chain = nullptr;
      for (const UDF_EXTENT& e : extents) {
        UDF_EXTENT_NODE* n = ExtentNodeNew(e);
        chain = ExtentChainAppend(chain, &n);
      }
      EXPECT_EQ(ns_->SetNodeStateAndExtents(node, chain, NODE_LOADED), 1);
      ExtentChainFree(chain);
    }
    return node;
  }

  Kind KindOf(uint32_t block) const {
    auto it = blocks_.find(block);
    return it == blocks_.end() ? Kind::kNone : it->second.first;
  }
  const uint8_t* Bytes(uint32_t block) const {
    auto it = blocks_.find(block);
    return it == blocks_.end() || it->second.first != Kind::kBridge ? nullptr
                                                                    : it->second.second.data();
  }
  uint32_t NextWritable() const { return next_; }

  std::set<uint32_t> failing;
  uint32_t link_blocks = 0;
  int32_t sync_skew = 0;
  bool fail_sync = false;
  uint32_t syncs = 0, stream_queries = 0, pauses = 0;
  uint64_t progress_done = 0, progress_total = 0;

 private:
  bool Put(uint32_t block, uint32_t count, Kind kind, const uint8_t* data) {
    if (block != next_ || count == 0) return false;
    for (uint32_t i = 0; i < count; ++i)
      if (failing.count(block + i)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<uint8_t> bytes;
      if (data) bytes.assign(data + size_t{i} * kBlock, data + size_t{i + 1} * kBlock);
      blocks_[block + i] = {kind, std::move(bytes)};
    }
    next_ = block + count;
    streaming_ = true;
    return true;
  }

  NamespaceOwner owner_;
  PagedRecordStore store_{};
  std::unique_ptr<UdfNamespace> ns_;
  std::map<uint32_t, std::pair<Kind, std::vector<uint8_t>>> blocks_;
  uint32_t next_ = kStart;
  bool streaming_ = false;
};

struct Record {
  uint32_t location = 0;
  uint32_t length = 0;
  uint8_t flags = 0;
};

// Reads the directory tree the bridge wrote, from the primary descriptor down: path ->
// records (one per extent for files). Directories are keyed by their path.
class IsoReader {
 public:
  explicit IsoReader(const FakeVolume& v) : v_(v) {}
  bool Read() {
    const uint8_t* pvd = v_.Bytes(kStart + 16);
    if (!pvd || pvd[0] != kVdTypePrimary || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
    volume_id.assign(reinterpret_cast<const char*>(pvd + pvd::kVolumeId), pvd::kVolumeIdSize);
    const uint8_t* root = pvd + pvd::kRootRecord;
    return Walk("", platform::Get32(root, 2), platform::Get32(root, 10), 0);
  }
  std::map<std::string, std::vector<Record>> entries;
  std::vector<uint32_t> directory_blocks;
  std::string volume_id;

 private:
  bool Walk(const std::string& path, uint32_t location, uint32_t length, int depth) {
    if (depth > 64) return false;
    for (uint32_t b = 0; b < length / kBlock; ++b) {
      const uint8_t* block = v_.Bytes(location + b);
      if (!block) return false;
      directory_blocks.push_back(location + b);
      for (uint32_t at = 0; at < kBlock && block[at]; at += block[at]) {
        uint8_t name_length = block[at + 32];
        std::string name(reinterpret_cast<const char*>(block + at + 33), name_length);
        if (name_length == 1 && (name[0] == 0 || name[0] == 1)) continue;
        Record r{platform::Get32(block, at + 2), platform::Get32(block, at + 10), block[at + 25]};
        std::string child = path + "/" + name;
        entries[child].push_back(r);
        if ((r.flags & kRecordFlagDirectory) && !Walk(child, r.location, r.length, depth + 1))
          return false;
      }
    }
    return true;
  }
  const FakeVolume& v_;
};

TEST(IsoBridge, EmptyRootFillsTheSessionStartToTheSecondAnchor) {
  FakeVolume v;
  ASSERT_EQ(WriteIsoBridge(&v), 1);
  EXPECT_EQ(v.NextWritable(), kStart + 513);
  // System area, five descriptors, two path tables and the root's extent; then anchors.
  for (uint32_t b = kStart; b < kStart + 24; ++b) EXPECT_EQ(v.KindOf(b), Kind::kBridge) << b;
  for (uint32_t b = kStart + 24; b <= kStart + 512; ++b) {
    Kind want = (b == kStart + 256 || b == kStart + 512) ? Kind::kAnchor : Kind::kFiller;
    EXPECT_EQ(v.KindOf(b), want) << b;
  }
  IsoReader reader(v);
  ASSERT_TRUE(reader.Read());
  EXPECT_TRUE(reader.entries.empty());
  EXPECT_EQ(reader.volume_id.substr(0, 13), "Bridge Label ");
  EXPECT_EQ(std::memcmp(v.Bytes(kStart + 18) + 1, "BEA01", 5), 0);
}

TEST(IsoBridge, WalkDescribesEveryKindOfFile) {
  FakeVolume v;
  v.Add({u"Docs"}, kNodeDirectory);
  v.Add({u"Docs", u"Nested"}, kNodeDirectory);
  v.Add({u"Docs", u"Nested", u"deep.bin"}, kNodeFile, 0, {Ext(5000, 700)});
  v.Add({u"empty.txt"}, kNodeFile);
  v.Add({u"hidden.sys"}, kNodeFile, kAttrHidden, {Ext(kBlock, 800)});
  v.Add({u"fragmented.bin"}, kNodeFile, 0,
        {Ext(4 * kBlock, 900), Ext(2 * kBlock, 950), Ext(100, 990)});
  v.Add({u"presized.bin"}, kNodeFile, 0, {Ext(3 * kBlock, 0, kExtentAllocated)});
  v.Add({u"mixed.bin"}, kNodeFile, 0, {Ext(kBlock, 1000), Ext(kBlock, 0, kExtentAllocated)});
  v.Add({u"embedded.txt"}, kNodeFile, 0, {Ext(40, 0, kExtentRecorded, kRefEmbedded)});
  // Two names that convert to the same bytes.
  v.Add({u"\u65e5.txt"}, kNodeFile, 0, {Ext(10, 1100)});
  v.Add({u"\u672c.txt"}, kNodeFile, 0, {Ext(20, 1101)});
  ASSERT_EQ(WriteIsoBridge(&v), 1);

  IsoReader reader(v);
  ASSERT_TRUE(reader.Read());
  auto& e = reader.entries;
  std::vector<std::string> paths;
  for (auto& [path, records] : e) paths.push_back(path);
  const std::vector<std::string> want = {
      "/Docs", "/Docs/Nested", "/Docs/Nested/deep.bin;1", "/_.txt;1", "/_~0001.txt;1",
      "/empty.txt;1", "/fragmented.bin;1", "/hidden.sys;1", "/mixed.bin;1", "/presized.bin;1"};
  EXPECT_EQ(paths, want);  // the embedded file is left out
  EXPECT_EQ(e["/Docs/Nested/deep.bin;1"][0].location, 700u);
  EXPECT_EQ(e["/Docs/Nested/deep.bin;1"][0].length, 5000u);
  EXPECT_EQ(e["/empty.txt;1"][0].location, 0u);
  EXPECT_EQ(e["/empty.txt;1"][0].length, 0u);
  EXPECT_EQ(e["/hidden.sys;1"][0].flags, kRecordFlagHidden);
  auto& frag = e["/fragmented.bin;1"];
  ASSERT_EQ(frag.size(), 3u);
  EXPECT_EQ(frag[0].flags, kRecordFlagMultiExtent);
  EXPECT_EQ(frag[1].flags, kRecordFlagMultiExtent);
  EXPECT_EQ(frag[2].flags, 0);
  EXPECT_EQ(frag[1].location, 950u);
  EXPECT_EQ(frag[2].length, 100u);
  EXPECT_EQ(e["/_.txt;1"][0].location + e["/_~0001.txt;1"][0].location, 1100u + 1101u);
  // Presized extents point at zeros the bridge wrote itself, never at the medium's block 0.
  for (const Record& r : {e["/presized.bin;1"][0], e["/mixed.bin;1"][1]}) {
    ASSERT_GT(r.location, kStart);
    for (uint32_t b = 0; b < (r.length + kBlock - 1) / kBlock; ++b) {
      const uint8_t* bytes = v.Bytes(r.location + b);
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(std::count(bytes, bytes + kBlock, 0), static_cast<long>(kBlock));
    }
  }
  EXPECT_EQ(e["/mixed.bin;1"][0].location, 1000u);
  // Five units per directory step twice, five per extent; totals grow with the extents only.
  EXPECT_EQ(v.progress_total, 5u * 11);
  EXPECT_EQ(v.progress_done, 3u * 10 + 5u * 11);
}

TEST(IsoBridge, DirectoryNamedTwiceInTheTreeIsWalkedOnce) {
  FakeVolume v;
  NodeId a = v.Add({u"a"}, kNodeDirectory);
  NodeId b = v.Add({u"a", u"b"}, kNodeDirectory);
  v.Add({u"a", u"b", u"f"}, kNodeFile, 0, {Ext(10, 600)});
  UdfNamespace* ns = v.Namespace();
  // A damaged tree: "b" lists its own ancestor, and the root lists "b" a second time.
  ns->NamespaceLock();
  ASSERT_EQ(ns->NodeAddChild(b, a, false, false), 1);
  ASSERT_EQ(ns->NodeAddChild(ns->NamespaceRoot(), b, false, false), 1);
  ns->NamespaceUnlock();
  ASSERT_EQ(WriteIsoBridge(&v), 1);
  IsoReader reader(v);
  ASSERT_TRUE(reader.Read());
  size_t directories = 0;
  for (auto& [path, records] : reader.entries)
    directories += (records[0].flags & kRecordFlagDirectory) ? 1 : 0;
  EXPECT_EQ(directories, 2u);
  EXPECT_EQ(reader.entries.count("/a/b/f;1") + reader.entries.count("/b/f;1"), 1u);
}

// Enough directories to cross the anchors, and a presized file whose zeros run the stream
// across every ten-block gap and past the last one.
TEST(IsoBridge, LargeImageKeepsClearOfEveryGap) {
  FakeVolume v;
  constexpr int kDirectories = 600;
  for (int i = 0; i < kDirectories; ++i) {
    std::u16string name = u"Directory_";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    v.Add({name.c_str()}, kNodeDirectory);
  }
  v.Add({u"Directory_599", u"last.bin"}, kNodeFile, 0, {Ext(kBlock, 500)});
  constexpr uint32_t kPresizedBlocks = 14000;
  v.Add({u"presized.bin"}, kNodeFile, 0, {Ext(kPresizedBlocks * kBlock, 0, kExtentAllocated)});
  // Pieces, gaps and anchors are one stream: the recorder's link blocks come only after it.
  constexpr uint32_t kLinkBlocks = 7;
  v.link_blocks = kLinkBlocks;
  ASSERT_EQ(WriteIsoBridge(&v), 1);
  EXPECT_EQ(v.syncs, 1u);
  for (uint32_t b = kStart; b < v.NextWritable() - kLinkBlocks; ++b)
    ASSERT_NE(v.KindOf(b), Kind::kNone) << b;
  IsoReader reader(v);
  ASSERT_TRUE(reader.Read());
  EXPECT_EQ(reader.entries.size(), kDirectories + 2u);
  ASSERT_EQ(reader.entries.count("/Directory_599/last.bin;1"), 1u);
  EXPECT_EQ(reader.entries["/Directory_599/last.bin;1"][0].location, 500u);
  ASSERT_GT(reader.directory_blocks.back(), kStart + 513);
  // Every gap holds anchor copies; the fixed anchors stand at +256 and +512.
  for (auto [first, count] : BridgeGaps(kStart)) {
    for (uint32_t b = first; b < first + count; ++b) {
      Kind want = (b == kStart + 256 || b == kStart + 512) ? Kind::kAnchor : Kind::kFiller;
      ASSERT_EQ(v.KindOf(b), want) << b;
    }
  }
  for (uint32_t b : reader.directory_blocks) ASSERT_EQ(v.KindOf(b), Kind::kBridge) << b;
  // The zeros lie after the last gap, where the bridge is written without gaps.
  Record zeros = reader.entries["/presized.bin;1"][0];
  ASSERT_EQ(zeros.length, kPresizedBlocks * kBlock);
  EXPECT_GE(zeros.location, kStart + 13253);
  for (uint32_t b = zeros.location; b < zeros.location + kPresizedBlocks; ++b) {
    const uint8_t* bytes = v.Bytes(b);
    ASSERT_NE(bytes, nullptr) << b;
    ASSERT_EQ(std::count(bytes, bytes + kBlock, 0), static_cast<long>(kBlock)) << b;
  }
  EXPECT_GE(v.NextWritable(), zeros.location + kPresizedBlocks);
}

TEST(IsoBridge, FailuresOfTheMediumEndTheBridge) {
  struct Case {
    const char* what;
    uint32_t failing_block;
    int32_t sync_skew;
    bool fail_sync;
  };
  const Case cases[] = {
      {"stream write", kStart + 3, 0, false},
      {"filler anchors", kStart + 300, 0, false},
      {"fixed anchor", kStart + 256, 0, false},
      {"second anchor", kStart + 512, 0, false},
      {"append address behind the piece", 0, -1, false},
      {"append address past the anchor", 0, 300, false},
      {"append address unknown", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVolume v;
    v.Add({u"file"}, kNodeFile, 0, {Ext(10, 600)});
    if (c.failing_block) v.failing.insert(c.failing_block);
    v.sync_skew = c.sync_skew;
    v.fail_sync = c.fail_sync;
    EXPECT_EQ(WriteIsoBridge(&v), 0);
  }
}

// Memory refused at any point of the bridge gives a clean failure, never a crash or a leak.
TEST(IsoBridge, RefusedMemoryFailsCleanly) {
  bool completed = false;
  int64_t allowed = 0;
  for (; allowed < 200 && !completed; ++allowed) {
    SCOPED_TRACE(allowed);
    FakeVolume v;
    v.Add({u"Docs"}, kNodeDirectory);
    v.Add({u"Docs", u"file.bin"}, kNodeFile, 0, {Ext(4 * kBlock, 900), Ext(100, 990)});
    FailAllocationsAfter(allowed);
    int result = WriteIsoBridge(&v);
    FailAllocationsAfter(-1);
    completed = result == 1;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(allowed, 1);  // some allocation was refused on the way
}

TEST(IsoBridge, UnmappableExtentFailsTheWalk) {
  FakeVolume v;
  v.Add({u"file"}, kNodeFile, 0, {Ext(kBlock, 10, kExtentRecorded, 5)});
  EXPECT_EQ(WriteIsoBridge(&v), 0);
  EXPECT_EQ(v.NextWritable(), kStart);  // nothing was written
}

}  // namespace
}  // namespace udf::iso
