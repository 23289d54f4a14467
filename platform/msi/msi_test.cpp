// The Windows Installer stand-in over real packages that wixl builds from a small WiX source:
// MSIEXEC installs a package's files, registry values and product record and runs its custom
// actions; MSI.DLL answers the queries setup programs make; an uninstall takes it all away.
#include "platform/msi/msi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/nt/kernel.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace platform::msi {
namespace {

namespace fs = std::filesystem;
namespace w32 = platform::win32;

// The tests drive a simulated machine from outside: a fixture starts a kernel, points the system
// folders into a scratch directory and registers the installer programs plus a fake helper.
// Packages are generated as WiX source, compiled by the external wixl tool and handed to
// RunMsiexec, whose effects are then read back from disk, from the registry and through the Msi
// query functions. The helper's recorded command lines and its preset exit code, both held in the
// fixture, show when custom actions ran. This product code is shared by the package source and the
// queries, so they must agree.
constexpr const char* kProductCode = "{5D1C2B3A-0000-4C3E-9A11-2F0E6B7C8D90}";

// Only the version varies between calls; product, upgrade and component codes stay fixed, so two
// builds count as the same product. No package code is given here, which leaves each build with
// its own. Setup is sequenced after InstallFiles and Remove before RemoveFiles because both run
// the installed helper.exe, which has to be on disk at that moment. The conditions confine Setup
// to a first install and Remove to a full removal.
std::string Wxs(const std::string& version) {
  return R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id=")" + std::string(kProductCode) + R"(" Name="Quillon Test" Language="1033" Version=")" + version +
         R"(" Manufacturer="Vantorix" UpgradeCode="{5D1C2B3A-0000-4C3E-9A11-2F0E6B7C8D91}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Quillon">
          <Component Id="Main" Guid="{5D1C2B3A-0000-4C3E-9A11-2F0E6B7C8D92}">
            <File Id="readme.txt" Source="readme.txt" KeyPath="yes"/>
            <File Id="helper.exe" Source="helper.exe"/>
            <RegistryValue Root="HKLM" Key="Software\Quillon" Name="Path" Type="string" Value="[INSTALLDIR]"/>
            <RegistryValue Root="HKLM" Key="Software\Quillon" Name="Level" Type="integer" Value="7"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Complete" Level="1"><ComponentRef Id="Main"/></Feature>
    <CustomAction Id="Setup" FileKey="helper.exe" ExeCommand="-D:&quot;[INSTALLDIR]&quot; -I" Execute="deferred" Return="check" Impersonate="no"/>
    <CustomAction Id="Remove" FileKey="helper.exe" ExeCommand="-U" Execute="deferred" Return="check" Impersonate="no"/>
    <InstallExecuteSequence>
      <Custom Action="Setup" After="InstallFiles">NOT Installed</Custom>
      <Custom Action="Remove" Before="RemoveFiles">REMOVE="ALL"</Custom>
    </InstallExecuteSequence>
  </Product>
</Wix>
)";
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string RegText(const std::string& key, const char* name) {
  w32::HKEY k;
  if (w32::RegOpenKeyExA(w32::HKEY_LOCAL_MACHINE, key.c_str(), 0, w32::KEY_READ, &k) != 0) return "<no key>";
  char buffer[512] = {};
  // Offering 511 of the 512 zeroed bytes keeps a final zero in place, so the text ends even if the
  // stored value has no terminator.
  w32::DWORD type = 0, size = sizeof buffer - 1;
  const bool ok = w32::RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &size) == 0;
  w32::RegCloseKey(k);
  if (!ok) return "<none>";
  if (type == w32::REG_DWORD) return "#" + std::to_string(*reinterpret_cast<uint32_t*>(buffer));
  return buffer;
}

class MsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    kernel_ = platform::nt::Kernel::Start(platform::nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    const char* base = std::getenv("QUILLON_TEST_TMP");
    // The process id keeps parallel test processes apart; what an earlier run with the same id
    // left behind is deleted first.
    dir_ = fs::path(base ? base : "/tmp") / ("msi-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "m" / "WINDOWS" / "system32");
    fs::create_directories(dir_ / "src");
    w32::SetSystemFolders({(dir_ / "m" / "WINDOWS").string(), (dir_ / "m" / "WINDOWS" / "system32").string(),
                           (dir_ / "m" / "TEMP").string()});
    RegisterWindowsInstaller();
    // The custom actions' program records each command line it is given.
    w32::RegisterProgram("HELPER.EXE", [this](const std::string& line, const std::string&) -> w32::DWORD {
      helper_lines_ += line + "\n";
      return helper_code_;
    });
  }
  void TearDown() override {
    w32::UnregisterProgram("HELPER.EXE");
    // The folder setting outlives the fixture, so it is reset before the directory it names is
    // deleted.
    w32::SetSystemFolders({});
    w32::CloseAllHandles();
    kernel_->Shutdown();
    fs::remove_all(dir_);
  }

  // Builds the package with wixl; false when wixl is missing.
  fs::path Build(const std::string& version, const std::string& name) {
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // wixl reads them.
    std::ofstream(dir_ / "src" / "readme.txt") << "version " << version << "\n";
    std::ofstream(dir_ / "src" / "helper.exe") << "helper\n";
    std::ofstream(dir_ / "src" / (name + ".wxs")) << Wxs(version);
    const std::string command = "cd '" + (dir_ / "src").string() + "' && wixl -o " + name + ".msi " + name +
                                ".wxs >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "wixl (package msitools) builds the test package";
    return dir_ / "src" / (name + ".msi");
  }

  // Reads property 9 of the summary stream as text, the value the install test expects to find
  // registered as PackageCode.
  std::string SummaryPackageCode(const fs::path& package) {
    MSIHANDLE db = 0, summary = 0;
    EXPECT_EQ(MsiOpenDatabaseA(package.c_str(), nullptr, &db), ERROR_SUCCESS);
    EXPECT_EQ(MsiGetSummaryInformationA(db, nullptr, 0, &summary), ERROR_SUCCESS);
    char code[64] = {};
    uint32_t size = sizeof code, type = 0;
    int32_t value = 0;
    EXPECT_EQ(MsiSummaryInfoGetPropertyA(summary, 9, &type, &value, nullptr, code, &size), ERROR_SUCCESS);
    MsiCloseHandle(summary);
    MsiCloseHandle(db);
    return code;
  }

  std::unique_ptr<platform::nt::Kernel> kernel_;
  fs::path dir_;
  std::string helper_lines_;
  w32::DWORD helper_code_ = 0;
};

TEST_F(MsiTest, TheRuntimeLibraryLoadsOnlyOnceItsInstallerHasRun) {
  EXPECT_EQ(w32::LoadLibraryA("MSI.DLL"), nullptr);
  w32::STARTUPINFOA startup{};
  w32::PROCESS_INFORMATION info{};
  // Nothing writes an INSNTMSI.EXE into src; the launch relies on the program registered in SetUp.
  ASSERT_TRUE(w32::CreateProcessA(nullptr, ("\"" + (dir_ / "src" / "INSNTMSI.EXE").string() + "\" /Q").c_str(), nullptr,
                                  nullptr, w32::FALSE, 0, nullptr, nullptr, &startup, &info));
  // The exit code is final only once the process has ended.
  w32::WaitForSingleObject(info.hProcess, w32::INFINITE);
  w32::DWORD code = 0;
  w32::GetExitCodeProcess(info.hProcess, &code);
  w32::CloseHandle(info.hProcess);
  EXPECT_EQ(code, 3010u);  // the new runtime serves after a restart
  w32::HMODULE msi = w32::LoadLibraryA("MSI.DLL");
  ASSERT_NE(msi, nullptr);
  auto get_version = reinterpret_cast<int32_t (*)(DLLVERSIONINFO*)>(w32::GetProcAddress(msi, "DllGetVersion"));
  ASSERT_NE(get_version, nullptr);
  // The caller fills in the structure size before the call, as the Win32 convention for
  // DllGetVersion requires.
  DLLVERSIONINFO v{sizeof v, 0, 0, 0, 0};
  EXPECT_EQ(get_version(&v), 0);
  // Packs the version into one number: 2 * 10000 + 0 * 1000 + 2600 = 22600.
  EXPECT_EQ(v.dwMajorVersion * 10000 + v.dwMinorVersion * 1000 + v.dwBuildNumber, 22600u);
  w32::FreeLibrary(msi);
}

