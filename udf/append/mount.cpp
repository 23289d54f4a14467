// The append-only formatter's registration, mount and unmount, and its operation table.
#include "udf/append/mount.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/core/bytes.h"
#include "platform/core/handles.h"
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

int32_t QueryFormatCaps(DriveHandle, const char* format_name, uint32_t* caps) {
  if (!AcceptedFormatName(format_name)) return 0;
  *caps = 0;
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
    bool ok = !d || d->FlushCurrent();
    if (ok && d) {
      if (d->outstanding() == 0) v->files->ProcessRelocations(false);
      if (d->outstanding() == 0) ok = v->files->SyncAppendAddress();
    }
    host::StatusChange(h);
    return ok;
  };
  h->Rewind = [](DriveHandle h) {
    bool ok = F(h)->Rewind();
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

// The slots the volume took over, from 6 to 39 except those the host keeps.
void RestoreSlots(DriveHandle h, const host::DriveOpTable& saved) {
  host::DriveOpTable t = *h;
  t.GetStatus = saved.GetStatus;
  t.Unmount = saved.Unmount;
  t.Flush = saved.Flush;
  t.Rewind = saved.Rewind;
  t.Utility = saved.Utility;
  t.Open = saved.Open;
  t.Create = saved.Create;
  t.Close = saved.Close;
  t.Commit = saved.Commit;
  t.Delete = saved.Delete;
  t.Rename = saved.Rename;
  t.Read = saved.Read;
  t.Write = saved.Write;
  t.GetSize = saved.GetSize;
  t.SetSize = saved.SetSize;
  t.GetExtent = saved.GetExtent;
  t.CreateDir = saved.CreateDir;
  t.DeleteDir = saved.DeleteDir;
  t.Exists = saved.Exists;
  t.GetAttribs = saved.GetAttribs;
  t.SetAttribs = saved.SetAttribs;
  t.InitFind = saved.InitFind;
  t.FindNext = saved.FindNext;
  t.ParseName = saved.ParseName;
  t.GetMediaInfo = saved.GetMediaInfo;
  t.SetMediaInfo = saved.SetMediaInfo;
  t.GetMediaStats = saved.GetMediaStats;
  *h = t;
}

void Destroy(DriveHandle h, MountedVolume* v) {
  host::SetFormatterSlotData(h, g_number, 0);
  delete v;
}

}  // namespace

MountedVolume::MountedVolume() {
  RecordStoreInit(&store);
  slot_word = platform::Addresses().Register(this, sizeof(*this));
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

  int32_t answer = host::MOUNT_FAILED;
  bool found = false;
  if (format) {
    if (FormatVolume(&vol, label ? std::u16string(label) : std::u16string())) {
      *flags &= ~uint32_t{opf::OPF_FORMAT};
      found = true;
      answer = host::MOUNT_DONE;
    }
  } else if (RecognizeVolume(&vol, &found, false, RecognitionSettings{})) {
    answer = found ? host::MOUNT_DONE : host::MOUNT_NOT_MINE;
  }
  if (answer == host::MOUNT_DONE) {
    v->ns = std::make_unique<UdfNamespace>(&v->owner, &v->store);
    v->owner.Attach(v->ns.get());
    if (v->ns->NamespaceClear(vol.block_size) != 1 ||
        v->ns->NamespaceCreateRoot(vol.label.c_str(), format ? NODE_LOADED : NODE_UNLOADED,
                                   vol.root_icb, vol.root_create_time) != 1) {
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
  return host::MOUNT_DONE;
}

void Unmount(DriveHandle h, uint32_t flags) {
  MountedVolume* v = VolumeOf(h);
  host::DriveOpTable saved = v ? v->saved : *h;
  if (v) {
    FormatterVolume& vol = v->volume;
    vol.space.volume_flags |= 0x8;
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
      closed = recorded && CloseSession(&vol, v->files.get(), v->ns.get(), final);
      if (closed && !final) closed = PrepareNextSession(&vol, v->files.get());
    }
    // What could not be recorded is reported rather than dropped in silence.
    if (!recorded || !closed) {
      host::ReportException(kErrorWriteFailure);
      host::NotifyUser(h, host::control::WRITEFAILURE);
    }
    DiagPrintf(vol.trace, "Unmount:1\n");
    RestoreSlots(h, saved);
    Destroy(h, v);
  }
  if (saved.Unmount && saved.Unmount != Unmount) saved.Unmount(h, flags);
}

}  // namespace udf::append
