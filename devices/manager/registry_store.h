// The manager's store on NT: each section is a registry key under
// "\Registry\Machine\System\CurrentControlSet\Control\DDM" (the DDM key itself for an empty
// section name), texts are REG_SZ values and numbers 4-byte REG_BINARY values. The file name
// callers pass is not used.
#pragma once

#include "devices/manager/store.h"

namespace edm {

inline constexpr std::string_view kDdmKeyPath =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DDM";

class RegistryStore : public ConfigStore {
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

}  // namespace edm
