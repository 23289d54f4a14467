// Tests of the clocks, waitable objects, byte helpers and address handles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/core/sync.h"

namespace platform {
namespace {

// Spins (yielding) until `n` threads wait on the virtual clock, so that the test advances time
// only once the waiters are in place.
void AwaitWaiters(VirtualClock& clock, int n) {
  while (clock.Waiters() < n) std::this_thread::yield();
}

TEST(VirtualClock, TimedWaitFiresOnlyWhenTimeIsAdvancedPastDeadline) {
  VirtualClock clock;
  ScopedClock use(clock);
  Event ev;
  std::atomic<int> outcome{-1};
  std::thread t([&] { outcome = ev.Wait(500) ? 1 : 0; });
  AwaitWaiters(clock, 1);
  EXPECT_EQ(clock.NextDeadline(), 500u);
  clock.Advance(499);
  // One millisecond short of the deadline: the wait must still be in place.
  AwaitWaiters(clock, 1);
  EXPECT_EQ(outcome.load(), -1);
  clock.Advance(1);
  t.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(VirtualClock, SignalBeatsDeadlineAndDeadlinesFireInOrder) {
  VirtualClock clock;
  ScopedClock use(clock);
  Semaphore sem;
  std::atomic<int> fired_short{0}, fired_long{0};
  std::thread a([&] { fired_short = sem.Acquire(100) ? 2 : 1; });
  std::thread b([&] { fired_long = sem.Acquire(1000) ? 2 : 1; });
  AwaitWaiters(clock, 2);
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  a.join();
  EXPECT_EQ(fired_short.load(), 1);
  EXPECT_EQ(clock.Now(), 100u);
  sem.Release();
  b.join();
  EXPECT_EQ(fired_long.load(), 2);
}

TEST(VirtualClock, UnixTimeFollowsVirtualMilliseconds) {
  VirtualClock clock(1000);
  clock.Advance(2500);
  EXPECT_EQ(clock.UnixTime(), 1002);
}

// What runs while the process exits (a thread nobody joined, a handler registered before the
// clock was first read) may still read the real clock after the statics have ended.
TEST(RealClockDeathTest, StaysUsableWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the clock not yet read
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(CurrentClock().Now() != kForever ? 3 : 4); });
        CurrentClock().Now();
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(Sync, AutoResetEventReleasesOneWaiter) {
  Event ev(/*manual_reset=*/false);
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0));
}

TEST(Sync, SemaphoreRefusesToPassItsMaximum) {
  Semaphore s(1, 2);
  EXPECT_TRUE(s.Release());
  EXPECT_FALSE(s.Release());
  EXPECT_EQ(s.Count(), 2);
}

TEST(Sync, TimedMutexIsRecursiveAndOwned) {
  TimedMutex m;
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());
  std::atomic<bool> other{true};
  std::thread t([&] { other = m.Lock(0); });
  t.join();
  EXPECT_FALSE(other.load());
  EXPECT_TRUE(m.Unlock());
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());
}

TEST(Bytes, LittleAndBigEndianFieldsAtOffsets) {
  uint8_t buf[16] = {};
  Put16(buf, 1, 0x1234);
  Put32(buf, 3, 0xA1B2C3D4);
  Put64(buf, 7, 0x0102030405060708ull);
  EXPECT_EQ(buf[1], 0x34);
  EXPECT_EQ(buf[2], 0x12);
  EXPECT_EQ(buf[3], 0xD4);
  EXPECT_EQ(Get32(buf, 3), 0xA1B2C3D4u);
  EXPECT_EQ(Get64(buf, 7), 0x0102030405060708ull);
  PutBe32(buf, 0, 0x11223344);
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_EQ(GetBe32(buf, 0), 0x11223344u);
  PutText(buf, 4, 6, "abcdefgh", ' ');
  EXPECT_EQ(GetText(buf, 4, 6), "abcdef");
}

TEST(AddressTable, RefusesUnknownStaleAndOutOfRangeHandles) {
  AddressTable table;
  uint8_t data[64];
  AddrHandle h = table.Register(data, sizeof data);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(table.Resolve(h, 0, 64), data);
  EXPECT_EQ(table.Resolve(h, 60, 4), data + 60);
  EXPECT_EQ(table.Resolve(h, 60, 5), nullptr);
  EXPECT_EQ(table.Resolve(h, 65, 0), nullptr);
  EXPECT_EQ(table.Resolve(h, SIZE_MAX, 2), nullptr);
  EXPECT_EQ(table.Resolve(0, 0, 0), nullptr);
  EXPECT_EQ(table.Resolve(h + 1, 0, 1), nullptr);
  ASSERT_TRUE(table.Unregister(h));
  AddrHandle again = table.Register(data, 8);
  EXPECT_NE(again, h);  // same slot, new generation
  EXPECT_EQ(table.Resolve(h, 0, 1), nullptr);
  EXPECT_NE(table.Resolve(again, 0, 8), nullptr);
}

// Run only by the test_watchdog entry (with a one-second limit): a test that never ends, on a
// thread waiting on a virtual clock nobody advances, must be named with the stacks of its
// threads instead of being killed silently.
TEST(Watchdog, DISABLED_HungTestIsNamedWithItsStacks) {
  VirtualClock clock;
  ScopedClock use(clock);
  Event never;
  std::thread t([&] { never.Wait(1000); });
  never.Wait(1000);
  t.join();
}

}  // namespace
}  // namespace platform
