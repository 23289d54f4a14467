// Explorer loads a shell extension as it is registered: its class id under the drive's handler
// keys and the browser helper objects, its server by the class id's InprocServer32 path. The
// extension here stands in for the product's: one object answers every interface, it reads the
// drive from the data object, replaces Explorer's Eject and adds its own items and page.
#include "platform/shell/explorer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/display.h"
#include "platform/nt/kernel.h"
#include "platform/shell/autoplay.h"
#include "platform/shell/explorer_window.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"

namespace platform::shell {
namespace {

namespace u = platform::user;
namespace w = platform::win32;
using com::S_OK;

constexpr com::CLSID kExtension{0x5CA3D70E, 0x1895, 0x11CF, {0x8E, 0x15, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90}};

struct Seen {
  std::string root;            // what the data object named
  std::vector<uint32_t> verbs;  // item offsets invoked
  int pages = 0;
  std::vector<bool> sites;     // SetSite calls: with a site or without
};
Seen* g_seen = nullptr;
std::atomic<int> g_live{0};

intptr_t PageProc(u::Hwnd, uint32_t message, u::WParam, u::LParam) { return message == u::WM_INITDIALOG; }

class Extension final : public IShellExtInit,
                        public IContextMenu,
                        public IShellPropSheetExt,
                        public IObjectWithSite,
                        public com::RefCounted<Extension> {
 public:
  Extension() { ++g_live; }
  ~Extension() {
    if (data_) data_->Release();
    --g_live;
  }
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == IID_IShellExtInit) *object = static_cast<IShellExtInit*>(this);
    else if (iid == IID_IContextMenu) *object = static_cast<IContextMenu*>(this);
    else if (iid == IID_IShellPropSheetExt) *object = static_cast<IShellPropSheetExt*>(this);
    else if (iid == IID_IObjectWithSite) *object = static_cast<IObjectWithSite*>(this);
    else {
      *object = nullptr;
      return com::E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }

  HRESULT Initialize(const void*, IDataObject* data, w::HKEY) override {
    if (data_) data_->Release();
    data_ = data;
    data_->AddRef();
    FORMATETC format;
    format.cfFormat = CF_HDROP;
    STGMEDIUM medium;
    if (data_->GetData(&format, &medium) != S_OK) return com::E_FAIL;
    char root[260] = {};
    if (DragQueryFileA(medium.hGlobal, 0xFFFFFFFF, nullptr, 0) == 1) DragQueryFileA(medium.hGlobal, 0, root, sizeof root);
    ReleaseStgMedium(&medium);
    g_seen->root = root;
    return S_OK;
  }
  HRESULT QueryContextMenu(u::HMenu menu, uint32_t index, uint32_t first, uint32_t last, uint32_t flags) override {
    if ((flags & CMF_DEFAULTONLY) || last - first <= 8) return 0;
    // The shell's own Eject goes; this extension's takes its place.
    for (int at = 0; at < u::GetMenuItemCount(menu); ++at) {
      if (u::GetMenuItemID(menu, at) == static_cast<int>(kExplorerEject)) {
        u::DeleteMenu(menu, static_cast<uint32_t>(at), u::MF_BYPOSITION);
        if (static_cast<uint32_t>(at) < index) --index;
        break;
      }
    }
    u::InsertMenuA(menu, index, u::MF_BYPOSITION | u::MF_STRING, first, "Eject disc");
    u::InsertMenuA(menu, index + 1, u::MF_BYPOSITION | u::MF_STRING, first + 1, "Format...");
    return 2;
  }
  HRESULT InvokeCommand(const CMINVOKECOMMANDINFO* info) override {
    if (!IsIntVerb(info->lpVerb)) return com::E_INVALIDARG;
    g_seen->verbs.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->lpVerb)));
    return S_OK;
  }
  HRESULT GetCommandString(uintptr_t, uint32_t, uint32_t*, char*, uint32_t) override { return com::E_INVALIDARG; }
  HRESULT AddPages(AddPropSheetPageFn add, u::LParam data) override {
    static u::DialogTemplate page = [] {
      u::DialogTemplate t;
      t.cx = 210, t.cy = 120;
      t.items.push_back({"Static", "Quillon", 1, u::WS_VISIBLE, 0, 7, 7, 100, 10});
      return t;
    }();
    u::PROPSHEETPAGEA p;
    p.dwFlags = u::PSP_DLGINDIRECT | u::PSP_USETITLE;
    p.pResource = &page;
    p.pszTitle = "Quillon";
    p.pfnDlgProc = PageProc;
    u::HPropSheetPage made = u::CreatePropertySheetPageA(&p);
    if (add(made, data)) ++g_seen->pages;
    else u::DestroyPropertySheetPage(made);
    return S_OK;
  }
  HRESULT ReplacePage(uint32_t, AddPropSheetPageFn, u::LParam) override { return com::E_FAIL; }
  HRESULT SetSite(IUnknown* site) override {
    g_seen->sites.push_back(site != nullptr);
    return S_OK;
  }
  HRESULT GetSite(const com::IID&, void** site) override {
    *site = nullptr;
    return com::E_FAIL;
  }

 private:
  IDataObject* data_ = nullptr;
};

