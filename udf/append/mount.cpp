// The append-only formatter's registration, mount and unmount, and its operation table.
#include "udf/append/mount.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/core/bytes.h"
#include "platform/core/handles.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "io/block_io.h"
#include "udf/append/layout.h"
#include "udf/append/recognize.h"
#include "udf/append/session.h"

namespace udf::append {

namespace {

using host::DriveHandle;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace opf = host::control::opf;

int32_t g_number = 0;
MediumSource g_source = nullptr;

void GetFormatNameAt(int32_t, char* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  size_t n = std::min<size_t>(static_cast<size_t>(size) - 1, 3);
  std::memcpy(buffer, "UDF", n);
  buffer[n] = '\0';
}

// Blocks a session close needs beyond the data: the anchors and VAT, the bridge when one is
// written, the close of a session that already holds data, and the margin.
constexpr uint32_t kCloseAnchorsCost = 787;
constexpr uint32_t kCloseBridgeCost = 10521;
constexpr uint32_t kCloseFilledSessionCost = 11402;
constexpr uint32_t kMinimumRoom = 16269;
// This formatter's own caps bits: a volume can be laid out; the INI excludes the formatter.
constexpr uint32_t kCapsLayout = 0x400;
constexpr uint32_t kCapsExcluded = 0x2000;

int32_t QueryFormatCaps(DriveHandle h, const char* format_name, uint32_t* caps) {
  if (!AcceptedFormatName(format_name)) return 0;
  *caps = 0;
  if (host::ReadPreference("ExcludeAppendOnlyMedia", 0) != 0) {
    *caps = kCapsExcluded;
    return 1;
  }
  MediumClass c = ClassifyMedium(h);
  MountedVolume* v = VolumeOf(h);
  bool writable = v ? (v->volume.space.media_flags & kMediaWritable) != 0 : c.writable;
  if (!c.append_only || c.erasable || !writable) return 1;
  bool formattable = true;
  bool closable = c.multi_session;
  bool final = false;
  uint32_t status2 = 0;
  uint64_t status1 = h->GetStatus(h, &status2);
  if (v && v->volume.block_device) {
    FormatterVolume& vol = v->volume;
    v->files->SyncAppendAddress();
    uint32_t w = vol.space.next_writable, cap = vol.space.capacity;
    uint32_t room = w > cap ? 0 : cap - w;
    if (w > cap || room < kMinimumRoom || (!c.multi_session && w != 0)) {
      formattable = closable = false;
    } else {
      uint32_t cost = (vol.space.bridge_on_close ? kCloseBridgeCost : kCloseAnchorsCost) +
                      (vol.session_start != w ? kCloseFilledSessionCost : 0) +
                      kReserveMarginBlocks;
      if (cost > room) formattable = false;
      final = room < kCloseFinalRoom;
    }
    if (vol.vat.entry_count == 0) closable = false;
    host::MediaMetrics m{};
    if (c.table) c.table->GetMediaMetrics(h, &m);
    status1 = h->GetStatus(h, &status2);
    if ((status1 & s1::OPTICAL_CD) && (status1 & s1::OPTICAL_WRITEONCE) && m.filler44 > 30) {
      final = true;
    }
    if ((status1 & s1::OPTICAL_DVD) && (status1 & s1::OPTICAL_WRITEONCE)) final = true;
    // A medium written in packets can always take the close of its session; only a volume
    // this system laid out is closed by it.
    if (m.frame_blocks > 1) closable = true;
    if (!vol.own_implementation) closable = false;
  } else {
    closable = false;
    if (!(status1 & s1::BLANK) && (status1 & s1::OPTICAL_DVD) &&
        (status1 & s1::OPTICAL_WRITEONCE)) {
      formattable = false;
    }
  }
  if (formattable) *caps = kCapsLayout | (writable ? host::formatcaps::FORMATTABLE : 0);
  if (closable) *caps |= host::formatcaps::SESSIONCLOSEABLE;
  if (final) *caps |= host::formatcaps::FINALSESSION;
  return 1;
}

host::FormatterRecord& Record() {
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
    record.name = "udfa";
  }
  return record;
}

MountedVolume* V(DriveHandle h) { return VolumeOf(h); }

// Progress of a format (estimated from the time gone by) or of a session close (from the
// blocks written), for the slot installed while one runs.
bool GetProgress(DriveHandle h, host::DriveProgress* out) {
  MountedVolume* v = VolumeOf(h);
  if (!v) return false;
  FormatterVolume& vol = v->volume;
  uint32_t now = host::rt::GetTimer();
  auto& w = out->words;
  const uint32_t mode = vol.progress_mode;
  const uint32_t total = vol.progress_total;
  if (mode == kProgressVatSearch) {
    w[2] = total;
    w[3] = total - std::min<uint32_t>(vol.progress_done, total);
    return false;
  }
  if (mode != kProgressFormat && mode != kProgressClose) {
    return v->saved.GetProgress ? v->saved.GetProgress(h, out) : false;
  }
  if (vol.progress_start == 0) {
    vol.progress_start = now ? now : 1;
    w[0] = 0;
    w[1] = mode == kProgressFormat ? kFormatSeconds : kCloseMaxSeconds;
    w[2] = w[3] = total;
    return false;
  }
  uint32_t elapsed = (now - vol.progress_start + 999) / 1000;
  w[0] = elapsed;
  w[2] = total;
  if (mode == kProgressFormat) {
    w[1] = elapsed < kFormatSeconds ? kFormatSeconds - elapsed : 0;
    uint64_t done = uint64_t{total} * std::min(elapsed, kFormatSeconds) / kFormatSeconds;
    w[3] = total - static_cast<uint32_t>(done);
  } else {
    uint32_t done = std::min<uint32_t>(vol.progress_done, total);
    w[3] = total - done;
    uint64_t estimate = done == 0 ? kCloseMaxSeconds
                                  : (uint64_t{elapsed} * (total - done) + done - 1) / done;
    w[1] = static_cast<uint32_t>(std::clamp<uint64_t>(estimate, 1, kCloseMaxSeconds));
  }
  return false;
}
AppendFiles* F(DriveHandle h) { return VolumeOf(h)->files.get(); }

bool Pending(MountedVolume* v) {
  BlockDevice* d = v->volume.block_device;
  return v->volume.fsd_dirty || v->ns->NamespaceHasDirtyNodes() || v->volume.clean != 1 ||
         (d && d->HasUnwrittenChanges());
}

struct ParseUser {
  host::ParseNameCallback callback;
  void* user;
};

// The slots a mounted volume serves.
void InstallSlots(DriveHandle h) {
  h->GetStatus = [](DriveHandle h, uint32_t* status2) -> uint64_t {
    MountedVolume* v = V(h);
    uint64_t status1 = v->saved.GetStatus(h, status2);
    *status2 |= s2::RECOGNIZED | s2::LABELVALID | s2::KNOWNCAPACITY | s2::ATTACHED;
    if (Pending(v)) *status2 |= s2::FLUSHNEEDED | s2::REWINDNEEDED;
    if (!(v->volume.space.media_flags & kMediaWritable) || v->volume.newer_revision ||
        v->volume.udf_revision != kUdfRevision150) {
      *status2 |= s2::READONLY;
    }
    return status1;
  };
  h->Unmount = Unmount;
  h->Flush = [](DriveHandle h) {
    MountedVolume* v = V(h);
    BlockDevice* d = v->volume.block_device;
    // What the device holds goes to the medium, and the next write goes where the drive
    // will take it.
    DiagPrintf(v->volume.trace, "Flush:\n");
    bool ok = !d || (d->FlushCurrent() && v->files->SyncAppendAddress());
    DiagPrintf(v->volume.trace, "Flush:%d\n", ok ? 1 : 0);
    host::StatusChange(h);
    return ok;
  };
  h->Rewind = [](DriveHandle h) {
    bool ok = F(h)->Rewind();
    DiagPrintf(V(h)->volume.trace, "Rewind:%d\n", ok ? 1 : 0);
    host::StatusChange(h);
    return ok;
  };
  h->Utility = [](DriveHandle h, int32_t type, uint32_t flags, const char* text) {
    if (type == host::control::OP_PREPAREFORWRITES) return false;
    return V(h)->saved.Utility(h, type, flags, text);
  };
  h->Open = [](DriveHandle h, PathComponents p) { return F(h)->Open(p); };
  h->Create = [](DriveHandle h, PathComponents p, uint32_t t) { return F(h)->Create(p, t); };
  h->Close = [](DriveHandle h, host::FileId id, const host::FileTimes* t) {
    F(h)->Close(id, t ? &t->last_write : nullptr);
  };
  h->Commit = [](DriveHandle h, host::FileId id, const host::FileTimes* t) {
    F(h)->Commit(id, t ? &t->last_write : nullptr);
  };
  h->Delete = [](DriveHandle h, PathComponents p, uint32_t allowed) {
    return F(h)->Delete(p, static_cast<uint8_t>(allowed));
  };
  h->Rename = [](DriveHandle h, PathComponents n, PathComponents o) { return F(h)->Rename(n, o); };
  h->Read = [](DriveHandle h, host::FileId id, uint64_t at, void* b, uint32_t n) {
    return F(h)->Read(id, at, static_cast<uint8_t*>(b), n);
  };
  h->Write = [](DriveHandle h, host::FileId id, uint64_t at, const void* b, uint32_t n) {
    return F(h)->Write(id, at, static_cast<const uint8_t*>(b), n);
  };
  h->GetSize = [](DriveHandle h, host::FileId id) { return F(h)->GetSize(id); };
  h->SetSize = [](DriveHandle h, host::FileId id, uint64_t n) { return F(h)->SetSize(id, n); };
  h->GetExtent = [](DriveHandle, host::FileId, uint32_t*, uint32_t*, uint32_t*, uint32_t*) {
    return false;
  };
  h->CreateDir = [](DriveHandle h, PathComponents p, uint32_t t) { return F(h)->CreateDir(p, t); };
  h->DeleteDir = [](DriveHandle h, PathComponents p) { return F(h)->DeleteDir(p); };
  h->Exists = [](DriveHandle h, PathComponents p) { return F(h)->Exists(p); };
  h->GetAttribs = [](DriveHandle h, PathComponents p, char16_t* long_name, uint32_t bytes,
                     char16_t* short_name, host::FileInfo* info) {
    FileAttributes a;
    char16_t local_short[16];
    if (!F(h)->GetAttribs(p, long_name, bytes / 2, short_name ? short_name : local_short, &a)) {
      return false;
    }
    *info = host::FileInfo{a.attributes, a.creation_time, a.modification_time, a.size};
    return true;
  };
  h->SetAttribs = [](DriveHandle h, PathComponents p, uint32_t keep, uint8_t set) {
    return F(h)->SetAttribs(p, static_cast<uint8_t>(keep), set);
  };
  h->InitFind = [](DriveHandle h, PathComponents p, uint32_t* dir, uint32_t* index) {
    return F(h)->InitFind(p, dir, index);
  };
  h->FindNext = [](DriveHandle h, uint32_t dir, uint32_t* index, char16_t* long_name,
                   uint32_t bytes, char16_t* short_name, host::FileInfo* info) {
    FileAttributes a;
    char16_t local_short[16];
    if (!F(h)->FindNext(dir, index, long_name, bytes / 2, short_name ? short_name : local_short,
                        &a)) {
      return false;
    }
    *info = host::FileInfo{a.attributes, a.creation_time, a.modification_time, a.size};
    return true;
  };
  h->ParseName = [](DriveHandle h, PathComponents p, host::ParseNameCallback cb, void* user) {
    ParseUser pu{cb, user};
    return F(h)->ParseName(
        p,
        [](const char16_t* name, uint32_t, void* u) -> int {
          auto* x = static_cast<ParseUser*>(u);
          return x->callback(name, name, x->user) ? 1 : 0;
        },
        &pu);
  };
  h->GetMediaInfo = [](DriveHandle h, uint32_t* time, char16_t* label, uint32_t count,
                       char* format, uint32_t size) {
    F(h)->GetMediaInfo(time, label, count, format, size);
  };
  h->SetMediaInfo = [](DriveHandle h, const char16_t* label) { return F(h)->SetMediaInfo(label); };
  h->GetMediaStats = [](DriveHandle h, host::MediaStats* stats) {
    uint8_t b[kMediaStatsSize];
    F(h)->GetMediaStats(b);
    *stats = host::MediaStats{};
    stats->capacity = platform::Get64(b, 0);
    stats->remaining = platform::Get64(b, 8);
    stats->used = platform::Get64(b, 16);
  };
}

// The volume's name tree with its root: the one recognition found (loaded from the medium on
// demand) or the empty one a format laid out. Built once.
bool BuildNamespace(MountedVolume* v, bool formatted) {
  if (v->ns) return v->ns_ready;
  FormatterVolume& vol = v->volume;
  v->ns = std::make_unique<UdfNamespace>(&v->owner, &v->store);
  v->owner.Attach(v->ns.get());
  v->ns_ready = v->ns->NamespaceClear(vol.block_size) == 1 &&
                v->ns->NamespaceCreateRoot(vol.label.c_str(), formatted ? NODE_LOADED : NODE_UNLOADED,
                                           vol.root_icb, vol.root_create_time) == 1;
  return v->ns_ready;
}

// The [Preferences] keys recognition obeys, read afresh at every mount.
RecognitionSettings ReadRecognitionSettings() {
  RecognitionSettings settings;
  settings.exclude_append_only = host::ReadPreference("ExcludeAppendOnlyMedia", 0) != 0;
  settings.mount_any_version = host::ReadPreference("MountAnyVersionUDFMedia", 0) != 0;
  settings.only_mount_dash_vr = host::ReadPreference("OnlyMountDashVRMedia", 0) != 0;
  return settings;
}

void Destroy(DriveHandle h, MountedVolume* v) {
  host::SetFormatterSlotData(h, g_number, 0);
  delete v;
}

}  // namespace

