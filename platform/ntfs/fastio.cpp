// FsRtlCopyRead and FsRtlCopyWrite.
#include "platform/ntfs/fastio.h"

#include <algorithm>

#include "platform/ntfs/cache.h"
#include "platform/ntfs/fileio.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::nt {
namespace {

// Asks the file system about one transfer when the header says questionable. A missing device,
// driver, table or entry counts as a no, so the caller falls back to a request.
bool CheckIfPossible(FileObject* file, int64_t offset, uint32_t length, bool wait, uint32_t key,
                     bool read, IoStatusBlock* iosb, DeviceObject* device) {
  FastIoDispatch* fast = device != nullptr && device->DriverObject != nullptr
                             ? device->DriverObject->FastIoDispatch
                             : nullptr;
  return fast != nullptr && fast->FastIoCheckIfPossible != nullptr &&
         fast->FastIoCheckIfPossible(file, &offset, length, wait, key, read, iosb, device);
}

// Runs a Cache Manager copy as the thread's fast I/O: a raised status (a failed page read or
// write) answers false.
template <class Copy>
bool RunFast(Copy copy) {
  // The thread may already be inside another request, so its top-level value is kept here and put
  // back after the copy, whether the copy finished or raised.
  Irp* previous = IoGetTopLevelIrp();
  IoSetTopLevelIrp(TopLevelMarker(FSRTL_FAST_IO_TOP_LEVEL_IRP));
  bool done = false;
  FsRtlTryRequest(
      [&] {
        done = copy();
        return STATUS_SUCCESS;
      },
      [&](NTSTATUS raised) {
        done = false;
        return raised;
      });
  IoSetTopLevelIrp(previous);
  return done;
}

}  // namespace

bool FsRtlCopyRead(FileObject* file, const int64_t* offset, uint32_t length, bool wait,
                   uint32_t key, void* buffer, IoStatusBlock* iosb, DeviceObject* device) {
  auto* header = static_cast<FsRtlCommonFcbHeader*>(file->FsContext);
  // A zero-length read succeeds before the header is looked at, so it needs no cache map; the
  // write path answers zero length only after its own checks.
  if (length == 0) {
    *iosb = {STATUS_SUCCESS, 0};
    return true;
  }
  if (header == nullptr || header->main_resource == nullptr || *offset < 0 ||
      !CcIsFileCached(file)) {
    return false;
  }
  if (!header->main_resource->AcquireShared(wait)) return false;
  int64_t at = *offset;
  bool done = false;
  if (header->is_fast_io_possible == FastIoIsNotPossible) {
    done = false;
  } else if (at >= header->file_size) {
    *iosb = {STATUS_END_OF_FILE, 0};
    // End of file is a final answer, not a refusal: done is true, so the caller takes the status
    // and sends no request.
    done = true;
  } else {
    // Cuts the read at the file size: with a size of 10000, 4000 bytes at 9000 become 1000. The
    // offset is below the size here, so the result is positive and no larger than length.
    auto n = static_cast<uint32_t>(std::min<int64_t>(length, header->file_size - at));
    if (header->is_fast_io_possible == FastIoIsQuestionable &&
        !CheckIfPossible(file, at, n, wait, key, true, iosb, device)) {
      done = false;
    } else {
      done = RunFast([&] { return CcCopyRead(file, at, n, wait, buffer, iosb); });
      if (done && (file->Flags & FO_SYNCHRONOUS_IO)) {
        file->CurrentByteOffset = at + static_cast<int64_t>(iosb->Information);
      }
    }
  }
  header->main_resource->Release();
  return done;
}

bool FsRtlCopyWrite(FileObject* file, const int64_t* offset, uint32_t length, bool wait,
                    uint32_t key, void* buffer, IoStatusBlock* iosb, DeviceObject* device) {
  auto* header = static_cast<FsRtlCommonFcbHeader*>(file->FsContext);
  if (header == nullptr || header->main_resource == nullptr || !file->WriteAccess ||
      *offset < 0 || !CcIsFileCached(file)) {
    return false;
  }
  if (length == 0) {
    *iosb = {STATUS_SUCCESS, 0};
    return true;
  }
  if (!header->main_resource->AcquireShared(wait)) return false;
  int64_t at = *offset;
  int64_t end = at + length;
  bool done = false;
  // Ending exactly at the file size is allowed: with a size of 10000, 1000 bytes at 9000 pass, but
  // at 9001 they are left to the request. The file system is asked last, only about a transfer
  // that passed the other tests.
  if (header->is_fast_io_possible != FastIoIsNotPossible && end <= header->file_size &&
      (header->is_fast_io_possible != FastIoIsQuestionable ||
       CheckIfPossible(file, at, length, wait, key, false, iosb, device))) {
    done = RunFast([&] { return CcCopyWrite(file, at, length, wait, buffer); });
    if (done) {
      *iosb = {STATUS_SUCCESS, length};
      file->Flags |= FO_FILE_MODIFIED;
      // Only moves forward: rewriting bytes below the valid length leaves it alone.
      if (end > header->valid_data_length) header->valid_data_length = end;
      if (file->Flags & FO_SYNCHRONOUS_IO) file->CurrentByteOffset = end;
    }
  }
  header->main_resource->Release();
  return done;
}

}  // namespace platform::nt
