// The oplock package on hand-made requests: which requests it grants, what each kind of
// operation of another file object breaks, who waits for the owner's answer, and how the owner
// answers (acknowledgements, close-pending, cleanup).
#include "platform/ntfs/oplock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/nt/section.h"
#include "platform/ntfs/fileio.h"

namespace platform::nt {
namespace {

// A request as the I/O manager sends it, whose completion the test can see.
struct Request {
  KEvent done;
  IoStatusBlock iosb;
  Irp* irp = nullptr;
  IoStackLocation* sl = nullptr;

  Request(uint8_t major, FileObject* file) {
    irp = IoAllocateIrp(1);
    irp->io_manager_owned = true;
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    --irp->CurrentLocation;
    sl = IoGetCurrentIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->FileObject = file;
  }
  bool Completed() const { return done.ReadState(); }
};

std::unique_ptr<Request> Control(FileObject* file, uint32_t code) {
  auto r = std::make_unique<Request>(IRP_MJ_FILE_SYSTEM_CONTROL, file);
  r->sl->Parameters.DeviceIoControl.IoControlCode = code;
  return r;
}

std::unique_ptr<Request> Create(uint32_t access, uint32_t share, uint32_t disposition,
                                uint32_t options = 0) {
  auto r = std::make_unique<Request>(IRP_MJ_CREATE, nullptr);
  r->sl->Parameters.Create.DesiredAccess = access;
  r->sl->Parameters.Create.ShareAccess = static_cast<uint16_t>(share);
  r->sl->Parameters.Create.Options = disposition << 24 | options;
  return r;
}

// The file system's side of a request that waits for a break: the pre-post routine runs before
// the wait begins, the completion routine when the request may go on.
struct Waiting {
  std::atomic<int> preposted{0};
  std::atomic<int> resumed{0};
  static void Prepost(void* context, Irp*) { ++static_cast<Waiting*>(context)->preposted; }
  static void Resume(void* context, Irp*) { ++static_cast<Waiting*>(context)->resumed; }
};

class OplockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FsRtlUninitializeOplock(&oplock_);
    for (auto& r : held_) {
      if (!r->Completed()) ADD_FAILURE() << "a request was left pending";
    }
    EXPECT_TRUE(KernelFaults().empty());
  }
  // Asks for an oplock; answers the request (kept by the fixture).
  Request* Ask(FileObject* file, uint32_t code, uint32_t count, NTSTATUS* status) {
    held_.push_back(Control(file, code));
    *status = FsRtlOplockFsctrl(&oplock_, held_.back()->irp, count);
    return held_.back().get();
  }
  NTSTATUS Check(Request* r, Waiting* w) {
    return FsRtlCheckOplock(&oplock_, r->irp, w, Waiting::Resume, Waiting::Prepost);
  }
  // Runs an operation of another file object that must not wait, and completes it.
  NTSTATUS Pass(std::unique_ptr<Request> r) {
    Waiting w;
    NTSTATUS s = Check(r.get(), &w);
    EXPECT_EQ(w.preposted, 0);
    r->irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(r->irp);
    return s;
  }
  void Answer(FileObject* file, uint32_t code, NTSTATUS expected) {
    NTSTATUS s;
    Request* r = Ask(file, code, 0, &s);
    EXPECT_EQ(s, expected);
    if (s == STATUS_PENDING) return;
    EXPECT_TRUE(r->Completed());
  }

  Oplock* oplock_ = nullptr;
  FileObject owner_, other_;
  std::vector<std::unique_ptr<Request>> held_;
};

