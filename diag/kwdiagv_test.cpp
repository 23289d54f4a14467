// The trace service's driver in the kernel stand-in: user mode reaches the windows through
// "\\.\KWDIAGV", each open handle is a client of its own, and a second copy refuses to start.
#include "diag/kwdiagv.h"

#include <gtest/gtest.h>

#include <cstring>

#include "diag/service.h"
#include "platform/core/bytes.h"
#include "platform/nt/kernel.h"
#include "platform/process/process.h"
#include "platform/win32/win32.h"
#include "runtime/names.h"

namespace diag {
namespace {

namespace nt = platform::nt;
namespace win32 = platform::win32;

class KwdiagvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    kernel_ = nt::Kernel::Start(nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    runtime::NameServiceLoad();
    ASSERT_EQ(kernel_->LoadDriver("kwdiagv", KwdiagvEntry), nt::STATUS_SUCCESS);
  }
  void TearDown() override {
    win32::CloseAllHandles();
    kernel_->Shutdown();
    runtime::NameServiceUnload();
  }
  win32::HANDLE Open() {
    win32::HANDLE h = win32::CreateFileA("\\\\.\\KWDIAGV", 0, 0, nullptr, win32::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, win32::INVALID_HANDLE_VALUE);
    return h;
  }
  // Request n with the words and text given; the first word of the answer.
  uint32_t Call(win32::HANDLE h, uint32_t n, uint32_t word, const std::string& text = "",
                win32::DWORD* returned = nullptr) {
    std::vector<uint8_t> b(64);
    platform::Put32(b.data(), 0, word);
    std::memcpy(b.data() + (n == 7 ? 0 : 4), text.c_str(), text.size() + 1);
    win32::DWORD got = 0;
    EXPECT_TRUE(win32::DeviceIoControl(h, kRequestBase + 4 * n, b.data(), 64, b.data(), 64, &got, nullptr));
    if (returned) *returned = got;
    return platform::Get32(b.data(), 0);
  }
  std::unique_ptr<nt::Kernel> kernel_;
  platform::process::ScopedAttach program_{platform::process::Create({"kwdiag.exe", "kwdiag.exe", "", std::nullopt})};
};

TEST_F(KwdiagvTest, ProgramsWriteAndReadThroughTheDevice) {
  win32::HANDLE writer = Open(), viewer = Open();
  win32::DWORD returned = 0;
  EXPECT_EQ(Call(viewer, 0, 0, "", &returned), kDiagVersion);
  EXPECT_EQ(returned, 64u);
  Call(viewer, 17, 0, "", &returned);
  EXPECT_EQ(returned, 0u);  // refused, yet the request itself succeeded

  Window w = Call(writer, 7, 0, "Program");
  ASSERT_NE(w, 0u);
  Call(writer, 10, w, "hello from user mode\n");
  uint32_t reader = Call(viewer, 3, w);
  ASSERT_NE(reader, 0u);
  std::vector<uint8_t> b(64);
  platform::Put32(b.data(), 0, reader);
  platform::Put32(b.data(), 12, 64);
  ASSERT_TRUE(win32::DeviceIoControl(viewer, kRequestBase + 24, b.data(), 64, b.data(), 64, &returned, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), returned), "hello from user mode");

  Call(viewer, 8, w);  // the viewer never opened the window: nothing happens
  Reader r("Program");
  EXPECT_FALSE(r.WritersGone());
  win32::CloseHandle(writer);  // the writer's reference goes with its handle
  EXPECT_TRUE(r.WritersGone());
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"hello from user mode"}));
  win32::CloseHandle(viewer);
}

TEST_F(KwdiagvTest, ASecondCopyRefusesToStartAndUnloadStopsTheService) {
  EXPECT_NE(kernel_->LoadDriver("kwdiagv2", KwdiagvEntry), nt::STATUS_SUCCESS);
  EXPECT_TRUE(TraceServiceRunning());
  EXPECT_EQ(kernel_->UnloadDriver("kwdiagv"), nt::STATUS_SUCCESS);
  EXPECT_FALSE(TraceServiceRunning());
  EXPECT_EQ(runtime::GetSystemProperty(kDiagTableName) != 0 &&
                runtime::FindTable<DiagInterface>(kDiagTableName) != nullptr,
            false);
}

}  // namespace
}  // namespace diag
