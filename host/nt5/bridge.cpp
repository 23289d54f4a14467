// The bridge routines and the host's hooks into the driver.
#include "host/nt5/bridge.h"

#include <cstring>
#include <optional>

#include "host/asyncop.h"
#include "host/block_pool.h"
#include "host/codes.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "host/worker.h"
#include "host/nt5/fs_procs.h"
#include "runtime/thread.h"
#include "runtime/timeconv.h"

namespace host::nt5 {
namespace {

constexpr uint32_t kPathsPerChunk = 20;
BlockPool* path_pool = nullptr;  // under the runtime lock

// A runtime context for a bridge call, unless the thread runs inside one already.
class BridgeContext {
 public:
  // In a nested call the optional stays empty, so leaving the inner call does not end the context
  // of the outer one.
  BridgeContext() {
    if (rt::Active() == nullptr) context_.emplace();
  }

 private:
  std::optional<rt::SystemContext> context_;
};

// Leaves the runtime lock for a stretch in which the driver waits in the kernel.
class Preemptive {
 public:
  // Takes the active context, so an object of this type belongs inside one; the token has to go
  // back to the matching end call.
  Preemptive() : token_(runtime::ThreadBeginPreemptive(rt::Active())) {}
  ~Preemptive() { runtime::ThreadEndPreemptive(token_); }

 private:
  uintptr_t token_;
};

// Gives nullptr both for no volume and for a volume without a drive; callers turn that into their
// own failure value.
DriveRecord* DriveOf(Vcb* vcb) { return vcb == nullptr ? nullptr : vcb->drive; }

// The drive whose unmount this thread is flushing the volume for. The unmount holds the drive
// guard exclusively further up this thread's stack, so the writes, closes and deletes that the
// flush causes go straight to the slots instead of being turned away by the guard (which would
// lose the data being written back).
thread_local DriveRecord* t_flushing_drive = nullptr;
// Outside a flush t_flushing_drive is null and matches no drive. A destroyed drive goes the
// guarded way even during the flush.
bool Direct(DriveRecord* r) { return r == t_flushing_drive && !r->destroyed; }

// Whether the last call of this thread that failed did so because the formatter found the
// medium's structures damaged (its first error says so), rather than finding nothing.
thread_local bool t_damaged = false;

// Watches one formatter call made inside a bridge context.
class DamageWatch {
 public:
  // Keeps the error code found on entry, so that an error left by earlier work is not blamed on
  // the watched call. The reset makes t_damaged speak for the latest watched call.
  DamageWatch() : before_(GetErrCode()) { t_damaged = false; }
  // Takes the call's answer and returns it.
  template <class T>
  T Answer(T result) {
    if (!result && before_ == 0 && GetErrCode() == control::OPR_MEDIA_DAMAGED) t_damaged = true;
    return result;
  }

 private:
  int32_t before_;
};

// The first error the formatter reported in this thread's last path call.
thread_local int32_t t_last_error = 0;

// One slot call with the path of `name`; `fail` when the volume has no drive or the name does
// not fit.
template <class T, class F>
T WithPath(Vcb* vcb, std::u16string_view name, T fail, F call) {
  // Cleared before the first early return, so a missing drive or a name that does not fit leaves 0
  // in BridgeLastError rather than the error of an older call.
  t_last_error = 0;
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return fail;
  BridgeContext context;
  PathObject* path = BuildPathObject(name);
  if (path == nullptr) return fail;
  ClearErrCode();
  DamageWatch watch;
  T result = watch.Answer(call(r, path->components));
  // The code is fetched before the path is freed and before the context closes, while it still
  // belongs to this call.
  t_last_error = GetErrCode();
  FreePathObject(path);
  return result;
}

// Stops at the first zero, so the text must be terminated; callers write a zero into the last
// element of their buffers first.
void CopyName(const char16_t* text, std::u16string* out) {
  out->clear();
  for (; *text != 0; ++text) out->push_back(*text);
}

// Splits the 64-bit time into the low and high halves that the conversion takes. A result of 0
// stays 0, because the shift to local time would turn it into what looks like a real time.
uint32_t LocalUnixOf(int64_t nt_time) {
  auto t = static_cast<uint64_t>(nt_time);
  uint32_t unix_utc = runtime::TimeNtToUnix(static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32));
  return unix_utc == 0 ? 0 : runtime::TimeUnixUctToLocal(unix_utc);
}

}  // namespace

