// The change-notify package.
#include "platform/ntfs/notify.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/core/bytes.h"

namespace platform::nt {

namespace {
// Pairs directory changes with the requests that wait for them. A report goes to the oldest
// pending request of each matching entry, or into the entry's buffer when no request waits; a new
// request takes that buffer at once or is queued. A request is queued only when nothing is
// buffered and no overflow is recorded, so an entry never holds both. Finished requests are first
// collected as Completion values and reach Finish once the entries are settled and the lock, where
// one was taken, is released.
struct Completion {
  Irp* irp;
  NTSTATUS status;
  std::vector<uint8_t> records;
};

// Must run without the list's lock: a completion routine that calls back into the list would need
// the same non-recursive mutex. Each IRP is read before IoCompleteRequest and not touched after
// it.
void Finish(std::vector<Completion>& done) {
  for (Completion& c : done) {
    uint32_t length = NotifyDirectoryLength(IoGetCurrentIrpStackLocation(c.irp));
    size_t n = 0;
    if (c.status == STATUS_SUCCESS && !c.records.empty()) {
      n = std::min<size_t>(c.records.size(), length);
      if (void* buffer = IrpBuffer(c.irp)) std::memcpy(buffer, c.records.data(), n);
    }
    c.irp->IoStatus.Status = c.status;
    c.irp->IoStatus.Information = n;
    IoCompleteRequest(c.irp);
  }
}

// Appends one record to `records`, linking the previous last record to it.
void AppendRecord(std::vector<uint8_t>& records, uint32_t action, std::u16string_view name) {
  // Rounds the end of the data up to 4: a first record of 14 bytes puts the next one at 16. The
  // last record stays unpadded.
  size_t start = (records.size() + 3) & ~size_t{3};
  if (!records.empty()) {
    // Find the last record by walking the chain and set its offset to the new one.
    size_t last = 0;
    while (uint32_t next = Get32(records.data(), last)) last += next;
    Put32(records.data(), last, static_cast<uint32_t>(start - last));
  }
  records.resize(start + kNotifyRecordHeader + name.size() * 2, 0);
  Put32(records.data(), start, 0);
  Put32(records.data(), start + 4, action);
  Put32(records.data(), start + 8, static_cast<uint32_t>(name.size() * 2));
  for (size_t i = 0; i < name.size(); ++i)
    Put16(records.data(), start + kNotifyRecordHeader + i * 2, name[i]);
}

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
  return true;
}

// The name of `full` relative to the watched `dir`, or false when `full` is not below it (or
// only deeper and the entry does not watch the tree).
bool Relative(std::u16string_view dir, std::u16string_view full, bool tree,
              std::u16string_view* rel) {
  // The length of the directory with its closing backslash: 5 for "\dir", and 1 for the root,
  // which already ends in one.
  size_t prefix = dir == u"\\" ? 1 : dir.size() + 1;
  if (full.size() <= prefix || !SameNoCase(full.substr(0, prefix - 1), dir.substr(0, prefix - 1)))
    return false;
  // Keeps "\dirx\a.txt" from matching "\dir", whose four characters it also starts with. The
  // length test above keeps this index in range.
  if (full[prefix - 1] != u'\\') return false;
  *rel = full.substr(prefix);
  return tree || rel->find(u'\\') == std::u16string_view::npos;
}
}  // namespace

NotifyList::~NotifyList() {
  std::vector<Completion> done;
  for (Entry& e : entries_)
    for (Irp* irp : e.pending) done.push_back({irp, STATUS_NOTIFY_CLEANUP, {}});
  // No lock is taken here, so no other thread may still be using the list.
  entries_.clear();
  Finish(done);
}

NTSTATUS FsRtlNotifyFullChangeDirectory(NotifyList* list, void* fs_context,
                                        std::u16string_view directory, bool watch_tree,
                                        uint32_t completion_filter, Irp* irp) {
  std::vector<Completion> done;
  NTSTATUS answer = STATUS_PENDING;
  {
    std::lock_guard g(list->mu_);
    auto it = std::find_if(list->entries_.begin(), list->entries_.end(),
                           [&](const NotifyList::Entry& e) { return e.fs_context == fs_context; });
    // The directory, tree flag and filter are fixed by the handle's first request; later requests
    // find the entry and change only its buffer length.
    if (it == list->entries_.end()) {
      list->entries_.push_back(
          {fs_context, std::u16string(directory), watch_tree, completion_filter, {}, {}, 0, false});
      it = std::prev(list->entries_.end());
    }
    uint32_t length = NotifyDirectoryLength(IoGetCurrentIrpStackLocation(irp));
    it->buffer_length = length;
    if (it->overflow || !it->buffered.empty()) {
      bool fits = !it->overflow && it->buffered.size() <= length;
      answer = fits ? STATUS_SUCCESS : STATUS_NOTIFY_ENUM_DIR;
      done.push_back({irp, answer, fits ? std::move(it->buffered) : std::vector<uint8_t>{}});
      it->buffered.clear();
      it->overflow = false;
    } else {
      // Marked while the lock is held, because a report on another thread may complete the IRP as
      // soon as the lock is released.
      IoMarkIrpPending(irp);
      it->pending.push_back(irp);
    }
  }
  Finish(done);
  return answer;
}

void FsRtlNotifyFullReportChange(NotifyList* list, std::u16string_view full_name,
                                 uint32_t filter_match, uint32_t action) {
  std::vector<Completion> done;
  {
    std::lock_guard g(list->mu_);
    for (NotifyList::Entry& e : list->entries_) {
      std::u16string_view rel;
      if (!(e.filter & filter_match) || !Relative(e.directory, full_name, e.watch_tree, &rel))
        continue;
      if (!e.pending.empty()) {
        Irp* irp = e.pending.front();
        e.pending.erase(e.pending.begin());
        std::vector<uint8_t> records;
        AppendRecord(records, action, rel);
        uint32_t length = NotifyDirectoryLength(IoGetCurrentIrpStackLocation(irp));
        if (records.size() <= length)
          done.push_back({irp, STATUS_SUCCESS, std::move(records)});
        else
          done.push_back({irp, STATUS_NOTIFY_ENUM_DIR, {}});
        continue;
      }
      // Once overflowed, further changes need no record: the next request is told to re-read the
      // directory anyway.
      if (e.overflow) continue;
      AppendRecord(e.buffered, action, rel);
      // Measured against the last request's buffer. One byte too many drops all the gathered
      // records, not just the newest.
      if (e.buffered.size() > e.buffer_length) {
        e.buffered.clear();
        e.overflow = true;
      }
    }
  }
  Finish(done);
}

void FsRtlNotifyCleanup(NotifyList* list, void* fs_context) {
  std::vector<Completion> done;
  {
    std::lock_guard g(list->mu_);
    for (auto it = list->entries_.begin(); it != list->entries_.end();) {
      if (it->fs_context != fs_context) {
        ++it;
        continue;
      }
      for (Irp* irp : it->pending) done.push_back({irp, STATUS_NOTIFY_CLEANUP, {}});
      // erase answers the following element, so the loop goes on without an increment.
      it = list->entries_.erase(it);
    }
  }
  Finish(done);
}

size_t FsRtlNotifyEntries(NotifyList* list) {
  std::lock_guard g(list->mu_);
  return list->entries_.size();
}

}  // namespace platform::nt
