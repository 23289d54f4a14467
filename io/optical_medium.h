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

// Builds the object of a drive attached for the manager's device `device` and publishes
// "OPTICALIO 5". Null when the table cannot be published.
OpticalObject* OpticalMediumCreate(host::DriveHandle drive, uint32_t device);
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

}  // namespace io
