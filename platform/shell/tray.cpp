// The notification area, drawn into the screen's taskbar by the display.
#include "platform/shell/tray.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/core/clock.h"
#include "platform/display/display.h"
#include "platform/gdi/gdi.h"

namespace platform::shell {

namespace g = platform::gdi;
namespace u = platform::user;

namespace {

// Guards the icon list and g_last_press. It is not recursive, and TrayIcons and TrayIconRect lock
// it themselves, so neither may be called with it held.
std::mutex g_mu;
// The list is made on first use and not destroyed, so it stays usable while other static objects
// are torn down at exit.
std::vector<TrayIcon>& Icons() {
  static auto* icons = new std::vector<TrayIcon>;
  return *icons;
}
// A slot is a square that leaves a 2 pixel margin around a 16 pixel icon.
constexpr int kSlot = 20;

// The screen's bottom strip below the work area.
g::RECT Taskbar() {
  g::SIZE screen = u::GetScreenSize();
  return {0, u::GetWorkArea().bottom, screen.cx, screen.cy};
}

void DrawTaskbar(const std::shared_ptr<g::Surface>& screen) {
  std::vector<TrayIcon> icons;
  {
    // Draws from a copy, since TrayIconRect below takes the same mutex and would deadlock if it
    // were still held.
    std::lock_guard l(g_mu);
    icons = Icons();
  }
  g::RECT bar = Taskbar();
  g::HDC dc = g::CreateSurfaceDC(screen, {0, 0}, {0, 0, screen->width(), screen->height()});
  g::FillRect(dc, &bar, g::GetSysColorBrush(g::COLOR_BTNFACE));
  g::RECT top{bar.left, bar.top, bar.right, bar.top + 1};
  g::FillRect(dc, &top, g::GetSysColorBrush(g::COLOR_BTNHIGHLIGHT));
  for (size_t i = 0; i < icons.size(); ++i) {
    g::RECT r;
    TrayIconRect(icons[i].window, icons[i].id, &r);
    if (icons[i].icon) g::DrawIconEx(dc, r.left + 2, r.top + 2, icons[i].icon, 16, 16);
    if (icons[i].balloon.empty()) continue;
    // The balloon: a pale box above the icon with its title and text.
    std::string text = icons[i].balloon_title.empty() ? icons[i].balloon : icons[i].balloon_title + "\n" + icons[i].balloon;
    // The box is 260 wide and 64 high, and its left edge stops at the screen's: an icon ending at
    // 1020 gives 760 to 1020, one ending at 200 gives 0 to 200.
    g::RECT box{std::max(0, static_cast<int>(r.right) - 260), bar.top - 70, r.right, bar.top - 6};
    g::HBRUSH back = g::CreateSolidBrush(g::GetSysColor(g::COLOR_INFOBK));
    g::FillRect(dc, &box, back);
    g::DeleteObject(back);
    g::FrameRect(dc, &box, g::GetStockObject(g::BLACK_BRUSH));
    g::SelectObject(dc, g::DialogFont());
    g::SetBkMode(dc, g::TRANSPARENT);
    g::SetTextColor(dc, g::GetSysColor(g::COLOR_INFOTEXT));
    g::RECT inner{box.left + 6, box.top + 4, box.right - 6, box.bottom - 4};
    g::DrawTextA(dc, text.c_str(), -1, &inner, g::DT_WORDBREAK | g::DT_NOPREFIX);
  }
  g::DeleteDC(dc);
}

// The last left press on an icon, for double clicks (window 0: none).
struct LastPress {
  u::Hwnd window = 0;
  uint32_t id = 0;
  platform::Millis at = 0;
};
LastPress g_last_press;
constexpr platform::Millis kDoubleClickMs = 500;

// A person's press or release on the taskbar: on an icon it reaches the icon's window as the
// callback message (a second left press soon after the first as a double click); the rest of
// the taskbar takes the click and does nothing.
bool TaskbarClick(g::POINT p, bool down, bool right) {
  if (!Taskbar().contains(p)) return false;
  u::Hwnd window = 0;
  uint32_t id = 0, callback = 0;
  for (const TrayIcon& icon : TrayIcons()) {
    g::RECT r;
    if (TrayIconRect(icon.window, icon.id, &r) && r.contains(p)) {
      window = icon.window, id = icon.id, callback = icon.callback;
      break;
    }
  }
  // Bare taskbar, or an icon added without NIF_MESSAGE: the click is used up but there is no
  // message to post.
  if (!window || !callback) return true;
  uint32_t message = right ? (down ? u::WM_RBUTTONDOWN : u::WM_RBUTTONUP) : (down ? u::WM_LBUTTONDOWN : u::WM_LBUTTONUP);
  // Only left presses are timed; releases and right clicks leave the remembered press as it is.
  if (down && !right) {
    const platform::Millis now = platform::CurrentClock().Now();
    std::lock_guard l(g_mu);
    if (g_last_press.window == window && g_last_press.id == id && now - g_last_press.at <= kDoubleClickMs) {
      message = u::WM_LBUTTONDBLCLK;
      // Forgetting the press keeps a third one from pairing with the second: left presses at 0,
      // 100 and 200 ms give down, double click, down.
      g_last_press = {};
    } else {
      g_last_press = {window, id, now};
    }
  }
  u::PostMessage(window, callback, id, message);
  return true;
}

// Runs from Shell_NotifyIconA, so the taskbar is drawn and takes clicks only after a first call
// with a live window. call_once keeps later calls from adding both hooks again.
void EnsureOverlay() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::display::AddOverlay(DrawTaskbar);
    u::AddScreenClickHandler(TaskbarClick);
  });
}

