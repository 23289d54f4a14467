// The trace service's VxD.
#include "diag/kwdiagv_vxd.h"

#include "diag/service.h"

namespace diag {

namespace {

bool Control(uint32_t message, platform::vmm::DiocParams*, uint32_t* result) {
  switch (message) {
    case platform::vmm::kDeviceInit:
    case platform::vmm::kSysDynamicDeviceInit:
      // Both init messages answer with the service's own result, so a failed start is reported to
      // the sender and not swallowed.
      return StartTraceService();
    case platform::vmm::kSysCriticalExit:
    case platform::vmm::kSysDynamicDeviceExit:
      StopTraceService();
      return true;
    case platform::vmm::kW32DeviceIoControl:
      // Each request, whatever its code, is answered with 0; its parameters are not looked at.
      if (result != nullptr) *result = 0;
      return true;
    default:
      return true;
  }
}

}  // namespace

const platform::vmm::Ddb& KwdiagvDdb() {
  static const platform::vmm::Ddb ddb{{'K', 'W', 'D', 'I', 'A', 'G', 'V', ' '}, 0, 0, 0, 3,
                                      &Control, nullptr, 0, 0};
  return ddb;
}

}  // namespace diag
