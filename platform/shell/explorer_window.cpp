// Explorer's window: folder tree, folder view, the browser that announces navigations to the
// browser helper objects, drops, the file clipboard and the file operation.
#include "platform/shell/explorer_window.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/nt/io.h"
#include "platform/shell/shell.h"
#include "platform/user/dialog.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/system.h"

namespace platform::shell {

namespace u = platform::user;
namespace w = platform::win32;
namespace gdi = platform::gdi;

// ---- the clipboard of files

namespace {

// Copies the whole block, GlobalSize bytes, while it is locked. A block that cannot be locked
// gives an empty vector, which EffectOf then reads as no effect. The handle stays with the caller.
std::vector<uint8_t> BlockBytes(w::HANDLE global) {
  std::vector<uint8_t> bytes;
  const size_t size = w::GlobalSize(global);
  if (const auto* p = static_cast<const uint8_t*>(w::GlobalLock(global))) {
    bytes.assign(p, p + size);
    w::GlobalUnlock(global);
  }
  return bytes;
}

// The reverse of BlockBytes. The caller owns the new block: Paste frees it itself, while GetData
// hands it on inside the medium.
w::HANDLE BlockOf(const std::vector<uint8_t>& bytes) {
  // An empty vector still gets one zeroed byte, because a moveable block of size zero has no
  // memory to lock.
  w::HANDLE global = w::GlobalAlloc(w::GMEM_MOVEABLE | w::GMEM_ZEROINIT, std::max<size_t>(bytes.size(), 1));
  if (auto* p = static_cast<uint8_t*>(w::GlobalLock(global))) {
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    w::GlobalUnlock(global);
  }
  return global;
}

// Keeps no data of its own. Each call goes to the clipboard as it is at that moment, so an object
// obtained earlier shows whatever has been put there since.
class ClipboardDataObject final : public IDataObject, public com::RefCounted<ClipboardDataObject> {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    if (iid == com::IID_IUnknown || iid == IID_IDataObject) {
      *object = static_cast<IDataObject*>(this);
      AddRef();
      return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  HRESULT QueryGetData(const FORMATETC* format) override {
    // tymed is a bit mask, so a caller that accepts several media passes as long as global memory
    // is among them.
    if (!format || !(format->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
    return u::GetClipboardBytes(format->cfFormat) ? com::S_OK : DV_E_FORMATETC;
  }
  HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) override {
    if (!medium) return com::E_POINTER;
    // This also turns away a null format and makes sure the clipboard has the bytes before the
    // result is dereferenced below.
    if (QueryGetData(format) != com::S_OK) return DV_E_FORMATETC;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = BlockOf(*u::GetClipboardBytes(format->cfFormat));
    // With no releasing object named, ReleaseStgMedium frees the block itself, so the receiver
    // owns this copy and later clipboard changes do not touch it.
    medium->pUnkForRelease = nullptr;
    return com::S_OK;
  }
  HRESULT SetData(const FORMATETC* format, STGMEDIUM* medium, bool release) override {
    if (!format || !medium || medium->tymed != TYMED_HGLOBAL) return DV_E_FORMATETC;
    // The bytes are copied out first, so the medium can be released right after. Without the
    // release flag the block remains the caller's.
    u::SetClipboardBytes(format->cfFormat, BlockBytes(medium->hGlobal));
    if (release) ReleaseStgMedium(medium);
    return com::S_OK;
  }
};

// Lowest byte first, whatever the machine's byte order: effect 2 becomes 02 00 00 00. EffectOf
// reads it back.
std::vector<uint8_t> EffectBytes(uint32_t effect) {
  return {static_cast<uint8_t>(effect), static_cast<uint8_t>(effect >> 8), static_cast<uint8_t>(effect >> 16),
          static_cast<uint8_t>(effect >> 24)};
}

}  // namespace

// Puts two formats on the clipboard that belong together: the file list, and the effect by which
// Paste later decides between moving and copying.
void SetFileClipboard(const std::vector<std::string>& names, uint32_t effect) {
  u::EmptyClipboard();
  HDROP drop = MakeDropList(names);
  u::SetClipboardBytes(CF_HDROP, BlockBytes(drop));
  // BlockBytes has already copied the list, so the block made by MakeDropList is no longer needed.
  w::GlobalFree(drop);
  u::SetClipboardBytes(u::RegisterClipboardFormatA(kPreferredDropEffect), EffectBytes(effect));
}

// No AddRef follows the creation: the caller takes over the reference the object starts with and
// has to release it.
HRESULT OleGetClipboard(IDataObject** data) {
  if (!data) return com::E_POINTER;
  *data = new ClipboardDataObject;
  return com::S_OK;
}

// Fewer than four bytes count as effect 0, and bytes beyond the fourth are ignored. The top byte
// is widened to unsigned before its shift, since 0x80 or more would otherwise run into the sign
// bit of an int.
uint32_t EffectOf(w::HANDLE global) {
  const std::vector<uint8_t> bytes = BlockBytes(global);
  if (bytes.size() < 4) return 0;
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// ---- file operations

namespace {

// Adds a separator only where one is lacking: "C:\" and "a" give "C:\a", "C:\x" and "a" give
// "C:\x\a". An empty folder gives the bare name.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '\\' || folder.back() == '/' ? folder + name : folder + "\\" + name;
}

// Trailing separators go first, so that "C:\dir\" gives "dir" and not an empty name.
std::string BaseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
  const size_t slash = trimmed.find_last_of("\\/");
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Copies a file or a folder with its contents; the error, 0 when done.
w::DWORD CopyItem(const std::string& from, const std::string& to) {
  const w::DWORD attributes = w::GetFileAttributesA(from.c_str());
  if (attributes == w::INVALID_FILE_ATTRIBUTES) return w::GetLastError();
  // The last argument lets the copy replace a file that already exists at the target.
  if (!(attributes & w::FILE_ATTRIBUTE_DIRECTORY)) return w::CopyFileA(from.c_str(), to.c_str(), w::FALSE) ? 0 : w::GetLastError();
  // A target folder that already exists is accepted, so copying a folder onto one of the same name
  // merges the contents.
  if (!w::CreateDirectoryA(to.c_str(), nullptr) && w::GetLastError() != w::ERROR_ALREADY_EXISTS) return w::GetLastError();
  w::WIN32_FIND_DATAA found;
  w::HANDLE find = w::FindFirstFileA(Join(from, "*").c_str(), &found);
  // By now the folder itself has been made, so one that yields no listing counts as copied.
  if (find == w::INVALID_HANDLE_VALUE) return 0;
  w::DWORD error = 0;
  do {
    const std::string name = found.cFileName;
    // In a do-while loop, continue jumps to the condition, so the search still advances past these
    // two entries. Following them would recurse without end.
    if (name == "." || name == "..") continue;
    // The first error ends the loop and travels up through the outer calls. What was copied before
    // it stays at the target.
    error = CopyItem(Join(from, name), Join(to, name));
  } while (!error && w::FindNextFileA(find, &found));
  w::FindClose(find);
  return error;
}

// Works from the inside out, because RemoveDirectoryA takes only an empty folder. Errors of inner
// items are not passed on directly: whatever is left behind makes the removal of its folder fail,
// and that error is returned.
w::DWORD DeleteItem(const std::string& path) {
  const w::DWORD attributes = w::GetFileAttributesA(path.c_str());
  if (attributes == w::INVALID_FILE_ATTRIBUTES) return w::GetLastError();
  if (!(attributes & w::FILE_ATTRIBUTE_DIRECTORY)) return w::DeleteFileA(path.c_str()) ? 0 : w::GetLastError();
  w::WIN32_FIND_DATAA found;
  w::HANDLE find = w::FindFirstFileA(Join(path, "*").c_str(), &found);
  if (find != w::INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != "..") DeleteItem(Join(path, name));
    } while (w::FindNextFileA(find, &found));
    w::FindClose(find);
  }
  return w::RemoveDirectoryA(path.c_str()) ? 0 : w::GetLastError();
}

}  // namespace

// Copies or moves every source into the folder pTo under its own base name. Returns 0, or the
// first error met.
int SHFileOperationA(SHFILEOPSTRUCTA* op) {
  if (!op || !op->pFrom || !op->pTo || (op->wFunc != FO_COPY && op->wFunc != FO_MOVE)) return static_cast<int>(w::ERROR_INVALID_PARAMETER);
  // pFrom holds strings laid end to end, closed by an empty one: "C:\a", NUL, "C:\b", NUL, NUL.
  // Each step skips one string and its NUL, and the loop stops at the empty string.
  for (const char* from = op->pFrom; *from; from += std::strlen(from) + 1) {
    const std::string source = from, target = Join(op->pTo, BaseName(source));
    w::DWORD error = CopyItem(source, target);
    // A move is a full copy followed by a delete. The source is touched only when the whole copy
    // went through, so a failed copy leaves it as it was.
    if (!error && op->wFunc == FO_MOVE) error = DeleteItem(source);
    if (error) {
      // Later sources are not tried and no change is announced, though items handled before this
      // one stay in place.
      op->fAnyOperationsAborted = true;
      return static_cast<int>(error);
    }
  }
  SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHA, op->pTo, nullptr);
  return 0;
}

