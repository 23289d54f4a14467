// desktop: boots the machine (QUILLON_MACHINE or the default machine) with a desktop session,
// starts programs on it, runs a script of a person's actions that can picture the screen or a
// window after any step, and can show the screen live in an X11 window.
//
//   desktop [--snapshots FOLDER] [--script FILE] [--live [DISPLAY]] [--gallery]
//           [--second-screen PNG] [COMMAND LINE]
//
// The live display shows the machine's second screen (the monochrome adapter the trace service
// echoes its main window on) in a window of its own; --second-screen writes its picture at the
// end of the session. KWDIAG.EXE, the trace viewer, is one of the programs a script can start.
// --gallery starts GALLERY.EXE, which shows every dialog template of the resource library in
// turn (the next appears when one is closed). Script steps, one a line ('#' starts a comment):
// start "COMMAND", wait-window "TITLE", wait-gone "TITLE", click "CAPTION", right-click
// "CAPTION", click-id ID, type "TEXT", key NAME, menu "ITEM", snap NAME, snap-window NAME, settle.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/system.h"
#include "platform/display/display.h"
#include "platform/herc/live.h"
#include "platform/machine/machine.h"
#include "platform/ntscsi/drive_hooks.h"
#include "platform/process/process.h"
#include "platform/shell/about_box.h"
#include "platform/shell/shell.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "programs/cmd/vynwcmd.h"
#include "programs/ctrl/controller.h"
#include "programs/kwdiag/kwdiag.h"
#include "programs/res/vynwcres.h"
#include "programs/shellext/shellext.h"
#include "programs/uilib/controls.h"

