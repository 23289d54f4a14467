// kwdiagv as a Windows 9x VxD ("KWDIAGV", init order 3, right after the runtime): Device_Init
// starts the trace service (publishing "VDIAG.A"), Sys_Critical_Exit stops it.
#pragma once

#include "platform/vmm/vxd.h"

namespace diag {

const platform::vmm::Ddb& KwdiagvDdb();

}  // namespace diag
