// The I/O manager: namespace, devices, stacks, IRPs, completion and file objects.
#include "platform/nt/io.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/nt/text.h"

namespace platform::nt {

namespace {

// Keeps a table of device and link names and carries requests down stacks of devices and back up.
// An open resolves a name to a device, takes the top of its stack as the target and sends a create
// request there. IoCallDriver moves a request one stack location down; IoCompleteRequest climbs
// back, running completion routines, and FinishIrp then copies results out, frees the request and
// wakes the waiter. One mutex covers names, attachments and open counts, and it is released before
// a request is sent.
struct NameEntry {
  DeviceObject* device = nullptr;  // a device, or
  std::string link_target;         // a symbolic link
  std::string spelling;            // the name as created
};

// The mutex guards more than these two containers: the attachment links, each driver's device
// list, the deleted marks and the open counts are changed under it too. It is not recursive, so a
// holder must not call another function here that locks it.
struct Namespace {
  std::mutex mu;
  std::map<std::string, NameEntry> names;  // key: normalised, upper-case
  std::vector<DeviceObject*> shutdown;     // registered for IRP_MJ_SHUTDOWN, referenced
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
Namespace& Ns() {
  static Namespace ns;
  return ns;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && AsciiUpper(text.substr(0, prefix.size())) ==
                                             AsciiUpper(prefix);
}

// "\DosDevices\X" and "\GLOBAL??\X" are spellings of "\??\X".
std::string Normalise(std::string_view name) {
  for (std::string_view alias : {std::string_view("\\DosDevices\\"),
                                 std::string_view("\\GLOBAL??\\")}) {
    if (StartsWithNoCase(name, alias)) return "\\??\\" + std::string(name.substr(alias.size()));
  }
  return std::string(name);
}

// Accepts a leading backslash followed by non-empty components: "\Device\A" passes, while "\",
// "\Device\" and "\Device\\A" fail. The lookup cuts names at backslashes and relies on stored
// names having this form.
bool ValidName(std::string_view name) {
  if (name.size() < 2 || name[0] != '\\' || name.back() == '\\') return false;
  return name.find("\\\\") == std::string_view::npos;
}

// The extension is allocated in IoCreateDevice and freed in the DeviceObject destructor; both must
// pass the same alignment, as aligned new and delete require.
constexpr size_t kExtensionAlign = 16;

// Waits for a request sent with `event` and `iosb` and answers its final status.
NTSTATUS AwaitRequest(NTSTATUS sent, KEvent* event, IoStatusBlock* iosb, DeviceObject* device) {
  // A pending request may finish on another thread, so the final status is read from the status
  // block, which FinishIrp fills before it sets the event.
  if (sent == STATUS_PENDING) {
    KeWaitForSingleObject(event);
    return iosb->Status;
  }
  // On a synchronous answer the event should already be set, because completion ran inside the
  // dispatch call. The event and status block usually live on the sender's stack, so returning
  // before completion would leave the request pointing at dead memory.
  if (!event->ReadState()) {
    // The driver answered without completing the request. The request still owns the
    // caller's buffers, so the caller waits for the completion that must follow.
    ReportKernelFault("driver " + device->DriverObject->DriverName +
                      " returned a status without completing or pending the request");
    KeWaitForSingleObject(event);
    return iosb->Status;
  }
  return sent;
}

void FreeMdlChain(Mdl* mdl) {
  while (mdl) {
    // The link is read before the descriptor is deleted.
    Mdl* next = mdl->Next;
    IoFreeMdl(mdl);
    mdl = next;
  }
}

// The I/O manager's part of completion, once every stack location has been completed.
void FinishIrp(Irp* irp) {
  // A request that a driver allocated has no waiter or owner known here, so it is only marked as
  // completed and left for the driver to free. The mark lets IoCompleteRequest recognise a second
  // completion.
  if (!irp->io_manager_owned) {
    irp->completed = true;
    ReportKernelFault(
        "a driver's own IRP completed to the top; its completion routine must answer "
        "STATUS_MORE_PROCESSING_REQUIRED and free it");
    return;
  }
  NTSTATUS status = irp->IoStatus.Status;
  // Buffered output is copied back only now, when the drivers are done with the system buffer.
  // NT_ERROR rather than NT_SUCCESS is tested so that warning statuses, which can come with
  // partial data, still deliver their bytes.
  if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) &&
      irp->UserBuffer && irp->SystemBuffer && irp->IoStatus.Information) {
    uint64_t n = irp->IoStatus.Information;
    // The count comes from the driver and is cut to the caller's buffer: 40 bytes reported for a
    // 32-byte output copies 32, and the caller is told 32.
    if (n > irp->user_buffer_length) {
      ReportKernelFault("driver reported " + std::to_string(n) + " bytes for an output of " +
                        std::to_string(irp->user_buffer_length));
      n = irp->user_buffer_length;
      irp->IoStatus.Information = n;
    }
    std::memcpy(irp->UserBuffer, irp->SystemBuffer, static_cast<size_t>(n));
  }
  // Ownership of the descriptor chain passes to the requester. Clearing the field keeps IoFreeIrp
  // from freeing the chain that was just handed over.
  if (irp->mdl_chain_out != nullptr) {
    *irp->mdl_chain_out = irp->MdlAddress;
    irp->MdlAddress = nullptr;
  }
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  // Copied out first because the next line frees the request that holds the pointer.
  KEvent* event = irp->UserEvent;
  IoFreeIrp(irp);
  // Last: the waiter may destroy the event and the status block as soon as it wakes.
  if (event) event->Set();
}

// Builds a request that FinishIrp will publish and free by itself. It is sized by the device's
// StackSize, so it must be sent to that device; the sender must not touch it after IoCallDriver,
// since it may already be gone.
Irp* BuildOwnedIrp(DeviceObject* device, KEvent* event, IoStatusBlock* iosb) {
  Irp* irp = IoAllocateIrp(device->StackSize);
  irp->io_manager_owned = true;
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  return irp;
}

// Sends a request that takes no buffers (create, cleanup, close, shutdown) and waits for it.
NTSTATUS SendSimple(DeviceObject* device, uint8_t major, FileObject* file, KProcessorMode mode,
                    IoStatusBlock* iosb, const IoStackLocation* parameters = nullptr) {
  // The event lives in this frame, which is sound only because AwaitRequest does not return before
  // the request has completed.
  KEvent event;
  Irp* irp = BuildOwnedIrp(device, &event, iosb);
  irp->RequestorMode = mode;
  irp->OriginalFileObject = file;
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  // Only the parameters and the minor code are taken from the template. The major code and the
  // file come from the arguments, so callers can leave those fields of the template unset.
  if (parameters) {
    sl->Parameters = parameters->Parameters;
    sl->MinorFunction = parameters->MinorFunction;
  }
  sl->MajorFunction = major;
  sl->FileObject = file;
  return AwaitRequest(IoCallDriver(device, irp), &event, iosb, device);
}

}  // namespace

