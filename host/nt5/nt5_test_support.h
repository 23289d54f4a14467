// Test fixture of vynnifs: an emulated CD-ROM device behind "\??\X:", the driver loaded with the
// formatter host, and a drive record whose operation table an in-memory formatter fills: a tree
// of directories and files with ids, open counts, attributes and a capacity, which counts every
// slot call so that tests can see what reached the formatter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/asyncop.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/nt5/fs_procs.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "platform/core/clock.h"
#include "platform/nt/nt.h"
#include "platform/ntfs/ntfs.h"

namespace host::nt5::testing {

using platform::nt::NTSTATUS;

// Folds one character at a time with the kernel's own table, so the length stays the same and keys
// match names without regard to case: "Dir\a.txt" becomes "DIR\A.TXT".
inline std::u16string Upper(std::u16string s) {
  for (char16_t& c : s) c = platform::nt::RtlUpcaseUnicodeChar(c);
  return s;
}

// The in-memory formatter.
struct MemoryFormatter {
  // One file or directory. The id is what the slots hand out as FileId, and opens rises in Open
  // and Create and falls in Close.
  struct Node {
    bool dir = false;
    std::u16string name;  // as created
    uint32_t attributes = 0;
    uint32_t created = 0, modified = 0;
    std::vector<uint8_t> data;
    uint32_t id = 0;
    int opens = 0;
  };
  std::map<std::u16string, Node> nodes;  // by upper-case path "A\B"; "" is the root
  // Ids start above the root's 1 and are not reused. Zero is never given, as Open and Create
  // return it for failure.
  uint32_t next_id = 100;
  // In bytes, 1,048,576 at first, and only file contents count against it. A test that changes it
  // must keep it at or above Used(), because the free space is an unsigned difference.
  uint64_t capacity = 1 << 20;
  bool recognized = true;
  // Changes only what GetStatus reports; the Write slot does not look at it.
  bool write_protected = false;
  bool refuse_label = false;
  bool refuse_create = false;
  bool refuse_delete = false;
  std::u16string label = u"QUILLON";
  // Calls by slot name, failed ones included, since a slot counts before it checks. GetStatus,
  // GetCaps, GetSize, Exists, GetMediaInfo and GetMediaStats leave no count.
  std::map<std::string, int> calls;
  std::vector<uint32_t> unmount_flags;
  DriveOpTable saved{};

  // The slots are plain function pointers and cannot carry a this pointer, so they reach the
  // formatter through this one static. Hence one formatter is attached at a time, and F() may be
  // used only between Attach and TearDown.
  static MemoryFormatter*& Current() {
    static MemoryFormatter* current = nullptr;
    return current;
  }
  static MemoryFormatter& F() { return *Current(); }
  static void Count(const char* slot) { ++F().calls[slot]; }

