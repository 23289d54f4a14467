// The Explorer hook and the blank-medium check: before the shell opens, drops on or pastes to a
// drive of the system, the check makes that drive the mounted one and, when its disc is still
// blank, asks whether to format it and starts the command processor's FORMAT. The hook also
// keeps a notify window through which the background controller asks Explorer to refresh.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/shell/browser.h"
#include "platform/shell/explorer_window.h"
#include "platform/shell/tree_list.h"
#include "platform/user/dialog.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/win32.h"
#include "programs/ctrl/controller.h"
#include "programs/shellext/internal.h"
#include "programs/shellext/shellext.h"
#include "programs/uilib/availability.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace vynwshx {

namespace com = platform::com;
namespace sh = platform::shell;
namespace w = platform::win32;
namespace c = host::control;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace s3 = host::status3;

namespace {

// Blank-medium prompts open now: one at a time is shown.
std::atomic<int> g_prompts{0};

struct Status {
  uint64_t s1 = 0;
  uint32_t s2 = 0, s3 = 0;
};
bool ReadStatus(char letter, Status* s) { return api::VynGetDriveStatus2(letter, &s->s1, &s->s2, &s->s3, nullptr) != 0; }

// A letter counts as a drive of the system when the capability query succeeds for it; the
// capabilities themselves are not looked at.
std::vector<char> SystemDrives() {
  std::vector<char> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    uint32_t caps = 0;
    if (api::VynGetDriveCaps(letter, &caps)) drives.push_back(letter);
  }
  return drives;
}

// Runs an operation and polls it every 200 ms while the shared budget lasts; false when the
// budget ran out first.
bool RunPolled(char letter, uint16_t op, int* budget) {
  // True means there is nothing left to wait for, not that the operation succeeded: it is also
  // returned when the operation could not be started or its status can no longer be read. The
  // budget counts polls and is the caller's, so several operations in a row draw on one allowance.
  uint32_t handle = api::VynStartAsyncOp(letter, 0, op, 0, nullptr, nullptr);
  if (!handle) return true;
  c::OpStatus status;
  bool done = false;
  while (*budget > 0) {
    if (!api::VynGetOpStatus(handle, &status) || status.state == c::OPSTATE_DONE) {
      done = true;
      break;
    }
    --*budget;
    uilib::WaitPumping(0, 200);
  }
  // The handle is given back on a timeout too; that ends the polling here and says nothing about
  // the operation's outcome.
  api::VynFreeOpHandle(handle);
  return done;
}

// The budget of 1048576 polls of 200 ms is over two days, so in practice this waits until the
// mount is done.
void Remount(char letter) {
  int budget = 1 << 20;
  RunPolled(letter, c::OP_MOUNT, &budget);
}

// The blank bit counts for optical discs alone: for a DVD as it is, for a CD only if
// CdBurningDriveIs does not claim the drive.
bool IsBlank(const Status& s, char letter) {
  return (s.s1 & s1::BLANK) &&
         ((s.s1 & s1::OPTICAL_DVD) || ((s.s1 & s1::OPTICAL_CD) && !uilib::CdBurningDriveIs(letter)));
}

// Pastes the data object's files onto the drive, moving them when the effect says so, and
// tells the data object the paste succeeded.
void Paste(const std::string& root, sh::IDataObject* data, uint32_t effect) {
  sh::FORMATETC format;
  format.cfFormat = sh::CF_HDROP;
  sh::STGMEDIUM medium;
  if (data->GetData(&format, &medium) != com::S_OK) return;
  std::string names;
  char name[260];
  // The loop ends when DragQueryFileA returns 0 for an index past the last file. Each name gets
  // its own NUL and the list one more, as SHFileOperationA requires: two files give "a\0b\0\0".
  for (uint32_t i = 0; sh::DragQueryFileA(medium.hGlobal, i, name, sizeof name); ++i) names += std::string(name) + '\0';
  names += '\0';
  sh::SHFILEOPSTRUCTA op;
  op.wFunc = effect & sh::DROPEFFECT_MOVE ? sh::FO_MOVE : sh::FO_COPY;
  op.pFrom = names.c_str();
  op.pTo = root.c_str();
  // An empty list consists of the closing NUL alone, size 1, and is not passed on. The success
  // report is sent only after the file operation returned 0.
  if (names.size() > 1 && sh::SHFileOperationA(&op) == 0) {
    sh::FORMATETC succeeded;
    succeeded.cfFormat = static_cast<uint16_t>(u::RegisterClipboardFormatA(sh::kPasteSucceeded));
    sh::STGMEDIUM report;
    report.tymed = sh::TYMED_HGLOBAL;
    // The effect is reported as a 4-byte little-endian number: the block is zeroed, so setting the
    // first byte is enough.
    report.hGlobal = w::GlobalAlloc(w::GMEM_MOVEABLE | w::GMEM_ZEROINIT, 4);
    if (auto* p = static_cast<uint8_t*>(w::GlobalLock(report.hGlobal))) {
      p[0] = static_cast<uint8_t>(effect);
      w::GlobalUnlock(report.hGlobal);
    }
    // The last argument hands the block over to the data object, so it is not freed here.
    data->SetData(&succeeded, &report, true);
  }
  sh::ReleaseStgMedium(&medium);
}

}  // namespace

