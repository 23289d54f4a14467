// Layout of a new write-once volume. The layout is first planned as a list of typed extents
// (so the plan itself can be checked) and then written through the volume's block target: the
// volume recognition sequence, the main and reserve volume descriptor sequences, the integrity
// sequence, the anchors at session start + 256 and + 512, then the partition with the file set
// descriptor, the root directory and the VAT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "udf/append/volume.h"

namespace udf::append {

inline constexpr uint32_t kFirstAnchorOffset = 256;
inline constexpr uint32_t kSecondAnchorOffset = 512;
inline constexpr uint32_t kPartitionOffset = 513;

enum class LayoutContent {
  kZeros,
  kBea01,
  kNsr02,
  kTea01,
  kMainVds,
  kReserveVds,
  kIntegrity,
  kAnchor,
  kFillerAnchors,
};

struct LayoutExtent {
  uint32_t first = 0;  // absolute block
  uint32_t count = 0;
  LayoutContent content = LayoutContent::kZeros;
  uint32_t usage = 0;
  bool operator==(const LayoutExtent&) const = default;
};

// The blocks session start .. session start + 512 of a new volume, in order and without gaps.
std::vector<LayoutExtent> PlanVolumeLayout(uint32_t session_start, uint32_t block_size);

bool VerifyVdsLayout(FormatterVolume* volume, bool verify);
bool VerifyIntegrityLayout(FormatterVolume* volume, bool verify);
bool PlaceRoot(FormatterVolume* volume, bool reserve_gap);
bool Write9660(FormatterVolume* volume, uint32_t session_start);
// Writes the planned extents from session start + 32 to session start + 512.
bool WriteLayout(FormatterVolume* volume);
// Formats the medium from its open session (`session_start`, taken as the next writable block):
// a medium that holds a complete volume of this layout keeps it and gets a new file set, an
// empty root directory and a VAT; any other gets a new volume laid out from the session start.
bool FormatVolume(FormatterVolume* volume, const std::u16string& label);

}  // namespace udf::append
