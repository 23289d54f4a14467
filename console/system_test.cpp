// The whole system on emulated drives: the machine boots with the system's catalog, and oum's
// commands run through the API, the host, the I/O layers, the formatters, the device driver
// manager and the device driver down to the emulated recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/vynwapi.h"
#include "console/system_test_support.h"
#include "devices/manager/edm.h"
#include "diag/screen.h"
#include "diag/service.h"
#include "diag/zepimon.h"
#include "host/control/protocol.h"
#include "platform/core/bytes.h"
#include "platform/display/display.h"
#include "platform/machine/media.h"
#include "platform/machine/programs.h"
#include "platform/process/process.h"
#include "platform/user/user.h"
#include "programs/kwdiag/kwdiag.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace console {
namespace {

using namespace console::testing;

// Every driver of the catalog loads, the drive of the machine file reaches the host under its
// letter, and a letter the machine does not have is refused.
TEST_F(SystemTest, BootsEveryDriverAndServesTheMachinesDrive) {
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\n"));
  for (const auto& d : machine_->drivers())
    EXPECT_EQ(d.status, platform::nt::STATUS_SUCCESS) << d.service;
  EXPECT_EQ(machine_->drivers().size(), SystemCatalog().LoadOrder().size());
  RunResult r = Oum({"STATUS", "X:"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ENABLED MEDIAPRESENT PHYSMOUNTED"), std::string::npos) << r.out;
  r = Oum({"STATUS", "Y:"});
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_NE(r.out.find("ERROR: specified drive letter is not a supported drive"), std::string::npos)
      << r.out;
  r = Oum({"DUMP", "X:", "0"});
  EXPECT_EQ(r.code, 255) << r.out;
  EXPECT_NE(r.out.find("ERROR: direct IO not available for X:"), std::string::npos) << r.out;
}

// An NT 4 machine boots its own drivers (the device driver over the SCSI ports, the CD-ROM class
// driver that claims the drives, the file-system recogniser, vyn4ifs and the formatters' NT 4
// builds), says it is version 4.0, and serves its drive.
TEST_F(SystemTest, Nt4MachineBootsItsOwnDrivers) {
  personality_ = "NT4";
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\n"));
  std::vector<std::string> loaded;
  for (const auto& d : machine_->drivers()) {
    EXPECT_EQ(d.status, platform::nt::STATUS_SUCCESS) << d.service;
    loaded.push_back(d.service);
  }
  EXPECT_EQ(loaded, (std::vector<std::string>{"kwrtln", "kwdiagn", "nzepimon", "kwcdbhk4", "hydncdb", "cdrom", "Fs_Rec",
                                              "hydnddm", "vyn4ifs", "vynnpool", "vynnopio", "vynnboio",
                                              "vynndrct", "vyn4udf", "vyn4udfa", "vyn4cofs"}));
  EXPECT_EQ(platform::win32::GetVersion() & 0xFFFF, 4u);
  RunResult r = Oum({"STATUS", "X:"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ENABLED MEDIAPRESENT PHYSMOUNTED"), std::string::npos) << r.out;
}

// Without a drive letter a command takes the machine's only drive; with none or two it asks for
// one. Each drive reaches the host under the letter its machine file gives it.
TEST_F(SystemTest, DriveChoiceOnMachinesWithZeroOneAndTwoDrives) {
  const char* two = "[Drive X]\nKind=cdrw\n[Drive Y]\nKind=dvdram\nBlocks=512\n";
  struct Case {
    const char* drives;  // machine-file drive sections
    std::vector<std::string> words;
    int code;
    const char* shows;
  };
  const Case cases[] = {
      {"", {"/q", "STATUS"}, 255, "ERROR: no supported drive found\n"},
      {"[Drive X]\nKind=cdrw\n", {"/q", "STATUS"}, 0, "X:  HL-DT-ST DVD+-RW GWA4040N\n"},
      {two, {"/q", "STATUS"}, 255, "ERROR: must specify drive letter\n"},
      {two, {"/q", "STATUS", "Y:"}, 0, "OPTICAL_RAM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drives);
    ASSERT_TRUE(Boot(c.drives));
    RunResult r = Oum(c.words);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    Shutdown();
  }
}

std::vector<char> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// An image restored onto a blank rewritable medium through the direct formatter reads back
// identical with IMAGECREATE, also in a later boot of the machine: the medium persists.
TEST_F(SystemTest, ImageRestoredOntoBlankMediumReadsBackIdentical) {
  const std::string drives = "[Drive X]\nKind=dvdram\nBlocks=512\n";
  ASSERT_TRUE(Boot(drives));
  std::vector<char> image(512 * 2048);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7 + i / 2048) & 0xFF);
  { std::ofstream(dir_ / "in.bin", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size())); }
  RunResult r = Oum({"IMAGERESTORE", (dir_ / "in.bin").string(), "X:"});
  EXPECT_NE(r.out.find("unmounting\n"), std::string::npos) << r.out;
  // No file system on the restored medium: the mount that follows finds nothing to mount.
  EXPECT_NE(r.out.find("mounting\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ERROR: media write failed"), std::string::npos) << r.out;
  Shutdown();
  ASSERT_TRUE(Boot(drives));
  r = Oum({"IMAGECREATE", "X:", (dir_ / "out.bin").string()});
  EXPECT_EQ(r.code, 0) << r.out;
  std::vector<char> back = ReadFile(dir_ / "out.bin");
  EXPECT_EQ(back.size(), image.size());
  EXPECT_TRUE(back == image);
}

// A disc loaded from an image another tool made copies out with IMAGECREATE byte for byte.
TEST_F(SystemTest, ImageCreateCopiesDiscsOtherToolsMade) {
  struct Case {
    const char* image;    // named by what it is
    const char* command;  // makes it; %s is the image, %d a folder with one file
    const char* kind;
  };
  const Case cases[] = {
      {"bs2048-udf201-dvdram.img", "mkudffs --media-type=dvdram --new-file %s 1024", "dvdram"},
      // 175 blocks, no whole number of frames: the medium ends inside its last frame.
      {"pressed-iso9660.iso", "genisoimage -quiet -o %s %d", "cdrom"},
  };
  fs::create_directories(dir_ / "files");
  std::ofstream(dir_ / "files" / "readme.txt") << "hello\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const fs::path image = dir_ / c.image;
    std::string command = c.command;
    command.replace(command.find("%s"), 2, image.string());
    if (size_t d = command.find("%d"); d != std::string::npos)
      command.replace(d, 2, (dir_ / "files").string());
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "cannot run: " << command;
    const std::vector<char> made = ReadFile(image);
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + std::string(c.kind) + "\nImage=" + image.string() +
                     "\nBlocks=" + std::to_string(made.size() / 2048) + "\n"));
    const fs::path copy = dir_ / (std::string(c.image) + ".copy");
    RunResult r = Oum({"IMAGECREATE", "X:", copy.string()});
    EXPECT_EQ(r.code, 0) << r.out;
    const std::vector<char> back = ReadFile(copy);
    EXPECT_EQ(back.size(), made.size());
    EXPECT_TRUE(back == made);
    Shutdown();
  }
}