// Answers 1 when the shell may go on with its action and 0 when the caller has to stop it. The
// early tests let through what needs no check; then the drive is made the mounted one unless its
// disc is known to be blank, and a disc that is blank leads to the question. With quiet set,
// nothing is mounted and nothing is asked. The root must begin with a letter, a colon and a
// backslash; a longer path is accepted and judged by its drive.
int BlankMediumCheck(const std::string& root, bool quiet, int kind, sh::IDataObject* data, uint32_t* effect, u::Hwnd owner) {
  if (root.size() < 3 || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':' || root[2] != '\\') return 1;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  uint32_t caps = 0;
  if (!api::VynGetDriveCaps(letter, &caps) || (caps & host::caps::TAPE)) return 1;
  char fs_name[32] = {};
  const char drive_root[4] = {letter, ':', '\\', 0};
  const bool volume_readable =
      w::GetVolumeInformationA(drive_root, nullptr, 0, nullptr, nullptr, nullptr, fs_name, sizeof fs_name) != 0;
  // Five characters are compared, so any file system name that begins with UDFFS or FAT32 passes.
  // Such a volume can already be read by the system, and the shell goes on without a mount.
  if (volume_readable && (std::strncmp(fs_name, "UDFFS", 5) == 0 || std::strncmp(fs_name, "FAT32", 5) == 0)) return 1;
  Status s;
  if (!ReadStatus(letter, &s)) return 1;
  bool refused = false;
  if (s.s1 & s1::OPTICAL_WRITEONCE) {
    uint32_t format_caps = 0;
    api::VynGetFormatCaps(letter, nullptr, &format_caps);
    refused = (format_caps & 0x2000) && !((s.s3 & s3::FILESOPEN) && (s.s2 & s2::RECOGNIZED));
  }
  const bool unwritable = !(s.s1 & s1::WRITABLE_DRIVE);
  // An open needs no work here if the volume is readable and the drive is attached or refused. A
  // drop or paste also goes straight on when the drive cannot be written, whether or not the
  // volume is readable.
  const bool blocked = kind == kCheckOpen ? (volume_readable && ((s.s2 & s2::ATTACHED) || refused))
                                          : (unwritable || refused || (s.s2 & s2::ATTACHED));
  if (uilib::CdBurningDriveIs(letter) || !uilib::DriveIsUsable(letter) || blocked || !(s.s1 & s1::MEDIAPRESENT)) return 1;
  // Every drive of the system has to be available, not just the one asked for, because the steps
  // below may unmount the others.
  for (char drive : SystemDrives())
    if (!uilib::DriveAvailable(drive, !quiet)) {
      if (effect) *effect = 0;
      return 0;
    }

  // Remembers the drive that was unmounted to make room, so that it can be mounted again if this
  // one does not take its place; 0 when there was none.
  char unmounted = 0;
  if (!IsBlank(s, letter)) {
    if (quiet) return 0;
    // 50 polls of 200 ms, about 10 seconds, for all unmounts and the mount together: if an unmount
    // takes 20 polls, 30 are left for the mount.
    int budget = 50;
    bool in_time = true;
    for (char drive : SystemDrives()) {
      Status other;
      if (drive != letter && ReadStatus(drive, &other) && (other.s2 & s2::ATTACHED)) {
        unmounted = drive;
        in_time &= RunPolled(drive, c::OP_UNMOUNT, &budget);
      }
    }
    // The mount is started only after the unmounts have finished in time. When time runs out, an
    // open is stopped, while a drop or paste is left to the shell.
    if (in_time) in_time = RunPolled(letter, c::OP_MOUNT, &budget);
    if (!in_time) return kind == kCheckOpen ? 0 : 1;
    // The mount attempt can change the status, so it is read again; a disc not known to be blank
    // before may show as blank now.
    ReadStatus(letter, &s);
    if (!IsBlank(s, letter)) {
      if (s.s2 & s2::ATTACHED) {
        // The paste is done here because the drive has only now become usable. It goes to the
        // drive's root, whatever folder the path named, and copies if the caller gave no effect.
        if (kind == kCheckPaste && data) Paste(root.substr(0, 3), data, effect ? *effect : sh::DROPEFFECT_COPY);
      } else if (unmounted) {
        Remount(unmounted);
      }
      return 1;
    }
  }

  // Matters for an open alone: a drop or paste on an unwritable drive has already returned above.
  // A blank disc that cannot be written cannot be formatted, so there is nothing to ask.
  if (unwritable) return 1;
  if (quiet) return 0;
  int answer = 0;
  // Only the call that raises the counter from 0 to 1 shows the question. A second one arriving
  // meanwhile gets 2, skips it and stops its action; both lower the counter again afterwards.
  if (++g_prompts == 1) {
    const std::string text = uilib::FormatInsert(uilib::LoadText(kind == kCheckOpen ? 5106 : 5107), uilib::ProductName());
    if (u::MessageBoxA(owner, text, uilib::ProductFullName(), u::MB_YESNO | u::MB_ICONQUESTION) == u::IDYES) {
      char command[16];
      // The text takes 9 characters and the closing NUL, which fits the 16 bytes.
      std::snprintf(command, sizeof command, "FORMAT %c:", letter);
      api::VynCommand(command);
    } else {
      if (unmounted) Remount(unmounted);
      answer = 1;
    }
  }
  --g_prompts;
  // CdBurningDriveIs was false for this drive further up, so this branch is taken only if that
  // changed while the question was open. Otherwise the action stops whatever the answer was.
  if (answer == 1 && uilib::CdBurningDriveIs(letter)) return 1;
  if (effect) *effect = 0;
  return 0;
}

