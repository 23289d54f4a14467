// Formatter driver entry (see driver_entry.h).
#include "udf/common/driver_entry.h"

#include "runtime/thread.h"

namespace udf {

namespace {

// Brackets a stretch of work as a runtime thread.
class SystemContext {
 public:
  // The context lives in buffer_, so this object must stay in scope for as long as the runtime is
  // used.
  SystemContext() : context_(runtime::ThreadCreateSystemContext(&buffer_)) {}
  ~SystemContext() { runtime::ThreadDestroySystemContext(context_); }
  SystemContext(const SystemContext&) = delete;
  SystemContext& operator=(const SystemContext&) = delete;

 private:
  runtime::SystemContextBuffer buffer_;
  runtime::THREAD_CONTEXT* context_;
};

}  // namespace

uint32_t FormatterDriverEntry(FormatterDriver* driver) {
  SystemContext context;
  // A missing start hook counts as a refused start. Returning here leaves notify unregistered, so
  // shutdown is not called for a driver that did not start.
  if (!driver->startup || !driver->startup()) return kStatusInsufficientResources;
  runtime::RegisterDriverNotifyInfo(&driver->notify);
  return kStatusSuccess;
}

void FormatterDriverExit(FormatterDriver* driver) {
  SystemContext context;
  if (driver->shutdown) driver->shutdown();
}

}  // namespace udf
