// Whole images through the rewritable formatter's reader, for the fuzzer and its seeds: an
// image is put in an emulated drive held in memory under the real block I/O layer, mounted,
// and its tree listed and read; then it is unmounted. Damaged images must give errors, never a
// crash, a hang or a read outside the buffers.
//
// The input is a sparse image, so that a fuzzer mutates the recorded blocks rather than the
// zeros between them:
//   byte 0      bit 0: DVD-RAM (16-block packets), else CD-RW (32); bit 1: the medium is
//               writable
//   bytes 1..4  the image's length in blocks, little-endian (at most kFuzzImageMaxBlocks)
//   then        records of a 4-byte block number and the block's 2048 bytes; a record past the
//               image's end is left out, a last record cut short fills what it has
//
// Locking: the caller runs on a runtime thread (host/rt.h) with the host, the buffer pool and
// the rewritable formatter started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace udf::rewrite {

inline constexpr uint32_t kFuzzImageMaxBlocks = 16384;

// Returns the number of entries listed, or -1 when no volume was mounted.
int FuzzImage(const uint8_t* data, size_t size);

// The sparse form of a whole image: every block that is not all zeros.
std::vector<uint8_t> SparseImage(const std::vector<uint8_t>& image, bool dvdram, bool writable);

}  // namespace udf::rewrite
