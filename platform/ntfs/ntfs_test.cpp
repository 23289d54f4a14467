// Tests of the file-system services: raised statuses, share access, name rules, byte-range
// locks and change notification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/nt/ps.h"
#include "platform/ntfs/ntfs.h"

namespace platform::nt {
namespace {

// Posted requests run on the kernel's worker threads; stop them before the process exits.
class StopWorkers : public ::testing::Environment {
 public:
  void TearDown() override { ExStopSystemWorkers(); }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const stop_workers = ::testing::AddGlobalTestEnvironment(new StopWorkers);

// A request as the I/O manager hands it to a file system: one stack location, current.
struct TestIrp {
  Irp* irp;
  // -1 stands for "not completed yet" and is what done() tests, so a request completed with that
  // very value would look unfinished.
  NTSTATUS completed = -1;
  explicit TestIrp(uint8_t major, uint8_t minor = 0, FileObject* file = nullptr) {
    // Two locations: Stack[0] is the one the file system sees as current, and Stack[1] above it
    // holds the completion routine.
    irp = IoAllocateIrp(2);
    irp->io_manager_owned = false;
    IoStackLocation* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->FileObject = file;
    IoSetCompletionRoutine(irp, &TestIrp::Done, this, true, true, true);
    // Step into the location below the completion routine's, as IoCallDriver would.
    irp->CurrentLocation = 1;
    // Copied before Stack[1] is cleared below, because the request's parameters were filled in
    // through the next location and would otherwise be lost.
    irp->Stack[0] = *next;
    // The copy brought the completion routine along. It belongs to the location above, so it is
    // taken out of this one.
    irp->Stack[0].CompletionRoutine = nullptr;
    irp->Stack[0].Control = 0;
    irp->Stack[1] = {};
    irp->Stack[1].CompletionRoutine = &TestIrp::Done;
    // The IRP keeps the address of this object, so a TestIrp must stay where it was built and
    // outlive the completion of its request.
    irp->Stack[1].Context = this;
    irp->Stack[1].Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
  }
  ~TestIrp() { IoFreeIrp(irp); }
  IoStackLocation* sl() { return IoGetCurrentIrpStackLocation(irp); }
  bool done() const { return completed != -1; }
  static NTSTATUS Done(DeviceObject*, Irp* irp, void* context) {
    static_cast<TestIrp*>(context)->completed = irp->IoStatus.Status;
    // Stops completion processing here, which leaves the IRP to the test: IoStatus can still be
    // read afterwards and the destructor frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
};

// ---- raised statuses

TEST(RaisedStatus, BecomesTheRequestStatusAtTopLevel) {
  // Starts from an empty fault list, so that the check for no faults further down covers only the
  // raises of this test.
  ClearKernelFaults();
  TestIrp t(IRP_MJ_READ);
  NTSTATUS s = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        ExRaiseStatus(STATUS_FILE_INVALID);
      },
      [&](NTSTATUS raised) { return FsRtlCompleteRaised(t.irp, raised); });
  EXPECT_EQ(s, STATUS_FILE_INVALID);
  // The status must arrive both ways: as the answer of FsRtlTryRequest and in the completed IRP.
  EXPECT_EQ(t.completed, STATUS_FILE_INVALID);
  // A fault status is not handed back as it is.
  TestIrp u(IRP_MJ_READ);
  s = FsRtlTryRequest([&]() -> NTSTATUS { ExRaiseStatus(STATUS_ACCESS_VIOLATION); },
                      [&](NTSTATUS raised) { return FsRtlCompleteRaised(u.irp, raised); });
  // FsRtlCompleteRaised replaces a status that means a fault in code with the generic one before
  // it answers.
  EXPECT_EQ(s, STATUS_UNEXPECTED_IO_ERROR);
  // Both raises happened inside FsRtlTryRequest, so neither counts as unhandled.
  EXPECT_TRUE(KernelFaults().empty());
  // Nested: the inner handler catches, the outer body goes on.
  s = FsRtlTryRequest(
      [&]() -> NTSTATUS {
        // The inner call brings the handler depth to 2 and back to 1, so the outer body still runs
        // under a handler when it returns.
        NTSTATUS inner = FsRtlTryRequest([]() -> NTSTATUS { ExRaiseStatus(STATUS_CANT_WAIT); },
                                         [](NTSTATUS r) { return r; });
        EXPECT_EQ(inner, STATUS_CANT_WAIT);
        return STATUS_SUCCESS;
      },
      [](NTSTATUS r) { return r; });
  EXPECT_EQ(s, STATUS_SUCCESS);
  // The depth guard is undone on a plain return as well as on a raise, so the count is balanced
  // after all of the calls above.
  EXPECT_EQ(FsRtlHandlerDepth(), 0);
}

TEST(RaisedStatus, OutsideAnyHandlerIsAFault) {
  ClearKernelFaults();
  // With no handler active the raise still throws, and it leaves exactly one recorded fault
  // behind.
  EXPECT_THROW(ExRaiseStatus(STATUS_DISK_FULL), RaisedStatus);
  EXPECT_EQ(KernelFaults().size(), 1u);
  // Removes the fault provoked on purpose, so that it is not taken for one of a later test.
  ClearKernelFaults();
}

TEST(RaisedStatus, ExpectedStatuses) {
  struct Case {
    NTSTATUS status;
    bool expected;
  } cases[] = {{STATUS_ACCESS_VIOLATION, false},   {STATUS_DATATYPE_MISALIGNMENT, false},
               {STATUS_ILLEGAL_INSTRUCTION, false}, {STATUS_INSTRUCTION_MISALIGNMENT, false},
               {STATUS_DISK_FULL, true},            {STATUS_VERIFY_REQUIRED, true},
               {STATUS_SUCCESS, true}};
  // The table holds the four code faults and three statuses that must pass, STATUS_SUCCESS among
  // them, so normalizing leaves a success alone.
  for (const Case& c : cases) {
    EXPECT_EQ(FsRtlIsNtstatusExpected(c.status), c.expected) << std::hex << c.status;
    EXPECT_EQ(FsRtlNormalizeNtstatus(c.status, STATUS_UNEXPECTED_IO_ERROR),
              c.expected ? c.status : STATUS_UNEXPECTED_IO_ERROR);
  }
}

TEST(RaisedStatus, TopLevelIrpIsPerThread) {
  // The marker is a small number dressed as a pointer; it may be compared but not dereferenced.
  IoSetTopLevelIrp(TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP));
  // Starts as non-null, so that the null found after the join must have been written by the new
  // thread.
  Irp* seen = reinterpret_cast<Irp*>(1);
  std::thread([&] { seen = IoGetTopLevelIrp(); }).join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(IoGetTopLevelIrp(), TopLevelMarker(FSRTL_CACHE_TOP_LEVEL_IRP));
  // The top-level value belongs to the thread, and the later tests run on this same thread, so it
  // is put back to null.
  IoSetTopLevelIrp(nullptr);
}

TEST(Posting, RunsOnAWorkerAndMarksPending) {
  TestIrp t(IRP_MJ_WRITE);
  KEvent ran;
  struct Ctx {
    KEvent* ran;
    std::thread::id id;
  } ctx{&ran, {}};
  // The routine is a plain function pointer, so the lambda captures nothing and gets its state
  // through the context pointer.
  NTSTATUS s = FsRtlPostRequest(
      t.irp,
      [](void* c) {
        auto* x = static_cast<Ctx*>(c);
        // Written before the event is set, so the waiting thread reads a finished value.
        x->id = std::this_thread::get_id();
        x->ran->Set();
      },
      &ctx);
  EXPECT_EQ(s, STATUS_PENDING);
  EXPECT_TRUE(t.sl()->Control & SL_PENDING_RETURNED);
  // The worker uses ctx and ran, which live on this stack, so the test must not read the id or
  // leave before the event is set.
  KeWaitForSingleObject(&ran);
  EXPECT_NE(ctx.id, std::this_thread::get_id());
}

// ---- share access

TEST(ShareAccessTest, Table) {
  constexpr uint32_t R = FILE_READ_DATA, W = FILE_WRITE_DATA, D = DELETE;
  constexpr uint32_t SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  struct Case {
    const char* what;
    uint32_t first_access, first_share, second_access, second_share;
    NTSTATUS expected;
  } cases[] = {
      {"readers sharing read", R, SR, R, SR, STATUS_SUCCESS},
      {"reader refuses writers", R, SR, W, SR | SW, STATUS_SHARING_VIOLATION},
      {"writer needs others to share write", W, SR | SW, R, SR, STATUS_SHARING_VIOLATION},
      {"writer shares write", W, SR | SW, W, SR | SW, STATUS_SUCCESS},
      {"delete refused", R, SR, D, SR, STATUS_SHARING_VIOLATION},
      {"delete shared", R, SR | SD, D, SR, STATUS_SUCCESS},
      {"attributes only never conflict", R, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
      {"exclusive first open", R | W, 0, R, SR | SW | SD, STATUS_SHARING_VIOLATION},
  };
  // Each case opens a file twice. In "reader refuses writers" the first open shares only reading,
  // so the writer is refused although it shares both itself; in "exclusive first open" the first
  // shares nothing, so even a fully sharing reader fails.
  for (const Case& c : cases) {
    ShareAccess share;
    FileObject a, b;
    IoSetShareAccess(c.first_access, c.first_share, &a, &share);
    EXPECT_EQ(IoCheckShareAccess(c.second_access, c.second_share, &b, &share, true), c.expected)
        << c.what;
    // Done for refused opens too: removing a file object that was not counted must leave the
    // counters as they are.
    IoRemoveShareAccess(&b, &share);
    IoRemoveShareAccess(&a, &share);
    EXPECT_EQ(share.OpenCount, 0u) << c.what;
    EXPECT_EQ(share.Readers + share.Writers + share.Deleters + share.SharedRead +
                  share.SharedWrite + share.SharedDelete,
              0u)
        << c.what;
  }
}

TEST(ShareAccessTest, CheckWithoutUpdateCountsOnlyAfterUpdate) {
  ShareAccess share;
  FileObject a, b, c;
  IoSetShareAccess(FILE_READ_DATA, FILE_SHARE_READ, &a, &share);
  // Without update the open is only remembered, so the count stays at 1 until IoUpdateShareAccess.
  ASSERT_EQ(IoCheckShareAccess(FILE_READ_DATA, FILE_SHARE_READ, &b, &share, false),
            STATUS_SUCCESS);
  EXPECT_EQ(share.OpenCount, 1u);
  IoUpdateShareAccess(&b, &share);
  IoUpdateShareAccess(&b, &share);  // once only
  EXPECT_EQ(share.OpenCount, 2u);
  EXPECT_EQ(share.Readers, 2u);
  // A writer is refused while both readers remain, accepted when they are gone.
  EXPECT_EQ(IoCheckShareAccess(FILE_WRITE_DATA, FILE_SHARE_READ, &c, &share, true),
            STATUS_SHARING_VIOLATION);
  IoRemoveShareAccess(&a, &share);
  IoRemoveShareAccess(&b, &share);
  IoRemoveShareAccess(&b, &share);  // a second removal takes nothing
  EXPECT_EQ(share.OpenCount, 0u);
  // With no opens left, even a writer that shares nothing is accepted.
  EXPECT_EQ(IoCheckShareAccess(FILE_WRITE_DATA, 0, &c, &share, true), STATUS_SUCCESS);
}

// ---- names

TEST(Names, WildcardTable) {
  struct Case {
    const char16_t* expression;
    const char16_t* name;
    bool ignore_case;
    bool match;
  } cases[] = {
      {u"*", u"anything.txt", false, true},
      {u"*", u"", false, true},
      {u"*.TXT", u"readme.txt", true, true},
      {u"*.TXT", u"readme.txt", false, false},
      {u"?", u"ab", false, false},
      {u"a?c", u"abc", false, true},
      {u"*.*", u"noext", false, false},
      // The DOS forms the Win32 layer makes of "*.*", "*." and "???.?".
      {u"<\"*", u"noext", false, true},
      {u"<\"*", u"a.b.c", false, true},
      {u"<.>", u"a.b", false, true},
      {u"<", u"a.b.c", false, false},  // DOS_STAR stops before the last period
      {u"<.c", u"a.b.c", false, true},
      {u">>>.>", u"ab.c", false, true},  // DOS_QM matches nothing at the period
      {u">>>.>", u"abcd.c", false, false},
      {u">>>\">", u"ab", false, true},  // DOS_DOT matches the end of the name
      {u"a\"b", u"a.b", false, true},
      {u"a\"b", u"ab", false, false},
      {u"A*Z", u"\u00e0bz", true, false},
      {u"\u00c0*Z", u"\u00e0bz", true, true},
  };
  // To trace one case, the expression <"* against "noext": DOS_STAR takes the whole name, DOS_DOT
  // matches its end and the star matches nothing. The failure message narrows each character to a
  // byte, which is exact for the ASCII expressions only.
  for (const Case& c : cases)
    EXPECT_EQ(FsRtlIsNameInExpression(c.expression, c.name, c.ignore_case), c.match)
        << std::string(c.expression, c.expression + std::char_traits<char16_t>::length(c.expression));
  // The DOS wildcards count as wildcards, not just the star and the question mark.
  EXPECT_TRUE(FsRtlDoesNameContainWildCards(u"a>b"));
  EXPECT_FALSE(FsRtlDoesNameContainWildCards(u"plain.txt"));
}

TEST(Names, FatAndLongLegality) {
  struct Case {
    const char* name;
    bool wild, path, leading;
    bool fat, hpfs;
  } cases[] = {
      {"README.TXT", false, false, false, true, true},
      {"LONGNAME9.TXT", false, false, false, false, true},
      {"A.TEXT", false, false, false, false, true},
      {"A.B.C", false, false, false, false, true},
      {"TRAIL.", false, false, false, false, false},
      {".", false, false, false, true, true},
      {"..", false, false, false, true, true},
      {"A+B", false, false, false, false, true},
      {"A*B", false, false, false, false, false},
      {"A*B", true, false, false, true, true},
      {"DIR\\FILE", false, false, false, false, false},
      {"DIR\\FILE", false, true, false, true, true},
      {"\\DIR\\FILE", false, true, false, false, false},
      {"\\DIR\\FILE", false, true, true, true, true},
      {"DIR\\\\FILE", false, true, false, false, false},
      {"A:B", false, false, false, false, false},
      {"", false, false, false, false, false},
      {"TAB\tX", false, false, false, false, false},
  };
  // Both rules see the same name and flags. "LONGNAME9.TXT" has nine characters before the period,
  // one too many for 8.3 but fine as a long name; a doubled backslash leaves an empty component,
  // which both refuse.
  for (const Case& c : cases) {
    EXPECT_EQ(FsRtlIsFatDbcsLegal(c.name, c.wild, c.path, c.leading), c.fat) << c.name;
    EXPECT_EQ(FsRtlIsHpfsDbcsLegal(c.name, c.wild, c.path, c.leading), c.hpfs) << c.name;
  }
  // One character above the limit of 255.
  EXPECT_FALSE(FsRtlIsHpfsDbcsLegal(std::string(256, 'x'), false, false, false));
  bool spaces = false;
  EXPECT_TRUE(RtlIsNameLegalDOS8Dot3(u"readme.txt", &spaces));
  EXPECT_FALSE(spaces);
  // Spaces do not make the name illegal; they are only reported. The flag was false after the call
  // before, so this call must have set it.
  EXPECT_TRUE(RtlIsNameLegalDOS8Dot3(u"a b.txt", &spaces));
  EXPECT_TRUE(spaces);
  // The accented letter lies outside ASCII. Null shows that the spaces flag may be left out.
  EXPECT_FALSE(RtlIsNameLegalDOS8Dot3(u"caf\u00e9.txt", nullptr));
  EXPECT_FALSE(RtlIsNameLegalDOS8Dot3(u"toolongname.txt", nullptr));
}

// ---- byte-range locks

struct LockIrp : TestIrp {
  LockIrp(uint8_t minor, FileObject* file, int64_t offset, int64_t length, uint32_t key,
          uint8_t flags)
      : TestIrp(IRP_MJ_LOCK_CONTROL, minor, file) {
    // The base constructor has already stepped into Stack[0], so these values land in the location
    // the lock package reads.
    sl()->Flags = flags;
    SetLockControlParameters(sl(), {offset, length, key});
  }
};

TEST(FileLocks, ConflictTable) {
  FileObject a, b;
  struct Case {
    const char* what;
    bool first_exclusive;
    FileObject* second;
    bool second_exclusive;
    int64_t offset, length;
    NTSTATUS expected;
  } cases[] = {
      {"shared over shared", false, &b, false, 50, 10, STATUS_SUCCESS},
      {"exclusive over shared", false, &b, true, 50, 10, STATUS_LOCK_NOT_GRANTED},
      {"shared over exclusive", true, &b, false, 99, 1, STATUS_LOCK_NOT_GRANTED},
      {"same owner still conflicts", true, &a, true, 0, 1, STATUS_LOCK_NOT_GRANTED},
      {"beside", true, &b, true, 100, 5, STATUS_SUCCESS},
      {"zero length", true, &b, true, 10, 0, STATUS_SUCCESS},
      {"range wraps", true, &b, true, INT64_MAX, 2, STATUS_INVALID_LOCK_RANGE},
  };
  // A fresh FileLock for each case. The first lock covers bytes 0 to 99, so "shared over
  // exclusive" hits its last byte and "beside" starts at 100, just past it. The wrapping range
  // would need a byte beyond INT64_MAX.
  for (const Case& c : cases) {
    FileLock lock;
    LockIrp first(IRP_MN_LOCK, &a, 0, 100, 0,
                  SL_FAIL_IMMEDIATELY | (c.first_exclusive ? SL_EXCLUSIVE_LOCK : 0));
    ASSERT_EQ(FsRtlProcessFileLock(&lock, first.irp), STATUS_SUCCESS) << c.what;
    // SL_FAIL_IMMEDIATELY turns a conflict into an answer at once; without it the request would
    // stay pending and the case could not be checked.
    LockIrp second(IRP_MN_LOCK, c.second, c.offset, c.length, 0,
                   SL_FAIL_IMMEDIATELY | (c.second_exclusive ? SL_EXCLUSIVE_LOCK : 0));
    EXPECT_EQ(FsRtlProcessFileLock(&lock, second.irp), c.expected) << c.what;
    EXPECT_EQ(second.completed, c.expected) << c.what;
  }
}

TEST(FileLocks, AccessChecks) {
  FileLock lock;
  FileObject owner, other;
  IoStatusBlock iosb;
  // The last two flags are "fail immediately" and "exclusive": this lock covers bytes 0 to 99
  // exclusively, and the next one 200 to 299 shared, both with key 7.
  ASSERT_TRUE(FsRtlFastLock(&lock, &owner, 0, 100, 7, true, true, &iosb));
  ASSERT_TRUE(FsRtlFastLock(&lock, &owner, 200, 100, 7, true, false, &iosb));
  struct Case {
    const char* what;
    FileObject* file;
    uint32_t key;
    int64_t offset, length;
    bool read, write;
  } cases[] = {
      {"owner in exclusive", &owner, 7, 10, 10, true, true},
      {"owner other key", &owner, 8, 10, 10, false, false},
      {"other in exclusive", &other, 7, 90, 20, false, false},
      {"other in shared", &other, 0, 250, 10, true, false},
      {"owner in shared", &owner, 7, 250, 10, true, false},
      {"gap", &other, 0, 100, 100, true, true},
  };
  // Ownership takes both the file object and the key: the owner with key 8 is refused, and so is
  // another file object with key 7. A shared lock refuses writes even to its owner. The gap case
  // covers bytes 100 to 199 and touches neither lock.
  for (const Case& c : cases) {
    EXPECT_EQ(FsRtlFastCheckLockForRead(&lock, c.offset, c.length, c.key, c.file), c.read)
        << c.what;
    EXPECT_EQ(FsRtlFastCheckLockForWrite(&lock, c.offset, c.length, c.key, c.file), c.write)
        << c.what;
  }
  TestIrp read(IRP_MJ_READ, 0, &other);
  read.sl()->Parameters.Read.ByteOffset = 50;
  read.sl()->Parameters.Read.Length = 1;
  EXPECT_FALSE(FsRtlCheckLockForReadAccess(&lock, read.irp));
  // The same IRP is used again, moved from the exclusive range into the gap.
  read.sl()->Parameters.Read.ByteOffset = 150;
  EXPECT_TRUE(FsRtlCheckLockForReadAccess(&lock, read.irp));
  TestIrp write(IRP_MJ_WRITE, 0, &owner);
  write.sl()->Parameters.Write.ByteOffset = 5;
  write.sl()->Parameters.Write.Length = 5;
  // The key must equal the lock's, or the owner's own write would be refused.
  write.sl()->Parameters.Write.Key = 7;
  EXPECT_TRUE(FsRtlCheckLockForWriteAccess(&lock, write.irp));
}

TEST(FileLocks, WaitingLockIsGrantedWhenTheRangeFrees) {
  FileLock lock;
  FileObject a, b;
  IoStatusBlock iosb;
  ASSERT_TRUE(FsRtlFastLock(&lock, &a, 0, 10, 0, true, true, &iosb));
  // The fast path refuses to wait.
  EXPECT_FALSE(FsRtlFastLock(&lock, &b, 5, 10, 0, false, true, &iosb));
  // Wants bytes 5 to 14, which overlap the held 0 to 9 in 5 to 9. Without SL_FAIL_IMMEDIATELY it
  // waits.
  LockIrp wait(IRP_MN_LOCK, &b, 5, 10, 0, SL_EXCLUSIVE_LOCK);
  EXPECT_EQ(FsRtlProcessFileLock(&lock, wait.irp), STATUS_PENDING);
  EXPECT_FALSE(wait.done());
  // Unlocking a range that is not locked exactly changes nothing.
  EXPECT_EQ(FsRtlFastUnlockSingle(&lock, &a, 0, 5, 0), STATUS_RANGE_NOT_LOCKED);
  EXPECT_FALSE(wait.done());
  LockIrp unlock(IRP_MN_UNLOCK_SINGLE, &a, 0, 10, 0, 0);
  EXPECT_EQ(FsRtlProcessFileLock(&lock, unlock.irp), STATUS_SUCCESS);
  // The waiting lock is granted inside the unlock call, so its request is complete as soon as that
  // call returns.
  EXPECT_EQ(wait.completed, STATUS_SUCCESS);
  auto locks = FsRtlFileLocks(&lock);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].file, &b);
  // Unlock all by key and all.
  ASSERT_TRUE(FsRtlFastLock(&lock, &b, 100, 1, 3, true, false, &iosb));
  EXPECT_EQ(FsRtlFastUnlockAllByKey(&lock, &b, 3), STATUS_SUCCESS);
  // Only the lock with key 3 went; the one granted from waiting has key 0 and stays.
  EXPECT_EQ(FsRtlFileLocks(&lock).size(), 1u);
  LockIrp all(IRP_MN_UNLOCK_ALL, &b, 0, 0, 0, 0);
  EXPECT_EQ(FsRtlProcessFileLock(&lock, all.irp), STATUS_SUCCESS);
  EXPECT_FALSE(FsRtlAreThereCurrentFileLocks(&lock));
  // Unlocking when the file object holds no lock answers an error status, not success.
  EXPECT_EQ(FsRtlFastUnlockAll(&lock, &b), STATUS_RANGE_NOT_LOCKED);
}

