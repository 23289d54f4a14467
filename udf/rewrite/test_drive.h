// Test drive of the rewritable formatter: a scripted optical layer holding a disc image under
// the real block I/O layer ("BLOCKIO 17") on a host drive, and helpers around udftools.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/host_test_support.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/fake_optical.h"
#include "udf/rewrite/mount.h"

namespace udf::rewrite::rwtest {

using host::DriveHandle;
namespace s1 = host::status1;
namespace s2 = host::status2;


// Block size shared by MakeImage, which formats with --blocksize=2048, and Insert, which divides
// by it; the two must agree.
constexpr uint32_t kBlock = 2048;
// These masks build on each other: kWritable contains kReadable, and the two media masks contain
// kWritable. WritePD tests OPTICAL_RAM, so among these masks only kDvdRam selects access type 4
// through the status bits when the volume has no recorded type.
constexpr uint64_t kReadable = s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED |
                               s1::FIXEDCAPACITY | s1::PHYSREADABLE;
constexpr uint64_t kWritable = kReadable | s1::PHYSWRITABLE | s1::REWRITES;
constexpr uint64_t kCdRw = kWritable | s1::OPTICAL_CD | s1::OPTICAL_REWRITABLE;
constexpr uint64_t kDvdRam = kWritable | s1::OPTICAL_DVD | s1::OPTICAL_RAM |
                             s1::OPTICAL_REWRITABLE | s1::HARDWARE_DEFECT_MAPPING;

// The shell's own lookup decides: exit status 0 means the tool can be run by name.
inline bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The process id keeps test processes running side by side apart; within one process the same name
// gives the same path.
inline std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("QUILLON_TEST_TMP");
  std::string base = dir ? dir : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  return base + "/quillon_rw_" + std::to_string(::getpid()) + "_" + name;
}

// Opens at the end so that tellg gives the size. A file that cannot be opened reports -1, which is
// clamped to 0 and yields an empty vector.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns standard output only, and drops the exit status; a command that cannot be started gives
// an empty string.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), p)) out += buffer;
    pclose(p);
  }
  return out;
}

// The value of `key=` in udfinfo's output, or -1.
inline long long InfoValue(const std::string& info, const std::string& key) {
  // The leading newline keeps a key from matching the tail of a longer one, and means that a key
  // on the very first line is not found.
  size_t at = info.find("\n" + key + "=");
  if (at == std::string::npos) return -1;
  // Skips the newline, the key and the equals sign: for "\nabc=12" the number starts 3 + 2 = 5
  // characters after the match.
  return std::atoll(info.c_str() + at + key.size() + 2);
}

// The same size and seed give the same bytes on every run, so expected content can be regenerated
// instead of kept.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

struct MediumCase {
  const char* name;
  const char* media;
  const char* revision;
  uint64_t status1;
  uint32_t packet;
};

