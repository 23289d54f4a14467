// Tests of the file operations on a formatted in-memory write-once medium: the operations'
// rules, file data written append-only with partial blocks read back, write failures, and a
// rewind after which a fresh mount of the medium shows the same tree and bytes.
#include "udf/append/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/bytes.h"
#include "udf/append/layout.h"
#include "udf/append/mounted_test_support.h"
#include "udf/append/writers.h"
#include "udf/common/descriptors.h"
#include "udf/append/loader.h"
#include "udf/append/recognize.h"

namespace udf::append {
namespace {

using Path = std::vector<const char16_t*>;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

using testing::Mounted;

class FilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_unique<MemoryBlockTarget>(2048, 40000);
    m_ = Mounted::Format(target_.get(), u"Files");
  }
  AppendFiles* f() { return m_->files.get(); }

  // Recognises the medium afresh and loads its whole tree.
  std::unique_ptr<Mounted> Remount() { return Mounted::Recognize(target_.get()); }
  NodeId CreateWith(Path path, const std::vector<uint8_t>& data) {
    path.push_back(nullptr);
    NodeId id = f()->Create(path.data(), 5000);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(f()->Write(id, 0, data.data(), data.size()));
    return id;
  }
  static std::vector<uint8_t> ReadAll(AppendFiles* files, Path path) {
    path.push_back(nullptr);
    NodeId id = files->Open(path.data());
    EXPECT_NE(id, 0u);
    std::vector<uint8_t> out(files->GetSize(id));
    EXPECT_TRUE(files->Read(id, 0, out.data(), out.size()));
    files->Close(id, nullptr);
    return out;
  }
  static std::vector<std::u16string> List(AppendFiles* files, Path path) {
    path.push_back(nullptr);
    NodeId dir = 0;
    uint32_t index = 0;
    std::vector<std::u16string> names;
    EXPECT_TRUE(files->InitFind(path.data(), &dir, &index));
    char16_t name[256];
    char16_t short_name[16];
    FileAttributes a;
    while (files->FindNext(dir, &index, name, 256, short_name, &a)) names.push_back(name);
    return names;
  }

  std::unique_ptr<MemoryBlockTarget> target_;
  std::unique_ptr<Mounted> m_;
};

TEST_F(FilesFixture, RewindAndRemountShowTheSameTreeAndBytes) {
  Path docs = {u"Docs", nullptr};
  ASSERT_TRUE(f()->CreateDir(docs.data(), 4000));
  std::vector<uint8_t> big = Pattern(3 * 2048 + 700, 1);
  std::vector<uint8_t> small = Pattern(300, 2);
  std::vector<uint8_t> gone = Pattern(5000, 3);
  NodeId b = CreateWith({u"Docs", u"big.bin"}, big);
  f()->Close(b, nullptr);
  f()->Close(CreateWith({u"small.txt"}, small), nullptr);
  f()->Close(CreateWith({u"gone.bin"}, gone), nullptr);
  Path old_name = {u"small.txt", nullptr};
  Path new_name = {u"Docs", u"moved.txt", nullptr};
  ASSERT_TRUE(f()->Rename(new_name.data(), old_name.data()));
  Path gone_path = {u"gone.bin", nullptr};
  ASSERT_TRUE(f()->Delete(gone_path.data(), 0));
  ASSERT_TRUE(f()->SetMediaInfo(u"Relabelled"));
  EXPECT_EQ(m_->volume.file_count, 2u);
  EXPECT_EQ(m_->volume.directory_count, 2u);  // the root and Docs
  // Data are readable before the rewind (mapped as soon as recorded).
  EXPECT_EQ(ReadAll(f(), {u"Docs", u"big.bin"}), big);
  ASSERT_TRUE(f()->Rewind());
  EXPECT_EQ(m_->ns->NamespaceHasDirtyNodes(), 0);

  std::unique_ptr<Mounted> again = Remount();
  EXPECT_EQ(again->volume.label, u"Relabelled");
  EXPECT_EQ(List(again->files.get(), {}), (std::vector<std::u16string>{u"Docs"}));
  EXPECT_EQ(List(again->files.get(), {u"Docs"}),
            (std::vector<std::u16string>{u"big.bin", u"moved.txt"}));
  EXPECT_EQ(ReadAll(again->files.get(), {u"Docs", u"big.bin"}), big);
  EXPECT_EQ(ReadAll(again->files.get(), {u"Docs", u"moved.txt"}), small);
  char16_t label[64];
  char format[8];
  uint32_t time = 0;
  again->files->GetMediaInfo(&time, label, 64, format, sizeof(format));
  EXPECT_EQ(std::u16string(label), u"Relabelled");
  EXPECT_STREQ(format, "UDF");

  // A second rewind with nothing changed writes nothing new but the VAT stays last.
  uint32_t end = target_->RecordedEnd();
  ASSERT_TRUE(again->files->Rewind());
  EXPECT_EQ(target_->RecordedEnd(), end);
}

