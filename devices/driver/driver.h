// The optical and tape device driver (plug-and-play build): the twelve driver operations, the
// request queues and worker thread, the dispatcher with the configuration pass, and the state of
// the one open drive and its medium.
//
// Locking. `queue_mu_` guards both request queues, the held-write list's membership in them and
// the waiting flag; it is taken for every step that touches a queue. `install_mu_` guards the
// install counts (Install, Uninstall, cleanup). Everything else (the config copy after Install,
// the medium state, the command layer) is touched only by the worker thread while requests run;
// the configuration pass and the handlers run there too. The abort level is an atomic written by
// AbortIO and read by the worker and the command layer's retry loops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "devices/driver/command_layer.h"
#include "devices/driver/driver_status.h"
#include "devices/driver/registry.h"
#include "devices/driver/tape_state.h"
#include "devices/driver/transport.h"
#include "devices/manager/ddi.h"
#include "platform/core/handles.h"
#include "platform/core/sync.h"

namespace devices {

using platform::AddrHandle;

// Medium flags of the open medium.
namespace mf {
inline constexpr uint32_t kProbed = 0x0004;
inline constexpr uint32_t kDdcd = 0x0003;
inline constexpr uint32_t kDvdWriteOnce = 0x0008;
inline constexpr uint32_t kDvdPlusRw = 0x0010;
inline constexpr uint32_t kDefectManaged = 0x0020;
inline constexpr uint32_t kRewritableDvd = 0x0040;
inline constexpr uint32_t kEcc = 0x0080;
inline constexpr uint32_t kPlusR = 0x0100;
inline constexpr uint32_t kMrwTranslate = 0x0200;
inline constexpr uint32_t kMrwCapable = 0x0400;
inline constexpr uint32_t kMrwDvd = 0x0800;
inline constexpr uint32_t kDrtDm = 0x1000;
inline constexpr uint32_t kPlusRDualLayer = 0x2000;
inline constexpr uint32_t kBgFormatStarted = 0x4000;
inline constexpr uint32_t kVendorFormatPage = 0x8000;
}  // namespace mf

struct RemapEntry {
  uint32_t replaced = 0, replacement = 0;
  bool replaced_flag = false, replacement_flag = false;
};
struct RemapRange {
  uint32_t start = 0, end = 0;
  std::vector<RemapEntry> entries;
};

// What the driver knows of the open medium.
struct MediumState {
  uint32_t track_start = 0, track_end = 0;
  uint32_t prev_start = 0, prev_end = 0;
  uint32_t nwa = 0;
  uint32_t capacity = 0;
  uint32_t end_user_area = 0;
  uint8_t write_type = 3;  // 0 fixed packets, 1 variable packets, 2 track at once, 3 none
  // The packet mode the open was asked for on a rewritable CD (0 fixed, 1 variable, -1 none):
  // a track holding data keeps its mode at the open, and QFORMAT, which erases it, gives it.
  int8_t asked_write_type = -1;
  bool closed = false;
  uint8_t last_track = 0;
  uint8_t bg_state = 0xFF;
  uint8_t bg_state_first = 0xFF;
  bool erasable = false;
  bool lock = false;
  bool ready = false;
  bool is_dvd = false;
  uint8_t book_type = 0;
  bool disc_id_valid = false;
  uint32_t disc_id = 0;
  uint8_t write_permission = 0;  // bit 0 writable, bit 1 readable
  uint32_t position = 0;
  uint32_t block_size = 2048;
  uint16_t max_blocks = 0xFFFF;
  uint32_t flags = 0;
  std::vector<RemapRange> remap;
};

// Mount Rainier address translation of a user-area address to the disc's address.
uint32_t TranslateMrwAddress(uint32_t address, bool dvd);

class Driver {
 public:
  struct Options {
    Transport* transport = nullptr;
    DriverRegistry* registry = nullptr;
    Sleeper sleep = DefaultSleep;
  };
  explicit Driver(Options options);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // ---- The twelve driver operations --------------------------------------------------------
  // `owner` names the control-device handle the request came through (cleanup undoes only
  // what that handle did).
  uint16_t Install(std::span<uint8_t, edm::kDriverConfigSize> config, uintptr_t owner = 0);
  void Uninstall();
  uint16_t SetMode(uint8_t mode);
  // `kernel_caller` is false for requests from user mode, whose handles are never resolved.
  void ReqIO(AddrHandle ioreq, bool kernel_caller = true);
  void WaitIO(AddrHandle ioreq);
  void AbortIO(uint16_t abort_type);
  AddrHandle GetCompletedIO(uint16_t wait);
  uint16_t ActiveIOCount();
  AddrHandle PeekCompletedIO();
  AddrHandle DriverBufferAlloc(uint32_t type, uint32_t size, uintptr_t owner = 0);
  uint16_t DriverBufferFree(AddrHandle address);