class Factory final : public com::IClassFactory, public com::RefCounted<Factory> {
 public:
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == com::IID_IClassFactory) {
      *object = static_cast<com::IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  HRESULT CreateInstance(IUnknown* outer, const com::IID& iid, void** object) override {
    if (outer) return com::CLASS_E_NOAGGREGATION;
    auto* e = new Extension;
    HRESULT hr = e->QueryInterface(iid, object);
    e->Release();
    return hr;
  }
  HRESULT LockServer(bool) override { return S_OK; }
};

HRESULT ServerGetClassObject(const com::CLSID&, const com::IID& iid, void** object) {
  auto* f = new Factory;
  HRESULT hr = f->QueryInterface(iid, object);
  f->Release();
  return hr;
}
HRESULT ServerCanUnloadNow() { return g_live == 0 ? S_OK : com::S_FALSE; }

void SetDefault(w::HKEY root, const std::string& path, const std::string& value) {
  w::HKEY key;
  ASSERT_EQ(w::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, w::KEY_WRITE, nullptr, &key, nullptr), w::ERROR_SUCCESS);
  ASSERT_EQ(w::RegSetValueExA(key, "", 0, w::REG_SZ, reinterpret_cast<const uint8_t*>(value.c_str()),
                              static_cast<w::DWORD>(value.size() + 1)),
            w::ERROR_SUCCESS);
  w::RegCloseKey(key);
}

class ExplorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    kernel_ = platform::nt::Kernel::Start(platform::nt::KernelConfig{}, &error);
    ASSERT_TRUE(kernel_) << error;
    g_seen = &seen_;
    w::RegisterModule("vynwshx.dll", {{"DllGetClassObject", reinterpret_cast<w::FARPROC>(&ServerGetClassObject)},
                                      {"DllCanUnloadNow", reinterpret_cast<w::FARPROC>(&ServerCanUnloadNow)}});
    ASSERT_EQ(com::CoInitialize(), S_OK);
    // As the driver installer registers the extension.
    const std::string clsid = com::GuidToString(kExtension);
    SetDefault(w::HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", "C:\\Program Files\\Quillon\\vynwshx.dll");
    SetDefault(w::HKEY_CLASSES_ROOT, std::string(kDriveMenuHandlersKey) + "\\Quillon", clsid);
    SetDefault(w::HKEY_CLASSES_ROOT, std::string(kDrivePageHandlersKey) + "\\Quillon", clsid);
    SetDefault(w::HKEY_LOCAL_MACHINE, std::string(kBrowserHelpersKey) + "\\" + clsid, "");
  }
  void TearDown() override {
    com::CoFreeUnusedLibraries();
    com::CoUninitialize();
    w::UnregisterModule("vynwshx.dll");
    g_seen = nullptr;
    w::CloseAllHandles();
    kernel_->Shutdown();
  }
  Seen seen_;
  std::unique_ptr<platform::nt::Kernel> kernel_;
};

std::vector<std::string> MenuTexts(u::HMenu menu) {
  std::vector<std::string> out;
  for (int at = 0; at < u::GetMenuItemCount(menu); ++at) {
    char text[64] = {};
    u::GetMenuStringA(menu, static_cast<uint32_t>(at), text, sizeof text, u::MF_BYPOSITION);
    out.push_back(u::GetMenuItemID(menu, at) == 0 ? "-" : text);
  }
  return out;
}

