// The manager as an NT driver on the kernel stand-in: driver entry scans over a device driver's
// control device, device records persist in the registry file across a restart of the machine,
// the Edm functions reach the driver through device-control requests, and the manager's own
// device maps the trace ring for one process at a time.
#include "devices/manager/nt_driver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "devices/manager/edm.h"
#include "devices/manager/fake_nt_driver.h"
#include "devices/manager/registry_store.h"
#include "platform/hook/hook.h"
#include "platform/nt/nt.h"

namespace edm {
namespace {

namespace nt = platform::nt;

// Boots a simulated NT machine with the manager driver loaded, then checks through the Edm
// functions, the registry and device-control requests what the manager did. Each test runs between
// Boot and Halt, after SetUp has put one fake drive in place and chosen an empty registry file.
// That file path stays the same within a test, so a second Boot reads what the first one stored.
// Halt also fails the test if the kernel recorded a fault on the way.
std::string TempFile(const std::string& name) {
  const char* dir = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path p = dir ? dir : std::filesystem::temp_directory_path().string();
  std::filesystem::create_directories(p);
  p /= name;
  // An old file of this name would bring device records from an earlier run into the first Boot;
  // removing a file that does not exist is no error.
  std::filesystem::remove(p);
  return p.string();
}

class NtManagerTest : public ::testing::Test {
 protected:
  // The kernel's fault list outlives a kernel object, so it is cleared here; otherwise a fault
  // from an earlier test would fail this one in Halt.
  void SetUp() override {
    nt::ClearKernelFaults();
    testing::FakeDevice writer;
    writer.config = testing::OpticalConfig("PLEXTOR", "DVDR   PX-716A", 1);
    writer.letter = 'E';
    fake.devices = {writer};
    // The driver entry works on this very object by pointer, so a test can change fake.devices
    // after Boot and a rescan sees the change.
    testing::SetFakeNtDriver(&fake);
    registry = TempFile("devmgr-registry.txt");
  }
  // Load order matters: the manager looks for the hook and scans for devices in its own driver
  // entry, so both other drivers must be loaded before it.
  void Boot(bool with_driver = true, bool with_hook = false) {
    std::string error;
    kernel = nt::Kernel::Start(nt::KernelConfig{registry, {}}, &error);
    ASSERT_TRUE(kernel) << error;
    if (with_hook) {
      ASSERT_EQ(kernel->LoadDriver("kwcdbhook", platform::hook::HookDriverEntry), 0);
    }
    if (with_driver) {
      ASSERT_EQ(kernel->LoadDriver("hydmcdb", testing::FakeZepiDriverEntry), 0);
    }
    ASSERT_EQ(kernel->LoadDriver("hydnddm", DdmDriverEntry), 0);
  }
  // Faults are read after the kernel is destroyed, so those raised during its destruction count
  // too. The front() call runs only when the list is not empty, because the message is built only
  // on failure.
  void Halt() {
    EXPECT_EQ(kernel->Shutdown(), 0);
    kernel.reset();
    EXPECT_TRUE(nt::KernelFaults().empty()) << nt::KernelFaults().front();
  }

