// Scenario tests of the emulated recorder: identity and readiness, recording on write-once and
// rewritable media, sessions and their table of contents, formatting and blanking, background
// formats, medium changes and injected faults. Every test runs the real drive on an image in a
// scratch directory under a virtual clock.
#include "platform/storage/optical_drive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/core/bytes.h"
#include "platform/storage/open_drive.h"
#include "platform/storage/test_support.h"

namespace platform::storage {
namespace {

using testing::Answer;
using testing::Send;

// Fills each byte from its block's absolute address and its offset in the block, so Pattern(32,
// 32) equals the second half of Pattern(0, 64) and data landing at a wrong address is noticed.
// Block 0 starts 1, 14, 27; block 1 starts 8. The address term is kept modulo 256, so blocks 256
// apart carry the same bytes.
std::vector<uint8_t> Pattern(uint32_t first_block, uint32_t blocks) {
  std::vector<uint8_t> v(static_cast<size_t>(blocks) * kBlockSize);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t block = first_block + static_cast<uint32_t>(i / kBlockSize);
    v[i] = static_cast<uint8_t>(block * 7 + i % kBlockSize * 13 + 1);
  }
  return v;
}

// Cuts a fixed-width text field out of a reply and drops the trailing spaces that pad it, so the
// caller compares the bare text.
std::string Field(const Answer& a, size_t off, size_t width) {
  std::string s = GetText(a.data.data(), off, width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Reads the host file directly, without the drive, so a test can check what really reached the
// image. A file that cannot be opened gives an empty vector, the same result as an empty file.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Fixture that builds raw command blocks by hand and sends them to a real drive. The helpers
// return the whole Answer, so a test can look at status, sense, byte count and data. Multi-byte
// fields in commands and replies are big-endian.
class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // For a parameterised test this name ends in the parameter's suffix, so each instance asks for
    // a directory of its own.
    dir_ = testing::ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Opens a drive holding a medium of `kind` and clears the UNIT ATTENTION of the insertion.
  void Open(const std::string& kind, uint64_t blocks = 20000, DriveTiming timing = {},
            const std::string& image = "") {
    // Without an explicit image the file is named after the kind, so a second Open of the same
    // kind in one test would meet the same file.
    image_ = image.empty() ? dir_ + "/" + kind + ".img" : image;
    const Profile* p = FindProfile(kind);
    ASSERT_NE(p, nullptr);
    std::string error;
    // The medium is opened while the previous drive still exists. A test that reopens the same
    // image must therefore reset drive_ first, because an image held by another drive is refused
    // as in use.
    auto medium = Medium::Open(image_, *p, blocks, &error);
    // An ASSERT leaves only this helper, not the calling test, so after a failure here the test
    // goes on with whatever drive_ held before.
    ASSERT_NE(medium, nullptr) << error;
    drive_ = std::make_unique<OpticalDrive>(DefaultRecorderIdentity(), timing);
    drive_->Insert(std::move(medium));
    // Code() gives sense key, ASC and ASCQ in hex. The first TEST UNIT READY uses up the medium
    // change report, and the second proves that it is reported once and that the drive is then
    // ready.
    EXPECT_EQ(Tur().Code(), "6/28/00");
    EXPECT_EQ(Tur().Code(), "good");
  }

  Answer Tur() { return Send(*drive_, {0x00, 0, 0, 0, 0, 0}); }
  Answer RequestSense() { return Send(*drive_, {0x03, 0, 0, 0, 18, 0}, 18); }
  // READ(10): the address goes big-endian into bytes 2 to 5 and the count into bytes 7 and 8. LBA
  // 12344 is 0x3038 and gives 00 00 30 38. The count has to fit 16 bits, so at most 65535 blocks.
  Answer Read(uint32_t lba, uint32_t count) {
    return Send(*drive_, {0x28, 0, int(lba >> 24), int(lba >> 16 & 0xFF), int(lba >> 8 & 0xFF),
                          int(lba & 0xFF), 0, int(count >> 8), int(count & 0xFF), 0},
                count * kBlockSize);
  }
  // WRITE(10), with the block count taken from the buffer. The size must be a whole number of
  // blocks, since the division drops a remainder while the full buffer is still handed over.
  Answer Write(uint32_t lba, const std::vector<uint8_t>& data) {
    uint32_t count = static_cast<uint32_t>(data.size() / kBlockSize);
    return Send(*drive_, {0x2A, 0, int(lba >> 24), int(lba >> 16 & 0xFF), int(lba >> 8 & 0xFF),
                          int(lba & 0xFF), 0, int(count >> 8), int(count & 0xFF), 0},
                0, &data);
  }
  // Contents follow from the address, so a later Read(lba, n) can be compared with Pattern(lba, n)
  // without keeping the written buffer.
  Answer WriteBlocks(uint32_t lba, uint32_t count) { return Write(lba, Pattern(lba, count)); }
  // SYNCHRONIZE CACHE over the whole medium. On sequential media it ends the open packet, which
  // moves the next writable address; the tests on link blocks and padding depend on that.
  Answer Sync() { return Send(*drive_, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
  // READ TRACK INFORMATION addressed by track number (byte 1 is 1). Track 0xFF selects the
  // incomplete track, the one that can still be recorded, and is refused once the disc is
  // finalised.
  Answer TrackInfo(int track) {
    return Send(*drive_, {0x52, 1, 0, 0, 0, track, 0, 0, 36, 0}, 36);
  }
  // Returns the next writable address of the incomplete track from bytes 12 to 15, after checking
  // the valid bit in byte 7. It uses EXPECT because an ASSERT cannot leave a function that returns
  // a value; a short reply records a failure and yields 0.
  uint32_t Nwa() {
    Answer a = TrackInfo(0xFF);
    EXPECT_TRUE(a.Good()) << a.Code();
    EXPECT_TRUE(a.data.size() >= 16 && (a.data[7] & 0x01)) << "no valid next writable address";
    return a.data.size() >= 16 ? GetBe32(a.data.data(), 12) : 0;
  }
  // Byte 2 carries most of what the tests read: bits 0-1 are the disc status (0 blank, 1
  // appendable, 2 finalised, 3 random access), bits 2-3 the state of the last session, bit 4
  // erasable. The low bits of byte 7 give the background format state.
  Answer DiscInfo() { return Send(*drive_, {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, 34); }
  // The first word of the reply is the last block address, not a count, so a medium of 50000
  // blocks answers 49999. The second word is the block size.
  Answer ReadCapacity() { return Send(*drive_, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8); }
  // CLOSE TRACK SESSION. The tests use function 0 to stop a background format, 1 to close a track,
  // 2 to close a session and 5 to finalise a DVD+R. With `immediate` the command returns before
  // the closing is done.
  Answer Close(int function, int track = 0, bool immediate = false) {
    return Send(*drive_, {0x5B, immediate ? 1 : 0, function, 0, 0, track, 0, 0, 0, 0});
  }
  // Write parameters: write type, fixed packets of `packet` blocks (0: variable), multi-session.
  Answer SetWriteParameters(int type, uint32_t packet, bool next_session) {
    // An 8-byte mode header followed by page 05h, whose length byte 0x32 counts the 50 bytes after
    // itself: 52 for the page and 60 in all. Page offsets are therefore shifted by 8 in this
    // buffer.
    std::vector<uint8_t> p(8 + 52, 0);
    p[8] = 0x05;
    p[9] = 0x32;
    p[10] = static_cast<uint8_t>(0x40 | type);
    // The top two bits are the multi-session field: 11b lets another session follow, 01b makes the
    // next session close finalise the disc. Bit 5 marks fixed packets and is set only for a
    // non-zero packet size, so flag and size field cannot disagree.
    p[11] = static_cast<uint8_t>((next_session ? 0xC0 : 0x40) | (packet ? 0x20 : 0) | 5);
    p[12] = 8;
    PutBe32(p.data(), 8 + 10, packet);
    return Send(*drive_, {0x55, 0x10, 0, 0, 0, 0, 0, 0, int(p.size()), 0}, 0, &p);
  }
  // FORMAT UNIT with a 4-byte list header and one 8-byte descriptor. The format type sits in the
  // upper six bits of descriptor byte 4, so type 0x10 is sent as 0x40. Only the low 24 bits of
  // `param` are sent; its meaning depends on the type, for example a packet size or a restart
  // flag.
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
  // Path of the image opened last. Tests use it to read the file behind the drive's back, to
  // reopen it, and to find the files kept next to it by suffix.
  std::string image_;
  std::unique_ptr<OpticalDrive> drive_;
  // Time moves only when a test advances it, so a timed state such as a running format holds
  // exactly until then.
  VirtualClock clock_;
  // Has to stay below clock_: it is built from that object, and members are destroyed in reverse
  // order, so it is gone before the clock is.
  ScopedClock scoped_{clock_};
};

TEST_F(DriveTest, InquiryReportsTheIdentityAndShortRepliesAreUnderruns) {
  Open("cdrw");
  Answer a = Send(*drive_, {0x12, 0, 0, 0, 36, 0}, 36);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.srb_status, srb_status::kSuccess);
  // Device type 5 is a CD/DVD device, and bit 7 of the next byte says that its medium is
  // removable.
  EXPECT_EQ(a.data[0], 0x05);
  EXPECT_EQ(a.data[1], 0x80);
  EXPECT_EQ(Field(a, 8, 8), "HL-DT-ST");
  EXPECT_EQ(Field(a, 16, 16), "DVD+-RW GWA4040N");
  // An allocation length above the reply: fewer bytes than the buffer, reported as an underrun.
  a = Send(*drive_, {0x51, 0, 0, 0, 0, 0, 0, 0, 42, 0}, 42);
  EXPECT_TRUE(a.Good());
  // The disc information is 34 bytes long and the buffer takes 42, so 8 bytes stay unused although
  // the command itself succeeds.
  EXPECT_EQ(a.transferred, 34u);
  // The request status uses one code for a length mismatch in either direction, so a short reply
  // also appears as an overrun. The transferred count tells which it was.
  EXPECT_EQ(a.srb_status, srb_status::kDataOverrun);
  // A CHECK CONDITION comes with auto-sense.
  a = Send(*drive_, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(a.Code(), "5/20/00");
  EXPECT_EQ(a.srb_status, srb_status::kError | srb_status::kAutosenseValid);
}

// These requests are wrong in themselves, so they are refused at the request level with an
// invalid-request status and not with sense data from the drive.
TEST_F(DriveTest, MalformedRequestsReachNoDrive) {
  Open("cdr");
  ScsiRequest r;
  drive_->Execute(r);  // no CDB
  EXPECT_EQ(r.srb_status, srb_status::kInvalidRequest);
  ScsiRequest s;
  // The top three bits of an operation code fix the command length. 0x28 is in group 1, which
  // means 10 bytes, so the stated 6 contradicts it.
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
  // A READ of a block that was never recorded on sequential media fails with this code rather than
  // returning zeros. The tests use it to tell unrecorded from empty.
  EXPECT_EQ(Read(0, 1).Code(), "5/64/00");  // nothing recorded yet
  ASSERT_TRUE(WriteBlocks(0, 32).Good());
  EXPECT_EQ(Nwa(), 32u);
  EXPECT_EQ(WriteBlocks(10, 1).Code(), "5/21/02");  // write-once: no rewrite
  EXPECT_EQ(WriteBlocks(40, 1).Code(), "5/21/02");  // nor a gap
  ASSERT_TRUE(Sync().Good());
  // The open packet ended at block 32 and the link area takes 7 blocks, so 32 + 7 = 39. A second
  // synchronise finds no open packet and must not add another seven.
  EXPECT_EQ(Nwa(), 39u);                            // seven link blocks
  EXPECT_EQ(Sync().Code(), "good");
  EXPECT_EQ(Nwa(), 39u);                            // no packet open: nothing moves
  // Blocks 30 and 31 are data and 32 is the first link block. The read delivers two blocks, then
  // stops and names 32 in the sense information field.
  Answer link = Read(30, 4);
  EXPECT_EQ(link.Code(), "5/64/00");
  EXPECT_TRUE(link.sense.info_valid);
  EXPECT_EQ(link.sense.info, 32u);
  EXPECT_EQ(link.transferred, 2 * kBlockSize);
  ASSERT_TRUE(WriteBlocks(39, 16).Good());
  Answer cap = ReadCapacity();
  // The packet written at 39 is still open, yet it counts already: 39 + 16 - 1 = 54 is the last
  // recorded block.
  EXPECT_EQ(GetBe32(cap.data.data(), 0), 54u);
  EXPECT_EQ(GetBe32(cap.data.data(), 4), kBlockSize);
  Answer a = Read(39, 16);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Pattern(39, 16));
  // The image holds every block at its address, and ends at the last written block.
  std::vector<uint8_t> image = FileBytes(image_);
  // Blocks 0 to 54 make 55. The link blocks 32 to 38 take up room in the file too, otherwise the
  // second packet could not lie at its own address.
  ASSERT_EQ(image.size(), 55u * kBlockSize);
  std::vector<uint8_t> first = Pattern(0, 32);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), image.begin()));
  std::vector<uint8_t> second = Pattern(39, 16);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), image.begin() + 39 * kBlockSize));
}

