// The name service's store and its three faces.
#include "runtime/names.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "platform/core/bytes.h"
#include "platform/vmm/vmm.h"

namespace runtime {

namespace vmm = platform::vmm;

namespace {

// Keeps named 32-bit values in one process-wide list and lets components, register callers and
// device-control callers read and write it. Writes from all three meet in Set, which tells user
// requests from component ones, and reads meet in NameServiceGet. The store answers only between
// NameServiceLoad and NameServiceUnload, and its mutex covers both the loaded flag and the list.
// On top of this, the table functions store address handles as values, so 0 serves as the mark for
// nothing published.
struct Node {
  std::string name;
  uint32_t value;
  bool from_user;  // published by a request from user mode
};

// mu guards both other members. loaded is separate from the list because an absent service must
// refuse writes, while an empty one accepts them.
struct Store {
  std::mutex mu;
  bool loaded = false;
  std::deque<Node> nodes;  // newest first
};

// The store is created on the first call and never deleted, so no destructor can take it away from
// calls made late in process exit.
Store& TheStore() {
  static Store* s = new Store;
  return *s;
}

// The caller must hold the store's lock, also while it uses the returned node, because an unload
// clears the list. Lengths are compared first, so "RTL" does not match "RTL 9".
Node* Find(Store& s, const char* name) {
  size_t len = std::strlen(name);
  for (Node& n : s.nodes)
    if (n.name.size() == len && std::memcmp(n.name.data(), name, len) == 0) return &n;
  return nullptr;
}

// Publishes or replaces; a user-mode request cannot replace what a kernel component published.
int Set(const char* name, uint32_t value, bool from_user) {
  if (name == nullptr) return 0;
  Store& s = TheStore();
  std::lock_guard g(s.mu);
  if (!s.loaded) return 0;
  if (Node* n = Find(s, name)) {
    if (from_user && !n->from_user) return 0;
    n->value = value;
    return 1;
  }
  // The node comes from the VMM heap (name length + 16 bytes); a refusal leaves the store as is.
  void* mem = vmm::HeapAllocate(std::strlen(name) + 16);
  if (mem == nullptr) return 0;
  vmm::HeapFree(mem);
  // The node keeps its own copy of the name, so a name in client memory need not outlive the call.
  s.nodes.push_front(Node{name, value, from_user});
  return 1;
}

// The NUL-terminated text at a 16:16 client pointer, or null when it cannot be mapped.
const char* MapClientName(uint16_t segment, uint16_t offset) {
  // The segment forms the high half: 0x7777:0x1234 becomes handle 0x77771234.
  platform::AddrHandle h = (static_cast<uint32_t>(segment) << 16) | offset;
  size_t len = platform::Addresses().Length(h);
  if (len == 0) return nullptr;
  const char* p = static_cast<const char*>(platform::Addresses().Resolve(h, 0, len));
  // The terminator must lie within the mapped bytes, because Set and Find run strlen on the
  // result.
  if (p == nullptr || std::memchr(p, '\0', len) == nullptr) return nullptr;
  return p;
}

}  // namespace

void NameServiceLoad() {
  Store& s = TheStore();
  std::lock_guard g(s.mu);
  s.loaded = true;
}

void NameServiceUnload() {
  Store& s = TheStore();
  std::lock_guard g(s.mu);
  s.loaded = false;
  s.nodes.clear();
}

uint32_t NameServiceGetVersion() {
  Store& s = TheStore();
  std::lock_guard g(s.mu);
  return s.loaded ? kNameServiceVersion : 0;
}

// A result of 0 can mean an absent service, an unknown name or a stored 0. The null check comes
// first, so a null name gives 2 even when the service is not loaded.
uint32_t NameServiceGet(const char* name) {
  if (name == nullptr) return 2;
  Store& s = TheStore();
  std::lock_guard g(s.mu);
  Node* n = s.loaded ? Find(s, name) : nullptr;
  return n ? n->value : 0;
}

int NameServiceSet(const char* name, uint32_t value) { return Set(name, value, false); }

uint32_t GetSystemProperty(const char* name) {
  if (NameServiceGetVersion() < 1) return 0;
  return NameServiceGet(name);
}

int SetSystemProperty(const char* name, uint32_t value) {
  if (NameServiceGetVersion() < 1) return 0;
  return NameServiceSet(name, value);
}

uint32_t NameServiceRegisterCall(const ClientRegs& regs) {
  switch (regs.ax) {
    case 0x9100:
      return kNameServiceVersion;
    case 0x9101: {
      const char* name = MapClientName(regs.es, regs.bx);
      if (name == nullptr) return 0;
      // DX is the high word of the value: DX = 1 and CX = 2 store 0x10002. The request counts as
      // user mode.
      return static_cast<uint32_t>(
          Set(name, (static_cast<uint32_t>(regs.dx) << 16) | regs.cx, true));
    }
    case 0x9102: {
      const char* name = MapClientName(regs.es, regs.bx);
      return name ? NameServiceGet(name) : 0;
    }
    default:
      return 0;
  }
}

uint32_t NameServiceDeviceIoControl(uint32_t code, const void* in, uint32_t in_size, void* out,
                                    uint32_t out_size) {
  auto name_in = [&](uint32_t offset) -> const char* {
    // This test must precede the subtraction below, which would wrap around for an input shorter
    // than the offset.
    if (in == nullptr || in_size <= offset) return nullptr;
    const char* p = static_cast<const char*>(in) + offset;
    return std::memchr(p, '\0', in_size - offset) ? p : nullptr;
  };
  switch (code) {
    case kIoctlNameVersion:
    case 0x9100:
      if (out == nullptr || out_size < 2) return 0;
      platform::Put16(out, 0, static_cast<uint16_t>(kNameServiceVersion));
      return 2;
    case kIoctlNameSet:
    case 0x9101: {
      // The input is the value in bytes 0 to 3 followed by the name. The size test also covers the
      // read of the value further down.
      const char* name = in_size >= 9 ? name_in(4) : nullptr;
      if (name == nullptr || out == nullptr || out_size < 2) return 0;
      int r = Set(name, platform::Get32(in, 0), true);
      // A refused write still returns 2 bytes; the caller learns of the refusal from the word
      // being 0.
      platform::Put16(out, 0, static_cast<uint16_t>(r));
      return 2;
    }
    case kIoctlNameGet:
    case 0x9102: {
      const char* name = name_in(0);
      if (name == nullptr || out == nullptr || out_size < 4) return 0;
      platform::Put32(out, 0, NameServiceGet(name));
      return 4;
    }
    default:
      return 0;
  }
}

// The handle must exist before it can be stored, so registration comes first and is undone when
// the store refuses. With the service absent, the lookup gives 0, the table is registered, the
// store fails and the handle is released again.
bool PublishTable(const char* name, void* table, size_t size) {
  if (name == nullptr || table == nullptr || GetSystemProperty(name) != 0) return false;
  platform::AddrHandle h = platform::Addresses().Register(table, size);
  if (h == 0) return false;
  if (!SetSystemProperty(name, h)) {
    platform::Addresses().Unregister(h);
    return false;
  }
  return true;
}

void WithdrawTable(const char* name) {
  uint32_t h = GetSystemProperty(name);
  if (h == 0) return;
  platform::Addresses().Unregister(h);
  // Storing 0 keeps the node but makes the name count as unpublished, so PublishTable accepts it
  // again.
  SetSystemProperty(name, 0);
}

void* FindTable(const char* name, size_t size) {
  uint32_t h = GetSystemProperty(name);
  if (h == 0) return nullptr;
  // Resolving with the wanted size rejects a table registered with fewer bytes than the caller is
  // going to use.
  return platform::Addresses().Resolve(h, 0, size);
}

}  // namespace runtime
