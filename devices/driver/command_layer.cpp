// The execute routine and the commands built on it.
#include "devices/driver/command_layer.h"

#include <mutex>
#include <condition_variable>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"

namespace devices {

void DefaultSleep(uint32_t ms) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  auto& clock = platform::CurrentClock();
  clock.WaitUntil(lock, cv, clock.Now() + ms, [] { return false; });
}

namespace {
// Motion commands that return before the motion ends only with their immediate bit.
bool IsUnwaitedMotion(const Cdb& c) {
  const bool immediate = c.b[1] & 1;
  switch (c.opcode()) {
    case op::kRewind: case op::kWriteFilemarks: case op::kLocate: return !immediate;
    case op::kLoadUnload: return !immediate && (c.b[4] & 1);
    case op::kSpace: return true;
    case op::kErase: return !(c.b[1] & 2);
    default: return false;
  }
}

bool SenseZeroIsNotReady(uint8_t opcode) {
  return opcode == op::kTestUnitReady || opcode == op::kModeSense10 ||
         opcode == op::kReadDiscInformation || opcode == op::kReadTrackInformation ||
         opcode == op::kGetConfiguration;
}
}  // namespace

DevStatus CommandLayer::ExecCdb(Cdb cdb, std::span<uint8_t> data) {
  info_valid_ = false;
  if (data.size() < cdb.data_len) return MakeStatus(kOriginTransport, 1, kBadRequest);
  data = data.first(cdb.data_len);
  cdb.b[1] = static_cast<uint8_t>(cdb.b[1] | (lun_ << 5));
  auto& clock = platform::CurrentClock();
  const platform::Millis start = clock.Now();
  for (;;) {
    TransportResult tr = transport_ ? transport_->Execute(cdb, data)
                                    : TransportResult{MakeStatus(kOriginTransport, 0, kNoDrive)};
    DevStatus st = tr.status;
    if (CodeOf(st) == kDriveError) {
      if (tr.scsi_status == 2) {
        if (!fetching_sense_) {
          uint8_t sense[26];
          std::copy(std::begin(tr.sense), std::end(tr.sense), sense);
          if (QualifierOf(st) == 3) {
            // The adapter gave no sense with the CHECK CONDITION: ask for it.
            fetching_sense_ = true;
            std::fill(std::begin(sense), std::end(sense), 0);
            ExecCdb(cdb::RequestSense(), std::span<uint8_t>(sense, sizeof sense));
            fetching_sense_ = false;
          }
          SenseResult r = DecodeSense(std::span<const uint8_t>(sense, sizeof sense), ctx_);
          st = r.status;
          extended_ = r.extended;
          info_valid_ = r.info_valid;
          information_ = r.information;
          if (r.media_changed) media_changed = true;
          if (r.key == 0 && r.asc == 0 && SenseZeroIsNotReady(cdb.opcode())) st = 0x2110;
        }
      } else if (tr.scsi_status == 8) {
        st = 0x21D0;
      } else if (tr.scsi_status == 0x18) {
        st = 0x2161;
      } else {
        st = 0x21CE;
        extended_ = tr.scsi_status;
      }
    }
    // A data transfer the adapter could not complete on a formatted tape is a bad block.
    if (CodeOf(st) == kDataCommError && ctx_.tape_read)
      st = MakeStatus(OriginOf(st), QualifierOf(st), kBadBlock);
    if (CodeOf(st) != kNotReady) {
      if (!Failed(st) && tape.wait_after_motion && IsUnwaitedMotion(cdb)) {
        TapePosition ignored;
        return ReadPosition(true, &ignored);
      }
      return st;
    }
    const platform::Millis elapsed = clock.Now() - start;
    if (QualifierOf(st) == 3) {
      if (abort_ && abort_->load() != 0) return 0x217E;
      if (elapsed >= kWaitedOutLimitMs) return st;
    } else if (elapsed >= kNotReadyDeadlineMs) {
      return st;
    }
    Sleep(50);
  }
}

