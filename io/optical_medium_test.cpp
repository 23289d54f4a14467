// The optical layer's medium I/O over the device driver manager and a scripted device driver
// with a medium in memory: identification into Status1 and geometry, reads, verifications and
// writes as IOREQ requests completed on the manager's completion thread, failures and the
// CLEAR_ERROR that follows them, and the block I/O layer writing through the published table.
#include "io/optical_medium.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "devices/manager/edm.h"
#include "devices/manager/fake_driver.h"
#include "devices/manager/manager.h"
#include "host/control/records.h"
#include "host/drive.h"
#include "host/host_test_support.h"
#include "host/rt.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/optical_attach.h"
#include "runtime/notify.h"

namespace io {
namespace {

using namespace edm;
namespace s1 = host::status1;

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kPacket = 32;
constexpr uint32_t kCapacity = kPacket * 64;

// A device driver with one optical drive and a medium in memory. Requests run when they arrive
// and come back through DequeueIO on the manager's completion thread.
class MediumDriver : public DriverTransport {
 public:
  struct Sent {
    uint8_t command;
    uint16_t options;
    uint32_t address;
    uint16_t count;
  };
  MediumDriver() : medium(size_t{kCapacity} * kBlock) {
    config = edm::testing::OpticalConfig("PLEXTOR ", "DVDR   PX-716A", 1);
    media_status = MI_FORMATTED | MI_WRITEABLE | MI_REWRITES | MI_FORMATTABLE;
    optical = MI_DVD | MI_REWRITABLE;
  }

  // The scripted medium and faults (set while no request runs).
  DRIVER_CONFIG config;
  bool has_medium = true;
  uint16_t media_status, optical, features = 0;
  uint8_t drive_info_valid = DI_WRITABLE;
  std::vector<uint8_t> medium;
  uint32_t bad_block = 0xFFFFFFFF;  // a write or verify covering it stops there
  uint16_t bad_status = INVALID_MEDIA;
  uint32_t session_start = 0;  // positions the position queries answer
  uint32_t end_of_data = 0;
  uint16_t close_wants = 0;  // QCLOSESESSION first asks for this many blocks
  uint16_t check_media = 0;  // what QCHECKMEDIA answers with a medium in the drive
  std::vector<uint16_t> format_answers;  // QFORMAT answers in turn (then SUCCESS)
  bool hold_format = false;  // QFORMAT completes only when aborted
  uint16_t estimate_rate = 0x161, estimate_format = 20, estimate_verify = 6;
  uint8_t drive_info_more = 0;  // further DRIVE_INFO valid bits

  // Requests of one command, with their options and addresses.
  std::vector<Sent> Of(uint8_t command) {
    std::vector<Sent> out;
    for (const Sent& s : Log()) {
      if (s.command == command) out.push_back(s);
    }
    return out;
  }
  // The transfers only (reads, writes, verifications at an absolute address).
  std::vector<Sent> Transfers() {
    std::vector<Sent> out;
    for (const Sent& s : Log()) {
      if ((s.command == QREAD || s.command == QWRITE || s.command == QVERIFY) && s.count != 0) {
        out.push_back(s);
      }
    }
    return out;
  }
  uint16_t aborts() {
    std::lock_guard<std::mutex> l(mu_);
    return aborts_;
  }

  std::vector<Sent> Log() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> l(mu_);
    sent_.clear();
  }
  size_t Count(uint8_t command) {
    size_t n = 0;
    for (const Sent& s : Log()) n += s.command == command;
    return n;
  }

