// The file-system VxD: its start (the [VxdList] it loads, the host table, IFSMgr's mount
// registration), its control device, and the volume and handle functions IFSMgr calls, over an
// in-memory formatter attached to a drive.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "diag/kwdiagv_vxd.h"
#include "frontends/win9x/glue.h"
#include "frontends/win9x/host_services.h"
#include "frontends/win9x/ifs_volume.h"
#include "frontends/win9x/vynwdres.h"
#include "frontends/win9x/vynwifs.h"
#include "host/asyncop.h"
#include "host/control/protocol.h"
#include "host/drive.h"
#include "host/drive_ops.h"
#include "host/host_state.h"
#include "host/names.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/status_bits.h"
#include "platform/core/bytes.h"
#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/vmm/client.h"
#include "platform/vmm/ifsmgr.h"
#include "platform/vmm/vmm.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/win32.h"
#include "runtime/names.h"
#include "runtime/notify.h"
#include "runtime/profile.h"
#include "runtime/test_support.h"
#include "runtime/vxd.h"

namespace win9x {
namespace {

namespace vmm = platform::vmm;
namespace ifs = platform::vmm::ifs;

// Makes an empty folder tree for one test and returns its host path, which the fixtures hand to
// SetFileRoot. The level named C stands for the drive, so C:\WINDOWS\SYSTEM\OUM of the tests lies
// at C/WINDOWS/SYSTEM/OUM below it. The test's name is part of the folder's name, which keeps
// tests with different names apart.
std::string Scratch(const std::string& name) {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path dir = base ? base : std::filesystem::temp_directory_path();
  dir /= "vynwifs-" + name;
  // A folder left by an earlier run goes first; an old INI file or VxD in it would otherwise be
  // found by the new run and change what is loaded.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "C" / "WINDOWS" / "SYSTEM" / "OUM");
  return dir.string();
}

// Needs a running test: googletest has no current test info outside one, so this is called from
// SetUp and not from a constructor of static data.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// ---- An in-memory formatter -----------------------------------------------------------------

std::u16string Key(host::PathComponents c) {
  // Turns a null-terminated list of components into the map key of MemoryVolume. Docs and b.txt
  // give \DOCS\B.TXT, which makes lookups independent of case. A null list and an empty list both
  // give the empty string, the root's key.
  std::u16string k;
  for (; c != nullptr && *c != nullptr; ++c) {
    k += u'\\';
    for (const char16_t* p = *c; *p; ++p) k += host::UpcaseChar(*p);
  }
  return k;
}

// One file or folder of the in-memory volume. The key it is stored under is upper case, so the
// name field is what keeps the spelling that listings and path answers must show. Attribute 0x20
// marks a plain file and 0x10 a folder, and dir has to agree with the 0x10 bit.
struct Node {
  bool dir = false;
  std::u16string name;
  std::string data;
  uint32_t attributes = 0x20;
  uint32_t time = 1000000;
};

// A volume whose directory tree lives in a map keyed by upper-case path; it serves the file
// slots of the drive's table and counts nothing it does not need to.
struct MemoryVolume {
  // The root has no node of its own; IsDir and Exists answer for it by its empty key. The map is
  // sorted, and FindNext walks it in that order, so the listings the tests expect are in
  // upper-case key order: A.TXT, Docs, Report 2024.doc.
  std::map<std::u16string, Node> nodes;  // "" is the root
  // Leads from an open file's id to the key of its node. Read, Write, GetSize and SetSize look the
  // node up again through it on each call, so no pointer into the map is kept while files are
  // open.
  std::map<host::FileId, std::u16string> open;
  // Open and Create answer 0 for a failure, so ids have to start above it.
  host::FileId next_id = 100;
  std::u16string label = u"DISC";
  // The mount routine goes by these two words, delivered by the GetStatus slot. A test that wants
  // an unrecognised disc clears status2 before it attaches the drive.
  uint32_t status2 = host::status2::RECOGNIZED;
  uint64_t status1 = host::status1::MEDIAPRESENT | host::status1::PHYSMOUNTED;
  // The largest size the SetSize slot grants, 1 MB unless a test lowers it. This is how the tests
  // bring about a full disc without writing much data.
  uint64_t max_size = 1 << 20;
  std::vector<std::pair<uint64_t, std::string>> writes;  // position and bytes of each write
  host::DriveOpTable saved{};

  // The lambdas put into the drive's table capture nothing, so they find their volume through this
  // one pointer. Attach sets it and the fixture's TearDown clears it; between the two, one volume
  // serves at a time, and V() must not be called outside that span.
  static MemoryVolume*& Current() {
    static MemoryVolume* v = nullptr;
    return v;
  }
  static MemoryVolume& V() { return *Current(); }

  // Cuts the last component off a key: \DOCS\B.TXT gives \DOCS, and \DOCS gives the empty key of
  // the root.
  static std::u16string Parent(const std::u16string& k) { return k.substr(0, k.rfind(u'\\')); }
  bool IsDir(const std::u16string& k) const {
    if (k.empty()) return true;
    auto it = nodes.find(k);
    return it != nodes.end() && it->second.dir;
  }
  // Shared by the Create and CreateDir slots. It refuses the root, a key that is already there
  // (file or folder alike) and a parent that is missing or is a file, and changes nothing when it
  // refuses.
  bool Add(host::PathComponents c, bool dir) {
    const std::u16string k = Key(c);
    if (k.empty() || nodes.count(k) || !IsDir(Parent(k))) return false;
    Node n;
    n.dir = dir;
    n.attributes = dir ? 0x10 : 0x20;
    // The key is not empty here, so the list has at least one component and looking one past the
    // current one stays inside the list up to its null end.
    const char16_t* const* last = c;
    while (last[1] != nullptr) ++last;
    n.name = *last;
    nodes[k] = n;
    return true;
  }
  // Places a file on the volume behind the file system's back, with the folders leading to it. The
  // path has no leading or trailing backslash. A folder that is already there stays, with its
  // children, but takes the spelling given here.
  void Put(const std::u16string& path, const std::string& data, uint32_t attributes = 0x20) {
    std::vector<std::u16string> parts;
    std::u16string part, k;
    // The added backslash ends the last component too, so one branch stores folders and file
    // alike.
    for (char16_t ch : path + u"\\") {
      if (ch != u'\\') {
        part += ch;
        continue;
      }
      k += u'\\';
      for (char16_t x : part) k += host::UpcaseChar(x);
      // The key carries one leading backslash more than the path, so the file is reached when the
      // lengths differ by one. For SUB\INNER.TXT, 13 characters long, the key has 4 characters
      // after SUB, which makes a folder, and 14 after INNER.TXT, which makes the file.
      const bool last = k.size() == path.size() + 1;
      Node& n = nodes[k];
      n.name = part;
      n.dir = !last;
      n.attributes = last ? attributes : 0x10;
      if (last) n.data = data;
      part.clear();
    }
  }

