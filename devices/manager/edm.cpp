// The Edm functions over the manager the driver entry installed, and the completion routines
// that requests name by handle.
#include "devices/manager/edm.h"

#include <atomic>

#include "devices/manager/manager.h"

namespace edm {
namespace {

// Forwards the Edm functions to one installed Manager and gives each a fixed answer for when none
// is installed, mostly a zero or an error code. Each call loads the shared pointer once and works
// on that copy, so a change of manager in between cannot split a call. Completion routines are
// kept apart from the manager, in an address table that turns a handle carried in a request back
// into the routine object.
std::atomic<Manager*> g_manager{nullptr};

// Built on first use, so a routine with static storage can register during start-up. The table is
// then complete before that routine's constructor ends, and C++ destroys it after the routine.
platform::AddressTable& CompletionRoutines() {
  static platform::AddressTable table;
  return table;
}

}  // namespace

// The table records this object's address, so the object must stay where it is until its
// destructor takes the entry out.
IoCompletionRoutine::IoCompletionRoutine(std::function<void(AddrHandle)> fn)
    : fn_(std::move(fn)), handle_(CompletionRoutines().Register(this, sizeof *this)) {}

// A zero handle means there is no entry to take out.
IoCompletionRoutine::~IoCompletionRoutine() {
  if (handle_) CompletionRoutines().Unregister(handle_);
}

// The result points at the registered object itself and is usable only while that object lives.
const IoCompletionRoutine* IoCompletionRoutine::Find(AddrHandle handle) {
  if (handle == 0) return nullptr;
  return static_cast<const IoCompletionRoutine*>(
      CompletionRoutines().Resolve(handle, 0, sizeof(IoCompletionRoutine)));
}

// The pointer is stored without taking ownership. Whoever installs a manager must keep it alive
// until it has been replaced and running calls have returned.
void SetEdmManager(Manager* manager) { g_manager.store(manager); }
Manager* EdmManager() { return g_manager.load(); }

uint32_t EdmGetVersion() { return kEdmVersion; }

uint32_t EdmScanDevices() {
  Manager* m = EdmManager();
  return m ? m->ScanDevices() : 0;
}

uint32_t EdmGetNumDevices() {
  Manager* m = EdmManager();
  return m ? m->NumDevices() : 0;
}

EdmDeviceHandle EdmGetDeviceHandle(uint32_t index) {
  Manager* m = EdmManager();
  return m ? m->DeviceHandle(index) : 0;
}

EdmDeviceHandle EdmFindMatchingDevice(const DRIVER_CONFIG* config) {
  Manager* m = EdmManager();
  return m && config ? m->FindMatchingDevice(*config) : 0;
}

uint16_t EdmGetDeviceConfig(EdmDeviceHandle device, DRIVER_CONFIG* out) {
  Manager* m = EdmManager();
  return m ? m->GetDeviceConfig(device, out) : EDM_ERR_BAD_DEVICE;
}

// A null config gives the same error as a missing manager.
uint16_t EdmSetDeviceConfig(EdmDeviceHandle device, const DRIVER_CONFIG* config) {
  Manager* m = EdmManager();
  return m && config ? m->SetDeviceConfig(device, *config) : EDM_ERR_BAD_DEVICE;
}

uint16_t EdmAddDevice(DRIVER_CONFIG* config, uint32_t flags, EdmDeviceHandle* out) {
  Manager* m = EdmManager();
  // The handle is cleared here so that the caller does not read a stale one, and the error differs
  // from the bad-device code used by the calls that take a device.
  if (!m) {
    if (out) *out = 0;
    return EDM_ERR_NO_DRIVER;
  }
  return m->AddDevice(config, flags, out);
}

uint16_t EdmRemoveDevice(EdmDeviceHandle device) {
  Manager* m = EdmManager();
  return m ? m->RemoveDevice(device) : EDM_ERR_BAD_DEVICE;
}

// Without a manager the completion is dropped uncalled, and the return code is the only answer.
uint16_t EdmOpenDevice(EdmDeviceHandle device, EdmCompletion completion, uint32_t context) {
  Manager* m = EdmManager();
  return m ? m->OpenDevice(device, std::move(completion), context) : EDM_ERR_BAD_DEVICE;
}

uint16_t EdmCloseDevice(EdmDriverHandle driver, EdmCompletion completion, uint32_t context) {
  Manager* m = EdmManager();
  return m ? m->CloseDevice(driver, std::move(completion), context) : EDM_ERR_BAD_DRIVER;
}

// Without a manager the request is left untouched and the caller gets no sign of it.
void EdmReqIo(EdmDriverHandle driver, AddrHandle ioreq) {
  if (Manager* m = EdmManager()) m->ReqIo(driver, ioreq);
}

uint16_t EdmAbortIo(EdmDriverHandle driver, uint16_t type) {
  Manager* m = EdmManager();
  return m ? m->AbortIo(driver, type) : 0;
}

uint16_t EdmGetExtendedCapabilities(EdmDriverHandle driver, const MEDIA_INFO* media, uint32_t* out) {
  Manager* m = EdmManager();
  if (!m) {
    // The caller gets a defined value, 8, even together with the error.
    if (out) *out = 8;
    return EDM_ERR_BAD_DRIVER;
  }
  return m->GetExtendedCapabilities(driver, media, out);
}

// The driver handle is ignored here and in EdmBufferFree; the manager is given only the size or
// the buffer.
AddrHandle EdmBufferAlloc(EdmDriverHandle, uint32_t size) {
  Manager* m = EdmManager();
  return m ? m->BufferAlloc(size) : 0;
}

uint16_t EdmBufferFree(EdmDriverHandle, AddrHandle buffer) {
  Manager* m = EdmManager();
  return m ? m->BufferFree(buffer) : 0;
}

// Without a manager the result is 0 and the buffer is not written, not even with the default;
// EdmGetConfigValue does hand back its default.
uint32_t EdmGetConfigString(EdmDeviceHandle device, const std::string& key, const std::string& def,
                            char* buffer, uint32_t size) {
  Manager* m = EdmManager();
  return m ? m->GetConfigString(device, key, def, buffer, size) : 0;
}

uint32_t EdmSetConfigString(EdmDeviceHandle device, const std::string& key, const std::string& value) {
  Manager* m = EdmManager();
  return m ? m->SetConfigString(device, key, value) : 0;
}

uint32_t EdmGetConfigValue(EdmDeviceHandle device, const std::string& key, uint32_t def) {
  Manager* m = EdmManager();
  return m ? m->GetConfigValue(device, key, def) : def;
}

uint32_t EdmSetConfigValue(EdmDeviceHandle device, const std::string& key, uint32_t value) {
  Manager* m = EdmManager();
  return m ? m->SetConfigValue(device, key, value) : 0;
}

uint32_t EdmGetProperty(EdmDeviceHandle device, const std::string& name) {
  Manager* m = EdmManager();
  return m ? m->GetPropertyValue(device, name) : 0;
}

uint32_t EdmSetProperty(EdmDeviceHandle device, const std::string& name, uint32_t value) {
  Manager* m = EdmManager();
  return m ? m->SetPropertyValue(device, name, value) : 0;
}

// Returns 1 even when there is no manager to take the routine, so the result does not prove a
// registration.
uint8_t EdmRegisterPnpCallback(EdmPnpCallback routine) {
  if (Manager* m = EdmManager()) m->RegisterPnpCallback(std::move(routine));
  return 1;
}

uint8_t EdmDeviceRefresh(uint32_t type) {
  Manager* m = EdmManager();
  return m && m->DeviceRefresh(type) ? 1 : 0;
}

}  // namespace edm
