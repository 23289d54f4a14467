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
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/vynwapi.h"
#include "console/system_test_support.h"
#include "host/control/records.h"
#include "host/status_bits.h"
#include "platform/com/com.h"
#include "platform/display/display.h"
#include "platform/machine/machine.h"
#include "platform/nt/kernel.h"
#include "platform/storage/optical_drive.h"
#include "platform/process/process.h"
#include "platform/shell/about_box.h"
#include "platform/shell/explorer.h"
#include "platform/shell/explorer_window.h"
#include "platform/winsh/shell.h"
#include "platform/winsh/shell_test_support.h"
#include "platform/shell/shell.h"
#include "platform/user/dialog.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "programs/cmd/vynwcmd.h"
#include "programs/ctrl/controller.h"
#include "programs/res/vynwcres.h"
#include "programs/shellext/page.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"
#include "udf/iso/tool_test_support.h"

namespace vynwshx {
namespace {

namespace fs = std::filesystem;
namespace w = platform::win32;
namespace u = platform::user;
namespace sh = platform::shell;
namespace com = platform::com;
using udf::iso::testing::HaveTool;
using udf::iso::testing::RunTool;
using udf::iso::testing::SessionStarts;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::mutex g_mu;
std::vector<std::string> g_started;
// Processes a test's launcher started.
std::vector<std::shared_ptr<platform::process::Process>> g_launched;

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
  g_launched.clear();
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
    person_.reset();
    u::SetLauncher(nullptr);
    SystemTest::TearDown();
  }