TEST_F(DriveTest, RequestSenseReportsNoMediumAndUnitAttention) {
  Open("cdrw");
  // The button works here because removal is not prevented. The ejected disc stays in the open
  // tray, so the load command below brings back the same medium.
  EXPECT_TRUE(drive_->PressEject());
  EXPECT_EQ(Tur().Code(), "2/3a/02");
  // REQUEST SENSE succeeds even without a medium: the condition comes back as its data and not as
  // a failure of the command.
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

TEST_F(DriveTest, ClosingSessionsBuildsTheTableOfContents) {
  Open("cdr", 100000);
  // Allowing a further session must come before the first close, since that setting decides
  // whether closing leaves the disc appendable or finalises it.
  ASSERT_TRUE(SetWriteParameters(0, 0, true).Good());
  EXPECT_EQ(Close(2).Code(), "5/2c/00");  // nothing to close yet
  // Without a closed session there is no table of contents, so READ TOC is refused.
  EXPECT_EQ(Send(*drive_, {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12).Code(), "5/24/00");
  ASSERT_TRUE(WriteBlocks(0, 400).Good());
  // The immediate form returns while the close goes on in virtual time, which is what makes the
  // busy state visible to the next command.
  ASSERT_TRUE(Close(2, 0, true).Good());
  Answer busy = Tur();
  EXPECT_EQ(busy.Code(), "2/04/08");  // the lead-in and lead-out are being written
  clock_.Advance(600);
  EXPECT_TRUE(Tur().Good());
  // A second session starts after the first one's lead-out and the second one's lead-in.
  EXPECT_EQ(Nwa(), 400u + 11400u);
  Answer di = DiscInfo();
  EXPECT_EQ(di.data[2] & 0x03, 1);        // incomplete: appendable
  EXPECT_EQ((di.data[2] >> 2) & 0x03, 0); // the new session is empty
  EXPECT_EQ(di.data[4], 2);               // two sessions
  EXPECT_EQ(di.data[5], 2);
  EXPECT_EQ(di.data[6], 2);
  EXPECT_EQ(WriteBlocks(399, 1).Code(), "5/21/02");
  ASSERT_TRUE(WriteBlocks(11800, 300).Good());
  // With no next session allowed, the close that follows finalises the disc. From there on no
  // incomplete track exists, and block 12100, otherwise the next one in line, is refused.
  ASSERT_TRUE(SetWriteParameters(0, 0, false).Good());
  ASSERT_TRUE(Close(2).Good());
  di = DiscInfo();
  EXPECT_EQ(di.data[2] & 0x03, 2);  // finalised
  EXPECT_EQ(TrackInfo(0xFF).Code(), "5/24/00");
  EXPECT_EQ(TrackInfo(2).data[7] & 0x01, 0);  // no next writable address
  EXPECT_EQ(WriteBlocks(12100, 1).Code(), "5/21/02");

  Answer toc = Send(*drive_, {0x43, 0, 0, 0, 0, 0, 0, 0, 100, 0}, 100);
  ASSERT_TRUE(toc.Good());
  // A 4-byte header and three 8-byte descriptors: track 1, track 2 and the lead-out, numbered
  // 0xAA. Descriptor k starts at 4 + 8k with its address 4 bytes in, hence offsets 8, 16 and 24
  // below.
  ASSERT_EQ(toc.transferred, 4u + 3 * 8);
  EXPECT_EQ(toc.data[2], 1);
  EXPECT_EQ(toc.data[3], 2);
  EXPECT_EQ(GetBe32(toc.data.data(), 8), 0u);
  EXPECT_EQ(GetBe32(toc.data.data(), 16), 11800u);
  EXPECT_EQ(toc.data[4 + 16 + 2], 0xAA);
  EXPECT_EQ(GetBe32(toc.data.data(), 24), 12100u);
  // Session information: the first track of the last session.
  Answer sess = Send(*drive_, {0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}, 12);
  EXPECT_EQ(sess.data[3], 2);
  EXPECT_EQ(GetBe32(sess.data.data(), 8), 11800u);
  // Full TOC in MSF: the lead-out of session 1 at 400 + 150 frames = 00:07:25.
  Answer full = Send(*drive_, {0x43, 2, 2, 0, 0, 0, 0, 0, 88, 0}, 88);
  ASSERT_TRUE(full.Good());
  // Full TOC entries are 11 bytes long, and the entries for first track, last track and lead-out
  // come first, so the lead-out is entry 2. Its address is in bytes 8 to 10 as minute, second and
  // frame: 550 = 7 * 75 + 25.
  EXPECT_EQ(full.data[4 + 2 * 11 + 3], 0xA2);
  EXPECT_EQ(full.data[4 + 2 * 11 + 8], 0);
  EXPECT_EQ(full.data[4 + 2 * 11 + 9], 7);
  EXPECT_EQ(full.data[4 + 2 * 11 + 10], 25);
  // The medium, finalised, is write-protected in the mode header.
  Answer mode = Send(*drive_, {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 38, 0}, 38);
  EXPECT_EQ(mode.data[3] & 0x80, 0x80);
}

// One sequentially recorded medium and what sets it apart. After 20 blocks a CD adds 7 link blocks
// and continues at 27, while a DVD fills up its 16-block unit and continues at 32.
struct SequentialCase {
  const char* kind;
  uint32_t after_sync;  // the next writable address after 20 blocks and a synchronise
  bool erasable;
};

class SequentialMedia : public DriveTest, public ::testing::WithParamInterface<SequentialCase> {};

TEST_P(SequentialMedia, WriteSynchroniseAndCloseTrack) {
  const SequentialCase& c = GetParam();
  Open(c.kind, 200000);
  // Asks for one feature, 0x23 (formattable). The 8-byte header holds the current profile at byte
  // 6, and the feature descriptor, if there is one, starts at byte 8.
  Answer cfg = Send(*drive_, {0x46, 2, 0, 0x23, 0, 0, 0, 0, 16, 0}, 16);
  ASSERT_TRUE(cfg.Good());
  EXPECT_EQ(GetBe16(cfg.data.data(), 6), FindProfile(c.kind)->mmc_profile);
  // A medium without the feature may answer with the header alone, so the length is checked before
  // the current bit in byte 10 is read.
  bool formattable_current = cfg.transferred >= 12 && (cfg.data[10] & 0x01);
  EXPECT_EQ(formattable_current, c.erasable);
  EXPECT_EQ((DiscInfo().data[2] & 0x10) != 0, c.erasable);
  ASSERT_TRUE(WriteBlocks(0, 20).Good());
  ASSERT_TRUE(Sync().Good());
  EXPECT_EQ(Nwa(), c.after_sync);
  ASSERT_TRUE(WriteBlocks(c.after_sync, 32).Good());
  ASSERT_TRUE(Close(1, 1).Good());
  // The closed track keeps its data; a new track starts at the next writable address.
  Answer t1 = TrackInfo(1);
  EXPECT_EQ(t1.data[7] & 0x01, 0);
  // The track size ends with the last data block and takes in the gap from the earlier
  // synchronise: 27 + 32 = 59 on CD, 32 + 32 = 64 on DVD.
  EXPECT_EQ(GetBe32(t1.data.data(), 24), c.after_sync + 32);
  Answer t2 = TrackInfo(0xFF);
  EXPECT_EQ(t2.data[2], 2);
  EXPECT_NE(t2.data[6] & 0x40, 0);  // blank
  EXPECT_EQ(Close(1, 2).Code(), "5/24/00");  // an empty track cannot be closed
  Answer a = Read(c.after_sync, 32);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Pattern(c.after_sync, 32));
  std::vector<uint8_t> image = FileBytes(image_);
  ASSERT_GE(image.size(), (c.after_sync + 32) * size_t{kBlockSize});
  EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), image.begin() + c.after_sync * kBlockSize));
}

