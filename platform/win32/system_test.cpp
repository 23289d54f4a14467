// Tests of the Win32 stand-in's language support, folders, file calls, processes, modules and
// token.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "platform/nt/kernel.h"
#include "platform/process/process.h"
#include "platform/win32/system.h"

namespace platform::win32 {
namespace {

namespace fs = std::filesystem;
namespace nt = platform::nt;

// Exercises the Win32 functions against real host files, threads, programs and a kernel instance,
// checking results and, for many failures, the last-error code. Tests that need files start from
// TestDir, which wipes and recreates a folder named after the running test, so leftovers from an
// earlier run cannot matter. Much of the state is shared by the whole test program: machine
// locale, system folders, registered programs and modules, process token. Several tests therefore
// save it or reset it before they end. GetLastError is read straight after the call it belongs to,
// because a later call may overwrite it.
fs::path TestDir() {
  const char* base = std::getenv("QUILLON_TEST_TMP");
  fs::path dir = fs::path(base ? base : "/tmp") /
                 ("win32-system-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Each case goes to UTF-16 and back. The code page 932 text has four bytes but two wide
// characters, so a count taken from the bytes would be caught: the size needed is 3 with the
// terminator, not 5.
TEST(Nls, CodePageConversions) {
  struct Case {
    UINT cp;
    std::string text;
    std::u16string wide;
  } cases[] = {
      {1252, "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
      {437, "\x81" "ber", u"\u00FCber"},
      {932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
      {65001, "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
  };
  for (const Case& c : cases) {
    std::u16string wide;
    ASSERT_TRUE(ToUtf16(c.cp, c.text, &wide)) << c.cp;
    EXPECT_EQ(wide, c.wide) << c.cp;
    std::string back;
    ASSERT_TRUE(FromUtf16(c.cp, wide, &back));
    EXPECT_EQ(back, c.text) << c.cp;
    // The counted forms: the size needed, then the conversion with the terminator.
    int n = MultiByteToWideChar(c.cp, 0, c.text.c_str(), -1, nullptr, 0);
    EXPECT_EQ(n, static_cast<int>(c.wide.size() + 1));
    // Filled with x so that the comparison with the trailing NUL proves the call wrote the
    // terminator.
    std::u16string buf(n, u'x');
    EXPECT_EQ(MultiByteToWideChar(c.cp, 0, c.text.c_str(), -1, buf.data(), n), n);
    EXPECT_EQ(buf, c.wide + u'\0');
  }
  char16_t small[2];
  // Three characters cannot fit in two units, and the call reports 0 instead of a shortened
  // result.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The byte 0xFF never occurs in UTF-8. With the strict flag the whole conversion fails, while
  // without it the byte turns into U+FFFD. The count is then 2, with no terminator, because the
  // length was given explicitly.
  EXPECT_EQ(MultiByteToWideChar(65001, MB_ERR_INVALID_CHARS, "a\xFF", 2, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(65001, 0, "a\xFF", 2, small, 2), 2);
  EXPECT_EQ(small[1], u'\uFFFD');
  EXPECT_EQ(MultiByteToWideChar(12345, 0, "a", 1, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A character without a form in the code page becomes the default character.
  char out[8] = {};
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"a\u65E5b", 3, out, sizeof out, nullptr, &used), 3);
  EXPECT_EQ(std::string(out, 3), "a?b");
  EXPECT_TRUE(used);
  // The flag is still TRUE from the call before, so this also proves that a clean conversion
  // writes FALSE into it.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"ab", 2, out, sizeof out, "#", &used), 2);
  EXPECT_FALSE(used);
}

// User and system code pages are set to different values, so an answer taken from the wrong side
// shows up: GetACP must give 1252, not the user's 932.
TEST(Nls, LocaleFollowsTheMachine) {
  MachineLocale saved = GetMachineLocale();
  MachineLocale m;
  m.user_lcid = 0x0411;
  m.user_ansi_cp = 932;
  m.user_oem_cp = 932;
  m.system_ansi_cp = 1252;
  m.system_oem_cp = 850;
  SetMachineLocale(m);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0411);
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetOEMCP(), 850u);
  char text[8];
  // The count includes the terminator: three digits and a NUL make 4.
  EXPECT_EQ(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, text, sizeof text), 4);
  EXPECT_STREQ(text, "932");
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE, text, sizeof text), 4);
  EXPECT_STREQ(text, "850");
  // Two bytes cannot hold "850" and its NUL, so the result is 0.
  EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE, text, 2), 0);
  EXPECT_EQ(GetLocaleInfoA(0x0407, LOCALE_IDEFAULTCODEPAGE, text, sizeof text), 0);
  // CP_OEMCP follows the system's OEM code page.
  std::u16string wide;
  // Byte 0x81 is a whole character in code page 850 but only the first half of one in 932, which
  // tells the system's OEM page from the user's.
  ASSERT_TRUE(ToUtf16(CP_OEMCP, "\x81", &wide));
  EXPECT_EQ(wide, u"\u00FC");
  SetMachineLocale(saved);
}

TEST(SystemFiles, FoldersCopyMoveAttributesAndTemporaryNames) {
  fs::path dir = TestDir();
  char buf[512];
  // With no folders configured there is no Windows directory to report, and the length is 0.
  SetSystemFolders({});
  EXPECT_EQ(GetWindowsDirectoryA(buf, sizeof buf), 0u);
  SetSystemFolders({(dir / "WINDOWS").string(), (dir / "WINDOWS/SYSTEM32").string(), (dir / "TEMP").string()});
  std::string windows = (dir / "WINDOWS").string();
  // On success the length leaves out the terminator. When the buffer is too small, as with 4 bytes
  // below, the result is the size needed, terminator included.
  EXPECT_EQ(GetWindowsDirectoryA(buf, sizeof buf), windows.size());
  EXPECT_EQ(buf, windows);
  EXPECT_EQ(GetWindowsDirectoryA(buf, 4), windows.size() + 1);
  // The extra character here is the slash that the call appends to the folder, not the NUL.
  EXPECT_EQ(GetTempPathA(sizeof buf, buf), (dir / "TEMP").string().size() + 1);
  EXPECT_EQ(std::string(buf), (dir / "TEMP").string() + "/");

  std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string();
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // copy reads it.
  std::ofstream(a) << "alpha";
  // TRUE as the last argument forbids overwriting: the first copy creates b, and the same call
  // repeated must fail.
  EXPECT_TRUE(CopyFileA(a.c_str(), b.c_str(), TRUE));
  EXPECT_FALSE(CopyFileA(a.c_str(), b.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  std::string c = (dir / "c.txt").string();
  EXPECT_TRUE(MoveFileExA(b.c_str(), c.c_str(), 0));
  // The move took b away, so it is written again with other text. Reading "beta" from c later
  // proves that the replacing move really put the new content there.
  std::ofstream(b) << "beta";
  EXPECT_FALSE(MoveFileExA(b.c_str(), c.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExA(b.c_str(), c.c_str(), MOVEFILE_REPLACE_EXISTING));
  std::ifstream in(c);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "beta");

  // Read-only shows in the attributes and in listings; the other bits are not kept.
  EXPECT_TRUE(SetFileAttributesA(c.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesA(c.c_str()), FILE_ATTRIBUTE_READONLY);
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((dir / "c.*").string().c_str(), &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  FindClose(find);
  EXPECT_TRUE(SetFileAttributesA(c.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA(c.c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(SetFileAttributesA((dir / "none").string().c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The short form of an existing path is the path itself. A missing file has none and gives 0.
  EXPECT_EQ(GetShortPathNameA(a.c_str(), buf, sizeof buf), a.size());
  EXPECT_EQ(buf, a);
  EXPECT_EQ(GetShortPathNameA((dir / "none").string().c_str(), buf, sizeof buf), 0u);

  char t1[MAX_PATH], t2[MAX_PATH];
  // A unique number of 0 asks the call to choose one and create the file, so two calls in a row
  // must give different names. Only the first three letters of the prefix are used: QIESX becomes
  // QIE.
  UINT u1 = GetTempFileNameA(dir.string().c_str(), "QIESX", 0, t1);
  UINT u2 = GetTempFileNameA(dir.string().c_str(), "QIESX", 0, t2);
  EXPECT_NE(u1, 0u);
  EXPECT_NE(u2, 0u);
  EXPECT_NE(std::string(t1), std::string(t2));
  EXPECT_NE(GetFileAttributesA(t1), INVALID_FILE_ATTRIBUTES);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(t1).rfind(dir.string() + "\\QIE", 0), 0u);
  // A nonzero number is used as it stands and written in hexadecimal: AB and 0x1F give AB1F.TMP.
  EXPECT_EQ(GetTempFileNameA(dir.string().c_str(), "AB", 0x1F, t1), 0x1Fu);
  EXPECT_EQ(std::string(t1), dir.string() + "\\AB1F.TMP");
  SetSystemFolders({});
}

TEST(SystemFiles, DelayedMovesJoinTheSessionManagerValue) {
  std::string error;
  auto kernel = nt::Kernel::Start(nt::KernelConfig{}, &error);
  ASSERT_TRUE(kernel) << error;
  EXPECT_TRUE(MoveFileExA("C:\\TEMP\\QIES1\\setup.exe", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(MoveFileExA("C:\\old.txt", "C:\\new.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  auto pending = PendingFileRenameOperations();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], std::make_pair(std::string("\\??\\C:\\TEMP\\QIES1\\setup.exe"), std::string()));
  EXPECT_EQ(pending[1], std::make_pair(std::string("\\??\\C:\\old.txt"), std::string("\\??\\C:\\new.txt")));
  CloseAllHandles();
  kernel->Shutdown();
}

TEST(Processes, MachineProgramsKeepTheirWholeExitCode) {
  // The started program is a process of its own: it cannot use this process's handles, so it
  // opens the event by name.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "resume-go");
  std::string seen_line, seen_folder;
  // The program is found by its file name regardless of case: the command line below names
  // RESUME.EXE with a quoted folder and an argument. The routine writes to locals of this test by
  // reference, so they may be read only after the process has ended.
  RegisterProgram("resume.exe", [&](const std::string& line, const std::string& folder) -> DWORD {
    seen_line = line;
    seen_folder = folder;
    HANDLE own = OpenEventA(SYNCHRONIZE, FALSE, "resume-go");
    // Holds the process open until the test sets the event, so that the STILL_ACTIVE check below
    // does not depend on timing.
    WaitForSingleObject(own, INFINITE);
    CloseHandle(own);
    // Larger than 255 on purpose: a host exit status keeps only the low eight bits, which would
    // turn this into 0x69.
    return 0x70669;
  });
  PROCESS_INFORMATION pi{};
  STARTUPINFOA si{};
  si.cb = 68;
  ASSERT_TRUE(CreateProcessA(nullptr, "\"C:\\Program Files\\Setup\\RESUME.EXE\" /q", nullptr, nullptr,
                             FALSE, 0, nullptr, "C:\\Setup", &si, &pi));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  HANDLE both[2] = {pi.hProcess, go};
  // A timeout of 0 only polls. Neither the process nor the event is signalled yet, so the wait
  // must time out.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(go);
  // After this wait the routine has returned, so its exit code is final and the strings it
  // recorded can be read.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0x70669u);
  EXPECT_EQ(seen_line, "\"C:\\Program Files\\Setup\\RESUME.EXE\" /q");
  EXPECT_EQ(seen_folder, "C:\\Setup");
  CloseHandle(pi.hProcess);
  CloseHandle(go);
  // The registered routine refers to locals of this test and must not stay reachable after the
  // test returns.
  UnregisterProgram("RESUME");

  // A host program's exit status is its exit code.
  ASSERT_TRUE(CreateProcessA(nullptr, "/bin/sh -c \"exit 3\"", nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(pi.hProcess);
  // A program that cannot be found fails at creation, so no process starts and there is no handle
  // to wait on.
  EXPECT_FALSE(CreateProcessA(nullptr, "C:\\nowhere\\missing.exe", nullptr, nullptr, FALSE, 0,
                              nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A file in use (a loaded driver's image) is neither deleted, renamed, replaced nor written
// until it is let go; a copy keeps its source's write time.
TEST(SystemFiles, FilesInUseAndCopiesThatKeepTheirTime) {
  fs::path dir = TestDir();
  const std::string held = (dir / "driver.sys").string(), other = (dir / "other.sys").string();
  std::ofstream(held) << "loaded";
  std::ofstream(other) << "other";
  // Dated two days back so that a copy stamped with the current time could not pass for one that
  // kept its source's time.
  fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Held through a path with an extra "." in it but queried and released by the plain path, so the
  // two spellings must count as the same file.
  HoldFileInUse((dir / "." / "driver.sys").string());
  EXPECT_TRUE(FileInUse(held.c_str()));
  // Each call returns true if the operation went through. All five must fail with the same sharing
  // error, and the label tells which one did not.
  struct Attempt {
    const char* what;
    std::function<bool()> call;
  } attempts[] = {
      {"delete", [&] { return DeleteFileA(held.c_str()) != 0; }},
      {"rename", [&] { return MoveFileA(held.c_str(), (dir / "moved.sys").string().c_str()) != 0; }},
      {"replace", [&] { return MoveFileExA(other.c_str(), held.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; }},
      {"copy over", [&] { return CopyFileA(other.c_str(), held.c_str(), FALSE) != 0; }},
      {"write", [&] {
         HANDLE h = CreateFileA(held.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         CloseHandle(h);
         return true;
       }},
  };
  for (const Attempt& a : attempts) {
    EXPECT_FALSE(a.call()) << a.what;
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << a.what;
  }
  // Being in use blocks changes only; opening the file for reading still works.
  HANDLE reader = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  ReleaseFileInUse(held);
  EXPECT_FALSE(FileInUse(held.c_str()));
  // The same copy that was refused above succeeds once the file is released, and its time must
  // then be the old one.
  EXPECT_TRUE(CopyFileA(other.c_str(), held.c_str(), FALSE));
  EXPECT_EQ(fs::last_write_time(held), fs::last_write_time(other));
}

// A library of files: one module per file path, only while the file is there; its start
// routine runs once per file with the module's own handle.
TEST(Modules, LibrariesOfFilesLoadPerPath) {
  fs::path dir = TestDir();
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  std::ofstream(dir / "a" / "lib.dll") << "a";
  std::ofstream(dir / "b" / "lib.dll") << "b";
  // Static, so the start routine can reach it without capturing anything. It is cleared because a
  // repeated run in the same program would find the earlier entries.
  static std::vector<std::pair<HMODULE, std::string>> attached;
  attached.clear();
  RegisterFileModule("lib.dll", {{"Entry", reinterpret_cast<FARPROC>(&GetCurrentProcess)}},
                     [](HMODULE m, const std::string& path) { attached.emplace_back(m, path); });
  const std::string a = (dir / "a").string() + "\\lib.dll", b = (dir / "b").string() + "\\lib.dll";
  HMODULE ma = LoadLibraryA(a.c_str()), mb = LoadLibraryA(b.c_str());
  ASSERT_NE(ma, nullptr);
  ASSERT_NE(mb, nullptr);
  EXPECT_NE(ma, mb);
  // A second load of the same path returns the existing handle and does not run the start routine
  // again, so the list below stays at two entries.
  EXPECT_EQ(LoadLibraryA(a.c_str()), ma);
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0], std::make_pair(ma, a));
  char path[512];
  EXPECT_EQ(GetModuleFileNameA(mb, path, sizeof path), b.size());
  EXPECT_EQ(std::string(path), b);
  EXPECT_NE(GetProcAddress(mb, "Entry"), nullptr);
  // The library's name is registered, but there is no such file in folder c, so the load fails.
  EXPECT_EQ(LoadLibraryA((dir / "c").string().append("\\lib.dll").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The first module was loaded twice and needs two frees, the second needs one.
  for (HMODULE m : {ma, ma, mb}) EXPECT_TRUE(FreeLibrary(m));
  UnregisterModule("lib.dll");
}

// Each machine process has the library of its own: its start routine runs at the process's first
// load and its end routine at the process's last free, on the process's thread; a free that
// leaves loads in the process runs nothing.
TEST(Modules, StartAndEndRoutinesRunPerProcess) {
  fs::path dir = TestDir();
  fs::create_directories(dir);
  std::ofstream(dir / "per.dll") << "per";
  static std::vector<std::string> events;
  events.clear();
  // Builds a routine that logs its label and the program name of the process current on the
  // calling thread, which shows in whose context it ran.
  auto record = [](const char* what) {
    return [what](HMODULE, const std::string&) {
      events.push_back(std::string(what) + " " + platform::process::Current().program());
    };
  };
  RegisterFileModule("per.dll", {}, record("attach"), record("detach"));
  const std::string path = (dir / "per.dll").string();
  // Runs the body on a new thread attached to a newly created process and joins it before
  // returning. Nested calls therefore run strictly one after the other, which fixes the order of
  // the events and lets them be logged without a lock.
  auto in_process = [&](const std::string& name, const std::function<void()>& body) {
    std::thread t([&] {
      platform::process::ScopedAttach attach(platform::process::Create({name, name, "", {}}));
      body();
    });
    t.join();
  };
  HMODULE first = nullptr;
  // Process one loads twice and attaches once. Process two then loads and frees once, adding an
  // attach and a detach, which makes three events. One's first free leaves a load and logs
  // nothing; its second logs the fourth event. Both processes see the same handle.
  in_process("one", [&] {
    first = LoadLibraryA(path.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(LoadLibraryA(path.c_str()), first);
    in_process("two", [&] {
      EXPECT_EQ(LoadLibraryA(path.c_str()), first);
      EXPECT_TRUE(FreeLibrary(first));
    });
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(events.size(), 3u);  // "one" still holds a load
    EXPECT_TRUE(FreeLibrary(first));
  });
  EXPECT_EQ(events, (std::vector<std::string>{"attach one", "attach two", "detach two", "detach one"}));
  EXPECT_FALSE(FreeLibrary(first));  // every load is gone
  UnregisterModule("per.dll");
}

TEST(Processes, AMachineProcessSeesItsOwnEnvironment) {
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied because the setenv calls below may invalidate the pointer. Afterwards the pointer only
  // tells whether the variable was set at all.
  const std::string saved_tmpdir = tmpdir ? tmpdir : "";
  ::setenv("QUILLON_TEST_VARIABLE", "machine", 1);
  ::setenv("TMPDIR", "/machine-temp", 1);
  // With no temporary folder configured, GetTempPathA takes TMPDIR from the environment of the
  // calling process.
  SetSystemFolders({});
  char buf[64];
  std::thread process([&] {
    platform::process::ScopedAttach attach(platform::process::Create({"client", "client", "/client", {}}));
    // The name ends at the first equals sign, so the value of the first entry is "client=1", eight
    // characters long.
    SetProcessEnvironment({"QUILLON_TEST_VARIABLE=client=1", "TMPDIR=/client-temp", "EMPTY="});
    EXPECT_EQ(GetEnvironmentVariableA("QUILLON_TEST_VARIABLE", buf, sizeof buf), 8u);
    EXPECT_STREQ(buf, "client=1");
    EXPECT_EQ(GetEnvironmentVariableA("QUILLON_TEST", buf, sizeof buf), 0u) << "a prefix is not a name";
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    // An empty value has length 0, the same result as for a missing variable.
    EXPECT_EQ(GetEnvironmentVariableA("EMPTY", buf, sizeof buf), 0u);
    EXPECT_EQ(GetEnvironmentVariableA("HOME", buf, sizeof buf), 0u) << "the machine's own is not the client's";
    EXPECT_EQ(GetTempPathA(sizeof buf, buf), 13u);
    EXPECT_STREQ(buf, "/client-temp/");
  });
  // The thread writes to the shared buffer, so it must finish before the buffer is used again
  // here.
  process.join();
  // Back outside the client process the host's variables apply again, so setting the client's
  // environment did not change them.
  EXPECT_EQ(GetEnvironmentVariableA("QUILLON_TEST_VARIABLE", buf, sizeof buf), 7u);
  EXPECT_STREQ(buf, "machine");
  EXPECT_EQ(GetTempPathA(sizeof buf, buf), 14u);
  EXPECT_STREQ(buf, "/machine-temp/");
  ::unsetenv("QUILLON_TEST_VARIABLE");
  // A variable that was not set before is removed, not left as an empty string.
  if (tmpdir) ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(Modules, SystemModulesExportTheWideFunctionsByName) {
  // System modules are found by name: no such file is created here, and the extension may be left
  // out, as with shell32 below.
  HMODULE k = LoadLibraryA("C:\\WINDOWS\\SYSTEM32\\kernel32.dll");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(GetProcAddress(k, "CreateFileW"), reinterpret_cast<FARPROC>(&CreateFileW));
  EXPECT_EQ(GetProcAddress(k, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(GetProcAddress(LoadLibraryA("shell32"), "SHGetPathFromIDListW"), nullptr);
  EXPECT_EQ(LoadLibraryA("MSI.DLL"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(k));

  // A wide name reaches the host file in UTF-8.
  fs::path dir = TestDir();
  // The test's literal is split before "e.txt" because e is a hexadecimal digit and would
  // otherwise be read as part of the escape.
  std::u16string name;
  ASSERT_TRUE(ToUtf16(CP_UTF8, (dir / "gr\xC3\xBC\xC3\x9F" "e.txt").string(), &name));
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(dir / "gr\xC3\xBC\xC3\x9F" "e.txt"));
  WIN32_FIND_DATAW data;
  std::u16string pattern;
  ToUtf16(CP_UTF8, (dir / "*.txt").string(), &pattern);
  // The folder holds just this one file, so the first match must be it, with its UTF-8 host name
  // turned back into UTF-16.
  h = FindFirstFileW(pattern.c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(data.cFileName), u"gr\u00FC\u00DFe.txt");
  FindClose(h);
}

TEST(Token, ShutdownPrivilegeIsEnabledOnlyWhenHeld) {
  HANDLE token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &tp.Privileges[0].Luid));
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  // The adjusting call returns TRUE even when a privilege is not held, so only the last error
  // tells whether it was really enabled.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(EnabledPrivileges().count("SeShutdownPrivilege"), 1u);

  ProcessToken user;
  user.administrator = false;
  user.privileges.clear();
  // The token handle opened earlier is used again after this change, and must act on the new
  // token, which holds no privileges.
  SetProcessToken(user);
  EXPECT_FALSE(IsUserAnAdmin());
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_TRUE(EnabledPrivileges().empty());
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &tp.Privileges[0].Luid));
  CloseHandle(token);
  SetProcessToken(ProcessToken{});
}

TEST(Shell, SpecialFoldersAndCommandLine) {
  ITEMIDLIST* list = nullptr;
  // Until a path is set for the folder the call fails with E_FAIL. The cast is needed because the
  // literal is unsigned while the result is signed.
  EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_STARTUP, &list), static_cast<int32_t>(0x80004005));
  SetSpecialFolder(CSIDL_STARTUP, "/machine/Start Menu/Programs/Startup");
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_STARTUP, &list), 0);
  WCHAR path[MAX_PATH];
  ASSERT_TRUE(SHGetPathFromIDListW(list, path));
  EXPECT_EQ(std::u16string(path), u"/machine/Start Menu/Programs/Startup");
  // The list belongs to the caller and is freed with ILFree.
  ILFree(list);

  char* argv[] = {const_cast<char*>("/x/setup.exe"), const_cast<char*>("/qb"),
                  const_cast<char*>("TARGETDIR=C:\\Program Files\\X")};
  // Only the argument with a space is quoted, and the quotes go around the whole argument, name
  // included, not just the value.
  SetCommandLineA(CommandLineFromArguments(3, argv));
  EXPECT_STREQ(GetCommandLineA(), "/x/setup.exe /qb \"TARGETDIR=C:\\Program Files\\X\"");
  EXPECT_EQ(std::u16string(GetCommandLineW()), u"/x/setup.exe /qb \"TARGETDIR=C:\\Program Files\\X\"");
}

}  // namespace
}  // namespace platform::win32
