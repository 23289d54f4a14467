// io_bench: sequential packet writes through the block I/O layer onto a drive held in memory.
// Prints the write throughput in MB/s and the device requests per MB.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/drive.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/fake_optical.h"

namespace {

uint32_t g_done = 0;
const io::BlockIoInterface* g_table = nullptr;
io::BlockIoHandle g_io = nullptr;

void OnWritten(void*, io::BLOCKIO_BUFFER buffer, uint32_t, uint32_t, uint32_t, uint32_t,
               uint32_t, uint32_t, uint32_t, uint32_t) {
  ++g_done;
  g_table->FreeWriteBuffer(g_io, buffer);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t megabytes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 2048;
  if (megabytes == 0 || megabytes > 65536) {
    std::fprintf(stderr, "usage: io_bench [megabytes 1..65536]\n");
    return 2;
  }
  const uint32_t block_size = 2048, packet = 32;  // 64 KB packets
  const uint32_t packets = megabytes * 16;
  host::rt::SystemContext context;
  if (!host::InitHostGlobals() || !io::PoolInit({0, 1, nullptr})) {
    std::fprintf(stderr, "io_bench: host or buffer pool could not start\n");
    return 1;
  }
  host::DriveHandle drive = host::AttachDrive('Q', 0);
  // The drive keeps no data (only its request log and end of data), so the figure is the
  // layer's own cost per packet.
  io::testing::FakeOptical optical(block_size, packet, packets * packet, false);
  if (drive == nullptr || !optical.Publish(drive)) {
    std::fprintf(stderr, "io_bench: no drive\n");
    return 1;
  }
  io::BlockIoFormatterRecord()->configure_drive(drive);
  uint32_t flags = 0;
  if (io::BlockIoFormatterRecord()->mount(drive, nullptr, u"", &flags, 0, nullptr) != 4) {
    std::fprintf(stderr, "io_bench: block layer did not bind\n");
    return 1;
  }
  g_table = io::FindBlockIo(drive);
  g_io = g_table->Open(drive);
  auto start = std::chrono::steady_clock::now();
  for (uint32_t p = 0; p < packets; ++p) {
    void* data = nullptr;
    uint32_t blocks = 0;
    io::BLOCKIO_BUFFER b = g_table->GetWriteBuffer(g_io, 0, 0, p * packet, 1, &data, &blocks);
    if (b == nullptr) {
      std::fprintf(stderr, "io_bench: no write buffer\n");
      return 1;
    }
    std::memset(data, static_cast<int>(p), 64);
    g_table->WriteAsync(g_io, b, 1, OnWritten, nullptr);
  }
  bool ok = drive->Flush(drive);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t requests = optical.Log().size();
  std::printf("io_bench: %u MB in %.3f s: %.1f MB/s, %.3f device requests per MB, %s\n",
              megabytes, seconds, megabytes / seconds,
              static_cast<double>(requests) / megabytes, ok && g_done == packets ? "ok" : "FAILED");
  drive->Unmount(drive, 0);
  host::ReleaseAllDrives();
  io::PoolShutdown();
  host::FreeHostGlobals();
  return ok ? 0 : 1;
}
