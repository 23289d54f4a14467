// vyn4ifs's start and stop: the formatter host with its control device, the file-system device
// "\Vynnifs", the host's NT 4 bindings and the drives' front-end state.
#include <cstring>

#include "frontends/nt4/nt4_fs.h"
#include "host/control_device.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/status_bits.h"

namespace frontends::nt4 {
namespace {

// Layers the NT 4 front end over the formatter host inside one driver object. DriverEntry lets the
// host fill the dispatch table, saves those routines, then puts Dispatch in every slot: requests
// for the host's control device go to the saved routine, the others to DispatchIrp. The host calls
// back through its bindings table, and a drive record carries its front-end state in front_end,
// made on demand by StateOf and freed by FreeDriveState. Unload takes this down in reverse order,
// so drive state is gone before the host stops.
DriverObject* g_driver = nullptr;
DispatchDevice* g_fs = nullptr;
DeviceObject* g_control = nullptr;
DriverDispatch g_host_dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};

// The file-system device: mounts, verifies and the driver-wide controls.
class FileSystemHandler final : public RequestHandler {
 public:
  bool IsBusyVolume() override { return false; }
  NTSTATUS DispatchNoFile(Irp* irp, IoStackLocation* sl) override {
    switch (sl->MajorFunction) {
      case IRP_MJ_CLOSE:
      case IRP_MJ_SHUTDOWN:
      case IRP_MJ_CLEANUP:
        return STATUS_SUCCESS;
      case IRP_MJ_FILE_SYSTEM_CONTROL:
        return MapFirstError(FileSystemDeviceControl(irp, sl));
      default:
        return STATUS_ILLEGAL_FUNCTION;
    }
  }
  // The open succeeds through IoStatus.Status while the returned context is null: nothing is kept
  // per open, so CloseFile has nothing to free.
  void* Create(Irp* irp, IoStackLocation*) override {
    irp->IoStatus.Status = STATUS_SUCCESS;
    return nullptr;
  }
  NTSTATUS DispatchFile(Irp* irp, IoStackLocation* sl, void*) override {
    // Controls sent on an open of the file-system device itself.
    if (sl->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL) return MapFirstError(FileSystemDeviceControl(irp, sl));
    if (sl->MajorFunction == IRP_MJ_CLEANUP || sl->MajorFunction == IRP_MJ_CLOSE) return STATUS_SUCCESS;
    return STATUS_UNSUCCESSFUL;
  }
  void CloseFile(void*) override {}
};

FileSystemHandler g_fs_handler;

NTSTATUS Dispatch(DeviceObject* device, Irp* irp) {
  // The null test keeps a null device from matching g_control while that is unset.
  if (device == g_control && g_control != nullptr) {
    DriverDispatch d = g_host_dispatch[IoGetCurrentIrpStackLocation(irp)->MajorFunction];
    return d != nullptr ? d(device, irp) : IopInvalidDeviceRequest(device, irp);
  }
  return DispatchIrp(device, irp);
}

// The drive-idle test: no file open on the drive, or every open file's cleanup has arrived.
bool FilesOpen(host::DriveRecord* r) {
  host::SlotIterator it;
  host::SlotIteratorBegin(&it, &r->open_items);
  bool open = false;
  void* pointer = nullptr;
  for (host::SlotHandle item = host::SlotIteratorNext(&it, &pointer); item != 0;
       item = host::SlotIteratorNext(&it, &pointer)) {
    // CommonCleanup puts flag 1 on an item, so one item without the bit makes the result true.
    // Items with 1, 1, 0 give true; 1, 1, 1 or no items at all give false, the idle case. The walk
    // runs to its end so that SlotIteratorEnd is reached on the one path.
    if ((host::SlotTableGetExtra(&r->open_items, item) & 1) == 0) open = true;
  }
  host::SlotIteratorEnd(&it);
  return open;
}

// Before an unmount: the files of the current volume are closed (unless the volume is locked).
void FlushFileSystem(host::DriveRecord* r) {
  // Reads front_end directly, not through StateOf, so a drive without state does not gain one
  // here.
  DriveState* s = static_cast<DriveState*>(r->front_end);
  if (s == nullptr || s->current == nullptr || r->volume_locked) return;
  FlushAll(s->current->device);
}

// Bound as FileIdsAreFormatterIds: a handle holds a slot in open_items, and the formatter's id is
// only that slot's value.
bool FileIdsAreItems() { return false; }

// Both release calls get only the record, so they run while front_end still points at the state.
// Clearing the pointer makes a second call return at once.
void FreeDriveState(host::DriveRecord* r) {
  if (r->front_end == nullptr) return;
  ReleaseVolumeDevices(r);
  DropTargetReferences(r);
  delete static_cast<DriveState*>(r->front_end);
  r->front_end = nullptr;
}

// A record being destroyed has given up its letter already: its volumes go with it.
void ReleaseLetter(uint32_t) {
  // The letter passed in is ignored; the scan picks out the records whose letter is already 0.
  for (host::DriveRecord* r = host::Host().drives; r != nullptr; r = r->next)
    if (r->letter == 0) FreeDriveState(r);
}

void Unload(DriverObject* driver) {
  RemoveReplacementEntries();
  {
    host::rt::SystemContext context;
    for (host::DriveRecord* r = host::Host().drives; r != nullptr; r = r->next) FreeDriveState(r);
  }
  if (g_fs != nullptr) {
    // The I/O manager holds the device pointer until both registrations are withdrawn, so that
    // comes before the device is shut down and released.
    IoUnregisterFileSystem(g_fs->device);
    IoUnregisterShutdownNotification(g_fs->device);
    ShutdownDevice(g_fs);
    Release(g_fs);
    g_fs = nullptr;
  }
  {
    host::rt::SystemContext context;
    host::HostBindings& b = host::Host().bindings;
    // Cleared before HostStop, so the host cannot call into the front end while it stops.
    b.FilesOpen = nullptr;
    b.FlushFileSystem = nullptr;
    b.FileIdsAreFormatterIds = nullptr;
    b.ReleaseLetter = nullptr;
    b.CreateMediaObserver = nullptr;
  }
  // Observers are told to stop before the host does, and their end is awaited after it; with
  // CreateMediaObserver unbound above, the host gets no new ones through the binding.
  StopMediaObservers();
  host::HostStop(driver);
  AwaitMediaObserversGone();
  g_control = nullptr;
  g_driver = nullptr;
}

}  // namespace

