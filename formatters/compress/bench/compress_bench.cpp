// compress_bench: the compression formatter's figures.
//
// 1. The LZS codec beside zlib at level 1 on one mixed corpus (this repository's sources and a
//    built binary), both in 64 KiB blocks with a fresh history per block as the container's
//    log compresses them: compress and decompress MB/s of input and the ratio, best of a few
//    passes, wall time and the thread's CPU time (the machine may be shared).
// 2. The whole stack: a machine booted in this process with one emulated drive, formatted once
//    plain and once with /C, a file of compressible data written through the Win32 stand-in
//    onto X: and flushed, the volume mounted afresh, the file read back and compared. Prints
//    MB/s both ways for both volumes, with the process's CPU time beside the wall time: where
//    wall time far exceeds CPU time the stack waits in its layers rather than working.
//
// usage: compress_bench [megabytes (default 100)] [drive kind (default dvdram)] [stack]
//        (with "stack" only the whole stack runs)
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/system.h"
#include "formatters/lzs/lzs.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"
#include "platform/win32/win32.h"
#include "udf/common/bench_support.h"

namespace {

namespace fs = std::filesystem;
namespace win32 = platform::win32;
using udf::bench::Clock;
using udf::bench::Since;

// The codec loops step through the corpus in units of this size and their buffers are sized from
// it. The heading RunCodecs prints says "64 KiB" as fixed text, so a change here must be made
// there too.
constexpr size_t kBlock = 65536;
constexpr int kPasses = 3;
constexpr size_t kMaxBinaryBytes = 8u << 20;

// Counts only the calling thread, which suits the codec runs because Measure calls the codec
// directly on its own thread.
double ThreadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// User plus system time summed over all threads of the process, so work done on the stack's other
// threads is counted and the result can exceed the wall time.
double ProcessCpu() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

// Reads the whole file before cutting it to the limit. A file that cannot be opened yields no
// bytes and adds nothing.
void Append(std::vector<uint8_t>* to, const fs::path& file, size_t limit) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(std::min(bytes.size(), limit));
  to->insert(to->end(), bytes.begin(), bytes.end());
}

// The repository's sources, then this program's own binary.
std::vector<uint8_t> Corpus(size_t* source_bytes) {
  std::vector<uint8_t> corpus;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(QUILLON_SOURCE_DIR); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    // Pruning applies to any directory whose name starts with "build" or a dot. Nothing below it
    // is visited, which keeps generated files and hidden folders out of the corpus.
    if (it->is_directory() && (name.rfind("build", 0) == 0 || name[0] == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".md" || ext == ".inc" ||
                                  name == "CMakeLists.txt"))
      files.push_back(it->path());
  }
  // Directory iteration has no specified order. Sorting gives the same block contents, and so the
  // same ratio, for the same set of sources.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) Append(&corpus, f, SIZE_MAX);
  *source_bytes = corpus.size();
  // Appended after source_bytes was taken, so the caller gets the binary's share by subtracting
  // that from the corpus size.
  Append(&corpus, "/proc/self/exe", kMaxBinaryBytes);
  return corpus;
}

// Rates are in millions of uncompressed bytes per second in both directions, so they compare
// directly whatever the ratio. Once ok turns false it stays false.
struct CodecFigures {
  double compress_mb_s = 0, decompress_mb_s = 0;          // wall
  double compress_cpu_mb_s = 0, decompress_cpu_mb_s = 0;  // thread CPU
  double ratio = 0;
  bool ok = true;
};

// A codec as the bench drives it: one block in, its output out, and back.
struct Codec {
  // Takes input, input length, output and output capacity, and returns the number of bytes
  // produced.
  std::function<size_t(const uint8_t*, size_t, uint8_t*, size_t)> compress;
  // Here the last argument is the exact original length, not just a capacity; the result is true
  // only if that many bytes came out.
  std::function<bool(const uint8_t*, size_t, uint8_t*, size_t)> decompress;
};

