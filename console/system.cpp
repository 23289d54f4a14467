// The system's driver catalog, and the entries of the components whose start is a routine of
// their own rather than a driver entry: the runtime, the formatter host, the buffer pool and
// the two I/O layers.
#include "console/system.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/cdrom_class.h"
#include "devices/driver/nt4_driver.h"
#include "devices/driver/nt_driver.h"
#include "devices/manager/edm.h"
#include "devices/manager/nt_driver.h"
#include "diag/kwdiagv.h"
#include "diag/zepimon.h"
#include "formatters/backup.h"
#include "formatters/compress/mount.h"
#include "formatters/direct.h"
#include "frontends/nt4/nt4_fs.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/nt5/fs_procs.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "host/worker.h"
#include "io/block_io.h"
#include "io/optical_attach.h"
#include "io/optical_medium.h"
#include "io/pool_service.h"
#include "platform/cdfs/cdfs.h"
#include "platform/hook/hook.h"
#include "platform/win32/win32.h"
#include "runtime/names.h"
#include "runtime/notify.h"
#include "udf/append/mount.h"
#include "udf/common/driver_entry.h"
#include "udf/rewrite/mount.h"

namespace console {
namespace {

namespace nt = platform::nt;
namespace w32 = platform::win32;
using platform::machine::StartType;

// The runtime serves NT and carries the name service; at unload (the last driver to go but the
// device driver) it runs the stop callbacks the components registered and forgets them.
void RuntimeUnload(nt::DriverObject*) {
  runtime::RunStopCallbacks();
  runtime::ResetDriverNotify();
  runtime::NameServiceUnload();
}

nt::NTSTATUS RuntimeEntry(nt::DriverObject* driver, const std::string&) {
  runtime::ResetDriverNotify();
  runtime::NameServiceLoad();
  nt::OsVersion v = nt::RtlGetVersion();
  runtime::SetOsTypeAndVersion(runtime::kOsNt, v.major, v.minor);
  driver->DriverUnload = RuntimeUnload;
  return nt::STATUS_SUCCESS;
}

// The buffer pool service (the pool with its table, sized from [CachePool]); it goes at unload.
void PoolUnload(nt::DriverObject*) {
  host::rt::SystemContext context;
  io::PoolServiceStop();
}

nt::NTSTATUS PoolEntry(nt::DriverObject* driver, const std::string&) {
  host::rt::SystemContext context;
  if (!io::PoolServiceStart()) return nt::STATUS_UNSUCCESSFUL;
  driver->DriverUnload = PoolUnload;
  return nt::STATUS_SUCCESS;
}

// The optical layer attaches the manager's drives at its start; once every layer and formatter
// has registered (the host's first control request starts them), the late start configures the
// drives and follows the manager's rescans. At shutdown the drives go first, while every layer
// above them and the device driver manager below are still there to unmount and write back
// (the manager closes its devices at its own shutdown, which comes after this one).
void OpticalLateStart() {
  host::rt::SystemContext context;
  io::OpticalIoLateStart();
}
runtime::DriverNotifyRecord g_optical_notify{nullptr, nullptr, nullptr, OpticalLateStart};
nt::DeviceObject* g_optical_device = nullptr;

std::vector<std::string>& WriteFailures() {
  static std::vector<std::string> failures;
  return failures;
}

nt::NTSTATUS OpticalDispatch(nt::DeviceObject*, nt::Irp* irp) {
  if (nt::IoGetCurrentIrpStackLocation(irp)->MajorFunction == nt::IRP_MJ_SHUTDOWN) EndSession();
  irp->IoStatus.Status = nt::STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  nt::IoCompleteRequest(irp);
  return nt::STATUS_SUCCESS;
}

void OpticalUnload(nt::DriverObject*) {
  EndSession();
  {
    host::rt::SystemContext context;
    io::OpticalIoStopLayer();
  }
  nt::IoUnregisterShutdownNotification(g_optical_device);
  nt::IoDeleteDevice(g_optical_device);
  g_optical_device = nullptr;
}

nt::NTSTATUS OpticalEntry(nt::DriverObject* driver, const std::string&) {
  BeginSession();
  for (uint8_t mj : {nt::IRP_MJ_CREATE, nt::IRP_MJ_CLOSE, nt::IRP_MJ_SHUTDOWN})
    driver->MajorFunction[mj] = OpticalDispatch;
  nt::NTSTATUS status = nt::IoCreateDevice(driver, 0, "", nt::FILE_DEVICE_UNKNOWN, 0, false,
                                           &g_optical_device);
  if (!nt::NT_SUCCESS(status)) return status;
  g_optical_device->Flags &= ~nt::DO_DEVICE_INITIALIZING;
  bool started;
  {
    host::rt::SystemContext context;
    started = io::OpticalIoStartLayer();
  }
  if (!started || !nt::NT_SUCCESS(nt::IoRegisterShutdownNotification(g_optical_device))) {
    nt::IoDeleteDevice(g_optical_device);
    g_optical_device = nullptr;
    return nt::STATUS_UNSUCCESSFUL;
  }
  runtime::RegisterDriverNotifyInfo(&g_optical_notify);
  driver->DriverUnload = OpticalUnload;
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS BlockEntry(nt::DriverObject*, const std::string&) {
  host::rt::SystemContext context;
  return io::BlockIoStart() != 0 ? nt::STATUS_SUCCESS : nt::STATUS_UNSUCCESSFUL;
}

// The UDF formatters' drivers: each registers its formatter from its entry.
udf::FormatterDriver g_rewrite{[] { return udf::rewrite::FormatterStartup() != 0; }, nullptr,
                               {nullptr, nullptr, nullptr, nullptr}};
udf::FormatterDriver g_append{[] { return udf::append::FormatterStartup() != 0; },
                              udf::append::FormatterShutdown, {nullptr, nullptr, nullptr, nullptr}};

// The compression formatter's driver (vynncofs) registers the same way.
udf::FormatterDriver g_cofs{cofs::FormatterStartup, cofs::FormatterShutdown,
                            {nullptr, nullptr, nullptr, nullptr}};

nt::NTSTATUS RewriteEntry(nt::DriverObject*, const std::string&) {
  return static_cast<nt::NTSTATUS>(udf::FormatterDriverEntry(&g_rewrite));
}
nt::NTSTATUS AppendEntry(nt::DriverObject*, const std::string&) {
  return static_cast<nt::NTSTATUS>(udf::FormatterDriverEntry(&g_append));
}
nt::NTSTATUS CofsEntry(nt::DriverObject*, const std::string&) {
  return static_cast<nt::NTSTATUS>(udf::FormatterDriverEntry(&g_cofs));
}

}  // namespace

platform::machine::DriverCatalog SystemCatalog(platform::machine::Personality personality) {
  platform::machine::DriverCatalog c;
  if (personality == platform::machine::Personality::kNt4) {
    // NT 4 starts the device driver with the "SCSI CDROM Class" group, after the runtime and
    // the class hook and before the CD-ROM class driver, which then finds the device driver's
    // filters above the SCSI ports; the file-system recogniser starts with the system drivers
    // and loads Cdfs and Udfs when it first sees their volumes.
    c.Add("kwrtln", RuntimeEntry, StartType::kSystem);
    c.Add("kwdiagn", diag::KwdiagvEntry, StartType::kSystem);
    c.Add("nzepimon", zepimon::ZepimonEntry, StartType::kSystem);
    c.Add("kwcdbhk4", platform::hook::HookDriverEntry, StartType::kSystem);
    c.Add("hydncdb", devices::HydncdbEntry, StartType::kSystem);
    c.Add("cdrom", CdromClassNt4Entry, StartType::kSystem);
    c.Add("Fs_Rec", platform::cdfs::FsRecDriverEntry, StartType::kSystem);
    c.Add("hydnddm", edm::DdmDriverEntry, StartType::kAutomatic);
    c.Add("vyn4ifs", frontends::nt4::DriverEntry, StartType::kAutomatic);
    c.Add("vynnpool", PoolEntry, StartType::kAutomatic);
    c.Add("vynnopio", OpticalEntry, StartType::kAutomatic);
    c.Add("vynnboio", BlockEntry, StartType::kAutomatic);
    c.Add("vynndrct", formatters::DirectDriverEntry, StartType::kAutomatic);
    c.Add("vyn4udf", RewriteEntry, StartType::kAutomatic);
    c.Add("vyn4udfa", AppendEntry, StartType::kAutomatic);
    c.Add("vyn4cofs", CofsEntry, StartType::kAutomatic);
    return c;
  }
  c.Add("hydmcdb", devices::HydmcdbEntry, StartType::kBoot);
  c.Add("kwrtln", RuntimeEntry, StartType::kSystem);
  c.Add("kwdiagn", diag::KwdiagvEntry, StartType::kSystem);
  c.Add("nzepimon", zepimon::ZepimonEntry, StartType::kSystem);
  c.Add("cdrom", CdromClassEntry, StartType::kSystem);
  // The operating system's CD file system: registered before vynnifs, so vynnifs is asked first
  // and its arbitration finds it to filter.
  c.Add("cdfs", platform::cdfs::CdfsDriverEntry, StartType::kSystem);
  c.Add("kwcdbhk5", platform::hook::HookDriverEntry, StartType::kSystem);
  c.Add("hydnddm", edm::DdmDriverEntry, StartType::kAutomatic);
  c.Add("vynnifs", host::nt5::DriverEntry, StartType::kAutomatic);
  c.Add("vynnpool", PoolEntry, StartType::kAutomatic);
  c.Add("vynnopio", OpticalEntry, StartType::kAutomatic);
  c.Add("vynnboio", BlockEntry, StartType::kAutomatic);
  c.Add("vynndrct", formatters::DirectDriverEntry, StartType::kAutomatic);
  c.Add("vynndofs", formatters::BackupDriverEntry, StartType::kAutomatic);
  c.Add("vynnudf", RewriteEntry, StartType::kAutomatic);
  c.Add("vynnudfa", AppendEntry, StartType::kAutomatic);
  c.Add("vynncofs", CofsEntry, StartType::kAutomatic);
  return c;
}

namespace {

struct KnownDriver {
  const char* service;
  nt::DriverInitialize entry;
};

// The drivers whose code the programs carry, by service name, in the order each personality
// starts drivers of one group and tag.
const std::vector<KnownDriver>& KnownDrivers(platform::machine::Personality personality) {
  static const std::vector<KnownDriver> nt5 = {
      {"hydmcdb", devices::HydmcdbEntry},   {"kwrtln", RuntimeEntry},
      {"kwdiagn", diag::KwdiagvEntry},              {"nzepimon", zepimon::ZepimonEntry},
      {"kwcdbhk5", platform::hook::HookDriverEntry},
      {"hydnddm", edm::DdmDriverEntry},     {"vynnifs", host::nt5::DriverEntry},
      {"vynnpool", PoolEntry},              {"vynnopio", OpticalEntry},
      {"vynnboio", BlockEntry},             {"vynndrct", formatters::DirectDriverEntry},
      {"vynndofs", formatters::BackupDriverEntry},
      {"vynnudf", RewriteEntry},            {"vynnudfa", AppendEntry},
      {"vynncofs", CofsEntry},
  };
  static const std::vector<KnownDriver> nt4 = {
      {"kwrtln", RuntimeEntry},             {"kwdiagn", diag::KwdiagvEntry},
      {"nzepimon", zepimon::ZepimonEntry},
      {"kwcdbhk4", platform::hook::HookDriverEntry}, {"hydncdb", devices::HydncdbEntry},
      {"hydnddm", edm::DdmDriverEntry},     {"vyn4ifs", frontends::nt4::DriverEntry},
      {"vyn4pool", PoolEntry},              {"vyn4opio", OpticalEntry},
      {"vyn4boio", BlockEntry},             {"vyn4drct", formatters::DirectDriverEntry},
      {"vyn4udf", RewriteEntry},            {"vyn4udfa", AppendEntry},
      {"vyn4cofs", CofsEntry},
  };
  return personality == platform::machine::Personality::kNt4 ? nt4 : nt5;
}

// The service groups in the order the system starts them; drivers of no listed group follow.
int GroupRank(const std::string& group) {
  static const char* const kOrder[] = {"SCSI CDROM Class", "Filter", "Base", "File system"};
  for (int i = 0; i < 4; ++i)
    if (strcasecmp(group.c_str(), kOrder[i]) == 0) return i;
  return 4;
}

std::optional<uint32_t> ServiceDword(w32::HKEY key, const char* name) {
  w32::DWORD type = 0, value = 0, size = sizeof value;
  if (w32::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size) !=
          w32::ERROR_SUCCESS ||
      type != w32::REG_DWORD || size != 4)
    return std::nullopt;
  return value;
}

std::string ServiceText(w32::HKEY key, const char* name) {
  char text[1024] = {};
  w32::DWORD type = 0, size = sizeof text - 1;
  if (w32::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(text), &size) != w32::ERROR_SUCCESS ||
      (type != w32::REG_SZ && type != w32::REG_EXPAND_SZ))
    return "";
  return std::string(text, strnlen(text, size));
}

}  // namespace

