// The controller's entry, its hidden window and message table, the start-up and the shutdown
// sequences, and the drive helpers its parts share.
#include "programs/ctrl/controller.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>

#include "api/profile.h"
#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/com/com.h"
#include "platform/process/process.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_link.h"
#include "platform/win32/drive_files.h"
#include "programs/ctrl/internal.h"
#include "programs/uilib/availability.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace vynwctrl {

namespace c = host::control;
namespace s1 = host::status1;

namespace {

// Runs the resident controller: a hidden window receives the messages, and the parts share one
// Controller object through C(). ControllerMain creates that object before the window, because
// WM_CREATE already runs StartupSequence. Start-up reads the platform and the options, fills the
// product INI, connects to the product's interface and enables the drives. The message loop then
// runs until WM_CLOSE or the end of the session calls ShutdownSequence and posts the quit message.
// A second start ends at once or, with an exit argument, first posts WM_CLOSE to the window
// already there.
Controller* g_controller = nullptr;

constexpr const char* kUserIniKey = "SOFTWARE\\Vantorix\\Pellory\\CurrentVersion\\ALL\\ini";

// A missing option is off and so is "0"; any other text that is found, even "no", switches the
// option on.
bool SwitchOn(const char* key) {
  std::string value;
  return uilib::ReadOemAllOption(key, &value) && value != "0";
}

// The flags overlap: version 5.0 sets win2000 alone, while 5.1 and later set both win2000 and xp,
// so code for 5.0 only must also test that xp is false. If the version can't be read, the flags
// keep the values they had.
void ReadPlatform(Controller& c) {
  w::OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!w::GetVersionExA(&v)) return;
  const bool nt = v.dwPlatformId == w::VER_PLATFORM_WIN32_NT;
  c.win9x = !nt;
  c.nt4 = nt && v.dwMajorVersion <= 4;
  c.win2000 = nt && v.dwMajorVersion >= 5;
  c.xp = nt && v.dwMajorVersion >= 5 && (v.dwMajorVersion > 5 || v.dwMinorVersion >= 1);
}

// Copies the options file's [INI] section into the product INI's section that IniSectionName
// names.
void CopyOemIniSection(const std::string& ini) {
  const std::string path = uilib::OemOptionsPath();
  std::string target;
  // Without an IniSectionName there is no section to write to, so nothing is copied.
  if (!uilib::ReadOemOption(path, "INI", "IniSectionName", &target)) return;
  size_t size = 0;
  std::unique_ptr<char[]> text = uilib::LoadOemOptionsText(path, &size);
  if (!text) return;
  std::istringstream in(std::string(text.get(), size));
  std::string line;
  bool inside = false;
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  while (std::getline(in, line)) {
    if (line.size() > 1024) line.resize(1024);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!inside) {
      std::string lowered = line;
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The section header is matched without regard to case. Lines before it are dropped, and the
      // next line that begins with '[' ends the copy.
      inside = lowered == "[ini]";
      continue;
    }
    if (!line.empty() && line[0] == '[') break;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so "Mode = a=b" gives the key "Mode" and the value "a=b".
    // IniSectionName itself is left out because it only names the target.
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key.empty() || key == "IniSectionName") continue;
    api::ProfileWriteString(ini, target.c_str(), key.c_str(), value.c_str());
  }
}

