// Tests of oum against a scripted host: golden standard output and exit codes of the program's
// entry, the interpreter and scripts, the drive commands, STATUS and the direct-I/O commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/scripted_host.h"
#include "console/console.h"
#include "console/status.h"
#include "host/control/api_request.h"
#include "host/control/protocol.h"
#include "platform/core/handles.h"
#include "platform/win32/win32.h"

namespace console {
namespace {

namespace c = host::control;
namespace f = host::control::field;
using c::ApiRequest;

struct FakeDrive {
  uint64_t status1 = 0;
  uint32_t status2 = 0;
  uint32_t status3 = 0;
  uint32_t instance = 1;
  uint32_t caps = 0;
};

struct StartedOp {
  char drive;
  uint16_t type;
  uint16_t flags;
  std::string format_name;
  std::string label;
};

struct RunResult {
  int code;
  std::string out;
};

class ConsoleTest : public api::testing::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("oum_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
    Serve();
  }

  // The answers of the fake host, from the fields of this fixture.
  void Serve() {
    host_->On(c::CMD_GET_DRIVE_STATUS, [this](ApiRequest& r) {
      auto it = drives.find(static_cast<char>(r.Get16(f::kDrive)));
      if (it == drives.end()) return;
      r.Put64(f::kStatus1, it->second.status1);
      r.Put32(f::kStatus2, it->second.status2);
      r.Put32(f::kStatus3, it->second.status3);
      r.Put32(f::kMediaInstanceOut, it->second.instance);
      r.set_success(1);
    });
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
      polls = 0;
      aborted = false;
      r.Put32(f::kOpHandleOut, 0x10001);
      r.set_success(1);
    });
    host_->On(c::CMD_GET_OP_STATUS, [this](ApiRequest& r) {
      ++polls;
      if (on_poll) on_poll(polls);
      c::OpStatus s;
      bool done = aborted || polls >= polls_until_done;
      s.state = done ? c::OPSTATE_DONE : c::OPSTATE_RUNNING;
      s.result = aborted ? c::OPR_ABORTED : (results.empty() ? 0 : results.front());
      if (done && !results.empty() && !aborted) results.erase(results.begin());
      s.Encode(std::span<uint8_t, c::OpStatus::kSize>(r.data() + f::kOpStatus, c::OpStatus::kSize));
      r.set_success(1);
    });
    host_->On(c::CMD_ABORT_OP, [this](ApiRequest& r) {
      aborted = true;
      r.set_success(1);
    });
    host_->On(c::CMD_FREE_OP_HANDLE, [this](ApiRequest& r) {
      ++freed;
      r.set_success(1);
    });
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
    host_->On(c::CMD_SET_MEDIA_INFO, [this](ApiRequest& r) {
      label = r.GetText(f::kMediaLabel, f::kMediaLabelWidth);
      r.set_success(1);
    });
    host_->On(c::CMD_GET_FORMAT_CAPS, [this](ApiRequest& r) {
      r.Put32(f::kFormatCaps, format_caps);
      r.set_success(1);
    });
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
    uint32_t address = r.Get32(f::kDirectAddress);
    uint32_t frames = r.Get32(f::kDirectFrameCount);
    size_t frame_bytes = size_t{metrics.block_size} * metrics.frame_blocks;
    auto* buf = static_cast<uint8_t*>(
        platform::Addresses().Resolve(r.Get32(f::kDirectBuffer), 0, frames * frame_bytes));
    if (!buf) return;
    uint32_t moved = 0;
    for (uint32_t i = 0; i < frames; ++i) {
      uint32_t a = address + i * metrics.frame_address_increment;
      if (bad.count(a)) return;
      size_t at = size_t{a} * metrics.block_size;
      if (at + frame_bytes > medium.size()) break;
      if (write)
        std::memcpy(medium.data() + at, buf + i * frame_bytes, frame_bytes);
      else
        std::memcpy(buf + i * frame_bytes, medium.data() + at, frame_bytes);
      moved += metrics.frame_blocks;
    }
    if (blocks_override >= 0) moved = static_cast<uint32_t>(blocks_override);
    r.Put32(f::kDirectBlocksMoved, moved);
    r.set_success(1);
  }

  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    std::ostringstream out;
    std::istringstream in(input);
    ResetInterpreter();
    SetStreams(&out, &in);
    args.insert(args.begin(), "oum");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int code = RunProgram(static_cast<int>(args.size()), argv.data());
    SetStreams(nullptr, nullptr);
    return {code, out.str()};
  }

  std::string Script(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::map<char, FakeDrive> drives;
  std::vector<StartedOp> ops;
  std::vector<int16_t> results;  // the results of the next operations, in order (else 0)
  int polls_until_done = 1;
  int polls = 0;
  int freed = 0;
  bool aborted = false;
  bool start_fails = false;
  bool fail_caps = false;
  bool fail_switches = false;
  std::function<void(int)> on_poll;
  c::MediaStats stats;
  c::MediaMetrics metrics;
  std::string label, format_name;
  uint32_t format_caps = 0;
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
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  const Case cases[] = {
      {{}, banner + "run \"OUM /?\" to see syntax\n", 0},
      {{"/q"}, "run \"OUM /?\" to see syntax\n", 0},
      {{"/x", "STATUS"}, banner + "ERROR: invalid command line switch encountered\n", 255},
      {{"/q", "/?", "STATUS"}, syntax, 0},
      {{"-Q", "-h"}, syntax, 0},
      {{"/q", "NOSUCH"}, "invalid command\n", 0},
      {{"/q", "echo", "a", "b"}, "a b\n", 0},
  };
  for (const Case& k : cases) {
    RunResult r = Run(k.args);
    EXPECT_EQ(r.out, k.out) << k.args.size();
    EXPECT_EQ(r.code, k.code);
  }
  EXPECT_TRUE(ops.empty());  // STATUS never ran
}

