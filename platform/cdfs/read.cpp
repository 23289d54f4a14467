// Reads of file data on the CD file system, straight from the disc.
#include <algorithm>

#include "platform/cdfs/cdfs_struc.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::cdfs {

using namespace platform::nt;  // NOLINT

// Serves a read on an open file: it checks the handle and the offset, cuts the length to what the
// file holds and has ReadFileData copy the bytes from the disc under the volume's lock. Each path
// ends in Complete, a read at or past the end with STATUS_END_OF_FILE.
NTSTATUS Read(Volume* volume, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  auto* ccb = file ? static_cast<Ccb*>(file->FsContext2) : nullptr;
  if (ccb == nullptr || ccb->kind != OpenKind::kFile)
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  const int64_t offset = sl->Parameters.Read.ByteOffset;
  uint32_t length = sl->Parameters.Read.Length;
  if (offset < 0) return Complete(irp, STATUS_INVALID_PARAMETER);
  if (length == 0) return Complete(irp, STATUS_SUCCESS);
  const uint64_t size = ccb->entry.size;
  if (static_cast<uint64_t>(offset) >= size) return Complete(irp, STATUS_END_OF_FILE);
  // ReadFileData leaves the range to its caller, so it is cut here: 4096 bytes asked at offset
  // 9000 of a 10000-byte file become 1000.
  length = static_cast<uint32_t>(std::min<uint64_t>(length, size - static_cast<uint64_t>(offset)));
  void* buffer = IrpBuffer(irp);
  if (buffer == nullptr) return Complete(irp, STATUS_INVALID_USER_BUFFER);
  std::lock_guard l(volume->mu);
  if (!ReadFileData(ReaderOf(volume), ccb->entry, static_cast<uint64_t>(offset), length,
                    static_cast<uint8_t*>(buffer)))
    return Complete(irp, STATUS_IO_DEVICE_ERROR);
  if (file->Flags & FO_SYNCHRONOUS_IO) file->CurrentByteOffset = offset + length;
  return Complete(irp, STATUS_SUCCESS, length);
}

}  // namespace platform::cdfs
