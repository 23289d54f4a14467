// The manager's Windows 9x VxD over a driver VxD of the test: its start, its named table, its
// INI store, and its register interface called by V86 and 16-bit protected-mode clients.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "devices/manager/fake_driver.h"
#include "devices/manager/vxd_manager.h"
#include "platform/core/bytes.h"
#include "platform/vmm/vmm.h"
#include "runtime/names.h"
#include "runtime/notify.h"
#include "runtime/vxd.h"

namespace edm {
namespace {

namespace vmm = platform::vmm;
using testing::FakeDevice;
using testing::FakeDriver;
using testing::OpticalConfig;
using vmm::FarPointer;

// ---- The driver VxD: the fake driver behind a DriverVxdTable --------------------------------

FakeDriver* g_fake = nullptr;

// The table passes the config as raw bytes, so it is copied into a DRIVER_CONFIG and back again;
// without the second copy, changes Install makes to the config would not reach the caller.
uint32_t FInstall(uint8_t* raw) {
  DRIVER_CONFIG c;
  std::memcpy(c.raw, raw, kDriverConfigSize);
  const uint16_t r = g_fake->Install(c);
  std::memcpy(raw, c.raw, kDriverConfigSize);
  return r;
}
uint32_t FUninstall() {
  g_fake->Uninstall();
  return 0;
}
uint32_t FSetMode(uint32_t mode) { return g_fake->SetMode(static_cast<uint8_t>(mode)); }
// Turns the fake's bool into a status: an accepted request answers 0, a refused one 1.
uint32_t FReqIO(AddrHandle h) { return g_fake->ReqIO(h) ? 0 : 1; }
uint32_t FAbortIO(uint32_t type) {
  g_fake->AbortIO(static_cast<uint16_t>(type));
  return 0;
}
AddrHandle FGetCompletedIO(uint32_t wait) { return g_fake->DequeueIO(static_cast<uint16_t>(wait)); }
uint32_t FActiveIOCount() { return g_fake->ActiveIOCount(); }

// Entries stand in the order of DriverVxdTable. The null ones are WaitIO, Identify,
// PeekCompletedIO and the two driver buffer operations, which this driver does not offer.
const DriverVxdTable kFakeTable{2,       &FInstall, &FUninstall,      &FSetMode,       &FReqIO,
                                nullptr, &FAbortIO, nullptr,          &FGetCompletedIO, &FActiveIOCount,
                                nullptr, nullptr,   nullptr};
// Answers version 2 only while a fake is set, so a test can make the driver look missing by
// clearing g_fake although its VxD is booted.
uintptr_t FVersion(uintptr_t, uintptr_t, uintptr_t) { return g_fake != nullptr ? 2 : 0; }
uintptr_t FTable(uintptr_t, uintptr_t, uintptr_t) { return reinterpret_cast<uintptr_t>(&kFakeTable); }
// The order matters: service 0 answers the version and service 1 the table.
const vmm::VxdService kFakeServices[] = {&FVersion, &FTable};
const vmm::Ddb kFakeCdb{{'H', 'Y', 'D', 'W', 'C', 'D', 'B', ' '}, kCdbVxdId, 2, 0, 0x80000010,
                        nullptr, kFakeServices, 2, 0};

// Each test gets a directory named after it. It is emptied first, so INI files of an earlier run
// cannot change the result, and C/WINDOWS is made because C:\WINDOWS maps there under the file
// root.
std::string Scratch(const std::string& name) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
  dir /= "ddm9x-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "C" / "WINDOWS");
  return dir.string();
}

// Waits for a client routine's call.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It records a call that came before Wait, which the condition variable alone
  // would lose.
  bool done = false;
  vmm::ClientRegs regs;
  void Set(const vmm::ClientRegs& r) {
    std::lock_guard g(mu);
    regs = r;
    done = true;
    cv.notify_all();
  }
  vmm::ClientRegs Wait() {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return done; });
    // Cleared so that the same object can wait for the next call, as when an open is followed by a
    // close. Two calls without a Wait between them leave only the later registers.
    done = false;
    return regs;
  }
};

