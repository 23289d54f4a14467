// The setup program's flow on a machine of its own: a real package built by wixl, the Windows
// Installer stand-in, the Startup folder's resume shortcut and the logon that follows a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "platform/display/display.h"
#include "platform/msi/msi.h"
#include "platform/nt/kernel.h"
#include "platform/process/process.h"
#include "platform/shell/shell_link.h"
#include "platform/user/dialog.h"
#include "platform/user/user.h"
#include "platform/win32/system.h"
#include "setup/desktop_message_box.h"
#include "setup/http_test_server.h"
#include "setup/sha256.h"
#include "setup/installer.h"
#include "setup/message_box.h"
#include "setup/reboot_hook.h"
#include "setup/setup_options.h"
#include "setup/setup_worker.h"
#include "setup/test_support.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
namespace u = platform::user;

constexpr const char* kProductCode = "{7A0E5C11-3B2D-4F60-8E19-5C4D3B2A1F00}";

std::string Wxs(const std::string& version) {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id=")" + std::string(kProductCode) + R"(" Name="Quillon Writer" Language="1033" Version=")" + version +
         R"(" Manufacturer="Vantorix" UpgradeCode="{7A0E5C11-3B2D-4F60-8E19-5C4D3B2A1F01}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes"/>
    <Property Id="ShortProductName" Value="Quillon"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Quillon">
          <Component Id="Main" Guid="{7A0E5C11-3B2D-4F60-8E19-5C4D3B2A1F02}">
            <File Id="readme.txt" Source="readme.txt" KeyPath="yes"/>
            <File Id="helper.exe" Source="helper.exe"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Complete" Level="1"><ComponentRef Id="Main"/></Feature>
    <CustomAction Id="Setup" FileKey="helper.exe" ExeCommand="-I" Execute="deferred" Return="check" Impersonate="no"/>
    <CustomAction Id="Remove" FileKey="helper.exe" ExeCommand="-U" Execute="deferred" Return="check" Impersonate="no"/>
    <InstallExecuteSequence>
      <Custom Action="Setup" After="InstallFiles">NOT Installed</Custom>
      <Custom Action="Remove" Before="RemoveFiles">REMOVE="ALL"</Custom>
    </InstallExecuteSequence>
  </Product>
</Wix>
)";
}

class SetupFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    kernel_ = platform::nt::Kernel::Start(platform::nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    root_ = testing::TestFolder("setup-flow");
    folders_.emplace(root_ / "m");
    src_ = root_ / "src";
    fs::create_directories(src_);
    fs::create_directories(startup_ = root_ / "m" / "Startup");
    w32::SetSpecialFolder(w32::CSIDL_STARTUP, startup_.string());
    platform::msi::RegisterWindowsInstaller();
    // The product's custom action: records what it was asked and may wait for the test.
    w32::RegisterProgram("HELPER.EXE", [this](const std::string& line, const std::string&) -> w32::DWORD {
      helper_lines_ += line.substr(line.rfind(' ') + 1) + "\n";
      return helper_exit_;
    });
    w32::RegisterProgram("SETUP.EXE", [](const std::string&, const std::string&) { return RunSetupApplication(); });
    testing::WriteHostFile(src_ / "SETUP.EXE", "the setup program\n");
    BuildPackage("1.0.0");
    WriteSetupIni("");
    ResetRestartRequest();
  }
  void TearDown() override {
    w32::UnregisterProgram("HELPER.EXE");
    w32::UnregisterProgram("SETUP.EXE");
    SetMessageBoxPresenter(nullptr);
    w32::SetSpecialFolder(w32::CSIDL_STARTUP, "");
    folders_.reset();
    w32::CloseAllHandles();
    kernel_->Shutdown();
  }

  void BuildPackage(const std::string& version) {
    testing::WriteHostFile(src_ / "readme.txt", "Quillon " + version + "\n");
    testing::WriteHostFile(src_ / "helper.exe", "helper\n");
    testing::WriteHostFile(src_ / "product.wxs", Wxs(version));
    const std::string command = "cd '" + src_.string() + "' && wixl -o product.msi product.wxs >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "wixl (package msitools) builds the test package";
  }

  void WriteSetupIni(const std::string& extra_information, const std::string& extra_sections = "") {
    testing::WriteHostFile(src_ / "SETUP.INI", "[ProductInformation]\nPackageName=product.msi\nMsiVersion=2.0.2600\n" +
                                                   extra_information + "\n[ProductFeatures]\nComplete\n" + extra_sections);
  }

  // Runs SETUP.EXE of the source with this command text as a process of the machine.
  uint32_t RunSetup(const std::string& text) {
    const std::string line = "\"" + (src_ / "SETUP.EXE").string() + "\"" + (text.empty() ? "" : " " + text);
    auto process = platform::process::Create({(src_ / "SETUP.EXE").string(), line, src_.string(), std::nullopt});
    platform::process::ScopedAttach attach(process);
    const uint32_t code = RunSetupApplication();
    process->Exit(code);
    return code;
  }

  // The logon after a restart: the Startup folder's programs run, and everything they started ends.
  std::vector<uint32_t> Logon() {
    std::vector<uint32_t> codes = platform::shell::RunStartupPrograms();
    platform::process::JoinStarted();
    return codes;
  }

  std::vector<fs::path> Shortcuts() const {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(startup_)) files.push_back(e.path());
    return files;
  }

  std::unique_ptr<platform::nt::Kernel> kernel_;
  fs::path root_, src_, startup_;
  std::optional<testing::ScopedMachineFolders> folders_;
  std::string helper_lines_;
  w32::DWORD helper_exit_ = 0;
};

