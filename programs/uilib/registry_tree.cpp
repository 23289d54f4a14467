// Registry values, multi-string lists and trees.
#include "programs/uilib/registry_tree.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace uilib {

namespace w = platform::win32;

namespace {

// Reads, edits and writes registry values, and copies, moves or deletes whole keys with everything
// below them. The typed readers fetch a value through ReadWhole, which asks for its size first,
// and then check its type; the typed writers and the value deletion end in RegistryWriteValue. The
// multi-string edits load the list, find the item without regard to case, change the list in
// memory and write it back whole. Tree operations recurse over the subkeys, and a move deletes its
// source only after a complete copy. No state is kept between calls.
bool SameText(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A value of any size: its type and bytes.
bool ReadWhole(HKEY root, const char* subkey, const char* name, DWORD* type, std::vector<uint8_t>* data) {
  HKEY key;
  if (w::RegOpenKeyExA(root, subkey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return false;
  DWORD size = 0;
  // With no buffer given, the query only reports the size, so the vector can be made to fit the
  // value.
  bool ok = w::RegQueryValueExA(key, name, nullptr, type, nullptr, &size) == w::ERROR_SUCCESS;
  if (ok) {
    data->resize(size);
    ok = w::RegQueryValueExA(key, name, nullptr, type, data->data(), &size) == w::ERROR_SUCCESS;
    // The second query may deliver fewer bytes than the first announced, so the vector is cut to
    // what really arrived. If the value grew in between, the query fails and the caller gets
    // false.
    data->resize(size);
  }
  w::RegCloseKey(key);
  return ok;
}

// The list of a value, or an empty list when the value is missing; false for a value that is
// there but cannot be read.
bool ReadList(HKEY root, const char* subkey, const char* name, std::vector<std::string>* list) {
  list->clear();
  HKEY key;
  if (w::RegOpenKeyExA(root, subkey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return true;
  DWORD size = 0;
  bool missing = w::RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != w::ERROR_SUCCESS;
  w::RegCloseKey(key);
  if (missing) return true;
  // A value of another type gives false here, which makes the editing functions stop before they
  // write a list over it.
  return RegistryReadMultiString(subkey, name, list, root);
}

}  // namespace

// The key is created when missing, even for a delete. Deleting a value that does not exist returns
// false.
bool RegistryWriteValue(HKEY root, const char* subkey, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key;
  DWORD disposition;
  if (w::RegCreateKeyExA(root, subkey, 0, nullptr, w::REG_OPTION_NON_VOLATILE, w::KEY_WRITE | w::KEY_READ, nullptr,
                         &key, &disposition) != w::ERROR_SUCCESS)
    return false;
  // kDeleteValue is compared first because it is a marker of this library and must not reach the
  // registry as a value type.
  w::LONG r = type == kDeleteValue ? w::RegDeleteValueA(key, name)
                                : w::RegSetValueExA(key, name, 0, type, static_cast<const uint8_t*>(data), size);
  w::RegCloseKey(key);
  return r == w::ERROR_SUCCESS;
}

bool RegistryWriteString(const char* subkey, const char* name, const char* text, HKEY root) {
  return RegistryWriteValue(root, subkey, name, w::REG_SZ, text ? text : "",
                            text ? static_cast<DWORD>(std::strlen(text)) : 0);
}
bool RegistryWriteDword(const char* subkey, const char* name, uint32_t value, HKEY root) {
  return RegistryWriteValue(root, subkey, name, w::REG_DWORD, &value, 4);
}
bool RegistryWriteBinary(const char* subkey, const char* name, const void* data, DWORD size, HKEY root) {
  return RegistryWriteValue(root, subkey, name, w::REG_BINARY, data, size);
}
bool RegistryDeleteValue(const char* subkey, const char* name, HKEY root) {
  return RegistryWriteValue(root, subkey, name, kDeleteValue, nullptr, 0);
}

bool RegistryReadValue(HKEY root, const char* subkey, const char* name, void* buffer, DWORD size, DWORD* type,
                       DWORD* got) {
  HKEY key;
  if (w::RegOpenKeyExA(root, subkey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return false;
  // Goes in as the buffer's capacity and comes out as the value's length. A value larger than the
  // buffer fails, and `got` then stays unset.
  DWORD n = size;
  bool ok = w::RegQueryValueExA(key, name, nullptr, type, static_cast<uint8_t*>(buffer), &n) == w::ERROR_SUCCESS;
  if (ok && got) *got = n;
  w::RegCloseKey(key);
  return ok;
}

bool RegistryReadDword(const char* subkey, const char* name, uint32_t* value, HKEY root) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  // Type and size are both checked, so a 4-byte binary value is refused and the copy below has
  // exactly 4 bytes to take.
  if (!ReadWhole(root, subkey, name, &type, &data) || type != w::REG_DWORD || data.size() != 4) return false;
  std::memcpy(value, data.data(), 4);
  return true;
}

bool RegistryReadString(const char* subkey, const char* name, std::string* text, HKEY root) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!ReadWhole(root, subkey, name, &type, &data) || type != w::REG_SZ || data.empty()) return false;
  // The stored text may lack a terminator, so the search for one is bounded by the data size. The
  // bytes "ab", 0, "cd" give "ab"; "ab" alone gives "ab" too.
  text->assign(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
  return true;
}

bool RegistryKeyExists(const char* subkey, HKEY root) {
  HKEY key;
  if (w::RegOpenKeyExA(root, subkey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return false;
  w::RegCloseKey(key);
  return true;
}

// The registry refuses to delete a key that still has subkeys; RegistryDeleteTree handles those.
bool RegistryDeleteKey(const char* subkey, HKEY root) { return w::RegDeleteKeyA(root, subkey) == w::ERROR_SUCCESS; }

bool RegistryReadMultiString(const char* subkey, const char* name, std::vector<std::string>* list, HKEY root) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (!ReadWhole(root, subkey, name, &type, &data) || type != w::REG_MULTI_SZ) return false;
  // Cleared only after the read succeeded, so a failure leaves the caller's list as it was.
  list->clear();
  std::string current;
  // Splits at each zero byte and goes by the data size, not by the first double zero. "a", 0, 0,
  // "b", 0, 0 yields "a", "", "b", ""; the trailing empty string, which is the list's end mark, is
  // dropped afterwards.
  for (uint8_t c : data) {
    if (c) {
      current += static_cast<char>(c);
    } else {
      list->push_back(current);
      current.clear();
    }
  }
  // Keeps a last string that was stored without its terminator.
  if (!current.empty()) list->push_back(current);
  while (!list->empty() && list->back().empty()) list->pop_back();
  return true;
}

bool RegistryWriteMultiString(const char* subkey, const char* name, const std::vector<std::string>& list, HKEY root) {
  std::vector<std::string> items = list;
  while (!items.empty() && items.back().empty()) items.pop_back();
  // An empty list has no stored form here; the value is deleted. This returns false when there was
  // no value to delete.
  if (items.empty()) return RegistryDeleteValue(subkey, name, root);
  std::vector<uint8_t> data;
  for (const std::string& s : items) {
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(0);
  }
  // The extra zero ends the list: "a", "b" become the 5 bytes "a", 0, "b", 0, 0.
  data.push_back(0);
  return RegistryWriteValue(root, subkey, name, w::REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
}

// The list is read whole, however long: a list cut at a fixed size would lose its tail when
// written back (the lower-filter lists of the system's devices are kept this way).
bool RegistryMultiStringSet(const char* subkey, const char* name, const char* item, bool present, HKEY root) {
  std::vector<std::string> list;
  if (!ReadList(root, subkey, name, &list)) return false;
  auto it = std::find_if(list.begin(), list.end(), [&](const std::string& s) { return SameText(s, item); });
  // Nothing is written when the list is already as wanted: item wanted and found, or unwanted and
  // absent. Past this line, a wanted item is known to be missing and an unwanted one found, so
  // `it` can be erased.
  if (present == (it != list.end())) return true;
  if (present)
    list.insert(list.begin(), item);
  else
    list.erase(it);
  return RegistryWriteMultiString(subkey, name, list, root);
}

namespace {
bool MoveItem(const char* subkey, const char* name, const char* item, HKEY root, bool first) {
  std::vector<std::string> list;
  if (!ReadList(root, subkey, name, &list)) return false;
  auto it = std::find_if(list.begin(), list.end(), [&](const std::string& s) { return SameText(s, item); });
  // Unlike RegistryMultiStringSet, a move does not add a missing item; it fails and writes
  // nothing.
  if (it == list.end()) return false;
  // Copied before the erase, which invalidates `it`. The stored spelling is kept: moving "ABC"
  // when the list holds "abc" puts back "abc".
  std::string kept = *it;
  list.erase(it);
  if (first)
    list.insert(list.begin(), kept);
  else
    list.push_back(kept);
  return RegistryWriteMultiString(subkey, name, list, root);
}
}  // namespace

bool RegistryMultiStringMoveFirst(const char* subkey, const char* name, const char* item, HKEY root) {
  return MoveItem(subkey, name, item, root, true);
}
bool RegistryMultiStringMoveLast(const char* subkey, const char* name, const char* item, HKEY root) {
  return MoveItem(subkey, name, item, root, false);
}

bool RegistryMultiStringRemove(const char* subkey, const char* name, const char* item, HKEY root) {
  std::vector<std::string> list;
  if (!ReadList(root, subkey, name, &list)) return false;
  auto it = std::find_if(list.begin(), list.end(), [&](const std::string& s) { return SameText(s, item); });
  // An absent item is a failure here, while RegistryMultiStringSet with `present` false reports
  // success for it.
  if (it == list.end()) return false;
  list.erase(it);
  return RegistryWriteMultiString(subkey, name, list, root);
}

// Values that exist only in the destination stay. A failure stops at once and leaves the values
// copied so far, which RegistryCopyTree cleans up by deleting the new key.
bool RegistryCopyValues(HKEY destination, HKEY source) {
  for (DWORD i = 0;; ++i) {
    char name[16384];
    DWORD name_size = sizeof name, type = 0, size = 0;
    w::LONG r = w::RegEnumValueA(source, i, name, &name_size, nullptr, &type, nullptr, &size);
    if (r == w::ERROR_NO_MORE_ITEMS) return true;
    if (r != w::ERROR_SUCCESS) return false;
    std::vector<uint8_t> data(size);
    // The first call replaced the buffer's capacity with the name's length, so the capacity is set
    // again before the name is read a second time.
    name_size = sizeof name;
    if (w::RegEnumValueA(source, i, name, &name_size, nullptr, &type, data.data(), &size) != w::ERROR_SUCCESS)
      return false;
    if (w::RegSetValueExA(destination, name, 0, type, data.data(), size) != w::ERROR_SUCCESS) return false;
  }
}

bool RegistryDeleteTree(HKEY root, const char* subkey) {
  HKEY key;
  if (w::RegOpenKeyExA(root, subkey, 0, w::KEY_ALL_ACCESS, &key) != w::ERROR_SUCCESS) return false;
  for (;;) {
    char name[256];
    DWORD size = sizeof name;
    // Index 0 is asked for each time because deleting a subkey moves the next one into its place;
    // a rising index would skip keys. An enumeration error also ends the loop, and the final
    // delete then decides the result.
    if (w::RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != w::ERROR_SUCCESS) break;
    // A child that cannot be deleted must end the loop, or index 0 would return it forever.
    // Children deleted before it are not restored.
    if (!RegistryDeleteTree(key, name)) {
      w::RegCloseKey(key);
      return false;
    }
  }
  w::RegCloseKey(key);
  return w::RegDeleteKeyA(root, subkey) == w::ERROR_SUCCESS;
}

namespace {
bool CopyInto(HKEY dst_root, const char* dst_subkey, HKEY src_root, const char* src_subkey) {
  HKEY src, dst;
  DWORD disposition;
  if (w::RegOpenKeyExA(src_root, src_subkey, 0, w::KEY_READ, &src) != w::ERROR_SUCCESS) return false;
  // The copy is created with the source's class name.
  DWORD class_size = 0;
  std::vector<char> key_class;
  if (w::RegQueryInfoKeyA(src, nullptr, &class_size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr) == w::ERROR_SUCCESS) {
    // The reported length leaves out the terminator, so one more byte is needed: a class name of 3
    // characters takes a buffer of 4. A key without a class still gets 1 byte, so an empty vector
    // below means that the first query failed.
    key_class.resize(class_size + 1);
    class_size = static_cast<DWORD>(key_class.size());
  }
  if (key_class.empty() ||
      w::RegQueryInfoKeyA(src, key_class.data(), &class_size, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr) != w::ERROR_SUCCESS ||
      w::RegCreateKeyExA(dst_root, dst_subkey, 0, key_class.data(), w::REG_OPTION_NON_VOLATILE, w::KEY_ALL_ACCESS,
                         nullptr, &dst, &disposition) != w::ERROR_SUCCESS) {
    // Only the source is open here, as creating the destination is the last step of the condition.
    w::RegCloseKey(src);
    return false;
  }
  bool ok = RegistryCopyValues(dst, src);
  for (DWORD i = 0; ok; ++i) {
    char name[256];
    DWORD size = sizeof name;
    w::LONG r = w::RegEnumKeyExA(src, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (r == w::ERROR_NO_MORE_ITEMS) break;
    // Both handles serve as roots for the next level, so the subkey is created under the same
    // name. A failure at any depth clears `ok` and ends the loops above it.
    ok = r == w::ERROR_SUCCESS && CopyInto(dst, name, src, name);
  }
  w::RegCloseKey(dst);
  w::RegCloseKey(src);
  return ok;
}
}  // namespace

bool RegistryCopyTree(HKEY dst_root, const char* dst_subkey, HKEY src_root, const char* src_subkey) {
  // Checked before the destination is touched, so a missing source does not cost the caller an
  // existing destination key.
  if (!RegistryKeyExists(src_subkey, src_root)) return false;
  if (RegistryKeyExists(dst_subkey, dst_root) && !RegistryDeleteTree(dst_root, dst_subkey)) return false;
  if (CopyInto(dst_root, dst_subkey, src_root, src_subkey)) return true;
  // Removes what was copied before the failure. The replaced destination is already gone and does
  // not come back.
  RegistryDeleteTree(dst_root, dst_subkey);
  return false;
}

bool RegistryMoveTree(HKEY dst_root, const char* dst_subkey, HKEY src_root, const char* src_subkey) {
  // False can also mean that the copy is complete but the source could not be fully deleted.
  return RegistryCopyTree(dst_root, dst_subkey, src_root, src_subkey) && RegistryDeleteTree(src_root, src_subkey);
}

}  // namespace uilib
