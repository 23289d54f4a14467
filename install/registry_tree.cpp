/*
 * Reads and writes single registry values, edits string lists and copies, moves or deletes whole
 * key trees. The typed readers and writers go through ReadRegValue and WriteRegValue. The list
 * functions read the whole value, change it in memory and write it back, so a change made by
 * another writer in between is lost. The tree functions recurse through the subkeys, and a copy
 * clears its target first. Failures come back as false or as an empty result, without the error
 * code.
 */
#include "install/registry_tree.h"

#include <strings.h>

#include <cstring>

namespace install {

namespace w = platform::win32;

namespace {

// Closes its handle at the end of its scope, so the early returns below need no cleanup; a handle
// that is still null is left alone.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) w::RegCloseKey(h);
  }
};

bool Open(HKEY root, const std::string& subkey, Key* key) {
  return w::RegOpenKeyExA(root, subkey.c_str(), 0, w::KEY_ALL_ACCESS, &key->h) == w::ERROR_SUCCESS;
}

bool Create(HKEY root, const std::string& subkey, Key* key) {
  return w::RegCreateKeyExA(root, subkey.c_str(), 0, nullptr, w::REG_OPTION_NON_VOLATILE,
                            w::KEY_ALL_ACCESS, nullptr, &key->h, nullptr) == w::ERROR_SUCCESS;
}

bool Same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The non-empty items of a list value.
std::vector<std::string> Items(HKEY root, const std::string& subkey, const char* name) {
  std::vector<std::string> items;
  for (std::string& s : ReadMultiString(root, subkey, name))
    if (!s.empty()) items.push_back(std::move(s));
  return items;
}

bool Find(const std::vector<std::string>& items, const std::string& item, size_t* at) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (Same(items[i], item)) {
      *at = i;
      return true;
    }
  }
  return false;
}

std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[512];
    // Goes in as the buffer's capacity and comes back as the name's length without the zero, so it
    // is set anew for each key.
    DWORD size = sizeof name;
    if (w::RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != w::ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// Copies the values, then each subkey by recursion. A failure leaves what was copied so far;
// RegistryCopyTree clears it away.
bool CopyInto(HKEY dst, HKEY src) {
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD name_size = sizeof name, type = 0, data_size = 0;
    LONG r = w::RegEnumValueA(src, i, name, &name_size, nullptr, &type, nullptr, &data_size);
    if (r == w::ERROR_NO_MORE_ITEMS) break;
    if (r != w::ERROR_SUCCESS) return false;
    std::vector<uint8_t> data(data_size);
    // The size query replaced this with the name's length; without the capacity restored, the
    // second call would find the buffer too small.
    name_size = sizeof name;
    if (w::RegEnumValueA(src, i, name, &name_size, nullptr, &type, data.data(), &data_size) != w::ERROR_SUCCESS)
      return false;
    if (w::RegSetValueExA(dst, name, 0, type, data.data(), data_size) != w::ERROR_SUCCESS) return false;
  }
  for (const std::string& sub : SubkeyNames(src)) {
    Key s, d;
    if (!Open(src, sub, &s) || !Create(dst, sub, &d) || !CopyInto(d.h, s.h)) return false;
  }
  return true;
}

}  // namespace

std::optional<RegValue> ReadRegValue(HKEY root, const std::string& subkey, const char* name) {
  Key key;
  if (w::RegOpenKeyExA(root, subkey.c_str(), 0, w::KEY_READ, &key.h) != w::ERROR_SUCCESS) return std::nullopt;
  RegValue v;
  DWORD size = 0;
  if (w::RegQueryValueExA(key.h, name, nullptr, &v.type, nullptr, &size) != w::ERROR_SUCCESS) return std::nullopt;
  v.data.resize(size);
  // The first query gave only the type and the size. An empty value has nothing more to fetch and
  // still counts as present.
  if (size != 0 &&
      w::RegQueryValueExA(key.h, name, nullptr, &v.type, v.data.data(), &size) != w::ERROR_SUCCESS)
    return std::nullopt;
  v.data.resize(size);
  return v;
}

