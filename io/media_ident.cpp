// Media identification and the defect bitmap.
#include "io/media_ident.h"

#include <algorithm>

#include "host/status_bits.h"

namespace io {

namespace s1 = host::status1;
using namespace edm;

// Turns the device's answers about an opened medium into Status1 bits and geometry, and keeps a
// bitmap of marked packets. IdentifyMedium starts from base bits, adds the bits for the medium
// kind and the drive, and decides formatting, write access and capacity only when the medium
// reports usable geometry. Later steps test bits that earlier ones put in the same word, so their
// order matters. DefectBitmap shares no state with this: Reset gives it packet size and capacity,
// and until then Mark does nothing.
Identification IdentifyMedium(const MEDIA_INFO& media, const DRIVE_INFO* drive_info,
                              const IdentifySettings& settings, const PositionQuery& query) {
  Identification id;
  uint64_t s = s1::ENABLED | s1::MEDIAPRESENT | s1::PHYSMOUNTED;
  uint16_t optical = media.optical();
  uint16_t status = media.status();
  uint16_t features = media.features();
  struct {
    uint16_t mi;
    uint64_t bit;
  } optical_bits[] = {{MI_DUAL_LAYER, s1::DUALLAYER}, {MI_CD, s1::OPTICAL_CD},
                      {MI_DDCD, s1::OPTICAL_DOUBLE_DENSITY}, {MI_DVD, s1::OPTICAL_DVD},
                      {MI_PLUS_R, s1::OPTICAL_PLUSR}, {MI_RAM, s1::OPTICAL_RAM},
                      {MI_REWRITABLE, s1::OPTICAL_REWRITABLE},
                      {MI_WRITE_ONCE, s1::OPTICAL_WRITEONCE}};
  for (auto& b : optical_bits) {
    if (optical & b.mi) s |= b.bit;
  }
  if (status & MI_HIDDEN_DEFECT) s |= s1::HARDWARE_DEFECT_MAPPING;
  if (!(status & MI_UNREADABLE)) s |= s1::PHYSREADABLE;
  if (drive_info != nullptr) {
    uint8_t valid = drive_info->raw[di::kValid];
    if (valid & DI_BG_FORMATTING) s |= s1::BG_FORMAT_OPEN;
    if (valid & DI_HIDDEN_DEFECTS) s |= s1::MOUNT_RAINER_DEVICE;
    if (valid & DI_NEEDS_LEADOUT) s |= s1::NEEDS_LEADOUT;
    if (valid & DI_DRTDM) {
      id.drtdm_capable = true;
      s |= s1::DRTDM_CAPABLE;
      if (settings.use_drtdm) {
        id.drtdm_on = true;
        s |= s1::DRTDM;
      }
    }
  }
  id.media_status = status;
  // Without geometry the sizes stay 0 and WRITEPROTECTED is not set, whatever the settings say.
  if (media.blocks() != 0 && !(features & MI_QFA) && media.block_size() != 0) {
    id.has_geometry = true;
    id.block_size = media.block_size();
    id.last_track = media.last_track();
    id.capacity = media.blocks();
    // A sector count of 0 becomes 1, so packet_blocks is non-zero whenever has_geometry is true.
    id.packet_blocks = media.sectors() ? media.sectors() : 1;
    if (status & MI_FORMATTED) {
      s |= s1::PHYSFORMATTED | s1::FIXEDCAPACITY | s1::IMPLIEDSEEKS;
      if (features & MI_SESSIONS) s |= s1::SESSIONS;
      if (status & MI_REWRITES) s |= s1::REWRITES;
      if (status & MI_WRITEABLE) {
        s |= s1::PHYSWRITABLE;
        if (status & MI_EOD) {
          s |= s1::HIGHDENSITY | s1::VOLATILEEOD | s1::SEEKEOD | s1::WRITEONCE;
          uint32_t start = 0, end = 0;
          bool have_start = query && query(SeekMode::SESS, 0xFFFFFFFF, &start);
          bool have_end = query && query(SeekMode::ESES, 0xFFFFFFFF, &end);
          // Both answers are needed; if one is missing, neither bit is set. Positions 0 and 3000
          // give SESSIONOPEN, 0 and 0 give BLANK, and 500 and 500 give neither.
          if (have_start && have_end) {
            if (start != end) s |= s1::SESSIONOPEN;
            if (start == 0 && end == 0) s |= s1::BLANK;
          }
        } else {
          s |= s1::LIMITEDWRITEPASSES | s1::LOWDENSITY | s1::SESSIONOPEN;
          // Raises small packets only: 16 becomes 32, while 64 stays 64.
          id.packet_blocks = std::max<uint32_t>(id.packet_blocks, 32);
          uint64_t dvd_bg = s1::BG_FORMAT_OPEN | s1::OPTICAL_DVD | s1::OPTICAL_REWRITABLE;
          if ((s & dvd_bg) == dvd_bg && !(s & s1::OPTICAL_PLUSR)) id.packet_pad_buffer = true;
        }
      } else {
        // Only the kept copy loses MI_EOD; the local status word is unchanged for the tests below.
        id.media_status = status & ~MI_EOD;
        uint32_t end = 0;
        if ((s & s1::SESSIONS) && query && query(SeekMode::ESES, 0xFFFFFFFF, &end)) {
          id.capacity = end;
        }
      }
    } else if (status & MI_FORMATTABLE) {
      s |= s1::BLANK;
    }
    if (status & MI_FORMATTABLE) s |= s1::LIMITEDWRITEPASSES | s1::DUALDENSITY | s1::PHYSFORMATTABLE;
    if ((status & MI_WRITE_PROTECT) || !settings.writes_enabled) s |= s1::WRITEPROTECTED;
  }
  id.status1 = s;
  return id;
}

void DefectBitmap::Reset(uint32_t packet_blocks, uint32_t capacity) {
  packet_blocks_ = packet_blocks;
  capacity_ = capacity;
  packets_ = packet_blocks ? capacity / packet_blocks : 0;
  // One word more than the whole ones, so a remainder fits: 100 packets take 100 / 32 + 1 = 4
  // words.
  bits_.assign(packets_ / 32 + 1, 0);
}

void DefectBitmap::Mark(uint32_t block) {
  if (packet_blocks_ == 0 || block >= capacity_) return;
  uint32_t packet = block / packet_blocks_;
  if (packet >= packets_) return;
  bits_[packet / 32] |= 1u << (packet % 32);
}

uint32_t DefectBitmap::Next(uint32_t block) const {
  if (packet_blocks_ == 0) return 0xFFFFFFFF;
  // The sum is made in 64 bits because rounding up a block near the 32-bit limit would otherwise
  // wrap to a low packet.
  uint64_t first = (uint64_t{block} + packet_blocks_ - 1) / packet_blocks_;
  for (uint64_t p = first; p < packets_; ++p) {
    if (bits_[p / 32] & (1u << (p % 32))) return static_cast<uint32_t>(p * packet_blocks_);
  }
  return packet_blocks_ * packets_;
}

}  // namespace io