  bool connected() const override { return true; }
  uint16_t Install(DRIVER_CONFIG&) override {
    std::lock_guard<std::mutex> l(mu_);
    return installs_++ > 0 ? uint16_t{ALREADY_INSTALLED} : uint16_t{0};
  }
  void Uninstall() override {
    std::lock_guard<std::mutex> l(mu_);
    if (installs_ > 0) --installs_;
  }
  uint16_t SetMode(uint8_t) override { return 0; }
  bool ReqIO(AddrHandle h) override {
    void* p = platform::Addresses().Resolve(h, 0, kIoreqDriverBytes);
    if (p == nullptr) return false;
    IoreqView r(p);
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back({r.command(), r.options(), r.address(), r.count()});
    r.set_count_left(r.count());
    if (r.command() == QFORMAT && hold_format) {
      held_ = h;
      cv_.notify_all();
      return true;
    }
    uint16_t word = Run(r);
    r.PackStatus(word);
    if (word == 0) r.set_count_left(0);
    completed_.push_back(h);
    cv_.notify_all();
    return true;
  }
  void AbortIO(uint16_t type) override {
    std::lock_guard<std::mutex> l(mu_);
    aborts_ = type;
    if (held_ != 0) {
      IoreqView(platform::Addresses().Resolve(held_, 0, kIoreqDriverBytes)).PackStatus(ABORTED);
      completed_.push_back(held_);
      held_ = 0;
      cv_.notify_all();
    }
  }
  bool format_held() {
    std::lock_guard<std::mutex> l(mu_);
    return held_ != 0;
  }
  AddrHandle DequeueIO(uint16_t wait) override {
    std::unique_lock<std::mutex> l(mu_);
    if (wait == DEQ_WAIT) cv_.wait(l, [&] { return !completed_.empty() || stop_; });
    if (completed_.empty()) return 0;
    AddrHandle h = completed_.front();
    completed_.pop_front();
    return h;
  }
  uint16_t ActiveIOCount() override { return 0; }
  void Disconnect() override {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  uint16_t Run(IoreqView& r) {
    auto data = [&](size_t n) { return platform::Addresses().Resolve(r.data(), 0, n); };
    switch (r.command()) {
      case QCONFIGFIRST: {
        void* d = data(kDriverConfigSize);
        if (d == nullptr) return BAD_REQUEST;
        std::memcpy(d, config.raw, kDriverConfigSize);
        return 0;
      }
      case QCONFIGNEXT:
        return 0x38D5;
      case QDRIVEPATH: {
        void* d = data(r.count());
        if (d == nullptr || r.count() == 0) return BAD_REQUEST;
        platform::Put8(d, 0, 'E');
        return 0;
      }
      case QCHECKMEDIA:
        return has_medium ? check_media : uint16_t{NO_MEDIA};
      case QESTIMATE: {
        void* d = data(kEstimateInfoSize);
        if (d == nullptr) return BAD_REQUEST;
        std::memset(d, 0, kEstimateInfoSize);
        platform::Put16(d, est::kRate, estimate_rate);
        platform::Put16(d, est::kFormat, estimate_format);
        platform::Put16(d, est::kVerify, estimate_verify);
        return 0;
      }
      case QFORMAT:
        if (format_answers.empty()) return 0;
        {
          uint16_t answer = format_answers.front();
          format_answers.erase(format_answers.begin());
          return answer;
        }
      case QCHECKDRIVE: {
        void* d = data(kDriveInfoSize);
        if (d == nullptr) return BAD_REQUEST;
        std::memset(d, 0, kDriveInfoSize);
        platform::Put8(d, di::kValid, static_cast<uint8_t>(drive_info_valid | drive_info_more));
        return 0;
      }
      case QOPENMEDIA: {
        void* d = data(kMediaInfoSize);
        if (d == nullptr) return BAD_REQUEST;
        if (!has_medium) return NO_MEDIA;
        MediaInfoView m(d);
        m.set_blocks(kCapacity);
        m.set_block_size(kBlock);
        m.set_sectors(kPacket);
        m.set_status(media_status);
        m.set_features(features);
        m.set_optical(optical);
        m.set_last_track(3);
        return 0;
      }
      case QCLOSESESSION:
        if (close_wants == 0) return 0;
        r.set_count_left(close_wants);
        close_wants = 0;
        return INVALID_COMMAND;
      case QREADPOS:
        r.set_address(position_);
        return 0;
      case QREAD: case QWRITE: case QVERIFY: {
        if (!has_medium) return NO_MEDIA;
        if (r.command() == QREAD && r.seek_mode() != static_cast<uint8_t>(SeekMode::ABS)) {
          SeekMode mode = static_cast<SeekMode>(r.seek_mode());
          if (mode == SeekMode::NONE) return 0;  // only where the drive is
          if (mode != SeekMode::EOD && mode != SeekMode::SESS && mode != SeekMode::ESES) {
            return INVALID_COMMAND;
          }
          position_ = mode == SeekMode::SESS ? session_start : end_of_data;
          r.set_address(end_of_data);
          return 0;
        }
        if (r.seek_mode() != static_cast<uint8_t>(SeekMode::ABS)) return INVALID_COMMAND;
        uint32_t block = r.address(), count = r.count();
        if (block > kCapacity || count > kCapacity - block) return END_OF_MEDIA;
        uint32_t moved = count;
        if (r.command() != QREAD && bad_block >= block && bad_block < block + count) {
          moved = bad_block - block;
        }
        size_t bytes = size_t{moved} * kBlock;
        if (r.command() != QVERIFY) {
          void* d = data(size_t{count} * kBlock);
          if (d == nullptr) return BAD_REQUEST;
          uint8_t* m = medium.data() + size_t{block} * kBlock;
          if (r.command() == QREAD) std::memcpy(d, m, bytes);
          if (r.command() == QWRITE) std::memcpy(m, d, bytes);
          if (r.command() == QWRITE) end_of_data = std::max(end_of_data, block + moved);
        }
        if (moved == count) return 0;
        r.set_count_left(static_cast<uint16_t>(count - moved));
        return bad_status;
      }
      default:
        return 0;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AddrHandle> completed_;
  std::vector<Sent> sent_;
  int installs_ = 0;
  bool stop_ = false;
  AddrHandle held_ = 0;
  uint16_t aborts_ = 0;
  uint32_t position_ = 0;
};

class OneDriverLoader : public DriverLoader {
 public:
  explicit OneDriverLoader(MediumDriver& d) : d_(d) {}
  std::unique_ptr<DriverTransport> Load(std::string_view, uint16_t* answer) override {
    *answer = 0;
    return std::make_unique<Forward>(d_);
  }

 private:
  // The manager owns what it loads; the driver itself belongs to the test.
  struct Forward : DriverTransport {
    explicit Forward(MediumDriver& d) : d(d) {}
    bool connected() const override { return d.connected(); }
    uint16_t Install(DRIVER_CONFIG& c) override { return d.Install(c); }
    void Uninstall() override { d.Uninstall(); }
    uint16_t SetMode(uint8_t m) override { return d.SetMode(m); }
    bool ReqIO(AddrHandle h) override { return d.ReqIO(h); }
    void AbortIO(uint16_t t) override { d.AbortIO(t); }
    AddrHandle DequeueIO(uint16_t w) override { return d.DequeueIO(w); }
    uint16_t ActiveIOCount() override { return d.ActiveIOCount(); }
    void Disconnect() override { d.Disconnect(); }
    MediumDriver& d;
  };
  MediumDriver& d_;
};

// Completions of the asynchronous slots, recorded for the test thread to wait on.
struct Done {
  std::mutex mu;
  std::vector<std::array<uint32_t, 3>> calls;  // blocks, ok/retryable, hard/retryable
  static void Read(void* c, uint32_t blocks, bool ok, bool retryable) {
    auto* d = static_cast<Done*>(c);
    std::lock_guard<std::mutex> l(d->mu);
    d->calls.push_back({blocks, ok, retryable});
  }
  static void Write(void* c, uint32_t blocks, bool retryable, bool hard) {
    auto* d = static_cast<Done*>(c);
    std::lock_guard<std::mutex> l(d->mu);
    d->calls.push_back({blocks, retryable, hard});
  }
  // Waits (runtime lock given up) for `n` completions.
  void WaitFor(size_t n) {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (calls.size() >= n) return;
      }
      host::rt::Sleep(0);
    }
  }
};

class OpticalMediumTest : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    loader_ = std::make_unique<OneDriverLoader>(driver_);
    manager_ = std::make_unique<Manager>(store_, *loader_);
    manager_->ScanDevices();
    SetEdmManager(manager_.get());
    ASSERT_EQ(EdmGetNumDevices(), 1u);
    device_ = EdmGetDeviceHandle(0);
    drive_ = host::AttachDrive('E', 0);
    ASSERT_NE(drive_, nullptr);
    // The system reported the medium, as it does when one is inserted.
    host::MediaPhysMounted(drive_);
  }
  void TearDown() override {
    if (object_) OpticalMediumDestroy(object_);
    host::ReleaseAllDrives();
    SetEdmManager(nullptr);
    manager_.reset();
    HostTest::TearDown();
  }
  // Builds the object and answers the table that "OPTICALIO 5" names.
  OpticalIoInterface* Create() {
    object_ = OpticalMediumCreate(drive_, device_, drive_->GetStatus);
    if (object_ == nullptr) return nullptr;
    return static_cast<OpticalIoInterface*>(platform::Addresses().Resolve(
        host::GetDriveProperty(drive_, kOpticalIoProperty), 0, sizeof(OpticalIoInterface)));
  }