bool WriteRegValue(HKEY root, const std::string& subkey, const char* name, DWORD type, const void* data,
                   size_t size) {
  Key key;
  if (!Create(root, subkey, &key)) return false;
  return w::RegSetValueExA(key.h, name, 0, type, static_cast<const uint8_t*>(data), static_cast<DWORD>(size)) ==
         w::ERROR_SUCCESS;
}

bool WriteRegString(HKEY root, const std::string& subkey, const char* name, const std::string& text) {
  return WriteRegValue(root, subkey, name, w::REG_SZ, text.c_str(), text.size() + 1);
}

bool WriteRegDword(HKEY root, const std::string& subkey, const char* name, uint32_t value) {
  // Lowest byte first, whatever the host's own order: 0x01020304 is stored as 04 03 02 01.
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return WriteRegValue(root, subkey, name, w::REG_DWORD, bytes, 4);
}

std::optional<uint32_t> ReadRegDword(HKEY root, const std::string& subkey, const char* name) {
  auto v = ReadRegValue(root, subkey, name);
  if (!v || v->type != w::REG_DWORD || v->data.size() != 4) return std::nullopt;
  return uint32_t{v->data[0]} | uint32_t{v->data[1]} << 8 | uint32_t{v->data[2]} << 16 |
         uint32_t{v->data[3]} << 24;
}

