// The taskbar's notification area: icons that programs add with Shell_NotifyIconA, their tips
// and balloon texts, drawn at the bottom of the screen; a click on an icon reaches its window
// as the icon's callback message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/user/user.h"

namespace platform::shell {

inline constexpr uint32_t NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2;
inline constexpr uint32_t NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4, NIF_INFO = 0x10;
inline constexpr uint32_t NIIF_NONE = 0, NIIF_INFO = 1, NIIF_WARNING = 2, NIIF_ERROR = 3;

struct NOTIFYICONDATAA {
  uint32_t cbSize = sizeof(NOTIFYICONDATAA);
  user::Hwnd hWnd = 0;
  uint32_t uID = 0;
  uint32_t uFlags = 0;
  uint32_t uCallbackMessage = 0;
  user::HIcon hIcon = 0;
  char szTip[128] = {};
  char szInfo[256] = {};
  uint32_t uTimeout = 0;
  char szInfoTitle[64] = {};
  uint32_t dwInfoFlags = 0;
};

// Adds, changes or removes an icon (window and id name it). False for an unknown icon, a second
// add, or no window.
bool Shell_NotifyIconA(uint32_t message, const NOTIFYICONDATAA* data);

struct TrayIcon {
  user::Hwnd window = 0;
  uint32_t id = 0;
  uint32_t callback = 0;
  user::HIcon icon = 0;
  std::string tip, balloon, balloon_title;
};
std::vector<TrayIcon> TrayIcons();
// A person clicks an icon: its window gets the callback message with the button's down and up
// messages in lparam. False when there is no such icon.
bool ClickTrayIcon(user::Hwnd window, uint32_t id, bool right = false, bool twice = false);
// The icon's place on the screen.
bool TrayIconRect(user::Hwnd window, uint32_t id, user::RECT* rect);

}  // namespace platform::shell
