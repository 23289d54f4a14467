// Scenario tests of the emulated recorder: identity and readiness, recording on write-once and
// rewritable media, sessions and their table of contents, formatting and blanking, background
// formats, medium changes and injected faults. Every test runs the real drive on an image in a
// scratch directory under a virtual clock.
#include "platform/storage/optical_drive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/core/bytes.h"
#include "platform/storage/open_drive.h"
#include "platform/storage/test_support.h"

namespace platform::storage {
namespace {

using testing::Answer;
using testing::Send;

std::vector<uint8_t> Pattern(uint32_t first_block, uint32_t blocks) {
  std::vector<uint8_t> v(static_cast<size_t>(blocks) * kBlockSize);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t block = first_block + static_cast<uint32_t>(i / kBlockSize);
    v[i] = static_cast<uint8_t>(block * 7 + i % kBlockSize * 13 + 1);
  }
  return v;
}

std::string Field(const Answer& a, size_t off, size_t width) {
  std::string s = GetText(a.data.data(), off, width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Opens a drive holding a medium of `kind` and clears the UNIT ATTENTION of the insertion.
  void Open(const std::string& kind, uint64_t blocks = 20000, DriveTiming timing = {},
            const std::string& image = "") {
    image_ = image.empty() ? dir_ + "/" + kind + ".img" : image;
    const Profile* p = FindProfile(kind);
    ASSERT_NE(p, nullptr);
    std::string error;
    auto medium = Medium::Open(image_, *p, blocks, &error);
    ASSERT_NE(medium, nullptr) << error;
    drive_ = std::make_unique<OpticalDrive>(DefaultRecorderIdentity(), timing);
    drive_->Insert(std::move(medium));
    EXPECT_EQ(Tur().Code(), "6/28/00");
    EXPECT_EQ(Tur().Code(), "good");
  }

  Answer Tur() { return Send(*drive_, {0x00, 0, 0, 0, 0, 0}); }
  Answer RequestSense() { return Send(*drive_, {0x03, 0, 0, 0, 18, 0}, 18); }
  Answer Read(uint32_t lba, uint32_t count) {
    return Send(*drive_, {0x28, 0, int(lba >> 24), int(lba >> 16 & 0xFF), int(lba >> 8 & 0xFF),
                          int(lba & 0xFF), 0, int(count >> 8), int(count & 0xFF), 0},
                count * kBlockSize);
  }
  Answer Write(uint32_t lba, const std::vector<uint8_t>& data) {
    uint32_t count = static_cast<uint32_t>(data.size() / kBlockSize);
    return Send(*drive_, {0x2A, 0, int(lba >> 24), int(lba >> 16 & 0xFF), int(lba >> 8 & 0xFF),
                          int(lba & 0xFF), 0, int(count >> 8), int(count & 0xFF), 0},
                0, &data);
  }
  Answer WriteBlocks(uint32_t lba, uint32_t count) { return Write(lba, Pattern(lba, count)); }
  Answer Sync() { return Send(*drive_, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
  Answer TrackInfo(int track) {
    return Send(*drive_, {0x52, 1, 0, 0, 0, track, 0, 0, 36, 0}, 36);
  }
  uint32_t Nwa() {
    Answer a = TrackInfo(0xFF);
    EXPECT_TRUE(a.Good()) << a.Code();
    EXPECT_TRUE(a.data.size() >= 16 && (a.data[7] & 0x01)) << "no valid next writable address";
    return a.data.size() >= 16 ? GetBe32(a.data.data(), 12) : 0;
  }
  Answer DiscInfo() { return Send(*drive_, {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34); }
  Answer ReadCapacity() { return Send(*drive_, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8); }
  Answer Close(int function, int track = 0, bool immediate = false) {
    return Send(*drive_, {0x5B, immediate ? 1 : 0, function, 0, 0, track, 0, 0, 0, 0});
  }
  // Write parameters: write type, fixed packets of `packet` blocks (0: variable), multi-session.
  Answer SetWriteParameters(int type, uint32_t packet, bool next_session) {
    std::vector<uint8_t> p(8 + 52, 0);
    p[8] = 0x05;
    p[9] = 0x32;
    p[10] = static_cast<uint8_t>(0x40 | type);
    p[11] = static_cast<uint8_t>((next_session ? 0xC0 : 0x40) | (packet ? 0x20 : 0) | 5);
    p[12] = 8;
    PutBe32(p.data(), 8 + 10, packet);
    return Send(*drive_, {0x55, 0x10, 0, 0, 0, 0, 0, 0, int(p.size()), 0}, 0, &p);
  }
  Answer Format(uint8_t type, uint32_t blocks, uint32_t param, bool immediate) {
    std::vector<uint8_t> p(12, 0);
    p[1] = immediate ? 0x02 : 0x00;
    p[3] = 8;
    PutBe32(p.data(), 4, blocks);
    p[8] = static_cast<uint8_t>(type << 2);
    p[9] = static_cast<uint8_t>(param >> 16);
    p[10] = static_cast<uint8_t>(param >> 8);
    p[11] = static_cast<uint8_t>(param);
    return Send(*drive_, {0x04, 0x11, 0, 0, 0, 0}, 0, &p);
  }

  std::string dir_;
  std::string image_;
  std::unique_ptr<OpticalDrive> drive_;
  VirtualClock clock_;
  ScopedClock scoped_{clock_};
};

TEST_F(DriveTest, InquiryReportsTheIdentityAndShortRepliesAreUnderruns) {
  Open("cdrw");
  Answer a = Send(*drive_, {0x12, 0, 0, 0, 36, 0}, 36);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.srb_status, srb_status::kSuccess);
  EXPECT_EQ(a.data[0], 0x05);
  EXPECT_EQ(a.data[1], 0x80);
  EXPECT_EQ(Field(a, 8, 8), "HL-DT-ST");
  EXPECT_EQ(Field(a, 16, 16), "DVD+-RW GWA4040N");
  // An allocation length above the reply: fewer bytes than the buffer, reported as an underrun.
  a = Send(*drive_, {0x51, 0, 0, 0, 0, 0, 0, 0, 42, 0}, 42);
  EXPECT_TRUE(a.Good());
  EXPECT_EQ(a.transferred, 34u);
  EXPECT_EQ(a.srb_status, srb_status::kDataOverrun);
  // A CHECK CONDITION comes with auto-sense.
  a = Send(*drive_, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(a.Code(), "5/20/00");
  EXPECT_EQ(a.srb_status, srb_status::kError | srb_status::kAutosenseValid);
}

TEST_F(DriveTest, MalformedRequestsReachNoDrive) {
  Open("cdr");
  ScsiRequest r;
  drive_->Execute(r);  // no CDB
  EXPECT_EQ(r.srb_status, srb_status::kInvalidRequest);
  ScsiRequest s;
  s.cdb[0] = 0x28;
  s.cdb_length = 6;  // a 10-byte command in 6 bytes
  drive_->Execute(s);
  EXPECT_EQ(s.srb_status, srb_status::kInvalidRequest);
  ScsiRequest t;
  t.cdb[0] = 0x12;
  t.cdb_length = 6;
  t.direction = DataDirection::kIn;
  t.transfer_length = 36;  // no buffer
  drive_->Execute(t);
  EXPECT_EQ(t.srb_status, srb_status::kInvalidRequest);
}

TEST_F(DriveTest, CdrRecordsAtTheNextWritableAddressWithLinkBlocks) {
  Open("cdr");
  EXPECT_EQ(Nwa(), 0u);
  EXPECT_EQ(Read(0, 1).Code(), "5/64/00");  // nothing recorded yet
  ASSERT_TRUE(WriteBlocks(0, 32).Good());
  EXPECT_EQ(Nwa(), 32u);
  EXPECT_EQ(WriteBlocks(10, 1).Code(), "5/21/02");  // write-once: no rewrite
  EXPECT_EQ(WriteBlocks(40, 1).Code(), "5/21/02");  // nor a gap
  ASSERT_TRUE(Sync().Good());
  EXPECT_EQ(Nwa(), 39u);                            // seven link blocks
  EXPECT_EQ(Sync().Code(), "good");
  EXPECT_EQ(Nwa(), 39u);                            // no packet open: nothing moves
  Answer link = Read(30, 4);
  EXPECT_EQ(link.Code(), "5/64/00");
  EXPECT_TRUE(link.sense.info_valid);
  EXPECT_EQ(link.sense.info, 32u);
  EXPECT_EQ(link.transferred, 2 * kBlockSize);
  ASSERT_TRUE(WriteBlocks(39, 16).Good());
  Answer cap = ReadCapacity();
  EXPECT_EQ(GetBe32(cap.data.data(), 0), 54u);
  EXPECT_EQ(GetBe32(cap.data.data(), 4), kBlockSize);
  Answer a = Read(39, 16);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Pattern(39, 16));
  // The image holds every block at its address, and ends at the last written block.
  std::vector<uint8_t> image = FileBytes(image_);
  ASSERT_EQ(image.size(), 55u * kBlockSize);
  std::vector<uint8_t> first = Pattern(0, 32);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), image.begin()));
  std::vector<uint8_t> second = Pattern(39, 16);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), image.begin() + 39 * kBlockSize));
}

