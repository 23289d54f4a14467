// The main of every test executable: GoogleTest with a watchdog. A test that runs past its time
// limit (QUILLON_TEST_TIMEOUT seconds, 300 by default), or an executable that reaches its
// deadline (QUILLON_TEST_DEADLINE seconds after its start, none by default; CTest's own
// time-out would kill it without a word), names the running test on standard error, prints the
// stack of every thread and ends the process with a failure. A hang then says where it hangs.
//
// The stacks are gathered inside the process: each thread is sent a signal whose handler
// records its return addresses, and the watchdog resolves them with addr2line when it is there.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxFrames = 64;

// The running test, written by the listener and read by the watchdog.
std::mutex g_mutex;
std::string g_running;
Clock::time_point g_started;

// One thread's stack, filled by the signal handler of the thread named by g_target.
std::atomic<pid_t> g_target{0};
std::atomic<bool> g_captured{false};
void* g_frames[kMaxFrames];
int g_frame_count = 0;

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

uint64_t Seconds(const char* variable, uint64_t fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  return end != text ? v : fallback;
}

void CaptureHandler(int) {
  if (g_target.load() != ThreadId()) return;
  g_frame_count = ::backtrace(g_frames, kMaxFrames);
  g_captured.store(true);
}

// "function at file:line" for each address of one module, through addr2line (one run per
// module); empty strings when it cannot be run.
std::vector<std::string> Resolve(const std::string& module, const std::vector<uintptr_t>& offsets) {
  std::vector<std::string> out(offsets.size());
  std::string command = "addr2line -C -f -e '" + module + "'";
  for (uintptr_t o : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " 0x%zx", static_cast<size_t>(o));
    command += buf;
  }
  command += " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char line[1024];
  for (size_t i = 0; i < out.size(); ++i) {
    if (!std::fgets(line, sizeof line, p)) break;
    std::string function(line, std::strcspn(line, "\n"));
    if (!std::fgets(line, sizeof line, p)) break;
    std::string where(line, std::strcspn(line, "\n"));
    out[i] = function + " at " + where;
  }
  ::pclose(p);
  return out;
}

void PrintStacks() {
  struct sigaction action {};
  action.sa_handler = CaptureHandler;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  const int signal_number = SIGRTMIN + 3;
  ::sigaction(signal_number, &action, nullptr);
  const pid_t self = ThreadId();
  std::vector<pid_t> threads;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    pid_t tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (tid != 0 && tid != self) threads.push_back(tid);
  }
  for (pid_t tid : threads) {
    g_captured.store(false);
    g_target.store(tid);
    if (::syscall(SYS_tgkill, ::getpid(), tid, signal_number) != 0) continue;
    for (int i = 0; i < 200 && !g_captured.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_target.store(0);
    if (!g_captured.load()) {
      std::fprintf(stderr, "\n--- thread %d: no stack (it did not answer)\n", tid);
      continue;
    }
    // The first two frames are the handler and the signal return trampoline.
    const int skip = g_frame_count > 2 ? 2 : 0;
    std::vector<void*> frames(g_frames + skip, g_frames + g_frame_count);
    // Group the addresses by module so that each module is resolved in one run.
    std::map<std::string, std::vector<size_t>> by_module;
    std::vector<uintptr_t> offsets(frames.size());
    std::vector<std::string> modules(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      Dl_info info{};
      // A return address points past its call: step back into the call for the line.
      auto address = reinterpret_cast<uintptr_t>(frames[i]) - 1;
      if (::dladdr(reinterpret_cast<void*>(address), &info) && info.dli_fname) {
        modules[i] = info.dli_fname;
        offsets[i] = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
        by_module[modules[i]].push_back(i);
      }
    }
    std::vector<std::string> names(frames.size());
    Dl_info executable{};
    ::dladdr(reinterpret_cast<void*>(&Seconds), &executable);
    for (const auto& [module, indices] : by_module) {
      std::vector<uintptr_t> wanted;
      for (size_t i : indices) wanted.push_back(offsets[i]);
      // The executable may have been started by a relative name from another folder.
      std::string path = module;
      if (executable.dli_fname && module == executable.dli_fname)
        path = "/proc/" + std::to_string(::getpid()) + "/exe";
      std::vector<std::string> resolved = Resolve(path, wanted);
      for (size_t k = 0; k < indices.size(); ++k) names[indices[k]] = resolved[k];
    }
    std::fprintf(stderr, "\n--- thread %d\n", tid);
    for (size_t i = 0; i < frames.size(); ++i) {
      std::fprintf(stderr, "  #%-2zu %p %s (%s+0x%zx)\n", i, frames[i], names[i].c_str(),
                   modules[i].c_str(), static_cast<size_t>(offsets[i]));
    }
  }
  std::fflush(stderr);
}

[[noreturn]] void Expire(const std::string& test, const char* why, uint64_t seconds) {
  std::fprintf(stderr, "\n*** watchdog: %s %s (%llu s); stacks of every thread follow\n",
               test.empty() ? "the executable (between tests)" : test.c_str(), why,
               static_cast<unsigned long long>(seconds));
  std::fflush(stderr);
  PrintStacks();
  std::fprintf(stderr, "*** watchdog: ended the hung test %s\n", test.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

void Watch(uint64_t per_test, uint64_t deadline) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::string test;
    Clock::time_point began;
    {
      std::lock_guard lock(g_mutex);
      test = g_running;
      began = g_started;
    }
    const Clock::time_point now = Clock::now();
    if (deadline != 0 && now - start >= std::chrono::seconds(deadline))
      Expire(test, "reached the executable's deadline", deadline);
    if (per_test != 0 && !test.empty() && now - began >= std::chrono::seconds(per_test))
      Expire(test, "ran past its time limit", per_test);
  }
}

class RunningTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(g_mutex);
    g_running = std::string(info.test_suite_name()) + "." + info.name();
    g_started = Clock::now();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(g_mutex);
    g_running.clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RunningTest);
  // backtrace() loads its unwinder on first use; do that now rather than in a signal handler.
  void* warm[2];
  ::backtrace(warm, 2);
  const uint64_t per_test = Seconds("QUILLON_TEST_TIMEOUT", 300);
  const uint64_t deadline = Seconds("QUILLON_TEST_DEADLINE", 0);
  if (per_test != 0 || deadline != 0) std::thread(Watch, per_test, deadline).detach();
  return RUN_ALL_TESTS();
}