// Splits the name into components that point into the object's own text, with a zero in place of
// each separator passed. For "\a\bc", components[0] points at text[1], text[2] becomes 0,
// components[1] points at text[3] and count is 2. Two separators in a row give an empty component.
// The caller frees the result with FreePathObject; nullptr means no memory or a name over the
// limits.
PathObject* BuildPathObject(std::u16string_view name) {
  // The pool is made on first use; if that fails the pointer stays null and the next call tries
  // again.
  if (path_pool == nullptr) {
    path_pool = CreateBlockPool(sizeof(PathObject), kPathsPerChunk);
    if (path_pool == nullptr) return nullptr;
  }
  auto* p = static_cast<PathObject*>(BlockPoolAlloc(path_pool));
  if (p == nullptr) return nullptr;
  p->signature = PathObject::kSignature;
  p->count = 0;
  p->components[0] = nullptr;
  size_t n = name.size();
  // The root has no components. last_component is not set here, which is why DropLastComponent
  // looks at count first.
  if (n == 0 || (n == 1 && name[0] == u'\\')) return p;
  if (n > PathObject::kMaxChars) {
    FreePathObject(p);
    return nullptr;
  }
  p->last_component = 1;
  size_t i = name[0] == u'\\' ? 1 : 0;
  uint32_t count = 0;
  bool start = true;
  for (; i < n; ++i) {
    if (start) {
      // Tested before the store. With a full list the closing null pointer lands at index
      // kMaxComponents, so the array needs one entry more than that.
      if (count == PathObject::kMaxComponents) {
        FreePathObject(p);
        return nullptr;
      }
      p->components[count++] = &p->text[i];
      start = false;
    }
    if (name[i] == u'\\') {
      p->text[i] = 0;
      // A trailing separator, as in "\a\", says the name is a directory: last_component becomes 0
      // and an unforced DropLastComponent keeps "a".
      if (i + 1 == n) {
        p->last_component = 0;
        break;
      }
      start = true;
    } else {
      p->text[i] = name[i];
    }
  }
  p->components[count] = nullptr;
  p->count = count;
  return p;
}

// Accepts nullptr, which BridgeRename relies on when one of its two paths could not be built.
void FreePathObject(PathObject* path) {
  if (path == nullptr) return;
  path->signature = 0;
  BlockPoolFree(path_pool, path);
}

// Turns "\dir\*.*" into "\dir" for a directory scan. With force the last component goes even after
// a trailing separator; the root stays the root either way.
void DropLastComponent(PathObject* path, bool force) {
  if (path->count != 0 && (path->last_component || force)) {
    --path->count;
    path->components[path->count] = nullptr;
  }
}

// Set by the calls that go through WithPath and by BridgeRename. Reads, writes, closes, commits
// and directory scans leave the older value standing, so ask right after the path call on the same
// thread.
int32_t BridgeLastError() { return t_last_error; }

// Answers 0 on failure, the same value that BridgeCloseOnce and BridgeCommit treat as no file in
// key_low.
FileId BridgeOpen(Vcb* vcb, std::u16string_view name) {
  return WithPath<FileId>(vcb, name, 0, [](DriveRecord* r, PathComponents c) {
    return DriveOpen(r, c);
  });
}

FileId BridgeCreate(Vcb* vcb, std::u16string_view name) {
  return WithPath<FileId>(vcb, name, 0, [](DriveRecord* r, PathComponents c) {
    return DriveCreate(r, c, runtime::TimeLocalUnix());
  });
}

// last_write is in local Unix time, as LocalUnixOf produces it.
void BridgeClose(Vcb* vcb, FileId file, uint32_t last_write) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return;
  BridgeContext context;
  FileTimes times{last_write, 0};
  if (Direct(r)) {
    r->ops.Close(HandleOf(r), file, &times);
  } else {
    DriveClose(r, file, &times);
  }
}

// Each call gives back one formatter open and lowers the count by one, so repeated calls stop by
// themselves once the count is 0.
void BridgeCloseOnce(Vcb* vcb, Fcb* fcb) {
  if (fcb == nullptr || static_cast<uint32_t>(fcb->key_high) == 0x80000000u || fcb->key_low == 0 ||
      fcb->formatter_open_count == 0) {
    return;
  }
  BridgeClose(vcb, fcb->key_low, LocalUnixOf(fcb->last_write_time));
  --fcb->formatter_open_count;
}

