// Product settings in the registry, the OEM options file and the product INI.
#include "programs/uilib/settings.h"

#include <cstring>
#include <vector>

#include "api/profile.h"
#include "api/scramble.h"
#include "platform/win32/system.h"

namespace uilib {

namespace w = platform::win32;

namespace {

// Reads and writes the product's settings in the registry and reads options from a scrambled file
// in the product folder. Product readers try the current key and then the earlier one, while
// product writers use the current key only, so a written setting hides the older one. The options
// path is built from the "AppPath" value; the file is loaded and descrambled in memory, then
// either returned as text or passed through a temporary file to the profile reader. Nothing is
// cached except the path in OemFlag, whose Init must run before Query, so each option lookup reads
// the file again.
bool ReadValue(HKEY root, const char* subkey, const char* name, DWORD* type, void* buffer, DWORD size) {
  HKEY key;
  if (w::RegOpenKeyExA(root, subkey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return false;
  // Holds the buffer's capacity on the way in; a larger value makes the query fail. The length
  // that comes out is not passed on, so callers here zero their buffers first.
  DWORD got = size;
  bool ok = w::RegQueryValueExA(key, name, nullptr, type, static_cast<uint8_t*>(buffer), &got) == w::ERROR_SUCCESS;
  w::RegCloseKey(key);
  return ok;
}

bool WriteValue(HKEY root, const char* subkey, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key;
  DWORD disposition;
  if (w::RegCreateKeyExA(root, subkey, 0, nullptr, w::REG_OPTION_NON_VOLATILE, w::KEY_WRITE, nullptr, &key,
                         &disposition) != w::ERROR_SUCCESS)
    return false;
  bool ok = w::RegSetValueExA(key, name, 0, type, static_cast<const uint8_t*>(data), size) == w::ERROR_SUCCESS;
  w::RegCloseKey(key);
  return ok;
}

// A product value under the product key, else under the earlier maker's key.
bool ReadWithFallback(HKEY root, const char* name, DWORD* type, void* buffer, DWORD size) {
  // Any failure under the product key leads to the second read, including a value too large for
  // the buffer.
  return ReadValue(root, kProductKey, name, type, buffer, size) ||
         ReadValue(root, kEarlierProductKey, name, type, buffer, size);
}

// The low byte of a DWORD value, sign-extended.
bool ReadLowByte(HKEY root, const char* name, int* value) {
  // Starts at 0 so that a value shorter than 4 bytes leaves the rest 0. Of the result only the low
  // byte counts: 0x101 gives 1 and 0xFF gives -1.
  uint32_t data = 0;
  if (!ReadWithFallback(root, name, nullptr, &data, sizeof data)) return false;
  *value = static_cast<int8_t>(data & 0xFF);
  return true;
}

bool WriteDword(HKEY root, const char* name, uint32_t value) {
  return WriteValue(root, kProductKey, name, w::REG_DWORD, &value, sizeof value);
}

constexpr size_t kOemSizeLimit = 0x8000;

// The descrambled options file, or nothing for a missing, empty or too large file.
bool LoadDescrambled(const std::string& file, std::vector<uint8_t>* text) {
  w::HANDLE h = w::CreateFileA(file.c_str(), w::GENERIC_READ, w::FILE_SHARE_READ, nullptr, w::OPEN_EXISTING,
                               w::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w::INVALID_HANDLE_VALUE) return false;
  DWORD size = w::GetFileSize(h, nullptr);
  // The limit itself is allowed. A failed size query returns 0xFFFFFFFF, which is above the limit
  // and so is refused by the same test.
  bool ok = size > 0 && size <= kOemSizeLimit;
  if (ok) {
    text->resize(size);
    DWORD got = 0;
    // The order matters: the bytes are descrambled in place, and only once the whole file has
    // arrived. After a failure `text` may hold partial or still scrambled data.
    ok = w::ReadFile(h, text->data(), size, &got, nullptr) && got == size &&
         api::UnscrambleProfile(text->data(), text->size());
  }
  w::CloseHandle(h);
  return ok;
}

}  // namespace

// A value longer than `size` bytes fails, and the actual length is not reported.
bool ReadUserValue(const char* subkey, const char* name, DWORD* type, void* buffer, DWORD size) {
  return ReadValue(w::HKEY_CURRENT_USER, subkey, name, type, buffer, size);
}
bool ReadMachineValue(const char* subkey, const char* name, DWORD* type, void* buffer, DWORD size) {
  return ReadValue(w::HKEY_LOCAL_MACHINE, subkey, name, type, buffer, size);
}
bool WriteUserValue(const char* subkey, const char* name, DWORD type, const void* data, DWORD size) {
  return WriteValue(w::HKEY_CURRENT_USER, subkey, name, type, data, size);
}
bool WriteMachineValue(const char* subkey, const char* name, DWORD type, const void* data, DWORD size) {
  return WriteValue(w::HKEY_LOCAL_MACHINE, subkey, name, type, data, size);
}

bool ReadProductFolder(std::string* folder) {
  char buffer[261] = {};
  // One byte less than the zeroed buffer is offered, so a 260-byte value stored without a
  // terminator still ends in a zero.
  if (!ReadWithFallback(w::HKEY_LOCAL_MACHINE, "AppPath", nullptr, buffer, 260)) return false;
  *folder = buffer;
  return true;
}

bool ReadInstalledUser(uint32_t* first_bytes, bool* is_text) {
  // Only the first 4 bytes count; a longer value still answers them.
  std::vector<uint8_t> data(1024);
  DWORD type = 0;
  if (!ReadWithFallback(w::HKEY_CURRENT_USER, "InstalledUser", &type, data.data(), static_cast<DWORD>(data.size())))
    return false;
  // The buffer starts zeroed, so a short value is padded: the text "A" gives the byte 0x41
  // followed by three zeros.
  std::memcpy(first_bytes, data.data(), 4);
  *is_text = type == w::REG_SZ;
  return true;
}

bool WriteInstalledUser(const char* user) {
  // The terminator is stored too, so "ab" takes 3 bytes. `user` must not be null.
  return WriteValue(w::HKEY_CURRENT_USER, kProductKey, "InstalledUser", w::REG_SZ, user,
                    static_cast<DWORD>(std::strlen(user) + 1));
}

bool ReadUserEnabled(int* value) { return ReadLowByte(w::HKEY_CURRENT_USER, "UserEnabled", value); }
// The full 32 bits are stored, but ReadUserEnabled returns only the signed low byte: 300 (0x12C)
// reads back as 44 (0x2C).
bool WriteUserEnabled(uint32_t value) { return WriteDword(w::HKEY_CURRENT_USER, "UserEnabled", value); }

bool ReadEnableDrtDm(int* value) {
  uint32_t data = 0;
  if (ReadValue(w::HKEY_LOCAL_MACHINE, kProductKey, "EnableDrtDm", nullptr, &data, sizeof data)) {
    *value = static_cast<int8_t>(data & 0xFF);
    return true;
  }
  // `value` is an input here, so the caller must set it to the default before the call. When the
  // earlier key has no value either, the result is false and that default is still in place.
  WriteEnableDrtDm(*value != 0);
  if (!ReadValue(w::HKEY_LOCAL_MACHINE, kEarlierProductKey, "EnableDrtDm", nullptr, &data, sizeof data)) return false;
  *value = static_cast<int8_t>(data & 0xFF);
  return true;
}
bool WriteEnableDrtDm(bool on) { return WriteDword(w::HKEY_LOCAL_MACHINE, "EnableDrtDm", on ? 1 : 0); }

bool ReadDefaultDrive(char* letter) {
  int value;
  if (!ReadLowByte(w::HKEY_CURRENT_USER, "DefaultDrive", &value)) return false;
  *letter = static_cast<char>(value);
  return true;
}
bool WriteDefaultDrive(char letter) {
  // The cast to unsigned keeps a character above 0x7F from being sign-extended into the upper
  // bytes. 'C' is stored as 67.
  return WriteDword(w::HKEY_CURRENT_USER, "DefaultDrive", static_cast<uint8_t>(letter));
}

bool ReadPnpRebootPrompt(int* value) { return ReadLowByte(w::HKEY_CURRENT_USER, "PNPRebootPrompt", value); }
bool WritePnpRebootPrompt(uint32_t value) { return WriteDword(w::HKEY_CURRENT_USER, "PNPRebootPrompt", value); }

bool ReadBuildVersion(char* buffer, DWORD size) {
  // The stored bytes are copied as they are and no terminator is added.
  return ReadWithFallback(w::HKEY_LOCAL_MACHINE, "BuildVersion", nullptr, buffer, size);
}
bool ReadBuildOem(char* buffer, DWORD size) {
  return ReadWithFallback(w::HKEY_LOCAL_MACHINE, "BuildOEM", nullptr, buffer, size);
}

bool WriteNoSaveSettings(uint32_t value) {
  // This policy belongs to the Windows shell, so it goes under the Explorer key of the machine
  // hive and not under the product key.
  return WriteValue(w::HKEY_LOCAL_MACHINE, kExplorerPolicyKey, "NoSaveSettings", w::REG_DWORD, &value, sizeof value);
}

// ---- OEM options

std::string OemOptionsPath() {
  std::string folder;
  // The result can be ignored because a failed read leaves `folder` empty. The name is appended
  // without a separator, so "AppPath" must end in a backslash.
  ReadProductFolder(&folder);
  return folder + kOemOptionsFile;
}

bool ReadOemOption(const std::string& file, const char* section, const char* key, std::string* out) {
  std::vector<uint8_t> text;
  if (!LoadDescrambled(file, &text)) return false;
  // The plain text goes to a temporary file that the profile reader reads and that is deleted.
  char folder[261] = {}, temp[300] = {};
  // With 0 as its number argument, GetTempFileNameA also creates the file, so every return after
  // this line has to delete it.
  if (!w::GetTempPathA(sizeof folder, folder) || !w::GetTempFileNameA(folder, "tzk", 0, temp)) return false;
  w::HANDLE h = w::CreateFileA(temp, w::GENERIC_WRITE, 0, nullptr, w::CREATE_ALWAYS, w::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w::INVALID_HANDLE_VALUE) {
    w::DeleteFileA(temp);
    return false;
  }
  DWORD written = 0;
  bool ok = w::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  // The file was opened without sharing, so it must be closed before the profile reader can open
  // it.
  w::CloseHandle(h);
  char value[256] = {};
  if (ok) ok = api::ProfileReadString(temp, section, key, value, sizeof value);
  w::DeleteFileA(temp);
  // An empty value counts as missing, so on success `out` has at least one character;
  // OemFlag::Query relies on this.
  if (!ok || !value[0]) return false;
  *out = value;
  return true;
}

std::unique_ptr<char[]> LoadOemOptionsText(const std::string& file, size_t* size) {
  std::vector<uint8_t> text;
  if (!LoadDescrambled(file, &text)) return nullptr;
  // One byte more than the file for the terminating zero, which `size` does not count: a 10-byte
  // file gives an 11-byte block and a size of 10.
  auto block = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(block.get(), text.data(), text.size());
  block[text.size()] = 0;
  if (size) *size = text.size();
  return block;
}

bool ReadOemAllOption(const char* key, std::string* out, const char* section) {
  // ReadOemOption leaves `out` alone on failure, so without this a caller's old text would look
  // like the option's value.
  out->clear();
  return ReadOemOption(OemOptionsPath(), section ? section : "All", key, out);
}

std::string ProductFullName() {
  std::string name;
  return ReadOemAllOption("FullName", &name) ? name : kNoPconfig;
}

std::string ProductName() {
  std::string name;
  return ReadOemAllOption("Name", &name) ? name : kNoPconfig;
}

bool ReadProductFullName(char* buffer, size_t size) {
  std::string name = ProductFullName();
  // The terminator needs room as well: the 14 characters of the default name fit only from a size
  // of 15. The default counts as success.
  if (name.empty() || name.size() >= size) return false;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return true;
}

// Only builds the path; whether the file exists shows at the first Query. A later change of
// "AppPath" is not seen until Init runs again.
void OemFlag::Init() {
  path_ = OemOptionsPath();
  ready_ = true;
}

bool OemFlag::Query(const char* section, const char* key, bool* on) const {
  std::string value;
  // `ready_` is tested first, so no file is opened before Init. On false `on` keeps the caller's
  // value.
  if (!ready_ || !ReadOemOption(path_, section, key, &value)) return false;
  *on = value[0] == '1';
  return true;
}

std::string ScrambleOemOptions(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // Works in place on a copy, so `text` is unchanged. A failure returns an empty string.
  if (!api::ScrambleProfile(bytes.data(), bytes.size())) return {};
  return std::string(bytes.begin(), bytes.end());
}

bool WriteIniNumber(const char* section, const char* key, long value, const char* file) {
  // The number is written in decimal, with a minus sign when negative. The profile call takes the
  // file first, unlike this function.
  return api::ProfileWriteString(file, section, key, std::to_string(value).c_str());
}

}  // namespace uilib