// The end of a long operation's output: the spinner before it says nothing.
std::string Tail(const std::string& out) {
  const size_t end = out.find_last_of("-\\|/");
  return end == std::string::npos ? out : out.substr(end + 1);
}

// udfinfo's verdict on an image, or true when the tool is not installed.
bool UdfinfoAccepts(const fs::path& image, std::string* report) {
  if (std::system("command -v udfinfo >/dev/null 2>&1") != 0) return true;
  const fs::path out = image.string() + ".udfinfo";
  const int rc = std::system(("udfinfo '" + image.string() + "' >'" + out.string() + "' 2>&1").c_str());
  const std::vector<char> text = ReadFile(out);
  report->assign(text.begin(), text.end());
  return rc == 0;
}

// FORMAT lays a volume on each kind of medium the UDF formatters serve, STATUS shows it mounted,
// and CLOSESESSION /F closes a write-once disc; the image each leaves is one udfinfo reads. A
// blank CD-RW takes only the full format (it is written in sequence until formatted); once
// formatted, a quick format lays a new volume on it.
TEST_F(SystemTest, FormatStatusAndCloseOnEmulatedMedia) {
  struct Step {
    std::vector<std::string> words;
    int code;
    const char* shows;
  };
  struct Case {
    const char* kind;
    const char* blocks;  // the smallest the formatters lay a volume on, for speed
    std::vector<Step> steps;
    const char* label;  // the volume udfinfo finds at the end
  };
  const Case cases[] = {
      {"cdr", "20000",
       {{{"FORMAT", "X:", "UDF", "QUILLON"}, 0, "operation successful\n"},
        {{"STATUS", "X:"}, 0, "UDF  \"QUILLON\"\n"},
        {{"STATUS", "X:"}, 0, "ATTACHED"},
        {{"CLOSESESSION", "/F", "X:"}, 0, "operation successful\n"},
        {{"FORMAT", "X:", "UDF"}, 1,
         "ERROR: general failure\n  the disc is finalized: nothing more can be written on it\n"}},
       "QUILLON"},
      {"cdrw", "6000",
       {{{"FORMAT", "X:", "UDF", "QUILLON"}, 1,
         "ERROR: general failure\n  a blank CD-RW is written in sequence until it has a full format: "
         "FORMAT /F first\n"},
        {{"FORMAT", "/F", "X:", "UDF", "QUILLON"}, 0, "operation successful\n"},
        {{"STATUS", "X:"}, 0, "UDF  \"QUILLON\"\n"},
        {{"FORMAT", "X:", "UDF", "AGAIN"}, 0, "operation successful\n"},
        {{"STATUS", "X:"}, 0, "\"AGAIN\"\n"},
        {{"CLOSESESSION", "X:"}, 0, "operation successful\n"}},
       "AGAIN"},
      // Formatted in the background: the volume is laid out and mounted at once.
      {"dvdplusrw", "32000",
       {{{"FORMAT", "/F", "X:", "UDF", "QUILLON"}, 0, "operation successful\n"},
        {{"STATUS", "X:"}, 0, "UDF  \"QUILLON\"\n"}},
       "QUILLON"},
      {"dvdram", "6000",
       {{{"FORMAT", "X:", "UDF", "QUILLON"}, 0, "operation successful\n"},
        {{"STATUS", "X:"}, 0, "\"QUILLON\"\n"},
        {{"STATUS", "X:"}, 0, "ATTACHED"}},
       "QUILLON"},
  };
  // The same steps on the three systems: through vynnifs on NT 5, vyn4ifs on NT 4 and vynwifs
  // on Windows 9x (a machine that installs the system at its first start).
  for (const char* personality : {"NT5", "NT4", "WIN9X"})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(personality) + " " + c.kind);
    const fs::path image = dir_ / (std::string(personality) + c.kind + ".img");
    personality_ = personality;
    start_system_ = personality_ == "WIN9X" ? &platform::machine::UseInstalledSystem : nullptr;
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + std::string(c.kind) + "\nImage=" + image.string() +
                     "\nBlocks=" + c.blocks + "\n"));
    for (const Step& step : c.steps) {
      std::vector<std::string> words = step.words;
      words.insert(words.begin(), "/q");
      RunResult r = Oum(words);
      SCOPED_TRACE(words[1] + (words.size() > 2 ? " " + words[2] : ""));
      EXPECT_EQ(r.code, step.code) << Tail(r.out);
      EXPECT_NE(r.out.find(step.shows), std::string::npos) << Tail(r.out);
    }
    Shutdown();
    std::string report;
    EXPECT_TRUE(UdfinfoAccepts(image, &report)) << report;
    if (!report.empty()) {
      EXPECT_NE(report.find(c.label), std::string::npos) << report;
    }
  }
}

