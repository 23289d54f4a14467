// VPBs, file-system registration, mount, verify and the volume create path.
#include "platform/ntfs/volume.h"

#include "platform/ntfs/cache.h"
#include "platform/ntfs/fileio.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "platform/nt/ps.h"
#include "platform/nt/text.h"

namespace platform::nt {

namespace {

// Keeps one current VPB per storage device, mounts file systems on it on demand, and turns named
// opens into create requests to the mounted volume's device stack. An open takes a counted VPB
// reference under the mount lock, and its file object gives it back just before its close. A VPB
// replaced while still referenced moves to the retired list, and whoever drops its last reference
// frees it. Where both locks are needed, mount_mu is taken before vpb_mu, and requests to file
// systems go out without vpb_mu. Hard-error popups and file-system control requests are handled
// here too.
struct VolumeState {
  std::recursive_mutex vpb_mu;
  std::recursive_mutex mount_mu;
  std::map<DeviceObject*, Vpb*> device_vpbs;  // each device referenced while it has a VPB
  std::vector<Vpb*> retired;                  // swapped out, freed when unreferenced
  std::mutex fs_mu;
  std::vector<DeviceObject*> file_systems;  // newest first, each referenced
};

void ReleaseDeletedDeviceVpbs() { IoReleaseVpbs(); }

// Everything is built on first use, so no code depends on the order in which globals of different
// files are constructed.
VolumeState& State() {
  static VolumeState s;
  // A device that goes gives back its VPB once nothing mounts or references it.
  static const bool hooked = (IoSetDeviceDeletedHook(ReleaseDeletedDeviceVpbs), true);
  (void)hooked;
  return s;
}

// Each thread sees only the device it set itself. The pointer takes no reference, so it does not
// keep the device alive.
thread_local DeviceObject* hard_error_device = nullptr;

// Only these storage types ever get a VPB; IoCreateVolumeFileEx opens a device of another type
// directly, without a mount.
bool Mountable(uint32_t type) {
  return type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM || type == FILE_DEVICE_TAPE ||
         type == FILE_DEVICE_VIRTUAL_DISK;
}

// Maps the storage device's type to the type its file systems register with. A virtual disk has no
// case of its own and takes the default, so it is offered to the disk file systems.
uint32_t FileSystemType(uint32_t storage_type) {
  switch (storage_type) {
    case FILE_DEVICE_CD_ROM:
      return FILE_DEVICE_CD_ROM_FILE_SYSTEM;
    case FILE_DEVICE_TAPE:
      return FILE_DEVICE_TAPE_FILE_SYSTEM;
    default:
      return FILE_DEVICE_DISK_FILE_SYSTEM;
  }
}

// The VPB is constructed in a pool block because FreeVpb hands back any VPB, including one from a
// file system, through ExFreePool. No destructor runs there, so Vpb must not hold a member that
// needs one.
Vpb* NewVpb(DeviceObject* real) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(Vpb), kVpbTag);
  if (!block) return nullptr;
  Vpb* vpb = new (block) Vpb;
  vpb->RealDevice = real;
  return vpb;
}

// A VPB a file system swapped in came from its own pool block and tag.
void FreeVpb(Vpb* vpb) { ExFreePool(vpb); }

// Sends a file-system-control request and waits for its answer.
NTSTATUS SendFsControl(DeviceObject* to, uint8_t minor, Vpb* vpb, DeviceObject* device) {
  // The event and the status block live on this stack while the request points at them, so the
  // function must not return before the request has completed.
  KEvent event;
  IoStatusBlock iosb;
  Irp* irp = IoAllocateIrp(to->StackSize);
  irp->io_manager_owned = true;
  irp->UserEvent = &event;
  irp->UserIosb = &iosb;
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  sl->MinorFunction = minor;
  // The arguments depend on the minor function: a mount passes the VPB and the top of the storage
  // stack, a verify the VPB and the volume device, and a load two nulls.
  sl->Parameters.Others.Argument1 = vpb;
  sl->Parameters.Others.Argument2 = device;
  NTSTATUS status = IoCallDriver(to, irp);
  // The event decides, not just the returned status: a driver may return a final status before the
  // completion has signalled. After a wait the status block holds the real answer.
  if (status == STATUS_PENDING || !event.ReadState()) {
    KeWaitForSingleObject(&event);
    status = iosb.Status;
  }
  return status;
}

