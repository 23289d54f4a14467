// Disc image files as a block source.
#include "udf/rewrite/block_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace udf::rewrite {

// Serves block reads from an image file through one descriptor, which Open replaces and the
// destructor closes; Read works within the geometry that Open stored.
ImageFileSource::~ImageFileSource() {
  if (fd_ >= 0) close(fd_);
}

bool ImageFileSource::Open(const std::string& path, const MediaGeometry& geometry) {
  if (fd_ >= 0) close(fd_);
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0 || geometry.block_size == 0) return false;
  geometry_ = geometry;
  // A last block of zero is derived from the file size, dropping a partial block at the end: 5000
  // bytes at 2048 give 2.
  if (geometry_.last_block == 0) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return false;
    uint64_t blocks = static_cast<uint64_t>(st.st_size) / geometry_.block_size;
    geometry_.last_block = blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks);
  }
  return true;
}

bool ImageFileSource::Read(uint32_t block, uint32_t count, uint8_t* buffer) {
  if (fd_ < 0) return false;
  // The sum is taken in 64 bits, so a block near the 32-bit top cannot wrap round to below the
  // limit.
  if (static_cast<uint64_t>(block) + count > geometry_.last_block) return false;
  uint64_t size = static_cast<uint64_t>(count) * geometry_.block_size;
  uint64_t offset = static_cast<uint64_t>(block) * geometry_.block_size;
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace udf::rewrite
