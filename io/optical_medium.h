// The optical I/O layer's medium I/O for one drive: it opens the device through the device
// driver manager (Edm API), identifies the medium (QOPENMEDIA, QCHECKDRIVE and the position
// queries), keeps the drive's Status1 words and geometry, and publishes the drive's
// OpticalIoInterface as "OPTICALIO 5", whose reads, verifications and writes travel as IOREQ
// requests to the manager and complete on its completion thread.
//
// Locking: entries run under the runtime lock (host/rt.h); synchronous requests and streams
// take the object's recursive semaphore, and waits for the device give up the runtime lock.
#pragma once

#include <cstdint>

#include "host/op_table.h"
#include "io/optical_io.h"

namespace io {

// The status entry below the layer's own (the host's), asked for what the host knows of the
// medium: MEDIAPRESENT, PHYSMOUNTED and AUTOINSERTDISABLED.
using LowerStatus = uint64_t (*)(host::DriveHandle, uint32_t* status2);

// Builds the object of a drive attached for the manager's device `device` and publishes
// "OPTICALIO 5". Null when the table cannot be published.
OpticalObject* OpticalMediumCreate(host::DriveHandle drive, uint32_t device,
                                   LowerStatus lower = nullptr);
// Closes the medium and the device, withdraws the table and frees the object.
void OpticalMediumDestroy(OpticalObject* object);
OpticalObject* OpticalMediumOf(host::DriveHandle drive);

// A medium is (again) in the drive: the next open identifies it.
void OpticalMediumInserted(OpticalObject* object);
// OP_ENABLEWRITES arrived for the drive.
void OpticalMediumEnableWrites(OpticalObject* object);
// Opens the device when needed and identifies the medium; true when the medium is open.
bool OpticalMediumOpen(OpticalObject* object);
// The Status1 words the identification gave.
uint64_t OpticalMediumStatus1(const OpticalObject* object);
// True while a read or write stream runs; true while a client holds the medium.
bool OpticalMediumStreaming(const OpticalObject* object);
bool OpticalMediumHeld(const OpticalObject* object);
// Requests sent and not yet completed.
uint32_t OpticalMediumOutstanding(const OpticalObject* object);

// The drive hooks the medium I/O serves.
// CheckMedia: the media poll, at most once per 2000 ms.
void OpticalMediumPoll(OpticalObject* object);
// The media poll without its intervals: a drive that tells nothing of its own is asked at once,
// and the call returns with its answer taken in.
void OpticalMediumCheckNow(OpticalObject* object);
// The probe's poll: the next poll runs at once, background-format polling on.
void OpticalMediumResetPoll(OpticalObject* object);
// Unmount: the format is over; with OPF_EJECT the medium is closed with eject; the device is
// closed either way.
void OpticalMediumUnmount(OpticalObject* object, uint32_t flags);
// Disable: the medium is dropped and the device closed.
void OpticalMediumDisable(OpticalObject* object);
// MountComplete: a mounted volume keeps the medium in the drive.
void OpticalMediumMountComplete(OpticalObject* object, int32_t value);
// Abort: cancels a running format or stream; true when one was running.
bool OpticalMediumAbort(OpticalObject* object);
// GetProgress: seconds until the format deadline in word 1 (byte offset 4).
bool OpticalMediumProgress(OpticalObject* object, host::DriveProgress* progress);
// OpticalIoFormat of the table, for the probe.
uint32_t OpticalMediumFormat(OpticalObject* object, uint32_t op_flags);
// A format started by the layer is active (from its QFORMAT until the unmount).
bool OpticalMediumFormatActive(const OpticalObject* object);
// True while removal is prevented (a mounted volume or a running write).
bool OpticalMediumPrevented(const OpticalObject* object);

// The layer's [Preferences], read from the product INI file at the first identification after
// the layer started.
struct OpticalPreferences {
  bool mount_dvdrom = true;
  bool use_drtdm = false;
  bool display_drtdm = false;
};
const OpticalPreferences& OpticalMediumPreferences();
// The layer started: the preferences are read again at the next identification.
void OpticalMediumForgetPreferences();
// The DRT-DM switch of the whole layer: DRT-DM is on for every capable drive while it is set.
void OpticalMediumSetDrtDm(bool on);
// DRTDM when any drive has DRT-DM on, DRTDM_CAPABLE when any is capable.
uint64_t OpticalMediumStatusBits();

}  // namespace io
