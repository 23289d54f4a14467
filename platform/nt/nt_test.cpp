// Tests of the kernel stand-in: devices and names, IRPs and completion, buffered device
// control, pool accounting, the registry, waits on the virtual clock, threads and work items.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/core/clock.h"
#include "platform/nt/ex.h"
#include "platform/nt/kernel.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "platform/nt/test_driver.h"
#include "platform/nt/timer.h"

namespace platform::nt {
namespace {

using testing::IOCTL_TEST_ECHO;
using testing::IOCTL_TEST_LEAK;
using testing::IOCTL_TEST_MODE;
using testing::IOCTL_TEST_OVERREPORT;
using testing::IOCTL_TEST_PENDING;
using testing::TestCounts;
using testing::TestDriverEntry;

// Emptied before use, so a registry.txt from an earlier run is not loaded. The fixture passes the
// test's name, which gives each of its tests a folder of its own.
std::filesystem::path TempDir(const std::string& name) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") / ("nt-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A running kernel with the test driver loaded. After each test: no kernel faults unless the
// test expected them, and nothing leaked from the pool.
class KernelTest : public ::testing::Test {
 protected:
  // The fault list is shared by the whole process and TearDown compares all of it, so it is
  // cleared before the kernel starts.
  void SetUp() override {
    ClearKernelFaults();
    dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    StartKernel();
  }
  void TearDown() override {
    // Shutdown records what was left behind, so it has to run before the faults are compared. If
    // the test has already shut the kernel down, this call returns at once and adds no fault. The
    // pointer is null when a start failed or the test dropped the kernel.
    if (kernel_) kernel_->Shutdown();
    kernel_.reset();
    // The lists must be equal in content and order, so an expected fault that did not happen fails
    // the test too.
    EXPECT_EQ(KernelFaults(), expected_faults_);
    EXPECT_EQ(leaks_.Report(), "");
    ClearKernelFaults();
  }
  void StartKernel() {
    std::string error;
    // The path is the same on each call, so a test that shuts the kernel down and calls this again
    // gets the registry it stored.
    kernel_ = Kernel::Start(KernelConfig{(dir_ / "registry.txt").string(), {}}, &error);
    ASSERT_TRUE(kernel_) << error;
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  void LoadTestDriver() { ASSERT_EQ(kernel_->LoadDriver("testdev", TestDriverEntry), STATUS_SUCCESS); }

  // Constructed before the kernel starts and read after it is gone, so the kernel's own
  // allocations are covered as well as the drivers'.
  PoolLeakChecker leaks_;
  std::filesystem::path dir_;
  std::unique_ptr<Kernel> kernel_;
  // Filled by a test that provokes faults on purpose. Left empty, it makes any recorded fault a
  // failure.
  std::vector<std::string> expected_faults_;
};

TEST_F(KernelTest, TestDriverAnswersBufferedDeviceControl) {
  LoadTestDriver();
  // Compared by difference, since tests that ran earlier in the process may have raised the counts
  // already.
  int creates = TestCounts().creates, cleanups = TestCounts().cleanups, closes = TestCounts().closes;
  FileObject* file;
  ASSERT_EQ(IoCreateFile("\\DosDevices\\testdev", GENERIC_READ, 0, 0, UserMode, &file),
            STATUS_SUCCESS);
  EXPECT_EQ(TestCounts().creates, creates + 1);

  char out[8] = {};
  IoStatusBlock iosb;
  // The driver answers the input reversed, so "dcba" shows that it handled the bytes and that the
  // buffer did not merely come back unchanged.
  ASSERT_EQ(IoDeviceControlFile(file, IOCTL_TEST_ECHO, "abcd", 4, out, sizeof out, UserMode, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 4u);
  EXPECT_EQ(std::string(out, 4), "dcba");

  // Starts at a value other than UserMode, so the check fails if no answer is copied back.
  uint8_t mode = 9;
  ASSERT_EQ(IoDeviceControlFile(file, IOCTL_TEST_MODE, nullptr, 0, &mode, 1, UserMode, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(mode, UserMode);

  // A request the driver leaves pending and completes from a work item.
  uint32_t value = 0;
  // The call answers the final status and not STATUS_PENDING: it returns after the work item has
  // completed the request, so value can be read at once.
  ASSERT_EQ(IoDeviceControlFile(file, IOCTL_TEST_PENDING, nullptr, 0, &value, 4, UserMode, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(value, 0x00C0FFEEu);

  // An output smaller than the input: the driver refuses and nothing is copied back.
  char small[2] = {'x', 'y'};
  EXPECT_EQ(IoDeviceControlFile(file, IOCTL_TEST_ECHO, "abcd", 4, small, 2, UserMode, &iosb),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(small, 2), "xy");
  EXPECT_EQ(IoDeviceControlFile(file, 0x22FFFC, nullptr, 0, nullptr, 0, UserMode, &iosb),
            STATUS_INVALID_DEVICE_REQUEST);

  IoCloseFile(file);
  EXPECT_EQ(TestCounts().cleanups, cleanups + 1);
  EXPECT_EQ(TestCounts().closes, closes + 1);
}

// Closing the handle and dropping the last reference are separate steps: the first sends cleanup,
// the second sends close. The test holds both and gives them up one at a time, checking the counts
// after each.
TEST_F(KernelTest, KernelHandleOfAFileSendsCleanupWhenClosedAndCloseWhenReleased) {
  LoadTestDriver();
  int cleanups = TestCounts().cleanups, closes = TestCounts().closes;
  HANDLE handle;
  IoStatusBlock iosb;
  ASSERT_EQ(ZwCreateFile(&handle, "\\??\\TESTDEV", 0, 0, FILE_SYNCHRONOUS_IO_NONALERT, &iosb),
            STATUS_SUCCESS);
  Object* object;
  // A refused lookup must not take a reference. If it did, the single dereference at the end would
  // not release the file and the close count would stay where it was.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, ObjectType::kKey, &object), STATUS_OBJECT_TYPE_MISMATCH);
  ASSERT_EQ(ObReferenceObjectByHandle(handle, ObjectType::kFile, &object), STATUS_SUCCESS);
  auto* file = static_cast<FileObject*>(object);
  EXPECT_EQ(IoGetRelatedDeviceObject(file)->name, "\\Device\\TestDev");
  ASSERT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(TestCounts().cleanups, cleanups + 1);
  EXPECT_EQ(TestCounts().closes, closes);  // the reference still holds the file
  ObDereferenceObject(file);
  EXPECT_EQ(TestCounts().closes, closes + 1);
}

TEST_F(KernelTest, HandlesLeftOpenAreReportedAtShutdown) {
  HANDLE key;
  ASSERT_EQ(ZwCreateKey(&key, "\\Registry\\Machine\\Forgotten"), STATUS_SUCCESS);
  // The handle is still open when Shutdown counts handles. TearDown calls Shutdown again, but that
  // call returns early, so the fault is recorded once.
  kernel_->Shutdown();
  expected_faults_ = {"1 kernel handle(s) left open at shutdown"};
  // Closed after the count was taken, so the handle is not left over for the kernel of a later
  // test.
  ZwClose(key);
}

TEST_F(KernelTest, CopyBackNeverPassesTheCallersOutput) {
  LoadTestDriver();
  FileObject* file;
  ASSERT_EQ(IoCreateFile("\\??\\TESTDEV", 0, 0, 0, KernelMode, &file), STATUS_SUCCESS);
  std::vector<char> out(8, 'z');
  IoStatusBlock iosb;
  // The driver claims 24 bytes for an output of 8. The request still succeeds, but Information is
  // cut to 8, only 8 bytes reach the caller, and the claim is recorded as a fault.
  EXPECT_EQ(IoDeviceControlFile(file, IOCTL_TEST_OVERREPORT, "12345678", 8, out.data(), 8,
                                KernelMode, &iosb),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 8u);
  EXPECT_EQ(std::string(out.data(), 8), "12345678");
  IoCloseFile(file);
  expected_faults_ = {"driver reported 24 bytes for an output of 8"};
}

TEST_F(KernelTest, NamesResolveThroughLinksWithoutRegardToCase) {
  LoadTestDriver();
  // The target is itself a link, so opening X: goes through two links before it reaches the
  // device.
  ASSERT_EQ(IoCreateSymbolicLink("\\??\\X:", "\\DosDevices\\TESTDEV"), STATUS_SUCCESS);
  struct Case {
    const char* name;
    NTSTATUS status;
    const char* remaining;
  } cases[] = {
      {"\\??\\TESTDEV", STATUS_SUCCESS, ""},
      {"\\DosDevices\\testdev", STATUS_SUCCESS, ""},
      {"\\GLOBAL??\\TestDev", STATUS_SUCCESS, ""},
      {"\\device\\TESTDEV", STATUS_SUCCESS, ""},
      {"\\??\\X:\\dir\\File.txt", STATUS_SUCCESS, "\\dir\\File.txt"},
      {"\\??\\TESTDEVICE", STATUS_OBJECT_NAME_NOT_FOUND, ""},
      {"\\??\\NOPE", STATUS_OBJECT_NAME_NOT_FOUND, ""},
      {"\\Nowhere\\x", STATUS_OBJECT_PATH_NOT_FOUND, ""},
      {"relative", STATUS_OBJECT_NAME_INVALID, ""},
      {"", STATUS_OBJECT_NAME_INVALID, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceObject* device;
    std::string remaining;
    EXPECT_EQ(ObReferenceDeviceByName(c.name, &device, &remaining), c.status);
    // A failed lookup has to write null, since device holds no value before the call.
    if (device) {
      EXPECT_EQ(device->name, "\\Device\\TestDev");
      EXPECT_EQ(remaining, c.remaining);
      // A successful lookup adds a reference, which the caller gives back.
      ObDereferenceObject(device);
    }
  }
  // This is the X: made above in another spelling, so it collides even though the target differs.
  EXPECT_EQ(IoCreateSymbolicLink("\\DosDevices\\x:", "\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION);
  // A device may be named in "\??" itself, as the host's control device is.
  DeviceObject* direct;
  ASSERT_EQ(IoCreateDevice(kernel_->FindDriver("testdev"), 0, "\\DosDevices\\DIRECT", 0x22, 0,
                           false, &direct),
            STATUS_SUCCESS);
  DeviceObject* found;
  ASSERT_EQ(ObReferenceDeviceByName("\\??\\direct", &found, nullptr), STATUS_SUCCESS);
  // The lookup must find this very device and not a copy or a link target, though the name was
  // created under "\DosDevices" in upper case.
  EXPECT_EQ(found, direct);
  ObDereferenceObject(found);
  EXPECT_EQ(IoCreateDevice(kernel_->FindDriver("testdev"), 0, "\\??\\Direct", 0x22, 0, false,
                           &found),
            STATUS_OBJECT_NAME_COLLISION);
  IoDeleteDevice(direct);
  // A loop of links is refused, not followed for ever.
  ASSERT_EQ(IoCreateSymbolicLink("\\??\\A", "\\??\\B"), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateSymbolicLink("\\??\\B", "\\??\\A"), STATUS_SUCCESS);
  DeviceObject* device;
  EXPECT_EQ(ObReferenceDeviceByName("\\??\\A", &device, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  // Shutdown reports each name still in the namespace, so the links have to go before the test
  // ends.
  for (const char* link : {"\\??\\A", "\\??\\B", "\\??\\X:"})
    EXPECT_EQ(IoDeleteSymbolicLink(link), STATUS_SUCCESS);
  // The name exists but belongs to a device, so deleting it as a link finds nothing.
  EXPECT_EQ(IoDeleteSymbolicLink("\\Device\\TestDev"), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A two-driver stack: a filter over a lower device, as a lower filter driver sits over a
// class driver's device.
struct StackRecord {
  // Written by LowerEntry when it creates the device, then by FilterEntry with the device its
  // attach returned.
  DeviceObject* lower = nullptr;
  DeviceObject* filter = nullptr;
  // The device passed to PassUpRoutine. The test expects the filter's, the device whose driver set
  // the routine, and not the one that completed the request.
  DeviceObject* routine_device = nullptr;
  bool routine_saw_pending = false;
  KEvent forwarded;
};
// The entry and dispatch routines get no context from the test, so they reach the record through
// this pointer. It must be set before the first LoadDriver, because LowerEntry writes through it.
StackRecord* g_stack;

// Runs on a worker thread after LowerDispatch queued it. The 7 tells this path from the 3 of a
// request completed at once.
void CompleteLater(DeviceObject*, void* context) {
  auto* irp = static_cast<Irp*>(context);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 7;
  IoCompleteRequest(irp);
}

// Codes whose function is odd pend; even ones complete at once.
NTSTATUS LowerDispatch(DeviceObject* device, Irp* irp) {
  uint32_t code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  // Shifting out the two method bits leaves the function number: 0x4 gives 1 and pends, while 0x0
  // gives 0 and 0x10 gives 4, which complete at once.
  if ((code >> 2) & 1) {
    // Marked before the item is queued, because the worker may complete the request before this
    // routine returns. For the same reason the request is not touched after queueing.
    IoMarkIrpPending(irp);
    IoWorkItem* item = IoAllocateWorkItem(device);
    IoQueueWorkItem(item, CompleteLater, DelayedWorkQueue, irp);
    IoFreeWorkItem(item);  // the queued item keeps the device referenced
    return STATUS_PENDING;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 3;
  IoCompleteRequest(irp);
  return STATUS_SUCCESS;
}

// PendingReturned tells that the driver below marked the request pending. The routine repeats the
// mark for the filter's own location, because FilterDispatch returns the lower driver's
// STATUS_PENDING as its own and the two must agree. Answering STATUS_SUCCESS lets completion go on
// upwards.
NTSTATUS PassUpRoutine(DeviceObject* device, Irp* irp, void*) {
  g_stack->routine_device = device;
  g_stack->routine_saw_pending = irp->PendingReturned;
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// STATUS_MORE_PROCESSING_REQUIRED stops the completion here, which gives the request back to
// FilterDispatch. Without it the request would be finished before the filter could change the
// result and complete it again.
NTSTATUS SignalRoutine(DeviceObject*, Irp*, void* context) {
  static_cast<KEvent*>(context)->Set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Code 0x10 (function 4): forward synchronously, then complete again; others: pass up.
NTSTATUS FilterDispatch(DeviceObject*, Irp* irp) {
  uint32_t code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  // Has to come before IoSetCompletionRoutine, because the routine is kept in the next location,
  // which this copy fills.
  IoCopyCurrentIrpStackLocationToNext(irp);
  if (code == 0x10) {
    KEvent done;
    IoSetCompletionRoutine(irp, SignalRoutine, &done, true, true, true);
    // If the lower driver completes at once, the routine has run before the call returns and there
    // is nothing to wait for. The wait also keeps done, a local, alive until a pending request has
    // signalled it.
    if (IoCallDriver(g_stack->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done);
    // Adds to what the lower driver reported: 3 becomes 103, which shows that both drivers handled
    // the request.
    irp->IoStatus.Information += 100;
    IoCompleteRequest(irp);
    return STATUS_SUCCESS;
  }
  IoSetCompletionRoutine(irp, PassUpRoutine, nullptr, true, true, true);
  // The lower driver's status is passed on as it is, so a STATUS_PENDING here goes together with
  // the mark made in PassUpRoutine.
  return IoCallDriver(g_stack->lower, irp);
}

NTSTATUS LowerEntry(DriverObject* driver, const std::string&) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerDispatch;
  return IoCreateDevice(driver, 0, "\\Device\\Lower0", FILE_DEVICE_CD_ROM, FILE_REMOVABLE_MEDIA,
                        false, &g_stack->lower);
}

NTSTATUS FilterEntry(DriverObject* driver, const std::string&) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDispatch;
  // The filter's device has no name; requests reach it because it is attached on top of the lower
  // one.
  NTSTATUS status = IoCreateDevice(driver, 0, "", FILE_DEVICE_CD_ROM, 0, false, &g_stack->filter);
  if (!NT_SUCCESS(status)) return status;
  // Keeps the device directly below, which is where requests are forwarded and what FilterUnload
  // passes to the detach.
  g_stack->lower = IoAttachDeviceToDeviceStack(g_stack->filter, g_stack->lower);
  return STATUS_SUCCESS;
}

// Detaches before deleting, so the lower device no longer leads to a filter that is gone. The
// detach takes the lower device, not the filter's.
void FilterUnload(DriverObject*) {
  IoDetachDevice(g_stack->lower);
  IoDeleteDevice(g_stack->filter);
}
void LowerUnload(DriverObject*) { IoDeleteDevice(g_stack->lower); }

TEST_F(KernelTest, CompletionRoutinesRunUpTheStackAndPendingPropagates) {
  StackRecord record;
  g_stack = &record;
  ASSERT_EQ(kernel_->LoadDriver("lower", LowerEntry), STATUS_SUCCESS);
  kernel_->FindDriver("lower")->DriverUnload = LowerUnload;
  ASSERT_EQ(kernel_->LoadDriver("filter", FilterEntry), STATUS_SUCCESS);
  // FilterEntry sets no unload routine, and without one the UnloadDriver call at the end would
  // answer STATUS_INVALID_DEVICE_REQUEST.
  kernel_->FindDriver("filter")->DriverUnload = FilterUnload;
  DeviceObject* lower = record.lower;
  ASSERT_EQ(IoGetAttachedDevice(lower), record.filter);
  // One location for the filter and one for the lower device, so a request built for the top of
  // the stack can be forwarded once.
  EXPECT_EQ(record.filter->StackSize, 2);

  // Code 0x0 is passed up with 3, 0x4 pends and comes back with 7, and 0x10 is completed twice and
  // comes back with 103.
  struct Case {
    uint32_t code;
    bool pends;
    uint64_t information;
  } cases[] = {{0x0, false, 3}, {0x4, true, 7}, {0x10, false, 103}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Cleared in each round, so a device noted in the round before cannot satisfy the check.
    record.routine_device = nullptr;
    KEvent event;
    IoStatusBlock iosb;
    // Built for the top of the stack, so that it has a location for both drivers. Its completion
    // ends the request, so afterwards only event and iosb are read.
    Irp* irp = IoBuildDeviceIoControlRequest(c.code, IoGetAttachedDevice(lower), nullptr, 0,
                                             nullptr, 0, false, &event, &iosb);
    NTSTATUS status = IoCallDriver(IoGetAttachedDevice(lower), irp);
    EXPECT_EQ(status, c.pends ? STATUS_PENDING : STATUS_SUCCESS);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, c.information);
    // Code 0x10 uses SignalRoutine, which writes nothing to the record.
    if (c.code != 0x10) {
      EXPECT_EQ(record.routine_device, record.filter);
      EXPECT_EQ(record.routine_saw_pending, c.pends);
    }
  }
  // The filter's unload detaches it; the lower device is alone again.
  ASSERT_EQ(kernel_->UnloadDriver("filter"), STATUS_SUCCESS);
  EXPECT_EQ(IoGetAttachedDevice(lower), lower);
}

// Forwards every request to the same device, as a filter that never attached properly would:
// the request was sized for one device, so there is no location for the second call.
NTSTATUS ForwardWithoutStack(DeviceObject* device, Irp* irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  return IoCallDriver(device, irp);
}

NTSTATUS LoopEntry(DriverObject* driver, const std::string&) {
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ForwardWithoutStack;
  driver->DriverUnload = [](DriverObject* d) { IoDeleteDevice(d->DeviceObject); };
  DeviceObject* device;
  // The local pointer is not needed afterwards: the test and the unload routine find the device
  // through the driver's DeviceObject.
  return IoCreateDevice(driver, 0, "\\Device\\Loop", FILE_DEVICE_UNKNOWN, 0, false, &device);
}

TEST_F(KernelTest, RequestWithoutStackLocationLeftFailsInsteadOfOverrunning) {
  ASSERT_EQ(kernel_->LoadDriver("loop", LoopEntry), STATUS_SUCCESS);
  DeviceObject* device = kernel_->FindDriver("loop")->DeviceObject;
  KEvent event;
  IoStatusBlock iosb;
  Irp* irp = IoBuildDeviceIoControlRequest(0, device, nullptr, 0, nullptr, 0, false, &event, &iosb);
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_INSUFFICIENT_RESOURCES);
  // The driver does not complete the request itself. The refused inner call does, so the sender's
  // event is set and its status block filled, and a sender that waits does not hang.
  EXPECT_TRUE(event.ReadState());
  EXPECT_EQ(iosb.Status, STATUS_INSUFFICIENT_RESOURCES);
  // The first fault comes from the copy to a next location that is not there, the second from the
  // IoCallDriver after it.
  expected_faults_ = {"no next stack location in the request",
                      "request sent to \\Driver\\loop without a stack location for it"};
}

// Reads fill the buffer the device's I/O method gives them with the byte offset's low byte.
NTSTATUS FillRead(DeviceObject* device, Irp* irp) {
  IoStackLocation* sl = IoGetCurrentIrpStackLocation(irp);
  // A buffered request has a system buffer that is copied to the caller on completion, a direct
  // one has an MDL over the caller's memory, and one with neither flag has the caller's own
  // pointer.
  uint8_t* buffer = (device->Flags & DO_BUFFERED_IO) ? static_cast<uint8_t*>(irp->SystemBuffer)
                    : (device->Flags & DO_DIRECT_IO)
                        ? static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress))
                        : static_cast<uint8_t*>(irp->UserBuffer);
  std::memset(buffer, static_cast<int>(sl->Parameters.Read.ByteOffset & 0xFF), sl->Parameters.Read.Length);
  irp->IoStatus.Status = STATUS_SUCCESS;
  // Must be the full length: for a buffered read it decides how many bytes are copied back to the
  // caller.
  irp->IoStatus.Information = sl->Parameters.Read.Length;
  IoCompleteRequest(irp);
  return STATUS_SUCCESS;
}

NTSTATUS ReadersEntry(DriverObject* driver, const std::string&) {
  driver->MajorFunction[IRP_MJ_READ] = FillRead;
  // Each delete makes the next device the head of the list, so no link is read from a device that
  // is already deleted.
  driver->DriverUnload = [](DriverObject* d) {
    while (d->DeviceObject) IoDeleteDevice(d->DeviceObject);
  };
  const struct {
    const char* name;
    uint32_t flags;
  } devices[] = {{"\\Device\\Buffered", DO_BUFFERED_IO}, {"\\Device\\Direct", DO_DIRECT_IO},
                 {"\\Device\\Neither", 0}};
  for (const auto& d : devices) {
    DeviceObject* device;
    NTSTATUS status = IoCreateDevice(driver, 0, d.name, FILE_DEVICE_DISK, 0, false, &device);
    if (!NT_SUCCESS(status)) return status;
    // Added to the flags and not assigned, so that bits IoCreateDevice has set are kept.
    device->Flags |= d.flags;
  }
  return STATUS_SUCCESS;
}

TEST_F(KernelTest, ReadRequestsReachTheBufferOfEachIoMethod) {
  ASSERT_EQ(kernel_->LoadDriver("readers", ReadersEntry), STATUS_SUCCESS);
  for (const char* name : {"\\Device\\Buffered", "\\Device\\Direct", "\\Device\\Neither"}) {
    SCOPED_TRACE(name);
    DeviceObject* device;
    ASSERT_EQ(ObReferenceDeviceByName(name, &device, nullptr), STATUS_SUCCESS);
    // Twice the length of the request, so that a write past its 8 bytes shows at buffer[8].
    uint8_t buffer[16] = {};
    KEvent event;
    IoStatusBlock iosb;
    // The offset 0x4207 has the low byte 0x07, which is the value FillRead writes to each byte.
    Irp* irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, device, buffer, 8, 0x4207, &event, &iosb);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 8u);
    EXPECT_EQ(buffer[0], 0x07);
    EXPECT_EQ(buffer[7], 0x07);
    EXPECT_EQ(buffer[8], 0);  // nothing past the request's length
    ObDereferenceObject(device);
  }
}

TEST_F(KernelTest, PoolLeakCheckerNamesTheLeakedBlock) {
  LoadTestDriver();
  // A checker of its own, made before the leaking request and read after the unload, so that a
  // block the driver frees when it unloads would not be listed. The test frees the block later,
  // which leaves the fixture's checker with nothing to report.
  PoolLeakChecker checker;
  FileObject* file;
  ASSERT_EQ(IoCreateFile("\\??\\TESTDEV", 0, 0, 0, KernelMode, &file), STATUS_SUCCESS);
  IoStatusBlock iosb;
  ASSERT_EQ(IoDeviceControlFile(file, IOCTL_TEST_LEAK, nullptr, 0, nullptr, 0, KernelMode, &iosb),
            STATUS_SUCCESS);
  IoCloseFile(file);
  ASSERT_EQ(kernel_->UnloadDriver("testdev"), STATUS_SUCCESS);
  EXPECT_EQ(checker.Report(), "leaked 32 bytes tagged 'Leak'\n");

  // Freeing with the wrong tag is a fault and frees nothing; the right tag frees it.
  void* leaked = checker.Leaks().at(0).address;
  ExFreePoolWithTag(leaked, PoolTag("Ddk "));
  EXPECT_EQ(checker.Leaks().size(), 1u);
  ExFreePoolWithTag(leaked, PoolTag("Leak"));
  EXPECT_EQ(checker.Report(), "");
  // The block is already free, so this second free is a fault as well, the last of the two
  // expected.
  ExFreePool(leaked);
  expected_faults_ = {"pool block tagged 'Leak' freed with tag 'Ddk '",
                      "pool free of a block that is not allocated"};
}

TEST_F(KernelTest, ContiguousMemoryAndMappingsAreAccounted) {
  EXPECT_EQ(MmAllocateContiguousMemory(0x1000001, 0xFFFFFF), nullptr);  // past 16 MB
  void* ring = MmAllocateContiguousMemory(0x8000, 0xFFFFFFFF);
  ASSERT_NE(ring, nullptr);
  Mdl* mdl = IoAllocateMdl(ring, 0x8000);
  MmBuildMdlForNonPagedPool(mdl);
  void* user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached);
  // There is one address space, so the mapping answers the address the block already has.
  EXPECT_EQ(user, ring);
  EXPECT_EQ(MmOutstandingMappings(), 1u);
  MmUnmapLockedPages(user, mdl);
  // The first unmap removed the only entry, so this one finds none and records the expected fault.
  MmUnmapLockedPages(user, mdl);
  // Freed after the unmap, because the mapping is looked up by the MDL's pointer.
  IoFreeMdl(mdl);
  MmFreeContiguousMemory(ring);
  expected_faults_ = {"unmapping pages that are not mapped"};
}

TEST_F(KernelTest, PoolFailureInjectionRefusesChosenAllocations) {
  // Refuses by tag, so an allocation of the same size with another tag still succeeds.
  SetPoolFailureInjector([](size_t, uint32_t tag) { return tag == PoolTag("Fail"); });
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Fail")), nullptr);
  void* ok = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Good"));
  EXPECT_NE(ok, nullptr);
  ExFreePoolWithTag(ok, PoolTag("Good"));
  // The injector is not tied to the fixture and would go on refusing blocks in later tests. The
  // checks above are EXPECTs, so this line is reached even when one fails.
  SetPoolFailureInjector(nullptr);
}

TEST_F(KernelTest, DriverEntryFailureAndUnloadRules) {
  // LoadDriver hands back the entry's own status. No fault is expected, because the entry made no
  // device before it failed.
  EXPECT_EQ(kernel_->LoadDriver("bad", [](DriverObject*, const std::string&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(kernel_->LoadedDrivers().empty());
  LoadTestDriver();
  // The name is checked before the entry is called, so the refused load does not disturb the
  // driver already there.
  EXPECT_EQ(kernel_->LoadDriver("testdev", TestDriverEntry), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(kernel_->UnloadDriver("nothing"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(kernel_->LoadedDrivers(), std::vector<std::string>{"testdev"});
  // The service key exists for the driver to keep its settings in.
  HANDLE key;
  ASSERT_EQ(ZwOpenKey(&key, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testdev"),
            STATUS_SUCCESS);
  ZwClose(key);
  int shutdowns = TestCounts().shutdowns, unloads = TestCounts().unloads;
  // Shutdown notifies the registered devices before it unloads the drivers, so the device is still
  // there to count its notification. Each count goes up by one.
  ASSERT_EQ(kernel_->Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(TestCounts().shutdowns, shutdowns + 1);
  EXPECT_EQ(TestCounts().unloads, unloads + 1);
}

TEST_F(KernelTest, OpenOfMissingOrDeletedDeviceFails) {
  FileObject* file;
  EXPECT_EQ(IoCreateFile("\\??\\TESTDEV", 0, 0, 0, UserMode, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  LoadTestDriver();
  ASSERT_EQ(IoCreateFile("\\??\\TESTDEV", 0, 0, 0, UserMode, &file), STATUS_SUCCESS);
  // The driver unloads while the file is open: the device is gone from the namespace but its
  // object lives until the file closes.
  ASSERT_EQ(kernel_->UnloadDriver("testdev"), STATUS_SUCCESS);
  FileObject* second;
  // The same answer as before the driver was loaded, although the first file is still open: the
  // open file keeps the device object, not its name.
  EXPECT_EQ(IoCreateFile("\\??\\TESTDEV", 0, 0, 0, UserMode, &second), STATUS_OBJECT_NAME_NOT_FOUND);
  IoCloseFile(file);
}

TEST_F(KernelTest, RegistryKeysValuesAndEnumeration) {
  HANDLE key;
  uint32_t disposition;
  const char* path = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DDM";
  ASSERT_EQ(ZwCreateKey(&key, path, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  auto text = RegStringData("Window");
  ASSERT_EQ(ZwSetValueKey(key, "Text", REG_SZ, text.data(), static_cast<uint32_t>(text.size())),
            STATUS_SUCCESS);
  auto dword = RegDwordData(0x12345678);
  ASSERT_EQ(ZwSetValueKey(key, "Number", REG_DWORD, dword.data(), 4), STATUS_SUCCESS);
  uint8_t blob[] = {1, 2, 3};
  ASSERT_EQ(ZwSetValueKey(key, "Blob", REG_BINARY, blob, 3), STATUS_SUCCESS);
  // Matches "Number" without regard to case, so it replaces that value and adds none. The
  // enumeration below still gives the first spelling in its first place.
  ASSERT_EQ(ZwSetValueKey(key, "number", REG_DWORD, dword.data(), 4), STATUS_SUCCESS);  // same value

  RegValue v;
  ASSERT_EQ(ZwQueryValueKey(key, "TEXT", &v), STATUS_SUCCESS);
  EXPECT_EQ(v.type, REG_SZ);
  EXPECT_EQ(RegStringText(v.data), "Window");
  EXPECT_EQ(ZwQueryValueKey(key, "Missing", &v), STATUS_OBJECT_NAME_NOT_FOUND);
  std::vector<std::string> names;
  // Values come in the order they were first set. The loop ends at the first index that has no
  // value.
  for (uint32_t i = 0; ZwEnumerateValueKey(key, i, &v) == STATUS_SUCCESS; ++i) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Text", "Number", "Blob"}));

  HANDLE child;
  for (const char* sub : {"Zeta", "alpha", "Mid"}) {
    // With a parent handle the path is taken relative to that key.
    ASSERT_EQ(ZwCreateKey(&child, sub, nullptr, key), STATUS_SUCCESS);
    ZwClose(child);
  }
  ASSERT_EQ(ZwCreateKey(&child, "Mid\\Deeper", &disposition, key), STATUS_SUCCESS);
  ZwClose(child);
  names.clear();
  std::string name;
  for (uint32_t i = 0; ZwEnumerateKey(key, i, &name) == STATUS_SUCCESS; ++i) names.push_back(name);
  // Subkeys are sorted without regard to case, unlike values; in plain byte order "alpha" would
  // come after "Zeta". "Deeper" is missing because only direct subkeys are listed.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Mid", "Zeta"}));

  // A key with subkeys is not deleted; a leaf is, and its open handles then see it gone.
  HANDLE mid;
  ASSERT_EQ(ZwOpenKey(&mid, "mid", key), STATUS_SUCCESS);
  // Refused because of "Deeper". Once that is deleted, the same handle deletes "Mid" below.
  EXPECT_EQ(ZwDeleteKey(mid), STATUS_ACCESS_DENIED);
  HANDLE deeper;
  ASSERT_EQ(ZwOpenKey(&deeper, std::string(path) + "\\MID\\deeper"), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteKey(deeper), STATUS_SUCCESS);
  EXPECT_EQ(ZwSetValueKey(deeper, "x", REG_DWORD, dword.data(), 4), STATUS_KEY_DELETED);
  EXPECT_EQ(ZwDeleteKey(mid), STATUS_SUCCESS);
  // Handles of deleted keys stay open and have to be closed too, or Shutdown would count them.
  for (HANDLE h : {key, mid, deeper}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // The handle is already closed. The second close answers an error and records no fault.
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);

  // The cases are a missing key, a root outside the registry, an empty component between two
  // backslashes, and a control character in a name.
  struct BadPath {
    const char* path;
    NTSTATUS status;
  } bad[] = {{"\\Registry\\Machine\\Nope", STATUS_OBJECT_NAME_NOT_FOUND},
             {"\\Elsewhere\\Key", STATUS_OBJECT_PATH_NOT_FOUND},
             {"\\Registry\\Machine\\\\Double", STATUS_OBJECT_NAME_INVALID},
             {"\\Registry\\Machine\\Ctl\x01", STATUS_OBJECT_NAME_INVALID}};
  for (const BadPath& b : bad) {
    SCOPED_TRACE(b.path);
    EXPECT_EQ(ZwOpenKey(&key, b.path), b.status);
  }
}

TEST_F(KernelTest, RegistryPersistsAcrossRestartAndRefusesADamagedFile) {
  HANDLE key;
  ASSERT_EQ(ZwCreateKey(&key, "\\Registry\\Machine\\Software\\Quote\"Key"), STATUS_SUCCESS);
  // Holds a zero byte, a quote, a backslash and a newline, as the value's name partly does, to
  // show that nothing in the stored text is cut short or taken for syntax.
  std::vector<uint8_t> odd = {0, 0xFF, '"', '\\', '\n'};
  ASSERT_EQ(ZwSetValueKey(key, "odd \"name\"\\\n", REG_BINARY, odd.data(), 5), STATUS_SUCCESS);
  ASSERT_EQ(ZwSetValueKey(key, "", REG_SZ, nullptr, 0), STATUS_SUCCESS);
  ZwClose(key);
  // A class name is kept, even on a key with nothing else; opening again keeps the first.
  ASSERT_EQ(ZwCreateKey(&key, "\\Registry\\Machine\\Empty\\Key", nullptr, nullptr, "Class \"q\"\\"),
            STATUS_SUCCESS);
  ZwClose(key);
  ASSERT_EQ(ZwCreateKey(&key, "\\Registry\\Machine\\Empty\\Key", nullptr, nullptr, "Other"), STATUS_SUCCESS);
  ZwClose(key);
  ASSERT_EQ(kernel_->Shutdown(), STATUS_SUCCESS);
  kernel_.reset();

  // Shutdown cleared the registry in memory, so what the test finds from here on was read from the
  // file.
  StartKernel();
  ASSERT_EQ(ZwOpenKey(&key, "\\Registry\\Machine\\Software\\quote\"key"), STATUS_SUCCESS);
  RegValue v;
  ASSERT_EQ(ZwQueryValueKey(key, "odd \"name\"\\\n", &v), STATUS_SUCCESS);
  EXPECT_EQ(v.type, REG_BINARY);
  EXPECT_EQ(v.data, odd);
  ASSERT_EQ(ZwQueryValueKey(key, "", &v), STATUS_SUCCESS);
  EXPECT_TRUE(v.data.empty());
  ZwClose(key);
  ASSERT_EQ(ZwOpenKey(&key, "\\Registry\\Machine\\Empty\\Key"), STATUS_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(ZwQueryKey(key, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.class_name, "Class \"q\"\\");
  EXPECT_EQ(info.values, 0u);
  ZwClose(key);
  // Frees the process's kernel slot. Otherwise the next Start would fail because a kernel is
  // running and would not read the damaged file.
  ASSERT_EQ(kernel_->Shutdown(), STATUS_SUCCESS);
  kernel_.reset();

  // A damaged file stops the start with the line named, and is left as it was.
  std::string damaged = "[\\Registry\\Machine\\A]\n\"v\"=4:0102\n\"w\"=4:01X2\n";
  { std::ofstream(dir_ / "registry.txt") << damaged; }
  // The stream above is a temporary, closed at the end of its statement, so the file is complete
  // before Start reads it.
  std::string error;
  // The X in "01X2" is no hex digit and stands on the third line. kernel_ stays null, so TearDown
  // has nothing to shut down.
  EXPECT_FALSE(Kernel::Start(KernelConfig{(dir_ / "registry.txt").string(), {}}, &error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
  std::ifstream in(dir_ / "registry.txt");
  // A failed Start marks its kernel as shut down, so the destructor does not store a registry over
  // the damaged file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

// Damaged registry files: random edits of a stored registry either load or fail with the line
// named, and a failed load keeps the registry as it was.
TEST(RegistryFile, RandomlyDamagedFilesLoadOrFailCleanly) {
  const std::string seed =
      "; Machine registry\n[\\Registry\\Machine\\A]\n\"v\\x22q\"=4:01020304\n"
      "[\\Registry\\Machine\\A\\B]\n@class=\"c\\x22\"\n\"\"=1:41004200\n\"bin\"=3:\n";
  // The format's punctuation, hex digits, some letters, line ends, a space and a zero byte, so
  // that many edits hit the syntax. The zero byte is written out because the draw below leaves out
  // the literal's own terminator.
  const char alphabet[] = "[]\"=:;@\\x0123456789ABCDEFZz\n\r \0";
  // A fixed seed gives the same edits on each run, so a failing round can be repeated.
  std::mt19937 rng(1217);
  for (int round = 0; round < 2000; ++round) {
    std::string text = seed;
    for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
      // May equal the text's length: an insertion then appends, and an overwrite does nothing.
      size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      if (rng() % 2) text.insert(at, 1, c);
      else if (at < text.size()) text[at] = c;
    }
    std::string error;
    // Loads a known key first, to show that a failed load of the damaged text leaves it in place.
    ASSERT_EQ(RegistryLoadText("[\\Registry\\Keep]\n", "", &error), STATUS_SUCCESS);
    if (!NT_SUCCESS(RegistryLoadText(text, "", &error))) {
      // Searching backwards from position 0 makes this a test for a prefix.
      ASSERT_EQ(error.rfind("registry line ", 0), 0u) << error;
      HANDLE key;
      ASSERT_EQ(ZwOpenKey(&key, "\\Registry\\Keep"), STATUS_SUCCESS);
      ZwClose(key);
    }
    // Without a kernel no Shutdown clears the registry, so each round clears it itself, and the
    // last one leaves nothing for later tests.
    RegistryReset();
  }
}

TEST_F(KernelTest, FlushStoresTheRegistryAtOnce) {
  HANDLE key;
  ASSERT_EQ(ZwCreateKey(&key, "\\Registry\\Machine\\Flushed"), STATUS_SUCCESS);
  auto dword = RegDwordData(7);
  ASSERT_EQ(ZwSetValueKey(key, "Seven", REG_DWORD, dword.data(), 4), STATUS_SUCCESS);
  ASSERT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
  ZwClose(key);
  // Read while the kernel still runs, because Shutdown would store the registry as well and hide a
  // flush that did nothing.
  std::ifstream in(dir_ / "registry.txt");
  std::string text(std::istreambuf_iterator<char>(in), {});
  // The 4 is the type REG_DWORD, and the value 7 is stored low byte first as 07000000.
  EXPECT_NE(text.find("[\\Registry\\Machine\\Flushed]\n\"Seven\"=4:07000000\n"), std::string::npos)
      << text;
}

// Yields until at least n threads wait on the clock. Without it a test could advance the time
// before a thread has begun its wait, and the deadline would then be counted from the later time.
void AwaitWaiters(VirtualClock& clock, int n) {
  while (clock.Waiters() < n) std::this_thread::yield();
}

TEST_F(KernelTest, VirtualClockDrivesKernelTimedWaits) {
  VirtualClock clock;
  // Declared after the clock, so it is destroyed first and the clock is no longer current when it
  // goes away.
  ScopedClock use(clock);
  KEvent event;
  KSemaphore semaphore(0, 2);
  // Starts at -1, which none of the expected waits answers, so an unchanged value means the wait
  // has not returned.
  std::atomic<NTSTATUS> single{-1}, multiple{-1};
  std::thread a([&] { single = KeWaitForSingleObject(&event, 500); });
  std::thread b([&] {
    DispatcherObject* objects[] = {&event, &semaphore};
    multiple = KeWaitForMultipleObjects(objects, false, 1000);
  });
  AwaitWaiters(clock, 2);
  // The earlier of the two deadlines, 500 and 1000.
  EXPECT_EQ(clock.NextDeadline(), 500u);
  clock.Advance(499);
  // At 499 both threads still wait. One more tick reaches 500 and ends only the first wait.
  AwaitWaiters(clock, 2);
  EXPECT_EQ(single.load(), -1);
  clock.Advance(1);
  a.join();
  EXPECT_EQ(single.load(), STATUS_TIMEOUT);
  // Answers the count before the release.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 1), 0);
  b.join();
  // The semaphore is the second object, so the wait answers index 1. The first, the event, was not
  // set.
  EXPECT_EQ(multiple.load(), STATUS_WAIT_0 + 1);
  EXPECT_EQ(semaphore.ReadState(), 0);  // the wait took the unit
  // Time has not moved since the first time-out, so the second wait was ended by the semaphore and
  // not by its deadline at 1000.
  EXPECT_EQ(clock.Now(), 500u);

  // A delay is a timed wait too.
  std::thread c([] { KeDelayExecutionThread(250); });
  AwaitWaiters(clock, 1);
  // Counted from the current time: 500 + 250.
  EXPECT_EQ(clock.NextDeadline(), 750u);
  clock.AdvanceToNextDeadline();
  c.join();
}

struct TimerRecord {
  KEvent ran;
  int calls = 0;
};

void CountDpc(KDpc*, void* context, void*, void*) {
  auto* r = static_cast<TimerRecord*>(context);
  // Counted before the event is set, so a thread that has waited for ran sees the new count. That
  // ordering is why calls needs no lock.
  ++r->calls;
  r->ran.Set();
}

TEST_F(KernelTest, TimersExpireOnTheVirtualClockAndQueueTheirDpc) {
  VirtualClock clock;
  ScopedClock use(clock);
  TimerRecord record;
  KDpc dpc;
  KeInitializeDpc(&dpc, CountDpc, &record);
  KTimer timer, spare;
  KeInitializeTimer(&timer);
  // False because the timer was not set before; the second call answers true because it replaces a
  // due time.
  EXPECT_FALSE(KeSetTimer(&timer, 100, &dpc));
  AwaitWaiters(clock, 1);  // the timer thread waits for the due time
  EXPECT_EQ(clock.NextDeadline(), 100u);
  EXPECT_TRUE(KeSetTimer(&timer, 300, &dpc));  // set again: the new due time replaces the old
  while (clock.NextDeadline() != 300u) std::this_thread::yield();
  // One tick short of 300 and past the old due time of 100, which must no longer signal the timer.
  clock.Advance(299);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  clock.Advance(1);
  // The DPC runs on another thread, so the test waits for it before it reads calls.
  EXPECT_EQ(KeWaitForSingleObject(&record.ran), STATUS_SUCCESS);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  EXPECT_EQ(KeWaitForSingleObject(&timer, 0), STATUS_SUCCESS);  // a notification timer stays signalled
  // One call and not two: the replaced due time of 100 queued nothing.
  EXPECT_EQ(record.calls, 1);
  // A cancelled timer never fires; a DPC queues once until it runs.
  KeSetTimer(&spare, 50);
  EXPECT_TRUE(KeCancelTimer(&spare));
  // The first cancel took the timer out, so the second finds nothing set.
  EXPECT_FALSE(KeCancelTimer(&spare));
  EXPECT_FALSE(KeReadStateTimer(&spare));
  // The timer thread drops the cancelled due time once it wakes.
  while (clock.NextDeadline() != kForever) std::this_thread::yield();
}

TEST_F(KernelTest, SemaphoreLimitAndMutexOwnership) {
  KSemaphore semaphore(0, 2);
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 2), 0);
  // The count is at its limit of 2, so the release is refused with -1, the count stays, and a
  // fault is recorded.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 1), -1);
  EXPECT_EQ(semaphore.ReadState(), 2);

  KMutex mutex;
  ASSERT_EQ(KeWaitForSingleObject(&mutex, 0), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, 0), STATUS_SUCCESS);  // recursive
  std::atomic<NTSTATUS> other{-1};
  // The owner may take the mutex again, so only another thread can show that it is held. The zero
  // time-out makes this a try without waiting.
  std::thread([&] { other = KeWaitForSingleObject(&mutex, 0); }).join();
  EXPECT_EQ(other.load(), STATUS_TIMEOUT);
  std::thread([&] { KeReleaseMutex(&mutex); }).join();  // not the owner
  // Two waits took two levels. The first release leaves one and answers 0, the second frees the
  // mutex and answers 1. The release by the other thread must not have taken a level away.
  EXPECT_EQ(KeReleaseMutex(&mutex), 0);
  EXPECT_EQ(KeReleaseMutex(&mutex), 1);
  expected_faults_ = {"semaphore released past its limit",
                      "mutex released by a thread that does not own it"};
}

TEST_F(KernelTest, ResourceSharedAndExclusiveOwnership) {
  Eresource resource;
  ExInitializeResourceLite(&resource);
  // Tries the resource from a new thread, since ownership belongs to the thread and a try from
  // this one would only add a level. It does not wait, and it releases what it got before the
  // thread ends.
  auto other = [&](bool exclusive) {
    bool got = false;
    std::thread([&] {
      got = exclusive ? ExAcquireResourceExclusiveLite(&resource, false)
                      : ExAcquireResourceSharedLite(&resource, false);
      if (got) ExReleaseResourceLite(&resource);
    }).join();
    return got;
  };
  // Shared: other readers enter, a writer does not.
  ASSERT_TRUE(ExAcquireResourceSharedLite(&resource, false));
  ASSERT_TRUE(ExAcquireResourceSharedLite(&resource, false));
  EXPECT_EQ(ExIsResourceAcquiredSharedLite(&resource), 2);
  EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&resource));
  EXPECT_TRUE(other(false));
  EXPECT_FALSE(other(true));
  ExReleaseResourceLite(&resource);
  ExReleaseResourceLite(&resource);
  // Exclusive: recursive, shared inside it counts as another level, nobody else enters.
  ASSERT_TRUE(ExAcquireResourceExclusiveLite(&resource, true));
  ASSERT_TRUE(ExAcquireResourceSharedLite(&resource, false));
  EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&resource));
  // The exclusive level and the shared one inside it count together.
  EXPECT_EQ(ExIsResourceAcquiredSharedLite(&resource), 2);
  EXPECT_FALSE(other(false));
  EXPECT_FALSE(other(true));
  ExReleaseResourceLite(&resource);
  ExReleaseResourceLite(&resource);
  EXPECT_TRUE(other(true));

  // A waiting writer holds new readers back, and gets the resource when the reader leaves.
  ASSERT_TRUE(ExAcquireResourceSharedLite(&resource, true));
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    // Waits for the shared hold of the test's thread to end, then releases on the thread that
    // acquired it.
    ExAcquireResourceExclusiveLite(&resource, true);
    writer_in = true;
    ExReleaseResourceLite(&resource);
  });
  while (other(false)) std::this_thread::yield();  // until the writer waits
  // The refused reader shows that the writer is waiting. The shared hold of this thread is still
  // what keeps it out.
  EXPECT_FALSE(writer_in.load());
  ExReleaseResourceLite(&resource);
  writer.join();
  EXPECT_TRUE(writer_in.load());
  // This thread's last hold was given up above, so the extra release is the expected fault.
  ExReleaseResourceLite(&resource);
  ExDeleteResourceLite(&resource);
  expected_faults_ = {"resource released by a thread that does not hold it"};
}

TEST_F(KernelTest, SystemThreadIsWaitableAndEndsWithItsStatus) {
  KEvent go;
  HANDLE handle;
  // The thread uses the local event by reference, so the test waits for the thread to end before
  // it returns.
  ASSERT_EQ(PsCreateSystemThread(&handle, [&] {
    KeWaitForSingleObject(&go);
    PsTerminateSystemThread(0x1234);
  }),
            STATUS_SUCCESS);
  KThread* thread;
  ASSERT_EQ(ObReferenceThreadByHandle(handle, &thread), STATUS_SUCCESS);
  // The reference taken above keeps the thread object usable after the handle is gone.
  ZwClose(handle);
  // A zero time-out only looks: the thread cannot end before go is set.
  EXPECT_EQ(KeWaitForSingleObject(thread, 0), STATUS_TIMEOUT);
  go.Set();
  EXPECT_EQ(KeWaitForSingleObject(thread), STATUS_SUCCESS);
  // The value given to PsTerminateSystemThread, read after the wait has shown that the thread
  // ended.
  EXPECT_EQ(thread->exit_status(), 0x1234);
  ObDereferenceObject(thread);
  EXPECT_EQ(ObOpenHandleCount(), 0u);
}

TEST_F(KernelTest, ShutdownRunsQueuedWorkItems) {
  // Static, so that the work routine can use it without a capture.
  static std::atomic<int> ran{0};
  ran = 0;
  // Locals that the workers use by address, so they must last until the items have run; Shutdown
  // sees to that before the test returns.
  WorkQueueItem items[3];
  for (WorkQueueItem& item : items) {
    ExInitializeWorkItem(&item, [](void*) { ++ran; }, nullptr);
    ExQueueWorkItem(&item, DelayedWorkQueue);
  }
  // Stopping the workers runs what is still queued, so the count is 3 whether or not a worker had
  // begun.
  kernel_->Shutdown();
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace platform::nt
