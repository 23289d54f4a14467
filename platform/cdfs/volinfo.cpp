// Volume information on the CD file system: what the volume descriptors say of the disc.
#include <algorithm>
#include <cstring>

#include "platform/cdfs/cdfs_struc.h"
#include "platform/core/bytes.h"
#include "platform/ntfs/fsrtl.h"

namespace platform::cdfs {

using namespace platform::nt;  // NOLINT

namespace {

// Answers volume queries from the VolumeInfo kept in the volume, under its lock and without
// reading the disc. Each class first checks that its fixed part fits, and otherwise leaves the
// switch for STATUS_BUFFER_TOO_SMALL. The two classes that end in text pass it to PutText, which
// writes what fits; a cut text is reported as STATUS_BUFFER_OVERFLOW together with the bytes
// written.
constexpr uint32_t kVolumeInformationHeader = 18;  // creation 0, serial 8, label length 12
constexpr uint32_t kSizeInformationSize = 24;
constexpr uint32_t kDeviceInformationSize = 8;
constexpr uint32_t kAttributeInformationHeader = 12;
constexpr uint32_t FILE_READ_ONLY_DEVICE = 0x00000002;
constexpr uint32_t FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr uint32_t FILE_UNICODE_ON_DISK = 0x00000004;
constexpr uint32_t FILE_READ_ONLY_VOLUME = 0x00080000;
constexpr char16_t kFileSystemName[] = u"CDFS";

// Copies as much of `text` as fits after `header` bytes; answers the bytes written.
uint32_t PutText(uint8_t* out, uint32_t room, uint32_t header, const std::u16string& text,
                 bool* whole) {
  uint32_t bytes = static_cast<uint32_t>(text.size() * 2);
  // Rounding down to an even count keeps UTF-16 units whole: 23 bytes of room after an 18-byte
  // header leave 5, so 4 bytes or two characters are copied. The callers have checked that room is
  // at least header, without which the subtraction would wrap.
  uint32_t fit = std::min(bytes, (room - header) & ~1u);
  for (uint32_t i = 0; i < fit / 2; ++i) Put16(out, header + 2 * i, text[i]);
  *whole = fit == bytes;
  return header + fit;
}

}  // namespace

NTSTATUS QueryVolumeInformation(Volume* volume, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  auto* out = static_cast<uint8_t*>(IrpBuffer(irp));
  const uint32_t room = sl->Parameters.QueryVolume.Length;
  if (out == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
  std::lock_guard l(volume->mu);
  const VolumeInfo& info = volume->info;
  bool whole = true;
  switch (sl->Parameters.QueryVolume.FsInformationClass) {
    case FileFsVolumeInformation: {
      if (room < kVolumeInformationHeader) break;
      std::memset(out, 0, kVolumeInformationHeader);
      Put64(out, 0, static_cast<uint64_t>(info.nt_time));
      Put32(out, 8, info.serial);
      // This is the full length even when the text below is cut, so a caller can work out the
      // buffer it needs.
      Put32(out, 12, static_cast<uint32_t>(info.label.size() * 2));
      uint32_t n = PutText(out, room, kVolumeInformationHeader, info.label, &whole);
      return Complete(irp, whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, n);
    }
    case FileFsSizeInformation:
      if (room < kSizeInformationSize) break;
      Put64(out, 0, info.volume_blocks);
      // A read-only disc has no free units.
      Put64(out, 8, 0);
      // One sector to the unit, so units and 2048-byte volume blocks are the same and
      // volume_blocks needs no conversion.
      Put32(out, 16, 1);
      Put32(out, 20, kSectorSize);
      return Complete(irp, STATUS_SUCCESS, kSizeInformationSize);
    case FileFsDeviceInformation:
      if (room < kDeviceInformationSize) break;
      Put32(out, 0, FILE_DEVICE_CD_ROM);
      Put32(out, 4, FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE);
      return Complete(irp, STATUS_SUCCESS, kDeviceInformationSize);
    case FileFsAttributeInformation: {
      if (room < kAttributeInformationHeader) break;
      uint32_t attributes = FILE_READ_ONLY_VOLUME | FILE_CASE_PRESERVED_NAMES;
      if (info.joliet) attributes |= FILE_UNICODE_ON_DISK;
      Put32(out, 0, attributes);
      Put32(out, 4, info.joliet ? 110 : 221);
      std::u16string name(kFileSystemName);
      Put32(out, 8, static_cast<uint32_t>(name.size() * 2));
      uint32_t n = PutText(out, room, kAttributeInformationHeader, name, &whole);
      return Complete(irp, whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW, n);
    }
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  return Complete(irp, STATUS_BUFFER_TOO_SMALL);
}

}  // namespace platform::cdfs