  // Replaces slots of an attached drive's table, so that the file system above works on this
  // volume. Slots not assigned here keep what the host put there. The fixture calls it under the
  // runtime lock, right after AttachDrive and before the medium is reported present.
  void Attach(host::DriveHandle h) {
    Current() = this;
    saved = *h;
    h->GetStatus = [](host::DriveHandle, uint32_t* s2) {
      if (s2 != nullptr) *s2 = V().status2;
      return V().status1;
    };
    // Answers 0 for a missing name and for a folder. The stored key is the map's own, and the id
    // handed out is the value of next_id before it is counted up.
    h->Open = [](host::DriveHandle, host::PathComponents c) -> host::FileId {
      auto it = V().nodes.find(Key(c));
      if (it == V().nodes.end() || it->second.dir) return 0;
      V().open[V().next_id] = it->first;
      return V().next_id++;
    };
    h->Create = [](host::DriveHandle, host::PathComponents c, uint32_t time) -> host::FileId {
      if (!V().Add(c, false)) return 0;
      V().nodes[Key(c)].time = time;
      V().open[V().next_id] = Key(c);
      return V().next_id++;
    };
    // An unknown id is ignored, and without times the node keeps its old one. The count check
    // matters for a file deleted while open: indexing the map with its key would bring an empty
    // node back.
    h->Close = [](host::DriveHandle, host::FileId id, const host::FileTimes* t) {
      auto it = V().open.find(id);
      if (it == V().open.end()) return;
      if (t != nullptr && V().nodes.count(it->second)) V().nodes[it->second].time = t->last_write;
      V().open.erase(it);
    };
    // There is nothing to flush, as Write puts its bytes straight into the node.
    h->Commit = [](host::DriveHandle, host::FileId, const host::FileTimes*) {};
    // Bit 1 of the attributes is read-only; such a file stays, which is how the tests get their
    // refused deletes. A folder is refused as well, since it has a slot of its own.
    h->Delete = [](host::DriveHandle, host::PathComponents c, uint32_t) {
      auto it = V().nodes.find(Key(c));
      if (it == V().nodes.end() || it->second.dir || (it->second.attributes & 1)) return false;
      V().nodes.erase(it);
      return true;
    };
    // The new path comes before the old one in this slot. The target has to be free and its parent
    // has to exist. As the path is the map key, the node is copied, erased and stored again under
    // the new key, with the new spelling as its name.
    h->Rename = [](host::DriveHandle, host::PathComponents to, host::PathComponents from) {
      auto it = V().nodes.find(Key(from));
      if (it == V().nodes.end() || V().nodes.count(Key(to)) || !V().IsDir(Parent(Key(to)))) return false;
      Node n = it->second;
      V().nodes.erase(it);
      const char16_t* const* last = to;
      while (last[1] != nullptr) ++last;
      n.name = *last;
      V().nodes[Key(to)] = n;
      return true;
    };
    // A range that reaches past the end fails as a whole instead of giving fewer bytes. ReadAll
    // asks for 16 bytes more than the file has and still expects success, so the file system has
    // to cut the count before it gets here.
    h->Read = [](host::DriveHandle, host::FileId id, uint64_t pos, void* buf, uint32_t n) {
      const std::string& d = V().nodes[V().open[id]].data;
      if (pos + n > d.size()) return false;
      std::memcpy(buf, d.data() + pos, n);
      return true;
    };
    // Grows the file when the range ends past it and keeps a copy of the position and bytes, from
    // which the tests tell what the file system wrote and in which order. A gap it left unwritten
    // is seen as a missing entry there.
    h->Write = [](host::DriveHandle, host::FileId id, uint64_t pos, const void* buf, uint32_t n) {
      std::string& d = V().nodes[V().open[id]].data;
      if (pos + n > d.size()) d.resize(pos + n);
      std::memcpy(d.data() + pos, buf, n);
      V().writes.emplace_back(pos, std::string(static_cast<const char*>(buf), n));
      return true;
    };
    h->GetSize = [](host::DriveHandle, host::FileId id) -> uint64_t {
      return V().nodes[V().open[id]].data.size();
    };
    // A size above max_size is refused before the data is touched. The exception reported first is
    // what lets the caller tell a full disc from another failure; the tests see it as error 39.
    h->SetSize = [](host::DriveHandle, host::FileId id, uint64_t size) {
      if (size > V().max_size) {
        host::ReportException(host::OPR_MEDIA_FULL);
        return false;
      }
      V().nodes[V().open[id]].data.resize(size, 'Z');  // new bytes are not zeros by themselves
      return true;
    };
    h->CreateDir = [](host::DriveHandle, host::PathComponents c, uint32_t) { return V().Add(c, true); };
    h->DeleteDir = [](host::DriveHandle, host::PathComponents c) {
      const std::u16string k = Key(c);
      if (!V().IsDir(k) || k.empty()) return false;
      // The backslash belongs to the compared prefix, so a neighbour such as \DOCS2 does not count
      // as content of \DOCS. A single key below the folder is enough to refuse the removal.
      for (auto& [key, n] : V().nodes)
        if (key.size() > k.size() && key.compare(0, k.size() + 1, k + u"\\") == 0) return false;
      V().nodes.erase(k);
      return true;
    };
    h->Exists = [](host::DriveHandle, host::PathComponents c) {
      return Key(c).empty() || V().nodes.count(Key(c)) != 0;
    };
    // The name delivered is the stored spelling, not the one asked for. Both times come from the
    // node's single time. The root has no node, so asking for its attributes fails here.
    h->GetAttribs = [](host::DriveHandle, host::PathComponents c, char16_t* long_name, uint32_t,
                       char16_t*, host::FileInfo* info) {
      auto it = V().nodes.find(Key(c));
      if (it == V().nodes.end()) return false;
      std::copy(it->second.name.begin(), it->second.name.end(), long_name);
      long_name[it->second.name.size()] = 0;
      info->attributes = it->second.attributes;
      info->time_a = info->time_b = it->second.time;
      info->size = it->second.data.size();
      return true;
    };
    h->SetAttribs = [](host::DriveHandle, host::PathComponents c, uint32_t, uint8_t a) {
      auto it = V().nodes.find(Key(c));
      if (it == V().nodes.end()) return false;
      // The folder bit comes from the node and is masked out of the request, so a file cannot be
      // turned into a folder or back: a file given 0x11 ends with 0x01, a folder given 0x21 with
      // 0x31.
      it->second.attributes = (it->second.attributes & 0x10) | (a & ~0x10u);
      return true;
    };
    h->InitFind = [](host::DriveHandle, host::PathComponents c, uint32_t* dir, uint32_t* cursor) {
      if (!V().IsDir(Key(c))) return false;
      // Each search adds its folder's key to this list, and its handle is the key's position
      // counted from 1, which keeps 0 out of use. The list is static and only grows, so handles of
      // earlier searches still name their folder when new ones begin.
      static std::vector<std::u16string> dirs;
      dirs.push_back(Key(c));
      *dir = static_cast<uint32_t>(dirs.size());
      *cursor = 0;
      V().find_dirs = &dirs;
      return true;
    };
    // The cursor is the number of entries already delivered. Each call walks the map from its
    // start and passes over that many children: with a cursor of 2 the third child is delivered
    // and the cursor becomes 3. When no child is left the answer is false and the cursor stays.
    h->FindNext = [](host::DriveHandle, uint32_t dir, uint32_t* cursor, char16_t* long_name,
                     uint32_t, char16_t*, host::FileInfo* info) {
      const std::u16string k = (*V().find_dirs)[dir - 1];
      uint32_t i = 0;
      for (auto& [key, n] : V().nodes) {
        // Keeps direct children only: in a search of the root, \DOCS\B.TXT has the parent \DOCS
        // and is skipped, while \DOCS itself is delivered.
        if (Parent(key) != k) continue;
        if (i++ < *cursor) continue;
        ++*cursor;
        std::copy(n.name.begin(), n.name.end(), long_name);
        long_name[n.name.size()] = 0;
        info->attributes = n.attributes;
        info->time_a = info->time_b = n.time;
        info->size = n.data.size();
        return true;
      }
      return false;
    };
    // Walks a path from the root and gives the callback each component twice, as asked for and as
    // stored, from which long and short path forms can be made. A missing component ends the walk
    // with false; a callback that wants no more ends it early with true. The root calls back once
    // with two empty names.
    h->ParseName = [](host::DriveHandle, host::PathComponents c, host::ParseNameCallback cb, void* user) {
      std::vector<const char16_t*> sofar;
      if (c == nullptr || *c == nullptr) return cb(u"", u"", user), true;
      for (; *c != nullptr; ++c) {
        sofar.push_back(*c);
        // Key needs a null at the end of its list, so each prefix is copied and closed while sofar
        // stays open for the next component.
        std::vector<const char16_t*> z = sofar;
        z.push_back(nullptr);
        auto it = V().nodes.find(Key(z.data()));
        if (it == V().nodes.end()) return false;
        if (!cb(*c, it->second.name.c_str(), user)) return true;
      }
      return true;
    };
    h->GetMediaInfo = [](host::DriveHandle, uint32_t* serial, char16_t* label, uint32_t chars,
                         char* format, uint32_t format_size) {
      *serial = 0x1234;
      // One character is kept back for the closing zero, so the room given must be at least 1. A
      // longer label is cut, not refused.
      const size_t n = std::min<size_t>(V().label.size(), chars - 1);
      std::copy_n(V().label.begin(), n, label);
      label[n] = 0;
      std::snprintf(format, format_size, "UDF");
    };
    h->SetMediaInfo = [](host::DriveHandle, const char16_t* label) {
      V().label = label;
      return true;
    };
    // Fixed figures the free-space tests count with: 650 MB make 332800 clusters of 2048 bytes,
    // and 100 MB make 51200.
    h->GetMediaStats = [](host::DriveHandle, host::MediaStats* s) {
      s->capacity = 650ull << 20;
      s->remaining = 100ull << 20;
    };
  }
  // Set by InitFind and read by FindNext, so it is null until a first search has begun on this
  // volume.
  std::vector<std::u16string>* find_dirs = nullptr;
};

// Runs every operation the host queues by recording it and finishing it at once.
std::mutex g_ops_mu;
// Wakes WaitOps after RecordOp has added an entry; both use g_ops_mu, which also guards g_ops.
std::condition_variable g_ops_cv;
// The drive letter and type of each operation run, in the order they ran. It is shared by all
// tests of the program, so SetUp empties it; otherwise WaitOps would count operations of the test
// before.
std::vector<std::pair<uint32_t, int32_t>> g_ops;
// Takes the place of the host's own way of running an operation. Letter and type are copied under
// the lock, so a waiting test compares copies and never looks into the operation's record. An
// unknown handle is not recorded but is finished like the others, with status 0, so whoever waits
// for it goes on.
void RecordOp(host::DriveRecord*, int32_t, uint32_t handle) {
  host::AsyncOpRecord* op = host::GetAsyncOp(handle);
  if (op != nullptr) {
    std::lock_guard g(g_ops_mu);
    g_ops.emplace_back(op->letter, op->type);
    g_ops_cv.notify_all();
  }
  host::FinishAsyncOp(handle, 0);
}
// The operations the drive threads ran, once at least `count` have (bounded for loaded machines).
std::vector<std::pair<uint32_t, int32_t>> WaitOps(size_t count) {
  // The wait checks the count before it sleeps, so operations that ran earlier are not missed.
  // After 60 seconds it returns what there is, perhaps less than asked for; callers have to check
  // the size before they index the result.
  std::unique_lock g(g_ops_mu);
  g_ops_cv.wait_for(g, std::chrono::seconds(60), [&] { return g_ops.size() >= count; });
  return g_ops;
}

// A drive X: under the file system, the host started with its Windows 9x bindings and IFSMgr
// mounting through the file system's mount routine.
class IfsVolumeTest : public ::testing::Test {
 protected:
  // Brings the file system up without loading the VxD, by taking the steps of its start directly:
  // the host, the AUTORUN text, then the mount routine and the provider word. Without that word
  // the host accepts no drive letter, so it has to be set before Attach.
  void SetUp() override {
    root_ = Scratch(TestName());
    vmm::SetFileRoot(root_);
    vmm::SetConfigDirectory("C:\\WINDOWS");
    ifs::Reset();
    {
      std::lock_guard g(g_ops_mu);
      g_ops.clear();
    }
    ASSERT_TRUE(Win9xHostStart());
    // Installed after the host has started and before a drive exists, so no operation of a drive
    // runs the real way.
    host::Host().run_operation = &RecordOp;
    ASSERT_TRUE(BuildAutorunText("C:\\WINDOWS\\SYSTEM\\IOSUBSYS\\"));
    SetIfsProvider(static_cast<uint32_t>(ifs::RegisterMount(&MountVolume, ifs::kIfsVersion)));
  }
  // The flag is the host's attach flag: with 0 a disc that is not recognised is declined, with 1
  // it is taken and an AUTORUN.INF is shown. A failed assertion leaves this function but not the
  // test that called it.
  void Attach(uint32_t flag = 0) {
    host::rt::SystemContext context;
    drive_ = host::AttachDrive('X', flag);
    ASSERT_NE(drive_, nullptr);
    volume_.Attach(drive_);
    // The medium is there, as the optical layer reports it to the host.
    host::RecordFromHandle(drive_)->media_word = static_cast<uint32_t>(host::status1::MEDIAPRESENT);
  }
  // Takes things down in the reverse of their dependence. The drives are released under the
  // runtime lock while Current() still leads to the volume, since an unmount closes open files
  // through its slots. The lock is given up before the records are freed and the host stops, and
  // the volume's pointer is cleared last.
  void TearDown() override {
    {
      host::rt::SystemContext context;
      host::ReleaseAllDrives();
      host::Host().run_operation = nullptr;
    }
    FreeIfsRecords();
    Win9xHostStop();
    ifs::Reset();
    SetIfsProvider(0);
    MemoryVolume::Current() = nullptr;
  }
  // Creates or replaces a file with the given bytes and answers the DOS error, 0 for success.
  // After a failed write the file is closed all the same, and the write's error is what the caller
  // sees.
  int32_t Create(const std::u16string& path, const std::string& data) {
    ifs::OpenFile f;
    int32_t e = ifs::IfsOpen(path, ifs::ACCESS_READWRITE, ifs::ACTION_CREATENEW | ifs::ACTION_REPLACEEXISTING, 0x20, &f);
    if (e != 0) return e;
    uint32_t done = 0;
    e = ifs::IfsWrite(&f, data.data(), static_cast<uint32_t>(data.size()), &done);
    ifs::IfsClose(&f);
    return e;
  }
  std::string ReadAll(const std::u16string& path) {
    ifs::OpenFile f;
    if (ifs::IfsOpen(path, ifs::ACCESS_READONLY, ifs::ACTION_OPENEXISTING, 0, &f) != 0) return "<none>";
    std::string s(f.size + 16, '\0');
    uint32_t done = 0;
    EXPECT_EQ(ifs::IfsRead(&f, s.data(), static_cast<uint32_t>(s.size()), &done), 0);
    s.resize(done);
    ifs::IfsClose(&f);
    return s;
  }
  // Collects a whole search. An error of the first call gives an empty list, so a missing folder
  // and a pattern without a match look alike here; tests that need the error call IfsFindFirst
  // themselves.
  std::vector<std::u16string> List(const std::u16string& pattern, uint32_t attributes) {
    std::vector<std::u16string> names;
    ifs::Find find;
    ifs::FindData data;
    int32_t e = ifs::IfsFindFirst(pattern, attributes, &find, &data);
    while (e == 0) {
      names.push_back(data.name);
      e = ifs::IfsFindNext(&find, &data);
    }
    // A handle of 0 means that no search was begun, so there is none to close.
    if (find.fh != 0) ifs::IfsFindClose(&find);
    return names;
  }

