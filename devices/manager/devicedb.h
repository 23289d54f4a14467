// The device database: one record per known device with its configuration, the rules that match
// a fresh configuration against known records, the per-device named properties, the wildcard
// capability table, and the saving of records as store sections "Device.<index>".
//
// Locking: the record list and every record are guarded by the manager's lock (manager.h);
// the functions here expect it held unless they say otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <list>
#include <vector>

#include "devices/manager/ddi.h"
#include "devices/manager/memory.h"
#include "devices/manager/store.h"

namespace edm {

struct EDM_DRIVER;

inline constexpr uint32_t kDeviceMagic = 0x45444D00;

// One named in-memory property of a device.
struct Property {
  std::string name;
  uint32_t value = 0;
};

struct EDM_DEVICE {
  uint32_t compression = 0;    // a QOPENMEDIA asked DISABLE_COMPRESS or found MI_HW_COMPRESS
  uint32_t block_size = 0;     // block size of the medium last opened
  uint32_t open = 0;           // 1 while open through its driver
  uint32_t writable = 0;       // saved as "Writable Device"
  uint32_t media_at_boot = 0;  // saved as "MediaAtBootup"
  DRIVER_CONFIG config;
  uint32_t magic = kDeviceMagic;
  EDM_DRIVER* driver = nullptr;      // never null for a listed record
  std::list<Property> properties;  // newest first
  int32_t index = -1;                // store index, -1 while it has none
  uint32_t handle = 0;               // the handle callers hold
};

// Names compared with blanks trimmed at both ends and a-z folded to upper case.
bool TrimmedNamesEqual(std::string_view a, std::string_view b);

// Pattern match with '*' (any run) and '?' (any one character), honoured in either string, a-z
// folded to upper case; two empty strings match, one empty string matches nothing.
bool WildcardMatch(std::string_view pattern, std::string_view text);

// True when `record` describes the device that `fresh` describes.
bool ConfigMatches(const DRIVER_CONFIG& record, const DRIVER_CONFIG& fresh);
// True when both configs name one place on the bus (adapter, path, target and unit). Two drives
// of one make, model and revision differ only there.
bool SameAddress(const DRIVER_CONFIG& a, const DRIVER_CONFIG& b);

// The capability bits the wildcard table gives a device by its make and model, applied to
// `start`.
uint32_t ApplyCapabilityTable(uint32_t start, std::string_view make, std::string_view model);

// Properties ("DevicePresent", "DriveLetter" and the clients' own).
inline constexpr std::string_view kDevicePresent = "DevicePresent";
inline constexpr std::string_view kDriveLetter = "DriveLetter";
uint32_t GetProperty(const EDM_DEVICE& device, std::string_view name);
// False when the property cannot be made (`memory`, when given, refuses its node).
bool SetProperty(EDM_DEVICE& device, std::string_view name, uint32_t value,
                 MemoryTable* memory = nullptr);
// Drops every property (and its memory entry).
void ClearProperties(EDM_DEVICE& device, MemoryTable* memory);

// Refresh a record from a fresh configuration: the index (unless -1), Tape Card, Max Rate, Port
// Delay and Setting Flags bits 0-3 are taken; the rest of the record's config stays.
void RefreshConfig(EDM_DEVICE& device, const DRIVER_CONFIG& fresh, int32_t index);

// Slot states of a store index.
enum class SlotState { kFreeNeverUsed, kFreeRemoved, kInUse };

std::string SectionName(int32_t index);

class DeviceStoreView {
 public:
  explicit DeviceStoreView(ConfigStore& store) : store_(store) {}

  SlotState Slot(int32_t index);
  // The config read back from an index in use (zeroed first; texts "NOT USED" when absent).
  DRIVER_CONFIG Load(int32_t index);
  // Writes the record's 16 keys, giving it the lowest free index first when it has none or its
  // slot is free. False (and the record's index unchanged) when the store refused a write.
  bool Save(EDM_DEVICE& device);
  // Marks the section free for another record. False when the store refused.
  bool MarkRemoved(int32_t index);

  std::string ReadText(const EDM_DEVICE& d, std::string_view key, std::string_view def, size_t size);
  uint32_t ReadNumber(const EDM_DEVICE& d, std::string_view key, uint32_t def);
  bool WriteText(const EDM_DEVICE& d, std::string_view key, std::string_view text);
  bool WriteNumber(const EDM_DEVICE& d, std::string_view key, uint32_t value);

 private:
  ConfigStore& store_;
};

}  // namespace edm