  MediumDriver driver_;
  edm::testing::MemoryStore store_;
  std::unique_ptr<OneDriverLoader> loader_;
  std::unique_ptr<Manager> manager_;
  EdmDeviceHandle device_ = 0;
  host::DriveHandle drive_ = nullptr;
  OpticalObject* object_ = nullptr;
};

TEST_F(OpticalMediumTest, OpenIdentifiesTheMediumAndHoldsItForOneClient) {
  OpticalIoInterface* t = Create();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, kOpticalIoVersion);
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(t->Open(drive_), nullptr);  // held until closed
  uint64_t s = OpticalMediumStatus1(object_);
  for (uint64_t bit : {s1::ENABLED, s1::MEDIAPRESENT, s1::PHYSMOUNTED, s1::PHYSREADABLE,
                       s1::OPTICAL_DVD, s1::OPTICAL_REWRITABLE, s1::PHYSFORMATTED,
                       s1::PHYSWRITABLE, s1::REWRITES, s1::PHYSFORMATTABLE, s1::WRITEPROTECTED}) {
    EXPECT_TRUE(s & bit) << std::hex << bit;
  }
  uint32_t size = 0, packet = 0, first = 9, capacity = 0;
  t->GetGeometry(drive_, &size, &packet, &first, &capacity);
  EXPECT_EQ(size, kBlock);
  EXPECT_EQ(packet, kPacket);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(capacity, kCapacity);
  host::MediaMetrics m;
  t->GetMediaMetrics(drive_, &m);
  EXPECT_EQ(m.block_size, kBlock);
  EXPECT_EQ(m.frame_blocks, kPacket);
  EXPECT_EQ(m.data_end_address, kCapacity);
  EXPECT_EQ(m.filler44, 3u);
  // Without sessions the session is the whole medium.
  uint32_t start = 9, end = 0;
  EXPECT_EQ(t->GetSessionRange(h, &start, &end), 1u);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, kCapacity);
  // No write stream on a write-protected medium; writes enabled lift the protection.
  EXPECT_EQ(t->BeginWrite(h), 0u);
  OpticalMediumEnableWrites(object_);
  EXPECT_FALSE(OpticalMediumStatus1(object_) & s1::WRITEPROTECTED);
  EXPECT_EQ(t->BeginWrite(h), 1u);
  t->EndWrite(h);
  t->Close(h);
  h = t->Open(drive_);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(driver_.Count(QOPENMEDIA), 1u);  // the medium stays open between clients
  t->Close(h);
}

TEST_F(OpticalMediumTest, AMissingMediumFailsTheOpenUntilOneIsInserted) {
  driver_.has_medium = false;
  OpticalIoInterface* t = Create();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Open(drive_), nullptr);
  EXPECT_EQ(OpticalMediumStatus1(object_), s1::ENABLED);
  EXPECT_EQ(t->Open(drive_), nullptr);
  EXPECT_EQ(driver_.Count(QOPENMEDIA), 1u);  // a failed open is not retried blindly
  driver_.has_medium = true;
  OpticalMediumInserted(object_);
  EXPECT_NE(t->Open(drive_), nullptr);
  EXPECT_TRUE(OpticalMediumStatus1(object_) & s1::PHYSMOUNTED);
}

TEST_F(OpticalMediumTest, AsyncWritesReadsAndVerifiesTravelAsRequests) {
  OpticalIoInterface* t = Create();
  ASSERT_NE(t, nullptr);
  OpticalMediumEnableWrites(object_);
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> out(size_t{kPacket} * kBlock), in(out.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  OpticalRequestBlock rb[3];
  Done done;
  ASSERT_EQ(t->BeginWrite(h), 1u);
  t->WriteAsync(h, kPacket * 2, kPacket, out.data(), &rb[0], Done::Write, &done);
  done.WaitFor(1);
  t->EndWrite(h);
  EXPECT_EQ(done.calls[0], (std::array<uint32_t, 3>{kPacket, 0, 0}));
  EXPECT_EQ(std::memcmp(driver_.medium.data() + size_t{kPacket} * 2 * kBlock, out.data(),
                        out.size()), 0);
  ASSERT_EQ(t->BeginRead(h), 1u);
  t->ReadAsync(h, kPacket * 2, kPacket, in.data(), &rb[1], Done::Read, &done);
  t->VerifyAsync(h, kPacket * 2, kPacket, in.data(), &rb[2], Done::Read, &done);
  done.WaitFor(3);
  t->EndRead(h);
  EXPECT_EQ(done.calls[1], (std::array<uint32_t, 3>{kPacket, 1, 0}));
  EXPECT_EQ(done.calls[2], (std::array<uint32_t, 3>{kPacket, 1, 0}));
  EXPECT_EQ(in, out);
  EXPECT_EQ(OpticalMediumOutstanding(object_), 0u);
  auto log = driver_.Transfers();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].command, QWRITE);
  EXPECT_EQ(log[1].command, QREAD);
  EXPECT_EQ(log[2].command, QVERIFY);
  EXPECT_EQ(log.back().address, kPacket * 2);
  EXPECT_EQ(log.back().count, kPacket);
}

