/*
 * Turns exit, suspend and hibernate calls into a PowerRequest that one function checks, records
 * and hands to the installed handler, and keeps the windows to notify and the named blocks. All of
 * it lives in one state object behind a single mutex that is not recursive. Privilege checks,
 * handlers and window messages therefore run on copies after the lock is released, so they can
 * call back into these functions without deadlock.
 */
#include "platform/user/session.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/process/process.h"


namespace platform::user {

namespace {

struct SessionState {
  std::mutex mu;
  PowerHandler handler;
  std::function<bool()> privilege_check;
  std::vector<PowerRequest> requests;
  std::set<Hwnd> session_windows;
  std::map<std::string, std::weak_ptr<std::vector<uint8_t>>> blocks;
};
SessionState& State() {
  static SessionState s;
  return s;
}

bool Request(const PowerRequest& r) {
  PowerHandler handler;
  std::function<bool()> check;
  {
    std::lock_guard g(State().mu);
    check = State().privilege_check;
  }
  // Forcing alone is a logoff: flags 0x4 & 0xB is 0, while 0x6 & 0xB is 2 and needs the privilege.
  // Hibernating counts as kSuspend too.
  const bool needs_privilege = r.kind == PowerRequest::kSuspend || r.flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF);
  if (needs_privilege && check && !check()) {
    platform::process::SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  {
    // Recording comes before the handler runs, so a request the handler refuses still stays in the
    // list.
    std::lock_guard g(State().mu);
    State().requests.push_back(r);
    handler = State().handler;
  }
  return handler ? handler(r) : true;
}

}  // namespace

int WTSRegisterSessionNotification(Hwnd window, uint32_t) {
  if (!IsWindow(window)) return 0;
  std::lock_guard g(State().mu);
  State().session_windows.insert(window);
  return 1;
}
int WTSUnRegisterSessionNotification(Hwnd window) {
  std::lock_guard g(State().mu);
  return State().session_windows.erase(window) ? 1 : 0;
}

bool ExitWindowsEx(uint32_t flags, uint32_t) {
  PowerRequest r;
  r.kind = PowerRequest::kExitWindows;
  r.flags = flags;
  return Request(r);
}

bool SetSystemPowerState(bool suspend, bool) {
  PowerRequest r;
  r.kind = PowerRequest::kSuspend;
  r.suspend = suspend;
  return Request(r);
}

void SetShutdownPrivilegeCheck(std::function<bool()> check) {
  std::lock_guard g(State().mu);
  State().privilege_check = std::move(check);
}

void SetPowerHandler(PowerHandler handler) {
  std::lock_guard g(State().mu);
  State().handler = std::move(handler);
}

std::vector<PowerRequest> PowerRequests() {
  std::lock_guard g(State().mu);
  return State().requests;
}

void ClearPowerRequests() {
  std::lock_guard g(State().mu);
  State().requests.clear();
}

void AnnounceSessionChange(WParam event) {
  std::set<Hwnd> windows;
  {
    std::lock_guard g(State().mu);
    windows = State().session_windows;
  }
  for (Hwnd w : windows)
    if (IsWindow(w)) SendMessage(w, WM_WTSSESSION_CHANGE, event, 0);
}

SharedBlock CreateSharedBlock(const std::string& name, size_t size) {
  std::lock_guard g(State().mu);
  SharedBlock b;
  // A new name and a block whose last holder is gone both give null here and get a fresh block. A
  // live block keeps its first size, whatever `size` says.
  auto& slot = State().blocks[name];
  b.bytes = slot.lock();
  b.existed = b.bytes != nullptr;
  if (!b.bytes) {
    b.bytes = std::make_shared<std::vector<uint8_t>>(size, 0);
    slot = b.bytes;
  }
  return b;
}

}  // namespace platform::user