  // The order of these two members matters: the scoped clock refers to the virtual one, so it has
  // to be built after it and destroyed before it.
  platform::VirtualClock clock_;
  platform::ScopedClock use_{clock_};
  std::string root_;
  host::DriveHandle drive_ = nullptr;
  MemoryVolume volume_;
};

// Added to a search's attributes to match long names; without it the pattern is tried against the
// 8.3 names.
constexpr uint32_t kLong = ifs::FILE_FLAG_LONG_NAMES;

// Follows a file from its creation to its replacement and then tries the refused opens. The errors
// are the DOS ones: 2 file not found, 3 path not found, 5 access denied, 38 end of file and 80
// file exists.
TEST_F(IfsVolumeTest, FilesAreCreatedWrittenReadReplacedAndRefusedAsDosSays) {
  Attach();
  EXPECT_EQ(Create(u"X:\\Notes.txt", "hello world"), 0);
  EXPECT_EQ(volume_.nodes[u"\\NOTES.TXT"].name, u"Notes.txt");
  EXPECT_EQ(ReadAll(u"x:\\NOTES.TXT"), "hello world");

  ifs::OpenFile f;
  ASSERT_EQ(ifs::IfsOpen(u"X:\\Notes.txt", ifs::ACCESS_READWRITE, ifs::ACTION_OPENEXISTING, 0, &f), 0);
  EXPECT_EQ(f.size, 11u);
  EXPECT_EQ(f.action, ifs::ACTION_OPENED);
  uint32_t position = 0;
  EXPECT_EQ(ifs::IfsSeek(&f, -5, 2, &position), 0);
  EXPECT_EQ(position, 6u);
  char five[8] = {};
  uint32_t done = 0;
  // Eight bytes are asked for at position 6 of 11, so five are delivered and the count says so.
  EXPECT_EQ(ifs::IfsRead(&f, five, 8, &done), 0);
  EXPECT_EQ(std::string(five, done), "world");
  EXPECT_EQ(ifs::IfsSeek(&f, 100, 0, &position), 0);
  EXPECT_EQ(ifs::IfsRead(&f, five, 1, &done), 38);  // past the end
  // A seek from the end whose sum leaves 32 bits answers 1 and the all-ones position.
  EXPECT_EQ(ifs::IfsSeek(&f, 0x7FFFFFFF, 2, &position), 0);
  EXPECT_EQ(position, 0x7FFFFFFFu + 11);
  // The end is at 11, and 11 - 100 = -89 is no position at all. The seek before it, 0x7FFFFFFF +
  // 11 = 0x8000000A, is above the signed range but still fits 32 bits, so it has to succeed.
  EXPECT_EQ(ifs::IfsSeek(&f, -100, 2, &position), 1);
  EXPECT_EQ(position, 0xFFFFFFFFu);
  ifs::IfsClose(&f);

  // Replacing truncates and says so (3), unlike a create (2).
  ASSERT_EQ(ifs::IfsOpen(u"X:\\notes.txt", ifs::ACCESS_READWRITE, ifs::ACTION_REPLACEEXISTING, 0x20, &f), 0);
  EXPECT_EQ(f.size, 0u);
  EXPECT_EQ(f.action, ifs::ACTION_REPLACED);
  ifs::IfsClose(&f);
  ASSERT_EQ(ifs::IfsOpen(u"X:\\fresh.txt", ifs::ACCESS_READWRITE,
                         ifs::ACTION_CREATENEW | ifs::ACTION_REPLACEEXISTING, 0x20, &f), 0);
  EXPECT_EQ(f.action, ifs::ACTION_CREATED);
  ifs::IfsClose(&f);

  // 0x21 is the archive bit with the read-only bit. The next line makes the folder SUB as well,
  // which one of the cases tries to open as a file.
  volume_.Put(u"RO.TXT", "x", 0x21);
  volume_.Put(u"SUB\\INNER.TXT", "y");
  struct Case {
    const char* what;
    std::u16string path;
    uint8_t access;
    uint16_t action;
    uint32_t attributes;
    int32_t error;
  } cases[] = {
      {"create-only on an existing file", u"X:\\notes.txt", 2, ifs::ACTION_CREATENEW, 0, 80},
      {"a missing file", u"X:\\missing.txt", 0, ifs::ACTION_OPENEXISTING, 0, 2},
      {"a read-only file for writing", u"X:\\ro.txt", 1, ifs::ACTION_OPENEXISTING, 0, 5},
      {"a read-only file replaced", u"X:\\ro.txt", 0, ifs::ACTION_REPLACEEXISTING, 0, 5},
      {"a directory", u"X:\\sub", 0, ifs::ACTION_OPENEXISTING, 0, 5},
      {"directory attributes", u"X:\\new", 0, ifs::ACTION_CREATENEW, 0x10, 5},
      {"a file in a missing folder", u"X:\\nowhere\\f.txt", 2, ifs::ACTION_CREATENEW, 0, 3},
  };
  for (const Case& c : cases) {
    ifs::OpenFile g;
    EXPECT_EQ(ifs::IfsOpen(c.path, c.access, c.action, c.attributes, &g), c.error) << c.what;
  }
  EXPECT_EQ(ifs::IfsOpen(u"X:\\ro.txt", 0, ifs::ACTION_OPENEXISTING, 0, &f), 0);
  ifs::IfsClose(&f);
  {
    host::rt::SystemContext context;
    // The refused opens above are not closed by the test, so a failing open must give its slot in
    // the drive's table back by itself; one left behind would be counted here.
    EXPECT_EQ(host::SlotTableCount(&host::FindDriveRecord('X')->open_items), 0u);
  }
}

// The file has 2 bytes and the write starts at 6, so bytes 2 to 5 form the gap and the size
// becomes 8. The volume fills a grown file with Z, so zeros in the gap prove that the file system
// wrote them.
TEST_F(IfsVolumeTest, WritesPastTheEndFillTheGapWithZerosAndNeverWrap) {
  Attach();
  ASSERT_EQ(Create(u"X:\\gap.bin", "ab"), 0);
  ifs::OpenFile f;
  ASSERT_EQ(ifs::IfsOpen(u"X:\\gap.bin", ifs::ACCESS_READWRITE, ifs::ACTION_OPENEXISTING, 0, &f), 0);
  // Creating the file already recorded a write of its two bytes, which would upset the count
  // below.
  volume_.writes.clear();
  f.position = 6;
  uint32_t done = 0;
  ASSERT_EQ(ifs::IfsWrite(&f, "cd", 2, &done), 0);
  EXPECT_EQ(volume_.nodes[u"\\GAP.BIN"].data, std::string("ab\0\0\0\0cd", 8));
  ASSERT_EQ(volume_.writes.size(), 2u);  // the gap, written with zeros, then the data
  EXPECT_EQ(volume_.writes[0], std::make_pair(uint64_t{2}, std::string(4, '\0')));

  // A write of no bytes sets the size to the position.
  f.position = 3;
  ASSERT_EQ(ifs::IfsWrite(&f, nullptr, 0, &done), 0);
  EXPECT_EQ(volume_.nodes[u"\\GAP.BIN"].data, std::string("ab\0", 3));

  // Position and count past 4 GB: the end is not folded back into the file; the formatter
  // refuses the size, the file keeps its bytes and the write answers disk full.
  volume_.writes.clear();
  // 0xFFFFFFF0 + 32 is 0x100000010. Folded into 32 bits it would be 16, a size the volume would
  // grant, and the data would land in the file; kept whole, it is far above max_size and is
  // refused.
  f.position = 0xFFFFFFF0u;
  const char data[32] = {};
  EXPECT_EQ(ifs::IfsWrite(&f, data, 32, &done), 39);
  EXPECT_TRUE(volume_.writes.empty());
  EXPECT_EQ(volume_.nodes[u"\\GAP.BIN"].data.size(), 3u);
  ifs::IfsClose(&f);
}

TEST_F(IfsVolumeTest, ReadsOfAFileWhoseVolumeWentAwayAnswerNotReady) {
  Attach();
  ASSERT_EQ(Create(u"X:\\a.txt", "abc"), 0);
  ifs::OpenFile f;
  ASSERT_EQ(ifs::IfsOpen(u"X:\\a.txt", 0, ifs::ACTION_OPENEXISTING, 0, &f), 0);
  {
    host::rt::SystemContext context;
    host::DriveUnmount(host::FindDriveRecord('X'), 0);
  }
  EXPECT_TRUE(volume_.open.empty());  // the unmount closed it with the formatter
  char c;
  uint32_t done;
  // The handle outlives the volume: reading answers 21, not ready, while closing still succeeds,
  // so a program can let go of its handle after the disc is gone.
  EXPECT_EQ(ifs::IfsRead(&f, &c, 1, &done), 21);
  EXPECT_EQ(ifs::IfsClose(&f), 0);
}

// The number given to IfsDir picks the work: 0 makes a folder, 1 removes it, 2 checks that it
// exists, 3 answers the path in 8.3 form and 4 in its long form.
TEST_F(IfsVolumeTest, DirectoriesAreMadeCheckedRemovedAndNamedInBothForms) {
  Attach();
  EXPECT_EQ(ifs::IfsDir(u"X:\\Recycled", 0), 5);  // never in the root
  EXPECT_EQ(ifs::IfsDir(u"X:\\Long Folder Name", 0), 0);
  EXPECT_EQ(ifs::IfsDir(u"X:\\Long Folder Name\\RECYCLED", 0), 0);
  EXPECT_EQ(ifs::IfsDir(u"X:\\Long Folder Name", 2), 0);
  EXPECT_EQ(ifs::IfsDir(u"X:\\", 2), 0);
  EXPECT_EQ(ifs::IfsDir(u"X:\\missing", 2), 3);
  volume_.Put(u"FILE.TXT", "");
  EXPECT_EQ(ifs::IfsDir(u"X:\\file.txt", 2), 5);

  ifs::ParsedPath parsed;
  ASSERT_EQ(ifs::IfsDir(u"X:\\long folder name\\recycled", 4, &parsed), 0);
  EXPECT_EQ(ifs::ReadParsedPath(parsed.data(), parsed.size()),
            (std::vector<std::u16string>{u"Long Folder Name", u"RECYCLED"}));
  // The short form drops the spaces, turns to upper case and cuts to eight characters: Long Folder
  // Name becomes LONGFOLD.
  ASSERT_EQ(ifs::IfsDir(u"X:\\long folder name\\recycled", 3, &parsed), 0);
  EXPECT_EQ(ifs::ReadParsedPath(parsed.data(), parsed.size()),
            (std::vector<std::u16string>{u"LONGFOLD", u"RECYCLED"}));
  EXPECT_EQ(ifs::IfsDir(u"X:\\missing\\x", 4, &parsed), 2);
  // Four names of 64 characters (a path of IFSMgr's longest) need more than the 514 bytes of the
  // answer: buffer overflow.
  const std::u16string n64(64, u'n');
  // In 16-bit characters each name takes 128 bytes. Three take 384 and fit; four take 512 and
  // leave 2 of the 514 bytes for whatever parts the names, which is too little.
  const std::u16string three = n64 + u"\\" + n64 + u"\\" + n64;
  volume_.Put(three + u"\\" + n64, "");
  EXPECT_EQ(ifs::IfsDir(u"X:\\" + three, 4, &parsed), 0);
  EXPECT_EQ(ifs::IfsDir(u"X:\\" + three + u"\\" + n64, 4, &parsed), 111);

  EXPECT_EQ(ifs::IfsDir(u"X:\\Long Folder Name", 1), 5);  // not empty
  EXPECT_EQ(ifs::IfsDir(u"X:\\Long Folder Name\\RECYCLED", 1), 0);
  EXPECT_EQ(ifs::IfsDir(u"X:\\Long Folder Name", 1), 0);
  EXPECT_EQ(ifs::IfsDir(u"X:\\Long Folder Name", 1), 3);
}

TEST_F(IfsVolumeTest, SearchesListLongAnd83NamesDotEntriesAndTheLabel) {
  Attach();
  volume_.Put(u"Report 2024.doc", "1");
  volume_.Put(u"A.TXT", "22");
  // 0x22 is hidden and archive. The first listing asks for folders only (0x10) and must leave this
  // file out; the second adds the hidden bit (0x12) and must show it.
  volume_.Put(u"HIDDEN.TXT", "", 0x22);
  volume_.Put(u"Docs\\b.txt", "");
  EXPECT_EQ(List(u"X:\\*", kLong | 0x10),
            (std::vector<std::u16string>{u"A.TXT", u"Docs", u"Report 2024.doc"}));
  EXPECT_EQ(List(u"X:\\*", kLong | 0x12),
            (std::vector<std::u16string>{u"A.TXT", u"Docs", u"HIDDEN.TXT", u"Report 2024.doc"}));
  EXPECT_EQ(List(u"X:\\*.doc", kLong), (std::vector<std::u16string>{u"Report 2024.doc"}));
  // The pattern meets the short name here: Report 2024.doc loses its space and is cut to
  // REPORT20.DOC, so the two question marks stand for 20. The name delivered is still the long
  // one.
  EXPECT_EQ(List(u"X:\\REPORT??.DOC", 0), (std::vector<std::u16string>{u"Report 2024.doc"}));
  // 8.3 matching sees the short names only.
  EXPECT_EQ(List(u"X:\\????????.TXT", 0), (std::vector<std::u16string>{u"A.TXT"}));
  // Below the root a directory search delivers the dot entries first, those the pattern matches.
  const struct {
    const char16_t* path;
    std::vector<std::u16string> found;
  } below_root[] = {
      {u"X:\\Docs\\*", {u".", u"..", u"b.txt"}},
      {u"X:\\Docs\\*.*", {u".", u"..", u"b.txt"}},
      {u"X:\\Docs\\*.txt", {u"b.txt"}},
      {u"X:\\Docs\\b*", {u"b.txt"}},
      {u"X:\\Docs\\.?", {u".."}},
  };
  for (const auto& c : below_root) EXPECT_EQ(List(c.path, kLong | 0x10), c.found) << &c - below_root;
  EXPECT_EQ(List(u"X:\\Docs\\b.txt", 0), (std::vector<std::u16string>{u"b.txt"}));
  EXPECT_EQ(List(u"X:\\Docs\\c.txt", 0), std::vector<std::u16string>{});
  EXPECT_EQ(List(u"X:\\*", 0x08), (std::vector<std::u16string>{u"DISC"}));

  ifs::Find find;
  ifs::FindData data;
  EXPECT_EQ(ifs::IfsFindFirst(u"X:\\nowhere\\*", kLong, &find, &data), 3);
  ASSERT_EQ(ifs::IfsFindFirst(u"X:\\A.TXT", 0, &find, &data), 0);
  EXPECT_EQ(data.size_low, 2u);
  EXPECT_EQ(std::u16string(data.short_name), u"A.TXT");
  // 18 means no more files. A name without wildcards is a search with one result, so the second
  // call already ends it.
  EXPECT_EQ(ifs::IfsFindNext(&find, &data), 18);
  EXPECT_EQ(ifs::IfsFindClose(&find), 0);
  EXPECT_EQ(ifs::IfsFindNext(&find, &data), 18);  // a closed search
}

// The old DOS search: its state lives in the caller's 43-byte search record.
TEST_F(IfsVolumeTest, TheDosSearchKeepsItsPlaceInTheSearchRecordAndDeliversDotEntriesFirst) {
  Attach();
  volume_.Put(u"Docs\\Long Name.txt", "abc");
  volume_.Put(u"Docs\\B.DOC", "");
  volume_.Put(u"Docs\\Sub\\x", "");
  // The caller's record is the search's whole memory. The request is built anew for each call, and
  // a continuing call names no path, so the place of the search has to come out of these bytes.
  uint8_t rec[43] = {};
  auto search = [&](std::vector<std::u16string> path, uint8_t flags, uint32_t attributes) {
    const ifs::ParsedPath parsed = ifs::MakeParsedPath(path);
    ifs::ioreq r;
    r.ir_ppath = parsed.data();
    r.ir_data = rec;
    r.ir_length = sizeof rec;
    r.ir_flags = flags;
    r.ir_attr = attributes;
    return ifs::IfsVolumeCall('X', ifs::VFN_SEARCH, &r);
  };
  // The DOS search record holds the name from byte 30 on, closed by a zero; the attribute is at
  // byte 21 and the size at byte 26, which the checks below read.
  auto name = [&] { return std::string(reinterpret_cast<const char*>(rec + 30)); };
  std::vector<std::string> seen;
  ASSERT_EQ(search({u"Docs", u"????????.???"}, 0, 0x10), 0);
  seen.push_back(name());
  while (search({}, 1, 0) == 0) seen.push_back(name());
  EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "B.DOC", "LONGNAME.TXT", "SUB"}));
  EXPECT_EQ(search({}, 1, 0), 18);  // the end stays the end

  // Without the directory attribute, no dot entries and no directories; a pattern narrows.
  seen.clear();
  ASSERT_EQ(search({u"Docs", u"*.TXT"}, 0, 0), 0);
  seen.push_back(name());
  while (search({}, 1, 0) == 0) seen.push_back(name());
  EXPECT_EQ(seen, std::vector<std::string>{"LONGNAME.TXT"});
  EXPECT_EQ(platform::Get32(rec, 26), 3u);

  ASSERT_EQ(search({u"Docs", u"B.DOC"}, 0, 0), 0);
  EXPECT_EQ(name(), "B.DOC");
  EXPECT_EQ(search({}, 1, 0), 18);
  EXPECT_EQ(search({u"Docs", u"Sub"}, 0, 0), 18);  // a directory not asked for
  EXPECT_EQ(search({u"nowhere", u"*.*"}, 0, 0), 3);
  EXPECT_EQ(search({}, 0, 0), 124);
  volume_.label = u"BACKUP DISC";
  ASSERT_EQ(search({}, 0, 0x08), 0);
  // The label has 11 characters without a dot; the record shows it like a file name, eight
  // characters, a dot and three more, so the D ends one part and ISC is the other.
  EXPECT_EQ(name(), "BACKUP D.ISC");
  EXPECT_EQ(rec[21], 0x08);
}

