// The host's client of the CD-ROM class hook. The hook publishes its table at the start of the
// device extension of "\Device\kwcdbhook1"; the host looks it up once and uses it when the
// signature and version match. Without the hook (or with a table it does not know) every entry
// does nothing and answers false or 0, and the drives are polled instead of observed.
#pragma once

#include <cstdint>

#include "platform/hook/hook.h"

namespace host {

uint32_t HookRegisterObserver(platform::hook::ObserverCallback callback);
void HookUnregisterObserver(platform::hook::ObserverCallback callback);
bool HookGetScsiAddress(char letter, uint8_t* port, uint8_t* path, uint8_t* target,
                        uint8_t* lun);
bool HookGetHookedDevice(char letter, platform::nt::DeviceObject** device);
uint32_t HookAttach();
void HookDetach();
void HookStart();

// Lets the hook's device go and forgets the table (host stop); the next call looks again.
void CloseCdbHook();

}  // namespace host
