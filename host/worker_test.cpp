// The drive worker on the virtual clock: operation results, automatic flush and rewind with
// their holds, the mount loop with scripted formatters and its trace lines.
#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host_test_support.h"
#include "host/registry.h"
#include "host/status_bits.h"
#include "host/watchers.h"
#include "host/worker.h"
#include "platform/core/bytes.h"
#include "diag/service.h"
#include "runtime/names.h"
#include "runtime/test_support.h"
#include "runtime/trace.h"

namespace host {
namespace {

using testing::FakeLayer;
using testing::HostTest;

// Formatters whose answers the test scripts; every call is logged by name.
struct Script {
  std::vector<int32_t> answers;  // one per offer; the last repeats
  size_t next = 0;
  bool attaches = false;         // sets ATTACHED on its first MOUNT_DONE
};
std::map<std::string, Script>& Scripts() {
  static std::map<std::string, Script> scripts;
  return scripts;
}
std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}
std::u16string& LastLabel() {
  static std::u16string label;
  return label;
}

template <int N>
int32_t ScriptedMount(DriveHandle, const char*, const char16_t* label, uint32_t*, uint32_t,
                      const void*);

struct Formatter {
  FormatterRecord record{};
  std::string name;
};

class Worker : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Host().run_operation = nullptr;  // the real runner
    Scripts().clear();
    Calls().clear();
    runtime::NameServiceLoad();
    ASSERT_TRUE(diag::StartTraceService());
    trace_reader_ = std::make_unique<diag::Reader>("Mount E:");
    trace_window_ = diag::DiagOpenWindow("Mount E:");
    ASSERT_NE(trace_window_, 0u);

  }

  // Attaches a drive with a scripted layer and lifts the initial hold.
  DriveRecord* EnabledDrive(char letter, FakeLayer** layer_out = nullptr) {
    DriveHandle h = AttachDrive(letter, 0);
    EXPECT_NE(h, nullptr);
    DriveRecord* r = RecordFromHandle(h);
    FakeLayer& layer = NewLayer();
    layer.Attach(h);
    r->trace_window = trace_window_;
    r->flush_period = 2000;
    r->rewind_period = 30000;
    EXPECT_EQ(RunOp(r, OP_REENABLE), OPR_SUCCESS);
    EXPECT_EQ(r->hold_count, 0);
    if (layer_out != nullptr) *layer_out = &layer;
    return r;
  }

  void TearDown() override {
    HostTest::TearDown();
    diag::DiagReleaseWindow(trace_window_);
    trace_reader_.reset();
    diag::StopTraceService();
    runtime::NameServiceUnload();
  }

  // The mount trace's lines so far.
  std::vector<std::string> TraceOut() const { return trace_reader_->Lines(); }

  // Lets the other runtime threads run until `done` holds (checked under the runtime lock).
  void RunUntil(const std::function<bool()>& done) {
    delete context_;
    runtime::testing::Await([&] {
      rt::SystemContext context;
      return done();
    });
    context_ = new rt::SystemContext;
  }

  // Queues an operation, lets the worker run it and returns its result.
  int32_t RunOp(DriveRecord* r, int32_t type, uint32_t flags = 0, uint32_t media_instance = 0,
                const char* format = nullptr, const char* label = nullptr) {
    uint32_t op = QueueAsyncOp(r, media_instance, type, flags, format, label, 0, nullptr);
    EXPECT_NE(op, 0u);
    RunUntil([&] { return IsAsyncOpDone(op); });
    int32_t result = GetAsyncOp(op)->result;
    EXPECT_TRUE(ReleaseAsyncOp(op));
    EXPECT_EQ(GetAsyncOp(op), nullptr);
    return result;
  }

  // Advances the virtual clock without the runtime lock, then waits until the worker ran an
  // operation queued behind whatever the advance made due.
  void Advance(DriveRecord* r, uint32_t ms) {
    delete context_;
    clock_.Advance(ms);
    context_ = new rt::SystemContext;
    RunOp(r, OP_DRTDMON);
  }

  std::unique_ptr<diag::Reader> trace_reader_;
  diag::Window trace_window_ = 0;

  // Registers the formatters in order of the priorities given.
  void Register(std::vector<std::pair<std::string, Script>> list) {
    static Formatter formatters[3];
    static int32_t (*const mounts[3])(DriveHandle, const char*, const char16_t*, uint32_t*,
                                      uint32_t, const void*) = {
        ScriptedMount<0>, ScriptedMount<1>, ScriptedMount<2>};
    ASSERT_LE(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) {
      Formatter& f = formatters[i];
      f.name = list[i].first;
      f.record = FormatterRecord{};
      f.record.version = kFormatterRecordVersion;
      f.record.mount = mounts[i];
      f.record.priority = static_cast<int32_t>(10 * (i + 1));
      f.record.name = f.name.c_str();
      Scripts()[f.name] = list[i].second;
      ASSERT_GT(RegisterFormatter(&f.record), 0);
    }
  }
};

