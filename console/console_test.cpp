// Tests of oum against a scripted host: golden standard output and exit codes of the program's
// entry, the interpreter and scripts, the drive commands, STATUS and the direct-I/O commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/scripted_host.h"
#include "console/console.h"
#include "platform/win32/system.h"
#include "platform/win32/version_resource.h"
#include "console/pmh.h"
#include "console/status.h"
#include "host/control/api_request.h"
#include "host/control/protocol.h"
#include "platform/core/bytes.h"
#include "platform/core/fuzz_seed.h"
#include "platform/core/handles.h"
#include "platform/win32/win32.h"

namespace console {
namespace {

namespace c = host::control;
namespace f = host::control::field;
using c::ApiRequest;

// The tests fill this by position, so the order of the fields matters: {0x3, 0x0, 0x8, 2, 0x0}
// sets the three status words, then the instance, then the caps. A short form such as {0x1} sets
// status1 alone and leaves instance at 1 and the rest at 0.
struct FakeDrive {
  uint64_t status1 = 0;
  uint32_t status2 = 0;
  uint32_t status3 = 0;
  uint32_t instance = 1;
  uint32_t caps = 0;
};

// A drive with a writable medium: ENABLED, MEDIAPRESENT, PHYSMOUNTED, PHYSWRITABLE and
// WRITABLE_DRIVE.
constexpr uint64_t kReady = 0x1 | 0x2 | 0x4 | 0x10 | 0x2000000000;

// One entry for each start request that reaches the host, in order of arrival. The entry is made
// before start_fails is looked at, so a refused start is listed too, and an empty list proves that
// the program asked for no operation at all.
struct StartedOp {
  char drive;
  uint16_t type;
  uint16_t flags;
  std::string format_name;
  std::string label;
};

// The code is the plain return value of RunProgram. The tests see failures as 1 to 254 for an
// operation's result and as 255 where the program has no such result, which is -1 in eight bits.
struct RunResult {
  int code;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The inherited host_ answers from the fields below, and the handlers read those fields at the
// time of each request. A test therefore sets up a drive, calls Run, changes a field and calls Run
// again without registering anything anew. The interpreter starts afresh in each Run, but the
// fields and the files in dir_ keep their state until the test ends.
class ConsoleTest : public api::testing::ApiFixture {
 public:
  // May be called more than once in a test, as the loop over failures of the media header does:
  // the folder is emptied and the handlers are registered again. Fields that no SetUp assigns,
  // such as ops, freed or results, keep their values across such a call.
  void SetUp() override {
    ApiFixture::SetUp();
    // A folder of this process's own: the suites of other builds may run at the same time.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("oum_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process numbers are used again by the system, so a folder of the same name may be left from
    // a run that ended before its TearDown. Clearing it first keeps old scripts and images out of
    // this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Serve();
  }
  void TearDown() override {
    // With an error code given, remove_all reports a failed removal there and does not throw a
    // filesystem error, so the teardown of the base still runs.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    ApiFixture::TearDown();
  }

  // The answers of the fake host, from the fields of this fixture.
  void Serve() {
    // A letter that is not in the map returns before set_success. That is how the fake says there
    // is no such drive, and the list of drives in the program's messages follows from the map
    // alone.
    host_->On(c::CMD_GET_DRIVE_STATUS, [this](ApiRequest& r) {
      auto it = drives.find(static_cast<char>(r.Get16(f::kDrive)));
      if (it == drives.end()) return;
      r.Put64(f::kStatus1, it->second.status1);
      r.Put32(f::kStatus2, it->second.status2);
      r.Put32(f::kStatus3, it->second.status3);
      r.Put32(f::kMediaInstanceOut, it->second.instance);
      r.set_success(1);
    });
    // fail_caps fails only this request. The status request above still succeeds, so a command
    // gets past the choice of its drive and meets the failure later.
    host_->On(c::CMD_GET_DRIVE_CAPS, [this](ApiRequest& r) {
      auto it = drives.find(static_cast<char>(r.Get16(f::kDrive)));
      if (it == drives.end() || fail_caps) return;
      r.Put32(f::kCaps, it->second.caps);
      r.set_success(1);
    });
    host_->On(c::CMD_START_OP_EX, [this](ApiRequest& r) {
      ops.push_back({static_cast<char>(r.Get16(f::kDrive)), r.Get16(f::kOpType),
                     r.Get16(f::kOpFlags), r.GetText(f::kOpFormatName, f::kOpFormatNameWidth),
                     r.GetText(f::kOpLabel, f::kOpLabelWidth)});
      if (start_fails) return;
      // Each start begins its own count of polls and drops the abort of the operation before.
      // Without this a FLUSH after an aborted FORMAT would end at once as aborted.
      polls = 0;
      aborted = false;
      // Every operation gets the same handle, so the fake can tell how many handles were freed but
      // not which.
      r.Put32(f::kOpHandleOut, 0x10001);
      r.set_success(1);
    });
    host_->On(c::CMD_GET_OP_STATUS, [this](ApiRequest& r) {
      // The count goes up first, so the first poll of an operation is number 1 and the default
      // polls_until_done of 1 ends it there. on_poll runs before the state is worked out, so a
      // limit it changes already holds for this same poll.
      ++polls;
      if (on_poll) on_poll(polls);
      c::OpStatus s;
      bool done = aborted || polls >= polls_until_done;
      s.state = done ? c::OPSTATE_DONE : c::OPSTATE_RUNNING;
      // An abort outranks the queued result. The front of the queue is also shown while the
      // operation still runs, and 0 stands in when the queue is empty.
      s.result = aborted ? c::OPR_ABORTED : (results.empty() ? 0 : results.front());
      // A result is used up only by an operation that ends by itself. Polls of a running operation
      // leave it in place, and so does an aborted operation, whose queued result then goes to the
      // next one.
      if (done && !results.empty() && !aborted) results.erase(results.begin());
      // Not called for the poll that reports the end, so with polls_until_done at 12 the callback
      // sees polls 1 to 11.
      if (progress && !done) progress(polls, &s);
      // The status is laid down in its wire form straight into the request's own bytes, at the
      // field's offset and with a span of exactly its encoded size.
      s.Encode(std::span<uint8_t, c::OpStatus::kSize>(r.data() + f::kOpStatus, c::OpStatus::kSize));
      r.set_success(1);
    });
    host_->On(c::CMD_ABORT_OP, [this](ApiRequest& r) {
      // The abort only sets a flag here. The program learns of the end from its next status poll,
      // so it has to go on polling after it sends the abort.
      aborted = true;
      r.set_success(1);
    });
    host_->On(c::CMD_FREE_OP_HANDLE, [this](ApiRequest& r) {
      ++freed;
      r.set_success(1);
    });
    // The six switches share one answer and keep no state: a test can see that a request succeeded
    // or failed, but not which way the switch was set.
    for (uint16_t cmd : {c::CMD_DISABLE_AUTO_MOUNT, c::CMD_ENABLE_AUTO_MOUNT,
                         c::CMD_DISABLE_AUTO_FLUSH, c::CMD_ENABLE_AUTO_FLUSH,
                         c::CMD_DISABLE_AUTO_REWIND, c::CMD_ENABLE_AUTO_REWIND}) {
      host_->On(cmd, [this](ApiRequest& r) {
        if (!fail_switches) r.set_success(1);
      });
    }
    host_->On(c::CMD_GET_MEDIA_STATS, [this](ApiRequest& r) {
      stats.Encode(std::span<uint8_t, c::MediaStats::kSize>(r.data() + f::kMediaStats, c::MediaStats::kSize));
      r.set_success(1);
    });
    host_->On(c::CMD_GET_MEDIA_INFO, [this](ApiRequest& r) {
      r.PutText(f::kMediaLabel, f::kMediaLabelWidth, label);
      r.PutText(f::kMediaFormatName, f::kMediaFormatNameWidth, format_name);
      r.set_success(1);
    });
    // Stores the label in the same field that CMD_GET_MEDIA_INFO answers from, so a later request
    // sees the new name. The format name is left as it was.
    host_->On(c::CMD_SET_MEDIA_INFO, [this](ApiRequest& r) {
      label = r.GetText(f::kMediaLabel, f::kMediaLabelWidth);
      r.set_success(1);
    });
    host_->On(c::CMD_GET_FORMAT_CAPS, [this](ApiRequest& r) {
      r.Put32(f::kFormatCaps, format_caps);
      r.set_success(1);
    });
    // Only one key has a value. Other keys return without success, and the text given here is what
    // STATUS shows after the drive letter on its first line.
    host_->On(c::CMD_GET_CONFIG_STRING, [](ApiRequest& r) {
      if (r.GetText(f::kConfigStringKey, f::kConfigKeyWidth) == "DeviceDesc") {
        r.PutText(f::kConfigStringValue, f::kConfigStringWidth, "EMUL CD-RW 4000");
        r.set_success(1);
      }
    });
    host_->On(c::CMD_GET_MEDIA_METRICS, [this](ApiRequest& r) {
      metrics.Encode(std::span<uint8_t, c::MediaMetrics::kSize>(r.data() + f::kMediaMetrics, c::MediaMetrics::kSize));
      r.set_success(1);
    });
    host_->On(c::CMD_DIRECT_READ, [this](ApiRequest& r) { Transfer(r, false); });
    host_->On(c::CMD_DIRECT_WRITE, [this](ApiRequest& r) { Transfer(r, true); });
  }

