// Device records, the one dispatch routine, the device queues and their worker, the trace.
#include <algorithm>
#include <cstdio>
#include <new>
#include <thread>

#include "frontends/nt4/nt4_fs.h"
#include "host/rt.h"
#include "host/trace.h"
#include "runtime/thread.h"

namespace frontends::nt4 {
namespace {

// This lock and g_queue_mu are taken one after the other and never nested here, so they need no
// order. Handlers are called with neither held.
std::mutex g_record_mu;  // handlers, uses and file contexts of every record
std::mutex g_queue_mu;   // every device's queue

// Indexed by the major function code, so the order must follow the codes from 0 to kLastMajor.
const char* const kMajorNames[] = {
    "IRP_MJ_CREATE", "IRP_MJ_CREATE_NAMED_PIPE", "IRP_MJ_CLOSE", "IRP_MJ_READ", "IRP_MJ_WRITE",
    "IRP_MJ_QUERY_INFORMATION", "IRP_MJ_SET_INFORMATION", "IRP_MJ_QUERY_EA", "IRP_MJ_SET_EA",
    "IRP_MJ_FLUSH_BUFFERS", "IRP_MJ_QUERY_VOLUME_INFORMATION", "IRP_MJ_SET_VOLUME_INFORMATION",
    "IRP_MJ_DIRECTORY_CONTROL", "IRP_MJ_FILE_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CONTROL",
    "IRP_MJ_INTERNAL_DEVICE_CONTROL", "IRP_MJ_SHUTDOWN", "IRP_MJ_LOCK_CONTROL", "IRP_MJ_CLEANUP",
    "IRP_MJ_CREATE_MAILSLOT", "IRP_MJ_QUERY_SECURITY", "IRP_MJ_SET_SECURITY", "IRP_MJ_POWER",
    "IRP_MJ_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CHANGE", "IRP_MJ_QUERY_QUOTA", "IRP_MJ_SET_QUOTA",
    "IRP_MJ_PNP"};
constexpr uint8_t kLastMajor = 27;

FileContext* ContextOf(FileObject* file) {
  if (file == nullptr || file->FsContext == nullptr) return nullptr;
  auto* c = static_cast<FileContext*>(file->FsContext);
  // The mark tells this layer's contexts from whatever else a file object may carry; callers treat
  // a foreign one like none.
  return c->magic == kContextMagic ? c : nullptr;
}

void Unlink(DispatchDevice* d, FileContext* c) {
  {
    std::lock_guard l(g_record_mu);
    d->files.remove(c);
  }
  // A queued close has set `file` to null, since the file object may be gone by now. Otherwise the
  // pointer is cleared only if it still leads to this context.
  if (c->file && c->file->FsContext == c) c->file->FsContext = nullptr;
  delete c;
}

// Closes the file of a context once.
void CloseContext(DispatchDevice* d, RequestHandler* handler, FileContext* c) {
  bool close;
  {
    std::lock_guard l(g_record_mu);
    // Test and set happen under one lock, so either this routine or FlushAll closes the handle,
    // never both.
    close = !c->closed;
    c->closed = true;
  }
  if (close) {
    host::rt::SystemContext context;
    handler->CloseFile(c->handle);
  }
  // The context is freed even if FlushAll closed its handle earlier.
  Unlink(d, c);
}

void Worker(DeviceObject*, void* context);

// Waits until `done` holds, giving up the runtime lock (when held) meanwhile.
template <typename Pred>
void WaitUntil(Pred done) {
  while (!done()) {
    // The requests waited for may need the runtime lock to finish, so keeping it here could block
    // both sides for good.
    uintptr_t token = runtime::ThreadBeginPreemptive(host::rt::Active());
    std::this_thread::yield();
    runtime::ThreadEndPreemptive(token);
  }
}

// Queues the device's work item unless a worker already drains the queue.
void StartWorker(DispatchDevice* d) {
  // Only the caller that changes the flag from 0 to 1 queues the work item.
  if (d->worker_running.exchange(1) != 0) return;
  // The worker's own reference keeps the record alive until the Release at its end.
  AddRef(d);
  IoQueueWorkItem(d->work_item, Worker, DelayedWorkQueue, d);
}

NTSTATUS RunFile(RequestHandler* handler, Irp* irp, IoStackLocation* sl, FileContext* c) {
  host::rt::SystemContext context;
  return handler->DispatchFile(irp, sl, c->handle);
}

void FinishIrp(DispatchDevice* d, Irp* irp, IoStackLocation* sl, NTSTATUS status) {
  // A pending request belongs to whoever holds it and may be completed already, so it is not
  // touched.
  if (status == STATUS_PENDING) return;
  irp->IoStatus.Status = status;
  // Traced before completion, after which the request may no longer exist.
  if (!d->trace_name.empty()) host::HostTrace(d->trace_name + " " + TraceLine(irp, sl, status));
  IoCompleteRequest(irp);
}

void Worker(DeviceObject*, void* context) {
  auto* d = static_cast<DispatchDevice*>(context);
  for (;;) {
    Irp* irp = nullptr;
    FileContext* closing = nullptr;
    {
      std::lock_guard l(g_queue_mu);
      // Closes are served ahead of waiting requests.
      if (!d->close_queue.empty()) {
        closing = d->close_queue.front();
        d->close_queue.pop_front();
      } else if (!d->queue.empty()) {
        irp = d->queue.front();
        d->queue.pop_front();
      } else {
        // Cleared under the queue lock after both queues were found empty. Work is pushed under
        // the same lock before StartWorker is called, so an entry is either seen here or finds the
        // flag at 0 and starts a new worker.
        d->worker_running.store(0);
        break;
      }
    }
    // Taken anew for each item and dropped after it, so that SetHandler can get in between two
    // items. Without a handler a close only frees its context and a request fails.
    RequestHandler* handler = TakeHandler(d);
    if (closing != nullptr) {
      if (handler) CloseContext(d, handler, closing);
      else Unlink(d, closing);
    } else {
      IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
      FileContext* c = ContextOf(sl->FileObject);
      NTSTATUS status = STATUS_UNSUCCESSFUL;
      // The file was closed after the request was queued; the request ends with success and never
      // reaches the handler.
      if (handler && c && c->closed) status = STATUS_SUCCESS;
      else if (handler && c) status = RunFile(handler, irp, sl, c);
      FinishIrp(d, irp, sl, status);
    }
    if (handler) DropHandler(d);
  }
  // May free the record, so nothing of it is used after this.
  Release(d);
}

}  // namespace

// Takes the record's current handler with one use; null while it is being switched.
RequestHandler* TakeHandler(DispatchDevice* d) {
  std::lock_guard l(g_record_mu);
  if (d->handler == nullptr) return nullptr;
  // Counted under the lock that SetHandler polls with, so a handler in use is not replaced. Each
  // successful call needs one DropHandler.
  ++d->handler_uses;
  return d->handler;
}

void DropHandler(DispatchDevice* d) {
  std::lock_guard l(g_record_mu);
  --d->handler_uses;
}

// The pointers lead into the strings of this object, so the array is good only while the path
// lives unchanged. A null pointer ends it.
std::vector<const char16_t*> PathObject::Array() const {
  std::vector<const char16_t*> a;
  for (const std::u16string& c : components) a.push_back(c.c_str());
  a.push_back(nullptr);
  return a;
}

NTSTATUS CompleteIrp(Irp* irp, NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp);
  // The parameter is returned and not the request's field, since the request may be gone after
  // completion.
  return status;
}

