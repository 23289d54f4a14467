// Optical medium identification and open, and the medium-level requests (check media, check
// drive, close media, prevent, select partition) of write-once, CD-ROM and rewritable drives.
#include <algorithm>

#include "devices/driver/driver.h"
#include "devices/driver/quirks.h"

namespace devices {

using namespace edm;

namespace {

constexpr uint32_t kBlankDiscCapacity = 337500;

bool Is(DevStatus st, StatusCode c) { return CodeOf(st) == c; }

void PutCapacity(MediaInfoView& mi, uint32_t blocks, uint32_t block_size) {
  mi.set_blocks(blocks);
  mi.set_block_size(block_size);
  mi.set_capacity(static_cast<uint32_t>((static_cast<uint64_t>(blocks) * block_size) >> 20));
}

}  // namespace

// Starts the drive and waits for a medium: up to two attempts, the second first loading the
// medium unless the caller asked for no automatic start.
DevStatus Driver::StartDrive(uint16_t options) {
  DevStatus st = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !(options & NO_AUTO_START)) {
      DevStatus s = cmd_.StartStop(false, true, true);
      if (Failed(s) && !Is(s, kNoMedia) && !Is(s, kInvalidCommand)) {
        st = s;
        continue;
      }
    }
    st = cmd_.TestUnitReady();
    if (Is(st, kNotReady)) {
      cmd_.StartStop(false, true, false);
      st = cmd_.TestUnitReady();
    }
    if (Is(st, kNoMedia)) {
      st = cmd_.TestUnitReady();
      if (Is(st, kNoMedia)) {
        if (options & NO_AUTO_START) return 0x2894;
        continue;
      }
    }
    if (!Failed(st)) return 0;
  }
  return st;
}

DevStatus Driver::OpenMedia(Request* q) {
  if (!q->data || q->data_len < kMediaInfoSize) return MakeStatus(0x07, 1, kBadRequest);
  const uint16_t options = q->view().options();
  uint8_t* info = q->data;
  std::fill_n(info, kMediaInfoSize, 0);
  DriverConfigView c(config_);
  // Every open starts from the drive's class as QOPENDRIVE found it: the medium of a previous
  // open decides nothing about this one.
  class_ = open_class_;
  subclass_ = open_subclass_;
  const uint32_t keep_bg_first = ms_.bg_state_first;
  const bool lock = ms_.lock;
  ms_ = MediumState{};
  ms_.lock = lock;
  ms_.bg_state_first = keep_bg_first;
  ms_.remap.clear();

  DevStatus st = StartDrive(options);
  if (Failed(st)) return st;

  Capabilities caps;
  bool caps_refused = false;
  st = cmd_.Capabilities(&caps);
  if (Is(st, kInvalidCommand)) caps_refused = true;
  else if (Failed(st)) return st;
  if (!ms_.lock && CodeOf(cmd_.GetEventStatus(0x04)) == kRemoveMedia) ms_.lock = true;

  if (class_ == 7) {
    DvdStructure ds;
    if (Is(cmd_.ReadDvdStructure(&ds), kInvalidMedia)) class_ = 5;
    if (IsDvdRamDrive(c.make_name(), c.model_name())) ms_.flags |= mf::kDefectManaged;
  }
  // Every recorder of class 4 or 5 is probed for its medium's features: the drives that the
  // device table names as DVD writers would otherwise see DVD media as CDs.
  const bool probe = class_ == 5 || class_ == 4;
  if (probe) {
    if (caps_refused) {
      class_ = 5;
    } else if (caps.writes()) {
      st = FeatureProbe(caps);
      if (Failed(st)) return st;
    }
  }
  if (!(ms_.flags & (mf::kMrwTranslate | mf::kMrwCapable)) && class_ != 4) {
    // A Mount Rainier disc in a drive that does not translate addresses itself: the driver
    // translates, when the disc carries the defect table.
    MediumState saved = ms_;
    std::vector<uint8_t> scratch(kMediaInfoSize);
    if (!Failed(MountRainierOpen(scratch.data())) && !Failed(ReadRemapTable())) {
      ms_.flags |= mf::kMrwTranslate | mf::kMrwDvd * (ms_.is_dvd ? 1 : 0);
    } else {
      ms_ = saved;
    }
  }
  if (class_ == 4 && !(ms_.flags & mf::kMrwTranslate)) st = WriteOnceOpen(options, info);
  else if ((class_ == 7 || class_ == 0) && !(ms_.flags & mf::kMrwTranslate)) st = RewritableOpen(info);
  else if ((class_ == 5 || class_ == 7) && (ms_.flags & mf::kMrwTranslate)) st = MountRainierOpen(info);
  else st = CdromOpen(info);
  if (!Failed(st)) {
    if (ms_.bg_state_first == 0xFF) ms_.bg_state_first = ms_.bg_state;
    ms_.block_size = 2048;
    ms_.max_blocks = 0xFFFF;
    cmd_.set_block_size(2048);
  }
  return st;
}

