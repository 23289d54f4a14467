// The registry: a tree of keys under "\Registry" ("\Registry\Machine\...", "\Registry\User\...")
// with typed values, kept in memory and stored in a text file in the machine's folder when the
// kernel shuts down or a key is flushed. Key names compare without regard to case; subkeys
// enumerate in name order, values in the order they were first set.
//
// The file holds one "[key path]" line per key followed by its class name, when it has one, and
// its values, one per line:
//   @class="Class"
//   "Name"=<type>:<hex bytes>
// Names escape '"', '\' and control characters as \xHH. The file is replaced atomically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/ob.h"
#include "platform/nt/status.h"

namespace platform::nt {

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

struct RegValue {
  std::string name;  // "" is the key's unnamed value
  uint32_t type = REG_NONE;
  std::vector<uint8_t> data;
};

// The bytes of a REG_SZ value: the text as UTF-16LE with its terminating NUL.
std::vector<uint8_t> RegStringData(std::string_view text);
// The text of a REG_SZ or REG_EXPAND_SZ value, up to its first NUL.
std::string RegStringText(const std::vector<uint8_t>& data);
std::vector<uint8_t> RegDwordData(uint32_t value);

// The machine's registry file (empty: kept in memory only) and its contents.
// RegistryLoad replaces the whole tree with the file's contents; a missing file gives an empty
// registry; a malformed file is an error (the message names the line) and changes nothing.
NTSTATUS RegistryLoad(const std::string& file, std::string* error);
// The same from the text of a registry file; `file` becomes the file RegistrySave writes.
NTSTATUS RegistryLoadText(std::string_view text, const std::string& file, std::string* error);
// Writes the tree to the file given to RegistryLoad (nothing when that was empty).
NTSTATUS RegistrySave();
// Empties the registry and forgets its file.
void RegistryReset();

// Key handles. Paths are absolute ("\Registry\Machine\System\CurrentControlSet\Services\x"),
// or relative to `root` when a root handle is given.
// A key made by ZwCreateKey takes `key_class` as its class name; an existing key keeps its own.
NTSTATUS ZwCreateKey(HANDLE* key, std::string_view path, uint32_t* disposition = nullptr,
                     HANDLE root = nullptr, std::string_view key_class = {});
NTSTATUS ZwOpenKey(HANDLE* key, std::string_view path, HANDLE root = nullptr);
NTSTATUS ZwSetValueKey(HANDLE key, std::string_view name, uint32_t type, const void* data,
                       uint32_t size);
NTSTATUS ZwQueryValueKey(HANDLE key, std::string_view name, RegValue* value);
// STATUS_NO_MORE_ENTRIES past the last subkey or value.
NTSTATUS ZwEnumerateKey(HANDLE key, uint32_t index, std::string* name);
// What a key holds: its class name, the number of subkeys and values and their longest names
// (characters of the stored UTF-8) and data (bytes).
struct RegKeyInfo {
  std::string class_name;
  uint32_t subkeys = 0, max_subkey_name = 0, max_subkey_class = 0;
  uint32_t values = 0, max_value_name = 0, max_value_data = 0;
};
NTSTATUS ZwQueryKey(HANDLE key, RegKeyInfo* info);
NTSTATUS ZwEnumerateValueKey(HANDLE key, uint32_t index, RegValue* value);
NTSTATUS ZwDeleteValueKey(HANDLE key, std::string_view name);
// Deletes a key that has no subkeys (STATUS_ACCESS_DENIED otherwise).
NTSTATUS ZwDeleteKey(HANDLE key);
// Stores the whole registry in its file now.
NTSTATUS ZwFlushKey(HANDLE key);

}  // namespace platform::nt
