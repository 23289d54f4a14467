/*
 * Keeps block ranges sorted and apart, and starts each change or search with LowerBound. The range
 * it returns either holds the block or lies wholly above it, so one comparison of its start tells
 * which. Add and Find leave their result in cached_ as a hint for the next lookup; even the const
 * Find writes it, so readers need the lock too.
 */
#include "udf/append/ranges.h"

#include <algorithm>

namespace udf::append {

size_t WrittenRangeList::LowerBound(uint32_t block) const {
  // The entry found last answers most lookups, and its neighbour most of the rest.
  size_t c = cached_;
  // The hint may be stale after an insert or erase, so it counts only if it passes the full test
  // against the current list.
  if (c < ranges_.size() && ranges_[c].end() > block &&
      (c == 0 || ranges_[c - 1].end() <= block)) {
    return c;
  }
  if (c + 1 < ranges_.size() && ranges_[c + 1].end() > block && ranges_[c].end() <= block) {
    return c + 1;
  }
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), block,
                             [](uint32_t b, const Range& r) { return b < r.end(); });
  return static_cast<size_t>(it - ranges_.begin());
}

void WrittenRangeList::Add(uint32_t first, uint32_t count) {
  if (count == 0) return;
  uint64_t end = uint64_t{first} + count;
  // Capping the end keeps Range::end() from wrapping in 32 bits.
  if (end > 0xFFFFFFFFu) end = 0xFFFFFFFFu;
  // The end was computed before rounding and stays put: with packets of 16, adding 4 blocks at 20
  // records [16, 24).
  first -= first % align_;
  size_t i = LowerBound(first);
  if (i < ranges_.size() && ranges_[i].first <= first) {
    // The entry that holds the start grows.
    if (ranges_[i].end() >= end) {
      cached_ = i;
      return;
    }
  } else if (i > 0 && ranges_[i - 1].end() == first) {
    // The entry right below ends where this one starts: it grows.
    --i;
  } else {
    ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(i), Range{first, 0});
  }
  Range& r = ranges_[i];
  uint32_t new_end = static_cast<uint32_t>(end);
  // The entries it now reaches (touching counts) are absorbed.
  size_t j = i + 1;
  while (j < ranges_.size() && ranges_[j].first <= new_end) {
    new_end = std::max(new_end, ranges_[j].end());
    ++j;
  }
  r.count = new_end - r.first;
  ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                ranges_.begin() + static_cast<std::ptrdiff_t>(j));
  cached_ = i;
}

const WrittenRangeList::Range* WrittenRangeList::Find(uint32_t block) const {
  size_t i = LowerBound(block);
  if (i >= ranges_.size() || ranges_[i].first > block) return nullptr;
  cached_ = i;
  return &ranges_[i];
}

void WrittenRangeList::Remove(uint32_t first, uint32_t count) {
  if (count == 0) return;
  size_t i = LowerBound(first);
  // A removal that starts in a gap does nothing, even if it would reach a later entry.
  if (i >= ranges_.size() || ranges_[i].first > first) return;
  Range& r = ranges_[i];
  const uint32_t end = r.end();
  const uint64_t cut_end = std::min<uint64_t>(uint64_t{first} + count, end);
  if (r.first == first && cut_end == end) {
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(i));
    cached_ = 0;
  } else if (r.first == first) {
    r.first = static_cast<uint32_t>(cut_end);
    r.count = end - r.first;
  } else if (cut_end == end) {
    r.count = first - r.first;
  } else {
    // Removing 5 blocks at 15 from [10, 30) leaves [10, 15) and [20, 30). The front is shortened
    // first, as the insert may move the vector and invalidate `r`.
    r.count = first - r.first;
    ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                   Range{static_cast<uint32_t>(cut_end), end - static_cast<uint32_t>(cut_end)});
  }
}

}  // namespace udf::append
