// The COM stand-in.
#include "platform/com/com.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "platform/process/process.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace platform::com {

namespace w = platform::win32;

namespace {

// Finds class objects and creates COM objects for the several processes this program hosts.
// CoCreateInstance gets its factory from CoGetClassObject, which tries the objects registered by
// running programs when the context allows a local server, and then the library named in the
// registry. The tables in S() are shared by all threads under one mutex, whereas this count
// belongs to a thread, so a thread has to call CoInitialize before it can get a class.
thread_local int t_initialized = 0;

struct Servers {
  std::mutex mu;
  // Each process loads a server itself, so the library's start routine runs in every process
  // that uses it: by process id and the registry's path.
  std::map<std::pair<uint32_t, std::string>, w::HMODULE> loaded;
  // Each entry owns one reference, taken by CoRegisterClassObject and given back by
  // CoRevokeClassObject.
  std::map<uint32_t, std::pair<CLSID, IUnknown*>> served;  // classes running programs serve, by cookie
  // Has the same cookies as served; entries are added and removed together under the lock.
  std::map<uint32_t, std::shared_ptr<platform::process::Process>> servers;  // the program serving each
  uint32_t next_cookie = 0;
};

Servers& S() {
  // Never deleted, so the tables stay usable while other static objects are destroyed at exit.
  static auto* s = new Servers;
  return *s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The server module's path for a class id, from HKEY_CLASSES_ROOT.
std::optional<std::string> ServerPath(const CLSID& clsid) {
  std::string key = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
  w::HKEY k;
  if (w::RegOpenKeyExA(w::HKEY_CLASSES_ROOT, key.c_str(), 0, w::KEY_READ, &k) != w::ERROR_SUCCESS) return std::nullopt;
  char path[520] = {};
  // One byte less than the zeroed buffer is offered, so the path stays terminated even when the
  // stored value has no null at its end.
  w::DWORD size = sizeof path - 1, type = 0;
  bool ok = w::RegQueryValueExA(k, "", nullptr, &type, reinterpret_cast<uint8_t*>(path), &size) == w::ERROR_SUCCESS &&
            (type == w::REG_SZ || type == w::REG_EXPAND_SZ) && path[0];
  w::RegCloseKey(k);
  if (!ok) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::string GuidToString(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

std::optional<GUID> GuidFromString(std::string_view t) {
  // Checks the fixed shape first: 38 characters with braces at the ends and dashes at 9, 14, 19
  // and 24. The digit positions used below rely on it.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-')
    return std::nullopt;
  auto hex = [&](size_t at, size_t digits, uint64_t* out) {
    *out = 0;
    for (size_t i = 0; i < digits; ++i) {
      int v = Hex(t[at + i]);
      if (v < 0) return false;
      *out = (*out << 4) | static_cast<uint64_t>(v);
    }
    return true;
  };
  GUID g;
  uint64_t v;
  if (!hex(1, 8, &v)) return std::nullopt;
  g.data1 = static_cast<uint32_t>(v);
  if (!hex(10, 4, &v)) return std::nullopt;
  g.data2 = static_cast<uint16_t>(v);
  if (!hex(15, 4, &v)) return std::nullopt;
  g.data3 = static_cast<uint16_t>(v);
  // Where each pair of digits starts; the step from 22 to 25 skips the dash at 24.
  const size_t bytes[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(bytes[i], 2, &v)) return std::nullopt;
    g.data4[i] = static_cast<uint8_t>(v);
  }
  return g;
}

GUID NewGuid() {
  static std::mutex mu;
  static std::random_device device;
  static std::mt19937_64 random(device());
  std::lock_guard g(mu);
  uint64_t a = random(), b = random();
  GUID id;
  id.data1 = static_cast<uint32_t>(a);
  id.data2 = static_cast<uint16_t>(a >> 32);
  // The top four bits become the version: 0xF123 is masked to 0x0123 and ends as 0x4123.
  id.data3 = static_cast<uint16_t>(((a >> 48) & 0x0FFF) | 0x4000);  // version 4
  for (int i = 0; i < 8; ++i) id.data4[i] = static_cast<uint8_t>(b >> (8 * i));
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
  id.data4[0] = static_cast<uint8_t>((id.data4[0] & 0x3F) | 0x80);
  return id;
}

// Nested calls answer S_FALSE but count as well, so each needs its own CoUninitialize.
HRESULT CoInitialize() { return t_initialized++ ? S_FALSE : S_OK; }
void CoUninitialize() {
  if (t_initialized > 0) --t_initialized;
}

HRESULT CoGetClassObject(const CLSID& clsid, uint32_t context, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!t_initialized) return CO_E_NOTINITIALIZED;
  if (context & CLSCTX_LOCAL_SERVER) {
    // A class a running program serves.
    IUnknown* served = nullptr;
    {
      std::lock_guard g(S().mu);
      // The loop does not stop at a match, so of several registrations of a class the one with the
      // highest cookie, the latest, is used.
      for (const auto& [cookie, entry] : S().served)
        if (entry.first == clsid) served = entry.second;
      // The reference is taken under the lock, so a revoke on another thread cannot free the
      // object before QueryInterface, which runs outside the lock.
      if (served) served->AddRef();
    }
    if (served) {
      HRESULT hr = served->QueryInterface(iid, object);
      served->Release();
      return hr;
    }
  }
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::optional<std::string> path = ServerPath(clsid);
  if (!path) return REGDB_E_CLASSNOTREG;
  w::HMODULE module;
  {
    // The lock is held across the load, so two threads of a process cannot both load the library
    // and record it twice.
    std::lock_guard g(S().mu);
    const std::pair<uint32_t, std::string> key{platform::process::Current().id(), *path};
    auto it = S().loaded.find(key);
    if (it == S().loaded.end()) {
      module = w::LoadLibraryA(path->c_str());
      if (!module) return CO_E_DLLNOTFOUND;
      S().loaded[key] = module;
    } else {
      module = it->second;
    }
  }
  auto get = reinterpret_cast<DllGetClassObjectFn>(w::GetProcAddress(module, "DllGetClassObject"));
  if (!get) return CO_E_DLLNOTFOUND;
  return get(clsid, iid, object);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, object);
  // The factory is released whether or not the creation worked; a created object holds its own
  // reference.
  factory->Release();
  return hr;
}

HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* object, uint32_t, uint32_t, uint32_t* cookie) {
  if (!object || !cookie) return E_INVALIDARG;
  std::lock_guard g(S().mu);
  object->AddRef();
  *cookie = ++S().next_cookie;
  S().served[*cookie] = {clsid, object};
  S().servers[*cookie] = platform::process::CurrentShared();
  return S_OK;
}

