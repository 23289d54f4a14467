// Tests of the runtime lock, blocking and waking, system contexts, properties, sleeping,
// yielding and time-outs, on the virtual clock.
#include "runtime/thread.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/heap.h"
#include "runtime/test_support.h"

namespace runtime {
namespace {

using testing::Await;
using testing::Context;
using testing::RuntimeTest;
namespace vmm = platform::vmm;

using ThreadTest = RuntimeTest;

// Drives the runtime lock from real threads while time moves only when a test advances clock_. A
// worker usually enters a Context, which takes the lock, and publishes its context or a phase
// through an atomic just before it blocks. The test therefore waits twice where it matters, for
// the published value and then for the park or the pending time-out, and acts only after that. A
// Context on the test's own thread keeps the lock to the end of its scope unless it blocks, so
// joins wait until the lock is free.
TEST_F(ThreadTest, UnblockBeforeBlockMakesTheBlockReturnAtOnce) {
  Context c;
  EXPECT_EQ(ThreadActive(), c.get());
  ThreadUnblock(c.get());
  ThreadUnblock(c.get());
  ThreadBlock();  // both return without parking: two unblocks were counted
  ThreadBlock();
  // Each unblock lowers the count and each block raises it: 0, -1, -2, then -1, 0. Parking needs a
  // positive count, which is not reached here.
  EXPECT_EQ(c.get()->block_count, 0);
  EXPECT_EQ(ThreadActive(), c.get());
}

TEST_F(ThreadTest, BlockReleasesTheLockUntilUnblocked) {
  std::atomic<THREAD_CONTEXT*> blocked{nullptr};
  std::atomic<bool> resumed{false};
  std::thread t([&] {
    Context c;
    blocked = c.get();
    ThreadBlock();
    resumed = true;
  });
  Await([&] { return blocked.load() != nullptr; });
  // The pointer is stored before ThreadBlock runs, so seeing it does not show that the worker has
  // parked or released the lock.
  AwaitBlocked(blocked);
  {
    Context mine;  // the lock is free while the other thread is blocked
    EXPECT_FALSE(resumed);
    // The worker is woken here but still needs the runtime lock, which mine holds to the end of
    // this scope; a join inside the scope would hang.
    ThreadUnblock(blocked);
  }
  t.join();
  EXPECT_TRUE(resumed);
}

TEST_F(ThreadTest, BlockTimeoutOfZeroReturnsAtOnce) {
  Context c;
  EXPECT_EQ(ThreadBlockTimeout(0), 0);
  EXPECT_EQ(vmm::PendingTimeouts(), 0);
}

// An unblock_at of 0 marks the time-out case, so no case can unblock at time 0. returns_at is an
// absolute reading of clock_, which fits because the fixture's clock reads 0 at the start.
struct TimedBlockCase {
  friend void PrintTo(const TimedBlockCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  platform::Millis unblock_at;  // 0: never unblocked
  int expected;
  platform::Millis returns_at;
};

class TimedBlock : public RuntimeTest, public ::testing::WithParamInterface<TimedBlockCase> {};

TEST_P(TimedBlock, WokenOrTimedOut) {
  const TimedBlockCase& tc = GetParam();
  std::atomic<THREAD_CONTEXT*> ctx{nullptr};
  std::atomic<int> result{-1};
  std::atomic<platform::Millis> returned_at{0};
  std::thread t([&] {
    Context c;
    ctx = c.get();
    result = ThreadBlockTimeout(100);
    returned_at = clock_.Now();
  });
  Await([&] { return ctx.load() != nullptr; });
  // The worker must have set its 100 ms limit before the clock moves; advancing by 50 first would
  // put the deadline at 150.
  AwaitBlocked(ctx);
  if (tc.unblock_at != 0) {
    clock_.Advance(tc.unblock_at);
    EXPECT_TRUE(vmm::IsBlockedOn(reinterpret_cast<uintptr_t>(ctx.load())));
    ThreadUnblock(ctx);
  } else {
    clock_.Advance(99);
    EXPECT_EQ(result.load(), -1);
    clock_.Advance(1);
  }
  t.join();
  EXPECT_EQ(result.load(), tc.expected);
  EXPECT_EQ(returned_at.load(), tc.returns_at);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimedBlock,
                         ::testing::Values(TimedBlockCase{"UnblockedAfter50", 50, 1, 50},
                                           TimedBlockCase{"TimesOutAt100", 0, 0, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadTest, LateTimeoutDoesNotWakeAThreadThatWasAlreadyWoken) {
  Context c;
  ThreadUnblock(c.get());  // counted: the timed block returns at once, woken
  EXPECT_EQ(ThreadBlockTimeout(100), 1);
  clock_.Advance(200);
  // The time-out was cancelled: no stray wake-up is left for the next block.
  EXPECT_EQ(c.get()->block_count, 0);
  EXPECT_EQ(ThreadBlockTimeout(0), 0);
}

TEST_F(ThreadTest, LockWaitersAreServedInArrivalOrder) {
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  {
    Context holder;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        ++started;
        Context c;
        std::lock_guard g(order_mu);
        order.push_back(i);
      });
      // Each thread queues for the lock before the next one starts.
      Await([&] { return vmm::BlockedThreads() == i + 1; });
    }
    EXPECT_NE(ThreadSystemBusy(), 0u);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(ThreadTest, OnlyOneRuntimeThreadRunsBetweenBlockingPoints) {
  int shared = 0;  // protected by the runtime lock alone
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        Context c;
        int v = shared;
        // Yielding between the read and the write invites another thread in; without the lock,
        // increments would be lost and the sum would fall short of 4 * 200 = 800.
        std::this_thread::yield();
        shared = v + 1;
        if (n % 16 == 0) ThreadSleep(0);  // hands the lock to a waiter, then queues again
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 800);
}

TEST_F(ThreadTest, SystemContextsNestOnAThreadThatHoldsTheLock) {
  Context outer;
  {
    Context inner;  // must not wait for the lock its own thread holds
    EXPECT_EQ(ThreadActive(), inner.get());
  }
  EXPECT_EQ(ThreadActive(), outer.get());
}

TEST_F(ThreadTest, PropertiesAreNamedCaseSensitivelyAndReplaced) {
  Context c;
  EXPECT_EQ(ThreadGetProperty(c.get(), "ERRCODE"), 0u);
  EXPECT_EQ(ThreadSetProperty(c.get(), "ERRCODE", 7), 1);
  EXPECT_EQ(ThreadSetProperty(c.get(), "ERRCODE", 9), 1);
  EXPECT_EQ(ThreadSetProperty(c.get(), "errcode", 3), 1);
  EXPECT_EQ(ThreadGetProperty(c.get(), "ERRCODE"), 9u);
  EXPECT_EQ(ThreadGetProperty(c.get(), "errcode"), 3u);
  EXPECT_EQ(ThreadSetProperty(nullptr, "X", 1), 0);
  EXPECT_EQ(ThreadGetProperty(nullptr, "X"), 0u);
}

TEST_F(ThreadTest, PropertiesArePerThreadAndFreedWithTheContext) {
  uint32_t runs = HeapPageRuns();
  {
    Context c;
    ThreadSetProperty(c.get(), "ERRCODE", 5);
    std::thread t([&] {
      Context other;
      EXPECT_EQ(ThreadGetProperty(other.get(), "ERRCODE"), 0u);
    });
    // The other thread must be queued before the sleep; otherwise ThreadSleep(0) could find no
    // waiter, and the join would hang with the lock held by c.
    Await([&] { return vmm::BlockedThreads() == 1; });
    ThreadSleep(0);  // lets the other thread take the lock and finish
    t.join();
    EXPECT_EQ(ThreadGetProperty(c.get(), "ERRCODE"), 5u);
  }
  EXPECT_EQ(HeapPageRuns(), runs);
}

// seen tells the test how far the body got: 1 before the block, 2 after it. Its address is the
// argument, so it must outlive the thread.
void StartedBody(uintptr_t arg) {
  auto* seen = reinterpret_cast<std::atomic<int>*>(arg);
  EXPECT_NE(ThreadActive(), nullptr);
  ThreadSetProperty(ThreadActive(), "ERRCODE", 1);
  seen->store(1);
  ThreadBlock();  // until the test unblocks it
  seen->store(2);
}

TEST_F(ThreadTest, StartedThreadRunsUnderTheLockWithItsArgument) {
  std::atomic<int> seen{0};
  THREAD_CONTEXT* started;
  {
    Context c;
    started = ThreadStart(&StartedBody, reinterpret_cast<uintptr_t>(&seen));
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(ThreadActive(), c.get());
  }
  Await([&] { return seen.load() == 1; });
  AwaitBlocked(started);
  ThreadUnblock(started);
  // The started context lies on that thread's own stack, so the pointer must not be used after
  // this join.
  vmm::JoinThreads();
  EXPECT_EQ(seen.load(), 2);
}

TEST_F(ThreadTest, StartFailsWithoutBlockingWhenNoThreadCanBeCreated) {
  Context c;
  vmm::SetThreadCreationRefused(true);
  EXPECT_EQ(ThreadStart(&StartedBody, 0), nullptr);
  vmm::SetThreadCreationRefused(false);
  EXPECT_EQ(ThreadActive(), c.get());
}

TEST_F(ThreadTest, SleepReleasesTheLockForItsDuration) {
  std::atomic<int> phase{0};
  std::thread sleeper([&] {
    Context c;
    phase = 1;
    ThreadSleep(200);
    phase = 2;
  });
  // phase is set before the sleep begins; the pending time-out shows that the 200 ms are already
  // being counted, so 199 + 1 below meets the deadline exactly.
  Await([&] { return phase.load() == 1 && vmm::PendingTimeouts() == 1; });
  {
    Context other;  // free to take the lock while the sleeper sleeps
  }
  clock_.Advance(199);
  EXPECT_EQ(phase.load(), 1);
  clock_.Advance(1);
  sleeper.join();
  EXPECT_EQ(phase.load(), 2);
}

TEST_F(ThreadTest, YieldSleepsOnlyAfterHoldingTheLockForMoreThan100Ms) {
  for (platform::Millis held : {50, 150}) {
    std::atomic<int> phase{0};
    std::thread t([&] {
      Context c;
      phase = 1;
      // Waiting here keeps the runtime lock, so the clock advance counts as time held.
      Await([&] { return phase.load() == 2; });
      ThreadSystemYield();
      phase = 3;
    });
    Await([&] { return phase.load() == 1; });
    clock_.Advance(held);
    phase = 2;
    // At 50 ms the yield returns without sleeping, so the join needs no further advance. At 150 ms
    // it sleeps for 50 ms and depends on the clock being moved again.
    if (held > 100) {
      Await([&] { return vmm::PendingTimeouts() == 1; });
      EXPECT_EQ(phase.load(), 2);
      clock_.Advance(50);
    }
    t.join();
    EXPECT_EQ(phase.load(), 3);
  }
}

void CountFired(uintptr_t context) { ++*reinterpret_cast<std::atomic<int>*>(context); }

TEST_F(ThreadTest, TimeoutFiresOnceAndCancelAfterFiringChangesNothing) {
  std::atomic<int> fired{0};
  TIMEOUT_RECORD rec{};
  ASSERT_EQ(ScheduleTimeout(30, &CountFired, reinterpret_cast<uintptr_t>(&fired), &rec), &rec);
  EXPECT_EQ(rec.state, kTimeoutScheduled);
  EXPECT_NE(rec.handle, 0u);
  clock_.Advance(30);
  Await([&] { return fired.load() == 1; });
  // The counter goes up inside the callback, so it does not show that the runtime is done with the
  // record; the plain fields are read only when nothing is pending.
  Await([&] { return vmm::PendingTimeouts() == 0; });
  EXPECT_EQ(rec.state, kTimeoutFired);
  EXPECT_EQ(rec.handle, 0u);
  CancelTimeout(&rec);
  EXPECT_EQ(rec.state, kTimeoutFired);
  EXPECT_EQ(fired.load(), 1);
}

TEST_F(ThreadTest, CancelledTimeoutNeverFires) {
  std::atomic<int> fired{0};
  TIMEOUT_RECORD rec{};
  ScheduleTimeout(30, &CountFired, reinterpret_cast<uintptr_t>(&fired), &rec);
  CancelTimeout(&rec);
  EXPECT_EQ(rec.state, 0u);
  clock_.Advance(100);
  EXPECT_EQ(vmm::PendingTimeouts(), 0);
  EXPECT_EQ(fired.load(), 0);
}

TEST_F(ThreadTest, TimeoutWithoutRecordFiresAndCannotBeCancelled) {
  std::atomic<int> fired{0};
  TIMEOUT_RECORD* r = ScheduleTimeout(0, &CountFired, reinterpret_cast<uintptr_t>(&fired), nullptr);
  ASSERT_NE(r, nullptr);
  CancelTimeout(r);
  CancelTimeout(nullptr);
  // A time-out of 0 ms is due without an advance. The wait also keeps fired, a local, alive until
  // the callback is over.
  Await([&] { return fired.load() == 1 && vmm::PendingTimeouts() == 0; });
}

TEST_F(ThreadTest, RefusedTimeoutLeavesTheBlockWithoutLimit) {
  vmm::SetTimeoutsRefused(true);
  TIMEOUT_RECORD rec{};
  EXPECT_EQ(ScheduleTimeout(10, &CountFired, 0, &rec), nullptr);
  EXPECT_EQ(rec.state, 0u);
  Context c;
  // Without a time-out the block has no limit, so the unblock is counted first; the count of -1
  // lets ThreadBlockTimeout return 1 instead of parking for good.
  ThreadUnblock(c.get());
  EXPECT_EQ(ThreadBlockTimeout(10), 1);
  vmm::SetTimeoutsRefused(false);
}

TEST_F(ThreadTest, PreemptiveStretchLetsOthersRun) {
  Context c;
  uintptr_t token = ThreadBeginPreemptive(c.get());
  ASSERT_NE(token, 0u);
  EXPECT_EQ(ThreadActive(), nullptr);
  std::thread other([] { Context mine; });
  // This join would hang if the stretch still held the lock, because the other thread's Context
  // needs it.
  other.join();
  ThreadEndPreemptive(token);
  EXPECT_EQ(ThreadActive(), c.get());
  EXPECT_EQ(ThreadBeginPreemptive(nullptr), 0u);
  ThreadEndPreemptive(0);
}

TEST_F(ThreadTest, BlockingOutsideARuntimeThreadIsAFatalStop) {
  EXPECT_THROW(ThreadBlock(), testing::FatalStop);
  EXPECT_EQ(ThreadActive(), nullptr);
}

TEST_F(ThreadTest, TimerCountsMillisecondsOfTheClock) {
  uint32_t t0 = GetTimer();
  clock_.Advance(1234);
  // Unsigned subtraction gives the right difference even when the u32 timer wraps between the two
  // readings.
  EXPECT_EQ(GetTimer() - t0, 1234u);
}

}  // namespace
}  // namespace runtime
