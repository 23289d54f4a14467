// PREFERENCES (a dialog over the product INI file and the notification switches) and
// PROPERTIES (a drive's capacity, usage and compression, refreshed every 3 seconds).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/profile.h"
#include "api/vynwapi.h"
#include "host/status_bits.h"
#include "platform/win32/drive_files.h"
#include "platform/win32/system.h"
#include "programs/cmd/internal.h"
#include "programs/uilib/controls.h"
#include "programs/uilib/registry_tree.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace cmd {

namespace s1b = host::status1;
namespace s2b = host::status2;
namespace s3b = host::status3;
namespace w = platform::win32;

namespace {

// Shows and edits settings in two modeless dialogs, opened by the commands at the end. The
// preferences dialog loads INI values and notification switches into members when it opens, and on
// OK writes back only what differs from them, also sending the matching start or stop command. The
// properties dialog polls its drive on a timer and repaints only figures that changed since its
// last reading. Both are tracked per thread, so that a repeated command raises the open window
// instead of making a second one.
long IniNumber(const char* key, long default_value) {
  char value[32] = {};
  // A missing key and an empty value both give the default. Text that is not a number gives 0 from
  // strtol, not the default.
  if (!api::ProfileReadString(api::VynGetIniFileName(), "Preferences", key, value, sizeof value) || !value[0])
    return default_value;
  return std::strtol(value, nullptr, 10);
}

// The notification switches of the background controller: DWORD values under the user's
// Notifications key, a missing value counting as on. The names of those switched off.
std::vector<std::string> SwitchedOffNotifications() {
  std::vector<std::string> off;
  w::HKEY key = nullptr;
  // No key means nothing was ever switched off, so the empty list reads as everything on.
  if (w::RegOpenKeyExA(w::HKEY_CURRENT_USER, uilib::kNotificationsKey, 0, w::KEY_READ, &key) != w::ERROR_SUCCESS)
    return off;
  for (w::DWORD i = 0;; ++i) {
    char name[256];
    // RegEnumValueA overwrites both sizes with the actual lengths, so they are set anew for each
    // value.
    w::DWORD name_size = sizeof name, type = 0, data_size = 4;
    uint32_t value = 1;
    if (w::RegEnumValueA(key, i, name, &name_size, nullptr, &type, reinterpret_cast<uint8_t*>(&value), &data_size) !=
        w::ERROR_SUCCESS)
      break;
    if (type == w::REG_DWORD && value == 0) off.emplace_back(name);
  }
  w::RegCloseKey(key);
  return off;
}

// The edit control's own window procedure, to which DigitsOnlyEditProc passes what it lets
// through.
u::WndProc g_edit_proc = nullptr;

// The cache size takes digits only, at most 4.
u::LResult DigitsOnlyEditProc(u::Hwnd h, uint32_t m, u::WParam wp, u::LParam lp) {
  if (m == u::WM_CHAR) {
    char c = static_cast<char>(wp);
    // A digit is accepted while the text has at most 3 characters, so the fourth gets in and the
    // fifth is dropped. Backspace passes at any length.
    if (c == '\b' || (c >= '0' && c <= '9' && u::GetWindowText(h).size() <= 3))
      return u::CallWindowProc(g_edit_proc, h, m, wp, lp);
    return 0;
  }
  // Pasting would get round the check on single characters, so it is swallowed. Cutting becomes
  // copying and leaves the number in place.
  if (m == u::WM_PASTE) return 0;
  if (m == u::WM_CUT) m = u::WM_COPY;
  return u::CallWindowProc(g_edit_proc, h, m, wp, lp);
}

class PreferencesDialog : public CommandDialog {
 public:
  // The object registers itself on construction and clears the pointer on destruction, which is
  // how PreferencesCommand finds an open dialog.
  PreferencesDialog() : CommandDialog(3035) { instance() = this; }
  ~PreferencesDialog() override { instance() = nullptr; }
  static PreferencesDialog*& instance() {
    static thread_local PreferencesDialog* one = nullptr;
    return one;
  }

