// The drive worker: runs each queued operation of one drive on its own thread, queues the
// automatic mount, flush and rewind, and keeps the drive's holds. The mount loop offers a drive
// to the registered formatters. All of it runs under the runtime lock.
#pragma once

#include <cstdint>

#include "host/control/records.h"

namespace host {

struct DriveRecord;

// Runs one operation of the drive's queue on its worker and finishes the record.
void RunAsyncOp(DriveRecord* record, int32_t type, uint32_t op_handle);
// Milliseconds until the drive's next automatic flush or rewind is due; rt::kWaitForever when
// none is due.
uint32_t NextWorkerDeadline(const DriveRecord* record);

// The client's view of an operation (command 5); false when the handle or its drive is gone.
bool GetAsyncOpStatus(uint32_t op_handle, control::OpStatus* status);
// Queues an operation, waits until it is done (polling every 100 ms) and releases it: its
// result, or 1 when it could not be queued.
int32_t RunAsyncOpAndWait(DriveRecord* record, int32_t type, uint32_t flags);

void DisableAutoRewind(DriveRecord* record);
void EnableAutoRewind(DriveRecord* record);
void DisableAutoMount(DriveRecord* record);
void EnableAutoMount(DriveRecord* record);
// Aborts the queued automatic mount: true when there was one.
bool AbortAutoMount(DriveRecord* record);

// Offers the drive to the registered formatters until a whole pass brings no new attachment.
bool MountWithFormatters(DriveRecord* record, const char* format_name, const char* label,
                         uint32_t flags, uint32_t data_length, const void* data);

}  // namespace host