MountedVolume::MountedVolume() {
  RecordStoreInit(&store);
  slot_word = platform::Addresses().Register(this, sizeof(*this));
  volume.trace = DiagOpenWindow(kUdfTraceWindowName);
}

MountedVolume::~MountedVolume() {
  if (BlockDevice* d = volume.block_device) {
    // Writes still on their way complete before the device goes; nothing more is moved.
    d->WaitIdle(false);
    d->SetHooks(nullptr);
  }
  files.reset();
  ns.reset();
  RecordStoreDestroy(&store);
  if (volume.block_device) volume.block_device->Release();
  volume.block_device = nullptr;
  volume.device = nullptr;
  if (slot_word) platform::Addresses().Unregister(slot_word);
  DiagReleaseWindow(volume.trace);
  volume.trace = 0;
}

void SetMediumSource(MediumSource source) { g_source = source; }

int32_t FormatterStartup() {
  g_number = host::RegisterFormatter(&Record());
  return g_number ? 1 : 0;
}

void FormatterShutdown() {}

int32_t RegistrationNumber() { return g_number; }

bool AcceptedFormatName(const char* name) {
  if (!name) return true;
  static const char* const kNames[] = {"UDF", "UDF 1.50 R", "UDF 1.50", "UDF AO"};
  for (const char* n : kNames) {
    size_t i = 0;
    while (n[i] && name[i] &&
           std::toupper(static_cast<unsigned char>(n[i])) ==
               std::toupper(static_cast<unsigned char>(name[i]))) {
      ++i;
    }
    if (!n[i] && !name[i]) return true;
  }
  return false;
}