  intptr_t HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) override {
    switch (message) {
      case u::WM_INITDIALOG:
        Init();
        return 1;
      case u::WM_CLOSE:
        Close();
        return 1;
      case u::WM_HELP:
        uilib::ShowHelpTopic(window_, 0);
        return 1;
      case u::WM_COMMAND: {
        int id = static_cast<int>(wparam & 0xFFFF);
        if (id == 2028) ApplyCacheRule();
        // Raises a number under 5 to 5, for example 3, on whatever notification the edit sends.
        // Writing the number can itself send a notification with the same id, and fixing_ stops
        // that from entering here again.
        if (id == 2030 && uilib::GetNumber(window_, 2030) < 5 && !fixing_) {
          fixing_ = true;
          uilib::SetNumber(window_, 2030, 5);
          fixing_ = false;
        }
        if (id == u::IDOK) {
          // Apply reads the controls, so it must run while the window still exists.
          Apply();
          Close();
        } else if (id == u::IDCANCEL) {
          Close();
        }
        return 1;
      }
      default:
        return CommandDialog::HandleMessage(message, wparam, lparam);
    }
  }

 private:
  // The size controls follow the check box, so this runs after the box is first set and again on
  // its notifications.
  void ApplyCacheRule() {
    bool on = u::IsDlgButtonChecked(window_, 2028) == u::BST_CHECKED;
    for (int id : {2032, 2030, 2031}) uilib::EnableControl(window_, id, on);
  }

  // Hides a group of controls, moves what lies below them up and shrinks the dialog.
  void HideGroup(std::initializer_list<int> ids) {
    // Starting values that the first control found replaces. If none is found, bottom stays below
    // top and nothing moves.
    int top = 1 << 30, bottom = 0;
    for (int id : ids) {
      int x, y, cx, cy;
      if (!uilib::GetChildRect(window_, id, &x, &y, &cx, &cy)) continue;
      top = std::min(top, y);
      bottom = std::max(bottom, y + cy);
      uilib::ShowControl(window_, id, false);
    }
    if (bottom <= top) return;
    int next = 1 << 30;
    std::vector<u::Hwnd> below;
    for (u::Hwnd c : u::GetChildren(window_)) {
      int x, y, cx, cy;
      // The dialog itself is not shown yet: a control's own visible style tells.
      bool shown = u::GetWindowLongPtr(c, u::GWL_STYLE) & u::WS_VISIBLE;
      // Only visible controls that start at or below the group's lower edge move. Controls hidden
      // by an earlier call are left out and cannot affect the distance.
      if (!shown || !uilib::GetChildRect(c, &x, &y, &cx, &cy) || y < bottom) continue;
      next = std::min(next, y);
      below.push_back(c);
    }
    // The gap after the group goes too: a group from 100 to 140 with the next control at 150 moves
    // things up by 50. With nothing below, only the group's own 40 are removed.
    int height = next == (1 << 30) ? bottom - top : next - top;
    for (u::Hwnd c : below) {
      int x, y, cx, cy;
      uilib::GetChildRect(c, &x, &y, &cx, &cy);
      u::MoveWindow(c, x, y - height, cx, cy, true);
    }
    uilib::ResizeBy(window_, 0, -height);
  }