// A medium whose write of a file set descriptor lets something else run first, as a write that
// waits for the drive does.
class FileSetWriteWaits : public MemoryBlockTarget {
 public:
  using MemoryBlockTarget::MemoryBlockTarget;
  std::function<void()> meanwhile;  // runs once, inside the next such write
  bool Write(uint32_t block, uint32_t count, const uint8_t* data, uint32_t usage) override {
    if (meanwhile && data && platform::Get16(data, 0) == kTagFsd)
      std::exchange(meanwhile, nullptr)();
    return MemoryBlockTarget::Write(block, count, data, usage);
  }
};

// A label given while the rewind writes the file set descriptor keeps it marked, so that the
// next rewind writes the new label.
TEST(FileSetMark, ALabelGivenWhileTheFileSetIsWrittenIsWrittenByTheNextRewind) {
  FileSetWriteWaits target(2048, 40000);
  std::unique_ptr<Mounted> m = Mounted::Format(&target, u"Files");
  ASSERT_TRUE(m->files->SetMediaInfo(u"First"));
  bool given = false;
  target.meanwhile = [&] { given = m->files->SetMediaInfo(u"Second"); };
  ASSERT_TRUE(m->files->Rewind());
  ASSERT_TRUE(given) << "no file set descriptor was written";
  EXPECT_TRUE(m->volume.fsd_dirty) << "the label given during the write was left unwritten";
  ASSERT_TRUE(m->files->Rewind());

  std::unique_ptr<Mounted> again = Mounted::Recognize(&target);
  char16_t label[64];
  char format[8];
  uint32_t time = 0;
  again->files->GetMediaInfo(&time, label, 64, format, sizeof(format));
  EXPECT_EQ(std::u16string(label), u"Second");
}

TEST_F(FilesFixture, PartialWritesKeepTheBytesAroundThem) {
  struct Case {
    uint32_t size;
    uint64_t offset;
    uint32_t count;
  };
  const Case cases[] = {
      {4000, 100, 10},       // inside the first block: old content read and written again
      {4000, 2040, 20},      // across the block boundary
      {4000, 3990, 30},      // over the end: the file grows
      {4096, 4096, 5000},    // appended at a block boundary
      {10000, 2048, 4096},   // whole blocks only
      {10000, 1, 9998},      // partial first and last blocks around whole ones
  };
  uint8_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::u16string name = u"f" + std::u16string(1, char16_t(u'a' + seed - 10));
    std::vector<uint8_t> model = Pattern(c.size, seed);
    NodeId id = CreateWith({name.c_str()}, model);
    std::vector<uint8_t> change = Pattern(c.count, seed + 100);
    uint32_t before = m_->volume.space.next_writable;
    ASSERT_TRUE(f()->Write(id, c.offset, change.data(), c.count));
    uint64_t first = c.offset / 2048;
    uint64_t last = (c.offset + c.count - 1) / 2048;
    EXPECT_EQ(m_->volume.space.next_writable - before, last - first + 1);
    if (model.size() < c.offset + c.count) model.resize(c.offset + c.count);
    std::copy(change.begin(), change.end(), model.begin() + c.offset);
    EXPECT_EQ(f()->GetSize(id), model.size());
    std::vector<uint8_t> back(model.size());
    ASSERT_TRUE(f()->Read(id, 0, back.data(), back.size()));
    EXPECT_EQ(back, model);
    f()->Close(id, nullptr);
    ++seed;
  }
  ASSERT_TRUE(f()->Rewind());
  std::unique_ptr<Mounted> again = Remount();
  std::vector<uint8_t> back = ReadAll(again->files.get(), {u"fa"});
  ASSERT_EQ(back.size(), 4000u);
  EXPECT_EQ(back[105], Pattern(10, 110)[5]);
  EXPECT_EQ(back[99], Pattern(4000, 10)[99]);
}

