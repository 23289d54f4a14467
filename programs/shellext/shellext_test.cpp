// The shell extension as Explorer loads it in a booted machine: Explorer (the stand-in) builds
// the drive's context menu and property sheet from the registered class, a person picks the
// items and answers the prompts, and every command the extension hands to the command processor
// is recorded as the command line it starts. Pictures stay in the test's folder (tmp/shellext).
#include "programs/shellext/shellext.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/vynwapi.h"
#include "console/system_test_support.h"
#include "host/control/records.h"
#include "host/status_bits.h"
#include "platform/com/com.h"
#include "platform/display/display.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/shell/explorer.h"
#include "platform/shell/explorer_window.h"
#include "platform/winsh/shell.h"
#include "platform/winsh/shell_test_support.h"
#include "platform/shell/shell.h"
#include "platform/user/dialog.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "programs/shellext/page.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace vynwshx {
namespace {

namespace fs = std::filesystem;
namespace w = platform::win32;
namespace u = platform::user;
namespace sh = platform::shell;
namespace com = platform::com;

std::mutex g_mu;
std::vector<std::string> g_started;

std::vector<std::string> Commands() {
  std::lock_guard g(g_mu);
  std::vector<std::string> out;
  for (const std::string& line : g_started) {
    std::vector<std::string> words = u::SplitCommandLine(line);
    if (words.empty() || words[0].find("VYNWCMD.EXE") == std::string::npos) continue;
    std::string rest;
    for (size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
    out.push_back(rest);
  }
  return out;
}

void ClearCommands() {
  std::lock_guard g(g_mu);
  g_started.clear();
}

std::string PictureFolder() {
  const char* tmp = std::getenv("QUILLON_TEST_TMP");
  fs::path folder = fs::path(tmp ? tmp : ::testing::TempDir()) / "shellext";
  fs::create_directories(folder);
  return folder.string();
}

void SetDefault(w::HKEY root, const std::string& path, const std::string& value) {
  w::HKEY key;
  ASSERT_EQ(w::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, w::KEY_WRITE, nullptr, &key, nullptr), w::ERROR_SUCCESS);
  ASSERT_EQ(w::RegSetValueExA(key, "", 0, w::REG_SZ, reinterpret_cast<const uint8_t*>(value.c_str()),
                              static_cast<w::DWORD>(value.size() + 1)),
            w::ERROR_SUCCESS);
  w::RegCloseKey(key);
}

std::vector<std::string> MenuTexts(u::HMenu menu) {
  std::vector<std::string> out;
  for (int at = 0; at < u::GetMenuItemCount(menu); ++at) {
    std::string text = u::GetMenuString(menu, static_cast<uint32_t>(at), u::MF_BYPOSITION);
    int state = u::GetMenuState(menu, static_cast<uint32_t>(at), u::MF_BYPOSITION);
    if (state & u::MF_SEPARATOR) text = "-";
    if (state & u::MF_CHECKED) text += " [x]";
    out.push_back(text);
  }
  return out;
}

// Explorer's thread: a machine process of its own with COM started.
template <typename F>
auto AsExplorer(F body) {
  return std::async(std::launch::async, [body] {
    platform::process::ScopedAttach attach(platform::process::Create({"explorer.exe", "explorer.exe", "", std::nullopt}));
    com::CoInitialize();
    auto result = body();
    com::CoFreeUnusedLibraries();
    com::CoUninitialize();
    return result;
  });
}

// Explorer's window on My Computer, on Explorer's thread until it is closed: the window and the
// thread's end.
std::pair<sh::ExplorerWindow*, std::future<bool>> OpenMyComputer() {
  auto opened = std::make_shared<std::promise<sh::ExplorerWindow*>>();
  auto running = AsExplorer([opened] {
    sh::Explorer shell;
    sh::ExplorerWindow window(&shell);
    window.Open(sh::kMyComputerUrl);
    opened->set_value(&window);
    window.RunUntilClosed();
    return true;
  });
  sh::ExplorerWindow* window = opened->get_future().get();
  return {window, std::move(running)};
}

class ShellExtTest : public console::testing::SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    ClearCommands();
    RegisterShellExtensionModule();
    u::SetLauncher([](std::string_view line, int) -> uint32_t {
      std::lock_guard g(g_mu);
      g_started.emplace_back(line);
      return 33;
    });
  }
  void TearDown() override {
    u::SetLauncher(nullptr);
    SystemTest::TearDown();
  }

  // The machine with X: a CD-RW recorder, the product folder with its options file and the
  // extension's file, registered for drives as the driver installer registers it.
  void BootMachine(const std::string& options = "", const std::string& kind = "cdrw") {
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + kind + "\nBlocks=6000\n"));
    // The API library's folder: the product's INI and programs lie in its "OUM" folder. The API
    // keeps the paths it built for the process, so the folder is the same for every test.
    static const std::string api_folder = [] {
      fs::path folder = fs::path(::testing::TempDir()) / ("api_" + std::to_string(::getpid()));
      fs::create_directories(folder / "OUM");
      return folder.string();
    }();
    u::SetModulePath("VYNWAPI.DLL", api_folder + "/vynwapi.dll");
    u::LoadModule("VYNWAPI.DLL");
    folder_ = (dir_ / "product").string() + "/";
    fs::create_directories(folder_);
    ASSERT_TRUE(uilib::WriteMachineValue(uilib::kProductKey, "AppPath", w::REG_SZ, folder_.c_str(),
                                         static_cast<w::DWORD>(folder_.size() + 1)));
    std::ofstream(folder_ + uilib::kOemOptionsFile, std::ios::binary)
        << uilib::ScrambleOemOptions("[All]\r\nName=Quillon\r\nFullName=Quillon Disc\r\n" + options);
    std::ofstream(folder_ + kModuleName) << "vynwshx";
    const std::string clsid = com::GuidToString(kShellExtClsid);
    SetDefault(w::HKEY_CLASSES_ROOT, "CLSID\\" + clsid + "\\InprocServer32", folder_ + kModuleName);
    SetDefault(w::HKEY_CLASSES_ROOT, std::string(sh::kDriveMenuHandlersKey) + "\\Quillon", clsid);
    SetDefault(w::HKEY_CLASSES_ROOT, std::string(sh::kDrivePageHandlersKey) + "\\Quillon", clsid);
    ASSERT_EQ(api::VynInitInstance(), 1);
  }
  void FormatX() {
    ASSERT_EQ(Oum({"/q", "FORMAT", "/F", "X:", "UDF", "QUILLON"}).code, 0);
    ASSERT_EQ(Oum({"/q", "MOUNT", "X:"}).code, 0);
  }
  void ShutdownMachine() {
    api::VynTermInstance();
    Shutdown();
  }

  std::string folder_;
};

