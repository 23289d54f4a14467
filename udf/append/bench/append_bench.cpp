// append_bench: the append-only formatter on an emulated CD-R (a blank write-once medium held in
// memory under the real block I/O layer), formatted by the formatter itself. Prints the rate of
// one large file and of many small files, each written and flushed onto a fresh disc, and the
// same work done by udftools' wrudf on an mkudffs CD-RW image file of the same size (wrudf
// writes only rewritable volumes); the wrudf row is left out when the tool is missing.
//
// Then a volume of many empty files (default 100,000) in one directory: the time to create
// them and record the volume, the time a fresh mount of that disc takes, the time the first
// listing takes (it loads the directory into the name tree), and the memory the mounted volume
// holds per file (the name tree, the VAT, the caches), measured by the allocator.
//
// usage: append_bench [large-file megabytes (default 100)] [small files (default 500)]
//                     [files in the name tree (default 100000)]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/drive.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/fake_optical.h"
#include "udf/append/mount.h"
#include "udf/common/bench_support.h"

namespace {

namespace s1 = host::status1;
namespace opf = host::control::opf;
using udf::bench::Clock;
using udf::bench::Since;

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kPacketBlocks = 32;
constexpr uint64_t kBlankCdR = s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED |
                               s1::FIXEDCAPACITY | s1::PHYSREADABLE | s1::PHYSWRITABLE |
                               s1::APPENDONLY | s1::WRITEONCE | s1::SESSIONS | s1::BLANK |
                               s1::OPTICAL_CD | s1::OPTICAL_WRITEONCE;

uint64_t g_status1 = 0;
host::DriveOpTable g_below{};

std::string Temp(const std::string& name) { return udf::bench::Temp("append_bench", name); }

struct Result {
  double large_mb_s = 0;
  double small_per_s = 0;
  double small_mb_s = 0;
  bool ok = false;
};

// One emulated CD-R drive with a blank disc; the formatter formats it.
struct Rig {
  host::DriveHandle drive = nullptr;
  std::unique_ptr<io::testing::FakeOptical> optical;