TEST_F(IfsVolumeTest, DosDeviceControlsAnswerRemovableMediaIdAndDriveMap) {
  Attach();
  vmm::ClientRegs regs;
  // Sends one DOS device control to the drive. The minor code goes into the caller's ECX and the
  // function into the flags; regs is captured by reference, so registers changed by the call can
  // be checked afterwards.
  auto control = [&](uint8_t function, uint8_t minor, uint16_t options = 0, void* data = nullptr) {
    ifs::ioreq r;
    regs.ecx = minor;
    r.ir_flags = function;
    r.ir_options = options;
    r.ir_aux2 = reinterpret_cast<uintptr_t>(&regs);
    r.ir_data = data;
    return ifs::IfsVolumeCall('X', ifs::VFN_IOCTL16DRIVE, &r);
  };
  regs.eax = 0x12345678;
  EXPECT_EQ(control(0x08, 0), 0);
  // The answer is in AX, so the low 16 bits change and the upper half of EAX must come back as it
  // was.
  EXPECT_EQ(regs.eax, 0x12340000u);  // AX 0: removable
  struct {
    uint8_t function, minor;
    int32_t error;
  } support[] = {{0x11, 0x46, 0}, {0x11, 0x60, 0}, {0x11, 0x66, 0}, {0x11, 0x40, 5},
                 {0x0D, 0x40, 1}, {0x44, 0x00, 1}};
  for (const auto& c : support) EXPECT_EQ(control(c.function, c.minor), c.error) << int(c.minor);

  uint8_t map[16] = {16};
  EXPECT_EQ(control(0x0D, 0x6F, 0, map), 0);
  EXPECT_EQ(map[1], 16);
  EXPECT_EQ(map[2], 7);
  EXPECT_EQ(map[3], 0xFF);

  // A 32-bit caller's media-id buffer by its flat address.
  uint8_t id[25];
  // The pattern makes bytes that the call did not write recognisable.
  std::memset(id, 0xEE, sizeof id);
  platform::ScopedAddress flat(id, sizeof id);
  regs.edx = flat.handle();
  ASSERT_EQ(control(0x0D, 0x66, 1), 0);
  EXPECT_EQ(platform::Get32(id, 2), 0x1234u);
  // The label takes 11 bytes and the file system's name 8, both filled up with spaces and without
  // a closing zero, hence the 19 bytes compared.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + 6), 19), "DISC       UDF     ");
  std::memcpy(id + 6, "NEW.LABEL  ", 11);
  ASSERT_EQ(control(0x0D, 0x46, 1), 0);
  // The dot and the trailing spaces of the 11-byte field do not become part of the volume's label.
  EXPECT_EQ(volume_.label, u"NEWLABEL");
  // A buffer that does not lie wholly in the caller's memory, and a 16-bit pointer with a high
  // word, are refused without touching anything.
  platform::ScopedAddress short_range(id, 10);
  regs.edx = short_range.handle();
  EXPECT_EQ(control(0x0D, 0x66, 1), 5);
  regs.edx = 0x00010000;
  EXPECT_EQ(control(0x0D, 0x66, 0), 5);
}