// ---- memory descriptors

Mdl* IoAllocateMdl(void* address, uint32_t length) {
  // The descriptor records the address and length and copies nothing, so the buffer has to outlive
  // it. The non-throwing new turns lack of memory into a null result.
  Mdl* mdl = new (std::nothrow) Mdl;
  if (!mdl) return nullptr;
  mdl->StartVa = address;
  mdl->ByteCount = length;
  return mdl;
}

void IoFreeMdl(Mdl* mdl) { delete mdl; }

// ---- devices and names

DeviceObject::~DeviceObject() {
  // Runs when the last reference goes, which can be well after IoDeleteDevice. It gives back the
  // extension and the driver reference that IoCreateDevice took.
  if (DeviceExtension) ::operator delete(DeviceExtension, std::align_val_t(kExtensionAlign));
  if (DriverObject) ObDereferenceObject(DriverObject);
}

// Stands in for a dispatch entry that a driver left empty. The status is returned as a constant
// because the request may be freed by the time IoCompleteRequest returns.
NTSTATUS IopInvalidDeviceRequest(DeviceObject*, Irp* irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp);
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS IoCreateDevice(DriverObject* driver, uint32_t extension_size, std::string_view name,
                        uint32_t device_type, uint32_t characteristics, bool exclusive,
                        DeviceObject** device) {
  if (!device) return STATUS_INVALID_PARAMETER;
  *device = nullptr;
  if (!driver) return STATUS_INVALID_PARAMETER;
  std::string normal = Normalise(name);
  // An empty name is allowed and makes an unnamed device, which gets no table entry and is
  // reachable only by pointer or through a stack it joins.
  if (!name.empty() && !ValidName(normal)) return STATUS_OBJECT_NAME_INVALID;

  auto* d = new DeviceObject;
  d->DriverObject = driver;
  ObReferenceObject(driver);
  d->DeviceType = device_type;
  d->Characteristics = characteristics;
  // IoCreateFile refuses the device while DO_DEVICE_INITIALIZING is set, so the driver has to
  // clear the flag before the device can be opened by name.
  d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d->exclusive = exclusive;
  d->name = normal;
  if (extension_size) {
    d->DeviceExtension = ::operator new(extension_size, std::align_val_t(kExtensionAlign));
    std::memset(d->DeviceExtension, 0, extension_size);
  }
  Namespace& ns = Ns();
  {
    std::lock_guard g(ns.mu);
    if (!normal.empty()) {
      // The upper-case key makes names collide regardless of case. Devices and links share the
      // table, so a device also collides with a link of the same name; on a collision the existing
      // entry is left untouched.
      auto [it, inserted] = ns.names.try_emplace(AsciiUpper(normal));
      if (!inserted) {
        // Dropping the only reference runs the destructor, which frees the extension and releases
        // the driver. The device is not yet in the driver's list, so nothing needs unlinking.
        ObDereferenceObject(d);
        return STATUS_OBJECT_NAME_COLLISION;
      }
      it->second.device = d;
      it->second.spelling = normal;
    }
    // New devices go to the head, so a driver's list runs from newest to oldest.
    d->NextDevice = driver->DeviceObject;
    driver->DeviceObject = d;
  }
  *device = d;
  return STATUS_SUCCESS;
}