// The server builds by the interface asked for; an interface no entry names is refused, and the
// library stays loaded while any object lives. Executables get an icon location, other files
// are left to the shell.
TEST_F(ShellExtTest, ServerAndIconHandler) {
  BootMachine();
  auto done = AsExplorer([&] {
    com::IClassFactory* factory = nullptr;
    EXPECT_EQ(com::CoGetClassObject(kShellExtClsid, com::CLSCTX_INPROC_SERVER, com::IID_IClassFactory,
                                    reinterpret_cast<void**>(&factory)),
              com::S_OK);
    if (!factory) return false;
    void* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, sh::IID_IContextMenu, &object), com::E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->CreateInstance(factory, sh::IID_IShellExtInit, &object), com::CLASS_E_NOAGGREGATION);
    IPersistFile* file = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&file)), com::S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), com::S_FALSE);
    IExtractIconA* icon = nullptr;
    EXPECT_EQ(file->QueryInterface(IID_IExtractIconA, reinterpret_cast<void**>(&icon)), com::S_OK);
    struct Case {
      std::u16string name;
      HRESULT result;
      int index;
    };
    // A missing executable shows the shell's program icon; a "com" file is the shell's.
    for (const Case& c : {Case{u"X:\\setup.exe", com::S_OK, 2}, Case{u"X:\\run.com", com::S_FALSE, -1},
                          Case{u"ex", com::S_FALSE, -1}}) {
      file->Load(c.name, 0);
      char location[260] = {};
      int index = -1;
      uint32_t flags = 0;
      EXPECT_EQ(icon->GetIconLocation(0, location, sizeof location, &index, &flags), c.result);
      EXPECT_EQ(index, c.index);
      if (c.index == 2) {
        EXPECT_NE(std::string(location).find("shell32.dll"), std::string::npos) << location;
      }
    }
    file->Load(u"X:\\setup.exe", 0);
    char small[8] = {};
    int index = -1;
    EXPECT_EQ(icon->GetIconLocation(0, small, sizeof small, &index, nullptr), com::S_FALSE);  // no room
    icon->Release();
    file->Release();
    EXPECT_EQ(ModuleLockCount(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), com::S_OK);
    return true;
  });
  EXPECT_TRUE(done.get());
  ShutdownMachine();
}

