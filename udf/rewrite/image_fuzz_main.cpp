// libFuzzer entry of whole images through the rewritable reader (see image_fuzz.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/host_state.h"
#include "host/rt.h"
#include "io/buffer_pool.h"
#include "udf/rewrite/image_fuzz.h"
#include "udf/rewrite/mount.h"

// Starts the host, the buffer pool and the formatter once per process, aborting if one fails; each
// input then goes through FuzzImage on those same layers, under a system context of its own.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  host::rt::SystemContext context;
  if (!host::InitHostGlobals() || !io::PoolInit({0, 1, nullptr}) ||
      !udf::rewrite::FormatterStartup()) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::rt::SystemContext context;
  udf::rewrite::FuzzImage(data, size);
  return 0;
}
