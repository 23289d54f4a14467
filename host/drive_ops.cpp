// Guarded wrappers around the drive operation table.
#include "host/drive_ops.h"

#include "host/codes.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/media_observer.h"
#include "host/status.h"
#include "host/status_bits.h"

namespace host {
namespace {

// Carries calls on a drive to whatever function its operation table holds at that moment, after
// settling whether the drive guard admits them. File, media and maintenance calls go through the
// shared helpers, which count the caller in, run the slot and count it out, or run a fallback when
// turned away, often the same slot of the default table returned here. Unmount, detach, enable and
// disable hold the guard through Exclusive and also update the record's fields around the slot
// call. Configuration, progress and abort calls skip the guard. Calls that address the medium
// directly carry a media instance number, which a successful label change can move on so that
// holders of the old number fail.
const DriveOpTable& Defaults() { return HostDefaultOps(); }

// Runs `admitted` inside the shared guard, or `refused` (the host default) when the guard turns
// the caller away.
template <typename Admitted, typename Refused>
auto Shared(DriveRecord* r, Admitted admitted, Refused refused) {
  // The refused branch runs without a shared count, so it must not call GuardLeaveShared. Both
  // callables must return the same type, because the function's auto return type is deduced from
  // both paths.
  if (!GuardTryShared(&r->guard)) return refused();
  // The result is held in a local so that the guard is left only after the slot has finished. A
  // return inside the callable leaves only the callable, so the count taken above is still given
  // back.
  auto result = admitted();
  GuardLeaveShared(&r->guard);
  return result;
}

// Separate from Shared because a void result cannot be stored in a local across GuardLeaveShared.
template <typename Admitted, typename Refused>
void SharedVoid(DriveRecord* r, Admitted admitted, Refused refused) {
  if (!GuardTryShared(&r->guard)) {
    refused();
    return;
  }
  admitted();
  GuardLeaveShared(&r->guard);
}

// Scope holder for the exclusive side of the guard, so that each early return in the functions
// below still leaves it. A thread that is inside a shared call on the same drive must not create
// one: GuardEnterExclusive waits for the shared count to reach 0, and that thread would be waiting
// for itself. While one exists, the shared wrappers are turned away even on the holding thread, so
// code under it calls the table directly.
class Exclusive {
 public:
  explicit Exclusive(DriveRecord* r) : r_(r) { GuardEnterExclusive(&r_->guard); }
  ~Exclusive() { GuardLeaveExclusive(&r_->guard); }
  // A copy would leave the guard a second time for a single entry, so copying is ruled out.
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  DriveRecord* r_;
};

// A file id the front end hands to Close and Commit: the formatter's own id, or (for hosts that
// keep an open-item table) an item handle whose entry holds the formatter's id.
bool ResolveFileId(DriveRecord* r, FileId file, bool remove, FileId* resolved) {
  const HostBindings& b = Host().bindings;
  // Without a binding that says otherwise, ids are taken to be the formatter's own and the item
  // table is not consulted. Id 0 means no file and gives false, so the callers skip the slot.
  if (b.FileIdsAreFormatterIds == nullptr || b.FileIdsAreFormatterIds()) {
    *resolved = file;
    return file != 0;
  }
  void* entry = SlotTableGet(&r->open_items, file);
  if (entry == nullptr) return false;
  *resolved = static_cast<FileId>(reinterpret_cast<uintptr_t>(entry));
  // The entry is read before it is removed, since the handle no longer leads to the id afterwards.
  // An entry holding 0 is removed too, although the function then answers false.
  if (remove) SlotTableRemove(&r->open_items, file);
  return *resolved != 0;
}

}  // namespace

bool DriveSetConfigString(DriveRecord* r, const char* key, const char* value) {
  return r->ops.SetConfigString(HandleOf(r), key, value);
}
uint32_t DriveGetConfigString(DriveRecord* r, const char* key, const char* def, char* out,
                              uint32_t out_size) {
  return r->ops.GetConfigString(HandleOf(r), key, def, out, out_size);
}
bool DriveSetConfigValue(DriveRecord* r, const char* key, uint32_t value) {
  return r->ops.SetConfigValue(HandleOf(r), key, value);
}
uint32_t DriveGetConfigValue(DriveRecord* r, const char* key, uint32_t def) {
  return r->ops.GetConfigValue(HandleOf(r), key, def);
}
uint32_t DriveGetCaps(DriveRecord* r) { return r->ops.GetCaps(HandleOf(r)); }
void DriveCheckMedia(DriveRecord* r) { r->ops.CheckMedia(HandleOf(r)); }
// Called without the guard so that an abort gets through while a mount or unmount holds the drive
// exclusively; a shared entry would be turned away at just that time.
void DriveAbort(DriveRecord* r) { r->ops.Abort(HandleOf(r)); }
bool DriveGetProgress(DriveRecord* r, DriveProgress* progress) {
  return r->ops.GetProgress(HandleOf(r), progress);
}

bool DriveGetMediaMetrics(DriveRecord* r, uint32_t media_instance, MediaMetrics* metrics) {
  // Compared before the slot is called, so metrics is left untouched when the caller's number is
  // stale.
  if (media_instance != r->media_instance) return false;
  r->ops.GetMediaMetrics(HandleOf(r), metrics);
  return true;
}

// Written out instead of using Shared because both outcomes also update the worker's bookkeeping:
// refusal sets a new deadline, admission marks the flush done.
bool DriveFlush(DriveRecord* r) {
  if (!GuardTryShared(&r->guard)) {
    // Turned away (a mount or unmount holds the drive): the flush did not run, and the worker
    // tries again one period later.
    r->flush_done = 0;
    // The sum is unsigned and wraps with the timer: at timer 0xFFFFFF00 a period of 512 gives
    // deadline 0x100. A deadline can therefore be numerically smaller than the current timer
    // value.
    r->flush_deadline = rt::GetTimer() + static_cast<uint32_t>(r->flush_period);
    return false;
  }
  // Marked done before it begins: a write while it runs marks the drive again, and that mark
  // stays for the automatic flush that write needs.
  r->flush_done = 1;
  bool ok = r->ops.Flush(HandleOf(r));
  GuardLeaveShared(&r->guard);
  return ok;
}

bool DriveBgFormatClose(DriveRecord* r) {
  // There is no call to the default table here: a refused caller gets a plain false, and no
  // exception is reported, unlike in DriveUtility.
  return Shared(r, [&] { return r->ops.BgFormatClose(HandleOf(r)); }, [] { return false; });
}

bool DriveRewind(DriveRecord* r) {
  if (!GuardTryShared(&r->guard)) {
    r->rewind_done = 0;  // as the flush: tried again one period later
    r->rewind_deadline = rt::GetTimer() + static_cast<uint32_t>(r->rewind_period);
    return false;
  }
  r->rewind_done = 1;  // as the flush: marked done before it begins
  bool ok = r->ops.Rewind(HandleOf(r));
  GuardLeaveShared(&r->guard);
  return ok;
}

bool DriveUtility(DriveRecord* r, int32_t type, uint32_t flags, const char* text) {
  return Shared(
      r, [&] { return r->ops.Utility(HandleOf(r), type, flags, text); },
      [&] {
        // Turned away: the utility did not run.
        ReportException(OPR_MEDIA_REMOVED);
        return false;
      });
}

FileId DriveOpen(DriveRecord* r, PathComponents path) {
  // The default slot is given this drive's own handle, so a refused call is still answered on
  // behalf of the right drive. The file wrappers below follow the same pattern.
  return Shared(r, [&] { return r->ops.Open(HandleOf(r), path); }, [&] { return Defaults().Open(HandleOf(r), path); });
}

FileId DriveCreate(DriveRecord* r, PathComponents path, uint32_t creation_time) {
  return Shared(
      r, [&] { return r->ops.Create(HandleOf(r), path, creation_time); },
      [&] { return Defaults().Create(HandleOf(r), path, creation_time); });
}

void DriveClose(DriveRecord* r, FileId file, const FileTimes* times) {
  SharedVoid(
      r,
      [&] {
        FileId id;
        // Resolving happens inside the guard, so a refused close leaves an item handle's entry in
        // open_items, where the loop in DriveUnmount finds and closes it. Once admitted, the entry
        // is removed before the slot runs, so a second close of that handle finds nothing and does
        // not reach the formatter.
        if (ResolveFileId(r, file, true, &id)) r->ops.Close(HandleOf(r), id, times);
      },
      [] {});
}

void DriveCommit(DriveRecord* r, FileId file, const FileTimes* times) {
  SharedVoid(
      r,
      [&] {
        FileId id;
        // Passes false for remove: the file stays open after a commit, so its item handle must
        // remain usable for further commits and the final close.
        if (ResolveFileId(r, file, false, &id)) r->ops.Commit(HandleOf(r), id, times);
      },
      [] {});
}

bool DriveDelete(DriveRecord* r, PathComponents path, uint32_t allowed_attributes) {
  return Shared(
      r, [&] { return r->ops.Delete(HandleOf(r), path, allowed_attributes); },
      [&] { return Defaults().Delete(HandleOf(r), path, allowed_attributes); });
}

bool DriveRename(DriveRecord* r, PathComponents new_path, PathComponents old_path) {
  return Shared(
      r, [&] { return r->ops.Rename(HandleOf(r), new_path, old_path); },
      [&] { return Defaults().Rename(HandleOf(r), new_path, old_path); });
}

// The id goes to the slot exactly as given. Only DriveClose and DriveCommit translate item handles
// through ResolveFileId, so the caller must pass the formatter's id here, as it must for writes
// and size calls.
bool DriveRead(DriveRecord* r, FileId file, uint64_t position, void* buffer, uint32_t length) {
  return Shared(
      r, [&] { return r->ops.Read(HandleOf(r), file, position, buffer, length); },
      [&] { return Defaults().Read(HandleOf(r), file, position, buffer, length); });
}

bool DriveWrite(DriveRecord* r, FileId file, uint64_t position, const void* buffer,
                uint32_t length) {
  return Shared(
      r, [&] { return r->ops.Write(HandleOf(r), file, position, buffer, length); },
      [&] { return Defaults().Write(HandleOf(r), file, position, buffer, length); });
}

uint64_t DriveGetSize(DriveRecord* r, FileId file) {
  return Shared(
      r, [&] { return r->ops.GetSize(HandleOf(r), file); }, [&] { return Defaults().GetSize(HandleOf(r), file); });
}

bool DriveSetSize(DriveRecord* r, FileId file, uint64_t size) {
  return Shared(
      r, [&] { return r->ops.SetSize(HandleOf(r), file, size); },
      [&] { return Defaults().SetSize(HandleOf(r), file, size); });
}

bool DriveCreateDir(DriveRecord* r, PathComponents path, uint32_t creation_time) {
  return Shared(
      r, [&] { return r->ops.CreateDir(HandleOf(r), path, creation_time); },
      [&] { return Defaults().CreateDir(HandleOf(r), path, creation_time); });
}

bool DriveDeleteDir(DriveRecord* r, PathComponents path) {
  return Shared(
      r, [&] { return r->ops.DeleteDir(HandleOf(r), path); }, [&] { return Defaults().DeleteDir(HandleOf(r), path); });
}

bool DriveExists(DriveRecord* r, PathComponents path) {
  return Shared(
      r, [&] { return r->ops.Exists(HandleOf(r), path); }, [&] { return Defaults().Exists(HandleOf(r), path); });
}

bool DriveGetAttribs(DriveRecord* r, PathComponents path, char16_t* long_name,
                     uint32_t long_name_bytes, char16_t* short_name, FileInfo* info) {
  return Shared(
      r, [&] { return r->ops.GetAttribs(HandleOf(r), path, long_name, long_name_bytes, short_name, info); },
      [&] {
        return Defaults().GetAttribs(HandleOf(r), path, long_name, long_name_bytes, short_name, info);
      });
}

bool DriveSetAttribs(DriveRecord* r, PathComponents path, uint8_t attributes) {
  return Shared(
      r, [&] { return r->ops.SetAttribs(HandleOf(r), path, 0, attributes); },
      [&] { return Defaults().SetAttribs(HandleOf(r), path, 0, attributes); });
}

// The shared count is given back when this returns, so nothing is held between starting a search
// and each DriveFindNext. An unmount can come in between, and the next step of the search must be
// ready to fail.
bool DriveInitFind(DriveRecord* r, PathComponents dir, uint32_t* dir_id, uint32_t* cursor) {
  return Shared(
      r, [&] { return r->ops.InitFind(HandleOf(r), dir, dir_id, cursor); },
      [&] { return Defaults().InitFind(HandleOf(r), dir, dir_id, cursor); });
}

bool DriveFindNext(DriveRecord* r, uint32_t dir_id, uint32_t* cursor, char16_t* long_name,
                   uint32_t long_name_bytes, char16_t* short_name, FileInfo* info) {
  return Shared(
      r,
      [&] {
        return r->ops.FindNext(HandleOf(r), dir_id, cursor, long_name, long_name_bytes, short_name, info);
      },
      [&] {
        return Defaults().FindNext(HandleOf(r), dir_id, cursor, long_name, long_name_bytes, short_name,
                                   info);
      });
}

bool DriveParseName(DriveRecord* r, PathComponents path, ParseNameCallback callback, void* user) {
  return Shared(
      r, [&] { return r->ops.ParseName(HandleOf(r), path, callback, user); },
      [&] { return Defaults().ParseName(HandleOf(r), path, callback, user); });
}

void DriveGetMediaInfo(DriveRecord* r, uint32_t* serial, char16_t* label, uint32_t label_chars,
                       char* format_name, uint32_t format_size) {
  SharedVoid(
      r, [&] { r->ops.GetMediaInfo(HandleOf(r), serial, label, label_chars, format_name, format_size); },
      [&] { Defaults().GetMediaInfo(HandleOf(r), serial, label, label_chars, format_name, format_size); });
}

bool DriveSetMediaInfo(DriveRecord* r, const char16_t* label) {
  bool ok = Shared(
      r, [&] { return r->ops.SetMediaInfo(HandleOf(r), label); },
      [&] { return Defaults().SetMediaInfo(HandleOf(r), label); });
  // Runs after the shared count has been given back. Moving the number from 7 to 8, for example,
  // makes a DriveDirectRead that still passes 7 return false. It moves before StatusChange and the
  // binding are called, so whatever they set off already sees the new number.
  if (ok && (r->stored_status2 & status2::LABELVALID)) {
    ++r->media_instance;
    StatusChange(HandleOf(r));
    const HostBindings& b = Host().bindings;
    if (b.MediaInfoChanged != nullptr) b.MediaInfoChanged(r->letter);
  }
  return ok;
}

void DriveGetMediaStats(DriveRecord* r, MediaStats* stats) {
  *stats = MediaStats{};
  // A refused call does nothing further, so the caller sees the cleared statistics and gets no
  // other sign that the slot did not run.
  SharedVoid(r, [&] { r->ops.GetMediaStats(HandleOf(r), stats); }, [] {});
}

bool DriveGetAppendAddress(DriveRecord* r, uint32_t media_instance, uint32_t partition,
                           uint32_t* address) {
  *address = 0;
  // The number is checked before the guard is entered. GuardTryShared never waits, so under the
  // runtime lock no other thread can change the medium between this check and the entry.
  if (media_instance != r->media_instance) return false;
  return Shared(
      r, [&] { return r->ops.GetAppendAddress(HandleOf(r), partition, address); },
      [&] { return Defaults().GetAppendAddress(HandleOf(r), partition, address); });
}

bool DriveFindFilemark(DriveRecord* r, uint32_t media_instance, uint32_t a, uint32_t b,
                       uint32_t c, uint32_t* out) {
  *out = 0;
  if (media_instance != r->media_instance) return false;
  return Shared(
      r, [&] { return r->ops.FindFilemark(HandleOf(r), a, b, c, out); },
      [&] { return Defaults().FindFilemark(HandleOf(r), a, b, c, out); });
}

bool DriveDirectQuery(DriveRecord* r, uint32_t media_instance, uint32_t what, uint32_t* out) {
  *out = 0;
  if (media_instance != r->media_instance) return false;
  // The slot writes to a local so that a query that was not served leaves the caller's value at 0,
  // even if the slot stored something before returning 0. Comparing with 0 in both callables also
  // gives them the same bool type.
  uint32_t word = 0;
  bool served = Shared(
      r, [&] { return r->ops.DirectQuery(HandleOf(r), what, &word) != 0; },
      [&] { return Defaults().DirectQuery(HandleOf(r), what, &word) != 0; });
  if (served) *out = word;
  return served;
}

bool DriveDirectRead(DriveRecord* r, uint32_t media_instance, uint32_t partition,
                     uint32_t address, uint32_t frame_count, void* buffer, uint32_t buffer_bytes,
                     uint32_t* moved) {
  *moved = 0;
  // With moved already cleared, a stale number reports failure and no frames moved, without
  // touching the buffer or calling the slot.
  if (media_instance != r->media_instance) return false;
  return Shared(
      r,
      [&] {
        return r->ops.DirectRead(HandleOf(r), partition, address, frame_count, buffer, buffer_bytes, moved);
      },
      [&] {
        return Defaults().DirectRead(HandleOf(r), partition, address, frame_count, buffer, buffer_bytes,
                                     moved);
      });
}

bool DriveDirectWrite(DriveRecord* r, uint32_t media_instance, uint32_t partition,
                      uint32_t address, uint32_t frame_count, const void* buffer,
                      uint32_t buffer_bytes, uint32_t* moved) {
  *moved = 0;
  if (media_instance != r->media_instance) return false;
  return Shared(
      r,
      [&] {
        return r->ops.DirectWrite(HandleOf(r), partition, address, frame_count, buffer, buffer_bytes,
                                  moved);
      },
      [&] {
        return Defaults().DirectWrite(HandleOf(r), partition, address, frame_count, buffer, buffer_bytes,
                                      moved);
      });
}

bool DriveUnmount(DriveRecord* r, uint32_t flags, bool may_keep) {
  // A destroyed record has no volume left to give up, so the answer is the same as for a completed
  // unmount.
  if (r->destroyed) return true;
  Exclusive hold(r);
  r->unsupported_notice_armed = 0;
  // This and the notice flag above are cleared before the outcome is known, so they stay cleared
  // even if the formatter then keeps the volume.
  r->eject_needed = 0;
  // Close whatever the front end left open in the item table.
  for (SlotHandle item = SlotTableFirst(&r->open_items); item != 0;
       item = SlotTableFirst(&r->open_items)) {
    // The table is asked for its first item again on each round because the previous one has been
    // removed, and the loop ends when it answers 0. Removing before closing guarantees progress
    // even for an entry that holds id 0.
    auto id = static_cast<FileId>(reinterpret_cast<uintptr_t>(SlotTableGet(&r->open_items, item)));
    SlotTableRemove(&r->open_items, item);
    // Goes straight to the slot: DriveClose would be turned away by the exclusive guard held here.
    // The null times mean that no file times are supplied.
    if (id != 0) r->ops.Close(HandleOf(r), id, nullptr);
  }
  const HostBindings& b = Host().bindings;
  if (b.FlushFileSystem != nullptr) b.FlushFileSystem(r);
  // Permission to keep the volume is open only around the Unmount slot, and the answer is reset
  // first so that one left by an earlier unmount cannot be mistaken for this one's.
  r->unmount_may_keep = may_keep ? 1 : 0;
  r->unmount_kept = 0;
  r->ops.Unmount(HandleOf(r), flags);
  r->unmount_may_keep = 0;
  // Returns before fs_has_volume is cleared, because the volume is still mounted. The items closed
  // above are not reopened.
  if (r->unmount_kept) return false;
  r->fs_has_volume = 0;
  return true;
}

bool KeepVolumeAfterFailedUnmount(DriveHandle h) {
  DriveRecord* r = RecordFromHandle(h);
  // Succeeds only while an unmount that passed may_keep is inside its slot call. A formatter that
  // gets false must let the volume go, since DriveUnmount will report it as gone.
  if (r == nullptr || !r->unmount_may_keep) return false;
  r->unmount_kept = 1;
  return true;
}

void DriveDetach(DriveRecord* r) {
  Exclusive hold(r);
  // Runs whether or not the record is marked destroyed, unlike unmount, enable and disable, which
  // return early for such a record.
  r->ops.Detach(HandleOf(r));
}

bool DriveEnable(DriveRecord* r) {
  if (r->destroyed) return false;
  Exclusive hold(r);
  bool ok = r->ops.Enable(HandleOf(r));
  if (ok) {
    const HostBindings& b = Host().bindings;
    // Starts as true, so automatic insertion counts as on unless the creating function clears it.
    // It also stays true when an observer already exists, so a repeated enable leaves the option
    // bit as it was.
    bool autorun = true;
    if (r->observer == nullptr) {
      // A creation function supplied by the bindings takes precedence over the host's own.
      r->observer = b.CreateMediaObserver != nullptr
                        ? b.CreateMediaObserver(r->letter, r, &autorun)
                        : CreateMediaObserver(r->letter, r, &autorun);
    }
    // Without an observer no media arrival would be reported, so the drive is marked the same way
    // as one whose automatic insertion is switched off.
    if (r->observer == nullptr || !autorun) r->option_word |= kOptionAutoInsertDisabled;
  }
  return ok;
}

void DriveDisable(DriveRecord* r, bool flush_first) {
  if (r->destroyed) return;
  Exclusive hold(r);
  const HostBindings& b = Host().bindings;
  // Checked before anything is changed: with files open, the user is notified and the drive stays
  // enabled, with its observer and status words intact.
  if (b.FilesOpen != nullptr && b.FilesOpen(r)) {
    NotifyUser(HandleOf(r), VOLUMEINUSE);
    return;
  }
  if (flush_first && b.FlushFileSystem != nullptr) b.FlushFileSystem(r);
  r->ops.Disable(HandleOf(r));
  if (r->observer != nullptr) {
    MediaObserver* observer = r->observer;
    // The field is cleared before Release so that code running during the release does not find an
    // observer that is going away. It also lets the next DriveEnable create a new one.
    r->observer = nullptr;
    observer->ops->Release(observer);
  }
  // With the observer released, nothing would report the medium leaving, so its presence bits are
  // dropped here. The words are settled before StatusChange so that it works from the disabled
  // state.
  r->media_word &= ~static_cast<uint32_t>(status1::MEDIAPRESENT | status1::PHYSMOUNTED);
  r->option_word &= ~kOptionAutoInsertDisabled;
  StatusChange(HandleOf(r));
}

}  // namespace host
