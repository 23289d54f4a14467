// Tests of callbacks and the eject rendezvous against a scripted host: one-shot delivery on the
// registering thread through the hidden window, poll threads where the host cannot post, and
// the named eject events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/scripted_host.h"
#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "platform/core/clock.h"
#include "platform/process/process.h"
#include "platform/user/user.h"

namespace api {
namespace {

namespace u = platform::user;
using host::control::ApiRequest;
using testing::ScriptedHost;

struct Call {
  uint32_t user_data;
  uint32_t thread;
};
std::mutex g_calls_mu;
std::vector<Call> g_calls;

void RecordCall(uint32_t user_data) {
  std::lock_guard g(g_calls_mu);
  g_calls.push_back({user_data, u::CurrentThreadId()});
}

size_t CallCount() {
  std::lock_guard g(g_calls_mu);
  return g_calls.size();
}

std::vector<uint32_t> g_owner_messages;
u::LResult OwnerProc(u::Hwnd hwnd, uint32_t message, u::WParam w, u::LParam l) {
  // Window creation's own messages are not what the test looks for.
  if (message != u::WM_NCCREATE && message != u::WM_CREATE) g_owner_messages.push_back(message);
  if (message == u::WM_CLOSE) return 0;
  return u::DefWindowProc(hwnd, message, w, l);
}

class CallbackTest : public testing::ApiFixture {
 protected:
  void SetUp() override {
    {
      std::lock_guard g(g_calls_mu);
      g_calls.clear();
    }
    g_owner_messages.clear();
    ApiFixture::SetUp();
    u::RegisterClass("Callback Test Owner", OwnerProc);
    owner_ = u::CreateWindow("Callback Test Owner", "", 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(VynInitCallbacks1(owner_), 1);
  }
  void TearDown() override {
    VynTermInstance();
    if (u::IsWindow(owner_)) u::DestroyWindow(owner_);
    u::UnregisterClass("Callback Test Owner");
    u::Msg m;
    while (u::PeekMessage(&m, 0, true)) {
    }
    ApiFixture::TearDown();
  }

  // Dispatches this thread's messages, moving the virtual clock on when none is queued, until
  // `done` holds.
  template <typename F>
  void PumpUntil(F done) {
    for (long spins = 0; !done(); ++spins) {
      ASSERT_LT(spins, 5'000'000) << "gave up waiting";
      u::Msg m;
      if (u::PeekMessage(&m, 0, true)) {
        u::DispatchMessage(m);
        continue;
      }
      clock_.AdvanceToNextDeadline();
      std::this_thread::yield();
    }
  }
  // Dispatches every message queued now.
  void Drain() {
    u::Msg m;
    while (u::PeekMessage(&m, 0, true)) u::DispatchMessage(m);
  }
  // The registrations sent so far (the poll threads' own requests run concurrently).
  std::vector<ApiRequest> Registrations() {
    auto sent = host_->Requests();
    std::erase_if(sent, [](const ApiRequest& r) { return r.command() != host::control::CMD_REGISTER_CALLBACK; });
    return sent;
  }
  void AwaitWaiting(int n) {
    while (host_->Waiting() < n) std::this_thread::yield();
  }

  platform::VirtualClock clock_;
  platform::ScopedClock use_clock_{clock_};
  u::Hwnd owner_ = 0;
};

TEST_F(CallbackTest, PollingHostDeliversOnceOnTheRegisteringThread) {
  uint32_t h = VynCallOnUserNotification(RecordCall, 7);
  ASSERT_NE(h, 0u);
  // The first registration is offered for posting, refused, and sent again in the waiting form.
  auto sent = Registrations();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].command(), host::control::CMD_REGISTER_CALLBACK);
  EXPECT_EQ(sent[0].Get16(16 + 2), host::control::DELIVERY_POST);
  EXPECT_EQ(sent[1].Get16(16 + 2), host::control::DELIVERY_POLL);
  auto rec = host_->Watchers().at(0);
  EXPECT_EQ(rec.kind, host::control::CALLBACK_USERNOTIFICATION);
  EXPECT_EQ(rec.drive, 0);
  EXPECT_TRUE(u::IsWindow(rec.window));
  EXPECT_EQ(u::GetWindowThreadId(rec.window), u::CurrentThreadId());
  EXPECT_EQ(rec.message, 0x464u);
  EXPECT_EQ(rec.wparam, 0u);
  EXPECT_NE(rec.callback, 0u);
  EXPECT_EQ(rec.user_data, 7u);

