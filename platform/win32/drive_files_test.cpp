// Tests of the Win32 calls on drive paths, over vynnifs and an in-memory formatter.
#include "platform/win32/drive_files.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "host/nt5/nt5_test_support.h"
#include "platform/win32/win32.h"

namespace platform::win32 {
namespace {

using host::nt5::testing::Nt5Test;

// The two helpers below turn a file's content and a directory listing into plain values, so a test
// can compare a whole result in one expectation. The fmt_ member the tests fill and inspect comes
// from the base fixture.
class DriveFilesTest : public Nt5Test {
 protected:
  void TearDown() override {
    // A failed ASSERT leaves the test body before its CloseHandle, so handles can still be open
    // here. They are closed before the base fixture is torn down.
    CloseAllHandles();
    Nt5Test::TearDown();
  }
  // Reads through CreateFileA and ReadFile until a read returns nothing. A failed open comes back
  // as text such as "<error 2>", so a comparison with the expected content fails and shows the
  // code.
  std::string ReadAll(const char* name) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    std::string out;
    // The buffer is small on purpose: longer files need many reads, which checks that the file
    // position carries over. 10000 bytes take 1428 full reads, one of 4 bytes, and a last one of 0
    // that ends the loop.
    char buffer[7];
    DWORD n;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n) out.append(buffer, n);
    CloseHandle(h);
    return out;
  }
  // Lists a pattern as "name:size" for files and "name/" for directories. A set makes the result
  // independent of the order in which entries arrive, but it would also hide an entry returned
  // twice.
  std::set<std::string> Dir(const char* pattern, DWORD* error = nullptr) {
    std::set<std::string> names;
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(pattern, &d);
    // A pattern with no match fails here with no find handle to close, so the caller gets an empty
    // set and the reason in `error`.
    if (h == INVALID_HANDLE_VALUE) {
      if (error) *error = GetLastError();
      return names;
    }
    do {
      std::string n = d.cFileName;
      if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) n += "/";
      else n += ":" + std::to_string(d.nFileSizeLow);
      names.insert(n);
    } while (FindNextFileA(h, &d));
    // FindNextFileA returns FALSE both at the end and on a failure, and only the last error tells
    // them apart. It is read before FindClose, which could change it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    if (error) *error = ERROR_SUCCESS;
    return names;
  }
};

