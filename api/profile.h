// The profile (INI) library: reads and changes single keys of INI-style files by itself,
// keeping every other line of the file as it was, and the file helpers it needs. Scrambled
// ".dcf" profiles are read, never written.
//
// A profile is read whole (60000 bytes or more are refused; a missing file reads as empty).
// Lines end at '\n' and are compared without their outer blanks (space, tab, CR); ';' starts
// a comment; "[name]" starts a section; "key=value" lines belong to the current section. Names
// and keys compare without case and with exact length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

inline constexpr size_t kProfileSizeLimit = 60000;

// The engine of the operations below. With length > 0 it reads the value into buffer (at most
// length-1 characters and a zero); with length 0 and a buffer it writes key=buffer; with length
// 0 and no buffer it deletes the key line. A key of nullptr stands for the section's first key
// line; a match (nullptr or empty matches all) picks the first key line whose text from the end
// of its key on contains it, without case. A change replaces the file atomically.
bool ProfileUpdate(const std::string& file, const char* section, const char* key,
                   const char* match, char* buffer, size_t length);

// The text-only halves of ProfileUpdate, for a profile already in memory: the value of the
// first matching key line, and the text after writing (value) or deleting (nullptr) it.
std::optional<std::string> ProfileFind(std::string_view text, const char* section,
                                       const char* key, const char* match);
struct ProfileEdit {
  bool ok = false;       // false: the change cannot be made (no key to write under)
  bool changed = false;  // false: the text already says so
  std::string text;      // the new text when changed
};
ProfileEdit ProfileEditText(std::string_view text, const char* section, const char* key,
                            const char* match, const char* value);

bool ProfileReadString(const std::string& file, const char* section, const char* key,
                       char* buffer, size_t length);
bool ProfileReadMatchingString(const std::string& file, const char* section, const char* key,
                               const char* match, char* buffer, size_t length);
bool ProfileWriteString(const std::string& file, const char* section, const char* key,
                        const char* value);
bool ProfileWriteMatchingString(const std::string& file, const char* section, const char* key,
                                const char* match, const char* value);
bool ProfileDeleteKey(const std::string& file, const char* section, const char* key);
// True when the section holds no key line (also for a missing, unreadable or too large file).
bool ProfileSectionIsEmpty(const std::string& file, const char* section);
// The profile's text (descrambled for ".dcf"), empty for a missing file; nullopt when the file
// exists but cannot be read, is too large, or cannot be descrambled. Reading changes nothing.
std::optional<std::string> ProfileLoadFile(const std::string& file, bool* is_dcf);

// ---- File helpers ----------------------------------------------------------------------

using FileHandle = int;  // -1 is no file
inline constexpr FileHandle kNoFile = -1;

// Read and write, else read only.
FileHandle OpenExistingFile(const std::string& path);
// Read and write; fails when the file exists.
FileHandle CreateNewFile(const std::string& path);
void CloseFile(FileHandle file);
// The count moved, 0 on failure.
size_t ReadFromFile(FileHandle file, void* buffer, size_t count);
size_t WriteToFile(FileHandle file, const void* buffer, size_t count);
bool SetFilePosition(FileHandle file, uint64_t offset);
// Positions at the end and gives the length.
std::optional<uint64_t> SeekFileEnd(FileHandle file);
bool TruncateFile(FileHandle file, uint64_t offset);
// Forces the file's data to the medium.
bool FlushFile(FileHandle file);

struct FileInfo {
  uint32_t mode = 0;  // permission bits
  bool directory = false;
  uint64_t size = 0;
  int64_t last_write_time = 0;  // seconds since 1970
};
std::optional<FileInfo> QueryFileInfo(const std::string& path);
bool QueryFileAttributes(const std::string& path);
bool SetFileMode(const std::string& path, uint32_t mode);
bool SetFileWriteTime(const std::string& path, int64_t seconds);
bool DeleteFileAt(const std::string& path);
// Replaces `to` with `from` in one step.
bool RenameFile(const std::string& from, const std::string& to);
// Copies only when the destination does not exist.
bool CopyFileIfAbsent(const std::string& destination, const std::string& source);
bool CreateDirectoryAt(const std::string& path);
bool RemoveDirectoryAt(const std::string& path);
// Creates "Atemp.tmp" ... "Ztemp.tmp" in the directory, the first that does not exist yet;
// `created` receives its path.
FileHandle CreateTempFileIn(const std::string& directory, std::string* created);

}  // namespace api
