// Whole images through the rewritable formatter's reader (see image_fuzz.h).
#include "udf/rewrite/image_fuzz.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "host/drive.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/fake_optical.h"
#include "platform/core/bytes.h"
#include "udf/rewrite/mount.h"

namespace udf::rewrite {

namespace {

namespace s1 = host::status1;

// Builds an optical medium in memory from the input bytes, mounts block I/O and then the
// rewritable formatter over it, and walks the tree through the drive's slots. List recurses over
// directories and passes files to ReadFile; one Walk carries the drive, the entry count and the
// read buffer through the recursion. The status slot's replacement works from two globals, so runs
// must not overlap. SparseImage goes the other way and packs a whole image into the input form.
constexpr uint32_t kBlock = 2048;
constexpr uint32_t kDirectory = 0x10;  // FileInfo attribute of a directory
constexpr uint64_t kReadable = s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED |
                               s1::FIXEDCAPACITY | s1::PHYSREADABLE;
// Bounds of one run, so that a volume of many files is listed in bounded time.
constexpr int kMaxEntries = 400;
constexpr int kMaxDepth = 6;
constexpr uint32_t kMaxReadPerFile = 64 * 1024;

uint64_t g_status1 = 0;
host::DriveOpTable g_below{};

struct Walk {
  host::DriveHandle drive;
  int entries = 0;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kMaxReadPerFile);
};

void ReadFile(Walk& w, const std::vector<std::u16string>& path) {
  std::vector<const char16_t*> components;
  for (const std::u16string& c : path) components.push_back(c.c_str());
  components.push_back(nullptr);
  host::FileId id = w.drive->Open(w.drive, components.data());
  if (!id) return;
  uint64_t size = w.drive->GetSize(w.drive, id);
  uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(size, kMaxReadPerFile));
  w.drive->Read(w.drive, id, 0, w.buffer.data(), length);
  // Reaches the file's far end without reading all of it: for 70000 bytes, the first 65536 are
  // read and then the byte at 69999.
  if (size > length) w.drive->Read(w.drive, id, size - 1, w.buffer.data(), 1);
  uint32_t a = 0, b = 0, start = 0, run = 0;
  for (int i = 0; i < 8 && w.drive->GetExtent(w.drive, id, &a, &b, &start, &run); ++i) {
  }
  host::FileTimes times{};
  w.drive->Close(w.drive, id, &times);
}

void List(Walk& w, std::vector<std::u16string>& path, int depth) {
  std::vector<const char16_t*> components;
  for (const std::u16string& c : path) components.push_back(c.c_str());
  components.push_back(nullptr);
  uint32_t dir = 0, cursor = 0;
  if (!w.drive->InitFind(w.drive, components.data(), &dir, &cursor)) return;
  // Entries are gathered first, so the search is over before a file is opened or a subdirectory's
  // own search begins.
  std::vector<std::pair<std::u16string, bool>> found;
  char16_t name[260];
  char16_t short_name[14];
  host::FileInfo info;
  // The count spans the whole walk, not one directory, so 400 entries end the listing at all
  // depths.
  while (w.entries < kMaxEntries &&
         w.drive->FindNext(w.drive, dir, &cursor, name, sizeof name, short_name, &info)) {
    ++w.entries;
    // The string is built from a bare pointer, so a terminator must lie within the array whatever
    // the slot wrote.
    name[259] = 0;
    found.emplace_back(name, (info.attributes & kDirectory) != 0);
  }
  for (const auto& [entry, is_dir] : found) {
    path.push_back(entry);
    if (is_dir) {
      // The root is depth 0 and the deepest directory listed is depth 6, which also ends a damaged
      // tree whose directories form a loop.
      if (depth < kMaxDepth) List(w, path, depth + 1);
    } else {
      ReadFile(w, path);
    }
    path.pop_back();
  }
}

}  // namespace

int FuzzImage(const uint8_t* data, size_t size) {
  if (size < 5) return -1;
  const bool dvdram = data[0] & 1, writable = data[0] & 2;
  const uint32_t blocks = platform::Get32(data, 1);
  const uint32_t packet = dvdram ? 16 : 32;
  if (blocks < packet || blocks > kFuzzImageMaxBlocks) return -1;
  auto optical = std::make_unique<io::testing::FakeOptical>(kBlock, packet, blocks);
  std::vector<uint8_t>& medium = optical->medium();
  // At least one payload byte must follow the block number, so the subtraction below cannot wrap.
  // With 109 bytes of input, the record at 5 supplies 100 bytes and the loop ends.
  for (size_t at = 5; at + 4 < size; at += 4 + kBlock) {
    uint32_t block = platform::Get32(data, at);
    size_t have = std::min<size_t>(kBlock, size - at - 4);
    if (block < blocks) std::memcpy(medium.data() + size_t{block} * kBlock, data + at + 4, have);
  }

  host::DriveHandle drive = host::AttachDrive('R', 0);
  if (drive == nullptr) return -1;
  g_status1 = kReadable | (dvdram ? s1::OPTICAL_DVD | s1::OPTICAL_RAM | s1::OPTICAL_REWRITABLE |
                                        s1::HARDWARE_DEFECT_MAPPING
                                  : s1::OPTICAL_CD | s1::OPTICAL_REWRITABLE) |
              (writable ? s1::PHYSWRITABLE | s1::REWRITES : 0);
  // Copied before GetStatus is replaced; copied afterwards, the lambda would call itself without
  // end.
  g_below = *drive;
  drive->GetStatus = [](host::DriveHandle h, uint32_t* status2) {
    return g_below.GetStatus(h, status2) | g_status1;
  };
  uint32_t flags = 0;
  int listed = -1;
  if (optical->Publish(drive)) {
    io::BlockIoFormatterRecord()->configure_drive(drive);
    if (io::BlockIoFormatterRecord()->mount(drive, nullptr, u"", &flags, 0, nullptr) ==
        host::MOUNT_DONE) {
      if (Mount(drive, nullptr, u"", &flags, 0, nullptr) == host::MOUNT_DONE) {
        Walk w{drive};
        std::vector<std::u16string> path;
        List(w, path, 0);
        listed = w.entries;
        uint32_t serial = 0;
        char16_t label[64];
        char format[64];
        drive->GetMediaInfo(drive, &serial, label, 64, format, sizeof format);
        host::MediaStats stats;
        drive->GetMediaStats(drive, &stats);
      }
      // Runs even when only block I/O mounted. After a full mount this is the formatter's Unmount,
      // which restores the slots below and calls theirs.
      drive->Unmount(drive, 0);
      drive->Flush(drive);
    }
  }
  optical->Drain();
  host::ReleaseAllDrives();
  return listed;
}

std::vector<uint8_t> SparseImage(const std::vector<uint8_t>& image, bool dvdram, bool writable) {
  const uint32_t blocks = static_cast<uint32_t>(image.size() / kBlock);
  std::vector<uint8_t> out(5);
  out[0] = static_cast<uint8_t>((dvdram ? 1 : 0) | (writable ? 2 : 0));
  platform::Put32(out.data(), 1, blocks);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint8_t* p = image.data() + size_t{b} * kBlock;
    if (std::all_of(p, p + kBlock, [](uint8_t x) { return x == 0; })) continue;
    size_t at = out.size();
    // Growing may move the storage, so the record's place is kept as an offset. Three recorded
    // blocks give 5 + 3 * 2052 = 6161 bytes.
    out.resize(at + 4 + kBlock);
    platform::Put32(out.data(), at, b);
    std::memcpy(out.data() + at + 4, p, kBlock);
  }
  return out;
}

}  // namespace udf::rewrite
