// The Win32 registry calls over the kernel's registry. An HKEY is a kernel key handle; the
// predefined keys open their kernel path on each use.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/nt/registry.h"
#include "platform/nt/text.h"
#include "platform/win32/win32.h"

namespace platform::win32 {

namespace {

namespace nt = platform::nt;

// Carries out the Win32 registry calls on kernel keys and turns kernel statuses into Win32 errors.
// Predefined keys are mapped to kernel paths here; most calls go through WithKey, which opens such
// a key just for the call, while opening, creating and deleting go through Open. Text values are
// stored as UTF-16LE and handed out as UTF-8, so sizes reported to callers are those of the
// converted text. Names and data leave through two copy helpers that differ in how they count the
// terminator.
const char* PredefinedPath(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "\\Registry\\Machine";
  if (key == HKEY_USERS) return "\\Registry\\User";
  if (key == HKEY_CURRENT_USER) return "\\Registry\\User\\Current";
  if (key == HKEY_CLASSES_ROOT) return "\\Registry\\Machine\\Software\\Classes";
  return nullptr;
}

// Also takes success statuses, which come out as ERROR_SUCCESS, so callers can pass a kernel
// result straight through. A handle to a deleted key is reported as an invalid handle.
LONG ToError(nt::NTSTATUS status) {
  if (status == nt::STATUS_KEY_DELETED) return ERROR_INVALID_HANDLE;
  return static_cast<LONG>(RtlNtStatusToDosError(status));
}

// Opens (or creates) `subkey` below `key`.
LONG Open(HKEY key, const char* subkey, bool create, HKEY* result, DWORD* disposition,
          const char* key_class = nullptr) {
  const std::string_view made_class = key_class ? key_class : "";
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Trailing backslashes are dropped, so "Software\\Foo\\" opens "Software\\Foo". A path that
  // still starts with a backslash is refused, since subkeys are relative to `key`.
  std::string sub = subkey ? subkey : "";
  while (!sub.empty() && sub.back() == '\\') sub.pop_back();
  if (!sub.empty() && sub[0] == '\\') return ERROR_INVALID_PARAMETER;
  nt::HANDLE handle;
  nt::NTSTATUS status;
  // Stays 0 when the key is only opened, which the disposition below reports as an existing key.
  uint32_t how = 0;
  if (const char* root = PredefinedPath(key)) {
    // HKEY_CURRENT_USER with "Software" becomes "\\Registry\\User\\Current\\Software".
    std::string path = sub.empty() ? root : std::string(root) + "\\" + sub;
    // The predefined roots always exist.
    bool make = create || sub.empty();
    // A root goes through the create call even for a plain open, so it comes into being at first
    // use; the class is passed on only when the caller asked to create.
    status = make ? nt::ZwCreateKey(&handle, path, &how, nullptr, create ? made_class : std::string_view())
                  : nt::ZwOpenKey(&handle, path);
  } else {
    if (!key) return ERROR_INVALID_HANDLE;
    // For an ordinary handle the kernel resolves the subkey relative to `key`.
    status = create ? nt::ZwCreateKey(&handle, sub, &how, key, made_class) : nt::ZwOpenKey(&handle, sub, key);
  }
  if (!nt::NT_SUCCESS(status)) return ToError(status);
  if (disposition) *disposition = how == nt::REG_CREATED_NEW_KEY ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = handle;
  return ERROR_SUCCESS;
}

// Runs `fn` with a kernel handle for `key` (a predefined key is opened for the call).
template <typename Fn>
LONG WithKey(HKEY key, Fn fn) {
  // The handle opened for a predefined key is closed as soon as `fn` returns, so `fn` must not
  // keep it. The result of `fn` is what the caller sees.
  if (PredefinedPath(key)) {
    HKEY opened;
    LONG error = Open(key, nullptr, false, &opened, nullptr);
    if (error != ERROR_SUCCESS) return error;
    LONG result = fn(opened);
    nt::ZwClose(opened);
    return result;
  }
  if (!key) return ERROR_INVALID_HANDLE;
  return fn(key);
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The value's data as the 8-bit calls see it: text types as UTF-8 with their NULs.
std::string Narrow(const nt::RegValue& v) {
  // Other types pass through byte for byte.
  if (!IsText(v.type)) return std::string(v.data.begin(), v.data.end());
  std::u16string wide;
  // Pairs are read low byte first, and an odd last byte is dropped. A NUL is added only if
  // missing, so empty text data gives one byte. A stored "é" (E9 00 00 00) becomes C3 A9 00, 3
  // bytes.
  for (size_t i = 0; i + 1 < v.data.size(); i += 2)
    wide += static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
  if (wide.empty() || wide.back() != u'\0') wide += u'\0';
  return nt::Utf16ToUtf8(wide);
}

// Null data with a size is a size query and succeeds. A buffer that is too small gets
// ERROR_MORE_DATA and the needed size, with nothing copied.
LONG CopyOut(const std::string& bytes, uint8_t* data, DWORD* size) {
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(bytes.size());
  if (data && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

// On entry the size counts room for the NUL, on return it does not: "Run" needs 4 and reports 3.
// If the buffer is too small, the size is left as it was, so the caller does not learn the length
// needed.
LONG CopyName(const std::string& text, char* name, DWORD* name_size) {
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  if (text.size() + 1 > *name_size) return ERROR_MORE_DATA;
  std::memcpy(name, text.c_str(), text.size() + 1);
  *name_size = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD, DWORD, HKEY* result) {
  return Open(key, subkey, false, result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD, char* key_class, DWORD, DWORD, void*,
                     HKEY* result, DWORD* disposition) {
  // Null is refused, but an empty string passes and stands for `key` itself.
  if (!subkey) return ERROR_INVALID_PARAMETER;
  return Open(key, subkey, true, result, disposition, key_class);
}

LONG RegQueryInfoKeyA(HKEY key, char* key_class, DWORD* class_size, DWORD*, DWORD* subkeys,
                      DWORD* max_subkey_name, DWORD* max_subkey_class, DWORD* values,
                      DWORD* max_value_name, DWORD* max_value_data, DWORD*, void*) {
  return WithKey(key, [&](HKEY k) -> LONG {
    nt::RegKeyInfo info;
    nt::NTSTATUS status = nt::ZwQueryKey(k, &info);
    if (!nt::NT_SUCCESS(status)) return ToError(status);
    // The data sizes are those the 8-bit calls hand out.
    DWORD longest_data = 0;
    nt::RegValue v;
    // The sizes have to be measured on the converted data, so every value is read. UTF-8 can be
    // shorter or longer than what is stored: "ab" with its NUL shrinks from 6 bytes to 3, while a
    // Chinese character can grow from 2 to 3.
    for (uint32_t i = 0; nt::NT_SUCCESS(nt::ZwEnumerateValueKey(k, i, &v)); ++i)
      longest_data = std::max(longest_data, static_cast<DWORD>(Narrow(v).size()));
    if (subkeys) *subkeys = info.subkeys;
    if (max_subkey_name) *max_subkey_name = info.max_subkey_name;
    if (max_subkey_class) *max_subkey_class = info.max_subkey_class;
    if (values) *values = info.values;
    if (max_value_name) *max_value_name = info.max_value_name;
    if (max_value_data) *max_value_data = longest_data;
    // The counts above are already written, so a class buffer that is too small still leaves them
    // valid. The class size follows the rule of CopyName, except that on ERROR_MORE_DATA it is set
    // to the length without the NUL.
    if (key_class) {
      if (!class_size) return ERROR_INVALID_PARAMETER;
      if (info.class_name.size() + 1 > *class_size) {
        *class_size = static_cast<DWORD>(info.class_name.size());
        return ERROR_MORE_DATA;
      }
      std::memcpy(key_class, info.class_name.c_str(), info.class_name.size() + 1);
    }
    if (class_size) *class_size = static_cast<DWORD>(info.class_name.size());
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY key) {
  // Nothing is held open for a predefined key between calls, so there is nothing to close.
  if (PredefinedPath(key)) return ERROR_SUCCESS;
  return nt::NT_SUCCESS(nt::ZwClose(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, uint8_t* data,
                      DWORD* size) {
  return WithKey(key, [&](HKEY k) -> LONG {
    nt::RegValue v;
    // A null name means the key's default value, which has the empty name.
    nt::NTSTATUS status = nt::ZwQueryValueKey(k, name ? name : "", &v);
    if (!nt::NT_SUCCESS(status)) return ToError(status);
    // Written before the size check, so a size query or ERROR_MORE_DATA still gives the type.
    if (type) *type = v.type;
    return CopyOut(Narrow(v), data, size);
  });
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const uint8_t* data,
                    DWORD size) {
  if (size && !data) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> bytes(data, data + size);
  if (IsText(type)) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Only one NUL is removed, so "ab" stores the same 6 bytes with or without its terminator, and
    // the second closing NUL of a REG_MULTI_SZ list survives.
    if (!text.empty() && text.back() == '\0') text.pop_back();  // the NUL is added back below
    std::u16string wide = nt::Utf8ToUtf16(text);
    wide += u'\0';
    bytes.clear();
    for (char16_t c : wide) {
      // Low byte first, the order in which Narrow reads it back.
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
  }
  return WithKey(key, [&](HKEY k) -> LONG {
    return ToError(nt::ZwSetValueKey(k, name ? name : "", type, bytes.data(),
                                     static_cast<uint32_t>(bytes.size())));
  });
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  return WithKey(key, [&](HKEY k) -> LONG {
    return ToError(nt::ZwDeleteValueKey(k, name ? name : ""));
  });
}

LONG RegDeleteKeyA(HKEY key, const char* subkey) {
  if (!subkey || !*subkey) return ERROR_INVALID_PARAMETER;
  HKEY victim;
  LONG error = Open(key, subkey, false, &victim, nullptr);
  if (error != ERROR_SUCCESS) return error;
  // The status is kept so that the handle is closed whether or not the delete succeeded.
  nt::NTSTATUS status = nt::ZwDeleteKey(victim);
  nt::ZwClose(victim);
  return ToError(status);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, char*, DWORD*,
                   void*) {
  return WithKey(key, [&](HKEY k) -> LONG {
    std::string sub;
    nt::NTSTATUS status = nt::ZwEnumerateKey(k, index, &sub);
    // Translated separately because callers count `index` up from 0 until they see
    // ERROR_NO_MORE_ITEMS.
    if (status == nt::STATUS_NO_MORE_ENTRIES) return ERROR_NO_MORE_ITEMS;
    if (!nt::NT_SUCCESS(status)) return ToError(status);
    return CopyName(sub, name, name_size);
  });
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, DWORD* type,
                   uint8_t* data, DWORD* data_size) {
  return WithKey(key, [&](HKEY k) -> LONG {
    nt::RegValue v;
    nt::NTSTATUS status = nt::ZwEnumerateValueKey(k, index, &v);
    if (status == nt::STATUS_NO_MORE_ENTRIES) return ERROR_NO_MORE_ITEMS;
    if (!nt::NT_SUCCESS(status)) return ToError(status);
    // The name goes first: if it does not fit, neither type nor data is written. Once it fits,
    // *name_size holds the length without the NUL, so a caller retrying after ERROR_MORE_DATA for
    // the data must set it back to the buffer size.
    LONG error = CopyName(v.name, name, name_size);
    if (error != ERROR_SUCCESS) return error;
    if (type) *type = v.type;
    return CopyOut(Narrow(v), data, data_size);
  });
}

LONG RegFlushKey(HKEY key) {
  // For a predefined key the flush is applied to its root, opened just for this call.
  return WithKey(key, [](HKEY k) -> LONG { return ToError(nt::ZwFlushKey(k)); });
}

}  // namespace platform::win32
