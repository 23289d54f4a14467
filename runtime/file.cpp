// DOS-style and ring-0 file access over the VMM stand-in's file services.
#include "runtime/file.h"

#include <new>
#include <optional>
#include <string>

#include "runtime/heap.h"
#include "runtime/strings.h"

namespace runtime {

namespace vmm = platform::vmm;

namespace {

// The path in the system code page, or nullopt when it does not convert or is too long.
std::optional<std::string> Narrow(const char16_t* path) {
  if (path == nullptr) return std::nullopt;
  char buf[kMaxPath];
  int n = wcstombs(buf, path, kMaxPath);
  // A count of kMaxPath means the buffer filled up with no room for a terminator, so the longest
  // path accepted is 259 bytes.
  if (n < 0 || static_cast<uint32_t>(n) >= kMaxPath || path[n] != 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Serves both file families. Only the first two units of the path matter, so "C:" and "C:\\DIR"
// give the same answer.
int DiskSpace(const char16_t* path, uint32_t* free_bytes, uint32_t* total_bytes) {
  // The test for an empty string must precede the one for ':', since an empty string has no second
  // unit to read.
  if (path == nullptr || path[0] == 0 || path[1] != u':') return 0;
  char16_t letter = path[0];
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
  if (letter < u'A' || letter > u'Z') return 0;
  // Drives are numbered from 1: 'c' is raised to 'C', which gives 3.
  auto space = vmm::GetDiskSpace(letter - u'A' + 1);
  if (!space) return 0;
  // For example, 8 sectors of 512 bytes make a cluster of 4096, and 1000 free clusters then give
  // 4096000 bytes.
  uint32_t cluster = uint32_t{space->sectors_per_cluster} * space->bytes_per_sector;
  if (free_bytes) *free_bytes = cluster * space->free_clusters;
  if (total_bytes) *total_bytes = cluster * space->total_clusters;
  return 1;
}

}  // namespace

uint32_t DosFileOpen(const char16_t* path) {
  auto p = Narrow(path);
  return p ? vmm::FileOpen(*p, vmm::OpenAction::kOpenExisting) : 0;
}

uint32_t DosFileCreate(const char16_t* path) {
  auto p = Narrow(path);
  return p ? vmm::FileOpen(*p, vmm::OpenAction::kCreateNew) : 0;
}

void DosFileClose(uint32_t handle) { vmm::FileClose(handle); }

uint32_t DosFileRead(uint32_t handle, void* buffer, uint32_t count) {
  int64_t n = vmm::FileRead(handle, buffer, count);
  // A negative result becomes 0, so a caller cannot tell a failed read from one that delivered no
  // bytes.
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

uint32_t DosFileWrite(uint32_t handle, const void* data, uint32_t count) {
  int64_t n = vmm::FileWrite(handle, data, count);
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

int DosFileSeek(uint32_t handle, uint32_t position) {
  // Compared as 64-bit values, so that a result of -1 does not pass for position 0xFFFFFFFF.
  return vmm::FileSeek(handle, position) == static_cast<int64_t>(position) ? 1 : 0;
}

int DosFileGetSize(uint32_t handle, uint32_t* size) {
  int64_t end = vmm::FileSeekEnd(handle);
  // Larger sizes do not fit the 32-bit result and fail instead of being truncated.
  if (end < 0 || end > 0xFFFFFFFFll) return 0;
  if (size) *size = static_cast<uint32_t>(end);
  return 1;
}

// Seeks to the new end, sets it there with a write of 0 bytes, then measures the file to confirm
// it. Cutting 10 bytes to 4 seeks to 4 and must read back 4. The position ends up at the end of
// the file.
int DosFileSetSize(uint32_t handle, uint32_t size) {
  if (!DosFileSeek(handle, size)) return 0;
  if (vmm::FileWrite(handle, nullptr, 0) < 0) return 0;
  uint32_t now = 0;
  return DosFileGetSize(handle, &now) && now == size ? 1 : 0;
}

int DosFileDelete(const char16_t* path) {
  auto p = Narrow(path);
  return p && vmm::FileDelete(*p) ? 1 : 0;
}

int DosFileGetAttributes(const char16_t* path, uint32_t* attributes) {
  auto p = Narrow(path);
  if (!p) return 0;
  auto a = vmm::FileGetAttributes(*p);
  if (!a) return 0;
  if (attributes) *attributes = *a;
  return 1;
}

int DosFileSetAttributes(const char16_t* path, uint32_t attributes) {
  auto p = Narrow(path);
  return p && vmm::FileSetAttributes(*p, attributes) ? 1 : 0;
}

// Also answers 0 when the path does not convert or the attributes cannot be read.
int DosFileExists(const char16_t* path) { return DosFileGetAttributes(path, nullptr); }

int DosFileRename(const char16_t* new_path, const char16_t* old_path) {
  auto n = Narrow(new_path);
  auto o = Narrow(old_path);
  return n && o && vmm::FileRename(*n, *o) ? 1 : 0;
}

uint32_t DosFileCreateTemp(char16_t* directory) {
  if (directory == nullptr) return 0;
  static const char16_t kName[] = u"@KWRTL.TMP";
  uint32_t len = wcslen(directory);
  // Reserves one unit for a backslash and 11 for the name with its terminator: "C:\\WINDOWS" needs
  // 10 + 1 + 11 = 22. The longest directory accepted is 248 units, and the check comes before the
  // buffer is changed.
  uint32_t need = len + 1 + static_cast<uint32_t>(std::size(kName));
  if (need > kMaxPath) return 0;
  // After this line `len` is the index of the '@', which the loop replaces. An empty directory
  // gets no backslash.
  if (len > 0 && directory[len - 1] != u'\\') directory[len++] = u'\\';
  wcscpy(directory + len, kName);
  for (char16_t c = u'A'; c <= u'Z'; ++c) {
    directory[len] = c;
    // Creating the file is itself the test for a free name, so no other program can take the name
    // between a check and the creation.
    if (uint32_t h = DosFileCreate(directory)) return h;
    if (!DosFileExists(directory)) return 0;  // another error than an existing name
  }
  return 0;
}

int DosGetDiskSpace(const char16_t* path, uint32_t* free_bytes, uint32_t* total_bytes) {
  return DiskSpace(path, free_bytes, total_bytes);
}

R0FILE* Ring0FileOpen(const char16_t* path, uint32_t* size) {
  auto p = Narrow(path);
  if (!p) return nullptr;
  vmm::FileHandle h = vmm::FileOpen(*p, vmm::OpenAction::kOpenExisting);
  if (h == 0) return nullptr;
  int64_t sz = vmm::FileSize(h);
  // The record keeps the size in 32 bits, so a larger file is refused; from here on each failure
  // has to close the handle.
  if (sz < 0 || sz > 0xFFFFFFFFll) {
    vmm::FileClose(h);
    return nullptr;
  }
  // Comes from the runtime heap, so it must go back through that heap's free, as Ring0FileClose
  // does.
  auto* f = static_cast<R0FILE*>(malloc(sizeof(R0FILE)));
  if (f == nullptr) {
    vmm::FileClose(h);
    return nullptr;
  }
  f->handle = h;
  f->size_at_open = static_cast<uint32_t>(sz);
  if (size) *size = f->size_at_open;
  return f;
}

// Creates the file, sets its length, closes it and opens it again through Ring0FileOpen, so that
// the record is built in one place and size_at_open holds the new length.
R0FILE* Ring0FileCreate(const char16_t* path, uint32_t size) {
  auto p = Narrow(path);
  if (!p) return nullptr;
  vmm::FileHandle h = vmm::FileOpen(*p, vmm::OpenAction::kCreateNew);
  if (h == 0) return nullptr;  // exists or cannot be created: an existing file is left alone
  // A write of 0 bytes at position `size` sets the file's length; success is a result of exactly
  // 0.
  bool sized = vmm::FileWriteAt(h, nullptr, size, 0) == 0;
  vmm::FileClose(h);
  R0FILE* f = sized ? Ring0FileOpen(path, nullptr) : nullptr;
  // Only a file made by this call can be deleted here, because kCreateNew has already refused an
  // existing one.
  if (f == nullptr) vmm::FileDelete(*p);
  return f;
}

// Leaves size_at_open as it was: that field keeps the length found when the file was opened.
int Ring0FileSetSize(R0FILE* file, uint32_t size) {
  return file && vmm::FileWriteAt(file->handle, nullptr, size, 0) == 0 ? 1 : 0;
}

int Ring0FileRead(R0FILE* file, void* buffer, uint32_t position, uint32_t count) {
  // Any count that is not negative succeeds, so a read that comes up short also returns 1 and the
  // caller is not told how much arrived.
  return file && vmm::FileReadAt(file->handle, buffer, position, count) >= 0 ? 1 : 0;
}

int Ring0FileWrite(R0FILE* file, const void* data, uint32_t position, uint32_t count) {
  if (file == nullptr) return 0;
  // Must not reach FileWriteAt: a count of 0 there would set the file's length to `position`.
  if (count == 0) return 1;
  return vmm::FileWriteAt(file->handle, data, position, count) == count ? 1 : 0;
}

// Closes the handle before freeing the record that holds it; the pointer is invalid afterwards.
// Null is accepted.
void Ring0FileClose(R0FILE* file) {
  if (file == nullptr) return;
  vmm::FileClose(file->handle);
  free(file);
}

int Ring0FileDelete(const char16_t* path) { return DosFileDelete(path); }

int Ring0GetDiskSpace(const char16_t* path, uint32_t* free_bytes, uint32_t* total_bytes) {
  return DiskSpace(path, free_bytes, total_bytes);
}

int FileReplace(const char16_t* target, const char16_t* source) {
  auto t = Narrow(target);
  auto s = Narrow(source);
  return t && s && vmm::FileReplace(*t, *s) ? 1 : 0;
}

}  // namespace runtime