TEST_F(DriveTest, RequestSenseReportsNoMediumAndUnitAttention) {
  Open("cdrw");
  EXPECT_TRUE(drive_->PressEject());
  EXPECT_EQ(Tur().Code(), "2/3a/02");
  Answer s = RequestSense();
  ASSERT_TRUE(s.Good());
  Sense sense = Sense::Decode(s.data);
  EXPECT_EQ(sense.key, sense_key::kNotReady);
  EXPECT_EQ(sense.asc, 0x3A);
  // Loading the tray again reports the medium change once.
  EXPECT_TRUE(Send(*drive_, {0x1B, 0, 0, 0, 0x03, 0}).Good());
  EXPECT_EQ(Tur().Code(), "6/28/00");
  EXPECT_TRUE(Tur().Good());
  s = RequestSense();
  EXPECT_EQ(Sense::Decode(s.data).key, sense_key::kNoSense);
}

TEST(OpenDriveTest, BuildsRecordersAndRefusesBadDescriptions) {
  std::string dir = testing::ScratchDir("open-drive");
  DriveSpec spec;
  spec.letter = 'R';
  spec.kind = "cdrw";
  spec.image = dir + "/disc.img";
  spec.product = "CD-Writer+ 8200";
  spec.vendor = "HP";
  OpenedDrive d = OpenDrive(spec);
  ASSERT_TRUE(d) << d.error;
  Answer a = Send(*d.target, {0x12, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(Field(a, 8, 8), "HP");
  EXPECT_EQ(Field(a, 16, 16), "CD-Writer+ 8200");
  EXPECT_NE(d.target->Describe().find("cdrw"), std::string::npos);
  d.target.reset();

  spec.kind = "floppy";
  d = OpenDrive(spec);
  EXPECT_FALSE(d);
  EXPECT_NE(d.error.find("unknown kind 'floppy'"), std::string::npos) << d.error;

  // The same image as another kind is refused, not reinterpreted.
  spec.kind = "dvdram";
  d = OpenDrive(spec);
  EXPECT_FALSE(d);
  EXPECT_NE(d.error.find("not a dvdram"), std::string::npos) << d.error;

  // A damaged state file is reported with its line.
  spec.kind = "cdrw";
  {
    std::ofstream f(spec.image + ".state", std::ios::app);
    f << "track 1 1 900000 5 0 1 0 0 0\n";
  }
  d = OpenDrive(spec);
  EXPECT_FALSE(d);
  EXPECT_NE(d.error.find("line"), std::string::npos) << d.error;

  spec.image = "";
  d = OpenDrive(spec);
  EXPECT_FALSE(d);
}

}  // namespace
}  // namespace platform::storage
