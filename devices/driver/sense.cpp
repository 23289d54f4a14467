// Sense decoding: the rows that look at the additional sense code come before the rows by key.
#include "devices/driver/sense.h"

#include "platform/core/bytes.h"

namespace devices {

// Fills the raw fields first, so the early returns below carry them too, then lets the first
// matching row set the status. Sense data of any length is accepted, since missing bytes read as
// zero.
SenseResult DecodeSense(std::span<const uint8_t> s, const SenseContext& ctx) {
  SenseResult r;
  auto at = [&](size_t i) -> uint8_t { return i < s.size() ? s[i] : 0; };
  r.info_valid = (at(0) & 0x80) != 0;
  // GetBe32 reads bytes 3 to 6 straight from the buffer, hence the check for seven bytes instead
  // of the `at` helper.
  r.information = s.size() >= 7 ? platform::GetBe32(s.data(), 3) : 0;
  const uint8_t b2 = at(2);
  const uint8_t key = b2 & 0x0F;
  const bool fm = b2 & 0x80, eom = b2 & 0x40, ili = b2 & 0x20;
  const uint8_t asc = at(12), ascq = at(13);
  r.key = key;
  r.asc = asc;
  r.ascq = ascq;
  r.extended = ctx.drive_mode_version == 1 ? static_cast<uint16_t>(at(8) << 8 | at(9))
                                           : static_cast<uint16_t>(asc << 8 | ascq);
  auto S = [](uint16_t v) { return static_cast<DevStatus>(v); };

  // Codes that decide the result whatever the key says. An incompatible-medium code yields to
  // the write-protect answers: a protected medium must report WRITE_PROTECT, not INVALID_MEDIA.
  const bool protect_row = key == 7 || (key == 5 && asc == 0x30 && ascq == 0xF8);
  // Key 5 with 30/F8 is let through here and ends as 0x2359; key 7 ends as 0x2319.
  if (asc == 0x30 && !protect_row) { r.status = S(0x2353); return r; }
  if (asc == 0x3A) { r.status = S(0x2314); r.media_changed = true; return r; }
  if (asc == 0x5A && ascq == 1) {
    r.status = S(ctx.peripheral_type == 1 ? 0x23D4 : 0x2397);
    return r;
  }
  // Must precede the switch: key 3 turns any other 0x3B into 0x2347.
  if (asc == 0x3B && ascq == 0x0F && ctx.subclass == 3) { r.status = S(0x2345); return r; }
  if (ctx.subclass == 4) {
    switch (asc) {
      // For this subclass 0x28 is answered before key 6 is looked at, so media_changed stays
      // false. Codes not listed go on to the rows by key.
      case 0x28: r.status = S(0x23D0); return r;
      case 0x93: r.status = S(0x2394); return r;
      case 0x94: r.status = S(0x23A0); return r;
      case 0xAA: r.status = S(0x2345); return r;
      case 0xB5: r.status = S(0x23C4); return r;
      case 0xB6: r.status = S(0x2360); return r;
      case 0xBA: r.status = S(0x2345); return r;
      case 0xC6: r.status = S(0x2385); return r;
      case 0xC7: r.status = S(0x23C5); return r;
      default: break;
    }
  }

  switch (key) {
    case 0x0:
      // The flags rank filemark, end of medium, then ili, when more than one is set; 00/04 beats
      // them all and counts as success.
      if (asc == 0 && ascq == 4) r.status = 0;
      else if (fm) r.status = S(0x2306);
      else if (eom) r.status = S(0x2362);
      else if (ili) r.status = S(0x2329);
      else r.status = S(0x230E);
      break;
    case 0x1:
      if (eom) r.status = S(0x23A2);
      else if (fm) r.status = S(0x2346);
      else if (asc == 0x18) r.status = S(0x2303);
      else r.status = 0;
      break;
    case 0x2:
      if (asc == 0x04 && (ascq == 1 || ascq == 4 || ascq == 8)) r.status = S(0x23D0);
      else if (asc == 0x04 && ascq == 3) r.status = S(0x2354);
      else if (asc == 0x04) r.status = S(0x2310);
      else if (asc == 0x06) r.status = S(0x2344);
      else if (asc == 0x53 && ascq == 2) r.status = S(0x2357);
      else if (asc == 0x5A) r.status = 0;
      else r.status = S(0x2350);
      break;
    case 0x3:
      if (asc == 0x3B) r.status = S(0x2347);
      else if (eom) r.status = S(0x2344);
      else if (asc == 0x0C) r.status = S(ctx.subclass == 3 && (ascq == 7 || ascq == 9) ? 0x23C5 : 0x23C3);
      else if (asc == 0x11 && ascq == 2 && ctx.tape_read) r.status = S(0x2345);
      else if (asc == 0x14 && ctx.drive_class == 1 && !ctx.tape_read) r.status = S(0x2304);
      else if (asc == 0x15) r.status = S(ascq == 2 ? 0x2352 : 0x23C3);
      else if (asc == 0x98) r.status = S(ctx.subclass == 3 && ascq == 3 ? 0x2385 : 0x23C3);
      else if (asc == 0x80 && ctx.tape_format_code == 0x17) r.status = S(0x2393);
      else r.status = S(0x2343);
      break;
    case 0x4:
      if (asc == 0x15) r.status = S(0x2387);
      else if (eom) r.status = S(0x2366);
      else if (asc == 0x0C && ctx.subclass == 3) r.status = S(0x2383);
      else if (asc == 0x09) r.status = S(0x23C7);
      else r.status = S(0x2312);
      break;
    case 0x5:
      if (asc == 0x72) r.status = S(0x2309);
      else if (asc == 0x27 || (asc == 0x30 && ascq == 0xF8)) r.status = S(0x2359);
      else r.status = S(0x2320);
      break;
    case 0x6:
      if (asc == 0x2E) r.status = S(0x23D0);
      else if (asc == 0x53 && ascq == 0x80) r.status = S(0x2317);
      else { r.status = S(0x2394); r.media_changed = true; }
      break;
    case 0x7: r.status = S(0x2319); break;
    case 0x8: r.status = S(0x2384); break;
    case 0xB:
      if (asc == 0xAD && ctx.subclass == 1) r.status = S(0x2385);
      else if (asc == 0x10 && ascq == 2) r.status = S(0x2305);
      else r.status = S(0x238E);
      break;
    case 0xD:
      r.status = S(asc == 0xAA && ctx.subclass == 1 ? 0x23C5 : 0x23A6);
      break;
    case 0xE: r.status = S(0x2383); break;
    // Keys 9, A, C and F end here.
    default: r.status = S(0x234E); break;
  }
  return r;
}

}  // namespace devices