TEST_F(SetupFlowTest, ASilentRunInstallsTheRuntimeRestartsAndResumesFromTheStartupShortcut) {
  const fs::path installed = root_ / "m" / "Program Files" / "Quillon";
  // An empty machine has no Windows Installer: its runtime is installed and asks for a restart.
  EXPECT_EQ(RunSetup("/qn PRODUCTKEY=secret-key"), kExitIntermediateRestart);
  EXPECT_TRUE(RestartWasRequested());
  EXPECT_FALSE(fs::exists(installed));
  auto shortcuts = Shortcuts();
  ASSERT_EQ(shortcuts.size(), 1u);
  EXPECT_EQ(shortcuts[0].filename(), kResumeShortcutName);
  std::string program, arguments, marker;
  ASSERT_TRUE(ReadResumeShortcut(nullptr, shortcuts[0].string(), &program, &arguments, &marker));
  program = w32::HostFilePath(program.c_str());
  EXPECT_EQ(marker, (src_ / "SETUP.INI").string() + ".Intermediate.2");
  EXPECT_EQ(fs::path(program).filename(), "SETUP.EXE");
  EXPECT_NE(fs::path(program).parent_path(), src_);  // the temporary copy
  EXPECT_TRUE(fs::exists(program));
  EXPECT_EQ(arguments, "/qn /~");
  // Properties may be secrets: the shortcut, a file anyone may read, does not carry them.
  EXPECT_EQ(testing::ReadHostFile(shortcuts[0]).find("secret"), std::string::npos);

  // The restart: the logon starts the temporary copy, which hands over to the source's setup;
  // that one resumes after the runtime's installation and installs the product.
  ResetRestartRequest();
  EXPECT_EQ(Logon(), std::vector<uint32_t>{0});
  EXPECT_EQ(testing::ReadHostFile(installed / "readme.txt"), "Quillon 1.0.0\n");
  EXPECT_EQ(helper_lines_, "-I\n");
  EXPECT_EQ(platform::msi::MsiQueryProductStateA(kProductCode), platform::msi::INSTALLSTATE_DEFAULT);
  EXPECT_TRUE(Shortcuts().empty());
  EXPECT_FALSE(fs::exists(fs::path(program).parent_path()));  // the temporary copy is gone
  EXPECT_FALSE(RestartWasRequested());

  // The same package again: already installed.
  EXPECT_EQ(RunSetup("/qn"), kExitUserDeclined);
  EXPECT_EQ(helper_lines_, "-I\n");
  // A changed package of a newer version replaces the installed one.
  BuildPackage("1.1.0");
  EXPECT_EQ(RunSetup("/qn"), 0u);
  EXPECT_EQ(helper_lines_, "-I\n-U\n-I\n");
  EXPECT_EQ(testing::ReadHostFile(installed / "readme.txt"), "Quillon 1.1.0\n");
  // A changed package of the installed version in a quiet run leaves the product as it is.
  BuildPackage("1.1.0");
  EXPECT_EQ(RunSetup("/qn"), 0u);
  EXPECT_EQ(helper_lines_, "-I\n-U\n-I\n");
}

