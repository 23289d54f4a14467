// Registry helpers the installer works with: values of any type read whole, multi-string lists
// (item operations compared without case), and whole key trees (delete, copy, move). Every
// function takes its root key; a subkey path is relative to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

namespace install {

using platform::win32::DWORD;
using platform::win32::HKEY;
using platform::win32::LONG;

// A value's type and bytes, read whole whatever its size; nullopt when the key or value is missing.
struct RegValue {
  DWORD type = 0;
  std::vector<uint8_t> data;
};
std::optional<RegValue> ReadRegValue(HKEY root, const std::string& subkey, const char* name);
// Creates the key when needed. False on any failure.
bool WriteRegValue(HKEY root, const std::string& subkey, const char* name, DWORD type,
                   const void* data, size_t size);
bool WriteRegString(HKEY root, const std::string& subkey, const char* name, const std::string& text);
bool WriteRegDword(HKEY root, const std::string& subkey, const char* name, uint32_t value);
std::optional<uint32_t> ReadRegDword(HKEY root, const std::string& subkey, const char* name);
std::optional<std::string> ReadRegString(HKEY root, const std::string& subkey, const char* name);
// True when the value is gone (also when it or its key was missing).
bool DeleteRegValueAt(HKEY root, const std::string& subkey, const char* name);
bool KeyExists(HKEY root, const std::string& subkey);

// Multi-strings: every string of the value in order, empty strings kept (a pending-operations
// list has empty destinations), only the closing empty string dropped. Sized from the data.
std::vector<std::string> SplitMultiString(const std::vector<uint8_t>& data);
std::vector<uint8_t> JoinMultiString(const std::vector<std::string>& items);
std::vector<std::string> ReadMultiString(HKEY root, const std::string& subkey, const char* name);
// Writes the list; an empty list deletes the value.
bool WriteMultiString(HKEY root, const std::string& subkey, const char* name,
                      const std::vector<std::string>& items);

// List items (non-empty strings, compared without case).
// present: insert at the front when absent; else remove every copy. True when written or
// nothing had to change.
bool MultiStringSet(HKEY root, const std::string& subkey, const char* name, const std::string& item,
                    bool present);
// Move an existing item to the front or the end; true when done.
bool MultiStringMoveFirst(HKEY root, const std::string& subkey, const char* name, const std::string& item);
bool MultiStringMoveLast(HKEY root, const std::string& subkey, const char* name, const std::string& item);
// Removes an existing item; false when absent.
bool MultiStringRemove(HKEY root, const std::string& subkey, const char* name, const std::string& item);

// Deletes the key with every subkey; true when it is gone (also when it was missing).
bool RegistryDeleteTree(HKEY root, const std::string& subkey);
// Copies the source key with its values and subkeys over the destination. The source is checked
// first: a missing source changes nothing and answers false. An existing destination is
// replaced; a failed copy removes what it made.
bool RegistryCopyTree(HKEY dst_root, const std::string& dst, HKEY src_root, const std::string& src);
// Copy, then delete the source.
bool RegistryMoveTree(HKEY dst_root, const std::string& dst, HKEY src_root, const std::string& src);

}  // namespace install
