// Registration, mount and unmount of the rewritable formatter, and its volume-level slots.
#include "udf/rewrite/mount.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "host/asyncop.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "platform/core/handles.h"
#include "runtime/profile.h"
#include "udf/rewrite/bgformat.h"
#include "udf/rewrite/entries.h"
#include "udf/rewrite/format_mount.h"
#include "udf/rewrite/files.h"
#include "udf/rewrite/reader.h"
#include "udf/rewrite/recognize.h"
#include "udf/rewrite/sparing.h"
#include "udf/rewrite/writers.h"

namespace udf::rewrite {

namespace {

using host::DriveHandle;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace opf = host::control::opf;
namespace fc = host::formatcaps;

constexpr uint64_t kLargestCd = 0x780000000ull;  // 30 GiB: no CD is that large
constexpr char kSection[] = "Preferences";

int32_t g_number = 0;
FormatVolumeFn g_format = nullptr;
CloseSessionFn g_close = nullptr;
constexpr uint32_t kProgressFormat = 1;
constexpr uint32_t kProgressClose = 16;
constexpr uint32_t kCloseSeconds = 300;  // a session close is estimated at five minutes
uint8_t g_bg_vds_counter = 0;  // one VDS rewrite in 256 flushes while a format runs

long IniLong(const char* key) {
  return runtime::GetPrivateProfileLong(kSection, key, 0, host::GetIniFileName());
}

std::string IniString(const char* key) {
  char buffer[256] = {};
  runtime::GetPrivateProfileString(kSection, key, "", buffer, sizeof(buffer),
                                   host::GetIniFileName());
  return buffer;
}

void GetFormatNameAt(int32_t, char* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  size_t n = std::min<size_t>(static_cast<size_t>(size) - 1, 3);
  std::memcpy(buffer, "UDF", n);
  buffer[n] = '\0';
}

// The background format's progress as the block I/O layer reports it.
class BlockIoFormat : public FormatProgress {
 public:
  explicit BlockIoFormat(ExtentIo* io) : io_(io) {}
  uint32_t FormatRangeStart() override {
    uint32_t start = 0, end = 0;
    io_->table()->GetFormatRange(io_->handle(), 0, &start, &end);
    return start;
  }
  bool NextDefect(uint32_t block, uint32_t* start, uint32_t* mask) override {
    return io_->table()->NextDefect(io_->handle(), 0, block, start, mask) != 0;
  }
  void YieldToBackgroundFormat(uint32_t block) override {
    io_->table()->YieldToBackgroundFormat(io_->handle(), 0, block);
  }

