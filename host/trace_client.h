// The host's trace client: the writers of the trace service's "VDIAG.A" table that the mount
// trace uses. Each does nothing for window 0; the table is looked up on the first write to a
// window, once for the life of the host, and a missing or too old table silences every write.
#pragma once

#include <cstdint>

namespace host {

// A window of that name (0 when the service is absent); the lookup is retried on each open
// until the table is found.
uint32_t DiagOpenWindow(const char* name);
void DiagReleaseWindow(uint32_t window);
void DiagWriteString(uint32_t window, const char* text);
void DiagWriteChar(uint32_t window, uint32_t c);
void DiagWriteDecimal(uint32_t window, int32_t value);

// Host stop: forgets the table and the lookup.
void ResetTraceClient();

}  // namespace host
