// The record of kernel faults.
#include "platform/nt/status.h"

#include <cstdio>
#include <mutex>

namespace platform::nt {

namespace {
// Faults gather in one process-wide list under this mutex: reporting appends, reading copies the
// list out and clearing empties it.
std::mutex g_faults_mu;
// Built on first use, so a report made during static initialisation finds it ready.
std::vector<std::string>& Faults() {
  static std::vector<std::string> faults;
  return faults;
}
}  // namespace

void ReportKernelFault(const std::string& what) {
  std::fprintf(stderr, "kernel fault: %s\n", what.c_str());
  std::lock_guard g(g_faults_mu);
  Faults().push_back(what);
}

std::vector<std::string> KernelFaults() {
  std::lock_guard g(g_faults_mu);
  return Faults();
}

void ClearKernelFaults() {
  std::lock_guard g(g_faults_mu);
  Faults().clear();
}

}  // namespace platform::nt
