// Status watchers: the host's stored copies of the clients' callback registrations, fired when
// their condition becomes true. The drive status machinery calls the three signals below.
#pragma once

#include <cstdint>

namespace host {

// Fires every unfired drive-status watcher of the drive whose masked words or media instance
// differ from its references.
void SignalStatusWatchers(uint32_t letter, uint32_t status1_low, uint32_t status1_high,
                          uint32_t status2, uint32_t status3, uint32_t media_instance);
// Fires every unfired operation-status watcher whose operation changed or is gone.
void SignalOpWatchers();
// Fires every unfired user-notification watcher.
void SignalNotificationWatchers();
// Frees every stored watcher (host stop).
void FreeAllWatchers();

}  // namespace host
