// The buffer pool service: [CachePool] from the product INI file sizes the store, the table is
// published once under its name, and the stop withdraws it.
#include "io/pool_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "host/host_api.h"
#include "host/rt.h"
#include "platform/vmm/vmm.h"
#include "runtime/names.h"
#include "runtime/profile.h"

namespace io {
namespace {

uint64_t Lockable() { return 0x400000 + 40 * 0xC0000; }  // a budget of 40 buffers

class PoolServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    root_ = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
            ("io-pool-service-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "C" / "WINDOWS" / "SYSTEM32" / "OUM");
    platform::vmm::SetFileRoot(root_.string());
    platform::vmm::SetConfigDirectory("C:\\WINDOWS");
    runtime::ClearProfileCache();
    runtime::NameServiceLoad();
    context_ = new host::rt::SystemContext;
  }
  void TearDown() override {
    PoolServiceStop();
    delete context_;
    runtime::NameServiceUnload();
    runtime::ClearProfileCache();
    platform::vmm::SetFileRoot("");
    std::filesystem::remove_all(root_);
  }
  void WriteIni(const std::string& text) {
    std::ofstream(root_ / "C" / "WINDOWS" / "SYSTEM32" / "OUM" / "OUM.INI") << text;
    runtime::ClearProfileCache();
  }
  std::filesystem::path root_;
  host::rt::SystemContext* context_ = nullptr;
};

// PreallocSize sets the number of buffers kept, held to the memory budget; a missing file or
// key leaves the default of 8.
TEST_F(PoolServiceTest, PreallocSizeFromTheIniFileIsHeldToTheBudget) {
  struct Case {
    const char* ini;
    uint32_t target;
    uint32_t dma_aligned;
  } cases[] = {
      {"", 8, 1},
      {"[CachePool]\r\nPreallocSize=1048576\r\nDmaAligned=0\r\n", 16, 0},
      {"[Preferences]\r\nPreallocSize=1048576\r\n", 8, 1},
      {"[CachePool]\r\nPreallocSize=2147483647\r\n", 40, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    WriteIni(c.ini);
    EXPECT_EQ(ReadPoolSettings(host::GetIniFileName()).dma_aligned, c.dma_aligned);
    ASSERT_TRUE(PoolServiceStart(Lockable));
    PoolTotals totals = PoolGetTotals();
    EXPECT_EQ(totals.target, c.target);
    EXPECT_EQ(totals.global_free, c.target);
    PoolServiceStop();
  }
}

TEST_F(PoolServiceTest, TableIsPublishedOnceAndWithdrawnAtStop) {
  EXPECT_EQ(BindBufferPool(), nullptr);
  ASSERT_TRUE(PoolServiceStart(Lockable));
  EXPECT_FALSE(PoolServiceStart(Lockable));  // the name is taken
  const BufferPoolInterface* t = BindBufferPool();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, kBufferPoolVersion);
  Pool* pool = t->PoolCreate(0x10000, 184, 4, 2, 40, nullptr, 0);
  ASSERT_NE(pool, nullptr);
  void* data = nullptr;
  void* header = nullptr;
  BufferRef* ref = t->PoolAlloc(pool, &data, &header, kPoolNoWait);
  ASSERT_NE(ref, nullptr);
  t->PoolSetKey(ref, 0, 64, 32, 32);
  t->PoolRelease(ref);
  uint32_t c = 0, d = 0;
  BufferRef* again = t->PoolLookup(pool, 0, 64, &data, &c, &d);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(c, 32u);
  t->PoolRelease(again);
  t->PoolNoOp(pool);
  t->PoolDestroy(pool);
  PoolServiceStop();
  EXPECT_EQ(BindBufferPool(), nullptr);
  EXPECT_EQ(runtime::GetSystemProperty(kBufferPoolServiceName), 0u);
  // A name someone else holds keeps the service from starting.
  ASSERT_NE(runtime::SetSystemProperty(kBufferPoolServiceName, 1), 0);
  EXPECT_FALSE(PoolServiceStart(Lockable));
  EXPECT_EQ(PoolGetTotals().buffers, 0u);
  runtime::SetSystemProperty(kBufferPoolServiceName, 0);
}

}  // namespace
}  // namespace io