  AwaitWaiting(1);
  host_->Fire(h);
  PumpUntil([] { return CallCount() == 1; });
  EXPECT_EQ(g_calls[0].user_data, 7u);
  EXPECT_EQ(g_calls[0].thread, u::CurrentThreadId());
  EXPECT_TRUE(host_->WatcherHandles().empty());  // delivered registrations are cancelled

  // Later registrations go straight to the waiting form.
  host_->ClearRequests();
  uint32_t h2 = VynCallOnDriveStatusChange2('E', 0, 0, 0, 5, 0, 0, 0, RecordCall, 8);
  ASSERT_NE(h2, 0u);
  auto registrations = Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].Get16(16 + 2), host::control::DELIVERY_POLL);
  // A repeated message for the delivered registration calls nothing.
  u::PostMessage(rec.window, WM_API_CALLBACK, 0, h);
  Drain();
  EXPECT_EQ(CallCount(), 1u);
  AwaitWaiting(1);
  host_->Fire(h2);
  PumpUntil([] { return CallCount() == 2; });
  EXPECT_EQ(g_calls[1].user_data, 8u);
  Drain();
  EXPECT_EQ(CallCount(), 2u);
}

// A program runs as a machine process of its own: its poll threads wait through that process's
// handle of the control device, and the callback reaches its thread.
TEST_F(CallbackTest, PollThreadsWaitInTheRegisteringProgramsProcess) {
  platform::process::ScopedAttach attach(
      platform::process::Create({"program.exe", "program.exe", "", std::nullopt}));
  ASSERT_EQ(VynInitInstance(), 1);
  u::RegisterClass("Callback Test Owner", OwnerProc);
  u::Hwnd owner = u::CreateWindow("Callback Test Owner", "", 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(VynInitCallbacks1(owner), 1);
  uint32_t h = VynCallOnUserNotification(RecordCall, 9);
  ASSERT_NE(h, 0u);
  PumpUntil([&] { return host_->Waiting() == 1; });
  host_->Fire(h);
  PumpUntil([] { return CallCount() == 1; });
  EXPECT_EQ(g_calls[0].user_data, 9u);
  VynTermInstance();
  u::DestroyWindow(owner);
}

TEST_F(CallbackTest, PostingHostNeedsNoPollThreadAndRepeatsCallNothing) {
  host_->can_post = true;
  uint32_t h = VynCallOnUserNotification(RecordCall, 3);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(host_->Commands(), std::vector<uint16_t>{host::control::CMD_REGISTER_CALLBACK});
  host_->Fire(h);
  auto window = host_->Watchers().at(0).window;
  u::PostMessage(window, WM_API_CALLBACK, 0, h);  // the same delivery twice
  Drain();
  EXPECT_EQ(CallCount(), 1u);
  EXPECT_EQ(host_->CountOf(host::control::CMD_WAIT_CALLBACK), 0);
  // Every later registration is still offered for posting first.
  VynCallOnUserNotification(RecordCall, 4);
  EXPECT_EQ(host_->Requests().back().Get16(16 + 2), host::control::DELIVERY_POST);
}

// A registration that fires at once is still delivered only when the registering thread
// dispatches its messages, after the registering call has returned.
TEST_F(CallbackTest, ImmediateFiringIsDeliveredAtTheNextDispatch) {
  host_->fire_on_register = true;
  for (bool can_post : {true, false}) {
    host_->can_post = can_post;
    size_t before = CallCount();
    ASSERT_NE(VynCallOnDriveStatusChange2('E', 0, 0, 0, 5, 0, 0, 0, RecordCall, 11), 0u);
    EXPECT_EQ(CallCount(), before);
    PumpUntil([&] { return CallCount() == before + 1; });
    EXPECT_EQ(g_calls.back().thread, u::CurrentThreadId());
  }
}

TEST_F(CallbackTest, CancelledRegistrationEndsItsPollThreadWithoutDelivery) {
  uint32_t h = VynCallOnUserNotification(RecordCall, 1);
  ASSERT_NE(h, 0u);
  AwaitWaiting(1);
  EXPECT_EQ(VynCancelCallback(h), 1);
  // The poll thread wakes, finds the registration gone and ends; it does not wait again.
  for (int i = 0; i < 20; ++i) {
    clock_.AdvanceToNextDeadline();
    std::this_thread::yield();
  }
  PumpUntil([&] { return host_->CountOf(host::control::CMD_GET_CALLBACK) >= 1; });
  EXPECT_EQ(VynTermInstance(), 1);  // joins the poll threads
  EXPECT_EQ(host_->CountOf(host::control::CMD_WAIT_CALLBACK), 1);
  Drain();
  EXPECT_EQ(CallCount(), 0u);
}

TEST_F(CallbackTest, TermReleasesWaitingPollThreads) {
  ASSERT_NE(VynCallOnUserNotification(RecordCall, 1), 0u);
  ASSERT_NE(VynCallOnDriveStatusChange2('E', 0, 0, 0, 0, 1, 0, 0, RecordCall, 2), 0u);
  AwaitWaiting(2);
  EXPECT_EQ(VynTermInstance(), 1);
  EXPECT_EQ(host_->Waiting(), 0);
  EXPECT_TRUE(host_->WatcherHandles().empty());
  Drain();
  EXPECT_EQ(CallCount(), 0u);
}

TEST_F(CallbackTest, RegistrationRecordsPerKind) {
  host_->can_post = true;
  ASSERT_NE(VynCallOnDriveStatusChange('E', 0x80000000u, 1, 2, 3, 0x80000001u, 4, 5, RecordCall, 9), 0u);
  host::control::OpStatus ref;
  ref.state = host::control::OPSTATE_RUNNING;
  ref.elapsed_seconds = 30;
  ref.progress[6] = 0xAB;
  ASSERT_NE(VynCallOnOpStatusChange(0x20003, &ref, RecordCall, 10), 0u);
  auto recs = host_->Watchers();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kind, host::control::CALLBACK_DRIVESTATUS);
  EXPECT_EQ(recs[0].drive, 'E');
  EXPECT_EQ(recs[0].status1_ref, 0xFFFFFFFF80000000ull);  // widened with the sign
  EXPECT_EQ(recs[0].status1_mask, 0xFFFFFFFF80000001ull);
  EXPECT_EQ(recs[0].status2_ref, 1u);
  EXPECT_EQ(recs[0].status3_ref, 2u);
  EXPECT_EQ(recs[0].media_instance_ref, 3u);
  EXPECT_EQ(recs[0].status2_mask, 4u);
  EXPECT_EQ(recs[0].status3_mask, 5u);
  EXPECT_EQ(recs[1].kind, host::control::CALLBACK_OPSTATUS);
  EXPECT_EQ(recs[1].drive, 0);
  EXPECT_EQ(recs[1].op_handle, 0x20003u);
  EXPECT_EQ(recs[1].op_status_ref, ref);

  host_->accept_registrations = false;
  host_->ClearRequests();
  EXPECT_EQ(VynCallOnUserNotification(RecordCall, 1), 0u);
  EXPECT_EQ(host_->CountOf(host::control::CMD_REGISTER_CALLBACK), 2);
  EXPECT_EQ(host_->Waiting(), 0);
}

