// The register interface of the Windows 9x manager: V86 and 16-bit protected-mode programs far-
// call one of the two callbacks with a function number in AX and the arguments in EBX, ECX, EDX,
// ESI and EDI. Every 16:16 pointer is mapped through the calling VM for the whole length the
// function touches, so a pointer outside the client's memory reaches no function; handles are
// checked by the manager's handle table; a client's routines are reached only through the VMM's
// nested execution, never called as ring-0 code.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/manager/vxd_manager.h"
#include "platform/core/bytes.h"

namespace edm {

namespace vmm = platform::vmm;

namespace {

// The process id under which register clients map the trace ring.
constexpr uint64_t kRegisterClientProcess = 0x9E000001;
// A 16:16 buffer reaches at most one segment.
constexpr uint32_t kMaxClientBuffer = 0x10000;
// Key and name texts are at most this long, terminator included.
constexpr uint32_t kMaxClientText = 256;

std::mutex g_ring_mu;
std::vector<uint32_t> g_ring_selectors;  // selectors handed out for the trace ring

void* Map(vmm::VmHandle vm, uint32_t pointer, uint32_t length) {
  return vmm::MapClientRange(vm, pointer, length);
}

// A NUL-terminated text wholly inside the client's mapping, or nullopt.
std::optional<std::string> ClientText(vmm::VmHandle vm, uint32_t pointer) {
  if (pointer == 0) return std::nullopt;
  for (uint32_t length = 1; length <= kMaxClientText; ++length) {
    auto* p = static_cast<const char*>(Map(vm, pointer, length));
    if (p == nullptr) return std::nullopt;
    if (p[length - 1] == '\0') return std::string(p, length - 1);
  }
  return std::nullopt;
}

// A client routine as a completion: run through the VMM in the client's VM (a VM that has gone
// away is not called). A routine address outside the client's memory is refused up front.
std::optional<EdmCompletion> ClientCompletion(vmm::VmHandle vm, uint32_t routine) {
  if (routine == 0) return EdmCompletion{};
  if (Map(vm, routine, 1) == nullptr) return std::nullopt;
  return EdmCompletion([vm, routine](uint32_t context, uint8_t status, EdmDriverHandle driver) {
    vmm::ClientRegs r;
    r.eax = context;
    r.ebx = status;
    r.ecx = driver;
    vmm::CallClientRoutine(vm, routine, r);
  });
}

void BufferAllocation(Manager* m, vmm::ClientRegs& r) {
  const uint32_t driver = r.ebx, size = r.ecx;
  // The buffer map lives in the driver context: without a valid driver nothing is made.
  if (m == nullptr || size == 0 || size > kMaxClientBuffer ||
      !m->WithDriver(driver, [](EDM_DRIVER&) {})) {
    r.eax = 0;
    return;
  }
  const AddrHandle buffer = EdmBufferAlloc(driver, size);
  r.eax = buffer;
  if (buffer == 0) return;
  void* base = platform::Addresses().Resolve(buffer, 0, size);
  const uint32_t pointer = vmm::AllocGdtSelector(vmm::kClientDataType, base, size - 1);
  r.edx = pointer;
  if (pointer == 0) return;
  bool inserted = false;
  m->WithDriver(driver, [&](EDM_DRIVER& d) {
    auto& map = d.client_buffers;
    auto at = std::lower_bound(map.begin(), map.end(), buffer,
                               [](const EDM_DRIVER::ClientBuffer& b, AddrHandle h) { return b.buffer < h; });
    if (at == map.end() || at->buffer != buffer) {
      const auto index = at - map.begin();
      if (map.size() == map.capacity()) map.reserve(map.size() + 10);  // grows by ten pairs
      map.insert(map.begin() + index, {buffer, pointer});
    }
    inserted = true;
  });
  if (inserted) {
    r.eax = r.edx = pointer;
    return;
  }
  vmm::FreeGdtSelector(pointer);
  EdmBufferFree(driver, buffer);
  r.eax = 0;
}

void BufferRelease(Manager* m, vmm::VmHandle vm, vmm::ClientRegs& r) {
  const uint32_t driver = r.ebx;
  void* p = Map(vm, r.ecx, 1);
  r.eax = 0;
  if (m == nullptr || p == nullptr || vmm::FarOffset(r.ecx) != 0) return;
  // Only a buffer that this driver's map records is freed, with the selector it recorded.
  std::optional<EDM_DRIVER::ClientBuffer> pair;
  m->WithDriver(driver, [&](EDM_DRIVER& d) {
    auto& map = d.client_buffers;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (platform::Addresses().Resolve(it->buffer, 0, 0) != p) continue;
      pair = *it;
      map.erase(it);
      return;
    }
  });
  if (!pair) return;
  r.eax = EdmBufferFree(driver, pair->buffer);
  vmm::FreeGdtSelector(pair->selector);
}

void TraceRing(Manager* m, vmm::ClientRegs& r) {
  switch (r.edx) {
    case 0: {
      const AddrHandle ring = m ? m->tracer().Map(kRegisterClientProcess) : 0;
      r.eax = ring;
      if (ring == 0) return;
      uint8_t* bytes = m->tracer().ring();
      r.edx = bytes == nullptr ? 0 : vmm::AllocGdtSelector(vmm::kClientDataType, bytes, kTraceRingSize - 1);
      if (r.edx != 0) {
        std::lock_guard g(g_ring_mu);
        g_ring_selectors.push_back(r.edx);
      }
      return;
    }
    case 1:
      // Switching off frees the ring, and with it every selector that names it (the hook).
      if (m != nullptr) m->tracer().Unmap(kRegisterClientProcess);
      r.eax = 0;
      return;
    case 2:
      r.eax = 0;
      return;
    default:
      return;
  }
}

}  // namespace

