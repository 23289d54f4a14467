// The Windows Installer wrapper.
#include "setup/msi_library.h"

#include <cstdio>

#include "setup/setup_log.h"
#include "setup/setup_utils.h"

namespace setup {

namespace {

using OpenDatabaseA = uint32_t (*)(const char*, const char*, uint32_t*);
using OpenDatabaseW = uint32_t (*)(const char16_t*, const char16_t*, uint32_t*);
using CloseHandle = uint32_t (*)(uint32_t);
using SummaryGetProperty = uint32_t (*)(uint32_t, uint32_t, uint32_t*, int32_t*, void*, char*, uint32_t*);
using GetSummaryA = uint32_t (*)(uint32_t, const char*, uint32_t, uint32_t*);
using GetSummaryW = uint32_t (*)(uint32_t, const char16_t*, uint32_t, uint32_t*);
using OpenView = uint32_t (*)(uint32_t, const char*, uint32_t*);
using ViewExecute = uint32_t (*)(uint32_t, uint32_t);
using ViewFetch = uint32_t (*)(uint32_t, uint32_t*);
using RecordGetString = uint32_t (*)(uint32_t, uint32_t, char*, uint32_t*);
using QueryProductState = int (*)(const char*);
using GetProductInfo = uint32_t (*)(const char*, const char*, char*, uint32_t*);
using QueryFeatureState = int (*)(const char*, const char*);
using GetComponentPathFn = int (*)(const char*, const char*, char*, uint32_t*);
using GetVersion = int32_t (*)(MsiDllVersion*);

// The Win32 code ERROR_NO_MORE_ITEMS, with which a fetch reports that no row is left.
constexpr uint32_t kNoMoreItems = 259;
// Turns a Win32 error into an HRESULT by or-ing the code into the low 16 bits: 1602 (0x642)
// becomes 0x80070642.
constexpr uint32_t kWin32Error = 0x80070000;
// The summary information property that holds the package code, a GUID identifying this one
// package file.
constexpr uint32_t kPackageCode = 9;

// Callers rely on this not returning: they use handles and function pointers right after a failed
// check would have left through here.
[[noreturn]] void Fail(uint16_t module, uint32_t hresult) {
  ReportInternalError(module, hresult, nullptr);
  throw InternalError{module, hresult};  // not reached: the report throws
}

}  // namespace

MsiLibrary::~MsiLibrary() {
  if (module_) platform::win32::FreeLibrary(module_);
}

bool MsiLibrary::LoadMsi() {
  if (module_) return true;
  LogLine("Attempting to load MSI.DLL", 5);
  module_ = platform::win32::LoadLibraryA("MSI.DLL");
  if (!module_) LogLine("Failed to load MSI.DLL", 2);
  return module_ != nullptr;
}

// The member is cleared even when FreeLibrary fails, so the destructor does not free the module a
// second time. Function pointers fetched earlier must not be used after this; the next Function
// call loads the library again.
bool MsiLibrary::UnloadMsi() {
  if (!module_) return true;
  LogLine("Unloading MSI.DLL", 5);
  const bool freed = platform::win32::FreeLibrary(module_);
  module_ = nullptr;
  return freed;
}

// Loads the library on demand, so null covers both a missing MSI.DLL and a missing export, and
// callers need just one test.
platform::win32::FARPROC MsiLibrary::Function(const char* name) {
  if (!LoadMsi()) return nullptr;
  return platform::win32::GetProcAddress(module_, name);
}

// Guards the four getters: until OpenPackage has succeeded they throw instead of handing out empty
// or half-read values. The references point at members, so a later OpenPackage changes what they
// show.
const std::string& MsiLibrary::Checked(const std::string& value) const {
  if (!opened_) Fail(15, 0x8004006C);
  return value;
}
const std::string& MsiLibrary::GetProductCode() const { return Checked(product_code_); }
const std::string& MsiLibrary::GetShortProductName() const { return Checked(short_name_); }
const std::string& MsiLibrary::GetProductName() const { return Checked(product_name_); }
const std::string& MsiLibrary::GetProductVersion() const { return Checked(product_version_); }

// On success both handles belong to the caller, who must close them. The caller must also pass
// them in as 0, because the failure path tests the database handle to decide whether there is
// anything to close.
bool MsiLibrary::OpenDatabase(uint32_t* database, uint32_t* summary) {
  auto open_a = reinterpret_cast<OpenDatabaseA>(Function("MsiOpenDatabaseA"));
  auto open_w = reinterpret_cast<OpenDatabaseW>(Function("MsiOpenDatabaseW"));
  auto summary_a = reinterpret_cast<GetSummaryA>(Function("MsiGetSummaryInformationA"));
  auto summary_w = reinterpret_cast<GetSummaryW>(Function("MsiGetSummaryInformationW"));
  // Both the A and W functions are demanded whichever system this runs on. The close and property
  // functions are checked here too, which lets OpenPackage and ReadPackageCode call them without a
  // test of their own.
  if (!open_a || !open_w || !summary_a || !summary_w || !Function("MsiCloseHandle") ||
      !Function("MsiSummaryInfoGetPropertyA")) {
    LogLine("Failed to load function pointers from MSI.DLL", 2);
    return false;
  }
  uint32_t result = 0;
  if (IsWindowsNT()) {
    std::u16string oem, ansi;
    const bool have_oem = ToWide2(path_, &oem);
    const bool have_ansi = ToWide(path_, &ansi);
    if (!have_oem && !have_ansi) {
      LogFormat("Failed to convert filename: %s to Unicode", path_.c_str());
      return false;
    }
    // If one conversion failed, both names refer to the other's result, so the second attempts
    // below repeat the same name rather than use an empty one.
    const std::u16string& first = have_oem ? oem : ansi;
    const std::u16string& second = have_ansi ? ansi : oem;
    // The null second argument opens the database read-only. The open results merely choose
    // whether to try the second name; success is judged by the summary call alone.
    if (open_w(first.c_str(), nullptr, database) != 0) open_w(second.c_str(), nullptr, database);
    result = summary_w(*database, first.c_str(), 0, summary);
    if (result != 0) result = summary_w(*database, second.c_str(), 0, summary);
  } else {
    open_a(path_.c_str(), nullptr, database);
    result = summary_a(*database, path_.c_str(), 0, summary);
  }
  if (result != 0) {
    LogFormat("Failed to open package '%s', return code = %d", path_.c_str(), static_cast<int>(result));
    if (*database) reinterpret_cast<CloseHandle>(Function("MsiCloseHandle"))(*database);
    return false;
  }
  return true;
}

bool MsiLibrary::OpenPackage(const char* path) {
  // Cleared first, so a throw or a failed open part way through leaves the getters refusing, even
  // if an earlier package had been read.
  opened_ = false;
  // A null path means the package named last time; IsPackageProductInstalled depends on this.
  if (path) path_ = path;
  if (path_.empty()) Fail(15, 0x80004003);
  LogFormat("Loading product information for package '%s'", path_.c_str());
  uint32_t database = 0, summary = 0;
  if (!OpenDatabase(&database, &summary)) return false;
  auto close = reinterpret_cast<CloseHandle>(Function("MsiCloseHandle"));
  // Closes both handles on each way out, including the exceptions Fail raises below; the summary
  // goes before its database.
  struct Closer {
    CloseHandle close;
    uint32_t a, b;
    ~Closer() {
      if (close) {
        close(a);
        close(b);
      }
    }
  } closer{close, summary, database};
  // ProductCode, ProductName and ProductVersion are required and throw when absent. The module
  // numbers 271, 527 and 783 are 15 plus 256, 512 and 768, so the report tells which one was
  // missing.
  if (!GetPackageProperty(database, "ProductCode", &product_code_)) Fail(271, 0x80040066);
  if (!GetPackageProperty(database, "ProductName", &product_name_)) Fail(527, 0x80040066);
  // The short name is optional. Its fallback needs product_name_, so ProductName has to be read
  // before it.
  if (!GetPackageProperty(database, "ShortProductName", &short_name_)) short_name_ = product_name_;
  if (!GetPackageProperty(database, "ProductVersion", &product_version_)) Fail(783, 0x80040066);
  char code[platform::win32::MAX_PATH] = {};
  uint32_t size = sizeof code, type = 0;
  int32_t value = 0;
  auto get = reinterpret_cast<SummaryGetProperty>(Function("MsiSummaryInfoGetPropertyA"));
  // This read checks that the package has a readable package code; the value is not kept, and
  // ReadPackageCode fetches it again for comparing.
  if (uint32_t r = get(summary, kPackageCode, &type, &value, nullptr, code, &size); r != 0) {
    LogLine("Failed to get the package code of the database being installed.", 1);
    Fail(15, kWin32Error | r);
  }
  opened_ = true;
  return true;
}

// False, with the text left empty, means the property is absent or its name holds a quote; any
// other failure throws, so callers can treat false as an ordinary answer.
bool MsiLibrary::GetPackageProperty(uint32_t database, const std::string& name, std::string* text) {
  LogFormat("Attempting to retrieve the value of property '%s'", name.c_str());
  text->clear();
  auto open_view = reinterpret_cast<OpenView>(Function("MsiDatabaseOpenViewA"));
  auto get_string = reinterpret_cast<RecordGetString>(Function("MsiRecordGetStringA"));
  auto execute = reinterpret_cast<ViewExecute>(Function("MsiViewExecute"));
  auto fetch = reinterpret_cast<ViewFetch>(Function("MsiViewFetch"));
  auto close = reinterpret_cast<CloseHandle>(Function("MsiCloseHandle"));
  if (!open_view || !get_string || !execute || !fetch || !close) Fail(14, 0x8004006F);
  // A property name is the package's own text; one with a quote cannot be asked for.
  if (name.find('\'') != std::string::npos) return false;
  const std::string query = "SELECT * FROM `Property` WHERE `Property`='" + name + "'";
  uint32_t view = 0, record = 0;
  if (uint32_t r = open_view(database, query.c_str(), &view); r != 0) Fail(14 + 256, kWin32Error | r);
  // Holds pointers to the handles, not copies, because the record is still 0 here and is filled by
  // the fetch below. Whatever is nonzero at exit is closed, record before view.
  struct Closer {
    CloseHandle close;
    uint32_t* view;
    uint32_t* record;
    ~Closer() {
      if (*record) close(*record);
      if (*view) close(*view);
    }
  } closer{close, &view, &record};
  if (uint32_t r = execute(view, 0); r != 0) Fail(14 + 512, kWin32Error | r);
  if (uint32_t r = fetch(view, &record); r != 0) {
    if (r == kNoMoreItems) {
      LogLine("The requested property does not exist", 5);
      return false;
    }
    Fail(14 + 768, kWin32Error | r);
  }
  char value[platform::win32::MAX_PATH] = {};
  uint32_t size = sizeof value;
  // Fields count from 1 and the Property table's columns are Property and Value, so field 2 is the
  // value. One too long for the buffer makes the call fail, and that throws.
  if (uint32_t r = get_string(record, 2, value, &size); r != 0) Fail(14 + 1024, kWin32Error | r);
  *text = value;
  LogFormat("The property's value is '%s'", value);
  return true;
}

bool MsiLibrary::IsProductInstalled(const std::string& product_code) {
  LogFormat("Checking the installation state of the product '%s'", product_code.c_str());
  auto query = reinterpret_cast<QueryProductState>(Function("MsiQueryProductStateA"));
  if (!query) {
    LogLine("Failed to load function pointers from MSI.DLL", 2);
    return false;
  }
  // State 5 is INSTALLSTATE_DEFAULT, installed for the current user. Other states, such as 1 for a
  // product that is merely advertised, count as not installed.
  if (query(product_code.c_str()) == 5) {
    LogLine("The specified product is installed", 5);
    return true;
  }
  LogLine("The specified product is not installed", 5);
  return false;
}

bool MsiLibrary::IsPackageProductInstalled() {
  // Opens the package on first use, since the product code comes from it; a package that cannot be
  // opened throws here rather than passing for "not installed".
  if (!opened_ && !OpenPackage(nullptr)) Fail(15, 0x8004006C);
  return IsProductInstalled(product_code_);
}

std::string MsiLibrary::ReadPackageCode(uint16_t module, bool) {
  uint32_t database = 0, summary = 0;
  if (!OpenDatabase(&database, &summary)) {
    LogFormat("Failed to get the summary information stream for database: %s", path_.c_str());
    Fail(module, kWin32Error | 1);
  }
  auto close = reinterpret_cast<CloseHandle>(Function("MsiCloseHandle"));
  auto get = reinterpret_cast<SummaryGetProperty>(Function("MsiSummaryInfoGetPropertyA"));
  char code[platform::win32::MAX_PATH] = {};
  uint32_t size = sizeof code, type = 0;
  int32_t value = 0;
  const uint32_t r = get(summary, kPackageCode, &type, &value, nullptr, code, &size);
  // Closed before the result is looked at, because Fail throws and would skip these calls.
  close(summary);
  close(database);
  if (r != 0) {
    LogLine("Failed to get the package code of the database being installed.", 1);
    Fail(module, kWin32Error | r);
  }
  return code;
}

bool MsiLibrary::IsPackageChanged() {
  LogLine("Detecting if the existing installation used the same package as the current one", 5);
  // A product that is not installed counts as unchanged, so false does not by itself mean that the
  // same package is installed. This call also makes sure that product_code_ and path_ are filled
  // for the steps below.
  if (!IsPackageProductInstalled()) return false;
  auto info = reinterpret_cast<GetProductInfo>(Function("MsiGetProductInfoA"));
  if (!info || !Function("MsiSummaryInfoGetPropertyA") || !Function("MsiGetSummaryInformationA") ||
      !Function("MsiGetSummaryInformationW") || !Function("MsiCloseHandle")) {
    LogLine("Failed to load function pointers from MSI.DLL", 2);
    return false;
  }
  char old_code[platform::win32::MAX_PATH] = {};
  uint32_t size = sizeof old_code;
  // Asks for the code of the package the product was installed from; the one in path_ is read
  // next. The two can differ under one product code when a package has been rebuilt.
  if (uint32_t r = info(product_code_.c_str(), "PackageCode", old_code, &size); r != 0) {
    LogLine("Failed to get the package code of the cached database.", 1);
    Fail(13, kWin32Error | r);
  }
  const std::string new_code = ReadPackageCode(13, true);
  if (new_code == old_code) {
    LogLine("The old and new package codes match", 5);
    return false;
  }
  LogFormat("The old package code '%s' does not match the new package code '%s'", old_code, new_code.c_str());
  return true;
}

bool MsiLibrary::IsFeatureRunFromSource(const std::string& feature) {
  LogFormat("Determining if feature '%s' is configured to run from source", feature.c_str());
  auto query = reinterpret_cast<QueryFeatureState>(Function("MsiQueryFeatureStateA"));
  // State 4 is INSTALLSTATE_SOURCE. The product code is used without the opened check, so
  // OpenPackage has to come first.
  if (query && query(product_code_.c_str(), feature.c_str()) == 4) {
    LogLine("The specified feature is configured to run from source", 5);
    return true;
  }
  if (!query) LogLine("Failed to load function pointers from MSI.DLL", 2);
  LogLine("The specified feature is not configured to run from source", 5);
  return false;
}

const char* MsiLibrary::GetComponentPath(const std::string& component) {
  LogFormat("Determining the installed location for component: %s", component.c_str());
  auto get = reinterpret_cast<GetComponentPathFn>(Function("MsiGetComponentPathA"));
  uint32_t size = sizeof component_path_;
  // A missing function is given -1, which is logged as FFFFFFFF and takes the same failure path as
  // a bad state.
  const int r = get ? get(product_code_.c_str(), component.c_str(), component_path_, &size) : -1;
  // Only 3, INSTALLSTATE_LOCAL, is accepted: a component run from source (4) yields null as well.
  if (r != 3) {
    LogFormat("Failed to get the key path for component: %s, Return code = %08X", component.c_str(),
              static_cast<uint32_t>(r));
    return nullptr;
  }
  // The pointer leads into this object's own buffer: the next call overwrites it, and it ends with
  // the object.
  return component_path_;
}

bool MsiLibrary::GetMsiDllVersion(MsiDllVersion* version) {
  if (!LoadMsi()) return false;
  LogLine("Attempting to determine the version of MSI.DLL", 5);
  auto get = reinterpret_cast<GetVersion>(Function("DllGetVersion"));
  if (!get) {
    LogLine("Failed to load function pointers from MSI.DLL", 5);
    return false;
  }
  // Filled locally and copied out on success, so the caller's structure stays untouched when this
  // returns false.
  MsiDllVersion v;
  if (int32_t r = get(&v); r != 0) {
    LogFormat("Failed to get version information from MSI.DLL, Return code = %08X", static_cast<uint32_t>(r));
    return false;
  }
  *version = v;
  return true;
}

}  // namespace setup
