// The shell stand-in.
#include "platform/shell/shell.h"

#include <map>
#include <mutex>

#include "platform/process/process.h"

namespace platform::shell {

namespace {

// Runs programs and opens documents, passes change events to windows, asks the foreground window
// about AutoPlay, counts or loads icons, and starts the programs named in the registry's Run keys.
// The document handler, the change registrations and the event log share one process-wide state
// behind a mutex. A change event is logged first and then posted to the matching windows, which
// receive its position in the log and can look it up in the copy that ChangeEvents returns. The
// icon and Run key functions use none of that state.
struct Registration {
  Hwnd window;
  uint32_t events;
  uint32_t message;
};

// `mu` guards every other member. `events` is only appended to here, so an index handed to a
// window stays valid.
struct State {
  std::mutex mu;
  DocumentHandler documents;
  std::map<uint32_t, Registration> registrations;
  uint32_t next_id = 1;
  std::vector<ChangeEvent> events;
};

// The state is allocated on first use and never deleted, so calls made while other statics are
// being destroyed still find it.
State& S() {
  static auto* s = new State;
  return *s;
}

std::string Quoted(const std::string& s) { return s.find(' ') == std::string::npos ? s : "\"" + s + "\""; }

}  // namespace

uintptr_t ShellExecuteA(Hwnd, const char* verb, const char* file, const char* parameters, const char* folder,
                        int show) {
  if (!file || !*file) return SE_ERR_FNF;
  std::string v = verb ? verb : "open";
  std::string params = parameters ? parameters : "";
  // Only an open runs a program; another verb, such as "print", goes to the handler even when
  // `file` names a program.
  if ((v == "open" || v.empty()) && platform::process::FindProgram(file)) {
    std::string line = Quoted(file) + (params.empty() ? "" : " " + params);
    if (folder && *folder) {
      auto p = platform::process::Start(line, folder);
      return p ? 42 : SE_ERR_FNF;
    }
    // WinExec reports success with a value above 31; every failure is turned into SE_ERR_FNF.
    return user::WinExec(line, show) > 31 ? 42 : SE_ERR_FNF;
  }
  DocumentHandler handler;
  {
    // The handler is copied under the lock and called after it is released. The mutex is not
    // recursive, so a handler that itself calls ShellExecuteA would otherwise deadlock.
    std::lock_guard g(S().mu);
    handler = S().documents;
  }
  if (handler && handler(v, file, params)) return 42;
  return SE_ERR_NOASSOC;
}

void SetDocumentHandler(DocumentHandler handler) {
  std::lock_guard g(S().mu);
  S().documents = std::move(handler);
}

uint32_t SHChangeNotifyRegister(Hwnd window, uint32_t events, uint32_t message) {
  if (!user::IsWindow(window)) return 0;
  std::lock_guard g(S().mu);
  // Ids start at 1, which leaves 0 free to mean failure.
  uint32_t id = S().next_id++;
  S().registrations[id] = {window, events, message};
  return id;
}

bool SHChangeNotifyDeregister(uint32_t id) {
  std::lock_guard g(S().mu);
  return S().registrations.erase(id) > 0;
}

void SHChangeNotify(uint32_t event, uint32_t, const char* path1, const char* path2) {
  std::vector<Registration> targets;
  size_t index;
  {
    std::lock_guard g(S().mu);
    // The size before the append is the new event's index: with three events logged, the fourth
    // gets 3.
    index = S().events.size();
    S().events.push_back({event, path1 ? path1 : "", path2 ? path2 : ""});
    for (const auto& [id, r] : S().registrations)
      if (r.events & event) targets.push_back(r);
  }
  // Posting works on copies, outside the lock, so a window deregistered in between can still
  // receive this event. A registration for 0x6 matches SHCNE_CREATE (0x2) but not SHCNE_MKDIR
  // (0x8).
  for (const Registration& r : targets) user::PostMessage(r.window, r.message, index, static_cast<user::LParam>(event));
}

std::vector<ChangeEvent> ChangeEvents() {
  std::lock_guard g(S().mu);
  return S().events;
}

bool AutoPlayCancelledByForegroundWindow() {
  static const uint32_t message = user::RegisterWindowMessageA("QueryCancelAutoPlay");
  Hwnd foreground = user::GetForegroundWindow();
  if (!foreground) return false;
  user::LResult answer = 0;
  // A window that hangs or gives no answer within 3000 milliseconds does not cancel AutoPlay.
  if (!user::SendMessageTimeout(foreground, message, 0, 0, user::SMTO_ABORTIFHUNG, 3000, &answer)) return false;
  return answer == 1;
}

}  // namespace platform::shell