FakeLayer* g_layer = nullptr;

template <int N>
int32_t ScriptedMount(DriveHandle, const char*, const char16_t* label, uint32_t*, uint32_t,
                      const void*) {
  static const char* names[] = {"P", "Q", "R"};
  Script& s = Scripts()[names[N]];
  Calls().push_back(names[N]);
  LastLabel() = label;
  int32_t answer = s.answers.empty() ? MOUNT_NOT_MINE
                                     : s.answers[std::min(s.next, s.answers.size() - 1)];
  ++s.next;
  if (answer == MOUNT_DONE && s.attaches && g_layer != nullptr) {
    g_layer->status2 |= status2::ATTACHED;
  }
  return answer;
}

TEST_F(Worker, OperationResults) {
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  // Aborted before the worker reached it.
  uint32_t op = QueueAsyncOp(r, 0, OP_FLUSH, 0, nullptr, nullptr, 0, nullptr);
  EXPECT_TRUE(AbortAsyncOp(op));
  RunUntil([&] { return IsAsyncOpDone(op); });
  control::OpStatus st;
  ASSERT_TRUE(GetAsyncOpStatus(op, &st));
  EXPECT_EQ(st.state, OPSTATE_DONE);
  EXPECT_EQ(st.result, OPR_ABORTED);
  EXPECT_EQ(st.abort_requested, 1);
  EXPECT_TRUE(ReleaseAsyncOp(op));
  EXPECT_FALSE(ReleaseAsyncOp(op));
  EXPECT_FALSE(GetAsyncOpStatus(op, &st));
  EXPECT_EQ(layer->calls["Flush"], 0);
  // Queued for a medium that is no longer there.
  EXPECT_EQ(RunOp(r, OP_FLUSH, 0, r->media_instance + 5), OPR_MEDIA_STATE_CHANGED);
  EXPECT_EQ(layer->calls["Flush"], 0);
  // A failing slot: 1, or the first error the layer recorded.
  layer->answer = false;
  EXPECT_EQ(RunOp(r, OP_REWIND), OPR_FAILURE);
  r->ops.Flush = [](DriveHandle) {
    ReportException(OPR_MEDIA_DAMAGED);
    return false;
  };
  Notifications();
  EXPECT_EQ(RunOp(r, OP_FLUSH), OPR_MEDIA_DAMAGED);
  auto notes = Notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, static_cast<uint32_t>(WRITEBEHINDFAILURE));
  layer->answer = true;
  // A user disable holds the drive: what only an enabled drive runs is refused with 9.
  EXPECT_EQ(RunOp(r, OP_DISABLE), OPR_SUCCESS);
  EXPECT_EQ(layer->calls["Disable"], 1);
  EXPECT_EQ(r->hold_count, 1);
  for (int32_t type : {OP_FLUSH, OP_REWIND, OP_UNMOUNT, OP_BGFORMATCLOSE, OP_RETENSION}) {
    EXPECT_EQ(RunOp(r, type), OPR_DISABLED) << type;
  }
  // A shutdown adds a hold; the re-enable that follows takes only that one.
  EXPECT_EQ(RunOp(r, OP_SHUTDOWN), OPR_SUCCESS);
  EXPECT_EQ(r->hold_count, 2);
  EXPECT_EQ(RunOp(r, OP_REENABLE), OPR_SUCCESS);
  EXPECT_EQ(r->hold_count, 1);
  EXPECT_EQ(RunOp(r, OP_REENABLE), OPR_SUCCESS);
  EXPECT_EQ(r->hold_count, 1);  // the user's hold stays
  int enables = layer->calls["Enable"];
  EXPECT_EQ(RunOp(r, OP_ENABLE), OPR_SUCCESS);
  EXPECT_EQ(r->hold_count, 0);
  EXPECT_EQ(r->user_disabled, 0);
  EXPECT_EQ(layer->calls["Enable"], enables + 1);
  // A failing enable leaves the drive held and user-disabled.
  EXPECT_EQ(RunOp(r, OP_DISABLE), OPR_SUCCESS);
  layer->answer = false;
  EXPECT_EQ(RunOp(r, OP_ENABLE), OPR_FAILURE);
  EXPECT_EQ(r->hold_count, 1);
  EXPECT_EQ(r->user_disabled, 1);
}

