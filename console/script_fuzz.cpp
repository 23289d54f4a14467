// libFuzzer entry of the console's script interpreter: the input is typed at oum's command
// mode (CALL without a script), line by line: %-expansion, words and quotes, labels, GOTO, IF,
// SET, ECHO and the commands, on a machine whose host has no drives. Nothing may crash, and
// every line ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "api/scripted_host.h"
#include "console/console.h"
#include "platform/nt/kernel.h"

namespace {

// Both live until the process ends: the kernel stand-in's own state is gone by the time static
// objects would be destroyed.
api::testing::ScriptedHost* g_host = new api::testing::ScriptedHost;
platform::nt::Kernel* g_kernel = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  g_kernel = platform::nt::Kernel::Start(platform::nt::KernelConfig{}, &error).release();
  api::testing::ScriptedHost::Install(g_host);
  if (!g_kernel ||
      g_kernel->LoadDriver("vynwifs", api::testing::ScriptedHost::DriverEntry) !=
          platform::nt::STATUS_SUCCESS) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  console::ResetInterpreter();
  console::SetStreams(&out, &in);
  std::string words[] = {"oum", "/q", "CALL"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  console::RunProgram(3, argv);
  console::SetStreams(nullptr, nullptr);
  return 0;
}