TEST_F(SetupFlowTest, ARestartTheProductNeedsWaitsForThePostInstallCommands) {
  platform::msi::InstallRuntimeFiles();
  std::string post_lines;
  w32::RegisterProgram("POSTCMD.EXE", [&](const std::string& line, const std::string&) -> w32::DWORD {
    post_lines += line.substr(line.rfind(' ') + 1) + "\n";
    return 0;
  });
  WriteSetupIni("", "[PostInstallCommands]\nPOSTCMD.EXE after\n");
  helper_exit_ = 3010;  // the product asks for a restart
  EXPECT_EQ(RunSetup("/qn"), kExitRestartStarted);
  EXPECT_EQ(helper_lines_, "-I\n");
  EXPECT_EQ(post_lines, "after\n");
  EXPECT_TRUE(RestartWasRequested());
  EXPECT_TRUE(Shortcuts().empty());
  w32::UnregisterProgram("POSTCMD.EXE");
}

// A program that holds its window until it is told it may go.
struct NoteProgram {
  std::thread thread;
  std::atomic<u::Hwnd> window{0};
  std::atomic<bool> closes{true};
  std::atomic<int> close_requests{0};
  std::atomic<int> quits{0};
  explicit NoteProgram(bool closes_at_once) {
    closes = closes_at_once;
    thread = std::thread([this] {
      static NoteProgram* self;
      self = this;
      u::WNDCLASSA wc{};
      wc.lpszClassName = "QuillonNote";
      wc.lpfnWndProc = [](u::Hwnd h, uint32_t m, u::WParam w, u::LParam l) -> u::LResult {
        if (m == u::WM_CLOSE) {
          ++self->close_requests;
          if (self->closes) u::DestroyWindow(h);
          return 0;
        }
        return u::DefWindowProc(h, m, w, l);
      };
      u::RegisterClassA(&wc);
      window = u::CreateWindowExA(0, "QuillonNote", "notes.txt - Note", u::WS_OVERLAPPEDWINDOW | u::WS_VISIBLE, 0, 0,
                                  200, 100, 0, 0, 0, nullptr);
      u::Msg msg;
      while (u::GetMessage(&msg, 0)) {
        u::DispatchMessage(msg);
        if (!u::IsWindow(window)) break;
      }
      if (msg.message == u::WM_QUIT) ++quits;
    });
    while (!window) std::this_thread::yield();
  }
  void Finish() {
    closes = true;
    if (u::IsWindow(window)) u::PostMessage(window, u::WM_CLOSE, 0, 0);
    thread.join();
  }
};

TEST_F(SetupFlowTest, TheWaitDialogShowsWhileTheRunWaitsForAListedProgram) {
  platform::msi::InstallRuntimeFiles();
  WriteSetupIni("", "[ShutdownApplication]\nQuillonNote,Note,20,0,0,0\n");
  // The note program keeps its window until the test lets it go: the run waits under its dialog
  // (asked again and again, the box with no person answers its default, Yes).
  NoteProgram note(false);
  std::promise<uint32_t> code;
  std::thread program([&] { code.set_value(RunSetup("")); });
  platform::display::ScriptedUser person((root_ / "pictures").string());
  u::Hwnd dialog = person.WaitForWindow("Setup");
  EXPECT_NE(dialog, 0u);
  EXPECT_EQ(u::GetDlgItemText(dialog, 1000), "Please wait while setup loads....");
  person.SnapWindow("wait_dialog", dialog);
  // The dialog cannot be closed from its window while the run goes on.
  u::PostMessage(dialog, u::WM_CLOSE, 0, 0);
  person.Settle();
  EXPECT_TRUE(u::IsWindow(dialog));
  EXPECT_EQ(helper_lines_, "");
  note.Finish();
  program.join();
  EXPECT_EQ(code.get_future().get(), 0u);
  EXPECT_FALSE(u::IsWindow(dialog));
  EXPECT_EQ(helper_lines_, "-I\n");
  EXPECT_GE(note.close_requests, 1);
  EXPECT_EQ(note.quits, 0);
  ASSERT_TRUE(fs::exists(root_ / "pictures" / "wait_dialog.png"));
  const char* base = std::getenv("QUILLON_TEST_TMP");
  fs::copy_file(root_ / "pictures" / "wait_dialog.png", fs::path(base ? base : "/tmp") / "setup_wait_dialog.png",
                fs::copy_options::overwrite_existing);
}

TEST_F(SetupFlowTest, ARunningListedProgramIsAskedToCloseAndTheRunWaitsForIt) {
  platform::msi::InstallRuntimeFiles();
  WriteSetupIni("", "[ShutdownApplication]\nQuillonNote,Note,20,0,0,0\n");
  {
    NoteProgram note(true);
    EXPECT_EQ(RunSetup("/qn"), 0u);
    EXPECT_EQ(note.close_requests, 1);
    EXPECT_EQ(note.quits, 0);  // asked to close, never told to quit
    note.Finish();
  }
  EXPECT_EQ(helper_lines_, "-I\n");
}

