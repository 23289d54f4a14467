// rewrite_bench: the rewritable formatter on emulated CD-RW and DVD-RAM drives (volumes made by
// mkudffs, held in memory under the real block I/O layer). Prints the large-file write rate,
// the small-file creation rate (flushed), and the same work done by udftools' wrudf on an
// mkudffs CD-RW image file of the same size; then the allocation rate on a nearly full
// DVD-RAM-sized free-space bitmap.
//
// usage: rewrite_bench [large-file megabytes (default 100)] [small files (default 500)]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "udf/common/bench_support.h"
#include "udf/rewrite/mount.h"
#include "udf/rewrite/partition.h"

namespace {

namespace s1 = host::status1;
using udf::bench::Clock;
using udf::bench::Since;

constexpr uint32_t kBlock = 2048;
// The status bits both emulated drives share; main adds the ones that tell CD-RW from DVD-RAM.
constexpr uint64_t kWritable = s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED |
                               s1::FIXEDCAPACITY | s1::PHYSREADABLE | s1::PHYSWRITABLE |
                               s1::REWRITES;

// The GetStatus replacement set in Rig::Insert captures nothing, so the bits it adds and the
// operations it calls through to are kept in these globals. They describe one drive at a time.
uint64_t g_status1 = 0;
host::DriveOpTable g_below{};

std::string Temp(const std::string& name) { return udf::bench::Temp("rewrite_bench", name); }

// Removes an old image first so that mkudffs starts from a new file; the result is the exit status
// of the command. The path is put in single quotes for the shell and so must not contain one
// itself.
bool MakeImage(const char* media, const char* revision, uint32_t blocks, const std::string& path) {
  std::remove(path.c_str());
  std::string cmd = std::string("mkudffs --media-type=") + media + " --udfrev=" + revision +
                    " --blocksize=2048 '" + path + "' " + std::to_string(blocks) +
                    " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // The file is opened at its end, so tellg gives its size. A file that cannot be opened gives -1,
  // which becomes an empty vector.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// ok starts out false, so a run that returns early at any step is reported as failed.
struct Result {
  double large_mb_s = 0;
  double small_per_s = 0;
  bool ok = false;
};

// One emulated drive with the image; the formatter mounted on it.
struct Rig {
  host::DriveHandle drive = nullptr;
  std::unique_ptr<io::testing::FakeOptical> optical;

  // Builds the stack from the bottom: drive, status override, emulated medium, block I/O layer,
  // then the formatter mounted on top. It gives up at the first step that fails. The packet size
  // is in blocks.
  bool Insert(const std::vector<uint8_t>& image, uint64_t status1, uint32_t packet) {
    drive = host::AttachDrive('R', 0);
    if (!drive) return false;
    g_status1 = status1;
    // The table has to be saved before GetStatus is replaced, or the replacement would call
    // itself.
    g_below = *drive;
    drive->GetStatus = [](host::DriveHandle h, uint32_t* s2) {
      return g_below.GetStatus(h, s2) | g_status1;
    };
    optical = std::make_unique<io::testing::FakeOptical>(
        kBlock, packet, static_cast<uint32_t>(image.size() / kBlock));
    std::copy(image.begin(), image.end(), optical->medium().begin());
    if (!optical->Publish(drive)) return false;
    io::BlockIoFormatterRecord()->configure_drive(drive);
    uint32_t flags = 0;
    if (io::BlockIoFormatterRecord()->mount(drive, nullptr, u"", &flags, 0, nullptr) !=
        host::MOUNT_DONE)
      return false;
    return udf::rewrite::Mount(drive, nullptr, u"", &flags, 0, nullptr) == host::MOUNT_DONE;
  }
  // Unmount and flush come before the drain so that what they write is drained too. The emulated
  // medium is freed last, once the drives are released.
  void Eject() {
    drive->Unmount(drive, 0);
    drive->Flush(drive);
    optical->Drain();
    host::ReleaseAllDrives();
    optical.reset();
  }
};

// Measures two phases, each on a freshly made image: one large file, then many small ones. Both
// clocks stop after Eject, so the unmount, the flush and the drain count toward the rates.
Result RunFormatter(const char* media, const char* revision, uint64_t status1, uint32_t packet,
                    uint32_t blocks, uint32_t megabytes, uint32_t small_files) {
  Result r;
  std::string path = Temp(std::string(media) + ".img");
  if (!MakeImage(media, revision, blocks, path)) return r;
  std::vector<uint8_t> image = ReadAll(path);
  std::remove(path.c_str());
  std::vector<uint8_t> chunk(65536);
  // The fixed seed gives the same data in every run, and RunWrudf uses the same one for its files.
  std::mt19937 rng(7);
  for (auto& b : chunk) b = static_cast<uint8_t>(rng());

  Rig rig;
  if (!rig.Insert(image, status1, packet)) return r;
  host::DriveHandle d = rig.drive;
  const char16_t* big[] = {u"large.bin", nullptr};
  auto start = Clock::now();
  host::FileId id = d->Create(d, big, 1700000000);
  // ok carries through both phases: a failure here skips the writes, and later the small files as
  // well, and ends up in the result.
  bool ok = id && d->SetSize(d, id, uint64_t{megabytes} << 20);
  // The size is widened to 64 bits before the shift, since 1024 MB leaves little room in 32. A
  // chunk is 1/16 of a megabyte, so the last write ends exactly at the file size: 100 MB takes
  // 1600 writes.
  for (uint64_t at = 0; ok && at < (uint64_t{megabytes} << 20); at += chunk.size())
    ok = d->Write(d, id, at, chunk.data(), static_cast<uint32_t>(chunk.size()));
  host::FileTimes times{1700000001, 0};
  d->Close(d, id, &times);
  ok = ok && d->Flush(d);
  rig.Eject();
  r.large_mb_s = megabytes / Since(start);

  image = std::vector<uint8_t>();  // the remount starts from the blank image again
  if (!MakeImage(media, revision, blocks, path)) return r;
  image = ReadAll(path);
  std::remove(path.c_str());
  if (!rig.Insert(image, status1, packet)) return r;
  d = rig.drive;
  start = Clock::now();
  for (uint32_t i = 0; ok && i < small_files; ++i) {
    // The index is written in base 26, lowest digit first: 0 is "faaa" and 27 is "fbba". The last
    // digit has no modulo; main's limit of 17000 files keeps it within 'z', as 16999 / 676 = 25.
    std::u16string name = u"f" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'a' + i / 26 % 26) +
                          std::u16string(1, u'a' + i / 676);
    const char16_t* p[] = {name.c_str(), nullptr};
    host::FileId f = d->Create(d, p, 1700000000);
    // Each file holds exactly one 2048-byte block. The && chain stops at the first failing call,
    // and the loop ends with it.
    ok = f && d->SetSize(d, f, 2048) && d->Write(d, f, 0, chunk.data(), 2048);
    d->Close(d, f, &times);
  }
  ok = ok && d->Flush(d);
  rig.Eject();
  r.small_per_s = small_files / Since(start);
  r.ok = ok;
  return r;
}

// Does the same two phases with the external tool, on an image file instead of memory. Without
// wrudf it returns at once with ok false, and main prints "not available". The source files are
// written before the clock starts.
Result RunWrudf(uint32_t blocks, uint32_t megabytes, uint32_t small_files) {
  Result r;
  if (std::system("command -v wrudf >/dev/null 2>&1") != 0) return r;
  std::string dir = Temp("src");
  std::string image = Temp("wrudf.img");
  std::system(("mkdir -p '" + dir + "'").c_str());
  {
    std::ofstream big(dir + "/large.bin", std::ios::binary);
    std::vector<char> chunk(65536);
    std::mt19937 rng(7);
    for (auto& b : chunk) b = static_cast<char>(rng());
    for (uint64_t at = 0; at < (uint64_t{megabytes} << 20); at += chunk.size()) big.write(chunk.data(), 65536);
    for (uint32_t i = 0; i < small_files; ++i) {
      std::ofstream small(dir + "/f" + std::to_string(i), std::ios::binary);
      small.write(chunk.data(), 2048);
    }
  }
  if (!MakeImage("cdrw", "1.50", blocks, image)) return r;
  auto start = Clock::now();
  // The shell's printf turns the escaped \n into line ends, which feed wrudf its commands. The
  // timeout bounds a hung tool, and sync -f has the image's file system written back within the
  // measured time.
  std::string cmd = "cd '" + dir + "' && printf 'y\\ncp large.bin large.bin\\nquit\\n' | timeout 600 wrudf '" +
                    image + "' >/dev/null 2>&1 && sync -f '" + image + "'";
  bool ok = std::system(cmd.c_str()) == 0;
  r.large_mb_s = megabytes / Since(start);
  // A new image, so that the small files do not share the medium with the large one.
  if (!MakeImage("cdrw", "1.50", blocks, image)) return r;
  // The copy commands go through a file, since there can be thousands of them. The block below
  // closes the stream, and so flushes it, before wrudf reads the script.
  std::string script = dir + "/script";
  {
    std::ofstream s(script);
    s << "y\n";
    for (uint32_t i = 0; i < small_files; ++i) s << "cp f" << i << " f" << i << "\n";
    s << "quit\n";
  }
  start = Clock::now();
  cmd = "cd '" + dir + "' && timeout 600 wrudf '" + image + "' < '" + script + "' >/dev/null 2>&1 && sync -f '" +
        image + "'";
  // The command stands before ok, so it runs even when the large-file phase failed.
  ok = std::system(cmd.c_str()) == 0 && ok;
  r.small_per_s = small_files / Since(start);
  std::remove(image.c_str());
  std::system(("rm -rf '" + dir + "'").c_str());
  r.ok = ok;
  return r;
}

// Allocation on a DVD-RAM-sized partition with one free block in every 64.
double AllocationRate(uint32_t* allocations) {
  // The volume is set up by hand, with no drive or medium behind it, so the rate is that of the
  // bitmap search and its bookkeeping.
  udf::rewrite::SpaceVolume v;
  v.packet_blocks = 16;
  v.block_size = kBlock;
  const uint32_t length = 2295104;  // 4.7 GB
  v.media_blocks = length + 4096;
  v.highest_used_block = length;
  udf::rewrite::AddPartition(&v, 0, 1024, length);
  udf::rewrite::Partition* p = udf::rewrite::FindPartition(&v, 0);
  // Each word covers 32 blocks and every second one gets a single set bit, which leaves 2295104 /
  // 64 = 35861 free blocks, no two of them adjacent.
  for (uint32_t pos = 0; pos < length; pos += 32)
    udf::rewrite::BitmapSetWord(p, pos, (pos / 32) % 2 ? 1u : 0u);
  // The clock starts after the bitmap is filled. The loop ends at 20000 runs or at the first
  // refusal, so the count is returned along with the rate.
  auto start = Clock::now();
  uint32_t n = 0;
  uint32_t block = 0, got = 0;
  while (n < 20000 && udf::rewrite::AllocateRun(&v, p, kBlock, &block, &got,
                                                udf::rewrite::kKindUnreserved, false, false))
    ++n;
  *allocations = n;
  return n / Since(start);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t megabytes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100;
  uint32_t small_files = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 500;
  // Text that is not a number parses as 0 and is turned away here too.
  if (megabytes == 0 || megabytes > 1024 || small_files == 0 || small_files > 17000) {
    std::fprintf(stderr, "usage: rewrite_bench [megabytes 1..1024] [small files 1..17000]\n");
    return 2;
  }
  if (std::system("command -v mkudffs >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "rewrite_bench: mkudffs (udftools) is needed\n");
    return 1;
  }
  host::rt::SystemContext context;
  // The order matters: host globals, then the buffer pool, then the formatter, each started if the
  // one before succeeded.
  if (!host::InitHostGlobals() || !io::PoolInit({0, 1, nullptr}) ||
      !udf::rewrite::FormatterStartup()) {
    std::fprintf(stderr, "rewrite_bench: host, buffer pool or formatter could not start\n");
    return 1;
  }
  // Room for the large file, the small files and the volume structures.
  uint32_t blocks = (megabytes << 9) + small_files * 2 + 16384;
  // Rounds up to a multiple of 32, so that both packet sizes, 32 and 16, divide the medium evenly.
  // The defaults give 51200 + 1000 + 16384 = 68584, rounded to 68608.
  blocks = (blocks + 31) / 32 * 32;
  const uint64_t cd = kWritable | s1::OPTICAL_CD | s1::OPTICAL_REWRITABLE;
  const uint64_t ram = kWritable | s1::OPTICAL_DVD | s1::OPTICAL_RAM | s1::OPTICAL_REWRITABLE |
                       s1::HARDWARE_DEFECT_MAPPING;
  Result cdrw = RunFormatter("cdrw", "1.50", cd, 32, blocks, megabytes, small_files);
  Result dvdram = RunFormatter("dvdram", "2.00", ram, 16, blocks, megabytes, small_files);
  Result wrudf = RunWrudf(blocks, megabytes, small_files);
  std::printf("rewrite_bench: %u MB file, %u files of 2 KB, %u-block media\n", megabytes,
              small_files, blocks);
  std::printf("  CD-RW (emulated)   : %8.1f MB/s  %8.0f files/s  %s\n", cdrw.large_mb_s,
              cdrw.small_per_s, cdrw.ok ? "ok" : "FAILED");
  std::printf("  DVD-RAM (emulated) : %8.1f MB/s  %8.0f files/s  %s\n", dvdram.large_mb_s,
              dvdram.small_per_s, dvdram.ok ? "ok" : "FAILED");
  if (wrudf.ok)
    std::printf("  wrudf (image file) : %8.1f MB/s  %8.0f files/s\n", wrudf.large_mb_s,
                wrudf.small_per_s);
  else
    std::printf("  wrudf              : not available\n");
  uint32_t allocations = 0;
  double rate = AllocationRate(&allocations);
  std::printf("  allocation, nearly full 4.7 GB bitmap: %u runs at %.0f per second\n",
              allocations, rate);
  // The pool goes down before the host globals, the reverse of the start.
  io::PoolShutdown();
  host::FreeHostGlobals();
  // The wrudf comparison does not affect the exit status, so the benchmark can succeed on a
  // machine without it.
  return cdrw.ok && dvdram.ok ? 0 : 1;
}
