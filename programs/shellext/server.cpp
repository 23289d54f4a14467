// The shell extension's server: the module lock count, the one class factory, the registry of
// objects by the interface asked for, and the icon handler for executable files.
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "api/vynwapi.h"
#include "host/status_bits.h"
#include "platform/core/bytes.h"
#include "platform/process/process.h"
#include "platform/shell/shell.h"
#include "platform/win32/nls.h"
#include "platform/win32/system.h"
#include "programs/shellext/internal.h"
#include "programs/shellext/shellext.h"

namespace vynwshx {

namespace com = platform::com;
namespace w = platform::win32;

namespace {

std::atomic<uint32_t> g_locks{0};

// What the library holds in each process that loaded it: VWIN32, opened while the library is
// loaded there (only Windows 9x has it). A process that ends closes it with its other handles.
struct ProcessState {
  w::HANDLE vwin32 = w::INVALID_HANDLE_VALUE;
};
ProcessState& Mine() { return platform::process::Current().Local<ProcessState>(); }

// The MS-DOS lock-state query of the drive (function 440Dh, minor 70h) through VWIN32: true when
// the call went through, the carry came back clear and AX is not FFFFh.
bool DosLockQuery(char drive) {
  const w::HANDLE vwin32 = Mine().vwin32;
  if (vwin32 == w::INVALID_HANDLE_VALUE) return false;
  uint8_t regs[w::kDiocRegistersSize] = {};
  platform::Put32(regs, w::kDiocEax, 0x440D);
  platform::Put32(regs, w::kDiocEbx, static_cast<uint32_t>(drive - 'A' + 1));
  platform::Put32(regs, w::kDiocEcx, 0x0870);
  platform::Put32(regs, w::kDiocFlags, w::kCarryFlag);
  w::DWORD returned = 0;
  if (!w::DeviceIoControl(vwin32, w::VWIN32_DIOC_DOS_IOCTL, regs, sizeof regs, regs, sizeof regs, &returned, nullptr))
    return false;
  return !(platform::Get32(regs, w::kDiocFlags) & w::kCarryFlag) && (platform::Get32(regs, w::kDiocEax) & 0xFFFF) != 0xFFFF;
}

class IconHandler final : public IPersistFile, public IExtractIconA {
 public:
  IconHandler() { LockModule(); }
  ~IconHandler() { UnlockModule(); }
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == IID_IPersistFile) *object = static_cast<IPersistFile*>(this);
    else if (iid == IID_IExtractIconA) *object = static_cast<IExtractIconA*>(this);
    else {
      *object = nullptr;
      return com::E_NOINTERFACE;
    }
    AddRef();
    return com::S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetClassID(com::CLSID*) override { return com::S_OK; }
  HRESULT IsDirty() override { return com::E_FAIL; }
  HRESULT Load(const std::u16string& name, uint32_t) override {
    char text[260] = {};
    std::vector<w::WCHAR> wide(name.begin(), name.end());
    wide.push_back(0);
    if (w::WideCharToMultiByte(0, 0, wide.data(), -1, text, sizeof text, nullptr, nullptr) == 0) {
      size_t n = std::min(name.size(), sizeof text - 1);
      for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(name[i] & 0xFF);
      text[n] = 0;
    }
    file_ = text;
    return com::S_OK;
  }
  HRESULT Save(const char16_t*, bool) override { return com::E_FAIL; }
  HRESULT SaveCompleted(const char16_t*) override { return com::E_FAIL; }
  HRESULT GetCurFile(char16_t**) override { return com::E_FAIL; }