// Copies the user's numeric settings under the product key's "ini" subkey into the product INI's
// [Preferences]. Text values stay where they are: the product INI is shared by every user and
// read by programs run with other rights, so a user's text must not become a setting there.
void CopyUserIniValues(const std::string& ini) {
  w::HKEY key;
  if (w::RegOpenKeyExA(w::HKEY_CURRENT_USER, kUserIniKey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return;
  for (w::DWORD index = 0;; ++index) {
    char name[256] = {};
    uint8_t data[256] = {};
    w::DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
    if (w::RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size) != w::ERROR_SUCCESS) break;
    if (type != w::REG_DWORD || data_size < 1) continue;
    char text[8];
    // Only the first data byte is used, and it is written in hexadecimal: a DWORD of 26 becomes
    // "1a".
    std::snprintf(text, sizeof text, "%x", data[0]);
    api::ProfileWriteString(ini, "Preferences", name, text);
  }
  w::RegCloseKey(key);
}

void OpenSessionServices(Controller& c) {
  u::SecurityAttributes everyone;  // no access list: every user may open it
  c.mutex = u::CreateMutex(&everyone, true, kControllerMutex);
  // An existing mutex still yields a handle, so the error code is what tells that another
  // controller holds the name. It has to be read before another call can change it.
  c.another_controller = c.mutex && u::GetLastError() == u::ERROR_ALREADY_EXISTS;
  platform::shell::RegisterSessionLibrary();
  c.wts = w::LoadLibraryA(u::kSessionLibrary);
  if (c.wts) {
    c.wts_register = reinterpret_cast<u::WtsRegisterFn>(w::GetProcAddress(c.wts, "WTSRegisterSessionNotification"));
    c.wts_unregister = reinterpret_cast<u::WtsUnregisterFn>(w::GetProcAddress(c.wts, "WTSUnRegisterSessionNotification"));
  }
  // When the session library lacks the function or the registration fails, a timer tries again
  // after 1000 ms.
  if (!c.wts_register || !c.wts_register(c.main, 0)) u::SetTimer(c.main, kTimerSessionRetry, 1000, nullptr);
  // Four bytes hold the window value that WM_CTRL_FORMATBUSY copies in.
  c.format_busy = u::CreateSharedBlock(kFormatBusyBlock, 4);
  RegisterAutoPlay();
}

// Gives up its own mutex first and then creates the name again: if it still exists, another
// controller holds it. That fresh answer in another_controller decides how ShutdownSequence treats
// the drives. The unregister call needs the session library, so it comes before FreeLibrary, and
// the function pointers are cleared because they point into that library.
void CloseSessionServices(Controller& c) {
  if (c.mutex) u::CloseHandle(c.mutex);
  c.mutex = 0;
  u::SecurityAttributes everyone;
  u::Handle probe = u::CreateMutex(&everyone, false, kControllerMutex);
  c.another_controller = probe && u::GetLastError() == u::ERROR_ALREADY_EXISTS;
  if (probe) u::CloseHandle(probe);
  c.format_busy = {};
  if (c.wts_unregister) c.wts_unregister(c.main);
  if (c.wts) w::FreeLibrary(c.wts);
  c.wts = nullptr;
  c.wts_register = nullptr;
  c.wts_unregister = nullptr;
  RevokeAutoPlay();
}

u::LResult WindowProc(u::Hwnd window, uint32_t message, u::WParam wparam, u::LParam lparam) {
  Controller& c = C();
  switch (message) {
    case u::WM_CREATE: {
      // Stored before the start-up, which passes this window to the callback and session
      // registrations.
      c.main = window;
      // Returning -1 makes the window creation fail, so ControllerMain gets no window and skips
      // its message loop.
      if (StartupSequence() == 0) return -1;
      u::SendMessage(window, WM_CTRL_RESCAN, 0, 0);
      std::string check;
      char letter = 0;
      if (uilib::ReadOemAllOption("CheckDVDRAM", &check, "Preferences") && check != "0" && DvdRamAtStart(&letter)) {
        c.dvdram_watch = true;
        c.dvdram_letter = letter;
      }
      return 0;
    }
    case u::WM_QUERYENDSESSION:
      return QueryEndSession(lparam);
    case u::WM_ENDSESSION:
      // A zero wparam means the session is not ending after all, so the controller keeps running.
      if (!wparam) return 0;
      [[fallthrough]];
    case u::WM_CLOSE:
      ShutdownSequence(true);
      u::PostQuitMessage(0);
      return 0;
    case u::WM_TIMER:
      // The drive timers get the first look; only an id they don't take goes on to the session
      // timers.
      if (!DriveTimer(wparam)) SessionTimer(wparam);
      return 0;
    case u::WM_POWERBROADCAST:
      return PowerBroadcast(wparam, lparam);
    case u::WM_DEVICECHANGE:
      return DeviceChange(wparam, lparam);
    case u::WM_WTSSESSION_CHANGE:
      if (wparam == u::WTS_CONSOLE_CONNECT) ConsoleConnect();
      return 0;
    case WM_CTRL_RESCAN:
      RescanStep();
      return 0;
    case WM_CTRL_TRAYNOTIFY:
      if (lparam == u::WM_LBUTTONUP || lparam == u::WM_USER + 5) CdBurningPrompt();
      return 0;
    case WM_CTRL_FORMATBUSY:
      if (c.format_busy.bytes) {
        // A non-zero lparam publishes this controller's window in the shared block, and zero
        // clears it.
        uint32_t value = lparam ? static_cast<uint32_t>(c.main) : 0;
        std::memcpy(c.format_busy.bytes->data(), &value, 4);
      }
      return 0;
    case WM_CTRL_ADDNOTIFYWND:
      // Zero marks a free slot, and the first one takes the window. The break matters: without it
      // the window would fill each free slot.
      for (u::Hwnd& slot : c.notify_windows) {
        if (slot == 0) {
          slot = static_cast<u::Hwnd>(lparam);
          break;
        }
      }
      return lparam;
    case WM_CTRL_REMOVENOTIFYWND:
      for (u::Hwnd& slot : c.notify_windows) {
        // Clears one slot only, so a window added twice has to be removed twice.
        if (slot == static_cast<u::Hwnd>(lparam)) {
          slot = 0;
          break;
        }
      }
      return lparam;
    default:
      return u::DefWindowProc(window, message, wparam, lparam);
  }
}

// The text after the program word (a quoted word ends at its closing quote).
std::string Arguments(const std::string& line) {
  // For "C:\Some Dir\X.EXE" /u with its quotes the result is "/u". A line with only the program
  // word, or with a quote left open, gives an empty string, which ControllerMain takes as a normal
  // start.
  size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos) return {};
  if (line[at] == '"') {
    size_t end = line.find('"', at + 1);
    at = end == std::string::npos ? line.size() : end + 1;
  } else {
    at = line.find(' ', at);
    if (at == std::string::npos) return {};
  }
  size_t start = line.find_first_not_of(' ', at);
  return start == std::string::npos ? std::string() : line.substr(start);
}

