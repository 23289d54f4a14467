// System threads over std::thread, and the system worker threads that run work items.
#include "platform/nt/ps.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

namespace platform::nt {

namespace {

// Thrown by PsTerminateSystemThread and caught at the bottom of the thread.
struct ThreadExit {
  NTSTATUS status;
};

// Where both locks are needed, this one is taken before DispatcherObject::Lock(); keep that order.
std::mutex g_threads_mu;
std::list<KThread*>& Threads() {  // every thread not yet joined, each referenced
  static std::list<KThread*> threads;
  return threads;
}

}  // namespace

KThread::~KThread() {
  // Destroying a joinable std::thread terminates the process. A thread that drops the last
  // reference to its own KThread cannot join itself, so it detaches instead.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

NTSTATUS KThread::exit_status() const {
  std::lock_guard g(Lock());
  return exit_status_;
}

NTSTATUS PsCreateSystemThread(HANDLE* handle, std::function<void()> start) {
  if (handle) *handle = nullptr;
  // Clears out threads that have already finished, without waiting for the rest, so the list does
  // not grow with each thread created.
  PsReapSystemThreads(false);
  auto* t = new KThread;  // one reference: the thread list's
  if (handle) {
    *handle = ObInsertHandle(t);
    if (!*handle) {
      ObDereferenceObject(t);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // Held until thread_ is assigned. A short thread may set finished_ before that, and
  // PsReapSystemThreads would then find nothing to join and drop the list's reference too early.
  std::lock_guard g(g_threads_mu);
  Threads().push_back(t);
  t->thread_ = std::thread([t, start = std::move(start)] {
    NTSTATUS status = STATUS_SUCCESS;
    try {
      start();
    } catch (const ThreadExit& e) {
      status = e.status;
    }
    // Status and finished_ change under the dispatcher lock together with the wake-up, so a waiter
    // that sees the thread finished also sees its exit status.
    std::lock_guard d(DispatcherObject::Lock());
    t->exit_status_ = status;
    t->finished_ = true;
    DispatcherObject::WakeWaiters();
  });
  return STATUS_SUCCESS;
}

NTSTATUS PsCreateSystemThread(HANDLE* handle, KStartRoutine start, void* context) {
  return PsCreateSystemThread(handle, std::function<void()>([start, context] { start(context); }));
}

// The exception unwinds the stack, so destructors of locals on the way run. Call it only on a
// thread from PsCreateSystemThread; a pool worker does not catch ThreadExit.
void PsTerminateSystemThread(NTSTATUS status) { throw ThreadExit{status}; }

NTSTATUS ObReferenceThreadByHandle(HANDLE handle, KThread** thread) {
  Object* object;
  NTSTATUS status = ObReferenceObjectByHandle(handle, ObjectType::kThread, &object);
  *thread = NT_SUCCESS(status) ? static_cast<KThread*>(object) : nullptr;
  return status;
}

// The result counts threads unfinished at the time of the scan, including those that wait_all goes
// on to join. With three threads, one of them finished, both modes return 2, but false joins one
// and true joins three.
size_t PsReapSystemThreads(bool wait_all) {
  std::vector<KThread*> done;
  size_t running = 0;
  {
    std::lock_guard g(g_threads_mu);
    for (auto it = Threads().begin(); it != Threads().end();) {
      bool finished;
      {
        std::lock_guard d(DispatcherObject::Lock());
        finished = (*it)->finished_;
      }
      if (!finished) ++running;
      if (finished || wait_all) {
        done.push_back(*it);
        it = Threads().erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joining happens without g_threads_mu, since a thread being waited for may itself create
  // threads and need that lock.
  for (KThread* t : done) {
    if (t->thread_.joinable()) t->thread_.join();
    ObDereferenceObject(t);
  }
  return running;
}

// ---- work items

struct IoWorkItem {
  DeviceObject* device;
};

namespace {

struct WorkerPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  bool stopping = false;
};

WorkerPool& Pool() {
  static WorkerPool pool;
  return pool;
}

constexpr int kWorkers = 2;

void Worker() {
  WorkerPool& p = Pool();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock l(p.mu);
      p.cv.wait(l, [&] { return !p.queue.empty() || p.stopping; });
      // Stopping counts only once the queue is empty, so jobs already queued still run.
      if (p.queue.empty()) return;
      job = std::move(p.queue.front());
      p.queue.pop_front();
    }
    job();
  }
}

void Enqueue(std::function<void()> job) {
  WorkerPool& p = Pool();
  std::lock_guard g(p.mu);
  // Workers start with the first job, and start again if a job arrives after ExStopSystemWorkers
  // took the previous ones away.
  if (p.workers.empty()) {
    p.stopping = false;
    for (int i = 0; i < kWorkers; ++i) p.workers.emplace_back(Worker);
  }
  p.queue.push_back(std::move(job));
  p.cv.notify_one();
}

}  // namespace

IoWorkItem* IoAllocateWorkItem(DeviceObject* device) {
  if (!device) return nullptr;
  ObReferenceObject(device);
  return new IoWorkItem{device};
}

void IoFreeWorkItem(IoWorkItem* item) {
  if (!item) return;
  ObDereferenceObject(item->device);
  delete item;
}

void IoQueueWorkItem(IoWorkItem* item, IoWorkItemRoutine routine, WorkQueueType, void* context) {
  DeviceObject* device = item->device;
  // A second reference, besides the item's own, belongs to the queued run, so the routine may free
  // the work item and still use the device.
  ObReferenceObject(device);
  Enqueue([device, routine, context] {
    routine(device, context);
    ObDereferenceObject(device);
  });
}

void ExQueueWorkItem(WorkQueueItem* item, WorkQueueType) {
  // Both fields are copied now and the item is not touched again, so the routine may free the
  // memory that holds it.
  auto routine = item->WorkerRoutine;
  void* parameter = item->Parameter;
  Enqueue([routine, parameter] { routine(parameter); });
}

void ExStopSystemWorkers() {
  WorkerPool& p = Pool();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(p.mu);
    p.stopping = true;
    p.cv.notify_all();
    // The threads are moved out under the lock but joined after it is released, because workers
    // need the mutex to drain the queue and leave.
    workers.swap(p.workers);
  }
  for (std::thread& w : workers) w.join();
}

}  // namespace platform::nt
