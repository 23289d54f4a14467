// The emulated MMC recorder: one handler per command, all under the drive's lock.
#include "platform/storage/optical_drive.h"

#include <algorithm>
#include <cstring>

#include "platform/core/bytes.h"

namespace platform::storage {
namespace {

namespace op {
constexpr uint8_t kTestUnitReady = 0x00, kRequestSense = 0x03, kFormatUnit = 0x04,
                  kInquiry = 0x12, kModeSelect6 = 0x15, kModeSense6 = 0x1A, kStartStop = 0x1B,
                  kPreventAllow = 0x1E, kReadFormatCapacities = 0x23, kReadCapacity = 0x25,
                  kRead10 = 0x28, kWrite10 = 0x2A, kVerify10 = 0x2F, kSyncCache = 0x35,
                  kReadToc = 0x43, kGetConfiguration = 0x46, kGetEventStatus = 0x4A,
                  kReadDiscInfo = 0x51, kReadTrackInfo = 0x52, kModeSelect10 = 0x55,
                  kModeSense10 = 0x5A, kCloseTrackSession = 0x5B, kBlank = 0xA1,
                  kRead12 = 0xA8, kWrite12 = 0xAA, kGetPerformance = 0xAC,
                  kReadDvdStructure = 0xAD, kSetStreaming = 0xB6, kSetCdSpeed = 0xBB,
                  kMechanismStatus = 0xBD;
}  // namespace op

// This and the helpers down to WriteProtected refuse a command without naming a block. FailedAt is
// for transfers that stop part way, where the host needs to know how far they got.
Outcome InvalidOpcode() { return CheckOutcome(sense_key::kIllegalRequest, 0x20, 0x00); }
Outcome OutOfRange() { return CheckOutcome(sense_key::kIllegalRequest, 0x21, 0x00); }
Outcome InvalidWriteAddress() { return CheckOutcome(sense_key::kIllegalRequest, 0x21, 0x02); }
Outcome SequenceError() { return CheckOutcome(sense_key::kIllegalRequest, 0x2C, 0x00); }
Outcome IncompatibleFormat() { return CheckOutcome(sense_key::kIllegalRequest, 0x30, 0x05); }
Outcome CannotFormat() { return CheckOutcome(sense_key::kIllegalRequest, 0x30, 0x06); }
Outcome WriteProtected() { return CheckOutcome(sense_key::kDataProtect, 0x27, 0x00); }

// Puts the failing block in the sense information and the bytes moved before it in the outcome. A
// read of 8 blocks from 100 that fails at 102 reports block 102 and 4096 bytes.
Outcome FailedAt(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t block, uint32_t transferred) {
  Sense s = MakeSense(key, asc, ascq);
  s.info_valid = true;
  s.info = block;
  return Outcome::Check(s, transferred);
}

// Copies a reply into the data-in buffer, as much as the allocation length and buffer allow.
Outcome Reply(std::span<uint8_t> data, const std::vector<uint8_t>& reply, uint32_t alloc) {
  // A reply longer than the allocation length is cut and still counts as good; the outcome carries
  // the bytes really copied. The length fields inside the reply keep the full size, so a host can
  // ask again with more room.
  size_t n = std::min<size_t>({reply.size(), alloc, data.size()});
  // The buffer may be empty with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(data.data(), reply.data(), n);
  return Outcome::Good(static_cast<uint32_t>(n));
}

// Block address as minutes, seconds and frames (with the 2-second pre-gap of CDs).
void PutMsf(uint8_t* p, uint32_t lba) {
  // Block 0 becomes 150 frames, which is 0:02:00; block 4500 becomes 4650 frames, which is 62
  // seconds, or 1:02:00.
  uint32_t a = lba + 150;
  p[0] = static_cast<uint8_t>(a / 75 / 60);
  p[1] = static_cast<uint8_t>(a / 75 % 60);
  p[2] = static_cast<uint8_t>(a % 75);
}

// Serves the 12-byte reads and writes as well, because both forms hold the address in bytes 2 to
// 5; just the block count sits elsewhere.
uint32_t Cdb10Lba(std::span<const uint8_t> cdb) { return GetBe32(cdb.data(), 2); }

constexpr uint32_t kCdSessionGapFirst = 11400;  // lead-out 6750, lead-in 4500, pre-gap 150
constexpr uint32_t kCdSessionGap = 6900;        // lead-out 2250, lead-in 4500, pre-gap 150
constexpr uint32_t kDvdSessionGap = 0x3000;
constexpr uint32_t kCdLinkBlocks = 7;
constexpr uint32_t kDvdEccBlocks = 16;
// Once the defect list holds this many blocks, Write stops remapping and reports the next write
// error to the host.
constexpr size_t kSpareBlocks = 4096;  // spare blocks of a defect-managed medium

}  // namespace

Identity DefaultRecorderIdentity() { return {"HL-DT-ST", "DVD+-RW GWA4040N", "1.00", ""}; }

// Fills pages_ with the power-on mode pages. The map also decides which pages exist: Page gives
// nothing for a code missing here, and ModeSelect refuses it, except for 0x2A, which Page builds
// itself. Byte 1 of a page is its size less the two leading bytes, so 0x32 stands for the 52-byte
// page 5.
OpticalDrive::OpticalDrive(Identity identity, DriveTiming timing)
    : identity_(std::move(identity)), timing_(timing) {
  // Read/write error recovery.
  pages_[0x01] = {0x01, 0x0A, 0x00, 0x05, 0, 0, 0, 0, 0x05, 0, 0, 0};
  // Mount Rainier: byte 3 bit 0 selects the general application area as the LBA space.
  pages_[0x03] = {0x03, 0x06, 0, 0, 0, 0, 0, 0};
  // Write parameters: packet writing, variable packets, next session allowed, mode 1.
  std::vector<uint8_t> p5(52, 0);
  p5[0] = 0x05;
  p5[1] = 0x32;
  p5[2] = 0x40;  // buffer-underrun protection, write type 0 (packet)
  // Write takes bit 5, clear here, as the choice of fixed packets, and CloseTrackSession starts a
  // further session on media other than DVD+R while the top two bits are both set.
  p5[3] = 0xC5;  // multi-session 11b, incremental data track
  p5[4] = 0x08;  // mode 1
  pages_[0x05] = p5;
  // Caching: write cache enabled.
  pages_[0x08] = {0x08, 0x0A, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

OpticalDrive::~OpticalDrive() {
  std::lock_guard<std::mutex> lock(mu_);
  // Unlike StopBackground this leaves the state at 2, so that LoadLocked resumes the format
  // without a restart command. The elapsed time must be added before the save below.
  if (medium_ && medium_->bg_state == 2) {
    // Keep the background format's progress; it goes on when the medium is loaded again.
    medium_->bg_done_ms += CurrentClock().Now() - bg_started_;
  }
  SaveMedium();
}

std::string OpticalDrive::Describe() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string s = "emulated recorder " + identity_.vendor + " " + identity_.product;
  if (!identity_.serial.empty()) s += " serial " + identity_.serial;
  if (medium_) s += " holding " + std::string(medium_->profile().key) + " " + medium_->image();
  else s += tray_open_ ? " (tray open)" : " (empty)";
  return s;
}

// Needs mu_ held by the caller. Without a medium it does nothing, so callers need not test for
// one.
void OpticalDrive::SaveMedium() {
  std::string error;
  if (medium_) medium_->Save(&error);
}

// Saves the loaded medium and the one lying on the tray before both are replaced. A null medium
// leaves the drive empty with its tray closed, because LoadLocked returns early when the tray
// holds nothing.
void OpticalDrive::Insert(std::unique_ptr<Medium> medium) {
  std::lock_guard<std::mutex> lock(mu_);
  SaveMedium();
  std::string error;
  if (tray_) tray_->Save(&error);
  tray_ = std::move(medium);
  tray_open_ = true;
  medium_.reset();
  LoadLocked();
}

// Closes the tray and moves its medium into the drive, so the medium is owned by tray_ or medium_
// but not by both. Closing an empty tray raises no unit attention and no event.
void OpticalDrive::LoadLocked() {
  tray_open_ = false;
  ejected_ = false;
  if (!tray_) return;
  medium_ = std::move(tray_);
  // The next command outside the four that Dispatch answers first is refused with this attention,
  // which tells the host to drop what it knew of the old medium.
  unit_attention_ = true;
  event_ = MediaEvent::kNewMedia;
  ready_at_ = CurrentClock().Now() + timing_.ready_ms;
  long_op_ = LongOp::kNone;
  // A format that was running when the medium was saved goes on from here; bg_done_ms holds the
  // time spent before, so the stretch without a drive does not count.
  if (medium_->bg_state == 2) bg_started_ = CurrentClock().Now();
}

// Settles the background format, closes the open packet if asked, saves, and then moves the medium
// to the tray. The save has to come before the move, since SaveMedium works on medium_. Without
// flush the packet gets no padding or link blocks, as when a medium is pulled out during a write.
void OpticalDrive::EjectLocked(bool flush) {
  if (medium_) {
    UpdateBackground();
    if (medium_->bg_state == 2) StopBackground();
    if (flush) Synchronize();
    for (Track& t : medium_->tracks) t.pending = false;
    SaveMedium();
    tray_ = std::move(medium_);
    event_ = MediaEvent::kRemoval;
  }
  tray_open_ = true;
  long_op_ = LongOp::kNone;
}

// Counts recordings while a cut is armed and fires once. With cut_after 2 the calls see 0, 1 and
// 2: the first two pass and the third cuts. Write calls it for a write that got past its checks,
// CloseTrackSession for a close, so both use up the same count.
bool OpticalDrive::TakeCut() {
  if (faults_.cut_after == Faults::kNoCut) return false;
  if (faults_.recordings++ < faults_.cut_after) return false;
  faults_.cut_after = Faults::kNoCut;
  return true;
}

// Drops the medium without synchronising, so an open packet stays unpadded, and also releases the
// eject lock. The medium is destroyed rather than laid on the tray; what survives is its image and
// the state file saved here.
void OpticalDrive::PowerCutLocked() {
  if (medium_) {
    UpdateBackground();
    if (medium_->bg_state == 2) StopBackground();
    for (Track& t : medium_->tracks) t.pending = false;
    SaveMedium();
    medium_.reset();
    event_ = MediaEvent::kRemoval;
  }
  tray_open_ = false;
  prevent_ = false;
  long_op_ = LongOp::kNone;
  // The callback runs while mu_ is held. A standard mutex is not recursive, so the callback must
  // not call a method of this drive that takes the lock.
  if (faults_.on_cut) faults_.on_cut();
}

// With the lock set by the host, the press changes nothing but the pending event, which
// GetEventStatus passes on so that the host can unlock and eject by itself.
bool OpticalDrive::PressEject() {
  std::lock_guard<std::mutex> lock(mu_);
  if (prevent_) {
    event_ = MediaEvent::kEjectRequest;
    return false;
  }
  EjectLocked(true);
  ejected_ = true;
  return true;
}

// Hands ownership to the caller. The result is null while the tray is closed, and also when the
// open tray holds nothing or was already cleared.
std::unique_ptr<Medium> OpticalDrive::TakeOut() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!tray_open_) return nullptr;
  return std::move(tray_);
}