MountedVolume* VolumeOf(DriveHandle handle) {
  uint32_t word = host::GetFormatterSlotData(handle, g_number);
  if (!word) return nullptr;
  return static_cast<MountedVolume*>(
      platform::Addresses().Resolve(word, 0, sizeof(MountedVolume)));
}

int32_t Mount(DriveHandle h, const char* format_name, const char16_t* label, uint32_t* flags,
              uint32_t, const void*) {
  if (VolumeOf(h)) return host::MOUNT_NOT_MINE;
  uint32_t status2 = 0;
  h->GetStatus(h, &status2);
  if ((status2 & (s2::RECOGNIZED | s2::ATTACHED)) || (*flags & opf::OPF_FULL)) {
    return host::MOUNT_NOT_MINE;
  }
  if (!AcceptedFormatName(format_name)) return host::MOUNT_NOT_MINE;
  MediumClass medium_class = ClassifyMedium(h);
  bool writable = medium_class.writable;
  bool format = *flags & opf::OPF_FORMAT;
  if (!g_source && !medium_class.table) return host::MOUNT_NOT_MINE;
  if (!medium_class.append_only && (writable || medium_class.erasable)) {
    return host::MOUNT_NOT_MINE;
  }
  if (format ? !writable : !medium_class.readable) return host::MOUNT_NOT_MINE;

  MediumBinding medium = g_source ? g_source(h) : MediumBinding{};
  BlockDevice* device = g_source ? nullptr : BlockDevice::Create(h);
  if (device) medium = MediumBinding{device, device->recorded_end()};
  auto* v = new (std::nothrow) MountedVolume;
  if (!medium.target || !v || !v->slot_word) {
    delete v;
    if (device) device->Release();
    host::ReportException(kErrorNoResources);
    return host::MOUNT_FAILED;
  }
  FormatterVolume& vol = v->volume;
  vol.device = medium.target;
  vol.block_device = device;
  vol.block_size = medium.target->BlockSize();
  vol.space.capacity = medium.target->Capacity();
  vol.space.media_flags = kMediaAllocatable | (writable ? kMediaWritable : 0);
  vol.space.blocks_per_packet = device ? device->packet_blocks() : 1;
  vol.space.bridge_on_close = vol.space.blocks_per_packet <= 1;
  vol.space.next_unique_id = 16;
  vol.recorded_end = vol.first_recorded_end = medium.recorded_end;
  vol.space.next_writable = medium.recorded_end;
  if (device) {
    vol.session_start = device->session_start();
    if (writable) vol.space.next_writable = device->next_writable();
  }
  vol.space.report = [](int32_t code) { host::ReportException(code); };
  vol.notify = [h](uint32_t code) { host::NotifyUser(h, code); };
  host::SetFormatterSlotData(h, g_number, v->slot_word);
  // The block layer forgets the writable range it knows: the mount asks the drive afresh.
  if (device) {
    if (io::BlockIoHandle blocks = medium_class.table->Open(h)) {
      medium_class.table->PrepareMedia(blocks, opf::OPF_FORMAT);
      medium_class.table->Close(blocks);
    }
  }

  // Abort and progress serve the caller while the format or recognition runs.
  host::DriveOpTable before = *h;
  v->saved = before;
  vol.abort_requested = false;
  vol.progress_mode = format ? kProgressFormat : 0;
  vol.progress_total = format ? kFormatUnits : 0;
  vol.progress_start = 0;
  h->Abort = [](DriveHandle h) {
    MountedVolume* m = VolumeOf(h);
    if (!m) return;
    // The layers below stop what they run for the mount too (a physical format, a stream).
    m->volume.abort_requested = true;
    if (m->saved.Abort) m->saved.Abort(h);
    DiagPrintf(m->volume.trace, "Abort\n");
  };
  h->GetProgress = GetProgress;
  vol.space.volume_flags |= kVolumeMounting;
  int32_t answer = host::MOUNT_FAILED;
  bool found = false;
  if (format) {
    if (FormatVolume(&vol, label ? std::u16string(label) : std::u16string())) {
      *flags &= ~uint32_t{opf::OPF_FORMAT};
      vol.own_implementation = true;
      found = true;
      answer = host::MOUNT_DONE;
    }
  } else {
    RecognitionSettings settings = ReadRecognitionSettings();
    // The DVD-VR test looks into the tree, which is built over the root recognition found.
    settings.has_dvd_vr_file = [v] { return BuildNamespace(v, false) && HasDvdVrFile(v->ns.get()); };
    if (RecognizeVolume(&vol, &found, false, settings)) {
      answer = found ? host::MOUNT_DONE : host::MOUNT_NOT_MINE;
    }
  }
  h->Abort = before.Abort;
  h->GetProgress = before.GetProgress;
  vol.space.volume_flags &= ~kVolumeMounting;
  if (vol.abort_requested) answer = host::MOUNT_FAILED;
  if (answer == host::MOUNT_DONE) {
    if (!BuildNamespace(v, format)) {
      answer = host::MOUNT_FAILED;
    } else {
      v->files = std::make_unique<AppendFiles>(&vol, v->ns.get());
      if (device) device->SetHooks(v->files.get());
    }
  }
  if (answer != host::MOUNT_DONE) {
    Destroy(h, v);
    return answer;
  }
  v->saved = *h;
  InstallSlots(h);
  std::string text;
  for (const char16_t* c = label; c && *c; ++c) text += *c < 0x80 ? static_cast<char>(*c) : '?';
  DiagPrintf(vol.trace, "Mount:%04x L:[%s]\n", *flags & 0xFFFF, label ? text.c_str() : "NULL");
  return host::MOUNT_DONE;
}

