// The profile engine: one scan over the file's lines finds the section, the key line and the
// insertion point; a change writes the new text to a temporary file beside the profile and
// renames it over the profile in one step, so the old content is never lost.
#include "api/profile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "api/scramble.h"

namespace api {

namespace {

// The carriage return counts as a blank so that lines ending in CR LF compare like those ending in
// LF alone.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result is a view into the same characters, so its position in the profile is kept and
// nothing is copied.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// tolower is undefined for negative values other than EOF, which a plain char above 0x7F may be;
// hence the cast.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char x, char y) { return Lower(x) == Lower(y); });
  return it != hay.end();
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  // The length test must come first, or the subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && EqualNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// What one scan of a profile found.
struct Scan {
  bool section_found = false;
  size_t insert_at = 0;     // just behind the section's last non-comment line
  bool key_found = false;
  size_t block_begin = 0;   // just behind the previous non-empty line (blank lines belong to the key)
  size_t line_begin = 0;    // where the key line itself begins
  size_t line_next = 0;     // just behind the key line
  // This view and the next point into the scanned text, which must outlive the Scan.
  std::string_view key;
  std::string_view value;
  bool section_has_keys = false;
};

// In "[A]\r\nx=1\r\n\r\ny=2\r\n" the key y gives block_begin 10 (the blank line), line_begin 12
// and line_next 17. The scan stops at the first hit, so insert_at covers the whole section only
// when no key was found.
Scan ScanProfile(std::string_view text, std::string_view section, const char* key, const char* match) {
  Scan s;
  bool in_section = false;
  size_t prev_next = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // A last line without '\n' ends at the text's size, which also ends the loop.
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view t = Trim(text.substr(pos, end - pos));
    if (t.empty()) {
      // prev_next is deliberately not moved, so blank lines count towards the next key's block.
      // Comment lines do move it and so survive when the key below them is deleted.
      pos = next;
      continue;
    }
    if (t.front() == '[') {
      // Only the first section of the wanted name is searched; a later one with the same name is
      // not reached.
      if (in_section) break;  // the wanted section ends here
      std::string_view name = t.substr(1);
      // Without a ']' the rest of the line is the name. Blanks inside the brackets are part of it.
      name = name.substr(0, name.find(']'));
      in_section = EqualNoCase(name, section);
      if (in_section) {
        s.section_found = true;
        s.insert_at = next;
      }
    } else if (t.front() != ';' && in_section) {
      // Lines without '=' move the insertion point too, so a new key goes behind them.
      s.insert_at = next;
      size_t eq = t.find('=');
      if (eq != std::string_view::npos) {
        s.section_has_keys = true;
        // "Key = abc" splits into the key "Key" and the value "abc", while the match is searched
        // in " = abc", equals sign included.
        std::string_view k = TrimRight(t.substr(0, eq));
        if ((key == nullptr || EqualNoCase(k, key)) &&
            (match == nullptr || ContainsNoCase(t.substr(k.size()), match))) {
          s.key_found = true;
          s.block_begin = prev_next;
          s.line_begin = pos;
          s.line_next = next;
          s.key = k;
          s.value = Trim(t.substr(eq + 1));
          return s;
        }
      }
    }
    prev_next = next;
    pos = next;
  }
  return s;
}

// "/x/a.ini" gives "/x", "/a.ini" gives "/" and "a.ini" gives ".". The temporary file is made
// there so that the rename stays within one directory.
std::string DirectoryOf(const std::string& file) {
  size_t cut = file.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : file.substr(0, cut);
}

// Writes `text` to a new file beside `file` and renames it over `file`.
bool ReplaceFile(const std::string& file, const std::string& text) {
  std::optional<FileInfo> old = QueryFileInfo(file);
  constexpr uint32_t kOwnerWrite = 0200;
  if (old && !(old->mode & kOwnerWrite)) return false;  // a read-only profile stays as it is
  std::string temp;
  FileHandle f = CreateTempFileIn(DirectoryOf(file), &temp);
  if (f == kNoFile) return false;
  // The data is flushed before the rename, so the profile's name is not given to a file whose
  // content has yet to reach the medium.
  bool ok = WriteToFile(f, text.data(), text.size()) == text.size() && FlushFile(f);
  CloseFile(f);
  // The rename brings in the temporary file's own permissions, so the old ones are copied to it
  // first.
  if (ok && old) ok = SetFileMode(temp, old->mode);
  if (ok) ok = RenameFile(temp, file);
  if (!ok) DeleteFileAt(temp);
  return ok;
}

}  // namespace

std::optional<std::string> ProfileLoadFile(const std::string& file, bool* is_dcf) {
  if (is_dcf) *is_dcf = false;
  FileHandle f = OpenExistingFile(file);
  if (f == kNoFile) {
    // A missing profile reads as empty; one that exists but cannot be opened is left alone.
    if (QueryFileAttributes(file)) return std::nullopt;
    return std::string();
  }
  std::optional<uint64_t> length = SeekFileEnd(f);
  // SeekFileEnd leaves the position at the end, so it must go back to 0 before the read. The
  // largest accepted length is 59999.
  if (!length || *length >= kProfileSizeLimit || !SetFilePosition(f, 0)) {
    CloseFile(f);
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(*length), '\0');
  size_t got = ReadFromFile(f, text.data(), text.size());
  CloseFile(f);
  // A short read is refused: a later change would otherwise write the partial text back as the
  // whole profile.
  if (got != text.size()) return std::nullopt;
  // A file named just ".dcf" is not taken as scrambled, since its name must be longer than the
  // suffix.
  if (file.size() > 4 && EndsWithNoCase(file, ".dcf")) {
    if (is_dcf) *is_dcf = true;
    if (!UnscrambleProfile(reinterpret_cast<uint8_t*>(text.data()), text.size())) return std::nullopt;
  }
  return text;
}

