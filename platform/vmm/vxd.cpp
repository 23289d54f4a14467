// VxD loading, system control messages, VxD services, VMM semaphores, the system state and
// SHELL's message posting.
#include "platform/vmm/vxd.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/sync.h"
#include "platform/vmm/vmm.h"

namespace platform::vmm {

namespace {

// Keeps the loaded VxDs in one locked list and sends control messages, service calls and device
// I/O to the descriptors found there. Message rounds walk copies of that list, and a VxD joins the
// list before its first message, so its handlers can already be found and called. VXDLDR's image
// table feeds descriptors into the same dynamic load path. Semaphores, posted messages and images
// each have a lock of their own.
struct Loaded {
  std::vector<const Ddb*> vxds;  // init order; dynamic VxDs appended
  std::map<const Ddb*, std::vector<VxdObject>> objects;
  std::mutex mu;
};

Loaded& TheLoaded() {
  static Loaded* l = new Loaded;
  return *l;
}

// Atomic, so a handler can read the state without the list lock.
std::atomic<uint32_t> g_state{0};

// Compares without padding and case-blind: "bb" matches the field "BB      ". The equal sizes
// checked first let one index serve both strings.
bool SameName(const Ddb& ddb, const std::string& name) {
  std::string own = DdbName(ddb);
  if (own.size() != name.size()) return false;
  for (size_t i = 0; i < own.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(own[i])) !=
        std::toupper(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// A VxD without a control procedure counts as succeeding, so it stays loaded, and `result` keeps
// the caller's value.
bool Send(const Ddb* ddb, uint32_t message, DiocParams* dioc = nullptr, uint32_t* result = nullptr) {
  if (ddb->control == nullptr) return true;
  return ddb->control(message, dioc, result);
}

// Handlers may change the list while a round runs over this copy. A VxD loaded during one round is
// met from the next snapshot on.
std::vector<const Ddb*> Snapshot() {
  std::lock_guard g(TheLoaded().mu);
  return TheLoaded().vxds;
}

// Takes the recorded objects along with the list entry, also after a failed load.
void Drop(const Ddb* ddb) {
  std::lock_guard g(TheLoaded().mu);
  TheLoaded().objects.erase(ddb);
  auto& v = TheLoaded().vxds;
  v.erase(std::remove(v.begin(), v.end(), ddb), v.end());
}

}  // namespace

std::string DdbName(const Ddb& ddb) {
  // A name of eight characters has no terminator, so the length comes from the field.
  std::string s(ddb.name, sizeof ddb.name);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::vector<std::string> BootStaticVxds(const std::vector<const Ddb*>& vxds) {
  std::vector<const Ddb*> order = vxds;
  // Init orders 5, 3, 1 become 1, 3, 5.
  std::stable_sort(order.begin(), order.end(),
                   [](const Ddb* a, const Ddb* b) { return a->init_order < b->init_order; });
  {
    // All VxDs are listed before the first message, so an early one can find those that initialize
    // later.
    std::lock_guard g(TheLoaded().mu);
    for (const Ddb* d : order) TheLoaded().vxds.push_back(d);
  }
  // A fresh snapshot for each message keeps a dropped VxD from getting the next one.
  for (uint32_t message : {kSysCriticalInit, kDeviceInit, kInitComplete}) {
    for (const Ddb* d : Snapshot())
      if (!Send(d, message)) Drop(d);
  }
  // From here on the answers are ignored: a failure no longer drops the VxD.
  for (const Ddb* d : Snapshot()) Send(d, kSysVmInit);
  for (const Ddb* d : Snapshot()) Send(d, kKernel32Initialized);
  return LoadedVxds();
}

bool LoadDynamicVxd(const Ddb* ddb) {
  {
    // Check and insertion share one lock, so two loads of the same name cannot both succeed.
    std::lock_guard g(TheLoaded().mu);
    for (const Ddb* d : TheLoaded().vxds)
      if (d == ddb || SameName(*d, DdbName(*ddb))) return false;
    TheLoaded().vxds.push_back(ddb);
  }
  // Sent after the lock is released: the mutex is not recursive, and a handler that looks up a VxD
  // would deadlock.
  if (Send(ddb, kSysDynamicDeviceInit)) return true;
  Drop(ddb);
  return false;
}

bool UnloadDynamicVxd(const std::string& name) {
  const Ddb* d = FindVxd(name);
  if (d == nullptr) return false;
  // The VxD is still listed while it handles its exit, and its answer cannot stop the unload.
  Send(d, kSysDynamicDeviceExit);
  Drop(d);
  return true;
}

// One reversed snapshot serves all three rounds, and each message reaches every VxD in it before
// the next message starts.
void ShutdownVxds() {
  std::vector<const Ddb*> all = Snapshot();
  std::reverse(all.begin(), all.end());
  for (const Ddb* d : all) Send(d, kKernel32Shutdown);
  for (const Ddb* d : all) Send(d, kSystemExit);
  // Set between the rounds, so handlers of Sys_Critical_Exit already see the exiting state.
  g_state = kSystemExiting;
  for (const Ddb* d : all) Send(d, kSysCriticalExit);
  {
    std::lock_guard g(TheLoaded().mu);
    TheLoaded().vxds.clear();
    TheLoaded().objects.clear();
  }
  g_state = 0;
}

void SetVxdObjects(const Ddb* ddb, std::vector<VxdObject> objects) {
  std::lock_guard g(TheLoaded().mu);
  // Replaces an earlier record as a whole.
  TheLoaded().objects[ddb] = std::move(objects);
}

std::vector<VxdObject> VxdObjects(const Ddb* ddb) {
  std::lock_guard g(TheLoaded().mu);
  auto it = TheLoaded().objects.find(ddb);
  return it == TheLoaded().objects.end() ? std::vector<VxdObject>{} : it->second;
}

const Ddb* FindVxd(const std::string& name) {
  std::lock_guard g(TheLoaded().mu);
  for (const Ddb* d : TheLoaded().vxds)
    if (SameName(*d, name)) return d;
  return nullptr;
}

const Ddb* FindVxdById(uint16_t device_id) {
  // Several VxDs may carry the undefined id, so a match on it would be arbitrary.
  if (device_id == kUndefinedDeviceId) return nullptr;
  std::lock_guard g(TheLoaded().mu);
  for (const Ddb* d : TheLoaded().vxds)
    if (d->device_id == device_id) return d;
  return nullptr;
}

std::vector<std::string> LoadedVxds() {
  std::vector<std::string> names;
  for (const Ddb* d : Snapshot()) names.push_back(DdbName(*d));
  return names;
}

std::optional<uintptr_t> VxdCall(uint16_t device_id, uint32_t service, uintptr_t a0, uintptr_t a1,
                                 uintptr_t a2) {
  const Ddb* d = FindVxdById(device_id);
  // A table of two services accepts numbers 0 and 1; an entry in range may still be null.
  if (d == nullptr || d->services == nullptr || service >= d->service_count ||
      d->services[service] == nullptr)
    return std::nullopt;
  return d->services[service](a0, a1, a2);
}

std::optional<uint32_t> VxdDeviceIoControl(const std::string& name, DiocParams* dioc) {
  const Ddb* d = FindVxd(name);
  if (d == nullptr) return std::nullopt;
  // Stays the answer when the handler writes nothing. The control procedure's own success or
  // failure is not passed on.
  uint32_t result = 0;
  Send(d, kW32DeviceIoControl, dioc, &result);
  return result;
}

uint32_t SystemState() { return g_state; }

// ---- Semaphores ----

namespace {

struct Semaphores {
  std::mutex mu;
  // Shared ownership keeps a semaphore alive for a thread waiting on it after its handle is
  // destroyed.
  std::map<SemaphoreHandle, std::shared_ptr<Semaphore>> table;
  SemaphoreHandle next = 1;
  bool refused = false;
};

Semaphores& Sems() {
  static Semaphores* s = new Semaphores;
  return *s;
}

std::shared_ptr<Semaphore> FindSemaphore(SemaphoreHandle h) {
  std::lock_guard g(Sems().mu);
  auto it = Sems().table.find(h);
  return it == Sems().table.end() ? nullptr : it->second;
}

}  // namespace

SemaphoreHandle CreateSemaphore(int32_t count) {
  std::lock_guard g(Sems().mu);
  if (Sems().refused) return 0;
  SemaphoreHandle h = Sems().next++;
  // After 0xFFFFFFFF the counter wraps to 0, which means no semaphore, so it moves on to 1.
  if (Sems().next == 0) Sems().next = 1;
  // A negative count starts as 0.
  Sems().table[h] = std::make_shared<Semaphore>(std::max<int32_t>(count, 0));
  return h;
}

void DestroySemaphore(SemaphoreHandle h) {
  std::lock_guard g(Sems().mu);
  Sems().table.erase(h);
}

bool WaitSemaphore(SemaphoreHandle h) {
  // The table lock is released before Acquire blocks; otherwise no other thread could look up the
  // semaphore to signal it.
  std::shared_ptr<Semaphore> s = FindSemaphore(h);
  if (s == nullptr) return false;
  s->Acquire();
  return true;
}

void SignalSemaphore(SemaphoreHandle h) {
  if (std::shared_ptr<Semaphore> s = FindSemaphore(h)) s->Release();
}

void SetSemaphoresRefused(bool refused) {
  std::lock_guard g(Sems().mu);
  Sems().refused = refused;
}

// ---- SHELL ----

namespace {

struct Posted {
  std::mutex mu;
  std::deque<PostedMessage> queue;
};

Posted& ThePosted() {
  static Posted* p = new Posted;
  return *p;
}

}  // namespace

bool ShellPostMessage(uint32_t window, uint32_t message, uint32_t wparam, uint32_t lparam) {
  if (window == 0) return false;
  std::lock_guard g(ThePosted().mu);
  ThePosted().queue.push_back({window, message, wparam, lparam});
  return true;
}

std::vector<PostedMessage> TakePostedMessages() {
  // Copying and clearing under one lock means a message posted meanwhile is neither lost nor
  // returned twice.
  std::lock_guard g(ThePosted().mu);
  std::vector<PostedMessage> all(ThePosted().queue.begin(), ThePosted().queue.end());
  ThePosted().queue.clear();
  return all;
}

namespace {

struct Images {
  std::mutex mu;
  std::map<std::string, const Ddb*> by_name;
};
Images& TheImages() {
  static Images images;
  return images;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void RegisterVxdImage(const std::string& file_name, const Ddb* ddb) {
  std::lock_guard g(TheImages().mu);
  // Keys are stored in lower case, as the loader looks them up; registering a name again replaces
  // its descriptor.
  TheImages().by_name[Lower(file_name)] = ddb;
}

void ForgetVxdImages() {
  std::lock_guard g(TheImages().mu);
  TheImages().by_name.clear();
}

bool VxdLoaderLoadDevice(const std::string& path) {
  const auto host = HostPath(path);
  // With an error code, a failing file check answers false instead of throwing.
  std::error_code ec;
  if (!host || !std::filesystem::is_regular_file(*host, ec)) return false;
  // The colon counts as a separator, so "C:name.vxd" gives "name.vxd".
  const size_t slash = path.find_last_of("\\/:");
  const std::string name = Lower(slash == std::string::npos ? path : path.substr(slash + 1));
  const Ddb* ddb = nullptr;
  {
    // Held for the lookup only, since the init handler may itself load another image.
    std::lock_guard g(TheImages().mu);
    auto it = TheImages().by_name.find(name);
    if (it != TheImages().by_name.end()) ddb = it->second;
  }
  return ddb != nullptr && LoadDynamicVxd(ddb);
}

}  // namespace platform::vmm