// A file object opened through a volume: it holds a VPB reference until its close is sent. The
// reference goes just before the close, so that the file system's close sees the count of the
// opens that remain (and decides about its volume on that); a retired VPB is freed after it.
struct VolumeFileObject : FileObject {
  // Whoever creates the object has already counted this reference; setting the pointer does not
  // count it.
  Vpb* vpb = nullptr;

 protected:
  void LastReferenceGone() override {
    // Copied first because the base call below deletes this object, and the VPB is still needed
    // afterwards.
    Vpb* v = vpb;
    VolumeState& s = State();
    {
      std::lock_guard g(s.vpb_mu);
      if (v->ReferenceCount > 0) --v->ReferenceCount;
    }
    FileObject::LastReferenceGone();  // sends the close and deletes this
    bool free = false;
    {
      // The lock was free while the close ran, so the list and the count are looked at afresh. A
      // VPB that is still its device's current one is not in the list and stays, even with a count
      // of zero.
      std::lock_guard g(s.vpb_mu);
      auto it = std::find(s.retired.begin(), s.retired.end(), v);
      if (it != s.retired.end() && v->ReferenceCount == 0) {
        s.retired.erase(it);
        free = true;
      }
    }
    if (free) FreeVpb(v);
  }
};

// The create's open of the storage device counts on it as IoCreateFile's does; the file
// object's last reference takes it back.
void CountOpen(DeviceObject* device) { std::atomic_ref<int>(device->open_count).fetch_add(1); }

// Mounts when needed and answers the mounted VPB with a new reference and the top of its
// volume device's stack (referenced). Runs under the mount lock.
NTSTATUS ReferenceMountedVpb(DeviceObject* real, Vpb** out, DeviceObject** volume) {
  VolumeState& s = State();
  // Held from the mount until the reference is counted, so that no other mount or verify can run
  // in between.
  std::lock_guard m(s.mount_mu);
  NTSTATUS status = IoMountVolume(real);
  if (!NT_SUCCESS(status)) return status;
  std::lock_guard g(s.vpb_mu);
  // The VPB is looked up again after the mount, since IoSetDeviceVpb may have put another one in
  // place of the one the mount began with.
  Vpb* vpb = IoGetDeviceVpb(real);
  if (!vpb || !(vpb->Flags & VPB_MOUNTED) || !vpb->DeviceObject) return STATUS_WRONG_VOLUME;
  if (vpb->Flags & VPB_LOCKED) return STATUS_ACCESS_DENIED;
  // Counted only after all checks have passed, so the error returns above have nothing to undo.
  ++vpb->ReferenceCount;
  *out = vpb;
  *volume = IoGetAttachedDeviceReference(vpb->DeviceObject);
  return STATUS_SUCCESS;
}

}  // namespace

// The lock is a recursive mutex, so its holder may call IoGetDeviceVpb or IoSetDeviceVpb, which
// take it again. The same thread must release it. The IRQL is always given as 0 and is ignored on
// release.
void IoAcquireVpbSpinLock(KIRQL* irql) {
  State().vpb_mu.lock();
  if (irql) *irql = 0;
}

void IoReleaseVpbSpinLock(KIRQL) { State().vpb_mu.unlock(); }

// Creates the VPB the first time a mountable device is asked about. The pointer comes back without
// a counted reference, so a caller that keeps it must raise ReferenceCount under the VPB lock.
// Null means no device, a type that cannot be mounted, a deleted device without a VPB, or no pool
// memory.
Vpb* IoGetDeviceVpb(DeviceObject* real) {
  if (!real || !Mountable(real->DeviceType)) return nullptr;
  VolumeState& s = State();
  std::lock_guard g(s.vpb_mu);
  auto it = s.device_vpbs.find(real);
  if (it != s.device_vpbs.end()) return it->second;
  // Only a new VPB is refused to a deleted device; one it already has was returned above, so that
  // its volume can still be wound up.
  if (real->deleted) return nullptr;
  Vpb* vpb = NewVpb(real);
  if (!vpb) return nullptr;
  // The table keeps the device alive as its key; IoReleaseVpbs drops this reference when it
  // removes the entry.
  ObReferenceObject(real);
  s.device_vpbs[real] = vpb;
  return vpb;
}

