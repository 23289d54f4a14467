// COM over the registry and the module loader: a server found by class id, its factory, the
// objects' reference counts and the server's unloading.
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process/process.h"

#include "platform/nt/kernel.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace platform::com {
namespace {

namespace w = platform::win32;

// The fields differ from one another so that the text form checked below shows their order and
// zero padding: data2 0x0001 prints as 0001, and data4 splits after its second byte into 8003 and
// 040506070809.
constexpr GUID kGreeterClass{0x1234ABCD, 0x0001, 0x4002, {0x80, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}};
constexpr GUID IID_IGreeter{0x1234ABCD, 0x0002, 0x4002, {0x80, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}};

struct IGreeter : IUnknown {
  virtual std::string Greet() = 0;

 protected:
  ~IGreeter() = default;
};

// Live Greeter objects and outstanding server locks. ServerCanUnloadNow reads both, and they are
// shared by every thread of the test program, whichever simulated process a thread is attached to.
std::atomic<int> g_objects{0};
std::atomic<int> g_locks{0};

// A new Greeter already counts one reference, its creator's. AddRef and Release forward to
// RefCounted, which deletes through Greeter*, so the destructor that lowers g_objects runs
// although the interfaces' own destructors are protected and not virtual.
class Greeter final : public IGreeter, public RefCounted<Greeter> {
 public:
  Greeter() { ++g_objects; }
  ~Greeter() { --g_objects; }
  HRESULT QueryInterface(const IID& iid, void** object) override {
    // The cast to the interface comes before the pointer loses its type as void*, since callers
    // cast back to the interface and not to Greeter.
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
    // The count goes 1 at construction, 2 when QueryInterface succeeds, and 1 after Release, which
    // leaves the caller as sole owner. For an unknown iid QueryInterface adds nothing, so the same
    // Release goes from 1 to 0 and deletes the object.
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
  // The same handover as in CreateInstance: the local reference is dropped once the caller has its
  // own, or destroys the factory when the iid is refused.
  auto* f = new Factory;
  HRESULT hr = f->QueryInterface(iid, object);
  f->Release();
  return hr;
}
// S_FALSE is 1, which SUCCEEDED also accepts, so a caller has to compare the answer with S_OK.
HRESULT ServerCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

// Starts a kernel and registers the module for each test, but leaves the class id out of the
// registry; a test calls RegisterServer itself and can first observe the unregistered state.
class ComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    kernel_ = platform::nt::Kernel::Start(platform::nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    // The casts hide the signatures from the compiler, so both functions must keep matching
    // DllGetClassObjectFn and DllCanUnloadNowFn by hand.
    w::RegisterModule("greeter.dll", {{"DllGetClassObject", reinterpret_cast<w::FARPROC>(&ServerGetClassObject)},
                                      {"DllCanUnloadNow", reinterpret_cast<w::FARPROC>(&ServerCanUnloadNow)}});
  }
  void TearDown() override {
    w::UnregisterModule("greeter.dll");
    w::CloseAllHandles();
    kernel_->Shutdown();
  }
  void RegisterServer(const std::string& server_path = "C:\\Program Files\\Quillon\\greeter.dll") {
    w::HKEY key;
    w::DWORD disposition;
    std::string sub = "CLSID\\" + GuidToString(kGreeterClass) + "\\InprocServer32";
    ASSERT_EQ(w::RegCreateKeyExA(w::HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, w::KEY_WRITE, nullptr, &key,
                                 &disposition),
              w::ERROR_SUCCESS);
    // The size passed for a REG_SZ value includes the terminating NUL, hence the + 1.
    ASSERT_EQ(w::RegSetValueExA(key, "", 0, w::REG_SZ, reinterpret_cast<const uint8_t*>(server_path.c_str()),
                                static_cast<w::DWORD>(server_path.size() + 1)),
              w::ERROR_SUCCESS);
    w::RegCloseKey(key);
  }
  std::unique_ptr<platform::nt::Kernel> kernel_;
};

TEST(Guid, TextRoundTripAndBadText) {
  EXPECT_EQ(GuidToString(kGreeterClass), "{1234ABCD-0001-4002-8003-040506070809}");
  EXPECT_EQ(GuidFromString("{1234abcd-0001-4002-8003-040506070809}"), kGreeterClass);
  // The cases include missing braces, a G that is no hex digit, and a plus sign where the last
  // hyphen belongs.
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
  // A refused QueryInterface sets `object` to null and adds no reference, which is why the test
  // goes on through `greeter`.
  EXPECT_EQ(greeter->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(g_objects.load(), 1);

  // The server stays while an object lives; it goes once the last reference is released.
  CoFreeUnusedLibraries();
  static_cast<IUnknown*>(unknown)->Release();
  // Two references existed, from creation and from the IID_IUnknown query. The line above took the
  // count to 1, so this one returns 0 and `greeter` must not be used afterwards.
  EXPECT_EQ(greeter->Release(), 0u);
  EXPECT_EQ(g_objects.load(), 0);
  CoFreeUnusedLibraries();
  // Creating again after the unused servers were freed shows that the registry entry is enough to
  // bring the server back.
  ASSERT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), S_OK);
  static_cast<IUnknown*>(object)->Release();
  CoUninitialize();
}

