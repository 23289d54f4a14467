// The write side of a mounted volume over its extent I/O and writers.
#include "udf/rewrite/format_mount.h"

#include <memory>

#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "udf/rewrite/bgformat.h"
#include "udf/rewrite/entries.h"
#include "udf/rewrite/format.h"
#include "udf/rewrite/format_blockio.h"
#include "udf/rewrite/mount.h"
#include "udf/rewrite/sparing.h"
#include "udf/rewrite/writers.h"

namespace udf::rewrite {

namespace s1 = host::status1;
namespace opf = host::control::opf;

namespace {

constexpr uint32_t kBgFormatStart = 25600;  // formatted by the preparation of a full format

uint64_t StatusOf(RewriteVolume* v) {
  uint32_t status2 = 0;
  return v->drive && v->drive->GetStatus ? v->drive->GetStatus(v->drive, &status2) : 0;
}

VolumeWriters WritersOf(RewriteVolume* v) {
  VolumeWriters w;
  w.write_blocks = [v](uint32_t block, uint32_t count, const uint8_t* data, uint32_t kind) {
    if (!v->io || count == 0) return false;
    UDF_EXTENT extent;
    extent.block = block;
    extent.SetLength(count * v->space.block_size);
    extent.partition = kRefAbsolute;
    ExtentFrameList* list = v->io->OpenExtent(extent, true, kind, block, extent.Length());
    if (!list) return false;
    bool ok = list->ListWrite(0, extent.Length(), data);
    list->ListRelease();
    return ok;
  };
  w.write_vds = [v](const UDF_EXTENT& e, bool fast) { return WriteVDS(v, e, fast); };
  w.write_lvis = [v](const UDF_EXTENT& e, uint32_t type) { return WriteLVIS(v, e, type); };
  w.write_sbd = [v](const UDF_EXTENT& e) { return WriteSBD(v, e); };
  w.write_fsds = [v](const UDF_EXTENT& e) { return WriteFSDS(v, e); };
  w.write_avdp = [v](uint32_t block, uint32_t kind) { return WriteAVDP(v, block, kind); };
  w.notify_user = [v](uint32_t notice) {
    if (v->notify) v->notify(notice);
  };
  w.status1 = [v] { return StatusOf(v); };
  return w;
}

// The volume's pending write-side flags as the recovery code keeps them, and back.
RecoveryState RecoveryOf(RewriteVolume* v) {
  RecoveryState r;
  r.sparing_tables_dirty = v->sparing_tables_dirty;
  r.write_failed = v->io_state.write_failed;
  r.anchor_count = v->anchor_count;
  return r;
}
// Only what the work changed in its copy goes back to the volume. The work blocks at its writes,
// and other threads change the volume meanwhile: a write that fails raises the volume's flag on
// the writer thread, which stays raised, or the failed packet would stay parked with no pass
// ever coming for it; a file operation's pass spares a packet and marks the tables, or counts
// an anchor down, and neither may be undone by a copy taken before it.
void KeepRecovery(RewriteVolume* v, const RecoveryState& before, const RecoveryState& after) {
  if (after.sparing_tables_dirty != before.sparing_tables_dirty)
    v->sparing_tables_dirty = after.sparing_tables_dirty;
  v->io_state.write_failed = v->io_state.write_failed || after.write_failed;
  if (after.anchor_count != before.anchor_count) v->anchor_count = after.anchor_count;
}

// The extent I/O's parked packets as the recovery pass walks them.
class ParkedPackets : public FailedPackets {
 public:
  explicit ParkedPackets(ExtentIo* io) : io_(io), frames_(io->ParkedFrames()) {}
  bool NextFailed(FailedPacket* packet) override {
    if (next_ >= frames_.size()) return false;
    UdfFrame* f = frames_[next_++];
    *packet = {f, f->block, f->kinds, f->value};
    moved_to_ = 0;
    moved_ = false;
    return true;
  }
  void Move(const FailedPacket&, uint32_t block) override {
    moved_ = true;
    moved_to_ = block;
  }
  void Release(const FailedPacket& packet) override {
    auto* f = static_cast<UdfFrame*>(packet.frame);
    if (moved_) io_->RequeueParkedFrame(f, moved_to_);
    else io_->DropParkedFrame(f);
  }

