// The trace client against a stand-in of the trace service's device: what each request sends
// (code, length, words) and what the client reads back.
#include "programs/uilib/trace_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/nt/io.h"
#include "platform/nt/kernel.h"
#include "platform/process/process.h"
#include "platform/win32/win32.h"

namespace uilib {
namespace {

namespace nt = platform::nt;

// Runs the trace client against a fake driver loaded into an in-process kernel. A client call
// becomes an IRP that reaches Control, which stores a copy of the request and writes a canned
// answer into the same buffer. A test then compares the call's result and, through Last, the
// stored request. The request list is shared by the driver and the tests under g_mu, and the
// fixture empties it for each test. A test has to load the driver before it can expect an answer
// or call Last.
struct Request {
  uint32_t code;
  std::vector<uint8_t> in;
};
std::mutex g_mu;
std::vector<Request> g_requests;

// `information` is the byte count handed back to the caller of the device control. The status is
// returned from the parameter because an IRP must not be touched once IoCompleteRequest has been
// called on it.
nt::NTSTATUS Complete(nt::Irp* irp, nt::NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  nt::IoCompleteRequest(irp);
  return status;
}

// Serves create, cleanup and close alike: the fake keeps no state per handle, so success with no
// data is enough.
nt::NTSTATUS Open(nt::DeviceObject*, nt::Irp* irp) { return Complete(irp, nt::STATUS_SUCCESS, 0); }

// Answers a few requests the way a trace service with two windows would.
nt::NTSTATUS Control(nt::DeviceObject*, nt::Irp* irp) {
  auto& p = nt::IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  auto* b = static_cast<uint8_t*>(irp->SystemBuffer);
  // Undoes DiagRequestCode: 0x222008 gives 8 / 4 = request 2.
  uint32_t n = (p.IoControlCode - 0x222000) / 4;
  {
    std::lock_guard g(g_mu);
    // The copy is taken before the switch because SystemBuffer is both input and output: the
    // answers below overwrite the words the tests want to see.
    g_requests.push_back({p.IoControlCode, std::vector<uint8_t>(b, b + p.InputBufferLength)});
  }
  uint32_t length = p.OutputBufferLength;
  switch (n) {
    case 0: platform::Put32(b, 0, 3); break;
    case 1: platform::Put32(b, 0, 42); break;
    case 2: {
      // The index has to be read before the memset, which clears the word it sits in.
      uint32_t index = platform::Get32(b, 0);
      std::memset(b, 0, length);
      if (index < 2) {
        platform::Put32(b, 0, 100 + index);
        std::string name = "Window " + std::to_string(index);
        // The id takes the first 4 bytes, so a 54-byte buffer leaves 50 for the name. The cleared
        // buffer supplies the terminator.
        std::memcpy(b + 4, name.c_str(), std::min<size_t>(name.size(), length - 4));
      }
      break;
    }
    case 3: platform::Put32(b, 0, 0x55); break;
    case 5:
      platform::Put32(b, 0, 1);
      platform::Put32(b, 4, 10);
      platform::Put32(b, 8, 20);
      platform::Put32(b, 12, 30);
      break;
    case 6: {
      std::string line = "line " + std::to_string(platform::Get32(b, 4));
      std::memset(b, 0, length);
      std::memcpy(b, line.c_str(), std::min<size_t>(line.size(), length - 1));
      return Complete(irp, nt::STATUS_SUCCESS, std::min<size_t>(line.size() + 1, length));
    }
    case 7: platform::Put32(b, 0, 0x77); break;
    default: break;
  }
  // Requests without a case also end here: their buffer goes back unchanged and the full output
  // length is reported, which is why the short write calls return 16.
  return Complete(irp, nt::STATUS_SUCCESS, length);
}

// Deletes the head of the driver's device list until the list is empty; the loop ends because
// IoDeleteDevice unlinks the device it deletes.
void Unload(nt::DriverObject* driver) {
  nt::IoDeleteSymbolicLink("\\??\\KWDIAGV");
  while (nt::DeviceObject* d = driver->DeviceObject) nt::IoDeleteDevice(d);
}

nt::NTSTATUS TraceServiceEntry(nt::DriverObject* driver, const std::string&) {
  nt::DeviceObject* device;
  nt::NTSTATUS status = nt::IoCreateDevice(driver, 0, "\\Device\\KWDIAGV", nt::FILE_DEVICE_UNKNOWN, 0, false, &device);
  if (!nt::NT_SUCCESS(status)) return status;
  nt::IoCreateSymbolicLink("\\??\\KWDIAGV", "\\Device\\KWDIAGV");
  driver->MajorFunction[nt::IRP_MJ_CREATE] = Open;
  driver->MajorFunction[nt::IRP_MJ_CLEANUP] = Open;
  driver->MajorFunction[nt::IRP_MJ_CLOSE] = Open;
  driver->MajorFunction[nt::IRP_MJ_DEVICE_CONTROL] = Control;
  driver->DriverUnload = Unload;
  return nt::STATUS_SUCCESS;
}

class TraceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    kernel_ = nt::Kernel::Start(nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    // The list is global and outlives a test, so requests of the previous test would otherwise
    // still be in it.
    g_requests.clear();
  }
  void TearDown() override {
    // The client keeps its device handle for the whole process. It is dropped while the kernel
    // still runs, so that the next test opens the device of its own kernel.
    DiagDevClose();
    platform::win32::CloseAllHandles();
    kernel_->Shutdown();
  }
  // Returns a copy, which later requests cannot change. At least one request must have been
  // recorded, as back() on an empty vector is undefined.
  Request Last() {
    std::lock_guard g(g_mu);
    return g_requests.back();
  }
  std::unique_ptr<nt::Kernel> kernel_;
  platform::process::ScopedAttach program_{platform::process::Create({"kwdiag.exe", "kwdiag.exe", "", std::nullopt})};
};

TEST_F(TraceClientTest, WithoutTheServiceEveryCallAnswersZeroUntilItAppears) {
  EXPECT_EQ(DiagDevGetVersion(), 0u);
  EXPECT_EQ(DiagDevOpenWindow("Quillon"), 0u);
  // There is no result to check: the call only has to return without a device.
  DiagDevWriteString(1, "nothing to write to");
  ASSERT_EQ(kernel_->LoadDriver("kwdiagv", TraceServiceEntry), nt::STATUS_SUCCESS);
  EXPECT_EQ(DiagDevGetVersion(), 3u);  // the next call opens the device
  EXPECT_EQ(Last().code, 0x222000u);
  EXPECT_EQ(Last().in.size(), 16u);
}

TEST_F(TraceClientTest, ReadingSideOfTheViewer) {
  ASSERT_EQ(kernel_->LoadDriver("kwdiagv", TraceServiceEntry), nt::STATUS_SUCCESS);
  EXPECT_EQ(DiagDevGetChangeCount(), 42u);

  char name[64] = {};
  EXPECT_EQ(DiagDevEnumWindow(1, name, 60), 101u);
  EXPECT_EQ(Last().code, 0x222008u);
  EXPECT_EQ(Last().in.size(), 54u);  // the name length is cut to 50, plus the index word
  EXPECT_EQ(platform::Get32(Last().in.data(), 0), 1u);
  EXPECT_EQ(platform::Get32(Last().in.data(), 4), 50u);
  EXPECT_STREQ(name, "Window 1");
  // A name length of 16 or less: the id comes back, no name is copied.
  char untouched[17] = "unchanged";
  EXPECT_EQ(DiagDevEnumWindow(0, untouched, 16), 100u);
  EXPECT_STREQ(untouched, "unchanged");
  // Only indexes 0 and 1 exist, so Control leaves the id word at the 0 written by its memset.
  EXPECT_EQ(DiagDevEnumWindow(2, nullptr, 20), 0u);  // no more windows

  uint32_t reader = DiagDevOpenReader(101);
  EXPECT_EQ(reader, 0x55u);
  uint32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(DiagDevGetReaderState(reader, &a, &b, &c), 1u);
  EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({10, 20, 30}));

