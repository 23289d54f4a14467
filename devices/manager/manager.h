// The device driver manager: driver contexts bound to device drivers, the device list, request
// forwarding with one completion thread per driver, scans and rescans, and the functions behind
// the Edm API (edm.h).
//
// Locking. Two locks, taken in this order:
//   config_mu_  serialises the configuration paths (scan, rescan, add, remove, set config,
//               open, close); it is held across synchronous driver requests.
//   mu_         guards the device and driver lists, the handle table, every record's fields and
//               the pending-rescan count; it is never held while calling a driver, waiting for
//               a request or calling a client's routine.
// Completion threads take only mu_. A configuration path must not be entered from a completion
// routine (a rescan asked there is postponed).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devices/manager/ddi.h"
#include "devices/manager/devicedb.h"
#include "devices/manager/edm.h"
#include "devices/manager/memory.h"
#include "devices/manager/store.h"
#include "devices/manager/trace.h"
#include "devices/manager/transport.h"
#include "platform/core/sync.h"

namespace edm {

inline constexpr uint32_t kDriverMagic = 0x444D4445;  // 'EDMD'

// Loads device drivers by file name ("HYDMCDB.SYS", ...). Null with `answer` set when the
// driver cannot be bound.
class DriverLoader {
 public:
  virtual ~DriverLoader() = default;
  virtual std::unique_ptr<DriverTransport> Load(std::string_view file_name, uint16_t* answer) = 0;
};

struct EDM_DRIVER {
  std::unique_ptr<DriverTransport> transport;
  std::unique_ptr<CompletionPump> pump;
  ValidationState trace;
  uint32_t request_count = 0;
  uint32_t magic = kDriverMagic;
  uint32_t id = 0;
  int32_t install_state = 0;  // 1 installed, -1 the last Install failed, 0 not installed
  uint32_t open = 0;
  uint32_t present = 0;
  EDM_DEVICE* open_device = nullptr;
  std::string file_name;
  uint32_t handle = 0;

  // The manager's own QOPENDRIVE / QCLOSEDRIVE; free while its command byte is 0.
  IOREQ internal;
  DRIVE_OPEN_BLOCK open_block;
  AddrHandle internal_handle = 0;
  AddrHandle open_block_handle = 0;
  EdmCompletion internal_completion;  // null for a synchronous open or close
  uint32_t internal_context = 0;

  // The one synchronous request in flight.
  IOREQ sync_request;
  AddrHandle sync_handle = 0;
  bool sync_waiter = false;
  uint16_t sync_status = 0;
  platform::Semaphore sync_sem{0, 200};

  // Buffers the register interface gave its callers (Windows 9x): {buffer, selector} pairs
  // ordered by buffer, each buffer at most once.
  struct ClientBuffer {
    AddrHandle buffer;
    uint32_t selector;
  };
  std::vector<ClientBuffer> client_buffers;
};

// Which system the manager is built for: the NT driver, or the Windows 9x VxD, which binds one
// driver context (the driver VxD on the SCSI ports) and names its drivers "HYDW....VXD".
enum class Build { kNt, kWin9x };

// The driver file name of a driver id ("" when the build has no driver of that id).
std::string DriverFileName(uint32_t id, Build build = Build::kNt);
// The driver id that serves a configuration, 0 for none.
uint32_t DriverIdFor(uint8_t device_type, uint16_t tape_card);

class Manager {
 public:
  Manager(ConfigStore& store, DriverLoader& loader, Build build = Build::kNt);
  ~Manager();  // closes everything

  // Reads the trace switch ("Window" of [DEBUG] in "ddm.ini") and switches the ring on when set.
  void ReadTraceSwitch();
  // Destroys every record and driver context and switches tracing off (rescan, shutdown).
  void CloseEverything();