// ---- drives

std::vector<char> MachineDrives() {
  std::vector<char> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    nt::DeviceObject* device = nullptr;
    std::string rest;
    if (!nt::NT_SUCCESS(nt::ObReferenceDeviceByName(std::string("\\??\\") + letter + ":", &device, &rest))) continue;
    nt::ObDereferenceObject(device);
    drives.push_back(letter);
  }
  return drives;
}

namespace {

// Whether the folder view lists an item with these attributes: hidden items only when the user's
// view settings show hidden files ("Hidden" 1), system items (the volume's own files) only when
// they also show the operating system's protected files ("ShowSuperHidden" 1).
bool ShownInView(w::DWORD attributes) {
  // Reads the registry anew on each call, so a changed setting counts from the next listing on. A
  // missing key or value, a wrong type or a wrong size all read as 0, which means hidden.
  auto setting = [](const char* name) {
    w::HKEY key;
    if (w::RegOpenKeyExA(w::HKEY_CURRENT_USER, kExplorerAdvancedKey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return 0u;
    w::DWORD value = 0, type = 0, size = sizeof value;
    const bool read = w::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size) ==
                          w::ERROR_SUCCESS &&
                      type == w::REG_DWORD && size == sizeof value;
    w::RegCloseKey(key);
    return read ? value : 0u;
  };
  // The two tests are independent: an item that is both hidden and system is listed only when both
  // settings are 1.
  if ((attributes & w::FILE_ATTRIBUTE_HIDDEN) && setting("Hidden") != 1) return false;
  if ((attributes & w::FILE_ATTRIBUTE_SYSTEM) && setting("ShowSuperHidden") != 1) return false;
  return true;
}

}  // namespace

std::string DriveDisplayName(char letter) {
  const char root[4] = {letter, ':', '\\', 0};
  char label[64] = {};
  const bool volume = w::GetVolumeInformationA(root, label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0) != 0;
  // The label wins when there is one: "DATA" on D gives "DATA (D:)". With no label, or no volume
  // that can be read, C becomes "Local Disk (C:)" and every other letter takes the form "CD Drive
  // (D:)".
  const std::string name = volume && label[0] ? label : letter == 'C' ? "Local Disk" : "CD Drive";
  return name + " (" + letter + ":)";
}

// ---- the browser

// The browser object of a window: the site its helpers get, its events' connection point.
class ExplorerWindow::Browser final : public IWebBrowser2, public IConnectionPointContainer, public IConnectionPoint,
                                      public com::RefCounted<Browser> {
 public:
  explicit Browser(ExplorerWindow* owner) : owner_(owner) {}
  // Cuts the browser off from its window. Helpers may hold references that outlive the window, so
  // afterwards Refresh fails and get_HWND gives 0 instead of reaching through a dead pointer.
  // Sinks that never unadvised are released here.
  void Detach() {
    owner_ = nullptr;
    for (auto& [cookie, sink] : sinks_) sink->Release();
    sinks_.clear();
  }

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    // Several bases bring their own IUnknown, so the cast names one of them. Every query for
    // IUnknown then gives the same pointer, as COM identity demands.
    if (iid == com::IID_IUnknown || iid == IID_IDispatch || iid == IID_IWebBrowser2) *object = static_cast<IWebBrowser2*>(this);
    else if (iid == IID_IConnectionPointContainer) *object = static_cast<IConnectionPointContainer*>(this);
    else if (iid == IID_IConnectionPoint) *object = static_cast<IConnectionPoint*>(this);
    else {
      *object = nullptr;
      return com::E_NOINTERFACE;
    }
    AddRef();
    return com::S_OK;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }

  HRESULT GetTypeInfoCount(uint32_t* count) override {
    if (count) *count = 0;
    return com::S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, uint32_t, void**) override { return com::E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, const char16_t**, uint32_t, uint32_t, int32_t*) override { return com::E_NOTIMPL; }
  // Late binding is not offered: IDispatch is there for its identity, and callers have to use the
  // methods of IWebBrowser2 directly.
  HRESULT Invoke(int32_t, const IID&, uint32_t, uint16_t, DISPPARAMS*, VARIANT*, void*, uint32_t*) override {
    return com::E_NOTIMPL;
  }
  HRESULT Refresh() override {
    if (!owner_) return com::E_FAIL;
    owner_->Refresh();
    return com::S_OK;
  }
  HRESULT get_HWND(intptr_t* window) override {
    if (!window) return com::E_POINTER;
    *window = owner_ ? static_cast<intptr_t>(owner_->window()) : 0;
    return com::S_OK;
  }

  // The browser is its own connection point, and for one event interface only. The reference
  // handed out therefore counts on the browser itself.
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
    if (!point) return com::E_POINTER;
    *point = nullptr;
    if (!(iid == DIID_DWebBrowserEvents2)) return CONNECT_E_NOCONNECTION;
    *point = static_cast<IConnectionPoint*>(this);
    AddRef();
    return com::S_OK;
  }
  HRESULT GetConnectionInterface(IID* iid) override {
    if (!iid) return com::E_POINTER;
    *iid = DIID_DWebBrowserEvents2;
    return com::S_OK;
  }
  HRESULT Advise(IUnknown* sink, uint32_t* cookie) override {
    if (!sink || !cookie) return com::E_POINTER;
    void* dispatch = nullptr;
    // The reference gained by this query is the one the map keeps. Unadvise or Detach gives it
    // back.
    if (com::FAILED(sink->QueryInterface(IID_IDispatch, &dispatch))) return CONNECT_E_CANNOTCONNECT;
    *cookie = next_cookie_++;
    sinks_[*cookie] = static_cast<IDispatch*>(dispatch);
    return com::S_OK;
  }
  HRESULT Unadvise(uint32_t cookie) override {
    auto it = sinks_.find(cookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    IDispatch* sink = it->second;
    // The entry leaves the map before the release, since a sink's last Release may run code that
    // calls back into this object.
    sinks_.erase(it);
    sink->Release();
    return com::S_OK;
  }

  // Calls every sink; a sink may unadvise itself meanwhile.
  void Fire(int32_t id, DISPPARAMS* params) {
    // Calls go to a snapshot that holds its own references. Otherwise a sink that unadvises itself
    // would invalidate the map iterator and might be freed in the middle of its own call. A sink
    // added during the round waits for the next event.
    std::vector<IDispatch*> sinks;
    for (auto& [cookie, sink] : sinks_) {
      sink->AddRef();
      sinks.push_back(sink);
    }
    for (IDispatch* sink : sinks) {
      // The return value plays no part: a sink answers through by-reference arguments, as with
      // Cancel in Navigate.
      sink->Invoke(id, com::IID_IUnknown, 0, DISPATCH_METHOD, params, nullptr, nullptr, nullptr);
      sink->Release();
    }
  }

 private:
  // Not counted. Null once Detach has run, so each use tests it first.
  ExplorerWindow* owner_;
  // Cookie to sink; each entry owns one reference.
  std::map<uint32_t, IDispatch*> sinks_;
  uint32_t next_cookie_ = 1;
};

// ---- Explorer's own drop target: the files go into the folder under the point