  void Init() {
    u::Hwnd size_edit = u::GetDlgItem(window_, 2030);
    u::WndProc original = reinterpret_cast<u::WndProc>(u::GetWindowLongPtr(size_edit, u::GWL_WNDPROC));
    // Stored once and kept for later dialogs, since the procedure must still be known while any
    // edit control is subclassed.
    if (!g_edit_proc) g_edit_proc = original;
    u::SetWindowLongPtr(size_edit, u::GWL_WNDPROC, reinterpret_cast<intptr_t>(DigitsOnlyEditProc));
    all_on_ = SwitchedOffNotifications().empty();
    u::CheckDlgButton(window_, 2080, all_on_ ? u::BST_CHECKED : u::BST_UNCHECKED);
    // With everything on there is nothing to ask for, so the box is checked and greyed. It can
    // only switch notifications on, not off.
    uilib::EnableControl(window_, 2080, !all_on_);
    pause_ = IniNumber("PauseForBackup", 1) != 0;
    taskbar_ = IniNumber("ShowTaskbarIcon", 1) != 0;
    cache_ = IniNumber("DiskCacheEnabled", 0) != 0;
    cache_size_ = IniNumber("DiskCacheSize", 5);
    u::CheckDlgButton(window_, 2070, pause_);
    u::CheckDlgButton(window_, 2081, taskbar_);
    u::CheckDlgButton(window_, 2028, cache_);
    uilib::SetNumber(window_, 2030, cache_size_);
    ApplyCacheRule();
    char windows[260] = {};
    w::GetWindowsDirectoryA(windows, sizeof windows);
    std::string explorer = std::string(windows) + "\\EXPLORER.EXE";
    // 0xFFFFFFFF is the failure result of GetFileAttributesA, so the taskbar group disappears
    // where EXPLORER.EXE is not found. Hidden boxes keep their loaded state, and Apply therefore
    // sees no change in them.
    if (w::GetFileAttributesA(explorer.c_str()) == 0xFFFFFFFF) HideGroup({2085, 2086, 2081});
    if (!(uilib::AnyDriveCaps() & host::caps::DISKCACHING)) HideGroup({2029, 2033, 2028, 2032, 2030, 2031});
    // Centred only now, because hiding groups changes the dialog's height.
    CentreOnDesktop();
    Show();
    BringToFront();
  }

  void Apply() {
    const char* ini = api::VynGetIniFileName();
    // The names are read again at this moment rather than kept from Init, so switches turned off
    // while the dialog was open are turned on as well.
    if (u::IsDlgButtonChecked(window_, 2080) && !all_on_)
      for (const std::string& name : SwitchedOffNotifications())
        uilib::RegistryWriteDword(uilib::kNotificationsKey, name.c_str(), 1, w::HKEY_CURRENT_USER);
    bool pause = u::IsDlgButtonChecked(window_, 2070) == u::BST_CHECKED;
    // The command is sent only on a change; pressing OK with the box untouched neither writes the
    // INI nor disturbs the running monitor.
    if (pause != pause_) {
      uilib::WriteIniNumber("Preferences", "PauseForBackup", pause, ini);
      api::VynCommand(pause ? "STARTCONTENTIONMONITOR" : "KILLCONTENTIONMONITOR");
    }
    bool taskbar = u::IsDlgButtonChecked(window_, 2081) == u::BST_CHECKED;
    if (taskbar != taskbar_) {
      uilib::WriteIniNumber("Preferences", "ShowTaskbarIcon", taskbar, ini);
      api::VynCommand(taskbar ? "STARTTASKBARICON" : "KILLTASKBARICON");
    }
    bool cache = u::IsDlgButtonChecked(window_, 2028) == u::BST_CHECKED;
    long size = uilib::GetNumber(window_, 2030);
    // A different size counts only while the cache is on: with it off, going from 5 to 8 writes
    // nothing. Switching the cache either way writes both keys.
    if (cache != cache_ || (cache && size != cache_size_)) {
      uilib::WriteIniNumber("Preferences", "DiskCacheEnabled", cache, ini);
      uilib::WriteIniNumber("Preferences", "DiskCacheSize", size, ini);
      uilib::ShowMessageDialog(window_, 3015, 5044, 0);
    }
  }

  // The state as loaded by Init, against which Apply compares the controls; fixing_ is only the
  // re-entry guard for the size field.
  bool all_on_ = true, pause_ = true, taskbar_ = true, cache_ = false, fixing_ = false;
  long cache_size_ = 5;
};

// ---- properties

class PropertiesDialog : public CommandDialog {
 public:
  // Joining the list here and leaving it in the destructor lets PropertiesCommand keep to one
  // window per drive.
  explicit PropertiesDialog(char d) : CommandDialog(3037), drive(d) { List().push_back(this); }
  ~PropertiesDialog() override { std::erase(List(), this); }
  static std::vector<PropertiesDialog*>& List() {
    static thread_local std::vector<PropertiesDialog*> list;
    return list;
  }

