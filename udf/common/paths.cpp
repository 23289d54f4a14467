// Path comparison (see paths.h).
#include "udf/common/paths.h"

#include "host/names.h"

namespace udf {

// Compares paths component by component: lengths are counted up to the null entry and must match
// first, because the prefix comparison indexes both arrays without checking their ends.
size_t PathLength(PathComponents path) {
  size_t n = 0;
  if (path)
    while (path[n]) ++n;
  return n;
}

int ComparePathPrefixes(PathComponents a, PathComponents b, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!host::CompareNames(a[i], b[i])) return 0;
  return 1;
}

int ComparePaths(PathComponents a, PathComponents b) {
  size_t n = PathLength(a);
  if (n != PathLength(b)) return 0;
  return ComparePathPrefixes(a, b, n);
}

}  // namespace udf
