// 32-bit address handles. Records laid out for a 32-bit system keep 32-bit fields where that
// system kept an address (a caller's buffer in a request, a pointer kept in a record). Here such
// a field holds a handle from this table, which maps it to an address and a length and refuses
// unknown or stale handles and ranges that run past the registered length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

using AddrHandle = uint32_t;  // 0 is the null handle

class AddressTable {
 public:
  // Registers [addr, addr + length) and returns its handle (never 0). Returns 0 when full.
  AddrHandle Register(void* addr, size_t length);
  // Forgets a handle; later resolutions of it fail. Returns false for an unknown handle.
  bool Unregister(AddrHandle handle);
  // The address of bytes [offset, offset + length) of the registered range, or nullptr when the
  // handle is unknown or stale or the range does not lie wholly inside the registration.
  void* Resolve(AddrHandle handle, size_t offset, size_t length) const;
  // The registered length, or 0 for an unknown handle.
  size_t Length(AddrHandle handle) const;

 private:
  struct Entry {
    void* addr = nullptr;
    size_t length = 0;
    uint16_t generation = 0;
    bool used = false;
  };
  const Entry* Find(AddrHandle handle) const;

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<uint16_t> free_;
};

// The process-wide table that user-mode and kernel stand-ins share.
AddressTable& Addresses();

// Registers a range for the lifetime of a scope.
class ScopedAddress {
 public:
  ScopedAddress(void* addr, size_t length) : handle_(Addresses().Register(addr, length)) {}
  ~ScopedAddress() {
    if (handle_) Addresses().Unregister(handle_);
  }
  ScopedAddress(const ScopedAddress&) = delete;
  ScopedAddress& operator=(const ScopedAddress&) = delete;
  AddrHandle handle() const { return handle_; }

 private:
  AddrHandle handle_;
};

}  // namespace platform