TEST_F(IfsVolumeTest, DeletesAndRenamesTakeNamesAndPatterns) {
  Attach();
  volume_.Put(u"ONE.TXT", "1");
  volume_.Put(u"TWO.TXT", "2");
  volume_.Put(u"KEEP.DOC", "3");
  volume_.Put(u"RO.TXT", "4", 0x21);
  // 0x25 is archive, system and read-only. A delete with attributes 0 does not see system files,
  // so it answers 2, not found, where the merely read-only RO.TXT answers 5.
  volume_.Put(u"SYS.BIN", "5", 0x25);
  EXPECT_EQ(ifs::IfsRename(u"X:\\ONE.TXT", u"X:\\First File.txt", 0), 0);
  EXPECT_EQ(volume_.nodes[u"\\FIRST FILE.TXT"].name, u"First File.txt");
  EXPECT_EQ(ifs::IfsRename(u"X:\\missing", u"X:\\other", 0), 2);
  EXPECT_EQ(ifs::IfsRename(u"X:\\TWO.TXT", u"X:\\nowhere\\TWO.TXT", 0), 3);
  EXPECT_EQ(ifs::IfsRename(u"X:\\TWO.TXT", u"X:\\KEEP.DOC", 0), 5);  // the name is taken
  EXPECT_EQ(ifs::IfsRename(u"X:\\TWO.TXT", u"X:\\*.BAK", 0), 0);
  EXPECT_TRUE(volume_.nodes.count(u"\\TWO.BAK"));
  // Each question mark keeps the character of the old name at its place: TWO.BAK gives T and W,
  // then the pattern's O and extension, so the result is TWO.OLD.
  EXPECT_EQ(ifs::IfsRename(u"X:\\*.BAK", u"X:\\??O.OLD", 0), 0);
  EXPECT_TRUE(volume_.nodes.count(u"\\TWO.OLD"));

  EXPECT_EQ(ifs::IfsDelete(u"X:\\KEEP.DOC", 0), 0);
  EXPECT_EQ(ifs::IfsDelete(u"X:\\KEEP.DOC", 0), 2);
  EXPECT_EQ(ifs::IfsDelete(u"X:\\RO.TXT", 0), 5);
  EXPECT_EQ(ifs::IfsDelete(u"X:\\SYS.BIN", 0), 2);  // hidden from a plain delete
  EXPECT_EQ(ifs::IfsDelete(u"X:\\*.TXT", 0), 0);  // RO.TXT stays, the delete still answers 0
  EXPECT_FALSE(volume_.nodes.count(u"\\FIRST FILE.TXT"));
  EXPECT_TRUE(volume_.nodes.count(u"\\RO.TXT"));
  // RO.TXT is the one match and cannot be deleted. In the delete before, another file did go,
  // which made the whole call a success.
  EXPECT_EQ(ifs::IfsDelete(u"X:\\RO.TX?", 0), 5);  // nothing deleted: the failure counts
  EXPECT_EQ(ifs::IfsDelete(u"X:\\*.NONE", 0), 2);
  // The label is a delete with attributes 8.
  EXPECT_EQ(ifs::IfsDelete(u"X:\\", 8), 0);
  EXPECT_EQ(volume_.label, u"");
}

TEST(Ifs83Names, PatternsMatchAndRenameAsDos) {
  // A question mark also matches the place after a name's end, so A?.TXT takes A.TXT and AB.TXT
  // but not ABC.TXT, and a full mask of question marks takes a name without an extension.
  struct {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  } matches[] = {
      {u"????????.???", u"A.TXT", true},   {u"????????.???", u"ABCDEFGH.TXT", true},
      {u"A?.TXT", u"A.TXT", true},         {u"A?.TXT", u"AB.TXT", true},
      {u"A?.TXT", u"ABC.TXT", false},      {u"NAME.", u"NAME", true},
      {u"*.TXT", u"REPORT.TXT", true},     {u"*.TXT", u"REPORT.DOC", false},
      {u"????????.???", u"NOEXT", true},
  };
  for (const auto& m : matches)
    EXPECT_EQ(Match83Pattern(m.pattern, m.name), m.match)
        << std::string(m.pattern, m.pattern + std::char_traits<char16_t>::length(m.pattern));
  struct {
    const char16_t* pattern;
    const char16_t* name;
    const char16_t* result;
  } renames[] = {
      {u"*.BAK", u"TWO.TXT", u"TWO.BAK"},     {u"??O.OLD", u"TWO.BAK", u"TWO.OLD"},
      {u"X?????.*", u"AB.C", u"XB.C"},        {u"NEW.", u"OLD.TXT", u"NEW"},
      {u"????????.???", u"A.B", u"A.B"},
  };
  for (const auto& r : renames) EXPECT_EQ(ApplyRenamePattern(r.pattern, r.name), r.result);
}