 private:
  ExtentIo* io_;
};

bool BackgroundFormatting(DriveHandle h) {
  uint32_t status2 = 0;
  h->GetStatus(h, &status2);
  return (status2 & s2::BACKGROUNDFORMATTING) != 0;
}

// Waits until every queued write has completed and recovers the failures met on the way: a
// write may fail while the last ones are waited for, and its packet is spared and written again
// before the caller hears of success. Each round spares what failed (or gives the volume up as
// read-only), so the rounds are bounded. False when a failure is still unrecovered.
bool SettleWrites(RewriteVolume* v) {
  if (!v->io) return true;
  for (int round = 0; round < 8; ++round) {
    v->io->WaitIdle();
    if (!v->io_state.write_failed) return true;
    FlushVolume(v);
    v->io->FlushFrames();
  }
  v->io->WaitIdle();
  return !v->io_state.write_failed;
}

// Deletes a volume: pending recovery first, then everything it holds.
void DeleteVolume(RewriteVolume* v) {
  SettleWrites(v);
  if (v->io) {
    v->io->WaitIdle();
    v->io->Release();
    v->io = nullptr;
  }
  if (v->volume_lock) host::rt::SemFree(v->volume_lock);
  v->volume_lock = nullptr;
  v->space.format = nullptr;
  DiagReleaseWindow(v->space.trace);
  v->space.trace = v->io_state.trace = 0;
  if (v->slot_word) platform::Addresses().Unregister(v->slot_word);
  delete v;
}

RewriteVolume* V(DriveHandle h) { return VolumeOf(h); }

bool HandlerFlush(DriveHandle h) {
  RewriteVolume* v = V(h);
  bool ok = FlushVolume(v);
  if (v->io) v->io->FlushFrames();
  // Success means on the medium: what failed on the way is spared and written again first.
  if (!SettleWrites(v)) ok = false;
  if (ok) host::StatusChange(h);
  return ok;
}

bool HandlerRewind(DriveHandle h) {
  RewriteVolume* v = V(h);
  DiagPrintf(v->space.trace, "Rewind+ ");
  bool ok = RewindVolume(v);
  if (v->io) v->io->FlushFrames();
  if (ok) host::StatusChange(h);
  DiagPrintf(v->space.trace, " Rewind-\n");
  return ok;
}

uint64_t HandlerStatus(DriveHandle h, uint32_t* status2) {
  RewriteVolume* v = V(h);
  uint64_t status1 = v->saved.GetStatus(h, status2);
  *status2 |= s2::ATTACHED | s2::KNOWNCAPACITY | s2::LABELVALID | s2::RECOGNIZED;
  if (FlushNeeded(v)) *status2 |= s2::FLUSHNEEDED;
  if (v->lvid_state == kLvidOpen || (*status2 & s2::BACKGROUNDFORMATTING) ||
      v->space.bg_format_dirty)
    *status2 |= s2::REWINDNEEDED;
  // A status query only looks: it never sets the operation's first error.
  if (!v->io || !v->io->IsWritable() || !AcceptsWrites(&v->space)) *status2 |= s2::READONLY;
  return status1;
}

bool HandlerBgFormatClose(DriveHandle h) {
  RewriteVolume* v = V(h);
  uint32_t n = v->space.media_blocks;
  if (!v->io || n < 258) return false;
  return BgFormatCloseVolume(v, true);
}

void InstallSlots(DriveHandle h) {
  h->GetStatus = HandlerStatus;
  h->Unmount = Unmount;
  h->Flush = HandlerFlush;
  h->BgFormatClose = HandlerBgFormatClose;
  h->Rewind = HandlerRewind;
  h->Utility = [](DriveHandle h, int32_t type, uint32_t flags, const char* text) {
    RewriteVolume* v = V(h);
    DiagPrintf(v->space.trace, "Utility %d %x %s\n", type, flags, text ? text : "");
    if (type == host::control::OP_PREPAREFORWRITES) return false;
    return v->saved.Utility ? v->saved.Utility(h, type, flags, text) : false;
  };
  h->Open = [](DriveHandle h, PathComponents p) { return FileOpen(V(h), p); };
  h->Create = [](DriveHandle h, PathComponents p, uint32_t t) { return FileCreate(V(h), p, t); };
  h->Close = [](DriveHandle h, host::FileId id, const host::FileTimes* t) {
    FileClose(V(h), id, t ? &t->last_write : nullptr);
  };
  h->Commit = [](DriveHandle h, host::FileId id, const host::FileTimes* t) {
    FileCommit(V(h), id, t ? &t->last_write : nullptr);
  };
  h->Delete = [](DriveHandle h, PathComponents p, uint32_t mask) {
    return FileDelete(V(h), p, mask);
  };
  h->Rename = [](DriveHandle h, PathComponents n, PathComponents o) {
    return FileRename(V(h), n, o);
  };
  h->Read = [](DriveHandle h, host::FileId id, uint64_t at, void* b, uint32_t n) {
    return FileRead(V(h), id, at, static_cast<uint8_t*>(b), n);
  };
  h->Write = [](DriveHandle h, host::FileId id, uint64_t at, const void* b, uint32_t n) {
    return FileWrite(V(h), id, at, static_cast<const uint8_t*>(b), n);
  };
  h->GetSize = [](DriveHandle h, host::FileId id) { return FileGetSize(V(h), id); };
  h->SetSize = [](DriveHandle h, host::FileId id, uint64_t n) { return FileSetSize(V(h), id, n); };
  h->GetExtent = [](DriveHandle h, host::FileId id, uint32_t*, uint32_t*, uint32_t*, uint32_t*) {
    DiagPrintf(V(h)->space.trace, "GetExtent(%x):0\n", id);  // extents are not handed out
    return false;
  };
  h->CreateDir = [](DriveHandle h, PathComponents p, uint32_t t) { return DirCreate(V(h), p, t); };
  h->DeleteDir = [](DriveHandle h, PathComponents p) { return DirDelete(V(h), p); };
  h->Exists = [](DriveHandle h, PathComponents p) { return PathExists(V(h), p); };
  h->GetAttribs = [](DriveHandle h, PathComponents p, char16_t* name, uint32_t bytes,
                     char16_t* short_name, host::FileInfo* info) {
    FileAttributes a;
    if (!GetAttribs(V(h), p, name, bytes / 2, short_name, &a)) return false;
    *info = host::FileInfo{a.attributes, a.creation_time, a.modification_time, a.size};
    return true;
  };
  h->SetAttribs = [](DriveHandle h, PathComponents p, uint32_t keep, uint8_t set) {
    return SetAttribs(V(h), p, static_cast<uint8_t>(keep), set);
  };
  h->InitFind = [](DriveHandle h, PathComponents p, uint32_t* dir, uint32_t* position) {
    return InitFind(V(h), p, dir, position);
  };
  h->FindNext = [](DriveHandle h, uint32_t dir, uint32_t* position, char16_t* name,
                   uint32_t bytes, char16_t* short_name, host::FileInfo* info) {
    FileAttributes a;
    if (!FindNext(V(h), dir, position, name, bytes / 2, short_name, &a)) return false;
    *info = host::FileInfo{a.attributes, a.creation_time, a.modification_time, a.size};
    return true;
  };
  h->ParseName = [](DriveHandle h, PathComponents p, host::ParseNameCallback cb, void* user) {
    return ParseName(V(h), p, cb, user);
  };
  h->GetMediaInfo = [](DriveHandle h, uint32_t* serial, char16_t* label, uint32_t count,
                       char* format, uint32_t size) {
    GetMediaInfo(V(h), serial, label, count, format, size);
  };
  h->SetMediaInfo = [](DriveHandle h, const char16_t* label) { return SetMediaInfo(V(h), label); };
  h->GetMediaStats = [](DriveHandle h, host::MediaStats* stats) { GetMediaStats(V(h), stats); };
}

// Builds the volume object for the drive: INI, trace, extent I/O, geometry. A medium that is
// to be formatted physically may not be readable yet: its volume then starts without extent
// I/O, which the format opens once the medium is prepared.
RewriteVolume* NewVolume(DriveHandle h, uint64_t status1, bool unreadable_ok) {
  auto* v = new (std::nothrow) RewriteVolume;
  if (!v) return nullptr;
  v->drive = h;
  v->media_status = status1;
  v->notify = [h](uint32_t notice) { host::NotifyUser(h, notice); };
  v->mount_timed_out = [h] { return h->IsMountTimedOut && h->IsMountTimedOut(h); };
  v->space.highest_used_block = 0xFFFFFFFFu;  // until the bitmap is read
  v->next_unique_id = 16;
  v->tag_serial = 1;
  v->space.trace = DiagOpenWindow("UDF Formatter");
  v->io_state.trace = v->space.trace;
  v->io_state.space = &v->space;
  v->io_state.report = [](uint32_t code) { host::ReportException(static_cast<int32_t>(code)); };
  v->space.report = v->io_state.report;
  v->space.flush = [v] { FlushVolume(v); };
  v->policy.dont_mount_iso_bridged = IniLong("DontMountIsoBridgedMedia");
  v->policy.mount_any_version = IniLong("MountAnyVersionUDFMedia");
  v->policy.only_mount_dash_vr = IniLong("OnlyMountDashVRMedia");
  v->policy.exclude_udf102 = IniString("FSExcludeWriteUdf102");
  v->policy.exclude_udf15 = IniString("FSExcludeWriteUdf15");
  v->policy.exclude_udf2 = IniString("FSExcludeWriteUdf2");
  v->mt_rainier_writable = IniLong("MtRainierReadOnly") == 0;
  v->volume_lock = host::rt::SemAlloc();
  v->slot_word = platform::Addresses().Register(v, sizeof(*v));
  if (!v->volume_lock || !v->slot_word || (!OpenVolumeIo(v) && !unreadable_ok)) {
    DeleteVolume(v);
    return nullptr;
  }
  return v;
}

}  // namespace

bool OpenVolumeIo(RewriteVolume* v) {
  if (!v->io) v->io = ExtentIo::OpenExtentIo(v->drive, &v->io_state);
  if (!v->io) return false;
  InstallWriteSide(v);
  return ReinitVolume(v);
}

bool ReinitVolume(RewriteVolume* v) {
  ExtentChainFree(v->space.pending_frees);
  v->space.pending_frees = nullptr;
  v->sparing_tables.clear();
  DropPartitions(&v->space);
  v->space.bitmap_dirty = false;
  v->space.highest_used_block = 0xFFFFFFFFu;  // until the bitmap is read again
  v->sparing_tables_dirty = v->descriptors_dirty = false;
  v->space.read_only = false;
  v->content_read_only = v->io_state.content_read_only = false;
  v->io_state.writes_lost = false;
  v->space.bg_format_dirty = false;
  v->stream_file = 0;
  v->stream_start_count = 0;
  v->sparing_sequence = 0;
  v->non_allocatable_blocks = 0;
  v->udf_revision = 0;
  v->recorded_min_read = v->recorded_min_write = v->recorded_max_write = 0;
  v->recorded_access_type = 0;
  v->descriptor_version = 0;
  v->lvid_state = kLvidOpen;
  v->tag_serial = 1;
  v->invalid_data_armed = true;
  // The node ids of open files die with the tree.
  v->open_files.clear();
  v->fid_unique_ids.clear();
  if (v->tree) {
    v->tree->NamespaceClear(std::max<uint32_t>(1, v->space.block_size));
    v->tree.reset();
  }
  bool ok = v->io != nullptr;
  if (ok) {
    uint32_t block_size = 0, packet = 0, capacity = 0, last = 0, start = 0, end = 0;
    v->io->GetGeometry(&block_size, &packet, &capacity, &last, &start, &end);
    v->space.block_size = block_size;
    v->space.packet_blocks = packet;
    v->space.media_blocks = capacity;
    v->space.writable = v->io->IsWritable();
    v->space.hardware_defect_mapping = (v->media_status & s1::HARDWARE_DEFECT_MAPPING) != 0;
    MediaGeometry g;
    g.block_size = block_size;
    g.packet_blocks = packet;
    g.last_block = last;
    g.session_start = start;
    g.optical_ram = (v->media_status & s1::OPTICAL_RAM) != 0;
    v->geometry = g;
    v->io_source = std::make_unique<ExtentIoSource>(v->io, g);
    v->source = v->io_source.get();
    ok = block_size != 0 && packet != 0;
  }
  DiagPrintf(v->space.trace, "Init:%d\n", ok ? 1 : 0);
  return ok;
}

void SetFormatVolume(FormatVolumeFn format) { g_format = format; }
void SetCloseSession(CloseSessionFn close) { g_close = close; }

bool VolumeProgress(DriveHandle h, host::DriveProgress* progress) {
  RewriteVolume* v = VolumeOf(h);
  if (!v) return false;
  bool answer = v->saved.GetProgress ? v->saved.GetProgress(h, progress) : false;
  if (v->progress_mode != kProgressFormat && v->progress_mode != kProgressClose) return answer;
  uint32_t now = host::rt::GetTimer();
  uint32_t& done = progress->words[0];
  uint32_t& to_do = progress->words[1];
  uint32_t& total = progress->words[2];
  uint32_t& left = progress->words[3];
  uint32_t elapsed = (now - v->progress_start + 999) / 1000;
  std::atomic<uint32_t>& progress_done = v->io_state.progress_done;
  if (v->progress_mode == kProgressFormat) {
    done = elapsed;
    if (v->progress_phase == 0 && to_do != 0) {
      done = 0;
      total = left = v->progress_total;
      progress_done = 0;
      v->progress_phase = 1;
      v->progress_start = now;
      v->progress_estimate = to_do;
    }
    if (v->progress_estimate != 0) {
      progress_done = static_cast<uint32_t>(uint64_t{v->progress_total} * done / v->progress_estimate);
      total = v->progress_total;
      left = v->progress_total > progress_done ? v->progress_total - progress_done : 0;
    }
  } else {
    if (v->progress_start != 0) {
      done = elapsed;
      to_do = kCloseSeconds > elapsed ? kCloseSeconds - elapsed : 0;
    } else {
      done = 0;
      total = v->progress_total;
      left = v->progress_total > progress_done ? v->progress_total - progress_done : 0;
      v->progress_start = now ? now : 1;
      v->progress_phase = 15;
      to_do = kCloseSeconds;
    }
  }
  return true;
}

host::FormatterRecord* FormatterRecordOf() {
  static host::FormatterRecord record{};
  static bool filled = false;
  if (!filled) {
    filled = true;
    record.version = host::kFormatterRecordVersion;
    record.mount = Mount;
    record.format_name_count = 1;
    record.get_format_name_at = GetFormatNameAt;
    record.query_format_caps = QueryFormatCaps;
    record.priority = kFormatterPriority;
    record.name = "udf";
  }
  return &record;
}

int32_t FormatterStartup() {
  if (!g_format) g_format = FormatForMount;
  if (!g_close) g_close = CloseSessionAtUnmount;
  g_number = host::RegisterFormatter(FormatterRecordOf());
  return g_number ? 1 : 0;
}

int32_t RegistrationNumber() { return g_number; }

bool AcceptedFormatName(const char* name) {
  if (!name) return true;
  static const char* const kNames[] = {"UDF", "UDF RW", "UDF 1.50 RW", "UDF1.02",
                                       "UDF2.00", "UDF2.01", "UDF EW"};
  for (const char* n : kNames) {
    size_t i = 0;
    while (n[i] && name[i] &&
           std::toupper(static_cast<unsigned char>(n[i])) ==
               std::toupper(static_cast<unsigned char>(name[i])))
      ++i;
    if (!n[i] && !name[i]) return true;
  }
  return false;
}

RewriteVolume* VolumeOf(DriveHandle h) {
  uint32_t word = g_number ? host::GetFormatterSlotData(h, g_number) : 0;
  if (!word) return nullptr;
  return static_cast<RewriteVolume*>(platform::Addresses().Resolve(word, 0, sizeof(RewriteVolume)));
}

int32_t QueryFormatCaps(DriveHandle h, const char* format_name, uint32_t* caps) {
  if (!AcceptedFormatName(format_name)) return 0;
  bool writable = false, formattable = false, append_only = false;
  BindBlockIo(h, nullptr, &writable, &formattable, &append_only);
  *caps = 0;
  if (writable && !append_only) *caps |= fc::FORMATTABLE | fc::FILTERCOMP;
  if (formattable) *caps |= fc::PHYSFORMATTABLE | fc::FILTERCOMP;
  if (RewriteVolume* v = VolumeOf(h)) {
    uint32_t status2 = 0;
    uint64_t status1 = h->GetStatus(h, &status2);
    if (writable && v->own_implementation && (status1 & s1::OPTICAL_DVD) &&
        (status1 & s1::OPTICAL_REWRITABLE) && !(status1 & (s1::OPTICAL_PLUSR | s1::OPTICAL_RAM)))
      *caps |= fc::SESSIONCLOSEABLE;
    if ((status1 & s1::HARDWARE_DEFECT_MAPPING) && (status1 & s1::MOUNT_RAINER_DEVICE) &&
        (v->udf_revision == 0x0150 || !v->mt_rainier_writable))
      *caps &= ~fc::FORMATTABLE;
  }
  return 1;
}

namespace {

// Changes of the tree, the space or the descriptors that are not on the medium yet.
bool ChangesPending(RewriteVolume* v) {
  return (v->tree && v->tree->NamespaceHasDirtyNodes()) || v->space.pending_frees ||
         v->space.bitmap_dirty || v->sparing_tables_dirty || v->descriptors_dirty ||
         v->io_state.write_failed || (v->io && v->io->HasPendingFrames());
}

}  // namespace

bool FlushNeeded(RewriteVolume* v) { return ChangesPending(v) || v->space.bg_format_dirty; }

bool FlushVolume(RewriteVolume* v) {
  if (!v->tree || !v->io) return false;
  ++v->busy_count;
  ++v->space.busy_count;
  DiagPrintf(v->space.trace, "Flush+ ");
  ProcessWriteErrors(v);
  SyncFormatProgress(&v->space);
  bool ok = true;
  // A volume that takes no writes has nothing of its own to write (and may not).
  if (v->Writable()) {
    NodeId node = 0;
    uint32_t blocks = 0;
    while (ok && v->tree->PopDirtyNode(&node, &blocks)) {
      ok = WriteFE(v, node);
      UDF_EXTENT icb;
      Partition* p = nullptr;
      if (v->tree->NodeGetIcb(node, &icb, nullptr, nullptr) && icb.partition >= 0)
        p = FindPartition(&v->space, static_cast<uint16_t>(icb.partition));
      if (!p) p = FindPartition(&v->space, 0);
      if (p && blocks) Unreserve(&v->space, p, blocks);
      if (!ok) {
        // The medium no longer matches the tree: nothing more is written over it.
        v->space.read_only = true;
        v->io_state.writes_lost = true;
        v->tree->MarkNodeDirty(node, 1);
      }
    }
    // Both sequences record the background format's progress. Each write clears its mark
    // before it begins; progress made while the first was written may be missing from it.
    const uint32_t progress = v->space.formatted_up_to;
    if (ok && v->descriptors_dirty) {
      ok = WriteFSDS(v, v->file_set) && WriteVDS(v, v->main_vds, false) &&
           WriteVDS(v, v->reserve_vds, false);
    }
    if (ok && v->space.bg_format_dirty) {
      bool running = v->drive && BackgroundFormatting(v->drive);
      if (!running || g_bg_vds_counter++ == 0) {
        // Once the format has reached its end the file set's domain loses the flag too.
        bool ended = !BackgroundFormatIncomplete(v);
        ok = WriteVDS(v, v->main_vds, false) && WriteVDS(v, v->reserve_vds, false) &&
             (!ended || WriteFSDS(v, v->file_set));
      }
    }
    if (v->space.formatted_up_to != progress) v->space.bg_format_dirty = true;
    if (ok && (v->space.bitmap_dirty || v->space.pending_frees)) {
      if (v->space.pending_frees) {
        // Freed blocks are given out again only once nothing on the medium names them.
        v->io->FlushFrames();
        v->io->WaitIdle();
      }
      ReturnPendingFrees(&v->space);
      if (v->space_bitmap.Length() != 0) ok = WriteSBD(v, v->space_bitmap);
      else v->space.bitmap_dirty = false;  // a volume without a bitmap keeps no free list
    }
    if (ok && v->sparing_tables_dirty) ok = WriteSparingTablesOf(v);
  }
  DiagPrintf(v->space.trace, " Flush-:%d\n", ok ? 1 : 0);
  --v->space.busy_count;
  --v->busy_count;
  return ok;
}

bool RewindVolume(RewriteVolume* v) {
  if (!v->Writable()) return true;
  bool running = v->drive && BackgroundFormatting(v->drive);
  if (!running) SyncFormatProgress(&v->space);
  bool ok = true;
  // A closed integrity descriptor must describe what is on the medium: everything is flushed
  // and on the medium (failed packets spared and written again) before it is written, and it
  // is on the medium itself before the volume counts as closed.
  if (FlushNeeded(v)) ok = FlushVolume(v);
  if (ok && v->io) {
    v->io->FlushFrames();
    ok = SettleWrites(v) && !ChangesPending(v);
  }
  if (ok && !v->space.read_only &&
      (v->lvid_state == kLvidOpen || (v->space.bg_format_dirty && !running))) {
    ok = WriteLVIS(v, v->integrity, kLvidClose);
    if (ok) {
      v->io->FlushFrames();
      ok = SettleWrites(v);
    }
  }
  return ok;
}

int32_t Mount(DriveHandle h, const char* format_name, const char16_t* label, uint32_t* flags,
              uint32_t data_length, const void* data) {
  long no_ram = IniLong("MeiInstalledDontMountDvdRamMedia");
  uint32_t status2 = 0;
  uint64_t status1 = h->GetStatus(h, &status2);
  if (RewriteVolume* existing = VolumeOf(h)) {
    if (existing->last_error) host::ReportException(static_cast<int32_t>(existing->last_error));
    return host::MOUNT_NOT_MINE;
  }
  if (no_ram && (status1 & s1::OPTICAL_RAM)) return host::MOUNT_NOT_MINE;
  if (!AcceptedFormatName(format_name)) return host::MOUNT_NOT_MINE;
  if (status2 & (s2::ATTACHED | s2::RECOGNIZED)) return host::MOUNT_NOT_MINE;
  bool readable = false, writable = false, formattable = false, append_only = false;
  if (!BindBlockIo(h, &readable, &writable, &formattable, &append_only)) return host::MOUNT_NOT_MINE;
  bool full = (*flags & opf::OPF_FULL) != 0;
  bool format = (*flags & (opf::OPF_FORMAT | opf::OPF_FULL)) != 0;
  if (append_only && !(full && formattable)) return host::MOUNT_NOT_MINE;
  if (format && !writable && !(full && formattable)) return host::MOUNT_NOT_MINE;
  if (!format && !readable && !(full && formattable)) return host::MOUNT_NOT_MINE;

  RewriteVolume* v = NewVolume(h, status1, full && formattable);
  if (!v) {
    host::ReportException(static_cast<int32_t>(kOpResultNoResources));
    return host::MOUNT_FAILED;
  }
  if ((status1 & s1::OPTICAL_CD) &&
      uint64_t{v->space.block_size} * v->space.media_blocks >= kLargestCd) {
    DeleteVolume(v);
    return host::MOUNT_NOT_MINE;
  }
  host::SetFormatterSlotData(h, g_number, v->slot_word);
  v->full_format = v->verify_at_format = full;
  v->abort_requested = false;
  // While the mount runs an abort reaches the volume.
  host::DriveOpTable before = *h;
  h->Abort = [](DriveHandle h) {
    if (RewriteVolume* v = VolumeOf(h)) {
      v->abort_requested = true;
      DiagPrintf(v->space.trace, "Abort\n");
      if (v->saved.Abort) v->saved.Abort(h);
    }
  };
  h->GetProgress = VolumeProgress;
  v->saved = before;
  v->progress_total = v->space.media_blocks;
  if (format) {
    v->progress_mode = kProgressFormat;
    v->progress_start = host::rt::GetTimer();
  }

  int32_t answer = host::MOUNT_FAILED;
  if (format) {
    if (g_format && g_format(v, h, label, flags, data_length, data) && !v->abort_requested) {
      *flags &= ~uint32_t{opf::OPF_FORMAT | opf::OPF_FULL};
      answer = host::MOUNT_DONE;
    }
  } else {
    bool accepted = false;
    Recognize(v, &accepted);
    if (v->abort_requested) answer = host::MOUNT_FAILED;
    else answer = accepted ? host::MOUNT_DONE : host::MOUNT_NOT_MINE;
    if (accepted) {
      uint32_t s2_now = 0;
      uint64_t now = h->GetStatus(h, &s2_now);
      if (now & s1::PHYSWRITABLE) {
        if (v->space.read_only && v->ContentReadOnly()) {
          host::NotifyUser(h, kNoticeVolumeReadOnly);
        } else if (!v->mt_rainier_writable && (now & s1::HARDWARE_DEFECT_MAPPING) &&
                   (now & s1::MOUNT_RAINER_DEVICE)) {
          v->space.read_only = true;
          v->content_read_only = true;
          host::NotifyUser(h, kNoticeMtRainierReadOnly);
        }
      }
    }
  }
  h->Abort = before.Abort;
  h->GetProgress = before.GetProgress;
  v->progress_mode = 0;

  if (answer == host::MOUNT_DONE) {
    NodeId non_allocatable = 0;
    if (format && FindNonAllocatable(v, &non_allocatable)) CountNonAllocatable(v);
    // A physical format may have made the medium writable.
    writable = v->io->IsWritable();
    v->io->SetPartitions(&v->space);
    v->space.writable = v->space.writable && v->io->IsWritable();
    auto* format_progress = new (std::nothrow) BlockIoFormat(v->io);
    v->space.format = format_progress;
    v->format_progress.reset(format_progress);
    uint32_t n = v->space.media_blocks;
    uint32_t s2_now = 0;
    const bool drive_formatting = (h->GetStatus(h, &s2_now) & s1::BG_FORMAT_OPEN) != 0;
    const bool incomplete = n > kFormatTailBlocks && v->space.formatted_up_to < n - kFormatTailBlocks;
    // A volume of ours that spans the medium lacks its outer anchors only while its background
    // format has not been closed. One that ends well before the medium's end (made for a smaller
    // disc, or by a tool told its size) has its anchors where it ends and is left as it is.
    Partition* first = FindPartition(&v->space, 0);
    const bool spans = first && uint64_t{first->start} + first->length + kFormatTailBlocks >= n;
    const bool unclosed = !format && v->own_implementation && spans && n > 257 &&
                          !(HasAnchorAt(v, n - 257) && HasAnchorAt(v, n - 1));
    if (writable && (incomplete || unclosed) && !format && !drive_formatting) {
      // The volume records a background format that no drive runs any more: it ended while
      // the medium was away (or was never the drive's). The record goes, so that other
      // systems stop treating the volume as write-protected, and the outer anchors follow.
      DiagPrintf(v->space.trace, " Background format over at mount (%u)\n",
                 v->space.formatted_up_to);
      // Its sequences are written again in any case: a flag may be left in the file set's.
      if (v->space.formatted_up_to == kFullyFormatted)
        v->space.formatted_up_to = BgFormatEnd(&v->space);
      BgFormatCloseVolume(v, false);
    } else if (writable && incomplete) {
      v->io->table()->SetFormatRange(v->io->handle(), 0, v->space.formatted_up_to,
                                     n - kFormatTailBlocks);
    }
    const uint64_t dvd_bg = s1::BG_FORMAT_OPEN | s1::OPTICAL_DVD | s1::OPTICAL_REWRITABLE;
    Partition* p0 = FindPartition(&v->space, 0);
    if (writable && p0 && (status1 & dvd_bg) == dvd_bg && !(status1 & s1::OPTICAL_PLUSR) &&
        v->space.highest_used_block != 0xFFFFFFFFu) {
      uint32_t pk = std::max<uint32_t>(1, v->space.packet_blocks);
      uint64_t mark = uint64_t{p0->start} + v->space.highest_used_block;
      mark = (mark / pk + 1) * pk;
      v->io->table()->SetWriteMark(v->io->handle(), 0, static_cast<uint32_t>(mark));
    }
    v->saved = *h;
    InstallSlots(h);
    v->mounted = true;
    DiagPrintf(v->space.trace, "Mount MM=%x LA=%s\n", *flags, label && label[0] ? "set" : "NULL");
    if (v->last_error) host::ReportException(static_cast<int32_t>(v->last_error));
    return answer;
  }
  host::SetFormatterSlotData(h, g_number, 0);
  DeleteVolume(v);
  return answer;
}

void Unmount(DriveHandle h, uint32_t flags) {
  RewriteVolume* v = VolumeOf(h);
  host::DriveOpTable saved = v ? v->saved : *h;
  if (v) {
    DiagPrintf(v->space.trace, "Unmount+ ");
    FlushVolume(v);
    if (v->io) {
      uint32_t start = 0, end = 0;
      v->io->table()->GetFormatRange(v->io->handle(), 0, &start, &end);
      if (start != end) v->io->table()->SetFormatRange(v->io->handle(), 0, 0, 0);
    }
    FlushVolume(v);
    RewindVolume(v);
    if (v->io) v->io->FlushFrames();
    bool settled = SettleWrites(v);
    if ((flags & (opf::OPF_CLOSESESSION | opf::OPF_FINALIZE)) && g_close && v->io) {
      v->io->WaitIdle();
      v->progress_mode = kProgressClose;
      v->progress_start = 0;
      v->progress_total = v->space.media_blocks;
      h->GetProgress = VolumeProgress;
      g_close(v, h, flags);
      v->progress_mode = 0;
    }
    // What could not be written is reported rather than dropped in silence.
    if (!settled || v->io_state.writes_lost || (FlushNeeded(v) && !v->space.read_only))
      host::NotifyUser(h, host::control::WRITEFAILURE);
    host::RestoreVolumeSlots(h, saved);
    DiagPrintf(v->space.trace, " Unmount-\n");
    host::SetFormatterSlotData(h, g_number, 0);
    DeleteVolume(v);
  }
  if (saved.Unmount && saved.Unmount != Unmount) saved.Unmount(h, flags);
}

}  // namespace udf::rewrite
