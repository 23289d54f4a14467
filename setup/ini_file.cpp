// The INI object model.
#include "setup/ini_file.h"

#include <cstring>
#include <memory>

#include "platform/win32/nls.h"
#include "setup/ansi_wide_shim.h"

namespace setup {

namespace w32 = platform::win32;

namespace {

constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_INVALID_NAME = 123;

// Fills in only what the failing step knows. Load and Save catch the exception by reference, add
// the file, section, line text and line count, and pass the same object on.
[[noreturn]] void Throw(int kind, uint32_t code, std::string message) {
  CQzIniFileException e;
  e.kind = kind;
  e.code = code;
  e.message = std::move(message);
  throw e;
}

}  // namespace

// The new count is kept in a local because the member is gone once the object has deleted itself.
// Only the call that brings the count to 0 deletes.
uint32_t IniRefCounted::Release() {
  uint32_t n = --count_;
  if (n == 0) delete this;
  return n;
}

// ---- enumerator and collections

template <typename T>
size_t IniEnumerator<T>::Next(size_t count, T** out) {
  // Each object handed out carries an added reference that the caller must release. The position
  // is an index into the live list, not a copy of it, so repeated calls go on where the last one
  // stopped and objects appended meanwhile are still reached. A result below `count`, or 0 without
  // a list, means the end.
  size_t n = 0;
  while (list_ && n < count && position_ < list_->size()) {
    T* object = (*list_)[position_++];
    object->AddRef();
    out[n++] = object;
  }
  return n;
}

template <typename T>
bool IniEnumerator<T>::Reset() {
  position_ = 0;
  return list_ != nullptr;
}

template <typename T>
IniCollection<T>::~IniCollection() {
  RemoveAll();
}

// The first object entered under a name keeps it. A later one with the same name is refused here
// but stays in the list, so it is still saved while lookups give the first. The map holds no
// references of its own and relies on the list to keep its objects alive.
template <typename T>
bool IniCollection<T>::Map(const std::string& name, T* object) {
  auto& bucket = buckets_[Bucket(name)];
  for (auto& [n, o] : bucket)
    if (n == name) return false;
  bucket.emplace_back(name, object);
  return true;
}

template <typename T>
T* IniCollection<T>::Find(const std::string& name) const {
  for (auto& [n, o] : buckets_[Bucket(name)])
    if (n == name) return o;
  return nullptr;
}

// Name and object must both match, so an object whose name was refused by Map cannot take away the
// entry of the one that holds it.
template <typename T>
void IniCollection<T>::Unmap(const std::string& name, const T* object) {
  auto& bucket = buckets_[Bucket(name)];
  for (size_t i = 0; i < bucket.size(); ++i) {
    if (bucket[i].first == name && bucket[i].second == object) {
      bucket.erase(bucket.begin() + static_cast<long>(i));
      return;
    }
  }
}

// The map entries go before the release, since that may destroy the object and the map would keep
// a dangling pointer. Every bucket is searched because the name an object was mapped under is not
// stored in a form the collection knows.
template <typename T>
void IniCollection<T>::RemoveAt(size_t index) {
  if (index >= list_.size()) return;
  T* object = list_[index];
  list_.erase(list_.begin() + static_cast<long>(index));
  for (auto& bucket : buckets_)
    std::erase_if(bucket, [object](const auto& entry) { return entry.second == object; });
  object->Release();
}

// The list is moved to a local first, so the collection is already empty while the objects are
// being released. An object that someone else still holds a reference to outlives this call.
template <typename T>
void IniCollection<T>::RemoveAll() {
  for (auto& bucket : buckets_) bucket.clear();
  std::vector<T*> list;
  list.swap(list_);
  for (T* object : list) object->Release();
}

// The template members are defined in this source file, so other files can link only against the
// types instantiated here. A collection of another type needs its own lines.
template class IniEnumerator<IniLine>;
template class IniEnumerator<IniSection>;
template class IniCollection<IniLine>;
template class IniCollection<IniSection>;

// ---- sections

IniSection::IniSection() : lines_(nullptr) { lines_ = new IniCollection<IniLine>(); }

IniSection::~IniSection() { delete lines_; }

bool IniSection::GetValue(const std::string& key, std::string* out) const {
  // AddKeyLine maps lines under the trimmed key, so the lookup has to trim as well.
  IniLine* line = lines_->Find(TrimBlanks(key));
  if (!line) return false;
  *out = line->value;
  return true;
}

bool IniSection::GetLineText(int position, std::string* out) const {
  if (position < 0) return false;
  // Positions 0 and 1 both give index 0. In a section of seven lines, 7 gives index 6, the last
  // one, and 8 fails.
  size_t index = position == 0 ? 0 : static_cast<size_t>(position) - 1;
  if (index >= lines_->list().size()) return false;
  *out = lines_->list()[index]->value;
  return true;
}

// The key is stored as written, so that saving gives back its blanks, but mapped without them.
// Append takes over the reference from CreateObject, so there is nothing to release here. A
// repeated key adds a line that only the list knows.
void IniSection::AddKeyLine(const std::string& key, const std::string& value) {
  IniLine* line = lines_->CreateObject();
  line->key = key;
  line->value = value;
  lines_->Append(line);
  lines_->Map(TrimBlanks(key), line);
}

// The key stays empty, which tells WriteSection to write the value alone without "=". The line is
// not mapped, so GetValue cannot find it.
void IniSection::AddLine(const std::string& text) {
  IniLine* line = lines_->CreateObject();
  line->value = text;
  lines_->Append(line);
}

// Map names are trimmed but this key is not, so " k " does not find a line mapped as "k". Removing
// the mapped line does not map a later line with the same key in its place.
bool IniSection::RemoveKey(const std::string& key) {
  IniLine* line = lines_->Find(key);
  if (!line) return false;
  const auto& list = lines_->list();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == line) {
      lines_->RemoveAt(i);
      return true;
    }
  }
  return false;
}