bool OpticalDrive::HasMedium() const {
  std::lock_guard<std::mutex> lock(mu_);
  return medium_ != nullptr;
}

// True after the button or an unload command, but not after the removal fault in Write, which
// opens the tray without setting ejected_.
bool OpticalDrive::Ejected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ejected_ && medium_ == nullptr;
}

// No thread runs the background format; progress is worked out from the clock when a command, an
// eject or a power cut comes in. With a duration of 60000 ms, 40000 already done and 25000 since
// the start, the sum of 65000 completes it, and the stored time is capped at 60000.
void OpticalDrive::UpdateBackground() {
  if (!medium_ || medium_->bg_state != 2) return;
  Millis now = CurrentClock().Now();
  if (medium_->bg_done_ms + (now - bg_started_) >= timing_.background_format_ms) {
    medium_->bg_state = 3;
    medium_->bg_done_ms = timing_.background_format_ms;
    SaveMedium();
  }
}

void OpticalDrive::StopBackground() {
  if (!medium_ || medium_->bg_state != 2) return;
  // The time must be added before the state is chosen. A format of 60000 ms stopped after 20000
  // goes to state 1 and keeps the 20000, so a later restart needs 40000 more.
  medium_->bg_done_ms += CurrentClock().Now() - bg_started_;
  medium_->bg_state = medium_->bg_done_ms >= timing_.background_format_ms ? 3 : 1;
  SaveMedium();
}

// The medium has already been changed when this is called; what lasts is the not-ready period.
// Leaving on 0 keeps op_end_ above op_start_, which NotReadySense needs for its division.
void OpticalDrive::StartLongOp(LongOp op, Millis ms) {
  if (ms == 0) return;
  long_op_ = op;
  op_start_ = CurrentClock().Now();
  op_end_ = op_start_ + ms;
}

// Returns true and fills the sense while the drive cannot take media commands. The order decides
// which reason the host sees: an armed fault hides a missing medium, which hides the spin-up,
// which hides a long operation. It also ends a long operation whose time has passed.
bool OpticalDrive::NotReadySense(Sense* sense) {
  Millis now = CurrentClock().Now();
  if (faults_.not_ready_until > now) {
    *sense = MakeSense(sense_key::kNotReady, 0x04, 0x01);
    return true;
  }
  if (!medium_) {
    *sense = MakeSense(sense_key::kNotReady, 0x3A, tray_open_ ? 0x02 : 0x01);
    return true;
  }
  if (ready_at_ > now) {
    *sense = MakeSense(sense_key::kNotReady, 0x04, 0x01);
    return true;
  }
  if (long_op_ != LongOp::kNone) {
    if (now >= op_end_) {
      long_op_ = LongOp::kNone;
    } else {
      uint8_t ascq = long_op_ == LongOp::kFormat ? 0x04 : long_op_ == LongOp::kBlank ? 0x07 : 0x08;
      *sense = MakeSense(sense_key::kNotReady, 0x04, ascq);
      sense->sksv = true;
      // Progress as a fraction of 65536: 15 seconds into a 60-second operation gives 16384. As now
      // is below op_end_ here, the result stays under 65536 and fits 16 bits.
      sense->progress = static_cast<uint16_t>((now - op_start_) * 65536 / (op_end_ - op_start_));
      return true;
    }
  }
  return false;
}

Outcome OpticalDrive::Run(std::span<const uint8_t> cdb, DataDirection direction,
                          std::span<uint8_t> data, uint32_t) {
  // The delay is the fixed part plus a part for each block of a read or write: 5 ms a command and
  // 2 ms a block make 25 ms for 10 blocks. Commands other than those four pay the fixed part
  // alone.
  Millis delay = faults_.slow_per_command;
  if (faults_.slow_per_block != 0) {
    uint8_t code = cdb[0];
    uint32_t blocks = 0;
    if (code == op::kRead10 || code == op::kWrite10) blocks = GetBe16(cdb.data(), 7);
    if ((code == op::kRead12 || code == op::kWrite12) && cdb.size() >= 10) {
      blocks = GetBe32(cdb.data(), 6);
    }
    delay += faults_.slow_per_block * blocks;
  }
  if (delay != 0) {
    // The mutex and condition variable are local and nothing notifies them, so the wait runs to
    // its deadline on the current clock. mu_ is taken afterwards, which lets another thread press
    // eject or query the drive meanwhile.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    CurrentClock().WaitUntil(lk, cv, CurrentClock().Now() + delay, [] { return false; });
  }
  std::lock_guard<std::mutex> lock(mu_);
  return Dispatch(cdb, direction, data);
}

// The order of the checks is the drive's contract: busy first, even for INQUIRY, then the four
// commands that work in any state, the medium-change attention, injected faults, commands that
// need no medium, and last the media commands behind the ready test. Needs mu_ held.
Outcome OpticalDrive::Dispatch(std::span<const uint8_t> cdb, DataDirection direction,
                               std::span<uint8_t> data) {
  const uint8_t code = cdb[0];
  if (faults_.busy_until > CurrentClock().Now()) return Outcome::Status(scsi_status::kBusy);
  UpdateBackground();
  // Commands that answer without a medium and do not report a pending UNIT ATTENTION.
  switch (code) {
    case op::kInquiry: return Inquiry(cdb, data);
    case op::kRequestSense: return RequestSense(cdb, data);
    case op::kGetEventStatus: return GetEventStatus(cdb, data);
    case op::kGetConfiguration: return GetConfiguration(cdb, data);
    default: break;
  }
  if (unit_attention_) {
    // The attention is used up by the command it refuses. That command has not run, so the host
    // has to send it again.
    unit_attention_ = false;
    return CheckOutcome(sense_key::kUnitAttention, 0x28, 0x00);
  }
  // Looked up after the attention, so a command refused for a medium change does not reach the
  // injected faults.
  if (const Faults::CommandFault* f = faults_.CommandFaultFor(cdb.data(), cdb.size())) {
    return CheckOutcome(f->key, f->asc, f->ascq);
  }
  // Commands that need no medium.
  switch (code) {
    case op::kModeSense6:
    case op::kModeSense10: return ModeSense(cdb, data);
    case op::kModeSelect6:
    case op::kModeSelect10:
      if (direction != DataDirection::kOut && !data.empty()) return InvalidField();
      return ModeSelect(cdb, data);
    case op::kPreventAllow:
      prevent_ = (cdb[4] & 0x01) != 0;
      return Outcome::Good();
    case op::kStartStop: return StartStop(cdb);
    case op::kMechanismStatus: return MechanismStatus(cdb, data);
    case op::kSetCdSpeed:
    case op::kSetStreaming: return Outcome::Good();
    default: break;
  }
  Sense not_ready;
  // Without a medium this returns, so the handlers below may use medium_ without a test. A command
  // moved above this point has to check it itself, as ModeSense and StartStop do.
  if (NotReadySense(&not_ready)) return Outcome::Check(not_ready);
  switch (code) {
    case op::kTestUnitReady: return Outcome::Good();
    case op::kReadCapacity: return ReadCapacity(data);
    case op::kReadFormatCapacities: return ReadFormatCapacities(cdb, data);
    case op::kRead10:
    case op::kRead12: return Read(cdb, data, false);
    case op::kVerify10: return Read(cdb, data, true);
    case op::kWrite10:
    case op::kWrite12:
      if (direction != DataDirection::kOut && !data.empty()) return InvalidField();
      return Write(cdb, data);
    case op::kSyncCache: return Synchronize();
    case op::kReadToc: return ReadToc(cdb, data);
    case op::kReadDiscInfo: return ReadDiscInformation(cdb, data);
    case op::kReadTrackInfo: return ReadTrackInformation(cdb, data);
    case op::kReadDvdStructure: return ReadDvdStructure(cdb, data);
    case op::kFormatUnit: return FormatUnit(cdb, data);
    case op::kBlank: return Blank(cdb);
    case op::kCloseTrackSession: return CloseTrackSession(cdb);
    case op::kGetPerformance: return GetPerformance(cdb, data);
    default: return InvalidOpcode();
  }
}

