// The host's default entries of the drive operation table. They never touch the device.
// "Failure" records first error 3 (media removed) and answers 0; where a default stands for an
// unsupported medium it also sends the unsupported-format notice once per arming.
#include <cstring>

#include "host/asyncop.h"
#include "host/codes.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/op_table.h"
#include "host/status.h"
#include "host/status_bits.h"

namespace host {
namespace {

// Supplies the answer a drive call gets when no attached component handles it: a quiet refusal, a
// refusal recorded through Fail, or a value worked out from the drive record. kDefaults lists
// these functions in slot order and HostDefaultOps hands that table out. Since a drive handle is
// the address of the live table, a default that needs another operation calls back through the
// handle and may reach an attached component. RestoreVolumeSlots works on the live table too,
// putting back only the slots a volume took over.
bool Fail() {
  ReportException(OPR_MEDIA_REMOVED);
  return false;
}

bool DefSetConfigString(DriveHandle, const char*, const char*) { return false; }

// Copies the caller's default, cut to fit and always terminated, and returns its length without
// the terminator. For "abcdef" and out_size 4 it writes "abc" and returns 3. A null default gives
// an empty string.
uint32_t DefGetConfigString(DriveHandle, const char*, const char* def, char* out,
                            uint32_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  uint32_t n = 0;
  if (def != nullptr) {
    while (n + 1 < out_size && def[n] != 0) ++n;
    std::memcpy(out, def, n);
  }
  out[n] = 0;
  return n;
}

bool DefSetConfigValue(DriveHandle, const char*, uint32_t) { return false; }
// Nothing is stored at this level, so the caller's own fallback is the answer.
uint32_t DefGetConfigValue(DriveHandle, const char*, uint32_t def) { return def; }

uint32_t DefStartAsyncOp(DriveHandle h, uint32_t media_instance, int32_t type, uint32_t flags,
                         const char* format_name, const char* label, uint32_t data_length,
                         const void* data) {
  return QueueAsyncOp(RecordFromHandle(h), media_instance, type, flags, format_name, label,
                      data_length, data);
}

uint32_t DefGetCaps(DriveHandle) { return 0; }

// Packs two words of the drive record into one: the option word in the upper 32 bits, the media
// word in the lower. Options 0x1 and media 0x2 give 0x0000000100000002.
uint64_t DefGetStatus(DriveHandle h, uint32_t* status2) {
  DriveRecord* r = RecordFromHandle(h);
  if (status2 != nullptr) *status2 = 0;
  // A local copy, so masking a bit below leaves the record unchanged.
  uint32_t high = r->option_word;
  if (r->auto_mount_disable != 0) high &= ~kOptionAutoInsertDisabled;
  return (static_cast<uint64_t>(high) << 32) | r->media_word;
}

void DefUnmount(DriveHandle, uint32_t) {}
void DefDetach(DriveHandle) {}
void DefCheckMedia(DriveHandle) {}
bool DefEnable(DriveHandle) { return false; }
void DefDisable(DriveHandle) {}
bool DefFlush(DriveHandle) { return false; }
bool DefBgFormatClose(DriveHandle) { return false; }
bool DefRewind(DriveHandle) { return false; }
// No layer or formatter serves the utility: it did not happen.
bool DefUtility(DriveHandle, int32_t, uint32_t, const char*) { return false; }
void DefAbort(DriveHandle) {}
bool DefGetProgress(DriveHandle, DriveProgress*) { return false; }
FileId DefOpen(DriveHandle, PathComponents) {
  Fail();
  return 0;
}

// Creating a file, creating a directory and starting a listing are the defaults that also send the
// notice; the other refusals only record the error.
FileId DefCreate(DriveHandle h, PathComponents, uint32_t) {
  Fail();
  NotifyUnsupportedOnce(h);
  return 0;
}

void DefClose(DriveHandle, FileId, const FileTimes*) {}
void DefCommit(DriveHandle, FileId, const FileTimes*) {}
bool DefDelete(DriveHandle, PathComponents, uint32_t) { return Fail(); }
bool DefRename(DriveHandle, PathComponents, PathComponents) { return Fail(); }
bool DefRead(DriveHandle, FileId, uint64_t, void*, uint32_t) { return Fail(); }
bool DefWrite(DriveHandle, FileId, uint64_t, const void*, uint32_t) { return Fail(); }
uint64_t DefGetSize(DriveHandle, FileId) {
  Fail();
  return 0;
}
bool DefSetSize(DriveHandle, FileId, uint64_t) { return Fail(); }

// Answers a fresh query (both cursors 0) with the whole file as one extent at 0.
bool DefGetExtent(DriveHandle h, FileId file, uint32_t* cursor_a, uint32_t* cursor_b,
                  uint32_t* start, uint32_t* length) {
  // The cursors are set to all ones after the first answer, so a caller that loops gets false on
  // its second call and stops.
  if (*cursor_a != 0 || *cursor_b != 0) return false;
  *cursor_a = 0xFFFFFFFF;
  *cursor_b = 0xFFFFFFFF;
  *start = 0;
  // Asked through the handle, so an attached formatter's GetSize answers. Sizes of 4 GiB and above
  // are then reported as 0xFFFFFFFF.
  uint64_t size = h->GetSize(h, file);
  *length = size < 0x100000000ull ? static_cast<uint32_t>(size) : 0xFFFFFFFF;
  // An empty file has no extent, so the answer is false even though the cursors have already
  // moved.
  return *length != 0;
}

bool DefCreateDir(DriveHandle h, PathComponents, uint32_t) {
  Fail();
  NotifyUnsupportedOnce(h);
  return false;
}

bool DefDeleteDir(DriveHandle, PathComponents) { return Fail(); }
bool DefExists(DriveHandle, PathComponents) { return Fail(); }
bool DefGetAttribs(DriveHandle, PathComponents, char16_t*, uint32_t, char16_t*, FileInfo*) {
  return Fail();
}
bool DefSetAttribs(DriveHandle, PathComponents, uint32_t, uint8_t) { return Fail(); }

// The root of an unrecognised medium lists as empty; anything below it does not exist.
bool DefInitFind(DriveHandle h, PathComponents dir, uint32_t* dir_id, uint32_t* cursor) {
  // The error is recorded for the root as well, although that call goes on to return true.
  Fail();
  // A null path counts as the root, just like an array that holds only the terminating null.
  bool root = dir == nullptr || dir[0] == nullptr;
  if (root) {
    *dir_id = 0;
    *cursor = 0;
  }
  NotifyUnsupportedOnce(h);
  return root;
}

// Failing on the first call is what makes the root listing come out empty.
bool DefFindNext(DriveHandle, uint32_t, uint32_t*, char16_t*, uint32_t, char16_t*, FileInfo*) {
  return Fail();
}

// With no volume to look names up on, each component is passed as its own stored name: a path of A
// and B gives the calls (A, A) and (B, B). The callback's result is ignored.
bool DefParseName(DriveHandle, PathComponents path, ParseNameCallback callback, void* user) {
  if (path != nullptr && callback != nullptr) {
    for (PathComponents p = path; *p != nullptr; ++p) callback(*p, *p, user);
  }
  return true;
}

// Each output is optional. Serial and format name are cleared, while the label describes the state
// of the drive.
void DefGetMediaInfo(DriveHandle h, uint32_t* serial, char16_t* label, uint32_t label_chars,
                     char* format_name, uint32_t format_size) {
  if (serial != nullptr) *serial = 0;
  if (format_name != nullptr && format_size != 0) format_name[0] = 0;
  // Leaves before the status query, which serves only to choose the label.
  if (label == nullptr || label_chars == 0) return;
  DriveRecord* r = RecordFromHandle(h);
  uint32_t s2 = 0, s3 = 0;
  uint64_t s1 = QueryDriveStatus(r, &s2, &s3, nullptr);
  uint32_t id;
  // The first match wins, so the order matters: a medium that is both physically formatted and
  // being formatted gets LABEL_FORMATTING.
  if (!(s1 & status1::ENABLED)) {
    id = LABEL_DISABLED;
  } else if (!(s1 & status1::MEDIAPRESENT)) {
    id = LABEL_NO_MEDIA;
  } else if (s3 & status3::FORMATTING) {
    id = LABEL_FORMATTING;
  } else if (s3 & status3::MOUNTING) {
    id = LABEL_MOUNTING;
  } else if (s1 & status1::PHYSFORMATTED) {
    id = r->volume_mounted ? LABEL_PHYSFORMATTED_MOUNTED : LABEL_PHYSFORMATTED;
  } else {
    id = LABEL_UNRECOGNIZED;
  }
  label[0] = 0;
  const HostBindings& b = Host().bindings;
  // A failed load may have left part of a string behind, so the label is emptied again. The last
  // character is then zeroed whatever the loader wrote.
  if (b.LoadLabelString != nullptr && !b.LoadLabelString(id, label, label_chars)) label[0] = 0;
  label[label_chars - 1] = 0;
}

bool DefSetMediaInfo(DriveHandle, const char16_t*) { return Fail(); }
void DefGetMediaStats(DriveHandle, MediaStats*) {}
// Clears the whole record, so metrics must not be null. The statistics default above leaves its
// record as the caller set it up.
void DefGetMediaMetrics(DriveHandle, MediaMetrics* metrics) { *metrics = MediaMetrics{}; }
bool DefGetAppendAddress(DriveHandle, uint32_t, uint32_t*) { return Fail(); }
bool DefFindFilemark(DriveHandle, uint32_t, uint32_t, uint32_t, uint32_t*) { return Fail(); }
// Zero tells the caller that the query was not served and that the output word was not written.
uint32_t DefDirectQuery(DriveHandle, uint32_t, uint32_t*) {
  Fail();
  return 0;
}
bool DefDirectRead(DriveHandle, uint32_t, uint32_t, uint32_t, void*, uint32_t, uint32_t*) {
  return Fail();
}
bool DefDirectWrite(DriveHandle, uint32_t, uint32_t, uint32_t, const void*, uint32_t, uint32_t*) {
  return Fail();
}

// Entries are matched to slots by position alone. Neighbours such as DefBgFormatClose and
// DefRewind share a signature, so swapping them would still compile. The last two slots,
// MountComplete and IsMountTimedOut, are null here and must be tested before a call.
const DriveOpTable kDefaults = {
    DefSetConfigString, DefGetConfigString, DefSetConfigValue, DefGetConfigValue,
    DefStartAsyncOp,    DefGetCaps,         DefGetStatus,      DefUnmount,
    DefDetach,          DefCheckMedia,      DefEnable,         DefDisable,
    DefFlush,           DefBgFormatClose,   DefRewind,         DefUtility,
    DefAbort,           DefGetProgress,     DefOpen,           DefCreate,
    DefClose,           DefCommit,          DefDelete,         DefRename,
    DefRead,            DefWrite,           DefGetSize,        DefSetSize,
    DefGetExtent,       DefCreateDir,       DefDeleteDir,      DefExists,
    DefGetAttribs,      DefSetAttribs,      DefInitFind,       DefFindNext,
    DefParseName,       DefGetMediaInfo,    DefSetMediaInfo,   DefGetMediaStats,
    DefGetMediaMetrics, DefGetAppendAddress, DefFindFilemark,  DefDirectQuery,
    DefDirectRead,      DefDirectWrite,     nullptr,           nullptr,
};

}  // namespace

const DriveOpTable& HostDefaultOps() { return kDefaults; }

// Starts from the current table, so slots not listed here keep whatever entry they hold now,
// including one installed after saved was taken.
void RestoreVolumeSlots(DriveHandle h, const DriveOpTable& saved) {
  DriveOpTable t = *h;
  t.GetStatus = saved.GetStatus;
  t.Unmount = saved.Unmount;
  // The step from Unmount to Flush passes over Detach, CheckMedia, Enable and Disable, which stay
  // with their present owner.
  t.Flush = saved.Flush;
  t.BgFormatClose = saved.BgFormatClose;
  t.Rewind = saved.Rewind;
  t.Utility = saved.Utility;
  t.Abort = saved.Abort;
  t.GetProgress = saved.GetProgress;
  t.Open = saved.Open;
  t.Create = saved.Create;
  t.Close = saved.Close;
  t.Commit = saved.Commit;
  t.Delete = saved.Delete;
  t.Rename = saved.Rename;
  t.Read = saved.Read;
  t.Write = saved.Write;
  t.GetSize = saved.GetSize;
  t.SetSize = saved.SetSize;
  t.GetExtent = saved.GetExtent;
  t.CreateDir = saved.CreateDir;
  t.DeleteDir = saved.DeleteDir;
  t.Exists = saved.Exists;
  t.GetAttribs = saved.GetAttribs;
  t.SetAttribs = saved.SetAttribs;
  t.InitFind = saved.InitFind;
  t.FindNext = saved.FindNext;
  t.ParseName = saved.ParseName;
  t.GetMediaInfo = saved.GetMediaInfo;
  t.SetMediaInfo = saved.SetMediaInfo;
  t.GetMediaStats = saved.GetMediaStats;
  *h = t;
}

}  // namespace host
