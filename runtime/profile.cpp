// The private-profile engine: one cached file, a line parser, and writes that build the new file
// in a temporary file beside the old one and put it in place in one step.
#include "runtime/profile.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/vmm/vmm.h"
#include "runtime/file.h"
#include "runtime/strings.h"

namespace runtime {

namespace vmm = platform::vmm;

namespace {

constexpr uint32_t kWindowsDirMax = 140;

struct Cache {
  std::mutex mu;  // callers hold the runtime lock; this only guards against stray callers
  bool valid = false;
  bool too_large = false;
  std::u16string path;
  std::string bytes;
};

Cache& TheCache() {
  static Cache* c = new Cache;
  return *c;
}

bool EndsWithDcf(const std::u16string& p) {
  if (p.size() < 4) return false;
  return wcsnicmp(p.c_str() + p.size() - 4, u".DCF", 4) == 0;
}

// The full path of a profile file name, or nullopt when it is too long.
std::optional<std::u16string> FullPath(const char16_t* file) {
  std::u16string name = file ? std::u16string(file) : std::u16string(u"WIN.INI");
  bool absolute =
      !name.empty() && (name[0] == u'\\' || name[0] == u'/' || (name.size() > 1 && name[1] == u':'));
  std::u16string full;
  if (absolute) {
    full = name;
  } else {
    char16_t dir[kWindowsDirMax + 1] = {};
    int n = mbstowcs(dir, vmm::ConfigDirectory().c_str(), kWindowsDirMax);
    if (n < 0) return std::nullopt;
    full = std::u16string(dir, static_cast<size_t>(n));
    if (!full.empty() && full.back() != u'\\' && full.back() != u'/') full += u'\\';
    full += name;
  }
  if (full.size() >= kMaxPath) return std::nullopt;
  return full;
}

std::optional<std::string> Narrow(const std::u16string& p) {
  char buf[kMaxPath];
  int n = wcstombs(buf, p.c_str(), kMaxPath);
  if (n < 0 || static_cast<size_t>(n) != p.size()) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Makes `path` the cached file. False when no file could be had.
bool Load(Cache& c, const std::u16string& path) {
  if (c.valid && wcscmpi(c.path.c_str(), path.c_str()) == 0) return true;
  c.valid = false;
  c.too_large = false;
  c.bytes.clear();
  c.path = path;
  auto narrow = Narrow(path);
  if (!narrow) return false;
  // A plain read opens without write access, so it never touches the file's attributes.
  vmm::FileHandle h = vmm::FileOpen(*narrow, vmm::OpenAction::kOpenExisting, /*read_only=*/true);
  if (h == 0) {
    if (vmm::FileGetAttributes(*narrow)) return false;  // there, but cannot be opened
    h = vmm::FileOpen(*narrow, vmm::OpenAction::kCreateNew);  // missing files are created empty
    if (h == 0) return false;
  }
  int64_t size = vmm::FileSize(h);
  bool ok = size >= 0;
  if (ok && size >= kProfileMaxBytes) {
    c.too_large = true;
  } else if (ok) {
    c.bytes.resize(static_cast<size_t>(size));
    ok = vmm::FileReadAt(h, c.bytes.data(), 0, static_cast<uint32_t>(size)) == size;
  }
  vmm::FileClose(h);
  if (!ok) {
    c.bytes.clear();
    return false;
  }
  if (!c.too_large && EndsWithDcf(path) &&
      !UnscrambleProfile(reinterpret_cast<uint8_t*>(c.bytes.data()),
                         static_cast<uint32_t>(c.bytes.size()))) {
    c.bytes.clear();
    return false;
  }
  c.valid = true;
  return true;
}

bool IsTrim(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

bool SameIgnoringCase(const std::string& a, const char* b) {
  std::string bs(b);
  return a.size() == bs.size() && strnicmp(a.c_str(), b, static_cast<uint32_t>(a.size())) == 0;
}

// Where a section and a key sit in the file.
struct Found {
  bool section = false;
  size_t after_section_line = 0;  // offset just past the section header line
  bool section_line_unterminated = false;
  bool key = false;
  size_t key_line = 0;        // start of the key's line
  size_t after_key_line = 0;  // just past the key's line
  std::string value;
  std::vector<std::string> keys;  // every key name of the section, in order
};

Found Parse(const std::string& text, const char* section, const char* key) {
  Found f;
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t next = nl == std::string::npos ? text.size() : nl + 1;
    size_t a = pos, b = end;
    while (a < b && IsTrim(text[a])) ++a;
    while (b > a && IsTrim(text[b - 1])) --b;
    std::string line = text.substr(a, b - a);
    size_t line_start = pos;
    pos = next;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (inside) break;  // the section ends at the next section header
      size_t close = line.find(']');
      std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (SameIgnoringCase(name, section)) {
        inside = true;
        f.section = true;
        f.after_section_line = next;
        f.section_line_unterminated = nl == std::string::npos;
      }
      continue;
    }
    if (!inside) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    f.keys.push_back(k);
    if (key != nullptr && !f.key && SameIgnoringCase(k, key)) {
      size_t v = eq + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      f.key = true;
      f.value = line.substr(v);
      f.key_line = line_start;
      f.after_key_line = next;
    }
  }
  return f;
}

uint32_t CopyCut(char* buffer, uint32_t size, const std::string& s) {
  uint32_t n = s.size() < size - 1 ? static_cast<uint32_t>(s.size()) : size - 1;
  std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  return n;
}

void ClearLocked(Cache& c) {
  c.valid = false;
  c.too_large = false;
  c.bytes.clear();
  c.bytes.shrink_to_fit();
  c.path.clear();
}

}  // namespace

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                                 char* buffer, uint32_t size, const char16_t* file) {
  if (section == nullptr || size == 0 || buffer == nullptr) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  Cache& c = TheCache();
  std::lock_guard g(c.mu);
  auto path = FullPath(file);
  Found f;
  if (path && Load(c, *path) && !c.too_large) f = Parse(c.bytes, section, key);
  if (key != nullptr) {
    if (f.key) return CopyCut(buffer, size, f.value);
    return CopyCut(buffer, size, default_value ? default_value : "");
  }
  // The key names of the section, each terminated, with an extra NUL after the last.
  uint32_t pos = 0;
  uint32_t first = 0;
  bool any = false;
  for (const std::string& k : f.keys) {
    uint32_t remaining = size - pos;
    if (remaining <= 2) break;
    uint32_t n = k.size() < remaining - 3 ? static_cast<uint32_t>(k.size()) : remaining - 3;
    std::memcpy(buffer + pos, k.data(), n);
    buffer[pos + n] = '\0';
    if (!any) first = n;
    any = true;
    pos += n + 1;
  }
  buffer[pos] = '\0';
  if (!any && size > 1) buffer[1] = '\0';
  return first;
}