TEST(FileLocks, WaitersCompleteWhenTheLockGoes) {
  FileObject a, b;
  // Declared outside the block so that it outlives the lock, whose destructor completes this
  // request.
  LockIrp wait(IRP_MN_LOCK, &b, 0, 10, 0, SL_EXCLUSIVE_LOCK);
  {
    FileLock lock;
    IoStatusBlock iosb;
    ASSERT_TRUE(FsRtlFastLock(&lock, &a, 0, 10, 0, true, true, &iosb));
    EXPECT_EQ(FsRtlProcessFileLock(&lock, wait.irp), STATUS_PENDING);
  }
  EXPECT_EQ(wait.completed, STATUS_RANGE_NOT_LOCKED);
}

// ---- change notification

struct NotifyIrp : TestIrp {
  std::vector<uint8_t> buffer;
  explicit NotifyIrp(uint32_t length)
      : TestIrp(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_NOTIFY_CHANGE_DIRECTORY), buffer(length) {
    // The IRP keeps the address of the vector's storage, so the buffer must not be resized after
    // this.
    irp->UserBuffer = buffer.data();
    sl()->Parameters.Read.Length = length;
  }
  // The records as (action, name).
  std::vector<std::pair<uint32_t, std::u16string>> Records() const {
    std::vector<std::pair<uint32_t, std::u16string>> out;
    size_t at = 0;
    // Information is 0 when the request completed without records, and the loop is then skipped.
    size_t n = irp->IoStatus.Information;
    while (n && at + kNotifyRecordHeader <= n) {
      uint32_t len = Get32(buffer.data(), at + 8);
      std::u16string name;
      for (uint32_t i = 0; i < len / 2; ++i)
        name.push_back(static_cast<char16_t>(Get16(buffer.data(), at + 12 + i * 2)));
      out.emplace_back(Get32(buffer.data(), at + 4), name);
      uint32_t next = Get32(buffer.data(), at);
      if (!next) break;
      at += next;
    }
    return out;
  }
};