namespace {
std::atomic<void (*)()> g_device_deleted_hook{nullptr};
}  // namespace

void IoSetDeviceDeletedHook(void (*hook)()) { g_device_deleted_hook = hook; }

// Takes the device out of the name table, its driver's list, its stack and the shutdown list, then
// drops the creation reference. Open files hold references of their own, so the object can live on
// with its deleted mark set; lookups and opens check that mark.
void IoDeleteDevice(DeviceObject* device) {
  if (!device) return;
  Namespace& ns = Ns();
  bool was_registered = false;
  {
    std::lock_guard g(ns.mu);
    if (device->deleted) {
      ReportKernelFault("device deleted twice");
      return;
    }
    device->deleted = true;
    if (!device->name.empty()) {
      auto it = ns.names.find(AsciiUpper(device->name));
      if (it != ns.names.end() && it->second.device == device) ns.names.erase(it);
    }
    // Walks the address of each link rather than the nodes, so removing the head needs no special
    // case.
    DeviceObject** link = &device->DriverObject->DeviceObject;
    while (*link && *link != device) link = &(*link)->NextDevice;
    if (*link) *link = device->NextDevice;
    device->NextDevice = nullptr;
    // Both sides of an attachment are cleared, here and for the device above, so that neither
    // neighbour keeps a pointer to an object that may soon be freed.
    if (device->lower) {
      ReportKernelFault("device of " + device->DriverObject->DriverName +
                        " deleted while still attached to a lower device");
      device->lower->AttachedDevice = nullptr;
      device->lower = nullptr;
    }
    if (device->AttachedDevice) {
      ReportKernelFault("device of " + device->DriverObject->DriverName +
                        " deleted while another device is attached above it");
      device->AttachedDevice->lower = nullptr;
      device->AttachedDevice = nullptr;
    }
    auto it = std::find(ns.shutdown.begin(), ns.shutdown.end(), device);
    if (it != ns.shutdown.end()) {
      ns.shutdown.erase(it);
      was_registered = true;
    }
  }
  // The shutdown list's own reference. The creation reference is still held at this point, so the
  // device stays valid until the last line.
  if (was_registered) ObDereferenceObject(device);
  // Loaded once, so the pointer tested is the pointer called even if another thread changes the
  // hook. It runs outside the lock and may therefore use the namespace.
  if (auto hook = g_device_deleted_hook.load()) hook();
  ObDereferenceObject(device);
}

