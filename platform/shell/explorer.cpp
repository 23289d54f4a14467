// Explorer's drive menu, drive property sheet and browser helper objects over COM.
#include "platform/shell/explorer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/core/bytes.h"

namespace platform::shell {

namespace u = platform::user;
namespace w = platform::win32;

// ---- drop lists and the data object

namespace {

// Size of the DROPFILES header at the front of a CF_HDROP block. Its first field is the offset of
// the name list, so the names start right behind it.
constexpr size_t kDropFilesSize = 20;

// Carries file names between a drag source or handler call and its receiver, offering them in one
// form only: a CF_HDROP list in global memory. The object keeps plain strings and builds the block
// on demand.
class FileListDataObject final : public IDataObject, public com::RefCounted<FileListDataObject> {
 public:
  explicit FileListDataObject(std::vector<std::string> names) : names_(std::move(names)) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    if (iid == com::IID_IUnknown || iid == IID_IDataObject) {
      *object = static_cast<IDataObject*>(this);
      AddRef();
      return com::S_OK;
    }
    *object = nullptr;
    // The out pointer has been nulled by now, as COM requires on failure, so a caller that ignores
    // the result doesn't use a stale pointer.
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  HRESULT QueryGetData(const FORMATETC* format) override {
    // tymed is a bit mask, so a caller that accepts several media still matches as long as
    // TYMED_HGLOBAL is among them. A null format counts as unsupported.
    return format && format->cfFormat == CF_HDROP && (format->tymed & TYMED_HGLOBAL) ? com::S_OK : DV_E_FORMATETC;
  }
  HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) override {
    if (!medium) return com::E_POINTER;
    if (QueryGetData(format) != com::S_OK) return DV_E_FORMATETC;
    medium->tymed = TYMED_HGLOBAL;
    // Each call allocates a fresh block. With pUnkForRelease null, the receiver owns it and must
    // pass the medium to ReleaseStgMedium.
    medium->hGlobal = MakeDropList(names_);
    medium->pUnkForRelease = nullptr;
    return medium->hGlobal ? com::S_OK : com::E_OUTOFMEMORY;
  }
  // When release is true, ownership of the medium passes to this object, which must free it;
  // otherwise it stays with the caller.
  HRESULT SetData(const FORMATETC*, STGMEDIUM* medium, bool release) override {
    // Explorer takes what an extension reports (a paste's outcome) and keeps nothing of it.
    if (release && medium) ReleaseStgMedium(medium);
    return com::S_OK;
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace

// A medium with pUnkForRelease belongs to that object, so only the reference is dropped and the
// block is left to its owner. Without one, the global block is freed here. The reset afterwards
// keeps a stale handle from staying with the caller.
void ReleaseStgMedium(STGMEDIUM* medium) {
  if (!medium) return;
  if (medium->pUnkForRelease) medium->pUnkForRelease->Release();
  else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal) w::GlobalFree(medium->hGlobal);
  *medium = STGMEDIUM{};
}

HDROP MakeDropList(const std::vector<std::string>& names) {
  // The extra byte is the empty string that ends the list. For the single name "E:\" the size is
  // 20 + 1 + (3 + 1) = 25.
  size_t size = kDropFilesSize + 1;
  for (const std::string& n : names) size += n.size() + 1;
  // Zeroed memory supplies the closing terminator and leaves the header's wide-character flag at
  // 0, which marks the names as ANSI.
  HDROP drop = w::GlobalAlloc(w::GMEM_MOVEABLE | w::GMEM_ZEROINIT, size);
  auto* bytes = static_cast<uint8_t*>(w::GlobalLock(drop));
  if (!bytes) return nullptr;
  platform::Put32(bytes, 0, kDropFilesSize);
  size_t at = kDropFilesSize;
  for (const std::string& n : names) {
    std::memcpy(bytes + at, n.c_str(), n.size() + 1);
    at += n.size() + 1;
  }
  w::GlobalUnlock(drop);
  return drop;
}

// Answers three questions as the Win32 call does: index 0xFFFFFFFF gives the count, a missing
// buffer gives the length of a name, and otherwise the name is copied. The names are copied out
// first, so nothing touches the block after the unlock.
uint32_t DragQueryFileA(HDROP drop, uint32_t index, char* buffer, uint32_t size) {
  const size_t total = w::GlobalSize(drop);
  const auto* bytes = static_cast<const uint8_t*>(w::GlobalLock(drop));
  if (!bytes) return 0;
  // The names, never read past the block, whatever its record says.
  std::vector<std::string> names;
  // A block too short for the header gets offset 0, which the next test rejects, so the list comes
  // out empty.
  const uint32_t offset = total >= kDropFilesSize ? platform::Get32(bytes, 0) : 0;
  if (offset >= kDropFilesSize && offset <= total) {
    const char* p = reinterpret_cast<const char*>(bytes) + offset;
    const char* end = reinterpret_cast<const char*>(bytes) + total;
    // An empty string ends the list, and so does the end of the block when the final terminator is
    // missing.
    while (p < end && *p) {
      const char* stop = std::find(p, end, '\0');
      names.emplace_back(p, stop);
      // Steps over the terminator only if one was found; a name cut off by the block's end leaves
      // p at end and stops the loop.
      p = stop + (stop < end ? 1 : 0);
    }
  }
  w::GlobalUnlock(drop);
  if (index == 0xFFFFFFFF) return static_cast<uint32_t>(names.size());
  if (index >= names.size()) return 0;
  const std::string& name = names[index];
  // The length excludes the terminator, so a caller needs one byte more: "F:\dir\file.txt" reports
  // 15 and takes 16.
  if (!buffer || size == 0) return static_cast<uint32_t>(name.size());
  // Keeps room for the terminator. With a buffer of 4, "F:\dir\file.txt" is cut to "F:\" and 3 is
  // returned.
  const size_t n = std::min<size_t>(name.size(), size - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}

void DragFinish(HDROP drop) { w::GlobalFree(drop); }

IDataObject* NewFileListDataObject(std::vector<std::string> names) { return new FileListDataObject(std::move(names)); }

// ---- drag and drop

HRESULT RegisterDragDrop(u::Hwnd window, IDropTarget* target) {
  if (!u::IsWindow(window)) return DRAGDROP_E_INVALIDHWND;
  if (!target) return com::E_INVALIDARG;
  if (u::GetProp(window, kDropTargetProperty)) return DRAGDROP_E_ALREADYREGISTERED;
  // The window property owns this reference until RevokeDragDrop gives it back. The pointer is
  // stored as an IDropTarget*, the type every reader of the property casts it back to.
  target->AddRef();
  u::SetProp(window, kDropTargetProperty, reinterpret_cast<intptr_t>(target));
  return com::S_OK;
}

HRESULT RevokeDragDrop(u::Hwnd window) {
  if (!u::IsWindow(window)) return DRAGDROP_E_INVALIDHWND;
  // RemoveProp takes the pointer out before the release, so the window no longer names a target
  // that may be destroyed by it.
  auto* target = reinterpret_cast<IDropTarget*>(u::RemoveProp(window, kDropTargetProperty));
  if (!target) return DRAGDROP_E_NOTREGISTERED;
  target->Release();
  return com::S_OK;
}

// Plays a whole drag in one call: enter, over, then either drop or leave. The result is the effect
// the target settled on, DROPEFFECT_NONE if it refused or none is registered.
uint32_t DropOnWindow(u::Hwnd window, IDataObject* data, uint32_t keys, u::POINT screen, uint32_t effect) {
  auto* target = reinterpret_cast<IDropTarget*>(u::GetProp(window, kDropTargetProperty));
  if (!target) return DROPEFFECT_NONE;
  // Holds the target through the callbacks, since one of them could revoke the registration and
  // drop the property's reference.
  target->AddRef();
  uint32_t allowed = effect;
  target->DragEnter(data, keys, screen, &allowed);
  if (allowed != DROPEFFECT_NONE) {
    // The effect is an in/out argument: each call must be offered the source's full set again, not
    // the previous answer.
    allowed = effect;
    target->DragOver(keys, screen, &allowed);
  }
  if (allowed != DROPEFFECT_NONE) {
    allowed = effect;
    target->Drop(data, keys, screen, &allowed);
  } else {
    target->DragLeave();
  }
  target->Release();
  return allowed;
}

// ---- handlers from the registry

namespace {

// The class ids registered under a handler key: each subkey's default value, or its name.
std::vector<com::CLSID> HandlerClasses(w::HKEY root, const char* path) {
  std::vector<com::CLSID> out;
  w::HKEY key;
  if (w::RegOpenKeyExA(root, path, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS) return out;
  for (w::DWORD i = 0;; ++i) {
    char name[256];
    w::DWORD size = sizeof name;
    // Any failure ends the enumeration, including the normal end of the subkeys.
    if (w::RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != w::ERROR_SUCCESS) break;
    std::optional<com::CLSID> clsid;
    w::HKEY sub;
    if (w::RegOpenKeyExA(key, name, 0, w::KEY_READ, &sub) == w::ERROR_SUCCESS) {
      char value[64] = {};
      // One byte short of the zeroed array, so the text is terminated even if the stored value
      // isn't.
      w::DWORD value_size = sizeof value - 1;
      if (w::RegQueryValueExA(sub, "", nullptr, nullptr, reinterpret_cast<uint8_t*>(value), &value_size) ==
          w::ERROR_SUCCESS)
        clsid = com::GuidFromString(value);
      w::RegCloseKey(sub);
    }
    if (!clsid) clsid = com::GuidFromString(name);
    // Names that are no class id are skipped, and a class registered under two subkeys is listed
    // once, at its first position, so its handler isn't made twice.
    if (clsid && std::find(out.begin(), out.end(), *clsid) == out.end()) out.push_back(*clsid);
  }
  w::RegCloseKey(key);
  return out;
}

// A handler made for `root` and initialised with its data object; null when it cannot be.
IShellExtInit* MakeDriveHandler(const com::CLSID& clsid, const std::string& root) {
  void* object = nullptr;
  if (com::FAILED(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, IID_IShellExtInit, &object)))
    return nullptr;
  auto* init = static_cast<IShellExtInit*>(object);
  IDataObject* data = NewFileListDataObject({root});
  const HRESULT hr = init->Initialize(nullptr, data, nullptr);
  // A handler that wants the data later must have taken its own reference in Initialize. The
  // returned handler's reference belongs to the caller.
  data->Release();
  if (com::FAILED(hr)) {
    init->Release();
    return nullptr;
  }
  return init;
}

// Explorer's own General page.
intptr_t GeneralPageProc(u::Hwnd, uint32_t message, u::WParam, u::LParam) { return message == u::WM_INITDIALOG; }

u::HPropSheetPage GeneralPage() {
  // Static because the page refers to the template by pointer, which must stay valid after this
  // function returns.
  static u::DialogTemplate page = [] {
    u::DialogTemplate t;
    t.style = u::WS_CHILD | u::DS_SETFONT;
    t.cx = 210, t.cy = 120;
    t.items.push_back({"Static", "Type: CD drive", 100, u::WS_VISIBLE, 0, 7, 7, 196, 10});
    return t;
  }();
  u::PROPSHEETPAGEA p;
  p.dwFlags = u::PSP_DLGINDIRECT | u::PSP_USETITLE;
  p.pResource = &page;
  p.pszTitle = "General";
  p.pfnDlgProc = GeneralPageProc;
  return u::CreatePropertySheetPageA(&p);
}

// Callback for AddPages; data is the address of the vector in DrivePropertyPages. True tells the
// handler that its page was taken, so it must not destroy it.
bool CollectPage(u::HPropSheetPage page, u::LParam data) {
  reinterpret_cast<std::vector<u::HPropSheetPage>*>(data)->push_back(page);
  return true;
}

}  // namespace

Explorer::~Explorer() {
  ReleaseMenu();
  CloseBrowserWindow();
}

// Releases the handlers along with the menu, since item ids mean nothing without them. Repeated
// calls find an empty list and a zero menu.
void Explorer::ReleaseMenu() {
  for (MenuHandler& h : handlers_) h.menu->Release();
  handlers_.clear();
  if (menu_) u::DestroyMenu(menu_);
  menu_ = 0;
}

u::HMenu Explorer::BuildDriveMenu(const std::string& root) {
  ReleaseMenu();
  menu_ = u::CreatePopupMenu();
  u::AppendMenuA(menu_, u::MF_STRING | u::MF_DEFAULT, kExplorerOpen, "&Open");
  u::AppendMenuA(menu_, u::MF_STRING, kExplorerEject, "E&ject");
  u::AppendMenuA(menu_, u::MF_SEPARATOR, 0, nullptr);
  u::AppendMenuA(menu_, u::MF_STRING, kExplorerProperties, "P&roperties");
  // Each handler adds its items before the separator above Properties, with ids of its own range.
  uint32_t first = kFirstHandlerId;
  for (const com::CLSID& clsid : HandlerClasses(w::HKEY_CLASSES_ROOT, kDriveMenuHandlersKey)) {
    IShellExtInit* init = MakeDriveHandler(clsid, root);
    if (!init) continue;
    void* object = nullptr;
    // The handler is initialised through one interface and used through another; after the release
    // below, the IContextMenu reference alone keeps it alive.
    const HRESULT found = init->QueryInterface(IID_IContextMenu, &object);
    init->Release();
    if (com::FAILED(found)) continue;
    auto* menu = static_cast<IContextMenu*>(object);
    // Recounted for each handler because one may remove items too. The four own items give index
    // 2, the separator; if a handler deletes Eject and adds two, the next one gets 5 - 2 = 3.
    const uint32_t index = static_cast<uint32_t>(std::max(0, u::GetMenuItemCount(menu_) - 2));
    const HRESULT used = menu->QueryContextMenu(menu_, index, first, kLastHandlerId, CMF_NORMAL);
    // On success the low 16 bits hold the number of ids used. A result of 2 from first 0x100
    // covers 0x100 and 0x101, and the next handler starts at 0x102.
    const uint32_t count = com::FAILED(used) ? 0 : static_cast<uint32_t>(used & 0xFFFF);
    // A handler that added nothing is kept as well: its empty range matches no id, but
    // InvokeDriveVerb still reaches it.
    handlers_.push_back({menu, first, count});
    first = std::min(first + count, kLastHandlerId);
  }
  return menu_;
}

// Relies on the ranges recorded by the latest BuildDriveMenu, so ids from an earlier menu must not
// be passed.
HRESULT Explorer::InvokeDriveMenuItem(uint32_t id, u::Hwnd owner) {
  if (id == kExplorerOpen || id == kExplorerEject || id == kExplorerProperties) return com::S_OK;
  for (MenuHandler& h : handlers_) {
    if (id < h.first || id >= h.first + h.count) continue;
    CMINVOKECOMMANDINFO info;
    info.hwnd = owner;
    // Handlers count their items from 0: id 0x101 in a range starting at 0x100 is sent as verb 1.
    info.lpVerb = MakeIntVerb(id - h.first);
    return h.menu->InvokeCommand(&info);
  }
  return com::E_INVALIDARG;
}

HRESULT Explorer::InvokeDriveVerb(const std::string& root, const char* verb, u::Hwnd owner) {
  // Makes new handlers initialised with this root, which also destroys any menu built before.
  BuildDriveMenu(root);
  HRESULT result = com::E_INVALIDARG;
  for (MenuHandler& h : handlers_) {
    CMINVOKECOMMANDINFO info;
    info.hwnd = owner;
    info.lpVerb = verb;
    // No early exit: a later refusal doesn't undo an earlier success.
    if (com::SUCCEEDED(h.menu->InvokeCommand(&info))) result = com::S_OK;
  }
  return result;
}

HRESULT Explorer::DriveContextMenu(const std::string& root, u::Hwnd owner, u::POINT where) {
  const u::HMenu menu = BuildDriveMenu(root);
  const intptr_t chosen = u::TrackPopupMenu(menu, u::TPM_RETURNCMD | u::TPM_RIGHTBUTTON, where.x, where.y, 0, owner,
                                            nullptr);
  // With TPM_RETURNCMD, zero means the menu was dismissed without a choice.
  if (chosen <= 0) return com::S_FALSE;
  return InvokeDriveMenuItem(static_cast<uint32_t>(chosen), owner);
}

// The caller owns the returned pages and must destroy them, unless it hands them to PropertySheetA
// as ShowDriveProperties does.
std::vector<u::HPropSheetPage> Explorer::DrivePropertyPages(const std::string& root) {
  std::vector<u::HPropSheetPage> pages;
  if (u::HPropSheetPage general = GeneralPage()) pages.push_back(general);
  for (const com::CLSID& clsid : HandlerClasses(w::HKEY_CLASSES_ROOT, kDrivePageHandlersKey)) {
    IShellExtInit* init = MakeDriveHandler(clsid, root);
    if (!init) continue;
    void* object = nullptr;
    if (com::SUCCEEDED(init->QueryInterface(IID_IShellPropSheetExt, &object))) {
      auto* sheet = static_cast<IShellPropSheetExt*>(object);
      sheet->AddPages(CollectPage, reinterpret_cast<u::LParam>(&pages));
      sheet->Release();
    }
    init->Release();
  }
  return pages;
}

intptr_t Explorer::ShowDriveProperties(const std::string& root, u::Hwnd owner) {
  std::vector<u::HPropSheetPage> pages = DrivePropertyPages(root);
  // Keeps the drive letter and colon: "E:\" gives "Properties of E:". The string must outlive the
  // modal call, as the header only points to it.
  const std::string caption = "Properties of " + root.substr(0, 2);
  u::PROPSHEETHEADERA header;
  header.dwFlags = u::PSH_NOAPPLYNOW;
  header.hwndParent = owner;
  header.pszCaption = caption.c_str();
  header.nPages = static_cast<uint32_t>(pages.size());
  header.phpage = pages.data();
  return u::PropertySheetA(&header);
}

size_t Explorer::OpenBrowserWindow(IUnknown* site) {
  CloseBrowserWindow();
  for (const com::CLSID& clsid : HandlerClasses(w::HKEY_LOCAL_MACHINE, kBrowserHelpersKey)) {
    void* object = nullptr;
    if (com::FAILED(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, IID_IObjectWithSite, &object)))
      continue;
    auto* helper = static_cast<IObjectWithSite*>(object);
    // A helper that refuses the site is dropped at once, so CloseBrowserWindow takes the site back
    // only from those that accepted it.
    if (com::FAILED(helper->SetSite(site))) {
      helper->Release();
      continue;
    }
    helpers_.push_back(helper);
  }
  return helpers_.size();
}

void Explorer::CloseBrowserWindow() {
  for (IObjectWithSite* helper : helpers_) {
    // Comes before the release so that the helper lets go of the site even if someone else still
    // holds the helper.
    helper->SetSite(nullptr);
    helper->Release();
  }
  helpers_.clear();
}

}  // namespace platform::shell