TEST_F(Worker, ReleasedBeforeItRunsFreesItselfWhenDone) {
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  uint32_t op = QueueAsyncOp(r, 0, OP_FLUSH, 0, nullptr, nullptr, 0, nullptr);
  EXPECT_FALSE(IsAsyncOpDone(op));
  EXPECT_TRUE(ReleaseAsyncOp(op));
  EXPECT_FALSE(ReleaseAsyncOp(op));
  RunUntil([&] { return GetAsyncOp(op) == nullptr; });
  EXPECT_TRUE(IsAsyncOpDone(op));
  EXPECT_EQ(layer->calls["Flush"], 1);
}

// A caller waiting for its operation is woken when the worker has run it, once: no wake-up is
// left over to end a later wait of the same thread, also when the record goes with the host's
// operations before the caller runs again.
TEST_F(Worker, AWaitedOperationWakesItsCallerOnceItIsDone) {
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  EXPECT_EQ(RunAsyncOpAndWait(r, OP_FLUSH, 0), OPR_SUCCESS);
  EXPECT_EQ(layer->calls["Flush"], 1);
  EXPECT_EQ(rt::Active()->block_count, 0);
  layer->answer = false;
  EXPECT_EQ(RunAsyncOpAndWait(r, OP_REWIND, 0), OPR_FAILURE);
  EXPECT_EQ(rt::Active()->block_count, 0);
  Host().run_operation = [](DriveRecord*, int32_t, uint32_t handle) {
    FinishAsyncOp(handle, OPR_SUCCESS);
    FreeAllAsyncOps();
  };
  EXPECT_EQ(RunAsyncOpAndWait(r, OP_FLUSH, 0), OPR_FAILURE);  // its record is gone
  EXPECT_EQ(rt::Active()->block_count, 0);
  Host().run_operation = nullptr;
}

TEST_F(Worker, FlushAndRewindDeadlinesOnTheVirtualClock) {
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  ResetAutoFlush(HandleOf(r));
  Advance(r, 1999);
  EXPECT_EQ(layer->calls["Flush"], 0);
  Advance(r, 1);
  EXPECT_EQ(layer->calls["Flush"], 1);
  EXPECT_EQ(layer->calls["Rewind"], 0);
  Advance(r, 27999);
  EXPECT_EQ(layer->calls["Rewind"], 0);
  Advance(r, 1);
  EXPECT_EQ(layer->calls["Rewind"], 1);
  Advance(r, 100000);  // both done: nothing more
  EXPECT_EQ(layer->calls["Flush"], 1);
  EXPECT_EQ(layer->calls["Rewind"], 1);

  // Auto flush disabled twice and enabled once stays off; the second enable re-arms it.
  DisableAutoFlush(HandleOf(r));
  DisableAutoFlush(HandleOf(r));
  ResetAutoFlush(HandleOf(r));
  EnableAutoFlush(HandleOf(r));
  Advance(r, 5000);
  EXPECT_EQ(layer->calls["Flush"], 1);
  EnableAutoFlush(HandleOf(r));
  Advance(r, 1999);
  EXPECT_EQ(layer->calls["Flush"], 1);
  Advance(r, 1);
  EXPECT_EQ(layer->calls["Flush"], 2);

  // Auto rewind disabled: the flush still runs, the rewind waits for the enable.
  DisableAutoRewind(r);
  ResetAutoFlush(HandleOf(r));
  Advance(r, 40000);
  EXPECT_EQ(layer->calls["Flush"], 3);
  EXPECT_EQ(layer->calls["Rewind"], 1);
  EnableAutoRewind(r);
  Advance(r, 29999);
  EXPECT_EQ(layer->calls["Rewind"], 1);
  Advance(r, 1);
  EXPECT_EQ(layer->calls["Rewind"], 2);

  // A held drive queues nothing automatic.
  EXPECT_EQ(RunOp(r, OP_DISABLE), OPR_SUCCESS);
  ResetAutoFlush(HandleOf(r));
  r->flush_deadline = rt::GetTimer() + 10;
  Advance(r, 60000);
  EXPECT_EQ(layer->calls["Flush"], 3);
  EXPECT_EQ(NextWorkerDeadline(r), rt::kWaitForever);
}

