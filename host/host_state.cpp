// Host-wide objects: made at host start, freed at host stop.
#include "host/host_state.h"

#include "host/host_api.h"
#include "host/media_observer.h"
#include "host/trace_client.h"
#include "host/watchers.h"
#include "runtime/profile.h"

namespace host {

// Keeps the one host-wide state object, built on the first call, and makes and frees what it owns.
// The front end's bindings live in it too, and the small query functions use a binding when it is
// set and a built-in answer otherwise.
HostState& Host() {
  static HostState state;
  return state;
}

bool InitHostGlobals() {
  HostState& h = Host();
  // A repeated start succeeds without allocating anything twice.
  if (h.initialised) return true;
  InitSlotTable(&h.operations);
  InitSlotTable(&h.watchers);
  h.notifications = rt::QueueAlloc();
  h.notification_count = 0;
  h.mount_sem = rt::SemAlloc();
  bool guard = InitDriveGuard(&h.rescan_guard);
  h.initialised = h.notifications != nullptr && h.mount_sem != nullptr && guard;
  // A partial start is undone by the normal stop, which therefore has to accept a null queue.
  if (!h.initialised) FreeHostGlobals();
  return h.initialised;
}

void FreeHostGlobals() {
  HostState& h = Host();
  // Watcher and operation records are freed while the tables that hold them still exist.
  FreeAllWatchers();
  FreeAllAsyncOps();
  FreeSlotTable(&h.operations);
  FreeSlotTable(&h.watchers);
  if (h.notifications != nullptr) {
    // Reads without waiting until the queue is empty, then frees it.
    while (rt::QueueRead(h.notifications, 0, 0, nullptr, nullptr, nullptr)) {
    }
    rt::QueueFree(h.notifications);
  }
  h.notifications = nullptr;
  h.notification_count = 0;
  rt::SemFree(h.mount_sem);
  h.mount_sem = nullptr;
  FreeDriveGuard(&h.rescan_guard);
  h.formatters = nullptr;
  h.formatter_count = 0;
  h.media_arrivals = 0;
  h.mount_timeout_ms = 0;
  h.dvdram_excluded = -1;
  // Lets a later InitHostGlobals build everything again; the bindings are left as they were.
  h.initialised = false;
  // The drives are gone, and with them the observers: the hook may go too.
  StopMediaObservers();
  ResetTraceClient();
}

void SetHostBindings(const HostBindings& bindings) { Host().bindings = bindings; }

}  // namespace host

namespace host {

const char16_t* GetIniFileName() {
  static const char16_t kIniFileName[] = u"SYSTEM32\\OUM\\OUM.INI";
  const HostBindings& b = Host().bindings;
  return b.IniFileName != nullptr ? b.IniFileName() : kIniFileName;
}

int32_t GetSystemType() {
  const HostBindings& b = Host().bindings;
  return b.SystemType != nullptr ? b.SystemType() : 2;
}

uint32_t ReadPreference(const char* key, uint32_t def) {
  const HostBindings& b = Host().bindings;
  if (b.ReadPreference != nullptr) return b.ReadPreference(key, def);
  // The default passes through a signed type, and the cast back restores values above 0x7FFFFFFF.
  return static_cast<uint32_t>(runtime::GetPrivateProfileLong("Preferences", key,
                                                               static_cast<int32_t>(def),
                                                               GetIniFileName()));
}

}  // namespace host