// The Fcb supplies the checks and the write time, but the id handed on is `file`. Unlike
// BridgeCloseOnce, this does not look at the open count.
void BridgeCommit(Vcb* vcb, FileId file, Fcb* fcb) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr || fcb == nullptr || static_cast<uint32_t>(fcb->key_high) == 0x80000000u ||
      fcb->key_low == 0) {
    return;
  }
  BridgeContext context;
  FileTimes times{LocalUnixOf(fcb->last_write_time), 0};
  if (Direct(r)) {
    r->ops.Commit(HandleOf(r), file, &times);
  } else {
    DriveCommit(r, file, &times);
  }
}

bool BridgeDelete(Vcb* vcb, std::u16string_view name) {
  return WithPath<bool>(vcb, name, false, [](DriveRecord* r, PathComponents c) {
    return Direct(r) ? r->ops.Delete(HandleOf(r), c, 255) : DriveDelete(r, c, 255);
  });
}

bool BridgeRename(Vcb* vcb, std::u16string_view new_name, std::u16string_view old_name) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  PathObject* to = BuildPathObject(new_name);
  // Built only if the first path exists, so the single test of `from` below covers both before
  // `to` is dereferenced.
  PathObject* from = to == nullptr ? nullptr : BuildPathObject(old_name);
  ClearErrCode();
  bool ok = from != nullptr && DriveRename(r, to->components, from->components);
  t_last_error = GetErrCode();
  FreePathObject(from);
  FreePathObject(to);
  return ok;
}

bool BridgeRead(Vcb* vcb, FileId file, uint64_t position, void* buffer, uint32_t length) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  if (Direct(r)) return r->ops.Read(HandleOf(r), file, position, buffer, length);
  return DriveRead(r, file, position, buffer, length);
}

bool BridgeWrite(Vcb* vcb, FileId file, uint64_t position, const void* buffer, uint32_t length) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  if (Direct(r)) return r->ops.Write(HandleOf(r), file, position, buffer, length);
  return DriveWrite(r, file, position, buffer, length);
}

bool BridgeSetSize(Vcb* vcb, FileId file, uint64_t size) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  if (Direct(r)) return r->ops.SetSize(HandleOf(r), file, size);
  return DriveSetSize(r, file, size);
}

bool BridgeCreateDir(Vcb* vcb, std::u16string_view name) {
  return WithPath<bool>(vcb, name, false, [](DriveRecord* r, PathComponents c) {
    return DriveCreateDir(r, c, runtime::TimeLocalUnix());
  });
}

bool BridgeDeleteDir(Vcb* vcb, std::u16string_view name) {
  return WithPath<bool>(vcb, name, false, [](DriveRecord* r, PathComponents c) {
    return Direct(r) ? r->ops.DeleteDir(HandleOf(r), c) : DriveDeleteDir(r, c);
  });
}

bool BridgeExists(Vcb* vcb, std::u16string_view name) {
  return WithPath<bool>(vcb, name, false, [](DriveRecord* r, PathComponents c) {
    return DriveExists(r, c);
  });
}

bool BridgeGetAttribs(Vcb* vcb, std::u16string_view name, BridgeAttributes* out) {
  return WithPath<bool>(vcb, name, false, [out](DriveRecord* r, PathComponents c) {
    char16_t long_name[256] = {};
    char16_t short_name[16] = {};
    FileInfo info;
    // The size passed is 512 - 2 = 510 bytes, which leaves the last of the 256 characters for the
    // zero written below. The short name is passed without a size, so the callee must stay within
    // 16 characters. `out` is untouched on failure.
    if (!DriveGetAttribs(r, c, long_name, sizeof(long_name) - 2, short_name, &info)) return false;
    long_name[255] = 0;
    short_name[15] = 0;
    out->attributes = info.attributes;
    out->creation = info.time_a;
    out->modification = info.time_b;
    out->size = info.size;
    CopyName(long_name, &out->long_name);
    CopyName(short_name, &out->short_name);
    return true;
  });
}

bool BridgeSetAttribs(Vcb* vcb, std::u16string_view name, uint8_t attributes) {
  return WithPath<bool>(vcb, name, false, [attributes](DriveRecord* r, PathComponents c) {
    return DriveSetAttribs(r, c, attributes);
  });
}

