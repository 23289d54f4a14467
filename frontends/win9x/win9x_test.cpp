// The Windows 9x personality: the drive-state labels, the VxD glue and its skeleton, the host's
// Windows 9x bindings and host table, and a booted system whose manager finds an emulated drive
// and serves V86 and 16-bit clients.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "devices/driver/vxd_driver.h"
#include "devices/manager/vxd_manager.h"
#include "diag/kwdiagv_vxd.h"
#include "diag/service.h"
#include "frontends/win9x/glue.h"
#include "frontends/win9x/host_services.h"
#include "frontends/win9x/system.h"
#include "frontends/win9x/vynwdres.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/status_bits.h"
#include "host/watchers.h"
#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/storage/open_drive.h"
#include "platform/vmm/client.h"
#include "platform/vmm/ifsmgr.h"
#include "platform/vmm/vmm.h"
#include "runtime/names.h"
#include "runtime/notify.h"
#include "runtime/vxd.h"

namespace win9x {
namespace {

namespace vmm = platform::vmm;
using vmm::FarPointer;

// Gives each test its own empty tree. Leftovers of an earlier run are deleted first, so no file of
// a past run can sway a result. The C/WINDOWS directories match the "C:\WINDOWS" that the glue
// fixture sets as the configuration directory.
std::string Scratch(const std::string& name) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
  dir /= "win9x-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "C" / "WINDOWS");
  return dir.string();
}

// Usable only while a test runs, since gtest has no current test outside one. The suite name is
// left out, so two tests of the same name in different suites would share a scratch directory.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// ---- A formatter VxD of the skeleton family -------------------------------------------------

int g_startups = 0, g_shutdowns = 0;
// What RegisterFormatter returned to the startup callback; it stays 0 when the callback never ran.
int32_t g_registered = 0;
int32_t g_system_type = 0;

int32_t NoMount(host::DriveHandle, const char*, const char16_t*, uint32_t*, uint32_t, const void*) {
  return 0;
}
// Static storage keeps the address given to RegisterFormatter valid until the host has stopped.
host::FormatterRecord g_record{host::kFormatterRecordVersion, nullptr, &NoMount, 0, nullptr,
                               nullptr, 50, nullptr, "test", nullptr, nullptr};

// Uses the host table without a null check, so the skeleton may call it only once that table can
// be bound. The test without a host relies on this: there the callback must not run at all.
void TestStartup() {
  ++g_startups;
  const HostServicesInterface* h = BindHostServices();
  g_registered = h->RegisterFormatter(&g_record);
  g_system_type = h->GetSystemType();
}
void TestShutdown() { ++g_shutdowns; }

// Declared ahead to break a cycle: the descriptor blocks need this address, g_test_vxd points to a
// descriptor block, and the body needs g_test_vxd.
bool TestControl(uint32_t message, vmm::DiocParams* dioc, uint32_t* result);
const vmm::Ddb kTestDdb{{'V', 'Y', 'N', 'W', 'T', 'E', 'S', 'T'}, 0, 0, 0, 0x80000000,
                        &TestControl, nullptr, 0, 0};
// Differs from kTestDdb only in its name. Both share one control procedure and so one g_test_vxd,
// which means a refusal to load this copy does not depend on a name clash.
const vmm::Ddb kTestCopyDdb{{'V', 'Y', 'N', 'W', 'T', 'E', 'S', '2'}, 0, 0, 0, 0x80000000,
                            &TestControl, nullptr, 0, 0};
extern SkeletonVxd g_test_vxd;
// The trampolines take the object itself as a template argument, so each is a plain function that
// knows its VxD without being passed a context.
SkeletonVxd g_test_vxd{"vynwtest.vxd", &kTestDdb, &TestStartup, &TestShutdown,
                       {nullptr, &StopTrampoline<g_test_vxd>, &StartTrampoline<g_test_vxd>, nullptr}};
bool TestControl(uint32_t message, vmm::DiocParams* dioc, uint32_t* result) {
  return SkeletonControl(g_test_vxd, message, dioc, result);
}

// The system's VxDs without drives: name service, runtime, trace service, labels and `extra`.
class Win9xGlueTest : public ::testing::Test {
 protected:
  // The counters and g_test_vxd are globals that outlive a test. Its load and binding flags are
  // cleared here so that each boot starts as if the VxD had never been loaded.
  void SetUp() override {
    root_ = Scratch(TestName());
    vmm::SetFileRoot(root_);
    vmm::SetConfigDirectory("C:\\WINDOWS");
    g_startups = g_shutdowns = 0;
    g_registered = g_system_type = 0;
    g_test_vxd.once = g_test_vxd.host_bound = false;
  }
  // Loads the VxDs, then starts the host and publishes its table, and runs the appy-time callbacks
  // last, so that they can find the table. With `with_host` false the callbacks still run, but
  // find none. An ASSERT that fails in here returns from Boot only; the test body goes on.
  void Boot(std::vector<const vmm::Ddb*> extra = {}, bool with_host = true) {
    std::vector<const vmm::Ddb*> vxds = {&runtime::NameServiceDdb(), &runtime::RuntimeDdb(),
                                         &diag::KwdiagvDdb(), &VynwdresDdb()};
    // The extras go last because they lean on the VxDs before them: the skeleton, for one, does
    // not load without the runtime.
    vxds.insert(vxds.end(), extra.begin(), extra.end());
    booted_ = vmm::BootStaticVxds(vxds);
    if (with_host) {
      ASSERT_TRUE(Win9xHostStart());
      // Set before publishing, so TearDown stops the host even if PublishHostServices fails.
      host_started_ = true;
      ASSERT_TRUE(PublishHostServices());
    }
    vmm::RunAppyTimeCallbacks();
  }
  // The host is stopped while the VxDs it uses are still loaded. A test that stops the host for
  // good must clear host_started_. ShutdownVxds may run a second time here, after a test that
  // already called it.
  void TearDown() override {
    if (host_started_) Win9xHostStop();
    SetIfsProvider(0);
    vmm::ShutdownVxds();
    runtime::ResetDriverNotify();
  }

