// Reference counts and the kernel handle table. A handle is (index + 1) * 4, as the real
// kernel's handles are multiples of four, with a generation in the upper bits so that a stale
// handle is refused.
#include "platform/nt/ob.h"

#include <mutex>
#include <vector>

namespace platform::nt {

void ObReferenceObject(Object* object) {
  if (object) object->references_.fetch_add(1, std::memory_order_relaxed);
}

// The decrement is acquire-release, so whatever other threads wrote before dropping their
// references is visible to the thread that runs LastReferenceGone. By default that deletes the
// object, so a caller must not touch it after giving up its own reference.
void ObDereferenceObject(Object* object) {
  if (!object) return;
  int32_t left = object->references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    object->LastReferenceGone();
  } else if (left < 0) {
    ReportKernelFault("object dereferenced more often than referenced");
  }
}

namespace {

struct HandleEntry {
  Object* object = nullptr;
  uint32_t generation = 0;
};

std::mutex g_handles_mu;
std::vector<HandleEntry>& Handles() {
  static std::vector<HandleEntry> handles;
  return handles;
}
std::vector<uint32_t>& FreeHandles() {
  static std::vector<uint32_t> free_list;
  return free_list;
}

constexpr uint32_t kMaxHandles = 1u << 16;

// The first handle ever made, index 0 with generation 1, is 0x100004. Once closed and its slot
// reused it becomes 0x200004, and FindHandle then refuses the old value because the generations
// differ.
HANDLE MakeHandle(uint32_t index, uint32_t generation) {
  uintptr_t value = (static_cast<uintptr_t>(generation & 0xFFF) << 20) |
                    (static_cast<uintptr_t>(index + 1) << 2);
  return reinterpret_cast<HANDLE>(value);
}

// Returns the entry of `handle`, or nullptr. The caller holds g_handles_mu.
HandleEntry* FindHandle(HANDLE handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value & 3) return nullptr;
  uintptr_t index = ((value >> 2) & 0x3FFFF);
  if (index == 0 || index > Handles().size()) return nullptr;
  HandleEntry& e = Handles()[index - 1];
  if (!e.object || (e.generation & 0xFFF) != ((value >> 20) & 0xFFF)) return nullptr;
  if (value >> 32) return nullptr;
  return &e;
}

}  // namespace

HANDLE ObInsertHandle(Object* object) {
  if (!object) return nullptr;
  std::lock_guard g(g_handles_mu);
  uint32_t index;
  if (!FreeHandles().empty()) {
    index = FreeHandles().back();
    FreeHandles().pop_back();
  } else {
    if (Handles().size() >= kMaxHandles) return nullptr;
    index = static_cast<uint32_t>(Handles().size());
    // May move the whole table, so a HandleEntry pointer is good only while g_handles_mu stays
    // held.
    Handles().emplace_back();
  }
  HandleEntry& e = Handles()[index];
  e.object = object;
  e.generation = (e.generation + 1) & 0xFFF;
  // Generation 0 is skipped when the 12 bits wrap from 0xFFF, so it stays the mark of a slot that
  // was never used.
  if (e.generation == 0) e.generation = 1;
  ObReferenceObject(object);
  object->handles_.fetch_add(1, std::memory_order_relaxed);
  return MakeHandle(index, e.generation);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ObjectType type, Object** object) {
  *object = nullptr;
  std::lock_guard g(g_handles_mu);
  HandleEntry* e = FindHandle(handle);
  if (!e) return STATUS_INVALID_HANDLE;
  if (e->object->object_type() != type) return STATUS_OBJECT_TYPE_MISMATCH;
  // Taken while the table is still locked; otherwise a ZwClose on another thread could drop the
  // last reference between the lookup and this line.
  ObReferenceObject(e->object);
  *object = e->object;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  Object* object;
  {
    std::lock_guard g(g_handles_mu);
    HandleEntry* e = FindHandle(handle);
    if (!e) return STATUS_INVALID_HANDLE;
    object = e->object;
    // Clearing the object makes the handle invalid at once, while the generation stays for the
    // next ObInsertHandle to advance.
    e->object = nullptr;
    FreeHandles().push_back(static_cast<uint32_t>(e - Handles().data()));
  }
  // Runs after the lock is released, so LastHandleClosed may itself use the handle table. The
  // handle's own reference keeps the object alive until the next line.
  if (object->handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) object->LastHandleClosed();
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

size_t ObOpenHandleCount() {
  std::lock_guard g(g_handles_mu);
  size_t n = 0;
  for (const HandleEntry& e : Handles())
    if (e.object) ++n;
  return n;
}

}  // namespace platform::nt
