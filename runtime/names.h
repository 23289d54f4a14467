// The name service: a store of names, each with one 32-bit value, through which components find
// each other's tables ("RTL 9", "QUARN Services 4", "VDIAG.A" ...). A publisher stores the
// address handle of its table (platform::Addresses()) under a fixed name; a client looks the name
// up, resolves the handle, checks the table's version word and calls its slots.
//
// Three faces: the VxD services (version, get, set) that kernel components call through the
// client stubs GetSystemProperty / SetSystemProperty; the register interface for V86 and 16-bit
// programs; and the Win32 device-control interface. Names compare case-sensitively. A request
// from user mode (register or device-control interface) cannot replace a name that a kernel
// component published. The store has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/handles.h"

namespace runtime {

inline constexpr uint16_t kNameServiceDeviceId = 0x221F;
inline constexpr uint32_t kNameServiceVersion = 2;

// Client stubs (every component): 0 / no effect when the name service is absent.
uint32_t GetSystemProperty(const char* name);
int SetSystemProperty(const char* name, uint32_t value);

// The name service VxD: loaded first at system start, its store lives until it is unloaded.
void NameServiceLoad();
void NameServiceUnload();
// VxD services 0, 1 and 2 of device 0x221F (service 0 answers 0 when the service is absent).
uint32_t NameServiceGetVersion();
uint32_t NameServiceGet(const char* name);  // 2 for a null name
int NameServiceSet(const char* name, uint32_t value);

// Register interface. The name pointer ES:BX is a 16:16 pointer, resolved as an address handle.
struct ClientRegs {
  uint16_t ax, bx, cx, dx, es;
};
// Returns AX in the low and DX in the high word of the result.
uint32_t NameServiceRegisterCall(const ClientRegs& regs);

// Win32 DeviceIoControl: returns the byte count reported to the caller.
inline constexpr uint32_t kIoctlNameVersion = 0x222000;
inline constexpr uint32_t kIoctlNameSet = 0x222004;
inline constexpr uint32_t kIoctlNameGet = 0x222008;
uint32_t NameServiceDeviceIoControl(uint32_t code, const void* in, uint32_t in_size, void* out,
                                    uint32_t out_size);

// Publishes a table: registers [table, table + size) as an address handle and stores it under
// `name`. Returns false when the name is already published or cannot be stored.
bool PublishTable(const char* name, void* table, size_t size);
// Withdraws a table published with PublishTable (the handle stops resolving; the name stays).
void WithdrawTable(const char* name);
// The table published under `name` with at least `size` bytes, or null.
void* FindTable(const char* name, size_t size);
template <class T>
T* FindTable(const char* name) {
  return static_cast<T*>(FindTable(name, sizeof(T)));
}

}  // namespace runtime