bool BridgeInitFind(Vcb* vcb, bool keep_last, std::u16string_view name, uint32_t* dir_id,
                    uint32_t* cursor) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  PathObject* path = BuildPathObject(name);
  if (path == nullptr) return false;
  // Without keep_last the last component is taken as the search pattern, and the scan opens the
  // directory above it.
  if (!keep_last) DropLastComponent(path, false);
  DamageWatch watch;
  bool ok = watch.Answer(DriveInitFind(r, path->components, dir_id, cursor));
  FreePathObject(path);
  return ok;
}

// Valid for the calling thread until its next watched call, which resets the flag; it lets a
// caller tell a damaged directory from one with no more entries.
bool BridgeFoundDamage() { return t_damaged; }

// The cursor from BridgeInitFind is passed in again for each entry. False covers the end of the
// directory as well as an error.
bool BridgeFindNext(Vcb* vcb, uint32_t dir_id, uint32_t* cursor, BridgeAttributes* out) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  char16_t long_name[256] = {};
  char16_t short_name[16] = {};
  FileInfo info;
  DamageWatch watch;
  if (!watch.Answer(
          DriveFindNext(r, dir_id, cursor, long_name, sizeof(long_name) - 2, short_name, &info)))
    return false;
  long_name[255] = 0;
  short_name[15] = 0;
  out->attributes = info.attributes;
  out->creation = info.time_a;
  out->modification = info.time_b;
  out->size = info.size;
  CopyName(long_name, &out->long_name);
  CopyName(short_name, &out->short_name);
  return true;
}

// Each output may be null. The last element of each given buffer is forced to zero, so a text that
// fills it loses its final character. True says only that the volume has a drive.
bool BridgeGetMediaInfo(Vcb* vcb, uint32_t* serial, char16_t* label, uint32_t label_chars,
                        char* format_name, uint32_t format_size) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  uint32_t s = 0;
  DriveGetMediaInfo(r, &s, label, label_chars, format_name, format_size);
  if (label != nullptr && label_chars != 0) label[label_chars - 1] = 0;
  if (format_name != nullptr && format_size != 0) format_name[format_size - 1] = 0;
  if (serial != nullptr) *serial = s;
  return true;
}

bool BridgeSetMediaInfo(Vcb* vcb, std::u16string_view label) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  // A string_view need not end in a zero, so the label is copied to get a terminated string.
  std::u16string text(label);
  return DriveSetMediaInfo(r, text.c_str());
}

// The structure is zeroed before the query, so fields the drive does not fill read as 0. As with
// BridgeGetMediaInfo, true means only that there was a drive to ask.
bool BridgeGetMediaStats(Vcb* vcb, control::MediaStats* stats) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  *stats = {};
  DriveGetMediaStats(r, stats);
  return true;
}

namespace {

uint64_t StatusOf(DriveRecord* r, uint32_t* s2, uint32_t* s3) {
  uint32_t instance;
  return QueryDriveStatus(r, s2, s3, &instance);
}

}  // namespace

bool IsMediumRecognized(Vcb* vcb) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return false;
  BridgeContext context;
  uint32_t s2 = 0, s3 = 0;
  StatusOf(r, &s2, &s3);
  return (s2 & status2::RECOGNIZED) != 0;
}

// A volume without a drive holds nothing back. Otherwise either bit, BUSY or FILESOPEN, is enough
// to refuse.
bool CanRemoveDrive(Vcb* vcb) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return true;
  BridgeContext context;
  uint32_t s2 = 0, s3 = 0;
  StatusOf(r, &s2, &s3);
  return (s3 & (status3::BUSY | status3::FILESOPEN)) == 0;
}

uint64_t GetVolumeFreeBytes(Vcb* vcb) {
  control::MediaStats stats;
  if (!BridgeGetMediaStats(vcb, &stats)) return 0;
  return stats.remaining;
}

// GetVolumeFreeBytes also gives 0 when there is no drive, so such a volume counts as full.
bool IsVolumeFull(Vcb* vcb) { return GetVolumeFreeBytes(vcb) == 0; }

