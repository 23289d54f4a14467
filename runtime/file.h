// File access for kernel components: the DOS-style family (DOS file handles, used by the
// private-profile engine) and the ring-0 family (positioned reads and writes). Paths are wide
// strings converted to the system code page (at most 260 bytes). Every function reports failure
// as 0 (null for the ring-0 file record).
#pragma once

#include <cstdint>

#include "platform/vmm/vmm.h"

namespace runtime {

inline constexpr uint32_t kMaxPath = 260;

// Opens an existing file for reading and writing (deny-none).
uint32_t DosFileOpen(const char16_t* path);
// Creates a new file; fails when it exists.
uint32_t DosFileCreate(const char16_t* path);
void DosFileClose(uint32_t handle);
uint32_t DosFileRead(uint32_t handle, void* buffer, uint32_t count);
// A count of 0 cuts or extends the file at the current position.
uint32_t DosFileWrite(uint32_t handle, const void* data, uint32_t count);
int DosFileSeek(uint32_t handle, uint32_t position);
// Leaves the file position at the end.
int DosFileGetSize(uint32_t handle, uint32_t* size);
int DosFileSetSize(uint32_t handle, uint32_t size);
int DosFileDelete(const char16_t* path);
int DosFileGetAttributes(const char16_t* path, uint32_t* attributes);
int DosFileSetAttributes(const char16_t* path, uint32_t attributes);
int DosFileExists(const char16_t* path);
// Renames old_path to new_path (the new path comes first); fails when new_path exists.
int DosFileRename(const char16_t* new_path, const char16_t* old_path);
// `directory` holds a directory and has room for kMaxPath units; "@KWRTL.TMP" is appended and its
// '@' tried as 'A' to 'Z' until a new file can be created. The buffer keeps the name last tried.
uint32_t DosFileCreateTemp(char16_t* directory);
// Path must begin with a drive letter and ':'.
int DosGetDiskSpace(const char16_t* path, uint32_t* free_bytes, uint32_t* total_bytes);

struct R0FILE {
  platform::vmm::FileHandle handle;
  uint32_t size_at_open;
};

R0FILE* Ring0FileOpen(const char16_t* path, uint32_t* size);
// Creates a new file of `size` bytes and opens it; fails (leaving any existing file alone) when
// the file exists.
R0FILE* Ring0FileCreate(const char16_t* path, uint32_t size);
int Ring0FileSetSize(R0FILE* file, uint32_t size);
int Ring0FileRead(R0FILE* file, void* buffer, uint32_t position, uint32_t count);
int Ring0FileWrite(R0FILE* file, const void* data, uint32_t position, uint32_t count);
void Ring0FileClose(R0FILE* file);
int Ring0FileDelete(const char16_t* path);
int Ring0GetDiskSpace(const char16_t* path, uint32_t* free_bytes, uint32_t* total_bytes);

// Puts `source` in place of `target` in one step (the profile engine's rewrite).
int FileReplace(const char16_t* target, const char16_t* source);

}  // namespace runtime
