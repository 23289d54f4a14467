// Tests of the Win32 core: devices through the kernel, host files, named objects, threads,
// waits, the console control handler and the version.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/nt/kernel.h"
#include "platform/nt/pool.h"
#include "platform/nt/registry.h"
#include "platform/nt/test_driver.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/version_resource.h"
#include "platform/vmm/vxd.h"
#include "platform/win32/win32.h"

namespace platform::win32 {
namespace {

namespace nt = platform::nt;

// Gives each test a newly started kernel and an empty folder, and turns what a test leaves behind
// into failures. `leaks_` is declared before `kernel_`, so it is constructed before any kernel
// starts and destroyed after the kernel object is gone.
class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fault list is reached without a kernel object. Faults of an earlier test are cleared
    // here, or TearDown's comparison with an empty list would blame this one.
    nt::ClearKernelFaults();
    std::string error;
    kernel_ = nt::Kernel::Start(nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    const char* base = std::getenv("QUILLON_TEST_TMP");
    // The test's name keeps the folders of different tests apart. Whatever an earlier run left
    // under the same name is removed before the folder is made again.
    dir_ = std::filesystem::path(base ? base : "/tmp") /
           ("win32-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The order matters: handles are closed while the kernel still runs to receive the cleanup and
    // close requests. Faults and leaks are read after Shutdown, so that they cover the shutdown
    // too. Several tests leave handles open and rely on this call.
    CloseAllHandles();
    kernel_->Shutdown();
    EXPECT_EQ(nt::KernelFaults(), std::vector<std::string>{});
    EXPECT_EQ(leaks_.Report(), "");
  }

  nt::PoolLeakChecker leaks_;
  std::unique_ptr<nt::Kernel> kernel_;
  std::filesystem::path dir_;
};

TEST_F(Win32Test, DeviceOpenedByItsDosNameAnswersDeviceControl) {
  ASSERT_EQ(kernel_->LoadDriver("testdev", nt::testing::TestDriverEntry), nt::STATUS_SUCCESS);
  // `counts` is a reference and shows the driver's live counters. The copies below keep the
  // starting values, so only what this test adds is compared.
  auto& counts = nt::testing::TestCounts();
  int cleanups = counts.cleanups, closes = counts.closes;

  // The handle is opened for overlapped use, but the calls below pass no OVERLAPPED, so each must
  // return with its request complete.
  HANDLE h = CreateFileA("\\\\.\\TESTDEV", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  char out[16] = {};
  // Starts at a value that is not the expected count, so the check for 5 shows that the call
  // stored it.
  DWORD returned = 99;
  ASSERT_TRUE(DeviceIoControl(h, nt::testing::IOCTL_TEST_ECHO, "hello", 5, out, sizeof out,
                              &returned, nullptr));
  EXPECT_EQ(returned, 5u);
  // The driver answers with the text reversed, so input merely left in or copied to the buffer
  // would not pass.
  EXPECT_EQ(std::string(out, 5), "olleh");
  uint8_t mode = 0;
  ASSERT_TRUE(DeviceIoControl(h, nt::testing::IOCTL_TEST_MODE, nullptr, 0, &mode, 1, &returned, nullptr));
  EXPECT_EQ(mode, nt::UserMode);
  uint32_t value = 0;
  // The value is checked right after the call with no wait in between, so this passes only if the
  // call itself waited for the pended request.
  ASSERT_TRUE(DeviceIoControl(h, nt::testing::IOCTL_TEST_PENDING, nullptr, 0, &value, 4, &returned, nullptr));
  EXPECT_EQ(value, 0x00C0FFEEu);

  // The first row offers 2 bytes for a 4-byte echo. The second sends a control code that must be
  // refused as unknown. In both, the returned count must be 0, not the count of an earlier call.
  struct Failure {
    uint32_t code;
    DWORD out_size;
    DWORD error;
  } failures[] = {{nt::testing::IOCTL_TEST_ECHO, 2, ERROR_INSUFFICIENT_BUFFER},
                  {0x22FFFC, 0, ERROR_INVALID_FUNCTION}};
  for (const Failure& f : failures) {
    EXPECT_FALSE(DeviceIoControl(h, f.code, "abcd", 4, out, f.out_size, &returned, nullptr));
    EXPECT_EQ(GetLastError(), f.error);
    EXPECT_EQ(returned, 0u);
  }

  EXPECT_TRUE(CloseHandle(h));
  // One open and one close must give exactly one cleanup and one close, since no second handle
  // holds the file.
  EXPECT_EQ(counts.cleanups, cleanups + 1);
  EXPECT_EQ(counts.closes, closes + 1);
  EXPECT_FALSE(DeviceIoControl(h, nt::testing::IOCTL_TEST_ECHO, "a", 1, out, 1, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));

  EXPECT_EQ(CreateFileA("\\\\.\\NOSUCH", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A Windows 9x VxD by its name: VWIN32's open and close controls, and its device controls with
// the VxD's answer as the error.
std::vector<uint32_t> g_vxd_codes;
bool g_vxd_refuses_open = false;
// The return value is true on every path; the VxD's answer travels through `result`, where 0 means
// success and anything else becomes the caller's error. Code 0 arrives on open, 0x100 echoes,
// 0x200 is refused, and every other code, such as the 0xFFFFFFFF sent on close, is recorded and
// answered 0.
bool EchoVxd(uint32_t message, platform::vmm::DiocParams* dioc, uint32_t* result) {
  if (message != platform::vmm::kW32DeviceIoControl) return true;
  g_vxd_codes.push_back(dioc->code);
  uint32_t answer = 0;
  if (dioc->code == 0 && g_vxd_refuses_open) answer = 1;
  // Copies only when the whole input fits the output, as with the 5 bytes sent into 8 below, and
  // reports the size through `bytes_returned`.
  if (dioc->code == 0x100 && dioc->out_size >= dioc->in_size) {
    std::memcpy(dioc->out, dioc->in, dioc->in_size);
    *dioc->bytes_returned = dioc->in_size;
  }
  if (dioc->code == 0x200) answer = 50;  // ERROR_NOT_SUPPORTED
  *result = answer;
  return true;
}
// The name field is eight characters without a NUL, so the seven letters are padded with a blank.
// The test opens it as "echovxd", so the match must ignore both case and padding.
const platform::vmm::Ddb kEchoVxd{{'E', 'C', 'H', 'O', 'V', 'X', 'D', ' '}, 0, 0, 0, 0x80000000,
                                  &EchoVxd, nullptr, 0, 0};

TEST_F(Win32Test, AWindows9xVxdIsOpenedByItsNameAndAnswersDeviceControls) {
  // Both globals outlive a test run, and the exact list of codes is compared at the end, so they
  // are reset first.
  g_vxd_codes.clear();
  g_vxd_refuses_open = false;
  EXPECT_EQ(CreateFileA("\\\\.\\ECHOVXD", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);  // not loaded
  ASSERT_TRUE(platform::vmm::LoadDynamicVxd(&kEchoVxd));
  HANDLE h = CreateFileA("\\\\.\\echovxd", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char out[8] = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, 0x100, "hello", 5, out, sizeof out, &returned, nullptr));
  // `returned` serves as the string's length, so a wrong count fails here as well as wrong bytes.
  EXPECT_EQ(std::string(out, returned), "hello");
  EXPECT_FALSE(DeviceIoControl(h, 0x200, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), 50u);
  EXPECT_TRUE(CloseHandle(h));
  // The open tried before loading left no entry. The rest is one successful open, two controls and
  // the close, in that order.
  EXPECT_EQ(g_vxd_codes, (std::vector<uint32_t>{0, 0x100, 0x200, 0xFFFFFFFFu}));
  // The VxD is still loaded, so this failure can come only from its nonzero answer to code 0.
  g_vxd_refuses_open = true;
  EXPECT_EQ(CreateFileA("\\\\.\\ECHOVXD", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  platform::vmm::ShutdownVxds();
}

TEST_F(Win32Test, HostFilesReadWriteSeekAndDispositions) {
  std::string path = (dir_ / "data.bin").string();
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(GetFileSize(h, nullptr), 10u);
  // Four bytes back from the end of a 10-byte file is offset 6, and the new offset is the return
  // value.
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
  char buf[8] = {};
  // Asks for 8 bytes where 4 remain: a short read succeeds and reports 4. It leaves the position
  // at 10, so the next read starts at the end.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);  // end of file: success with nothing read
  CloseHandle(h);

  // The file exists for every row. OPEN_ALWAYS and CREATE_ALWAYS succeed yet report
  // ERROR_ALREADY_EXISTS, so a set error does not mean failure. OPEN_EXISTING follows them to show
  // that a plain success resets the error to ERROR_SUCCESS.
  struct Case {
    DWORD disposition;
    bool opens;
    DWORD error;
  } cases[] = {{CREATE_NEW, false, ERROR_FILE_EXISTS},
               {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
               {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
               {OPEN_EXISTING, true, ERROR_SUCCESS},
               {42, false, ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(f != INVALID_HANDLE_VALUE, c.opens);
    // Read before CloseHandle, which could replace the thread's last error.
    EXPECT_EQ(GetLastError(), c.error);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  }
  EXPECT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileA(path.c_str()));
}

TEST_F(Win32Test, NamedEventsAndMutexesAreSharedByName) {
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "Global\\OumApiEjectX");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, "OumApiEjectX");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE c = OpenEventA(SYNCHRONIZE, FALSE, "Local\\OumApiEjectX");
  ASSERT_NE(c, nullptr);
  // The event is manual-reset, so a successful wait does not consume the signal. It is set through
  // `a` and seen through `c`, then reset through `b` and seen through `a`, which shows that the
  // three handles share one object.
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
  ResetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);

  // The name is held by an event, so asking for a mutex fails instead of making a second object.
  // Failure here is a null handle, not INVALID_HANDLE_VALUE.
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, "OumApiEjectX"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "OumApiEjectX"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Nobody"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The name goes with the last handle.
  for (HANDLE h : {a, b, c}) CloseHandle(h);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "OumApiEjectX"), nullptr);

  HANDLE m = CreateMutexA(nullptr, TRUE, "Single");
  ASSERT_NE(m, nullptr);
  DWORD other = 0;
  // A second thread is needed because a mutex belongs to a thread: its owner could wait on it
  // again and succeed at once. The join orders the write of `other` before the check that reads
  // it.
  std::thread([&] {
    HANDLE mine = OpenMutexA(SYNCHRONIZE, FALSE, "Single");
    other = WaitForSingleObject(mine, 0);
    // Packs two results into one number: the wait's answer in the low 16 bits and the release
    // error above it. WAIT_TIMEOUT is 0x102 and ERROR_NOT_OWNER 0x120, so the expected sum is
    // 0x01200102.
    if (!ReleaseMutex(mine)) other += GetLastError() << 16;
    CloseHandle(mine);
  }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT | (ERROR_NOT_OWNER << 16));
  // The mutex was taken once, at creation, so one release frees it and the second finds no owner.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(Win32Test, ThreadsAndWaitsFollowTheVirtualClock) {
  VirtualClock clock;
  // Waits and GetTickCount now follow `clock`, in the created thread too. Time stands still until
  // Advance is called, so the thread's timeout cannot expire early.
  ScopedClock use(clock);
  HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  DWORD id = 0;
  // The lambda captures nothing, which lets it convert to a plain function pointer; the event
  // reaches it as the parameter. Exit code 7 means that the wait timed out, 8 that it ended
  // otherwise.
  HANDLE t = CreateThread(
      nullptr, 0, [](void* p) -> DWORD { return WaitForSingleObject(p, 1000) == WAIT_TIMEOUT ? 7 : 8; },
      go, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  while (clock.Waiters() < 1) std::this_thread::yield();
  // Time moves only once the thread is registered as waiting. Advanced earlier, the thread would
  // count its 1000 ms from the later time, and the INFINITE wait below would not end.
  clock.Advance(1000);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);

  HANDLE pair[2] = {go, t};
  // The finished thread stays signalled while `go` is not, so waiting for either answers index 1
  // and waiting for both times out.
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(go, 0), WAIT_TIMEOUT);  // auto-reset: the wait took it
  HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t{0x4444});
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Only the one Advance moved the clock; the waits with a timeout of 0 added nothing.
  EXPECT_EQ(GetTickCount(), 1000u);
}

// Atomic because the handlers run on a thread of their own while the test reads the count.
std::atomic<int> g_calls{0};
HANDLE g_signalled = nullptr;
// Adds 10 where Newer adds 1, so the total tells which handlers ran. The count is raised before
// the event is set, so whoever waits for the event sees it.
BOOL Older(DWORD type) {
  g_calls += 10;
  if (type == CTRL_C_EVENT) SetEvent(g_signalled);
  return TRUE;
}
// Answers FALSE to pass the event on to the next older handler.
BOOL Newer(DWORD) {
  g_calls += 1;
  return FALSE;
}

TEST_F(Win32Test, ConsoleControlHandlersRunNewestFirstOnSigint) {
  g_calls = 0;
  g_signalled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(SetConsoleCtrlHandler(Older, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(Newer, TRUE));
  // The signal only starts the handler thread, so the test waits for the event before it reads the
  // count. A total of 11 also proves the order: had Older run first, its TRUE would have stopped
  // the chain at 10.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(WaitForSingleObject(g_signalled, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(g_calls.load(), 11);
  ASSERT_TRUE(SetConsoleCtrlHandler(Newer, FALSE));
  // This call returns after the handlers have run, so no wait is needed. Only Older is left: 11 +
  // 10 = 21.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
  EXPECT_EQ(g_calls.load(), 21);
  EXPECT_FALSE(SetConsoleCtrlHandler(Newer, FALSE));
  ASSERT_TRUE(SetConsoleCtrlHandler(Older, FALSE));
  // Ignoring Ctrl+C: no handler runs and the process goes on.
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  // No handler is registered any more, so without the ignore setting this event would end the
  // process. The next call turns the setting off again for later tests.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
  EXPECT_EQ(g_calls.load(), 21);
}

TEST_F(Win32Test, VersionAnswersTheKernelsPersonality) {
  OSVERSIONINFOA info = {};
  // The structure is all zeros, so its size field is wrong and the call must refuse it.
  EXPECT_FALSE(GetVersionExA(&info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.dwMajorVersion, kernel_->version().major);
  EXPECT_EQ(info.dwMinorVersion, kernel_->version().minor);
  EXPECT_EQ(info.dwBuildNumber, kernel_->version().build);
  // The layout for NT: version 5.1 build 2600, for example, would be 0x0A280501. In the checks
  // below the shift binds tighter than the mask.
  const DWORD word = GetVersion();
  EXPECT_EQ(word & 0xFF, info.dwMajorVersion);
  EXPECT_EQ(word >> 8 & 0xFF, info.dwMinorVersion);
  EXPECT_EQ(word >> 16, info.dwBuildNumber);
}

// A drive letter's kind comes from the device it leads to, without asking the drive. On Windows
// 9x VWIN32 answers the MS-DOS lock-state query for the drives that exist (with the carry clear)
// and sets the carry for the others and for every other function; NT has no VWIN32.
TEST_F(Win32Test, DriveKindsAndTheWindows9xLockQuery) {
  // The driver entry is kept in a variable because each of the two kernels started here has to
  // load it.
  auto drives = [](nt::DriverObject* driver, const std::string&) -> nt::NTSTATUS {
    nt::DeviceObject* cd = nullptr;
    nt::DeviceObject* disk = nullptr;
    nt::IoCreateDevice(driver, 0, "\\Device\\TestCd", nt::FILE_DEVICE_CD_ROM, nt::FILE_REMOVABLE_MEDIA, false, &cd);
    nt::IoCreateDevice(driver, 0, "\\Device\\TestDisk", nt::FILE_DEVICE_DISK, 0, false, &disk);
    nt::IoCreateSymbolicLink("\\??\\R:", "\\Device\\TestCd");
    nt::IoCreateSymbolicLink("\\??\\F:", "\\Device\\TestDisk");
    // Unload removes the links before the devices they lead to. Deleting a device takes it off the
    // driver's list, so the loop takes the new head each time until the list is empty.
    driver->DriverUnload = [](nt::DriverObject* d) {
      nt::IoDeleteSymbolicLink("\\??\\R:");
      nt::IoDeleteSymbolicLink("\\??\\F:");
      while (d->DeviceObject) nt::IoDeleteDevice(d->DeviceObject);
    };
    return nt::STATUS_SUCCESS;
  };
  // A drive is accepted in either case and with or without the trailing backslash. A path below
  // the root gets DRIVE_NO_ROOT_DIR, as does a letter without a link.
  const struct {
    const char* root;
    DWORD kind;
  } kinds[] = {{"R:\\", DRIVE_CDROM}, {"r:", DRIVE_CDROM}, {"F:\\", DRIVE_FIXED}, {"Q:\\", DRIVE_NO_ROOT_DIR},
               {"R:\\dir", DRIVE_NO_ROOT_DIR}, {"", DRIVE_NO_ROOT_DIR}};
  auto check_kinds = [&] {
    for (const auto& k : kinds) EXPECT_EQ(GetDriveTypeA(k.root), k.kind) << k.root;
  };
  ASSERT_EQ(kernel_->LoadDriver("testdrives", drives), nt::STATUS_SUCCESS);
  check_kinds();
  EXPECT_EQ(CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The same drives under Windows 98.
  kernel_->Shutdown();
  // The old kernel object is destroyed before Start. Assigning the new one directly would start it
  // while the old one still existed.
  kernel_.reset();
  nt::KernelConfig config;
  config.version = {4, 10, 2222, VER_PLATFORM_WIN32_WINDOWS, ""};
  std::string error;
  kernel_ = nt::Kernel::Start(config, &error);
  ASSERT_TRUE(kernel_) << error;
  ASSERT_EQ(kernel_->LoadDriver("testdrives", drives), nt::STATUS_SUCCESS);
  check_kinds();
  HANDLE vwin32 = CreateFileA("\\\\.\\VWIN32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(vwin32, INVALID_HANDLE_VALUE);
  // EBX numbers the drives from 1 for A, so R is 18, F is 6 and Q is 17. The low byte of ECX is
  // the minor function, 70h for the lock state.
  const struct {
    uint32_t eax, ebx, ecx;
    bool carry;
    uint32_t ax;
  } queries[] = {
      {0x440D, 18, 0x0870, false, 0},     // R: exists: lock level 0
      {0x440D, 6, 0x0870, false, 0},      // F:
      {0x440D, 17, 0x0870, true, 0x0F},   // Q: does not: invalid drive
      {0x440D, 0, 0x0870, true, 0x0F},    // no drive number
      {0x440D, 18, 0x0866, true, 1},      // another minor function
      {0x4400, 18, 0x0870, true, 1},      // another function
  };
  for (const auto& q : queries) {
    uint8_t regs[kDiocRegistersSize] = {};
    platform::Put32(regs, kDiocEax, q.eax);
    platform::Put32(regs, kDiocEbx, q.ebx);
    platform::Put32(regs, kDiocEcx, q.ecx);
    // The carry goes in set, so a successful query has to clear it. A refused function still makes
    // DeviceIoControl succeed; the refusal shows only in the returned carry and AX.
    platform::Put32(regs, kDiocFlags, kCarryFlag);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(vwin32, VWIN32_DIOC_DOS_IOCTL, regs, sizeof regs, regs, sizeof regs, &returned, nullptr));
    EXPECT_EQ(returned, kDiocRegistersSize);
    EXPECT_EQ((platform::Get32(regs, kDiocFlags) & kCarryFlag) != 0, q.carry) << std::hex << q.eax << " " << q.ebx;
    EXPECT_EQ(platform::Get32(regs, kDiocEax) & 0xFFFF, q.ax) << std::hex << q.eax << " " << q.ebx;
  }
  // 8 bytes cannot hold the 28 bytes of registers, so here the call itself fails.
  uint8_t small[8] = {};
  EXPECT_FALSE(DeviceIoControl(vwin32, VWIN32_DIOC_DOS_IOCTL, small, sizeof small, small, sizeof small, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(vwin32));
}

// A file's version resource through the version calls: the fixed information, the translation
// and the texts (keys in any case), wherever the block lies in the file. Files without a
// resource, with a damaged one or a buffer too small answer failure.
TEST_F(Win32Test, VersionResourceOfAFileAnswersItsValues) {
  const VersionFields fields = FieldsOf(kDeliverables[DeliverableIndex("vynnifs.sys")]);
  // The block a program embeds at compile time is the one written at run time.
  constexpr auto embedded = EmbeddedVersionResource<DeliverableIndex("vynnifs.sys")>();
  const std::vector<uint8_t> marked = MarkedVersionResource(fields);
  ASSERT_EQ(std::vector<uint8_t>(embedded.begin(), embedded.end()), marked);

  const std::string file = (dir_ / "vynnifs.sys").string();
  {
    // The inner scope closes the stream, so the whole file is written before it is read back.
    std::ofstream f(file, std::ios::binary);
    f << "code before the block";
    f.write(kVersionMark, sizeof kVersionMark);  // a mark without a resource after it
    f << "x";
    f.write(reinterpret_cast<const char*>(marked.data()), static_cast<std::streamsize>(marked.size()));
    f << "code after the block";
  }
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  HANDLE memory = GlobalAlloc(GMEM_MOVEABLE, size);
  void* block = GlobalLock(memory);
  ASSERT_NE(block, nullptr);
  // Half the size needed must be refused with an error; the full size then works with the same
  // block.
  EXPECT_FALSE(GetFileVersionInfoA(file.c_str(), 0, size / 2, block));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, block));

  void* value = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(VerQueryValueA(block, "\\", &value, &length));
  ASSERT_EQ(length, kFixedFileInfoBytes);
  const auto* fixed = static_cast<const uint8_t*>(value);
  EXPECT_EQ(Get32(fixed, 0), kFixedFileInfoSignature);
  // Each number holds two 16-bit parts, the high one first: 1 and 4 here, then 8 and 0x41, the
  // character code of "A".
  EXPECT_EQ(Get32(fixed, 8), 0x00010004u);   // 1.04
  EXPECT_EQ(Get32(fixed, 12), 0x00080041u);  // .08a
  EXPECT_EQ(Get32(fixed, 36), kFileTypeDriver);
  ASSERT_TRUE(VerQueryValueA(block, "\\VarFileInfo\\Translation", &value, &length));
  // The two 16-bit halves, 0409 and 04B0, together form the name of the text table used in the
  // keys below.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(Get16(static_cast<const uint8_t*>(value), 0), 0x0409);
  EXPECT_EQ(Get16(static_cast<const uint8_t*>(value), 2), 0x04B0);
  struct Text {
    const char* key;
    const char* text;  // null: no such value
  };
  // The null rows name a language table the file lacks, a text it lacks, and a block that holds
  // tables but no text of its own.
  const Text texts[] = {
      {"\\StringFileInfo\\040904b0\\FileVersion", "1.04.08a"},
      {"\\stringfileinfo\\040904B0\\ORIGINALFILENAME", "vynnifs.sys"},
      {"\\StringFileInfo\\040904B0\\InternalName", "vynnifs"},
      {"\\StringFileInfo\\040904B0\\CompanyName", "Vantorix"},
      {"\\StringFileInfo\\040704b0\\FileVersion", nullptr},
      {"\\StringFileInfo\\040904b0\\Comments", nullptr},
      {"\\StringFileInfo", nullptr},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.key);
    value = nullptr;
    ASSERT_EQ(VerQueryValueA(block, t.key, &value, &length) != 0, t.text != nullptr);
    if (!t.text) continue;
    EXPECT_STREQ(static_cast<const char*>(value), t.text);
    EXPECT_EQ(length, std::strlen(t.text) + 1);
  }
  // FALSE is the good answer here: the only lock is gone, which GlobalFree below relies on.
  EXPECT_FALSE(GlobalUnlock(memory));
  EXPECT_EQ(GlobalFree(memory), nullptr);
  EXPECT_EQ(GlobalLock(memory), nullptr);

  // A resource cut short, or a file without one.
  std::vector<uint8_t> cut(marked.begin(), marked.end() - 8);
  // The temporary stream closes at the end of the statement, so the shortened file is complete on
  // disk before the next call reads it.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
  EXPECT_EQ(GetFileVersionInfoSizeA(file.c_str(), &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_EQ(GetFileVersionInfoSizeA((dir_ / "missing.sys").string().c_str(), &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Test, RegistryCallsOverTheKernelRegistry) {
  const char* product = "SOFTWARE\\Vantorix\\Pellory\\CurrentVersion\\ALL";
  HKEY key;
  DWORD disposition;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, product, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  const char path[] = "C:\\Program Files\\Pellory\\";
  // The size counts the terminating NUL: 25 characters and the NUL make 26 bytes.
  ASSERT_EQ(RegSetValueExA(key, "AppPath", 0, REG_SZ, reinterpret_cast<const uint8_t*>(path),
                           sizeof path),
            ERROR_SUCCESS);
  uint32_t one = 1;
  ASSERT_EQ(RegSetValueExA(key, "UserEnabled", 0, REG_DWORD, reinterpret_cast<uint8_t*>(&one), 4),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // HKEY_CURRENT_USER is a kernel path; text is stored as UTF-16.
  nt::HANDLE kernel_key;
  ASSERT_EQ(nt::ZwOpenKey(&kernel_key, "\\Registry\\User\\Current\\Software\\Vantorix\\Pellory"
                                       "\\CurrentVersion\\ALL"),
            nt::STATUS_SUCCESS);
  nt::RegValue raw;
  ASSERT_EQ(nt::ZwQueryValueKey(kernel_key, "AppPath", &raw), nt::STATUS_SUCCESS);
  EXPECT_EQ(raw.data, nt::RegStringData("C:\\Program Files\\Pellory\\"));
  // A text the kernel side stored without its NUL reads with one.
  std::vector<uint8_t> bare = {'a', 0, 'b', 0};
  // Four bytes are two UTF-16 units with no NUL after them. Read back as 8-bit text they become
  // "a", "b" and an added NUL, hence the size of 3 expected below.
  ASSERT_EQ(nt::ZwSetValueKey(kernel_key, "Bare", nt::REG_SZ, bare.data(), 4), nt::STATUS_SUCCESS);
  nt::ZwClose(kernel_key);

  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, product, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExA(key, "AppPath", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // The size answered is that of the 8-bit text, 26 bytes, not of the UTF-16 data stored.
  EXPECT_EQ(size, sizeof path);
  char small[4];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "AppPath", nullptr, nullptr, reinterpret_cast<uint8_t*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof path);
  char text[64];
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(key, "Bare", nullptr, &type, reinterpret_cast<uint8_t*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(text, "ab");
  uint32_t flag = 0;
  // `size` is both input and output: it still holds the last answer and must be set to the
  // buffer's size before each read.
  size = 4;
  ASSERT_EQ(RegQueryValueExA(key, "userenabled", nullptr, &type, reinterpret_cast<uint8_t*>(&flag), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

  std::vector<std::string> names;
  char name[32];
  // `name_size` is overwritten by each call, so it is set anew for every index. Any error other
  // than the end of the list stops the test instead of looping on.
  for (DWORD i = 0;; ++i) {
    DWORD name_size = sizeof name;
    LONG r = RegEnumValueA(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    names.push_back(name);
  }
  // The values come back in the order they were created, not sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"AppPath", "UserEnabled", "Bare"}));
  ASSERT_EQ(RegDeleteValueA(key, "Bare"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(key, "Bare"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  // Keys: enumeration from a predefined root, and deletion only of leaves.
  DWORD name_size = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(HKEY_CURRENT_USER, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "SOFTWARE");
  // "SOFTWARE" needs 9 bytes with its NUL, so a size of 3 must answer ERROR_MORE_DATA.
  name_size = 3;
  EXPECT_EQ(RegEnumKeyExA(HKEY_CURRENT_USER, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  name_size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(HKEY_CURRENT_USER, 1, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  // This key still has a subkey and is refused. The full path names a leaf, so deleting it
  // succeeds and removes only that last key.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Vantorix"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, product), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, product, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // A subkey path that starts with a backslash is rejected as malformed, not reported as missing.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Bad", 0, KEY_READ, &key), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x1234})), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform::win32