TEST_F(OplockTest, GrantsExclusiveOplocksToALoneOpenAndLevel2WithoutLocks) {
  struct Case {
    uint32_t first, first_count;  // a request granted or not
    uint32_t second, second_count;
    NTSTATUS first_status, second_status;
  } cases[] = {
      {FSCTL_REQUEST_BATCH_OPLOCK, 1, FSCTL_REQUEST_OPLOCK_LEVEL_1, 1, STATUS_PENDING,
       STATUS_OPLOCK_NOT_GRANTED},
      {FSCTL_REQUEST_OPLOCK_LEVEL_1, 2, FSCTL_REQUEST_FILTER_OPLOCK, 1, STATUS_OPLOCK_NOT_GRANTED,
       STATUS_PENDING},
      {FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, STATUS_PENDING,
       STATUS_OPLOCK_NOT_GRANTED},  // the same file object twice
      {FSCTL_REQUEST_OPLOCK_LEVEL_2, 1, FSCTL_REQUEST_BATCH_OPLOCK, 1, STATUS_OPLOCK_NOT_GRANTED,
       STATUS_PENDING},             // byte-range locks keep level 2 away
      {FSCTL_REQUEST_OPLOCK_LEVEL_2, 0, FSCTL_REQUEST_BATCH_OPLOCK, 1, STATUS_PENDING,
       STATUS_OPLOCK_NOT_GRANTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.first << " then " << c.second);
    NTSTATUS s;
    Request* a = Ask(&owner_, c.first, c.first_count, &s);
    EXPECT_EQ(s, c.first_status);
    EXPECT_EQ(a->Completed(), s != STATUS_PENDING);
    Request* b = Ask(&owner_, c.second, c.second_count, &s);
    EXPECT_EQ(s, c.second_status);
    EXPECT_EQ(b->Completed(), s != STATUS_PENDING);
    FsRtlUninitializeOplock(&oplock_);  // what was granted is broken to none
    for (Request* r : {a, b}) EXPECT_TRUE(r->Completed());
  }
}