TEST_F(IfsVolumeTest, TheMountTakesRecognisedVolumesAndAsksForAMountOfOthers) {
  // Attach flag 0 and a medium the formatters did not take: declined, an automatic mount queued.
  volume_.status2 = 0;
  Attach(0);
  uintptr_t rh = 0;
  EXPECT_EQ(ifs::MountedVolume('X', &rh), nullptr);
  const auto ops = WaitOps(1);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops[0], std::make_pair(uint32_t{'X'}, int32_t{host::OP_MOUNT}));
  {
    host::rt::SystemContext context;
    EXPECT_FALSE(host::FindDriveRecord('X')->fs_has_volume);
  }
  // A blank disc answers not ready.
  volume_.status1 |= host::status1::BLANK;
  ifs::ioreq r;
  // The request counts drives from A as 0, so X is 23.
  r.ir_drive = 'X' - 'A';
  EXPECT_EQ(MountVolume(&r), 21);
  // Recognised: taken, with the volume table.
  volume_.status2 = host::status2::RECOGNIZED;
  // Reports a new medium so that IFSMgr asks for the mount again. The blank bit is still set in
  // status1; it no longer decides once the formatter has recognised the disc.
  ifs::MediaChanged('X');
  EXPECT_EQ(ifs::MountedVolume('X', &rh), &IfsVolumeTable());
  // Other kinds of requests and drives that are not ours.
  r = {};
  r.ir_flags = ifs::IR_FSD_UNLOAD;
  EXPECT_EQ(MountVolume(&r), 5);
  r = {};
  r.ir_drive = 'Q' - 'A';
  EXPECT_EQ(MountVolume(&r), 5);
  // The drive is still the foreign Q, yet the answer is 1 instead of 5: an unknown kind of request
  // is refused as such, whatever the drive.
  r.ir_flags = 7;
  EXPECT_EQ(MountVolume(&r), 1);
}