TEST(Notify, PendingRequestCompletesWithTheChange) {
  NotifyList list;
  // Only its address is used, as the key of the entry; the value is never read.
  int handle;
  NotifyIrp n(256);
  EXPECT_EQ(FsRtlNotifyFullChangeDirectory(&list, &handle, u"\\dir", false,
                                           FILE_NOTIFY_CHANGE_FILE_NAME, n.irp),
            STATUS_PENDING);
  // Not matching: wrong filter, another directory, a deeper file without watch-tree.
  FsRtlNotifyFullReportChange(&list, u"\\dir\\a.txt", FILE_NOTIFY_CHANGE_SIZE,
                              FILE_ACTION_MODIFIED);
  // "\dirx" begins with the characters of "\dir", so this checks that the match ends at a path
  // separator.
  FsRtlNotifyFullReportChange(&list, u"\\dirx\\a.txt", FILE_NOTIFY_CHANGE_FILE_NAME,
                              FILE_ACTION_ADDED);
  FsRtlNotifyFullReportChange(&list, u"\\dir\\sub\\a.txt", FILE_NOTIFY_CHANGE_FILE_NAME,
                              FILE_ACTION_ADDED);
  EXPECT_FALSE(n.done());
  // The directory is compared without regard to case, so "\DIR" reaches the entry for "\dir".
  FsRtlNotifyFullReportChange(&list, u"\\DIR\\new.txt", FILE_NOTIFY_CHANGE_FILE_NAME,
                              FILE_ACTION_ADDED);
  ASSERT_EQ(n.completed, STATUS_SUCCESS);
  auto records = n.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, FILE_ACTION_ADDED);
  EXPECT_EQ(records[0].second, u"new.txt");
  // The request has already completed, so the cleanup has only the entry to remove.
  FsRtlNotifyCleanup(&list, &handle);
  EXPECT_EQ(FsRtlNotifyEntries(&list), 0u);
}

