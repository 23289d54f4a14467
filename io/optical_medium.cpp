// Medium I/O of the optical I/O layer over the device driver manager.
#include "io/optical_medium.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "devices/manager/edm.h"
#include "host/control/protocol.h"
#include "host/control/records.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "io/media_ident.h"
#include "io/optical_runs.h"
#include "platform/core/handles.h"
#include "runtime/notify.h"

namespace io {

namespace s1 = host::status1;
using namespace edm;

// Turns the slots of a drive's OpticalIoInterface into requests to the device driver manager and
// keeps the medium's state in one OpticalObject per drive. Synchronous commands go through Command
// and SendSync, which block the runtime thread until the completion routine wakes it; stream
// transfers go through SendAsync and end in AsyncCompleted. Identify opens the medium and fills in
// status and geometry, and a status word that reports the medium gone leads through HandleStatus
// to MediaLost, which clears them. A stream holds the object's semaphore from its Begin slot to
// its End slot, so commands from other threads wait meanwhile.
constexpr uint32_t kObjectMagic = 0x4F49504F;  // 'OPIO'
constexpr uint32_t kMediumAreaSize = 4096;
constexpr uint32_t kOpenTries = 50;
constexpr uint32_t kPadBufferSize = 4096;  // zeros; a whole packet on DVD background-format media
constexpr uint32_t kPollInterval = 2000;   // ms between two media polls or device checks
constexpr uint32_t kDriveInfoPolls = 15;   // DRIVE_INFO is read every 15th poll
constexpr uint32_t kFormatWindow = 280000; // ms the first QFORMAT is given
// Status1 low bits a full format takes away until the medium is identified again.
constexpr uint64_t kFormatClears = 0x3214378;
// The sender's area of a request carries the handles the layer registered for it.
constexpr size_t kSenderIoreqHandle = ioreq::kSenderArea;
constexpr size_t kSenderDataHandle = ioreq::kSenderArea + 4;

// One drive's state, owned by the g_objects list from OpticalMediumCreate until
// OpticalMediumDestroy. Its address serves as the OpticalHandle and is captured by async_done, so
// the object must not move or be copied.
struct OpticalObject {
  uint32_t magic = kObjectMagic;
  OpticalIoInterface table{};
  host::DriveHandle drive = nullptr;
  host::rt::Semaphore* sem = nullptr;
  uint32_t device = 0;
  uint32_t driver = 0;
  // Set after a failed request and spent by the next one sent, which then carries CLEAR_ERROR.
  bool clear_error = false;
  // Taken by Open and given back by Close; a second Open is refused meanwhile.
  bool held = false;
  bool writes_enabled = false;
  uint64_t status1 = 0;
  bool present = true;
  bool open = false;
  // Keeps Identify from trying the same medium again on each poll; an insertion, a removal or a
  // format resets it.
  bool open_failed = false;
  alignas(8) uint8_t medium_area[kMediumAreaSize] = {};
  uint16_t media_status = 0;
  uint32_t block_size = 0, packet_blocks = 0, last_track = 0, capacity = 0;
  // For the session bounds 0xFFFFFFFF means not known, and GetSessionRange then asks the drive.
  uint32_t session_start = 0xFFFFFFFF, session_end = 0xFFFFFFFF;
  bool read_stream = false, write_stream = false;
  // The latest failed word of the running stream; EndStream evaluates it once the stream is over.
  uint16_t last_error = 0;
  std::atomic<uint32_t> outstanding{0};
  bool position_check = false;   // the next stream or poll first checks the position
  bool prevented = false;        // removal prevented and system I/O blocked
  bool prevent_pending = false;  // prevent once the running stream ends
  // Physical format: running (inside OpticalIoFormat), cancelled, active (from its QFORMAT
  // until the unmount, while the drive formats in the background), background-format polling;
  // the progress deadline in GetTimer ms.
  std::atomic<bool> format_running{false};
  std::atomic<bool> format_cancelled{false};
  bool format_active = false;
  bool bg_poll = false;
  uint32_t format_deadline = 0;
  bool has_deadline = false;
  // Media poll.
  LowerStatus lower = nullptr;
  bool polled = false;
  uint32_t last_poll = 0, last_check = 0, poll_count = 0;
  bool poll_busy = false;
  // The lower layer's status at the last poll, compared to see whether it has settled.
  uint64_t last_words = 0;
  bool drtdm_on = false, drtdm_capable = false;
  DefectBitmap defects;
  std::vector<uint8_t> pad_buffer = std::vector<uint8_t>(kPadBufferSize);
  platform::AddrHandle table_handle = 0;
  std::unique_ptr<IoCompletionRoutine> async_done;
  std::unique_ptr<IoCompletionRoutine> sync_done;
  OpticalObject* next = nullptr;
};

namespace {

OpticalObject* g_objects = nullptr;
OpticalPreferences g_preferences;
bool g_preferences_read = false;
bool g_use_drtdm = false;  // the DRT-DM switch (UseDRTDM, then SetDrtDm)

// Reads the preferences once, until OpticalMediumForgetPreferences. MountDVDROM counts only on NT
// version 5.1; elsewhere mount_dvdrom stays true. g_use_drtdm merely starts from the preference,
// because OpticalMediumSetDrtDm may change it later.
void ReadPreferences() {
  if (g_preferences_read) return;
  g_preferences_read = true;
  uint32_t type = 0, major = 0, minor = 0;
  runtime::GetOsTypeAndVersion(&type, &major, &minor);
  g_preferences.mount_dvdrom = true;
  if (type != runtime::kOsWin9x && major == 5 && minor == 1) {
    g_preferences.mount_dvdrom = host::ReadPreference("MountDVDROM", 1) == 1;
  }
  g_preferences.use_drtdm = host::ReadPreference("UseDRTDM", 0) == 1;
  g_preferences.display_drtdm = host::ReadPreference("DisplayDRTDM", 0) == 1;
  g_use_drtdm = g_preferences.use_drtdm;
}

// Without a lower status function the result is 0, so tests of its bits read as not set.
uint64_t Lower(OpticalObject* o) {
  uint32_t status2 = 0;
  return o->lower ? o->lower(o->drive, &status2) : 0;
}

// Turns null, or a handle whose magic does not match, into null, which most slots answer with
// their failure value.
OpticalObject* Self(OpticalHandle h) {
  return h != nullptr && h->magic == kObjectMagic ? h : nullptr;
}

// A synchronous request: the IOREQ first, so that its handle leads back to the waiter.
struct SyncRequest {
  IOREQ req;
  // Must be set before the request is sent, because the completion may run on another thread
  // before EdmReqIo returns.
  host::rt::Thread* waiter = nullptr;
  std::atomic<bool> done{false};
};
static_assert(offsetof(SyncRequest, req) == 0);

// Blocks the calling runtime thread until `done` is set by another thread.
void WaitFor(const std::atomic<bool>& done) {
  while (!done.load(std::memory_order_acquire)) host::rt::Block();
}

void MediaLost(OpticalObject* o);

// NOT_READY, NO_MEDIA and NEW_MEDIA drop the medium; any failure makes the next request clear
// the drive's error first.
void HandleStatus(OpticalObject* o, uint16_t word) {
  if (word == 0) return;
  uint8_t code = StatusCode(word);
  // MediaLost may itself send a close, which would spend the flag. Setting clear_error after it
  // leaves the flag for the request that follows.
  if (code == NOT_READY || code == NO_MEDIA || code == NEW_MEDIA) MediaLost(o);
  o->clear_error = true;
}

// Hands the flag out once, as the option bit to merge into a request.
uint16_t TakeClearError(OpticalObject* o) {
  if (!o->clear_error) return 0;
  o->clear_error = false;
  return CLEAR_ERROR;
}

// Sends one prepared request and waits for it. `data`/`length` name its data area (or none).
uint16_t SendSync(OpticalObject* o, SyncRequest& r, void* data, uint32_t length) {
  // This and the two resource failures return without HandleStatus: nothing reached the drive, so
  // the medium's state stands and clear_error is not spent.
  if (o->driver == 0) return DRIVE_UNAVAILABLE;
  // Both scoped handles live until the function returns, which is after the wait, so the driver
  // can resolve them for as long as the request runs.
  platform::ScopedAddress data_handle(data, length);
  if (data != nullptr) {
    if (data_handle.handle() == 0) return OUT_OF_RESOURCE;
    r.req.set_data(data_handle.handle());
  }
  platform::ScopedAddress req_handle(r.req.raw, kIoreqSize);
  if (req_handle.handle() == 0) return OUT_OF_RESOURCE;
  // Taken only now that the request is certain to be sent; earlier, a failed registration would
  // lose the flag.
  r.req.set_options(static_cast<uint16_t>(r.req.options() | TakeClearError(o)));
  r.req.set_completion(o->sync_done->handle());
  r.waiter = host::rt::Active();
  EdmReqIo(o->driver, req_handle.handle());
  WaitFor(r.done);
  uint16_t word = r.req.StatusWord();
  HandleStatus(o, word);
  return word;
}

// One synchronous command under the object's semaphore.
uint16_t Command(OpticalObject* o, uint8_t command, uint16_t options, uint32_t address,
                 uint8_t seek, void* data, uint32_t length, SyncRequest* out = nullptr) {
  // Callers such as Identify and Pad already hold this semaphore, so the code relies on its owner
  // being able to take it again.
  host::rt::SemLock(o->sem);
  SyncRequest local;
  // A caller's own request lets it read back the address or the count left. It must be a fresh
  // one, since `done` is not reset and a used request would not wait.
  SyncRequest& r = out ? *out : local;
  r.req.set_command(command);
  r.req.set_options(options);
  r.req.set_address(address);
  r.req.set_seek_mode(seek);
  uint16_t word = SendSync(o, r, data, length);
  host::rt::SemUnlock(o->sem);
  return word;
}

// QREAD with a seek mode gives the address; QREADPOS the position. False on failure.
bool PositionQuery(OpticalObject* o, SeekMode mode, uint32_t address, uint32_t* first,
                   uint32_t* second) {
  SyncRequest r;
  if (Command(o, QREAD, 0, address, static_cast<uint8_t>(mode), nullptr, 0, &r) != 0) {
    if (first) *first = 0;
    if (second) *second = 0;
    return false;
  }
  if (first) *first = r.req.address();
  // The position costs a second command, sent only when it is wanted. If either command fails,
  // both results read 0.
  if (second) {
    SyncRequest p;
    if (Command(o, QREADPOS, 0, 0, 0, nullptr, 0, &p) != 0) {
      if (first) *first = 0;
      *second = 0;
      return false;
    }
    *second = p.req.address();
  }
  return true;
}

// Stores the new bits before announcing them, so a listener that asks back sees them, and stays
// silent when nothing changed.
void SetStatus(OpticalObject* o, uint64_t status) {
  if (status == o->status1) return;
  o->status1 = status;
  host::StatusChange(o->drive);
}

// Removal is prevented while a volume is mounted or a write runs; the drive then refuses to
// eject and the system's own I/O to the drive waits.
void Prevent(OpticalObject* o) {
  if (o->prevented) return;
  // The command would fall into the running stream. EndRead and EndWriteStream call Prevent again
  // when they see prevent_pending.
  if (o->read_stream || o->write_stream) {
    o->prevent_pending = true;
    return;
  }
  o->prevent_pending = false;
  // The address field is the switch: 1 prevents removal, and Allow sends 0.
  Command(o, QPREVENT, 0, 1, 0, nullptr, 0);
  o->prevented = true;
  host::BlockSystemIo(o->drive);
}

// Only a prevention this object made is lifted, so the drive's system-I/O blocks stay paired.
void Allow(OpticalObject* o) {
  // Also cancels a prevention that was only deferred, so that it does not strike after the medium
  // is closed.
  o->prevent_pending = false;
  if (!o->prevented) return;
  // Cleared before the command: if that fails and leads back here through MediaLost, the second
  // call finds nothing to lift and system I/O is unblocked once.
  o->prevented = false;
  Command(o, QPREVENT, 0, 0, 0, nullptr, 0);
  host::UnblockSystemIo(o->drive);
}

// Allow runs even when no medium is open, so a prevention does not outlast the close. `open` is
// cleared before the command, because a failing close can come back here through HandleStatus.
void CloseMedium(OpticalObject* o, uint16_t options) {
  if (o->open) {
    o->defects = DefectBitmap();
    o->open = false;
    Command(o, QCLOSEMEDIA, options, 0, 0, nullptr, 0);
  }
  Allow(o);
}

void MediaLostWith(OpticalObject* o, uint16_t options) {
  // The status is reduced to ENABLED below before a command goes out, so a failing close that
  // re-enters stops at this test.
  if (!(o->status1 & s1::PHYSMOUNTED)) return;
  o->block_size = o->packet_blocks = o->capacity = 0;
  o->session_start = o->session_end = 0xFFFFFFFF;
  o->has_deadline = false;
  o->status1 = s1::ENABLED;
  // Only a drive whose lower layer reports insertions is announced as emptied here. With
  // AUTOINSERTDISABLED, DeviceCheck finds out and announces it, and `present` stays as it was.
  if (!(Lower(o) & s1::AUTOINSERTDISABLED)) {
    o->present = false;
    o->open_failed = false;
    host::MediaRemoved(o->drive);
    host::StatusChange(o->drive);
  }
  CloseMedium(o, options);
}

void MediaLost(OpticalObject* o) { MediaLostWith(o, 0); }

// The position check a stream left pending: one QREAD that only reports where the drive is.
void PositionCheck(OpticalObject* o) {
  // Cleared first, so the check is made once even if the command fails.
  o->position_check = false;
  Command(o, QREAD, 0, 0, static_cast<uint8_t>(SeekMode::NONE), nullptr, 0);
}

void RunPendingPositionCheck(OpticalObject* o) {
  if (o->position_check) PositionCheck(o);
}

// Opens the medium and derives status and geometry from what the drive reports. It does nothing
// while a medium is open, absent or known not to open, so callers that want a fresh look must
// reset those flags first, as Format does.
void Identify(OpticalObject* o) {
  if (!o->present || o->open || o->open_failed) return;
  host::rt::SemLock(o->sem);
  // The status kept when the open fails for a reason other than a missing or changed medium: there
  // is a disc, but it has no geometry.
  uint64_t status = s1::ENABLED | s1::MEDIAPRESENT | s1::PHYSMOUNTED;
  uint16_t word = 0;
  // Only NOT_READY is tried again. With 50 tries and a pause of 100 ms after each, a drive that is
  // spinning up gets about 5 seconds plus the time of the commands.
  for (uint32_t tries = 0; tries < kOpenTries; ++tries) {
    std::memset(o->medium_area, 0, sizeof o->medium_area);
    word = Command(o, QOPENMEDIA, NO_AUTO_START | 0x4000, 0, 0, o->medium_area,
                   sizeof o->medium_area);
    if (StatusCode(word) != NOT_READY) break;
    host::rt::Sleep(100);
  }
  if (word == 0) {
    o->open = true;
    MEDIA_INFO media;
    std::memcpy(media.raw, o->medium_area, kMediaInfoSize);
    DRIVE_INFO drive_info;
    // A drive that cannot report its info does not fail the identification; IdentifyMedium gets
    // null instead.
    bool have_drive_info = Command(o, QCHECKDRIVE, 0, 0, 0, drive_info.raw, kDriveInfoSize) == 0;
    ReadPreferences();
    IdentifySettings settings;
    settings.writes_enabled = o->writes_enabled;
    settings.use_drtdm = g_use_drtdm;
    Identification id = IdentifyMedium(
        media, have_drive_info ? &drive_info : nullptr, settings,
        [o](SeekMode mode, uint32_t address, uint32_t* pos) {
          // Passes only the drive's position on; the address of the seek itself is not needed.
          return PositionQuery(o, mode, address, nullptr, pos);
        });
    status = id.status1;
    if (have_drive_info && g_preferences.display_drtdm) status |= s1::DRTDM_DISPLAY;
    o->drtdm_capable = id.drtdm_capable;
    o->drtdm_on = id.drtdm_on;
    o->media_status = id.media_status;
    // Without geometry the earlier sizes, defect map and pad buffer are left alone.
    if (id.has_geometry) {
      o->block_size = id.block_size;
      o->packet_blocks = id.packet_blocks;
      o->capacity = id.capacity;
      o->last_track = id.last_track;
      o->session_start = o->session_end = 0xFFFFFFFF;
      o->defects.Reset(id.packet_blocks, id.capacity);
      size_t pad = kPadBufferSize;
      // For 16-block packets of 2048 bytes this gives 32768 bytes, so Pad can write a whole packet
      // at once; otherwise the buffer has 4096.
      if (id.packet_pad_buffer) pad = std::max<size_t>(pad, size_t{id.packet_blocks} * id.block_size);
      o->pad_buffer.assign(pad, 0);
    }
  } else {
    o->open_failed = true;
    uint8_t code = StatusCode(word);
    // NO_MEDIA and NEW_MEDIA leave only ENABLED, so the drive is not shown as holding a medium.
    status = (code == NO_MEDIA || code == NEW_MEDIA) ? s1::ENABLED : status;
  }
  SetStatus(o, status);
  host::rt::SemUnlock(o->sem);
}

bool OpenDevice(OpticalObject* o) {
  struct Wait {
    std::atomic<bool> done{false};
    uint8_t status = 0xFF;
    uint32_t driver = 0;
    host::rt::Thread* waiter = host::rt::Active();
  };
  // Shared with the callback, so the block lives until both sides are done with it. The waiter is
  // recorded when it is created, before the callback can run.
  auto wait = std::make_shared<Wait>();
  uint16_t result = EdmOpenDevice(
      o->device,
      [wait](uint32_t, uint8_t status, EdmDriverHandle driver) {
        wait->status = status;
        wait->driver = driver;
        wait->done.store(true, std::memory_order_release);
        host::rt::Unblock(wait->waiter);
      },
      0);
  // A nonzero result is taken to mean that no callback will come, so waiting would never end.
  if (result != 0) return false;
  WaitFor(wait->done);
  if (wait->status != SUCCESS || wait->driver == 0) return false;
  o->driver = wait->driver;
  // The setting defaults to 1, so a drive counts as writable unless its configuration says 0.
  if (EdmGetConfigValue(o->device, "Writable Device", 1) != 0) {
    SetStatus(o, o->status1 | s1::WRITABLE_DRIVE);
  }
  return true;
}

// Waits for the callback only when the close was accepted. The driver handle is forgotten either
// way, and the next OpenMedium opens the device again.
void CloseDevice(OpticalObject* o) {
  if (o->driver == 0) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  host::rt::Thread* waiter = host::rt::Active();
  if (EdmCloseDevice(o->driver,
                     [done, waiter](uint32_t, uint8_t, EdmDriverHandle) {
                       done->store(true, std::memory_order_release);
                       host::rt::Unblock(waiter);
                     },
                     0) == 0) {
    WaitFor(*done);
  }
  o->driver = 0;
}

bool OpenMedium(OpticalObject* o) {
  // During a stream the medium is not touched, and the caller gets the present state without
  // waiting for the semaphore.
  if (o->read_stream || o->write_stream) return o->open;
  host::rt::SemLock(o->sem);
  if (o->driver == 0) OpenDevice(o);
  if (o->driver != 0) Identify(o);
  host::rt::SemUnlock(o->sem);
  return o->open;
}

// ---- asynchronous requests

enum class AsyncKind { kRead, kWrite };

// Completion of a stream request, on whichever thread the manager uses. It works out the blocks
// moved, updates the session bits after a write, and calls the requester's callback last, since
// that may reuse the request block.
void AsyncCompleted(OpticalObject* o, platform::AddrHandle handle) {
  auto* rb = static_cast<OpticalRequestBlock*>(
      platform::Addresses().Resolve(handle, 0, sizeof(OpticalRequestBlock)));
  if (rb == nullptr) return;
  IoreqView req(rb->ioreq);
  uint16_t word = req.StatusWord();
  uint32_t count = req.count();
  uint32_t left = req.count_left();
  // Of 16 blocks with 4 left, 12 were moved; a count left that is not below the count gives 0. On
  // success the next line ignores the count left.
  uint32_t moved = left < count ? count - left : 0;
  if (word == 0) moved = count;
  bool write = req.command() == QWRITE;
  // Both handles are released before the callback runs, because from then on the buffer and the
  // block belong to the caller again.
  platform::Addresses().Unregister(platform::Get32(rb->ioreq, kSenderDataHandle));
  platform::Addresses().Unregister(platform::Get32(rb->ioreq, kSenderIoreqHandle));
  uint8_t code = StatusCode(word);
  bool retryable = word != 0 && (code == ERROR_PENDING || code == ABORTED);
  bool own_context = host::rt::Active() == nullptr;
  std::unique_ptr<host::rt::SystemContext> context;
  // The status change and the callback need a runtime context. One made here lasts until the
  // function returns, and so covers both.
  if (own_context) context = std::make_unique<host::rt::SystemContext>();
  // Only recorded here; HandleStatus could send synchronous commands, so it waits for EndStream.
  if (word != 0) o->last_error = word;
  if (write) {
    uint64_t s = o->status1;
    if (word == 0) {
      o->session_end = 0xFFFFFFFF;
      // The first successful write on a medium with sessions opens one: the medium is no longer
      // blank and the session's start must be asked anew.
      if ((s & s1::SESSIONS) && !(s & s1::SESSIONOPEN)) {
        s = (s | s1::SESSIONOPEN) & ~s1::BLANK;
        o->session_start = 0xFFFFFFFF;
      }
    }
    // A write that failed part way has still put data on the medium.
    if (moved > 0) s &= ~s1::BLANK;
    SetStatus(o, s);
  }
  // Lowered before the callback, so the count no longer includes this request if the callback
  // sends the next one.
  o->outstanding.fetch_sub(1);
  if (write) {
    bool hard = word != 0 && (code == INVALID_MEDIA || code == INVALID_COMMAND);
    reinterpret_cast<OpticalWriteDone>(rb->completion)(rb->context, moved, retryable, hard);
  } else {
    reinterpret_cast<OpticalReadDone>(rb->completion)(rb->context, moved, word == 0, retryable);
  }
}

// Prepares the caller's request block and returns without waiting. The block and the buffer must
// stay in place until `done` is called, which can happen before this function returns.
void SendAsync(OpticalObject* o, uint8_t command, uint32_t block, uint32_t count, void* buffer,
               OpticalRequestBlock* rb, void* done, void* context) {
  std::memset(rb->ioreq, 0, sizeof rb->ioreq);
  rb->completion = done;
  rb->context = context;
  rb->object = o;
  IoreqView req(rb->ioreq);
  req.set_command(command);
  req.set_seek_mode(SeekMode::ABS);
  req.set_address(block);
  req.set_count(static_cast<uint16_t>(count));
  req.set_options(TakeClearError(o));
  platform::Put32(rb->ioreq, ioreq::kCompletion, o->async_done->handle());
  o->outstanding.fetch_add(1);
  // A request the device cannot carry (no driver, too many blocks for the count field, a
  // buffer that cannot be registered) completes at once as a failure that moved nothing.
  uint64_t bytes = uint64_t{count} * o->block_size;
  platform::AddrHandle data = 0, self = 0;
  if (o->driver != 0 && count <= 0xFFFF && bytes != 0 && buffer != nullptr) {
    data = platform::Addresses().Register(buffer, static_cast<size_t>(bytes));
    self = data ? platform::Addresses().Register(rb->ioreq, sizeof(OpticalRequestBlock)) : 0;
  }
  if (self == 0) {
    if (data) platform::Addresses().Unregister(data);
    o->outstanding.fetch_sub(1);
    // TakeClearError may have emptied the flag for a request that was never sent, so it is set for
    // the next one.
    o->clear_error = true;
    if (command == QWRITE) {
      // Reported as a hard error that is not retryable; a read or verification reports not ok and
      // not retryable.
      reinterpret_cast<OpticalWriteDone>(done)(context, 0, false, true);
    } else {
      reinterpret_cast<OpticalReadDone>(done)(context, 0, false, false);
    }
    return;
  }
  req.set_data(data);
  // The handles travel in the request's own sender area, where AsyncCompleted finds them. They
  // must be in place before EdmReqIo, since completion may follow at once.
  platform::Put32(rb->ioreq, kSenderDataHandle, data);
  platform::Put32(rb->ioreq, kSenderIoreqHandle, self);
  EdmReqIo(o->driver, self);
}

// ---- the table's slots

void GetGeometry(host::DriveHandle drive, uint32_t* block_size, uint32_t* packet_blocks,
                 uint32_t* first_block, uint32_t* capacity) {
  // A drive without an object reads as zeros, and each output may be null.
  OpticalObject* o = OpticalMediumOf(drive);
  if (block_size) *block_size = o ? o->block_size : 0;
  if (packet_blocks) *packet_blocks = o ? o->packet_blocks : 0;
  if (first_block) *first_block = 0;
  if (capacity) *capacity = o ? o->capacity : 0;
}

// Asks the drive each time. The rate is both returned and stored, and 0 stands for no object, a
// failed command or no estimate.
uint32_t GetEstimate(host::DriveHandle drive, uint32_t* rate) {
  OpticalObject* o = OpticalMediumOf(drive);
  if (rate) *rate = 0;
  if (o == nullptr) return 0;
  ESTIMATE_INFO est;
  if (Command(o, QESTIMATE, 0, 0, 0, est.raw, kEstimateInfoSize) != 0) return 0;
  uint32_t r = platform::Get16(est.raw, est::kRate);
  if (rate) *rate = r;
  return r;
}

OpticalHandle Open(host::DriveHandle drive) {
  OpticalObject* o = OpticalMediumOf(drive);
  // Opening also opens the device and identifies the medium where needed; a medium that will not
  // open gives a null handle.
  if (o == nullptr || o->held || !OpenMedium(o)) return nullptr;
  o->held = true;
  return o;
}

void Close(OpticalHandle h) {
  if (OpticalObject* o = Self(h)) o->held = false;
}

uint32_t GetSessionRange(OpticalHandle h, uint32_t* start, uint32_t* end) {
  OpticalObject* o = Self(h);
  if (o == nullptr || !o->open) return 0;
  // A medium without sessions is one range, from 0 to its capacity.
  if (!(o->status1 & s1::SESSIONS)) {
    if (start) *start = 0;
    if (end) *end = o->capacity;
    return 1;
  }
  // The two values pick the session: 0xFFFFFFFF while one is open, 0xFFFFFFFE otherwise.
  uint32_t address = (o->status1 & s1::SESSIONOPEN) ? 0xFFFFFFFF : 0xFFFFFFFE;
  uint32_t pos = 0;
  // A bound already known is not asked for again, so code that changes the session must set it
  // back to 0xFFFFFFFF, as AsyncCompleted and CloseSession do.
  if (o->session_start == 0xFFFFFFFF && PositionQuery(o, SeekMode::SESS, address, nullptr, &pos)) {
    o->session_start = pos;
  }
  if (o->session_end == 0xFFFFFFFF && PositionQuery(o, SeekMode::ESES, address, nullptr, &pos)) {
    o->session_end = pos;
  }
  if (o->session_start == 0xFFFFFFFF || o->session_end == 0xFFFFFFFF) return 0;
  if (start) *start = o->session_start;
  if (end) *end = o->session_end;
  return 1;
}

uint32_t GetEndOfData(OpticalHandle h, uint32_t* next_writable, uint32_t* end) {
  OpticalObject* o = Self(h);
  if (o == nullptr || !o->open) return 0;
  uint32_t first = 0, second = 0;
  // Media that can seek to the end of data give the end as the seek's address and the next
  // writable block as the drive's position.
  if (o->media_status & MI_EOD) {
    bool ok = PositionQuery(o, SeekMode::EOD, 0, &first, &second);
    if (end) *end = first;
    if (next_writable) *next_writable = second;
    if (!ok) return 0;
    if (o->status1 & s1::SESSIONOPEN) return 1;
    // With no open session the end is that of the session range, not the address found by the
    // seek.
    if (end) {
      uint32_t s = 0, e = 0;
      if (!GetSessionRange(h, &s, &e)) return 0;
      *end = e;
    }
    return 1;
  }
  // Otherwise the end of the session stands for both values, and 0 is stored when the query fails.
  bool ok = PositionQuery(o, SeekMode::ESES, 0xFFFFFFFF, nullptr, &second);
  if (next_writable) *next_writable = second;
  if (end) *end = second;
  return ok ? 1 : 0;
}

uint32_t BeginRead(OpticalHandle h) {
  OpticalObject* o = Self(h);
  if (o == nullptr || !o->open) return 0;
  // Held until EndRead, which must therefore follow each successful BeginRead.
  host::rt::SemLock(o->sem);
  o->position_check = false;
  o->read_stream = true;
  return 1;
}

void ReadAsync(OpticalHandle h, uint32_t block, uint32_t count, void* buffer,
               OpticalRequestBlock* rb, OpticalReadDone done, void* context) {
  SendAsync(Self(h), QREAD, block, count, buffer, rb, reinterpret_cast<void*>(done), context);
}

// Takes the same path as a read: AsyncCompleted singles out QWRITE only, so a verification
// completes through the read form of the callback.
void VerifyAsync(OpticalHandle h, uint32_t block, uint32_t count, void* buffer,
                 OpticalRequestBlock* rb, OpticalReadDone done, void* context) {
  SendAsync(Self(h), QVERIFY, block, count, buffer, rb, reinterpret_cast<void*>(done), context);
}

void Poll(OpticalObject* o);

// Ends the stream and takes its last error into the status handling (the semaphore is still
// held).
void EndStream(OpticalObject* o) {
  uint16_t error = o->last_error;
  o->last_error = 0;
  // The stream flags fall before the status is handled, so code reached from there no longer
  // treats the drive as streaming.
  o->read_stream = o->write_stream = false;
  HandleStatus(o, error);
}

void EndRead(OpticalHandle h) {
  OpticalObject* o = Self(h);
  if (o == nullptr || !o->read_stream) return;
  EndStream(o);
  host::rt::SemUnlock(o->sem);
  // Poll returns at once during a stream, so the look at the drive that it held off comes now,
  // after the semaphore is free.
  Poll(o);
  if (o->prevent_pending) Prevent(o);
}

uint32_t BeginWrite(OpticalHandle h) {
  OpticalObject* o = Self(h);
  if (o == nullptr || !o->open || !(o->status1 & s1::PHYSWRITABLE) ||
      (o->status1 & s1::WRITEPROTECTED)) {
    return 0;
  }
  // Called before write_stream is set; afterwards Prevent would only note the wish and the write
  // would run without it.
  Prevent(o);
  host::rt::SemLock(o->sem);
  o->write_stream = true;
  return 1;
}

void WriteAsync(OpticalHandle h, uint32_t block, uint32_t count, void* buffer,
                OpticalRequestBlock* rb, OpticalWriteDone done, void* context) {
  SendAsync(Self(h), QWRITE, block, count, buffer, rb, reinterpret_cast<void*>(done), context);
}

// Ends a write stream. When the formatter above still has data to flush (or a tape to
// rewind) the position check waits for the next stream; on background-format media the drive
// will then want a lead-out.
void EndWriteStream(OpticalObject* o, bool check_position) {
  // Asks the whole chain of drive hooks, because the flush and rewind bits come from the formatter
  // above.
  uint32_t status2 = 0;
  o->drive->GetStatus(o->drive, &status2);
  EndStream(o);
  if (!(status2 & (host::status2::FLUSHNEEDED | host::status2::REWINDNEEDED))) {
    if (check_position) {
      PositionCheck(o);
      Poll(o);
    }
  } else {
    if (o->status1 & s1::BG_FORMAT_OPEN) SetStatus(o, o->status1 | s1::NEEDS_LEADOUT);
    // Poll or DeviceCheck makes up for the check later.
    o->position_check = true;
  }
  host::rt::SemUnlock(o->sem);
  if (o->prevent_pending) Prevent(o);
}

void EndWrite(OpticalHandle h) {
  if (OpticalObject* o = Self(h); o != nullptr && o->write_stream) EndWriteStream(o, true);
}

void MarkDefect(OpticalHandle h, uint32_t block) {
  if (OpticalObject* o = Self(h)) o->defects.Mark(block);
}

uint32_t NextDefect(OpticalHandle h, uint32_t block) {
  OpticalObject* o = Self(h);
  // 0xFFFFFFFF means no defect; without geometry there is no packet to look at.
  if (o == nullptr || o->packet_blocks == 0) return 0xFFFFFFFF;
  return o->defects.Next(block);
}

void ClearError(OpticalHandle h) {
  if (OpticalObject* o = Self(h)) o->clear_error = true;
}

// Fills the slot so that callers can call it without a test; it answers 0 and changes nothing.
uint32_t SetStreaming(OpticalHandle, uint32_t, uint32_t) { return 0; }

void GetMediaMetrics(host::DriveHandle drive, host::MediaMetrics* metrics) {
  if (metrics == nullptr) return;
  *metrics = host::MediaMetrics{};
  OpticalObject* o = OpticalMediumOf(drive);
  if (o == nullptr) return;
  metrics->block_size = o->block_size;
  metrics->frame_blocks = o->packet_blocks;
  metrics->first_data_address = 0;
  metrics->data_end_address = o->capacity;
  metrics->filler44 = o->last_track;
}

// One synchronous QWRITE of `count` blocks at `block` from `data`; the blocks it moved.
PadWriteResult WriteBlocks(OpticalObject* o, uint32_t block, uint32_t count, const void* data) {
  SyncRequest r;
  r.req.set_command(QWRITE);
  r.req.set_seek_mode(SeekMode::ABS);
  r.req.set_address(block);
  // The count field has 16 bits, so a run must not exceed 65535 blocks.
  r.req.set_count(static_cast<uint16_t>(count));
  uint16_t word = SendSync(o, r, const_cast<void*>(data), count * o->block_size);
  PadWriteResult result;
  // On failure the blocks left are subtracted, limited to the count so that the result cannot go
  // below 0.
  result.moved = word == 0 ? count : count - std::min<uint32_t>(count, r.req.count_left());
  result.status = StatusCode(word);
  if (word != 0) {
    o->last_error = word;
    // A failure whose code is 0 (only the qualifier bits set) still counts as a failure.
    if (result.status == SUCCESS) result.status = DRIVE_ERROR;
  }
  return result;
}

// Writes `count` zero blocks from `block`, a pad buffer at a time, inside one write stream.
uint32_t Pad(OpticalHandle h, uint32_t block, uint32_t count) {
  OpticalObject* o = Self(h);
  if (o == nullptr || count == 0 || o->block_size == 0) return 0;
  if (!BeginWrite(h)) return 0;
  // A 4096-byte buffer carries 2 blocks of 2048 bytes per request, and a 32768-byte packet buffer
  // carries 16.
  uint32_t per_request =
      std::max<uint32_t>(1, static_cast<uint32_t>(o->pad_buffer.size() / o->block_size));
  bool ok = PadRun(
      block, count, per_request, (o->status1 & s1::SEEKEOD) != 0,
      [o](uint32_t at, uint32_t n) { return WriteBlocks(o, at, n, o->pad_buffer.data()); },
      [o](uint32_t* position) {
        uint32_t end = 0;
        return PositionQuery(o, SeekMode::EOD, 0, &end, position);
      });
  // Ends the stream without the position check and poll that EndWrite makes.
  EndWriteStream(o, false);
  return ok ? 1 : 0;
}

// Writes the data packet by packet from block 0 of the alternate partition, then switches back.
uint32_t WriteAltPartition(OpticalHandle h, uint32_t bytes, const void* data) {
  OpticalObject* o = Self(h);
  if (o == nullptr || bytes == 0 || data == nullptr || !o->open || o->block_size == 0) return 0;
  // The address selects the partition: 1 the alternate one, 0 the normal one.
  if (Command(o, QSELPARTITION, 0, 1, 0, nullptr, 0) != 0) return 0;
  bool ok = WriteAltPartitionRun(
      bytes, data, o->block_size, o->packet_blocks,
      [o](uint32_t block, uint32_t count, const void* d) {
        return WriteBlocks(o, block, count, d).status == SUCCESS;
      });
  // Sent even after a failed write, so later requests do not land in the alternate partition.
  // Success needs both the data and the way back.
  bool back = Command(o, QSELPARTITION, 0, 0, 0, nullptr, 0) == 0;
  return ok && back ? 1 : 0;
}

// Closes an open session. A drive that first wants a few blocks written at the end of data
// (INVALID_COMMAND with 1 to 499 blocks reported) gets them padded, and the close is sent once
// more. Without an open session there is nothing to close.
uint32_t CloseSession(OpticalHandle h, uint32_t flag) {
  OpticalObject* o = Self(h);
  if (o == nullptr || !o->open) return 0;
  host::rt::SemLock(o->sem);
  uint32_t result = 1;
  if (o->status1 & s1::SESSIONOPEN) {
    // Closing moves the session bounds, so both are forgotten before the command.
    o->session_start = o->session_end = 0xFFFFFFFF;
    // Inverted on purpose of the command's address: a nonzero flag sends 0 and a zero flag sends
    // 1.
    const uint32_t close_flag = flag ? 0 : 1;
    SyncRequest r;
    uint16_t word = Command(o, QCLOSESESSION, 0, close_flag, 0, nullptr, 0, &r);
    uint32_t wanted = r.req.count_left();
    // If the drive refuses and reports 150 blocks, 150 zero blocks are written from the next
    // writable position and the close is repeated. A report of 0 or 500 is not padded, and the
    // refusal becomes the result.
    if (StatusCode(word) == INVALID_COMMAND && wanted >= 1 && wanted < 500) {
      uint32_t end = 0, position = 0;
      if (PositionQuery(o, SeekMode::EOD, 0, &end, &position) && Pad(h, position, wanted)) {
        word = Command(o, QCLOSESESSION, 0, close_flag, 0, nullptr, 0);
      }
    }
    if (word == 0) {
      SetStatus(o, o->status1 & ~s1::SESSIONOPEN);
    } else {
      result = 0;
    }
  }
  host::rt::SemUnlock(o->sem);
  return result;
}

// The timer may wrap; OpticalMediumProgress takes the signed difference, so a deadline past the
// wrap still works.
void SetDeadline(OpticalObject* o, uint32_t ms) {
  o->format_deadline = host::rt::GetTimer() + ms;
  o->has_deadline = true;
}

// The physical format. Without OPF_FULL only the drive's estimate is asked for, to give the
// progress a deadline. A full format takes the medium's format bits away while it runs, sends
// QFORMAT (retried once in the second form when it fails) and identifies the medium again.
uint32_t Format(OpticalHandle h, uint32_t flags) {
  OpticalObject* o = Self(h);
  if (o == nullptr || !(o->status1 & s1::PHYSMOUNTED)) return 0;
  ESTIMATE_INFO est;
  if (!(flags & host::control::opf::OPF_FULL)) {
    if (Command(o, QESTIMATE, 0, 0, 0, est.raw, kEstimateInfoSize) == 0) {
      uint32_t rate = platform::Get16(est.raw, est::kRate);
      // A rate of 1000 gives 7293 ms. With no estimate the progress keeps the deadline it had, and
      // the call still answers 1.
      if (rate != 0) SetDeadline(o, 7293000 / rate);
    }
    return 1;
  }
  if (!(o->media_status & MI_FORMATTABLE)) return 0;
  // Held for the whole format, so commands from other threads wait until the medium is identified
  // again.
  host::rt::SemLock(o->sem);
  o->format_running = true;
  o->format_cancelled = false;
  // Read before the medium area can be cleared for the second open below.
  const uint16_t features = MediaInfoView(o->medium_area).features();
  const bool easy_write = (flags & host::control::opf::OPF_EASYWRITE) != 0;
  o->status1 = (o->status1 | s1::FORMATINITIALIZING) & ~kFormatClears;
  o->bg_poll = true;
  o->has_deadline = false;
  host::StatusChange(o->drive);
  if (features & MI_MULTI_FORMAT) {
    // The density is chosen when the medium is opened for the format.
    CloseMedium(o, 0);
    uint16_t mode = (flags & host::control::opf::OPF_HIGHDENSITY) ? PROPRIETARY_MODE
                                                                   : COMPATIBLE_MODE;
    std::memset(o->medium_area, 0, sizeof o->medium_area);
    o->open = Command(o, QOPENMEDIA, static_cast<uint16_t>(0x4000 | mode), 0, 0, o->medium_area,
                      sizeof o->medium_area) == 0;
  }
  if (Command(o, QESTIMATE, easy_write ? 0x2000 : 0, 0, 0, est.raw, kEstimateInfoSize) != 0) {
    // A zeroed estimate makes the retry keep the first deadline.
    est = ESTIMATE_INFO{};
  }
  Prevent(o);
  SetDeadline(o, kFormatWindow);
  o->status1 &= ~s1::FORMATINITIALIZING;
  o->format_active = true;
  host::StatusChange(o->drive);
  // The driver fills a data area while it formats (the track descriptors it reads back).
  std::vector<uint8_t> area(kMediumAreaSize);
  // A cancel that came before this point had no format request to abort, so the flag is looked at
  // before sending.
  uint16_t word = o->format_cancelled
                      ? uint16_t{ABORTED}
                      : Command(o, QFORMAT, 0, 0xFFFF, 0, area.data(), kMediumAreaSize);
  if (word != 0) {
    o->format_active = false;
    uint32_t format_seconds = platform::Get16(est.raw, est::kFormat);
    if (format_seconds != 0) {
      uint32_t ms = format_seconds * 1000;
      // Verification counts only when the format is not a background one: 60 s of format and 30 s
      // of verification give 90000 ms, or 60000 ms in the background.
      if (!(o->status1 & s1::BG_FORMAT_OPEN)) ms += platform::Get16(est.raw, est::kVerify) * 1000u;
      SetDeadline(o, ms);
    }
    // A cancelled format is not retried. The retry differs from the first try only for the
    // easy-write form, which sends 0xFFFE.
    word = o->format_cancelled
               ? uint16_t{ABORTED}
               : Command(o, QFORMAT, 0, easy_write ? 0xFFFE : 0xFFFF, 0, area.data(),
                         kMediumAreaSize);
  }
  // Identify refuses an open medium and one marked as failed, so both states are cleared first.
  // The close also lifts the prevention.
  CloseMedium(o, 0);
  o->open_failed = false;
  Identify(o);
  // A format the drive finished before answering leaves nothing running; only a drive that
  // goes on formatting in the background keeps the format active until the unmount.
  if (!(o->status1 & s1::BG_FORMAT_OPEN)) o->format_active = false;
  // Cleared only after the identification, because Poll stays away while it is set.
  o->format_running = false;
  host::rt::SemUnlock(o->sem);
  // The format counts as done only if the medium could be opened again afterwards.
  return word == 0 && o->open ? 1 : 0;
}

// A running format is told to stop; a format or stream in flight is aborted at the driver.
void Cancel(OpticalHandle h) {
  // Takes no semaphore, since the format or stream to be stopped holds it. The flag covers a
  // format between two commands, the abort one that is waiting for the driver.
  OpticalObject* o = Self(h);
  if (o == nullptr) return;
  if (o->format_running) o->format_cancelled = true;
  if ((o->format_running || o->read_stream || o->write_stream) && o->driver != 0) {
    EdmAbortIo(o->driver, ABORT_SOFT);
  }
}

// Asks the drive whether a medium arrived or wants out; true when a medium newly arrived.
bool DeviceCheck(OpticalObject* o) {
  // Set before the device is opened, so a drive that cannot be opened is not asked more often
  // either.
  o->last_check = host::rt::GetTimer();
  // The device opened for the check is closed after it under the object's semaphore: a medium
  // open on another thread that found it open must not lose its requests to the close.
  host::rt::SemLock(o->sem);
  bool opened_here = false;
  if (o->driver == 0) {
    if (!OpenDevice(o)) {
      host::rt::SemUnlock(o->sem);
      return false;
    }
    opened_here = true;
  }
  RunPendingPositionCheck(o);
  // Read before the command, to tell an arrival from a medium that was there already.
  const bool had_medium = (Lower(o) & s1::MEDIAPRESENT) != 0;
  uint8_t code = StatusCode(Command(o, QCHECKMEDIA, 0, 0, 0, nullptr, 0));
  if (opened_here) CloseDevice(o);
  host::rt::SemUnlock(o->sem);
  bool arrived = false;
  // REMOVE_MEDIA is a request to eject, so the medium still counts as present.
  if (code == SUCCESS || code == NEW_MEDIA || code == REMOVE_MEDIA) {
    if (!had_medium) {
      host::MediaPhysMounted(o->drive);
      arrived = true;
    }
    if (code == REMOVE_MEDIA) {
      // The bit is raised and dropped at once: each request gives its own status change, and none
      // stays behind.
      SetStatus(o, o->status1 | s1::EJECTNEEDED);
      SetStatus(o, o->status1 & ~s1::EJECTNEEDED);
    }
  } else if (had_medium) {
    host::MediaRemoved(o->drive);
  }
  return arrived;
}

void Poll(OpticalObject* o) {
  const uint32_t now = host::rt::GetTimer();
  // The unsigned difference stays right when the timer wraps. `polled` lets the first poll through
  // whatever the time.
  if (o->polled && now - o->last_poll < kPollInterval) return;
  // poll_busy stops a poll that the commands and status calls below would start from within this
  // one.
  if (o->read_stream || o->write_stream || o->format_running || o->poll_busy) return;
  o->polled = true;
  o->last_poll = now;
  o->poll_busy = true;
  uint64_t words = Lower(o);
  // Going on takes a status unchanged since the last poll, a check due again, and a medium that
  // has just arrived or is open.
  if (words & s1::AUTOINSERTDISABLED) {
    // The drive tells nothing of its own: ask it, but no more often than every 2000 ms.
    bool proceed = words == o->last_words && now - o->last_check >= kPollInterval &&
                   (DeviceCheck(o) || o->open);
    o->last_words = words;
    if (!proceed) {
      o->poll_busy = false;
      return;
    }
    // DeviceCheck may have announced a medium or its removal, so the status is read again.
    words = Lower(o);
  }
  o->last_words = words;
  if (words & s1::PHYSMOUNTED) {
    // Only the step from absent to present allows a new open attempt; a medium that failed is not
    // tried on each poll.
    if (!o->present) o->open_failed = false;
    o->present = true;
    OpenMedium(o);
    if (o->prevented) {
      RunPendingPositionCheck(o);
      // While removal is prevented, the drive can only report the wish to eject, and this asks for
      // it.
      if (StatusCode(Command(o, QCHECKMEDIA, 0, 0, 0, nullptr, 0)) == REMOVE_MEDIA) {
        SetStatus(o, o->status1 | s1::EJECTNEEDED);
        SetStatus(o, o->status1 & ~s1::EJECTNEEDED);
      }
      // With polls at least 2000 ms apart, the drive info is read at most about every 30 seconds.
      // The counter advances only while a rewritable medium still has background formatting to
      // watch.
      if ((o->status1 & s1::REWRITES) && o->bg_poll && ++o->poll_count % kDriveInfoPolls == 0) {
        DRIVE_INFO info;
        if (Command(o, QCHECKDRIVE, 0, 0, 0, info.raw, kDriveInfoSize) == 0) {
          uint8_t valid = platform::Get8(info.raw, di::kValid);
          uint64_t s = o->status1 & ~(s1::NEEDS_LEADOUT | s1::BG_FORMAT_OPEN);
          if (valid & DI_NEEDS_LEADOUT) s |= s1::NEEDS_LEADOUT;
          if (valid & DI_BG_FORMATTING) s |= s1::BG_FORMAT_OPEN;
          // Only a change of the background format is announced; a changed lead-out bit is just
          // stored.
          if ((s ^ o->status1) & s1::BG_FORMAT_OPEN) {
            SetStatus(o, s);
          } else {
            o->status1 = s;
          }
          // Once the drive has stopped formatting there is nothing to follow until ResetPoll or a
          // new format.
          if (!(valid & DI_BG_FORMATTING)) o->bg_poll = false;
        }
      }
    } else {
      uint32_t status2 = 0;
      o->drive->GetStatus(o->drive, &status2);
      RunPendingPositionCheck(o);
    }
  } else {
    MediaLost(o);
  }
  o->poll_busy = false;
}

// Also used for an object whose creation failed half way, hence the tests.
void FreeObject(OpticalObject* o) {
  if (o->sem) host::rt::SemFree(o->sem);
  if (o->table_handle) platform::Addresses().Unregister(o->table_handle);
  o->magic = 0;
  delete o;
}

}  // namespace

// Builds the object, publishes its table as the drive property, and only then links it into the
// list. Null means that nothing is left registered.
OpticalObject* OpticalMediumCreate(host::DriveHandle drive, uint32_t device, LowerStatus lower) {
  auto* o = new (std::nothrow) OpticalObject;
  if (o == nullptr) return nullptr;
  o->drive = drive;
  o->device = device;
  o->lower = lower;
  OpticalIoInterface& t = o->table;
  t.version = kOpticalIoVersion;
  t.GetGeometry = GetGeometry;
  t.GetEstimate = GetEstimate;
  t.Open = Open;
  t.Close = Close;
  t.Format = Format;
  t.Cancel = Cancel;
  t.GetEndOfData = GetEndOfData;
  t.GetSessionRange = GetSessionRange;
  t.CloseSession = CloseSession;
  t.BeginRead = BeginRead;
  t.ReadAsync = ReadAsync;
  t.VerifyAsync = VerifyAsync;
  t.EndRead = EndRead;
  t.Pad = Pad;
  t.BeginWrite = BeginWrite;
  t.WriteAsync = WriteAsync;
  t.EndWrite = EndWrite;
  t.MarkDefect = MarkDefect;
  t.NextDefect = NextDefect;
  t.ClearError = ClearError;
  t.SetStreaming = SetStreaming;
  t.WriteAltPartition = WriteAltPartition;
  t.GetMediaMetrics = GetMediaMetrics;
  o->async_done = std::make_unique<IoCompletionRoutine>(
      [o](platform::AddrHandle h) { AsyncCompleted(o, h); });
  o->sync_done = std::make_unique<IoCompletionRoutine>([](platform::AddrHandle h) {
    auto* r = static_cast<SyncRequest*>(platform::Addresses().Resolve(h, 0, kIoreqSize));
    if (r == nullptr) return;
    // Copied before `done` is set: after that the waiting thread may return, and the request on
    // its stack is gone.
    host::rt::Thread* waiter = r->waiter;
    r->done.store(true, std::memory_order_release);
    host::rt::Unblock(waiter);
  });
  o->sem = host::rt::SemAlloc();
  // The handle points at the version word and spans the whole table, as the property's readers
  // expect.
  o->table_handle = platform::Addresses().Register(&o->table.version, sizeof o->table);
  if (o->sem == nullptr || o->table_handle == 0 ||
      host::SetDriveProperty(drive, kOpticalIoProperty, o->table_handle) == 0) {
    FreeObject(o);
    return nullptr;
  }
  o->next = g_objects;
  g_objects = o;
  return o;
}

// The medium and device are closed while the object is still complete. The property is withdrawn
// before FreeObject releases the handle it holds.
void OpticalMediumDestroy(OpticalObject* o) {
  if (Self(o) == nullptr) return;
  CloseMedium(o, 0);
  CloseDevice(o);
  host::SetDriveProperty(o->drive, kOpticalIoProperty, 0);
  for (OpticalObject** p = &g_objects; *p; p = &(*p)->next) {
    if (*p == o) {
      *p = o->next;
      break;
    }
  }
  FreeObject(o);
}

OpticalObject* OpticalMediumOf(host::DriveHandle drive) {
  for (OpticalObject* o = g_objects; o; o = o->next) {
    if (o->drive == drive) return o;
  }
  return nullptr;
}

void OpticalMediumInserted(OpticalObject* o) {
  if (Self(o) == nullptr) return;
  o->present = true;
  o->open_failed = false;
}

void OpticalMediumEnableWrites(OpticalObject* o) {
  if (Self(o) == nullptr) return;
  // Kept for later identifications too; the medium now in the drive loses its write protection bit
  // at once.
  o->writes_enabled = true;
  if (o->status1 & s1::WRITEPROTECTED) SetStatus(o, o->status1 & ~s1::WRITEPROTECTED);
}

bool OpticalMediumOpen(OpticalObject* o) { return Self(o) != nullptr && OpenMedium(o); }

uint64_t OpticalMediumStatus1(const OpticalObject* o) { return o ? o->status1 : 0; }

bool OpticalMediumStreaming(const OpticalObject* o) {
  return o != nullptr && (o->read_stream || o->write_stream);
}

bool OpticalMediumHeld(const OpticalObject* o) { return o != nullptr && o->held; }

uint32_t OpticalMediumOutstanding(const OpticalObject* o) { return o ? o->outstanding.load() : 0; }

}  // namespace io

