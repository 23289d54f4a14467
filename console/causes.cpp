// The causes of failed drive commands, from the drive's status words.
#include "console/causes.h"

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "udf/rewrite/limits.h"

namespace console {

namespace s1 = host::status1;
namespace s2 = host::status2;
using host::control::opf::OPF_FULL;

// The fields stay at their defaults when the status can't be read, and the cause functions test
// read first and then give no cause.
DriveSnapshot Snapshot(char drive) {
  DriveSnapshot s;
  s.drive = drive;
  uint32_t instance = 0;
  s.read = api::VynGetDriveStatus2(drive, &s.status1, &s.status2, &s.status3, &instance) != 0;
  if (!s.read) return s;
  host::control::MediaMetrics m;
  // The metrics are asked for with the instance the status call just gave, so a medium swapped in
  // between can't lend its size to this snapshot. When they can't be had, blocks stays 0 and the
  // size check in FormatFailureCause is skipped.
  if ((s.status1 & s1::PHYSMOUNTED) && api::VynGetMediaMetrics(drive, instance, &m))
    s.blocks = m.data_end_address;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    uint32_t status2 = 0;
    // The drive itself is passed over, so its own mounted volume isn't blamed for its failure.
    if (letter == drive || !api::VynGetDriveStatus2(letter, nullptr, &status2, nullptr, nullptr)) continue;
    if (!(status2 & s2::ATTACHED)) continue;
    if (!s.mounted_elsewhere.empty()) s.mounted_elsewhere += ", ";
    s.mounted_elsewhere += std::string(1, letter) + ":";
  }
  return s;
}

namespace {

// True when at least one of the bits is set, so a condition that needs several bits at once takes
// one call for each.
bool Has(uint64_t word, uint64_t bits) { return (word & bits) != 0; }

constexpr const char* kNoDisc = "there is no disc in the drive (quillon-machine insert puts one in)";

}  // namespace

// The first matching cause wins, from the drive through the disc to the volume. FormatFailureCause
// and OperationFailureCause both rely on it.
std::string ReadOnlyCause(const DriveSnapshot& b) {
  const uint64_t w = b.status1;
  if (!b.read || !Has(w, s1::MEDIAPRESENT)) return {};
  if (!Has(w, s1::WRITABLE_DRIVE)) return "the drive does not write discs: it reports no recording";
  if (Has(w, s1::WRITEPROTECTED)) return "the disc is write-protected";
  // PHYSWRITABLE counts only together with PHYSMOUNTED; otherwise a write-once disc that isn't
  // physically mounted would be called finalized.
  if (Has(w, s1::OPTICAL_WRITEONCE) && Has(w, s1::PHYSMOUNTED) && !Has(w, s1::PHYSWRITABLE))
    return "the disc is finalized: nothing more can be written on it";
  if (Has(w, s1::PHYSMOUNTED) && !Has(w, s1::PHYSWRITABLE) &&
      !Has(w, s1::OPTICAL_WRITEONCE | s1::OPTICAL_REWRITABLE | s1::OPTICAL_RAM))
    return "the disc is a read-only (pressed) disc";
  if (Has(b.status2, s2::READONLY)) return "the volume on the disc is mounted read-only";
  return {};
}

std::string FormatFailureCause(const DriveSnapshot& b, uint16_t op_flags, int result) {
  using host::control::OPR_ABORTED;
  const uint64_t w = b.status1;
  if (!b.read || result <= 0 || result == OPR_ABORTED) return {};
  if (!Has(w, s1::MEDIAPRESENT)) return kNoDisc;
  // Tested before the disc's own state, so another mounted volume is named even when this disc is
  // read-only too.
  if (!b.mounted_elsewhere.empty())
    return "drive " + b.mounted_elsewhere + " carries a mounted volume and one drive at a time does: " +
           "UNMOUNT it first";
  if (std::string cause = ReadOnlyCause(b); !cause.empty()) return cause;
  // OPTICAL_RAM is excluded because a drive can report defect mapping for such discs as well, and
  // they do take a format.
  if (Has(w, s1::HARDWARE_DEFECT_MAPPING) && !Has(w, s1::OPTICAL_RAM))
    return "Mount Rainier discs (CD-MRW, DVD+MRW) are not formatted from oum";
  if (Has(w, s1::OPTICAL_CD) && Has(w, s1::OPTICAL_REWRITABLE) && Has(w, s1::WRITEONCE) &&
      !(op_flags & OPF_FULL))
    return "a blank CD-RW is written in sequence until it has a full format: FORMAT /F first";
  if (Has(w, s1::OPTICAL_WRITEONCE) && (op_flags & OPF_FULL))
    return "a write-once disc takes no full format (/F): FORMAT without /F lays a volume on it";
  // A block count of 0 means unknown, not an empty disc, and gives no cause.
  if (!Has(w, s1::OPTICAL_WRITEONCE) && b.blocks != 0 && b.blocks < udf::rewrite::kSmallestVolumeBlocks)
    return "the disc holds " + std::to_string(b.blocks) + " blocks; a volume needs at least " +
           std::to_string(udf::rewrite::kSmallestVolumeBlocks);
  return {};
}

std::string OperationFailureCause(const DriveSnapshot& b, int result) {
  using namespace host::control;
  if (!b.read || result <= OPR_SUCCESS || result == OPR_ABORTED) return {};
  if (!Has(b.status1, s1::MEDIAPRESENT)) return kNoDisc;
  // What keeps the medium from being written explains the failures of a write.
  if (result == OPR_FAILURE || result == OPR_MEDIA_REMOVED || result == OPR_WRITE_FAILURE ||
      result == OPR_WRITE_PROTECTED)
    return ReadOnlyCause(b);
  return {};
}

}  // namespace console
