// The Windows 9x builds of the formatters and I/O layers on a booted system: they load while the
// file system starts, register when the runtime runs its start callbacks, the optical
// layer attaches the emulated drive, and once the drive monitor reports the disc mounted a UDF
// formatter mounts it; while it is mounted the system may not spin the drive down, and the disc
// taken out unmounts it.
#include "frontends/win9x/builds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frontends/win9x/drive_monitor.h"
#include "frontends/win9x/host_services.h"
#include "frontends/win9x/system.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/host_state.h"
#include "host/registry.h"
#include "host/rt.h"
#include "host/status_bits.h"
#include "host/asyncop.h"
#include "host/control/protocol.h"
#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/storage/open_drive.h"
#include "platform/storage/optical_drive.h"
#include "platform/vmm/ios.h"
#include "runtime/notify.h"
#include "runtime/profile.h"
#include "runtime/test_support.h"

namespace win9x {
namespace {

namespace vmm = platform::vmm;
namespace ios = platform::vmm::ios;

class Win9xBuildsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
    root_ = (dir / "win9x-builds").string();
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/C/WINDOWS/SYSTEM/OUM");
    // The product's VxDs as the installer leaves them: the files and their [VxdList] entries.
    std::ofstream ini(root_ + "/C/WINDOWS/SYSTEM/OUM/OUM.INI", std::ios::binary);
    ini << "[VxdList]\r\n";
    for (const ProductVxd& v : ProductVxds()) {
      ini << "oum\\" << v.file_name << "=\r\n";
      std::ofstream(root_ + "/C/WINDOWS/SYSTEM/OUM/" + v.file_name) << "vxd";
    }
    const std::string image = root_ + "/x.img";
    const std::string command = "mkudffs --media-type=cdrw --udfrev=1.50 --label=NINETY --new-file " + image +
                                " 8192 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot run mkudffs";
    platform::DriveConfig drive;
    drive.letter = 'X';
    drive.kind = "cdrw";
    drive.image = image;
    opened_ = platform::storage::OpenDrive(drive);
    ASSERT_TRUE(opened_) << opened_.error;
  }
  void TearDown() override {
    if (system_) system_->Shutdown();
    runtime::ClearProfileCache();
  }
  // Waits until `done` holds for the drive record, letting the virtual time run on to the next
  // deadline whenever the drive's threads wait on it.
  bool Settled(const std::function<bool(host::DriveRecord*)>& done) {
    return runtime::testing::Await([&] {
      {
        host::rt::SystemContext context;
        host::DriveRecord* r = host::FindDriveRecord('X');
        if (r != nullptr && done(r)) return true;
      }
      clock_.AdvanceToNextDeadline();
      return false;
    });
  }
  void Poll() {
    ios::IosPollMedia();
    runtime::testing::Await([] { return MonitorSettled('X'); });
  }

  platform::VirtualClock clock_;
  platform::ScopedClock use_{clock_};
  std::string root_;
  platform::storage::OpenedDrive opened_;
  std::unique_ptr<Win9xSystem> system_;
};

TEST_F(Win9xBuildsTest, TheBuildsLoadFromTheListRegisterAtRuntimeStartAndAFormatterMountsTheDisc) {
  Win9xBootOptions options;
  options.root = root_;
  options.drives = {{opened_.target.get(), 2, 'X'}};
  options.extra_vxds = {&VynwpoolDdb()};
  options.file_system = true;
  options.sleep = [this](uint32_t ms) { clock_.Advance(ms); };
  std::string error;
  system_ = Win9xSystem::Boot(options, &error);
  ASSERT_TRUE(system_) << error;
  // The file system loaded the product's VxDs of [VxdList] and registered its IOS layer.
  const std::vector<std::string> loaded = vmm::LoadedVxds();
  for (const char* name : {"VYNWIFS", "VYNWBOIO", "VYNWCOFS", "VYNWDRCT", "VYNWOPIO", "VYNWUDF", "VYNWUDFA", "VYNWDOFS"})
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), name), loaded.end()) << name;
  EXPECT_FALSE(vmm::LoadDynamicVxd(&VynwudfaDdb()));  // a second copy is refused
  EXPECT_EQ(platform::Get16(DriverRegistrationPacket(), ios::kDrpResult), ios::kDrpRegistered);
  // The runtime ran the start callbacks at application time.
  std::vector<std::string> names;
  {
    host::rt::SystemContext context;
    for (host::FormatterRecord* f = host::FirstFormatter(); f != nullptr; f = f->next) names.push_back(f->name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"boio", "cofs", "directio", "dofs", "opio", "udf", "udfa"}));

  // The optical layer attached the drive; enabled as the controller enables it, it gets its
  // drive monitor.
  ASSERT_TRUE(Settled([](host::DriveRecord*) { return true; }));
  {
    host::rt::SystemContext context;
    const uint32_t op = host::QueueAsyncOp(host::FindDriveRecord('X'), 0, host::control::OP_REENABLE, 0, nullptr,
                                           nullptr, 0, nullptr);
    ASSERT_NE(op, 0u);
    host::ReleaseAsyncOp(op);
  }
  ASSERT_TRUE(Settled([](host::DriveRecord* r) { return r->hold_count == 0 && r->observer != nullptr; }));
  Poll();
  Poll();
  ASSERT_TRUE(Settled([](host::DriveRecord* r) { return r->volume_mounted != 0; }));
  {
    host::rt::SystemContext context;
    host::DriveRecord* r = host::FindDriveRecord('X');
    uint32_t serial = 0;
    char16_t label[32] = {};
    char format[16] = {};
    host::DriveGetMediaInfo(r, &serial, label, 32, format, sizeof format);
    EXPECT_EQ(std::u16string(label), u"NINETY");
  }
  EXPECT_FALSE(ios::IosQueryCdSpindown());

  // The disc ejected: the volume goes, the host hears the drive is empty, and the drive may spin
  // down again.
  {
    host::rt::SystemContext context;
    const uint32_t op = host::QueueAsyncOp(host::FindDriveRecord('X'), 0, host::control::OP_UNMOUNT,
                                           host::control::opf::OPF_EJECT, nullptr, nullptr, 0, nullptr);
    ASSERT_NE(op, 0u);
    host::ReleaseAsyncOp(op);
  }
  ASSERT_TRUE(Settled([](host::DriveRecord* r) { return r->volume_mounted == 0; }));
  auto* drive = static_cast<platform::storage::OpticalDrive*>(opened_.target.get());
  EXPECT_TRUE(drive->Ejected());
  Poll();
  EXPECT_EQ(MonitorFlags('X') & monitor_flags::kMediumPresent, 0u);
  ASSERT_TRUE(Settled([](host::DriveRecord* r) { return !(r->media_word & host::status1::MEDIAPRESENT); }));
  EXPECT_TRUE(ios::IosQueryCdSpindown());
}

}  // namespace
}  // namespace win9x