// A drive with the real block I/O layer over a scripted optical layer that holds the image.
class RewriteDrive : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(io::PoolInit({0, 1, [] { return uint64_t{1} << 30; }}));
    ASSERT_EQ(FormatterStartup(), 1);
  }
  // The drives are released while the optical layer they were published to still exists, and the
  // pool goes down only after both.
  void TearDown() override {
    if (drive_ && VolumeOf(drive_)) drive_->Unmount(drive_, 0);
    host::ReleaseAllDrives();
    optical_.reset();
    io::PoolShutdown();
    HostTest::TearDown();
  }

  // Puts the image on a fresh drive and binds the block I/O layer to it.
  void Insert(const std::vector<uint8_t>& image, uint64_t status1, uint32_t packet) {
    // A second Insert drops the old drive before its medium, in the same order as TearDown.
    if (drive_) {
      host::ReleaseAllDrives();
      optical_.reset();
    }
    drive_ = host::AttachDrive('G', 0);
    ASSERT_NE(drive_, nullptr);
    layer_ = &NewLayer();
    layer_->Attach(drive_);
    // Set before the mount below, so that the mount sees this medium's status. A failed ASSERT
    // here leaves only Insert; the calling test goes on unless it checks for the failure.
    layer_->status1 = status1;
    // The image should be whole blocks, since the division rounds down while the copy takes every
    // byte: 1,048,576 bytes make 512 blocks.
    uint32_t capacity = static_cast<uint32_t>(image.size() / kBlock);
    optical_ = std::make_unique<io::testing::FakeOptical>(kBlock, packet, capacity);
    std::copy(image.begin(), image.end(), optical_->medium().begin());
    ASSERT_TRUE(optical_->Publish(drive_));
    io::BlockIoFormatterRecord()->configure_drive(drive_);
    uint32_t flags = 0;
    ASSERT_EQ(io::BlockIoFormatterRecord()->mount(drive_, nullptr, u"", &flags, 0, nullptr),
              host::MOUNT_DONE);
  }

  // Mounts the formatter's volume on top of the block I/O layer that Insert has already mounted,
  // so Insert must come first.
  int32_t MountVolume() {
    uint32_t flags = 0;
    return Mount(drive_, nullptr, u"", &flags, 0, nullptr);
  }

  // Unmounts (everything reaches the medium) and gives the medium back.
  std::vector<uint8_t> Eject() {
    drive_->Unmount(drive_, 0);
    drive_->Flush(drive_);
    optical_->Drain();
    return optical_->medium();
  }

  // Sizes the file first, then fills it front to back: 150,000 bytes go out as 65,536, 65,536 and
  // 18,928. The chunk must not be zero, or the loop would not advance. The first failure stops the
  // writing, but the file is still closed.
  bool WriteWhole(const char16_t* const* path, const std::vector<uint8_t>& data,
                  uint32_t chunk = 65536) {
    host::FileId id = drive_->Create(drive_, path, 1700000000);
    if (!id) return false;
    bool ok = drive_->SetSize(drive_, id, data.size());
    for (size_t at = 0; ok && at < data.size(); at += chunk) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - at));
      ok = drive_->Write(drive_, id, at, data.data() + at, n);
    }
    host::FileTimes times{1700000100, 0};
    drive_->Close(drive_, id, &times);
    return ok;
  }

  // An empty result means either an empty file or one that could not be opened.
  std::vector<uint8_t> ReadWhole(const char16_t* const* path) {
    host::FileId id = drive_->Open(drive_, path);
    if (!id) return {};
    std::vector<uint8_t> out(drive_->GetSize(drive_, id));
    bool ok = out.empty() || drive_->Read(drive_, id, 0, out.data(), static_cast<uint32_t>(out.size()));
    drive_->Close(drive_, id, nullptr);
    // A failed read gives a single marker byte, so it cannot pass for an empty file.
    if (!ok) out.assign(1, 0xEE);
    return out;
  }

  static std::vector<uint8_t> MakeImage(const MediumCase& c, uint32_t blocks) {
    std::string path = TempPath(std::string(c.name) + ".img");
    // Clears any leftover of the same name, so that the image is made from nothing with the
    // requested block count.
    std::remove(path.c_str());
    std::string cmd = std::string("mkudffs --media-type=") + c.media + " --udfrev=" + c.revision +
                      " --blocksize=2048 --label=QUILLON '" + path + "' " +
                      std::to_string(blocks) + " >/dev/null 2>&1";
    // An empty image tells the caller that mkudffs is absent or refused the arguments.
    if (std::system(cmd.c_str()) != 0) return {};
    std::vector<uint8_t> image = ReadFile(path);
    std::remove(path.c_str());
    return image;
  }

  DriveHandle drive_ = nullptr;
  host::testing::FakeLayer* layer_ = nullptr;
  std::unique_ptr<io::testing::FakeOptical> optical_;
};

}  // namespace udf::rewrite::rwtest
