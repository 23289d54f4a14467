// Status watchers: registration, read-back, cancel, the client's wait, and the three signals
// that the status machinery and the operation runner call.
#include "host/watchers.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host/asyncop.h"
#include "host/control/records.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/status.h"
#include "host/worker.h"
#include "platform/core/bytes.h"

namespace host {
namespace {

// Byte positions in the registration.
constexpr size_t kLetter = 0, kDelivery = 2, kKind = 4, kFired = 6, kWaiting = 8;
// Offsets 32 and 64 are read by kind: for a drive watcher they start four mask words (32 to 47)
// and four reference words (64 to 79), for an operation watcher they hold the operation handle and
// the encoded status to compare with.
constexpr size_t kMasks = 32, kOpHandle = 32, kRefs = 64, kMediaRef = 80, kOpRef = 64;

// The registration is kept as raw bytes so that GetWatcher can copy it out whole; the thread
// pointer stays outside them. The record comes from calloc and must go back through std::free.
struct StatusWatcher {
  std::array<uint8_t, kWatcherSize> bytes;
  rt::Thread* waiting;  // the client thread blocked in WaitWatcher; offset 8 reads 1 meanwhile
};

StatusWatcher* Find(uint32_t handle) {
  return static_cast<StatusWatcher*>(SlotTableGet(&Host().watchers, handle));
}

// The NT hosts cannot post window messages; a front end that can installs PostWatcher.
bool HostCanPost() { return Host().bindings.PostWatcher != nullptr; }

int16_t Field16(const StatusWatcher* w, size_t off) {
  return static_cast<int16_t>(platform::Get16(w->bytes.data(), off));
}
uint32_t Field32(const StatusWatcher* w, size_t off) { return platform::Get32(w->bytes.data(), off); }

// Expects an unfired watcher. The fired word is set before PostWatcher runs, so a read-back from
// there already sees it; words 12, 16 and 20 are passed on as the client gave them.
void Fire(uint32_t handle, StatusWatcher* w) {
  uint16_t delivery = static_cast<uint16_t>(Field16(w, kDelivery));
  if (delivery == DELIVERY_POLL) {
    if (w->waiting != nullptr) {
      rt::Unblock(w->waiting);
      w->waiting = nullptr;
      platform::Put32(w->bytes.data(), kWaiting, 0);
    }
    platform::Put16(w->bytes.data(), kFired, 1);
  } else if (delivery == DELIVERY_POST) {
    platform::Put16(w->bytes.data(), kFired, 1);
    const HostBindings& b = Host().bindings;
    if (b.PostWatcher != nullptr) b.PostWatcher(Field32(w, 12), Field32(w, 16), Field32(w, 20), handle);
  }
}

// Calls fn(handle, watcher) for every unfired watcher of a kind.
template <typename Fn>
void ForUnfired(uint16_t kind, Fn fn) {
  SlotIterator it;
  SlotIteratorBegin(&it, &Host().watchers);
  void* pointer = nullptr;
  for (uint32_t handle = SlotIteratorNext(&it, &pointer); handle != 0;
       handle = SlotIteratorNext(&it, &pointer)) {
    auto* w = static_cast<StatusWatcher*>(pointer);
    if (w == nullptr || Field16(w, kFired) != 0 || Field16(w, kKind) != kind) continue;
    fn(handle, w);
  }
  SlotIteratorEnd(&it);
}

uint32_t Upper(uint32_t letter) { return static_cast<uint32_t>(std::toupper(static_cast<int>(letter & 0xFF))); }

}  // namespace

uint32_t RegisterWatcher(std::span<const uint8_t, kWatcherSize> registration) {
  HostState& h = Host();
  const uint8_t* in = registration.data();
  auto letter = static_cast<uint32_t>(static_cast<uint16_t>(platform::Get16(in, kLetter)));
  uint16_t delivery = platform::Get16(in, kDelivery);
  uint16_t kind = platform::Get16(in, kKind);
  DriveRecord* drive = nullptr;
  switch (kind) {
    case CALLBACK_DRIVESTATUS:
      drive = letter != 0 ? FindDriveRecord(Upper(letter)) : nullptr;
      if (drive == nullptr) return 0;
      break;
    case CALLBACK_OPSTATUS:
      if (letter != 0 || GetAsyncOp(platform::Get32(in, kOpHandle)) == nullptr) return 0;
      break;
    case CALLBACK_USERNOTIFICATION:
      if (letter != 0) return 0;
      break;
    default:
      return 0;
  }
  // Poll is accepted just on a host without PostWatcher, post just on one with it, and another
  // value such as 7 is refused on both.
  if (delivery == DELIVERY_POLL ? HostCanPost() : delivery != DELIVERY_POST || !HostCanPost()) {
    return 0;
  }
  if (SlotTableCount(&h.watchers) >= kMaxWatchers) return 0;
  auto* w = static_cast<StatusWatcher*>(std::calloc(1, sizeof(StatusWatcher)));
  if (w == nullptr) return 0;
  std::memcpy(w->bytes.data(), in, kWatcherSize);
  // These two words belong to the host. A nonzero fired word left from the client would make
  // ForUnfired skip the watcher for good.
  platform::Put16(w->bytes.data(), kFired, 0);
  platform::Put32(w->bytes.data(), kWaiting, 0);
  uint32_t handle = SlotTableAdd(&h.watchers, w);
  if (handle == 0) {
    std::free(w);
    return 0;
  }
  // The condition may already hold, so it is tested before the handle is returned. The first two
  // branches go through the shared signal functions and so re-check the other watchers of that
  // drive or kind as well.
  if (kind == CALLBACK_DRIVESTATUS) {
    uint32_t s2 = 0, s3 = 0, mi = 0;
    uint64_t s1 = QueryDriveStatus(drive, &s2, &s3, &mi);
    SignalStatusWatchers(drive->letter, static_cast<uint32_t>(s1), static_cast<uint32_t>(s1 >> 32),
                         s2, s3, mi);
  } else if (kind == CALLBACK_OPSTATUS) {
    SignalOpWatchers();
  } else if (UserNotificationWaiting()) {
    Fire(handle, w);
  }
  return handle;
}

bool GetWatcher(uint32_t handle, std::span<uint8_t, kWatcherSize> out) {
  StatusWatcher* w = Find(handle);
  if (w == nullptr) return false;
  std::memcpy(out.data(), w->bytes.data(), kWatcherSize);
  return true;
}

bool CancelWatcher(uint32_t handle) {
  StatusWatcher* w = Find(handle);
  if (w == nullptr) return false;
  SlotTableRemove(&Host().watchers, handle);
  if (w->waiting != nullptr) rt::Unblock(w->waiting);
  std::free(w);
  return true;
}

bool WaitWatcher(uint32_t handle) {
  StatusWatcher* w = Find(handle);
  if (w == nullptr) return false;
  uint32_t letter = static_cast<uint16_t>(Field16(w, kLetter));
  DriveRecord* drive = letter != 0 ? FindDriveRecord(Upper(letter)) : nullptr;
  // A drive with windows2000 set is polled every 500 ms instead of blocking. The watcher can be
  // cancelled during the sleep, so it is looked up again by handle, and a cancel ends this loop
  // with false.
  if (drive != nullptr && drive->windows2000) {
    for (;;) {
      if (Field16(w, kFired) != 0) return true;
      rt::Sleep(500);
      w = Find(handle);
      if (w == nullptr) return false;
    }
  }
  // There is room for one waiting thread; a second would overwrite the first, which Fire could
  // then no longer wake.
  if (Field16(w, kDelivery) != DELIVERY_POLL || w->waiting != nullptr) return false;
  if (Field16(w, kFired) == 0) {
    w->waiting = rt::Active();
    platform::Put32(w->bytes.data(), kWaiting, 1);
    // The thread must be recorded before this, as Fire and CancelWatcher wake it through
    // w->waiting. After a cancel w is already freed, so nothing below may touch it, and the wait
    // still returns true.
    rt::Block();
  }
  return true;
}

void SignalStatusWatchers(uint32_t letter, uint32_t status1_low, uint32_t status1_high,
                          uint32_t status2, uint32_t status3, uint32_t media_instance) {
  const uint32_t now[4] = {status1_low, status1_high, status2, status3};
  ForUnfired(CALLBACK_DRIVESTATUS, [&](uint32_t handle, StatusWatcher* w) {
    uint32_t own = static_cast<uint16_t>(Field16(w, kLetter));
    if (own != letter && Upper(own) != Upper(letter)) return;
    bool fire = false;
    for (size_t i = 0; i < 4; ++i) {
      // XOR leaves the bits that changed and the mask picks the watched ones: with reference 1,
      // now 3 and mask 2, (3 ^ 1) & 2 is 2 and fires; with mask 4 it is 0.
      if ((now[i] ^ Field32(w, kRefs + 4 * i)) & Field32(w, kMasks + 4 * i)) fire = true;
    }
    uint32_t media_ref = Field32(w, kMediaRef);
    // Reference 0 means the medium is not watched.
    if (media_ref != 0 && media_ref != media_instance) fire = true;
    if (fire) Fire(handle, w);
  });
}

void SignalOpWatchers() {
  ForUnfired(CALLBACK_OPSTATUS, [](uint32_t handle, StatusWatcher* w) {
    control::OpStatus status;
    bool fire = !GetAsyncOpStatus(Field32(w, kOpHandle), &status);
    if (!fire) {
      std::array<uint8_t, control::OpStatus::kSize> bytes{};
      status.Encode(bytes);
      fire = std::memcmp(bytes.data(), w->bytes.data() + kOpRef, bytes.size()) != 0;
    }
    if (fire) Fire(handle, w);
  });
}

void SignalNotificationWatchers() {
  ForUnfired(CALLBACK_USERNOTIFICATION, [](uint32_t handle, StatusWatcher* w) { Fire(handle, w); });
}

void FreeAllWatchers() {
  SlotTable* table = &Host().watchers;
  // Each cancel removes the entry just found, so the walk restarts from the first one instead of
  // keeping an iterator across removals.
  for (uint32_t handle = SlotTableFirst(table); handle != 0; handle = SlotTableFirst(table)) {
    CancelWatcher(handle);
  }
}

}  // namespace host