platform::machine::DriverCatalog InstalledCatalog(platform::machine::Personality personality,
                                                  const std::string& windows_folder) {
  using platform::machine::Personality;
  struct Pick {
    std::string service;
    nt::DriverInitialize entry;
    uint32_t start;
    int group;
    uint32_t tag;
    size_t order;
    std::string image;
  };
  std::vector<Pick> picks;
  const std::vector<KnownDriver>& known = KnownDrivers(personality);
  constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services";
  w32::HKEY services;
  if (w32::RegOpenKeyExA(w32::HKEY_LOCAL_MACHINE, kServices, 0, w32::KEY_READ, &services) == w32::ERROR_SUCCESS) {
    for (w32::DWORD i = 0;; ++i) {
      char name[256];
      w32::DWORD size = sizeof name;
      if (w32::RegEnumKeyExA(services, i, name, &size, nullptr, nullptr, nullptr, nullptr) != w32::ERROR_SUCCESS)
        break;
      size_t order = 0;
      while (order < known.size() && strcasecmp(known[order].service, name) != 0) ++order;
      if (order == known.size()) continue;  // no code of ours: another vendor's or an outside build
      w32::HKEY key;
      if (w32::RegOpenKeyExA(services, name, 0, w32::KEY_READ, &key) != w32::ERROR_SUCCESS) continue;
      const auto start = ServiceDword(key, "Start");
      const auto type = ServiceDword(key, "Type");
      const std::string image_path = ServiceText(key, "ImagePath");
      const std::string group = ServiceText(key, "Group");
      const uint32_t tag = ServiceDword(key, "Tag").value_or(0);
      w32::RegCloseKey(key);
      if (!start || *start > 2 || !type || (*type != 1 && *type != 2) || image_path.empty()) continue;
      // A relative image path is taken from the Windows folder.
      std::string image = image_path;
      std::replace(image.begin(), image.end(), '\\', '/');
      if (image[0] != '/') image = windows_folder + "/" + image;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(image, ec)) continue;
      picks.push_back({known[order].service, known[order].entry, *start, GroupRank(group), tag, order, image});
    }
    w32::RegCloseKey(services);
  }
  auto has = [&](const char* service) {
    for (const Pick& p : picks)
      if (p.service == service) return true;
    return false;
  };
  // The system's own drivers: the CD-ROM class driver, the CD file system (NT 4's recogniser,
  // which loads it), and the trace service's stand-in while the diagnostics group is not
  // installed.
  if (personality == Personality::kNt4) {
    picks.push_back({"cdrom", CdromClassNt4Entry, 1, GroupRank("SCSI CDROM Class"), 3, 0, ""});
    picks.push_back({"Fs_Rec", platform::cdfs::FsRecDriverEntry, 1, GroupRank("File system"), 0, 0, ""});
  } else {
    picks.push_back({"cdrom", CdromClassEntry, 1, GroupRank("SCSI CDROM Class"), 0, 0, ""});
    picks.push_back({"cdfs", platform::cdfs::CdfsDriverEntry, 1, GroupRank("File system"), 0, 0, ""});
  }
  if (!has("kwdiagn") && has(personality == Personality::kNt4 ? "hydncdb" : "hydmcdb"))
    picks.push_back({"kwdiagn", diag::KwdiagvEntry, 1, GroupRank("Base"), 6, 0, ""});
  std::stable_sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.group != b.group) return a.group < b.group;
    if (a.tag != b.tag) return a.tag < b.tag;
    return a.order < b.order;
  });
  platform::machine::DriverCatalog c;
  for (const Pick& p : picks) c.Add(p.service, p.entry, static_cast<StartType>(p.start), p.image);
  return c;
}