// Compresses all blocks in each pass, keeps the first pass's output, then decompresses that output
// in a second set of passes. The best wall time and best CPU time are taken separately and may
// come from different passes.
CodecFigures Measure(const Codec& codec, const std::vector<uint8_t>& corpus) {
  CodecFigures f;
  // Rounds up so that a short tail gets its own block: 100000 bytes give 2 blocks, the second of
  // 34464 bytes.
  const size_t blocks = (corpus.size() + kBlock - 1) / kBlock;
  std::vector<std::vector<uint8_t>> packed(blocks);
  // Output has room for twice the input and 1024 bytes more, since data that does not compress can
  // grow.
  std::vector<uint8_t> out(2 * kBlock + 1024), back(kBlock);
  double best_wall = 1e9, best_cpu = 1e9;
  size_t total = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto start = Clock::now();
    double cpu = ThreadCpu();
    // Restarted in each pass so that the ratio is taken over one pass, not the sum of all.
    total = 0;
    for (size_t b = 0; b < blocks; ++b) {
      size_t n = std::min(kBlock, corpus.size() - b * kBlock);
      size_t c = codec.compress(corpus.data() + b * kBlock, n, out.data(), out.size());
      // This copy falls inside the timed region, but only in the first pass; the later passes run
      // without it and can set the best time.
      if (pass == 0) packed[b].assign(out.begin(), out.begin() + c);
      total += c;
    }
    best_wall = std::min(best_wall, Since(start));
    best_cpu = std::min(best_cpu, ThreadCpu() - cpu);
  }
  const double mb = corpus.size() / 1e6;
  f.compress_mb_s = mb / best_wall;
  f.compress_cpu_mb_s = mb / best_cpu;
  f.ratio = static_cast<double>(corpus.size()) / total;
  best_wall = best_cpu = 1e9;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto start = Clock::now();
    double cpu = ThreadCpu();
    for (size_t b = 0; b < blocks; ++b) {
      size_t n = std::min(kBlock, corpus.size() - b * kBlock);
      // The contents are compared in the first pass only, so that later passes time decompression
      // alone. The codec's own result is checked in every pass.
      if (!codec.decompress(packed[b].data(), packed[b].size(), back.data(), n) ||
          (pass == 0 && std::memcmp(back.data(), corpus.data() + b * kBlock, n) != 0))
        f.ok = false;
    }
    best_wall = std::min(best_wall, Since(start));
    best_cpu = std::min(best_cpu, ThreadCpu() - cpu);
  }
  f.decompress_mb_s = mb / best_wall;
  f.decompress_cpu_mb_s = mb / best_cpu;
  return f;
}

void PrintCodec(const char* name, const CodecFigures& f) {
  std::printf("  %-8s ratio %5.2f:1   compress %7.1f MB/s (cpu %7.1f)   decompress %7.1f MB/s (cpu %7.1f)%s\n",
              name, f.ratio, f.compress_mb_s, f.compress_cpu_mb_s, f.decompress_mb_s,
              f.decompress_cpu_mb_s, f.ok ? "" : "   ROUND TRIP FAILED");
}

void RunCodecs() {
  size_t source_bytes = 0;
  const std::vector<uint8_t> corpus = Corpus(&source_bytes);
  std::printf("codec: %.1f MB corpus (%.1f MB of sources, %.1f MB of binary), 64 KiB blocks, best of %d\n",
              corpus.size() / 1e6, source_bytes / 1e6, (corpus.size() - source_bytes) / 1e6, kPasses);

  lzs::Encoder encoder;
  lzs::Decoder decoder;
  Codec lzs_codec{
      [&](const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
        size_t written = 0;
        // Starting afresh for each block drops the earlier history, so each block can be
        // decompressed on its own.
        encoder.Begin();
        // The capacity is reduced by kEndBytes to leave End room to write behind the compressed
        // data.
        encoder.Compress(in, n, out, cap - lzs::kEndBytes, &written);
        return written + encoder.End(out + written);
      },
      [&](const uint8_t* in, size_t n, uint8_t* out, size_t size) {
        decoder.Begin(in, n);
        return decoder.Read(out, size) == size;
      }};
  PrintCodec("LZS", Measure(lzs_codec, corpus));

  z_stream deflater{}, inflater{};
  // Set up once and only reset per block: deflateReset clears the history but keeps the allocated
  // state, so allocation stays out of the timings.
  deflateInit(&deflater, 1);
  inflateInit(&inflater);
  Codec zlib_codec{
      [&](const uint8_t* in, size_t n, uint8_t* out, size_t cap) -> size_t {
        deflateReset(&deflater);
        deflater.next_in = const_cast<uint8_t*>(in);
        deflater.avail_in = static_cast<uInt>(n);
        deflater.next_out = out;
        deflater.avail_out = static_cast<uInt>(cap);
        // Z_FINISH asks for the complete stream in a single call, which relies on the output
        // buffer being large enough for the whole block.
        deflate(&deflater, Z_FINISH);
        return cap - deflater.avail_out;
      },
      [&](const uint8_t* in, size_t n, uint8_t* out, size_t size) {
        inflateReset(&inflater);
        inflater.next_in = const_cast<uint8_t*>(in);
        inflater.avail_in = static_cast<uInt>(n);
        inflater.next_out = out;
        inflater.avail_out = static_cast<uInt>(size);
        // Both tests matter: the stream must have reached its end, and it must have filled exactly
        // the block's original length.
        return inflate(&inflater, Z_FINISH) == Z_STREAM_END && inflater.avail_out == 0;
      }};
  PrintCodec("zlib -1", Measure(zlib_codec, corpus));
  deflateEnd(&deflater);
  inflateEnd(&inflater);
}

