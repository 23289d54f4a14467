// The block-read interface the rewritable formatter's readers use, with its geometry, and a
// source over a disc image file. The block I/O layer's reads stand behind the same interface
// once a volume is mounted on a drive.
#pragma once

#include <cstdint>
#include <string>

namespace udf::rewrite {

struct MediaGeometry {
  uint32_t block_size = 2048;
  uint32_t packet_blocks = 32;
  uint32_t last_block = 0;     // blocks readable on the medium: the last anchor is at L - 1
  uint32_t session_start = 0;  // first block of the last session
  bool optical_ram = false;    // DVD-RAM (written in place with hardware defect management)
};

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual const MediaGeometry& Geometry() const = 0;
  // Reads `count` blocks from `block` into `buffer` (count * block size bytes).
  virtual bool Read(uint32_t block, uint32_t count, uint8_t* buffer) = 0;
};

// A read-only disc image: block n at byte n * block size.
class ImageFileSource : public BlockSource {
 public:
  ImageFileSource() = default;
  ~ImageFileSource() override;
  ImageFileSource(const ImageFileSource&) = delete;
  ImageFileSource& operator=(const ImageFileSource&) = delete;
  // Opens the image; the last block comes from its size unless `geometry.last_block` is set.
  bool Open(const std::string& path, const MediaGeometry& geometry);
  const MediaGeometry& Geometry() const override { return geometry_; }
  bool Read(uint32_t block, uint32_t count, uint8_t* buffer) override;

 private:
  int fd_ = -1;
  MediaGeometry geometry_;
};

}  // namespace udf::rewrite