// Ends with good status whatever it reports. Passing on a unit attention here clears it, so the
// next command is not refused for it again; if the drive is ready, the sense stays as constructed.
Outcome OpticalDrive::RequestSense(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  Sense s;
  if (unit_attention_) {
    unit_attention_ = false;
    s = MakeSense(sense_key::kUnitAttention, 0x28, 0x00);
  } else {
    NotReadySense(&s);
  }
  auto bytes = s.Encode();
  return Reply(data, std::vector<uint8_t>(bytes.begin(), bytes.end()), cdb[4]);
}

Outcome OpticalDrive::Inquiry(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const uint32_t alloc = GetBe16(cdb.data(), 3);
  if (cdb[1] & 0x01) {
    // Vital product data: the list of pages and the unit serial number.
    std::string body;
    // The explicit length is needed because the text starts with a zero byte, where a plain C
    // string would end and leave the list empty.
    if (cdb[2] == 0x00) body = std::string("\x00\x80", 2);
    else if (cdb[2] == 0x80) body = identity_.serial;
    else return InvalidField();
    std::vector<uint8_t> r(4 + body.size(), 0);
    r[0] = 0x05;
    r[1] = cdb[2];
    r[3] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), r.begin() + 4);
    return Reply(data, r, alloc);
  }
  std::vector<uint8_t> r(36, 0);
  r[0] = 0x05;  // CD/DVD device
  r[1] = 0x80;  // removable
  r[2] = 0x05;
  r[3] = 0x02;
  // The bytes that follow this one: 36 - 5 = 31.
  r[4] = 31;
  PutText(r.data(), 8, 8, identity_.vendor, ' ');
  PutText(r.data(), 16, 16, identity_.product, ' ');
  PutText(r.data(), 32, 4, identity_.revision, ' ');
  return Reply(data, r, alloc);
}

uint16_t OpticalDrive::CurrentProfile() const {
  if (!medium_) return 0;
  const Profile& p = medium_->profile();
  // DVD-RW is the one kind whose reported profile follows the layout: a formatted medium takes
  // random writes, a sequential one does not, and hosts tell them apart by this number.
  if (p.kind == MediumKind::kDvdrw && medium_->random) return 0x13;  // restricted overwrite
  return p.mmc_profile;
}

// Gives a page with its current values, or a mask of the changeable bits when control is 1. An
// empty result means the page is unknown, which ModeSense turns into an error. Page 0x2A is built
// on each call because its lock bit follows prevent_, and its mask has no changeable bits.
std::vector<uint8_t> OpticalDrive::Page(uint8_t code, uint8_t control) const {
  std::vector<uint8_t> page;
  if (code == 0x2A) {
    page.assign(30, 0);
    page[0] = 0x2A;
    page[1] = 28;
    page[2] = 0x3F;  // reads CD-R, CD-RW, method 2, DVD-ROM, DVD-R, DVD-RAM
    page[3] = 0x37;  // writes CD-R, CD-RW, test write, DVD-R, DVD-RAM
    page[4] = 0x70;  // multi-session, mode 2 form 1 and 2
    page[5] = 0x00;
    page[6] = static_cast<uint8_t>(0x29 | (prevent_ ? 0x02 : 0));  // tray, eject, lock
    PutBe16(page.data(), 8, 7056);    // maximum read speed, KB/s
    PutBe16(page.data(), 12, 2048);   // buffer, KB
    PutBe16(page.data(), 14, 7056);   // current read speed
    PutBe16(page.data(), 18, 2822);   // maximum write speed
    PutBe16(page.data(), 20, 2822);   // current write speed
  } else {
    auto it = pages_.find(code);
    if (it == pages_.end()) return page;
    page = it->second;
  }
  if (control == 1) {  // changeable values
    std::vector<uint8_t> mask(page.size(), 0);
    mask[0] = page[0];
    mask[1] = page[1];
    if (code == 0x01) mask[2] = mask[3] = mask[8] = 0xFF;
    if (code == 0x03) mask[3] = 0x01;
    if (code == 0x05) std::fill(mask.begin() + 2, mask.end(), 0xFF);
    if (code == 0x08) mask[2] = 0x05;
    return mask;
  }
  return page;
}

Outcome OpticalDrive::ModeSense(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool ten = cdb[0] == op::kModeSense10;
  const bool dbd = (cdb[1] & 0x08) != 0;
  const uint8_t code = cdb[2] & 0x3F;
  const uint8_t control = cdb[2] >> 6;
  std::vector<uint8_t> pages;
  if (code == 0x3F) {
    for (uint8_t c : {0x01, 0x03, 0x05, 0x08, 0x2A}) {
      auto p = Page(c, control);
      pages.insert(pages.end(), p.begin(), p.end());
    }
  } else {
    pages = Page(code, control);
    if (pages.empty()) return InvalidField();
  }
  // This command is answered without a medium as well, hence the null test. A finalized medium
  // reports as protected just like a pressed one or one whose image cannot be written.
  const bool wp = medium_ && (medium_->profile().read_only || medium_->finalized ||
                              medium_->write_protected());
  // The 6-byte form carries a block descriptor unless it is disabled; the 10-byte form none.
  std::vector<uint8_t> r;
  if (ten) {
    r.assign(8, 0);
    r[3] = wp ? 0x80 : 0;
  } else {
    r.assign(4, 0);
    r[2] = wp ? 0x80 : 0;
    if (!dbd) {
      r[3] = 8;
      uint8_t desc[8] = {0, 0, 0, 0, 0, 0, 0x08, 0x00};  // block length 2048
      r.insert(r.end(), desc, desc + 8);
    }
  }
  r.insert(r.end(), pages.begin(), pages.end());
  if (ten) {
    // The length leaves out its own two bytes: an 8-byte header with a 12-byte page gives 18.
    PutBe16(r.data(), 0, static_cast<uint16_t>(r.size() - 2));
    return Reply(data, r, GetBe16(cdb.data(), 7));
  }
  // Here the length field is one byte and leaves out itself: a 4-byte header, the 8-byte
  // descriptor and a 12-byte page make 24, stored as 23.
  r[0] = static_cast<uint8_t>(std::min<size_t>(r.size() - 1, 255));
  return Reply(data, r, cdb[4]);
}