TEST_F(FilesFixture, PresizedRangesAndGaps) {
  Path p = {u"sized", nullptr};
  NodeId id = f()->Create(p.data(), 1);
  ASSERT_TRUE(f()->SetSize(id, 4106));
  EXPECT_TRUE(f()->SetSize(id, 4106));  // unchanged
  std::vector<uint8_t> tail = Pattern(10, 5);
  uint32_t before = m_->volume.space.next_writable;
  ASSERT_TRUE(f()->Write(id, 4096, tail.data(), 10));
  EXPECT_EQ(m_->volume.space.next_writable, before + 1);  // nothing read, one block written
  std::vector<uint8_t> back(4106);
  ASSERT_TRUE(f()->Read(id, 0, back.data(), back.size()));
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 4096), std::vector<uint8_t>(4096));
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 4096, back.end()), tail);
  {
    FileHandle h;
    ASSERT_EQ(m_->ns->FileHandleOpen(id, &h), 1);
    UDF_EXTENT last;
    ASSERT_EQ(m_->ns->FileHandleGetExtent(&h, m_->ns->FileHandleExtentCount(&h) - 1, &last), 1);
    m_->ns->FileHandleClose(&h, kKeepState);
    EXPECT_EQ(last.Length(), 10u);
    EXPECT_EQ(last.Type(), kExtentRecorded);
  }
  // A write that would leave a gap before its start fails; zeros over data read as zeros.
  EXPECT_FALSE(f()->Write(id, 5000, tail.data(), 10));
  ASSERT_TRUE(f()->Write(id, 4098, nullptr, 4));
  ASSERT_TRUE(f()->Read(id, 4096, back.data(), 10));
  EXPECT_EQ(back[1], tail[1]);
  EXPECT_EQ(back[2], 0);
  EXPECT_EQ(back[6], tail[6]);
  // Append mode: one file only; its size includes the free space.
  EXPECT_TRUE(f()->SetSize(id, kAppendModeSize));
  Path q = {u"other", nullptr};
  NodeId other = f()->Create(q.data(), 1);
  EXPECT_FALSE(f()->SetSize(other, kAppendModeSize));
  EXPECT_GT(f()->GetSize(id), 4106u + 1000 * 2048);
  EXPECT_EQ(f()->GetExtent(), 0u);
}