namespace {

constexpr const char* kNotifyClassPrefix = "OUMExplorerNotifyWnd";

// Wrap flags.
constexpr uint32_t kWrapTree = 0x1, kWrapList = 0x2, kWrapFolderDialog = 0x8, kWrapTreeParent = 0x10,
                   kHookOnly = 0x10000;
// The shell's Copy To Folder and Move To Folder, and the shell message that also opens a folder
// dialog.
constexpr uint32_t kCopyToFolder = 28702, kMoveToFolder = 28703, kShellFolderDialogMessage = 1466;

// Declared early because the callback type and the window entries hold pointers to it.
class ExplorerHook;
using SettingsCallback = void (*)(ExplorerHook* hook);

// A window whose procedure the hook replaced.
struct HookedWindow {
  u::Hwnd window = 0;
  // The procedure HookProc passes messages on to and UnhookWindow puts back.
  u::WndProc original = nullptr;
  u::Hwnd owner = 0;
  uint32_t flags = 0;
  // While set, HookProc shows the wait cursor over the window.
  bool busy = false;
  // Called when the shell announces a change of its "ShellState" settings; may be null.
  SettingsCallback settings = nullptr;
  // Not a counted reference. UnwrapAll, which the hook's destructor calls, removes the entries
  // that point to the hook.
  ExplorerHook* hook = nullptr;
  // The entry owns this thread handle. It stays open after the thread has ended, until the next
  // finder starts or the window is unhooked; finder_running tells whether the thread is still at
  // work.
  w::HANDLE finder = nullptr;
  bool finder_running = false;
};

// Every hooked window of the program, guarded by its lock: Explorer's windows run on several
// threads, and the dialog-finder threads add the dialogs they find.
std::mutex g_hooked_mu;
std::list<HookedWindow> g_hooked;

// The caller must hold g_hooked_mu, and may use the returned pointer only as long as it does,
// since another thread can erase the entry afterwards.
HookedWindow* FindHooked(u::Hwnd window) {
  for (HookedWindow& h : g_hooked)
    if (h.window == window) return &h;
  return nullptr;
}

u::LResult HookProc(u::Hwnd window, uint32_t message, u::WParam wparam, u::LParam lparam);

// Replaces the window's procedure (once) and lists it.
void HookWindow(u::Hwnd window, u::Hwnd owner, uint32_t flags, SettingsCallback settings, ExplorerHook* hook) {
  if (!window || !u::IsWindow(window)) return;
  std::lock_guard g(g_hooked_mu);
  // Hooking twice would store HookProc as its own original, and the first forwarded message would
  // then call itself without end.
  if (FindHooked(window)) return;
  HookedWindow h;
  h.window = window;
  h.owner = owner;
  h.flags = flags;
  h.settings = settings;
  h.hook = hook;
  // The lock is held from the swap until the entry is listed. A message reaching HookProc on
  // another thread in between waits for it, instead of finding no entry and going to the default
  // procedure.
  h.original = reinterpret_cast<u::WndProc>(u::SetWindowLongPtr(window, u::GWL_WNDPROC, reinterpret_cast<intptr_t>(HookProc)));
  g_hooked.push_back(h);
}

// Gives the window its own procedure back; waits for its dialog-finder thread first.
void UnhookWindow(u::Hwnd window) {
  w::HANDLE finder = nullptr;
  {
    std::lock_guard g(g_hooked_mu);
    HookedWindow* h = FindHooked(window);
    if (!h) return;
    // Taking the handle out of the entry under the lock makes this call the one that closes it.
    finder = h->finder;
    h->finder = nullptr;
  }
  if (finder) {
    // Must run without the lock: FindDialog takes g_hooked_mu before it ends, so waiting with the
    // lock held would never return.
    w::WaitForSingleObject(finder, w::INFINITE);
    w::CloseHandle(finder);
  }
  // The list may have changed during the wait, so the entry is searched for again rather than
  // reached through the old pointer.
  std::lock_guard g(g_hooked_mu);
  for (auto it = g_hooked.begin(); it != g_hooked.end(); ++it) {
    if (it->window != window) continue;
    // The original goes back only while HookProc is still the window's procedure; if someone else
    // replaced it later, writing here would cut theirs out.
    if (u::IsWindow(window) && u::GetWindowLongPtr(window, u::GWL_WNDPROC) == reinterpret_cast<intptr_t>(HookProc))
      u::SetWindowLongPtr(window, u::GWL_WNDPROC, reinterpret_cast<intptr_t>(it->original));
    g_hooked.erase(it);
    return;
  }
}

// Marks the tree and list windows of one hook; the parent windows and folder dialogs it has hooked
// keep their own cursor.
void SetBusy(ExplorerHook* hook, bool busy) {
  std::lock_guard g(g_hooked_mu);
  for (HookedWindow& h : g_hooked)
    if (h.hook == hook && (h.flags & (kWrapTree | kWrapList))) h.busy = busy;
}

// Searches depth first: each child is tested before its own children, and the first match wins.
// The parent itself is not tested; 0 means no match.
u::Hwnd FindDescendant(u::Hwnd parent, const char* class_name) {
  for (u::Hwnd child : u::GetChildren(parent)) {
    if (u::GetClassName(child) == class_name) return child;
    if (u::Hwnd found = FindDescendant(child, class_name)) return found;
  }
  return 0;
}

// The drive letter of a tree item: its text holds it before the ':' ("Disc (X:)").
char TreeItemDrive(u::Hwnd tree, sh::HTREEITEM item) {
  char text[260] = {};
  sh::TVITEMA record;
  record.mask = sh::TVIF_TEXT;
  record.hItem = item;
  record.pszText = text;
  record.cchTextMax = sizeof text;
  if (!item || !u::SendMessage(tree, sh::TVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&record))) return 0;
  // The first colon decides: "Disc (x:)" gives X. No colon, a colon at the very start or something
  // other than a letter before it gives 0, which callers take as "not a drive".
  const char* colon = std::strchr(text, ':');
  if (!colon || colon == text || !std::isalpha(static_cast<unsigned char>(colon[-1]))) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(colon[-1])));
}