// A write while the automatic flush runs (the layer's flush takes its time) gets an automatic
// flush of its own one period later, as does a write while the rewind runs.
TEST_F(Worker, AWriteWhileTheFlushRunsGetsAFlushOfItsOwn) {
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  static int flushes, rewinds;
  flushes = rewinds = 0;
  r->ops.Flush = [](DriveHandle h) {
    if (++flushes == 1) ResetAutoFlush(h);
    return true;
  };
  r->ops.Rewind = [](DriveHandle h) {
    if (++rewinds == 1) ResetAutoFlush(h);
    return true;
  };
  ResetAutoFlush(HandleOf(r));
  Advance(r, 2000);
  EXPECT_EQ(flushes, 1);
  Advance(r, 2000);
  EXPECT_EQ(flushes, 2);
  Advance(r, 28000);
  EXPECT_EQ(rewinds, 1);
  Advance(r, 2000);
  EXPECT_EQ(flushes, 3);
  Advance(r, 28000);
  EXPECT_EQ(rewinds, 2);
  Advance(r, 100000);
  EXPECT_EQ(flushes, 3);
  EXPECT_EQ(rewinds, 2);
}

// A flush or rewind that finds the drive held by a mount or unmount did not run: the worker
// tries it again one period later, once the drive is free.
TEST_F(Worker, AFlushOrRewindTurnedAwayRunsOnePeriodLater) {
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  // A thread of its own holds the drive exclusively, as a mount does, until it is let go.
  struct Holder {
    DriveRecord* r;
    rt::Thread* thread = nullptr;
    bool held = false, release = false, released = false;
  } holder{r};
  auto hold = [&] {
    holder.held = holder.release = holder.released = false;
    ASSERT_NE(rt::ThreadStart(
                  [](uintptr_t arg) {
                    auto* h = reinterpret_cast<Holder*>(arg);
                    h->thread = rt::Active();
                    GuardEnterExclusive(&h->r->guard);
                    h->held = true;
                    while (!h->release) rt::Block();
                    GuardLeaveExclusive(&h->r->guard);
                    h->released = true;
                  },
                  reinterpret_cast<uintptr_t>(&holder)),
              nullptr);
    RunUntil([&] { return holder.held; });
  };
  auto let_go = [&] {
    holder.release = true;
    rt::Unblock(holder.thread);
    RunUntil([&] { return holder.released; });
  };
  ResetAutoFlush(HandleOf(r));
  hold();
  Advance(r, 2000);
  EXPECT_EQ(layer->calls["Flush"], 0);
  let_go();
  Advance(r, 1999);
  EXPECT_EQ(layer->calls["Flush"], 0);
  Advance(r, 1);
  EXPECT_EQ(layer->calls["Flush"], 1);
  EXPECT_EQ(layer->calls["Rewind"], 0);

  hold();
  Advance(r, 28000);
  EXPECT_EQ(layer->calls["Rewind"], 0);
  let_go();
  Advance(r, 29999);
  EXPECT_EQ(layer->calls["Rewind"], 0);
  Advance(r, 1);
  EXPECT_EQ(layer->calls["Rewind"], 1);
  Advance(r, 100000);  // both done: nothing more
  EXPECT_EQ(layer->calls["Flush"], 1);
  EXPECT_EQ(layer->calls["Rewind"], 1);
}