DevStatus Driver::FeatureProbe(const Capabilities& caps) {
  if (caps.write_cdr || caps.write_cdrw) class_ = 4;
  if (class_ == 4 || caps.write_dvdram || caps.write_dvdr) {
    DiscInfo di;
    DevStatus st = cmd_.ReadDiscInformation(&di);
    if (!Failed(st)) {
      ms_.erasable = di.erasable;
    } else if (!Is(st, kBadBlock)) {
      if (Is(st, kInvalidMedia) || Is(st, kInvalidCommand)) {
        class_ = 7;
        ms_.flags |= mf::kDefectManaged;
      } else {
        return st;
      }
    }
  }
  subclass_ = 3;
  cmd_.context().subclass = 3;
  std::vector<uint8_t> keep;
  uint16_t profile = 0;
  auto feature = [&](uint16_t code, FeatureReply* out) -> DevStatus {
    DevStatus st = cmd_.GetConfiguration(code, out, &keep);
    if (Is(st, kInvalidCommand)) {
      *out = FeatureReply{};
      return 0;
    }
    if (!Failed(st)) profile = out->current_profile;
    return st;
  };
  FeatureReply f2f, f23, f1f, f20, f2a, f2b, f3b, f24, f28, f29, f31, f32;
  for (auto [code, out] : {std::pair{uint16_t(0x2F), &f2f}, {0x23, &f23}, {0x1F, &f1f}, {0x20, &f20},
                           {0x2A, &f2a}, {0x2B, &f2b}, {0x24, &f24}, {0x28, &f28}, {0x29, &f29},
                           {0x31, &f31}, {0x32, &f32}}) {
    DevStatus st = feature(code, out);
    if (Failed(st)) return st;
  }
  if (cmd_.quirk_any(quirk::kEstimateByNwa)) {
    DevStatus st = feature(0x3B, &f3b);
    if (Failed(st)) return st;
  }
  auto cur = [](const FeatureReply& f) { return f.present && f.current; };
  const bool dvdr = cur(f2f), formattable = cur(f23), dvd_read = cur(f1f);
  const bool plusrw = cur(f2a), plusr = cur(f2b), plusr_dl = cur(f3b);
  const bool ddcd = cur(f31) || cur(f32);
  const bool mrw_read = cur(f28);
  const bool mrw_write = mrw_read && !f28.descriptor.empty() && (f28.descriptor[0] & 0x05);
  ms_.flags |= ddcd ? 0x07 : mf::kProbed;
  if (mrw_write && (formattable || ms_.erasable) && (profile == 0x1A || profile == 0x0A || !caps.write_dvdr))
    ms_.flags |= mf::kMrwCapable;
  if (mrw_read || cur(f24)) ms_.flags |= mf::kDefectManaged;

  if ((dvdr || plusr || plusr_dl || profile == 0x11) && !formattable) {
    ms_.flags |= 0x89 | (plusr ? mf::kPlusR : 0) | (plusr_dl ? mf::kPlusR | mf::kPlusRDualLayer : 0);
    class_ = 4;
  } else if (plusrw || (profile == 0x1A && mrw_read)) {
    ms_.flags |= 0x50;
    class_ = 7;
  } else if (profile == 0x12 || profile == 0x13 || profile == 0x14 || (dvdr && formattable)) {
    ms_.flags |= mf::kRewritableDvd;
    class_ = 7;
    if (profile == 0x13) ms_.flags |= mf::kEcc;
    if (cur(f29)) ms_.flags |= mf::kDrtDm;
    if (profile == 0x12 || (cur(f20) && profile != 0x13)) ms_.flags |= mf::kDefectManaged;
  } else if (class_ == 4 && !ms_.erasable && !formattable) {
    DvdStructure ds;
    if (dvd_read || !Failed(cmd_.ReadDvdStructure(&ds))) class_ = 5;
  }
  if ((ms_.flags & 0x410) && ms_.bg_state == 0xFF) {
    DiscInfo di;
    if (!Failed(cmd_.ReadDiscInformation(&di))) ms_.bg_state = di.bg_format_status;
  }
  return 0;
}

// The layout of a medium in an MMC drive: the last session's track start and end, the next
// writable address, the capacity and the write type.
DevStatus Driver::ReadLayout() {
  DiscInfo di;
  DevStatus st = cmd_.ReadDiscInformation(&di);
  if (Is(st, kBadBlock)) st = cmd_.ReadDiscInformation(&di);
  if (Failed(st)) return st;
  ms_.erasable = di.erasable;
  ms_.disc_id_valid = di.disc_id_valid;
  ms_.disc_id = di.disc_id;
  ms_.bg_state = di.bg_format_status;
  const uint8_t last = di.last_track_last_session ? di.last_track_last_session : 1;
  TrackInfo ti;
  st = cmd_.ReadTrackInformation(last, &ti);
  if (Failed(st)) return st;
  ms_.last_track = last;
  // A random-writable disc (formatted fixed packets, Mount Rainier) has no next writable
  // address to report; it is open for writes anywhere in its track.
  const bool random_writable = di.disc_status == 3 || (ti.packet && ti.fixed_packet);
  ms_.closed = !ti.nwa_valid && !random_writable;
  ms_.track_start = ti.start;
  ms_.nwa = ti.nwa_valid ? ti.next_writable : ti.start + ti.size;
  ms_.track_end = ti.start + ti.size;
  if (random_writable) ms_.write_type = 0;
  else if (ms_.closed) ms_.write_type = 3;
  else if (ti.packet) ms_.write_type = ti.fixed_packet ? 0 : 1;
  else if (ti.blank) ms_.write_type = 1;
  else ms_.write_type = 2;
  if (ms_.write_type == 0) ms_.nwa = ti.nwa_valid ? ti.next_writable : ms_.nwa;
  uint32_t capacity = ms_.nwa + ti.free_blocks;
  if (ti.blank && last > di.first_track_last_session) {
    TrackInfo prev;
    if (!Failed(cmd_.ReadTrackInformation(last - 1, &prev))) ms_.track_start = prev.start;
  }
  ms_.prev_start = ms_.track_start;
  ms_.prev_end = ms_.track_end;
  if (!ms_.closed && last > 1) {
    TrackInfo prev;
    if (!Failed(cmd_.ReadTrackInformation(last - 1, &prev))) {
      ms_.prev_start = prev.start;
      ms_.prev_end = prev.start + prev.size;
    }
  }
  if (ms_.write_type == 0) {
    // Fixed packets: the whole track is the user area.
    capacity = ti.start + ti.size;
    ms_.capacity = capacity;
  } else if (!ms_.closed) {
    // The lead-out and its two run-out blocks; a sub-class 1 recorder counts only the latter.
    const uint32_t reserve = subclass_ == 1 ? 2 : 152;
    ms_.capacity = capacity > reserve ? capacity - reserve : 0;
  } else {
    ms_.capacity = ms_.track_end ? ms_.track_end : kBlankDiscCapacity;
  }
  return 0;
}

