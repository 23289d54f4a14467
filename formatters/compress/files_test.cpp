// File operations over the compressed volume: contents of every kind read back before and after
// a remount, runs split and merged as writes land, names, attributes and the refusals, and the
// faults of bad positions and refused preparations.
#include <gtest/gtest.h>

#include "formatters/compress/cofs_test_support.h"

namespace cofs::testing {
namespace {

class CofsFiles : public CofsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CofsTest::SetUp());
    lower_.capacity = 200 * 65536;
    Format();
  }
  uint32_t RunCount(Path path) {
    Path p = P(path);
    Node node;
    RunList runs;
    if (!V()->tree.Lookup(p.data(), &node) || !V()->tree.LoadRunList(node.index, &runs)) return 0;
    return runs.count();
  }
};

// Text, random bytes, an empty file, a large file and many small ones in nested folders read
// back the same in this mount and after the next.
TEST_F(CofsFiles, ContentsReadBackBeforeAndAfterARemount) {
  struct File {
    Path path;
    Bytes data;
  };
  std::vector<File> files = {
      {{u"text.txt"}, Pattern(120000, 1)},
      {{u"random.bin"}, Random(150000, 2)},
      {{u"empty"}, {}},
      {{u"a", u"b", u"c", u"deep.txt"}, Pattern(9000, 3)},
      {{u"large.bin"}, Pattern(3 * 1024 * 1024 + 17, 4)},
  };
  Path dirs[] = {{u"a"}, {u"a", u"b"}, {u"a", u"b", u"c"}, {u"many"}};
  for (Path& d : dirs) {
    Path p = P(d);
    ASSERT_TRUE(drive_->CreateDir(drive_, p.data(), 1700000000));
  }
  std::vector<std::u16string> small_names;
  for (int i = 0; i < 120; ++i) {
    std::string n = "small" + std::to_string(i) + ".txt";
    small_names.emplace_back(n.begin(), n.end());
  }
  for (size_t i = 0; i < small_names.size(); ++i)
    files.push_back({{u"many", small_names[i].c_str()}, Pattern(100 + i * 37, 10 + static_cast<uint32_t>(i))});
  for (const File& f : files) ASSERT_TRUE(WriteFile(f.path, f.data, 32768));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass ? "after a remount" : "in the same mount");
    for (const File& f : files) {
      bool ok = false;
      EXPECT_TRUE(ReadFile(f.path, &ok) == f.data) << f.path.size();
      EXPECT_TRUE(ok);
    }
    EXPECT_EQ(List({u"many"}).size(), small_names.size());
    if (pass == 0) {
      ASSERT_NO_FATAL_FAILURE(Remount());
    }
  }
  // Compression paid: the log holds far less than what was written, the random file aside.
  EXPECT_LT(V()->journal.payload_total(), V()->journal.stream_total() * 2 / 3);
}

// A write inside a run splits it in three; one that continues the last write in the same log
// block only lengthens the last run; writes over old data replace exactly their range.
TEST_F(CofsFiles, WritesSplitAndMergeRuns) {
  Path p = P({u"f.bin"});
  FileId id = drive_->Create(drive_, p.data(), 1700000000);
  ASSERT_NE(id, 0u);
  Bytes data = Pattern(30000, 5);
  ASSERT_TRUE(drive_->SetSize(drive_, id, data.size()));
  ASSERT_TRUE(drive_->Write(drive_, id, 0, data.data(), 10000));
  ASSERT_TRUE(drive_->Write(drive_, id, 10000, data.data() + 10000, 20000));
  drive_->Commit(drive_, id, nullptr);
  EXPECT_EQ(RunCount({u"f.bin"}), 1u) << "a continued write lengthens the run";
  Bytes patch = Random(1000, 6);
  ASSERT_TRUE(drive_->Write(drive_, id, 12000, patch.data(), patch.size()));
  std::copy(patch.begin(), patch.end(), data.begin() + 12000);
  drive_->Commit(drive_, id, nullptr);
  EXPECT_EQ(RunCount({u"f.bin"}), 3u);
  // A write across the ends of two runs and into the third.
  Bytes across = Random(5000, 7);
  ASSERT_TRUE(drive_->Write(drive_, id, 11000, across.data(), across.size()));
  std::copy(across.begin(), across.end(), data.begin() + 11000);
  // A hole: a write without bytes (the file grown to an earlier size over a gap).
  ASSERT_TRUE(drive_->Write(drive_, id, 20000, nullptr, 3000));
  std::fill(data.begin() + 20000, data.begin() + 23000, 0);
  drive_->Close(drive_, id, nullptr);
  EXPECT_EQ(ReadFile({u"f.bin"}), data);
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(ReadFile({u"f.bin"}), data);
}

