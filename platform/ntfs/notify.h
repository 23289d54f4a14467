// The change-notify package. A file system keeps one NotifyList per volume; each directory
// handle that asks for change notification gets an entry (keyed by the handle's FsContext2)
// holding its pending requests and the changes seen while none was pending. Reports land in
// the caller's buffer as FILE_NOTIFY_INFORMATION records:
//   0 u32 NextEntryOffset (0 for the last; records start on 4-byte boundaries)
//   4 u32 Action (FILE_ACTION_*)
//   8 u32 FileNameLength in bytes
//  12 UTF-16LE file name, relative to the watched directory
// When changes do not fit in the request's buffer the request completes with
// STATUS_NOTIFY_ENUM_DIR and no records (the caller re-reads the directory).
//
// Locks: the list's own lock, never held while a request is completed.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/nt/io.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::nt {

constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;
constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
constexpr uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x040;
constexpr uint32_t FILE_NOTIFY_CHANGE_SECURITY = 0x100;

constexpr uint32_t FILE_ACTION_ADDED = 1;
constexpr uint32_t FILE_ACTION_REMOVED = 2;
constexpr uint32_t FILE_ACTION_MODIFIED = 3;
constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

constexpr uint8_t IRP_MN_QUERY_DIRECTORY = 1;
constexpr uint8_t IRP_MN_NOTIFY_CHANGE_DIRECTORY = 2;

constexpr size_t kNotifyRecordHeader = 12;

class NotifyList {
 public:
  NotifyList() = default;
  // Completes requests still pending with STATUS_NOTIFY_CLEANUP.
  ~NotifyList();
  NotifyList(const NotifyList&) = delete;
  NotifyList& operator=(const NotifyList&) = delete;

  struct Entry {
    void* fs_context;
    std::u16string directory;  // full name of the watched directory ("\" for the root)
    bool watch_tree;
    uint32_t filter;
    std::vector<Irp*> pending;
    std::vector<uint8_t> buffered;  // records gathered while no request was pending
    uint32_t buffer_length = 0;     // length of the last request's buffer
    bool overflow = false;
  };

 private:
  friend NTSTATUS FsRtlNotifyFullChangeDirectory(NotifyList*, void*, std::u16string_view, bool,
                                                 uint32_t, Irp*);
  friend void FsRtlNotifyFullReportChange(NotifyList*, std::u16string_view, uint32_t,
                                          uint32_t);
  friend void FsRtlNotifyCleanup(NotifyList*, void*);
  friend size_t FsRtlNotifyEntries(NotifyList*);
  std::mutex mu_;
  std::list<Entry> entries_;
};

// The length of the buffer of a change-notify request, kept in the stack location's first word
// (where a read keeps its length).
inline uint32_t NotifyDirectoryLength(const IoStackLocation* sl) {
  return sl->Parameters.Read.Length;
}

// Registers (or finds) the entry of `fs_context` for `directory` and hands it `irp`: the
// request completes at once when changes were gathered already, else it stays pending until the
// next matching change. Answers STATUS_PENDING or the status it completed with.
NTSTATUS FsRtlNotifyFullChangeDirectory(NotifyList* list, void* fs_context,
                                        std::u16string_view directory, bool watch_tree,
                                        uint32_t completion_filter, Irp* irp);
// Reports a change of `full_name` (the file's full name from the volume's root) to every entry
// that watches its directory (or an ancestor, with watch_tree) with a filter in
// `filter_match`.
void FsRtlNotifyFullReportChange(NotifyList* list, std::u16string_view full_name,
                                 uint32_t filter_match, uint32_t action);
// The handle closes: its pending requests complete with STATUS_NOTIFY_CLEANUP and its entry
// goes.
void FsRtlNotifyCleanup(NotifyList* list, void* fs_context);
size_t FsRtlNotifyEntries(NotifyList* list);

}  // namespace platform::nt