TEST_F(CallbackTest, CloseAndEndSessionReachTheOwnerWindow) {
  host_->can_post = true;
  VynCallOnUserNotification(RecordCall, 1);
  u::Hwnd window = host_->Watchers().at(0).window;
  u::SendMessage(window, u::WM_ENDSESSION, 1, 0);
  u::SendMessage(window, u::WM_CLOSE, 0, 0);
  EXPECT_EQ(g_owner_messages, (std::vector<uint32_t>{u::WM_ENDSESSION, u::WM_CLOSE}));
}

// ---- Eject rendezvous --------------------------------------------------------------------

class EjectTest : public CallbackTest {
 protected:
  void SetUp() override {
    CallbackTest::SetUp();
    host_->On(host::control::CMD_START_OP_EX, [](ApiRequest& r) {
      r.Put32(16, 0x6006);
      r.set_success(1);
    });
    host_->On(host::control::CMD_FREE_OP_HANDLE, [](ApiRequest& r) { r.set_success(1); });
  }
  // Starts an application that waits for eject requests of `drive`, once it waits.
  std::thread StartWaiter(int drive, std::atomic<int>* result) {
    int before = clock_.Waiters();
    std::thread t([drive, result] { *result = VynEjectRequestNotify(drive); });
    while (clock_.Waiters() == before && result->load() < 0) std::this_thread::yield();
    return t;
  }
  void ExpectUnmountWithEject(int drive) {
    auto sent = host_->Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command(), host::control::CMD_START_OP_EX);
    EXPECT_EQ(sent[0].Get16(16), drive);
    EXPECT_EQ(sent[0].Get16(18), host::control::OP_UNMOUNT);
    EXPECT_EQ(sent[0].Get16(24), 0x21);
    EXPECT_EQ(sent[1].command(), host::control::CMD_FREE_OP_HANDLE);
    EXPECT_EQ(sent[1].Get32(16), 0x6006u);
  }
};