// Sizes: growing makes a hole that reads as zeros, 2 GiB or more is refused, shrinking cuts
// the runs (to nothing at 0); positions and counts beyond the largest file are refused, and a
// write past the end fills the gap with zeros.
TEST_F(CofsFiles, SizesPositionsAndGaps) {
  Path p = P({u"s.bin"});
  FileId id = drive_->Create(drive_, p.data(), 1700000000);
  ASSERT_TRUE(drive_->SetSize(drive_, id, 5000));
  Bytes zeros(5000, 0), out(5000, 1);
  ASSERT_TRUE(drive_->Read(drive_, id, 0, out.data(), 5000));
  EXPECT_EQ(out, zeros);
  EXPECT_FALSE(drive_->SetSize(drive_, id, uint64_t{1} << 31));
  EXPECT_FALSE(drive_->SetSize(drive_, id, ~uint64_t{0}));
  EXPECT_EQ(drive_->GetSize(drive_, id), 5000u);
  uint8_t byte = 7;
  EXPECT_FALSE(drive_->Write(drive_, id, 0x7FFFFFFF, &byte, 1));
  EXPECT_FALSE(drive_->Write(drive_, id, ~uint64_t{0} - 2, &byte, 5));
  EXPECT_EQ(drive_->GetSize(drive_, id), 5000u);
  // Past the end: the gap reads as zeros.
  Bytes tail = Pattern(100, 8);
  ASSERT_TRUE(drive_->Write(drive_, id, 9000, tail.data(), tail.size()));
  EXPECT_EQ(drive_->GetSize(drive_, id), 9100u);
  Bytes all(9100);
  ASSERT_TRUE(drive_->Read(drive_, id, 0, all.data(), all.size()));
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 9000, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.begin() + 9000));
  // Reading beyond the end gives zeros for the part outside.
  Bytes over(200, 9);
  ASSERT_TRUE(drive_->Read(drive_, id, 9050, over.data(), over.size()));
  EXPECT_TRUE(std::equal(tail.begin() + 50, tail.end(), over.begin()));
  EXPECT_TRUE(std::all_of(over.begin() + 50, over.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_TRUE(drive_->SetSize(drive_, id, 9050));
  ASSERT_TRUE(drive_->SetSize(drive_, id, 0));
  drive_->Close(drive_, id, nullptr);
  EXPECT_EQ(RunCount({u"s.bin"}), 0u);
  EXPECT_TRUE(ReadFile({u"s.bin"}).empty());
}

// Opens share one record; deleting is refused for open, read-only and (without the bit in the
// allowed mask) hidden or system files; directories go only when empty.
TEST_F(CofsFiles, OpensDeletesAndAttributes) {
  ASSERT_TRUE(WriteFile({u"f.txt"}, Pattern(100, 1)));
  Path f = P({u"f.txt"});
  FileId a = drive_->Open(drive_, f.data());
  FileId b = drive_->Open(drive_, f.data());
  EXPECT_EQ(a, b);
  EXPECT_EQ(V()->open_files.count, 1u);
  drive_->Close(drive_, a, nullptr);
  EXPECT_NE(V()->FindOpen(a), nullptr);
  EXPECT_FALSE(drive_->Delete(drive_, f.data(), 0));
  drive_->Close(drive_, b, nullptr);
  EXPECT_EQ(V()->open_files.count, 0u);

  struct Case {
    uint8_t attributes;
    uint32_t allowed;
    bool deleted;
  };
  const Case cases[] = {
      {kAttrReadOnly, 0x06, false}, {kAttrHidden, 0, false},  {kAttrHidden, 0x02, true},
      {kAttrSystem, 0x02, false},   {kAttrSystem, 0x04, true}, {kAttrArchive, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.attributes});
    ASSERT_TRUE(WriteFile({u"f.txt"}, Pattern(10, 2)));
    ASSERT_TRUE(drive_->SetAttribs(drive_, f.data(), 0, c.attributes));
    host::FileInfo info;
    char16_t name[64];
    ASSERT_TRUE(drive_->GetAttribs(drive_, f.data(), name, sizeof name, nullptr, &info));
    EXPECT_EQ(info.attributes & kStoredAttributes, c.attributes | 0u);
    EXPECT_EQ(drive_->Delete(drive_, f.data(), c.allowed), c.deleted);
    if (!c.deleted) {
      ASSERT_TRUE(drive_->SetAttribs(drive_, f.data(), 0, 0));
    }
  }
  // SetAttribs keeps the bits no caller sets, and reports directories with 0x10.
  Path d = P({u"d"}), inner = P({u"d", u"x"});
  ASSERT_TRUE(drive_->CreateDir(drive_, d.data(), 1700000000));
  ASSERT_TRUE(drive_->CreateDir(drive_, inner.data(), 1700000000));
  host::FileInfo info;
  char16_t name[64];
  ASSERT_TRUE(drive_->GetAttribs(drive_, d.data(), name, sizeof name, nullptr, &info));
  EXPECT_EQ(info.attributes, kAttrDirectory);
  EXPECT_FALSE(drive_->DeleteDir(drive_, d.data()));
  EXPECT_TRUE(drive_->DeleteDir(drive_, inner.data()));
  EXPECT_TRUE(drive_->DeleteDir(drive_, d.data()));
  EXPECT_FALSE(drive_->Exists(drive_, d.data()));
}