TEST_F(FilesFixture, OperationRulesRefuseWithoutChanges) {
  Path ro = {u"ro", nullptr}, hidden = {u"hidden", nullptr}, open = {u"open", nullptr};
  Path dir = {u"dir", nullptr}, inner = {u"dir", u"inner", nullptr};
  for (Path* p : {&ro, &hidden, &open}) f()->Close(f()->Create(p->data(), 1), nullptr);
  ASSERT_TRUE(f()->SetAttribs(ro.data(), 0, kAttrReadOnly));
  ASSERT_TRUE(f()->SetAttribs(hidden.data(), 0, kAttrHidden));
  ASSERT_TRUE(f()->CreateDir(dir.data(), 1));
  f()->Close(f()->Create(inner.data(), 1), nullptr);
  NodeId held = f()->Open(open.data());
  ASSERT_NE(held, 0u);
  EXPECT_EQ(f()->Open(dir.data()), 0u);  // not a file

  uint64_t next_id = m_->volume.space.next_unique_id;
  EXPECT_EQ(f()->Create(ro.data(), 1), 0u);  // exists: no unique id taken
  EXPECT_EQ(m_->volume.space.next_unique_id, next_id);
  struct Case {
    Path* path;
    uint8_t allowed;
    bool deleted;
  };
  const Case cases[] = {{&ro, 0x07, false}, {&hidden, 0x00, false}, {&open, 0x07, false},
                        {&hidden, 0x02, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(f()->Delete(c.path->data(), c.allowed), c.deleted);
    EXPECT_EQ(f()->Exists(c.path->data()), !c.deleted);
  }
  EXPECT_FALSE(f()->DeleteDir(dir.data()));  // not empty
  ASSERT_TRUE(f()->Delete(inner.data(), 0));
  EXPECT_TRUE(f()->DeleteDir(dir.data()));
  FileAttributes a;
  char16_t name[256], short_name[16];
  ASSERT_TRUE(f()->GetAttribs(open.data(), name, 256, short_name, &a));
  EXPECT_EQ(a.attributes & kAttrOpen, kAttrOpen);
  f()->Close(held, nullptr);
  ASSERT_TRUE(f()->GetAttribs(open.data(), name, 256, short_name, &a));
  EXPECT_EQ(a.attributes & kAttrOpen, 0);
  EXPECT_EQ(f()->OpenCount(), 0u);
}

TEST_F(FilesFixture, MediaStatistics) {
  uint8_t stats[kMediaStatsSize];
  f()->GetMediaStats(stats);
  uint64_t capacity = platform::Get64(stats, 0);
  EXPECT_EQ(capacity, 40000ull * 2048);
  EXPECT_EQ(platform::Get64(stats, 8),
            FreeBytes(&m_->volume.vat, true) - kCreateSpaceBlocks * 2048);
  EXPECT_EQ(platform::Get64(stats, 16), capacity - platform::Get64(stats, 8));
  // Less than 64 free blocks: nothing remains.
  uint32_t unreserved = Unreserved(&m_->volume.vat);
  ASSERT_TRUE(Reserve(&m_->volume.vat, unreserved - 10, RESERVE_DATA));
  f()->GetMediaStats(stats);
  EXPECT_EQ(platform::Get64(stats, 8), 0u);
  EXPECT_EQ(platform::Get64(stats, 16), capacity);
}

TEST_F(FilesFixture, FailedWritesMoveOnAndLoseOnlyWhatFailed) {
  std::vector<uint8_t> keep = Pattern(4096, 20);
  NodeId kept = CreateWith({u"kept"}, keep);
  std::vector<uint8_t> victim = Pattern(6000, 30);
  NodeId v = CreateWith({u"victim"}, victim);

  // One bad block: the data go to the next one.
  uint32_t next = m_->volume.space.next_writable;
  target_->FailWritesAt(next);
  std::vector<uint8_t> change = Pattern(2048, 40);
  ASSERT_TRUE(f()->Write(v, 0, change.data(), 2048));
  std::copy(change.begin(), change.end(), victim.begin());
  EXPECT_TRUE(m_->notes.empty());

  // Blocks that keep failing: the write fails, the user is told once, and the file keeps
  // what was recorded before (including the first block of this very write).
  next = m_->volume.space.next_writable;
  for (uint32_t i = 1; i <= kWriteAttempts; ++i) target_->FailWritesAt(next + i);
  std::vector<uint8_t> lost = Pattern(4096, 50);
  EXPECT_FALSE(f()->Write(v, 0, lost.data(), 4096));
  std::copy(lost.begin(), lost.begin() + 2048, victim.begin());
  EXPECT_EQ(m_->notes, (std::vector<uint32_t>{kNotifyWriteBehindFailure}));
  EXPECT_TRUE(m_->volume.space.volume_flags & kVolumeWriteFailed);
  std::vector<uint8_t> back(victim.size());
  ASSERT_TRUE(f()->Read(v, 0, back.data(), back.size()));
  EXPECT_EQ(back, victim);
  f()->Close(v, nullptr);
  f()->Close(kept, nullptr);

  ASSERT_TRUE(f()->Rewind());
  std::unique_ptr<Mounted> again = Remount();
  EXPECT_EQ(ReadAll(again->files.get(), {u"victim"}), victim);
  EXPECT_EQ(ReadAll(again->files.get(), {u"kept"}), keep);
}

// What the block device reports after moving or giving up a packet: moved anchors name their
// new blocks; nodes whose entries were in virtual blocks that could not be recorded are
// written again by the next rewind, and a remount finds them.
TEST_F(FilesFixture, RelocationHooksRepairAnchorsAndGivenUpEntries) {
  std::vector<uint8_t> anchors(2 * 2048, 0);
  for (uint32_t i = 0; i < 2; ++i) {
    MakeDescriptorTag(&m_->volume, anchors.data() + i * 2048, udf::kTagAnchor, 600 + i,
                      kVolumeDescriptorSize);
  }
  ASSERT_TRUE(f()->MoveBlocks(kUsageAnchor, 0, 0, 600, 900, 2, anchors.data()));
  for (uint32_t i = 0; i < 2; ++i) {
    uint16_t version = 0;
    EXPECT_EQ(CheckDescriptorTag(anchors.data() + i * 2048, 2048,
                                 TagCheck{udf::kTagAnchor, 900 + i, false}, nullptr, &version),
              TagStatus::kOk);
  }

  // A file entry, and a directory whose identifiers fill blocks of their own.
  std::vector<uint8_t> data = Pattern(3000, 70);
  NodeId id = CreateWith({u"entry"}, data);
  f()->Close(id, nullptr);
  ASSERT_TRUE(f()->CreateDir(Path{u"many", nullptr}.data(), 0));
  for (int i = 0; i < 80; ++i) {
    std::u16string name = u"child-with-a-long-name-" + std::u16string(1, char16_t(u'A' + i % 26)) +
                          std::u16string(1, char16_t(u'a' + i / 26));
    f()->Close(CreateWith({u"many", name.c_str()}, Pattern(10, static_cast<uint8_t>(i))), nullptr);
  }
  ASSERT_TRUE(f()->Rewind());
  ASSERT_EQ(m_->ns->NamespaceHasDirtyNodes(), 0);
  UDF_EXTENT icb;
  ASSERT_EQ(m_->ns->NodeGetIcb(id, &icb, nullptr, nullptr), 1);
  NodeId many = 0;
  uint32_t cursor = 0;
  ASSERT_TRUE(f()->InitFind(Path{u"many", nullptr}.data(), &many, &cursor));
  FileHandle handle;
  uint32_t data_block = 0;
  ASSERT_EQ(m_->ns->FileHandleOpen(many, &handle), 1);
  ASSERT_GT(handle.aed_count, 0u);
  ASSERT_EQ(m_->ns->AedListGet(&handle, 0, &data_block), 1);
  m_->ns->FileHandleClose(&handle, kKeepState);
  // Neither could be recorded: both nodes go out again with the next rewind.
  f()->WriteFailed(kUsageVirtual, icb.block, 0, 1, false);
  f()->WriteFailed(kUsageVirtual, data_block, 0, 1, false);
  EXPECT_NE(m_->ns->NamespaceHasDirtyNodes(), 0);
  EXPECT_EQ(m_->volume.clean, 0);
  uint32_t popped = 0, reserved = 0;
  std::vector<NodeId> dirty;
  NodeId node = 0;
  while (m_->ns->PopDirtyNode(&node, &reserved)) {
    dirty.push_back(node);
    ++popped;
  }
  std::sort(dirty.begin(), dirty.end());
  std::vector<NodeId> expected{id, many};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dirty, expected);
  for (NodeId n : dirty) ASSERT_EQ(m_->ns->MarkNodeDirty(n, 1), 1);
  ASSERT_TRUE(f()->Rewind());
  std::unique_ptr<Mounted> again = Remount();
  EXPECT_EQ(ReadAll(again->files.get(), {u"entry"}), data);
  NodeId dir = 0;
  uint32_t listed = 0;
  cursor = 0;
  ASSERT_TRUE(again->files->InitFind(Path{u"many", nullptr}.data(), &dir, &cursor));
  char16_t name[256];
  FileAttributes info{};
  while (again->files->FindNext(dir, &cursor, name, 256, nullptr, &info)) ++listed;
  EXPECT_EQ(listed, 80u);
}