TEST_F(Worker, MountLoopOffersAroundTheListAndTraces) {
  Register({{"P", {{MOUNT_NOT_MINE}}},
            {"Q", {{MOUNT_DONE, MOUNT_NOT_MINE}, 0, true}},
            {"R", {{MOUNT_NOT_MINE}}}});
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  g_layer = layer;
  uint32_t instance = r->media_instance;
  EXPECT_EQ(RunOp(r, OP_MOUNT), OPR_SUCCESS);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"P", "Q", "R", "P"}));
  EXPECT_EQ(TraceOut(), (std::vector<std::string>{"+P", "-P:2", "+Q", "-Q:4", "+R", "-R:2", "+P",
                                                  "-P:2"}));
  EXPECT_TRUE(r->volume_mounted);
  EXPECT_EQ(r->media_instance, instance + 1);
  EXPECT_TRUE(r->mount_finished);
  EXPECT_FALSE(r->mount_running);
  EXPECT_EQ(layer->calls["Unmount"], 0);
  g_layer = nullptr;
}

// Every answer other than 2 and 4 ends the run as a failure and slot 7 detaches what attached;
// an attachment on a later offer makes the loop go around once more.
TEST_F(Worker, MountLoopAnswers) {
  struct Case {
    const char* what;
    std::vector<int32_t> p_answers, q_answers;
    bool q_attaches;
    std::vector<std::string> calls;
    int32_t result;
  };
  const Case cases[] = {
      {"nobody attaches", {MOUNT_NOT_MINE}, {MOUNT_NOT_MINE}, false, {"P", "Q"}, OPR_FAILURE},
      {"attached without ATTACHED", {MOUNT_NOT_MINE}, {MOUNT_DONE, MOUNT_NOT_MINE}, false,
       {"P", "Q", "P"}, OPR_FAILURE},
      {"fails on the second offer", {MOUNT_NOT_MINE, MOUNT_FAILED}, {MOUNT_DONE}, true,
       {"P", "Q", "P"}, OPR_FAILURE},
      {"any other answer fails", {7}, {MOUNT_DONE}, true, {"P"}, OPR_FAILURE},
      {"attaches on the second offer", {MOUNT_NOT_MINE, MOUNT_DONE, MOUNT_NOT_MINE},
       {MOUNT_DONE, MOUNT_NOT_MINE}, true, {"P", "Q", "P", "Q"}, OPR_SUCCESS},
  };
  Register({{"P", {}}, {"Q", {}}});
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  g_layer = layer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Calls().clear();
    Scripts()["P"] = Script{c.p_answers, 0, false};
    Scripts()["Q"] = Script{c.q_answers, 0, c.q_attaches};
    layer->status2 = 0;
    r->volume_mounted = 0;
    int unmounts = layer->calls["Unmount"];
    EXPECT_EQ(RunOp(r, OP_MOUNT), c.result);
    EXPECT_EQ(Calls(), c.calls);
    bool failed = c.result != OPR_SUCCESS;
    EXPECT_EQ(layer->calls["Unmount"], unmounts + (failed ? 1 : 0));
    EXPECT_EQ(r->volume_mounted, failed ? 0 : 1);
  }
  g_layer = nullptr;
}

// A formatter that answers "attached" on every offer cannot keep the loop going.
TEST_F(Worker, MountLoopEndsWhenAFormatterAttachesEveryTime) {
  Register({{"P", {{MOUNT_DONE}, 0, true}}, {"Q", {{MOUNT_DONE}}}});
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  g_layer = layer;
  EXPECT_EQ(RunOp(r, OP_MOUNT), OPR_FAILURE);
  EXPECT_LE(Calls().size(), 8u);
  EXPECT_EQ(layer->calls["Unmount"], 1);
  g_layer = nullptr;
}