class Win9xManagerTest : public ::testing::Test {
 protected:
  // Prepares the file root and two devices but boots nothing, so a test can still write INI files
  // or clear g_fake before it calls Boot.
  void SetUp() override {
    root_ = Scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    vmm::SetFileRoot(root_);
    vmm::SetConfigDirectory("C:\\WINDOWS");
    FakeDevice writer;
    writer.config = OpticalConfig("PLEXTOR ", "DVDR   PX-716A", 1);
    writer.letter = 'E';
    FakeDevice reader;
    reader.config = OpticalConfig("TOSHIBA", "DVD-ROM SD-M1712", 2);
    reader.letter = 'F';
    reader.medium = false;
    fake_.devices = {writer, reader};
    g_fake = &fake_;
  }
  void Boot(const std::vector<const vmm::Ddb*>& before = {}) {
    std::vector<const vmm::Ddb*> vxds = {&runtime::NameServiceDdb(), &runtime::RuntimeDdb(),
                                         &kFakeCdb, &HydwddmDdb()};
    // Despite the parameter's name, the extra DDBs go to the end of the list, after the manager's
    // own.
    vxds.insert(vxds.end(), before.begin(), before.end());
    booted_ = vmm::BootStaticVxds(vxds);
    // The device scan waits for application time; running the callbacks here lets a test see the
    // devices as soon as Boot returns.
    vmm::RunAppyTimeCallbacks();
  }
  void TearDown() override {
    // The shutdown comes first, while g_fake is still set, because the table's functions use that
    // pointer without a check.
    vmm::ShutdownVxds();
    runtime::ResetDriverNotify();
    g_fake = nullptr;
  }
  static const EdmVxdApiTable* Table() {
    return runtime::FindTable<const EdmVxdApiTable>(kEdmVxdApiName);
  }
  // A far call of the register interface from `vm`.
  static vmm::ClientRegs Call(vmm::ClientVm& vm, vmm::ClientRegs r) {
    const char* name = vm.mode() == vmm::ClientMode::kV86 ? kEdmV86ApiName : kEdmPm16ApiName;
    // The system property holds the far address of the entry for this client's mode. The call
    // writes its answers into the local copy of the registers, so the caller's own set stays as it
    // was.
    EXPECT_TRUE(vm.FarCall(runtime::GetSystemProperty(name), r));
    return r;
  }
  static vmm::ClientRegs Fn(uint16_t ax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0,
                            uint32_t esi = 0, uint32_t edi = 0) {
    vmm::ClientRegs r;
    // The high half of EAX is filled to show that AX alone selects the function, and to make an
    // untouched EAX recognisable: function 11 leaves 0xABCD000B.
    r.eax = 0xABCD0000u | ax;
    r.ebx = ebx;
    r.ecx = ecx;
    r.edx = edx;
    r.esi = esi;
    r.edi = edi;
    return r;
  }
  // Opens device `device` for `vm` through function 9 with a client completion routine; answers
  // the driver handle.
  uint32_t Open(vmm::ClientVm& vm, uint32_t device) {
    // A protected-mode test must set routine_ from a code selector before it calls Open. With 0
    // the manager takes the request as having no completion, and the Wait below would not return.
    const uint32_t routine = vm.mode() == vmm::ClientMode::kV86 ? FarPointer(0x3000, 0x10) : routine_;
    // Defined before the call because the completion may arrive as soon as the request is made.
    vm.DefineRoutine(routine, [this](vmm::ClientRegs& r) { done_.Set(r); });
    // EBX carries the device, ECX the routine and EDX the context. The routine gets the context
    // back in EAX, the status in EBX and the driver handle in ECX.
    vmm::ClientRegs r = Call(vm, Fn(9, device, routine, 77));
    EXPECT_EQ(r.eax, 0u);
    // EAX of function 9 is only a status; the driver handle arrives with the completion, so the
    // test has to wait for it.
    vmm::ClientRegs c = done_.Wait();
    EXPECT_EQ(c.eax, 77u);  // the context
    EXPECT_EQ(c.ebx, 0u);   // the status
    return c.ecx;
  }

