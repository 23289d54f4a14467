// Tests of semaphores and queues with several runtime threads on the virtual clock.
#include "runtime/sem.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/test_support.h"

namespace runtime {
namespace {

using testing::Await;
using testing::Context;
namespace vmm = platform::vmm;

class SemTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    Context c;
    sem_ = SemAlloc();
    queue_ = QueueAlloc();
    ASSERT_NE(sem_, nullptr);
    ASSERT_NE(queue_, nullptr);
  }
  void TearDown() override {
    {
      Context c;
      SemFree(sem_);
      QueueFree(queue_);
    }
    RuntimeTest::TearDown();
  }
  // True while a reader is registered on the queue (read inside an atomic section, as writers do).
  bool ReaderWaiting() {
    vmm::InterruptGuard g;
    return queue_->reader != nullptr;
  }
  SEM_RECORD* sem_ = nullptr;
  QUEUE_RECORD* queue_ = nullptr;
};

TEST_F(SemTest, RecursiveLockNeedsAsManyUnlocks) {
  std::atomic<int> other{-1};
  {
    Context c;
    SemLock(sem_);
    SemLock(sem_);
    EXPECT_EQ(SemLockTimeout(sem_, 0), 1);
    EXPECT_EQ(SemCheck(sem_), 1);
    SemUnlock(sem_);
    SemUnlock(sem_);
    std::thread t([&] {
      Context mine;
      other = SemLockTimeout(sem_, 0);
    });
    Await([&] { return vmm::BlockedThreads() == 1; });
    ThreadSleep(0);  // the other thread runs and finds the semaphore still held
    t.join();
    EXPECT_EQ(other.load(), 0);
    SemUnlock(sem_);
    EXPECT_EQ(SemCheck(sem_), 0);
    EXPECT_EQ(sem_->owner, nullptr);
  }
}

TEST_F(SemTest, WaitersAreGrantedInArrivalOrder) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  std::vector<std::atomic<THREAD_CONTEXT*>> ctx(3);
  {
    Context c;
    SemLock(sem_);
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        Context mine;
        ctx[i] = mine.get();
        SemLock(sem_);
        {
          std::lock_guard g(mu);
          order.push_back(i);
        }
        EXPECT_EQ(SemCheck(sem_), 1);
        SemUnlock(sem_);
      });
      // Let it queue on the semaphore (it first waits for the lock we hold).
      Await([&] { return vmm::BlockedThreads() == i + 1; });
      ThreadSleep(0);
      Await([&] { return ctx[i].load() != nullptr; });
      AwaitBlocked(ctx[i]);
      Await([&] { return vmm::BlockedThreads() == i + 1; });
    }
    SemUnlock(sem_);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(SemTest, TimedLockTimesOutOrIsGranted) {
  for (bool release_in_time : {false, true}) {
    std::atomic<int> result{-1};
    Context c;
    SemLock(sem_);
    std::thread t([&] {
      Context mine;
      result = SemLockTimeout(sem_, 100);
      if (result == 1) SemUnlock(sem_);
    });
    Await([&] { return vmm::BlockedThreads() == 1; });
    ThreadSleep(0);  // it takes the lock, queues on the semaphore and blocks with a time-out
    Await([&] { return vmm::PendingTimeouts() == 1; });
    if (release_in_time) {
      clock_.Advance(60);
      SemUnlock(sem_);  // granted before the time runs out
    } else {
      clock_.Advance(100);
      Await([&] { return vmm::PendingTimeouts() == 0; });
    }
    // Woken, it waits for the lock: hand it over until it has finished.
    Await([&] {
      ThreadSleep(0);
      return result.load() != -1;
    });
    t.join();
    EXPECT_EQ(result.load(), release_in_time ? 1 : 0);
    if (!release_in_time) {
      EXPECT_EQ(sem_->first_waiter, nullptr);  // the timed-out waiter left the list
      SemUnlock(sem_);
    }
    EXPECT_EQ(sem_->owner, nullptr);
  }
}