// Renames and moves keep contents; names compare without case and a taken name is refused.
TEST_F(CofsFiles, RenamesAndMoves) {
  Path d = P({u"dir"}), sub = P({u"dir", u"Sub"});
  ASSERT_TRUE(drive_->CreateDir(drive_, d.data(), 1700000000));
  ASSERT_TRUE(drive_->CreateDir(drive_, sub.data(), 1700000000));
  ASSERT_TRUE(WriteFile({u"one.txt"}, Pattern(4000, 1)));
  ASSERT_TRUE(WriteFile({u"two.txt"}, Pattern(4000, 2)));
  Path one = P({u"one.txt"}), two = P({u"TWO.TXT"}), moved = P({u"dir", u"sub", u"One.txt"});
  EXPECT_FALSE(drive_->Rename(drive_, two.data(), one.data()));
  Path case_only = P({u"ONE.txt"});
  EXPECT_FALSE(drive_->Rename(drive_, case_only.data(), one.data()));
  ASSERT_TRUE(drive_->Rename(drive_, moved.data(), one.data()));
  Path below = P({u"dir", u"Sub", u"dir"});
  EXPECT_FALSE(drive_->Rename(drive_, below.data(), d.data()));
  ASSERT_NO_FATAL_FAILURE(Remount());
  EXPECT_EQ(ReadFile({u"DIR", u"SUB", u"one.txt"}), Pattern(4000, 1));
  EXPECT_FALSE(drive_->Exists(drive_, one.data()));
  char16_t name[64];
  host::FileInfo info;
  Path again = P({u"dir", u"sub", u"ONE.TXT"});
  ASSERT_TRUE(drive_->GetAttribs(drive_, again.data(), name, sizeof name, nullptr, &info));
  EXPECT_EQ(std::u16string(name), u"One.txt");
}

// A Close or Commit whose run list cannot be stored keeps it and says so: the runs stay with
// the open record (the file reads back while mounted), the status asks for a flush, the flush
// and the unmount report the failure instead of dropping the bytes unseen.
TEST_F(CofsFiles, RunsThatCannotBeStoredAreKeptAndReported) {
  Path p = P({u"late.bin"});
  FileId id = drive_->Create(drive_, p.data(), 1700000000);
  Bytes data = Pattern(50000, 9);
  ASSERT_TRUE(drive_->SetSize(drive_, id, data.size()));
  ASSERT_TRUE(drive_->Write(drive_, id, 0, data.data(), data.size()));
  // The log takes no more writes (the medium turned read-only).
  V()->journal.MakeReadOnly();
  host::ClearErrCode();
  drive_->Commit(drive_, id, nullptr);
  EXPECT_EQ(host::GetErrCode(), host::OPR_WRITE_PROTECTED);
  EXPECT_TRUE(V()->FindOpen(id)->changed);
  drive_->Close(drive_, id, nullptr);
  ASSERT_NE(V()->FindOpen(id), nullptr) << "the runs were dropped";
  uint32_t status2 = 0;
  drive_->GetStatus(drive_, &status2);
  EXPECT_TRUE(status2 & s2::FLUSHNEEDED);
  EXPECT_EQ(ReadFile({u"late.bin"}), data);
  NotificationCodes();
  EXPECT_FALSE(drive_->Flush(drive_));
  Unmount();
  std::vector<uint32_t> codes = NotificationCodes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), host::WRITEBEHINDFAILURE), codes.end());
}

// Removing the last file of a volume whose log fills more than a twentieth of the container
// on a rewritable medium recommends a format, once per mount.
TEST_F(CofsFiles, RecommendsAFormatWhenOnlyTheLogIsLeft) {
  Bytes big = Random(1000000, 3);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(WriteFile({u"big.bin"}, big));
  ASSERT_TRUE(drive_->Flush(drive_));
  NotificationCodes();
  ASSERT_GT(V()->journal.end_of_log(), 64u);
  Path p = P({u"big.bin"});
  ASSERT_TRUE(drive_->Delete(drive_, p.data(), 0));
  ASSERT_TRUE(WriteFile({u"x"}, {}));
  Path x = P({u"x"});
  ASSERT_TRUE(drive_->Delete(drive_, x.data(), 0));
  std::vector<uint32_t> codes = NotificationCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), host::RECOMMENDFORMAT), 1);
}

}  // namespace
}  // namespace cofs::testing
