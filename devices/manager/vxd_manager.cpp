// hydwddm: the manager's Windows 9x VxD, its driver VxD binding, its INI store and its table.
#include "devices/manager/vxd_manager.h"

#include <cstring>
#include <mutex>
#include <string>

#include "runtime/names.h"
#include "runtime/table.h"
#include "runtime/vxd.h"

namespace edm {

namespace vmm = platform::vmm;

// ---- Driver VxD binding -------------------------------------------------------------------------

const DriverVxdTable* GetDriverVxdTable(uint16_t device_id) {
  // An empty optional means the call found no answer and 0 means no usable version. Both end the
  // lookup before service 1 is asked for.
  std::optional<uintptr_t> version = vmm::VxdCall(device_id, 0);
  if (!version || *version == 0) return nullptr;
  std::optional<uintptr_t> table = vmm::VxdCall(device_id, 1);
  if (!table || *table == 0) return nullptr;
  // The table stays the driver VxD's own. Nothing here copies or frees it, so the pointer is good
  // only while that VxD stays loaded.
  return reinterpret_cast<const DriverVxdTable*>(*table);
}

// The match is exact and case-sensitive: "hydwcdb.vxd" gives 0, which Load treats as an unknown
// driver.
uint16_t DriverVxdId(std::string_view file_name) {
  if (file_name == "HYDWCDB.VXD") return kCdbVxdId;
  if (file_name == "HYDWPPQT.VXD") return kPpqtVxdId;
  if (file_name == "HYDWQ117.VXD") return kQ117VxdId;
  return 0;
}

namespace {

// The transport record of a driver context: the table, the connected flag and the completion
// semaphore, signalled once for each request the driver took. The completion thread is the
// pump's, started as a ring-0 thread.
class VxdTransport : public DriverTransport {
 public:
  explicit VxdTransport(const DriverVxdTable* table)
      : table_(table), completion_sem_(vmm::CreateSemaphore(0)) {}
  // DequeueIO waits on this semaphore, so the completion thread must have ended before the
  // transport is destroyed.
  ~VxdTransport() override {
    if (completion_sem_ != 0) vmm::DestroySemaphore(completion_sem_);
  }

  bool connected() const override { return connected_; }
  uint16_t Install(DRIVER_CONFIG& config) override {
    // While disconnected, Install and SetMode answer MISSING_COMPONENT, whereas Uninstall and
    // AbortIO silently do nothing.
    if (!connected_) return MISSING_COMPONENT;
    return static_cast<uint16_t>(table_->Install(config.raw));
  }
  void Uninstall() override {
    if (connected_) table_->Uninstall();
  }
  uint16_t SetMode(uint8_t mode) override {
    if (!connected_) return MISSING_COMPONENT;
    return static_cast<uint16_t>(table_->SetMode(mode));
  }
  bool ReqIO(AddrHandle ioreq) override {
    if (!connected_) return false;  // dropped; nothing is signalled
    // The driver gets the request before the semaphore is signalled, so a thread woken by the
    // signal does not ask for a request that has yet to be handed over.
    table_->ReqIO(ioreq);
    vmm::SignalSemaphore(completion_sem_);
    return true;
  }
  void AbortIO(uint16_t type) override {
    if (connected_) table_->AbortIO(type);
  }
  AddrHandle DequeueIO(uint16_t wait) override {
    if (!connected_) return 0;
    // Only DEQ_WAIT takes a count from the semaphore. Any other value goes straight to the
    // driver's table without waiting here.
    if (wait == DEQ_WAIT) vmm::WaitSemaphore(completion_sem_);
    // Checked again because Disconnect also signals. With nothing outstanding the count goes from
    // 0 to 1, the wait returns, and this test answers 0 instead of calling into the driver.
    if (!connected_) return 0;
    return table_->GetCompletedIO(wait);
  }
  uint16_t ActiveIOCount() override {
    return connected_ ? static_cast<uint16_t>(table_->ActiveIOCount()) : 0;
  }
  void Disconnect() override {
    // The flag must change before the signal, or the woken thread could still see a connected
    // binding and call the driver.
    connected_ = false;
    // Wakes the completion thread, which then sees the flag and ends (unless the system is
    // already past its exit, when no thread runs any more).
    if (vmm::SystemState() < vmm::kSystemExiting) vmm::SignalSemaphore(completion_sem_);
  }
  bool has_semaphore() const { return completion_sem_ != 0; }