// What an operation of another file object breaks, and whether it waits for the owner.
TEST_F(OplockTest, BreaksByOperation) {
  constexpr uint32_t kRead = FILE_READ_DATA | SYNCHRONIZE;
  constexpr uint32_t kWrite = FILE_WRITE_DATA | SYNCHRONIZE;
  constexpr uint64_t kNoBreak = 0;
  struct Case {
    const char* what;
    uint32_t oplock;
    std::function<std::unique_ptr<Request>()> operation;
    uint64_t broken_to;
    bool waits;
  };
  auto create = [](uint32_t access, uint32_t share, uint32_t disposition) {
    return [=] { return Create(access, share, disposition); };
  };
  auto op = [this](uint8_t major) {
    return [this, major] { return std::make_unique<Request>(major, &other_); };
  };
  const Case cases[] = {
      {"read-only open of batch", FSCTL_REQUEST_BATCH_OPLOCK, create(kRead, 7, FILE_OPEN),
       FILE_OPLOCK_BROKEN_TO_LEVEL_2, true},
      {"writing open of level 1", FSCTL_REQUEST_OPLOCK_LEVEL_1, create(kWrite, 7, FILE_OPEN),
       FILE_OPLOCK_BROKEN_TO_NONE, true},
      {"overwrite of batch", FSCTL_REQUEST_BATCH_OPLOCK, create(kRead, 7, FILE_OVERWRITE_IF),
       FILE_OPLOCK_BROKEN_TO_NONE, true},
      {"attribute open of batch", FSCTL_REQUEST_BATCH_OPLOCK,
       create(FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, FILE_OPEN), kNoBreak, false},
      {"sharing read open of filter", FSCTL_REQUEST_FILTER_OPLOCK, create(kRead, 1, FILE_OPEN),
       kNoBreak, false},
      {"exclusive read open of filter", FSCTL_REQUEST_FILTER_OPLOCK, create(kRead, 0, FILE_OPEN),
       FILE_OPLOCK_BROKEN_TO_NONE, true},
      {"writing open of filter", FSCTL_REQUEST_FILTER_OPLOCK, create(kWrite, 7, FILE_OPEN),
       FILE_OPLOCK_BROKEN_TO_NONE, true},
      {"read of batch", FSCTL_REQUEST_BATCH_OPLOCK, op(IRP_MJ_READ),
       FILE_OPLOCK_BROKEN_TO_LEVEL_2, true},
      {"read of filter", FSCTL_REQUEST_FILTER_OPLOCK, op(IRP_MJ_READ), kNoBreak, false},
      {"write of level 1", FSCTL_REQUEST_OPLOCK_LEVEL_1, op(IRP_MJ_WRITE),
       FILE_OPLOCK_BROKEN_TO_NONE, true},
      {"lock of batch", FSCTL_REQUEST_BATCH_OPLOCK, op(IRP_MJ_LOCK_CONTROL),
       FILE_OPLOCK_BROKEN_TO_NONE, true},
      {"write of level 2", FSCTL_REQUEST_OPLOCK_LEVEL_2, op(IRP_MJ_WRITE),
       FILE_OPLOCK_BROKEN_TO_NONE, false},
      {"read open of level 2", FSCTL_REQUEST_OPLOCK_LEVEL_2, create(kRead, 7, FILE_OPEN),
       kNoBreak, false},
      {"supersede of level 2", FSCTL_REQUEST_OPLOCK_LEVEL_2, create(kRead, 7, FILE_SUPERSEDE),
       FILE_OPLOCK_BROKEN_TO_NONE, false},
      {"query of batch", FSCTL_REQUEST_BATCH_OPLOCK, op(IRP_MJ_QUERY_INFORMATION), kNoBreak,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NTSTATUS s;
    bool level2 = c.oplock == FSCTL_REQUEST_OPLOCK_LEVEL_2;
    Request* held = Ask(&owner_, c.oplock, level2 ? 0 : 1, &s);
    ASSERT_EQ(s, STATUS_PENDING);
    std::unique_ptr<Request> r = c.operation();
    Waiting w;
    s = Check(r.get(), &w);
    EXPECT_EQ(s, c.waits ? STATUS_PENDING : STATUS_SUCCESS);
    EXPECT_EQ(w.preposted, c.waits ? 1 : 0);
    EXPECT_EQ(held->Completed(), c.broken_to != kNoBreak);
    if (held->Completed()) {
      EXPECT_EQ(held->iosb.Information, c.broken_to);
    }
    EXPECT_EQ(FsRtlOplockIsFastIoPossible(&oplock_),
              !(c.waits || (level2 && c.broken_to == kNoBreak)));
    if (c.waits) {
      // The owner gives its oplock up; the operation goes on.
      EXPECT_EQ(w.resumed, 0);
      Answer(&owner_, FSCTL_OPLOCK_BREAK_ACK_NO_2, STATUS_SUCCESS);
      EXPECT_EQ(w.resumed, 1);
    }
    r->irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(r->irp);
    FsRtlUninitializeOplock(&oplock_);
  }
}

// The owner's own operations never break its oplock.
TEST_F(OplockTest, TheOwnersOperationsPass) {
  NTSTATUS s;
  Request* held = Ask(&owner_, FSCTL_REQUEST_BATCH_OPLOCK, 1, &s);
  for (uint8_t major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_LOCK_CONTROL, IRP_MJ_SET_INFORMATION}) {
    EXPECT_EQ(Pass(std::make_unique<Request>(major, &owner_)), STATUS_SUCCESS) << int(major);
  }
  EXPECT_FALSE(held->Completed());
  EXPECT_TRUE(FsRtlCurrentBatchOplock(&oplock_));
  // Its cleanup gives the oplock up.
  Pass(std::make_unique<Request>(IRP_MJ_CLEANUP, &owner_));
  EXPECT_TRUE(held->Completed());
  EXPECT_EQ(held->iosb.Information, FILE_OPLOCK_BROKEN_TO_NONE);
  EXPECT_FALSE(FsRtlOplockIsHeld(&oplock_));
}

