// RunList: a file's content as runs of the log stream, in order, with the cumulative end of
// each run kept lazily (an insertion or removal makes the ends behind it stale until a search
// needs them again). Memory comes from the runtime heap so that running out is an answer.
#pragma once

#include <cstdint>

#include "formatters/compress/records.h"

namespace cofs {

class RunList {
 public:
  RunList() = default;
  ~RunList();
  RunList(const RunList&) = delete;
  RunList& operator=(const RunList&) = delete;

  uint32_t count() const { return count_; }
  const FileRun& at(uint32_t i) const { return entries_[i].run; }
  // A run's length or offset changed in place: the ends from it on are stale.
  FileRun& Change(uint32_t i);
  // The file's size: the sum of the runs' lengths.
  uint64_t Size();
  // The run that holds byte `position` and the offset into it; a position at the size (or
  // beyond it) gives count() and the distance past the size.
  void Find(uint64_t position, uint32_t* index, uint64_t* offset);
  // Inserts a run before run `index`; false when memory runs out (nothing changed).
  bool Insert(uint32_t index, const FileRun& run);
  void Remove(uint32_t index, uint32_t n);
  void Clear();

 private:
  struct Entry {
    FileRun run;
    uint64_t end;  // sum of the lengths of the runs up to this one
  };
  void Extend();  // makes one more leading end valid

  Entry* entries_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  uint32_t valid_ = 0;  // entries [0, valid_) have a right end
  uint32_t last_ = 0;   // the run found last
};

}  // namespace cofs