namespace {

// One instance serves the list and another the tree. The window it was made for decides both the
// coordinate conversion and which hit test DropFolder uses.
class FolderDropTarget final : public IDropTarget, public com::RefCounted<FolderDropTarget> {
 public:
  FolderDropTarget(ExplorerWindow* owner, u::Hwnd window) : owner_(owner), window_(window) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    if (iid == com::IID_IUnknown || iid == IID_IDropTarget) {
      *object = static_cast<IDropTarget*>(this);
      AddRef();
      return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  HRESULT DragEnter(IDataObject* data, uint32_t, u::POINT, uint32_t* effect) override {
    FORMATETC format;
    format.cfFormat = CF_HDROP;
    // Data without a file list is refused by clearing the effect. Otherwise the effect offered by
    // the source is left as it came, and DragOver does not change it either.
    if (effect && (!data || data->QueryGetData(&format) != com::S_OK)) *effect = DROPEFFECT_NONE;
    return com::S_OK;
  }
  HRESULT DragOver(uint32_t, u::POINT, uint32_t*) override { return com::S_OK; }
  HRESULT DragLeave() override { return com::S_OK; }
  HRESULT Drop(IDataObject* data, uint32_t, u::POINT screen, uint32_t* effect) override {
    // The point arrives in screen coordinates, while the hit tests in DropFolder expect those of
    // the window.
    u::ScreenToClient(window_, &screen);
    const std::string folder = owner_->DropFolder(window_, screen);
    FORMATETC format;
    format.cfFormat = CF_HDROP;
    STGMEDIUM medium;
    // GetData comes last in the chain, so a medium has been filled only when everything else was
    // in order, and this early return has nothing to release.
    if (folder.empty() || !data || data->GetData(&format, &medium) != com::S_OK) {
      if (effect) *effect = DROPEFFECT_NONE;
      return com::S_OK;
    }
    std::string names;
    char name[w::MAX_PATH];
    // Asking for an index past the last file returns 0 and ends the loop. Each name keeps its NUL,
    // and one more is added below, giving the doubly terminated list that SHFileOperationA walks.
    for (uint32_t i = 0; DragQueryFileA(medium.hGlobal, i, name, sizeof name); ++i) names += std::string(name) + '\0';
    ReleaseStgMedium(&medium);
    names += '\0';
    SHFILEOPSTRUCTA op;
    op.hwnd = owner_->window();
    // Copying wins when the effect allows both; anything else, a null effect included, moves.
    op.wFunc = effect && (*effect & DROPEFFECT_COPY) ? FO_COPY : FO_MOVE;
    op.pFrom = names.c_str();
    op.pTo = folder.c_str();
    // The source learns of a failure through the effect, because Drop itself returns S_OK in
    // either case.
    if (SHFileOperationA(&op) != 0 && effect) *effect = DROPEFFECT_NONE;
    owner_->Refresh();
    return com::S_OK;
  }

 private:
  ExplorerWindow* owner_;
  u::Hwnd window_;
};

// The pointer is stored on the top-level window only, so this works from any child. It is null
// until Open has stored it, which is why the window procedures test the result.
ExplorerWindow* OwnerOf(u::Hwnd hwnd) {
  return reinterpret_cast<ExplorerWindow*>(u::GetWindowLongPtr(u::GetAncestorRoot(hwnd), u::GWL_USERDATA));
}

u::LResult FrameProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  ExplorerWindow* owner = OwnerOf(hwnd);
  // Command ids sit in the low 16 bits. Those from kCommandPaste upwards belong to the folder
  // view, and ViewProc passes them to OnViewCommand.
  if (owner && message == u::WM_COMMAND && (wparam & 0xFFFF) >= kCommandPaste) {
    u::SendMessage(owner->view(), message, wparam, lparam);
    return 0;
  }
  // However the window is destroyed, the teardown passes through here. The closed_ flag keeps it
  // from running twice.
  if (owner && message == u::WM_DESTROY) owner->OnDestroy();
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

// The tree is a child of this pane, so its notifications arrive here. The answer 0 lets an
// expansion go ahead, after OnTreeNotify has filled in the folders.
u::LResult TreePaneProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_NOTIFY) {
    if (ExplorerWindow* owner = OwnerOf(hwnd)) owner->OnTreeNotify(reinterpret_cast<const u::NMHDR*>(lparam));
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

// Receives notifications from the list, its child, and commands that FrameProc forwards.
u::LResult ViewProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  ExplorerWindow* owner = OwnerOf(hwnd);
  if (owner && message == u::WM_NOTIFY) {
    owner->OnViewNotify(reinterpret_cast<const u::NMHDR*>(lparam));
    return 0;
  }
  if (owner && message == u::WM_COMMAND) {
    owner->OnViewCommand(static_cast<uint32_t>(wparam & 0xFFFF));
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

u::LResult TaskPaneProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_PAINT) {
    u::PAINTSTRUCT ps;
    u::HDC dc = u::BeginPaint(hwnd, &ps);
    gdi::RECT r;
    u::GetClientRect(hwnd, &r);
    gdi::HBRUSH blue = gdi::CreateSolidBrush(gdi::RGB(122, 150, 223));
    gdi::FillRect(dc, &r, blue);
    // Each paint creates its own brush, so it has to be deleted here or every repaint would leak
    // one.
    gdi::DeleteObject(blue);
    gdi::SetBkMode(dc, gdi::TRANSPARENT);
    gdi::SetTextColor(dc, gdi::RGB(255, 255, 255));
    gdi::RECT text{8, 8, r.right - 4, 40};
    gdi::DrawTextA(dc, "File and Folder Tasks", -1, &text, gdi::DT_WORDBREAK | gdi::DT_NOPREFIX);
    u::EndPaint(hwnd, &ps);
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

// An ID list of one item: its size (2 bytes), its kind (drive 0x2F, folder 0x31, file 0x32),
// then its text ("X:\" for a drive, the name otherwise) ended by a NUL; two zero bytes end the
// list.
std::vector<uint8_t> ItemIdList(uint8_t kind, const std::string& text) {
  // Two size bytes, the kind, the text and its NUL. For "C:\" that is 3 + 3 + 1 = 7, and the list
  // reads 07 00 2F 43 3A 5C 00, then 00 00.
  std::vector<uint8_t> bytes(3 + text.size() + 1, 0);
  bytes[2] = kind;
  std::memcpy(bytes.data() + 3, text.data(), text.size());
  // Taken before the end marker is appended: the size covers the item with its own two size bytes,
  // but not the closing zeros.
  const size_t size = bytes.size();
  bytes[0] = static_cast<uint8_t>(size), bytes[1] = static_cast<uint8_t>(size >> 8);
  bytes.push_back(0), bytes.push_back(0);
  return bytes;
}

// Matches exactly the form "X:\"; neither "C:" nor "C:\dir" qualifies.
bool IsDriveRoot(const std::string& path) { return path.size() == 3 && path[1] == ':' && path[2] == '\\'; }

// Explorer's own classes belong to its process: each Explorer process registers them (a second
// registration in one process is refused and changes nothing).
void RegisterClasses() {
  RegisterTreeAndList();
  u::RegisterClass(kExplorerClass, FrameProc);
  u::RegisterClass(kTreePaneClass, TreePaneProc);
  u::RegisterClass(kFolderViewClass, ViewProc);
  u::RegisterClass(kTaskPaneClass, TaskPaneProc);
}

// The tree takes the left 200 units of the window and the view the rest. Inside the view the task
// pane takes 130 and the list what remains.
constexpr int kWidth = 640, kHeight = 440, kTreeWidth = 200, kTaskWidth = 130;

}  // namespace

// ---- the window

ExplorerWindow::ExplorerWindow(Explorer* explorer) : explorer_(explorer) {}

ExplorerWindow::~ExplorerWindow() {
  // Destroying the window normally brings OnDestroy about through FrameProc. The direct call below
  // covers a window that was never made or is already gone, and does nothing the second time.
  if (window_ && u::IsWindow(window_)) u::DestroyWindow(window_);
  OnDestroy();
}

// Builds the window from the outside in, then the browser, then goes to the first location.
// Returns 0 when the frame cannot be created; browser_ is then still null, so Navigate refuses.
u::Hwnd ExplorerWindow::Open(const std::string& url) {
  RegisterClasses();
  window_ = u::CreateWindowExA(0, kExplorerClass, "Explorer", u::WS_OVERLAPPEDWINDOW | u::WS_CLIPCHILDREN, 60, 40,
                               kWidth, kHeight, 0, 0, 0, nullptr);
  if (!window_) return 0;
  // Must come before the children are made, since their messages find this object through OwnerOf.
  u::SetWindowLongPtr(window_, u::GWL_USERDATA, reinterpret_cast<intptr_t>(this));
  u::RECT client;
  u::GetClientRect(window_, &client);
  tree_pane_ = u::CreateWindowExA(0, kTreePaneClass, "Folders", u::WS_CHILD | u::WS_VISIBLE, 0, 0, kTreeWidth,
                                  client.bottom, window_, 0, 0, nullptr);
  tree_ = u::CreateWindowExA(u::WS_EX_CLIENTEDGE, kTreeClass, "", u::WS_CHILD | u::WS_VISIBLE, 0, 0, kTreeWidth,
                             client.bottom, tree_pane_, kTreeId, 0, nullptr);
  view_ = u::CreateWindowExA(0, kFolderViewClass, "", u::WS_CHILD | u::WS_VISIBLE, kTreeWidth, 0,
                             client.right - kTreeWidth, client.bottom, window_, 0, 0, nullptr);
  // The task pane and the list are children of the view, so their positions count from its left
  // edge and the list reports to ViewProc.
  task_pane_ = u::CreateWindowExA(0, kTaskPaneClass, "", u::WS_CHILD | u::WS_VISIBLE, 0, 0, kTaskWidth, client.bottom,
                                  view_, 0, 0, nullptr);
  list_ = u::CreateWindowExA(u::WS_EX_CLIENTEDGE, kListClass, "", u::WS_CHILD | u::WS_VISIBLE, kTaskWidth, 0,
                             client.right - kTreeWidth - kTaskWidth, client.bottom, view_, kListId, 0, nullptr);
  list_target_ = new FolderDropTarget(this, list_);
  tree_target_ = new FolderDropTarget(this, tree_);
  RegisterDragDrop(list_, list_target_);
  RegisterDragDrop(tree_, tree_target_);
  // The tree is filled while browser_ is still null. A selection change during the filling would
  // reach Navigate, which then returns without doing anything.
  FillTree();
  browser_ = new Browser(this);
  // The browser is announced before the first event is fired, so a helper that connects its sink
  // during this call also gets the events below and the first navigation.
  explorer_->OpenBrowserWindow(static_cast<IWebBrowser2*>(browser_));
  u::ShowWindow(window_, u::SW_SHOW);
  u::SetForegroundWindow(window_);
  DISPPARAMS none;
  VARIANT args[2];
  // Arguments are stored last first: args[1] is the command number and args[0] its state.
  args[1].vt = VT_I4, args[1].lVal = 2;  // the Back and Forward state
  args[0].vt = VT_BOOL, args[0].boolVal = VARIANT_FALSE;
  none.rgvarg = args, none.cArgs = 2;
  browser_->Fire(DISPID_COMMANDSTATECHANGE, &none);
  // The result is not needed: when a helper cancels this first navigation, the window stays open
  // with an empty list.
  Navigate(url);
  return window_;
}

// Asks the sinks, switches the location, fills the list, then reports completion. Returns false
// and leaves the old location in place when there is no window, when a sink cancels or when the
// window closes meanwhile.
bool ExplorerWindow::Navigate(const std::string& url) {
  if (!browser_ || !window_) return false;
  // Both events point into this string through target, so it has to live until the second Fire has
  // returned.
  const std::u16string wide(url.begin(), url.end());
  VARIANT target;
  target.vt = VT_BSTR, target.bstrVal = wide.c_str();
  VARIANT_BOOL cancel = VARIANT_FALSE;
  // pDisp, URL, Flags, TargetFrameName, PostData, Headers, Cancel; last first.
  VARIANT args[7];
  // The reversed order puts pDisp at index 6, URL at 5 and Cancel at 0. Indices 4 to 1, from Flags
  // down to Headers, stay as constructed.
  args[6].vt = VT_DISPATCH, args[6].punkVal = static_cast<IWebBrowser2*>(browser_);
  args[5].vt = VT_VARIANT | VT_BYREF, args[5].pvarVal = &target;
  // Passed by reference, so all sinks write to the same variable and one that sets it is enough to
  // stop the navigation.
  args[0].vt = VT_BOOL | VT_BYREF, args[0].pboolVal = &cancel;
  DISPPARAMS params;
  params.rgvarg = args, params.cArgs = 7;
  browser_->Fire(DISPID_BEFORENAVIGATE2, &params);
  // A sink may also have closed the window during the event. browser_ is null then, and the second
  // Fire must not be reached.
  if (cancel != VARIANT_FALSE || closed_) return false;
  // Has to precede FillList, which reads the folder from location_.
  location_ = url;
  u::SetWindowTextA(window_, url == kMyComputerUrl ? "My Computer" : url);
  FillList();
  VARIANT done[2];
  done[1].vt = VT_DISPATCH, done[1].punkVal = static_cast<IWebBrowser2*>(browser_);
  done[0].vt = VT_VARIANT | VT_BYREF, done[0].pvarVal = &target;
  DISPPARAMS complete;
  complete.rgvarg = done, complete.cArgs = 2;
  // Sent even when the folder could not be read, in which case the list is simply empty.
  browser_->Fire(DISPID_NAVIGATECOMPLETE2, &complete);
  return true;
}

void ExplorerWindow::RunUntilClosed() {
  u::Msg msg;
  while (!closed_ && u::GetMessage(&msg, 0)) u::DispatchMessage(msg);
}

// Reads the list again and renames the drives in the tree. The tree's items themselves stay, and
// with them what the user has expanded.
void ExplorerWindow::Refresh() {
  if (!window_) return;
  FillList();
  // Drive names may have changed (a disc was formatted).
  for (HTREEITEM item = static_cast<HTREEITEM>(u::SendMessage(tree_, TVM_GETNEXTITEM, TVGN_CHILD,
                                                               static_cast<u::LParam>(u::SendMessage(tree_, TVM_GETNEXTITEM, TVGN_ROOT, 0))));
       item; item = static_cast<HTREEITEM>(u::SendMessage(tree_, TVM_GETNEXTITEM, TVGN_NEXT, static_cast<u::LParam>(item)))) {
    TVITEMA record;
    record.mask = TVIF_PARAM;
    record.hItem = item;
    u::SendMessage(tree_, TVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&record));
    // An item's lParam is its index in tree_paths_, the link between the tree control and the
    // paths.
    const std::string& path = tree_paths_.at(static_cast<size_t>(record.lParam));
    if (!IsDriveRoot(path)) continue;
    std::string text = DriveDisplayName(path[0]);
    // The same record is reused with only the text marked, so the stored path index is left alone.
    record.mask = TVIF_TEXT;
    record.pszText = text.data();
    u::SendMessage(tree_, TVM_SETITEMA, 0, reinterpret_cast<u::LParam>(&record));
  }
}

void ExplorerWindow::OnDestroy() {
  if (closed_) return;
  // Set before the event is fired, because a sink may call back in and cause a second destruction,
  // which then returns at once. It also ends RunUntilClosed.
  closed_ = true;
  if (browser_) {
    DISPPARAMS none;
    // The quit event goes out while the sinks are still connected. Only then is the explorer told
    // that the browser is closing, and Detach drops the sinks that remain.
    browser_->Fire(DISPID_ONQUIT, &none);
    explorer_->CloseBrowserWindow();
    browser_->Detach();
    // Gives up the window's own reference. The browser lives on if a helper still holds one, which
    // is why Detach comes first.
    browser_->Release();
    browser_ = nullptr;
  }
  // The windows' registered targets (Explorer's own again, the helpers having undone theirs).
  for (u::Hwnd part : {list_, tree_})
    if (u::IsWindow(part)) RevokeDragDrop(part);
  // Follows the revoking, so the window's own references go last. Clearing the pointers keeps them
  // from being released again.
  for (IDropTarget** target : {&list_target_, &tree_target_}) {
    if (*target) (*target)->Release();
    *target = nullptr;
  }
}

void ExplorerWindow::FillTree() {
  // Paths and items are cleared together, since each item's lParam is an index into this vector.
  tree_paths_.clear();
  u::SendMessage(tree_, TVM_DELETEITEM, 0, static_cast<u::LParam>(TVI_ROOT));
  TVINSERTSTRUCTA root;
  std::string text = "My Computer";
  root.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
  root.item.pszText = text.data();
  root.item.state = root.item.stateMask = TVIS_EXPANDED;
  // My Computer takes index 0, matching the lParam set next.
  tree_paths_.push_back(kMyComputerUrl);
  root.item.lParam = 0;
  const auto mine = static_cast<HTREEITEM>(u::SendMessage(tree_, TVM_INSERTITEMA, 0, reinterpret_cast<u::LParam>(&root)));
  for (char letter : MachineDrives()) {
    TVINSERTSTRUCTA drive;
    drive.hParent = mine;
    std::string name = DriveDisplayName(letter);
    drive.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_CHILDREN;
    drive.item.pszText = name.data();
    // Claims a child without looking at the drive, so the expand button appears at once. The
    // folders are read by AddFolders when the user opens the item.
    drive.item.cChildren = 1;
    // The index is taken before the path is appended, so it names the entry about to be added.
    drive.item.lParam = static_cast<intptr_t>(tree_paths_.size());
    tree_paths_.push_back(std::string(1, letter) + ":\\");
    u::SendMessage(tree_, TVM_INSERTITEMA, 0, reinterpret_cast<u::LParam>(&drive));
  }
}

void ExplorerWindow::AddFolders(HTREEITEM parent, const std::string& path) {
  // A node that already has children is left alone, otherwise closing and reopening it would list
  // its folders twice.
  if (u::SendMessage(tree_, TVM_GETNEXTITEM, TVGN_CHILD, static_cast<u::LParam>(parent))) return;
  w::WIN32_FIND_DATAA found;
  w::HANDLE find = w::FindFirstFileA(Join(path, "*").c_str(), &found);
  if (find == w::INVALID_HANDLE_VALUE) return;
  do {
    std::string name = found.cFileName;
    if (name == "." || name == ".." || !(found.dwFileAttributes & w::FILE_ATTRIBUTE_DIRECTORY) ||
        !ShownInView(found.dwFileAttributes))
      continue;
    TVINSERTSTRUCTA folder;
    folder.hParent = parent;
    folder.item.mask = TVIF_TEXT | TVIF_PARAM;
    folder.item.pszText = name.data();
    // Entries are only ever appended until FillTree starts over, so indices given out earlier stay
    // valid.
    folder.item.lParam = static_cast<intptr_t>(tree_paths_.size());
    tree_paths_.push_back(Join(path, name));
    u::SendMessage(tree_, TVM_INSERTITEMA, 0, reinterpret_cast<u::LParam>(&folder));
  } while (w::FindNextFileA(find, &found));
  w::FindClose(find);
}

void ExplorerWindow::FillList() {
  // The rows go before the ID lists, because each row's lParam points into the bytes that the next
  // line frees.
  u::SendMessage(list_, LVM_DELETEALLITEMS, 0, 0);
  id_lists_.clear();
  struct Item {
    std::string text;
    std::vector<uint8_t> id_list;
    int image;
  };
  std::vector<Item> items;
  if (location_ == kMyComputerUrl) {
    for (char letter : MachineDrives()) {
      const std::string root = std::string(1, letter) + ":\\";
      // A drive's ID list carries its whole root path, while files and folders below carry only
      // their name. ItemPath depends on this difference.
      items.push_back({DriveDisplayName(letter), ItemIdList(0x2F, root),
                       w::GetDriveTypeA(root.c_str()) == w::DRIVE_CDROM ? kImageCdDrive : kImageFolder});
    }
  } else {
    w::WIN32_FIND_DATAA found;
    w::HANDLE find = w::FindFirstFileA(Join(location_, "*").c_str(), &found);
    if (find != w::INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        if (name == "." || name == ".." || !ShownInView(found.dwFileAttributes)) continue;
        const bool folder = found.dwFileAttributes & w::FILE_ATTRIBUTE_DIRECTORY;
        items.push_back({name, ItemIdList(folder ? 0x31 : 0x32, name), folder ? kImageFolder : kImageFile});
      } while (w::FindNextFileA(find, &found));
      w::FindClose(find);
    }
  }
  id_lists_.reserve(items.size());
  for (Item& entry : items) {
    id_lists_.push_back(std::move(entry.id_list));
    LVITEMA item;
    item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
    // The row number equals the index in id_lists_. ItemPath, DropFolder and OnViewNotify all look
    // rows up by it, so the rows must keep this order.
    item.iItem = static_cast<int>(id_lists_.size() - 1);
    item.iImage = entry.image;
    item.pszText = entry.text.data();
    // Points at bytes owned by id_lists_, valid until the next FillList. Shell-style readers of
    // the row get the ID list without a copy.
    item.lParam = reinterpret_cast<intptr_t>(id_lists_.back().data());
    u::SendMessage(list_, LVM_INSERTITEMA, 0, reinterpret_cast<u::LParam>(&item));
  }
}

