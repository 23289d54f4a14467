// Paths as the formatter host hands them over: a null-terminated array of pointers to UTF-16
// components; the empty array names the root.
#pragma once

#include <cstddef>

namespace udf {

using PathComponents = const char16_t* const*;

// Number of components of a path (0 for the root or a null path).
size_t PathLength(PathComponents path);

// 1 when both component lists have the same length and every pair of names is equal ignoring
// case, else 0.
int ComparePaths(PathComponents a, PathComponents b);
// The same over the first `count` components of each path.
int ComparePathPrefixes(PathComponents a, PathComponents b, size_t count);

}  // namespace udf