std::optional<std::string> ProfileFind(std::string_view text, const char* section,
                                       const char* key, const char* match) {
  if (!section) return std::nullopt;
  Scan s = ScanProfile(text, section, key, match);
  if (!s.key_found) return std::nullopt;
  // The value is copied because the scan's view depends on the caller's text.
  return std::string(s.value);
}

ProfileEdit ProfileEditText(std::string_view text, const char* section, const char* key,
                            const char* match, const char* value) {
  ProfileEdit edit;
  if (!section) return edit;
  Scan s = ScanProfile(text, section, key, match);
  edit.ok = true;
  if (!value) {
    if (!s.key_found) return edit;  // nothing to delete
    edit.changed = true;
    // The cut starts at the block, so the blank lines above the key go with it; a replacement
    // starts at the key line and keeps them.
    edit.text = std::string(text.substr(0, s.block_begin)) + std::string(text.substr(s.line_next));
    return edit;
  }
  // The same value in the same spelling needs no write; a change of case is written.
  if (s.key_found && s.value == std::string_view(value)) return edit;
  // With neither a given key nor a found line there is no name to write under.
  if (!key && !s.key_found) {
    edit.ok = false;
    return edit;
  }
  // The key as the caller spelled it (the file's own spelling when the caller named none).
  std::string line = std::string(key ? std::string_view(key) : s.key) + "=" + value + "\r\n";
  edit.changed = true;
  if (s.key_found) {
    edit.text = std::string(text.substr(0, s.line_begin)) + line + std::string(text.substr(s.line_next));
  } else if (s.section_found) {
    // This is also reached when the key exists but its text does not contain the match: a second
    // line with the same key is then added behind the section's last line.
    edit.text = std::string(text.substr(0, s.insert_at));
    // A last line without a line end gets one first, or the new key would run on in the same line.
    if (s.insert_at > 0 && text[s.insert_at - 1] != '\n') edit.text += "\r\n";
    edit.text += line;
    edit.text += text.substr(s.insert_at);
  } else {
    // The leading line end closes an unfinished last line; where the text already ends with one,
    // it leaves an empty line before the new section.
    edit.text = std::string(text) + "\r\n[" + section + "]\r\n" + line;
  }
  return edit;
}

bool ProfileUpdate(const std::string& file, const char* section, const char* key,
                   const char* match, char* buffer, size_t length) {
  if (!section) return false;
  bool is_dcf = false;
  std::optional<std::string> text = ProfileLoadFile(file, &is_dcf);
  if (!text) return false;
  if (length > 0) {
    std::optional<std::string> value = ProfileFind(*text, section, key, match);
    if (!value || !buffer) return false;
    size_t n = std::min(value->size(), length - 1);
    std::memcpy(buffer, value->data(), n);
    buffer[n] = '\0';
    return true;
  }
  ProfileEdit edit = ProfileEditText(*text, section, key, match, buffer);
  if (!edit.ok) return false;
  // This comes before the ".dcf" test, so a change that alters nothing succeeds even on a
  // scrambled profile.
  if (!edit.changed) return true;
  if (is_dcf) return false;
  return ReplaceFile(file, edit.text);
}

bool ProfileReadString(const std::string& file, const char* section, const char* key,
                       char* buffer, size_t length) {
  return ProfileReadMatchingString(file, section, key, nullptr, buffer, length);
}

bool ProfileReadMatchingString(const std::string& file, const char* section, const char* key,
                               const char* match, char* buffer, size_t length) {
  char scratch[10];
  // ProfileUpdate takes a length of 0 as a write or delete. The scratch buffer keeps the call a
  // read, and its result then tells only whether the key exists.
  if (!buffer || length == 0) {
    buffer = scratch;
    length = sizeof scratch;
  }
  return ProfileUpdate(file, section, key, match, buffer, length);
}

bool ProfileWriteString(const std::string& file, const char* section, const char* key,
                        const char* value) {
  return ProfileWriteMatchingString(file, section, key, nullptr, value);
}

bool ProfileWriteMatchingString(const std::string& file, const char* section, const char* key,
                                const char* match, const char* value) {
  // A null value becomes an empty one, because a null buffer would make ProfileUpdate delete the
  // line. The copy also provides the writable pointer it expects.
  std::string v = value ? value : "";
  return ProfileUpdate(file, section, key, match, v.data(), 0);
}

// A null key deletes the section's first key line.
bool ProfileDeleteKey(const std::string& file, const char* section, const char* key) {
  return ProfileUpdate(file, section, key, nullptr, nullptr, 0);
}

bool ProfileSectionIsEmpty(const std::string& file, const char* section) {
  if (!section) return true;
  std::optional<std::string> text = ProfileLoadFile(file, nullptr);
  if (!text) return true;
  // The empty key only keeps the scan going; the flag is set at the first line with '=', whatever
  // its key.
  return !ScanProfile(*text, section, "", nullptr).section_has_keys;
}

}  // namespace api