// Three recorders with the emulator's one identity are three drives, each with its own medium:
// a finalized CD-R in one of them leaves the others' media to be seen, formatted and used, in
// the programs' sessions that name them.
TEST_F(SystemTest, DrivesOfOneIdentityEachServeTheirOwnMedium) {
  const std::string drives = "[Drive X]\nKind=cdrw\nBlocks=6000\n[Drive R]\nKind=cdr\n"
                             "Blocks=20000\n[Drive D]\nKind=dvdram\nBlocks=6000\n";
  struct Step {
    std::vector<std::string> words;
    const char* shows;
  };
  struct Session {
    const char* targets;  // the drives the session's command lines name
    std::vector<Step> steps;
  };
  const Session sessions[] = {
      {"R",
       {{{"FORMAT", "R:", "UDF", "CDR"}, "operation successful\n"},
        {{"CLOSESESSION", "/F", "R:"}, "operation successful\n"}}},
      {"X",
       {{{"STATUS", "X:"}, "ENABLED MEDIAPRESENT PHYSMOUNTED"},
        {{"FORMAT", "/F", "X:", "UDF", "CDRW"}, "operation successful\n"}}},
      {"D", {{{"FORMAT", "D:", "UDF", "RAM"}, "operation successful\n"}}},
  };
  for (const Session& session : sessions) {
    SCOPED_TRACE(session.targets);
    ASSERT_TRUE(Boot(drives, session.targets));
    for (const Step& step : session.steps) {
      std::vector<std::string> words = step.words;
      words.insert(words.begin(), "/q");
      RunResult r = Oum(words);
      EXPECT_EQ(r.code, 0) << Tail(r.out);
      EXPECT_NE(r.out.find(step.shows), std::string::npos) << Tail(r.out);
    }
    Shutdown();
  }
}