// Works in two passes over the same list, checking and then storing, so the second pass has no way
// to fail with half of the pages changed. An empty list is accepted and changes nothing.
Outcome OpticalDrive::ModeSelect(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const bool ten = cdb[0] == op::kModeSelect10;
  size_t length = std::min<size_t>(ten ? GetBe16(cdb.data(), 7) : cdb[4], data.size());
  size_t header = ten ? 8 : 4;
  if (length < header) return length == 0 ? Outcome::Good() : InvalidParameter();
  // Steps over the header and any block descriptors, whose length the header gives; the
  // descriptors themselves are ignored.
  size_t pos = header + (ten ? GetBe16(data.data(), 6) : data[3]);
  // Check every page first, so that a bad list changes nothing.
  length = ModePagesEnd(data, pos, length);
  for (size_t p = pos; p < length;) {
    if (p + 2 > length) return InvalidParameter();
    uint8_t code = data[p] & 0x3F;
    size_t len = data[p + 1] + 2u;
    if (p + len > length) return InvalidParameter();
    // Page 0x2A is let through although it cannot be changed, so a host may send back the pages it
    // has read; the second pass skips it.
    if (code != 0x2A && pages_.find(code) == pages_.end()) return InvalidParameter();
    if (code == 0x05 && len >= 14) {
      uint8_t type = data[p + 2] & 0x0F;
      if (type > 4) return InvalidParameter();
      if ((data[p + 3] & 0x20) && GetBe32(data.data(), p + 10) == 0) return InvalidParameter();
    }
    p += len;
  }
  for (size_t p = pos; p < length;) {
    uint8_t code = data[p] & 0x3F;
    size_t len = data[p + 1] + 2u;
    if (code != 0x2A) {
      std::vector<uint8_t>& page = pages_[code];
      // A page sent shorter than the drive's own leaves the remaining bytes as they were, and the
      // excess of a longer one is dropped.
      size_t n = std::min(len, page.size());
      // Codes and lengths stay the drive's own.
      for (size_t i = 2; i < n; ++i) page[i] = data[p + i];
    }
    p += len;
  }
  return Outcome::Good();
}

// Two bits pick the action: load/eject without start ejects, both together load, and start alone
// just tests for a medium. Clearing both is accepted and changes nothing.
Outcome OpticalDrive::StartStop(std::span<const uint8_t> cdb) {
  const bool start = (cdb[4] & 0x01) != 0;
  const bool loej = (cdb[4] & 0x02) != 0;
  if (loej && !start) {
    if (prevent_) return CheckOutcome(sense_key::kIllegalRequest, 0x53, 0x02);
    // The flush closes the open packet first, so the medium leaves with a complete layout, unlike
    // in the removal fault.
    EjectLocked(true);
    ejected_ = true;
    return Outcome::Good();
  }
  if (loej && start) {
    // With the tray already closed the medium is not loaded again, so a repeated load command
    // raises no second unit attention.
    if (tray_open_) LoadLocked();
    if (!medium_) return CheckOutcome(sense_key::kNotReady, 0x3A, 0x01);
    return Outcome::Good();
  }
  if (start && !medium_) return CheckOutcome(sense_key::kNotReady, 0x3A, tray_open_ ? 0x02 : 0x01);
  return Outcome::Good();
}

Outcome OpticalDrive::MechanismStatus(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  std::vector<uint8_t> r(8, 0);
  r[1] = tray_open_ ? 0x10 : 0x00;
  return Reply(data, r, GetBe16(cdb.data(), 8));
}

Outcome OpticalDrive::ReadCapacity(std::span<uint8_t> data) {
  std::vector<uint8_t> r(8, 0);
  uint32_t last = InGaa()            ? kGaaBlocks - 1
                  : medium_->random ? medium_->capacity - 1
                                    : medium_->RecordedEnd();
  // The reply holds the last address and not a count: 1000 formatted blocks give 999, as does a
  // sequential medium recorded up to 1000. A blank one stays at 0 instead of wrapping. The general
  // application area exists on formatted media alone, so its 1023 is not lowered again.
  if (!medium_->random && last > 0) --last;
  PutBe32(r.data(), 0, last);
  PutBe32(r.data(), 4, kBlockSize);
  return Reply(data, r, 8);
}

Outcome OpticalDrive::ReadFormatCapacities(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const Medium& m = *medium_;
  const Profile& p = m.profile();
  std::vector<uint8_t> r(4, 0);
  // Appends one 8-byte descriptor: a 32-bit block count, the type byte and a 24-bit parameter. The
  // first one added describes the present capacity, the later ones the formats on offer.
  auto add = [&r](uint32_t blocks, uint8_t type_byte, uint32_t param) {
    size_t at = r.size();
    r.resize(at + 8);
    PutBe32(r.data(), at, blocks);
    r[at + 4] = type_byte;
    r[at + 5] = static_cast<uint8_t>(param >> 16);
    r[at + 6] = static_cast<uint8_t>(param >> 8);
    r[at + 7] = static_cast<uint8_t>(param);
  };
  // Current or maximum capacity: 1 unformatted, 2 formatted.
  if (m.random || p.read_only) {
    add(m.capacity, 0x02, kBlockSize);
  } else if (p.erasable) {
    // An unformatted erasable medium shows what it would hold after formatting, not its raw size.
    add(FormattedCapacity(p, m.raw), 0x01, kBlockSize);
  } else {
    add(m.capacity, 0x01, kBlockSize);
  }
  uint32_t formatted = FormattedCapacity(p, m.raw);
  // Format types sit in the upper six bits, so 0x26 goes out as 0x98, and FormatUnit shifts it
  // back. What is offered here should match what FormatUnit accepts for the kind.
  switch (p.kind) {
    case MediumKind::kCdrw: add(formatted, 0x10 << 2, 32); break;
    case MediumKind::kDvdrw:
      add(formatted, 0x00 << 2, kBlockSize);
      add(formatted, 0x10 << 2, kDvdEccBlocks);
      add(formatted, 0x15 << 2, kDvdEccBlocks);
      break;
    case MediumKind::kDvdPlusRw: add(formatted, 0x26 << 2, 0); break;
    case MediumKind::kDvdRam:
      add(formatted, 0x00 << 2, kBlockSize);
      add(formatted, 0x01 << 2, 0);
      break;
    case MediumKind::kCdMrw:
    case MediumKind::kDvdPlusMrw: add(formatted, 0x24 << 2, 0); break;
    default: break;
  }
  r[3] = static_cast<uint8_t>(r.size() - 4);
  return Reply(data, r, GetBe16(cdb.data(), 7));
}

// While this is true, block addresses mean the separate area of kGaaBlocks blocks, and Read, Write
// and ReadCapacity all switch with it. The host selects it through mode page 3; the bit has no
// effect on other or unformatted media. Needs a loaded medium.
bool OpticalDrive::InGaa() const {
  return medium_->profile().mrw && medium_->random && (pages_.at(0x03)[3] & 0x01) != 0;
}

Outcome OpticalDrive::Read(std::span<const uint8_t> cdb, std::span<uint8_t> data, bool verify) {
  Medium& m = *medium_;
  const uint32_t lba = Cdb10Lba(cdb);
  uint32_t count = cdb[0] == op::kRead12 ? GetBe32(cdb.data(), 6) : GetBe16(cdb.data(), 7);
  // A read is limited to the whole blocks that fit the buffer. A verify moves no data, so its
  // count stands.
  if (!verify) count = std::min<uint32_t>(count, static_cast<uint32_t>(data.size() / kBlockSize));
  if (count == 0) return Outcome::Good();
  const bool gaa = InGaa();
  const uint32_t capacity = gaa ? kGaaBlocks : m.capacity;
  // Written as a subtraction because lba + count could wrap. With capacity 1000, 3 blocks from 998
  // are refused since 3 is more than 2; the first test keeps the subtraction from going below
  // zero.
  if (lba >= capacity || count > capacity - lba) return OutOfRange();
  // The readable run from lba: unrecorded and link blocks of sequential media are not.
  uint32_t good = 0;
  while (good < count) {
    uint32_t b = lba + good;
    if (!m.random && (m.TrackOf(b) == nullptr || m.IsLink(b))) break;
    ++good;
  }
  // Searches the readable run alone, so a read fault behind an unrecorded block is not met. The
  // result is an offset from lba.
  const uint32_t fault = Faults::TakeFirst(faults_.read_errors, lba, good);
  const uint32_t n = std::min(good, fault);
  if (!verify && n > 0 && !m.ReadBlocks(lba, n, data.data(), gaa)) {
    return FailedAt(sense_key::kMediumError, 0x11, 0x00, lba, 0);
  }
  const uint32_t moved = verify ? 0 : n * kBlockSize;
  // The nearer obstacle is reported. For 10 blocks from 100 with a link block at 106 and a read
  // fault at 103, good is 6 and fault is 3, so 3 blocks arrive and block 103 is named.
  if (fault < good) return FailedAt(sense_key::kMediumError, 0x11, 0x00, lba + n, moved);
  if (good < count) {
    // Illegal mode for this track: the block is unrecorded or a link block.
    return FailedAt(sense_key::kIllegalRequest, 0x64, 0x00, lba + n, moved);
  }
  return Outcome::Good(moved);
}