bool IsExitRequest(const std::string& args) {
  // Only the first two characters are tested here, so "/u" and "-Uxyz" both ask for the exit.
  if (args.size() >= 2 && (args[0] == '-' || args[0] == '/') && (args[1] == 'U' || args[1] == 'u')) return true;
  if (args.size() != 4) return false;
  std::string upper = args;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return upper == "EXIT";
}

}  // namespace

// Valid only while ControllerMain runs; it dereferences the pointer without a test.
Controller& C() { return *g_controller; }

// ---- drives

bool ReadStatus(char letter, DriveState* state) {
  return api::VynGetDriveStatus2(letter, &state->s1, &state->s2, &state->s3, &state->instance) != 0;
}

bool ReadCaps(char letter, uint32_t* caps) { return api::VynGetDriveCaps(letter, caps) != 0; }

// Lists the letters for which the product reports capabilities, in order from A to Z; the result
// is empty when there are none.
std::vector<char> SystemDrives() {
  std::vector<char> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    uint32_t caps = 0;
    if (ReadCaps(letter, &caps)) drives.push_back(letter);
  }
  return drives;
}

// Combines the status bits of the drives that answer, so a set bit means at least one of them has
// it. The instance field is not combined.
DriveState StatusOr() {
  DriveState all;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    DriveState d;
    if (!ReadStatus(letter, &d)) continue;
    all.s1 |= d.s1;
    all.s2 |= d.s2;
    all.s3 |= d.s3;
  }
  return all;
}

bool IsSystemCdDrive(char letter) {
  uint32_t caps = 0;
  return ReadCaps(letter, &caps) && !(caps & host::caps::TAPE);
}

std::string FileSystemName(char letter) {
  // The volume query wants a root with its backslash, such as "E:\", which fills the four bytes
  // with the terminator.
  char root[4] = {letter, ':', '\\', 0};
  char fs_name[32] = {};
  if (!w::GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, fs_name, sizeof fs_name)) return {};
  return fs_name;
}

// Nothing is waited for here, and a handle of 0 means there is nothing to free. Callers that need
// the operation finished wait separately, as ShutdownSequence does.
void StartAndFree(char letter, uint16_t op, uint16_t flags) {
  uint32_t handle = api::VynStartAsyncOp(letter, 0, op, flags, nullptr, nullptr);
  if (handle) api::VynFreeOpHandle(handle);
}

void EnableDrives() {
  const std::vector<char> drives = SystemDrives();
  for (char letter : drives)
    if (!uilib::ForceReadOnly() && !uilib::IncompatibleAppInstalled()) StartAndFree(letter, c::OP_ENABLEWRITES, 0);
  // A second pass, so that write enabling has been requested for the listed drives before the
  // first one is re-enabled.
  for (char letter : drives) StartAndFree(letter, c::OP_REENABLE, c::opf::OPF_THISDRIVEONLY);
}

