// Fuzz target for the Windows 9x manager's register interface: any register image and any client
// memory, from a V86 or a 16-bit protected-mode client, is answered without reaching memory
// outside the client or the manager's own records. The system (name service, runtime, a driver
// VxD over the test driver with two devices, the manager) is booted once.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devices/manager/fake_driver.h"
#include "devices/manager/vxd_manager.h"
#include "platform/core/bytes.h"
#include "platform/vmm/vmm.h"
#include "runtime/vxd.h"

namespace {

namespace vmm = platform::vmm;
using edm::testing::FakeDevice;
using edm::testing::FakeDriver;

FakeDriver* g_fake = nullptr;

uint32_t FInstall(uint8_t* raw) {
  edm::DRIVER_CONFIG c;
  std::memcpy(c.raw, raw, edm::kDriverConfigSize);
  const uint16_t r = g_fake->Install(c);
  std::memcpy(raw, c.raw, edm::kDriverConfigSize);
  return r;
}
uint32_t FUninstall() {
  g_fake->Uninstall();
  return 0;
}
uint32_t FSetMode(uint32_t mode) { return g_fake->SetMode(static_cast<uint8_t>(mode)); }
uint32_t FReqIO(edm::AddrHandle h) { return g_fake->ReqIO(h) ? 0 : 1; }
uint32_t FAbortIO(uint32_t type) {
  g_fake->AbortIO(static_cast<uint16_t>(type));
  return 0;
}
edm::AddrHandle FGetCompletedIO(uint32_t wait) { return g_fake->DequeueIO(static_cast<uint16_t>(wait)); }
uint32_t FActiveIOCount() { return g_fake->ActiveIOCount(); }

const edm::DriverVxdTable kTable{2,       &FInstall, &FUninstall, &FSetMode,        &FReqIO,
                                 nullptr, &FAbortIO, nullptr,     &FGetCompletedIO, &FActiveIOCount,
                                 nullptr, nullptr,   nullptr};
uintptr_t FVersion(uintptr_t, uintptr_t, uintptr_t) { return 2; }
uintptr_t FTable(uintptr_t, uintptr_t, uintptr_t) { return reinterpret_cast<uintptr_t>(&kTable); }
const vmm::VxdService kServices[] = {&FVersion, &FTable};
const vmm::Ddb kCdb{{'H', 'Y', 'D', 'W', 'C', 'D', 'B', ' '}, edm::kCdbVxdId, 2, 0, 0x80000010,
                    nullptr, kServices, 2, 0};

bool Boot() {
  static FakeDriver fake;
  FakeDevice writer;
  writer.config = edm::testing::OpticalConfig("PLEXTOR ", "DVDR   PX-716A", 1);
  writer.letter = 'E';
  FakeDevice reader;
  reader.config = edm::testing::OpticalConfig("TOSHIBA", "DVD-ROM SD-M1712", 2);
  reader.letter = 'F';
  fake.devices = {writer, reader};
  g_fake = &fake;
  vmm::SetFileRoot("/nonexistent-quillon-fuzz");
  vmm::BootStaticVxds({&runtime::NameServiceDdb(), &runtime::RuntimeDdb(), &kCdb, &edm::HydwddmDdb()});
  vmm::RunAppyTimeCallbacks();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool booted = Boot();
  (void)booted;
  constexpr size_t kHead = 1 + 6 * 4;
  if (size < kHead) return 0;
  const bool v86 = (data[0] & 1) != 0;
  vmm::ClientVm vm(v86 ? vmm::ClientMode::kV86 : vmm::ClientMode::kProtected16);
  const size_t memory = std::min<size_t>(size - kHead, 0x10000);
  vm.Poke(0x20000, data + kHead, memory);
  if (!v86 && memory != 0) vm.AllocLdtSelector(0x20000, static_cast<uint32_t>(memory - 1));
  vmm::ClientRegs r;
  r.eax = platform::Get32(data, 1);
  r.ebx = platform::Get32(data, 5);
  r.ecx = platform::Get32(data, 9);
  r.edx = platform::Get32(data, 13);
  r.esi = platform::Get32(data, 17);
  r.edi = platform::Get32(data, 21);
  // Rescans and configuration changes are the manager's own business: keep to the functions a
  // client reaches without rebuilding the device list, so that each input starts alike.
  const uint16_t ax = r.ax();
  if (ax == 1 || ax == 7 || ax == 8 || ax == 28) return 0;
  edm::RegisterInterfaceCall(vm.handle(), r);
  return 0;
}
