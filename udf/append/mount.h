// Registration of the append-only formatter ("udfa") with the formatter host, its per-drive
// mounted volume (kept as the drive's formatter slot data) and the mount and unmount entries.
// A mounted volume takes over the drive's status, unmount, flush, rewind, utility and file
// slots and puts the saved entries back when it is unmounted.
//
// Mount and Unmount run on the drive's worker thread under the drive guard held exclusively;
// the other slots run on callers' threads under the shared guard (see files.h for the locks).
#pragma once

#include <cstdint>
#include <memory>

#include "host/host_api.h"
#include "udf/append/files.h"
#include "udf/append/device.h"
#include "udf/append/loader.h"

namespace udf::append {

inline constexpr int32_t kFormatterPriority = 60;
// First-error codes: changes that could not be recorded; a medium that takes no writes.
inline constexpr int32_t kErrorWriteFailure = 6;
inline constexpr int32_t kErrorWriteProtected = 7;

// Blocks a mount works on in place of the drive's block device, for tools and tests that hold
// a volume image in memory (target null: nothing to mount).
struct MediumBinding {
  BlockTarget* target = nullptr;
  uint32_t recorded_end = 0;
};
using MediumSource = MediumBinding (*)(host::DriveHandle);
void SetMediumSource(MediumSource source);

// Registers the formatter record (filled once); 1 when the host gave it a number.
int32_t FormatterStartup();
void FormatterShutdown();
int32_t RegistrationNumber();
// "UDF", "UDF 1.50 R", "UDF 1.50", "UDF AO" in any case, or no name.
bool AcceptedFormatName(const char* name);

struct MountedVolume {
  FormatterVolume volume;
  VolumeNamespaceOwner owner{&volume};
  PagedRecordStore store{};
  std::unique_ptr<UdfNamespace> ns;
  bool ns_ready = false;  // the tree holds its root
  std::unique_ptr<AppendFiles> files;
  host::DriveOpTable saved{};
  uint32_t slot_word = 0;

  MountedVolume();
  ~MountedVolume();
};

int32_t Mount(host::DriveHandle handle, const char* format_name, const char16_t* label,
              uint32_t* flags, uint32_t data_length, const void* data);
void Unmount(host::DriveHandle handle, uint32_t flags);
// The drive's mounted volume, null when it has none.
MountedVolume* VolumeOf(host::DriveHandle handle);

}  // namespace udf::append