DevStatus Driver::WriteParameters(bool final_session, uint8_t write_type) {
  if (ms_.flags & mf::kPlusR) return 0;
  std::vector<uint8_t> m;
  DevStatus st = cmd_.ModeSense10(0x05, &m);
  if (Failed(st)) return st;
  if (m.size() < 8 + 14) return MakeStatus(0x4D, 1, kInvalidCommand);
  uint8_t* p = m.data() + 8;
  const bool dvd = ms_.is_dvd || (ms_.flags & mf::kEcc);
  const bool tao = write_type == 2;
  p[2] = static_cast<uint8_t>((p[2] & 0xE0) | (tao ? 1 : 0));
  if (!dvd) {
    p[3] = static_cast<uint8_t>((final_session ? 0x00 : 0xC0) | (write_type == 0 ? 0x20 : 0) | (tao ? 4 : 5));
  } else {
    p[3] = static_cast<uint8_t>((final_session ? 0x00 : 0xC0) | (p[3] & 0x3F));
  }
  const bool ddcd = (ms_.flags & 0x07) == 0x07;
  p[4] = (write_type == 0 || ddcd) ? 10 : 8;
  p[8] = (write_type == 0 || ddcd) ? 0x20 : 0;
  if (write_type == 0) platform::PutBe32(p, 10, dvd ? 16 : 32);
  st = cmd_.ModeSelect10(m);
  if (Failed(st)) return st;
  if (tao || subclass_ == 3) {
    std::vector<uint8_t> again;
    if (!Failed(cmd_.ModeSense10(0x05, &again)) && again.size() >= 8 + 3) {
      again[8 + 2] |= 0x40;  // buffer-underrun protection
      cmd_.ModeSelect10(again);
    }
  }
  return 0;
}