  // Joins the null-terminated component list with backslashes and folds case; an empty list gives
  // "", the root.
  static std::u16string Key(PathComponents path) {
    std::u16string key;
    for (size_t i = 0; path[i] != nullptr; ++i) {
      if (i != 0) key.push_back(u'\\');
      key += path[i];
    }
    return Upper(key);
  }
  // "A\B\C" gives "A\B" and "A" gives "". The root's parent is also "", so callers have to treat
  // the empty key apart.
  static std::u16string Parent(const std::u16string& key) {
    size_t slash = key.rfind(u'\\');
    return slash == std::u16string::npos ? u"" : key.substr(0, slash);
  }
  // Keeps the caller's case, unlike Key, because this becomes the name shown in listings.
  static std::u16string LastOf(PathComponents path) {
    size_t i = 0;
    while (path[i] != nullptr) ++i;
    return i == 0 ? u"" : std::u16string(path[i - 1]);
  }
  Node* Find(const std::u16string& key) {
    auto it = nodes.find(key);
    return it == nodes.end() ? nullptr : &it->second;
  }
  // Searches by id, so an id whose file was deleted finds nothing and later reads and writes on it
  // fail.
  Node* ById(uint32_t id) {
    for (auto& [k, n] : nodes)
      if (n.id == id) return &n;
    return nullptr;
  }
  uint64_t Used() const {
    uint64_t used = 0;
    for (auto& [k, n] : nodes) used += n.data.size();
    return used;
  }
  bool ParentIsDir(const std::u16string& key) {
    Node* p = Find(Parent(key));
    return p != nullptr && p->dir;
  }
  std::vector<const Node*> Children(const std::u16string& dir) {
    std::vector<const Node*> out;
    for (auto& [k, n] : nodes) {
      // Without the empty-key test the root would be listed as its own child. Comparing the whole
      // parent key leaves out deeper descendants.
      if (k.empty() || Parent(k) != dir) continue;
      out.push_back(&n);
    }
    return out;
  }
  // Cuts the name to fit and always terminates it: 16 bytes hold 7 characters and the zero. bytes
  // must be at least 2.
  static void CopyName(const std::u16string& name, char16_t* out, uint32_t bytes) {
    size_t n = std::min<size_t>(name.size(), bytes / 2 - 1);
    std::copy(name.begin(), name.begin() + static_cast<long>(n), out);
    out[n] = 0;
  }

  // Files and directories the test puts on the medium.
  void AddDir(const std::u16string& path) {
    Node n;
    n.dir = true;
    n.attributes = platform::nt::FILE_ATTRIBUTE_DIRECTORY;
    // For "Dir\Sub" this takes what follows position 3. With no backslash, npos + 1 wraps to 0 and
    // the whole path is the name.
    n.name = path.substr(path.rfind(u'\\') + 1);
    n.id = next_id++;
    n.created = n.modified = 1000000000;
    nodes[Upper(path)] = n;
  }
  // Puts the file in place without counting a call or checking the parent: under a parent that was
  // never added it can be opened, but no listing shows it. A node already at that path is replaced
  // and gets a new id.
  void AddFile(const std::u16string& path, const std::string& content, uint32_t attributes = 0) {
    Node n;
    n.name = path.substr(path.rfind(u'\\') + 1);
    n.data.assign(content.begin(), content.end());
    n.attributes = attributes;
    n.id = next_id++;
    n.created = n.modified = 1000000000;
    nodes[Upper(path)] = n;
  }
  // The marker text lets a test tell an absent file from an empty one.
  std::string Content(const std::u16string& path) {
    Node* n = Find(Upper(path));
    return n ? std::string(n->data.begin(), n->data.end()) : std::string("<missing>");
  }
  bool Has(const std::u16string& path) { return Find(Upper(path)) != nullptr; }

  MemoryFormatter() {
    Node root;
    root.dir = true;
    root.attributes = platform::nt::FILE_ATTRIBUTE_DIRECTORY;
    root.id = 1;
    root.created = root.modified = 999999999;
    nodes[u""] = root;
  }