// Gives an empty string for an index outside the list. The text starts after the three header
// bytes and ends at its NUL: "docs" in "C:\" becomes "C:\docs", while a drive's text is already
// the full path.
std::string ExplorerWindow::ItemPath(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= id_lists_.size()) return "";
  const std::vector<uint8_t>& id_list = id_lists_[static_cast<size_t>(index)];
  const std::string text(reinterpret_cast<const char*>(id_list.data() + 3));
  return id_list[2] == 0x2F ? text : Join(location_, text);
}

std::vector<std::string> ExplorerWindow::SelectedPaths() const {
  std::vector<std::string> paths;
  // The search begins after the index given, so -1 starts at the first row. It yields -1 again
  // when no selected row is left, which ends the loop.
  for (int i = -1; (i = static_cast<int>(u::SendMessage(list_, LVM_GETNEXTITEM, static_cast<u::WParam>(i), LVNI_SELECTED))) >= 0;)
    paths.push_back(ItemPath(i));
  return paths;
}

// An empty result means that nothing can be dropped at this point; Drop then refuses.
std::string ExplorerWindow::DropFolder(u::Hwnd window, u::POINT client) {
  if (window == list_) {
    LVHITTESTINFO hit;
    hit.pt = client;
    const int index = static_cast<int>(u::SendMessage(list_, LVM_HITTEST, 0, reinterpret_cast<u::LParam>(&hit)));
    // Empty space in the list stands for the folder on display, except in My Computer, which is no
    // real folder.
    if (index < 0) return location_ == kMyComputerUrl ? "" : location_;
    const std::string path = ItemPath(index);
    // A file, kind 0x32, takes no drop. Drives and folders do.
    return id_lists_[static_cast<size_t>(index)][2] == 0x32 ? "" : path;
  }
  TVHITTESTINFO hit;
  hit.pt = client;
  u::SendMessage(tree_, TVM_HITTEST, 0, reinterpret_cast<u::LParam>(&hit));
  if (!hit.hItem) return "";
  TVITEMA record;
  record.mask = TVIF_PARAM;
  record.hItem = hit.hItem;
  u::SendMessage(tree_, TVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&record));
  const std::string& path = tree_paths_.at(static_cast<size_t>(record.lParam));
  return path == kMyComputerUrl ? "" : path;
}