// Checks the request, works out how many blocks get recorded before a fault, a removal or a power
// cut, writes these, moves the track's end forward, and then reports whatever stopped it.
// Random-writable media need aligned requests; sequential ones take writes at the next writable
// address alone.
Outcome OpticalDrive::Write(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  Medium& m = *medium_;
  const Profile& p = m.profile();
  if (p.read_only || m.write_protected()) return WriteProtected();
  const uint32_t lba = Cdb10Lba(cdb);
  uint32_t count = cdb[0] == op::kWrite12 ? GetBe32(cdb.data(), 6) : GetBe16(cdb.data(), 7);
  // The product needs 64 bits: 0x200000 blocks of 2048 bytes are 2^32, which would wrap to 0 in 32
  // bits and pass the test.
  if (static_cast<uint64_t>(count) * kBlockSize > data.size()) {
    return CheckOutcome(sense_key::kIllegalRequest, 0x24, 0x00);
  }
  if (count == 0) {
    // A write of no blocks at the next writable address closes the open packet.
    return m.random ? Outcome::Good() : Synchronize();
  }
  if (p.background_format && !m.random) {
    return CheckOutcome(sense_key::kIllegalRequest, 0x30, 0x10);  // medium not formatted
  }
  const bool gaa = InGaa();
  const uint32_t capacity = gaa ? kGaaBlocks : m.capacity;
  if (lba >= capacity || count > capacity - lba) return OutOfRange();
  Track* t = nullptr;
  if (m.random) {
    // Both ends must lie on the unit. With an alignment of 16, 16 blocks at 32 pass, while 16
    // blocks at 40 or 8 blocks at 32 are refused.
    if (lba % m.alignment != 0 || count % m.alignment != 0) return InvalidWriteAddress();
  } else {
    t = m.OpenTrack();
    if (m.finalized || t == nullptr || lba != t->nwa) return InvalidWriteAddress();
    // End equal to start and nothing pending marks a track not yet written to. Later writes keep
    // the mode chosen here even if the host changes mode page 5 in between.
    if (t->end == t->start && !t->pending) {
      // The first write of a blank track fixes its recording mode from the write parameters.
      const std::vector<uint8_t>& p5 = pages_[0x05];
      bool packet = (p5[2] & 0x0F) == 0;
      t->fixed = packet && (p5[3] & 0x20) != 0;
      t->packet = t->fixed ? GetBe32(p5.data(), 10) : 0;
    }
    if (t->fixed && count % t->packet != 0) return InvalidWriteAddress();
  }
  // A sequential write moves the track's end, so the state file has to follow. A random write
  // leaves the layout alone and needs a save just when a defect is added below.
  bool changed = t != nullptr;
  uint32_t fault = Faults::TakeFirst(faults_.write_errors, lba, count);
  if (p.defect_managed && m.random && !gaa) {
    // The drive replaces a block it cannot write with a spare and records it in its defect list.
    while (fault < count && m.defects.size() < kSpareBlocks) {
      m.defects.insert(lba + fault);
      changed = true;
      uint32_t next = Faults::TakeFirst(faults_.write_errors, lba + fault + 1, count - fault - 1);
      // Moves fault on to the next bad block, counted from lba. With errors at offsets 2 and 5 of
      // 8 blocks, the search after 2 gives 2, so fault becomes 5; the one after 5 finds nothing in
      // the last 2, so fault becomes 8 and the write succeeds in full.
      fault += 1 + next;
    }
  }
  uint32_t removal = count;
  if (faults_.remove_at_write && faults_.remove_block >= lba &&
      faults_.remove_block - lba < count) {
    removal = faults_.remove_block - lba;
  }
  // Whichever comes first ends the recording.
  uint32_t n = std::min(fault, removal);
  // A power cut at this write records nothing of it, or when torn the first half of it.
  const bool cut = TakeCut();
  // A torn cut of 32 blocks keeps 16 at most, and fewer if a fault or removal lies before that.
  if (cut) n = faults_.cut_torn ? std::min(n, count / 2) : 0;
  if (n > 0 && !m.WriteBlocks(lba, n, data.data(), gaa)) {
    return FailedAt(sense_key::kMediumError, 0x0C, 0x00, lba, 0);
  }
  // Just the blocks really recorded count, so after a partial write the next writable address is
  // lba + n and the host can go on from there.
  if (t != nullptr && n > 0) {
    t->end = lba + n;
    t->nwa = lba + n;
    t->pending = true;
  }
  if (changed) SaveMedium();
  if (cut) {
    // This destroys the medium, so m, p and t dangle afterwards; the outcome is built from local
    // values.
    PowerCutLocked();
    return FailedAt(sense_key::kNotReady, 0x3A, 0x00, lba + n, n * kBlockSize);
  }
  // At the same block the removal wins over the write error. It is disarmed first, so it happens
  // once, and the medium leaves without its open packet being closed.
  if (removal < count && removal <= fault) {
    faults_.remove_at_write = false;
    EjectLocked(false);
    return FailedAt(sense_key::kNotReady, 0x3A, 0x00, lba + n, n * kBlockSize);
  }
  if (n < count) return FailedAt(sense_key::kMediumError, 0x0C, 0x00, lba + n, n * kBlockSize);
  return Outcome::Good(count * kBlockSize);
}

// Closes the open packet of a sequential medium; repeated calls do nothing until the next write
// sets pending again. Write calls it for a write of no blocks, and ejecting and closing a track or
// a DVD session rely on it too.
Outcome OpticalDrive::Synchronize() {
  Medium& m = *medium_;
  Track* t = m.OpenTrack();
  if (m.random || t == nullptr || !t->pending) return Outcome::Good();
  t->pending = false;
  if (m.profile().dvd) {
    // The packet ends on an ECC block boundary; the drive pads it with zeros.
    uint32_t end = std::min((t->nwa + kDvdEccBlocks - 1) / kDvdEccBlocks * kDvdEccBlocks,
                            m.capacity);
    // Rounds up to 16 blocks: from 35, (35 + 15) / 16 x 16 = 48, so 13 zero blocks follow. They
    // count as recorded, which is why end moves along with nwa. Already on a boundary, nothing is
    // added.
    if (end > t->nwa) {
      std::vector<uint8_t> zeros(static_cast<size_t>(end - t->nwa) * kBlockSize, 0);
      m.WriteBlocks(t->nwa, end - t->nwa, zeros.data());
      t->end = end;
      t->nwa = end;
    }
  } else if (!t->fixed) {
    // A variable packet on CD ends with run-out, link and run-in blocks.
    uint32_t links = std::min(kCdLinkBlocks, m.capacity - t->nwa);
    // A track ending at 100 gets links at 100 to 106 and goes on at 107, with end still at 100.
    // Once the next packet is written, end passes over them, and this list is what keeps Read from
    // returning them.
    m.links.push_back({t->nwa, links});
    t->nwa += links;
  }
  // A track that has reached the capacity has no address left to write at, so it stops being open.
  if (t->nwa >= m.capacity) t->open = false;
  SaveMedium();
  return Outcome::Good();
}