// How a failing request completes, and the CLEAR_ERROR on the request after it.
TEST_F(OpticalMediumTest, FailedRequestsReportTheirBlocksAndClearTheErrorNext) {
  struct Case {
    uint8_t command;
    uint16_t status;
    std::array<uint32_t, 3> expect;  // blocks, then (write) retryable, hard / (verify) ok, retry
  } cases[] = {
      {QWRITE, INVALID_MEDIA, {5, 0, 1}},
      {QWRITE, ERROR_PENDING, {5, 1, 0}},
      {QWRITE, BAD_BLOCK, {5, 0, 0}},
      {QVERIFY, BAD_BLOCK, {5, 0, 0}},
      {QVERIFY, ABORTED, {5, 0, 1}},
  };
  OpticalIoInterface* t = Create();
  ASSERT_NE(t, nullptr);
  OpticalMediumEnableWrites(object_);
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> buffer(size_t{kPacket} * kBlock, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.status});
    driver_.bad_block = kPacket + 5;
    driver_.bad_status = c.status;
    OpticalRequestBlock rb[2];
    Done done;
    bool write = c.command == QWRITE;
    ASSERT_EQ(write ? t->BeginWrite(h) : t->BeginRead(h), 1u);
    if (write) {
      t->WriteAsync(h, kPacket, kPacket, buffer.data(), &rb[0], Done::Write, &done);
    } else {
      t->VerifyAsync(h, kPacket, kPacket, buffer.data(), &rb[0], Done::Read, &done);
    }
    done.WaitFor(1);
    driver_.bad_block = 0xFFFFFFFF;
    driver_.ClearLog();
    write ? t->EndWrite(h) : t->EndRead(h);
    EXPECT_EQ(done.calls[0], c.expect);
    ASSERT_EQ(t->BeginRead(h), 1u);
    t->ReadAsync(h, 0, 1, buffer.data(), &rb[1], Done::Read, &done);
    done.WaitFor(2);
    t->EndRead(h);
    // The first request after the failed stream clears the drive's error, and only that one.
    auto log = driver_.Log();
    ASSERT_GE(log.size(), 1u);
    EXPECT_TRUE(log[0].options & CLEAR_ERROR);
    for (size_t i = 1; i < log.size(); ++i) {
      EXPECT_FALSE(log[i].options & CLEAR_ERROR) << i << " " << int{log[i].command} << " " << int{log[0].command};
    }
  }
}

// A blank append-only medium: the session positions make it blank, the end of data comes from
// the device, and the first write opens the session.
TEST_F(OpticalMediumTest, AppendOnlyMediumOpensItsSessionWithTheFirstWrite) {
  driver_.media_status = MI_FORMATTED | MI_WRITEABLE | MI_EOD;
  driver_.features = MI_SESSIONS;
  driver_.optical = MI_CD | MI_WRITE_ONCE;
  OpticalIoInterface* t = Create();
  ASSERT_NE(t, nullptr);
  OpticalMediumEnableWrites(object_);
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  uint64_t s = OpticalMediumStatus1(object_);
  EXPECT_TRUE(s & s1::BLANK);
  EXPECT_TRUE(s & s1::SESSIONS);
  EXPECT_FALSE(s & s1::SESSIONOPEN);
  uint32_t next = 9, end = 9;
  EXPECT_EQ(t->GetEndOfData(h, &next, &end), 1u);
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(end, 0u);
  std::vector<uint8_t> data(size_t{kPacket} * kBlock, 0x11);
  OpticalRequestBlock rb;
  Done done;
  ASSERT_EQ(t->BeginWrite(h), 1u);
  t->WriteAsync(h, 0, kPacket, data.data(), &rb, Done::Write, &done);
  done.WaitFor(1);
  t->EndWrite(h);
  s = OpticalMediumStatus1(object_);
  EXPECT_FALSE(s & s1::BLANK);
  EXPECT_TRUE(s & s1::SESSIONOPEN);
  EXPECT_EQ(t->GetEndOfData(h, &next, &end), 1u);
  EXPECT_EQ(next, kPacket);
  EXPECT_EQ(end, kPacket);

  // The drive wants five blocks before it closes: they are padded at the end of data.
  driver_.close_wants = 5;
  driver_.ClearLog();
  EXPECT_EQ(t->CloseSession(h, 0), 1u);
  EXPECT_FALSE(OpticalMediumStatus1(object_) & s1::SESSIONOPEN);
  EXPECT_EQ(driver_.Count(QCLOSESESSION), 2u);
  EXPECT_EQ(driver_.end_of_data, kPacket + 5);
  EXPECT_EQ(driver_.Log()[0].address, 1u);  // not the final close
  // Without an open session nothing is sent.
  driver_.ClearLog();
  EXPECT_EQ(t->CloseSession(h, 0), 1u);
  EXPECT_TRUE(driver_.Log().empty());
}

