// Asynchronous operations: the records of queued drive operations, kept in the host's operation
// table (handles carry a generation count, so a stale handle is refused), and the drive's
// automatic flush, rewind and mount controls.
#pragma once

#include <cstdint>

#include "host/codes.h"
#include "host/op_table.h"
#include "host/rt.h"

namespace host {

struct DriveRecord;

struct AsyncOpRecord {
  uint32_t letter;
  uint32_t media_instance;  // 0 = whatever medium is present
  uint32_t state;
  int32_t result;
  uint32_t abort_requested;
  uint32_t released;
  uint32_t flags;
  char format_name[16];
  char label[50];
  uint32_t start_time, last_time;  // local seconds since 1970
  uint32_t progress_max_a, progress_max_b;
  uint32_t data_length;
  void* data;  // the record's own copy of the client's data
  int32_t type;
  rt::Thread* waiter;  // the thread blocked until the operation is done, if any
};

// Operation records a client never releases may not fill the host: queueing beyond this many
// live records is refused.
inline constexpr uint32_t kMaxOperations = 4096;

// Queues an operation on the drive's worker. Returns its handle, 0 when refused.
uint32_t QueueAsyncOp(DriveRecord* record, uint32_t media_instance, int32_t type, uint32_t flags,
                      const char* format_name, const char* label, uint32_t data_length,
                      const void* data);
AsyncOpRecord* GetAsyncOp(uint32_t handle);
// True when the operation is done or the handle is not (or no longer) valid.
bool IsAsyncOpDone(uint32_t handle);
bool AbortAsyncOp(uint32_t handle);
// Gives the handle up: a done operation is freed at once, an unfinished one when it ends.
bool ReleaseAsyncOp(uint32_t handle);
// Marks an operation done (the worker, when it ends one); frees it when it was released.
void FinishAsyncOp(uint32_t handle, int32_t result);
// Frees every operation record (host stop).
void FreeAllAsyncOps();

// Automatic flush and rewind controls.
void ResetAutoFlush(DriveHandle handle);
void DisableAutoFlush(DriveHandle handle);
void EnableAutoFlush(DriveHandle handle);

}  // namespace host