std::string RootOf(char letter) { return std::string(1, letter) + ":\\"; }

// Wraps a window's registered drop target: a drop on a drive is checked before the original
// target takes it.
class DropWrapper final : public sh::IDropTarget, public com::RefCounted<DropWrapper> {
 public:
  // Takes over one reference to the original target, which Wrap adds beforehand and the destructor
  // releases. The hook is held without a reference; it unregisters its wrappers before it goes
  // away.
  DropWrapper(u::Hwnd window, sh::IDropTarget* original, ExplorerHook* hook, uint32_t flags)
      : window_(window), original_(original), hook_(hook), flags_(flags) {}
  ~DropWrapper() { original_->Release(); }
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    if (iid == com::IID_IUnknown || iid == sh::IID_IDropTarget) {
      *object = static_cast<sh::IDropTarget*>(this);
      AddRef();
      return com::S_OK;
    }
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return AddRefImpl(); }
  uint32_t Release() override { return ReleaseImpl(); }
  // Entering, moving and leaving go straight to the original target, so its feedback stays the
  // same; the check, which may mount a drive and ask a question, waits for the actual drop.
  HRESULT DragEnter(sh::IDataObject* data, uint32_t keys, u::POINT point, uint32_t* effect) override {
    return original_->DragEnter(data, keys, point, effect);
  }
  HRESULT DragOver(uint32_t keys, u::POINT point, uint32_t* effect) override {
    return original_->DragOver(keys, point, effect);
  }
  HRESULT DragLeave() override { return original_->DragLeave(); }
  HRESULT Drop(sh::IDataObject* data, uint32_t keys, u::POINT point, uint32_t* effect) override;

  u::Hwnd window() const { return window_; }
  sh::IDropTarget* original() const { return original_; }

 private:
  u::Hwnd window_;
  sh::IDropTarget* original_;
  ExplorerHook* hook_;
  uint32_t flags_;
};