  // Must be declared before use_, which refers to it: members are built in this order and
  // destroyed in reverse.
  platform::VirtualClock clock_;
  platform::ScopedClock use_{clock_};
  std::string root_;
  std::vector<std::string> booted_;
  bool host_started_ = false;
};

TEST_F(Win9xGlueTest, LabelsAreHandedOutByNumberInSpanish) {
  Boot({}, false);
  EXPECT_NE(std::find(booted_.begin(), booted_.end(), "VYNWDRES"), booted_.end());
  struct Case {
    uint32_t id;
    const char16_t* text;
  } cases[] = {
      {100, u"Desactivado"}, {101, u"Sin disco"},   {102, u"Unid cinta"}, {103, u"Cint respal"},
      {104, u"Cinta"},       {105, u"Ilegible"},    {106, u"Sin formato"}, {107, u"Montando"},
      {108, u"Borrando"},    {109, u"Formateando"}, {110, u"Sin montar"}, {200, u"Dat respal"},
      {201, u"Dat respal"},
  };
  for (const Case& c : cases) {
    // A fresh zeroed buffer for each case, so a label that was not written reads as empty and not
    // as the one before it.
    char16_t buffer[32] = {};
    // The result is 0 for a label that exists and, further down, for an unknown id too. Only the
    // buffer tells the two apart.
    EXPECT_EQ(LoadLabelString(c.id, buffer, 32), 0u);
    EXPECT_EQ(std::u16string(buffer), c.text) << c.id;
  }
  // Cut to the buffer with its last character the terminator; size 1 gives an empty text.
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  LoadLabelString(107, small, 4);
  EXPECT_EQ(std::u16string(small), u"Mon");
  char16_t one[2] = {u'x', u'y'};
  LoadLabelString(101, one, 1);
  EXPECT_EQ(one[0], 0);
  // The second character lies beyond the size of 1, so its survival shows that the terminator was
  // the only write.
  EXPECT_EQ(one[1], u'y');
  // An unknown id, a null buffer and a size of 0 leave everything alone.
  char16_t untouched[4] = {u'a', u'b', 0, 0};
  // 111 is the first number past the run from 100 to 110.
  EXPECT_EQ(LoadLabelString(111, untouched, 4), 0u);
  EXPECT_EQ(LoadLabelString(100, untouched, 0), 0u);
  EXPECT_EQ(LoadLabelString(100, nullptr, 4), 0u);
  EXPECT_EQ(std::u16string(untouched), u"ab");
  // A second copy refuses to load.
  static const vmm::Ddb kCopy{{'V', 'Y', 'N', 'W', 'D', 'R', 'E', '2'}, 0, 0, 0, 0x80000000,
                              VynwdresDdb().control, nullptr, 0, 0};
  // The copy has another name but the same control procedure, so the refusal comes from the label
  // VxD's own state and not from a duplicate name.
  EXPECT_FALSE(vmm::LoadDynamicVxd(&kCopy));
}

// Uses no fixture and boots nothing, so it counts on earlier tests having unloaded the label VxD.
// The result is still 0; the untouched 'z' is the only sign that no label was found.
TEST(Win9xLabels, WithoutTheLabelVxdTheBufferStaysAsItWas) {
  char16_t buffer[4] = {u'z', 0, 0, 0};
  EXPECT_EQ(LoadLabelString(101, buffer, 4), 0u);
  EXPECT_EQ(buffer[0], u'z');
}

TEST_F(Win9xGlueTest, TheSkeletonLoadsOnceRegistersAtRuntimeStartAndStopsWithTheRuntime) {
  Boot({&kTestDdb});
  EXPECT_NE(std::find(booted_.begin(), booted_.end(), "VYNWTEST"), booted_.end());
  EXPECT_NE(runtime::GetSystemProperty("vynwtest.vxd"), 0u);
  EXPECT_EQ(g_startups, 1);
  EXPECT_GE(g_registered, 1);
  EXPECT_EQ(g_system_type, 1);
  // A second copy of the same VxD is refused; the first stays registered.
  EXPECT_FALSE(vmm::LoadDynamicVxd(&kTestCopyDdb));
  // Any device-control code, open and close included, succeeds with nothing returned.
  for (uint32_t code : {0u, 0xFFFFFFFFu, 0x222000u}) {
    vmm::DiocParams d{code, nullptr, 0, nullptr, 0, nullptr};
    EXPECT_EQ(vmm::VxdDeviceIoControl("VYNWTEST", &d), 0u);
  }
  // Stopping the host by hand means clearing the flag as well, or TearDown would stop it a second
  // time.
  Win9xHostStop();
  host_started_ = false;
  vmm::ShutdownVxds();
  EXPECT_EQ(g_shutdowns, 1);
}

// The shutdown callback pairs with a startup that took place: with no host table neither runs,
// though the VxD itself stays in the booted list.
TEST_F(Win9xGlueTest, WithoutTheHostTableTheSkeletonStaysLoadedAndRegistersNothing) {
  Boot({&kTestDdb}, false);
  EXPECT_NE(std::find(booted_.begin(), booted_.end(), "VYNWTEST"), booted_.end());
  EXPECT_EQ(g_startups, 0);
  vmm::ShutdownVxds();
  EXPECT_EQ(g_shutdowns, 0);
}

TEST(Win9xGlue, WithoutTheRuntimeTheSkeletonDoesNotLoad) {
  // There is no fixture SetUp here, so the flag an earlier test may have left set is cleared by
  // hand. Otherwise the refusal could come from the flag and not from the absent runtime.
  g_test_vxd.once = false;
  auto booted = vmm::BootStaticVxds({&runtime::NameServiceDdb(), &kTestDdb});
  EXPECT_EQ(booted, (std::vector<std::string>{"KWPROP"}));
  vmm::ShutdownVxds();
}

TEST_F(Win9xGlueTest, BindersFindTheirTables) {
  Boot();
  // The host table is looked up again on each call.
  EXPECT_EQ(BindHostServices(), &GetHostServicesInterface());
  EXPECT_EQ(BindHostServices()->GetIniFileName, &host::GetIniFileName);
  EXPECT_EQ(BindHostServices()->empty_6, nullptr);
  EXPECT_EQ(BindHostServices()->empty_22, nullptr);
  // The device manager's table is taken without a version check.
  EXPECT_EQ(BindEdmApi(), nullptr);
  EXPECT_EQ(EdmApiGetVersion(), 0u);
  // Static, so the published address stays valid through TearDown.
  static edm::EdmVxdApiTable stand_in{};
  stand_in.GetVersion = [] { return 9u; };
  stand_in.DeviceRefresh = [](uint32_t type) { return type + 100; };
  ASSERT_TRUE(runtime::PublishTable(edm::kEdmVxdApiName, &stand_in, sizeof stand_in));
  // The same call gave 0 before the table was published, so a failed lookup is not remembered.
  EXPECT_EQ(EdmApiGetVersion(), 9u);
  EXPECT_EQ(host::Host().bindings.DeviceRefresh(1), 101u);
  EXPECT_EQ(BindRuntime(), runtime::BindRuntime());
}

TEST_F(Win9xGlueTest, TheHostAnswersAsTheWindows9xHost) {
  Boot();
  EXPECT_EQ(host::GetSystemType(), 1);
  EXPECT_EQ(std::u16string(host::GetIniFileName()), u"C:\\WINDOWS\\SYSTEM\\OUM\\OUM.INI");
  // Labels of the host come from "VDRES".
  char16_t label[16] = {};
  ASSERT_TRUE(host::Host().bindings.LoadLabelString(110, label, 16));
  EXPECT_EQ(std::u16string(label), u"Sin montar");
  // A Windows directory too long for the INI path's 260 characters names no INI file, rather
  // than one cut short or written past its room.
  Win9xHostStop();
  // The directory is changed while the host is stopped, so that the next start picks it up. Here
  // it has 3 + 250 = 253 characters; "\SYSTEM\OUM\OUM.INI" adds 19, giving 272, too many for 260.
  vmm::SetConfigDirectory("C:\\" + std::string(250, 'W'));
  ASSERT_TRUE(Win9xHostStart());
  EXPECT_EQ(std::u16string(host::GetIniFileName()), u"");
  Win9xHostStop();
  // The longest directory that fits: 3 + 237 = 240, plus 19 is 259, and the terminator takes the
  // last of the 260 places.
  vmm::SetConfigDirectory("C:\\" + std::string(237, 'W'));  // 259 characters with the name
  ASSERT_TRUE(Win9xHostStart());
  EXPECT_EQ(std::char_traits<char16_t>::length(host::GetIniFileName()), 259u);
  // Put back for later tests, since the setting outlives this one and the other fixture's SetUp
  // does not set it. The host is left running, which agrees with host_started_ still being true.
  vmm::SetConfigDirectory("C:\\WINDOWS");
}

TEST_F(Win9xGlueTest, DrivesAttachOnlyOnceIfsMgrTookTheFileSystemAndGetATraceWindow) {
  Boot();
  {
    host::rt::SystemContext context;
    EXPECT_EQ(host::AttachDrive('d', 0), nullptr);  // IFSMgr refused the file system
  }
  // Any nonzero provider stands for an accepted file system; the system test below uses 1. Zero
  // means refused, which is also what TearDown restores.
  SetIfsProvider(0x1234);
  host::DriveHandle d;
  {
    host::rt::SystemContext context;
    d = host::AttachDrive('d', 0);
    ASSERT_NE(d, nullptr);
    // The drive was attached as 'd' and is found as 'D', so the letter's case does not matter.
    ASSERT_NE(host::FindDriveRecord('D'), nullptr);
    EXPECT_NE(host::FindDriveRecord('D')->worker, nullptr);
  }
  const uint32_t window = DriveTraceWindow('D');
  EXPECT_NE(window, 0u);
  EXPECT_EQ(host::FindDriveRecord('D')->trace_window, window);
  {
    diag::Reader main(diag::kMainWindowName);
    bool named = false;
    for (const std::string& line : main.Lines()) named = named || line.find("D: QUARN") != std::string::npos;
    EXPECT_TRUE(named);
  }
  {
    host::rt::SystemContext context;
    host::ReleaseDrive(d);
  }
  EXPECT_EQ(DriveTraceWindow('D'), 0u);
}

TEST_F(Win9xGlueTest, APostedWatcherBecomesAWindowMessageWithItsOwnParameters) {
  Boot();
  // Throws away whatever was posted during boot, so that the count below covers this test's
  // messages alone.
  vmm::TakePostedMessages();
  // The registration record is built by byte offset: delivery at 2, kind at 4, window at 12,
  // message at 16 and wParam at 20. The values 0x77, 0x401 and 9 must come back unchanged in the
  // posted message, while lParam carries the watcher's handle.
  uint8_t reg[host::kWatcherSize] = {};
  platform::Put16(reg, 2, host::control::DELIVERY_POST);
  platform::Put16(reg, 4, 3);  // user notifications
  platform::Put32(reg, 12, 0x77);
  platform::Put32(reg, 16, 0x401);
  platform::Put32(reg, 20, 9);
  uint32_t handle;
  {
    host::rt::SystemContext context;
    handle = host::RegisterWatcher(std::span<const uint8_t, host::kWatcherSize>(reg, host::kWatcherSize));
    ASSERT_NE(handle, 0u);
    host::SignalNotificationWatchers();
    host::SignalNotificationWatchers();  // fired already: no second message
  }
  auto posted = vmm::TakePostedMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].window, 0x77u);
  EXPECT_EQ(posted[0].message, 0x401u);
  EXPECT_EQ(posted[0].wparam, 9u);
  EXPECT_EQ(posted[0].lparam, handle);
  host::rt::SystemContext context;
  // Firing does not end the registration as far as this test is concerned, so the watcher is
  // cancelled explicitly.
  host::CancelWatcher(handle);
}

