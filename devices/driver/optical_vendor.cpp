// The paths of the older CD recorders that speak their own commands (sub-classes 1, 2 and 4):
// their vendor mode pages 0x21 to 0x23, write preparation, session close and the re-read of the
// next writable address; the battery query of the portable Sony recorder; and the Ricoh changer.
#include <algorithm>

#include "devices/driver/driver.h"
#include "devices/driver/quirks.h"
#include "platform/core/bytes.h"

namespace devices {

using namespace edm;

namespace {
bool ProductIs(const std::string& a, std::string_view b) { return a == b; }
bool Is(DevStatus st, StatusCode c) { return CodeOf(st) == c; }
}  // namespace

// MODE SENSE(6) of a vendor page, an edit of the mode data, MODE SELECT(6) of it. The edit
// sees the mode data as the drive returned it (header included) and may decline the write.
DevStatus Driver::VendorPageUpdate(uint8_t page, const std::function<bool(std::vector<uint8_t>&)>& edit) {
  const Cdb sense = cdb::ModeSense6(page, subclass_);
  std::vector<uint8_t> m(sense.data_len);
  DevStatus st = cmd_.ExecCdb(sense, m);
  if (Failed(st)) return st;
  if (m.size() >= 14 && m[13] == 0) return MakeStatus(0x4D, 1, kInvalidCommand);
  if (!edit(m)) return 0;
  m[0] = 0;  // the mode data length is reserved in MODE SELECT
  return cmd_.ExecCdb(cdb::ModeSelect6(static_cast<uint32_t>(m.size()), cmd_.context().drive_mode_version), m);
}

DevStatus Driver::SendWriteParameters4(bool second_flag) {
  std::vector<uint8_t> p = cdb::VendorWriteParameters4(ms_.last_track, second_flag);
  return cmd_.ExecCdb(cdb::VendorWriteParameters(4), p);
}

DevStatus Driver::VendorStart() {
  if (!vendor_start_) return 0;
  DevStatus st = cmd_.ExecCdb(cdb::VendorPlain(0xEC), {});
  vendor_start_ = false;
  return st;
}

// Write preparation of the vendor recorders before the first write of a stream.
DevStatus Driver::VendorWritePreparation() {
  DevStatus st = 0;
  switch (subclass_) {
    case 1:
      if (ms_.track_start == ms_.nwa) {
        st = cmd_.ExecCdb(cdb::VendorPlain(0xE3), {});
        if (Failed(st)) return st;
      }
      return VendorPageUpdate(0x21, [](std::vector<uint8_t>& m) {
        if (m.size() < 17) return false;
        m[15] = 1;
        m[16] = 1;
        return true;
      });
    case 2:
      st = VendorPageUpdate(0x22, [](std::vector<uint8_t>& m) {
        if (m.size() < 32) return false;
        m[14] = 0xC0;
        m[15] = 0;
        m[30] = m[17];
        m[31] = 0;
        return true;
      });
      if (Failed(st)) return st;
      return VendorPageUpdate(0x23, [](std::vector<uint8_t>& m) {
        if (m.size() < 36 || m[19] != 1) return false;
        m[16] = 0x10;
        m[17] = 2;
        std::fill(m.begin() + 32, m.begin() + 36, 0);
        return true;
      });
    default:
      if (vendor_start_) {
        st = VendorStart();
        if (Failed(st)) return st;
        st = cmd_.ExecCdb(cdb::VendorAddresses(0, ms_.track_start + 7), {});
        if (Failed(st)) return st;
        st = SendWriteParameters4(false);
        if (Failed(st)) return st;
      }
      return VendorPageUpdate(0x22, [](std::vector<uint8_t>& m) {
        if (m.size() < 17) return false;
        m[16] = 0;
        m[4] = 1;
        return true;
      });
  }
}

// Session close of the vendor recorders.
DevStatus Driver::VendorCloseSession(bool final_close) {
  DevStatus st = 0;
  switch (subclass_) {
    case 1:
      st = cmd_.ExecCdb(cdb::VendorPlain(0xE8), {});
      if (Failed(st)) return st;
      return cmd_.ExecCdb(cdb::VendorFixate(final_close), {});
    case 2:
      st = cmd_.ExecCdb(cdb::VendorValue(0xF0, 0), {});
      if (Failed(st)) return st;
      return cmd_.ExecCdb(cdb::VendorFlag(0), {});
    default: {
      st = VendorStart();
      if (Failed(st)) return st;
      st = cmd_.ExecCdb(cdb::VendorPlain(0xE4), {});
      if (Failed(st)) return st;
      const uint32_t end = ms_.nwa >= 5 ? ms_.nwa - 5 : 0;
      std::vector<uint8_t> toc = cdb::VendorWriteParameters23(ms_.last_track, ms_.track_start, end);
      st = cmd_.ExecCdb(cdb::VendorWriteParameters(23), toc);
      if (Failed(st)) return st;
      return cmd_.ExecCdb(cdb::VendorCloseSession(final_close), {});
    }
  }
}

// The next writable address as the vendor recorders report it (sub-classes 1 and 4).
DevStatus Driver::VendorNextWritable() {
  uint8_t reply[6] = {};
  if (subclass_ == 1) {
    DevStatus st = cmd_.ExecCdb(cdb::VendorReadItem(1), reply);
    if (!Failed(st)) ms_.nwa = platform::GetBe32(reply, 1);
    return st;
  }
  DevStatus st = cmd_.ExecCdb(cdb::VendorNextWritable(ms_.track_start, ms_.capacity + 7),
                              std::span<uint8_t>(reply, 4));
  if (!Failed(st)) {
    const uint32_t v = platform::GetBe32(reply, 0);
    ms_.nwa = v ? v + 5 : 0;
  }
  return st;
}

// The track descriptor blocks a sub-class 4 recorder needs in the lead-in area before the
// first track of a freshly formatted disc. `block` is the request's one-block scratch buffer.
// The first failure ends the sequence and is the result.
DevStatus Driver::TrackDescriptorBlocks(uint8_t* block, uint32_t length) {
  if (!block || length < 2048) return MakeStatus(0x17, 1, kBadRequest);
  const uint32_t minus150 = static_cast<uint32_t>(-150);
  DevStatus st = cmd_.ExecCdb(cdb::VendorAddresses(minus150, 150), {});
  if (!Failed(st)) st = SendWriteParameters4(true);
  if (!Failed(st)) st = cmd_.ExecCdb(cdb::VendorAddresses(0, ms_.capacity + 8), {});
  if (!Failed(st)) st = SendWriteParameters4(false);
  if (Failed(st)) return st;
  std::fill_n(block, 2048, 0);
  block[0] = 'T';
  block[1] = 'D';
  block[2] = 'I';
  block[3] = 1;
  block[4] = 0x50;
  block[5] = 1;
  block[6] = block[7] = block[8] = 1;
  block[9] = 0x90;
  block[10] = block[11] = block[12] = 0xFF;
  vendor_start_ = true;
  st = VendorStart();
  if (Failed(st)) return st;
  st = VendorPageUpdate(0x22, [](std::vector<uint8_t>& m) {
    if (m.size() < 17) return false;
    m[16] = 0;
    m[4] = 1;
    return true;
  });
  if (Failed(st)) return st;
  const std::span<uint8_t> one(block, 2048);
  for (int32_t a = -145; a <= -8; ++a) {
    st = cmd_.Write(static_cast<uint32_t>(a), 1, one);
    if (Failed(st)) return st;
  }
  if (cmd_.quirk_any(quirk::kFlushByEmptyWrite)) return cmd_.Write(static_cast<uint32_t>(-7), 0, {});
  return cmd_.SynchronizeCache(false);
}

// The battery of the portable Sony recorder: the power source and the total and remaining
// battery times in minutes (15 bits each). A drive that refuses the query has no battery.
void Driver::BatteryQuery(uint8_t* info, uint8_t* valid) {
  DriverConfigView c(config_);
  if (c.make_name() != "SONY" || !ProductIs(c.model_name(), "CD-RW  CRX10U")) return;
  uint8_t reply[44] = {};
  DevStatus st = cmd_.ExecCdb(cdb::VendorBatteryQuery(), reply);
  if (Failed(st)) return;
  info[2] = reply[2];
  platform::Put32(info, 6, platform::GetBe16(reply, 4) & 0x7FFF);
  platform::Put32(info, 10, platform::GetBe16(reply, 6) & 0x7FFF);
  *valid |= DI_BATTERY;
}

// The Ricoh CD changer. The 18-byte move block: +0 32-bit move, +4 32-bit operation, +8 32-bit
// slot. The 52-byte slot block: +0 32-bit kind (signed), +4 32-bit slot, +10 8-bit answer
// (loaded, or disc present), +12 16-bit slot count.
bool Driver::IsChanger() {
  DriverConfigView c(config_);
  return c.make_name() == "RICOH" && c.model_name() == "CD-R/RW MC";
}

DevStatus Driver::MoveMedia(Request* q) {
  if (!IsChanger()) return 0x4E1A;
  if (!q->data || q->data_len < 18) return 0x4E5A;
  const uint32_t move = platform::Get32(q->data, 0), operation = platform::Get32(q->data, 4);
  const uint32_t slot = platform::Get32(q->data, 8);
  if (move == 2 && operation == 1) {
    if (slot > 0xFF) return 0x4E9A;
    DevStatus st = cmd_.ExecCdb(cdb::LoadUnloadMedium(false, static_cast<uint8_t>(slot)), {});
    if (Failed(st)) return st;
    loaded_slot_ = static_cast<int>(slot);
    return 0;
  }
  if (move == 1 && operation == 2) {
    if (loaded_slot_ < 0) return 0x4E9A;
    Cdb c = cdb::LoadUnloadMedium(false, static_cast<uint8_t>(loaded_slot_));
    c.b[5] = 2;  // unload: load/eject set, start clear
    DevStatus st = cmd_.ExecCdb(c, {});
    if (Failed(st)) return st;
    loaded_slot_ = -1;
    return 0;
  }
  return 0x4E9A;
}

DevStatus Driver::SlotInfo(Request* q) {
  if (!IsChanger()) return 0x4F5A;
  if (!q->data || q->data_len < 52) return 0x4F1A;
  const int32_t kind = static_cast<int32_t>(platform::Get32(q->data, 0));
  const uint32_t slot = platform::Get32(q->data, 4);
  switch (kind) {
    case 1:
      q->data[10] = loaded_slot_ >= 0 && static_cast<uint32_t>(loaded_slot_) == slot ? 1 : 0;
      return 0;
    case 2: case -2: {
      std::vector<uint8_t> m(cdb::MechanismStatus().data_len);
      DevStatus st = cmd_.ExecCdb(cdb::MechanismStatus(), m);
      if (Is(st, kInvalidCommand)) {
        cmd_.TestUnitReady();
        st = cmd_.ExecCdb(cdb::MechanismStatus(), m);
      }
      if (Failed(st)) return st;
      const uint8_t slots = m[5];
      const uint16_t table_len = platform::GetBe16(m.data(), 6);
      const size_t at = 8 + static_cast<size_t>(slot) * 4;
      // The slot's entry must lie inside both the reply and the table the drive reported.
      q->data[10] = slot < slots && at + 4 <= m.size() && at + 4 <= 8u + table_len ? (m[at] >> 7) & 1 : 0;
      platform::Put16(q->data, 12, slots);
      return 0;
    }
    case -1: q->data[10] = 1; return 0;
    case -3: q->data[10] = 0; return 0;
    default: return 0x4F9A;
  }
}

}  // namespace devices
