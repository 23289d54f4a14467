// In-memory registry and the per-device key name.
#include "devices/driver/registry.h"

#include <cctype>

namespace devices {

bool MemoryRegistry::KeyExists(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  return keys_.count(key) != 0;
}

// Creating a key that exists keeps its values, because operator[] inserts an empty map only when
// the key is absent.
bool MemoryRegistry::CreateKey(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  keys_[key];
  return true;
}

// A missing key and a missing value both give nullopt. The bytes are copied out while the lock is
// held, so callers never share storage with the map.
std::optional<std::vector<uint8_t>> MemoryRegistry::ReadValue(const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto k = keys_.find(key);
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.find(name);
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

// Writing does not create the key; call CreateKey first or this returns false.
bool MemoryRegistry::WriteValue(const std::string& key, const std::string& name, const std::vector<uint8_t>& v) {
  std::lock_guard<std::mutex> l(mu_);
  auto k = keys_.find(key);
  if (k == keys_.end()) return false;
  k->second[name] = v;
  return true;
}

namespace {
std::string Field(const std::string& s, size_t width, bool right_align) {
  std::string f;
  for (char c : s) {
    if (f.size() == width || c == '\0') break;
    unsigned char u = static_cast<unsigned char>(c);
    // The unsigned value keeps bytes above 0x7F out of toupper, where a negative char would be
    // undefined.
    f.push_back(u < 0x21 || u > 0x7E || c == '\\' ? '_' : static_cast<char>(std::toupper(u)));
  }
  // Cannot underflow, as the loop stops at width. Right-aligned "1.0" in 4 becomes "_1.0".
  std::string pad(width - f.size(), '_');
  return right_align ? pad + f : f + pad;
}
}  // namespace

std::string DeviceKeyName(const std::string& vendor, const std::string& product, const std::string& revision) {
  return "DEV\\" + Field(vendor, 8, false) + Field(product, 16, false) + Field(revision, 4, true);
}

}  // namespace devices