TEST_F(Worker, OneDriveAtATimeAndTheLabelLimit) {
  Register({{"P", {{MOUNT_DONE, MOUNT_NOT_MINE}, 0, true}}});
  FakeLayer* layer_e = nullptr;
  DriveRecord* e = EnabledDrive('E', &layer_e);
  g_layer = layer_e;
  std::string label(60, 'L');
  EXPECT_EQ(RunOp(e, OP_MOUNT, 0, 0, nullptr, label.c_str()), OPR_SUCCESS);
  // At most 49 characters reach the formatters.
  EXPECT_EQ(LastLabel(), std::u16string(49, u'L'));
  // Drive E now reports ATTACHED: a mount on F calls no formatter.
  DriveHandle f = AttachDrive('F', 0);
  ASSERT_NE(f, nullptr);
  DriveRecord* rf = RecordFromHandle(f);
  f->Enable = [](DriveHandle) { return true; };
  EXPECT_EQ(RunOp(rf, OP_REENABLE), OPR_SUCCESS);
  Calls().clear();
  EXPECT_EQ(RunOp(rf, OP_MOUNT), OPR_FAILURE);
  EXPECT_TRUE(Calls().empty());
  g_layer = nullptr;
}

TEST_F(Worker, UnmountAndFormatRespectTheVolumeInUse) {
  static bool files_open;
  static uint32_t eject_request;
  files_open = false;
  eject_request = 0;
  Host().bindings.FilesOpen = [](DriveRecord*) { return files_open; };
  Host().bindings.ReadPreference = [](const char* key, uint32_t def) {
    return std::string(key) == "NotifyEjectRequest" ? eject_request : def;
  };
  Register({{"P", {{MOUNT_DONE, MOUNT_NOT_MINE}, 0, true}}});
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  g_layer = layer;
  ASSERT_EQ(RunOp(r, OP_MOUNT), OPR_SUCCESS);
  Notifications();
  // A format of a volume with open files leaves it mounted.
  files_open = true;
  Calls().clear();
  EXPECT_EQ(RunOp(r, OP_MOUNT, opf::OPF_FORMAT), OPR_FAILURE);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(layer->calls["Unmount"], 0);
  EXPECT_TRUE(r->volume_mounted);
  // So does an unmount, which ends with 0 and a notice.
  EXPECT_EQ(RunOp(r, OP_UNMOUNT, opf::OPF_EJECT), OPR_SUCCESS);
  EXPECT_EQ(layer->calls["Unmount"], 0);
  bool in_use = false;
  for (auto& n : Notifications()) in_use |= n.first == VOLUMEINUSE;
  EXPECT_TRUE(in_use);
  // A volume the file system cannot open for the unmount is in use as well.
  static int volume_opens, volume_closes;
  static bool volume_free;
  volume_opens = volume_closes = 0;
  volume_free = false;
  Host().bindings.OpenVolumeForUnmount = [](DriveRecord*) {
    ++volume_opens;
    return volume_free;
  };
  Host().bindings.CloseVolumeForUnmount = [](DriveRecord*) { ++volume_closes; };
  files_open = false;
  EXPECT_EQ(RunOp(r, OP_UNMOUNT, opf::OPF_EJECT), OPR_SUCCESS);
  EXPECT_EQ(volume_opens, 1);
  EXPECT_EQ(layer->calls["Unmount"], 0);
  in_use = false;
  for (auto& n : Notifications()) in_use |= n.first == VOLUMEINUSE;
  EXPECT_TRUE(in_use);
  EXPECT_EQ(volume_closes, 0);
  volume_free = true;
  // With eject requests on and a recognised medium, the unmount only asks the user...
  files_open = false;
  eject_request = 1;
  layer->status2 |= status2::RECOGNIZED;
  EXPECT_EQ(RunOp(r, OP_UNMOUNT), OPR_SUCCESS);
  EXPECT_EQ(layer->calls["Unmount"], 0);
  bool asked = false;
  for (auto& n : Notifications()) asked |= n.first == EJECTREQUEST;
  EXPECT_TRUE(asked);
  // ...unless the unmount says it must not (a removal).
  uint32_t instance = r->media_instance;
  EXPECT_EQ(RunOp(r, OP_UNMOUNT, opf::OPF_NOEJECTREQUEST), OPR_SUCCESS);
  EXPECT_EQ(layer->calls["Unmount"], 1);
  EXPECT_FALSE(r->volume_mounted);
  EXPECT_EQ(r->media_instance, instance + 1);
  // The handle the unmount kept is closed once the volume is gone.
  EXPECT_EQ(volume_closes, 1);
  g_layer = nullptr;
}

