// Drive availability, device contention and system checks.
#include "programs/uilib/availability.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/control/records.h"
#include "host/status_bits.h"
#include "platform/core/clock.h"
#include "platform/core/sync.h"
#include "platform/process/process.h"
#include "platform/user/dialog.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "programs/uilib/registry_tree.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace uilib {

namespace u = platform::user;
namespace w = platform::win32;
namespace hc = host::control;

namespace {

// What a process reads once and keeps.
struct ProcessCaches {
  // Guards windows_2000 and xp_and_later together. Each once flag here covers the plain values
  // below it, which are only read after call_once has returned and so need no lock.
  std::once_flag version_once;
  bool windows_2000 = false;
  bool xp_and_later = false;  // NT 5.1 and later
  std::once_flag force_ro_once;
  bool force_ro = false;
  std::once_flag incompatible_once;
  bool incompatible = false;
  // Guards the fields below it. It is not recursive, so code holding it must not call ShowBoxOnce,
  // ReserveDevice or RescanDevicesIfPending, which lock it themselves.
  std::mutex mu;
  w::HMODULE reservation = nullptr;
  bool rescan_timer_active = false;
  // Counts the timer passes of the current series. RescanTimerProc ends the series at the fifth
  // pass and sets this back to 0.
  int rescan_runs = 0;
  uintptr_t rescan_timer = 0;
  // One slot per message box, indexed by the number passed to ShowBoxOnce (0 to 4), true while
  // that box is on screen. A new box needs its own number and a larger array.
  bool box_open[5] = {};
};

ProcessCaches& Caches() { return platform::process::Current().Local<ProcessCaches>(); }

void ReadVersion(ProcessCaches& c) {
  std::call_once(c.version_once, [&c] {
    w::OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    // A failed query leaves both flags false for good, because call_once counts a normal return as
    // done and does not try again.
    if (!w::GetVersionExA(&v)) return;
    constexpr w::DWORD kNt = 2;
    // Windows 2000 reports 5.0, which sets only the first flag; XP reports 5.1, which sets both.
    // NT 4 sets neither.
    c.windows_2000 = v.dwPlatformId == kNt && v.dwMajorVersion >= 5;
    c.xp_and_later = c.windows_2000 && v.dwMinorVersion > 0;
  });
}

// A library of another product, loaded only from the product's own folder: a bare name would
// let the search path pick up any file of that name.
w::HMODULE LoadProductLibrary(const char* name) {
  std::string folder;
  if (!ReadProductFolder(&folder)) return nullptr;
  // The name is appended directly, so the folder string has to end with its own separator. The
  // caller owns the returned module: DriveAvailable frees it at once, ReserveDevice keeps it in
  // the caches.
  return w::LoadLibraryA((folder + name).c_str());
}

// Callers pass null for the status words they do not need, and must not use the others unless this
// returns true.
bool DriveStatus(char drive, uint64_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* media_instance) {
  return api::VynGetDriveStatus2(drive, s1, s2, s3, media_instance) != 0;
}

// Polls an operation until it is done; false when it did not start or its status cannot be
// read (a poll that never ends would hang the program).
bool WaitOpDone(uint32_t handle) {
  // A zero handle means the operation was not started, so there is nothing to poll or free.
  if (!handle) return false;
  bool done = false;
  for (;;) {
    hc::OpStatus status;
    if (!api::VynGetOpStatus(handle, &status)) break;
    if (status.state == hc::OPSTATE_DONE) {
      done = true;
      break;
    }
  }
  // Both ways out of the loop come through here, so the handle is freed exactly once even when the
  // status could not be read.
  api::VynFreeOpHandle(handle);
  return done;
}

// Shows a box unless the same box is open in this process already.
void ShowBoxOnce(int which, const std::string& text, uint32_t icon, uint32_t buttons = u::MB_OK, int* answer = nullptr) {
  // Marks the slot under the lock but shows the box without it. The box runs its own message loop,
  // so a timer or window procedure on this thread may come back here, and a held mutex would then
  // deadlock. When the box is skipped, *answer stays untouched, so callers must set it beforehand.
  ProcessCaches& c = Caches();
  {
    std::lock_guard g(c.mu);
    if (c.box_open[which]) return;
    c.box_open[which] = true;
  }
  int a = u::MessageBoxA(0, text, ProductFullName(), buttons | icon | u::MB_TOPMOST | u::MB_SETFOREGROUND);
  if (answer) *answer = a;
  std::lock_guard g(c.mu);
  c.box_open[which] = false;
}

// Builds the per-drive value name under which a CD burning setting is saved: 'D' with ": Saved
// Drive Index" gives "D: Saved Drive Index".
std::string ParkedName(char letter, const char* what) { return std::string(1, letter) + what; }

}  // namespace