void Unmount(DriveHandle h, uint32_t flags) {
  MountedVolume* v = VolumeOf(h);
  host::DriveOpTable saved = v ? v->saved : *h;
  if (v) {
    FormatterVolume& vol = v->volume;
    vol.space.volume_flags |= kVolumeUnmounting;
    DiagPrintf(vol.trace, "Unmount:MODE:%08x\n", flags);
    bool recorded = !Pending(v);
    for (int round = 0; round < 3 && !recorded; ++round) {
      h->Flush(h);
      v->files->Rewind();
      recorded = !Pending(v);
    }
    bool closed = true;
    if (flags & (opf::OPF_FINALIZE | opf::OPF_CLOSESESSION)) {
      bool final = flags & opf::OPF_FINALIZE;
      vol.progress_mode = kProgressClose;
      vol.progress_start = 0;
      vol.progress_total = kProgressCloseUnits;
      vol.progress_done = 0;
      h->GetProgress = GetProgress;
      closed = recorded && CloseSession(&vol, v->files.get(), v->ns.get(), &final);
      if (closed && !final) closed = PrepareNextSession(&vol, v->files.get());
    }
    // Data given up after their writes failed are reported by the first unmount after the
    // loss, whatever became of the rest.
    const bool lost = (vol.space.volume_flags & kVolumeWriteFailed) && !vol.loss_reported;
    if (lost) vol.loss_reported = true;
    // What could not be recorded is reported rather than dropped in silence, and the volume
    // stays mounted with its changes while the host lets it: a later unmount tries again.
    if (!recorded || !closed || lost) {
      // A disc that takes no more writes cannot be closed; nothing failed to be written.
      if (!(vol.space.media_flags & kMediaWritable)) {
        host::ReportException(kErrorWriteProtected);
      } else {
        host::ReportException(kErrorWriteFailure);
        host::NotifyUser(h, host::control::WRITEFAILURE);
      }
      if (host::KeepVolumeAfterFailedUnmount(h)) {
        h->GetProgress = saved.GetProgress;
        vol.space.volume_flags &= ~kVolumeUnmounting;
        DiagPrintf(vol.trace, "Unmount:kept\n");
        return;
      }
    }
    DiagPrintf(vol.trace, "Unmount:1\n");
    host::RestoreVolumeSlots(h, saved);
    Destroy(h, v);
  }
  if (saved.Unmount && saved.Unmount != Unmount) saved.Unmount(h, flags);
}

}  // namespace udf::append