// Answers 1 without starting anything when the drive is null or gone. That test is made inside the
// context in which the operation is then started.
int32_t RunVolumeOpAndWait(DriveRecord* drive, int32_t type, uint32_t flags) {
  if (drive == nullptr) return 1;
  BridgeContext context;
  if (DriveIsGone(drive)) return 1;
  return RunAsyncOpAndWait(drive, type, flags);
}

void QueueVolumeOp(DriveRecord* drive, int32_t type, uint32_t flags) {
  if (drive == nullptr) return;
  BridgeContext context;
  if (DriveIsGone(drive)) return;
  uint32_t op = QueueAsyncOp(drive, 0, type, flags, nullptr, nullptr, 0, nullptr);
  // 0 means there is no operation to release. No result is reported to the caller, unlike
  // RunVolumeOpAndWait.
  if (op != 0) {
    rt::Sleep(50);
    ReleaseAsyncOp(op);
  }
}

void BridgeObserverRecheck(Vcb* vcb) {
  DriveRecord* r = DriveOf(vcb);
  if (r == nullptr) return;
  BridgeContext context;
  if (r->observer != nullptr) r->observer->ops->Recheck(r->observer, 1);
}

// Returns whether the medium is recognised, starting a mount itself if none has finished and then
// waiting for the drive to settle. A usable drive without a medium sets present_or_unusable to
// false; a disabled drive sets it to true, so callers do not report it as empty.
bool WaitUntilReady(DriveRecord* r, bool* formatting, bool* present_or_unusable) {
  *formatting = false;
  *present_or_unusable = true;
  uint32_t s2 = 0, s3 = 0;
  uint64_t s1 = StatusOf(r, &s2, &s3);
  bool usable = (s1 & status1::ENABLED) != 0 && (s3 & status3::USERDISABLED) == 0;
  bool present = (s1 & status1::MEDIAPRESENT) != 0;
  *present_or_unusable = present || !usable;
  // Mounts only a present, unrecognised medium in a usable, idle drive. mount_finished keeps each
  // later request from repeating a mount that has already run to its end.
  if (present && !(s2 & status2::RECOGNIZED) && !(s3 & status3::BUSY) && usable &&
      !r->mount_finished) {
    RunAsyncOpAndWait(r, OP_MOUNT, 0);
  }
  constexpr uint32_t kLimit = 90000;
  uint32_t start = rt::GetTimer();
  bool slept = false;
  bool recognised = false;
  for (;;) {
    // Checked on every round, and before the status, so a medium already marked as timed out costs
    // no further waiting.
    if (PresentMediumTimedOut(r)) return false;
    s1 = StatusOf(r, &s2, &s3);
    if (s2 & status2::RECOGNIZED) {
      recognised = true;
      break;
    }
    // With none of these three bits set, no work is under way that could still change the answer.
    if (!(s3 & (status3::BUSY | status3::MOUNTING | status3::UNMOUNTING))) break;
    // A format is not waited for: the caller gets false with *formatting set, and Filter then
    // keeps other file systems off the drive.
    if (s3 & status3::FORMATTING) {
      *formatting = true;
      break;
    }
    if (rt::GetTimer() - start >= kLimit) {
      // Records the current arrival count as the mark of this timeout, but only if this call has
      // slept at least once.
      if (slept) r->timed_out_arrivals = static_cast<int32_t>(Host().media_arrivals);
      break;
    }
    rt::Sleep(100);
    slept = true;
  }
  return recognised;
}

DeviceObject* GetDriveLetterDevice(uint32_t letter) {
  if (letter < 'A' || letter > 'Z') return nullptr;
  char name[] = "\\??\\?:";
  name[4] = static_cast<char>(letter);
  DeviceObject* device = nullptr;
  std::string rest;
  if (!NT_SUCCESS(ObReferenceDeviceByName(name, &device, &rest))) return nullptr;
  return device;
}

