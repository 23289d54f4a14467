// The registry tree, its key objects and its file.
#include "platform/nt/registry.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/nt/text.h"

namespace platform::nt {

namespace {

// Keeps the registry as a tree of nodes guarded by one mutex and lets callers work on it through
// handles. The object behind a handle stores only its key's path components, so each operation
// takes the lock and walks the shared tree again from the root; no pointer into that tree outlives
// the lock. ParsePath turns a path into components, which Find looks up and CreatePath fills in
// where they are missing. Saving writes the tree out as text; loading parses such text into a
// separate tree, which replaces the shared one only after every line has been accepted.
struct Node {
  std::string name;  // as first created
  std::map<std::string, std::unique_ptr<Node>> subkeys;  // key: upper-case name
  std::vector<RegValue> values;
  std::string class_name;  // given when the key was created; "" for none
};

// The mutex guards the tree and the file name as a pair: a load swaps both under one lock, so a
// save cannot write one registry's tree to another one's file.
struct RegistryState {
  std::mutex mu;
  std::unique_ptr<Node> root = std::make_unique<Node>(Node{"Registry", {}, {}, {}});
  std::string file;
};

// The static is built on the first call, so the state exists even for a caller that runs during
// static initialisation.
RegistryState& State() {
  static RegistryState state;
  return state;
}

// Holds a path instead of a node, so the object survives the deletion of its key or the
// replacement of the whole tree. An operation through the handle then either finds a node at that
// path or answers STATUS_KEY_DELETED.
class KeyObject : public Object {
 public:
  explicit KeyObject(std::vector<std::string> components)
      : Object(ObjectType::kKey), components_(std::move(components)) {}
  const std::vector<std::string>& components() const { return components_; }

