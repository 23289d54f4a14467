// IRP_MJ_QUERY_VOLUME_INFORMATION and IRP_MJ_SET_VOLUME_INFORMATION: label, serial number,
// sizes, device type and file-system attributes from the VPB and the formatter; the label goes
// to the formatter.
#include <algorithm>
#include <cstring>

#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"
#include "platform/core/bytes.h"

namespace host::nt5 {
namespace {

using platform::Put16;
using platform::Put32;
using platform::Put64;
using platform::Put8;

// Sets the byte count before completion, because the IRP must not be touched afterwards.
NTSTATUS Finish(RequestContext* ctx, Irp* irp, NTSTATUS status, uint64_t information) {
  irp->IoStatus.Information = information;
  CompleteRequest(ctx, irp, status);
  return status;
}

// Control characters have to be refused before the search: strchr also matches the terminating
// zero, and would find a zero byte in the list.
bool LegalLabelByte(uint8_t c) {
  if (c >= 0x80) return true;
  if (c < 0x20) return false;
  return std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
}

}  // namespace

NTSTATUS CommonQueryVolumeInformation(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Fcb* fcb;
  Ccb* ccb;
  if (DecodeFileObject(sl->FileObject, &fcb, &ccb) == UnopenedFileObject) {
    return Finish(ctx, irp, STATUS_INVALID_PARAMETER, 0);
  }
  Vcb* vcb = fcb->vcb;
  uint32_t length = sl->Parameters.QueryVolume.Length;
  auto* out = static_cast<uint8_t*>(irp->SystemBuffer);
  uint32_t cls = sl->Parameters.QueryVolume.FsInformationClass;
  // Indexed by information class, these are the fixed bytes of each answer: 24, for example, is
  // two 64-bit and two 32-bit values. The entry for the label class is a filler, since that class
  // is refused below.
  static const uint32_t kMinimum[] = {0, 18, 0, 24, 8, 12};
  if (cls < 1 || cls > 5 || cls == FileFsLabelInformation) {
    return Finish(ctx, irp, STATUS_INVALID_PARAMETER, 0);
  }
  if (out == nullptr || length < kMinimum[cls]) {
    return Finish(ctx, irp, STATUS_INFO_LENGTH_MISMATCH, 0);
  }
  vcb->resource.AcquireShared(true);
  uint64_t information = 0;
  NTSTATUS status = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        VerifyVcb(ctx, vcb);
        bool write_protected = (vcb->flags & VCB_WRITE_PROTECTED) != 0;
        switch (cls) {
          case FileFsVolumeInformation: {
            std::memset(out, 0, 18);
            int64_t created = vcb->volume_fcb != nullptr ? vcb->volume_fcb->creation_time : 0;
            Put64(out, 0, static_cast<uint64_t>(created));
            KIRQL irql;
            IoAcquireVpbSpinLock(&irql);
            Put32(out, 8, vcb->vpb->SerialNumber);
            uint32_t label_bytes = vcb->vpb->VolumeLabelLength;
            // Rounded down to whole characters. With length 25, 7 bytes remain after the fixed
            // part and 6 are used; a 10-byte label then gives three characters, an information
            // value of 24 and STATUS_BUFFER_OVERFLOW.
            uint32_t fit = std::min(label_bytes, (length - 18) & ~1u);
            for (uint32_t i = 0; i < fit / 2; ++i) Put16(out, 18 + i * 2, vcb->vpb->VolumeLabel[i]);
            IoReleaseVpbSpinLock(irql);
            Put32(out, 12, fit);
            Put8(out, 16, 0);
            information = 18 + fit;
            return fit < label_bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
          }
          case FileFsSizeInformation: {
            std::memset(out, 0, 24);
            control::MediaStats stats;
            // If the formatter has no figures, the zeroed buffer is returned as it is, with
            // success.
            if (BridgeGetMediaStats(vcb, &stats)) {
              // The shift turns bytes into 2048-byte units, matching the one sector per unit and
              // 2048 bytes per sector reported below: 1,048,576 bytes are 512 units.
              Put64(out, 0, stats.capacity >> 11);
              Put64(out, 8, write_protected ? 0 : stats.remaining >> 11);
              Put32(out, 16, 1);
              Put32(out, 20, 2048);
            }
            information = 24;
            return STATUS_SUCCESS;
          }
          case FileFsDeviceInformation:
            Put32(out, 0, FILE_DEVICE_CD_ROM);
            Put32(out, 4, vcb->target_device->Characteristics);
            information = 8;
            return STATUS_SUCCESS;
          case FileFsAttributeInformation: {
            char format[20] = {};
            if (!BridgeGetMediaInfo(vcb, nullptr, nullptr, 0, format, sizeof(format))) {
              return STATUS_SUCCESS;
            }
            Put32(out, 0, 0x6 | (write_protected ? 0x80000 : 0));
            Put32(out, 4, 255);
            uint32_t bytes = static_cast<uint32_t>(std::strlen(format) * 2);
            // The name is cut the same way as the label above: a three-character name needs 6
            // bytes, so a length of 16 leaves room for two characters.
            uint32_t fit = std::min(bytes, (length - 12) & ~1u);
            Put32(out, 8, fit);
            for (uint32_t i = 0; i < fit / 2; ++i) {
              // The cast to an unsigned byte keeps a character above 0x7F from being sign-extended
              // into a wrong 16-bit value.
              Put16(out, 12 + i * 2, static_cast<uint8_t>(format[i]));
            }
            information = 12 + fit;
            return fit < bytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
          }
          default:
            return STATUS_INVALID_PARAMETER;
        }
      },
      [&](NTSTATUS raised) -> NTSTATUS {
        // The resource must be released on this path too, or a raised status would leave the
        // volume locked. The status is then raised again for the caller.
        vcb->resource.Release();
        throw RaisedStatus(raised);
      });
  vcb->resource.Release();
  // STATUS_BUFFER_OVERFLOW is a warning, not an error, so a shortened answer keeps its byte count.
  return Finish(ctx, irp, status, NT_ERROR(status) ? 0 : information);
}

