// The SCSI request as the storage stack carries it, and the target interface that every drive
// behind the stack implements: the emulated recorders, the emulated tape drive and the real-drive
// transport (Linux SCSI generic). The kernel stand-in wraps this in its SCSI request blocks; this
// header knows nothing of it.
//
// A request carries its command descriptor block, the data phase (direction, buffer, length) and
// a buffer for automatic sense. The target fills the out fields: the SCSI status byte, the bytes
// actually moved, the sense bytes it returned, and an SRB-style status that sums them up the way a
// port driver does (success, error with auto-sense valid, data underrun/overrun, no device...).
//
// Every target shares one request path (ScsiTarget::Execute): it checks the request, runs the
// target's command and completes the out fields in one place, so the emulator and the real-drive
// transport report outcomes identically.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace platform::storage {

enum class DataDirection : uint8_t { kNone = 0, kIn = 1, kOut = 2 };

// SCSI status byte values.
namespace scsi_status {
inline constexpr uint8_t kGood = 0x00;
inline constexpr uint8_t kCheckCondition = 0x02;
inline constexpr uint8_t kConditionMet = 0x04;
inline constexpr uint8_t kBusy = 0x08;
inline constexpr uint8_t kReservationConflict = 0x18;
}  // namespace scsi_status

// SRB status values, as the storage stack reports them to the class driver above it.
namespace srb_status {
inline constexpr uint8_t kPending = 0x00;
inline constexpr uint8_t kSuccess = 0x01;
inline constexpr uint8_t kAborted = 0x02;
inline constexpr uint8_t kError = 0x04;
inline constexpr uint8_t kInvalidRequest = 0x06;
inline constexpr uint8_t kNoDevice = 0x08;
inline constexpr uint8_t kTimeout = 0x09;
inline constexpr uint8_t kSelectionTimeout = 0x0A;
inline constexpr uint8_t kBusReset = 0x0E;
inline constexpr uint8_t kDataOverrun = 0x12;  // also reported for an underrun
// Flag bits OR-ed into the status.
inline constexpr uint8_t kQueueFrozen = 0x40;
inline constexpr uint8_t kAutosenseValid = 0x80;
inline constexpr uint8_t Code(uint8_t s) { return s & 0x3F; }
}  // namespace srb_status

// Sense keys of fixed-format sense data.
namespace sense_key {
inline constexpr uint8_t kNoSense = 0x0;
inline constexpr uint8_t kRecoveredError = 0x1;
inline constexpr uint8_t kNotReady = 0x2;
inline constexpr uint8_t kMediumError = 0x3;
inline constexpr uint8_t kHardwareError = 0x4;
inline constexpr uint8_t kIllegalRequest = 0x5;
inline constexpr uint8_t kUnitAttention = 0x6;
inline constexpr uint8_t kDataProtect = 0x7;
inline constexpr uint8_t kBlankCheck = 0x8;
inline constexpr uint8_t kAbortedCommand = 0xB;
inline constexpr uint8_t kVolumeOverflow = 0xD;
}  // namespace sense_key

inline constexpr size_t kMaxCdb = 16;
inline constexpr size_t kFixedSenseLength = 18;  // what our targets return
inline constexpr size_t kMaxSense = 32;

struct ScsiRequest {
  // In.
  std::array<uint8_t, kMaxCdb> cdb{};
  uint8_t cdb_length = 0;
  DataDirection direction = DataDirection::kNone;
  uint8_t* data = nullptr;
  uint32_t transfer_length = 0;  // bytes the data buffer holds for this phase
  uint8_t* sense = nullptr;      // auto-sense buffer (may be null)
  uint8_t sense_capacity = 0;    // its size in bytes
  uint32_t timeout_seconds = 0;  // for real drives; 0 takes the transport's default

  // Out.
  uint8_t scsi_status = scsi_status::kGood;
  uint8_t srb_status = srb_status::kPending;
  uint8_t sense_length = 0;  // sense bytes returned into `sense`
  uint32_t transferred = 0;  // data bytes actually moved

  uint32_t Residual() const { return transfer_length - transferred; }
  uint8_t Opcode() const { return cdb[0]; }
};

// Fixed-format sense data (the 18-byte form).
struct Sense {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  bool info_valid = false;
  uint32_t info = 0;
  bool filemark = false, eom = false, ili = false;
  bool sksv = false;        // sense-key specific bytes valid (progress indication)
  uint16_t progress = 0;    // 0..65535 of an operation in progress

  std::array<uint8_t, kFixedSenseLength> Encode() const;
  static Sense Decode(std::span<const uint8_t> bytes);
};

// The outcome of one command inside a target, before the shared path completes the request.
struct Outcome {
  uint8_t status = scsi_status::kGood;
  uint32_t transferred = 0;
  std::array<uint8_t, kMaxSense> sense{};
  uint8_t sense_length = 0;
  // A transport-level failure (no device, selection time-out...): when not 0 it is the SRB status
  // and the SCSI status means nothing.
  uint8_t transport_failure = 0;

  static Outcome Good(uint32_t transferred = 0) {
    Outcome o;
    o.transferred = transferred;
    return o;
  }
  static Outcome Check(const Sense& s, uint32_t transferred = 0);
  static Outcome Status(uint8_t status) {
    Outcome o;
    o.status = status;
    return o;
  }
};

class ScsiTarget {
 public:
  virtual ~ScsiTarget() = default;

  // Runs one request to completion and fills its out fields. A malformed request (no CDB, a
  // data phase without a buffer) completes with kInvalidRequest and reaches no drive.
  void Execute(ScsiRequest& request);

  // A one-line description for logs ("emulated cdrw recorder at X: disc.img").
  virtual std::string Describe() const = 0;

 protected:
  // Runs the command. `data` is the request's buffer (empty without a data phase).
  virtual Outcome Run(std::span<const uint8_t> cdb, DataDirection direction,
                      std::span<uint8_t> data, uint32_t timeout_seconds) = 0;
};

// Sense data with just a key and its additional sense code and qualifier.
Sense MakeSense(uint8_t key, uint8_t asc, uint8_t ascq);
// A CHECK CONDITION outcome with that sense.
Outcome CheckOutcome(uint8_t key, uint8_t asc, uint8_t ascq);
// The ILLEGAL REQUEST answers both drive kinds give: invalid field in CDB (24/00) and invalid
// field in the parameter list (26/00).
Outcome InvalidField();
Outcome InvalidParameter();

// Completes the request's out fields from an outcome: copies the sense (as much as the buffer
// holds), sets the SCSI status and the bytes moved, and derives the SRB status.
void CompleteRequest(ScsiRequest& request, const Outcome& outcome);

// The end of the mode pages in a MODE SELECT parameter list of `length` bytes whose pages begin at
// `pos`: zero bytes where a page would begin (a list padded to an even length) end the list.
size_t ModePagesEnd(std::span<const uint8_t> list, size_t pos, size_t length);

// CDB length of an opcode by its group code (6, 10, 12 or 16; 0 for vendor groups 6 and 7).
uint8_t CdbLengthOf(uint8_t opcode);

}  // namespace platform::storage
