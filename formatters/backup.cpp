// The backup formatter: mount with recognition, the placeholder file's slots, the refusals, and
// detach.
#include "formatters/backup.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "formatters/backup_headers.h"
#include "host/codes.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/names.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "platform/core/handles.h"

namespace formatters {
namespace {

using host::DriveHandle;
using host::DriveOpTable;
using host::FileId;
using host::FileInfo;
using host::PathComponents;
using io::BLOCKIO_BUFFER;
using io::BlockIoHandle;
using io::BlockIoInterface;
namespace s1 = host::status1;
namespace s2 = host::status2;

// The per-drive object, kept as the drive property "DOFS info" (its address handle).
struct BackupDrive {
  // One object lives from BackupMount to BackupUnmount, or until a failed mount gives it up.
  DriveHandle drive = nullptr;
  const BlockIoInterface* io = nullptr;
  // Opened by BackupMount and closed by FreeObject; null when the open failed.
  BlockIoHandle session = nullptr;
  // The value stored in the drive property. It stays 0 until the object is registered, which
  // FreeObject and the mount's failure test rely on.
  platform::AddrHandle self = 0;
  // The lower entries of the slots this formatter serves.
  decltype(DriveOpTable::GetStatus) GetStatus = nullptr;
  // GetStatus and Unmount are called from here; the remaining entries are kept just to be put back
  // on unmount. A new slot needs a field here, a save and a replacement in InstallSlots, and a
  // line in BackupUnmount.
  decltype(DriveOpTable::Unmount) Unmount = nullptr;
  decltype(DriveOpTable::Open) Open = nullptr;
  decltype(DriveOpTable::Create) Create = nullptr;
  decltype(DriveOpTable::Delete) Delete = nullptr;
  decltype(DriveOpTable::Rename) Rename = nullptr;
  decltype(DriveOpTable::CreateDir) CreateDir = nullptr;
  decltype(DriveOpTable::DeleteDir) DeleteDir = nullptr;
  decltype(DriveOpTable::Exists) Exists = nullptr;
  decltype(DriveOpTable::GetAttribs) GetAttribs = nullptr;
  decltype(DriveOpTable::SetAttribs) SetAttribs = nullptr;
  decltype(DriveOpTable::InitFind) InitFind = nullptr;
  decltype(DriveOpTable::FindNext) FindNext = nullptr;
  decltype(DriveOpTable::GetMediaInfo) GetMediaInfo = nullptr;
  decltype(DriveOpTable::SetMediaInfo) SetMediaInfo = nullptr;
  // Both values are filled by Recognise and do not change afterwards.
  uint32_t volume_id = 0;
  uint32_t backup_time = 0;
  std::atomic<bool> refusal_noted{false};
};

// Goes from the drive to its object through the property's handle, and gives null when the
// property is not set. The slot functions use the result unchecked: they are installed after the
// property is set and removed before it is cleared.
BackupDrive* Find(DriveHandle drive) {
  uint32_t handle = host::GetDriveProperty(drive, kBackupProperty);
  if (handle == 0) return nullptr;
  return static_cast<BackupDrive*>(platform::Addresses().Resolve(handle, 0, sizeof(BackupDrive)));
}

// ---- the slots of the mounted drive

uint64_t BackupGetStatus(DriveHandle drive, uint32_t* status2) {
  BackupDrive* d = Find(drive);
  // The lower entry runs first because it fills *status2; the bits added afterwards would
  // otherwise be overwritten. RECOGNIZED also makes a later BackupMount decline the drive. The
  // pointer must not be null.
  uint64_t status1 = d->GetStatus(drive, status2);
  *status2 |= s2::ATTACHED | s2::RECOGNIZED;
  return status1;
}

// The placeholder file: a path of one component naming it by its long or its short name.
bool IsBackupFile(PathComponents path) {
  // A path is a list of components ended by a null. The second entry is read after the first is
  // known to exist, so an empty path is not read past its end.
  if (path == nullptr || path[0] == nullptr || path[1] != nullptr) return false;
  // CompareNames gives nonzero for a match, unlike strcmp.
  return host::CompareNames(path[0], kBackupFileName) != 0 ||
         host::CompareNames(path[0], kBackupShortName) != 0;
}

// The root is a list without components; a null path is not taken for it.
bool IsRoot(PathComponents path) { return path != nullptr && path[0] == nullptr; }

bool BackupExists(DriveHandle, PathComponents path) { return IsBackupFile(path); }

// The entry of the placeholder file as a listing and the attribute query give it.
void DescribeFile(const BackupDrive* d, char16_t* long_name, uint32_t long_name_bytes,
                  char16_t* short_name, FileInfo* info) {
  constexpr size_t kLongChars = std::size(kBackupFileName);  // with the terminator
  // The size is in bytes, not characters. A buffer too small for the whole name with its
  // terminator gets an empty string instead of a cut name, and one smaller than a single character
  // is left alone.
  if (long_name != nullptr && long_name_bytes >= sizeof(char16_t)) {
    if (long_name_bytes / sizeof(char16_t) >= kLongChars) {
      std::copy_n(kBackupFileName, kLongChars, long_name);
    } else {
      long_name[0] = 0;
    }
  }
  // No size comes with this buffer, so the caller must have room for the whole short name and its
  // terminator.
  if (short_name != nullptr) std::copy_n(kBackupShortName, std::size(kBackupShortName), short_name);
  if (info != nullptr) {
    info->attributes = 0;
    // The file has no times of its own: both are the backup time found at recognition, and its
    // size is reported as zero.
    info->time_a = info->time_b = d->backup_time;
    info->size = 0;
  }
}

bool BackupGetAttribs(DriveHandle drive, PathComponents path, char16_t* long_name,
                      uint32_t long_name_bytes, char16_t* short_name, FileInfo* info) {
  if (!IsBackupFile(path)) return false;
  DescribeFile(Find(drive), long_name, long_name_bytes, short_name, info);
  return true;
}

bool BackupInitFind(DriveHandle, PathComponents dir, uint32_t* dir_id, uint32_t* cursor) {
  // The placeholder is the sole entry of the root, so there is no other directory to list.
  if (!IsRoot(dir)) return false;
  *dir_id = 0;
  *cursor = 0;
  return true;
}

bool BackupFindNext(DriveHandle drive, uint32_t dir_id, uint32_t* cursor, char16_t* long_name,
                    uint32_t long_name_bytes, char16_t* short_name, FileInfo* info) {
  // The cursor is the whole state of a listing: at 0 the entry is given and the cursor becomes 1,
  // and the next call finds 1 and reports the end.
  if (dir_id != 0 || *cursor != 0) return false;
  DescribeFile(Find(drive), long_name, long_name_bytes, short_name, info);
  *cursor = 1;
  return true;
}

void BackupGetMediaInfo(DriveHandle drive, uint32_t* serial, char16_t* label, uint32_t label_chars,
                        char* format_name, uint32_t format_size) {
  BackupDrive* d = Find(drive);
  if (serial != nullptr) *serial = d->volume_id;
  if (format_name != nullptr && format_size != 0) {
    constexpr char kFormat[] = "MTF";
    // Leaves room for the terminator and cuts a name that does not fit: a format_size of 3 copies
    // 2 characters and gives "MT", while 4 or more gives "MTF".
    const size_t n = std::min<size_t>(format_size - 1, sizeof kFormat - 1);
    std::copy_n(kFormat, n, format_name);
    format_name[n] = 0;
  }
  if (label != nullptr && label_chars != 0) {
    // The label starts empty so that a host without the LoadLabelString binding still gets a valid
    // string.
    label[0] = 0;
    const host::HostBindings& b = host::Host().bindings;
    if (b.LoadLabelString != nullptr && !b.LoadLabelString(kBackupLabelId, label, label_chars))
      label[0] = 0;
    // Ends the string even if the loader filled the buffer to its last character.
    label[label_chars - 1] = 0;
  }
}

// Every change to the drive is refused; the first attempt of a mount tells the user. While the
// drive's mount runs, the calls come from the formatters offered the drive after this one (the
// compression formatter looks for its container file): no user tried to write, so nobody is told.
void Refuse(DriveHandle drive) {
  BackupDrive* d = Find(drive);
  // Leaves before refusal_noted is touched, so calls during the mount do not use up the one notice
  // meant for the user.
  if (host::RecordFromHandle(drive)->mount_running) return;
  // The exchange reads and sets the flag in one step, so of several threads refused at once
  // exactly one sends the notice.
  if (!d->refusal_noted.exchange(true)) host::NotifyUser(drive, host::control::BADWRITEATTEMPT);
}

// The refusing slots differ in signature and failure value alone: 0 as the file id here and in
// RefuseCreate, false in the others.
FileId RefuseOpen(DriveHandle drive, PathComponents) {
  Refuse(drive);
  return 0;
}
FileId RefuseCreate(DriveHandle drive, PathComponents, uint32_t) {
  Refuse(drive);
  return 0;
}
bool RefuseDelete(DriveHandle drive, PathComponents, uint32_t) {
  Refuse(drive);
  return false;
}
bool RefuseRename(DriveHandle drive, PathComponents, PathComponents) {
  Refuse(drive);
  return false;
}
bool RefuseCreateDir(DriveHandle drive, PathComponents, uint32_t) {
  Refuse(drive);
  return false;
}
bool RefuseDeleteDir(DriveHandle drive, PathComponents) {
  Refuse(drive);
  return false;
}
bool RefuseSetAttribs(DriveHandle drive, PathComponents, uint32_t, uint8_t) {
  Refuse(drive);
  return false;
}
bool RefuseSetMediaInfo(DriveHandle drive, const char16_t*) {
  Refuse(drive);
  return false;
}

// Also takes a half-built object: the session and the registration are undone just when they
// exist. If the drive property was set, the caller clears it first, so that Find cannot reach a
// freed object.
void FreeObject(BackupDrive* d) {
  if (d->session) d->io->Close(d->session);
  if (d->self) platform::Addresses().Unregister(d->self);
  delete d;
}

void BackupUnmount(DriveHandle drive, uint32_t flags) {
  BackupDrive* d = Find(drive);
  // The slots are put back without looking at their present contents, so whatever was installed
  // over them must already have been taken out.
  drive->GetStatus = d->GetStatus;
  drive->Unmount = d->Unmount;
  drive->Open = d->Open;
  drive->Create = d->Create;
  drive->Delete = d->Delete;
  drive->Rename = d->Rename;
  drive->CreateDir = d->CreateDir;
  drive->DeleteDir = d->DeleteDir;
  drive->Exists = d->Exists;
  drive->GetAttribs = d->GetAttribs;
  drive->SetAttribs = d->SetAttribs;
  drive->InitFind = d->InitFind;
  drive->FindNext = d->FindNext;
  drive->GetMediaInfo = d->GetMediaInfo;
  drive->SetMediaInfo = d->SetMediaInfo;
  // Copied out because FreeObject deletes d before the lower unmount is called.
  auto restored = d->Unmount;
  host::SetDriveProperty(drive, kBackupProperty, 0);
  FreeObject(d);
  // Runs last, when the drive's table and property no longer refer to this formatter.
  restored(drive, flags);
}

void InstallSlots(DriveHandle drive, BackupDrive* d) {
  // All entries are saved before the first is replaced; saving afterwards would store this
  // formatter's own functions, and BackupGetStatus would then call itself.
  d->GetStatus = drive->GetStatus;
  d->Unmount = drive->Unmount;
  d->Open = drive->Open;
  d->Create = drive->Create;
  d->Delete = drive->Delete;
  d->Rename = drive->Rename;
  d->CreateDir = drive->CreateDir;
  d->DeleteDir = drive->DeleteDir;
  d->Exists = drive->Exists;
  d->GetAttribs = drive->GetAttribs;
  d->SetAttribs = drive->SetAttribs;
  d->InitFind = drive->InitFind;
  d->FindNext = drive->FindNext;
  d->GetMediaInfo = drive->GetMediaInfo;
  d->SetMediaInfo = drive->SetMediaInfo;
  drive->GetStatus = BackupGetStatus;
  drive->Unmount = BackupUnmount;
  drive->Open = RefuseOpen;
  drive->Create = RefuseCreate;
  drive->Delete = RefuseDelete;
  drive->Rename = RefuseRename;
  drive->CreateDir = RefuseCreateDir;
  drive->DeleteDir = RefuseDeleteDir;
  drive->Exists = BackupExists;
  drive->GetAttribs = BackupGetAttribs;
  drive->SetAttribs = RefuseSetAttribs;
  drive->InitFind = BackupInitFind;
  drive->FindNext = BackupFindNext;
  drive->GetMediaInfo = BackupGetMediaInfo;
  drive->SetMediaInfo = RefuseSetMediaInfo;
}

// ---- recognition

// One read of the block I/O layer: the bytes it handed over, released at the end of the scope.
class ReadRun {
 public:
  // The object d must outlive the run, because the destructor releases the buffer through it.
  ReadRun(BackupDrive* d, uint32_t partition, uint32_t block, uint32_t packets, uint32_t block_size)
      : d_(d) {
    void* data = nullptr;
    // The request is made in packets but the answer is counted in blocks; blocks_ holds what was
    // delivered, which the callers compare with what they need.
    buffer_ = d->io->ReadBuffer(d->session, partition, block, packets, &data, &blocks_);
    // A buffer without data leaves ok() false, but it is still released by the destructor.
    if (buffer_ != nullptr && data != nullptr) {
      data_ = static_cast<const uint8_t*>(data);
      // Widened before the multiplication, so the product is computed in size_t and not in 32
      // bits.
      bytes_ = size_t{blocks_} * block_size;
    }
  }
  ~ReadRun() {
    if (buffer_ != nullptr) d_->io->ReleaseReadBuffer(d_->session, buffer_);
  }
  // A copy would release the same buffer a second time.
  ReadRun(const ReadRun&) = delete;
  ReadRun& operator=(const ReadRun&) = delete;