DevStatus Driver::WriteOnceOpen(uint16_t options, uint8_t* info) {
  ms_.ready = true;
  DevStatus st = cmd_.TestUnitReady();
  if (Is(st, kNoMedia) && !(options & NO_AUTO_START)) {
    for (int i = 0; i < 3 && Is(st, kNoMedia); ++i) st = cmd_.StartStop(false, true, true);
    if (!Failed(st)) st = cmd_.TestUnitReady();
  }
  if (subclass_ == 1 && Is(st, kDriveError) && cmd_.last_asc() == 0xD0) {
    // This recorder wants its own start command before it spins up.
    cmd_.ExecCdb(cdb::VendorPlain(0xEC), {});
    st = cmd_.StartStop(false, true, true);
  }
  if (subclass_ == 2 && Is(st, kInvalidCommand)) return 0x2854;
  if (Failed(st) && !Is(st, kBadBlock)) return st;
  vendor_start_ = true;
  if (subclass_ == 2) {
    VendorPageUpdate(0x08, [](std::vector<uint8_t>& m) {
      if (m.size() < 4 + 3) return false;
      m[4 + 2] |= 0x04;  // write cache
      return true;
    });
  } else if (subclass_ == 4) {
    VendorPageUpdate(0x21, [](std::vector<uint8_t>& m) {
      if (m.size() < 15) return false;
      m[14] = 0;
      return true;
    });
  }
  if (cmd_.quirk_any(quirk::kSpeedAndReadBlock0)) {
    cmd_.SetCdSpeed(0x161, 0x161);
    std::vector<uint8_t> block(2048);
    cmd_.Read(0, 1, false, block);
  }
  st = Failed(st) ? st : ReadLayout();
  if (Failed(st)) {
    if (!Is(st, kBadBlock) && !Is(st, kSeekError) && !Is(st, kBlankBlock) && !Is(st, kInvalidCommand))
      return st;
    // An unreadable layout: a closed disc that can be neither read nor written.
    ms_.last_track = 0;
    ms_.closed = true;
    ms_.capacity = kBlankDiscCapacity;
    ms_.nwa = kBlankDiscCapacity - 1;
    ms_.write_type = 3;
    ms_.write_permission = 1;
    ms_.ready = false;
  } else {
    std::vector<uint8_t> keep;
    FeatureReply f;
    if (!Failed(cmd_.GetConfiguration(0x0000, &f, &keep)) && f.current_profile == 0x0A) ms_.erasable = true;
    ms_.is_dvd = (ms_.flags & (mf::kEcc | mf::kDvdWriteOnce)) != 0;
    switch (ms_.write_type) {
      case 0: ms_.write_permission = 3; break;
      case 2: ms_.write_permission = 1; break;
      // A closed disc takes no more writes, but what it holds reads as before.
      case 3: ms_.write_permission = 2; break;
      default: ms_.write_permission = ms_.closed ? 1 : 3; break;
    }
    if (subclass_ == 3 && !(ms_.flags & mf::kDvdWriteOnce)) {
      DriverConfigView c(config_);
      const uint16_t rate = c.max_rate();
      Capabilities caps;
      st = cmd_.Capabilities(&caps);
      if (Failed(st) && !Is(st, kInvalidCommand)) return st;
      uint16_t speed = 0xFFFF;
      if (rate == 0x1000) speed = 0x161;
      else if (rate == 0x2000) speed = (caps.max_write_speed >> 8) < 8 ? 0x2C2 : 0x583;
      st = cmd_.SetCdSpeed(0xFFFF, speed);
      if (Failed(st) && !Is(st, kInvalidCommand)) return st;
    }
    if (subclass_ == 3 && (ms_.flags & mf::kEcc) && ms_.write_type == 2) ms_.capacity &= ~15u;
    if (subclass_ == 3 && ms_.erasable && !ms_.is_dvd) ChoosePacketMode(options);
    // The DVR-103 writes only the discs whose speed class it can tell, whatever it reports of
    // them; a DDCD is never tested.
    if (subclass_ == 3 && ((ms_.erasable && !ms_.is_dvd) || IsDvr103()) && !(ms_.flags & 0x01) &&
        !CdrwWritableAtSpeed())
      ms_.write_permission &= ~1;  // the drive cannot write this disc's speed class
  }
  MediaInfoView mi(info);
  uint32_t blocks = ms_.capacity;
  if (write_space_) {
    const uint32_t limit = (ms_.write_type != 0 ? ms_.nwa : 0) + write_space_ / 1024 * 512;
    blocks = std::min(blocks, limit);
  }
  PutCapacity(mi, blocks, 2048);
  if (ms_.write_type == 2) mi.set_tracks(1);
  // Fixed packets are 32 blocks; a disc written at its next writable address has no packet
  // grid, except the 16-block ECC units of recordable DVD.
  mi.set_sectors(ms_.write_type == 0 ? 32 : (ms_.flags & mf::kEcc) ? 16 : 0);
  uint16_t status = MI_EFLAG_VALID | MI_HIDDEN_ECC;
  if (cmd_.media_changed) status |= MI_CHANGED;
  if (ms_.write_permission & 2) status |= MI_FORMATTED;
  if (ms_.write_permission & 1) status |= MI_WRITEABLE;
  if (!ms_.ready) status |= MI_UNREADABLE;
  if (ms_.erasable) status |= MI_FORMATTABLE | (ms_.write_type == 0 ? MI_REWRITES : MI_OVERWRITE_ERASE);
  if (ms_.flags & mf::kDefectManaged) status |= MI_HIDDEN_DEFECT;
  if (ms_.write_type != 0) status |= MI_EOD;
  if (ms_.closed && ms_.bg_state != 2) status |= MI_CLOSED;
  mi.set_status(status);
  uint16_t features = MI_HW_ECC | MI_ABS_SEEKS | MI_REL_SEEKS;
  DriverConfigView c(config_);
  if (subclass_ == 3 && ms_.erasable && c.api_ver() >= 12) features |= MI_MULTI_FORMAT;
  if (ms_.write_type != 0) features |= MI_REVERSE_SEEKS;
  if (!cmd_.quirk_any(quirk::kNoSessions)) features |= MI_SESSIONS;
  if (ms_.disc_id_valid) features |= MI_MEDIA_ID_VALID;
  mi.set_features(features);
  mi.set_media_id(ms_.disc_id);
  mi.set_last_track(ms_.last_track);
  uint16_t optical = ms_.is_dvd ? MI_DVD : ((ms_.flags & 0x07) == 0x07 ? MI_DDCD : MI_CD);
  if (ms_.flags & mf::kPlusR) optical |= MI_PLUS_R;
  if (ms_.flags & mf::kPlusRDualLayer) optical |= MI_DUAL_LAYER;
  optical |= ms_.erasable ? MI_REWRITABLE : MI_WRITE_ONCE;
  mi.set_optical(optical);
  cmd_.media_changed = false;
  ms_.position = 0;
  ms_.max_blocks = 0xFFFF;
  return 0;
}

