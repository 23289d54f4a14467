// Setup on a whole machine, through the programs as a person runs them: an empty NT 5 machine
// (System=None, no Windows Installer) is set up from an installation source holding SETUP.EXE,
// SETUP.INI and the product's package (built here by wixl from the build's product folder, its
// custom action the system's installer). The Windows Installer's runtime asks for a restart;
// the logon after it resumes setup from the Startup folder's shortcut; the machine then boots
// the installed drivers and formats a disc. Once silently, once under the wait dialog.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string output;
};

struct Variant {
  const char* name;
  const char* switches;  // the setup command's switches
};

class MachineSetupTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QUILLON_TEST_TMP");
    dir_ = fs::path(base ? base : "/tmp") / ("machine-setup-" + std::string(GetParam().name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    std::ofstream(dir_ / "m.ini") << "[Machine]\nPersonality=NT5\nFolder=./m\nSystem=None\n[Drive X]\nKind=cdrw\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Ran Run(const std::string& command) const {
    const std::string line = "cd '" + dir_.string() + "' && QUILLON_MACHINE=m.ini QUILLON_NO_ATTACH=1 " + command + " 2>&1";
    Ran r;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.output.append(buffer, n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // The product's package: every file of the product folder and the system's installer, which
  // the package runs once its files are in place.
  bool BuildPackage() const {
    const fs::path src = dir_ / "src";
    std::ofstream(dir_ / "prod" / "oumunin.exe") << "the system's installer\n";
    std::ofstream wxs(src / "product.wxs");
    wxs << R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{3C9F7B20-6A1D-4E2B-9F30-7D8E6C5B4A10}" Name="Quillon" Language="1033" Version="2.1.0" Manufacturer="Vantorix" UpgradeCode="{3C9F7B20-6A1D-4E2B-9F30-7D8E6C5B4A11}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Quillon">
          <Component Id="System" Guid="{3C9F7B20-6A1D-4E2B-9F30-7D8E6C5B4A12}">
)";
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "prod")) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      wxs << "            <File Id=\"" << (name == "oumunin.exe" ? std::string("oumunin") : "f" + std::to_string(n++))
          << "\" Name=\"" << name << "\" Source=\"../prod/" << name << "\""
          << (name == "ouminst.dll" ? " KeyPath=\"yes\"" : "") << "/>\n";
    }
    wxs << R"(          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Complete" Level="1"><ComponentRef Id="System"/></Feature>
    <CustomAction Id="InstallSystem" FileKey="oumunin" ExeCommand="-D:&quot;[INSTALLDIR].&quot; -I" Execute="deferred" Return="check" Impersonate="no"/>
    <InstallExecuteSequence>
      <Custom Action="InstallSystem" After="InstallFiles">NOT Installed</Custom>
    </InstallExecuteSequence>
  </Product>
</Wix>
)";
    wxs.close();
    const std::string command = "cd '" + src.string() + "' && wixl -o product.msi product.wxs >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  fs::path dir_;
};

TEST_P(MachineSetupTest, AnEmptyMachineIsSetUpAcrossTheRestartAndThenFormatsADisc) {
  const std::string machine = QUILLON_MACHINE_PROGRAM, oum = QUILLON_OUM_PROGRAM, winsh = QUILLON_WINSH_PROGRAM;
  ASSERT_EQ(Run(machine + " product prod").code, 0);
  ASSERT_TRUE(BuildPackage()) << "wixl (package msitools) builds the product's package";
  std::ofstream(dir_ / "src" / "SETUP.INI") << "[ProductInformation]\nPackageName=product.msi\nMsiVersion=2.0\n"
                                               "CheckRegKey=HKLM,SYSTEM\\CurrentControlSet\\Services\\hydnddm,\n"
                                               "[ProductFeatures]\nComplete\n";
  // The installation source's SETUP.EXE is the setup program.
  fs::create_symlink(QUILLON_SETUP_PROGRAM, dir_ / "src" / "SETUP.EXE");

  // The empty machine lacks the Windows Installer: its runtime is installed and asks for a
  // restart, which the run leaves to the resume shortcut (exit code 0x70669 reaches the shell
  // as 251).
  Ran first = Run("src/SETUP.EXE " + std::string(GetParam().switches));
  EXPECT_EQ(first.code, 251) << first.output;
  const fs::path startup = dir_ / "m" / "Profiles" / "Start Menu" / "Programs" / "Startup";
  EXPECT_TRUE(fs::exists(startup / "Vantorix Fernwick! Setup.lnk"));
  EXPECT_EQ(Run(machine + " status").output.find("Driver hydnddm"), std::string::npos);

  // The restart and the logon: setup resumes and installs the product, whose package installs
  // the system.
  Ran logon = Run(machine + " logon");
  EXPECT_EQ(logon.code, 0) << logon.output;
  EXPECT_FALSE(fs::exists(startup / "Vantorix Fernwick! Setup.lnk"));
  EXPECT_TRUE(fs::exists(dir_ / "m" / "Program Files" / "Quillon" / "ouminst.dll"));

  // The next boot starts the installed drivers, which format and write a disc.
  Ran status = Run(machine + " status");
  for (const char* driver : {"hydnddm", "vynnifs", "vynnudf"})
    EXPECT_NE(status.output.find(std::string("Driver ") + driver + ": loaded"), std::string::npos) << status.output;
  ASSERT_EQ(Run(oum + " /q FORMAT /F X: UDF QUILLON").code, 0);
  std::ofstream(dir_ / "note.txt") << "written through the drivers setup installed\n";
  ASSERT_EQ(Run(winsh + " copy note.txt X:\\note.txt").code, 0);
  EXPECT_EQ(Run(winsh + " type X:\\note.txt").output, "written through the drivers setup installed\n");

  // Setup again: the product is installed from this very package (1602 reaches the shell as 202).
  Ran again = Run("src/SETUP.EXE /qn");
  EXPECT_EQ(again.code, 202) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Runs, MachineSetupTest,
                         ::testing::Values(Variant{"Silent", "/qn"}, Variant{"WaitDialog", ""}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
