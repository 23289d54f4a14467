// The I/O supervisor (IOS) of the Windows 9x stand-in: one device control block (DCB) per
// drive, each with its chain of calldown routines whose lowest entry is IOS's own port driver
// over the drive's SCSI target; the layers that registered with a driver registration packet
// (DRP) and receive IOS's asynchronous events; requests as an IOS packet (IOP) holding the I/O
// request (IOR), passed down the calldown chain and completed up the IOP's callback stack.
//
//   Registration  IosRegister(DRP): IOS fills the layer's initialisation linkage block (ILB)
//                 with its service routine, answers in the packet, sends AEP_CONFIG_DCB for each
//                 DCB and then AEP_BOOT_COMPLETE.
//   Services      through the ILB: get first/next DCB (8), insert calldown (5).
//   Requests      IosSendRequest: the IOP goes to the top of the DCB's chain; every routine either
//                 completes it (NextCallback) or pushes a callback and passes it on
//                 (PushCallback, NextCalldown). The port driver completes in the caller's thread.
//   System        IosPollMedia sends the system's media check to every CD drive; IosAddDcb,
//                 IosRemoveDcb, IosLockDcb and IosQueryCdSpindown deliver the matching events;
//                 CONFIGMG's device-node values are kept per DCB.
//
// Locking: IOS's tables have their own lock, never held while a layer's routine runs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/storage/scsi.h"