// ---- tests

bool IsWindows2000OrLater() {
  ProcessCaches& c = Caches();
  ReadVersion(c);
  return c.windows_2000;
}

// Where xp_and_later is false this answers true without asking a single drive. Otherwise it looks
// at D to Z and skips letters whose status cannot be read.
bool AnyDriveUserDisabled() {
  ProcessCaches& c = Caches();
  ReadVersion(c);
  if (!c.xp_and_later) return true;
  for (char d = 'D'; d <= 'Z'; ++d) {
    uint32_t s3 = 0;
    if (DriveStatus(d, nullptr, nullptr, &s3, nullptr) && (s3 & host::status3::USERDISABLED)) return true;
  }
  return false;
}

// Only the success of the call counts; the capability bits themselves are dropped.
bool IsProductDrive(char drive) {
  uint32_t caps = 0;
  return api::VynGetDriveCaps(drive, &caps) != 0;
}

// A drive whose status cannot be read counts as not usable.
bool DriveIsUsable(char drive) {
  uint32_t s3 = 0;
  return DriveStatus(drive, nullptr, nullptr, &s3, nullptr) && !(s3 & host::status3::USERDISABLED);
}

bool MediaPresentSinceBoot(char drive) {
  uint64_t s1 = 0;
  uint32_t media_instance = 0;
  return DriveStatus(drive, &s1, nullptr, nullptr, &media_instance) && media_instance == 1 &&
         (s1 & host::status1::MEDIA_AT_BOOTUP);
}

bool ForceReadOnly() {
  ProcessCaches& c = Caches();
  // The answer is whether the read succeeds; the bytes in data are not looked at. It is kept for
  // the life of the process, so a later change of the setting is not noticed.
  std::call_once(c.force_ro_once, [&c] {
    uint8_t data[64];
    c.force_ro = ReadUserValue(kProductKey, "ForceRO", nullptr, data, sizeof data);
  });
  return c.force_ro;
}

bool PnpSupported() {
  std::string value;
  // A missing option means supported, and so does an empty one, since value[0] is then the
  // terminating null. Only a value starting with '0' switches support off.
  return !ReadOemAllOption("PnpSupport", &value) || value[0] != '0';
}

// Packs the version as major in the high word and minor in the low word, so 5.81 becomes
// 0x00050051. Returns 0 when the library does not load, has no DllGetVersion, or that call fails.
uint32_t DllVersion(const char* library) {
  w::HMODULE module = w::LoadLibraryA(library);
  if (!module) return 0;
  uint32_t version = 0;
  using GetVersion = int32_t (*)(uint8_t* info);
  if (auto entry = reinterpret_cast<GetVersion>(w::GetProcAddress(module, "DllGetVersion"))) {
    uint8_t info[20] = {};
    // DllGetVersion expects the structure's size in its first field before the call; major and
    // minor come back at offsets 4 and 8.
    platform::Put32(info, 0, sizeof info);
    if (entry(info) == 0) version = (platform::Get32(info, 4) << 16) | (platform::Get32(info, 8) & 0xFFFF);
  }
  w::FreeLibrary(module);
  return version;
}

// Waits in slices of 100 ms while keeping the thread's windows alive. The count is rounded up past
// the request: 0 gives one slice, 250 gives three. Handling a message uses up no slice, so a busy
// queue makes the wait longer than asked.
void WaitPumping(u::Hwnd dialog, int milliseconds) {
  if (milliseconds < 0) return;
  // Nothing sets this event; it serves only to let each Wait run its full 100 ms.
  platform::Event never(true, false);
  for (int idle = (milliseconds + 100) / 100; idle > 0;) {
    u::Msg msg;
    if (u::PeekMessage(&msg, 0, true)) {
      // A message the dialog has handled must not be dispatched a second time.
      if (dialog && u::IsDialogMessageA(dialog, &msg)) continue;
      u::TranslateMessage(msg);
      u::DispatchMessage(msg);
      continue;
    }
    never.Wait(100);
    --idle;
  }
}

