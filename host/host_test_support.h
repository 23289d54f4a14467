// Test fixture of the host core: a runtime context for the test thread, fresh host-wide state,
// and a scripted layer that a test attaches to a drive's operation table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/asyncop.h"
#include "platform/core/clock.h"
#include "host/drive.h"
#include "host/host_state.h"
#include "host/rt.h"
#include "host/status.h"
#include "host/trace.h"

namespace host::testing {

// A layer whose answers the test sets; it counts the calls that reach it.
struct FakeLayer {
  uint64_t status1 = 0;
  uint32_t status2 = 0;
  uint32_t caps = 0;
  std::map<std::string, uint32_t> config;
  std::map<std::string, int> calls;
  uint64_t file_size = 0;
  bool answer = true;  // what the boolean slots answer
  DriveOpTable saved{};

  static FakeLayer*& Current() {
    static FakeLayer* current = nullptr;
    return current;
  }
  static FakeLayer& Get() { return *Current(); }
  static void Count(const char* name) { ++Get().calls[name]; }

  // Overwrites the slots it serves and keeps the replaced entries.
  void Attach(DriveHandle h) {
    Current() = this;
    saved = *h;
    // Adds its bits to what the entry below reports, as layers do.
    h->GetStatus = [](DriveHandle h, uint32_t* s2) {
      Count("GetStatus");
      uint64_t s1 = Get().saved.GetStatus(h, s2);
      *s2 |= Get().status2;
      return s1 | Get().status1;
    };
    h->GetCaps = [](DriveHandle) { return Get().caps; };
    h->GetConfigValue = [](DriveHandle, const char* key, uint32_t def) {
      auto it = Get().config.find(key);
      return it == Get().config.end() ? def : it->second;
    };
    h->CheckMedia = [](DriveHandle) { Count("CheckMedia"); };
    h->Detach = [](DriveHandle) { Count("Detach"); };
    h->Unmount = [](DriveHandle, uint32_t) { Count("Unmount"); };
    h->Enable = [](DriveHandle) {
      Count("Enable");
      return Get().answer;
    };
    h->Disable = [](DriveHandle) { Count("Disable"); };
    h->Abort = [](DriveHandle) { Count("Abort"); };
    h->Flush = [](DriveHandle) {
      Count("Flush");
      return Get().answer;
    };
    h->Rewind = [](DriveHandle) {
      Count("Rewind");
      return Get().answer;
    };
    h->Utility = [](DriveHandle, int32_t, uint32_t, const char*) {
      Count("Utility");
      return Get().answer;
    };
    h->Open = [](DriveHandle, PathComponents) -> FileId {
      Count("Open");
      return 7;
    };
    h->Create = [](DriveHandle, PathComponents, uint32_t) -> FileId {
      Count("Create");
      return 8;
    };
    h->Close = [](DriveHandle, FileId, const FileTimes*) { Count("Close"); };
    h->Commit = [](DriveHandle, FileId, const FileTimes*) { Count("Commit"); };
    h->Read = [](DriveHandle, FileId, uint64_t, void*, uint32_t) {
      Count("Read");
      return Get().answer;
    };
    h->Write = [](DriveHandle, FileId, uint64_t, const void*, uint32_t) {
      Count("Write");
      return Get().answer;
    };
    h->GetSize = [](DriveHandle, FileId) {
      Count("GetSize");
      return Get().file_size;
    };
    h->SetMediaInfo = [](DriveHandle, const char16_t*) {
      Count("SetMediaInfo");
      return Get().answer;
    };
    h->GetMediaStats = [](DriveHandle, MediaStats* s) {
      Count("GetMediaStats");
      s->capacity = 1000;
      s->remaining = 400;
    };
    h->DirectQuery = [](DriveHandle, uint32_t what, uint32_t* out) -> uint32_t {
      Count("DirectQuery");
      *out = what * 2;
      return Get().answer ? 1 : 0;
    };
  }
  void Detach(DriveHandle h) {
    *h = saved;
    Current() = nullptr;
  }
};

// Records the operations the workers run and finishes each with result 0.
struct OpLog {
  struct Op {
    uint32_t letter;
    int32_t type;
    uint32_t flags;
    uint32_t media_instance;
  };
  static std::vector<Op>& Ops() {
    static std::vector<Op> ops;
    return ops;
  }
  static void Run(DriveRecord*, int32_t, uint32_t handle) {
    AsyncOpRecord* op = GetAsyncOp(handle);
    if (op != nullptr) Ops().push_back({op->letter, op->type, op->flags, op->media_instance});
    FinishAsyncOp(handle, 0);
  }
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetCurrentClock(&clock_);
    context_ = new rt::SystemContext;
    Host().bindings = HostBindings{};
    Host().run_operation = OpLog::Run;
    OpLog::Ops().clear();
    ClearHostTrace();
    ClearErrCode();
    ASSERT_TRUE(InitHostGlobals());
  }
  void TearDown() override {
    ReleaseAllDrives();
    FreeAllAsyncOps();
    FreeHostGlobals();
    Host().run_operation = nullptr;
    Host().bindings = HostBindings{};
    FakeLayer::Current() = nullptr;
    layers_.clear();
    delete context_;
    platform::SetCurrentClock(nullptr);
  }

  // The operations queued on drives and not yet run: {type, flags} in queue order.
  static std::vector<std::pair<int32_t, uint32_t>> QueuedOps() {
    std::vector<std::pair<int32_t, uint32_t>> ops;
    SlotTable* t = &Host().operations;
    for (uint32_t i = 0; i < t->capacity; ++i) {
      if (!t->entries[i].in_use) continue;
      auto* op = static_cast<AsyncOpRecord*>(t->entries[i].pointer);
      if (op != nullptr && op->state == OPSTATE_QUEUED) ops.emplace_back(op->type, op->flags);
    }
    return ops;
  }

  static std::vector<std::pair<uint32_t, uint32_t>> Notifications() {
    std::vector<std::pair<uint32_t, uint32_t>> all;
    uint32_t letter;
    for (uint32_t code = ReadUserNotification(&letter); code != 0;
         code = ReadUserNotification(&letter)) {
      all.emplace_back(code, letter);
    }
    return all;
  }

  // A scripted layer that lives until the drives are gone.
  FakeLayer& NewLayer() {
    layers_.push_back(std::make_unique<FakeLayer>());
    return *layers_.back();
  }

  platform::VirtualClock clock_;  // time stands still unless a test advances it
  rt::SystemContext* context_ = nullptr;
  std::vector<std::unique_ptr<FakeLayer>> layers_;
};

}  // namespace host::testing