// Fields whose flag is missing keep their value, which is what lets NIM_MODIFY change one thing.
// The caller holds g_mu. strnlen stops at the array's end when a text fills it without a NUL; an
// empty szInfo takes the balloon away.
void Copy(TrayIcon* icon, const NOTIFYICONDATAA* d) {
  if (d->uFlags & NIF_MESSAGE) icon->callback = d->uCallbackMessage;
  if (d->uFlags & NIF_ICON) icon->icon = d->hIcon;
  if (d->uFlags & NIF_TIP) icon->tip.assign(d->szTip, strnlen(d->szTip, sizeof d->szTip));
  if (d->uFlags & NIF_INFO) {
    icon->balloon.assign(d->szInfo, strnlen(d->szInfo, sizeof d->szInfo));
    icon->balloon_title.assign(d->szInfoTitle, strnlen(d->szInfoTitle, sizeof d->szInfoTitle));
  }
}

}  // namespace

bool Shell_NotifyIconA(uint32_t message, const NOTIFYICONDATAA* d) {
  if (!d || !u::IsWindow(d->hWnd)) return false;
  EnsureOverlay();
  {
    std::lock_guard l(g_mu);
    auto& icons = Icons();
    auto it = std::find_if(icons.begin(), icons.end(),
                           [&](const TrayIcon& t) { return t.window == d->hWnd && t.id == d->uID; });
    switch (message) {
      case NIM_ADD:
        if (it != icons.end()) return false;
        // New icons go to the end of the list, which is the rightmost slot; callback and picture
        // stay 0 unless Copy finds their flags set.
        icons.push_back({d->hWnd, d->uID, 0, 0, {}, {}, {}});
        Copy(&icons.back(), d);
        break;
      case NIM_MODIFY:
        if (it == icons.end()) return false;
        Copy(&*it, d);
        break;
      case NIM_DELETE:
        if (it == icons.end()) return false;
        icons.erase(it);
        break;
      default:
        return false;
    }
  }
  // Done after the lock is released, because drawing the taskbar takes g_mu again.
  u::InvalidateRect(d->hWnd, nullptr, false);  // the screen shows the change
  return true;
}

std::vector<TrayIcon> TrayIcons() {
  std::lock_guard l(g_mu);
  return Icons();
}

bool TrayIconRect(u::Hwnd window, uint32_t id, u::RECT* rect) {
  std::lock_guard l(g_mu);
  auto& icons = Icons();
  for (size_t i = 0; i < icons.size(); ++i) {
    if (icons[i].window != window || icons[i].id != id) continue;
    g::RECT bar = Taskbar();
    // Slots are counted from the right edge: on a screen 1024 wide, three icons end at 980, 1000
    // and 1020. Removing one therefore moves those to its left.
    int right = bar.right - 4 - static_cast<int>(icons.size() - 1 - i) * kSlot;
    *rect = {right - kSlot, bar.top + 4, right, bar.top + 4 + kSlot};
    return true;
  }
  return false;
}

// Posts straight to the icon's window without a mouse position or g_last_press, so double-click
// timing plays no part and the caller asks for one with `twice`.
bool ClickTrayIcon(u::Hwnd window, uint32_t id, bool right, bool twice) {
  uint32_t callback = 0;
  {
    std::lock_guard l(g_mu);
    auto& icons = Icons();
    auto it = std::find_if(icons.begin(), icons.end(), [&](const TrayIcon& t) { return t.window == window && t.id == id; });
    if (it == icons.end()) return false;
    // The callback number is copied out so that the messages are posted without the lock.
    callback = it->callback;
  }
  const u::LParam down = right ? u::WM_RBUTTONDOWN : u::WM_LBUTTONDOWN;
  const u::LParam up = right ? u::WM_RBUTTONUP : u::WM_LBUTTONUP;
  u::PostMessage(window, callback, id, down);
  u::PostMessage(window, callback, id, up);
  if (twice) u::PostMessage(window, callback, id, u::WM_LBUTTONDBLCLK);
  return true;
}

}  // namespace platform::shell