  std::string root_;
  FakeDriver fake_;
  std::vector<std::string> booted_;
  Done done_;
  uint32_t routine_ = 0;
};

TEST_F(Win9xManagerTest, StartPublishesTheTableAndTheCallbacksAndScansAtApplicationTime) {
  Boot();
  EXPECT_EQ(booted_, (std::vector<std::string>{"KWPROP", "KWRTLW", "HYDWCDB", "VDDMD"}));
  const EdmVxdApiTable* t = Table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetVersion(), 3u);
  EXPECT_EQ(t->empty_48, nullptr);
  EXPECT_EQ(t->empty_52, nullptr);
  EXPECT_EQ(t->empty_60, nullptr);
  EXPECT_EQ(t->empty_64, nullptr);
  EXPECT_EQ(t->GetNumDevices(), 2u);
  EXPECT_NE(runtime::GetSystemProperty(kEdmV86ApiName), 0u);
  EXPECT_NE(runtime::GetSystemProperty(kEdmPm16ApiName), 0u);
  DRIVER_CONFIG c;
  EXPECT_EQ(t->GetDeviceConfig(t->GetDeviceHandle(0), &c), 0u);
  // Indexes start at 0, so with two devices index 2 is the first one past the end and answers no
  // handle.
  EXPECT_EQ(t->GetDeviceHandle(2), 0u);
  EXPECT_EQ(HydwddmManager()->tracer().on(), false);
}

TEST_F(Win9xManagerTest, ADriverVxdThatDoesNotAnswerItsVersionIsMissing) {
  // Done before Boot, so that the scan already finds no driver behind the loaded VxD.
  g_fake = nullptr;  // service 0 answers 0
  Boot();
  EXPECT_EQ(GetDriverVxdTable(kCdbVxdId), nullptr);
  EXPECT_EQ(GetDriverVxdTable(kPpqtVxdId), nullptr);  // not loaded at all
  EXPECT_EQ(Table()->GetNumDevices(), 0u);
  struct Case {
    const char* file;
    uint16_t id;
  } names[] = {{"HYDWCDB.VXD", kCdbVxdId}, {"HYDWPPQT.VXD", kPpqtVxdId},
               {"HYDWQ117.VXD", kQ117VxdId}, {"HYDMCDB.SYS", 0}, {"", 0}};
  // A name that is not one of the three driver VxDs, the empty one included, gives id 0.
  for (const Case& c : names) EXPECT_EQ(DriverVxdId(c.file), c.id) << c.file;
  uint16_t answer = 0;
  EXPECT_EQ(VxdDriverLoader().Load("HYDWCDB.VXD", &answer), nullptr);
  EXPECT_EQ(answer, MISSING_COMPONENT);
  // The same lookup now succeeds without another boot, so an earlier failure must not be
  // remembered.
  g_fake = &fake_;
  EXPECT_EQ(GetDriverVxdTable(kCdbVxdId), &kFakeTable);
  EXPECT_EQ(DriverFileName(DRIVER_ID_CDB, Build::kWin9x), "HYDWCDB.VXD");
  EXPECT_EQ(DriverFileName(DRIVER_ID_MCDB, Build::kWin9x), "");
}

TEST_F(Win9xManagerTest, DoesNotLoadWhenTheTableNameIsTaken) {
  // Static, so that the handler, a lambda without captures, can name it, and so that the published
  // address stays valid after the test body ends.
  static uint32_t other = 0;
  static const vmm::Ddb kSquatter{{'S', 'Q', ' ', ' ', ' ', ' ', ' ', ' '}, 0, 1, 0, 0x80000000,
                                  [](uint32_t message, vmm::DiocParams*, uint32_t*) {
                                    if (message == vmm::kDeviceInit)
                                      runtime::PublishTable(kEdmVxdApiName, &other, sizeof other);
                                    // Answering true lets this VxD load normally; the manager is
                                    // the one that must stay out when it finds its name taken.
                                    return true;
                                  },
                                  nullptr, 0, 0};
  Boot({&kSquatter});
  EXPECT_EQ(std::count(booted_.begin(), booted_.end(), "VDDMD"), 0);
  EXPECT_EQ(HydwddmManager(), nullptr);
}