DevStatus CommandLayer::WaitUnitReady(uint32_t first_ms, uint32_t second_ms) {
  Sleep(first_ms);
  auto& clock = platform::CurrentClock();
  const platform::Millis start = clock.Now();
  bool slept_second = false;
  for (;;) {
    DevStatus st = TestUnitReady();
    if (!Failed(st) && ctx_.subclass == 3) {
      if (!slept_second) {
        Sleep(second_ms);
        slept_second = true;
      }
      DiscInfo di;
      st = ReadDiscInformation(&di);
    } else if (!Failed(st) && tape.read_position_when_ready) {
      TapePosition ignored;
      st = ReadPosition(true, &ignored);
    }
    uint8_t code = CodeOf(st);
    if (code == kSeekError && quirk_any(0x04000000)) code = kNotReady;
    if (code != kNotReady && code != kInvalidCommand) return st;
    if (abort_ && abort_->load() != 0) return 0x217E;
    if (clock.Now() - start >= kUnitReadyLimitMs) return MakeStatus(kOriginSense, 0, kNotReady);
    Sleep(100);
  }
}

DevStatus CommandLayer::Fetch(const Cdb& c, std::vector<uint8_t>* buf) {
  buf->assign(c.data_len, 0);
  DevStatus st = ExecCdb(c, *buf);
  // A short reply whose length field is not 0 is a good reply. The length field is the first two
  // bytes, or the first four for the replies whose header begins with a 32-bit length or with
  // reserved bytes (GET CONFIGURATION, READ FORMAT CAPACITIES).
  if (CodeOf(st) == kCtlrError && buf->size() >= 4 &&
      ((*buf)[0] | (*buf)[1] | (*buf)[2] | (*buf)[3]) != 0)
    st = 0;
  return st;
}

DevStatus CommandLayer::TestUnitReady() { return ExecCdb(cdb::TestUnitReady(), {}); }

DevStatus CommandLayer::StartStop(bool immediate, bool start, bool load_eject) {
  return ExecCdb(cdb::StartStopUnit(immediate, start, load_eject), {});
}

DevStatus CommandLayer::PreventAllow(uint8_t byte4) { return ExecCdb(cdb::PreventAllow(byte4), {}); }

DevStatus CommandLayer::Inquiry(InquiryReply* out) {
  std::vector<uint8_t> buf(36);
  DevStatus st = ExecCdb(cdb::Inquiry(), buf);
  if (!Failed(st) || CodeOf(st) == kCtlrError) {
    *out = ParseInquiry(buf);
    return 0;
  }
  return st;
}

DevStatus CommandLayer::ReadDiscInformation(DiscInfo* out) {
  std::vector<uint8_t> buf;
  DevStatus st = Fetch(cdb::ReadDiscInformation(), &buf);
  if (Failed(st)) return st;
  if (!ParseDiscInfo(buf, out)) return MakeStatus(kOriginSense, 0, kInvalidMedia);
  return 0;
}

DevStatus CommandLayer::ReadTrackInformation(uint8_t track, TrackInfo* out) {
  std::vector<uint8_t> buf;
  DevStatus st = Fetch(cdb::ReadTrackInformation(track), &buf);
  if (Failed(st)) return st;
  if (!ParseTrackInfo(buf, out)) return MakeStatus(kOriginSense, 0, kInvalidMedia);
  return 0;
}

DevStatus CommandLayer::GetConfiguration(uint16_t feature, FeatureReply* out,
                                         std::vector<uint8_t>* keep) {
  DevStatus st = Fetch(cdb::GetConfiguration(feature, 52), keep);
  if (Failed(st)) return st;
  *out = ParseFeature(*keep, feature);
  return 0;
}

DevStatus CommandLayer::ReadCapacity(CapacityReply* out) {
  std::vector<uint8_t> buf(8);
  DevStatus st = ExecCdb(cdb::ReadCapacity(), buf);
  if (!Failed(st)) *out = ParseReadCapacity(buf);
  return st;
}

DevStatus CommandLayer::ReadFormatCapacities(int selector, FormatCapacity* out) {
  std::vector<uint8_t> buf;
  DevStatus st = Fetch(cdb::ReadFormatCapacities(), &buf);
  if (Failed(st)) return st;
  *out = ParseFormatCapacities(buf, selector);
  return 0;
}

DevStatus CommandLayer::ReadDvdStructure(DvdStructure* out) {
  std::vector<uint8_t> buf;
  DevStatus st = Fetch(cdb::ReadDvdStructure(), &buf);
  if (!Failed(st)) *out = ParseDvdStructure(buf);
  return st;
}