namespace {

// How long the session start waits for a drive's automatic mount: a damaged medium's
// recognition gives up well before.
constexpr uint32_t kAutoMountWaitMs = 120000;
// How long it waits for the drives to report their media.
constexpr uint32_t kMediaCheckWaitMs = 2500;

// True while the drive has an automatic mount queued, due or running.
bool AutoMountPending(host::DriveRecord* record) {
  uint32_t s3 = 0;
  host::QueryDriveStatus(record, nullptr, &s3, nullptr);
  return record->auto_mount_handle != 0 || record->auto_mount_armed != 0 ||
         (s3 & host::status3::AUTOMOUNTING) != 0;
}

bool MediumSeen(host::DriveRecord* record) {
  return (host::QueryDriveStatus(record, nullptr, nullptr, nullptr) & host::status1::MEDIAPRESENT) != 0;
}

// Has each drive's medium seen, and waits for the automatic mounts that start. The optical
// drives are asked directly, whatever their poll intervals say, and each answer is in when the
// check returns; a drive that has no medium yet (one becoming ready, or one whose device another
// drive's volume holds) is asked again for a little while. The drives are asked side by side:
// one after the other, the first ones would use up the time of the last.
void SeeMediaAndMount(const std::vector<host::DriveRecord*>& drives) {
  uint32_t start = host::rt::GetTimer();
  for (;;) {
    bool waiting = false;
    for (host::DriveRecord* record : drives) {
      if (MediumSeen(record)) continue;
      io::OpticalObject* optical = io::OpticalMediumOf(host::HandleOf(record));
      if (optical != nullptr) io::OpticalMediumCheckNow(optical);
      else host::DriveCheckMedia(record);
      if (!MediumSeen(record)) waiting = true;
    }
    if (!waiting || host::rt::GetTimer() - start >= kMediaCheckWaitMs) break;
    host::rt::Sleep(100);
  }
  start = host::rt::GetTimer();
  for (host::DriveRecord* record : drives) {
    while (AutoMountPending(record) && host::rt::GetTimer() - start < kAutoMountWaitMs)
      host::rt::Sleep(20);
  }
}

bool Attached(host::DriveRecord* record) {
  uint32_t s2 = 0;
  host::QueryDriveStatus(record, &s2, nullptr, nullptr);
  return (s2 & host::status2::ATTACHED) != 0;
}

}  // namespace

