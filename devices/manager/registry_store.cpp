// Store sections as registry keys.
#include "devices/manager/registry_store.h"

#include "platform/nt/registry.h"

namespace edm {
namespace {

namespace nt = platform::nt;

// Bytes a value query answer holds: a 12-byte head and the data.
constexpr size_t kQueryAnswerSize = 512;
// Leaves 500 bytes for data: 250 two-byte characters make 500 + 12 = 512 and fit, 251 make 514 and
// do not.
constexpr size_t kQueryHeadSize = 12;
constexpr size_t kMaxTextLength = 255;

// "Device.0" gives the DDM path plus "\Device.0"; an empty section adds no backslash, so the path
// names the DDM key itself.
std::string KeyPath(std::string_view section) {
  std::string path(kDdmKeyPath);
  if (!section.empty()) {
    path += '\\';
    path += section;
  }
  return path;
}

// A missing key and a missing value both give false, so the readers fall back to their default in
// either case.
bool Query(std::string_view section, std::string_view key, nt::RegValue* value) {
  nt::HANDLE h = nullptr;
  if (!nt::NT_SUCCESS(nt::ZwOpenKey(&h, KeyPath(section)))) return false;
  const bool ok = nt::NT_SUCCESS(nt::ZwQueryValueKey(h, key, value));
  nt::ZwClose(h);
  return ok;
}

// ZwCreateKey opens the key if it exists and makes it otherwise, so the first write to a section
// creates it.
bool Set(std::string_view section, std::string_view key, uint32_t type, const void* data,
         uint32_t size) {
  nt::HANDLE h = nullptr;
  if (!nt::NT_SUCCESS(nt::ZwCreateKey(&h, KeyPath(section)))) return false;
  const bool ok = nt::NT_SUCCESS(nt::ZwSetValueKey(h, key, type, data, size));
  nt::ZwClose(h);
  return ok;
}

std::string Truncate(std::string_view text, size_t size) {
  // Without this test, size - 1 would wrap to the largest value and the whole text would be kept.
  if (size == 0) return std::string();
  return std::string(text.substr(0, size - 1));
}

}  // namespace

// A value that is not a string or is too large for the query answer counts as absent. The default
// is cut to the size as well.
std::string RegistryStore::ReadText(std::string_view, std::string_view section,
                                    std::string_view key, std::string_view def, size_t size) {
  nt::RegValue v;
  if (!Query(section, key, &v) || v.data.size() + kQueryHeadSize > kQueryAnswerSize ||
      (v.type != nt::REG_SZ && v.type != nt::REG_EXPAND_SZ))
    return Truncate(def, size);
  return Truncate(nt::RegStringText(v.data), size);
}

// Any value type with at least 4 bytes is accepted, and further bytes are ignored.
uint32_t RegistryStore::ReadNumber(std::string_view, std::string_view section,
                                   std::string_view key, uint32_t def) {
  nt::RegValue v;
  if (!Query(section, key, &v) || v.data.size() < 4) return def;
  return static_cast<uint32_t>(v.data[0]) | (static_cast<uint32_t>(v.data[1]) << 8) |
         (static_cast<uint32_t>(v.data[2]) << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
}

bool RegistryStore::WriteText(std::string_view, std::string_view section, std::string_view key,
                              std::string_view text) {
  if (text.size() > kMaxTextLength) return false;
  std::vector<uint8_t> data = nt::RegStringData(text);
  if (data.size() >= 2) data.resize(data.size() - 2);  // without the terminating NUL
  return Set(section, key, nt::REG_SZ, data.data(), static_cast<uint32_t>(data.size()));
}

bool RegistryStore::WriteNumber(std::string_view, std::string_view section, std::string_view key,
                                uint32_t value) {
  // The low byte goes first, as ReadNumber expects: 0x01020304 is stored as 04 03 02 01.
  const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Set(section, key, nt::REG_BINARY, data, sizeof data);
}

}  // namespace edm