// Lives as long as Explorer's references to it. SetSite connects it to a browser window, whose
// events reach Invoke; these wrap the drop targets and hook the windows of the current view, and
// UnwrapAll undoes both before the view changes, at quit, on detaching and in the destructor.
class ExplorerHook final : public sh::IObjectWithSite, public sh::IDispatch {
 public:
  ExplorerHook() {
    LockModule();
    std::string ie_hook;
    // On only if the option exists and starts with a nonzero number: "1" turns it on; "0", an
    // empty value or plain words do not.
    ie_hook_ = uilib::ReadOemAllOption("IEHook", &ie_hook) && std::strtol(ie_hook.c_str(), nullptr, 10) != 0;
    const uint32_t shell = uilib::DllVersion("shell32.dll");
    // The version has its major part in the upper 16 bits and its minor part in the lower: 4.70 is
    // not enough, while 4.71 and 5.0 are.
    new_shell_ = (shell >> 16) > 4 || ((shell >> 16) == 4 && (shell & 0xFFFF) > 70);
    w::OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    w::GetVersionExA(&v);
    // The minor version has to be nonzero as well: 5.1 qualifies, 5.0 does not.
    xp_ = v.dwPlatformId == w::VER_PLATFORM_WIN32_NT && v.dwMajorVersion > 4 && v.dwMinorVersion != 0;
    if (xp_) {
      // The new GUID makes the class name unique, so several hooks can each register a class and
      // remove their own without touching another's.
      class_name_ = kNotifyClassPrefix + com::GuidToString(com::NewGuid());
      u::RegisterClass(class_name_, NotifyWindowProc);
      notify_ = u::CreateWindowExA(0, class_name_, "", 0, 0, 0, 0, 0, u::HWND_MESSAGE, 0, 0, this);
      // Set before the controller learns of the window, because NotifyWindowProc finds its hook
      // through this value and ignores a refresh while it is null.
      u::SetWindowLongPtr(notify_, u::GWL_USERDATA, reinterpret_cast<intptr_t>(this));
      if (u::Hwnd controller = u::FindWindowA(vynwctrl::kControlClass, nullptr))
        u::SendMessage(controller, vynwctrl::WM_CTRL_ADDNOTIFYWND, 0, static_cast<u::LParam>(notify_));
    }
  }
  ~ExplorerHook() {
    // Comes first: the wrappers and the hooked-window entries point to this object and must be
    // gone before its members are released.
    UnwrapAll();
    Unadvise();
    if (notify_) {
      // The controller is told before the window is destroyed, so it does not keep the handle of a
      // dead window. The class goes last, since it cannot be unregistered while a window of it
      // exists.
      if (u::Hwnd controller = u::FindWindowA(vynwctrl::kControlClass, nullptr))
        u::SendMessage(controller, vynwctrl::WM_CTRL_REMOVENOTIFYWND, 0, static_cast<u::LParam>(notify_));
      u::DestroyWindow(notify_);
      u::UnregisterClass(class_name_);
    }
    if (browser_) browser_->Release();
    if (site_) site_->Release();
    UnlockModule();
  }

  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (!object) return com::E_POINTER;
    // Both bases derive from IUnknown, so a request for IUnknown is answered through
    // IObjectWithSite each time; COM requires the same pointer for the same object.
    if (iid == com::IID_IUnknown || iid == sh::IID_IObjectWithSite) *object = static_cast<sh::IObjectWithSite*>(this);
    else if (iid == sh::IID_IDispatch) *object = static_cast<sh::IDispatch*>(this);
    else {
      *object = nullptr;
      return com::E_NOINTERFACE;
    }
    AddRef();
    return com::S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // The count is kept in a local because the object, and refs_ with it, may be gone when the
    // function returns.
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT SetSite(com::IUnknown* site) override {
    // The new site is referenced before the old one is released, so setting the same site again
    // cannot free it in between. A null site detaches the hook.
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    if (!site) {
      UnwrapAll();
      Unadvise();
      return com::S_OK;
    }
    // The site is stored for GetSite in any case, but without the option or on an older shell no
    // events are connected.
    if (!ie_hook_ || !new_shell_) return com::S_OK;
    void* object = nullptr;
    if (com::FAILED(site->QueryInterface(sh::IID_IWebBrowser2, &object))) return com::S_OK;
    if (browser_) browser_->Release();
    browser_ = static_cast<sh::IWebBrowser2*>(object);
    if (com::SUCCEEDED(browser_->QueryInterface(sh::IID_IConnectionPointContainer, &object))) {
      auto* container = static_cast<sh::IConnectionPointContainer*>(object);
      sh::IConnectionPoint* point = nullptr;
      if (com::SUCCEEDED(container->FindConnectionPoint(sh::DIID_DWebBrowserEvents2, &point))) {
        // The connection point is kept only when the connection was made, so a non-null point_
        // means that cookie_ is valid for Unadvise.
        if (com::SUCCEEDED(point->Advise(static_cast<sh::IDispatch*>(this), &cookie_))) {
          point_ = point;
        } else {
          point->Release();
        }
      }
      container->Release();
    }
    intptr_t window = 0;
    browser_->get_HWND(&window);
    browser_window_ = static_cast<u::Hwnd>(window);
    return com::S_OK;
  }
  HRESULT GetSite(const com::IID& iid, void** site) override {
    if (!site) return com::E_POINTER;
    *site = nullptr;
    if (!site_) return com::E_FAIL;
    return site_->QueryInterface(iid, site);
  }

  HRESULT GetTypeInfoCount(uint32_t* count) override {
    if (count) *count = 1;
    return com::S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, uint32_t, void**) override { return com::E_NOTIMPL; }
  HRESULT GetIDsOfNames(const com::IID&, const char16_t**, uint32_t, uint32_t, int32_t*) override {
    return com::E_NOTIMPL;
  }
  HRESULT Invoke(int32_t id, const com::IID&, uint32_t, uint16_t, sh::DISPPARAMS* params, sh::VARIANT*, void*,
                 uint32_t*) override {
    switch (id) {
      // The folder tree can appear without a navigation, so it is looked for here too. Wrap
      // ignores a missing window and one it has already handled.
      case sh::DISPID_COMMANDSTATECHANGE:
        Wrap(FindDescendant(browser_window_, sh::kTreeClass), kWrapTree, nullptr);
        break;
      case sh::DISPID_BEFORENAVIGATE2: {
        // Event arguments arrive in reverse order: of the seven, rgvarg[6] is the first, rgvarg[5]
        // the address and rgvarg[0] the cancel flag.
        if (!params || params->cArgs < 7) break;
        const sh::VARIANT* target = &params->rgvarg[5];
        if (target->vt == (sh::VT_VARIANT | sh::VT_BYREF) && target->pvarVal) target = target->pvarVal;
        std::string url;
        // Characters outside ASCII become '?'. That is enough here, since the address is only
        // compared with a drive root and a fixed ASCII name.
        if (target->bstrVal)
          for (const char16_t* p = target->bstrVal; *p; ++p) url.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
        sh::VARIANT_BOOL* cancel = params->rgvarg[0].vt == (sh::VT_BOOL | sh::VT_BYREF) ? params->rgvarg[0].pboolVal : nullptr;
        if (!BeforeNavigate(url, browser_window_) && cancel) *cancel = sh::VARIANT_TRUE;
        break;
      }
      case sh::DISPID_NAVIGATECOMPLETE2:
        Wrap(FindDescendant(browser_window_, sh::kListClass), kWrapList, ListSettingsChanged);
        Wrap(FindDescendant(browser_window_, sh::kTreeClass), kWrapTree, nullptr);
        if (xp_) {
          HookWindow(FindDescendant(browser_window_, "DirectUIHWND"), 0, kHookOnly | 0x4, nullptr, this);
          HookWindow(FindDescendant(browser_window_, "SHELLDLL_DefView"), 0, kHookOnly | 0x4, nullptr, this);
        }
        break;
      case sh::DISPID_ONQUIT:
        UnwrapAll();
        Unadvise();
        break;
      default: break;
    }
    return com::E_NOTIMPL;
  }

