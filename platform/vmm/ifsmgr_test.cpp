// The IFSMgr stand-in: parsed paths, the order in which volumes are offered to the file systems
// and the system's CD file system, and the file calls reaching a volume's tables.
#include "platform/vmm/ifsmgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::vmm::ifs {
namespace {

TEST(IfsParsedPath, ComponentsRoundTripAndDamagedLengthsStopTheWalk) {
  const std::vector<std::u16string> parts = {u"Long Folder", u"a.txt"};
  const ParsedPath p = MakeParsedPath(parts);
  EXPECT_EQ(p.size(), 4u + (2 + 22) + (2 + 10));
  EXPECT_EQ(p[0] | (p[1] << 8), static_cast<int>(p.size()));
  EXPECT_EQ(p[2] | (p[3] << 8), 4 + 2 + 22);  // the last element's offset
  EXPECT_EQ(ReadParsedPath(p.data(), p.size()), parts);
  EXPECT_TRUE(ReadParsedPath(MakeParsedPath({}).data(), 4).empty());
  // An element longer than the path, or a total beyond the bytes given, ends the walk there.
  ParsedPath bad = p;
  bad[4] = 0xFF;
  EXPECT_TRUE(ReadParsedPath(bad.data(), bad.size()).empty());
  EXPECT_EQ(ReadParsedPath(p.data(), 4 + 2 + 22), std::vector<std::u16string>{u"Long Folder"});
  EXPECT_TRUE(ReadParsedPath(nullptr, 100).empty());
}

// Two file systems and the CD file system, each answering for the drives the test gives it.
int g_first_takes = -1, g_second_takes = -1;
std::vector<std::string> g_offers;

int32_t Deny(ioreq* r) {
  r->ir_error = 1;
  return 1;
}
const VolumeFunctions kFirst{0x030A, 0x10, kVolumeFunctionCount, {&Deny}};
const VolumeFunctions kSecond{0x030A, 0x10, kVolumeFunctionCount, {&Deny}};
const VolumeFunctions kCd{0x030A, 0x10, kVolumeFunctionCount, {&Deny}};

int32_t Offer(ioreq* r, const char* who, int takes, const VolumeFunctions* table) {
  g_offers.push_back(std::string(who) + static_cast<char>('A' + r->ir_drive));
  if (static_cast<int>(r->ir_drive) != takes) {
    r->ir_error = 5;
    return 5;
  }
  r->ir_rh = 0x100 + r->ir_drive;
  r->ir_aux1 = reinterpret_cast<uintptr_t>(table);
  return 0;
}
int32_t MountFirst(ioreq* r) { return Offer(r, "first:", g_first_takes, &kFirst); }
int32_t MountSecond(ioreq* r) { return Offer(r, "second:", g_second_takes, &kSecond); }
int32_t MountCd(ioreq* r) {
  const int32_t error = Offer(r, "cd:", 'E' - 'A', &kCd);
  if (error == 0) r->ir_rh = 0xCD;
  return error;
}

class IfsMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    g_offers.clear();
    g_first_takes = g_second_takes = -1;
  }
  void TearDown() override { Reset(); }
};

TEST_F(IfsMgrTest, VolumesAreOfferedNewestFileSystemFirstThenToTheCdFileSystem) {
  EXPECT_EQ(RegisterMount(&MountFirst, kIfsVersion), 1);
  EXPECT_EQ(RegisterMount(&MountSecond, kIfsVersion), 2);
  SetCdFileSystem(&MountCd);
  g_first_takes = 'D' - 'A';
  uintptr_t rh = 0;
  EXPECT_EQ(MountedVolume('d', &rh), &kFirst);
  EXPECT_EQ(rh, 0x103u);
  EXPECT_EQ(g_offers, (std::vector<std::string>{"second:D", "first:D"}));
  // Mounted volumes stay until the medium changes.
  g_offers.clear();
  EXPECT_EQ(MountedVolume('D', &rh), &kFirst);
  EXPECT_TRUE(g_offers.empty());
  g_second_takes = 'D' - 'A';
  MediaChanged('D');
  EXPECT_EQ(MountedVolume('D', &rh), &kSecond);

  EXPECT_EQ(MountedVolume('E', &rh), &kCd);
  EXPECT_EQ(rh, 0xCDu);
  // Nobody takes F: every use offers it again; the file calls find no volume.
  g_offers.clear();
  EXPECT_EQ(MountedVolume('F', &rh), nullptr);
  OpenFile f;
  EXPECT_EQ(IfsOpen(u"F:\\x", 0, ACTION_OPENEXISTING, 0, &f), 3);
  EXPECT_EQ(g_offers, (std::vector<std::string>{"second:F", "first:F", "cd:F", "second:F", "first:F", "cd:F"}));
  EXPECT_EQ(IfsOpen(u"no drive", 0, ACTION_OPENEXISTING, 0, &f), 3);
  // A volume table's failing entry is the call's answer.
  EXPECT_EQ(IfsDelete(u"D:\\x", 0), 1);
}