namespace platform::vmm::ios {

// ---- Numbers IOS and its layers share -------------------------------------------------------

// IOR functions.
inline constexpr uint16_t IOR_READ = 0x00;
inline constexpr uint16_t IOR_WRITE = 0x01;
inline constexpr uint16_t IOR_VERIFY = 0x02;
inline constexpr uint16_t IOR_CANCEL = 0x03;
inline constexpr uint16_t IOR_WRITEV = 0x04;
inline constexpr uint16_t IOR_MEDIA_CHECK = 0x05;
inline constexpr uint16_t IOR_MEDIA_CHECK_RESET = 0x06;
inline constexpr uint16_t IOR_LOAD_MEDIA = 0x07;
inline constexpr uint16_t IOR_EJECT_MEDIA = 0x08;
inline constexpr uint16_t IOR_LOCK_MEDIA = 0x09;
inline constexpr uint16_t IOR_UNLOCK_MEDIA = 0x0A;
inline constexpr uint16_t IOR_REQUEST_SENSE = 0x0B;
inline constexpr uint16_t IOR_COMPUTE_GEOM = 0x0C;
inline constexpr uint16_t IOR_GEN_IOCTL = 0x0D;
inline constexpr uint16_t IOR_FORMAT = 0x0E;
inline constexpr uint16_t IOR_SCSI_PASS_THROUGH = 0x0F;
inline constexpr uint16_t IOR_CLEAR_QUEUE = 0x10;
inline constexpr uint16_t IOR_DOS_RESET = 0x11;
inline constexpr uint16_t IOR_SCSI_REQUEST = 0x12;
inline constexpr uint16_t IOR_SET_WRITE_STATUS = 0x13;
inline constexpr uint16_t IOR_RESTART_QUEUE = 0x14;
inline constexpr uint16_t IOR_ABORT_QUEUE = 0x15;
inline constexpr uint16_t IOR_SPIN_DOWN = 0x16;
inline constexpr uint16_t IOR_SPIN_UP = 0x17;
// The function's IOS name ("READ", "MEDIA_CHECK_RESET"...), "???" for others.
const char* IorFunctionName(uint16_t function);

// IOR statuses.
inline constexpr uint16_t IORS_SUCCESS = 0x00;
inline constexpr uint16_t IORS_SUCCESS_WITH_RETRY = 0x01;
inline constexpr uint16_t IORS_SUCCESS_WITH_ECC = 0x02;
inline constexpr uint16_t IORS_INVALID_SECTOR = 0x10;
inline constexpr uint16_t IORS_CANCELED = 0x11;
inline constexpr uint16_t IORS_CMD_IN_PROGRESS = 0x12;
inline constexpr uint16_t IORS_INVALID_CMD_PTR = 0x13;
inline constexpr uint16_t IORS_MEDIA_ERROR = 0x14;
inline constexpr uint16_t IORS_DEVICE_ERROR = 0x15;
inline constexpr uint16_t IORS_INVALID_COMMAND = 0x16;
inline constexpr uint16_t IORS_NO_DEVICE = 0x17;
inline constexpr uint16_t IORS_NO_MEDIA = 0x18;
inline constexpr uint16_t IORS_UNCERTAIN_MEDIA = 0x19;
inline constexpr uint16_t IORS_UNREC_ERROR = 0x1A;
inline constexpr uint16_t IORS_HW_FAILURE = 0x1B;
inline constexpr uint16_t IORS_UNFORMATTED_MEDIA = 0x1C;
inline constexpr uint16_t IORS_MEMORY_ERROR = 0x1D;
inline constexpr uint16_t IORS_TIME_OUT = 0x1E;
inline constexpr uint16_t IORS_WRITE_PROTECT = 0x1F;
inline constexpr uint16_t IORS_NOT_READY = 0x20;
inline constexpr uint16_t IORS_BUSY = 0x21;
// The status's IOS name ("SUCCESS", "NO_MEDIA"...), "???" for others.
const char* IorStatusName(uint16_t status);

// DCB device types.
inline constexpr uint8_t DCB_TYPE_DISK = 0x00;
inline constexpr uint8_t DCB_TYPE_WORM = 0x04;
inline constexpr uint8_t DCB_TYPE_CDROM = 0x05;
inline constexpr uint8_t DCB_TYPE_OPTICAL_MEMORY = 0x07;
inline constexpr uint8_t DCB_TYPE_ALL = 0xFF;  // the DCB walk's "any type"

inline constexpr uint8_t kNoDriveLetter = 0xFF;

// Asynchronous events.
inline constexpr uint16_t AEP_INITIALIZE = 0;
inline constexpr uint16_t AEP_BOOT_COMPLETE = 2;
inline constexpr uint16_t AEP_CONFIG_DCB = 3;
inline constexpr uint16_t AEP_UNCONFIG_DCB = 4;
inline constexpr uint16_t AEP_DCB_LOCK = 16;
inline constexpr uint16_t AEP_CREATE_VRP = 18;
inline constexpr uint16_t AEP_DESTROY_VRP = 19;
inline constexpr uint16_t AEP_QUERY_CD_SPINDOWN = 27;

inline constexpr uint16_t AEP_SUCCESS = 0;
inline constexpr uint16_t AEP_FAILURE = 1;

// ILB service requests.
inline constexpr uint16_t ISP_INSERT_CALLDOWN = 5;
inline constexpr uint16_t ISP_GET_FRST_NXT_DCB = 8;

// Load group of IOS's port driver, the lowest entry of every chain.
inline constexpr uint8_t kPortDriverLoadGroup = 0x16;

// Volume request parameters' event flag: the medium changed, so the file system remounts.
inline constexpr uint32_t kVrpMediaChanged = 0x1;

// ---- Requests ---------------------------------------------------------------------------------

// The SCSI request block of IOR_SCSI_PASS_THROUGH and IOR_SCSI_REQUEST.
struct Srb {
  std::array<uint8_t, 16> cdb{};
  uint8_t cdb_length = 0;
  storage::DataDirection direction = storage::DataDirection::kNone;
  uint8_t* data = nullptr;
  uint32_t data_length = 0;
  uint8_t scsi_status = 0;        // out
  bool sense_valid = false;       // out
  std::array<uint8_t, 18> sense{};  // out
};

struct Ior {
  uint16_t function = IOR_READ;
  uint16_t status = IORS_SUCCESS;
  uint8_t drive = 0;          // the drive the request is for: 0 is A
  uint32_t start = 0;         // first sector of a READ, WRITE or VERIFY
  uint32_t count = 0;         // sectors
  uint8_t* buffer = nullptr;  // count x 2048 bytes
  Srb* srb = nullptr;         // SCSI requests
  uint32_t total_sectors = 0; // COMPUTE_GEOM's answer
};

struct Iop;
struct Dcb;
// A calldown routine: completes the IOP (NextCallback) or passes it on (NextCalldown).
using CalldownRoutine = void (*)(Iop* iop);
// A callback of the IOP's stack: runs when the request comes back up through it.
using CallbackRoutine = void (*)(Iop* iop);

struct Iop {
  Ior ior;
  Dcb* dcb = nullptr;
  uint32_t calldown = 0;  // index of the chain entry the request is at
  struct Callback {
    CallbackRoutine routine;
    uintptr_t reference;
  };
  std::vector<Callback> callbacks;  // the top entry runs first
  uintptr_t reference = 0;          // the reference data of the callback running now
};

// Passes the request to the next routine down the chain.
void NextCalldown(Iop* iop);
// Pushes a completion routine with its reference data.
void PushCallback(Iop* iop, CallbackRoutine routine, uintptr_t reference);
// Completes the request into the next callback up (the last one is IOS's own).
void NextCallback(Iop* iop);

// Sends one request to the DCB's chain and waits for its completion: the final IOR status.
uint16_t IosSendRequest(uint32_t dcb, Ior& ior);

// ---- DCBs -------------------------------------------------------------------------------------

struct Dcb {
  uint32_t id = 0;                       // handle of the DCB (never 0)
  uint8_t device_type = DCB_TYPE_CDROM;
  uint8_t drive_letter = kNoDriveLetter; // 0 is A
  uint32_t next_logical = 0;             // the next logical DCB of the drive, 0 for none
  uint32_t demand_flags = 0;
  uint32_t devnode = 0;
  std::atomic<uint32_t> vrp_event_flags{0};  // the volume request parameters' event flags
  storage::ScsiTarget* target = nullptr;
};

// A new DCB for a drive (its letter 'A'..'Z', 0 for none); AEP_CONFIG_DCB goes to every layer.
// The DCB's id.
uint32_t IosAddDcb(storage::ScsiTarget* target, char letter, uint8_t device_type = DCB_TYPE_CDROM);
// The DCB goes: AEP_UNCONFIG_DCB to every layer first.
void IosRemoveDcb(uint32_t dcb);
// AEP_DCB_LOCK to every layer (the system locks the drive for its own use).
void IosLockDcb(uint32_t dcb);
// The DCB, or null. The pointer stays valid until the DCB is removed.
Dcb* IosFindDcb(uint32_t dcb);
// The DCB of drive `drive` (0 is A), 0 for none.
uint32_t IosDcbOfDrive(uint8_t drive);
// IFSMgr's look before it uses the volume of drive `drive`: true, and the bit cleared, when the
// volume request parameters of its DCB show a media change.
bool IosTakeMediaChanged(uint8_t drive);
// The system's media poll: IOR_MEDIA_CHECK_RESET to every CD-ROM, write-once and optical DCB.
void IosPollMedia();
// AEP_QUERY_CD_SPINDOWN to every layer: false when one of them refused the spin-down.
bool IosQueryCdSpindown();
// The calldown routines of a DCB's chain, top first (the port driver last).
std::vector<CalldownRoutine> IosCalldownChain(uint32_t dcb);
// Forgets every DCB and every registered layer (system end).
void IosReset();

// CONFIGMG's device-node values: binary values by name.
void ConfigMgSetValue(uint32_t devnode, const std::string& name, const std::vector<uint8_t>& value);
// False when the device node has no such value.
bool ConfigMgReadValue(uint32_t devnode, const std::string& name, std::vector<uint8_t>* value);

// ---- Layer registration -----------------------------------------------------------------------

// The ILB service packet.
struct Isp {
  uint16_t function = 0;
  uint16_t result = 0;        // 0 success
  uint32_t dcb = 0;           // get first/next: in the previous DCB (0 first), out the next
  uint8_t device_type = DCB_TYPE_ALL;
  CalldownRoutine routine = nullptr;  // insert calldown
  uintptr_t ddb = 0;
  uint32_t expansion_length = 0;
  uint32_t demand_flags = 0;
  uint8_t load_group = 0;
};
using IlbServiceRoutine = void (*)(Isp* isp);

// The initialisation linkage block a layer owns and IOS fills.
struct Ilb {
  IlbServiceRoutine service = nullptr;
};

// The asynchronous event packet (16 bytes): 0 function (16-bit), 2 result (16-bit), 4 DCB
// (32-bit, events of one DCB), 12 a word of the event (the spin-down answer).
inline constexpr size_t kAepSize = 16;
inline constexpr size_t kAepFunction = 0;
inline constexpr size_t kAepResult = 2;
inline constexpr size_t kAepDcb = 4;
inline constexpr size_t kAepWord = 12;
using AsyncEventRoutine = void (*)(uint8_t* aep);

// The driver registration packet (56 bytes).
inline constexpr size_t kDrpSize = 56;
inline constexpr size_t kDrpEyeCatcher = 0;
inline constexpr size_t kDrpLoadGroup = 8;
inline constexpr size_t kDrpAer = 12;        // handle of an AsyncEventRoutine holder
inline constexpr size_t kDrpIlb = 16;        // handle of the layer's Ilb
inline constexpr size_t kDrpName = 20;
inline constexpr size_t kDrpRevision = 36;
inline constexpr size_t kDrpFeatureCode = 37;
inline constexpr size_t kDrpInterface = 41;
inline constexpr size_t kDrpBusType = 43;
inline constexpr size_t kDrpResult = 44;
inline constexpr size_t kDrpReference = 46;
inline constexpr size_t kDrpReserved = 50;

// What a DRP's event-routine handle resolves to.
struct AerHolder {
  AsyncEventRoutine routine;
};

inline constexpr uint16_t kDrpRegistered = 1;
inline constexpr uint16_t kDrpRefused = 2;

// IOS_Register: a packet without a resolvable event routine or ILB is refused (result 2 in the
// packet); else IOS fills the ILB, answers 1 and sends the start events. The packet's result.
uint16_t IosRegister(uint8_t* drp);

}  // namespace platform::vmm::ios