// The packet mode a rewritable CD is used in: the caller asks for the compatible layout (fixed
// packets, which other systems read and write as a random-writable disc) or the proprietary
// high-density one (variable packets appended at the next writable address). A track that holds
// no data yet takes the asked mode, its capacity counted in that mode's packets (32 data blocks
// in 39 with the link and run blocks). A track that already holds data keeps the mode it was
// written in, even when the caller allows a new format of the last track: a new format would
// erase what is on it, and QFORMAT is the request that does that; it formats in the asked mode.
// A formatted fixed-packet track cannot tell written from unwritten packets, so it always keeps
// its mode until QFORMAT.
void Driver::ChoosePacketMode(uint16_t options) {
  const uint16_t mode = options & (PROPRIETARY_MODE | COMPATIBLE_MODE);
  if (mode != PROPRIETARY_MODE && mode != COMPATIBLE_MODE) return;
  const uint8_t wanted = mode == COMPATIBLE_MODE ? 0 : 1;
  ms_.asked_write_type = static_cast<int8_t>(wanted);
  if (ms_.write_type != 1 || wanted == ms_.write_type || ms_.closed) return;
  if (ms_.nwa != ms_.track_start) return;  // the track holds data
  if (ms_.capacity <= ms_.track_start) return;
  ms_.capacity = ms_.track_start +
                 static_cast<uint32_t>(static_cast<uint64_t>(ms_.capacity - ms_.track_start) * 32 / 39);
  ms_.write_type = 0;
}

bool Driver::IsDvr103() {
  DriverConfigView c(config_);
  return c.model_name() == "DVD-RW  DVR-103";
}

// The speed class of a CD-RW against the drive: a high-speed disc needs a drive that writes
// faster than 0x2BF KB/s, an ultra-speed disc one that reaches 0x551 KB/s. The drive's own
// answer (feature 0x37, CD-RW media write support) wins when it gives one.
bool Driver::CdrwWritableAtSpeed() {
  std::vector<uint8_t> atip(28);
  const DevStatus read = cmd_.ExecCdb(cdb::ReadToc(4, 0), atip);
  // A DVR-103 that cannot read the disc's ATIP cannot write the disc either.
  if (Failed(read)) return !(IsDvr103() && Is(read, kInvalidMedia));
  if (!(atip[6] & 0x40)) return true;  // not a rewritable disc
  const uint8_t subtype = (atip[6] >> 3) & 7;
  Capabilities caps;
  cmd_.Capabilities(&caps);
  bool writable = true;
  if (subtype == 1) writable = caps.current_write_speed > 0x2BF;
  else if (subtype == 2 || subtype == 3)
    writable = caps.current_write_speed >= 0x551 || caps.max_write_speed >= 0x551 ||
               cmd_.quirk_any(quirk::kUltraSpeedWritable);
  std::vector<uint8_t> keep;
  FeatureReply f;
  // The vendor's own speed-class feature: a short or a long descriptor whose first byte holds a
  // bit per ATIP sub-type the drive writes, like the standard feature below.
  for (uint16_t length : {16, 32}) {
    std::vector<uint8_t> reply(length);
    if (Failed(cmd_.ExecCdb(cdb::GetConfiguration(0xFFDE, length), reply))) break;
    f = ParseFeature(reply, 0xFFDE);
    if (!f.present) break;
    if (reply.size() >= 12 && reply[11] + 12u > length && length == 16) continue;  // the long form
    if (f.descriptor.size() >= 1) writable = (f.descriptor[0] >> subtype) & 1;
    break;
  }
  if (!Failed(cmd_.GetConfiguration(0x37, &f, &keep)) && f.present && f.descriptor.size() >= 2)
    writable = (f.descriptor[1] >> subtype) & 1;
  return writable;
}

