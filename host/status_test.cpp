// Drive status words, status changes and what they queue and notify, user notifications, the
// first error, the media notifications and the rescan guard.
#include "host/status.h"

#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "host/codes.h"
#include "host/drive_ops.h"
#include "host/host_test_support.h"
#include "host/status_bits.h"

namespace host {
namespace {

using testing::FakeLayer;
using testing::HostTest;
using Ops = std::vector<std::pair<int32_t, uint32_t>>;
using Notes = std::vector<std::pair<uint32_t, uint32_t>>;

// Drives the status, notification, first-error and rescan calls against a fake layer, and checks
// what they return, queue and notify. A typical test attaches a drive, sets the layer's status
// words and the record's fields directly, calls StatusChange or a media entry, then compares the
// queued operations, the notifications and the layer's call counts. StatusChange reacts to
// differences, so tests of a transition first call it once for a baseline and discard the
// notifications that produced. The last test stands apart from the fixture and checks the bit name
// tables alone.
class Status : public HostTest {
 protected:
  // Gives the new drive its own fake layer and leaves layer_ pointing at it, so a test that
  // attaches in a loop talks to the latest layer. The null check is an EXPECT because gtest's
  // ASSERT macros need a function returning void.
  DriveRecord* Attach(char letter, uint32_t auto_mount) {
    DriveHandle h = AttachDrive(letter, auto_mount);
    EXPECT_NE(h, nullptr);
    layer_ = &NewLayer();
    layer_->Attach(h);
    return RecordFromHandle(h);
  }
  // Null until Attach runs. It holds the address of what NewLayer returned by reference, so
  // nothing here deletes it.
  FakeLayer* layer_ = nullptr;
};

// One drive serves all rows, because each pass overwrites every input field the table names. In
// the first row the layer reports 0x7 while the media word is 0x2: PHYSMOUNTED (0x4) is dropped,
// ENABLED is not subject to the mask, and 0x3 comes back.
TEST_F(Status, HostBitsOverTheLayersWords) {
  DriveRecord* r = Attach('S', 0);
  const uint64_t writable = status1::PHYSWRITABLE;
  struct Case {
    const char* name;
    uint64_t layer_s1;
    uint32_t layer_s2;
    uint32_t media_word;
    uint8_t volume_mounted, eject_needed;
    int32_t user_disabled, mount_off, flush_off, rewind_off;
    uint64_t s1;
    uint32_t s3;
  } cases[] = {
      {"media bits masked by the media word", status1::MEDIAPRESENT | status1::PHYSMOUNTED |
       status1::ENABLED, 0, 0x2, 0, 0, 0, 0, 0, 0, status1::MEDIAPRESENT | status1::ENABLED, 0},
      {"writable", writable, status2::RECOGNIZED, 0, 0, 0, 0, 0, 0, 0, writable, status3::WRITABLE},
      {"attached is enough", writable, status2::ATTACHED, 0, 0, 0, 0, 0, 0, 0, writable,
       status3::WRITABLE},
      {"write protected", writable | status1::WRITEPROTECTED, status2::RECOGNIZED, 0, 0, 0, 0, 0,
       0, 0, writable | status1::WRITEPROTECTED, 0},
      {"read only", writable, status2::RECOGNIZED | status2::READONLY, 0, 0, 0, 0, 0, 0, 0,
       writable, 0},
      {"full", writable, status2::ATTACHED | status2::MEDIAFULL, 0, 0, 0, 0, 0, 0, 0, writable, 0},
      {"unrecognised", writable, 0, 0, 0, 0, 0, 0, 0, 0, writable, 0},
      {"background formattable hidden while mounted", status1::BACKGROUNDFORMATTABLE, 0, 0, 1, 0,
       0, 0, 0, 0, 0, 0},
      {"background formattable", status1::BACKGROUNDFORMATTABLE, 0, 0, 0, 0, 0, 0, 0, 0,
       status1::BACKGROUNDFORMATTABLE, 0},
      {"eject needed", 0, 0, 0, 0, 1, 0, 0, 0, 0, status1::EJECTNEEDED, 0},
      {"disables", 0, 0, 0, 0, 0, 1, 2, 1, 3, 0,
       status3::USERDISABLED | status3::AUTOMOUNTDISABLED | status3::AUTOFLUSHDISABLED |
           status3::AUTOREWINDDISABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layer_->status1 = c.layer_s1;
    layer_->status2 = c.layer_s2;
    r->media_word = c.media_word;
    r->volume_mounted = c.volume_mounted;
    r->eject_needed = c.eject_needed;
    r->user_disabled = c.user_disabled;
    r->auto_mount_disable = c.mount_off;
    r->auto_flush_disable = c.flush_off;
    r->auto_rewind_disable = c.rewind_off;
    // BUSY is set for all rows and ORed into the expected Status3, which proves that the
    // operation-status word is merged with the derived bits and not replaced by them.
    r->op_status = status3::BUSY;
    r->media_instance = 4;
    uint32_t s2 = 0, s3 = 0, mi = 0;
    EXPECT_EQ(QueryDriveStatus(r, &s2, &s3, &mi), c.s1);
    EXPECT_EQ(s2, c.layer_s2);
    EXPECT_EQ(s3, c.s3 | status3::BUSY);
    EXPECT_EQ(mi, 4u);
  }
}

TEST_F(Status, FilesOpenComesFromTheFileSystem) {
  Host().bindings.FilesOpen = [](DriveRecord*) { return true; };
  DriveRecord* r = Attach('F', 0);
  uint32_t s3 = 0;
  // Null is accepted for the outputs a caller does not want. The exact comparison that follows
  // also shows that no other Status3 bit is set on a fresh drive.
  QueryDriveStatus(r, nullptr, &s3, nullptr);
  EXPECT_EQ(s3, status3::FILESOPEN);
}

// A query polls through CheckMedia only when the drive is not held and no enabling is under way.
// The count therefore goes 0, 1, 1: held, free, then free but ENABLING.
TEST_F(Status, DrivesWithoutMediaNotificationArePolled) {
  DriveRecord* r = Attach('P', 0);
  r->option_word = kOptionAutoInsertDisabled;
  QueryDriveStatus(r, nullptr, nullptr, nullptr);
  EXPECT_EQ(layer_->calls["CheckMedia"], 0);  // held
  r->hold_count = 0;
  QueryDriveStatus(r, nullptr, nullptr, nullptr);
  EXPECT_EQ(layer_->calls["CheckMedia"], 1);
  r->op_status = status3::ENABLING;
  QueryDriveStatus(r, nullptr, nullptr, nullptr);
  EXPECT_EQ(layer_->calls["CheckMedia"], 1);
}

TEST_F(Status, NoChangeQueuesAndNotifiesNothing) {
  DriveRecord* r = Attach('N', 1);
  layer_->status1 = status1::ENABLED;
  StatusChange(HandleOf(r));
  // Discards whatever the baseline call announced, so that the two repeats are judged alone.
  Notifications();
  StatusChange(HandleOf(r));
  StatusChange(HandleOf(r));
  EXPECT_TRUE(QueuedOps().empty());
  EXPECT_TRUE(Notifications().empty());
}

// Arrival comes in two steps: OnMediaPresent only counts it, and the mounted report queues the
// mount. The operation carries media instance 3, the record's value at that moment.
TEST_F(Status, ArrivalOnAnAutoMountDriveQueuesOneMount) {
  DriveRecord* r = Attach('A', 1);
  r->hold_count = 0;
  r->media_instance = 3;
  uint32_t arrivals = Host().media_arrivals;
  OnMediaPresent(r);
  EXPECT_EQ(Host().media_arrivals, arrivals + 1);
  EXPECT_TRUE(QueuedOps().empty());
  MediaPhysMounted(HandleOf(r));
  EXPECT_EQ(QueuedOps(), (Ops{{OP_MOUNT, 0}}));
  ASSERT_NE(r->auto_mount_handle, 0u);
  EXPECT_EQ(GetAsyncOp(r->auto_mount_handle)->media_instance, 3u);
  EXPECT_EQ(r->op_status & (status3::AUTOMOUNTING | status3::MOUNTING),
            status3::AUTOMOUNTING | status3::MOUNTING);
  EXPECT_TRUE(r->mount_queued);
  // Already queued: a second mounted report queues nothing more.
  r->media_word = 0x2;
  // The media word now lacks the mounted bit (0x4), so the next report is a new transition and not
  // a mere repeat. The mount still waiting in the queue must hold back a second one.
  StatusChange(HandleOf(r));
  MediaPhysMounted(HandleOf(r));
  EXPECT_EQ(QueuedOps().size(), 1u);
}

TEST_F(Status, NoAutomaticMountWhenDisabledOrNotAsked) {
  struct Case {
    const char* name;
    uint32_t auto_mount;
    int32_t disabled;
    uint32_t mounting;  // announced for the file system's own mount unless mounting is off
  } cases[] = {{"attached without auto-mount", 0, 0, status3::MOUNTING},
               {"automatic mounting disabled", 1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRecord* r = Attach('B', c.auto_mount);
    r->hold_count = 0;
    r->auto_mount_disable = c.disabled;
    MediaPhysMounted(HandleOf(r));
    EXPECT_TRUE(QueuedOps().empty());
    EXPECT_EQ(r->op_status & status3::MOUNTING, c.mounting);
    // Frees the letter so that the next row can attach 'B' again with its own auto_mount value.
    ReleaseDrive(HandleOf(r));
  }
}

TEST_F(Status, PolledDriveArmsTheAutomaticMountAndWakesTheWorker) {
  DriveRecord* r = Attach('W', 0);
  r->hold_count = 0;
  r->option_word = kOptionAutoInsertDisabled;
  MediaPhysMounted(HandleOf(r));
  EXPECT_TRUE(r->auto_mount_armed);
  uint32_t code = 0;
  // Peeking checks the wake-up code without depending on a worker to consume it.
  EXPECT_TRUE(rt::QueueRead(r->worker_queue, rt::kQueuePeek, 0, &code, nullptr, nullptr));
  EXPECT_EQ(code, 0xFFFFFFFFu);
}

TEST_F(Status, RemovalQueuesAnUnmountThatIsNoEjectRequest) {
  DriveRecord* r = Attach('R', 1);
  r->hold_count = 0;
  MediaPhysMounted(HandleOf(r));
  // Copied first, because MediaRemoved zeroes the record's handle and the operation could not be
  // looked up afterwards.
  uint32_t auto_mount = r->auto_mount_handle;
  ASSERT_NE(auto_mount, 0u);
  // Set by hand so that the check for its reset below means something.
  r->auto_mount_failed = 1;
  MediaRemoved(HandleOf(r));
  EXPECT_EQ(r->auto_mount_handle, 0u);
  EXPECT_FALSE(r->auto_mount_failed);
  EXPECT_TRUE(GetAsyncOp(auto_mount)->released);  // forgotten; it frees itself when done
  // The mount is not withdrawn: it stays ahead of the unmount in the queue, although MOUNTING is
  // already cleared from the operation status.
  EXPECT_EQ(QueuedOps(), (Ops{{OP_MOUNT, 0}, {OP_UNMOUNT, opf::OPF_NOEJECTREQUEST}}));
  EXPECT_EQ(r->op_status & status3::MOUNTING, 0u);
}

TEST_F(Status, RemovalThenMediaInstanceChangeNotifiesOnce) {
  DriveRecord* r = Attach('V', 0);
  r->hold_count = 0;
  MediaPhysMounted(HandleOf(r));
  Notifications();
  MediaRemoved(HandleOf(r));
  EXPECT_TRUE(Notifications().empty());
  // Stands in for the effect of the queued unmount. MEDIACHANGED depends on this counter moving,
  // not on the removal itself, and a further call with the same value stays silent.
  ++r->media_instance;  // the unmount ran
  StatusChange(HandleOf(r));
  EXPECT_EQ(Notifications(), (Notes{{MEDIACHANGED, 'V'}}));
  StatusChange(HandleOf(r));
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(Status, MediaInstanceChangeAfterReenableOrWithRescanPending) {
  // Static, so that the lambda below can read it without a capture.
  static bool pending;
  Host().bindings.RescanPending = [] { return pending; };
  struct Case {
    const char* name;
    uint8_t reenabled;
    bool pending;
    uint32_t status2;
    Notes notes;
  } cases[] = {
      {"plain", 0, false, 0, {{MEDIACHANGED, 'M'}}},
      {"re-enabled", 1, false, 0, {{DRIVEREENABLED, 'M'}}},
      {"rescan pending", 0, true, 0, {{MEDIACHANGED, 'M'}, {RESCANPENDING, 'M'}}},
      {"re-enabled, rescan pending", 1, true, 0, {{MEDIACHANGED, 'M'}, {RESCANPENDING, 'M'}}},
      {"recognised medium ignores the rescan", 0, true, status2::RECOGNIZED, {{MEDIACHANGED, 'M'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRecord* r = Attach('M', 0);
    // Set before the baseline call, so that in the last row RECOGNIZED is a steady state and only
    // the media instance differs between the two calls.
    layer_->status2 = c.status2;
    StatusChange(HandleOf(r));
    Notifications();
    pending = c.pending;
    r->reenabled = c.reenabled;
    ++r->media_instance;
    StatusChange(HandleOf(r));
    EXPECT_EQ(Notifications(), c.notes);
    // The re-enabled mark is used up only when DRIVEREENABLED is actually sent. With a rescan
    // pending it stays 1, and the change is reported as MEDIACHANGED plus RESCANPENDING.
    EXPECT_EQ(r->reenabled, c.reenabled && !c.pending ? 0 : c.reenabled);
    ReleaseDrive(HandleOf(r));
  }
}

// The layer's two words before and after one transition, with what the second StatusChange must
// cause. `check_media` is the number of additional CheckMedia calls, not a total.
struct ChangeCase {
  const char* name;
  uint64_t s1_before, s1_after;
  uint32_t s2_before, s2_after;
  Ops ops;
  Notes notes;
  int check_media;
};

TEST_F(Status, ChangesQueueTheirOperations) {
  // The direction of a change matters. BACKGROUNDFORMATTING going from 0 to set only notifies,
  // while going from set to 0 only queues a rewind.
  const ChangeCase cases[] = {
      {"eject needed", 0, status1::EJECTNEEDED, 0, 0, {{OP_UNMOUNT, opf::OPF_EJECT}}, {}, 0},
      {"background format starts", 0, 0, 0, status2::BACKGROUNDFORMATTING, {},
       {{BACKGROUNDFORMATSTARTED, 'C'}}, 0},
      {"background format ends", 0, 0, status2::BACKGROUNDFORMATTING, 0, {{OP_REWIND, 0}}, {}, 0},
      {"background format closes", status1::BG_FORMAT_OPEN, 0, 0, 0, {{OP_BGFORMATCLOSE, 0}}, {},
       0},
      {"rewind needed", 0, 0, 0, status2::REWINDNEEDED, {}, {}, 1},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRecord* r = Attach('C', 0);
    layer_->status1 = c.s1_before;
    layer_->status2 = c.s2_before;
    StatusChange(HandleOf(r));
    // Needed above all by the row that starts with BACKGROUNDFORMATTING set, since its baseline
    // already counts as a format starting.
    Notifications();
    ASSERT_TRUE(QueuedOps().empty());
    // The layer's counts are cumulative and the baseline may have added to them, so the comparison
    // below uses the difference.
    int check_media = layer_->calls["CheckMedia"];
    layer_->status1 = c.s1_after;
    layer_->status2 = c.s2_after;
    StatusChange(HandleOf(r));
    EXPECT_EQ(QueuedOps(), c.ops);
    EXPECT_EQ(Notifications(), c.notes);
    EXPECT_EQ(layer_->calls["CheckMedia"] - check_media, c.check_media);
    ReleaseDrive(HandleOf(r));
    // Empties the operation list, so that the next row's assertion of an empty queue can hold.
    FreeAllAsyncOps();
  }
}

TEST_F(Status, FlushNeededRestartsTheFlushDeadline) {
  DriveRecord* r = Attach('G', 0);
  r->hold_count = 0;
  r->media_word = 0x2;
  // Starts as done, to show that a newly needed flush cancels the earlier completion. The deadline
  // is then the current timer plus 2000: a timer of 5000 gives 7000.
  r->flush_done = 1;
  layer_->status2 = status2::FLUSHNEEDED;
  StatusChange(HandleOf(r));
  EXPECT_FALSE(r->flush_done);
  EXPECT_EQ(r->flush_deadline, rt::GetTimer() + 2000);
}

TEST_F(Status, RecognitionChangeAsksTheObserverUnlessTheFileSystemHasTheVolume) {
  static int rechecks;
  // A static keeps its value when the test is repeated in one process, so it has to be reset here.
  rechecks = 0;
  // Only the fourth slot is filled, so a call through another would hit a null pointer. The
  // callback adds its argument, so a total of 1 shows both one call and an argument of 1.
  static const MediaObserverOps ops = {
      nullptr, nullptr, nullptr, [](MediaObserver*, uint32_t v) { rechecks += v; },
      nullptr, nullptr, nullptr};
  static MediaObserver observer{&ops};
  DriveRecord* r = Attach('O', 0);
  r->observer = &observer;
  layer_->status2 = status2::RECOGNIZED;
  StatusChange(HandleOf(r));
  EXPECT_EQ(rechecks, 1);
  r->fs_has_volume = 1;
  layer_->status2 = 0;
  StatusChange(HandleOf(r));
  EXPECT_EQ(rechecks, 1);
  r->fs_has_volume = 0;
  r->auto_mount_disable = 1;
  // The layer's status2 has been 0 since the previous call, so recognition does not change in
  // between. What differs is that the file system no longer has the volume and automatic mounting
  // is disabled.
  StatusChange(HandleOf(r));
  EXPECT_EQ(rechecks, 2);
  // Takes the observer with its six null slots off the record before the fixture is torn down.
  r->observer = nullptr;
}

TEST_F(Status, MediaNotifications) {
  DriveRecord* r = Attach('Y', 0);
  r->hold_count = 0;
  r->mount_finished = 1;
  OnMediaPresent(r);
  EXPECT_EQ(r->media_word, 0x2u);
  EXPECT_FALSE(r->mount_finished);
  // The media word grows from 0x2 to 0x6 as the mounted bit 0x4 joins the present bit. With
  // automatic mounting allowed the drive is armed and the layer is not asked.
  OnMediaMounted(r);
  EXPECT_EQ(r->media_word, 0x6u);
  EXPECT_TRUE(r->auto_mount_armed);
  EXPECT_EQ(layer_->calls["CheckMedia"], 0);
  // With automatic mounting off, the same report goes to the layer's CheckMedia at once.
  r->auto_mount_disable = 1;
  OnMediaMounted(r);
  EXPECT_EQ(layer_->calls["CheckMedia"], 1);
  OnMediaGone(r);
  EXPECT_EQ(r->media_word, 0u);
  EXPECT_EQ(layer_->calls["CheckMedia"], 2);
  // With status2 at 0 a recheck does nothing; once the layer reports ATTACHED, it reaches
  // CheckMedia.
  OnMediaRecheck(r);
  EXPECT_EQ(layer_->calls["CheckMedia"], 2);
  layer_->status2 = status2::ATTACHED;
  OnMediaRecheck(r);
  EXPECT_EQ(layer_->calls["CheckMedia"], 3);
  EXPECT_EQ(DriveMediaSink().OnMediaGone, &OnMediaGone);
}

TEST_F(Status, NotificationQueueKeepsOrderAndDropsTheOldestWhenFull) {
  // Starts nonzero to show that reading an empty queue also writes the letter, as 0. A
  // notification sent without a drive gives 0 too, so only the code tells the two apart.
  uint32_t letter = 9;
  EXPECT_EQ(ReadUserNotification(&letter), 0u);
  EXPECT_EQ(letter, 0u);
  NotifyUser2(REFRESHDRIVES);
  EXPECT_TRUE(UserNotificationWaiting());
  EXPECT_EQ(ReadUserNotification(&letter), uint32_t{REFRESHDRIVES});
  EXPECT_EQ(letter, 0u);
  DriveHandle h = AttachDrive('Q', 0);
  ASSERT_NE(h, nullptr);
  // Codes start at 1 because 0 means an empty queue. Ten more than the limit are sent, so codes 1
  // to 10 are pushed out, 11 becomes the oldest, and each drop leaves one trace line.
  for (uint32_t i = 1; i <= kMaxQueuedNotifications + 10; ++i) NotifyUser(h, i);
  Notes notes = Notifications();
  ASSERT_EQ(notes.size(), kMaxQueuedNotifications);
  EXPECT_EQ(notes.front(), (std::pair<uint32_t, uint32_t>{11, 'Q'}));
  EXPECT_EQ(notes.back().first, kMaxQueuedNotifications + 10);
  std::vector<std::string> trace = HostTraceLines();
  ASSERT_EQ(trace.size(), 10u);
  EXPECT_EQ(trace.front(), "NotifyUser: queue full, dropped 1 Q:");
}

TEST_F(Status, FirstErrorWins) {
  EXPECT_EQ(GetErrCode(), 0);
  EXPECT_EQ(ReportException(OPR_READ_FAILURE), 0);
  // A refused code is answered with the one already held, which the caller can pass on as the real
  // cause.
  EXPECT_EQ(ReportException(OPR_MEDIA_REMOVED), OPR_READ_FAILURE);
  EXPECT_EQ(GetErrCode(), OPR_READ_FAILURE);
  ClearErrCode();
  EXPECT_EQ(GetErrCode(), 0);
  EXPECT_EQ(ReportException(OPR_NAME_TOO_LONG), 0);
  EXPECT_EQ(GetErrCode(), OPR_NAME_TOO_LONG);
  // Another runtime thread keeps its own first error; a thread without context has none.
  std::thread other([] {
    // The 0 returned here does not mean the code was kept: this thread has nowhere to store it,
    // and GetErrCode still gives 0.
    EXPECT_EQ(ReportException(OPR_MEDIA_FULL), 0);
    EXPECT_EQ(GetErrCode(), 0);
  });
  other.join();
  EXPECT_EQ(GetErrCode(), OPR_NAME_TOO_LONG);
}

// An enter answered with 1 must be paired with a leave. During a rescan the enter is refused with
// 0 and takes no share, so no leave follows it, and the shared count ends at 0.
TEST_F(Status, RescanGuardCodes) {
  EXPECT_EQ(PnpRescanNotification(PNP_ENTER), 1);
  PnpRescanNotification(PNP_LEAVE);
  EXPECT_EQ(PnpRescanNotification(PNP_RESCAN_BEGIN), 0);
  EXPECT_EQ(PnpRescanNotification(PNP_ENTER), 0);
  EXPECT_EQ(PnpRescanNotification(5), 0);
  EXPECT_EQ(PnpRescanNotification(0), 0);
  EXPECT_EQ(PnpRescanNotification(PNP_RESCAN_END), 0);
  EXPECT_EQ(PnpRescanNotification(PNP_ENTER), 1);
  PnpRescanNotification(PNP_LEAVE);
  EXPECT_EQ(Host().rescan_guard.shared, 0);
}

TEST_F(Status, UnsupportedNoticeOnceAndEjectNeeded) {
  DriveRecord* r = Attach('T', 0);
  // Nothing is armed yet, so this call is silent. Arming allows one notice and sending it disarms,
  // so three calls produce a single entry.
  NotifyUnsupportedOnce(HandleOf(r));
  r->unsupported_notice_armed = 1;
  NotifyUnsupportedOnce(HandleOf(r));
  NotifyUnsupportedOnce(HandleOf(r));
  EXPECT_EQ(Notifications(), (Notes{{UNSUPPORTEDFORMAT, 'T'}}));
  // Raising the flag is enough to queue the ejecting unmount; the test makes no StatusChange call
  // of its own.
  SetEjectNeeded(r);
  EXPECT_EQ(QueuedOps(), (Ops{{OP_UNMOUNT, opf::OPF_EJECT}}));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(StatusBits, NamesPerWord) {
  EXPECT_EQ(BitNamesOf(status1::APPENDONLY, Status1Names()), "APPENDONLY SEEKEOD");
  EXPECT_EQ(BitNamesOf(caps::TAPE, CapsNames()), "TAPE SLOWSEEKS");
  EXPECT_EQ(BitNamesOf(status1::ENABLED | status1::DUALLAYER | 0x800000, Status1Names(), ","),
            "ENABLED,DUALLAYER");  // unnamed bits are left out
  // The higher bit is passed first, yet the names follow the table's order.
  EXPECT_EQ(BitNamesOf(status2::ATTACHED | status2::RECOGNIZED, Status2Names()),
            "RECOGNIZED ATTACHED");
  EXPECT_EQ(BitNamesOf(status3::AUTOREWINDDISABLED, Status3Names()), "AUTOREWINDDISABLED");
  EXPECT_EQ(BitNamesOf(formatcaps::FINALSESSION, FormatCapsNames()), "FINALSESSION");
  // Every value is a single bit, named in ascending order; the counts are those of the tables.
  struct Table {
    std::span<const BitName> names;
    // A literal, so adding or removing a row in a table fails here until this number is changed
    // too.
    size_t count;
  } tables[] = {{Status1Names(), 53}, {Status2Names(), 20}, {Status3Names(), 19},
                {CapsNames(), 10},    {FormatCapsNames(), 13}};
  for (const Table& t : tables) {
    EXPECT_EQ(t.names.size(), t.count);
    for (size_t i = 0; i < t.names.size(); ++i) {
      // A count of 1 rules out zero, which could never match, as well as masks of several bits.
      EXPECT_EQ(std::popcount(t.names[i].value), 1) << t.names[i].name;
      if (i > 0) {
        // Not strictly greater, because APPENDONLY and SEEKEOD share 0x4000, and TAPE and
        // SLOWSEEKS share 0x1.
        EXPECT_GE(t.names[i].value, t.names[i - 1].value) << t.names[i].name;
      }
    }
  }
}

}  // namespace
}  // namespace host
