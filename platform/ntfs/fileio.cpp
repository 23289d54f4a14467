// The I/O manager's file requests: one IRP per call, sent to where the file object's requests
// go, waited for when the file system left it pending.
#include "platform/ntfs/fileio.h"

#include <mutex>

#include "platform/core/bytes.h"
#include "platform/ntfs/filelock.h"
#include "platform/ntfs/notify.h"

namespace platform::nt {
namespace {

// One call's request together with the event and status block its IRP points at. It lives on the
// caller's stack, so the function that built it must not return before the IRP has completed; Send
// does that waiting.
struct Request {
  Irp* irp = nullptr;
  IoStackLocation* sl = nullptr;
  KEvent event;
  IoStatusBlock answer;
};

// Builds the request on `file`; null when the file object is not open.
bool Build(Request* r, FileObject* file, uint8_t major, uint8_t minor, void* buffer,
           uint32_t length) {
  // Refused before anything is allocated, so a failed Build leaves nothing to free and the caller
  // only has to answer with Invalid.
  if (!file || !file->created) return false;
  DeviceObject* target = IoGetRelatedDeviceObject(file);
  r->irp = IoAllocateIrp(target->StackSize);
  r->irp->io_manager_owned = true;
  // Send depends on these two: it waits on the event and then reads the final status and byte
  // count from answer.
  r->irp->UserEvent = &r->event;
  r->irp->UserIosb = &r->answer;
  r->irp->RequestorMode = UserMode;
  r->irp->OriginalFileObject = file;
  // Both fields point at the caller's own memory; no copy is made here. Reads, writes and
  // directory queries clear SystemBuffer again after Build, which leaves them UserBuffer alone.
  r->irp->UserBuffer = buffer;
  r->irp->SystemBuffer = buffer;
  r->irp->user_buffer_length = length;
  // The next location becomes the target driver's current one when the IRP is sent, so the callers
  // fill in their parameters through sl between Build and Send.
  r->sl = IoGetNextIrpStackLocation(r->irp);
  r->sl->MajorFunction = major;
  r->sl->MinorFunction = minor;
  r->sl->FileObject = file;
  return true;
}

// Sends a built request and returns its final status, blocking if it has to. The whole answer goes
// to iosb when the caller gave one, on failure as well as success.
NTSTATUS Send(Request* r, FileObject* file, IoStatusBlock* iosb) {
  // Holds the file object through the driver call and the wait, so it is still there whatever the
  // completion releases.
  ObReferenceObject(file);
  NTSTATUS status = IoCallDriver(IoGetRelatedDeviceObject(file), r->irp);
  // The event is tested as well as the status, because returning while the IRP is still in use
  // would leave it pointing at a dead event and answer on the stack.
  if (status == STATUS_PENDING || !r->event.ReadState()) {
    KeWaitForSingleObject(&r->event);
    // STATUS_PENDING is no result for the caller; the status the request completed with takes its
    // place.
    status = r->answer.Status;
  }
  ObDereferenceObject(file);
  if (iosb) *iosb = r->answer;
  return status;
}

void FreeMdls(Mdl* chain) {
  while (chain != nullptr) {
    // The link has to be read before the descriptor is freed. A null chain does nothing.
    Mdl* next = chain->Next;
    IoFreeMdl(chain);
    chain = next;
  }
}

// The answer when Build refuses a file object: the status block and the return value carry the
// same status, and the byte count is zero.
NTSTATUS Invalid(IoStatusBlock* iosb) {
  if (iosb) *iosb = {STATUS_INVALID_HANDLE, 0};
  return STATUS_INVALID_HANDLE;
}

// The fast I/O table of the file system a file object's requests go to, or null.
FastIoDispatch* FastIoOf(FileObject* file, DeviceObject** device) {
  *device = IoGetRelatedDeviceObject(file);
  return *device != nullptr && (*device)->DriverObject != nullptr
             ? (*device)->DriverObject->FastIoDispatch
             : nullptr;
}

// Runs a fast I/O entry on a synchronous open file; false when there is none or it declines
// (the caller then sends the request).
template <class Entry>
bool TryFast(FileObject* file, IoStatusBlock* iosb, NTSTATUS* status, Entry entry) {
  // Fast I/O is tried only on synchronous file objects; others go straight to a request, as do
  // those that are null or not open, which Build then refuses.
  if (!file || !file->created || !(file->Flags & FO_SYNCHRONOUS_IO)) return false;
  DeviceObject* device;
  FastIoDispatch* fast = FastIoOf(file, &device);
  if (fast == nullptr) return false;
  // The entry writes into a local block, so one that declines leaves the caller's iosb untouched
  // for the request that follows.
  IoStatusBlock answer;
  ObReferenceObject(file);
  bool done = entry(fast, device, &answer);
  ObDereferenceObject(file);
  if (!done) return false;
  if (iosb) *iosb = answer;
  *status = answer.Status;
  // True means the entry dealt with the call, not that it succeeded: a fast read at the end of the
  // file returns true with STATUS_END_OF_FILE, and no request is sent.
  return true;
}

NTSTATUS Transfer(uint8_t major, FileObject* file, void* buffer, uint32_t length,
                  const int64_t* offset, uint32_t key, IoStatusBlock* iosb) {
  // Reads and writes share this path and differ by the major function. The fast entry is tried
  // first; a request is built only when it declines.
  NTSTATUS fast_status;
  if (TryFast(file, iosb, &fast_status,
              [&](FastIoDispatch* fast, DeviceObject* device, IoStatusBlock* answer) {
                auto entry = major == IRP_MJ_READ ? fast->FastIoRead : fast->FastIoWrite;
                // Without an offset the transfer starts at the file object's current position. The
                // entry gets the address of a local copy, so the caller's value stays as it was.
                int64_t at = offset ? *offset : file->CurrentByteOffset;
                return entry != nullptr &&
                       entry(file, &at, length, true, key, buffer, answer, device);
              })) {
    return fast_status;
  }
  Request r;
  if (!Build(&r, file, major, IRP_MN_NORMAL, buffer, length)) return Invalid(iosb);
  if (major == IRP_MJ_READ) r.irp->Flags |= IRP_INPUT_OPERATION;
  // Build pointed SystemBuffer at the caller's memory; with it cleared, the data is reached
  // through UserBuffer.
  r.irp->SystemBuffer = nullptr;
  // Writes fill the Read parameters too, so a driver finds length, key and offset in the same
  // place for both major functions.
  r.sl->Parameters.Read.Length = length;
  r.sl->Parameters.Read.Key = key;
  r.sl->Parameters.Read.ByteOffset = offset ? *offset : file->CurrentByteOffset;
  return Send(&r, file, iosb);
}

}  // namespace

NTSTATUS IoReadFile(FileObject* file, void* buffer, uint32_t length, const int64_t* offset,
                    uint32_t key, IoStatusBlock* iosb) {
  return Transfer(IRP_MJ_READ, file, buffer, length, offset, key, iosb);
}

NTSTATUS IoWriteFile(FileObject* file, const void* buffer, uint32_t length,
                     const int64_t* offset, uint32_t key, IoStatusBlock* iosb) {
  // The cast lets a write use the shared path, whose buffer is not const because a read fills it.
  return Transfer(IRP_MJ_WRITE, file, const_cast<void*>(buffer), length, offset, key, iosb);
}

NTSTATUS IoFlushBuffersFile(FileObject* file, IoStatusBlock* iosb) {
  Request r;
  // A flush carries no buffer and no parameters and has no fast attempt here.
  if (!Build(&r, file, IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0)) return Invalid(iosb);
  return Send(&r, file, iosb);
}

NTSTATUS IoQueryInformationFile(FileObject* file, void* buffer, uint32_t length,
                                uint32_t information_class, IoStatusBlock* iosb) {
  NTSTATUS fast_status;
  if (TryFast(file, iosb, &fast_status,
              [&](FastIoDispatch* fast, DeviceObject* device, IoStatusBlock* answer) {
                // The fast entries are not told the buffer's length, so each class is paired here
                // with its smallest valid length. A shorter buffer, or another class, selects no
                // entry and goes as a request, where the file system sees the length.
                auto entry = information_class == FileBasicInformation &&
                                     length >= kBasicInformationSize
                                 ? fast->FastIoQueryBasicInfo
                             : information_class == FileStandardInformation &&
                                     length >= kStandardInformationSize
                                 ? fast->FastIoQueryStandardInfo
                             : information_class == FileNetworkOpenInformation &&
                                     length >= kNetworkOpenInformationSize
                                 ? fast->FastIoQueryNetworkOpenInfo
                                 : nullptr;
                return entry != nullptr && entry(file, true, buffer, answer, device);
              })) {
    return fast_status;
  }
  Request r;
  if (!Build(&r, file, IRP_MJ_QUERY_INFORMATION, 0, buffer, length)) return Invalid(iosb);
  r.irp->Flags |= IRP_INPUT_OPERATION;
  r.sl->Parameters.QueryFile.Length = length;
  r.sl->Parameters.QueryFile.FileInformationClass = information_class;
  return Send(&r, file, iosb);
}

NTSTATUS IoSetInformationFile(FileObject* file, const void* buffer, uint32_t length,
                              uint32_t information_class, IoStatusBlock* iosb) {
  Request r;
  if (!Build(&r, file, IRP_MJ_SET_INFORMATION, 0, const_cast<void*>(buffer), length))
    return Invalid(iosb);
  r.sl->Parameters.SetFile.Length = length;
  r.sl->Parameters.SetFile.FileInformationClass = information_class;
  r.sl->Parameters.SetFile.FileObject = nullptr;
  // The replace flag is the first byte of the rename record. The class and length tests come
  // first, so the byte is read only from a buffer long enough for the header; for other classes
  // the flag is false.
  r.sl->Parameters.SetFile.ReplaceIfExists =
      information_class == FileRenameInformation && length >= kRenameInformationHeader &&
      Get8(buffer, 0) != 0;
  r.sl->Parameters.SetFile.AdvanceOnly = false;
  return Send(&r, file, iosb);
}

NTSTATUS IoQueryDirectoryFile(FileObject* file, void* buffer, uint32_t length,
                              uint32_t information_class, bool return_single_entry,
                              const std::u16string* expression, bool restart_scan,
                              const uint32_t* file_index, IoStatusBlock* iosb) {
  Request r;
  if (!Build(&r, file, IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY, buffer, length))
    return Invalid(iosb);
  r.irp->Flags |= IRP_INPUT_OPERATION;
  r.irp->SystemBuffer = nullptr;
  // The scan options travel as flag bits in the stack location, not as parameters.
  r.sl->Flags = static_cast<uint8_t>((return_single_entry ? SL_RETURN_SINGLE_ENTRY : 0) |
                                     (restart_scan ? SL_RESTART_SCAN : 0) |
                                     (file_index ? SL_INDEX_SPECIFIED : 0));
  r.sl->Parameters.QueryDirectory.Length = length;
  // The pattern is passed by pointer, so the string must last until the request completes; Send
  // returns only after that.
  r.sl->Parameters.QueryDirectory.FileName = expression;
  r.sl->Parameters.QueryDirectory.FileInformationClass = information_class;
  // Zero also stands for no index given, so SL_INDEX_SPECIFIED is what tells a real index of 0
  // from none.
  r.sl->Parameters.QueryDirectory.FileIndex = file_index ? *file_index : 0;
  return Send(&r, file, iosb);
}

NTSTATUS IoNotifyChangeDirectoryFile(FileObject* file, void* buffer, uint32_t length,
                                     uint32_t completion_filter, bool watch_tree, KEvent* event,
                                     IoStatusBlock* iosb) {
  // Makes the same test as Build, which is not used here: a change notification may stay pending
  // long after this function returns, so its event and status block have to be the caller's and
  // not a Request on this stack.
  if (!file || !file->created) return Invalid(iosb);
  DeviceObject* target = IoGetRelatedDeviceObject(file);
  Irp* irp = IoAllocateIrp(target->StackSize);
  irp->io_manager_owned = true;
  // The caller must keep the event, the status block and the buffer alive until the request
  // completes.
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  irp->RequestorMode = UserMode;
  irp->OriginalFileObject = file;
  irp->UserBuffer = buffer;
  irp->SystemBuffer = buffer;
  irp->user_buffer_length = length;
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
  sl->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
  sl->Flags = watch_tree ? SL_WATCH_TREE : 0;
  sl->FileObject = file;
  sl->Parameters.NotifyDirectory.Length = length;
  sl->Parameters.NotifyDirectory.CompletionFilter = completion_filter;
  // Returned without waiting: on STATUS_PENDING the caller waits on its own event and then reads
  // its status block.
  return IoCallDriver(target, irp);
}

NTSTATUS IoQueryVolumeInformationFile(FileObject* file, void* buffer, uint32_t length,
                                      uint32_t information_class, IoStatusBlock* iosb) {
  Request r;
  if (!Build(&r, file, IRP_MJ_QUERY_VOLUME_INFORMATION, 0, buffer, length)) return Invalid(iosb);
  // Marks a request whose result flows back into the buffer; the set counterpart below leaves the
  // flag off.
  r.irp->Flags |= IRP_INPUT_OPERATION;
  r.sl->Parameters.QueryVolume.Length = length;
  r.sl->Parameters.QueryVolume.FsInformationClass = information_class;
  return Send(&r, file, iosb);
}

NTSTATUS IoSetVolumeInformationFile(FileObject* file, const void* buffer, uint32_t length,
                                    uint32_t information_class, IoStatusBlock* iosb) {
  Request r;
  if (!Build(&r, file, IRP_MJ_SET_VOLUME_INFORMATION, 0, const_cast<void*>(buffer), length))
    return Invalid(iosb);
  r.sl->Parameters.SetVolume.Length = length;
  r.sl->Parameters.SetVolume.FsInformationClass = information_class;
  return Send(&r, file, iosb);
}

NTSTATUS IoLockFile(FileObject* file, int64_t offset, int64_t length, uint32_t key,
                    bool fail_immediately, bool exclusive, IoStatusBlock* iosb) {
  // Set before either path is tried, so it stays set even when the lock is then refused.
  if (file) file->LockOperation = true;
  NTSTATUS fast_status;
  if (TryFast(file, iosb, &fast_status,
              [&](FastIoDispatch* fast, DeviceObject* device, IoStatusBlock* answer) {
                return fast->FastIoLock != nullptr &&
                       fast->FastIoLock(file, &offset, &length, key, fail_immediately,
                                        exclusive, answer, device);
              })) {
    return fast_status;
  }
  Request r;
  if (!Build(&r, file, IRP_MJ_LOCK_CONTROL, IRP_MN_LOCK, nullptr, 0)) return Invalid(iosb);
  // The fast entry takes these two choices as arguments; the request carries them as flag bits.
  r.sl->Flags = static_cast<uint8_t>((fail_immediately ? SL_FAIL_IMMEDIATELY : 0) |
                                     (exclusive ? SL_EXCLUSIVE_LOCK : 0));
  SetLockControlParameters(r.sl, {offset, length, key});
  return Send(&r, file, iosb);
}

NTSTATUS IoUnlockFile(FileObject* file, int64_t offset, int64_t length, uint32_t key,
                      IoStatusBlock* iosb) {
  NTSTATUS fast_status;
  if (TryFast(file, iosb, &fast_status,
              [&](FastIoDispatch* fast, DeviceObject* device, IoStatusBlock* answer) {
                return fast->FastIoUnlockSingle != nullptr &&
                       fast->FastIoUnlockSingle(file, &offset, &length, key, answer, device);
              })) {
    return fast_status;
  }
  Request r;
  if (!Build(&r, file, IRP_MJ_LOCK_CONTROL, IRP_MN_UNLOCK_SINGLE, nullptr, 0))
    return Invalid(iosb);
  // An unlock names its range and key only and has no flags to set.
  SetLockControlParameters(r.sl, {offset, length, key});
  return Send(&r, file, iosb);
}

NTSTATUS IoUnlockFileByKey(FileObject* file, uint32_t key, IoStatusBlock* iosb) {
  NTSTATUS fast_status;
  if (TryFast(file, iosb, &fast_status,
              [&](FastIoDispatch* fast, DeviceObject* device, IoStatusBlock* answer) {
                return fast->FastIoUnlockAllByKey != nullptr &&
                       fast->FastIoUnlockAllByKey(file, key, answer, device);
              })) {
    return fast_status;
  }
  Request r;
  if (!Build(&r, file, IRP_MJ_LOCK_CONTROL, IRP_MN_UNLOCK_ALL_BY_KEY, nullptr, 0))
    return Invalid(iosb);
  // The minor function releases by key alone, so the range is left at zero.
  SetLockControlParameters(r.sl, {0, 0, key});
  return Send(&r, file, iosb);
}

namespace {

// An MDL transfer request (IRP_MN_MDL, or IRP_MN_COMPLETE_MDL with the chain to give back).
NTSTATUS MdlTransfer(uint8_t major, uint8_t minor, FileObject* file, int64_t offset,
                     uint32_t length, Mdl* give_back, Mdl** chain, IoStatusBlock* iosb) {
  Request r;
  if (!Build(&r, file, major, minor, nullptr, length)) return Invalid(iosb);
  r.irp->SystemBuffer = nullptr;
  // Null when a transfer starts; on completion, the chain being given back.
  r.irp->MdlAddress = give_back;
  // Where the request's chain is handed out: the caller's pointer when a transfer starts, a local
  // one on completion.
  r.irp->mdl_chain_out = chain;
  r.sl->Parameters.Read.Length = length;
  r.sl->Parameters.Read.ByteOffset = offset;
  return Send(&r, file, iosb);
}

}  // namespace

NTSTATUS IoReadFileMdl(FileObject* file, int64_t offset, uint32_t length, Mdl** chain,
                       IoStatusBlock* iosb) {
  *chain = nullptr;
  return MdlTransfer(IRP_MJ_READ, IRP_MN_MDL, file, offset, length, nullptr, chain, iosb);
}

NTSTATUS IoCompleteMdlRead(FileObject* file, Mdl* chain, IoStatusBlock* iosb) {
  Mdl* left = nullptr;
  // Completing a read gives back only the chain, so offset and length are zero.
  NTSTATUS status = MdlTransfer(IRP_MJ_READ, IRP_MN_COMPLETE_MDL, file, 0, 0, chain, &left, iosb);
  // Descriptors that come back in left are freed here; if none do, left is null and nothing
  // happens. The caller should not use its chain after this call.
  FreeMdls(left);
  return status;
}

NTSTATUS IoPrepareMdlWrite(FileObject* file, int64_t offset, uint32_t length, Mdl** chain,
                           IoStatusBlock* iosb) {
  *chain = nullptr;
  return MdlTransfer(IRP_MJ_WRITE, IRP_MN_MDL, file, offset, length, nullptr, chain, iosb);
}

NTSTATUS IoCompleteMdlWrite(FileObject* file, int64_t offset, Mdl* chain, IoStatusBlock* iosb) {
  uint32_t length = 0;
  // The length is taken from the chain itself: descriptors of 6 and 14 bytes, as for 20 bytes
  // crossing a page boundary, make 20.
  for (Mdl* m = chain; m != nullptr; m = m->Next) length += m->ByteCount;
  Mdl* left = nullptr;
  NTSTATUS status =
      MdlTransfer(IRP_MJ_WRITE, IRP_MN_COMPLETE_MDL, file, offset, length, chain, &left, iosb);
  FreeMdls(left);
  return status;
}

namespace {
// Built on first use, so it is ready even if called while other static objects are still being set
// up.
std::mutex& EventsMu() {
  static std::mutex mu;
  return mu;
}
// Both users of this list take EventsMu first; any new one must do the same.
std::vector<uint32_t>& Events() {
  static std::vector<uint32_t> events;
  return events;
}
}  // namespace

void FsRtlNotifyVolumeEvent(FileObject* file, uint32_t event) {
  // An event without a file object is dropped. Otherwise only the code is kept, not the file, so
  // events of different volumes share one list in order of arrival.
  if (file == nullptr) return;
  std::lock_guard g(EventsMu());
  Events().push_back(event);
}

std::vector<uint32_t> FsRtlTakeVolumeEvents() {
  std::lock_guard g(EventsMu());
  std::vector<uint32_t> out;
  // The swap empties the shared list under the lock, so each event is handed out once; with
  // nothing new, the next call returns an empty vector.
  out.swap(Events());
  return out;
}

}  // namespace platform::nt
