// Version resources in files, and the Win32 calls that read them (see version_resource.h).
#include "platform/win32/version_resource.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <new>
#include <set>

#include "platform/core/bytes.h"
#include "platform/win32/win32.h"

namespace platform::win32 {

namespace {

// Builds version resources, finds them inside file contents and answers queries on them, and also
// provides movable memory blocks. A resource is written behind a marker; reading loads the whole
// file, searches for that marker and accepts only what parses as a complete node tree.
// GetFileVersionInfoA gives the caller the resource followed by an equally large area of one-byte
// text copies, and VerQueryValueA returns pointers into that same buffer. Parsing goes through
// ReadNode, which checks bounds before any field is used. The memory blocks are separate and share
// one locked set of live handles.
struct VectorOut {
  std::vector<uint8_t> bytes;
  void Push(uint8_t b) { bytes.push_back(b); }
  // Overwrites two bytes that must already have been pushed, low byte first.
  void Patch16(size_t at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  size_t Size() const { return bytes.size(); }
};

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// One node of a resource of `size` bytes, every field checked against the node and the
// resource before it is used.
struct NodeView {
  size_t start = 0;
  size_t end = 0;  // start + length
  uint16_t value_length = 0;
  uint16_t type = 0;
  size_t key = 0;  // offset of the key's first character
  size_t key_chars = 0;
  size_t value = 0;
  size_t value_bytes = 0;
  size_t children = 0;
};

// A node has three 16-bit fields, a NUL-terminated UTF-16 key, then the value and the children,
// each starting on a multiple of four. For a node at 0 with the key "ab", the key starts at 6, its
// NUL is at 10 and the value starts at 12. The output is only meaningful when the result is true.
bool ReadNode(const uint8_t* r, size_t size, size_t at, NodeView* n) {
  if (at % 4 != 0 || at + 6 > size) return false;
  const size_t length = Get16(r, at);
  // Eight bytes are the least possible: the six of the header and the NUL of an empty key.
  if (length < 8 || at + length > size) return false;
  n->start = at;
  n->end = at + length;
  n->value_length = Get16(r, at + 2);
  n->type = Get16(r, at + 4);
  if (n->type > 1) return false;
  n->key = at + 6;
  size_t p = n->key;
  while (p + 2 <= n->end && Get16(r, p) != 0) p += 2;
  if (p + 2 > n->end) return false;
  n->key_chars = (p - n->key) / 2;
  n->value = Align4(p + 2);
  // The length of a text counts UTF-16 units, that of binary data counts bytes.
  n->value_bytes = n->type == 1 ? size_t{n->value_length} * 2 : n->value_length;
  if (n->value > n->end || n->value_bytes > n->end - n->value) return false;
  // A text ends with its NUL.
  if (n->type == 1 && n->value_length != 0 && Get16(r, n->value + n->value_bytes - 2) != 0)
    return false;
  // A node's length may stop before the padding after its value. Limiting the offset to the end
  // then leaves an empty range of children.
  n->children = std::min(Align4(n->value + n->value_bytes), n->end);
  return true;
}

bool KeyIs(const uint8_t* r, const NodeView& n, std::string_view key) {
  if (n.key_chars != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    uint32_t c = Get16(r, n.key + 2 * i);
    if (c >= 0x80 || std::toupper(static_cast<int>(c)) !=
                         std::toupper(static_cast<unsigned char>(key[i])))
      return false;
  }
  return true;
}

// The root must fill the given size exactly, which rejects most chance bytes that happen to follow
// a marker.
bool ReadRoot(const uint8_t* r, size_t size, NodeView* root) {
  return ReadNode(r, size, 0, root) && root->end == size && KeyIs(r, *root, "VS_VERSION_INFO");
}

// Calls `visit` for every node of the subtree below `n` (depth-first); false when a node
// does not parse.
template <typename Visit>
bool Walk(const uint8_t* r, size_t size, const NodeView& n, Visit visit, int depth = 0) {
  // Bounds the recursion, whatever nesting the data claims.
  if (depth > 8) return false;
  for (size_t at = n.children; at < n.end;) {
    NodeView child;
    if (!ReadNode(r, size, at, &child) || child.end > n.end) return false;
    visit(child);
    if (!Walk(r, size, child, visit, depth + 1)) return false;
    // The next sibling starts right at this end, with no padding added, and ReadNode refuses
    // unaligned offsets. A length of at least eight guarantees that the loop advances.
    at = child.end;
  }
  return true;
}

bool ReadWholeFile(const char* name, std::vector<uint8_t>* bytes) {
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  DWORD size = GetFileSize(h, &high);
  // A nonzero high half means 4 GiB or more, which is refused.
  bool ok = size != INVALID_FILE_SIZE && high == 0;
  if (ok) {
    bytes->resize(size);
    DWORD got = 0;
    ok = size == 0 || (ReadFile(h, bytes->data(), size, &got, nullptr) && got == size);
  }
  CloseHandle(h);
  return ok;
}

// The ANSI copies of the texts follow the resource: the copy of a text whose UTF-16 value lies
// at offset o lies at resource size + o / 2.
size_t AnsiOffset(size_t resource_size, size_t value) { return resource_size + value / 2; }

// ---- movable memory ----

struct GlobalBlock {
  std::vector<uint8_t> data;
  uint32_t locks = 0;
};
// Guards the set of live blocks and their lock counts.
std::mutex g_global_mu;
std::set<GlobalBlock*>& Globals() {
  // Never deleted, so the set stays usable while other static objects are destroyed at exit.
  static auto* blocks = new std::set<GlobalBlock*>;
  return *blocks;
}
// The handle is only compared with known blocks and not dereferenced until it is found, so a stale
// or foreign value gives null. The caller must hold g_global_mu.
GlobalBlock* LiveBlock(HANDLE h) {
  auto* b = static_cast<GlobalBlock*>(h);
  return Globals().count(b) ? b : nullptr;
}

}  // namespace

std::vector<uint8_t> MarkedVersionResource(const VersionFields& f) {
  VectorOut out;
  version_detail::Marked(out, f);
  // The explicit move is needed because returning a member would otherwise copy it.
  return std::move(out.bytes);
}

std::vector<uint8_t> FindVersionResource(const std::vector<uint8_t>& file) {
  const uint8_t* mark = reinterpret_cast<const uint8_t*>(kVersionMark);
  auto at = file.begin();
  while ((at = std::search(at, file.end(), mark, mark + sizeof kVersionMark)) != file.end()) {
    const size_t pos = static_cast<size_t>(at - file.begin()) + sizeof kVersionMark;
    if (file.size() - pos >= 4) {
      const size_t size = Get32(file.data(), pos);
      NodeView root;
      // The size is compared with what remains of the file, not added to the position, so a huge
      // value cannot overflow the check.
      if (size <= file.size() - pos - 4 && ReadRoot(file.data() + pos + 4, size, &root))
        return std::vector<uint8_t>(file.begin() + static_cast<long>(pos + 4),
                                    file.begin() + static_cast<long>(pos + 4 + size));
    }
    // A marker without a valid resource behind it is passed over by one byte, and the search goes
    // on to later ones.
    ++at;
  }
  return {};
}

bool WriteStandInFile(const std::string& path, const VersionFields& fields) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  const std::string header = "Quillon stand-in file: " + std::string(fields.original_filename) + "\n";
  std::vector<uint8_t> block = MarkedVersionResource(fields);
  f.write(header.data(), static_cast<std::streamsize>(header.size()));
  f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  return static_cast<bool>(f);
}

DWORD GetFileVersionInfoSizeA(const char* file, DWORD* handle) {
  if (handle) *handle = 0;
  std::vector<uint8_t> bytes;
  if (!file || !ReadWholeFile(file, &bytes)) return 0;
  std::vector<uint8_t> resource = FindVersionResource(bytes);
  if (resource.empty()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  // Twice the resource, to leave room for the one-byte copies of its texts.
  return static_cast<DWORD>(resource.size() * 2);
}

BOOL GetFileVersionInfoA(const char* file, DWORD, DWORD length, void* data) {
  std::vector<uint8_t> bytes;
  if (!file || !data || !ReadWholeFile(file, &bytes)) return FALSE;
  std::vector<uint8_t> resource = FindVersionResource(bytes);
  if (resource.empty()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  const size_t size = resource.size();
  if (length < size * 2) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* out = static_cast<uint8_t*>(data);
  std::copy(resource.begin(), resource.end(), out);
  // Bytes of the second half that belong to no text stay zero.
  std::fill(out + size, out + size * 2, 0);
  NodeView root;
  ReadRoot(out, size, &root);
  Walk(out, size, root, [&](const NodeView& n) {
    if (n.type != 1) return;
    for (size_t i = 0; i < n.value_length; ++i) {
      uint32_t c = Get16(out, n.value + 2 * i);
      // Characters outside ASCII become a question mark. The text's closing NUL is part of its
      // length and is copied too.
      out[AnsiOffset(size, n.value) + i] = static_cast<uint8_t>(c < 0x80 ? c : '?');
    }
  });
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL VerQueryValueA(const void* block, const char* sub_block, void** buffer, uint32_t* length) {
  if (!block || !sub_block || !buffer || !length) return FALSE;
  const auto* r = static_cast<const uint8_t*>(block);
  // The caller passes no size, so it comes from the root's own length field. The block must have
  // been filled by GetFileVersionInfoA, because text results point into the second half.
  const size_t size = Get16(r, 0);
  NodeView node;
  if (!ReadRoot(r, size, &node)) return FALSE;
  std::string_view path(sub_block);
  while (!path.empty()) {
    size_t cut = path.find('\\');
    std::string_view part = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    // Empty parts are skipped, so a lone backslash selects the root's own value.
    if (part.empty()) continue;
    bool found = false;
    for (size_t at = node.children; at < node.end && !found;) {
      NodeView child;
      if (!ReadNode(r, size, at, &child) || child.end > node.end) return FALSE;
      found = KeyIs(r, child, part);
      if (found) node = child;
      at = child.end;
    }
    if (!found) return FALSE;
  }
  // A node that exists but has no value counts as a failure. Otherwise the length is in characters
  // with the NUL for texts and in bytes for binary data.
  if (node.value_length == 0) return FALSE;
  if (node.type == 1) {
    *buffer = const_cast<uint8_t*>(r + AnsiOffset(size, node.value));
  } else {
    *buffer = const_cast<uint8_t*>(r + node.value);
  }
  *length = node.value_length;
  return TRUE;
}

// The flags are ignored: each block starts zeroed and unlocked.
HANDLE GlobalAlloc(DWORD, size_t bytes) {
  auto* b = new (std::nothrow) GlobalBlock;
  if (!b) return nullptr;
  b->data.assign(bytes, 0);
  std::lock_guard g(g_global_mu);
  Globals().insert(b);
  return b;
}

void* GlobalLock(HANDLE memory) {
  std::lock_guard g(g_global_mu);
  GlobalBlock* b = LiveBlock(memory);
  if (!b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++b->locks;
  // The data is never resized, so the pointer stays good until GlobalFree, even after the block is
  // unlocked.
  return b->data.data();
}

size_t GlobalSize(HANDLE memory) {
  std::lock_guard g(g_global_mu);
  GlobalBlock* b = LiveBlock(memory);
  return b ? b->data.size() : 0;
}

BOOL GlobalUnlock(HANDLE memory) {
  std::lock_guard g(g_global_mu);
  GlobalBlock* b = LiveBlock(memory);
  if (!b || b->locks == 0) return FALSE;
  // TRUE means that locks remain: after two locks the first call gives TRUE and the second FALSE.
  return --b->locks != 0 ? TRUE : FALSE;
}

HANDLE GlobalFree(HANDLE memory) {
  std::lock_guard g(g_global_mu);
  GlobalBlock* b = LiveBlock(memory);
  // A null result means success, so an unknown handle is handed back unchanged.
  if (!b) return memory;
  Globals().erase(b);
  delete b;
  return nullptr;
}

}  // namespace platform::win32
