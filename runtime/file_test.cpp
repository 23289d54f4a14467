// Tests of the DOS-style and ring-0 file functions over the VMM stand-in's files.
#include "runtime/file.h"

#include "runtime/files_fixture.h"

namespace runtime {
namespace {

using FileTest = testing::FilesTest;

// Exercises the file functions on a fresh directory tree per test, where "C:\\F.DAT" is the host
// file "C/F.DAT". Put and Get go to the host file directly, so contents are prepared and checked
// without the functions under test. Within a test the steps build on each other, so their order
// matters.
TEST_F(FileTest, CreateRefusesExistingFilesAndOpenRefusesMissingOnes) {
  uint32_t h = DosFileCreate(u"C:\\A.DAT");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(DosFileWrite(h, "0123456789", 10), 10u);
  DosFileClose(h);
  // The lower-case spelling must find the existing A.DAT: names are matched without regard to
  // case.
  EXPECT_EQ(DosFileCreate(u"C:\\a.dat"), 0u);
  EXPECT_EQ(DosFileOpen(u"C:\\MISSING.DAT"), 0u);
  EXPECT_EQ(DosFileExists(u"C:\\A.DAT"), 1);
  EXPECT_EQ(DosFileExists(u"C:\\MISSING.DAT"), 0);
}

TEST_F(FileTest, SeekSizeAndCutting) {
  Put("C/F.DAT", "0123456789");
  uint32_t h = DosFileOpen(u"C:\\F.DAT");
  ASSERT_NE(h, 0u);
  uint32_t size = 0;
  EXPECT_EQ(DosFileGetSize(h, &size), 1);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(DosFileSeek(h, 2), 1);
  char buf[4] = {};
  EXPECT_EQ(DosFileRead(h, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  // The read left the position at 5; DosFileSetSize seeks to 4 itself, so that does not matter.
  EXPECT_EQ(DosFileSetSize(h, 4), 1);
  EXPECT_EQ(DosFileGetSize(h, &size), 1);
  EXPECT_EQ(size, 4u);
  DosFileClose(h);
  EXPECT_EQ(Get("C/F.DAT"), "0123");
}

TEST_F(FileTest, RenameTakesTheNewNameFirstAndAttributesRoundTrip) {
  Put("C/OLD.TXT", "x");
  EXPECT_EQ(DosFileRename(u"C:\\NEW.TXT", u"C:\\OLD.TXT"), 1);
  EXPECT_EQ(Get("C/NEW.TXT"), "x");
  // The same call now has to fail: OLD.TXT is gone and NEW.TXT exists.
  EXPECT_EQ(DosFileRename(u"C:\\NEW.TXT", u"C:\\OLD.TXT"), 0);
  uint32_t a = 0;
  EXPECT_EQ(DosFileSetAttributes(u"C:\\NEW.TXT", platform::vmm::kAttrReadOnly), 1);
  EXPECT_EQ(DosFileGetAttributes(u"C:\\NEW.TXT", &a), 1);
  EXPECT_EQ(a, platform::vmm::kAttrReadOnly);
  EXPECT_EQ(DosFileDelete(u"C:\\NEW.TXT"), 0);  // read-only
  // The read-only attribute blocked the delete above, so it is cleared first.
  EXPECT_EQ(DosFileSetAttributes(u"C:\\NEW.TXT", 0), 1);
  EXPECT_EQ(DosFileDelete(u"C:\\NEW.TXT"), 1);
}

TEST_F(FileTest, TemporaryNamesSkipLettersInUse) {
  // With the names for 'A' and 'B' taken, the first one that can be created is the one for 'C'.
  Put("C/WINDOWS/AKWRTL.TMP", "");
  Put("C/WINDOWS/BKWRTL.TMP", "");
  char16_t dir[kMaxPath] = u"C:\\WINDOWS";
  uint32_t h = DosFileCreateTemp(dir);
  ASSERT_NE(h, 0u);
  DosFileClose(h);
  EXPECT_EQ(std::u16string(dir), u"C:\\WINDOWS\\CKWRTL.TMP");
  char16_t missing[kMaxPath] = u"C:\\NOSUCHDIR\\";
  EXPECT_EQ(DosFileCreateTemp(missing), 0u);  // not a name clash: gives up at once
  // The name stops at 'A' because no such file exists after the failed create, so the loop ends
  // there. The backslash already present is not doubled.
  EXPECT_EQ(std::u16string(missing), u"C:\\NOSUCHDIR\\AKWRTL.TMP");
}

TEST_F(FileTest, DiskSpaceNeedsADriveLetter) {
  uint32_t free_bytes = 0, total = 0;
  EXPECT_EQ(DosGetDiskSpace(u"\\WINDOWS", &free_bytes, &total), 0);
  // Has the ':' in place, so it is the letter range that rejects it.
  EXPECT_EQ(DosGetDiskSpace(u"1:\\", &free_bytes, &total), 0);
  EXPECT_EQ(DosGetDiskSpace(u"c:\\", &free_bytes, &total), 1);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_bytes, total);
  EXPECT_EQ(Ring0GetDiskSpace(u"C:", &free_bytes, &total), 1);
}

TEST_F(FileTest, Ring0FilesCreateWithASizeAndUsePositions) {
  Put("C/KEEP.DAT", "keep");
  // The refused create must also leave the old contents alone, which the next check confirms.
  EXPECT_EQ(Ring0FileCreate(u"C:\\KEEP.DAT", 100), nullptr);
  EXPECT_EQ(Get("C/KEEP.DAT"), "keep");
  R0FILE* f = Ring0FileCreate(u"C:\\R0.DAT", 4096);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::filesystem::file_size(Host("C/R0.DAT")), 4096u);
  EXPECT_EQ(Ring0FileWrite(f, "abc", 1000, 3), 1);
  char buf[3] = {};
  EXPECT_EQ(Ring0FileRead(f, buf, 1000, 3), 1);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Cuts off the bytes written at 1000. The new length is checked by opening the file again, since
  // the open record keeps its old size.
  EXPECT_EQ(Ring0FileSetSize(f, 10), 1);
  Ring0FileClose(f);
  uint32_t size = 0;
  f = Ring0FileOpen(u"C:\\R0.DAT", &size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(size, 10u);
  Ring0FileClose(f);
  EXPECT_EQ(Ring0FileOpen(u"C:\\NONE.DAT", &size), nullptr);
  EXPECT_EQ(Ring0FileDelete(u"C:\\R0.DAT"), 1);
}

}  // namespace
}  // namespace runtime
