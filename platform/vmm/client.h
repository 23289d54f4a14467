// The VMM's view of client code: virtual machines whose programs run in virtual-8086 mode or in
// 16-bit protected mode, their register images, the selectors that give 16:16 pointers a
// meaning, and the callbacks through which such a program far-calls into a VxD. There is no CPU
// here: a client program is test code that fills a register image and far-calls an address;
// what the VMM owns is the records and the contract of the call.
//
//   Address space  A VM owns a client memory of its own. In V86 mode a 16:16 pointer seg:off is
//                  the linear address seg x 16 + off inside it (1 MB + 64 KB - 16). In protected
//                  mode the selector picks a descriptor, of the VM's LDT (table bit set) or of
//                  the system's GDT, with a base and a limit; the offset must lie within the
//                  limit. Nothing outside a mapped range is ever reached.
//   Callbacks      AllocateV86Callback / AllocatePmCallback give a far address; a client's far
//                  call to it runs the callback with the VM and the register image, and the
//                  callback's far return hands the changed image back.
//   Client code    A client program defines routines at far addresses of its own; a VxD reaches
//                  them through CallClientRoutine (the VMM's nested execution), which answers
//                  false when the VM is gone or nothing is defined there.
//
// Locking: one lock guards the VM list, the GDT and every VM's LDT and routines; it is never held
// while a callback or a client routine runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/core/handles.h"

namespace platform::vmm {

struct ClientRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0;
  uint16_t ds = 0, es = 0;
  uint32_t flags = 0;
  // The low 16 bits of EAX.
  uint16_t ax() const { return static_cast<uint16_t>(eax); }
};

enum class ClientMode { kV86, kProtected16 };

using VmHandle = uint32_t;  // 0 is none

// Selector bits.
inline constexpr uint16_t kSelectorTable = 0x4;  // LDT
inline constexpr uint16_t kSelectorRpl = 0x3;
// Descriptor type of client data segments: present, privilege 3, writable data.
inline constexpr uint8_t kClientDataType = 0xF2;

// 16:16 pointers.
inline constexpr uint32_t FarPointer(uint16_t segment, uint16_t offset) {
  return static_cast<uint32_t>(segment) << 16 | offset;
}
inline constexpr uint16_t FarSegment(uint32_t p) { return static_cast<uint16_t>(p >> 16); }
inline constexpr uint16_t FarOffset(uint32_t p) { return static_cast<uint16_t>(p); }

using CallbackProc = void (*)(VmHandle vm, ClientRegs& regs, uintptr_t reference);

// A client VM; creating one registers it, destroying it ends it (callbacks and routines of the
// VM are no longer reachable).
class ClientVm {
 public:
  explicit ClientVm(ClientMode mode);
  ~ClientVm();
  ClientVm(const ClientVm&) = delete;
  ClientVm& operator=(const ClientVm&) = delete;

  VmHandle handle() const { return handle_; }
  ClientMode mode() const { return mode_; }
  uint8_t* memory() { return memory_.data(); }
  size_t memory_size() const { return memory_.size(); }

  // Protected mode: a selector of the VM's LDT over client memory [base, base + limit];
  // 0 when the range is not inside the client memory.
  uint16_t AllocLdtSelector(uint32_t base, uint32_t limit);
  // Places `bytes` in client memory at `linear` (a test fixture's data); false outside it.
  bool Poke(uint32_t linear, const void* bytes, size_t length);
  // Defines client code at a far address: CallClientRoutine(address) runs it.
  void DefineRoutine(uint32_t far_address, std::function<void(ClientRegs&)> routine);
  // The client's far call: runs the callback at that address with this VM and the register
  // image; false (a fault, nothing run) when no callback is there or it serves the other mode.
  bool FarCall(uint32_t far_address, ClientRegs& regs);

 private:
  VmHandle handle_;
  ClientMode mode_;
  std::vector<uint8_t> memory_;
};

// V86 and protected-mode callbacks: the far address a client calls, 0 when none is left.
uint32_t AllocateV86Callback(CallbackProc proc, uintptr_t reference);
uint32_t AllocatePmCallback(CallbackProc proc, uintptr_t reference);
void FreeCallback(uint32_t far_address);
// Failure injection: while set, callbacks cannot be allocated.
void SetCallbacksRefused(bool refused);

// The VM whose callback runs on this thread (0 outside a callback).
VmHandle CurrentVm();

// A new GDT selector with `type`, host base and limit, as a 16:16 pointer selector:0 with
// privilege bits 3; 0 when the GDT is full or the type is not a present descriptor.
uint32_t AllocGdtSelector(uint8_t type, const void* base, uint32_t limit);
// Frees the selector of the pointer's high word; 0 and unknown selectors are ignored.
void FreeGdtSelector(uint32_t pointer);
// Live GDT selectors made with AllocGdtSelector.
size_t GdtSelectorsInUse();
// Test hook: the GDT answers "full" once this many selectors are live.
void SetGdtLimit(size_t selectors);

// Maps bytes [offset, offset + length) of a 16:16 pointer of the VM's client to a host address:
// null for a null pointer, an unknown VM or selector, or a range that is not wholly mapped.
void* MapClientRange(VmHandle vm, uint32_t pointer, uint32_t length);

// The same for the VM whose callback runs on this thread: MapClientPointer of the VxDs.
void* MapClientPointer(uint32_t pointer, uint32_t length = 1);
// A linear offset in the client of the VM whose callback runs on this thread, as the VM's
// memory is seen from the system (its high linear mapping): the host address of bytes
// [offset, offset + length), null outside a callback or past the client's memory.
void* ClientLinearOffset(uint32_t offset, uint32_t length = 1);
// A V86 16:16 value as a linear address: segment x 16 + offset.
inline constexpr uint32_t SegOffsetToLinear(uint32_t p) {
  return static_cast<uint32_t>(FarSegment(p)) * 16 + FarOffset(p);
}

// The VMM's linear-range check of a caller's buffer: true for a count of 0; else true only when
// every byte of [address, address + count) is present. Addresses are the 32-bit handles of
// platform::Addresses(); the whole range must lie in one registration.
bool CheckLinearRange(uint32_t address, uint32_t count);

// Runs client code of the VM defined at `far_address` with `regs`; false when the VM is gone or
// nothing is defined there.
bool CallClientRoutine(VmHandle vm, uint32_t far_address, ClientRegs& regs);

}  // namespace platform::vmm
