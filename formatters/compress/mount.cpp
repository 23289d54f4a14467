// The compression formatter's registration, mount, status, flush, rewind and unmount.
#include "formatters/compress/mount.h"

#include <mutex>
#include <new>

#include "formatters/compress/files.h"
#include "formatters/compress/volume.h"
#include "host/codes.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "platform/core/handles.h"

namespace cofs {
namespace {

using host::DriveHandle;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace opf = host::control::opf;

// The Status2 bits a mounted compressed volume always reports: RECOGNIZED, SOFTCOMP,
// LABELVALID, CHECKSUMS, ATTACHED and FILTERCOMP, and its capacity is known.
constexpr uint32_t kVolumeBits = s2::RECOGNIZED | s2::SOFTCOMP | s2::LABELVALID | s2::CHECKSUMS |
                                 s2::ATTACHED | s2::FILTERCOMP;
static_assert(kVolumeBits == 0x48123);
// Unmount flag: the volume is being replaced (a format); nothing is written back.
constexpr uint32_t kUnmountNoRewind = 0x2;

int32_t g_number = 0;

host::FormatterRecord g_record = {
    host::kFormatterRecordVersion, nullptr, CofsMount, 0, nullptr, nullptr,
    kCofsPriority, nullptr, "cofs", nullptr, nullptr,
};

void OnStoreChange(void* context) { host::StatusChange(static_cast<CofsVolume*>(context)->drive); }

bool PendingRunLists(const CofsVolume* v) {
  for (uint32_t i = 0; i < v->open_files.count; ++i)
    if (reinterpret_cast<OpenFileRecord*>(v->open_files.entries[i].value)->refs == 0) return true;
  return false;
}

uint64_t CofsGetStatus(DriveHandle h, uint32_t* status2) {
  CofsVolume* v = VolumeOf(h);
  uint64_t status1 = v->saved.GetStatus(h, status2);
  if (v->store.IsDirty() || PendingRunLists(v)) *status2 |= s2::FLUSHNEEDED;
  *status2 |= kVolumeBits | s2::KNOWNCAPACITY;
  if (v->journal.full()) *status2 |= s2::MEDIAFULL;
  if (v->journal.read_only()) *status2 |= s2::READONLY;
  if ((status1 & (s1::SESSIONS | s1::SESSIONOPEN)) == (s1::SESSIONS | s1::SESSIONOPEN))
    *status2 |= s2::SESSIONCLOSABLE;
  return status1;
}

// A full checkpoint, the open block written out and the container committed; then the lower
// volume's rewind.
bool RewindVolume(CofsVolume* v) {
  bool ok = true;
  {
    std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
    if (!StorePendingRunLists(v)) ok = false;
    if (v->journal.MayBeWritten())
      ok = CommitVolume(v, true) && v->store.DirtyCount() == 0 && ok;
    v->journal.CloseOpenBlock();
  }
  host::StatusChange(v->drive);
  v->journal.CommitContainer();
  return ok && v->saved.Rewind(v->drive);
}

bool CofsRewind(DriveHandle h) { return RewindVolume(VolumeOf(h)); }

bool CofsFlush(DriveHandle h) {
  CofsVolume* v = VolumeOf(h);
  bool ok;
  {
    std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
    bool stored = StorePendingRunLists(v);
    ok = v->journal.full() ? RewindVolume(v) : CommitVolume(v, false);
    ok = ok && stored;
    v->journal.CloseOpenBlock();
    host::StatusChange(h);
  }
  return ok && v->saved.Flush(h);
}

bool CofsUtility(DriveHandle h, int32_t type, uint32_t flags, const char* text) {
  CofsVolume* v = VolumeOf(h);
  if (type == host::OP_PREPAREFORWRITES) {
    std::lock_guard<udf::RecursiveLock> tree(v->tree.lock());
    return PrepareForWrites(v, false);
  }
  return v->saved.Utility ? v->saved.Utility(h, type, flags, text) : false;
}

void CofsMountAbort(DriveHandle h) {
  CofsVolume* v = VolumeOf(h);
  v->abort = true;
  v->journal.RequestAbort();
  if (v->saved.Abort) v->saved.Abort(h);
}

bool CofsMountProgress(DriveHandle h, host::DriveProgress* progress) {
  CofsVolume* v = VolumeOf(h);
  if (v->replay_progress == 0) return v->saved.GetProgress ? v->saved.GetProgress(h, progress) : false;
  uint32_t blocks = v->journal.end_of_log() - 1;
  progress->words[2] = blocks;
  progress->words[3] = blocks - std::min(blocks, v->replay_progress);
  return true;
}

void CofsUnmount(DriveHandle h, uint32_t flags);

// The slots a mounted volume serves; each saved entry goes back at unmount.
void InstallVolumeSlots(DriveHandle h) {
  h->GetStatus = CofsGetStatus;
  h->Unmount = CofsUnmount;
  h->Flush = CofsFlush;
  h->Rewind = CofsRewind;
  h->Utility = CofsUtility;
  InstallFileHandlers(h);
}

void DestroyVolume(DriveHandle h, CofsVolume* v) {
  host::SetFormatterSlotData(h, g_number, 0);
  delete v;
}

void CofsUnmount(DriveHandle h, uint32_t flags) {
  CofsVolume* v = VolumeOf(h);
  const host::DriveOpTable saved = v->saved;
  // Every slot the mount replaced gets its saved entry back (the others hold it still).
  host::RestoreVolumeSlots(h, saved);
  if (!(flags & kUnmountNoRewind) && !RewindVolume(v) && host::KeepVolumeAfterFailedUnmount(h)) {
    // The changes could not all be written: the volume stays, for the user to retry.
    InstallVolumeSlots(h);
    return;
  }
  // Runs whose last Close could not store them are lost with the volume: the user hears.
  if (PendingRunLists(v)) host::NotifyUser(h, host::WRITEBEHINDFAILURE);
  v->journal.Close();
  DestroyVolume(h, v);
  saved.Unmount(h, flags);
}

}  // namespace

// ------------------------------------------------------------------------------ the volume

CofsVolume::CofsVolume(host::DriveHandle d)
    : drive(d), store(OnStoreChange, this), tree(&store), journal(d) {
  udf::KeyTableInit(&open_files);
}

CofsVolume::~CofsVolume() {
  for (uint32_t i = 0; i < open_files.count; ++i)
    delete reinterpret_cast<OpenFileRecord*>(open_files.entries[i].value);
  udf::KeyTableDestroy(&open_files);
  udf::Free(reserve);
  journal.Close();
  if (slot_word) platform::Addresses().Unregister(slot_word);
}

bool CofsVolume::Valid() const { return tree.Valid() && journal.Valid(); }

OpenFileRecord* CofsVolume::FindOpen(uint32_t id) const {
  uint64_t value = 0;
  if (!udf::KeyTableLookup(&open_files, id, &value)) return nullptr;
  return reinterpret_cast<OpenFileRecord*>(value);
}

CofsVolume* VolumeOf(host::DriveHandle drive) {
  uint32_t word = host::GetFormatterSlotData(drive, g_number);
  if (word == 0) return nullptr;
  return static_cast<CofsVolume*>(platform::Addresses().Resolve(word, 0, sizeof(CofsVolume)));
}

// ------------------------------------------------------------------------------ mount

int32_t CofsMount(DriveHandle h, const char*, const char16_t* label, uint32_t* flags, uint32_t,
                  const void*) {
  uint32_t status2 = 0;
  uint64_t status1 = h->GetStatus(h, &status2);
  if (host::GetFormatterSlotData(h, g_number) != 0 || (*flags & opf::OPF_NOFILTERS) ||
      !(status2 & s2::RECOGNIZED) || (status2 & s2::SOFTCOMP) || (status1 & s1::HARDCOMP) ||
      (*flags & (opf::OPF_FORMAT | opf::OPF_FULL)))
    return host::MOUNT_NOT_MINE;

  auto* v = new (std::nothrow) CofsVolume(h);
  if (v != nullptr && v->Valid()) v->slot_word = platform::Addresses().Register(v, sizeof(CofsVolume));
  if (v == nullptr || v->slot_word == 0) {
    delete v;
    host::ReportException(host::OPR_NO_RESOURCES);
    return host::MOUNT_FAILED;
  }
  host::SetFormatterSlotData(h, g_number, v->slot_word);
  // While the mount runs, an abort and the progress reach the volume.
  v->saved.Abort = h->Abort;
  v->saved.GetProgress = h->GetProgress;
  h->Abort = CofsMountAbort;
  h->GetProgress = CofsMountProgress;
  v->abort = false;
  v->replay_progress = 0;

  bool not_mine = true;
  bool ok = OpenAndReplay(v, &not_mine);
  if (*flags & opf::OPF_FILTERCOMP) {
    *flags &= ~uint32_t{opf::OPF_FILTERCOMP};
    // A container is made only where there is no file of its name: an existing one, container
    // or not, is never deleted by a mount.
    if (!ok && not_mine && !v->abort && !v->journal.store().file_present())
      ok = CreateContainer(v, label, &not_mine);
  }
  h->Abort = v->saved.Abort;
  h->GetProgress = v->saved.GetProgress;

  if (!ok) {
    v->journal.Close();
    DestroyVolume(h, v);
    return not_mine ? host::MOUNT_NOT_MINE : host::MOUNT_FAILED;
  }
  v->saved = *h;
  InstallVolumeSlots(h);
  v->last_timed_ms = host::rt::GetTimer();
  EstimateCheckpointSpace(v, nullptr, 0);
  return host::MOUNT_DONE;
}

bool FormatterStartup() {
  g_number = host::RegisterFormatter(&g_record);
  return g_number != 0;
}

void FormatterShutdown() {}

int32_t RegistrationNumber() { return g_number; }

host::FormatterRecord& CofsFormatterRecord() { return g_record; }

}  // namespace cofs
