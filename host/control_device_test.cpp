// The control device as a driver of the NT stand-in: a request sent to "\Device\VYNWIFS" reaches
// the host's dispatch and comes back with its reply; the host stop takes the device away.
#include <gtest/gtest.h>

#include <cstring>

#include "host/control/api_request.h"
#include "host/control_device.h"
#include "host/dispatch.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/hook/hook.h"
#include "platform/nt/kernel.h"

namespace host {
namespace {

namespace nt = platform::nt;

// Setting DriverUnload here is what makes the kernel's UnloadDriver run HostStop, which both tests
// depend on.
nt::NTSTATUS Entry(nt::DriverObject* driver, const std::string&) {
  nt::NTSTATUS status = HostStart(driver);
  driver->DriverUnload = HostStop;
  return status;
}

struct Reply {
  nt::NTSTATUS status;
  uint64_t information;
};

// Sends one device-control request with the same buffer for input and output, and waits for its
// end. The outcome is read from the status block, which also carries the byte count, not from
// IoCallDriver's return value.
Reply Send(nt::DeviceObject* device, uint32_t code, void* buffer, uint32_t in, uint32_t out) {
  nt::KEvent event;
  nt::IoStatusBlock iosb;
  nt::Irp* irp = nt::IoBuildDeviceIoControlRequest(code, device, buffer, in, buffer, out, false,
                                                   &event, &iosb);
  nt::NTSTATUS status = nt::IoCallDriver(device, irp);
  // event and iosb live on this stack frame, so the function must not return while the request is
  // still pending.
  if (status == nt::STATUS_PENDING) nt::KeWaitForSingleObject(&event);
  return {iosb.Status, iosb.Information};
}

TEST(ControlDevice, AnswersTheProtocolUntilTheHostStops) {
  // The clock is declared before the kernel and so is destroyed after it.
  platform::VirtualClock clock;
  platform::ScopedClock use(clock);
  std::string error;
  auto kernel = nt::Kernel::Start(nt::KernelConfig{}, &error);
  ASSERT_TRUE(kernel) << error;
  ASSERT_EQ(kernel->LoadDriver("vynwifs", Entry), nt::STATUS_SUCCESS);
  nt::FileObject* file = nullptr;
  nt::DeviceObject* device = nullptr;
  ASSERT_EQ(nt::IoGetDeviceObjectPointer("\\Device\\VYNWIFS", 0, &file, &device),
            nt::STATUS_SUCCESS);
  uint8_t version[4] = {};
  // The version request needs no input; only an output length of at least 4 is checked.
  Reply r = Send(device, control::IOCTL_API_VERSION, version, 0, 4);
  EXPECT_EQ(r.status, nt::STATUS_SUCCESS);
  EXPECT_EQ(r.information, 4u);
  // The number is written out instead of taken from the constant, so a change of the interface
  // version shows up here.
  EXPECT_EQ(platform::Get32(version, 0), 12u);
  {
    // AttachDrive is called directly and not through the device, so the test has to open the
    // context that Dispatch opens for a request.
    rt::SystemContext context;
    ASSERT_NE(AttachDrive('E', 0), nullptr);
  }
  control::ApiRequest q(control::CMD_GET_DRIVE_STATUS);
  q.Put16(control::field::kDrive, 'E');
  r = Send(device, control::IOCTL_API_REQUEST, q.data(), 128, 128);
  EXPECT_EQ(r.status, nt::STATUS_SUCCESS);
  EXPECT_EQ(r.information, 128u);
  EXPECT_EQ(q.success(), 1);
  // The lengths differ, so the request is refused before the block is looked at.
  r = Send(device, control::IOCTL_API_REQUEST, q.data(), 128, 64);
  EXPECT_EQ(static_cast<uint32_t>(r.status), kStatusInvalidDeviceRequest);
  // Here the lengths agree, which leaves the control code itself as the reason for the refusal.
  r = Send(device, 0x422008, q.data(), 128, 128);
  EXPECT_EQ(static_cast<uint32_t>(r.status), kStatusInvalidDeviceRequest);
  // The reference from IoGetDeviceObjectPointer is given back before the driver that owns the
  // device is unloaded.
  nt::ObDereferenceObject(file);
  ASSERT_EQ(kernel->UnloadDriver("vynwifs"), nt::STATUS_SUCCESS);
  EXPECT_NE(nt::IoGetDeviceObjectPointer("\\Device\\VYNWIFS", 0, &file, &device),
            nt::STATUS_SUCCESS);
  {
    rt::SystemContext context;
    // With the device gone, these look at the host's own state to show that the stop also removed
    // the drive and reset the globals.
    EXPECT_EQ(FindDriveRecord('E'), nullptr);
    EXPECT_FALSE(Host().initialised);
  }
  kernel->Shutdown();
}

int g_observed = 0;
// Counts calls and ignores the command, so the totals do not depend on what is sent.
bool CountingObserver(uint32_t, nt::DeviceObject*, uint8_t, uint8_t, uint8_t, uint8_t,
                      const uint8_t*, uint32_t, uint8_t*, uint8_t*, uint32_t, uint8_t*) {
  ++g_observed;
  return false;
}

// The host attaches and starts the CD-ROM class hook when it starts and detaches it when it
// stops: in between the class driver's commands pass the observers.
TEST(ControlDevice, HostStartAndStopAttachAndDetachTheClassHook) {
  platform::VirtualClock clock;
  platform::ScopedClock use(clock);
  std::string error;
  auto kernel = nt::Kernel::Start(nt::KernelConfig{}, &error);
  ASSERT_TRUE(kernel) << error;
  ASSERT_EQ(kernel->LoadDriver("kwcdbhook", platform::hook::HookDriverEntry), nt::STATUS_SUCCESS);
  ASSERT_TRUE(platform::hook::AddHookedDrive('E', nullptr, 0, 0, 1, 0));
  nt::FileObject* file = nullptr;
  nt::DeviceObject* hook = nullptr;
  ASSERT_EQ(nt::IoGetDeviceObjectPointer(platform::hook::kHookDeviceName, 0, &file, &hook),
            nt::STATUS_SUCCESS);
  auto register_observer = platform::hook::ResolveEntry<platform::hook::RegisterObserverFn>(
      hook->DeviceExtension, platform::hook::kTableRegisterObserver);
  // The observer is registered with the hook directly, before the host is loaded. Its count
  // therefore shows whether the hook is attached and started, not what the host's own observers
  // do.
  ASSERT_NE(register_observer(CountingObserver), 0u);
  const uint8_t tur[6] = {};
  uint8_t status = 0, sense[18] = {};
  auto pass = [&] {
    // Starting from zero makes the result the count for this one command.
    g_observed = 0;
    platform::hook::PassCommand('E', tur, 6, &status, sense, 18, nullptr, nullptr, nullptr);
    return g_observed;
  };
  // The observer is registered, but without the host nothing has attached the hook yet.
  EXPECT_EQ(pass(), 0);
  ASSERT_EQ(kernel->LoadDriver("vynwifs", Entry), nt::STATUS_SUCCESS);
  EXPECT_EQ(pass(), 2);  // before sending and completed
  ASSERT_EQ(kernel->UnloadDriver("vynwifs"), nt::STATUS_SUCCESS);
  // The observer was not unregistered, so the zero comes from the hook being detached by the
  // host's stop.
  EXPECT_EQ(pass(), 0);
  nt::ObDereferenceObject(file);
  kernel->Shutdown();
}

}  // namespace
}  // namespace host
