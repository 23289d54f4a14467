// The NT driver entry every formatter driver carries: it runs the formatter's start hook (which
// fills and registers its FormatterRecord with the host) inside a system thread context and
// gives the runtime a stop callback; a refused start makes the driver fail to load.
#pragma once

#include <cstdint>

#include "runtime/notify.h"

namespace udf {

inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009A;

struct FormatterDriver {
  bool (*startup)();  // fills and registers the FormatterRecord; false when refused
  void (*shutdown)();
  // {link 0, the driver's stop callback (which calls FormatterDriverExit), no start callbacks}
  runtime::DriverNotifyRecord notify;
};

// DriverEntry of a formatter driver: STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when the
// start hook fails (the driver then does not load and registers no stop callback).
uint32_t FormatterDriverEntry(FormatterDriver* driver);
// The stop callback's work: the shutdown hook inside a system thread context.
void FormatterDriverExit(FormatterDriver* driver);

}  // namespace udf