TEST_F(IfsMgrTest, RegistrationsAreRefusedWithoutIfsMgrOrForANewerInterface) {
  EXPECT_EQ(RegisterMount(&MountFirst, kIfsVersion + 1), -1);
  SetMountRefused(true);
  EXPECT_EQ(RegisterMount(&MountFirst, kIfsVersion), -1);
  SetMountRefused(false);
  SetPresent(false);
  EXPECT_EQ(Version(), 0u);
  EXPECT_EQ(RegisterMount(&MountFirst, kIfsVersion), -1);
  SetPresent(true);
  EXPECT_EQ(Version(), kIfsVersion);
  EXPECT_EQ(RegisterMount(&MountFirst, kIfsVersion), 1);
}

// Two hooks: each records what passes it; the upper one refuses the open of "secret" and answers
// a read of drive D: itself.
std::vector<std::string> g_seen;
FileSystemApiHook* g_lower_previous = nullptr;
FileSystemApiHook* g_upper_previous = nullptr;
int32_t Lower(IfsFunction fsd, int32_t function, int32_t drive, int32_t flags, int32_t cp, ioreq* r) {
  g_seen.push_back("lower " + std::to_string(function) + " " + std::to_string(drive));
  return (*g_lower_previous)(fsd, function, drive, flags, cp, r);
}
int32_t Upper(IfsFunction fsd, int32_t function, int32_t drive, int32_t flags, int32_t cp, ioreq* r) {
  g_seen.push_back("upper " + std::to_string(function) + " " + std::to_string(drive));
  EXPECT_EQ(flags, IFSFH_RES_LOCAL);
  if (function == IFSFN_DELETE + VFN_OPEN && r->ir_uFName != nullptr && std::u16string(r->ir_uFName) == u"secret") {
    r->ir_error = 5;
    return 5;
  }
  return (*g_upper_previous)(fsd, function, drive, flags, cp, r);
}

int g_opens = 0, g_reads = 0, g_closes = 0;
int32_t FileRead(ioreq* r) {
  ++g_reads;
  r->ir_length = 0;
  return 0;
}
int32_t FileClose(ioreq*) {
  ++g_closes;
  return 0;
}
const HandleMisc kFileMisc{0x030A, 0x10, kHandleMiscCount, {nullptr, &FileClose}};
int32_t FileOpen(ioreq* r) {
  ++g_opens;
  r->ir_hfunc->read = &FileRead;
  r->ir_hfunc->misc = &kFileMisc;
  return 0;
}
const VolumeFunctions kFiles{0x030A, 0x10, kVolumeFunctionCount,
                             {&Deny, &Deny, &Deny, &Deny, &Deny, &FileOpen}};
int32_t MountFiles(ioreq* r) { return Offer(r, "files:", 'D' - 'A', &kFiles); }

TEST_F(IfsMgrTest, EveryMountOfferAndFileCallPassesTheHooksNewestFirst) {
  EXPECT_EQ(InstallFileSystemApiHook(nullptr), nullptr);
  g_lower_previous = InstallFileSystemApiHook(&Lower);
  g_upper_previous = InstallFileSystemApiHook(&Upper);
  ASSERT_NE(g_lower_previous, nullptr);
  EXPECT_EQ(*g_upper_previous, &Lower);
  ASSERT_EQ(RegisterMount(&MountFiles, kIfsVersion), 1);
  g_seen.clear();
  g_opens = g_reads = g_closes = 0;
  OpenFile f;
  ASSERT_EQ(IfsOpen(u"D:\\dir\\name", ACCESS_READONLY, ACTION_OPENEXISTING, 0, &f), 0);
  char buffer[4];
  uint32_t done = 7;
  EXPECT_EQ(IfsRead(&f, buffer, sizeof buffer, &done), 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(IfsClose(&f), 0);
  EXPECT_EQ(IfsOpen(u"D:\\secret", ACCESS_READONLY, ACTION_OPENEXISTING, 0, &f), 5);
  EXPECT_EQ((std::vector<int>{g_opens, g_reads, g_closes}), (std::vector<int>{1, 1, 1}));
  const std::string open = std::to_string(IFSFN_DELETE + VFN_OPEN);
  const std::string close = std::to_string(IFSFN_SEEK + HM_CLOSE);
  EXPECT_EQ(g_seen, (std::vector<std::string>{
                        "upper 30 4", "lower 30 4",              // the mount offer of D:
                        "upper " + open + " 4", "lower " + open + " 4",
                        "upper 0 4", "lower 0 4",                // read
                        "upper " + close + " 4", "lower " + close + " 4",
                        "upper " + open + " 4"}));               // refused above the lower hook
  // Out of the chain, a hook sees nothing more; the one above it passes straight to the driver.
  EXPECT_TRUE(RemoveFileSystemApiHook(&Lower));
  EXPECT_FALSE(RemoveFileSystemApiHook(&Lower));
  g_seen.clear();
  ASSERT_EQ(IfsOpen(u"D:\\x", ACCESS_READONLY, ACTION_OPENEXISTING, 0, &f), 0);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"upper " + open + " 4"}));
  EXPECT_EQ(g_opens, 2);
  EXPECT_TRUE(RemoveFileSystemApiHook(&Upper));
  g_seen.clear();
  ASSERT_EQ(IfsOpen(u"D:\\x", ACCESS_READONLY, ACTION_OPENEXISTING, 0, &f), 0);
  EXPECT_TRUE(g_seen.empty());
}

}  // namespace
}  // namespace platform::vmm::ifs