TEST_F(Win9xGlueTest, CallersBuffersAndRequestsAreCheckedWhole) {
  Boot();
  uint8_t bytes[64];
  // Registers exactly 64 bytes under a 32-bit handle. A request for 64 therefore maps, and one for
  // 65 fails as a whole instead of giving a shorter range.
  platform::ScopedAddress a(bytes, sizeof bytes);
  void* context = nullptr;
  const host::HostBindings& b = host::Host().bindings;
  EXPECT_EQ(b.MapUserBuffer(a.handle(), 64, true, &context), bytes);
  EXPECT_EQ(b.MapUserBuffer(a.handle(), 65, true, &context), nullptr);  // the end is not there
  EXPECT_EQ(b.MapUserBuffer(0xF0000000u, 16, false, &context), nullptr);
  // The control protocol through W32_DeviceIoControl.
  uint8_t version[4] = {};
  uint32_t returned = 0;
  vmm::DiocParams ok{host::control::IOCTL_API_VERSION, nullptr, 0, version, 4, &returned};
  // The result is the number of bytes answered, so 0 means refused. This is the opposite of
  // VxdDeviceIoControl, where 0 is success.
  EXPECT_EQ(ServeApiRequest(&ok), 4u);
  EXPECT_EQ(platform::Get32(version, 0), 12u);
  uint8_t request[128] = {};
  struct Case {
    const char* what;
    vmm::DiocParams dioc;
  } refused[] = {
      {"a short request", {host::control::IOCTL_API_REQUEST, request, 64, request, 128, &returned}},
      {"no answer buffer", {host::control::IOCTL_API_REQUEST, request, 128, nullptr, 128, &returned}},
      {"no request buffer", {host::control::IOCTL_API_REQUEST, nullptr, 128, request, 128, &returned}},
      {"a request larger than its record", {host::control::IOCTL_API_REQUEST, request, 4096, request, 4096, &returned}},
  };
  // The last case claims 4096 bytes while the array holds 128, so it must be refused before
  // anything is copied by the claimed size.
  for (Case& c : refused) EXPECT_EQ(ServeApiRequest(&c.dioc), 0u) << c.what;
}

