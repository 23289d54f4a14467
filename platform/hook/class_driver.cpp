// The class driver's commands through the hook to a SCSI target.
#include "platform/hook/class_driver.h"

#include <algorithm>
#include <cstring>

#include "platform/hook/hook.h"

namespace platform::hook {
namespace {

// Plays the class driver for one drive: Send passes a command to the hook's observers, and
// SendToTarget carries it on to the SCSI target if none of them answers. A Transfer takes the
// target and the data length through the hook's untyped context pointer; it lives on Send's stack,
// which is enough because the pass ends before Send returns. An optional thread repeats the
// media-change poll, with mu_ guarding its stop flag and counter.
struct Transfer {
  storage::ScsiTarget* target;
  uint32_t data_in;
};

// Carries a command that no observer answered to the target.
void SendToTarget(void* context, const uint8_t* cdb, uint32_t cdb_length, uint8_t* status,
                  uint8_t* sense, uint32_t sense_length, uint8_t* data) {
  auto* t = static_cast<Transfer*>(context);
  storage::ScsiRequest r;
  r.cdb_length = static_cast<uint8_t>(std::min<uint32_t>(cdb_length, storage::kMaxCdb));
  std::memcpy(r.cdb.data(), cdb, r.cdb_length);
  if (t->data_in > 0) {
    r.direction = storage::DataDirection::kIn;
    r.data = data;
    r.transfer_length = t->data_in;
  }
  r.sense = sense;
  // The capacity is passed as one byte, so a longer buffer is held to 255 instead of wrapping.
  r.sense_capacity = static_cast<uint8_t>(std::min<uint32_t>(sense_length, 255));
  t->target->Execute(r);
  *status = r.scsi_status;
}

}  // namespace

ClassDriverDrive::ClassDriverDrive(char letter, storage::ScsiTarget& target,
                                   nt::DeviceObject* device, uint8_t port, uint8_t path,
                                   uint8_t target_id, uint8_t lun)
    : letter_(letter), target_(target) {
  AddHookedDrive(letter, device, port, path, target_id, lun);
}

ClassDriverDrive::~ClassDriverDrive() {
  {
    // Set under the lock so that the poll thread cannot miss it between testing stop_ and going to
    // sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (poller_.joinable()) poller_.join();
  RemoveHookedDrive(letter_);
}

void ClassDriverDrive::StartPolling(Millis period) {
  if (poller_.joinable() || period == 0) return;
  poller_ = std::thread([this, period] { PollLoop(period); });
}

uint64_t ClassDriverDrive::polls() {
  std::lock_guard lock(mu_);
  return polls_;
}

void ClassDriverDrive::PollLoop(Millis period) {
  std::unique_lock lock(mu_);
  Millis next = CurrentClock().Now() + period;
  while (!stop_) {
    if (CurrentClock().WaitUntil(lock, cv_, next, [this] { return stop_; })) break;
    // The poll runs unlocked, so polls() and the destructor can take mu_ while a command is under
    // way.
    lock.unlock();
    PollMediaChange();
    lock.lock();
    ++polls_;
    // Counted from the end of the poll: with a period of 1000 and a poll lasting 200, polls start
    // 1200 apart.
    next = CurrentClock().Now() + period;
  }
}

ClassDriverDrive::Answer ClassDriverDrive::Send(std::initializer_list<uint8_t> cdb,
                                                uint32_t data_in) {
  Answer a;
  std::array<uint8_t, storage::kMaxCdb> bytes{};
  size_t n = std::min(cdb.size(), bytes.size());
  std::copy_n(cdb.begin(), n, bytes.begin());
  a.data.assign(data_in, 0);
  Transfer t{&target_, data_in};
  a.by_observer = PassCommand(letter_, bytes.data(), static_cast<uint32_t>(n), &a.status,
                              a.sense.data(), static_cast<uint32_t>(a.sense.size()),
                              data_in > 0 ? a.data.data() : nullptr, SendToTarget, &t);
  return a;
}

void ClassDriverDrive::PollMediaChange() {
  // Bytes 7 and 8 hold the allocation length, 0x0008, which must match the 8 data bytes asked for.
  Send({0x4A, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08, 0x00}, 8);
  Send({0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
}

}  // namespace platform::hook