std::optional<std::string> ReadRegString(HKEY root, const std::string& subkey, const char* name) {
  auto v = ReadRegValue(root, subkey, name);
  if (!v || (v->type != w::REG_SZ && v->type != w::REG_EXPAND_SZ)) return std::nullopt;
  std::string text(v->data.begin(), v->data.end());
  // Stored text may lack its closing zero or have more behind it, so it is cut at the first zero,
  // if there is one.
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

bool DeleteRegValueAt(HKEY root, const std::string& subkey, const char* name) {
  Key key;
  // A key that does not open counts as a value already gone, as a missing value does below.
  if (!Open(root, subkey, &key)) return true;
  LONG r = w::RegDeleteValueA(key.h, name);
  return r == w::ERROR_SUCCESS || r == static_cast<LONG>(w::ERROR_FILE_NOT_FOUND);
}

bool KeyExists(HKEY root, const std::string& subkey) {
  Key key;
  return w::RegOpenKeyExA(root, subkey.c_str(), 0, w::KEY_READ, &key.h) == w::ERROR_SUCCESS;
}

std::vector<std::string> SplitMultiString(const std::vector<uint8_t>& data) {
  std::vector<std::string> items;
  size_t end = data.size();
  // The list closes with an empty string: two zeros, or one after the last string.
  if (end > 0 && data[end - 1] == 0) --end;
  if (end > 0 && data[end - 1] == 0) --end;
  if (end == 0) return items;
  size_t pos = 0;
  // The bytes a 0 b 0 0 were cut to a 0 b and give two items. The test includes end so that an
  // empty string left there after the cut still becomes an item, as in a 0 0 0.
  while (pos <= end) {
    size_t stop = pos;
    while (stop < end && data[stop] != 0) ++stop;
    items.emplace_back(reinterpret_cast<const char*>(data.data()) + pos, stop - pos);
    pos = stop + 1;
  }
  return items;
}

std::vector<uint8_t> JoinMultiString(const std::vector<std::string>& items) {
  std::vector<uint8_t> data;
  for (const std::string& s : items) {
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(0);
  }
  data.push_back(0);
  return data;
}

std::vector<std::string> ReadMultiString(HKEY root, const std::string& subkey, const char* name) {
  auto v = ReadRegValue(root, subkey, name);
  if (!v || v->type != w::REG_MULTI_SZ) return {};
  return SplitMultiString(v->data);
}

bool WriteMultiString(HKEY root, const std::string& subkey, const char* name,
                      const std::vector<std::string>& items) {
  // An empty list is stored as no value at all; ReadMultiString returns an empty list for that
  // too.
  if (items.empty()) return DeleteRegValueAt(root, subkey, name);
  std::vector<uint8_t> data = JoinMultiString(items);
  return WriteRegValue(root, subkey, name, w::REG_MULTI_SZ, data.data(), data.size());
}

bool MultiStringSet(HKEY root, const std::string& subkey, const char* name, const std::string& item,
                    bool present) {
  std::vector<std::string> items = Items(root, subkey, name);
  size_t at = 0;
  const bool found = Find(items, item, &at);
  // Nothing is written when the list is already as wanted, so an item that is present keeps its
  // place and spelling. A new one goes to the front.
  if (present == found) return true;
  if (present) {
    items.insert(items.begin(), item);
  } else {
    std::vector<std::string> kept;
    // Drops all items equal but for case, where MultiStringRemove takes out the first match only
    // and returns false when there is none.
    for (std::string& s : items)
      if (!Same(s, item)) kept.push_back(std::move(s));
    items = std::move(kept);
  }
  return WriteMultiString(root, subkey, name, items);
}

// Moving C in the list A, B, C gives C, A, B. False means that the item is not in the list or that
// the write failed.
bool MultiStringMoveFirst(HKEY root, const std::string& subkey, const char* name, const std::string& item) {
  std::vector<std::string> items = Items(root, subkey, name);
  size_t at = 0;
  if (!Find(items, item, &at)) return false;
  std::string moved = items[at];
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
  items.insert(items.begin(), moved);
  return WriteMultiString(root, subkey, name, items);
}

bool MultiStringMoveLast(HKEY root, const std::string& subkey, const char* name, const std::string& item) {
  std::vector<std::string> items = Items(root, subkey, name);
  size_t at = 0;
  if (!Find(items, item, &at)) return false;
  std::string moved = items[at];
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
  items.push_back(moved);
  return WriteMultiString(root, subkey, name, items);
}

bool MultiStringRemove(HKEY root, const std::string& subkey, const char* name, const std::string& item) {
  std::vector<std::string> items = Items(root, subkey, name);
  size_t at = 0;
  if (!Find(items, item, &at)) return false;
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
  return WriteMultiString(root, subkey, name, items);
}

bool RegistryDeleteTree(HKEY root, const std::string& subkey) {
  if (subkey.empty()) return false;  // never a whole hive
  {
    Key key;
    // A missing key counts as deleted; one that exists but does not open for full access is a
    // failure.
    if (!Open(root, subkey, &key)) return !KeyExists(root, subkey);
    // The names are collected before the first deletion, since deleting during an enumeration by
    // index would shift the rest and skip keys.
    for (const std::string& sub : SubkeyNames(key.h))
      if (!RegistryDeleteTree(key.h, sub)) return false;
  }
  // RegDeleteKeyA refuses a key that has subkeys, so the children go first; the block above has
  // closed this key's own handle.
  return w::RegDeleteKeyA(root, subkey.c_str()) == w::ERROR_SUCCESS;
}

bool RegistryCopyTree(HKEY dst_root, const std::string& dst, HKEY src_root, const std::string& src) {
  Key source;
  // Opened before the target is cleared, so a missing source leaves the target untouched.
  if (!Open(src_root, src, &source)) return false;
  if (!RegistryDeleteTree(dst_root, dst)) return false;
  bool ok;
  {
    Key target;
    ok = Create(dst_root, dst, &target) && CopyInto(target.h, source.h);
  }
  // Removes a half-made copy. What the target held before is gone by then and does not come back.
  if (!ok) RegistryDeleteTree(dst_root, dst);
  return ok;
}

// The source goes only after a complete copy. If its deletion fails, the result is false although
// the copy stays in place.
bool RegistryMoveTree(HKEY dst_root, const std::string& dst, HKEY src_root, const std::string& src) {
  return RegistryCopyTree(dst_root, dst, src_root, src) && RegistryDeleteTree(src_root, src);
}

}  // namespace install