// A disc that a program ejects stays out in the next programs' machines, until one is
// inserted again (what quillon-machine insert writes in the machine's media file).
TEST_F(SystemTest, AnEjectedDiscStaysOutUntilOneIsInserted) {
  const std::string drives = "[Drive X]\nKind=cdrw\nBlocks=6000\n";
  ASSERT_TRUE(Boot(drives));
  RunResult r = Oum({"/q", "EJECT", "X:"});
  EXPECT_EQ(r.code, 0) << r.out;
  Shutdown();
  ASSERT_TRUE(Boot(drives));
  r = Oum({"/q", "STATUS", "X:"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("  ---- Status1 = 0x2000000001\nENABLED WRITABLE_DRIVE \n"), std::string::npos) << r.out;
  r = Oum({"/q", "FORMAT", "/F", "X:", "UDF"});
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.err.find("\n  there is no disc in the drive (quillon-machine insert puts one in)\n"),
            std::string::npos)
      << r.out;
  Shutdown();
  std::vector<platform::machine::DriveMedium> media;
  std::string error;
  ASSERT_TRUE(platform::machine::ReadMedia((dir_ / "m").string(), &media, &error)) << error;
  ASSERT_EQ(media.size(), 1u);
  EXPECT_TRUE(media[0].empty);
  platform::machine::SetMedium(&media, 'X', std::nullopt);  // the machine file's disc again
  ASSERT_TRUE(platform::machine::WriteMedia((dir_ / "m").string(), media, &error)) << error;
  ASSERT_TRUE(Boot(drives));
  r = Oum({"/q", "STATUS", "X:"});
  EXPECT_NE(r.out.find("ENABLED MEDIAPRESENT PHYSMOUNTED"), std::string::npos) << r.out;
}

// Ctrl-C while a FORMAT runs in a script aborts the format and ends the script; the next
// command starts afresh and formats the disc.
TEST_F(SystemTest, CtrlCAbortsTheRunningFormatAndTheScriptOnly) {
  timing_.format_ms = 3000;  // the abort arrives while the drive formats
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nBlocks=6000\n"));
  constexpr uint8_t kFormatUnit = 0x04;
  std::atomic<bool> pressed{false};
  watch_ = [&pressed](uint8_t opcode) {
    if (opcode == kFormatUnit && !pressed.exchange(true))
      platform::win32::GenerateConsoleCtrlEvent(platform::win32::CTRL_C_EVENT, 0);
  };
  const fs::path script = dir_ / "format.oum";
  std::ofstream(script) << "@FORMAT /F X: UDF QUILLON\n@ECHO after the format\n";
  RunResult r = Oum({"/q", "CALL", script.string()});
  EXPECT_TRUE(pressed);
  EXPECT_EQ(r.code, 8) << Tail(r.out);
  EXPECT_NE(r.out.find("Aborting\n"), std::string::npos) << Tail(r.out);
  EXPECT_NE(r.out.find("ERROR: aborted\n"), std::string::npos) << Tail(r.out);
  EXPECT_EQ(r.out.find("after the format"), std::string::npos) << Tail(r.out);
  watch_ = nullptr;
  r = Oum({"/q", "FORMAT", "/F", "X:", "UDF", "QUILLON"});
  EXPECT_EQ(r.code, 0) << Tail(r.out);
  EXPECT_NE(r.out.find("operation successful\n"), std::string::npos) << Tail(r.out);
  r = Oum({"STATUS", "X:"});
  EXPECT_NE(r.out.find("UDF  \"QUILLON\"\n"), std::string::npos) << r.out;
}

