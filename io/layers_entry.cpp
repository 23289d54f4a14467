// Driver entry of the I/O layers (see layers_entry.h).
#include "io/layers_entry.h"

#include "io/block_io.h"
#include "io/optical_attach.h"
#include "io/pool_service.h"
#include "runtime/notify.h"
#include "runtime/thread.h"

namespace io {

namespace {

// Brackets a stretch of work as a runtime thread unless the caller already is one.
class SystemContext {
 public:
  SystemContext()
      : context_(runtime::ThreadActive() == nullptr ? runtime::ThreadCreateSystemContext(&buffer_)
                                                    : nullptr) {}
  ~SystemContext() {
    if (context_ != nullptr) runtime::ThreadDestroySystemContext(context_);
  }
  SystemContext(const SystemContext&) = delete;
  SystemContext& operator=(const SystemContext&) = delete;

 private:
  runtime::SystemContextBuffer buffer_;
  runtime::THREAD_CONTEXT* context_;
};

void LateStart() {
  SystemContext context;
  OpticalIoLateStart();
}

runtime::DriverNotifyRecord g_record = {nullptr, IoLayersDriverExit, nullptr, LateStart};
bool g_loaded = false;
bool g_registered = false;  // the runtime keeps a record for the life of the system

}  // namespace

uint32_t IoLayersDriverEntry() {
  if (g_loaded) return kIoStatusInsufficientResources;
  SystemContext context;
  if (!PoolServiceStart()) return kIoStatusInsufficientResources;
  if (BlockIoStart() == 0) {
    PoolServiceStop();
    return kIoStatusInsufficientResources;
  }
  OpticalIoStartLayer();
  if (!g_registered) runtime::RegisterDriverNotifyInfo(&g_record);
  g_registered = true;
  g_loaded = true;
  return kIoStatusSuccess;
}

void IoLayersDriverExit() {
  if (!g_loaded) return;
  SystemContext context;
  OpticalIoStopLayer();
  PoolServiceStop();
  g_loaded = false;
}

}  // namespace io
