// The manager as a Windows 9x VxD ("VDDMD", hydwddm): its control procedure, the Edm functions
// as the named table "EDM VxD API", the store in "tape.ini" and "ddm.ini" through the runtime's
// profile functions, the binding to a driver VxD through its `DriverVxdTable`, and the register
// interface that V86 and 16-bit protected-mode programs call (vxd_register.cpp).
//
// Start: Device_Init (or Sys_Dynamic_Device_Init) binds "RTL 9", publishes "EDM VxD API" and the
// register interface's two callbacks ("EDM V86 API", "EDM PM16 API"), and asks SHELL for an
// application-time call that reads the trace switch and scans. System_Exit (or
// Sys_Dynamic_Device_Exit) closes everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "devices/manager/ddi.h"
#include "devices/manager/edm.h"
#include "devices/manager/manager.h"
#include "devices/manager/vxd_table.h"
#include "platform/vmm/client.h"
#include "platform/vmm/vxd.h"

namespace edm {

inline constexpr const char* kEdmVxdApiName = "EDM VxD API";
inline constexpr const char* kEdmV86ApiName = "EDM V86 API";
inline constexpr const char* kEdmPm16ApiName = "EDM PM16 API";

// ---- The driver VxD's table ---------------------------------------------------------------------

// The DriverVxdTable of the driver VxD with that device id: null when the VxD is not loaded,
// answers 0 to its service 0 (version) or has no table (service 1).
const DriverVxdTable* GetDriverVxdTable(uint16_t device_id);

// The driver id of a driver VxD file name ("HYDWCDB.VXD" and the other two), 0 for others.
uint16_t DriverVxdId(std::string_view file_name);

// Binds driver VxDs by file name through their device ids.
class VxdDriverLoader : public DriverLoader {
 public:
  std::unique_ptr<DriverTransport> Load(std::string_view file_name, uint16_t* answer) override;
};

// ---- The store ----------------------------------------------------------------------------------

// "tape.ini" and "ddm.ini" in the Windows directory, through the runtime's profile functions
// ("RTL 9"). Numbers are kept as text: "0x" and upper-case hexadecimal digits above 9.
class IniStore : public ConfigStore {
 public:
  std::string ReadText(std::string_view file, std::string_view section, std::string_view key,
                       std::string_view def, size_t size) override;
  uint32_t ReadNumber(std::string_view file, std::string_view section, std::string_view key,
                      uint32_t def) override;
  bool WriteText(std::string_view file, std::string_view section, std::string_view key,
                 std::string_view text) override;
  bool WriteNumber(std::string_view file, std::string_view section, std::string_view key,
                   uint32_t value) override;
};

// ---- The named table ----------------------------------------------------------------------------

// The completion routine a ring-0 client gives EdmOpenDevice and EdmCloseDevice through the table.
using VxdCompletion = void (*)(uint32_t context, uint32_t status, uint32_t driver);

// "EDM VxD API": 28 entries without a version word; entry n stands at byte offset 4n of the
// 32-bit table. Entries 12, 13, 15 and 16 are empty.
struct EdmVxdApiTable {
  uint32_t (*GetVersion)();                                         // 0
  uint32_t (*ScanDevices)(uint32_t ignored);                        // 4
  uint32_t (*GetNumDevices)();                                      // 8
  uint32_t (*GetDeviceHandle)(uint32_t index);                      // 12
  uint32_t (*FindMatchingDevice)(const DRIVER_CONFIG* config);      // 16
  uint32_t (*GetDeviceConfig)(uint32_t device, DRIVER_CONFIG* out);  // 20
  uint32_t (*SetDeviceConfig)(uint32_t device, const DRIVER_CONFIG* config);  // 24
  uint32_t (*AddDevice)(DRIVER_CONFIG* config, uint32_t flags, uint32_t* out);  // 28
  uint32_t (*RemoveDevice)(uint32_t device);                        // 32
  uint32_t (*OpenDevice)(uint32_t device, VxdCompletion completion, uint32_t context);  // 36
  uint32_t (*CloseDevice)(uint32_t driver, VxdCompletion completion, uint32_t context);  // 40
  void (*ReqIo)(uint32_t driver, AddrHandle ioreq);                 // 44
  void* empty_48;
  void* empty_52;
  uint32_t (*AbortIo)(uint32_t driver, uint32_t type);              // 56
  void* empty_60;
  void* empty_64;
  uint32_t (*GetExtendedCapabilities)(uint32_t driver, const MEDIA_INFO* media, uint32_t* out);  // 68
  AddrHandle (*BufferAlloc)(uint32_t driver, uint32_t size);        // 72
  uint32_t (*BufferFree)(uint32_t driver, AddrHandle buffer);       // 76
  uint32_t (*GetConfigString)(uint32_t device, const char* key, const char* def, char* buffer,
                              uint32_t size);                       // 80
  uint32_t (*SetConfigString)(uint32_t device, const char* key, const char* value);  // 84
  uint32_t (*GetConfigValue)(uint32_t device, const char* key, uint32_t def);  // 88
  uint32_t (*SetConfigValue)(uint32_t device, const char* key, uint32_t value);  // 92
  uint32_t (*GetProperty)(uint32_t device, const char* name);       // 96
  uint32_t (*SetProperty)(uint32_t device, const char* name, uint32_t value);  // 100
  uint32_t (*RegisterPnpCallback)(void (*routine)(int phase));      // 104
  uint32_t (*DeviceRefresh)(uint32_t type);                         // 108
};
static_assert(sizeof(EdmVxdApiTable) == 28 * sizeof(void*));
static_assert(offsetof(EdmVxdApiTable, AbortIo) == 14 * sizeof(void*));
static_assert(offsetof(EdmVxdApiTable, GetExtendedCapabilities) == 17 * sizeof(void*));
static_assert(offsetof(EdmVxdApiTable, DeviceRefresh) == 27 * sizeof(void*));

const EdmVxdApiTable& GetEdmVxdApiTable();

// ---- The VxD ------------------------------------------------------------------------------------

// The device descriptor block of "VDDMD" (version 1.0, init order 0x80000014).
const platform::vmm::Ddb& HydwddmDdb();
// The manager this VxD runs while it is initialised (null otherwise).
Manager* HydwddmManager();

// ---- The register interface ---------------------------------------------------------------------

// The dispatcher behind both callbacks: the function number in AX, the arguments in EBX, ECX, EDX,
// ESI and EDI, 16:16 pointers mapped through the calling VM.
void RegisterInterfaceCall(platform::vmm::VmHandle vm, platform::vmm::ClientRegs& regs);
// Selector pairs of a driver's buffer map (tests).
size_t RegisterBufferCount(uint32_t driver);
// Selectors that name memory about to go: every selector of the trace ring (the ring is freed),
// the selectors of a driver context's buffers (the context goes), the selector of one buffer
// (freed through the table).
void ReleaseRingSelectors();
void ReleaseContextSelectors(EDM_DRIVER& driver);
void ReleaseBufferSelector(uint32_t driver, AddrHandle buffer);

}  // namespace edm