// ------------------------------------------------------------------------------ whole stack

struct StackFigures {
  // An empty error means the run succeeded. Figures of a phase that never ran stay 0.
  double write_mb_s = 0, read_mb_s = 0;
  double write_wall = 0, write_cpu = 0, read_wall = 0, read_cpu = 0;
  std::string error;
};

// Compressible data: words of a small vocabulary with numbers, about 3:1 for LZS.
std::vector<uint8_t> Data(size_t size) {
  static const char* words[] = {"volume ", "packet ", "the ", "of ", "written ", "block ",
                                "file ", "container ", "log ", "compressed\n"};
  std::vector<uint8_t> data(size);
  // A fixed seed makes the data identical from run to run, so results can be compared.
  uint32_t x = 12345;
  size_t at = 0;
  while (at < size) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, so the choice uses bits from 16
    // up. The first step gives x = 3554416254; shifted by 16 that is 54236, whose remainder 6
    // picks "file ".
    std::string w = words[(x >> 16) % 10];
    if ((x >> 8) % 7 == 0) w = std::to_string(x % 100000) + " ";
    for (char c : w) {
      // The last word is cut off where the requested size is reached.
      if (at == size) break;
      data[at++] = static_cast<uint8_t>(c);
    }
  }
  return data;
}

// One oum command line in the booted machine; its output is kept.
int Oum(std::vector<std::string> words, std::string* output) {
  words.insert(words.begin(), "oum");
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so the vector must not change from here until the
  // program returns.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::ostringstream out;
  std::istringstream in;
  console::SetStreams(&out, &in);
  int code = console::RunProgram(static_cast<int>(words.size()), argv.data());
  // The streams are locals of this function, so the console must let go of them before it returns.
  console::SetStreams(nullptr, nullptr);
  if (output) *output = out.str();
  return code;
}

// Boots the machine of `text` in this process, its drives enabled and mounted.
std::unique_ptr<platform::machine::Machine> Boot(const std::string& text, const fs::path& dir,
                                                 std::string* error) {
  // Returns null if the text does not parse or the boot fails; a console session is started only
  // for a machine that came up.
  platform::machine::MachineConfig config;
  if (!platform::machine::ParseMachineFile(text, dir.string(), &config, error)) return nullptr;
  platform::machine::BootOptions options;
  options.drives = platform::ntscsi::StorageDriveHooks();
  auto machine = platform::machine::Machine::Boot(config, console::SystemCatalog(), options, error);
  if (machine) console::StartSession();
  return machine;
}

