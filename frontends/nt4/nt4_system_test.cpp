// vyn4ifs in a booted NT 4 machine with emulated drives: which file system mounts which disc,
// and requests on the files of a managed volume that NT 4 programs make.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/system_test_support.h"
#include "frontends/nt4/nt4_fs.h"
#include "platform/cdfs/cdfs.h"
#include "platform/core/bytes.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/win32.h"
#include "platform/winsh/session.h"

namespace frontends::nt4 {
namespace {

namespace fs = std::filesystem;
namespace w = platform::win32;
using console::testing::SystemTest;

// A pressed ISO 9660 disc: the primary volume descriptor with its label, 2048-byte blocks and an
// empty root directory, and the set terminator.
void WriteIsoImage(const fs::path& path, const std::string& label) {
  constexpr uint32_t kBlocks = 300, kRoot = 18;
  std::vector<char> image(kBlocks * 2048, 0);
  auto* pvd = reinterpret_cast<uint8_t*>(image.data() + 16 * 2048);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  std::memset(pvd + 40, ' ', 32);
  std::memcpy(pvd + 40, label.data(), label.size());
  platform::Put32(pvd, 80, kBlocks);
  platform::PutBe32(pvd, 84, kBlocks);
  platform::Put16(pvd, 128, 2048);
  platform::PutBe16(pvd, 130, 2048);
  // A directory record of 34 bytes with a one-byte name: the root in the descriptor, "." and
  // ".." in the root's block.
  auto record = [](uint8_t* r, uint8_t name) {
    r[0] = 34;
    platform::Put32(r, 2, kRoot);
    platform::PutBe32(r, 6, kRoot);
    platform::Put32(r, 10, 2048);
    platform::PutBe32(r, 14, 2048);
    r[25] = 2;  // a directory
    r[28] = 1;  // volume sequence number
    r[32] = 1;
    r[33] = name;
  };
  record(pvd + 156, 0);
  auto* root = reinterpret_cast<uint8_t*>(image.data() + kRoot * 2048);
  record(root, 0);
  record(root + 34, 1);
  char* end = image.data() + 17 * 2048;
  end[0] = static_cast<char>(0xFF);
  std::memcpy(end + 1, "CD001", 5);
  end[6] = 1;
  std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
}

class Nt4SystemTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    personality_ = "NT4";
  }
  void TearDown() override {
    w::CloseAllHandles();
    SystemTest::TearDown();
  }
  bool MakeUdfDisc(const fs::path& image) {
    std::string command = "mkudffs --media-type=cdrw --udfrev=1.50 --label=MANAGED --new-file " +
                          image.string() + " 8192 >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  std::string FileSystemOf(const char* root) {
    char label[64] = {}, name[64] = {};
    w::DWORD serial = 0, component = 0, flags = 0;
    if (!w::GetVolumeInformationA(root, label, sizeof label, &serial, &component, &flags, name, sizeof name))
      return "error " + std::to_string(w::GetLastError());
    return std::string(name) + " " + label;
  }
  FileObject* Open(const std::string& path, uint32_t access, uint32_t disposition, uint32_t options,
                   NTSTATUS* status = nullptr) {
    CreateParameters p;
    p.name = path;
    p.desired_access = access | SYNCHRONIZE;
    p.share_access = 7;
    p.options = disposition << 24 | options | 0x20;  // synchronous
    FileObject* file = nullptr;
    IoStatusBlock iosb;
    NTSTATUS st = IoCreateVolumeFileEx(p, &file, &iosb);
    if (status) *status = st;
    return NT_SUCCESS(st) ? file : nullptr;
  }
  uint64_t SizeOf(FileObject* file) {
    uint8_t record[kStandardInformationSize] = {};
    IoStatusBlock iosb;
    EXPECT_EQ(IoQueryInformationFile(file, record, sizeof record, FileStandardInformation, &iosb), STATUS_SUCCESS);
    return platform::Get64(record, 8);
  }
};

// A plain ISO 9660 disc in a CD-ROM drive goes to Cdfs, which the recogniser loads when it first
// sees it; once Cdfs and Udfs stand in front of vyn4ifs, a managed UDF disc still goes to
// vyn4ifs: their entries refuse it.
TEST_F(Nt4SystemTest, CdfsTakesPlainDiscsAndNeverManagedOnes) {
  const fs::path iso = dir_ / "plain.iso", udf = dir_ / "managed.img";
  WriteIsoImage(iso, "PRESSED");
  if (!MakeUdfDisc(udf)) GTEST_SKIP() << "cannot run mkudffs";
  // Two models: the device driver manager keeps one record per model.
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrom\nImage=" + iso.string() + "\nProduct=CD-ROM READER\n[Drive Y]\nKind=cdrw\nImage=" +
                   udf.string() + "\n"));
  platform::winsh::MountMachineDrives();
  EXPECT_EQ(FileSystemOf("X:\\"), "CDFS PRESSED");
  EXPECT_EQ(platform::cdfs::MountedByCdfs(), 1);
  EXPECT_EQ(FileSystemOf("Y:\\"), "UDF MANAGED");
  EXPECT_EQ(platform::cdfs::MountedByCdfs(), 1);
  EXPECT_EQ(platform::cdfs::MountedByUdfs(), 0);
  // The volume is vyn4ifs's: it takes a new file, which no stand-in could.
  w::HANDLE h = w::CreateFileA("Y:\\new.txt", w::GENERIC_WRITE, 0, nullptr, w::CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, w::INVALID_HANDLE_VALUE);
  w::CloseHandle(h);
  EXPECT_NE(w::GetFileAttributesA("Y:\\new.txt"), w::INVALID_FILE_ATTRIBUTES);
}

