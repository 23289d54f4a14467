// Publishing and binding the trace service's table.
#include "runtime/trace.h"

#include "runtime/names.h"
#include "runtime/strings.h"

namespace runtime {

namespace diag = platform::diag;

bool StartTraceService() {
  if (GetSystemProperty(diag::kDiagTableName) != 0) return false;
  diag::SetFormatter(&vsprintf);
  diag::StartService();
  if (!PublishTable(diag::kDiagTableName, const_cast<diag::DiagInterface*>(&diag::GetDiagInterface()),
                    sizeof(diag::DiagInterface))) {
    diag::StopService();
    return false;
  }
  return true;
}

void StopTraceService() {
  WithdrawTable(diag::kDiagTableName);
  diag::StopService();
}

const diag::DiagInterface* BindDiag() {
  const auto* t = FindTable<const diag::DiagInterface>(diag::kDiagTableName);
  return (t != nullptr && t->version >= diag::kDiagVersion) ? t : nullptr;
}

}  // namespace runtime