// ---- The booted system ------------------------------------------------------------------------

class Win9xSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Scratch(TestName());
    // A pressed disc of 64 blocks whose block n holds the byte n.
    std::vector<char> image(64 * 2048);
    // Byte i holds i / 2048: offsets 32768 to 34815 make up block 16 and all hold 16. A read can
    // thus be checked by value alone.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i / 2048);
    // The temporary stream is closed at the end of this statement, so the image is complete on
    // disk before OpenDrive reads it.
    std::ofstream(root_ + "/x.img", std::ios::binary).write(image.data(), image.size());
    platform::DriveConfig drive;
    drive.letter = 'X';
    drive.kind = "cdrom";
    drive.image = root_ + "/x.img";
    opened_ = platform::storage::OpenDrive(drive);
    ASSERT_TRUE(opened_) << opened_.error;
  }
  void TearDown() override { SetIfsProvider(0); }

  platform::VirtualClock clock_;
  platform::ScopedClock use_{clock_};
  std::string root_;
  platform::storage::OpenedDrive opened_;
};

// Hands the registers of one completion to the waiting test, from whichever thread the callback
// runs on. A Set that comes before Wait is not lost, because the flag stays up. Two Sets without a
// Wait between them would keep only the second.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  vmm::ClientRegs regs;
  void Set(const vmm::ClientRegs& r) {
    std::lock_guard g(mu);
    regs = r;
    done = true;
    cv.notify_all();
  }
  // Lowers the flag again so that the object can serve the next completion. There is no time
  // limit: if the callback never comes, the test hangs.
  vmm::ClientRegs Wait() {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return done; });
    done = false;
    return regs;
  }
};

