// The Windows Installer of the machine over libmsi and libgcab.
#include "platform/msi/msi.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/user/user.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

// GLib's TRUE and FALSE macros would hide the Win32 stand-in's constants of those names.
#include <libgcab.h>
#include <libmsi.h>
#undef TRUE
#undef FALSE

namespace platform::msi {

namespace w32 = platform::win32;
namespace fs = std::filesystem;

namespace {

// Both prefixes end in a backslash, so a product code is appended directly to get the product's
// own key. RegisterProduct writes these keys, and the query functions and RunMsiexec read the
// Products one back.
constexpr const char* kProducts = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\Products\\";
constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char above 0x7F may be.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- the registry

std::optional<std::string> RegString(w32::HKEY root, const std::string& key, const char* name) {
  // Nothing comes back both when the key cannot be opened and when the value cannot be read, a
  // value too long for the buffer included, so callers see one kind of "not there".
  w32::HKEY k;
  if (w32::RegOpenKeyExA(root, key.c_str(), 0, w32::KEY_READ, &k) != 0) return std::nullopt;
  char buffer[1024] = {};
  // One byte of the zeroed buffer is held back, so the text stays terminated even if the stored
  // value has no terminator.
  w32::DWORD type = 0, size = sizeof buffer - 1;
  const bool ok = w32::RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &size) == 0;
  w32::RegCloseKey(k);
  if (!ok) return std::nullopt;
  // A number is returned as decimal text, so that one function serves both types;
  // MsiQueryFeatureStateA turns it back with atoi.
  if (type == w32::REG_DWORD && size == 4) {
    uint32_t v;
    std::memcpy(&v, buffer, 4);
    return std::to_string(v);
  }
  // RegSetString stores the terminator as part of the value, so the length is cut at the first
  // zero instead of taken from size.
  return std::string(buffer, strnlen(buffer, size));
}

// Creates the key when it is missing, so callers can write below a product key without preparing
// it. A null name sets the key's default value.
bool RegSet(w32::HKEY root, const std::string& key, const char* name, w32::DWORD type, const void* data, size_t size) {
  w32::HKEY k;
  w32::DWORD disposition = 0;
  if (w32::RegCreateKeyExA(root, key.c_str(), 0, nullptr, 0, w32::KEY_ALL_ACCESS, nullptr, &k, &disposition) != 0)
    return false;
  const bool ok = w32::RegSetValueExA(k, name, 0, type, static_cast<const uint8_t*>(data), static_cast<w32::DWORD>(size)) == 0;
  w32::RegCloseKey(k);
  return ok;
}
// The size counts the terminating zero, as REG_SZ data should.
bool RegSetString(w32::HKEY root, const std::string& key, const char* name, const std::string& value) {
  return RegSet(root, key, name, w32::REG_SZ, value.c_str(), value.size() + 1);
}
bool RegSetDword(w32::HKEY root, const std::string& key, const char* name, uint32_t value) {
  return RegSet(root, key, name, w32::REG_DWORD, &value, 4);
}

// Deletes a key with everything below it, children first, because RegDeleteKeyA does not delete a
// key that still has subkeys on Windows NT. A missing key is silently left alone.
void RegDeleteTree(w32::HKEY root, const std::string& key) {
  w32::HKEY k;
  if (w32::RegOpenKeyExA(root, key.c_str(), 0, w32::KEY_ALL_ACCESS, &k) != 0) return;
  // The names are collected before anything is deleted: deleting during the enumeration would
  // shift the indexes and skip keys.
  std::vector<std::string> children;
  for (w32::DWORD i = 0;; ++i) {
    char name[256];
    // Set again on each pass, because RegEnumKeyExA replaces it with the length of the name it
    // returned.
    w32::DWORD size = sizeof name;
    if (w32::RegEnumKeyExA(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
    children.emplace_back(name, size);
  }
  w32::RegCloseKey(k);
  for (const std::string& child : children) RegDeleteTree(root, key + "\\" + child);
  w32::RegDeleteKeyA(root, key.c_str());
}

// ---- packages

struct GErrorHolder {
  // GLib fills this on failure and leaves the caller to free it. It must be null when passed to a
  // call, so a holder that may have been filled is not used for another one.
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error) g_error_free(error);
  }
};

// Owns one reference to a GObject and drops it at the end of the scope. It takes over the
// reference it is given without adding one, so it must not be handed a borrowed pointer.
template <typename T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* t) : p(t) {}
  // Copying is ruled out because two holders of one reference would release it twice.
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A null field and an empty text both become an empty string. The text libmsi returns is a copy
// that has to be freed here.
std::string RecordString(LibmsiRecord* record, unsigned field) {
  if (libmsi_record_is_null(record, field)) return std::string();
  gchar* text = libmsi_record_get_string(record, field);
  std::string s = text ? text : "";
  g_free(text);
  return s;
}

// An opened package.
class Package {
 public:
  // The path is translated to a host path first and kept in that form: ExtractCabinets looks for
  // cabinets beside it and RegisterProduct copies the package from it.
  bool Open(const std::string& path) {
    GErrorHolder e;
    const std::string host = w32::HostFilePath(path.c_str());
    db_.p = libmsi_database_new(host.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &e.error);
    path_ = host;
    return db_.p != nullptr;
  }
  LibmsiDatabase* db() const { return db_.get(); }
  const std::string& path() const { return path_; }