int32_t GetPrivateProfileLong(const char* section, const char* key, int32_t default_value,
                              const char16_t* file) {
  char buf[40];
  if (GetPrivateProfileString(section, key, "", buf, sizeof buf, file) == 0) return default_value;
  return static_cast<int32_t>(atol(buf));
}

int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const char16_t* file) {
  if (section == nullptr || key == nullptr || value == nullptr) {
    ClearProfileCache();
    return 0;
  }
  Cache& c = TheCache();
  std::lock_guard g(c.mu);
  auto path = FullPath(file);
  if (!path || !Load(c, *path) || c.too_large) return 0;
  Found f = Parse(c.bytes, section, key);
  // Equal means the whole value, ignoring case: a value that only shares a prefix is written.
  if (f.key && SameIgnoringCase(f.value, value)) return 1;

  std::string line = std::string(key) + "=" + value + "\r\n";
  const std::string& old = c.bytes;
  std::string text;
  if (f.key) {
    text = old.substr(0, f.key_line) + line + old.substr(f.after_key_line);
  } else if (f.section) {
    text = old.substr(0, f.after_section_line);
    if (f.section_line_unterminated) text += "\r\n";
    text += line + old.substr(f.after_section_line);
  } else {
    text = old + "\r\n[" + section + "]\r\n" + line;
  }
  if (text.size() >= kProfileMaxBytes) return 0;
  if (EndsWithDcf(*path))
    ScrambleProfile(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));

  // The new file is written beside the old one and then put in its place in one step.
  size_t slash = path->find_last_of(u"\\/");
  std::u16string dir = slash == std::u16string::npos ? u"" : path->substr(0, slash);
  char16_t temp[kMaxPath] = {};
  if (dir.size() + 12 >= kMaxPath) return 0;
  std::copy(dir.begin(), dir.end(), temp);
  uint32_t h = DosFileCreateTemp(temp);
  if (h == 0) return 0;
  bool ok = text.empty() ||
            DosFileWrite(h, text.data(), static_cast<uint32_t>(text.size())) == text.size();
  DosFileClose(h);
  if (ok) {
    ClearLocked(c);
    ok = FileReplace(path->c_str(), temp) != 0;
  }
  if (!ok) DosFileDelete(temp);
  return ok ? 1 : 0;
}

int WritePrivateProfileLong(const char* section, const char* key, uint32_t value,
                            const char16_t* file) {
  char buf[12];
  ltoa(value, buf, 16);
  return WritePrivateProfileString(section, key, buf, file);
}

void ClearProfileCache() {
  Cache& c = TheCache();
  std::lock_guard g(c.mu);
  ClearLocked(c);
}

}  // namespace runtime