  // A navigation to a drive root is checked; any other undoes the wrapping, which the completed
  // navigation sets up again.
  bool BeforeNavigate(const std::string& url, u::Hwnd browser) {
    const std::string my_computer = std::string("::") + "{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
    // True if the address is equal to, or a beginning of, the name above; an empty address is
    // excluded because it would match as well.
    my_computer_ = !url.empty() && my_computer.compare(0, url.size(), url) == 0;
    if (url.size() == 3 && ie_hook_) {
      // The check can wait for a mount while messages are still handled, so the wait cursor is
      // turned on around it.
      SetBusy(this, true);
      const int answer = BlankMediumCheck(url, false, kCheckOpen, nullptr, nullptr, browser);
      SetBusy(this, false);
      // Invoke cancels the navigation on false. The current view then stays, and so does its
      // wrapping.
      if (answer == 0) return false;
    }
    UnwrapAll();
    return true;
  }

  // The drive under a drop's point (client coordinates of the wrapped window) is checked.
  void CheckDrop(u::Hwnd window, uint32_t flags, u::POINT point, sh::IDataObject* data, uint32_t* effect) {
    char letter = 0;
    if (flags & kWrapList) {
      sh::LVHITTESTINFO hit;
      hit.pt = point;
      const int index = static_cast<int>(u::SendMessage(window, sh::LVM_HITTEST, 0, reinterpret_cast<u::LParam>(&hit)));
      sh::LVITEMA item;
      item.mask = sh::LVIF_PARAM;
      item.iItem = index;
      // The item's lParam is read as its shell id list, which starts with a two-byte little-endian
      // size: bytes 19 00 (hex) mean 25. At least 6 are needed before bytes 3 to 5 may be read; if
      // those hold "X:\", the letter is X.
      if (index >= 0 && u::SendMessage(window, sh::LVM_GETITEMA, 0, reinterpret_cast<u::LParam>(&item)) && item.lParam) {
        const auto* id_list = reinterpret_cast<const uint8_t*>(item.lParam);
        const uint16_t size = static_cast<uint16_t>(id_list[0] | id_list[1] << 8);
        if (size >= 6 && id_list[4] == ':' && id_list[5] == '\\') letter = static_cast<char>(id_list[3]);
      }
    } else {
      sh::TVHITTESTINFO hit;
      hit.pt = point;
      u::SendMessage(window, sh::TVM_HITTEST, 0, reinterpret_cast<u::LParam>(&hit));
      letter = TreeItemDrive(window, hit.hItem);
    }
    // A drop on something other than a drive is not checked, and its effect stays as it was.
    if (!letter) return;
    SetBusy(this, true);
    if (BlankMediumCheck(RootOf(letter), false, kCheckDrop, data, effect, browser_window_) == 0 && effect) *effect = 0;
    SetBusy(this, false);
  }

  u::Hwnd browser_window() const { return browser_window_; }
  void UndoOnXp() {
    if (xp_) UnwrapAll();
  }
  void RefreshBrowser() {
    if (!browser_) return;
    const u::Hwnd tree = FindDescendant(browser_window_, sh::kTreeClass);
    // Refreshes only views that show drives: one with a folder tree, or My Computer itself. The
    // tree also gets an F5 key press of its own.
    if (!tree && !my_computer_) return;
    browser_->Refresh();
    if (tree) u::SendMessage(tree, u::WM_KEYDOWN, u::VK_F5, 0x3F0001);
  }

 private:
  static void ListSettingsChanged(ExplorerHook* hook) { hook->UndoOnXp(); }

  static u::LResult NotifyWindowProc(u::Hwnd window, uint32_t message, u::WParam wparam, u::LParam lparam) {
    if (message == vynwctrl::WM_NOTIFYWND_REFRESH) {
      if (auto* hook = reinterpret_cast<ExplorerHook*>(u::GetWindowLongPtr(window, u::GWL_USERDATA))) hook->RefreshBrowser();
      return 0;
    }
    return u::DefWindowProc(window, message, wparam, lparam);
  }

