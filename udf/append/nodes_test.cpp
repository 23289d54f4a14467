// Tests of the node writer: a tree made in the name tree is written after a format, and the
// recorded file entries and identifier descriptors are read back through the checked readers.
#include "udf/append/nodes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/append/entries.h"
#include "udf/append/layout.h"
#include "udf/append/loader.h"
#include "udf/append/recognize.h"
#include "udf/append/writers.h"
#include "udf/common/descriptors.h"

namespace udf::append {
namespace {

using platform::Get16;
using platform::Get32;
using platform::Get64;

// Gives each test a freshly formatted in-memory volume of 40000 blocks of 2048 bytes and a name
// tree whose root sits at that volume's root ICB. A test fills the tree through Create, writes it
// with WriteNode or WriteDirtyNodes, then checks the result in one of two ways: Entry and Names
// parse the recorded bytes, and WithLoadedTree builds a second tree from the medium, so nothing
// held in ns_ can hide a node that was not recorded.
class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_unique<MemoryBlockTarget>(2048, 40000);
    volume_.device = target_.get();
    volume_.space.media_flags = kMediaAllocatable | kMediaWritable;
    volume_.space.blocks_per_packet = 1;
    // Formatting comes first because it sets root_icb, which the root of the name tree is created
    // with below.
    ASSERT_TRUE(FormatVolume(&volume_, u"Tree"));
    RecordStoreInit(&store_);
    ns_ = std::make_unique<UdfNamespace>(&owner_, &store_);
    ASSERT_EQ(ns_->NamespaceClear(2048), 1);
    // The root starts as NODE_LOADED since the tree is built in memory here; the trees that are
    // read back start as NODE_UNLOADED instead.
    ASSERT_EQ(ns_->NamespaceCreateRoot(u"Tree", NODE_LOADED, volume_.root_icb, 1000), 1);
  }
  void TearDown() override {
    // The tree works on store_ through a pointer, so it has to go before the store is destroyed.
    ns_.reset();
    RecordStoreDestroy(&store_);
  }
  // The tree as a new mount reads it from the medium, handed to `check`.
  template <typename Check>
  void WithLoadedTree(Check check) {
    VolumeNamespaceOwner owner(&volume_);
    PagedRecordStore store{};
    RecordStoreInit(&store);
    {
      // The inner scope ends the tree's life before its store is destroyed, the same order as in
      // TearDown.
      UdfNamespace loaded(&owner, &store);
      // The owner gets the tree before NamespaceLoadTree runs, as the tree and its owner each need
      // the other and only one can be passed to a constructor.
      owner.Attach(&loaded);
      ASSERT_EQ(loaded.NamespaceClear(2048), 1);
      ASSERT_EQ(loaded.NamespaceCreateRoot(u"Tree", NODE_UNLOADED, volume_.root_icb, 0), 1);
      ASSERT_EQ(loaded.NamespaceLoadTree(0), 1);
      check(loaded);
    }
    RecordStoreDestroy(&store);
  }
  // Adds a node at `path`, given as the names from the root down, so {u"Docs", u"inner"} needs
  // Docs to be created first. The node gets a new VAT entry as its address: its ICB is a virtual
  // block from the start, and the write decides which physical block that maps to. Each node is
  // modified at 2000 and created at 1500, the values the tests look for.
  NodeId Create(std::vector<std::u16string> path, uint8_t kind, uint8_t attributes = 0) {
    std::optional<uint32_t> v = VatNewEntry(&volume_.vat);
    EXPECT_TRUE(v.has_value());
    UDF_EXTENT icb;
    icb.partition = kRefVirtual;
    icb.block = *v;
    icb.SetLength(2048);
    std::vector<const char16_t*> parts;
    // These pointers refer to the strings in `path`, which is taken by value and so outlives the
    // call; the null pushed after them ends the list.
    for (const std::u16string& p : path) parts.push_back(p.c_str());
    parts.push_back(nullptr);
    NodeId node = 0;
    bool failure = false;
    EXPECT_EQ(ns_->NamespaceCreate(parts.data(), kind, attributes, 2000, 1500, 0,
                                   TakeUniqueId(&volume_), icb, &node, &failure, true),
              1);
    return node;
  }
  // The recorded entry of a node (through the VAT) and its parsed layout.
  std::vector<uint8_t> Entry(const UDF_EXTENT& icb, FileEntryLayout* layout) {
    std::optional<uint32_t> block = TranslateExtent(&volume_.vat, icb);
    EXPECT_TRUE(block.has_value());
    std::vector<uint8_t> e(2048);
    EXPECT_TRUE(target_->Read(*block, 1, e.data()));
    // The tag of an entry carries its virtual block, so the check takes icb.block and not the
    // translated block it was read from.
    TagCheck check{kTagFe, icb.block, false};
    EXPECT_TRUE(ParseFileEntry(e.data(), 2048, check, layout));
    return e;
  }
  // The names in a directory's recorded descriptors, parent entry first ("..").
  std::vector<std::u16string> Names(const UDF_EXTENT& icb) {
    FileEntryLayout layout;
    std::vector<uint8_t> e = Entry(icb, &layout);
    std::vector<uint8_t> data;
    std::vector<uint32_t> locations;
    if (layout.AdType() == kAdTypeEmbedded) {
      // An embedded directory keeps its descriptors where the allocation descriptors would be, so
      // ad_length is their size in bytes.
      data.assign(e.begin() + layout.ad_offset, e.begin() + layout.ad_offset + layout.ad_length);
    } else {
      UDF_EXTENT ext;
      // Only the first long_ad is followed, so this helper suits directories whose data is one
      // extent of virtual blocks.
      ExtentFromLongAd(&ext, e.data() + layout.ad_offset);
      for (uint32_t i = 0; i < BlocksFor(ext.Length(), 2048); ++i) {
        UDF_EXTENT one = ext;
        // Each block is translated on its own, because neighbouring virtual blocks may map to
        // physical blocks that are far apart.
        one.block += i;
        std::vector<uint8_t> b(2048);
        EXPECT_TRUE(target_->Read(*TranslateExtent(&volume_.vat, one), 1, b.data()));
        // The blocks are joined before parsing since a descriptor may cross from one into the
        // next.
        data.insert(data.end(), b.begin(), b.end());
      }
      // Drops the unused tail of the last block: for 5240 bytes, three blocks give 6144 and the
      // final 904 go.
      data.resize(ext.Length());
    }
    EXPECT_EQ(data.size(), layout.information_length);
    std::vector<std::u16string> names;
    for (size_t at = 0; at < data.size();) {
      FileIdentifier fid;
      TagCheck any{kTagFid, 0, true};
      if (!ParseFileIdentifier(data.data() + at, data.size() - at, any, &fid)) {
        ADD_FAILURE() << "bad descriptor at " << at;
        // Without a parsed size there is no next position, and going on would parse the same bytes
        // forever.
        break;
      }
      // Bit 0x08 marks the parent entry, which has no name of its own, so ".." stands in for it.
      names.push_back(fid.characteristics & 0x08 ? u".." : std::u16string(fid.name));
      at += fid.size;
    }
    return names;
  }