// ---- availability

bool DriveAvailable(char drive, bool show) {
  // Only the session's user may open the mutex (every user could before).
  u::SecurityAttributes session;
  session.has_access_list = true;
  session.allowed_users = {u::CurrentIdentity().user};
  u::Handle mutex = u::CreateMutex(&session, true, IsWindows2000OrLater() ? kAvailabilityMutex : kAvailabilityMutexOld);
  // Creating a mutex that already exists still returns a handle, so only the last error tells the
  // cases apart. It has to be read before another call can change it.
  bool available = mutex != 0 && u::GetLastError() != u::ERROR_ALREADY_EXISTS;
  if (available) {
    if (w::HMODULE lock = LoadProductLibrary(kCdLockLibrary)) {
      using QueryCd = int (*)(char letter, char* owner);
      auto query = reinterpret_cast<QueryCd>(w::GetProcAddress(lock, "QueryCd"));
      // The answer of QueryCd is used only if the library exports LockUnlockCd as well, which is
      // looked up but not called here. Without the library or either export, the mutex alone
      // decides.
      if (query && w::GetProcAddress(lock, "LockUnlockCd")) {
        char owner[256] = {};
        // A non-zero answer: another program has locked the drive.
        if (query(drive, owner) != 0) available = false;
      }
      w::FreeLibrary(lock);
    }
  }
  // The mutex is only a probe and is closed before returning, so a true result describes this
  // moment and reserves nothing.
  if (mutex) u::CloseHandle(mutex);
  if (!available && show) ShowDriveError();
  return available;
}

namespace {
void RescanTimerProc(u::Hwnd, uint32_t, uintptr_t id, uint32_t) {
  // Windows timers repeat, so this one is stopped first and a new one is set after the work. That
  // keeps a slow rescan from being overtaken by its own timer.
  u::KillTimer(0, id);
  // Must run before the lock below is taken, as it locks the same mutex. rescan_timer_active is
  // still true here, so the call cannot start a second series. Flag 0 keeps a busy drive from
  // raising an error box on every pass.
  RescanDevicesIfPending(0);
  ProcessCaches& c = Caches();
  std::lock_guard g(c.mu);
  // Passes one to four set the timer again; the fifth ends the series and lets a later rescan
  // start a new one.
  if (++c.rescan_runs < 5) {
    c.rescan_timer = u::SetTimer(0, 0, 1000, RescanTimerProc);
  } else {
    c.rescan_runs = 0;
    c.rescan_timer_active = false;
  }
}
}  // namespace

// Returns 3 when no rescan is pending or the status cannot be read, 2 when PnP support is off or a
// drive is busy, and 1 when the rescan was requested. A non-zero flag shows the error box for a
// busy drive.
int RescanDevicesIfPending(int flag) {
  uint32_t fs = 0;
  if (!api::VynGetFileSystemStatus(&fs) || !(fs & hc::FSSTATUS_RESCANPENDING)) return 3;
  if (!PnpSupported()) return 2;
  // Every product drive is checked before the first unmount, so one busy drive leaves all volumes
  // attached.
  for (char d = 'D'; d <= 'Z'; ++d)
    if (IsProductDrive(d) && !DriveAvailable(d, flag != 0)) return 2;
  // Attached drives are unmounted one after another, each waited for, before the device call
  // below. A failed unmount does not stop the sequence.
  for (char d = 'D'; d <= 'Z'; ++d) {
    uint32_t s2 = 0;
    if (DriveStatus(d, nullptr, &s2, nullptr, nullptr) && (s2 & host::status2::ATTACHED))
      WaitOpDone(api::VynStartAsyncOp(d, 0, hc::OP_UNMOUNT, 0, nullptr, nullptr));
  }
  api::VynPnpDevice(0);
  ProcessCaches& c = Caches();
  std::lock_guard g(c.mu);
  if (!c.rescan_timer_active) {
    c.rescan_timer_active = true;
    c.rescan_timer = u::SetTimer(0, 0, 1000, RescanTimerProc);
  }
  return 1;
}

