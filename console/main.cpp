// oum: the console tool. Runs one command line through the interpreter on the machine that
// QUILLON_MACHINE names (or the default machine): on the running machine when one runs, else on
// a machine it boots in this process and shuts down afterwards, so the machine's state and
// media persist between invocations.
#include <iterator>

#include "platform/machine/programs.h"
#include "platform/win32/version_resource.h"

namespace {

constexpr size_t kOum = platform::win32::DeliverableIndex("oum.exe");
static_assert(kOum < std::size(platform::win32::kDeliverables));
// The program's version resource, kept in its file: VERSION and the installer read it there.
[[gnu::used, gnu::section(".qversion")]] constexpr auto kVersionResource =
    platform::win32::EmbeddedVersionResource<kOum>();

}  // namespace

int main(int argc, char** argv) { return platform::machine::ProgramMain("oum", argc, argv); }