  // Each row's fields as text (integer fields in decimal); an empty list when the table is missing.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    GErrorHolder e;
    GObjectPtr<LibmsiQuery> query(libmsi_query_new(db_.get(), sql.c_str(), &e.error));
    // A query that cannot be built or run gives the same empty list as one that matches nothing.
    // MsiViewExecute therefore tests the query itself before it calls this.
    if (!query || !libmsi_query_execute(query.get(), nullptr, &e.error)) return rows;
    for (;;) {
      // A fresh holder for each fetch, so that the error pointer is null every time. The loop ends
      // when no record comes back, which is how libmsi reports the end of the rows.
      GErrorHolder fe;
      GObjectPtr<LibmsiRecord> record(libmsi_query_fetch(query.get(), &fe.error));
      if (!record) break;
      std::vector<std::string> row;
      const unsigned count = libmsi_record_get_field_count(record.get());
      // Record fields count from 1 and the row from 0, so the first selected column ends up in
      // row[0].
      for (unsigned i = 1; i <= count; ++i) row.push_back(RecordString(record.get(), i));
      rows.push_back(std::move(row));
    }
    libmsi_query_close(query.get(), nullptr);
    return rows;
  }

  // Reads the package's own Property table, unlike Session::Property, which also sees the command
  // line. A missing property is an empty string.
  std::string Property(const std::string& name) const {
    auto rows = Rows("SELECT `Value` FROM `Property` WHERE `Property` = '" + name + "'");
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
  }
  // The package code is kept in the summary information, not in a table, under the property libmsi
  // calls UUID. It identifies the package file, while ProductCode identifies the product.
  std::string PackageCode() const {
    GErrorHolder e;
    GObjectPtr<LibmsiSummaryInfo> si(libmsi_summary_info_new(db_.get(), 0, &e.error));
    if (!si) return std::string();
    const gchar* text = libmsi_summary_info_get_string(si.get(), LIBMSI_PROPERTY_UUID, &e.error);
    return text ? text : "";
  }
  // Extracts every cabinet of the Media table into `folder` (files named by their File key).
  bool ExtractCabinets(const std::string& folder) const {
    for (const auto& row : Rows("SELECT `Cabinet` FROM `Media`")) {
      const std::string cabinet = row.empty() ? "" : row[0];
      // A Media row without a cabinet has nothing to extract.
      if (cabinet.empty()) continue;
      // Declared outside the two branches, so that the stream outlives the query and record it may
      // come from and is still open when the cabinet is loaded.
      GObjectPtr<GInputStream> stream;
      GErrorHolder e;
      // A leading '#' means the cabinet is stored inside the package: "#data.cab" is read from the
      // stream named "data.cab". Without it the name is a file in the package's folder.
      if (cabinet[0] == '#') {
        GObjectPtr<LibmsiQuery> query(libmsi_query_new(
            db_.get(), ("SELECT `Data` FROM `_Streams` WHERE `Name` = '" + cabinet.substr(1) + "'").c_str(), &e.error));
        if (!query || !libmsi_query_execute(query.get(), nullptr, &e.error)) return false;
        GObjectPtr<LibmsiRecord> record(libmsi_query_fetch(query.get(), &e.error));
        if (!record) return false;
        stream.p = libmsi_record_get_stream(record.get(), 1);
        libmsi_query_close(query.get(), nullptr);
      } else {
        const std::string beside = (fs::path(path_).parent_path() / cabinet).string();
        GObjectPtr<GFile> file(g_file_new_for_path(beside.c_str()));
        stream.p = G_INPUT_STREAM(g_file_read(file.get(), nullptr, &e.error));
      }
      // Catches a failure of either branch, such as a cabinet file that is not beside the package.
      if (!stream) return false;
      GObjectPtr<GCabCabinet> cab(gcab_cabinet_new());
      if (!gcab_cabinet_load(cab.get(), stream.get(), nullptr, &e.error)) return false;
      GObjectPtr<GFile> target(g_file_new_for_path(folder.c_str()));
      if (!gcab_cabinet_extract_simple(cab.get(), target.get(), nullptr, nullptr, nullptr, &e.error)) return false;
    }
    return true;
  }

 private:
  GObjectPtr<LibmsiDatabase> db_;
  std::string path_;
};

// ---- the handles MSI.DLL gives out

struct ViewState {
  // MsiViewExecute reads the whole result into rows, so fetching needs no database and still works
  // after the database handle is closed.
  std::vector<std::vector<std::string>> rows;
  size_t next = 0;
  // Stays false until MsiViewExecute succeeds, which lets MsiViewFetch tell a view that was never
  // run from one without rows.
  bool executed = false;
  std::string sql;
  // A handle and not a pointer: it is looked up when the view is executed, so a database closed
  // before that gives ERROR_INVALID_HANDLE.
  MSIHANDLE database = 0;
};
struct SummaryState {
  // Read when the summary handle is made, so the handle does not depend on the package staying
  // open.
  std::string package_code;
};
struct RecordState {
  // Field 1 of the record is fields[0].
  std::vector<std::string> fields;
};
using HandleObject = std::variant<std::shared_ptr<Package>, SummaryState, ViewState, RecordState>;

// One table holds every kind of handle, and the variant tells the kinds apart. The mutex guards
// both the map and the next number.
struct Handles {
  std::mutex mu;
  std::map<MSIHANDLE, HandleObject> objects;
  // Starts at 1 because 0 means "no handle" to MsiCloseHandle and MsiGetSummaryInformationA.
  // Numbers are counted up and not taken from closed handles.
  MSIHANDLE next = 1;
};
// A function-local static is built on first use, and C++ guarantees that threads arriving together
// build it once.
Handles& H() {
  static Handles h;
  return h;
}
// Takes the lock itself, so it must be called without it: std::mutex is not recursive, and a
// caller already holding it would hang.
MSIHANDLE Add(HandleObject object) {
  std::lock_guard g(H().mu);
  MSIHANDLE h = H().next++;
  H().objects.emplace(h, std::move(object));
  return h;
}
// Takes no lock: the caller must hold the mutex, and may use the pointer only while it does, since
// another thread can erase the entry afterwards. An unknown handle and a handle of another kind
// both give null.
template <typename T>
T* Find(MSIHANDLE handle) {
  auto it = H().objects.find(handle);
  return it == H().objects.end() ? nullptr : std::get_if<T>(&it->second);
}