// The kind becomes the test name's suffix, so it has to stay made of letters and digits, unique
// within the list.
INSTANTIATE_TEST_SUITE_P(Profiles, SequentialMedia,
                         ::testing::Values(SequentialCase{"cdr", 27, false},
                                           SequentialCase{"cdrw", 27, true},
                                           SequentialCase{"dvdr", 32, false},
                                           SequentialCase{"dvdrw", 32, true},
                                           SequentialCase{"dvdplusr", 32, false}),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST_F(DriveTest, DvdPlusRFinalisesWithItsOwnCloseFunction) {
  Open("dvdplusr", 200000);
  ASSERT_TRUE(WriteBlocks(0, 16).Good());
  EXPECT_EQ(Close(5, 0).Code(), "good");
  EXPECT_EQ(DiscInfo().data[2] & 0x03, 2);
  // Block 16 starts a fresh 16-block unit and would be the next address of an open disc, so the
  // refusal comes from the finalisation alone.
  EXPECT_EQ(WriteBlocks(16, 16).Code(), "5/21/02");
  Answer dvd = Send(*drive_, {0xAD, 0, 0, 0, 0, 0, 0, 0, 0, 34, 0, 0}, 34);
  ASSERT_TRUE(dvd.Good());
  EXPECT_EQ(dvd.data[4] >> 4, 10);  // book type DVD+R
  // Start and end sector describe the whole data area. The result is therefore the medium's 200000
  // blocks, although only 16 were recorded.
  EXPECT_EQ(GetBe32(dvd.data.data(), 12) - GetBe32(dvd.data.data(), 8) + 1, 200000u);
}

TEST_F(DriveTest, CdrwBlanksAndFormatsIntoFixedPacketsWithProgress) {
  DriveTiming timing;
  timing.format_ms = 4000;
  timing.blank_ms = 1000;
  Open("cdrw", 39000, timing);
  ASSERT_TRUE(WriteBlocks(0, 64).Good());
  ASSERT_TRUE(Sync().Good());
  // READ DVD STRUCTURE on a CD is refused because of the medium's type.
  EXPECT_EQ(Send(*drive_, {0xAD, 0, 0, 0, 0, 0, 0, 0, 0, 34, 0, 0}, 34).Code(), "5/30/02");
  // Format capacities: unformatted now, and the fixed-packet format it offers.
  Answer fc = Send(*drive_, {0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0}, 252);
  ASSERT_TRUE(fc.Good());
  // The list holds two 8-byte descriptors: the current state at bytes 4 to 11 and the offered
  // format at 12 to 19.
  EXPECT_EQ(fc.data[3], 16);
  EXPECT_EQ(fc.data[8] & 0x03, 1);
  // A fixed packet of 32 user blocks takes 39 on the disc with its 7 link blocks. 39000 / 39 =
  // 1000 packets, and 1000 * 32 = 32000 usable blocks.
  EXPECT_EQ(GetBe32(fc.data.data(), 12), 32000u);
  EXPECT_EQ(fc.data[16], 0x10 << 2);
  // A full format runs in the background of the immediate command, with progress.
  ASSERT_TRUE(Format(0x10, 32000, 32, true).Good());
  Answer t = Tur();
  EXPECT_EQ(t.Code(), "2/04/04");
  clock_.Advance(1000);
  Answer rs = RequestSense();
  Sense progress = Sense::Decode(rs.data);
  EXPECT_EQ(progress.asc, 0x04);
  EXPECT_TRUE(progress.sksv);
  // Progress is a fraction of 65536. One second of a four-second format gives 65536 * 1000 / 4000
  // = 16384.
  EXPECT_EQ(progress.progress, 16384);
  EXPECT_EQ(WriteBlocks(0, 32).Code(), "2/04/04");
  clock_.Advance(3000);
  EXPECT_TRUE(Tur().Good());
  Answer cap = ReadCapacity();
  EXPECT_EQ(GetBe32(cap.data.data(), 0), 31999u);
  Answer ti = TrackInfo(1);
  EXPECT_EQ(ti.data[6] & 0x10, 0x10);  // fixed packets
  EXPECT_EQ(GetBe32(ti.data.data(), 20), 32u);
  // Fixed packets: whole packets anywhere, nothing else.
  EXPECT_TRUE(WriteBlocks(320, 32).Good());
  EXPECT_TRUE(WriteBlocks(0, 64).Good());
  EXPECT_TRUE(WriteBlocks(320, 32).Good());
  EXPECT_EQ(WriteBlocks(16, 32).Code(), "5/21/02");
  EXPECT_EQ(WriteBlocks(32, 8).Code(), "5/21/02");
  EXPECT_EQ(WriteBlocks(32000, 32).Code(), "5/21/00");
  // Block 100 is in packet 96 to 127, which no write above touched. After formatting such blocks
  // read as zeros, unlike on an unformatted disc.
  Answer r = Read(100, 4);  // never written: zeros
  ASSERT_TRUE(r.Good());
  EXPECT_EQ(r.data, std::vector<uint8_t>(4 * kBlockSize, 0));
  // Blanking takes it back to a blank disc.
  ASSERT_TRUE(Send(*drive_, {0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Good());
  EXPECT_EQ(Tur().Code(), "2/04/07");
  clock_.Advance(1000);
  EXPECT_TRUE(Tur().Good());
  EXPECT_EQ(DiscInfo().data[2] & 0x03, 0);
  EXPECT_EQ(Nwa(), 0u);
  EXPECT_EQ(Read(0, 1).Code(), "5/64/00");
  EXPECT_EQ(FileBytes(image_).size(), 0u);
}

TEST_F(DriveTest, DvdrwQuickFormatGivesRestrictedOverwriteAndBlankUndoesIt) {
  Open("dvdrw", 50000);
  // A block count of 0xFFFFFFFF asks for the largest size, which is the whole medium here, as the
  // capacity of 49999 below shows.
  ASSERT_TRUE(Format(0x15, 0xFFFFFFFF, 16, false).Good());
  Answer cfg = Send(*drive_, {0x46, 2, 0, 0x26, 0, 0, 0, 0, 16, 0}, 16);
  EXPECT_EQ(GetBe16(cfg.data.data(), 6), 0x13);
  EXPECT_EQ(cfg.data[10] & 0x01, 1);  // restricted overwrite is current
  // Restricted overwrite works in units of 16 blocks: 160 is a multiple and is accepted, 8 is not.
  EXPECT_TRUE(WriteBlocks(160, 16).Good());
  EXPECT_EQ(WriteBlocks(8, 16).Code(), "5/21/02");
  EXPECT_EQ(GetBe32(ReadCapacity().data.data(), 0), 49999u);
  // Growing the last session keeps the recorded data.
  ASSERT_TRUE(Format(0x13, 0, 16, false).Good());
  EXPECT_EQ(Read(160, 16).data, Pattern(160, 16));
  ASSERT_TRUE(Send(*drive_, {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Good());
  // Only the 8-byte header is requested, for its current profile: blanking took the disc from 0x13
  // (restricted overwrite) to 0x14 (sequential recording).
  EXPECT_EQ(GetBe16(Send(*drive_, {0x46, 2, 0, 0, 0, 0, 0, 0, 8, 0}, 8).data.data(), 6), 0x14);
  // Only rewritable media are blanked or formatted.
  Open("dvdr", 50000);
  EXPECT_EQ(Send(*drive_, {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Code(), "5/30/05");
  EXPECT_EQ(Format(0x00, 0, 0, false).Code(), "5/30/06");
}

TEST_F(DriveTest, DvdRamIsRandomWritableFromTheStart) {
  Open("dvdram", 40000);
  EXPECT_EQ(DiscInfo().data[2] & 0x03, 3);
  // Lists the current features from 0x20 upward. The random writable descriptor is 16 bytes long
  // and starts at 8, the next is 8 bytes at 24, and the third starts at 32.
  Answer cfg = Send(*drive_, {0x46, 1, 0, 0x20, 0, 0, 0, 0, 255, 0}, 255);
  ASSERT_TRUE(cfg.Good());
  EXPECT_EQ(GetBe16(cfg.data.data(), 6), 0x12);
  EXPECT_EQ(GetBe16(cfg.data.data(), 8), 0x20);    // random writable current
  EXPECT_EQ(GetBe16(cfg.data.data(), 24), 0x23);   // formattable
  EXPECT_EQ(GetBe16(cfg.data.data(), 32), 0x24);   // hardware defect management
  // Single blocks at odd addresses, written in descending order: random access media ask for
  // neither alignment nor sequence.
  EXPECT_TRUE(WriteBlocks(12345, 3).Good());
  EXPECT_TRUE(WriteBlocks(12344, 1).Good());
  Answer a = Read(12344, 4);
  ASSERT_TRUE(a.Good());
  std::vector<uint8_t> want = Pattern(12344, 1);
  std::vector<uint8_t> rest = Pattern(12345, 3);
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(a.data, want);
  EXPECT_EQ(Send(*drive_, {0xAD, 0, 0, 0, 0, 0, 0, 0, 0, 34, 0, 0}, 34).data[4] >> 4, 1);
}

// A medium that can be used while its format runs, the format type that starts this, and the
// feature that has to be current afterwards.
struct BackgroundCase {
  const char* kind;
  uint8_t type;
  uint16_t feature;  // current once formatted
};

class BackgroundFormat : public DriveTest, public ::testing::WithParamInterface<BackgroundCase> {};

// The low two bits of byte 7 go through 0 (none), 2 (running), 1 (stopped), 2 again and 3
// (complete). Data written during the format has to survive the stop and the restart.
TEST_P(BackgroundFormat, StartsStopsRestartsAndCompletes) {
  const BackgroundCase& c = GetParam();
  DriveTiming timing;
  timing.background_format_ms = 10000;
  Open(c.kind, 40000, timing);
  EXPECT_EQ(DiscInfo().data[7] & 0x03, 0);
  // Bit 0 of the parameter asks to resume a stopped format. On a fresh disc nothing is stopped, so
  // this is a sequence error and not a new format.
  EXPECT_EQ(Format(c.type, 0xFFFFFFFF, 0x01, true).Code(), "5/2c/00");  // nothing to restart
  ASSERT_TRUE(Format(c.type, 0xFFFFFFFF, 0, true).Good());
  EXPECT_TRUE(Tur().Good());                    // usable at once
  EXPECT_EQ(DiscInfo().data[7] & 0x03, 2);      // in progress
  ASSERT_TRUE(WriteBlocks(30000, 5).Good());
  clock_.Advance(4000);
  ASSERT_TRUE(Close(0, 1).Good());              // stop
  EXPECT_EQ(DiscInfo().data[7] & 0x03, 1);
  clock_.Advance(50000);                        // stopped: no progress
  EXPECT_EQ(DiscInfo().data[7] & 0x03, 1);
  ASSERT_TRUE(Format(c.type, 0xFFFFFFFF, 0x01, true).Good());  // restart
  EXPECT_EQ(DiscInfo().data[7] & 0x03, 2);
  // Stopping keeps the progress made: 4000 of 10000 ms were done, so 6000 remain after the
  // restart. At 5999 it still runs, and one more millisecond completes it.
  clock_.Advance(5999);
  EXPECT_EQ(DiscInfo().data[7] & 0x03, 2);
  clock_.Advance(1);
  EXPECT_EQ(DiscInfo().data[7] & 0x03, 3);      // complete
  Answer a = Read(30000, 5);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Pattern(30000, 5));
  Answer cfg = Send(*drive_, {0x46, 2, int(c.feature >> 8), int(c.feature & 0xFF), 0, 0, 0, 0,
                              16, 0}, 16);
  ASSERT_GE(cfg.transferred, 12u);
  EXPECT_EQ(cfg.data[10] & 0x01, 1);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BackgroundFormat,
                         ::testing::Values(BackgroundCase{"dvdplusrw", 0x26, 0x2A},
                                           BackgroundCase{"cdmrw", 0x24, 0x28},
                                           BackgroundCase{"dvdplusmrw", 0x24, 0x28}),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST_F(DriveTest, EjectAndInsertReportTheChange) {
  Open("cdr");
  ASSERT_TRUE(WriteBlocks(0, 10).Good());
  // Removal prevented: the button only posts an eject request, and START STOP is refused.
  ASSERT_TRUE(Send(*drive_, {0x1E, 0, 0, 0, 1, 0}).Good());
  EXPECT_FALSE(drive_->PressEject());
  // Polls for media events. The event code is in the low part of byte 4, and byte 5 tells whether
  // the tray is open and a medium present.
  Answer ev = Send(*drive_, {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
  EXPECT_EQ(ev.data[4], 1);  // eject request
  EXPECT_EQ(Send(*drive_, {0x1B, 0, 0, 0, 0x02, 0}).Code(), "5/53/02");
  ASSERT_TRUE(Send(*drive_, {0x1E, 0, 0, 0, 0, 0}).Good());
  ASSERT_TRUE(Send(*drive_, {0x1B, 0, 0, 0, 0x02, 0}).Good());
  ev = Send(*drive_, {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
  EXPECT_EQ(ev.data[4], 3);     // removal
  EXPECT_EQ(ev.data[5], 0x01);  // tray open, no medium
  EXPECT_EQ(Tur().Code(), "2/3a/02");
  EXPECT_EQ(Read(0, 1).Code(), "2/3a/02");
  // The medium persists: taken out, and opened again in another drive, it is the same disc.
  std::unique_ptr<Medium> m = drive_->TakeOut();
  ASSERT_NE(m, nullptr);
  // Dropping the medium releases its image. While it was held, opening the same file again would
  // be refused.
  m.reset();
  std::string error;
  auto again = Medium::Open(image_, *FindProfile("cdr"), 0, &error);
  ASSERT_NE(again, nullptr) << error;
  drive_->Insert(std::move(again));
  ev = Send(*drive_, {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);
  EXPECT_EQ(ev.data[4], 2);     // new media
  EXPECT_EQ(ev.data[5], 0x02);  // present
  // Polling for events did not use up the unit attention, so the first ordinary command after the
  // insertion still gets it.
  EXPECT_EQ(Read(0, 1).Code(), "6/28/00");
  Answer a = Read(0, 10);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Pattern(0, 10));
  // Ten blocks plus seven link blocks.
  EXPECT_EQ(Nwa(), 17u);  // the eject closed the open packet
}

// Does not use Open(), which expects the drive to be ready by the second command. Here the medium
// change is reported first, then the drive is not ready until the two seconds have passed.
TEST_F(DriveTest, BecomingReadyAfterInsertion) {
  DriveTiming timing;
  timing.ready_ms = 2000;
  image_ = dir_ + "/slow.img";
  std::string error;
  drive_ = std::make_unique<OpticalDrive>(DefaultRecorderIdentity(), timing);
  drive_->Insert(Medium::Open(image_, *FindProfile("dvdram"), 1000, &error));
  EXPECT_EQ(Tur().Code(), "6/28/00");
  EXPECT_EQ(Tur().Code(), "2/04/01");
  clock_.Advance(2000);
  EXPECT_TRUE(Tur().Good());
}

TEST_F(DriveTest, InjectedWriteErrorsFailOnceOrAlwaysWithTheBlockInTheSense) {
  Open("cdr");
  ASSERT_TRUE(WriteBlocks(0, 100).Good());
  drive_->faults().FailWriteAt(105, false);
  drive_->faults().FailWriteAt(300, true);
  Answer a = WriteBlocks(100, 10);
  EXPECT_EQ(a.Code(), "3/0c/00");
  EXPECT_TRUE(a.sense.info_valid);
  EXPECT_EQ(a.sense.info, 105u);
  // Blocks 100 to 104 were recorded before the failing block 105, so five were transferred and
  // recording continues at 105.
  EXPECT_EQ(a.transferred, 5 * kBlockSize);
  EXPECT_EQ(Nwa(), 105u);                     // the blocks before the failure are recorded
  EXPECT_TRUE(WriteBlocks(105, 5).Good());    // once: gone
  // This write covers 110 to 309 and stops at 300. Blocks 110 to 299 are on the disc, so 300 is
  // the next writable address for the retries below.
  EXPECT_EQ(WriteBlocks(110, 200).sense.info, 300u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(WriteBlocks(300, 8).sense.info, 300u);  // always
  drive_->faults().FailReadAt(102, false);
  Answer r = Read(100, 4);
  EXPECT_EQ(r.Code(), "3/11/00");
  EXPECT_EQ(r.sense.info, 102u);
  EXPECT_EQ(r.transferred, 2 * kBlockSize);
  EXPECT_TRUE(Read(100, 4).Good());
}

// A run of bad blocks: each block of a one-shot run fails once, wherever the write starts.
TEST_F(DriveTest, RunsOfBadBlocksFailOnceEachOrAlways) {
  Open("cdrw");
  // Formatted for fixed packets, so the same packet can be written again after a failure.
  ASSERT_TRUE(Format(0x10, 0xFFFFFFFF, 32, false).Good());
  ASSERT_TRUE(WriteBlocks(96, 32).Good());
  drive_->faults().FailReadAt(100, false, 10);
  // Starting inside the run uses up block 104 alone, which is why it is absent from the list of
  // failures below.
  EXPECT_EQ(Read(104, 1).sense.info, 104u);  // from the middle of the run
  EXPECT_TRUE(Read(104, 1).Good());
  std::vector<uint32_t> failed;
  // Each read starts again at 96 and stops at the first block still bad, so each pass removes one.
  // The limit of 20 ends the loop if a fault never goes away.
  for (Answer a = Read(96, 16); !a.Good() && failed.size() < 20; a = Read(96, 16))
    failed.push_back(a.sense.info);
  EXPECT_EQ(failed, (std::vector<uint32_t>{100, 101, 102, 103, 105, 106, 107, 108, 109}));
  drive_->faults().FailWriteAt(130, false, 2);
  drive_->faults().FailWriteAt(500, true, 3);
  // Both one-shot faults lie in packet 128 to 159, so it takes two failed attempts before the
  // third succeeds.
  EXPECT_EQ(WriteBlocks(128, 32).sense.info, 130u);
  EXPECT_EQ(WriteBlocks(128, 32).sense.info, 131u);
  EXPECT_TRUE(WriteBlocks(128, 32).Good());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(WriteBlocks(480, 32).sense.info, 500u);  // always
}

// A power cut: the cut write records nothing (torn: its first half), the medium keeps what was
// recorded before it and leaves the drive, and a fresh load of the image shows exactly that.
TEST_F(DriveTest, PowerCutKeepsExactlyTheWritesBeforeIt) {
  struct Case {
    const char* kind;
    bool torn;
    // Two writes of 32 blocks are complete, giving 64. A torn third write adds its first half: 64
    // + 16 = 80.
    uint32_t recorded;  // blocks 0.. on the medium after the cut
  } cases[] = {{"cdrw", false, 64}, {"cdrw", true, 80}, {"cdr", false, 64}, {"cdr", true, 80},
               {"dvdram", true, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.torn ? " torn" : ""));
    Open(c.kind, 20000, {}, dir_ + "/cut-" + c.kind + (c.torn ? "-torn" : "") + ".img");
    if (c.kind == std::string("cdrw")) {
      ASSERT_TRUE(Format(0x10, 0xFFFFFFFF, 32, false).Good());
    }
    int cuts = 0;
    // The callback refers to this iteration's counter. The drive that holds it is reset before the
    // counter goes out of scope.
    drive_->faults().on_cut = [&cuts] { ++cuts; };
    // Lets two recordings through and cuts the third. It is set after the format, so that does not
    // count towards the two.
    drive_->faults().CutAfter(2, c.torn);
    ASSERT_TRUE(WriteBlocks(0, 32).Good());
    ASSERT_TRUE(WriteBlocks(32, 32).Good());
    Answer a = WriteBlocks(64, 32);
    EXPECT_EQ(a.Code(), "2/3a/00");
    EXPECT_EQ(a.transferred, (c.recorded - 64) * kBlockSize);
    EXPECT_EQ(cuts, 1);
    // Qualifier 01 means no medium with the tray closed, in contrast to the 02 an eject leaves.
    EXPECT_EQ(Tur().Code(), "2/3a/01");
    EXPECT_FALSE(drive_->HasMedium());
    EXPECT_EQ(WriteBlocks(64, 32).Code(), "2/3a/01");
    std::string error;
    auto medium = Medium::Open(image_, *FindProfile(c.kind), 0, &error);
    ASSERT_NE(medium, nullptr) << error;
    drive_->Insert(std::move(medium));
    EXPECT_EQ(Tur().Code(), "6/28/00");
    Answer r = Read(0, c.recorded);
    ASSERT_TRUE(r.Good()) << r.Code();
    EXPECT_EQ(r.data, Pattern(0, c.recorded));
    Answer after = Read(c.recorded, 1);
    if (c.kind == std::string("cdr")) {
      // The address right after the recorded part shows that a cut adds no link blocks: the
      // reloaded disc continues exactly where the data ends.
      EXPECT_EQ(Nwa(), c.recorded);
      EXPECT_EQ(after.Code(), "5/64/00");
    } else {
      EXPECT_EQ(after.data, std::vector<uint8_t>(kBlockSize, 0));
    }
    // Powered up again; the cut is spent.
    if (c.kind == std::string("cdrw")) {
      // Rounds up to the next whole packet: 80 gives 96, and 64 stays 64. The write-once disc
      // takes the other branch, since it must continue at its next writable address.
      EXPECT_TRUE(WriteBlocks((c.recorded + 31) / 32 * 32, 32).Good());
    } else {
      EXPECT_TRUE(WriteBlocks(c.recorded, 16).Good());
    }
    drive_.reset();
  }
  // A session close counts as a recording: cut there, the session stays open.
  Open("cdr", 20000, {}, dir_ + "/cut-close.img");
  // One recording passes and the second, here the session close, is cut.
  drive_->faults().CutAfter(1, false);
  ASSERT_TRUE(WriteBlocks(0, 32).Good());
  EXPECT_EQ(Close(2).Code(), "2/3a/00");
  std::string error;
  drive_->Insert(Medium::Open(image_, *FindProfile("cdr"), 0, &error));
  EXPECT_EQ(Tur().Code(), "6/28/00");
  EXPECT_EQ(DiscInfo().data[2] & 0x03, 1);  // incomplete: the session was not closed
}

// An image file that cannot be written is a write-protected medium: it reads, and every change
// is refused with DATA PROTECT, write protected.
TEST_F(DriveTest, ReadOnlyImageIsWriteProtected) {
  for (const char* kind : {"cdrw", "cdr", "dvdram"}) {
    SCOPED_TRACE(kind);
    const std::string image = dir_ + "/ro-" + kind + ".img";
    Open(kind, 20000, {}, image);
    if (kind == std::string("cdrw")) {
      ASSERT_TRUE(Format(0x10, 0xFFFFFFFF, 32, false).Good());
    }
    ASSERT_TRUE(WriteBlocks(0, 32).Good());
    // The drive has to let go of the image before the permissions change, so that the next Open
    // starts from the read-only file.
    drive_.reset();
    std::filesystem::permissions(image, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::group_read);
    Open(kind, 0, {}, image);
    Answer r = Read(0, 32);
    ASSERT_TRUE(r.Good()) << r.Code();
    EXPECT_EQ(r.data, Pattern(0, 32));
    Answer wp = Send(*drive_, {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 8, 0}, 8);
    EXPECT_EQ(wp.data[3] & 0x80, 0x80);
    // The address is one that a writable medium of the kind would accept, so the refusal can come
    // only from the write protection.
    EXPECT_EQ(WriteBlocks(kind == std::string("cdr") ? Nwa() : 32, 32).Code(), "7/27/00");
    if (kind == std::string("cdrw")) {
      EXPECT_EQ(Format(0x10, 0xFFFFFFFF, 32, false).Code(), "7/27/00");
    }
    EXPECT_EQ(FileBytes(image).size(), 32u * kBlockSize);
    drive_.reset();
  }
}

TEST_F(DriveTest, DefectManagedMediaRemapFailingBlocks) {
  Open("dvdram", 1000);
  // The fault is permanent, yet the write reports success: the failing block is moved to a spare
  // one, and reads follow it there.
  drive_->faults().FailWriteAt(105, true);
  Answer a = WriteBlocks(100, 10);
  EXPECT_TRUE(a.Good()) << a.Code();
  Answer r = Read(100, 10);
  ASSERT_TRUE(r.Good());
  EXPECT_EQ(r.data, Pattern(100, 10));
  EXPECT_TRUE(WriteBlocks(105, 1).Good());
  // The remapping is also kept in the state file beside the image, as one line per defective
  // block.
  std::ifstream state(image_ + ".state");
  std::string text((std::istreambuf_iterator<char>(state)), {});
  EXPECT_NE(text.find("defect 105\n"), std::string::npos) << text;
}

TEST_F(DriveTest, MountRainierGeneralApplicationArea) {
  Open("cdmrw", 39000);
  EXPECT_EQ(WriteBlocks(0, 1).Code(), "5/30/10");  // not formatted yet
  ASSERT_TRUE(Format(0x24, 0xFFFFFFFF, 0, true).Good());
  ASSERT_TRUE(WriteBlocks(0, 4).Good());
  // Page 3 selects the general application area as the LBA space (a list padded to even).
  Answer ms = Send(*drive_, {0x5A, 0, 0x03, 0, 0, 0, 0, 0, 16, 0}, 16);
  ASSERT_TRUE(ms.Good());
  std::vector<uint8_t> sel(ms.data.begin(), ms.data.end());
  // The page read by MODE SENSE is sent back changed. Its first two bytes were the data length,
  // which is reserved in MODE SELECT and so has to be zero.
  sel[0] = sel[1] = 0;
  sel[8 + 3] = 1;
  sel.push_back(0);
  ASSERT_TRUE(Send(*drive_, {0x55, 0x10, 0, 0, 0, 0, 0, 0, int(sel.size()), 0}, 0, &sel).Good());
  // From here block addresses count within the general application area, so capacity and range
  // checks follow its size and not that of the main area.
  EXPECT_EQ(GetBe32(ReadCapacity().data.data(), 0), kGaaBlocks - 1);
  // Uses a pattern that differs from the one at main block 0, so the two areas cannot be mistaken
  // for each other when address 0 is read after switching back.
  ASSERT_TRUE(Write(0, Pattern(5000, 2)).Good());
  EXPECT_EQ(WriteBlocks(kGaaBlocks, 1).Code(), "5/21/00");
  sel[8 + 3] = 0;
  ASSERT_TRUE(Send(*drive_, {0x55, 0x10, 0, 0, 0, 0, 0, 0, int(sel.size()), 0}, 0, &sel).Good());
  Answer a = Read(0, 4);
  ASSERT_TRUE(a.Good());
  EXPECT_EQ(a.data, Pattern(0, 4));
  std::vector<uint8_t> gaa = FileBytes(image_ + ".gaa");
  EXPECT_EQ(gaa, Pattern(5000, 2));
}

TEST_F(DriveTest, EjectClosesTheOpenPacket) {
  Open("cdrw");
  ASSERT_TRUE(WriteBlocks(0, 10).Good());
  ASSERT_TRUE(Send(*drive_, {0x1B, 0, 0, 0, 0x02, 0}).Good());
  ASSERT_TRUE(Send(*drive_, {0x1B, 0, 0, 0, 0x03, 0}).Good());
  EXPECT_EQ(Tur().Code(), "6/28/00");
  // Ejecting ended the packet of 10 blocks with 7 link blocks, so the reloaded disc continues at
  // 17.
  EXPECT_EQ(Nwa(), 17u);
}

TEST_F(DriveTest, MediumRemovedInTheMiddleOfAWrite) {
  Open("cdr");
  drive_->faults().RemoveMediumAtWrite(40);
  ASSERT_TRUE(WriteBlocks(0, 32).Good());
  Answer a = WriteBlocks(32, 32);
  EXPECT_EQ(a.Code(), "2/3a/00");
  // The second write covers 32 to 63. Blocks 32 to 39 were recorded, 8 in all, and the sense names
  // 40 as the first one that was not.
  EXPECT_EQ(a.sense.info, 40u);
  EXPECT_EQ(a.transferred, 8 * kBlockSize);
  EXPECT_EQ(Tur().Code(), "2/3a/02");
  // What reached the disc before the removal is on it.
  ASSERT_TRUE(Send(*drive_, {0x1B, 0, 0, 0, 0x03, 0}).Good());
  EXPECT_EQ(Tur().Code(), "6/28/00");
  // The packet was not closed by the sudden removal, so no link blocks follow: 40 and not 47.
  EXPECT_EQ(Nwa(), 40u);
  Answer r = Read(32, 8);
  ASSERT_TRUE(r.Good());
  EXPECT_EQ(r.data, Pattern(32, 8));
}

TEST_F(DriveTest, BusyAndNotReadyForAWhile) {
  Open("cdrw");
  drive_->faults().BusyFor(300);
  Answer a = Tur();
  EXPECT_EQ(a.Code(), "busy");
  // A busy status carries no sense data, so the error comes without the auto-sense flag.
  EXPECT_EQ(a.srb_status, srb_status::kError);
  clock_.Advance(300);
  drive_->faults().NotReadyFor(500);
  EXPECT_EQ(Tur().Code(), "2/04/01");
  EXPECT_EQ(Sense::Decode(RequestSense().data).ascq, 0x01);
  clock_.Advance(500);
  EXPECT_TRUE(Tur().Good());
}

TEST_F(DriveTest, SlowDriveTakesItsTimeOnTheClock) {
  Open("dvdram", 1000);
  drive_->faults().Slow(10, 5);
  Answer a;
  // The write sleeps on the virtual clock until this thread advances it, so it needs a thread of
  // its own. Its result may be read only after the join.
  std::thread t([&] { a = WriteBlocks(0, 4); });
  while (clock_.Waiters() == 0) std::this_thread::yield();
  // 10 ms for the command and 5 for each of its 4 blocks: 10 + 4 * 5 = 30, with the clock still at
  // 0.
  EXPECT_EQ(clock_.NextDeadline(), 30u);
  clock_.AdvanceToNextDeadline();
  t.join();
  EXPECT_TRUE(a.Good());
}

TEST_F(DriveTest, StatePersistsAcrossDrives) {
  Open("dvdplusr", 100000);
  ASSERT_TRUE(WriteBlocks(0, 40).Good());
  ASSERT_TRUE(Sync().Good());
  ASSERT_TRUE(Close(2).Good());
  uint32_t nwa = Nwa();
  // Releases the image before it is opened again. The second drive then has only what was stored
  // on the host to go by.
  drive_.reset();
  Open("dvdplusr", 0, {}, image_);
  EXPECT_EQ(Nwa(), nwa);
  EXPECT_EQ(DiscInfo().data[4], 2);
  // 40 blocks were written and the synchronise filled the last 16-block unit up to 48, so the
  // padding must be readable too.
  EXPECT_TRUE(Read(0, 48).Good());
}

// Images made by other tools load as media of the given profile, their extent taken from the file.
TEST_F(DriveTest, LoadsImagesMadeByOtherTools) {
  std::string files = dir_ + "/files";
  std::filesystem::create_directories(files);
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // a tool reads it.
  std::ofstream(files + "/readme.txt") << "hello\n";
  struct Case {
    const char* image;    // named by what it is
    const char* command;  // makes it; %s is the image, %d the file tree
    const char* kind;
    // Block 16 holds the first ISO 9660 volume descriptor and block 256 the UDF anchor, so a
    // shifted image would show there.
    uint32_t probe;       // a block to compare
    bool appendable;      // a write-once medium open after the written extent
    bool writable;
  };
  const Case cases[] = {
      {"bs2048-udf201-cdr.img", "mkudffs --media-type=cdr --new-file %s 3000", "cdr", 256, true,
       true},
      {"bs2048-udf201-cdrw.img", "mkudffs --media-type=cdrw --new-file %s 3000", "cdrw", 256,
       false, true},
      {"bs2048-udf201-dvdram.img", "mkudffs --media-type=dvdram --new-file %s 4000", "dvdram",
       256, false, true},
      {"iso9660-genisoimage.iso", "genisoimage -quiet -o %s %d", "cdrom", 16, false, false},
      {"iso9660-xorriso.iso", "xorriso -as mkisofs -quiet -o %s %d", "dvdr", 16, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    std::string image = dir_ + "/" + c.image;
    std::string command = c.command;
    command.replace(command.find("%s"), 2, image);
    if (size_t d = command.find("%d"); d != std::string::npos) command.replace(d, 2, files);
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      // Leaves the whole test at the first tool that cannot be run, so the cases after it are not
      // tried either.
      GTEST_SKIP() << "cannot run: " << command;
    }
    std::vector<uint8_t> bytes = FileBytes(image);
    // Rounds up, so a file ending in the middle of a block still counts that block.
    const uint32_t blocks = static_cast<uint32_t>((bytes.size() + kBlockSize - 1) / kBlockSize);
    Open(c.kind, 0, {}, image);
    Answer probe = Read(c.probe, 1);
    ASSERT_TRUE(probe.Good()) << probe.Code();
    EXPECT_TRUE(std::equal(probe.data.begin(), probe.data.end(),
                           bytes.begin() + c.probe * kBlockSize));
    if (c.appendable) {
      EXPECT_GE(Nwa(), blocks);
      // The next writable address may lie past the extent because of link blocks or filling up to
      // a 16-block unit, but by less than 16 blocks.
      EXPECT_LT(Nwa(), blocks + 16);
      EXPECT_EQ(GetBe32(ReadCapacity().data.data(), 0), blocks - 1);
    } else {
      EXPECT_GE(GetBe32(ReadCapacity().data.data(), 0), blocks - 1);
    }
    if (c.writable) {
      uint32_t at = c.appendable ? Nwa() : 0;
      // A rewritable CD needs a whole 32-block packet. 16 blocks make up one unit on DVD.
      uint32_t n = c.kind == std::string("cdrw") ? 32 : 16;
      EXPECT_TRUE(WriteBlocks(at, n).Good());
      std::vector<uint8_t> after = FileBytes(image);
      std::vector<uint8_t> want = Pattern(at, n);
      ASSERT_GE(after.size(), (at + n) * size_t{kBlockSize});
      EXPECT_TRUE(std::equal(want.begin(), want.end(), after.begin() + at * kBlockSize));
    } else {
      EXPECT_EQ(WriteBlocks(0, 1).Code(), "7/27/00");
    }
    drive_.reset();
  }
}

// Whatever a caller sends, the drive answers with a well-formed outcome and never crashes.
TEST_F(DriveTest, ArbitraryCommandsGetWellFormedAnswers) {
  const std::vector<uint8_t> known = {0x00, 0x03, 0x04, 0x12, 0x15, 0x1A, 0x1B, 0x1E, 0x23,
                                      0x25, 0x28, 0x2A, 0x35, 0x43, 0x46, 0x4A, 0x51, 0x52,
                                      0x55, 0x5A, 0x5B, 0xA1, 0xA8, 0xAA, 0xAC, 0xAD, 0xBD};
  // A fixed seed, handed on by pointer, makes a run repeatable while each kind gets a different
  // stretch of the sequence.
  uint32_t seed = 12345;
  for (const char* kind : {"cdr", "cdrw", "dvdplusrw", "dvdram", "cdmrw"}) {
    Open(kind, 5000);
    testing::SendArbitraryCommands(*drive_, known, 3000, &seed, [](ScsiRequest& r) {
      // With the start bit clear, the load/eject bit would open the tray, and the commands after
      // it would meet an empty drive. Setting bit 0 turns an eject into a load.
      if (r.cdb[0] == 0x1B) r.cdb[4] |= 0x01;  // keep the disc in the drive
    });
  }
}

TEST(OpenDriveTest, BuildsRecordersAndRefusesBadDescriptions) {
  std::string dir = testing::ScratchDir("open-drive");
  DriveConfig drive_config;
  drive_config.letter = 'R';
  drive_config.kind = "cdrw";
  drive_config.image = dir + "/disc.img";
  drive_config.product = "CD-Writer+ 8200";
  drive_config.vendor = "HP";
  OpenedDrive d = OpenDrive(drive_config);
  ASSERT_TRUE(d) << d.error;
  Answer a = Send(*d.target, {0x12, 0, 0, 0, 36, 0}, 36);
  EXPECT_EQ(Field(a, 8, 8), "HP");
  EXPECT_EQ(Field(a, 16, 16), "CD-Writer+ 8200");
  EXPECT_NE(d.target->Describe().find("cdrw"), std::string::npos);
  // Each drive has a serial number of its own, made from its letter unless one is given.
  auto serial = [](ScsiTarget& t) {
    Answer pages = Send(t, {0x12, 0x01, 0x00, 0, 16, 0}, 16);
    EXPECT_TRUE(pages.Good());
    // Vital product page 0 lists the supported pages after a 4-byte header: itself and the serial
    // number page 0x80. Page 0x83 is not listed, and asking for it is refused below.
    EXPECT_EQ(std::vector<uint8_t>(pages.data.begin() + 4, pages.data.begin() + 6),
              (std::vector<uint8_t>{0x00, 0x80}));
    Answer v = Send(t, {0x12, 0x01, 0x80, 0, 64, 0}, 64);
    EXPECT_TRUE(v.Good());
    // The serial number starts at byte 4, and its length is in byte 3.
    return GetText(v.data.data(), 4, v.data[3]);
  };
  EXPECT_EQ(serial(*d.target), "QUILLON-R");
  DriveConfig other = drive_config;
  other.letter = 'S';
  other.image = dir + "/other.img";
  other.serial = "SN 0042";
  OpenedDrive s = OpenDrive(other);
  ASSERT_TRUE(s) << s.error;
  EXPECT_EQ(serial(*s.target), "SN 0042");
  EXPECT_EQ(Send(*s.target, {0x12, 0x01, 0x83, 0, 64, 0}, 64).Code(), "5/24/00");
  // One image, one drive.
  OpenedDrive twin = OpenDrive(drive_config);
  EXPECT_FALSE(twin);
  EXPECT_NE(twin.error.find("in use"), std::string::npos) << twin.error;
  // Releases the image. Otherwise the opens below would fail as in use before reaching the errors
  // they are meant to show.
  d.target.reset();

  drive_config.kind = "floppy";
  d = OpenDrive(drive_config);
  EXPECT_FALSE(d);
  EXPECT_NE(d.error.find("unknown kind 'floppy'"), std::string::npos) << d.error;

  // The same image as another kind is refused, not reinterpreted.
  drive_config.kind = "dvdram";
  d = OpenDrive(drive_config);
  EXPECT_FALSE(d);
  EXPECT_NE(d.error.find("not a dvdram"), std::string::npos) << d.error;

  // A damaged state file is reported with its line.
  drive_config.kind = "cdrw";
  {
    // Appends to the state file, so the lines before the damage stay valid and the error has to
    // point at the added one.
    std::ofstream f(drive_config.image + ".state", std::ios::app);
    f << "track 1 1 900000 5 0 1 0 0 0\n";
  }
  d = OpenDrive(drive_config);
  EXPECT_FALSE(d);
  EXPECT_NE(d.error.find("line"), std::string::npos) << d.error;

  // A state file whose image has gone is not taken for a blank medium.
  std::filesystem::remove(drive_config.image);
  d = OpenDrive(drive_config);
  EXPECT_FALSE(d);
  EXPECT_NE(d.error.find("is missing"), std::string::npos) << d.error;

  drive_config.image = "";
  d = OpenDrive(drive_config);
  EXPECT_FALSE(d);
}

}  // namespace
}  // namespace platform::storage