DevStatus CommandLayer::ModeSense10(uint8_t page, std::vector<uint8_t>* out) {
  const bool bd = quirk_any(0x80);
  DevStatus st = Fetch(cdb::ModeSense10(page, ctx_.drive_mode_version, bd), out);
  if (Failed(st)) return st;
  if (bd && out->size() >= 16) {
    // The drive inserts an 8-byte block descriptor: remove it.
    out->erase(out->begin() + 8, out->begin() + 16);
    platform::PutBe16(out->data(), 6, 0);
  }
  if (page == 0x2F && out->size() >= 10 &&
      static_cast<size_t>((*out)[9]) + 10 != cdb::ModeSense10(page, 0, false).data_len)
    return 0x4DA0;
  return 0;
}

DevStatus CommandLayer::ModeSelect10(std::vector<uint8_t> data) {
  if (data.size() < 10) return MakeStatus(0x4D, 0, kBadRequest);
  // The mode data length is reserved in MODE SELECT, and the page's PS bit must be clear.
  data[0] = data[1] = 0;
  data[8] &= 0x7F;
  Cdb c = cdb::ModeSelect10(static_cast<uint32_t>(data.size()));
  data.resize(c.data_len, 0);
  DevStatus st = ExecCdb(c, data);
  // A drive that takes fewer parameter bytes than sent (it reads the page's own length) has
  // taken the page.
  return CodeOf(st) == kCtlrError ? 0 : st;
}

DevStatus CommandLayer::Capabilities(devices::Capabilities* out) {
  std::vector<uint8_t> buf;
  DevStatus st = ModeSense10(0x2A, &buf);
  // A unit attention (the first answer after a medium change or a reset) tells of the medium,
  // not of the drive's page: the page is asked once more. The change stays noted.
  if (CodeOf(st) == kNoMedia && QualifierOf(st) == 2 && media_changed) st = ModeSense10(0x2A, &buf);
  if (Failed(st)) return st;
  *out = ParseCapabilities(buf);
  return 0;
}

DevStatus CommandLayer::GetPerformanceSpeed(uint16_t* speed) {
  std::vector<uint8_t> buf(24);
  DevStatus st = ExecCdb(cdb::GetPerformance(), buf);
  if (!Failed(st)) *speed = platform::GetBe16(buf.data(), 8 + 6);
  return st;
}

DevStatus CommandLayer::SynchronizeCache(bool immediate) {
  return ExecCdb(cdb::SynchronizeCache(immediate), {});
}

DevStatus CommandLayer::CloseTrackSession(bool immediate, uint8_t function, uint8_t track) {
  return ExecCdb(cdb::CloseTrackSession(immediate, function, track), {});
}

DevStatus CommandLayer::Blank(uint8_t type, bool immediate, uint32_t address) {
  return ExecCdb(cdb::Blank(type, immediate, quirk_any(0x200), address), {});
}

DevStatus CommandLayer::FormatUnit(int kind, uint32_t count, uint32_t param, bool flag) {
  auto f = cdb::FormatUnit(kind, count, param, flag);
  DevStatus st = ExecCdb(f.cdb, f.params);
  // The drive reads the parameter list by its own header: fewer bytes taken is no failure.
  return CodeOf(st) == kCtlrError ? 0 : st;
}

DevStatus CommandLayer::SetCdSpeed(uint16_t read, uint16_t write) {
  return ExecCdb(cdb::SetCdSpeed(read, write), {});
}

DevStatus CommandLayer::GetEventStatus(uint8_t cls) {
  std::vector<uint8_t> buf(8);
  DevStatus st = ExecCdb(cdb::GetEventStatus(cls), buf);
  if (Failed(st)) return st;
  if (cls == 0x10 && buf[2] == 4) {  // media class
    switch (buf[4] & 0x0F) {
      case 1: return 0x2157;
      case 2: return 0x2196;
      case 3: if (!(buf[5] & 2)) return 0x2154; break;
      default: break;
    }
  } else if (cls == 0x04 && (buf[5] & 0x80)) {
    return 0x2157;
  }
  return 0;
}

DevStatus CommandLayer::Read(uint32_t lba, uint16_t count, bool fua, std::span<uint8_t> data) {
  return ExecCdb(cdb::Read10(lba, count, fua, block_size_), data);
}

