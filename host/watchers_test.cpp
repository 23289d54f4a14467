// Status watchers: registration checks, the conditions that fire each kind once, the client's
// wait and cancel, and the bound on how many one client may keep.
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "host/host_test_support.h"
#include "host/status_bits.h"
#include "host/watchers.h"
#include "host/worker.h"
#include "platform/core/bytes.h"
#include "runtime/test_support.h"

namespace host {
namespace {

using testing::FakeLayer;
using testing::HostTest;

using Registration = std::array<uint8_t, kWatcherSize>;

// Masks and references stay 0, so a drive watcher registered just as made here never fires.
Registration Make(uint16_t kind, uint16_t letter, uint16_t delivery = DELIVERY_POLL) {
  Registration r{};
  platform::Put16(r.data(), 0, letter);
  platform::Put16(r.data(), 2, delivery);
  platform::Put16(r.data(), 4, kind);
  platform::Put32(r.data(), 12, 0x1111);  // the client's delivery data comes back unchanged
  platform::Put32(r.data(), 28, 0x2222);
  return r;
}

// Also false when the handle is unknown, so a false result alone does not show that the watcher
// exists.
bool Fired(uint32_t handle) {
  Registration out{};
  if (!GetWatcher(handle, out)) return false;
  return platform::Get16(out.data(), 6) != 0;
}

class Watchers : public HostTest {
 protected:
  // Each call replaces layer_, so tests change the status of the drive attached last.
  DriveRecord* Drive(char letter) {
    DriveHandle h = AttachDrive(letter, 0);
    EXPECT_NE(h, nullptr);
    layer_ = &NewLayer();
    layer_->Attach(h);
    return RecordFromHandle(h);
  }
  FakeLayer* layer_ = nullptr;
};

TEST_F(Watchers, RegistrationIsChecked) {
  Drive('E');
  uint32_t op = QueueAsyncOp(FindDriveRecord('E'), 0, OP_FLUSH, 0, nullptr, nullptr, 0, nullptr);
  struct Case {
    const char* what;
    Registration reg;
    bool accepted;
  };
  Registration op_watch = Make(CALLBACK_OPSTATUS, 0);
  platform::Put32(op_watch.data(), 32, op);
  Registration stale_op = op_watch;
  // Adding 0x10000 keeps the low 16 bits and changes the upper half, which makes a handle that
  // names no live operation.
  platform::Put32(stale_op.data(), 32, op + 0x10000);
  Registration op_with_letter = op_watch;
  platform::Put16(op_with_letter.data(), 0, 'E');
  const Case cases[] = {
      {"drive status", Make(CALLBACK_DRIVESTATUS, 'E'), true},
      {"drive status, lower-case letter", Make(CALLBACK_DRIVESTATUS, 'e'), true},
      {"drive without record", Make(CALLBACK_DRIVESTATUS, 'Q'), false},
      {"drive status without letter", Make(CALLBACK_DRIVESTATUS, 0), false},
      {"operation", op_watch, true},
      {"stale operation handle", stale_op, false},
      {"operation with a letter", op_with_letter, false},
      {"notification", Make(CALLBACK_USERNOTIFICATION, 0), true},
      {"notification with a letter", Make(CALLBACK_USERNOTIFICATION, 'E'), false},
      {"unknown kind", Make(4, 0), false},
      {"posting on a host that cannot post", Make(CALLBACK_USERNOTIFICATION, 0, DELIVERY_POST),
       false},
      {"unknown delivery", Make(CALLBACK_USERNOTIFICATION, 0, 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t handle = RegisterWatcher(c.reg);
    EXPECT_EQ(handle != 0, c.accepted);
    if (handle == 0) continue;
    Registration back{};
    ASSERT_TRUE(GetWatcher(handle, back));
    EXPECT_EQ(platform::Get32(back.data(), 12), 0x1111u);
    EXPECT_EQ(platform::Get32(back.data(), 28), 0x2222u);
    EXPECT_TRUE(CancelWatcher(handle));
    // Once cancelled, the handle must be unknown to read-back, a second cancel and the wait alike.
    EXPECT_FALSE(GetWatcher(handle, back));
    EXPECT_FALSE(CancelWatcher(handle));
    EXPECT_FALSE(WaitWatcher(handle));
  }
}

TEST_F(Watchers, DriveStatusFiresOnceOnAMaskedChange) {
  DriveRecord* r = Drive('E');
  // No mask and no media reference: never fires.
  uint32_t quiet = RegisterWatcher(Make(CALLBACK_DRIVESTATUS, 'E'));
  // A media reference that is not the drive's: fires at registration.
  Registration stale = Make(CALLBACK_DRIVESTATUS, 'E');
  // Offset 80 is the media reference. It has to be nonzero as well as different, because 0
  // switches that comparison off.
  platform::Put32(stale.data(), 80, r->media_instance + 5);
  uint32_t at_once = RegisterWatcher(stale);
  EXPECT_TRUE(Fired(at_once));
  // Watching Status2 RECOGNIZED against a reference of 0.
  Registration recognized = Make(CALLBACK_DRIVESTATUS, 'e');
  // Offset 40 is the mask of the third compared word (32 + 4 * 2), which is Status2; its reference
  // at 72 stays 0.
  platform::Put32(recognized.data(), 40, status2::RECOGNIZED);
  uint32_t watch = RegisterWatcher(recognized);
  EXPECT_FALSE(Fired(watch));
  layer_->status2 |= status2::READONLY;  // outside the mask
  StatusChange(HandleOf(r));
  EXPECT_FALSE(Fired(watch));
  layer_->status2 |= status2::RECOGNIZED;
  StatusChange(HandleOf(r));
  EXPECT_TRUE(Fired(watch));
  layer_->status2 = 0;
  StatusChange(HandleOf(r));
  // Status2 matches the reference again, yet the fired word is not cleared by a later signal.
  EXPECT_TRUE(Fired(watch));  // stays fired
  EXPECT_FALSE(Fired(quiet));
  // Another drive's change does not touch it.
  uint32_t again = RegisterWatcher(recognized);
  EXPECT_FALSE(Fired(again));
  // Direct calls stand in for a status change here; media instance 0 does not matter, as the
  // watcher holds no media reference.
  SignalStatusWatchers('F', 0, 0, status2::RECOGNIZED, 0, 0);
  EXPECT_FALSE(Fired(again));
  SignalStatusWatchers('E', 0, 0, status2::RECOGNIZED, 0, 0);
  EXPECT_TRUE(Fired(again));
}

TEST_F(Watchers, OperationAndNotificationWatchers) {
  DriveRecord* r = Drive('E');
  uint32_t op = QueueAsyncOp(r, 0, OP_FLUSH, 0, nullptr, nullptr, 0, nullptr);
  Registration reg = Make(CALLBACK_OPSTATUS, 0);
  platform::Put32(reg.data(), 32, op);
  control::OpStatus now;
  ASSERT_TRUE(GetAsyncOpStatus(op, &now));
  std::span<uint8_t, control::OpStatus::kSize> ref(reg.data() + 64, control::OpStatus::kSize);
  // The current status is written straight into the reference field at 64, so the watcher starts
  // with nothing to report.
  now.Encode(ref);
  uint32_t same = RegisterWatcher(reg);
  EXPECT_FALSE(Fired(same));
  // An outdated reference fires at once.
  platform::Put16(reg.data(), 64, OPSTATE_RUNNING);
  // This registration signals the other operation watchers too; the one in same stays unfired
  // because it holds its own copy of the earlier bytes.
  EXPECT_TRUE(Fired(RegisterWatcher(reg)));
  // The operation released and freed: the next re-check fires the watcher.
  EXPECT_TRUE(ReleaseAsyncOp(op));
  // Releasing an unfinished operation leaves its record in place, so there is no change to see
  // yet.
  EXPECT_FALSE(Fired(same));
  FinishAsyncOp(op, 0);
  SignalOpWatchers();
  EXPECT_TRUE(Fired(same));

  uint32_t notes = RegisterWatcher(Make(CALLBACK_USERNOTIFICATION, 0));
  EXPECT_FALSE(Fired(notes));
  NotifyUser(HandleOf(r), MEDIACHANGED);
  EXPECT_TRUE(Fired(notes));
  // With a notification already queued a new watcher fires before registration returns.
  EXPECT_TRUE(Fired(RegisterWatcher(Make(CALLBACK_USERNOTIFICATION, 0))));
}

TEST_F(Watchers, WaitEndsOnFiringOrCancelAndOnlyOneThreadWaits) {
  Drive('E');
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "fire");
    // A notification left over from the first pass would fire the new watcher at registration, and
    // the client would return without blocking.
    Notifications();
    uint32_t w = RegisterWatcher(Make(CALLBACK_USERNOTIFICATION, 0));
    ASSERT_NE(w, 0u);
    bool waited = false;
    std::atomic<bool> started{false};
    std::thread client([&] {
      rt::SystemContext context;
      started = true;
      waited = WaitWatcher(w);
    });
    // Let the client block inside the host, then wake it.
    delete context_;
    // Offset 8 turns nonzero just before the client blocks, so this waits for a real waiter and
    // not merely a started thread. The test's own context is given up first, or the client could
    // not enter the runtime.
    runtime::testing::Await([&] {
      rt::SystemContext context;
      Registration out{};
      return started && GetWatcher(w, out) && platform::Get32(out.data(), 8) != 0;
    });
    context_ = new rt::SystemContext;
    EXPECT_FALSE(WaitWatcher(w));  // a second waiter is turned away
    if (cancel) {
      EXPECT_TRUE(CancelWatcher(w));
    } else {
      NotifyUser2(MEDIACHANGED);
    }
    // The woken client needs the runtime to return from its wait; joining while this thread holds
    // it would deadlock.
    delete context_;
    client.join();
    context_ = new rt::SystemContext;
    // True after a cancel as well, since a blocked wait does not look at the freed watcher.
    EXPECT_TRUE(waited);
    if (!cancel) {
      EXPECT_TRUE(WaitWatcher(w));  // fired: returns at once
      EXPECT_TRUE(CancelWatcher(w));
    }
  }
}

TEST_F(Watchers, OneClientCannotFillTheHost) {
  std::vector<uint32_t> handles;
  for (uint32_t i = 0; i < kMaxWatchers; ++i) {
    // A watcher counts against the bound until it is cancelled, so 1024 of them fill the table and
    // the next one is refused.
    handles.push_back(RegisterWatcher(Make(CALLBACK_USERNOTIFICATION, 0)));
    ASSERT_NE(handles.back(), 0u);
  }
  EXPECT_EQ(RegisterWatcher(Make(CALLBACK_USERNOTIFICATION, 0)), 0u);
  EXPECT_TRUE(CancelWatcher(handles.front()));
  EXPECT_NE(RegisterWatcher(Make(CALLBACK_USERNOTIFICATION, 0)), 0u);

  // The watcher table is full again here, which shows that queued operations have a bound of their
  // own, kMaxOperations.
  DriveRecord* r = Drive('E');
  for (uint32_t i = 0; i < kMaxOperations; ++i) {
    ASSERT_NE(QueueAsyncOp(r, 0, OP_FLUSH, 0, nullptr, nullptr, 0, nullptr), 0u);
  }
  EXPECT_EQ(QueueAsyncOp(r, 0, OP_FLUSH, 0, nullptr, nullptr, 0, nullptr), 0u);
}

}  // namespace
}  // namespace host