// The shell's hardware detection: a medium that arrives while it runs gets AutoPlay in turn, a
// blank disc its question with Windows' own choice for blank discs; before it starts and after
// it stops nobody hears, and stopping cancels a question still open.
TEST_F(ExplorerTest, HardwareDetectionAsksForEachBlankDiscThatArrives) {
  platform::display::ScriptedUser person(::testing::TempDir());
  MediumArrived('W', true);  // nobody listens yet
  StartHardwareDetection();
  MediumArrived('Y', false);  // holds data: no question
  MediumArrived('X', true);
  const u::Hwnd question = person.WaitForWindow("(X:)");
  ASSERT_NE(question, 0u);
  for (const char* other : {"(W:)", "(Y:)"}) EXPECT_EQ(person.WaitForWindow(other, 0), 0u) << other;
  char first[128] = {};
  u::SendMessage(u::GetDlgItem(question, kAutoPlayChoicesId), u::LB_GETTEXT, 0, reinterpret_cast<u::LParam>(first));
  EXPECT_STREQ(first, "Open writable CD folder using Windows Explorer");
  StopHardwareDetection();
  EXPECT_FALSE(u::IsWindow(question));
  MediumArrived('X', true);
  EXPECT_EQ(person.WaitForWindow("(X:)", 0), 0u);
}

TEST_F(ExplorerTest, TheDriveMenuCarriesTheExtensionsItemsAndRunsThem) {
  {
    Explorer explorer;
    u::HMenu menu = explorer.BuildDriveMenu("E:\\");
    EXPECT_EQ(seen_.root, "E:\\");
    EXPECT_EQ(MenuTexts(menu), (std::vector<std::string>{"&Open", "Eject disc", "Format...", "-", "P&roperties"}));
    EXPECT_EQ(explorer.InvokeDriveMenuItem(kFirstHandlerId + 1, 0), S_OK);
    EXPECT_EQ(explorer.InvokeDriveMenuItem(kFirstHandlerId + 2, 0), com::E_INVALIDARG);  // no such item
    EXPECT_EQ(explorer.InvokeDriveMenuItem(kExplorerOpen, 0), S_OK);
    EXPECT_EQ(seen_.verbs, std::vector<uint32_t>{1});
    EXPECT_EQ(g_live.load(), 1);  // the menu keeps its handler
  }
  EXPECT_EQ(g_live.load(), 0);
  // Nothing is left: the server goes.
  com::CoFreeUnusedLibraries();
}

TEST_F(ExplorerTest, PropertyPagesAndBrowserHelpers) {
  Explorer explorer;
  std::vector<u::HPropSheetPage> pages = explorer.DrivePropertyPages("F:\\");
  EXPECT_EQ(pages.size(), 2u);  // Explorer's General page and the extension's
  EXPECT_EQ(seen_.pages, 1);
  EXPECT_EQ(seen_.root, "F:\\");
  for (u::HPropSheetPage page : pages) u::DestroyPropertySheetPage(page);
  EXPECT_EQ(g_live.load(), 0);

  IDataObject* site = NewFileListDataObject({});  // any object serves as the window's site
  EXPECT_EQ(explorer.OpenBrowserWindow(site), 1u);
  EXPECT_EQ(g_live.load(), 1);
  explorer.CloseBrowserWindow();
  EXPECT_EQ(seen_.sites, (std::vector<bool>{true, false}));
  EXPECT_EQ(g_live.load(), 0);
  site->Release();

  // Without registered handlers Explorer shows its own items only.
  ASSERT_EQ(w::RegDeleteKeyA(w::HKEY_CLASSES_ROOT, (std::string(kDriveMenuHandlersKey) + "\\Quillon").c_str()),
            w::ERROR_SUCCESS);
  EXPECT_EQ(MenuTexts(explorer.BuildDriveMenu("E:\\")),
            (std::vector<std::string>{"&Open", "E&ject", "-", "P&roperties"}));
}

// The drop list an extension reads: the names as given, the count, and copies cut to the
// buffer; a damaged record never reads past its block.
TEST(DropLists, NamesCountAndBounds) {
  HDROP drop = MakeDropList({"E:\\", "F:\\dir\\file.txt"});
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0), 2u);
  char small[4];
  EXPECT_EQ(DragQueryFileA(drop, 1, small, sizeof small), 3u);
  EXPECT_STREQ(small, "F:\\");
  EXPECT_EQ(DragQueryFileA(drop, 1, nullptr, 0), 15u);
  EXPECT_EQ(DragQueryFileA(drop, 2, small, sizeof small), 0u);
  auto* bytes = static_cast<uint8_t*>(w::GlobalLock(drop));
  bytes[w::GlobalSize(drop) - 1] = 'x';  // no final terminator
  bytes[w::GlobalSize(drop) - 2] = 'x';
  w::GlobalUnlock(drop);
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0), 2u);
  bytes = static_cast<uint8_t*>(w::GlobalLock(drop));
  bytes[0] = 0xFF;  // names said to lie beyond the block
  w::GlobalUnlock(drop);
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0), 0u);
  DragFinish(drop);
}