  std::unique_ptr<MemoryBlockTarget> target_;
  FormatterVolume volume_;
  NamespaceOwner owner_;
  PagedRecordStore store_{};
  std::unique_ptr<UdfNamespace> ns_;
};

TEST_F(NodeFixture, SmallDirectoryIsEmbeddedAndEntriesCarryTheTable) {
  Create({u"Docs"}, kNodeDirectory);
  Create({u"readme.txt"}, kNodeFile, kAttrReadOnly | kAttrArchive);
  Create({u"\u0416urnal"}, kNodeFile, kAttrHidden);
  Create({u"Docs", u"inner"}, kNodeFile);
  // The descriptors take 40 bytes for the parent, 44 for Docs and 52 for each of the other two, as
  // the Cyrillic letter makes its name use two bytes per character. These 188 bytes fit in the
  // 1816 left after the entry's 232, so the entry is the only block.
  EXPECT_EQ(NodeWriteBlocks(&volume_, ns_.get(), 0), 1u);
  ASSERT_TRUE(WriteDirtyNodes(&volume_, ns_.get()));
  // The recognition further down starts from the medium alone, so the VAT is recorded after the
  // nodes whose new blocks it maps.
  ASSERT_TRUE(WriteVat(&volume_));

  EXPECT_EQ(Names(volume_.root_icb),
            (std::vector<std::u16string>{u"..", u"Docs", u"readme.txt", u"\u0416urnal"}));
  FileEntryLayout root;
  std::vector<uint8_t> e = Entry(volume_.root_icb, &root);
  EXPECT_EQ(root.AdType(), kAdTypeEmbedded);
  EXPECT_EQ(Get16(e.data(), 48), 2);  // itself and Docs
  EXPECT_EQ(root.ea_length, kEaLength);
  // The children's entries.
  struct Case { const char16_t* name; uint32_t permissions; uint16_t flags; uint8_t file_type; };
  // Read-only shows in the permissions and archive as 0x20 in the ICB flags. Hidden changes
  // neither, so it is checked through the attributes after the remount. A file uses long_ads even
  // when it is empty, while the small directory is embedded.
  const Case cases[] = {{u"Docs", kPermissionsWritable, kAdTypeEmbedded, kFileTypeDirectory},
                        {u"readme.txt", kPermissionsReadOnly, kAdTypeLong | 0x20, kFileTypeFile},
                        {u"\u0416urnal", kPermissionsWritable, kAdTypeLong, kFileTypeFile}};
  for (const Case& c : cases) {
    NodeId node = 0;
    const char16_t* path[] = {c.name, nullptr};
    ASSERT_EQ(ns_->NamespaceResolve(path, &node), 1);
    UDF_NODE h;
    ASSERT_TRUE(ns_->NodeReadHeader(node, &h, nullptr, false));
    FileEntryLayout layout;
    std::vector<uint8_t> entry = Entry(h.icb, &layout);
    EXPECT_EQ(layout.permissions, c.permissions);
    EXPECT_EQ(layout.icb_flags, c.flags);
    EXPECT_EQ(layout.file_type, c.file_type);
    EXPECT_EQ(layout.unique_id, h.unique_id);
    EXPECT_EQ(UdfTimestampToTime(entry.data() + 84), 2000u);
    // The attribute time at offset 96 carries the creation time too, beside the File Times
    // attribute checked next.
    EXPECT_EQ(UdfTimestampToTime(entry.data() + 96), 1500u);
    // The File Times attribute follows the 176-byte fixed part and the 24-byte extended attribute
    // header, and its time starts 20 bytes in.
    EXPECT_EQ(UdfTimestampToTime(entry.data() + 176 + 24 + 20), 1500u);
    // A successful write takes the node off the dirty state.
    EXPECT_EQ(h.state, NODE_LOADED);
  }
  EXPECT_EQ(Names(volume_.root_icb)[3], u"\u0416urnal");
  // The volume still recognises, with every node's block mapped.
  FormatterVolume again;
  // The second volume gets only the device, its capacity and its recorded end; everything else has
  // to come from the medium.
  again.device = target_.get();
  again.space.media_flags = kMediaAllocatable | kMediaWritable;
  again.space.capacity = target_->Capacity();
  again.recorded_end = again.first_recorded_end = target_->RecordedEnd();
  bool found = false;
  ASSERT_TRUE(RecognizeVolume(&again, &found, false, RecognitionSettings{}));
  EXPECT_TRUE(found);
  EXPECT_EQ(again.vat.entry_count, volume_.vat.entry_count);

  // Remounted, the tree loads from the medium with the same names, kinds and attributes.
  VolumeNamespaceOwner owner(&again);
  PagedRecordStore store{};
  RecordStoreInit(&store);
  {
    UdfNamespace loaded(&owner, &store);
    owner.Attach(&loaded);
    ASSERT_EQ(loaded.NamespaceClear(2048), 1);
    ASSERT_EQ(loaded.NamespaceCreateRoot(again.label.c_str(), NODE_UNLOADED, again.root_icb, 0), 1);
    ASSERT_EQ(loaded.NamespaceLoadTree(0), 1);
    struct Expect { std::vector<const char16_t*> path; uint8_t kind; uint8_t attributes; };
    const Expect expects[] = {
        {{u"Docs", nullptr}, kNodeDirectory, 0},
        {{u"Docs", u"inner", nullptr}, kNodeFile, 0},
        {{u"readme.txt", nullptr}, kNodeFile, kAttrReadOnly | kAttrArchive},
        {{u"\u0416urnal", nullptr}, kNodeFile, kAttrHidden},
    };
    for (const Expect& x : expects) {
      NodeId node = 0;
      ASSERT_EQ(loaded.NamespaceResolve(x.path.data(), &node), 1) << x.path.size();
      NodeInfo info;
      char16_t name[256];
      char16_t short_name[16];
      ASSERT_EQ(loaded.NamespaceGetInfo(node, name, 256, short_name, &info, true), 1);
      EXPECT_EQ(info.kind, x.kind);
      EXPECT_EQ(info.attributes & kAttrUserMask, x.attributes);
      EXPECT_EQ(info.creation_time, 1500u);
      EXPECT_EQ(info.modification_time, 2000u);
    }
    NodeId missing = 0;
    const char16_t* nothing[] = {u"nothing", nullptr};
    EXPECT_NE(loaded.NamespaceResolve(nothing, &missing), 1);
    // Ids below 16 are reserved in UDF, so four created nodes reach at least 19, and the remounted
    // volume must hand out ids above those already recorded.
    EXPECT_GT(again.space.next_unique_id, 19u);
  }
  RecordStoreDestroy(&store);
}

