// Drive records: attachment, configuration, destruction, properties and formatter slot data,
// and the drive's worker thread.
#include "host/drive.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "host/asyncop.h"
#include "host/codes.h"
#include "host/drive_ops.h"
#include "host/host_state.h"
#include "host/registry.h"
#include "host/status.h"
#include "host/status_bits.h"

namespace host {

// Carries a drive record from attachment to the release of its last reference. AttachDrive links
// the record, claims a letter and starts the worker, and hands any partly built record to
// DestroyDriveRecord, which undoes whatever steps were reached. Destruction closes the record but
// does not free it while others hold references, so the entry points that take a handle look at
// the destroyed mark or find emptied fields. Starting and stopping the worker both work by leaving
// the current thread in stop_waiter and blocking until the worker field changes.
static_assert(std::is_standard_layout_v<DriveRecord>);

namespace {

// Must differ from 0, the code with which DestroyDriveRecord tells the worker to leave.
constexpr uint32_t kWakeCode = 0xFFFFFFFF;

// On a hit, link_out receives the pointer that leads to the node, so the caller can unlink it
// without a second walk; on a miss it is not written. Lengths are compared first, which keeps
// memcmp inside both names.
DriveProperty* FindProperty(DriveRecord* r, const char* name, DriveProperty*** link_out) {
  size_t length = std::strlen(name);
  DriveProperty** link = &r->properties;
  for (; *link != nullptr; link = &(*link)->next) {
    DriveProperty* p = *link;
    if (p->name_length == length && std::memcmp(p->name, name, length) == 0) {
      if (link_out != nullptr) *link_out = link;
      return p;
    }
  }
  return nullptr;
}

// Storing 0 removes the property, since readers get 0 for an absent name anyway. The owner mark
// goes with the node, so a removed name is free for clients again.
bool StoreProperty(DriveRecord* r, const char* name, uint32_t value, bool by_component) {
  DriveProperty** link = nullptr;
  DriveProperty* p = FindProperty(r, name, &link);
  if (p != nullptr) {
    if (value == 0) {
      *link = p->next;
      std::free(p);
      return true;
    }
    p->value = value;
    // Ownership only rises: a component that writes a client's property takes it over for as long
    // as the node exists.
    p->owned_by_component = p->owned_by_component || by_component;
    return true;
  }
  if (value == 0) return true;  // absent and 0 read alike
  size_t length = std::strlen(name);
  // Node and name share one block, so a single free releases both.
  auto* node = static_cast<DriveProperty*>(std::malloc(sizeof(DriveProperty) + length));
  if (node == nullptr) return false;
  node->next = r->properties;
  node->value = value;
  node->owned_by_component = by_component;
  node->name_length = static_cast<uint32_t>(length);
  std::memcpy(node->name, name, length + 1);
  r->properties = node;
  return true;
}

void FreeProperties(DriveRecord* r) {
  while (r->properties != nullptr) {
    DriveProperty* next = r->properties->next;
    std::free(r->properties);
    r->properties = next;
  }
}

uint32_t UpperLetter(int32_t letter) {
  if (letter >= 'a' && letter <= 'z') return static_cast<uint32_t>(letter - 'a' + 'A');
  if (letter >= 'A' && letter <= 'Z') return static_cast<uint32_t>(letter);
  return 0;
}

}  // namespace

// Returns a handle only when guard, letter, worker and the DriveLetter property are all in place,
// otherwise null with everything undone. It blocks until the worker runs.
DriveHandle AttachDrive(int32_t letter, uint32_t auto_mount) {
  HostState& h = Host();
  auto* r = new (std::nothrow) DriveRecord();
  if (r == nullptr) return nullptr;
  r->media_sink = &DriveMediaSink();
  r->ops = HostDefaultOps();
  if (ReadPreference("CheckMountTimeout", 0) == 1) {
    r->mount_timeout_check = 1;
    r->ops.IsMountTimedOut = HostIsMountTimedOut;
  }
  InitSlotTable(&r->open_items);
  r->hold_count = 1;
  r->flush_period = 2000;
  r->rewind_period = 900000;
  r->flush_done = 1;
  r->rewind_done = 1;
  // With -1 no arrival count is on record, so a new drive does not look timed out.
  r->timed_out_arrivals = -1;
  r->mount_start_arrivals = -1;
  r->windows2000 = h.bindings.IsWindows2000 != nullptr && h.bindings.IsWindows2000();
  r->refs = 1;
  bool guard_ok = InitDriveGuard(&r->guard);
  // The record is linked even if the guard failed, so that the cleanup below is the same for every
  // failure.
  r->next = h.drives;
  h.drives = r;
  if (guard_ok) {
    GuardEnterExclusive(&r->guard);
    r->auto_mount = auto_mount;
    uint32_t upper = UpperLetter(letter);
    // The binding has the last word: it may answer with another letter, or with 0 to refuse.
    if (upper != 0 && h.bindings.ClaimLetter != nullptr) upper = h.bindings.ClaimLetter(upper, r);
    r->letter = upper;
    if (r->letter != 0) {
      r->worker_queue = rt::QueueAlloc();
      if (r->worker_queue != nullptr) {
        // Set before the thread starts, because the worker needs to find whom to wake.
        r->stop_waiter = rt::Active();
        if (rt::ThreadStart(DriveWorkerMain, reinterpret_cast<uintptr_t>(r)) != nullptr) {
          do {
            rt::Block();  // the worker wakes us once it runs
          } while (r->worker == nullptr);
        }
        r->stop_waiter = nullptr;
      }
    }
    GuardLeaveExclusive(&r->guard);
  }
  // The property is written last in the chain, when the letter is known to be non-zero; a 0 would
  // be taken as a removal.
  bool valid = guard_ok && r->letter != 0 && r->worker_queue != nullptr && r->worker != nullptr &&
               h.initialised && SetDriveProperty(HandleOf(r), "DriveLetter", r->letter) != 0;
  if (!valid) {
    DestroyDriveRecord(r);
    return nullptr;
  }
  return HandleOf(r);
}

void ConfigDrive(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr || r->destroyed) return;
  ConfigureFormatters(handle);
  uint32_t drive_caps = DriveGetCaps(r);
  int64_t seconds;
  // An absent value reads as -1. Minutes win over seconds: 2 minutes give 120 seconds and a period
  // of 120000 ms.
  auto minutes = static_cast<int32_t>(DriveGetConfigValue(r, "AutoRewindMinutes", 0xFFFFFFFF));
  if (minutes != -1) {
    seconds = int64_t{minutes} * 60;
  } else {
    seconds = static_cast<int32_t>(DriveGetConfigValue(r, "AutoRewindSeconds", 0xFFFFFFFF));
  }
  int64_t default_seconds = (drive_caps & caps::TAPE) ? 600 : 30;
  // Zero turns automatic rewind off through the counter but still sets the default period, so that
  // a later enable has one to use.
  if (seconds == 0) {
    ++r->auto_rewind_disable;
    seconds = default_seconds;
  } else if (seconds == -1) {
    seconds = default_seconds;
  } else if (seconds < 1) {
    seconds = 1;
  } else if (seconds > 1073741) {
    // The largest count of whole seconds whose milliseconds stay within 0x3FFFFFFF, the limit used
    // for flushing too.
    seconds = 1073741;
  }
  r->rewind_period = static_cast<int32_t>(seconds * 1000);
  // The default marks an absent value and must be tested before the upper limit, which would
  // otherwise catch it. Configured values are clamped: 50 becomes 100.
  uint32_t flush = DriveGetConfigValue(r, "AutoFlushMsecs", 0x7FFFFFFF);
  if (flush == 0) {
    ++r->auto_flush_disable;
    flush = 2000;
  } else if (flush == 0x7FFFFFFF) {
    flush = 2000;
  } else if (flush < 100) {
    flush = 100;
  } else if (flush > 0x3FFFFFFF) {
    flush = 0x3FFFFFFF;
  }
  r->flush_period = static_cast<int32_t>(flush);
}