// How an extension hooks a window of Explorer's: it puts its own procedure in place of the
// window's (seeing each message first, passing the rest on) and wraps the window's drop target
// (taken from the window's property) with its own, which may refuse a drop: the original then
// sees the drag leave instead of the drop. Undoing both brings the window back as it was.
std::vector<std::string>* g_events = nullptr;

class RecordingTarget final : public IDropTarget, public com::RefCounted<RecordingTarget> {
 public:
  explicit RecordingTarget(std::string name, IDropTarget* inner = nullptr) : name_(std::move(name)), inner_(inner) {
    if (inner_) inner_->AddRef();
  }
  ~RecordingTarget() {
    if (inner_) inner_->Release();
  }
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == IID_IDropTarget) {
      *object = static_cast<IDropTarget*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  HRESULT DragEnter(IDataObject* data, uint32_t keys, u::POINT p, uint32_t* effect) override {
    g_events->push_back(name_ + " enter");
    return inner_ ? inner_->DragEnter(data, keys, p, effect) : S_OK;
  }
  HRESULT DragOver(uint32_t keys, u::POINT p, uint32_t* effect) override {
    return inner_ ? inner_->DragOver(keys, p, effect) : S_OK;
  }
  HRESULT DragLeave() override {
    g_events->push_back(name_ + " leave");
    return inner_ ? inner_->DragLeave() : S_OK;
  }
  HRESULT Drop(IDataObject* data, uint32_t keys, u::POINT p, uint32_t* effect) override {
    g_events->push_back(name_ + " drop");
    if (!inner_) return S_OK;
    // The wrapper's check: a drive root that takes no files refuses the drop.
    FORMATETC format;
    format.cfFormat = CF_HDROP;
    STGMEDIUM medium;
    char first[16] = {};
    if (data->GetData(&format, &medium) == S_OK) {
      DragQueryFileA(medium.hGlobal, 0, first, sizeof first);
      ReleaseStgMedium(&medium);
    }
    if (std::string(first) == "refuse") *effect = DROPEFFECT_NONE;
    return *effect != DROPEFFECT_NONE ? inner_->Drop(data, keys, p, effect) : inner_->DragLeave();
  }

 private:
  std::string name_;
  IDropTarget* inner_;
};

u::WndProc g_original = nullptr;
u::LResult HookProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_USER + 1) {
    g_events->push_back("hook swallowed");
    return 7;
  }
  if (message == u::WM_USER + 2) g_events->push_back("hook saw");
  return u::CallWindowProc(g_original, hwnd, message, wparam, lparam);
}

