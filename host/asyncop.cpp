// Operation records in the host's operation table, and the automatic flush controls.
#include "host/asyncop.h"

#include <cstdlib>
#include <cstring>

#include "host/drive.h"
#include "host/host_state.h"
#include "host/status.h"

namespace host {
namespace {

// Tracks drive operations from queueing to release and sets a drive's flush and rewind deadlines.
// QueueAsyncOp puts a record in the host's operation table and sends its handle to the drive's
// worker queue; FinishAsyncOp later stores the result and wakes a waiting thread. A finished
// record stays readable until it is released, so whichever of FinishAsyncOp and ReleaseAsyncOp
// comes second frees it. The flush controls work on the drive record instead, with a nesting count
// under which no new deadlines are set.
void CopyText(char* out, size_t room, const char* text) {
  size_t n = 0;
  if (text != nullptr) {
    while (n + 1 < room && text[n] != 0) ++n;
    std::memcpy(out, text, n);
  }
  out[n] = 0;
}

// The handle leaves the table before the memory is freed, so a later lookup cannot reach a dead
// record. A null op still gives its slot back.
void FreeRecord(uint32_t handle, AsyncOpRecord* op) {
  SlotTableRemove(&Host().operations, handle);
  if (op == nullptr) return;
  if (op->waiter != nullptr) rt::Unblock(op->waiter);  // the record goes: its caller looks again
  std::free(op->data);
  std::free(op);
}

}  // namespace

uint32_t QueueAsyncOp(DriveRecord* record, uint32_t media_instance, int32_t type, uint32_t flags,
                      const char* format_name, const char* label, uint32_t data_length,
                      const void* data) {
  HostState& h = Host();
  if (type == 0 || type == -1) return 0;  // queue control codes
  if (record == nullptr || record->destroyed || record->worker_queue == nullptr) return 0;
  if (SlotTableCount(&h.operations) >= kMaxOperations) return 0;
  uint32_t handle = SlotTableAdd(&h.operations, nullptr);
  if (handle == 0) return 0;
  auto* op = static_cast<AsyncOpRecord*>(std::calloc(1, sizeof(AsyncOpRecord)));
  if (op == nullptr) {
    SlotTableRemove(&h.operations, handle);
    return 0;
  }
  SlotTableSet(&h.operations, handle, op);
  op->letter = record->letter;
  op->media_instance = media_instance;
  op->state = OPSTATE_QUEUED;
  op->flags = flags;
  op->type = type;
  if (data_length != 0 && data != nullptr) {
    op->data = std::malloc(data_length);
    if (op->data == nullptr) {
      FreeRecord(handle, op);
      return 0;
    }
    std::memcpy(op->data, data, data_length);
    op->data_length = data_length;
  }
  CopyText(op->format_name, sizeof op->format_name, format_name);
  CopyText(op->label, sizeof op->label, label);
  // The message carries only the type and the handle, so the record is filled in before this
  // write.
  if (!rt::QueueWrite(record->worker_queue, static_cast<uint32_t>(type), 0, handle)) {
    FreeRecord(handle, op);
    return 0;
  }
  if (type == OP_MOUNT) record->mount_queued = 1;
  return handle;
}

AsyncOpRecord* GetAsyncOp(uint32_t handle) {
  return static_cast<AsyncOpRecord*>(SlotTableGet(&Host().operations, handle));
}

bool IsAsyncOpDone(uint32_t handle) {
  AsyncOpRecord* op = GetAsyncOp(handle);
  return op == nullptr || op->state == OPSTATE_DONE;
}

bool AbortAsyncOp(uint32_t handle) {
  AsyncOpRecord* op = GetAsyncOp(handle);
  if (op == nullptr) return false;
  // The drive is told only for a running operation and only on the first request; a queued one
  // just gets the mark below.
  if (op->state == OPSTATE_RUNNING && !op->abort_requested) {
    DriveRecord* record = FindDriveRecord(op->letter);
    if (record != nullptr) record->ops.Abort(HandleOf(record));
  }
  op->abort_requested = 1;
  return true;
}

bool ReleaseAsyncOp(uint32_t handle) {
  AsyncOpRecord* op = GetAsyncOp(handle);
  if (op == nullptr || op->released) return false;
  op->released = 1;
  if (op->state == OPSTATE_DONE) FreeRecord(handle, op);
  return true;
}

void FinishAsyncOp(uint32_t handle, int32_t result) {
  AsyncOpRecord* op = GetAsyncOp(handle);
  if (op == nullptr) return;
  op->state = OPSTATE_DONE;
  op->result = result;
  if (op->waiter != nullptr) {
    // Handed over once: the record freed before its caller runs again wakes it no second time,
    // which would end a later wait of that thread early.
    rt::Unblock(op->waiter);
    op->waiter = nullptr;
  }
  // This stays last, as op may not be touched once it is freed.
  if (op->released) FreeRecord(handle, op);
}

void FreeAllAsyncOps() {
  SlotTable* table = &Host().operations;
  // Each pass asks for the first handle again, because FreeRecord has just removed the previous
  // one from the table.
  for (uint32_t handle = SlotTableFirst(table); handle != 0; handle = SlotTableFirst(table)) {
    FreeRecord(handle, GetAsyncOp(handle));
  }
}

void ResetAutoFlush(DriveHandle handle) {
  DriveRecord* record = RecordFromHandle(handle);
  if (record == nullptr || record->destroyed) return;
  record->flush_done = 0;
  record->rewind_done = 0;
  // While disabled or held, the done marks are still cleared, but the deadlines keep their old
  // values and the drive's thread is not woken.
  if (record->auto_flush_disable != 0 || record->hold_count > 0) return;
  uint32_t now = rt::GetTimer();
  record->flush_deadline = now + static_cast<uint32_t>(record->flush_period);
  record->rewind_deadline = now + static_cast<uint32_t>(record->rewind_period);
  WakeDriveThread(record);
}

void DisableAutoFlush(DriveHandle handle) {
  DriveRecord* record = RecordFromHandle(handle);
  if (record == nullptr || record->destroyed) return;
  ++record->auto_flush_disable;
}

void EnableAutoFlush(DriveHandle handle) {
  DriveRecord* record = RecordFromHandle(handle);
  if (record == nullptr || record->destroyed) return;
  // Disables nest: after two of them, the first enable only takes the count from 2 to 1, and the
  // second reaches 0 and restarts the deadlines. An enable at 0 restarts them too.
  if (record->auto_flush_disable > 0) --record->auto_flush_disable;
  if (record->auto_flush_disable == 0) {
    StatusChange(handle);
    ResetAutoFlush(handle);
  }
}

}  // namespace host