// ---- Windows XP CD burning

bool TakeDriveFromCdBurning(char letter) {
  HKEY key;
  if (w::RegOpenKeyExA(w::HKEY_CURRENT_USER, kCdBurningKey, 0, w::KEY_ALL_ACCESS, &key) != w::ERROR_SUCCESS) return false;
  const std::string index_name = ParkedName(letter, ": Saved Drive Index");
  const std::string recorder_name = ParkedName(letter, ": Saved CD Recorder Drive");
  // Asks for the size first, then fetches the data into a buffer of that size. With a null data
  // pointer it is a plain test for existence.
  auto exists = [&](const char* name, DWORD* type, std::vector<uint8_t>* data) {
    DWORD size = 0;
    if (w::RegQueryValueExA(key, name, nullptr, type, nullptr, &size) != w::ERROR_SUCCESS) return false;
    if (data) {
      data->resize(size);
      w::RegQueryValueExA(key, name, nullptr, type, data->data(), &size);
    }
    return true;
  };
  bool done = false;
  // An index already saved for this letter is left alone, so a repeated call cannot overwrite the
  // original setting.
  if (!exists(index_name.c_str(), nullptr, nullptr)) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (exists("DriveIndex", &type, &data)) {
      // The index counts from A: for letter 'E', a DriveIndex of 4 is moved aside, while 3 means
      // D, so nothing is changed, the recorder value included.
      if (type == w::REG_DWORD && data.size() == 4 && 'A' + static_cast<int>(platform::Get32(data.data(), 0)) != letter)
        done = true;  // Windows burns on another drive
      else {
        w::RegSetValueExA(key, index_name.c_str(), 0, w::REG_DWORD, data.data(), static_cast<DWORD>(data.size()));
        w::RegDeleteValueA(key, "DriveIndex");
      }
    }
  }
  if (!done && !exists(recorder_name.c_str(), nullptr, nullptr)) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (exists("CD Recorder Drive", &type, &data))
      w::RegSetValueExA(key, recorder_name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    // The recorder value is emptied, not deleted. The way back recognises the empty string and
    // knows it may be replaced.
    w::RegSetValueExA(key, "CD Recorder Drive", 0, w::REG_SZ, nullptr, 0);
  }
  w::RegCloseKey(key);
  return true;
}

bool GiveDriveBackToCdBurning(char letter) {
  HKEY key;
  if (w::RegOpenKeyExA(w::HKEY_CURRENT_USER, kCdBurningKey, 0, w::KEY_ALL_ACCESS, &key) != w::ERROR_SUCCESS) return false;
  auto read = [&](const char* name, DWORD* type, std::vector<uint8_t>* data) {
    DWORD size = 0;
    if (w::RegQueryValueExA(key, name, nullptr, type, nullptr, &size) != w::ERROR_SUCCESS) return false;
    data->resize(size);
    return w::RegQueryValueExA(key, name, nullptr, type, data->data(), &size) == w::ERROR_SUCCESS;
  };
  const std::string index_name = ParkedName(letter, ": Saved Drive Index");
  const std::string recorder_name = ParkedName(letter, ": Saved CD Recorder Drive");
  DWORD type = 0, current_type = 0;
  std::vector<uint8_t> saved, current;
  // A DriveIndex that exists by now is newer than the saved one and wins. The saved copy is
  // deleted in either case.
  if (read(index_name.c_str(), &type, &saved)) {
    if (!read("DriveIndex", &current_type, &current))
      w::RegSetValueExA(key, "DriveIndex", 0, w::REG_DWORD, saved.data(), static_cast<DWORD>(saved.size()));
    w::RegDeleteValueA(key, index_name.c_str());
  }
  if (read(recorder_name.c_str(), &type, &saved)) {
    bool missing = !read("CD Recorder Drive", &current_type, &current);
    // Fewer than two bytes is at most a terminator, that is, the empty string left when the drive
    // was taken. Any longer text is a newer choice and stays.
    if (missing || (current_type == w::REG_SZ && current.size() < 2))
      w::RegSetValueExA(key, "CD Recorder Drive", 0, w::REG_SZ, saved.data(), static_cast<DWORD>(saved.size()));
    w::RegDeleteValueA(key, recorder_name.c_str());
  }
  w::RegCloseKey(key);
  return true;
}

