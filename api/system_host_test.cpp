// The API against the real host: the system booted on an emulated DVD-RAM recorder, every call
// travelling through the control device "\\.\VYNWIFS" to the host, its I/O layers, the direct
// formatter and the device driver down to the emulated drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/vynwapi.h"
#include "console/system_test_support.h"
#include "host/control/protocol.h"
#include "host/control/records.h"
#include "host/drive.h"
#include "host/status_bits.h"
#include "platform/user/user.h"

namespace api {
namespace {

namespace c = host::control;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace u = platform::user;

class RealHostTest : public console::testing::SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    ASSERT_TRUE(Boot("[Drive X]\nKind=dvdram\nBlocks=512\n"));
    ASSERT_EQ(VynInitInstance(), 1);
  }
  void TearDown() override {
    VynTermInstance();
    SystemTest::TearDown();
  }

  // Starts an operation and waits until the host has finished it; answers its result.
  static int RunOp(uint16_t type, uint16_t flags, const char* format_name) {
    uint32_t h = VynStartAsyncOp('X', 0, type, flags, format_name, nullptr);
    if (h == 0) return -1;
    c::OpStatus s;
    while (VynGetOpStatus(h, &s) && s.state != c::OPSTATE_DONE) std::this_thread::yield();
    VynFreeOpHandle(h);
    return s.result;
  }
  static uint32_t Instance() {
    uint32_t instance = 0;
    VynGetDriveStatus2('X', nullptr, nullptr, nullptr, &instance);
    return instance;
  }
};

// The handshake is answered with version 12; status, capabilities and names come from the drive
// the machine attached; a letter without a drive answers nothing.
TEST_F(RealHostTest, HandshakeStatusAndCapabilities) {
  uint64_t status1 = 0;
  uint32_t status2 = 0, status3 = 0, instance = 7;
  ASSERT_EQ(VynGetDriveStatus2('X', &status1, &status2, &status3, &instance), 1);
  EXPECT_TRUE(status1 & s1::ENABLED);
  EXPECT_TRUE(status1 & s1::WRITABLE_DRIVE);
  EXPECT_EQ(VynGetDriveStatus2('Q', &status1, nullptr, nullptr, nullptr), 0);
  uint32_t caps = 0;
  ASSERT_EQ(VynGetDriveCaps('X', &caps), 1);
  EXPECT_EQ(caps, 0x66u);  // writes enabled at the session start
  EXPECT_EQ(VynGetDriveCaps('Q', &caps), 0);
  // The registered formats by index: the UDF formatters' names.
  char name[16] = {};
  EXPECT_EQ(VynGetFormatName(0, name, sizeof name), 1);
  EXPECT_EQ(std::string(name).substr(0, 3), "UDF");
}

// A mount through the direct formatter runs as an asynchronous operation; the metrics then
// describe the medium, and direct writes and reads move exactly the frames asked for, reporting
// blocks moved.
TEST_F(RealHostTest, DirectReadsAndWritesMoveTheCheckedBlocks) {
  ASSERT_EQ(RunOp(c::OP_MOUNT, 0, "directio"), 0);
  uint32_t status2 = 0;
  ASSERT_EQ(VynGetDriveStatus2('X', nullptr, &status2, nullptr, nullptr), 1);
  EXPECT_TRUE(status2 & s2::DIRECTIO);
  const uint32_t instance = Instance();
  c::MediaMetrics m;
  ASSERT_EQ(VynGetMediaMetrics('X', instance, &m), 1);
  EXPECT_EQ(m.block_size, 2048u);
  ASSERT_GE(m.frame_blocks, 1u);
  EXPECT_EQ(m.frame_address_increment, m.frame_blocks);
  EXPECT_EQ(m.data_end_address, 512u);
  EXPECT_EQ(VynGetMediaMetrics('X', instance + 1, &m), 0);  // another medium's instance

  const size_t frame = size_t{m.block_size} * m.frame_blocks;
  std::vector<uint8_t> out(2 * frame), in(2 * frame + 16, 0xEE);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + 5);
  uint32_t blocks = 0;
  ASSERT_EQ(VynDirectWrite('X', instance, 0, 4 * m.frame_blocks, 2, out.data(), &blocks), 1);
  EXPECT_EQ(blocks, 2 * m.frame_blocks);
  blocks = 0;
  ASSERT_EQ(VynDirectRead('X', instance, 0, 4 * m.frame_blocks, 2, in.data(), &blocks), 1);
  EXPECT_EQ(blocks, 2 * m.frame_blocks);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
  // Nothing past the checked frames is touched.
  EXPECT_TRUE(std::all_of(in.begin() + static_cast<long>(out.size()), in.end(),
                          [](uint8_t b) { return b == 0xEE; }));
  // A stale media instance is refused before anything moves.
  EXPECT_EQ(VynDirectRead('X', instance + 1, 0, 0, 1, in.data(), &blocks), 0);
  EXPECT_EQ(VynDirectWrite('X', instance + 1, 0, 0, 1, out.data(), &blocks), 0);
}

// A drive of the machine file reports the identity its section gives; the SanDisk ImageMate's
// capacity is the block count it reports, one less than another drive's with the same medium.
TEST_F(RealHostTest, MachineFileIdentityReachesTheDriversRules) {
  VynTermInstance();
  Shutdown();
  ASSERT_TRUE(Boot("[Drive X]\nKind=dvdram\nBlocks=512\nVendor=SanDisk\nProduct=ImageMate\n"));
  ASSERT_EQ(VynInitInstance(), 1);
  char name[40] = {};
  EXPECT_GT(VynGetDriveName('X', name, sizeof name), 0);
  EXPECT_STREQ(name, "SanDisk ImageMate");
  ASSERT_EQ(RunOp(c::OP_MOUNT, 0, "directio"), 0);
  c::MediaMetrics m;
  ASSERT_EQ(VynGetMediaMetrics('X', Instance(), &m), 1);
  EXPECT_EQ(m.data_end_address, 511u);
}

