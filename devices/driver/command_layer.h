// The SCSI command layer: one execute routine (`ExecCdb`) through which every command of the
// driver reaches its drive, with retries while the drive becomes ready, sense fetch and decode,
// and the commands the medium handlers use, each returning one 16-bit device status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "devices/driver/driver_status.h"
#include "devices/driver/scsi_cdb.h"
#include "devices/driver/sense.h"

namespace devices {

// What the transport returns for one command: a device status (0x214E for every SCSI status
// other than GOOD, CONDITION MET and the intermediate ones; 0x21CE when the adapter returned
// CHECK CONDITION without sense), the SCSI status byte and the sense bytes it received.
struct TransportResult {
  DevStatus status = 0;
  uint8_t scsi_status = 0;
  uint8_t sense[26] = {};
};

// The layer below: sends one command block with its data to the claimed drive.
class ScsiTransport {
 public:
  virtual ~ScsiTransport() = default;
  virtual TransportResult Execute(const Cdb& cdb, std::span<uint8_t> data) = 0;
};

// Time waits of the driver: sleeps on the worker thread. The default waits on the process's
// current clock; tests install one that advances a virtual clock.
using Sleeper = std::function<void(uint32_t ms)>;
void DefaultSleep(uint32_t ms);

class CommandLayer {
 public:
  // How long a command keeps being retried while the drive reports a transient NOT READY.
  static constexpr uint32_t kNotReadyDeadlineMs = 3000;
  // Bound for conditions that are waited out (BUSY, becoming ready, format in progress), so a
  // drive that never leaves them cannot hold the worker for ever.
  static constexpr uint32_t kWaitedOutLimitMs = 10 * 60 * 1000;
  // Bound of WaitUnitReady.
  static constexpr uint32_t kUnitReadyLimitMs = 2 * 60 * 60 * 1000;

  CommandLayer(ScsiTransport* transport, std::atomic<uint16_t>* abort_level, Sleeper sleep = DefaultSleep)
      : transport_(transport), abort_(abort_level), sleep_(std::move(sleep)) {}

  void set_transport(ScsiTransport* t) { transport_ = t; }
  SenseContext& context() { return ctx_; }
  void set_lun(uint8_t lun) { lun_ = lun; }
  void set_quirk_word(uint32_t w) { quirk_ = w; }
  uint32_t quirk_word() const { return quirk_; }
  bool quirk_any(uint32_t mask) const { return (quirk_ & mask) != 0; }
  void set_block_size(uint32_t bs) { block_size_ = bs; }
  uint32_t block_size() const { return block_size_; }
  void Sleep(uint32_t ms) { if (ms) sleep_(ms); }
  // True when the driver's time is the current clock's (no sleeper of a test's own): a wait can
  // then end early on an event instead of sleeping its whole length.
  bool SleepsOnClock() const {
    auto* f = sleep_.target<void (*)(uint32_t)>();
    return f != nullptr && *f == &DefaultSleep;
  }

  // Sends one command; `data` must hold at least cdb.data_len bytes.
  DevStatus ExecCdb(Cdb cdb, std::span<uint8_t> data);

  // Extended status of the last command (ASC << 8 | ASCQ after a sense decode, or other detail).
  uint32_t extended_status() const { return extended_; }
  void set_extended_status(uint32_t v) { extended_ = v; }
  uint8_t last_asc() const { return static_cast<uint8_t>(extended_ >> 8); }
  uint8_t last_ascq() const { return static_cast<uint8_t>(extended_); }
  bool sense_info_valid() const { return info_valid_; }
  uint32_t sense_information() const { return information_; }
  // Set by the sense decoder on a medium change; the medium handlers read and clear it.
  bool media_changed = false;

