// Test fixture of the compression formatter: a drive whose lower volume is a flat set of files
// in memory behind the drive's file slots (as a mounted UDF volume serves them), with its
// status bits, a capacity and injectable faults: failed writes, and a cut after which writes
// answer success but never land (a power cut, as the next mount sees it).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formatters/compress/mount.h"
#include "formatters/compress/volume.h"
#include "host/codes.h"
#include "host/host_test_support.h"
#include "host/status_bits.h"

namespace cofs::testing {

using host::DriveHandle;
using host::FileId;
using Bytes = std::vector<uint8_t>;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace opf = host::control::opf;

struct MemoryVolume {
  uint64_t status1 = s1::ENABLED | s1::MEDIAPRESENT | s1::PHYSMOUNTED | s1::PHYSFORMATTED |
                     s1::PHYSWRITABLE | s1::OPTICAL_CD | s1::OPTICAL_REWRITABLE;
  uint32_t status2 = s2::RECOGNIZED | s2::ATTACHED | s2::LABELVALID;
  // What a file grows to when asked for all the free space.
  uint64_t capacity = 48 * 65536;
  std::map<std::u16string, Bytes> files;
  std::map<FileId, std::u16string> open;
  FileId next_id = 100;
  int writes = 0;
  int fail_writes_after = -1;  // writes that succeed before every later one fails
  int lose_writes_after = -1;  // writes that land before every later one is lost unseen
  std::map<std::string, int> calls;
  std::u16string label = u"LOWER";
  host::DriveOpTable saved{};

  static MemoryVolume*& Current() {
    static MemoryVolume* current = nullptr;
    return current;
  }
  static MemoryVolume& V() { return *Current(); }
  static std::u16string Name(host::PathComponents path) {
    return path && path[0] ? std::u16string(path[0]) : std::u16string();
  }
  Bytes* File(FileId id) {
    auto it = open.find(id);
    return it == open.end() ? nullptr : &files[it->second];
  }
  // The container's bytes (empty when there is none).
  Bytes& Container() { return files[u"compdata.bin"]; }
  void Cut() { lose_writes_after = writes; }

