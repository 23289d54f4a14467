// Drive records, their properties and configuration, the operation table's defaults and the
// guarded calls.
#include "host/drive.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "host/codes.h"
#include "host/drive_ops.h"
#include "host/host_test_support.h"
#include "host/status_bits.h"

namespace host {
namespace {

using testing::FakeLayer;
using testing::HostTest;
using testing::OpLog;

// Tests drive records from both sides: a test attaches a drive, usually puts a FakeLayer behind
// its table, makes host calls, then checks the record's fields, the layer's call counts per name
// and the queued notifications. Handle and record are two views of one drive, and RecordFromHandle
// goes from the first to the second. Host bindings are plain function pointers and cannot capture,
// so the values they need live in statics that a test sets before use. Most tests run on one
// thread against a clock that stands still; the purge test near the end adds two threads and steps
// them through queues.
class Drives : public HostTest {};

TEST_F(Drives, AttachStoresTheUpperCaseLetterAndPublishesIt) {
  // The lower-case letter is deliberate: 'e' is 0x65, but the record and the DriveLetter property
  // must both hold 'E', 0x45.
  DriveHandle h = AttachDrive('e', 1);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  EXPECT_EQ(HandleOf(r), h);
  EXPECT_EQ(r->letter, uint32_t{'E'});
  EXPECT_EQ(GetDriveProperty(h, "DriveLetter"), 0x45u);
  EXPECT_EQ(FindDriveRecord('E'), r);
  EXPECT_EQ(FindDriveRecord('e'), nullptr);  // letters are compared exactly
  // A new drive starts held, with the default periods, and its table holds the host defaults.
  EXPECT_EQ(r->hold_count, 1);
  // Periods are in milliseconds: two seconds for flushing and fifteen minutes for rewinding.
  // ConfigDrive replaces them later from the layer's settings.
  EXPECT_EQ(r->flush_period, 2000);
  EXPECT_EQ(r->rewind_period, 900000);
  EXPECT_TRUE(r->flush_done && r->rewind_done);
  EXPECT_NE(r->worker, nullptr);
  // The handle points at the drive's own operation table, so a test can call or replace a single
  // entry of one drive.
  EXPECT_EQ(h->Open, HostDefaultOps().Open);
  EXPECT_EQ(h->IsMountTimedOut, nullptr);
}

TEST_F(Drives, AttachRefusesBadLettersAndAMissingHost) {
  // '[' is the character just after 'Z'. The low seven bits of 0x1C5 are 0x45, 'E', so the check
  // has to look at the whole value and not at a shortened one.
  for (int32_t letter : {0, int32_t{'1'}, int32_t{'['}, 0x1C5}) EXPECT_EQ(AttachDrive(letter, 0), nullptr) << letter;
  EXPECT_EQ(Host().drives, nullptr);  // the half-built records are gone
  // 'D' is a good letter, so this failure can only come from the claim answering 0.
  Host().bindings.ClaimLetter = [](uint32_t, DriveRecord*) -> uint32_t { return 0; };
  EXPECT_EQ(AttachDrive('D', 0), nullptr);
  // With the default claim back, the next refusal is due to the freed host objects alone.
  Host().bindings.ClaimLetter = nullptr;
  FreeHostGlobals();
  EXPECT_EQ(AttachDrive('D', 0), nullptr);
  // Builds the host objects again, so whatever runs after this body finds the host initialised.
  ASSERT_TRUE(InitHostGlobals());
}

TEST_F(Drives, MountTimeoutCheckIsInstalledOnlyForOne) {
  for (uint32_t value : {0u, 1u, 2u}) {
    static uint32_t configured;
    configured = value;
    Host().bindings.ReadPreference = [](const char* key, uint32_t def) {
      return std::string(key) == "CheckMountTimeout" ? configured : def;
    };
    DriveHandle h = AttachDrive('M', 0);
    ASSERT_NE(h, nullptr);
    // Only the exact value 1 installs the check. A value of 2 is nonzero but leaves the entry
    // null, as 0 does.
    EXPECT_EQ(h->IsMountTimedOut != nullptr, value == 1) << value;
    ReleaseDrive(h);
  }
}

TEST_F(Drives, PropertiesAreExactNamesAndClientsCannotReplaceComponentTables) {
  DriveHandle h = AttachDrive('F', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  EXPECT_EQ(SetDriveProperty(h, "BLOCKIO 17", 0x1111), 1);
  EXPECT_EQ(SetDriveProperty(h, "BLOCKIO 17", 0x2222), 1);
  // Walks the list to prove that the second set changed the existing node. A lookup alone could
  // not tell this from a newer node hiding an older one.
  int nodes = 0;
  for (DriveProperty* p = r->properties; p != nullptr; p = p->next) {
    nodes += std::string(p->name) == "BLOCKIO 17";
  }
  EXPECT_EQ(nodes, 1);
  EXPECT_EQ(GetDriveProperty(h, "BLOCKIO 17"), 0x2222u);
  EXPECT_EQ(GetDriveProperty(h, "blockio 17"), 0u);  // a different property
  EXPECT_EQ(GetDriveProperty(h, "BLOCKIO 1"), 0u);
  // A client (the control protocol) may keep its own properties but not replace a layer's table
  // or the drive letter.
  EXPECT_FALSE(SetDrivePropertyFromClient(r, "BLOCKIO 17", 0xBAD));
  EXPECT_FALSE(SetDrivePropertyFromClient(r, "DriveLetter", 'Z'));
  EXPECT_EQ(GetDriveProperty(h, "BLOCKIO 17"), 0x2222u);
  EXPECT_TRUE(SetDrivePropertyFromClient(r, "UserValue", 5));
  EXPECT_TRUE(SetDrivePropertyFromClient(r, "UserValue", 6));
  EXPECT_EQ(GetDriveProperty(h, "UserValue"), 6u);
  // A component may take a client's name over; 0 removes a property.
  EXPECT_EQ(SetDriveProperty(h, "UserValue", 9), 1);
  // The component's set above took the name over, so the client that made UserValue can no longer
  // change it.
  EXPECT_FALSE(SetDrivePropertyFromClient(r, "UserValue", 1));
  EXPECT_EQ(SetDriveProperty(h, "BLOCKIO 17", 0), 1);
  EXPECT_EQ(GetDriveProperty(h, "BLOCKIO 17"), 0u);
  EXPECT_TRUE(SetDrivePropertyFromClient(r, "BLOCKIO 17", 0xBAD));  // no longer a layer's
}

// One row: the settings the layer offers and its capability bits, followed by the four record
// fields expected after ConfigDrive.
struct ConfigCase {
  const char* name;
  std::map<std::string, uint32_t> values;
  uint32_t caps;
  int32_t rewind_ms;
  int32_t flush_ms;
  int32_t rewind_disabled;
  int32_t flush_disabled;
};

TEST_F(Drives, ConfigDriveReadsThePeriods) {
  // Minutes beat seconds: 3 minutes and 7 seconds give 3 * 60000 = 180000. A zero sets the disable
  // flag and leaves the period at its default, which for rewinding is 30000, or 600000 for tape.
  // Values out of range are clamped: -5 seconds becomes 1000 ms, a 50 ms flush becomes 100, and a
  // huge flush stops at 0x3FFFFFFF (1073741823). A huge rewind stops at that limit in whole
  // seconds, 1073741 * 1000.
  const ConfigCase cases[] = {
      {"none", {}, 0, 30000, 2000, 0, 0},
      {"tape", {}, caps::TAPE, 600000, 2000, 0, 0},
      {"minutes", {{"AutoRewindMinutes", 2}}, 0, 120000, 2000, 0, 0},
      {"minutes win", {{"AutoRewindMinutes", 3}, {"AutoRewindSeconds", 7}}, 0, 180000, 2000, 0, 0},
      {"seconds", {{"AutoRewindSeconds", 45}}, 0, 45000, 2000, 0, 0},
      {"seconds 0", {{"AutoRewindSeconds", 0}}, 0, 30000, 2000, 1, 0},
      {"minutes 0", {{"AutoRewindMinutes", 0}}, caps::TAPE, 600000, 2000, 1, 0},
      {"negative", {{"AutoRewindSeconds", static_cast<uint32_t>(-5)}}, 0, 1000, 2000, 0, 0},
      {"huge", {{"AutoRewindMinutes", 100000000}}, 0, 1073741000, 2000, 0, 0},
      {"flush 50", {{"AutoFlushMsecs", 50}}, 0, 30000, 100, 0, 0},
      {"flush 0", {{"AutoFlushMsecs", 0}}, 0, 30000, 2000, 0, 1},
      {"flush 5000", {{"AutoFlushMsecs", 5000}}, 0, 30000, 5000, 0, 0},
      {"flush huge", {{"AutoFlushMsecs", 0x50000000}}, 0, 30000, 0x3FFFFFFF, 0, 0},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    DriveHandle h = AttachDrive('C', 0);
    ASSERT_NE(h, nullptr);
    FakeLayer& layer = NewLayer();
    // The settings and capabilities must be in place before ConfigDrive, which reads them through
    // the attached layer.
    layer.config = c.values;
    layer.caps = c.caps;
    layer.Attach(h);
    ConfigDrive(h);
    DriveRecord* r = RecordFromHandle(h);
    EXPECT_EQ(r->rewind_period, c.rewind_ms);
    EXPECT_EQ(r->flush_period, c.flush_ms);
    EXPECT_EQ(r->auto_rewind_disable, c.rewind_disabled);
    EXPECT_EQ(r->auto_flush_disable, c.flush_disabled);
    // Each row gets a new record, so a disable flag set by one row cannot show up in the next.
    ReleaseDrive(h);
  }
}

TEST_F(Drives, ReleaseRunsEveryQueuedOperationFirstThenDetaches) {
  DriveHandle h = AttachDrive('H', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  // These are still the drive's own pending work when the release begins. The log is read straight
  // after ReleaseDrive returns, so all three must have run by then, in the order they were queued.
  for (int32_t type : {OP_FLUSH, OP_REWIND, OP_UNMOUNT}) {
    ASSERT_NE(QueueAsyncOp(r, 0, type, 0, nullptr, nullptr, 0, nullptr), 0u);
  }
  ReleaseDrive(h);
  ASSERT_EQ(OpLog::Ops().size(), 3u);
  EXPECT_EQ(OpLog::Ops()[0].type, OP_FLUSH);
  EXPECT_EQ(OpLog::Ops()[2].type, OP_UNMOUNT);
  EXPECT_EQ(layer.calls["Detach"], 1);
  EXPECT_EQ(FindDriveRecord('H'), nullptr);
  EXPECT_EQ(Host().drives, nullptr);
  RefreshDrive(nullptr);  // does nothing
}

// A volume in use keeps its drive record alive: the purge happens, but calls through the record
// fail cleanly afterwards and the memory stays until the last user lets go.
TEST_F(Drives, PurgeWithAVolumeInUseLeavesAReferencedRecordThatFailsCleanly) {
  static bool files_open;
  files_open = true;
  // Reporting an open file is what makes the purge below treat the volume as in use.
  Host().bindings.FilesOpen = [](DriveRecord*) { return files_open; };
  DriveHandle h = AttachDrive('P', 1);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  ReferenceDrive(r);  // the file system's volume
  static const char16_t kName[] = u"file.txt";
  const char16_t* path[] = {kName, nullptr};
  // 7 is the file id the fake layer hands out, which proves that the call reached the layer before
  // the purge.
  EXPECT_EQ(DriveOpen(r, path), 7u);
  PurgeDrive(h);
  EXPECT_EQ(Notifications(), (std::vector<std::pair<uint32_t, uint32_t>>{{VOLUMEINUSE, 'P'}}));
  // With files open the purge skips Disable and queues VOLUMEINUSE, but it still detaches the
  // layer.
  EXPECT_EQ(layer.calls["Disable"], 0);
  EXPECT_EQ(layer.calls["Detach"], 1);
  EXPECT_TRUE(DriveIsGone(r));
  EXPECT_EQ(FindDriveRecord('P'), nullptr);
  ClearErrCode();
  // The record can be used here only because of the reference taken above. The same open that
  // answered 7 now gives 0 and sets the error.
  EXPECT_EQ(DriveOpen(r, path), 0u);
  EXPECT_EQ(GetErrCode(), OPR_MEDIA_REMOVED);
  char buffer[8];
  EXPECT_FALSE(DriveRead(r, 7, 0, buffer, 8));
  MediaStats stats;
  DriveGetMediaStats(r, &stats);
  EXPECT_EQ(stats.capacity, 0u);
  // Still the single open from before the purge: the later one was answered without the layer.
  EXPECT_EQ(layer.calls["Open"], 1);
  // A zero operation handle means the request was refused, so nothing new can be queued on a drive
  // that is gone.
  EXPECT_EQ(QueueAsyncOp(r, 0, OP_MOUNT, 0, nullptr, nullptr, 0, nullptr), 0u);
  DriveUnmount(r, 0);
  EXPECT_FALSE(DriveEnable(r));
  StatusChange(h);
  ReleaseDrive(h);  // a second destruction does nothing
  EXPECT_EQ(layer.calls["Detach"], 1);
  // The record must not be touched after this line.
  DereferenceDrive(r);  // the last user lets go; the memory goes now
}

TEST_F(Drives, PurgeOfAnIdleDriveDisablesFirst) {
  DriveHandle h = AttachDrive('Q', 0);
  ASSERT_NE(h, nullptr);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  // No FilesOpen binding is set, so the volume counts as free: Disable runs and no VOLUMEINUSE
  // notice is queued, unlike in the purge above.
  PurgeDrive(h);
  EXPECT_EQ(layer.calls["Disable"], 1);
  EXPECT_EQ(layer.calls["Detach"], 1);
  EXPECT_TRUE(Notifications().empty());
}

// While an exclusive user (a mount) holds the drive, every shared call gets the host's default:
// file operations fail with first error 3 and the formatter is not reached.
TEST_F(Drives, CallsDuringAnExclusiveMountGetTheHostDefault) {
  DriveHandle h = AttachDrive('X', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  static const char16_t kName[] = u"a";
  const char16_t* path[] = {kName, nullptr};
  char buf[4] = {};
  // The guarded calls have different signatures, so each is wrapped to answer a plain bool. The
  // name is also the key of the layer's call count, which the loop after the guard is left uses to
  // prove that no call got through.
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call answered success
    int32_t errcode;
  };
  const Case cases[] = {
      {"Open", [&] { return DriveOpen(r, path) != 0; }, 3},
      {"Create", [&] { return DriveCreate(r, path, 0) != 0; }, 3},
      {"Read", [&] { return DriveRead(r, 7, 0, buf, 4); }, 3},
      {"Write", [&] { return DriveWrite(r, 7, 0, buf, 4); }, 3},
      {"Delete", [&] { return DriveDelete(r, path, 0); }, 3},
      {"Rename", [&] { return DriveRename(r, path, path); }, 3},
      {"SetSize", [&] { return DriveSetSize(r, 7, 10); }, 3},
      {"GetSize", [&] { return DriveGetSize(r, 7) != 0; }, 3},
      {"CreateDir", [&] { return DriveCreateDir(r, path, 0); }, 3},
      {"DeleteDir", [&] { return DriveDeleteDir(r, path); }, 3},
      {"Exists", [&] { return DriveExists(r, path); }, 3},
      {"SetAttribs", [&] { return DriveSetAttribs(r, path, 1); }, 3},
      {"SetMediaInfo", [&] { return DriveSetMediaInfo(r, u"LABEL"); }, 3},
      {"Utility", [&] { return DriveUtility(r, OP_ENABLEWRITES, 0, ""); }, 3},
      {"DirectQuery",
       [&] {
         // Starts at 9 so that the row also fails if the refused query leaves the output
         // unchanged: the answer must be false and the output 0.
         uint32_t out = 9;
         bool ok = DriveDirectQuery(r, r->media_instance, 4, &out);
         return ok || out != 0;
       },
       3},
      {"Flush", [&] { return DriveFlush(r); }, 0},
      {"Rewind", [&] { return DriveRewind(r); }, 0},
  };
  // The exclusive side is held by this same thread, so a shared call that waited for the guard
  // would hang the test. Refused calls have to return at once.
  GuardEnterExclusive(&r->guard);  // a mount on the worker
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is kept until cleared. Without this, the Flush and Rewind rows, which expect 0,
    // would still see the 3 left by an earlier row.
    ClearErrCode();
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetErrCode(), c.errcode);
  }
  GuardLeaveExclusive(&r->guard);
  for (const Case& c : cases) EXPECT_EQ(layer.calls[c.name], 0) << c.name;
  // Refused flushes and rewinds moved their deadlines on.
  EXPECT_EQ(r->flush_deadline, rt::GetTimer() + 2000);
  // Exact equality works because the test clock does not move between the refused calls and this
  // check.
  EXPECT_EQ(r->rewind_deadline, rt::GetTimer() + 900000);
  // Admitted, the same calls reach the layer.
  EXPECT_EQ(DriveOpen(r, path), 7u);
  EXPECT_TRUE(DriveUtility(r, OP_ENABLEWRITES, 0, ""));
  EXPECT_TRUE(DriveFlush(r));
  EXPECT_TRUE(r->flush_done);
}

TEST_F(Drives, DefaultsWithNoFormatterAttached) {
  DriveHandle h = AttachDrive('D', 1);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  static const char16_t kDir[] = u"dir";
  const char16_t* sub[] = {kDir, nullptr};
  // A path is a list of components ended by null, so a list holding only the null names the root.
  const char16_t* root[] = {nullptr};
  ClearErrCode();
  EXPECT_EQ(DriveOpen(r, sub), 0u);
  EXPECT_EQ(GetErrCode(), OPR_MEDIA_REMOVED);
  r->unsupported_notice_armed = 1;
  uint32_t dir = 5, cursor = 5;
  // The root search succeeds even without a formatter, and both outputs go from 5 to 0. The search
  // of a subdirectory further down fails.
  EXPECT_TRUE(DriveInitFind(r, root, &dir, &cursor));
  EXPECT_EQ(dir, 0u);
  EXPECT_EQ(cursor, 0u);
  EXPECT_FALSE(DriveInitFind(r, sub, &dir, &cursor));  // the notice went once only
  EXPECT_EQ(Notifications(), (std::vector<std::pair<uint32_t, uint32_t>>{{UNSUPPORTEDFORMAT, 'D'}}));
  // Utility and DirectQuery report that nothing served them.
  EXPECT_FALSE(DriveUtility(r, OP_FIXTAPE, 0, ""));
  uint32_t out = 1;
  EXPECT_FALSE(DriveDirectQuery(r, r->media_instance, 1, &out));
  EXPECT_EQ(out, 0u);
  // Close with file id 0 calls nothing; the status default reports the host's own words.
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  DriveClose(r, 0, nullptr);
  DriveCommit(r, 0, nullptr);
  EXPECT_EQ(layer.calls["Close"] + layer.calls["Commit"], 0);
  DriveClose(r, 9, nullptr);
  EXPECT_EQ(layer.calls["Close"], 1);
  // Detaching brings the host defaults back into the table, so the calls through the handle below
  // test the host's own answers.
  layer.Detach(h);
  r->media_word = 0x6;
  r->option_word = kOptionAutoInsertDisabled | 0x1;
  uint32_t s2 = 99;
  // The low half is media_word, 0x6. The high half comes from option_word: 0x1 plus 0x8 for the
  // disabled auto-insert bit gives 0x9.
  EXPECT_EQ(h->GetStatus(h, &s2), (uint64_t{0x9} << 32) | 0x6);
  EXPECT_EQ(s2, 0u);
  r->auto_mount_disable = 1;
  // With automatic mounting disabled, the 0x8 bit is no longer reported and the high half falls to
  // 0x1.
  EXPECT_EQ(h->GetStatus(h, &s2), (uint64_t{0x1} << 32) | 0x6);
  char text[4];
  // Four bytes hold three characters and the terminator, so "default" is cut to "def" and the
  // answer is 3, the length without the terminator.
  EXPECT_EQ(h->GetConfigString(h, "k", "default", text, sizeof text), 3u);
  EXPECT_STREQ(text, "def");
  EXPECT_EQ(h->GetConfigValue(h, "k", 77), 77u);
}

TEST_F(Drives, DefaultGetExtentAnswersAFreshQueryOnce) {
  DriveHandle h = AttachDrive('G', 0);
  ASSERT_NE(h, nullptr);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  // Replaces this one entry and leaves the rest to the fake layer, so the default works out its
  // extent from the layer's file_size.
  h->GetExtent = HostDefaultOps().GetExtent;
  // 5 << 30 does not fit in 32 bits, so the length is capped at 0xFFFFFFFF. A file of 4096 bytes
  // is one extent of that length, and an empty file has none.
  struct Case {
    uint64_t size;
    uint32_t length;
    bool ok;
  } cases[] = {{5ull << 30, 0xFFFFFFFF, true}, {4096, 4096, true}, {0, 0, false}};
  for (const Case& c : cases) {
    layer.file_size = c.size;
    // Zero cursors mark a fresh query. The first call sets the cursor to 0xFFFFFFFF even for the
    // empty file, and the repeated call sees that and ends the listing.
    uint32_t a = 0, b = 0, start = 9, length = 0;
    EXPECT_EQ(h->GetExtent(h, 3, &a, &b, &start, &length), c.ok);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(a, 0xFFFFFFFFu);
    EXPECT_FALSE(h->GetExtent(h, 3, &a, &b, &start, &length));  // cursors left at -1
  }
}

TEST_F(Drives, MediaInstanceChecks) {
  DriveHandle h = AttachDrive('I', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  // Set by hand so that 5 is an outdated instance and 6 the current one.
  r->media_instance = 6;
  uint32_t out = 1;
  ClearErrCode();
  EXPECT_FALSE(DriveDirectQuery(r, 5, 21, &out));  // stale: quietly false
  EXPECT_EQ(GetErrCode(), 0);
  EXPECT_TRUE(DriveDirectQuery(r, 6, 21, &out));
  EXPECT_EQ(out, 42u);
  MediaMetrics m;
  // The 7 shows who wrote to the record: a stale instance leaves it alone, while the current one
  // reaches the default, which clears it.
  m.block_size = 7;
  EXPECT_FALSE(DriveGetMediaMetrics(r, 5, &m));
  EXPECT_EQ(m.block_size, 7u);
  EXPECT_TRUE(DriveGetMediaMetrics(r, 6, &m));  // host default zeroes the record
  EXPECT_EQ(m.block_size, 0u);
  uint32_t address = 3;
  EXPECT_FALSE(DriveGetAppendAddress(r, 5, 0, &address));
  // Unlike the metrics call, this one clears its output even when the instance is stale: 3 becomes
  // 0.
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(GetErrCode(), 0);
}

TEST_F(Drives, DefaultLabelFollowsTheDriveState) {
  // Puts the last two digits of the id into the label in reverse order, so the test can tell which
  // string was asked for. Id 109 gives "L90", read back below as 9 + 10 * 0 = 9, and id 110 gives
  // "L01", read back as 10.
  Host().bindings.LoadLabelString = [](uint32_t id, char16_t* buffer, uint32_t chars) {
    std::u16string text = u"L" + std::u16string(1, char16_t('0' + id % 10)) +
                          std::u16string(1, char16_t('0' + id / 10 % 10));
    // The loop runs one step past the text to write the terminator, but never beyond the caller's
    // buffer.
    for (uint32_t i = 0; i < chars && i <= text.size(); ++i) buffer[i] = i < text.size() ? text[i] : 0;
    return true;
  };
  DriveHandle h = AttachDrive('L', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  r->media_word = static_cast<uint32_t>(status1::MEDIAPRESENT);
  // The rows also fix the precedence: formatting (109) wins over mounting (107) when both bits are
  // set. With neither, a physically formatted medium gives 105 when mounted and 110 when not, and
  // an unformatted one gives 106.
  struct Case {
    uint64_t s1;
    uint32_t op_status;
    uint8_t mounted;
    uint32_t id;
  } cases[] = {
      {0, 0, 0, 100},
      {status1::ENABLED, 0, 0, 101},
      {status1::ENABLED | status1::MEDIAPRESENT, status3::FORMATTING | status3::MOUNTING, 0, 109},
      {status1::ENABLED | status1::MEDIAPRESENT, status3::MOUNTING, 0, 107},
      {status1::ENABLED | status1::MEDIAPRESENT | status1::PHYSFORMATTED, 0, 1, 105},
      {status1::ENABLED | status1::MEDIAPRESENT | status1::PHYSFORMATTED, 0, 0, 110},
      {status1::ENABLED | status1::MEDIAPRESENT, 0, 0, 106},
  };
  for (const Case& c : cases) {
    layer.status1 = c.s1;
    // The default reads both the layer's status and the record, so the record's copy of the medium
    // bit has to agree with the layer's.
    r->media_word = static_cast<uint32_t>(c.s1 & status1::MEDIAPRESENT);
    r->op_status = c.op_status;
    r->volume_mounted = c.mounted;
    uint32_t serial = 5;
    char16_t label[8];
    char format[16] = "x";
    // Called straight from the default table, because the drive's own entry may belong to the fake
    // layer.
    HostDefaultOps().GetMediaInfo(h, &serial, label, 8, format, 16);
    EXPECT_EQ(serial, 0u);
    EXPECT_EQ(format[0], 0);
    EXPECT_EQ(label[1] - u'0' + 10 * (label[2] - u'0'), static_cast<int>(c.id % 100)) << c.id;
  }
  uint32_t serial = 5;
  HostDefaultOps().GetMediaInfo(h, &serial, nullptr, 0, nullptr, 0);  // no buffers: stops early
  EXPECT_EQ(serial, 0u);
}

TEST_F(Drives, LabelChangeMovesTheMediaInstanceOn) {
  DriveHandle h = AttachDrive('J', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  EXPECT_TRUE(DriveSetMediaInfo(r, u"NEW"));
  EXPECT_EQ(r->media_instance, 0u);  // no valid label: nothing to re-read
  layer.status2 = status2::LABELVALID;
  // Makes the host take in the layer's new status. The label set below then counts as a change to
  // a valid label and moves the instance from 0 to 1.
  StatusChange(h);
  // Throws away whatever the status change queued, so the last check sees only the notice of the
  // label change.
  Notifications();
  EXPECT_TRUE(DriveSetMediaInfo(r, u"NEWER"));
  EXPECT_EQ(r->media_instance, 1u);
  EXPECT_EQ(Notifications(), (std::vector<std::pair<uint32_t, uint32_t>>{{MEDIACHANGED, 'J'}}));
}

// Counts the host's calls to an observer. The host is given only the address of base; the
// callbacks count in the global object and ignore their argument.
struct FakeObserver {
  MediaObserver base;
  int released = 0, blocked = 0, unblocked = 0, rechecks = 0;
};
FakeObserver g_observer;
// The entries are positional and must keep the order of MediaObserverOps. The first four count,
// and the last three give neutral answers.
const MediaObserverOps kObserverOps = {
    [](MediaObserver*) { ++g_observer.released; },
    [](MediaObserver*) { ++g_observer.blocked; },
    [](MediaObserver*) { ++g_observer.unblocked; },
    [](MediaObserver*, uint32_t) { ++g_observer.rechecks; },
    [](MediaObserver*) -> uint32_t { return 0; },
    [](MediaObserver*) { return false; },
    [](MediaObserver*) { return false; },
};

TEST_F(Drives, EnableMakesTheObserverAndDisableReleasesIt) {
  // Sets the function table and puts the counters back to zero, since the object is global.
  g_observer = FakeObserver{{&kObserverOps}};
  static bool autorun;
  autorun = true;
  Host().bindings.CreateMediaObserver = [](uint32_t, DriveRecord*, bool* on) {
    *on = autorun;
    return &g_observer.base;
  };
  DriveHandle h = AttachDrive('K', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  EXPECT_TRUE(DriveEnable(r));
  EXPECT_EQ(r->observer, &g_observer.base);
  EXPECT_EQ(r->option_word & kOptionAutoInsertDisabled, 0u);
  // Blocks nest. The depth goes 1, 2, 1, 0, and the observer hears only of the first block and of
  // the unblock that reaches 0.
  BlockSystemIo(h);
  BlockSystemIo(h);
  UnblockSystemIo(h);
  UnblockSystemIo(h);
  UnblockSystemIo(h);  // one too many: ignored
  EXPECT_EQ(g_observer.blocked, 1);
  EXPECT_EQ(g_observer.unblocked, 1);
  // A nonzero word, so that the check after the disable can see it cleared.
  r->media_word = 0x6;
  DriveDisable(r, true);
  EXPECT_EQ(g_observer.released, 1);
  EXPECT_EQ(r->observer, nullptr);
  EXPECT_EQ(r->media_word, 0u);
  // Autorun off, or no observer at all: the drive is polled instead.
  autorun = false;
  EXPECT_TRUE(DriveEnable(r));
  EXPECT_NE(r->option_word & kOptionAutoInsertDisabled, 0u);
  DriveDisable(r, false);
  EXPECT_EQ(r->option_word & kOptionAutoInsertDisabled, 0u);
  // The layer now refuses, so the enable has to fail without leaving an observer on the record.
  layer.answer = false;
  EXPECT_FALSE(DriveEnable(r));
  EXPECT_EQ(r->observer, nullptr);
}

TEST_F(Drives, UnmountClosesOpenItemsAndDisarmsTheNotice) {
  static int flushes;
  flushes = 0;
  Host().bindings.FlushFileSystem = [](DriveRecord*) { ++flushes; };
  DriveHandle h = AttachDrive('U', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  // The slots hold pointers, so the two file ids are stored as pointer values. The unmount must
  // close both and empty the table.
  SlotTableAdd(&r->open_items, reinterpret_cast<void*>(uintptr_t{11}));
  SlotTableAdd(&r->open_items, reinterpret_cast<void*>(uintptr_t{12}));
  r->unsupported_notice_armed = 1;
  r->eject_needed = 1;
  r->fs_has_volume = 1;
  DriveUnmount(r, 0);
  EXPECT_EQ(layer.calls["Close"], 2);
  EXPECT_EQ(layer.calls["Unmount"], 1);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(SlotTableCount(&r->open_items), 0u);
  EXPECT_FALSE(r->unsupported_notice_armed || r->eject_needed || r->fs_has_volume);
}

}  // namespace
}  // namespace host

#include <thread>

#include "platform/core/clock.h"

namespace host {
namespace {

using testing::FakeLayer;
using testing::HostTest;

class DriveThreads : public HostTest {};

// A purge waits for a file call already inside the drive, and the calls that arrive meanwhile
// are turned away at once.
TEST_F(DriveThreads, PurgeWaitsForCallsInsideAndTurnsNewOnesAway) {
  // Static because the replacement Read below cannot capture. One queue carries progress codes to
  // the test, and the other holds the reader back.
  static rt::Queue* inside;
  static rt::Queue* release;
  inside = rt::QueueAlloc();
  release = rt::QueueAlloc();
  DriveHandle h = AttachDrive('T', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  FakeLayer& layer = NewLayer();
  layer.Attach(h);
  // Reports code 1 and then blocks, which keeps the reader inside the drive's guard until the test
  // writes to the release queue.
  h->Read = [](DriveHandle, FileId, uint64_t, void*, uint32_t) {
    rt::QueueWrite(inside, 1, 0, 0);
    rt::QueueRead(release, rt::kQueueWait, rt::kWaitForever, nullptr, nullptr, nullptr);
    return true;
  };
  // Keeps the record alive past PurgeDrive, so its fields can still be checked. The matching
  // dereference comes after both threads have ended.
  ReferenceDrive(r);
  bool read_ok = false;
  std::thread reader([&] {
    rt::SystemContext context;
    char b[4];
    read_ok = DriveRead(r, 1, 0, b, 4);
  });
  // The purge must not start before the reader is inside; otherwise it could win the guard and the
  // read would be refused.
  ASSERT_TRUE(rt::QueueRead(inside, rt::kQueueWait, rt::kWaitForever, nullptr, nullptr, nullptr));
  std::thread purger([&] {
    rt::SystemContext context;
    // Code 3 announces the purge before it begins, and code 2 follows only once PurgeDrive has
    // returned.
    rt::QueueWrite(inside, 3, 0, 0);
    PurgeDrive(h);  // holds the runtime lock until it waits at the guard
    rt::QueueWrite(inside, 2, 0, 0);
  });
  // We run again only once the purge waits for the reader inside.
  ASSERT_TRUE(rt::QueueRead(inside, rt::kQueueWait, rt::kWaitForever, nullptr, nullptr, nullptr));
  // The purge already counts as exclusive while it still waits for the reader. That is why the
  // write below is refused instead of joining the reader.
  EXPECT_TRUE(r->guard.exclusive);
  ClearErrCode();
  char b[4];
  EXPECT_FALSE(DriveWrite(r, 1, 0, b, 4));
  EXPECT_EQ(GetErrCode(), OPR_MEDIA_REMOVED);
  // The purge has not gone past the guard yet, so the layer is still enabled while the read is
  // running.
  EXPECT_EQ(layer.calls["Disable"], 0);
  rt::QueueWrite(release, 0, 0, 0);
  uint32_t code = 0;
  ASSERT_TRUE(rt::QueueRead(inside, rt::kQueueWait, rt::kWaitForever, &code, nullptr, nullptr));
  EXPECT_EQ(code, 2u);
  // Joining comes before read_ok is tested, because the reader thread writes that variable.
  reader.join();
  purger.join();
  EXPECT_TRUE(read_ok);
  EXPECT_EQ(layer.calls["Disable"], 1);
  EXPECT_EQ(layer.calls["Detach"], 1);
  EXPECT_TRUE(DriveIsGone(r));
  DereferenceDrive(r);
  rt::QueueFree(inside);
  rt::QueueFree(release);
}

TEST_F(DriveThreads, MountTimeoutCheck) {
  platform::VirtualClock& clock = clock_;
  Host().bindings.ReadPreference = [](const char* key, uint32_t def) -> uint32_t {
    std::string k = key;
    if (k == "CheckMountTimeout") return 1;
    if (k == "MountTimeout") return 100;
    return def;
  };
  // The limit is read once and kept host-wide, with 0 meaning not read yet. Clearing it makes this
  // test's 100 take effect, and clearing it again at the end keeps the 100 from later tests.
  Host().mount_timeout_ms = 0;
  DriveHandle h = AttachDrive('Z', 0);
  ASSERT_NE(h, nullptr);
  DriveRecord* r = RecordFromHandle(h);
  ASSERT_NE(h->IsMountTimedOut, nullptr);
  EXPECT_FALSE(h->IsMountTimedOut(nullptr));
  // A mount starts.
  r->mount_running = 1;
  r->mount_start_timer = rt::GetTimer();
  r->mount_start_arrivals = static_cast<int32_t>(Host().media_arrivals);
  // The limit has to be exceeded: exactly 100 ms is still in time, and 101 ms is not.
  clock.Advance(100);
  EXPECT_FALSE(h->IsMountTimedOut(h));
  clock.Advance(1);
  EXPECT_TRUE(h->IsMountTimedOut(h));
  // The mount loop records the timed-out medium; further mounts of it fail at once.
  r->timed_out_arrivals = static_cast<int32_t>(Host().media_arrivals);
  r->mount_running = 0;
  r->mount_finished = 1;
  // The recorded arrival count still equals the host's, so the medium that timed out is taken to
  // be the one still present.
  EXPECT_TRUE(PresentMediumTimedOut(r));
  // A medium arriving on any drive ends that.
  ++Host().media_arrivals;
  EXPECT_FALSE(PresentMediumTimedOut(r));
  EXPECT_FALSE(h->IsMountTimedOut(h));
  ReleaseDrive(h);
  Host().mount_timeout_ms = 0;
}

}  // namespace
}  // namespace host
