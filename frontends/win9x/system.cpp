// The Windows 9x system start and end.
#include "frontends/win9x/system.h"

#include <atomic>
#include <filesystem>

#include "devices/driver/vxd_driver.h"
#include "devices/manager/vxd_manager.h"
#include "diag/kwdiagv_vxd.h"
#include "frontends/win9x/builds.h"
#include "frontends/win9x/drive_monitor.h"
#include "frontends/win9x/vynwdres.h"
#include "frontends/win9x/vynwifs.h"
#include "platform/cdfs/ifs_cdfs.h"
#include "platform/vmm/ifsmgr.h"
#include "platform/vmm/ios.h"
#include "platform/vmm/vmm.h"
#include "runtime/notify.h"
#include "runtime/profile.h"
#include "runtime/vxd.h"

namespace win9x {

namespace vmm = platform::vmm;

namespace {
// Boot sets up process-wide state in a fixed order: OS version, driver binding, IOS and IFSMgr
// hooks, DCBs, static VxDs, then the optional file system and the media poll. Shutdown, which the
// destructor also runs, undoes that state, and g_running admits one system at a time. The poll is
// a timeout that MediaPoll sets again after each check, sharing its period and handle with
// Shutdown under poll_mu_.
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
  // The exchange tests and claims the flag in one step, so two racing boots cannot both pass. It
  // comes after the folder check because that failure return must leave the flag clear.
  if (g_running.exchange(true)) return fail("a Windows 9x system is already running");
  std::unique_ptr<Win9xSystem> s(new Win9xSystem);
  vmm::SetFileRoot(options.root);
  vmm::SetConfigDirectory("C:\\WINDOWS");
  runtime::SetOsTypeAndVersion(runtime::kOsWin9x, 0, 0);
  std::vector<devices::TargetTransport::Unit> units;
  for (const Win9xDrive& d : options.drives) units.push_back({d.target, d.target_id, d.letter});
  s->transport_ = std::make_unique<devices::TargetTransport>(std::move(units));
  // The binding receives raw pointers to members of this system, so Shutdown clears it before they
  // are destroyed.
  devices::SetHydwcdbBinding(s->transport_.get(), &s->registry_, options.sleep);
  std::vector<const vmm::Ddb*> vxds = {&runtime::NameServiceDdb(), &runtime::RuntimeDdb(),
                                       &diag::KwdiagvDdb(),        &devices::HydwcdbDdb(),
                                       &edm::HydwddmDdb(),         &VynwdresDdb()};
  vxds.insert(vxds.end(), options.extra_vxds.begin(), options.extra_vxds.end());
  // The product's loadable VxDs are files VXDLDR knows; the file system's layer registers with
  // IOS when the file system's Kernel32 start asks for it.
  for (const ProductVxd& v : ProductVxds()) vmm::RegisterVxdImage(v.file_name, v.ddb);
  SetIosRegistrar(&IosLayerStart);
  // The system's own CD file system takes the CD volumes no registered file system takes.
  vmm::ifs::SetCdFileSystem(&platform::cdfs::IfsCdMount);
  // IOS's DCBs, one per drive, are there before any VxD loads.
  for (const Win9xDrive& d : options.drives) s->dcbs_.push_back(vmm::ios::IosAddDcb(d.target, d.letter));
  // down_ starts true, which makes Shutdown a no-op until this point; from here on it has state to
  // undo.
  s->down_ = false;
  s->booted_ = vmm::BootStaticVxds(vxds);
  if (options.file_system && vmm::LoadDynamicVxd(&VynwifsDdb())) {
    VynwifsDdb().control(vmm::kKernel32Initialized, nullptr, nullptr);
    s->booted_.push_back(vmm::DdbName(VynwifsDdb()));
  }
  vmm::RunAppyTimeCallbacks();
  if (options.media_poll_ms != 0) {
    // Held while the timeout is set, so a callback on another thread cannot store a newer handle
    // before this one is written.
    std::lock_guard g(s->poll_mu_);
    s->poll_ms_ = options.media_poll_ms;
    s->poll_timeout_ = vmm::SetGlobalTimeout(s->poll_ms_, &Win9xSystem::MediaPoll, s.get());
  }
  return s;
}

void Win9xSystem::MediaPoll(void* self) {
  auto* s = static_cast<Win9xSystem*>(self);
  {
    std::lock_guard g(s->poll_mu_);
    if (s->poll_ms_ == 0) return;
  }
  vmm::ios::IosPollMedia();
  // The lock was released during the media check, so the period is tested again: a Shutdown in
  // between has set it to 0, and the poll must not be rearmed.
  std::lock_guard g(s->poll_mu_);
  if (s->poll_ms_ != 0) s->poll_timeout_ = vmm::SetGlobalTimeout(s->poll_ms_, &Win9xSystem::MediaPoll, s);
}

Win9xSystem::~Win9xSystem() { Shutdown(); }

void Win9xSystem::Shutdown() {
  if (down_) return;
  down_ = true;
  uint32_t poll;
  {
    std::lock_guard g(poll_mu_);
    // Zeroing the period before cancelling stops a callback already under way from setting a new
    // timeout.
    poll_ms_ = 0;
    poll = poll_timeout_;
  }
  if (poll != 0) vmm::CancelGlobalTimeout(poll);
  vmm::ShutdownVxds();
  vmm::ios::IosReset();
  ResetIosLayer();
  ResetProductVxds();
  SetIosRegistrar(nullptr);
  vmm::ForgetVxdImages();
  vmm::ifs::Reset();
  platform::cdfs::ResetIfsCdfs();
  ResetVynwifs();
  runtime::ResetDriverNotify();
  runtime::ClearProfileCache();  // the next system reads its INI files afresh
  devices::SetHydwcdbBinding(nullptr, nullptr);
  // Cleared last, so a new Boot cannot start while the shared state is still being reset.
  g_running = false;
}

}  // namespace win9x