// Requests whose answers must say what happened: a rename to a plain name stays in its folder,
// an allocation size leaves the file's data alone, byte-range locks hold against other opens,
// and only a caller with the privilege invalidates the volumes.
TEST_F(Nt4SystemTest, FileRequestsAnswerWhatHappened) {
  const fs::path udf = dir_ / "managed.img";
  if (!MakeUdfDisc(udf)) GTEST_SKIP() << "cannot run mkudffs";
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nImage=" + udf.string() + "\n"));
  platform::winsh::MountMachineDrives();
  ASSERT_TRUE(w::CreateDirectoryA("X:\\dir", nullptr));
  FileObject* file = Open("\\??\\X:\\dir\\a.txt", GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(file, nullptr);
  IoStatusBlock iosb;
  ASSERT_EQ(IoWriteFile(file, "hello", 5, nullptr, 0, &iosb), STATUS_SUCCESS);

  uint8_t allocation[8] = {};
  EXPECT_EQ(IoSetInformationFile(file, allocation, sizeof allocation, FileAllocationInformation, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(SizeOf(file), 5u);

  // Locks: a second open cannot read a range the first holds exclusively.
  ASSERT_EQ(IoLockFile(file, 0, 3, 0, true, true, &iosb), STATUS_SUCCESS);
  FileObject* other = Open("\\??\\X:\\dir\\a.txt", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(other, nullptr);
  char buffer[8] = {};
  const int64_t zero = 0, three = 3;
  EXPECT_EQ(IoReadFile(other, buffer, 2, &zero, 0, &iosb), STATUS_FILE_LOCK_CONFLICT);
  EXPECT_EQ(IoReadFile(other, buffer, 2, &three, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  EXPECT_EQ(IoLockFile(other, 1, 1, 0, true, true, &iosb), STATUS_LOCK_NOT_GRANTED);
  ASSERT_EQ(IoUnlockFile(file, 0, 3, 0, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(IoReadFile(other, buffer, 2, &zero, 0, &iosb), STATUS_SUCCESS);
  IoCloseFile(other);

  std::u16string name = u"b.txt";
  std::vector<uint8_t> rename(kRenameInformationHeader + name.size() * 2);
  platform::Put32(rename.data(), 8, static_cast<uint32_t>(name.size() * 2));
  for (size_t i = 0; i < name.size(); ++i) platform::Put16(rename.data(), kRenameInformationHeader + 2 * i, name[i]);
  EXPECT_EQ(IoSetInformationFile(file, rename.data(), static_cast<uint32_t>(rename.size()), FileRenameInformation, &iosb),
            STATUS_SUCCESS);
  IoCloseFile(file);
  EXPECT_NE(w::GetFileAttributesA("X:\\dir\\b.txt"), w::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(w::GetFileAttributesA("X:\\b.txt"), w::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(w::GetFileAttributesA("X:\\dir\\a.txt"), w::INVALID_FILE_ATTRIBUTES);

  // A locked volume is unmounted and refuses opens until it is unlocked.
  FileObject* volume = Open("\\??\\X:", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb), STATUS_SUCCESS);
  NTSTATUS refused = STATUS_SUCCESS;
  EXPECT_EQ(Open("\\??\\X:\\dir\\b.txt", GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &refused), nullptr);
  EXPECT_EQ(refused, STATUS_ACCESS_DENIED);
  EXPECT_EQ(IoFileSystemControlFile(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_SUCCESS);
  IoCloseFile(volume);

  FileObject* fs_device = nullptr;
  ASSERT_EQ(IoCreateFile("\\Vynnifs", GENERIC_READ, 0, 0, UserMode, &fs_device), STATUS_SUCCESS);
  uint32_t handle = 0;
  EXPECT_EQ(IoFileSystemControlFile(fs_device, FSCTL_INVALIDATE_VOLUMES, &handle, 4, nullptr, 0, UserMode, &iosb),
            STATUS_PRIVILEGE_NOT_HELD);
  IoCloseFile(fs_device);
}

}  // namespace
}  // namespace frontends::nt4
