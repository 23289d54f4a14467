// The COM stand-in: class ids and interface ids, reference-counted objects behind IUnknown,
// class factories, and in-process servers found by class id in the registry
// (HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32) and loaded through the module loader, as the
// shell loads its extensions. Interfaces are C++ abstract classes; QueryInterface compares ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::com {

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0, S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001), E_NOINTERFACE = static_cast<HRESULT>(0x80004002),
                         E_POINTER = static_cast<HRESULT>(0x80004003), E_FAIL = static_cast<HRESULT>(0x80004005),
                         E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E), E_INVALIDARG = static_cast<HRESULT>(0x80070057),
                         CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110),
                         CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111),
                         REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154),
                         CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0),
                         CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x8004015F);
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const GUID&) const = default;
};
using CLSID = GUID;
using IID = GUID;
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex) and back; nullopt for other text.
std::string GuidToString(const GUID& guid);
std::optional<GUID> GuidFromString(std::string_view text);
// A new unique id.
GUID NewGuid();

inline constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr GUID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The reference count every object of ours carries: deleted at the last Release.
template <typename Derived>
class RefCounted {
 public:
  uint32_t AddRefImpl() { return ++refs_; }
  uint32_t ReleaseImpl() {
    uint32_t left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  std::atomic<uint32_t> refs_{1};
};

// COM for the calling thread; CoCreateInstance fails with CO_E_NOTINITIALIZED without it.
HRESULT CoInitialize();
void CoUninitialize();
// Creates an object of an in-process server: the class id's InprocServer32 module is loaded
// (once; the path as the registry gives it), its DllGetClassObject gives the factory.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** object);
HRESULT CoGetClassObject(const CLSID& clsid, uint32_t context, const IID& iid, void** object);
// Frees the servers whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1, CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr uint32_t REGCLS_MULTIPLEUSE = 1;
// A running program serves a class: CoGetClassObject with CLSCTX_LOCAL_SERVER finds `object`
// (it gains a reference) until the cookie is revoked.
HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* object, uint32_t context, uint32_t flags,
                              uint32_t* cookie);
HRESULT CoRevokeClassObject(uint32_t cookie);
// A local server's objects work in the program that serves them: runs `call` on the calling
// thread as that program. False (nothing run) when no running program serves the class.
bool RunAsLocalServer(const CLSID& clsid, const std::function<void()>& call);

// The entries an in-process server exports.
using DllGetClassObjectFn = HRESULT (*)(const CLSID& clsid, const IID& iid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();

}  // namespace platform::com
