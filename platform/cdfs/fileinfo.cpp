// File information on the CD file system. Only the position of a handle may be set; every other
// change would be a change of the disc.
#include <algorithm>
#include <cstring>

#include "platform/cdfs/cdfs_struc.h"
#include "platform/core/bytes.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::cdfs {

using namespace platform::nt;  // NOLINT

namespace {

constexpr uint32_t kPositionInformationSize = 8;
constexpr uint32_t kInternalInformationSize = 8;
constexpr uint32_t kEaInformationSize = 4;
constexpr uint32_t kNameInformationHeader = 4;

void PutBasic(uint8_t* out, const Entry& e) {
  for (size_t t = 0; t < 32; t += 8) Put64(out, t, static_cast<uint64_t>(e.nt_time));
  Put32(out, 32, AttributesOf(e));
  Put32(out, 36, 0);
}

void PutStandard(uint8_t* out, const Entry& e) {
  Put64(out, 0, AllocationOf(e));
  Put64(out, 8, e.size);
  Put32(out, 16, 1);
  Put8(out, 20, 0);
  Put8(out, 21, e.directory ? 1 : 0);
  Put16(out, 22, 0);
}

// The name record (length, then as much of the name as fits); answers the bytes written and
// whether the whole name fitted.
bool PutName(uint8_t* out, uint32_t room, const std::u16string& name, uint32_t* written) {
  uint32_t bytes = static_cast<uint32_t>(name.size() * 2);
  Put32(out, 0, bytes);
  uint32_t fit = std::min(bytes, (room - kNameInformationHeader) & ~1u);
  for (uint32_t i = 0; i < fit / 2; ++i) Put16(out, kNameInformationHeader + 2 * i, name[i]);
  *written = kNameInformationHeader + fit;
  return fit == bytes;
}

}  // namespace

NTSTATUS QueryInformation(Volume* volume, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  auto* ccb = file ? static_cast<Ccb*>(file->FsContext2) : nullptr;
  auto* out = static_cast<uint8_t*>(IrpBuffer(irp));
  const uint32_t room = sl->Parameters.QueryFile.Length;
  if (ccb == nullptr || out == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
  std::lock_guard l(volume->mu);
  const Entry& e = ccb->entry;
  auto fixed = [&](uint32_t size) { return room >= size; };
  switch (sl->Parameters.QueryFile.FileInformationClass) {
    case FileBasicInformation:
      if (!fixed(kBasicInformationSize)) break;
      PutBasic(out, e);
      return Complete(irp, STATUS_SUCCESS, kBasicInformationSize);
    case FileStandardInformation:
      if (!fixed(kStandardInformationSize)) break;
      PutStandard(out, e);
      return Complete(irp, STATUS_SUCCESS, kStandardInformationSize);
    case FilePositionInformation:
      if (!fixed(kPositionInformationSize)) break;
      Put64(out, 0, static_cast<uint64_t>(file->CurrentByteOffset));
      return Complete(irp, STATUS_SUCCESS, kPositionInformationSize);
    case FileInternalInformation:
      if (!fixed(kInternalInformationSize)) break;
      Put64(out, 0, e.extents.empty() ? 0 : e.extents.front().sector);
      return Complete(irp, STATUS_SUCCESS, kInternalInformationSize);
    case FileEaInformation:
      if (!fixed(kEaInformationSize)) break;
      Put32(out, 0, 0);
      return Complete(irp, STATUS_SUCCESS, kEaInformationSize);
    case FileNetworkOpenInformation:
      if (!fixed(kNetworkOpenInformationSize)) break;
      for (size_t t = 0; t < 32; t += 8) Put64(out, t, static_cast<uint64_t>(e.nt_time));
      Put64(out, 32, AllocationOf(e));
      Put64(out, 40, e.size);
      Put32(out, 48, AttributesOf(e));
      Put32(out, 52, 0);
      return Complete(irp, STATUS_SUCCESS, kNetworkOpenInformationSize);
    case FileNameInformation: {
      if (!fixed(kNameInformationHeader)) break;
      uint32_t written = 0;
      bool whole = PutName(out, room, ccb->path, &written);
      return Complete(irp, whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, written);
    }
    case FileAllInformation: {
      if (!fixed(kAllInformationHeader)) break;
      std::memset(out, 0, kAllInformationHeader);
      PutBasic(out, e);
      PutStandard(out + kBasicInformationSize, e);
      Put64(out, 64, e.extents.empty() ? 0 : e.extents.front().sector);
      Put64(out, 80, static_cast<uint64_t>(file->CurrentByteOffset));
      uint32_t written = 0;
      bool whole = PutName(out + kAllInformationHeader - kNameInformationHeader,
                           room - (kAllInformationHeader - kNameInformationHeader), ccb->path,
                           &written);
      return Complete(irp, whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW,
                      kAllInformationHeader - kNameInformationHeader + written);
    }
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  return Complete(irp, STATUS_BUFFER_TOO_SMALL);
}

NTSTATUS SetInformation(Volume*, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  FileObject* file = sl->FileObject;
  if (sl->Parameters.SetFile.FileInformationClass == FilePositionInformation && file != nullptr) {
    auto* in = static_cast<const uint8_t*>(IrpBuffer(irp));
    if (in == nullptr || sl->Parameters.SetFile.Length < kPositionInformationSize)
      return Complete(irp, STATUS_INVALID_PARAMETER);
    file->CurrentByteOffset = static_cast<int64_t>(Get64(in, 0));
    return Complete(irp, STATUS_SUCCESS);
  }
  return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED);
}

}  // namespace platform::cdfs