TEST_F(Win9xManagerTest, NumbersGoToTheIniFileAsTextAndReadBackUnchanged) {
  Boot();
  const EdmVxdApiTable* t = Table();
  const uint32_t device = t->GetDeviceHandle(0);
  // The values cover zero, one digit, the first two-digit number and a large one. The default of
  // 99 is not among them, so a read that fell back to it would fail the test.
  for (uint32_t value : {0u, 7u, 10u, 0x1234ABCDu}) {
    ASSERT_EQ(t->SetConfigValue(device, "Speed", value), 1u);
    EXPECT_EQ(t->GetConfigValue(device, "Speed", 99), value);
  }
  std::ifstream in(root_ + "/C/WINDOWS/tape.ini");
  std::stringstream text;
  text << in.rdbuf();
  // The last value of the loop is the one left in the file, in hexadecimal; the 9 stored below
  // appears as a plain digit.
  EXPECT_NE(text.str().find("Speed=0x1234ABCD"), std::string::npos) << text.str();
  ASSERT_EQ(t->SetConfigValue(device, "Speed", 9), 1u);
  // Opened anew because the first stream has already been read to its end and holds the old text.
  std::ifstream again(root_ + "/C/WINDOWS/tape.ini");
  std::stringstream text2;
  text2 << again.rdbuf();
  EXPECT_NE(text2.str().find("Speed=9"), std::string::npos) << text2.str();
}

TEST_F(Win9xManagerTest, TheTraceSwitchOfDdmIniTurnsTheRingOn) {
  // Written before Boot because the switch is read at the start. The temporary stream closes at
  // the end of the statement, so the file is complete by then.
  std::ofstream(root_ + "/C/WINDOWS/ddm.ini") << "[DEBUG]\r\nWindow=1\r\n";
  Boot();
  ASSERT_NE(HydwddmManager(), nullptr);
  EXPECT_TRUE(HydwddmManager()->tracer().on());
}

TEST_F(Win9xManagerTest, AV86ClientEnumeratesOpensAndReadsSettingsThroughRegisters) {
  Boot();
  vmm::ClientVm vm(vmm::ClientMode::kV86);
  EXPECT_EQ(Call(vm, Fn(0)).eax, 3u);
  EXPECT_EQ(Call(vm, Fn(2)).eax, 2u);
  // Index 1 is the second device of the manager, and it is the writer, although the fake lists the
  // writer first.
  const uint32_t device = Call(vm, Fn(3, 1)).eax;
  ASSERT_NE(device, 0u);
  // Its config into client memory at 2000:0000.
  EXPECT_EQ(Call(vm, Fn(5, device, FarPointer(0x2000, 0))).eax, 0u);
  // A V86 address is segment times 16 plus offset, so 2000:0000 is byte 0x20000 of the client's
  // memory.
  DriverConfigView seen(vm.memory() + 0x20000);
  EXPECT_EQ(seen.model_name(), "DVDR   PX-716A");
  // Texts: key and value at 2100:0000 and 2100:0010, property name at 2100:0020.
  vm.Poke(0x21000, "Mode", 5);
  // Five bytes are four letters and the terminator, without which the manager would read on past
  // the key.
  vm.Poke(0x21010, "fast", 5);
  vm.Poke(0x21020, "Lock", 5);
  EXPECT_EQ(Call(vm, Fn(21, device, FarPointer(0x2100, 0), FarPointer(0x2100, 0x10))).eax, 1u);
  // ESI and EDI give the buffer and its size. The answer 4 is the length of "fast" without its
  // terminator, and the null EDX stands for an empty default.
  EXPECT_EQ(Call(vm, Fn(20, device, FarPointer(0x2100, 0), 0, FarPointer(0x2200, 0), 16)).eax, 4u);
  EXPECT_STREQ(reinterpret_cast<char*>(vm.memory() + 0x22000), "fast");
  EXPECT_EQ(Call(vm, Fn(23, device, FarPointer(0x2100, 0x20), 0x55)).eax, 1u);
  // The stored 0x55 must win over the default of 3 passed in EDX.
  EXPECT_EQ(Call(vm, Fn(22, device, FarPointer(0x2100, 0x20), 3)).eax, 0x55u);
  EXPECT_EQ(Call(vm, Fn(25, device, FarPointer(0x2100, 0x20), 6)).eax, 1u);
  EXPECT_EQ(Call(vm, Fn(24, device, FarPointer(0x2100, 0x20))).eax, 6u);
  // Open, capabilities, close.
  const uint32_t driver = Open(vm, device);
  ASSERT_NE(driver, 0u);
  EXPECT_EQ(Call(vm, Fn(17, driver, 0, FarPointer(0x2300, 0))).eax, 0u);
  EXPECT_NE(platform::Get32(vm.memory() + 0x23000, 0), 0u);
  // Closing reuses the routine that Open defined at 3000:0010; context 78 tells this completion
  // from the 77 of the open.
  vmm::ClientRegs r = Call(vm, Fn(10, driver, FarPointer(0x3000, 0x10), 78));
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(done_.Wait().eax, 78u);
}

