// The device monitor: its decoders and checks, and its records watching a driver binding that
// the test drives by hand (requests queued, completed in any order), read back from the trace
// service's windows.
#include "diag/zepimon.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

#include "diag/service.h"
#include "diag/zepimon_decode.h"
#include "platform/core/fuzz_seed.h"
#include "platform/core/handles.h"
#include "runtime/names.h"

namespace zepimon {
namespace {

using namespace edm;

// A request as the manager sends it, registered for the driver.
struct Req {
  // The handle made for these bytes keeps standing for this address, so a Req has to stay where it
  // was built; the tests keep them as locals and pass pointers or references.
  IOREQ r;
  std::vector<uint8_t> data;
  // Declared after the bytes they stand for: members are destroyed in reverse order, so both
  // registrations end before the data block and the request go.
  std::unique_ptr<platform::ScopedAddress> at, data_at;
  Req(uint8_t command, uint16_t options = 0, size_t data_size = 0) {
    r.set_command(command);
    r.set_options(options);
    r.set_status(IN_PROGRESS);
    // With a size of zero no data handle is set and view() passes a null block, which is how the
    // cases below reach the NULL data pointer warning.
    if (data_size != 0) {
      data.assign(data_size, 0);
      data_at = std::make_unique<platform::ScopedAddress>(data.data(), data.size());
      r.set_data(data_at->handle());
    }
    at = std::make_unique<platform::ScopedAddress>(r.raw, sizeof r.raw);
  }
  AddrHandle h() const { return at->handle(); }
  // Hands the decoders plain pointers to the bytes, without going through the handles that the
  // record tests use.
  Request view() const {
    // Each request a test decodes seeds the decoders' fuzz target.
    std::string bytes(reinterpret_cast<const char*>(r.raw), kIoreqDriverBytes);
    // The fuzz entry splits its input in this order: the first kIoreqDriverBytes are the request
    // and whatever follows is the data block.
    bytes.append(data.begin(), data.end());
    platform::testing::SaveFuzzSeed("zepimon_decode_fuzz", bytes);
    return Request{r.raw, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size())};
  }
};

// A driver completed by the test.
class HandDriver : public DriverTransport {
 public:
  bool refuse = false;
  bool connected() const override { return true; }
  uint16_t Install(DRIVER_CONFIG& c) override {
    // A recognisable value: finding 1234h in the log shows that the configuration was printed
    // after the driver had filled it in.
    c.set_max_rate(0x1234);
    return SUCCESS;
  }
  void Uninstall() override {}
  uint16_t SetMode(uint8_t) override { return 0; }
  // Accepting a request queues nothing. It comes back when the test calls Finish, so the test
  // alone decides the order of completions.
  bool ReqIO(AddrHandle) override { return !refuse; }
  void AbortIO(uint16_t) override {}
  // A zero answer has two sources: an empty queue when the caller does not wait, and a null that
  // FinishNull queued.
  AddrHandle DequeueIO(uint16_t wait) override {
    std::unique_lock l(mu_);
    // The predicate tests the queue and not the value at its front, so a completion queued before
    // the wait began is not missed and a queued null ends the wait as well.
    if (wait) cv_.wait(l, [&] { return !done_.empty(); });
    if (done_.empty()) return 0;
    AddrHandle h = done_.front();
    done_.pop_front();
    return h;
  }
  uint16_t ActiveIOCount() override { return 0; }
  void Disconnect() override {}
  void Finish(Req& q, uint8_t status = SUCCESS) {
    // The status is stored before the handle is queued under the lock, so the thread that takes
    // the handle out sees the finished status.
    q.r.set_status(status);
    std::lock_guard g(mu_);
    done_.push_back(q.h());
    cv_.notify_all();
  }
  void FinishNull() {
    std::lock_guard g(mu_);
    done_.push_back(0);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AddrHandle> done_;
};

TEST(ZepimonDecodeTest, RequestChecks) {
  struct Case {
    uint8_t command;
    uint16_t options;
    size_t data;
    const char* warning;  // null: none
  } cases[] = {
      {QREAD, PERFORM_RETRYS | IOREQ_POLLING, 0, nullptr},
      {QREAD, MARK_BLOCK_BAD, 0, "WARNING: Invalid QREAD options.\n"},
      {QWRITE, MARK_BLOCK_BAD | NO_AUTO_START | CLEAR_ERROR, 0, nullptr},
      {QVERIFY, EJECT_MEDIA, 0, "WARNING: Invalid QVERIFY options\n"},
      {QOPENMEDIA, IOREQ_POLLING, kMediaInfoSize, "WARNING: Invalid QOPENMEDIA options.\n"},
      {QOPENMEDIA, DISABLE_PBA_XLAT | COMPATIBLE_MODE, kMediaInfoSize, nullptr},
      {QCONFIGFIRST, CLEAR_ERROR, kDriverConfigSize, "WARNING: Invalid QCONFIGFIRST options.\n"},
      {QCONFIGNEXT, UNSAFE_POSSIBLE | CLEAR_ERROR, kDriverConfigSize, nullptr},
      {QCLOSEMEDIA, EJECT_MEDIA | ASYNC_CLOSEMEDIA, 0, nullptr},
      {QCHECKMEDIA, EJECT_MEDIA, 0, "WARNING: Invalid IOREQ options.\n"},
      {QFORMAT, 0, 0, "WARNING: NULL data pointer.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CommandName(c.command));
    Req q(c.command, c.options, c.data);
    // A count of zero keeps the QREAD and QWRITE cases, which have no data block, free of the NULL
    // data pointer warning; QFORMAT gets it even so. The read further down, with a count of 4,
    // shows the other side.
    q.r.set_count(0);
    EXPECT_EQ(Warnings(q.view(), true), c.warning ? c.warning : "");
  }
  // Fields a command does not use, reserved words and blocks that must come clear.
  Req close(QCLOSEMEDIA);
  // Two separate faults in one request: both warnings must appear, the unused field before the
  // reserved word.
  close.r.set_seek_mode(SeekMode::RLBK);
  platform::Put32(close.r.raw, ioreq::kReserved2, 1);
  EXPECT_EQ(Warnings(close.view(), true),
            "WARNING: Unused field in IOREQ is not clear.\nWARNING: IOREQ reserved field is not clear.\n");
  Req open(QOPENMEDIA, 0, kMediaInfoSize);
  // One nonzero byte anywhere in the block is meant to be enough, so the test sets a single byte
  // away from the start.
  open.data[5] = 1;
  EXPECT_EQ(Warnings(open.view(), true), "WARNING: MEDIA_INFO is not clear.\n");
  Req read(QREAD);
  read.r.set_count(4);
  EXPECT_EQ(Warnings(read.view(), false), "WARNING: NULL data pointer.\n");
  Req pos(QREADPOS);
  // The same field is judged by direction: a completed QREADPOS may carry a seek mode, while a
  // request that carries one is warned about.
  pos.r.set_seek_mode(SeekMode::EOD);
  EXPECT_EQ(Warnings(pos.view(), false), "");
  EXPECT_EQ(Warnings(pos.view(), true), "WARNING: Unused field in IOREQ is not clear.\n");
}

TEST(ZepimonDecodeTest, RequestAndCompletionLines) {
  Req read(QREAD, PERFORM_RETRYS);
  // Address and counts are printed in hexadecimal, padded on the left: 0x10 comes out as "   10"
  // and not as 16. The seek mode was never set and prints as ABS.
  read.r.set_address(0x1234abcd);
  read.r.set_count(0x10);
  read.r.set_count_left(0x10);
  EXPECT_EQ(RequestLine(read.view()), std::string("READ       ") + " 0004" + " 1234abcd" + " ABS " + "   10" +
                                          "   0" + " 00000000" + "   10" + " PERFORM_RETRYS\n");
  Req write(QWRITE, 0, 16);
  // The literal is split after \x01 because the hex escape would otherwise swallow the C, D, E and
  // F that follow. The block has 16 bytes but the line shows the first 8, with the unprintable 01
  // as a dot in the text part.
  std::memcpy(write.data.data(), "AB\x01" "CDEFG", 8);
  write.r.set_seek_mode(SeekMode::LBA);
  write.r.set_count(1);
  EXPECT_EQ(RequestLine(write.view()), std::string("WRITE      ") + " 0000" + "        0" + "  LBA" + "    1" +
                                           "   0" + " 00000000" + "    0" +
                                           ":41 42 01 43 44 45 46 47 AB.CDEFG \n");
  // A pending completion has no status suffix; a finished one has, and its status name.
  Req check(QCHECKMEDIA);
  // Columns that QCHECKMEDIA does not use are filled with dashes, so the line keeps its width and
  // the later columns stay aligned.
  EXPECT_EQ(CompletionText(check.view()), "\nCHECKMEDIA  0000 -------- ---- ---- --- -------- ---- -IN_PROGRESS");
  check.r.PackStatus(NOT_READY, 0);
  // The detail word is the last group of the status suffix: 0x3A00 is printed as 3a00.
  check.r.set_detail(0x3A00);
  EXPECT_EQ(CompletionText(check.view()),
            "\nCHECKMEDIA  0000 -------- ---- ---- --- -------- ---- 1a-10-00-00-3a00 -NOT_READY");
  Req mark(QWRITEFILEMARK, 0, 8);
  // Count and count left differ so that swapped columns would show: 3 belongs before the dashes
  // and 1 after them.
  mark.r.set_count(3);
  mark.r.set_count_left(1);
  mark.r.set_status(SUCCESS);
  EXPECT_EQ(CompletionText(mark.view()),
            "\nWRITEFMARK  0000 -------- ----    3 --- --------    1 12-00-00-00-0000 -SUCCESS");
  Req odd(40);
  // The name column is 11 characters, so "?(40)" gets 6 spaces of padding; one separating space
  // and the leading newline make the 13 characters compared.
  EXPECT_EQ(CompletionText(odd.view()).substr(0, 13), "\n?(40)       ");
  EXPECT_EQ(StatusName(42), "<ENUM_42>");
  EXPECT_EQ(StatusName(1), "FIRST_DRIVER_ERROR");
  // The flags are passed out of order on purpose: the names follow the bit positions, not the
  // order in the expression.
  EXPECT_EQ(OptionNames(EJECT_MEDIA | RESET_STEPDOWN | IOREQ_POLLING), "EJECT_MEDIA|IOREQ_POLLING|RESET_STEPDOWN");
  EXPECT_EQ(SeekModeName(12), "N/A ");
}

TEST(ZepimonDecodeTest, DataBlocks) {
  DRIVER_CONFIG c;
  // Several fields get values that the box does not print as numbers: tape card 0xFFFF becomes
  // "Search", port 0xFFFF and IRQ 255 become "-", and DMA 64 becomes "B".
  c.set_tape_card(0xFFFF);
  // A device type without a name, to reach the "?(11)" form in the interface row.
  c.set_device_type(11);
  c.set_make_name("HL-DT-ST");
  c.set_model_name("DVD+-RW GWA4040N");
  c.set_addr(2);
  c.set_io_port(0xFFFF);
  c.set_irq(255);
  c.set_dma(64);
  std::memcpy(c.raw + cfg::kRomVersion, "1.00", 4);
  c.set_setting_flags(CFG_PERIPH_VALID | CFG_BURST | CFG_TESTED);
  c.set_peripheral_type(PERIPH_CDROM);
  // A nonzero reserved word adds the warning under the box, which is the tenth line counted below.
  platform::Put32(c.raw, cfg::kReserved60, 1);
  std::string box = ConfigBox(c.raw);
  std::vector<std::string> lines;
  // A line is collected when its newline is found, so text after the last newline would be dropped
  // and the count of ten also proves that the warning is terminated.
  for (size_t at = 0, nl; (nl = box.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(box.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 10u);
  // The nine box lines must share one width whatever the field values are, or the right border
  // breaks; the warning is exempt.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(lines[i].size(), 71u) << lines[i];
  EXPECT_EQ(lines[1], "  | Adapter: Search           | Make:  HL-DT-ST         | [x] Burst   |");
  EXPECT_EQ(lines[2], "  | Addr:    2.0              | Model: DVD+-RW GWA4040N | [ ] Safe    |");
  EXPECT_EQ(lines[3], "  | Port:    -                | Size:  0     MB         | [ ] NoReset |");
  EXPECT_EQ(lines[4], "  | IRQ:     -                | Speed: -                | [ ] Slow IO |");
  EXPECT_EQ(lines[5], "  | DMA:     B                | Rom:   1.00             | [ ] NoComprs|");
  EXPECT_EQ(lines[6], "  | Intfc:   ?(11)            | Class: -                | [x] Tested  |");
  EXPECT_EQ(lines[7], "  | Remote:                   | Periph:CDROM            | [ ] HsSearch|");
  EXPECT_EQ(lines[9], "WARNING: Reserved field in DRIVER_CONFIG is not clear.");

  MEDIA_INFO m;
  m.set_capacity(650);
  m.set_blocks(0x4E200);
  m.set_block_size(0x800);
  // MI_EFLAG_VALID is left out while an extended bit is set in the optical field. The extended
  // column must then show "[-]" even for rewritable, and the warning must follow.
  m.set_status(MI_WRITEABLE | MI_FILEMARKS);
  m.set_optical(MI_CD | MI_REWRITABLE);
  EXPECT_EQ(CapacityLines(m.raw), " capacity        = 650 MB\n blocks@size     = 4e200 @ 800\n"
                               " sects:segs:trks = 0:0:0\n sects:cyls:hds  = 0:0:0\n");
  // Builds an expected row from three cells, each padded or cut to 17 characters. Three cells with
  // three spaces before each, plus the newline, give the 61 characters of the heading compared
  // below.
  auto row = [](const char* a, const char* b, const char* c) {
    auto cell = [](const char* text) { return (std::string(text) + std::string(17, ' ')).substr(0, 17); };
    return "   " + cell(a) + "   " + cell(b) + "   " + cell(c) + " \n";
  };
  std::string flags = MediaFlagBox(m.raw);
  EXPECT_EQ(flags.substr(0, 61), "   ------STATUS-----   ----FEATURES-----   ----EXTENDED-----\n");
  EXPECT_NE(flags.find(row("[x] writable", "[ ] HW ECC", "[-] hidden defect")), std::string::npos) << flags;
  EXPECT_NE(flags.find(row("[x] cd", "[ ] write-once", "[-] rewritable")), std::string::npos) << flags;
  EXPECT_NE(flags.find(row("", "[ ] sessions", "")), std::string::npos) << flags;
  EXPECT_NE(flags.find("WARNING: An extended feature field is set. eflag_valid is clear.\n"), std::string::npos);
  // With the valid bit set the same optical bits are believed: rewritable turns from "[-]" to
  // "[x]" and the warning disappears.
  m.set_status(MI_EFLAG_VALID | MI_FILEMARKS);
  flags = MediaFlagBox(m.raw);
  EXPECT_NE(flags.find("[x] filemarks"), std::string::npos);
  EXPECT_NE(flags.find("[x] rewritable"), std::string::npos);
  EXPECT_EQ(flags.find("WARNING"), std::string::npos);

  ESTIMATE_INFO e;
  // The rate is multiplied by 60 for the per-minute figure, 10 giving 600, and the times are
  // seconds shown as minutes and seconds, 125 giving 2:05.
  platform::Put16(e.raw, est::kRate, 10);
  platform::Put16(e.raw, est::kFormat, 125);
  EXPECT_EQ(TimingBlock(e.raw), "\n  KB/Min:     600\n  Retension:  0:00\n  BulkErase:  0:00\n  Preformat:  0:00"
                                "\n  Format:     2:05\n  Verify:     0:00");
  DRIVE_INFO d;
  d.raw[di::kValid] = DI_BATTERY | DI_DRTDM;
  d.raw[di::kPowerSource] = POWER_BATTERY;
  platform::Put32(d.raw, di::kCurrentLife, 42);
  std::string battery = BatteryBlock(d.raw);
  EXPECT_NE(battery.find(" power source = Battery\n current life =  42 min(s)\n"), std::string::npos) << battery;
  EXPECT_NE(battery.find("   [x] drtdm"), std::string::npos);
}

class ZepimonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name service is loaded before the trace service starts and unloaded after it stops, so
    // TearDown undoes these steps in reverse.
    runtime::NameServiceLoad();
    ASSERT_TRUE(diag::StartTraceService());
    record_ = std::make_unique<MonitorRecord>(DRIVER_ID_MCDB, &diag::GetDiagInterface());
    record_->Bind(&driver_);
    DRIVER_CONFIG config;
    ASSERT_EQ(record_->Install(config), SUCCESS);
    // The readers are opened after Install, yet the first test finds the Install block through
    // log_: a reader also gets text written before it was opened.
    pending_ = std::make_unique<diag::Reader>("HYDWACC pending IO");
    log_ = std::make_unique<diag::Reader>("HYDWACC");
  }
  void TearDown() override {
    // Readers and record are released while the trace service still runs, since both work through
    // it.
    pending_.reset();
    log_.reset();
    record_.reset();
    diag::StopTraceService();
    runtime::NameServiceUnload();
  }
  std::string Log() const {
    std::string s;
    for (const std::string& l : log_->Lines()) s += l + "\n";
    // A completion begins with its newline instead of ending with one, so the newest one is still
    // an unfinished line and has to be fetched with Pending().
    return s + log_->Pending();
  }

  // Declared before the record, which is given its address in SetUp.
  HandDriver driver_;
  std::unique_ptr<MonitorRecord> record_;
  std::unique_ptr<diag::Reader> pending_, log_;
};

TEST_F(ZepimonTest, InstallIsLoggedWithTheDriversAnswer) {
  std::string log = Log();
  EXPECT_NE(log.find("Install-SUCCESS\n  API Ver/Min: 0000/0000"), std::string::npos) << log;
  EXPECT_NE(log.find("  Max Rate:    1234h"), std::string::npos) << log;
  // The test driver leaves the tape card at zero, which has no name.
  EXPECT_NE(log.find("| Adapter: ?(0) "), std::string::npos) << log;
  // A record without a driver answers MISSING_COMPONENT.
  MonitorRecord passive(DRIVER_ID_Q117, &diag::GetDiagInterface());
  DRIVER_CONFIG config;
  EXPECT_EQ(passive.Install(config), MISSING_COMPONENT);
}

TEST_F(ZepimonTest, PendingWindowHoldsTheRequestsNotYetCompleted) {
  Req a(QREAD, 0, 2048), b(QWRITE, 0, 2048), c(QVERIFY);
  a.r.set_count(1);
  b.r.set_count(1);
  for (Req* q : {&a, &b, &c}) ASSERT_TRUE(record_->ReqIO(q->h()));
  EXPECT_EQ(pending_->Lines().size(), 3u);
  driver_.Finish(a);
  EXPECT_EQ(record_->GetCompletedIO(DEQ_WAIT), a.h());
  // The line of the completed request is gone and the others keep their order, so WRITE moves up
  // to the first place.
  std::vector<std::string> lines = pending_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 5), "WRITE");
  EXPECT_EQ(lines[1].substr(0, 6), "VERIFY");
  EXPECT_NE(Log().find("\nREAD        0000"), std::string::npos);
  EXPECT_NE(Log().find("-SUCCESS-2 "), std::string::npos) << Log();
  // The verify finishes before the older write: a completion must remove its own line and not
  // simply the oldest.
  driver_.Finish(c);
  driver_.Finish(b);
  record_->GetCompletedIO(DEQ_WAIT);
  record_->GetCompletedIO(DEQ_WAIT);
  EXPECT_TRUE(pending_->Lines().empty());
  EXPECT_EQ(record_->pending(), 0u);
  // A request the driver refuses never comes back: it leaves no pending line.
  driver_.refuse = true;
  Req d(QCHECKMEDIA);
  EXPECT_FALSE(record_->ReqIO(d.h()));
  EXPECT_TRUE(pending_->Lines().empty());
  EXPECT_EQ(record_->pending(), 0u);
}

TEST_F(ZepimonTest, IdenticalCheckMediaCompletionsFold) {
  // Ten equal completions print once and report the other 9. With two, the second is still
  // suppressed, but a single repetition is not worth a summary.
  struct Case {
    int repeats;
    const char* summary;  // null: none
  } cases[] = {{10, "above QCHECKMEDIA 9 repetitions."}, {2, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeats);
    Req check(QCHECKMEDIA), other(QCLOSEMEDIA);
    // The log grows across both cases, so its length here marks where the text of this case
    // begins.
    size_t before = Log().size();
    for (int i = 0; i < c.repeats; ++i) {
      record_->ReqIO(check.h());
      driver_.Finish(check, NOT_READY);
      record_->GetCompletedIO(DEQ_WAIT);
    }
    // A completion of another command ends the run and brings out the summary, which therefore has
    // to stand before the CLOSEMEDIA line.
    record_->ReqIO(other.h());
    driver_.Finish(other);
    record_->GetCompletedIO(DEQ_WAIT);
    std::string log = Log().substr(before);
    size_t first = log.find("CHECKMEDIA  0000");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("CHECKMEDIA  0000", first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("above QCHECKMEDIA") != std::string::npos, c.summary != nullptr) << log;
    if (c.summary) {
      EXPECT_LT(log.find(c.summary), log.find("CLOSEMEDIA")) << log;
    }
    // Folding concerns the log alone: suppressed completions must still clear their pending lines.
    EXPECT_TRUE(pending_->Lines().empty());
  }
}

TEST_F(ZepimonTest, WaitIOHandsEachCompletionToItsOwnWaiter) {
  Req a(QCLOSEMEDIA), b(QOPENDRIVE, 0, 42), c(QCHECKMEDIA);
  for (Req* q : {&a, &b, &c}) ASSERT_TRUE(record_->ReqIO(q->h()));
  AddrHandle got_a = 0, got_b = 0;
  // Either thread may take the other's completion from the driver, so the record has to pass it on
  // to the thread waiting for that handle.
  std::thread wait_a([&] { got_a = record_->WaitIO(a.h()); });
  std::thread wait_b([&] { got_b = record_->WaitIO(b.h()); });
  driver_.Finish(c);  // nobody waits for it: the next GetCompletedIO gets it
  driver_.Finish(b);
  driver_.Finish(a);
  // The results are written by the threads and may be read after both joins.
  wait_a.join();
  wait_b.join();
  EXPECT_EQ(got_a, a.h());
  EXPECT_EQ(got_b, b.h());
  // The driver's queue is first in, first out, so c left it before b and a did. It can be answered
  // without waiting because the record kept it.
  EXPECT_EQ(record_->GetCompletedIO(DEQ_NOWAIT), c.h());
  EXPECT_NE(Log().find("\tWarning WaitIO() called"), std::string::npos);
  EXPECT_EQ(record_->pending(), 0u);
  // A null answer ends the wait.
  Req d(QCHECKMEDIA);
  record_->ReqIO(d.h());
  // The null is queued before the wait starts, so WaitIO returns 0 at once although d was never
  // finished.
  driver_.FinishNull();
  EXPECT_EQ(record_->WaitIO(d.h()), 0u);
}

TEST_F(ZepimonTest, MonitorBindsTheDriversTheManagerLoads) {
  ASSERT_TRUE(StartMonitor());
  EXPECT_FALSE(StartMonitor());  // one monitor at a time
  // The driver is handed over and a binding comes back in its place; the casts here and below tell
  // a wrapped driver from one returned as it was.
  auto watched = WatchBinding(DRIVER_ID_CDB, std::make_unique<HandDriver>());
  ASSERT_NE(dynamic_cast<MonitorBinding*>(watched.get()), nullptr);
  EXPECT_TRUE(FindRecord(DRIVER_ID_CDB)->watching());
  DRIVER_CONFIG config;
  EXPECT_EQ(watched->Install(config), SUCCESS);
  diag::Reader window("HYDWCDB");
  std::vector<std::string> lines = window.Lines();
  ASSERT_GE(lines.size(), 2u);
  // The Install text starts with a newline, so its first words are on the second line of the
  // window.
  EXPECT_EQ(lines[1], "Install-SUCCESS");
  // Another id is not watched.
  auto plain = WatchBinding(0x2299, std::make_unique<HandDriver>());
  EXPECT_EQ(dynamic_cast<MonitorBinding*>(plain.get()), nullptr);
  StopMonitor();
  EXPECT_EQ(FindRecord(DRIVER_ID_CDB), nullptr);
  // After the stop the binding passes everything straight on.
  Req q(QCHECKMEDIA);
  // The record is gone by now but the binding lives on; the true result comes from the test
  // driver.
  EXPECT_TRUE(watched->ReqIO(q.h()));
  // The binding is released before asking whether the window still has writers.
  watched.reset();
  EXPECT_TRUE(window.WritersGone());
}

}  // namespace
}  // namespace zepimon
