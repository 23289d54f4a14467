// The smallest medium the rewritable formatter lays a volume on: the anchors at 256 and at the
// last block, with the reserve sequence and the space between, need more than 512 + 257 blocks.
// Programs that explain a refused format read it too.
#pragma once

#include <cstdint>

namespace udf::rewrite {

inline constexpr uint32_t kSmallestVolumeBlocks = 512 + 257 + 1;

}  // namespace udf::rewrite
