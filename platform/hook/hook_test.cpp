// The CD-ROM class hook driver on the kernel stand-in: the table's bytes, its entries reached
// through their handles, observers that watch or answer commands, and the refresh routine.
#include "platform/hook/hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/hook/class_driver.h"
#include "platform/storage/optical_drive.h"
#include "platform/nt/nt.h"

namespace platform::hook {
namespace {

// One observer call as recorded. The last three fields stay 0 for a before-send call, because the
// drive has filled nothing in yet.
struct Seen {
  uint32_t phase;
  uint8_t port, path, target, lun, opcode;
  uint8_t status = 0, asc = 0, event = 0;
};
// The record lives in globals because an ObserverCallback is a plain function pointer without a
// context argument. SetUp resets them, so no test sees another's calls.
std::vector<Seen> g_seen;
bool g_answer = false;
std::vector<int> g_rescans;
int g_sends = 0;

// Records the call first and decides afterwards, so a command it answers is counted too. It
// answers only in the before-send phase, with g_answer set and room for 18 sense bytes.
bool Observer(uint32_t phase, nt::DeviceObject*, uint8_t port, uint8_t path, uint8_t target,
              uint8_t lun, const uint8_t* cdb, uint32_t, uint8_t* status, uint8_t* sense,
              uint32_t sense_length, uint8_t* data) {
  g_seen.push_back({phase, port, path, target, lun, cdb[0]});
  if (phase == kPhaseCompleted) {
    g_seen.back().status = *status;
    // Byte 12 of fixed-format sense data is the additional sense code. Shorter sense buffers are
    // recorded as 0 and not read.
    g_seen.back().asc = sense_length >= 18 ? sense[12] : 0;
    // 0x4A is GET EVENT STATUS NOTIFICATION. Its event descriptor follows a 4-byte header, so the
    // low half of byte 4 is the event code.
    if (cdb[0] == 0x4A && data != nullptr) g_seen.back().event = data[4] & 0x0F;
  }
  if (phase == kPhaseBeforeSend && g_answer && sense_length >= 18) {
    *status = 0x02;
    // 0x70 marks a current error in fixed format, which puts the sense key in byte 2. It goes with
    // the CHECK CONDITION status 0x02.
    sense[0] = 0x70;
    sense[2] = 0x02;  // not ready
    return true;
  }
  return false;
}

// Plays the drive: it succeeds and leaves sense and data alone. g_sends tells whether a command
// got past the observers.
void Send(void*, const uint8_t*, uint32_t, uint8_t* status, uint8_t*, uint32_t, uint8_t*) {
  ++g_sends;
  *status = 0;
}

void Rescan(int mode) { g_rescans.push_back(mode); }

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_answer = false;
    g_rescans.clear();
    g_sends = 0;
    // Faults left by an earlier test would otherwise fail the check in TearDown.
    nt::ClearKernelFaults();
    const char* base = std::getenv("QUILLON_TEST_TMP");
    std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(dir);
    std::string error;
    kernel = nt::Kernel::Start(nt::KernelConfig{(dir / "hook-registry.txt").string(), {}}, &error);
    ASSERT_TRUE(kernel) << error;
    ASSERT_EQ(kernel->LoadDriver("kwcdbhook", HookDriverEntry), nt::STATUS_SUCCESS);
    nt::FileObject* file = nullptr;
    ASSERT_EQ(nt::IoGetDeviceObjectPointer(kHookDeviceName, 0, &file, &device),
              nt::STATUS_SUCCESS);
    // The file object was needed only to find the device. `device` and `table` are borrowed from
    // the loaded driver, so a test must not read them after unloading it.
    nt::ObDereferenceObject(file);
    table = device->DeviceExtension;
  }
  void TearDown() override {
    // 0 is STATUS_SUCCESS. The faults are read after the kernel is gone, so those raised while
    // shutting down count as well.
    EXPECT_EQ(kernel->Shutdown(), 0);
    kernel.reset();
    EXPECT_TRUE(nt::KernelFaults().empty());
  }
  // Resolves the handle anew at each use, as a real client of the table would, and reports the
  // offset when it names no function.
  template <typename Fn>
  Fn Entry(size_t offset) {
    Fn fn = ResolveEntry<Fn>(table, offset);
    EXPECT_NE(fn, nullptr) << offset;
    return fn;
  }