Outcome OpticalDrive::ReadToc(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const Medium& m = *medium_;
  const bool msf = (cdb[1] & 0x02) != 0;
  uint8_t format = cdb[2] & 0x0F;
  // The format may also come in the top two bits of byte 9, which count when the field in byte 2
  // is zero.
  if (format == 0 && (cdb[9] & 0xC0)) format = cdb[9] >> 6;
  const uint32_t alloc = GetBe16(cdb.data(), 7);
  std::vector<const Track*> recorded;
  for (const Track& t : m.tracks) {
    // Empty tracks, such as the open one waiting after a closed session, are left out of the
    // table.
    if (t.end > t.start) recorded.push_back(&t);
  }
  // Has to come before the test for recorded tracks, because this information exists on a blank
  // disc too.
  if (format == 4) {
    if (m.profile().dvd || m.profile().read_only) return InvalidField();
    std::vector<uint8_t> r(28, 0);
    PutBe16(r.data(), 0, 26);
    r[4] = 0x50;                                           // writing power, reference speed
    r[6] = static_cast<uint8_t>(0x80 | (m.profile().erasable ? 0x40 : 0));  // disc type
    r[8] = 97; r[9] = 26; r[10] = 66;                      // lead-in start 97:26:66
    PutMsf(&r[12], m.raw);                                 // last possible lead-out start
    return Reply(data, r, alloc);
  }
  if (recorded.empty()) return InvalidField();  // a blank disc has no table of contents
  const uint32_t leadout = m.random ? m.capacity : m.RecordedEnd();
  auto put_addr = [msf](uint8_t* p, uint32_t lba) {
    if (msf) {
      p[0] = 0;
      PutMsf(p + 1, lba);
    } else {
      PutBe32(p, 0, lba);
    }
  };
  std::vector<uint8_t> r(4, 0);
  if (format == 0) {
    uint8_t from = cdb[6];
    r[2] = static_cast<uint8_t>(recorded.front()->number);
    r[3] = static_cast<uint8_t>(recorded.back()->number);
    for (const Track* t : recorded) {
      // The host can ask for entries from a given track on. Track numbers stop at 99, so starting
      // at 0xAA yields the lead-out entry alone.
      if (t->number < from) continue;
      uint8_t d[8] = {0, 0x14, static_cast<uint8_t>(t->number), 0};
      put_addr(d + 4, t->start);
      r.insert(r.end(), d, d + 8);
    }
    if (from > 0xAA) return InvalidField();
    uint8_t d[8] = {0, 0x14, 0xAA, 0};
    put_addr(d + 4, leadout);
    r.insert(r.end(), d, d + 8);
  } else if (format == 1) {
    // Gives the first track of the last recorded session, where a host looks for the newest file
    // system of a multi-session disc.
    uint32_t last = recorded.back()->session;
    const Track* first = nullptr;
    for (const Track* t : recorded) {
      if (t->session == last && first == nullptr) first = t;
    }
    r[2] = 1;
    r[3] = static_cast<uint8_t>(last);
    uint8_t d[8] = {0, 0x14, static_cast<uint8_t>(first->number), 0};
    put_addr(d + 4, first->start);
    r.insert(r.end(), d, d + 8);
  } else if (format == 2) {
    r[2] = 1;
    r[3] = static_cast<uint8_t>(recorded.back()->session);
    for (uint32_t s = 1; s <= recorded.back()->session; ++s) {
      const Track* first = nullptr;
      const Track* last = nullptr;
      for (const Track* t : recorded) {
        if (t->session != s) continue;
        if (first == nullptr) first = t;
        last = t;
      }
      if (first == nullptr) continue;
      // Adds one 11-byte entry. For each session, 0xA0 and 0xA1 carry its first and last track
      // numbers and 0xA2 the address where its last track ends, followed by an entry for each
      // track. These addresses are in minutes, seconds and frames whatever the command's address
      // bit says.
      auto point = [&r, s](uint8_t pt, uint8_t pm, uint8_t ps, uint8_t pf) {
        uint8_t d[11] = {static_cast<uint8_t>(s), 0x14, 0, pt, 0, 0, 0, 0, pm, ps, pf};
        r.insert(r.end(), d, d + 11);
      };
      point(0xA0, static_cast<uint8_t>(first->number), 0x00, 0);
      point(0xA1, static_cast<uint8_t>(last->number), 0, 0);
      uint8_t lo[3];
      PutMsf(lo, last->end);
      point(0xA2, lo[0], lo[1], lo[2]);
      for (const Track* t : recorded) {
        if (t->session != s) continue;
        uint8_t a[3];
        PutMsf(a, t->start);
        point(static_cast<uint8_t>(t->number), a[0], a[1], a[2]);
      }
    }
  } else {
    return InvalidField();
  }
  // Leaves out its own two bytes: a one-track table of 4 + 8 + 8 bytes states 18.
  PutBe16(r.data(), 0, static_cast<uint16_t>(r.size() - 2));
  return Reply(data, r, alloc);
}

Outcome OpticalDrive::GetConfiguration(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const uint8_t rt = cdb[1] & 0x03;
  const uint16_t start = GetBe16(cdb.data(), 2);
  const uint16_t profile = CurrentProfile();
  const Medium* m = medium_.get();
  const MediumKind kind = m ? m->profile().kind : MediumKind::kCdrom;
  const bool dvd = m && m->profile().dvd;
  const bool cd = m && !dvd;
  const bool random = m && m->random;
  const bool sequential_writable =
      m && !m->random && !m->profile().read_only && !m->finalized && !m->write_protected();
  const bool mrw = m && m->profile().mrw;

  std::vector<uint8_t> r(8, 0);
  PutBe16(r.data(), 6, profile);
  // Adds a feature if the request wants it: type 2 takes the starting code alone, type 1 the
  // current ones from that code on, and other types everything from it. The calls below are in
  // ascending code order, and a new feature has to keep it.
  auto feature = [&](uint16_t code, bool current, std::vector<uint8_t> body, uint8_t version = 0) {
    if (rt == 2 && code != start) return;
    if (rt != 2 && code < start) return;
    if (rt == 1 && !current) return;
    size_t at = r.size();
    r.resize(at + 4);
    PutBe16(r.data(), at, code);
    r[at + 2] = static_cast<uint8_t>((version << 2) | 0x02 | (current ? 1 : 0));
    r[at + 3] = static_cast<uint8_t>(body.size());
    r.insert(r.end(), body.begin(), body.end());
  };
  std::vector<uint8_t> list;
  for (uint16_t pr : {0x1B, 0x1A, 0x14, 0x13, 0x12, 0x11, 0x10, 0x0A, 0x09, 0x08}) {
    // The entry that matches the current profile is flagged; with no medium the profile is 0 and
    // none is.
    uint8_t d[4] = {0, static_cast<uint8_t>(pr), static_cast<uint8_t>(pr == profile ? 1 : 0), 0};
    list.insert(list.end(), d, d + 4);
  }
  feature(0x0000, true, list);
  feature(0x0001, true, {0, 0, 0, 2, 0, 0, 0, 0}, 1);    // core: ATAPI
  feature(0x0002, true, {0x02, 0, 0, 0}, 1);             // morphing: asynchronous events
  feature(0x0003, true, {0x29, 0, 0, 0});                // removable medium: tray, eject, lock
  std::vector<uint8_t> rr(8, 0);
  PutBe32(rr.data(), 0, kBlockSize);
  PutBe16(rr.data(), 4, dvd ? 16 : 1);
  feature(0x0010, m != nullptr, rr);
  feature(0x001D, cd, {});
  feature(0x001E, cd, {0, 0, 0, 0}, 2);
  feature(0x001F, dvd, {0, 0, 0, 0}, 1);
  std::vector<uint8_t> rw(12, 0);
  // random is false without a medium, so m is not followed when it is null.
  PutBe32(rw.data(), 0, random ? m->capacity - 1 : 0);
  PutBe32(rw.data(), 4, kBlockSize);
  PutBe16(rw.data(), 8, dvd ? 16 : 1);
  feature(0x0020, random, rw, 1);
  // Incremental streaming: mode 1 blocks, one link size (7 blocks on CD, 16 on DVD).
  feature(0x0021, sequential_writable && kind != MediumKind::kDvdPlusR,
          {0, 0x01, 0, 1, static_cast<uint8_t>(dvd ? 16 : 7), 0, 0, 0}, 1);
  feature(0x0023, m && m->profile().erasable, {0, 0, 0, 0});
  feature(0x0024, m && m->profile().defect_managed && random, {0x80, 0, 0, 0});
  feature(0x0026, kind == MediumKind::kDvdrw && random && m != nullptr, {});
  feature(0x0028, mrw, {0x07, 0, 0, 0}, 1);
  feature(0x002A, m && (kind == MediumKind::kDvdPlusRw || kind == MediumKind::kDvdPlusMrw),
          {0x01, 0, 0, 0}, 1);
  feature(0x002B, kind == MediumKind::kDvdPlusR && m != nullptr, {0x01, 0, 0, 0});
  feature(0x002D, cd && sequential_writable, {0x46, 0, 0, 0x01}, 2);
  feature(0x002F, m && (kind == MediumKind::kDvdr || kind == MediumKind::kDvdrw),
          {0x42, 0, 0, 0}, 1);
  feature(0x0037, m && (kind == MediumKind::kCdrw || kind == MediumKind::kCdMrw),
          {0, 0x01, 0, 0});
  PutBe32(r.data(), 0, static_cast<uint32_t>(r.size() - 4));
  return Reply(data, r, GetBe16(cdb.data(), 7));
}

Outcome OpticalDrive::GetEventStatus(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  if ((cdb[1] & 0x01) == 0) return InvalidField();  // only polled operation
  const uint8_t classes = cdb[4];
  std::vector<uint8_t> r(4, 0);
  r[3] = 0x14;  // power management and media classes supported
  // When both classes are requested the media class is answered, as one reply carries one event.
  if (classes & 0x10) {
    r[2] = 0x04;
    r.resize(8, 0);
    r[4] = static_cast<uint8_t>(event_);
    r[5] = static_cast<uint8_t>((tray_open_ ? 0x01 : 0) | (medium_ ? 0x02 : 0));
    // An event is delivered once. There is a single slot, so a newer event replaces one that the
    // host has not yet fetched.
    event_ = MediaEvent::kNone;
  } else if (classes & 0x04) {
    r[2] = 0x02;
    r.resize(8, 0);
    r[5] = 0x01;  // active
  } else {
    r[2] = 0x80;  // no event available
  }
  PutBe16(r.data(), 0, static_cast<uint16_t>(r.size() - 2));
  return Reply(data, r, GetBe16(cdb.data(), 7));
}