  uint32_t ScanDevices();
  uint32_t NumDevices();
  EdmDeviceHandle DeviceHandle(uint32_t index);
  EdmDeviceHandle FindMatchingDevice(const DRIVER_CONFIG& config);
  uint16_t GetDeviceConfig(EdmDeviceHandle device, DRIVER_CONFIG* out);
  uint16_t SetDeviceConfig(EdmDeviceHandle device, const DRIVER_CONFIG& config);
  uint16_t AddDevice(DRIVER_CONFIG* config, uint32_t flags, EdmDeviceHandle* out);
  uint16_t RemoveDevice(EdmDeviceHandle device);
  uint16_t OpenDevice(EdmDeviceHandle device, EdmCompletion completion, uint32_t context);
  uint16_t CloseDevice(EdmDriverHandle driver, EdmCompletion completion, uint32_t context);
  void ReqIo(EdmDriverHandle driver, AddrHandle ioreq);
  uint16_t AbortIo(EdmDriverHandle driver, uint16_t type);
  uint16_t GetExtendedCapabilities(EdmDriverHandle driver, const MEDIA_INFO* media, uint32_t* out);
  AddrHandle BufferAlloc(uint32_t size);
  uint16_t BufferFree(AddrHandle buffer);
  uint32_t GetConfigString(EdmDeviceHandle device, const std::string& key, const std::string& def,
                           char* buffer, uint32_t size);
  uint32_t SetConfigString(EdmDeviceHandle device, const std::string& key, const std::string& value);
  uint32_t GetConfigValue(EdmDeviceHandle device, const std::string& key, uint32_t def);
  uint32_t SetConfigValue(EdmDeviceHandle device, const std::string& key, uint32_t value);
  uint32_t GetPropertyValue(EdmDeviceHandle device, const std::string& name);
  uint32_t SetPropertyValue(EdmDeviceHandle device, const std::string& name, uint32_t value);
  void RegisterPnpCallback(EdmPnpCallback routine);
  // The rescan routine with its mode (0 count one pending, 1 rescan and clear the count, 2
  // rescan and keep it). True when done (or counted, for mode 0); false when postponed.
  bool Rescan(int mode);
  bool DeviceRefresh(uint32_t type);

  // Runs fn on the context of a valid driver handle under the manager's lock (fn must not call
  // the manager); false, and fn not run, for a bad handle.
  bool WithDriver(EdmDriverHandle driver, const std::function<void(EDM_DRIVER&)>& fn);
  // Called with each driver context just before it is destroyed (rescan, shutdown).
  void SetContextGoneHook(void (*hook)(EDM_DRIVER&)) { context_gone_ = hook; }

  Tracer& tracer() { return tracer_; }
  MemoryTable& memory() { return memory_; }
  uint32_t pending_rescans();

 private:
  // Handle table: generation << 16 | index + 1.
  enum class Kind : uint8_t { kFree, kDevice, kDriver };
  uint32_t NewHandleLocked(Kind kind, void* object);
  void DropHandleLocked(uint32_t handle);
  EDM_DEVICE* DeviceLocked(EdmDeviceHandle handle);
  EDM_DRIVER* DriverLocked(EdmDriverHandle handle);

  // Driver contexts.
  EDM_DRIVER* MakeContext(uint32_t id);
  void DestroyContext(EDM_DRIVER* d);
  EDM_DRIVER* ContextFor(uint8_t device_type, uint16_t tape_card);
  uint16_t Install(EDM_DRIVER* d, DRIVER_CONFIG& config);
  void UninstallIfInstalled(EDM_DRIVER* d);
  uint16_t OpSetMode(EDM_DRIVER* d, uint8_t mode);
  // Passes a request on (through the validation layer when tracing is on) and counts it.
  void Forward(EDM_DRIVER* d, AddrHandle ioreq);
  // Ends a request without the driver, on its completion thread.
  void CompleteLocally(EDM_DRIVER* d, AddrHandle ioreq, uint8_t status);
  void Deliver(EDM_DRIVER* d, AddrHandle ioreq, bool from_driver);
  uint16_t SyncRequest(EDM_DRIVER* d, AddrHandle ioreq, bool internal);
  uint16_t SyncCommand(EDM_DRIVER* d, uint8_t command, void* data, size_t length, uint16_t count);
  uint8_t DrivePath(EDM_DRIVER* d);
  uint16_t SyncOpen(EDM_DEVICE* device);
  uint16_t SyncClose(EDM_DRIVER* d);
  void PrepareInternal(EDM_DRIVER* d, uint8_t command);

  // Records.
  EDM_DEVICE* MakeRecord(const DRIVER_CONFIG& config, EDM_DRIVER* d, uint32_t present, int32_t index);
  void RefreshRecord(EDM_DEVICE* device, const DRIVER_CONFIG& config, int32_t index, uint32_t present);
  void DestroyRecord(EDM_DEVICE* device);
  // The record that describes the device of `config`: among the matching records not in
  // `taken`, the first at the same bus address, else the first.
  EDM_DEVICE* FindMatchLocked(const DRIVER_CONFIG& config,
                              const std::vector<EDM_DEVICE*>& taken = {});

  Build build_;
  void (*context_gone_)(EDM_DRIVER&) = nullptr;
  ConfigStore& store_;
  DeviceStoreView db_;
  DriverLoader& loader_;
  MemoryTable memory_;
  Tracer tracer_{memory_};

  std::recursive_mutex config_mu_;
  std::mutex mu_;
  std::vector<EDM_DEVICE*> devices_;  // newest first
  std::vector<EDM_DRIVER*> drivers_;  // newest first
  struct Slot {
    Kind kind = Kind::kFree;
    uint16_t generation = 0;
    void* object = nullptr;
  };
  std::vector<Slot> slots_;
  std::vector<void*> buffers_;
  uint32_t pending_ = 0;
  EdmPnpCallback pnp_;
};

}  // namespace edm
