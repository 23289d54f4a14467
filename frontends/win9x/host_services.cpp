// The host table "QUARN Services 4" and the host's Windows 9x bindings.
#include "frontends/win9x/host_services.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "frontends/win9x/drive_monitor.h"
#include "frontends/win9x/glue.h"
#include "frontends/win9x/vynwdres.h"
#include "host/control_device.h"
#include "host/dispatch.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/slot_table.h"
#include "host/trace_client.h"
#include "platform/core/handles.h"
#include "platform/vmm/client.h"
#include "platform/vmm/vmm.h"
#include "runtime/names.h"

namespace win9x {

namespace vmm = platform::vmm;

namespace {

// RefreshDrive is part of the table but has nothing to do on this system.
void RefreshNothing(host::DriveHandle) {}

// Offers the host's functions to other VxDs as one named table, and ties the host to Windows 9x
// through its bindings. Win9xHostStart fills the bindings and then initialises the host's globals;
// the bound routines here serve drive letters, labels, user buffers and device refreshes.
// ClaimLetter, ReleaseLetter and DriveTraceWindow share one array of trace windows indexed by
// letter. Win9xHostStop undoes the start, clearing the bindings last. Device control requests take
// their own path through ServeApiRequest.
const HostServicesInterface kTable{
    kHostServicesVersion,
    &host::RegisterFormatter,
    &host::AttachDrive,
    &host::ReleaseDrive,
    &host::PurgeDrive,
    &RefreshNothing,
    nullptr,
    nullptr,
    &host::CompareNames,
    &host::MakeShortName,
    &host::CompareShortNames,
    &host::ApplyShortNameTail,
    &host::SetDriveProperty,
    &host::GetDriveProperty,
    &host::StatusChange,
    &host::ReportException,
    &host::NotifyUser,
    &host::DisableAutoFlush,
    &host::EnableAutoFlush,
    &host::ResetAutoFlush,
    &host::ConfigDrive,
    &host::ProgressChange,
    nullptr,
    &host::NotifyUser2,
    &host::SetFormatterSlotData,
    &host::GetFormatterSlotData,
    &host::GetIniFileName,
    &host::MediaRemoved,
    &host::BlockSystemIo,
    &host::UnblockSystemIo,
    &host::GetSystemType,
    &host::MediaPhysMounted,
    &host::PnpRescanNotification,
};

// While this is zero, ClaimLetter refuses every letter; SetIfsProvider changes it.
std::atomic<uint32_t> g_ifs_provider{0};

// Trace windows by letter, and the INI path; changed under the runtime lock.
std::array<uint32_t, 26> g_trace_windows{};
// IniFileName hands out a pointer into this string, so a pointer taken before Win9xHostStart
// refills it may no longer be valid.
std::u16string g_ini_file;

int32_t SystemType() { return 1; }

const char16_t* IniFileName() { return g_ini_file.c_str(); }

// Answers the letter in upper case, or 0 when it is refused. For 'x', 120 - 32 gives 88, 'X'; the
// window is named "X: QUARN" and kept at index 23.
uint32_t ClaimLetter(uint32_t letter, host::DriveRecord* record) {
  if (g_ifs_provider == 0) return 0;
  if (letter >= 'a' && letter <= 'z') letter -= 'a' - 'A';
  if (letter < 'A' || letter > 'Z') return 0;
  char name[] = "?: QUARN";
  name[0] = static_cast<char>(letter);
  const uint32_t window = host::DiagOpenWindow(name);
  g_trace_windows[letter - 'A'] = window;
  record->trace_window = window;
  return letter;
}

// Takes upper case only, the form ClaimLetter returns. The entry is zeroed after release, so
// releasing the same letter twice does not release its window twice.
void ReleaseLetter(uint32_t letter) {
  if (letter < 'A' || letter > 'Z') return;
  uint32_t& window = g_trace_windows[letter - 'A'];
  if (window != 0) host::DiagReleaseWindow(window);
  window = 0;
}

// Every open file of the file system holds one item of the drive's item table.
bool FilesOpen(host::DriveRecord* record) {
  return host::SlotTableFirst(&record->open_items) != 0;
}

bool FileIdsAreFormatterIds() { return false; }
bool KeepsMediumAfterFormat() { return true; }

void PostWatcher(uint32_t window, uint32_t message, uint32_t wparam, uint32_t watcher) {
  vmm::ShellPostMessage(window, message, wparam, watcher);
}

bool LoadLabel(uint32_t id, char16_t* buffer, uint32_t chars) {
  if (buffer == nullptr || chars == 0) return false;
  // Ending the string first means a load that writes nothing is seen as a failure; an empty label
  // counts as one too.
  buffer[0] = 0;
  LoadLabelString(id, buffer, chars);
  return buffer[0] != 0;
}

uint32_t DeviceRefresh(uint32_t type) {
  // Version 0 also covers an absent table, so the refresh is not attempted then.
  if (EdmApiGetVersion() == 0) return 0;
  return EdmApiDeviceRefresh(type);
}

void* MapUserBuffer(uint32_t address, uint32_t length, bool, void** context) {
  if (context != nullptr) *context = nullptr;
  // The range is checked before the address is resolved, and an empty range gives null. The
  // context is always set to null, as UnmapUserBuffer has nothing to undo.
  if (length == 0 || !vmm::CheckLinearRange(address, length)) return nullptr;
  return platform::Addresses().Resolve(address, 0, length);
}

void UnmapUserBuffer(void*) {}

}  // namespace

const HostServicesInterface& GetHostServicesInterface() { return kTable; }

bool PublishHostServices() {
  // A name already published is left alone, so a second call answers false.
  if (runtime::GetSystemProperty(kHostServicesName) != 0) return false;
  return runtime::PublishTable(kHostServicesName, const_cast<HostServicesInterface*>(&kTable),
                               sizeof kTable);
}

void SetIfsProvider(uint32_t provider) { g_ifs_provider = provider; }

bool Win9xHostStart() {
  host::rt::SystemContext context;
  // The path has the room of 260 characters with its terminator; a Windows directory too long
  // for that leaves the INI file unnamed rather than cut to another file's name.
  constexpr size_t kIniRoom = 260;
  g_ini_file.clear();
  const std::string ini = vmm::ConfigDirectory() + "\\SYSTEM\\OUM\\OUM.INI";
  // The suffix is 19 characters, so a directory of 240 gives 259 and fits, while 241 gives 260 and
  // leaves the name empty. The cast keeps bytes from 0x80 up from being sign-extended when
  // widened.
  if (ini.size() < kIniRoom)
    for (char c : ini) g_ini_file.push_back(static_cast<unsigned char>(c));
  host::HostBindings& b = host::Host().bindings;
  // Starting from an empty set drops whatever an earlier start left. The bindings are complete
  // before InitHostGlobals runs.
  b = host::HostBindings{};
  b.SystemType = &SystemType;
  b.IniFileName = &IniFileName;
  b.ClaimLetter = &ClaimLetter;
  b.ReleaseLetter = &ReleaseLetter;
  b.FilesOpen = &FilesOpen;
  b.FileIdsAreFormatterIds = &FileIdsAreFormatterIds;
  b.KeepsMediumAfterFormat = &KeepsMediumAfterFormat;
  b.PostWatcher = &PostWatcher;
  b.CreateMediaObserver = &CreateMediaObserver;
  b.LoadLabelString = &LoadLabel;
  b.DeviceRefresh = &DeviceRefresh;
  b.MapUserBuffer = &MapUserBuffer;
  b.UnmapUserBuffer = &UnmapUserBuffer;
  return host::InitHostGlobals();
}

void Win9xHostStop() {
  host::rt::SystemContext context;
  // Drives are released while the globals and bindings still exist, so callbacks made during the
  // release still have their targets.
  host::ReleaseAllDrives();
  host::FreeHostGlobals();
  host::ResetDispatchState();
  host::Host().bindings = host::HostBindings{};
}

const char16_t* Win9xIniFileName() { return IniFileName(); }

uint32_t DriveTraceWindow(uint32_t letter) {
  // Answers 0 for a letter outside 'A' to 'Z', lower case included, and for one with no window.
  if (letter < 'A' || letter > 'Z') return 0;
  return g_trace_windows[letter - 'A'];
}

uint32_t ServeApiRequest(vmm::DiocParams* dioc) {
  constexpr uint32_t kRequestBytes = 128;
  if (dioc == nullptr) return 0;
  // Input and output share one 128-byte buffer, so each size is checked against it before any
  // copying.
  if (dioc->in_size > kRequestBytes || dioc->out_size > kRequestBytes) return 0;
  if ((dioc->in_size != 0 && dioc->in == nullptr) || (dioc->out_size != 0 && dioc->out == nullptr))
    return 0;
  // Zero-filled, so the bytes beyond a short input read as zero.
  uint8_t buffer[kRequestBytes] = {};
  if (dioc->in_size != 0) std::memcpy(buffer, dioc->in, dioc->in_size);
  uint32_t returned = 0;
  {
    host::rt::SystemContext context;
    host::ControlDeviceIoControl(dioc->code, buffer, dioc->in_size, dioc->out_size, &returned);
  }
  // The count is cut to the caller's room before the copy: 20 bytes returned for an out_size of 16
  // copies and reports 16.
  if (returned > dioc->out_size) returned = dioc->out_size;
  if (returned != 0) std::memcpy(dioc->out, buffer, returned);
  if (dioc->bytes_returned != nullptr) *dioc->bytes_returned = returned;
  return returned;
}

}  // namespace win9x
