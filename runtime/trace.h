// The runtime's side of the trace service: starting the service's stand-in and publishing its
// table as "VDIAG.A" (DiagPrintf formats with the runtime's sprintf), and the client binder.
#pragma once

#include "platform/diag/diag.h"

namespace runtime {

// Starts the trace service and publishes "VDIAG.A"; false when the name is already published.
bool StartTraceService();
// Withdraws "VDIAG.A" and stops the service (its windows go away).
void StopTraceService();
// The "VDIAG.A" table when it is published with version 3 or later, else null (clients then
// write nothing).
const platform::diag::DiagInterface* BindDiag();

}  // namespace runtime
