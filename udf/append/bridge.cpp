// The append-only formatter's side of the ISO 9660 bridge (see bridge.h).
#include "udf/append/bridge.h"

#include <algorithm>

#include "host/rt.h"
#include "udf/append/device.h"
#include "udf/append/vat.h"
#include "udf/append/writers.h"
#include "udf/iso/iso_bridge.h"

namespace udf::append {
namespace {

class VolumeBridge : public iso::IsoBridgeVolume {
 public:
  VolumeBridge(FormatterVolume* volume, AppendFiles* files, UdfNamespace* ns)
      : v_(volume), files_(files), ns_(ns) {}

  UdfNamespace* Namespace() override { return ns_; }
  uint32_t SessionStart() override { return v_->session_start; }
  std::optional<uint32_t> ExtentBlock(const UDF_EXTENT& extent) override {
    return TranslateExtent(&v_->vat, extent);
  }
  bool WriteBridgeBlocks(uint32_t block, uint32_t count, const uint8_t* data) override {
    uint32_t at = 0;
    return Allocate(&v_->vat, count, &at, RESERVE_BRIDGE, true) && at == block &&
           v_->device->Write(block, count, data, kUsageBridge);
  }
  bool WriteAnchors(uint32_t block, uint32_t count, bool fixed) override {
    uint32_t at = 0;
    return Allocate(&v_->vat, count, &at, RESERVE_ANCHORS, true) && at == block &&
           WriteAVDPs(v_, block, fixed ? kUsageFixed : kUsageFiller, count);
  }
  bool SyncAppendAddress(uint32_t* next_writable) override {
    bool ok = !files_ || files_->SyncAppendAddress();
    *next_writable = v_->space.next_writable;
    return ok;
  }
  // Between the pieces the blocks go on from where the allocator stands; packets still in
  // memory stay there, so the block I/O layer keeps one stream open.
  bool StreamAppendAddress(uint32_t* next_writable) override {
    *next_writable = v_->space.next_writable;
    const BlockDevice* d = v_->block_device;
    return !d || d->waiting_reissue() == 0;
  }
  // The close's progress: the walk adds to both counts; written blocks add to the done count
  // only up to the share kept for the drive's close of the session.
  void AddProgress(uint32_t done, uint32_t total) override {
    v_->progress_total += total;
    v_->progress_done += done;
  }
  void AddWrittenBlocks(uint32_t blocks) override {
    const uint32_t kept = kReserveSessionCloseBlocks;
    const uint32_t total = v_->progress_total;
    const uint32_t done = v_->progress_done;
    uint32_t ceiling = total > kept ? total - kept : 0;
    if (done < ceiling) {
      v_->progress_done = std::min(done + blocks, ceiling);
    }
  }
  // Lets the threads waiting for the runtime lock run during a long walk. On the drive's worker
  // only: a volume without a block device is not served by the runtime.
  void Pause() override {
    if (v_->block_device) host::rt::Sleep(0);
  }
  void ReportException(uint32_t code) override { v_->space.Report(static_cast<int32_t>(code)); }
  DiagWindow TraceWindow() override { return v_->trace; }

 private:
  FormatterVolume* v_;
  AppendFiles* files_;
  UdfNamespace* ns_;
};

}  // namespace

bool WriteBridgeSession(FormatterVolume* volume, AppendFiles* files, UdfNamespace* ns) {
  if (!volume->device || !ns) return false;
  VolumeBridge bridge(volume, files, ns);
  return iso::WriteIsoBridge(&bridge) == 1;
}

}  // namespace udf::append