// A script run with CALL drives the emulated recorder: the direct formatter mounts, DUMP shows
// the frame written before, the drive unmounts and ejects, and each command's result reaches
// the script's variables and the exit code.
TEST_F(SystemTest, ScriptedSessionOnTheEmulatedDrive) {
  ASSERT_TRUE(Boot("[Drive X]\nKind=dvdram\nBlocks=512\n"));
  std::vector<char> image(512 * 2048, 0);
  std::memcpy(image.data(), "QUILLON", 7);
  { std::ofstream(dir_ / "in.bin", std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size())); }
  RunResult restored = Oum({"/q", "IMAGERESTORE", (dir_ / "in.bin").string(), "X:"});
  ASSERT_EQ(restored.out.find("ERROR: media write failed"), std::string::npos) << restored.out;
  const fs::path script = dir_ / "session.oum";
  std::ofstream(script) << "@MOUNT X: directio\n"
                           "@IF %ERRORLEVEL% != 0 GOTO failed\n"
                           "@DUMP X: 0 1\n"
                           "@STATUS X:\n"
                           "@UNMOUNT X:\n"
                           "@EJECT X:\n"
                           "@ECHO ejected %ERRORLEVEL%\n"
                           "@EXIT\n"
                           ":failed\n"
                           "@ECHO mount failed\n";
  RunResult r = Oum({"/q", "CALL", script.string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("mount failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Partition:0  Address:00000000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DIRECTIO"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ejected 0\n"), std::string::npos) << r.out;
}

// What the NT host tells through the API while no volume is mounted: the drive-state label of
// the resource driver, and a device rescan the device driver manager holds back (the status
// bit, and the notice after the next medium change). A mount finds no drive to serve until the
// rescan has run.
TEST_F(SystemTest, DriveStateLabelsAndPendingRescans) {
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\n"));
  ASSERT_EQ(api::VynInitInstance(), 1);
  char label[50] = {}, format[50] = {};
  ASSERT_TRUE(api::VynGetMediaInfo('X', label, sizeof label, format, sizeof format, nullptr));
  EXPECT_STREQ(label, "Sin montar");
  uint32_t fs_status = 0;
  ASSERT_TRUE(api::VynGetFileSystemStatus(&fs_status));
  EXPECT_EQ(fs_status & host::control::FSSTATUS_RESCANPENDING, 0u);
  // The drive's device is in use: the rescan waits.
  edm::EdmDeviceRefresh(edm::EDM_REFRESH_MARK);
  ASSERT_TRUE(api::VynGetFileSystemStatus(&fs_status));
  EXPECT_NE(fs_status & host::control::FSSTATUS_RESCANPENDING, 0u);
  int drive = 0, code = 0;
  while (api::VynGetUserNotificationCode(&drive, &code) && code != 0) {
  }
  uint32_t op = api::VynStartAsyncOp('X', 0, host::control::OP_UNMOUNT, 0, nullptr, nullptr);
  ASSERT_NE(op, 0u);
  host::control::OpStatus status;
  do {
    ASSERT_TRUE(api::VynGetOpStatus(op, &status));
  } while (status.state != host::control::OPSTATE_DONE);
  api::VynFreeOpHandle(op);
  std::vector<int> codes;
  while (api::VynGetUserNotificationCode(&drive, &code) && code != 0) codes.push_back(code);
  auto changed = std::find(codes.begin(), codes.end(), int{host::control::MEDIACHANGED});
  ASSERT_NE(changed, codes.end());
  ASSERT_NE(changed + 1, codes.end());
  EXPECT_EQ(changed[1], host::control::RESCANPENDING);
  platform::win32::HANDLE f = platform::win32::CreateFileA(
      "X:\\f.txt", platform::win32::GENERIC_READ, platform::win32::FILE_SHARE_READ, nullptr,
      platform::win32::OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(f, platform::win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::win32::GetLastError(), platform::win32::ERROR_UNRECOGNIZED_VOLUME);
  api::VynTermInstance();
}

// The trace service runs in the booted system: each UDF formatter writes its mount into the
// "UDF Formatter" window while it holds a volume, and lets the window go with the volume.
TEST_F(SystemTest, FormattersTraceIntoTheirWindowWhileTheyHoldAVolume) {
  struct Case {
    const char* kind;
    const char* blocks;
    const char* mount_line;  // the start of the line each formatter writes at its mount
  };
  const Case cases[] = {{"cdr", "20000", "Mount:"}, {"dvdram", "6000", "Mount MM="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + std::string(c.kind) + "\nBlocks=" + c.blocks +
                     "\nImage=" + (dir_ / c.kind).string() + ".img\n"));
    diag::Reader window("UDF Formatter");
    RunResult r = Oum({"/q", "FORMAT", "X:", "UDF", "TRACED"});
    EXPECT_EQ(r.code, 0) << Tail(r.out);
    std::vector<std::string> lines = window.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(c.mount_line, 0) == 0;
    })) << lines.size() << " lines";
    EXPECT_FALSE(window.WritersGone());
    r = Oum({"/q", "EJECT", "X:"});
    EXPECT_EQ(r.code, 0) << Tail(r.out);
    EXPECT_TRUE(window.WritersGone());
    Shutdown();
  }
}

