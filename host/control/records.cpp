// Encoding and decoding of the control protocol's records at their byte offsets.
#include "host/control/records.h"

#include <algorithm>
#include <tuple>

#include "platform/core/bytes.h"

namespace host::control {

using platform::Get16;
using platform::Get32;
using platform::Get64;
using platform::Put16;
using platform::Put32;
using platform::Put64;

// The laid-out sizes of the records.
static_assert(DriveProgress::kSize == 8 * 4);
static_assert(OpStatus::kSize == 12 + 7 * 4);
// The status reference starts at byte 64, so 64 + 40 gives 104. If OpStatus grows, this fails to
// compile until the registration's size follows.
static_assert(CallbackRegistration::kSize == 64 + OpStatus::kSize);
// Six 8-byte counts fill bytes 0 to 47; the 16 bytes after them belong to no field and are sent as
// zero.
static_assert(MediaStats::kSize == 64);
static_assert(MediaMetrics::kSize == 13 * 4);

void DriveProgress::Encode(std::span<uint8_t, kSize> out) const {
  // The eight words cover the whole record, the last one at byte 28, so there is nothing to clear
  // first.
  for (size_t i = 0; i < words.size(); ++i) Put32(out.data(), 4 * i, words[i]);
}

DriveProgress DriveProgress::Decode(std::span<const uint8_t, kSize> in) {
  DriveProgress p;
  for (size_t i = 0; i < p.words.size(); ++i) p.words[i] = Get32(in.data(), 4 * i);
  return p;
}

void OpStatus::Encode(std::span<uint8_t, kSize> out) const {
  // Bytes 6 and 7 belong to no field, so the record is cleared first; otherwise they would carry
  // whatever the caller's buffer held.
  std::fill(out.begin(), out.end(), 0);
  // Signed fields travel as their 16-bit pattern: -1 is written as 0xFFFF, and the int16_t cast in
  // Decode turns it back into -1.
  Put16(out.data(), 0, static_cast<uint16_t>(state));
  Put16(out.data(), 2, static_cast<uint16_t>(result));
  Put16(out.data(), 4, static_cast<uint16_t>(abort_requested));
  Put32(out.data(), 8, elapsed_seconds);
  for (size_t i = 0; i < progress.size(); ++i) Put32(out.data(), 12 + 4 * i, progress[i]);
}

OpStatus OpStatus::Decode(std::span<const uint8_t, kSize> in) {
  OpStatus s;
  s.state = static_cast<int16_t>(Get16(in.data(), 0));
  s.result = static_cast<int16_t>(Get16(in.data(), 2));
  s.abort_requested = static_cast<int16_t>(Get16(in.data(), 4));
  s.elapsed_seconds = Get32(in.data(), 8);
  // progress[0] comes from byte 12 and progress[6] from byte 36, which ends exactly at byte 40.
  for (size_t i = 0; i < s.progress.size(); ++i) s.progress[i] = Get32(in.data(), 12 + 4 * i);
  return s;
}

void CallbackRegistration::Encode(std::span<uint8_t, kSize> out) const {
  // Clearing first keeps the gaps at zero: for the drive status layout these are bytes 48 to 63
  // and 84 to 103, for the operation layout bytes 36 to 63.
  std::fill(out.begin(), out.end(), 0);
  uint8_t* p = out.data();
  Put16(p, 0, static_cast<uint16_t>(drive));
  Put16(p, 2, delivery);
  Put16(p, 4, kind);
  Put16(p, 6, static_cast<uint16_t>(fired));
  Put32(p, 8, waiting_thread);
  Put32(p, 12, window);
  Put32(p, 16, message);
  Put32(p, 20, wparam);
  Put32(p, 24, callback);
  Put32(p, 28, user_data);
  // The kind picks how the bytes from 32 on are used. Any kind other than CALLBACK_OPSTATUS, the
  // default 0 included, takes the drive status layout.
  if (kind == CALLBACK_OPSTATUS) {
    Put32(p, 32, op_handle);
    // The nested record gets bytes 64 to 103, so its own clearing cannot touch the fields already
    // written before it.
    op_status_ref.Encode(std::span<uint8_t, OpStatus::kSize>(p + 64, OpStatus::kSize));
  } else {
    Put64(p, 32, status1_mask);
    Put32(p, 40, status2_mask);
    Put32(p, 44, status3_mask);
    Put64(p, 64, status1_ref);
    Put32(p, 72, status2_ref);
    Put32(p, 76, status3_ref);
    Put32(p, 80, media_instance_ref);
  }
}

// Fields of the kind not chosen keep their zero defaults. A record that had both kinds' fields set
// therefore does not compare equal after an Encode and Decode.
CallbackRegistration CallbackRegistration::Decode(std::span<const uint8_t, kSize> in) {
  CallbackRegistration r;
  const uint8_t* p = in.data();
  r.drive = static_cast<int16_t>(Get16(p, 0));
  r.delivery = Get16(p, 2);
  r.kind = Get16(p, 4);
  r.fired = static_cast<int16_t>(Get16(p, 6));
  r.waiting_thread = Get32(p, 8);
  r.window = Get32(p, 12);
  r.message = Get32(p, 16);
  r.wparam = Get32(p, 20);
  r.callback = Get32(p, 24);
  r.user_data = Get32(p, 28);
  if (r.kind == CALLBACK_OPSTATUS) {
    r.op_handle = Get32(p, 32);
    r.op_status_ref = OpStatus::Decode(std::span<const uint8_t, OpStatus::kSize>(p + 64, OpStatus::kSize));
  } else {
    r.status1_mask = Get64(p, 32);
    r.status2_mask = Get32(p, 40);
    r.status3_mask = Get32(p, 44);
    r.status1_ref = Get64(p, 64);
    r.status2_ref = Get32(p, 72);
    r.status3_ref = Get32(p, 76);
    r.media_instance_ref = Get32(p, 80);
  }
  return r;
}

void MediaStats::Encode(std::span<uint8_t, kSize> out) const {
  std::fill(out.begin(), out.end(), 0);
  // The order of this list is the byte layout: capacity at 0, remaining at 8, and so on to
  // directory at 40. Decode's list must keep the same order.
  const uint64_t v[] = {capacity, remaining, used, header, filler, directory};
  for (size_t i = 0; i < 6; ++i) Put64(out.data(), 8 * i, v[i]);
}

MediaStats MediaStats::Decode(std::span<const uint8_t, kSize> in) {
  MediaStats s;
  uint64_t* v[] = {&s.capacity, &s.remaining, &s.used, &s.header, &s.filler, &s.directory};
  for (size_t i = 0; i < 6; ++i) *v[i] = Get64(in.data(), 8 * i);
  return s;
}

namespace {
// One list of the words serves both directions: from a const object it yields pointers to const
// for Encode, from a local one writable pointers for Decode. Position gives the offset, so
// filler48, the thirteenth, lands at 4 * 12 = 48. The pointers refer into m and are valid only
// while it lives.
template <typename M>
auto MetricsWords(M& m) {
  return std::array{&m.block_size,       &m.frame_address_increment, &m.frame_blocks,
                    &m.track_frames,     &m.mfm_format_code,         &m.mfm_volume_table_address,
                    &m.mfm_media_id,     &m.tracks,                  &m.first_data_address,
                    &m.first_dir_address, &m.data_end_address,       &m.filler44,
                    &m.filler48};
}
}  // namespace

void MediaMetrics::Encode(std::span<uint8_t, kSize> out) const {
  auto w = MetricsWords(*this);
  // This counts the list itself, 13 * 4 = 52, so a word left out of MetricsWords stops the build.
  // It also means the loop fills the record without a prior clear.
  static_assert(std::tuple_size_v<decltype(w)> * 4 == kSize);
  for (size_t i = 0; i < w.size(); ++i) Put32(out.data(), 4 * i, *w[i]);
}

MediaMetrics MediaMetrics::Decode(std::span<const uint8_t, kSize> in) {
  MediaMetrics m;
  // The pointers lead into m, so the loop below fills the object that is returned.
  auto w = MetricsWords(m);
  for (size_t i = 0; i < w.size(); ++i) *w[i] = Get32(in.data(), 4 * i);
  return m;
}

}  // namespace host::control