TEST_F(NodeFixture, LargeDirectoryGoesIntoDataBlocks) {
  // 40 + 100 descriptors of 38 + 1 + 12 characters padded to 52 bytes: 5240 bytes, 3 blocks.
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "file-%07d", i);
    // The format gives exactly 12 characters, "file-" and seven digits, and the range leaves out
    // the terminator.
    Create({std::u16string(name, name + 12)}, kNodeFile);
  }
  // The 5240 bytes exceed the 1816 an entry can embed. The estimate is three data blocks, the
  // entry and one block more.
  EXPECT_EQ(NodeWriteBlocks(&volume_, ns_.get(), 0), 3u + 1 + 1);
  ASSERT_TRUE(WriteDirtyNodes(&volume_, ns_.get()));
  FileEntryLayout root;
  std::vector<uint8_t> e = Entry(volume_.root_icb, &root);
  EXPECT_EQ(root.AdType(), kAdTypeLong);
  EXPECT_EQ(root.information_length, 40u + 100 * 52);
  // The entry's recorded block count covers the directory's data only, not the entry itself.
  EXPECT_EQ(Get64(e.data(), 64), 3u);
  std::vector<std::u16string> names = Names(volume_.root_icb);
  ASSERT_EQ(names.size(), 101u);
  // The parent entry is at index 0, so the file numbered 99 is at index 100.
  EXPECT_EQ(names[100], u"file-0000099");
}

