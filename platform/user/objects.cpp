// Sessions and users, last errors and named events with their namespaces
// and access lists.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/sync.h"
#include "platform/user/user.h"

namespace platform::user {

namespace {

thread_local std::optional<Identity> t_identity;
thread_local uint32_t t_last_error = 0;

Identity ProcessIdentity() {
  Identity id;
  const char* name = getenv("USER");
  id.user = name && *name ? name : "user" + std::to_string(getuid());
  id.session = 1;
  id.process_id = static_cast<uint32_t>(getpid());
  return id;
}

struct EventObject {
  explicit EventObject(bool manual, bool initial) : event(manual, initial) {}
  platform::Event event;
  SecurityAttributes security;
  std::string owner;
  std::string key;  // namespace key, empty for an unnamed event
  int handles = 0;
};

// Named objects and handles. Lock order: g_objects_mu only; waits happen outside it.
std::mutex g_objects_mu;
std::map<std::string, std::weak_ptr<EventObject>> g_names;
std::map<Handle, std::shared_ptr<EventObject>> g_handles;
Handle g_next_handle = 0x100;

// "Global\X" lives in the machine-wide namespace, "Local\X" and "X" in the caller's session.
std::string NamespaceKey(std::string_view name) {
  constexpr std::string_view kGlobal = "Global\\";
  constexpr std::string_view kLocal = "Local\\";
  if (name.substr(0, kGlobal.size()) == kGlobal)
    return "global:" + std::string(name.substr(kGlobal.size()));
  if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
  return "session" + std::to_string(CurrentIdentity().session) + ":" + std::string(name);
}

bool MayOpen(const EventObject& obj, const std::string& user) {
  if (!obj.security.has_access_list) return true;
  return std::find(obj.security.allowed_users.begin(), obj.security.allowed_users.end(), user) !=
         obj.security.allowed_users.end();
}

Handle AddHandleLocked(std::shared_ptr<EventObject> obj) {
  Handle h;
  do {
    h = g_next_handle;
    g_next_handle += 4;
    if (g_next_handle == 0) g_next_handle = 0x100;
  } while (g_handles.count(h));
  ++obj->handles;
  g_handles.emplace(h, std::move(obj));
  return h;
}

std::shared_ptr<EventObject> Lookup(Handle h) {
  std::lock_guard g(g_objects_mu);
  auto it = g_handles.find(h);
  if (it == g_handles.end()) {
    t_last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return it->second;
}

}  // namespace

Identity CurrentIdentity() {
  if (t_identity) return *t_identity;
  static const Identity process = ProcessIdentity();
  return process;
}

uint32_t CurrentProcessId() { return CurrentIdentity().process_id; }

ScopedIdentity::ScopedIdentity(Identity id) : saved_(t_identity) { t_identity = std::move(id); }
ScopedIdentity::~ScopedIdentity() { t_identity = saved_; }

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t code) { t_last_error = code; }

Handle CreateEvent(const SecurityAttributes* sa, bool manual_reset, bool initially_set,
                   std::string_view name) {
  const std::string user = CurrentIdentity().user;
  std::lock_guard g(g_objects_mu);
  std::string key = name.empty() ? std::string() : NamespaceKey(name);
  if (!key.empty()) {
    auto it = g_names.find(key);
    if (auto existing = it != g_names.end() ? it->second.lock() : nullptr) {
      if (!MayOpen(*existing, user)) {
        t_last_error = ERROR_ACCESS_DENIED;
        return 0;
      }
      Handle nh = AddHandleLocked(std::move(existing));
      t_last_error = ERROR_ALREADY_EXISTS;
      return nh;
    }
  }
  auto obj = std::make_shared<EventObject>(manual_reset, initially_set);
  if (sa) obj->security = *sa;
  obj->owner = user;
  obj->key = key;
  if (!key.empty()) g_names[key] = obj;
  Handle h = AddHandleLocked(std::move(obj));
  t_last_error = ERROR_SUCCESS;
  return h;
}

Handle OpenEvent(uint32_t /*access*/, std::string_view name) {
  const std::string user = CurrentIdentity().user;
  std::lock_guard g(g_objects_mu);
  auto it = name.empty() ? g_names.end() : g_names.find(NamespaceKey(name));
  auto obj = it != g_names.end() ? it->second.lock() : nullptr;
  if (!obj) {
    t_last_error = ERROR_FILE_NOT_FOUND;
    return 0;
  }
  if (!MayOpen(*obj, user)) {
    t_last_error = ERROR_ACCESS_DENIED;
    return 0;
  }
  t_last_error = ERROR_SUCCESS;
  return AddHandleLocked(std::move(obj));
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
  return obj->event.Wait(timeout_ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

std::optional<std::string> GetObjectOwner(Handle h) {
  auto obj = Lookup(h);
  if (!obj) return std::nullopt;
  return obj->owner;
}

bool CloseHandle(Handle h) {
  std::lock_guard g(g_objects_mu);
  auto it = g_handles.find(h);
  if (it == g_handles.end()) {
    t_last_error = ERROR_INVALID_HANDLE;
    return false;
  }
  std::shared_ptr<EventObject> obj = std::move(it->second);
  g_handles.erase(it);
  if (--obj->handles == 0 && !obj->key.empty()) g_names.erase(obj->key);
  return true;
}

}  // namespace platform::user