DevStatus CommandLayer::Write(uint32_t lba, uint16_t count, std::span<uint8_t> data) {
  Cdb c = quirk_any(0x20) ? cdb::Write12(lba, count, block_size_)
                          : cdb::Write10(lba, count, quirk_any(0x100), block_size_);
  return ExecCdb(c, data);
}

// ---- MODE SENSE(6), MODE SELECT(6), LOG SENSE and the tape commands ----------------------

DevStatus CommandLayer::ModeSense6(uint8_t page, std::vector<uint8_t>* out) {
  const Cdb c = cdb::ModeSense6(page, ctx_.subclass);
  out->assign(c.data_len, 0);
  DevStatus st = ExecCdb(c, *out);
  // The medium partition page may come back shorter than asked for.
  if (CodeOf(st) == kCtlrError && page == 0x11 && (*out)[0] != 0) st = 0;
  if (Failed(st)) return st;
  // A page whose length byte is 0 is no page: the drive does not have it.
  if (out->size() >= 14 && (*out)[13] == 0) return 0x4D60;
  return 0;
}

DevStatus CommandLayer::ModeSelect6(std::vector<uint8_t> data) {
  if (data.size() < 12) return MakeStatus(0x4D, 0, kBadRequest);
  // The mode data length, the medium type and the block count are reserved in MODE SELECT, and
  // the page's PS bit must be clear.
  data[0] = data[1] = 0;
  data[5] = data[6] = data[7] = 0;
  const size_t page = 4 + data[3];
  uint32_t length = 12;
  if (data.size() >= page + 2 && data[3] == 8) {
    data[page] &= 0x7F;
    length = data[page + 1] + 14u;
  }
  data.resize(length, 0);
  return ExecCdb(cdb::ModeSelect6(length, ctx_.drive_mode_version), data);
}

DevStatus CommandLayer::LogSense(uint8_t page, std::vector<uint8_t>* out) {
  return Fetch(cdb::LogSense(page), out);
}

DevStatus CommandLayer::RequestSense(std::vector<uint8_t>* out) {
  out->assign(26, 0);
  DevStatus st = ExecCdb(cdb::RequestSense(), *out);
  return CodeOf(st) == kCtlrError ? 0 : st;
}

DevStatus CommandLayer::Rewind(bool immediate) { return ExecCdb(cdb::Rewind(immediate), {}); }

DevStatus CommandLayer::Space(uint8_t code, int32_t count) {
  return ExecCdb(cdb::Space(code, count), {});
}

DevStatus CommandLayer::Locate(uint8_t mode, uint32_t address, uint8_t partition) {
  return ExecCdb(cdb::Locate(mode, address, partition), {});
}

DevStatus CommandLayer::Erase(bool long_erase, bool immediate) {
  return ExecCdb(cdb::Erase(long_erase, immediate), {});
}

DevStatus CommandLayer::LoadUnload(bool immediate, bool load, bool retension) {
  return ExecCdb(cdb::StartStopUnit(immediate, load, retension), {});
}

DevStatus CommandLayer::WriteFilemarks(bool immediate, uint16_t count) {
  if (tape.wait_after_motion && count != 0) {
    DevStatus st = ExecCdb(cdb::WriteFilemarks(false, 0), {});
    if (Failed(st) && !(CodeOf(st) == kNearEndOfMedia && tape.early_warning)) {
      information_ += count;
      info_valid_ = true;
      return st;
    }
  }
  return ExecCdb(cdb::WriteFilemarks(immediate, count), {});
}

DevStatus CommandLayer::ReadPosition(bool block_form, TapePosition* out) {
  std::vector<uint8_t> buf(20, 0);
  DevStatus st = ExecCdb(cdb::ReadPosition(block_form), buf);
  if (CodeOf(st) == kCtlrError) st = 0;
  if (!Failed(st)) *out = ParseReadPosition(buf);
  return st;
}

DevStatus CommandLayer::ReadBlockAddress(uint32_t* out) {
  std::vector<uint8_t> buf(3, 0);
  DevStatus st = ExecCdb(cdb::ReadBlockAddress(), buf);
  if (!Failed(st)) *out = (static_cast<uint32_t>(buf[0]) << 16) | (buf[1] << 8) | buf[2];
  return st;
}

}  // namespace devices
