/*
 * Simulates a recorder that answers SCSI commands from a map of 2048-byte blocks, and a transport
 * that offers it as a single device. Execute checks the claim and the transfer size, then hands
 * the command to Run, which tries the injected fault, the answer hook and the medium check before
 * it decodes the opcode. Writes, synchronise, close and blank move the shared state (nwa,
 * track_start, track, packet_open, complete), and the information commands report from that same
 * state. A caller must Open before it sends anything but INQUIRY, and must write exactly at nwa.
 */
#include "devices/driver/fake_mmc_drive_test_support.h"

#include <algorithm>

#include "platform/core/bytes.h"

namespace devices::testing {

using platform::GetBe16;
using platform::GetBe32;
using platform::PutBe16;
using platform::PutBe32;

FakeMmcDrive::FakeMmcDrive(uint16_t p, uint32_t cap) : profile(p), capacity(cap) {}

// Builds a CHECK CONDITION reply in fixed sense format. With info, byte 0 becomes 0xF0, whose top
// bit marks bytes 3 to 6 as a valid block address; without it the byte is 0x70.
TransportResult FakeMmcDrive::Check(uint8_t key, uint8_t asc, uint8_t ascq, std::optional<uint32_t> info) {
  TransportResult r;
  r.status = 0x214E;
  r.scsi_status = 2;
  r.sense[0] = info ? 0xF0 : 0x70;
  r.sense[2] = key;
  if (info) PutBe32(r.sense, 3, *info);
  r.sense[7] = 18;
  r.sense[12] = asc;
  r.sense[13] = ascq;
  return r;
}

TransportResult FakeMmcDrive::Run(const Cdb& c, std::span<uint8_t> data) {
  const uint8_t op = c.b[0];
  // A faulted command is logged here but returns before it reaches cdbs, so the two lists can
  // differ in length.
  log.push_back(op);
  if (fault) {
    if (auto f = fault(c)) {
      // A write that fails at a reported block has written the blocks before it.
      if ((op == 0x2A || op == 0xAA) && f->info && *f->info > nwa && *f->info - nwa <= c.data_len / 2048 &&
          GetBe32(c.b.data(), 2) == nwa) {
        // With nwa 100, eight blocks of data and a fault at 103, n is 3: blocks 100 to 102 are
        // stored and nwa becomes 103, where a retry has to start.
        const uint32_t lba = nwa, n = std::min<uint32_t>(*f->info - lba, c.data_len / 2048);
        for (uint32_t i = 0; i < n; ++i)
          blocks[lba + i] = std::vector<uint8_t>(data.begin() + i * 2048, data.begin() + (i + 1) * 2048);
        nwa += n;
        if (n) packet_open = true;
      }
      return Check(f->key, f->asc, f->ascq, f->info);
    }
  }
  // The cases below set only their nonzero fields and rely on this clearing.
  if (c.dir == DataDir::kIn) std::fill(data.begin(), data.end(), 0);
  cdbs.push_back(c);
  // Runs ahead of the medium check, so a hooked command can succeed with the tray empty.
  if (answer && answer(c, data)) return {};
  const bool erasable = profile == 0x0A;
  // START STOP UNIT (0x1B) has to be exempt, otherwise an ejected medium could not be loaded
  // again.
  auto need_medium = [&]() { return !present && op != 0x12 && op != 0x1B && op != 0x4A && op != 0x5A && op != 0x46; };
  if (need_medium()) return Check(2, 0x3A, 0);
  switch (op) {
    case 0x00: return {};
    case 0x12: {
      if (data.size() < 36) return {};
      data[0] = peripheral_type;
      data[1] = 0x80;
      data[2] = 2;
      std::fill(data.begin() + 8, data.begin() + 36, ' ');
      // Nothing is cut to length here, so the strings must fit their fields of 8, 16 and 4 bytes;
      // shorter ones keep the space padding.
      std::copy(vendor.begin(), vendor.end(), data.begin() + 8);
      std::copy(product.begin(), product.end(), data.begin() + 16);
      std::copy(revision.begin(), revision.end(), data.begin() + 32);
      return {};
    }
    case 0x1B:
      // Bit 1 asks for tray movement and bit 0 chooses the direction: 2 ejects, 3 loads, and 0 or
      // 1 leave the medium as it is.
      if ((c.b[4] & 3) == 2) present = false;
      if ((c.b[4] & 3) == 3) present = true;
      return {};
    case 0x1E: case 0xBB: return {};
    case 0x4A: {
      if (data.size() >= 4) { PutBe16(data.data(), 0, 2); data[2] = 0x80; }
      return {};
    }
    case 0x5A: {
      const uint8_t page = c.b[2] & 0x3F;
      std::vector<uint8_t> p;
      if (page == 0x2A) {
        p.assign(30, 0);
        p[0] = 0x2A; p[1] = 28; p[2] = 0x03; p[3] = writer ? 0x03 : 0x00;
        PutBe16(p.data(), 8, 0x1B90);
        PutBe16(p.data(), 14, 0x1B90);
        PutBe16(p.data(), 18, max_write_speed);
        PutBe16(p.data(), 20, current_write_speed);
      } else if (page == 0x05) {
        p.assign(52, 0);
        p[0] = 0x05; p[1] = 50;
        p[2] = write_type;
        // Packs the fields that MODE SELECT unpacks: multisession 0xC0 with fixed packets gives
        // 0xC0 | 0x20 | 5 = 0xE5.
        p[3] = static_cast<uint8_t>(multisession | (fixed ? 0x20 : 0) | 5);
        p[4] = 8;
      } else if (page == 0x08 || page == 0x01) {
        p.assign(12, 0);
        p[0] = page; p[1] = 10;
      } else {
        return Check(5, 0x24, 0);
      }
      std::vector<uint8_t> r(8 + p.size());
      // The length field does not count its own two bytes: page 5 makes a 60-byte reply and
      // reports 58. The copy below cuts the reply to the caller's buffer.
      PutBe16(r.data(), 0, static_cast<uint16_t>(r.size() - 2));
      std::copy(p.begin(), p.end(), r.begin() + 8);
      std::copy_n(r.begin(), std::min(r.size(), data.size()), data.begin());
      return {};
    }
    case 0x55: {
      // The page is looked for straight after the 8-byte header, so a parameter list with a block
      // descriptor is not recognised. Other pages are accepted without effect.
      if (data.size() >= 8 + 4 && (data[8] & 0x3F) == 0x05) {
        write_type = data[8 + 2] & 0x0F;
        multisession = data[8 + 3] & 0xC0;
        fixed = data[8 + 3] & 0x20;
      }
      return {};
    }
    case 0x46: {
      const uint16_t feature = GetBe16(c.b.data(), 2);
      PutBe32(data.data(), 0, 4);
      PutBe16(data.data(), 6, present ? profile : 0);
      if (feature == 0x0000) return {};
      return {};
    }
    case 0x51: {
      PutBe16(data.data(), 0, 32);
      const bool blank = nwa == 0 && !complete;
      // A rewritable disc with data on it and still open gives 0x10 | 1 | 0x04 = 0x15; a blank one
      // gives 0x10.
      data[2] = static_cast<uint8_t>((erasable ? 0x10 : 0) | (complete ? 2 : blank ? 0 : 1) | (blank ? 0 : 0x04));
      data[3] = 1;
      data[4] = 1;
      data[5] = first_track_in_session;
      data[6] = track;
      data[7] = 0x80;
      PutBe32(data.data(), 8, 0x1234);
      return {};
    }
    case 0x52: {
      const uint8_t t = c.b[5] == 0xFF ? track : c.b[5];
      if (t != track) {
        // An earlier, closed track: its extent ends where the current session began.
        PutBe16(data.data(), 0, 34);
        data[2] = t;
        PutBe32(data.data(), 8, 0);
        PutBe32(data.data(), 24, track_start);
        return {};
      }
      PutBe16(data.data(), 0, 34);
      data[2] = t;
      data[6] = static_cast<uint8_t>((write_type == 0 ? 0x20 : 0) | (fixed ? 0x10 : 0) | (nwa == track_start ? 0x40 : 0));
      // The next writable address is flagged valid only while the disc is open.
      data[7] = complete ? 0 : 1;
      PutBe32(data.data(), 8, track_start);
      PutBe32(data.data(), 12, nwa);
      PutBe32(data.data(), 16, complete ? 0 : capacity - nwa);
      PutBe32(data.data(), 24, complete ? nwa - track_start : capacity - track_start);
      return {};
    }
    case 0x25: {
      // On a blank disc nwa - 1 would wrap to 0xFFFFFFFF.
      if (nwa == 0) return Check(5, 0x24, 0);
      PutBe32(data.data(), 0, nwa - 1);
      PutBe32(data.data(), 4, 2048);
      return {};
    }
    case 0x28: {
      const uint32_t lba = GetBe32(c.b.data(), 2);
      const uint16_t n = GetBe16(c.b.data(), 7);
      for (uint32_t i = 0; i < n; ++i) {
        auto it = blocks.find(lba + i);
        // Link blocks and session gaps are absent from the map, so reading across them fails with
        // the first missing address as info. After 32 blocks at 0 and a synchronise, a read
        // reaching block 32 reports 32.
        if (it == blocks.end()) return Check(5, 0x64, 0, lba + i);
        std::copy(it->second.begin(), it->second.end(), data.begin() + i * 2048);
      }
      return {};
    }
    case 0x2A: case 0xAA: {
      const uint32_t lba = GetBe32(c.b.data(), 2);
      const uint32_t n = op == 0x2A ? GetBe16(c.b.data(), 7) : GetBe32(c.b.data(), 6);
      if (complete) return Check(7, 0x27, 0);
      // Writing is strictly sequential; after a synchronise the caller has to ask for the new nwa.
      if (lba != nwa) return Check(5, 0x21, 2);
      for (uint32_t i = 0; i < n; ++i)
        blocks[lba + i] = std::vector<uint8_t>(data.begin() + i * 2048, data.begin() + (i + 1) * 2048);
      nwa += n;
      if (n) packet_open = true;
      return {};
    }
    case 0x35:
      // Seven link blocks follow a packet: 32 written blocks leave nwa at 39. Clearing packet_open
      // keeps a second synchronise from adding more.
      if (packet_open) nwa += 7;
      packet_open = false;
      return {};
    case 0x5B: {
      const uint8_t fn = c.b[2] & 7;
      if (fn == 1) return {};
      // Closing a session ends an open packet first. From nwa 32 that gives 39, and the session
      // gap then starts track 2 at 6939.
      if (packet_open) { nwa += 7; packet_open = false; }
      if (multisession == 0x00) {
        complete = true;
      } else {
        ++track;
        first_track_in_session = track;
        nwa += 6900;
        track_start = nwa;
      }
      return {};
    }
    case 0xA1: {
      if (!erasable) return Check(5, 0x30, 5);
      const uint8_t type = c.b[1] & 7;
      if (type == 4) {
        const uint32_t a = GetBe32(c.b.data(), 2);
        // Blanking a tail drops the blocks from address a onwards and resumes writing there, while
        // track numbers and the track start stay.
        for (auto it = blocks.lower_bound(a); it != blocks.end();) it = blocks.erase(it);
        nwa = a;
      } else {
        blocks.clear();
        nwa = track_start = 0;
        track = first_track_in_session = 1;
        complete = false;
      }
      packet_open = false;
      return {};
    }
    case 0x43: {
      if ((c.b[2] & 0x0F) == 4) {
        if (atip_subtype < 0) return Check(5, 0x24, 0);
        PutBe16(data.data(), 0, 26);
        data[6] = static_cast<uint8_t>(0x40 | (atip_subtype << 3));
        data[8] = 97; data[9] = 26; data[10] = 66;   // lead-in start 97:26:66
        data[12] = 79; data[13] = 59; data[14] = 74; // last lead-out 79:59:74
        return {};
      }
      PutBe16(data.data(), 0, 10);
      data[2] = 1; data[3] = track;
      // Track 0xAA is the lead-out, which starts where the written area ends.
      PutBe32(data.data(), 8, c.b[6] == 0xAA ? nwa : track_start);
      return {};
    }
    case 0xAD: return Check(5, 0x30, 2);  // not a DVD
    case 0x23: {
      data[3] = 16;
      PutBe32(data.data(), 4, capacity);
      data[8] = 3;
      // The block length is a 24-bit field in bytes 9 to 11, so 0x08 in the middle byte means
      // 2048.
      data[10] = 0x08;
      PutBe32(data.data(), 12, capacity);  // a full format (type 0) of 2048-byte blocks
      data[18] = 0x08;
      return {};
    }
    case 0x04: return {};
    default:
      return Check(5, 0x20, 0);
  }
}

DevStatus FakeTransport::FirstDevice(DeviceIdentity* out) {
  enum_index = 0;
  return NextDevice(out);
}

DevStatus FakeTransport::NextDevice(DeviceIdentity* out) {
  // Only the first call after FirstDevice yields the drive; later ones report the end until the
  // walk is restarted.
  if (enum_index++ != 0) return 0x1C95;
  out->port = 0;
  out->path = 0;
  out->target = 3;
  out->lun = 0;
  out->peripheral_type = drive->peripheral_type;
  out->vendor = drive->vendor;
  out->product = drive->product;
  out->revision = drive->revision;
  // Agrees with bytes 1 and 2 of the INQUIRY reply: 0x80 for removable, 2 for the version.
  out->removable_and_version = 0x82;
  return 0;
}

DevStatus FakeTransport::Open(const std::string& vendor, const std::string& product, uint8_t target) {
  if (vendor != drive->vendor || product != drive->product || target != 3) return 0x4195;
  claimed = true;
  return 0;
}

TransportResult FakeTransport::Execute(const Cdb& c, std::span<uint8_t> data) {
  // Both refusals use the same status values as Nt4Transport::Send for an unclaimed drive and an
  // oversized transfer, and neither reaches the drive's log.
  if (!claimed && c.b[0] != 0x12) return {0x2115};
  if (data.size() > max_transfer) return {0x215D};
  return drive->Run(c, data);
}

}  // namespace devices::testing
