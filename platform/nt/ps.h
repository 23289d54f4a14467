// System threads and work items. A system thread is a kernel object that is signalled when the
// thread ends, so a driver waits for its thread with KeWaitForSingleObject. Work items run on
// the kernel's system worker threads, which the kernel stops (after running what is queued)
// when it shuts down.
#pragma once

#include <functional>
#include <thread>

#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/ob.h"

namespace platform::nt {

using KStartRoutine = void (*)(void* context);

class KThread : public Object, public DispatcherObject {
 public:
  KThread() : Object(ObjectType::kThread) {}
  ~KThread() override;
  NTSTATUS exit_status() const;

 protected:
  bool Signalled(std::thread::id) const override { return finished_; }

 private:
  friend NTSTATUS PsCreateSystemThread(HANDLE*, std::function<void()>);
  friend size_t PsReapSystemThreads(bool);
  std::thread thread_;
  bool finished_ = false;  // under the dispatcher lock
  NTSTATUS exit_status_ = STATUS_SUCCESS;
};

// Starts a system thread running `start(context)`; answers a handle to its thread object.
// `thread` may be null when the caller keeps no handle.
NTSTATUS PsCreateSystemThread(HANDLE* thread, KStartRoutine start, void* context);
NTSTATUS PsCreateSystemThread(HANDLE* thread, std::function<void()> start);
// Ends the calling system thread with `status` (unwinds its stack).
[[noreturn]] void PsTerminateSystemThread(NTSTATUS status);
// Takes a reference on the thread object behind a handle.
NTSTATUS ObReferenceThreadByHandle(HANDLE handle, KThread** thread);
// Joins finished system threads; with `wait_all` waits for every one still running too.
// Returns how many were still running when called.
size_t PsReapSystemThreads(bool wait_all);

enum WorkQueueType { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };

using IoWorkItemRoutine = void (*)(DeviceObject* device, void* context);
struct IoWorkItem;
// A work item bound to a device: the device stays referenced while the item is queued, so its
// driver cannot go away under the routine.
IoWorkItem* IoAllocateWorkItem(DeviceObject* device);
void IoFreeWorkItem(IoWorkItem* item);
void IoQueueWorkItem(IoWorkItem* item, IoWorkItemRoutine routine, WorkQueueType queue,
                     void* context);

// The executive's own work item, kept by the caller.
struct WorkQueueItem {
  void (*WorkerRoutine)(void* parameter) = nullptr;
  void* Parameter = nullptr;
};
inline void ExInitializeWorkItem(WorkQueueItem* item, void (*routine)(void*), void* parameter) {
  item->WorkerRoutine = routine;
  item->Parameter = parameter;
}
void ExQueueWorkItem(WorkQueueItem* item, WorkQueueType queue);

// Runs every queued work item and stops the system worker threads (the kernel's shutdown).
void ExStopSystemWorkers();

}  // namespace platform::nt
