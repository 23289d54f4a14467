// A scripted optical layer for the block I/O layer's tests and benchmark: a medium in memory,
// geometry and end-of-data the test sets, faults at chosen blocks, and completions delivered on
// a thread of its own in submission order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/op_table.h"
#include "io/optical_io.h"
#include "platform/core/handles.h"

namespace io::testing {

class FakeOptical {
 public:
  enum Op { kRead, kVerify, kWrite, kPad };
  struct Logged {
    Op op;
    uint32_t block;
    uint32_t count;
  };

  FakeOptical(uint32_t block_size, uint32_t packet_blocks, uint32_t capacity,
              bool keep_data = true);
  ~FakeOptical();

  // Publishes "OPTICALIO 5" on the drive.
  bool Publish(host::DriveHandle drive);

  // Settings and faults (set before the requests they affect).
  bool append_only = false;     // GetEndOfData reports the highest block written
  bool end_of_data_fails = false;
  std::set<uint32_t> bad_write_blocks;   // a write that covers one comes back short
  std::set<uint32_t> bad_verify_blocks;  // a verify that covers one fails without retry
  bool begin_write_fails = false;
  // The next this-many writes fail as a passing condition does (retryable, nothing moved).
  uint32_t retryable_write_failures = 0;
  // Cancel completes the requests not yet run as aborted (retryable, nothing moved), as a
  // device does on a soft abort.
  bool cancel_aborts_queued = false;

  std::vector<Logged> Log();
  void ClearLog();
  uint32_t next_writable() const { return next_writable_; }
  std::vector<uint8_t>& medium() { return medium_; }
  uint32_t cancels() const { return cancels_; }
  uint32_t defects_marked() const { return defects_marked_; }
  // Waits (runtime lock given up) until every submitted request has completed.
  void Drain();

 private:
  struct Job {
    Op op;
    uint32_t block, count;
    void* buffer;
    void* done;
    void* context;
    bool aborted = false;
  };
  static FakeOptical* Self(OpticalHandle h) { return reinterpret_cast<FakeOptical*>(h); }
  void Submit(Job job);
  void Run();
  void Execute(const Job& job);

  uint32_t block_size_, packet_blocks_, capacity_;
  bool keep_data_;
  std::vector<uint8_t> medium_;
  uint32_t next_writable_ = 0;
  uint32_t cancels_ = 0, defects_marked_ = 0;
  OpticalIoInterface table_{};
  platform::AddrHandle handle_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  uint32_t running_ = 0;
  std::vector<Logged> log_;
  bool quit_ = false;
  std::thread thread_;
  static FakeOptical* current_;
};

}  // namespace io::testing