DevStatus Driver::RewritableOpen(uint8_t* info) {
  ms_.ready = true;
  ms_.is_dvd = true;
  {
    std::vector<uint8_t> m;
    if (!Failed(cmd_.ModeSense10(0x08, &m)) && m.size() >= 8 + 3) {
      m[8 + 2] |= 0x04;  // write cache
      cmd_.ModeSelect10(m);
    }
  }
  bool formatted = false, protect_allowed = true, packet_feature = false;
  uint16_t profile = 0;
  if (class_ != 0) {
    std::vector<uint8_t> keep;
    FeatureReply f;
    if (!Failed(cmd_.GetConfiguration(0x23, &f, &keep))) {
      profile = f.current_profile;
      formatted = !(f.present && !f.current);
    }
    if (!Failed(cmd_.GetConfiguration(0x2C, &f, &keep))) packet_feature = f.present;
    if (profile == 0x14) protect_allowed = false;
    if (profile == 0x13 || profile == 0x12 || profile == 0x1A) formatted = true;
  }
  FormatCapacity cur;
  DevStatus st = cmd_.ReadFormatCapacities(0, &cur);
  if (!Failed(st) && cur.found && cur.descriptor_type == 1) formatted = false;
  CapacityReply rc;
  st = cmd_.ReadCapacity(&rc);
  uint32_t capacity = 0;
  if (!Failed(st) && rc.last_lba != 0 && rc.last_lba != 0xFFFFFFFF && rc.last_lba != 0x7FFFFFFF) {
    // The SanDisk ImageMate reports the block count where the last address belongs.
    DriverConfigView id(config_);
    const bool count_reported = id.make_name() == "SanDisk" && id.model_name() == "ImageMate";
    capacity = count_reported ? rc.last_lba : rc.last_lba + 1;
  } else if (cur.found) {
    capacity = cur.blocks;
    if (!formatted && capacity) capacity -= 1;
  } else if (Is(st, kBadBlock)) {
    capacity = 0;
    formatted = false;
  }
  ms_.capacity = capacity;
  ms_.end_user_area = capacity;
  if (ms_.flags & 0x90) {
    DiscInfo di;
    if (!Failed(cmd_.ReadDiscInformation(&di))) ms_.bg_state = di.bg_format_status;
  }
  if (ms_.flags & mf::kEcc) {
    FormatCapacity full;
    if (!Failed(cmd_.ReadFormatCapacities(1, &full)) && full.found)
      ms_.bg_state = full.blocks == capacity ? 3 : 1;
  }
  if (ms_.flags & mf::kDrtDm) {
    std::vector<uint8_t> m;
    if (!Failed(cmd_.ModeSense10(0x01, &m)) && m.size() >= 8 + 8) {
      m[8 + 2] |= 0x04;
      m[8 + 7] |= 0x03;
      cmd_.ModeSelect10(m);
    }
  }
  bool protect = false;
  std::vector<uint8_t> hdr;
  if (!Failed(cmd_.ModeSense10(0x2A, &hdr)) && hdr.size() >= 4) protect = (hdr[3] & 0x80) && protect_allowed;
  ms_.write_type = 0;
  ms_.write_permission = protect ? 2 : 3;
  MediaInfoView mi(info);
  PutCapacity(mi, capacity, 2048);
  mi.set_tracks(1);
  mi.set_sectors(packet_feature ? 0x20 : profile == 0x14 ? 0x10 : 0x20);
  uint16_t status = MI_EFLAG_VALID | MI_HIDDEN_ECC | MI_FORMATTABLE;
  if (cmd_.media_changed) status |= MI_CHANGED;
  if (formatted) status |= MI_FORMATTED;
  if (!protect && formatted) status |= MI_WRITEABLE;
  if (protect) status |= MI_WRITE_PROTECT;
  if (ms_.flags & mf::kDefectManaged) status |= MI_HIDDEN_DEFECT;
  status |= MI_REWRITES;
  mi.set_status(status);
  DriverConfigView c(config_);
  uint16_t features = MI_HW_ECC | MI_ABS_SEEKS | MI_REL_SEEKS;
  if (c.api_ver() >= 12 && (ms_.flags & mf::kDvdPlusRw)) features |= MI_MULTI_FORMAT;
  mi.set_features(features);
  uint16_t optical = MI_DVD | MI_REWRITABLE;
  if (profile == 0x12) optical |= MI_RAM;
  if (profile == 0x1A) optical |= MI_PLUS_R;
  mi.set_optical(optical);
  cmd_.media_changed = false;
  ms_.nwa = capacity;
  ms_.position = 0;
  return 0;
}

DevStatus Driver::CdromOpen(uint8_t* info) {
  DevStatus st = cmd_.TestUnitReady();
  for (int i = 0; i < 2 && Is(st, kNoMedia); ++i) st = cmd_.TestUnitReady();
  if (Failed(st)) return st;
  DvdStructure ds;
  ms_.is_dvd = !Failed(cmd_.ReadDvdStructure(&ds));
  ms_.book_type = ds.book_type;
  CapacityReply rc;
  st = cmd_.ReadCapacity(&rc);
  uint32_t block_size = rc.block_length ? rc.block_length : 2048;
  uint32_t capacity = 0;
  if (!Failed(st) && rc.last_lba != 0 && rc.last_lba != 0x7FFFFFFF && rc.last_lba != 0xFFFFFFFF) {
    capacity = rc.last_lba + 1;
  } else {
    std::vector<uint8_t> toc(12);
    if (!Failed(cmd_.ExecCdb(cdb::ReadToc(0, 0xAA), toc))) capacity = platform::GetBe32(toc.data(), 8);
  }
  ms_.capacity = capacity;
  ms_.nwa = capacity;
  ms_.ready = true;
  ms_.closed = true;
  ms_.write_type = 3;
  MediaInfoView mi(info);
  PutCapacity(mi, capacity, block_size == 0 ? 2048 : block_size);
  uint16_t status = 0x2022 | (cmd_.media_changed ? MI_CHANGED : 0);
  mi.set_status(status);
  mi.set_features(0x221);
  uint16_t optical = MI_CD;
  if (ms_.is_dvd) {
    optical = MI_DVD;
    mi.set_sectors(0x10);
    switch (ds.book_type) {
      case 1: optical |= MI_RAM; break;
      case 2: optical |= MI_WRITE_ONCE; break;
      case 3: optical |= MI_REWRITABLE; break;
      case 9: optical |= MI_REWRITABLE | MI_PLUS_R; break;
      case 10: optical |= MI_WRITE_ONCE | MI_PLUS_R; break;
      default: break;
    }
  } else if (ms_.flags & mf::kMrwCapable) {
    optical |= MI_REWRITABLE;
  }
  mi.set_optical(optical);
  cmd_.media_changed = false;
  ms_.position = 0;
  return 0;
}

