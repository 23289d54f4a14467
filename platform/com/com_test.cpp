// COM over the registry and the module loader: a server found by class id, its factory, the
// objects' reference counts and the server's unloading.
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include "platform/nt/kernel.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace platform::com {
namespace {

namespace w = platform::win32;

constexpr GUID kGreeterClass{0x1234ABCD, 0x0001, 0x4002, {0x80, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}};
constexpr GUID IID_IGreeter{0x1234ABCD, 0x0002, 0x4002, {0x80, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}};

struct IGreeter : IUnknown {
  virtual std::string Greet() = 0;

 protected:
  ~IGreeter() = default;
};

std::atomic<int> g_objects{0};
std::atomic<int> g_locks{0};

class Greeter final : public IGreeter, public RefCounted<Greeter> {
 public:
  Greeter() { ++g_objects; }
  ~Greeter() { --g_objects; }
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IGreeter) {
      *object = static_cast<IGreeter*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  std::string Greet() override { return "hello"; }
};

class Factory final : public IClassFactory, public RefCounted<Factory> {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* g = new Greeter;
    HRESULT hr = g->QueryInterface(iid, object);
    g->Release();
    return hr;
  }
  HRESULT LockServer(bool lock) override {
    g_locks += lock ? 1 : -1;
    return S_OK;
  }
};

HRESULT ServerGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  if (!(clsid == kGreeterClass)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* f = new Factory;
  HRESULT hr = f->QueryInterface(iid, object);
  f->Release();
  return hr;
}
HRESULT ServerCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    kernel_ = platform::nt::Kernel::Start(platform::nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    w::RegisterModule("greeter.dll", {{"DllGetClassObject", reinterpret_cast<w::FARPROC>(&ServerGetClassObject)},
                                      {"DllCanUnloadNow", reinterpret_cast<w::FARPROC>(&ServerCanUnloadNow)}});
  }
  void TearDown() override {
    w::UnregisterModule("greeter.dll");
    w::CloseAllHandles();
    kernel_->Shutdown();
  }
  void RegisterServer() {
    w::HKEY key;
    w::DWORD disposition;
    std::string sub = "CLSID\\" + GuidToString(kGreeterClass) + "\\InprocServer32";
    ASSERT_EQ(w::RegCreateKeyExA(w::HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, w::KEY_WRITE, nullptr, &key,
                                 &disposition),
              w::ERROR_SUCCESS);
    const char path[] = "C:\\Program Files\\Quillon\\greeter.dll";
    ASSERT_EQ(w::RegSetValueExA(key, "", 0, w::REG_SZ, reinterpret_cast<const uint8_t*>(path), sizeof path),
              w::ERROR_SUCCESS);
    w::RegCloseKey(key);
  }
  std::unique_ptr<platform::nt::Kernel> kernel_;
};

TEST(Guid, TextRoundTripAndBadText) {
  EXPECT_EQ(GuidToString(kGreeterClass), "{1234ABCD-0001-4002-8003-040506070809}");
  EXPECT_EQ(GuidFromString("{1234abcd-0001-4002-8003-040506070809}"), kGreeterClass);
  for (const char* bad : {"", "1234ABCD-0001-4002-8003-040506070809", "{1234ABCD-0001-4002-8003-04050607080G}",
                          "{1234ABCD-0001-4002-8003+040506070809}"})
    EXPECT_FALSE(GuidFromString(bad)) << bad;
  GUID a = NewGuid(), b = NewGuid();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(GuidFromString(GuidToString(a)), a);
}

TEST_F(ComTest, CreatesObjectsOfAServerFoundByClassId) {
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter, &object), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitialize(), S_OK);
  EXPECT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter, &object), REGDB_E_CLASSNOTREG);
  RegisterServer();
  ASSERT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter, &object), S_OK);
  auto* greeter = static_cast<IGreeter*>(object);
  EXPECT_EQ(greeter->Greet(), "hello");
  void* unknown = nullptr;
  ASSERT_EQ(greeter->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(greeter->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(g_objects.load(), 1);

  // The server stays while an object lives; it goes once the last reference is released.
  CoFreeUnusedLibraries();
  static_cast<IUnknown*>(unknown)->Release();
  EXPECT_EQ(greeter->Release(), 0u);
  EXPECT_EQ(g_objects.load(), 0);
  CoFreeUnusedLibraries();
  ASSERT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), S_OK);
  static_cast<IUnknown*>(object)->Release();
  CoUninitialize();
}

}  // namespace
}  // namespace platform::com