  std::unique_ptr<nt::Kernel> kernel;
  nt::DeviceObject* device = nullptr;
  void* table = nullptr;
};

TEST_F(HookTest, TableCarriesSignatureVersionAndEntries) {
  const auto* b = static_cast<const uint8_t*>(table);
  // The word is stored low byte first: 0x48424443 lies in memory as 43 44 42 48, which reads
  // "CDBH".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "CDBH");
  EXPECT_EQ(Get32(table, kTableSignature), kCdbHookSignature);
  EXPECT_GE(static_cast<int32_t>(Get32(table, kTableVersion)), 2);
  // Offsets 8 to 36 in steps of 4 cover the eight entry handles.
  for (size_t off = kTableRegisterObserver; off < kCdbHookTableSize; off += 4)
    EXPECT_NE(Addresses().Resolve(Get32(table, off), 0, 1), nullptr) << off;
}

TEST_F(HookTest, ObserversWatchAndAnswerCommands) {
  ASSERT_TRUE(AddHookedDrive('E', device, 1, 0, 3, 0));
  // 9 matches none of the drive's address parts, so the values checked below must have been
  // written by the lookup.
  uint8_t port = 9, path = 9, target = 9, lun = 9;
  EXPECT_TRUE(Entry<GetScsiAddressFn>(kTableGetScsiAddress)('E', &port, &path, &target, &lun));
  EXPECT_EQ(port, 1);
  EXPECT_EQ(target, 3);
  EXPECT_FALSE(Entry<GetScsiAddressFn>(kTableGetScsiAddress)('F', &port, &path, &target, &lun));
  nt::DeviceObject* hooked = nullptr;
  EXPECT_TRUE(Entry<GetHookedDeviceFn>(kTableGetHookedDevice)('E', &hooked));
  EXPECT_EQ(hooked, device);

  const uint8_t cdb[12] = {0x00};
  uint8_t status = 0xFF, sense[18] = {};
  // Before the hook is attached and started commands go straight to the drive.
  EXPECT_NE(Entry<RegisterObserverFn>(kTableRegisterObserver)(Observer), 0u);
  // A registered observer alone is not enough: the command reaches Send, and false means that
  // nobody answered it.
  EXPECT_FALSE(PassCommand('E', cdb, 6, &status, sense, 18, nullptr, Send, nullptr));
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(g_sends, 1);

  EXPECT_NE(Entry<AttachHookFn>(kTableAttachHook)(), 0u);
  Entry<StartHookFn>(kTableStartHook)();
  EXPECT_FALSE(PassCommand('E', cdb, 6, &status, sense, 18, nullptr, Send, nullptr));
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].phase, kPhaseBeforeSend);
  EXPECT_EQ(g_seen[1].phase, kPhaseCompleted);
  EXPECT_EQ(g_seen[1].target, 3);
  EXPECT_EQ(g_sends, 2);

  // An answering observer keeps the command from the drive.
  g_answer = true;
  EXPECT_TRUE(PassCommand('E', cdb, 6, &status, sense, 18, nullptr, Send, nullptr));
  EXPECT_EQ(status, 0x02);
  EXPECT_EQ(sense[2], 0x02);
  EXPECT_EQ(g_sends, 2);
  // Just the before-send call was added, 2 + 1 = 3. An answered command has no completed phase.
  EXPECT_EQ(g_seen.size(), 3u);

  Entry<UnregisterObserverFn>(kTableUnregisterObserver)(Observer);
  // g_answer is still true, so an observer that was still registered would answer here and g_sends
  // would stay at 2.
  EXPECT_FALSE(PassCommand('E', cdb, 6, &status, sense, 18, nullptr, Send, nullptr));
  EXPECT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_sends, 3);
  Entry<DetachHookFn>(kTableDetachHook)();
}

