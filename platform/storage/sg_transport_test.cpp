// The SG_IO transport against a fake descriptor: the requests it builds and how it reads the
// kernel's answers back into the SCSI request.
#include "platform/storage/sg_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/core/drive_config.h"
#include "platform/storage/open_drive.h"

namespace platform::storage {
namespace {

// Runs SgTransport against a fake SgSystem that records what it is given and answers as each case
// asks, so the SG_IO tests need no drive. Requests enter through Execute rather than Run, so the
// checks cover the shared completion path as well as the header. The tests look at the header
// built, the mapping of the kernel's answers, and the ways opening can fail.
constexpr int kFd = 42;

class FakeSg : public SgSystem {
 public:
  int Open(const std::string& path, int flags) override {
    opened = path;
    open_flags = flags;
    // errno is set before returning because the transport builds its error text from it.
    if (refuse_open) {
      errno = ENOENT;
      return -1;
    }
    return kFd;
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    EXPECT_EQ(fd, kFd);
    // The version query passes a plain int, so it must be handled before the argument is treated
    // as an SG_IO header.
    if (request == SG_GET_VERSION_NUM) {
      *static_cast<int*>(arg) = version;
      return 0;
    }
    EXPECT_EQ(request, static_cast<unsigned long>(SG_IO));
    auto* h = static_cast<sg_io_hdr_t*>(arg);
    // The header is saved before the answer edits it. The CDB bytes are copied separately because
    // cmdp points into a local array of Run that is gone once the call returns.
    seen = *h;
    seen_cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
    // Without an answer the call succeeds with the header untouched, which reads as good status
    // and a full transfer.
    return answer ? answer(*h) : 0;
  }
  int Close(int fd) override {
    EXPECT_EQ(fd, kFd);
    ++closes;
    return 0;
  }