// While an operation runs, the host looks at the operation watchers again from time to time: a
// client that registered with the status it just read hears of the time that has passed
// without waiting for the operation's end.
TEST_F(Worker, OperationWatchersAreCheckedWhileTheOperationRuns) {
  DriveRecord* r = EnabledDrive('E');
  static std::atomic<bool> release;
  release = false;
  r->ops.Flush = [](DriveHandle) {
    while (!release) rt::Sleep(100);
    return true;
  };
  uint32_t op = QueueAsyncOp(r, 0, OP_FLUSH, 0, nullptr, nullptr, 0, nullptr);
  RunUntil([&] { return GetAsyncOp(op)->state == OPSTATE_RUNNING; });
  std::array<uint8_t, kWatcherSize> reg{};
  platform::Put16(reg.data(), 4, CALLBACK_OPSTATUS);
  platform::Put32(reg.data(), 32, op);
  control::OpStatus now;
  ASSERT_TRUE(GetAsyncOpStatus(op, &now));
  now.Encode(std::span<uint8_t, control::OpStatus::kSize>(reg.data() + 64, control::OpStatus::kSize));
  uint32_t watcher = RegisterWatcher(reg);
  ASSERT_NE(watcher, 0u);
  auto fired = [&] {
    std::array<uint8_t, kWatcherSize> out{};
    return GetWatcher(watcher, out) && platform::Get16(out.data(), 6) != 0;
  };
  EXPECT_FALSE(fired());
  // Time passes (the worker and the time-out run whenever they are due).
  auto advance_until = [&](const std::function<bool()>& done) {
    delete context_;
    runtime::testing::Await([&] {
      {
        rt::SystemContext context;
        if (done()) return true;
      }
      clock_.Advance(100);
      return false;
    });
    context_ = new rt::SystemContext;
  };
  advance_until(fired);
  EXPECT_FALSE(IsAsyncOpDone(op));
  release = true;
  advance_until([&] { return IsAsyncOpDone(op); });
  EXPECT_EQ(GetAsyncOp(op)->result, OPR_SUCCESS);
  EXPECT_TRUE(ReleaseAsyncOp(op));
  EXPECT_TRUE(CancelWatcher(watcher));
}

// A formatter that cannot write its volume's changes at unmount may keep the volume: the
// unmount then fails and the volume stays mounted, until the changes are written or the user
// gives up (an eject after being told), the medium leaves, a format replaces the volume or the
// drive is disabled.
bool g_unmount_fails = false;

