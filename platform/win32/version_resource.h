// Version resources: the version information a program's or driver's file carries, as the
// Win32 stand-in's GetFileVersionInfoSizeA, GetFileVersionInfoA and VerQueryValueA read it.
//
// A file carries its resource as one marked block anywhere in its bytes: the 16 bytes of
// kVersionMark, a u32 length (little-endian) and the resource. The resource is a tree of nodes
// {u16 length, u16 value length, u16 type, key (UTF-16, NUL-terminated), value, children},
// every part starting on a 4-byte boundary of the resource and every node's length counting its
// padding. Type 1 values are UTF-16 texts (value length in characters with the NUL), type 0
// values bytes. The tree of one file:
//
//   "VS_VERSION_INFO"            the fixed file information (52 bytes, below)
//     "StringFileInfo"
//       "040904B0"               language 0x0409, code page 0x04B0 (upper-case hexadecimal)
//         "CompanyName" "FileDescription" "FileVersion" "InternalName" "OriginalFilename"
//         "ProductName" "ProductVersion"
//     "VarFileInfo"
//       "Translation"            u16 language, u16 code page
//
// The encoder is constexpr, so that a program embeds its own block at compile time
// (EmbeddedVersionResource); WriteStandInFile writes the file of a deliverable whose code lives
// inside the programs here (a driver, a library): the block and nothing else of substance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/deliverables.h"

