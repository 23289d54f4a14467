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
  bool cd_offered = false;
  SetCdFileSystem([&](uint32_t drive, uintptr_t* rh) -> const VolumeFunctions* {
    cd_offered = true;
    *rh = 0xCD;
    return drive == 'E' - 'A' ? &kCd : nullptr;
  });
  g_first_takes = 'D' - 'A';
  uintptr_t rh = 0;
  EXPECT_EQ(MountedVolume('d', &rh), &kFirst);
  EXPECT_EQ(rh, 0x103u);
  EXPECT_EQ(g_offers, (std::vector<std::string>{"second:D", "first:D"}));
  EXPECT_FALSE(cd_offered);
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
  EXPECT_EQ(g_offers.size(), 4u);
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

}  // namespace
}  // namespace platform::vmm::ifs
