// The driver entry of vynnifs (which also starts the formatter host), its file-system device
// "\VynCd", the driver-wide data and the one dispatch routine of every file-system request.
#include "devices/manager/edm.h"
#include "host/control_device.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/nt5/bridge.h"
#include "host/nt5/fs_procs.h"
#include "platform/vynndres/vynndres.h"

namespace host::nt5 {
namespace {

// Runs the formatter host and a file-system device from one driver object and keeps their requests
// apart. DriverEntry starts the host first, copies the major-function table it left into
// host_dispatch, then lets CreateFileSystemDevice put FsdDispatch into that table. From then on
// FsdDispatch looks at the device of a request: the host's control device is served through the
// saved table, other devices get a request context and go through DispatchByMajor to the Common
// routines. Driver-wide state sits in the single object behind Globals(). Unload takes down the
// volumes first, then the device, then the bindings and the host.
DriverDispatch host_dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
// Null until DriverEntry has started the host and again after Unload; while it is null,
// FsdDispatch treats no device as the host's.
DeviceObject* host_control_device = nullptr;

// Answers whether the calling thread may be blocked for this request. A request without a file
// object counts as synchronous, and so does paging I/O; otherwise the handle or the caller must
// have asked for it.
bool IsOperationSynchronous(Irp* irp, FileObject* file) {
  return file == nullptr || (file->Flags & FO_SYNCHRONOUS_IO) ||
         (irp->Flags & (IRP_SYNCHRONOUS_API | IRP_PAGING_IO));
}

NTSTATUS ShutdownHandler(DeviceObject*, Irp* irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  // The IRP may be freed by this call, so the status is returned as a constant and not read back
  // from it.
  IoCompleteRequest(irp);
  return STATUS_SUCCESS;
}

// Takes down every volume still mounted (the driver goes with the machine).
void DismountAll() {
  FsGlobalData& g = Globals();
  // A cache map kept only for pages that a purge has dropped since holds its file until the
  // lazy writer's next pass: let it go now, so that its close is queued with the others.
  CcLazyWriteScan();
  RunCloses(nullptr);
  for (;;) {
    Vcb* vcb = nullptr;
    {
      // The mutex covers just the look at the list; the closes and the dismount below run without
      // it.
      std::lock_guard l(g.global_mutex);
      if (!g.volumes.empty()) vcb = g.volumes.front();
    }
    if (vcb == nullptr) break;
    RunCloses(vcb);
    RequestContext ctx;
    ctx.flags = CTX_ON_STACK | CTX_WAIT;
    ctx.vcb = vcb;
    g.global_resource.AcquireExclusive(true);
    // True means the volume stays, and its resource is then still held and must be released here.
    // After false the volume is not touched again, and the next pass takes the new front of the
    // list. The break matters: a volume that stays at the front would keep this loop going
    // forever.
    if (CheckForDismount(&ctx, vcb, true)) {
      vcb->resource.Release();
      g.global_resource.Release();
      ReportKernelFault("vynnifs: a volume is still in use at unload");
      break;
    }
    g.global_resource.Release();
  }
}

void Unload(DriverObject* driver) {
  FsGlobalData& g = Globals();
  DismountAll();
  RemoveMountArbitration();
  ReleaseAudioDevice();
  // Null when CreateFileSystemDevice failed, in which case it has already undone its own
  // registrations.
  if (g.file_system_device != nullptr) {
    IoUnregisterFileSystem(g.file_system_device);
    IoUnregisterShutdownNotification(g.file_system_device);
    IoFreeWorkItem(g.close_work_item);
    g.close_work_item = nullptr;
    // Gives back the reference that CreateFileSystemDevice took after registering the file system.
    ObDereferenceObject(g.file_system_device);
    IoDeleteDevice(g.file_system_device);
    g.file_system_device = nullptr;
  }
  {
    // The bindings point into this driver's file-system half, so they are cleared before HostStop
    // and under the same kind of context in which DriverEntry set them.
    rt::SystemContext context;
    HostBindings& b = Host().bindings;
    b.FilesOpen = nullptr;
    b.OpenVolumeForUnmount = nullptr;
    b.CloseVolumeForUnmount = nullptr;
    b.FlushFileSystem = nullptr;
    b.LoadLabelString = nullptr;
    b.RescanPending = nullptr;
    b.IsWindows2000 = nullptr;
  }
  HostStop(driver);
  host_control_device = nullptr;
  g.started = false;
}

bool FilesOpenBinding(DriveRecord* r) { return !IsVolumeIdle(r); }

// The default labels come from the resource driver; its answer says nothing, the buffer does.
bool LoadLabelBinding(uint32_t id, char16_t* buffer, uint32_t chars) {
  platform::vynndres::LoadStringW(0, id, buffer, chars);
  return true;
}

bool RescanPendingBinding() {
  return edm::EdmDeviceRefresh(edm::EDM_REFRESH_QUERY) != 0;
}

// Windows 2000 is NT 5.0; XP (5.1) and later answer false.
bool IsWindows2000Binding() {
  OsVersion v = RtlGetVersion();
  // Platform 2 is the NT family, which keeps other systems with the same version numbers out.
  return v.platform_id == 2 && v.major == 5 && v.minor == 0;
}

NTSTATUS CreateFileSystemDevice(DriverObject* driver) {
  DeviceObject* device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, "\\VynCd", FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0,
                                   false, &device);
  if (!NT_SUCCESS(status)) return status;
  // Set once the device exists; the failure paths below leave it in place, and Unload copes with a
  // missing file-system device.
  driver->DriverUnload = Unload;
  for (uint8_t major :
       {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION,
        IRP_MJ_SET_INFORMATION, IRP_MJ_QUERY_EA, IRP_MJ_SET_EA, IRP_MJ_FLUSH_BUFFERS,
        IRP_MJ_QUERY_VOLUME_INFORMATION, IRP_MJ_SET_VOLUME_INFORMATION,
        IRP_MJ_DIRECTORY_CONTROL, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MJ_DEVICE_CONTROL,
        IRP_MJ_LOCK_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_PNP}) {
    // The table belongs to the driver, not to a device, so the host's own requests arrive at
    // FsdDispatch too and are sorted out there by device.
    driver->MajorFunction[major] = FsdDispatch;
  }
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = ShutdownHandler;
  status = IoRegisterShutdownNotification(device);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  FsGlobalData& g = Globals();
  g.driver = driver;
  g.file_system_device = device;
  // The fast I/O table: 112 bytes with its size field in the system it was laid out for.
  FastIoDispatch& f = g.fast_io;
  f = FastIoDispatch{};
  f.SizeOfFastIoDispatch = 112;
  f.FastIoCheckIfPossible = FastIoCheckIfPossible;
  // The copy routines of the system serve cached reads and writes directly; a fast entry left null
  // makes the I/O manager send an IRP instead.
  f.FastIoRead = FsRtlCopyRead;
  f.FastIoWrite = FsRtlCopyWrite;
  f.FastIoQueryBasicInfo = FastIoQueryBasicInfo;
  f.FastIoQueryStandardInfo = FastIoQueryStandardInfo;
  f.FastIoLock = FastIoLock;
  f.FastIoUnlockSingle = FastIoUnlockSingle;
  f.FastIoUnlockAll = FastIoUnlockAll;
  f.FastIoUnlockAllByKey = FastIoUnlockAllByKey;
  f.AcquireFileForNtCreateSection = AcquireFileForNtCreateSection;
  f.ReleaseFileForNtCreateSection = ReleaseFileForNtCreateSection;
  f.FastIoQueryNetworkOpenInfo = FastIoQueryNetworkOpenInfo;
  f.AcquireForCcFlush = AcquireForCcFlush;
  f.ReleaseForCcFlush = ReleaseForCcFlush;
  // The system keeps this pointer, so the table lives in the global data and not on the stack.
  driver->FastIoDispatch = &f;
  g.cache_callbacks.AcquireForLazyWrite = AcquireForLazyWrite;
  g.cache_callbacks.ReleaseFromLazyWrite = ReleaseFromLazyWrite;
  // Read-ahead takes and releases the same locks as the lazy writer, hence the shared pair of
  // routines.
  g.cache_callbacks.AcquireForReadAhead = AcquireForLazyWrite;
  g.cache_callbacks.ReleaseFromReadAhead = ReleaseFromLazyWrite;
  g.close_work_item = IoAllocateWorkItem(device);
  // Failures from here on undo the earlier steps and clear the global pointer, so that Unload does
  // not take the device down a second time.
  if (g.close_work_item == nullptr) {
    IoUnregisterShutdownNotification(device);
    IoDeleteDevice(device);
    g.file_system_device = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The limits grow with the memory class of the machine; the lower close limit is a quarter of
  // the upper one in each case, for example 24 and 6 on a medium system.
  switch (MmQuerySystemSize()) {
    case MmSmallSystem:
      g.free_list_depth = 4, g.max_delayed_closes = 8, g.min_delayed_closes = 2;
      break;
    case MmMediumSystem:
      g.free_list_depth = 8, g.max_delayed_closes = 24, g.min_delayed_closes = 6;
      break;
    case MmLargeSystem:
      g.free_list_depth = 32, g.max_delayed_closes = 72, g.min_delayed_closes = 18;
      break;
  }
  // The device cannot be opened while this flag is set, so it is cleared before the file system is
  // announced.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  status = IoRegisterFileSystem(device);
  if (!NT_SUCCESS(status)) {
    IoFreeWorkItem(g.close_work_item);
    g.close_work_item = nullptr;
    IoUnregisterShutdownNotification(device);
    IoDeleteDevice(device);
    g.file_system_device = nullptr;
    return status;
  }
  // Keeps the device object alive for as long as the global pointer names it; Unload drops this
  // reference just before deleting the device.
  ObReferenceObject(device);
  return STATUS_SUCCESS;
}

}  // namespace

FsGlobalData& Globals() {
  // Built on the first call and the same object ever after; the driver object and the cache
  // callbacks rely on its address staying put.
  static FsGlobalData data;
  return data;
}

NTSTATUS DriverEntry(DriverObject* driver, const std::string&) {
  HostStart(driver);
  // Must come after HostStart has filled the table and before CreateFileSystemDevice overwrites
  // it. Copied later, the entries would be FsdDispatch itself, and a request to the host's device
  // would call it without end.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) host_dispatch[i] = driver->MajorFunction[i];
  // A new device goes to the head of the driver's list, so this has to be read before the
  // file-system device is created.
  host_control_device = driver->DeviceObject;
  {
    rt::SystemContext context;
    // This host cannot post window messages: PostWatcher stays unset, so that clients
    // register their watchers for waiting (and a posting registration is refused).
    HostBindings& b = Host().bindings;
    b.FilesOpen = FilesOpenBinding;
    b.OpenVolumeForUnmount = OpenVolumeForUnmount;
    b.CloseVolumeForUnmount = CloseVolumeForUnmount;
    b.FlushFileSystem = FlushVolumeForDrive;
    b.LoadLabelString = LoadLabelBinding;
    b.RescanPending = RescanPendingBinding;
    b.IsWindows2000 = IsWindows2000Binding;
  }
  // A failure here is not passed on: the driver still loads and the formatter host works without
  // the file system.
  if (NT_SUCCESS(CreateFileSystemDevice(driver))) {
    Globals().started = true;
    InstallMountArbitration();
  }
  return STATUS_SUCCESS;
}

// Picks the handler by the major code saved in the context, so the same routine serves a first
// attempt and a request resumed by a worker; from_worker tells the two apart.
NTSTATUS DispatchByMajor(RequestContext* ctx, Irp* irp, bool from_worker) {
  switch (ctx->major) {
    case IRP_MJ_CREATE:
      return CommonCreate(ctx, irp);
    case IRP_MJ_CLOSE:
      // A close reaching this point from a worker is answered without touching the IRP.
      if (from_worker) return STATUS_SUCCESS;
      return CommonClose(ctx, irp);
    case IRP_MJ_READ:
      // The bit is tested by mask, so IRP_MN_COMPLETE (4) matches alone and together with
      // IRP_MN_MDL (2), as 6. Such a request ends an earlier MDL transfer and moves no data.
      if (!from_worker && (ctx->minor & IRP_MN_COMPLETE)) return CompleteMdl(ctx, irp);
      return CommonRead(ctx, irp);
    case IRP_MJ_WRITE:
      if (!from_worker && (ctx->minor & IRP_MN_COMPLETE)) return CompleteMdl(ctx, irp);
      return CommonWrite(ctx, irp);
    case IRP_MJ_QUERY_INFORMATION:
      return CommonQueryInformation(ctx, irp);
    case IRP_MJ_SET_INFORMATION:
      return CommonSetInformation(ctx, irp);
    case IRP_MJ_QUERY_EA:
    case IRP_MJ_SET_EA:
      // Extended attributes are not supported; the request is still completed so that its sender
      // does not wait for it.
      CompleteRequest(ctx, irp, STATUS_UNSUCCESSFUL);
      return STATUS_UNSUCCESSFUL;
    case IRP_MJ_FLUSH_BUFFERS:
      return CommonFlush(ctx, irp);
    case IRP_MJ_QUERY_VOLUME_INFORMATION:
      return CommonQueryVolumeInformation(ctx, irp);
    case IRP_MJ_SET_VOLUME_INFORMATION:
      return CommonSetVolumeInformation(ctx, irp);
    case IRP_MJ_DIRECTORY_CONTROL:
      return CommonDirectoryControl(ctx, irp);
    case IRP_MJ_FILE_SYSTEM_CONTROL:
      return CommonFileSystemControl(ctx, irp);
    case IRP_MJ_DEVICE_CONTROL:
      return CommonDeviceControl(ctx, irp);
    case IRP_MJ_LOCK_CONTROL:
      return CommonLockControl(ctx, irp);
    case IRP_MJ_CLEANUP:
      return CommonCleanup(ctx, irp);
    case IRP_MJ_PNP:
      return CommonPnp(ctx, irp);
    default:
      CompleteRequest(ctx, irp, STATUS_INVALID_DEVICE_REQUEST);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS FsdDispatch(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  if (device == host_control_device && host_control_device != nullptr) {
    DriverDispatch d = host_dispatch[sl->MajorFunction];
    return d != nullptr ? d(device, irp) : IopInvalidDeviceRequest(device, irp);
  }
  // Holds off normal kernel APCs while resources may be owned, so that the thread is not suspended
  // with a lock others need. The host's requests above return before this.
  KeEnterCriticalRegion();
  RequestContext* ctx = nullptr;
  bool wait = IsOperationSynchronous(irp, sl->FileObject);
  NTSTATUS status;
  for (;;) {
    status = FsRtlTryRequest(
        [&] {
          // Made inside the guarded body so that a failure to create it is handled as a raised
          // status. On a second pass the existing context is used again.
          if (ctx == nullptr) {
            ctx = CreateRequestContext(irp, wait);
            InstallTopLevel(ctx);
          }
          return DispatchByMajor(ctx, irp, false);
        },
        [&](NTSTATUS raised) { return ProcessException(ctx, irp, raised); });
    // A waitable request told to wait runs its handler again.
    if (status != STATUS_CANT_WAIT || ctx == nullptr) break;
    // Clears the status of the failed attempt, so that the next pass starts without it. The loop
    // ends on any result other than STATUS_CANT_WAIT, or when no context could be made.
    ctx->exception_status = STATUS_SUCCESS;
  }
  KeLeaveCriticalRegion();
  return status;
}

}  // namespace host::nt5
