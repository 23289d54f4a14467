// The NT driver entry every formatter driver carries: it runs the formatter's start hook (which
// fills and registers its FormatterRecord with the host) inside a system thread context and
// gives the runtime a stop callback; a refused start makes the driver fail to load.
#pragma once

#include <cstdint>

namespace udf {

inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009A;
inline constexpr uint32_t kSystemContextSize = 96;

// The runtime's driver start and stop notification record.
struct DriverNotifyRecord {
  DriverNotifyRecord* link = nullptr;
  void (*stop)() = nullptr;
  void (*start)() = nullptr;
  void (*late_start)() = nullptr;
};

// The runtime services the entry uses: ThreadCreateSystemContext and ThreadDestroySystemContext
// on a 96-byte buffer, and RegisterDriverNotifyInfo. The runtime binding installs them; while
// none is installed the hooks run without a context and no stop callback is registered.
struct DriverRuntime {
  void (*create_system_context)(void* buffer);
  void (*destroy_system_context)(void* buffer);
  void (*register_driver_notify)(DriverNotifyRecord* record);
};
void SetDriverRuntime(const DriverRuntime* runtime);

struct FormatterDriver {
  bool (*startup)();          // fills and registers the FormatterRecord; false when refused
  void (*shutdown)();
  DriverNotifyRecord notify;  // {link 0, the driver's stop callback, no start callbacks}
};

// DriverEntry of a formatter driver: STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when the
// start hook fails (the driver then does not load).
uint32_t FormatterDriverEntry(FormatterDriver* driver);
// The stop callback's work: the shutdown hook inside a system thread context.
void FormatterDriverExit(FormatterDriver* driver);

}  // namespace udf
