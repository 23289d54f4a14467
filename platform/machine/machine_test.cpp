// Tests of the machine: the machine file, the default machine, booting with a driver catalog
// and drive hooks, the registry across restarts, the lock, and the quillon-machine program.
#include <gtest/gtest.h>

#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "platform/core/fuzz_seed.h"
#include "platform/machine/machine.h"
#include "platform/machine/media.h"
#include "platform/nt/pool.h"
#include "platform/nt/registry.h"
#include "platform/nt/test_driver.h"
#include "platform/win32/win32.h"

namespace platform::machine {
namespace {

namespace fs = std::filesystem;
namespace nt = platform::nt;
namespace win32 = platform::win32;

// Deletes whatever an earlier run left under this name and answers a new empty directory, so two
// tests running at once must not share a name. Nothing removes it afterwards, which leaves the
// files of a failed test for inspection.
fs::path TempDir(const std::string& name) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  fs::path dir = fs::path(base ? base : "/tmp") / ("machine-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The users' description of the machine file: its example with a drive of every kind is a
// machine file the programs take.
TEST(MachineFile, TheDescribedExampleParses) {
  std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/docs/machine-file.md");
  ASSERT_TRUE(in);
  std::string text, line;
  bool inside = false, found = false;
  // Collects one fenced ini block at a time: an opening fence empties the text, and the closing
  // fence keeps it if it holds a [Machine] section, which ends the search. Blocks without that
  // section are dropped when the next one opens.
  while (std::getline(in, line)) {
    // The fence must be the whole line; a trailing space or a carriage return would keep the block
    // from being seen.
    if (line == "```ini") {
      inside = true;
      text.clear();
    } else if (inside && line == "```") {
      inside = false;
      if (text.find("[Machine]") != std::string::npos) found = true;
      if (found) break;
    } else if (inside) {
      // getline takes the newline off, so it is put back: the parser works by lines and would
      // otherwise see one long one.
      text += line + "\n";
    }
  }
  ASSERT_TRUE(found);
  MachineConfig c;
  std::string error;
  ASSERT_TRUE(ParseMachineFile(text, "/m", &c, &error)) << error;
  std::set<std::string> kinds;
  // A drive on a real device counts as "device" whatever its kind says. The set folds repeats
  // together, so the check below finds missing kinds but not kinds that the example names twice or
  // in addition.
  for (const auto& d : c.drives) kinds.insert(d.device.empty() ? d.kind : "device");
  for (const char* kind : {"cdrom", "cdr", "cdrw", "dvdr", "dvdrw", "dvdplusr", "dvdplusrw", "dvdram",
                           "cdmrw", "dvdplusmrw", "tape", "device"})
    EXPECT_EQ(kinds.count(kind), 1u) << kind;
}

// Three drives cover the three ways of naming a medium: an explicit image, a real device, and
// nothing at all. The section and key names change case on purpose, and so do the values NT5 and
// dvdram.
TEST(MachineFile, KeysDefaultsAndPaths) {
  const char* text =
      "; a machine\n"
      "[Machine]\n"
      "  Personality = nt5   ; comment after a value\n"
      "Folder=./win\n"
      "[Drive x]\n"
      "Kind=DVDRAM\n"
      "Image=/abs/disc.img\n"
      "Blocks=333000\n"
      "Vendor=QUILLON\n"
      "Product=EMU RECORDER\n"
      "Revision=1.0\n"
      "Serial=SN-1\n"
      "[drive Y]\n"
      "device=/dev/sg1\n"
      "[DRIVE z]\n";
  platform::testing::SaveFuzzSeed("machine_file_fuzz", text, std::strlen(text));
  MachineConfig c;
  std::string error;
  ASSERT_TRUE(ParseMachineFile(text, "/m", &c, &error)) << error;
  EXPECT_EQ(c.personality, Personality::kNt5);
  // The folder "./win" is joined to the base "/m" and the dot is dropped, giving "/m/win". An
  // absolute path such as the image of drive X stays as written.
  EXPECT_EQ(c.folder, "/m/win");
  ASSERT_EQ(c.drives.size(), 3u);
  EXPECT_EQ(c.drives[0].letter, 'X');
  // Kinds are stored in lower case, so later code can compare them directly with names such as
  // "dvdram".
  EXPECT_EQ(c.drives[0].kind, "dvdram");
  EXPECT_EQ(c.drives[0].image, "/abs/disc.img");
  EXPECT_EQ(c.drives[0].blocks, 333000u);
  EXPECT_EQ(c.drives[0].vendor, "QUILLON");
  EXPECT_EQ(c.drives[0].product, "EMU RECORDER");
  EXPECT_EQ(c.drives[0].revision, "1.0");
  EXPECT_EQ(c.drives[0].serial, "SN-1");
  EXPECT_EQ(c.drives[1].letter, 'Y');
  EXPECT_EQ(c.drives[1].device, "/dev/sg1");
  // A drive with a Device gets no default image; the empty string tells it apart from an emulated
  // drive, whose default shows at drive Z.
  EXPECT_EQ(c.drives[1].image, "");
  EXPECT_EQ(c.drives[2].letter, 'Z');
  EXPECT_EQ(c.drives[2].kind, "cdrw");
  EXPECT_EQ(c.drives[2].image, "/m/disc-z.img");
  // Zero means that no Blocks= was given. The file itself cannot say it, since Blocks=0 is refused
  // as out of range.
  EXPECT_EQ(c.drives[2].blocks, 0u);

  // The same config object is parsed into again, still holding three drives. An empty text must
  // reset it to the defaults, and those list no drives: the recorder X: comes from DefaultMachine,
  // not from the parser.
  ASSERT_TRUE(ParseMachineFile("", "/m", &c, &error));
  EXPECT_EQ(c.personality, Personality::kNt5);
  EXPECT_EQ(c.folder, "/m/machine");
  EXPECT_TRUE(c.drives.empty());
  EXPECT_TRUE(c.system_installed);
  // Lines ending in CR LF must parse with the CR kept out of the values. WIN9X is accepted here,
  // because whether it can boot is decided by Machine::Boot.
  ASSERT_TRUE(ParseMachineFile("[Machine]\r\nPersonality=WIN9X\r\nSystem=none\r\n", "/m", &c, &error));
  EXPECT_EQ(c.personality, Personality::kWin9x);
  EXPECT_FALSE(c.system_installed);
}

// The fault keys of a drive section become the drive's fault plan.
TEST(MachineFile, FaultKeysArmTheEmulatedDrive) {
  // Drive X uses each of the fault keys, with single blocks, runs and both words; drive Y checks
  // the short forms, a Slow= with one number and a cut at zero.
  const char* text =
      "[Drive X]\n"
      "WriteError=120, 4000-4099 always, 7 once\n"
      "ReadError = 300-301\n"
      "RemoveAtWrite=5000\n"
      "Busy=1500\n"
      "NotReady=2500\n"
      "Slow=20, 1\n"
      "CutAfterWrites=37 TORN\n"
      "[Drive Y]\n"
      "Slow=5\n"
      "CutAfterWrites=0\n";
  MachineConfig c;
  std::string error;
  ASSERT_TRUE(ParseMachineFile(text, "/m", &c, &error)) << error;
  ASSERT_EQ(c.drives.size(), 2u);
  const DriveFaultPlan& x = c.drives[0].faults;
  ASSERT_EQ(x.write_errors.size(), 3u);
  EXPECT_EQ(x.write_errors[0].first, 120u);
  EXPECT_EQ(x.write_errors[0].count, 1u);
  EXPECT_FALSE(x.write_errors[0].always);
  EXPECT_EQ(x.write_errors[1].first, 4000u);
  // A run names its first and last block and both belong to it: 4000-4099 gives 4099 - 4000 + 1 =
  // 100 blocks, and 300-301 below gives 2.
  EXPECT_EQ(x.write_errors[1].count, 100u);
  EXPECT_TRUE(x.write_errors[1].always);
  // The word "once" means the same as no word at all, as the entry for block 120 shows.
  EXPECT_FALSE(x.write_errors[2].always);
  ASSERT_EQ(x.read_errors.size(), 1u);
  EXPECT_EQ(x.read_errors[0].count, 2u);
  // The flag stands beside the block number because block 0 is a number like any other and could
  // not also mean that the fault is off.
  EXPECT_TRUE(x.remove_at_write);
  EXPECT_EQ(x.remove_block, 5000u);
  EXPECT_EQ(x.busy_ms, 1500u);
  EXPECT_EQ(x.not_ready_ms, 2500u);
  EXPECT_EQ(x.slow_command_ms, 20u);
  EXPECT_EQ(x.slow_block_ms, 1u);
  EXPECT_TRUE(x.cut);
  EXPECT_EQ(x.cut_after, 37u);
  EXPECT_TRUE(x.cut_torn);
  const DriveFaultPlan& y = c.drives[1].faults;
  EXPECT_EQ(y.slow_command_ms, 5u);
  EXPECT_EQ(y.slow_block_ms, 0u);
  // CutAfterWrites=0 is a real setting: the power fails at the first recording command, as 37
  // makes it fail at the 38th. Hence the separate cut flag; testing cut_after for non-zero would
  // lose this case.
  EXPECT_TRUE(y.cut);
  EXPECT_EQ(y.cut_after, 0u);
  EXPECT_FALSE(y.cut_torn);
  EXPECT_TRUE(y.Any());
}

// Feeds the parser one broken text after another and compares the start of the message. The
// expected strings may therefore stop early, as the last two do, and the rest of the wording can
// change freely.
TEST(MachineFile, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Personality=NT5\n", "line 1: key outside a section"},
      {"[Machine]\nPersonality=NT6\n", "line 2: unknown personality \"NT6\""},
      {"[Machine]\nColour=blue\n", "line 2: unknown key colour in [Machine]"},
      {"[Machine]\nSystem=some\n", "line 2: unknown system \"some\" (Installed or None)"},
      {"[Machine]\nFolder=\n", "line 2: empty folder"},
      {"[Machine\n", "line 1: section header without ']'"},
      {"[Printer]\n", "line 1: unknown section [Printer]"},
      {"[Drives]\n", "line 1: unknown section [Drives]"},
      {"[Drive XY]\n", "line 1: drive section needs one letter A to Z"},
      {"[Drive 1]\n", "line 1: drive section needs one letter A to Z"},
      {"[Drive X]\n[Drive x]\n", "line 2: section [Drive x] given twice"},
      {"[Machine]\n[Machine]\n", "line 2: section [Machine] given twice"},
      {"[Drive X]\nKind=floppy\n", "line 2: unknown drive kind \"floppy\""},
      {"[Drive X]\nKind=cdr\nkind=cdrw\n", "line 3: key kind given twice"},
      {"[Drive X]\nBlocks=0\n", "line 2: blocks out of range"},
      {"[Drive X]\nBlocks=-5\n", "line 2: blocks must be a positive number"},
      {"[Drive X]\nBlocks=12x\n", "line 2: blocks must be a positive number"},
      {"[Drive X]\nBlocks=99999999999\n", "line 2: blocks out of range"},
      {"[Drive X]\nVendor=TOOLONGVENDOR\n", "line 2: vendor longer than 8 characters"},
      {"[Drive X]\nRevision=12345\n", "line 2: revision longer than 4 characters"},
      {"[Drive X]\nSerial=123456789012345678901\n", "line 2: serial longer than 20 characters"},
      {"[Drive X]\nImage=a.img\nDevice=/dev/sg0\n", "line 3: a drive has either Image or Device"},
      {"[Drive X]\nSpeed=4\n", "line 2: unknown key speed in [Drive X]"},
      {"[Drive X]\njust text\n", "line 2: expected key=value"},
      {"[Drive X]\n=cdrw\n", "line 2: empty key"},
      {"[Drive X]\nWriteError=\n", "line 2: writeerror: expected a block or a run"},
      {"[Drive X]\nWriteError=5 sometimes\n", "line 2: writeerror: expected once or always"},
      {"[Drive X]\nReadError=9-3\n", "line 2: readerror: bad block or run \"9-3\""},
      {"[Drive X]\nReadError=1,,2\n", "line 2: readerror: expected a block or a run"},
      {"[Drive X]\nRemoveAtWrite=x\n", "line 2: removeatwrite: a block number"},
      {"[Drive X]\nBusy=-1\n", "line 2: busy: milliseconds"},
      {"[Drive X]\nSlow=1,2,3\n", "line 2: slow: milliseconds per command"},
      {"[Drive X]\nCutAfterWrites=3 half\n", "line 2: cutafterwrites: a count of writes"},
      {"[Drive X]\nKind=tape\nBusy=5\n", "line 1: drive X: faults can be armed on emulated optical"},
      {"[Drive X]\nDevice=/dev/sg0\nNotReady=5\n", "line 1: drive X: faults can be armed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The broken texts go to the fuzzer's seeds too, so that it starts from inputs that reach the
    // different error paths.
    platform::testing::SaveFuzzSeed("machine_file_fuzz", c.text, std::strlen(c.text));
    MachineConfig config;
    std::string error;
    EXPECT_FALSE(ParseMachineFile(c.text, "/m", &config, &error));
    // rfind with position 0 can match at the very start only, which makes this a test for a
    // prefix.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// Damaged machine files: random edits of a valid file either parse or fail with the line
// named; nothing crashes (the sanitizer build checks every access).
TEST(MachineFile, RandomlyDamagedFilesParseOrFailCleanly) {
  const std::string seed =
      "[Machine]\nPersonality=NT5\nFolder=./m\n[Drive X]\nKind=cdrw\nImage=x.img\n"
      "Blocks=333000\nVendor=V\nProduct=P\nRevision=R\n[Drive Y]\nDevice=/dev/sg0\n";
  platform::testing::SaveFuzzSeed("machine_file_fuzz", seed);
  // The characters are the ones that carry meaning in the format, plus a NUL and the byte 0xff.
  // Because of the NUL inside, the length has to come from sizeof; strlen would stop short of the
  // last two.
  const char alphabet[] = "[]=;\n\r \tXxDriveMachin0123456789./\"\\\0\xff";
  // The fixed seed makes each run produce the same 3000 texts, so a failure can be repeated.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    // Every round starts again from the valid text and makes one to six edits, so damage does not
    // pile up and many texts stay close to a valid file.
    std::string text = seed;
    for (int edits = 1 + static_cast<int>(rng() % 6); edits > 0; --edits) {
      // The position may equal the length, which lets an insertion append at the end. Erasing and
      // overwriting need an existing character and so check the position first.
      size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1 + rng() % 8); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    MachineConfig config;
    std::string error;
    if (!ParseMachineFile(text, "/m", &config, &error)) {
      // This is the promise the fuzzer entry checks as well: a refusal starts with "line ", and an
      // accepted file has drive letters A to Z. A change to either rule has to be made in both
      // places.
      ASSERT_EQ(error.rfind("line ", 0), 0u) << error;
    } else {
      for (const DriveConfig& d : config.drives) ASSERT_TRUE(d.letter >= 'A' && d.letter <= 'Z');
    }
  }
}

TEST(MachineFile, EnvironmentNamesTheFileElseTheDefaultMachine) {
  fs::path dir = TempDir("env");
  // The directory and the variable are the process's: put them back however the test ends.
  struct Restore {
    // The current directory is captured when the object is created, so the object must stand
    // before the change of directory below. Its destructor also runs when an ASSERT leaves the
    // test early.
    fs::path cwd = fs::current_path();
    ~Restore() {
      fs::current_path(cwd);
      ::unsetenv("QUILLON_MACHINE");
    }
  } restore;
  fs::current_path(dir);
  MachineConfig c;
  std::string error;
  ::unsetenv("QUILLON_MACHINE");
  ASSERT_TRUE(LoadMachineConfig(&c, &error));
  // The empty source marks the default machine; a machine read from a file carries the file's
  // absolute path there.
  EXPECT_EQ(c.source, "");
  EXPECT_EQ(c.folder, (dir / "quillon-machine").string());
  ASSERT_EQ(c.drives.size(), 1u);
  EXPECT_EQ(c.drives[0].letter, 'X');
  EXPECT_EQ(c.drives[0].kind, "cdrw");
  EXPECT_EQ(c.drives[0].image, (dir / "quillon-machine" / "disc-x.img").string());

  fs::create_directories(dir / "conf");
  { std::ofstream(dir / "conf" / "m.ini") << "[Machine]\nFolder=win\n[Drive X]\nImage=x.img\n"; }
  ::setenv("QUILLON_MACHINE", "conf/m.ini", 1);
  ASSERT_TRUE(LoadMachineConfig(&c, &error)) << error;
  EXPECT_EQ(c.source, (dir / "conf" / "m.ini").string());
  // Two bases are in play: the variable's relative path counts from the current directory, while
  // paths inside the file count from the file's own folder. So Folder=win becomes conf/win and not
  // win.
  EXPECT_EQ(c.folder, (dir / "conf" / "win").string());
  EXPECT_EQ(c.drives.at(0).image, (dir / "conf" / "x.img").string());

  { std::ofstream(dir / "conf" / "m.ini") << "[Machine]\nFolder=win\nBogus=1\n"; }
  EXPECT_FALSE(LoadMachineConfig(&c, &error));
  // LoadMachineConfig puts the file's name before the parser's message, so its errors do not begin
  // with "line " as those of ParseMachineFile do.
  EXPECT_NE(error.find("m.ini, line 3: unknown key bogus"), std::string::npos) << error;
  ::setenv("QUILLON_MACHINE", "conf/missing.ini", 1);
  EXPECT_FALSE(LoadMachineConfig(&c, &error));
  EXPECT_NE(error.find("cannot open the machine file"), std::string::npos) << error;
}

// Gives a test its own default machine under a fresh directory and checks afterwards that the
// kernel recorded no fault and that no pool memory leaked. Tests may change config_ and options_
// before they boot.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fault records outlive a test, so they are cleared first; otherwise TearDown would blame this
    // test for an earlier one.
    nt::ClearKernelFaults();
    dir_ = TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    config_ = DefaultMachine(dir_.string());
    // With no waiting, a machine that is still locked is refused at once. A boot that follows a
    // shutdown or a refusal thereby proves that the lock was given back.
    options_.lock_wait_ms = 0;
  }
  // Runs after the test body has returned, when machines held in its local variables are already
  // destroyed and shut down, so what is still allocated counts as a leak.
  void TearDown() override {
    EXPECT_EQ(nt::KernelFaults(), std::vector<std::string>{});
    EXPECT_EQ(leaks_.Report(), "");
  }
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A failed boot
  // comes back as null, so callers that use the machine must assert on it themselves.
  std::unique_ptr<Machine> Boot(const DriverCatalog& catalog) {
    std::string error;
    auto m = Machine::Boot(config_, catalog, options_, &error);
    EXPECT_TRUE(m) << error;
    return m;
  }

  nt::PoolLeakChecker leaks_;
  fs::path dir_;
  MachineConfig config_;
  BootOptions options_;
};

TEST_F(MachineTest, TestDriverAnswersUserModeThroughTheMachine) {
  DriverCatalog catalog;
  catalog.Add("testdev", nt::testing::TestDriverEntry, StartType::kAutomatic);
  // The test driver's counters belong to the process and are not reset, so the test remembers them
  // and compares differences.
  int unloads = nt::testing::TestCounts().unloads;
  int closes = nt::testing::TestCounts().closes;
  auto machine = Boot(catalog);
  ASSERT_TRUE(machine);
  EXPECT_EQ(CurrentMachine(), machine.get());
  ASSERT_EQ(machine->drivers().size(), 1u);
  EXPECT_EQ(machine->drivers()[0].status, nt::STATUS_SUCCESS);

  win32::HANDLE h = win32::CreateFileA("\\\\.\\TESTDEV", win32::GENERIC_READ | win32::GENERIC_WRITE,
                                       0, nullptr, win32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
  char out[3];
  win32::DWORD returned;
  ASSERT_TRUE(win32::DeviceIoControl(h, nt::testing::IOCTL_TEST_ECHO, "abc", 3, out, 3, &returned,
                                     nullptr));
  // The driver answers with the bytes reversed and no terminating NUL, so the string is built from
  // the returned count.
  EXPECT_EQ(std::string(out, returned), "cba");
  // The handle is left open: the shutdown closes it before the driver unloads.
  ASSERT_TRUE(machine->Shutdown());
  EXPECT_EQ(nt::testing::TestCounts().closes, closes + 1);
  EXPECT_EQ(nt::testing::TestCounts().unloads, unloads + 1);
  // Shutdown alone clears the current machine; the object itself still exists here and is
  // destroyed at the end of the test.
  EXPECT_EQ(CurrentMachine(), nullptr);
  EXPECT_TRUE(fs::exists(dir_ / "quillon-machine" / "registry.txt"));
}

TEST_F(MachineTest, RegistryPersistsAcrossMachineRestart) {
  const char* path = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ZEPI";
  {
    // The inner block ends the first machine before the second boots. Without it the second boot
    // would meet the first one's lock and, with no waiting, fail.
    auto machine = Boot({});
    ASSERT_TRUE(machine);
    nt::HANDLE key;
    ASSERT_EQ(nt::ZwCreateKey(&key, path), nt::STATUS_SUCCESS);
    auto data = nt::RegDwordData(42);
    ASSERT_EQ(nt::ZwSetValueKey(key, "Setting", nt::REG_DWORD, data.data(), 4), nt::STATUS_SUCCESS);
    nt::ZwClose(key);
  }  // the machine shuts down as it goes
  auto machine = Boot({});
  ASSERT_TRUE(machine);
  nt::HANDLE key;
  ASSERT_EQ(nt::ZwOpenKey(&key, path), nt::STATUS_SUCCESS);
  nt::RegValue value;
  // Written as "Setting" and read as "setting": value names must match without regard to case
  // after a restart too.
  ASSERT_EQ(nt::ZwQueryValueKey(key, "setting", &value), nt::STATUS_SUCCESS);
  EXPECT_EQ(value.data, nt::RegDwordData(42));
  nt::ZwClose(key);
}

TEST_F(MachineTest, LockRefusesASecondMachine) {
  auto machine = Boot({});
  ASSERT_TRUE(machine);
  std::string error;
  // The lock belongs to the folder and can be taken without booting. A refusal answers -1 with a
  // message for the user, and Boot, which needs the same lock, fails as well.
  EXPECT_EQ(TakeMachineLock(config_.folder, 0, &error), -1);
  EXPECT_EQ(error, "The machine in " + config_.folder + " is busy: another program is running it.");
  EXPECT_FALSE(Machine::Boot(config_, {}, options_, &error));
  machine.reset();
  // Destroying the machine has freed the lock. The caller now owns the descriptor and has to close
  // it.
  int fd = TakeMachineLock(config_.folder, 0, &error);
  EXPECT_GE(fd, 0) << error;
  ::close(fd);
}

// Driver entries are plain functions without a context argument, so they reach the test's list
// through this global. It must be set before the boot that runs them.
std::vector<std::string>* g_order;
template <int N>
nt::NTSTATUS Record(nt::DriverObject* driver, const std::string&) {
  // The name is noted before the result is chosen, so a driver that fails still shows its place in
  // the load order. The template argument picks the result: 0 succeeds, any other number fails.
  g_order->push_back(driver->DriverName);
  return N == 0 ? nt::STATUS_SUCCESS : nt::STATUS_NO_SUCH_DEVICE;
}

TEST_F(MachineTest, DriversLoadByStartTypeAfterTheDrivesAttach) {
  std::vector<std::string> order;
  g_order = &order;
  DriveConfig y;
  y.letter = 'Y';
  y.kind = "dvdram";
  y.image = "y.img";
  config_.drives.push_back(y);
  // The hooks write into the same list as the driver entries, which makes the order between drives
  // and drivers visible. The list is declared before the machine, so it still exists when the
  // machine's end calls detach_all.
  options_.drives.attach = [&](const DriveConfig& d, std::string*) {
    order.push_back(std::string("attach ") + d.letter);
    return true;
  };
  options_.drives.detach_all = [&] { order.push_back("detach"); };
  DriverCatalog catalog;
  // The drivers are added in an order that differs from the load order: fsd comes first here but
  // loads last. Boot start goes before system start and system before automatic; within one type
  // the catalog's order holds, so broken precedes runtime.
  catalog.Add("fsd", Record<0>, StartType::kAutomatic);
  catalog.Add("filter", Record<0>, StartType::kBoot);
  catalog.Add("broken", Record<1>, StartType::kSystem);
  catalog.Add("runtime", Record<0>, StartType::kSystem);
  auto machine = Boot(catalog);
  ASSERT_TRUE(machine);
  EXPECT_TRUE(machine->drives_attached());
  EXPECT_EQ(order, (std::vector<std::string>{"attach X", "attach Y", "\\Driver\\filter",
                                             "\\Driver\\broken", "\\Driver\\runtime",
                                             "\\Driver\\fsd"}));
  ASSERT_EQ(machine->drivers().size(), 4u);
  // A driver that fails does not stop the boot. It keeps its place and its status in drivers(),
  // while the kernel's list of loaded drivers leaves it out.
  EXPECT_EQ(machine->drivers()[1].service, "broken");
  EXPECT_EQ(machine->drivers()[1].status, nt::STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(machine->kernel().LoadedDrivers(),
            (std::vector<std::string>{"filter", "runtime", "fsd"}));
  machine->Shutdown();
  EXPECT_EQ(order.back(), "detach");
}

// Makes the boot fail in three ways, at a drive, at the personality and at the registry file, and
// then boots the same folder. That last boot works only if no refusal kept the lock.
TEST_F(MachineTest, BootRefusalsLeaveTheMachineFree) {
  std::string error;
  options_.drives.attach = [](const DriveConfig&, std::string* why) {
    *why = "image unreadable";
    return false;
  };
  bool detached = false;
  options_.drives.detach_all = [&] { detached = true; };
  EXPECT_FALSE(Machine::Boot(config_, {}, options_, &error));
  EXPECT_EQ(error, "drive X: cannot be attached: image unreadable");
  // detach_all is called although attach failed, so a hook must cope with drives that were never
  // attached.
  EXPECT_TRUE(detached);

  MachineConfig win9x = config_;
  win9x.personality = Personality::kWin9x;
  EXPECT_FALSE(Machine::Boot(win9x, {}, options_, &error));
  EXPECT_EQ(error, "the personality WIN9X cannot boot without its system");

  fs::create_directories(config_.folder);
  { std::ofstream(config_.folder + "/registry.txt") << "garbage\n"; }
  // Fresh options replace options_, whose attach hook still refuses the drive and could fail the
  // boot for another reason than the damaged registry.
  EXPECT_FALSE(Machine::Boot(config_, {}, BootOptions{}, &error));
  EXPECT_NE(error.find("registry.txt line 1"), std::string::npos) << error;
  fs::remove(config_.folder + "/registry.txt");
  options_.drives = {};
  EXPECT_TRUE(Boot({}));
}

// A Windows 9x machine starts its system in place of any driver catalog, after the drives and
// in its Windows folder under drive C:; the system's VxDs are its drivers, and the shutdown
// ends the system before the kernel. A system that cannot start fails the boot and frees the
// machine.
TEST_F(MachineTest, Win9xMachineStartsItsSystemInPlaceOfTheDrivers) {
  MachineConfig win9x = config_;
  win9x.personality = Personality::kWin9x;
  std::vector<std::string> events;
  options_.drives.attach = [&](const platform::DriveConfig& d, std::string*) {
    events.push_back(std::string("attach ") + d.letter);
    return true;
  };
  options_.drives.detach_all = [&] { events.push_back("detach"); };
  // Stands in for the system's start. It reports the drivers through `loaded` and answers an
  // object whose lifetime is the system's: the boot keeps it, and releasing it ends the system.
  options_.win9x_system = [&](Machine& m, bool first_start, std::vector<std::string>* loaded, std::string*) {
    // The boot must have made the Windows folder before it calls this hook; the event text records
    // that along with the first_start flag.
    events.push_back("system up, Windows folder " +
                     std::string(fs::exists(fs::path(win9x.folder) / "C/WINDOWS/system/vmm32.vxd") ? "made" : "missing") +
                     (first_start ? " now" : " before"));
    EXPECT_EQ(CurrentMachine(), &m);
    *loaded = {"VYNWDRES", "VYNWIFS"};
    // The integer carries no meaning. It gives the pointer a non-null value, since null means
    // failure, and its deleter records when the system goes down.
    return std::shared_ptr<void>(new int(0), [&](void* p) {
      events.push_back("system down");
      delete static_cast<int*>(p);
    });
  };
  DriverCatalog catalog;
  catalog.Add("testdev", nt::testing::TestDriverEntry, StartType::kSystem);
  std::string error;
  auto m = Machine::Boot(win9x, catalog, options_, &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(WindowsFolder(win9x), win9x.folder + "/C/WINDOWS");
  // Two entries, both from the hook's list: testdev, though in the catalog, was not loaded.
  ASSERT_EQ(m->drivers().size(), 2u);
  EXPECT_EQ(m->drivers()[1].service, "VYNWIFS");
  EXPECT_EQ(m->kernel().version().platform_id, 1u);
  EXPECT_TRUE(m->Shutdown(&error)) << error;
  // The system ends before the drives are detached, so it can still reach them while it shuts
  // down.
  EXPECT_EQ(events, (std::vector<std::string>{"attach X", "system up, Windows folder made now", "system down", "detach"}));
  m.reset();
  // The next boot finds the Windows folder there: no first start.
  events.clear();
  m = Machine::Boot(win9x, catalog, options_, &error);
  ASSERT_TRUE(m) << error;
  EXPECT_TRUE(m->Shutdown(&error)) << error;
  EXPECT_EQ(events,
            (std::vector<std::string>{"attach X", "system up, Windows folder made before", "system down", "detach"}));
  m.reset();

  events.clear();
  // A null answer fails the boot, and the hook's reason becomes the error unchanged. The drives
  // were attached by then, so they are detached again, and with no system started there is no
  // "system down" event.
  options_.win9x_system = [&](Machine&, bool, std::vector<std::string>*, std::string* why) {
    *why = "no VMM";
    return std::shared_ptr<void>();
  };
  EXPECT_FALSE(Machine::Boot(win9x, {}, options_, &error));
  EXPECT_EQ(error, "no VMM");
  EXPECT_EQ(events, (std::vector<std::string>{"attach X", "detach"}));
  EXPECT_EQ(CurrentMachine(), nullptr);
  options_.win9x_system = nullptr;
  EXPECT_TRUE(Boot({}));  // the machine is free again
}

// Runs quillon-machine with the given machine file and words (status by default) in `dir`;
// answers its exit code and output (standard error after standard output).
int RunProgram(const fs::path& machine_file, std::string* output, const std::string& words = "status",
               const fs::path& dir = {}) {
  // The shell runs this line. Single quotes hold paths with spaces together, so the paths must not
  // contain a single quote themselves; the words stay unquoted so that the shell splits them into
  // arguments.
  std::string command = (dir.empty() ? "" : "cd '" + dir.string() + "' && ") + "QUILLON_MACHINE='" +
                        machine_file.string() + "' '" + QUILLON_MACHINE_PROGRAM + "' " + words + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buf[256];
  output->clear();
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output->append(buf, n);
  int status = ::pclose(pipe);
  // pclose answers a wait status, not an exit code. A program ended by a signal gives -1, as does
  // a pipe that could not be opened, so a crash cannot pass for an expected exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(MachineTest, StatusProgramDescribesTheMachine) {
  fs::path file = dir_ / "m.ini";
  { std::ofstream(file) << "[Machine]\nFolder=win\n[Drive X]\nKind=cdrw\nBlocks=1000\n"; }
  std::string output;
  ASSERT_EQ(RunProgram(file, &output), 0) << output;
  // The expected text stops at "attached as" and leaves the rest of the line unchecked. The
  // default image lies beside the machine file and not in Folder=win.
  std::string head = "Machine: " + file.string() +
                     "\nPersonality: NT5 (version 5.1, build 2600)\nFolder: " +
                     (dir_ / "win").string() + "\nDrive X: cdrw, image " +
                     (dir_ / "disc-x.img").string() + ", 1000 blocks when blank; attached as ";
  EXPECT_EQ(output.substr(0, head.size()), head) << output;
  // The system's drivers, each loaded from its entry, the formatters last.
  EXPECT_NE(output.find("\nDriver hydmcdb: loaded\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nDriver vynnifs: loaded\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nDriver vynndrct: loaded\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nDriver vynnudfa: loaded\n"), std::string::npos) << output;
  const std::string tail =
      "\nDriver vynncofs: loaded\nState: not running (quillon-machine start keeps it running)\n";
  // Without this check a shorter output would make the unsigned subtraction below wrap round, and
  // substr would throw instead of showing the output.
  ASSERT_GE(output.size(), tail.size()) << output;
  EXPECT_EQ(output.substr(output.size() - tail.size()), tail) << output;
  EXPECT_TRUE(fs::exists(dir_ / "disc-x.img"));  // the blank medium was made
  { std::ofstream(file) << "[Drive X]\nImage=no/such/dir/x.img\n"; }
  // A missing image file is created blank, but the directories above it are not, so this drive
  // cannot be attached and the program exits with 1.
  EXPECT_EQ(RunProgram(file, &output), 1);
  EXPECT_NE(output.find("drive X: cannot be attached"), std::string::npos) << output;
  { std::ofstream(file) << "[Machine]\nPersonality=DOS\n"; }
  EXPECT_EQ(RunProgram(file, &output), 1);
  EXPECT_NE(output.find("line 2: unknown personality \"DOS\""), std::string::npos) << output;
}

// A Windows 9x machine boots for the command with its system's VxDs, the file system last.
TEST_F(MachineTest, StatusProgramBootsAWin9xMachine) {
  fs::path file = dir_ / "m.ini";
  { std::ofstream(file) << "[Machine]\nPersonality=WIN9X\nFolder=win\n[Drive X]\nKind=cdrw\nBlocks=1000\n"; }
  std::string output;
  ASSERT_EQ(RunProgram(file, &output), 0) << output;
  const std::string head = "Machine: " + file.string() + "\nPersonality: WIN9X (version 4.10, build 2222)\nFolder: " +
                           (dir_ / "win").string() + "\nDrive X: cdrw, image ";
  EXPECT_EQ(output.substr(0, head.size()), head) << output;
  EXPECT_NE(output.find("\nDriver VYNWDRES: loaded\n"), std::string::npos) << output;
  // The State line follows directly, which proves that this driver is the last one listed.
  EXPECT_NE(output.find("\nDriver VYNWIFS: loaded\nState: not running"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(dir_ / "win/C/WINDOWS/system/vmm32.vxd"));
}

// new writes a machine file with the drives named; insert and eject change the discs in them
// (the media file), status shows each drive's disc; wrong command lines exit with 2 and the
// usage, failures with 1 and the reason.
TEST_F(MachineTest, ProgramCommandsMakeMachinesAndChangeDiscs) {
  const fs::path file = dir_ / "lab.ini";
  std::string out;
  ASSERT_EQ(RunProgram(file, &out, "new lab.ini X:cdrw R:cdr:20000", dir_), 0) << out;
  EXPECT_EQ(out, "wrote " + file.string() + ": X: cdrw, R: cdr; the programs use it with QUILLON_MACHINE=lab.ini\n");
  MachineConfig config;
  {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string error;
    ASSERT_TRUE(ParseMachineFile(text, dir_.string(), &config, &error)) << error;
  }
  ASSERT_EQ(config.drives.size(), 2u);
  // The new machine's folder takes the file's name without its extension, and the images are
  // placed in it: lab.ini gives lab and lab/disc-r.img.
  EXPECT_EQ(config.folder, (dir_ / "lab").string());
  EXPECT_EQ(config.drives[1].kind, "cdr");
  EXPECT_EQ(config.drives[1].blocks, 20000u);
  EXPECT_EQ(config.drives[1].image, (dir_ / "lab" / "disc-r.img").string());

  struct Case {
    std::string words;
    int code;
    std::string shows;
  };
  // The commands build on each other and must keep this order. Status first creates the blank
  // discs; other.img then goes into X: and is refused for R:; and since X: no longer holds
  // disc-x.img, R: may take it.
  const Case cases[] = {
      // Status makes the blank discs and says what each drive holds.
      {"status", 0, "\n  disc: no volume (blank, or not formatted as this system knows), session open\nDriver"},
      {"eject R:", 0, "drive R: holds no disc\n"},
      {"insert X: other.img cdr", 0, "drive X: holds " + (dir_ / "other.img").string() + " (a new blank cdr disc)\n"},
      {"insert R: other.img", 1, "is in drive X: already (eject it there first)"},
      {"insert R: " + (dir_ / "lab" / "disc-x.img").string(), 0, "(cdrw disc)"},
      {"status", 0, "Drive X: cdr, image " + (dir_ / "other.img").string()},
      {"eject Q:", 1, "the machine has no drive Q: (its drives are X:, R:)"},
      {"eject XX:", 1, "\"XX:\" is not a drive"},
      {"insert X: a.img floppy", 2, "\"floppy\" is not a disc kind"},
      {"new lab.ini X:cdrw", 1, "exists already"},
      {"new two.ini X:cdrw x:cdr", 2, "drive X: is named twice"},
      {"frobnicate", 2, "\"frobnicate\" is not a command\nusage: quillon-machine COMMAND\n"},
      {"", 2, "a command is needed\nusage:"},
      {"--help", 0, "usage: quillon-machine COMMAND\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(RunProgram(file, &out, c.words, dir_), c.code) << out;
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
  }
  // The discs as the machine's programs find them now, in the media file.
  std::vector<DriveMedium> media;
  std::string error;
  ASSERT_TRUE(ReadMedia(config.folder, &media, &error)) << error;
  // R: was ejected and then given a disc, yet has a single entry: a later change replaces the
  // drive's earlier one.
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].letter, 'X');
  EXPECT_EQ(media[0].kind, "cdr");
  EXPECT_EQ(media[1].letter, 'R');
  EXPECT_FALSE(media[1].empty);
  // The machine applies them at boot.
  ApplyMedia(media, &config);
  // config still holds what lab.ini says, as insert and eject leave the machine file alone.
  // ApplyMedia lays the changed discs over it, the kind as well as the image.
  EXPECT_EQ(config.drives[0].image, (dir_ / "other.img").string());
  EXPECT_EQ(config.drives[0].kind, "cdr");
  EXPECT_EQ(config.drives[1].image, (dir_ / "lab" / "disc-x.img").string());
  EXPECT_EQ(config.drives[1].kind, "cdrw");
  // The drive's own disc again takes its entry out; an ejected drive boots empty.
  ASSERT_EQ(RunProgram(file, &out, "insert X: lab/disc-x.img", dir_), 1) << out;  // in R: now
  // A disc can be in one drive at a time, so R: has to let go of disc-x.img before X: can take it
  // back.
  ASSERT_EQ(RunProgram(file, &out, "eject R:", dir_), 0) << out;
  ASSERT_EQ(RunProgram(file, &out, "insert X: lab/disc-x.img", dir_), 0) << out;
  ASSERT_TRUE(ReadMedia(config.folder, &media, &error)) << error;
  // X: holds the disc its machine file names again and needs no entry. R: keeps one, because being
  // empty differs from what the file says.
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].letter, 'R');
  EXPECT_TRUE(media[0].empty);
  // An entry stands for the disc the machine file named when it was written: once the machine
  // file names another disc for the drive, that disc is in it.
  MachineConfig renamed = config;
  // R:'s entry was written while the machine file named disc-r.img. With another image named, the
  // entry no longer applies, so the drive is not empty and holds the new disc.
  renamed.drives[1].image = (dir_ / "elsewhere.img").string();
  ApplyMedia(media, &renamed);
  EXPECT_FALSE(renamed.drives[1].empty);
  EXPECT_EQ(renamed.drives[1].image, (dir_ / "elsewhere.img").string());
  { std::ofstream(MediaFilePath(config.folder), std::ios::app) << "Colour=red\n"; }
  EXPECT_FALSE(ReadMedia(config.folder, &media, &error));
  EXPECT_NE(error.find("media.ini, line 6: unknown key colour"), std::string::npos) << error;
}

}  // namespace
}  // namespace platform::machine
