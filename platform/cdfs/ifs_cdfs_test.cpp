// The Windows 9x CD file system under the IFSMgr stand-in, over an emulated CD-ROM drive with its
// DCB: an ISO image made at test time is read through the file calls; changes are refused; a
// disc without ISO 9660 descriptors, a drive that is not a CD drive, and a volume a registered
// file system took are left alone; a layer of the DCB chain that hides the medium keeps it off.
#include "platform/cdfs/ifs_cdfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/drive_config.h"
#include "platform/core/handles.h"
#include "platform/storage/open_drive.h"
#include "platform/vmm/ios.h"

namespace platform::cdfs {
namespace {

namespace fs = std::filesystem;
namespace ifs = vmm::ifs;
namespace ios = vmm::ios;

class IfsCdfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir_ = fs::path(base ? base : "/tmp") / ("ifs-cdfs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src" / "Sub Folder");
    Put("readme.txt", "hello from the disc\n");
    Put("Sub Folder/data.bin", Pattern(5000));
    ifs::Reset();
    ifs::SetCdFileSystem(&IfsCdMount);
  }
  void TearDown() override {
    ifs::Reset();
    ios::IosReset();
    ResetIfsCdfs();
    fs::remove_all(dir_);
  }
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 2048);
    return s;
  }
  void Put(const std::string& path, const std::string& data) {
    std::ofstream(dir_ / "src" / path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // An emulated drive of `kind` holding `image`, with its DCB at letter E.
  void Insert(const fs::path& image, const char* kind = "cdrom", uint8_t type = ios::DCB_TYPE_CDROM) {
    drive_ = {};
    DriveConfig config;
    config.letter = 'E';
    config.kind = kind;
    config.image = image.string();
    drive_ = storage::OpenDrive(config);
    ASSERT_TRUE(drive_) << image << ": " << drive_.error;
    dcb_ = ios::IosAddDcb(drive_.target.get(), 'E', type);
  }
  bool MakeIso() {
    const std::string command = "genisoimage -input-charset utf-8 -J -V DISC -o '" + (dir_ / "disc.iso").string() +
                                "' '" + (dir_ / "src").string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  fs::path dir_;
  storage::OpenedDrive drive_;
  uint32_t dcb_ = 0;
};

TEST_F(IfsCdfsTest, AnIsoDiscIsReadThroughTheFileCallsAndRefusesChanges) {
  if (!MakeIso()) GTEST_SKIP() << "genisoimage is not installed";
  Insert(dir_ / "disc.iso");

  ifs::VolumeInfo volume;
  ASSERT_EQ(ifs::IfsQueryVolume('E', &volume), 0);
  EXPECT_EQ(volume.file_system, "CDFS");
  ifs::DiskInfo disk;
  ASSERT_EQ(ifs::IfsDiskInfo('E', 0, &disk), 0);
  EXPECT_EQ(disk.bytes_per_sector, 2048u);
  EXPECT_GT(disk.total_clusters, 16u);
  EXPECT_EQ(disk.free_clusters, 0u);

  // A file across sectors, read in two pieces after a seek, case-blind names.
  ifs::OpenFile f;
  ASSERT_EQ(ifs::IfsOpen(u"E:\\sub folder\\DATA.BIN", ifs::ACCESS_READONLY, ifs::ACTION_OPENEXISTING, 0, &f), 0);
  EXPECT_EQ(f.size, 5000u);
  EXPECT_EQ(f.attributes & 0x01, 0x01u);
  uint32_t position = 0;
  ASSERT_EQ(ifs::IfsSeek(&f, 2000, 0, &position), 0);
  std::string data(4000, '\0');
  uint32_t done = 0;
  ASSERT_EQ(ifs::IfsRead(&f, data.data(), 4000, &done), 0);
  EXPECT_EQ(done, 3000u);
  data.resize(done);
  EXPECT_EQ(data, Pattern(5000).substr(2000));
  ASSERT_EQ(ifs::IfsRead(&f, data.data(), 10, &done), 0);
  EXPECT_EQ(done, 0u);  // at the end
  uint32_t dostime = 0;
  EXPECT_EQ(ifs::IfsFileTimes(&f, 0, &dostime), 0);
  EXPECT_NE(dostime, 0u);
  EXPECT_EQ(ifs::IfsWrite(&f, "x", 1, &done), 5);
  EXPECT_EQ(ifs::IfsClose(&f), 0);

  // Searches: the root's entries, directories only when asked for.
  ifs::Find find;
  ifs::FindData found;
  std::vector<std::u16string> names;
  ASSERT_EQ(ifs::IfsFindFirst(u"E:\\*.*", 0x10, &find, &found), 0);
  do names.push_back(found.name);
  while (ifs::IfsFindNext(&find, &found) == 0);
  EXPECT_EQ(ifs::IfsFindNext(&find, &found), 18);
  EXPECT_EQ(ifs::IfsFindClose(&find), 0);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Sub Folder", u"readme.txt"}));  // as recorded
  ASSERT_EQ(ifs::IfsFindFirst(u"E:\\*", 0, &find, &found), 0);
  EXPECT_EQ(std::u16string(found.name), u"readme.txt");
  EXPECT_EQ(found.size_low, 20u);
  EXPECT_EQ(ifs::IfsFindNext(&find, &found), 18);
  ifs::IfsFindClose(&find);
  EXPECT_EQ(ifs::IfsFindFirst(u"E:\\*.doc", 0x10, &find, &found), 2);
  EXPECT_EQ(ifs::IfsFindFirst(u"E:\\nowhere\\*", 0x10, &find, &found), 3);

  uint32_t attributes = 0;
  ASSERT_EQ(ifs::IfsAttributes(u"E:\\Sub Folder", 0, &attributes), 0);
  EXPECT_EQ(attributes, 0x11u);
  EXPECT_EQ(ifs::IfsDir(u"E:\\Sub Folder", 2), 0);
  EXPECT_EQ(ifs::IfsDir(u"E:\\readme.txt", 2), 3);

  // Nothing on the disc changes; missing names are told apart from missing folders.
  struct Refused {
    const char* what;
    int32_t error;
  } refused[] = {
      {"open for writing", ifs::IfsOpen(u"E:\\readme.txt", ifs::ACCESS_READWRITE, ifs::ACTION_OPENEXISTING, 0, &f)},
      {"create", ifs::IfsOpen(u"E:\\new.txt", ifs::ACCESS_READWRITE, ifs::ACTION_CREATENEW, 0, &f)},
      {"delete", ifs::IfsDelete(u"E:\\readme.txt", 0)},
      {"rename", ifs::IfsRename(u"E:\\readme.txt", u"E:\\other.txt", 0)},
      {"make folder", ifs::IfsDir(u"E:\\New", 0)},
      {"set attributes", ifs::IfsAttributes(u"E:\\readme.txt", 1, &attributes)},
      {"open a folder", ifs::IfsOpen(u"E:\\Sub Folder", 0, ifs::ACTION_OPENEXISTING, 0, &f)},
  };
  for (const Refused& r : refused) EXPECT_EQ(r.error, 5) << r.what;
  EXPECT_EQ(ifs::IfsOpen(u"E:\\missing.txt", 0, ifs::ACTION_OPENEXISTING, 0, &f), 2);
  EXPECT_EQ(ifs::IfsOpen(u"E:\\missing\\a.txt", 0, ifs::ACTION_OPENEXISTING, 0, &f), 3);
}

// A file system that takes drive E:.
int32_t Denies(ifs::ioreq* r) {
  r->ir_error = 1;
  return 1;
}
const ifs::VolumeFunctions kOther{0x030A, 0x10, ifs::kVolumeFunctionCount, {&Denies}};
int32_t MountOther(ifs::ioreq* r) {
  r->ir_rh = 1;
  r->ir_aux1 = reinterpret_cast<uintptr_t>(&kOther);
  return 0;
}

// A layer that answers every read "no medium", as the drive monitor does while the host holds
// the drive.
void HideMedium(ios::Iop* iop) {
  if (iop->ior.function == ios::IOR_READ) {
    iop->ior.status = ios::IORS_NO_MEDIA;
    ios::NextCallback(iop);
    return;
  }
  ios::NextCalldown(iop);
}
ios::Ilb g_ilb;
void NoEvents(uint8_t*) {}
ios::AerHolder g_aer{&NoEvents};

TEST_F(IfsCdfsTest, TheCdFileSystemTakesOnlyReadableIsoVolumesNoRegisteredFileSystemTook) {
  if (!MakeIso()) GTEST_SKIP() << "genisoimage is not installed";
  uintptr_t rh = 0;
  // Not a CD drive: a disk DCB.
  Insert(dir_ / "disc.iso", "cdrom", ios::DCB_TYPE_DISK);
  EXPECT_EQ(ifs::MountedVolume('E', &rh), nullptr);
  ios::IosReset();
  // No ISO 9660 descriptors.
  std::vector<char> zeros(64 * 2048);
  std::ofstream(dir_ / "blank.iso", std::ios::binary).write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  Insert(dir_ / "blank.iso");
  EXPECT_EQ(ifs::MountedVolume('E', &rh), nullptr);
  ios::IosReset();
  // A layer in the DCB chain hides the medium.
  Insert(dir_ / "disc.iso");
  uint8_t drp[ios::kDrpSize] = {};
  ScopedAddress aer(&g_aer, sizeof g_aer), ilb(&g_ilb, sizeof g_ilb);
  Put32(drp, ios::kDrpAer, aer.handle());
  Put32(drp, ios::kDrpIlb, ilb.handle());
  ASSERT_EQ(ios::IosRegister(drp), ios::kDrpRegistered);
  ios::Isp insert;
  insert.function = ios::ISP_INSERT_CALLDOWN;
  insert.dcb = dcb_;
  insert.routine = &HideMedium;
  insert.load_group = 6;
  g_ilb.service(&insert);
  ASSERT_EQ(insert.result, 0);
  EXPECT_EQ(ifs::MountedVolume('E', &rh), nullptr);
  ios::IosReset();
  // A registered file system took the volume: the CD file system is not asked.
  Insert(dir_ / "disc.iso");
  ASSERT_GT(ifs::RegisterMount(&MountOther, ifs::kIfsVersion), 0);
  EXPECT_EQ(ifs::MountedVolume('E', &rh), &kOther);
}

}  // namespace
}  // namespace platform::cdfs