std::mutex g_mu;
std::vector<std::pair<uint32_t, uint32_t>> g_calls;  // user data, thread

void Record(uint32_t user_data) {
  std::lock_guard g(g_mu);
  g_calls.emplace_back(user_data, u::CurrentThreadId());
}

size_t Calls() {
  std::lock_guard g(g_mu);
  return g_calls.size();
}

u::LResult OwnerProc(u::Hwnd hwnd, uint32_t message, u::WParam w, u::LParam l) {
  return u::DefWindowProc(hwnd, message, w, l);
}

// A status-change callback registered on this thread runs once, on this thread, when an
// operation changes the drive's status; the host queues its user notifications in order.
TEST_F(RealHostTest, StatusChangeCallbackAndUserNotifications) {
  g_calls.clear();
  u::RegisterClass("Real Host Test Owner", OwnerProc);
  u::Hwnd owner = u::CreateWindow("Real Host Test Owner", "", 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(VynInitCallbacks1(owner), 1);
  uint64_t status1 = 0;
  uint32_t status2 = 0, status3 = 0, instance = 0;
  ASSERT_EQ(VynGetDriveStatus2('X', &status1, &status2, &status3, &instance), 1);
  int drive = 0, code = 0;
  while (VynGetUserNotificationCode(&drive, &code) && code != 0) {
  }
  // Fires when the direct formatter attaches (Status2 DIRECTIO).
  ASSERT_NE(VynCallOnDriveStatusChange2('X', status1, status2, status3, instance, 0, s2::DIRECTIO,
                                        0, Record, 41),
            0u);
  ASSERT_EQ(RunOp(c::OP_MOUNT, 0, "directio"), 0);
  for (long spins = 0; Calls() == 0; ++spins) {
    ASSERT_LT(spins, 50'000'000) << "no callback";
    u::Msg m;
    if (u::PeekMessage(&m, 0, true)) u::DispatchMessage(m);
    else std::this_thread::yield();
  }
  // The first change after the session's re-enable is reported as such; the unmount queues
  // "wait for unmount" and then reports the change as a media change, all for the drive.
  ASSERT_EQ(RunOp(c::OP_UNMOUNT, 0, nullptr), 0);
  std::vector<int> codes;
  while (VynGetUserNotificationCode(&drive, &code) && code != 0) {
    EXPECT_EQ(drive, 'X');
    codes.push_back(code);
  }
  EXPECT_EQ(codes, (std::vector<int>{c::DRIVEREENABLED, c::WAITFORUNMOUNT, c::MEDIACHANGED}));
  // Nothing more arrives for the delivered registration.
  u::Msg m;
  while (u::PeekMessage(&m, 0, true)) u::DispatchMessage(m);
  ASSERT_EQ(Calls(), 1u);
  EXPECT_EQ(g_calls[0].first, 41u);
  EXPECT_EQ(g_calls[0].second, u::CurrentThreadId());
  u::DestroyWindow(owner);
  u::UnregisterClass("Real Host Test Owner");
}

// A drive's settings are its device's, kept by the device driver manager: they are read and
// written through the API, give the drive its name, and the ones the host obeys (flush and
// rewind periods) take effect from the next configuration of the drive, here the next boot.
TEST_F(RealHostTest, DriveSettingsAreTheDevicesOwnAndConfigureTheDrive) {
  char text[64] = {};
  EXPECT_EQ(VynGetConfigString('X', "MakeName", "none", text, sizeof text), 8);
  EXPECT_STREQ(text, "HL-DT-ST");
  EXPECT_EQ(VynGetDriveName('X', text, sizeof text), 25);
  EXPECT_STREQ(text, "HL-DT-ST DVD+-RW GWA4040N");
  EXPECT_EQ(VynSetConfigString('X', "DeviceDesc", "Office recorder"), 1);
  EXPECT_EQ(VynGetDriveName('X', text, sizeof text), 15);
  EXPECT_STREQ(text, "Office recorder");
  EXPECT_EQ(VynGetConfigString('X', "NoSuchText", "fallback", text, sizeof text), 8);
  EXPECT_STREQ(text, "fallback");

  struct Setting {
    const char* key;
    uint32_t value;
  };
  const Setting settings[] = {
      {"AutoFlushMsecs", 500}, {"AutoRewindSeconds", 45}, {"AutoRewindMinutes", 2}};
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(VynSetConfigValue('X', s.key, s.value), 1);
    EXPECT_EQ(VynGetConfigValue('X', s.key, 7), s.value);
  }
  EXPECT_EQ(VynGetConfigValue('X', "NoSuchValue", 7), 7u);
  // A letter without a drive keeps nothing and answers the caller's defaults.
  EXPECT_EQ(VynSetConfigValue('Q', "AutoFlushMsecs", 500), 0);
  EXPECT_EQ(VynGetConfigValue('Q', "AutoFlushMsecs", 7), 7u);
  EXPECT_EQ(VynGetConfigString('Q', "MakeName", "none", text, sizeof text), 4);

  VynTermInstance();
  Shutdown();
  ASSERT_TRUE(Boot("[Drive X]\nKind=dvdram\nBlocks=512\n"));
  ASSERT_EQ(VynInitInstance(), 1);
  EXPECT_EQ(VynGetDriveName('X', text, sizeof text), 15);
  host::DriveRecord* record = host::FindDriveRecord('X');
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->flush_period, 500);
  EXPECT_EQ(record->rewind_period, 120000);  // minutes, when given, win over seconds
}

}  // namespace
}  // namespace api