 private:
  const DriverVxdTable* table_;
  vmm::SemaphoreHandle completion_sem_;
  // Atomic because Disconnect may run on one thread while the completion thread reads the flag in
  // DequeueIO.
  std::atomic<bool> connected_{true};
};

}  // namespace

// An unknown file name and a driver VxD without a table both give MISSING_COMPONENT; a failed
// semaphore gives OUT_OF_RESOURCE. The answer is written on each path, so the pointer must not be
// null.
std::unique_ptr<DriverTransport> VxdDriverLoader::Load(std::string_view file_name, uint16_t* answer) {
  const uint16_t id = DriverVxdId(file_name);
  const DriverVxdTable* table = id == 0 ? nullptr : GetDriverVxdTable(id);
  if (table == nullptr) {
    *answer = MISSING_COMPONENT;
    return nullptr;
  }
  auto transport = std::make_unique<VxdTransport>(table);
  if (!transport->has_semaphore()) {
    *answer = OUT_OF_RESOURCE;
    return nullptr;
  }
  *answer = 0;
  return transport;
}

// ---- Store --------------------------------------------------------------------------------------

namespace {

// Each byte becomes one UTF-16 unit with no code page conversion, which suits plain ASCII file
// names.
std::u16string Wide(std::string_view s) { return std::u16string(s.begin(), s.end()); }

const runtime::RuntimeTable* Rtl() { return runtime::BindRuntime(); }

}  // namespace

std::string IniStore::ReadText(std::string_view file, std::string_view section,
                               std::string_view key, std::string_view def, size_t size) {
  const runtime::RuntimeTable* rtl = Rtl();
  if (size == 0) return "";
  // The default is cut as a buffer of that size would cut it, with one place kept for the
  // terminator: size 4 and "ABCDEF" give "ABC". Size 0 has returned above, so size - 1 cannot
  // wrap.
  if (rtl == nullptr) return std::string(def.substr(0, size - 1));
  std::string buffer(size, '\0');
  // A string_view need not end in a null byte, so the arguments are copied into strings before
  // their C pointers are passed.
  const std::string s(section), k(key), d(def);
  rtl->GetPrivateProfileString(s.c_str(), k.c_str(), d.c_str(), buffer.data(),
                               static_cast<uint32_t>(size), Wide(file).c_str());
  // Cuts the buffer at the first null byte. Even if the runtime fills all of it, the string's own
  // terminator ends the count.
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

uint32_t IniStore::ReadNumber(std::string_view file, std::string_view section,
                              std::string_view key, uint32_t def) {
  const runtime::RuntimeTable* rtl = Rtl();
  if (rtl == nullptr) return def;
  const std::string s(section), k(key);
  // The default passes through a signed 32-bit value and back without loss: 0xFFFFFFFF goes in as
  // -1 and comes back as 0xFFFFFFFF.
  return static_cast<uint32_t>(rtl->GetPrivateProfileLong(s.c_str(), k.c_str(),
                                                         static_cast<int32_t>(def),
                                                         Wide(file).c_str()));
}

bool IniStore::WriteText(std::string_view file, std::string_view section, std::string_view key,
                         std::string_view text) {
  const runtime::RuntimeTable* rtl = Rtl();
  if (rtl == nullptr) return false;
  // Both must be empty to take this path. An empty text under a real key is still written.
  if (key.empty() && text.empty()) {
    // Clearing a section only drops what the runtime keeps of the file.
    rtl->ClearProfileCache();
    return true;
  }
  const std::string s(section), k(key), t(text);
  return rtl->WritePrivateProfileString(s.c_str(), k.c_str(), t.c_str(), Wide(file).c_str()) != 0;
}

bool IniStore::WriteNumber(std::string_view file, std::string_view section, std::string_view key,
                           uint32_t value) {
  const runtime::RuntimeTable* rtl = Rtl();
  if (rtl == nullptr) return false;
  const std::string s(section), k(key);
  return rtl->WritePrivateProfileLong(s.c_str(), k.c_str(), value, Wide(file).c_str()) != 0;
}

// ---- The table ----------------------------------------------------------------------------------

namespace {

EdmCompletion Completion(VxdCompletion routine) {
  // A null routine stays an empty completion. Wrapped in the lambda it would look set and be
  // called through null.
  if (routine == nullptr) return nullptr;
  return [routine](uint32_t context, uint8_t status, EdmDriverHandle driver) {
    routine(context, status, driver);
  };
}

// Table clients may pass null for a key, name or value. It becomes an empty string here, since
// building a std::string from null is undefined.
std::string Text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

uint32_t TGetVersion() { return EdmGetVersion(); }
uint32_t TScanDevices(uint32_t) { return EdmScanDevices(); }
uint32_t TGetNumDevices() { return EdmGetNumDevices(); }
uint32_t TGetDeviceHandle(uint32_t index) { return EdmGetDeviceHandle(index); }
uint32_t TFindMatchingDevice(const DRIVER_CONFIG* config) { return EdmFindMatchingDevice(config); }
uint32_t TGetDeviceConfig(uint32_t device, DRIVER_CONFIG* out) { return EdmGetDeviceConfig(device, out); }
uint32_t TSetDeviceConfig(uint32_t device, const DRIVER_CONFIG* config) {
  return EdmSetDeviceConfig(device, config);
}
uint32_t TAddDevice(DRIVER_CONFIG* config, uint32_t flags, uint32_t* out) {
  return EdmAddDevice(config, flags, out);
}
uint32_t TRemoveDevice(uint32_t device) { return EdmRemoveDevice(device); }
uint32_t TOpenDevice(uint32_t device, VxdCompletion completion, uint32_t context) {
  return EdmOpenDevice(device, Completion(completion), context);
}
uint32_t TCloseDevice(uint32_t driver, VxdCompletion completion, uint32_t context) {
  return EdmCloseDevice(driver, Completion(completion), context);
}
void TReqIo(uint32_t driver, AddrHandle ioreq) { EdmReqIo(driver, ioreq); }
uint32_t TAbortIo(uint32_t driver, uint32_t type) {
  // The table passes 32 bits and the manager takes 16, so the upper half is dropped: 0x00010002
  // arrives as 0x0002.
  return EdmAbortIo(driver, static_cast<uint16_t>(type));
}
uint32_t TGetExtendedCapabilities(uint32_t driver, const MEDIA_INFO* media, uint32_t* out) {
  return EdmGetExtendedCapabilities(driver, media, out);
}
AddrHandle TBufferAlloc(uint32_t driver, uint32_t size) { return EdmBufferAlloc(driver, size); }
uint32_t TBufferFree(uint32_t driver, AddrHandle buffer) {
  // The selector goes first, while the handle still names a live buffer; afterwards a client could
  // reach freed memory through it.
  ReleaseBufferSelector(driver, buffer);
  return EdmBufferFree(driver, buffer);
}
uint32_t TGetConfigString(uint32_t device, const char* key, const char* def, char* buffer,
                          uint32_t size) {
  return EdmGetConfigString(device, Text(key), Text(def), buffer, size);
}
uint32_t TSetConfigString(uint32_t device, const char* key, const char* value) {
  return EdmSetConfigString(device, Text(key), Text(value));
}
uint32_t TGetConfigValue(uint32_t device, const char* key, uint32_t def) {
  return EdmGetConfigValue(device, Text(key), def);
}
uint32_t TSetConfigValue(uint32_t device, const char* key, uint32_t value) {
  return EdmSetConfigValue(device, Text(key), value);
}
uint32_t TGetProperty(uint32_t device, const char* name) { return EdmGetProperty(device, Text(name)); }
uint32_t TSetProperty(uint32_t device, const char* name, uint32_t value) {
  return EdmSetProperty(device, Text(name), value);
}
uint32_t TRegisterPnpCallback(void (*routine)(int)) {
  // Null is passed on as null. The lambda below would make a non-empty callback that calls a null
  // pointer.
  if (routine == nullptr) return EdmRegisterPnpCallback(nullptr);
  return EdmRegisterPnpCallback([routine](int phase) { routine(phase); });
}
uint32_t TDeviceRefresh(uint32_t type) { return EdmDeviceRefresh(type); }

// The entries are positional and must follow EdmVxdApiTable, including its four empty places. The
// compiler catches a swap only where the signatures differ: GetConfigValue and SetConfigValue, for
// example, could trade places unnoticed.
const EdmVxdApiTable kTable{
    &TGetVersion, &TScanDevices, &TGetNumDevices, &TGetDeviceHandle, &TFindMatchingDevice,
    &TGetDeviceConfig, &TSetDeviceConfig, &TAddDevice, &TRemoveDevice, &TOpenDevice,
    &TCloseDevice, &TReqIo, nullptr, nullptr, &TAbortIo, nullptr, nullptr,
    &TGetExtendedCapabilities, &TBufferAlloc, &TBufferFree, &TGetConfigString,
    &TSetConfigString, &TGetConfigValue, &TSetConfigValue, &TGetProperty, &TSetProperty,
    &TRegisterPnpCallback, &TDeviceRefresh,
};

}  // namespace

const EdmVxdApiTable& GetEdmVxdApiTable() { return kTable; }

// ---- The VxD ------------------------------------------------------------------------------------

namespace {

// The store and the loader are handed to the manager by Initialise and must outlive it. They do,
// because Vxd() never frees this record.
struct Hydwddm {
  std::mutex mu;
  bool initialised = false;
  IniStore store;
  VxdDriverLoader loader;
  std::unique_ptr<Manager> manager;
  uint32_t v86_callback = 0;
  uint32_t pm_callback = 0;
};

Hydwddm& Vxd() {
  // Created on first use and never deleted, so no static destructor takes the mutex away from a
  // late caller.
  static Hydwddm* v = new Hydwddm;
  return *v;
}

void RegisterCallback(vmm::VmHandle vm, vmm::ClientRegs& regs, uintptr_t) {
  RegisterInterfaceCall(vm, regs);
}

// The application-time start: the trace switch, then the first scan.
void AppyTimeStart(uint32_t) {
  // This call comes some time after Initialise asked for it, and CloseAll may have taken the
  // manager away by then.
  Manager* m = HydwddmManager();
  if (m == nullptr) return;
  m->ReadTraceSwitch();
  m->ScanDevices();
}

bool Initialise() {
  Hydwddm& v = Vxd();
  {
    std::lock_guard g(v.mu);
    // A repeated init message answers success without building a second manager.
    if (v.initialised) return true;
  }
  if (runtime::BindRuntime() == nullptr) return false;
  // A nonzero value means the name is already in use, so this start fails before it publishes or
  // allocates anything.
  if (runtime::GetSystemProperty(kEdmVxdApiName) != 0) return false;
  if (!runtime::PublishTable(kEdmVxdApiName, const_cast<EdmVxdApiTable*>(&kTable), sizeof kTable))
    return false;
  {
    std::lock_guard g(v.mu);
    v.manager = std::make_unique<Manager>(v.store, v.loader, Build::kWin9x);
    // Selectors given to register clients never outlive the memory they name.
    v.manager->tracer().SetRingReleasedHook(&ReleaseRingSelectors);
    v.manager->SetContextGoneHook(&ReleaseContextSelectors);
    // The release hooks are set before this line, so they are in place when the Edm functions
    // first reach the manager.
    SetEdmManager(v.manager.get());
    v.v86_callback = vmm::AllocateV86Callback(&RegisterCallback, 0);
    v.pm_callback = vmm::AllocatePmCallback(&RegisterCallback, 0);
  }
  // Each property holds a callback address, so it is set only after the callback is allocated and
  // the manager is in place to serve it.
  runtime::SetSystemProperty(kEdmV86ApiName, v.v86_callback);
  runtime::SetSystemProperty(kEdmPm16ApiName, v.pm_callback);
  // Called with v.mu released, since AppyTimeStart takes that lock through HydwddmManager.
  vmm::CallAtAppyTime(&AppyTimeStart, 0);
  std::lock_guard g(v.mu);
  v.initialised = true;
  return true;
}

void CloseAll() {
  Hydwddm& v = Vxd();
  std::unique_ptr<Manager> manager;
  {
    std::lock_guard g(v.mu);
    // Both exit messages lead here. The second finds the flag cleared and returns before it
    // touches the manager or frees the callbacks again.
    if (!v.initialised) return;
    v.initialised = false;
    // Moving the manager out makes HydwddmManager answer null from now on, while this function
    // keeps the object alive until it returns.
    manager = std::move(v.manager);
    vmm::FreeCallback(v.v86_callback);
    vmm::FreeCallback(v.pm_callback);
    v.v86_callback = v.pm_callback = 0;
  }
  // Runs without v.mu, so code reached from the closing may call HydwddmManager without deadlock.
  // The Edm functions lose the manager only on the next line, after drivers have been closed
  // through it.
  manager->CloseEverything();
  SetEdmManager(nullptr);
  // The names stay published (the name service never withdraws one); the table and the
  // callbacks answer nothing without the manager.
  runtime::WithdrawTable(kEdmVxdApiName);
}

uint32_t OnInit(runtime::DiocParams*) { return Initialise() ? 1 : 0; }
uint32_t OnExit(runtime::DiocParams*) {
  CloseAll();
  return 1;
}

// Static and dynamic loading share one pair of handlers, so Initialise and CloseAll must work for
// either kind of message.
const runtime::VxdControlEntry kControl[] = {
    {runtime::kDeviceInit, &OnInit},
    {runtime::kSysDynamicDeviceInit, &OnInit},
    {runtime::kSystemExit, &OnExit},
    {runtime::kSysDynamicDeviceExit, &OnExit},
};

bool Control(uint32_t message, vmm::DiocParams* dioc, uint32_t* result) {
  return runtime::ControlDispatch(kControl, std::size(kControl), message, dioc, result);
}

}  // namespace

const vmm::Ddb& HydwddmDdb() {
  // The name field is eight characters padded with spaces, not a null-terminated string: "VDDMD"
  // and three blanks.
  static const vmm::Ddb ddb{{'V', 'D', 'D', 'M', 'D', ' ', ' ', ' '}, 0, 1, 0, 0x80000014,
                            &Control, nullptr, 0, 0};
  return ddb;
}

Manager* HydwddmManager() {
  // The lock covers only the reading of the pointer. The VxD keeps ownership, so callers must not
  // delete the manager or hold on to the pointer past CloseAll.
  std::lock_guard g(Vxd().mu);
  return Vxd().manager.get();
}

}  // namespace edm