TEST_F(Worker, VolumeWithUnwrittenChangesStaysUntilWrittenOrGivenUp) {
  Register({{"P", {{MOUNT_DONE}, 0, true}}});
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  g_layer = layer;
  r->ops.Unmount = [](DriveHandle h, uint32_t) {
    FakeLayer::Count("Unmount");
    if (g_unmount_fails && KeepVolumeAfterFailedUnmount(h)) FakeLayer::Count("Kept");
  };
  struct Step {
    const char* what;
    int32_t type;
    uint32_t flags;
    bool present;    // the medium is in the drive
    bool fails;      // the formatter cannot write the volume's changes
    int32_t result;
    bool kept;       // the formatter kept its volume
  } steps[] = {
      {"failed unmount", OP_UNMOUNT, 0, true, true, OPR_FAILURE, true},
      {"retried unmount", OP_UNMOUNT, 0, true, true, OPR_FAILURE, true},
      {"remount of the same medium", OP_MOUNT, 0, true, true, OPR_FAILURE, true},
      {"eject after being told", OP_UNMOUNT, opf::OPF_EJECT, true, true, OPR_SUCCESS, false},
      {"first eject", OP_UNMOUNT, opf::OPF_EJECT, true, true, OPR_FAILURE, true},
      {"retry that writes", OP_UNMOUNT, 0, true, false, OPR_SUCCESS, false},
      {"medium gone", OP_UNMOUNT, opf::OPF_NOEJECTREQUEST, false, true, OPR_SUCCESS, false},
      {"format over the volume", OP_MOUNT, opf::OPF_FORMAT, true, true, OPR_SUCCESS, false},
      {"disable", OP_DISABLE, 0, true, true, OPR_SUCCESS, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    r->media_word |= status1::MEDIAPRESENT;
    if (!r->volume_mounted) {
      g_unmount_fails = false;
      ASSERT_EQ(RunOp(r, OP_MOUNT), OPR_SUCCESS);
      ASSERT_TRUE(r->volume_mounted);
    }
    if (!s.present) r->media_word &= ~static_cast<uint32_t>(status1::MEDIAPRESENT);
    g_unmount_fails = s.fails;
    layer->calls.clear();
    Calls().clear();
    uint32_t instance = r->media_instance;
    EXPECT_EQ(RunOp(r, s.type, s.flags), s.result);
    // (With the medium gone the host queues an unmount of its own as well.)
    EXPECT_GE(layer->calls["Unmount"], 1);
    EXPECT_EQ(layer->calls["Kept"], s.kept ? 1 : 0);
    if (s.kept) {
      // Nothing replaced the kept volume, and what a mount would have offered was not offered.
      EXPECT_TRUE(r->volume_mounted);
      EXPECT_EQ(r->media_instance, instance);
      EXPECT_TRUE(Calls().empty());
    } else if (s.type == OP_UNMOUNT) {
      EXPECT_FALSE(r->volume_mounted);
      EXPECT_GT(r->media_instance, instance);
    }
  }
  EXPECT_EQ(RunOp(r, OP_ENABLE), OPR_SUCCESS);
  g_unmount_fails = false;
  g_layer = nullptr;
}

TEST_F(Worker, AutomaticMountWhenAMediumArrives) {
  Register({{"P", {{MOUNT_DONE, MOUNT_NOT_MINE}, 0, true}}});
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  g_layer = layer;
  OnMediaMounted(r);
  RunUntil([&] { return r->volume_mounted && r->auto_mount_handle == 0; });
  EXPECT_EQ(Calls(), std::vector<std::string>{"P"});
  EXPECT_FALSE(r->op_status & (status3::AUTOMOUNTING | status3::MOUNTING));
  // A disabled automatic mount queues nothing until enabled again.
  DisableAutoMount(r);
  Calls().clear();
  Scripts()["P"].next = 0;
  r->auto_mount_armed = 1;
  WakeDriveThread(r);
  RunOp(r, OP_DRTDMON);
  EXPECT_TRUE(Calls().empty());
  EnableAutoMount(r);
  RunUntil([&] { return !Calls().empty() && r->auto_mount_handle == 0 && !r->auto_mount_armed; });
  EXPECT_EQ(Calls().front(), "P");
  g_layer = nullptr;
}

// A medium arrives, is mounted automatically and is taken out: the removal unmounts even with
// eject requests on, and the user hears of each change once.
TEST_F(Worker, MediumArrivalAndRemoval) {
  Host().bindings.ReadPreference = [](const char* key, uint32_t def) {
    return std::string(key) == "NotifyEjectRequest" ? 1u : def;
  };
  Register({{"P", {{MOUNT_DONE, MOUNT_NOT_MINE}, 0, true}}});
  FakeLayer* layer = nullptr;
  DriveRecord* r = EnabledDrive('E', &layer);
  g_layer = layer;
  Notifications();
  layer->status1 = status1::MEDIAPRESENT;
  layer->status2 = status2::RECOGNIZED;
  OnMediaMounted(r);
  RunUntil([&] { return r->volume_mounted && r->auto_mount_handle == 0; });
  uint32_t mounted_instance = r->media_instance;
  EXPECT_EQ(Calls(), std::vector<std::string>{"P"});
  // Removal: the unmount runs although eject requests are on.
  layer->status1 = 0;
  layer->status2 = 0;
  OnMediaGone(r);
  RunUntil([&] { return !r->volume_mounted && QueuedOps().empty(); });
  EXPECT_EQ(layer->calls["Unmount"], 1);
  EXPECT_EQ(r->media_instance, mounted_instance + 1);
  std::vector<uint32_t> codes;
  for (auto& n : Notifications()) {
    EXPECT_EQ(n.second, static_cast<uint32_t>('E'));
    codes.push_back(n.first);
  }
  // The mount's new instance is the first change since the drive was enabled again; the
  // removal's is an ordinary media change. No eject request.
  EXPECT_EQ(codes, (std::vector<uint32_t>{DRIVEREENABLED, MEDIACHANGED}));
  g_layer = nullptr;
}

}  // namespace
}  // namespace host