  // Declared before kernel and so destroyed after it: if a test stops early, the drivers still
  // find their fake device while the kernel goes down.
  testing::FakeDriver fake;
  std::string registry;
  std::unique_ptr<nt::Kernel> kernel;
};

// Stores a setting and runs a whole open, read and close, then restarts the machine on the same
// registry file and looks for the records both through the Edm functions and in the registry
// itself.
TEST_F(NtManagerTest, DevicesPersistAcrossARestart) {
  Boot();
  ASSERT_EQ(EdmGetNumDevices(), 1u);
  const EdmDeviceHandle dev = EdmGetDeviceHandle(0);
  EXPECT_EQ(EdmGetProperty(dev, "DriveLetter"), uint32_t{'E'});
  EXPECT_EQ(EdmSetConfigValue(dev, "UserSetting", 7), 1u);

  // Open, read through a manager buffer, close: all through device-control requests.
  std::mutex mu;
  std::condition_variable cv;
  EdmDriverHandle driver = 0;
  int events = 0;
  // Serves both the open and the close. The handle and the event count are written under mu,
  // because the test thread waits for them.
  auto done = [&](uint32_t, uint8_t status, EdmDriverHandle d) {
    EXPECT_EQ(status, 0);
    std::lock_guard<std::mutex> lock(mu);
    driver = d;
    ++events;
    cv.notify_all();
  };
  ASSERT_EQ(EdmOpenDevice(dev, done, 1), 0);
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before sleeping, so a callback that ran before this wait is not
    // missed.
    cv.wait(lock, [&] { return events == 1; });
  }
  const AddrHandle req_buf = EdmBufferAlloc(driver, kIoreqSize);
  const AddrHandle data_buf = EdmBufferAlloc(driver, 2048);
  ASSERT_NE(req_buf, 0u);
  IoreqView req(platform::Addresses().Resolve(req_buf, 0, kIoreqSize));
  // The request carries only this routine's handle, so the object must stay in scope until the
  // read has completed.
  IoCompletionRoutine routine([&](AddrHandle) {
    std::lock_guard<std::mutex> lock(mu);
    ++events;
    cv.notify_all();
  });
  req.set_command(QREAD);
  req.set_address(9);
  req.set_count(1);
  req.set_data(data_buf);
  platform::Put32(req.bytes(), ioreq::kCompletion, routine.handle());
  EdmReqIo(driver, req_buf);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return events == 2; });
  }
  EXPECT_EQ(req.status(), 0);
  // The request asked for address 9, and the fake drive is expected to fill the block so that its
  // first byte is 9 as well.
  EXPECT_EQ(static_cast<uint8_t*>(platform::Addresses().Resolve(data_buf, 0, 1))[0], 9);
  ASSERT_EQ(EdmCloseDevice(driver, done, 2), 0);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return events == 3; });
  }
  EXPECT_EQ(EdmBufferFree(driver, req_buf), 0);
  EXPECT_EQ(EdmBufferFree(driver, data_buf), 0);
  Halt();
  EXPECT_EQ(EdmGetNumDevices(), 0u);  // the manager is gone with the machine

  Boot();
  ASSERT_EQ(EdmGetNumDevices(), 1u);
  // The default is 0, so 7 can come only from the value stored before the restart.
  EXPECT_EQ(EdmGetConfigValue(EdmGetDeviceHandle(0), "UserSetting", 0), 7u);
  nt::HANDLE key = nullptr;
  EXPECT_TRUE(nt::NT_SUCCESS(nt::ZwOpenKey(&key, std::string(kDdmKeyPath) + "\\Device.0")));
  nt::RegValue v;
  EXPECT_TRUE(nt::NT_SUCCESS(nt::ZwQueryValueKey(key, "ModelName", &v)));
  EXPECT_EQ(v.type, nt::REG_SZ);
  EXPECT_EQ(nt::RegStringText(v.data), "DVDR   PX-716A");
  EXPECT_TRUE(nt::NT_SUCCESS(nt::ZwQueryValueKey(key, "Device Type", &v)));
  EXPECT_EQ(v.type, nt::REG_BINARY);
  EXPECT_EQ(v.data.size(), 4u);
  nt::ZwClose(key);
  // One device makes one record: Device.0 exists and Device.1 must not.
  EXPECT_FALSE(nt::NT_SUCCESS(nt::ZwOpenKey(&key, std::string(kDdmKeyPath) + "\\Device.1")));
  Halt();
}

TEST_F(NtManagerTest, WithoutADeviceDriverTheListIsEmpty) {
  Boot(false);
  EXPECT_EQ(EdmGetNumDevices(), 0u);
  EXPECT_EQ(EdmGetVersion(), 3u);
  Halt();
}

// The CD-ROM class hook's call of the refresh routine rescans; unload withdraws the routine.
TEST_F(NtManagerTest, HookRefreshRoutineRescans) {
  Boot(true, true);
  EXPECT_EQ(EdmGetNumDevices(), 1u);
  std::vector<int> phases;
  EdmRegisterPnpCallback([&phases](int phase) { phases.push_back(phase); });
  testing::FakeDevice reader;
  reader.config = testing::OpticalConfig("TEAC", "CD-W540E", 2);
  reader.letter = 'F';
  // Adding the drive changes nothing yet; the manager still lists one device until the hook calls
  // its refresh routine.
  fake.devices.push_back(reader);
  EXPECT_TRUE(platform::hook::CallRescan(1));
  EXPECT_EQ(EdmGetNumDevices(), 2u);
  // One rescan calls the callback twice, first with 0 and then with 1.
  EXPECT_EQ(phases, (std::vector<int>{0, 1}));
  ASSERT_EQ(kernel->UnloadDriver("hydnddm"), 0);
  EXPECT_FALSE(platform::hook::CallRescan(1));
  Halt();
}

