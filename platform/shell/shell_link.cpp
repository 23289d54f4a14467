// The shell's link object and the logon's run of the Startup folder.
#include "platform/shell/shell_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/bytes.h"
#include "platform/process/process.h"
#include "platform/win32/nls.h"
#include "platform/win32/win32.h"

namespace platform::shell {

namespace w32 = platform::win32;

namespace {

// Stores shortcuts as small binary files and runs those in the Startup folder at logon. ShellLink
// keeps the fields as UTF-16, converting at the ANSI setters and getters, and passes them through
// EncodeShortcut and DecodeShortcut when saving and loading. StartupCommandLines loads each
// shortcut through a ShellLink and builds a command line from it. RunStartupPrograms runs those
// lines one after another, then waits for the programs they left running.
constexpr HRESULT kOk = 0;
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
constexpr uint32_t kUtf8 = 65001;
constexpr size_t kMaxUnits = 1u << 16;  // a field longer than this is no shortcut of ours

HRESULT FromAnsi(const char* text, std::u16string* out) {
  if (!text) return kInvalidArg;
  return w32::ToUtf16(w32::GetACP(), text, out) ? kOk : kInvalidArg;
}

// Text that does not fit is cut and still counts as success: "abcdef" into a buffer of 4 gives
// "abc" and the NUL. A null buffer or a size below 1 is refused, since not even the NUL would fit.
HRESULT ToAnsi(const std::u16string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return kInvalidArg;
  std::string narrow;
  if (!w32::FromUtf16(w32::GetACP(), text, &narrow)) return kFail;
  const size_t n = std::min(narrow.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, narrow.data(), n);
  buffer[n] = 0;
  return kOk;
}

// Turns a UTF-16 file name into the host's path by way of UTF-8, whatever the ANSI code page is. A
// null or empty name is refused.
bool HostName(const char16_t* file, std::string* host) {
  if (!file || !*file) return false;
  std::string name;
  if (!w32::FromUtf16(kUtf8, file, &name)) return false;
  *host = w32::HostFilePath(name.c_str());
  return true;
}

}  // namespace

// The count is in UTF-16 units, not bytes: a path of "AB" is written as 2 in four bytes, then four
// bytes of text. With all three fields empty the result is 20 bytes, 8 of header and 12 of counts.
std::string EncodeShortcut(const ShortcutFields& fields) {
  std::string bytes = "QLNK";
  auto put32 = [&](uint32_t v) {
    char b[4];
    Put32(b, 0, v);
    bytes.append(b, 4);
  };
  put32(1);
  for (const std::u16string* s : {&fields.path, &fields.arguments, &fields.description}) {
    put32(static_cast<uint32_t>(s->size()));
    for (char16_t c : *s) {
      char b[2];
      Put16(b, 0, c);
      bytes.append(b, 2);
    }
  }
  return bytes;
}

// Fields are filled as they are read, so a false result can leave the earlier ones already
// replaced; callers that need the old values must decode into a separate object.
bool DecodeShortcut(const std::string& bytes, ShortcutFields* fields) {
  // The size test comes first so that reading the version at offset 4 stays within the bytes.
  if (bytes.size() < 8 || bytes.compare(0, 4, "QLNK") != 0 || Get32(bytes.data(), 4) != 1) return false;
  size_t at = 8;
  for (std::u16string* s : {&fields->path, &fields->arguments, &fields->description}) {
    // `at` never passes the end, so this unsigned subtraction cannot wrap.
    if (bytes.size() - at < 4) return false;
    const uint32_t units = Get32(bytes.data(), at);
    at += 4;
    // Dividing what is left, rather than doubling `units`, avoids overflow. With 5 bytes left and
    // a count of 3, 5 / 2 is 2, so the field is refused.
    if (units > kMaxUnits || (bytes.size() - at) / 2 < units) return false;
    s->clear();
    for (uint32_t i = 0; i < units; ++i, at += 2) s->push_back(static_cast<char16_t>(Get16(bytes.data(), at)));
  }
  // Bytes left over after the third field make the whole input invalid.
  return at == bytes.size();
}

HRESULT ShellLink::SetPath(const char* path) { return FromAnsi(path, &fields_.path); }
HRESULT ShellLink::SetArguments(const char* arguments) { return FromAnsi(arguments, &fields_.arguments); }
HRESULT ShellLink::SetDescription(const char* description) { return FromAnsi(description, &fields_.description); }
// The wide setters copy the units without conversion, and a null leaves the field as it was.
HRESULT ShellLink::SetPathW(const char16_t* path) {
  if (!path) return kInvalidArg;
  fields_.path = path;
  return kOk;
}
HRESULT ShellLink::SetArgumentsW(const char16_t* arguments) {
  if (!arguments) return kInvalidArg;
  fields_.arguments = arguments;
  return kOk;
}
HRESULT ShellLink::SetDescriptionW(const char16_t* description) {
  if (!description) return kInvalidArg;
  fields_.description = description;
  return kOk;
}
HRESULT ShellLink::GetPath(char* buffer, int size) const { return ToAnsi(fields_.path, buffer, size); }
HRESULT ShellLink::GetArguments(char* buffer, int size) const { return ToAnsi(fields_.arguments, buffer, size); }
HRESULT ShellLink::GetDescription(char* buffer, int size) const { return ToAnsi(fields_.description, buffer, size); }

HRESULT ShellLink::Save(const char16_t* file, bool remember) {
  std::string host;
  if (!HostName(file, &host)) return kInvalidArg;
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out << EncodeShortcut(fields_);
  out.close();
  // The check follows close so that it also catches a failed final flush. A failed open shows up
  // here too, because the stream stays in its failed state.
  if (!out) return kFail;
  // Without `remember` the link keeps its earlier file name, or none, and Resolve answers
  // accordingly.
  if (remember) file_ = file;
  return kOk;
}

HRESULT ShellLink::Load(const char16_t* file) {
  std::string host;
  if (!HostName(file, &host)) return kInvalidArg;
  std::ifstream in(host, std::ios::binary);
  if (!in) return kNotFound;
  std::stringstream s;
  s << in.rdbuf();
  // Decoding into a local means a damaged file leaves the link's fields and file name unchanged.
  ShortcutFields fields;
  if (!DecodeShortcut(s.str(), &fields)) return kFail;
  fields_ = std::move(fields);
  file_ = file;
  return kOk;
}

// Depends only on `file_`, which a successful Load sets, as does a successful Save with
// `remember`.
HRESULT ShellLink::Resolve(w32::HANDLE, uint32_t) { return file_.empty() ? kFail : kOk; }

std::vector<std::string> StartupCommandLines() {
  std::vector<std::string> lines;
  w32::ITEMIDLIST* list = nullptr;
  if (w32::SHGetSpecialFolderLocation(nullptr, w32::CSIDL_STARTUP, &list) != 0) return lines;
  char folder[w32::MAX_PATH] = {};
  const bool found = w32::SHGetPathFromIDListA(list, folder);
  w32::ILFree(list);
  std::error_code ec;
  // The error_code overload reports a missing folder as false instead of throwing, and the result
  // is then an empty list.
  if (!found || !std::filesystem::is_directory(folder, ec)) return lines;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".lnk") files.push_back(entry.path());
  // Directory iteration has no specified order, so sorting is what makes the start order
  // repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::u16string name;
    ShellLink link;
    // A shortcut that cannot be read is skipped and the others still run.
    if (!w32::ToUtf16(kUtf8, file.string(), &name) || link.Load(name.c_str()) != kOk) continue;
    char path[w32::MAX_PATH] = {}, arguments[4096] = {};
    if (link.GetPath(path, sizeof path) != kOk || link.GetArguments(arguments, sizeof arguments) != kOk) continue;
    // The target is quoted so that a space in it does not split it; the arguments stay unquoted
    // because they may be several. C:\My App\a.exe with -x 1 becomes "C:\My App\a.exe" -x 1.
    std::string line = std::string("\"") + path + "\"";
    if (*arguments) line += std::string(" ") + arguments;
    lines.push_back(line);
  }
  return lines;
}