DriveRecord* FindDriveForMount(Vpb* vpb, DeviceObject* target) {
  BridgeContext context;
  HostState& h = Host();
  // Both early returns come before a successful PNP_ENTER, so they owe no PNP_LEAVE; from there on
  // every path runs to the one at the end.
  if (h.bindings.RescanPending != nullptr && h.bindings.RescanPending()) return nullptr;
  if (PnpRescanNotification(PNP_ENTER) == 0) return nullptr;
  DriveRecord* found = nullptr;
  DeviceObject* top_of_target = IoGetAttachedDevice(target);
  for (DriveRecord* r = h.drives; r != nullptr && found == nullptr; r = r->next) {
    if (r->destroyed) continue;
    DeviceObject* device = GetDriveLetterDevice(r->letter);
    if (device == nullptr) continue;
    // Both sides are raised to the top of their stacks, so the match holds whichever device of the
    // stack the mount request names.
    if (IoGetAttachedDevice(device) == top_of_target) found = r;
    ObDereferenceObject(device);
  }
  if (found != nullptr) {
    bool formatting, present;
    if (WaitUntilReady(found, &formatting, &present)) {
      found->mount_vpb = vpb;
      char16_t label[kMaximumVolumeLabelLength + 1] = {};
      uint32_t serial = 0;
      DriveGetMediaInfo(found, &serial, label, kMaximumVolumeLabelLength + 1, nullptr, 0);
      label[kMaximumVolumeLabelLength] = 0;
      KIRQL irql;
      // The label was read into a local buffer beforehand, so that only plain copying happens
      // under the spin lock. VolumeLabelLength is in bytes: "DATA" gives n = 4 and a length of 8.
      IoAcquireVpbSpinLock(&irql);
      vpb->SerialNumber = serial;
      size_t n = 0;
      for (; n < kMaximumVolumeLabelLength && label[n] != 0; ++n) vpb->VolumeLabel[n] = label[n];
      vpb->VolumeLabelLength = static_cast<uint16_t>(n * 2);
      IoReleaseVpbSpinLock(irql);
      if (found->observer != nullptr) found->observer->ops->EndPollWindow(found->observer);
    } else {
      // An unrecognised medium counts as no drive; the Vpb has not been changed at this point.
      found = nullptr;
    }
  }
  PnpRescanNotification(PNP_LEAVE);
  return found;
}

namespace {

// The device made beside the CD audio driver; made at the first mount, kept until the host
// goes.
bool audio_device_step_done = false;  // under the runtime lock
DeviceObject* audio_device = nullptr;

// Once per host: an unnamed device for the CD audio driver (see AudioDriverFor).
void MakeAudioDevice(Vpb* vpb) {
  if (audio_device_step_done || vpb == nullptr || vpb->RealDevice == nullptr) return;
  // Set before the attempt, so a missing driver or a failed creation is not tried again until
  // ReleaseAudioDevice clears it. A null Vpb or real device does not use up the attempt.
  audio_device_step_done = true;
  DriverObject* driver = AudioDriverFor(vpb->RealDevice);
  if (driver == nullptr) return;
  DeviceObject* device = nullptr;
  if (NT_SUCCESS(IoCreateDevice(driver, 0, "", FILE_DEVICE_UNKNOWN, 0, false, &device))) {
    // The I/O system clears this flag only for devices made while a driver initialises; for one
    // made later the creator has to do it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    audio_device = device;
  }
}

}  // namespace

// Looks only at the device directly above `real`: with nothing attached the answer is the real
// device's driver, with redbook attached it is redbook, and with another driver there it is
// nullptr and no audio device is made.
DriverObject* AudioDriverFor(DeviceObject* real) {
  DeviceObject* above = real->AttachedDevice;
  if (above == nullptr) return real->DriverObject;
  if (above->DriverObject != nullptr && above->DriverObject->DriverName == "\\Driver\\redbook") {
    return above->DriverObject;
  }
  return nullptr;
}

// Clearing the step flag as well lets the next mount make a new device.
void ReleaseAudioDevice() {
  BridgeContext context;
  if (audio_device != nullptr) IoDeleteDevice(audio_device);
  audio_device = nullptr;
  audio_device_step_done = false;
}

DeviceObject* AudioDevice() { return audio_device; }

void BindVolumeToDrive(Vcb* vcb, DriveRecord* r) {
  BridgeContext context;
  // The reference is taken before the volume stores the pointer; UnbindVolumeFromDrive gives it
  // back.
  ReferenceDrive(r);
  vcb->drive = r;
  r->fs_volume = vcb;
  r->fs_has_volume = 1;
  uint32_t s2 = 0, s3 = 0;
  uint64_t s1 = StatusOf(r, &s2, &s3);
  uint32_t caps = DriveGetCaps(r);
  // One reason is enough, whether it comes from the capabilities, the drive, the medium or its
  // write protection. The flag is only set here, not cleared.
  if ((caps & caps::READONLY) || !(s1 & status1::WRITABLE_DRIVE) ||
      !(s1 & status1::PHYSWRITABLE) || (s2 & status2::READONLY) ||
      (s1 & status1::WRITEPROTECTED)) {
    vcb->flags |= VCB_WRITE_PROTECTED;
  }
  MakeAudioDevice(vcb->vpb);
}

