// The bridge between vynnifs and the formatter host: every file operation of the driver ends in
// one of these routines, which enter a runtime system context, find the drive record through
// the volume, turn the name into the path components the drive's operation table takes, call
// the guarded slot wrapper and leave. In the other direction the host asks the driver, through
// its bindings, whether files of a drive's volume are open and to write the volume back before
// an unmount.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/control/records.h"
#include "host/nt5/fs_struc.h"
#include "host/op_table.h"

namespace host::nt5 {

// A name split into components as the drive's file slots take them.
struct PathObject {
  static constexpr uint32_t kSignature = 0x48544150;  // 'PATH'
  static constexpr uint32_t kMaxComponents = 130;
  static constexpr uint32_t kMaxChars = 263;
  uint32_t signature;
  uint32_t count;
  uint32_t reserved;
  uint32_t last_component;  // the name did not end with a backslash
  const char16_t* components[kMaxComponents + 1];
  char16_t text[kMaxChars + 1];
};

// Builds the path of `name` (relative to the volume root); null when it is not representable
// (too long, too many components) or no block is left. Free it with FreePathObject.
PathObject* BuildPathObject(std::u16string_view name);
void FreePathObject(PathObject* path);
// Drops the last component when there is one and it was a name (or `force`).
void DropLastComponent(PathObject* path, bool force);

// Attributes, times and size as the formatter reports them, with both names.
struct BridgeAttributes {
  uint32_t attributes = 0;
  uint32_t creation = 0;      // local seconds since 1970
  uint32_t modification = 0;  // local seconds since 1970
  uint64_t size = 0;
  std::u16string long_name;
  std::u16string short_name;
};

// The first error (an OP_RESULT code) that the formatter reported in this thread's last call
// with a path (open, create, create directory, rename and the rest); 0 when none.
int32_t BridgeLastError();
FileId BridgeOpen(Vcb* vcb, std::u16string_view name);
FileId BridgeCreate(Vcb* vcb, std::u16string_view name);
void BridgeClose(Vcb* vcb, FileId file, uint32_t last_write);
// Closes one formatter open of the FCB's file with its last write time.
void BridgeCloseOnce(Vcb* vcb, Fcb* fcb);
void BridgeCommit(Vcb* vcb, FileId file, Fcb* fcb);
bool BridgeDelete(Vcb* vcb, std::u16string_view name);
bool BridgeRename(Vcb* vcb, std::u16string_view new_name, std::u16string_view old_name);
bool BridgeRead(Vcb* vcb, FileId file, uint64_t position, void* buffer, uint32_t length);
bool BridgeWrite(Vcb* vcb, FileId file, uint64_t position, const void* buffer, uint32_t length);
bool BridgeSetSize(Vcb* vcb, FileId file, uint64_t size);
bool BridgeCreateDir(Vcb* vcb, std::u16string_view name);
bool BridgeDeleteDir(Vcb* vcb, std::u16string_view name);
bool BridgeExists(Vcb* vcb, std::u16string_view name);
bool BridgeGetAttribs(Vcb* vcb, std::u16string_view name, BridgeAttributes* out);
bool BridgeSetAttribs(Vcb* vcb, std::u16string_view name, uint8_t attributes);
// With `keep_last` false the last component of `name` is the search pattern and is dropped.
bool BridgeInitFind(Vcb* vcb, bool keep_last, std::u16string_view name, uint32_t* dir_id,
                    uint32_t* cursor);
bool BridgeFindNext(Vcb* vcb, uint32_t dir_id, uint32_t* cursor, BridgeAttributes* out);
// Whether the last path call, InitFind or FindNext of this thread that failed did so because
// the formatter found the structures on the medium damaged (a node it could not read), so that
// the request answers STATUS_FILE_CORRUPT_ERROR instead of "not found" or "no more files".
bool BridgeFoundDamage();
// The serial number, the label (up to `label_chars` - 1 characters) and the format name.
bool BridgeGetMediaInfo(Vcb* vcb, uint32_t* serial, char16_t* label, uint32_t label_chars,
                        char* format_name, uint32_t format_size);
bool BridgeSetMediaInfo(Vcb* vcb, std::u16string_view label);
bool BridgeGetMediaStats(Vcb* vcb, control::MediaStats* stats);

bool IsMediumRecognized(Vcb* vcb);
bool CanRemoveDrive(Vcb* vcb);
bool IsVolumeFull(Vcb* vcb);
uint64_t GetVolumeFreeBytes(Vcb* vcb);
// Runs a drive operation and waits for it; its result (1 when the volume has no drive).
int32_t RunVolumeOpAndWait(host::DriveRecord* drive, int32_t type, uint32_t flags);
// Queues an operation on the drive without waiting for it.
void QueueVolumeOp(host::DriveRecord* drive, int32_t type, uint32_t flags);
void BridgeObserverRecheck(Vcb* vcb);

// Whether the drive has finished (or is still working at) making its medium ready: true when
// the medium is recognised; `formatting` and `present_or_unusable` as the mount filters need.
bool WaitUntilReady(host::DriveRecord* drive, bool* formatting, bool* present_or_unusable);
// The drive record that serves the mount's target device, with the VPB filled from the
// formatter's media information; null during a device rescan or when none is ready.
host::DriveRecord* FindDriveForMount(Vpb* vpb, DeviceObject* target);
// Links a new volume and its drive both ways and marks the volume write-protected when the
// drive cannot write the medium.
void BindVolumeToDrive(Vcb* vcb, host::DriveRecord* drive);
// The driver the first mount makes a device for: the CD audio driver "\Driver\redbook" when
// it sits right above the real device, the real device's own driver when nothing does, else
// none.
DriverObject* AudioDriverFor(DeviceObject* real);
// The device the first mount made (null when none was made), and its deletion when the host
// goes.
DeviceObject* AudioDevice();
void ReleaseAudioDevice();
// Undoes the link when the volume goes.
void UnbindVolumeFromDrive(Vcb* vcb);
// The device behind the drive letter "\??\X:", or null.
DeviceObject* GetDriveLetterDevice(uint32_t letter);
// The drive of a volume, with a reference the caller drops with ReleaseVolumeDrive.
host::DriveRecord* ReferenceVolumeDrive(Vcb* vcb);
void ReleaseVolumeDrive(host::DriveRecord* drive);

// The host's hooks (installed as its bindings by the driver entry).
bool IsVolumeIdle(host::DriveRecord* drive);
// Opens the drive's mounted volume for an unmount (sharing nothing, or only reads on a
// write-protected volume) and keeps the handle in the drive record; false when the volume is in
// use. True at once when a handle is kept already or no volume is mounted.
bool OpenVolumeForUnmount(host::DriveRecord* drive);
void CloseVolumeForUnmount(host::DriveRecord* drive);
void FlushVolumeForDrive(host::DriveRecord* drive);

}  // namespace host::nt5