  // Cleanup of one control-device handle: undoes the installs made through it (tearing the
  // driver's layers down when one of them was the last: abort, drain, uninstall) and frees the
  // buffers it allocated. A handle that installed nothing aborts nobody's I/O.
  void Cleanup(uintptr_t owner = 0);

  uint16_t install_count() const { return install_count_; }
  size_t buffer_count() const { return buffers_.size(); }
  const MediumState& medium() const { return ms_; }
  const TapeState& tape() const { return tape_; }
  uint32_t quirk_word() const { return cmd_.quirk_word(); }
  uint8_t drive_class() const { return class_; }
  int subclass() const { return subclass_; }
  CommandLayer& command_layer() { return cmd_; }

 private:
  struct Request {
    AddrHandle handle = 0;
    uint8_t* r = nullptr;      // the 64 driver-visible bytes
    uint8_t* data = nullptr;   // the data area, resolved for the whole length the command moves
    uint32_t data_len = 0;
    edm::IoreqView view() { return edm::IoreqView(r); }
  };

  // Worker and queues.
  DevStatus StartWorker(uint8_t task_mode);
  void StopWorker();
  void WorkerMain();
  void RunPass();
  void Complete(Request* q);  // caller holds queue_mu_
  void ApplyStatus(Request* q, DevStatus st, uint32_t extended);
  Request* FollowingRequest();
  // Waits up to `ms` of the clock for a request behind the running one; ends early on an abort
  // or a stop. Returns that request, or null.
  Request* AwaitFollowingRequest(uint32_t ms);
  void ReleaseHeldWrites(DevStatus failure);  // caller holds queue_mu_

  // Dispatcher, configuration pass and per-device settings.
  DevStatus Dispatch(Request* q);
  DevStatus ConfigPass(Request* q, bool first);
  void CompleteDeviceConfig(const DeviceIdentity& d);
  DevStatus OpenDrive();
  DevStatus ReadDeviceSettings();
  DevStatus WriteDeviceSettings();
  std::string DeviceKey();
  void ResetMediumState();

  // Optical medium handlers.
  DevStatus OpenMedia(Request* q);
  DevStatus StartDrive(uint16_t options);
  DevStatus FeatureProbe(const Capabilities& caps);
  DevStatus ReadLayout();
  DevStatus WriteOnceOpen(uint16_t options, uint8_t* media_info);
  DevStatus RewritableOpen(uint8_t* media_info);
  DevStatus CdromOpen(uint8_t* media_info);
  DevStatus MountRainierOpen(uint8_t* media_info);
  DevStatus ReadRemapTable();
  bool CdrwWritableAtSpeed();
  // The drive "DVD-RW  DVR-103", whose discs are all tested for their speed class.
  bool IsDvr103();
  void ChoosePacketMode(uint16_t options);
  DevStatus WriteParameters(bool final_session, uint8_t write_type);
  DevStatus CheckMedia(Request* q);
  DevStatus CheckDrive(Request* q);
  DevStatus CloseMedia(uint16_t options);
  DevStatus Prevent(uint32_t v);
  DevStatus SelectPartition(uint32_t v);

  // Optical transfer, flush, session close, format, estimate.
  DevStatus Transfer(uint8_t command, uint8_t* buffer, uint32_t address, uint16_t count,
                     uint16_t* remaining, bool retry_flag);
  DevStatus RemapRead(uint8_t* buffer, uint32_t address, uint16_t count, uint16_t* remaining);
  uint32_t Translate(uint32_t address, bool dvd);
  DevStatus ReadWriteEngine(Request* q);
  DevStatus WritePreparation4();
  DevStatus WritePreparation7();
  DevStatus StreamingWrite(Request* q);
  DevStatus HeldWriteCompletion(DevStatus s, uint32_t w, Request* r);
  DevStatus Flush();
  DevStatus CdromRead(Request* q);
  DevStatus RewritableTransfer(Request* q);
  DevStatus CloseSession(bool final_close, uint16_t* remaining);
  DevStatus BackgroundFormatStop(bool finish);
  DevStatus Format4(Request* q);
  DevStatus Format7(Request* q);
  DevStatus Estimate4(uint16_t options, uint8_t* info);
  DevStatus Estimate7(uint8_t* info);
  bool SessionBounds(uint32_t selector, uint32_t* first, uint32_t* end, DevStatus* st);
  DevStatus SpinRestart();