void ReleaseDrive(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r != nullptr) DestroyDriveRecord(r);
}

// Unlike ReleaseDrive, disables the drive before destroying it.
void PurgeDrive(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr || r->destroyed) return;
  DriveDisable(r, true);
  DestroyDriveRecord(r);
}

void RefreshDrive(DriveHandle) {}

// The order matters: the worker must be gone before its queue is freed, and the reference is
// dropped last because that may delete the record. A second call does nothing.
void DestroyDriveRecord(DriveRecord* r) {
  if (r->destroyed) return;
  HostState& h = Host();
  // Aborted first, since the worker still goes through its queue before it leaves.
  if (r->auto_mount_handle != 0) AbortAsyncOp(r->auto_mount_handle);
  if (r->worker != nullptr) {
    // The worker runs everything already queued, then leaves and wakes us.
    r->stop_waiter = rt::Active();
    rt::QueueWrite(r->worker_queue, 0, 0, 0);
    do {
      rt::Block();
    } while (r->worker != nullptr);
    r->stop_waiter = nullptr;
  }
  if (r->letter != 0) {
    // The letter is cleared under the guard but released outside it, from a saved copy, so the
    // binding is not called with the guard held.
    GuardEnterExclusive(&r->guard);
    uint32_t letter = r->letter;
    r->letter = 0;
    GuardLeaveExclusive(&r->guard);
    if (h.bindings.ReleaseLetter != nullptr) h.bindings.ReleaseLetter(letter);
  }
  if (r->worker_queue != nullptr) {
    rt::QueueFree(r->worker_queue);
    r->worker_queue = nullptr;
  }
  if (r->observer != nullptr) {
    MediaObserver* observer = r->observer;
    // Cleared before the call, so nothing reached from Release finds the observer still attached.
    r->observer = nullptr;
    observer->ops->Release(observer);
  }
  if (r->guard.sem != nullptr) DriveDetach(r);
  for (DriveRecord** link = &h.drives; *link != nullptr; link = &(*link)->next) {
    if (*link == r) {
      *link = r->next;
      break;
    }
  }
  r->next = nullptr;
  // Whoever still holds the record now meets a closed guard and the host defaults.
  r->destroyed = 1;
  GuardClose(&r->guard);
  r->ops = HostDefaultOps();
  FreeProperties(r);
  FreeSlotTable(&r->open_items);
  DereferenceDrive(r);
}

