// DriveOpTable: the 48 function slots of a drive. The host fills them with its defaults when the
// drive record is made; each layer and formatter that attaches overwrites the slots it serves,
// keeps the entries it replaced and calls them for what it does not handle, and puts them back
// at detach. A call through the table therefore enters at the most recently attached component
// and may travel down to the host default. Every slot takes the DriveHandle first.
//
// The host itself calls the slots only through the guarded wrappers of drive_ops.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/control/records.h"

namespace host {

// The records and codes that also cross the control device.
using namespace control;

struct DriveOpTable;
// The address of a drive record's operation table; null stands for no record.
using DriveHandle = DriveOpTable*;

// A path as the file-system bridge builds it: null-terminated array of pointers to
// zero-terminated wide components; the root is an array holding only the null.
using PathComponents = const char16_t* const*;

// File ids are 32-bit words chosen by the formatter; 0 is failure.
using FileId = uint32_t;

// Second argument of Close and Commit: last-write time in local seconds since 1970, and 0.
struct FileTimes {
  uint32_t last_write = 0;
  uint32_t reserved = 0;
};

// What GetAttribs and FindNext report besides the names; the words are the file-system driver's
// and the formatters' (the host passes them through).
struct FileInfo {
  uint32_t attributes = 0;
  uint32_t time_a = 0;
  uint32_t time_b = 0;
  uint64_t size = 0;
};

// ParseName's callback: one component of the path and the name as stored on the volume.
using ParseNameCallback = bool (*)(const char16_t* component, const char16_t* stored, void* user);

struct DriveOpTable {
  /* 0 */ bool (*SetConfigString)(DriveHandle, const char* key, const char* value);
  /* 1 */ uint32_t (*GetConfigString)(DriveHandle, const char* key, const char* def, char* out,
                                      uint32_t out_size);
  /* 2 */ bool (*SetConfigValue)(DriveHandle, const char* key, uint32_t value);
  /* 3 */ uint32_t (*GetConfigValue)(DriveHandle, const char* key, uint32_t def);
  /* 4 */ uint32_t (*StartAsyncOp)(DriveHandle, uint32_t media_instance, int32_t type,
                                   uint32_t flags, const char* format_name, const char* label,
                                   uint32_t data_length, const void* data);
  /* 5 */ uint32_t (*GetCaps)(DriveHandle);
  /* 6 */ uint64_t (*GetStatus)(DriveHandle, uint32_t* status2);
  /* 7 */ void (*Unmount)(DriveHandle, uint32_t flags);
  /* 8 */ void (*Detach)(DriveHandle);
  /* 9 */ void (*CheckMedia)(DriveHandle);
  /* 10 */ bool (*Enable)(DriveHandle);
  /* 11 */ void (*Disable)(DriveHandle);
  /* 12 */ bool (*Flush)(DriveHandle);
  /* 13 */ bool (*BgFormatClose)(DriveHandle);
  /* 14 */ bool (*Rewind)(DriveHandle);
  /* 15 */ bool (*Utility)(DriveHandle, int32_t type, uint32_t flags, const char* text);
  /* 16 */ void (*Abort)(DriveHandle);
  /* 17 */ bool (*GetProgress)(DriveHandle, DriveProgress* progress);
  /* 18 */ FileId (*Open)(DriveHandle, PathComponents path);
  /* 19 */ FileId (*Create)(DriveHandle, PathComponents path, uint32_t creation_time);
  /* 20 */ void (*Close)(DriveHandle, FileId file, const FileTimes* times);
  /* 21 */ void (*Commit)(DriveHandle, FileId file, const FileTimes* times);
  /* 22 */ bool (*Delete)(DriveHandle, PathComponents path, uint32_t allowed_attributes);
  /* 23 */ bool (*Rename)(DriveHandle, PathComponents new_path, PathComponents old_path);
  /* 24 */ bool (*Read)(DriveHandle, FileId file, uint64_t position, void* buffer, uint32_t length);
  /* 25 */ bool (*Write)(DriveHandle, FileId file, uint64_t position, const void* buffer,
                         uint32_t length);
  /* 26 */ uint64_t (*GetSize)(DriveHandle, FileId file);
  // A size of all ones asks the formatter to grow the file over all the free space it can give.
  /* 27 */ bool (*SetSize)(DriveHandle, FileId file, uint64_t size);
  /* 28 */ bool (*GetExtent)(DriveHandle, FileId file, uint32_t* cursor_a, uint32_t* cursor_b,
                             uint32_t* start, uint32_t* length);
  /* 29 */ bool (*CreateDir)(DriveHandle, PathComponents path, uint32_t creation_time);
  /* 30 */ bool (*DeleteDir)(DriveHandle, PathComponents path);
  /* 31 */ bool (*Exists)(DriveHandle, PathComponents path);
  /* 32 */ bool (*GetAttribs)(DriveHandle, PathComponents path, char16_t* long_name,
                              uint32_t long_name_bytes, char16_t* short_name, FileInfo* info);
  /* 33 */ bool (*SetAttribs)(DriveHandle, PathComponents path, uint32_t reserved,
                              uint8_t attributes);
  /* 34 */ bool (*InitFind)(DriveHandle, PathComponents dir, uint32_t* dir_id, uint32_t* cursor);
  /* 35 */ bool (*FindNext)(DriveHandle, uint32_t dir_id, uint32_t* cursor, char16_t* long_name,
                            uint32_t long_name_bytes, char16_t* short_name, FileInfo* info);
  /* 36 */ bool (*ParseName)(DriveHandle, PathComponents path, ParseNameCallback callback,
                             void* user);
  /* 37 */ void (*GetMediaInfo)(DriveHandle, uint32_t* serial, char16_t* label,
                                uint32_t label_chars, char* format_name, uint32_t format_size);
  /* 38 */ bool (*SetMediaInfo)(DriveHandle, const char16_t* label);
  /* 39 */ void (*GetMediaStats)(DriveHandle, MediaStats* stats);
  /* 40 */ void (*GetMediaMetrics)(DriveHandle, MediaMetrics* metrics);
  /* 41 */ bool (*GetAppendAddress)(DriveHandle, uint32_t partition, uint32_t* address);
  /* 42 */ bool (*FindFilemark)(DriveHandle, uint32_t a, uint32_t b, uint32_t c, uint32_t* out);
  // Answers nonzero when it served the query and wrote *out.
  /* 43 */ uint32_t (*DirectQuery)(DriveHandle, uint32_t what, uint32_t* out);
  // The buffer holds `buffer_bytes`; the handler moves no more than that and reports the
  // number of blocks moved.
  /* 44 */ bool (*DirectRead)(DriveHandle, uint32_t partition, uint32_t address,
                              uint32_t frame_count, void* buffer, uint32_t buffer_bytes,
                              uint32_t* moved);
  /* 45 */ bool (*DirectWrite)(DriveHandle, uint32_t partition, uint32_t address,
                               uint32_t frame_count, const void* buffer, uint32_t buffer_bytes,
                               uint32_t* moved);
  /* 46 */ void (*MountComplete)(DriveHandle, int32_t value);
  /* 47 */ bool (*IsMountTimedOut)(DriveHandle);
};
inline constexpr int kDriveOpSlots = 48;
static_assert(sizeof(DriveOpTable) == kDriveOpSlots * sizeof(void*));

// The host's defaults, as one table; a drive record starts with a copy of it (slot 47 only
// when the mount time-out check is on).
const DriveOpTable& HostDefaultOps();

// Resource string ids of the default label (GetMediaInfo with no formatter attached).
enum DefaultLabelId : uint32_t {
  LABEL_DISABLED = 100,
  LABEL_NO_MEDIA = 101,
  LABEL_PHYSFORMATTED_MOUNTED = 105,
  LABEL_UNRECOGNIZED = 106,
  LABEL_MOUNTING = 107,
  LABEL_FORMATTING = 109,
  LABEL_PHYSFORMATTED = 110,
};

// Puts back the slots a file-system formatter takes over for a mounted volume (status,
// unmount, flush, background-format close, rewind, utility, abort, progress and the file and
// media slots 18 to 39) from the entries saved when it took them.
void RestoreVolumeSlots(DriveHandle h, const DriveOpTable& saved);

// Asked by a formatter's Unmount whose volume still holds changes it could not write: true when
// the host keeps the volume mounted (the formatter then keeps its slots and its volume, and the
// unmount is answered as failed so that the user can retry it), false when the volume must go
// all the same (the user gave up, the medium left, the drive is being shut down or disabled,
// or a format replaces the volume).
bool KeepVolumeAfterFailedUnmount(DriveHandle h);

}  // namespace host