TEST_F(Win9xManagerTest, A16BitClientReadsIntoABufferOfTheManagerThroughItsSelector) {
  Boot();
  vmm::ClientVm vm(vmm::ClientMode::kProtected16);
  const uint16_t data = vm.AllocLdtSelector(0x10000, 0xFFFF);
  const uint16_t code = vm.AllocLdtSelector(0x30000, 0xFF);
  // Open takes its completion routine from here, so this has to come first.
  routine_ = FarPointer(code, 0x10);
  EXPECT_EQ(Call(vm, Fn(2)).eax, 2u);
  const uint32_t device = Call(vm, Fn(3, 1)).eax;
  EXPECT_EQ(Call(vm, Fn(5, device, FarPointer(data, 0x100))).eax, 0u);
  // The selector starts at 0x10000, so offset 0x100 lands at 0x10100.
  EXPECT_EQ(DriverConfigView(vm.memory() + 0x10100).make_name(), "PLEXTOR ");
  const uint32_t driver = Open(vm, device);
  // A buffer of two blocks; EAX and EDX name it by a new selector.
  vmm::ClientRegs b = Call(vm, Fn(18, driver, 4096));
  ASSERT_NE(b.eax, 0u);
  EXPECT_EQ(b.eax, b.edx);
  EXPECT_EQ(vmm::FarOffset(b.eax), 0);
  EXPECT_EQ(RegisterBufferCount(driver), 1u);
  EXPECT_EQ(vmm::MapClientRange(vm.handle(), b.eax, 4097), nullptr);  // limit 4095
  // Requests do not travel through registers: the read goes through the table, as a ring-0
  // helper of the client would send it, into the client's buffer.
  EXPECT_EQ(Call(vm, Fn(11, driver)).eax, 0xABCD000Bu);
  uint8_t* client_view = static_cast<uint8_t*>(vmm::MapClientRange(vm.handle(), b.eax, 4096));
  ASSERT_NE(client_view, nullptr);
  // Declared ahead of the completion that refers to it, so it is destroyed after it.
  Done read_done;
  IoCompletionRoutine completion([&](AddrHandle) { read_done.Set({}); });
  IOREQ req;
  req.set_command(QREAD);
  req.set_address(5);
  req.set_count(2);
  req.set_completion(completion.handle());
  platform::ScopedAddress req_handle(req.raw, kIoreqSize);
  // The buffer's flat address is what function 18 allocated: find it through the driver's map.
  AddrHandle buffer = 0;
  // Entry 0 is the right one because the driver's map holds just this buffer. The request needs
  // the buffer's address handle, not the selector pointer the client has.
  HydwddmManager()->WithDriver(driver, [&](EDM_DRIVER& d) { buffer = d.client_buffers[0].buffer; });
  req.set_data(buffer);
  Table()->ReqIo(driver, req_handle.handle());
  read_done.Wait();
  EXPECT_EQ(req.status(), 0);
  EXPECT_EQ(client_view[0], 5);
  // The first and last bytes together show that both blocks reached the client's view of the
  // buffer.
  EXPECT_EQ(client_view[4095], 5);
  // Release, and the same buffer address is recorded again by a later allocation.
  EXPECT_EQ(Call(vm, Fn(19, driver, b.eax)).eax, 0u);
  // Function 19 also answers 0 when it refuses a pointer, so the count is what proves the release.
  EXPECT_EQ(RegisterBufferCount(driver), 0u);
  EXPECT_EQ(vmm::MapClientRange(vm.handle(), b.eax, 1), nullptr);
  vmm::ClientRegs again = Call(vm, Fn(18, driver, 4096));
  EXPECT_NE(again.eax, 0u);
  EXPECT_EQ(RegisterBufferCount(driver), 1u);
  EXPECT_EQ(Call(vm, Fn(19, driver, again.eax)).eax, 0u);
  Call(vm, Fn(10, driver, routine_, 1));
  done_.Wait();
  // A rescan destroys the driver context, and the selectors of its buffers go with it.
  vmm::ClientRegs kept = Call(vm, Fn(18, driver, 512));
  ASSERT_NE(kept.eax, 0u);
  Table()->RegisterPnpCallback([](int) {});
  EXPECT_EQ(Table()->DeviceRefresh(EDM_REFRESH_NOW), 1u);
  EXPECT_EQ(vmm::MapClientRange(vm.handle(), kept.eax, 1), nullptr);
}