  // Direct reads and writes over `medium`, frame by frame; addresses in `bad` fail.
  void Transfer(ApiRequest& r, bool write) {
    // Addresses count blocks. With blocks of 64 bytes, two blocks to a frame and an increment of
    // 2, a request for two frames at address 4 covers addresses 4 and 6, which are bytes 256 to
    // 511 of the medium.
    uint32_t address = r.Get32(f::kDirectAddress);
    uint32_t frames = r.Get32(f::kDirectFrameCount);
    size_t frame_bytes = size_t{metrics.block_size} * metrics.frame_blocks;
    // The request carries the buffer as a 32-bit address, which is turned into a pointer for the
    // full length of all the frames asked for. Where that gives null the request ends without
    // success.
    auto* buf = static_cast<uint8_t*>(
        platform::Addresses().Resolve(r.Get32(f::kDirectBuffer), 0, frames * frame_bytes));
    if (!buf) return;
    uint32_t moved = 0;
    for (uint32_t i = 0; i < frames; ++i) {
      uint32_t a = address + i * metrics.frame_address_increment;
      // One bad frame fails the whole request, though frames before it may already have been
      // copied. No count of blocks is given in that case. The match is on the address at which a
      // frame starts, so a bad address in the middle of a frame has no effect.
      if (bad.count(a)) return;
      size_t at = size_t{a} * metrics.block_size;
      // Running past the end is not a failure: the request succeeds with the blocks moved so far,
      // which may be 0. The caller has to compare the count with what it asked for.
      if (at >= medium.size()) break;
      // The frame that holds the medium's end moves the blocks up to that end, and the last.
      size_t bytes = std::min(frame_bytes, medium.size() - at);
      // The direction is seen from the medium: a write copies the caller's buffer to it, a read
      // fills the buffer from it.
      if (write)
        std::memcpy(medium.data() + at, buf + i * frame_bytes, bytes);
      else
        std::memcpy(buf + i * frame_bytes, medium.data() + at, bytes);
      // Counts whole blocks. For a medium of 7 blocks of 64 bytes, the frame at address 6 starts
      // at byte 384 of 448, so 64 of its 128 bytes are copied and the count goes up by 1 instead
      // of 2.
      moved += static_cast<uint32_t>(bytes / metrics.block_size);
      if (bytes < frame_bytes) break;
    }
    // Replaces only the reported count; the bytes have been copied by now as usual. 0 is a real
    // override, which is why "off" is a negative number.
    if (blocks_override >= 0) moved = static_cast<uint32_t>(blocks_override);
    r.Put32(f::kDirectBlocksMoved, moved);
    r.set_success(1);
  }

  // Runs the whole program once, as a process would: words in, exit code and both outputs back.
  // ResetInterpreter drops what the run before left, such as variables. The terminal setting is
  // not touched here, so a test that calls SetTerminal must do so before Run and take it back
  // afterwards.
  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    // Input typed in a test also becomes a starting sample for the fuzz target of that name.
    // Script does the same with its text.
    if (!input.empty()) platform::testing::SaveFuzzSeed("console_script_fuzz", input);
    std::ostringstream out, err;
    std::istringstream in(input);
    ResetInterpreter();
    SetStreams(&out, &in, &err);
    // The program's name has to go in before the pointers are taken below, since an insert may
    // move the strings.
    args.insert(args.begin(), "oum");
    std::vector<char*> argv;
    // RunProgram takes writable words, so the pointers lead into the strings of args. These must
    // stay alive and unchanged until the call returns.
    for (auto& a : args) argv.push_back(a.data());
    // Closes the array with a null as the arguments of main are closed. It is not counted: the
    // count passed on is the size of args.
    argv.push_back(nullptr);
    int code = RunProgram(static_cast<int>(args.size()), argv.data());
    // The three streams are locals of this function, so the interpreter has to let go of them
    // before they end. The third argument is left out and defaults to null, which puts errors back
    // as well.
    SetStreams(nullptr, nullptr);
    return {code, out.str(), err.str()};
  }

  // Writes the script into the test's own folder and returns the full path for CALL. An equal name
  // replaces the earlier script.
  std::string Script(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before a run opens the file.
    std::ofstream(path) << text;
    platform::testing::SaveFuzzSeed("console_script_fuzz", text);
    return path;
  }

