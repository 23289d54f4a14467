// A client's trace window over the "VDIAG.A" table.
#include "diag/interface.h"

namespace diag {

TraceWindow::TraceWindow(const DiagInterface* table, const char* name) {
  // Returning early leaves table_ null and window_ 0, so Write and the destructor do nothing and a
  // client needs no check of its own when the service is absent or too old.
  if (table == nullptr || table->version < kDiagVersion) return;
  table_ = table;
  window_ = table->OpenWindow(name);
}

TraceWindow::~TraceWindow() {
  if (table_ != nullptr && window_ != 0) table_->ReleaseWindow(window_);
}

void TraceWindow::Write(const std::string& text) const {
  if (table_ != nullptr && window_ != 0) table_->WriteString(window_, text.c_str());
}

void TraceWindow::Line(const std::string& text) const { Write(text + "\n"); }

}  // namespace diag
