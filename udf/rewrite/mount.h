// Registration of the rewritable formatter ("udf") with the formatter host, its per-drive
// volume (the drive's formatter slot data), the mount and unmount entries and the volume-level
// slots: status, flush, background-format close, rewind and utility. A mounted volume takes
// over the drive's file slots too and puts every saved entry back when it is unmounted.
//
// Mount and Unmount run under the host's mount semaphore with the drive guard held exclusively;
// the other slots run on the drive's worker thread or file-system threads under the shared
// guard, serialised by the volume lock (files.h gives the lock order).
#pragma once

#include <cstdint>

#include "host/host_api.h"
#include "udf/rewrite/volume.h"

namespace udf::rewrite {

inline constexpr int32_t kFormatterPriority = 50;

// Lays a new volume out on the medium (the media initialisation); set by the part of the
// formatter that formats. Without it a format request fails.
using FormatVolumeFn = bool (*)(RewriteVolume* v, host::DriveHandle drive, const char16_t* label,
                                uint32_t* flags, uint32_t data_length, const void* data);
void SetFormatVolume(FormatVolumeFn format);
// Closes the writable session at an unmount that asks for it (OPF_CLOSESESSION, OPF_FINALIZE);
// set by the part of the formatter that closes sessions.
using CloseSessionFn = bool (*)(RewriteVolume* v, host::DriveHandle drive, uint32_t flags);
void SetCloseSession(CloseSessionFn close);
// Opens the volume's extent I/O on its drive when it has none (a medium that became readable
// by its physical format) and takes the geometry. False when the medium cannot be read.
bool OpenVolumeIo(RewriteVolume* v);
// The progress slot's answer while a format or a session close runs.
bool VolumeProgress(host::DriveHandle drive, host::DriveProgress* progress);

// Registers the formatter record; 1 when the host gave it a number.
int32_t FormatterStartup();
int32_t RegistrationNumber();
host::FormatterRecord* FormatterRecordOf();
// "UDF", "UDF RW", "UDF 1.50 RW", "UDF1.02", "UDF2.00", "UDF2.01", "UDF EW" in any case, or none.
bool AcceptedFormatName(const char* name);

int32_t Mount(host::DriveHandle drive, const char* format_name, const char16_t* label,
              uint32_t* flags, uint32_t data_length, const void* data);
void Unmount(host::DriveHandle drive, uint32_t flags);
int32_t QueryFormatCaps(host::DriveHandle drive, const char* format_name, uint32_t* caps);
// The drive's mounted volume, null when it has none.
RewriteVolume* VolumeOf(host::DriveHandle drive);

// The volume flush: dirty nodes, descriptors, the space bitmap. False when a node could not
// be written (the volume is then read-only).
bool FlushVolume(RewriteVolume* v);
// Writes a closed integrity descriptor when the volume is open (after flushing what is dirty).
bool RewindVolume(RewriteVolume* v);
// Something waits to be written.
bool FlushNeeded(RewriteVolume* v);
// Resets the volume as at its construction before it is read again: lists, partitions, flags,
// revision and the name tree go; the geometry is asked again. False when the extent I/O
// reports no usable geometry.
bool ReinitVolume(RewriteVolume* v);

}  // namespace udf::rewrite