  // Keyed by capital letters. A drive typed as "x:" still finds 'X' here, because the program
  // sends the letter as a capital.
  std::map<char, FakeDrive> drives;
  std::vector<StartedOp> ops;
  std::vector<int16_t> results;  // the results of the next operations, in order (else 0)
  int polls_until_done = 1;
  int polls = 0;
  // Adds up over all runs of a test and is not set back by a start, so it can be compared with the
  // number of operations started.
  int freed = 0;
  bool aborted = false;
  bool start_fails = false;
  bool fail_caps = false;
  bool fail_switches = false;
  // Runs inside the host's answer to a status poll, which lets a test act at an exact moment of a
  // running operation.
  std::function<void(int)> on_poll;
  std::function<void(int, c::OpStatus*)> progress;  // fills the status of the n-th poll
  c::MediaStats stats;
  // Used twice: the host hands these numbers to the program, and Transfer measures its frames with
  // them. Transfer divides by block_size, so a test must set that before any direct read or write
  // of a medium that has bytes.
  c::MediaMetrics metrics;
  std::string label, format_name;
  uint32_t format_caps = 0;
  // Its length is where the medium really ends for Transfer, while the program is told
  // metrics.data_end_address. A test that shortens the medium changes both, such as 7 and 7 * 64
  // bytes.
  std::vector<uint8_t> medium;
  std::set<uint32_t> bad;
  int blocks_override = -1;
  std::filesystem::path dir_;
};

// ---- Program entry ---------------------------------------------------------------------

TEST_F(ConsoleTest, ProgramEntrySwitchesAndBanner) {
  const std::string banner =
      "Vantorix Quillon Command Line Utility\nfor the Quillon packet-writing file system\n";
  const std::string syntax =
      "syntax\n  OUM [<switches>] [<command> [<args>]]\nvalid option switches are\r\n    /? or "
      "/h   show this help information\n    /q         don't display program banner\nto view "
      "list of valid commands type\n  OUM HELP\n";
  // Usage and the list of commands follow the syntax text (and the pointer to it); errors go
  // to standard error with their cause under them, and every failure exits non-zero.
  const std::string commands = "commands (OUM HELP <command> shows one in full):\n"
                               "  CLOSESESSION      Closes open session on media to enhance interchange.\n";
  const std::string exit_codes = "exit code: 0 on success, 1 to 12 the result of a failed operation";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // what standard output begins with
    std::string err;
    int code;
  };
  const Case cases[] = {
      {{}, banner + "run \"OUM /?\" to see syntax\n" + commands, "", 0},
      {{"/q"}, "run \"OUM /?\" to see syntax\n" + commands, "", 0},
      {{"/x", "STATUS"}, banner,
       "ERROR: invalid command line switch encountered\n  /x is not a switch of OUM: /?, /h, --help "
       "and /q are\n",
       255},
      {{"/q", "/?", "STATUS"}, syntax + exit_codes, "", 0},
      {{"-Q", "-h"}, syntax + exit_codes, "", 0},
      {{"/q", "--help"}, syntax + exit_codes, "", 0},
      {{"/q", "NOSUCH"}, "", "invalid command\n  \"NOSUCH\" is not a command; type OUM HELP to list them\n", 255},
      {{"/q", "echo", "a", "b"}, "a b\n", "", 0},
  };
  for (const Case& k : cases) {
    RunResult r = Run(k.args);
    // Standard output is compared only as far as the expected text goes, because the list of
    // commands after it is long. An empty expectation therefore accepts whatever was printed,
    // while the error text below must match in full.
    EXPECT_EQ(r.out.substr(0, k.out.size()), k.out) << k.args.size();
    EXPECT_EQ(r.err, k.err) << k.args.size();
    EXPECT_EQ(r.code, k.code);
  }
  EXPECT_TRUE(ops.empty());  // STATUS never ran
  RunResult r = Run({"/q", "--help"});
  // HELP hides CALL although it can be run: other tests here start their scripts with it.
  EXPECT_EQ(r.out.find("CALL"), std::string::npos);  // the built-in commands stay hidden
  EXPECT_NE(r.out.find("\n  VERSION           Display version information.\n"), std::string::npos);
}

// ---- Drive choice, results and the operation runner ------------------------------------

TEST_F(ConsoleTest, DriveChoice) {
  struct Case {
    std::map<char, FakeDrive> drives;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
    char used;  // 0: nothing started
  };
  // Bit 0x1 of the first status word marks a drive as enabled; the two samples differ in nothing
  // else.
  FakeDrive on{0x1};
  FakeDrive off{0x0};
  const std::string bad_args = "ERROR: invalid arguments specified\n";
  // The rows cover the choice step by step. A single drive is taken even when it is disabled. Of
  // several, the only enabled one is taken, and none or two enabled ones call for a letter. A
  // letter given must belong to a known drive, and of two drive words the last one counts, so "E:
  // x:" ejects X.
  const Case cases[] = {
      {{}, {"/q", "EJECT"}, "", "ERROR: no supported drive found\n", 255, 0},
      {{{'E', off}}, {"/q", "EJECT"}, "operation successful\n", "", 0, 'E'},
      {{{'E', off}, {'F', on}}, {"/q", "EJECT"}, "operation successful\n", "", 0, 'F'},
      {{{'E', on}, {'F', on}}, {"/q", "EJECT"}, "",
       "ERROR: must specify drive letter\n  the machine's drives are E:, F:\n", 255, 0},
      {{{'E', off}, {'F', off}}, {"/q", "EJECT"}, "",
       "ERROR: must specify drive letter\n  the machine's drives are E:, F:\n", 255, 0},
      {{{'E', on}}, {"/q", "EJECT", "g:"}, "",
       "ERROR: specified drive letter is not a supported drive\n  the machine's drives are E:\n", 255, 0},
      {{{'E', on}, {'X', on}}, {"/q", "EJECT", "E:", "x:"}, "operation successful\n", "", 0, 'X'},
      {{{'E', on}}, {"/q", "EJECT", "E:", "extra"}, "",
       bad_args + "  EJECT takes no words but its switches and the drive: \"extra\" is one too many\n"
                  "  OUM HELP EJECT shows its syntax\n",
       255, 0},
      {{{'E', on}}, {"/q", "EJECT", "/F"}, "",
       bad_args + "  /F is not a switch of EJECT\n  OUM HELP EJECT shows its syntax\n", 255, 0},
      {{{'E', on}}, {"/q", "STATUS", "XX:"}, "",
       bad_args + "  \"XX:\" is not a drive: a drive is one letter and a colon, such as X:\n"
                  "  OUM HELP STATUS shows its syntax\n",
       255, 0},
  };
  for (const Case& k : cases) {
    drives = k.drives;
    ops.clear();
    RunResult r = Run(k.args);
    EXPECT_EQ(r.out, k.out) << k.args.back();
    EXPECT_EQ(r.err, k.err) << k.args.back();
    EXPECT_EQ(r.code, k.code) << k.args.back();
    if (k.used) {
      // An assertion that ends the test, since ops[0] would be read from an empty vector if
      // nothing had started.
      ASSERT_EQ(ops.size(), 1u);
      EXPECT_EQ(ops[0].drive, k.used);
      EXPECT_EQ(ops[0].type, c::OP_UNMOUNT);
      EXPECT_EQ(ops[0].flags, c::opf::OPF_EJECT);
    } else {
      EXPECT_TRUE(ops.empty());
    }
  }
}

TEST_F(ConsoleTest, ResultTextsAndExitCodes) {
  drives = {{'E', {kReady}}};
  struct Case {
    int16_t result;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {0, "operation successful", 0},     {1, "ERROR: general failure", 1},
      {7, "ERROR: write protected", 7},   {8, "ERROR: aborted", 8},
      {12, "ERROR: name too long", 12},   {13, "ENUM_????", 13},
      {-2, "ENUM_????", 254},
  };
  for (const Case& k : cases) {
    // One result for the one operation that FLUSH starts. It is used up when that operation ends,
    // so no row hands a result on to the next.
    results = {k.result};
    RunResult r = Run({"/q", "FLUSH"});
    // Success on standard output, every failure on standard error.
    EXPECT_EQ(k.result == 0 ? r.out : r.err, k.text + "\n");
    EXPECT_EQ(k.result == 0 ? r.err : r.out, "");
    EXPECT_EQ(r.code, k.code);
  }
  // Here no operation exists that could give a result, so the exit code is the general 255 and the
  // message speaks of the drivers.
  start_fails = true;
  RunResult r = Run({"/q", "FLUSH"});
  EXPECT_EQ(r.err, "ERROR: drivers not responding\n");
  EXPECT_EQ(r.code, 255);
}

// Progress written to a file or pipe is a line at every tenth reached (percentages from the
// time gone and the time left, or from the units done); on a terminal one line is redrawn in
// place and erased before the result; /q shows none. The handle is freed in every case.
TEST_F(ConsoleTest, ProgressLinesInAPipeAndOnATerminal) {
  drives = {{'E', {kReady}}};
  // Polls 1 to 11 report a running operation. At poll n, n - 1 seconds are gone and 11 - n are
  // left, so poll 2 gives 1 of 10 seconds: "10%, 0:09 left". Poll 1 at 0 of 10 and poll 11 at 10
  // of 10 add no line.
  polls_until_done = 12;
  progress = [](int n, c::OpStatus* s) {  // poll n of 10 seconds in all
    s->elapsed_seconds = static_cast<uint32_t>(n - 1);
    s->progress[0] = static_cast<uint32_t>(11 - n);  // seconds left
  };
  RunResult r = Run({"/q", "FLUSH"});
  EXPECT_EQ(r.out, "operation successful\n");
  r = Run({"FLUSH"});
  const std::string banner =
      "Vantorix Quillon Command Line Utility\nfor the Quillon packet-writing file system\n";
  EXPECT_EQ(r.out, banner +
                       "10%, 0:09 left\n20%, 0:08 left\n30%, 0:07 left\n40%, 0:06 left\n"
                       "50%, 0:05 left\n60%, 0:04 left\n70%, 0:03 left\n80%, 0:02 left\n"
                       "90%, 0:01 left\noperation successful\n");
  // Units done of units in total count before the times.
  progress = [](int n, c::OpStatus* s) {
    s->progress[5] = static_cast<uint32_t>(n * 25);  // units done
    s->progress[6] = 100;                            // units in total
  };
  // Polls 1 to 4 report 25, 50, 75 and 100 units of 100 and poll 5 ends the operation. A step that
  // passes several tenths at once gives a single line with the true percentage, not one line for
  // each tenth.
  polls_until_done = 5;
  r = Run({"FLUSH"});
  EXPECT_EQ(r.out, banner + "25%\n50%\n75%\n100%\noperation successful\n");
  // The setting belongs to the process and not to a run, so it is switched off right after the run
  // to keep later tests on line output.
  SetTerminal(true);
  r = Run({"FLUSH"});
  SetTerminal(false);
  ASSERT_EQ(r.out.rfind(banner + "\r- 25%", 0), 0u) << r.out;
  // The first line break after the banner has to be the last character of the output: a progress
  // line that ended in a break would be found earlier.
  EXPECT_EQ(r.out.find('\n', banner.size()), r.out.size() - 1) << r.out;  // one line, redrawn
  EXPECT_NE(r.out.find("      \roperation successful\n"), std::string::npos) << r.out;
  // Four runs with one operation each, and each of them gave its handle back.
  EXPECT_EQ(freed, 4);
}

TEST_F(ConsoleTest, OperationCommandsSendTheirTypesAndFlags) {
  drives = {{'E', {kReady}}};
  using namespace c::opf;
  // The pairs are the type and flags of each operation in the order of starting; RESET and FIXTAPE
  // start two. The two texts default to empty, so a row that leaves them out also checks that no
  // format name and no label were sent.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<uint16_t, uint16_t>> sent;
    std::string format_name = "";
    std::string label = "";
  };
  const Case cases[] = {
      {{"CLOSESESSION"}, {{c::OP_UNMOUNT, OPF_CLOSESESSION}}},
      {{"closesession", "/f"}, {{c::OP_UNMOUNT, OPF_CLOSESESSION | OPF_FINALIZE}}},
      {{"DISABLE"}, {{c::OP_DISABLE, 0}}},
      {{"ENABLE"}, {{c::OP_ENABLE, 0}}},
      {{"ENABLEWRITES"}, {{c::OP_ENABLEWRITES, 0}}},
      {{"FLUSH"}, {{c::OP_FLUSH, 0}}},
      {{"PREPAREFORWRITES"}, {{c::OP_PREPAREFORWRITES, 0}}},
      {{"RETENSION"}, {{c::OP_RETENSION, 0}}},
      {{"REWIND"}, {{c::OP_REWIND, 0}}},
      {{"UNMOUNT"}, {{c::OP_UNMOUNT, 0}}},
      {{"RESET"}, {{c::OP_SHUTDOWN, 0}, {c::OP_REENABLE, 0}}},
      {{"FIXTAPE"}, {{c::OP_UNMOUNT, 0}, {c::OP_FIXTAPE, 0}}},
      {{"FIXTAPE", "/U"}, {{c::OP_UNMOUNT, 0}, {c::OP_FIXTAPE, OPF_TWOPARTITIONS}}},
      {{"MOUNT", "/R", "UDF"}, {{c::OP_MOUNT, OPF_NOFILTERS}}, "UDF"},
      {{"FORMAT", "/A", "/C"}, {{c::OP_MOUNT, 0x819}}},
      {{"FORMAT", "/B"}, {{c::OP_MOUNT, 0x1003}}},
      {{"FORMAT", "/D", "/F", "/H", "/L", "/P", "/S", "/X"}, {{c::OP_MOUNT, 0x47F}}},
      {{"FORMAT", "/F", "E:", "UDF", "My Label"}, {{c::OP_MOUNT, OPF_FORMAT | OPF_FULL}}, "UDF",
       "My Label"},
  };
  for (const Case& k : cases) {
    ops.clear();
    std::vector<std::string> args = k.args;
    args.insert(args.begin(), "/q");
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 0) << k.args[0];
    ASSERT_EQ(ops.size(), k.sent.size()) << k.args[0];
    for (size_t i = 0; i < ops.size(); ++i) {
      EXPECT_EQ(ops[i].type, k.sent[i].first) << k.args[0];
      EXPECT_EQ(ops[i].flags, k.sent[i].second) << k.args[0];
    }
    // The texts are checked on the last operation alone. For MOUNT and FORMAT the first word that
    // is neither a switch nor a drive is the format name and the second the label; "My Label" is a
    // single argument here, blank included.
    EXPECT_EQ(ops.back().format_name, k.format_name) << k.args[0];
    EXPECT_EQ(ops.back().label, k.label) << k.args[0];
  }
  // Three positional words fail the parse; nothing starts.
  ops.clear();
  RunResult r = Run({"/q", "FORMAT", "E:", "UDF", "My", "Label"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ERROR: invalid arguments specified\n  \"Label\" is one word too many for FORMAT (a "
            "text with blanks goes in double quotes)\n  OUM HELP FORMAT shows its syntax\n");
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(ops.empty());
  // RESET ends with the result of the re-enable.
  results = {0, 9};
  // The queue gives one result to each operation: the shutdown takes the 0 and the re-enable takes
  // the 9, which becomes the exit code.
  EXPECT_EQ(Run({"/q", "RESET"}).code, 9);
}

