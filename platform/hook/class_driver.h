// The CD-ROM class driver's traffic to one drive, as the hook sees it: the commands the class
// driver sends (its media-change polls and whatever it is asked to read) pass the hook's
// observers on their way to the drive's SCSI target. Emulated drives and tests use it to feed
// the observers the commands a real class driver would send.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/clock.h"

#include "platform/nt/io.h"
#include "platform/storage/scsi.h"

namespace platform::hook {

class ClassDriverDrive {
 public:
  // Makes the drive known to the hook (when loaded) under `letter` at the given SCSI address;
  // `device` may be null.
  ClassDriverDrive(char letter, storage::ScsiTarget& target, nt::DeviceObject* device,
                   uint8_t port, uint8_t path, uint8_t target_id, uint8_t lun);
  ~ClassDriverDrive();
  ClassDriverDrive(const ClassDriverDrive&) = delete;
  ClassDriverDrive& operator=(const ClassDriverDrive&) = delete;

  struct Answer {
    bool by_observer = false;  // an observer answered; the drive never saw the command
    uint8_t status = 0;        // SCSI status byte
    std::array<uint8_t, storage::kFixedSenseLength> sense{};
    std::vector<uint8_t> data;  // data-in bytes
    uint8_t asc() const { return sense[12]; }
  };
  // Sends one command with a data-in phase of `data_in` bytes (0: none).
  Answer Send(std::initializer_list<uint8_t> cdb, uint32_t data_in = 0);
  // One media-change poll as the class driver makes it: GET EVENT STATUS NOTIFICATION for the
  // media class, then TEST UNIT READY.
  void PollMediaChange();
  // Polls every `period` milliseconds of the current clock on a thread of its own, as the class
  // driver does, until the drive goes away.
  void StartPolling(Millis period);
  // Polls made by that thread so far.
  uint64_t polls();

 private:
  void PollLoop(Millis period);

  char letter_;
  storage::ScsiTarget& target_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t polls_ = 0;
  std::thread poller_;
};

}  // namespace platform::hook
