// The media observer on the kernel stand-in with the CD-ROM class hook and an emulated recorder
// whose class-driver polls pass the hook: what the record is told, what the worker gets queued,
// the commands answered while the host's file system has the volume, and the re-check of the
// device's volume parameter block.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_test_support.h"
#include "host/drive_ops.h"
#include "host/media_observer.h"
#include "host/registry.h"
#include "host/status_bits.h"
#include "host/worker.h"
#include "platform/hook/class_driver.h"
#include "platform/hook/hook.h"
#include "platform/nt/nt.h"
#include "platform/ntfs/volume.h"
#include "platform/storage/optical_drive.h"
#include "runtime/test_support.h"

namespace host {
namespace {

namespace nt = platform::nt;
namespace storage = platform::storage;
using platform::hook::ClassDriverDrive;
using testing::FakeLayer;
using testing::HostTest;
using testing::OpLog;

std::vector<std::string>& SinkLog() {
  static std::vector<std::string> log;
  return log;
}

// The record's own media notifications, logged as they are called.
const MediaSinkOps kLoggingSink = {
    [](DriveRecord* r) {
      SinkLog().push_back("present");
      OnMediaPresent(r);
    },
    [](DriveRecord* r) {
      SinkLog().push_back("mounted");
      OnMediaMounted(r);
    },
    [](DriveRecord* r) {
      SinkLog().push_back("gone");
      OnMediaGone(r);
    },
    [](DriveRecord* r) {
      SinkLog().push_back("recheck");
      OnMediaRecheck(r);
    },
};

// The CD-ROM device of drive E: with its link, and a volume device of some other file system.
nt::DeviceObject* g_cdrom = nullptr;
nt::DeviceObject* g_other_volume = nullptr;

nt::NTSTATUS CdRomEntry(nt::DriverObject* driver, const std::string&) {
  nt::NTSTATUS s = nt::IoCreateDevice(driver, 0, "\\Device\\CdRom0", nt::FILE_DEVICE_CD_ROM,
                                      nt::FILE_REMOVABLE_MEDIA, false, &g_cdrom);
  if (!nt::NT_SUCCESS(s)) return s;
  s = nt::IoCreateDevice(driver, 0, "", nt::FILE_DEVICE_CD_ROM_FILE_SYSTEM, 0, false,
                         &g_other_volume);
  if (!nt::NT_SUCCESS(s)) return s;
  driver->DriverUnload = [](nt::DriverObject* d) {
    nt::IoDeleteSymbolicLink("\\??\\E:");
    while (d->DeviceObject != nullptr) nt::IoDeleteDevice(d->DeviceObject);
  };
  return nt::IoCreateSymbolicLink("\\??\\E:", "\\Device\\CdRom0");
}

std::string TestDir() {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base != nullptr ? base : std::filesystem::temp_directory_path();
  dir /= "host-observer";
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Logs the operations the worker runs; a mount disarms and forgets the automatic mount as the
// real one does.
void LogOperation(DriveRecord* r, int32_t type, uint32_t handle) {
  if (type == OP_MOUNT) {
    r->auto_mount_armed = 0;
    if (handle == r->auto_mount_handle) {
      r->auto_mount_handle = 0;
      AsyncOpRecord* op = GetAsyncOp(handle);
      if (op != nullptr) OpLog::Ops().push_back({op->letter, op->type, op->flags, 0});
      ReleaseAsyncOp(handle);
      FinishAsyncOp(handle, 0);
      return;
    }
  }
  OpLog::Run(r, type, handle);
}

struct Preferences {
  uint32_t notify_eject_request = 0;
  uint32_t check_dvdram = 0;
};
Preferences g_prefs;

class Observed : public HostTest {
 protected:
  void SetUp() override {
    g_prefs = {};
    SinkLog().clear();
    std::string error;
    kernel_ = nt::Kernel::Start(nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    ASSERT_EQ(kernel_->LoadDriver("kwcdbhook", platform::hook::HookDriverEntry),
              nt::STATUS_SUCCESS);
    ASSERT_EQ(kernel_->LoadDriver("cdrom", CdRomEntry), nt::STATUS_SUCCESS);
    HostTest::SetUp();
    Host().bindings.ReadPreference = [](const char* key, uint32_t def) {
      std::string k = key;
      if (k == "NotifyEjectRequest") return g_prefs.notify_eject_request;
      if (k == "CheckDVDRAM") return g_prefs.check_dvdram;
      return def;
    };
    Host().run_operation = LogOperation;
    InitMediaObservers();
    drive_ = std::make_unique<storage::OpticalDrive>(storage::DefaultRecorderIdentity(),
                                                     storage::DriveTiming{});
    class_driver_ = std::make_unique<ClassDriverDrive>('E', *drive_, nullptr, 0, 0, 1, 0);
  }
  void TearDown() override {
    HostTest::TearDown();
    class_driver_.reset();
    drive_.reset();
    out_.reset();
    if (g_cdrom != nullptr) {
      nt::Vpb* vpb = nt::IoGetDeviceVpb(g_cdrom);
      if (vpb != nullptr) *vpb = nt::Vpb{10, 88, 0, 0, nullptr, g_cdrom};
    }
    kernel_->Shutdown();
    kernel_.reset();
    nt::IoReleaseVpbs();  // those of the deleted CD-ROM device
    g_cdrom = g_other_volume = nullptr;
  }

  // Lets the runtime's threads run until `done` holds.
  void RunUntil(const std::function<bool()>& done) {
    delete context_;
    runtime::testing::Await([&] {
      rt::SystemContext context;
      return done();
    });
    context_ = new rt::SystemContext;
  }

  // Until the observer has told the record everything and the worker ran what was queued.
  void Settle() {
    RunUntil([&] { return MediaObserverSettled(record_->observer) && QueuedOps().empty(); });
  }

  // Attaches drive E with a layer that reports a medium whenever the host lets it, and enables
  // it the way the worker does; the observer starts with it.
  DriveRecord* EnabledDrive(uint32_t auto_mount = 1) {
    DriveHandle h = AttachDrive('E', auto_mount);
    EXPECT_NE(h, nullptr);
    record_ = RecordFromHandle(h);
    layer_ = &NewLayer();
    layer_->Attach(h);
    layer_->status1 = status1::MEDIAPRESENT | status1::PHYSMOUNTED;
    record_->media_sink = &kLoggingSink;
    record_->hold_count = 0;
    EXPECT_TRUE(DriveEnable(record_));
    EXPECT_NE(record_->observer, nullptr);
    if (record_->observer != nullptr) Settle();
    return record_;
  }

  // Loads the test's medium (the one taken out before, or a new blank one).
  void Insert() {
    if (out_ != nullptr) {
      drive_->Insert(std::move(out_));
      return;
    }
    std::string error;
    std::string image = TestDir() + "/" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
    std::filesystem::remove(image);
    std::filesystem::remove(image + ".state");
    auto medium = storage::Medium::Open(image, *storage::FindProfile("cdrw"), 1000, &error);
    ASSERT_NE(medium, nullptr) << error;
    drive_->Insert(std::move(medium));
  }

  void Remove() {
    ASSERT_TRUE(drive_->PressEject());
    out_ = drive_->TakeOut();
    ASSERT_NE(out_, nullptr);
  }

  // A command straight to the drive, past the hook (the host's own I/O path).
  uint8_t Direct(std::initializer_list<uint8_t> cdb, uint32_t data_in = 0) {
    storage::ScsiRequest q;
    for (uint8_t b : cdb) q.cdb[q.cdb_length++] = b;
    std::vector<uint8_t> data(data_in);
    uint8_t sense[18] = {};
    if (data_in > 0) {
      q.direction = storage::DataDirection::kIn;
      q.data = data.data();
      q.transfer_length = data_in;
    }
    q.sense = sense;
    q.sense_capacity = sizeof sense;
    drive_->Execute(q);
    return q.scsi_status;
  }

  ClassDriverDrive::Answer Tur() { return class_driver_->Send({0x00, 0, 0, 0, 0, 0}); }

  void Poll() {
    class_driver_->PollMediaChange();
    Settle();
  }

  using Ops = std::vector<std::pair<int32_t, uint32_t>>;
  static Ops RanOps() {
    Ops ops;
    for (const OpLog::Op& op : OpLog::Ops()) ops.emplace_back(op.type, op.flags);
    OpLog::Ops().clear();
    return ops;
  }
  static std::vector<std::string> TakeSinkLog() {
    std::vector<std::string> log = SinkLog();
    SinkLog().clear();
    return log;
  }

  std::unique_ptr<nt::Kernel> kernel_;
  std::unique_ptr<storage::OpticalDrive> drive_;
  std::unique_ptr<ClassDriverDrive> class_driver_;
  std::unique_ptr<storage::Medium> out_;
  DriveRecord* record_ = nullptr;
  FakeLayer* layer_ = nullptr;
};

using V = std::vector<std::string>;

// Arrival, removal and a change behind the host's back, as the class driver's polls show them:
// each reaches the record once and queues the automatic mount or the unmount of a removal.
TEST_F(Observed, MediaEventsReachTheRecordOnce) {
  DriveRecord* r = EnabledDrive();
  // Until a poll says otherwise the observer takes a medium to be there.
  EXPECT_EQ(TakeSinkLog(), (V{"present", "mounted"}));
  EXPECT_EQ(RanOps(), (Ops{{OP_MOUNT, 0}}));
  EXPECT_FALSE(r->option_word & kOptionAutoInsertDisabled);

  Poll();  // the drive is empty
  EXPECT_EQ(TakeSinkLog(), (V{"gone"}));
  EXPECT_EQ(RanOps(), (Ops{{OP_UNMOUNT, opf::OPF_NOEJECTREQUEST}}));
  Poll();
  EXPECT_TRUE(TakeSinkLog().empty());
  EXPECT_TRUE(RanOps().empty());

  Insert();
  Poll();
  EXPECT_EQ(TakeSinkLog(), (V{"present", "mounted"}));
  EXPECT_EQ(RanOps(), (Ops{{OP_MOUNT, 0}}));
  Poll();
  EXPECT_TRUE(TakeSinkLog().empty());

  Remove();
  Poll();
  EXPECT_EQ(TakeSinkLog(), (V{"gone"}));
  EXPECT_EQ(RanOps(), (Ops{{OP_UNMOUNT, opf::OPF_NOEJECTREQUEST}}));

  // A medium changed while nobody polled: the unit attention reports the old one gone and the
  // new one mounted.
  Insert();
  Poll();
  TakeSinkLog();
  RanOps();
  Remove();
  Insert();
  EXPECT_EQ(Tur().asc(), 0x28);
  Settle();
  EXPECT_EQ(TakeSinkLog(), (V{"gone", "present", "mounted"}));
  EXPECT_EQ(RanOps(), (Ops{{OP_UNMOUNT, opf::OPF_NOEJECTREQUEST}, {OP_MOUNT, 0}}));
}

TEST_F(Observed, ThreeReadyAnswersAfterARemovalAreIgnored) {
  Insert();
  EXPECT_EQ(Direct({0x00, 0, 0, 0, 0, 0}), 0x02);  // the host's I/O takes the unit attention
  EnabledDrive();
  TakeSinkLog();
  Remove();
  Poll();
  EXPECT_EQ(TakeSinkLog(), (V{"gone"}));
  Insert();
  EXPECT_EQ(Direct({0x00, 0, 0, 0, 0, 0}), 0x02);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Tur().status, 0);
    Settle();
    EXPECT_TRUE(TakeSinkLog().empty()) << i;
  }
  EXPECT_EQ(Tur().status, 0);
  Settle();
  EXPECT_EQ(TakeSinkLog(), (V{"present", "mounted"}));
}

// While the host's file system has the volume and system I/O is held, the class driver's polls
// are answered here after the poll window, and every other command but INQUIRY is refused.
TEST_F(Observed, HeldDriveAnswersTheClassDriver) {
  Insert();
  EXPECT_EQ(Direct({0x00, 0, 0, 0, 0, 0}), 0x02);
  DriveRecord* r = EnabledDrive();
  r->fs_has_volume = 1;
  BlockSystemIo(HandleOf(r));
  EXPECT_TRUE(r->observer->ops->IsBlocked(r->observer));
  TakeSinkLog();
  // The poll window lets two polls through; the third ends it and is answered here.
  EXPECT_FALSE(Tur().by_observer);
  EXPECT_FALSE(Tur().by_observer);
  ClassDriverDrive::Answer a = Tur();
  EXPECT_TRUE(a.by_observer);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.sense[0], 0x80);
  Settle();
  EXPECT_EQ(TakeSinkLog(), (V{"recheck"}));