TEST_F(ConsoleTest, SimpleCallsAndTheirFailures) {
  drives = {{'E', {kReady}}};
  // GETFORMATCAPS prints this number and its three names. The ERASE row needs it as well: with
  // caps of 0 the same command is refused further down.
  format_caps = 0x805;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  };
  // The rows build on each other through the fixture. LABEL stores the name that is checked after
  // the loop, and ERASE must be the last row that starts an operation, because the checks look at
  // ops.back().
  const Case ok[] = {
      {{"/q", "DISABLEAUTOMOUNT"}, "", "", 0},
      {{"/q", "ENABLEAUTOFLUSH", "E:"}, "", "", 0},
      {{"/q", "GETFORMATCAPS", "E:", "UDF"},
       "  ---- FormatCaps = 0x805\nFORMATTABLE HARDCOMP SESSIONCLOSEABLE \n", "", 0},
      {{"/q", "LABEL", "E:"}, "",
       "ERROR: invalid arguments specified\n  LABEL needs the new label (in double quotes when it "
       "has blanks)\n",
       255},
      {{"/q", "LABEL", "E:", "NEWNAME"}, "", "", 0},
      {{"/q", "ERASE"}, "operation successful\n", "", 0},
      // The test process has no command processor beside the library.
      {{"/q", "COMMAND", "FORMAT", "E:"}, "", "ERROR: cannot load OUM command processor\n", 255},
  };
  for (const Case& k : ok) {
    RunResult r = Run(k.args);
    EXPECT_EQ(r.out, k.out) << k.args[1];
    EXPECT_EQ(r.err, k.err) << k.args[1];
    EXPECT_EQ(r.code, k.code) << k.args[1];
  }
  EXPECT_EQ(label, "NEWNAME");
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back().type, c::OP_MOUNT);  // ERASE formats with the medium's own settings
  EXPECT_EQ(ops.back().flags, c::opf::OPF_FORMAT);
  format_caps = 0;
  RunResult erase = Run({"/q", "ERASE"});
  EXPECT_EQ(erase.err,
            "ERROR: unable to erase media\n  the disc holds no volume this system knows: FORMAT "
            "lays one\n");
  EXPECT_EQ(erase.code, 255);
  // A failed switch reaches the exit code.
  fail_switches = true;
  // The switch commands print nothing when they work, so the error text and the exit code are the
  // only signs of a failure.
  RunResult r = Run({"/q", "DISABLEAUTOMOUNT"});
  EXPECT_EQ(r.err, "ERROR: drivers not responding\n");
  EXPECT_EQ(r.code, 255);
}

// A failed command says why on the line under its error, where the drive's status tells it.
TEST_F(ConsoleTest, FailedCommandsSayWhy) {
  constexpr uint64_t kCd = 0x20000000000, kWriteOnceMedium = 0x100000000000,
                     kRewritable = 0x200000000000, kSequential = 0x100, kDefectMapping = 0x8000000000;
  constexpr uint64_t kDriveWrites = 0x2000000000, kWritableMedium = 0x10;
  struct Case {
    const char* what;
    uint64_t status1;
    std::vector<std::string> args;
    int16_t result;
    std::string cause;  // "" when none
  };
  // The cause follows from the result, the command's switches and the drive's status together. The
  // same blank disc gives a hint after a quick format and none after a full one. Results 8 and 4
  // get no hint even with a drive that does not write, while result 7 from such a drive does.
  const Case cases[] = {
      {"blank CD-RW, quick format", kReady | kCd | kRewritable | kSequential, {"FORMAT", "E:", "UDF"}, 1,
       "a blank CD-RW is written in sequence until it has a full format: FORMAT /F first"},
      {"blank CD-RW, full format fails otherwise", kReady | kCd | kRewritable | kSequential,
       {"FORMAT", "/F", "E:", "UDF"}, 1, ""},
      {"CD-R, full format", kReady | kCd | kWriteOnceMedium | kSequential, {"FORMAT", "/F", "E:"}, 1,
       "a write-once disc takes no full format (/F): FORMAT without /F lays a volume on it"},
      {"finalized CD-R", (kReady & ~kWritableMedium) | kCd | kWriteOnceMedium, {"FORMAT", "E:"}, 1,
       "the disc is finalized: nothing more can be written on it"},
      {"finalized CD-R, close", (kReady & ~kWritableMedium) | kCd | kWriteOnceMedium, {"CLOSESESSION", "E:"}, 3,
       "the disc is finalized: nothing more can be written on it"},
      {"CD-MRW", kReady | kCd | kRewritable | kDefectMapping, {"FORMAT", "/F", "E:"}, 1,
       "Mount Rainier discs (CD-MRW, DVD+MRW) are not formatted from oum"},
      {"a drive that does not write", kReady & ~kDriveWrites, {"FLUSH"}, 7,
       "the drive does not write discs: it reports no recording"},
      {"no disc", 0x1, {"FLUSH"}, 1, "there is no disc in the drive (quillon-machine insert puts one in)"},
      {"aborted", kReady & ~kDriveWrites, {"FORMAT", "E:"}, 8, ""},
      {"full medium", kReady & ~kDriveWrites, {"FLUSH"}, 4, ""},
  };
  for (const Case& k : cases) {
    drives = {{'E', {k.status1}}};
    results = {k.result};
    std::vector<std::string> args = k.args;
    args.insert(args.begin(), "/q");
    RunResult r = Run(args);
    EXPECT_EQ(r.code, k.result) << k.what;
    // The first line is the error itself, which other tests cover, so only the text after it is
    // compared. If there were no line break, npos + 1 would be 0 and the whole text would be
    // compared.
    const size_t end = r.err.find('\n');
    EXPECT_EQ(r.err.substr(end + 1), k.cause.empty() ? "" : "  " + k.cause + "\n") << k.what;
  }
  // Only one drive at a time carries a mounted volume.
  drives = {{'E', {kReady}}, {'F', {kReady, 0x8000}}};
  results = {1};
  // E: has to be named, since two enabled drives leave the program no choice of its own. The
  // message then points at the other drive, F:.
  RunResult r = Run({"/q", "FORMAT", "E:"});
  EXPECT_EQ(r.err,
            "ERROR: general failure\n  drive F: carries a mounted volume and one drive at a time does: "
            "UNMOUNT it first\n");
}

// ---- STATUS ----------------------------------------------------------------------------

