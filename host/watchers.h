// Status watchers: the host's stored copies of the clients' callback registrations (the 104-byte
// CallbackRegistration), fired once when their condition becomes true. Kind 1 watches a drive's
// status words, kind 2 an operation's status, kind 3 the user-notification queue. A client
// learns of a firing by waiting in the host (DELIVERY_POLL) or, on a host that can post window
// messages, by a posted message (DELIVERY_POST).
//
// Locking: the watcher table and records are changed under the runtime lock; a waiting client
// thread gives it up while it blocks.
#pragma once

#include <cstdint>
#include <span>

namespace host {

inline constexpr size_t kWatcherSize = 104;
// One client may not fill the host with watchers: registrations beyond this are refused.
inline constexpr uint32_t kMaxWatchers = 1024;

// Stores a copy of the registration: its handle, 0 when refused (bad kind, letter or operation
// handle, a delivery the host cannot serve, the table full).
uint32_t RegisterWatcher(std::span<const uint8_t, kWatcherSize> registration);
// Copies the stored watcher (with its fired word) back.
bool GetWatcher(uint32_t handle, std::span<uint8_t, kWatcherSize> out);
// Removes the watcher, wakes a thread waiting on it and frees it.
bool CancelWatcher(uint32_t handle);
// Waits until the watcher fired or was cancelled: false when it is gone, not a polled watcher,
// or another thread already waits on it.
bool WaitWatcher(uint32_t handle);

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