  // What the tape handlers tell the layer. `wait_after_motion`: a motion command sent without
  // the immediate bit is followed by READ POSITION, whose answer is the command's (drives that
  // report their deferred errors there). `read_position_when_ready`: WaitUnitReady ends with
  // READ POSITION too. `early_warning`: the dispatcher's early-warning flag.
  struct TapeFlags {
    bool wait_after_motion = false;
    bool read_position_when_ready = false;
    bool early_warning = false;
  };
  TapeFlags tape;

  DevStatus WaitUnitReady(uint32_t first_ms, uint32_t second_ms);

  // Commands with their reply. Replies of the commands that report a length keep a reply whose
  // length field is not 0 even when the transport reports a data underrun.
  DevStatus TestUnitReady();
  DevStatus StartStop(bool immediate, bool start, bool load_eject);
  DevStatus PreventAllow(uint8_t byte4);
  DevStatus Inquiry(InquiryReply* out);
  DevStatus ReadDiscInformation(DiscInfo* out);
  DevStatus ReadTrackInformation(uint8_t track, TrackInfo* out);
  DevStatus GetConfiguration(uint16_t feature, FeatureReply* out, std::vector<uint8_t>* keep);
  DevStatus ReadCapacity(CapacityReply* out);
  DevStatus ReadFormatCapacities(int selector, FormatCapacity* out);
  DevStatus ReadDvdStructure(DvdStructure* out);
  DevStatus ModeSense10(uint8_t page, std::vector<uint8_t>* out);
  DevStatus ModeSelect10(std::vector<uint8_t> data);
  DevStatus Capabilities(devices::Capabilities* out);
  DevStatus GetPerformanceSpeed(uint16_t* speed);
  DevStatus SynchronizeCache(bool immediate);
  DevStatus CloseTrackSession(bool immediate, uint8_t function, uint8_t track);
  DevStatus Blank(uint8_t type, bool immediate, uint32_t address);
  DevStatus FormatUnit(int kind, uint32_t count, uint32_t param, bool flag);
  DevStatus SetCdSpeed(uint16_t read, uint16_t write);
  DevStatus GetEventStatus(uint8_t cls);
  // READ(10) / write selector of `count` blocks of the current block size.
  DevStatus Read(uint32_t lba, uint16_t count, bool fua, std::span<uint8_t> data);
  DevStatus Write(uint32_t lba, uint16_t count, std::span<uint8_t> data);

  // MODE SENSE(6) and MODE SELECT(6) of the whole reply (mode header, block descriptor, page).
  DevStatus ModeSense6(uint8_t page, std::vector<uint8_t>* out);
  DevStatus ModeSelect6(std::vector<uint8_t> data);
  DevStatus LogSense(uint8_t page, std::vector<uint8_t>* out);
  DevStatus RequestSense(std::vector<uint8_t>* out);  // 26 bytes
  // Tape commands.
  DevStatus Rewind(bool immediate);
  DevStatus Space(uint8_t code, int32_t count);
  DevStatus Locate(uint8_t mode, uint32_t address, uint8_t partition);
  DevStatus Erase(bool long_erase, bool immediate);
  DevStatus LoadUnload(bool immediate, bool load, bool retension);
  // WRITE FILEMARKS. With the tape-wait flag a count is preceded by a WRITE FILEMARKS of none,
  // whose failure (other than the early warning once it is known) is returned with the count
  // added to the sense information.
  DevStatus WriteFilemarks(bool immediate, uint16_t count);
  DevStatus ReadPosition(bool block_form, TapePosition* out);
  DevStatus ReadBlockAddress(uint32_t* out);

 private:
  DevStatus Fetch(const Cdb& c, std::vector<uint8_t>* buf);

  ScsiTransport* transport_;
  std::atomic<uint16_t>* abort_;
  Sleeper sleep_;
  SenseContext ctx_;
  uint8_t lun_ = 0;
  uint32_t quirk_ = 0;
  uint32_t block_size_ = 2048;
  uint32_t extended_ = 0;
  bool info_valid_ = false;
  uint32_t information_ = 0;
  bool fetching_sense_ = false;
};

}  // namespace devices
