// VxD loading, control messages and services; client VMs, selectors, callbacks and 16:16
// pointer mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/handles.h"
#include "platform/vmm/client.h"
#include "platform/vmm/vxd.h"

namespace platform::vmm {
namespace {

// Checks VxD loading, messages and services, then the semaphores, message posting and client
// memory, selectors and callbacks. The test VxDs share one control procedure template that writes
// what it receives to the log this points to, so message order is compared as a list of strings.
// The fixture gives each VxD test its own log and shuts the VxDs down afterwards, because the
// loaded list outlives a test. The client tests create their own VMs and mostly run tables of
// pointers and lengths.
std::vector<std::string>* g_log = nullptr;

// A VxD that logs each message as "NAME:message" and fails the message `fails_on`.
template <char Tag, uint32_t FailsOn>
bool LoggingControl(uint32_t message, DiocParams* dioc, uint32_t* result) {
  // The numbers are logged in decimal: Kernel32_Initialized, 0x31, appears as 49.
  if (g_log != nullptr) g_log->push_back(std::string(1, Tag) + ":" + std::to_string(message));
  // Answering the code plus one shows that the parameters reached the handler and its result came
  // back.
  if (message == kW32DeviceIoControl && result != nullptr) *result = dioc ? dioc->code + 1 : 0;
  return message != FailsOn;
}

uintptr_t Add(uintptr_t a, uintptr_t b, uintptr_t c) { return a + b + c; }
// The second entry is inside the count but null, to tell an empty service from a number past the
// table.
const VxdService kServices[] = {&Add, nullptr};

// Matches none of the control messages, so a VxD with it never fails.
constexpr uint32_t kNever = 0xFFFF;
// Init order 5 puts it last of the three boot VxDs, although the tests list it first.
const Ddb kA{{'A', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x4001, 1, 0, 5, &LoggingControl<'A', kNever>, kServices, 2, 0};
// Has id 0 and no services, so only a lookup by name finds it.
const Ddb kB{{'B', 'B', ' ', ' ', ' ', ' ', ' ', ' '}, 0, 1, 0, 1, &LoggingControl<'B', kNever>, nullptr, 0, 0};
// Passes the first boot message and fails the second. It has a service, so the test can see that
// dropping it makes the service unreachable.
const Ddb kFailsInit{{'F', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0x4002, 1, 0, 3, &LoggingControl<'F', kDeviceInit>, kServices, 1, 0};
const Ddb kDynamic{{'D', 'Y', 'N', ' ', ' ', ' ', ' ', ' '}, 0, 1, 0, 9, &LoggingControl<'D', kNever>, nullptr, 0, 0};
const Ddb kRefusesDynamic{{'R', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0, 1, 0, 9, &LoggingControl<'R', kSysDynamicDeviceInit>, nullptr, 0, 0};

class VxdTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = &log_; }
  void TearDown() override {
    // Runs while the log is still set; these last messages go to log_, which lives until the
    // fixture is destroyed.
    ShutdownVxds();
    g_log = nullptr;
  }
  std::vector<std::string> log_;
};

TEST_F(VxdTest, BootSendsTheMessagesInInitOrderAndDropsAVxdThatFails) {
  auto booted = BootStaticVxds({&kA, &kFailsInit, &kB});
  EXPECT_EQ(booted, (std::vector<std::string>{"BB", "A"}));
  // F receives 0 and fails 1, then nothing more, while the round for 1 still goes on to A.
  EXPECT_EQ(log_, (std::vector<std::string>{"B:0", "F:0", "A:0", "B:1", "F:1", "A:1", "B:2", "A:2",
                                            "B:3", "A:3", "B:49", "A:49"}));
  EXPECT_EQ(FindVxdById(0x4002), nullptr);
  ASSERT_EQ(VxdCall(0x4002, 0, 1, 2, 3), std::nullopt);  // dropped: its services are gone
  log_.clear();
  ShutdownVxds();
  // The numbers 50, 5 and 6 each go to A before B, the reverse of init order.
  EXPECT_EQ(log_, (std::vector<std::string>{"A:50", "B:50", "A:5", "B:5", "A:6", "B:6"}));
  EXPECT_TRUE(LoadedVxds().empty());
}

TEST_F(VxdTest, ServicesAreReachedByDeviceIdAndNumber) {
  BootStaticVxds({&kA, &kB});
  EXPECT_EQ(VxdCall(0x4001, 0, 1, 2, 3), 6u);
  EXPECT_EQ(VxdCall(0x4001, 1), std::nullopt);  // an empty service
  EXPECT_EQ(VxdCall(0x4001, 2), std::nullopt);  // past the table
  EXPECT_EQ(VxdCall(0x5555, 0), std::nullopt);  // no such VxD
  EXPECT_EQ(VxdCall(0, 0), std::nullopt);       // an undefined id is reached by name only
  DiocParams d{7, nullptr, 0, nullptr, 0, nullptr};
  // The lower-case name finds "BB", and code 7 comes back as 8.
  EXPECT_EQ(VxdDeviceIoControl("bb", &d), 8u);
  EXPECT_EQ(VxdDeviceIoControl("nobody", &d), std::nullopt);
}

TEST_F(VxdTest, DynamicVxdsLoadOnceAndUnloadWithTheirExitMessage) {
  BootStaticVxds({&kB});
  // Removes the boot messages, so the final comparison covers the dynamic ones only.
  log_.clear();
  EXPECT_TRUE(LoadDynamicVxd(&kDynamic));
  EXPECT_FALSE(LoadDynamicVxd(&kDynamic));  // loaded already
  EXPECT_FALSE(LoadDynamicVxd(&kRefusesDynamic));
  EXPECT_EQ(FindVxd("R"), nullptr);
  EXPECT_TRUE(UnloadDynamicVxd("DYN"));
  EXPECT_FALSE(UnloadDynamicVxd("DYN"));
  // The numbers are 0x1B for init and 0x1C for exit. The second load of DYN sends nothing, and R
  // gets no exit message after refusing its init.
  EXPECT_EQ(log_, (std::vector<std::string>{"D:27", "R:27", "D:28"}));
}

TEST(VmmSemaphores, CountTokensAndRefuseUnknownHandles) {
  // One token lets the first wait return at once. The signal must put it back, or the second wait
  // would block the test.
  SemaphoreHandle s = CreateSemaphore(1);
  ASSERT_NE(s, 0u);
  EXPECT_TRUE(WaitSemaphore(s));
  SignalSemaphore(s);
  EXPECT_TRUE(WaitSemaphore(s));
  DestroySemaphore(s);
  EXPECT_FALSE(WaitSemaphore(s));
  SetSemaphoresRefused(true);
  EXPECT_EQ(CreateSemaphore(0), 0u);
  // The refusal applies to the whole process, so it is lifted for later tests.
  SetSemaphoresRefused(false);
}

TEST(ShellPost, QueuesMessagesForAWindow) {
  // Empties the shared queue of anything posted earlier, so the count below is exact.
  TakePostedMessages();
  EXPECT_FALSE(ShellPostMessage(0, 1, 2, 3));
  EXPECT_TRUE(ShellPostMessage(9, 0x400, 5, 6));
  auto posted = TakePostedMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].window, 9u);
  EXPECT_EQ(posted[0].lparam, 6u);
  EXPECT_TRUE(TakePostedMessages().empty());
}

// ---- Clients ----

TEST(ClientMapping, V86PointersMapInsideTheClientMemoryOnly) {
  ClientVm vm(ClientMode::kV86);
  const uint8_t text[] = "abc";
  ASSERT_TRUE(vm.Poke(0x20010, text, sizeof text));
  // A V86 address is segment times 16 plus offset: 2000:0010 and 2001:0000 both give 0x20010.
  // FFFF:FFFF gives 0x10FFEF, so from FFFF:FFF0, at 0x10FFE0, exactly 0x10 bytes remain.
  struct Case {
    uint32_t pointer;
    uint32_t length;
    bool mapped;
  } cases[] = {
      {FarPointer(0x2000, 0x0010), 4, true},
      {FarPointer(0x2001, 0x0000), 4, true},     // the same linear address
      {FarPointer(0xFFFF, 0xFFFF), 1, true},     // the last byte
      {FarPointer(0xFFFF, 0xFFF0), 0x10, true},
      {FarPointer(0xFFFF, 0xFFF0), 0x11, false},  // runs past it
      {0, 4, false},                             // null stays null
  };
  for (const Case& c : cases) {
    void* p = MapClientRange(vm.handle(), c.pointer, c.length);
    EXPECT_EQ(p != nullptr, c.mapped) << std::hex << c.pointer << " " << c.length;
  }
  // Four bytes, so the terminator is compared too.
  EXPECT_EQ(std::memcmp(MapClientRange(vm.handle(), FarPointer(0x2001, 0), 4), "abc", 4), 0);
  EXPECT_EQ(SegOffsetToLinear(FarPointer(0x2001, 0x0005)), 0x20015u);
}

TEST(ClientMapping, ProtectedModePointersNeedAUsableSelectorAndStayWithinItsLimit) {
  ClientVm vm(ClientMode::kProtected16);
  // The limit is the last valid offset, so 0xFF allows 0x100 bytes.
  const uint16_t sel = vm.AllocLdtSelector(0x1000, 0xFF);
  ASSERT_NE(sel, 0);
  EXPECT_EQ(sel & (kSelectorTable | kSelectorRpl), kSelectorTable | kSelectorRpl);
  uint8_t host[64] = {};
  const uint32_t gdt = AllocGdtSelector(kClientDataType, host, sizeof host - 1);
  ASSERT_NE(gdt, 0u);
  // The allocation answers a far pointer: the selector in the segment half, offset 0.
  EXPECT_EQ(FarOffset(gdt), 0);
  EXPECT_EQ(FarSegment(gdt) & kSelectorRpl, kSelectorRpl);
  // From offset 0x80, 0x80 bytes fit under limit 0xFF and 0x81 do not. The host block has limit
  // 0x3F, so one byte fits there and two do not. Descriptors are 8 bytes apart, so sel + 8 names
  // the next entry.
  struct Case {
    uint32_t pointer;
    uint32_t length;
    bool mapped;
  } cases[] = {
      {FarPointer(sel, 0), 0x100, true},
      {FarPointer(sel, 0x80), 0x81, false},      // one byte past the limit
      {FarPointer(sel, 0x100), 1, false},
      {FarPointer(sel + 8, 0), 1, false},        // no such LDT entry
      {FarPointer(0x0007, 0), 1, false},         // the LDT's null selector
      {FarPointer(FarSegment(gdt), 0x3F), 1, true},
      {FarPointer(FarSegment(gdt), 0x3F), 2, false},
      {FarPointer(0x0010 | kSelectorRpl, 0), 1, false},  // a system descriptor
  };
  for (const Case& c : cases) {
    void* p = MapClientRange(vm.handle(), c.pointer, c.length);
    EXPECT_EQ(p != nullptr, c.mapped) << std::hex << c.pointer << " " << c.length;
  }
  // The selector maps to the host array itself, not to a copy.
  EXPECT_EQ(MapClientRange(vm.handle(), gdt, 1), host);
  EXPECT_EQ(vm.AllocLdtSelector(0x10FF00, 0x1000), 0);  // outside the client memory
  FreeGdtSelector(gdt);
  EXPECT_EQ(MapClientRange(vm.handle(), gdt, 1), nullptr);
  EXPECT_EQ(AllocGdtSelector(0x12, host, 1), 0u);  // not present
}

TEST(ClientMapping, TheGdtRunsOutAtItsLimit) {
  uint8_t host[16];
  const size_t before = GdtSelectorsInUse();
  // Relative to the selectors already in use, so exactly one more fits whatever earlier tests
  // left.
  SetGdtLimit(before + 1);
  const uint32_t one = AllocGdtSelector(kClientDataType, host, 15);
  EXPECT_NE(one, 0u);
  EXPECT_EQ(AllocGdtSelector(kClientDataType, host, 15), 0u);
  FreeGdtSelector(one);
  FreeGdtSelector(one);  // twice: ignored
  // The second free must not lower the count again.
  EXPECT_EQ(GdtSelectorsInUse(), before);
  // Raises the limit again, so that later tests can allocate.
  SetGdtLimit(1u << 20);
}

uintptr_t g_seen_reference = 0;
VmHandle g_seen_vm = 0;
void Callback(VmHandle vm, ClientRegs& regs, uintptr_t reference) {
  g_seen_reference = reference;
  // Records the current VM rather than the argument, to show that it is set while the callback
  // runs.
  g_seen_vm = CurrentVm();
  // With ebx 41 the caller reads 42 in eax, so registers travel both ways.
  regs.eax = regs.ebx + 1;
  (void)vm;
}

TEST(ClientCallbacks, AFarCallReachesTheCallbackOfItsModeWithTheRegisterImage) {
  // The references 11 and 22 tell which of the two callbacks was reached.
  const uint32_t v86 = AllocateV86Callback(&Callback, 11);
  const uint32_t pm = AllocatePmCallback(&Callback, 22);
  ASSERT_NE(v86, 0u);
  ASSERT_NE(pm, 0u);
  ClientVm real(ClientMode::kV86), prot(ClientMode::kProtected16);
  ClientRegs r;
  r.ebx = 41;
  ASSERT_TRUE(real.FarCall(v86, r));
  EXPECT_EQ(r.eax, 42u);
  EXPECT_EQ(g_seen_reference, 11u);
  EXPECT_EQ(g_seen_vm, real.handle());
  // The current VM is cleared once the call returns.
  EXPECT_EQ(CurrentVm(), 0u);
  EXPECT_FALSE(real.FarCall(pm, r));  // the other mode's entry
  EXPECT_TRUE(prot.FarCall(pm, r));
  EXPECT_EQ(g_seen_reference, 22u);
  FreeCallback(v86);
  FreeCallback(pm);
  // A freed entry no longer answers, even in its own mode.
  EXPECT_FALSE(real.FarCall(v86, r));
  SetCallbacksRefused(true);
  EXPECT_EQ(AllocateV86Callback(&Callback, 0), 0u);
  SetCallbacksRefused(false);
}

TEST(ClientCallbacks, ClientRoutinesRunOnlyWhileTheirVmLives) {
  // Declared outside the block so that it can be used after its VM is gone.
  VmHandle handle;
  uint32_t seen = 0;
  {
    ClientVm vm(ClientMode::kV86);
    handle = vm.handle();
    vm.DefineRoutine(FarPointer(0x3000, 0x10), [&](ClientRegs& r) { seen = r.eax; });
    ClientRegs r;
    r.eax = 7;
    EXPECT_TRUE(CallClientRoutine(handle, FarPointer(0x3000, 0x10), r));
    // Only the exact address of a defined routine matches; four bytes further on the call fails.
    EXPECT_FALSE(CallClientRoutine(handle, FarPointer(0x3000, 0x14), r));  // nothing there
    EXPECT_EQ(seen, 7u);
  }
  ClientRegs r;
  r.eax = 9;
  EXPECT_FALSE(CallClientRoutine(handle, FarPointer(0x3000, 0x10), r));
  // Still 7 and not 9: the routine did not run for the dead VM.
  EXPECT_EQ(seen, 7u);
  EXPECT_EQ(MapClientRange(handle, FarPointer(0x3000, 0), 1), nullptr);
}

TEST(ClientMapping, LinearOffsetsReachTheCallingClientsMemoryOnly) {
  ClientVm vm(ClientMode::kV86);
  ASSERT_TRUE(vm.Poke(0x4000, "xyz", 4));
  // Filled inside the callback, where a client is calling, and checked after it returns.
  struct Seen {
    void* at = nullptr;
    void* last = nullptr;
    void* past = nullptr;
  } seen;
  // A lambda without captures converts to the plain function pointer needed here, so the address
  // of `seen` travels as the reference.
  const uint32_t callback = AllocateV86Callback(
      [](VmHandle, ClientRegs&, uintptr_t reference) {
        Seen* s = reinterpret_cast<Seen*>(reference);
        s->at = ClientLinearOffset(0x4000, 4);
        // A length of 0 still gives the address, the same as for four bytes.
        s->last = ClientLinearOffset(0x4000, 0);
        // The end wraps in 32 bits: 0xFFFFFFF0 plus 0x20 is 0x10, which must not pass as a low
        // address.
        s->past = ClientLinearOffset(0xFFFFFFF0u, 0x20);
      },
      reinterpret_cast<uintptr_t>(&seen));
  ASSERT_NE(callback, 0u);
  ClientRegs regs{};
  ASSERT_TRUE(vm.FarCall(callback, regs));
  ASSERT_NE(seen.at, nullptr);
  EXPECT_EQ(std::memcmp(seen.at, "xyz", 4), 0);
  EXPECT_EQ(seen.last, seen.at);
  EXPECT_EQ(seen.past, nullptr);
  EXPECT_EQ(ClientLinearOffset(0x4000), nullptr);  // no client calls outside a callback
  EXPECT_EQ(ClientLinearOffset(static_cast<uint32_t>(vm.memory_size())), nullptr);
  FreeCallback(callback);
}

TEST(LinearRange, TheWholeRangeMustBePresent) {
  uint8_t bytes[100];
  // Gives the array a linear address for the life of this object, with exactly 100 bytes present.
  ScopedAddress a(bytes, sizeof bytes);
  EXPECT_TRUE(CheckLinearRange(a.handle(), 0));
  EXPECT_TRUE(CheckLinearRange(a.handle(), 100));
  EXPECT_FALSE(CheckLinearRange(a.handle(), 101));  // the start is present, the end is not
  EXPECT_FALSE(CheckLinearRange(0xF0000000u, 1));
  // An empty range passes even at an address where one byte fails.
  EXPECT_TRUE(CheckLinearRange(0xF0000000u, 0));
}

}  // namespace
}  // namespace platform::vmm
