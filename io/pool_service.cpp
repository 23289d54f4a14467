// The buffer pool's service table and its start from the product INI file.
#include "io/pool_service.h"

#include "host/host_api.h"
#include "platform/core/handles.h"
#include "runtime/names.h"
#include "runtime/notify.h"
#include "runtime/profile.h"

namespace io {

namespace {

// Publishes a constant function table under a system-wide name and ties the store's lifetime to
// it. Start reads the settings, registers the table's address, sets the name to the resulting
// handle and then builds the store; stop undoes this. Clients go from name to handle to table
// through BindBufferPool. `g_handle` is the shared state: nonzero means this module has the table
// published.
void NoOp(Pool*) {}

const BufferPoolInterface kTable = {
    kBufferPoolVersion, PoolCreate, PoolDestroy, PoolPurge, PoolAlloc, PoolSetKey,
    PoolLookup,         PoolRelease, PoolStats,  PoolWake,  NoOp,
};

platform::AddrHandle g_handle = 0;

runtime::DriverNotifyRecord g_notify = {nullptr, PoolServiceStop, nullptr, nullptr};
// Stays true across a stop, so a later start does not register the same static record twice.
bool g_notify_registered = false;

}  // namespace

PoolSettings ReadPoolSettings(const char16_t* ini_file) {
  PoolSettings settings;
  settings.prealloc_size =
      static_cast<uint32_t>(runtime::GetPrivateProfileLong("CachePool", "PreallocSize", 0, ini_file));
  settings.dma_aligned =
      static_cast<uint32_t>(runtime::GetPrivateProfileLong("CachePool", "DmaAligned", 1, ini_file));
  return settings;
}

bool PoolServiceStart(uint64_t (*lockable_bytes)()) {
  if (g_handle != 0 || runtime::GetSystemProperty(kBufferPoolServiceName) != 0) return false;
  const char16_t* ini = host::GetIniFileName();
  PoolSettings settings = ReadPoolSettings(ini != nullptr ? ini : kPoolFallbackIni);
  settings.lockable_bytes = lockable_bytes;
  g_handle = platform::Addresses().Register(const_cast<BufferPoolInterface*>(&kTable),
                                            sizeof kTable);
  if (g_handle == 0) return false;
  // The name is set first, so a refused name never reaches PoolInit; if either step fails, name
  // and handle are both given back and a later start can try again.
  if (runtime::SetSystemProperty(kBufferPoolServiceName, g_handle) == 0 || !PoolInit(settings)) {
    runtime::SetSystemProperty(kBufferPoolServiceName, 0);
    platform::Addresses().Unregister(g_handle);
    g_handle = 0;
    return false;
  }
  if (!g_notify_registered) {
    runtime::RegisterDriverNotifyInfo(&g_notify);
    g_notify_registered = true;
  }
  return true;
}

void PoolServiceStop() {
  // Runs even when nothing is published, so PoolShutdown must tolerate a store that was never
  // built or is already down.
  PoolShutdown();
  if (g_handle == 0) return;
  // The name goes before the handle, so that a lookup does not find a name whose handle is already
  // unregistered.
  runtime::SetSystemProperty(kBufferPoolServiceName, 0);
  platform::Addresses().Unregister(g_handle);
  g_handle = 0;
}

const BufferPoolInterface* BindBufferPool() {
  uint32_t handle = runtime::GetSystemProperty(kBufferPoolServiceName);
  if (handle == 0) return nullptr;
  auto* table = static_cast<const BufferPoolInterface*>(
      platform::Addresses().Resolve(handle, 0, sizeof(BufferPoolInterface)));
  if (table == nullptr || table->version < kBufferPoolVersion) return nullptr;
  return table;
}

}  // namespace io
