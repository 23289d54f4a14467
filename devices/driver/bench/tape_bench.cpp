// tape_bench: streams data to an emulated DDS tape drive through the device driver and back:
// QWRITE requests of 128 KB in fixed 512-byte blocks, then a rewind and QREAD requests of the
// same size. The cartridge is an image file in a scratch folder. Prints MB/s of each direction
// and checks that what was read is what was written.
//
//   tape_bench [megabytes]        (default 256)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/driver/driver.h"
#include "devices/driver/target_transport.h"
#include "platform/core/handles.h"
#include "platform/storage/tape_drive.h"

namespace {

using namespace edm;
using Clock = std::chrono::steady_clock;

// Times one write pass and one read pass over the same stretch of tape. main stacks cartridge,
// drive, transport and driver, installs the driver once to pass the configuration through it and
// again to open drive and media, then sends both passes with a single reused Request. Run waits
// for each request before the next is sent, so the figures are for one request in flight at a
// time. They also include filling and comparing the data, which PatternByte derives from the
// offset so that no copy is kept.
constexpr uint32_t kBlock = 512;
constexpr uint16_t kBlocksPerRequest = 256;  // 128 KB, the adapter's transfer limit

// The handles refer to the bytes of req and data, so they are declared after them: construction
// needs the bytes first, and destruction in reverse order drops the handles first. With length 0
// no data handle is made or set.
struct Request {
  IOREQ req;
  std::vector<uint8_t> data;
  platform::ScopedAddress handle{req.raw, kIoreqSize};
  std::unique_ptr<platform::ScopedAddress> data_handle;
  Request(uint8_t command, size_t length) : data(length) {
    req.set_command(command);
    if (length) {
      data_handle = std::make_unique<platform::ScopedAddress>(data.data(), data.size());
      req.set_data(data_handle->handle());
    }
  }
};

uint16_t Run(devices::Driver& driver, Request& r) {
  driver.ReqIO(r.handle.handle());
  for (;;) {
    const platform::AddrHandle h = driver.GetCompletedIO(1);
    // A completion of some other request is dropped and the wait goes on.
    if (h == r.handle.handle()) return r.req.StatusWord();
    // No completed request ends the wait with a nonzero word, which callers testing for 0 take as
    // failure.
    if (h == 0) return 0xFFFF;
  }
}

// The product repeats every 256 bytes; adding the block number makes neighbouring blocks differ,
// as block 0 starts with 0 and block 1 with 1.
uint8_t PatternByte(uint64_t offset) { return static_cast<uint8_t>(offset * 13 + (offset >> 9)); }

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number parses as 0 and so ends in the usage message.
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (megabytes == 0 || megabytes > 4096) {
    std::fprintf(stderr, "usage: tape_bench [megabytes 1..4096]\n");
    return 2;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tape_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Stays 1 unless both passes finish. The inner scope destroys the driver and drive before their
  // folder is removed.
  int code = 1;
  {
    platform::storage::TapeDrive drive(platform::storage::DefaultTapeIdentity());
    std::string error;
    // The tape gets 64 MB more than the data needs: 320 MB for the default 256.
    auto cart = platform::storage::TapeCartridge::Open((dir / "tape.img").string(),
                                                       drive.BlankCartridge((megabytes + 64) << 20), &error);
    if (!cart) {
      std::fprintf(stderr, "tape_bench: %s\n", error.c_str());
      return 1;
    }
    drive.Insert(std::move(cart));
    devices::TargetTransport transport({{&drive, 2, 0}});
    devices::MemoryRegistry registry;
    devices::Driver driver({&transport, &registry});
    DRIVER_CONFIG config;
    config.set_api_ver(13);
    config.set_api_min(1);
    config.set_io_port(0xFFFF);
    // Captures config by reference, so the second install uses what the first round copied back
    // into it.
    auto install = [&] {
      return driver.Install(std::span<uint8_t, kDriverConfigSize>(config.raw, kDriverConfigSize));
    };
    Request pass(QCONFIGFIRST, kDriverConfigSize);
    std::copy_n(config.raw, kDriverConfigSize, pass.data.data());
    Request open_drive(QOPENDRIVE, kDriveOpenBlockSize);
    Request open_media(QOPENMEDIA, kMediaInfoSize);
    bool ok = install() == 0 && Run(driver, pass) == 0;
    if (ok) {
      std::copy_n(pass.data.data(), kDriverConfigSize, config.raw);
      driver.Uninstall();
      // Media is opened only after the drive. The block size must equal kBlock, because the stream
      // counts in blocks but sizes its buffer in bytes.
      ok = install() == 0 && Run(driver, open_drive) == 0 && Run(driver, open_media) == 0 &&
           MediaInfoView(open_media.data.data()).block_size() == kBlock;
    }
    if (!ok) {
      std::fprintf(stderr, "tape_bench: the tape does not open\n");
    } else {
      const uint64_t total_blocks = (megabytes << 20) / kBlock;
      Request io(QWRITE, size_t{kBlocksPerRequest} * kBlock);
      // Returns the seconds taken, or -1 after printing what failed.
      auto stream = [&](uint8_t command, uint8_t first_seek) -> double {
        const auto start = Clock::now();
        for (uint64_t done = 0; done < total_blocks; done += kBlocksPerRequest) {
          // A megabyte is 2048 blocks, exactly 8 requests, so with whole megabytes each request is
          // full.
          const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>(kBlocksPerRequest, total_blocks - done));
          io.req.set_command(command);
          io.req.set_count(n);
          io.req.set_address(0);
          // Only the first request of a pass may seek; the later ones carry on where the tape
          // stopped.
          io.req.set_seek_mode(done == 0 ? first_seek : static_cast<uint8_t>(SeekMode::NONE));
          io.req.set_options(CLEAR_ERROR);
          if (command == QWRITE)
            for (uint32_t i = 0; i < n * kBlock; ++i) io.data[i] = PatternByte(done * kBlock + i);
          // A zero status is not enough: blocks left over mean a short transfer and also fail the
          // pass.
          if (Run(driver, io) != 0 || io.req.count_left() != 0) {
            std::fprintf(stderr, "tape_bench: %s failed at block %llu (status 0x%04X)\n",
                         command == QWRITE ? "QWRITE" : "QREAD", static_cast<unsigned long long>(done),
                         io.req.StatusWord());
            return -1;
          }
          if (command == QREAD)
            for (uint32_t i = 0; i < n * kBlock; ++i)
              if (io.data[i] != PatternByte(done * kBlock + i)) {
                // With done at 256 and i at 1030 the block named is 258.
                std::fprintf(stderr, "tape_bench: block %llu reads back different\n",
                             static_cast<unsigned long long>(done + i / kBlock));
                return -1;
              }
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
      };
      const double write_s = stream(QWRITE, static_cast<uint8_t>(SeekMode::NONE));
      // Reading starts with a seek to BOT, since the write pass leaves the tape behind its data. A
      // failed write skips the read.
      const double read_s = write_s < 0 ? -1 : stream(QREAD, static_cast<uint8_t>(SeekMode::BOT));
      if (write_s > 0 && read_s > 0) {
        std::printf("tape_bench: %llu MB in %u-byte blocks, %u KB per request\n",
                    static_cast<unsigned long long>(megabytes), kBlock, kBlocksPerRequest * kBlock / 1024);
        std::printf("write: %.1f MB/s (%.2f s)\n", static_cast<double>(megabytes) / write_s, write_s);
        std::printf("read:  %.1f MB/s (%.2f s)\n", static_cast<double>(megabytes) / read_s, read_s);
        code = 0;
      }
    }
    while (driver.install_count()) driver.Uninstall();
  }
  // Taking the error code keeps a failed cleanup from throwing or changing the exit code.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return code;
}
