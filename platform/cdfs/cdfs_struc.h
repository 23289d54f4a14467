// The CD file system's in-memory records and the routines of its request files.
//
//   Globals   the driver, its file-system device, the mounted volumes (global mutex)
//   Volume    one per mount, the extension of its volume device: the device its reads go to,
//             the VPB, the session and what its descriptors say (volume mutex)
//   Ccb       one per open file object (FsContext2): what was opened and, for a directory, the
//             state of its enumeration
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cdfs/iso9660.h"
#include "platform/nt/io.h"
#include "platform/ntfs/fileio.h"
#include "platform/ntfs/volume.h"

namespace platform::cdfs {

using nt::DeviceObject;
using nt::Irp;
using nt::IoStackLocation;
using nt::NTSTATUS;

struct Volume {
  DeviceObject* volume_device = nullptr;
  DeviceObject* target = nullptr;  // top of the storage device's stack: reads go there
  DeviceObject* real = nullptr;    // the storage device
  nt::Vpb* vpb = nullptr;
  uint32_t session_start = 0;
  VolumeInfo info;
  bool dismounted = false;
  std::mutex mu;
};

enum class OpenKind { kVolume, kDirectory, kFile };

struct Ccb {
  Volume* volume = nullptr;
  OpenKind kind = OpenKind::kFile;
  Entry entry;           // the file or directory (the root for a volume open)
  std::u16string path;   // "\" for the root, "\dir\file" otherwise
  // Directory enumeration.
  bool enumerating = false;
  std::u16string expression;
  std::vector<Entry> listing;  // "." and ".." first below the root
  size_t next = 0;
};

struct Globals {
  nt::DriverObject* driver = nullptr;
  DeviceObject* file_system_device = nullptr;
  std::vector<Volume*> volumes;
  uint64_t mount_attempts = 0;
  int mounts = 0;
  std::mutex mu;
};
Globals& G();
// Whether Cdfs's file-system device is there (the recogniser loads it once).
bool CdfsLoaded();

// Completes the request with `status` and `information`.
NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information = 0);
// The volume of a volume device, or null for the file-system device.
Volume* VolumeOf(DeviceObject* device);
// Reads sectors of the volume's disc through its storage stack.
SectorReader ReaderOf(Volume* volume);
// Rights that would change a file, a directory or the volume.
bool WantsChange(uint32_t desired_access);
// 100 ns units since 1601 of the entry's recording time, and its attributes.
uint32_t AttributesOf(const Entry& entry);
uint64_t AllocationOf(const Entry& entry);

// fsctrl.cpp
NTSTATUS FileSystemControl(DeviceObject* device, Irp* irp);
// Takes the volume off its device (a verify found another disc, or a dismount): a fresh VPB
// goes onto the storage device so the next open mounts again. Under the volume's mutex.
void DetachVolumeLocked(Volume* volume);
// create.cpp
NTSTATUS Create(Volume* volume, Irp* irp);
// read.cpp
NTSTATUS Read(Volume* volume, Irp* irp);
// dirctrl.cpp
NTSTATUS DirectoryControl(Volume* volume, Irp* irp);
// fileinfo.cpp
NTSTATUS QueryInformation(Volume* volume, Irp* irp);
NTSTATUS SetInformation(Volume* volume, Irp* irp);
// volinfo.cpp
NTSTATUS QueryVolumeInformation(Volume* volume, Irp* irp);

}  // namespace platform::cdfs
