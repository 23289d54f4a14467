// io_bench: sequential packet writes through the block I/O layer, either onto a drive held in
// memory (the layer's own cost) or, with --drive KIND, through the device driver manager and the
// device driver hydmcdb down the storage stack to an emulated recorder whose medium is an image
// file. Prints the write throughput in MB/s, the device requests per MB and per packet.
//
//   io_bench [megabytes]
//   io_bench --drive dvdram|dvdplusrw|... [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "devices/driver/nt_driver.h"
#include "devices/manager/edm.h"
#include "devices/manager/nt_driver.h"
#include "host/control/protocol.h"
#include "io/optical_attach.h"
#include "platform/ntscsi/storage_stack.h"
#include "platform/nt/nt.h"
#include "platform/storage/open_drive.h"

#include "host/drive.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "io/buffer_pool.h"
#include "io/fake_optical.h"

namespace {

// Counts the buffers handed back by OnWritten; compared with the number submitted to tell whether
// the run was complete.
uint32_t g_done = 0;
// The callback is registered with a null context, so it finds the block layer and the open handle
// through these globals. Both must be set before the first WriteAsync.
const io::BlockIoInterface* g_table = nullptr;
io::BlockIoHandle g_io = nullptr;

// A buffer handed to WriteAsync belongs to the layer until this call, which returns it to the
// layer for reuse.
void OnWritten(void*, io::BLOCKIO_BUFFER buffer, uint32_t, uint32_t, uint32_t, uint32_t,
               uint32_t, uint32_t, uint32_t, uint32_t) {
  ++g_done;
  g_table->FreeWriteBuffer(g_io, buffer);
}

}  // namespace

// Writes `megabytes` of sequential buffers (as many whole packets as a 64 KB buffer holds)
// from block `first` through the mounted block layer and flushes. Prints the figures.
bool WriteSequential(host::DriveHandle drive, uint32_t megabytes, uint32_t first,
                     const char* what) {
  // Call only after the block formatter's mount has answered 4: the table found here is used
  // without a null check.
  g_table = io::FindBlockIo(drive);
  g_io = g_table->Open(drive);
  uint32_t block_size = 0, packet = 0;
  g_table->GetGeometry(drive, &block_size, &packet, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Also protects the arithmetic below: a zero size would divide by zero, and a packet above 64 KB
  // would give zero packets per buffer.
  if (g_io == nullptr || block_size == 0 || packet == 0 || packet * block_size > 0x10000) {
    std::fprintf(stderr, "io_bench: the medium has no usable geometry\n");
    return false;
  }
  // With 2048-byte blocks and 16-block packets, a packet is 32 KB, so a buffer takes 2 packets or
  // 32 blocks.
  const uint32_t per_buffer = 0x10000 / (packet * block_size);
  const uint32_t buffer_blocks = per_buffer * packet;
  // Computed in 64 bits, since 4096 MB already exceeds 32 bits in bytes. At 2048 bytes a block,
  // 512 MB is 262144 blocks, or 8192 buffers of 32.
  const uint64_t total_blocks = uint64_t{megabytes} * (1 << 20) / block_size;
  // A remainder smaller than one buffer is not written; the megabytes printed later are computed
  // from the buffers, so the rate stays true.
  const uint32_t buffers = static_cast<uint32_t>(total_blocks / buffer_blocks);
  g_done = 0;
  auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < buffers; ++i) {
    void* data = nullptr;
    uint32_t blocks = 0;
    io::BLOCKIO_BUFFER b =
        g_table->GetWriteBuffer(g_io, 0, 0, first + i * buffer_blocks, per_buffer, &data, &blocks);
    if (b == nullptr) {
      std::fprintf(stderr, "io_bench: no write buffer\n");
      return false;
    }
    // Only the first 64 bytes are stamped, with the low byte of the index, so that filling memory
    // adds little to the measured time.
    std::memset(data, static_cast<int>(i), 64);
    g_table->WriteAsync(g_io, b, per_buffer, OnWritten, nullptr);
  }
  // Flush stands first because && runs left to right: the completions are compared only after it
  // has pushed out the pending writes. The clock stops after it, so its cost is in the figure.
  bool ok = drive->Flush(drive) && g_done == buffers;
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  io::BlockIoCounters counters = io::GetBlockIoCounters(g_io);
  double mb = static_cast<double>(uint64_t{buffers} * buffer_blocks * block_size) / (1 << 20);
  // Padding requests count as well, since they also reach the device. The counters are read before
  // Close, while the handle is still valid.
  double requests = counters.writes_submitted + counters.pads;
  std::printf("io_bench (%s): %.0f MB in %.3f s: %.1f MB/s, %.3f device requests per MB, "
              "%.3f per packet (%u-block packets), %s\n",
              what, mb, seconds, mb / seconds, requests / mb,
              requests / (double(buffers) * per_buffer), packet, ok ? "ok" : "FAILED");
  g_table->Close(g_io);
  return ok;
}

