// Formatter driver entry (see driver_entry.h).
#include "udf/common/driver_entry.h"

#include <atomic>

namespace udf {

namespace {

std::atomic<const DriverRuntime*> g_runtime{nullptr};

// Brackets a stretch of work as a runtime thread.
class SystemContext {
 public:
  SystemContext() : runtime_(g_runtime.load()) {
    if (runtime_ && runtime_->create_system_context) runtime_->create_system_context(buffer_);
  }
  ~SystemContext() {
    if (runtime_ && runtime_->destroy_system_context) runtime_->destroy_system_context(buffer_);
  }
  SystemContext(const SystemContext&) = delete;
  SystemContext& operator=(const SystemContext&) = delete;
  const DriverRuntime* runtime() const { return runtime_; }

 private:
  const DriverRuntime* runtime_;
  alignas(8) uint8_t buffer_[kSystemContextSize] = {};
};

}  // namespace

void SetDriverRuntime(const DriverRuntime* runtime) { g_runtime.store(runtime); }

uint32_t FormatterDriverEntry(FormatterDriver* driver) {
  SystemContext context;
  if (!driver->startup || !driver->startup()) return kStatusInsufficientResources;
  if (context.runtime() && context.runtime()->register_driver_notify)
    context.runtime()->register_driver_notify(&driver->notify);
  return kStatusSuccess;
}

void FormatterDriverExit(FormatterDriver* driver) {
  SystemContext context;
  if (driver->shutdown) driver->shutdown();
}

}  // namespace udf