bool CdBurningDriveIs(char letter) {
  uint32_t index = 0;
  DWORD got = 0;
  // A value of another size is refused, because it would not fill index properly. An index of 4
  // stands for 'E'.
  if (!RegistryReadValue(w::HKEY_CURRENT_USER, kCdBurningKey, "DriveIndex", &index, 4, nullptr, &got) || got != 4)
    return false;
  return 'A' + static_cast<int>(index) == letter;
}

bool CdBurningConflict(char, bool) { return false; }
bool ClearCdBurningDrive() { return true; }
bool StartCdBurningMonitor(u::Hwnd) { return true; }
void StopCdBurningMonitor() {}

// ---- device reservation

std::array<uint8_t, DeviceReservationRecord::kSize> DeviceReservationRecord::Encode() const {
  // Starts all zero, so the gaps stay zero and the owner name is terminated. The name begins at
  // offset 8 and must stay shorter than 80 bytes, or it would run into the word at 88.
  std::array<uint8_t, kSize> bytes{};
  platform::Put32(bytes.data(), 0, device_id);
  platform::Put32(bytes.data(), 4, 0);
  std::memcpy(bytes.data() + 8, kReservationOwner, std::strlen(kReservationOwner));
  platform::Put16(bytes.data(), 88, 1);
  return bytes;
}

// Returns false when another owner holds the device or the library lacks the needed exports. A
// library that cannot be loaded counts as success. Unloading always releases and never reserves.
bool ReserveDevice(char letter, bool reserve, bool unload) {
  if (unload) reserve = false;
  ProcessCaches& c = Caches();
  // Held to the end, so another thread cannot unload the library while its functions are in use.
  std::lock_guard g(c.mu);
  if (!c.reservation) c.reservation = LoadProductLibrary(kReservationLibrary);
  if (!c.reservation) return true;
  using GetScsiId = int (*)(char letter, uint8_t* a, uint8_t* b, uint8_t* c);
  using QueryReserve = int (*)(uint32_t id, uint32_t* reserved, char* owner);
  using ReserveEx = int (*)(const uint8_t* record);
  using Release = int (*)(uint32_t id);
  auto get_id = reinterpret_cast<GetScsiId>(w::GetProcAddress(c.reservation, "SessMgrGetSCSIIdForDriveLetter"));
  auto query = reinterpret_cast<QueryReserve>(w::GetProcAddress(c.reservation, "_CDR4VSDQueryReserve@12"));
  bool result = true;
  if (!get_id || !query) {
    result = false;
  } else {
    uint8_t a = 0, b = 0, d = 0;
    get_id(letter, &a, &b, &d);
    DeviceReservationRecord record;
    // Packs the three address bytes into one number: 1, 2 and 3 give 0x00010203.
    record.device_id = (uint32_t{a} << 16) | (uint32_t{b} << 8) | d;
    uint32_t reserved = 0;
    char owner[261] = {};
    query(record.device_id, &reserved, owner);
    // Only a named owner other than this program blocks the request. A reservation under our own
    // name, or one without a name, passes.
    if (reserved && owner[0] && std::strcmp(owner, kReservationOwner) != 0) {
      result = false;
    } else if (auto reserve_ex = reinterpret_cast<ReserveEx>(w::GetProcAddress(c.reservation, "_CDR4VSDReserveDeviceEx@4"));
               reserve && reserve_ex) {
      auto bytes = record.Encode();
      reserve_ex(bytes.data());
    } else if (auto release = reinterpret_cast<Release>(w::GetProcAddress(c.reservation, "_CDR4VSDReleaseDevice@4"))) {
      release(record.device_id);
    }
  }
  if (unload) {
    w::FreeLibrary(c.reservation);
    // Cleared so that the next call loads the library again instead of using a freed module.
    c.reservation = nullptr;
    return true;
  }
  return result;
}

// ---- drive state

