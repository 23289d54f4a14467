// The direct formatter: attach, the eight slots it serves, and detach.
#include "formatters/direct.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "host/codes.h"
#include "host/drive.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "io/block_io.h"
#include "platform/core/handles.h"

namespace formatters {
namespace {

using host::DriveHandle;
using host::DriveOpTable;
using io::BLOCKIO_BUFFER;
using io::BlockIoHandle;
using io::BlockIoInterface;

// The per-drive object, kept as the drive property "Direct IO" (its address handle).
struct DirectDrive {
  DriveHandle drive = nullptr;
  // Found, not owned: FreeObject closes the session opened through this table but releases nothing
  // of the table itself.
  const BlockIoInterface* io = nullptr;
  BlockIoHandle session = nullptr;
  // Zero until CreateObject has registered the object, which is its last step; FreeObject
  // unregisters only a non-zero handle.
  platform::AddrHandle self = 0;
  // The lower entries of the slots this formatter serves.
  decltype(DriveOpTable::GetStatus) GetStatus = nullptr;
  // DirectUnmount puts this entry back and then calls it. The entries below it are kept only to be
  // put back: their replacements answer from the block I/O table or from metrics, not from the
  // lower layer.
  decltype(DriveOpTable::Unmount) Unmount = nullptr;
  decltype(DriveOpTable::GetMediaMetrics) GetMediaMetrics = nullptr;
  decltype(DriveOpTable::GetAppendAddress) GetAppendAddress = nullptr;
  decltype(DriveOpTable::FindFilemark) FindFilemark = nullptr;
  decltype(DriveOpTable::DirectQuery) DirectQuery = nullptr;
  decltype(DriveOpTable::DirectRead) DirectRead = nullptr;
  decltype(DriveOpTable::DirectWrite) DirectWrite = nullptr;
  // Filled once by CreateObject and copied out on request, so callers see the figures of mount
  // time.
  host::MediaMetrics metrics;
  bool variable_frames = false;
  bool writable = false;
  uint32_t frames_per_transfer = 1;