u::LResult ListProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_USER + 1 || message == u::WM_USER + 2) {
    g_events->push_back("window got " + std::to_string(message - u::WM_USER));
    return 1;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

TEST(WindowHooks, SubclassedProcedureAndWrappedDropTarget) {
  std::vector<std::string> events;
  g_events = &events;
  ASSERT_TRUE(u::RegisterClass("HookedList", ListProc));
  u::Hwnd list = u::CreateWindow("HookedList", "", u::WS_VISIBLE, 0, 0, 100, 100, 0);

  g_original = reinterpret_cast<u::WndProc>(u::SetWindowLongPtr(list, u::GWL_WNDPROC, reinterpret_cast<intptr_t>(&HookProc)));
  ASSERT_EQ(g_original, &ListProc);
  EXPECT_EQ(u::SendMessage(list, u::WM_USER + 1, 0, 0), 7);
  EXPECT_EQ(u::SendMessage(list, u::WM_USER + 2, 0, 0), 1);

  auto* original = new RecordingTarget("shell");
  ASSERT_EQ(RegisterDragDrop(list, original), S_OK);
  EXPECT_EQ(RegisterDragDrop(list, original), DRAGDROP_E_ALREADYREGISTERED);
  // The wrap: take the registered target from the property, revoke it, register the wrapper.
  auto* registered = reinterpret_cast<IDropTarget*>(u::GetProp(list, kDropTargetProperty));
  ASSERT_EQ(registered, static_cast<IDropTarget*>(original));
  auto* wrapper = new RecordingTarget("wrapper", registered);
  ASSERT_EQ(RevokeDragDrop(list), S_OK);
  ASSERT_EQ(RegisterDragDrop(list, wrapper), S_OK);
  wrapper->Release();

  IDataObject* files = NewFileListDataObject({"C:\\a.txt"});
  EXPECT_EQ(DropOnWindow(list, files, 0, {5, 5}, DROPEFFECT_COPY), DROPEFFECT_COPY);
  files->Release();
  IDataObject* refused = NewFileListDataObject({"refuse"});
  EXPECT_EQ(DropOnWindow(list, refused, 0, {5, 5}, DROPEFFECT_COPY), DROPEFFECT_NONE);
  refused->Release();

  // Undoing: the original target and procedure come back.
  ASSERT_EQ(RevokeDragDrop(list), S_OK);
  ASSERT_EQ(RegisterDragDrop(list, original), S_OK);
  original->Release();
  u::SetWindowLongPtr(list, u::GWL_WNDPROC, reinterpret_cast<intptr_t>(g_original));
  EXPECT_EQ(u::SendMessage(list, u::WM_USER + 1, 0, 0), 1);
  EXPECT_EQ(RevokeDragDrop(list), S_OK);
  EXPECT_EQ(RevokeDragDrop(list), DRAGDROP_E_NOTREGISTERED);
  EXPECT_EQ(DropOnWindow(list, nullptr, 0, {5, 5}, DROPEFFECT_COPY), DROPEFFECT_NONE);

  EXPECT_EQ(events, (std::vector<std::string>{"hook swallowed", "hook saw", "window got 2",
                                              "wrapper enter", "shell enter", "wrapper drop", "shell drop",
                                              "wrapper enter", "shell enter", "wrapper drop", "shell leave",
                                              "window got 1"}));
  u::DestroyWindow(list);
  u::UnregisterClass("HookedList");
  g_events = nullptr;
}

}  // namespace
}  // namespace platform::shell

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

// Copy and Move of files and folders with their contents; a missing source stops the operation
// with its error and leaves the sources that followed it alone.
TEST(FileOperation, CopiesAndMovesFoldersWithTheirContents) {
  const fs::path base = fs::path(::testing::TempDir()) / ("fileop_" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "from" / "sub");
  fs::create_directories(base / "to");
  std::ofstream(base / "from" / "sub" / "a.txt") << "a";
  std::ofstream(base / "b.txt") << "b";
  const std::string names = (base / "from").string() + '\0' + (base / "b.txt").string() + '\0' + '\0';
  const std::string to = (base / "to").string();
  SHFILEOPSTRUCTA copy;
  copy.pFrom = names.c_str();
  copy.pTo = to.c_str();
  EXPECT_EQ(SHFileOperationA(&copy), 0);
  EXPECT_TRUE(fs::exists(base / "to" / "from" / "sub" / "a.txt"));
  EXPECT_TRUE(fs::exists(base / "b.txt"));
  SHFILEOPSTRUCTA move = copy;
  move.wFunc = FO_MOVE;
  fs::remove_all(base / "to");
  fs::create_directories(base / "to");
  EXPECT_EQ(SHFileOperationA(&move), 0);
  EXPECT_FALSE(fs::exists(base / "from"));
  EXPECT_FALSE(fs::exists(base / "b.txt"));
  EXPECT_TRUE(fs::exists(base / "to" / "b.txt"));
  const std::string missing = (base / "gone").string() + '\0' + (base / "to" / "b.txt").string() + '\0' + '\0';
  SHFILEOPSTRUCTA failing = move;
  failing.pFrom = missing.c_str();
  const std::string to_base = base.string();
  failing.pTo = to_base.c_str();
  EXPECT_NE(SHFileOperationA(&failing), 0);
  EXPECT_TRUE(failing.fAnyOperationsAborted);
  EXPECT_TRUE(fs::exists(base / "to" / "b.txt"));
  fs::remove_all(base);
}