DriverObject* Driver() { return g_driver; }

// The letter is copied once, when the state is made. Code that must not create state tests
// front_end first, as CloseHandleObject does.
DriveState* StateOf(host::DriveRecord* drive) {
  if (drive->front_end == nullptr) {
    auto* s = new DriveState;
    s->letter = drive->letter;
    drive->front_end = s;
  }
  return static_cast<DriveState*>(drive->front_end);
}

DeviceObject* LetterDevice(uint32_t letter) {
  std::string name = std::string("\\??\\") + static_cast<char>(letter) + ":";
  DeviceObject* device = nullptr;
  std::string rest;
  if (!NT_SUCCESS(ObReferenceDeviceByName(name, &device, &rest))) return nullptr;
  return device;
}

NTSTATUS DriverEntry(DriverObject* driver, const std::string&) {
  g_driver = driver;
  host::HostStart(driver);
  // This copy has to lie between HostStart and the loop that installs Dispatch. Made later, it
  // would save Dispatch itself, and a control-device request would recurse without end.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) g_host_dispatch[i] = driver->MajorFunction[i];
  // DeviceObject is the head of the driver's device list, and new devices go in at the head, so it
  // is read before the file-system device is created.
  g_control = driver->DeviceObject;
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = Dispatch;
  driver->FastIoDispatch = ForwardingFastIo();
  driver->DriverUnload = Unload;
  if (g_control == nullptr) return STATUS_SUCCESS;  // the host could not start: nothing to serve
  {
    host::rt::SystemContext context;
    host::HostBindings& b = host::Host().bindings;
    b.FilesOpen = FilesOpen;
    b.FlushFileSystem = FlushFileSystem;
    b.FileIdsAreFormatterIds = FileIdsAreItems;
    b.ReleaseLetter = ReleaseLetter;
    b.CreateMediaObserver = CreateMediaObserver;
  }
  g_fs = CreateDispatchDevice(driver, "\\Vynnifs", FILE_DEVICE_CD_ROM_FILE_SYSTEM, false, "Dispatch \\Vynnifs");
  // Still a success: the control device goes on serving, and NT would not call Unload after a
  // failed DriverEntry.
  if (g_fs == nullptr) return STATUS_SUCCESS;
  // The handler is in place before registration, since requests can arrive as soon as the device
  // is registered.
  SetHandler(g_fs, &g_fs_handler);
  IoRegisterShutdownNotification(g_fs->device);
  IoRegisterFileSystem(g_fs->device);
  InstallReplacementEntries();
  return STATUS_SUCCESS;
}

}  // namespace frontends::nt4