DevStatus Driver::MountRainierOpen(uint8_t* info) {
  DvdStructure ds;
  DevStatus st = cmd_.ReadDvdStructure(&ds);
  ms_.is_dvd = !Failed(st);
  if (class_ == 4) {
    st = ReadLayout();
    if (Failed(st)) return st;
    if (ms_.write_type != 0 && !ms_.is_dvd) return MakeStatus(0, 0, kInvalidMedia);
  } else {
    std::vector<uint8_t> scratch(kMediaInfoSize);
    st = CdromOpen(scratch.data());
    if (Failed(st)) return st;
    if (ms_.flags & mf::kDvdPlusRw) ms_.erasable = true;
  }
  uint32_t capacity = ms_.capacity;
  if (!ms_.is_dvd) {
    if (class_ != 4) capacity = ((capacity / 39) + 1) * 32;
    ms_.end_user_area = capacity;
    capacity = capacity > 0x820 ? capacity - 0x820 : 0;
    const uint32_t full = capacity / 0x1200;
    capacity -= std::min(capacity, full * 0x100);
    if (capacity % 0x1200 > 0x100) capacity -= std::min<uint32_t>(capacity, 0x100);
  } else {
    ms_.end_user_area = ds.capacity;
    capacity = ds.capacity > 0x1820 ? std::min<uint32_t>(ds.capacity - 0x1820, 0x21FD20) : 0;
  }
  ms_.capacity = capacity;
  MediaInfoView mi(info);
  std::fill_n(info, kMediaInfoSize, 0);
  PutCapacity(mi, capacity, 2048);
  mi.set_tracks(1);
  mi.set_sectors(0x20);
  mi.set_features(0x261);
  uint16_t status = 0x30A2 | (cmd_.media_changed ? MI_CHANGED : 0) | (ms_.erasable ? MI_FORMATTABLE : 0);
  mi.set_status(status);
  mi.set_optical(ms_.is_dvd ? MI_DVD | MI_REWRITABLE : MI_CD | MI_REWRITABLE);
  ms_.ready = true;
  return 0;
}

// Reads the Mount Rainier defect table into the remap list. Every count read from the disc is
// clamped to what its block holds.
DevStatus Driver::ReadRemapTable() {
  std::vector<uint8_t> block(2048);
  const uint32_t at = ms_.end_user_area >= 32 ? ms_.end_user_area - 32 : 0;
  DevStatus st = cmd_.Read(at, 1, false, block);
  if (Failed(st)) return st;
  if (block[0] != 'S' || block[1] != 'I' || block[2] != 'P') return 0x0453;
  const size_t max_entries = (block.size() - 0x38) / 3;
  const size_t n = std::min<size_t>(block[31], max_entries);
  std::vector<uint8_t> table(2048);
  for (size_t i = 0; i < n; ++i) {
    uint32_t base = (static_cast<uint32_t>(block[0x38 + 3 * i]) << 16) | (block[0x39 + 3 * i] << 8) |
                    block[0x3A + 3 * i];
    if (ms_.is_dvd) base = base >= 0x3000 ? (base - 0x3000) * 16 : 0;
    for (uint32_t off : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 11u}) {
      if (Failed(cmd_.Read(base + off, 1, false, table))) return 0;
      if (table[17] == 0xFF && table[18] == 0xFF && table[19] == 0xFF) continue;
      auto get24 = [&](size_t o) {
        return (static_cast<uint32_t>(table[o]) << 16) | (table[o + 1] << 8) | table[o + 2];
      };
      RemapRange range;
      range.start = get24(17);
      range.end = get24(21);
      // Entry count from the table's length fields, never more than the block holds.
      auto entries_of = [](uint16_t length) -> size_t { return length > 0x20 ? (length - 0x20u) / 6 : 0; };
      size_t count;
      if (platform::GetBe16(table.data(), 10)) count = entries_of(platform::GetBe16(table.data(), 10));
      else if (platform::GetBe16(table.data(), 12)) count = entries_of(platform::GetBe16(table.data(), 12));
      else count = platform::GetBe16(table.data(), 8);
      count = std::min<size_t>(count, (table.size() - 32) / 6);
      const uint32_t dvd_bias = ms_.is_dvd ? 0x30000 : 0;
      for (size_t e = 0; e < count; ++e) {
        const uint8_t* p = table.data() + 32 + 6 * e;
        RemapEntry entry;
        entry.replaced = (static_cast<uint32_t>(p[0] & 0x0F) << 16) | (p[1] << 8) | p[2];
        entry.replacement = (static_cast<uint32_t>(p[3] & 0x0F) << 16) | (p[4] << 8) | p[5];
        entry.replaced_flag = (p[0] >> 4) != 0;
        entry.replacement_flag = (p[3] >> 4) != 0;
        entry.replaced -= std::min(entry.replaced, dvd_bias);
        entry.replacement -= std::min(entry.replacement, dvd_bias);
        range.entries.push_back(entry);
      }
      range.start -= std::min(range.start, dvd_bias);
      range.end -= std::min(range.end, dvd_bias);
      ms_.remap.push_back(std::move(range));
    }
  }
  return 0;
}

