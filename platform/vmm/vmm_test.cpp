// Tests of the VMM stand-in: blocking on identifiers, time-outs on the virtual clock, pages and
// the file services over POSIX files.
#include "platform/vmm/vmm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace platform::vmm {
namespace {

// Checks the VMM services with real threads and real files. Tests that depend on another thread
// spin on a condition before they act, mostly without a time limit, so a condition that never
// comes true hangs the run. The time-out tests install a virtual clock for their scope and move it
// by hand, and the file tests share a fixture that builds a fresh root folder and removes it
// afterwards. Refusals and budgets are process-wide, so a test that sets one puts it back before
// it ends.
void AwaitTrue(const std::function<bool()>& f) {
  while (!f()) std::this_thread::yield();
}

TEST(VmmBlocking, SignalWakesOnlyThreadsBlockedOnThatId) {
  std::atomic<int> woke{0};
  auto park = [&](BlockId id) {
    // BlockOnId needs the section held on entry and holds it again on return, so the count below
    // is raised inside it.
    InterruptGuard g;
    BlockOnId(id);
    ++woke;
  };
  std::thread a(park, 1), b(park, 2);
  // A signal sent before both threads have parked would be lost, and the joins would then wait
  // forever.
  AwaitTrue([] { return IsBlockedOn(1) && IsBlockedOn(2); });
  SignalId(1);
  a.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_TRUE(IsBlockedOn(2));
  SignalId(2);
  b.join();
  EXPECT_EQ(BlockedThreads(), 0);
}

TEST(VmmBlocking, SignalWithNobodyBlockedIsLost) {
  // Sent before the thread exists; if it were remembered, the later park would return at once.
  SignalId(77);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    InterruptGuard g;
    BlockOnId(77);
    woke = true;
  });
  AwaitTrue([] { return IsBlockedOn(77); });
  EXPECT_FALSE(woke);
  SignalId(77);
  t.join();
}

// A ring-0 thread that has ended is joined when the next one starts: a machine that starts a
// thread for every mount must not keep the stacks of all that ended until it shuts down.
TEST(VmmThreads, EndedThreadsAreJoinedWhenTheNextStarts) {
  // Static because a lambda that captures nothing is needed to convert to the plain function
  // pointer; it is reset in case the test runs more than once in a process.
  static std::atomic<int> ran{0};
  ran = 0;
  const size_t before = Ring0ThreadsHeld();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(CreateRing0Thread([](uintptr_t) { ++ran; }, 0));
  AwaitTrue([] { return ran.load() == 50; });
  // The counter rises inside the thread body, so a thread may be counted before it has ended. Each
  // further start gives the service another chance to join those that have; the slack of 2 allows
  // for the newest thread and one still finishing.
  for (int i = 0; i < 1000 && Ring0ThreadsHeld() > before + 2; ++i) {
    std::this_thread::yield();
    ASSERT_TRUE(CreateRing0Thread([](uintptr_t) {}, 0));
  }
  EXPECT_LE(Ring0ThreadsHeld(), before + 2);
  JoinThreads();
  EXPECT_EQ(Ring0ThreadsHeld(), 0u);
}

void Bump(void* ref) { ++*static_cast<std::atomic<int>*>(ref); }

TEST(VmmTimeouts, FireInDeadlineOrderOnTheVirtualClock) {
  VirtualClock clock;
  ScopedClock use(clock);
  std::atomic<int> a{0}, b{0};
  // The later deadline is set first, so firing in the order of the calls would fail the test.
  SetGlobalTimeout(200, &Bump, &b);
  SetGlobalTimeout(100, &Bump, &a);
  clock.Advance(100);
  AwaitTrue([&] { return a.load() == 1; });
  EXPECT_EQ(b.load(), 0);
  clock.Advance(100);
  // Waiting for the pending count too means nothing is left scheduled when the local clock and
  // counters go away.
  AwaitTrue([&] { return b.load() == 1 && PendingTimeouts() == 0; });
}