// ---- Send To shortcuts

void RefreshSendTo() {
  w::ITEMIDLIST* list = nullptr;
  if (w::SHGetSpecialFolderLocation(nullptr, w::CSIDL_SENDTO, &list) != 0) return;
  char folder[260] = {};
  const bool found = w::SHGetPathFromIDListA(list, folder);
  w::ILFree(list);
  if (!found) return;
  const std::string name = C().name;
  const std::string base = std::string(folder) + "\\";
  w::WIN32_FIND_DATAA data;
  w::HANDLE find = w::FindFirstFileA((base + name + "*.lnk").c_str(), &data);
  // Old shortcuts are deleted by name prefix first, so a drive that has gone or can no longer be
  // written doesn't keep its entry.
  if (find != w::INVALID_HANDLE_VALUE) {
    do {
      w::DeleteFileA((base + data.cFileName).c_str());
    } while (w::FindNextFileA(find, &data));
    w::FindClose(find);
  }
  int waits = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    DriveState d;
    if (!ReadStatus(letter, &d)) continue;
    // A drive that is mounting or unmounting is looked at again a little later.
    while ((d.s3 & (host::status3::MOUNTING | host::status3::UNMOUNTING)) && !(d.s3 & host::status3::FORMATTING) &&
           waits < 10) {
      // The counter is shared by the drives: ten waits of 250 ms limit the whole refresh to about
      // 2.5 seconds of waiting, not each drive.
      ++waits;
      uilib::WaitPumping(0, 250);
      if (!ReadStatus(letter, &d)) break;
    }
    uint32_t caps = 0;
    // A shortcut is made only for an attached, writable drive whose capabilities can be read and
    // don't say read-only.
    if (!(d.s1 & s1::WRITABLE_DRIVE) || !(d.s2 & host::status2::ATTACHED) || !ReadCaps(letter, &caps) ||
        (caps & host::caps::READONLY))
      continue;
    const std::string text = uilib::FormatInsert2(uilib::LoadText(5094), name, std::string(1, letter));
    const std::string root = std::string(1, letter) + ":\\";
    platform::shell::ShellLink link;
    link.SetPath(root.c_str());
    link.SetDescription(text.c_str());
    const std::string file = base + text + ".lnk";
    link.Save(std::u16string(file.begin(), file.end()).c_str(), true);
  }
}

// ---- the sequences

int StartupSequence() {
  Controller& c = C();
  c.com_started = platform::com::CoInitialize() == platform::com::S_OK;
  ReadPlatform(c);
  // Comes before EnableDrives is considered, because it finds out whether another controller is
  // running.
  if (c.xp) OpenSessionServices(c);

  c.name = uilib::ProductName();
  c.full_name = uilib::ProductFullName();
  c.pnp_support = SwitchOn("PnpSupport");
  // The dialog option is looked up only when full support is off.
  if (!c.pnp_support) c.pnp_dialog = SwitchOn("PnpDialog");
  if (c.win9x) c.no_explorer_save = SwitchOn("NoExplorerSave");
  if (c.no_explorer_save) uilib::WriteNoSaveSettings(1);

  const std::string ini = api::VynGetIniFileName();
  if (!ini.empty()) {
    api::ProfileWriteString(ini, "Preferences", "OnlyMountDashVRMedia", uilib::IncompatibleAppInstalled() ? "1" : "0");
    // The options file is copied before the user's values, so a user's number wins when both write
    // the same key in [Preferences].
    CopyOemIniSection(ini);
    CopyUserIniValues(ini);
  }

  int result = 0;
  // The result becomes 1 only when both the instance and the callbacks are set up. If the
  // callbacks fail, the instance is ended again here.
  if (api::VynInitInstance()) {
    if (api::VynInitCallbacks1(c.main)) {
      if (!c.registered_once) DispatchNotifications(0);
      // Another controller has these drives in use already, so they are not enabled a second time.
      if (!c.another_controller) EnableDrives();
      ConsoleConnect();
      result = 1;
      for (char letter : SystemDrives()) uilib::GiveDriveBackToCdBurning(letter);
    } else {
      api::VynTermInstance();
    }
  }

  if (c.xp) CdBurningStartupCheck();
  RefreshSendTo();

  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    DriveState d;
    if (!ReadStatus(letter, &d)) continue;
    uint32_t fs = 0;
    // The pending flag is not tied to a letter: the first drive that answers stands for it, and
    // one simulated arrival ends the loop.
    if (api::VynGetFileSystemStatus(&fs) && (fs & c::FSSTATUS_RESCANPENDING)) {
      u::DEV_BROADCAST_VOLUME volume;
      // One bit per letter, with A as bit 0: E: gives 1 << 4, or 0x10. DeviceChange gets the
      // address of this local, which lasts only for the call.
      volume.dbcv_unitmask = 1u << (letter - 'A');
      volume.dbcv_flags = 0;
      DeviceChange(u::DBT_DEVICEARRIVAL, reinterpret_cast<u::LParam>(&volume));
      break;
    }
    if (c.xp && (d.s2 & host::status2::RECOGNIZED)) uilib::TakeDriveFromCdBurning(letter);
  }
  return result;
}