  void Attach(DriveHandle h) {
    Current() = this;
    saved = *h;
    h->GetStatus = [](DriveHandle, uint32_t* status2) {
      ++V().calls["GetStatus"];
      *status2 = V().status2;
      return V().status1;
    };
    h->GetCaps = [](DriveHandle) -> uint32_t { return 0; };
    h->Unmount = [](DriveHandle, uint32_t) { ++V().calls["Unmount"]; };
    h->Flush = [](DriveHandle) { return ++V().calls["Flush"], true; };
    h->Rewind = [](DriveHandle) { return ++V().calls["Rewind"], true; };
    h->Utility = [](DriveHandle, int32_t, uint32_t, const char*) { return ++V().calls["Utility"], true; };
    h->Abort = [](DriveHandle) { ++V().calls["Abort"]; };
    h->GetProgress = [](DriveHandle, host::DriveProgress*) { return ++V().calls["GetProgress"], true; };
    h->GetExtent = [](DriveHandle, FileId, uint32_t*, uint32_t*, uint32_t*, uint32_t*) {
      return ++V().calls["GetExtent"], false;
    };
    h->Open = [](DriveHandle, host::PathComponents path) -> FileId {
      auto it = V().files.find(Name(path));
      if (it == V().files.end()) return 0;
      V().open[V().next_id] = it->first;
      return V().next_id++;
    };
    h->Create = [](DriveHandle, host::PathComponents path, uint32_t) -> FileId {
      ++V().calls["Create"];
      V().files[Name(path)].clear();
      V().open[V().next_id] = Name(path);
      return V().next_id++;
    };
    h->Delete = [](DriveHandle, host::PathComponents path, uint32_t) {
      ++V().calls["Delete"];
      return V().files.erase(Name(path)) != 0;
    };
    h->Close = [](DriveHandle, FileId id, const host::FileTimes*) { V().open.erase(id); };
    h->Commit = [](DriveHandle, FileId, const host::FileTimes*) { ++V().calls["Commit"]; };
    h->Read = [](DriveHandle, FileId id, uint64_t at, void* out, uint32_t n) {
      Bytes* f = V().File(id);
      if (!f || at + n > f->size()) return false;
      std::memcpy(out, f->data() + at, n);
      return true;
    };
    h->Write = [](DriveHandle, FileId id, uint64_t at, const void* in, uint32_t n) {
      MemoryVolume& m = V();
      Bytes* f = m.File(id);
      int write = m.writes++;
      if (!f || at + n > f->size() || (m.fail_writes_after >= 0 && write >= m.fail_writes_after))
        return false;
      if (m.lose_writes_after < 0 || write < m.lose_writes_after)
        std::memcpy(f->data() + at, in, n);
      return true;
    };
    h->GetSize = [](DriveHandle, FileId id) -> uint64_t {
      Bytes* f = V().File(id);
      return f ? f->size() : 0;
    };
    h->SetSize = [](DriveHandle, FileId id, uint64_t size) {
      Bytes* f = V().File(id);
      if (!f) return false;
      if (size == ~uint64_t{0}) size = std::max<uint64_t>(f->size(), V().capacity);
      f->resize(size);
      return true;
    };
    h->GetMediaInfo = [](DriveHandle, uint32_t* serial, char16_t* label, uint32_t chars,
                         char* format, uint32_t size) {
      if (serial) *serial = 0x1234;
      if (label && chars) {
        size_t n = std::min<size_t>(V().label.size(), chars - 1);
        std::copy(V().label.begin(), V().label.begin() + n, label);
        label[n] = 0;
      }
      if (format && size) std::snprintf(format, size, "UDF");
    };
    h->SetMediaInfo = [](DriveHandle, const char16_t* label) {
      V().label = label;
      return true;
    };
  }
};

class CofsTest : public host::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(FormatterStartup());
    drive_ = host::AttachDrive('X', 0);
    ASSERT_NE(drive_, nullptr);
    lower_.Attach(drive_);
  }
  void TearDown() override {
    if (VolumeOf(drive_)) drive_->Unmount(drive_, 0);
    MemoryVolume::Current() = nullptr;
    HostTest::TearDown();
  }

  // An offer of the mount loop with these flags; the flags word as the formatter left it.
  int32_t Mount(uint32_t flags = 0, const char16_t* label = u"COMPRESSED", uint32_t* left = nullptr) {
    host::ClearErrCode();
    int32_t answer = CofsMount(drive_, nullptr, label, &flags, 0, nullptr);
    if (left) *left = flags;
    return answer;
  }
  void Unmount(uint32_t flags = 0) { drive_->Unmount(drive_, flags); }
  // A format's second pass: the lower volume is new, the flag asks for compression.
  void Format(const char16_t* label = u"COMPRESSED") {
    lower_.files.clear();
    ASSERT_EQ(Mount(opf::OPF_FILTERCOMP, label), host::MOUNT_DONE);
  }
  void Remount() {
    Unmount();
    ASSERT_EQ(Mount(), host::MOUNT_DONE);
  }
  CofsVolume* V() { return VolumeOf(drive_); }
  // Moves the virtual clock on. The test's thread takes the runtime lock afresh, as a thread
  // that waited would: long loops give way (sleep) once a thread has held the lock for 100 ms,
  // and nothing else would move this clock on while it sleeps.
  void Advance(uint32_t ms) {
    delete context_;
    clock_.Advance(ms);
    context_ = new host::rt::SystemContext;
  }

  using Path = std::vector<const char16_t*>;
  static Path P(Path p) {
    p.push_back(nullptr);
    return p;
  }

  // Creates (or replaces) a file with these bytes, written in pieces of `piece` bytes after
  // growing it, as the file-system driver does; false at the first refusal.
  bool WriteFile(Path path, const Bytes& data, uint32_t piece = 65536) {
    Path p = P(path);
    if (drive_->Exists(drive_, p.data())) drive_->Delete(drive_, p.data(), 0x06);
    FileId id = drive_->Create(drive_, p.data(), 1700000000);
    if (id == 0) return false;
    bool ok = drive_->SetSize(drive_, id, data.size());
    for (size_t at = 0; ok && at < data.size(); at += piece) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - at));
      ok = drive_->Write(drive_, id, at, data.data() + at, n);
    }
    host::FileTimes times{1700000100, 0};
    drive_->Close(drive_, id, &times);
    return ok;
  }
  // The file's bytes; `ok` false when it cannot be opened or read.
  Bytes ReadFile(Path path, bool* ok = nullptr) {
    Path p = P(path);
    FileId id = drive_->Open(drive_, p.data());
    Bytes data;
    bool good = id != 0;
    if (good) {
      data.resize(drive_->GetSize(drive_, id));
      for (size_t at = 0; good && at < data.size(); at += 40000) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(40000, data.size() - at));
        good = drive_->Read(drive_, id, at, data.data() + at, n);
      }
      drive_->Close(drive_, id, nullptr);
    }
    if (ok) *ok = good;
    return data;
  }
  // Names in a directory, in slot order.
  std::vector<std::u16string> List(Path dir) {
    Path p = P(dir);
    std::vector<std::u16string> names;
    uint32_t id = 0, cursor = 0;
    if (!drive_->InitFind(drive_, p.data(), &id, &cursor)) return names;
    char16_t name[300];
    host::FileInfo info;
    while (drive_->FindNext(drive_, id, &cursor, name, sizeof name, nullptr, &info)) names.push_back(name);
    return names;
  }
  std::vector<uint32_t> NotificationCodes() {
    std::vector<uint32_t> codes;
    for (auto [code, letter] : Notifications()) codes.push_back(code);
    return codes;
  }

  static Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      b[i] = static_cast<uint8_t>((i % 251 < 200) ? "compressible text "[i % 18] : (x >> 16));
    }
    return b;
  }
  static Bytes Random(size_t n, uint32_t seed) {
    Bytes b(n);
    uint64_t x = seed + 0x9E3779B97F4A7C15ull;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<uint8_t>(x);
    }
    return b;
  }

  DriveHandle drive_ = nullptr;
  MemoryVolume lower_;
};

}  // namespace cofs::testing
