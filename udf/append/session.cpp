// Session and disc close of the append-only formatter (see session.h).
#include "udf/append/session.h"

#include "udf/append/bridge.h"
#include "udf/append/device.h"
#include "udf/append/entries.h"
#include "udf/append/layout.h"
#include "udf/append/writers.h"

namespace udf::append {

namespace {

BridgeWriter g_bridge = &WriteBridgeSession;

// Takes `count` blocks at the append point; false when they are not there.
bool Take(FormatterVolume* volume, uint32_t count, uint32_t* block) {
  return count == 0 || Allocate(&volume->vat, count, block, UNRESERVED, true);
}

// Blocks a new session needs before it holds the volume: the recognition sequence and the
// filler anchors up to its 256th block, the anchor there, the anchor run and the VAT.
constexpr uint32_t kSessionHeadBlocks = 513;

uint32_t Room(const FormatterVolume* volume) {
  const AppendSpace& s = volume->space;
  return s.capacity > s.next_writable ? s.capacity - s.next_writable : 0;
}

uint32_t VatCost(const FormatterVolume* volume) {
  return VatBlocks(&volume->vat).value_or(1) + 2 * volume->space.blocks_per_packet;
}

// A session closed at the drive is followed by the lead-out and the next session's lead-in:
// the next session must then have room for its head and the VAT, or it would be left empty
// and the medium would end in a session that holds no volume.
bool RoomForNextSession(const FormatterVolume* volume) {
  return Room(volume) >= kReserveSessionCloseBlocks + kSessionHeadBlocks + VatCost(volume) +
                             kReserveMarginBlocks;
}

bool CloseAtDrive(FormatterVolume* volume, bool final) {
  BlockDevice* d = volume->block_device;
  MediumClass c = ClassifyMedium(d->drive());
  if (!c.table || !c.writable || !c.append_only) return false;
  io::BlockIoHandle h = c.table->Open(d->drive());
  if (!h) return false;
  bool ok = c.table->CloseSession(h, final ? 1 : 0) != 0;
  c.table->Close(h);
  volume->progress_done += kReserveSessionCloseBlocks;
  return ok;
}

}  // namespace

void SetBridgeWriter(BridgeWriter writer) { g_bridge = writer; }
BridgeWriter CurrentBridgeWriter() { return g_bridge; }

bool CloseMustBeFinal(const FormatterVolume* volume) {
  return Room(volume) < kCloseFinalRoom;
}

bool CloseSession(FormatterVolume* volume, AppendFiles* files, UdfNamespace* ns, bool* final) {
  BlockDevice* d = volume->block_device;
  if (!d) return false;
  if (volume->vat.entry_count == 0) {
    volume->progress_done += kReserveSessionCloseBlocks;
    return PrepareMediumForWriting(d->drive());
  }
  if (volume->abort_requested) return false;
  if (!(volume->space.media_flags & kMediaWritable)) return false;
  // What the close writes must fit before anything is written: the anchor run and the VAT.
  files->SyncAppendAddress();
  if (Room(volume) < kReserveAnchorBlocks + VatCost(volume)) {
    volume->space.Report(kErrorMediaFull);
    return false;
  }
  // A disc whose room after this close could not hold another session that can itself be
  // closed is closed for good: a next session would hold no space for data.
  if (CloseMustBeFinal(volume)) *final = true;
  // Without a bridge writer the session ends with the anchor run and the VAT. The bridge takes
  // a session of its own, so the close of this one, the bridge and the anchor run and VAT after
  // it must fit too; where they do not, the session closes without it.
  bool bridge = volume->space.bridge_on_close && g_bridge != nullptr;
  const uint32_t bridge_cost = 2 * VatCost(volume) + kReserveSessionCloseBlocks +
                               kReserveBridgeBlocks + kReserveAnchorBlocks;
  if (bridge && Room(volume) < bridge_cost) bridge = false;
  volume->clean = 0;
  bool ok = WriteVat(volume, !bridge);
  ok = files->SyncAppendAddress() && ok && volume->clean == 1;
  if (ok && bridge) ok = CloseWithBridge(volume, files, ns);
  // The drive's session is closed with a next one only where that one can take its head.
  if (!*final && !RoomForNextSession(volume)) *final = true;
  return CloseAtDrive(volume, *final) && ok;
}

bool CloseWithBridge(FormatterVolume* volume, AppendFiles* files, UdfNamespace* ns) {
  BlockDevice* d = volume->block_device;
  uint32_t end = 0, next = 0;
  if (!PrepareMediumForWriting(d->drive()) || !d->QueryWritableRange(&end, &next)) return false;
  volume->clean = 0;
  files->AdoptAppendAddress(next);
  volume->recorded_end = volume->session_start = volume->space.next_writable;
  bool ok = g_bridge(volume, files, ns);
  // The session ends with the anchor run and the VAT also when the bridge failed part way:
  // without them the medium's last session holds no volume and nothing written before it
  // could be mounted.
  bool synced = files->SyncAppendAddress();
  bool vat = synced && WriteVat(volume, true);
  return files->SyncAppendAddress() && ok && vat;
}

bool PrepareNextSession(FormatterVolume* volume, AppendFiles* files) {
  BlockDevice* d = volume->block_device;
  if (!d) return false;
  // A drive that closed the disc for good (too little room for another session) leaves the
  // volume in the session just closed.
  MediumClass c = ClassifyMedium(d->drive());
  if (!c.writable || !c.append_only) return true;
  uint32_t end = 0, next = 0;
  if (!d->QueryWritableRange(&end, &next)) return false;
  files->AdoptAppendAddress(next);
  RecomputeReserves(&volume->vat, true, false, ReserveState{});
  // The head is written whatever the reservations of a later close leave: a session without
  // it holds no volume. It takes blocks from those reservations when it must.
  if (Room(volume) < kSessionHeadBlocks + VatCost(volume)) {
    volume->space.Report(kErrorMediaFull);
    return false;
  }
  const uint32_t s = volume->space.next_writable;
  uint32_t block = 0;
  bool ok = Take(volume, 32, &block) && block == s && Write9660(volume, s);
  ok = ok && files->SyncAppendAddress();
  // Filler anchors up to the session's 256th block, then the anchor there.
  uint32_t n = volume->space.next_writable;
  ok = ok && n < s + 256;
  ok = ok && Take(volume, s + 256 - n, &block) && WriteAVDPs(volume, n, kUsageFiller, s + 256 - n);
  ok = ok && Take(volume, 1, &block) && block == s + 256 &&
       WriteAVDPs(volume, s + 256, kUsageFixed, 1);
  ok = ok && files->SyncAppendAddress();
  volume->session_start = s;
  volume->clean = 0;
  ok = ok && WriteVat(volume, true);
  return files->SyncAppendAddress() && ok;
}

}  // namespace udf::append
