// Small codes of the host's interfaces: operation results (the first error of an operation),
// user notifications, asynchronous operation types and their flags, and mount answers.
#pragma once

#include <cstdint>

namespace host {

// OP_RESULT: an operation's result word and the first error kept per thread.
enum OpResult : int32_t {
  OPRESULT_SUCCESS = 0,
  OPRESULT_GENERALFAILURE = 1,
  OPRESULT_NORESOURCES = 2,
  OPRESULT_MEDIAREMOVED = 3,  // also every call turned away by the drive guard
  OPRESULT_MEDIAFULL = 4,
  OPRESULT_READFAILURE = 5,
  OPRESULT_WRITEFAILURE = 6,
  OPRESULT_WRITEPROTECTED = 7,
  OPRESULT_ABORTED = 8,
  OPRESULT_DISABLED = 9,
  OPRESULT_MEDIADAMAGED = 10,
  OPRESULT_MEDIACHANGED = 11,
  OPRESULT_NAMETOOLONG = 12,
};

// USER_NOTIFICATION: queued with a drive letter for the background controller.
enum UserNotification : uint32_t {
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

// ASYNC_OP_TYPE: the type of a queued operation (also its message code on the worker queue).
enum AsyncOpType : int32_t {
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

// OP_FLAGS; the meaning of a bit depends on the operation type.
namespace opf {
// OP_MOUNT
inline constexpr uint32_t FORMAT = 0x1;
inline constexpr uint32_t FULL = 0x2;
inline constexpr uint32_t LOWDENSITY = 0x4;
inline constexpr uint32_t SOFTCOMP = 0x8;
inline constexpr uint32_t HARDCOMP = 0x10;
inline constexpr uint32_t CHECKSUMS = 0x20;
inline constexpr uint32_t NODIRPARTITION = 0x40;
inline constexpr uint32_t HIGHDENSITY = 0x400;
inline constexpr uint32_t FILTERCOMP = 0x800;
inline constexpr uint32_t BACKGROUND = 0x1000;
inline constexpr uint32_t NOFILTERS = 0x2000;
inline constexpr uint32_t EASYWRITE = 0x4000;
// OP_UNMOUNT
inline constexpr uint32_t EJECT = 0x1;
inline constexpr uint32_t CLOSESESSION = 0x4;
inline constexpr uint32_t FINALIZE = 0x8;
inline constexpr uint32_t NOEJECTREQUEST = 0x20;
// OP_REENABLE and OP_SHUTDOWN
inline constexpr uint32_t THISDRIVEONLY = 0x1;
// OP_SHUTDOWN and OP_DISABLE: have the file system write back its data before the disable
inline constexpr uint32_t FLUSHFIRST = 0x2;
// OP_REENABLE and OP_ENABLE: do not report a failure of the automatic mount that follows
inline constexpr uint32_t QUIETMOUNT = 0x4;
// OP_FIXTAPE
inline constexpr uint32_t TWOPARTITIONS = 0x1;
}  // namespace opf

// MountResult: a formatter's answer to Mount.
enum MountResult : int32_t {
  MOUNT_NOT_MINE = 2,
  MOUNT_FAILED = 3,
  MOUNT_DONE = 4,
};

// Codes of PnpRescanNotification.
enum PnpRescanCode : int32_t {
  PNP_RESCAN_BEGIN = 1,
  PNP_RESCAN_END = 2,
  PNP_ENTER = 3,
  PNP_LEAVE = 4,
};

}  // namespace host