TEST(VmmTimeouts, CancelledTimeoutNeverFiresAndRefusalGivesNoHandle) {
  VirtualClock clock;
  ScopedClock use(clock);
  std::atomic<int> n{0};
  TimeoutHandle h = SetGlobalTimeout(10, &Bump, &n);
  ASSERT_NE(h, 0u);
  CancelGlobalTimeout(h);
  // Moves past the cancelled deadline of 10, so a time-out that survived would be due.
  clock.Advance(20);
  EXPECT_EQ(PendingTimeouts(), 0);
  EXPECT_EQ(n.load(), 0);
  SetTimeoutsRefused(true);
  EXPECT_EQ(SetGlobalTimeout(10, &Bump, &n), 0u);
  SetTimeoutsRefused(false);
}

// An 8-page run must start on a multiple of 32,768 bytes, and 9 pages already need the 16-page
// alignment of 65,536.
TEST(VmmPages, ContiguousRunsAreAlignedAndTheBudgetIsKept) {
  struct Case {
    uint32_t pages;
    uint32_t flags;
    uintptr_t alignment;
  } cases[] = {{8, kPageContiguous, 8 * kPageSize},
               {9, kPageContiguous, 16 * kPageSize},
               {17, kPageContiguous, 32 * kPageSize},
               {3, 0, kPageSize},
               {40, kPageContiguous, kPageSize}};
  for (const Case& c : cases) {
    void* p = PageAllocate(c.pages, c.flags);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.pages;
    PageFree(p);
  }
  uint64_t used = PagesInUse();
  // The budget is set relative to the pages already in use, so runs left by other code do not
  // matter: four more fit and a fifth is refused.
  SetPageBudget(used + 4);
  void* p = PageAllocate(4, 0);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(PageAllocate(1, 0), nullptr);
  PageFree(p);
  SetPageBudget(kUnlimited);
  EXPECT_EQ(PagesInUse(), used);
}

class VmmFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("QUILLON_TEST_TMP");
    // The test's name is part of the folder, so tests of this fixture do not share files.
    root_ = std::filesystem::path(tmp ? tmp : "/tmp") /
            ("vmm-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "C" / "Windows");
    SetFileRoot(root_.string());
  }
  void TearDown() override {
    // With an empty root, later path calls fail instead of reaching the removed folder.
    SetFileRoot("");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(VmmFiles, DosPathsMapCaseInsensitivelyBelowTheRoot) {
  std::ofstream(root_ / "C" / "Windows" / "Win.ini") << "x";
  struct Case {
    const char* dos;
    const char* host;  // relative to the root; nullptr: refused
  } cases[] = {{"C:\\WINDOWS\\WIN.INI", "C/Windows/Win.ini"},
               {"\\windows\\win.ini", "C/Windows/Win.ini"},
               {"c:/Windows/NEW.TXT", "C/Windows/NEW.TXT"},
               {"C:\\WINDOWS\\..\\X", "C/X"},
               {"C:\\..\\X", nullptr},
               {"1:\\X", nullptr}};
  // NEW.TXT does not exist, so it keeps the spelling given, while the names that exist come back
  // as they are on disk.
  for (const Case& c : cases) {
    auto host = HostPath(c.dos);
    if (c.host == nullptr) {
      EXPECT_FALSE(host.has_value()) << c.dos;
    } else {
      ASSERT_TRUE(host.has_value()) << c.dos;
      EXPECT_EQ(*host, (root_ / c.host).string()) << c.dos;
    }
  }
}

TEST_F(VmmFiles, CreateOpenReadWriteAndSize) {
  FileHandle h = FileOpen("C:\\A.TXT", OpenAction::kCreateNew);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(FileOpen("C:\\a.txt", OpenAction::kCreateNew), 0u);
  EXPECT_EQ(FileWrite(h, "hello world", 11), 11);
  // Of the 11 bytes written, the empty write at position 5 keeps "hello".
  EXPECT_EQ(FileSeek(h, 5), 5);
  EXPECT_EQ(FileWrite(h, "", 0), 0);  // cuts at the position
  EXPECT_EQ(FileSize(h), 5);
  // One byte at offset 9 of a 5-byte file makes it 10 long. Bytes 5 to 8 become zeros, so only the
  // first five are compared below.
  EXPECT_EQ(FileWriteAt(h, "!", 9, 1), 1);
  EXPECT_EQ(FileSize(h), 10);
  char buf[16] = {};
  EXPECT_EQ(FileReadAt(h, buf, 0, 16), 10);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_TRUE(FileClose(h));
  EXPECT_FALSE(FileClose(h));
  EXPECT_EQ(FileOpen("C:\\MISSING", OpenAction::kOpenExisting), 0u);
}

TEST_F(VmmFiles, ReadOnlyAttributeRefusesWritesAndDeletes) {
  FileClose(FileOpen("C:\\RO.TXT", OpenAction::kCreateNew));
  ASSERT_TRUE(FileSetAttributes("C:\\RO.TXT", kAttrReadOnly | kAttrHidden));
  // Equality also shows that setting attributes dropped the archive bit a new file starts with.
  EXPECT_EQ(*FileGetAttributes("C:\\RO.TXT"), kAttrReadOnly | kAttrHidden);
  EXPECT_EQ(FileOpen("C:\\RO.TXT", OpenAction::kOpenExisting), 0u);
  FileHandle r = FileOpen("C:\\RO.TXT", OpenAction::kOpenExisting, /*read_only=*/true);
  EXPECT_NE(r, 0u);
  FileClose(r);
  EXPECT_FALSE(FileDelete("C:\\RO.TXT"));
  // Clearing the attributes gives write permission back, without which the delete would be refused
  // again.
  ASSERT_TRUE(FileSetAttributes("C:\\RO.TXT", 0));
  EXPECT_TRUE(FileDelete("C:\\RO.TXT"));
  EXPECT_FALSE(FileGetAttributes("C:\\RO.TXT").has_value());
}

TEST_F(VmmFiles, RenameRefusesAnExistingTargetReplaceDoesNot) {
  std::ofstream(root_ / "C" / "OLD") << "old";
  std::ofstream(root_ / "C" / "NEW") << "new";
  // The new name comes first, so this asks for OLD to become NEW, which exists.
  EXPECT_FALSE(FileRename("C:\\NEW", "C:\\OLD"));
  EXPECT_TRUE(FileReplace("C:\\NEW", "C:\\OLD"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "C" / "OLD"));
  std::ifstream in(root_ / "C" / "NEW");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "old");
  EXPECT_TRUE(FileRename("C:\\OTHER", "C:\\NEW"));
}

// 0x81 is unassigned in code page 1252. The division sign 0xF7 sits among the lower-case letters
// but has no upper case, and 0x101 differs from its capital by 1 rather than 0x20, so a fixed
// offset would fail both.
TEST(VmmSystem, CodePageAndUpperCasing) {
  EXPECT_EQ(*BcsToUni(0x80), 0x20AC);
  EXPECT_FALSE(BcsToUni(0x81).has_value());
  EXPECT_EQ(*UniToBcs(0x20AC), 0x80);
  EXPECT_EQ(*UniToBcs(0xE9), 0xE9);
  EXPECT_FALSE(UniToBcs(0x4E00).has_value());
  EXPECT_EQ(UniToUpper(u'a'), u'A');
  EXPECT_EQ(UniToUpper(0xE9), 0xC9);
  EXPECT_EQ(UniToUpper(0xF7), 0xF7);
  EXPECT_EQ(UniToUpper(0x3B1), 0x391);
  EXPECT_EQ(UniToUpper(0x101), 0x100);
}

}  // namespace
}  // namespace platform::vmm