// ---- Drive choice, results and the operation runner ------------------------------------

TEST_F(ConsoleTest, DriveChoice) {
  struct Case {
    std::map<char, FakeDrive> drives;
    std::vector<std::string> args;
    std::string out;
    int code;
    char used;  // 0: nothing started
  };
  FakeDrive on{0x1};
  FakeDrive off{0x0};
  const Case cases[] = {
      {{}, {"/q", "EJECT"}, "ERROR: no supported drive found\n", 255, 0},
      {{{'E', off}}, {"/q", "EJECT"}, "\boperation successful\n", 0, 'E'},
      {{{'E', off}, {'F', on}}, {"/q", "EJECT"}, "\boperation successful\n", 0, 'F'},
      {{{'E', on}, {'F', on}}, {"/q", "EJECT"}, "ERROR: must specify drive letter\n", 255, 0},
      {{{'E', off}, {'F', off}}, {"/q", "EJECT"}, "ERROR: must specify drive letter\n", 255, 0},
      {{{'E', on}}, {"/q", "EJECT", "g:"},
       "ERROR: specified drive letter is not a supported drive\n", 255, 0},
      {{{'E', on}, {'X', on}}, {"/q", "EJECT", "E:", "x:"}, "\boperation successful\n", 0, 'X'},
      {{{'E', on}}, {"/q", "EJECT", "E:", "extra"}, "", 255, 0},
      {{{'E', on}}, {"/q", "EJECT", "/F"}, "", 255, 0},
  };
  for (const Case& k : cases) {
    drives = k.drives;
    ops.clear();
    RunResult r = Run(k.args);
    EXPECT_EQ(r.out, k.out) << k.args.back();
    EXPECT_EQ(r.code, k.code) << k.args.back();
    if (k.used) {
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
  drives = {{'E', {0x1}}};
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
    results = {k.result};
    RunResult r = Run({"/q", "FLUSH"});
    EXPECT_EQ(r.out, "\b" + k.text + "\n");
    EXPECT_EQ(r.code, k.code);
  }
  start_fails = true;
  RunResult r = Run({"/q", "FLUSH"});
  EXPECT_EQ(r.out, "ERROR: drivers not responding\n");
  EXPECT_EQ(r.code, 255);
}

TEST_F(ConsoleTest, SpinnerTurnsOncePerPollAndHandleIsFreed) {
  drives = {{'E', {0x1}}};
  polls_until_done = 5;
  RunResult r = Run({"FLUSH"});
  const std::string banner =
      "Vantorix Quillon Command Line Utility\nfor the Quillon packet-writing file system\n";
  EXPECT_EQ(r.out, banner + "-\b\\\b|\b/\b-\b\\\boperation successful\n");
  EXPECT_EQ(freed, 1);
}

TEST_F(ConsoleTest, OperationCommandsSendTheirTypesAndFlags) {
  drives = {{'E', {0x1}}};
  using namespace c::opf;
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
      {{"FORMAT", "/Z", "E:"}, {{c::OP_MOUNT, OPF_FORMAT}}, "/Z"},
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
    EXPECT_EQ(ops.back().format_name, k.format_name) << k.args[0];
    EXPECT_EQ(ops.back().label, k.label) << k.args[0];
  }
  // Three positional words fail the parse; nothing starts.
  ops.clear();
  RunResult r = Run({"/q", "FORMAT", "E:", "UDF", "My", "Label"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(ops.empty());
  // RESET ends with the result of the re-enable.
  results = {0, 9};
  EXPECT_EQ(Run({"/q", "RESET"}).code, 9);
}

TEST_F(ConsoleTest, SimpleCallsAndTheirFailures) {
  drives = {{'E', {0x1}}};
  format_caps = 0x805;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  const Case ok[] = {
      {{"/q", "DISABLEAUTOMOUNT"}, "", 0},
      {{"/q", "ENABLEAUTOFLUSH", "E:"}, "", 0},
      {{"/q", "GETFORMATCAPS", "E:", "UDF"},
       "  ---- FormatCaps = 0x805\nFORMATTABLE HARDCOMP SESSIONCLOSEABLE \n", 0},
      {{"/q", "LABEL", "E:"}, "ERROR: invalid arguments specified\n", 255},
      {{"/q", "LABEL", "E:", "NEWNAME"}, "", 0},
  };
  for (const Case& k : ok) {
    RunResult r = Run(k.args);
    EXPECT_EQ(r.out, k.out) << k.args[1];
    EXPECT_EQ(r.code, k.code) << k.args[1];
  }
  EXPECT_EQ(label, "NEWNAME");
  // A failed switch reaches the exit code.
  fail_switches = true;
  RunResult r = Run({"/q", "DISABLEAUTOMOUNT"});
  EXPECT_EQ(r.out, "ERROR: drivers not responding\n");
  EXPECT_EQ(r.code, 255);
}

// ---- STATUS ----------------------------------------------------------------------------

TEST_F(ConsoleTest, StatusReport) {
  drives = {{'E', {0x100000006 | 0x1 | 0x200, 0x2000 | 0x20 | 0x1, 0x0, 7, 0x3}}};
  format_name = "UDF";
  label = "BACKUP";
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
  drives = {{'E', {0x3, 0x0, 0x8, 2, 0x0}}};
  RunResult r = Run({"/q", "STATUS", "E:"});
  EXPECT_EQ(r.out,
            "E:  EMUL CD-RW 4000\n  ---- Caps = 0x0\n  ---- MediaInstance = 2\n"
            "  ---- Status1 = 0x3\nENABLED MEDIAPRESENT \n  ---- Status2 = 0x0\n"
            "  ---- Status3 = 0x8\nMOUNTING \n");
  EXPECT_EQ(r.code, 0);
  fail_caps = true;
  r = Run({"/q", "STATUS", "E:"});
  EXPECT_EQ(r.out, "drivers not responding\n");
  EXPECT_EQ(r.code, 255);
}

TEST(ConsoleNames, FlagNamesThreeToALine) {
  std::ostringstream out;
  SetStreams(&out, nullptr);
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
  EXPECT_EQ(FormatSize(uint64_t{1} << 32), "4,194,304 KB");
  EXPECT_EQ(FormatSize(5000000000ull), "4,882,812 KB");
}

}  // namespace
}  // namespace console