TEST(Notify, ChangesGatheredBetweenRequestsAndOverflow) {
  NotifyList list;
  int handle;
  {
    // This IRP ends with the block, but the entry stays in the list and remembers the buffer
    // length of 64 for the changes that follow.
    NotifyIrp first(64);
    FsRtlNotifyFullChangeDirectory(&list, &handle, u"\\", true, FILE_NOTIFY_CHANGE_FILE_NAME,
                                   first.irp);
    FsRtlNotifyFullReportChange(&list, u"\\a", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    ASSERT_EQ(first.completed, STATUS_SUCCESS);
  }
  // Two changes while no request is pending: the next request gets both at once.
  FsRtlNotifyFullReportChange(&list, u"\\b", FILE_NOTIFY_CHANGE_FILE_NAME,
                              FILE_ACTION_RENAMED_OLD_NAME);
  // One level deeper than the root, and reported only because the entry watches the tree.
  FsRtlNotifyFullReportChange(&list, u"\\d\\c", FILE_NOTIFY_CHANGE_FILE_NAME,
                              FILE_ACTION_RENAMED_NEW_NAME);
  NotifyIrp second(64);
  EXPECT_EQ(FsRtlNotifyFullChangeDirectory(&list, &handle, u"\\", true,
                                           FILE_NOTIFY_CHANGE_FILE_NAME, second.irp),
            STATUS_SUCCESS);
  // The first record takes 14 bytes and the second, starting at 16, takes 18: 34 in all, within
  // the 64 of the buffer.
  auto records = second.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].second, u"b");
  EXPECT_EQ(records[1].second, u"d\\c");
  EXPECT_EQ(Get32(second.buffer.data(), 0), 16u);  // 12 + 2 bytes, rounded up to 4
  // More than fits: the next request is told to re-read the directory.
  for (int i = 0; i < 10; ++i)
    FsRtlNotifyFullReportChange(&list, u"\\longer-name", FILE_NOTIFY_CHANGE_FILE_NAME,
                                FILE_ACTION_ADDED);
  // Each record takes 12 + 22 = 34 bytes. The second starts at 36 and ends at 70, past 64, so the
  // entry overflowed there and ignored the other eight changes.
  NotifyIrp third(64);
  EXPECT_EQ(FsRtlNotifyFullChangeDirectory(&list, &handle, u"\\", true,
                                           FILE_NOTIFY_CHANGE_FILE_NAME, third.irp),
            STATUS_NOTIFY_ENUM_DIR);
  EXPECT_EQ(third.irp->IoStatus.Information, 0u);
  // A record larger than a pending request's buffer.
  NotifyIrp tiny(8);
  // The third request cleared the overflow, so this one finds nothing gathered and stays pending.
  FsRtlNotifyFullChangeDirectory(&list, &handle, u"\\", true, FILE_NOTIFY_CHANGE_FILE_NAME,
                                 tiny.irp);
  // The record needs 12 + 2 = 14 bytes and the buffer holds 8, so the request completes without
  // it.
  FsRtlNotifyFullReportChange(&list, u"\\x", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
  EXPECT_EQ(tiny.completed, STATUS_NOTIFY_ENUM_DIR);
  // Cleanup completes what is pending.
  NotifyIrp last(64);
  FsRtlNotifyFullChangeDirectory(&list, &handle, u"\\", true, FILE_NOTIFY_CHANGE_FILE_NAME,
                                 last.irp);
  FsRtlNotifyCleanup(&list, &handle);
  EXPECT_EQ(last.completed, STATUS_NOTIFY_CLEANUP);
}

}  // namespace
}  // namespace platform::nt
