// The Windows 9x system start and end.
#include "frontends/win9x/system.h"

#include <atomic>
#include <filesystem>

#include "devices/driver/vxd_driver.h"
#include "devices/manager/vxd_manager.h"
#include "diag/kwdiagv_vxd.h"
#include "frontends/win9x/vynwdres.h"
#include "frontends/win9x/vynwifs.h"
#include "platform/vmm/ifsmgr.h"
#include "platform/vmm/vmm.h"
#include "runtime/notify.h"
#include "runtime/vxd.h"

namespace win9x {

namespace vmm = platform::vmm;

namespace {
std::atomic<bool> g_running{false};
}  // namespace

std::unique_ptr<Win9xSystem> Win9xSystem::Boot(const Win9xBootOptions& options, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Win9xSystem> {
    if (error != nullptr) *error = why;
    return nullptr;
  };
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(options.root) / "C" / "WINDOWS", ec);
  if (ec) return fail("cannot make the Windows folder under " + options.root + ": " + ec.message());
  if (g_running.exchange(true)) return fail("a Windows 9x system is already running");
  std::unique_ptr<Win9xSystem> s(new Win9xSystem);
  vmm::SetFileRoot(options.root);
  vmm::SetConfigDirectory("C:\\WINDOWS");
  runtime::SetOsTypeAndVersion(runtime::kOsWin9x, 0, 0);
  std::vector<devices::TargetTransport::Unit> units;
  for (const Win9xDrive& d : options.drives) units.push_back({d.target, d.target_id, d.letter});
  s->transport_ = std::make_unique<devices::TargetTransport>(std::move(units));
  devices::SetHydwcdbBinding(s->transport_.get(), &s->registry_, options.sleep);
  std::vector<const vmm::Ddb*> vxds = {&runtime::NameServiceDdb(), &runtime::RuntimeDdb(),
                                       &diag::KwdiagvDdb(),        &devices::HydwcdbDdb(),
                                       &edm::HydwddmDdb(),         &VynwdresDdb()};
  vxds.insert(vxds.end(), options.extra_vxds.begin(), options.extra_vxds.end());
  s->down_ = false;
  s->booted_ = vmm::BootStaticVxds(vxds);
  if (options.file_system && vmm::LoadDynamicVxd(&VynwifsDdb())) {
    VynwifsDdb().control(vmm::kKernel32Initialized, nullptr, nullptr);
    s->booted_.push_back(vmm::DdbName(VynwifsDdb()));
  }
  vmm::RunAppyTimeCallbacks();
  return s;
}

Win9xSystem::~Win9xSystem() { Shutdown(); }

void Win9xSystem::Shutdown() {
  if (down_) return;
  down_ = true;
  vmm::ShutdownVxds();
  vmm::ifs::Reset();
  ResetVynwifs();
  runtime::ResetDriverNotify();
  devices::SetHydwcdbBinding(nullptr, nullptr);
  g_running = false;
}

}  // namespace win9x
