// Tests of path comparison.
#include "udf/common/paths.h"

#include <gtest/gtest.h>

namespace udf {
namespace {

// Checks that case is ignored, that a shorter path or one differing character gives 0, and that
// the root, an array holding just the terminator, equals both itself and a null path.
TEST(ComparePaths, LengthAndCaseBlindComponents) {
  const char16_t* a[] = {u"Dir", u"File.TXT", nullptr};
  const char16_t* b[] = {u"dir", u"file.txt", nullptr};
  const char16_t* c[] = {u"dir", nullptr};
  const char16_t* d[] = {u"dir", u"file.txd", nullptr};
  const char16_t* root[] = {nullptr};
  EXPECT_EQ(ComparePaths(a, b), 1);
  EXPECT_EQ(ComparePaths(a, c), 0);
  EXPECT_EQ(ComparePaths(a, d), 0);
  EXPECT_EQ(ComparePaths(root, root), 1);
  EXPECT_EQ(ComparePaths(root, nullptr), 1);
  EXPECT_EQ(ComparePaths(c, root), 0);
  EXPECT_EQ(PathLength(a), 2u);
}

}  // namespace
}  // namespace udf
