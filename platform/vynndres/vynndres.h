// vynndres, the NT resource driver that the file-system drivers link against: the short texts a
// drive shows as its volume label while no file system is mounted on it (no disc, unformatted,
// mounting and the like), handed out by number. This build carries the Spanish texts.
#pragma once

#include <cstdint>

namespace platform::vynndres {

// Label ids.
inline constexpr uint32_t kDisabled = 100;
inline constexpr uint32_t kNoDisc = 101;
inline constexpr uint32_t kTapeDrive = 102;
inline constexpr uint32_t kBackupTape = 103;
inline constexpr uint32_t kTape = 104;
inline constexpr uint32_t kUnreadable = 105;
inline constexpr uint32_t kUnformatted = 106;
inline constexpr uint32_t kMounting = 107;
inline constexpr uint32_t kErasing = 108;
inline constexpr uint32_t kFormatting = 109;
inline constexpr uint32_t kNotMounted = 110;
inline constexpr uint32_t kBackupData = 200;
inline constexpr uint32_t kBackupData2 = 201;

// Copies the text of `id` into `buffer` (at most `chars` characters, the last of a filled
// buffer replaced by a terminator). `module` is not used. A null buffer, a size of 0 or an
// unknown id leaves the buffer as it is. Always answers 0: callers clear the buffer first and
// look at what it holds.
int LoadStringW(uint32_t module, uint32_t id, char16_t* buffer, uint32_t chars);

}  // namespace platform::vynndres