// Makes the given VPB the device's current one and takes ownership of it. The old one is freed at
// once if nothing references it, otherwise it is retired.
void IoSetDeviceVpb(DeviceObject* real, Vpb* vpb) {
  VolumeState& s = State();
  Vpb* old = nullptr;
  {
    std::lock_guard g(s.vpb_mu);
    auto it = s.device_vpbs.find(real);
    if (it == s.device_vpbs.end()) {
      ObReferenceObject(real);
      s.device_vpbs[real] = vpb;
      return;
    }
    old = it->second;
    it->second = vpb;
    // Setting the current VPB again must stop here, or the VPB just installed would be freed or
    // retired.
    if (old == vpb) return;
    // With two files still open on the old VPB, its count is 2 and it is retired; the first close
    // brings it to 1, and the second to 0, which frees it.
    if (old->ReferenceCount > 0) {
      s.retired.push_back(old);
      old = nullptr;
    }
  }
  if (old) FreeVpb(old);
}

// Gives back one counted reference; the count stops at zero. Only a retired VPB is freed, and
// since its removal from the list happens under the lock, just one caller can come to free it.
void IoDereferenceVpb(Vpb* vpb) {
  VolumeState& s = State();
  bool free = false;
  {
    std::lock_guard g(s.vpb_mu);
    if (vpb->ReferenceCount > 0) --vpb->ReferenceCount;
    auto it = std::find(s.retired.begin(), s.retired.end(), vpb);
    if (it != s.retired.end() && vpb->ReferenceCount == 0) {
      s.retired.erase(it);
      free = true;
    }
  }
  if (free) FreeVpb(vpb);
}

// Answers null for a null file or one that was not opened through a volume. The VPB is not counted
// for the caller and stays valid only as long as the file object holds its own reference.
Vpb* IoGetFileObjectVpb(FileObject* file) {
  auto* volume_file = dynamic_cast<VolumeFileObject*>(file);
  return volume_file ? volume_file->vpb : nullptr;
}

// Drops the VPBs of deleted devices that are neither mounted nor referenced. The result counts all
// that remain, including those of live devices and the retired ones.
size_t IoReleaseVpbs() {
  VolumeState& s = State();
  std::vector<std::pair<DeviceObject*, Vpb*>> gone;
  size_t remain;
  {
    std::lock_guard g(s.vpb_mu);
    for (auto it = s.device_vpbs.begin(); it != s.device_vpbs.end();) {
      Vpb* vpb = it->second;
      if (it->first->deleted && vpb->ReferenceCount == 0 && !(vpb->Flags & VPB_MOUNTED)) {
        gone.emplace_back(it->first, vpb);
        it = s.device_vpbs.erase(it);
      } else {
        ++it;
      }
    }
    remain = s.device_vpbs.size() + s.retired.size();
  }
  // Done after the lock is released and the entries are out of the table, so whatever the last
  // device reference sets off finds the table consistent.
  for (auto& [device, vpb] : gone) {
    FreeVpb(vpb);
    ObDereferenceObject(device);
  }
  return remain;
}