// A break to level 2 acknowledged keeps a level 2 oplock, whose request is the acknowledgement;
// what waited goes on, and a later write of another file object breaks the level 2 oplock
// without waiting.
TEST_F(OplockTest, AcknowledgedBreakToLevel2) {
  NTSTATUS s;
  Request* held = Ask(&owner_, FSCTL_REQUEST_BATCH_OPLOCK, 1, &s);
  auto open = Create(FILE_READ_DATA, 7, FILE_OPEN);
  Waiting w;
  EXPECT_EQ(Check(open.get(), &w), STATUS_PENDING);
  EXPECT_EQ(held->iosb.Information, FILE_OPLOCK_BROKEN_TO_LEVEL_2);
  // A second operation waits behind the break; a break notice waits for its end.
  auto read = std::make_unique<Request>(IRP_MJ_READ, &other_);
  Waiting w2;
  EXPECT_EQ(Check(read.get(), &w2), STATUS_PENDING);
  Request* notify = Ask(&other_, FSCTL_OPLOCK_BREAK_NOTIFY, 0, &s);
  EXPECT_EQ(s, STATUS_PENDING);
  // Only the owner may answer.
  Answer(&other_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, STATUS_INVALID_OPLOCK_PROTOCOL);
  Request* ack = Ask(&owner_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, 0, &s);
  EXPECT_EQ(s, STATUS_PENDING);
  EXPECT_EQ(w.resumed, 1);
  EXPECT_EQ(w2.resumed, 1);
  EXPECT_TRUE(notify->Completed());
  EXPECT_TRUE(FsRtlOplockIsHeld(&oplock_));
  EXPECT_FALSE(FsRtlOplockIsFastIoPossible(&oplock_));
  for (auto* r : {open.get(), read.get()}) {
    r->irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(r->irp);
  }
  EXPECT_EQ(Pass(std::make_unique<Request>(IRP_MJ_WRITE, &other_)), STATUS_SUCCESS);
  EXPECT_TRUE(ack->Completed());
  EXPECT_EQ(ack->iosb.Information, FILE_OPLOCK_BROKEN_TO_NONE);
  EXPECT_FALSE(FsRtlOplockIsHeld(&oplock_));
  // Nothing to acknowledge now.
  Answer(&owner_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, STATUS_INVALID_OPLOCK_PROTOCOL);
  Answer(&owner_, FSCTL_OPLOCK_BREAK_NOTIFY, STATUS_SUCCESS);
}

// An owner that will close instead of answering: what waits goes on at its cleanup. An open
// that asks to complete at once is answered at once.
TEST_F(OplockTest, ClosePendingAndCompleteIfOplocked) {
  NTSTATUS s;
  Ask(&owner_, FSCTL_REQUEST_BATCH_OPLOCK, 1, &s);
  auto quick = Create(FILE_READ_DATA, 7, FILE_OPEN, FILE_COMPLETE_IF_OPLOCKED);
  Waiting wq;
  EXPECT_EQ(Check(quick.get(), &wq), STATUS_OPLOCK_BREAK_IN_PROGRESS);
  EXPECT_EQ(wq.preposted, 0);
  quick->irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(quick->irp);
  auto open = Create(FILE_WRITE_DATA, 7, FILE_OPEN);
  Waiting w;
  EXPECT_EQ(Check(open.get(), &w), STATUS_PENDING);
  Answer(&owner_, FSCTL_OPBATCH_ACK_CLOSE_PENDING, STATUS_SUCCESS);
  EXPECT_EQ(w.resumed, 0);
  Pass(std::make_unique<Request>(IRP_MJ_CLEANUP, &owner_));
  EXPECT_EQ(w.resumed, 1);
  open->irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(open->irp);
}

// Without a completion routine the operation waits in its own thread, and looks again once the
// owner answered.
TEST_F(OplockTest, WaitingInPlace) {
  NTSTATUS s;
  Request* held = Ask(&owner_, FSCTL_REQUEST_OPLOCK_LEVEL_1, 1, &s);
  auto write = std::make_unique<Request>(IRP_MJ_SET_INFORMATION, &other_);
  std::atomic<bool> returned{false};
  NTSTATUS answer = STATUS_PENDING;
  std::thread t([&] {
    answer = FsRtlCheckOplock(&oplock_, write->irp, nullptr, nullptr, nullptr);
    returned = true;
  });
  KeWaitForSingleObject(&held->done);
  EXPECT_EQ(held->iosb.Information, FILE_OPLOCK_BROKEN_TO_NONE);
  EXPECT_FALSE(returned);
  Answer(&owner_, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, STATUS_SUCCESS);
  t.join();
  EXPECT_EQ(answer, STATUS_SUCCESS);
  write->irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(write->irp);
}

}  // namespace
}  // namespace platform::nt