// A drive of the system gets the system's items in place of the shell's Eject: on a blank disc
// Format and Mount (checked on the default drive); on a formatted, mounted disc Eject too, and
// Mount checked. Each item starts the command processor on X:, and no other verb does.
TEST_F(ShellExtTest, ContextMenuItemsStartTheCommandProcessor) {
  BootMachine();
  ASSERT_TRUE(uilib::WriteDefaultDrive('X'));
  auto blank = AsExplorer([] {
    sh::Explorer explorer;
    return MenuTexts(explorer.BuildDriveMenu("X:\\"));
  });
  EXPECT_EQ(blank.get(), (std::vector<std::string>{"&Open", "E&ject", "-", "&Format...", "&Mount with Quillon [x]", "-",
                                                    "P&roperties"}));

  FormatX();
  ClearCommands();
  platform::display::ScriptedUser person(PictureFolder());
  auto shown = AsExplorer([] {
    sh::Explorer explorer;
    return explorer.DriveContextMenu("X:\\", 0, {200, 200});
  });
  ASSERT_NE(person.WaitForWindow(u::kMenuClass), 0u) << "the menu did not open";
  person.SnapScreen("context_menu");
  ASSERT_TRUE(person.ChooseMenuItem("Format..."));
  EXPECT_EQ(shown.get(), com::S_OK);

  auto formatted = AsExplorer([] {
    sh::Explorer explorer;
    std::vector<std::string> texts = MenuTexts(explorer.BuildDriveMenu("X:\\"));
    for (uint32_t id = sh::kFirstHandlerId; explorer.InvokeDriveMenuItem(id, 0) == com::S_OK; ++id) {
    }
    return texts;
  });
  const std::vector<std::string> texts = formatted.get();
  ASSERT_GE(texts.size(), 7u);
  EXPECT_EQ(texts[0], "&Open");
  EXPECT_EQ(texts[1], "-");
  EXPECT_EQ(texts[2], "&Eject");  // the system's, in place of the shell's
  EXPECT_EQ(texts[3], "&Format...");
  EXPECT_EQ(texts[texts.size() - 3], "&Mount with Quillon [x]");
  EXPECT_EQ(texts.back(), "P&roperties");
  std::vector<std::string> expected = {"FORMAT X:", "EJECT X:", "FORMAT X:"};
  if (texts.size() == 8) expected.push_back("MAKECOMPATIBLE X:");
  expected.push_back("MOUNT X:");
  EXPECT_EQ(Commands(), expected);

  // A verb passed as text is run only when it is one of the menu's.
  ClearCommands();
  auto verbs = AsExplorer([] {
    com::IUnknown* unknown = nullptr;
    com::CoCreateInstance(kShellExtClsid, nullptr, com::CLSCTX_INPROC_SERVER, sh::IID_IShellExtInit,
                          reinterpret_cast<void**>(&unknown));
    auto* init = static_cast<sh::IShellExtInit*>(unknown);
    sh::IDataObject* data = sh::NewFileListDataObject({"X:\\"});
    init->Initialize(nullptr, data, nullptr);
    data->Release();
    sh::IContextMenu* menu = nullptr;
    init->QueryInterface(sh::IID_IContextMenu, reinterpret_cast<void**>(&menu));
    std::vector<HRESULT> results;
    for (const char* verb : {"mount", "DEL", "FORMAT X: & DEL", "PASTE"}) {
      sh::CMINVOKECOMMANDINFO info;
      info.lpVerb = verb;
      results.push_back(menu->InvokeCommand(&info));
    }
    menu->Release();
    init->Release();
    return results;
  });
  EXPECT_EQ(verbs.get(), (std::vector<HRESULT>{com::S_OK, com::E_INVALIDARG, com::E_INVALIDARG, com::S_OK}));
  EXPECT_EQ(Commands(), std::vector<std::string>{"MOUNT X:"});
  ShutdownMachine();
}

