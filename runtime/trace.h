// The client binder of the trace service's table "VDIAG.A" (the service itself is kwdiagv,
// diag/).
#pragma once

#include "diag/interface.h"

namespace runtime {

// The "VDIAG.A" table when it is published with version 3 or later, else null (clients then
// write nothing).
const diag::DiagInterface* BindDiag();

}  // namespace runtime