  std::string opened;
  int open_flags = 0;
  bool refuse_open = false;
  // Passes the transport's minimum of 30000; a test lowers it to be refused.
  int version = 30536;
  int closes = 0;
  sg_io_hdr_t seen{};
  std::vector<uint8_t> seen_cdb;
  std::function<int(sg_io_hdr_t&)> answer;
};

TEST(SgTransportTest, BuildsOneSgIoPerRequest) {
  FakeSg fake;
  std::string error;
  auto t = SgTransport::Open("/dev/sg3", &error, fake);
  ASSERT_NE(t, nullptr) << error;
  EXPECT_EQ(fake.opened, "/dev/sg3");
  EXPECT_NE(fake.open_flags & O_NONBLOCK, 0);

  struct Case {
    DataDirection direction;
    uint32_t length;
    int sg_direction;
    uint32_t timeout_seconds;
    unsigned int timeout_ms;
  };
  // A time-out of 0 becomes the default, 120 * 1000 = 120000 ms, while 108000 seconds becomes
  // 108000000 ms and still fits the 32-bit field.
  const Case cases[] = {
      {DataDirection::kIn, 36, SG_DXFER_FROM_DEV, 0, SgTransport::kDefaultTimeoutSeconds * 1000},
      {DataDirection::kOut, 4096, SG_DXFER_TO_DEV, 108000, 108000000u},
      {DataDirection::kNone, 0, SG_DXFER_NONE, 5, 5000u},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.length, 0x5A);
    uint8_t sense[26];
    ScsiRequest r;
    // The same CDB serves all three directions, since the transport takes the direction from the
    // request and not from the opcode.
    r.cdb = {0x2A, 0, 0, 0, 0x10, 0, 0, 0, 2, 0};
    r.cdb_length = 10;
    r.direction = c.direction;
    r.data = data.empty() ? nullptr : data.data();
    r.transfer_length = c.length;
    r.sense = sense;
    r.sense_capacity = sizeof sense;
    r.timeout_seconds = c.timeout_seconds;
    fake.answer = [](sg_io_hdr_t&) { return 0; };
    t->Execute(r);
    EXPECT_EQ(fake.seen.interface_id, 'S');
    EXPECT_EQ(fake.seen.dxfer_direction, c.sg_direction);
    EXPECT_EQ(fake.seen.dxfer_len, c.length);
    EXPECT_EQ(fake.seen.dxferp, c.length ? static_cast<void*>(data.data()) : nullptr);
    EXPECT_EQ(fake.seen.cmd_len, 10);
    EXPECT_EQ(fake.seen_cdb, std::vector<uint8_t>({0x2A, 0, 0, 0, 0x10, 0, 0, 0, 2, 0}));
    // The transport passes its own sense buffer, not the caller's 26 bytes, so the test asks just
    // for room for the 18-byte fixed form.
    EXPECT_GE(fake.seen.mx_sb_len, 18);
    EXPECT_EQ(fake.seen.timeout, c.timeout_ms);
    EXPECT_EQ(r.srb_status, srb_status::kSuccess);
    EXPECT_EQ(r.transferred, c.length);
  }
  // Destroying the transport must close the descriptor exactly once.
  t.reset();
  EXPECT_EQ(fake.closes, 1);
}

TEST(SgTransportTest, ReadsTheKernelsAnswerBack) {
  FakeSg fake;
  std::string error;
  auto t = SgTransport::Open("/dev/sr0", &error, fake);
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* name;
    std::function<int(sg_io_hdr_t&)> answer;
    uint8_t srb;
    uint8_t scsi;
    uint32_t transferred;
    uint8_t sense_length;
  };
  // Each answer changes a few fields of a header that is otherwise zero. A residual of 8 leaves 36
  // - 8 = 28 bytes moved, while the busy case sets no residual and so reports all 36 despite its
  // error status.
  const Case cases[] = {
      {"underrun", [](sg_io_hdr_t& h) { h.resid = 8; return 0; }, srb_status::kDataOverrun, 0,
       28, 0},
      {"check condition with sense",
       [](sg_io_hdr_t& h) {
         h.status = 0x02;
         h.driver_status = 0x08;
         uint8_t s[18] = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x00};
         std::memcpy(h.sbp, s, sizeof s);
         h.sb_len_wr = 18;
         // Nothing was moved: 36 - 36 = 0.
         h.resid = 36;
         return 0;
       },
       srb_status::kError | srb_status::kAutosenseValid, 0x02, 0, 18},
      {"busy", [](sg_io_hdr_t& h) { h.status = 0x08; return 0; }, srb_status::kError, 0x08, 36, 0},
      {"no connection", [](sg_io_hdr_t& h) { h.host_status = 0x01; return 0; },
       srb_status::kSelectionTimeout, 0, 0, 0},
      {"time-out", [](sg_io_hdr_t& h) { h.driver_status = 0x06; return 0; }, srb_status::kTimeout,
       0, 0, 0},
      {"device gone", [](sg_io_hdr_t&) { errno = ENODEV; return -1; }, srb_status::kNoDevice, 0,
       0, 0},
      {"bogus residual", [](sg_io_hdr_t& h) { h.resid = 1000; return 0; },
       srb_status::kDataOverrun, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data(36);
    uint8_t sense[26] = {};
    ScsiRequest r;
    r.cdb = {0x12, 0, 0, 0, 36, 0};
    r.cdb_length = 6;
    r.direction = DataDirection::kIn;
    r.data = data.data();
    r.transfer_length = 36;
    r.sense = sense;
    r.sense_capacity = sizeof sense;
    fake.answer = c.answer;
    t->Execute(r);
    EXPECT_EQ(r.srb_status, c.srb);
    EXPECT_EQ(r.scsi_status, c.scsi);
    EXPECT_EQ(r.transferred, c.transferred);
    EXPECT_EQ(r.sense_length, c.sense_length);
    if (c.sense_length) {
      // Finding 0x3A, byte 12 of the fake's sense, shows that the bytes went from the transport's
      // buffer through the outcome into the caller's.
      EXPECT_EQ(Sense::Decode(std::span<const uint8_t>(sense, 18)).asc, 0x3A);
    }
  }
}

TEST(SgTransportTest, RefusesDevicesWithoutSgIo) {
  FakeSg fake;
  std::string error;
  // Below 30000, so the open succeeds but the version check fails, and the descriptor must still
  // be closed.
  fake.version = 20000;
  EXPECT_EQ(SgTransport::Open("/dev/sda", &error, fake), nullptr);
  EXPECT_NE(error.find("not a SCSI generic device"), std::string::npos);
  EXPECT_EQ(fake.closes, 1);
  // Here the open itself fails, so there is no descriptor to close.
  fake.refuse_open = true;
  EXPECT_EQ(SgTransport::Open("/dev/sg9", &error, fake), nullptr);
  EXPECT_NE(error.find("cannot open /dev/sg9"), std::string::npos);
  // Through the drive factory, a missing device is a clear error.
  DriveConfig drive_config;
  drive_config.letter = 'S';
  drive_config.kind = "cdrw";
  // The fake is not handed to the factory, so this case relies on the path being absent from the
  // machine.
  drive_config.device = "/nonexistent/sg0";
  OpenedDrive d = OpenDrive(drive_config);
  EXPECT_FALSE(d);
  EXPECT_NE(d.error.find("drive S: cannot open /nonexistent/sg0"), std::string::npos) << d.error;
}

}  // namespace
}  // namespace platform::storage