TEST_F(MsiTest, APackageIsInstalledQueriedAndRemoved) {
  const fs::path package = Build("1.2.3", "product");
  ASSERT_TRUE(fs::exists(package));
  const fs::path installed = dir_ / "m" / "Program Files" / "Quillon";

  // The package's own tables, through a view as setup programs read them.
  MSIHANDLE db = 0, view = 0, record = 0;
  ASSERT_EQ(MsiOpenDatabaseA(package.c_str(), nullptr, &db), ERROR_SUCCESS);
  ASSERT_EQ(MsiDatabaseOpenViewA(db, "SELECT * FROM `Property` WHERE `Property`='ProductVersion'", &view), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewFetch(view, &record), ERROR_SUCCESS);
  char text[8] = {};
  // Three bytes cannot hold "1.2.3", so the call reports the needed length, 5 without the
  // terminator. The size is both input and output and must be set again before the retry.
  uint32_t size = 3;
  EXPECT_EQ(MsiRecordGetStringA(record, 2, text, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  size = sizeof text;
  EXPECT_EQ(MsiRecordGetStringA(record, 2, text, &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "1.2.3");
  MSIHANDLE none = 0;
  EXPECT_EQ(MsiViewFetch(view, &none), ERROR_NO_MORE_ITEMS);
  for (MSIHANDLE h : {record, view, db}) EXPECT_EQ(MsiCloseHandle(h), ERROR_SUCCESS);
  EXPECT_EQ(MsiCloseHandle(db), ERROR_INVALID_HANDLE);

  EXPECT_EQ(MsiQueryProductStateA(kProductCode), INSTALLSTATE_UNKNOWN);
  // The custom action's restart request is expected to become msiexec's own exit code.
  helper_code_ = 3010;
  EXPECT_EQ(RunMsiexec("MSIEXEC.EXE /i \"" + package.string() + "\" /qn"), 3010u);
  EXPECT_EQ(Read(installed / "readme.txt"), "version 1.2.3\n");
  // INSTALLDIR expands with a trailing slash, which is why the slash stands inside the closing
  // quote here and at the end of the Path value below.
  EXPECT_EQ(helper_lines_, "\"" + (installed / "helper.exe").string() + "\" -D:\"" + installed.string() + "/\" -I\n");
  EXPECT_EQ(RegText("Software\\Quillon", "Path"), installed.string() + "/");
  EXPECT_EQ(RegText("Software\\Quillon", "Level"), "#7");

  EXPECT_EQ(MsiQueryProductStateA(kProductCode), INSTALLSTATE_DEFAULT);
  char code[64] = {};
  size = sizeof code;
  ASSERT_EQ(MsiGetProductInfoA(kProductCode, "PackageCode", code, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(code), SummaryPackageCode(package));
  EXPECT_EQ(MsiQueryFeatureStateA(kProductCode, "Complete"), INSTALLSTATE_LOCAL);
  EXPECT_EQ(MsiQueryFeatureStateA(kProductCode, "Other"), INSTALLSTATE_UNKNOWN);
  char path[512] = {};
  size = sizeof path;
  EXPECT_EQ(MsiGetComponentPathA(kProductCode, "{5D1C2B3A-0000-4C3E-9A11-2F0E6B7C8D92}", path, &size),
            INSTALLSTATE_LOCAL);
  // The component's path is that of its KeyPath file, readme.txt, not of helper.exe.
  EXPECT_EQ(std::string(path), (installed / "readme.txt").string());
  const std::string uninstall = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kProductCode;
  EXPECT_EQ(RegText(uninstall, "DisplayName"), "Quillon Test");
  EXPECT_EQ(RegText(uninstall, "WindowsInstaller"), "#1");

  // The same package again changes nothing; a rebuilt one (a new package code) is another
  // version of an installed product.
  helper_lines_.clear();
  // helper_code_ is still 3010 here, so an answer of 0 also shows that no custom action ran.
  EXPECT_EQ(RunMsiexec("MSIEXEC.EXE /i \"" + package.string() + "\""), 0u);
  EXPECT_EQ(helper_lines_, "");
  const fs::path rebuilt = Build("1.2.4", "rebuilt");
  EXPECT_NE(SummaryPackageCode(rebuilt), SummaryPackageCode(package));
  // Same product code but a different package code: the install is turned down with 1638 and the
  // first version stays registered for the removal below.
  EXPECT_EQ(RunMsiexec("MSIEXEC.EXE /i \"" + rebuilt.string() + "\""), 1638u);

  // The uninstall runs from the cached package: the source may be gone.
  fs::remove(package);
  // Without this reset the Remove action would return 3010 again and the uninstall would not
  // answer 0.
  helper_code_ = 0;
  EXPECT_EQ(RunMsiexec(std::string("MsiExec.exe /X") + kProductCode + " /qn"), 0u);
  EXPECT_EQ(helper_lines_, "\"" + (installed / "helper.exe").string() + "\" -U\n");
  EXPECT_FALSE(fs::exists(installed));
  // The value is gone while its key still opens, unlike the Uninstall key below, which is removed
  // as a whole.
  EXPECT_EQ(RegText("Software\\Quillon", "Path"), "<none>");
  EXPECT_EQ(MsiQueryProductStateA(kProductCode), INSTALLSTATE_UNKNOWN);
  EXPECT_EQ(RegText(uninstall, "DisplayName"), "<no key>");
  EXPECT_EQ(RunMsiexec(std::string("MsiExec.exe /X") + kProductCode), ERROR_UNKNOWN_PRODUCT);
}

TEST_F(MsiTest, BadCommandLinesAndPackagesAreRefused) {
  std::ofstream(dir_ / "src" / "broken.msi") << "not a package";
  // No a.msi or b.msi exists, so 1639 rather than 1619 for those lines shows that the command line
  // is judged before a package is opened. A missing package and an unreadable one both give 1619.
  struct Case {
    std::string line;
    uint32_t code;
  } cases[] = {
      {"MSIEXEC.EXE", 1639},
      {"MSIEXEC.EXE /i", 1639},
      {"MSIEXEC.EXE /i a.msi /x b.msi", 1639},
      {"MSIEXEC.EXE /k a.msi", 1639},
      {"MSIEXEC.EXE /i \"" + (dir_ / "src" / "missing.msi").string() + "\"", 1619},
      {"MSIEXEC.EXE /i \"" + (dir_ / "src" / "broken.msi").string() + "\"", 1619},
  };
  for (const Case& c : cases) EXPECT_EQ(RunMsiexec(c.line), c.code) << c.line;
  MSIHANDLE db = 0;
  // The direct call reports the same broken file with its own code, 110, where msiexec answers
  // 1619.
  EXPECT_EQ(MsiOpenDatabaseA((dir_ / "src" / "broken.msi").c_str(), nullptr, &db), ERROR_OPEN_FAILED);
}

}  // namespace
}  // namespace platform::msi