  void Wrap(u::Hwnd window, uint32_t flags, SettingsCallback settings) {
    if (!window || !u::IsWindow(window)) return;
    if (!(flags & kHookOnly) && !IsWrapped(window)) {
      // The shell keeps a window's registered drop target in this property. A window without one
      // is not wrapped, but its procedure is still hooked below.
      auto* original = reinterpret_cast<sh::IDropTarget*>(u::GetProp(window, sh::kDropTargetProperty));
      if (original) {
        // Revoking releases the reference the registration held, so one is added first to keep the
        // original alive for the wrapper.
        original->AddRef();
        sh::RevokeDragDrop(window);
        auto* wrapper = new DropWrapper(window, original, this, flags);
        if (sh::RegisterDragDrop(window, wrapper) == com::S_OK) {
          // The list keeps the reference the wrapper was created with, and UnwrapAll releases it.
          // If registering fails, the original is put back before the wrapper, and with it the
          // added reference, is released.
          wrappers_.push_back(wrapper);
        } else {
          sh::RegisterDragDrop(window, original);
          wrapper->Release();
        }
      }
    }
    HookWindow(window, 0, flags, settings, this);
    // A tree view sends its expand notifications to its parent, so the parent is hooked to see
    // them.
    if (flags & kWrapTree) HookWindow(u::GetParent(window), 0, kHookOnly | kWrapTreeParent, nullptr, this);
  }
  bool IsWrapped(u::Hwnd window) const {
    for (const DropWrapper* wrapper : wrappers_)
      if (wrapper->window() == window) return true;
    return false;
  }
  void UnwrapAll() {
    for (DropWrapper* wrapper : wrappers_) {
      const u::Hwnd window = wrapper->window();
      // The original is registered again only if the wrapper is still the current target. The cast
      // matters: the property holds the IDropTarget pointer, which can differ from the wrapper's
      // own address.
      if (u::IsWindow(window) && u::GetProp(window, sh::kDropTargetProperty) == reinterpret_cast<intptr_t>(static_cast<sh::IDropTarget*>(wrapper))) {
        sh::RevokeDragDrop(window);
        sh::RegisterDragDrop(window, wrapper->original());
      }
      wrapper->Release();
    }
    wrappers_.clear();
    // The windows are collected first because UnhookWindow takes the same non-recursive lock and
    // erases from the list being walked.
    std::vector<u::Hwnd> mine;
    {
      std::lock_guard g(g_hooked_mu);
      for (const HookedWindow& h : g_hooked)
        if (h.hook == this) mine.push_back(h.window);
    }
    for (u::Hwnd window : mine) UnhookWindow(window);
  }
  void Unadvise() {
    // Makes a second call harmless: quit, detaching and the destructor can each come here.
    if (!point_) return;
    point_->Unadvise(cookie_);
    point_->Release();
    point_ = nullptr;
    cookie_ = 0;
  }

  // Starts at one, which is the reference NewExplorerHook hands to its caller.
  std::atomic<uint32_t> refs_{1};
  com::IUnknown* site_ = nullptr;
  sh::IWebBrowser2* browser_ = nullptr;
  sh::IConnectionPoint* point_ = nullptr;
  uint32_t cookie_ = 0;
  u::Hwnd browser_window_ = 0;
  bool my_computer_ = false;
  std::vector<DropWrapper*> wrappers_;
  bool ie_hook_ = false, new_shell_ = false, xp_ = false;
  std::string class_name_;
  u::Hwnd notify_ = 0;
};

HRESULT DropWrapper::Drop(sh::IDataObject* data, uint32_t keys, u::POINT point, uint32_t* effect) {
  u::POINT client = point;
  // The check needs client coordinates for its hit test; the original target gets the untouched
  // screen point.
  u::ScreenToClient(window_, &client);
  hook_->CheckDrop(window_, flags_, client, data, effect);
  // An effect of 0 means that the check stopped the drop or that none was allowed. The original
  // target then gets DragLeave, so that it ends the drag it saw enter.
  if (effect && *effect) return original_->Drop(data, keys, point, effect);
  return original_->DragLeave();
}

// Looks for the folder dialog a hooked window opens (owned by it) and hooks it.
w::DWORD FindDialog(void* parameter) {
  const auto window = static_cast<u::Hwnd>(reinterpret_cast<uintptr_t>(parameter));
  // A dialog opened from a child window is owned by that window's top-level window.
  const u::Hwnd owner_window = u::GetAncestorRoot(window);
  // Looks every 100 ms for about 2 seconds, as the dialog opens only after the command has reached
  // the original procedure.
  for (int round = 0; round < 20; ++round) {
    u::Hwnd found = 0;
    for (u::Hwnd top : u::GetTopLevelWindows())
      if (u::GetClassName(top) == u::kDialogClass && u::GetWindow(top, u::GW_OWNER) == owner_window) found = top;
    if (found) {
      ExplorerHook* hook = nullptr;
      u::Hwnd owner = 0;
      {
        // The window may have been unhooked meanwhile; the found dialog is then left alone. The
        // lock is dropped before HookWindow, which takes it itself.
        std::lock_guard g(g_hooked_mu);
        if (HookedWindow* h = FindHooked(window)) hook = h->hook, owner = h->owner;
      }
      if (hook) HookWindow(found, owner, kHookOnly | kWrapFolderDialog, nullptr, hook);
      break;
    }
    w::Sleep(100);
  }
  std::lock_guard g(g_hooked_mu);
  // Cleared as the last step, under the lock, so that the next command can start a new finder.
  if (HookedWindow* h = FindHooked(window)) h->finder_running = false;
  return 0;
}