// The target is checked for form only and need not exist yet; it is looked up each time the link
// is followed. An existing name is never replaced.
NTSTATUS IoCreateSymbolicLink(std::string_view link, std::string_view target) {
  std::string normal = Normalise(link);
  if (!ValidName(normal) || !ValidName(Normalise(target))) return STATUS_OBJECT_NAME_INVALID;
  Namespace& ns = Ns();
  std::lock_guard g(ns.mu);
  auto [it, inserted] = ns.names.try_emplace(AsciiUpper(normal));
  if (!inserted) return STATUS_OBJECT_NAME_COLLISION;
  it->second.link_target = Normalise(target);
  it->second.spelling = normal;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(std::string_view link) {
  Namespace& ns = Ns();
  std::lock_guard g(ns.mu);
  auto it = ns.names.find(AsciiUpper(Normalise(link)));
  // A device name is reported as not found rather than erased; only IoDeleteDevice removes those.
  if (it == ns.names.end() || it->second.device) return STATUS_OBJECT_NAME_NOT_FOUND;
  ns.names.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceDeviceByName(std::string_view name, DeviceObject** device,
                                 std::string* remaining) {
  *device = nullptr;
  std::string path = Normalise(name);
  if (path.empty() || path[0] != '\\') return STATUS_OBJECT_NAME_INVALID;
  Namespace& ns = Ns();
  std::lock_guard g(ns.mu);
  // Each round follows at most one link, so links that point at each other end after 16 rounds
  // instead of spinning with the lock held.
  for (int hops = 0; hops < 16; ++hops) {
    // Keys are matched in upper case, but the remainder is cut from the path as given, so a file
    // system sees the caller's spelling. ASCII upper-casing keeps the length, so one offset serves
    // both strings.
    std::string upper = AsciiUpper(path);
    // Longest prefix of whole components that names something.
    size_t end = upper.size();
    for (;;) {
      auto it = ns.names.find(upper.substr(0, end));
      if (it != ns.names.end()) {
        std::string rest = path.substr(end);
        if (it->second.device) {
          if (it->second.device->deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
          // Referenced under the lock, so IoDeleteDevice cannot drop the device between finding it
          // and holding it.
          ObReferenceObject(it->second.device);
          *device = it->second.device;
          if (remaining) *remaining = rest;
          return STATUS_SUCCESS;
        }
        path = it->second.link_target + rest;
        break;
      }
      size_t slash = upper.rfind('\\', end - 1);
      if (slash == 0 || slash == std::string::npos) {
        // Nothing names a prefix: the name is missing from a directory that exists (one that
        // holds other names, or "\??"), or its directory is missing too.
        std::string parent = upper.substr(0, upper.rfind('\\'));
        if (parent == "\\??") return STATUS_OBJECT_NAME_NOT_FOUND;
        // The map is sorted, so the first key not below the parent plus a backslash is a child if
        // there is one. With only "\Device\A" present, "\Device\B" gives a missing name and
        // "\Other\B" a missing path.
        auto next = ns.names.lower_bound(parent + "\\");
        bool directory = next != ns.names.end() && next->first.rfind(parent + "\\", 0) == 0;
        return directory ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
      }
      end = slash;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;  // a loop of links
}

// Puts the source above the current top of the target's stack, not necessarily right above the
// target. The result is the device the source must forward requests to, or null if that top is
// deleted or the source is already attached. No reference is taken on either device.
DeviceObject* IoAttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target) {
  if (!source || !target) return nullptr;
  Namespace& ns = Ns();
  std::lock_guard g(ns.mu);
  DeviceObject* top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  if (top->deleted || source->lower) return nullptr;
  top->AttachedDevice = source;
  source->lower = top;
  // One more than the device below, so a request sized for the new top has a location for each
  // level: attaching to a device of size 1 gives 2.
  source->StackSize = static_cast<int8_t>(top->StackSize + 1);
  source->AlignmentRequirement = top->AlignmentRequirement;
  return top;
}

// Takes the device below, the one IoAttachDeviceToDeviceStack returned, not the device being
// removed.
void IoDetachDevice(DeviceObject* lower) {
  if (!lower) return;
  Namespace& ns = Ns();
  std::lock_guard g(ns.mu);
  if (lower->AttachedDevice) {
    lower->AttachedDevice->lower = nullptr;
    lower->AttachedDevice = nullptr;
  }
}

DeviceObject* IoGetAttachedDevice(DeviceObject* device) {
  Namespace& ns = Ns();
  std::lock_guard g(ns.mu);
  while (device && device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// The reference is taken before the lock is released, so the top device cannot be freed between
// the walk and the caller's use of it.
DeviceObject* IoGetAttachedDeviceReference(DeviceObject* device) {
  Namespace& ns = Ns();
  std::lock_guard g(ns.mu);
  while (device && device->AttachedDevice) device = device->AttachedDevice;
  ObReferenceObject(device);
  return device;
}

// The target was fixed when the file was opened. A device attached to the stack later does not see
// requests sent through this file.
DeviceObject* IoGetRelatedDeviceObject(FileObject* file) { return file ? file->target : nullptr; }

NTSTATUS IoRegisterShutdownNotification(DeviceObject* device) {
  if (!device) return STATUS_INVALID_PARAMETER;
  Namespace& ns = Ns();
  std::lock_guard g(ns.mu);
  // The list's reference keeps the device alive until it is unregistered, deleted or notified.
  ObReferenceObject(device);
  ns.shutdown.push_back(device);
  return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(DeviceObject* device) {
  Namespace& ns = Ns();
  bool found = false;
  {
    std::lock_guard g(ns.mu);
    auto it = std::find(ns.shutdown.begin(), ns.shutdown.end(), device);
    if (it != ns.shutdown.end()) {
      ns.shutdown.erase(it);
      found = true;
    }
  }
  // Dropped only if an entry was removed, so a call for an unregistered device has no effect.
  if (found) ObDereferenceObject(device);
}

void IopShutdownNotify() {
  std::vector<DeviceObject*> devices;
  {
    Namespace& ns = Ns();
    std::lock_guard g(ns.mu);
    // Swapping empties the list and takes over its references, and the lock is free again before
    // drivers run, as they may call back into the namespace. A second call notifies only devices
    // registered since.
    devices.swap(ns.shutdown);
  }
  // Reverse order: the device registered last is told first. A deleted device is skipped, but its
  // reference is still dropped.
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
    IoStatusBlock iosb;
    if (!(*it)->deleted) SendSimple(*it, IRP_MJ_SHUTDOWN, nullptr, KernelMode, &iosb);
    ObDereferenceObject(*it);
  }
}

std::vector<std::string> IopNamespaceEntries() {
  Namespace& ns = Ns();
  std::lock_guard g(ns.mu);
  std::vector<std::string> out;
  for (const auto& [key, entry] : ns.names) out.push_back(entry.spelling);
  return out;
}

// ---- IRPs

Irp* IoAllocateIrp(int8_t stack_size) {
  if (stack_size < 1) stack_size = 1;
  auto* irp = new Irp;
  irp->StackCount = stack_size;
  // Starts one above the highest location, meaning that no driver owns the request yet. Locations
  // count from 1 and are used from the top down.
  irp->CurrentLocation = static_cast<int8_t>(stack_size + 1);
  irp->Stack.resize(static_cast<size_t>(stack_size));
  return irp;
}

// The system buffer goes back through free because the builders get it from calloc. Descriptors
// are freed only for requests the I/O manager built; a driver that allocated its own request keeps
// charge of its descriptors.
void IoFreeIrp(Irp* irp) {
  if (!irp) return;
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->SystemBuffer) std::free(irp->SystemBuffer);
  if (irp->io_manager_owned) FreeMdlChain(irp->MdlAddress);
  delete irp;
}

IoStackLocation* IoGetCurrentIrpStackLocation(Irp* irp) {
  // Out of range before the first IoCallDriver and again once completion has passed the top, so
  // null is a normal answer at both ends.
  if (irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) return nullptr;
  return &irp->Stack[static_cast<size_t>(irp->CurrentLocation - 1)];
}

IoStackLocation* IoGetNextIrpStackLocation(Irp* irp) {
  // Locations count from 1 and the vector from 0, and the next one is one lower, hence 2. A fresh
  // request with two locations stands at 3, so its next is Stack[1]; after one IoCallDriver it
  // stands at 2 and its next is Stack[0].
  int index = irp->CurrentLocation - 2;
  if (index < 0 || index >= irp->StackCount) {
    ReportKernelFault("no next stack location in the request");
    return nullptr;
  }
  return &irp->Stack[static_cast<size_t>(index)];
}

// Undoes in advance the decrement in IoCallDriver, so the lower driver gets this same location
// with its parameters. The caller must not set a completion routine after this, as it would land
// in its own location and replace the one set from above.
void IoSkipCurrentIrpStackLocation(Irp* irp) { ++irp->CurrentLocation; }

void IoCopyCurrentIrpStackLocationToNext(Irp* irp) {
  IoStackLocation* current = IoGetCurrentIrpStackLocation(irp);
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  if (!current || !next) return;
  *next = *current;
  // The routine in the current location belongs to the driver above. Copied along, it would run
  // twice, once for each location.
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
  next->Control = 0;
}

// The routine is stored in the location of the driver below, where IoCompleteRequest finds it when
// that driver completes. It has to be called after IoCopyCurrentIrpStackLocationToNext, which
// clears these fields.
void IoSetCompletionRoutine(Irp* irp, IoCompletionRoutine routine, void* context,
                            bool on_success, bool on_error, bool on_cancel) {
  IoStackLocation* next = IoGetNextIrpStackLocation(irp);
  if (!next) return;
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = static_cast<uint8_t>((on_success ? SL_INVOKE_ON_SUCCESS : 0) |
                                       (on_error ? SL_INVOKE_ON_ERROR : 0) |
                                       (on_cancel ? SL_INVOKE_ON_CANCEL : 0));
}

void IoMarkIrpPending(Irp* irp) {
  if (IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp)) sl->Control |= SL_PENDING_RETURNED;
}

NTSTATUS IoCallDriver(DeviceObject* device, Irp* irp) {
  if (irp->CurrentLocation <= 1) {
    // The request has no stack location left for this device: fail it rather than write
    // past its stack.
    ReportKernelFault("request sent to " + device->DriverObject->DriverName +
                      " without a stack location for it");
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // From here the location belongs to the called device. Recording the device lets
  // IoCompleteRequest pass it to the completion routine that this driver sets for the level below.
  --irp->CurrentLocation;
  IoStackLocation* sl = &irp->Stack[static_cast<size_t>(irp->CurrentLocation - 1)];
  sl->DeviceObject = device;
  DriverDispatch dispatch = nullptr;
  if (sl->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION)
    dispatch = device->DriverObject->MajorFunction[sl->MajorFunction];
  if (!dispatch) dispatch = IopInvalidDeviceRequest;
  return dispatch(device, irp);
}

void IoCompleteRequest(Irp* irp, int8_t) {
  if (irp->completed) {
    ReportKernelFault("request completed twice");
    return;
  }
  // Senders take a pending answer as a promise of a later completion, so it cannot also be a final
  // status; it is replaced by a failure.
  if (irp->IoStatus.Status == STATUS_PENDING) {
    ReportKernelFault("request completed with STATUS_PENDING");
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
  }
  // Climbs from the location of the driver that completes. With two locations and a start at 1, it
  // handles Stack[0], passing the device of Stack[1] to its routine, then Stack[1] with a null
  // device, and leaves the loop at 3.
  while (irp->CurrentLocation <= irp->StackCount) {
    IoStackLocation& sl = irp->Stack[static_cast<size_t>(irp->CurrentLocation - 1)];
    irp->PendingReturned = (sl.Control & SL_PENDING_RETURNED) != 0;
    IoCompletionRoutine routine = sl.CompletionRoutine;
    void* context = sl.Context;
    uint8_t control = sl.Control;
    // Cleared and stepped past before the routine runs, so a routine that sends the request down
    // again or completes it later does not meet its old entry.
    sl.CompletionRoutine = nullptr;
    sl.Context = nullptr;
    sl.Control = 0;
    ++irp->CurrentLocation;
    // Read anew at each level, because the routine below may have changed the status.
    NTSTATUS status = irp->IoStatus.Status;
    bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      DeviceObject* above =
          irp->CurrentLocation <= irp->StackCount
              ? irp->Stack[static_cast<size_t>(irp->CurrentLocation - 1)].DeviceObject
              : nullptr;
      // The routine has taken the request back and may even have freed it, so nothing here may
      // touch it again. If it is still alive, a later IoCompleteRequest resumes at the next level
      // up.
      if (routine(above, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      // With no routine to do so, the pending mark is carried up here. A routine that was invoked
      // must look at PendingReturned and call IoMarkIrpPending itself.
      irp->Stack[static_cast<size_t>(irp->CurrentLocation - 1)].Control |= SL_PENDING_RETURNED;
    }
  }
  FinishIrp(irp);
}

Irp* IoBuildDeviceIoControlRequest(uint32_t code, DeviceObject* device, const void* input,
                                   uint32_t input_length, void* output, uint32_t output_length,
                                   bool internal, KEvent* event, IoStatusBlock* iosb) {
  Irp* irp = BuildOwnedIrp(device, event, iosb);
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  sl->Parameters.DeviceIoControl.IoControlCode = code;
  sl->Parameters.DeviceIoControl.InputBufferLength = input_length;
  sl->Parameters.DeviceIoControl.OutputBufferLength = output_length;
  // The low two bits of a control code select how the buffers are passed.
  uint32_t method = code & 3;
  // The driver receives both caller pointers as they are; nothing is copied in or out and no
  // system buffer exists.
  if (method == METHOD_NEITHER) {
    sl->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    irp->UserBuffer = output;
    irp->user_buffer_length = output_length;
    return irp;
  }
  // A buffered request uses one buffer for both directions, so it must fit the larger: 8 bytes in
  // and 32 out allocate 32, with the input in the first 8. The direct methods use it for input
  // only.
  uint32_t size = method == METHOD_BUFFERED ? std::max(input_length, output_length) : input_length;
  if (size) {
    // Zeroed, so bytes the driver counts as output but never wrote do not carry old heap contents
    // to the caller.
    irp->SystemBuffer = std::calloc(size, 1);
    if (!irp->SystemBuffer) {
      IoFreeIrp(irp);
      return nullptr;
    }
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (input && input_length) std::memcpy(irp->SystemBuffer, input, input_length);
  }
  if (method == METHOD_BUFFERED) {
    // Marks that there is output for FinishIrp to copy back. Without this flag the system buffer
    // is simply freed.
    if (output_length) irp->Flags |= IRP_INPUT_OPERATION;
    irp->UserBuffer = output;
    irp->user_buffer_length = output_length;
  } else if (output && output_length) {
    // The direct methods describe the caller's output buffer, so the driver writes into it without
    // a copy at completion.
    irp->MdlAddress = IoAllocateMdl(output, output_length);
  }
  return irp;
}

Irp* IoBuildSynchronousFsdRequest(uint8_t major, DeviceObject* device, void* buffer,
                                  uint32_t length, int64_t offset, KEvent* event,
                                  IoStatusBlock* iosb) {
  Irp* irp = BuildOwnedIrp(device, event, iosb);
  IoStackLocation* sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = major;
  // Other major codes carry no buffer, length or offset here; the caller fills in any parameters
  // before sending.
  if (major != IRP_MJ_READ && major != IRP_MJ_WRITE) return irp;
  sl->Parameters.Read.Length = length;
  sl->Parameters.Read.ByteOffset = offset;
  // The flags of the device passed in decide the transfer: a system buffer, a descriptor, or the
  // bare caller pointer. Buffered wins if both flags are set.
  if (device->Flags & DO_BUFFERED_IO) {
    // At least one byte is requested, because calloc(0) may return null and would look like a lack
    // of memory.
    irp->SystemBuffer = std::calloc(length ? length : 1, 1);
    if (!irp->SystemBuffer) {
      IoFreeIrp(irp);
      return nullptr;
    }
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    if (major == IRP_MJ_WRITE) {
      if (buffer && length) std::memcpy(irp->SystemBuffer, buffer, length);
    } else {
      irp->Flags |= IRP_INPUT_OPERATION;
      irp->UserBuffer = buffer;
      irp->user_buffer_length = length;
    }
  } else if (device->Flags & DO_DIRECT_IO) {
    irp->MdlAddress = IoAllocateMdl(buffer, length);
  } else {
    irp->UserBuffer = buffer;
    irp->user_buffer_length = length;
  }
  return irp;
}

// ---- file objects

NTSTATUS IoCreateFile(std::string_view name, uint32_t desired_access, uint32_t share_access,
                      uint32_t options, KProcessorMode mode, FileObject** file) {
  *file = nullptr;
  DeviceObject* device;
  std::string rest;
  NTSTATUS status = ObReferenceDeviceByName(name, &device, &rest);
  if (!NT_SUCCESS(status)) return status;
  Namespace& ns = Ns();
  {
    std::lock_guard g(ns.mu);
    status = STATUS_SUCCESS;
    // Checked and counted under one lock, so two opens of an exclusive device cannot both see a
    // count of zero. Deletion is tested again because the lock was free since the lookup.
    if (device->deleted || (device->Flags & DO_DEVICE_INITIALIZING))
      status = STATUS_NO_SUCH_DEVICE;
    else if (device->exclusive && device->open_count > 0)
      status = STATUS_ACCESS_DENIED;
    else
      ++device->open_count;
  }
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(device);
    return status;
  }
  auto* fo = new FileObject;
  fo->DeviceObject = device;
  // Requests go to the top of the stack, while the open count stays with the named device. The
  // file holds a reference on both, even when they are the same object.
  fo->target = IoGetAttachedDeviceReference(device);
  fo->FileName = Utf8ToUtf16(rest);
  fo->ReadAccess = (desired_access & (GENERIC_READ | FILE_READ_DATA)) != 0;
  fo->WriteAccess = (desired_access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  IoStackLocation parameters;
  parameters.Parameters.Create.DesiredAccess = desired_access;
  parameters.Parameters.Create.Options = options;
  parameters.Parameters.Create.ShareAccess = static_cast<uint16_t>(share_access);
  IoStatusBlock iosb;
  status = SendSimple(fo->target, IRP_MJ_CREATE, fo, mode, &iosb, &parameters);
  if (!NT_SUCCESS(status)) {
    // The file is not marked as created, so LastReferenceGone sends no close request but still
    // takes back the open count and both device references.
    ObDereferenceObject(fo);
    return status;
  }
  fo->created = true;
  *file = fo;
  return STATUS_SUCCESS;
}

void FileObject::LastReferenceGone() {
  // Only an open the driver accepted gets a close request. It is sent before the references go, as
  // it still needs the target.
  if (created) {
    IoStatusBlock iosb;
    SendSimple(target, IRP_MJ_CLOSE, this, KernelMode, &iosb);
  }
  {
    Namespace& ns = Ns();
    std::lock_guard g(ns.mu);
    // The member DeviceObject is the device that was named, whose count IoCreateFile raised under
    // this same lock.
    --DeviceObject->open_count;
  }
  ObDereferenceObject(target);
  ObDereferenceObject(DeviceObject);
  delete this;
}

void FileObject::LastHandleClosed() {
  // The mark is set before anything is sent, so cleanup happens once per file even if this is
  // called again, as when IoCloseFile follows IoGetDeviceObjectPointer.
  if (created && !cleaned_up) {
    cleaned_up = true;
    IoStatusBlock iosb;
    // The byte-range locks of the handle go first: through the file system's fast path, else
    // with an unlock-all request.
    if (LockOperation) {
      // A missing table, a missing entry or a false answer all lead to the ordinary request, so
      // the driver is asked to unlock either way.
      FastIoDispatch* fast = target->DriverObject->FastIoDispatch;
      if (fast == nullptr || fast->FastIoUnlockAll == nullptr ||
          !fast->FastIoUnlockAll(this, &iosb, target)) {
        constexpr uint8_t kUnlockAll = 3;
        IoStackLocation unlock;
        unlock.MinorFunction = kUnlockAll;
        SendSimple(target, IRP_MJ_LOCK_CONTROL, this, KernelMode, &iosb, &unlock);
      }
    }
    SendSimple(target, IRP_MJ_CLEANUP, this, KernelMode, &iosb);
  }
}

void IoCloseFile(FileObject* file) {
  if (!file) return;
  // Cleanup goes out while the caller's reference is still held; the close request follows when
  // the last reference goes, which may be later.
  file->LastHandleClosed();
  ObDereferenceObject(file);
}

NTSTATUS ZwCreateFile(HANDLE* handle, std::string_view name, uint32_t desired_access,
                      uint32_t share_access, uint32_t options, IoStatusBlock* iosb) {
  *handle = nullptr;
  FileObject* file;
  NTSTATUS status = IoCreateFile(name, desired_access, share_access, options, KernelMode, &file);
  if (iosb) *iosb = IoStatusBlock{status, 0};
  if (!NT_SUCCESS(status)) return status;
  *handle = ObInsertHandle(file);
  if (!*handle) {
    // Without a handle the open must be undone in full, with cleanup as well as close, so a bare
    // dereference would not be enough.
    IoCloseFile(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ObDereferenceObject(file);  // the handle holds the file now
  return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceObjectPointer(std::string_view name, uint32_t access, FileObject** file,
                                  DeviceObject** device) {
  *file = nullptr;
  *device = nullptr;
  FileObject* fo;
  NTSTATUS status = IoCreateFile(name, access, 0, FILE_SYNCHRONOUS_IO_NONALERT, KernelMode, &fo);
  if (!NT_SUCCESS(status)) return status;
  // The handle the open made is closed at once; the file object stays referenced.
  fo->LastHandleClosed();
  *file = fo;
  *device = fo->target;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeviceControlFile(FileObject* file, uint32_t code, const void* input,
                             uint32_t input_length, void* output, uint32_t output_length,
                             KProcessorMode mode, IoStatusBlock* iosb) {
  *iosb = IoStatusBlock{};
  if (!file || !file->created) return STATUS_INVALID_HANDLE;
  // A null pointer is accepted only with a length of zero.
  if ((input_length && !input) || (output_length && !output)) return STATUS_INVALID_PARAMETER;
  KEvent event;
  IoStatusBlock local;
  Irp* irp = IoBuildDeviceIoControlRequest(code, file->target, input, input_length, output,
                                           output_length, false, &event, &local);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = mode;
  irp->OriginalFileObject = file;
  // Set in the next location, since no driver owns the request yet; the first IoCallDriver makes
  // that location current.
  IoGetNextIrpStackLocation(irp)->FileObject = file;
  // Keeps the file, and through it the target device, alive until the request has completed, even
  // if another thread closes the file meanwhile.
  ObReferenceObject(file);
  NTSTATUS status = AwaitRequest(IoCallDriver(file->target, irp), &event, &local, file->target);
  ObDereferenceObject(file);
  *iosb = local;
  // The returned status also replaces the one in the block, so the caller sees the same value in
  // both places.
  iosb->Status = status;
  return status;
}

}  // namespace platform::nt