// Counts from 0, unlike GetLineText: index 1 here is position 2 there.
bool IniSection::RemoveLineAt(int index) {
  if (index < 0 || static_cast<size_t>(index) >= lines_->list().size()) return false;
  lines_->RemoveAt(static_cast<size_t>(index));
  return true;
}

void IniSection::RemoveAllLines() { lines_->RemoveAll(); }

// ---- stream

void CTCharStream::CloseStream() {
  if (handle_) w32::CloseHandle(handle_);
  handle_ = nullptr;
  encoding_ = kClosed;
}

int CTCharStream::OpenStream(const char* path, int mode) {
  if (handle_) {
    // The members are cleared before the close, so the stream counts as closed even when
    // CloseHandle fails.
    w32::HANDLE h = handle_;
    handle_ = nullptr;
    encoding_ = kClosed;
    if (!w32::CloseHandle(h)) return 0;
  }
  if (!path || mode < kRead || mode > kWriteUtf16) {
    w32::SetLastError(87);
    return 0;
  }
  mode_ = mode;
  if (mode == kRead) {
    handle_ = ShimCreateFile(path, w32::GENERIC_READ, w32::FILE_SHARE_READ, nullptr, w32::OPEN_EXISTING,
                             0x08000000 /* sequential scan */, nullptr);
    // Both failure values become null, because the other methods take any non-null handle for an
    // open file.
    if (handle_ == w32::INVALID_HANDLE_VALUE || !handle_) {
      handle_ = nullptr;
      return 0;
    }
    uint8_t mark[2];
    w32::DWORD n = 0;
    if (!w32::ReadFile(handle_, mark, 2, &n, nullptr)) {
      CloseStream();
      return 0;
    }
    // After the mark the position is already at the first character. Without one, the two bytes
    // read belong to the text, so the position goes back to 0. A file shorter than two bytes
    // counts as ANSI.
    if (n == 2 && mark[0] == 0xFF && mark[1] == 0xFE) {
      encoding_ = kUtf16;
    } else {
      encoding_ = kAnsi;
      if (w32::SetFilePointer(handle_, 0, nullptr, w32::FILE_BEGIN) == w32::INVALID_SET_FILE_POINTER) {
        CloseStream();
        return 0;
      }
    }
    return 1;
  }
  // An existing file is emptied at this point, before any line has been written.
  handle_ = ShimCreateFile(path, w32::GENERIC_WRITE, 0, nullptr, w32::CREATE_ALWAYS, w32::FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (handle_ == w32::INVALID_HANDLE_VALUE || !handle_) {
    handle_ = nullptr;
    return 0;
  }
  encoding_ = mode == kWriteUtf16 ? kUtf16 : kAnsi;
  // The mark is written once on opening, so WriteLine only ever adds text.
  if (encoding_ == kUtf16) {
    static const uint8_t kMark[2] = {0xFF, 0xFE};
    w32::DWORD n = 0;
    if (!w32::WriteFile(handle_, kMark, 2, &n, nullptr) || n != 2) {
      CloseStream();
      return 0;
    }
  }
  return 1;
}

// Reads pieces from the current position until one holds an LF, then sets the position just behind
// that LF, since a piece usually runs past it. `*size` is the buffer's capacity on entry and the
// line's length on return. When a line does not fit or cannot be converted, the position returns
// to `start`, so the same line can be read again.
int CTCharStream::ReadLine(char* buffer, int32_t* size) {
  if (!handle_) {
    w32::SetLastError(w32::ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!buffer || !size || *size <= 0) {
    w32::SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  uint32_t start = w32::SetFilePointer(handle_, 0, nullptr, w32::FILE_CURRENT);
  if (start == w32::INVALID_SET_FILE_POINTER) return 0;
  const size_t unit = encoding_ == kUtf16 ? 2 : 1;
  std::string raw;
  size_t line_end = std::string::npos;  // the offset of the LF in `raw`
  size_t scanned = 0;
  while (line_end == std::string::npos) {
    char piece[256];
    w32::DWORD n = 0;
    if (!w32::ReadFile(handle_, piece, sizeof piece, &n, nullptr)) return 0;
    if (n == 0) break;
    raw.append(piece, n);
    // `scanned` is kept between pieces and moves by whole units, so a UTF-16 unit split over two
    // reads is tested only once both bytes are there. Both bytes count: U+010A is stored as 0A 01
    // and is not a line end.
    for (; scanned + unit <= raw.size(); scanned += unit) {
      bool lf = unit == 1 ? raw[scanned] == '\n' : (raw[scanned] == '\n' && raw[scanned + 1] == 0);
      if (lf) {
        line_end = scanned;
        break;
      }
    }
  }
  // Only the end of the file gives -1. A blank line still has its CR LF in `raw` and gives length
  // 0.
  if (raw.empty()) {
    *size = -1;
    return 1;
  }
  // A last line without LF is taken to the end of the file. In UTF-16 an odd byte at the end is
  // left out of the text but still passed over: of 7 bytes, 6 become three characters.
  size_t consumed = line_end == std::string::npos ? raw.size() : line_end + unit;
  std::string text = raw.substr(0, line_end == std::string::npos ? raw.size() - raw.size() % unit : line_end);
  std::string line;
  if (unit == 1) {
    line = text;
  } else {
    std::u16string wide(text.size() / 2, u'\0');
    // The casts keep a byte such as E9 from being sign-extended, which would turn U+00E9 into
    // U+FFE9.
    for (size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(uint8_t(text[2 * i]) | (uint8_t(text[2 * i + 1]) << 8));
    size_t cr = wide.find(u'\r');
    if (cr != std::u16string::npos) wide.resize(cr);
    // A character the ANSI code page cannot hold fails the line.
    w32::BOOL used = w32::FALSE;
    // The first call only measures and reports whether a default character had to stand in. An
    // empty line skips it, because the function fails for a length of 0 and that would look like
    // an error.
    int n = wide.empty() ? 0
                         : w32::WideCharToMultiByte(w32::CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                                    nullptr, 0, nullptr, &used);
    if ((!wide.empty() && n == 0) || used) {
      w32::SetFilePointer(handle_, static_cast<int32_t>(start), nullptr, w32::FILE_BEGIN);
      w32::SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
    line.resize(static_cast<size_t>(n));
    if (n) w32::WideCharToMultiByte(w32::CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), line.data(), n, nullptr, nullptr);
  }
  // The line ends at its first CR, so files with CR LF and files with a bare LF read alike.
  size_t cr = line.find('\r');
  if (cr != std::string::npos) line.resize(cr);
  // One byte is kept for the closing NUL: a buffer of 1024 takes 1023 characters. Error 0 tells
  // this case from a real failure, and `*size` tells the caller how much room to bring.
  if (line.size() > static_cast<size_t>(*size) - 1) {
    *size = static_cast<int32_t>(line.size());
    w32::SetFilePointer(handle_, static_cast<int32_t>(start), nullptr, w32::FILE_BEGIN);
    w32::SetLastError(0);
    return 0;
  }
  std::memcpy(buffer, line.c_str(), line.size() + 1);
  *size = static_cast<int32_t>(line.size());
  // For "short\r\n" at offset 0, `consumed` is 7, so the next call starts at offset 7.
  w32::SetFilePointer(handle_, static_cast<int32_t>(start + consumed), nullptr, w32::FILE_BEGIN);
  return 1;
}

int CTCharStream::WriteLine(const std::string& text) {
  if (!handle_ || mode_ == kRead) {
    w32::SetLastError(w32::ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string bytes;
  if (encoding_ == kUtf16) {
    std::u16string wide;
    // Empty text skips the conversion, which fails for a length of 0, and becomes a bare CR LF.
    if (!text.empty()) {
      int n = w32::MultiByteToWideChar(w32::CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
      if (n == 0) return 0;
      wide.resize(static_cast<size_t>(n));
      w32::MultiByteToWideChar(w32::CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    }
    wide += u"\r\n";
    for (char16_t c : wide) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
  } else {
    bytes = text + "\r\n";
  }
  w32::DWORD n = 0;
  if (!w32::WriteFile(handle_, bytes.data(), static_cast<w32::DWORD>(bytes.size()), &n, nullptr) || n != bytes.size())
    return 0;
  return 1;
}

// ---- file

CIniFile::CIniFile() : sections_(new IniCollection<IniSection>()) {}

CIniFile::~CIniFile() {
  RemoveAllSections();
  delete sections_;
}

// `*out` is left alone when the name is not found. The pointer is good only while the section
// stays in the list.
bool CIniFile::GetSection(const std::string& name, IniSection** out) const {
  IniSection* s = sections_->Find(name);
  if (!s) return false;
  *out = s;
  return true;
}

// A repeated name gives a second section in the list, but the map keeps the first, so GetSection
// goes on returning that one.
void CIniFile::AddSection(const std::string& name) {
  IniSection* s = sections_->CreateObject();
  s->SetName(name);
  sections_->Append(s);
  sections_->Map(name, s);
}

void CIniFile::RemoveAllSections() { sections_->RemoveAll(); }

// The first non-blank character picks out headers and comments; other lines are key lines or plain
// ones. The trimmed copy serves only that test and the header's name, while `line` is stored
// untouched. The current section is kept by name, so lines after a repeated header join the first
// section of that name.
void CIniFile::ParseLine(const std::string& line, std::string* current_section) {
  std::string t = TrimLeft(line);
  if (!t.empty() && t[0] == '[') {
    size_t close = t.find(']');
    // A `close` of 1 means "[]". Text behind the bracket is ignored.
    if (close == std::string::npos || close == 1) Throw(4, 13, "Improperly formed section name.");
    std::string name = TrimBlanks(t.substr(1, close - 1));
    if (name.find_first_of("=[];\t") != std::string::npos) Throw(4, 13, "Illegal character(s) in section name.");
    AddSection(name);
    *current_section = name;
    return;
  }
  IniSection* section = nullptr;
  // Lines ahead of the first header need the unnamed section, which Load adds before it reads
  // anything.
  if (!GetSection(*current_section, &section)) Throw(4, ERROR_INVALID_NAME, "Could not find INI section.");
  if (!t.empty() && t[0] == ';') {
    section->AddLine(line);
    return;
  }
  size_t eq = line.find('=');
  size_t quote = line.find('"');
  // The "=" must not come first and must stand before any quote. `Name="a=b"` has "=" at 4 and the
  // quote at 5, so it is a key line; `"a=b" c` has the quote at 0 and stays plain.
  if (eq != std::string::npos && eq != 0 && (quote == std::string::npos || eq < quote)) {
    std::string key = line.substr(0, eq);
    if (TrimBlanks(key).find_first_of("[];\t") != std::string::npos)
      Throw(4, 13, "Illegal character(s) in key name.");
    section->AddKeyLine(key, line.substr(eq + 1));
    return;
  }
  section->AddLine(line);
}

void CIniFile::Load(const std::string& file_name) {
  RemoveAllSections();
  file_name_ = file_name;
  if (file_name.empty()) {
    Throw(5, ERROR_INVALID_NAME, "The filename member of CIniFile has not been initialized.");
  }
  CTCharStream stream;
  std::string current = kUnnamed;
  std::string text;
  int32_t line_number = 0;
  try {
    if (!stream.OpenStream(file_name.c_str(), CTCharStream::kRead))
      Throw(4, w32::GetLastError(), "Call to CTCharStream::OpenStream( " + file_name + " ) failed.");
    // Remembered so that Save writes the file in the encoding it was read in.
    utf16_ = stream.GetEncoding() == CTCharStream::kUtf16;
    AddSection(current);
    std::vector<char> buffer(1024);
    while (true) {
      int32_t size = static_cast<int32_t>(buffer.size());
      if (!stream.ReadLine(buffer.data(), &size)) {
        uint32_t error = w32::GetLastError();
        // Only error 0 with a length beyond the buffer's room means a long line. A line of 3005
        // characters grows the buffer to 3006 bytes, and it keeps that size for later lines.
        if (error != 0 || size <= static_cast<int32_t>(buffer.size()) - 1)
          Throw(4, error, "Failed to read line from file:" + file_name);
        // A longer line: read it again with room for it.
        buffer.resize(static_cast<size_t>(size) + 1);
        size = static_cast<int32_t>(buffer.size());
        if (!stream.ReadLine(buffer.data(), &size)) Throw(4, w32::GetLastError(), "Failed to read line from file:" + file_name);
      }
      if (size < 0) break;
      text.assign(buffer.data(), static_cast<size_t>(size));
      ParseLine(text, &current);
      // Counted after parsing, so a failure reports the number of lines handled before it.
      ++line_number;
    }
  } catch (CQzIniFileException& e) {
    // If reading failed, `text` still holds the last line that was read.
    e.file_name = file_name;
    e.section_name = current;
    e.line_text = text;
    e.line_number = line_number;
    stream.CloseStream();
    RemoveAllSections();
    file_name_.clear();
    throw;
  } catch (...) {
    stream.CloseStream();
    RemoveAllSections();
    file_name_.clear();
    throw;
  }
  stream.CloseStream();
}

void CIniFile::WriteSection(CTCharStream& stream, IniSection* section, int32_t* line_count,
                            std::string* last_line) {
  IniEnumerator<IniLine>* e = section->GetLines()->CreateEnumerator();
  if (!e || !e->HasList()) Throw(5, 13, "Failed to reset the enumerator for INI section lines.");
  std::unique_ptr<IniEnumerator<IniLine>, void (*)(IniEnumerator<IniLine>*)> guard(
      e, [](IniEnumerator<IniLine>* p) { p->Release(); });
  IniLine* line = nullptr;
  while (e->Next(1, &line) == 1) {
    if (!line) Throw(5, 13, "The array of INI sections contains null pointers.");
    // Lines are written whole, however long.
    *last_line = line->key.empty() ? line->value : line->key + "=" + line->value;
    // The text has been copied by now, and the list still holds its own reference to the line.
    line->Release();
    if (!stream.WriteLine(*last_line)) Throw(5, w32::GetLastError(), "Failed to write a line to the output stream");
    ++*line_count;
  }
}

// Writes the sections in list order. The new file name stays only if everything succeeds; an
// object that never loaded a file writes ANSI.
void CIniFile::Save(const std::string& file_name) {
  std::string previous = file_name_;
  file_name_ = file_name;
  if (file_name.empty()) {
    file_name_ = previous;
    Throw(4, ERROR_INVALID_NAME, "The filename member of CIniFile has not been initialized.");
  }
  CTCharStream stream;
  std::string section_name, last_line;
  int32_t line_count = 0;
  try {
    if (!stream.OpenStream(file_name.c_str(), utf16_ ? CTCharStream::kWriteUtf16 : CTCharStream::kWriteAnsi))
      Throw(5, w32::GetLastError(), "Failed to open the output stream");
    IniEnumerator<IniSection>* e = sections_->CreateEnumerator();
    if (!e || !e->Reset()) Throw(5, 13, "Failed to reset the enumerator.");
    std::unique_ptr<IniEnumerator<IniSection>, void (*)(IniEnumerator<IniSection>*)> guard(
        e, [](IniEnumerator<IniSection>* p) { p->Release(); });
    IniSection* section = nullptr;
    while (e->Next(1, &section) == 1) {
      // Gives back the reference from Next even when a write throws.
      std::unique_ptr<IniSection, void (*)(IniSection*)> hold(section, [](IniSection* s) { s->Release(); });
      section->GetName(&section_name);
      // The unnamed section gets no header. Load puts it first, so its lines land ahead of all
      // headers again.
      if (section_name != kUnnamed) {
        last_line = "[" + section_name + "]";
        if (!stream.WriteLine(last_line)) Throw(5, w32::GetLastError(), "Failed to write a line to the output stream");
        ++line_count;
      }
      WriteSection(stream, section, &line_count, &last_line);
    }
  } catch (CQzIniFileException& e) {
    e.file_name = file_name;
    e.section_name = section_name;
    e.line_text = last_line;
    e.line_number = line_count;
    stream.CloseStream();
    file_name_ = previous;
    throw;
  } catch (...) {
    stream.CloseStream();
    file_name_ = previous;
    throw;
  }
  stream.CloseStream();
}

}  // namespace setup
