// Binding the trace service's table.
#include "runtime/trace.h"

#include "runtime/names.h"

namespace runtime {

const diag::DiagInterface* BindDiag() {
  const auto* t = FindTable<const diag::DiagInterface>(diag::kDiagTableName);
  return (t != nullptr && t->version >= diag::kDiagVersion) ? t : nullptr;
}

}  // namespace runtime