Outcome OpticalDrive::ReadDiscInformation(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  if ((cdb[1] & 0x07) != 0) return InvalidField();
  const Medium& m = *medium_;
  std::vector<uint8_t> r(34, 0);
  PutBe16(r.data(), 0, 32);
  DiscStatus status = m.Status();
  uint8_t session_state = 0;
  const Track* open = nullptr;
  if (!m.tracks.empty() && m.tracks.back().open) open = &m.tracks.back();
  if (status == DiscStatus::kComplete || status == DiscStatus::kRandom) {
    session_state = 3;
  } else if (open != nullptr) {
    bool any = false;
    // The whole session counts, not just the open track: after a track is closed, the new track
    // behind it is empty but the session already holds data.
    for (const Track& t : m.tracks) any |= t.session == open->session && t.end > t.start;
    session_state = any ? 1 : 0;
  }
  // An erasable disc that can take more, in a session already holding data, gives 0x10 | 0x04 |
  // 0x01 = 0x15.
  r[2] = static_cast<uint8_t>((m.profile().erasable ? 0x10 : 0) | (session_state << 2) |
                              static_cast<uint8_t>(status));
  r[3] = 1;
  uint32_t sessions = m.Sessions();
  uint32_t last_session_first = m.tracks.back().number;
  for (const Track& t : m.tracks) {
    if (t.session == sessions) {
      last_session_first = t.number;
      break;
    }
  }
  r[4] = static_cast<uint8_t>(sessions);
  r[5] = static_cast<uint8_t>(last_session_first);
  r[6] = static_cast<uint8_t>(m.tracks.back().number);
  r[7] = static_cast<uint8_t>(0x20 | (m.profile().background_format ? m.bg_state : 0));
  if (open != nullptr) {
    // DVDs state both addresses as 32-bit block numbers; CDs use minutes, seconds and frames in
    // the last three of the four bytes, the first staying zero. A medium without an open track
    // gets all ones instead.
    if (m.profile().dvd) {
      PutBe32(r.data(), 16, open->start);
      PutBe32(r.data(), 20, m.capacity);
    } else {
      PutMsf(&r[17], open->start);
      PutMsf(&r[21], m.capacity);
    }
  } else {
    PutBe32(r.data(), 16, 0xFFFFFFFF);
    PutBe32(r.data(), 20, 0xFFFFFFFF);
  }
  return Reply(data, r, GetBe16(cdb.data(), 7));
}

Outcome OpticalDrive::ReadTrackInformation(std::span<const uint8_t> cdb,
                                           std::span<uint8_t> data) {
  const Medium& m = *medium_;
  const uint8_t type = cdb[1] & 0x03;
  const uint32_t number = GetBe32(cdb.data(), 2);
  // Finds the first track matching the request, by block address for type 0, by number for type 1
  // and by session for type 2. Track number 0xFF stands for the open track.
  const Track* t = nullptr;
  for (size_t i = 0; i < m.tracks.size(); ++i) {
    const Track& x = m.tracks[i];
    bool hit = false;
    if (type == 0) {
      // A track owns the addresses up to the next track (the last one up to the capacity).
      uint32_t end = i + 1 < m.tracks.size() ? m.tracks[i + 1].start : m.capacity;
      // The gap behind a session belongs to the track before it: with tracks at 0 and 11500, block
      // 11000 finds the first.
      hit = number >= x.start && number < end;
    } else if (type == 1) {
      hit = number == x.number || (number == 0xFF && x.open);
    } else if (type == 2) {
      hit = number == x.session;
    }
    if (hit) {
      t = &x;
      break;
    }
  }
  if (t == nullptr) return InvalidField();
  std::vector<uint8_t> r(36, 0);
  PutBe16(r.data(), 0, 34);
  r[2] = static_cast<uint8_t>(t->number);
  r[3] = static_cast<uint8_t>(t->session);
  const bool blank = t->open && t->end == t->start && !t->pending;
  const bool packet = m.random ? t->fixed : !m.profile().read_only;
  r[5] = static_cast<uint8_t>(packet ? 0x05 : 0x04);
  r[6] = static_cast<uint8_t>((blank ? 0x40 : 0) | (packet ? 0x20 : 0) | (t->fixed ? 0x10 : 0) |
                              0x01);
  r[7] = static_cast<uint8_t>((t->end > t->start ? 0x02 : 0) | (t->open ? 0x01 : 0));
  PutBe32(r.data(), 8, t->start);
  if (t->open) {
    PutBe32(r.data(), 12, t->nwa);
    PutBe32(r.data(), 16, m.capacity - t->nwa);
  }
  PutBe32(r.data(), 20, t->fixed ? t->packet : 0);
  // An open track is given all the space up to the capacity, a closed one just its recorded
  // extent.
  PutBe32(r.data(), 24, t->open ? m.capacity - t->start : t->end - t->start);
  if (t->end > t->start) PutBe32(r.data(), 28, t->end - 1);
  return Reply(data, r, GetBe16(cdb.data(), 7));
}

Outcome OpticalDrive::ReadDvdStructure(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  const Medium& m = *medium_;
  if (!m.profile().dvd) return CheckOutcome(sense_key::kIllegalRequest, 0x30, 0x02);
  if (cdb[7] != 0x00) return InvalidField();
  std::vector<uint8_t> r(21, 0);
  PutBe16(r.data(), 0, 19);
  r[4] = static_cast<uint8_t>((m.profile().book_type << 4) | 0x01);
  r[5] = 0x0F;
  r[6] = m.profile().write_once ? 0x02 : 0x04;
  r[7] = 0x10;
  PutBe32(r.data(), 8, 0x030000);
  // Physical sector numbers are offset by 0x030000, so a medium of 1000 blocks ends at 0x030000 +
  // 999.
  PutBe32(r.data(), 12, 0x030000 + m.capacity - 1);
  return Reply(data, r, GetBe16(cdb.data(), 8));
}

// Works out the format type, size and parameter from the command or the medium's kind, then takes
// one of three ways: a background format, growing a formatted DVD-RW, or a full format that
// empties the image. The new layout holds at once in each case; immediate just adds a not-ready
// period.
Outcome OpticalDrive::FormatUnit(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  Medium& m = *medium_;
  const Profile& p = m.profile();
  if (!p.erasable) return CannotFormat();
  if (m.write_protected()) return WriteProtected();
  const bool fmt_data = (cdb[1] & 0x10) != 0;
  const uint8_t code = cdb[1] & 0x07;
  bool immediate = false;
  uint8_t type = 0x00;
  uint32_t count = 0xFFFFFFFF;
  uint32_t param = 0;
  if (fmt_data) {
    if (data.size() < 4) return InvalidParameter();
    immediate = (data[1] & 0x02) != 0;
    if (code == 1) {
      if (data.size() < 12) return InvalidParameter();
      count = GetBe32(data.data(), 4);
      type = data[8] >> 2;
      param = (static_cast<uint32_t>(data[9]) << 16) | (data[10] << 8) | data[11];
    } else if (code == 7) {
      // The older CD-RW form: a full format into fixed packets of the given size in blocks.
      if (data.size() < 16) return InvalidParameter();
      type = 0x10;
      param = 32;
      count = GetBe32(data.data(), 12);
    } else if (code == 5) {
      type = p.background_format ? (p.mrw ? 0x24 : 0x26) : p.dvd ? 0x00 : 0x10;
      // Both values are even, which matters for the background types, where bit 0 of the parameter
      // asks for a restart.
      param = p.dvd ? kBlockSize : 32;
    } else {
      return InvalidField();
    }
  } else {
    type = p.background_format ? (p.mrw ? 0x24 : 0x26) : p.dvd ? 0x00 : 0x10;
  }
  const uint32_t max = FormattedCapacity(p, m.raw);
  // Zero, all ones or too large a count means the maximum, and the result is rounded down to whole
  // units: 1000 blocks in packets of 32 give 31 x 32 = 992.
  auto blocks = [&](uint32_t align) -> uint32_t {
    uint32_t b = (count == 0 || count == 0xFFFFFFFF || count > max) ? max : count;
    return b / align * align;
  };
  if (type == 0x24 || type == 0x26) {
    if ((type == 0x24) != p.mrw || !p.background_format) return InvalidParameter();
    const bool restart = (param & 0x01) != 0;
    if (restart) {
      // A restart needs a format that was begun before. One that is stopped resumes with its saved
      // time, while one running or complete is left as it is.
      if (m.bg_state == 0) return SequenceError();
      if (m.bg_state == 1) {
        m.bg_state = 2;
        bg_started_ = CurrentClock().Now();
        SaveMedium();
      }
      return Outcome::Good();
    }
    // The medium can be written as soon as this returns, while the format counts on by the clock.
    // These types use the full capacity and ignore the requested count.
    m.Truncate(0);
    m.MakeFormatted(max, 1);
    m.bg_state = 2;
    m.bg_done_ms = 0;
    bg_started_ = CurrentClock().Now();
    SaveMedium();
    return Outcome::Good();
  }
  uint32_t align = 1;
  switch (type) {
    case 0x00:
      if (p.kind != MediumKind::kDvdRam && p.kind != MediumKind::kDvdrw) return InvalidParameter();
      align = p.kind == MediumKind::kDvdrw ? kDvdEccBlocks : 1;
      break;
    case 0x01:
      if (p.kind != MediumKind::kDvdRam) return InvalidParameter();
      // Accepted without touching the data or the layout, so recorded blocks stay.
      return Outcome::Good();
    case 0x10:
      // On CD-RW the parameter is the packet size in blocks, which becomes the unit for random
      // writes.
      if (p.kind == MediumKind::kCdrw) align = param == 0 ? 32 : param;
      else if (p.kind == MediumKind::kDvdrw) align = kDvdEccBlocks;
      else return InvalidParameter();
      if (align > 64) return InvalidParameter();
      break;
    case 0x11:
    case 0x13:
    case 0x15:
      if (p.kind != MediumKind::kDvdrw) return InvalidParameter();
      align = kDvdEccBlocks;
      if (type != 0x15 && m.random) {
        // Growing the formatted area keeps what is recorded.
        m.capacity = std::max(m.capacity, blocks(align));
        // The single track of a formatted medium has to cover the capacity, so both grow together.
        // As the larger value is kept, a smaller request does not shrink the medium.
        m.tracks[0].end = m.capacity;
        SaveMedium();
        if (immediate) StartLongOp(LongOp::kFormat, timing_.format_ms);
        return Outcome::Good();
      }
      break;
    default: return InvalidParameter();
  }
  m.Truncate(0);
  // The image has been emptied, so the remapped blocks recorded for the old contents go too.
  m.defects.clear();
  m.MakeFormatted(blocks(align), align);
  SaveMedium();
  if (immediate) StartLongOp(LongOp::kFormat, timing_.format_ms);
  return Outcome::Good();
}