TEST_F(Win9xManagerTest, HostileRegisterContentsAreRefusedNotFollowed) {
  Boot();
  vmm::ClientVm real(vmm::ClientMode::kV86);
  vmm::ClientVm prot(vmm::ClientMode::kProtected16);
  const uint16_t small = prot.AllocLdtSelector(0x1000, 99);  // 100 bytes: less than a config
  const uint32_t device = Table()->GetDeviceHandle(0);
  const uint32_t driver = Open(real, device);
  ASSERT_NE(driver, 0u);
  // Counted after Open, so any difference at the end comes from the cases below.
  const size_t selectors = vmm::GdtSelectorsInUse();
  std::vector<uint8_t> before(real.memory(), real.memory() + real.memory_size());
  struct Case {
    const char* what;
    bool protected_mode;
    vmm::ClientRegs in;
    // The expected answer depends on the function: those with a status give an error code, those
    // that answer a pointer, length or handle give 0, and function 22 gives back its default, 42.
    uint32_t eax;
  } cases[] = {
      {"config pointer past the end of V86 memory", false, Fn(5, device, FarPointer(0xFFFF, 0xFFF0)), BAD_REQUEST},
      {"config pointer beyond the selector's limit", true, Fn(5, device, FarPointer(small, 0)), BAD_REQUEST},
      {"config pointer with an unknown selector", true, Fn(5, device, FarPointer(0x0F07, 0)), BAD_REQUEST},
      {"a made-up device handle", false, Fn(5, 0x12345678, FarPointer(0x2000, 0)), EDM_ERR_BAD_DEVICE},
      {"completion routine with an unknown selector", true, Fn(9, device, FarPointer(0x0F07, 0x10), 0), BAD_REQUEST},
      {"completion routine with a bad selector", true, Fn(10, driver, FarPointer(0x7777, 0), 0), BAD_REQUEST},
      {"a made-up driver for a buffer", false, Fn(18, 0x00010009, 4096), 0},
      {"a buffer larger than a segment", false, Fn(18, driver, 0x10001), 0},
      {"an empty buffer", false, Fn(18, driver, 0), 0},
      {"releasing memory that function 18 never gave", false, Fn(19, driver, FarPointer(0x2000, 0)), 0},
      {"a text buffer larger than the client's memory", false,
       Fn(20, device, FarPointer(0x2100, 0), 0, FarPointer(0xFFFF, 0xFF00), 0x1000), 0},
      {"a key that runs off the end unterminated", false, Fn(22, device, FarPointer(0xFFFF, 0xFFFF), 42), 42},
      {"a rescan routine with an unknown selector", true, Fn(27, FarPointer(0x0F07, 0)), 0},
      {"an empty table entry", false, Fn(12), 0},
      {"past the last function", false, Fn(29), 0},
  };
  // FFFF:FFFF is byte 0x10FFEF, the last one filled here. Reading a second byte of the key would
  // leave the memory, so the text is refused and the default comes back.
  std::memset(real.memory() + 0x10FF00, 0xEE, 0xF0);  // the key at FFFF:FFFF is not terminated
  // Taken again after the fill, otherwise the comparison below would report the test's own change.
  before.assign(real.memory(), real.memory() + real.memory_size());
  for (const Case& c : cases) {
    vmm::ClientVm& vm = c.protected_mode ? prot : real;
    vmm::ClientRegs out = Call(vm, c.in);
    EXPECT_EQ(out.eax, c.eax) << c.what;
  }
  // A refused request must leave no selector behind.
  EXPECT_EQ(vmm::GdtSelectorsInUse(), selectors);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), real.memory()));
  EXPECT_EQ(Table()->GetNumDevices(), 2u);  // nothing was removed or added
  // The request function changes no register.
  vmm::ClientRegs q = Fn(11, driver, 1, 2, 3, 4);
  vmm::ClientRegs answered = Call(real, q);
  EXPECT_EQ(std::memcmp(&answered, &q, sizeof q), 0);
  // A client of one mode cannot call the other mode's entry.
  vmm::ClientRegs r = Fn(0);
  // Calls FarCall directly because the helper would choose the entry that fits the client's mode
  // and expect success.
  EXPECT_FALSE(real.FarCall(runtime::GetSystemProperty(kEdmPm16ApiName), r));
}