// A stream whose requests found no medium drops the medium state when it ends.
TEST_F(OpticalMediumTest, NoMediumInAStreamDropsTheMedium) {
  OpticalIoInterface* t = Create();
  ASSERT_NE(t, nullptr);
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  driver_.has_medium = false;
  std::vector<uint8_t> buffer(kBlock);
  OpticalRequestBlock rb;
  Done done;
  ASSERT_EQ(t->BeginRead(h), 1u);
  t->ReadAsync(h, 0, 1, buffer.data(), &rb, Done::Read, &done);
  done.WaitFor(1);
  t->EndRead(h);
  EXPECT_EQ(done.calls[0], (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_EQ(OpticalMediumStatus1(object_), s1::ENABLED);
  EXPECT_EQ(driver_.Count(QCLOSEMEDIA), 1u);
  EXPECT_EQ(t->BeginRead(h), 0u);  // nothing open to stream from
  uint32_t size = 9, capacity = 9;
  t->GetGeometry(drive_, &size, nullptr, nullptr, &capacity);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(capacity, 0u);
}

// The pad writes zeros a pad buffer at a time and reports a failing request.
TEST_F(OpticalMediumTest, PadWritesZerosAndReportsAFailure) {
  OpticalIoInterface* t = Create();
  ASSERT_NE(t, nullptr);
  OpticalMediumEnableWrites(object_);
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  std::fill(driver_.medium.begin(), driver_.medium.end(), 0xEE);
  driver_.ClearLog();
  EXPECT_EQ(t->Pad(h, 10, 5), 1u);
  EXPECT_EQ(driver_.Count(QWRITE), 3u);  // 4096-byte pad buffer: two blocks per request
  for (uint32_t b = 9; b <= 15; ++b) {
    EXPECT_EQ(driver_.medium[size_t{b} * kBlock + 7], (b >= 10 && b < 15) ? 0 : 0xEE) << b;
  }
  EXPECT_EQ(t->Pad(h, 10, 0), 0u);
  driver_.bad_block = 13;
  driver_.bad_status = BAD_BLOCK;
  driver_.ClearLog();
  EXPECT_EQ(t->Pad(h, 10, 8), 0u);
  EXPECT_EQ(driver_.Count(QWRITE), 2u);  // stops at the failing request
  // Deleted blocks make the pad try again, a bounded number of times.
  driver_.bad_status = DELETED_BLOCK;
  driver_.ClearLog();
  EXPECT_EQ(t->Pad(h, 10, 8), 0u);
  EXPECT_LE(driver_.Count(QWRITE), 20u);
}

// The alternate partition: selected, written a whole packet at a time from block 0 (the last
// packet from a copy, never past the caller's bytes), then switched back.
TEST_F(OpticalMediumTest, AltPartitionIsWrittenInWholePacketsBetweenSelections) {
  OpticalIoInterface* t = Create();
  ASSERT_NE(t, nullptr);
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  driver_.ClearLog();
  std::vector<uint8_t> data(size_t{kPacket} * kBlock * 3 / 2, 0x3C);
  EXPECT_EQ(t->WriteAltPartition(h, static_cast<uint32_t>(data.size()), data.data()), 1u);
  auto log = driver_.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].command, QSELPARTITION);
  EXPECT_EQ(log[0].address, 1u);
  EXPECT_EQ(log[1].command, QWRITE);
  EXPECT_EQ(log[1].address, 0u);
  EXPECT_EQ(log[1].count, kPacket);
  EXPECT_EQ(log[2].address, kPacket);
  EXPECT_EQ(log[3].command, QSELPARTITION);
  EXPECT_EQ(log[3].address, 0u);
  EXPECT_EQ(driver_.medium[data.size() - 1], 0x3C);
  EXPECT_EQ(driver_.medium[data.size()], 0);
  EXPECT_EQ(t->WriteAltPartition(h, 0, data.data()), 0u);
  // A failing write stops the run; the partition is switched back all the same.
  driver_.bad_block = 3;
  driver_.ClearLog();
  EXPECT_EQ(t->WriteAltPartition(h, static_cast<uint32_t>(data.size()), data.data()), 0u);
  EXPECT_EQ(driver_.Count(QWRITE), 1u);
  EXPECT_EQ(driver_.Count(QSELPARTITION), 2u);
}

// A request the device cannot carry fails at once without reaching the driver.
TEST_F(OpticalMediumTest, OversizedRequestFailsWithoutReachingTheDriver) {
  OpticalIoInterface* t = Create();
  ASSERT_NE(t, nullptr);
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  driver_.ClearLog();
  std::vector<uint8_t> buffer(kBlock);
  OpticalRequestBlock rb;
  Done done;
  ASSERT_EQ(t->BeginRead(h), 1u);
  t->ReadAsync(h, 0, 0x10000, buffer.data(), &rb, Done::Read, &done);
  t->EndRead(h);
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0], (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_TRUE(driver_.Log().empty());
  EXPECT_EQ(OpticalMediumOutstanding(object_), 0u);
}

// The layer attaches the manager's drive, the probe identifies the medium, and the block layer
// mounts over the drive's own status and writes and reads blocks through the device.
TEST_F(OpticalMediumTest, AttachedDriveProbesAndCarriesTheBlockLayer) {
  ASSERT_TRUE(PoolInit({0, 1, [] { return uint64_t{1} << 30; }}));
  host::ReleaseAllDrives();
  drive_ = nullptr;
  ASSERT_TRUE(OpticalIoStartLayer());
  host::DriveRecord* record = host::FindDriveRecord('E');
  ASSERT_NE(record, nullptr);
  host::DriveHandle drive = host::HandleOf(record);
  ASSERT_NE(drive, nullptr);
  host::MediaPhysMounted(drive);
  ASSERT_NE(host::GetDriveProperty(drive, kOpticalIoProperty), 0u);
  ASSERT_TRUE(drive->Enable(drive));
  drive->Utility(drive, host::OP_ENABLEWRITES, 0, nullptr);
  uint32_t flags = 0;
  host::FormatterRecord* opio = OpticalIoFormatterRecord();
  EXPECT_EQ(opio->mount(drive, "None", u"", &flags, 0, nullptr), 2);
  uint32_t status2 = 0;
  uint64_t s = drive->GetStatus(drive, &status2);
  EXPECT_TRUE(s & s1::PHYSMOUNTED);
  EXPECT_TRUE(s & s1::PHYSWRITABLE);
  EXPECT_FALSE(s & s1::WRITEPROTECTED);

  BlockIoFormatterRecord()->configure_drive(drive);
  flags = 0;
  ASSERT_EQ(BlockIoFormatterRecord()->mount(drive, nullptr, u"", &flags, 0, nullptr), 4);
  const BlockIoInterface* b = FindBlockIo(drive);
  ASSERT_NE(b, nullptr);
  BlockIoHandle io = b->Open(drive);
  ASSERT_NE(io, nullptr);
  // The probe holds nothing while the block layer has the medium.
  EXPECT_EQ(opio->mount(drive, "none", u"", &flags, 0, nullptr), 2);
  std::memset(driver_.medium.data() + size_t{kPacket} * 5 * kBlock, 0x6E, kBlock);
  void* data = nullptr;
  uint32_t blocks = 0;
  BLOCKIO_BUFFER read = b->ReadBuffer(io, 0, kPacket * 5, 1, &data, &blocks);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(data)[0], 0x6E);
  EXPECT_EQ(static_cast<uint8_t*>(data)[kBlock - 1], 0x6E);
  b->ReleaseReadBuffer(io, read);

  BLOCKIO_BUFFER buffer = b->GetWriteBuffer(io, 0, 0, kPacket * 3, 1, &data, &blocks);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(blocks, kPacket);
  std::memset(data, 0xC3, size_t{blocks} * kBlock);
  struct Result {
    uint32_t written = 0;
    bool called = false;
    const BlockIoInterface* table;
    BlockIoHandle io;
  } result{0, false, b, io};
  ASSERT_NE(b->WriteAsync(io, buffer, 1,
                          [](void* c, BLOCKIO_BUFFER done, uint32_t, uint32_t, uint32_t,
                             uint32_t, uint32_t written, uint32_t, uint32_t, uint32_t) {
                            auto* r = static_cast<Result*>(c);
                            r->written = written;
                            r->called = true;
                            r->table->FreeWriteBuffer(r->io, done);
                          },
                          &result),
            0u);
  ASSERT_TRUE(drive->Flush(drive));
  EXPECT_TRUE(result.called);
  EXPECT_EQ(result.written, kPacket);
  EXPECT_EQ(driver_.medium[size_t{kPacket} * 3 * kBlock], 0xC3);
  EXPECT_EQ(driver_.medium[size_t{kPacket} * 4 * kBlock - 1], 0xC3);
  EXPECT_GE(driver_.Count(QWRITE), 1u);
  b->Close(io);
  host::ReleaseAllDrives();
  OpticalIoStopLayer();
  PoolShutdown();
}