  // The machine with X: a CD-RW recorder, the product folder with its options file and the
  // extension's file, registered for drives as the driver installer registers it.
  // `image`: the disc's image file in the test's folder (none: the machine's own).
  void BootMachine(const std::string& options = "", const std::string& kind = "cdrw", const std::string& blocks = "6000",
                   const std::string& image = "") {
    ASSERT_TRUE(Boot("[Drive X]\nKind=" + kind + "\nBlocks=" + blocks + "\n" +
                     (image.empty() ? "" : "Image=" + (dir_ / image).string() + "\n")));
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

  // Whether oum STATUS shows the drive's volume mounted (ATTACHED among Status2's names).
  bool Attached(char drive) {
    const std::string out = Oum({"/q", "STATUS", std::string(1, drive) + ":"}).out;
    const size_t from = out.find("---- Status2"), to = out.find("---- Status3");
    return from != std::string::npos && out.substr(from, to - from).find("ATTACHED") != std::string::npos;
  }
  // Writes a small file into X:'s root (closed again at once).
  bool WriteFileOnX(const std::string& name) {
    w::HANDLE f = w::CreateFileA(("X:\\" + name).c_str(), w::GENERIC_WRITE, 0, nullptr, w::CREATE_ALWAYS, 0, nullptr);
    if (f == w::INVALID_HANDLE_VALUE) return false;
    w::DWORD written = 0;
    const bool ok = w::WriteFile(f, "hello", 5, &written, nullptr) && written == 5;
    return w::CloseHandle(f) && ok;
  }

  // The commands the extension hands on run the real command processor, each as a process of
  // its own; the person works the windows.
  void RunCommandsForReal() {
    cmd::RegisterCommandProcessor();
    ClearCommands();
    u::SetLauncher([](std::string_view line, int) -> uint32_t {
      auto started = platform::process::Start(std::string(line));
      std::lock_guard g(g_mu);
      g_started.emplace_back(line);
      if (started) g_launched.push_back(started);
      return started ? 33 : 2;
    });
    person_ = std::make_unique<platform::display::ScriptedUser>(PictureFolder());
  }
  void EndCommands() {
    platform::process::JoinStarted();
    platform::process::UnregisterProgram(cmd::kProgramFile);
  }
  void Pause() {
    person_->Settle(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Pauses until `done` holds, a bounded number of times.
  void PauseUntil(const std::function<bool()>& done, int rounds = 1500) {
    for (int round = 0; round < rounds && !done(); ++round) Pause();
  }
  // The person presses the button `id` of `window`.
  bool Press(u::Hwnd window, int id) {
    person_->set_current(window);
    return person_->ClickId(id);
  }
  // A finished command is one whose process ended, which holds even when its window was never
  // seen (it may not exist yet when the test looks).
  bool AllEnded() {
    std::lock_guard g(g_mu);
    for (const auto& p : g_launched)
      if (!p->ended()) return false;
    return !g_launched.empty();
  }
  bool WaitEnded() {
    PauseUntil([&] { return AllEnded(); }, 3000);
    return AllEnded() && u::FindWindowA("VYN_COMMAND", nullptr) == 0;
  }
  // The first visible top-level window whose title, or message text, holds `part`.
  u::Hwnd WaitWindow(const std::string& part, bool text) {
    for (int round = 0; round < 3000; ++round) {
      Pause();
      for (u::Hwnd w : u::GetTopLevelWindows()) {
        if (!u::IsWindowVisible(w)) continue;
        const std::string shown = text ? u::GetDlgItemText(w, u::kMessageBoxTextId) : u::GetWindowText(w);
        if (shown.find(part) != std::string::npos) return w;
      }
    }
    return 0;
  }
  u::Hwnd WaitTitle(const std::string& part) { return WaitWindow(part, false); }
  u::Hwnd WaitText(const std::string& part) { return WaitWindow(part, true); }
  // The person opens X:'s menu and picks an item.
  void Choose(const std::string& item, const std::string& picture) {
    auto shown = AsExplorer([] {
      sh::Explorer explorer;
      return explorer.DriveContextMenu("X:\\", 0, {200, 200});
    });
    EXPECT_NE(person_->WaitForWindow(u::kMenuClass), 0u) << "the menu did not open";
    if (!picture.empty()) person_->SnapScreen(picture);
    EXPECT_TRUE(person_->ChooseMenuItem(item)) << item;
    EXPECT_EQ(shown.get(), com::S_OK);
  }

  std::string folder_;
  std::unique_ptr<platform::display::ScriptedUser> person_;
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
    // A program file with icons of its own shows its first one.
    {
      u::ResourceTable tool;
      tool.icons[1] = u::Picture{};
      u::RegisterResourceModule("TOOL.EXE", tool);
      const std::string path = (dir_ / "TOOL.EXE").string();
      std::ofstream(path) << "tool";
      const std::u16string wide(path.begin(), path.end());
      file->Load(wide, 0);
      char location[260] = {};
      int index = -1;
      EXPECT_EQ(icon->GetIconLocation(0, location, sizeof location, &index, nullptr), com::S_OK);
      EXPECT_EQ(index, 0);
      EXPECT_EQ(std::string(location), path);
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

// On Windows 98 every process that loads the library has VWIN32 open while it holds the library:
// a process that frees its last load closes it, a process that ends holding the library closes
// it with its other handles, and the next process to load the library opens its own.
TEST(ShellExtLibrary, EachProcessHoldsVwin32WhileTheLibraryIsLoaded) {
  platform::nt::KernelConfig config;
  config.version = {4, 10, 2222, w::VER_PLATFORM_WIN32_WINDOWS, ""};
  std::string error;
  std::unique_ptr<platform::nt::Kernel> kernel = platform::nt::Kernel::Start(config, &error);
  ASSERT_TRUE(kernel) << error;
  RegisterShellExtensionModule();
  const fs::path folder = fs::path(::testing::TempDir()) / ("vwin32_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::ofstream(folder / kModuleName) << "vynwshx";
  const std::string path = (folder / kModuleName).string();
  auto in_process = [](const std::function<void()>& body) {
    std::thread([&] {
      platform::process::ScopedAttach attach(platform::process::Create({"explorer.exe", "explorer.exe", "", std::nullopt}));
      body();
    }).join();
  };
  const uint32_t before = w::OpenVwin32Handles();
  for (int round = 0; round < 2; ++round) {
    in_process([&] {
      w::HMODULE first = w::LoadLibraryA(path.c_str());
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(w::OpenVwin32Handles(), before + 1);
      in_process([&] {
        w::HMODULE second = w::LoadLibraryA(path.c_str());
        EXPECT_EQ(w::OpenVwin32Handles(), before + 2);
        EXPECT_TRUE(w::FreeLibrary(second));
        EXPECT_EQ(w::OpenVwin32Handles(), before + 1);
      });
      if (round == 0) {
        EXPECT_TRUE(w::FreeLibrary(first));
        EXPECT_EQ(w::OpenVwin32Handles(), before);
      }  // the second round's process ends holding the library
    });
    EXPECT_EQ(w::OpenVwin32Handles(), before) << "round " << round;
  }
  kernel->Shutdown();
  fs::remove_all(folder);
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
  // Opening the formatted disc asks nothing: its folder shows the pasted file with a file's
  // picture, a folder made on the disc with a folder's, and not the volume's hidden system file
  // until the view settings ask for hidden and system files (then after F5).
  ASSERT_TRUE(w::CreateDirectoryA("X:\\photos", nullptr));
  u::SendMessage(shown->list(), u::WM_LBUTTONDBLCLK, 0, (row.left + 20) | ((row.top + 5) << 16));
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(shown->location(), "X:\\");
  auto shown_items = [&] {
    std::vector<std::pair<std::string, int>> items;
    for (int i = 0; i < static_cast<int>(u::SendMessage(shown->list(), sh::LVM_GETITEMCOUNT, 0, 0)); ++i) {
      char text[64] = {};
      sh::LVITEMA item;
      item.mask = sh::LVIF_TEXT | sh::LVIF_IMAGE;
      item.iItem = i;
      item.pszText = text;
      item.cchTextMax = sizeof text;
      item.iImage = -1;
      u::SendMessage(shown->list(), sh::LVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&item));
      items.emplace_back(text, item.iImage);
    }
    std::sort(items.begin(), items.end());
    return items;
  };
  using Items = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(shown_items(), (Items{{"notes.txt", sh::kImageFile}, {"photos", sh::kImageFolder}}));
  person.SnapScreen("explorer_pasted_onto_the_disc");
  const w::DWORD attributes = w::GetFileAttributesA("X:\\Non-Allocatable Space");
  ASSERT_NE(attributes, w::INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & w::FILE_ATTRIBUTE_SYSTEM, 0u);
  auto view_setting = [](const char* name, w::DWORD value) {
    w::HKEY key;
    ASSERT_EQ(w::RegCreateKeyExA(w::HKEY_CURRENT_USER, sh::kExplorerAdvancedKey, 0, nullptr, 0, w::KEY_WRITE, nullptr, &key, nullptr),
              w::ERROR_SUCCESS);
    ASSERT_EQ(w::RegSetValueExA(key, name, 0, w::REG_DWORD, reinterpret_cast<const uint8_t*>(&value), sizeof value),
              w::ERROR_SUCCESS);
    w::RegCloseKey(key);
  };
  const Items with_system{{"Non-Allocatable Space", sh::kImageFile}, {"notes.txt", sh::kImageFile}, {"photos", sh::kImageFolder}};
  for (const auto& [hidden, super_hidden, expected] :
       {std::tuple{1u, 0u, Items{{"notes.txt", sh::kImageFile}, {"photos", sh::kImageFolder}}}, std::tuple{1u, 1u, with_system}}) {
    view_setting("Hidden", hidden);
    view_setting("ShowSuperHidden", super_hidden);
    u::SendMessage(shown->tree(), u::WM_KEYDOWN, u::VK_F5, 0x3F0001);
    ASSERT_TRUE(person.Settle());
    EXPECT_EQ(shown_items(), expected) << hidden << super_hidden;
  }
  person.SnapScreen("explorer_hidden_files_shown");
  view_setting("Hidden", 2);
  view_setting("ShowSuperHidden", 0);

  u::PostMessage(shown->window(), u::WM_CLOSE, 0, 0);
  EXPECT_TRUE(explorer.get());
  EXPECT_EQ(ModuleLockCount(), 0u);
  ShutdownMachine();
}

// The text of the folder tree's node of drive X:, "" when it has none.
std::string TreeTextOfX(u::Hwnd tree) {
  const auto root = static_cast<sh::HTREEITEM>(u::SendMessage(tree, sh::TVM_GETNEXTITEM, sh::TVGN_ROOT, 0));
  for (auto n = static_cast<sh::HTREEITEM>(u::SendMessage(tree, sh::TVM_GETNEXTITEM, sh::TVGN_CHILD, static_cast<u::LParam>(root)));
       n; n = static_cast<sh::HTREEITEM>(u::SendMessage(tree, sh::TVM_GETNEXTITEM, sh::TVGN_NEXT, static_cast<u::LParam>(n)))) {
    char text[64] = {};
    sh::TVITEMA item;
    item.mask = sh::TVIF_TEXT;
    item.hItem = n;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    u::SendMessage(tree, sh::TVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&item));
    if (std::string(text).find("(X:)") != std::string::npos) return text;
  }
  return "";
}

// A shell folder dialog whose opening the hook cannot see (the shell's own message 1466 comes
// first): a folder tree with the drive X: chosen, and OK.
struct FolderDialogResult {
  intptr_t answer = 0;
};
intptr_t PlainFolderDialogProc(u::Hwnd dialog, uint32_t message, u::WParam wparam, u::LParam) {
  if (message == u::WM_INITDIALOG) {
    const u::Hwnd tree = u::GetDlgItem(dialog, 14145);
    std::string text = "DVD+RW Drive (X:)";
    sh::TVINSERTSTRUCTA insert;
    insert.item.mask = sh::TVIF_TEXT;
    insert.item.pszText = text.data();
    const u::LResult item = u::SendMessage(tree, sh::TVM_INSERTITEMA, 0, reinterpret_cast<u::LParam>(&insert));
    u::SendMessage(tree, sh::TVM_SELECTITEM, sh::TVGN_CARET, item);
    return 1;
  }
  if (message == u::WM_COMMAND && ((wparam & 0xFFFF) == u::IDOK || (wparam & 0xFFFF) == u::IDCANCEL)) {
    u::EndDialog(dialog, static_cast<intptr_t>(wparam & 0xFFFF));
    return 1;
  }
  return 0;
}

// The shell's message 1466 to a hooked window starts the dialog finder, which hooks the folder
// dialog that follows, so that choosing the blank disc there asks to format it. With the
// background controller running, the hook's notify window joins the controller's table, and
// when the controller's Explorer-refresh timer fires the window refreshes Explorer, whose tree
// then names the disc formatted meanwhile.
TEST_F(ShellExtTest, ControllerRefreshesExplorerAndShellDialogsAreHooked) {
  BootMachine("IEHook=1\r\n", "dvdplusrw");
  SetDefault(w::HKEY_LOCAL_MACHINE, std::string(sh::kBrowserHelpersKey) + "\\" + com::GuidToString(kShellExtClsid), "");
  platform::display::ScriptedUser person(PictureFolder());
  auto [shown, explorer] = OpenMyComputer();
  ASSERT_NE(person.WaitForWindow("My Computer"), 0u);
  ASSERT_TRUE(person.Settle());

  // 1466 to the folder view's list, then a folder dialog owned by Explorer's window: the finder
  // hooks it; OK on the blank
  // disc asks, and Yes formats it and closes the dialog.
  u::PostMessage(shown->list(), 1466, 0, 0);
  u::DialogTemplate t;
  t.style = u::WS_POPUP | u::WS_CAPTION | u::WS_SYSMENU | u::DS_MODALFRAME | u::DS_SETFONT;
  t.cx = 200, t.cy = 150;
  t.caption = "Browse For Folder";
  t.items.push_back({sh::kTreeClass, "", 14145, u::WS_VISIBLE, u::WS_EX_CLIENTEDGE, 7, 7, 186, 110});
  t.items.push_back({"Button", "OK", u::IDOK, u::WS_VISIBLE | u::WS_TABSTOP | 0x1, 0, 90, 128, 50, 14});
  t.items.push_back({"Button", "Cancel", u::IDCANCEL, u::WS_VISIBLE | u::WS_TABSTOP, 0, 143, 128, 50, 14});
  const u::Hwnd frame = shown->window();
  // The dialog is Explorer's own: a thread of its process opens it.
  uint32_t explorer_id = 0;
  u::GetWindowThreadProcessId(frame, &explorer_id);
  auto folder_dialog = std::async(std::launch::async, [t, frame, explorer = platform::process::Find(explorer_id)] {
    platform::process::ScopedAttach attach(explorer);
    return u::DialogBoxIndirectParamA(0, t, frame, PlainFolderDialogProc, 0);
  });
  const u::Hwnd dialog = person.WaitForWindow("Browse For Folder");
  ASSERT_NE(dialog, 0u);
  u::WNDCLASSA dialog_class;
  ASSERT_TRUE(u::GetClassInfoA(u::kDialogClass, &dialog_class));
  for (int round = 0; round < 6000; ++round) {
    if (u::GetWindowLongPtr(dialog, u::GWL_WNDPROC) != reinterpret_cast<intptr_t>(dialog_class.lpfnWndProc)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(u::GetWindowLongPtr(dialog, u::GWL_WNDPROC), reinterpret_cast<intptr_t>(dialog_class.lpfnWndProc));
  ClearCommands();
  ASSERT_TRUE(person.ClickCaption("OK"));
  const u::Hwnd box = person.WaitForWindow("Quillon Disc");
  ASSERT_NE(box, 0u);
  person.SnapWindow("shell_folder_dialog_blank_disc", box);
  ASSERT_TRUE(person.ClickCaption("Yes"));
  EXPECT_EQ(folder_dialog.get(), u::IDCANCEL);
  EXPECT_EQ(Commands(), std::vector<std::string>{"FORMAT X:"});

  u::PostMessage(shown->window(), u::WM_CLOSE, 0, 0);
  EXPECT_TRUE(explorer.get());

  // The background controller runs (it gives the blank disc to the system's CD burning, which
  // the hook then leaves alone), and Explorer opens again: its hook's notify window joins the
  // controller's table. The disc is formatted elsewhere: Explorer's tree still shows the blank
  // disc's name until the controller's refresh reaches it through the notify window.
  vynwctrl::RegisterControllerProgram();
  auto controller = platform::process::Start(vynwctrl::kProgramName);
  ASSERT_TRUE(controller);
  u::Hwnd control = 0;
  for (int round = 0; round < 6000 && !control; ++round) {
    control = u::FindWindowA(vynwctrl::kControlClass, nullptr);
    if (!control) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(control, 0u);
  std::tie(shown, explorer) = OpenMyComputer();
  ASSERT_NE(person.WaitForWindow("My Computer"), 0u);
  ASSERT_TRUE(person.Settle());
  const std::string before = TreeTextOfX(shown->tree());
  FormatX();
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(TreeTextOfX(shown->tree()), before);
  u::SendMessage(control, u::WM_TIMER, 768 + 'X', 0);
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(TreeTextOfX(shown->tree()), "QUILLON (X:)");
  person.SnapScreen("explorer_refreshed_by_the_controller");

  u::PostMessage(shown->window(), u::WM_CLOSE, 0, 0);
  EXPECT_TRUE(explorer.get());
  u::PostMessage(control, u::WM_CLOSE, 0, 0);
  EXPECT_TRUE(controller->WaitEnded(60000));
  platform::process::JoinStarted();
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

// A file of `size` bytes written on a drive.
bool WriteDriveFile(const char* path, size_t size) {
  const std::string bytes(size, 'f');
  w::HANDLE h = w::CreateFileA(path, w::GENERIC_WRITE, 0, nullptr, w::CREATE_ALWAYS, 0, nullptr);
  if (h == w::INVALID_HANDLE_VALUE) return false;
  w::DWORD put = 0;
  const bool ok = w::WriteFile(h, bytes.data(), static_cast<w::DWORD>(size), &put, nullptr) && put == size;
  return w::CloseHandle(h) && ok;
}

// The screen point at the middle of a window.
u::POINT Middle(u::Hwnd window) {
  u::RECT r;
  u::GetWindowRect(window, &r);
  return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// The number in a text such as "12,288,000 bytes" or "4,882,812 KB", in kilobytes.
uint64_t Kilobytes(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<uint64_t>(c - '0');
    else if (c != ',' && c != '.') break;
  }
  return text.find("bytes") != std::string::npos ? value / 1024 : value;
}

// The value after "Key = " in oum's output.
std::string StatusValue(const std::string& out, const std::string& key) {
  const size_t at = out.find("\n" + key);
  if (at == std::string::npos) return {};
  const size_t equals = out.find("= ", at);
  return out.substr(equals + 2, out.find('\n', equals) - equals - 2);
}

// The sheet's page of the system: the OEM logo lights up while the mouse is over it; a link
// takes the mouse and shows the hand while it is over its text; a help click is not a click;
// the help link without a help viewer says so; the About link shows the About box with the
// product's texts; the update link runs the update component with its manager's path.
TEST_F(ShellExtTest, PropertyPageLinksAndLogo) {
  BootMachine("Manufacturer=Maker Ltd\r\nVersion=4.2\r\n");
  sh::RegisterAboutBoxComponent();
  static std::vector<std::string> updates;
  updates.clear();
  using PathFn = int (*)(char*, uint32_t*);
  using UpdateFn = int (*)(const char*, const char*);
  const PathFn path = [](char* buffer, uint32_t* size) {
    static const char kPath[] = "C:\\Updates\\manager.exe";
    if (!buffer) {
      *size = sizeof kPath - 1;
      return 1;
    }
    if (*size < sizeof kPath) return 0;
    std::memcpy(buffer, kPath, sizeof kPath);
    return 1;
  };
  const UpdateFn update = [](const char* manager, const char* product) {
    updates.push_back(std::string(manager) + " " + product);
    return 1;
  };
  w::RegisterModule("UMLoader.dll", {{"GetUpdateManagerPath", reinterpret_cast<w::FARPROC>(path)},
                                     {"UpdateProduct", reinterpret_cast<w::FARPROC>(update)}});
  FormatX();
  platform::display::ScriptedUser person(PictureFolder());
  auto sheet = AsExplorer([] {
    sh::Explorer explorer;
    return explorer.ShowDriveProperties("X:\\", 0);
  });
  u::Hwnd window = person.WaitForWindow("X:");
  ASSERT_NE(window, 0u);
  u::RECT frame;
  u::GetWindowRect(window, &frame);
  ASSERT_TRUE(person.ClickAt({frame.left + 98, frame.top + 44}));
  ASSERT_TRUE(person.Settle());
  const u::Hwnd logo = person.FindControl(2088);
  ASSERT_NE(logo, 0u);
  const u::HCursor hand = u::LoadCursorA(vynwcres::GetResourceHandle(), 2093);

  // The logo: lit while the mouse is over it.
  u::InjectMouseMove(Middle(logo));
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(u::GetCapture(), logo);
  person.SnapWindow("property_page_logo_hover", window);
  u::InjectMouseMove({frame.left + 5, frame.top + 40});
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(u::GetCapture(), 0u);

  // A link: the hand over its text, the arrow again off it.
  const u::Hwnd about = person.FindControl(2092);
  ASSERT_NE(about, 0u);
  u::RECT link;
  u::GetWindowRect(about, &link);
  u::InjectMouseMove({link.left + 2, (link.top + link.bottom) / 2});
  ASSERT_TRUE(person.Settle());
  EXPECT_EQ(u::GetCapture(), about);
  EXPECT_EQ(u::GetCursor(), hand);
  u::InjectMouseMove({link.right + 40, link.bottom + 30});
  ASSERT_TRUE(person.Settle());
  EXPECT_NE(u::GetCapture(), about);
  EXPECT_NE(u::GetCursor(), hand);

  // Help: a click after the help question is only the answer to it; then the link opens help,
  // which is not there without a help viewer.
  const u::Hwnd help = person.FindControl(2091);
  u::SendMessage(u::GetParent(help), u::WM_HELP, 0, 0);
  ASSERT_TRUE(person.Click(help));
  EXPECT_EQ(person.WaitForWindow(uilib::LoadText(5091), 300), 0u);
  u::RECT help_rect;
  u::GetWindowRect(help, &help_rect);
  ASSERT_TRUE(person.ClickAt({help_rect.left + 2, (help_rect.top + help_rect.bottom) / 2}));
  u::Hwnd no_help = person.WaitForWindow("Quillon Disc");
  ASSERT_NE(no_help, 0u);
  EXPECT_NE(u::GetDlgItemText(no_help, u::kMessageBoxTextId).find(uilib::LoadText(5091)), std::string::npos);
  ASSERT_TRUE(person.ClickCaption("OK"));

  // About: the product's texts.
  ASSERT_TRUE(person.ClickAt({link.left + 2, (link.top + link.bottom) / 2}));
  u::Hwnd box = person.WaitForWindow("About Quillon Disc");
  ASSERT_NE(box, 0u);
  person.SnapWindow("about_box", box);
  std::vector<std::string> fields;
  for (int i = 0; i < sh::kAboutBoxFields; ++i) fields.push_back(u::GetDlgItemText(box, sh::kAboutFieldId + i));
  EXPECT_EQ(fields[0], "Quillon Disc");
  EXPECT_EQ(fields[1], uilib::FormatInsert(uilib::LoadText(5087), "4.2"));
  EXPECT_EQ(fields[2], uilib::FormatInsert(uilib::LoadText(5089), "Maker Ltd"));
  EXPECT_EQ(fields[6], uilib::FormatInsert(uilib::LoadText(5092), "Quillon Disc"));
  EXPECT_NE(u::GetDlgItemText(box, sh::kAboutBodyId).find(uilib::LoadText(5074)), std::string::npos);
  EXPECT_NE(u::SendMessage(u::GetDlgItem(box, sh::kAboutIconId), u::STM_GETICON, 0, 0), 0);
  ASSERT_TRUE(person.ClickId(u::IDOK));
  ASSERT_TRUE(person.Settle());

  // Update: the component's manager updates the product.
  person.set_current(window);
  const u::Hwnd update_link = person.FindControl(2093);
  ASSERT_TRUE(u::IsWindowVisible(update_link));
  u::RECT update_rect;
  u::GetWindowRect(update_link, &update_rect);
  ASSERT_TRUE(person.ClickAt({update_rect.left + 2, (update_rect.top + update_rect.bottom) / 2}));
  EXPECT_EQ(updates, std::vector<std::string>{"C:\\Updates\\manager.exe quillon"});

  person.set_current(window);
  ASSERT_TRUE(person.ClickCaption("Cancel"));
  sheet.get();
  w::UnregisterModule("UMLoader.dll");
  EXPECT_EQ(ModuleLockCount(), 0u);
  ShutdownMachine();
}

// The figures the drive's property pages show are the host's: the label and the drive's name on
// the system's page, and the used, free and whole space of the command processor's pie, as
// `oum STATUS` reports them.
TEST_F(ShellExtTest, PropertyFiguresMatchTheStatus) {
  BootMachine();
  FormatX();
  ASSERT_TRUE(WriteDriveFile("X:\\figures.bin", 300000));
  cmd::RegisterCommandProcessor();
  platform::display::ScriptedUser person(PictureFolder());
  const console::testing::RunResult status = Oum({"/q", "STATUS", "X:"});
  ASSERT_EQ(status.code, 0) << status.out;

  auto sheet = AsExplorer([] {
    sh::Explorer explorer;
    return explorer.ShowDriveProperties("X:\\", 0);
  });
  u::Hwnd window = person.WaitForWindow("X:");
  ASSERT_NE(window, 0u);
  u::RECT frame;
  u::GetWindowRect(window, &frame);
  ASSERT_TRUE(person.ClickAt({frame.left + 98, frame.top + 44}));
  ASSERT_TRUE(person.Settle());
  const std::string label = u::GetWindowText(person.FindControl(2076));
  const std::string name = u::GetWindowText(person.FindControl(2078));
  EXPECT_NE(status.out.find("\"" + label + "\""), std::string::npos) << label << "\n" << status.out;
  EXPECT_NE(status.out.find("X:  " + name + "\n"), std::string::npos) << name << "\n" << status.out;
  ASSERT_TRUE(person.ClickCaption("Cancel"));
  sheet.get();

  ASSERT_TRUE(platform::process::Start("VYNWCMD.EXE PROPERTIES X:"));
  u::Hwnd pie = person.WaitForWindow("X:");
  ASSERT_NE(pie, 0u);
  ASSERT_TRUE(person.Settle());
  person.SnapWindow("properties_pie", pie);
  const uint64_t capacity = Kilobytes(StatusValue(status.out, "Capacity")),
                 remaining = Kilobytes(StatusValue(status.out, "Remaining"));
  ASSERT_GT(capacity, 0u) << status.out;
  EXPECT_EQ(Kilobytes(u::GetDlgItemText(pie, 2073)), capacity);
  EXPECT_EQ(Kilobytes(u::GetDlgItemText(pie, 2075)), remaining);
  const uint64_t stats_used = Kilobytes(u::GetDlgItemText(pie, 2079));
  EXPECT_NEAR(static_cast<double>(stats_used), static_cast<double>(capacity - remaining), 1.0);
  u::PostMessage(pie, u::WM_CLOSE, 0, 0);
  for (int round = 0; round < 500 && u::FindWindowA("VYN_COMMAND", nullptr); ++round) person.Settle(100);
  platform::process::JoinStarted();
  platform::process::UnregisterProgram(cmd::kProgramFile);
  ShutdownMachine();
}

// Each item of the drive's menu starts the real command processor on X:. Mount leaves the
// volume mounted (oum STATUS), whether it was mounted before or had been unmounted; Format
// opens its dialog; Make Compatible its dialog; Eject takes the disc out.
TEST_F(ShellExtTest, EachMenuItemRunsTheCommandProcessorOnTheDrive) {
  BootMachine("", "cdr", "20000");
  const console::testing::RunResult formatted = Oum({"/q", "FORMAT", "X:", "UDF", "QUILLON"});
  ASSERT_EQ(formatted.code, 0) << formatted.out;
  ASSERT_EQ(Oum({"/q", "MOUNT", "X:"}).code, 0);
  ASSERT_TRUE(Attached('X'));
  RunCommandsForReal();

  auto listed = AsExplorer([] {
    sh::Explorer explorer;
    return MenuTexts(explorer.BuildDriveMenu("X:\\"));
  });
  EXPECT_EQ(listed.get(), (std::vector<std::string>{"&Open", "-", "&Eject", "&Format...", "Make &Compatible",
                                                     "&Mount with Quillon [x]", "-", "P&roperties"}));

  // Mount: the mounted volume stays mounted; an unmounted one is mounted again.
  Choose("Mount with Quillon", "context_menu_cdr");
  ASSERT_TRUE(WaitEnded());
  EXPECT_TRUE(Attached('X'));
  ASSERT_EQ(Oum({"/q", "UNMOUNT", "X:"}).code, 0);
  ASSERT_FALSE(Attached('X'));
  Choose("Mount with Quillon", "");
  ASSERT_TRUE(WaitEnded());
  EXPECT_TRUE(Attached('X'));

  // Format: the format dialog for X:, cancelled.
  Choose("Format...", "");
  u::Hwnd format = WaitTitle("Format X:");
  ASSERT_NE(format, 0u);
  person_->SnapWindow("menu_format", format);
  ASSERT_TRUE(Press(format, u::IDCANCEL));
  ASSERT_TRUE(WaitEnded());

  // Make compatible: its dialog for X:, closed.
  Choose("Make Compatible", "");
  u::Hwnd ready = WaitTitle("Make compatible");
  ASSERT_NE(ready, 0u);
  person_->SnapWindow("menu_makecompatible", ready);
  u::PostMessage(ready, u::WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitEnded());

  // Eject: the disc leaves the drive.
  Choose("Eject", "");
  ASSERT_TRUE(WaitEnded());
  PauseUntil([&] { return Recorder(0)->Ejected(); });
  EXPECT_TRUE(Recorder(0)->Ejected());

  EXPECT_EQ(Commands(),
            (std::vector<std::string>{"MOUNT X:", "MOUNT X:", "FORMAT X:", "MAKECOMPATIBLE X:", "EJECT X:"}));
  EndCommands();
  ShutdownMachine();
}

// Make Compatible from the menu on a CD-R with a file, to its end: the finalise question is
// answered Yes, the disc is closed, finalised and ejected, and isoinfo lists the file in the
// ISO 9660 view of the session the close wrote.
TEST_F(ShellExtTest, MakeCompatibleClosesACdr) {
  BootMachine("", "cdr", "20000", "x.img");
  ASSERT_EQ(Oum({"/q", "FORMAT", "X:", "UDF", "CLOSED"}).code, 0);
  ASSERT_EQ(Oum({"/q", "MOUNT", "X:"}).code, 0);
  ASSERT_TRUE(WriteFileOnX("HELLO.TXT"));
  RunCommandsForReal();

  Choose("Make Compatible", "");
  u::Hwnd dialog = WaitTitle("Make compatible");
  ASSERT_NE(dialog, 0u);
  ASSERT_TRUE(Press(dialog, u::IDOK));
  u::Hwnd question = WaitText("Finalise it?");
  ASSERT_NE(question, 0u);
  person_->SnapWindow("menu_makecompatible_finalise", question);
  ASSERT_TRUE(Press(question, u::IDYES));
  u::Hwnd done = WaitText("The disc can now be read in other drives.");
  ASSERT_NE(done, 0u);
  person_->SnapWindow("menu_makecompatible_done", done);
  ASSERT_TRUE(Press(done, u::IDOK));
  ASSERT_TRUE(WaitEnded());
  PauseUntil([&] { return Recorder(0)->Ejected(); });
  EXPECT_TRUE(Recorder(0)->Ejected());
  EXPECT_EQ(Commands(), std::vector<std::string>{"MAKECOMPATIBLE X:"});
  EndCommands();
  ShutdownMachine();

  const std::string image = (dir_ / "x.img").string();
  EXPECT_NE(ReadText(image + ".state").find("\nfinalized 1\n"), std::string::npos);
  const std::vector<uint32_t> starts = SessionStarts(ReadText(image + ".state"));
  ASSERT_GE(starts.size(), 2u);
  if (HaveTool("isoinfo")) {
    const std::string at = " -i '" + image + "' -T " + std::to_string(starts[1]);
    EXPECT_NE(RunTool("isoinfo -d" + at).find("Volume id: CLOSED"), std::string::npos) << RunTool("isoinfo -d" + at);
    EXPECT_NE(RunTool("isoinfo -f" + at).find("/HELLO.TXT"), std::string::npos) << RunTool("isoinfo -f" + at);
  }
}

// A packet-written CD-RW has no session to close: its menu offers no Make Compatible, and the
// command asked for by its verb ends at the message that the disc cannot be made compatible,
// with the disc left in the drive, mounted and unchanged (udfinfo reads it afterwards).
TEST_F(ShellExtTest, MakeCompatibleLeavesACdrwAsItWas) {
  BootMachine("", "cdrw", "6000", "x.img");
  FormatX();
  ASSERT_TRUE(WriteFileOnX("HELLO.TXT"));
  RunCommandsForReal();

  auto listed = AsExplorer([] {
    sh::Explorer explorer;
    return MenuTexts(explorer.BuildDriveMenu("X:\\"));
  });
  const std::vector<std::string> texts = listed.get();
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Make &Compatible"), texts.end());
  auto invoked = AsExplorer([] {
    sh::Explorer explorer;
    return explorer.InvokeDriveVerb("X:\\", "MAKECOMPATIBLE", 0);
  });
  EXPECT_EQ(invoked.get(), com::S_OK);
  u::Hwnd dialog = WaitTitle("Make compatible");
  ASSERT_NE(dialog, 0u);
  ASSERT_TRUE(Press(dialog, u::IDOK));
  u::Hwnd refused = WaitText("cannot be made compatible");
  ASSERT_NE(refused, 0u);
  person_->SnapWindow("menu_makecompatible_cdrw", refused);
  ASSERT_TRUE(Press(refused, u::IDOK));
  // The dialog is ready for another try; the person closes it.
  PauseUntil([&] { return u::IsWindowEnabled(u::GetDlgItem(dialog, u::IDCANCEL)); });
  ASSERT_TRUE(Press(dialog, u::IDCANCEL));
  ASSERT_TRUE(WaitEnded());
  EXPECT_FALSE(Recorder(0)->Ejected());
  EXPECT_TRUE(Attached('X'));
  EXPECT_NE(w::GetFileAttributesA("X:\\HELLO.TXT"), w::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Commands(), std::vector<std::string>{"MAKECOMPATIBLE X:"});
  EndCommands();
  ShutdownMachine();
  if (HaveTool("udfinfo")) {
    const std::string udfinfo = "udfinfo '" + (dir_ / "x.img").string() + "'";
    EXPECT_EQ(std::system((udfinfo + " >/dev/null 2>&1").c_str()), 0) << RunTool(udfinfo + " 2>&1");
  }
}

}  // namespace
}  // namespace vynwshx