std::vector<uint32_t> RunStartupPrograms() {
  std::vector<uint32_t> codes;
  for (const std::string& line : StartupCommandLines()) {
    w32::STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    w32::PROCESS_INFORMATION info{};
    if (!w32::CreateProcessA(nullptr, line.c_str(), nullptr, nullptr, w32::FALSE, 0, nullptr, nullptr, &startup, &info)) {
      // The error code takes the exit code's place, keeping one result per command line in the
      // same order.
      codes.push_back(w32::GetLastError());
      continue;
    }
    w32::WaitForSingleObject(info.hProcess, w32::INFINITE);
    w32::DWORD code = 0;
    // The exit code is read after the wait, when it is final, and before the handle is closed.
    w32::GetExitCodeProcess(info.hProcess, &code);
    w32::CloseHandle(info.hProcess);
    codes.push_back(code);
  }
  // What the programs started in turn (a copy handing over to the program it copied) belongs to
  // the logon too: it ends when every other program of the machine has ended.
  const auto self = platform::process::CurrentShared();
  // The calling process and the initial one are left out of the count; the caller would otherwise
  // wait for itself forever.
  const auto initial = platform::process::Initial();
  // Each pass takes a fresh list, so programs started meanwhile are waited for as well. There is
  // no time limit: one that stays running keeps this function from returning.
  for (;;) {
    bool others = false;
    for (const auto& p : platform::process::List())
      if (p != self && p != initial) others = true;
    if (!others) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return codes;
}

}  // namespace platform::shell