void StartDialogFinder(u::Hwnd window) {
  std::lock_guard g(g_hooked_mu);
  HookedWindow* h = FindHooked(window);
  // One finder per window at a time. If none is running, a handle still stored belongs to a
  // finished thread and can be closed.
  if (!h || h->finder_running) return;
  if (h->finder) w::CloseHandle(h->finder);
  h->finder_running = true;
  h->finder = w::CreateThread(nullptr, 0, FindDialog, reinterpret_cast<void*>(static_cast<uintptr_t>(window)), 0, nullptr);
  if (!h->finder) h->finder_running = false;
}

u::LResult HookProc(u::Hwnd window, uint32_t message, u::WParam wparam, u::LParam lparam) {
  HookedWindow entry;
  {
    std::lock_guard g(g_hooked_mu);
    HookedWindow* h = FindHooked(window);
    if (!h) return u::DefWindowProc(window, message, wparam, lparam);
    // Works on a copy, without the lock: the handlers below take the lock themselves, and the
    // original procedure may send messages that come back here.
    entry = *h;
  }
  const u::WndProc original = entry.original;
  switch (message) {
    case u::WM_DESTROY:
      // The entry is gone after this, so the last message is forwarded through the copied
      // original.
      UnhookWindow(window);
      return u::CallWindowProc(original, window, message, wparam, lparam);
    case u::WM_SETTINGCHANGE:
      if (wparam == 0 && lparam && std::strcmp(reinterpret_cast<const char*>(lparam), "ShellState") == 0 && entry.settings)
        entry.settings(entry.hook);
      break;
    case u::WM_SETCURSOR:
      if (entry.busy) {
        u::SetCursor(u::LoadCursorA(0, u::IDC_WAIT));
        // A nonzero answer ends the cursor handling, so the window cannot set its own cursor over
        // the wait cursor.
        return 1;
      }
      break;
    case u::WM_NOTIFY: {
      const auto* header = reinterpret_cast<const u::NMHDR*>(lparam);
      if (!(entry.flags & kWrapTreeParent) || !header ||
          (header->code != sh::TVN_ITEMEXPANDINGA && header->code != sh::TVN_ITEMEXPANDINGW))
        break;
      const auto* n = reinterpret_cast<const sh::NMTREEVIEWA*>(lparam);
      if (n->action != sh::TVE_EXPAND) break;
      const u::Hwnd tree = header->hwndFrom;
      const char letter = TreeItemDrive(tree, n->itemNew.hItem);
      if (!letter) break;
      // Quiet unless the person clicked the item's expand button (on its row, off its label).
      u::POINT cursor;
      u::GetCursorPos(&cursor);
      u::ScreenToClient(tree, &cursor);
      sh::TVHITTESTINFO hit;
      hit.pt = cursor;
      u::SendMessage(tree, sh::TVM_HITTEST, 0, reinterpret_cast<u::LParam>(&hit));
      // A click on the expand button hits the same item off its label, so the check may mount and
      // ask. An expansion by keyboard, or with the cursor on the label or elsewhere, is checked
      // quietly.
      const bool quiet = !(hit.hItem == n->itemNew.hItem && !(hit.flags & sh::TVHT_ONITEMLABEL));
      if (BlankMediumCheck(RootOf(letter), quiet, kCheckOpen, nullptr, nullptr, entry.hook->browser_window()) == 0)
        return 1;
      break;
    }
    case u::WM_COMMAND: {
      const uint32_t command = static_cast<uint32_t>(wparam & 0xFFFF);
      if ((entry.flags & kWrapFolderDialog) && command == u::IDOK) {
        const u::Hwnd tree = FindDescendant(window, sh::kTreeClass);
        // The caret item is the folder selected when OK was pressed.
        const char letter =
            tree ? TreeItemDrive(tree, static_cast<sh::HTREEITEM>(u::SendMessage(tree, sh::TVM_GETNEXTITEM, sh::TVGN_CARET, 0)))
                 : 0;
        if (!letter) break;
        SetBusy(entry.hook, true);
        uilib::WaitPumping(window, 100);
        const int answer = BlankMediumCheck(RootOf(letter), false, kCheckPaste, nullptr, nullptr, window);
        SetBusy(entry.hook, false);
        if (answer == 0) {
          // Ending with IDCANCEL makes the shell treat the copy or move as cancelled. With any
          // other answer the OK goes on to the original procedure, which carries it out; the check
          // got no data object, so it has pasted nothing itself.
          u::EndDialog(window, u::IDCANCEL);
          return 0;
        }
      } else if (command == kCopyToFolder || command == kMoveToFolder) {
        // The dialog opens only when the original procedure gets this command below, and that call
        // may not return until the dialog closes. The search therefore runs on a thread of its
        // own.
        StartDialogFinder(window);
      }
      break;
    }
    default:
      if (message == kShellFolderDialogMessage) StartDialogFinder(window);
      break;
  }
  return u::CallWindowProc(original, window, message, wparam, lparam);
}

}  // namespace

// The caller owns the one reference. The cast picks the same IUnknown that QueryInterface returns;
// without it the conversion would be ambiguous.
com::IUnknown* NewExplorerHook() { return static_cast<sh::IObjectWithSite*>(new ExplorerHook); }

}  // namespace vynwshx