std::string TraceLine(Irp* irp, IoStackLocation* sl, NTSTATUS status) {
  char line[160];
  uint8_t major = sl->MajorFunction;
  // Codes past the table are printed as numbers, which keeps the lookups below within bounds: 28
  // shows as "1c".
  if (major > kLastMajor) {
    std::snprintf(line, sizeof line, "%x %x STATUS=%x\n", major, sl->MinorFunction, static_cast<uint32_t>(status));
  } else if (major == IRP_MJ_FILE_SYSTEM_CONTROL || major == IRP_MJ_DEVICE_CONTROL) {
    std::snprintf(line, sizeof line, major == IRP_MJ_FILE_SYSTEM_CONTROL ? "%s %x STATUS=%x (FScode=%x)\n"
                                                                         : "%s %x STATUS=%x (IOcode=%x)\n",
                  kMajorNames[major], sl->MinorFunction, static_cast<uint32_t>(status),
                  sl->Parameters.DeviceIoControl.IoControlCode);
  } else {
    std::snprintf(line, sizeof line, "%s %x STATUS=%x\n", kMajorNames[major], sl->MinorFunction,
                  static_cast<uint32_t>(status));
  }
  (void)irp;
  return line;
}

DispatchDevice* CreateDispatchDevice(DriverObject* driver, std::string_view name, uint32_t type, bool queuing,
                                     const std::string& trace_name) {
  DeviceObject* device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(DeviceExtension), name, type, 0, false, &device))) return nullptr;
  auto* d = new DispatchDevice;
  d->device = device;
  d->queuing = queuing;
  d->trace_name = trace_name;
  d->work_item = IoAllocateWorkItem(device);
  // Built in the memory that IoCreateDevice set aside with the device, so it is never deleted on
  // its own.
  auto* e = new (device->DeviceExtension) DeviceExtension;
  e->device = device;
  e->record = d;
  // Done last: the I/O manager refuses opens while this flag is set, and the record must be linked
  // before the first one arrives.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return d;
}