void RegisterInterfaceCall(vmm::VmHandle vm, vmm::ClientRegs& r) {
  Manager* m = HydwddmManager();
  auto text = [&](uint32_t pointer) { return ClientText(vm, pointer).value_or(std::string()); };
  switch (r.ax()) {
    case 0:
      r.eax = EdmGetVersion();
      return;
    case 1:
      EdmScanDevices();
      return;
    case 2:
      r.eax = EdmGetNumDevices();
      return;
    case 3:
      r.eax = EdmGetDeviceHandle(r.ebx);
      return;
    case 4:
      r.eax = EdmFindMatchingDevice(static_cast<const DRIVER_CONFIG*>(Map(vm, r.ebx, kDriverConfigSize)));
      return;
    case 5: {
      auto* out = static_cast<DRIVER_CONFIG*>(Map(vm, r.ecx, kDriverConfigSize));
      r.eax = out == nullptr ? uint32_t{BAD_REQUEST} : EdmGetDeviceConfig(r.ebx, out);
      return;
    }
    case 6:
      r.eax = EdmSetDeviceConfig(r.ebx, static_cast<const DRIVER_CONFIG*>(Map(vm, r.ecx, kDriverConfigSize)));
      return;
    case 7: {
      auto* config = static_cast<DRIVER_CONFIG*>(Map(vm, r.ebx, kDriverConfigSize));
      auto* out = static_cast<uint8_t*>(Map(vm, r.edx, 4));
      uint32_t handle = 0;
      r.eax = EdmAddDevice(config, r.ecx, &handle);
      if (out != nullptr) platform::Put32(out, 0, handle);
      return;
    }
    case 8:
      r.eax = EdmRemoveDevice(r.ebx);
      return;
    case 9:
    case 10: {
      std::optional<EdmCompletion> completion = ClientCompletion(vm, r.ecx);
      if (!completion) {
        r.eax = BAD_REQUEST;
        return;
      }
      r.eax = r.ax() == 9 ? EdmOpenDevice(r.ebx, std::move(*completion), r.edx)
                          : EdmCloseDevice(r.ebx, std::move(*completion), r.edx);
      return;
    }
    case 11:  // requests do not travel through registers
      return;
    case 12:
    case 13:
    case 15:
    case 16:
      r.eax = r.edx = 0;
      return;
    case 14:
      EdmAbortIo(r.ebx, static_cast<uint16_t>(r.ecx));
      return;
    case 17: {
      auto* media = static_cast<const MEDIA_INFO*>(Map(vm, r.ecx, kMediaInfoSize));
      auto* out = static_cast<uint8_t*>(Map(vm, r.edx, 4));
      uint32_t word = 0;
      r.eax = EdmGetExtendedCapabilities(r.ebx, media, &word);
      if (out != nullptr) platform::Put32(out, 0, word);
      return;
    }
    case 18:
      BufferAllocation(m, r);
      return;
    case 19:
      BufferRelease(m, vm, r);
      return;
    case 20: {
      auto* buffer = static_cast<char*>(Map(vm, r.esi, r.edi));
      r.eax = EdmGetConfigString(r.ebx, text(r.ecx), text(r.edx), buffer, buffer ? r.edi : 0);
      return;
    }
    case 21:
      r.eax = EdmSetConfigString(r.ebx, text(r.ecx), text(r.edx));
      return;
    case 22:
      r.eax = EdmGetConfigValue(r.ebx, text(r.ecx), r.edx);
      return;
    case 23:
      r.eax = EdmSetConfigValue(r.ebx, text(r.ecx), r.edx);
      return;
    case 24:
      r.eax = EdmGetProperty(r.ebx, text(r.ecx));
      return;
    case 25:
      r.eax = EdmSetProperty(r.ebx, text(r.ecx), r.edx);
      return;
    case 26:
      TraceRing(m, r);
      return;
    case 27: {
      const uint32_t routine = r.ebx;
      if (Map(vm, routine, 1) == nullptr) {
        r.eax = 0;
        return;
      }
      r.eax = EdmRegisterPnpCallback([vm, routine](int phase) {
        vmm::ClientRegs c;
        c.eax = static_cast<uint32_t>(phase);
        vmm::CallClientRoutine(vm, routine, c);
      });
      return;
    }
    case 28:
      r.eax = EdmDeviceRefresh(r.ebx);
      return;
    default:
      r.eax = r.edx = 0;
      return;
  }
}

void ReleaseRingSelectors() {
  std::vector<uint32_t> selectors;
  {
    std::lock_guard g(g_ring_mu);
    selectors.swap(g_ring_selectors);
  }
  for (uint32_t s : selectors) vmm::FreeGdtSelector(s);
}

void ReleaseContextSelectors(EDM_DRIVER& driver) {
  for (const EDM_DRIVER::ClientBuffer& b : driver.client_buffers) vmm::FreeGdtSelector(b.selector);
  driver.client_buffers.clear();
}

void ReleaseBufferSelector(uint32_t driver, AddrHandle buffer) {
  Manager* m = HydwddmManager();
  if (m == nullptr) return;
  m->WithDriver(driver, [&](EDM_DRIVER& d) {
    auto& map = d.client_buffers;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->buffer != buffer) continue;
      vmm::FreeGdtSelector(it->selector);
      map.erase(it);
      return;
    }
  });
}

size_t RegisterBufferCount(uint32_t driver) {
  Manager* m = HydwddmManager();
  size_t n = 0;
  if (m != nullptr) m->WithDriver(driver, [&](EDM_DRIVER& d) { n = d.client_buffers.size(); });
  return n;
}

}  // namespace edm
