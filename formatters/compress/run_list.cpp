// File run lists (see run_list.h).
#include "formatters/compress/run_list.h"

#include <algorithm>
#include <cstring>

#include "udf/common/rtl.h"

namespace cofs {
namespace {
// Room added beyond what an insertion needs.
constexpr uint32_t kRunGrowth = 30;
}  // namespace

RunList::~RunList() { udf::Free(entries_); }

void RunList::Clear() {
  count_ = valid_ = last_ = 0;
}

// Marks the ends stale before the caller writes through the reference. The reference points into
// entries_, so it must not be kept across an Insert, which may move the array.
FileRun& RunList::Change(uint32_t i) {
  valid_ = std::min(valid_, i);
  return entries_[i].run;
}

// Needs valid_ < count_. Each end builds on the one before it, so ends become right only from the
// front.
void RunList::Extend() {
  uint32_t i = valid_;
  entries_[i].end = (i ? entries_[i - 1].end : 0) + entries_[i].run.length;
  valid_ = i + 1;
}

uint64_t RunList::Size() {
  while (valid_ < count_) Extend();
  return count_ ? entries_[count_ - 1].end : 0;
}

void RunList::Find(uint64_t position, uint32_t* index, uint64_t* offset) {
  auto start_of = [&](uint32_t i) { return entries_[i].end - entries_[i].run.length; };
  // The run found last, when its end is known and it holds the position.
  if (last_ < valid_ && start_of(last_) <= position && position < entries_[last_].end) {
    *index = last_;
    *offset = position - start_of(last_);
    return;
  }
  while (valid_ < count_ && (valid_ == 0 || entries_[valid_ - 1].end <= position)) Extend();
  // The first run whose end lies beyond the position.
  uint32_t low = 0, high = valid_;
  // Empty runs are passed over: lengths 10, 0, 5 give ends 10, 10, 15, and position 10 yields run
  // 2, offset 0.
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (entries_[mid].end <= position) low = mid + 1;
    else high = mid;
  }
  // Ends stop being extended early only once one lies beyond the position, so low reaches count_
  // only when no run holds it.
  if (low == count_) {
    uint64_t size = count_ ? entries_[count_ - 1].end : 0;
    *index = count_;
    *offset = position - size;
    return;
  }
  *index = last_ = low;
  *offset = position - start_of(low);
}

bool RunList::Insert(uint32_t index, const FileRun& run) {
  if (index > count_) return false;
  if (count_ == capacity_) {
    // Summed in 64 bits so it cannot wrap. An empty list gets room for 31 entries, a full one of
    // 31 grows to 62.
    uint64_t capacity = uint64_t{count_} + 1 + kRunGrowth;
    if (capacity > 0x7FFFFFF) return false;
    auto* fresh = static_cast<Entry*>(udf::Malloc(sizeof(Entry) * capacity));
    if (fresh == nullptr) return false;
    if (count_) std::memcpy(fresh, entries_, sizeof(Entry) * count_);
    udf::Free(entries_);
    entries_ = fresh;
    capacity_ = static_cast<uint32_t>(capacity);
  }
  std::memmove(entries_ + index + 1, entries_ + index, sizeof(Entry) * (count_ - index));
  entries_[index].run = run;
  ++count_;
  // last_ may now name a different run; Find uses it only after checking it against recomputed
  // ends.
  valid_ = std::min(valid_, index);
  return true;
}

void RunList::Remove(uint32_t index, uint32_t n) {
  if (index >= count_) return;
  // With 6 runs, removing 5 from index 3 removes 3.
  n = std::min(n, count_ - index);
  std::memmove(entries_ + index, entries_ + index + n, sizeof(Entry) * (count_ - index - n));
  count_ -= n;
  valid_ = std::min(valid_, index);
  if (last_ >= count_) last_ = 0;
}

}  // namespace cofs
