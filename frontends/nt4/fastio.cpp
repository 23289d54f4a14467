// The fast I/O tables: the driver's own, whose entries hand each call to the current handler of
// the device it names, and one that refuses everything, for a CD-ROM class driver without a
// table of its own.
#include "frontends/nt4/nt4_fs.h"

namespace frontends::nt4 {
namespace {

// Runs `call` on the device's current handler with one use; `refused` without one.
template <typename Result, typename Call>
Result OnHandler(DeviceObject* device, Result refused, Call call) {
  // Neither early return holds a use of the handler, so neither owes a DropHandler; past them, one
  // TakeHandler is matched by one DropHandler.
  DispatchDevice* d = RecordOf(device);
  if (d == nullptr) return refused;
  RequestHandler* handler = TakeHandler(d);
  if (handler == nullptr) return refused;
  // The result is kept in a local so that the use is dropped only after the call has returned; the
  // handler must not be touched after that.
  Result result = call(handler);
  DropHandler(d);
  return result;
}

// False from a fast I/O routine is not an error. The I/O manager then sends the same request as an
// IRP, so a device without a handler is still answered through the dispatch table.
bool CheckIfPossible(FileObject* file, const int64_t* offset, uint32_t length, bool wait, uint32_t key,
                     bool check_for_read, IoStatusBlock* iosb, DeviceObject* device) {
  return OnHandler(device, false, [&](RequestHandler* h) {
    return h->FastIoCheckIfPossible(file, offset, length, wait, key, check_for_read, iosb);
  });
}
bool Read(FileObject* file, const int64_t* offset, uint32_t length, bool wait, uint32_t key, void* buffer,
          IoStatusBlock* iosb, DeviceObject* device) {
  // True means the request is finished and its outcome, good or bad, stands in iosb; false sends
  // the caller to the IRP path and leaves iosb without meaning.
  return OnHandler(device, false,
                   [&](RequestHandler* h) { return h->FastIoRead(file, offset, length, wait, key, buffer, iosb); });
}
bool Write(FileObject* file, const int64_t* offset, uint32_t length, bool wait, uint32_t key, void* buffer,
           IoStatusBlock* iosb, DeviceObject* device) {
  return OnHandler(device, false,
                   [&](RequestHandler* h) { return h->FastIoWrite(file, offset, length, wait, key, buffer, iosb); });
}
bool QueryBasic(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb, DeviceObject* device) {
  return OnHandler(device, false, [&](RequestHandler* h) { return h->FastIoQueryBasicInfo(file, wait, buffer, iosb); });
}
bool QueryStandard(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb, DeviceObject* device) {
  return OnHandler(device, false,
                   [&](RequestHandler* h) { return h->FastIoQueryStandardInfo(file, wait, buffer, iosb); });
}
bool Lock(FileObject* file, const int64_t* offset, const int64_t* length, uint32_t key, bool fail_immediately,
          bool exclusive, IoStatusBlock* iosb, DeviceObject* device) {
  return OnHandler(device, false, [&](RequestHandler* h) {
    return h->FastIoLock(file, offset, length, key, fail_immediately, exclusive, iosb);
  });
}
// The three unlock entries differ in reach: one exact range with its key, the locks of a file
// object, or only those taken under one key.
bool UnlockSingle(FileObject* file, const int64_t* offset, const int64_t* length, uint32_t key, IoStatusBlock* iosb,
                  DeviceObject* device) {
  return OnHandler(device, false,
                   [&](RequestHandler* h) { return h->FastIoUnlockSingle(file, offset, length, key, iosb); });
}
bool UnlockAll(FileObject* file, IoStatusBlock* iosb, DeviceObject* device) {
  return OnHandler(device, false, [&](RequestHandler* h) { return h->FastIoUnlockAll(file, iosb); });
}
bool UnlockAllByKey(FileObject* file, uint32_t key, IoStatusBlock* iosb, DeviceObject* device) {
  return OnHandler(device, false, [&](RequestHandler* h) { return h->FastIoUnlockAllByKey(file, key, iosb); });
}
// The section calls name only the file: its requests' device is the one the handler serves.
void AcquireForSection(FileObject* file) {
  // OnHandler needs a result while the handler's routine has none, so the lambda supplies true and
  // the value is thrown away. Without a handler the call does nothing, and the caller is not told,
  // because the entry returns void.
  OnHandler(IoGetRelatedDeviceObject(file), false, [&](RequestHandler* h) {
    h->AcquireFileForNtCreateSection(file);
    return true;
  });
}
// Looks the handler up afresh instead of keeping the one that AcquireForSection used: a use lasts
// only for a single call, not for the time between acquire and release.
void ReleaseForSection(FileObject* file) {
  OnHandler(IoGetRelatedDeviceObject(file), false, [&](RequestHandler* h) {
    h->ReleaseFileForNtCreateSection(file);
    return true;
  });
}
bool QueryNetworkOpen(FileObject* file, bool wait, void* buffer, IoStatusBlock* iosb, DeviceObject* device) {
  return OnHandler(device, false,
                   [&](RequestHandler* h) { return h->FastIoQueryNetworkOpenInfo(file, wait, buffer, iosb); });
}
// The refusal has to be a failure status here. False would turn into 0, which is STATUS_SUCCESS,
// and would tell the caller that the file had been acquired.
NTSTATUS AcquireForFlush(FileObject* file, DeviceObject* device) {
  return OnHandler(device, STATUS_NOT_IMPLEMENTED, [&](RequestHandler* h) { return h->AcquireForCcFlush(file); });
}
NTSTATUS ReleaseForFlush(FileObject* file, DeviceObject* device) {
  return OnHandler(device, STATUS_NOT_IMPLEMENTED, [&](RequestHandler* h) { return h->ReleaseForCcFlush(file); });
}

FastIoDispatch MakeForwarding() {
  FastIoDispatch f;
  // Callers compare this size with an entry's offset to learn whether the table reaches that far,
  // so it is set together with the entries.
  f.SizeOfFastIoDispatch = kFastIoDispatchSize;
  f.FastIoCheckIfPossible = CheckIfPossible;
  f.FastIoRead = Read;
  f.FastIoWrite = Write;
  f.FastIoQueryBasicInfo = QueryBasic;
  f.FastIoQueryStandardInfo = QueryStandard;
  f.FastIoLock = Lock;
  f.FastIoUnlockSingle = UnlockSingle;
  f.FastIoUnlockAll = UnlockAll;
  f.FastIoUnlockAllByKey = UnlockAllByKey;
  f.AcquireFileForNtCreateSection = AcquireForSection;
  f.ReleaseFileForNtCreateSection = ReleaseForSection;
  f.FastIoQueryNetworkOpenInfo = QueryNetworkOpen;
  f.AcquireForCcFlush = AcquireForFlush;
  f.ReleaseForCcFlush = ReleaseForFlush;
  return f;
}

// Fills the same fourteen entries as MakeForwarding, so a caller that uses one of them without
// testing it for null still finds a function. The lambdas capture nothing, which is what lets them
// convert to plain function pointers.
FastIoDispatch MakeRefusing() {
  FastIoDispatch f;
  f.SizeOfFastIoDispatch = kFastIoDispatchSize;
  f.FastIoCheckIfPossible = [](FileObject*, const int64_t*, uint32_t, bool, uint32_t, bool, IoStatusBlock*,
                               DeviceObject*) { return false; };
  f.FastIoRead = [](FileObject*, const int64_t*, uint32_t, bool, uint32_t, void*, IoStatusBlock*, DeviceObject*) {
    return false;
  };
  // Copies the pointer just set, so FastIoRead has to be assigned first. The same order holds for
  // the two queries that copy FastIoQueryBasicInfo and for ReleaseForCcFlush.
  f.FastIoWrite = f.FastIoRead;
  f.FastIoQueryBasicInfo = [](FileObject*, bool, void*, IoStatusBlock*, DeviceObject*) { return false; };
  f.FastIoQueryStandardInfo = f.FastIoQueryBasicInfo;
  f.FastIoQueryNetworkOpenInfo = f.FastIoQueryBasicInfo;
  f.FastIoLock = [](FileObject*, const int64_t*, const int64_t*, uint32_t, bool, bool, IoStatusBlock*,
                    DeviceObject*) { return false; };
  f.FastIoUnlockSingle = [](FileObject*, const int64_t*, const int64_t*, uint32_t, IoStatusBlock*, DeviceObject*) {
    return false;
  };
  f.FastIoUnlockAll = [](FileObject*, IoStatusBlock*, DeviceObject*) { return false; };
  f.FastIoUnlockAllByKey = [](FileObject*, uint32_t, IoStatusBlock*, DeviceObject*) { return false; };
  // The section entries have no result to refuse with, so they return without having acquired or
  // released a thing.
  f.AcquireFileForNtCreateSection = [](FileObject*) {};
  f.ReleaseFileForNtCreateSection = [](FileObject*) {};
  // A status instead of false, matching what the forwarding table gives when a device has no
  // handler.
  f.AcquireForCcFlush = [](FileObject*, DeviceObject*) { return STATUS_NOT_IMPLEMENTED; };
  f.ReleaseForCcFlush = f.AcquireForCcFlush;
  return f;
}

}  // namespace

// The table is built on the first call and lives as long as the driver image, so the pointer can
// stay in the driver object, where DriverEntry puts it. It is shared by its users and must not be
// freed.
FastIoDispatch* ForwardingFastIo() {
  static FastIoDispatch table = MakeForwarding();
  return &table;
}

// A table apart from the forwarding one, so a driver that is handed this one never reaches the
// handlers.
FastIoDispatch* RefusingFastIo() {
  static FastIoDispatch table = MakeRefusing();
  return &table;
}

}  // namespace frontends::nt4