// The layer attached over the manager's drive, with the medium reported by the system and the
// medium opened by the probe, as a mount finds it.
class AttachedDriveTest : public OpticalMediumTest {
 protected:
  void SetUp() override {
    OpticalMediumTest::SetUp();
    host::ReleaseAllDrives();
    drive_ = nullptr;
    ASSERT_TRUE(OpticalIoStartLayer());
    drive_ = host::HandleOf(host::FindDriveRecord('E'));
    ASSERT_NE(drive_, nullptr);
    host::MediaPhysMounted(drive_);
    ASSERT_TRUE(drive_->Enable(drive_));
    drive_->Utility(drive_, host::OP_ENABLEWRITES, 0, nullptr);
  }
  void TearDown() override {
    host::ReleaseAllDrives();
    OpticalIoStopLayer();
    OpticalMediumTest::TearDown();
  }

 public:
  int32_t Probe(uint32_t flags = 0, const char* name = "none") {
    flags_ = flags;
    return OpticalIoFormatterRecord()->mount(drive_, name, u"", &flags_, 0, nullptr);
  }

 protected:
  uint64_t Status() {
    uint32_t status2 = 0;
    return drive_->GetStatus(drive_, &status2);
  }
  uint32_t flags_ = 0;
};

namespace opf = host::control::opf;

// The physical format through the probe: QFORMAT (retried once in its second form), the
// deadline the progress reports, the medium identified again, removal prevented meanwhile. The
// format stays active (BACKGROUNDFORMATTABLE) only while the drive goes on formatting in the
// background; a format the drive finished is over.
TEST_F(AttachedDriveTest, FullFormatThroughTheProbe) {
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<uint16_t> answers;
    uint16_t media_status;
    uint16_t features;
    int32_t result;
    std::vector<uint32_t> addresses;  // of the QFORMATs sent
    uint32_t seconds;                 // the progress after the format
    uint16_t reopen;                  // options of a QOPENMEDIA for the density, or 0
    uint8_t drive_info = 0;           // DRIVE_INFO bits the drive reports after the format
  } cases[] = {
      {"plain", opf::OPF_FULL, {}, MI_FORMATTABLE, 0, 4, {0xFFFF}, 280, 0},
      {"second form", opf::OPF_FULL | opf::OPF_EASYWRITE, {INVALID_MEDIA}, MI_FORMATTABLE, 0, 4,
       {0xFFFF, 0xFFFE}, 26, 0},
      {"both fail", opf::OPF_FULL, {INVALID_MEDIA, INVALID_MEDIA}, MI_FORMATTABLE, 0, 3,
       {0xFFFF, 0xFFFF}, 26, 0},
      {"density", opf::OPF_FULL | opf::OPF_HIGHDENSITY, {}, MI_FORMATTABLE, MI_MULTI_FORMAT, 4,
       {0xFFFF}, 280, 0x4000 | PROPRIETARY_MODE},
      {"compatible", opf::OPF_FULL, {}, MI_FORMATTABLE, MI_MULTI_FORMAT, 4, {0xFFFF}, 280,
       0x4000 | COMPATIBLE_MODE},
      {"not formattable", opf::OPF_FULL, {}, MI_FORMATTED | MI_WRITEABLE, 0, 3, {}, 0, 0},
      {"background", opf::OPF_FULL, {}, MI_FORMATTABLE, 0, 4, {0xFFFF}, 280, 0, DI_BG_FORMATTING},
      {"background, second form", opf::OPF_FULL | opf::OPF_EASYWRITE, {INVALID_MEDIA},
       MI_FORMATTABLE, 0, 4, {0xFFFF, 0xFFFE}, 20, 0, DI_BG_FORMATTING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.media_status = c.media_status;
    driver_.features = c.features;
    driver_.format_answers = c.answers;
    driver_.drive_info_more = c.drive_info;
    ASSERT_EQ(Probe(), 2);  // identifies the medium
    driver_.ClearLog();
    EXPECT_EQ(Probe(c.flags), c.result);
    EXPECT_EQ((flags_ & opf::OPF_FULL) == 0, c.result == 4);
    std::vector<uint32_t> addresses;
    for (const auto& f : driver_.Of(QFORMAT)) addresses.push_back(f.address);
    EXPECT_EQ(addresses, c.addresses);
    host::DriveProgress progress;
    EXPECT_EQ(drive_->GetProgress(drive_, &progress), c.seconds != 0);
    if (c.seconds != 0) {
      EXPECT_EQ(progress.words[1], c.seconds);
    }
    bool reopened = false;
    for (const auto& o : driver_.Of(QOPENMEDIA)) reopened |= o.options == c.reopen;
    if (c.reopen != 0) {
      EXPECT_TRUE(reopened);
    }
    if (!c.addresses.empty()) {
      auto estimates = driver_.Of(QESTIMATE);
      ASSERT_EQ(estimates.size(), 1u);
      EXPECT_EQ(estimates[0].options, (c.flags & opf::OPF_EASYWRITE) ? 0x2000 : 0);
      auto prevents = driver_.Of(QPREVENT);
      ASSERT_EQ(prevents.size(), 2u);  // held during the format, released when it closes
      EXPECT_EQ(prevents[0].address, 1u);
      EXPECT_EQ(prevents[1].address, 0u);
      EXPECT_TRUE(Status() & s1::PHYSMOUNTED);  // identified again
      EXPECT_EQ((Status() & s1::BACKGROUNDFORMATTABLE) != 0,
                c.answers.empty() && (c.drive_info & DI_BG_FORMATTING));
    }
    // The unmount ends the format's part in the status and its progress.
    drive_->Unmount(drive_, 0);
    EXPECT_FALSE(Status() & s1::BACKGROUNDFORMATTABLE);
    EXPECT_FALSE(drive_->GetProgress(drive_, &progress));
    host::MediaPhysMounted(drive_);
  }
}

