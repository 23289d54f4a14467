// The Edm API: the device driver manager's face to the rest of the system. Clients find the
// devices the manager knows, open one, send it IOREQ records and close it, read and write the
// device's saved settings and in-memory properties, ask for extended capabilities, take buffers
// and have the device list rescanned. Handles are 32-bit values checked on every call; a handle
// whose record has been destroyed is refused.
//
// Requests: a client keeps its IOREQ (all 96 bytes) and its data area registered in
// platform::Addresses() and passes the IOREQ's handle to EdmReqIo. The routine named at IOREQ
// offset 88 is the handle of an IoCompletionRoutine; it is called once, on the manager's
// completion thread of the driver, with the IOREQ handle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "devices/manager/ddi.h"

namespace edm {

using EdmDeviceHandle = uint32_t;
using EdmDriverHandle = uint32_t;

// Completion of EdmOpenDevice and EdmCloseDevice: (context, status byte, driver handle).
using EdmCompletion = std::function<void(uint32_t context, uint8_t status, EdmDriverHandle driver)>;
using EdmPnpCallback = std::function<void(int phase)>;

// Result codes (EDM_ERROR), above the 6-bit range of the driver status.
inline constexpr uint16_t EDM_ERR_BAD_DEVICE = 0x7000;
inline constexpr uint16_t EDM_ERR_BAD_DRIVER = 0x7001;
inline constexpr uint16_t EDM_ERR_DEVICE_EXISTS = 0x7002;
inline constexpr uint16_t EDM_ERR_NO_DRIVER = 0x7003;
inline constexpr uint16_t EDM_ERR_DRIVER_BUSY = 0x7004;
inline constexpr uint16_t EDM_ERR_DEVICE_OPEN = 0x7005;

enum EdmRefresh : uint32_t {
  EDM_REFRESH_QUERY = 0,
  EDM_REFRESH_IF_PENDING = 1,
  EDM_REFRESH_MARK = 2,
  EDM_REFRESH_NOW = 3,
};

// EdmAddDevice flags.
inline constexpr uint32_t EDM_ADD_REQUIRE_DRIVER = 0x1;  // fail when no driver confirms it
inline constexpr uint32_t EDM_ADD_NEW_ONLY = 0x2;        // fail when a matching record exists

inline constexpr uint32_t kEdmVersion = 3;

// A completion routine an IOREQ names by handle at offset 88. Registered while it lives.
class IoCompletionRoutine {
 public:
  explicit IoCompletionRoutine(std::function<void(AddrHandle ioreq)> fn);
  ~IoCompletionRoutine();
  IoCompletionRoutine(const IoCompletionRoutine&) = delete;
  IoCompletionRoutine& operator=(const IoCompletionRoutine&) = delete;
  AddrHandle handle() const { return handle_; }
  void operator()(AddrHandle ioreq) const { fn_(ioreq); }
  // The routine a handle names, or null.
  static const IoCompletionRoutine* Find(AddrHandle handle);

 private:
  std::function<void(AddrHandle)> fn_;
  AddrHandle handle_;
};

class Manager;
// The manager the functions below serve; set by the manager's driver entry (or a test).
void SetEdmManager(Manager* manager);
Manager* EdmManager();

uint32_t EdmGetVersion();
uint32_t EdmScanDevices();
uint32_t EdmGetNumDevices();
EdmDeviceHandle EdmGetDeviceHandle(uint32_t index);
EdmDeviceHandle EdmFindMatchingDevice(const DRIVER_CONFIG* config);
uint16_t EdmGetDeviceConfig(EdmDeviceHandle device, DRIVER_CONFIG* out);
uint16_t EdmSetDeviceConfig(EdmDeviceHandle device, const DRIVER_CONFIG* config);
uint16_t EdmAddDevice(DRIVER_CONFIG* config, uint32_t flags, EdmDeviceHandle* out);
uint16_t EdmRemoveDevice(EdmDeviceHandle device);
uint16_t EdmOpenDevice(EdmDeviceHandle device, EdmCompletion completion, uint32_t context);
uint16_t EdmCloseDevice(EdmDriverHandle driver, EdmCompletion completion, uint32_t context);
void EdmReqIo(EdmDriverHandle driver, AddrHandle ioreq);
uint16_t EdmAbortIo(EdmDriverHandle driver, uint16_t type);
uint16_t EdmGetExtendedCapabilities(EdmDriverHandle driver, const MEDIA_INFO* media, uint32_t* out);
AddrHandle EdmBufferAlloc(EdmDriverHandle driver, uint32_t size);
uint16_t EdmBufferFree(EdmDriverHandle driver, AddrHandle buffer);
uint32_t EdmGetConfigString(EdmDeviceHandle device, const std::string& key, const std::string& def,
                            char* buffer, uint32_t size);
uint32_t EdmSetConfigString(EdmDeviceHandle device, const std::string& key, const std::string& value);
uint32_t EdmGetConfigValue(EdmDeviceHandle device, const std::string& key, uint32_t def);
uint32_t EdmSetConfigValue(EdmDeviceHandle device, const std::string& key, uint32_t value);
uint32_t EdmGetProperty(EdmDeviceHandle device, const std::string& name);
uint32_t EdmSetProperty(EdmDeviceHandle device, const std::string& name, uint32_t value);
uint8_t EdmRegisterPnpCallback(EdmPnpCallback routine);
uint8_t EdmDeviceRefresh(uint32_t type);

}  // namespace edm
