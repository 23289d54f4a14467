// Mount arbitration: the other CD and UDF file systems of the machine must not take a drive
// whose medium the host recognises, formats or is still mounting. At start the driver puts a
// filter in front of the file-system-control entry of each of them; the filter looks at mount
// and verify requests first.
#include <map>
#include <mutex>
#include <string>

#include "host/drive.h"
#include "host/host_api.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"
#include "runtime/profile.h"

namespace host::nt5 {
namespace {

// The kind decides how Filter answers: kMountVerify may complete a request itself, kCdfs still
// passes some of them down with a status set, and kFsRec takes no decision but hooks again after a
// load.
enum class FilterKind { kMountVerify, kCdfs, kFsRec };

struct Hook {
  DriverDispatch saved;
  FilterKind kind;
};

std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}
std::map<DriverObject*, Hook>& Hooks() {
  static std::map<DriverObject*, Hook> hooks;
  return hooks;
}
// -1 means not looked up yet; CheckMeiUdf replaces it by 0 or 1 and reuses that answer afterwards.
int mei_installed = -1;

DriverObject* FindFileSystemDriver(const std::string& name) {
  for (DeviceObject* fs : IoFileSystemQueue(FILE_DEVICE_CD_ROM)) {
    DriverObject* driver = fs->DriverObject;
    if (driver != nullptr && driver->DriverName == name) return driver;
  }
  return nullptr;
}

NTSTATUS Filter(DeviceObject* device, Irp* irp);

// False means the driver has no CD file system in the queue. A driver hooked before gives true and
// stays as it is: a second pass would save Filter as its own original entry, and Filter would then
// call itself without end.
bool HookDriver(const std::string& name, FilterKind kind) {
  DriverObject* driver = FindFileSystemDriver(name);
  if (driver == nullptr) return false;
  std::lock_guard g(HooksMu());
  if (Hooks().count(driver) != 0) return true;
  Hooks()[driver] = {driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL], kind};
  driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = Filter;
  return true;
}

// "_xp" names on NT 5.1, the plain names on NT 5.0, nothing elsewhere.
void HookVersioned(const char* base) {
  OsVersion v = RtlGetVersion();
  if (v.major != 5 || v.minor > 1) return;
  HookDriver(std::string("\\FileSystem\\") + base + (v.minor == 1 ? "_xp" : ""),
             FilterKind::kMountVerify);
}

void CheckMeiUdf() {
  if (mei_installed < 0) mei_installed = FindFileSystemDriver("\\FileSystem\\meiudf") ? 1 : 0;
  rt::SystemContext context;
  runtime::WritePrivateProfileLong("Preferences", "MeiInstalledDontMountDvdRamMedia",
                                   static_cast<uint32_t>(mei_installed), GetIniFileName());
  runtime::ClearProfileCache();
}

// Runs after Fs_Rec has handled a load request, when a driver absent at installation may have
// registered. Drivers hooked earlier are left alone by HookDriver.
void HookAll() {
  HookDriver("\\FileSystem\\Udfs", FilterKind::kMountVerify);
  HookDriver("\\FileSystem\\Cdfs", FilterKind::kCdfs);
  HookVersioned("cdudf");
  HookVersioned("UdfReadr");
  CheckMeiUdf();
}

// Returns the parameter, not the field of the request, because the request must not be touched
// after IoCompleteRequest.
NTSTATUS Complete(Irp* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp);
  return status;
}

// The drive whose letter's device is `target`.
DriveRecord* DriveOfDevice(DeviceObject* target, bool top_of_stack) {
  for (uint32_t letter = 'A'; letter <= 'Z'; ++letter) {
    DeviceObject* device = GetDriveLetterDevice(letter);
    if (device == nullptr) continue;
    // A mount target is already the top of its stack, so the letter's device is raised to the top
    // as well; a verify target is compared with the device itself.
    DeviceObject* compare = top_of_stack ? IoGetAttachedDevice(device) : device;
    bool match = compare == target;
    ObDereferenceObject(device);
    if (match) return FindDriveRecord(letter);
  }
  return nullptr;
}