void ReferenceDrive(DriveRecord* r) { ++r->refs; }

// The count is a plain integer, so callers must hold the runtime lock. The caller may not touch
// the record afterwards.
void DereferenceDrive(DriveRecord* r) {
  if (--r->refs > 0) return;
  FreeDriveGuard(&r->guard);
  delete r;
}

bool DriveIsGone(const DriveRecord* r) { return r->destroyed != 0; }

void ReleaseAllDrives() {
  while (Host().drives != nullptr) DestroyDriveRecord(Host().drives);
}

DriveRecord* FindDriveRecord(uint32_t letter) {
  // Records without a letter hold 0, so a search for 0 would find one of them.
  if (letter == 0) return nullptr;
  for (DriveRecord* r = Host().drives; r != nullptr; r = r->next) {
    if (r->letter == letter) return r;
  }
  return nullptr;
}

uint32_t GetDriveLetter(const DriveRecord* r) { return r->letter; }

int32_t SetDriveProperty(DriveHandle handle, const char* name, uint32_t value) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr || r->destroyed || name == nullptr) return 0;
  return StoreProperty(r, name, value, true) ? 1 : 0;
}

// Refuses names a component has stored, even for removal with 0; SetDriveProperty has no such
// limit.
bool SetDrivePropertyFromClient(DriveRecord* r, const char* name, uint32_t value) {
  if (r->destroyed || name == nullptr) return false;
  DriveProperty* p = FindProperty(r, name, nullptr);
  if (p != nullptr && p->owned_by_component) return false;
  return StoreProperty(r, name, value, false);
}

// Absent names and null arguments read as 0. So does a destroyed drive, whose list is already
// empty.
uint32_t GetDriveProperty(DriveHandle handle, const char* name) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr || name == nullptr) return 0;
  DriveProperty* p = FindProperty(r, name, nullptr);
  return p == nullptr ? 0 : p->value;
}

void SetFormatterSlotData(DriveHandle handle, int32_t number, uint32_t word) {
  DriveRecord* r = RecordFromHandle(handle);
  // Slot 0 can be read but not written through these two functions.
  if (r == nullptr || number < 1 || number > kMaxFormatters) return;
  r->slot_data[number] = word;
}

uint32_t GetFormatterSlotData(DriveHandle handle, int32_t number) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr || number < 0 || number > kMaxFormatters) return 0;
  return r->slot_data[number];
}

// The verdict belongs to one arrival count: recorded at 5, it holds while the count is 5 and
// lapses when another medium makes it 6.
bool PresentMediumTimedOut(const DriveRecord* r) {
  return r->mount_timeout_check && (r->mount_finished || r->mount_running) &&
         static_cast<int32_t>(Host().media_arrivals) == r->timed_out_arrivals;
}

bool HostIsMountTimedOut(DriveHandle handle) {
  DriveRecord* r = RecordFromHandle(handle);
  if (r == nullptr) return false;
  HostState& h = Host();
  // A medium that arrived after the mount began makes its clock meaningless, so this comes before
  // the time check.
  if (static_cast<int32_t>(h.media_arrivals) != r->mount_start_arrivals) return false;
  if (PresentMediumTimedOut(r)) return true;
  // Read on first need and kept for all drives. With 60000, a mount is late after 60001 ms, not at
  // 60000.
  if (h.mount_timeout_ms == 0) h.mount_timeout_ms = ReadPreference("MountTimeout", 60000);
  return rt::GetTimer() - r->mount_start_timer > h.mount_timeout_ms;
}

void WakeDriveThread(DriveRecord* r) {
  if (r->worker_queue == nullptr) return;
  // Anything already queued will wake the worker, so repeated calls do not pile up wake codes.
  if (rt::QueueRead(r->worker_queue, rt::kQueuePeek, 0, nullptr, nullptr, nullptr)) return;
  rt::QueueWrite(r->worker_queue, kWakeCode, 0, 0);
}

}  // namespace host
