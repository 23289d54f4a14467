// Tests of machine processes: per-process tables, attach, programs started by name.
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace platform::process {
namespace {

std::vector<int>* g_order = nullptr;

// Each N makes a distinct type, so Recorder<1> and Recorder<2> are separate locals of one process,
// and the number pushed tells which of them was destroyed.
template <int N>
struct Recorder {
  ~Recorder() {
    if (g_order) g_order->push_back(N);
  }
  int value = 0;
};

TEST(Process, LocalTablesArePerProcessAndEndNewestFirst) {
  std::vector<int> order;
  g_order = &order;
  auto p = Create({"A.EXE", "A.EXE x", "/tmp", Identity{"alice", 2}});
  EXPECT_NE(p->id(), Current().id());
  {
    ScopedAttach attach(p);
    EXPECT_EQ(&Current(), p.get());
    EXPECT_EQ(Current().identity().user, "alice");
    Current().Local<Recorder<1>>().value = 5;
    Current().Local<Recorder<2>>();
  }
  EXPECT_EQ(Current().Local<Recorder<1>>().value, 0);  // the initial process has its own
  EXPECT_EQ(p->Local<Recorder<1>>().value, 5);
  EXPECT_EQ(Find(p->id()), p);
  p->Exit(7);
  // Recorder<1> was made first and so goes last. The initial process's own Recorder<1> is not in
  // the list, because ending p leaves it alone.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(p->exit_code(), 7u);
  EXPECT_TRUE(p->WaitEnded(0));
  EXPECT_EQ(Find(p->id()), nullptr);
  p->Exit(9);  // a second end changes nothing
  EXPECT_EQ(p->exit_code(), 7u);
  // The initial process's Recorder<1> can outlive this test; without the reset its destructor
  // would push into a vector that is gone.
  g_order = nullptr;
}

TEST(Process, RegisteredProgramsStartAsProcessesOfTheirOwn) {
  std::atomic<uint32_t> seen_id{0};
  std::string seen_line, seen_folder, seen_user;
  RegisterProgram("TOOL.EXE", [&](const std::string& line, const std::string& folder) -> uint32_t {
    seen_id = Current().id();
    seen_line = line;
    seen_folder = folder;
    seen_user = Current().identity().user;
    return 0x70669;
  });
  struct Case {
    std::string line;
    bool found;
  };
  // A bare name without extension and a quoted path with spaces and other casing both have to
  // reach TOOL.EXE.
  for (const Case& c : {Case{"tool /x", true}, Case{"\"C:\\Program Files\\Tool.exe\" /x", true},
                        Case{"other.exe", false}, Case{"", false}}) {
    SCOPED_TRACE(c.line);
    auto p = Start(c.line, "C:\\Work", Identity{"bob", 3});
    ASSERT_EQ(p != nullptr, c.found);
    if (!p) continue;
    // The program writes the seen_ strings without a lock, so they are read only after its process
    // has ended.
    ASSERT_TRUE(p->WaitEnded());
    EXPECT_EQ(p->exit_code(), 0x70669u);
    EXPECT_EQ(seen_id.load(), p->id());
    EXPECT_EQ(seen_line, c.line);
    EXPECT_EQ(seen_folder, "C:\\Work");
    EXPECT_EQ(seen_user, "bob");
  }
  JoinStarted();
  // Registered as TOOL.EXE, removed as tool and looked up as TOOL: case and extension make no
  // difference.
  UnregisterProgram("tool");
  EXPECT_FALSE(FindProgram("TOOL"));
}

TEST(Process, ChildrenInheritIdentityAndFolderUnlessGiven) {
  auto parent = Create({"P.EXE", "P.EXE", "C:\\Parent", Identity{"carol", 4}});
  ScopedAttach attach(parent);
  // What is not given comes from the current process, so the parent has to be attached before this
  // call.
  auto child = Create({"C.EXE", "C.EXE", "", std::nullopt});
  EXPECT_EQ(child->identity().user, "carol");
  EXPECT_EQ(child->identity().session, 4u);
  EXPECT_EQ(child->current_folder(), "C:\\Parent");
  auto listed = List();
  EXPECT_NE(std::find(listed.begin(), listed.end(), child), listed.end());
  EXPECT_EQ(listed.front(), Initial());
}

}  // namespace
}  // namespace platform::process