// Formats, writes and flushes in one boot, then reads and compares in a second. The first failure
// is kept in error and the later phases are skipped, while shutdown and removal of the folder
// still take place.
StackFigures RunStack(const std::string& kind, bool compressed, const std::vector<uint8_t>& data) {
  StackFigures f;
  const fs::path dir = udf::bench::Temp("compress_bench", kind + (compressed ? "-c" : "-p"));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Half as much again as the data needs in 2048-byte units, plus a fixed 40000. For 100 MiB that
  // is 51200, then 76800, then 116800 blocks.
  const uint64_t blocks = data.size() / 2048 * 3 / 2 + 40000;
  // The disc image lies in the run's own folder and outlives the first machine, so the second boot
  // with the same text finds the written volume.
  const std::string text = "[Machine]\nFolder=" + (dir / "m").string() + "\n[Drive X]\nKind=" + kind +
                           "\nImage=" + (dir / "disc.img").string() + "\nBlocks=" + std::to_string(blocks) + "\n";
  constexpr size_t kChunk = 1u << 20;
  std::string error, out;
  // The first boot formats and writes.
  auto machine = Boot(text, dir, &error);
  if (!machine) {
    f.error = error;
    return f;
  }
  std::vector<std::string> format = {"/q", "FORMAT"};
  if (kind == "cdrw") format.push_back("/F");
  if (compressed) format.push_back("/C");
  for (const char* w : {"X:", "UDF", "BENCH"}) format.push_back(w);
  if (Oum(format, &out) != 0) f.error = "FORMAT: " + out;
  if (f.error.empty()) {
    // The clock starts after formatting, so only creating, writing, closing and flushing the file
    // are measured.
    auto start = Clock::now();
    double cpu = ProcessCpu();
    win32::HANDLE h = win32::CreateFileA("X:\\data.bin", win32::GENERIC_WRITE, 0, nullptr,
                                         win32::CREATE_ALWAYS, 0, nullptr);
    bool ok = h != win32::INVALID_HANDLE_VALUE;
    for (size_t at = 0; ok && at < data.size(); at += kChunk) {
      // The last chunk may be shorter than 1 MiB. A write that reports fewer bytes than asked ends
      // the loop as a failure.
      win32::DWORD n = static_cast<win32::DWORD>(std::min(kChunk, data.size() - at)), done = 0;
      ok = win32::WriteFile(h, data.data() + at, n, &done, nullptr) && done == n;
    }
    if (h != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(h);
    // Flushing belongs to the timed part, so data still held in memory is charged to the write
    // figure. It is skipped if a write already failed.
    ok = ok && Oum({"/q", "FLUSH", "X:"}, &out) == 0;
    f.write_wall = Since(start);
    f.write_cpu = ProcessCpu() - cpu;
    if (!ok) f.error = "write: " + out;
  }
  // Handles are closed before the machine they belong to shuts down, and the machine is gone
  // before another is booted on the same image.
  win32::CloseAllHandles();
  machine->Shutdown(&error);
  machine.reset();
  // A new boot reads it back: nothing of the file is left in memory.
  if (f.error.empty()) machine = Boot(text, dir, &error);
  if (f.error.empty() && !machine) f.error = error;
  if (f.error.empty()) {
    auto start = Clock::now();
    double cpu = ProcessCpu();
    win32::HANDLE h = win32::CreateFileA("X:\\data.bin", win32::GENERIC_READ, win32::FILE_SHARE_READ,
                                         nullptr, win32::OPEN_EXISTING, 0, nullptr);
    bool ok = h != win32::INVALID_HANDLE_VALUE;
    std::vector<uint8_t> back(kChunk);
    for (size_t at = 0; ok && at < data.size(); at += kChunk) {
      win32::DWORD n = static_cast<win32::DWORD>(std::min(kChunk, data.size() - at)), done = 0;
      // The comparison runs inside the timed loop, so the read figure includes its cost.
      ok = win32::ReadFile(h, back.data(), n, &done, nullptr) && done == n &&
           std::memcmp(back.data(), data.data() + at, n) == 0;
    }
    if (h != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(h);
    f.read_wall = Since(start);
    f.read_cpu = ProcessCpu() - cpu;
    if (!ok) f.error = "the file read back differs (error " + std::to_string(win32::GetLastError()) + ")";
  }
  // The pointer was emptied after the first boot, so it is set here only if the second boot
  // succeeded.
  if (machine) {
    win32::CloseAllHandles();
    machine->Shutdown(&error);
  }
  fs::remove_all(dir);
  const double mb = data.size() / 1e6;
  if (f.write_wall > 0) f.write_mb_s = mb / f.write_wall;
  if (f.read_wall > 0) f.read_mb_s = mb / f.read_wall;
  return f;
}

void PrintStack(const char* name, const StackFigures& f) {
  if (!f.error.empty()) {
    std::printf("  %-10s FAILED: %s\n", name, f.error.c_str());
    return;
  }
  std::printf("  %-10s write %7.1f MB/s (%.2f s wall, %.2f s cpu)   read %7.1f MB/s (%.2f s wall, %.2f s cpu)\n",
              name, f.write_mb_s, f.write_wall, f.write_cpu, f.read_mb_s, f.read_wall, f.read_cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::string kind = argc > 2 ? argv[2] : "dvdram";
  if (!(argc > 3 && std::string(argv[3]) == "stack")) RunCodecs();
  // The argument counts units of 1048576 bytes while the rates use 1000000, so the default 100 is
  // reported as a run over 104.9 million bytes.
  const std::vector<uint8_t> data = Data(megabytes << 20);
  std::printf("whole stack: %zu MB of compressible data onto an emulated %s through X:\n", megabytes,
              kind.c_str());
  // Both volumes get the same data, one run after the other, so the two do not compete for the
  // processor.
  StackFigures plain = RunStack(kind, false, data);
  PrintStack("plain", plain);
  StackFigures compressed = RunStack(kind, true, data);
  PrintStack("compressed", compressed);
  if (plain.error.empty() && compressed.error.empty())
    std::printf("  compressed / plain: write %.2f, read %.2f\n", compressed.write_mb_s / plain.write_mb_s,
                compressed.read_mb_s / plain.read_mb_s);
  // Zero only when both stack runs finished without an error.
  return plain.error.empty() && compressed.error.empty() ? 0 : 1;
}
