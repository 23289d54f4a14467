// Registry utilities of the shared UI library: values, multi-string lists and whole trees;
// every one takes the root key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace uilib {

using platform::win32::DWORD;
using platform::win32::HKEY;

// A `type` of kDeleteValue deletes the value instead.
inline constexpr DWORD kDeleteValue = static_cast<DWORD>(-1);
bool RegistryWriteValue(HKEY root, const char* subkey, const char* name, DWORD type, const void* data, DWORD size);
// REG_SZ of the text's bytes without the terminator; null writes 0 bytes.
bool RegistryWriteString(const char* subkey, const char* name, const char* text, HKEY root);
bool RegistryWriteDword(const char* subkey, const char* name, uint32_t value, HKEY root);
bool RegistryWriteBinary(const char* subkey, const char* name, const void* data, DWORD size, HKEY root);
bool RegistryDeleteValue(const char* subkey, const char* name, HKEY root);
bool RegistryReadValue(HKEY root, const char* subkey, const char* name, void* buffer, DWORD size, DWORD* type,
                       DWORD* got);
// True only for a REG_DWORD of 4 bytes.
bool RegistryReadDword(const char* subkey, const char* name, uint32_t* value, HKEY root);
// True only for a REG_SZ with a non-zero size.
bool RegistryReadString(const char* subkey, const char* name, std::string* text, HKEY root);
bool RegistryKeyExists(const char* subkey, HKEY root);
bool RegistryDeleteKey(const char* subkey, HKEY root);

// REG_MULTI_SZ lists; trailing empty strings are dropped.
bool RegistryReadMultiString(const char* subkey, const char* name, std::vector<std::string>* list, HKEY root);
// An empty list deletes the value.
bool RegistryWriteMultiString(const char* subkey, const char* name, const std::vector<std::string>& list, HKEY root);
// Present: `item` (compared without case) is put at the front when absent; not present: it is
// removed. True when something was written or nothing had to change; false when the value
// cannot be read whole or written.
bool RegistryMultiStringSet(const char* subkey, const char* name, const char* item, bool present, HKEY root);
bool RegistryMultiStringMoveFirst(const char* subkey, const char* name, const char* item, HKEY root);
bool RegistryMultiStringMoveLast(const char* subkey, const char* name, const char* item, HKEY root);
// False when the item is absent.
bool RegistryMultiStringRemove(const char* subkey, const char* name, const char* item, HKEY root);

// Copies every value of `source` to `destination` (open keys).
bool RegistryCopyValues(HKEY destination, HKEY source);
// Deletes the key with all its subkeys.
bool RegistryDeleteTree(HKEY root, const char* subkey);
// Copies a key with its values and subkeys; an existing destination is replaced; a failure
// leaves no partial copy.
bool RegistryCopyTree(HKEY dst_root, const char* dst_subkey, HKEY src_root, const char* src_subkey);
bool RegistryMoveTree(HKEY dst_root, const char* dst_subkey, HKEY src_root, const char* src_subkey);

}  // namespace uilib
