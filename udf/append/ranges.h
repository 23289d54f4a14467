// The ranges of the medium known to hold recorded data, so that reads there can be large: the
// block device adds every packet it has recorded and every range it has read, and takes a
// range out again when a read of it finds nothing. Entries are kept in ascending order and
// never overlap; a lookup starts at the entry found last, as reads mostly walk forward.
// Used under the block device's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace udf::append {

class WrittenRangeList {
 public:
  struct Range {
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t end() const { return first + count; }
    bool operator==(const Range&) const = default;
  };

  // `align` blocks form a packet: added ranges start on a packet boundary (1 = no rounding).
  explicit WrittenRangeList(uint32_t align = 1) : align_(align == 0 ? 1 : align) {}

  void set_align(uint32_t align) { align_ = align == 0 ? 1 : align; }

  // Records [first, first + count): the start rounded down to a packet boundary; the entry
  // holding the start grows, or a new entry goes in, and the entries it now reaches are
  // absorbed.
  void Add(uint32_t first, uint32_t count);
  // The entry holding `block`, or null.
  const Range* Find(uint32_t block) const;
  // Takes [first, first + count) out of the entry that holds `first`: its front is cut, it is
  // split in two, or it goes.
  void Remove(uint32_t first, uint32_t count);

  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  // Index of the first entry whose end lies above `block` (ranges_.size() when none).
  size_t LowerBound(uint32_t block) const;

  std::vector<Range> ranges_;
  uint32_t align_;
  mutable size_t cached_ = 0;
};

}  // namespace udf::append
