// The block I/O layer: the per-drive object, the interface slots, the probe, the drive hooks
// and the writer thread with its write-behind, read and verification passes.
#include "io/block_io.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/asyncop.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "io/optical_io.h"
#include "platform/core/handles.h"

namespace io {

namespace rt = host::rt;
using host::DriveHandle;
namespace s1 = host::status1;

namespace {

// The magic numbers mark records that come back to this code as handles or untyped pointers.
// FromDrive and AsWrite compare them before using a record, and the owner sets the field to zero
// when it gives the record up.
constexpr uint32_t kDriveMagic = 0x424F494F;  // 'BOIO'
constexpr uint32_t kWriteMagic = 0x57524954;  // 'WRIT'
constexpr uint32_t kReadMagic = 0x52454144;   // 'READ'
constexpr uint32_t kHookMagic = 0x46415242;
// Length of the read-ahead window, counted in chunks of the size the reader asked for. A reader
// that wants 32 blocks at block 1000 gets a window ending at 1000 + 5 * 32 = 1160, before
// LimitReadEnd cuts it to the medium.
constexpr uint32_t kReadAheadChunks = 5;
// Device-reported retryable failures of a waiting reader's own read before it fails.
constexpr uint32_t kReadRetries = 3;
// The ring has more records than may be in flight. Media verification starts with indexes 0 to 30,
// and each further submission takes the next index modulo 64, so 33 more submissions (31 to 63)
// pass before index 0 is used again.
constexpr uint32_t kVerifyRing = 64;
constexpr uint32_t kVerifyInFlight = 31;
// Stands for "no known block". In `sequential` it means that the chain of writes is broken, in
// `write_mark` that there is no mark, and in a write completion that the record was never placed
// on the medium.
constexpr uint32_t kNoPosition = 0xFFFFFFFF;

// Users compare the masked status with this whole value, so all three bits must be set; each such
// test also excludes OPTICAL_PLUSR.
constexpr uint64_t kDvdBgBits = s1::BG_FORMAT_OPEN | s1::OPTICAL_DVD | s1::OPTICAL_REWRITABLE;

// A request record: the header area of a pool buffer, or one of the drive's verify records.
struct Request {
  uint32_t magic;
  BlockIoDrive* drive;
  uint32_t first;
  uint32_t count;
  uint32_t partition;  // verify records: retried mark
  // The reference that keeps this record's own memory: the record lies in that buffer's header, so
  // once the reference is released the record must not be touched. Verify records have none.
  BufferRef* pool_buffer;
  void* data;
  // For a write, the blocks the buffer holds, which may be more than `count` after clipping; for a
  // read, the blocks the device delivered.
  uint32_t valid;
  BlockIoWriteDone done;
  void* context;
  uint32_t kept_position, kept_written, kept_retry;  // deferred delivery
  Request* next;
  // Handed to the optical layer with the request, so it has to stay in place until the completion
  // callback has run.
  OpticalRequestBlock block;
};
// The record is laid over the header area of a pool buffer by a plain cast, so a field added here
// must not make it outgrow that area.
static_assert(sizeof(Request) <= kPoolHeaderBytes);

// A thread waiting in BlockIoFlushAndWait, listed from its own stack while it blocks.
struct FlushWaiter {
  rt::Thread* thread;
  FlushWaiter* next;
};

}  // namespace

// A node of the drive's hook list. ReadAheadPass calls the hooks in list order after each read it
// issues, and each may change where the stream continues.
struct ReadAheadHook {
  uint32_t magic;
  ReadAheadHook* next;
  ReadAheadHookFn fn;
  void* context;
};

// One object per drive, living from ConfigureDrive to DestroyObject and outlasting mounts: Probe
// fills in the optical handle, the pool and the table handle, and Unbind clears them. Callers
// leave work in `read`, `queue` and the format range and wake the writer thread, which carries it
// out in passes under `io_lock`. Completion callbacks update the counters and wake the writer
// again.
struct BlockIoDrive {
  uint32_t magic = kDriveMagic;
  DriveHandle drive = nullptr;
  const OpticalIoInterface* optical = nullptr;
  BlockIoInterface table{};
  // Published as the drive's kBlockIoProperty while mounted; FindBlockIo resolves it back to
  // `table`.
  platform::AddrHandle table_handle = 0;
  // Published as kBlockIoMediaProperty for the whole life of the object; FromDrive finds the
  // object through it.
  platform::AddrHandle self_handle = 0;
  OpticalHandle optical_handle = nullptr;
  Pool* pool = nullptr;
  uint32_t opens = 0;
  uint64_t status1 = 0;
  uint32_t block_size = 0, packet_blocks = 0, first_block = 0, capacity = 0;
  uint32_t largest_gap = 0;
  // Writer control.
  bool stop = false;
  rt::Thread* writer = nullptr;
  // The thread that waits for one acknowledgement from the writer, used at start-up, in
  // WaitForWriter and at shutdown. The writer clears it before waking the thread, because the
  // waiting loop tests it.
  rt::Thread* ack_waiter = nullptr;
  bool writer_sleeping = false;
  rt::Thread* run_waiter = nullptr;
  rt::Thread* yield_waiters[10] = {};
  // Held by whoever uses the optical handle for a pass or a direct call. The writer holds it for a
  // whole pass, also while it sleeps inside that pass.
  rt::Semaphore* io_lock = nullptr;
  // Taken before `io_lock` by callers, so they line up here one at a time; a reader holds it alone
  // until its read is answered.
  rt::Semaphore* io_gate = nullptr;
  // Guards the ring counters and the failed list, which the verify and zero-packet completions
  // share with the thread that waits for the run.
  rt::Semaphore* completion_lock = nullptr;
  // Callers between the gate and the lock. While it is not zero the writer ends its pass and
  // leaves `io_lock` alone.
  uint32_t io_waiters = 0;
  // Cached writable range.
  bool range_valid = false;
  // `next_writable` and `range_end` may be relied on only while `range_valid` is set. `write_mark`
  // is the block after the highest packet written on rewritable DVD media and is kept apart from
  // that flag.
  uint32_t next_writable = 0, write_mark = kNoPosition, highest_written = 0, range_end = 0;
  uint32_t verify_position = 0, verify_total = 0;
  uint32_t format_start = 0, format_end = 0, format_length = 0;
  uint32_t defect_threshold = 0, defects = 0;
  uint8_t* zero = nullptr;
  uint8_t* verify_scratch = nullptr;  // read-back target of verifications, never the zeros
  // Writer state.
  bool read_pass = false, write_pass = false, read_waiting = false, read_stop = false;
  bool shortage = false, flush_requested = false, abort = false, format_stopped = true;
  bool hook_ended = false;  // a read-ahead hook ended the read-ahead of this pass
  // The one pending read request. A single slot is enough because SlotReadBuffer holds `io_gate`
  // from filling it in until it has taken the answer.
  struct {
    uint32_t first, count;
    BufferRef* result;
    void* data;
    uint32_t blocks;
    rt::Thread* waiter;
    uint32_t retries;  // retryable failures the device reported for this read
    bool answered;
  } read{};
  Request* queue = nullptr;
  uint32_t queued = 0;
  Request* deferred = nullptr;  // completions held back for read-back in DRT-DM mode
  bool deferred_pending = false;
  bool delivering = false;
  bool deferred_request = false;  // the pass reached its write count and ends for delivery
  uint32_t pass_writes = 0;
  bool drtdm = false;
  uint32_t outstanding_reads = 0, outstanding_writes = 0;
  // The block at which the next write of the pass must start; kNoPosition once a write has come
  // back short.
  uint32_t sequential = 0;
  // State of the read stream: the next block to request, the end of the last completed read, the
  // request size, and the block at which the stream stops issuing.
  uint32_t next_request = 0, completed_end = 0, chunk = 0, read_end = 0;
  uint32_t estimate = 0xFFFFFFFF;  // the drive's rate, asked once per format range
  ReadAheadHook* hooks = nullptr;
  // Shared by media verification and the zero-packet runs; both are started with `io_lock` held,
  // so they do not overlap.
  Request ring[kVerifyRing]{};
  Request* run_failed = nullptr;  // records of a zero-packet run to submit again
  uint32_t ring_index = 0, ring_position = 0, ring_last = 0;
  uint32_t ring_outstanding = 0;
  // Flush waiters and the count of writes that failed, so a flush can tell.
  FlushWaiter* flush_waiters = nullptr;
  uint32_t failed_writes = 0;
  // The slots of the drive as they were before this layer replaced them. Detach is saved by
  // ConfigureDrive, the other five by Probe.
  host::DriveOpTable saved{};
  bool hooked = false;
  BlockIoCounters counters;
  BlockIoDrive* next = nullptr;
};

namespace {

BlockIoDrive* g_drives = nullptr;
host::FormatterRecord g_record{};

// Gets the object back from the handle stored as a drive property. A drive without the property,
// or a record whose magic does not match, gives nullptr.
BlockIoDrive* FromDrive(DriveHandle drive) {
  uint32_t h = host::GetDriveProperty(drive, kBlockIoMediaProperty);
  if (h == 0) return nullptr;
  auto* d = static_cast<BlockIoDrive*>(platform::Addresses().Resolve(h, 0, sizeof(BlockIoDrive)));
  return d != nullptr && d->magic == kDriveMagic ? d : nullptr;
}

void WakeWriter(BlockIoDrive* d) { rt::Unblock(d->writer); }

// Detaches the whole list before waking anyone. A woken thread tests its condition again and, if
// it must wait longer, puts itself on the new list.
void WakeFlushWaiters(BlockIoDrive* d) {
  FlushWaiter* w = d->flush_waiters;
  d->flush_waiters = nullptr;
  while (w != nullptr) {
    FlushWaiter* next = w->next;  // the record lives on a stack that may go once woken
    rt::Unblock(w->thread);
    w = next;
  }
}

// Takes the I/O gate and then the I/O lock, nudging the writer out of its pass.
void EnterIo(BlockIoDrive* d) {
  rt::SemLock(d->io_gate);
  ++d->io_waiters;
  // The writer may be asleep inside a pass while it holds `io_lock`. The wake-up makes it look at
  // `io_waiters` and end the pass; without it the next line could wait for an unrelated
  // completion.
  if (d->read_pass || d->write_pass) WakeWriter(d);
  rt::SemLock(d->io_lock);
  --d->io_waiters;
}

// The last wake-up matters: while this caller was waiting, the writer may have skipped its passes
// and gone to sleep with work still queued.
void LeaveIo(BlockIoDrive* d) {
  rt::SemUnlock(d->io_lock);
  rt::SemUnlock(d->io_gate);
  WakeWriter(d);
}

// The writer sleeps until a completion, a new request or a waiting caller wakes it.
void WriterSleep(BlockIoDrive* d) {
  d->writer_sleeping = true;
  rt::Block();
  d->writer_sleeping = false;
}

// Cuts a read-ahead end to the medium and, on append-only media with a known range, to the
// recorded part. With capacity 1000 and `range_end` 600, an end of 700 becomes 600.
uint32_t LimitReadEnd(BlockIoDrive* d, uint32_t end) {
  end = std::min(end, d->capacity);
  if ((d->status1 & s1::APPENDONLY) && d->range_valid) end = std::min(end, d->range_end);
  return end;
}

void RefreshGeometry(BlockIoDrive* d) {
  uint32_t status2 = 0;
  // Once hooked, the drive's own slot leads to HookGetStatus, so the saved function is called
  // directly.
  auto get_status = d->hooked ? d->saved.GetStatus : d->drive->GetStatus;
  d->status1 = get_status ? get_status(d->drive, &status2) : 0;
  d->optical->GetGeometry(d->drive, &d->block_size, &d->packet_blocks, &d->first_block,
                          &d->capacity);
  // The furthest a wanted block may lie ahead of the completed reads and still be waited for:
  // 0x28000 bytes, which is 80 blocks of 2048. An unknown block size gives 0.
  d->largest_gap = d->block_size ? 0x28000 / d->block_size : 0;
}

// ---- writes ----

void InsertSorted(BlockIoDrive* d, Request* r) {
  Request** p = &d->queue;
  while (*p && ((*p)->partition < r->partition ||
                ((*p)->partition == r->partition && (*p)->first < r->first))) {
    p = &(*p)->next;
  }
  r->next = *p;
  *p = r;
  ++d->queued;
}

Request* PopQueue(BlockIoDrive* d) {
  Request* r = d->queue;
  if (r) {
    d->queue = r->next;
    r->next = nullptr;
    --d->queued;
  }
  return r;
}

// Reports a write to its owner. The failure is counted before the callback, because the callback
// may free the buffer in which the record lies; the record is not touched afterwards.
void Complete(Request* r, uint32_t position, uint32_t written, uint32_t retry, uint32_t hard) {
  BlockIoDrive* d = r->drive;
  if (written < r->count) ++d->failed_writes;
  if (r->done) {
    r->done(r->context, r, r->partition, 0, position, r->count, written, retry, 0, hard);
  }
}

void WriteDone(void* context, uint32_t blocks, bool retryable, bool hard) {
  auto* r = static_cast<Request*>(context);
  BlockIoDrive* d = r->drive;
  host::EnableAutoFlush(d->drive);
  --d->outstanding_writes;
  // Taken before a short write resets `sequential`, so the completion still reports the position
  // the pass had reached.
  uint32_t position = d->sequential;
  // Breaks the chain: WritePass submits nothing more in this session, lets the writes in flight
  // finish and then starts afresh at the next queued record.
  if (blocks < r->count) d->sequential = kNoPosition;
  // On rewritable DVD media the end of the written part is tracked here, for CheckPosition to pad
  // from. With packets of 16 blocks, a write at block 320 moves the mark to 336; a write below the
  // mark leaves it as it is.
  if ((d->status1 & kDvdBgBits) == kDvdBgBits && !(d->status1 & s1::OPTICAL_PLUSR)) {
    if (d->highest_written == kNoPosition || r->first >= d->highest_written) {
      d->highest_written = r->first;
      if (blocks < r->count) d->write_mark = r->first + d->packet_blocks;
    }
    if (d->write_mark == kNoPosition || r->first >= d->write_mark) {
      d->write_mark = r->first + d->packet_blocks;
    }
  }
  // In this mode the owner is not told yet. The result is kept in the record, which joins the
  // deferred list in block order until DeferredDelivery has read it back.
  if (d->drtdm) {
    r->kept_position = position;
    r->kept_written = blocks;
    r->kept_retry = retryable ? 1 : 0;
    Request** p = &d->deferred;
    while (*p && ((*p)->partition < r->partition ||
                  ((*p)->partition == r->partition && (*p)->first < r->first))) {
      p = &(*p)->next;
    }
    r->next = *p;
    *p = r;
    // Delivery may start only when no write is in flight, since it needs the write session closed
    // and a read session opened.
    if (d->outstanding_writes == 0) d->deferred_pending = true;
  } else {
    Complete(r, position, blocks, retryable ? 1 : 0, hard ? 1 : 0);
  }
  WakeWriter(d);
}

// Result of one read-back. It lies on the stack of DeferredDelivery, which does not leave the loop
// turn before `done` is set.
struct ReadBack {
  rt::Thread* waiter;
  bool done;
  bool ok;
  bool retry;
  uint32_t blocks;
};

void ReadBackDone(void* context, uint32_t blocks, bool ok, bool retryable) {
  auto* rb = static_cast<ReadBack*>(context);
  rb->blocks = blocks;
  rb->ok = ok;
  rb->retry = retryable;
  // Set after the results, because the waiting loop looks at this field and then uses the others.
  rb->done = true;
  rt::Unblock(rb->waiter);
}

// DRT-DM: each held-back write is read back, in block order, before its completion runs. The
// read-back lands in the drive's scratch buffer, never in the buffer of zeros.
void DeferredDelivery(BlockIoDrive* d) {
  // If no read session can be opened, the loop still empties the list: `ok` stays false and each
  // held-back write is reported with 0 blocks written.
  bool reading = d->optical->BeginRead(d->optical_handle) != 0;
  // The list is already empty while the last completion still runs; this flag keeps
  // BlockIoFlushAndWait from returning in that interval.
  d->delivering = true;
  while (Request* r = d->deferred) {
    d->deferred = r->next;
    r->next = nullptr;
    ReadBack rb{rt::Active(), false, false, false, 0};
    if (reading) {
      OpticalRequestBlock block{};
      d->optical->VerifyAsync(d->optical_handle, r->first, r->count, d->verify_scratch, &block,
                              ReadBackDone, &rb);
      while (!rb.done) rt::Block();
    }
    // Both the write and the read-back must cover the whole record. If 32 blocks were written but
    // only 16 read back, the owner is told 0, not 16.
    bool verified = rb.ok && rb.blocks >= r->count && r->kept_written >= r->count;
    Complete(r, r->first, verified ? r->valid : 0, (r->kept_retry || rb.retry) ? 1 : 0, 0);
  }
  if (reading) d->optical->EndRead(d->optical_handle);
  d->pass_writes = 0;
  d->deferred_pending = false;
  d->delivering = false;
  WakeFlushWaiters(d);
}

// Positions the first record of a pass; false when it cannot be written where it lies.
bool CheckPosition(BlockIoDrive* d, Request* r) {
  if (d->status1 & s1::APPENDONLY) {
    if (!d->range_valid) {
      if (!d->optical->GetEndOfData(d->optical_handle, &d->next_writable, &d->range_end)) {
        return false;
      }
      d->range_valid = true;
    }
    if (r->first < d->next_writable) return false;
    if (r->first > d->next_writable) {
      uint32_t gap = r->first - d->next_writable;
      // At most 0x10000 bytes are padded, 32 blocks of 2048. With 1000 next writable, a record at
      // 1016 is reached by padding 16 blocks, while one at 1040 fails because its gap of 40 is too
      // large.
      if (d->block_size == 0 || gap > 0x10000 / d->block_size) return false;
      ++d->counters.pads;
      if (!d->optical->Pad(d->optical_handle, d->next_writable, gap)) return false;
      d->next_writable = r->first;
    }
    return true;
  }
  // Fills the blocks between the mark and a record beyond it. A failed pad does not refuse the
  // record; the mark just stays where it was.
  if ((d->status1 & kDvdBgBits) == kDvdBgBits && !(d->status1 & s1::OPTICAL_PLUSR) &&
      d->write_mark != kNoPosition && r->first > d->write_mark) {
    if (d->optical->Pad(d->optical_handle, d->write_mark, r->first - d->write_mark)) {
      d->write_mark = r->first;
    }
  }
  d->next_writable = d->range_end = r->first;
  d->range_valid = true;
  return true;
}

// Fails the run of queued records that continue the first one without a gap.
void FailContiguousRun(BlockIoDrive* d) {
  Request* r = PopQueue(d);
  uint32_t retry = 0;
  while (r != nullptr) {
    // Read before Complete, whose callback may free the record.
    uint32_t end = r->first + r->count;
    uint32_t partition = r->partition;
    Complete(r, kNoPosition, 0, retry, 0);
    retry = 1;
    if (d->queue == nullptr || d->queue->partition != partition || d->queue->first != end) break;
    r = PopQueue(d);
  }
}

// Runs on the writer thread with `io_lock` held. Each turn of the outer loop is one write session:
// position, begin, submit records that follow one another, wait for all, end. A gap in the block
// numbers ends the session and the next turn positions again.
void WritePass(BlockIoDrive* d) {
  d->write_pass = true;
  ++d->counters.write_passes;
  while (d->queue != nullptr && !d->stop) {
    host::DisableAutoFlush(d->drive);
    Request* first = d->queue;
    if (!CheckPosition(d, first) || !d->optical->BeginWrite(d->optical_handle)) {
      FailContiguousRun(d);
      continue;
    }
    d->sequential = d->next_writable;
    host::EnableAutoFlush(d->drive);
    bool stopped = false;
    for (;;) {
      while (!stopped && d->queue != nullptr) {
        Request* r = d->queue;
        // A record that does not start where the last one ended cannot go into this session. It
        // stays at the head of the queue.
        if (d->sequential == kNoPosition || r->first != d->sequential) {
          stopped = true;
          break;
        }
        // The record leaves the queue and the counters move on before the write is handed over, so
        // a completion that arrives at once finds them up to date.
        PopQueue(d);
        d->sequential += r->count;
        ++d->outstanding_writes;
        ++d->counters.writes_submitted;
        host::DisableAutoFlush(d->drive);
        // The write moves the end of the recorded data, so the cached range no longer holds; it is
        // set again after EndWrite.
        d->range_valid = false;
        d->optical->WriteAsync(d->optical_handle, r->first, r->count, r->data, &r->block,
                               WriteDone, r);
        // Ten writes at most are held back before the session ends for their read-back. Their
        // buffers stay in use until then.
        if (d->drtdm && ++d->pass_writes >= 10) {
          stopped = true;
          d->deferred_request = true;
        }
      }
      // The session ends for delivery once its last write is in. `deferred_pending` then makes the
      // outer loop stop as well.
      if (d->outstanding_writes == 0 && d->deferred_request) {
        d->deferred_pending = d->deferred != nullptr;
        d->deferred_request = false;
        break;
      }
      // A session is left only when nothing is in flight. An empty queue alone is no reason: the
      // writer stays in the session and sleeps, so that a following record can continue it without
      // a new begin.
      if (d->outstanding_writes == 0 &&
          (stopped || d->deferred_pending || d->io_waiters > 0 || d->read_waiting ||
           d->flush_requested ||
           d->format_start != d->format_end || d->stop || d->ack_waiter != nullptr)) {
        break;
      }
      WriterSleep(d);
      // A new record may have filled the hole that stopped submission.
      if (d->queue != nullptr && d->sequential != kNoPosition && !d->deferred_request &&
          d->queue->first == d->sequential) {
        stopped = false;
      }
    }
    host::DisableAutoFlush(d->drive);
    d->optical->EndWrite(d->optical_handle);
    // Append-only media are asked for the new end of data. For other media the range is set to 0
    // and 0 and called valid, so SlotGetAppendAddress answers without asking the device.
    if (d->status1 & s1::APPENDONLY) {
      d->range_valid =
          d->optical->GetEndOfData(d->optical_handle, &d->next_writable, &d->range_end) != 0;
    } else {
      d->next_writable = d->range_end = 0;
      d->range_valid = true;
    }
    // Queued records may remain; the main loop comes back to them after the caller, the reader or
    // the delivery has had its turn.
    if (d->io_waiters > 0 || d->read_waiting || d->deferred_pending) break;
  }
  host::EnableAutoFlush(d->drive);
  d->flush_requested = false;
  d->write_pass = false;
  // Done after `write_pass` is cleared, since a flush waiter tests that flag when it wakes.
  WakeFlushWaiters(d);
}

// ---- reads ----

void AnswerReader(BlockIoDrive* d, BufferRef* buffer, void* data, uint32_t blocks) {
  d->read.result = buffer;
  d->read.data = data;
  d->read.blocks = blocks;
  d->read.answered = true;
  d->read_waiting = false;
  rt::Unblock(d->read.waiter);
}

// Ends the stream, not the reader's wish: `read_stop` lets ReadAheadPass leave its inner loop once
// the outstanding reads are in, and a reader still waiting is served by a new stream.
void StopReadAhead(BlockIoDrive* d) {
  d->read_stop = true;
  if (d->outstanding_reads > 0) d->optical->Cancel(d->optical_handle);
}

// Files the data of one read under its block number, answers the reader if this was the wanted
// block, and otherwise leaves the data for a later lookup in the pool. `d` is taken from the
// record first because the record goes away with the buffer.
void ReadDone(void* context, uint32_t blocks, bool ok, bool retryable) {
  auto* r = static_cast<Request*>(context);
  BlockIoDrive* d = r->drive;
  r->magic = 0;
  host::EnableAutoFlush(d->drive);
  r->valid = blocks;
  --d->outstanding_reads;
  d->completed_end = r->first + r->count;
  bool cancelled = retryable && d->read_stop;  // we stopped the stream: not the device's fault
  // A retryable failure stops the stream. Only a successful read is given a key, so a lookup
  // cannot find a buffer with failed contents.
  if (retryable) StopReadAhead(d);
  else if (ok) PoolSetKey(r->pool_buffer, 0, r->first, r->count, blocks);
  if (d->read_waiting && d->read.first == r->first) {
    // A read cut short by the end of the medium holds all that can be read there.
    if (ok && !retryable && (r->count >= d->read.count || r->first + r->count >= d->capacity)) {
      // The window moves along with the reader. With chunks of 32, answering the read that ends at
      // 1032 sets the limit to 1032 + 160 = 1192. The end is only ever raised here, and not after
      // a hook has closed the stream.
      uint32_t end = LimitReadEnd(d, d->completed_end + kReadAheadChunks * d->chunk);
      if (end > d->read_end && !d->hook_ended) d->read_end = end;
      AnswerReader(d, r->pool_buffer, r->data, blocks);
      WakeWriter(d);
      return;
    }
    // The wanted block itself cannot be read (an unrecorded or link block, or a device that
    // keeps failing): the reader gets a failed read instead of another pass that fails again.
    if ((!ok && !retryable) || (retryable && !cancelled && ++d->read.retries > kReadRetries)) {
      PoolRelease(r->pool_buffer);
      AnswerReader(d, nullptr, nullptr, 0);
      WakeWriter(d);
      return;
    }
    // The reader stays waiting. Stopping the stream makes the outer loop of ReadAheadPass begin
    // again with the wanted block as its first request.
    StopReadAhead(d);
  }
  PoolRelease(r->pool_buffer);
  WakeWriter(d);
}

// Issues one read of a chunk; false when no pool buffer was free.
bool IssueRead(BlockIoDrive* d, uint32_t block, uint32_t count) {
  void* data = nullptr;
  void* header = nullptr;
  // Must not wait: this is the writer thread, and the buffers it would wait for may belong to
  // queued writes that it has to submit itself.
  BufferRef* ref = PoolAlloc(d->pool, &data, &header, kPoolNoWait);
  if (ref == nullptr) return false;
  auto* r = static_cast<Request*>(header);
  std::memset(r, 0, sizeof(Request));
  r->magic = kReadMagic;
  r->drive = d;
  r->first = block;
  r->count = count;
  r->pool_buffer = ref;
  r->data = data;
  // Counted before the read is handed over, since ReadDone subtracts one.
  ++d->outstanding_reads;
  ++d->counters.reads_submitted;
  host::DisableAutoFlush(d->drive);
  d->optical->ReadAsync(d->optical_handle, block, count, data, &r->block, ReadDone, r);
  return true;
}

// Runs on the writer thread with `io_lock` held. Each outer turn opens a read session and streams
// chunks from the wanted block onwards; the inner loop issues a request, looks at the reader, and
// sleeps when neither gave it anything to do. It ends when the stream is stopped and all its reads
// are in.
void ReadAheadPass(BlockIoDrive* d) {
  d->read_pass = true;
  host::DisableAutoFlush(d->drive);
  while (d->read_waiting && !d->shortage) {
    // A block beyond the medium, or a read session that cannot be opened, gives the reader an
    // empty result at once.
    if (d->read.first >= d->capacity || !d->optical->BeginRead(d->optical_handle)) {
      AnswerReader(d, nullptr, nullptr, 0);
      break;
    }
    host::EnableAutoFlush(d->drive);
    d->read_stop = false;
    d->hook_ended = false;
    d->next_request = d->completed_end = d->read.first;
    d->chunk = d->read.count;
    // The wanted chunk itself is always requested, even where the read-ahead limit (the end of
    // the recorded range) lies at or below it: the device then answers what it can.
    d->read_end = std::max(LimitReadEnd(d, d->read.first + kReadAheadChunks * d->chunk),
                           d->read.first + 1);
    bool wanted_issued = false;
    while (!(d->read_stop && d->outstanding_reads == 0)) {
      bool acted = false;
      if (!d->read_stop && d->next_request < d->read_end && d->next_request < d->capacity &&
          d->chunk > 0) {
        // The last chunk is cut at the end of the medium: with capacity 1000 and chunks of 32, a
        // request at 992 asks for 8 blocks.
        uint32_t count = std::min(d->chunk, d->capacity - d->next_request);
        if (IssueRead(d, d->next_request, count)) {
          wanted_issued = true;
          acted = true;
          // The hooks see the block just requested and may change the next block and the chunk
          // size. Each gets the values left by the one before it.
          uint32_t next = d->next_request + count, next_count = d->chunk;
          d->read_end = std::max(d->read_end, next);
          for (ReadAheadHook* h = d->hooks; h; h = h->next) {
            h->fn(h->context, 0, d->next_request, &next, &next_count);
          }
          // A hook that sets the size to zero ends the read-ahead. `hook_ended` keeps later code
          // from raising the limit again.
          if (next_count == 0) {
            d->read_end = d->next_request;
            d->hook_ended = true;
          } else if (next != d->next_request + count || next_count != d->chunk) {
            // The distance still to be read is carried over to the new place. After a request for
            // 0 to 31 with the limit at 160, a hook that jumps to 1000 moves the limit to 1000 +
            // 128 = 1128.
            d->read_end = next + (d->read_end - (d->next_request + count));
            d->chunk = next_count;
          }
          d->next_request = next;
        } else if (d->queue != nullptr) {
          // Queued writes hold buffers. The stream gives way, and the main loop runs the writes
          // before it serves the reader again.
          d->shortage = true;
          StopReadAhead(d);
        } else if (!wanted_issued && d->read_waiting) {
          // No buffer for the wanted chunk and no writes that would free one: fail the read
          // rather than wait for buffers its own caller may be holding.
          AnswerReader(d, nullptr, nullptr, 0);
          StopReadAhead(d);
          acted = true;
        } else {
          // Some reads are in flight or the reader has its answer, so the stream just stops
          // growing at this point.
          d->read_end = d->next_request;
        }
      }
      if (d->read_waiting && !d->read_stop && !d->shortage) {
        // The stream has passed the wanted block, so its data should be in the pool. A buffer with
        // enough blocks answers the reader; a missing or shorter one stops the stream and leads to
        // a direct request.
        if (d->read.first < d->completed_end) {
          void* data = nullptr;
          uint32_t keyed = 0, valid = 0;
          BufferRef* hit = PoolLookup(d->pool, 0, d->read.first, &data, &keyed, &valid);
          if (hit != nullptr && keyed >= d->read.count) {
            AnswerReader(d, hit, data, valid);
          } else {
            if (hit != nullptr) {
              PoolRelease(hit);
              PoolPurge(d->pool);
            }
            StopReadAhead(d);
          }
          acted = true;
        } else {
          // The wanted block lies ahead of the completed reads. While requests remain to be
          // issued the stream is stretched to reach it; a block the stream will not bring (off
          // its chunk grid, too far ahead, or beyond its end) stops it, and the next pass
          // requests the block directly.
          if (d->next_request < d->read_end && !d->hook_ended) {
            uint32_t end = LimitReadEnd(d, d->read.first + kReadAheadChunks * d->chunk);
            if (end > d->read_end) d->read_end = end;
          }
          // With completed reads up to 100 and chunks of 32, a wanted block 164 is 64 away, a
          // multiple of the chunk, and is waited for. Block 150 is 50 away, would not start a
          // chunk, and stops the stream.
          uint32_t distance = d->read.first - d->completed_end;
          bool coming = d->chunk != 0 && distance % d->chunk == 0 &&
                        distance <= d->largest_gap &&
                        (d->read.first < d->next_request ? d->outstanding_reads > 0
                                                         : d->read.first < d->read_end);
          if (!coming) {
            StopReadAhead(d);
            acted = true;
          }
        }
      } else if (!d->read_waiting && !d->read_stop) {
        // Nobody is waiting for data, so the read-ahead gives way to callers, shutdown, queued
        // writes or formatting, and ends when its window is used up.
        if (d->io_waiters > 0 || d->stop || d->ack_waiter != nullptr ||
            (d->queue != nullptr) || (d->queue == nullptr && d->format_start != d->format_end) ||
            d->next_request >= d->read_end) {
          StopReadAhead(d);
          acted = true;
        }
      }
      if (!acted) WriterSleep(d);
    }
    d->optical->EndRead(d->optical_handle);
    host::DisableAutoFlush(d->drive);
    // A reader whose block the stream did not bring gets another pass, which requests the block
    // first and answers from that request; no result when the writer stops.
    if (d->read_waiting && d->stop) AnswerReader(d, nullptr, nullptr, 0);
  }
  host::EnableAutoFlush(d->drive);
  d->read_pass = false;
}

// ---- verification ----

void VerifyMediaDone(void* context, uint32_t blocks, bool ok, bool retryable);

// Called with `completion_lock` held. The count is cut at the end of the medium, and the requests
// share one scratch buffer because only their result is used, not the data.
void SubmitRingRecord(BlockIoDrive* d, uint32_t index, uint32_t block) {
  Request* r = &d->ring[index];
  r->magic = kWriteMagic;
  r->drive = d;
  r->first = block;
  r->count = std::min(d->packet_blocks, d->capacity - block);
  r->partition = 0;
  r->data = d->verify_scratch;
  ++d->ring_outstanding;
  d->ring_last = index;
  d->optical->VerifyAsync(d->optical_handle, block, r->count, r->data, &r->block,
                          VerifyMediaDone, r);
}

// Keeps the verification going from its own completions: each finished record starts the next
// packet, so the number in flight holds until the medium runs out. A retried request keeps its
// record and its place in the count.
void VerifyMediaDone(void* context, uint32_t blocks, bool ok, bool retryable) {
  auto* r = static_cast<Request*>(context);
  BlockIoDrive* d = r->drive;
  rt::SemLock(d->completion_lock);
  --d->ring_outstanding;
  bool resubmitted = false;
  if (!ok && retryable && !d->abort) {
    d->optical->ClearError(d->optical_handle);
    ++d->ring_outstanding;
    d->optical->VerifyAsync(d->optical_handle, r->first, r->count, r->data, &r->block,
                            VerifyMediaDone, r);
    resubmitted = true;
  } else if ((!ok || blocks < r->count) && !(retryable && d->abort)) {
    // A request the abort cancelled says nothing of its packet; only real failures count.
    if (d->defect_threshold != 0 && d->defects > d->defect_threshold) {
      d->abort = true;
      d->optical->Cancel(d->optical_handle);
    }
    ++d->defects;
    ++d->counters.defects;
    d->optical->MarkDefect(d->optical_handle, r->first);
  }
  if (!resubmitted) {
    if (d->ring_position < d->capacity && !d->abort) {
      d->ring_index = (d->ring_index + 1) % kVerifyRing;
      uint32_t block = d->ring_position;
      d->ring_position += d->packet_blocks;
      SubmitRingRecord(d, d->ring_index, block);
    }
    // Read by HookGetProgress; the position may step past the last packet, hence the cut to the
    // capacity.
    d->verify_position = std::min(d->ring_position, d->capacity);
    if (d->ring_outstanding == 0) rt::Unblock(d->run_waiter);
  }
  rt::SemUnlock(d->completion_lock);
}

// ---- zero-packet runs ----

// Completion of one record of a zero-packet run: a short write or a failed verification marks
// the packet defective; a retryable failure of a record not yet retried is tried once more.
void RunRecordDone(Request* r, uint32_t blocks, bool ok, bool retryable) {
  BlockIoDrive* d = r->drive;
  rt::SemLock(d->completion_lock);
  --d->ring_outstanding;
  if (!ok || blocks < r->count) {
    if (retryable && r->partition == 0) {
      r->partition = 1;  // retried mark
      r->next = d->run_failed;
      d->run_failed = r;
    } else {
      d->optical->MarkDefect(d->optical_handle, r->first);
    }
  }
  if (d->ring_outstanding == 0) rt::Unblock(d->run_waiter);
  rt::SemUnlock(d->completion_lock);
}

// Writes report no separate success flag, so a full block count stands for it.
void RunWriteDone(void* context, uint32_t blocks, bool retryable, bool) {
  auto* r = static_cast<Request*>(context);
  RunRecordDone(r, blocks, blocks >= r->count, retryable);
}

void RunVerifyDone(void* context, uint32_t blocks, bool ok, bool retryable) {
  RunRecordDone(static_cast<Request*>(context), blocks, ok, retryable);
}

// The caller holds `completion_lock`, so the count cannot reach zero between two submissions of a
// run.
void SubmitRunRecord(BlockIoDrive* d, Request* r, bool write) {
  ++d->ring_outstanding;
  if (write) {
    d->optical->WriteAsync(d->optical_handle, r->first, r->count, d->zero, &r->block,
                           RunWriteDone, r);
  } else {
    d->optical->VerifyAsync(d->optical_handle, r->first, r->count, d->verify_scratch, &r->block,
                            RunVerifyDone, r);
  }
}

// Writes (or verifies) up to 64 packets from `start` on the drive's records and waits for all;
// failed records are retried once. Verification skips the packets already marked defective.
void ZeroPacketPass(BlockIoDrive* d, uint32_t start, uint32_t packets, bool write) {
  rt::SemLock(d->completion_lock);
  d->run_waiter = rt::Active();
  d->run_failed = nullptr;
  uint32_t used = 0;
  for (uint32_t p = 0; p < packets && used < kVerifyRing; ++p) {
    uint32_t block = start + p * d->packet_blocks;
    if (block >= d->capacity) break;
    if (!write && d->optical->NextDefect(d->optical_handle, block) == block) continue;
    Request* r = &d->ring[used++];
    *r = Request{};
    r->magic = kWriteMagic;
    r->drive = d;
    r->first = block;
    r->count = std::min(d->packet_blocks, d->capacity - block);
    SubmitRunRecord(d, r, write);
  }
  // The lock is given up while blocked, because completions need it to lower the count. The count
  // is tested again after each wake-up, which may have been meant for something else.
  for (;;) {
    while (d->ring_outstanding > 0) {
      rt::SemUnlock(d->completion_lock);
      rt::Block();
      rt::SemLock(d->completion_lock);
    }
    if (d->run_failed == nullptr) break;
    // The list is detached before the records are submitted again. A record failing a second time
    // carries the retried mark and is marked defective, so this loop ends after one extra round.
    Request* failed = d->run_failed;
    d->run_failed = nullptr;
    d->optical->ClearError(d->optical_handle);
    for (Request* r = failed; r;) {
      Request* next = r->next;
      r->next = nullptr;
      SubmitRunRecord(d, r, write);
      r = next;
    }
  }
  d->run_waiter = nullptr;
  rt::SemUnlock(d->completion_lock);
}

// Writes an area with zero packets in runs of at most 64 packets, then verifies it the same way.
void ZeroPacketArea(BlockIoDrive* d, uint32_t start, uint32_t packets) {
  if (d->packet_blocks == 0 || packets == 0) return;
  if (!d->optical->BeginWrite(d->optical_handle)) return;
  for (uint32_t done = 0; done < packets; done += kVerifyRing) {
    ZeroPacketPass(d, start + done * d->packet_blocks, std::min(kVerifyRing, packets - done), true);
  }
  d->optical->EndWrite(d->optical_handle);
  if (!d->optical->BeginRead(d->optical_handle)) return;
  for (uint32_t done = 0; done < packets; done += kVerifyRing) {
    ZeroPacketPass(d, start + done * d->packet_blocks, std::min(kVerifyRing, packets - done),
                   false);
  }
  d->optical->EndRead(d->optical_handle);
}

// ---- writer thread ----

void Acknowledge(BlockIoDrive* d) {
  if (d->ack_waiter == nullptr) return;
  rt::Thread* waiter = d->ack_waiter;
  d->ack_waiter = nullptr;
  d->format_start = d->format_end = 0;
  d->format_stopped = true;
  rt::Unblock(waiter);
}

// One step of background formatting: after other work it first waits up to a second for
// something else to do; then it writes and verifies up to 32 packets (64 on fast drives) from
// the start of the range, moves the start on and wakes the threads parked until then.
bool BackgroundFormatStep(BlockIoDrive* d, bool wait_first) {
  // A thread parked until the format reaches its blocks is not kept waiting for a second.
  const bool yielding = std::any_of(std::begin(d->yield_waiters), std::end(d->yield_waiters),
                                    [](const rt::Thread* w) { return w != nullptr; });
  if (wait_first && !yielding) {
    d->writer_sleeping = true;
    bool woken = rt::BlockTimeout(1000);
    d->writer_sleeping = false;
    // Something arrived during the wait. Returning without formatting lets the main loop look at
    // it first.
    if (woken) return false;
  }
  if (d->format_start == d->format_end || d->packet_blocks == 0) return false;
  // All bits set means not asked yet; SlotSetFormatRange puts that value back for a new range.
  if (d->estimate == 0xFFFFFFFF) {
    uint32_t rate = 0;
    d->estimate = d->optical->GetEstimate(d->drive, &rate) ? rate : 0;
  }
  uint32_t packets = (d->format_end - d->format_start) / d->packet_blocks;
  packets = std::min(packets, d->estimate > 600 ? 64u : 32u);
  // A remainder smaller than one packet still gets a packet, otherwise the start would never reach
  // the end.
  if (packets == 0) packets = 1;
  rt::SemLock(d->io_lock);
  uint32_t start = d->format_start;
  bool written = false;
  d->optical->SetStreaming(d->optical_handle, 1, 0);
  if (!d->format_stopped && d->optical->BeginWrite(d->optical_handle)) {
    ZeroPacketPass(d, start, packets, true);
    d->optical->EndWrite(d->optical_handle);
    written = true;
  }
  if (written && !d->format_stopped && d->optical->BeginRead(d->optical_handle)) {
    ZeroPacketPass(d, start, packets, false);
    d->optical->EndRead(d->optical_handle);
  }
  d->optical->SetStreaming(d->optical_handle, 0, 0);
  rt::SemUnlock(d->io_lock);
  // The range may have been cleared or moved meanwhile; only an unchanged start moves on.
  if (written && !d->format_stopped && d->format_start == start) {
    // From block 1600, 32 packets of 16 blocks move the start to 2112. It is held at the end,
    // since start equal to end is what marks the format as finished.
    d->format_start = std::min(d->format_end, start + packets * d->packet_blocks);
    if (d->format_start == d->format_end) host::StatusChange(d->drive);
  }
  // All parked threads are woken, whatever block they want; each tests the range again in
  // SlotYield and parks once more if needed.
  for (auto& w : d->yield_waiters) {
    if (w) rt::Unblock(w);
  }
  return true;
}

// Body of the writer thread. A turn serves a waiting read first, then held-back completions, then
// queued writes; background formatting runs only in a turn that found none of these, and without
// it the thread sleeps.
void WriterMain(uintptr_t arg) {
  auto* d = reinterpret_cast<BlockIoDrive*>(arg);
  // Set before the creator is woken, because ConfigureDrive waits until this field is filled.
  d->writer = rt::Active();
  rt::Thread* creator = d->ack_waiter;
  d->ack_waiter = nullptr;
  rt::Unblock(creator);
  bool formatted = false;  // the last turn was a background-format step
  while (!d->stop) {
    bool worked = false;
    // With callers waiting, the writer does not compete for `io_lock`. LeaveIo wakes it again
    // afterwards.
    if (d->io_waiters == 0) {
      rt::SemLock(d->io_lock);
      if (d->read_waiting && d->optical_handle != nullptr) {
        // A shortage of buffers puts the waiting read behind this turn's writes, which free
        // them; the next turn reads. Its wake-up has been taken already, so the writer must not
        // sleep in between.
        if (!d->shortage) ReadAheadPass(d);
        worked = true;
      }
      d->shortage = false;
      if (d->deferred_pending && d->optical_handle != nullptr) {
        DeferredDelivery(d);
        worked = true;
      }
      // Writes wait until the held-back completions have been delivered.
      if (d->queue != nullptr && !d->deferred_pending && d->optical_handle != nullptr) {
        WritePass(d);
        worked = true;
      }
      rt::SemUnlock(d->io_lock);
    }
    if (!worked && d->ack_waiter == nullptr && !d->stop) {
      bool idle_format = d->format_start != d->format_end && d->optical_handle != nullptr &&
                         !(d->drive->GetCaps(d->drive) & host::caps::READONLY);
      if (idle_format) {
        formatted = BackgroundFormatStep(d, !formatted);
      } else {
        WriterSleep(d);
        formatted = false;
      }
    } else {
      formatted = false;
    }
    Acknowledge(d);
  }
  // The waiter is copied first: once `writer` is cleared, DestroyObject may go on and free the
  // object, so nothing in it is used after that.
  rt::Thread* waiter = d->ack_waiter;
  d->ack_waiter = nullptr;
  d->writer = nullptr;
  rt::Unblock(waiter);
}

// Has the writer end what it does and acknowledge once.
void WaitForWriter(BlockIoDrive* d) {
  if (d->writer == nullptr) return;
  d->ack_waiter = rt::Active();
  EnterIo(d);
  LeaveIo(d);
  while (d->ack_waiter != nullptr) {
    WakeWriter(d);
    rt::Block();
  }
}

// ---- slots ----

uint32_t SlotGetGeometry(DriveHandle drive, uint32_t* block_size, uint32_t* pb, uint32_t* pb2,
                         uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* e) {
  BlockIoDrive* d = FromDrive(drive);
  uint32_t size = d ? d->block_size : 0, packet = d ? d->packet_blocks : 0;
  if (block_size) *block_size = size;
  if (pb) *pb = packet;
  if (pb2) *pb2 = packet;
  for (uint32_t* p : {a, b, c, e}) {
    if (p) *p = 0;
  }
  return 0;
}

// The handle given out is the drive object itself, so opens share one state and are merely
// counted.
BlockIoHandle SlotOpen(DriveHandle drive) {
  BlockIoDrive* d = FromDrive(drive);
  if (d == nullptr) return nullptr;
  ++d->opens;
  d->drtdm = (d->status1 & s1::DRTDM) != 0;
  return d;
}

void SlotClose(BlockIoHandle d) {
  if (d && d->opens > 0) --d->opens;
}

// Formats under the I/O lock, then drops what the format made out of date. A full format also
// resets the defect count, and on media that can be formatted in the background it writes the two
// ends of the medium here.
uint32_t SlotPrepareMedia(BlockIoHandle d, uint32_t flags) {
  d->verify_position = d->verify_total = 0;
  EnterIo(d);
  uint32_t result = d->optical->Format(d->optical_handle, flags) ? 1 : 0;
  if (result && (flags & host::control::opf::OPF_FORMAT)) {
    d->range_valid = false;
    RefreshGeometry(d);
  }
  if (result && (flags & host::control::opf::OPF_FULL)) {
    uint32_t status2 = 0;
    uint64_t status = d->drive->GetStatus(d->drive, &status2);
    d->defects = 0;
    // Sets the defects tolerated by a later SlotVerifyMedia: 10 for CD, 70 for DVD, and 0, meaning
    // no limit, for anything else.
    d->defect_threshold = (status & s1::OPTICAL_CD) ? 10 : (status & s1::OPTICAL_DVD) ? 70 : 0;
    d->counters.defect_threshold = d->defect_threshold;
    if (status & s1::BACKGROUNDFORMATTABLE) {
      // The lead-in side and the tail of the medium are formatted before the volume is laid
      // out; the rest follows in the background.
      d->format_stopped = false;
      d->optical->SetStreaming(d->optical_handle, 1, 1);
      ZeroPacketArea(d, 0, 800);
      if (d->capacity >= 4992 && d->packet_blocks > 0) {
        // The tail is 4992 blocks, which makes 312 packets of 16 blocks or 156 packets of 32.
        ZeroPacketArea(d, d->capacity - 4992, 4992 / d->packet_blocks);
      }
      if (d->optical->SetStreaming(d->optical_handle, 0, 0) != 0) result = 0;
    }
  }
  LeaveIo(d);
  return result;
}

uint32_t SlotGetStartBlock(BlockIoHandle d, uint32_t, uint32_t* first) {
  if (first) *first = d->first_block;
  return 1;
}

uint32_t SlotGetCapacity(BlockIoHandle d, uint32_t, uint32_t* capacity) {
  if (capacity) *capacity = d->capacity;
  return 1;
}

// Answers from the cached range when it is valid. Otherwise it takes the I/O lock, which ends a
// running pass, and asks the device; a failure returns 0 and leaves the outputs untouched.
uint32_t SlotGetAppendAddress(BlockIoHandle d, uint32_t, uint32_t* next, uint32_t* end) {
  if (!d->range_valid) {
    EnterIo(d);
    d->range_valid =
        d->optical->GetEndOfData(d->optical_handle, &d->next_writable, &d->range_end) != 0;
    LeaveIo(d);
    if (!d->range_valid) return 0;
  }
  if (next) *next = d->next_writable;
  if (end) *end = d->range_end;
  return 1;
}

void SlotSetWriteMark(BlockIoHandle d, uint32_t, uint32_t block) {
  if ((d->status1 & kDvdBgBits) == kDvdBgBits && !(d->status1 & s1::OPTICAL_PLUSR)) {
    d->write_mark = block;
  }
}

uint32_t SlotGetSessionRange(BlockIoHandle d, uint32_t* start, uint32_t* end) {
  EnterIo(d);
  uint32_t ok = d->optical->GetSessionRange(d->optical_handle, start, end);
  if (!ok) d->range_valid = false;
  LeaveIo(d);
  return ok ? 1 : 0;
}

uint32_t SlotZero() { return 0; }
uint32_t SlotOne() { return 1; }
uint32_t SlotFindFilemark(BlockIoHandle, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
uint32_t SlotDirectQuery(BlockIoHandle d) { return d->packet_blocks; }

// Without an open session there is nothing to do and the call succeeds. The cached range is
// dropped before the close, whatever its outcome.
uint32_t SlotCloseSession(BlockIoHandle d, uint32_t flag) {
  if (!(d->status1 & s1::SESSIONOPEN)) return 1;
  EnterIo(d);
  d->range_valid = false;
  uint32_t ok = d->optical->CloseSession(d->optical_handle, flag) != 0;
  LeaveIo(d);
  return ok;
}

uint32_t SlotCloseDisc(BlockIoHandle d) {
  EnterIo(d);
  d->range_valid = false;
  uint32_t ok = d->optical->CloseSession(d->optical_handle, 1) != 0;
  LeaveIo(d);
  return ok;
}

// Looks in the pool first and goes to the writer thread only on a miss. The returned reference
// belongs to the caller, who gives it back through SlotReleaseReadBuffer; nullptr means the read
// failed.
BLOCKIO_BUFFER SlotReadBuffer(BlockIoHandle d, uint32_t partition, uint32_t block,
                              uint32_t packets, void** data, uint32_t* blocks) {
  uint32_t wanted = d->packet_blocks * packets;
  void* found_data = nullptr;
  uint32_t keyed = 0, valid = 0;
  BufferRef* hit = PoolLookup(d->pool, partition, block, &found_data, &keyed, &valid);
  if (hit != nullptr && keyed >= wanted) {
    // A hit means the reader follows the running stream, so the window is moved on from its
    // position. With chunks of 32, a hit at block 1000 pushes a lower limit up to 1160.
    if (d->read_pass && !d->read_stop && !d->hook_ended && d->read_end < block + kReadAheadChunks * d->chunk &&
        block < d->completed_end) {
      d->read_end = LimitReadEnd(d, block + kReadAheadChunks * d->chunk);
      WakeWriter(d);
    }
    if (data) *data = found_data;
    if (blocks) *blocks = valid;
    return hit;
  }
  // The buffer starts at the right block but holds fewer blocks than wanted, so it is put back and
  // the pool purged before the larger read.
  if (hit != nullptr) {
    PoolRelease(hit);
    PoolPurge(d->pool);
  }
  if (wanted == 0 || d->writer == nullptr) return nullptr;
  rt::SemLock(d->io_gate);
  d->read = {};
  d->read.first = block;
  d->read.count = wanted;
  d->read.waiter = rt::Active();
  // Set after the request is filled in, because the writer acts on this flag.
  d->read_waiting = true;
  WakeWriter(d);
  while (!d->read.answered) rt::Block();
  BufferRef* result = d->read.result;
  if (result != nullptr) {
    if (data) *data = d->read.data;
    if (blocks) *blocks = d->read.blocks;
  }
  rt::SemUnlock(d->io_gate);
  return result;
}

void SlotReleaseReadBuffer(BlockIoHandle, BLOCKIO_BUFFER buffer) {
  if (buffer) PoolRelease(static_cast<BufferRef*>(buffer));
}

BLOCKIO_BUFFER SlotGetWriteBuffer(BlockIoHandle d, uint32_t partition, uint32_t,
                                  uint32_t block, uint32_t packets, void** data,
                                  uint32_t* blocks) {
  uint32_t count = d->packet_blocks * packets;
  // Computed in 64 bits so that a large packet count cannot wrap round and pass the test.
  if (count == 0 || uint64_t{count} * d->block_size > kPoolBufferBytes) return nullptr;
  void* buffer_data = nullptr;
  void* header = nullptr;
  BufferRef* ref = PoolAlloc(d->pool, &buffer_data, &header, kPoolNoWait);
  if (ref == nullptr) {
    // No buffer is free. The flag makes the writer put queued writes, which give buffers back,
    // ahead of a waiting read; only then does this thread wait for one.
    d->shortage = true;
    WakeWriter(d);
    ref = PoolAlloc(d->pool, &buffer_data, &header, 0);
    if (ref == nullptr) return nullptr;
  }
  auto* r = static_cast<Request*>(header);
  std::memset(r, 0, sizeof(Request));
  r->magic = kWriteMagic;
  r->drive = d;
  r->partition = partition;
  r->first = block;
  r->count = count;
  r->valid = count;
  r->pool_buffer = ref;
  r->data = buffer_data;
  if (data) *data = buffer_data;
  if (blocks) *blocks = count;
  // The handle is the record in the buffer's header, not the pool reference; AsWrite turns it
  // back.
  return r;
}

// Read records carry a different magic and given-up records have it cleared, so for both the slots
// that call this do nothing.
Request* AsWrite(BLOCKIO_BUFFER buffer) {
  auto* r = static_cast<Request*>(buffer);
  return r != nullptr && r->magic == kWriteMagic ? r : nullptr;
}

void SlotSetWriteAddress(BlockIoHandle, BLOCKIO_BUFFER buffer, uint32_t partition,
                         uint32_t block) {
  Request* r = AsWrite(buffer);
  if (r == nullptr) return;
  r->partition = partition;
  r->first = block;
  // The new key lets a lookup by partition and block find this data in the pool before it has
  // reached the medium.
  PoolSetKey(r->pool_buffer, partition, block, r->count, r->valid);
}

// Queues the record and returns; the result comes through `done`. A return of 0 means the handle
// was not a write buffer and `done` will not be called.
uint32_t SlotWriteAsync(BlockIoHandle d, BLOCKIO_BUFFER buffer, uint32_t packets,
                        BlockIoWriteDone done, void* context) {
  Request* r = AsWrite(buffer);
  if (r == nullptr) return 0;
  uint32_t count = d->packet_blocks * packets;
  if (count > r->valid) count = r->valid;  // never more than the buffer holds
  if (r->first >= d->capacity) count = 0;
  else count = std::min(count, d->capacity - r->first);
  r->count = count;
  PoolSetKey(r->pool_buffer, r->partition, r->first, count, r->valid);
  r->done = done;
  r->context = context;
  // Nothing is left to write, so the completion runs right here on the caller's thread with the
  // hard flag set. As the count is zero too, it does not add to the failed writes.
  if (count == 0) {
    Complete(r, kNoPosition, 0, 0, 1);
    return 1;
  }
  InsertSorted(d, r);
  WakeWriter(d);
  return 1;
}

void SlotFreeWriteBuffer(BlockIoHandle, BLOCKIO_BUFFER buffer) {
  Request* r = AsWrite(buffer);
  if (r == nullptr) return;
  // Cleared before the release, because the record lies inside the buffer being given back.
  r->magic = 0;
  PoolRelease(r->pool_buffer);
}

// Only asks for a flush and returns; BlockIoFlushAndWait is the form that waits. A running read
// stream is stopped so that the writes get their turn.
void SlotFlush(BlockIoHandle d) {
  if (d->write_pass || d->queue != nullptr) d->flush_requested = true;
  if (d->read_pass) StopReadAhead(d);
  WakeWriter(d);
}

// Appended at the end, so hooks run in the order they were added. Without memory the result is
// nullptr.
ReadAheadHook* SlotAddHook(BlockIoHandle d, ReadAheadHookFn fn, void* context) {
  auto* h = new (std::nothrow) ReadAheadHook{kHookMagic, nullptr, fn, context};
  if (h == nullptr) return nullptr;
  ReadAheadHook** p = &d->hooks;
  while (*p) p = &(*p)->next;
  *p = h;
  return h;
}

void SlotRemoveHook(BlockIoHandle d, ReadAheadHook* hook) {
  for (ReadAheadHook** p = &d->hooks; *p; p = &(*p)->next) {
    if (*p == hook) {
      *p = hook->next;
      hook->magic = 0;
      delete hook;
      return;
    }
  }
}

// Starts background formatting of the given range, or stops it when both ends are equal. The
// writer moves `format_start` forward from here; `format_length` keeps the original size for the
// progress report.
void SlotSetFormatRange(BlockIoHandle d, uint32_t, uint32_t start, uint32_t end) {
  d->format_start = start;
  d->format_end = end;
  d->format_length = end - start;
  d->format_stopped = start == end;
  d->estimate = 0xFFFFFFFF;
  host::StatusChange(d->drive);
  WakeWriter(d);
}

void SlotGetFormatRange(BlockIoHandle d, uint32_t, uint32_t* start, uint32_t* end) {
  if (start) *start = d->format_start;
  if (end) *end = d->format_end;
}

void SlotMarkDefect(BlockIoHandle d, uint32_t, uint32_t block) {
  d->optical->MarkDefect(d->optical_handle, block);
}

// Finds the next defective packet from a block on. With 16 blocks per packet the mask is 0xFFFF.
// If there is none before the end of the medium, the block is the capacity and the mask and result
// are 0.
uint32_t SlotNextDefect(BlockIoHandle d, uint32_t, uint32_t block, uint32_t* next,
                        uint32_t* mask) {
  uint32_t n = d->optical->NextDefect(d->optical_handle, block);
  uint32_t m = 0;
  if (n >= d->capacity) {
    n = d->capacity;
  } else {
    // Shifting a 32-bit value by 32 is undefined, so packets of 32 blocks or more get the full
    // mask directly.
    m = d->packet_blocks >= 32 ? 0xFFFFFFFF : (1u << d->packet_blocks) - 1;
  }
  if (next) *next = n;
  if (mask) *mask = m;
  return m != 0;
}

// Parks the caller while its block lies in the part still to be formatted. With a range of 1000 to
// 5000, a caller for block 3000 waits until the start has reached 3000 or the range has been
// cleared.
void SlotYield(BlockIoHandle d, uint32_t, uint32_t block) {
  while (d->format_start < block && d->format_end >= block) {
    rt::Thread** slot = nullptr;
    for (auto& w : d->yield_waiters) {
      if (w == nullptr) {
        slot = &w;
        break;
      }
    }
    if (slot == nullptr) return;  // an eleventh caller goes on without waiting
    *slot = rt::Active();
    WakeWriter(d);  // the writer formats at once for a parked thread
    rt::Block();
    *slot = nullptr;
  }
}

// Starts up to 31 verifications and then only waits: VerifyMediaDone submits the rest. Defects
// alone do not make it fail; the result is 0 when the run was aborted or no read session could be
// opened.
uint32_t SlotVerifyMedia(BlockIoHandle d) {
  uint32_t result = 0;
  d->optical->SetStreaming(d->optical_handle, 1, 1);
  EnterIo(d);
  if (d->packet_blocks > 0 && d->optical->BeginRead(d->optical_handle)) {
    rt::SemLock(d->completion_lock);
    d->abort = false;
    d->run_waiter = rt::Active();
    d->ring_position = d->first_block;
    d->verify_total = d->capacity;
    d->ring_outstanding = 0;
    uint32_t index = 0;
    // Holding `completion_lock` here keeps early completions from moving the ring while it is
    // being filled.
    for (; index < kVerifyInFlight && d->ring_position < d->capacity; ++index) {
      uint32_t block = d->ring_position;
      d->ring_position += d->packet_blocks;
      d->ring_index = index;
      SubmitRingRecord(d, index, block);
    }
    while (d->ring_outstanding > 0) {
      rt::SemUnlock(d->completion_lock);
      rt::Block();
      rt::SemLock(d->completion_lock);
    }
    d->run_waiter = nullptr;
    rt::SemUnlock(d->completion_lock);
    d->optical->EndRead(d->optical_handle);
    result = !d->abort && d->ring_position >= d->capacity ? 1 : 0;
  }
  LeaveIo(d);
  d->optical->SetStreaming(d->optical_handle, 0, 0);
  return result;
}

uint32_t SlotWriteAlt(BlockIoHandle d, uint32_t bytes, const void* data) {
  return d->optical->WriteAltPartition(d->optical_handle, bytes, data);
}

void SlotGetMediaMetrics(DriveHandle drive, host::MediaMetrics* metrics) {
  uint32_t h = host::GetDriveProperty(drive, kOpticalIoProperty);
  auto* table = static_cast<const OpticalIoInterface*>(
      platform::Addresses().Resolve(h, 0, sizeof(OpticalIoInterface)));
  if (table != nullptr && table->GetMediaMetrics) table->GetMediaMetrics(drive, metrics);
}

// ---- drive hooks ----

uint64_t HookGetStatus(DriveHandle drive, uint32_t* status2) {
  BlockIoDrive* d = FromDrive(drive);
  uint64_t s = d->saved.GetStatus(drive, status2);
  d->status1 = s;
  if (d->format_start != d->format_end && d->format_start && d->format_end) {
    *status2 |= host::status2::BACKGROUNDFORMATTING;
  }
  if (d->read_pass || d->write_pass) *status2 |= host::status2::READWRITEACTIVE;
  return s;
}

bool HookFlush(DriveHandle drive) {
  BlockIoDrive* d = FromDrive(drive);
  return d == nullptr || BlockIoFlushAndWait(d);
}

void HookAbort(DriveHandle drive) {
  BlockIoDrive* d = FromDrive(drive);
  // Set before the cancel, so that VerifyMediaDone neither retries the cancelled requests nor
  // counts them as defects.
  d->abort = true;
  if (d->optical_handle) d->optical->Cancel(d->optical_handle);
  if (d->saved.Abort) d->saved.Abort(drive);
}

// While formatting, reports the whole range and what is left: for 1000 to 5000 with the start at
// 2000, 4000 and 3000. Otherwise the drive's own answer is completed with the position of the
// media verification.
bool HookGetProgress(DriveHandle drive, host::DriveProgress* progress) {
  BlockIoDrive* d = FromDrive(drive);
  if (d->format_start == d->format_end) {
    bool r = d->saved.GetProgress ? d->saved.GetProgress(drive, progress) : false;
    progress->words[6] = d->verify_position;
    progress->words[7] = d->verify_total;
    return r;
  }
  progress->words[2] = d->format_length;
  progress->words[3] = d->format_end - d->format_start;
  return true;
}

void Unbind(BlockIoDrive* d) {
  if (d->optical_handle != nullptr) {
    // The writer must be out of its pass before the optical handle and the pool, which its passes
    // use, are taken away.
    WaitForWriter(d);
    d->optical->Close(d->optical_handle);
    d->optical_handle = nullptr;
  }
  if (d->pool) PoolDestroy(d->pool);
  d->pool = nullptr;
  d->range_valid = false;
  if (d->table_handle) platform::Addresses().Unregister(d->table_handle);
  d->table_handle = 0;
  host::SetDriveProperty(d->drive, kBlockIoProperty, 0);
}

// Puts the five slots the probe replaced back, writes what is queued and gives the interface up.
void Unhook(BlockIoDrive* d) {
  DriveHandle drive = d->drive;
  drive->GetStatus = d->saved.GetStatus;
  drive->Unmount = d->saved.Unmount;
  drive->Abort = d->saved.Abort;
  drive->Flush = d->saved.Flush;
  drive->GetProgress = d->saved.GetProgress;
  d->hooked = false;
  // Whatever is queued goes to the medium before the volume goes away.
  BlockIoFlushAndWait(d);
  Unbind(d);
}

void HookUnmount(DriveHandle drive, uint32_t flags) {
  BlockIoDrive* d = FromDrive(drive);
  // Copied before Unhook and called last, when this layer no longer uses the drive.
  auto saved_unmount = d->saved.Unmount;
  Unhook(d);
  if (saved_unmount) saved_unmount(drive, flags);
}

// Also clears up an object that ConfigureDrive could only partly build, hence the null tests. The
// writer goes first, then the requests in flight, and only then the memory they use.
void DestroyObject(BlockIoDrive* d) {
  if (d->writer != nullptr) {
    // Set before the writer is pushed out of its pass, so that its loop ends instead of starting
    // another turn.
    d->stop = true;
    d->ack_waiter = rt::Active();
    EnterIo(d);
    LeaveIo(d);
    while (d->writer != nullptr) {
      WakeWriter(d);
      rt::Block();
    }
  }
  // Completions still on their way touch the object; let them arrive first.
  while (d->outstanding_reads + d->outstanding_writes + d->ring_outstanding > 0) rt::Sleep(0);
  if (d->optical_handle) {
    d->optical->Close(d->optical_handle);
    d->optical_handle = nullptr;
  }
  if (d->pool) PoolDestroy(d->pool);
  d->pool = nullptr;
  for (rt::Semaphore* s : {d->io_lock, d->io_gate, d->completion_lock}) {
    if (s) rt::SemFree(s);
  }
  delete[] d->zero;
  delete[] d->verify_scratch;
  while (ReadAheadHook* h = d->hooks) {
    d->hooks = h->next;
    delete h;
  }
  if (d->table_handle) platform::Addresses().Unregister(d->table_handle);
  if (d->self_handle) platform::Addresses().Unregister(d->self_handle);
  for (BlockIoDrive** p = &g_drives; *p; p = &(*p)->next) {
    if (*p == d) {
      *p = d->next;
      break;
    }
  }
  d->magic = 0;
  delete d;
}

void HookDetach(DriveHandle drive) {
  BlockIoDrive* d = FromDrive(drive);
  if (d == nullptr) return;
  if (d->hooked) Unhook(d);
  // Copied to a local because the object is freed before the saved function is called.
  auto saved_detach = d->saved.Detach;
  drive->Detach = saved_detach;
  DestroyObject(d);
  host::SetDriveProperty(drive, kBlockIoMediaProperty, 0);
  if (saved_detach) saved_detach(drive);
}

void FillTable(BlockIoInterface* t) {
  t->version = kBlockIoVersion;
  t->GetGeometry = SlotGetGeometry;
  t->Open = SlotOpen;
  t->Close = SlotClose;
  t->PrepareMedia = SlotPrepareMedia;
  t->GetStartBlock = SlotGetStartBlock;
  t->GetCapacity = SlotGetCapacity;
  t->GetAppendAddress = SlotGetAppendAddress;
  t->SetWriteMark = SlotSetWriteMark;
  t->GetSessionRange = SlotGetSessionRange;
  t->Reserved10 = SlotZero;
  t->FindFilemark = SlotFindFilemark;
  t->DirectQuery = SlotDirectQuery;
  t->Reserved13 = nullptr;
  t->Reserved14 = SlotOne;
  t->CloseSession = SlotCloseSession;
  t->CloseDisc = SlotCloseDisc;
  t->Reserved17 = SlotOne;
  t->ReadBuffer = SlotReadBuffer;
  t->ReleaseReadBuffer = SlotReleaseReadBuffer;
  t->GetWriteBuffer = SlotGetWriteBuffer;
  t->SetWriteAddress = SlotSetWriteAddress;
  t->WriteAsync = SlotWriteAsync;
  t->FreeWriteBuffer = SlotFreeWriteBuffer;
  t->Flush = SlotFlush;
  t->Reserved25 = SlotOne;
  t->AddReadAheadHook = SlotAddHook;
  t->RemoveReadAheadHook = SlotRemoveHook;
  t->SetFormatRange = SlotSetFormatRange;
  t->GetFormatRange = SlotGetFormatRange;
  t->MarkDefect = SlotMarkDefect;
  t->NextDefect = SlotNextDefect;
  t->YieldToBackgroundFormat = SlotYield;
  t->VerifyMedia = SlotVerifyMedia;
  t->WriteAltPartition = SlotWriteAlt;
  t->GetMediaMetrics = SlotGetMediaMetrics;
}

// ---- formatter record ----

void ConfigureDrive(DriveHandle drive) {
  if (FromDrive(drive) != nullptr) return;
  auto* d = new (std::nothrow) BlockIoDrive;
  if (d == nullptr) return;
  d->drive = drive;
  FillTable(&d->table);
  d->saved.Detach = drive->Detach;
  drive->Detach = HookDetach;
  d->next = g_drives;
  g_drives = d;
  d->io_lock = rt::SemAlloc();
  d->io_gate = rt::SemAlloc();
  d->completion_lock = rt::SemAlloc();
  d->zero = new (std::nothrow) uint8_t[kPoolBufferBytes]();
  d->verify_scratch = new (std::nothrow) uint8_t[kPoolBufferBytes]();
  // Set before the thread starts, because WriterMain takes this field as the thread to wake.
  d->ack_waiter = rt::Active();
  if (rt::ThreadStart(WriterMain, reinterpret_cast<uintptr_t>(d)) != nullptr) {
    while (d->writer == nullptr) rt::Block();
  } else {
    d->ack_waiter = nullptr;
  }
  d->self_handle = platform::Addresses().Register(d, sizeof(BlockIoDrive));
  // The parts are checked together at the end. If one is missing, the property and the Detach slot
  // are put back and DestroyObject frees the rest.
  bool complete = d->writer && d->io_lock && d->io_gate && d->completion_lock && d->zero &&
                  d->verify_scratch && d->self_handle;
  if (complete && host::SetDriveProperty(drive, kBlockIoMediaProperty, d->self_handle) != 0) {
    return;
  }
  host::SetDriveProperty(drive, kBlockIoMediaProperty, 0);
  drive->Detach = d->saved.Detach;
  DestroyObject(d);
}

// Binds the layer to a mounted medium. It returns 2 when a block I/O table is already present or
// there is no optical layer, 3 when binding fails, and 4 on success; a failure takes back what had
// been set up.
int32_t Probe(DriveHandle drive, const char*, const char16_t*, uint32_t*, uint32_t,
              const void*) {
  if (host::GetDriveProperty(drive, kBlockIoProperty) != 0) return 2;
  uint32_t optical = host::GetDriveProperty(drive, kOpticalIoProperty);
  auto* table = static_cast<const OpticalIoInterface*>(
      platform::Addresses().Resolve(optical, 0, sizeof(OpticalIoInterface)));
  if (table == nullptr) return 2;
  BlockIoDrive* d = FromDrive(drive);
  if (d != nullptr) d->table_handle = platform::Addresses().Register(&d->table.version,
                                                                     sizeof(BlockIoInterface));
  if (d == nullptr || d->table_handle == 0 ||
      host::SetDriveProperty(drive, kBlockIoProperty, d->table_handle) == 0) {
    if (d != nullptr && d->table_handle) platform::Addresses().Unregister(d->table_handle);
    if (d != nullptr) d->table_handle = 0;
    host::ReportException(2);
    return 3;
  }
  d->optical = table;
  d->optical_handle = table->Open(drive);
  d->pool = PoolCreate(0x10000, 184, 4, 2, 40, nullptr, 0);
  if (d->optical_handle != nullptr && d->pool != nullptr) {
    // Done before the slots are replaced, so the status comes straight from the drive.
    RefreshGeometry(d);
    // The slots are saved before the hooks go in, as each hook calls the function it replaced.
    d->saved.GetStatus = drive->GetStatus;
    d->saved.Unmount = drive->Unmount;
    d->saved.Abort = drive->Abort;
    d->saved.Flush = drive->Flush;
    d->saved.GetProgress = drive->GetProgress;
    drive->GetStatus = HookGetStatus;
    drive->Unmount = HookUnmount;
    drive->Abort = HookAbort;
    drive->Flush = HookFlush;
    drive->GetProgress = HookGetProgress;
    d->hooked = true;
    return 4;
  }
  if (d->pool) PoolDestroy(d->pool);
  d->pool = nullptr;
  if (d->optical_handle) table->Close(d->optical_handle);
  d->optical_handle = nullptr;
  platform::Addresses().Unregister(d->table_handle);
  d->table_handle = 0;
  host::SetDriveProperty(drive, kBlockIoProperty, 0);
  host::ReportException(2);
  return 3;
}

// Ignores the drive it is given and switches the mode for all drives in the list. The status bit
// is changed with it, since SlotOpen derives `drtdm` from that bit.
void SetDrtDm(DriveHandle, int32_t on) {
  for (BlockIoDrive* d = g_drives; d; d = d->next) {
    d->drtdm = on != 0;
    if (on) d->status1 |= s1::DRTDM;
    else d->status1 &= ~s1::DRTDM;
  }
}

uint64_t GetStatusBits(DriveHandle drive) {
  BlockIoDrive* d = FromDrive(drive);
  return d != nullptr && d->drtdm ? s1::DRTDM : 0;
}

}  // namespace

// Fills and returns one static record, so each call gives the same pointer. It offers no format
// names: the layer takes part in mounting through Probe and in drive set-up through
// ConfigureDrive.
host::FormatterRecord* BlockIoFormatterRecord() {
  g_record.version = host::kFormatterRecordVersion;
  g_record.mount = Probe;
  g_record.format_name_count = 0;
  g_record.get_format_name_at = nullptr;
  g_record.query_format_caps = nullptr;
  g_record.priority = 30;
  g_record.configure_drive = ConfigureDrive;
  g_record.name = "boio";
  g_record.set_drt_dm = SetDrtDm;
  g_record.get_status_bits = GetStatusBits;
  return &g_record;
}

int32_t BlockIoStart() { return host::RegisterFormatter(BlockIoFormatterRecord()); }

const BlockIoInterface* FindBlockIo(DriveHandle drive) {
  uint32_t h = host::GetDriveProperty(drive, kBlockIoProperty);
  return static_cast<const BlockIoInterface*>(
      platform::Addresses().Resolve(h, 0, sizeof(BlockIoInterface)));
}

// Returns a copy, so the caller's numbers do not change afterwards.
BlockIoCounters GetBlockIoCounters(BlockIoHandle d) { return d->counters; }

// Waits until nothing is queued, in flight, held back or being delivered. It returns false if a
// write failed since the call began, or if records are still queued because no writer or medium is
// there to take them.
bool BlockIoFlushAndWait(BlockIoHandle d) {
  uint32_t failed_before = d->failed_writes;
  for (;;) {
    if (d->queue == nullptr && d->outstanding_writes == 0 && !d->write_pass &&
        d->deferred == nullptr && !d->delivering) {
      break;
    }
    // Nobody would ever empty the queue in this state, so waiting would not end.
    if (d->writer == nullptr || d->optical_handle == nullptr) break;
    d->flush_requested = true;
    // Wake-ups are counted, so this block may end for a wake-up meant for another wait of this
    // thread; the record then leaves the list and the loop looks again.
    FlushWaiter me{rt::Active(), d->flush_waiters};
    d->flush_waiters = &me;
    WakeWriter(d);
    rt::Block();
    // The entry lies on this stack and goes out of scope with this turn, so it must be off the
    // list by then. WakeFlushWaiters may have taken it off already, in which case the search finds
    // nothing.
    for (FlushWaiter** p = &d->flush_waiters; *p != nullptr; p = &(*p)->next) {
      if (*p == &me) {
        *p = me.next;
        break;
      }
    }
  }
  return d->queue == nullptr && d->failed_writes == failed_before;
}

}  // namespace io