// The ratio of a compressed volume: used bytes against the bytes they take on the disc.
TEST(VolumeKind, RatioOrKindText) {
  constexpr uint64_t kMB = 1000000;
  host::control::MediaStats stats;
  stats.capacity = 700 * kMB;
  stats.remaining = 100 * kMB;
  stats.used = 300 * kMB;
  EXPECT_EQ(VolumeKindText(0, host::status2::SOFTCOMP, stats, "."), "2.00:1 (" + uilib::LoadText(5061) + ")");
  EXPECT_EQ(VolumeKindText(host::status1::HARDCOMP, 0, stats, ","), "2,00:1 (" + uilib::LoadText(5030) + ")");
  EXPECT_EQ(VolumeKindText(0, 0, stats, "."), uilib::LoadText(5037));  // not compressed
  stats.used = 900 * kMB;  // below 1:1
  EXPECT_EQ(VolumeKindText(0, host::status2::SOFTCOMP, stats, "."), uilib::LoadText(5061));
}

// The drive's property sheet carries the system's page: the volume's label and kind, the drive's
// name; applying it keeps the drives enabled.
TEST_F(ShellExtTest, PropertyPageShowsTheVolume) {
  BootMachine("OemURL=http://maker.invalid/\r\n");
  std::vector<std::string> opened;
  sh::SetDocumentHandler([&](const std::string& verb, const std::string& file, const std::string&) {
    opened.push_back(verb + " " + file);
    return true;
  });
  FormatX();
  platform::display::ScriptedUser person(PictureFolder());
  auto sheet = AsExplorer([] {
    sh::Explorer explorer;
    return explorer.ShowDriveProperties("X:\\", 0);
  });
  u::Hwnd window = person.WaitForWindow("X:");
  ASSERT_NE(window, 0u);
  // The person picks the system's tab, the second.
  u::RECT frame;
  u::GetWindowRect(window, &frame);
  ASSERT_TRUE(person.ClickAt({frame.left + 98, frame.top + 44}));
  ASSERT_TRUE(person.Settle());
  u::Hwnd label = person.FindControl(2076);
  ASSERT_NE(label, 0u);
  person.SnapWindow("property_page", window);
  EXPECT_EQ(u::GetWindowText(label), "QUILLON");
  EXPECT_EQ(u::GetWindowText(person.FindControl(2074)), uilib::LoadText(5037));
  EXPECT_EQ(u::GetWindowText(person.FindControl(2087)), uilib::LoadText(5105) + ":");
  EXPECT_NE(u::GetWindowText(person.FindControl(2078)), "");
  EXPECT_FALSE(u::IsWindowVisible(person.FindControl(2093)));  // no update component
  ASSERT_TRUE(person.ClickId(2088));  // the maker's logo
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(opened, std::vector<std::string>{"open http://maker.invalid/"});
  sh::SetDocumentHandler(nullptr);
  ASSERT_TRUE(person.ClickCaption("OK"));
  sheet.get();
  int enabled = 0;
  ASSERT_TRUE(uilib::ReadUserEnabled(&enabled));
  EXPECT_EQ(enabled, 1);
  const console::testing::RunResult status = Oum({"/q", "STATUS", "X:"});
  EXPECT_NE(status.out.find("QUILLON"), std::string::npos) << status.out;
  EXPECT_EQ(ModuleLockCount(), 0u);
  ShutdownMachine();
}

