// The I/O layers' driver entry: the pool service and the block layer start once, the late start
// runs with the runtime's start callbacks, and the stop callback withdraws the pool again.
#include "io/layers_entry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/host_test_support.h"
#include "host/registry.h"
#include "io/pool_service.h"
#include "runtime/names.h"
#include "runtime/notify.h"

namespace io {
namespace {

class LayersEntryTest : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    runtime::NameServiceLoad();
    runtime::ResetDriverNotify();
  }
  void TearDown() override {
    IoLayersDriverExit();
    runtime::ResetDriverNotify();
    runtime::NameServiceUnload();
    HostTest::TearDown();
  }
};

TEST_F(LayersEntryTest, StartsOnceAndStopsWithTheSystem) {
  ASSERT_EQ(IoLayersDriverEntry(), kIoStatusSuccess);
  EXPECT_EQ(IoLayersDriverEntry(), kIoStatusInsufficientResources);
  EXPECT_NE(BindBufferPool(), nullptr);
  bool boio = false;
  for (host::FormatterRecord* r = host::FirstFormatter(); r; r = r->next) {
    boio |= std::strcmp(r->name, "boio") == 0;
  }
  EXPECT_TRUE(boio);
  runtime::RunStartCallbacks();
  runtime::RunStopCallbacks();
  EXPECT_EQ(BindBufferPool(), nullptr);
}

}  // namespace
}  // namespace io