TEST_F(FilesFixture, FailedRewindKeepsTheChangesForTheNextOne) {
  std::vector<uint8_t> data = Pattern(3000, 60);
  f()->Close(CreateWith({u"later"}, data), nullptr);
  // The node's entry goes to the next block; it cannot be written there.
  target_->FailWritesAt(m_->volume.space.next_writable);
  EXPECT_FALSE(f()->Rewind());
  EXPECT_EQ(m_->notes, (std::vector<uint32_t>{kNotifyWriteFailure}));
  EXPECT_NE(m_->ns->NamespaceHasDirtyNodes(), 0);
  Path p = {u"later", nullptr};
  NodeId id = f()->Open(p.data());
  EXPECT_FALSE(f()->Write(id, 0, data.data(), 10));  // writing stopped
  f()->Close(id, nullptr);
  ASSERT_TRUE(f()->Rewind());
  std::unique_ptr<Mounted> again = Remount();
  EXPECT_EQ(ReadAll(again->files.get(), {u"later"}), data);
}

}  // namespace
}  // namespace udf::append

namespace udf::append {
namespace {

// Two files written a block at a time in turn: neither file's blocks are adjacent, so each has
// more extents than its file entry holds and the rest go into allocation extent descriptors.
TEST_F(FilesFixture, FragmentedFilesKeepEveryExtentThroughARemount) {
  const uint32_t pieces = 300;
  Path a_path = {u"a.bin", nullptr};
  Path b_path = {u"b.bin", nullptr};
  NodeId a = f()->Create(a_path.data(), 1);
  NodeId b = f()->Create(b_path.data(), 1);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  std::vector<uint8_t> a_data = Pattern(size_t{pieces} * 2048, 5);
  std::vector<uint8_t> b_data = Pattern(size_t{pieces} * 2048, 6);
  for (uint32_t i = 0; i < pieces; ++i) {
    ASSERT_TRUE(f()->Write(a, uint64_t{i} * 2048, a_data.data() + size_t{i} * 2048, 2048));
    ASSERT_TRUE(f()->Write(b, uint64_t{i} * 2048, b_data.data() + size_t{i} * 2048, 2048));
  }
  f()->Close(a, nullptr);
  f()->Close(b, nullptr);
  ASSERT_TRUE(f()->Rewind());
  std::unique_ptr<Mounted> again = Remount();
  EXPECT_EQ(ReadAll(again->files.get(), {u"a.bin"}), a_data);
  EXPECT_EQ(ReadAll(again->files.get(), {u"b.bin"}), b_data);
}

}  // namespace
}  // namespace udf::append