namespace io {

void OpticalMediumPoll(OpticalObject* o) {
  if (Self(o) != nullptr) Poll(o);
}

void OpticalMediumCheckNow(OpticalObject* o) {
  if (Self(o) == nullptr) return;
  // These three lines meet Poll's conditions by hand: no waiting time, an unchanged status, and a
  // last check 2000 ms ago. A running stream, format or poll still holds it off.
  o->polled = false;
  o->last_words = Lower(o);
  o->last_check = host::rt::GetTimer() - kPollInterval;
  Poll(o);
}

void OpticalMediumResetPoll(OpticalObject* o) {
  if (Self(o) == nullptr) return;
  o->polled = false;
  o->bg_poll = true;
}

void OpticalMediumUnmount(OpticalObject* o, uint32_t flags) {
  if (Self(o) == nullptr) return;
  o->format_active = false;
  o->has_deadline = false;
  if (flags & host::control::opf::OPF_EJECT) {
    if (!(Lower(o) & s1::AUTOINSERTDISABLED)) host::MediaRemoved(o->drive);
    // Opens the medium if needed, so that the close can carry the eject options.
    if (OpenMedium(o)) {
      MediaLostWith(o, EJECT_MEDIA | ASYNC_CLOSEMEDIA);
    } else if (o->driver != 0) {
      // No medium is open (the disc holds no volume, or its volume was unmounted before): the
      // drive gives its disc out all the same, as the eject asks.
      MediaLost(o);
      Command(o, QCLOSEMEDIA, EJECT_MEDIA | ASYNC_CLOSEMEDIA, 0, 0, nullptr, 0);
    }
  }
  // After an eject the medium is no longer open, and this only lifts a prevention that is left.
  CloseMedium(o, 0);
  CloseDevice(o);
  // Identify does nothing from here until an insertion or a poll that finds a mounted medium sets
  // it again.
  o->present = false;
}

void OpticalMediumDisable(OpticalObject* o) {
  if (Self(o) == nullptr) return;
  MediaLost(o);
  // MediaLost returns early when no medium was mounted, so the close is asked for separately.
  CloseMedium(o, 0);
  CloseDevice(o);
  o->status1 = 0;
  host::StatusChange(o->drive);
}

void OpticalMediumMountComplete(OpticalObject* o, int32_t value) {
  // The prevention starts only when a volume was really mounted, which a nonzero value tells.
  if (Self(o) != nullptr && value != 0) Prevent(o);
}

bool OpticalMediumAbort(OpticalObject* o) {
  if (Self(o) == nullptr) return false;
  // Read before Cancel, since the stop may end the operation and clear the flags.
  bool running = o->format_running || o->read_stream || o->write_stream;
  Cancel(o);
  return running;
}

bool OpticalMediumProgress(OpticalObject* o, host::DriveProgress* progress) {
  if (Self(o) == nullptr || !o->has_deadline || progress == nullptr) return false;
  int32_t left = static_cast<int32_t>(o->format_deadline - host::rt::GetTimer());
  // Rounded up to whole seconds: 1500 ms left shows 2. A deadline that has passed shows 0, and the
  // progress still counts as known.
  progress->words[1] = left > 0 ? (static_cast<uint32_t>(left) + 999) / 1000 : 0;
  return true;
}

uint32_t OpticalMediumFormat(OpticalObject* o, uint32_t op_flags) { return Format(o, op_flags); }

bool OpticalMediumFormatActive(const OpticalObject* o) { return o != nullptr && o->format_active; }

bool OpticalMediumPrevented(const OpticalObject* o) { return o != nullptr && o->prevented; }

// Holds the defaults until the first medium is identified, because that is when they are read.
const OpticalPreferences& OpticalMediumPreferences() { return g_preferences; }

// The next identification reads the preferences afresh, which also resets a switch made by
// OpticalMediumSetDrtDm.
void OpticalMediumForgetPreferences() {
  g_preferences_read = false;
  g_preferences = OpticalPreferences{};
  g_use_drtdm = false;
}

// Applies to the drives at once and, through g_use_drtdm, to media identified later. A drive that
// is not capable keeps the bit clear.
void OpticalMediumSetDrtDm(bool on) {
  g_use_drtdm = on;
  for (OpticalObject* o = g_objects; o; o = o->next) {
    o->drtdm_on = o->drtdm_capable && on;
    SetStatus(o, o->drtdm_on ? (o->status1 | s1::DRTDM) : (o->status1 & ~s1::DRTDM));
  }
}

// The bits of the drives are merged, so a set bit means at least one drive has it.
uint64_t OpticalMediumStatusBits() {
  uint64_t bits = 0;
  for (OpticalObject* o = g_objects; o; o = o->next) {
    if (o->drtdm_on) bits |= s1::DRTDM;
    if (o->drtdm_capable) bits |= s1::DRTDM_CAPABLE;
  }
  return bits;
}

}  // namespace io