// Copy and Cut put the file list and the effect on the clipboard; its data object gives them
// back and takes what a paste reports.
TEST(FileClipboard, CarriesTheFilesAndTheEffect) {
  SetFileClipboard({"C:\\one.txt", "C:\\two.txt"}, DROPEFFECT_MOVE);
  IDataObject* data = nullptr;
  ASSERT_EQ(OleGetClipboard(&data), S_OK);
  FORMATETC format;
  format.cfFormat = CF_HDROP;
  STGMEDIUM medium;
  ASSERT_EQ(data->GetData(&format, &medium), S_OK);
  EXPECT_EQ(DragQueryFileA(medium.hGlobal, 0xFFFFFFFF, nullptr, 0), 2u);
  ReleaseStgMedium(&medium);
  format.cfFormat = static_cast<uint16_t>(u::RegisterClipboardFormatA(kPreferredDropEffect));
  ASSERT_EQ(data->GetData(&format, &medium), S_OK);
  EXPECT_EQ(EffectOf(medium.hGlobal), DROPEFFECT_MOVE);
  ReleaseStgMedium(&medium);
  format.cfFormat = static_cast<uint16_t>(u::RegisterClipboardFormatA(kPasteSucceeded));
  EXPECT_EQ(data->QueryGetData(&format), DV_E_FORMATETC);
  STGMEDIUM report;
  report.tymed = TYMED_HGLOBAL;
  report.hGlobal = w::GlobalAlloc(w::GMEM_MOVEABLE | w::GMEM_ZEROINIT, 4);
  EXPECT_EQ(data->SetData(&format, &report, true), S_OK);
  EXPECT_EQ(data->QueryGetData(&format), S_OK);
  data->Release();
  u::EmptyClipboard();
}

// The tree asks its parent before an item expands: an answer TRUE keeps it closed; a click on
// the expand button toggles, a click on the label selects.
std::atomic<int> g_refusals{0};
u::LResult RefusingParent(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_NOTIFY) {
    const auto* n = reinterpret_cast<const NMTREEVIEWA*>(lparam);
    if (n->hdr.code == TVN_ITEMEXPANDINGA && n->action == TVE_EXPAND && g_refusals > 0) {
      --g_refusals;
      return 1;
    }
    return 0;
  }
  return u::DefWindowProc(hwnd, message, wparam, lparam);
}

TEST(FolderTree, ParentMayPreventAnExpansion) {
  RegisterTreeAndList();
  u::RegisterClass("TreeParent", RefusingParent);
  const u::Hwnd parent = u::CreateWindow("TreeParent", "", u::WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, 0);
  const u::Hwnd tree = u::CreateWindowExA(0, kTreeClass, "", u::WS_CHILD | u::WS_VISIBLE, 0, 0, 200, 150, parent, 100, 0, nullptr);
  TVINSERTSTRUCTA insert;
  std::string text = "Disc (X:)";
  insert.item.mask = TVIF_TEXT | TVIF_CHILDREN;
  insert.item.pszText = text.data();
  insert.item.cChildren = 1;
  const auto item = static_cast<HTREEITEM>(u::SendMessage(tree, TVM_INSERTITEMA, 0, reinterpret_cast<u::LParam>(&insert)));
  ASSERT_NE(item, 0u);
  const auto expanded = [&] {
    TVITEMA state;
    state.mask = TVIF_STATE;
    state.hItem = item;
    u::SendMessage(tree, TVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&state));
    return (state.state & TVIS_EXPANDED) != 0;
  };
  g_refusals = 1;
  EXPECT_FALSE(u::SendMessage(tree, TVM_EXPAND, TVE_EXPAND, static_cast<u::LParam>(item)));
  EXPECT_FALSE(expanded());
  TVHITTESTINFO hit;
  hit.pt = {8, 8};
  u::SendMessage(tree, TVM_HITTEST, 0, reinterpret_cast<u::LParam>(&hit));
  EXPECT_EQ(hit.hItem, item);
  EXPECT_EQ(hit.flags, TVHT_ONITEMBUTTON);
  u::SendMessage(tree, u::WM_LBUTTONDOWN, 0, 8 | (8 << 16));
  EXPECT_TRUE(expanded());
  u::SendMessage(tree, u::WM_LBUTTONDOWN, 0, 50 | (8 << 16));  // the label
  EXPECT_EQ(static_cast<HTREEITEM>(u::SendMessage(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)), item);
  u::DestroyWindow(parent);
  u::UnregisterClass("TreeParent");
}

}  // namespace
}  // namespace platform::shell
