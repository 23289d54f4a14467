// Opens on the CD file system: the volume, the root, and files and directories found by walking
// the path from the root. Nothing on the disc can be created, replaced or changed.
#include <memory>

#include "platform/cdfs/cdfs_struc.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::cdfs {

using namespace platform::nt;  // NOLINT

namespace {

std::vector<std::u16string> Components(const std::u16string& path) {
  std::vector<std::u16string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find(u'\\', at);
    if (end == std::u16string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Walks `parts` from the root; answers the status of the walk and the entry found.
NTSTATUS Walk(Volume* volume, const std::vector<std::u16string>& parts, Entry* found) {
  SectorReader read = ReaderOf(volume);
  Entry at = volume->info.root;
  std::vector<Entry> entries;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (!at.directory) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (!ReadDirectory(read, volume->info, at, &entries)) return STATUS_FILE_CORRUPT_ERROR;
    const Entry* next = FindEntry(entries, parts[i]);
    if (next == nullptr) return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
    at = *next;
  }
  *found = std::move(at);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS Create(Volume* volume, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  const uint32_t options = sl->Parameters.Create.Options;
  const uint32_t disposition = options >> 24;
  const bool want_dir = (options & FILE_DIRECTORY_FILE) != 0;
  const bool want_file = (options & FILE_NON_DIRECTORY_FILE) != 0;
  std::lock_guard l(volume->mu);
  if (volume->dismounted) return Complete(irp, STATUS_WRONG_VOLUME);
  if (volume->real->Flags & DO_VERIFY_VOLUME) {
    IoSetHardErrorOrVerifyDevice(irp, volume->real);
    return Complete(irp, STATUS_VERIFY_REQUIRED);
  }
  auto ccb = std::make_unique<Ccb>();
  ccb->volume = volume;
  // A name relative to an open directory continues its path.
  std::u16string path = file->FileName;
  auto* related = file->RelatedFileObject
                      ? static_cast<Ccb*>(file->RelatedFileObject->FsContext2)
                      : nullptr;
  if (related != nullptr && related->kind == OpenKind::kFile) {
    return Complete(irp, STATUS_OBJECT_PATH_NOT_FOUND);
  }
  if (related != nullptr && !path.empty()) {
    path = (related->path == u"\\" ? std::u16string() : related->path) + u"\\" + path;
  } else if (related != nullptr) {
    path = related->path;
  }
  if (path.empty()) {
    // The volume itself.
    if (want_dir) return Complete(irp, STATUS_NOT_A_DIRECTORY);
    ccb->kind = OpenKind::kVolume;
    ccb->entry = volume->info.root;
    ccb->path = u"";
  } else {
    std::vector<std::u16string> parts = Components(path);
    Entry found;
    NTSTATUS walked = Walk(volume, parts, &found);
    if (walked == STATUS_OBJECT_NAME_NOT_FOUND && disposition != FILE_OPEN &&
        disposition != FILE_OVERWRITE) {
      walked = STATUS_MEDIA_WRITE_PROTECTED;  // it would be created
    }
    if (!NT_SUCCESS(walked)) return Complete(irp, walked);
    if (parts.empty()) found = volume->info.root;
    if (disposition == FILE_CREATE) return Complete(irp, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS);
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF)
      return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED);
    if (want_dir && !found.directory) return Complete(irp, STATUS_NOT_A_DIRECTORY);
    if (want_file && found.directory) return Complete(irp, STATUS_FILE_IS_A_DIRECTORY);
    ccb->kind = found.directory ? OpenKind::kDirectory : OpenKind::kFile;
    ccb->entry = std::move(found);
    std::u16string clean;
    for (const std::u16string& part : parts) clean += u"\\" + part;
    ccb->path = clean.empty() ? u"\\" : clean;
  }
  if (WantsChange(sl->Parameters.Create.DesiredAccess) || (options & FILE_DELETE_ON_CLOSE))
    return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED);
  file->FsContext = ccb.get();
  file->FsContext2 = ccb.release();
  return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
}

}  // namespace platform::cdfs