void ShutdownSequence(bool end_instance) {
  Controller& c = C();
  c.shutting_down = true;
  // Must come before the drives are handled, because on XP and later it checks afresh for another
  // controller.
  if (c.xp) CloseSessionServices(c);
  if (c.registration) api::VynCancelCallback(c.registration);
  c.registration = 0;
  c.registered_once = false;
  u::KillTimer(c.main, kTimerRegistrationRetry);

  if (!c.drives_shut_down) {
    const std::vector<char> drives = SystemDrives();
    // With no other controller the drives are shut down, waited for together, and only then
    // announced as removed and given back.
    if (!c.another_controller) {
      for (char letter : drives) StartAndFree(letter, c::OP_SHUTDOWN, c::opf::OPF_THISDRIVEONLY | 0x2);
      PleaseWaitAll();
      for (char letter : drives) AnnounceRemoval(letter);
      for (char letter : drives) {
        uilib::GiveDriveBackToCdBurning(letter);
        uilib::ReserveDevice(letter, false, true);
      }
    } else {
      for (char letter : drives) {
        // Another controller goes on using the drives, so only those available here are disabled,
        // each waited for before its removal is announced.
        if (uilib::DriveAvailable(letter, false)) {
          StartAndFree(letter, c::OP_DISABLE, 0);
          PleaseWaitDrive(letter, 0);
          AnnounceRemoval(letter);
        }
        uilib::GiveDriveBackToCdBurning(letter);
      }
    }
  }
  EjectLock(c.eject_drive, false);
  if (end_instance) api::VynTermInstance();
  RefreshSendTo();
  // Last, because RefreshSendTo still writes shell links and the AutoPlay class had to be revoked
  // while COM was running.
  if (c.com_started) platform::com::CoUninitialize();
  c.com_started = false;
  c.shutting_down = false;
}

// ---- the program

uint32_t ControllerMain(const std::string& command_line, const std::string&) {
  const std::string args = Arguments(command_line);
  // A start with arguments never becomes the controller. An exit request is posted, not sent, so
  // this program doesn't wait for the other one to shut down.
  if (!args.empty()) {
    if (IsExitRequest(args)) {
      u::Hwnd running = u::FindWindowA(kControlClass, nullptr);
      if (running) u::PostMessage(running, u::WM_CLOSE, 0, 0);
    }
    return 0;
  }
  if (u::FindWindowA(kControlClass, nullptr)) return 0;
  auto state = std::make_unique<Controller>();
  // Set before the window is created, since WindowProc calls C() from its first message on.
  g_controller = state.get();
  u::WNDCLASSA wc{};
  wc.lpfnWndProc = WindowProc;
  wc.lpszClassName = kControlClass;
  if (!u::RegisterClassA(&wc)) return 1;
  u::Hwnd window = u::CreateWindowExA(0, kControlClass, "", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
  if (window) {
    u::Msg msg;
    while (u::GetMessage(&msg, 0)) u::DispatchMessage(msg);
    // The shutdown sequence has already run by now, while the window still existed for the calls
    // that need its handle.
    u::DestroyWindow(window);
  }
  u::UnregisterClass(kControlClass);
  g_controller = nullptr;
  return 0;
}

void RegisterControllerProgram() { platform::process::RegisterProgram(kProgramName, ControllerMain); }

}  // namespace vynwctrl