DispatchDevice* RecordOf(DeviceObject* device) {
  if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
  auto* e = static_cast<DeviceExtension*>(device->DeviceExtension);
  // Null for a device of another kind and, since ShutdownDevice clears the field, for one that was
  // shut down.
  return e->magic == kDeviceMagic ? e->record : nullptr;
}

void AddRef(DispatchDevice* d) { d->refs.fetch_add(1); }

void Release(DispatchDevice* d) {
  // fetch_sub gives the count before the decrement, so 1 means that this was the last reference.
  if (d->refs.fetch_sub(1) != 1) return;
  if (d->work_item) IoFreeWorkItem(d->work_item);
  delete d;
}

void SetHandler(DispatchDevice* d, RequestHandler* handler) {
  {
    std::lock_guard l(g_record_mu);
    RequestHandler* old = d->handler;
    d->handler = nullptr;
    // With no handler before, there are no uses to wait for and no files to close.
    if (old == nullptr) {
      d->handler = handler;
      return;
    }
    // Requests that hold the old handler end first; FlushAll below uses it once more.
    d->handler = old;
  }
  // Wait for the requests in flight.
  WaitUntil([d] {
    // Locked afresh for each poll, so that DropHandler can get the lock in between and bring the
    // count to 0.
    std::lock_guard l(g_record_mu);
    return d->handler_uses == 0;
  });
  // Open handles belong to the old handler and must be closed through it before the new one takes
  // its place.
  FlushAll(d);
  std::lock_guard l(g_record_mu);
  d->handler = handler;
}

// Closes the handles but keeps the contexts on the list; they are freed by the later close request
// or by ShutdownDevice.
void FlushAll(DispatchDevice* d) {
  // The files are marked closed in one pass, so that a queued close running at the same time
  // does not close them again; their handles are closed afterwards.
  RequestHandler* handler;
  std::vector<void*> handles;
  {
    std::lock_guard l(g_record_mu);
    handler = d->handler;
    if (!handler) return;
    for (FileContext* c : d->files) {
      if (c->closed) continue;
      c->closed = true;
      handles.push_back(c->handle);
    }
  }
  for (void* handle : handles) handler->CloseFile(handle);
}

// The order matters: empty the queues, wait for the worker, let SetHandler finish and close the
// files, then free the contexts, and only then delete the device. The record itself goes with its
// last Release.
void ShutdownDevice(DispatchDevice* d) {
  d->destroying = true;
  // Queued requests end unserved; queued closes are done by the flush below.
  std::deque<Irp*> queued;
  {
    std::lock_guard l(g_queue_mu);
    queued.swap(d->queue);
    // The contexts are still on the device's file list, so dropping the queue entries loses none
    // of them.
    d->close_queue.clear();
  }
  for (Irp* irp : queued) CompleteIrp(irp, STATUS_FILE_CLOSED);
  WaitUntil([d] { return d->worker_running.load() == 0; });
  SetHandler(d, nullptr);
  std::list<FileContext*> files;
  {
    std::lock_guard l(g_record_mu);
    files.swap(d->files);
  }
  for (FileContext* c : files) {
    // A close that comes later for this file finds no context and does not reach freed memory.
    if (c->file && c->file->FsContext == c) c->file->FsContext = nullptr;
    delete c;
  }
  // From here on DispatchIrp finds no record and answers requests by itself.
  static_cast<DeviceExtension*>(d->device->DeviceExtension)->record = nullptr;
  IoDeleteDevice(d->device);
}

