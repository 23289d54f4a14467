// The scripted optical layer.
#include "io/fake_optical.h"

#include <algorithm>
#include <cstring>

#include "host/drive.h"
#include "host/rt.h"

namespace io::testing {

// Stands in for the optical layer under the block layer: it fills a function table, publishes it
// as a drive property and carries out reads, verifies and writes on one worker thread. Requests
// are logged and queued by Submit, taken in order by Run and finished by Execute, which calls the
// completion under the runtime lock. The queue, log and counters are guarded by mu_, which is not
// held during a completion, so a completion may submit more work. Tests script failures through
// public fields and call Drain to wait for the queue to empty.
FakeOptical* FakeOptical::current_ = nullptr;

FakeOptical::FakeOptical(uint32_t block_size, uint32_t packet_blocks, uint32_t capacity,
                         bool keep_data)
    : block_size_(block_size), packet_blocks_(packet_blocks), capacity_(capacity),
      keep_data_(keep_data) {
  if (keep_data_) medium_.assign(size_t{block_size} * capacity, 0);
  current_ = this;
  table_.version = kOpticalIoVersion;
  // The table's functions capture nothing. Those given only a drive handle reach the object
  // through current_, so the most recently built instance answers them; the others get it from the
  // handle that Open returns.
  table_.GetGeometry = [](host::DriveHandle, uint32_t* bs, uint32_t* pb, uint32_t* first,
                          uint32_t* cap) {
    *bs = current_->block_size_;
    *pb = current_->packet_blocks_;
    *first = 0;
    *cap = current_->capacity_;
  };
  table_.GetEstimate = [](host::DriveHandle, uint32_t* rate) -> uint32_t {
    *rate = 1000;
    return 1;
  };
  table_.Open = [](host::DriveHandle) { return reinterpret_cast<OpticalHandle>(current_); };
  table_.Close = [](OpticalHandle) {};
  table_.Format = [](OpticalHandle, uint32_t) -> uint32_t { return 1; };
  table_.Cancel = [](OpticalHandle h) {
    FakeOptical* f = Self(h);
    std::lock_guard l(f->mu_);
    ++f->cancels_;
    // Only jobs still queued are marked. One the worker has already taken is a copy and finishes
    // normally. Marked jobs stay in the queue, so their callers still get a completion.
    if (f->cancel_aborts_queued) {
      for (Job& job : f->jobs_) job.aborted = true;
    }
  };
  table_.GetEndOfData = [](OpticalHandle h, uint32_t* next, uint32_t* end) -> uint32_t {
    FakeOptical* f = Self(h);
    if (f->end_of_data_fails) return 0;
    std::lock_guard l(f->mu_);
    *next = f->next_writable_;
    *end = f->capacity_;
    return 1;
  };
  table_.GetSessionRange = [](OpticalHandle h, uint32_t* start, uint32_t* end) -> uint32_t {
    *start = 0;
    *end = Self(h)->capacity_;
    return 1;
  };
  table_.CloseSession = [](OpticalHandle, uint32_t) -> uint32_t { return 1; };
  table_.BeginRead = [](OpticalHandle) -> uint32_t { return 1; };
  table_.ReadAsync = [](OpticalHandle h, uint32_t block, uint32_t count, void* buffer,
                        OpticalRequestBlock*, OpticalReadDone done, void* context) {
    // The completion is stored as an untyped pointer because a job may carry either callback type;
    // Execute casts it back according to the operation. Verify shares the read type.
    Self(h)->Submit({kRead, block, count, buffer, reinterpret_cast<void*>(done), context});
  };
  table_.VerifyAsync = [](OpticalHandle h, uint32_t block, uint32_t count, void* buffer,
                          OpticalRequestBlock*, OpticalReadDone done, void* context) {
    Self(h)->Submit({kVerify, block, count, buffer, reinterpret_cast<void*>(done), context});
  };
  table_.EndRead = [](OpticalHandle) {};
  // Runs on the caller's thread without going through the queue, yet is logged in the same list,
  // so a test can check its order against submitted requests. Padding 16 blocks at 100 moves a
  // next writable address of 100 to 116; a count of 0 returns 0.
  table_.Pad = [](OpticalHandle h, uint32_t block, uint32_t count) -> uint32_t {
    FakeOptical* f = Self(h);
    std::lock_guard l(f->mu_);
    f->log_.push_back({kPad, block, count});
    if (f->keep_data_) {
      std::memset(f->medium_.data() + size_t{block} * f->block_size_, 0,
                  size_t{count} * f->block_size_);
    }
    f->next_writable_ = std::max(f->next_writable_, block + count);
    return count != 0;
  };
  table_.BeginWrite = [](OpticalHandle h) -> uint32_t { return !Self(h)->begin_write_fails; };
  table_.WriteAsync = [](OpticalHandle h, uint32_t block, uint32_t count, void* buffer,
                         OpticalRequestBlock*, OpticalWriteDone done, void* context) {
    Self(h)->Submit({kWrite, block, count, buffer, reinterpret_cast<void*>(done), context});
  };
  table_.EndWrite = [](OpticalHandle) {};
  table_.MarkDefect = [](OpticalHandle h, uint32_t) {
    std::lock_guard l(Self(h)->mu_);
    ++Self(h)->defects_marked_;
  };
  // Answers the block just past the end of the medium, so no defect is reported inside it,
  // whatever MarkDefect has counted.
  table_.NextDefect = [](OpticalHandle h, uint32_t) { return Self(h)->capacity_; };
  table_.ClearError = [](OpticalHandle) {};
  table_.SetStreaming = [](OpticalHandle, uint32_t, uint32_t) -> uint32_t { return 0; };
  table_.WriteAltPartition = [](OpticalHandle, uint32_t, const void*) -> uint32_t { return 1; };
  table_.GetMediaMetrics = [](host::DriveHandle, host::MediaMetrics*) {};
  // Started last, when the medium, current_ and the table are ready.
  thread_ = std::thread([this] { Run(); });
}

// The worker finishes jobs still queued before it ends, and their completions take the runtime
// lock, so a caller holding that lock must drain first or the join cannot return.
FakeOptical::~FakeOptical() {
  {
    std::lock_guard l(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (handle_) platform::Addresses().Unregister(handle_);
  if (current_ == this) current_ = nullptr;
}

bool FakeOptical::Publish(host::DriveHandle drive) {
  // The property carries a registered handle for the table rather than its pointer. If
  // registration yields 0, the property is not set; otherwise the handle is kept for the
  // destructor to unregister.
  handle_ = platform::Addresses().Register(&table_.version, sizeof(table_));
  return handle_ != 0 && host::SetDriveProperty(drive, kOpticalIoProperty, handle_) != 0;
}

std::vector<FakeOptical::Logged> FakeOptical::Log() {
  std::lock_guard l(mu_);
  return log_;
}

void FakeOptical::ClearLog() {
  std::lock_guard l(mu_);
  log_.clear();
}

void FakeOptical::Drain() {
  // The completions need the runtime lock, so it is given up while waiting.
  for (;;) {
    {
      std::lock_guard l(mu_);
      // Both tests are needed: Run takes a job off the queue and raises running_ under one hold of
      // mu_, so a job in progress shows in one or the other. A follow-up submitted by a completion
      // is queued before running_ drops.
      if (jobs_.empty() && running_ == 0) return;
    }
    host::rt::Sleep(0);
  }
}

void FakeOptical::Submit(Job job) {
  {
    std::lock_guard l(mu_);
    // Logged at submission, so requests that are later aborted or fail appear too.
    log_.push_back({job.op, job.block, job.count});
    jobs_.push_back(job);
  }
  cv_.notify_all();
}

void FakeOptical::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return quit_ || !jobs_.empty(); });
    // The wait ends with an empty queue only when quit_ is set, so quitting still works off what
    // remains.
    if (jobs_.empty()) return;
    Job job = jobs_.front();
    jobs_.pop_front();
    ++running_;
    // Execute takes mu_ itself, and a completion may call Submit or Cancel, so holding the lock
    // here would deadlock.
    l.unlock();
    Execute(job);
    l.lock();
    --running_;
    cv_.notify_all();
  }
}

