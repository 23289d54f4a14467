// The device driver interface: the records, codes and device-control requests that pass between
// the device driver manager and a device driver. Everything here is a wire format shared with
// the device driver (devices/driver): offsets and sizes are fixed, multi-byte fields are
// little-endian and are read and written only through platform/core/bytes.h.
//
// Addresses on the wire. A 32-bit field that names memory (the IOREQ address in the ReqIO and
// DequeueIO buffers, the data area at IOREQ offset 4, a buffer of DriverBufferAlloc) holds a
// platform::AddrHandle registered in platform::Addresses(). The sender keeps the IOREQ (at
// least its first 64 bytes) and its data area registered from ReqIO until the request has come
// back through DequeueIO. A driver resolves these handles only for kernel-mode callers (the
// manager is one); a ReqIO, WaitIO or DequeueIO that arrives from a user-mode caller is refused,
// since its buffer would name kernel memory the caller does not own. Kernel-mode callers are
// trusted with any registered handle; memory need not come from DriverBufferAlloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/core/handles.h"

namespace edm {

using platform::AddrHandle;

// ---------------------------------------------------------------------------------------------
// Sizes of the laid-out records.

inline constexpr size_t kIoreqSize = 96;
inline constexpr size_t kIoreqDriverBytes = 64;  // the part a driver may see and change
inline constexpr size_t kDriverConfigSize = 192;
inline constexpr size_t kMediaInfoSize = 60;
inline constexpr size_t kDriveInfoSize = 142;
inline constexpr size_t kEstimateInfoSize = 12;
inline constexpr size_t kDriveOpenBlockSize = 42;
inline constexpr size_t kCheckMediaAnswerSize = 20;

// ---------------------------------------------------------------------------------------------
// Command codes (IOREQ offset 0).

enum IoreqCommand : uint8_t {
  QDIAG = 0,
  QCONFIGFIRST = 1,
  QCONFIGNEXT = 2,
  QOPENDRIVE = 3,
  QCLOSEDRIVE = 4,
  QOPENMEDIA = 5,
  QCLOSEMEDIA = 6,
  QREAD = 7,
  QWRITE = 8,
  QVERIFY = 9,
  QBULKERASE = 10,
  QPREFORMAT = 11,
  QFORMAT = 12,
  QRETENSION = 13,
  QESTIMATE = 14,
  QTESTDMA = 15,
  QPARTITION = 16,
  QSELPARTITION = 17,
  QWRITEFILEMARK = 18,
  QREMAININGCAP = 19,
  QREADPOS = 20,
  QREOPENMEDIA = 21,
  QMOVEMEDIA = 22,
  QSLOTINFO = 23,
  QSETNAME = 24,
  QSTEPDOWN = 25,
  QCHECKMEDIA = 26,
  QDRIVEPATH = 27,
  QTESTED = 28,
  QCLOSESESSION = 29,
  QPREVENT = 30,
  QCHECKDRIVE = 31,
};
inline constexpr uint8_t kLastCommand = QCHECKDRIVE;

// True for the commands that expect a data address (QREAD and QWRITE only with a count).
constexpr bool CommandExpectsData(uint8_t command, uint16_t count) {
  switch (command) {
    case QCONFIGFIRST: case QCONFIGNEXT: case QOPENDRIVE: case QOPENMEDIA: case QFORMAT:
    case QESTIMATE: case QTESTDMA: case QWRITEFILEMARK: case QREOPENMEDIA: case QMOVEMEDIA:
    case QSLOTINFO: case QSETNAME: case QCHECKDRIVE:
      return true;
    case QREAD: case QWRITE:
      return count != 0;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Device status. A 16-bit word: bits 0-5 the DRIVER_STATUS code, bits 6-7 a qualifier, bits 8-15
// the origin inside the driver. An answer is a failure whenever the whole word is not 0.

enum DriverStatus : uint8_t {
  SUCCESS = 0,
  FIRST_DRIVER_ERROR = 1,
  VERSION_MISMATCH = 1,
  ALREADY_INSTALLED = 2,
  BAD_BLOCK = 3,
  BLANK_BLOCK = 4,
  DELETED_BLOCK = 5,
  FILEMARK_ENCOUNTERED = 6,
  SEEK_ERROR = 7,
  DMA_UNDERRUN = 8,
  FORMAT_FAILED = 9,
  NO_CTLR = 10,
  CTLR_ERROR = 11,
  NO_INTR = 12,
  DRIVE_COMM_ERROR = 13,
  DRIVE_ERROR = 14,
  TIMEOUT = 15,
  NOT_READY = 16,
  INVALID_RATE = 17,
  DIAG_ERROR = 18,
  INVALID_MEDIA = 19,
  NO_MEDIA = 20,
  NO_DRIVE = 21,
  NEW_MEDIA = 22,
  REMOVE_MEDIA = 23,
  TAPE_DESPOOLED = 24,
  WRITE_PROTECT = 25,
  BAD_REQUEST = 26,
  OUT_OF_RESOURCE = 27,
  IRQ_NOT_FOCUSED = 28,
  NO_DMA_BUFFER = 29,
  NO_ASPI_MGR = 30,
  ASPI_ERROR = 31,
  INVALID_COMMAND = 32,
  DRIVE_UNAVAILABLE = 33,
  NEAR_END_OF_MEDIA = 34,
  NET_ERROR = 35,
  SERVER_NOT_FOUND = 36,
  DATA_COMM_ERROR = 37,
  END_OF_MEDIA = 38,
  ERROR_PENDING = 39,
  CONNECTION_LOST = 40,
  WRONG_BLOCK_SIZE = 41,
  NO_NET = 43,
  DPMI_ERROR = 48,
  SERVER_ERROR = 49,
  INVALID_PASSWORD = 50,
  NO_VFINTD = 51,
  BAD_DMA_CHANNEL = 52,
  MISSING_COMPONENT = 53,
  LAST_DRIVER_ERROR = 54,
  ABORTED = 62,
  IN_PROGRESS = 63,
};

constexpr uint8_t StatusCode(uint16_t word) { return static_cast<uint8_t>(word & 0x3F); }
constexpr bool StatusFailed(uint16_t word) { return word != 0; }

// ---------------------------------------------------------------------------------------------
// Option bits (IOREQ offset 2).

inline constexpr uint16_t MARK_BLOCK_BAD = 0x0001;
inline constexpr uint16_t EJECT_MEDIA = 0x0002;
inline constexpr uint16_t PERFORM_RETRYS = 0x0004;
inline constexpr uint16_t NO_AUTO_START = 0x0008;
inline constexpr uint16_t ASYNC_CLOSEMEDIA = 0x0010;
inline constexpr uint16_t DISABLE_PBA_XLAT = 0x0020;
inline constexpr uint16_t IOREQ_POLLING = 0x0040;
inline constexpr uint16_t DISABLE_COMPRESS = 0x0080;
inline constexpr uint16_t UNSAFE_POSSIBLE = 0x0100;
inline constexpr uint16_t CLEAR_ERROR = 0x0200;
inline constexpr uint16_t COMPATIBLE_MODE = 0x0400;
inline constexpr uint16_t PROPRIETARY_MODE = 0x0800;
inline constexpr uint16_t RESET_STEPDOWN = 0x1000;

// ---------------------------------------------------------------------------------------------
// Value tables.

enum TaskMode : uint8_t {
  TASK_ASYNC = 0,
  TASK_SYNC = 1,
  TASK_SLOTH = 2,
  TASK_NO_BURST = 0x80,
  TASK_BURST = 0x81,
};

enum AbortType : uint16_t { ABORT_NONE = 0, ABORT_SOFT = 1, ABORT_HARD = 2 };

// Seek modes (IOREQ offset 26). LBA and PBA address optical media by logical or physical block.
enum class SeekMode : uint8_t { ABS = 0, RLBK = 1, RLFM = 2, EOD = 3, BOT = 4, NONE = 5, SESS = 6,
                                ESES = 7, LBA = 8, PBA = 9 };

enum class AccessMode : uint8_t { NONE = 0, DASD = 1, APPEND = 2, PKT_APPEND = 3 };

enum PeripheralType : uint8_t {
  PERIPH_HARD_DISK = 0,
  PERIPH_TAPE = 1,
  PERIPH_WORM = 4,
  PERIPH_CDROM = 5,
  PERIPH_RW_OPTICAL = 7,
  PERIPH_FILE = 0x80,
  PERIPH_SEARCH = 0xFF,
};

enum PowerSource : uint8_t { POWER_AC = 1, POWER_BATTERY = 2, POWER_DRY_BATTERY = 4, POWER_HOST = 8 };

enum DriverId : uint32_t {
  DRIVER_ID_Q117 = 0x2201,  // floppy-controller tape
  DRIVER_ID_MCDB = 0x2202,  // plug-and-play optical and tape driver
  DRIVER_ID_CDB = 0x2203,   // optical and tape driver on the SCSI ports
  DRIVER_ID_PPQT = 0x2206,  // parallel-port tape
};

// DequeueIO wait flag.
inline constexpr uint16_t DEQ_NOWAIT = 0;
inline constexpr uint16_t DEQ_WAIT = 1;

// Setting Flags (DRIVER_CONFIG offset 50).
inline constexpr uint16_t CFG_BURST = 0x001;
inline constexpr uint16_t CFG_NO_RESET = 0x002;
inline constexpr uint16_t CFG_SAFE = 0x004;
inline constexpr uint16_t CFG_SLOW_IO = 0x008;
inline constexpr uint16_t CFG_NO_COMPRESS = 0x020;
inline constexpr uint16_t CFG_PERIPH_VALID = 0x040;
inline constexpr uint16_t CFG_TESTED = 0x080;
inline constexpr uint16_t CFG_HS_SEARCH = 0x100;
inline constexpr uint16_t CFG_CD_MODE = 0x200;

// MEDIA_INFO status bits (offset 20).
inline constexpr uint16_t MI_CHANGED = 0x0001;
inline constexpr uint16_t MI_FORMATTED = 0x0002;
inline constexpr uint16_t MI_WRITE_PROTECT = 0x0004;
inline constexpr uint16_t MI_WRITEABLE = 0x0008;
inline constexpr uint16_t MI_FORMATTABLE = 0x0010;
inline constexpr uint16_t MI_CLOSED = 0x0020;
inline constexpr uint16_t MI_UNREADABLE = 0x0040;
inline constexpr uint16_t MI_EFLAG_VALID = 0x0080;  // eflag_valid
inline constexpr uint16_t MI_FILEMARKS = 0x0100;
inline constexpr uint16_t MI_EARLY_WARNING = 0x0200;
inline constexpr uint16_t MI_REWRITES = 0x0400;
inline constexpr uint16_t MI_OVERWRITE_ERASE = 0x0800;
inline constexpr uint16_t MI_HIDDEN_DEFECT = 0x1000;
inline constexpr uint16_t MI_HIDDEN_ECC = 0x2000;
inline constexpr uint16_t MI_EOD = 0x4000;
// MEDIA_INFO feature bits (offset 22).
inline constexpr uint16_t MI_HW_ECC = 0x0001;
inline constexpr uint16_t MI_HW_COMPRESS = 0x0002;
inline constexpr uint16_t MI_MULTI_FORMAT = 0x0004;
inline constexpr uint16_t MI_QFA = 0x0008;
inline constexpr uint16_t MI_ACCUTRAK = 0x0010;
inline constexpr uint16_t MI_ABS_SEEKS = 0x0020;
inline constexpr uint16_t MI_REL_SEEKS = 0x0040;
inline constexpr uint16_t MI_REVERSE_SEEKS = 0x0080;
inline constexpr uint16_t MI_REMAINING_CAP = 0x0100;
inline constexpr uint16_t MI_SESSIONS = 0x0200;
inline constexpr uint16_t MI_MEDIA_ID_VALID = 0x0400;
// MEDIA_INFO optical bits (offset 29, unaligned).
inline constexpr uint16_t MI_CD = 0x0001;
inline constexpr uint16_t MI_DVD = 0x0002;
inline constexpr uint16_t MI_DDCD = 0x0004;
inline constexpr uint16_t MI_WRITE_ONCE = 0x0100;
inline constexpr uint16_t MI_REWRITABLE = 0x0200;
inline constexpr uint16_t MI_PLUS_R = 0x0400;
inline constexpr uint16_t MI_RAM = 0x0800;
inline constexpr uint16_t MI_DUAL_LAYER = 0x1000;

// DRIVE_INFO valid bits (byte 0).
inline constexpr uint8_t DI_BATTERY = 0x01;
inline constexpr uint8_t DI_WRITABLE = 0x02;
inline constexpr uint8_t DI_BG_FORMATTING = 0x04;
inline constexpr uint8_t DI_HIDDEN_DEFECTS = 0x08;
inline constexpr uint8_t DI_NEEDS_LEADOUT = 0x10;
inline constexpr uint8_t DI_DRTDM = 0x20;

// ---------------------------------------------------------------------------------------------
// Device-control codes of the driver operations: device type 0x22, buffered, any access.

constexpr uint32_t ZepiControlCode(uint32_t function) { return (0x22u << 16) | (function << 2); }

inline constexpr uint32_t IOCTL_ZEPI_INSTALL = ZepiControlCode(0x902);              // 0x222408
inline constexpr uint32_t IOCTL_ZEPI_UNINSTALL = ZepiControlCode(0x903);            // 0x22240C
inline constexpr uint32_t IOCTL_ZEPI_SET_MODE = ZepiControlCode(0x904);             // 0x222410
inline constexpr uint32_t IOCTL_ZEPI_REQ_IO = ZepiControlCode(0x905);               // 0x222414
inline constexpr uint32_t IOCTL_ZEPI_WAIT_IO = ZepiControlCode(0x906);              // 0x222418
inline constexpr uint32_t IOCTL_ZEPI_ABORT_IO = ZepiControlCode(0x907);             // 0x22241C
inline constexpr uint32_t IOCTL_ZEPI_GET_COMPLETED_IO = ZepiControlCode(0x909);     // 0x222424
inline constexpr uint32_t IOCTL_ZEPI_ACTIVE_IO_COUNT = ZepiControlCode(0x90A);      // 0x222428
inline constexpr uint32_t IOCTL_ZEPI_PEEK_COMPLETED_IO = ZepiControlCode(0x90B);    // 0x22242C
inline constexpr uint32_t IOCTL_ZEPI_BUFFER_ALLOC = ZepiControlCode(0x90C);         // 0x222430
inline constexpr uint32_t IOCTL_ZEPI_BUFFER_FREE = ZepiControlCode(0x90D);          // 0x222434
inline constexpr uint32_t IOCTL_ZEPI_IDENTIFY = ZepiControlCode(0x90E);             // 0x222438
inline constexpr uint32_t IOCTL_ZEPI_NOP = ZepiControlCode(0x928);                  // 0x2224A0
static_assert(IOCTL_ZEPI_INSTALL == 0x222408 && IOCTL_ZEPI_GET_COMPLETED_IO == 0x222424 &&
              IOCTL_ZEPI_BUFFER_FREE == 0x222434 && IOCTL_ZEPI_IDENTIFY == 0x222438 &&
              IOCTL_ZEPI_NOP == 0x2224A0);

// Buffer sizes each operation needs (input / output), as both sides check them.
inline constexpr size_t kInstallBufferSize = kDriverConfigSize;  // in and out; 2 bytes returned
inline constexpr size_t kSetModeOutputSize = 4;                  // status in the first u16
inline constexpr size_t kReqIoInputSize = 4;                     // the IOREQ handle
inline constexpr size_t kDequeueIoOutputSize = 4;                // the IOREQ handle or 0
inline constexpr size_t kActiveIoCountOutputSize = 2;

// Device object names of the drivers.
inline constexpr std::string_view kMcdbDeviceName = "\\Device\\hydmcdb";  // plug-and-play build
inline constexpr std::string_view kNcdbDeviceName = "\\Device\\hydncdb";  // NT 4 build

// ---------------------------------------------------------------------------------------------
// IOREQ: 96 bytes. The driver sees and may change only the first 64; 64..87 are the sender's;
// 88 and 92 carry the completion routine and its context.

namespace ioreq {
inline constexpr size_t kCommand = 0;
inline constexpr size_t kStatus = 1;
inline constexpr size_t kOptions = 2;
inline constexpr size_t kData = 4;            // AddrHandle of the data area, 0 when none
inline constexpr size_t kValue = 8;
inline constexpr size_t kAddress = 16;
inline constexpr size_t kCount = 20;
inline constexpr size_t kCountLeft = 22;
inline constexpr size_t kRwArg = 24;
inline constexpr size_t kSeekMode = 26;
inline constexpr size_t kExtStatusHigh = 28;  // bits 8-15 of the status word
inline constexpr size_t kExtStatusLow = 29;   // bits 0-1: bits 6-7 of the word; bits 4-7 detail
inline constexpr size_t kDetail = 30;
inline constexpr size_t kReserved1 = 32;
inline constexpr size_t kReserved2 = 36;
inline constexpr size_t kDriverWork = 40;     // 12 bytes
inline constexpr size_t kBytesToDevice = 52;
inline constexpr size_t kBytesFromDevice = 56;
inline constexpr size_t kDriverWork2 = 60;
inline constexpr size_t kSenderArea = 64;     // 24 bytes
inline constexpr size_t kSenderAreaSize = 24;
inline constexpr size_t kCompletion = 88;     // handle of an IoCompletionRoutine (edm.h)
inline constexpr size_t kContext = 92;
}  // namespace ioreq

// Field access over the bytes of an IOREQ, shared by the owning record and by views of the
// driver-visible part that a driver resolves from a handle.
template <class Self>
class IoreqFields {
 public:
  uint8_t command() const { return platform::Get8(b(), ioreq::kCommand); }
  void set_command(uint8_t v) { platform::Put8(b(), ioreq::kCommand, v); }
  uint8_t status() const { return platform::Get8(b(), ioreq::kStatus); }
  void set_status(uint8_t v) { platform::Put8(b(), ioreq::kStatus, v); }
  uint16_t options() const { return platform::Get16(b(), ioreq::kOptions); }
  void set_options(uint16_t v) { platform::Put16(b(), ioreq::kOptions, v); }
  AddrHandle data() const { return platform::Get32(b(), ioreq::kData); }
  void set_data(AddrHandle v) { platform::Put32(b(), ioreq::kData, v); }
  uint32_t value() const { return platform::Get32(b(), ioreq::kValue); }
  void set_value(uint32_t v) { platform::Put32(b(), ioreq::kValue, v); }
  uint32_t address() const { return platform::Get32(b(), ioreq::kAddress); }
  void set_address(uint32_t v) { platform::Put32(b(), ioreq::kAddress, v); }
  uint16_t count() const { return platform::Get16(b(), ioreq::kCount); }
  void set_count(uint16_t v) { platform::Put16(b(), ioreq::kCount, v); }
  uint16_t count_left() const { return platform::Get16(b(), ioreq::kCountLeft); }
  void set_count_left(uint16_t v) { platform::Put16(b(), ioreq::kCountLeft, v); }
  uint16_t rw_arg() const { return platform::Get16(b(), ioreq::kRwArg); }
  void set_rw_arg(uint16_t v) { platform::Put16(b(), ioreq::kRwArg, v); }
  uint8_t seek_mode() const { return platform::Get8(b(), ioreq::kSeekMode); }
  void set_seek_mode(uint8_t v) { platform::Put8(b(), ioreq::kSeekMode, v); }
  void set_seek_mode(SeekMode v) { set_seek_mode(static_cast<uint8_t>(v)); }
  uint8_t ext_status_high() const { return platform::Get8(b(), ioreq::kExtStatusHigh); }
  uint8_t ext_status_low() const { return platform::Get8(b(), ioreq::kExtStatusLow); }
  uint16_t detail() const { return platform::Get16(b(), ioreq::kDetail); }
  void set_detail(uint16_t v) { platform::Put16(b(), ioreq::kDetail, v); }
  uint32_t reserved1() const { return platform::Get32(b(), ioreq::kReserved1); }
  uint32_t reserved2() const { return platform::Get32(b(), ioreq::kReserved2); }
  uint32_t bytes_to_device() const { return platform::Get32(b(), ioreq::kBytesToDevice); }
  void set_bytes_to_device(uint32_t v) { platform::Put32(b(), ioreq::kBytesToDevice, v); }
  uint32_t bytes_from_device() const { return platform::Get32(b(), ioreq::kBytesFromDevice); }
  void set_bytes_from_device(uint32_t v) { platform::Put32(b(), ioreq::kBytesFromDevice, v); }

  // Writes a 16-bit device status word into the request: the code (bits 0-5) at offset 1, bits
  // 8-15 at offset 28, bits 6-7 into bits 0-1 of offset 29 with `detail_nibble` in bits 4-7.
  void PackStatus(uint16_t word, uint8_t detail_nibble = 0) {
    platform::Put8(b(), ioreq::kStatus, StatusCode(word));
    platform::Put8(b(), ioreq::kExtStatusHigh, static_cast<uint8_t>(word >> 8));
    platform::Put8(b(), ioreq::kExtStatusLow,
                   static_cast<uint8_t>(((word >> 6) & 0x03) | ((detail_nibble & 0x0F) << 4)));
  }
  // The 16-bit status word the request carries (the inverse of PackStatus without the detail).
  uint16_t StatusWord() const {
    return static_cast<uint16_t>(status() & 0x3F) |
           static_cast<uint16_t>((ext_status_low() & 0x03) << 6) |
           static_cast<uint16_t>(ext_status_high() << 8);
  }

 private:
  uint8_t* b() { return static_cast<Self*>(this)->bytes(); }
  const uint8_t* b() const { return static_cast<const Self*>(this)->bytes(); }
};

// The whole request as its sender owns it. Prepare one by value-initialising it (all zero) and
// setting the command and the fields the command uses.
struct IOREQ : IoreqFields<IOREQ> {
  uint8_t raw[kIoreqSize] = {};

  uint8_t* bytes() { return raw; }
  const uint8_t* bytes() const { return raw; }
  AddrHandle completion() const { return platform::Get32(raw, ioreq::kCompletion); }
  void set_completion(AddrHandle v) { platform::Put32(raw, ioreq::kCompletion, v); }
  uint32_t context() const { return platform::Get32(raw, ioreq::kContext); }
  void set_context(uint32_t v) { platform::Put32(raw, ioreq::kContext, v); }
  void Clear() { std::memset(raw, 0, sizeof raw); }
};
static_assert(sizeof(IOREQ) == kIoreqSize);

// A view of request bytes that live elsewhere (a driver's view of the first 64 bytes, or the
// manager's view of a client's whole request).
class IoreqView : public IoreqFields<IoreqView> {
 public:
  explicit IoreqView(void* base) : p_(static_cast<uint8_t*>(base)) {}
  uint8_t* bytes() { return p_; }
  const uint8_t* bytes() const { return p_; }

 private:
  uint8_t* p_;
};

// ---------------------------------------------------------------------------------------------
// DRIVER_CONFIG: 192 bytes, the description of one device and of the driver that serves it.

namespace cfg {
inline constexpr size_t kApiVer = 0;
inline constexpr size_t kApiMin = 2;
inline constexpr size_t kYield = 4;
inline constexpr size_t kMaxBuf = 8;
inline constexpr size_t kReserved12 = 12;
inline constexpr size_t kTapeCard = 16;
inline constexpr size_t kIoPort = 18;
inline constexpr size_t kIrq = 20;
inline constexpr size_t kDma = 21;
inline constexpr size_t kByte22 = 22;
inline constexpr size_t kTaskMode = 23;
inline constexpr size_t kDeviceType = 24;
inline constexpr size_t kMakeSearch = 25;   // 0xFF with an empty MakeName: make still to search
inline constexpr size_t kModelCode = 26;
inline constexpr size_t kAddr = 27;
inline constexpr size_t kSize = 28;
inline constexpr size_t kRomVersion = 32;
inline constexpr size_t kRates = 36;
inline constexpr size_t kMaxRate = 38;
inline constexpr size_t kCmdsAvail = 40;
inline constexpr size_t kClass = 44;
inline constexpr size_t kByte45 = 45;
inline constexpr size_t kDriveMode = 46;
inline constexpr size_t kByte47 = 47;
inline constexpr size_t kSettingFlags = 50;
inline constexpr size_t kHighestDrive = 54;
inline constexpr size_t kReserved60 = 60;
inline constexpr size_t kAdapter = 64;      // char[17]
inline constexpr size_t kAdapterSize = 17;
inline constexpr size_t kPortDelay = 81;
inline constexpr size_t kMakeName = 82;     // char[9]
inline constexpr size_t kMakeNameSize = 9;
inline constexpr size_t kPeripheralType = 91;
inline constexpr size_t kModelName = 92;    // char[17]
inline constexpr size_t kModelNameSize = 17;
inline constexpr size_t kUnit = 109;
inline constexpr size_t kIntfc = 110;       // char[18]
inline constexpr size_t kIntfcSize = 18;
inline constexpr size_t kServer = 128;      // char[64]
inline constexpr size_t kServerSize = 64;
}  // namespace cfg

template <class Self>
class DriverConfigFields {
 public:
  uint16_t api_ver() const { return G16(cfg::kApiVer); }
  void set_api_ver(uint16_t v) { P16(cfg::kApiVer, v); }
  uint16_t api_min() const { return G16(cfg::kApiMin); }
  void set_api_min(uint16_t v) { P16(cfg::kApiMin, v); }
  uint32_t yield() const { return G32(cfg::kYield); }
  uint32_t max_buf() const { return G32(cfg::kMaxBuf); }
  void set_max_buf(uint32_t v) { P32(cfg::kMaxBuf, v); }
  uint32_t reserved12() const { return G32(cfg::kReserved12); }
  uint16_t tape_card() const { return G16(cfg::kTapeCard); }
  void set_tape_card(uint16_t v) { P16(cfg::kTapeCard, v); }
  uint16_t io_port() const { return G16(cfg::kIoPort); }
  void set_io_port(uint16_t v) { P16(cfg::kIoPort, v); }
  uint8_t irq() const { return G8(cfg::kIrq); }
  void set_irq(uint8_t v) { P8(cfg::kIrq, v); }
  uint8_t dma() const { return G8(cfg::kDma); }
  void set_dma(uint8_t v) { P8(cfg::kDma, v); }
  uint8_t task_mode() const { return G8(cfg::kTaskMode); }
  void set_task_mode(uint8_t v) { P8(cfg::kTaskMode, v); }
  uint8_t device_type() const { return G8(cfg::kDeviceType); }
  void set_device_type(uint8_t v) { P8(cfg::kDeviceType, v); }
  uint8_t model_code() const { return G8(cfg::kModelCode); }
  uint8_t addr() const { return G8(cfg::kAddr); }
  void set_addr(uint8_t v) { P8(cfg::kAddr, v); }
  uint32_t size_mb() const { return G32(cfg::kSize); }
  uint32_t rom_version() const { return G32(cfg::kRomVersion); }
  void set_rom_version(uint32_t v) { P32(cfg::kRomVersion, v); }
  uint16_t rates() const { return G16(cfg::kRates); }
  uint16_t max_rate() const { return G16(cfg::kMaxRate); }
  void set_max_rate(uint16_t v) { P16(cfg::kMaxRate, v); }
  uint32_t cmds_avail() const { return G32(cfg::kCmdsAvail); }
  uint8_t access_class() const { return G8(cfg::kClass); }
  uint8_t drive_mode() const { return G8(cfg::kDriveMode); }
  void set_drive_mode(uint8_t v) { P8(cfg::kDriveMode, v); }
  uint8_t byte47() const { return G8(cfg::kByte47); }
  uint16_t setting_flags() const { return G16(cfg::kSettingFlags); }
  void set_setting_flags(uint16_t v) { P16(cfg::kSettingFlags, v); }
  uint16_t highest_drive() const { return G16(cfg::kHighestDrive); }
  void set_highest_drive(uint16_t v) { P16(cfg::kHighestDrive, v); }
  uint32_t reserved60() const { return G32(cfg::kReserved60); }
  uint8_t port_delay() const { return G8(cfg::kPortDelay); }
  void set_port_delay(uint8_t v) { P8(cfg::kPortDelay, v); }
  uint8_t peripheral_type() const { return G8(cfg::kPeripheralType); }
  void set_peripheral_type(uint8_t v) { P8(cfg::kPeripheralType, v); }
  uint8_t unit() const { return G8(cfg::kUnit); }

  // NUL-terminated texts: the getters stop at the field's end, the setters truncate so that the
  // field always keeps its terminating NUL.
  std::string adapter() const { return platform::GetText(b(), cfg::kAdapter, cfg::kAdapterSize); }
  void set_adapter(std::string_view s) { PutZ(cfg::kAdapter, cfg::kAdapterSize, s); }
  std::string make_name() const { return platform::GetText(b(), cfg::kMakeName, cfg::kMakeNameSize); }
  void set_make_name(std::string_view s) { PutZ(cfg::kMakeName, cfg::kMakeNameSize, s); }
  std::string model_name() const { return platform::GetText(b(), cfg::kModelName, cfg::kModelNameSize); }
  void set_model_name(std::string_view s) { PutZ(cfg::kModelName, cfg::kModelNameSize, s); }
  std::string intfc() const { return platform::GetText(b(), cfg::kIntfc, cfg::kIntfcSize); }
  void set_intfc(std::string_view s) { PutZ(cfg::kIntfc, cfg::kIntfcSize, s); }
  std::string server() const { return platform::GetText(b(), cfg::kServer, cfg::kServerSize); }
  void set_server(std::string_view s) { PutZ(cfg::kServer, cfg::kServerSize, s); }

  uint8_t byte_at(size_t off) const { return G8(off); }
  void set_byte_at(size_t off, uint8_t v) { P8(off, v); }

 private:
  uint8_t* b() { return static_cast<Self*>(this)->bytes(); }
  const uint8_t* b() const { return static_cast<const Self*>(this)->bytes(); }
  uint8_t G8(size_t o) const { return platform::Get8(b(), o); }
  uint16_t G16(size_t o) const { return platform::Get16(b(), o); }
  uint32_t G32(size_t o) const { return platform::Get32(b(), o); }
  void P8(size_t o, uint8_t v) { platform::Put8(b(), o, v); }
  void P16(size_t o, uint16_t v) { platform::Put16(b(), o, v); }
  void P32(size_t o, uint32_t v) { platform::Put32(b(), o, v); }
  void PutZ(size_t o, size_t width, std::string_view s) {
    platform::PutText(b(), o, width, s.substr(0, width - 1));
  }
};

struct DRIVER_CONFIG : DriverConfigFields<DRIVER_CONFIG> {
  uint8_t raw[kDriverConfigSize] = {};

  uint8_t* bytes() { return raw; }
  const uint8_t* bytes() const { return raw; }
  void Clear() { std::memset(raw, 0, sizeof raw); }
  bool operator==(const DRIVER_CONFIG& o) const { return std::memcmp(raw, o.raw, sizeof raw) == 0; }
};
static_assert(sizeof(DRIVER_CONFIG) == kDriverConfigSize);

class DriverConfigView : public DriverConfigFields<DriverConfigView> {
 public:
  explicit DriverConfigView(void* base) : p_(static_cast<uint8_t*>(base)) {}
  uint8_t* bytes() { return p_; }
  const uint8_t* bytes() const { return p_; }

 private:
  uint8_t* p_;
};

// ---------------------------------------------------------------------------------------------
// MEDIA_INFO: 60 bytes, the answer of QOPENMEDIA and QREOPENMEDIA.

namespace mi {
inline constexpr size_t kCapacity = 0;
inline constexpr size_t kBlocks = 4;
inline constexpr size_t kBlockSize = 8;
inline constexpr size_t kSectors = 12;
inline constexpr size_t kSegments = 14;
inline constexpr size_t kTracks = 16;
inline constexpr size_t kSectorsPerTrack = 17;
inline constexpr size_t kCylinders = 18;
inline constexpr size_t kHeads = 19;
inline constexpr size_t kStatus = 20;
inline constexpr size_t kFeatures = 22;
inline constexpr size_t kMediaId = 24;
inline constexpr size_t kLastTrack = 28;
inline constexpr size_t kOptical = 29;  // unaligned u16
}  // namespace mi

template <class Self>
class MediaInfoFields {
 public:
  uint32_t capacity() const { return platform::Get32(b(), mi::kCapacity); }
  void set_capacity(uint32_t v) { platform::Put32(b(), mi::kCapacity, v); }
  uint32_t blocks() const { return platform::Get32(b(), mi::kBlocks); }
  void set_blocks(uint32_t v) { platform::Put32(b(), mi::kBlocks, v); }
  uint32_t block_size() const { return platform::Get32(b(), mi::kBlockSize); }
  void set_block_size(uint32_t v) { platform::Put32(b(), mi::kBlockSize, v); }
  uint16_t sectors() const { return platform::Get16(b(), mi::kSectors); }
  void set_sectors(uint16_t v) { platform::Put16(b(), mi::kSectors, v); }
  uint16_t segments() const { return platform::Get16(b(), mi::kSegments); }
  void set_segments(uint16_t v) { platform::Put16(b(), mi::kSegments, v); }
  uint8_t tracks() const { return platform::Get8(b(), mi::kTracks); }
  void set_tracks(uint8_t v) { platform::Put8(b(), mi::kTracks, v); }
  uint8_t sectors_per_track() const { return platform::Get8(b(), mi::kSectorsPerTrack); }
  uint8_t cylinders() const { return platform::Get8(b(), mi::kCylinders); }
  uint8_t heads() const { return platform::Get8(b(), mi::kHeads); }
  uint16_t status() const { return platform::Get16(b(), mi::kStatus); }
  void set_status(uint16_t v) { platform::Put16(b(), mi::kStatus, v); }
  uint16_t features() const { return platform::Get16(b(), mi::kFeatures); }
  void set_features(uint16_t v) { platform::Put16(b(), mi::kFeatures, v); }
  uint32_t media_id() const { return platform::Get32(b(), mi::kMediaId); }
  void set_media_id(uint32_t v) { platform::Put32(b(), mi::kMediaId, v); }
  uint8_t last_track() const { return platform::Get8(b(), mi::kLastTrack); }
  void set_last_track(uint8_t v) { platform::Put8(b(), mi::kLastTrack, v); }
  uint16_t optical() const { return platform::Get16(b(), mi::kOptical); }
  void set_optical(uint16_t v) { platform::Put16(b(), mi::kOptical, v); }

 private:
  uint8_t* b() { return static_cast<Self*>(this)->bytes(); }
  const uint8_t* b() const { return static_cast<const Self*>(this)->bytes(); }
};

struct MEDIA_INFO : MediaInfoFields<MEDIA_INFO> {
  uint8_t raw[kMediaInfoSize] = {};

  uint8_t* bytes() { return raw; }
  const uint8_t* bytes() const { return raw; }
  void Clear() { std::memset(raw, 0, sizeof raw); }
};
static_assert(sizeof(MEDIA_INFO) == kMediaInfoSize);

class MediaInfoView : public MediaInfoFields<MediaInfoView> {
 public:
  explicit MediaInfoView(void* base) : p_(static_cast<uint8_t*>(base)) {}
  uint8_t* bytes() { return p_; }
  const uint8_t* bytes() const { return p_; }

 private:
  uint8_t* p_;
};

// ---------------------------------------------------------------------------------------------
// Smaller data blocks.

// DRIVE_INFO (142 bytes, QCHECKDRIVE): byte 0 valid bits, byte 2 power source, u32 battery life
// total at 6 and current at 10 (minutes).
namespace di {
inline constexpr size_t kValid = 0;
inline constexpr size_t kPowerSource = 2;
inline constexpr size_t kTotalLife = 6;
inline constexpr size_t kCurrentLife = 10;
}  // namespace di
struct DRIVE_INFO {
  uint8_t raw[kDriveInfoSize] = {};
};
static_assert(sizeof(DRIVE_INFO) == kDriveInfoSize);

// ESTIMATE_INFO (12 bytes, QESTIMATE): u16 rate in KB/s, then u16 seconds for retension, bulk
// erase, preformat, format and verify.
namespace est {
inline constexpr size_t kRate = 0;
inline constexpr size_t kRetension = 2;
inline constexpr size_t kBulkErase = 4;
inline constexpr size_t kPreformat = 6;
inline constexpr size_t kFormat = 8;
inline constexpr size_t kVerify = 10;
}  // namespace est
struct ESTIMATE_INFO {
  uint8_t raw[kEstimateInfoSize] = {};
};
static_assert(sizeof(ESTIMATE_INFO) == kEstimateInfoSize);

// Drive-open block (42 bytes, QOPENDRIVE): u16 drive number, then 40 zero bytes.
struct DRIVE_OPEN_BLOCK {
  uint8_t raw[kDriveOpenBlockSize] = {};
  uint16_t drive() const { return platform::Get16(raw, 0); }
  void set_drive(uint16_t v) { platform::Put16(raw, 0, v); }
};
static_assert(sizeof(DRIVE_OPEN_BLOCK) == kDriveOpenBlockSize);

}  // namespace edm