void ExplorerWindow::OnTreeNotify(const u::NMHDR* header) {
  if (!header || header->hwndFrom != tree_) return;
  const auto* n = reinterpret_cast<const NMTREEVIEWA*>(header);
  // Sent before the item opens, so the folders are in place by the time it is drawn expanded. My
  // Computer is left out below because FillTree has already given it its drives.
  if (header->code == TVN_ITEMEXPANDINGA && n->action == TVE_EXPAND) {
    const std::string& path = tree_paths_.at(static_cast<size_t>(n->itemNew.lParam));
    if (path != kMyComputerUrl) AddFolders(n->itemNew.hItem, path);
  } else if (header->code == TVN_SELCHANGEDA && n->itemNew.hItem) {
    Navigate(tree_paths_.at(static_cast<size_t>(n->itemNew.lParam)));
  } else if (header->code == TVN_KEYDOWN && reinterpret_cast<const NMTVKEYDOWN*>(header)->wVKey == u::VK_F5) {
    Refresh();
  }
}

void ExplorerWindow::OnViewNotify(const u::NMHDR* header) {
  if (!header || header->hwndFrom != list_ || header->code != NM_DBLCLK) return;
  const int index = reinterpret_cast<const NMITEMACTIVATE*>(header)->iItem;
  // A double click on empty space or on a file does nothing; only drives and folders can be
  // entered.
  if (index < 0 || static_cast<size_t>(index) >= id_lists_.size() || id_lists_[static_cast<size_t>(index)][2] == 0x32) return;
  // ItemPath returns a string of its own, which matters here because Navigate clears the ID lists
  // while still using the path.
  Navigate(ItemPath(index));
}