 private:
  ExtentIo* io_;
  std::vector<UdfFrame*> frames_;
  size_t next_ = 0;
  bool moved_ = false;
  uint32_t moved_to_ = 0;
};

void RecoverWriteErrors(RewriteVolume* v) {
  if (!v->io) return;
  const RecoveryState before = RecoveryOf(v);
  RecoveryState r = before;
  // The pass takes the packets parked so far; one that fails from now on raises the flag again
  // for the next pass.
  v->io_state.write_failed = false;
  ParkedPackets packets(v->io);
  ProcessWriteErrors(v, &r, &packets, WritersOf(v));
  KeepRecovery(v, before, r);
}

}  // namespace

void InstallWriteSide(RewriteVolume* v) {
  v->process_write_errors = RecoverWriteErrors;
  v->space.add_non_allocatable = [v](uint32_t block, uint32_t count) {
    return AddNonAllocatableRange(v, block, count);
  };
  // Until the progress is first written by this volume, every run the background format has
  // not passed for good has it written first.
  auto progress = std::make_shared<BgFormatState>();
  progress->recorded_up_to = 0;
  v->space.run_taken = [v, progress](uint32_t block, uint32_t count) {
    if (v->io && v->io->IsWritable()) BeforeRunUsed(v, progress.get(), WritersOf(v), block, count);
  };
}

bool CloseSessionAtUnmount(RewriteVolume* v, host::DriveHandle drive, uint32_t) {
  uint8_t closing = 0;
  v->full_format = true;
  bool ok = CloseWritableSession(drive, &closing);
  v->full_format = false;
  return ok;
}

bool WriteSparingTablesOf(RewriteVolume* v) {
  // The tables are encoded as they are written, and the writes wait: the volume's mark goes
  // before them, so that a packet spared meanwhile marks the tables again; a failed write
  // marks them again too.
  v->sparing_tables_dirty = false;
  const RecoveryState before = RecoveryOf(v);
  RecoveryState r = before;
  bool ok = WriteSparingTables(v, &r, WritersOf(v));
  KeepRecovery(v, before, r);
  return ok;
}

bool BgFormatCloseVolume(RewriteVolume* v, bool close_disc) {
  if (!v->io) return false;
  BlockIoMedium medium(v->drive, v->io->table(), v->io->handle());
  const RecoveryState before = RecoveryOf(v);
  RecoveryState r = before;
  BgFormatState state;
  // Learning the last progress needs the layer's answers; the volume keeps its own object.
  FormatProgress* kept = v->space.format;
  bool ok = BgFormatClose(v, &state, &r, &medium, WritersOf(v), close_disc);
  v->space.format = kept;
  KeepRecovery(v, before, r);
  v->io->FlushFrames();
  return ok;
}

bool FormatForMount(RewriteVolume* v, host::DriveHandle drive, const char16_t* label,
                    uint32_t* flags, uint32_t data_length, const void* data) {
  bool newly = false;
  if (*flags & opf::OPF_FULL) {
    if (!PrepareMedia(drive, *flags) || v->abort_requested) return false;
    *flags &= ~uint32_t{opf::OPF_FULL};
    // A blank medium becomes readable only now.
    v->media_status = StatusOf(v);
    if (v->io) {
      v->io->Refresh(drive);
      v->space.writable = v->io->IsWritable();
    } else if (!OpenVolumeIo(v)) {
      return false;
    }
    newly = true;
  }
  if (!v->io) return false;
  uint32_t block_size = 0, packet = 0, capacity = 0, last = 0, start = 0, end = 0;
  v->io->GetGeometry(&block_size, &packet, &capacity, &last, &start, &end);
  uint64_t status1 = StatusOf(v);
  v->geometry.block_size = block_size;
  v->geometry.packet_blocks = packet;
  v->geometry.last_block = last;
  v->geometry.session_start = start;
  v->geometry.optical_ram = (status1 & s1::OPTICAL_RAM) != 0;
  v->space.media_blocks = last;
  BlockIoMedium medium(drive, v->io->table(), v->io->handle());
  if (newly) {
    v->space.formatted_up_to = (status1 & s1::BACKGROUNDFORMATTABLE) ? kBgFormatStart
                                                                       : kFullyFormatted;
  } else {
    v->io->table()->PrepareMedia(v->io->handle(), 1);
    v->tag_serial = 0;
    if (!SyncDefectsAtMount(v, &medium)) newly = true;
    if (!newly && v->tag_serial != 0) v->tag_serial = static_cast<uint16_t>(v->tag_serial + 1);
    else newly = true;
  }
  if (newly) v->tag_serial = 1;
  bool easy_write = (*flags & opf::OPF_EASYWRITE) != 0;
  if (easy_write && data && data_length)
    v->io->table()->WriteAltPartition(v->io->handle(), data_length, data);
  v->udf_revision = easy_write ? 0x0102 : (status1 & s1::OPTICAL_RAM) ? 0x0200 : 0x0150;
  // The new volume records only what these writers need, whatever the old one said.
  v->recorded_min_read = v->recorded_min_write = v->recorded_max_write = 0;
  v->recorded_access_type = 0;
  v->descriptor_version = 0;
  const uint64_t dvd_bg = s1::BG_FORMAT_OPEN | s1::OPTICAL_DVD | s1::OPTICAL_REWRITABLE;
  if ((status1 & dvd_bg) == dvd_bg && !(status1 & s1::OPTICAL_PLUSR))
    v->io->table()->SetWriteMark(v->io->handle(), 0, 0xFFFFFFFFu);
  v->io->SetPartitions(&v->space);
  FormatWriters w;
  w.volume = WritersOf(v);
  w.write_fe = [v](NodeId node) { return WriteFE(v, node); };
  w.flush = [v] { return FlushVolume(v); };
  FormatState state;
  state.verify_at_format = v->verify_at_format;
  const RecoveryState before = RecoveryOf(v);
  RecoveryState r = before;
  bool ok = FormatVolume(v, &medium, w, &state, &r, label);
  KeepRecovery(v, before, r);
  if (state.last_error) v->last_error = state.last_error;
  v->recording_time = state.recording_time;
  v->zone_bias = state.zone_bias;
  v->lvid_state = kLvidClose;
  return ok;
}

}  // namespace udf::rewrite
