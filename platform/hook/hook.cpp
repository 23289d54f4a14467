// The CD-ROM class hook driver.
#include "platform/hook/hook.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "platform/core/bytes.h"

namespace platform::hook {
namespace {

// Puts observers between a drive's commands and the drive. HookDriverEntry creates the device and
// publishes a table of entry handles in its extension; through those entries a client registers
// observers, attaches and then starts the hook. PassCommand then offers a command for a known
// drive to the observers, sends it on if none answers, and shows them the completed result. The
// state hangs off g_hook, and the counts of passes under way keep withdrawal and unload waiting
// until no pass still uses an observer or the state.
struct Drive {
  nt::DeviceObject* device;
  uint8_t port, path, target, lun;
};

struct HookState {
  std::mutex mu;
  std::condition_variable idle;  // signalled when a pass through the observers ends
  std::vector<ObserverCallback> observers;
  // Passes under way per observer: an observer withdrawn (or the hook unloaded) is not called
  // again once the withdrawal returns.
  std::map<ObserverCallback, int> calls_in_flight;
  RescanCallback rescan = nullptr;
  std::map<char, Drive> drives;
  bool attached = false;
  bool started = false;
  nt::DeviceObject* device = nullptr;
  std::vector<AddrHandle> entries;
};
HookState* g_hook = nullptr;
// Guards loading and unloading. Where both locks are needed this one is taken first, then the
// state's mu; the reverse order could deadlock.
std::mutex g_load_mu;

uint32_t RegisterObserver(ObserverCallback cb) {
  if (!g_hook || !cb) return 0;
  std::lock_guard lock(g_hook->mu);
  auto& o = g_hook->observers;
  // An observer registered twice is kept once, so it is called once per phase; the second call
  // still reports success.
  if (std::find(o.begin(), o.end(), cb) == o.end()) o.push_back(cb);
  return 1;
}

void UnregisterObserver(ObserverCallback cb) {
  if (!g_hook) return;
  std::unique_lock lock(g_hook->mu);
  auto& o = g_hook->observers;
  o.erase(std::remove(o.begin(), o.end(), cb), o.end());
  // A count covers the whole pass, including the send to the drive, so this can wait as long as a
  // command takes.
  g_hook->idle.wait(lock, [&] { return g_hook->calls_in_flight.count(cb) == 0; });
}

bool GetScsiAddress(char letter, uint8_t* port, uint8_t* path, uint8_t* target, uint8_t* lun) {
  if (!g_hook || !port || !path || !target || !lun) return false;
  std::lock_guard lock(g_hook->mu);
  auto it = g_hook->drives.find(letter);
  if (it == g_hook->drives.end()) return false;
  *port = it->second.port;
  *path = it->second.path;
  *target = it->second.target;
  *lun = it->second.lun;
  return true;
}

bool GetHookedDevice(char letter, nt::DeviceObject** device) {
  if (!g_hook || !device) return false;
  std::lock_guard lock(g_hook->mu);
  auto it = g_hook->drives.find(letter);
  // A drive added with a null device fails here, although GetScsiAddress still answers for it.
  if (it == g_hook->drives.end() || it->second.device == nullptr) return false;
  *device = it->second.device;
  return true;
}

uint32_t AttachHook() {
  if (!g_hook) return 0;
  std::lock_guard lock(g_hook->mu);
  g_hook->attached = true;
  return 1;
}

void DetachHook() {
  if (!g_hook) return;
  std::lock_guard lock(g_hook->mu);
  g_hook->attached = false;
  // Attaching again is not enough after this: StartHook has to follow before commands pass the
  // observers.
  g_hook->started = false;
}

void RegisterRescanCallback(RescanCallback cb) {
  if (!g_hook) return;
  std::lock_guard lock(g_hook->mu);
  g_hook->rescan = cb;
}

void StartHook() {
  if (!g_hook) return;
  std::lock_guard lock(g_hook->mu);
  // Starting before attaching has no effect and is not remembered.
  if (g_hook->attached) g_hook->started = true;
}

template <typename Fn>
AddrHandle EntryHandle(Fn fn) {
  // The table's slots are 32 bits wide, so an entry is published as a registered handle rather
  // than as a pointer.
  return Addresses().Register(reinterpret_cast<void*>(fn), 1);
}

nt::NTSTATUS DispatchCreateClose(nt::DeviceObject*, nt::Irp* irp) {
  irp->IoStatus.Status = nt::STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  nt::IoCompleteRequest(irp);
  return nt::STATUS_SUCCESS;
}

void Unload(nt::DriverObject* driver) {
  std::lock_guard load(g_load_mu);
  if (g_hook) {
    for (AddrHandle h : g_hook->entries) Addresses().Unregister(h);
    {
      std::unique_lock lock(g_hook->mu);
      // A pass keeps using the state after it has let go of g_load_mu. That lock is held here, so
      // no new pass can begin while the last ones drain.
      g_hook->idle.wait(lock, [] { return g_hook->calls_in_flight.empty(); });
    }
    delete g_hook;
    g_hook = nullptr;
  }
  while (nt::DeviceObject* d = driver->DeviceObject) nt::IoDeleteDevice(d);
}

}  // namespace

uint32_t Get32Entry(const void* table, size_t offset) { return Get32(table, offset); }

nt::NTSTATUS HookDriverEntry(nt::DriverObject* driver, const std::string&) {
  std::lock_guard load(g_load_mu);
  if (g_hook) return nt::STATUS_OBJECT_NAME_COLLISION;
  nt::DeviceObject* device = nullptr;
  nt::NTSTATUS status = nt::IoCreateDevice(driver, kCdbHookTableSize, kHookDeviceName,
                                           nt::FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!nt::NT_SUCCESS(status)) return status;
  auto* state = new HookState;
  state->device = device;
  // The order is the table's layout: handle i goes to kTableRegisterObserver + 4 * i, so
  // GetScsiAddress, at index 2, lies 8 bytes after RegisterObserver. Moving one changes what
  // clients call.
  const AddrHandle handles[] = {
      EntryHandle(&RegisterObserver), EntryHandle(&UnregisterObserver),
      EntryHandle(&GetScsiAddress),   EntryHandle(&GetHookedDevice),
      EntryHandle(&AttachHook),       EntryHandle(&DetachHook),
      EntryHandle(&RegisterRescanCallback), EntryHandle(&StartHook)};
  state->entries.assign(std::begin(handles), std::end(handles));
  // A zero handle means a failed registration; the load is all or nothing, so the others are
  // withdrawn and the device is deleted.
  if (std::find(state->entries.begin(), state->entries.end(), 0u) != state->entries.end()) {
    for (AddrHandle h : state->entries)
      if (h) Addresses().Unregister(h);
    delete state;
    nt::IoDeleteDevice(device);
    return nt::STATUS_INSUFFICIENT_RESOURCES;
  }
  void* table = device->DeviceExtension;
  Put32(table, kTableSignature, kCdbHookSignature);
  Put32(table, kTableVersion, static_cast<uint32_t>(kCdbHookVersion));
  for (size_t i = 0; i < state->entries.size(); ++i)
    Put32(table, kTableRegisterObserver + 4 * i, state->entries[i]);
  // Published last, once the table is filled, so the failing returns above leave g_hook null.
  g_hook = state;
  driver->MajorFunction[nt::IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[nt::IRP_MJ_CLEANUP] = DispatchCreateClose;
  driver->MajorFunction[nt::IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->DriverUnload = Unload;
  return nt::STATUS_SUCCESS;
}

bool AddHookedDrive(char letter, nt::DeviceObject* device, uint8_t port, uint8_t path,
                    uint8_t target, uint8_t lun) {
  std::lock_guard load(g_load_mu);
  if (!g_hook) return false;
  std::lock_guard lock(g_hook->mu);
  // Adding a letter again replaces its earlier device and address.
  g_hook->drives[letter] = Drive{device, port, path, target, lun};
  return true;
}

bool RemoveHookedDrive(char letter) {
  std::lock_guard load(g_load_mu);
  if (!g_hook) return false;
  std::lock_guard lock(g_hook->mu);
  return g_hook->drives.erase(letter) != 0;
}

bool PassCommand(char letter, const uint8_t* cdb, uint32_t cdb_length, uint8_t* status,
                 uint8_t* sense, uint32_t sense_length, uint8_t* data, DriveSend send,
                 void* context) {
  std::vector<ObserverCallback> observers;
  Drive drive{};
  HookState* state = nullptr;
  {
    std::lock_guard load(g_load_mu);
    if (g_hook) {
      std::lock_guard lock(g_hook->mu);
      auto it = g_hook->drives.find(letter);
      // Without a start, a known letter and at least one observer, state stays null and the
      // command goes straight to the drive.
      if (g_hook->started && it != g_hook->drives.end() && !g_hook->observers.empty()) {
        state = g_hook;
        drive = it->second;
        observers = g_hook->observers;
        // Counted under the same lock as the copy, so a withdrawal either happens before the copy
        // or waits for this pass.
        for (ObserverCallback cb : observers) ++state->calls_in_flight[cb];
      }
    }
  }
  if (state == nullptr) {
    // Without the hook in the way the command simply reaches the drive.
    if (send) send(context, cdb, cdb_length, status, sense, sense_length, data);
    return false;
  }
  // Observers run without the hook's lock: they may call the table's entries.
  bool answered = false;
  for (ObserverCallback cb : observers) {
    // The first observer to answer ends the pass: if the second of three does, the third is not
    // asked, the drive sees nothing and no completion call follows.
    if (cb(kPhaseBeforeSend, drive.device, drive.port, drive.path, drive.target, drive.lun, cdb,
           cdb_length, status, sense, sense_length, data)) {
      answered = true;
      break;
    }
  }
  if (!answered) {
    if (send) send(context, cdb, cdb_length, status, sense, sense_length, data);
    for (ObserverCallback cb : observers)
      cb(kPhaseCompleted, drive.device, drive.port, drive.path, drive.target, drive.lun, cdb,
         cdb_length, status, sense, sense_length, data);
  }
  {
    std::lock_guard lock(state->mu);
    for (ObserverCallback cb : observers) {
      auto it = state->calls_in_flight.find(cb);
      // The entry is erased at zero because the waiters test for absence. With two passes under
      // way the count falls from 2 to 1 and stays, then the second pass removes it.
      if (--it->second == 0) state->calls_in_flight.erase(it);
    }
    // Under the lock: once it is released an unload may free the state.
    state->idle.notify_all();
  }
  return answered;
}

bool CallRescan(int mode) {
  RescanCallback cb = nullptr;
  {
    std::lock_guard load(g_load_mu);
    if (!g_hook) return false;
    std::lock_guard lock(g_hook->mu);
    // Copied out so that the callback runs with neither lock held and can itself call the table's
    // entries.
    cb = g_hook->rescan;
  }
  if (!cb) return false;
  cb(mode);
  return true;
}

}  // namespace platform::hook