 private:
  std::vector<std::string> components_;  // below "\Registry", as spelled
};

// Accepts 1 to 255 bytes without control characters. The cast to unsigned matters where char is
// signed: the bytes of non-ASCII UTF-8 text would otherwise be negative and fail the comparison
// with 0x20.
bool ValidComponent(std::string_view c) {
  if (c.empty() || c.size() > 255) return false;
  for (char ch : c)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return false;
  return true;
}

// Appends to what `out` already holds, which is how a relative path is joined to its root's
// components. When it returns false, the components before the bad one have already been added.
bool Split(std::string_view path, std::vector<std::string>* out) {
  size_t i = 0;
  // The bound includes path.size() so that a trailing backslash yields one last empty component
  // and is refused: for "A\" the second round starts at 2, the size, and finds "". An empty path
  // is refused in the same way.
  while (i <= path.size()) {
    size_t next = path.find('\\', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view c = path.substr(i, next - i);
    if (!ValidComponent(c)) return false;
    out->emplace_back(c);
    i = next + 1;
  }
  return true;
}

// The components of a key path below "\Registry".
NTSTATUS ParsePath(std::string_view path, HANDLE root, std::vector<std::string>* out,
                   size_t* root_depth = nullptr);

// The registry lock must be held for the shared tree. An empty list answers `node` itself, which
// is how "\Registry" resolves to the root.
Node* Find(Node* node, const std::vector<std::string>& components) {
  for (const std::string& c : components) {
    auto it = node->subkeys.find(AsciiUpper(c));
    if (it == node->subkeys.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

// On success the caller owns a reference on the key object and must drop it with
// ObDereferenceObject; on failure it gets null, with the reason in `status`.
KeyObject* KeyOf(HANDLE handle, NTSTATUS* status) {
  Object* object;
  *status = ObReferenceObjectByHandle(handle, ObjectType::kKey, &object);
  return NT_SUCCESS(*status) ? static_cast<KeyObject*>(object) : nullptr;
}

// With a root handle, the result is the root's components followed by those of `path`, and an
// empty `path` means the root key itself. Without one, the path must begin with "\Registry" in any
// case. The tree is not consulted, so success does not mean that the key exists.
NTSTATUS ParsePath(std::string_view path, HANDLE root, std::vector<std::string>* out,
                   size_t* root_depth) {
  out->clear();
  if (root_depth) *root_depth = 0;
  if (root) {
    NTSTATUS status;
    KeyObject* key = KeyOf(root, &status);
    if (!key) return status;
    *out = key->components();
    // Tells the caller how many leading components came from the root handle, so that ZwCreateKey
    // can check that this part still exists.
    if (root_depth) *root_depth = out->size();
    ObDereferenceObject(key);
    if (path.empty()) return STATUS_SUCCESS;
    if (path[0] == '\\') return STATUS_OBJECT_NAME_INVALID;
    return Split(path, out) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
  }
  constexpr std::string_view kPrefix = "\\REGISTRY";
  if (path.size() < kPrefix.size() || AsciiUpper(path.substr(0, kPrefix.size())) != kPrefix)
    return STATUS_OBJECT_PATH_NOT_FOUND;
  path.remove_prefix(kPrefix.size());
  if (path.empty()) return STATUS_SUCCESS;
  // Catches names that merely start with the prefix: "\RegistryX" leaves "X" here, which has no
  // separator.
  if (path[0] != '\\') return STATUS_OBJECT_NAME_INVALID;
  path.remove_prefix(1);
  return Split(path, out) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

std::string Escape(std::string_view name) {
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '"' || ch == '\\') {
      // Four characters and the terminating NUL: a quote becomes \x22, a backslash \x5C. As the
      // backslash is itself escaped, ParseQuoted can take any backslash it meets as the start of
      // an escape.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void WriteNode(std::ostream& out, const Node& node, const std::string& path) {
  // A key that has only subkeys gets no line of its own, because loading a subkey's path creates
  // its parents. With nothing but an empty key A\B, only [\Registry\A\B] is written. A key without
  // subkeys is always written, or an empty one would be lost.
  if (!node.values.empty() || node.subkeys.empty() || !node.class_name.empty()) {
    out << "[" << path << "]\n";
    if (!node.class_name.empty()) out << "@class=\"" << Escape(node.class_name) << "\"\n";
    static const char* kHex = "0123456789ABCDEF";
    for (const RegValue& v : node.values) {
      // The type is decimal and each byte two hex digits: a REG_DWORD of 1 named Start gives
      // "Start"=4:01000000.
      out << "\"" << Escape(v.name) << "\"=" << v.type << ":";
      for (uint8_t b : v.data) out << kHex[b >> 4] << kHex[b & 15];
      out << "\n";
    }
  }
  for (const auto& [key, child] : node.subkeys) WriteNode(out, *child, path + "\\" + child->name);
}

// Parses the quoted, escaped text that starts at line[*i] (just after its opening quote);
// leaves *i after the closing quote. Returns false on any malformation.
bool ParseQuoted(const std::string& line, size_t* at, std::string* text) {
  size_t i = *at;
  std::string name;
  for (;;) {
    if (i >= line.size()) return false;
    char c = line[i++];
    if (c == '"') break;
    if (c == '\\') {
      // An escape needs three more characters, the x and two digits, and the length is checked
      // before any of them is read.
      if (i + 3 > line.size() || line[i] != 'x') return false;
      int hi = HexDigit(line[i + 1]), lo = HexDigit(line[i + 2]);
      if (hi < 0 || lo < 0) return false;
      name += static_cast<char>(hi * 16 + lo);
      i += 3;
    } else {
      name += c;
    }
  }
  *at = i;
  *text = std::move(name);
  return true;
}

// Parses `"Name"=type:hex`. Returns false on any malformation.
bool ParseValue(const std::string& line, RegValue* value) {
  size_t i = 1;
  std::string name;
  if (!ParseQuoted(line, &i, &name)) return false;
  if (i >= line.size() || line[i++] != '=') return false;
  uint64_t type = 0;
  size_t digits = 0;
  // Ten digits are enough for the largest 32-bit type and cannot overflow the 64-bit sum. An
  // eleventh digit stays unread and then fails the test for ':'.
  while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 10) {
    type = type * 10 + static_cast<uint64_t>(line[i++] - '0');
    ++digits;
  }
  if (!digits || type > 0xFFFFFFFFu || i >= line.size() || line[i++] != ':') return false;
  std::vector<uint8_t> data;
  // An odd count would leave half a byte, and the loop below reads digits in pairs. No digits at
  // all is valid and gives empty data.
  if ((line.size() - i) % 2) return false;
  for (; i < line.size(); i += 2) {
    int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    data.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  value->name = std::move(name);
  value->type = static_cast<uint32_t>(type);
  value->data = std::move(data);
  return true;
}

// Creates whichever components are missing and keeps the spelling of those that exist. `created`
// also tells about the last key: below a new key nothing exists yet, so once one component is new,
// all later ones are too.
Node* CreatePath(Node* node, const std::vector<std::string>& components, bool* created) {
  *created = false;
  for (const std::string& c : components) {
    auto& slot = node->subkeys[AsciiUpper(c)];
    if (!slot) {
      slot = std::make_unique<Node>(Node{c, {}, {}, {}});
      *created = true;
    }
    node = slot.get();
  }
  return node;
}

// A value whose name differs only in case is overwritten in place, so it keeps its first spelling
// and its position in the enumeration: setting "START" after "Start" leaves one value called
// "Start".
void SetValue(Node* node, RegValue value) {
  for (RegValue& v : node->values) {
    if (AsciiUpper(v.name) == AsciiUpper(value.name)) {
      v.type = value.type;
      v.data = std::move(value.data);
      return;
    }
  }
  node->values.push_back(std::move(value));
}

// The caller holds the registry lock, which is not recursive, so this must not take it again.
// Without a file name there is nothing to store and the save succeeds.
NTSTATUS SaveLocked(RegistryState& s) {
  if (s.file.empty()) return STATUS_SUCCESS;
  std::ostringstream text;
  text << "; Machine registry\n";
  WriteNode(text, *s.root, "\\Registry");
  // The text goes to a neighbouring file first, so a failed write leaves the previous registry
  // file as it was.
  std::string temp = s.file + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text.str();
    // Buffered output can fail as late as the flush, so the stream is tested only after it. The
    // block then closes the file before it is renamed.
    out.flush();
    if (!out) return STATUS_REGISTRY_IO_FAILED;
  }
  std::error_code ec;
  std::filesystem::rename(temp, s.file, ec);
  return ec ? STATUS_REGISTRY_IO_FAILED : STATUS_SUCCESS;
}

}  // namespace

std::vector<uint8_t> RegStringData(std::string_view text) {
  std::u16string wide = Utf8ToUtf16(text);
  std::vector<uint8_t> data;
  // The low byte goes first: "A" becomes 41 00, and with the terminator 41 00 00 00.
  for (char16_t c : wide) {
    data.push_back(static_cast<uint8_t>(c));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

std::string RegStringText(const std::vector<uint8_t>& data) {
  std::u16string wide;
  // Takes whole pairs only, so an odd last byte is ignored, and data without a terminator ends at
  // its last pair.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (!c) break;
    wide += c;
  }
  return Utf16ToUtf8(wide);
}

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
std::vector<uint8_t> RegDwordData(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Everything is parsed into a local tree without the lock. An error returns before the swap at the
// end, and the shared tree and its file name stay untouched.
NTSTATUS RegistryLoadText(std::string_view text, const std::string& file, std::string* error) {
  auto root = std::make_unique<Node>(Node{"Registry", {}, {}, {}});
  Node* current = nullptr;
  int number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    // Counted before blank lines and comments are skipped, so the number in a message matches the
    // line in the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    auto fail = [&](const char* what) {
      if (error) {
        *error = (file.empty() ? std::string("registry") : "registry file " + file) + " line " +
                 std::to_string(number) + ": " + what;
      }
      return STATUS_REGISTRY_IO_FAILED;
    };
    if (line[0] == '[') {
      if (line.back() != ']') return fail("key line without ']'");
      std::vector<std::string> components;
      if (!NT_SUCCESS(ParsePath(line.substr(1, line.size() - 2), nullptr, &components)))
        return fail("bad key path");
      bool created;
      // Later class and value lines apply to this key until the next key line. A path that appears
      // twice adds to the same node.
      current = CreatePath(root.get(), components, &created);
    } else if (line.rfind("@class=\"", 0) == 0) {
      if (!current) return fail("class before the first key");
      // Eight is the length of the @class=" prefix, so parsing starts just after the opening
      // quote. Text behind the closing quote is an error.
      size_t at = 8;
      if (!ParseQuoted(line, &at, &current->class_name) || at != line.size()) return fail("malformed class");
    } else if (line[0] == '"') {
      if (!current) return fail("value before the first key");
      RegValue value;
      if (!ParseValue(line, &value)) return fail("malformed value");
      SetValue(current, std::move(value));
    } else {
      return fail("unrecognised line");
    }
  }
  RegistryState& s = State();
  std::lock_guard g(s.mu);
  s.root = std::move(root);
  s.file = file;
  return STATUS_SUCCESS;
}

NTSTATUS RegistryLoad(const std::string& file, std::string* error) {
  std::string text;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      // An empty file sets the failure bit on `contents`, not on `in`, so it is not taken for a
      // read error and loads as an empty registry.
      std::ostringstream contents;
      contents << in.rdbuf();
      if (in.bad()) {
        if (error) *error = "registry file " + file + " cannot be read";
        return STATUS_REGISTRY_IO_FAILED;
      }
      // A file that exists but cannot be opened is an error; treating it as missing would let a
      // later save replace it with an empty registry.
      text = contents.str();
    } else if (std::filesystem::exists(file)) {
      if (error) *error = "registry file " + file + " cannot be opened";
      return STATUS_REGISTRY_IO_FAILED;
    }
  }
  return RegistryLoadText(text, file, error);
}

NTSTATUS RegistrySave() {
  RegistryState& s = State();
  std::lock_guard g(s.mu);
  return SaveLocked(s);
}

void RegistryReset() {
  RegistryState& s = State();
  std::lock_guard g(s.mu);
  s.root = std::make_unique<Node>(Node{"Registry", {}, {}, {}});
  s.file.clear();
}

NTSTATUS ZwCreateKey(HANDLE* key, std::string_view path, uint32_t* disposition, HANDLE root,
                     std::string_view key_class) {
  *key = nullptr;
  std::vector<std::string> components;
  size_t root_depth;
  NTSTATUS status = ParsePath(path, root, &components, &root_depth);
  if (!NT_SUCCESS(status)) return status;
  RegistryState& s = State();
  {
    std::lock_guard g(s.mu);
    // CreatePath would silently recreate a deleted root key, so the part of the path that came
    // from the root handle must still be present.
    if (root && !Find(s.root.get(), std::vector<std::string>(
                                        components.begin(),
                                        components.begin() + static_cast<long>(root_depth))))
      return STATUS_KEY_DELETED;
    bool created;
    Node* node = CreatePath(s.root.get(), components, &created);
    // The class goes to the last key alone; parents created on the way have none.
    if (created) node->class_name = std::string(key_class);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  auto* object = new KeyObject(std::move(components));
  *key = ObInsertHandle(object);
  // Gives up the creating reference; from here the handle keeps the object alive. If no handle
  // could be made, this lets the object go.
  ObDereferenceObject(object);
  return *key ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS ZwOpenKey(HANDLE* key, std::string_view path, HANDLE root) {
  *key = nullptr;
  std::vector<std::string> components;
  NTSTATUS status = ParsePath(path, root, &components);
  if (!NT_SUCCESS(status)) return status;
  RegistryState& s = State();
  {
    std::lock_guard g(s.mu);
    if (!Find(s.root.get(), components)) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto* object = new KeyObject(std::move(components));
  *key = ObInsertHandle(object);
  ObDereferenceObject(object);
  return *key ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

namespace {
// Runs `fn(node)` on the key behind `handle` under the registry lock.
template <typename Fn>
NTSTATUS WithKey(HANDLE handle, Fn fn) {
  NTSTATUS status;
  KeyObject* key = KeyOf(handle, &status);
  if (!key) return status;
  RegistryState& s = State();
  {
    // Lookup and operation share one hold of the lock, so the node cannot be deleted between them.
    // `fn` must not lock the registry itself.
    std::lock_guard g(s.mu);
    Node* node = Find(s.root.get(), key->components());
    status = node ? fn(s, node) : STATUS_KEY_DELETED;
  }
  ObDereferenceObject(key);
  return status;
}
}  // namespace

NTSTATUS ZwSetValueKey(HANDLE key, std::string_view name, uint32_t type, const void* data,
                       uint32_t size) {
  // Null data is accepted with size zero, which stores an empty value.
  if (size && !data) return STATUS_INVALID_PARAMETER;
  return WithKey(key, [&](RegistryState&, Node* node) {
    RegValue v;
    v.name = std::string(name);
    v.type = type;
    const auto* bytes = static_cast<const uint8_t*>(data);
    v.data.assign(bytes, bytes + size);
    SetValue(node, std::move(v));
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwQueryValueKey(HANDLE key, std::string_view name, RegValue* value) {
  return WithKey(key, [&](RegistryState&, Node* node) {
    for (const RegValue& v : node->values) {
      if (AsciiUpper(v.name) == AsciiUpper(name)) {
        *value = v;
        return STATUS_SUCCESS;
      }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

NTSTATUS ZwEnumerateKey(HANDLE key, uint32_t index, std::string* name) {
  return WithKey(key, [&](RegistryState&, Node* node) {
    // Indices follow the upper-case names and are not stable: creating or deleting a subkey
    // between calls shifts those behind it.
    if (index >= node->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    auto it = node->subkeys.begin();
    std::advance(it, index);
    *name = it->second->name;
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwQueryKey(HANDLE key, RegKeyInfo* info) {
  return WithKey(key, [&](RegistryState&, Node* node) {
    *info = RegKeyInfo{};
    info->class_name = node->class_name;
    info->subkeys = static_cast<uint32_t>(node->subkeys.size());
    info->values = static_cast<uint32_t>(node->values.size());
    // Maximums are taken over the direct children and start at zero, so a key without subkeys or
    // values reports zero lengths.
    for (const auto& [upper, child] : node->subkeys) {
      info->max_subkey_name = std::max<uint32_t>(info->max_subkey_name, static_cast<uint32_t>(child->name.size()));
      info->max_subkey_class = std::max<uint32_t>(info->max_subkey_class, static_cast<uint32_t>(child->class_name.size()));
    }
    for (const RegValue& v : node->values) {
      info->max_value_name = std::max<uint32_t>(info->max_value_name, static_cast<uint32_t>(v.name.size()));
      info->max_value_data = std::max<uint32_t>(info->max_value_data, static_cast<uint32_t>(v.data.size()));
    }
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwEnumerateValueKey(HANDLE key, uint32_t index, RegValue* value) {
  return WithKey(key, [&](RegistryState&, Node* node) {
    if (index >= node->values.size()) return STATUS_NO_MORE_ENTRIES;
    *value = node->values[index];
    return STATUS_SUCCESS;
  });
}

NTSTATUS ZwDeleteValueKey(HANDLE key, std::string_view name) {
  return WithKey(key, [&](RegistryState&, Node* node) {
    for (auto it = node->values.begin(); it != node->values.end(); ++it) {
      if (AsciiUpper(it->name) == AsciiUpper(name)) {
        node->values.erase(it);
        return STATUS_SUCCESS;
      }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
  });
}

NTSTATUS ZwDeleteKey(HANDLE handle) {
  NTSTATUS status;
  KeyObject* key = KeyOf(handle, &status);
  if (!key) return status;
  // A reference into the key object, so the object is released only after its last use.
  const auto& components = key->components();
  RegistryState& s = State();
  {
    std::lock_guard g(s.mu);
    Node* node = Find(s.root.get(), components);
    if (!node) {
      status = STATUS_KEY_DELETED;
    } else if (!node->subkeys.empty() || components.empty()) {
      status = STATUS_ACCESS_DENIED;
    } else {
      // The parent is sure to be found, since the key itself was just reached through it under the
      // same lock. Erasing the map entry destroys the node with its values.
      Node* parent = Find(s.root.get(), std::vector<std::string>(components.begin(),
                                                                 components.end() - 1));
      parent->subkeys.erase(AsciiUpper(components.back()));
      status = STATUS_SUCCESS;
    }
  }
  ObDereferenceObject(key);
  return status;
}

NTSTATUS ZwFlushKey(HANDLE key) {
  // Any valid handle will do, as the whole tree is written. WithKey already holds the lock that
  // SaveLocked relies on.
  return WithKey(key, [](RegistryState& s, Node*) { return SaveLocked(s); });
}

}  // namespace platform::nt