// Without the hook the manager starts all the same; a hook loaded later is not found.
TEST_F(NtManagerTest, StartsWithoutTheHook) {
  Boot(true, false);
  EXPECT_EQ(EdmGetNumDevices(), 1u);
  ASSERT_EQ(kernel->LoadDriver("kwcdbhook", platform::hook::HookDriverEntry), 0);
  EXPECT_FALSE(platform::hook::CallRescan(1));
  Halt();
}

TEST_F(NtManagerTest, TraceRingMapsIntoOneProcessAtATime) {
  Boot();
  nt::FileObject* viewer = nullptr;
  nt::FileObject* other = nullptr;
  ASSERT_EQ(nt::IoCreateFile("\\??\\hydnddm", nt::GENERIC_READ, 0, 0, nt::UserMode, &viewer), 0);
  ASSERT_EQ(nt::IoCreateFile("\\??\\hydnddm", nt::GENERIC_READ, 0, 0, nt::UserMode, &other), 0);
  uint8_t out[8] = {};
  nt::IoStatusBlock iosb;
  // A request code the device does not know is answered with status 0 and no bytes, not with an
  // error.
  EXPECT_EQ(nt::IoDeviceControlFile(viewer, 0x222900, nullptr, 0, out, 8, nt::UserMode, &iosb), 0);
  EXPECT_EQ(iosb.Information, 0u);

  // The status is the same whether or not a mapping was given; the caller learns the result from
  // Information, 4 bytes for a handle or 0 for none.
  EXPECT_EQ(nt::IoDeviceControlFile(viewer, IOCTL_DDM_MAP_TRACE, nullptr, 0, out, 4, nt::UserMode,
                                    &iosb),
            kTraceRequestStatus);
  ASSERT_EQ(iosb.Information, 4u);
  const AddrHandle ring = platform::Get32(out, 0);
  ASSERT_NE(platform::Addresses().Resolve(ring, 0, kTraceRingSize), nullptr);

  // Another process gets no address and cannot take the ring away.
  EXPECT_EQ(nt::IoDeviceControlFile(other, IOCTL_DDM_MAP_TRACE, nullptr, 0, out, 4, nt::UserMode,
                                    &iosb),
            kTraceRequestStatus);
  EXPECT_EQ(iosb.Information, 0u);
  EXPECT_EQ(nt::IoDeviceControlFile(other, IOCTL_DDM_UNMAP_TRACE, nullptr, 0, out, 4,
                                    nt::UserMode, &iosb),
            nt::STATUS_ACCESS_DENIED);
  EXPECT_NE(platform::Addresses().Resolve(ring, 0, kTraceRingSize), nullptr);

  // The viewer's process ends: its mapping goes, and tracing with it.
  nt::IoCloseFile(viewer);
  EXPECT_EQ(platform::Addresses().Resolve(ring, 0, kTraceRingSize), nullptr);
  nt::IoCloseFile(other);
  Halt();
}

TEST_F(NtManagerTest, RegistryStoreLimits) {
  Boot(false);
  RegistryStore store;
  // 256 characters are one over the limit for writing, so the store refuses the text.
  EXPECT_FALSE(store.WriteText(kDeviceStoreFile, "Device.5", "Long", std::string(256, 'x')));
  EXPECT_TRUE(store.WriteText(kDeviceStoreFile, "Device.5", "Long", std::string(255, 'x')));
  // 255 characters do not fit a 512-byte query answer as UTF-16: the default is read.
  EXPECT_EQ(store.ReadText(kDeviceStoreFile, "Device.5", "Long", "dflt", 300), "dflt");
  EXPECT_TRUE(store.WriteText(kDeviceStoreFile, "Device.5", "Short", "abcdef"));
  // The size counts a closing NUL, so 4 leaves room for three characters.
  EXPECT_EQ(store.ReadText(kDeviceStoreFile, "Device.5", "Short", "", 4), "abc");
  EXPECT_EQ(store.ReadText(kDeviceStoreFile, "Device.9", "Short", "none", 80), "none");
  EXPECT_EQ(store.ReadNumber(kDeviceStoreFile, "Device.5", "Missing", 17), 17u);
  // An empty section name puts the value in the DDM key itself, beside the device keys.
  EXPECT_TRUE(store.WriteNumber(kDeviceStoreFile, "", "Root", 0x01020304));
  EXPECT_EQ(store.ReadNumber(kDeviceStoreFile, "", "Root", 0), 0x01020304u);
  Halt();
}

}  // namespace
}  // namespace edm