Outcome OpticalDrive::Blank(std::span<const uint8_t> cdb) {
  Medium& m = *medium_;
  const Profile& p = m.profile();
  if (p.kind != MediumKind::kCdrw && p.kind != MediumKind::kDvdrw) return IncompatibleFormat();
  if (m.write_protected()) return WriteProtected();
  const uint8_t type = cdb[1] & 0x07;
  const bool immediate = (cdb[1] & 0x10) != 0;
  if (type == 0 || type == 1) {
    m.Truncate(0);
    // Formatting may have left a smaller capacity than the blank medium had; blanking gives the
    // full size back.
    m.capacity = m.raw;
    m.MakeBlank();
  } else if (type == 4) {
    // The tail of the open track from the given address.
    Track* t = m.OpenTrack();
    uint32_t from = GetBe32(cdb.data(), 2);
    // The address may lie anywhere from the track's start to its end, both included; at the end
    // itself no recorded block is lost.
    if (m.random || t == nullptr || from < t->start || from > t->end) return InvalidField();
    t->end = from;
    t->nwa = from;
    t->pending = false;
    // Link blocks behind the cut go with the data, or the addresses would stay unreadable after
    // being recorded again.
    std::erase_if(m.links, [from](const Range& r) { return r.start >= from; });
    if (&m.tracks.back() == t) m.Truncate(from);
  } else {
    return InvalidField();
  }
  SaveMedium();
  if (immediate) StartLongOp(LongOp::kBlank, timing_.blank_ms);
  return Outcome::Good();
}

// Function 1 closes a track and opens another behind it in the same session; 2, 5 and 6 close the
// session, 5 and 6 on DVD+R alone. A further session is prepared if allowed and if there is room,
// else the medium is finalized.
Outcome OpticalDrive::CloseTrackSession(std::span<const uint8_t> cdb) {
  Medium& m = *medium_;
  const Profile& p = m.profile();
  const bool immediate = (cdb[1] & 0x01) != 0;
  const uint8_t function = cdb[2] & 0x07;
  const uint16_t number = GetBe16(cdb.data(), 4);
  if (p.read_only) return IncompatibleFormat();
  if (m.write_protected()) return WriteProtected();
  // Comes before any change to the layout, so a cut at this point leaves the track or session
  // open.
  if (TakeCut()) {
    PowerCutLocked();
    return CheckOutcome(sense_key::kNotReady, 0x3A, 0x00);
  }
  if (m.random) {
    // A random-writable medium has no tracks to close; for one with background formatting this is
    // how the host halts the format, which can be restarted later.
    if (p.background_format && (function == 0 || function == 2)) StopBackground();
    return Outcome::Good();
  }
  if (function == 1) {
    Track* t = nullptr;
    for (Track& x : m.tracks) {
      if (x.number == number) t = &x;
    }
    if (t == nullptr) return InvalidField();
    if (!t->open) return Outcome::Good();
    if (t->end == t->start && !t->pending) return InvalidField();  // an empty track
    // Has to run before the next track is laid out, because padding or link blocks move nwa, which
    // becomes that track's start.
    Synchronize();
    t->open = false;
    if (t->nwa < m.capacity && t->number < 99) {
      Track next;
      next.number = t->number + 1;
      next.session = t->session;
      next.start = next.end = next.nwa = t->nwa;
      // Adding a track may move the whole vector, so t must not be used after this.
      m.tracks.push_back(next);
    }
    SaveMedium();
    if (immediate) StartLongOp(LongOp::kClose, timing_.close_ms);
    return Outcome::Good();
  }
  if (function != 2 && function != 5 && function != 6) return InvalidField();
  if ((function == 5 || function == 6) && p.kind != MediumKind::kDvdPlusR) return InvalidField();
  if (m.finalized) return SequenceError();
  const uint32_t session = m.Sessions();
  bool any = false;
  for (const Track& t : m.tracks) any |= t.session == session && (t.end > t.start || t.pending);
  if (!any) return SequenceError();  // nothing recorded in the session
  if (p.dvd) {
    Synchronize();
  } else if (Track* open = m.OpenTrack()) {
    // The last packet's run-out becomes part of the lead-out.
    open->pending = false;
    // Undoes what Synchronize added: with end at 100 and links up to 106, nwa goes back from 107
    // to 100 and the links are dropped, so the session ends at 100.
    open->nwa = open->end;
    std::erase_if(m.links, [end = open->end](const Range& r) { return r.start >= end; });
  }
  // Close the session's tracks; a trailing empty track is dropped.
  while (m.tracks.size() > 1 && m.tracks.back().session == session &&
         m.tracks.back().end == m.tracks.back().start) {
    m.tracks.pop_back();
  }
  Track& last = m.tracks.back();
  // Must be read before the loop below clears open, since nwa counts just for an open track.
  uint32_t end = std::max(last.end, last.open ? last.nwa : last.end);
  for (Track& t : m.tracks) t.open = false;
  bool next_allowed;
  // DVD+R tells by the function code whether more may follow, so 5 and 6 finalize it. The other
  // kinds take it from the multi-session bits of mode page 5.
  if (p.kind == MediumKind::kDvdPlusR) next_allowed = function == 2;
  else next_allowed = (pages_[0x05][3] & 0xC0) == 0xC0;
  // A first CD session ending at 100 puts the next track at 100 + 11400 = 11500; after later
  // sessions the gap is 6900.
  uint32_t gap = p.dvd ? kDvdSessionGap : session == 1 ? kCdSessionGapFirst : kCdSessionGap;
  if (next_allowed && end + gap < m.capacity && last.number < 99) {
    Track next;
    next.number = last.number + 1;
    next.session = session + 1;
    next.start = next.end = next.nwa = end + gap;
    // As with closing a track, this may move the vector, so last must not be used after it.
    m.tracks.push_back(next);
  } else {
    m.finalized = true;
  }
  SaveMedium();
  if (immediate) StartLongOp(LongOp::kClose, timing_.close_ms);
  return Outcome::Good();
}

Outcome OpticalDrive::GetPerformance(std::span<const uint8_t> cdb, std::span<uint8_t> data) {
  if (cdb[10] != 0x00) return InvalidField();
  uint16_t max = GetBe16(cdb.data(), 8);
  std::vector<uint8_t> r(8, 0);
  // The host's limit counts descriptors, not bytes. However many it allows, one is returned,
  // covering block 0 to the last at the same speed; with a limit of 0 the header comes alone.
  if (max > 0) {
    r.resize(24, 0);
    uint32_t speed = medium_->profile().dvd ? 5540 : 2822;
    PutBe32(r.data(), 12, speed);
    PutBe32(r.data(), 16, medium_->capacity - 1);
    PutBe32(r.data(), 20, speed);
  }
  PutBe32(r.data(), 0, static_cast<uint32_t>(r.size() - 4));
  r[4] = (cdb[1] & 0x04) ? 0x02 : 0x00;
  // The reply's own size is passed because the command has no byte limit to apply; the data buffer
  // still bounds the copy.
  return Reply(data, r, static_cast<uint32_t>(r.size()));
}

}  // namespace platform::storage