void ExplorerWindow::OnViewCommand(uint32_t command) {
  if (command == kCommandPaste) Paste();
  else if (command == kCommandCopyToFolder || command == kCommandMoveToFolder) CopyToFolder(command == kCommandMoveToFolder);
}

// Paste: onto the selected drive or folder of the view, else into the view's folder. A drive's
// context-menu handlers are offered the paste first; when one reports it done, Explorer has
// nothing left to do.
void ExplorerWindow::Paste() {
  const std::vector<std::string> selected = SelectedPaths();
  // A single selected item is the target only if it is a folder. With a file, several items or
  // nothing selected, the paste goes into the folder on display.
  std::string target = selected.size() == 1 && w::GetFileAttributesA(selected[0].c_str()) != w::INVALID_FILE_ATTRIBUTES &&
                               (w::GetFileAttributesA(selected[0].c_str()) & w::FILE_ATTRIBUTE_DIRECTORY)
                           ? selected[0]
                           : location_;
  // A drive is taken even if its attributes cannot be read, for instance when its disc has no
  // readable volume, so that its handlers still get their turn.
  if (selected.size() == 1 && IsDriveRoot(selected[0])) target = selected[0];
  if (target.empty() || target == kMyComputerUrl) return;
  const uint32_t succeeded = u::RegisterClipboardFormatA(kPasteSucceeded);
  // Remembered because an earlier paste may have left the same format on the clipboard. Only a
  // value that differs from this one counts as a report from the handler called below.
  const auto before = u::GetClipboardBytes(succeeded);
  if (IsDriveRoot(target)) {
    explorer_->InvokeDriveVerb(target, "paste", window_);
    const auto after = u::GetClipboardBytes(succeeded);
    if (after && after != before) {
      Refresh();
      return;
    }
  }
  // Read after the handlers have run, so a list they changed or removed is seen as it now stands.
  const auto list = u::GetClipboardBytes(CF_HDROP);
  if (!list) return;
  const auto effect = u::GetClipboardBytes(u::RegisterClipboardFormatA(kPreferredDropEffect));
  // DragQueryFileA works on a global block, so the clipboard's bytes are wrapped in one for the
  // loop and freed after it.
  HDROP drop = BlockOf(*list);
  std::string names;
  char name[w::MAX_PATH];
  for (uint32_t i = 0; DragQueryFileA(drop, i, name, sizeof name); ++i) names += std::string(name) + '\0';
  w::GlobalFree(drop);
  names += '\0';
  SHFILEOPSTRUCTA op;
  op.hwnd = window_;
  // Moves only when a complete effect value has the move bit, so 02 00 00 00 moves. A missing or
  // short value copies, which leaves the sources in place.
  op.wFunc = effect && effect->size() >= 4 && ((*effect)[0] & DROPEFFECT_MOVE) ? FO_MOVE : FO_COPY;
  op.pFrom = names.c_str();
  op.pTo = target.c_str();
  // Tells whoever filled the clipboard what was done with the files; nothing is reported after a
  // failure.
  if (SHFileOperationA(&op) == 0) u::SetClipboardBytes(succeeded, EffectBytes(op.wFunc == FO_MOVE ? DROPEFFECT_MOVE : DROPEFFECT_COPY));
  Refresh();
}

