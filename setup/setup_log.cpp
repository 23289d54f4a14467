// The setup log and the internal-error report.
#include "setup/setup_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/win32/system.h"
#include "setup/ansi_wide_shim.h"
#include "setup/language.h"
#include "setup/message_box.h"
#include "setup/setup_utils.h"

namespace setup {

namespace w32 = platform::win32;

namespace {

// One mutex guards all fields. `decided` tells "not asked yet" from "asked, and the answer was
// no", which `enabled` alone could not.
struct State {
  std::mutex mu;
  bool decided = false;
  bool enabled = false;
  w32::HANDLE owner = nullptr;
  MessageBoxFunction box = nullptr;
};

// A function-local static is built at the first call, so the state is ready whenever the first log
// line comes.
State& S() {
  static State s;
  return s;
}

}  // namespace

bool IsLoggingEnabled() {
  State& s = S();
  std::lock_guard g(s.mu);
  if (s.decided) return s.enabled;
  s.decided = true;
  char value[w32::MAX_PATH];
  w32::DWORD n = w32::GetEnvironmentVariableA("QZSETUP", value, sizeof value);
  // Zero means unset or empty. A count of the buffer size or more means the value did not fit and
  // the buffer can't be used, so logging stays off.
  if (n == 0 || n >= sizeof value) return s.enabled = false;
  std::string text(value, n), token;
  while (!text.empty()) {
    if (!NextToken(&text, &token, ",", true)) break;
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The whole token must match: "x, Log " enables the log, "LOGGING" does not.
    if (upper == "LOG") return s.enabled = true;
  }
  return s.enabled = false;
}

// "C:\Windows" is cut after its last slash and gives "C:\SETUP.LOG". An empty result tells LogLine
// that there is no place for the log.
std::string SetupLogPath() {
  std::string windows;
  if (!ShimGetWindowsDirectory(&windows) || windows.empty()) return {};
  while (windows.size() > 1 && (windows.back() == '\\' || windows.back() == '/')) windows.pop_back();
  size_t slash = windows.find_last_of("\\/");
  std::string root = slash == std::string::npos ? std::string() : windows.substr(0, slash + 1);
  // A bare drive has no slash left once the trailing ones are stripped: "C:\" became "C:" and gets
  // its backslash back here.
  if (root.empty() && windows.size() >= 2 && windows[1] == ':') root = windows.substr(0, 2) + "\\";
  return root + "SETUP.LOG";
}

void LogLine(const std::string& text, int) {
  if (!IsLoggingEnabled()) return;
  w32::SYSTEMTIME t;
  w32::GetLocalTime(&t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02u/%02u/%02u %02u:%02u:%02u", t.wMonth, t.wDay, t.wYear % 100,
                t.wHour, t.wMinute, t.wSecond);
  // Masking happens here, on the path that LogFormat and ReportInternalError also take, so callers
  // pass their text unmasked.
  std::string line = std::string(stamp) + " - " + MaskPropertyValues(text) + "\r\n";
  std::string path = SetupLogPath();
  if (path.empty()) return;
  // The file is opened and closed for each line, so nothing stays buffered here between lines.
  // OPEN_ALWAYS creates a missing file and keeps an existing one, whose end must then be sought
  // before writing.
  w32::HANDLE h = ShimCreateFile(path.c_str(), w32::GENERIC_WRITE, w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE,
                                 nullptr, w32::OPEN_ALWAYS, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE || !h) return;  // the line is dropped
  w32::SetFilePointer(h, 0, nullptr, w32::FILE_END);
  w32::DWORD written = 0;
  w32::WriteFile(h, line.data(), static_cast<w32::DWORD>(line.size()), &written, nullptr);
  w32::CloseHandle(h);
}

void LogFormat(const char* format, ...) {
  if (!IsLoggingEnabled() || !format) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and the writing pass keeps the
  // original.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A failed or empty format leaves a single NUL, which logs as an empty line.
  std::vector<char> buffer(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  LogLine(buffer.data());
}

void SetMessageBoxCallback(MessageBoxFunction function) {
  std::lock_guard g(S().mu);
  S().box = function;
}

bool IsQuietCommandLine(const std::string& command_line) {
  std::string text = command_line, word;
  while (!TrimBlanks(text).empty()) {
    // Text that can't be split ends the search, and the line counts as not quiet.
    if (!NextToken(&text, &word, " ", false)) break;
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "/qn" || lower == "/qn+" || lower == "/qb-" || word == "/Silent" || word == "/NoPrompt") return true;
  }
  return false;
}

void ReportInternalError(uint16_t module, uint32_t hresult, w32::HANDLE owner) {
  State& s = S();
  if (module == 0 && hresult == 0) {
    std::lock_guard g(s.mu);
    s.owner = owner;
    return;
  }
  if (!IsQuietCommandLine(ShimGetCommandLine())) {
    std::string format, caption;
    GetCatalogText(kMsgErrorCode, &format);
    GetCatalogText(kMsgInternalError, &caption);
    char text[128];
    std::snprintf(text, sizeof text, format.empty() ? "Error Code: %04X.%08X" : format.c_str(),
                  static_cast<unsigned>(module), static_cast<unsigned>(hresult));
    LogLine("Internal Error");
    LogLine(text);
    // The box is chosen under the lock but called after it is released: the mutex is not
    // recursive, so a callback that logs would otherwise block on itself in IsLoggingEnabled.
    MessageBoxFunction box;
    w32::HANDLE box_owner;
    {
      std::lock_guard g(s.mu);
      box = s.box ? s.box : &SystemMessageBox;
      box_owner = s.owner;
    }
    box(box_owner, text, caption, 0x10010);
  }
  throw InternalError{module, hresult};
}

void ResetSetupLog() {
  std::lock_guard g(S().mu);
  S().decided = false;
  S().enabled = false;
  S().owner = nullptr;
  S().box = nullptr;
}

}  // namespace setup
