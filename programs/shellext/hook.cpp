// The Explorer hook and the blank-medium check: before the shell opens, drops on or pastes to a
// drive of the system, the check makes that drive the mounted one and, when its disc is still
// blank, asks whether to format it and starts the command processor's FORMAT. The hook also
// keeps a notify window through which the background controller asks Explorer to refresh.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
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
  api::VynFreeOpHandle(handle);
  return done;
}

void Remount(char letter) {
  int budget = 1 << 20;
  RunPolled(letter, c::OP_MOUNT, &budget);
}

bool IsBlank(const Status& s, char letter) {
  return (s.s1 & s1::BLANK) &&
         ((s.s1 & s1::OPTICAL_DVD) || ((s.s1 & s1::OPTICAL_CD) && !uilib::CdBurningDriveIs(letter)));
}

}  // namespace

int BlankMediumCheck(const std::string& root, bool quiet, int kind, sh::IDataObject*, uint32_t* effect, u::Hwnd owner) {
  if (root.size() < 3 || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':' || root[2] != '\\') return 1;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  uint32_t caps = 0;
  if (!api::VynGetDriveCaps(letter, &caps) || (caps & host::caps::TAPE)) return 1;
  char fs_name[32] = {};
  const char drive_root[4] = {letter, ':', '\\', 0};
  const bool volume_readable =
      w::GetVolumeInformationA(drive_root, nullptr, 0, nullptr, nullptr, nullptr, fs_name, sizeof fs_name) != 0;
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
  const bool blocked = kind == kCheckOpen ? (volume_readable && ((s.s2 & s2::ATTACHED) || refused))
                                          : (unwritable || refused || (s.s2 & s2::ATTACHED));
  if (uilib::CdBurningDriveIs(letter) || !uilib::DriveIsUsable(letter) || blocked || !(s.s1 & s1::MEDIAPRESENT)) return 1;
  for (char drive : SystemDrives())
    if (!uilib::DriveAvailable(drive, !quiet)) {
      if (effect) *effect = 0;
      return 0;
    }

  char unmounted = 0;
  if (!IsBlank(s, letter)) {
    if (quiet) return 0;
    int budget = 50;
    bool in_time = true;
    for (char drive : SystemDrives()) {
      Status other;
      if (drive != letter && ReadStatus(drive, &other) && (other.s2 & s2::ATTACHED)) {
        unmounted = drive;
        in_time &= RunPolled(drive, c::OP_UNMOUNT, &budget);
      }
    }
    if (in_time) in_time = RunPolled(letter, c::OP_MOUNT, &budget);
    if (!in_time) return kind == kCheckOpen ? 0 : 1;
    ReadStatus(letter, &s);
    if (!IsBlank(s, letter)) {
      if (!(s.s2 & s2::ATTACHED) && unmounted) Remount(unmounted);
      // A paste onto the now mounted volume is the shell's to finish.
      return 1;
    }
  }

  if (unwritable) return 1;
  if (quiet) return 0;
  int answer = 0;
  if (++g_prompts == 1) {
    const std::string text = uilib::FormatInsert(uilib::LoadText(kind == kCheckOpen ? 5106 : 5107), uilib::ProductName());
    if (u::MessageBoxA(owner, text, uilib::ProductFullName(), u::MB_YESNO | u::MB_ICONQUESTION) == u::IDYES) {
      char command[16];
      std::snprintf(command, sizeof command, "FORMAT %c:", letter);
      api::VynCommand(command);
    } else {
      if (unmounted) Remount(unmounted);
      answer = 1;
    }
  }
  --g_prompts;
  if (answer == 1 && uilib::CdBurningDriveIs(letter)) return 1;
  if (effect) *effect = 0;
  return 0;
}

namespace {

constexpr const char* kNotifyClassPrefix = "OUMExplorerNotifyWnd";

u::LResult NotifyWindowProc(u::Hwnd window, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == vynwctrl::WM_NOTIFYWND_REFRESH) {
    // Explorer's browser refreshes on its own here: there is no browser object to ask.
    return 0;
  }
  return u::DefWindowProc(window, message, wparam, lparam);
}

class ExplorerHook final : public sh::IObjectWithSite, public IExplorerNavigation {
 public:
  ExplorerHook() {
    LockModule();
    std::string ie_hook;
    ie_hook_ = uilib::ReadOemAllOption("IEHook", &ie_hook) && std::strtol(ie_hook.c_str(), nullptr, 10) != 0;
    w::OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    w::GetVersionExA(&v);
    xp_ = v.dwPlatformId == w::VER_PLATFORM_WIN32_NT && v.dwMajorVersion > 4 && v.dwMinorVersion != 0;
    if (xp_) {
      class_name_ = kNotifyClassPrefix + com::GuidToString(com::NewGuid());
      u::RegisterClass(class_name_, NotifyWindowProc);
      notify_ = u::CreateWindowExA(0, class_name_, "", 0, 0, 0, 0, 0, u::HWND_MESSAGE, 0, 0, this);
      if (u::Hwnd controller = u::FindWindowA(vynwctrl::kControlClass, nullptr))
        u::SendMessage(controller, vynwctrl::WM_CTRL_ADDNOTIFYWND, 0, static_cast<u::LParam>(notify_));
    }
  }
  ~ExplorerHook() {
    if (notify_) {
      if (u::Hwnd controller = u::FindWindowA(vynwctrl::kControlClass, nullptr))
        u::SendMessage(controller, vynwctrl::WM_CTRL_REMOVENOTIFYWND, 0, static_cast<u::LParam>(notify_));
      u::DestroyWindow(notify_);
      u::UnregisterClass(class_name_);
    }
    if (site_) site_->Release();
    UnlockModule();
  }
  HRESULT QueryInterface(const com::IID& iid, void** object) override {
    if (iid == com::IID_IUnknown || iid == sh::IID_IObjectWithSite) *object = static_cast<sh::IObjectWithSite*>(this);
    else if (iid == IID_IExplorerNavigation) *object = static_cast<IExplorerNavigation*>(this);
    else {
      *object = nullptr;
      return com::E_NOINTERFACE;
    }
    AddRef();
    return com::S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT SetSite(com::IUnknown* site) override {
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
    return com::S_OK;
  }
  HRESULT GetSite(const com::IID& iid, void** site) override {
    if (!site) return com::E_POINTER;
    *site = nullptr;
    if (!site_) return com::E_FAIL;
    return site_->QueryInterface(iid, site);
  }
  bool BeforeNavigate(const std::string& url, u::Hwnd browser) override {
    if (!ie_hook_ || url.size() != 3) return true;
    return BlankMediumCheck(url, false, kCheckOpen, nullptr, nullptr, browser) != 0;
  }

 private:
  std::atomic<uint32_t> refs_{1};
  com::IUnknown* site_ = nullptr;
  bool ie_hook_ = false, xp_ = false;
  std::string class_name_;
  u::Hwnd notify_ = 0;
};

}  // namespace

com::IUnknown* NewExplorerHook() { return static_cast<sh::IObjectWithSite*>(new ExplorerHook); }

}  // namespace vynwshx