TEST_F(NodeFixture, FileExtentsBecomeLongAds) {
  NodeId file = Create({u"data.bin"}, kNodeFile);
  FileHandle handle;
  ASSERT_EQ(ns_->FileHandleOpen(file, &handle), 1);
  UDF_EXTENT data;
  data.partition = kRefPhysical;
  data.block = 40;
  // The length is deliberately not a multiple of 2048: 5000 bytes take three blocks, and the exact
  // byte length must survive in the long_ad.
  data.SetLength(5000);
  ASSERT_EQ(ns_->AppendExtent(handle.list, &handle.header, data), 1);
  // Closing with NODE_DIRTY is what puts the changed extents in line for WriteDirtyNodes.
  ns_->FileHandleClose(&handle, NODE_DIRTY);
  uint64_t size = 5000;
  // The file's size is set apart from its extents, and the entry's information length is checked
  // against it below.
  ASSERT_EQ(ns_->SetNodeInfo(file, 0xff, 0, nullptr, nullptr, &size, nullptr, nullptr, true), 1);
  ASSERT_TRUE(WriteDirtyNodes(&volume_, ns_.get()));
  UDF_NODE h;
  ASSERT_TRUE(ns_->NodeReadHeader(file, &h, nullptr, false));
  FileEntryLayout layout;
  std::vector<uint8_t> e = Entry(h.icb, &layout);
  EXPECT_EQ(layout.information_length, 5000u);
  EXPECT_EQ(layout.ad_length, kLongAdSize);
  EXPECT_EQ(Get64(e.data(), 64), 3u);
  UDF_EXTENT got;
  ExtentFromLongAd(&got, e.data() + layout.ad_offset);
  EXPECT_EQ(got.block, 40u);
  EXPECT_EQ(got.Length(), 5000u);
  // Loaded back, the file has its size and extent.
  WithLoadedTree([&](UdfNamespace& loaded) {
    const char16_t* path[] = {u"data.bin", nullptr};
    NodeId node = 0;
    ASSERT_EQ(loaded.NamespaceResolve(path, &node), 1);
    EXPECT_EQ(loaded.FileLengthOf(node), 5000u);
    FileHandle fh;
    ASSERT_EQ(loaded.FileHandleOpen(node, &fh), 1);
    UDF_EXTENT back;
    ASSERT_EQ(loaded.FileHandleGetExtent(&fh, 0, &back), 1);
    loaded.FileHandleClose(&fh, kKeepState);
    EXPECT_EQ(back, got);
  });
}