// A whole session on an NT 4 machine (format, copy a file, close the session) leaves readable
// lines in the formatter's window and in the file-system driver's window of the drive, read
// back through the trace service's device as the viewer reads them.
TEST_F(SystemTest, ASessionLeavesItsTraceInTheFormattersAndTheDriversWindows) {
  namespace win32 = platform::win32;
  personality_ = "NT4";
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdr\nBlocks=20000\nImage=" + (dir_ / "cdr.img").string() + "\n"));
  win32::HANDLE device = win32::CreateFileA("\\\\.\\KWDIAGV", 0, 0, nullptr, win32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
  auto call = [&](uint32_t n, std::vector<uint8_t>& b) {
    win32::DWORD returned = 0;
    EXPECT_TRUE(win32::DeviceIoControl(device, diag::kRequestBase + 4 * n, b.data(),
                                       static_cast<win32::DWORD>(b.size()), b.data(),
                                       static_cast<win32::DWORD>(b.size()), &returned, nullptr));
    return returned;
  };
  // Holds each window as a writer of this client, so it outlives the volume, and reads it.
  auto follow = [&](const char* name) {
    std::vector<uint8_t> b(300);
    std::strcpy(reinterpret_cast<char*>(b.data()), name);
    call(7, b);
    uint32_t window = platform::Get32(b.data(), 0);
    EXPECT_NE(window, 0u) << name;
    b.assign(300, 0);
    platform::Put32(b.data(), 0, window);
    call(3, b);
    return platform::Get32(b.data(), 0);
  };
  auto lines = [&](uint32_t reader) {
    std::vector<uint8_t> b(300);
    platform::Put32(b.data(), 0, reader);
    call(5, b);
    uint32_t first = platform::Get32(b.data(), 0), open = platform::Get32(b.data(), 4);
    std::vector<std::string> text;
    for (uint32_t line = first; line != open; ++line) {
      b.assign(300, 0);
      platform::Put32(b.data(), 0, reader);
      platform::Put32(b.data(), 4, line);
      platform::Put32(b.data(), 12, 300);
      uint32_t n = call(6, b);
      text.emplace_back(reinterpret_cast<const char*>(b.data()), n);
    }
    return text;
  };
  uint32_t formatter = follow("UDF Formatter"), driver = follow("Dispatch (X:)");

  RunResult r = Oum({"/q", "FORMAT", "X:", "UDF", "TRACED"});
  ASSERT_EQ(r.code, 0) << Tail(r.out);
  const fs::path source = dir_ / "notes.txt";
  { std::ofstream(source) << "a line of notes\n"; }
  ASSERT_TRUE(win32::CopyFileA(source.string().c_str(), "X:\\notes.txt", true));
  r = Oum({"/q", "CLOSESESSION", "X:"});
  ASSERT_EQ(r.code, 0) << Tail(r.out);

  auto has = [](const std::vector<std::string>& text, const std::string& start) {
    return std::any_of(text.begin(), text.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  std::vector<std::string> udf = lines(formatter), fs = lines(driver);
  EXPECT_TRUE(has(udf, "Mount:")) << udf.size() << " lines";
  EXPECT_TRUE(has(udf, " WriteIsoBridge: ")) << udf.size() << " lines";  // the close
  EXPECT_TRUE(has(fs, "IRP_MJ_CREATE ")) << fs.size() << " lines";
  EXPECT_TRUE(has(fs, "IRP_MJ_WRITE ")) << fs.size() << " lines";
  for (const auto& text : {udf, fs})
    for (const std::string& l : text)
      EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](char c) { return c >= 32 && c < 127; })) << l;
  win32::CloseHandle(device);
}