TEST_F(SetupFlowTest, AProgramThatStaysEndsAQuietRunAndAsksThePersonOtherwise) {
  platform::msi::InstallRuntimeFiles();
  WriteSetupIni("", "[ShutdownApplication]\nQuillonNote,,20,0,0,0\n");
  NoteProgram note(false);
  EXPECT_EQ(RunSetup("/qn"), kExitFailed);
  // With a person: asked to close the program; "No" ends the run.
  struct Answer : MessageBoxPresenter {
    int asked = 0;
    int Show(const MessageDialog&) override {
      ++asked;
      return kIdNo;
    }
  } answer;
  SetMessageBoxPresenter(&answer);
  EXPECT_EQ(RunSetup("/qb"), kExitUserDeclined);
  EXPECT_EQ(answer.asked, 1);
  EXPECT_EQ(helper_lines_, "");
  EXPECT_EQ(note.quits, 0);
  note.Finish();
}

TEST_F(SetupFlowTest, EveryRefusalEndsWithItsExitCode) {
  platform::msi::InstallRuntimeFiles();
  struct Case {
    const char* what;
    std::string information, sections, text;
    uint32_t code;
  } cases[] = {
      {"platform", "Platforms=9X:4.10", "", "/qn", kExitPlatform},
      {"NT too old", "Platforms=NT:6.0", "", "/qn", kExitPlatform},
      {"incompatible application", "", "[IncompatibleAppExit]\nOldWriter\n", "/qn", kExitFailed},
      // The package cannot be read: its identity is asked for before it was opened.
      {"missing package", "", "", "/qn", 0x8004006C},
      {"refused command line", "", "", "/qn /y", 0x80070005},
      {"Windows Installer too new to have", "", "", "/qn", 0},
  };
  // OldWriter is installed: its Uninstall entry.
  w32::HKEY key;
  ASSERT_EQ(w32::RegCreateKeyExA(w32::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OldWriter", 0,
                                 nullptr, 0, w32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  w32::RegSetValueExA(key, "DisplayName", 0, w32::REG_SZ, reinterpret_cast<const uint8_t*>("Old Writer"), 11);
  w32::RegSetValueExA(key, "UninstallString", 0, w32::REG_SZ, reinterpret_cast<const uint8_t*>("oldun.exe"), 10);
  w32::RegCloseKey(key);
  for (const Case& c : cases) {
    WriteSetupIni(c.information, c.sections);
    if (std::string(c.what) == "missing package") fs::rename(src_ / "product.msi", src_ / "away.msi");
    EXPECT_EQ(RunSetup(c.text), c.code) << c.what;
    if (std::string(c.what) == "missing package") fs::rename(src_ / "away.msi", src_ / "product.msi");
    EXPECT_TRUE(Shortcuts().empty()) << c.what;
  }
  // Another setup of the same setup data file runs.
  w32::HANDLE other = w32::CreateMutexA(nullptr, w32::TRUE, ("Global\\SETUP " + [&] {
                                          std::string n = (src_ / "SETUP.INI").string();
                                          for (char& ch : n)
                                            if (ch == '/' || ch == '\\') ch = '_';
                                          return n;
                                        }()).c_str());
  EXPECT_EQ(RunSetup("/qn"), kExitAlreadyRunning);
  w32::CloseHandle(other);
  // The worker without its parameters.
  EXPECT_EQ(RunSetupWorker(nullptr), kExitBadParameters);
  // A command line without the program's name.
  {
    auto process = platform::process::Create({(src_ / "SETUP.EXE").string(), "   ", src_.string(), std::nullopt});
    platform::process::ScopedAttach attach(process);
    EXPECT_EQ(RunSetupApplication(), kExitNoProgramName);
    process->Exit(0);
  }
  // A runtime installer that leaves the Windows Installer as old as it was.
  fs::remove(root_ / "m" / "WINDOWS" / "SYSTEM32" / "MSI.DLL");
  w32::RegisterProgram("INSNTMSI.EXE", [](const std::string&, const std::string&) -> w32::DWORD { return 0; });
  EXPECT_EQ(RunSetup("/qn"), kExitUserDeclined);
  platform::msi::RegisterWindowsInstaller();
  // A user who is no administrator cannot install the Windows Installer's runtime.
  WriteSetupIni("");
  fs::remove(root_ / "m" / "WINDOWS" / "SYSTEM32" / "MSI.DLL");
  w32::ProcessToken user;
  user.administrator = false;
  w32::SetProcessToken(user);
  EXPECT_EQ(RunSetup("/qn"), kExitFailed);
  EXPECT_FALSE(fs::exists(root_ / "m" / "WINDOWS" / "SYSTEM32" / "MSI.DLL"));
  w32::SetProcessToken(w32::ProcessToken{});
}

TEST_F(SetupFlowTest, ATemporaryCopyRunsOnlyTheSetupThatItsSourceIniNames) {
  const fs::path copy = root_ / "copy";
  struct Case {
    const char* what;
    std::string source_ini;
    uint32_t code;
  } cases[] = {
      {"incomplete", "[All]\nInstallSourceProg=" + (src_ / "SETUP.EXE").string() + "\n", kExitSourceIniIncomplete},
      {"setup gone", "[All]\nInstallSourceProg=" + (root_ / "gone" / "SETUP.EXE").string() +
                         "\nInstallSourceCmd=x\nInstallSourceIni=SETUP.INI\n",
       kExitSetupMissingOnSource},
      {"another program", "[All]\nInstallSourceProg=" + (src_ / "SETUP.EXE").string() +
                              "\nInstallSourceCmd=\"" + (src_ / "helper.exe").string() + "\" /x\nInstallSourceIni=SETUP.INI\n",
       kExitSourceIniIncomplete},
  };
  for (const Case& c : cases) {
    // A temporary copy removes itself at its end.
    fs::create_directories(copy);
    testing::WriteHostFile(copy / "SETUP.EXE", "copy\n");
    fs::copy_file(src_ / "SETUP.INI", copy / "SETUP.INI", fs::copy_options::overwrite_existing);
    testing::WriteHostFile(copy / "source.ini", c.source_ini);
    auto process = platform::process::Create({(copy / "SETUP.EXE").string(), "\"" + (copy / "SETUP.EXE").string() + "\" /qn",
                                              copy.string(), std::nullopt});
    platform::process::ScopedAttach attach(process);
    EXPECT_EQ(RunSetupApplication(), c.code) << c.what;
    process->Exit(0);
    EXPECT_FALSE(fs::exists(copy)) << c.what;
  }
  EXPECT_EQ(helper_lines_, "");
}

TEST_F(SetupFlowTest, ADownloadedRuntimeRunsOnlyWithTheDigestTheSetupDataGives) {
  // The runtime's installer is not on the source: it is fetched over the loopback network.
  w32::UnregisterProgram("INSNTMSI.EXE");
  w32::RegisterProgram("QZRUNTIME.EXE", [](const std::string&, const std::string&) -> w32::DWORD {
    return platform::msi::InstallRuntimeFiles() ? 0 : 1603;
  });
  const std::string runtime = "the Windows Installer runtime";
  testing::HttpTestServer server;
  server.Route("/QZRUNTIME.EXE", testing::HttpRoute::File(runtime));
  const std::string url = "NTMsiInstaller=" + server.Url("/QZRUNTIME.EXE") + "\n";
  struct Case {
    const char* what;
    std::string digest_line;
    uint32_t code;
  } cases[] = {
      {"no digest", "", kExitFailed},
      {"another program's digest", "NTMsiInstallerSHA256=" + Sha256Hex("another program") + "\n", kExitFailed},
      {"its digest", "NTMsiInstallerSHA256=" + Sha256Hex(runtime) + "\n", 0},
  };
  for (const Case& c : cases) {
    WriteSetupIni(url + c.digest_line);
    EXPECT_EQ(RunSetup("/qn"), c.code) << c.what;
    EXPECT_EQ(fs::exists(root_ / "m" / "WINDOWS" / "SYSTEM32" / "MSI.DLL"), c.code == 0) << c.what;
  }
  EXPECT_EQ(helper_lines_, "-I\n");
  // Without a digest nothing is fetched; each download asks for the size first.
  EXPECT_EQ(server.Requests().size(), 4u);
  w32::UnregisterProgram("QZRUNTIME.EXE");
  platform::msi::RegisterWindowsInstaller();
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string(1000, 'a')), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

TEST(SetupCommandLine, OnlyAWordThatBeginsWithSlashQMakesARunSilent) {
  struct Case {
    const char* line;
    bool silent;
  } cases[] = {{"setup.exe /qn", true},          {"setup.exe /Q", true},
               {"setup.exe /qb", false},         {"setup.exe /qn /qf", false},
               {"setup.exe", false},             {"\"c:/quillon/setup.exe\" /i x.msi", false},
               {"setup.exe TARGETDIR=d:/q", false}, {"setup.exe /qn+", true}};
  for (const Case& c : cases) EXPECT_EQ(IsSilentCommandLine(c.line), c.silent) << c.line;
}

}  // namespace
}  // namespace setup
