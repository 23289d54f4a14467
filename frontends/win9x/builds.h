// The Windows 9x builds of the formatters and I/O layers: each a VxD of the skeleton family that
// the file system loads from [VxdList] and that registers with the host when the runtime runs
// its start callbacks. vynwpool, the buffer pool's VxD, loads statically and publishes its table
// at Device_Init.
//
//   vynwudfa  the append-only UDF formatter        vynwboio  the block I/O layer
//   vynwudf   the rewritable UDF formatter         vynwopio  the optical I/O layer
//   vynwcofs  the compression formatter            vynwdrct  the direct formatter
//   vynwdofs  the backup formatter (the tape group)
#pragma once

#include <vector>

#include "platform/vmm/vxd.h"

namespace win9x {

const platform::vmm::Ddb& VynwudfaDdb();
const platform::vmm::Ddb& VynwudfDdb();
const platform::vmm::Ddb& VynwcofsDdb();
const platform::vmm::Ddb& VynwdrctDdb();
const platform::vmm::Ddb& VynwdofsDdb();
const platform::vmm::Ddb& VynwboioDdb();
const platform::vmm::Ddb& VynwopioDdb();
const platform::vmm::Ddb& VynwpoolDdb();

// The product's loadable VxDs: the file each is delivered as ("vynwudfa.vxd") and its
// descriptor block, in the order the installer lists them in [VxdList].
struct ProductVxd {
  const char* file_name;
  const platform::vmm::Ddb* ddb;
};
const std::vector<ProductVxd>& ProductVxds();
// Forgets that the loadable VxDs were initialised (system end: the runtime forgets their notify
// records, and a new system loads them again).
void ResetProductVxds();

}  // namespace win9x