// The manager finds no letter for a device before the device driver has claimed it; the bench
// names E: for the manager's first device, as the system's CD-ROM class driver would.
io::DeviceDirectory LetteredDirectory() {
  // Starts from the manager's own directory and replaces just the property lookup; names other
  // than DriveLetter still go to the manager. A device other than the first gets 0, meaning no
  // letter.
  io::DeviceDirectory d = io::EdmDeviceDirectory();
  d.get_property = [](uint32_t device, const std::string& name) -> uint32_t {
    if (name == "DriveLetter") return device == edm::EdmGetDeviceHandle(0) ? 'E' : 0;
    return edm::EdmGetProperty(device, name);
  };
  return d;
}

// Brings up kernel, storage port, drive, drivers and host layers in that order, then takes them
// down from the top. Answers 0 only when the whole write succeeded.
int RunEmulated(const std::string& kind, uint32_t megabytes) {
  namespace nt = platform::nt;
  namespace ntscsi = platform::ntscsi;
  const char* base = std::getenv("QUILLON_BENCH_TMP");
  std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
  // The process id in the name keeps benches running side by side from sharing a disc image.
  dir /= "io-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string error;
  auto kernel = nt::Kernel::Start(nt::KernelConfig{}, &error);
  if (!kernel || ntscsi::StoragePort::Load() != nt::STATUS_SUCCESS) {
    std::fprintf(stderr, "io_bench: the machine does not start: %s\n", error.c_str());
    return 1;
  }
  platform::DriveConfig config;
  config.letter = 'E';
  config.kind = kind;
  config.image = (dir / "disc.img").string();
  // A megabyte is 512 blocks of 2048 bytes, and 65536 more blocks leave room beyond the data: 512
  // MB gives 327680 blocks.
  config.blocks = uint64_t{megabytes} * 512 + 65536;
  platform::storage::OpenedDrive opened = platform::storage::OpenDrive(config);
  if (!opened) {
    std::fprintf(stderr, "io_bench: %s\n", opened.error.c_str());
    return 1;
  }
  ntscsi::StoragePort::Unit unit;
  // The unit only borrows the target, so opened has to stay alive until the unit is removed and
  // the kernel is shut down.
  unit.target = opened.target.get();
  unit.target_id = 2;
  unit.bus_type = ntscsi::kBusAtapi;
  nt::DeviceObject* pdo = ntscsi::StoragePort::AddUnit(unit);
  int result = 1;
  // The I/O layer gets the address of this local, so it is withdrawn with a null directory before
  // the function returns.
  io::DeviceDirectory directory = LetteredDirectory();
  host::rt::SystemContext* context = nullptr;
  // The checks stop at the first failure. The device driver loads before the manager and is
  // unloaded after it, and exactly one device must have been found.
  if (pdo != nullptr && kernel->LoadDriver("hydmcdb", devices::HydmcdbEntry) == 0 &&
      kernel->LoadDriver("hydnddm", edm::DdmDriverEntry) == 0 && edm::EdmGetNumDevices() == 1) {
    io::SetDeviceDirectory(&directory);
    context = new host::rt::SystemContext;
    host::DriveHandle drive = nullptr;
    // The drive is looked up last, once the optical layer has started and had the chance to find
    // it. A failure at any point falls through to the shared teardown.
    if (host::InitHostGlobals() && io::PoolInit({0, 1, nullptr}) && io::OpticalIoStartLayer() &&
        (drive = host::HandleOf(host::FindDriveRecord('E'))) != nullptr) {
      host::MediaPhysMounted(drive);
      drive->Enable(drive);
      drive->Utility(drive, host::OP_ENABLEWRITES, 0, nullptr);
      uint32_t flags = 0;
      io::OpticalIoFormatterRecord()->mount(drive, "none", u"", &flags, 0, nullptr);
      uint32_t status2 = 0;
      // The first mount uses the medium as it is. If the drive still does not report itself
      // physically writable, a second mount asks for a full format.
      if (!(drive->GetStatus(drive, &status2) & host::status1::PHYSWRITABLE)) {
        flags = host::control::opf::OPF_FULL;
        io::OpticalIoFormatterRecord()->mount(drive, "none", u"", &flags, 0, nullptr);
      }
      io::BlockIoFormatterRecord()->configure_drive(drive);
      flags = 0;
      // 4 is the answer taken as a successful mount; the write is tried only then.
      if (io::BlockIoFormatterRecord()->mount(drive, nullptr, u"", &flags, 0, nullptr) == 4 &&
          WriteSequential(drive, megabytes, 0, kind.c_str())) {
        result = 0;
      } else {
        std::fprintf(stderr, "io_bench: writing through the %s drive failed\n", kind.c_str());
      }
      drive->Unmount(drive, 0);
    } else {
      std::fprintf(stderr, "io_bench: the optical layer found no drive\n");
    }
    // Runs after success and failure alike. The layers stop before the globals they use are freed,
    // and the context goes last.
    host::ReleaseAllDrives();
    io::OpticalIoStopLayer();
    io::PoolShutdown();
    host::FreeHostGlobals();
    io::SetDeviceDirectory(nullptr);
    delete context;
  } else {
    std::fprintf(stderr, "io_bench: the drivers did not load\n");
  }
  kernel->UnloadDriver("hydnddm");
  kernel->UnloadDriver("hydmcdb");
  if (pdo != nullptr) ntscsi::StoragePort::RemoveUnit(pdo);
  ntscsi::StoragePort::Unload();
  kernel->Shutdown();
  // The drive is released only after the kernel is down, and before its folder with the image is
  // deleted.
  opened = platform::storage::OpenedDrive{};
  std::filesystem::remove_all(dir);
  return result;
}

