// Drive attachment, rescans and the drive hooks of the optical I/O layer.
#include "io/optical_attach.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "host/codes.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/host_api.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "io/optical_medium.h"
#include "platform/core/handles.h"

namespace io {

namespace s1 = host::status1;
using host::DriveHandle;

namespace {

// Ties the device driver manager's optical devices to drives of the host: it finds the devices
// that own a drive letter, attaches a drive for the suitable ones and puts hooks in its operation
// table. A hook receives a DriveHandle, looks up the object in the shared g_objects list and
// passes the work to the device directory or the medium I/O. Layer start and rescan phase 1 build
// objects; rescan phase 0, detach and layer stop destroy them. The formatter registered at start
// has a probe that opens the medium through the same objects. Late start must follow start, as it
// configures the drives already listed.
constexpr uint32_t kObjectMagic = 0x4F49504F;  // 'OPIO'

struct OpticalDrive {
  uint32_t magic = kObjectMagic;
  DriveHandle drive = nullptr;
  uint32_t letter = 0;
  uint32_t device = 0;
  // Holds what the hooks set themselves, such as ENABLED. The medium's own bits are not stored
  // here; HookGetStatus merges them in on each query.
  uint64_t status1 = 0;
  bool writes_enabled = false;
  platform::AddrHandle self = 0;
  // Only GetStatus is filled in. HookGetStatus calls it to ask the layer below, and DestroyObject
  // puts it back in the drive's table.
  host::DriveOpTable saved{};
  OpticalObject* medium = nullptr;  // the medium I/O, publishing "OPTICALIO 5"
  OpticalDrive* next = nullptr;
};

OpticalDrive* g_objects = nullptr;
const DeviceDirectory* g_directory = nullptr;
host::FormatterRecord g_record{};

// Looked up on each use, so a directory set through SetDeviceDirectory takes effect with the next
// call.
const DeviceDirectory& Dir() { return g_directory ? *g_directory : EdmDeviceDirectory(); }

// Gives null once DestroyObject has unlinked the drive's object. Hooks other than GetStatus stay
// in the drive's table after that, which is why they have to handle a null result.
OpticalDrive* FromDrive(DriveHandle drive) {
  for (OpticalDrive* o = g_objects; o; o = o->next) {
    if (o->drive == drive) return o;
  }
  return nullptr;
}

// The drive's settings are the device's own, kept by the device driver manager: a setting read
// for a drive without a device gives the caller's default.
bool HookSetConfigString(DriveHandle drive, const char* key, const char* value) {
  OpticalDrive* o = FromDrive(drive);
  return o != nullptr && key != nullptr &&
         Dir().set_config_string(o->device, key, value ? value : "") != 0;
}

uint32_t HookGetConfigString(DriveHandle drive, const char* key, const char* def, char* out,
                             uint32_t out_size) {
  OpticalDrive* o = FromDrive(drive);
  if (o == nullptr || key == nullptr) {
    // Falls back to the host's default operation with the same arguments, while HookGetConfigValue
    // can simply return def.
    return host::HostDefaultOps().GetConfigString(drive, key, def, out, out_size);
  }
  return Dir().get_config_string(o->device, key, def ? def : "", out, out_size);
}

bool HookSetConfigValue(DriveHandle drive, const char* key, uint32_t value) {
  OpticalDrive* o = FromDrive(drive);
  return o != nullptr && key != nullptr && Dir().set_config_value(o->device, key, value) != 0;
}

uint32_t HookGetConfigValue(DriveHandle drive, const char* key, uint32_t def) {
  OpticalDrive* o = FromDrive(drive);
  return o != nullptr && key != nullptr ? Dir().get_config_value(o->device, key, def) : def;
}

uint32_t HookGetCaps(DriveHandle drive) {
  OpticalDrive* o = FromDrive(drive);
  uint32_t caps = host::caps::REMOVEABLEMEDIA | host::caps::SOFTEJECT | host::caps::DISABLE |
                  host::caps::CDVARIANT;
  if (o == nullptr || !o->writes_enabled) caps |= host::caps::READONLY;
  return caps;
}

// Built afresh on each query from four sources: the object's own bits, the medium's bits, two
// device settings and the layer below. A disabled drive still reports the two settings, but
// neither the medium's bits nor the presence of a medium.
uint64_t HookGetStatus(DriveHandle drive, uint32_t* status2) {
  OpticalDrive* o = FromDrive(drive);
  *status2 = 0;
  if (o == nullptr) return 0;
  uint64_t s = o->status1;
  if (s & s1::ENABLED) s |= OpticalMediumStatus1(o->medium);
  if (Dir().get_config_value(o->device, "Writable Device", 1)) s |= s1::WRITABLE_DRIVE;
  if (Dir().get_config_value(o->device, "MediaAtBootup", 0)) s |= s1::MEDIA_AT_BOOTUP;
  if (s & s1::ENABLED) {
    uint32_t below = 0;
    // Only MEDIAPRESENT is taken from the layer below, and its second status word is dropped.
    if (o->saved.GetStatus && (o->saved.GetStatus(drive, &below) & s1::MEDIAPRESENT)) {
      s |= s1::MEDIAPRESENT;
    }
    if (OpticalMediumFormatActive(o->medium)) s |= s1::BACKGROUNDFORMATTABLE;
  }
  return s;
}

bool HookEnable(DriveHandle drive) {
  OpticalDrive* o = FromDrive(drive);
  if (o == nullptr) return false;
  o->status1 |= s1::ENABLED;
  host::StatusChange(drive);
  return true;
}

void HookDisable(DriveHandle drive) {
  OpticalDrive* o = FromDrive(drive);
  if (o == nullptr) return;
  // Cleared before the medium is disabled, so a status query made during that call no longer
  // merges the medium's bits.
  o->status1 = 0;
  OpticalMediumDisable(o->medium);
}

void HookUnmount(DriveHandle drive, uint32_t flags) {
  OpticalDrive* o = FromDrive(drive);
  if (o == nullptr) return;
  host::NotifyUser(drive, host::WAITFORUNMOUNT);
  OpticalMediumUnmount(o->medium, flags);
}

void HookCheckMedia(DriveHandle drive) {
  if (OpticalDrive* o = FromDrive(drive)) OpticalMediumPoll(o->medium);
}

void HookAbort(DriveHandle drive) {
  if (OpticalDrive* o = FromDrive(drive)) OpticalMediumAbort(o->medium);
}

bool HookGetProgress(DriveHandle drive, host::DriveProgress* progress) {
  OpticalDrive* o = FromDrive(drive);
  return o != nullptr && OpticalMediumProgress(o->medium, progress);
}

void HookMountComplete(DriveHandle drive, int32_t value) {
  if (OpticalDrive* o = FromDrive(drive)) OpticalMediumMountComplete(o->medium, value);
}

bool HookUtility(DriveHandle drive, int32_t type, uint32_t, const char*) {
  OpticalDrive* o = FromDrive(drive);
  if (o == nullptr || type != host::OP_ENABLEWRITES) return false;
  // Stays set as long as the object lives. A rescan builds a new object, whose drive reports
  // READONLY again until OP_ENABLEWRITES arrives for it.
  o->writes_enabled = true;
  OpticalMediumEnableWrites(o->medium);
  if (o->status1 & s1::WRITEPROTECTED) {
    o->status1 &= ~s1::WRITEPROTECTED;
    host::StatusChange(drive);
  }
  return true;
}

// Also takes an object that ConstructObject could not finish: the medium may be null and the
// handle 0. The object must already be in g_objects to be unlinked, and neither it nor its medium
// may be used afterwards.
void DestroyObject(OpticalDrive* o) {
  if (o->medium != nullptr) OpticalMediumDestroy(o->medium);
  o->medium = nullptr;
  if (o->drive != nullptr) {
    o->drive->GetStatus = o->saved.GetStatus;
    host::SetDriveProperty(o->drive, "OPIO DRIVE", 0);
    host::SetDriveProperty(o->drive, "Edm Device Handle", 0);
  }
  if (o->self) platform::Addresses().Unregister(o->self);
  for (OpticalDrive** p = &g_objects; *p; p = &(*p)->next) {
    if (*p == o) {
      *p = o->next;
      break;
    }
  }
  o->magic = 0;
  delete o;
}

void HookDetach(DriveHandle drive) {
  OpticalDrive* o = FromDrive(drive);
  if (o != nullptr) DestroyObject(o);
}

// Builds the object for an attached drive; false when it is not complete.
bool ConstructObject(DriveHandle drive, uint32_t device, uint32_t letter) {
  auto* o = new (std::nothrow) OpticalDrive;
  if (o == nullptr) return false;
  o->drive = drive;
  o->letter = letter;
  o->device = device;
  // Must be read before the hook replaces it below; otherwise HookGetStatus would call itself
  // through the saved pointer.
  o->saved.GetStatus = drive->GetStatus;
  drive->SetConfigString = HookSetConfigString;
  drive->GetConfigString = HookGetConfigString;
  drive->SetConfigValue = HookSetConfigValue;
  drive->GetConfigValue = HookGetConfigValue;
  drive->GetCaps = HookGetCaps;
  drive->GetStatus = HookGetStatus;
  drive->Detach = HookDetach;
  drive->Enable = HookEnable;
  drive->Disable = HookDisable;
  drive->Utility = HookUtility;
  drive->Unmount = HookUnmount;
  drive->CheckMedia = HookCheckMedia;
  drive->Abort = HookAbort;
  drive->GetProgress = HookGetProgress;
  drive->MountComplete = HookMountComplete;
  // Linked before the steps that can fail, so DestroyObject finds the object in the list. New
  // objects go to the head: drives attached as D then E are listed as E, D.
  o->next = g_objects;
  g_objects = o;
  o->self = platform::Addresses().Register(o, sizeof(OpticalDrive));
  // Stops at the first step that fails, with the medium created last. Whatever was reached by then
  // is undone by the one DestroyObject call below.
  if (o->self != 0 && host::SetDriveProperty(drive, "OPIO DRIVE", o->self) != 0 &&
      host::SetDriveProperty(drive, "Edm Device Handle", device) != 0 &&
      (o->medium = OpticalMediumCreate(drive, device, o->saved.GetStatus)) != nullptr) {
    return true;
  }
  DestroyObject(o);
  return false;
}

uint32_t PeripheralType(uint32_t device) {
  edm::DRIVER_CONFIG config;
  if (Dir().get_device_config(device, &config) != 0) return 0;
  if (config.setting_flags() & edm::CFG_PERIPH_VALID) return config.peripheral_type();
  return 1;
}

void CreateDrives() {
  if (Dir().get_version() < 3) return;
  // Goes by letter and not by device, so drives are attached in alphabetical order and at most one
  // device is taken per letter: the first in the manager's order. A handle of 0 ends the device
  // list.
  for (uint32_t letter = 'A'; letter <= 'Z'; ++letter) {
    uint32_t device = 0;
    for (uint32_t i = 0;; ++i) {
      uint32_t d = Dir().get_device_handle(i);
      if (d == 0) break;
      if (Dir().get_property(d, "DriveLetter") == letter) {
        device = d;
        break;
      }
    }
    if (device == 0) continue;
    uint32_t type = PeripheralType(device);
    if (type != edm::PERIPH_WORM && type != edm::PERIPH_CDROM && type != edm::PERIPH_RW_OPTICAL) {
      continue;
    }
    // On Windows 9x the file system takes every volume of a drive attached with a non-zero flag,
    // so the drive always shows its state label and the product's AUTORUN.INF; the NT file
    // systems decide for themselves and get 0.
    const uint32_t attach_flag = host::GetSystemType() == 1 ? 1 : 0;
    DriveHandle drive = host::AttachDrive(static_cast<int32_t>(letter), attach_flag);
    if (drive == nullptr) continue;
    // On failure the object is already gone, so only the drive attached just above is left to
    // release.
    if (!ConstructObject(drive, device, letter)) host::ReleaseDrive(drive);
  }
}

void GetFormatNameAt(int32_t, char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return;
  std::strncpy(buffer, "none", static_cast<size_t>(size));
  // strncpy adds no terminator when the name fills the buffer. With size 4 it copies "none" and
  // this line cuts it to "non".
  buffer[size - 1] = '\0';
}

// Returns 0 for a name other than "none" or "raw", in any letter case, and leaves *caps untouched.
// For these two it returns 1 even when the medium cannot be formatted; *caps is then 0.
int32_t QueryFormatCaps(DriveHandle drive, const char* name, uint32_t* caps) {
  if (name == nullptr || (strcasecmp(name, "none") != 0 && strcasecmp(name, "raw") != 0)) {
    return 0;
  }
  uint32_t status2 = 0;
  uint64_t s = drive->GetStatus(drive, &status2);
  *caps = 0;
  uint64_t need = s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTABLE;
  // Compares with the whole mask, since all three bits are required; a plain non-zero test would
  // accept a medium that has just one of them.
  if ((s & need) == need && !(s & s1::WRITEPROTECTED)) {
    *caps = host::formatcaps::PHYSFORMATTABLE;
    if (s & s1::DUALDENSITY) *caps |= host::formatcaps::DUALDENSITY;
  }
  return 1;
}

// A DVD medium that is neither recordable nor rewritable (a pressed DVD-ROM).
bool IsDvdRom(uint64_t s) {
  return (s & s1::OPTICAL_DVD) && !(s & (s1::OPTICAL_WRITEONCE | s1::OPTICAL_REWRITABLE |
                                         s1::OPTICAL_PLUSR | s1::OPTICAL_RAM));
}

// The probe: opens and identifies the medium for the layers above. It mounts nothing itself
// unless a physical format ("none" with OPF_FULL) is asked for.
int32_t Probe(DriveHandle drive, const char* name, const char16_t*, uint32_t* flags, uint32_t,
              const void*) {
  OpticalDrive* o = FromDrive(drive);
  // Comes before the poll and open calls, so a probe during streaming leaves the medium as it is.
  if (o == nullptr || o->medium == nullptr || OpticalMediumStreaming(o->medium)) return 2;
  OpticalMediumResetPoll(o->medium);
  // Each mount looks at the drive afresh: a medium whose open failed before is tried again.
  OpticalMediumInserted(o->medium);
  OpticalMediumPoll(o->medium);
  if (!OpticalMediumOpen(o->medium)) return 3;
  // Can be decided only after the open, because the test needs the medium's kind bits.
  if (!OpticalMediumPreferences().mount_dvdrom && IsDvdRom(OpticalMediumStatus1(o->medium))) {
    return 3;
  }
  if (OpticalMediumHeld(o->medium) || name == nullptr || strcasecmp(name, "none") != 0) return 2;
  if (flags != nullptr && (*flags & host::control::opf::OPF_FULL)) {
    if (!OpticalMediumFormat(o->medium, *flags)) return 3;
    *flags &= ~uint32_t{host::control::opf::OPF_FULL};
    return 4;
  }
  return 2;
}

void SetDrtDm(DriveHandle, int32_t on) { OpticalMediumSetDrtDm(on != 0); }

uint64_t GetStatusBits(DriveHandle) { return OpticalMediumStatusBits(); }

DeviceDirectory MakeEdmDirectory() {
  DeviceDirectory d;
  d.get_version = edm::EdmGetVersion;
  d.get_device_handle = edm::EdmGetDeviceHandle;
  d.get_property = edm::EdmGetProperty;
  d.get_device_config = edm::EdmGetDeviceConfig;
  d.get_config_value = edm::EdmGetConfigValue;
  d.register_pnp_callback = edm::EdmRegisterPnpCallback;
  d.get_config_string = edm::EdmGetConfigString;
  d.set_config_string = edm::EdmSetConfigString;
  d.set_config_value = edm::EdmSetConfigValue;
  return d;
}

}  // namespace

// Built on the first call and shared from then on; C++ makes the initialization of a local static
// happen once even when threads race for it.
const DeviceDirectory& EdmDeviceDirectory() {
  static const DeviceDirectory directory = MakeEdmDirectory();
  return directory;
}

// Stores the pointer without copying, so the directory must outlive its use here. Null brings back
// the device driver manager's own.
void SetDeviceDirectory(const DeviceDirectory* directory) { g_directory = directory; }

// Fills in and returns the same static record on each call, so the pointer stays valid for the
// life of the program.
host::FormatterRecord* OpticalIoFormatterRecord() {
  g_record.version = host::kFormatterRecordVersion;
  g_record.mount = Probe;
  g_record.format_name_count = 0;
  g_record.get_format_name_at = GetFormatNameAt;
  g_record.query_format_caps = QueryFormatCaps;
  g_record.priority = 10;
  g_record.configure_drive = nullptr;
  g_record.name = "opio";
  g_record.set_drt_dm = SetDrtDm;
  g_record.get_status_bits = GetStatusBits;
  return &g_record;
}

// True means that the formatter is registered, not that a drive was found: CreateDrives reports
// nothing back.
bool OpticalIoStartLayer() {
  if (Dir().get_version() < 3) return false;
  if (host::RegisterFormatter(OpticalIoFormatterRecord()) == 0) return false;
  OpticalMediumForgetPreferences();
  CreateDrives();
  return true;
}

void OpticalIoLateStart() {
  for (OpticalDrive* o = g_objects; o; o = o->next) host::ConfigDrive(o->drive);
  // Registered after the loop, so this registration brings in no rescan while the list is being
  // walked. The lambda drops the result of OpticalIoRescan.
  Dir().register_pnp_callback([](int phase) { OpticalIoRescan(phase); });
}

// Works in two calls: phase 0 announces the rescan and removes the drives, phase 1 attaches what
// the manager now lists and announces the end. A caller that sends phase 0 must follow with phase
// 1, or the drives stay gone. Other phases change nothing, and the result is 1 in each case.
int OpticalIoRescan(int phase) {
  // A thread the runtime does not know gets a system context for the length of the call; one that
  // is already active keeps its own.
  bool own_context = host::rt::Active() == nullptr;
  host::rt::SystemContext* context = own_context ? new host::rt::SystemContext : nullptr;
  if (phase == 0) {
    host::PnpRescanNotification(host::PNP_RESCAN_BEGIN);
    // If the purge detaches the drive, HookDetach has already deleted the object and moved the
    // head; first is then compared but not dereferenced. Otherwise the object is destroyed here,
    // so the loop always moves on.
    while (g_objects != nullptr) {
      OpticalDrive* first = g_objects;
      host::PurgeDrive(first->drive);
      // A drive whose record outlives the purge (a volume still in use) keeps no object.
      if (g_objects == first) DestroyObject(first);
    }
  } else if (phase == 1) {
    CreateDrives();
    if (g_objects != nullptr) {
      for (OpticalDrive* o = g_objects; o; o = o->next) {
        host::RefreshDrive(o->drive);
        host::ConfigDrive(o->drive);
      }
      // Sent once, through the drive at the head of the list, after the drives have been refreshed
      // and configured.
      host::NotifyUser(g_objects->drive, host::REFRESHDRIVES);
    }
    host::PnpRescanNotification(host::PNP_RESCAN_END);
  }
  delete context;
  return 1;
}

void OpticalIoStopLayer() {
  while (g_objects != nullptr) DestroyObject(g_objects);
}

uint32_t OpticalIoDriveCount() {
  uint32_t n = 0;
  for (OpticalDrive* o = g_objects; o; o = o->next) ++n;
  return n;
}

// Returns 0 for a drive without an object. That cannot be mistaken for a device, since
// CreateDrives does not attach handle 0.
uint32_t OpticalIoDeviceOf(DriveHandle drive) {
  OpticalDrive* o = FromDrive(drive);
  return o ? o->device : 0;
}

}  // namespace io
