// The private-profile (INI) engine and the scrambled profile form (".DCF" files). The engine
// keeps the one file it read last in memory until another file is asked for or
// ClearProfileCache runs. Callers are runtime threads under the runtime lock.
#pragma once

#include <cstdint>

namespace runtime {

inline constexpr uint32_t kProfileMaxBytes = 60000;  // files this large or larger are not read

// A null file is "WIN.INI"; names not starting with '\', '/' or "X:" are relative to the
// Windows directory. With a key: the value (or the default) cut to size - 1 and terminated; the
// length copied. Without a key: the section's key names, each NUL-terminated, an extra NUL after
// the last; the length of the first name.
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                                 char* buffer, uint32_t size, const char16_t* file);
int32_t GetPrivateProfileLong(const char* section, const char* key, int32_t default_value,
                              const char16_t* file);
// 1 when the file holds the value afterwards (written, or already equal ignoring case); 0 on
// failure, when an argument is null (which clears the cache) or the file is too large. The file
// is replaced in one step, so a failure leaves it as it was. A ".DCF" file is written scrambled.
int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const char16_t* file);
// Writes ltoa(value, 16).
int WritePrivateProfileLong(const char* section, const char* key, uint32_t value,
                            const char16_t* file);
void ClearProfileCache();

// The scrambled form, in place. Unscramble returns 1, or 0 (buffer untouched) when the key is
// unusable; Scramble is its inverse.
int UnscrambleProfile(uint8_t* buffer, uint32_t length);
int ScrambleProfile(uint8_t* buffer, uint32_t length);

}  // namespace runtime