DevStatus Driver::CheckMedia(Request* q) {
  auto v = q->view();
  DevStatus st;
  DriverConfigView c(config_);
  const std::string vendor = c.make_name();
  if (ms_.lock && (class_ == 4 || class_ == 5 || class_ == 7) && vendor == "TEAC" &&
      c.model_name().starts_with("CD-R")) {
    st = 0;
  } else if (ms_.lock && (class_ == 4 || class_ == 5 || class_ == 7)) {
    st = cmd_.GetEventStatus(0x10);
    // Recorders older than the event request have a command of their own for the question.
    if (Is(st, kInvalidCommand) && (vendor == "RICOH" || vendor == "YAMAHA"))
      st = cmd_.ExecCdb(cdb::VendorPlain(0xEF), {});
    if (Is(st, kInvalidCommand) || Is(st, kTimeout)) st = 0;
    else if (Is(st, kNewMedia)) st = cmd_.GetEventStatus(0x10);
  } else {
    st = cmd_.TestUnitReady();
    if (Is(st, kNoMedia)) st = cmd_.TestUnitReady();
    if (!Failed(st) && cmd_.media_changed) {
      cmd_.media_changed = false;
      st = 0x4356;
    }
  }
  if ((v.options() & ASYNC_CLOSEMEDIA) && q->data && q->data_len >= kCheckMediaAnswerSize) {
    std::vector<uint8_t> atip(28);
    std::fill_n(q->data, kCheckMediaAnswerSize, 0);
    if (!Failed(cmd_.ExecCdb(cdb::ReadToc(4, 0), atip))) {
      q->data[0] = static_cast<uint8_t>((atip[6] >> 3) & 7);
      // Minute, second and frame packed as 0x00MMSSFF.
      auto msf = [&](size_t at) {
        return (static_cast<uint32_t>(atip[at]) << 16) | (atip[at + 1] << 8) | atip[at + 2];
      };
      platform::Put32(q->data, 4, msf(8));
      platform::Put32(q->data, 8, msf(12));
    }
  }
  return st;
}

DevStatus Driver::CheckDrive(Request* q) {
  if (!q->data || q->data_len < kDriveInfoSize) return MakeStatus(0x07, 1, kBadRequest);
  std::fill_n(q->data, kDriveInfoSize, 0);
  uint8_t valid = 0;
  BatteryQuery(q->data, &valid);
  if (class_ != 5) {
    valid |= DI_WRITABLE;
  } else {
    Capabilities caps;
    if (!Failed(cmd_.Capabilities(&caps)) && caps.writes()) valid |= DI_WRITABLE;
  }
  if (subclass_ == 3) {
    if (ms_.bg_state == 1 || ms_.bg_state == 2) valid |= DI_BG_FORMATTING;
    if (ms_.flags & mf::kMrwCapable) {
      // A Mount Rainier medium whose drive does the defect management itself: the hidden
      // defects that let the programs offer the drive-managed format.
      FeatureReply f28;
      std::vector<uint8_t> keep;
      if (!Failed(cmd_.GetConfiguration(0x28, &f28, &keep)) && f28.present && f28.current)
        valid |= DI_HIDDEN_DEFECTS;
    }
    if ((ms_.flags & mf::kMrwCapable) && ms_.bg_state == 2 && (ms_.flags & mf::kDefectManaged))
      valid |= DI_NEEDS_LEADOUT;
    if (ms_.flags & mf::kDrtDm) valid |= DI_DRTDM;
  }
  q->data[0] = valid;
  return 0;
}

DevStatus Driver::CloseMedia(uint16_t options) {
  ms_.remap.clear();
  DevStatus st = 0;
  const bool eject = options & EJECT_MEDIA;
  if (((ms_.flags & mf::kBgFormatStarted) && eject) ||
      ((ms_.flags & 0x410) == 0x410 && !(ms_.bg_state == 2 && !eject)))
    BackgroundFormatStop(ms_.flags & mf::kDefectManaged);
  if (ms_.flags & mf::kDrtDm) {
    std::vector<uint8_t> m;
    if (!Failed(cmd_.ModeSense10(0x01, &m)) && m.size() >= 8 + 8) {
      m[8 + 2] &= ~0x04;
      m[8 + 7] &= ~0x03;
      cmd_.ModeSelect10(m);
    }
  }
  ms_.flags = 0;
  ms_.asked_write_type = -1;
  class_ = open_class_;
  subclass_ = open_subclass_;
  if (ms_.lock) {
    cmd_.PreventAllow(2);
    cmd_.PreventAllow(0);
    ms_.lock = false;
  }
  if (eject) {
    st = cmd_.StartStop(options & ASYNC_CLOSEMEDIA, false, true);
    if (Failed(st)) {
      cmd_.PreventAllow(0);
      st = cmd_.StartStop(options & ASYNC_CLOSEMEDIA, false, true);
    }
  } else if (subclass_ == 4) {
    st = cmd_.ExecCdb(cdb::VendorPlain(0xE4), {});
  }
  ms_.ready = false;
  write_prepared_ = false;
  return st;
}

DevStatus Driver::Prevent(uint32_t v) {
  DevStatus st = cmd_.PreventAllow(v ? 3 : 0);
  if (!Failed(st)) {
    ms_.lock = v != 0;
    if (v) cmd_.PreventAllow(1);
  }
  return st;
}

DevStatus Driver::SelectPartition(uint32_t v) {
  if (!(ms_.flags & mf::kMrwCapable)) return 0x251A;
  std::vector<uint8_t> m;
  DevStatus st = cmd_.ModeSense10(0x03, &m);
  if (Failed(st)) return st;
  if (m.size() < 12) return MakeStatus(0x4D, 1, kInvalidCommand);
  m[11] = v != 0 ? 1 : 0;
  return cmd_.ModeSelect10(m);
}

}  // namespace devices
