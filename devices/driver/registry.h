// The driver's view of the registry: binary values under keys below the driver's root
// "\Registry\Machine\System\CurrentControlSet\Control\ZEPI". The plug-and-play build reads and
// writes the kernel's registry; tests use the in-memory form.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devices {

inline constexpr const char* kZepiRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ZEPI";

class DriverRegistry {
 public:
  virtual ~DriverRegistry() = default;
  // Keys are full names ("\Registry\Machine\...").
  virtual bool KeyExists(const std::string& key) = 0;
  virtual bool CreateKey(const std::string& key) = 0;
  virtual std::optional<std::vector<uint8_t>> ReadValue(const std::string& key, const std::string& name) = 0;
  virtual bool WriteValue(const std::string& key, const std::string& name, const std::vector<uint8_t>& v) = 0;
};

class MemoryRegistry final : public DriverRegistry {
 public:
  bool KeyExists(const std::string& key) override;
  bool CreateKey(const std::string& key) override;
  std::optional<std::vector<uint8_t>> ReadValue(const std::string& key, const std::string& name) override;
  bool WriteValue(const std::string& key, const std::string& name, const std::vector<uint8_t>& v) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::vector<uint8_t>>> keys_;
};

// The per-device key name: "DEV\" with the vendor in 8, the product in 16 and the revision in 4
// characters, blanks as underscores and letters in upper case. Only printable characters other
// than the backslash reach the name (others become underscores), and each field is cut to its
// width, so a drive's identity can never name another key.
std::string DeviceKeyName(const std::string& vendor, const std::string& product, const std::string& revision);

}  // namespace devices