// Explorer on the desktop with the hook loaded as its browser helper: the hook wraps the folder
// view's and the tree's drop targets once a folder is shown. A drop on a blank DVD+RW in My
// Computer asks to format it (No: nothing is dropped); expanding the drive with its button asks
// too (Yes: the command processor formats it, the tree stays closed). On the formatted disc,
// unmounted meanwhile, Paste on the drive mounts it and pastes the files, which the shell's dir
// then lists; Copy To Folder's dialog is found and hooked. Closing the window undoes all.
TEST_F(ShellExtTest, ExplorerHookOnTheDesktop) {
  BootMachine("IEHook=1\r\n", "dvdplusrw");
  SetDefault(w::HKEY_LOCAL_MACHINE, std::string(sh::kBrowserHelpersKey) + "\\" + com::GuidToString(kShellExtClsid), "");
  platform::display::ScriptedUser person(PictureFolder());
  auto [shown, explorer] = OpenMyComputer();
  ASSERT_NE(person.WaitForWindow("My Computer"), 0u);
  ASSERT_TRUE(person.Settle());
  // The hook's wrapper stands in front of Explorer's own target now.
  const intptr_t list_target = u::GetProp(shown->list(), sh::kDropTargetProperty);
  ASSERT_NE(list_target, 0);
  person.SnapScreen("explorer_my_computer");

  // The X: item of the list and of the tree.
  int x_item = -1;
  for (int i = 0; i < static_cast<int>(u::SendMessage(shown->list(), sh::LVM_GETITEMCOUNT, 0, 0)); ++i) {
    char text[64] = {};
    sh::LVITEMA item;
    item.mask = sh::LVIF_TEXT;
    item.iItem = i;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    u::SendMessage(shown->list(), sh::LVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&item));
    if (std::string(text).find("(X:)") != std::string::npos) x_item = i;
  }
  ASSERT_GE(x_item, 0);
  u::RECT row;
  u::SendMessage(shown->list(), sh::LVM_GETITEMRECT, static_cast<u::WParam>(x_item), reinterpret_cast<u::LParam>(&row));
  u::POINT on_x{row.left + 20, row.top + 5};
  u::ClientToScreen(shown->list(), &on_x);

  // A drop on the blank disc: the prompt; No leaves the disc alone and the drop does nothing.
  const std::string source = (dir_ / "notes.txt").string();
  std::ofstream(source) << "pasted onto the disc";
  auto dropped = std::async(std::launch::async, [&] {
    sh::IDataObject* data = sh::NewFileListDataObject({source});
    const uint32_t effect = sh::DropOnWindow(shown->list(), data, 0, on_x, sh::DROPEFFECT_COPY);
    data->Release();
    return effect;
  });
  u::Hwnd box = person.WaitForWindow("Quillon Disc");
  ASSERT_NE(box, 0u);
  EXPECT_NE(u::GetWindowText(person.FindControl(u::kMessageBoxTextId)).find("Quillon"), std::string::npos);
  person.SnapScreen("explorer_drop_on_blank_disc");
  ASSERT_TRUE(person.ClickCaption("No"));
  EXPECT_EQ(dropped.get(), sh::DROPEFFECT_NONE);
  EXPECT_EQ(Commands(), std::vector<std::string>{});

  // The expand button of X: in the tree: the prompt again; Yes formats, the node stays closed.
  sh::HTREEITEM x_node = 0;
  const auto root = static_cast<sh::HTREEITEM>(u::SendMessage(shown->tree(), sh::TVM_GETNEXTITEM, sh::TVGN_ROOT, 0));
  for (auto n = static_cast<sh::HTREEITEM>(u::SendMessage(shown->tree(), sh::TVM_GETNEXTITEM, sh::TVGN_CHILD, static_cast<u::LParam>(root)));
       n; n = static_cast<sh::HTREEITEM>(u::SendMessage(shown->tree(), sh::TVM_GETNEXTITEM, sh::TVGN_NEXT, static_cast<u::LParam>(n)))) {
    char text[64] = {};
    sh::TVITEMA item;
    item.mask = sh::TVIF_TEXT;
    item.hItem = n;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    u::SendMessage(shown->tree(), sh::TVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&item));
    if (std::string(text).find("(X:)") != std::string::npos) x_node = n;
  }
  ASSERT_NE(x_node, 0u);
  u::RECT node{};
  std::memcpy(static_cast<void*>(&node), &x_node, sizeof x_node);
  u::SendMessage(shown->tree(), sh::TVM_GETITEMRECT, 0, reinterpret_cast<u::LParam>(&node));
  u::POINT button{19 + 8, node.top + 8};
  u::ClientToScreen(shown->tree(), &button);
  ClearCommands();
  ASSERT_TRUE(person.ClickAt(button));
  box = person.WaitForWindow("Quillon Disc");
  ASSERT_NE(box, 0u);
  person.SnapScreen("explorer_expand_blank_disc");
  ASSERT_TRUE(person.ClickCaption("Yes"));
  EXPECT_EQ(Commands(), std::vector<std::string>{"FORMAT X:"});
  sh::TVITEMA state;
  state.mask = sh::TVIF_STATE;
  state.hItem = x_node;
  u::SendMessage(shown->tree(), sh::TVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&state));
  EXPECT_EQ(state.state & sh::TVIS_EXPANDED, 0u);

  // Copy To Folder from the view: the folder dialog it opens is found and hooked, so that
  // choosing the blank disc there asks again; Yes formats it and closes the dialog.
  sh::LVITEMA select;
  select.stateMask = select.state = sh::LVIS_SELECTED;
  u::SendMessage(shown->list(), sh::LVM_SETITEMSTATE, static_cast<u::WParam>(x_item), reinterpret_cast<u::LParam>(&select));
  ClearCommands();
  u::PostMessage(shown->window(), u::WM_COMMAND, sh::kCommandCopyToFolder, 0);
  u::Hwnd dialog = person.WaitForWindow("Browse For Folder");
  ASSERT_NE(dialog, 0u);
  const u::Hwnd folders = person.FindControl(14145);
  ASSERT_NE(folders, 0u);
  for (auto n = static_cast<sh::HTREEITEM>(u::SendMessage(folders, sh::TVM_GETNEXTITEM, sh::TVGN_ROOT, 0)); n;
       n = static_cast<sh::HTREEITEM>(u::SendMessage(folders, sh::TVM_GETNEXTITEM, sh::TVGN_NEXT, static_cast<u::LParam>(n)))) {
    char text[64] = {};
    sh::TVITEMA item;
    item.mask = sh::TVIF_TEXT;
    item.hItem = n;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    u::SendMessage(folders, sh::TVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&item));
    if (std::string(text).find("(X:)") != std::string::npos) u::SendMessage(folders, sh::TVM_SELECTITEM, sh::TVGN_CARET, static_cast<u::LParam>(n));
  }
  person.SnapWindow("explorer_copy_to_folder", dialog);
  const u::Hwnd copy = person.FindControl("Copy");
  // The finder thread hooks the dialog: its procedure is no longer the dialog class's.
  u::WNDCLASSA dialog_class;
  ASSERT_TRUE(u::GetClassInfoA(u::kDialogClass, &dialog_class));
  for (int round = 0; round < 6000; ++round) {
    if (u::GetWindowLongPtr(dialog, u::GWL_WNDPROC) != reinterpret_cast<intptr_t>(dialog_class.lpfnWndProc)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(u::GetWindowLongPtr(dialog, u::GWL_WNDPROC), reinterpret_cast<intptr_t>(dialog_class.lpfnWndProc));
  ASSERT_TRUE(person.Click(copy));
  box = person.WaitForWindow("Quillon Disc");
  ASSERT_NE(box, 0u);
  ASSERT_TRUE(person.ClickCaption("Yes"));
  EXPECT_TRUE(person.WaitWindowGone("Browse For Folder"));
  EXPECT_EQ(Commands(), std::vector<std::string>{"FORMAT X:"});

  // The disc formatted and unmounted: Paste on X: mounts it and pastes there.
  FormatX();
  ASSERT_EQ(Oum({"/q", "UNMOUNT", "X:"}).code, 0);
  sh::SetFileClipboard({source}, sh::DROPEFFECT_COPY);
  u::SendMessage(shown->list(), sh::LVM_SETITEMSTATE, static_cast<u::WParam>(x_item), reinterpret_cast<u::LParam>(&select));
  u::SendMessage(shown->window(), u::WM_COMMAND, sh::kCommandPaste, 0);
  ASSERT_TRUE(person.Settle());
  EXPECT_TRUE(u::GetClipboardBytes(u::RegisterClipboardFormatA(sh::kPasteSucceeded)).has_value());
  const platform::winsh::testing::Result dir = platform::winsh::testing::RunWinsh({"dir", "X:\\"});
  EXPECT_NE(dir.out.find("notes.txt"), std::string::npos) << dir.out << dir.err;
  // Opening the formatted disc asks nothing: its folder shows the pasted file.
  u::SendMessage(shown->list(), u::WM_LBUTTONDBLCLK, 0, (row.left + 20) | ((row.top + 5) << 16));
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(shown->location(), "X:\\");
  std::vector<std::string> shown_items;
  for (int i = 0; i < static_cast<int>(u::SendMessage(shown->list(), sh::LVM_GETITEMCOUNT, 0, 0)); ++i) {
    char text[64] = {};
    sh::LVITEMA item;
    item.mask = sh::LVIF_TEXT;
    item.iItem = i;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    u::SendMessage(shown->list(), sh::LVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&item));
    shown_items.push_back(text);
  }
  EXPECT_NE(std::find(shown_items.begin(), shown_items.end(), "notes.txt"), shown_items.end());
  person.SnapScreen("explorer_pasted_onto_the_disc");

  u::PostMessage(shown->window(), u::WM_CLOSE, 0, 0);
  EXPECT_TRUE(explorer.get());
  EXPECT_EQ(ModuleLockCount(), 0u);
  ShutdownMachine();
}