  intptr_t HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) override {
    switch (message) {
      case u::WM_INITDIALOG: {
        uilib::SetDriveCaption(window_, drive);
        char name[33] = {};
        if (api::VynGetDriveName(drive, name, 32)) u::SetDlgItemTextA(window_, 2078, name);
        u::SetTimer(window_, 0, 3000, nullptr);
        BringToFront();
        return 1;
      }
      case u::WM_TIMER:
        Refresh();
        return 1;
      case u::WM_DESTROY:
        u::KillTimer(window_, 0);
        return 0;
      case u::WM_CLOSE:
        Close();
        return 1;
      case u::WM_HELP:
        uilib::ShowHelpTopic(window_, 0);
        return 1;
      case u::WM_COMMAND:
        if ((wparam & 0xFFFF) == u::IDOK || (wparam & 0xFFFF) == u::IDCANCEL) Close();
        return 1;
      default:
        return CommandDialog::HandleMessage(message, wparam, lparam);
    }
  }

  void Refresh();
  char drive;

 private:
  // Values no reading can have, so the first Refresh fills every field. The -1 must differ from
  // -2, which Refresh uses for an unknown amount.
  uint32_t kind_ = 0xFFFFFFFF;
  int64_t ratio_ = -1, used_ = -1, free_ = -1, total_ = -1;
  std::string volume_name_;
  // Needed for the name: an unnamed volume equals the initial empty string and would otherwise not
  // be written the first time.
  bool first_ = true;
};