  // Widened before the multiplication, so large frames do not wrap. CreateObject rejects a zero
  // factor, which lets the read path and the transfer size divide by this.
  uint64_t FrameBytes() const { return uint64_t{metrics.block_size} * metrics.frame_blocks; }
};

// Turns the drive property back into the object. The slot functions use the result without a null
// test, so they may run only while the property is set, between DirectMount and DirectUnmount.
DirectDrive* Find(DriveHandle drive) {
  uint32_t handle = host::GetDriveProperty(drive, kDirectProperty);
  if (handle == 0) return nullptr;
  return static_cast<DirectDrive*>(platform::Addresses().Resolve(handle, 0, sizeof(DirectDrive)));
}

uint64_t DirectGetStatus(DriveHandle drive, uint32_t* status2) {
  DirectDrive* d = Find(drive);
  // The lower layer fills both words first, and the two bits are then added on top. DirectMount
  // looks for the DIRECTIO bit and declines a drive that already shows it.
  uint64_t s1 = d->GetStatus(drive, status2);
  *status2 |= host::status2::ATTACHED | host::status2::DIRECTIO;
  return s1;
}

void DirectGetMediaMetrics(DriveHandle drive, host::MediaMetrics* metrics) {
  *metrics = Find(drive)->metrics;
}

bool DirectGetAppendAddress(DriveHandle drive, uint32_t partition, uint32_t* address) {
  DirectDrive* d = Find(drive);
  *address = 0;
  // The null argument tells the layer that the second address it can give is not wanted.
  return d->io->GetAppendAddress(d->session, partition, address, nullptr) != 0;
}

bool DirectFindFilemark(DriveHandle drive, uint32_t a, uint32_t b, uint32_t c, uint32_t* out) {
  DirectDrive* d = Find(drive);
  return d->io->FindFilemark(d->session, a, b, c, out) != 0;
}

// The block I/O layer answers the query (its blocks per packet) from the handle alone.
uint32_t DirectDirectQuery(DriveHandle drive, uint32_t, uint32_t*) {
  DirectDrive* d = Find(drive);
  return d->io->DirectQuery(d->session);
}

// Reads frame_count frames in transfers of at most 64 KiB of frames (at least one frame each),
// never copying more than the caller's buffer holds.
bool DirectDirectRead(DriveHandle drive, uint32_t partition, uint32_t address,
                      uint32_t frame_count, void* buffer, uint32_t buffer_bytes, uint32_t* moved) {
  DirectDrive* d = Find(drive);
  *moved = 0;
  uint64_t frame_bytes = d->FrameBytes();
  // The division rounds down to whole frames: 4096 bytes with 2048-byte frames cut a request for
  // 40 frames to 2. A buffer smaller than one frame leaves nothing to do, and the call succeeds
  // with a moved count of 0.
  uint32_t left = static_cast<uint32_t>(std::min<uint64_t>(frame_count, buffer_bytes / frame_bytes));
  auto* out = static_cast<uint8_t*>(buffer);
  while (left > 0) {
    uint32_t n = std::min(d->frames_per_transfer, left);
    void* data = nullptr;
    uint32_t blocks = 0;
    BLOCKIO_BUFFER b = d->io->ReadBuffer(d->session, partition, address, n, &data, &blocks);
    // Either null counts as a failed read. A buffer that came without data is still handed back,
    // and the moved count keeps what earlier transfers delivered.
    if (b == nullptr || data == nullptr) {
      if (b) d->io->ReleaseReadBuffer(d->session, b);
      return false;
    }
    // Keeps the copy within the n frames that were reserved in the caller's buffer, even if the
    // layer reports more blocks.
    blocks = std::min(blocks, d->metrics.frame_blocks * n);
    std::memcpy(out, data, uint64_t{blocks} * d->metrics.block_size);
    d->io->ReleaseReadBuffer(d->session, b);
    out += uint64_t{blocks} * d->metrics.block_size;
    *moved += blocks;
    // Addresses advance by the medium's increment per frame, while the moved count is in blocks,
    // so the two need not grow alike.
    address += d->metrics.frame_address_increment * n;
    left -= n;
    // A short transfer would leave a gap before the next frame, so it ends the read. With variable
    // frames one call makes a single transfer.
    if (d->variable_frames || blocks != d->metrics.frame_blocks * n) break;
  }
  return true;
}

// Lives on the stack of DirectDirectWrite, which must not leave the loop pass before the callback
// has run.
struct WriteWait {
  host::rt::Thread* thread = nullptr;
  uint32_t written = 0;
  bool done = false;
};

// Runs on the block I/O layer's writer thread: stores the written count and wakes the caller.
void WriteDone(void* context, BLOCKIO_BUFFER, uint32_t, uint32_t, uint32_t, uint32_t,
               uint32_t written, uint32_t, uint32_t, uint32_t) {
  auto* w = static_cast<WriteWait*>(context);
  // The count goes in before the flag, because the waiting loop reads the count once it has seen
  // done.
  w->written = written;
  w->done = true;
  host::rt::Unblock(w->thread);
}

bool DirectDirectWrite(DriveHandle drive, uint32_t partition, uint32_t address,
                       uint32_t frame_count, const void* buffer, uint32_t buffer_bytes,
                       uint32_t* moved) {
  DirectDrive* d = Find(drive);
  *moved = 0;
  if (!d->writable) {
    host::ReportException(7);
    return false;
  }
  uint64_t frame_bytes = d->FrameBytes();
  // A write must fit the buffer as a whole, where a read is trimmed to it. This refusal reports no
  // error code.
  if (uint64_t{frame_count} * frame_bytes > buffer_bytes) return false;
  uint32_t left = frame_count;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (left > 0) {
    uint32_t n = std::min(d->frames_per_transfer, left);
    void* data = nullptr;
    uint32_t blocks = 0;
    BLOCKIO_BUFFER b = d->io->GetWriteBuffer(d->session, partition, 0, address, n, &data, &blocks);
    if (b == nullptr || data == nullptr) return false;
    // The layer's buffer never takes more than the frames asked for.
    blocks = std::min(blocks, d->metrics.frame_blocks * n);
    std::memcpy(data, in, uint64_t{blocks} * d->metrics.block_size);
    WriteWait wait;
    wait.thread = host::rt::Active();
    bool queued = d->io->WriteAsync(d->session, b, n, WriteDone, &wait) != 0;
    // A write that was not queued is not waited for; it falls through to error 6 below.
    if (queued) {
      d->io->Flush(d->session);
      // Wake-ups are counted, so a write the layer completes before WriteAsync returns still
      // ends exactly one Block.
      do host::rt::Block(); while (!wait.done);
    }
    // Freed before the result is judged, so a failed write gives its buffer back too, and only
    // after the wait, when the layer has finished with it.
    d->io->FreeWriteBuffer(d->session, b);
    // The layer writes no block past the medium's end: the frame that holds that end is
    // complete with the blocks before it, and the write ends there.
    const uint32_t end = d->metrics.data_end_address;
    // A zero end switches the test off, and address < end keeps the unsigned subtraction from
    // wrapping. With end 1000, a 16-block transfer at 992 has 8 blocks left and is cut to 8; one
    // at 984 fits exactly and stays whole.
    const bool at_end = end != 0 && address < end && end - address < blocks;
    if (at_end) blocks = end - address;
    // A count of zero blocks is an error even if the layer agrees with it, since the loop would
    // otherwise report success with nothing moved.
    if (!queued || wait.written != blocks || blocks == 0) {
      host::ReportException(6);
      return false;
    }
    in += uint64_t{blocks} * d->metrics.block_size;
    *moved += blocks;
    address += d->metrics.frame_address_increment * n;
    left -= n;
    if (at_end) break;
  }
  return true;
}

// Accepts a half-built object, so each failure path of CreateObject can use it. It leaves the
// drive's slots and property alone; those are the caller's task.
void FreeObject(DirectDrive* d) {
  if (d->session) d->io->Close(d->session);
  if (d->self) platform::Addresses().Unregister(d->self);
  delete d;
}

void DirectUnmount(DriveHandle drive, uint32_t flags) {
  DirectDrive* d = Find(drive);
  drive->GetStatus = d->GetStatus;
  drive->Unmount = d->Unmount;
  drive->GetMediaMetrics = d->GetMediaMetrics;
  drive->GetAppendAddress = d->GetAppendAddress;
  drive->FindFilemark = d->FindFilemark;
  drive->DirectQuery = d->DirectQuery;
  drive->DirectRead = d->DirectRead;
  drive->DirectWrite = d->DirectWrite;
  // Copied out because the object is deleted before the lower Unmount runs. That call comes last,
  // when the drive already looks as it did before the mount.
  auto restored = d->Unmount;
  host::SetDriveProperty(drive, kDirectProperty, 0);
  FreeObject(d);
  restored(drive, flags);
}

// Builds the per-drive object from the block I/O layer; null when the layer cannot serve.
DirectDrive* CreateObject(DriveHandle drive, uint64_t status1) {
  auto* d = new (std::nothrow) DirectDrive;
  if (d == nullptr) return nullptr;
  d->drive = drive;
  d->io = io::FindBlockIo(drive);
  if (d->io) d->session = d->io->Open(drive);
  if (d->io == nullptr || d->session == nullptr) {
    FreeObject(d);
    return nullptr;
  }
  host::MediaMetrics& m = d->metrics;
  d->io->GetGeometry(drive, &m.block_size, &m.frame_address_increment, &m.frame_blocks,
                     &m.track_frames, &m.mfm_format_code, &m.mfm_volume_table_address,
                     &m.mfm_media_id);
  d->io->GetStartBlock(d->session, 0, &m.first_data_address);
  if (status1 & host::status1::FIXEDCAPACITY) {
    d->io->GetCapacity(d->session, 0, &m.data_end_address);
    // A zero span means no track layout, and the track count is left alone. Otherwise partial
    // tracks are dropped: 16 per frame times 100 frames is 1600, so 4805 addresses of data make 3
    // tracks.
    uint64_t track_span = uint64_t{m.frame_address_increment} * m.track_frames;
    if (track_span != 0 && m.data_end_address >= m.first_data_address)
      m.tracks = static_cast<uint32_t>((m.data_end_address - m.first_data_address) / track_span);
  }
  // The directory partition of a dual-partition medium is partition 1.
  if (status1 & host::status1::DUALPARTITION) d->io->GetStartBlock(d->session, 1, &m.first_dir_address);
  // Either zero would make FrameBytes zero and the transfer size below a division by zero.
  if (m.block_size == 0 || m.frame_blocks == 0) {
    FreeObject(d);
    return nullptr;
  }
  d->variable_frames = status1 & host::status1::VARIABLEFRAMESIZE;
  d->writable = !(status1 & (host::status1::APPENDONLY | host::status1::VARIABLEFRAMESIZE));
  // At least one frame per transfer, also for frames larger than 64 KiB.
  d->frames_per_transfer =
      static_cast<uint32_t>(std::max<uint64_t>(1, kDirectTransferBytes / d->FrameBytes()));
  d->self = platform::Addresses().Register(d, sizeof(DirectDrive));
  if (d->self == 0) {
    FreeObject(d);
    return nullptr;
  }
  return d;
}

bool EqualNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  // Equal only if both strings ended together; a mere prefix such as "Direct" stops at different
  // characters.
  return *a == *b;
}

host::FormatterRecord g_record = {
    host::kFormatterRecordVersion, nullptr, DirectMount, 0, nullptr, nullptr,
    kDirectPriority, nullptr, "directio", nullptr, nullptr,
};

}  // namespace