// A CD-RW session on the booted system (format, copy, close, eject) as the device monitor, the second
// screen and the trace viewer show it: the driver's window holds the session's requests
// decoded, none is left pending at the end, the second screen shows the main window's last
// lines in 6x7 text, and the viewer, started before the session, follows the formatter's and
// the driver's windows (its timer's ticks are given by hand).
TEST_F(SystemTest, DeviceMonitorSecondScreenAndViewerFollowASession) {
  namespace win32 = platform::win32;
  namespace u = platform::user;
  ASSERT_TRUE(Boot("[Drive X]\nKind=cdrw\nBlocks=6000\nImage=" + (dir_ / "cdrw.img").string() + "\n"));
  kwdiag::RegisterKwdiag();
  auto viewer = platform::process::Start("kwdiag.exe");
  ASSERT_TRUE(viewer);
  auto tick = [] {
    u::WaitAllIdle();
    if (u::Hwnd c = u::FindWindowA(kwdiag::kControllerClass, nullptr)) u::PostMessage(c, u::WM_TIMER, 1, 0);
    u::WaitAllIdle();
  };
  auto view = [](const char* name) -> u::Hwnd {
    for (u::Hwnd w : u::GetTopLevelWindows())
      if (u::GetClassName(w) == kwdiag::kViewClass && u::GetWindowText(w) == name) return w;
    return 0;
  };
  tick();
  diag::Reader log("HYDWACC"), pending("HYDWACC pending IO"), main_window(diag::kMainWindowName);
  std::shared_ptr<zepimon::MonitorRecord> record = zepimon::FindRecord(edm::DRIVER_ID_MCDB);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->watching());

  RunResult r = Oum({"/q", "FORMAT", "/F", "X:", "UDF", "TRACED"});
  ASSERT_EQ(r.code, 0) << Tail(r.out);
  tick();
  const fs::path source = dir_ / "notes.txt";
  { std::ofstream(source) << "a line of notes\n"; }
  ASSERT_TRUE(win32::CopyFileA(source.string().c_str(), "X:\\notes.txt", true));
  tick();
  r = Oum({"/q", "CLOSESESSION", "X:"});
  ASSERT_EQ(r.code, 0) << Tail(r.out);
  r = Oum({"/q", "EJECT", "X:"});
  ASSERT_EQ(r.code, 0) << Tail(r.out);
  tick();

  std::vector<std::string> lines = log.Lines();
  auto count = [&](const std::string& start) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_GT(count("WRITE      "), 0) << lines.size() << " lines";
  EXPECT_GT(count("READ       "), 0);
  EXPECT_GT(count("CLOSEMEDIA "), 0);
  for (const std::string& l : lines) {
    // No control characters (the data bytes show bytes above 127 as the code page has them).
    EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](char c) { return c < 0 || (c >= 32 && c < 127); })) << l;
    // Each completion line ends with its status name and the pending count.
    if (l.rfind("WRITE      ", 0) == 0) {
      EXPECT_NE(l.find("-SUCCESS-"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(record->pending(), 0u);
  for (const std::string& l : pending.Lines()) EXPECT_EQ(l.rfind("QCHECKMEDIA repetition: ", 0), 0u) << l;

  // The last complete lines of the main window are the rows above the screen's cursor.
  std::vector<std::string> text = main_window.Lines();
  ASSERT_GE(text.size(), 3u);
  platform::herc::Picture picture = machine_->second_screen().Render();
  diag::ScreenLayout layout = diag::GetScreenLayout();
  ASSERT_EQ(layout.column, 0u) << main_window.Pending();
  for (uint32_t back = 1; back <= 3; ++back) {
    const std::string& line = text[text.size() - back];
    if (line.size() > layout.pane_width) break;
    uint32_t row = (layout.row + layout.total_rows - back) % layout.total_rows;
    std::string shown = diag::ScreenRowText(picture, row);
    EXPECT_EQ(shown.substr(0, line.size()), line);
    EXPECT_EQ(shown.find_first_not_of(' ', line.size()), std::string::npos) << shown;
  }
  const char* tmp = std::getenv("QUILLON_TEST_TMP");
  fs::path pictures = fs::path(tmp ? tmp : ::testing::TempDir()) / "second_screen";
  fs::create_directories(pictures);
  EXPECT_TRUE(machine_->WriteSecondScreenPng((pictures / "session.png").string()));

  // The viewer has a view of each window, following its lines; the formatter's writers left it
  // at the eject.
  for (const char* name : {"UDF Formatter", "HYDWACC", "HYDWACC pending IO", diag::kMainWindowName}) {
    SCOPED_TRACE(name);
    u::Hwnd w = view(name);
    ASSERT_NE(w, 0u);
    kwdiag::ViewState state;
    ASSERT_TRUE(kwdiag::GetViewState(w, &state));
    if (std::string(name) != "HYDWACC pending IO") {
      EXPECT_GT(state.rows, 1u);
    }
    EXPECT_TRUE(platform::display::WriteWindowPng(w, (pictures / (std::string("viewer_") + name + ".png")).string()));
  }
  kwdiag::ViewState formatter;
  ASSERT_TRUE(kwdiag::GetViewState(view("UDF Formatter"), &formatter));
  EXPECT_TRUE(formatter.writers_gone);
  u::PostMessage(u::FindWindowA(kwdiag::kControllerClass, nullptr), u::WM_CLOSE, 0, 0);
  EXPECT_TRUE(viewer->WaitEnded());
}

// A FORMAT of a CD-R whose open session holds another file system's data closes that session
// first: the data stay where they were, and the new volume starts in the next session.
TEST_F(SystemTest, FormatClosesTheFilledSessionOfAWriteOnceDisc) {
  const fs::path image = dir_ / "cdr.img";
  const std::string drives = "[Drive X]\nKind=cdr\nBlocks=40000\nImage=" + image.string() + "\n";
  ASSERT_TRUE(Boot(drives));
  // Another program records a packet at the start of the blank disc, past this system.
  std::vector<uint8_t> foreign(32 * 2048, 0x5A);
  std::memcpy(foreign.data(), "FOREIGN", 7);
  platform::storage::ScsiRequest write;
  write.cdb = {0x2A, 0, 0, 0, 0, 0, 0, 0, 32, 0};
  write.cdb_length = 10;
  write.direction = platform::storage::DataDirection::kOut;
  write.data = foreign.data();
  write.transfer_length = static_cast<uint32_t>(foreign.size());
  ASSERT_NE(Recorder(0), nullptr);
  Recorder(0)->Execute(write);
  ASSERT_EQ(write.scsi_status, platform::storage::scsi_status::kGood);
  Shutdown();

  ASSERT_TRUE(Boot(drives));
  RunResult r = Oum({"/q", "FORMAT", "X:", "UDF", "SECOND"});
  EXPECT_EQ(r.code, 0) << Tail(r.out);
  Shutdown();
  // The next boot finds the new volume in the last session; the old data are untouched.
  ASSERT_TRUE(Boot(drives));
  r = Oum({"STATUS", "X:"});
  EXPECT_NE(r.out.find("UDF  \"SECOND\"\n"), std::string::npos) << r.out;
  Shutdown();
  std::vector<char> disc = ReadFile(image);
  ASSERT_GE(disc.size(), foreign.size());
  EXPECT_TRUE(std::equal(foreign.begin(), foreign.end(), disc.begin(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

}  // namespace
}  // namespace console