// Any early return leaves the shown figures as they are, and the next timer tick tries again.
void PropertiesDialog::Refresh() {
  uint64_t s1 = 0;
  uint32_t s2 = 0, s3 = 0;
  host::control::MediaStats stats;
  if (!api::VynGetDriveStatus2(drive, &s1, &s2, &s3, nullptr) || !api::VynGetMediaStats(drive, &stats)) return;
  bool busy = s3 & (s3b::MOUNTING | s3b::FORMATTING | s3b::UNMOUNTING);
  char root[] = "?:\\";
  root[0] = drive;
  uint64_t fs_free = 0, fs_total = 0, fs_total_free = 0;
  w::DWORD fs_flags = 0;
  char volume[65] = {};
  // The file system is asked only when no mount, format or unmount is running. During one, a
  // recognized medium is described from the drive's own statistics alone.
  if (!busy) {
    if (!w::GetDiskFreeSpaceExA(root, &fs_free, &fs_total, &fs_total_free)) return;
    if (!w::GetVolumeInformationA(root, volume, 64, nullptr, nullptr, &fs_flags, nullptr, 0)) return;
  } else if (!(s2 & s2b::RECOGNIZED)) {
    return;  // no figures while a foreign medium is busy
  }
  // These are text ids as well as kinds, with hardware compression taking precedence over
  // software. 5037 is the kind shown without a ratio.
  uint32_t kind = (s1 & s1b::HARDCOMP) ? 5030 : (s2 & s2b::SOFTCOMP) ? 5061 : 5037;
  if ((s2 & s2b::RECOGNIZED) || busy) api::VynGetMediaInfo(drive, volume, 64, nullptr, 0, nullptr);
  uint64_t total = 0, free = 0, physically_used = 0;
  if (s2 & s2b::RECOGNIZED) {
    total = stats.capacity;
    free = stats.remaining;
    physically_used = stats.used;
  } else {
    total = fs_total;
    // Capped at the total so that the unsigned subtraction below cannot wrap round.
    free = std::min(fs_total_free, total);
    physically_used = total - free;
    constexpr w::DWORD kFileCompression = 0x10, kVolumeIsCompressed = 0x8000;
    // Here physical use equals total minus free, so the ratio stays at 100 or less and the text
    // appears without a figure.
    if (fs_flags & (kFileCompression | kVolumeIsCompressed)) kind = 5061;
  }
  // The ratio in hundredths: 3000 bytes held in 1999 give (300000 + 999) / 2000 = 150, shown as
  // 1.50:1. The added 1 avoids dividing by zero on an empty medium, and the cap is 100.00:1.
  int64_t ratio = static_cast<int64_t>(std::min<uint64_t>(((total - free) * 100 + physically_used / 2) / (physically_used + 1), 10000));
  if (first_ || volume_name_ != volume) {
    volume_name_ = volume;
    u::SetDlgItemTextA(window_, 2076, volume_name_);
  }
  if (kind != kind_ || (kind != 5037 && ratio != ratio_)) {
    kind_ = kind;
    ratio_ = ratio;
    std::string kind_text = uilib::LoadText(kind);
    if (kind == 5037 || ratio < 101) {
      u::SetDlgItemTextA(window_, 2074, kind_text);
    } else {
      static thread_local std::string separator;
      // Read from WIN.INI once per thread and then kept, with a point as the fallback.
      if (separator.empty()) {
        char value[8] = {};
        std::string win_ini = w::GetSystemFolders().windows + "/WIN.INI";
        separator = api::ProfileReadString(win_ini, "intl", "sDecimal", value, sizeof value) && value[0] ? value : ".";
      }
      char text[96];
      std::snprintf(text, sizeof text, "%lld%s%02lld:1 (%.39s)", static_cast<long long>(ratio / 100), separator.c_str(),
                    static_cast<long long>(ratio % 100), kind_text.c_str());
      u::SetDlgItemTextA(window_, 2074, text);
    }
  }
  int64_t total_kb = static_cast<int64_t>(total / 1024), free_kb = static_cast<int64_t>(free / 1024),
          used_kb = static_cast<int64_t>((total - free) / 1024);
  // Used space is computed before this and stays a real figure even when total and free are marked
  // unknown.
  if (total != 0 && (s2 & s2b::RECOGNIZED) && !(s2 & s2b::KNOWNCAPACITY) && !(s1 & s1b::CAPACITYESTIMATES))
    total_kb = free_kb = -2;  // unknown
  auto show = [&](int control, int64_t value) {
    if (value == -2)
      uilib::SetTextById(window_, control, 5072);
    else
      uilib::SetNumberWithUnit(window_, control, static_cast<uint64_t>(value));
  };
  bool changed = false;
  if (used_kb != used_) show(2079, used_ = used_kb), changed = true;
  if (free_kb != free_) show(2075, free_ = free_kb), changed = true;
  if (total_kb != total_) show(2073, total_ = total_kb), changed = true;
  if (changed) {
    uint32_t values[2] = {static_cast<uint32_t>(used_kb), static_cast<uint32_t>(free_kb)};
    // Without a known free amount no proportion can be drawn, so the bar gets zeros.
    if (free_kb == -2) values[0] = values[1] = 0;
    u::SendDlgItemMessageA(window_, 2077, uilib::CTL_SETVALUES, 0, reinterpret_cast<u::LParam>(values));
  }
  first_ = false;
}

}  // namespace

void PreferencesCommand(int, char**) {
  if (PreferencesDialog* d = PreferencesDialog::instance()) {
    d->BringToFront();
    return;
  }
  auto* d = new PreferencesDialog();
  if (!d->Create()) d->Close();
}

void PropertiesCommand(int argc, char** argv) {
  uint32_t caps = 0;
  char drive = CommandDriveWithCaps(argc, argv, "not a tape drive", &caps);
  if (!drive) return;
  // The letter comes back in upper case, so "x:" and "X:" find the same window.
  for (PropertiesDialog* d : PropertiesDialog::List()) {
    if (d->drive == drive) {
      d->BringToFront();
      return;
    }
  }
  auto* d = new PropertiesDialog(drive);
  if (!d->Create()) {
    d->Close();
    return;
  }
  // Filled before it is shown; otherwise the fields would stay empty until the first timer tick, 3
  // seconds later.
  d->Refresh();
  d->CentreOnDesktop();
  d->Show();
}

}  // namespace cmd
