// The store of named values that keeps device records and the trace switch across restarts: a
// section per record ("Device.0", "Device.1", ...) and "DEBUG" for the trace switch. On NT it is
// backed by registry keys (registry_store.h); tests use an in-memory store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace edm {

inline constexpr std::string_view kDeviceStoreFile = "tape.ini";
inline constexpr std::string_view kTraceStoreFile = "ddm.ini";

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // The text of `key` in `section`, or `def` when absent or unreadable; at most `size` - 1
  // characters either way (a size of 0 gives an empty text).
  virtual std::string ReadText(std::string_view file, std::string_view section,
                               std::string_view key, std::string_view def, size_t size) = 0;
  // The first 32 bits of the value, or `def` when absent.
  virtual uint32_t ReadNumber(std::string_view file, std::string_view section,
                              std::string_view key, uint32_t def) = 0;
  // True when the store accepted the value.
  virtual bool WriteText(std::string_view file, std::string_view section, std::string_view key,
                         std::string_view text) = 0;
  virtual bool WriteNumber(std::string_view file, std::string_view section, std::string_view key,
                           uint32_t value) = 0;
};

}  // namespace edm