void BeginSession() { WriteFailures().clear(); }

// Each drive is shut down as at the end of a session (a hold taken, the volume written back
// and unmounted, so that every stacked formatter lets go of it), then released. The session's
// notifications of changes that could not be written are kept for the program.
void EndSession() {
  host::rt::SystemContext context;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (host::DriveRecord* record = host::FindDriveRecord(letter))
      host::RunAsyncOpAndWait(record, host::control::OP_SHUTDOWN, 0x2);
  }
  host::ReleaseAllDrives();
  std::set<uint32_t> failed;
  uint32_t letter = 0;
  for (uint32_t code = host::ReadUserNotification(&letter); code != host::control::NOTIFICATION_NONE;
       code = host::ReadUserNotification(&letter)) {
    if (code == host::control::WRITEFAILURE || code == host::control::WRITEBEHINDFAILURE)
      failed.insert(letter);
  }
  for (uint32_t d : failed) {
    std::string drive = d >= 'A' && d <= 'Z' ? std::string(1, static_cast<char>(d)) + ":" : "a drive";
    WriteFailures().push_back("Delayed write failed on " + drive +
                              " some changes could not be written to the medium.");
  }
}

std::vector<std::string> SessionWriteFailures() { return WriteFailures(); }

int ReportSessionWriteFailures(const char* program, std::FILE* err, int code) {
  for (const std::string& failure : WriteFailures()) {
    std::fprintf(err, "%s: %s\n", program, failure.c_str());
    if (code == 0) code = 1;
  }
  return code;
}

