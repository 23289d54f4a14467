// The setup program's INI object model: CIniFile holds one file as an ordered list of
// IniSection objects, each an ordered list of lines, and keeps every line (comments and blank
// lines too) so that a file loaded, changed and saved keeps its layout. CTCharStream reads and
// writes ANSI files and UTF-16 files (marked FF FE). Failures are thrown as CQzIniFileException.
//
// Sections, lines and enumerators are reference counted: a collection's list holds one
// reference to each of its objects; a new object starts with one reference, which the creator
// hands to the list or releases.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/win32.h"
#include "setup/setup_utils.h"

namespace setup {

struct CQzIniFileException {
  int kind = 4;  // 4 or 5
  uint32_t code = 0;  // a Windows error code
  std::string message;
  std::string file_name;
  std::string section_name;
  std::string line_text;
  int32_t line_number = 0;  // the lines handled before the failing one
  uint32_t reserved = 0;
};

class IniRefCounted {
 public:
  virtual ~IniRefCounted() = default;
  uint32_t AddRef() { return ++count_; }
  // Destroys the object when the count reaches 0.
  uint32_t Release();

 private:
  std::atomic<uint32_t> count_{1};
};

class IniLine : public IniRefCounted {
 public:
  std::string key;    // as written, blanks included; empty for a line that is not key=value
  std::string value;  // the text after "=", as written; the whole line otherwise
};

// Walks a collection's list from its first object forward.
template <typename T>
class IniEnumerator : public IniRefCounted {
 public:
  explicit IniEnumerator(const std::vector<T*>* list) : list_(list) {}
  // Hands out up to `count` objects (each with an added reference); the number handed out.
  size_t Next(size_t count, T** out);
  bool Reset();
  bool HasList() const { return list_ != nullptr; }

 private:
  const std::vector<T*>* list_;
  size_t position_ = 0;
};

// An ordered list of objects and a name map of 17 buckets keyed on the name's first character
// (names compared exactly).
template <typename T>
class IniCollection {
 public:
  virtual ~IniCollection();
  virtual IniEnumerator<T>* CreateEnumerator() { return new IniEnumerator<T>(&list_); }
  virtual void DestroyEnumerator(IniEnumerator<T>* e) { e->Release(); }
  virtual T* CreateObject() { return new T(); }

  const std::vector<T*>& list() const { return list_; }
  // Appends an object, taking over the caller's reference.
  void Append(T* object) { list_.push_back(object); }
  // Enters `name` for `object` unless the name is mapped already; true when entered.
  bool Map(const std::string& name, T* object);
  T* Find(const std::string& name) const;
  void Unmap(const std::string& name, const T* object);
  // Removes the object at `index` from the list (and every map entry for it) and releases it.
  void RemoveAt(size_t index);
  void RemoveAll();

 private:
  static size_t Bucket(const std::string& name) {
    return name.empty() ? 0 : static_cast<unsigned char>(name[0]) % 17;
  }
  std::vector<T*> list_;
  std::array<std::vector<std::pair<std::string, T*>>, 17> buckets_;
};

class IniSection : public IniRefCounted {
 public:
  IniSection();
  ~IniSection() override;

  void GetName(std::string* out) const { *out = name_; }
  void SetName(const std::string& name) { name_ = name; }
  IniCollection<IniLine>* GetLines() { return lines_; }
  // The value of the key's first line, as stored; the key is trimmed before the lookup.
  bool GetValue(const std::string& key, std::string* out) const;
  // The value text of the line at a position counted from 1 (0 also gives the first line).
  bool GetLineText(int position, std::string* out) const;
  void AddKeyLine(const std::string& key, const std::string& value);
  void AddLine(const std::string& text);
  // Removes the mapped line of `key` (exactly as passed).
  bool RemoveKey(const std::string& key);
  // Removes the line at a position counted from 0.
  bool RemoveLineAt(int index);
  void RemoveAllLines();

 protected:
  virtual IniCollection<IniLine>* CreateLineCollection() { return new IniCollection<IniLine>(); }

 private:
  std::string name_;
  IniCollection<IniLine>* lines_;
};

// Reads and writes one file line by line: ANSI (bytes as they are) or UTF-16 little-endian with
// the FF FE mark, converted from and to the ANSI code page.
class CTCharStream {
 public:
  enum Mode { kRead = 0, kWriteAnsi = 1, kWriteUtf16 = 2 };
  enum Encoding { kClosed = 0, kAnsi = 1, kUtf16 = 2 };

  CTCharStream() = default;
  virtual ~CTCharStream() { CloseStream(); }
  CTCharStream(const CTCharStream&) = delete;
  CTCharStream& operator=(const CTCharStream&) = delete;

  // 1 opened, 0 failed (the thread's last error tells why).
  int OpenStream(const char* path, int mode);
  // Reads one line into `buffer` of `*size` bytes. End of file: succeeds with *size = -1. A line
  // that does not fit: fails with error 0 and its length in *size, the position back at its
  // start.
  int ReadLine(char* buffer, int32_t* size);
  // Writes the text and CR LF.
  int WriteLine(const std::string& text);
  void CloseStream();
  int GetEncoding() const { return handle_ ? encoding_ : kClosed; }

 private:
  platform::win32::HANDLE handle_ = nullptr;
  int mode_ = kRead;
  int encoding_ = kClosed;
};

class CIniFile {
 public:
  static constexpr const char* kUnnamed = "$$$unnamed$$$";

  CIniFile();
  virtual ~CIniFile();
  CIniFile(const CIniFile&) = delete;
  CIniFile& operator=(const CIniFile&) = delete;

  // Reads the file; on failure the file name is emptied again and the exception passes on,
  // with no sections left.
  void Load(const std::string& file_name);
  // Writes every section; on failure the previous file name is put back.
  void Save(const std::string& file_name);
  // The section without an added reference.
  bool GetSection(const std::string& name, IniSection** out) const;
  void AddSection(const std::string& name);
  void RemoveAllSections();

  const std::string& file_name() const { return file_name_; }
  bool utf16() const { return utf16_; }
  const std::vector<IniSection*>& sections() const { return sections_->list(); }

 protected:
  virtual IniCollection<IniSection>* CreateSectionCollection() { return new IniCollection<IniSection>(); }
  virtual void ParseLine(const std::string& line, std::string* current_section);
  virtual void WriteSection(CTCharStream& stream, IniSection* section, int32_t* line_count,
                            std::string* last_line);

 private:
  std::string file_name_;
  IniCollection<IniSection>* sections_;
  bool utf16_ = false;
};

}  // namespace setup
