// The drive guard over the runtime's semaphore and counted blocking.
#include "host/drive_guard.h"

namespace host {

bool InitDriveGuard(DriveGuard* guard) {
  *guard = DriveGuard{};
  guard->sem = rt::SemAlloc();
  return guard->sem != nullptr;
}

void FreeDriveGuard(DriveGuard* guard) {
  rt::SemFree(guard->sem);
  guard->sem = nullptr;
}

bool GuardTryShared(DriveGuard* guard) {
  if (guard->exclusive || guard->closed) return false;
  ++guard->shared;
  return true;
}

void GuardLeaveShared(DriveGuard* guard) {
  if (guard->shared <= 0) return;
  if (--guard->shared == 0 && guard->exclusive) rt::Unblock(guard->holder);
}

void GuardEnterExclusive(DriveGuard* guard) {
  rt::SemLock(guard->sem);
  if (guard->depth++ > 0) return;  // the holder nests
  guard->exclusive = true;
  guard->holder = rt::Active();
  // The last shared user to leave wakes us; a stray wake-up only makes us look again.
  while (guard->shared != 0) rt::Block();
}

void GuardLeaveExclusive(DriveGuard* guard) {
  if (guard->depth == 0) return;
  if (--guard->depth == 0) {
    guard->exclusive = false;
    guard->holder = nullptr;
  }
  rt::SemUnlock(guard->sem);
}

bool GuardHeldExclusively(const DriveGuard* guard) {
  return guard->depth > 0 && guard->holder == rt::Active();
}

void GuardClose(DriveGuard* guard) { guard->closed = true; }

}  // namespace host