int main(int argc, char** argv) {
  std::string kind;
  int arg = 1;
  // Needs a kind after the option. A lone --drive is read as the megabyte count instead, which
  // parses to 0 and ends in the usage text.
  if (argc > 2 && std::string(argv[1]) == "--drive") {
    kind = argv[2];
    arg = 3;
  }
  uint32_t megabytes = argc > arg ? static_cast<uint32_t>(std::strtoul(argv[arg], nullptr, 10))
                                  : (kind.empty() ? 2048 : 512);
  // Text that is not a number also arrives here as 0. The upper limit keeps block numbers within
  // 32 bits: 65536 MB is 33554432 blocks.
  if (megabytes == 0 || megabytes > 65536) {
    std::fprintf(stderr, "usage: io_bench [--drive KIND] [megabytes 1..65536]\n");
    return 2;
  }
  if (!kind.empty()) return RunEmulated(kind, megabytes);
  const uint32_t block_size = 2048, packet = 32;  // 64 KB packets
  // Sixteen 64 KB packets make a megabyte, so the default 2048 MB is 32768 packets.
  const uint32_t packets = megabytes * 16;
  // Made before the host globals and, being a local of main, outlives their release.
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
  // The drive is configured after the fake medium is published and before the mount that binds the
  // block layer to it.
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
    // One packet per buffer here, so packet p starts at block p * 32, and the final check expects
    // one completion per packet.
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
  // Requests are counted at the fake drive, from its log, and not from the block layer's counters
  // as in the emulated run.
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