  bool Insert(uint32_t blocks) {
    drive = host::AttachDrive('R', 0);
    if (!drive) return false;
    g_status1 = kBlankCdR;
    g_below = *drive;
    drive->GetStatus = [](host::DriveHandle h, uint32_t* s2) {
      return g_below.GetStatus(h, s2) | g_status1;
    };
    optical = std::make_unique<io::testing::FakeOptical>(kBlock, kPacketBlocks, blocks);
    optical->append_only = true;
    if (!optical->Publish(drive)) return false;
    io::BlockIoFormatterRecord()->configure_drive(drive);
    uint32_t flags = 0;
    if (io::BlockIoFormatterRecord()->mount(drive, nullptr, u"", &flags, 0, nullptr) !=
        host::MOUNT_DONE) {
      return false;
    }
    flags = opf::OPF_FORMAT;
    if (udf::append::Mount(drive, nullptr, u"Bench", &flags, 0, nullptr) != host::MOUNT_DONE) {
      return false;
    }
    g_status1 &= ~s1::BLANK;
    return true;
  }
  void Eject() {
    drive->Unmount(drive, 0);
    optical->Drain();
    host::ReleaseAllDrives();
    optical.reset();
  }
};

std::u16string FileName(uint32_t i) {
  std::u16string name = u"f";
  for (uint32_t n = i;; n /= 26) {
    name += static_cast<char16_t>(u'a' + n % 26);
    if (n < 26) break;
  }
  return name;
}

Result RunFormatter(uint32_t blocks, uint32_t megabytes, uint32_t small_files) {
  Result r;
  std::vector<uint8_t> chunk(65536);
  std::mt19937 rng(7);
  for (auto& b : chunk) b = static_cast<uint8_t>(rng());

  Rig rig;
  if (!rig.Insert(blocks)) return r;
  host::DriveHandle d = rig.drive;
  const char16_t* big[] = {u"large.bin", nullptr};
  auto start = Clock::now();
  host::FileId id = d->Create(d, big, 1700000000);
  bool ok = id != 0;
  for (uint64_t at = 0; ok && at < (uint64_t{megabytes} << 20); at += chunk.size()) {
    ok = d->Write(d, id, at, chunk.data(), static_cast<uint32_t>(chunk.size()));
  }
  host::FileTimes times{1700000001, 0};
  if (id) d->Close(d, id, &times);
  ok = ok && d->Flush(d);
  r.large_mb_s = megabytes / Since(start);
  rig.Eject();

  if (!rig.Insert(blocks)) return r;
  d = rig.drive;
  start = Clock::now();
  for (uint32_t i = 0; ok && i < small_files; ++i) {
    std::u16string name = FileName(i);
    const char16_t* p[] = {name.c_str(), nullptr};
    host::FileId f = d->Create(d, p, 1700000000);
    ok = f != 0 && d->Write(d, f, 0, chunk.data(), 2048);
    if (f) d->Close(d, f, &times);
  }
  ok = ok && d->Flush(d);
  double seconds = Since(start);
  r.small_per_s = small_files / seconds;
  r.small_mb_s = small_files * 2048.0 / (1 << 20) / seconds;
  rig.Eject();
  r.ok = ok;
  return r;
}

struct TreeResult {
  double create_s = 0;
  double mount_ms = 0;
  double list_ms = 0;
  double bytes_per_file = 0;
  uint32_t listed = 0;
  bool ok = false;
};

size_t HeapInUse() { return mallinfo2().uordblks; }

TreeResult RunNameTree(uint32_t files) {
  TreeResult r;
  Rig rig;
  // Each file takes an entry block and a VAT entry; the directory about 50 bytes per file.
  uint32_t blocks = files + files / 32 + 60000;
  blocks = (blocks + kPacketBlocks - 1) / kPacketBlocks * kPacketBlocks;
  if (!rig.Insert(blocks)) return r;
  host::DriveHandle d = rig.drive;
  bool ok = true;
  auto start = Clock::now();
  for (uint32_t i = 0; ok && i < files; ++i) {
    std::u16string name = FileName(i);
    const char16_t* p[] = {name.c_str(), nullptr};
    host::FileId f = d->Create(d, p, 1700000000);
    ok = f != 0;
    if (f) d->Close(d, f, nullptr);
  }
  ok = ok && d->Flush(d);
  r.create_s = Since(start);
  // The heap before the fresh mount, less what the unmount gives back, is the baseline.
  d->Unmount(d, 0);
  rig.optical->Drain();
  size_t before = HeapInUse();
  uint32_t flags = 0;
  ok = ok && io::BlockIoFormatterRecord()->mount(d, nullptr, u"", &flags, 0, nullptr) ==
                 host::MOUNT_DONE;
  start = Clock::now();
  flags = 0;
  ok = ok && udf::append::Mount(d, nullptr, u"", &flags, 0, nullptr) == host::MOUNT_DONE;
  r.mount_ms = Since(start) * 1000;
  start = Clock::now();
  const char16_t* root[] = {nullptr};
  uint32_t dir = 0, cursor = 0;
  ok = ok && d->InitFind(d, root, &dir, &cursor);
  char16_t name[256];
  host::FileInfo info{};
  while (ok && d->FindNext(d, dir, &cursor, name, sizeof name, nullptr, &info)) ++r.listed;
  r.list_ms = Since(start) * 1000;
  size_t after = HeapInUse();
  r.bytes_per_file = after > before ? double(after - before) / files : 0;
  rig.Eject();
  r.ok = ok && r.listed == files;
  return r;
}

bool MakeCdrwImage(uint32_t blocks, const std::string& path) {
  std::remove(path.c_str());
  std::string cmd = "mkudffs --media-type=cdrw --udfrev=1.50 --blocksize=2048 '" + path + "' " +
                    std::to_string(blocks) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

Result RunWrudf(uint32_t blocks, uint32_t megabytes, uint32_t small_files) {
  Result r;
  if (std::system("command -v wrudf >/dev/null 2>&1 && command -v mkudffs >/dev/null 2>&1") !=
      0) {
    return r;
  }
  std::string dir = Temp("src");
  std::string image = Temp("wrudf.img");
  if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return r;
  {
    std::ofstream big(dir + "/large.bin", std::ios::binary);
    std::vector<char> chunk(65536);
    std::mt19937 rng(7);
    for (auto& b : chunk) b = static_cast<char>(rng());
    for (uint64_t at = 0; at < (uint64_t{megabytes} << 20); at += chunk.size()) {
      big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    for (uint32_t i = 0; i < small_files; ++i) {
      std::ofstream small(dir + "/f" + std::to_string(i), std::ios::binary);
      small.write(chunk.data(), 2048);
    }
  }
  bool ok = MakeCdrwImage(blocks, image);
  auto start = Clock::now();
  std::string cmd = "cd '" + dir +
                    "' && printf 'y\\ncp large.bin large.bin\\nquit\\n' | timeout 600 wrudf '" +
                    image + "' >/dev/null 2>&1 && sync -f '" + image + "'";
  ok = ok && std::system(cmd.c_str()) == 0;
  r.large_mb_s = megabytes / Since(start);
  std::string script = dir + "/script";
  {
    std::ofstream s(script);
    s << "y\n";
    for (uint32_t i = 0; i < small_files; ++i) s << "cp f" << i << " f" << i << "\n";
    s << "quit\n";
  }
  ok = ok && MakeCdrwImage(blocks, image);
  start = Clock::now();
  cmd = "cd '" + dir + "' && timeout 600 wrudf '" + image + "' < '" + script +
        "' >/dev/null 2>&1 && sync -f '" + image + "'";
  ok = ok && std::system(cmd.c_str()) == 0;
  double seconds = Since(start);
  r.small_per_s = small_files / seconds;
  r.small_mb_s = small_files * 2048.0 / (1 << 20) / seconds;
  std::remove(image.c_str());
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) ok = false;
  r.ok = ok;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t megabytes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100;
  uint32_t small_files = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 500;
  uint32_t tree_files = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 100000;
  if (argc > 4 || megabytes == 0 || megabytes > 600 || small_files == 0 ||
      small_files > 20000 || tree_files == 0 || tree_files > 1000000) {
    std::fprintf(stderr,
                 "usage: append_bench [megabytes 1..600] [small files 1..20000] "
                 "[files in the name tree 1..1000000]\n");
    return 2;
  }
  host::rt::SystemContext context;
  if (!host::InitHostGlobals() || !io::PoolInit({0, 1, nullptr}) ||
      !udf::append::FormatterStartup()) {
    std::fprintf(stderr, "append_bench: host, buffer pool or formatter could not start\n");
    return 1;
  }
  // Room for the large file, the small files, the volume structures and the close reserve.
  uint32_t blocks = (megabytes << 9) + small_files * 2 + 40000;
  blocks = (blocks + kPacketBlocks - 1) / kPacketBlocks * kPacketBlocks;
  Result cdr = RunFormatter(blocks, megabytes, small_files);
  Result wrudf = RunWrudf(blocks, megabytes, small_files);
  TreeResult tree = RunNameTree(tree_files);
  std::printf("append_bench: %u MB file, %u files of 2 KB, %u-block media\n", megabytes,
              small_files, blocks);
  std::printf("  CD-R (emulated)    : %8.1f MB/s  %8.0f files/s (%6.2f MB/s)  %s\n",
              cdr.large_mb_s, cdr.small_per_s, cdr.small_mb_s, cdr.ok ? "ok" : "FAILED");
  if (wrudf.ok) {
    std::printf("  wrudf (CD-RW image): %8.1f MB/s  %8.0f files/s (%6.2f MB/s)\n",
                wrudf.large_mb_s, wrudf.small_per_s, wrudf.small_mb_s);
  } else {
    std::printf("  wrudf              : not available\n");
  }
  std::printf("append_bench: %u empty files in one directory on a CD-R (emulated)\n", tree_files);
  std::printf("  created and flushed: %8.2f s\n", tree.create_s);
  std::printf("  fresh mount        : %8.1f ms\n", tree.mount_ms);
  std::printf("  first listing      : %8.1f ms (%u names, the directory loaded)\n", tree.list_ms,
              tree.listed);
  std::printf("  held per file      : %8.1f bytes (name tree, VAT and caches)  %s\n",
              tree.bytes_per_file, tree.ok ? "ok" : "FAILED");
  io::PoolShutdown();
  host::FreeHostGlobals();
  return cdr.ok && tree.ok ? 0 : 1;
}