HRESULT CoRevokeClassObject(uint32_t cookie) {
  IUnknown* object = nullptr;
  {
    std::lock_guard g(S().mu);
    auto it = S().served.find(cookie);
    if (it == S().served.end()) return E_INVALIDARG;
    object = it->second.second;
    S().served.erase(it);
    S().servers.erase(cookie);
  }
  // Released after the lock is dropped, because the last release may run the object's own code,
  // which could call back into these functions.
  object->Release();
  return S_OK;
}

bool RunAsLocalServer(const CLSID& clsid, const std::function<void()>& call) {
  std::shared_ptr<platform::process::Process> server;
  {
    std::lock_guard g(S().mu);
    for (const auto& [cookie, entry] : S().served)
      if (entry.first == clsid) server = S().servers[cookie];
  }
  if (!server) return false;
  // The call runs as the serving process until this object goes out of scope. The lock is already
  // free, so the call may use the functions here.
  platform::process::ScopedAttach as_server(server);
  call();
  return true;
}

void CoFreeUnusedLibraries() {
  const uint32_t process = platform::process::Current().id();
  std::lock_guard g(S().mu);
  for (auto it = S().loaded.begin(); it != S().loaded.end();) {
    // Only the calling process's own libraries are considered, as the handles of others belong to
    // their processes.
    if (it->first.first != process) {
      ++it;
      continue;
    }
    auto can_unload = reinterpret_cast<DllCanUnloadNowFn>(w::GetProcAddress(it->second, "DllCanUnloadNow"));
    // A library without DllCanUnloadNow is kept. The single FreeLibrary matches the single load
    // recorded by CoGetClassObject, and erasing the entry makes the next request load it again.
    if (can_unload && can_unload() == S_OK) {
      w::FreeLibrary(it->second);
      it = S().loaded.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace platform::com
