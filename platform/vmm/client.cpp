// Client VMs, descriptor tables, callbacks and 16:16 pointer mapping.
#include "platform/vmm/client.h"

#include <map>
#include <memory>
#include <mutex>

namespace platform::vmm {

namespace {

// V86 mode reaches 1 MB plus the 64 KB - 16 above it (FFFF:FFFF).
constexpr size_t kV86Memory = 0x10FFF0;
// Protected-mode clients get the same amount of memory for their LDT segments.
constexpr size_t kPmMemory = 0x110000;
constexpr uint16_t kV86CallbackSegment = 0xF800;
// The selector is 0x2B, GDT index 5, which is below kFirstFreeGdtIndex. AllocGdtSelector therefore
// cannot hand it out, and as its descriptor stays unused, MapLocked maps no memory through a
// callback address.
constexpr uint16_t kPmCallbackSelector = 0x0028 | kSelectorRpl;
constexpr size_t kCallbackSlots = 64;
// GDT indices below this belong to the system.
constexpr size_t kFirstFreeGdtIndex = 0x20;
constexpr size_t kGdtEntries = 8192;
constexpr size_t kLdtEntries = 8192;

// One table entry. The base is a host address, so mapping adds the offset to it without further
// translation. The limit is the offset of the last byte, not a size: a 16-byte segment has limit
// 15.
struct Descriptor {
  bool used = false;
  uint8_t type = 0;
  uintptr_t base = 0;
  uint32_t limit = 0;
};

struct Callback {
  CallbackProc proc = nullptr;
  uintptr_t reference = 0;
  ClientMode mode = ClientMode::kV86;
};

// The record of a ClientVm, reached under the lock. The memory pointer leads into the vector that
// ClientVm owns; it is not resized after construction, so the pointer holds until the destructor
// erases this record.
struct Vm {
  ClientMode mode;
  uint8_t* memory;
  size_t memory_size;
  std::vector<Descriptor> ldt;
  std::map<uint32_t, std::shared_ptr<std::function<void(ClientRegs&)>>> routines;
};

struct State {
  std::mutex mu;
  std::map<VmHandle, Vm> vms;
  VmHandle next_vm = 1;
  std::vector<Descriptor> gdt = std::vector<Descriptor>(kFirstFreeGdtIndex);
  size_t gdt_in_use = 0;
  size_t gdt_limit = kGdtEntries;
  std::map<uint32_t, Callback> callbacks;
  bool callbacks_refused = false;
};

State& S() {
  // Allocated once and not deleted, so a ClientVm of static lifetime can still take the lock in
  // its destructor at program exit.
  static State* s = new State;
  return *s;
}

thread_local VmHandle t_current_vm = 0;

bool ClientUsable(const Descriptor& d) {
  // Bit 7 is the present bit and bits 5 and 6 are the privilege level, which must be 3. Type 0xF2
  // passes; 0x92 is present but has privilege 0 and fails.
  return d.used && (d.type & 0x80) != 0 && ((d.type >> 5) & 3) == 3;
}

// Caller holds S().mu.
void* MapLocked(const Vm& vm, uint32_t pointer, uint32_t length) {
  uint16_t segment = FarSegment(pointer);
  uint64_t offset = FarOffset(pointer);
  // An empty range is checked as one byte, so the address returned is itself mapped. The sums
  // below are 64-bit, so a length near 4 GB cannot wrap to a small end.
  uint64_t count = length == 0 ? 1 : length;
  if (vm.mode == ClientMode::kV86) {
    uint64_t linear = static_cast<uint64_t>(segment) * 16 + offset;
    // FFFF:FFFF is 0xFFFF0 + 0xFFFF = 0x10FFEF, the last byte of V86 memory: a count of 1 passes
    // and a count of 2 fails.
    if (linear + count > vm.memory_size) return nullptr;
    return vm.memory + linear;
  }
  size_t index = segment >> 3;
  const Descriptor* d = nullptr;
  if (segment & kSelectorTable) {
    if (index < vm.ldt.size()) d = &vm.ldt[index];
  } else if (index < S().gdt.size()) {
    d = &S().gdt[index];
  }
  if (d == nullptr || !ClientUsable(*d)) return nullptr;
  // The limit is inclusive, hence the - 1: with limit 0x1F, offset 0x10 and count 0x10 end exactly
  // at 0x1F and pass.
  if (offset + count - 1 > d->limit) return nullptr;
  return reinterpret_cast<uint8_t*>(d->base) + offset;
}

uint32_t AllocateCallback(CallbackProc proc, uintptr_t reference, ClientMode mode) {
  std::lock_guard g(S().mu);
  if (S().callbacks_refused || proc == nullptr) return 0;
  for (size_t n = 0; n < kCallbackSlots; ++n) {
    uint32_t address =
        mode == ClientMode::kV86
            ? FarPointer(kV86CallbackSegment, static_cast<uint16_t>(n * 4))
            : FarPointer(kPmCallbackSelector, static_cast<uint16_t>(n * 4));
    // The lowest free slot is taken, so a freed address may be given to the next callback of that
    // mode. The modes use different segments, so both have all 64 slots; slot 3 in V86 mode is
    // F800:000C.
    if (S().callbacks.count(address)) continue;
    S().callbacks[address] = {proc, reference, mode};
    return address;
  }
  return 0;
}

}  // namespace

ClientVm::ClientVm(ClientMode mode)
    : mode_(mode), memory_(mode == ClientMode::kV86 ? kV86Memory : kPmMemory) {
  std::lock_guard g(S().mu);
  handle_ = S().next_vm++;
  // Skips 0 when the counter wraps, because 0 stands for no VM.
  if (S().next_vm == 0) S().next_vm = 1;
  // The LDT starts with one unused entry, so the first selector handed out has index 1: 1 << 3 | 4
  // | 3 = 0x0F.
  S().vms[handle_] = Vm{mode_, memory_.data(), memory_.size(), std::vector<Descriptor>(1), {}};
}

ClientVm::~ClientVm() {
  std::lock_guard g(S().mu);
  S().vms.erase(handle_);
}

uint16_t ClientVm::AllocLdtSelector(uint32_t base, uint32_t limit) {
  if (static_cast<uint64_t>(base) + limit >= memory_.size()) return 0;
  std::lock_guard g(S().mu);
  Vm& vm = S().vms.at(handle_);
  if (vm.ldt.size() >= kLdtEntries) return 0;
  vm.ldt.push_back({true, kClientDataType, reinterpret_cast<uintptr_t>(memory_.data() + base), limit});
  return static_cast<uint16_t>((vm.ldt.size() - 1) << 3 | kSelectorTable | kSelectorRpl);
}

bool ClientVm::Poke(uint32_t linear, const void* bytes, size_t length) {
  if (static_cast<uint64_t>(linear) + length > memory_.size()) return false;
  if (length != 0) std::copy_n(static_cast<const uint8_t*>(bytes), length, memory_.data() + linear);
  return true;
}

void ClientVm::DefineRoutine(uint32_t far_address, std::function<void(ClientRegs&)> routine) {
  std::lock_guard g(S().mu);
  S().vms.at(handle_).routines[far_address] =
      std::make_shared<std::function<void(ClientRegs&)>>(std::move(routine));
}

bool ClientVm::FarCall(uint32_t far_address, ClientRegs& regs) {
  Callback cb;
  {
    std::lock_guard g(S().mu);
    auto it = S().callbacks.find(far_address);
    if (it == S().callbacks.end() || it->second.mode != mode_) return false;
    // The record is copied so that the lock can be released before the call. The callback can then
    // map pointers, or allocate and free callbacks, which take the same non-recursive lock.
    cb = it->second;
  }
  // A callback may run client code that far-calls again, so the previous VM is kept and put back
  // instead of resetting to 0.
  VmHandle outer = t_current_vm;
  t_current_vm = handle_;
  cb.proc(handle_, regs, cb.reference);
  t_current_vm = outer;
  return true;
}

uint32_t AllocateV86Callback(CallbackProc proc, uintptr_t reference) {
  return AllocateCallback(proc, reference, ClientMode::kV86);
}

uint32_t AllocatePmCallback(CallbackProc proc, uintptr_t reference) {
  return AllocateCallback(proc, reference, ClientMode::kProtected16);
}

void FreeCallback(uint32_t far_address) {
  std::lock_guard g(S().mu);
  S().callbacks.erase(far_address);
}

void SetCallbacksRefused(bool refused) {
  std::lock_guard g(S().mu);
  S().callbacks_refused = refused;
}

VmHandle CurrentVm() { return t_current_vm; }

uint32_t AllocGdtSelector(uint8_t type, const void* base, uint32_t limit) {
  if ((type & 0x80) == 0) return 0;
  std::lock_guard g(S().mu);
  // The count is compared, not the index, so a limit set below the live count refuses new
  // selectors and leaves the existing ones working.
  if (S().gdt_in_use >= S().gdt_limit) return 0;
  auto& gdt = S().gdt;
  size_t index = kFirstFreeGdtIndex;
  while (index < gdt.size() && gdt[index].used) ++index;
  if (index >= kGdtEntries) return 0;
  if (index == gdt.size()) gdt.emplace_back();
  gdt[index] = {true, type, reinterpret_cast<uintptr_t>(base), limit};
  ++S().gdt_in_use;
  // The first selector is 0x20 << 3 | 3 = 0x103, returned as 0x01030000.
  return FarPointer(static_cast<uint16_t>(index << 3 | kSelectorRpl), 0);
}

void FreeGdtSelector(uint32_t pointer) {
  uint16_t selector = FarSegment(pointer);
  if (selector == 0 || (selector & kSelectorTable)) return;
  // The shift drops the privilege bits, so the pointer matches its entry whatever they are.
  size_t index = selector >> 3;
  std::lock_guard g(S().mu);
  if (index < kFirstFreeGdtIndex || index >= S().gdt.size() || !S().gdt[index].used) return;
  S().gdt[index] = {};
  --S().gdt_in_use;
}

size_t GdtSelectorsInUse() {
  std::lock_guard g(S().mu);
  return S().gdt_in_use;
}

void SetGdtLimit(size_t selectors) {
  std::lock_guard g(S().mu);
  S().gdt_limit = selectors;
}

void* MapClientRange(VmHandle vm, uint32_t pointer, uint32_t length) {
  if (pointer == 0) return nullptr;
  std::lock_guard g(S().mu);
  auto it = S().vms.find(vm);
  if (it == S().vms.end()) return nullptr;
  return MapLocked(it->second, pointer, length);
}

void* MapClientPointer(uint32_t pointer, uint32_t length) {
  return MapClientRange(CurrentVm(), pointer, length);
}

void* ClientLinearOffset(uint32_t offset, uint32_t length) {
  std::lock_guard g(S().mu);
  // Outside a callback the current VM is 0, which is not a key in the map, so the lookup fails.
  auto it = S().vms.find(CurrentVm());
  if (it == S().vms.end()) return nullptr;
  const uint64_t count = length == 0 ? 1 : length;
  if (offset + count > it->second.memory_size) return nullptr;
  return it->second.memory + offset;
}

bool CheckLinearRange(uint32_t address, uint32_t count) {
  if (count == 0) return true;
  return Addresses().Resolve(address, 0, count) != nullptr;
}

bool CallClientRoutine(VmHandle vm, uint32_t far_address, ClientRegs& regs) {
  std::shared_ptr<std::function<void(ClientRegs&)>> routine;
  {
    std::lock_guard g(S().mu);
    auto it = S().vms.find(vm);
    if (it == S().vms.end()) return false;
    auto r = it->second.routines.find(far_address);
    if (r == it->second.routines.end()) return false;
    // The shared pointer keeps the routine alive if it is redefined, or its VM destroyed, while it
    // runs without the lock.
    routine = r->second;
  }
  (*routine)(regs);
  return true;
}

}  // namespace platform::vmm
