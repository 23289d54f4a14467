// Driver start and stop notification, DebugAssert and the system type.
#include "runtime/notify.h"

#include <atomic>
#include <string>

#include "platform/vmm/vmm.h"

namespace runtime {

namespace vmm = platform::vmm;

namespace {
// Registrations happen during system start and from start callbacks, which run on the one thread
// that runs RunStartCallbacks; the list needs no lock. The start flag is set before the first
// callback runs, so a second caller returns at once.
DriverNotifyRecord* g_head = nullptr;
std::atomic<bool> g_started{false};
std::atomic<bool> g_kernel32{false};
std::atomic<uint32_t> g_os_type{kOsWin9x}, g_os_major{0}, g_os_minor{0};
}  // namespace

DriverNotifyRecord* RegisterDriverNotifyInfo(DriverNotifyRecord* record) {
  if (record == nullptr) return nullptr;
  record->next = g_head;
  g_head = record;
  return record;
}

void RunStartCallbacks() {
  if (g_started.exchange(true)) return;
  DriverNotifyRecord* head = g_head;
  DriverNotifyRecord* second_pass_head = head;
  for (DriverNotifyRecord* r = head; r != nullptr; r = r->next) {
    if (r->start) r->start();
    second_pass_head = g_head;  // records registered by a start callback join the second pass
  }
  for (DriverNotifyRecord* r = second_pass_head; r != nullptr; r = r->next)
    if (r->late_start) r->late_start();
}

void NotifyIfsStarted() { RunStartCallbacks(); }

void RunStopCallbacks() {
  for (DriverNotifyRecord* r = g_head; r != nullptr; r = r->next)
    if (r->stop) r->stop();
}

int DebugAssert(const char* text, int number) {
  std::string t = text ? text : "";
  if (g_kernel32) {
    std::string msg = "[" + std::to_string(number) + "]   " + t;
    auto answer = vmm::SystemModalMessage("Debug Assert", msg,
                                          vmm::kMbOkCancel | vmm::kMbIconExclamation);
    return answer == vmm::MessageAnswer::kOk ? 0 : 1;
  }
  std::string msg = "Debug Assert   " + t + "   " + std::to_string(number);
  if (msg.size() > 112) msg.resize(112);
  vmm::FatalError(msg);
}

void GetOsTypeAndVersion(uint32_t* type, uint32_t* major, uint32_t* minor) {
  if (type) *type = g_os_type;
  if (major) *major = g_os_major;
  if (minor) *minor = g_os_minor;
}

void SetOsTypeAndVersion(uint32_t type, uint32_t major, uint32_t minor) {
  g_os_type = type;
  g_os_major = major;
  g_os_minor = minor;
}

bool Kernel32Up() { return g_kernel32; }
void SetKernel32Up(bool up) { g_kernel32 = up; }

void ResetDriverNotify() {
  g_head = nullptr;
  g_started = false;
  g_kernel32 = false;
}

}  // namespace runtime