void StartSession(std::string_view targets) {
  host::rt::SystemContext context;
  // The components' start callbacks run once, as on the first control request.
  runtime::NotifyIfsStarted();
  std::vector<host::DriveRecord*> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    host::DriveRecord* record = host::FindDriveRecord(letter);
    if (record == nullptr) continue;
    host::RunAsyncOpAndWait(record, host::control::OP_ENABLEWRITES, 0);
    host::RunAsyncOpAndWait(record, host::control::OP_REENABLE, host::control::opf::OPF_THISDRIVEONLY);
    drives.push_back(record);
  }
  // The medium in each drive is seen now, and the automatic mount it starts has run before the
  // session's first command: otherwise STATUS finds no medium yet, and a FORMAT sees its new
  // volume taken away by the automatic mount that follows it.
  SeeMediaAndMount(drives);
  if (!targets.empty()) UseDrives(targets);
}

void UseDrives(std::string_view targets) {
  host::rt::SystemContext context;
  // Only one drive at a time carries a mounted volume, and its device stays open while it does
  // (the device driver serves one open drive at a time), so that no other drive's medium can be
  // seen. As a program does before it uses a drive, every other drive's volume is unmounted
  // and the drives the command names are seen and mounted.
  std::vector<host::DriveRecord*> named;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    host::DriveRecord* record = host::FindDriveRecord(letter);
    if (record == nullptr) continue;
    if (targets.find(letter) != std::string_view::npos) {
      if (!Attached(record)) named.push_back(record);
    } else if (Attached(record)) {
      host::RunAsyncOpAndWait(record, host::control::OP_UNMOUNT, 0);
    }
  }
  if (named.empty()) return;
  SeeMediaAndMount(named);
  // A medium seen while another drive's volume was mounted found its mount refused.
  for (host::DriveRecord* record : named) {
    if (MediumSeen(record) && !Attached(record))
      host::RunAsyncOpAndWait(record, host::control::OP_MOUNT, host::control::opf::OPF_QUIETMOUNT);
  }
}

std::string DriveLettersIn(int count, char** words) {
  std::string letters;
  for (int i = 0; i < count; ++i) {
    const char* w = words[i];
    if (!std::isalpha(static_cast<unsigned char>(w[0])) || w[1] != ':') continue;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    if (letters.find(letter) == std::string::npos) letters += letter;
  }
  return letters;
}

}  // namespace console