TEST_F(IfsVolumeTest, ADriveAttachedWithAFlagShowsTheAutorunFileWhenTheDiscHasNone) {
  volume_.status2 = 0;
  Attach(1);
  uintptr_t rh = 0;
  ASSERT_EQ(ifs::MountedVolume('X', &rh), &IfsVolumeTable());  // taken without a recognised medium
  const std::string text = "[AUTORUN]\r\nICON=C:\\WINDOWS\\SYSTEM\\IOSUBSYS\\VYNDRIVE.ICO\r\n";
  EXPECT_EQ(ReadAll(u"X:\\autorun.inf"), text);
  // Starts as a value the file cannot have, so the 0 checked below must have been written by the
  // call. The read count of 99 further down serves the same purpose.
  uint32_t attributes = 0xFF;
  EXPECT_EQ(ifs::IfsAttributes(u"X:\\AUTORUN.INF", 0, &attributes), 0);
  EXPECT_EQ(attributes, 0u);
  ifs::OpenFile f;
  ASSERT_EQ(ifs::IfsOpen(u"X:\\AUTORUN.INF", 0, ifs::ACTION_OPENEXISTING, 0, &f), 0);
  char buffer[64];
  uint32_t done = 99;
  // A read past the text's end copies nothing (the position never reaches below the text).
  f.position = static_cast<uint32_t>(text.size()) + 10;
  EXPECT_EQ(ifs::IfsRead(&f, buffer, sizeof buffer, &done), 0);
  EXPECT_EQ(done, 0u);
  // A position near the top of 32 bits, where adding the buffer's 64 bytes would wrap to a small
  // number and look like a place inside the text.
  f.position = 0xFFFFFFF0u;
  EXPECT_EQ(ifs::IfsRead(&f, buffer, sizeof buffer, &done), 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(ifs::IfsClose(&f), 0);
  // The disc's own file wins.
  volume_.Put(u"AUTORUN.INF", "[autorun]\r\nopen=setup.exe\r\n");
  EXPECT_EQ(ReadAll(u"X:\\AUTORUN.INF"), "[autorun]\r\nopen=setup.exe\r\n");
  // A folder too long for the text's room leaves the text as it was.
  EXPECT_FALSE(BuildAutorunText(std::string(300, 'F')));
  EXPECT_EQ(AutorunText(), text);
}

TEST_F(IfsVolumeTest, WithAZeroAttachFlagAMissingAutorunFileIsNotFound) {
  // The volume is recognised, so the drive is mounted as usual; the flag alone decides whether a
  // missing AUTORUN.INF is made up.
  Attach(0);
  ifs::OpenFile f;
  EXPECT_EQ(ifs::IfsOpen(u"X:\\AUTORUN.INF", 0, ifs::ACTION_OPENEXISTING, 0, &f), 2);
}

TEST_F(IfsVolumeTest, FreeSpaceVolumeInformationAndTheFormattersFirstError) {
  Attach();
  ifs::DiskInfo info;
  ASSERT_EQ(ifs::IfsDiskInfo('X', 1, &info), 0);
  EXPECT_EQ(info.bytes_per_sector, 2048u);
  EXPECT_EQ(info.sectors_per_cluster, 1u);
  EXPECT_EQ(info.total_clusters, (650u << 20) / 2048);
  EXPECT_EQ(info.free_clusters, (100u << 20) / 2048);
  // The 16-bit call from a DOS box: 32 KB clusters, counts cut to 16 bits.
  ASSERT_EQ(ifs::IfsDiskInfo('X', 0, &info, false), 0);
  EXPECT_EQ(info.bytes_per_sector, 2048u);
  EXPECT_EQ(info.sectors_per_cluster, 16u);
  // 16 sectors of 2048 bytes make a 32 KB cluster, so 650 MB are 20800 clusters, a count that fits
  // 16 bits; the 332800 of the first call would not.
  EXPECT_EQ(info.total_clusters, (650u << 20) / 0x8000);
  EXPECT_EQ(ifs::IfsDiskInfo('X', 3, &info), 1);

  ifs::ioreq r;
  uint8_t record[48];
  std::memset(record, 0xEE, sizeof record);
  r.ir_options = 1;
  r.ir_data = record;
  // The record is 48 bytes long but 44 are announced, so the last four show whether the call keeps
  // to the length it was given.
  r.ir_length = 44;
  ASSERT_EQ(ifs::IfsVolumeCall('X', ifs::VFN_GETDISKINFO, &r), 0);
  EXPECT_EQ(platform::Get16(record, 0), 44u);
  EXPECT_EQ(platform::Get32(record, 8), 2048u);
  EXPECT_EQ(platform::Get32(record, 16), (650u << 20) / 2048);
  EXPECT_EQ(record[44], 0xEE);  // only the announced length is touched

  ifs::VolumeInfo v;
  ASSERT_EQ(ifs::IfsQueryVolume('X', &v), 0);
  EXPECT_EQ(v.file_system, "UDF");
  EXPECT_EQ(v.limits, 0x010400FFu);
  EXPECT_EQ(v.flags, 0x4006);

  // A write the formatter refuses for lack of room answers disk full through its first error.
  volume_.max_size = 4;
  EXPECT_EQ(Create(u"X:\\big.bin", "0123456789"), 39);
}

// A Win32 program's calls on a drive letter travel through IFSMgr on Windows 9x: files made,
// written, read, measured, listed, renamed, deleted and mapped, folders made and removed, the
// free space and the volume's label, serial and file system, with Win32's errors.
TEST_F(IfsVolumeTest, Win32DriveFileCallsGoThroughIfsMgr) {
  namespace w = platform::win32;
  Attach();
  w::SetDriveFilesThroughIfs(true);
  // Undoes the switch when the test ends, also when an assertion leaves it early. Handles still
  // open are closed first, while the calls still go through IFSMgr, and this happens before
  // TearDown releases the drive.
  struct Off {
    ~Off() {
      w::CloseAllHandles();
      w::SetDriveFilesThroughIfs(false);
    }
  } off;
  ASSERT_TRUE(w::CreateDirectoryA("X:\\Letters", nullptr));
  EXPECT_FALSE(w::CreateDirectoryA("X:\\letters", nullptr));
  EXPECT_EQ(w::GetLastError(), w::ERROR_ALREADY_EXISTS);
  w::HANDLE h = w::CreateFileA("X:\\Letters\\A long name.txt", w::GENERIC_READ | w::GENERIC_WRITE, 0, nullptr,
                               w::CREATE_NEW, w::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, w::INVALID_HANDLE_VALUE);
  w::DWORD done = 0;
  ASSERT_TRUE(w::WriteFile(h, "hello world", 11, &done, nullptr));
  EXPECT_EQ(done, 11u);
  EXPECT_EQ(w::GetFileSize(h, nullptr), 11u);
  EXPECT_EQ(w::SetFilePointer(h, -5, nullptr, w::FILE_END), 6u);
  char buffer[16] = {};
  ASSERT_TRUE(w::ReadFile(h, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "world");
  // Win32 reports the end of a file as a successful read of no bytes, unlike the error 38 that
  // IFSMgr's own read gives past the end.
  ASSERT_TRUE(w::ReadFile(h, buffer, sizeof buffer, &done, nullptr));  // at the end: nothing
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(w::SetFilePointer(h, -1, nullptr, w::FILE_BEGIN), w::INVALID_SET_FILE_POINTER);
  EXPECT_TRUE(w::FlushFileBuffers(h));
  EXPECT_TRUE(w::CloseHandle(h));
  EXPECT_EQ(volume_.nodes[u"\\LETTERS\\A LONG NAME.TXT"].data, "hello world");

  // A second CREATE_NEW is refused; CREATE_ALWAYS replaces and says the file was there.
  EXPECT_EQ(w::CreateFileA("X:\\Letters\\a long name.txt", w::GENERIC_WRITE, 0, nullptr, w::CREATE_NEW, 0, nullptr),
            w::INVALID_HANDLE_VALUE);
  EXPECT_EQ(w::GetLastError(), w::ERROR_FILE_EXISTS);
  volume_.Put(u"LETTERS\\OLD.TXT", "old text");
  h = w::CreateFileA("X:\\Letters\\old.txt", w::GENERIC_WRITE, 0, nullptr, w::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, w::INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS succeeds and still sets a last error to say that the file was there, so the
  // handle, not the error, shows success.
  EXPECT_EQ(w::GetLastError(), w::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(w::GetFileSize(h, nullptr), 0u);
  w::CloseHandle(h);

  std::vector<std::string> names;
  w::WIN32_FIND_DATAA data;
  w::HANDLE find = w::FindFirstFileA("X:\\Letters\\*", &data);
  ASSERT_NE(find, w::INVALID_HANDLE_VALUE);
  // The size is added to the name when it is not zero. OLD.TXT appears without one because
  // CREATE_ALWAYS emptied it above, and the folder is spelled with its dot entries first.
  do names.push_back(data.cFileName + std::string(data.nFileSizeLow ? " " + std::to_string(data.nFileSizeLow) : ""));
  while (w::FindNextFileA(find, &data));
  EXPECT_EQ(w::GetLastError(), w::ERROR_NO_MORE_FILES);
  w::FindClose(find);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A long name.txt 11", "OLD.TXT"}));
  EXPECT_EQ(w::FindFirstFileA("X:\\*.doc", &data), w::INVALID_HANDLE_VALUE);
  EXPECT_EQ(w::GetLastError(), w::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(w::FindFirstFileA("X:\\Nowhere\\*", &data), w::INVALID_HANDLE_VALUE);
  EXPECT_EQ(w::GetLastError(), w::ERROR_PATH_NOT_FOUND);

  // Renames never replace; deletes and folder removals answer Win32's errors.
  EXPECT_FALSE(w::MoveFileA("X:\\Letters\\old.txt", "X:\\Letters\\A long name.txt"));
  EXPECT_EQ(w::GetLastError(), w::ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(w::MoveFileA("X:\\Letters\\old.txt", "X:\\Letters\\New name.txt"));
  EXPECT_EQ(w::GetFileAttributesA("X:\\Letters\\old.txt"), w::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(w::GetLastError(), w::ERROR_FILE_NOT_FOUND);
  EXPECT_NE(w::GetFileAttributesA("X:\\Letters\\new name.txt"), w::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(w::GetFileAttributesA("X:\\Letters"), w::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(w::RemoveDirectoryA("X:\\Letters"));  // not empty
  EXPECT_TRUE(w::DeleteFileA("X:\\Letters\\New name.txt"));
  EXPECT_FALSE(w::DeleteFileA("X:\\Letters\\New name.txt"));
  EXPECT_EQ(w::GetLastError(), w::ERROR_FILE_NOT_FOUND);

  // A read-only mapping shows the file's bytes; a writable one is refused.
  h = w::CreateFileA("X:\\Letters\\A long name.txt", w::GENERIC_READ, w::FILE_SHARE_READ, nullptr, w::OPEN_EXISTING, 0,
                     nullptr);
  ASSERT_NE(h, w::INVALID_HANDLE_VALUE);
  w::HANDLE mapping = w::CreateFileMappingA(h, nullptr, w::PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  // A length of 0 maps the file from the offset to its end.
  const void* view = w::MapViewOfFile(mapping, w::FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(view), 11), "hello world");
  w::UnmapViewOfFile(view);
  w::CloseHandle(mapping);
  EXPECT_EQ(w::CreateFileMappingA(h, nullptr, w::PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(w::GetLastError(), w::ERROR_ACCESS_DENIED);
  w::CloseHandle(h);
  EXPECT_TRUE(w::DeleteFileA("X:\\Letters\\A long name.txt"));
  EXPECT_TRUE(w::RemoveDirectoryA("X:\\Letters"));

  uint64_t free_bytes = 0, total = 0;
  ASSERT_TRUE(w::GetDiskFreeSpaceExA("X:\\", &free_bytes, &total, nullptr));
  EXPECT_EQ(total, uint64_t{650} << 20);
  EXPECT_EQ(free_bytes, uint64_t{100} << 20);
  char label[32] = {}, fs_name[16] = {};
  w::DWORD serial = 0, max_component = 0;
  ASSERT_TRUE(w::GetVolumeInformationA("X:\\", label, sizeof label, &serial, &max_component, nullptr, fs_name,
                                       sizeof fs_name));
  EXPECT_EQ(std::string(label), "DISC");
  EXPECT_EQ(std::string(fs_name), "UDF");
  EXPECT_EQ(max_component, 255u);
  EXPECT_EQ(serial, 0x1234u);
}

TEST_F(IfsVolumeTest, LockingTheVolumeUnmountsItAndUnlockingMountsItAgain) {
  Attach();
  ifs::ioreq r;
  // Three requests follow: the first locks the volume, the second unlocks it and the third finds
  // no lock. They all answer 1, so what they did can be told only from the operations queued.
  r.ir_length = 0x084A;
  EXPECT_EQ(ifs::IfsVolumeCall('X', ifs::VFN_DASDIO, &r), 1);
  r = {};
  r.ir_length = 0x086A;
  EXPECT_EQ(ifs::IfsVolumeCall('X', ifs::VFN_DASDIO, &r), 1);
  r = {};
  r.ir_length = 0x086A;  // not locked: nothing
  EXPECT_EQ(ifs::IfsVolumeCall('X', ifs::VFN_DASDIO, &r), 1);
  const auto ops = WaitOps(2);
  ASSERT_GE(ops.size(), 2u);
  // Keeps the mounts and unmounts and leaves other operations out, so the list shows one unmount,
  // one mount and nothing from the third request.
  std::vector<int32_t> types;
  for (auto& [letter, type] : ops)
    if (type == host::OP_UNMOUNT || type == host::OP_MOUNT) types.push_back(type);
  EXPECT_EQ(types, (std::vector<int32_t>{host::OP_UNMOUNT, host::OP_MOUNT}));
}

// ---- The VxD's start and its control device ---------------------------------------------------

int g_layer_loads = 0;
// Serves both test VxDs and counts their dynamic starts. As the foreign VxD would count here too,
// a count of 1 means that it was not started beside the product's own. Answering true lets the
// load succeed.
bool LayerControl(uint32_t message, vmm::DiocParams*, uint32_t*) {
  if (message == vmm::kSysDynamicDeviceInit) ++g_layer_loads;
  return true;
}
const vmm::Ddb kLayerDdb{{'V', 'Y', 'N', 'W', 'D', 'R', 'C', 'T'}, 0, 0, 0, 0x80000000,
                         &LayerControl, nullptr, 0, 0};
const vmm::Ddb kForeignDdb{{'E', 'V', 'I', 'L', ' ', ' ', ' ', ' '}, 0, 0, 0, 0x80000000,
                           &LayerControl, nullptr, 0, 0};

// Runs the VxD itself, from its dynamic load to the shutdown, where IfsVolumeTest sets the file
// system up by hand. Its start is done once per process and remembered, so the state is reset on
// both sides of each test.
class VynwifsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Scratch(TestName());
    vmm::SetFileRoot(root_);
    vmm::SetConfigDirectory("C:\\WINDOWS");
    ifs::Reset();
    ResetVynwifs();
    runtime::ClearProfileCache();  // the INI path is the same in every test's folder
    g_layer_loads = 0;
    vmm::ForgetVxdImages();
    // Ties a file name to the code that is run for it. The loader also needs the file in the
    // test's folder, which is why the tests put small files there.
    vmm::RegisterVxdImage("vynwdrct.vxd", &kLayerDdb);
    vmm::RegisterVxdImage("evil.vxd", &kForeignDdb);
    booted_ = vmm::BootStaticVxds({&runtime::NameServiceDdb(), &runtime::RuntimeDdb(),
                                   &diag::KwdiagvDdb(), &VynwdresDdb()});
  }
  void TearDown() override {
    // The shutdown has to come before ResetVynwifs: Kernel32's end returns at once when the
    // remembered start result is 0, and the drives, records and host would then not be released.
    vmm::ShutdownVxds();
    runtime::ResetDriverNotify();
    vmm::ForgetVxdImages();
    ifs::Reset();
    ResetVynwifs();
  }
  void Put(const std::string& dos, const std::string& text) {
    std::string p = root_ + "/C/" + dos;
    for (char& c : p)
      if (c == '\\') c = '/';
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Sends one device control and returns the count of bytes answered. The control routine answers
  // 0 for refused requests as well, so the count is what tells them apart. It starts at 0xDEAD to
  // show that a refusal really sets it to 0.
  uint32_t Dioc(uint32_t code, void* in, uint32_t in_size, void* out, uint32_t out_size) {
    uint32_t returned = 0xDEAD;
    vmm::DiocParams d{code, in, in_size, out, out_size, &returned};
    EXPECT_EQ(vmm::VxdDeviceIoControl("VYNWIFS", &d), 0u);
    return returned;
  }

  platform::VirtualClock clock_;
  platform::ScopedClock use_{clock_};
  std::string root_;
  std::vector<std::string> booted_;
};

TEST_F(VynwifsTest, StartsOnceLoadsOnlyTheProductsVxdsAndServesTheControlDevice) {
  Put("WINDOWS\\SYSTEM\\OUM\\VYNWDRCT.VXD", "vxd");
  Put("WINDOWS\\EVIL.VXD", "vxd");
  Put("WINDOWS\\SYSTEM\\OUM\\EVIL.VXD", "vxd");
  // One key out of six may load. The others fail in turn by the dots of the parent folder, a
  // foreign name, the colon of a drive, a length above the path's room, and a file that is not
  // there although its name passes the check.
  Put("WINDOWS\\SYSTEM\\OUM\\OUM.INI",
      "[VxdList]\r\n..\\evil.vxd=1\r\noum\\evil.vxd=1\r\nC:\\WINDOWS\\SYSTEM\\OUM\\vynwdrct.vxd=1\r\n" +
          std::string(600, 'a') + "\\vynwdrct.vxd=1\r\noum\\missing\\vynwudf.vxd=1\r\n"
          "oum\\vynwdrct.vxd=1\r\n");
  // Statically the VxD refuses to load.
  EXPECT_FALSE(VynwifsDdb().control(vmm::kSysCriticalInit, nullptr, nullptr));
  ASSERT_TRUE(vmm::LoadDynamicVxd(&VynwifsDdb()));
  EXPECT_EQ(g_layer_loads, 1);
  EXPECT_EQ(vmm::FindVxd("EVIL"), nullptr);
  EXPECT_NE(BindHostServices(), nullptr);
  EXPECT_EQ(AutorunText(), "[AUTORUN]\r\nICON=C:\\WINDOWS\\SYSTEM\\IOSUBSYS\\VYNDRIVE.ICO\r\n");
  // A second dynamic init answers the first result and repeats nothing.
  EXPECT_TRUE(VynwifsDdb().control(vmm::kSysDynamicDeviceInit, nullptr, nullptr));
  EXPECT_EQ(g_layer_loads, 1);

  // Before Kernel32 runs, IFSMgr has not taken the file system: no drive attaches.
  {
    host::rt::SystemContext context;
    EXPECT_EQ(host::AttachDrive('D', 0), nullptr);
  }
  VynwifsDdb().control(vmm::kKernel32Initialized, nullptr, nullptr);
  {
    host::rt::SystemContext context;
    // The lower-case letter is accepted too. The drive is released in the same block, under the
    // lock it was attached with.
    host::DriveHandle d = host::AttachDrive('d', 0);
    ASSERT_NE(d, nullptr);
    host::ReleaseDrive(d);
  }

  uint8_t version[4] = {};
  // The version takes four bytes; with room for three nothing is copied and the count stays 0.
  EXPECT_EQ(Dioc(host::control::IOCTL_API_VERSION, nullptr, 0, version, 3), 0u);
  EXPECT_EQ(Dioc(host::control::IOCTL_API_VERSION, nullptr, 0, version, 4), 4u);
  EXPECT_EQ(platform::Get32(version, 0), 12u);
  EXPECT_EQ(Dioc(0, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(Dioc(0xFFFFFFFFu, nullptr, 0, nullptr, 0), 0u);
  uint8_t request[128] = {}, answer[128] = {};
  // A request begins with its 16-bit version, followed by the 16-bit command at byte 2.
  platform::Put16(request, 0, host::control::kApiRequestVersion);
  platform::Put16(request, 2, host::control::CMD_GET_DRIVE_STATUS);
  // The request is answered in place, so input and output must be the same buffer with the same
  // length; this call and the next break one condition each, and the third meets both.
  EXPECT_EQ(Dioc(host::control::IOCTL_API_REQUEST, request, 128, answer, 128), 0u);  // two buffers
  EXPECT_EQ(Dioc(host::control::IOCTL_API_REQUEST, request, 128, request, 64), 0u);  // two lengths
  EXPECT_NE(Dioc(host::control::IOCTL_API_REQUEST, request, 128, request, 128), 0u);
  EXPECT_EQ(Dioc(0x00422008, request, 128, request, 128), 0u);
}

TEST_F(VynwifsTest, WithoutIfsMgrTheStartFailsAndARefusedMountLeavesLettersUnclaimed) {
  // The guard over the critical section is installed before IFSMgr is looked for, so this start
  // fails with hooks in place, and the check below sees them removed again.
  ifs::SetPresent(false);
  EXPECT_FALSE(vmm::LoadDynamicVxd(&VynwifsDdb()));
  EXPECT_EQ(BindHostServices(), nullptr);
  EXPECT_FALSE(CriticalGuardInstalled());  // a failed start takes its guard away
  ifs::SetPresent(true);
  // The failed start is remembered as the result of every later one; without the reset the next
  // load would answer the old failure.
  ResetVynwifs();
  // An empty [VxdList] (no INI file at all) loads nothing, and the start succeeds.
  ASSERT_TRUE(vmm::LoadDynamicVxd(&VynwifsDdb()));
  EXPECT_EQ(g_layer_loads, 0);
  // A refused registration answers -1, which the start at Kernel32 turns into a provider word of
  // 0, and with that the host takes no drive letter.
  ifs::SetMountRefused(true);
  VynwifsDdb().control(vmm::kKernel32Initialized, nullptr, nullptr);
  host::rt::SystemContext context;
  EXPECT_EQ(host::AttachDrive('D', 0), nullptr);
}

TEST_F(VynwifsTest, ARuntimeThreadWaitingForTheCriticalSectionGivesTheRuntimeLockUp) {
  ASSERT_TRUE(vmm::LoadDynamicVxd(&VynwifsDdb()));
  ASSERT_TRUE(CriticalGuardInstalled());
  // This thread owns the section (two levels); another holds the runtime lock and wants it.
  vmm::BeginCriticalSection();
  // The second level shows that the guard counts: leaving one level must not wake the parked
  // thread.
  vmm::BeginCriticalSection();
  std::atomic<bool> done{false};
  // The context holds the runtime lock, so this thread meets the guard as a runtime thread that
  // does not own the section. It is parked there and gives the lock up before it reaches the real
  // wait.
  std::thread other([&] {
    host::rt::SystemContext context;
    vmm::BeginCriticalSection();
    EXPECT_EQ(vmm::CriticalSectionLevels(), 1u);
    vmm::EndCriticalSection();
    done = true;
  });
  // If the thread was not seen parked, both levels are left so that it can finish, and it is
  // joined, because destroying a joinable std::thread ends the program.
  if (!runtime::testing::Await([] { return CriticalGuardParked() == 1; })) {
    vmm::EndCriticalSection();
    vmm::EndCriticalSection();
    other.join();
    return;
  }
  {
    // The owner gets the runtime lock, which the parked thread gave up.
    host::rt::SystemContext context;
    // Getting here at all shows that the lock was free. The other thread cannot have finished, as
    // this one still holds both levels.
    EXPECT_FALSE(done);
  }
  vmm::EndCriticalSection();
  EXPECT_EQ(CriticalGuardParked(), 1u);  // parked until the last level is left
  vmm::EndCriticalSection();
  other.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(CriticalGuardParked(), 0u);
  EXPECT_EQ(vmm::CriticalSectionLevels(), 0u);
  // Kernel32's end removes the guard.
  vmm::ShutdownVxds();
  EXPECT_FALSE(CriticalGuardInstalled());
}

// The folder may be given or left out, and case does not matter. Refused are a parent folder, a
// drive, a leading backslash, an empty component between two backslashes and an empty key; a known
// name with something after it is no match either.
TEST(VynwifsList, OnlyTheProductsOwnNamesInsideTheSystemFolderAreLoaded) {
  struct {
    const char* key;
    bool loads;
  } cases[] = {
      {"oum\\vynwudfa.vxd", true},   {"OUM\\VYNWUDF.VXD", true},     {"vynwcofs.vxd", true},
      {"oum\\vynwboio.vxd", true},   {"oum\\vynwopio.vxd", true},    {"oum\\vynwdofs.vxd", true},
      {"oum\\vynwdrct.vxd", true},   {"oum\\other.vxd", false},      {"..\\vynwudf.vxd", false},
      {"oum\\..\\vynwudf.vxd", false}, {"C:\\vynwudf.vxd", false},   {"\\vynwudf.vxd", false},
      {"oum\\\\vynwudf.vxd", false}, {"", false},                    {"oum\\vynwudf.vxd.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProductVxdKey(c.key), c.loads) << c.key;
  // The name at the end is a known one, so it is the length of 612 characters, above the path's
  // room of 512, that refuses this key.
  EXPECT_FALSE(IsProductVxdKey(std::string(600, 'a') + "\\vynwudf.vxd"));
}

// Two operations share one tick: the first begin schedules it, the second only counts, and it is
// cancelled when the last one ends. The null records do no harm because the polling functions do
// not use them. The context is needed as the counter belongs to the runtime lock.
TEST_F(VynwifsTest, TheOperationTickRunsOnlyWhileAnOperationRuns) {
  ASSERT_TRUE(vmm::LoadDynamicVxd(&VynwifsDdb()));
  host::rt::SystemContext context;
  EXPECT_FALSE(OpPollingScheduled());
  BeginOpPolling(nullptr);
  BeginOpPolling(nullptr);
  EXPECT_TRUE(OpPollingScheduled());
  EndOpPolling(nullptr);
  EXPECT_TRUE(OpPollingScheduled());
  EndOpPolling(nullptr);
  EXPECT_FALSE(OpPollingScheduled());
}

}  // namespace
}  // namespace win9x