namespace {

namespace u = platform::user;

int Usage() {
  std::fprintf(stderr,
               "usage: desktop [--snapshots FOLDER] [--script FILE] [--live [DISPLAY]] [--gallery] "
               "[--second-screen PNG] [COMMAND LINE]\n");
  return 2;
}

u::LResult LinkButtonProc(u::Hwnd h, uint32_t m, u::WParam w, u::LParam l) {
  if (m == u::WM_PAINT) {
    u::PAINTSTRUCT ps;
    platform::gdi::HDC dc = u::BeginPaint(h, &ps);
    platform::gdi::SetTextColor(dc, platform::gdi::RGB(0, 0, 200));
    platform::gdi::SetBkMode(dc, platform::gdi::TRANSPARENT);
    u::RECT r;
    u::GetClientRect(h, &r);
    std::string text = u::GetWindowText(h);
    platform::gdi::DrawTextA(dc, text.c_str(), -1, &r, platform::gdi::DT_SINGLELINE | platform::gdi::DT_VCENTER);
    u::EndPaint(h, &ps);
    return 0;
  }
  return u::DefWindowProc(h, m, w, l);
}

// The gallery's templates and the one shown now (GALLERY.EXE runs once per session).
std::vector<uint32_t> g_ids;
size_t g_next = 0;
u::Hwnd g_current = 0;

intptr_t GalleryProc(u::Hwnd dialog, uint32_t message, u::WParam, u::LParam);

// Shows the next template; the gallery ends after the last.
void ShowNext() {
  g_current = 0;
  while (!g_current && g_next < g_ids.size()) {
    uint32_t id = g_ids[g_next++];
    const u::DialogTemplate* t = u::FindDialogTemplate(vynwcres::GetResourceHandle(), id);
    if (t && (t->style & u::WS_CHILD)) {
      // A property page: shown in a sheet of its own.
      u::PROPSHEETPAGEA page;
      page.hInstance = vynwcres::GetResourceHandle();
      page.pszTemplate = id;
      page.pfnDlgProc = [](u::Hwnd, uint32_t m, u::WParam, u::LParam) -> intptr_t { return m == u::WM_INITDIALOG; };
      u::PROPSHEETHEADERA header;
      header.dwFlags = u::PSH_PROPSHEETPAGE | u::PSH_MODELESS | u::PSH_NOAPPLYNOW;
      header.pszCaption = "Drive ?:";
      header.nPages = 1;
      header.ppsp = &page;
      g_current = static_cast<u::Hwnd>(u::PropertySheetA(&header));
    } else {
      g_current = u::CreateDialogParamA(vynwcres::GetResourceHandle(), id, 0, GalleryProc, 0);
    }
    if (!g_current) std::fprintf(stderr, "desktop: template %u cannot be shown\n", id);
    if (g_current) {
      u::SetWindowTextA(g_current, u::GetWindowText(g_current) + " [" + std::to_string(id) + "]");
      u::ShowWindow(g_current, u::SW_SHOWNORMAL);
    }
  }
  if (!g_current) u::PostQuitMessage(0);
}

// A message-only window: the next template is shown once the closed one is gone.
constexpr uint32_t kShowNext = u::WM_APP + 1;
u::Hwnd g_host = 0;

u::LResult HostProc(u::Hwnd h, uint32_t m, u::WParam w, u::LParam l) {
  if (m == kShowNext) {
    ShowNext();
    return 0;
  }
  return u::DefWindowProc(h, m, w, l);
}

// A click on any button (or Esc, Enter, the close box) closes the template shown; the other
// controls' notifications do not.
intptr_t GalleryProc(u::Hwnd dialog, uint32_t message, u::WParam wparam, u::LParam) {
  if (message == u::WM_INITDIALOG) return 1;
  bool clicked = message == u::WM_COMMAND && ((wparam >> 16) & 0xFFFF) == u::BN_CLICKED;
  if (clicked || message == u::WM_CLOSE) {
    if (dialog == g_current) g_current = 0;
    u::DestroyWindow(dialog);
    u::PostMessage(g_host, kShowNext, 0, 0);
    return 1;
  }
  return 0;
}

// Shows the resource library's templates one after another.
uint32_t Gallery(const std::string&, const std::string&) {
  uilib::RegisterStatusBarClass();
  uilib::RegisterControlClasses();
  u::RegisterClass(vynwcres::kLinkButtonClass, LinkButtonProc);
  u::RegisterClass("GalleryHost", HostProc);
  g_host = u::CreateWindowExA(0, "GalleryHost", "", 0, 0, 0, 0, 0, u::HWND_MESSAGE, 0, 0, nullptr);
  g_ids = vynwcres::DialogIds();
  ShowNext();
  u::Msg msg;
  while (u::GetMessage(&msg, 0)) {
    if (!(g_current && u::IsWindow(g_current) && u::IsDialogMessageA(g_current, &msg))) u::DispatchMessage(msg);
    // A sheet closes itself.
    if (g_current && !u::IsWindow(g_current)) ShowNext();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string snapshots = ".", script_file, live_display, command, second_screen_png;
  bool live = false, gallery = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--snapshots" && i + 1 < argc) {
      snapshots = argv[++i];
    } else if (a == "--script" && i + 1 < argc) {
      script_file = argv[++i];
    } else if (a == "--live") {
      live = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') live_display = argv[++i];
    } else if (a == "--second-screen" && i + 1 < argc) {
      second_screen_png = argv[++i];
    } else if (a == "--gallery") {
      gallery = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      for (; i < argc; ++i) command += (command.empty() ? "" : " ") + std::string(argv[i]);
    }
  }
  std::string script;
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    if (!in) {
      std::fprintf(stderr, "desktop: cannot read %s\n", script_file.c_str());
      return 2;
    }
    std::stringstream s;
    s << in.rdbuf();
    script = s.str();
  }

  using platform::machine::Machine;
  platform::machine::MachineConfig config;
  std::string error;
  if (!platform::machine::LoadMachineConfig(&config, &error)) {
    std::fprintf(stderr, "desktop: %s\n", error.c_str());
    return 255;
  }
  platform::machine::BootOptions options;
  options.drives = platform::ntscsi::StorageDriveHooks();
  auto machine = Machine::Boot(config, console::SystemCatalog(), options, &error);
  if (!machine) {
    std::fprintf(stderr, "desktop: %s\n", error.c_str());
    return 255;
  }

  // The session starts as the user's logon does: the drives are enabled, their media seen and
  // mounted.
  console::StartSession("");
  // The programs find the machine's folders (the machine has set the API library's place in its
  // system folder, with the product beside it).
  platform::win32::SetSystemFolders({platform::machine::WindowsFolder(config), platform::machine::SystemFolder(config), ""});
  platform::process::RegisterProgram("GALLERY.EXE", Gallery);
  // The background controller and the shell extension, as the installed product has them.
  vynwctrl::RegisterControllerProgram();
  vynwshx::RegisterShellExtensionModule();
  platform::shell::RegisterAboutBoxComponent();
  cmd::RegisterCommandProcessor();
  kwdiag::RegisterKwdiag();
  platform::display::LiveDisplay display;
  platform::herc::LiveSecondScreen second_screen;
  if (live && !display.Open(live_display)) {
    std::fprintf(stderr, "desktop: cannot open the X display\n");
    live = false;
  }
  if (live) {
    display.Start();
    if (second_screen.Open(live_display)) second_screen.Start();
  }

  // The logon starts what runs at every logon (the installed product's background controller).
  platform::shell::RunRegisteredPrograms();
  int code = 0;
  if (gallery && !platform::process::Start("GALLERY.EXE")) code = 1;
  if (!command.empty() && u::WinExec(command, u::SW_SHOWNORMAL) <= 31) {
    std::fprintf(stderr, "desktop: cannot start %s\n", command.c_str());
    code = 1;
  }
  if (!script.empty()) {
    platform::display::ScriptedUser person(snapshots);
    if (!person.RunScript(script, &error)) {
      std::fprintf(stderr, "desktop: %s\n", error.c_str());
      code = 1;
    }
  }
  // With the live display the session lasts until its window is closed; otherwise until every
  // program has ended.
  while (live && display.running()) u::WaitAllIdle(1000);
  display.Stop();
  second_screen.Stop();
  if (!second_screen_png.empty() && !machine->WriteSecondScreenPng(second_screen_png)) {
    std::fprintf(stderr, "desktop: cannot write %s\n", second_screen_png.c_str());
    code = 1;
  }
  // The session ends: every window is asked to close until the programs have ended. The wait
  // is bounded by time on the clock, not by rounds: a program busy with its own end (a drive
  // it lets go, a timer before its last window) leaves every message queue idle meanwhile, so
  // rounds could pass in a moment on a loaded machine.
  const platform::Millis deadline = platform::DeadlineAfter(120000);
  for (;;) {
    std::shared_ptr<platform::process::Process> running;
    for (const auto& p : platform::process::List())
      if (p != platform::process::Initial() && !p->ended()) running = p;
    if (!running || platform::CurrentClock().Now() >= deadline) break;
    for (u::Hwnd w : u::GetTopLevelWindows()) u::PostMessage(w, u::WM_CLOSE, 0, 0);
    u::WaitAllIdle(1000);
    running->WaitEnded(250);
  }
  if (platform::process::List().size() > 1) {
    std::fprintf(stderr, "desktop: programs still running at the end of the session\n");
    code = 1;
  } else {
    platform::process::JoinStarted();
  }
  platform::win32::CloseAllHandles();
  if (!machine->Shutdown(&error)) {
    std::fprintf(stderr, "desktop: %s\n", error.c_str());
    return 255;
  }
  return code;
}
