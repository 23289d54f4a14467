// Whole images through the rewritable reader in the normal suite: volumes made by mkudffs with
// a tree the formatter wrote, then the same images with bytes of their recorded blocks damaged.
// The sanitizer build turns a read outside a buffer into a failure; these images are also the
// seeds of the fuzz target.
#include "udf/rewrite/image_fuzz.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/core/fuzz_seed.h"
#include "udf/rewrite/test_drive.h"

namespace udf::rewrite {
namespace {

using rwtest::MediumCase;

class ImageFuzz : public rwtest::RewriteDrive {
 protected:
  void SetUp() override {
    RewriteDrive::SetUp();
    if (!rwtest::Have("mkudffs")) GTEST_SKIP() << "udftools not installed";
  }
  // An mkudffs volume holding a folder with two files and a file in the root.
  std::vector<uint8_t> VolumeWithTree(const MediumCase& c) {
    std::vector<uint8_t> image = MakeImage(c, 1600);
    if (image.empty()) return image;
    Insert(image, c.status1, c.packet);
    if (MountVolume() != host::MOUNT_DONE) return {};
    const char16_t* dir[] = {u"folder", nullptr};
    const char16_t* a[] = {u"folder", u"a.bin", nullptr};
    const char16_t* b[] = {u"folder", u"b.txt", nullptr};
    const char16_t* top[] = {u"top.dat", nullptr};
    bool ok = drive_->CreateDir(drive_, dir, 1700000000) &&
              WriteWhole(a, rwtest::Pattern(70000, 1)) && WriteWhole(b, rwtest::Pattern(300, 2)) &&
              WriteWhole(top, rwtest::Pattern(5000, 3));
    std::vector<uint8_t> written = Eject();
    host::ReleaseAllDrives();
    optical_.reset();
    drive_ = nullptr;
    return ok ? written : std::vector<uint8_t>{};
  }
};

TEST_F(ImageFuzz, WholeImagesAndDamagedOnesAreReadWithoutFaults) {
  const MediumCase cases[] = {
      {"cdrw150", "cdrw", "1.50", rwtest::kCdRw, 32},
      {"dvdram200", "dvdram", "2.00", rwtest::kDvdRam, 16},
      {"dvdram201", "dvdram", "2.01", rwtest::kDvdRam, 16},
  };
  std::mt19937 rng(23);
  for (const MediumCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = VolumeWithTree(c);
    ASSERT_FALSE(image.empty());
    const bool dvdram = c.packet == 16;
    for (bool writable : {false, true}) {
      std::vector<uint8_t> seed = SparseImage(image, dvdram, writable);
      platform::testing::SaveFuzzSeed("udf_rewrite_image_fuzz", seed.data(), seed.size());
      // The folder, its two files and the file in the root (and what mkudffs made).
      EXPECT_GE(FuzzImage(seed.data(), seed.size()), 4) << writable;
      // Damage: a few bytes of one recorded block each time.
      const size_t records = (seed.size() - 5) / (4 + rwtest::kBlock);
      for (int round = 0; round < 30; ++round) {
        std::vector<uint8_t> damaged = seed;
        size_t record = rng() % records;
        for (int n = 1 + rng() % 4; n > 0; --n) {
          size_t at = 5 + record * (4 + rwtest::kBlock) + 4 + rng() % rwtest::kBlock;
          damaged[at] = static_cast<uint8_t>(rng());
        }
        FuzzImage(damaged.data(), damaged.size());
      }
    }
  }
}

}  // namespace
}  // namespace udf::rewrite
