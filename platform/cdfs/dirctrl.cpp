// Directory listings on the CD file system: the directory's entries (with "." and ".." below
// the root) matched against the handle's expression and packed in the caller's layout.
#include <algorithm>

#include "platform/cdfs/cdfs_struc.h"
#include "platform/core/bytes.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::cdfs {

using namespace platform::nt;  // NOLINT

namespace {

constexpr uint8_t IRP_MN_QUERY_DIRECTORY = 0x01;

// Where the name starts in each layout (the fixed part's size).
uint32_t NameOffset(uint32_t information_class) {
  switch (information_class) {
    case FileDirectoryInformation: return 64;
    case FileFullDirectoryInformation: return 68;
    case FileBothDirectoryInformation: return 94;
    case FileNamesInformation: return 12;
    default: return 0;
  }
}

// Writes one entry's fixed part and name at `at`; the caller checked that it fits.
void PutEntry(uint8_t* at, uint32_t information_class, uint32_t index, const Entry& e) {
  const uint32_t name_bytes = static_cast<uint32_t>(e.name.size() * 2);
  const uint32_t name_at = NameOffset(information_class);
  std::fill_n(at, name_at, uint8_t{0});
  Put32(at, 4, index);
  if (information_class == FileNamesInformation) {
    Put32(at, 8, name_bytes);
  } else {
    for (size_t t = 8; t <= 32; t += 8) Put64(at, t, static_cast<uint64_t>(e.nt_time));
    Put64(at, 40, e.size);
    Put64(at, 48, AllocationOf(e));
    Put32(at, 56, AttributesOf(e));
    Put32(at, 60, name_bytes);
  }
  for (size_t i = 0; i < e.name.size(); ++i) Put16(at, name_at + 2 * i, e.name[i]);
}

NTSTATUS QueryDirectory(Volume* volume, Irp* irp, Ccb* ccb) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  const auto& q = sl->Parameters.QueryDirectory;
  const uint32_t name_at = NameOffset(q.FileInformationClass);
  if (name_at == 0) return Complete(irp, STATUS_INVALID_PARAMETER);
  auto* out = static_cast<uint8_t*>(IrpBuffer(irp));
  if (out == nullptr) return Complete(irp, STATUS_INVALID_USER_BUFFER);
  std::lock_guard l(volume->mu);
  const bool first = !ccb->enumerating;
  if (first || (sl->Flags & SL_RESTART_SCAN)) {
    std::vector<Entry> entries;
    if (!ReadDirectory(ReaderOf(volume), volume->info, ccb->entry, &entries))
      return Complete(irp, STATUS_FILE_CORRUPT_ERROR);
    ccb->listing.clear();
    if (ccb->path != u"\\" && !ccb->path.empty()) {
      for (const char16_t* dot : {u".", u".."}) {
        Entry d = ccb->entry;
        d.name = dot;
        ccb->listing.push_back(d);
      }
    }
    for (Entry& e : entries) ccb->listing.push_back(std::move(e));
    if (first || q.FileName != nullptr) {
      ccb->expression = q.FileName && !q.FileName->empty() ? *q.FileName : u"*";
    }
    ccb->next = 0;
    ccb->enumerating = true;
  }
  if ((sl->Flags & SL_INDEX_SPECIFIED) && q.FileIndex <= ccb->listing.size())
    ccb->next = q.FileIndex;
  const bool match_all = ccb->expression == u"*";
  uint32_t used = 0, last = 0;
  bool returned = false, overflow = false;
  while (ccb->next < ccb->listing.size()) {
    const Entry& e = ccb->listing[ccb->next];
    if (!match_all && !FsRtlIsNameInExpression(ccb->expression, e.name, true)) {
      ++ccb->next;
      continue;
    }
    uint32_t at = returned ? (used + 7) & ~7u : 0;
    uint32_t size = name_at + static_cast<uint32_t>(e.name.size() * 2);
    if (at + size > q.Length) {
      overflow = !returned;
      break;
    }
    if (returned) Put32(out, last, at - last);
    PutEntry(out + at, q.FileInformationClass, static_cast<uint32_t>(ccb->next + 1), e);
    last = at;
    used = at + size;
    returned = true;
    ++ccb->next;
    if (sl->Flags & SL_RETURN_SINGLE_ENTRY) break;
  }
  if (overflow) return Complete(irp, STATUS_BUFFER_OVERFLOW);
  if (!returned) return Complete(irp, first ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES);
  return Complete(irp, STATUS_SUCCESS, used);
}

}  // namespace

NTSTATUS DirectoryControl(Volume* volume, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  auto* ccb = sl->FileObject ? static_cast<Ccb*>(sl->FileObject->FsContext2) : nullptr;
  if (ccb == nullptr || ccb->kind != OpenKind::kDirectory ||
      sl->MinorFunction != IRP_MN_QUERY_DIRECTORY) {
    // Nothing on a CD ever changes: change notification is not offered.
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  return QueryDirectory(volume, irp, ccb);
}

}  // namespace platform::cdfs