#include "platform/user/dialog.h"
#include "platform/user/session.h"
#include "platform/win32/system.h"

namespace platform::shell {

void RegisterSessionLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace w = platform::win32;
    w::RegisterModule(user::kSessionLibrary,
                      {{"WTSRegisterSessionNotification", reinterpret_cast<w::FARPROC>(&user::WTSRegisterSessionNotification)},
                       {"WTSUnRegisterSessionNotification",
                        reinterpret_cast<w::FARPROC>(&user::WTSUnRegisterSessionNotification)}});
  });
}

uintptr_t ExtractIconA(user::HInstance, const char* file, uint32_t index) {
  namespace w = platform::win32;
  if (!file || w::GetFileAttributesA(file) == w::INVALID_FILE_ATTRIBUTES) return 0;
  std::string name(file);
  const size_t cut = name.find_last_of("\\/");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  const user::HInstance module = user::GetModuleHandleA(name);
  const user::ResourceTable* resources = module ? user::ResourcesOf(module) : nullptr;
  if (!resources) return 0;
  // This must precede the range check, which would answer 0 for 0xFFFFFFFF.
  if (index == 0xFFFFFFFF) return resources->icons.size();
  if (index >= resources->icons.size()) return 0;
  auto it = resources->icons.begin();
  std::advance(it, index);
  return user::LoadIconA(module, it->first);
}

std::vector<std::string> RunRegisteredPrograms() {
  namespace w = platform::win32;
  std::vector<std::string> started;
  for (w::HKEY root : {w::HKEY_LOCAL_MACHINE, w::HKEY_CURRENT_USER}) {
    w::HKEY key;
    if (w::RegOpenKeyExA(root, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0, w::KEY_READ, &key) !=
        w::ERROR_SUCCESS)
      continue;
    // The lines are collected and the key closed before anything starts, so a program that edits
    // the key cannot disturb the enumeration.
    std::vector<std::string> lines;
    for (w::DWORD index = 0;; ++index) {
      char name[256] = {}, data[1024] = {};
      // RegEnumValueA overwrites both sizes, so they are set anew for each value. The byte held
      // back from `data` keeps the text NUL-terminated.
      w::DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
      const w::LONG result = w::RegEnumValueA(key, index, name, &name_size, nullptr, &type,
                                              reinterpret_cast<uint8_t*>(data), &data_size);
      // A value too large for the buffers is skipped, while any other error, including the end of
      // the list, stops the loop.
      if (result == w::ERROR_MORE_DATA) continue;
      if (result != w::ERROR_SUCCESS) break;
      if ((type == w::REG_SZ || type == w::REG_EXPAND_SZ) && data[0]) lines.emplace_back(data);
    }
    w::RegCloseKey(key);
    for (const std::string& line : lines) {
      w::STARTUPINFOA startup{};
      startup.cb = sizeof startup;
      w::PROCESS_INFORMATION info{};
      if (!w::CreateProcessA(nullptr, line.c_str(), nullptr, nullptr, w::FALSE, 0, nullptr, nullptr, &startup, &info))
        continue;
      // Closing the handles does not end the program; it runs on without being waited for.
      w::CloseHandle(info.hProcess);
      if (info.hThread) w::CloseHandle(info.hThread);
      started.push_back(line);
    }
  }
  return started;
}

}  // namespace platform::shell