namespace platform::win32 {

inline constexpr char kVersionMark[16] = {'Q', 'U', 'I', 'L', 'L', 'O', 'N', '.',
                                          'V', 'E', 'R', 'S', 'I', 'O', 'N', '\0'};
inline constexpr size_t kVersionMarkBytes = sizeof kVersionMark + 4;
inline constexpr size_t kFixedFileInfoBytes = 52;
inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

// What one file's resource says.
struct VersionFields {
  std::string_view file_version;
  std::string_view product_version;
  std::string_view company;
  std::string_view description;
  std::string_view internal_name;
  std::string_view original_filename;
  std::string_view product_name;
  uint32_t file_type = kFileTypeApp;
  uint16_t language = 0x0409;
  uint16_t code_page = 0x04B0;
};

// A version text read as numbers (the fixed information's versions): "1.04.08a" is 1, 4, 8 and
// the letter's upper-case code (65); up to four dotted numbers, a closing letter taking the
// fourth place.
constexpr uint64_t VersionNumber(std::string_view text) {
  uint64_t parts[4] = {0, 0, 0, 0};
  bool letter = false;
  if (!text.empty()) {
    char last = text.back();
    if (last >= 'a' && last <= 'z') last = static_cast<char>(last - 'a' + 'A');
    if (last >= 'A' && last <= 'Z') {
      parts[3] = static_cast<uint64_t>(last);
      letter = true;
      text.remove_suffix(1);
    }
  }
  size_t part = 0;
  for (char c : text) {
    if (c == '.') {
      ++part;
    } else if (c >= '0' && c <= '9' && part < (letter ? 3u : 4u)) {
      parts[part] = (parts[part] * 10 + static_cast<uint64_t>(c - '0')) & 0xFFFF;
    }
  }
  return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}

constexpr VersionFields FieldsOf(const Deliverable& d) {
  VersionFields f;
  f.file_version = kReleaseVersion;
  f.product_version = kReleaseVersion;
  f.company = kCompanyName;
  f.description = d.description;
  f.internal_name = d.name.substr(0, d.name.find('.'));
  f.original_filename = d.name;
  f.product_name = kProductName;
  f.file_type = d.file_type;
  return f;
}

namespace version_detail {

// Where the encoder's bytes go: a counter, an array being filled, or a vector.
struct Counter {
  size_t n = 0;
  constexpr void Push(uint8_t) { ++n; }
  constexpr void Patch16(size_t, uint16_t) {}
  constexpr size_t Size() const { return n; }
};
struct SpanOut {
  uint8_t* p;
  size_t n = 0;
  constexpr void Push(uint8_t b) { p[n++] = b; }
  constexpr void Patch16(size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v);
    p[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  constexpr size_t Size() const { return n; }
};

template <typename Out>
constexpr void Put16(Out& o, uint32_t v) {
  o.Push(static_cast<uint8_t>(v));
  o.Push(static_cast<uint8_t>(v >> 8));
}
template <typename Out>
constexpr void Put32(Out& o, uint32_t v) {
  Put16(o, v & 0xFFFF);
  Put16(o, v >> 16);
}
template <typename Out>
constexpr void Align4(Out& o, size_t base) {
  while ((o.Size() - base) % 4 != 0) o.Push(0);
}

// One node: the header, the key, the value written by `value`, the children written by
// `children`; the length is patched in at the end.
template <typename Out, typename Value, typename Children>
constexpr void Node(Out& o, size_t base, std::string_view key, uint16_t type,
                    uint16_t value_length, Value value, Children children) {
  const size_t start = o.Size();
  Put16(o, 0);
  Put16(o, value_length);
  Put16(o, type);
  for (char c : key) Put16(o, static_cast<uint8_t>(c));
  Put16(o, 0);
  Align4(o, base);
  value(o);
  Align4(o, base);
  children(o);
  Align4(o, base);
  o.Patch16(start, static_cast<uint16_t>(o.Size() - start));
}

template <typename Out>
constexpr void TextNode(Out& o, size_t base, std::string_view key, std::string_view text) {
  Node(o, base, key, 1, static_cast<uint16_t>(text.size() + 1),
       [&](Out& out) {
         for (char c : text) Put16(out, static_cast<uint8_t>(c));
         Put16(out, 0);
       },
       [](Out&) {});
}

constexpr char HexDigit(uint32_t v) {
  return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10));
}

template <typename Out>
constexpr void Resource(Out& o, const VersionFields& f) {
  const size_t base = o.Size();
  char table_key[8] = {};
  const uint32_t pair = uint32_t{f.language} << 16 | f.code_page;
  for (int i = 0; i < 8; ++i) table_key[i] = HexDigit((pair >> (28 - 4 * i)) & 0xF);
  const uint64_t file_version = VersionNumber(f.file_version);
  const uint64_t product_version = VersionNumber(f.product_version);
  Node(
      o, base, "VS_VERSION_INFO", 0, static_cast<uint16_t>(kFixedFileInfoBytes),
      [&](Out& out) {
        Put32(out, kFixedFileInfoSignature);
        Put32(out, 0x00010000);  // structure version
        Put32(out, static_cast<uint32_t>(file_version >> 32));
        Put32(out, static_cast<uint32_t>(file_version));
        Put32(out, static_cast<uint32_t>(product_version >> 32));
        Put32(out, static_cast<uint32_t>(product_version));
        Put32(out, 0x3F);        // flags mask
        Put32(out, 0);           // flags
        Put32(out, 0x00040004);  // operating system: NT, 32-bit Windows
        Put32(out, f.file_type);
        Put32(out, 0);           // subtype
        Put32(out, 0);           // date
        Put32(out, 0);
      },
      [&](Out& out) {
        Node(out, base, "StringFileInfo", 1, 0, [](Out&) {}, [&](Out& sfi) {
          Node(sfi, base, std::string_view(table_key, 8), 1, 0, [](Out&) {}, [&](Out& table) {
            TextNode(table, base, "CompanyName", f.company);
            TextNode(table, base, "FileDescription", f.description);
            TextNode(table, base, "FileVersion", f.file_version);
            TextNode(table, base, "InternalName", f.internal_name);
            TextNode(table, base, "OriginalFilename", f.original_filename);
            TextNode(table, base, "ProductName", f.product_name);
            TextNode(table, base, "ProductVersion", f.product_version);
          });
        });
        Node(out, base, "VarFileInfo", 1, 0, [](Out&) {}, [&](Out& vfi) {
          Node(vfi, base, "Translation", 0, 4,
               [&](Out& value) {
                 Put16(value, f.language);
                 Put16(value, f.code_page);
               },
               [](Out&) {});
        });
      });
}

template <typename Out>
constexpr void Marked(Out& o, const VersionFields& f) {
  for (char c : kVersionMark) o.Push(static_cast<uint8_t>(c));
  Counter count;
  Resource(count, f);
  Put32(o, static_cast<uint32_t>(count.Size()));
  Resource(o, f);
}

}  // namespace version_detail

// Bytes of the marked block of `f`.
constexpr size_t MarkedVersionResourceSize(const VersionFields& f) {
  version_detail::Counter c;
  version_detail::Marked(c, f);
  return c.Size();
}

// The marked block of a deliverable, built at compile time: a program keeps it in its file.
template <size_t Index>
consteval auto EmbeddedVersionResource() {
  constexpr VersionFields fields = FieldsOf(kDeliverables[Index]);
  std::array<uint8_t, MarkedVersionResourceSize(fields)> bytes{};
  version_detail::SpanOut out{bytes.data()};
  version_detail::Marked(out, fields);
  return bytes;
}

// The marked block at run time.
std::vector<uint8_t> MarkedVersionResource(const VersionFields& f);
// The resource inside a file's bytes (the first marked block that parses), empty when none.
std::vector<uint8_t> FindVersionResource(const std::vector<uint8_t>& file);
// Writes the file of a deliverable that has none of its own here: a line naming it and its
// marked block. False when the file cannot be written.
bool WriteStandInFile(const std::string& path, const VersionFields& fields);

}  // namespace platform::win32
