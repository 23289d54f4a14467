// The control protocol between the user-mode API and the host's control device "\\.\VYNWIFS":
// the two device-control codes, the interface version, the command codes and the small code
// sets that travel inside requests. The laid-out records are in api_request.h and records.h.
#pragma once

#include <cstdint>

namespace host::control {

inline constexpr const char kControlDeviceName[] = "\\\\.\\VYNWIFS";

// Device type 0x42, functions 0x800 and 0x801, buffered, any access.
inline constexpr uint32_t IOCTL_API_VERSION = 0x00422000;
inline constexpr uint32_t IOCTL_API_REQUEST = 0x00422004;

// What a device-control code asks of the control device: device type 0x42, access and method 0,
// function 0x800 (version) or 0x801 (request); every other code is refused.
enum class ControlCodeKind { kVersion, kRequest, kInvalid };
constexpr ControlCodeKind ClassifyControlCode(uint32_t code) {
  if (code == IOCTL_API_VERSION) return ControlCodeKind::kVersion;
  if (code == IOCTL_API_REQUEST) return ControlCodeKind::kRequest;
  return ControlCodeKind::kInvalid;
}

// The interface version the host reports and the only one the API accepts.
inline constexpr uint32_t kApiInterfaceVersion = 12;
// The version word every ApiRequest carries at byte 0.
inline constexpr uint16_t kApiRequestVersion = 3;

enum ApiCommand : uint16_t {
  CMD_GET_DRIVE_STATUS = 1,
  CMD_GET_FORMAT_NAME = 2,
  CMD_GET_FORMAT_CAPS = 3,
  CMD_START_OP = 4,
  CMD_GET_OP_STATUS = 5,
  CMD_ABORT_OP = 6,
  CMD_FREE_OP_HANDLE = 7,
  CMD_GET_USER_NOTIFICATION = 8,
  CMD_GET_MEDIA_STATS = 9,
  CMD_REGISTER_CALLBACK = 10,
  CMD_GET_CALLBACK = 11,
  CMD_CANCEL_CALLBACK = 12,
  CMD_GET_MEDIA_INFO = 13,
  CMD_SET_MEDIA_INFO = 14,
  CMD_WAIT_CALLBACK = 15,
  CMD_DISABLE_AUTO_MOUNT = 20,
  CMD_ENABLE_AUTO_MOUNT = 21,
  CMD_ABORT_AUTO_MOUNT = 22,
  CMD_DISABLE_AUTO_REWIND = 23,
  CMD_ENABLE_AUTO_REWIND = 24,
  CMD_DISABLE_AUTO_FLUSH = 25,
  CMD_ENABLE_AUTO_FLUSH = 26,
  CMD_GET_PROPERTY = 40,
  CMD_SET_PROPERTY = 41,
  CMD_GET_CONFIG_STRING = 42,
  CMD_SET_CONFIG_STRING = 43,
  CMD_GET_CONFIG_VALUE = 44,
  CMD_SET_CONFIG_VALUE = 45,
  CMD_GET_DRIVE_CAPS = 46,
  CMD_GET_MEDIA_METRICS = 60,
  CMD_GET_APPEND_ADDRESS = 61,
  CMD_FIND_FILEMARK = 62,
  CMD_DIRECT_QUERY = 63,
  CMD_DIRECT_READ = 64,
  CMD_DIRECT_WRITE = 65,
  CMD_GET_DRIVE_PROGRESS = 66,
  CMD_PNP_DEVICE = 67,
  CMD_START_OP_EX = 68,
  CMD_GET_FILE_SYSTEM_STATUS = 69,
};
inline constexpr uint16_t kFirstCommand = 1;
inline constexpr uint16_t kLastCommand = 69;

// True for the codes the host acts on (1 to 15, 20 to 26, 40 to 46, 60 to 69); the other codes
// from 1 to 69 are accepted and answered with Success 0.
constexpr bool IsActingCommand(uint16_t code) {
  return (code >= 1 && code <= 15) || (code >= 20 && code <= 26) || (code >= 40 && code <= 46) ||
         (code >= 60 && code <= 69);
}

enum AsyncOpType : uint16_t {
  OP_REENABLE = 1,
  OP_SHUTDOWN = 2,
  OP_MOUNT = 3,
  OP_UNMOUNT = 4,
  OP_REWIND = 5,
  OP_RETENSION = 6,
  OP_PREPAREFORWRITES = 7,
  OP_FLUSH = 8,
  OP_DISABLE = 9,
  OP_ENABLE = 10,
  OP_FIXTAPE = 11,
  OP_ENABLEWRITES = 12,
  OP_BGFORMATCLOSE = 13,
  OP_DRTDMON = 14,
  OP_DRTDMOFF = 15,
};

// Operation flags; the meaning of a bit depends on the operation type.
namespace opf {
// OP_MOUNT
inline constexpr uint16_t OPF_FORMAT = 0x1;
inline constexpr uint16_t OPF_FULL = 0x2;
inline constexpr uint16_t OPF_LOWDENSITY = 0x4;
inline constexpr uint16_t OPF_SOFTCOMP = 0x8;
inline constexpr uint16_t OPF_HARDCOMP = 0x10;
inline constexpr uint16_t OPF_CHECKSUMS = 0x20;
inline constexpr uint16_t OPF_NODIRPARTITION = 0x40;
inline constexpr uint16_t OPF_HIGHDENSITY = 0x400;
inline constexpr uint16_t OPF_FILTERCOMP = 0x800;
inline constexpr uint16_t OPF_BACKGROUND = 0x1000;
inline constexpr uint16_t OPF_NOFILTERS = 0x2000;
inline constexpr uint16_t OPF_EASYWRITE = 0x4000;
// OP_UNMOUNT
inline constexpr uint16_t OPF_EJECT = 0x1;
inline constexpr uint16_t OPF_CLOSESESSION = 0x4;
inline constexpr uint16_t OPF_FINALIZE = 0x8;
inline constexpr uint16_t OPF_NOEJECTREQUEST = 0x20;
// OP_REENABLE, OP_SHUTDOWN
inline constexpr uint16_t OPF_THISDRIVEONLY = 0x1;
// OP_FIXTAPE
inline constexpr uint16_t OPF_TWOPARTITIONS = 0x1;
}  // namespace opf

enum OpState : uint16_t { OPSTATE_QUEUED = 1, OPSTATE_RUNNING = 2, OPSTATE_DONE = 3 };

enum OpResult : int16_t {
  OPR_SUCCESS = 0,
  OPR_FAILURE = 1,
  OPR_NO_RESOURCES = 2,
  OPR_MEDIA_REMOVED = 3,
  OPR_MEDIA_FULL = 4,
  OPR_READ_FAILURE = 5,
  OPR_WRITE_FAILURE = 6,
  OPR_WRITE_PROTECTED = 7,
  OPR_ABORTED = 8,
  OPR_DISABLED = 9,
  OPR_MEDIA_DAMAGED = 10,
  OPR_MEDIA_STATE_CHANGED = 11,
  OPR_NAME_TOO_LONG = 12,
};

enum UserNotification : int16_t {
  NOTIFICATION_NONE = 0,
  LOWMEMORY = 1,
  UNEXPECTEDENDOFMEDIA = 2,
  WRITEFAILURE = 3,
  MEDIADAMAGED = 4,
  DMAFAILURE = 5,
  DRIVEREENABLED = 6,
  UNSUPPORTEDFORMAT = 7,
  MISSINGDIRECTORY = 8,
  NEWFORMATREADONLY = 9,
  WRITEBEHINDFAILURE = 10,
  RECOMMENDFORMAT = 12,
  BACKUPMEDIA = 14,
  BADWRITEATTEMPT = 15,
  NEWFORMATUNREADABLE = 16,
  LENGTHYMOUNTSTARTED = 17,
  RECOVERYMOUNTSTARTED = 18,
  BACKGROUNDFORMATSTARTED = 22,
  MEDIACHANGED = 23,
  INVALID_DATA = 24,
  WAITFORMOUNT = 25,
  RESCANPENDING = 26,
  REFRESHDRIVES = 27,
  WAITFORUNMOUNT = 28,
  AUTOMOUNTFAILED = 29,
  VOLUMEINUSE = 30,
  MTRAINIERREADONLY = 31,
  VOLUMEREADONLY = 32,
  DISMOUNTVOLUME = 33,
  DUALLAYERMEDIA = 34,
  EJECTREQUEST = 35,
};

enum CallbackDelivery : uint16_t { DELIVERY_POLL = 0, DELIVERY_POST = 1 };
enum CallbackKind : uint16_t {
  CALLBACK_DRIVESTATUS = 1,
  CALLBACK_OPSTATUS = 2,
  CALLBACK_USERNOTIFICATION = 3,
};

inline constexpr uint32_t FSSTATUS_RESCANPENDING = 0x1;
inline constexpr uint32_t FSSTATUS_DVDRAMEXCLUDED = 0x2;

}  // namespace host::control