  // Tape handlers (class 1).
  DevStatus TapeDispatch(Request* q);
  DevStatus TapeOpen(Request* q);
  DevStatus TapeOpenAtapi(uint16_t options, edm::MediaInfoView& mi, const std::vector<uint8_t>& caps);
  DevStatus TapeOpenScsi(uint16_t options, edm::MediaInfoView& mi, std::vector<uint8_t>* header);
  DevStatus TapeChangeBlockSize(std::vector<uint8_t>& header, uint32_t n);
  DevStatus TapeCompression(uint16_t options, edm::MediaInfoView& mi);
  DevStatus TapeReadGeometry(uint16_t options, edm::MediaInfoView& mi);
  DevStatus TapeSelectGeometry(const uint8_t* info);
  DevStatus TapeReopen(Request* q);
  DevStatus TapeTransfer(Request* q);
  DevStatus TapeMove(Request* q);
  DevStatus TapeRetryBadBlocks(Request* q, DevStatus st, uint32_t start, uint32_t failing);
  DevStatus TapeWriteBehind(Request* q, DevStatus st);
  DevStatus TapeSettle(Request* q, DevStatus st, uint32_t written);
  DevStatus TapeSeek(uint8_t kind, uint32_t value);
  DevStatus TapeReadDensity();
  DevStatus TapeReadPosition(uint32_t* position, uint8_t* flags);
  DevStatus TapeWriteFilemarks(Request* q);
  DevStatus TapeSelectPartition(uint8_t p);
  DevStatus TapeMakePartitions(uint8_t n);
  DevStatus TapePartitionPage(uint8_t n);
  DevStatus TapeRemainingCapacity(uint32_t* maximum, uint32_t* remaining);
  DevStatus TapeCloseMedia(uint16_t options);
  DevStatus TapeAfter(uint8_t command, DevStatus st);
  DevStatus TapeGeometryModes(uint8_t keep, uint8_t set);
  DevStatus TapeWait();
  DevStatus TapeEraseTracks(uint32_t first, uint32_t count, Request* q);
  DevStatus TapeBulkErase();
  DevStatus TapeRetension();
  DevStatus TapeEstimate(uint8_t* info);
  bool TapeVendorIs(std::string_view vendor) const;
  bool TapeProductIs(std::string_view product) const;

  // Vendor recorders (sub-classes 1, 2 and 4), the Sony battery and the Ricoh changer.
  DevStatus VendorPageUpdate(uint8_t page, const std::function<bool(std::vector<uint8_t>&)>& edit);
  DevStatus SendWriteParameters4(bool second_flag);
  DevStatus VendorStart();
  DevStatus VendorWritePreparation();
  DevStatus VendorCloseSession(bool final_close);
  DevStatus VendorNextWritable();
  DevStatus TrackDescriptorBlocks(uint8_t* block, uint32_t length);
  void BatteryQuery(uint8_t* info, uint8_t* valid);
  bool IsChanger();
  DevStatus MoveMedia(Request* q);
  DevStatus SlotInfo(Request* q);

  Options opt_;
  std::atomic<uint16_t> abort_{0};
  CommandLayer cmd_;

  // Install.
  std::mutex install_mu_;
  uint16_t install_count_ = 0;
  std::vector<uintptr_t> install_owners_;
  bool stage_worker_ = false;
  bool transport_started_ = false;
  bool device_open_ = false;
  bool bound_ = false;
  uint8_t config_[edm::kDriverConfigSize] = {};
  uint16_t tape_tracks_ = 0;
  uint32_t write_space_ = 0;

  // Configuration pass.
  int pass_state_ = 0;
  bool interface_given_ = false;
  bool address_given_ = false;
  DevStatus pass_result_ = 0;
  DeviceIdentity current_;

  // Drive.
  uint8_t class_ = 0;
  int subclass_ = 0;
  // The class and sub-class QOPENDRIVE found; every medium open starts from them again.
  uint8_t open_class_ = 0;
  int open_subclass_ = 0;
  bool write_prepared_ = false;
  bool eod_flag_ = false;
  bool early_warning_ = false;
  bool vendor_start_ = false;
  int loaded_slot_ = -1;  // the changer slot QMOVEMEDIA loaded
  uint16_t budget_ = 0;
  MediumState ms_;
  TapeState tape_;

  // Worker.
  std::thread worker_;
  platform::Event wake_{false, false};
  platform::Semaphore done_sem_{0, 0x7FFFFFFF};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::mutex queue_mu_;
  std::deque<Request*> pending_;
  std::condition_variable arrived_;  // a request joined `pending_`, or an abort or stop came
  std::deque<Request*> completed_;
  std::vector<Request*> held_;
  bool held_flushed_ = false;  // a flush succeeded since the held writes were held
  bool last_flush_failed_ = false;
  std::vector<std::unique_ptr<Request>> live_;  // every request between ReqIO and its dequeue
  bool waiting_ = false;
  std::atomic<uint8_t> mode_{0};
  bool sync_ = false;
  uint8_t pending_mode_ = 0;
  bool deferred_ = false;
  bool device_ok_ = true;
  bool guard_ = false;
  uint16_t block_size_ = 2048;

  // Driver buffers handed to callers.
  struct Buffer {
    AddrHandle handle;
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size;
    uintptr_t owner;
  };
  std::mutex buffer_mu_;
  std::vector<Buffer> buffers_;
  static constexpr size_t kMaxBuffers = 170;
};

}  // namespace devices