  // Overwrites slots in the drive's own operation table, so the drive must be attached already and
  // this object must outlive its use.
  void Attach(DriveHandle h) {
    Current() = this;
    saved = *h;
    h->GetStatus = [](DriveHandle, uint32_t* s2) -> uint64_t {
      *s2 = F().recognized ? status2::RECOGNIZED : 0;
      uint64_t s1 = status1::ENABLED | status1::MEDIAPRESENT | status1::WRITABLE_DRIVE;
      if (!F().write_protected) s1 |= status1::PHYSWRITABLE;
      return s1;
    };
    h->GetCaps = [](DriveHandle) -> uint32_t { return 0; };
    // The medium stays unrecognized after this until a test sets recognized again.
    h->Unmount = [](DriveHandle, uint32_t flags) {
      Count("Unmount");
      F().unmount_flags.push_back(flags);
      F().recognized = false;
    };
    h->Open = [](DriveHandle, PathComponents path) -> FileId {
      Count("Open");
      Node* n = F().Find(Key(path));
      if (n == nullptr || n->dir) return 0;
      ++n->opens;
      return n->id;
    };
    // Makes a new file or empties an existing one. An existing file keeps its id, name, attributes
    // and creation time; only its contents and modified time change.
    h->Create = [](DriveHandle, PathComponents path, uint32_t time) -> FileId {
      Count("Create");
      std::u16string key = Key(path);
      if (F().refuse_create || key.empty() || !F().ParentIsDir(key)) return 0;
      Node* n = F().Find(key);
      if (n != nullptr && n->dir) return 0;
      if (n == nullptr) {
        Node fresh;
        fresh.name = LastOf(path);
        fresh.id = F().next_id++;
        fresh.created = time;
        // Points at the copy inside the map, not at the local, so the changes below reach the
        // stored node.
        n = &(F().nodes[key] = fresh);
      }
      n->data.clear();
      n->modified = time;
      ++n->opens;
      return n->id;
    };
    h->Close = [](DriveHandle, FileId id, const FileTimes* times) {
      Count("Close");
      Node* n = F().ById(id);
      if (n == nullptr) return;
      --n->opens;
      // A missing times record or a zero last_write leaves the modified time as it was.
      if (times != nullptr && times->last_write != 0) n->modified = times->last_write;
    };
    h->Commit = [](DriveHandle, FileId, const FileTimes*) { Count("Commit"); };
    h->Delete = [](DriveHandle, PathComponents path, uint32_t) -> bool {
      Count("Delete");
      Node* n = F().Find(Key(path));
      if (F().refuse_delete || n == nullptr || n->dir) return false;
      F().nodes.erase(Key(path));
      return true;
    };
    // The destination comes first. An existing target is refused, which includes a change of case
    // only, as both keys are then equal.
    h->Rename = [](DriveHandle, PathComponents to, PathComponents from) -> bool {
      Count("Rename");
      std::u16string a = Key(from), b = Key(to);
      if (F().Find(a) == nullptr || F().Find(b) != nullptr || !F().ParentIsDir(b)) return false;
      std::map<std::u16string, Node> moved;
      for (auto it = F().nodes.begin(); it != F().nodes.end();) {
        // The backslash in the prefix keeps siblings apart: renaming "A" to "C" turns "A\X" into
        // "C\X" but leaves "AB" alone. Moved nodes wait in a second map so that the loop does not
        // meet them again.
        if (it->first == a || it->first.compare(0, a.size() + 1, a + u"\\") == 0) {
          moved[b + it->first.substr(a.size())] = it->second;
          it = F().nodes.erase(it);
        } else {
          ++it;
        }
      }
      // Only the renamed node gets a new name; those below it changed their keys alone.
      moved[b].name = LastOf(to);
      F().nodes.insert(moved.begin(), moved.end());
      return true;
    };
    // All or nothing: with 10 bytes of data, reading 4 at position 8 fails rather than giving 2.
    h->Read = [](DriveHandle, FileId id, uint64_t pos, void* buffer, uint32_t length) -> bool {
      Count("Read");
      Node* n = F().ById(id);
      if (n == nullptr || pos + length > n->data.size()) return false;
      std::copy_n(n->data.begin() + static_cast<long>(pos), length, static_cast<uint8_t*>(buffer));
      return true;
    };
    h->Write = [](DriveHandle, FileId id, uint64_t pos, const void* buffer,
                  uint32_t length) -> bool {
      Count("Write");
      Node* n = F().ById(id);
      // The file must have been sized first: a write never grows it.
      if (n == nullptr || pos + length > n->data.size()) return false;
      std::copy_n(static_cast<const uint8_t*>(buffer), length,
                  n->data.begin() + static_cast<long>(pos));
      return true;
    };
    h->GetSize = [](DriveHandle, FileId id) -> uint64_t {
      Node* n = F().ById(id);
      return n ? n->data.size() : 0;
    };
    h->SetSize = [](DriveHandle, FileId id, uint64_t size) -> bool {
      Count("SetSize");
      Node* n = F().ById(id);
      if (n == nullptr) return false;
      // Only growth needs free space. With a capacity of 1000 and 900 used, a 50-byte file may
      // grow to 150 but not to 151. The first comparison also keeps the subtraction from wrapping.
      // Bytes added by the resize are zero.
      if (size > n->data.size() && size - n->data.size() > F().capacity - F().Used()) return false;
      n->data.resize(size);
      return true;
    };
    h->CreateDir = [](DriveHandle, PathComponents path, uint32_t time) -> bool {
      Count("CreateDir");
      std::u16string key = Key(path);
      // Unlike Create, this refuses a name that exists, be it a file or a directory.
      if (F().refuse_create || key.empty() || F().Find(key) || !F().ParentIsDir(key)) return false;
      Node n;
      n.dir = true;
      n.name = LastOf(path);
      n.attributes = platform::nt::FILE_ATTRIBUTE_DIRECTORY;
      n.id = F().next_id++;
      n.created = n.modified = time;
      F().nodes[key] = n;
      return true;
    };
    h->DeleteDir = [](DriveHandle, PathComponents path) -> bool {
      Count("DeleteDir");
      std::u16string key = Key(path);
      Node* n = F().Find(key);
      // Only an empty directory goes, and never the root.
      if (n == nullptr || !n->dir || key.empty() || !F().Children(key).empty()) return false;
      F().nodes.erase(key);
      return true;
    };
    h->Exists = [](DriveHandle, PathComponents path) -> bool {
      return F().Find(Key(path)) != nullptr;
    };
    h->GetAttribs = [](DriveHandle, PathComponents path, char16_t* long_name, uint32_t bytes,
                       char16_t* short_name, FileInfo* info) -> bool {
      Count("GetAttribs");
      Node* n = F().Find(Key(path));
      if (n == nullptr) return false;
      CopyName(n->name, long_name, bytes);
      short_name[0] = 0;
      // SetAttribs stores its value whole and may drop the directory bit, so it is put back from
      // dir.
      info->attributes = n->attributes | (n->dir ? platform::nt::FILE_ATTRIBUTE_DIRECTORY : 0);
      info->time_a = n->created;
      info->time_b = n->modified;
      info->size = n->data.size();
      return true;
    };
    h->SetAttribs = [](DriveHandle, PathComponents path, uint32_t, uint8_t attributes) -> bool {
      Count("SetAttribs");
      Node* n = F().Find(Key(path));
      if (n == nullptr) return false;
      n->attributes = attributes;
      return true;
    };
    // The id and the cursor are the whole state of a search; nothing is allocated, so nothing has
    // to be closed.
    h->InitFind = [](DriveHandle, PathComponents dir, uint32_t* dir_id, uint32_t* cursor) -> bool {
      Count("InitFind");
      Node* n = F().Find(Key(dir));
      if (n == nullptr || !n->dir) return false;
      *dir_id = n->id;
      *cursor = 0;
      return true;
    };
    // The cursor is an index into the children in key order, gathered anew on each call. If A is
    // deleted after it was returned from A, B, C, index 1 then means C and B is passed over. The
    // end of the list and an unknown directory both give false.
    h->FindNext = [](DriveHandle, uint32_t dir_id, uint32_t* cursor, char16_t* long_name,
                     uint32_t bytes, char16_t* short_name, FileInfo* info) -> bool {
      Count("FindNext");
      std::u16string dir_key;
      bool found = false;
      for (auto& [k, n] : F().nodes) {
        if (n.dir && n.id == dir_id) {
          dir_key = k;
          found = true;
        }
      }
      if (!found) return false;
      auto children = F().Children(dir_key);
      if (*cursor >= children.size()) return false;
      const Node* n = children[*cursor];
      ++*cursor;
      CopyName(n->name, long_name, bytes);
      short_name[0] = 0;
      info->attributes = n->attributes;
      info->time_a = n->created;
      info->time_b = n->modified;
      info->size = n->data.size();
      return true;
    };
    h->GetMediaInfo = [](DriveHandle, uint32_t* serial, char16_t* label, uint32_t chars,
                         char* format, uint32_t format_size) {
      *serial = 0x1234ABCD;
      // The label size is in characters, so it is doubled for CopyName; format_size below is in
      // bytes. Either output may be null.
      if (label != nullptr && chars != 0) CopyName(F().label, label, chars * 2);
      if (format != nullptr && format_size != 0) {
        std::string name = "UDF";
        size_t n = std::min<size_t>(name.size(), format_size - 1);
        std::copy_n(name.begin(), n, format);
        format[n] = 0;
      }
    };
    h->SetMediaInfo = [](DriveHandle, const char16_t* label) -> bool {
      Count("SetMediaInfo");
      if (F().refuse_label) return false;
      F().label = label;
      return true;
    };
    h->GetMediaStats = [](DriveHandle, MediaStats* stats) {
      stats->capacity = F().capacity;
      stats->remaining = F().capacity - F().Used();
    };
  }
};

// The emulated CD-ROM device: it answers creates and counts the device-control codes and the
// plug-and-play requests that reach it.
struct CdRomCounts {
  std::vector<uint32_t> codes;
  std::vector<uint8_t> pnp;
  // A test sets this to make the device refuse plug-and-play requests.
  NTSTATUS pnp_answer = platform::nt::STATUS_SUCCESS;
};
// Static because the dispatch routines in SetUp capture nothing; SetUp resets it for each test.
inline CdRomCounts& CdRom() {
  static CdRomCounts counts;
  return counts;
}

class Nt5Test : public ::testing::Test {
 protected:
  // Builds from the bottom up: clock, leak checker, storage device and link, then the driver, the
  // drive and last the formatter. Each step uses the ones before it.
  void SetUp() override {
    using namespace platform::nt;
    platform::SetCurrentClock(&clock_);
    ClearKernelFaults();
    CdRom() = CdRomCounts{};
    FsRtlTakeVolumeEvents();
    leaks_ = std::make_unique<PoolLeakChecker>();
    // Moves virtual time to the next deadline whenever a thread waits on the clock, so timed waits
    // in the driver end without real time passing.
    pump_ = std::thread([this] {
      while (!stop_pump_) {
        if (clock_.Waiters() > 0) clock_.AdvanceToNextDeadline();
        std::this_thread::yield();
      }
    });
    storage_ = new DriverObject;
    storage_->DriverName = "\\Driver\\cdrom";
    for (uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
      storage_->MajorFunction[major] = [](DeviceObject*, Irp* irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp);
        return STATUS_SUCCESS;
      };
    }
    storage_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = [](DeviceObject*, Irp* irp) {
      CdRom().codes.push_back(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp);
      return STATUS_SUCCESS;
    };
    storage_->MajorFunction[IRP_MJ_PNP] = [](DeviceObject*, Irp* irp) {
      CdRom().pnp.push_back(IoGetCurrentIrpStackLocation(irp)->MinorFunction);
      // Taken into a local because irp must not be touched once it is completed.
      NTSTATUS s = CdRom().pnp_answer;
      irp->IoStatus.Status = s;
      IoCompleteRequest(irp);
      return s;
    };
    ASSERT_EQ(IoCreateDevice(storage_, 0, "\\Device\\CdRom0", FILE_DEVICE_CD_ROM,
                             FILE_REMOVABLE_MEDIA, false, &cdrom_),
              STATUS_SUCCESS);
    // A device created outside its driver's DriverEntry has to clear this flag itself, or opens of
    // it are refused.
    cdrom_->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(IoCreateSymbolicLink("\\??\\X:", "\\Device\\CdRom0"), STATUS_SUCCESS);
    driver_ = new DriverObject;
    driver_->DriverName = "\\Driver\\vynnifs";
    ASSERT_EQ(DriverEntry(driver_, ""), STATUS_SUCCESS);
    rt::SystemContext context;
    drive_ = AttachDrive('X', 0);
    ASSERT_NE(drive_, nullptr);
    DisableAutoFlush(drive_);
    record_ = RecordFromHandle(drive_);
    record_->media_word |= static_cast<uint32_t>(status1::MEDIAPRESENT | status1::PHYSMOUNTED);
    fmt_.Attach(drive_);
  }