// Every process that creates an object loads the server itself, so the server's start routine
// runs in each; one process freeing its unused servers leaves the other's load alone.
TEST_F(ComTest, EachProcessLoadsTheServerItself) {
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("greeter_" + std::to_string(::getpid()) + ".dll");
  std::ofstream(file) << "greeter";
  std::mutex mu;
  std::map<uint32_t, int> loads;  // by process id: starts less ends
  // Runs inside the start and end routines, so the current process id is that of the process
  // loading or freeing the server.
  auto count = [&](int step) {
    std::lock_guard g(mu);
    loads[platform::process::Current().id()] += step;
  };
  w::RegisterFileModule(file.filename().string(),
                        {{"DllGetClassObject", reinterpret_cast<w::FARPROC>(&ServerGetClassObject)},
                         {"DllCanUnloadNow", reinterpret_cast<w::FARPROC>(&ServerCanUnloadNow)}},
                        [&](w::HMODULE, const std::string&) { count(1); },
                        [&](w::HMODULE, const std::string&) { count(-1); });
  RegisterServer(file.string());
  // Runs `body` on a new thread attached to a new process, and joins it before returning.
  // CoInitialize holds for the calling thread only, so it is repeated here. In the nested call the
  // outer thread waits in join with its object still alive.
  auto in_process = [](const std::function<void()>& body) {
    std::thread([&] {
      platform::process::ScopedAttach attach(
          platform::process::Create({"explorer.exe", "explorer.exe", "", std::nullopt}));
      ASSERT_EQ(CoInitialize(), S_OK);
      body();
      CoUninitialize();
    }).join();
  };
  uint32_t first_id = 0, second_id = 0;
  in_process([&] {
    first_id = platform::process::Current().id();
    void* first = nullptr;
    ASSERT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter, &first), S_OK);
    in_process([&] {
      second_id = platform::process::Current().id();
      void* second = nullptr;
      ASSERT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IGreeter, &second), S_OK);
      static_cast<IUnknown*>(second)->Release();
    });
    {
      // The inner scope releases `mu` before CoFreeUnusedLibraries; the end routine locks it in
      // `count` and would block if it were still held.
      std::lock_guard g(mu);
      EXPECT_EQ(loads[first_id], 1);
      EXPECT_EQ(loads[second_id], 1);
    }
    // g_objects is common to both processes, so ServerCanUnloadNow answers S_OK only now that the
    // second object and this one are both gone.
    static_cast<IUnknown*>(first)->Release();
    CoFreeUnusedLibraries();
    std::lock_guard g(mu);
    EXPECT_EQ(loads[first_id], 0);
  });
  {
    std::lock_guard g(mu);
    // An entry stays in the map when its count returns to 0, so the size counts processes and not
    // current loads.
    EXPECT_EQ(loads.size(), 2u) << "each process ran the start routine";
  }
  // The registered routines capture `mu` and `loads` by reference, so the module is unregistered
  // before those locals end.
  w::UnregisterModule(file.filename().string());
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace platform::com