// Without OPF_FULL the format only asks for the estimate, whose rate sets the deadline; a rate
// of 0 sets none.
TEST_F(AttachedDriveTest, PrepareWithoutFullFormatSetsTheEstimatedDeadline) {
  ASSERT_EQ(Probe(), 2);
  OpticalIoInterface* t = static_cast<OpticalIoInterface*>(platform::Addresses().Resolve(
      host::GetDriveProperty(drive_, kOpticalIoProperty), 0, sizeof(OpticalIoInterface)));
  ASSERT_NE(t, nullptr);
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  driver_.estimate_rate = 0;
  EXPECT_EQ(t->Format(h, opf::OPF_FORMAT), 1u);
  host::DriveProgress progress;
  EXPECT_FALSE(drive_->GetProgress(drive_, &progress));
  driver_.estimate_rate = 1000;  // 7293000 / 1000 ms
  EXPECT_EQ(t->Format(h, opf::OPF_FORMAT), 1u);
  ASSERT_TRUE(drive_->GetProgress(drive_, &progress));
  EXPECT_EQ(progress.words[1], 8u);  // 7.293 s, rounded up
  clock_.Advance(10000);
  ASSERT_TRUE(drive_->GetProgress(drive_, &progress));
  EXPECT_EQ(progress.words[1], 0u);  // past the deadline
  EXPECT_TRUE(driver_.Of(QFORMAT).empty());
  t->Close(h);
}

// The Abort hook cancels a format the drive is still running: the driver is asked to abort,
// the format is not retried and the probe reports failure.
TEST_F(AttachedDriveTest, AbortCancelsARunningFormat) {
  ASSERT_EQ(Probe(), 2);
  driver_.hold_format = true;
  struct Run {
    AttachedDriveTest* test;
    std::atomic<int32_t> result{-1};
  } run{this};
  ASSERT_NE(host::rt::ThreadStart(
                [](uintptr_t arg) {
                  auto* r = reinterpret_cast<Run*>(arg);
                  r->result = r->test->Probe(opf::OPF_FULL);
                },
                reinterpret_cast<uintptr_t>(&run)),
            nullptr);
  while (!driver_.format_held()) host::rt::Sleep(0);
  drive_->Abort(drive_);
  while (run.result < 0) host::rt::Sleep(0);
  EXPECT_EQ(run.result, 3);
  EXPECT_EQ(driver_.aborts(), ABORT_SOFT);
  EXPECT_EQ(driver_.Of(QFORMAT).size(), 1u);
}

// The media poll: at most once per 2000 ms; with a mounted volume it asks the drive for an
// eject request; a medium the system no longer reports is dropped and its removal allowed.
TEST_F(AttachedDriveTest, MediaPollFollowsTheDriveAndTheSystem) {
  ASSERT_EQ(Probe(), 2);
  drive_->MountComplete(drive_, 1);
  ASSERT_EQ(driver_.Of(QPREVENT).size(), 1u);
  EXPECT_TRUE(OpticalMediumPrevented(OpticalMediumOf(drive_)));
  driver_.ClearLog();
  drive_->CheckMedia(drive_);  // the probe polled a moment ago
  EXPECT_TRUE(driver_.Log().empty());
  clock_.Advance(2000);
  driver_.check_media = REMOVE_MEDIA;
  drive_->CheckMedia(drive_);
  EXPECT_EQ(driver_.Of(QCHECKMEDIA).size(), 1u);
  EXPECT_FALSE(Status() & s1::EJECTNEEDED);  // a pulse
  // Every 15th poll of a rewritable medium reads the drive's background-format state.
  driver_.check_media = 0;
  driver_.drive_info_more = DI_BG_FORMATTING | DI_NEEDS_LEADOUT;
  for (int i = 0; i < 15; ++i) {
    clock_.Advance(2000);
    drive_->CheckMedia(drive_);
  }
  EXPECT_EQ(driver_.Of(QCHECKDRIVE).size(), 1u);
  EXPECT_TRUE(Status() & s1::BG_FORMAT_OPEN);
  EXPECT_TRUE(Status() & s1::NEEDS_LEADOUT);

  driver_.ClearLog();
  host::MediaRemoved(drive_);
  clock_.Advance(2000);
  drive_->CheckMedia(drive_);
  EXPECT_FALSE(Status() & s1::PHYSMOUNTED);
  EXPECT_EQ(driver_.Of(QCLOSEMEDIA).size(), 1u);
  ASSERT_EQ(driver_.Of(QPREVENT).size(), 1u);
  EXPECT_EQ(driver_.Of(QPREVENT)[0].address, 0u);
}