void UnbindVolumeFromDrive(Vcb* vcb) {
  DriveRecord* r = vcb->drive;
  if (r == nullptr) return;
  BridgeContext context;
  // The drive may have been bound to another volume meanwhile; its links are cleared only if they
  // still point to this one. The reference goes last, after the final use of the record.
  if (r->fs_volume == vcb) {
    r->fs_volume = nullptr;
    r->fs_has_volume = 0;
  }
  vcb->drive = nullptr;
  DereferenceDrive(r);
}

// The extra reference keeps the record usable after the volume is unbound; the caller returns it
// through ReleaseVolumeDrive.
DriveRecord* ReferenceVolumeDrive(Vcb* vcb) {
  if (vcb == nullptr || vcb->drive == nullptr) return nullptr;
  BridgeContext context;
  ReferenceDrive(vcb->drive);
  return vcb->drive;
}

void ReleaseVolumeDrive(DriveRecord* drive) {
  if (drive == nullptr) return;
  BridgeContext context;
  DereferenceDrive(drive);
}

// A drive with no mounted volume counts as idle. The node type is checked because fs_volume is
// untyped, and the runtime lock is left while the driver counts.
bool IsVolumeIdle(DriveRecord* r) {
  auto* vcb = static_cast<Vcb*>(r->fs_volume);
  if (vcb == nullptr || vcb->node_type != NODE_VCB || vcb->state != VCB_MOUNTED) return true;
  Preemptive outside;
  return CountOpenFiles(vcb, true) == 0;
}

// True with volume_handle still null means there was no mounted volume to open, so callers cannot
// take true as proof of a handle.
bool OpenVolumeForUnmount(DriveRecord* r) {
  if (r->volume_handle != nullptr) return true;
  auto* vcb = static_cast<Vcb*>(r->fs_volume);
  if (vcb == nullptr || vcb->node_type != NODE_VCB || vcb->state != VCB_MOUNTED) return true;
  char name[] = "\\??\\?:";
  name[4] = static_cast<char>(r->letter);
  // A writable volume is opened with no sharing, so another open file makes the open fail; on a
  // write-protected one other readers are tolerated.
  uint32_t share = (vcb->flags & VCB_WRITE_PROTECTED) ? FILE_SHARE_READ : 0;
  FileObject* file = nullptr;
  NTSTATUS status;
  {
    Preemptive outside;
    IoStatusBlock iosb;
    status = IoCreateVolumeFile(name, GENERIC_READ | SYNCHRONIZE, share,
                                FILE_OPEN << 24 | FILE_SYNCHRONOUS_IO_NONALERT, 0, KernelMode,
                                &file, &iosb);
  }
  if (!NT_SUCCESS(status)) return false;
  r->volume_handle = file;
  return true;
}

void CloseVolumeForUnmount(DriveRecord* r) {
  auto* file = static_cast<FileObject*>(r->volume_handle);
  if (file == nullptr) return;
  // Cleared while the runtime lock is still held, so a second caller finds null and does not close
  // the file again.
  r->volume_handle = nullptr;
  Preemptive outside;
  IoCloseFile(file);
}

void FlushVolumeForDrive(DriveRecord* r) {
  auto* vcb = static_cast<Vcb*>(r->fs_volume);
  if (vcb == nullptr || vcb->node_type != NODE_VCB) return;
  // A dismounted volume is flushed only while the drive still has volume_mounted set; without
  // that, there is nothing to write back through.
  if (vcb->state != VCB_MOUNTED && !(vcb->state == VCB_DISMOUNTED && r->volume_mounted)) return;
  Preemptive outside;
  // Saved and put back rather than cleared, so that a flush nested in another on this thread
  // leaves the outer one's direct route in place.
  DriveRecord* previous = t_flushing_drive;
  t_flushing_drive = r;
  FlushVolumeForHost(vcb);
  t_flushing_drive = previous;
}

}  // namespace host::nt5