TEST_F(Win9xSystemTest, BootsTheSystemVxdsAndServesTheDriveToRegisterClientsAndTheHost) {
  Win9xBootOptions options;
  options.root = root_;
  // A raw pointer: opened_ keeps the drive and, as a fixture member, outlives the system local to
  // the test.
  options.drives = {{opened_.target.get(), 2, 'X'}};
  // Waiting moves the virtual clock forward instead of blocking, so boot delays cost no real time.
  options.sleep = [this](uint32_t ms) { clock_.Advance(ms); };
  std::string error;
  auto system = Win9xSystem::Boot(options, &error);
  ASSERT_TRUE(system) << error;
  EXPECT_EQ(system->booted(), (std::vector<std::string>{"KWPROP", "KWRTLW", "KWDIAGV", "VYNWDRES",
                                                        "HYDWCDB", "VDDMD"}));
  EXPECT_FALSE(Win9xSystem::Boot(options, &error));  // one system at a time
  // The manager's scan found the emulated drive under its letter.
  const edm::EdmVxdApiTable* t = BindEdmApi();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->GetNumDevices(), 1u);
  EXPECT_EQ(t->GetProperty(t->GetDeviceHandle(0), "DriveLetter"), static_cast<uint32_t>('X'));

  // A V86 client walks the devices and reads the device's description.
  vmm::ClientVm real(vmm::ClientMode::kV86);
  // Picks the entry point by the client's mode, looks up its far address as a system property and
  // calls it. The function number goes in through eax and the result comes back there. Registers
  // are passed and returned by value, so the caller's `r` keeps its inputs until it is changed.
  auto call = [](vmm::ClientVm& vm, vmm::ClientRegs r) {
    const char* name = vm.mode() == vmm::ClientMode::kV86 ? edm::kEdmV86ApiName : edm::kEdmPm16ApiName;
    EXPECT_TRUE(vm.FarCall(runtime::GetSystemProperty(name), r));
    return r;
  };
  vmm::ClientRegs r;
  // Three calls in a row: function 2 counts the devices, 3 turns the index in ebx into a device
  // handle, and 5 writes the description of the device in ebx to the far address in ecx.
  r.eax = 2;
  EXPECT_EQ(call(real, r).eax, 1u);
  r.eax = 3;
  r.ebx = 0;
  const uint32_t device = call(real, r).eax;
  ASSERT_NE(device, 0u);
  r.eax = 5;
  r.ebx = device;
  r.ecx = FarPointer(0x2000, 0);
  EXPECT_EQ(call(real, r).eax, 0u);
  // In V86 mode the far address 2000:0000 is linear 0x2000 * 16 = 0x20000, which is where the
  // description is read back.
  EXPECT_EQ(edm::DriverConfigView(real.memory() + 0x20000).device_type(), 11);

  // A 16-bit client opens it, takes a buffer and reads block 16 of the disc into it.
  vmm::ClientVm prot(vmm::ClientMode::kProtected16);
  const uint16_t code = prot.AllocLdtSelector(0x30000, 0xFF);
  Done done;
  // Ties the lambda to a far address, so the manager can call the client back as it would a real
  // 16-bit routine.
  prot.DefineRoutine(FarPointer(code, 0), [&](vmm::ClientRegs& c) { done.Set(c); });
  r = {};
  r.eax = 9;
  r.ebx = device;
  r.ecx = FarPointer(code, 0);
  r.edx = 5;
  // Zero here means only that the open was accepted. Its outcome arrives through the callback,
  // with the status in ebx and the driver handle in ecx.
  ASSERT_EQ(call(prot, r).eax, 0u);
  const vmm::ClientRegs opened = done.Wait();
  ASSERT_EQ(opened.ebx, 0u);
  const uint32_t driver = opened.ecx;
  r = {};
  r.eax = 18;
  r.ebx = driver;
  r.ecx = 2048;
  const vmm::ClientRegs buffer = call(prot, r);
  ASSERT_NE(buffer.eax, 0u);
  platform::AddrHandle flat = 0;
  // One buffer, two addresses: the client knows it by the value in buffer.eax, while a request
  // needs the flat one, taken from the driver's first buffer entry.
  edm::HydwddmManager()->WithDriver(driver, [&](edm::EDM_DRIVER& d) { flat = d.client_buffers[0].buffer; });
  Done media_done, read_done;
  // The routines, like the requests and the media record, live on this stack, so each request is
  // waited for before the test moves on.
  edm::IoCompletionRoutine on_media([&](platform::AddrHandle) { media_done.Set({}); });
  edm::IoCompletionRoutine on_read([&](platform::AddrHandle) { read_done.Set({}); });
  edm::MEDIA_INFO media;
  platform::ScopedAddress media_handle(media.raw, edm::kMediaInfoSize);
  edm::IOREQ open_media;
  open_media.set_command(edm::QOPENMEDIA);
  open_media.set_data(media_handle.handle());
  open_media.set_completion(on_media.handle());
  platform::ScopedAddress open_handle(open_media.raw, edm::kIoreqSize);
  t->ReqIo(driver, open_handle.handle());
  media_done.Wait();
  ASSERT_EQ(open_media.status(), 0);
  edm::IOREQ read;
  read.set_command(edm::QREAD);
  read.set_address(16);
  read.set_count(1);
  read.set_data(flat);
  read.set_completion(on_read.handle());
  platform::ScopedAddress read_handle(read.raw, edm::kIoreqSize);
  // 0xEE is not a value found on the disc, whose blocks hold 0 to 63, so a read that moved nothing
  // or stopped short cannot pass.
  std::memset(vmm::MapClientRange(prot.handle(), buffer.eax, 2048), 0xEE, 2048);
  t->ReqIo(driver, read_handle.handle());
  read_done.Wait();
  EXPECT_EQ(read.status(), 0);
  const uint8_t* seen = static_cast<const uint8_t*>(vmm::MapClientRange(prot.handle(), buffer.eax, 2048));
  EXPECT_EQ(seen[0], 16);
  // The first and last bytes together show that the right block arrived and that it filled all
  // 2048 bytes.
  EXPECT_EQ(seen[2047], 16);
  r = {};
  r.eax = 19;
  r.ebx = driver;
  // The buffer is freed by the client's address, as function 18 returned it, not by the flat one.
  r.ecx = buffer.eax;
  EXPECT_EQ(call(prot, r).eax, 0u);
  r = {};
  r.eax = 10;
  r.ebx = driver;
  r.ecx = FarPointer(code, 0);
  ASSERT_EQ(call(prot, r).eax, 0u);
  // The close also completes through the callback, and the same object serves again because the
  // earlier Wait lowered its flag.
  done.Wait();

  // The host's Windows 9x bindings start the host and a drive thread for the drive.
  ASSERT_TRUE(Win9xHostStart());
  ASSERT_TRUE(PublishHostServices());
  // Needed before AttachDrive, which returns null while the provider is 0.
  SetIfsProvider(1);
  {
    host::rt::SystemContext context;
    host::DriveHandle d = host::AttachDrive('x', 0);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(host::FindDriveRecord('X')->worker, nullptr);
    EXPECT_EQ(host::Host().bindings.DeviceRefresh(0), 0u);  // no rescan pending
    host::ReleaseDrive(d);
  }
  // Taken down in reverse: the drive was released first, then the host stops, and the VxDs it
  // calls go last.
  Win9xHostStop();
  system->Shutdown();
  EXPECT_TRUE(vmm::LoadedVxds().empty());
  EXPECT_EQ(devices::HydwcdbInstance(), nullptr);
}