void FakeOptical::Execute(const Job& job) {
  // An aborted job moves no blocks and touches neither the medium nor the scripted failure count.
  if (job.aborted) {
    host::rt::SystemContext context;
    if (job.op == kWrite) {
      reinterpret_cast<OpticalWriteDone>(job.done)(job.context, 0, true, false);
    } else {
      reinterpret_cast<OpticalReadDone>(job.done)(job.context, 0, false, true);
    }
    return;
  }
  if (job.op == kWrite) {
    bool passing = false;
    {
      std::lock_guard l(mu_);
      // Setting the count to 2 makes the next two writes that are not aborted complete with 0
      // blocks, with the same flags as an abort; the third goes through. The decision is carried
      // out of the lock so that the callback runs without mu_.
      if (retryable_write_failures > 0) {
        --retryable_write_failures;
        passing = true;
      }
    }
    if (passing) {
      host::rt::SystemContext context;
      reinterpret_cast<OpticalWriteDone>(job.done)(job.context, 0, true, false);
      return;
    }
  }
  uint32_t moved = job.count;
  bool ok = true;
  const std::set<uint32_t>& bad = job.op == kWrite ? bad_write_blocks : bad_verify_blocks;
  // Finds the first bad block at or after the start. A write of 16 blocks at 32 with block 40 bad
  // moves 8; with block 48 bad it is untouched. Plain reads ignore the bad lists.
  auto it = bad.lower_bound(job.block);
  if (job.op != kRead && it != bad.end() && *it < job.block + job.count) {
    moved = *it - job.block;
    ok = false;
  }
  // Cuts the transfer at the end of the medium: with a capacity of 100, 8 blocks at 96 become 4,
  // and a start at 100 or beyond moves none. It leaves ok as it was.
  if (job.block + moved > capacity_) moved = capacity_ > job.block ? capacity_ - job.block : 0;
  size_t offset = size_t{job.block} * block_size_, bytes = size_t{moved} * block_size_;
  // Without kept data only the counts are simulated, and a read or verify leaves the caller's
  // buffer unchanged.
  if (keep_data_) {
    if (job.op == kWrite) {
      std::memcpy(medium_.data() + offset, job.buffer, bytes);
    } else {
      std::memcpy(job.buffer, medium_.data() + offset, bytes);
    }
  }
  if (job.op == kWrite) {
    std::lock_guard l(mu_);
    // Updated before the completion, so a callback asking for the end of data sees this write.
    // Rewriting lower blocks does not move the address back.
    next_writable_ = std::max(next_writable_, job.block + moved);
  }
  host::rt::SystemContext context;
  if (job.op == kWrite) {
    // A bad block shows in a write's completion only as a short count, with both flags false; a
    // verify also gets ok as false.
    reinterpret_cast<OpticalWriteDone>(job.done)(job.context, moved, false, false);
  } else {
    reinterpret_cast<OpticalReadDone>(job.done)(job.context, moved, ok, false);
  }
}

}  // namespace io::testing