int32_t DirectMount(DriveHandle drive, const char* format_name, const char16_t*, uint32_t*,
                    uint32_t, const void*) {
  if (host::GetDriveProperty(drive, kDirectProperty) != 0) return host::MOUNT_NOT_MINE;
  uint32_t status2 = 0;
  uint64_t status1 = drive->GetStatus(drive, &status2);
  constexpr uint64_t kNeeded =
      host::status1::MEDIAPRESENT | host::status1::PHYSMOUNTED | host::status1::PHYSFORMATTED;
  if ((status2 & host::status2::DIRECTIO) || (status1 & kNeeded) != kNeeded)
    return host::MOUNT_NOT_MINE;
  // With no volume attached below, the formatter takes the drive only when it is asked for by
  // name.
  if (!(status2 & host::status2::ATTACHED) &&
      (format_name == nullptr || !EqualNoCase(format_name, "DirectIo")))
    return host::MOUNT_NOT_MINE;
  DirectDrive* d = CreateObject(drive, status1);
  if (d == nullptr || !host::SetDriveProperty(drive, kDirectProperty, d->self)) {
    if (d) FreeObject(d);
    host::ReportException(2);
    return host::MOUNT_FAILED;
  }
  // The slots are swapped only after every step that can fail, so a failed mount leaves the
  // drive's table untouched.
  d->GetStatus = drive->GetStatus;
  d->Unmount = drive->Unmount;
  d->GetMediaMetrics = drive->GetMediaMetrics;
  d->GetAppendAddress = drive->GetAppendAddress;
  d->FindFilemark = drive->FindFilemark;
  d->DirectQuery = drive->DirectQuery;
  d->DirectRead = drive->DirectRead;
  d->DirectWrite = drive->DirectWrite;
  drive->GetStatus = DirectGetStatus;
  drive->Unmount = DirectUnmount;
  drive->GetMediaMetrics = DirectGetMediaMetrics;
  drive->GetAppendAddress = DirectGetAppendAddress;
  drive->FindFilemark = DirectFindFilemark;
  drive->DirectQuery = DirectDirectQuery;
  drive->DirectRead = DirectDirectRead;
  drive->DirectWrite = DirectDirectWrite;
  return host::MOUNT_DONE;
}

host::FormatterRecord& DirectFormatterRecord() { return g_record; }

void DirectFormatterStartup() { host::RegisterFormatter(&g_record); }

platform::nt::NTSTATUS DirectDriverEntry(platform::nt::DriverObject*, const std::string&) {
  host::rt::SystemContext context;
  return host::RegisterFormatter(&g_record) != 0 ? platform::nt::STATUS_SUCCESS
                                                 : platform::nt::STATUS_UNSUCCESSFUL;
}

}  // namespace formatters