  bool ok() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  uint32_t blocks() const { return blocks_; }
  // The bytes read; never more than `limit`.
  size_t bytes(size_t limit) const { return std::min(bytes_, limit); }

 private:
  BackupDrive* d_;
  BLOCKIO_BUFFER buffer_ = nullptr;
  const uint8_t* data_ = nullptr;
  uint32_t blocks_ = 0;
  size_t bytes_ = 0;
};

// Everything starts at zero, so a field that GetGeometry leaves untouched reads as absent.
struct Geometry {
  uint32_t block_size = 0, frame_address_increment = 0, frame_blocks = 0, track_frames = 0;
  uint32_t format_code = 0, volume_table_address = 0, media_id = 0;
};

// The volume table of a QIC-113 medium: the run behind the last filemark of partition 1.
bool FindQicVolumeTable(BackupDrive* d, const Geometry& g) {
  constexpr uint32_t kToEnd = 0x10, kBackwards = 0xFFFFFFFF;
  // Becomes 0 when the block size is unknown or larger than the table, and both cases are turned
  // down on the next line.
  const uint32_t wanted = g.block_size == 0 ? 0 : kBackupTableBytes / g.block_size;
  if (wanted == 0 || g.frame_blocks == 0) return false;
  if (d->io->PrepareMedia(d->session, kToEnd) == 0) return false;
  uint32_t end = 0, mark = 0;
  if (d->io->GetAppendAddress(d->session, 1, &end, nullptr) == 0) return false;
  // Searches backwards from the append address, so the first mark met is the last one written.
  if (d->io->FindFilemark(d->session, 1, end, kBackwards, &mark) == 0) return false;
  // Rounds up to whole frames: 64 wanted blocks with 29 in a frame make (64 + 28) / 29 = 3
  // packets.
  const uint32_t packets = (wanted + g.frame_blocks - 1) / g.frame_blocks;
  ReadRun run(d, 1, mark, packets, g.block_size);
  if (!run.ok() || run.blocks() < wanted) return false;
  // Whole frames can bring more than was asked for, so the count is limited to the wanted blocks;
  // in the example above, 64 of 87.
  return CountVolumeEntries(run.data(), run.bytes(size_t{wanted} * g.block_size)) > 0;
}

// Append-only media are judged by the header at their start block, others with a format code by
// the volume table at the address in the geometry. Anything else is declined. The object keeps the
// id and time that the slots report later.
bool Recognise(BackupDrive* d, uint64_t status1) {
  Geometry g;
  d->io->GetGeometry(d->drive, &g.block_size, &g.frame_address_increment, &g.frame_blocks,
                     &g.track_frames, &g.format_code, &g.volume_table_address, &g.media_id);
  if (g.block_size == 0) return false;
  if (status1 & s1::APPENDONLY) {
    uint32_t start = 0;
    if (d->io->GetStartBlock(d->session, 0, &start) == 0) return false;
    BackupHeader header;
    {
      // The inner scope releases this buffer before FindQicVolumeTable reads again; the parsed
      // header is a separate object and stays usable.
      ReadRun run(d, 0, start, 1, g.block_size);
      if (!run.ok()) return false;
      header = ParseBackupHeader(run.data(), run.bytes(SIZE_MAX));
    }
    if (header.form == BackupForm::kNone) return false;
    // A header of the tape form is enough by itself; the other forms count as a backup only if a
    // volume table with at least one entry is found too.
    if (header.form != BackupForm::kTape && !FindQicVolumeTable(d, g)) return false;
    d->volume_id = header.volume_id;
    d->backup_time = header.backup_time;
    return true;
  }
  if (g.format_code != 0) {
    // There is no header to read on this path, so the media id serves as both the serial and the
    // time. Setting them before the checks does no harm, since a failed recognition discards the
    // object.
    d->volume_id = d->backup_time = g.media_id;
    constexpr uint32_t kSegmentBlocks = 29;
    if (g.block_size != 1024 || g.frame_blocks != kSegmentBlocks ||
        !(status1 & s1::VARIABLEFRAMESIZE))
      return false;
    ReadRun run(d, 0, g.volume_table_address, 1, g.block_size);
    return run.ok() && CountVolumeEntries(run.data(), run.bytes(SIZE_MAX)) > 0;
  }
  return false;
}

// Registered by address, so it has static lifetime; both registration functions and
// BackupFormatterRecord refer to this one record.
host::FormatterRecord g_record = {
    host::kFormatterRecordVersion, nullptr, BackupMount, 0, nullptr, nullptr,
    kBackupPriority, nullptr, "dofs", nullptr, nullptr,
};

}  // namespace

int32_t BackupMount(DriveHandle drive, const char* format_name, const char16_t*, uint32_t*,
                    uint32_t, const void*) {
  // The property is present while this formatter is mounted, so a second mount of the same drive
  // is declined.
  if (host::GetDriveProperty(drive, kBackupProperty) != 0) return host::MOUNT_NOT_MINE;
  const BlockIoInterface* io = io::FindBlockIo(drive);
  if (io == nullptr) return host::MOUNT_NOT_MINE;
  uint32_t status2 = 0;
  const uint64_t status1 = drive->GetStatus(drive, &status2);
  constexpr uint64_t kNeeded = s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED;
  // A caller that names any format is declined too: this formatter mounts by recognition alone.
  // The mask comparison demands all three status bits, not just one of them.
  if ((status2 & s2::RECOGNIZED) || (format_name != nullptr && format_name[0] != 0) ||
      (status1 & kNeeded) != kNeeded)
    return host::MOUNT_NOT_MINE;

  auto* d = new (std::nothrow) BackupDrive;
  if (d != nullptr) {
    d->drive = drive;
    d->io = io;
    d->session = io->Open(drive);
    // Registration is skipped when the session could not be opened, so self stays 0 and the one
    // test below covers a failed allocation, open and registration.
    if (d->session != nullptr) d->self = platform::Addresses().Register(d, sizeof(BackupDrive));
  }
  // The property is tried last, so when this test fails it was not set and needs no clearing
  // before the object is freed.
  if (d == nullptr || d->self == 0 || !host::SetDriveProperty(drive, kBackupProperty, d->self)) {
    if (d) FreeObject(d);
    host::ReportException(2);
    return host::MOUNT_FAILED;
  }
  if (!Recognise(d, status1)) {
    // No slot has been replaced yet, so clearing the property and freeing the object leaves the
    // drive as it was for the next formatter.
    host::SetDriveProperty(drive, kBackupProperty, 0);
    FreeObject(d);
    return host::MOUNT_NOT_MINE;
  }
  InstallSlots(drive, d);
  // Sent after the slots are in place, so a host that queries the drive in response gets this
  // formatter's answers.
  host::NotifyUser(drive, host::control::BACKUPMEDIA);
  return host::MOUNT_DONE;
}

host::FormatterRecord& BackupFormatterRecord() { return g_record; }

void BackupFormatterStartup() { host::RegisterFormatter(&g_record); }

platform::nt::NTSTATUS BackupDriverEntry(platform::nt::DriverObject*, const std::string&) {
  host::rt::SystemContext context;
  // RegisterFormatter gives nonzero for success, which is translated here into a driver status;
  // BackupFormatterStartup ignores the result.
  return host::RegisterFormatter(&g_record) != 0 ? platform::nt::STATUS_SUCCESS
                                                 : platform::nt::STATUS_UNSUCCESSFUL;
}

}  // namespace formatters