TEST_F(EjectTest, RequestWakesTheWaitingApplication) {
  host_->ClearRequests();
  std::atomic<int> result{-1};
  std::thread app = StartWaiter('e', &result);
  u::Handle probe = u::OpenEvent(u::EVENT_ALL_ACCESS, "Global\\OumApiEjectE");
  EXPECT_NE(probe, 0u);
  u::CloseHandle(probe);
  EXPECT_EQ(VynProcessEjectRequestNotify('E'), 1);
  app.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(EjectTest, WithoutWaiterTheUnmountWithEjectStarts) {
  host_->ClearRequests();
  EXPECT_EQ(VynProcessEjectRequestNotify('E'), 0);
  ExpectUnmountWithEject('E');
  host_->ClearRequests();
  EXPECT_EQ(VynEjectRequestTerminateNotify('F'), 0);
  ExpectUnmountWithEject('F');
}

TEST_F(EjectTest, OlderSystemsUseThePlainName) {
  Reboot(platform::nt::OsVersion{4, 0, 1381, 2, ""});
  host_->ClearRequests();
  std::atomic<int> result{-1};
  std::thread app = StartWaiter('G', &result);
  EXPECT_EQ(u::OpenEvent(u::EVENT_ALL_ACCESS, "Global\\OumApiEjectG"), 0u);
  u::Handle probe = u::OpenEvent(u::EVENT_ALL_ACCESS, "OumApiEjectG");
  EXPECT_NE(probe, 0u);
  u::CloseHandle(probe);
  EXPECT_EQ(VynProcessEjectRequestNotify('G'), 1);
  app.join();
  EXPECT_EQ(result.load(), 1);
}

// Another session's user can neither open the waiting application's event nor plant one.
TEST_F(EjectTest, OtherUsersCannotFakeOrSwallowEjects) {
  std::atomic<int> result{-1};
  std::thread app = StartWaiter('E', &result);
  {
    u::ScopedIdentity intruder({"intruder", 7, 999});
    EXPECT_EQ(u::OpenEvent(u::EVENT_ALL_ACCESS, "Global\\OumApiEjectE"), 0u);
    EXPECT_EQ(u::GetLastError(), u::ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(VynProcessEjectRequestNotify('E'), 1);
  app.join();

  // An event planted under the name by another user is not taken for a waiting application.
  u::Handle planted;
  {
    u::ScopedIdentity intruder({"intruder", 7, 999});
    planted = u::CreateEvent(nullptr, false, false, "Global\\OumApiEjectF");
    ASSERT_NE(planted, 0u);
  }
  EXPECT_EQ(VynEjectRequestNotify('F'), 0);
  host_->ClearRequests();
  EXPECT_EQ(VynProcessEjectRequestNotify('F'), 0);
  ExpectUnmountWithEject('F');
  EXPECT_EQ(u::WaitForSingleObject(planted, 0), u::WAIT_TIMEOUT);  // never set
  u::CloseHandle(planted);
}

}  // namespace
}  // namespace api