namespace {

NTSTATUS SetVolumeLabel(Vcb* vcb, const uint8_t* in, uint32_t length) {
  if (length < 4) return STATUS_INVALID_PARAMETER;
  uint32_t bytes = platform::Get32(in, 0);
  // The input is a 32-bit byte count followed by the characters. The subtraction cannot wrap,
  // because length is at least 4 here; an odd count would split a character.
  if (bytes > 128 || (bytes & 1) || bytes > length - 4) return STATUS_INVALID_VOLUME_LABEL;
  std::u16string label;
  for (uint32_t i = 0; i < bytes / 2; ++i) label.push_back(platform::Get16(in, 4 + i * 2));
  // The OEM form: printable ASCII only on this machine's code page.
  std::string oem;
  for (char16_t c : label) {
    if (c > 0x7E) return STATUS_INVALID_VOLUME_LABEL;
    oem.push_back(static_cast<char>(c));
  }
  if (oem.size() > 64) return STATUS_INVALID_VOLUME_LABEL;
  for (char c : oem) {
    if (!LegalLabelByte(static_cast<uint8_t>(c))) return STATUS_INVALID_VOLUME_LABEL;
  }
  while (!oem.empty() && oem.back() == ' ') oem.pop_back();
  // Rebuilt from the form without trailing blanks, so "AB  " is stored as "AB". A label of blanks
  // alone becomes empty and is accepted.
  label.assign(oem.begin(), oem.end());
  // The VPB holds 32 characters; a longer label could not be shown whole and is refused.
  if (label.size() > kMaximumVolumeLabelLength) return STATUS_INVALID_VOLUME_LABEL;
  // The formatter goes first: if it refuses the label, the VPB still shows the old one.
  if (!BridgeSetMediaInfo(vcb, label)) return STATUS_INVALID_VOLUME_LABEL;
  KIRQL irql;
  // The query copies the label under the same lock, so it cannot see new characters with an old
  // length.
  IoAcquireVpbSpinLock(&irql);
  std::memset(vcb->vpb->VolumeLabel, 0, sizeof(vcb->vpb->VolumeLabel));
  for (size_t i = 0; i < label.size(); ++i) vcb->vpb->VolumeLabel[i] = label[i];
  vcb->vpb->VolumeLabelLength = static_cast<uint16_t>(label.size() * 2);
  IoReleaseVpbSpinLock(irql);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CommonSetVolumeInformation(RequestContext* ctx, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  Fcb* fcb;
  Ccb* ccb;
  // Only a handle to the volume itself may set the label; files and directories are refused.
  if (DecodeFileObject(sl->FileObject, &fcb, &ccb) != UserVolumeOpen) {
    return Finish(ctx, irp, STATUS_ACCESS_DENIED, 0);
  }
  Vcb* vcb = fcb->vcb;
  if (vcb->flags & VCB_WRITE_PROTECTED) return Finish(ctx, irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
  // What follows blocks for the resource, so a request that may not wait is handed on before
  // anything is locked.
  if (!CanWait(ctx)) return PostRequest(ctx, irp);
  vcb->resource.AcquireExclusive(true);
  NTSTATUS status = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        // Raises if the volume is being dismounted or needs a verify, so the label cannot go to a
        // changed medium.
        VerifyFcbOperation(ctx, vcb->root_fcb);
        if (sl->Parameters.SetVolume.FsInformationClass != FileFsLabelInformation) {
          return STATUS_INVALID_PARAMETER;
        }
        auto* in = static_cast<const uint8_t*>(irp->SystemBuffer);
        if (in == nullptr) return STATUS_INVALID_PARAMETER;
        return SetVolumeLabel(vcb, in, sl->Parameters.SetVolume.Length);
      },
      [&](NTSTATUS raised) -> NTSTATUS {
        vcb->resource.Release();
        throw RaisedStatus(raised);
      });
  vcb->resource.Release();
  return Finish(ctx, irp, status, 0);
}

}  // namespace host::nt5