  char line[64] = {};
  EXPECT_EQ(DiagDevReadLine(reader, 7, 0, line, sizeof line), 7u);
  EXPECT_STREQ(line, "line 7");
  EXPECT_EQ(Last().in.size(), 64u);  // the caller's buffer itself went out
  // The fourth word of the request carries the length of the caller's buffer; Control reads the
  // line number from the second.
  EXPECT_EQ(platform::Get32(Last().in.data(), 12), 64u);
  char small[8] = {};
  EXPECT_EQ(DiagDevReadLine(reader, 12, 0, small, sizeof small), 8u);  // through a 16-byte buffer
  EXPECT_EQ(std::string(small, 7), "line 12");
  EXPECT_EQ(Last().in.size(), 16u);
  EXPECT_NE(DiagDevCloseReader(reader), 0u);
}

TEST_F(TraceClientTest, WritingSideSendsTheTextAndWords) {
  ASSERT_EQ(kernel_->LoadDriver("kwdiagv", TraceServiceEntry), nt::STATUS_SUCCESS);
  uint32_t window = DiagDevOpenWindow("Quillon");
  EXPECT_EQ(window, 0x77u);
  EXPECT_EQ(Last().in.size(), std::strlen("Quillon") + 17);
  EXPECT_STREQ(reinterpret_cast<const char*>(Last().in.data()), "Quillon");

  DiagDevWriteString(window, "hello");
  Request r = Last();
  EXPECT_EQ(r.code, 0x222000u + 4 * 10);
  // The window word comes first, so the text starts at offset 4; the total is 22 bytes.
  EXPECT_EQ(r.in.size(), 5u + 17);
  EXPECT_EQ(platform::Get32(r.in.data(), 0), window);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.in.data() + 4), "hello");

  DiagDevWriteWideString(window, u"h\u00e9");
  r = Last();
  EXPECT_EQ(r.code, 0x222000u + 4 * 19);
  // Two UTF-16 units take 4 bytes, for 22 in all. After the window word, 'h' is at offset 4,
  // U+00E9 at 6 and the terminator at 8.
  EXPECT_EQ(r.in.size(), 2u * 2 + 18);
  EXPECT_EQ(platform::Get16(r.in.data(), 6), 0xE9);
  EXPECT_EQ(platform::Get16(r.in.data(), 8), 0);

  // These calls share one signature and one layout, window then value, so a single loop covers
  // them; `n` is the request number expected.
  struct Case {
    uint32_t (*call)(uint32_t, uint32_t);
    uint32_t n;
  } cases[] = {{DiagDevWriteChar, 11}, {DiagDevWriteHex8, 12},     {DiagDevWriteHex16, 13},
               {DiagDevWriteHex32, 14}, {DiagDevWriteDecimal, 15}, {DiagDevWriteWideChar, 20},
               {DiagDevKeepLastLines, 9}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(window, 0xABCD), 16u);
    EXPECT_EQ(Last().code, 0x222000u + 4 * c.n);
    // The whole value is expected even from DiagDevWriteHex8: the client does not narrow it to the
    // width in the call's name.
    EXPECT_EQ(platform::Get32(Last().in.data(), 4), 0xABCDu);
  }
  // Formatting happens in the client, so the driver receives one finished string.
  DiagDevPrintf(window, "%d drives, %s", 2, "ready");
  EXPECT_STREQ(reinterpret_cast<const char*>(Last().in.data() + 4), "2 drives, ready");

  OpenTraceLog("Log");
  TraceLine("started");
  EXPECT_STREQ(reinterpret_cast<const char*>(Last().in.data() + 4), "started");
  CloseTraceLog();
  EXPECT_EQ(Last().code, 0x222000u + 4 * 8);
  // Compares counts because Last would return the same request 8 whether or not TraceLine had been
  // ignored.
  size_t before = g_requests.size();
  TraceLine("after close");
  EXPECT_EQ(g_requests.size(), before);
}

}  // namespace
}  // namespace uilib