// A drive without media notification: the poll asks the drive itself, and a medium it finds
// is reported to the system.
TEST_F(AttachedDriveTest, PollAsksADriveWithoutNotification) {
  host::DriveRecord* r = host::FindDriveRecord('E');
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(Probe(), 2);
  host::MediaRemoved(drive_);
  r->option_word |= static_cast<uint32_t>(s1::AUTOINSERTDISABLED >> 32);
  clock_.Advance(2000);
  drive_->CheckMedia(drive_);  // the status words are new: noted, nothing asked
  clock_.Advance(2000);
  driver_.ClearLog();
  drive_->CheckMedia(drive_);
  EXPECT_EQ(driver_.Of(QCHECKMEDIA).size(), 1u);
  EXPECT_TRUE(Status() & s1::MEDIAPRESENT);  // the system was told
  EXPECT_TRUE(Status() & s1::PHYSMOUNTED);
}

// Unmount with eject closes the medium with the eject options and closes the device; a disable
// clears the status.
TEST_F(AttachedDriveTest, UnmountEjectsAndDisableClears) {
  ASSERT_EQ(Probe(), 2);
  drive_->MountComplete(drive_, 1);
  driver_.ClearLog();
  Notifications();
  drive_->Unmount(drive_, opf::OPF_EJECT);
  auto closes = driver_.Of(QCLOSEMEDIA);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].options, EJECT_MEDIA | ASYNC_CLOSEMEDIA);
  EXPECT_EQ(driver_.Of(QPREVENT).size(), 1u);
  EXPECT_FALSE(Status() & s1::MEDIAPRESENT);
  EXPECT_FALSE(Status() & s1::PHYSMOUNTED);
  auto notes = Notifications();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].first, uint32_t{host::WAITFORUNMOUNT});
  // The next mount opens the device and the medium again.
  host::MediaPhysMounted(drive_);
  ASSERT_EQ(Probe(), 2);
  EXPECT_TRUE(Status() & s1::PHYSMOUNTED);
  drive_->Disable(drive_);
  EXPECT_EQ(Status() & ~(s1::WRITABLE_DRIVE | s1::MEDIA_AT_BOOTUP | s1::MEDIAPRESENT), 0u);
}

// The end of a write stream checks the drive's position at once, unless the formatter above
// still has to flush: then the check waits for the next poll, and a background-format medium
// will want its lead-out.
TEST_F(AttachedDriveTest, EndOfWriteChecksThePositionOrDefersIt) {
  driver_.drive_info_more = DI_BG_FORMATTING;
  ASSERT_EQ(Probe(), 2);
  OpticalIoInterface* t = static_cast<OpticalIoInterface*>(platform::Addresses().Resolve(
      host::GetDriveProperty(drive_, kOpticalIoProperty), 0, sizeof(OpticalIoInterface)));
  OpticalHandle h = t->Open(drive_);
  ASSERT_NE(h, nullptr);
  static uint32_t extra_status2 = 0;
  static host::DriveOpTable below;
  below = *drive_;
  drive_->GetStatus = [](host::DriveHandle d, uint32_t* s2) {
    uint64_t s = below.GetStatus(d, s2);
    *s2 |= extra_status2;
    return s;
  };
  auto position_checks = [&] {
    size_t n = 0;
    for (const auto& r : driver_.Of(QREAD)) n += r.count == 0;
    return n;
  };
  for (uint32_t extra : {0u, uint32_t{host::status2::FLUSHNEEDED}}) {
    SCOPED_TRACE(extra);
    extra_status2 = extra;
    driver_.ClearLog();
    clock_.Advance(2000);
    ASSERT_EQ(t->BeginWrite(h), 1u);
    t->EndWrite(h);
    EXPECT_EQ(position_checks(), extra ? 0u : 1u);
    EXPECT_EQ((Status() & s1::NEEDS_LEADOUT) != 0, extra != 0);
  }
  // The next poll runs the check that waited.
  extra_status2 = 0;
  driver_.ClearLog();
  clock_.Advance(2000);
  drive_->CheckMedia(drive_);
  EXPECT_EQ(position_checks(), 1u);
  *drive_ = below;
  t->Close(h);
}

// [Preferences] of the layer: DRT-DM on for capable drives with UseDRTDM, the display bit with
// DisplayDRTDM, and DVD-ROM media refused on Windows XP with MountDVDROM 0.
TEST_F(AttachedDriveTest, PreferencesAndTheDrtDmSwitch) {
  static std::map<std::string, uint32_t> ini;
  ini = {{"UseDRTDM", 1}, {"DisplayDRTDM", 1}, {"MountDVDROM", 0}};
  host::Host().bindings.ReadPreference = [](const char* key, uint32_t def) {
    auto it = ini.find(key);
    return it == ini.end() ? def : it->second;
  };
  uint32_t type = 0, major = 0, minor = 0;
  runtime::GetOsTypeAndVersion(&type, &major, &minor);
  runtime::SetOsTypeAndVersion(runtime::kOsNt, 5, 1);
  driver_.drive_info_more = DI_DRTDM;
  ASSERT_EQ(Probe(), 2);
  uint64_t bits = s1::DRTDM | s1::DRTDM_CAPABLE | s1::DRTDM_DISPLAY;
  EXPECT_EQ(Status() & bits, bits);
  host::FormatterRecord* opio = OpticalIoFormatterRecord();
  EXPECT_EQ(opio->get_status_bits(drive_), s1::DRTDM | s1::DRTDM_CAPABLE);
  opio->set_drt_dm(drive_, 0);
  EXPECT_FALSE(Status() & s1::DRTDM);
  EXPECT_EQ(opio->get_status_bits(drive_), s1::DRTDM_CAPABLE);
  opio->set_drt_dm(drive_, 1);
  EXPECT_TRUE(Status() & s1::DRTDM);

  struct Case {
    uint16_t optical;
    int32_t result;
  } cases[] = {{MI_DVD, 3}, {MI_DVD | MI_PLUS_R, 2}, {MI_DVD | MI_RAM, 2}, {MI_CD, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.optical);
    driver_.optical = c.optical;
    driver_.media_status = MI_FORMATTED;
    host::MediaRemoved(drive_);
    clock_.Advance(2000);
    drive_->CheckMedia(drive_);
    host::MediaPhysMounted(drive_);
    EXPECT_EQ(Probe(), c.result);
  }
  runtime::SetOsTypeAndVersion(type, major, minor);
}

}  // namespace
}  // namespace io
