// SRB outcomes and NT statuses as device statuses.
#include "devices/driver/transport_status.h"

#include <algorithm>

namespace devices {

// Reduces request outcomes to device statuses without keeping any state. JudgeSrb settles valid
// sense, success, data underrun or overrun and CHECK CONDITION itself; what remains goes through
// NtStatusOfSrb and then the table in MapNtStatus. Later steps in JudgeSrb may still replace that
// first verdict.
DevStatus MapNtStatus(uint8_t origin, uint32_t nt, uint32_t* extended) {
  struct Row {
    uint32_t nt;
    uint8_t qualifier;
    uint8_t code;
  };
  static constexpr Row kRows[] = {
      {0xC0000001, 0, kNotReady},       {0xC000007F, 0, kEndOfMedia},   {0x8000001E, 1, kEndOfMedia},
      {0xC0000014, 0, kInvalidMedia},   {0xC0000176, 1, kInvalidMedia}, {0xC0000015, 0, kSeekError},
      {0x80000011, 0, kDriveUnavailable}, {0xC0000017, 0, kOutOfResource}, {0xC000009A, 1, kOutOfResource},
      {0xC0000240, 0, kAborted},        {0xC0000178, 1, kNoMedia},      {0xC0000013, 2, kNoMedia},
      {0x8000001D, 0, kCtlrError},      {0xC00000A2, 0, kWriteProtect}, {0xC00000A3, 0, kNotReady},
      {0xC0000034, 0, kNoDrive},        {0xC0000185, 1, kTimeout},      {0xC0000023, 1, kDataCommError},
  };
  for (const auto& r : kRows)
    if (r.nt == nt) return MakeStatus(origin, r.qualifier, r.code);
  // Written only when no row matches, so a caller must preset it; 0xC0000120 leaves 0x0120 here.
  if (extended) *extended = nt & 0xFFFF;
  return MakeStatus(origin, 3, kDriveCommError);
}

uint32_t NtStatusOfSrb(uint8_t srb) {
  switch (srb & 0x3F) {
    case 0x01: return 0x00000000;
    case 0x02: return 0xC0000120;  // cancelled
    case 0x08: case 0x0A: return 0xC000000E;  // no such device
    // The table has no row for this value, so a timed-out request ends as kDriveCommError, whereas
    // the default below maps to kTimeout.
    case 0x09: return 0xC00000B5;  // timeout
    case 0x06: return 0xC0000010;  // invalid device request
    case 0x0E: return 0xC000020C;  // bus reset
    case 0x12: return 0x00000000;
    default: return 0xC0000185;    // device I/O error
  }
}

TransportResult JudgeSrb(const SrbOutcome& o, bool cdrom_class, const std::function<void()>& unit_attention) {
  TransportResult r;
  r.scsi_status = o.scsi_status;
  std::copy_n(o.sense.begin(), std::min<size_t>(o.sense.size(), sizeof r.sense), r.sense);
  const uint8_t code = o.srb_status & 0x3F;
  const bool sense_valid = (o.srb_status & 0x80) != 0;
  // Valid sense clears the status even if the request failed, but a SCSI status of 2 still turns
  // it into kDriveError with qualifier 1 at the end.
  if (sense_valid || (code == 0x01 && o.scsi_status == 0)) {
    r.status = 0;
  } else if (code == 0x12) {
    r.status = MakeStatus(kOriginSense, 2, kCtlrError);  // data underrun or overrun: 0x238B
  } else if (o.scsi_status == 2) {
    // CHECK CONDITION without sense: the command layer asks for it.
    r.status = MakeStatus(kOriginTransport, 3, kDriveError);
    // Leaves early because the final check would overwrite qualifier 3 with 1.
    return r;
  } else {
    r.status = MapNtStatus(kOriginTransport, NtStatusOfSrb(o.srb_status));
  }
  // Unit attention with code 0x28 reports a possible medium change; byte 12 exists only from 13
  // sense bytes up.
  if (o.scsi_status == 2 && cdrom_class && o.sense.size() > 12 && o.sense[2] == 6 && o.sense[12] == 0x28 &&
      unit_attention)
    unit_attention();
  if (CodeOf(r.status) == kNotReady) {
    r.status = MakeStatus(kOriginTransport, 1, kDriveError);
    r.scsi_status = 8;
  } else if (CodeOf(r.status) == kDriveCommError && o.data_length > 4096) {
    // A communication error on a 4096-byte transfer keeps its code; one byte more and it is
    // reported as a buffer problem.
    r.status = MakeStatus(kOriginTransport, 1, kNoDmaBuffer);
  }
  const uint8_t s = r.scsi_status;
  if (s != 0 && s != 4 && s != 0x10 && s != 0x14) r.status = MakeStatus(kOriginTransport, 1, kDriveError);
  return r;
}

}  // namespace devices
