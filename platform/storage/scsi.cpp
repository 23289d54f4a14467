// The request path shared by every SCSI target, and fixed-format sense data.
#include "platform/storage/scsi.h"

#include <algorithm>
#include <cstring>

#include "platform/core/bytes.h"

namespace platform::storage {

// Takes a SCSI request from validation to completed out fields: Execute resets those fields, turns
// malformed requests away before the target's Run sees them, and passes the returned Outcome to
// CompleteRequest, which derives the SRB status. Sense data travels as bytes along the way:
// Outcome::Check encodes a Sense into the outcome, CompleteRequest copies what fits to the caller,
// and Decode turns such bytes back into fields. Two helpers work from raw bytes alone, one sizing
// a CDB by its opcode and one finding where mode pages stop.
std::array<uint8_t, kFixedSenseLength> Sense::Encode() const {
  std::array<uint8_t, kFixedSenseLength> b{};
  b[0] = static_cast<uint8_t>(0x70 | (info_valid ? 0x80 : 0));
  b[2] = static_cast<uint8_t>((key & 0x0F) | (filemark ? 0x80 : 0) | (eom ? 0x40 : 0) |
                              (ili ? 0x20 : 0));
  PutBe32(b.data(), 3, info);
  // Counts the bytes that follow byte 7: 18 - 8 = 10.
  b[7] = kFixedSenseLength - 8;  // additional sense length
  b[12] = asc;
  b[13] = ascq;
  if (sksv) {
    b[15] = 0x80;
    PutBe16(b.data(), 16, progress);
  }
  return b;
}

Sense Sense::Decode(std::span<const uint8_t> bytes) {
  Sense s;
  // Bytes 0 to 2 are read unconditionally below, so shorter input gives a default Sense; each
  // later field is filled only if its bytes are present.
  if (bytes.size() < 3) return s;
  s.info_valid = (bytes[0] & 0x80) != 0;
  s.key = bytes[2] & 0x0F;
  s.filemark = (bytes[2] & 0x80) != 0;
  s.eom = (bytes[2] & 0x40) != 0;
  s.ili = (bytes[2] & 0x20) != 0;
  if (bytes.size() >= 7) s.info = GetBe32(bytes.data(), 3);
  if (bytes.size() >= 14) {
    s.asc = bytes[12];
    s.ascq = bytes[13];
  }
  if (bytes.size() >= 18 && (bytes[15] & 0x80)) {
    s.sksv = true;
    s.progress = GetBe16(bytes.data(), 16);
  }
  return s;
}

Sense MakeSense(uint8_t key, uint8_t asc, uint8_t ascq) {
  Sense s;
  s.key = key;
  s.asc = asc;
  s.ascq = ascq;
  return s;
}

Outcome CheckOutcome(uint8_t key, uint8_t asc, uint8_t ascq) {
  return Outcome::Check(MakeSense(key, asc, ascq));
}

Outcome InvalidField() { return CheckOutcome(sense_key::kIllegalRequest, 0x24, 0x00); }
Outcome InvalidParameter() { return CheckOutcome(sense_key::kIllegalRequest, 0x26, 0x00); }

Outcome Outcome::Check(const Sense& s, uint32_t transferred) {
  Outcome o;
  o.status = scsi_status::kCheckCondition;
  o.transferred = transferred;
  auto bytes = s.Encode();
  std::memcpy(o.sense.data(), bytes.data(), bytes.size());
  o.sense_length = static_cast<uint8_t>(bytes.size());
  return o;
}

size_t ModePagesEnd(std::span<const uint8_t> list, size_t pos, size_t length) {
  length = std::min(length, list.size());
  auto zero = [](uint8_t b) { return b == 0; };
  // With a page at 4 whose length byte is 6, the step is 8 and the next page starts at 12; if the
  // rest is zero, 12 is returned. The break below keeps the step from reading a length byte past
  // the end.
  for (size_t p = pos; p < length; p += list[p + 1] + 2u) {
    if (std::all_of(list.begin() + p, list.begin() + length, zero)) return p;
    if (p + 2 > length) break;
  }
  return length;
}

uint8_t CdbLengthOf(uint8_t opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 0;
  }
}

void CompleteRequest(ScsiRequest& r, const Outcome& o) {
  r.sense_length = 0;
  // Capping at the requested length keeps Residual, an unsigned subtraction, from wrapping.
  r.transferred = std::min(o.transferred, r.transfer_length);
  if (o.transport_failure != 0) {
    r.scsi_status = scsi_status::kGood;
    r.transferred = 0;
    r.srb_status = o.transport_failure;
    return;
  }
  r.scsi_status = o.status;
  if (o.status == scsi_status::kCheckCondition) {
    // A null sense buffer counts as capacity 0, so the status is then kError without
    // kAutosenseValid.
    uint8_t n = std::min<uint8_t>(o.sense_length, r.sense != nullptr ? r.sense_capacity : 0);
    if (n > 0) {
      std::memcpy(r.sense, o.sense.data(), n);
      r.sense_length = n;
    }
    r.srb_status = static_cast<uint8_t>(srb_status::kError |
                                        (n > 0 ? srb_status::kAutosenseValid : 0));
    return;
  }
  if (o.status == scsi_status::kGood || o.status == scsi_status::kConditionMet) {
    r.srb_status = r.transferred < r.transfer_length ? srb_status::kDataOverrun
                                                      : srb_status::kSuccess;
    return;
  }
  r.srb_status = srb_status::kError;
}

void ScsiTarget::Execute(ScsiRequest& r) {
  r.scsi_status = scsi_status::kGood;
  r.sense_length = 0;
  r.transferred = 0;
  bool bad = r.cdb_length == 0 || r.cdb_length > kMaxCdb;
  if (!bad) {
    uint8_t want = CdbLengthOf(r.cdb[0]);
    // A CDB may be longer than its opcode group needs but not shorter; groups 3, 6 and 7 give 0
    // and set no minimum.
    if (want != 0 && r.cdb_length < want) bad = true;
  }
  if (r.direction == DataDirection::kNone) {
    if (r.transfer_length != 0) bad = true;
  } else if (r.transfer_length != 0 && r.data == nullptr) {
    bad = true;
  }
  if (bad) {
    r.srb_status = srb_status::kInvalidRequest;
    return;
  }
  std::span<uint8_t> data;
  if (r.direction != DataDirection::kNone && r.transfer_length != 0) {
    data = std::span<uint8_t>(r.data, r.transfer_length);
  }
  Outcome o = Run(std::span<const uint8_t>(r.cdb.data(), r.cdb_length), r.direction, data,
                  r.timeout_seconds);
  CompleteRequest(r, o);
}

}  // namespace platform::storage
