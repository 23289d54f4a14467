// Transport onto the storage stand-in's SCSI targets.
#include "devices/driver/target_transport.h"

#include "devices/driver/transport_status.h"

namespace devices {

using platform::storage::DataDirection;
using platform::storage::ScsiRequest;

// Turns command blocks into storage requests for a fixed list of units and passes each raw outcome
// to JudgeSrb for a verdict. Enumeration and claiming share one cursor, index_: FirstDevice
// rewinds it, NextDevice moves it past the unit it reports, and Open walks the same pair until the
// identity matches. Execute needs a prior successful Open, while DrivePath follows current_, which
// enumeration sets and Close leaves alone.
DevStatus TargetTransport::Start() { return 0; }

void TargetTransport::Stop() {
  Close();
  current_ = nullptr;
}

TransportResult TargetTransport::Send(const Unit& u, const Cdb& c, std::span<uint8_t> data) {
  // Refused before the target sees it: with the default limit, 131072 bytes pass and 131073 do
  // not.
  if (data.size() > u.max_transfer) return {MakeStatus(kOriginTransport, 1, kNoDmaBuffer)};
  ScsiRequest r;
  std::copy_n(c.b.begin(), c.len, r.cdb.begin());
  r.cdb_length = c.len;
  r.direction = c.dir == DataDir::kIn ? DataDirection::kIn
                : c.dir == DataDir::kOut ? DataDirection::kOut
                                         : DataDirection::kNone;
  if (data.empty()) r.direction = DataDirection::kNone;
  r.data = data.empty() ? nullptr : data.data();
  r.transfer_length = static_cast<uint32_t>(data.size());
  uint8_t sense[26] = {};
  r.sense = sense;
  r.sense_capacity = sizeof sense;
  u.target->Execute(r);
  SrbOutcome o{r.srb_status, r.scsi_status, std::span<const uint8_t>(sense, r.sense_length),
               static_cast<uint32_t>(data.size())};
  return JudgeSrb(o, cdrom_, [this] { ++unit_attentions_; });
}

DevStatus TargetTransport::FirstDevice(DeviceIdentity* out) {
  index_ = 0;
  return NextDevice(out);
}

DevStatus TargetTransport::NextDevice(DeviceIdentity* out) {
  while (index_ < units_.size()) {
    const Unit& u = units_[index_++];
    if (!u.target) continue;
    std::vector<uint8_t> buf(36);
    TransportResult r = Send(u, cdb::Inquiry(), buf);
    // A reply shorter than 36 bytes is judged an underrun, which comes back as kCtlrError, so such
    // a unit is still listed; the zero-filled buffer covers the missing tail.
    if (Failed(r.status) && CodeOf(r.status) != kCtlrError) continue;
    InquiryReply q = ParseInquiry(buf);
    *out = DeviceIdentity{};
    out->port = 0;
    out->path = 0;
    out->target = u.target_id;
    out->lun = 0;
    out->peripheral_type = q.peripheral_type;
    out->vendor = q.vendor;
    out->product = q.product;
    out->revision = q.revision;
    out->removable_and_version = q.removable_and_version();
    current_ = &u;
    return 0;
  }
  return 0x1C95;
}

DevStatus TargetTransport::Open(const std::string& vendor, const std::string& product, uint8_t target) {
  Close();
  DeviceIdentity d;
  for (DevStatus st = FirstDevice(&d); !Failed(st); st = NextDevice(&d)) {
    if (d.vendor == vendor && d.product == product && d.target == target) {
      // NextDevice has already stepped past the match: a hit on units_[2] leaves index_ at 3.
      claimed_ = &units_[index_ - 1];
      claimed_index_ = static_cast<int>(index_ - 1);
      cdrom_ = d.peripheral_type == 5;
      return 0;
    }
  }
  current_ = nullptr;
  return 0x4195;
}

void TargetTransport::Close() {
  claimed_ = nullptr;
  claimed_index_ = -1;
}

DevStatus TargetTransport::DrivePath(uint16_t index, uint8_t peripheral_type, std::string* out) {
  out->clear();
  if (peripheral_type == 1 || !current_ || current_->letter == 0) return 0;
  if ((peripheral_type == 4 || peripheral_type == 5) && index != 0) return 0;
  if (index == 0) *out = std::string(1, current_->letter) + ":\\";
  return 0;
}

void TargetTransport::Remove(size_t index) {
  // The entry is emptied, not erased, so claimed_, current_ and the indices of later units stay
  // valid.
  if (index < units_.size()) units_[index].target = nullptr;
}

TransportResult TargetTransport::Execute(const Cdb& c, std::span<uint8_t> data) {
  if (!claimed_) return {MakeStatus(kOriginTransport, 0, kNoDrive)};
  // The claim outlives the removal of its unit, so this case gets its own status, distinct from
  // having no claim.
  if (!claimed_->target) return {0x2115};
  return Send(*claimed_, c, data);
}

}  // namespace devices
