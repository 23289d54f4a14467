// DUMP, IMAGECREATE and IMAGERESTORE: raw frames of the medium through the direct formatter.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/vynwapi.h"
#include "console/causes.h"
#include "console/command_table.h"
#include "console/drive_commands.h"
#include "console/progress.h"
#include "host/control/protocol.h"
#include "platform/win32/win32.h"

namespace console {
namespace {

// One buffer of this size carries the data in all three commands. DirectGeometry refuses a larger
// frame, so at least one whole frame fits, and the frame counts per transfer are derived from it.
constexpr size_t kBufferSize = 131072;
constexpr const char* kDefaultImage = "oumimg.bin";
// Tested against the second status word, while the three flags below belong to the first; a flag
// checked in the wrong word would silently mean something else.
constexpr uint32_t kDirectIo = 0x2000;
constexpr uint64_t kAppendOnly = 0x4000, kDualPartition = 0x8000, kVariableFrames = 0x20000;

// Filled by DirectGeometry and meaningful only when that returned true. The direct reads and
// writes must pass the same instance the metrics were fetched with.
struct Geometry {
  uint32_t instance = 0;
  uint64_t status1 = 0;
  host::control::MediaMetrics m;
  // Widened before multiplying, so huge metrics cannot wrap to a small value and slip under the
  // buffer limit. For 2048-byte blocks and 16 blocks a frame it gives 32768.
  uint64_t FrameBytes() const { return uint64_t{m.block_size} * m.frame_blocks; }
};

// The drive must carry the direct formatter and report a usable geometry.
bool DirectGeometry(char drive, Geometry* g) {
  uint32_t status2 = 0;
  // The order matters: the metrics call needs the instance that the status call fills in. Refusing
  // a zero frame size protects the divisions by frame size and frame blocks in the callers.
  bool ok = api::VynGetDriveStatus2(drive, &g->status1, &status2, nullptr, &g->instance) &&
            (status2 & kDirectIo) && g->instance != 0 &&
            api::VynGetMediaMetrics(drive, g->instance, &g->m) && g->FrameBytes() != 0 &&
            g->FrameBytes() <= kBufferSize;
  if (!ok) {
    PrintError("ERROR: direct IO not available for %c:\n", drive);
    SetErrorLevel(-1);
  }
  return ok;
}

std::unique_ptr<uint8_t[]> AllocateBuffer() {
  // The nothrow form yields null instead of an exception, which lets the command end with a
  // message. The bytes start uninitialized, so the commands zero whatever a transfer might leave
  // unfilled.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBufferSize]);
  if (!buffer) {
    PrintError("ERROR: insufficient memory\n");
    SetErrorLevel(-1);
  }
  return buffer;
}

uint32_t ParseNumber(const std::string& text) {
  // Base 0 lets the prefix choose the radix: "10" is 10, "0x10" is 16 and "010" is 8. Text without
  // digits gives 0.
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

void PrintFrame(uint32_t partition, uint32_t address, const uint8_t* frame, uint32_t block_size,
                uint32_t frame_blocks, uint32_t blocks_received) {
  Print("  Partition:%u  Address:%08x\n", partition, address);
  for (uint32_t b = 0; b < frame_blocks && !AbortRequested(); ++b) {
    if (frame_blocks > 1) Print(" Block:%04x\n", b);
    // blocks_received counts from the start of this frame, not of the whole read. Blocks past it
    // are still listed, so a short read is visible instead of appearing as zeros.
    if (b >= blocks_received) {
      Print("no data\n");
      continue;
    }
    // A row is printed only when 16 bytes are left in the block, which keeps p[i] from running
    // into the next one.
    for (uint32_t off = 0; off + 16 <= block_size; off += 16) {
      const uint8_t* p = frame + uint64_t{b} * block_size + off;
      std::string line;
      char piece[8];
      // The offset stays below the 131072-byte frame limit, so it has at most five hex digits;
      // with two spaces and the terminator that exactly fills piece. A larger buffer limit would
      // need a larger piece.
      std::snprintf(piece, sizeof piece, "%04x  ", b * block_size + off);
      line += piece;
      for (int i = 0; i < 16; ++i) {
        std::snprintf(piece, sizeof piece, "%02X ", p[i]);
        line += piece;
      }
      line += ' ';
      for (int i = 0; i < 16; ++i) line += (p[i] < 32 || p[i] >= 128) ? '.' : static_cast<char>(p[i]);
      Print("%s\n", line.c_str());
    }
  }
}

// Returns 0 on every path; success or failure is told through ERRORLEVEL.
int Dump(int count, char** words) {
  char drive = 0;
  char* pos[2];
  if (!ParseCommandArgs(count, words, 0, nullptr, pos, 2, &drive)) return 0;
  std::string address_word = pos[0] ? pos[0] : "0";
  uint32_t partition = 0;
  // "1:0x100" selects partition 1, address 256; a word without a colon is an address in partition
  // 0, and "1:" means address 0.
  size_t colon = address_word.find(':');
  if (colon != std::string::npos) {
    partition = ParseNumber(address_word.substr(0, colon));
    address_word = address_word.substr(colon + 1);
  }
  uint32_t address = ParseNumber(address_word);
  uint32_t remaining = pos[1] ? ParseNumber(pos[1]) : 1;
  auto buffer = AllocateBuffer();
  if (!buffer) return 0;
  Geometry g;
  if (!DirectGeometry(drive, &g)) return 0;
  uint32_t frame_bytes = static_cast<uint32_t>(g.FrameBytes());
  // With variable frames one read asks for as many whole frames as the buffer holds, for example
  // 131072 / 32768 = 4; otherwise it asks for one.
  uint32_t per_read = (g.status1 & kVariableFrames) ? kBufferSize / frame_bytes : 1;
  while (remaining > 0 && !AbortRequested()) {
    uint32_t n = std::min(remaining, per_read);
    uint32_t blocks = 0;
    std::memset(buffer.get(), 0, kBufferSize);
    if (!api::VynDirectRead(drive, g.instance, partition, address, n, buffer.get(), &blocks)) {
      PrintError("ERROR: read error\n");
      SetErrorLevel(-1);
      return 0;
    }
    // Limits the reported count to what was requested, so the frames printed below stay inside the
    // buffer.
    blocks = std::min(blocks, n * g.m.frame_blocks);
    // A read that moved no blocks still shows (and passes) one frame, so the dump advances.
    uint32_t frames = std::max<uint32_t>(1, (blocks + g.m.frame_blocks - 1) / g.m.frame_blocks);
    for (uint32_t f = 0; f < frames; ++f) {
      uint32_t first = f * g.m.frame_blocks;
      // With 16 blocks a frame and 20 blocks read, two frames are shown: the first has 16 received
      // blocks, the second 4 and then 12 marked as no data.
      uint32_t received = blocks > first ? std::min(blocks - first, g.m.frame_blocks) : 0;
      PrintFrame(partition, address + f * g.m.frame_address_increment,
                 buffer.get() + uint64_t{f} * frame_bytes, g.m.block_size, g.m.frame_blocks,
                 received);
    }
    // Advances by the frames shown, not by those requested, so after a short read the next one
    // starts at the following frame.
    address += frames * g.m.frame_address_increment;
    remaining -= std::min(remaining, frames);
  }
  return 0;
}

// Closes the file on every early return. It drops the result of fclose, which is why ImageCreate
// closes its output by hand.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;


// The text of a failed C library call on a file.
std::string SystemError() { return std::strerror(errno); }

int ImageCreate(int count, char** words) {
  char drive = 0;
  uint64_t sw = 0;
  char* pos[1];
  if (!ParseCommandArgs(count, words, SwitchBit('I'), &sw, pos, 1, &drive)) return 0;
  bool ignore = sw & SwitchBit('I');
  std::string name = pos[0] ? pos[0] : kDefaultImage;
  auto buffer = AllocateBuffer();
  if (!buffer) return 0;
  uint32_t status2 = 0;
  // Remounts only when direct access is not already there. The result of the operation is not
  // examined here because DirectGeometry checks the state it left behind.
  if (api::VynGetDriveStatus2(drive, nullptr, &status2, nullptr, nullptr) && !(status2 & kDirectIo)) {
    Print("mounting\n");
    RunOp(api::VynStartAsyncOp(drive, 0, host::control::OP_MOUNT, 0, "directio", nullptr));
  }
  Geometry g;
  if (!DirectGeometry(drive, &g)) return 0;
  // The copy needs a known end, one partition, fixed frames and addresses that count blocks, so
  // that block N lands at byte N * block_size of the file. Checking before the fopen matters,
  // since "wb" empties an existing image.
  if (g.m.data_end_address == 0 || g.m.frame_address_increment != g.m.frame_blocks ||
      (g.status1 & (kDualPartition | kVariableFrames))) {
    PrintError("ERROR: media metrics inhibit media imaging\n");
    SetErrorLevel(-1);
    return 0;
  }
  // A relative name is the program's current folder's (a machine process's, when attached).
  File file(std::fopen(platform::win32::HostFilePath(name.c_str()).c_str(), "wb"));
  if (!file) {
    PrintError("ERROR: unable to create file \"%s\"\n", name.c_str());
    PrintCause(SystemError());
    SetErrorLevel(-1);
    return 0;
  }
  const uint32_t end = g.m.data_end_address;
  if (!Quiet())
    Print("copying %c: (%u blocks, %llu bytes) to \"%s\"\n", drive, end,
          static_cast<unsigned long long>(uint64_t{end} * g.m.block_size), name.c_str());
  Progress progress;
  for (uint32_t address = 0; address < end && !AbortRequested();) {
    // The 64-bit product keeps the percentage right beyond 42949672 blocks, where a 32-bit one
    // would wrap. The end is nonzero by the check above.
    progress.Show(static_cast<int>(uint64_t{address} * 100 / end));
    // The frame that holds the end of the medium has only the blocks up to that end.
    const uint32_t wanted = std::min(g.m.frame_blocks, end - address);
    uint32_t blocks = 0;
    // A failed or short read leaves zeros, never the previous frame, in what was not read.
    std::memset(buffer.get(), 0, g.FrameBytes());
    bool read = api::VynDirectRead(drive, g.instance, 0, address, 1, buffer.get(), &blocks);
    if (!read) blocks = 0;
    blocks = std::min(blocks, g.m.frame_blocks);
    // Compared with wanted, not with a full frame: with an end of 100 and 16-block frames, the
    // read at 96 is complete with 4 blocks. Under /I the blocks that did arrive are kept and the
    // rest stays zero.
    if (!(read && blocks >= wanted) && !ignore) {
      progress.Clear();
      PrintError("ERROR: read error\n");
      PrintCause("at block " + std::to_string(address + blocks) + "; /I writes zeros in place of what cannot be read");
      SetErrorLevel(-1);
      break;
    }
    address += g.m.frame_address_increment;
    // The file stops at the medium's end: the final frame is not padded beyond it, so imaging a
    // disc loaded from an image file gives that file back.
    const size_t bytes = size_t{wanted} * g.m.block_size;
    if (std::fwrite(buffer.get(), 1, bytes, file.get()) != bytes) {
      progress.Clear();
      PrintError("ERROR: file write failed\n");
      PrintCause(SystemError());
      SetErrorLevel(-1);
      break;
    }
  }
  progress.Clear();
  // Buffered data may reach the disk only now, so a full disk can first show here. release() gives
  // up ownership, which prevents a second close by the deleter. An image cut short by an error or
  // Ctrl-C stays on disk.
  if (std::fclose(file.release()) != 0) {
    PrintError("ERROR: file write failed\n");
    PrintCause(SystemError());
    SetErrorLevel(-1);
  }
  return 0;
}

int ImageRestore(int count, char** words) {
  char drive = 0;
  uint64_t sw = 0;
  char* pos[1];
  if (!ParseCommandArgs(count, words, SwitchBit('I'), &sw, pos, 1, &drive)) return 0;
  bool ignore = sw & SwitchBit('I');
  std::string name = pos[0] ? pos[0] : kDefaultImage;
  auto buffer = AllocateBuffer();
  if (!buffer) return 0;
  // The file is opened before the volume is unmounted: a file that is not there leaves the
  // drive as it was.
  File file(std::fopen(platform::win32::HostFilePath(name.c_str()).c_str(), "rb"));
  if (!file) {
    PrintError("ERROR: unable to open file \"%s\"\n", name.c_str());
    PrintCause(SystemError());
    SetErrorLevel(-1);
    return 0;
  }
  // Must be taken before the direct mount below replaces the current state; ReadOnlyCause uses it
  // to explain a failed write.
  const DriveSnapshot before = Snapshot(drive);
  Print("unmounting\n");
  RunOp(api::VynStartAsyncOp(drive, 0, host::control::OP_MOUNT, 0, "directio", nullptr));
  if (AbortRequested()) return 0;
  Geometry g;
  if (!DirectGeometry(drive, &g)) return 0;
  // Append-only media are refused here but not in ImageCreate, which only reads. An end address of
  // 0 is accepted, unlike there.
  if (g.m.frame_address_increment != g.m.frame_blocks ||
      (g.status1 & (kAppendOnly | kDualPartition | kVariableFrames))) {
    PrintError("ERROR: media metrics inhibit media imaging\n");
    if (g.status1 & kAppendOnly) PrintCause("the disc is written in sequence: an image goes back only onto rewritable discs");
    SetErrorLevel(-1);
    return 0;
  }
  std::fseek(file.get(), 0, SEEK_END);
  const long file_size = std::ftell(file.get());
  std::fseek(file.get(), 0, SEEK_SET);
  if (!Quiet()) Print("copying \"%s\" (%ld bytes) to %c:\n", name.c_str(), file_size, drive);
  size_t frame_bytes = g.FrameBytes();
  // Rounded down to whole frames, so padding is needed only where a read comes up short:
  // 49152-byte frames give a chunk of 98304. DirectGeometry's limits guarantee at least one frame.
  size_t chunk = kBufferSize - kBufferSize % frame_bytes;
  uint64_t done = 0;
  Progress progress;
  for (uint32_t address = 0; !AbortRequested();) {
    if (file_size > 0) progress.Show(static_cast<int>(done * 100 / static_cast<uint64_t>(file_size)));
    size_t got = std::fread(buffer.get(), 1, chunk, file.get());
    if (got == 0) break;
    done += got;
    // Rounds up to whole frames: 100000 bytes with 32768-byte frames make 4 frames, and the last
    // 31072 bytes are zeroed. The padding fits because the chunk is a multiple of the frame size.
    uint32_t frames = static_cast<uint32_t>((got + frame_bytes - 1) / frame_bytes);
    std::memset(buffer.get() + got, 0, frames * frame_bytes - got);
    uint32_t blocks = 0;
    // The blocks the file holds must reach the medium; the padding of a last partial frame
    // beyond the medium's end need not (a medium as large as the image ends inside that frame).
    const uint32_t needed = static_cast<uint32_t>((got + g.m.block_size - 1) / g.m.block_size);
    bool written = api::VynDirectWrite(drive, g.instance, 0, address, frames, buffer.get(), &blocks) &&
                   blocks >= needed;
    if (!written && !ignore) {
      progress.Clear();
      PrintError("ERROR: media write failed\n");
      std::string cause = ReadOnlyCause(before);
      // A read-only cause takes precedence, then an image too large, then the plain block
      // position. The sum is 64-bit so it cannot wrap, and an end of 0 gives no size to compare
      // with.
      if (cause.empty() && uint64_t{address} + needed > g.m.data_end_address && g.m.data_end_address != 0)
        cause = "the image is larger than the disc (" + std::to_string(g.m.data_end_address) + " blocks)";
      PrintCause(cause.empty() ? "at block " + std::to_string(address + blocks) : cause);
      SetErrorLevel(-1);
      break;
    }
    // Moves past the frames even when /I let a failed write through, so later data keeps its place
    // on the medium.
    address += frames * g.m.frame_address_increment;
  }
  progress.Clear();
  file.reset();
  // After an error or Ctrl-C the drive stays in its direct mount. Write failures passed over by /I
  // do not set ERRORLEVEL, so they do not prevent this mount. RunOp's earlier result counts too,
  // as it is stored in ERRORLEVEL.
  if (GetVarInt("ERRORLEVEL") == 0 && !AbortRequested()) {
    Print("mounting\n");
    RunOp(api::VynStartAsyncOp(drive, 0, host::control::OP_MOUNT, 0, nullptr, nullptr));
  }
  return 0;
}

const ConsoleCommand kCommands[] = {
    {"DUMP",
     "    Displays raw media data.\n    syntax: DUMP [X:] [[Partition:]Address] [FrameCount]\n",
     Dump, 0},
    {"IMAGECREATE",
     "    Copies all data from media to image file.\n    syntax: IMAGECREATE [/I] [X:] "
     "[<filename>]\n        /I = ignore read errors\n"
     "        without <filename> the image is oumimg.bin in the current folder\n",
     ImageCreate, 0},
    {"IMAGERESTORE",
     "    Copies data from image file to media.\n    syntax: IMAGERESTORE [/I] [<filename>] "
     "[X:]\n        /I = ignore write errors\n"
     "        without <filename> the image is oumimg.bin in the current folder\n",
     ImageRestore, 0},
};

}  // namespace

// The span only points at kCommands, which has static storage and so outlives it. constinit
// demands compile-time initialization, so the table can be used during other files' static
// initialization.
constinit const std::span<const ConsoleCommand> kImageCommands{kCommands};

}  // namespace console
