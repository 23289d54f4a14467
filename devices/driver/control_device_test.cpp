/*
 * Drives the control device through raw request buffers, with a real driver and registry behind it
 * but no transport. The fixture's Call passes a vector as the system buffer, and Install builds a
 * configuration block, sends it and returns the status word written back into it. The tests cover
 * length checks, the user-mode refusal of request handles, the undoing of installs by owner, and
 * the life of a driver buffer. Tests that need a running worker install first.
 */
#include "devices/driver/control_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace devices {
namespace {

using namespace edm;

class ControlDeviceTest : public ::testing::Test {
 protected:
  // Declaration order matters: the driver points at the registry and the control device at the
  // driver, so each is built after, and destroyed before, what it uses.
  MemoryRegistry registry;
  // The null transport leaves no drive to reach, and the empty sleep function makes waits through
  // that hook return at once.
  Driver driver{{nullptr, &registry, [](uint32_t) {}}};
  ControlDevice control{&driver};

  ControlReply Call(uint32_t code, std::vector<uint8_t>& buf, uint32_t in, uint32_t out, bool user = false,
                    uintptr_t owner = 1) {
    return control.DeviceControl(code, buf, in, out, user, owner);
  }
  uint16_t Install(uintptr_t owner) {
    std::vector<uint8_t> cfg(kDriverConfigSize);
    DriverConfigView c(cfg.data());
    // Install refuses a version below 2 or a minimum above 15, so 12 and 1 pass; the other fields
    // stay zero.
    c.set_api_ver(12);
    c.set_api_min(1);
    auto r = Call(IOCTL_ZEPI_INSTALL, cfg, kDriverConfigSize, kDriverConfigSize, false, owner);
    EXPECT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 2u);
    return platform::Get16(cfg.data(), 0);
  }
};

TEST_F(ControlDeviceTest, BufferRequirementsOfEachCode) {
  // Pairs of rows sit on either side of a limit, such as identify with 4 and 5 bytes. In the row
  // with lengths beyond the buffer, out 100 is cut to the 4 bytes present, which is below 5, so
  // the request is refused.
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t size, in, out;
    uint32_t status, information;
  } cases[] = {
      {"identify 4", IOCTL_ZEPI_IDENTIFY, 4, 0, 4, kStatusNotImplemented, 0},
      {"identify 5", IOCTL_ZEPI_IDENTIFY, 5, 0, 5, kStatusSuccess, 4},
      {"set mode 3", IOCTL_ZEPI_SET_MODE, 3, 1, 3, kStatusNotImplemented, 0},
      {"set mode 4", IOCTL_ZEPI_SET_MODE, 4, 1, 4, kStatusSuccess, 2},
      {"install short", IOCTL_ZEPI_INSTALL, 191, 191, 191, kStatusNotImplemented, 0},
      {"no buffer", IOCTL_ZEPI_ACTIVE_IO_COUNT, 0, 0, 0, kStatusUnsuccessful, 0},
      {"count", IOCTL_ZEPI_ACTIVE_IO_COUNT, 2, 0, 2, kStatusSuccess, 2},
      {"unknown 0x222420", 0x222420, 8, 8, 8, kStatusNotImplemented, 0},
      {"unknown no buffer", 0x222420, 0, 0, 0, kStatusUnsuccessful, 0},
      {"nop", IOCTL_ZEPI_NOP, 0, 0, 0, kStatusSuccess, 0},
      {"lengths beyond the buffer", IOCTL_ZEPI_IDENTIFY, 4, 0, 100, kStatusNotImplemented, 0},
      {"alloc short", IOCTL_ZEPI_BUFFER_ALLOC, 7, 7, 7, kStatusNotImplemented, 0},
      {"free", IOCTL_ZEPI_BUFFER_FREE, 4, 4, 4, kStatusSuccess, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(c.size);
    auto r = Call(c.code, buf, c.in, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
  }
}

TEST_F(ControlDeviceTest, IdentifyAndSetMode) {
  std::vector<uint8_t> buf(5, 0xEE);
  Call(IOCTL_ZEPI_IDENTIFY, buf, 0, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), "ZEPI");
  std::vector<uint8_t> mode = {0x21, 0, 0, 0};
  ASSERT_EQ(Install(1), SUCCESS);
  std::vector<uint8_t> short_mode = {1, 0, 0};
  Call(IOCTL_ZEPI_SET_MODE, short_mode, 1, 3);
  Call(IOCTL_ZEPI_SET_MODE, mode, 1, 4);
  EXPECT_EQ(platform::Get16(mode.data(), 0), 0x0000);  // the refused 3-byte request changed nothing
  driver.Uninstall();
}

TEST_F(ControlDeviceTest, UserModeCallersCannotPassRequestHandles) {
  ASSERT_EQ(Install(1), SUCCESS);
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(Call(IOCTL_ZEPI_REQ_IO, buf, 4, 0, true).status, kStatusAccessDenied);
  EXPECT_EQ(Call(IOCTL_ZEPI_GET_COMPLETED_IO, buf, 4, 4, true).status, kStatusAccessDenied);
  EXPECT_EQ(control.caller_mode(), 2);
  // The denied calls left the buffer zeroed, so the wait word read here is 0.
  EXPECT_EQ(Call(IOCTL_ZEPI_GET_COMPLETED_IO, buf, 4, 4, false).status, kStatusSuccess);
  EXPECT_EQ(control.caller_mode(), 1);
  driver.Uninstall();
}

TEST_F(ControlDeviceTest, SecondInstallIsUndoneByItsOwnHandleOnly) {
  ASSERT_EQ(Install(1), SUCCESS);
  ASSERT_EQ(Install(2), ALREADY_INSTALLED);
  // A third handle that only asked for the version closes: nothing changes.
  control.Cleanup(3);
  EXPECT_EQ(driver.install_count(), 2);
  // One install remains after this, so only the count and the owner entry go; the next cleanup
  // removes the last one and tears the driver down.
  control.Cleanup(2);
  EXPECT_EQ(driver.install_count(), 1);
  control.Cleanup(1);
  EXPECT_EQ(driver.install_count(), 0);
}

TEST_F(ControlDeviceTest, BufferAllocAndFree) {
  std::vector<uint8_t> buf(8);
  platform::Put32(buf.data(), 0, 4096);
  platform::Put32(buf.data(), 4, 0);
  auto r = Call(IOCTL_ZEPI_BUFFER_ALLOC, buf, 8, 8);
  EXPECT_EQ(r.information, 4u);
  const uint32_t h = platform::Get32(buf.data(), 0);
  ASSERT_NE(h, 0u);
  EXPECT_NE(platform::Addresses().Resolve(h, 0, 4096), nullptr);
  std::vector<uint8_t> f(4);
  platform::Put32(f.data(), 0, h);
  Call(IOCTL_ZEPI_BUFFER_FREE, f, 4, 4);
  EXPECT_EQ(platform::Get16(f.data(), 0), 0);
  // Even one byte must no longer resolve, since the memory behind the handle is gone.
  EXPECT_EQ(platform::Addresses().Resolve(h, 0, 1), nullptr);
}

}  // namespace
}  // namespace devices
