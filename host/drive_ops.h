// The host's wrappers around the drive operation table: one per slot, deciding whether the call
// may run now and what the caller sees when it may not.
//
// Unguarded wrappers call the current slot entry directly. Shared wrappers enter the drive guard
// shared; while a mount, unmount, enable, disable or detach holds it exclusively (or once the
// record is destroyed) they do not wait but answer with the host's own default for the slot,
// so file operations then fail with first error 3. Exclusive wrappers take the guard
// exclusively, waiting for the shared users inside to leave.
#pragma once

#include <cstdint>

#include "host/op_table.h"

namespace host {

struct DriveRecord;

// Unguarded.
bool DriveSetConfigString(DriveRecord* r, const char* key, const char* value);
uint32_t DriveGetConfigString(DriveRecord* r, const char* key, const char* def, char* out,
                              uint32_t out_size);
bool DriveSetConfigValue(DriveRecord* r, const char* key, uint32_t value);
uint32_t DriveGetConfigValue(DriveRecord* r, const char* key, uint32_t def);
uint32_t DriveGetCaps(DriveRecord* r);
void DriveCheckMedia(DriveRecord* r);
void DriveAbort(DriveRecord* r);
bool DriveGetProgress(DriveRecord* r, DriveProgress* progress);
// False without calling the slot when `media_instance` is not the drive's current one.
bool DriveGetMediaMetrics(DriveRecord* r, uint32_t media_instance, MediaMetrics* metrics);

// Shared.
bool DriveFlush(DriveRecord* r);
bool DriveBgFormatClose(DriveRecord* r);
bool DriveRewind(DriveRecord* r);
bool DriveUtility(DriveRecord* r, int32_t type, uint32_t flags, const char* text);
FileId DriveOpen(DriveRecord* r, PathComponents path);
FileId DriveCreate(DriveRecord* r, PathComponents path, uint32_t creation_time);
void DriveClose(DriveRecord* r, FileId file, const FileTimes* times);
void DriveCommit(DriveRecord* r, FileId file, const FileTimes* times);
bool DriveDelete(DriveRecord* r, PathComponents path, uint32_t allowed_attributes);
bool DriveRename(DriveRecord* r, PathComponents new_path, PathComponents old_path);
bool DriveRead(DriveRecord* r, FileId file, uint64_t position, void* buffer, uint32_t length);
bool DriveWrite(DriveRecord* r, FileId file, uint64_t position, const void* buffer,
                uint32_t length);
uint64_t DriveGetSize(DriveRecord* r, FileId file);
bool DriveSetSize(DriveRecord* r, FileId file, uint64_t size);
bool DriveCreateDir(DriveRecord* r, PathComponents path, uint32_t creation_time);
bool DriveDeleteDir(DriveRecord* r, PathComponents path);
bool DriveExists(DriveRecord* r, PathComponents path);
bool DriveGetAttribs(DriveRecord* r, PathComponents path, char16_t* long_name,
                     uint32_t long_name_bytes, char16_t* short_name, FileInfo* info);
bool DriveSetAttribs(DriveRecord* r, PathComponents path, uint8_t attributes);
bool DriveInitFind(DriveRecord* r, PathComponents dir, uint32_t* dir_id, uint32_t* cursor);
bool DriveFindNext(DriveRecord* r, uint32_t dir_id, uint32_t* cursor, char16_t* long_name,
                   uint32_t long_name_bytes, char16_t* short_name, FileInfo* info);
bool DriveParseName(DriveRecord* r, PathComponents path, ParseNameCallback callback, void* user);
void DriveGetMediaInfo(DriveRecord* r, uint32_t* serial, char16_t* label, uint32_t label_chars,
                       char* format_name, uint32_t format_size);
// After a successful label change of a volume with a valid label the media instance moves on.
bool DriveSetMediaInfo(DriveRecord* r, const char16_t* label);
void DriveGetMediaStats(DriveRecord* r, MediaStats* stats);

// Shared, with the media-instance check: a stale media instance fails quietly (no first error).
bool DriveGetAppendAddress(DriveRecord* r, uint32_t media_instance, uint32_t partition,
                           uint32_t* address);
bool DriveFindFilemark(DriveRecord* r, uint32_t media_instance, uint32_t a, uint32_t b,
                       uint32_t c, uint32_t* out);
// True with *out when a layer or formatter served the query.
bool DriveDirectQuery(DriveRecord* r, uint32_t media_instance, uint32_t what, uint32_t* out);
bool DriveDirectRead(DriveRecord* r, uint32_t media_instance, uint32_t partition,
                     uint32_t address, uint32_t frame_count, void* buffer, uint32_t buffer_bytes,
                     uint32_t* moved);
bool DriveDirectWrite(DriveRecord* r, uint32_t media_instance, uint32_t partition,
                      uint32_t address, uint32_t frame_count, const void* buffer,
                      uint32_t buffer_bytes, uint32_t* moved);

// Exclusive. With `may_keep`, a formatter whose volume's changes could not be written may keep
// the volume mounted (KeepVolumeAfterFailedUnmount); the answer is false then, true when the
// volume went away.
bool DriveUnmount(DriveRecord* r, uint32_t flags, bool may_keep = false);
void DriveDetach(DriveRecord* r);
bool DriveEnable(DriveRecord* r);
void DriveDisable(DriveRecord* r, bool flush_first);

}  // namespace host
