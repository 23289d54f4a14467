// The file-system run-time library's fast paths: cached reads and writes straight from the
// Cache Manager, without a request, for file systems whose fast I/O table points at them.
//
// They read the file's common FCB header, which the file system's FCB begins with and its file
// objects' FsContext points at: IsFastIoPossible (0 not possible, 1 possible, 2 questionable:
// the file system's FastIoCheckIfPossible decides each transfer), the file's main and paging
// resources and its sizes. A file object without a cache map, a transfer the header says no to,
// a write that would extend the file, a write to the end of the file, or a transfer whose page
// reads fail all answer false: the caller then sends the request, and the file system's own
// path does what is needed (the file system sizes its file before a write extends it).
#pragma once

#include <cstdint>

#include "platform/nt/ex.h"
#include "platform/nt/io.h"

namespace platform::nt {

constexpr uint8_t FastIoIsNotPossible = 0;
constexpr uint8_t FastIoIsPossible = 1;
constexpr uint8_t FastIoIsQuestionable = 2;

struct FsRtlCommonFcbHeader {
  uint16_t node_type = 0;
  uint16_t node_size = 0;
  uint8_t is_fast_io_possible = FastIoIsNotPossible;
  Eresource* main_resource = nullptr;
  Eresource* paging_resource = nullptr;
  int64_t allocation_size = 0;
  int64_t file_size = 0;
  int64_t valid_data_length = 0;
};

// Both hold the header's main resource shared for the transfer and run with the thread's
// top-level request set to FSRTL_FAST_IO_TOP_LEVEL_IRP. A synchronous file object's current
// byte offset moves past what was transferred; a write marks the file object FO_FILE_MODIFIED
// and raises the valid data length.
bool FsRtlCopyRead(FileObject* file, const int64_t* offset, uint32_t length, bool wait,
                   uint32_t key, void* buffer, IoStatusBlock* iosb, DeviceObject* device);
bool FsRtlCopyWrite(FileObject* file, const int64_t* offset, uint32_t length, bool wait,
                    uint32_t key, void* buffer, IoStatusBlock* iosb, DeviceObject* device);

}  // namespace platform::nt
