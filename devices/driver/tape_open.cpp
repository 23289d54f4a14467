// The tape medium open: loading the cartridge, finding out what the drive and the medium
// support (the ATAPI drives with the capabilities and tape geometry pages, the SCSI drives with
// density codes and block descriptors), choosing the block size, compression, partition,
// position and capacity methods, and the caller's MEDIA_INFO; and the reopen.
#include <algorithm>

#include "devices/driver/driver.h"
#include "devices/driver/quirks.h"
#include "platform/core/bytes.h"

namespace devices {

using namespace edm;

namespace {

// Only the code part of a status is compared, so two statuses that differ elsewhere still match.
bool Is(DevStatus st, StatusCode c) { return CodeOf(st) == c; }
bool AnyOf(DevStatus st, std::initializer_list<StatusCode> codes) {
  return std::any_of(codes.begin(), codes.end(), [&](StatusCode c) { return Is(st, c); });
}

// Reads a three-byte big-endian number, the width of the block length in a block descriptor: 00 02
// 00 gives 512. The caller must make sure that `at + 2` lies inside the vector.
uint32_t Be24(const std::vector<uint8_t>& m, size_t at) {
  return (static_cast<uint32_t>(m[at]) << 16) | (m[at + 1] << 8) | m[at + 2];
}

// The capacity in MB of a formatted cartridge by the geometry page's format code.
uint32_t GeometryCapacityMb(uint8_t code, uint32_t tracks) {
  // The track count matters for code 15 alone, where 29 tracks or more mean 200 MB instead of 120.
  // A code not listed gives 0.
  switch (code) {
    case 15: return tracks >= 29 ? 200 : 120;
    case 22: return 255;
    case 44: return 500;
    case 64: return 15000;
    case 67: return 5300;
    default: return 0;
  }
}

}  // namespace

DevStatus Driver::TapeOpen(Request* q) {
  // The buffer must hold a whole MEDIA_INFO, because it is cleared in full and then filled field
  // by field.
  if (!q->data || q->data_len < kMediaInfoSize) return MakeStatus(0x07, 1, kBadRequest);
  const uint16_t options = q->view().options();
  std::fill_n(q->data, kMediaInfoSize, 0);
  MediaInfoView mi(q->data);
  DriverConfigView c(config_);
  const std::string vendor = c.make_name(), product = c.model_name();

  // 1. A new tape state.
  const bool probe = tape_.probe;
  // The state is rebuilt from scratch below, so a medium change noted before this open has to be
  // saved here, like the probe request, or MI_CHANGED would not be reported.
  const bool new_medium = tape_.new_medium || cmd_.media_changed;
  cmd_.media_changed = false;
  tape_ = TapeState{};
  tape_.probe = probe;
  tape_.new_medium = new_medium;
  tape_.translate = !(options & DISABLE_PBA_XLAT);
  tape_.variant = Exabyte8mmModel(vendor, product) != 0;
  cmd_.tape = {};
  cmd_.context().tape_read = false;
  // Passes the drive's waiting and positioning habits on to the command layer. It has to run after
  // the ATAPI or SCSI open, which settle `wait` and `geometry`.
  auto sync_layer = [&] {
    cmd_.tape.wait_after_motion = tape_.wait;
    cmd_.tape.read_position_when_ready = tape_.geometry;
    cmd_.context().tape_read = tape_.geometry;
  };

  // 2. Load.
  DevStatus load = 0;
  // The load is tried up to four times, the later tries with the first argument set. Success or a
  // status outside these three ends the loop at once; after four failures the last status stands.
  for (int attempt = 0; attempt < 4; ++attempt) {
    load = cmd_.LoadUnload(attempt > 0, true, false);
    if (!AnyOf(load, {kInvalidCommand, kNoMedia, kDriveError})) break;
  }
  // 3. The medium-ready check.
  DevStatus kept = 0;
  bool skip_pages = false;
  // With these four failures the ready check still runs. Other failures skip it and the log pages,
  // and step 5 then ends the open unless the status is kNewMedia.
  if (Failed(load) && !AnyOf(load, {kBadBlock, kSeekError, kInvalidMedia, kRemoveMedia})) {
    kept = load;
    skip_pages = true;
  } else {
    // Unreadable media do not end the open: the state is marked and the failure is handed back at
    // the very end.
    if (Is(load, kInvalidMedia)) tape_.readable = false;
    DevStatus ready = StartDrive(options);
    if (Is(ready, kInvalidMedia)) tape_.readable = false;
    if (Is(ready, kNewMedia) || cmd_.media_changed) tape_.new_medium = true;
    cmd_.media_changed = false;
    // A failure of the ready check outranks that of the load, being the later word on the medium;
    // if the check succeeds, a load failure is still kept.
    kept = Failed(ready) ? ready : load;
  }
  // 4. The log pages the drive has.
  if (!skip_pages) {
    // Drives with this quirk are taken to have the capacity page without being asked for their
    // page list.
    if (cmd_.quirk_any(0x400)) {
      tape_.capacity_method = TapeState::kCapacityPage;
    } else {
      std::vector<uint8_t> r;
      DevStatus st = cmd_.LogSense(0x00, &r);
      if (Is(st, kNoMedia)) st = cmd_.LogSense(0x00, &r);
      if (!Failed(st) && r.size() >= 4) {
        // Bytes 2 and 3 give the length of the page list that follows the four-byte header. A
        // length of 5 makes the end 9; the minimum stops the scan at the end of a shorter reply.
        const size_t end = std::min<size_t>(r.size(), 4u + platform::GetBe16(r.data(), 2));
        for (size_t i = 4; i < end; ++i) {
          if (r[i] == 0x2E) tape_.tape_alert = true;
          if (r[i] == 0x31) tape_.capacity_method = TapeState::kCapacityPage;
          if (r[i] == 0x34 && cmd_.quirk_any(0x800)) tape_.page34 = true;
        }
      } else if (Failed(st) && !Is(st, kInvalidCommand)) {
        return st;
      }
    }
  }
  // 5. A load failure that leaves nothing to work on ends the open.
  if (Failed(kept) && !AnyOf(kept, {kBadBlock, kSeekError, kInvalidMedia, kNewMedia})) return kept;

  // 6. The drive's speed.
  if (c.max_rate() != 0) {
    std::vector<uint8_t> h;
    DevStatus st = cmd_.ModeSense6(0x00, &h);
    if (Failed(st)) return st;
    // The speed goes into the low four bits of this byte. The upper four must survive, as they
    // hold the buffered mode and the write protection: 0x10 with speed code 3 becomes 0x13.
    h[2] = static_cast<uint8_t>((h[2] & 0xF0) | (TapeSpeedCode(vendor, product, c.max_rate()) & 0x0F));
    st = cmd_.ModeSelect6(h);
    if (Failed(st)) return st;
  }

  // 7. ATAPI drives report their capabilities; SCSI drives refuse the page.
  const bool safe = c.setting_flags() & CFG_SAFE;
  std::vector<uint8_t> caps;
  bool atapi = false;
  // In safe mode the page is not asked for, and the drive is opened the SCSI way.
  if (!safe) {
    DevStatus st = cmd_.ModeSense6(0x2A, &caps);
    if (!Failed(st)) atapi = true;
    else if (!Is(st, kInvalidCommand)) return st;
  }
  std::vector<uint8_t> header;
  DevStatus st = atapi ? TapeOpenAtapi(options, mi, caps) : TapeOpenScsi(options, mi, &header);
  if (Failed(st)) return st;
  sync_layer();

  // 8. The common tail.
  if (header.size() < 12) {
    st = cmd_.ModeSense6(0x00, &header);
    if (Failed(st)) return st;
  }
  uint16_t status = mi.status(), features = mi.features();
  // For a geometry drive the values TapeReadGeometry put into the caller's MEDIA_INFO are copied
  // into the tape state; for the others the geometry is zeroed and the capacity comes from the
  // density code.
  if (tape_.geometry) {
    tape_.geometry_capacity_mb = mi.capacity();
    tape_.sectors = mi.sectors();
    tape_.segments = mi.segments();
    tape_.tracks = mi.tracks();
    tape_.head_sectors = q->data[mi::kSectorsPerTrack];
    tape_.cylinders = q->data[mi::kCylinders];
    tape_.heads = q->data[mi::kHeads];
    if (features & MI_HW_ECC) status |= MI_HIDDEN_ECC;
    status |= MI_REWRITES;
  } else {
    tape_.sectors = tape_.segments = tape_.tracks = 0;
    tape_.head_sectors = tape_.cylinders = tape_.heads = 0;
    status |= 0x7B90;
    features |= MI_REL_SEEKS;
    mi.set_capacity(DensityCapacityMb(tape_.density, tape_.variant));
  }
  mi.set_block_size(tape_.block_size);
  if (header[2] & 0x80) status |= MI_WRITE_PROTECT;
  status |= MI_EFLAG_VALID;
  if (tape_.new_medium) status |= MI_CHANGED;
  if (tape_.capacity_method != TapeState::kNoCapacity) features |= MI_REMAINING_CAP;
  mi.set_status(status);
  mi.set_features(features);
  // The change has now been reported, so the next open reports one only if the medium changes
  // again.
  tape_.new_medium = false;
  tape_.written_kb = 0;
  tape_.async_closed = false;
  return Failed(kept) ? kept : 0;
}

DevStatus Driver::TapeOpenAtapi(uint16_t options, MediaInfoView& mi, const std::vector<uint8_t>& caps) {
  tape_.atapi = true;
  // The page follows the four-byte header and the block descriptors, whose length is in byte 3.
  // With one descriptor of 8 bytes it starts at 12, and the reply must have at least 30 bytes.
  const size_t at = 4 + caps[3];
  if (caps.size() < at + 18) return MakeStatus(0x2A, 1, kInvalidCommand);
  const uint8_t* p = caps.data() + at;
  uint16_t status = MI_FORMATTED;
  if (!(p[4] & 0x01)) status |= MI_WRITEABLE;
  if (p[5] & 0x08) status |= MI_FORMATTABLE;
  uint16_t features = static_cast<uint16_t>(mi.features() & ~(MI_HW_ECC | MI_QFA | MI_ABS_SEEKS | MI_REVERSE_SEEKS));
  if (p[4] & 0x20) features |= MI_REVERSE_SEEKS;
  if (p[5] & 0x20) features |= MI_QFA;
  if (p[6] & 0x40) features |= MI_HW_ECC;
  features |= MI_ABS_SEEKS;
  mi.set_status(status);
  mi.set_features(features);
  // The same bit decides two things: when it is clear, the transfer limit comes from the page and
  // the drive has to be waited for after motion. A limit of zero is replaced by 0xFFFF.
  if (!(p[6] & 0x10)) tape_.max_blocks = platform::GetBe16(p, 12);
  if (tape_.max_blocks == 0) tape_.max_blocks = 0xFFFF;
  tape_.wait = !(p[6] & 0x10);
  tape_.partition_mode = (features & MI_QFA) ? TapeState::kPartitionPage : TapeState::kNoPartitions;
  tape_.position_mode = TapeState::kReadPosition;
  tape_.block_size = caps[3] >= 8 ? Be24(caps, 4 + 5) : 0;
  if (caps[3] >= 8) tape_.density = caps[4];
  // With no descriptor, or one that gives length 0, the drive is set to 512-byte blocks. The open
  // fails if that cannot be done, so past this point the block size is not zero.
  if (tape_.block_size == 0) {
    std::vector<uint8_t> h;
    DevStatus st = cmd_.ModeSense6(0x00, &h);
    if (!Failed(st)) st = TapeChangeBlockSize(h, 512);
    if (Failed(st)) return st;
  }
  if (p[4] & 0x02) {
    tape_.geometry = true;
    // This overrides what the log page list suggested in step 4 of the open.
    tape_.capacity_method = TapeState::kNoCapacity;
    // The command layer is told now and not only when TapeOpen syncs it, because TapeReadGeometry
    // may already erase the tape and wait for it.
    cmd_.context().tape_read = true;
    cmd_.tape.read_position_when_ready = true;
    cmd_.tape.wait_after_motion = tape_.wait;
    DevStatus st = TapeReadGeometry(options, mi);
    if (Failed(st)) return st;
    // The page value is scaled down by the number of 512-byte units in a block: 64 with 1024-byte
    // blocks gives 32. The divisor is held at 1 or more for smaller blocks.
    tape_.limit = platform::GetBe16(p, 16) / std::max<uint32_t>(tape_.block_size / 512, 1);
    tape_.pending = 0;
  }
  if (p[6] & 0x80) return TapeCompression(options, mi);
  return 0;
}

DevStatus Driver::TapeOpenScsi(uint16_t, MediaInfoView& mi, std::vector<uint8_t>* header) {
  DriverConfigView c(config_);
  const std::string vendor = c.make_name(), product = c.model_name();
  const bool safe = c.setting_flags() & CFG_SAFE;
  const int exb8mm = Exabyte8mmModel(vendor, product);
  const int exb_half = ExabyteHalfInchModel(vendor, product);
  const bool exabyte = exb8mm != 0 || exb_half != 0;
  DevStatus st;
  // 1. First-generation SCSI drives are switched to the SCSI-2 command set.
  if ((c.drive_mode() & 7) == 1 && !safe) {
    st = cmd_.ExecCdb(cdb::ChangeDefinition(2), {});
    if (Failed(st)) return st;
    InquiryReply inquiry;
    st = cmd_.Inquiry(&inquiry);
    if (Failed(st)) return st;
  }
  // 2. Buffered mode.
  std::vector<uint8_t>& h = *header;
  // The reply lands in the caller's vector, and later block size changes are made in that same
  // buffer.
  st = cmd_.ModeSense6(0x00, &h);
  if (Failed(st)) return st;
  if (h.size() < 12) return MakeStatus(0x22, 1, kInvalidCommand);
  if ((h[2] & 0x70) == 0) {
    // A copy is changed so that `h` stays as the drive sent it. The result is ignored: a drive
    // that refuses buffered mode can still be opened.
    std::vector<uint8_t> buffered = h;
    buffered[2] |= 0x10;
    cmd_.ModeSelect6(buffered);
  }
  // 3. Density and block size.
  tape_.density = h[4];
  tape_.block_size = Be24(h, 4 + 5);
  const uint32_t preferred = LookupDensity(tape_.density, tape_.variant).block_size;
  // A medium seen before keeps its block size even if the density table prefers another; only a
  // new one is switched. A size of 0 is always replaced, by 512 if the table has no preference.
  if (tape_.block_size == 0 || (tape_.new_medium && preferred != 0 && preferred != tape_.block_size)) {
    st = TapeChangeBlockSize(h, preferred ? preferred : 512);
    if (Failed(st)) return st;
  }
  // 4. The block size probe: what the first block on the tape says.
  if (tape_.probe || (tape_.density == 0 && !exabyte) ||
      (vendor == "ARCHIVE" && tape_.density != 19 && tape_.density != 36)) {
    std::vector<uint8_t> scratch(1024, 0);
    uint32_t size = tape_.block_size;
    // Asks for one variable-length block of 512 bytes. The drive reports a mismatch with the real
    // length in the sense information.
    st = cmd_.ExecCdb(cdb::Read6(false, 512, 0), scratch);
    if (!Failed(st) || Is(st, kCtlrError) || Is(st, kWrongBlockSize)) {
      // The information field is the signed difference between requested and actual length. A
      // 1024-byte block gives -512, hence 512 + 512 = 1024; a 256-byte block gives 256, hence 256.
      // A clean read counts as 0 and yields 512.
      const int32_t info = cmd_.sense_info_valid() && Failed(st) ? static_cast<int32_t>(cmd_.sense_information()) : 0;
      if (512 - info > 0) size = static_cast<uint32_t>(512 - info);
    } else if (Is(st, kInvalidCommand) && size != 0) {
      std::vector<uint8_t> one(std::max<uint32_t>(size, 1024), 0);
      if (Is(cmd_.ExecCdb(cdb::Read6(true, 1, size), one), kWrongBlockSize)) size = size == 512 ? 1024 : 512;
    }
    std::fill(scratch.begin(), scratch.end(), 0);
    // The probe has moved the tape, so it is rewound. The header is then read afresh, because the
    // density is taken from it again and the new block size is written into its descriptor.
    st = cmd_.Rewind(false);
    if (Failed(st) && !Is(st, kBadBlock) && !Is(st, kSeekError)) return st;
    st = cmd_.ModeSense6(0x00, &h);
    if (Failed(st)) return st;
    tape_.density = h[4];
    st = TapeChangeBlockSize(h, size);
    if (Failed(st)) return st;
  }
  // 5. Reverse seeks.
  const DensityRecord density = LookupDensity(tape_.density, tape_.variant);
  uint16_t features = mi.features();
  // The table gives the first answer and the model rules after it override it, so their order
  // matters: Exabyte models lose reverse seeks, and Tandberg drives gain them at three densities.
  bool reverse = density.fixed & 1;
  if (exb8mm != 0 || exb_half == 2501) reverse = false;
  if (vendor == "TANDBERG" && (tape_.density == 17 || tape_.density == 21 || tape_.density == 34)) reverse = true;
  if (reverse) features |= MI_REVERSE_SEEKS;
  // 6. How positions are asked for.
  if (exb8mm == 8200) {
    // This model is never asked for its position, and so does not get MI_ABS_SEEKS below either.
    tape_.position_mode = TapeState::kNoPosition;
  } else {
    tape_.position_mode = TapeState::kReadPosition;
    uint32_t position = 0;
    uint8_t flags = 0;
    // The position itself is dropped; the call shows whether the drive can answer. Bad spots or
    // unreadable media do not count against it.
    st = TapeReadPosition(&position, &flags);
    if (Failed(st) && !AnyOf(st, {kBadBlock, kSeekError, kInvalidMedia})) return st;
  }
  // 7. Seeks and error correction.
  if (tape_.position_mode != TapeState::kNoPosition && tape_.density != 20) features |= MI_ABS_SEEKS;
  if (density.second_capability()) features |= MI_HW_ECC;
  // 8. How partitions are made.
  std::vector<uint8_t> m;
  // Without the partition page the drive is tried with the partition command. For a Viper the test
  // stops at the name, so the command is not sent.
  if (Failed(cmd_.ModeSense6(0x11, &m))) {
    tape_.partition_mode = TapeState::kPartitionCommand;
    if (IsViper(vendor, product) || Failed(cmd_.ExecCdb(cdb::TapePartition(2), {})))
      tape_.partition_mode = TapeState::kNoPartitions;
  } else {
    tape_.partition_mode = TapeState::kPartitionPage;
    // Here the page exists but is not relied on: this model and densities 23 to 28 are treated as
    // having no partitions.
    if (exb8mm == 8205 || (tape_.density >= 23 && tape_.density <= 28))
      tape_.partition_mode = TapeState::kNoPartitions;
  }
  if (tape_.partition_mode != TapeState::kNoPartitions) {
    features |= MI_QFA;
    st = TapeSelectPartition(0);
    if (Failed(st) && !AnyOf(st, {kBadBlock, kSeekError, kInvalidMedia, kInvalidCommand})) return st;
  }
  mi.set_features(features);
  // 9. Tandberg drives.
  if (vendor == "TANDBERG") {
    std::vector<uint8_t> t;
    // Offsets 13 and 16 suppose an 8-byte block descriptor, which puts the page at 12. Its length
    // byte must be 10 before the bit is touched, and a refused select is ignored.
    if (!Failed(cmd_.ModeSense6(0x20, &t)) && t.size() > 16 && t[13] == 10) {
      t[16] |= 0x01;
      cmd_.ModeSelect6(t);
    }
  }
  // 10. The tape capacity log page: four parameters of four bytes.
  if (tape_.capacity_method == TapeState::kCapacityPage) {
    std::vector<uint8_t> r;
    st = cmd_.LogSense(0x31, &r);
    if (Is(st, kInvalidCommand)) {
      tape_.capacity_method = TapeState::kNoCapacity;
    } else if (Failed(st)) {
      return st;
    } else {
      // Four header bytes and four parameters of 8 bytes make 36. Each parameter must carry its
      // number and a length of 4: for i = 2 it starts at 20, with code 3 and the length in byte
      // 23.
      bool sound = r.size() >= 36 && platform::GetBe16(r.data(), 2) >= 32;
      for (size_t i = 0; sound && i < 4; ++i) {
        const size_t at = 4 + 8 * i;
        sound = platform::GetBe16(r.data(), at) == i + 1 && r[at + 3] == 4;
      }
      if (!sound) tape_.capacity_method = TapeState::kNoCapacity;
    }
  }
  // 11. Sony drives tell the remaining capacity in their sense data.
  if (tape_.capacity_method == TapeState::kNoCapacity && !exabyte && vendor == "SONY") {
    tape_.capacity_method = TapeState::kCapacityInSense;
    uint32_t maximum = 0, remaining = 0;
    if (!Failed(TapeRemainingCapacity(&maximum, &remaining))) tape_.capacity_mb = maximum;
  }
  // The probe is a one-time request; cleared here, it is not repeated on the next open unless it
  // is set again. An open that fails earlier leaves it set.
  tape_.probe = false;
  return 0;
}

// Sets the drive's block length to `n` through the block descriptor of a MODE SENSE reply;
// a drive that refuses it is asked once more with the density code "default".
DevStatus Driver::TapeChangeBlockSize(std::vector<uint8_t>& h, uint32_t n) {
  // The length is written into an existing descriptor, so the reply must contain one of at least 8
  // bytes.
  if (h.size() < 12 || h[3] < 8) return MakeStatus(0x22, 1, kInvalidCommand);
  // The length has three bytes, the top one stored apart from the lower two: 1024 becomes 00 04 00
  // and 65536 becomes 01 00 00.
  h[4 + 5] = static_cast<uint8_t>(n >> 16);
  platform::PutBe16(h.data(), 4 + 6, static_cast<uint16_t>(n));
  DevStatus st = cmd_.ModeSelect6(h);
  if (Is(st, kInvalidCommand)) {
    // The default density stays in the caller's buffer, while `tape_.density` keeps its former
    // value.
    h[4] = 127;
    st = cmd_.ModeSelect6(h);
    if (Is(st, kInvalidCommand)) return 0x2253;
  }
  // The state follows only after the drive has accepted the length, so a failed change leaves the
  // old block size in force.
  if (!Failed(st)) tape_.block_size = n;
  return st;
}

// Brings the drive's compression in line with the configuration and the caller's options, then
// sets MI_HW_COMPRESS by what the drive reports, not by what was wanted.
DevStatus Driver::TapeCompression(uint16_t options, MediaInfoView& mi) {
  mi.set_features(static_cast<uint16_t>(mi.features() & ~MI_HW_COMPRESS));
  std::vector<uint8_t> m;
  DevStatus st = cmd_.ModeSense6(0x0F, &m);
  if (Failed(st)) return st;
  size_t at = 4 + m[3];
  if (m.size() < at + 8) return MakeStatus(0x0F, 1, kInvalidCommand);
  if (m[at + 2] & 0x40) {
    const uint8_t kind = m[at + 1];
    bool wanted = !(DriverConfigView(config_).setting_flags() & CFG_NO_COMPRESS) && !(options & DISABLE_COMPRESS);
    // For these values of the page's second byte compression stays off, whatever the configuration
    // and the caller allow.
    for (uint8_t never : {6, 8, 36, 37, 38, 48, 53})
      if (kind == never) wanted = false;
    if (kind == 49 || kind == 52 || kind == 64) tape_.position_page = true;
    // The page is written only if something differs: decompression is off, or compression is not
    // as wanted. With byte 2 at 0xC0 and compression unwanted, the byte becomes 0x40, keeping the
    // capability bit.
    if (!(m[at + 3] & 0x80) || wanted != ((m[at + 2] & 0x80) != 0)) {
      m[at + 3] |= 0x80;
      m[at + 2] = static_cast<uint8_t>((m[at + 2] & 0x7F) | (wanted ? 0x80 : 0));
      // A drive that names no algorithm gets one at these three densities; one already set is left
      // alone.
      if (platform::GetBe32(m.data(), at + 4) == 0 &&
          (tape_.density == 19 || tape_.density == 36 || tape_.density == 37))
        m[at + 7] = 0x20;
      st = cmd_.ModeSelect6(m);
      if (Failed(st)) return st;
      // The page is read back because the feature bit below must show the state the drive really
      // took. Its offset is worked out again from the new reply.
      st = cmd_.ModeSense6(0x0F, &m);
      if (Failed(st)) return st;
      at = 4 + m[3];
      if (m.size() < at + 3) return MakeStatus(0x0F, 1, kInvalidCommand);
    }
  }
  if (m[at + 2] & 0x80) mi.set_features(mi.features() | MI_HW_COMPRESS);
  return 0;
}

DevStatus Driver::TapeReadGeometry(uint16_t options, MediaInfoView& mi) {
  std::vector<uint8_t> m;
  DevStatus st;
  // The page address is computed on each use, since every `sense` refills the vector and may move
  // its storage. A pointer kept across a `sense` could dangle.
  auto page = [&]() -> uint8_t* { return m.data() + 4 + m[3]; };
  auto sense = [&]() {
    DevStatus s = cmd_.ModeSense6(0x2B, &m);
    if (!Failed(s) && m.size() < 4u + m[3] + 16) s = MakeStatus(0x2B, 1, kInvalidCommand);
    return s;
  };
  const bool other_format = options & (COMPATIBLE_MODE | PROPRIETARY_MODE);
  if (other_format) {
    // The cartridge is to be written in another format than the drive's own: select it, and
    // let the drive take the tape over.
    if (Failed(st = sense())) return st;
    page()[2] = 255;
    if (Failed(st = cmd_.ModeSelect6(m))) return st;
    if (!(options & PROPRIETARY_MODE)) {
      if (Failed(st = sense())) return st;
      // Without PROPRIETARY_MODE the format one below the drive's own is chosen: a reported 7
      // becomes 6, and 255 becomes 254. If the drive then reports 0, the choice goes back to 255.
      page()[2] = static_cast<uint8_t>(page()[2] == 255 ? 254 : page()[2] - 1);
      if (Failed(st = cmd_.ModeSelect6(m))) return st;
      if (Failed(st = sense())) return st;
      if (page()[2] == 0) {
        page()[2] = 255;
        if (Failed(st = cmd_.ModeSelect6(m))) return st;
      }
    }
    if (Failed(st = sense())) return st;
    // Clears bits 1 to 3 and sets bit 4, leaving the rest: 0xFF becomes 0xF1 and 0x0E becomes
    // 0x10.
    page()[15] = static_cast<uint8_t>((page()[15] & 0xF1) | 0x10);
    if (Failed(st = cmd_.ModeSelect6(m))) return st;
    // The erase destroys what is on the cartridge, which is why this branch needs an explicit
    // option. The geometry is read only after TapeWait has succeeded.
    st = cmd_.Erase(false, true);
    if (!Failed(st)) st = TapeWait();
    if (Failed(st)) return st;
  }
  if (Failed(st = sense())) return st;
  const uint8_t* p = page();
  // Zeros in the page are raised to 1: `sectors` is a divisor below, and the block count must not
  // be 0 when 1 is subtracted from it.
  const uint16_t sectors = p[5] ? p[5] : 1;
  const uint16_t segments = platform::GetBe16(p, 6) ? platform::GetBe16(p, 6) : 1;
  uint16_t tracks = p[9] ? p[9] : 1;
  // A track count set beforehand replaces the reported one, but only when another format was
  // selected.
  if (other_format && tape_tracks_ != 0) tracks = tape_tracks_;
  mi.set_sectors(sectors);
  mi.set_segments(segments);
  mi.set_tracks(static_cast<uint8_t>(tracks));
  mi.set_blocks(uint32_t{segments} * tracks);
  uint8_t* raw = mi.bytes();
  raw[mi::kSectorsPerTrack] = p[10] ? p[10] : 1;
  // The page holds the highest cylinder number, counted from 0, so the count is one more.
  // TapeSelectGeometry subtracts the 1 again.
  raw[mi::kCylinders] = static_cast<uint8_t>(p[11] + 1);
  uint16_t status = static_cast<uint16_t>(mi.status() & ~(MI_FORMATTED | MI_UNREADABLE));
  status |= p[2] ? MI_FORMATTED : MI_UNREADABLE;
  mi.set_status(status);
  uint16_t features = static_cast<uint16_t>(mi.features() & ~MI_MULTI_FORMAT);
  if (TapeProductIs("TD-A3220")) features |= MI_MULTI_FORMAT;
  mi.set_features(features);
  tape_.capacity_code = p[2];
  mi.set_capacity(GeometryCapacityMb(p[2], tracks));
  // The number of segments under one head. With 20 cylinders, 128 sectors per track and 32 sectors
  // per segment it is 80; 800 blocks then need 799 / 80 + 1 = 10 heads.
  const uint32_t per = uint32_t{raw[mi::kCylinders]} * raw[mi::kSectorsPerTrack] / sectors;
  if (per > 1) raw[mi::kHeads] = static_cast<uint8_t>((mi.blocks() - 1) / per + 1);
  if (sectors == 1) {
    std::vector<uint8_t> z;
    // Done only for drives with one sector per segment, which TapeSelectGeometry leaves alone. The
    // signature goes into bytes 14 to 17, hence the 18-byte minimum, and a failure does not affect
    // the open.
    if (!Failed(cmd_.ModeSense6(0x36, &z)) && z.size() >= 18) {
      std::copy_n("ZEPI", 4, z.begin() + 14);
      cmd_.ModeSelect6(z);
    }
  }
  return 0;
}

DevStatus Driver::TapeSelectGeometry(const uint8_t* info) {
  // Nothing is sent to drives without a geometry page or with one sector per segment; this counts
  // as success.
  if (!tape_.geometry || tape_.sectors == 1) return 0;
  MediaInfoView mi(const_cast<uint8_t*>(info));
  const uint8_t head_sectors = info[mi::kSectorsPerTrack], cylinders = info[mi::kCylinders];
  const uint8_t heads = info[mi::kHeads];
  // An unusable geometry is refused before the drive is touched. The extended status shows two of
  // the values: 20 cylinders and 128 sectors give 0x1480.
  if (mi.sectors() == 0 || mi.segments() == 0 || mi.tracks() == 0 || head_sectors == 0 || cylinders == 0) {
    cmd_.set_extended_status(static_cast<uint32_t>(cylinders) << 8 | head_sectors);
    return 0x3753;
  }
  std::vector<uint8_t> m;
  DevStatus st = cmd_.ModeSense6(0x2B, &m);
  if (Failed(st)) return st;
  const size_t at = 4 + m[3];
  if (m.size() < at + 16) return MakeStatus(0x2B, 1, kInvalidCommand);
  uint8_t* p = m.data() + at;
  p[8] = 0;
  p[5] = static_cast<uint8_t>(mi.sectors());
  platform::PutBe16(p, 6, mi.segments());
  p[9] = mi.tracks();
  p[10] = head_sectors;
  p[11] = static_cast<uint8_t>(cylinders - 1);
  p[12] = static_cast<uint8_t>(heads - 1);
  st = cmd_.ModeSelect6(m);
  if (Failed(st)) return st;
  // The tape state takes the new geometry only once the drive has accepted it.
  tape_.sectors = mi.sectors();
  tape_.segments = mi.segments();
  tape_.tracks = mi.tracks();
  tape_.head_sectors = head_sectors;
  tape_.cylinders = cylinders;
  tape_.heads = heads;
  return 0;
}

// Here the MEDIA_INFO is input and is not cleared: the caller's geometry, or its block size and
// compression option, is applied to the tape already open, without loading or probing it again.
DevStatus Driver::TapeReopen(Request* q) {
  if (!q->data || q->data_len < kMediaInfoSize) return MakeStatus(0x07, 1, kBadRequest);
  MediaInfoView mi(q->data);
  if (tape_.geometry) return TapeSelectGeometry(q->data);
  DevStatus st = 0;
  // The mode select is skipped when the size is unchanged.
  if (mi.block_size() != tape_.block_size) {
    std::vector<uint8_t> h;
    st = cmd_.ModeSense6(0x00, &h);
    if (!Failed(st)) st = TapeChangeBlockSize(h, mi.block_size());
    if (Failed(st)) return st;
  }
  // A drive without the compression page has nothing more to set.
  st = TapeCompression(q->view().options(), mi);
  return Is(st, kInvalidCommand) ? 0 : st;
}

}  // namespace devices