NTSTATUS DispatchIrp(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  DispatchDevice* d = RecordOf(device);
  // A close is answered with success even without a record; other requests fail.
  if (d == nullptr) return CompleteIrp(irp, sl->MajorFunction == IRP_MJ_CLOSE ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  // Holds the record through this call, even if the device is shut down meanwhile; each way out
  // below releases it.
  AddRef(d);
  RequestHandler* handler = TakeHandler(d);
  if (handler == nullptr) {
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    if (sl->MajorFunction == IRP_MJ_CLOSE) {
      if (sl->FileObject) sl->FileObject->FsContext = sl->FileObject->FsContext2 = nullptr;
      st = STATUS_SUCCESS;
    }
    Release(d);
    return CompleteIrp(irp, st);
  }
  FileObject* file = sl->FileObject;
  FileContext* c = ContextOf(file);
  NTSTATUS status;
  if (sl->MajorFunction == IRP_MJ_CLOSE) {
    if (c != nullptr) {
      if (d->queuing) {
        // The file object goes once this request completes: the queued close keeps only the
        // context.
        {
          std::lock_guard l(g_record_mu);
          // Unlink then leaves the file object alone when the worker frees this context.
          c->file = nullptr;
        }
        file->FsContext = nullptr;
        {
          std::lock_guard l(g_queue_mu);
          d->close_queue.push_back(c);
        }
        StartWorker(d);
      } else {
        CloseContext(d, handler, c);
      }
    }
    DropHandler(d);
    Release(d);
    return CompleteIrp(irp, STATUS_SUCCESS);
  }
  // These requests are served on the calling thread: those without a file, creates, cleanups, and
  // those whose caller waits for the result or does paging.
  const bool synchronous = file == nullptr || sl->MajorFunction == IRP_MJ_CREATE ||
                           sl->MajorFunction == IRP_MJ_CLEANUP || (file->Flags & FO_SYNCHRONOUS_IO) ||
                           (irp->Flags & (IRP_SYNCHRONOUS_API | IRP_PAGING_IO));
  if (!synchronous && d->queuing && c != nullptr && !c->closed) {
    // Must come before the push, because the worker may complete the request as soon as it is on
    // the queue.
    IoMarkIrpPending(irp);
    {
      std::lock_guard l(g_queue_mu);
      d->queue.push_back(irp);
    }
    // The handler use passes to the worker, which takes its own.
    DropHandler(d);
    StartWorker(d);
    Release(d);
    return STATUS_PENDING;
  }
  // This thread is already running inside the host, so the request is refused and the handler is
  // not entered a second time.
  if (host::rt::Active() != nullptr) {
    DropHandler(d);
    Release(d);
    return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
  }
  if (sl->MajorFunction == IRP_MJ_CREATE) {
    auto* created = new FileContext;
    created->file = file;
    {
      std::lock_guard l(g_record_mu);
      d->files.push_back(created);
    }
    // Set before Create is called, so the file already leads to its context while the handler
    // runs; Unlink takes it back on failure.
    file->FsContext = created;
    {
      host::rt::SystemContext context;
      created->handle = handler->Create(irp, sl);
    }
    // Create returns the file's handle, and its status is read from the request.
    status = irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
      bool busy;
      {
        host::rt::SystemContext context;
        busy = handler->IsBusyVolume();
      }
      // A volume that is neither mounted nor being formatted is mounted again.
      if (!busy) {
        // Together with IO_REMOUNT this makes the I/O manager mount the volume again and retry the
        // open. A busy volume keeps the handler's own error.
        status = STATUS_REPARSE;
        irp->IoStatus.Information = IO_REMOUNT;
      }
      Unlink(d, created);
    }
  } else if (file != nullptr) {
    if (c == nullptr) {
      status = STATUS_SUCCESS;
    } else if (sl->MajorFunction == IRP_MJ_DEVICE_CONTROL || sl->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL ||
               !c->closed) {
      // Control requests get here even when the file is closed; the others need an open one.
      status = RunFile(handler, irp, sl, c);
    } else {
      // On a closed file a cleanup has nothing left to do and succeeds, while the remaining
      // requests fail.
      status = sl->MajorFunction == IRP_MJ_CLEANUP ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
  } else {
    host::rt::SystemContext context;
    status = handler->DispatchNoFile(irp, sl);
  }
  // Given back before the request is completed, so a handler switch need not wait for the
  // completion.
  DropHandler(d);
  if (status == STATUS_PENDING) {
    Release(d);
    return status;
  }
  FinishIrp(d, irp, sl, status);
  Release(d);
  // The saved status is returned, because FinishIrp has completed the request by now.
  return status;
}

}  // namespace frontends::nt4