NTSTATUS IoRegisterFileSystem(DeviceObject* fs) {
  if (!fs) return STATUS_INVALID_PARAMETER;
  if (fs->deleted) return STATUS_NO_SUCH_DEVICE;
  VolumeState& s = State();
  std::lock_guard g(s.fs_mu);
  if (std::find(s.file_systems.begin(), s.file_systems.end(), fs) != s.file_systems.end())
    return STATUS_OBJECT_NAME_COLLISION;
  ObReferenceObject(fs);
  // Inserting at the front makes the latest registration the first one asked at a mount.
  s.file_systems.insert(s.file_systems.begin(), fs);
  fs->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// An unknown device is ignored. The registration's reference is dropped only after the lock is
// released.
void IoUnregisterFileSystem(DeviceObject* fs) {
  VolumeState& s = State();
  bool found = false;
  {
    std::lock_guard g(s.fs_mu);
    auto it = std::find(s.file_systems.begin(), s.file_systems.end(), fs);
    if (it != s.file_systems.end()) {
      s.file_systems.erase(it);
      found = true;
    }
  }
  if (found) ObDereferenceObject(fs);
}

// A snapshot in the order of asking. The devices are not referenced for the caller, unlike the
// candidates IoMountVolume collects for itself.
std::vector<DeviceObject*> IoFileSystemQueue(uint32_t storage_type) {
  uint32_t type = FileSystemType(storage_type);
  VolumeState& s = State();
  std::lock_guard g(s.fs_mu);
  std::vector<DeviceObject*> out;
  for (DeviceObject* fs : s.file_systems)
    if (fs->DeviceType == type && !fs->deleted) out.push_back(fs);
  return out;
}

// Offers the device to the registered file systems until one accepts it, and succeeds at once if
// it is already mounted. The mount lock is recursive because ReferenceMountedVpb and
// IoVerifyVolume call this while holding it.
NTSTATUS IoMountVolume(DeviceObject* real) {
  VolumeState& s = State();
  std::lock_guard m(s.mount_mu);
  Vpb* vpb = IoGetDeviceVpb(real);
  if (!vpb) return STATUS_UNRECOGNIZED_VOLUME;
  {
    std::lock_guard g(s.vpb_mu);
    if (vpb->Flags & VPB_MOUNTED) return STATUS_SUCCESS;
  }
  if (real->deleted) return STATUS_NO_SUCH_DEVICE;
  real->Flags &= ~DO_VERIFY_VOLUME;
  NTSTATUS status = STATUS_UNRECOGNIZED_VOLUME;
  // The file system is given the top of the storage stack, so its transfers pass through any
  // device attached above the real one.
  DeviceObject* top = IoGetAttachedDeviceReference(real);
  // A recogniser that answers STATUS_FS_DRIVER_REQUIRED is asked to load its file system
  // (IRP_MN_LOAD_FILE_SYSTEM); the offer then starts again from the newest registration.
  for (int round = 0; round < 4; ++round) {
    // Each candidate stays referenced while it is asked.
    std::vector<DeviceObject*> candidates;
    {
      std::lock_guard g(s.fs_mu);
      uint32_t type = FileSystemType(real->DeviceType);
      for (DeviceObject* fs : s.file_systems) {
        if (fs->DeviceType != type || fs->deleted) continue;
        ObReferenceObject(fs);
        candidates.push_back(fs);
      }
    }
    // With no candidate of the right type, this is the round's answer.
    status = STATUS_UNRECOGNIZED_VOLUME;
    bool loaded = false;
    for (size_t i = 0; i < candidates.size(); ++i) {
      DeviceObject* fs = IoGetAttachedDeviceReference(candidates[i]);
      status = SendFsControl(fs, IRP_MN_MOUNT_VOLUME, vpb, top);
      if (status == STATUS_FS_DRIVER_REQUIRED) {
        // Say only a recogniser is registered: it asks for its driver, the load succeeds and the
        // driver registers itself. The next round then collects the list anew and asks the driver
        // first, being the newest. If the load fails, the next candidate of this round is asked
        // instead.
        loaded = NT_SUCCESS(SendFsControl(fs, IRP_MN_LOAD_FILE_SYSTEM, nullptr, nullptr));
        ObDereferenceObject(fs);
        if (loaded) break;
        continue;
      }
      ObDereferenceObject(fs);
      if (NT_SUCCESS(status)) {
        std::lock_guard g(s.vpb_mu);
        // A success without a volume device would leave a mounted VPB that no create could be sent
        // to, so it counts as not recognised and the next candidate is asked.
        if (!vpb->DeviceObject) {
          ReportKernelFault("file system " + candidates[i]->DriverObject->DriverName +
                            " mounted a volume without naming its volume device");
          status = STATUS_UNRECOGNIZED_VOLUME;
          continue;
        }
        vpb->Flags |= VPB_MOUNTED;
        break;
      }
      // Only "not mine" passes the device on to the next file system; any other error, such as a
      // failed read, ends the search and is returned.
      if (status != STATUS_UNRECOGNIZED_VOLUME) break;
    }
    for (DeviceObject* fs : candidates) ObDereferenceObject(fs);
    if (!loaded) break;
    // The loader's request for a driver is no final answer. If the last round also ends in a load,
    // the caller gets this status.
    status = STATUS_UNRECOGNIZED_VOLUME;
  }
  ObDereferenceObject(top);
  // Other success codes are folded into one, so callers see a single value for a mounted volume.
  if (NT_SUCCESS(status)) status = STATUS_SUCCESS;
  return status;
}

// Asks the mounted file system whether its volume is still the one in the device, and mounts anew
// if it is not. The second argument is ignored.
NTSTATUS IoVerifyVolume(DeviceObject* real, bool) {
  VolumeState& s = State();
  std::lock_guard m(s.mount_mu);
  Vpb* vpb = IoGetDeviceVpb(real);
  if (!vpb) return STATUS_INVALID_DEVICE_REQUEST;
  DeviceObject* volume = nullptr;
  {
    std::lock_guard g(s.vpb_mu);
    if ((vpb->Flags & VPB_MOUNTED) && vpb->DeviceObject) {
      volume = vpb->DeviceObject;
      // The verify may end in a dismount that deletes the volume device, so it is kept until the
      // request is answered.
      ObReferenceObject(volume);
    }
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (volume) {
    DeviceObject* top = IoGetAttachedDeviceReference(volume);
    status = SendFsControl(top, IRP_MN_VERIFY_VOLUME, vpb, volume);
    ObDereferenceObject(top);
    ObDereferenceObject(volume);
  }
  bool mounted;
  {
    std::lock_guard g(s.vpb_mu);
    // Read again because the file system may have swapped the VPB or cleared its mounted flag
    // while it verified.
    Vpb* now = IoGetDeviceVpb(real);
    mounted = now && (now->Flags & VPB_MOUNTED);
  }
  if (!NT_SUCCESS(status) || !mounted) {
    NTSTATUS mount = IoMountVolume(real);
    // A verify that succeeded but left nothing mounted becomes STATUS_WRONG_VOLUME if the new
    // mount works, and the mount's error otherwise. A verify that failed keeps its own status
    // whatever the mount says. Without an earlier volume, the mount's status is the answer.
    if (NT_SUCCESS(status) && volume) status = NT_SUCCESS(mount) ? STATUS_WRONG_VOLUME : mount;
    if (!volume) status = mount;
  }
  return status;
}

void IoSetHardErrorOrVerifyDevice(Irp*, DeviceObject* device) { hard_error_device = device; }
DeviceObject* IoGetHardErrorOrVerifyDevice() { return hard_error_device; }

namespace {

std::mutex& PopupsMu() {
  static std::mutex mu;
  return mu;
}
std::vector<HardErrorPopup>& Popups() {
  static std::vector<HardErrorPopup> popups;
  return popups;
}

// Allocated by IoRaiseHardError and freed by AnswerPopup; the work item has to live until the
// worker runs it.
struct PopupAnswer {
  WorkQueueItem item;
  Irp* irp;
};

void AnswerPopup(void* parameter) {
  auto* answer = static_cast<PopupAnswer*>(parameter);
  Irp* irp = answer->irp;
  // Nothing in the work item is needed once the request has been copied out, so it is freed before
  // the completion runs.
  delete answer;
  IoCompleteRequest(irp);
}

}  // namespace

// Records the popup and leaves the request to a worker thread, which completes it with the status
// it already carries. The caller must not touch the request afterwards, as it may complete at any
// moment.
void IoRaiseHardError(Irp* irp, Vpb* vpb, DeviceObject* real_device) {
  HardErrorPopup popup{irp->IoStatus.Status, {}, {}};
  if (vpb != nullptr) {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    // The label length is in bytes and a character takes two, so a length of 10 gives 5
    // characters. The lock keeps the label from changing during the copy.
    popup.label.assign(vpb->VolumeLabel, vpb->VolumeLabelLength / 2);
    IoReleaseVpbSpinLock(irql);
  }
  if (real_device != nullptr) popup.device = real_device->name;
  {
    std::lock_guard g(PopupsMu());
    Popups().push_back(std::move(popup));
  }
  auto* answer = new PopupAnswer;
  answer->irp = irp;
  ExInitializeWorkItem(&answer->item, AnswerPopup, answer);
  ExQueueWorkItem(&answer->item, DelayedWorkQueue);
}

// Hands over the popups collected so far and leaves the list empty, so each popup is reported
// once.
std::vector<HardErrorPopup> IoTakeHardErrorPopups() {
  std::lock_guard g(PopupsMu());
  std::vector<HardErrorPopup> out;
  out.swap(Popups());
  return out;
}

NTSTATUS IoCreateVolumeFile(std::string_view name, uint32_t desired_access,
                            uint32_t share_access, uint32_t options, uint16_t file_attributes,
                            KProcessorMode mode, FileObject** file, IoStatusBlock* iosb) {
  // Fields not set here keep the defaults of CreateParameters.
  CreateParameters p;
  p.name = name;
  p.desired_access = desired_access;
  p.share_access = share_access;
  p.options = options;
  p.file_attributes = file_attributes;
  p.mode = mode;
  return IoCreateVolumeFileEx(p, file, iosb);
}

namespace {

// Sends the create of `fo` to `volume` and waits for its answer.
NTSTATUS SendCreate(const CreateParameters& p, FileObject* fo, DeviceObject* volume,
                    IoStatusBlock* answer) {
  KEvent event;
  Irp* irp = IoAllocateIrp(volume->StackSize);
  irp->io_manager_owned = true;
  irp->UserEvent = &event;
  irp->UserIosb = answer;
  irp->RequestorMode = p.mode;
  irp->OriginalFileObject = fo;
  irp->AllocationSize = p.allocation_size;
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_CREATE;
  sl->Flags = p.flags;
  sl->FileObject = fo;
  sl->Parameters.Create.DesiredAccess = p.desired_access;
  sl->Parameters.Create.Options = p.options;
  sl->Parameters.Create.FileAttributes = p.file_attributes;
  sl->Parameters.Create.ShareAccess = static_cast<uint16_t>(p.share_access);
  NTSTATUS status = IoCallDriver(volume, irp);
  // Same rule as in SendFsControl: the event is on this stack, so the create must have completed
  // before the return.
  if (status == STATUS_PENDING || !event.ReadState()) {
    KeWaitForSingleObject(&event);
    status = answer->Status;
  }
  return status;
}

void FillAccess(const CreateParameters& p, FileObject* fo) {
  fo->ReadAccess = (p.desired_access & (GENERIC_READ | FILE_READ_DATA)) != 0;
  // The right to append alone is enough for write access.
  fo->WriteAccess = (p.desired_access & (GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  fo->DeleteAccess = (p.desired_access & DELETE) != 0;
  if (p.options & FILE_SYNCHRONOUS_IO_NONALERT) fo->Flags |= FO_SYNCHRONOUS_IO;
}

// An open relative to an open file of a volume: the same volume, no mount.
NTSTATUS CreateRelative(const CreateParameters& p, FileObject** file, IoStatusBlock* iosb) {
  FileObject* related = p.related;
  Vpb* vpb = IoGetFileObjectVpb(related);
  // The related file must have been opened through a volume, and its own create must have
  // succeeded.
  if (!related->created || !vpb) return iosb->Status = STATUS_INVALID_HANDLE;
  VolumeState& s = State();
  DeviceObject* volume;
  {
    std::lock_guard g(s.vpb_mu);
    // No mount or flag check is needed: the related file already holds a reference, so the VPB
    // cannot be freed here, even if it has been retired.
    ++vpb->ReferenceCount;
  }
  // The new file goes to the same device stack as the related one, not to whatever is mounted on
  // the device now.
  volume = related->target;
  ObReferenceObject(volume);
  auto* fo = new VolumeFileObject;
  fo->vpb = vpb;
  ObReferenceObject(related->DeviceObject);
  fo->DeviceObject = related->DeviceObject;
  CountOpen(related->DeviceObject);
  fo->target = volume;
  fo->FileName = Utf8ToUtf16(p.name);
  fo->RelatedFileObject = related;
  FillAccess(p, fo);
  IoStatusBlock answer;
  NTSTATUS status = SendCreate(p, fo, volume, &answer);
  // No reference was taken on the related file, so the pointer must not outlive the create.
  fo->RelatedFileObject = nullptr;
  // STATUS_REPARSE is a success code by its value, so it has to be excluded by name.
  if (NT_SUCCESS(status) && status != STATUS_REPARSE) {
    fo->created = true;
    *file = fo;
    *iosb = answer;
    return iosb->Status = STATUS_SUCCESS;
  }
  // The file object's last reference also gives back the VPB count taken above.
  ObDereferenceObject(fo);
  *iosb = answer;
  return iosb->Status = status;
}

}  // namespace

NTSTATUS IoCreateVolumeFileEx(const CreateParameters& p, FileObject** file,
                              IoStatusBlock* iosb) {
  *file = nullptr;
  IoStatusBlock local;
  if (!iosb) iosb = &local;
  *iosb = {};
  // A relative name is resolved by the volume of the related file, so no device is looked up.
  if (p.related) return CreateRelative(p, file, iosb);
  DeviceObject* device;
  std::string rest;
  NTSTATUS status = ObReferenceDeviceByName(p.name, &device, &rest);
  if (!NT_SUCCESS(status)) return iosb->Status = status;
  // Opens the device by its full name instead of through a volume. The reference from the lookup
  // goes first, since IoCreateFile starts again from the name.
  auto direct = [&] {
    ObDereferenceObject(device);
    iosb->Status = IoCreateFile(p.name, p.desired_access, p.share_access, p.options, p.mode, file);
    return iosb->Status;
  };
  if (!Mountable(device->DeviceType)) return direct();
  if (device->deleted || (device->Flags & DO_DEVICE_INITIALIZING)) {
    ObDereferenceObject(device);
    return iosb->Status = STATUS_NO_SUCH_DEVICE;
  }
  // One verify per create; a second STATUS_VERIFY_REQUIRED goes back to the caller.
  bool verified = false;
  constexpr int kMaxReparse = 8;
  IoStatusBlock answer;
  for (int attempt = 0; attempt < kMaxReparse; ++attempt) {
    Vpb* vpb;
    DeviceObject* volume;
    status = ReferenceMountedVpb(device, &vpb, &volume);
    // A bare device name can still be opened when no file system knows the contents, which gives
    // raw access; with a path after it there is nothing to resolve the path, and the error is
    // returned.
    if (status == STATUS_UNRECOGNIZED_VOLUME && rest.empty()) return direct();
    if (!NT_SUCCESS(status)) break;
    auto* fo = new VolumeFileObject;
    fo->vpb = vpb;
    // The file object needs its own device reference, because the one from the name lookup is
    // dropped when this function returns.
    ObReferenceObject(device);
    fo->DeviceObject = device;
    CountOpen(device);
    fo->target = volume;
    fo->FileName = Utf8ToUtf16(rest);
    FillAccess(p, fo);
    answer = {};
    status = SendCreate(p, fo, volume, &answer);
    if (NT_SUCCESS(status) && status != STATUS_REPARSE) {
      fo->created = true;
      *file = fo;
      ObDereferenceObject(device);
      *iosb = answer;
      return iosb->Status = STATUS_SUCCESS;
    }
    ObDereferenceObject(fo);
    // The file system asks for the open to be repeated; the next attempt goes through the mount
    // again and builds a new file object.
    if (status == STATUS_REPARSE && answer.Information == IO_REMOUNT) continue;
    if (status == STATUS_VERIFY_REQUIRED && !verified) {
      verified = true;
      NTSTATUS v = IoVerifyVolume(device, rest.empty());
      // STATUS_WRONG_VOLUME is worth another attempt too, since the next round mounts whatever is
      // in the device now.
      if (NT_SUCCESS(v) || v == STATUS_WRONG_VOLUME) continue;
      status = v;
    }
    break;
  }
  ObDereferenceObject(device);
  // Reached when the attempts run out or the reparse is not a remount. As STATUS_REPARSE passes
  // NT_SUCCESS, returning it would look like a success without a file.
  if (status == STATUS_REPARSE) status = STATUS_UNRECOGNIZED_VOLUME;
  iosb->Information = answer.Information;
  return iosb->Status = status;
}

// Makes a file object for a file system's own use without sending a create. It asks only for a
// volume device and not for VPB_MOUNTED, which is set after the mount request is answered, so a
// file system can call this during its mount.
FileObject* IoCreateStreamFileObject(DeviceObject* real) {
  Vpb* vpb;
  DeviceObject* volume;
  VolumeState& s = State();
  {
    std::lock_guard g(s.vpb_mu);
    vpb = IoGetDeviceVpb(real);
    if (!vpb || !vpb->DeviceObject) return nullptr;
    ++vpb->ReferenceCount;
    volume = IoGetAttachedDeviceReference(vpb->DeviceObject);
  }
  auto* fo = new VolumeFileObject;
  fo->vpb = vpb;
  ObReferenceObject(real);
  fo->DeviceObject = real;
  CountOpen(real);
  fo->target = volume;
  fo->created = true;
  fo->cleaned_up = true;  // a stream file gets no cleanup
  return fo;
}

// On STATUS_PENDING the caller must keep the event, the status block and the buffers alive until
// the event is signalled. The early errors return without signalling it.
NTSTATUS IoFileSystemControlFileAsync(FileObject* file, uint32_t code, const void* input,
                                      uint32_t input_length, void* output,
                                      uint32_t output_length, KProcessorMode mode,
                                      KEvent* event, IoStatusBlock* iosb) {
  *iosb = IoStatusBlock{};
  if (!file || !file->created) return iosb->Status = STATUS_INVALID_HANDLE;
  if ((input_length && !input) || (output_length && !output))
    return iosb->Status = STATUS_INVALID_PARAMETER;
  DeviceObject* target = IoGetRelatedDeviceObject(file);
  Irp* irp = IoBuildDeviceIoControlRequest(code, target, input, input_length, output,
                                           output_length, false, event, iosb);
  if (!irp) return iosb->Status = STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = mode;
  irp->OriginalFileObject = file;
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  // The request was built as a device control and is turned into a file-system control here,
  // keeping the buffers the builder set up.
  sl->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  sl->MinorFunction = IRP_MN_USER_FS_REQUEST;
  sl->FileObject = file;
  NTSTATUS status = IoCallDriver(target, irp);
  if (status != STATUS_PENDING && !event->ReadState()) {
    // Answered without completing: the completion must still follow.
    KeWaitForSingleObject(event);
    status = iosb->Status;
  }
  return status;
}

NTSTATUS IoFileSystemControlFile(FileObject* file, uint32_t code, const void* input,
                                 uint32_t input_length, void* output, uint32_t output_length,
                                 KProcessorMode mode, IoStatusBlock* iosb) {
  KEvent event;
  IoStatusBlock local;
  // Keeps the file object alive through the wait, even if another thread drops its last other
  // reference meanwhile.
  if (file) ObReferenceObject(file);
  NTSTATUS status = IoFileSystemControlFileAsync(file, code, input, input_length, output,
                                                 output_length, mode, &event, &local);
  // The event and the local status block are on this stack, so a pending request has to be waited
  // for.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event);
    status = local.Status;
  }
  if (file) ObDereferenceObject(file);
  *iosb = local;
  return iosb->Status = status;
}

}  // namespace platform::nt