TEST_F(ConsoleTest, StatusReport) {
  // The five values are distinct so that each can be told apart in the report: the first word adds
  // up to 0x100000207, the second to 0x2021, and then come 0x0, instance 7 and caps 0x3.
  drives = {{'E', {0x100000006 | 0x1 | 0x200, 0x2000 | 0x20 | 0x1, 0x0, 7, 0x3}}};
  format_name = "UDF";
  label = "BACKUP";
  // Two lines of the report are worked out from these. Logical is capacity less remaining,
  // 5,000,000,000 - 4,999,750,000 = 250,000 bytes, and CompRatio divides that by the 99,999 bytes
  // used, which gives 2.50.
  stats = {5000000000ull, 4999750000ull, 99999, 0, 2048, 4096};
  metrics.block_size = 2048;
  metrics.frame_blocks = 16;
  metrics.frame_address_increment = 16;
  metrics.data_end_address = 0x1000;
  metrics.first_data_address = 0x10;
  RunResult r = Run({"/q", "STATUS"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "E:  EMUL CD-RW 4000\n"
            "UDF  \"BACKUP\"\n"
            "  ---- Caps = 0x3\n"
            "TAPE SLOWSEEKS REMOVEABLEMEDIA \n"
            "  ---- MediaInstance = 7\n"
            "  ---- Status1 = 0x100000207\n"
            "ENABLED MEDIAPRESENT PHYSMOUNTED \nFIXEDCAPACITY FORMATINITIALIZING \n"
            "  ---- Status2 = 0x2021\n"
            "RECOGNIZED LABELVALID DIRECTIO \n"
            "  ---- Status3 = 0x0\n"
            "  ---- MediaStats\n"
            "Capacity  = 4,882,812 KB\n"
            "Remaining = 4,882,568 KB\n"
            "Logical   = 250,000 bytes\n"
            "Used      = 99,999 bytes\n"
            "CompRatio = 2.50:1\n"
            "Header    = 0 bytes\n"
            "Filler    = 2,048 bytes\n"
            "Directory = 4,096 bytes\n"
            "  ---- MediaMetrics\n"
            "BlockSize             = 2048\n"
            "FrameBlocks           = 16\n"
            "FrameAddressIncrement = 16\n"
            "FirstDataAddress      = 0x10\n"
            "DataEndAddress        = 0x1000\n");
}

TEST_F(ConsoleTest, StatusWithoutRecognisedMediumAndFailure) {
  // With the second status word at 0 the report leaves out the format and label line, the
  // statistics and the metrics, and the rest still counts as success.
  drives = {{'E', {0x3, 0x0, 0x8, 2, 0x0}}};
  RunResult r = Run({"/q", "STATUS", "E:"});
  EXPECT_EQ(r.out,
            "E:  EMUL CD-RW 4000\n  ---- Caps = 0x0\n  ---- MediaInstance = 2\n"
            "  ---- Status1 = 0x3\nENABLED MEDIAPRESENT \n  ---- Status2 = 0x0\n"
            "  ---- Status3 = 0x8\nMOUNTING \n");
  EXPECT_EQ(r.code, 0);
  // The report ends with nothing on standard output, not even the drive's first line, so the caps
  // must be asked for before anything is printed.
  fail_caps = true;
  r = Run({"/q", "STATUS", "E:"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "drivers not responding\n");
  EXPECT_EQ(r.code, 255);
}

// ---- Interpreter and scripts -----------------------------------------------------------

TEST_F(ConsoleTest, CommandModeLines) {
  struct Case {
    std::string input;
    // Each ":" is the prompt, written before a line is read, and the last one stands before the
    // end of the input. A line changed by expansion is shown again after "=>" before it runs. So
    // ECHO %a% with a as "x y" gives the prompt, "=>ECHO x y" and then "x y".
    std::string out;
    std::string err = "";  // a failed line exits with 255 unless a later command succeeds
  };
  // An expanded value is itself expanded again. SET q = %%q%% stores the text %q%, so the next use
  // of %q% brings itself back until the line limit stops it with an error. A name without its
  // closing percent sign is still replaced, and an unset one becomes empty.
  const Case cases[] = {
      // SET needs "=" as a word of its own; quotes keep a value with blanks together.
      {"SET a = x y\nSET a = \"x y\"\nSET\n", ":::\nPROMPT=:\nERRORLEVEL=-1\nA=x y\n\n:",
       "invalid format for SET command\n"},
      {"SET a = \"x y\"\nECHO %a%\nECHO %a\nECHO 100%%\nECHO [%1]\n",
       "::=>ECHO x y\nx y\n:=>ECHO x y\nx y\n:=>ECHO 100%\n100%\n:=>ECHO []\n[]\n:"},
      {"ECHO a\"b c\"d \"\"\n", ":ab cd \"\n:"},
      {"IF abc == ABC ECHO yes\nIF a != b\nIF a = b ECHO no\n", ":yes\n:::",
       "invalid format for IF command\n"},
      {"GOTO x\nGOTO\nECHO after\n", ":::after\n:", "invalid format for GOTO command\n"},
      {"SET p = %p%\nECHO %p%\n", ":=>SET p = \n:=>ECHO \n\n:"},
      {"SET q = %%q%%\nSET q = %q%\n", ":=>SET q = %q%\n::",
       "command line too long after expanding arguments\n"},
      {"; comment\n:label\nEXIT\nECHO never\n", ":::"},
      {"HELP GOTO\n",
       ":GOTO <label>\n   Jumps to point of execution in script file.  Next line executed will\n   be "
       "the line after the line of the specified label.  A label is a ':'\n   character followed "
       "by a text name of one or more alphanumeric\n   characters.\n:"},
      {"HELP nosuch\n", "::"},
      {"NOSUCH\n", "::", "invalid command\n  \"NOSUCH\" is not a command; type OUM HELP to list them\n"},
  };
  for (const Case& k : cases) {
    // CALL without a file name takes its lines from the input stream, so the rows act as if they
    // were typed.
    RunResult r = Run({"/q", "CALL"}, k.input);
    EXPECT_EQ(r.out, k.out) << k.input;
    EXPECT_EQ(r.err, k.err) << k.input;
    EXPECT_EQ(r.code, k.err.empty() ? 0 : 255) << k.input;
  }
}

TEST_F(ConsoleTest, HelpListsVisibleCommandsOnly) {
  RunResult r = Run({"/q", "HELP"});
  EXPECT_EQ(r.out.find("CALL"), std::string::npos);
  EXPECT_EQ(r.out.find("FIXTAPE"), std::string::npos);
  // A search backwards that may start only at position 0 succeeds just when the output begins with
  // this text.
  EXPECT_EQ(r.out.rfind("CLOSESESSION    Closes open session", 0), 0u);
  const std::string last = "UNMOUNT    Unmount currently mounted media.\nVERSION    Display version information.\n";
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

TEST_F(ConsoleTest, ScriptsWithCallLabelsAndParameters) {
  // Written first because the outer script contains its path. The path goes into the CALL line
  // without quotes, so it must hold no blanks, which would split it into several words.
  std::string inner = Script("inner.oum", "@ECHO inner %0 %1 %2\n@GOTO done\n");
  std::string outer = Script("outer.oum",
                             "@SET v = 5\n"
                             "@CALL " + inner + " one \"two words\"\n"
                             "@ECHO not reached\n"
                             ":DONE\n"
                             "@ECHO outer found done %v%\n"
                             "@IF %v% == 5 EXIT\n"
                             "@ECHO not reached either\n");
  RunResult r = Run({"/q", "CALL", outer});
  // A leading "@" hides the prompt and the raw line, but a line changed by expansion is still
  // shown after "=>". %0 is the path of the script. The inner script has no label DONE, so it ends
  // with an error, and the search goes on in the outer one after its CALL: the ECHO in between
  // never runs.
  EXPECT_EQ(r.out, "=>ECHO inner " + inner + " one two words\ninner " + inner +
                       " one two words\n"
                       "=>ECHO outer found done 5\nouter found done 5\n"
                       "=>IF 5 == 5 EXIT\n");
  EXPECT_EQ(r.err, "unable to locate lable DONE\n");
  // Echoed lines show the prompt and the raw line; a label is found by a prefix of it.
  std::string echo = Script("echo.oum", "GOTO en\nECHO skipped\n:END here\nECHO %1\n");
  r = Run({"/q", "CALL", echo, "p1"});
  // The skipped ECHO leaves no trace, not even a prompt, and neither does the label line itself.
  EXPECT_EQ(r.out, ":GOTO en\n:ECHO %1\n=>ECHO p1\np1\n");
  r = Run({"/q", "CALL", (dir_ / "missing.oum").string()});
  EXPECT_EQ(r.err, "unable to open script\n  " + (dir_ / "missing.oum").string() +
                       ": No such file or directory\n");
  EXPECT_EQ(r.code, 255);
  // No outer script can supply the label here, so the remaining lines are skipped and the failure
  // becomes the exit code.
  std::string missing = Script("miss.oum", "@GOTO nowhere\n@ECHO skipped\n");
  r = Run({"/q", "CALL", missing});
  EXPECT_EQ(r.err, "unable to locate lable NOWHERE\n");
  EXPECT_EQ(r.code, 255);
}

TEST_F(ConsoleTest, FailuresReachTheExitCodeFromScripts) {
  drives = {{'E', {kReady}}};
  results = {6};
  std::string s = Script("fail.oum", "@FLUSH\n");
  RunResult r = Run({"/q", "CALL", s});
  EXPECT_EQ(r.err, "ERROR: write failure\n");
  EXPECT_EQ(r.code, 6);
  // A full variable block still keeps the last result.
  std::string fill;
  // The values alone take 7 * 250 + 200 = 1,950 of the 2,000 bytes in the variable block, and the
  // names need room too. Each value stays at 250 characters so that its SET line fits within the
  // 299 allowed.
  for (int i = 1; i <= 7; ++i) fill += "@SET v" + std::to_string(i) + " = " + std::string(250, 'x') + "\n";
  fill += "@SET v8 = " + std::string(200, 'y') + "\n@EJECT Z:\n@ECHO %ERRORLEVEL%\n";
  r = Run({"/q", "CALL", Script("full.oum", fill)});
  EXPECT_EQ(r.err,
            "ERROR: specified drive letter is not a supported drive\n  the machine's drives are E:\n"
            "insufficient environment space\n");
  // The failed EJECT could not be stored in the block, as the second error says, yet %ERRORLEVEL%
  // reads -1 and the exit code is 255.
  EXPECT_EQ(r.out, "=>ECHO -1\n-1\n");
  EXPECT_EQ(r.code, 255);
}

TEST_F(ConsoleTest, CtrlCEndsTheOperationAndTheScriptButNotLaterCommands) {
  drives = {{'E', {kReady}}};
  // So high that the operation cannot end by itself before the key press at poll 3.
  polls_until_done = 1000000;
  bool pressed = false;
  on_poll = [this, &pressed](int n) {
    // The flag makes the press happen once. The poll count starts again with each operation, so
    // without it the FLUSH that follows would be aborted at its own third poll.
    if (n == 3 && !pressed) {
      pressed = true;
      // Takes effect for this same poll, which is still short of 5. The abort then has to reach
      // the host before poll 5, or the FORMAT would end as a success.
      polls_until_done = 5;  // later operations end quickly unless aborted
      platform::win32::GenerateConsoleCtrlEvent(platform::win32::CTRL_C_EVENT, 0);
    }
  };
  std::string inner = Script("inner.oum", "@FORMAT E:\n@ECHO inner goes on\n");
  std::string outer = Script("outer.oum", "@CALL " + inner + "\n@ECHO outer goes on\n");
  // Command mode: the script ends after the aborted FORMAT; the next typed line runs afresh.
  RunResult r = Run({"/q", "CALL"}, "CALL " + outer + "\nFLUSH\n");
  // The first prompt reads the CALL line, the abort shows "Aborting", and the second prompt reads
  // FLUSH, which succeeds. Neither ECHO appears, so both scripts ended, the outer one as well as
  // the inner.
  EXPECT_EQ(r.out, ":Aborting\n:operation successful\n:");
  EXPECT_EQ(r.err, "ERROR: aborted\n");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].type, c::OP_FLUSH);
  EXPECT_EQ(r.code, 0);
  // Run from the program's command line, the aborted result is the exit code.
  pressed = false;
  // The callback lowered the limit in the run before, so it is raised again along with clearing
  // the flag.
  polls_until_done = 1000000;
  r = Run({"/q", "CALL", outer});
  EXPECT_EQ(r.out, "Aborting\n");
  EXPECT_EQ(r.err, "ERROR: aborted\n");
  EXPECT_EQ(r.code, 8);
  // A later program run starts without the abort.
  on_poll = nullptr;
  polls_until_done = 1;
  r = Run({"/q", "FLUSH"});
  EXPECT_EQ(r.out, "operation successful\n");
}

// ---- Sector dump and images ------------------------------------------------------------

class DirectTest : public ConsoleTest {
 public:
  // Builds a disc of 8 blocks of 64 bytes, read as 4 frames of two blocks, with direct I/O already
  // attached through bit 0x2000 of the second status word. Tests that change the layout must keep
  // medium and metrics in step.
  void SetUp() override {
    ConsoleTest::SetUp();
    drives = {{'E', {kReady | 0x200, 0x2000 | 0x8000, 0, 3}}};
    metrics.block_size = 64;
    metrics.frame_blocks = 2;
    metrics.frame_address_increment = 2;
    metrics.data_end_address = 8;
    medium.resize(8 * 64);
    // The factor 7 is odd, so 256 bytes in a row are all different and a block copied to a
    // neighbour's place shows up. Byte 12 is 12 * 7 + 1 = 85, the 55 after the text in the dump.
    for (size_t i = 0; i < medium.size(); ++i) medium[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memcpy(medium.data(), "QUILLON disc", 12);
  }
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty vector,
  // which fails the comparison with a medium.
  std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(DirectTest, DumpOfOneFrame) {
  // A frame of a single block is dumped without the " Block:" heading that frames of two blocks
  // have.
  metrics.frame_blocks = 1;
  metrics.frame_address_increment = 1;
  RunResult r = Run({"/q", "DUMP", "0"});
  EXPECT_EQ(r.out,
            "  Partition:0  Address:00000000\n"
            "0000  51 55 49 4C 4C 4F 4E 20 64 69 73 63 55 5C 63 6A  QUILLON discU\\cj\n"
            "0010  71 78 7F 86 8D 94 9B A2 A9 B0 B7 BE C5 CC D3 DA  qx\x7F.............\n"
            "0020  E1 E8 EF F6 FD 04 0B 12 19 20 27 2E 35 3C 43 4A  ......... '.5<CJ\n"
            "0030  51 58 5F 66 6D 74 7B 82 89 90 97 9E A5 AC B3 BA  QX_fmt{.........\n");
  EXPECT_EQ(r.code, 0);
}

TEST_F(DirectTest, DumpFramesBlocksAndFailures) {
  // Partition and address from one word; two frames of two blocks each.
  RunResult r = Run({"/q", "DUMP", "2:0x2", "2"});
  // Two frame headings, four block headings, and four blocks of 64 bytes in rows of 16, which is
  // four rows each: 22 lines.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 4 + 4 * 4);
  EXPECT_EQ(r.out.rfind("  Partition:2  Address:00000002\n Block:0000\n0000  ", 0), 0u);
  EXPECT_NE(r.out.find("  Partition:2  Address:00000004\n Block:0000\n"), std::string::npos);
  // The offset runs on through the frame and does not start again with the block, so the second
  // block begins at 0040, which is 64.
  EXPECT_NE(r.out.find(" Block:0001\n0040  "), std::string::npos);
  // A read that succeeds with no blocks shows the frame without data and moves on.
  blocks_override = 0;
  r = Run({"/q", "DUMP", "0", "2"});
  EXPECT_EQ(r.out,
            "  Partition:0  Address:00000000\n Block:0000\nno data\n Block:0001\nno data\n"
            "  Partition:0  Address:00000002\n Block:0000\nno data\n Block:0001\nno data\n");
  blocks_override = -1;
  bad = {0};
  r = Run({"/q", "DUMP"});
  EXPECT_EQ(r.err, "ERROR: read error\n");
  EXPECT_EQ(r.code, 255);
  drives['E'].status2 = 0;
  r = Run({"/q", "DUMP"});
  EXPECT_EQ(r.err, "ERROR: direct IO not available for E:\n");
  EXPECT_EQ(r.code, 255);
}

TEST_F(DirectTest, DumpOfVariableFramesShowsMissingBlocks) {
  drives['E'].status1 |= 0x20000;
  metrics.frame_blocks = 4;
  metrics.frame_address_increment = 4;
  medium.resize(64 * 64);
  // One read covers all three frames, 12 blocks, of which 10 are reported. The first two frames
  // use 8, so the third has data for its blocks 0 and 1 and none for 2 and 3.
  blocks_override = 10;
  RunResult r = Run({"/q", "DUMP", "0", "3"});
  size_t headers = 0;
  // Moving one place on after each hit keeps the search from finding the same heading again.
  for (size_t at = 0; (at = r.out.find("Partition:", at)) != std::string::npos; ++at) ++headers;
  EXPECT_EQ(headers, 3u);
  EXPECT_NE(r.out.find("Address:00000008\n Block:0000\n0000  "), std::string::npos);
  EXPECT_NE(r.out.find(" Block:0001\n0040  "), std::string::npos);
  EXPECT_NE(r.out.find(" Block:0002\nno data\n Block:0003\nno data\n"), std::string::npos);
}

TEST_F(DirectTest, ImageCreateCopiesTheMedium) {
  std::string file = (dir_ / "disc.img").string();
  RunResult r = Run({"/q", "IMAGECREATE", file});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(ReadFile(file), medium);
  // Without /q the copy names the file (the default one without a name) and shows its progress.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The default image name is relative, so the test works inside its own folder and goes back to
  // the old directory afterwards.
  std::filesystem::current_path(dir_);
  std::filesystem::remove(dir_ / "oumimg.bin");
  r = Run({"IMAGECREATE", "E:"});
  EXPECT_NE(r.out.find("copying E: (8 blocks, 512 bytes) to \"oumimg.bin\"\n25%\n50%\n75%\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(ReadFile((dir_ / "oumimg.bin").string()), medium);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(ReadFile(file), medium);
  EXPECT_TRUE(ops.empty());  // the direct formatter was already attached
  // Without /I a bad frame ends the copy; with /I its place holds zeros, not the frame before.
  bad = {4};
  r = Run({"/q", "IMAGECREATE", "E:", file});
  EXPECT_EQ(r.err, "ERROR: read error\n  at block 4; /I writes zeros in place of what cannot be read\n");
  EXPECT_EQ(r.code, 255);
  r = Run({"/q", "IMAGECREATE", "/I", file});
  EXPECT_EQ(r.code, 0);
  std::vector<uint8_t> expect = medium;
  // The bad address 4 starts a frame of two blocks, so both are zero in the file, bytes 256 to
  // 383. The frames on either side must be unchanged.
  std::fill(expect.begin() + 4 * 64, expect.begin() + 6 * 64, 0);
  EXPECT_EQ(ReadFile(file), expect);
}

// A medium whose end lies inside its last frame copies out to a file that stops at that end, and
// that file restores the same medium.
TEST_F(DirectTest, MediumEndingInsideAFrameImagesAndRestoresExactly) {
  // The last frame starts at block 6 and holds only one block. The host then reports 1 block of 2,
  // and the copy must take that as the end of the disc and not as an error.
  metrics.data_end_address = 7;
  medium.resize(7 * 64);
  const std::vector<uint8_t> disc = medium;
  std::string file = (dir_ / "odd.img").string();
  RunResult r = Run({"/q", "IMAGECREATE", file});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(file), disc);
  // Wipes the disc, so the comparison after the restore can succeed only if the data really came
  // back from the file.
  std::fill(medium.begin(), medium.end(), 0);
  r = Run({"/q", "IMAGERESTORE", file});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_EQ(medium, disc);
  // A file larger than the medium does not fit: the write that falls short is a failure.
  medium.resize(5 * 64);
  // The image has 7 blocks. The frame at block 4 finds room for one of its two, and that short
  // count is what reveals the image as too large.
  metrics.data_end_address = 5;
  r = Run({"/q", "IMAGERESTORE", file});
  EXPECT_EQ(r.err, "ERROR: media write failed\n  the image is larger than the disc (5 blocks)\n");
  EXPECT_EQ(r.code, 255);
}

TEST_F(DirectTest, ImageCreateMountsDirectIoAndRefusesBadMetrics) {
  // Without the direct I/O bit the program mounts the "directio" format itself. The fake reports
  // that mount as a success but leaves the status as it is, so the command still finds no direct
  // I/O and gives up.
  drives['E'].status2 = 0x1;
  std::string file = (dir_ / "x.img").string();
  RunResult r = Run({"/q", "IMAGECREATE", file});
  EXPECT_EQ(r.out, "mounting\noperation successful\n");
  EXPECT_EQ(r.err, "ERROR: direct IO not available for E:\n");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].type, c::OP_MOUNT);
  EXPECT_EQ(ops[0].format_name, "directio");
  drives['E'].status2 = 0x2000;
  struct Case {
    uint64_t status1;
    uint32_t end, increment;
  };
  // One reason to refuse per row: no end address, an increment that differs from the two blocks of
  // a frame, and two different flags in the first status word. The last flag is the one the dump
  // of variable frames sets.
  const Case refused[] = {{0, 0, 2}, {0, 8, 1}, {0x8000, 8, 2}, {0x20000, 8, 2}};
  for (const Case& k : refused) {
    drives['E'].status1 = 0x7 | k.status1;
    metrics.data_end_address = k.end;
    metrics.frame_address_increment = k.increment;
    r = Run({"/q", "IMAGECREATE", file});
    EXPECT_EQ(r.err, "ERROR: media metrics inhibit media imaging\n");
    EXPECT_EQ(r.code, 255);
  }
  drives['E'].status1 = 0x7;
  metrics.data_end_address = 8;
  metrics.frame_address_increment = 2;
  r = Run({"/q", "IMAGECREATE", (dir_ / "no" / "such" / "dir.img").string()});
  EXPECT_EQ(r.err, "ERROR: unable to create file \"" + (dir_ / "no" / "such" / "dir.img").string() +
                       "\"\n  No such file or directory\n");
  EXPECT_EQ(r.code, 255);
}

TEST_F(DirectTest, ImageRestoreWritesPaddedFramesAndRemounts) {
  std::string file = (dir_ / "in.img").string();
  // Three full frames of 128 bytes and 10 bytes of a fourth. The restore has to fill that last
  // frame with zeros, so bytes 394 to 511 are expected as 0.
  std::vector<uint8_t> image(3 * 128 + 10, 0xAB);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  std::vector<uint8_t> before = medium;
  RunResult r = Run({"/q", "IMAGERESTORE", file, "E:"});
  EXPECT_EQ(r.out, "unmounting\noperation successful\nmounting\noperation successful\n");
  EXPECT_EQ(r.code, 0);
  std::vector<uint8_t> expect = before;
  std::fill(expect.begin(), expect.begin() + image.size(), 0xAB);
  std::fill(expect.begin() + image.size(), expect.begin() + 4 * 128, 0);
  EXPECT_EQ(medium, expect);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].format_name, "directio");
  // The second mount names no format, unlike the first, which asked for "directio" to write the
  // image.
  EXPECT_EQ(ops[1].format_name, "");
  // A failed write ends the copy without remounting, unless /I is given.
  bad = {0};
  ops.clear();
  r = Run({"/q", "IMAGERESTORE", file});
  EXPECT_EQ(r.out, "unmounting\noperation successful\n");
  EXPECT_EQ(r.err, "ERROR: media write failed\n  at block 0\n");
  EXPECT_EQ(r.code, 255);
  // Only the mount for direct I/O was started. The missing second one is what shows that the disc
  // is not mounted again after a failed write.
  EXPECT_EQ(ops.size(), 1u);
  r = Run({"/q", "IMAGERESTORE", "/I", file});
  EXPECT_EQ(r.code, 0);
  // Append-only media are refused.
  drives['E'].status1 |= 0x4000;
  r = Run({"/q", "IMAGERESTORE", file});
  EXPECT_EQ(r.out, "unmounting\noperation successful\n");
  EXPECT_EQ(r.err,
            "ERROR: media metrics inhibit media imaging\n  the disc is written in sequence: an image "
            "goes back only onto rewritable discs\n");
  // A file that is not there is refused before the drive is touched.
  ops.clear();
  r = Run({"/q", "IMAGERESTORE", (dir_ / "none.img").string()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: unable to open file \"" + (dir_ / "none.img").string() +
                       "\"\n  No such file or directory\n");
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(ops.empty());
}

// ---- QIC media header ------------------------------------------------------------------

class PmhTest : public DirectTest {
 public:
  // Replaces the small disc of the base with three frames of 32 blocks of 1,024 bytes, 32,768
  // bytes each. The metrics are emptied first so that no value of the base, such as its end
  // address, stays behind.
  void SetUp() override {
    DirectTest::SetUp();
    metrics = {};
    metrics.block_size = 1024;
    metrics.frame_blocks = 32;
    metrics.frame_address_increment = 32;
    metrics.mfm_format_code = 4;
    // Three frames of 32 blocks lie before this address, and the header is looked for in that
    // range.
    metrics.mfm_volume_table_address = 96;
    medium.assign(3 * 32768, 0);
    bad = {0};  // the first frame is unreadable; the header is in the second
  }
  // Points into medium, so it must be fetched again after anything that gives the vector new
  // contents or a new size.
  uint8_t* Header() { return medium.data() + 32768; }
  // Writes the first form of the header with only the fields the report needs; the rest of the
  // medium stays zero, which means no defects. The name is filled up with blanks to 44 bytes and
  // must not be longer, since it is copied without a check.
  void Fill(int code, int tracks, int spt, const std::string& name) {
    uint8_t* h = Header();
    platform::Put32(h, 0, 0xAA55AA55);
    h[4] = static_cast<uint8_t>(code);
    platform::Put16(h, 24, static_cast<uint16_t>(spt));
    h[26] = static_cast<uint8_t>(tracks);
    std::memset(h + 30, ' ', 44);
    std::memcpy(h + 30, name.data(), name.size());
  }
  // Three bytes, lowest first. The value is the sector's number counted from 1 over the whole
  // tape, with 32 sectors to a segment. With 3 segments to a track, track 1 segment 1 is segment 4
  // of the tape and its first sector is 4 * 32 + 1 = 129. Bit 0x800000 marks the whole segment.
  void ListEntry(int index, uint32_t value) {
    uint8_t* e = Header() + 256 + 3 * index;
    e[0] = value & 0xFF;
    e[1] = (value >> 8) & 0xFF;
    e[2] = (value >> 16) & 0xFF;
  }
  static std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(PmhTest, ReportFromTheBadSectorList) {
  Fill(4, 28, 3, "NIGHTLY");
  ListEntry(0, 1);                    // track 0, segment 0, sector 0
  ListEntry(1, (4 * 32 + 1) | 0x800000);  // the whole of track 1, segment 1
  for (int i = 0; i < 6; ++i) ListEntry(2 + i, 2 * 32 + 1 + i);  // six in track 0, segment 2
  RunResult r = Run({"/q", "DUMPPMH"});
  EXPECT_EQ(r.code, 0);
  std::vector<std::string> lines = Lines(r.out);
  // Stops the test when the report has another length, because the checks below use fixed line
  // numbers.
  ASSERT_EQ(lines.size(), 32u) << r.out;
  EXPECT_EQ(lines[1], " Tape Name:           NIGHTLY");
  EXPECT_EQ(lines[2], " Format Code:         4");
  EXPECT_EQ(lines[3], " Cartridge Type:      QIC-113");
  EXPECT_EQ(lines[4], " Tracks:              28");
  EXPECT_EQ(lines[5], " Segments per Track:  3");
  EXPECT_EQ(lines[9], "                                       Tracks");
  // Columns of tracks 28 to 67 are blank in the ruled head.
  EXPECT_EQ(lines[10], std::string(27, ' ') + "---- ---------- ---------- ----" + std::string(22, ' '));
  EXPECT_EQ(lines[11], std::string(27, ' ') + "2222 11111           11111 2222" + std::string(22, ' '));
  EXPECT_EQ(lines[12], std::string(27, ' ') + "7531 9753197531 0246802468 0246" + std::string(22, ' '));
  EXPECT_EQ(lines[14], "Segment");
  EXPECT_EQ(lines[16].size(), 58u);
  EXPECT_EQ(lines[16].substr(0, 4), "0000");
  EXPECT_EQ(lines[16][43], '1');  // track 0
  EXPECT_EQ(lines[16][41], '.');  // track 1
  EXPECT_EQ(lines[17][41], 'X');
  // Six bad sectors turn the segment into an X, which counts as all 32. The total below is
  // therefore 1 + 32 + 32 = 65 and not 39, while the list still has 1 + 1 + 6 = 8 entries in use.
  EXPECT_EQ(lines[18][43], 'X');
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 21, lines.end()),
            (std::vector<std::string>{
                " Total Segments on Tape:                 84",
                " Segments with Defects:                   3",
                " Percent of Segments with Defects:    3.571 percent",
                "",
                " Total Sectors on Tape:                2688",
                " Bad Sectors:                            65",
                " Percent of Bad Sectors:              2.418 percent",
                "",
                " Used Bad List Entries:                   8",
                " Percent of Bad List array in use:   0.0815 percent",
                "",
            }));
}

