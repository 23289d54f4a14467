// DriveGuard: a counted shared/exclusive guard that never makes a shared user wait. One per
// drive record, one host-wide instance as the rescan guard.
//
// Shared users (every call through a drive's operation table) enter with GuardTryShared and are
// turned away at once while an exclusive user (mount, unmount, enable, disable, detach) holds
// the guard; the exclusive user waits only for the shared users already inside. A second
// exclusive user waits on the guard's semaphore. The exclusive guard nests for its holder.
// Fields are changed under the runtime lock only; the guard has no lock of its own besides the
// semaphore that orders exclusive users.
#pragma once

#include <cstdint>

#include "host/rt.h"

namespace host {

struct DriveGuard {
  int32_t shared = 0;            // shared users inside
  bool exclusive = false;        // an exclusive user holds (or is acquiring) the guard
  int32_t depth = 0;             // nesting of the exclusive holder
  rt::Thread* holder = nullptr;  // the exclusive holder, woken when the last shared user leaves
  rt::Semaphore* sem = nullptr;  // orders exclusive users
  bool closed = false;           // the guarded object is gone: shared users are turned away for good
};

bool InitDriveGuard(DriveGuard* guard);
void FreeDriveGuard(DriveGuard* guard);

// Enters shared unless an exclusive user holds the guard (or it is closed); never waits.
bool GuardTryShared(DriveGuard* guard);
void GuardLeaveShared(DriveGuard* guard);

// Takes the guard exclusively, waiting for other exclusive users and then for the shared users
// inside to leave. Shared users are turned away from the moment this is called.
void GuardEnterExclusive(DriveGuard* guard);
void GuardLeaveExclusive(DriveGuard* guard);

// True when the calling thread holds the guard exclusively.
bool GuardHeldExclusively(const DriveGuard* guard);

// Turns every later shared user away for good (the guarded record is being destroyed).
void GuardClose(DriveGuard* guard);

}  // namespace host