TEST_F(SemTest, QueueReadsWithoutWaitingAndPeeks) {
  Context c;
  Word a = 0, b = 0, cc = 0;
  EXPECT_EQ(QueueReadTimeout(queue_, 0, 1000, &a, &b, &cc), 0);  // flags 0: no wait
  ASSERT_EQ(QueueWrite(queue_, 1, 2, 3), 1);
  ASSERT_EQ(QueueWrite(queue_, 4, 5, 6), 1);
  EXPECT_EQ(QueueRead(queue_, kQueueWait | kQueuePeek, &a, nullptr, nullptr), 1);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(QueueRead(queue_, kQueueWait, &a, &b, &cc), 1);
  EXPECT_EQ((std::vector<Word>{a, b, cc}), (std::vector<Word>{1, 2, 3}));
  EXPECT_EQ(QueueRead(queue_, 0, &a, &b, &cc), 1);
  EXPECT_EQ(a, 4u);
  EXPECT_EQ(QueueRead(queue_, 0, &a, &b, &cc), 0);
}

TEST_F(SemTest, TimedQueueReadGivesUpAtTheDeadline) {
  std::atomic<int> result{-1};
  std::atomic<platform::Millis> at{0};
  std::thread t([&] {
    Context c;
    result = QueueReadTimeout(queue_, kQueueWait, 500, nullptr, nullptr, nullptr);
    at = clock_.Now();
  });
  Await([&] { return vmm::PendingTimeouts() == 1; });
  clock_.Advance(499);
  EXPECT_EQ(result.load(), -1);
  clock_.Advance(1);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(at.load(), 500u);
  EXPECT_EQ(queue_->reader, nullptr);
}

TEST_F(SemTest, WriterWithoutTheLockWakesABlockedReader) {
  for (uint32_t ms : {kWaitForever, 1000u}) {
    std::atomic<int> result{-1};
    Word got = 0;
    std::thread t([&] {
      Context c;
      result = QueueReadTimeout(queue_, kQueueWait, ms, &got, nullptr, nullptr);
    });
    Await([&] { return vmm::BlockedThreads() == 1 && ReaderWaiting(); });
    EXPECT_EQ(QueueWrite(queue_, 99, 0, 0), 1);  // from this thread, outside the runtime lock
    t.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(got, 99u);
  }
}

TEST_F(SemTest, ManyWritersOneReaderLoseNothing) {
  constexpr int kWriters = 3, kEach = 300;
  std::vector<int> seen(kWriters * kEach, 0);
  std::thread reader([&] {
    Context c;
    for (int i = 0; i < kWriters * kEach; ++i) {
      Word a = 0, b = 0;
      ASSERT_EQ(QueueReadTimeout(queue_, kQueueWait, kWaitForever, &a, &b, nullptr), 1);
      ++seen[a * kEach + b];
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2) {
          Context c;  // half the writes come from runtime threads
          ASSERT_EQ(QueueWrite(queue_, w, i, 0), 1);
        } else {
          ASSERT_EQ(QueueWrite(queue_, w, i, 0), 1);
        }
      }
    });
  for (auto& t : writers) t.join();
  reader.join();
  for (int n : seen) EXPECT_EQ(n, 1);
}

// The pattern of a drive's worker: a started runtime thread that waits on its queue with a
// time-out, does periodic work when the time runs out and stops on a message.
struct Worker {
  QUEUE_RECORD* queue;
  std::atomic<int> timeouts{0};
  std::atomic<int> messages{0};
};

void WorkerBody(uintptr_t arg) {
  auto* w = reinterpret_cast<Worker*>(arg);
  for (;;) {
    Word op = 0;
    if (!QueueReadTimeout(w->queue, kQueueWait, 1000, &op, nullptr, nullptr)) {
      ++w->timeouts;
      continue;
    }
    if (op == 0) return;
    ++w->messages;
  }
}

TEST_F(SemTest, StartedWorkerWaitsOnItsQueueWithATimeout) {
  Worker w;
  w.queue = queue_;
  {
    Context c;
    ASSERT_NE(ThreadStart(&WorkerBody, reinterpret_cast<uintptr_t>(&w)), nullptr);
  }
  for (int round = 1; round <= 3; ++round) {
    Await([&] { return vmm::PendingTimeouts() == 1 && ReaderWaiting(); });
    clock_.Advance(1000);
    Await([&] { return w.timeouts.load() == round; });
  }
  Await([&] { return vmm::PendingTimeouts() == 1 && ReaderWaiting(); });
  QueueWrite(queue_, 7, 0, 0);
  QueueWrite(queue_, 8, 0, 0);
  Await([&] { return w.messages.load() == 2; });
  QueueWrite(queue_, 0, 0, 0);
  vmm::JoinThreads();
  EXPECT_EQ(w.timeouts.load(), 3);
}

}  // namespace
}  // namespace runtime