TEST_F(HookTest, RefreshRoutineRegistersAndWithdraws) {
  EXPECT_FALSE(CallRescan(1));
  Entry<RegisterRescanCallbackFn>(kTableRegisterRescanCallback)(Rescan);
  EXPECT_TRUE(CallRescan(2));
  Entry<RegisterRescanCallbackFn>(kTableRegisterRescanCallback)(nullptr);
  EXPECT_FALSE(CallRescan(3));
  // Modes 1 and 3 were called with no routine registered, so 2 is the one mode that arrived.
  EXPECT_EQ(g_rescans, std::vector<int>{2});
}

// An emulated recorder behind the class driver: its polls pass the observers, which see what
// the drive answered, and a command an observer answers never reaches the drive.
TEST_F(HookTest, ClassDriverTrafficOfAnEmulatedDrive) {
  // The clock and its scope are declared before the drive and the class driver, so they outlive
  // both.
  VirtualClock clock;
  ScopedClock use(clock);
  storage::OpticalDrive drive(storage::DefaultRecorderIdentity(), {});
  ClassDriverDrive cd('E', drive, nullptr, 0, 0, 2, 0);
  nt::DeviceObject* hooked = device;
  // The class driver drive was given a null device, so there is none to hand out. Observers know
  // the drive by its address, here target 2.
  EXPECT_FALSE(Entry<GetHookedDeviceFn>(kTableGetHookedDevice)('E', &hooked));
  EXPECT_NE(Entry<RegisterObserverFn>(kTableRegisterObserver)(Observer), 0u);
  ASSERT_NE(Entry<AttachHookFn>(kTableAttachHook)(), 0u);
  Entry<StartHookFn>(kTableStartHook)();

  cd.PollMediaChange();  // empty drive
  // One poll sends two commands and each is seen in two phases: entries 0 and 1 belong to 0x4A,
  // entries 2 and 3 to TEST UNIT READY (0x00). The odd entries hold the drive's answers.
  ASSERT_EQ(g_seen.size(), 4u);
  EXPECT_EQ(g_seen[1].opcode, 0x4A);
  EXPECT_EQ(g_seen[1].event, 0);
  EXPECT_EQ(g_seen[3].opcode, 0x00);
  EXPECT_EQ(g_seen[3].status, 0x02);
  // 0x3A is "medium not present".
  EXPECT_EQ(g_seen[3].asc, 0x3A);
  EXPECT_EQ(g_seen[3].target, 2);

  std::string error;
  std::filesystem::path dir = std::getenv("QUILLON_TEST_TMP") ? std::getenv("QUILLON_TEST_TMP")
                                                               : std::filesystem::temp_directory_path().string();
  // An image left by an earlier run would be opened as it is, so both files are removed to get a
  // new blank disc.
  std::filesystem::remove(dir / "hook-cdrw.img");
  std::filesystem::remove(dir / "hook-cdrw.img.state");
  auto medium = storage::Medium::Open((dir / "hook-cdrw.img").string(),
                                      *storage::FindProfile("cdrw"), 1000, &error);
  ASSERT_NE(medium, nullptr) << error;
  drive.Insert(std::move(medium));
  g_seen.clear();
  cd.PollMediaChange();  // new medium event, then the unit attention of the change
  ASSERT_EQ(g_seen.size(), 4u);
  // Event 2 is "new media", and the sense code 0x28 below is "medium may have changed".
  EXPECT_EQ(g_seen[1].event, 2);
  EXPECT_EQ(g_seen[3].asc, 0x28);
  g_seen.clear();
  // A unit attention is reported once. The poll has already collected it, so the same command now
  // succeeds.
  EXPECT_EQ(cd.Send({0x00, 0, 0, 0, 0, 0}).status, 0);

  g_answer = true;
  // READ(10) of one block at address 0, with room for its 2048 bytes. The status checked below is
  // the observer's.
  ClassDriverDrive::Answer a = cd.Send({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048);
  EXPECT_TRUE(a.by_observer);
  EXPECT_EQ(a.status, 0x02);
  Entry<UnregisterObserverFn>(kTableUnregisterObserver)(Observer);
  Entry<DetachHookFn>(kTableDetachHook)();
}

// The class driver's own polling runs on the clock: one poll per period.
TEST_F(HookTest, ClassDriverPollsOnTheClock) {
  VirtualClock clock;
  ScopedClock use(clock);
  storage::OpticalDrive drive(storage::DefaultRecorderIdentity(), {});
  EXPECT_NE(Entry<RegisterObserverFn>(kTableRegisterObserver)(Observer), 0u);
  ASSERT_NE(Entry<AttachHookFn>(kTableAttachHook)(), 0u);
  Entry<StartHookFn>(kTableStartHook)();
  {
    // The inner scope ends the class driver drive before g_seen is counted, because its polling
    // fills that vector without a lock.
    ClassDriverDrive cd('E', drive, nullptr, 0, 0, 2, 0);
    cd.StartPolling(1000);
    // Waits in real time, since the virtual clock moves only through Advance. After 20 seconds it
    // gives back the count reached, so a stuck poll fails the comparison instead of hanging the
    // test.
    auto await = [&](uint64_t n) {
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (cd.polls() < n && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      return cd.polls();
    };
    while (clock.Waiters() == 0) std::this_thread::yield();
    EXPECT_EQ(cd.polls(), 0u);
    // The clock may advance only once the poller waits on it. A poller that started its wait after
    // the step would count its 1000 from the new time and miss this one.
    clock.Advance(1000);
    EXPECT_EQ(await(1), 1u);
    while (clock.Waiters() == 0) std::this_thread::yield();
    clock.Advance(1000);
    EXPECT_EQ(await(2), 2u);
  }
  EXPECT_EQ(g_seen.size(), 8u);  // two commands, two phases, two polls
  Entry<UnregisterObserverFn>(kTableUnregisterObserver)(Observer);
}

TEST_F(HookTest, RemovedDriveIsNoLongerCarried) {
  ASSERT_TRUE(AddHookedDrive('E', device, 0, 0, 1, 0));
  EXPECT_NE(Entry<RegisterObserverFn>(kTableRegisterObserver)(Observer), 0u);
  ASSERT_NE(Entry<AttachHookFn>(kTableAttachHook)(), 0u);
  Entry<StartHookFn>(kTableStartHook)();
  EXPECT_TRUE(RemoveHookedDrive('E'));
  EXPECT_FALSE(RemoveHookedDrive('E'));
  // One variable takes all four outputs because the lookup is expected to fail and none is read.
  uint8_t port;
  EXPECT_FALSE(Entry<GetScsiAddressFn>(kTableGetScsiAddress)('E', &port, &port, &port, &port));
  const uint8_t cdb[6] = {};
  uint8_t status = 0xFF, sense[18] = {};
  EXPECT_FALSE(PassCommand('E', cdb, 6, &status, sense, 18, nullptr, Send, nullptr));
  EXPECT_TRUE(g_seen.empty());
  EXPECT_EQ(g_sends, 1);  // still reaches the drive
  Entry<UnregisterObserverFn>(kTableUnregisterObserver)(Observer);
}

TEST_F(HookTest, UnloadRetiresTheEntries) {
  // Copied before the unload, because the table lies in the extension of the driver's device.
  const AddrHandle h = Get32(table, kTableRegisterRescanCallback);
  ASSERT_EQ(kernel->UnloadDriver("kwcdbhook"), nt::STATUS_SUCCESS);
  // The old handle value must name nothing now, so a client that kept it gets null and not a stale
  // function.
  EXPECT_EQ(Addresses().Resolve(h, 0, 1), nullptr);
  EXPECT_FALSE(CallRescan(1));
  EXPECT_FALSE(AddHookedDrive('E', nullptr, 0, 0, 0, 0));
  // Without the hook the class driver's commands go straight to the drive.
  const uint8_t cdb[6] = {};
  uint8_t status = 0xFF, sense[18] = {};
  EXPECT_FALSE(PassCommand('E', cdb, 6, &status, sense, 18, nullptr, Send, nullptr));
  EXPECT_EQ(g_sends, 1);
}

}  // namespace
}  // namespace platform::hook