bool SetDriveEnabled(bool enable, char drive) {
  // The operation is started but not waited for, and its outcome does not reach the caller. The
  // return value tells only whether the UserEnabled setting was written.
  uint32_t handle = api::VynStartAsyncOp(drive, 0, enable ? hc::OP_ENABLE : hc::OP_DISABLE, 0, nullptr, nullptr);
  if (handle) api::VynFreeOpHandle(handle);
  char model[65] = {};
  api::VynGetConfigString(drive, "ModelName", "", model, 64);
  // The setting is stored per drive model, so two drives of the same model share it.
  std::string key = std::string(kProductKey) + "\\" + model;
  if (key.size() > 260) key.resize(260);
  uint32_t value = enable ? 1 : 0;
  return WriteUserValue(key.c_str(), "UserEnabled", w::REG_DWORD, &value, 4);
}

bool SetDrtDm(bool on, char drive) {
  uint64_t s1 = 0;
  // A drive that cannot be read or lacks the capability is refused before any operation starts or
  // the setting changes.
  if (!DriveStatus(drive, &s1, nullptr, nullptr, nullptr) || !(s1 & host::status1::DRTDM_CAPABLE)) return false;
  uint32_t handle = api::VynStartAsyncOp(drive, 0, on ? hc::OP_DRTDMON : hc::OP_DRTDMOFF, 0, nullptr, nullptr);
  if (handle) api::VynFreeOpHandle(handle);
  return WriteEnableDrtDm(on);
}

bool FlushDriveAndWait(char drive) { return WaitOpDone(api::VynStartAsyncOp(drive, 0, hc::OP_FLUSH, 0, nullptr, nullptr)); }

bool IncompatibleAppInstalled() {
  ProcessCaches& c = Caches();
  std::call_once(c.incompatible_once, [&c] {
    std::string folder;
    ReadProductFolder(&folder);
    // If the list cannot be opened, the loop reads no line and the answer stays false.
    std::ifstream list(folder + "SETUPOPT.INI");
    std::string line;
    bool inside = false;
    while (std::getline(list, line)) {
      if (line.size() > 2048) line.resize(2048);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (!inside) {
        // A prefix test: text after the closing bracket does not matter. The header line itself is
        // skipped, and entries count from the next line on.
        inside = line.rfind("[IncompatibleAppUninstall]", 0) == 0;
        continue;
      }
      // The next section header ends the list. With the lines ";note", "Foo" and "[Other]" after
      // our header, only Foo is looked up.
      if (line.rfind("[", 0) == 0) break;
      if (line.rfind(";", 0) == 0 || line.empty()) continue;
      std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + line;
      if (!RegistryKeyExists(key.c_str(), w::HKEY_LOCAL_MACHINE)) continue;
      // For this entry the key alone is not enough; it counts only if its Version value can be
      // read too.
      if (line == "{644F9DBE-CEDB-45AF-ACB8-E26692B74F62}") {
        uint8_t version[256];
        if (!ReadMachineValue(key.c_str(), "Version", nullptr, version, sizeof version)) continue;
      }
      c.incompatible = true;
      break;
    }
  });
  return c.incompatible;
}

// ---- boxes

void ShowDriveError() {
  std::string name = ProductName();
  ShowBoxOnce(0, FormatInsert2(LoadText(5108), name, name), u::MB_ICONERROR);
}

void ShowVolumeInUseError(bool with_detail) {
  std::string text = LoadText(8100);
  if (with_detail) text += " " + LoadText(8101);
  text += " " + LoadText(8102);
  ShowBoxOnce(1, text, u::MB_ICONERROR);
}

void ShowMediaReadOnlyWarning() { ShowBoxOnce(2, FormatInsert(LoadText(5114), ProductName()), u::MB_ICONWARNING); }
void ShowVolumeReadOnlyWarning() { ShowBoxOnce(3, FormatInsert(LoadText(5115), ProductName()), u::MB_ICONWARNING); }

void ResetNotificationSwitches() {
  int answer = 0;
  // If the box is already open elsewhere in the process, answer stays 0 and nothing is deleted.
  ShowBoxOnce(4, LoadText(5116), u::MB_ICONINFORMATION, u::MB_YESNO, &answer);
  if (answer == u::IDYES) RegistryDeleteTree(w::HKEY_CURRENT_USER, kNotificationsKey);
}

}  // namespace uilib