TEST_F(Win9xManagerTest, TheTraceRingIsMappedOnceAndEachRequestGetsASelector) {
  Boot();
  vmm::ClientVm vm(vmm::ClientMode::kProtected16);
  // EDX selects the action: 0 maps the ring and returns its handle in EAX and a new selector in
  // EDX, 1 unmaps it, and 2 just answers 0.
  vmm::ClientRegs first = Call(vm, Fn(26, 0, 0, 0));
  vmm::ClientRegs second = Call(vm, Fn(26, 0, 0, 0));
  ASSERT_NE(first.eax, 0u);
  EXPECT_EQ(first.eax, second.eax);
  EXPECT_NE(first.edx, second.edx);
  EXPECT_TRUE(HydwddmManager()->tracer().on());
  EXPECT_NE(vmm::MapClientRange(vm.handle(), first.edx, 0x8000), nullptr);
  // The selector's limit is the ring size less one, so 0x8000 bytes can be mapped and one more
  // cannot.
  EXPECT_EQ(vmm::MapClientRange(vm.handle(), first.edx, 0x8001), nullptr);
  EXPECT_EQ(Call(vm, Fn(26, 0, 0, 2)).eax, 0u);
  vmm::ClientRegs other = Fn(26, 0, 0, 5);
  EXPECT_EQ(Call(vm, other).eax, other.eax);  // unchanged
  // One unmap is enough although the ring was mapped twice, since both calls used the same process
  // id.
  EXPECT_EQ(Call(vm, Fn(26, first.edx, 0, 1)).eax, 0u);
  EXPECT_FALSE(HydwddmManager()->tracer().on());
  // Every selector of the freed ring goes with it.
  EXPECT_EQ(vmm::MapClientRange(vm.handle(), first.edx, 1), nullptr);
  EXPECT_EQ(vmm::MapClientRange(vm.handle(), second.edx, 1), nullptr);
  // A selector the ring never had is not freed.
  uint8_t host[4];
  // Made by the test itself, so it is not in the manager's list of ring selectors and must survive
  // the unmap.
  const uint32_t foreign = vmm::AllocGdtSelector(vmm::kClientDataType, host, 3);
  Call(vm, Fn(26, foreign, 0, 1));
  EXPECT_NE(vmm::MapClientRange(vm.handle(), foreign, 1), nullptr);
  vmm::FreeGdtSelector(foreign);
  vmm::FreeGdtSelector(second.edx);
}

}  // namespace
}  // namespace edm
