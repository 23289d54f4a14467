// The media observer of an enabled drive. The operating system's CD-ROM class driver keeps
// polling each drive (TEST UNIT READY, GET EVENT STATUS NOTIFICATION); through the CD-ROM class
// hook the observer watches those commands and turns what it sees into the drive record's media
// notifications (present, mounted, gone, re-check), so that an observed drive needs no status
// polling. While the host's file system has the drive's volume it answers or refuses the class
// driver's commands itself, so that nobody else sees spurious media changes or reaches the
// medium.
//
// Threads and locks: the hook calls the observer callback in the class driver's context; it
// touches only the observer (under the list lock), reads the record's two volume flags and
// wakes the observer's thread. The thread tells the record under the runtime lock. A reference
// count keeps an observer alive while a callback uses it; the thread frees it after the last
// release.
#pragma once

#include <cstdint>

namespace host {

struct DriveRecord;
struct MediaObserver;

// Makes the observer of an enabled drive: null when the hook is absent or knows neither the
// drive's device nor its SCSI address, or no thread can be made. *autorun is false when the
// CD-ROM class driver's "Autorun" value is 0.
MediaObserver* CreateMediaObserver(uint32_t letter, DriveRecord* record, bool* autorun);
void MediaObserverRetain(MediaObserver* observer);

// Host start: attaches the hook once, then starts it.
void InitMediaObservers();
// Host stop (after every drive is gone): withdraws the observer callback, detaches the hook
// and waits until every observer's thread has ended.
void StopMediaObservers();

// For tests: the state word, and whether the thread has nothing left to do.
uint32_t MediaObserverState(MediaObserver* observer);
bool MediaObserverSettled(MediaObserver* observer);

// State word bits.
namespace observer_state {
inline constexpr uint32_t kReady = 0x1;
inline constexpr uint32_t kNewMedium = 0x2;
inline constexpr uint32_t kRemoved = 0x4;
inline constexpr uint32_t kRecheck = 0x8;
inline constexpr uint32_t kHold = 0x10;
inline constexpr uint32_t kNotReadyMark = 0x40;
inline constexpr uint32_t kNotReadyMark2 = 0x80;
inline constexpr uint32_t kPollWindow = 0x100;
inline constexpr uint32_t kEventSeen = 0x200;
}  // namespace observer_state

}  // namespace host
