// Executive resources: reader/writer locks that a thread may take again while it holds them.
// An exclusive owner may also take the resource shared (counted as another level of its
// ownership). A shared request waits while another thread owns the resource exclusively or an
// exclusive request is waiting, unless the caller already holds it shared. With `wait` false
// an acquisition that would wait answers false at once.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform::nt {

class Eresource {
 public:
  bool AcquireExclusive(bool wait);
  bool AcquireShared(bool wait);
  // Releases one level of the caller's ownership; false when the caller holds nothing.
  bool Release();
  bool HeldExclusiveByCaller();
  // Levels the caller holds, shared or exclusive.
  int HeldByCaller();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id exclusive_owner_;
  int exclusive_depth_ = 0;
  std::map<std::thread::id, int> shared_;  // shared levels per thread
  int exclusive_waiters_ = 0;
};

inline void ExInitializeResourceLite(Eresource*) {}
inline void ExDeleteResourceLite(Eresource*) {}
inline bool ExAcquireResourceExclusiveLite(Eresource* r, bool wait) { return r->AcquireExclusive(wait); }
inline bool ExAcquireResourceSharedLite(Eresource* r, bool wait) { return r->AcquireShared(wait); }
// Records a kernel fault when the caller holds nothing.
void ExReleaseResourceLite(Eresource* r);
inline bool ExIsResourceAcquiredExclusiveLite(Eresource* r) { return r->HeldExclusiveByCaller(); }
inline int ExIsResourceAcquiredSharedLite(Eresource* r) { return r->HeldByCaller(); }

// Kernel APCs are not modelled: entering and leaving a critical region does nothing.
inline void KeEnterCriticalRegion() {}
inline void KeLeaveCriticalRegion() {}

}  // namespace platform::nt
