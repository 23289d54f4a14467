// Helpers shared by the runtime's tests: a fixture on a virtual clock whose fatal stops throw,
// a scoped system context, and a bounded wait for another thread to reach a state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/core/clock.h"
#include "platform/vmm/vmm.h"
#include "runtime/thread.h"

namespace runtime::testing {

struct FatalStop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Spins (yielding) until `done()` holds; fails the test after 20 s of real time.
inline bool Await(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "condition not reached";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Enters a system context for the scope.
class Context {
 public:
  Context() : ctx_(ThreadCreateSystemContext(&buffer_)) {}
  ~Context() { ThreadDestroySystemContext(ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  THREAD_CONTEXT* get() const { return ctx_; }

 private:
  SystemContextBuffer buffer_;
  THREAD_CONTEXT* ctx_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::vmm::SetFatalErrorHandler([](const std::string& m) { throw FatalStop(m); });
  }
  void TearDown() override {
    platform::vmm::JoinThreads();
    EXPECT_EQ(ThreadActive(), nullptr);
    EXPECT_EQ(ThreadSystemBusy(), 0u);
    EXPECT_EQ(platform::vmm::PendingTimeouts(), 0);
    platform::vmm::SetFatalErrorHandler(nullptr);
  }
  // Waits until a thread is parked on `ctx` (blocked in ThreadBlock or waiting for the lock).
  static void AwaitBlocked(const THREAD_CONTEXT* ctx) {
    Await([&] { return platform::vmm::IsBlockedOn(reinterpret_cast<uintptr_t>(ctx)); });
  }

  platform::VirtualClock clock_;
  platform::ScopedClock use_clock_{clock_};
};

}  // namespace runtime::testing
