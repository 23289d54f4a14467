// The Windows 9x builds of the formatters and I/O layers (see builds.h).
#include "frontends/win9x/builds.h"

#include "devices/manager/edm.h"
#include "devices/manager/vxd_manager.h"
#include "formatters/backup.h"
#include "formatters/compress/mount.h"
#include "formatters/direct.h"
#include "frontends/win9x/glue.h"
#include "io/block_io.h"
#include "io/optical_attach.h"
#include "io/pool_service.h"
#include "udf/append/mount.h"
#include "udf/rewrite/mount.h"

namespace win9x {

namespace vmm = platform::vmm;

namespace {

constexpr uint32_t kLoadableOrder = 0x80000000;
// The pool has an order value of its own, below the one the loadable VxDs share; VMM initialises
// static VxDs in ascending order.
constexpr uint32_t kPoolOrder = 0x16000002;

// These wrappers give the layers' entry points the plain signature that the skeleton records below
// store. A layer without a shutdown wrapper has null in that place.
void UdfaStartup() { udf::append::FormatterStartup(); }
void UdfaShutdown() { udf::append::FormatterShutdown(); }
void UdfStartup() { udf::rewrite::FormatterStartup(); }
void CofsStartup() { cofs::FormatterStartup(); }
void CofsShutdown() { cofs::FormatterShutdown(); }
void DrctStartup() { formatters::DirectFormatterStartup(); }
void DofsStartup() { formatters::BackupFormatterStartup(); }
void BoioStartup() { io::BlockIoStart(); }

// The optical layer finds its drives through the device manager that published "EDM VxD API";
// without that table it attaches none.
bool g_opio_started = false;
// Remembers that the device manager was installed from here, so that OpioShutdown removes only its
// own and leaves one that was already set.
bool g_opio_bound_manager = false;
// On a missing table the function returns with both flags false, which makes the late start and
// the shutdown do nothing.
void OpioStartup() {
  if (BindEdmApi() == nullptr) return;
  if (edm::EdmManager() == nullptr) {
    edm::SetEdmManager(edm::HydwddmManager());
    g_opio_bound_manager = true;
  }
  g_opio_started = io::OpticalIoStartLayer();
}
// Stops the layer before taking away the manager through which it finds its drives. Clearing both
// flags makes a repeated call harmless and lets a later startup begin afresh.
void OpioShutdown() {
  if (g_opio_started) io::OpticalIoStopLayer();
  g_opio_started = false;
  if (g_opio_bound_manager) edm::SetEdmManager(nullptr);
  g_opio_bound_manager = false;
}

// Declared ahead because the definitions form a ring: a record points to its descriptor block, the
// block to its control function, and that function back to the record.
extern SkeletonVxd g_udfa, g_udf, g_cofs, g_drct, g_dofs, g_boio, g_opio;

// Runs the layer's late start inside a system thread context made for this call, and skips it when
// the layer did not start or the runtime cannot be bound.
void OpioLateStart() {
  if (!g_opio_started) return;
  const runtime::RuntimeTable* rtl = BindRuntime();
  if (rtl == nullptr) return;
  // Storage for the context, which lies on this stack frame; the context therefore has to be
  // destroyed before the function returns.
  alignas(16) uint8_t buffer[96];
  runtime::THREAD_CONTEXT* context = rtl->ThreadCreateSystemContext(buffer);
  io::OpticalIoLateStart();
  rtl->ThreadDestroySystemContext(context);
}

// A control procedure is not told which VxD it was called for, so each one has a function that
// names its own record and leaves the work to SkeletonControl.
bool UdfaControl(uint32_t m, vmm::DiocParams* d, uint32_t* r) { return SkeletonControl(g_udfa, m, d, r); }
bool UdfControl(uint32_t m, vmm::DiocParams* d, uint32_t* r) { return SkeletonControl(g_udf, m, d, r); }
bool CofsControl(uint32_t m, vmm::DiocParams* d, uint32_t* r) { return SkeletonControl(g_cofs, m, d, r); }
bool DrctControl(uint32_t m, vmm::DiocParams* d, uint32_t* r) { return SkeletonControl(g_drct, m, d, r); }
bool DofsControl(uint32_t m, vmm::DiocParams* d, uint32_t* r) { return SkeletonControl(g_dofs, m, d, r); }
bool BoioControl(uint32_t m, vmm::DiocParams* d, uint32_t* r) { return SkeletonControl(g_boio, m, d, r); }
bool OpioControl(uint32_t m, vmm::DiocParams* d, uint32_t* r) { return SkeletonControl(g_opio, m, d, r); }

const vmm::Ddb kUdfaDdb = {{'V', 'Y', 'N', 'W', 'U', 'D', 'F', 'A'}, 0, 0, 0, kLoadableOrder, UdfaControl, nullptr, 0, 0};
// The name field holds exactly eight characters with no terminator, so this seven-letter name is
// padded with a blank.
const vmm::Ddb kUdfDdb = {{'V', 'Y', 'N', 'W', 'U', 'D', 'F', ' '}, 0, 0, 0, kLoadableOrder, UdfControl, nullptr, 0, 0};
const vmm::Ddb kCofsDdb = {{'V', 'Y', 'N', 'W', 'C', 'O', 'F', 'S'}, 0, 0, 0, kLoadableOrder, CofsControl, nullptr, 0, 0};
const vmm::Ddb kDrctDdb = {{'V', 'Y', 'N', 'W', 'D', 'R', 'C', 'T'}, 0, 0, 0, kLoadableOrder, DrctControl, nullptr, 0, 0};
const vmm::Ddb kDofsDdb = {{'V', 'Y', 'N', 'W', 'D', 'O', 'F', 'S'}, 0, 0, 0, kLoadableOrder, DofsControl, nullptr, 0, 0};
const vmm::Ddb kBoioDdb = {{'V', 'Y', 'N', 'W', 'B', 'O', 'I', 'O'}, 0, 0, 0, kLoadableOrder, BoioControl, nullptr, 0, 0};
const vmm::Ddb kOpioDdb = {{'V', 'Y', 'N', 'W', 'O', 'P', 'I', 'O'}, 0, 0, 0, kLoadableOrder, OpioControl, nullptr, 0, 0};

// The trampolines are instantiated on the record itself, which lets a plain callback find its VxD.
// In the callback list stop stands before start.
SkeletonVxd g_udfa{"vynwudfa.vxd", &kUdfaDdb, UdfaStartup, UdfaShutdown,
                   {nullptr, StopTrampoline<g_udfa>, StartTrampoline<g_udfa>, nullptr}};
SkeletonVxd g_udf{"vynwudf.vxd", &kUdfDdb, UdfStartup, nullptr,
                  {nullptr, StopTrampoline<g_udf>, StartTrampoline<g_udf>, nullptr}};
SkeletonVxd g_cofs{"vynwcofs.vxd", &kCofsDdb, CofsStartup, CofsShutdown,
                   {nullptr, StopTrampoline<g_cofs>, StartTrampoline<g_cofs>, nullptr}};
SkeletonVxd g_drct{"vynwdrct.vxd", &kDrctDdb, DrctStartup, nullptr,
                   {nullptr, StopTrampoline<g_drct>, StartTrampoline<g_drct>, nullptr}};
SkeletonVxd g_dofs{"vynwdofs.vxd", &kDofsDdb, DofsStartup, nullptr,
                   {nullptr, StopTrampoline<g_dofs>, StartTrampoline<g_dofs>, nullptr}};
SkeletonVxd g_boio{"vynwboio.vxd", &kBoioDdb, BoioStartup, nullptr,
                   {nullptr, StopTrampoline<g_boio>, StartTrampoline<g_boio>, nullptr}};
// The one record with a late start callback; the others leave that place null.
SkeletonVxd g_opio{"vynwopio.vxd", &kOpioDdb, OpioStartup, OpioShutdown,
                   {nullptr, StopTrampoline<g_opio>, StartTrampoline<g_opio>, OpioLateStart}};

// vynwpool: the buffer pool service from Device_Init to the system's end.
bool PoolControl(uint32_t message, vmm::DiocParams*, uint32_t* dioc_result) {
  // Messages not listed are answered with true. Only Device_Init can be answered with false, when
  // the pool service does not start.
  switch (message) {
    case vmm::kDeviceInit:
      return io::PoolServiceStart();
    case vmm::kSysCriticalExit:
      io::PoolServiceStop();
      return true;
    case vmm::kW32DeviceIoControl:
      // A zero result accepts the request, which is also what allows an application to open the
      // VxD.
      if (dioc_result != nullptr) *dioc_result = 0;
      return true;
    default:
      return true;
  }
}
const vmm::Ddb kPoolDdb = {{'V', 'Y', 'N', 'W', 'P', 'O', 'O', 'L'}, 0, 0, 0, kPoolOrder, PoolControl, nullptr, 0, 0};

// Every skeleton record must be listed here, or ResetProductVxds would leave it marked as
// initialised. The pool has no such record.
SkeletonVxd* const kSkeletons[] = {&g_udfa, &g_udf, &g_cofs, &g_drct, &g_dofs, &g_boio, &g_opio};

}  // namespace

// The descriptor blocks are local to this file; these functions are the way to reach them by
// reference.
const vmm::Ddb& VynwudfaDdb() { return kUdfaDdb; }
const vmm::Ddb& VynwudfDdb() { return kUdfDdb; }
const vmm::Ddb& VynwcofsDdb() { return kCofsDdb; }
const vmm::Ddb& VynwdrctDdb() { return kDrctDdb; }
const vmm::Ddb& VynwdofsDdb() { return kDofsDdb; }
const vmm::Ddb& VynwboioDdb() { return kBoioDdb; }
const vmm::Ddb& VynwopioDdb() { return kOpioDdb; }
const vmm::Ddb& VynwpoolDdb() { return kPoolDdb; }

// Built on the first call and shared afterwards. The pool is left out because it is not loaded
// from the list.
const std::vector<ProductVxd>& ProductVxds() {
  static const std::vector<ProductVxd> vxds = {
      {"vynwboio.vxd", &kBoioDdb}, {"vynwcofs.vxd", &kCofsDdb}, {"vynwdrct.vxd", &kDrctDdb},
      {"vynwopio.vxd", &kOpioDdb}, {"vynwudf.vxd", &kUdfDdb},   {"vynwudfa.vxd", &kUdfaDdb},
      {"vynwdofs.vxd", &kDofsDdb},
  };
  return vxds;
}

// Only clears marks and calls no shutdown, so it belongs after the system has ended. The link is
// cleared too, since a record that is registered again must not carry a pointer into the old list.
void ResetProductVxds() {
  for (SkeletonVxd* v : kSkeletons) {
    v->once = false;
    v->host_bound = false;
    v->record.next = nullptr;
  }
}

}  // namespace win9x