std::string Narrow(const char16_t* text) {
  std::string s;
  // Null becomes an empty string, so a caller for whom null means something else has to test for
  // it separately.
  if (!text) return s;
  std::u16string wide(text);
  std::u16string_view view(wide);
  // Package paths are host paths: UTF-16 to UTF-8.
  for (size_t i = 0; i < view.size(); ++i) {
    uint32_t c = view[i];
    // A surrogate pair is joined into one code point, and ++i consumes its second half. D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the last branch writes as F0 9F 98 80.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < view.size()) c = 0x10000 + ((c - 0xD800) << 10) + (view[++i] - 0xDC00);
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes carry 5 and 6 bits: U+00E9 becomes C3 A9.
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// Returns text by the Installer's convention: on entry *size is the buffer's room with the
// terminator, on return the text's length without it. "ABCDE" into a buffer of 4 gives "ABC", size
// 5 and ERROR_MORE_DATA; it needs a room of 6. A null buffer just asks for the length.
uint32_t CopyOut(const std::string& text, char* buffer, uint32_t* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  // Saved first, because *size is overwritten with the length before the room is compared.
  const uint32_t room = *size;
  *size = static_cast<uint32_t>(text.size());
  if (!buffer) return ERROR_SUCCESS;
  if (room <= text.size()) {
    // With no room at all nothing is written; room - 1 would wrap round to a huge count.
    if (room) {
      std::memcpy(buffer, text.data(), room - 1);
      buffer[room - 1] = 0;
    }
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return ERROR_SUCCESS;
}

// A product counts as installed when its PackageCode value exists. RegisterProduct writes that
// value on an install and deletes it with the key on a removal.
bool ProductKnown(const std::string& code) {
  return RegString(w32::HKEY_LOCAL_MACHINE, kProducts + code, "PackageCode").has_value();
}

}  // namespace

// ---- MSI.DLL

uint32_t MsiOpenDatabaseA(const char* path, const char* persist, MSIHANDLE* database) {
  if (!path || !database) return ERROR_INVALID_PARAMETER;
  // Only read-only opens (persist 0, MSIDBOPEN_READONLY): setup programs never write a package.
  if (reinterpret_cast<uintptr_t>(persist) != 0) return ERROR_INVALID_PARAMETER;
  // Shared ownership lets a call that is still reading the package keep it alive while another
  // thread closes its handle.
  auto package = std::make_shared<Package>();
  if (!package->Open(path)) return ERROR_OPEN_FAILED;
  *database = Add(package);
  return ERROR_SUCCESS;
}

uint32_t MsiOpenDatabaseW(const char16_t* path, const char16_t* persist, MSIHANDLE* database) {
  // Tested before the conversion, because Narrow would turn null into an empty path and the error
  // would become ERROR_OPEN_FAILED.
  if (!path) return ERROR_INVALID_PARAMETER;
  const std::string narrow = Narrow(path);
  // persist is passed on unconverted: it stands for a predefined constant here, not for text, and
  // MsiOpenDatabaseA checks its value.
  return MsiOpenDatabaseA(narrow.c_str(), reinterpret_cast<const char*>(persist), database);
}

uint32_t MsiCloseHandle(MSIHANDLE handle) {
  // Closing 0 is a success, so callers can close a handle they never got. Closing a real handle a
  // second time gives ERROR_INVALID_HANDLE.
  if (handle == 0) return ERROR_SUCCESS;
  std::lock_guard g(H().mu);
  return H().objects.erase(handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Takes either an open database or a path; a nonzero handle wins and the path is then ignored. A
// package opened from a path is closed again on return, since the summary keeps just the code.
uint32_t MsiGetSummaryInformationA(MSIHANDLE database, const char* path, uint32_t, MSIHANDLE* summary) {
  if (!summary) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Package> package;
  if (database) {
    // The lock ends with this block: the package is read outside it, and Add needs to take it
    // again.
    std::lock_guard g(H().mu);
    auto* p = Find<std::shared_ptr<Package>>(database);
    if (!p) return ERROR_INVALID_HANDLE;
    package = *p;
  } else {
    if (!path) return ERROR_INVALID_PARAMETER;
    package = std::make_shared<Package>();
    if (!package->Open(path)) return ERROR_OPEN_FAILED;
  }
  *summary = Add(SummaryState{package->PackageCode()});
  return ERROR_SUCCESS;
}

uint32_t MsiGetSummaryInformationW(MSIHANDLE database, const char16_t* path, uint32_t count, MSIHANDLE* summary) {
  const std::string narrow = Narrow(path);
  // Null is passed on as null, since Narrow has made it an empty string that would be taken for a
  // path.
  return MsiGetSummaryInformationA(database, path ? narrow.c_str() : nullptr, count, summary);
}

uint32_t MsiSummaryInfoGetPropertyA(MSIHANDLE summary, uint32_t property, uint32_t* type, int32_t* value, void*,
                                    char* buffer, uint32_t* size) {
  std::string text;
  {
    std::lock_guard g(H().mu);
    auto* s = Find<SummaryState>(summary);
    if (!s) return ERROR_INVALID_HANDLE;
    // Copied under the lock, so that the caller's buffer is filled without holding it.
    text = s->package_code;
  }
  if (value) *value = 0;
  if (property != LIBMSI_PROPERTY_UUID) {
    if (type) *type = 0;  // VT_EMPTY: only the package code is kept
    if (size) *size = 0;
    return ERROR_SUCCESS;
  }
  if (type) *type = 30;  // VT_LPSTR
  return CopyOut(text, buffer, size);
}

// The query is stored without being looked at: bad SQL shows up in MsiViewExecute, and just the
// database handle is checked here.
uint32_t MsiDatabaseOpenViewA(MSIHANDLE database, const char* query, MSIHANDLE* view) {
  if (!query || !view) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard g(H().mu);
    if (!Find<std::shared_ptr<Package>>(database)) return ERROR_INVALID_HANDLE;
  }
  ViewState state;
  state.sql = query;
  state.database = database;
  *view = Add(std::move(state));
  return ERROR_SUCCESS;
}

// Works in three steps: copy the package and the SQL under the lock, run the query without it,
// then store the rows under it again. A slow query thus does not block other handles.
uint32_t MsiViewExecute(MSIHANDLE view, MSIHANDLE) {
  std::shared_ptr<Package> package;
  std::string sql;
  {
    std::lock_guard g(H().mu);
    auto* v = Find<ViewState>(view);
    if (!v) return ERROR_INVALID_HANDLE;
    auto* p = Find<std::shared_ptr<Package>>(v->database);
    if (!p) return ERROR_INVALID_HANDLE;
    package = *p;
    sql = v->sql;
  }
  GErrorHolder e;
  // Built just to detect a bad query, because Rows would report it as an empty result.
  GObjectPtr<LibmsiQuery> query(libmsi_query_new(package->db(), sql.c_str(), &e.error));
  if (!query) return ERROR_BAD_QUERY_SYNTAX;
  auto rows = package->Rows(sql);
  std::lock_guard g(H().mu);
  // Looked up again, because the view may have been closed while the lock was free and the earlier
  // pointer would then dangle.
  auto* v = Find<ViewState>(view);
  if (!v) return ERROR_INVALID_HANDLE;
  v->rows = std::move(rows);
  // Executing a view again starts it over at the first row.
  v->next = 0;
  v->executed = true;
  return ERROR_SUCCESS;
}

// Each fetched row becomes a record with a handle of its own, which the caller has to close.
uint32_t MsiViewFetch(MSIHANDLE view, MSIHANDLE* record) {
  if (!record) return ERROR_INVALID_PARAMETER;
  RecordState r;
  {
    std::lock_guard g(H().mu);
    auto* v = Find<ViewState>(view);
    if (!v || !v->executed) return ERROR_INVALID_HANDLE;
    // With two rows, next goes 0, 1, 2, and the third fetch stops here without making a record.
    if (v->next >= v->rows.size()) return ERROR_NO_MORE_ITEMS;
    r.fields = v->rows[v->next++];
  }
  *record = Add(std::move(r));
  return ERROR_SUCCESS;
}

uint32_t MsiRecordGetStringA(MSIHANDLE record, uint32_t field, char* buffer, uint32_t* size) {
  std::string text;
  {
    std::lock_guard g(H().mu);
    auto* r = Find<RecordState>(record);
    if (!r) return ERROR_INVALID_HANDLE;
    // Fields count from 1. Field 0 or one past the end leaves the text empty, and the call still
    // succeeds.
    if (field >= 1 && field <= r->fields.size()) text = r->fields[field - 1];
  }
  return CopyOut(text, buffer, size);
}

int MsiQueryProductStateA(const char* product) {
  if (!product) return INSTALLSTATE_UNKNOWN;
  return ProductKnown(product) ? INSTALLSTATE_DEFAULT : INSTALLSTATE_UNKNOWN;
}

uint32_t MsiGetProductInfoA(const char* product, const char* property, char* buffer, uint32_t* size) {
  if (!product || !property) return ERROR_INVALID_PARAMETER;
  // Tested separately, so that a product that is not installed and a property that is not recorded
  // give different errors.
  if (!ProductKnown(product)) return ERROR_UNKNOWN_PRODUCT;
  // The property name is used directly as a registry value name, so what can be asked for is what
  // RegisterProduct wrote, such as ProductName or LocalPackage.
  auto value = RegString(w32::HKEY_LOCAL_MACHINE, kProducts + std::string(product), property);
  if (!value) return ERROR_UNKNOWN_PROPERTY;
  return CopyOut(*value, buffer, size);
}

int MsiQueryFeatureStateA(const char* product, const char* feature) {
  if (!product || !feature || !ProductKnown(product)) return INSTALLSTATE_UNKNOWN;
  auto state = RegString(w32::HKEY_LOCAL_MACHINE, kProducts + std::string(product) + "\\Features", feature);
  // RegisterProduct records no state for a feature whose level is 0 or less, so such a feature is
  // reported as unknown.
  return state ? std::atoi(state->c_str()) : INSTALLSTATE_UNKNOWN;
}

int MsiGetComponentPathA(const char* product, const char* component, char* buffer, uint32_t* size) {
  if (!product || !component || !ProductKnown(product)) return INSTALLSTATE_UNKNOWN;
  auto path = RegString(w32::HKEY_LOCAL_MACHINE, kProducts + std::string(product) + "\\Components", component);
  if (!path) return INSTALLSTATE_UNKNOWN;
  // Without a size the caller learns the state alone.
  if (size) CopyOut(*path, buffer, size);
  return INSTALLSTATE_LOCAL;
}

int32_t DllGetVersion(DLLVERSIONINFO* info) {
  // The size has to match exactly, since it tells which form of the structure the caller has. The
  // code returned is E_INVALIDARG.
  if (!info || info->cbSize != sizeof(DLLVERSIONINFO)) return static_cast<int32_t>(0x80070057);
  info->dwMajorVersion = kMsiMajor;
  info->dwMinorVersion = kMsiMinor;
  info->dwBuildNumber = kMsiBuild;
  info->dwPlatformID = 2;  // DLLVER_PLATFORM_NT
  return 0;
}

// ---- MSIEXEC

namespace {

struct Request {
  enum Mode { kNone, kInstall, kUninstall } mode = kNone;
  std::string package;  // a path, or a product code for an uninstall
  // Names are stored in upper case by ParseRequest, so "targetdir=x" on the command line is found
  // as TARGETDIR.
  std::map<std::string, std::string> properties;
};

// The words of a command line: blanks separate, double quotes group (and are dropped).
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // any records that a word has begun, even an empty one: "" yields an empty word, while a run of
  // blanks yields none. P="a b" is one word, P=a b, because quotes may open in the middle.
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

bool ParseRequest(const std::string& command_line, Request* r) {
  std::vector<std::string> words = Words(command_line);
  // Starts at 1 because word 0 is the program's own name.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string u = Upper(w);
    if (w.size() >= 2 && (w[0] == '/' || w[0] == '-')) {
      const char s = static_cast<char>(std::toupper(static_cast<unsigned char>(w[1])));
      if (s == 'I' || s == 'X') {
        // A second install or uninstall switch makes the command line invalid.
        if (r->mode != Request::kNone) return false;
        r->mode = s == 'I' ? Request::kInstall : Request::kUninstall;
        // "/X{code}" carries its product code in the switch itself.
        if (w.size() > 2) {
          r->package = w.substr(2);
        } else {
          // The package is the next word, which is consumed here so that the loop does not read it
          // as a property.
          if (++i >= words.size()) return false;
          r->package = words[i];
        }
      } else if (s == 'L' || s == 'M') {
        // The file name that follows is skipped, or it would be refused as an unknown word. If it
        // is missing, the loop just ends.
        ++i;  // the log or MIF file: this stand-in keeps no log
      } else if (s == 'Q' || u == "/NORESTART" || u == "/PROMPTRESTART" || u == "/FORCERESTART") {
        // The user interface level: the stand-in never shows one.
      } else {
        return false;
      }
    } else if (size_t eq = w.find('='); eq != std::string::npos && eq > 0) {
      r->properties[Upper(w.substr(0, eq))] = w.substr(eq + 1);
    } else {
      return false;
    }
  }
  // A command line with properties alone is invalid: there must be a mode and a package.
  return r->mode != Request::kNone && !r->package.empty();
}

// One install or uninstall run over a package.
class Session {
 public:
  Session(const Package& package, bool removing, std::map<std::string, std::string> properties)
      : package_(package), removing_(removing), properties_(std::move(properties)) {}

  uint32_t Run();

 private:
  // Looks in the session's own map, into which Run first copies the package's properties. Names
  // are matched exactly, and a missing one is empty.
  std::string Property(const std::string& name) const {
    auto it = properties_.find(name);
    return it == properties_.end() ? std::string() : it->second;
  }
  // [NAME] becomes the property or folder, [#FileKey] the installed file's path.
  std::string Format(const std::string& text) const;
  bool Condition(const std::string& text) const;
  void ResolveFolders();
  std::string FilePath(const std::string& key) const;
  bool InstallFiles();
  void RemoveFiles();
  void WriteRegistry(bool remove);
  uint32_t RunCustomAction(const std::string& action);
  void RegisterProduct();

  // A reference, so the package must outlive the session.
  const Package& package_;
  bool removing_;
  std::map<std::string, std::string> properties_;
  // Filled by ResolveFolders, which must run before FilePath can give a full path.
  std::map<std::string, std::string> folders_;  // directory key -> host folder with "/"
  // Set when a custom action asks for a restart, and turned into the exit code at the end of Run.
  bool restart_ = false;
};

// Takes the long name from a "short|long" pair, after dropping a source part behind ':'.
// "TOOLS~1|My Tools:src" becomes "TOOLS~1|My Tools", then "My Tools". A name without these marks
// is returned whole; FilePath uses it for file names too.
std::string LongName(const std::string& default_dir) {
  std::string name = default_dir.substr(0, default_dir.find(':'));  // the target part
  const size_t bar = name.find('|');
  return bar == std::string::npos ? name : name.substr(bar + 1);
}

void Session::ResolveFolders() {
  const w32::SystemFolders system = w32::GetSystemFolders();
  // The drive's root is taken as the parent of the Windows folder: "/c/WINDOWS" gives "/c/".
  const std::string root = fs::path(system.windows).parent_path().string() + "/";
  std::map<std::string, std::pair<std::string, std::string>> table;  // key -> parent, name
  for (const auto& row : package_.Rows("SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`"))
    if (row.size() == 3) table[row[0]] = {row[1], LongName(row[2])};
  std::map<std::string, std::string> fixed = {{"TARGETDIR", root},
                                              {"WindowsFolder", system.windows + "/"},
                                              {"SystemFolder", system.system + "/"},
                                              {"ProgramFilesFolder", root + "Program Files/"}};
  // A std::function, because the lambda has to call itself to resolve a parent.
  std::function<std::string(const std::string&, int)> resolve = [&](const std::string& key, int depth) -> std::string {
    // A folder is worked out once; later requests and children of the same parent get the stored
    // path.
    if (auto it = folders_.find(key); it != folders_.end()) return it->second;
    std::string path;
    // A property of the directory's name goes before the fixed folders, and these before the
    // Directory table. This is how INSTALLDIR=C:\Tool moves a folder and everything resolved below
    // it. TARGETDIR is excepted and stays at the root.
    if (std::string given = Property(key); !given.empty() && key != "TARGETDIR") {
      path = given;
      std::replace(path.begin(), path.end(), '\\', '/');
      if (path.back() != '/') path += '/';
    } else if (auto f = fixed.find(key); f != fixed.end()) {
      path = f->second;
    } else if (auto t = table.find(key); t != table.end() && depth < 32) {
      // The parent is resolved first and this name added to it: "Tool" under ProgramFilesFolder
      // becomes root + "Program Files/Tool/". The depth limit ends a chain of parents that loops,
      // which then falls back to the root.
      path = t->second.first.empty() ? root : resolve(t->second.first, depth + 1);
      // "." means the parent's own folder, so nothing is added.
      if (t->second.second != ".") path += t->second.second + "/";
    } else {
      path = root;
    }
    folders_[key] = path;
    return path;
  };
  // The results are also stored as properties, so that Format can expand [INSTALLDIR] and
  // conditions can test it.
  for (const auto& [key, unused] : table) properties_[key] = resolve(key, 0);
}

std::string Session::FilePath(const std::string& key) const {
  // A file's row names its component and the component names the folder, hence the join. An
  // unknown key gives an empty string, which RegisterProduct relies on to recognize a key path
  // that is not a file.
  auto rows = package_.Rows(
      "SELECT `File`.`FileName`, `Component`.`Directory_` FROM `File`, `Component` WHERE `File`.`Component_` = "
      "`Component`.`Component` AND `File`.`File` = '" + key + "'");
  if (rows.empty() || rows[0].size() < 2) return std::string();
  auto folder = folders_.find(rows[0][1]);
  return (folder == folders_.end() ? std::string() : folder->second) + LongName(rows[0][0]);
}

std::string Session::Format(const std::string& text) const {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A '[' with no ']' after it is copied as an ordinary character.
    const size_t close = text[i] == '[' ? text.find(']', i) : std::string::npos;
    if (close == std::string::npos) {
      out += text[i++];
      continue;
    }
    // The inserted value is not scanned again, so brackets inside it stay as they are. With
    // INSTALLDIR "/c/Tool/", "[INSTALLDIR]a.exe" becomes "/c/Tool/a.exe"; an unknown name becomes
    // nothing.
    const std::string name = text.substr(i + 1, close - i - 1);
    if (!name.empty() && name[0] == '#') {
      out += FilePath(name.substr(1));
    } else {
      std::string value = Property(name);
      // Folder properties end with the separator, as the Windows Installer writes them.
      out += value;
    }
    i = close + 1;
  }
  return out;
}

bool Session::Condition(const std::string& raw) const {
  std::string text = raw;
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // An action without a condition runs.
  if (text.empty()) return true;
  const std::string upper = Upper(text);
  // OR is split before AND, which makes it bind more loosely: "A AND B OR C" is read as (A AND B)
  // OR C. The search uses the upper-case copy and the cut the original text, which works because
  // both have the same length.
  if (size_t p = upper.find(" OR "); p != std::string::npos)
    return Condition(text.substr(0, p)) || Condition(text.substr(p + 4));
  if (size_t p = upper.find(" AND "); p != std::string::npos)
    return Condition(text.substr(0, p)) && Condition(text.substr(p + 5));
  // Tested after the splits, so NOT covers one term: in "NOT A AND B" it applies to A alone.
  if (upper.rfind("NOT ", 0) == 0) return !Condition(text.substr(4));
  if (size_t p = text.find('='); p != std::string::npos) {
    // "~=" compares without regard to case. In NAME ~= "Abc" the name is cut before the '~', and
    // blanks and quotes are trimmed, leaving NAME and Abc.
    const bool any_case = p > 0 && text[p - 1] == '~';
    std::string name = text.substr(0, any_case ? p - 1 : p), value = text.substr(p + 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    const std::string have = Property(name);
    return any_case ? Upper(have) == Upper(value) : have == value;
  }
  // A bare name is true when the property has a value that is not empty; "0" is therefore true as
  // well.
  return !Property(text).empty();
}

bool Session::InstallFiles() {
  // The process id in the name keeps installs in different processes apart. Leftovers of an
  // earlier run with the same id are cleared first.
  const std::string staging = w32::GetSystemFolders().windows + "/Installer/staging-" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  bool ok = package_.ExtractCabinets(staging);
  for (const auto& row : package_.Rows("SELECT `File` FROM `File`")) {
    // Ends the loop after a failed extraction or copy, so that the staging folder is still removed
    // below.
    if (!ok || row.empty()) break;
    const std::string target = FilePath(row[0]);
    fs::create_directories(fs::path(target).parent_path(), ec);
    // Cabinets hold files under their File key, so this copy also gives each file its real name.
    // copy_file sets ec anew, so the test after it judges the copy and not the folder creation
    // before.
    fs::copy_file(fs::path(staging) / row[0], target, fs::copy_options::overwrite_existing, ec);
    if (ec) ok = false;
  }
  fs::remove_all(staging, ec);
  return ok;
}

void Session::RemoveFiles() {
  std::error_code ec;
  std::vector<std::string> folders;
  for (const auto& row : package_.Rows("SELECT `File` FROM `File`")) {
    if (row.empty()) continue;
    const std::string path = FilePath(row[0]);
    // A file that is already gone is no error; the result is not looked at.
    fs::remove(path, ec);
    folders.push_back(fs::path(path).parent_path().string());
  }
  // Folders the package made go when they are empty.
  std::sort(folders.begin(), folders.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  // The longest paths come first, so a folder inside another goes before the outer one. fs::remove
  // does not delete a folder that still has content, which keeps files the package did not bring.
  // A folder listed twice is simply not found the second time.
  for (const std::string& f : folders) fs::remove(f, ec);
}

// Both directions read the same rows and format them in the same way, so a removal finds the names
// the install wrote, provided the properties are the same.
void Session::WriteRegistry(bool remove) {
  for (const auto& row : package_.Rows("SELECT `Root`, `Key`, `Name`, `Value` FROM `Registry`")) {
    if (row.size() < 4) continue;
    // Root 0, 1 and 3 have their own hives; 2 and every other value, -1 included, go to
    // HKEY_LOCAL_MACHINE.
    w32::HKEY root = row[0] == "0" ? w32::HKEY_CLASSES_ROOT : row[0] == "1" ? w32::HKEY_CURRENT_USER
                     : row[0] == "3" ? w32::HKEY_USERS : w32::HKEY_LOCAL_MACHINE;
    const std::string key = Format(row[1]), name = Format(row[2]), value = Format(row[3]);
    // In the Registry table these names are instructions about the key itself, not names of
    // values, so such rows are passed over.
    if (name == "+" || name == "-" || name == "*") continue;
    if (remove) {
      w32::HKEY k;
      if (w32::RegOpenKeyExA(root, key.c_str(), 0, w32::KEY_ALL_ACCESS, &k) == 0) {
        // Just the value is deleted; the key stays. An empty name means the key's default value,
        // which is passed as null.
        w32::RegDeleteValueA(k, name.empty() ? nullptr : name.c_str());
        w32::RegCloseKey(k);
      }
      continue;
    }
    // '#' followed by a digit marks a number: "#10" is stored as the DWORD 10. Other values are
    // stored as text, unchanged.
    if (value.size() > 1 && value[0] == '#' && std::isdigit(static_cast<unsigned char>(value[1])))
      RegSetDword(root, key, name.empty() ? nullptr : name.c_str(), static_cast<uint32_t>(std::stoul(value.substr(1))));
    else
      RegSetString(root, key, name.empty() ? nullptr : name.c_str(), value);
  }
}

uint32_t Session::RunCustomAction(const std::string& action) {
  auto rows = package_.Rows("SELECT `Type`, `Source`, `Target` FROM `CustomAction` WHERE `Action` = '" + action + "'");
  // Run sends every action it does not handle itself here. One without a CustomAction row counts
  // as done.
  if (rows.empty() || rows[0].size() < 3) return 0;
  const int type = std::atoi(rows[0][0].c_str());
  std::string program, folder;
  // The low six bits give the kind and the higher ones are flags: 82 is 64 + 18, so a program the
  // package installed whose result is ignored.
  switch (type & 0x3F) {
    case 18: program = FilePath(rows[0][1]); break;  // a file the package installed
    case 34: folder = Format("[" + rows[0][1] + "]"); break;  // a command run in a folder
    case 50: program = Property(rows[0][1]); break;  // a program a property names
    default: return 0;  // kinds the stand-in does not run
  }
  std::string line = Format(rows[0][2]);
  // Quoted, so that a path with blanks remains one word. A kind 34 action has its whole command in
  // Target and is left as it is.
  if (!program.empty()) line = "\"" + program + "\" " + line;
  w32::STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  w32::PROCESS_INFORMATION info{};
  if (!w32::CreateProcessA(nullptr, line.c_str(), nullptr, nullptr, w32::FALSE, 0, nullptr,
                           folder.empty() ? nullptr : folder.c_str(), &startup, &info))
    return (type & 0x40) ? 0 : 1603;
  // The next action may depend on what this program did, so the run waits for it without a time
  // limit.
  w32::WaitForSingleObject(info.hProcess, w32::INFINITE);
  w32::DWORD code = 0;
  w32::GetExitCodeProcess(info.hProcess, &code);
  w32::CloseHandle(info.hProcess);
  // 3010 and 1641 are success codes that ask for a restart. They are tested before the ignore
  // flag, so that an action whose result is ignored can still ask for one.
  if (code == 3010 || code == 1641) {
    restart_ = true;
    return 0;
  }
  if (type & 0x40) return 0;  // the return code is ignored
  return code == 0 ? 0 : 1603;
}

// Does both directions, as Run calls it for installs and removals alike.
void Session::RegisterProduct() {
  const std::string code = package_.Property("ProductCode");
  const std::string products = kProducts + code, uninstall = kUninstall + code;
  if (removing_) {
    std::error_code ec;
    // The cached package's path is stored in the key deleted next, so it has to be read first.
    if (auto local = RegString(w32::HKEY_LOCAL_MACHINE, products, "LocalPackage")) fs::remove(*local, ec);
    RegDeleteTree(w32::HKEY_LOCAL_MACHINE, products);
    RegDeleteTree(w32::HKEY_LOCAL_MACHINE, uninstall);
    return;
  }
  // The package is kept, so that the product can be removed without its source.
  const std::string cache = w32::GetSystemFolders().windows + "/Installer/" + code + ".msi";
  std::error_code ec;
  fs::create_directories(fs::path(cache).parent_path(), ec);
  fs::copy_file(package_.path(), cache, fs::copy_options::overwrite_existing, ec);
  // Once this value is written, ProductKnown reports the product as installed. RunMsiexec also
  // compares it to recognize the same package.
  RegSetString(w32::HKEY_LOCAL_MACHINE, products, "PackageCode", package_.PackageCode());
  RegSetString(w32::HKEY_LOCAL_MACHINE, products, "ProductName", package_.Property("ProductName"));
  RegSetString(w32::HKEY_LOCAL_MACHINE, products, "ProductVersion", package_.Property("ProductVersion"));
  RegSetString(w32::HKEY_LOCAL_MACHINE, products, "LocalPackage", cache);
  // A feature with a level of 0 or less is disabled in the package and gets no entry.
  for (const auto& row : package_.Rows("SELECT `Feature`, `Level` FROM `Feature`"))
    if (row.size() == 2 && std::atoi(row[1].c_str()) > 0)
      RegSetDword(w32::HKEY_LOCAL_MACHINE, products + "\\Features", row[0].c_str(), INSTALLSTATE_LOCAL);
  for (const auto& row : package_.Rows("SELECT `ComponentId`, `Directory_`, `KeyPath` FROM `Component`")) {
    // A component without an id cannot be looked up, so it is not recorded.
    if (row.size() < 3 || row[0].empty()) continue;
    std::string path = row[2].empty() ? Format("[" + row[1] + "]") : FilePath(row[2]);
    // A key path may name something other than a file, such as a registry row. FilePath then
    // returns nothing and the component's folder is recorded instead.
    if (path.empty()) path = Format("[" + row[1] + "]");
    RegSetString(w32::HKEY_LOCAL_MACHINE, products + "\\Components", row[0].c_str(), path);
  }
  RegSetString(w32::HKEY_LOCAL_MACHINE, uninstall, "DisplayName", package_.Property("ProductName"));
  RegSetString(w32::HKEY_LOCAL_MACHINE, uninstall, "DisplayVersion", package_.Property("ProductVersion"));
  RegSetDword(w32::HKEY_LOCAL_MACHINE, uninstall, "WindowsInstaller", 1);
  // The switch and the product code are joined without a blank, a form ParseRequest accepts.
  RegSetString(w32::HKEY_LOCAL_MACHINE, uninstall, "UninstallString", "MsiExec.exe /X" + code);
}

uint32_t Session::Run() {
  // Properties from the command line are already in the map and are kept; the package supplies the
  // rest as defaults.
  for (const auto& row : package_.Rows("SELECT `Property`, `Value` FROM `Property`"))
    if (row.size() == 2 && !properties_.count(row[0])) properties_[row[0]] = row[1];
  // Set before any condition is read, so that "NOT Installed" tells a first install from later
  // runs.
  if (ProductKnown(package_.Property("ProductCode"))) properties_["Installed"] = "1";
  if (removing_) properties_["REMOVE"] = "ALL";
  // Has to come after the properties are merged, since they can move folders, and before the
  // sequence, whose actions need the paths.
  ResolveFolders();
  auto sequence = package_.Rows("SELECT `Action`, `Condition`, `Sequence` FROM `InstallExecuteSequence`");
  // Sequence numbers arrive as text and are compared as numbers: as text, "1000" would come before
  // "900".
  std::sort(sequence.begin(), sequence.end(),
            [](const auto& a, const auto& b) { return std::atoi(a[2].c_str()) < std::atoi(b[2].c_str()); });
  for (const auto& row : sequence) {
    if (row.size() < 3 || !Condition(row[1])) continue;
    const std::string& action = row[0];
    if (action == "InstallFiles") {
      if (!removing_ && !InstallFiles()) return 1603;
    } else if (action == "RemoveFiles") {
      if (removing_) RemoveFiles();
    } else if (action == "WriteRegistryValues") {
      if (!removing_) WriteRegistry(false);
    } else if (action == "RemoveRegistryValues") {
      if (removing_) WriteRegistry(true);
    } else if (action == "RegisterProduct") {
      // Has no test of removing_, because RegisterProduct chooses the direction itself.
      RegisterProduct();
    } else if (uint32_t code = RunCustomAction(action); code != 0) {
      // The first failing action ends the run with its code, and the rows after it are not carried
      // out.
      return code;
    }
  }
  const std::string reboot = Upper(Property("REBOOT"));
  // A REBOOT value beginning with R, such as ReallySuppress, turns the restart code 3010 into
  // plain success.
  return restart_ && reboot.rfind("R", 0) != 0 ? 3010 : 0;
}

}  // namespace

// Returns the exit codes of msiexec: 1639 for a bad command line, 1619 for a package that cannot
// be opened, 1603 for a failed install, 3010 for success that needs a restart.
uint32_t RunMsiexec(const std::string& command_line) {
  Request request;
  if (!ParseRequest(command_line, &request)) return 1639;
  Package package;
  // An uninstall may name a product code instead of a path. The package is then the copy
  // RegisterProduct kept, so the original source is not needed.
  if (request.mode == Request::kUninstall && !request.package.empty() && request.package[0] == '{') {
    auto local = RegString(w32::HKEY_LOCAL_MACHINE, kProducts + request.package, "LocalPackage");
    if (!local) return ERROR_UNKNOWN_PRODUCT;
    if (!package.Open(*local)) return 1619;
  } else if (!package.Open(request.package)) {
    return 1619;
  }
  const std::string code = package.Property("ProductCode");
  const bool installed = ProductKnown(code);
  // Also covers an uninstall given by path, where the product is known just from the opened
  // package.
  if (request.mode == Request::kUninstall && !installed) return ERROR_UNKNOWN_PRODUCT;
  if (request.mode == Request::kInstall && installed) {
    // The same package again changes nothing; another package of an installed product is
    // refused (1638: another version of this product is installed).
    auto have = RegString(w32::HKEY_LOCAL_MACHINE, kProducts + code, "PackageCode");
    return have && *have == package.PackageCode() ? 0 : 1638;
  }
  // The package is declared in this function, so it outlives the session that refers to it.
  Session session(package, request.mode == Request::kUninstall, request.properties);
  return session.Run();
}

bool InstallRuntimeFiles() {
  const std::string system = w32::GetSystemFolders().system;
  // With an empty folder the names below would point at the root of the file system.
  if (system.empty()) return false;
  for (const char* name : {"MSI.DLL", "MSIEXEC.EXE"}) {
    // Each file holds one line of text with the version; the functions come from the exports
    // RegisterWindowsInstaller registers. Truncating makes a repeated run write the same files
    // again.
    std::ofstream out(system + "/" + name, std::ios::binary | std::ios::trunc);
    out << "Windows Installer " << kMsiMajor << "." << kMsiMinor << "." << kMsiBuild << "\n";
    // A stream that failed to open also fails here, so one test covers opening and writing.
    if (!out) return false;
  }
  return true;
}

void RegisterWindowsInstaller() {
  {
    // The functions have different signatures and are all stored as FARPROC, so a caller must cast
    // each back to its real type before calling it.
    std::map<std::string, w32::FARPROC> exports = {
        {"MsiOpenDatabaseA", reinterpret_cast<w32::FARPROC>(&MsiOpenDatabaseA)},
        {"MsiOpenDatabaseW", reinterpret_cast<w32::FARPROC>(&MsiOpenDatabaseW)},
        {"MsiCloseHandle", reinterpret_cast<w32::FARPROC>(&MsiCloseHandle)},
        {"MsiGetSummaryInformationA", reinterpret_cast<w32::FARPROC>(&MsiGetSummaryInformationA)},
        {"MsiGetSummaryInformationW", reinterpret_cast<w32::FARPROC>(&MsiGetSummaryInformationW)},
        {"MsiSummaryInfoGetPropertyA", reinterpret_cast<w32::FARPROC>(&MsiSummaryInfoGetPropertyA)},
        {"MsiDatabaseOpenViewA", reinterpret_cast<w32::FARPROC>(&MsiDatabaseOpenViewA)},
        {"MsiViewExecute", reinterpret_cast<w32::FARPROC>(&MsiViewExecute)},
        {"MsiViewFetch", reinterpret_cast<w32::FARPROC>(&MsiViewFetch)},
        {"MsiRecordGetStringA", reinterpret_cast<w32::FARPROC>(&MsiRecordGetStringA)},
        {"MsiQueryProductStateA", reinterpret_cast<w32::FARPROC>(&MsiQueryProductStateA)},
        {"MsiGetProductInfoA", reinterpret_cast<w32::FARPROC>(&MsiGetProductInfoA)},
        {"MsiQueryFeatureStateA", reinterpret_cast<w32::FARPROC>(&MsiQueryFeatureStateA)},
        {"MsiGetComponentPathA", reinterpret_cast<w32::FARPROC>(&MsiGetComponentPathA)},
        {"DllGetVersion", reinterpret_cast<w32::FARPROC>(&DllGetVersion)},
    };
    w32::RegisterFileModule("msi.dll", std::move(exports));
    w32::RegisterProgram("MSIEXEC.EXE", [](const std::string& line, const std::string&) { return RunMsiexec(line); });
    // The runtime's installer: the files, then a restart before the new runtime serves.
    w32::RegisterProgram("INSNTMSI.EXE", [](const std::string&, const std::string&) -> w32::DWORD {
      return InstallRuntimeFiles() ? 3010 : 1603;
    });
  }
}

}  // namespace platform::msi