NTSTATUS Filter(DeviceObject* device, Irp* irp) {
  Hook hook;
  {
    // The entry is copied and the lock released before the saved routine runs, since HookAll takes
    // the same non-recursive mutex further down.
    std::lock_guard g(HooksMu());
    auto it = Hooks().find(device->DriverObject);
    if (it == Hooks().end()) return IopInvalidDeviceRequest(device, irp);
    hook = it->second;
  }
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  if (hook.kind == FilterKind::kFsRec) {
    NTSTATUS status = hook.saved(device, irp);
    if (sl->MinorFunction == IRP_MN_LOAD_FILE_SYSTEM) HookAll();
    return status;
  }
  bool mount = sl->MinorFunction == IRP_MN_MOUNT_VOLUME;
  bool verify = sl->MinorFunction == IRP_MN_VERIFY_VOLUME;
  if (!mount && !verify) return hook.saved(device, irp);
  VolumeParameters p = GetVolumeParameters(sl);
  enum { kPass, kPassWithStatus, kComplete } action = kPass;
  NTSTATUS answer = STATUS_SUCCESS;
  {
    rt::SystemContext context;
    if (PnpRescanNotification(PNP_ENTER) == 0) return hook.saved(device, irp);
    DeviceObject* target = mount ? IoGetAttachedDevice(p.device) : p.vpb->RealDevice;
    DriveRecord* r = target != nullptr ? DriveOfDevice(target, mount) : nullptr;
    if (r != nullptr && !r->destroyed) {
      bool formatting, present_or_unusable;
      bool recognised = WaitUntilReady(r, &formatting, &present_or_unusable);
      // For Cdfs, recognition counts only while the drive also reports a medium.
      if (hook.kind == FilterKind::kCdfs && recognised) {
        uint32_t s2, s3, instance;
        recognised = (QueryDriveStatus(r, &s2, &s3, &instance) & status1::MEDIAPRESENT) != 0;
      }
      if (!recognised) r->fs_has_volume = 0;
      // WaitUntilReady answers false for a timed-out medium too, so the timeout is asked for
      // separately; on a mount it keeps the other file system away like a recognised medium.
      bool timed_out = mount && present_or_unusable && !recognised && !formatting &&
                       PresentMediumTimedOut(r);
      // A medium that is present but not ours, or an unusable drive, keeps kPass; only a usable,
      // empty drive gets the no-media answer.
      if (!recognised && !formatting && !timed_out) {
        if (!present_or_unusable) {
          answer = STATUS_NO_MEDIA_IN_DEVICE;
          action = hook.kind == FilterKind::kCdfs ? kPassWithStatus : kComplete;
        }
      } else if (verify) {
        answer = STATUS_WRONG_VOLUME;
        action = hook.kind == FilterKind::kCdfs ? kPassWithStatus : kComplete;
      } else {
        // This status makes the I/O system offer the volume to the next file system, so Cdfs is
        // completed here as well.
        answer = STATUS_UNRECOGNIZED_VOLUME;
        action = kComplete;
      }
    }
    PnpRescanNotification(PNP_LEAVE);
  }
  // Reached with the runtime context closed, so the saved routine below runs outside it.
  if (action == kComplete) return Complete(irp, answer);
  if (action == kPassWithStatus) irp->IoStatus.Status = answer;
  return hook.saved(device, irp);
}

}  // namespace

// Without Udfs, Fs_Rec is hooked instead, so that Filter learns of a later load and HookAll can
// catch Udfs then.
void InstallMountArbitration() {
  if (!HookDriver("\\FileSystem\\Udfs", FilterKind::kMountVerify)) {
    HookDriver("\\FileSystem\\Fs_Rec", FilterKind::kFsRec);
  }
  HookDriver("\\FileSystem\\Cdfs", FilterKind::kCdfs);
  CheckMeiUdf();
  HookVersioned("UdfReadr");
  HookVersioned("cdudf");
}

}  // namespace host::nt5