// ---- Copy To Folder / Move To Folder: the shell's folder dialog

namespace {

constexpr int kFolderTreeId = 14145;

// Shared between CopyToFolder and the dialog procedure. Each tree item's lParam is an index into
// paths, and chosen stays empty until the user confirms a drive.
struct FolderDialog {
  std::string chosen;
  std::vector<std::string> paths;
};

intptr_t FolderDialogProc(u::Hwnd dialog, uint32_t message, u::WParam wparam, u::LParam lparam) {
  // Null until WM_INITDIALOG has stored the pointer passed in by CopyToFolder, so the command
  // branch tests it.
  auto* state = reinterpret_cast<FolderDialog*>(u::GetWindowLongPtr(dialog, u::DWL_USER));
  if (message == u::WM_INITDIALOG) {
    u::SetWindowLongPtr(dialog, u::DWL_USER, lparam);
    state = reinterpret_cast<FolderDialog*>(lparam);
    const u::Hwnd tree = u::GetDlgItem(dialog, kFolderTreeId);
    for (char letter : MachineDrives()) {
      TVINSERTSTRUCTA drive;
      std::string name = DriveDisplayName(letter);
      drive.item.mask = TVIF_TEXT | TVIF_PARAM;
      drive.item.pszText = name.data();
      drive.item.lParam = static_cast<intptr_t>(state->paths.size());
      state->paths.push_back(std::string(1, letter) + ":\\");
      u::SendMessage(tree, TVM_INSERTITEMA, 0, reinterpret_cast<u::LParam>(&drive));
    }
    return 1;
  }
  if (message == u::WM_COMMAND && state) {
    const int id = static_cast<int>(wparam & 0xFFFF);
    if (id == u::IDOK) {
      TVITEMA record;
      record.mask = TVIF_PARAM;
      record.hItem = static_cast<HTREEITEM>(u::SendMessage(u::GetDlgItem(dialog, kFolderTreeId), TVM_GETNEXTITEM, TVGN_CARET, 0));
      // With nothing selected in the tree the button has no effect and the dialog stays open.
      if (!record.hItem || !u::SendMessage(u::GetDlgItem(dialog, kFolderTreeId), TVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&record)))
        return 1;
      state->chosen = state->paths.at(static_cast<size_t>(record.lParam));
      u::EndDialog(dialog, u::IDOK);
      return 1;
    }
    if (id == u::IDCANCEL) {
      u::EndDialog(dialog, u::IDCANCEL);
      return 1;
    }
  }
  // Zero marks the message as not handled, leaving it to the dialog's default processing.
  return 0;
}

}  // namespace

void ExplorerWindow::CopyToFolder(bool move) {
  // Taken before the dialog opens, so the operation works on what was selected when the command
  // was given.
  const std::vector<std::string> selected = SelectedPaths();
  if (selected.empty()) return;
  u::DialogTemplate t;
  t.style = u::WS_POPUP | u::WS_CAPTION | u::WS_SYSMENU | u::DS_MODALFRAME | u::DS_SETFONT | u::DS_CENTER;
  t.cx = 220, t.cy = 180;
  t.caption = "Browse For Folder";
  t.items.push_back({"Static", move ? "Select the place where you want to move the items. Then click the Move button."
                                    : "Select the place where you want to copy the items. Then click the Copy button.",
                     -1, u::WS_VISIBLE, 0, 7, 7, 206, 20});
  t.items.push_back({kTreeClass, "", kFolderTreeId, u::WS_VISIBLE | u::WS_TABSTOP, u::WS_EX_CLIENTEDGE, 7, 30, 206, 120});
  t.items.push_back({"Button", move ? "Move" : "Copy", u::IDOK, u::WS_VISIBLE | u::WS_TABSTOP | 0x1, 0, 110, 158, 50, 14});
  t.items.push_back({"Button", "Cancel", u::IDCANCEL, u::WS_VISIBLE | u::WS_TABSTOP, 0, 163, 158, 50, 14});
  // The template names the tree class, which must be registered by the time the dialog creates its
  // controls.
  RegisterTreeAndList();
  FolderDialog state;
  // The call returns only when the dialog has ended, so state can live on the stack. Cancelling
  // leaves the files untouched.
  if (u::DialogBoxIndirectParamA(0, t, view_, FolderDialogProc, reinterpret_cast<u::LParam>(&state)) != u::IDOK ||
      state.chosen.empty())
    return;
  std::string names;
  // Builds the same doubly terminated list as Drop and Paste. It has to outlive the operation,
  // which reads it through a bare pointer.
  for (const std::string& path : selected) names += path + '\0';
  names += '\0';
  SHFILEOPSTRUCTA op;
  op.hwnd = window_;
  op.wFunc = move ? FO_MOVE : FO_COPY;
  op.pFrom = names.c_str();
  op.pTo = state.chosen.c_str();
  SHFileOperationA(&op);
  // Runs whatever the outcome, since an operation that stopped halfway may already have changed
  // the folder.
  Refresh();
}

}  // namespace platform::shell
