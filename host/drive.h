// DriveRecord: the host's object for one attached optical drive, with its operation table,
// worker, status words, named drive properties and one word of private data per registered
// formatter. Every export that takes a drive takes its DriveHandle, the address of the record's
// DriveOpTable; the host converts between handle and record by that fixed distance.
//
// Locking: all fields are read and changed under the runtime lock. The drive guard orders calls
// through the operation table (shared) against construction, mount, unmount, enable, disable,
// letter release and detach (exclusive). Lock order: host mount semaphore, then a drive guard;
// the rescan guard is taken before any drive guard.
//
// Lifetime: the list of all drive records holds one reference to each record; whoever keeps a
// record beyond a call (the file-system driver's volume) takes its own with ReferenceDrive.
// Destroying a record stops its worker, detaches every layer and formatter, unlinks it and puts
// its table back to the host defaults behind a closed guard, so that every later call through it
// fails cleanly (file operations with first error 3); the memory goes when the last reference
// is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/drive_guard.h"
#include "host/op_table.h"
#include "host/rt.h"
#include "host/slot_table.h"

namespace host {

struct DriveRecord;

// The four media notifications, in slot order; the media observer reports through them.
struct MediaSinkOps {
  void (*OnMediaPresent)(DriveRecord*);
  void (*OnMediaMounted)(DriveRecord*);
  void (*OnMediaGone)(DriveRecord*);
  void (*OnMediaRecheck)(DriveRecord*);
};

struct MediaObserver;
// A media observer's operations, in slot order.
struct MediaObserverOps {
  void (*Release)(MediaObserver*);
  void (*Block)(MediaObserver*);    // hold back system-originated I/O
  void (*Unblock)(MediaObserver*);  // let it go again
  void (*Recheck)(MediaObserver*, uint32_t);
  uint32_t (*EndPollWindow)(MediaObserver*);
  bool (*MediaArriving)(MediaObserver*);
  bool (*IsBlocked)(MediaObserver*);
};
struct MediaObserver {
  const MediaObserverOps* ops;
};

// One named 32-bit drive property. Names compare by exact length and bytes.
struct DriveProperty {
  DriveProperty* next;
  uint32_t value;
  bool owned_by_component;  // set through the component export; clients may not replace it
  uint32_t name_length;
  char name[1];  // name_length bytes and a terminator
};

inline constexpr int kMaxFormatters = 15;

struct DriveRecord {
  const MediaSinkOps* media_sink;
  DriveOpTable ops;
  SlotTable open_items;       // file ids a front end registered for closing at unmount
  uint32_t trace_window;      // trace window of the mount trace, 0 for none
  uint32_t letter;            // 'A' to 'Z'; 0 once the record is being destroyed
  uint32_t auto_mount;        // second argument of AttachDrive
  uint32_t stored_status1_low, stored_status1_high, stored_status2, stored_status3;
  uint32_t stored_media_instance;
  MediaObserver* observer;
  uint8_t fs_has_volume;      // the file-system driver mounted a volume here
  uint32_t auto_mount_handle; // the queued automatic OP_MOUNT, 0 when none
  uint8_t auto_mount_armed;
  int32_t auto_mount_disable;
  uint8_t reenabled;          // report the next media change as DRIVEREENABLED
  uint8_t quiet_mount_failure;
  void* bound_device;
  uint8_t eject_needed;
  uint8_t mount_finished;
  int32_t timed_out_arrivals;   // media-arrival count of the last timed-out mount, -1 none
  int32_t mount_start_arrivals;
  uint32_t mount_start_timer;
  uint8_t mount_timeout_check;
  uint8_t mount_running;
  DriveRecord* next;
  void* fs_volume;
  void* mount_vpb;
  DriveProperty* properties;
  uint32_t slot_data[kMaxFormatters + 1];  // by registration number; word 0 is never assigned
  DriveGuard guard;
  int32_t hold_count;
  int32_t user_disabled;
  int32_t auto_flush_disable;
  int32_t auto_rewind_disable;
  int32_t flush_period;   // ms
  int32_t rewind_period;  // ms
  uint32_t flush_deadline, rewind_deadline;  // timer values
  uint8_t flush_done, rewind_done;
  uint8_t volume_mounted;
  uint8_t mount_queued;
  uint8_t unsupported_notice_armed;
  rt::Thread* worker;
  rt::Queue* worker_queue;
  rt::Thread* stop_waiter;  // the thread the worker wakes when it leaves
  uint32_t media_word;      // host's own Status1 low bits: MEDIAPRESENT, PHYSMOUNTED
  uint32_t option_word;     // host's own Status1 high bits: 0x8 AUTOINSERTDISABLED
  uint32_t op_status;       // host's Status3 operation bits
  uint32_t media_instance;
  int32_t system_io_blocks;
  uint8_t auto_mount_failed;
  void* volume_handle;
  uint8_t windows2000;
  int32_t refs;             // the list's reference plus those of long-lived users
  uint8_t destroyed;
  // Kept for the front ends of the other kernels: a locked volume, a removal the front end
  // holds back, and the front end's own per-drive state (its volume handle, target device and
  // volume list), which the front end creates and frees.
  uint8_t volume_locked;
  uint8_t removal_pending;
  void* front_end;
  // A formatter may keep a volume whose changes it could not write (unmount_may_keep is set
  // while an unmount that allows it runs; unmount_kept when the formatter did); unmount_refused
  // stays set while the volume of a failed unmount is kept, so that a later eject gives it up.
  uint8_t unmount_may_keep;
  uint8_t unmount_kept;
  uint8_t unmount_refused;
};

// Option word bit (Status1 high) for AUTOINSERTDISABLED.
inline constexpr uint32_t kOptionAutoInsertDisabled = 0x8;

inline DriveRecord* RecordFromHandle(DriveHandle handle) {
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<DriveRecord*>(reinterpret_cast<char*>(handle) -
                                        offsetof(DriveRecord, ops));
}
inline DriveHandle HandleOf(DriveRecord* record) {
  return record == nullptr ? nullptr : &record->ops;
}

// Exports.
DriveHandle AttachDrive(int32_t letter, uint32_t auto_mount);
void ConfigDrive(DriveHandle handle);
void ReleaseDrive(DriveHandle handle);
void PurgeDrive(DriveHandle handle);
void RefreshDrive(DriveHandle handle);
// Stores a property for a layer or formatter. A value of 0 removes it. Returns 0 only when
// memory runs out.
int32_t SetDriveProperty(DriveHandle handle, const char* name, uint32_t value);
uint32_t GetDriveProperty(DriveHandle handle, const char* name);
void SetFormatterSlotData(DriveHandle handle, int32_t number, uint32_t word);
uint32_t GetFormatterSlotData(DriveHandle handle, int32_t number);

// Host-internal.
DriveRecord* FindDriveRecord(uint32_t letter);
uint32_t GetDriveLetter(const DriveRecord* record);
// Sets a property on behalf of a user-mode client: refused (false) for a property a component
// set, so that the tables the layers publish per drive cannot be replaced from outside.
bool SetDrivePropertyFromClient(DriveRecord* record, const char* name, uint32_t value);
void DestroyDriveRecord(DriveRecord* record);
void ReleaseAllDrives();
void ReferenceDrive(DriveRecord* record);
void DereferenceDrive(DriveRecord* record);
// True once the record was destroyed (it may still be referenced).
bool DriveIsGone(const DriveRecord* record);

// The host's mount time-out check (slot 47 when [Preferences] CheckMountTimeout is 1): true when
// the present medium already timed out or this mount ran longer than the mount time-out.
bool HostIsMountTimedOut(DriveHandle handle);
// The mount time-out check is on, a mount has finished or is running, and no medium arrived on
// any drive since a mount of the present medium timed out.
bool PresentMediumTimedOut(const DriveRecord* record);

// The drive's worker thread (started by AttachDrive, stopped by DestroyDriveRecord).
void DriveWorkerMain(uintptr_t record);
// Posts a wake-up unless a message is already waiting.
void WakeDriveThread(DriveRecord* record);

}  // namespace host