  // Undoes SetUp in an order that matters: the driver unloads and the workers stop while the pump
  // still runs, so that their timed waits can end. The pump is joined before the clock is
  // withdrawn, and leaks are reported only after the devices and driver objects are let go.
  void TearDown() override {
    using namespace platform::nt;
    driver_->DriverUnload(driver_);
    ExStopSystemWorkers();
    stop_pump_ = true;
    pump_.join();
    IoDeleteSymbolicLink("\\??\\X:");
    IoDeleteDevice(cdrom_);
    EXPECT_EQ(IoReleaseVpbs(), 0u);
    ObDereferenceObject(driver_);
    ObDereferenceObject(storage_);
    EXPECT_EQ(leaks_->Report(), "");
    EXPECT_EQ(KernelFaults(), std::vector<std::string>{});
    // fmt_ dies with the fixture, so the static must not go on pointing at it.
    MemoryFormatter::Current() = nullptr;
    platform::SetCurrentClock(nullptr);
  }

  // Opens a path of drive X: ("\dir\file"; "" is the volume itself).
  NTSTATUS Open(const std::string& path, uint32_t access, uint32_t share, uint32_t disposition,
                uint32_t options, platform::nt::FileObject** file, uint64_t* information = nullptr,
                uint16_t attributes = 0) {
    using namespace platform::nt;
    CreateParameters p;
    std::string name = "\\??\\X:" + path;
    p.name = name;
    p.desired_access = access;
    p.share_access = share;
    // The disposition sits in the top 8 bits and the options in the lower 24, as in a create
    // request; FILE_OPEN, 1, gives 0x01000000. Synchronous mode is added to every open.
    p.options = disposition << 24 | options | FILE_SYNCHRONOUS_IO_NONALERT;
    p.file_attributes = attributes;
    IoStatusBlock iosb;
    NTSTATUS s = IoCreateVolumeFileEx(p, file, &iosb);
    if (information) *information = iosb.Information;
    return s;
  }
  // A failed open is recorded with its path but does not stop the test, so the result can be null.
  platform::nt::FileObject* OpenOk(const std::string& path, uint32_t access = 0x80000000u | 0x40000000u,
                                   uint32_t disposition = platform::nt::FILE_OPEN,
                                   uint32_t options = 0) {
    platform::nt::FileObject* f = nullptr;
    NTSTATUS s = Open(path, access, 7, disposition, options, &f);
    EXPECT_EQ(s, platform::nt::STATUS_SUCCESS) << path;
    return f;
  }
  static void Close(platform::nt::FileObject* f) { platform::nt::IoCloseFile(f); }

  // The mutex covers only the search. The returned pointer is good as long as the volume stays in
  // place, which the test has to see to.
  Vcb* MountedVcb() {
    FsGlobalData& g = Globals();
    std::lock_guard l(g.global_mutex);
    for (Vcb* v : g.volumes)
      if (v->state == VCB_MOUNTED) return v;
    return nullptr;
  }

  platform::VirtualClock clock_;
  std::unique_ptr<platform::nt::PoolLeakChecker> leaks_;
  // Atomic because the pump thread reads it while TearDown sets it.
  std::atomic<bool> stop_pump_{false};
  std::thread pump_;
  platform::nt::DriverObject* storage_ = nullptr;
  platform::nt::DriverObject* driver_ = nullptr;
  platform::nt::DeviceObject* cdrom_ = nullptr;
  DriveHandle drive_ = nullptr;
  DriveRecord* record_ = nullptr;
  MemoryFormatter fmt_;
};

}  // namespace host::nt5::testing