// The file system on a booted system: loaded after the static VxDs, it takes drive letters once
// Kernel32 runs, and an empty or unformatted drive shows its state as its volume label.
int64_t g_status1 = 0;
// Stands in for a drive's GetStatus. A plain function pointer cannot capture anything, so the test
// passes the wanted status through g_status1.
uint64_t StatusOnly(host::DriveHandle, uint32_t* status2) {
  if (status2 != nullptr) *status2 = 0;
  return static_cast<uint64_t>(g_status1);
}

TEST_F(Win9xSystemTest, TheFileSystemLoadsAfterTheStaticVxdsAndShowsTheDriveStateAsTheLabel) {
  Win9xBootOptions options;
  options.root = root_;
  options.drives = {{opened_.target.get(), 2, 'X'}};
  options.sleep = [this](uint32_t ms) { clock_.Advance(ms); };
  options.file_system = true;
  std::string error;
  auto system = Win9xSystem::Boot(options, &error);
  ASSERT_TRUE(system) << error;
  EXPECT_EQ(system->booted().back(), "VYNWIFS");
  // The test starts no host itself: booting with the file system has already made the host table
  // available.
  ASSERT_NE(BindHostServices(), nullptr);
  {
    host::rt::SystemContext context;
    host::DriveHandle d = host::AttachDrive('X', 1);
    ASSERT_NE(d, nullptr);
    // From here on the status comes from the test and not from the emulated disc, so each drive
    // state can be posed at will.
    d->GetStatus = &StatusOnly;
  }
  auto label = [] {
    platform::vmm::ifs::Find find;
    platform::vmm::ifs::FindData data;
    if (platform::vmm::ifs::IfsFindFirst(u"X:\\*", 0x08, &find, &data) != 0) return std::u16string(u"<none>");
    platform::vmm::ifs::IfsFindClose(&find);
    return std::u16string(data.name);
  };
  struct {
    int64_t status1;
    const char16_t* label;
  } states[] = {
      {0, u"Desactivado"},
      {static_cast<int64_t>(host::status1::ENABLED), u"Sin disco"},
      {static_cast<int64_t>(host::status1::ENABLED | host::status1::MEDIAPRESENT), u"Sin formato"},
  };
  for (const auto& s : states) {
    g_status1 = s.status1;
    {
      host::rt::SystemContext context;
      // The record's own copy of the media bit is kept in step with the status, so the two do not
      // contradict each other when the label is chosen.
      host::FindDriveRecord('X')->media_word = static_cast<uint32_t>(s.status1 & host::status1::MEDIAPRESENT);
    }
    // Announces the change before the label is asked for, so each round is judged on its own state
    // and not on the previous one's.
    platform::vmm::ifs::MediaChanged('X');
    EXPECT_EQ(label(), s.label);
  }
  system->Shutdown();
  EXPECT_TRUE(vmm::LoadedVxds().empty());
  uintptr_t rh = 0;
  EXPECT_EQ(platform::vmm::ifs::MountedVolume('X', &rh), nullptr);  // IFSMgr forgot the file system
}

}  // namespace
}  // namespace win9x