TEST_F(DriveFilesTest, CreateDispositions) {
  fmt_.AddFile(u"old", "old data");
  fmt_.AddDir(u"d");
  struct Case {
    const char* name;
    DWORD disposition;
    DWORD access;
    // Checked for successful opens too: OPEN_ALWAYS and CREATE_ALWAYS succeed with
    // ERROR_ALREADY_EXISTS when the file was there and with ERROR_SUCCESS when they made it.
    DWORD error;         // GetLastError after the call
    bool opened;
    const char* content;  // after writing "new" through the handle (null: nothing written)
  } cases[] = {
      {"X:\\old", CREATE_NEW, GENERIC_WRITE, ERROR_FILE_EXISTS, false, "old data"},
      {"X:\\fresh1", CREATE_NEW, GENERIC_WRITE, ERROR_SUCCESS, true, "new"},
      {"X:\\old", OPEN_EXISTING, GENERIC_READ | GENERIC_WRITE, ERROR_SUCCESS, true, "new data"},
      {"X:\\none", OPEN_EXISTING, GENERIC_READ, ERROR_FILE_NOT_FOUND, false, nullptr},
      {"X:\\nodir\\f", CREATE_NEW, GENERIC_WRITE, ERROR_PATH_NOT_FOUND, false, nullptr},
      {"X:\\old", OPEN_ALWAYS, GENERIC_WRITE, ERROR_ALREADY_EXISTS, true, "new data"},
      {"X:\\fresh2", OPEN_ALWAYS, GENERIC_WRITE, ERROR_SUCCESS, true, "new"},
      {"X:\\old", CREATE_ALWAYS, GENERIC_WRITE, ERROR_ALREADY_EXISTS, true, "new"},
      {"X:\\fresh3", CREATE_ALWAYS, GENERIC_WRITE, ERROR_SUCCESS, true, "new"},
      {"X:\\old", TRUNCATE_EXISTING, GENERIC_WRITE, ERROR_SUCCESS, true, "new"},
      {"X:\\none", TRUNCATE_EXISTING, GENERIC_WRITE, ERROR_FILE_NOT_FOUND, false, nullptr},
      {"X:\\old", TRUNCATE_EXISTING, GENERIC_READ, ERROR_INVALID_PARAMETER, false, nullptr},
      {"X:\\d", OPEN_EXISTING, GENERIC_READ, ERROR_ACCESS_DENIED, false, nullptr},
      {"X:\\", OPEN_EXISTING, GENERIC_READ, ERROR_ACCESS_DENIED, false, nullptr},
      {"X:\\old", 99, GENERIC_READ, ERROR_INVALID_PARAMETER, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " disposition " + std::to_string(c.disposition));
    // Earlier rows overwrite or truncate this file, so it is put back before each row. The rows
    // that create a file each use a fresh name instead.
    fmt_.AddFile(u"old", "old data");
    HANDLE h = CreateFileA(c.name, c.access, 0, nullptr, c.disposition, 0, nullptr);
    // Read straight after the open, before another call can replace the value.
    EXPECT_EQ(GetLastError(), c.error);
    ASSERT_EQ(h != INVALID_HANDLE_VALUE, c.opened);
    // Rows that expect no handle end here, so the write and the content comparison run only for
    // opened files.
    if (!c.opened) continue;
    DWORD n = 0;
    // The three bytes go to offset 0, which shows whether the open truncated: "old data" becomes
    // "new data" when the content was kept and "new" when it was cleared.
    EXPECT_TRUE(WriteFile(h, "new", 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(CloseHandle(h));
    // Skips the three characters "X:\" to get the name as the formatter knows it. Widening char by
    // char is enough because the names in the table are ASCII.
    std::u16string name(c.name + 3, c.name + std::strlen(c.name));
    EXPECT_EQ(fmt_.Content(name), c.content);
  }
}

TEST_F(DriveFilesTest, ReadsWritesSeeksAndSizes) {
  // Opened with a forward slash and read back below with a backslash, so both separators must lead
  // to the same file.
  HANDLE h = CreateFileA("X:/f.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string data(10000, '\0');
  // Since 7 is odd, the bytes run through 256 different values before repeating, so data shifted
  // by anything but a multiple of 256 fails the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  DWORD n;
  ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  EXPECT_EQ(GetFileSize(h, nullptr), 10000u);
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 9996u);
  char tail[10];
  // Only 4 bytes remain after offset 9996, so the 10-byte read succeeds short with n = 4 and
  // leaves the position at the end, 10000.
  ASSERT_TRUE(ReadFile(h, tail, sizeof tail, &n, nullptr));
  EXPECT_EQ(std::string(tail, n), data.substr(9996));
  // At the end a read succeeds with nothing.
  ASSERT_TRUE(ReadFile(h, tail, sizeof tail, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  ASSERT_TRUE(WriteFile(h, "AB", 2, &n, nullptr));
  // The seek to 2 and the two-byte write leave the position at 4, so one further is 5.
  EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_CURRENT), 5u);
  // 5 - 6 would be -1. A position before the start of the file is refused.
  EXPECT_EQ(SetFilePointer(h, -6, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The method must be FILE_BEGIN, FILE_CURRENT or FILE_END; 7 is none of them.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_TRUE(FlushFileBuffers(h));
  // This handle was opened with share mode 0, so it must be closed before ReadAll can open the
  // file again.
  EXPECT_TRUE(CloseHandle(h));
  data[2] = 'A';
  data[3] = 'B';
  EXPECT_EQ(ReadAll("X:\\f.bin"), data);
  // Looks at the formatter's own copy, so the bytes are known to have reached the volume and not
  // just to read back through the Win32 calls.
  EXPECT_EQ(fmt_.Content(u"f.bin"), data);
  // A handle open for reading only is refused a write.
  h = CreateFileA("X:\\f.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Share modes hold between handles.
  HANDLE w = CreateFileA("X:\\f.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The open handle shares reading only, so a second open that asks for write access conflicts
  // with it.
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
}

TEST_F(DriveFilesTest, FindsFilesAndDirectories) {
  fmt_.AddFile(u"a.txt", "12345");
  fmt_.AddFile(u"b.txt", "1");
  fmt_.AddFile(u"c.doc", "");
  fmt_.AddDir(u"sub");
  fmt_.AddFile(u"sub\\inner", "xy");
  // The two letters come from i % 26 and i / 26, so the 300 names are distinct: i = 0 gives
  // "manyaa", i = 27 "manybb" and i = 299 "manynl".
  for (int i = 0; i < 300; ++i) fmt_.AddFile(u"sub\\many" + std::u16string(1, u'a' + i % 26) +
                                                 std::u16string(1, u'a' + i / 26), "");
  EXPECT_EQ(Dir("X:\\*.txt"), (std::set<std::string>{"a.txt:5", "b.txt:1"}));
  EXPECT_EQ(Dir("X:\\*"), (std::set<std::string>{"a.txt:5", "b.txt:1", "c.doc:0", "sub/"}));
  // Matching ignores case, while the returned name keeps the case it was stored with.
  EXPECT_EQ(Dir("X:\\C.DOC"), (std::set<std::string>{"c.doc:0"}));
  std::set<std::string> sub = Dir("X:\\sub\\*");
  EXPECT_TRUE(sub.count("inner:2"));
  // The listing may or may not hold "." and "..", so they are taken out of the count. What remains
  // is the 300 generated files and "inner".
  EXPECT_EQ(sub.size() - sub.count("./") - sub.count("../"), 301u);  // across several batches
  struct Miss {
    const char* pattern;
    // A directory that exists but has no match gives ERROR_FILE_NOT_FOUND. A parent that is
    // missing, or is a file as in "X:\a.txt\*", gives ERROR_PATH_NOT_FOUND. A pattern ending in a
    // separator has no last component to match and counts as the first kind.
    DWORD error;
  } misses[] = {
      {"X:\\*.none", ERROR_FILE_NOT_FOUND},
      {"X:\\nodir\\*", ERROR_PATH_NOT_FOUND},
      {"X:\\a.txt\\*", ERROR_PATH_NOT_FOUND},
      {"X:\\sub\\", ERROR_FILE_NOT_FOUND},
  };
  for (const Miss& m : misses) {
    DWORD error = 0;
    EXPECT_TRUE(Dir(m.pattern, &error).empty()) << m.pattern;
    EXPECT_EQ(error, m.error) << m.pattern;
  }
  // Dir has closed the finds it opened, so this made-up value names no open find.
  EXPECT_FALSE(FindClose(reinterpret_cast<HANDLE>(uintptr_t{0x45})));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DriveFilesTest, DirectoriesMovesAndDeletes) {
  fmt_.AddFile(u"f", "data");
  fmt_.AddFile(u"g", "other");
  // The steps share one volume and depend on their order. "move into dir" turns f into d\f2, which
  // makes the next move hit a taken name, the one after it miss its source, and "rd not empty"
  // fail. Adding or moving a step changes what the later ones find.
  struct Step {
    const char* what;
    // Lambdas without captures convert to this pointer type, so calls with one name and with two
    // fit the same table; the former ignore `b`, which is null.
    BOOL (*call)(const char*, const char*);
    const char* a;
    const char* b;
    DWORD error;  // ERROR_SUCCESS when the call succeeds
  } steps[] = {
      {"md", [](const char* a, const char*) { return CreateDirectoryA(a, nullptr); }, "X:\\d", nullptr, ERROR_SUCCESS},
      {"md again", [](const char* a, const char*) { return CreateDirectoryA(a, nullptr); }, "X:\\d", nullptr, ERROR_ALREADY_EXISTS},
      {"md over file", [](const char* a, const char*) { return CreateDirectoryA(a, nullptr); }, "X:\\f", nullptr, ERROR_ALREADY_EXISTS},
      {"md nested", [](const char* a, const char*) { return CreateDirectoryA(a, nullptr); }, "X:\\d\\e\\", nullptr, ERROR_SUCCESS},
      {"md no parent", [](const char* a, const char*) { return CreateDirectoryA(a, nullptr); }, "X:\\q\\r", nullptr, ERROR_PATH_NOT_FOUND},
      {"move into dir", [](const char* a, const char* b) { return MoveFileA(a, b); }, "X:\\f", "X:\\d\\f2", ERROR_SUCCESS},
      {"move onto taken", [](const char* a, const char* b) { return MoveFileA(a, b); }, "X:\\g", "X:\\d\\f2", ERROR_ALREADY_EXISTS},
      {"move missing", [](const char* a, const char* b) { return MoveFileA(a, b); }, "X:\\f", "X:\\h", ERROR_FILE_NOT_FOUND},
      {"move across drives", [](const char* a, const char* b) { return MoveFileA(a, b); }, "X:\\g", "Y:\\g", ERROR_NOT_SAME_DEVICE},
      {"rd not empty", [](const char* a, const char*) { return RemoveDirectoryA(a); }, "X:\\d", nullptr, ERROR_DIR_NOT_EMPTY},
      {"rd a file", [](const char* a, const char*) { return RemoveDirectoryA(a); }, "X:\\g", nullptr, ERROR_DIRECTORY},
      {"del a dir", [](const char* a, const char*) { return DeleteFileA(a); }, "X:\\d\\e", nullptr, ERROR_ACCESS_DENIED},
      {"rd", [](const char* a, const char*) { return RemoveDirectoryA(a); }, "X:\\d\\e", nullptr, ERROR_SUCCESS},
      {"del", [](const char* a, const char*) { return DeleteFileA(a); }, "X:\\d\\f2", nullptr, ERROR_SUCCESS},
      {"del missing", [](const char* a, const char*) { return DeleteFileA(a); }, "X:\\d\\f2", nullptr, ERROR_FILE_NOT_FOUND},
      {"rename dir", [](const char* a, const char* b) { return MoveFileA(a, b); }, "X:\\d", "X:\\d2", ERROR_SUCCESS},
      {"rd renamed", [](const char* a, const char*) { return RemoveDirectoryA(a); }, "X:\\d2", nullptr, ERROR_SUCCESS},
      {"rd root", [](const char* a, const char*) { return RemoveDirectoryA(a); }, "X:\\", nullptr, ERROR_ACCESS_DENIED},
  };
  for (const Step& s : steps) {
    // A marker that no step expects, so a call that fails without setting the last error does not
    // pass on a value left by an earlier step.
    SetLastError(0xDEAD);
    BOOL ok = s.call(s.a, s.b);
    EXPECT_EQ(ok, s.error == ERROR_SUCCESS ? TRUE : FALSE) << s.what;
    if (!ok) {
      EXPECT_EQ(GetLastError(), s.error) << s.what;
    }
  }
  EXPECT_FALSE(fmt_.Has(u"d"));
  EXPECT_FALSE(fmt_.Has(u"d2"));
  // g was the source of two refused moves and the target of a refused RemoveDirectoryA, and must
  // have come through with its content.
  EXPECT_EQ(fmt_.Content(u"g"), "other");
  EXPECT_FALSE(fmt_.Has(u"f"));
  // Only the directory bit is tested, as a file may carry other attributes.
  // INVALID_FILE_ATTRIBUTES has that bit set too, so a failed call would not pass here.
  EXPECT_EQ(GetFileAttributesA("X:\\g") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(GetFileAttributesA("X:\\"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA("X:\\none"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(DriveFilesTest, VolumeInformationAndEject) {
  char label[32], fs[16];
  DWORD serial = 0, max_component = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationA("X:\\", label, sizeof label, &serial, &max_component, &flags,
                                    fs, sizeof fs));
  EXPECT_STREQ(label, "QUILLON");
  EXPECT_EQ(serial, 0x1234ABCDu);
  EXPECT_GT(max_component, 0u);
  EXPECT_NE(std::string(fs), "");
  // "QUILLON" needs 8 bytes with its terminator. A label that does not fit fails the call, and the
  // outputs the caller does not want may be null.
  char tiny[4];
  EXPECT_FALSE(GetVolumeInformationA("X:\\", tiny, sizeof tiny, nullptr, nullptr, nullptr,
                                     nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(GetVolumeInformationA("Q:\\", label, sizeof label, nullptr, nullptr, nullptr,
                                     nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // The name without a trailing backslash opens the volume itself; "X:\" would be its root
  // directory, which CreateFileA refuses in the disposition table above.
  HANDLE v = CreateFileA("\\\\.\\X:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  DWORD n;
  EXPECT_TRUE(DeviceIoControl(v, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(v);
  // The eject reaches the formatter as an unmount (queued to the drive's worker).
  for (int i = 0; i < 2000 && fmt_.calls["Unmount"] == 0; ++i) std::this_thread::yield();
  EXPECT_GE(fmt_.calls["Unmount"], 1);
}

// Drive names as the Win32 calls take them: a name after "X:" without a backslash is in the
// drive's current directory (its root), "." and ".." resolve, separators become one backslash;
// a full name of MAX_PATH characters or more is too long. A relative host name in the current
// folder lists with a pattern.
TEST(DriveNames, FullPathsOfDriveNames) {
  // Full names are worked out from the text alone, so these cases run without the fixture and its
  // volume. The drive letter becomes upper case, ".." at the root stays at the root, and wildcards
  // pass through unchanged.
  struct Case {
    const char* name;
    const char* full;
  } cases[] = {
      {"X:", "X:\\"},
      {"x:\\", "X:\\"},
      {"X:README.md", "X:\\README.md"},
      {"X:d/e", "X:\\d\\e"},
      {"X:\\d\\..\\x.bin", "X:\\x.bin"},
      {"X:\\..\\..\\x", "X:\\x"},
      {"X:\\a\\.\\b\\\\c\\", "X:\\a\\b\\c\\"},
      {"X:*.md", "X:\\*.md"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(drive::IsDrivePath(c.name)) << c.name;
    EXPECT_EQ(drive::FullPath(c.name), c.full) << c.name;
  }
  EXPECT_FALSE(drive::IsDrivePath("README.md"));
  // The character before the colon has to be a letter.
  EXPECT_FALSE(drive::IsDrivePath("1:x"));
}

TEST_F(DriveFilesTest, RelativeAndTooLongDriveNames) {
  fmt_.AddFile(u"a.txt", "abc");
  EXPECT_EQ(ReadAll("X:a.txt"), "abc");
  // "nodir" does not exist, yet the open succeeds, because ".." is resolved in the name before the
  // file system sees it.
  EXPECT_EQ(ReadAll("X:\\nodir\\..\\a.txt"), "abc");
  // 3 characters of "X:\" and 257 of 'n' make 260, the shortest length that is refused, since
  // MAX_PATH has to leave room for the terminator.
  const std::string too_long = "X:\\" + std::string(MAX_PATH - 3, 'n');  // MAX_PATH characters
  EXPECT_EQ(ReadAll(too_long.c_str()), "<error " + std::to_string(ERROR_FILENAME_EXCED_RANGE) + ">");
  EXPECT_FALSE(CreateDirectoryA(too_long.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(GetFileAttributesA(too_long.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // The starting values fail the comparison below (1 > 0), so a call that reports success without
  // filling them in is noticed.
  uint64_t free_bytes = 1, total = 0;
  EXPECT_TRUE(GetDiskFreeSpaceExA("X:\\", &free_bytes, &total, nullptr));
  EXPECT_LE(free_bytes, total);
}

// Host folders list through the same calls: wildcards on the last component, sizes, "." and
// "..", and the misses a drive listing has.
TEST_F(DriveFilesTest, FindsHostFiles) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char tmpl[] = "/tmp/find_hostXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(CreateDirectoryA((dir + "/sub").c_str(), nullptr));
  for (const char* name : {"a.txt", "ab.txt", "b.doc"}) {
    HANDLE h = CreateFileA((dir + "/" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    DWORD put = 0;
    // Each file holds its own name, so the expected sizes are the name lengths: 5 for a.txt, 6 for
    // ab.txt and 5 for b.doc.
    EXPECT_TRUE(WriteFile(h, name, static_cast<DWORD>(std::strlen(name)), &put, nullptr));
    CloseHandle(h);
  }
  // In "a?.*" the question mark stands for exactly one character, so ab.txt matches and a.txt does
  // not. One pattern uses a backslash, which host paths accept as a separator too. Unlike the
  // drive's root, a host folder lists "." and "..".
  struct Case {
    std::string pattern;
    std::set<std::string> names;
    DWORD error;
  } cases[] = {
      {dir + "/*", {"./", "../", "a.txt:5", "ab.txt:6", "b.doc:5", "sub/"}, ERROR_SUCCESS},
      {dir + "\\*.txt", {"a.txt:5", "ab.txt:6"}, ERROR_SUCCESS},
      {dir + "/a?.*", {"ab.txt:6"}, ERROR_SUCCESS},
      {dir + "/*b*", {"ab.txt:6", "b.doc:5", "sub/"}, ERROR_SUCCESS},
      {dir + "/b.doc", {"b.doc:5"}, ERROR_SUCCESS},
      {dir + "/*.none", {}, ERROR_FILE_NOT_FOUND},
      {dir + "/nodir/*", {}, ERROR_PATH_NOT_FOUND},
      {dir + "/", {}, ERROR_FILE_NOT_FOUND},
  };
  // The current folder belongs to the whole process, so it is saved and put back right after the
  // one relative listing. That listing is checked with EXPECT, which lets the test go on to
  // restore the folder even when the names differ.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
  DWORD relative_error = 0;
  EXPECT_EQ(Dir("*.txt", &relative_error), (std::set<std::string>{"a.txt:5", "ab.txt:6"}));
  std::filesystem::current_path(cwd);
  for (const Case& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(Dir(c.pattern.c_str(), &error), c.names) << c.pattern;
    EXPECT_EQ(error, c.error) << c.pattern;
  }
  std::string cmd = "rm -rf " + dir;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace platform::win32