  HRESULT GetIconLocation(uint32_t, char* file, uint32_t size, int* index, uint32_t*) override {
    char drive = 0;
    if (file_.size() >= 2 && file_[1] == ':') drive = static_cast<char>(std::toupper(static_cast<unsigned char>(file_[0])));
    auto ends_in_exe = [&] {
      if (file_.size() < 3) return false;
      std::string tail = file_.substr(file_.size() - 3);
      for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return tail == "exe";
    };
    uint32_t caps = 0;
    bool use_shell = false;
    if (drive && api::VynGetDriveCaps(drive, &caps) && (caps & host::caps::TAPE)) {
      // An executable on a tape is never opened for its own icon.
      if (!ends_in_exe()) return com::S_FALSE;
      use_shell = true;
    } else if (!ends_in_exe()) {
      return com::S_FALSE;
    }
    if (!use_shell && ((drive && DosLockQuery(drive)) || platform::shell::ExtractIconA(0, file_.c_str(), 0xFFFFFFFF) >= 1)) {
      if (index) *index = 0;
      if (size) {
        std::strncpy(file, file_.c_str(), size - 1);
        file[size - 1] = 0;
      }
      return com::S_OK;
    }
    char system[260] = {};
    uint32_t length = w::GetSystemDirectoryA(system, sizeof system);
    if (length + 13 >= size) return com::S_FALSE;
    std::snprintf(file, size, "%s\\shell32.dll", system);
    if (index) *index = 2;
    return com::S_OK;
  }
  HRESULT Extract(const char*, uint32_t, u::HIcon*, u::HIcon*, uint32_t) override { return com::S_FALSE; }

 private:
  std::atomic<uint32_t> refs_{1};
  std::string file_;
};

com::IUnknown* NewIconHandler() { return static_cast<IPersistFile*>(new IconHandler); }

struct Entry {
  com::IID iid;
  com::IUnknown* (*create)();
};
// Walked in this order: the first entry whose interface is asked for builds the object.
const Entry kRegistry[] = {
    {platform::shell::IID_IObjectWithSite, NewExplorerHook},
    {platform::shell::IID_IShellExtInit, NewMenuAndPage},
    {IID_IPersistFile, NewIconHandler},
};

class Factory final : public com::IClassFactory {
 public:
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == com::IID_IClassFactory) {
      *object = static_cast<com::IClassFactory*>(this);
      AddRef();
      return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override {
    LockModule();
    return 2;
  }
  uint32_t Release() override {
    UnlockModule();
    return 1;
  }
  HRESULT CreateInstance(com::IUnknown* outer, const com::IID& iid, void** object) override {
    *object = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    for (const Entry& entry : kRegistry) {
      if (!(entry.iid == iid)) continue;
      com::IUnknown* made = entry.create();
      if (!made) break;
      HRESULT hr = made->QueryInterface(iid, object);
      made->Release();
      return hr;
    }
    return com::E_NOINTERFACE;
  }
  HRESULT LockServer(bool lock) override {
    if (lock) LockModule();
    else UnlockModule();
    return com::S_OK;
  }
};
Factory g_factory;

}  // namespace

void LockModule() { ++g_locks; }
void UnlockModule() { --g_locks; }
uint32_t ModuleLockCount() { return g_locks; }

HRESULT DllGetClassObject(const com::CLSID&, const com::IID& iid, void** object) {
  return g_factory.QueryInterface(iid, object);
}

HRESULT DllCanUnloadNow() { return g_locks != 0 ? com::S_FALSE : com::S_OK; }

void RegisterShellExtensionModule() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading the library loads the API library it imports, which starts the loading
    // process's instance.
    w::RegisterFileModule(kModuleName,
                          {{"DllGetClassObject", reinterpret_cast<w::FARPROC>(&DllGetClassObject)},
                           {"DllCanUnloadNow", reinterpret_cast<w::FARPROC>(&DllCanUnloadNow)}},
                          [](w::HMODULE, const std::string&) {
                            api::VynLibraryEntry(api::DLL_PROCESS_ATTACH);
                            // VWIN32 answers the DOS lock query of the icon handler (Windows 9x only).
                            ProcessState& mine = Mine();
                            if (mine.vwin32 == w::INVALID_HANDLE_VALUE)
                              mine.vwin32 = w::CreateFileA("\\\\.\\vwin32", 0, 0, nullptr, 0, w::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
                          },
                          [](w::HMODULE, const std::string&) {
                            ProcessState& mine = Mine();
                            if (mine.vwin32 != w::INVALID_HANDLE_VALUE) w::CloseHandle(mine.vwin32);
                            mine.vwin32 = w::INVALID_HANDLE_VALUE;
                          });
  });
}

}  // namespace vynwshx