  a = class_driver_->Send({0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0}, 2048);  // READ (10)
  EXPECT_TRUE(a.by_observer);
  EXPECT_EQ(a.status, 0x02);
  EXPECT_EQ(a.asc(), 0x30);
  a = class_driver_->Send({0x1E, 0, 0, 0, 1, 0});  // PREVENT ALLOW MEDIUM REMOVAL
  EXPECT_TRUE(a.by_observer);
  EXPECT_EQ(a.status, 0);
  a = class_driver_->Send({0x12, 0, 0, 0, 36, 0}, 36);  // INQUIRY reaches the drive
  EXPECT_FALSE(a.by_observer);
  EXPECT_EQ(a.data[0], 0x05);

  UnblockSystemIo(HandleOf(r));
  EXPECT_FALSE(Tur().by_observer);
  // Without the host's file system but with a host volume, a command makes the record check.
  r->fs_has_volume = 0;
  r->volume_mounted = 1;
  Settle();
  TakeSinkLog();
  EXPECT_FALSE(Tur().by_observer);
  Settle();
  EXPECT_EQ(TakeSinkLog(), (V{"recheck"}));
  r->volume_mounted = 0;
}

// A removal while the volume is mounted unmounts it although eject requests are on: the
// unmount of a medium that is gone is never turned into a question to the user.
TEST_F(Observed, RemovalUnmountsWithoutAnEjectRequest) {
  g_prefs.notify_eject_request = 1;
  Host().run_operation = nullptr;
  static FormatterRecord formatter{};
  formatter = FormatterRecord{};
  formatter.version = kFormatterRecordVersion;
  formatter.priority = 10;
  formatter.name = "P";
  formatter.mount = [](DriveHandle, const char*, const char16_t*, uint32_t*, uint32_t,
                       const void*) -> int32_t {
    FakeLayer& layer = FakeLayer::Get();
    if (layer.status2 & status2::ATTACHED) return MOUNT_NOT_MINE;
    layer.status2 |= status2::ATTACHED | status2::RECOGNIZED;
    return MOUNT_DONE;
  };
  ASSERT_GT(RegisterFormatter(&formatter), 0);
  Insert();
  EXPECT_EQ(Direct({0x00, 0, 0, 0, 0, 0}), 0x02);
  DriveRecord* r = EnabledDrive();
  RunUntil([&] { return r->volume_mounted && r->auto_mount_handle == 0; });
  Notifications();
  Remove();
  class_driver_->PollMediaChange();
  RunUntil([&] { return !r->volume_mounted && QueuedOps().empty(); });
  EXPECT_EQ(layer_->calls["Unmount"], 1);
  for (auto& n : Notifications()) EXPECT_NE(n.first, static_cast<uint32_t>(EJECTREQUEST));
}

// Without the hook knowing the drive there is no observer and the drive is polled; with the
// class driver's Autorun off the drive is polled too.
TEST_F(Observed, DrivesTheHookDoesNotKnowArePolled) {
  DriveHandle h = AttachDrive('F', 1);
  ASSERT_NE(h, nullptr);
  bool autorun = true;
  EXPECT_EQ(CreateMediaObserver('F', RecordFromHandle(h), &autorun), nullptr);

  nt::HANDLE key = nullptr;
  ASSERT_EQ(nt::ZwCreateKey(&key, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\CDRom"),
            nt::STATUS_SUCCESS);
  uint32_t zero = 0;
  ASSERT_EQ(nt::ZwSetValueKey(key, "Autorun", nt::REG_DWORD, &zero, 4), nt::STATUS_SUCCESS);
  nt::ZwClose(key);
  DriveRecord* e = EnabledDrive();
  EXPECT_NE(e->observer, nullptr);
  EXPECT_TRUE(e->option_word & kOptionAutoInsertDisabled);
}

struct RecheckCase {
  const char* name;
  bool host_volume;
  uint32_t check_dvdram;
  bool other_mounted;  // another file system has mounted the device
  bool locked;         // ...and it is a locked volume of the host's file system
  bool no_pool;        // the spare VPB cannot be allocated
  // Expected:
  bool vpb_replaced;
  bool verify_flag;
  uint32_t references_added;
  bool polls_reset;
};

class Recheck : public Observed, public ::testing::WithParamInterface<RecheckCase> {};

TEST_P(Recheck, VolumeParameterBlockAndPollWindow) {
  const RecheckCase& c = GetParam();
  g_prefs.check_dvdram = c.check_dvdram;
  static bool locked;
  locked = c.locked;
  Host().bindings.VolumeLocked = [](void* device) { return locked && device == g_other_volume; };
  DriveRecord* r = EnabledDrive(0);
  DisableAutoMount(r);
  r->volume_mounted = c.host_volume ? 1 : 0;
  nt::Vpb* vpb = nt::IoGetDeviceVpb(g_cdrom);
  ASSERT_NE(vpb, nullptr);
  if (c.other_mounted) {
    vpb->Flags |= nt::VPB_MOUNTED;
    vpb->DeviceObject = g_other_volume;
  }
  // Close the poll window and use up its polls.
  r->fs_has_volume = 1;
  BlockSystemIo(HandleOf(r));
  for (int i = 0; i < 4 && !Tur().by_observer; ++i) {
  }
  UnblockSystemIo(HandleOf(r));
  r->fs_has_volume = 0;
  r->observer->ops->EndPollWindow(r->observer);
  EXPECT_FALSE(MediaObserverState(r->observer) & observer_state::kPollWindow);
  if (c.no_pool) {
    nt::SetPoolFailureInjector([](size_t, uint32_t tag) { return tag == nt::kVpbTag; });
  }
  r->observer->ops->Recheck(r->observer, 0);
  nt::SetPoolFailureInjector(nullptr);

  nt::Vpb* now = nt::IoGetDeviceVpb(g_cdrom);
  EXPECT_EQ(now != vpb, c.vpb_replaced);
  EXPECT_EQ((g_cdrom->Flags & nt::DO_VERIFY_VOLUME) != 0, c.verify_flag);
  if (!c.vpb_replaced) {
    EXPECT_EQ(vpb->ReferenceCount, c.references_added);
  } else {  // the old one went back to the I/O manager

    EXPECT_EQ(now->Flags, 0);
    EXPECT_EQ(now->RealDevice, g_cdrom);
    EXPECT_EQ(now->Size, 88);
  }
  EXPECT_TRUE(MediaObserverState(r->observer) & observer_state::kPollWindow);
  // A window whose polls were reset lets two more through before a held drive answers them
  // itself; otherwise the next poll ends it at once.
  r->fs_has_volume = 1;
  BlockSystemIo(HandleOf(r));
  bool second_passes = !Tur().by_observer && !Tur().by_observer;
  EXPECT_EQ(second_passes, c.polls_reset);
  UnblockSystemIo(HandleOf(r));
  r->fs_has_volume = 0;
  r->volume_mounted = 0;
  g_cdrom->Flags &= ~nt::DO_VERIFY_VOLUME;
  if (!c.vpb_replaced) {
    vpb->ReferenceCount = 0;
    vpb->Flags = 0;
    vpb->DeviceObject = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Observer, Recheck,
    ::testing::Values(
        // name, host volume, CheckDVDRAM, other mounted, locked, no pool:
        //   replaced, verify, references, polls reset
        RecheckCase{"HostVolumeGetsAFreshVpb", true, 0, true, false, false, true, false, 0, false},
        RecheckCase{"HostVolumeUnmountedVpbResetInPlace", true, 0, false, false, false, false,
                    false, 0, false},
        RecheckCase{"HostVolumeWithoutPoolSetsVerify", true, 0, true, false, true, false, true, 0,
                    false},
        RecheckCase{"LockedHostVolumeLeftAlone", true, 0, true, true, false, false, false, 0,
                    false},
        RecheckCase{"OtherFileSystemMadeToVerify", false, 0, true, false, false, false, true, 1,
                    true},
        RecheckCase{"NothingMountedNothingChanged", false, 0, false, false, false, false, false, 0,
                    true},
        RecheckCase{"CheckDvdRamLeavesOthersAlone", false, 1, true, false, false, false, false, 0,
                    true}),
    [](const ::testing::TestParamInfo<RecheckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace host