// A file's long_ads fill its entry (113), then allocation extent descriptors of 125 descriptors
// and a continuation each (126 in the last). The reservation estimate covers every count; for
// very many extents the sizing formula alone falls one block short.
TEST_F(NodeFixture, FileAllocationChainsStayWithinTheirEstimate) {
  struct Case { uint32_t extents; uint32_t aeds; };
  // The counts sit on both sides of each limit. Once a chain is needed, one of the 113 places in
  // the entry goes to the continuation: 238 is 112 + 126, the most that one descriptor block can
  // take, and 239 needs a second. For 30000, the entry's 112, 239 blocks of 125 and a last one of
  // up to 126 make 240.
  const Case cases[] = {{0, 0}, {1, 0}, {113, 0}, {114, 1}, {238, 1}, {239, 2}, {30000, 240}};
  std::vector<NodeId> files;
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(c.extents);
    NodeId file = Create({std::u16string(name.begin(), name.end())}, kNodeFile);
    files.push_back(file);
    FileHandle handle;
    ASSERT_EQ(ns_->FileHandleOpen(file, &handle), 1);
    for (uint32_t i = 0; i < c.extents; ++i) {
      UDF_EXTENT data;
      data.partition = kRefPhysical;
      data.block = 2 * i;  // never adjacent, so no two merge
      data.SetLength(2048);
      ASSERT_EQ(ns_->AppendExtent(handle.list, &handle.header, data), 1);
    }
    ns_->FileHandleClose(&handle, NODE_DIRTY);
    uint64_t size = uint64_t{c.extents} * 2048;
    ASSERT_EQ(ns_->SetNodeInfo(file, 0xff, 0, nullptr, nullptr, &size, nullptr, nullptr, true), 1);
    // The estimate is taken before the write, as a reservation would be, so it has to cover the
    // blocks counted in `written`.
    uint32_t estimate = NodeWriteBlocks(&volume_, ns_.get(), file);
    uint32_t written = 0;
    ASSERT_TRUE(WriteNode(&volume_, ns_.get(), file, &written)) << c.extents;
    EXPECT_EQ(written, 1 + c.aeds) << c.extents;
    EXPECT_LE(written, estimate) << c.extents;
  }
  // The files are already recorded, but the root still has to be written: its descriptors are how
  // the loaded tree finds them.
  ASSERT_TRUE(WriteDirtyNodes(&volume_, ns_.get()));
  // Loaded back, each file has every extent, in order.
  WithLoadedTree([&](UdfNamespace& loaded) {
    for (const Case& c : cases) {
      std::string name = "f" + std::to_string(c.extents);
      std::u16string wide(name.begin(), name.end());
      const char16_t* path[] = {wide.c_str(), nullptr};
      NodeId node = 0;
      ASSERT_EQ(loaded.NamespaceResolve(path, &node), 1);
      FileHandle fh;
      ASSERT_EQ(loaded.FileHandleOpen(node, &fh), 1);
      EXPECT_EQ(loaded.FileHandleExtentCount(&fh), c.extents);
      EXPECT_EQ(fh.aed_count, c.aeds);
      UDF_EXTENT last;
      // A file without extents has no last one, and extents - 1 would wrap around.
      if (c.extents) {
        ASSERT_EQ(loaded.FileHandleGetExtent(&fh, c.extents - 1, &last), 1);
        EXPECT_EQ(last.block, 2 * (c.extents - 1));
      }
      loaded.FileHandleClose(&fh, kKeepState);
    }
  });
}

}  // namespace
}  // namespace udf::append