TEST_F(PmhTest, SecondFormAndBadSectorMap) {
  Fill(2, 20, 150, "MAPPED");
  // In this format the defects are a map of one 32-bit word per segment, ordered by track and then
  // by segment, with a bit for each sector. Track 19, segment 0 is word 19 * 150 = 2,850.
  platform::Put32(Header(), 2048 + 4 * (0 * 150 + 7), 0x3F);  // six bad sectors: X
  platform::Put32(Header(), 2048 + 4 * (19 * 150 + 0), 0x5);  // two
  // The second form: signature 0x82288228 and the bytes from 256 on encoded.
  platform::Put32(Header(), 0, 0x82288228);
  // Each byte is inverted and its offset added, modulo 256: a zero at offset 0 becomes FF and a
  // zero at offset 1 becomes 00. This must come after the map is written, since the map lies
  // inside the encoded range. The name and the sizes before byte 256 stay plain.
  for (size_t i = 0; i < 29440; ++i)
    Header()[256 + i] = static_cast<uint8_t>(static_cast<uint8_t>(~Header()[256 + i]) + i);
  RunResult r = Run({"/q", "DUMPPMH", "E:"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find(" Cartridge Type:      DC-2120\n"), std::string::npos);
  EXPECT_NE(r.out.find(" Segments with Defects:                   2\n"), std::string::npos);
  EXPECT_NE(r.out.find(" Bad Sectors:                            34\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Used Bad List"), std::string::npos);
  std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(lines[16 + 7][43], 'X');
  // Each column to the left of track 1 is two tracks further on, so nine columns give track 1 + 2
  // * 9 = 19.
  EXPECT_EQ(lines[16][41 - 9 - 0], '2');  // track 19 of segment 0
}

TEST_F(PmhTest, FailuresReachTheExitCode) {
  struct Case {
    // Takes the fixture as a pointer, since the table is made once and each change must be applied
    // to the state that SetUp has just rebuilt. The fields have to be public for this: protected
    // ones could not be reached through a pointer to the base class of the test.
    std::function<void(PmhTest*)> setup;
    // Compared with standard error, not with standard output.
    std::string out;
  };
  // A volume table at 32 leaves only the unreadable first frame to search. The row that changes
  // nothing meets a header of zeros without a signature. In the last row, 40 tracks of 400
  // segments at four bytes each would take 64,000 bytes, more than a whole frame of 32,768.
  const Case cases[] = {
      {[](PmhTest* t) { t->drives['E'].status2 = 0; }, "unable to access media\n"},
      {[](PmhTest* t) { t->metrics.mfm_format_code = 0; }, "cannot locate QIC physical media header\n"},
      {[](PmhTest* t) { t->metrics.mfm_volume_table_address = 32; }, "cannot locate QIC physical media header\n"},
      {[](PmhTest*) {}, "unsupported header format\n"},
      {[](PmhTest* t) { t->Fill(4, 90, 10, "WIDE"); }, "failure during header processing\n"},
      {[](PmhTest* t) { t->Fill(5, 40, 400, "BIG MAP"); }, "failure during header processing\n"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.setup(this);
    RunResult r = Run({"/q", "DUMPPMH"});
    EXPECT_EQ(r.err, c.out);
    EXPECT_EQ(r.code, 255);
  }
}

TEST(ConsoleNames, PercentTexts) {
  struct Case {
    uint32_t part, whole;
    const char* text;
  };
  // Small values get more decimals so that at least three digits count, as in 0.0100. The rest is
  // cut off and not rounded: the last row is just under 50 and gives 49.99. Its part times 100
  // does not fit in 32 bits. A part above the whole gives stars, and a whole of 0 gives an empty
  // text.
  const Case cases[] = {
      {7, 2000, "0.350"}, {1, 3, "33.33"}, {0, 5, "0.00"}, {5, 5, "100.00"}, {6, 5, "*****"},
      {1, 0, ""}, {1, 100000, "0.00100"}, {1, 10000, "0.0100"}, {9813, 9813, "100.00"},
      {0x7FFFFFFF, 0xFFFFFFFF, "49.99"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentText(c.part, c.whole), c.text) << c.part << "/" << c.whole;
}

TEST(ConsoleNames, CartridgeTypes) {
  struct Case {
    int code, tracks, spt;
    const char* type;
  };
  // Many rows stand at the edge of a range: 100 segments are still a DC-2080 and 101 are not, 400
  // and 401 part two types, and so do 349 and 350. Code and track count come first, so the same
  // 400 segments give different types at 28 and at 40 tracks.
  const Case cases[] = {
      {2, 20, 100, "DC-2080"},  {2, 20, 101, "Unknown"},      {3, 1, 1, "MC-2120EX"},
      {4, 28, 400, "QIC-113"},  {4, 28, 401, "MC-2120EX"},    {4, 36, 229, "QIC-80 Wide"},
      {4, 36, 349, "Unknown"},  {4, 36, 350, "TR-1"},         {4, 36, 401, "MC-2120EXW"},
      {4, 40, 200, "QIC-3010"}, {4, 40, 400, "QIC-3020"},     {4, 40, 300, "QIC-113"},
      {4, 40, 501, "MC-3000EX"}, {4, 50, 300, "QIC-3010 Wide"}, {4, 50, 500, "QIC-3020 Wide"},
      {4, 50, 1000, "TR-3"},    {4, 50, 700, "QIC-113"},      {4, 50, 1201, "MC-3000EXW"},
      {4, 60, 1, "Ditto 2GB"},  {4, 44, 1, "QIC-113"},        {5, 1, 1, "DC-2120XL"},
      {6, 50, 1, "MC-3000EXW"}, {6, 60, 1, "Ditto 5GB"},      {6, 40, 1, "Ext. QIC-113"},
  };
  for (const Case& c : cases) EXPECT_STREQ(CartridgeType(c.code, c.tracks, c.spt), c.type);
}

// ---- VERSION ---------------------------------------------------------------------------

// Each listed file shows the FileVersion of its version resource: the console program's own
// (embedded in its file), the stand-in files of the drivers and libraries, one in another
// language and code page; a file without a resource shows "?.??.???".
TEST_F(ConsoleTest, VersionListsTheSystemsFiles) {
  namespace w = platform::win32;
  std::filesystem::path win = dir_ / "WINDOWS";
  std::filesystem::path sys = win / "SYSTEM";
  for (const auto& d : {sys / "OUM", sys / "IOSUBSYS"}) std::filesystem::create_directories(d);
  // Plain text without a version resource. Some of these names must appear with question marks,
  // while OUM.INI and NOTE.TXT must not be listed at all. X.EXE.BAK is listed although it does not
  // end in .EXE.
  for (const auto& f : {sys / "OUM" / "OUM.INI", sys / "OUM" / "X.EXE.BAK",
                        sys / "IOSUBSYS" / "HYDWCDB.VXD", sys / "KWRTL.VXD", sys / "KWPROP.VXD",
                        sys / "NOTE.TXT"})
    std::ofstream(f) << "x";
  ASSERT_TRUE(w::WriteStandInFile((sys / "OUM" / "VYNNUDF.SYS").string(),
                                  w::FieldsOf(w::kDeliverables[w::DeliverableIndex("vynnudf.sys")])));
  ASSERT_TRUE(w::WriteStandInFile((sys / "VYNWAPI.DLL").string(),
                                  w::FieldsOf(w::kDeliverables[w::DeliverableIndex("vynwapi.dll")])));
  w::VersionFields other = w::FieldsOf(w::kDeliverables[0]);
  // Eleven characters, one more than the column is wide. The list does not cut it off; the path
  // just starts one place further to the right.
  other.file_version = "10.100.1000";
  other.language = 0x0407;
  other.code_page = 0x04E4;
  ASSERT_TRUE(w::WriteStandInFile((sys / "OUM" / "VYNWCMD.EXE").string(), other));
  // The built program itself is copied in, so this row reads a resource that the build put into
  // the file and not one the test wrote.
  std::filesystem::copy_file(QUILLON_OUM_PROGRAM, win / "OUM.EXE",
                             std::filesystem::copy_options::overwrite_existing);
  w::SetSystemFolders({win.string(), sys.string(), ""});
  RunResult r = Run({"/q", "VERSION"});
  const std::string dashes(39, '-');
  EXPECT_EQ(r.out, "Version    " + [&] {
    std::string w = win.string();
    // The heading shows the folder in small letters. The cast matters because tolower is undefined
    // for a negative char, which bytes above 127 can be.
    for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return w;
  }() + "\n" + dashes + "\n"
                     "1.04.08a   system\\oum\\vynnudf.sys\n"
                     "10.100.1000 system\\oum\\vynwcmd.exe\n"
                     "?.??.???   system\\oum\\x.exe.bak\n"
                     "?.??.???   system\\iosubsys\\hydwcdb.vxd\n"
                     "1.04.08a   system\\vynwapi.dll\n"
                     "?.??.???   system\\kwprop.vxd\n"
                     "?.??.???   system\\kwrtl.vxd\n"
                     "1.04.08a   oum.exe\n"
                     "?.??.???   system\\kwprop.vxd\n" + dashes + "\n");
  EXPECT_EQ(r.code, 0);
  // Directories that do not exist contribute nothing.
  w::SetSystemFolders({(dir_ / "none").string(), (dir_ / "none" / "system").string(), ""});
  r = Run({"/q", "VERSION", "ignored", "words"});
  // Two rules of 39 dashes, each with its line break, are 80 characters. With no files found
  // nothing stands between them.
  EXPECT_EQ(r.out.substr(r.out.size() - 80), dashes + "\n" + dashes + "\n");
  // The folders are a setting of the whole process, and the ones set here are about to go away, so
  // later tests must not inherit them.
  w::SetSystemFolders({});
}

TEST(ConsoleNames, FlagNamesThreeToALine) {
  std::ostringstream out;
  SetStreams(&out, nullptr);
  // Seven bits give seven names, three to a line. A break follows only a full line, so the seventh
  // name leaves its line open for the caller to end.
  EXPECT_EQ(PrintFlagNames(FlagTable::kStatus3, 0x7F), 7);
  EXPECT_EQ(out.str(), "BUSY ENABLING DISABLING \nMOUNTING FORMATTING UNMOUNTING \nEJECTING ");
  out.str("");
  EXPECT_EQ(PrintFlagNames(FlagTable::kCaps, 0), 0);
  // A 32-bit word is widened with its sign: bit 31 set matches every name from bit 31 on.
  EXPECT_EQ(PrintFlagNames(FlagTable::kStatus1, static_cast<int32_t>(0x80000000u)), 22);
  SetStreams(nullptr, nullptr);
}

TEST(ConsoleNames, FormatSize) {
  EXPECT_EQ(FormatSize(999), "999 bytes");
  EXPECT_EQ(FormatSize(1000), "1,000 bytes");
  EXPECT_EQ(FormatSize(1234567), "1,234,567 bytes");
  // Large sizes change from bytes to KB of 1,024 bytes: 2 to the power 32 gives 4,194,304. The
  // division drops the remainder, so 5,000,000,000 bytes, which are 4,882,812.5 KB, show as
  // 4,882,812.
  EXPECT_EQ(FormatSize(uint64_t{1} << 32), "4,194,304 KB");
  EXPECT_EQ(FormatSize(5000000000ull), "4,882,812 KB");
}

}  // namespace
}  // namespace console