// Opening a blank DVD+RW in Explorer: the hook asks whether to format it; Yes starts the command
// processor's FORMAT, No leaves the disc alone, and either way the window stays where it was.
// With IEHook off the hook advises nothing and the disc opens unasked.
TEST_F(ShellExtTest, OpeningABlankDiscAsksToFormatIt) {
  BootMachine("IEHook=1\r\n", "dvdplusrw");
  SetDefault(w::HKEY_LOCAL_MACHINE, std::string(sh::kBrowserHelpersKey) + "\\" + com::GuidToString(kShellExtClsid), "");
  platform::display::ScriptedUser person(PictureFolder());
  auto [shown, explorer] = OpenMyComputer();
  ASSERT_NE(person.WaitForWindow("My Computer"), 0u);
  ASSERT_TRUE(person.Settle());
  u::RECT row;
  u::SendMessage(shown->list(), sh::LVM_GETITEMRECT, 0, reinterpret_cast<u::LParam>(&row));
  const u::LParam on_x = (row.left + 20) | ((row.top + 5) << 16);
  for (const char* answer : {"Yes", "No"}) {
    ClearCommands();
    u::PostMessage(shown->list(), u::WM_LBUTTONDBLCLK, 0, on_x);
    u::Hwnd box = person.WaitForWindow("Quillon Disc");
    ASSERT_NE(box, 0u);
    if (std::string(answer) == "Yes") person.SnapWindow("blank_disc_prompt", box);
    ASSERT_TRUE(person.ClickCaption(answer));
    ASSERT_TRUE(person.Settle());
    EXPECT_EQ(shown->location(), sh::kMyComputerUrl);
    EXPECT_EQ(Commands(), std::string(answer) == "Yes" ? std::vector<std::string>{"FORMAT X:"} : std::vector<std::string>{});
  }
  u::PostMessage(shown->window(), u::WM_CLOSE, 0, 0);
  EXPECT_TRUE(explorer.get());

  // IEHook off: no events reach the hook, nothing is wrapped, the disc opens.
  std::ofstream(folder_ + uilib::kOemOptionsFile, std::ios::binary)
      << uilib::ScrambleOemOptions("[All]\r\nName=Quillon\r\nFullName=Quillon Disc\r\nIEHook=0\r\n");
  auto [plain_window, plain] = OpenMyComputer();
  shown = plain_window;
  ASSERT_NE(person.WaitForWindow("My Computer"), 0u);
  ASSERT_TRUE(person.Settle());
  ASSERT_TRUE(person.Settle());
  u::SendMessage(shown->list(), u::WM_LBUTTONDBLCLK, 0, on_x);
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(shown->location(), "X:\\");
  EXPECT_EQ(Commands(), std::vector<std::string>{});
  u::PostMessage(shown->window(), u::WM_CLOSE, 0, 0);
  EXPECT_TRUE(plain.get());
  // Quietly, nothing is asked and the shell's action stops.
  EXPECT_EQ(BlankMediumCheck("X:\\", true, kCheckDrop, nullptr, nullptr, 0), 0);
  // Not a drive of the system, or not a root: left to the shell.
  EXPECT_EQ(BlankMediumCheck("Q:\\", false, kCheckOpen, nullptr, nullptr, 0), 1);
  EXPECT_EQ(BlankMediumCheck("X:", false, kCheckOpen, nullptr, nullptr, 0), 1);
  ShutdownMachine();
}

}  // namespace
}  // namespace vynwshx
