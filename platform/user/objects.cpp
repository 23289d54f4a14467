// Sessions and users, last errors and named events with their namespaces
// and access lists.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/sync.h"
#include "platform/process/process.h"
#include "platform/user/user.h"

namespace platform::user {

namespace {

// Keeps events and mutexes as shared EventObjects reached through per-process handle numbers.
// Creating and opening turn a name into a namespace key, look it up in g_names, check access and
// kind, and add a handle. Waiting, setting and releasing go through Lookup, whose shared_ptr keeps
// the object alive even if its handle is closed during a wait. Sessions and access checks use the
// process's identity unless a ScopedIdentity has replaced it on the calling thread.
thread_local std::optional<Identity> t_identity;

void SetError(uint32_t code) { platform::process::SetLastError(code); }

// A named event or mutex.
struct EventObject {
  explicit EventObject(bool manual, bool initial) : event(manual, initial) {}
  platform::Event event;
  // Its presence is what tells a mutex from an event; the event member exists in both cases but is
  // not used for a mutex.
  std::unique_ptr<platform::TimedMutex> mutex;  // set for a mutex
  SecurityAttributes security;
  std::string owner;
  std::string key;  // namespace key, empty for an unnamed event
  // Open handles over all processes, guarded by g_objects_mu. Kept apart from the shared_ptr
  // count, because a running wait also holds a reference but must not keep the name alive.
  int handles = 0;
};

// Named objects are machine-wide; handles belong to the process that opened them. Lock order:
// g_objects_mu only; waits happen outside it.
std::mutex g_objects_mu;
// Weak, so that a name alone does not keep its object alive.
std::map<std::string, std::weak_ptr<EventObject>> g_names;
Handle g_next_handle = 0x100;

struct HandleTable {
  std::map<Handle, std::shared_ptr<EventObject>> handles;
  ~HandleTable() {
    // A process that ends closes its handles; names go with their last handle.
    std::lock_guard g(g_objects_mu);
    for (auto& [h, obj] : handles)
      if (--obj->handles == 0 && !obj->key.empty()) g_names.erase(obj->key);
  }
};

std::map<Handle, std::shared_ptr<EventObject>>& Handles() {
  return platform::process::Current().Local<HandleTable>().handles;
}

// "Global\X" lives in the machine-wide namespace, "Local\X" and "X" in the caller's session.
std::string NamespaceKey(std::string_view name) {
  constexpr std::string_view kGlobal = "Global\\";
  constexpr std::string_view kLocal = "Local\\";
  if (name.substr(0, kGlobal.size()) == kGlobal)
    return "global:" + std::string(name.substr(kGlobal.size()));
  if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
  // In session 1, "Local\Ready" and "Ready" both become "session1:Ready", while "Global\Ready"
  // becomes "global:Ready" for everyone. The prefixes are matched with exact case.
  return "session" + std::to_string(CurrentIdentity().session) + ":" + std::string(name);
}

bool MayOpen(const EventObject& obj, const std::string& user) {
  // Without an access list everyone may open the object; with an empty list nobody may, not even
  // the owner.
  if (!obj.security.has_access_list) return true;
  return std::find(obj.security.allowed_users.begin(), obj.security.allowed_users.end(), user) !=
         obj.security.allowed_users.end();
}

Handle AddHandleLocked(std::shared_ptr<EventObject> obj) {
  Handle h;
  // Handles go up in steps of 4 from 0x100. After a wrap, 0 is skipped because it means failure,
  // and numbers still open in this process are passed over.
  do {
    h = g_next_handle;
    g_next_handle += 4;
    if (g_next_handle == 0) g_next_handle = 0x100;
  } while (Handles().count(h));
  ++obj->handles;
  Handles().emplace(h, std::move(obj));
  return h;
}

std::shared_ptr<EventObject> Lookup(Handle h) {
  std::lock_guard g(g_objects_mu);
  auto it = Handles().find(h);
  if (it == Handles().end()) {
    SetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

}  // namespace

Identity CurrentIdentity() {
  if (t_identity) return *t_identity;
  platform::process::Process& p = platform::process::Current();
  platform::process::Identity id = p.identity();
  return Identity{id.user, id.session, p.id()};
}

uint32_t CurrentProcessId() { return CurrentIdentity().process_id; }

// Saves what was there before, so nested scopes restore correctly when destroyed in reverse order
// on the same thread.
ScopedIdentity::ScopedIdentity(Identity id) : saved_(t_identity) { t_identity = std::move(id); }
ScopedIdentity::~ScopedIdentity() { t_identity = saved_; }

uint32_t GetLastError() { return platform::process::LastError(); }
void SetLastError(uint32_t code) { SetError(code); }

namespace {

Handle CreateNamedObject(const SecurityAttributes* sa, bool manual_reset, bool initially_set,
                         std::string_view name, bool mutex) {
  const std::string user = CurrentIdentity().user;
  // Held from the lookup to the registration, so two callers creating the same name end up with
  // one object.
  std::lock_guard g(g_objects_mu);
  std::string key = name.empty() ? std::string() : NamespaceKey(name);
  if (!key.empty()) {
    auto it = g_names.find(key);
    if (auto existing = it != g_names.end() ? it->second.lock() : nullptr) {
      if (!MayOpen(*existing, user)) {
        SetError(ERROR_ACCESS_DENIED);
        return 0;
      }
      // Events and mutexes share one namespace, so a name used by the other kind is refused.
      if ((existing->mutex != nullptr) != mutex) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
      }
      Handle nh = AddHandleLocked(std::move(existing));
      // Still a success: the caller gets a valid handle, and only the last error shows that the
      // object existed. Its security, reset mode and state stay as first created, and the caller
      // does not own an existing mutex even if it asked to.
      SetError(ERROR_ALREADY_EXISTS);
      return nh;
    }
  }
  auto obj = std::make_shared<EventObject>(manual_reset, initially_set);
  if (mutex) {
    obj->mutex = std::make_unique<platform::TimedMutex>();
    // The object is not yet in g_names, so nobody else can hold the mutex and a timeout of 0 is
    // enough.
    if (initially_set) obj->mutex->Lock(0);
  }
  if (sa) obj->security = *sa;
  obj->owner = user;
  obj->key = key;
  if (!key.empty()) g_names[key] = obj;
  Handle h = AddHandleLocked(std::move(obj));
  SetError(ERROR_SUCCESS);
  return h;
}

Handle OpenNamedObject(std::string_view name, bool mutex) {
  const std::string user = CurrentIdentity().user;
  std::lock_guard g(g_objects_mu);
  // An empty name never matches, so unnamed objects cannot be opened this way.
  auto it = name.empty() ? g_names.end() : g_names.find(NamespaceKey(name));
  auto obj = it != g_names.end() ? it->second.lock() : nullptr;
  if (!obj) {
    SetError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (!MayOpen(*obj, user)) {
    SetError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if ((obj->mutex != nullptr) != mutex) {
    SetError(ERROR_INVALID_HANDLE);
    return 0;
  }
  SetError(ERROR_SUCCESS);
  return AddHandleLocked(std::move(obj));
}

}  // namespace

Handle CreateEvent(const SecurityAttributes* sa, bool manual_reset, bool initially_set,
                   std::string_view name) {
  return CreateNamedObject(sa, manual_reset, initially_set, name, false);
}

Handle OpenEvent(uint32_t /*access*/, std::string_view name) { return OpenNamedObject(name, false); }

Handle CreateMutex(const SecurityAttributes* sa, bool initially_owned, std::string_view name) {
  return CreateNamedObject(sa, false, initially_owned, name, true);
}

Handle OpenMutex(uint32_t /*access*/, std::string_view name) { return OpenNamedObject(name, true); }

bool ReleaseMutex(Handle h) {
  auto obj = Lookup(h);
  // An event's handle is refused just like an unknown one.
  if (!obj || !obj->mutex) {
    SetError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!obj->mutex->Unlock()) {
    SetError(288);  // ERROR_NOT_OWNER
    return false;
  }
  return true;
}

bool SetEvent(Handle h) {
  auto obj = Lookup(h);
  if (!obj) return false;
  obj->event.Set();
  return true;
}

bool ResetEvent(Handle h) {
  auto obj = Lookup(h);
  if (!obj) return false;
  obj->event.Reset();
  return true;
}

uint32_t WaitForSingleObject(Handle h, Millis timeout_ms) {
  auto obj = Lookup(h);
  if (!obj) return WAIT_FAILED;
  // For a mutex a successful wait takes ownership, to be given back with ReleaseMutex. Lookup has
  // already released g_objects_mu, so a long wait does not block other calls.
  if (obj->mutex) return obj->mutex->Lock(timeout_ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  return obj->event.Wait(timeout_ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

std::optional<std::string> GetObjectOwner(Handle h) {
  auto obj = Lookup(h);
  if (!obj) return std::nullopt;
  return obj->owner;
}

bool CloseHandle(Handle h) {
  std::lock_guard g(g_objects_mu);
  auto it = Handles().find(h);
  if (it == Handles().end()) {
    SetError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Moved out before the erase, because the count and key are still needed afterwards.
  std::shared_ptr<EventObject> obj = std::move(it->second);
  Handles().erase(it);
  // With the last handle the name is free at once, so a later create makes a new object even while
  // a thread still waits on this one.
  if (--obj->handles == 0 && !obj->key.empty()) g_names.erase(obj->key);
  return true;
}

}  // namespace platform::user
