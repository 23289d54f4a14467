// The drive's property page: the volume's label and the drive's name, the kind of volume (or
// its compression ratio), the switch that hands the drives to the system or takes them back, the
// DRT-DM and reboot-prompt switches, the button that shows every warning again, the OEM logo and
// the help, About and update links.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/profile.h"
#include "api/vynwapi.h"
#include "host/control/records.h"
#include "host/status_bits.h"
#include "platform/shell/about_box.h"
#include "platform/shell/shell.h"
#include "platform/user/dialog.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "programs/res/vynwcres.h"
#include "programs/shellext/menu.h"
#include "programs/shellext/page.h"
#include "programs/uilib/availability.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace vynwshx {

namespace w = platform::win32;
namespace gdi = platform::gdi;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace s3 = host::status3;

namespace {

// Posted by the page to itself on activation, to move the focus once the sheet has finished its
// own handling.
constexpr uint32_t kFocusMessage = u::WM_APP + 2;

// One per open page, made in WM_INITDIALOG, kept in the dialog's user slot and deleted in
// WM_DESTROY. The logo and the link buttons reach it through their parent window, so outside that
// span they find null and must test for it.
struct PageState {
  // Not counted here: the reference AddPages took keeps the object alive until the page is
  // released.
  MenuAndPage* object = nullptr;
  char letter = 0;
  // Owned by the page and freed in WM_DESTROY; null when the component could not be loaded.
  w::HMODULE update = nullptr;
  // Set by WM_HELP so that the button release that follows is swallowed and does not open a link.
  bool help_click = false;
  bool logo_hot = false;   // the mouse is over the OEM logo
  bool logo_sized = false;  // the logo control has the bitmap's size
};

u::LResult LogoProc(u::Hwnd logo, uint32_t message, u::WParam wparam, u::LParam lparam);

PageState* StateOf(u::Hwnd page) { return reinterpret_cast<PageState*>(u::GetWindowLongPtr(page, u::DWL_USER)); }

bool DisplayDrtDm() {
  std::string value;
  // A missing or empty value means no, as does one that begins with 0; "1" or "yes" means yes.
  return uilib::ReadOemAllOption("DisplayDRTDM", &value, "Preferences") && !value.empty() && value[0] != '0';
}

std::string DecimalSeparator() {
  char text[8] = {};
  const std::string win_ini = w::GetSystemFolders().windows + "/WIN.INI";
  // An unreadable or empty setting falls back to a point, so the ratio text has a separator in
  // each case.
  if (!api::ProfileReadString(win_ini, "intl", "sDecimal", text, sizeof text) || !text[0]) return ".";
  return text;
}

void InitDrtDm(u::Hwnd page, char letter) {
  int value = 0;
  // Without the display option or a readable setting, the control is left as the dialog template
  // has it.
  if (!DisplayDrtDm() || !uilib::ReadEnableDrtDm(&value)) return;
  uint64_t status1 = 0;
  if (api::VynGetDriveStatus2(letter, &status1, nullptr, nullptr, nullptr) && (status1 & s1::DRTDM_CAPABLE)) {
    // The value just read is written back, and the box is enabled only if that write succeeds. A
    // user who may not change the setting therefore sees it greyed.
    uilib::EnableControl(page, 2109, uilib::WriteEnableDrtDm(value != 0));
  } else {
    // A drive that cannot do it shows the box greyed and unchecked, whatever the stored value.
    // Apply skips a greyed box, so this display does not overwrite the setting.
    uilib::EnableControl(page, 2109, false);
    value = 0;
  }
  uilib::ShowControl(page, 2109, true);
  u::CheckDlgButton(page, 2109, value ? u::BST_CHECKED : u::BST_UNCHECKED);
}

// If one of the three queries fails, the texts stay as they are and the caller's `writable` keeps
// its value, false in PageProc.
void InitVolume(u::Hwnd page, char letter, bool* writable) {
  uint64_t status1 = 0;
  uint32_t status2 = 0;
  host::control::MediaStats stats{};
  char label[128] = {};
  if (!api::VynGetDriveStatus2(letter, &status1, &status2, nullptr, nullptr) || !api::VynGetMediaStats(letter, &stats) ||
      !api::VynGetMediaInfo(letter, label, sizeof label, nullptr, 0, nullptr))
    return;
  *writable = status1 & s1::WRITABLE_DRIVE;
  u::SetDlgItemTextA(page, 2076, label);
  char name[128] = {};
  api::VynGetDriveName(letter, name, sizeof name);
  u::SetDlgItemTextA(page, 2078, name);
  // Read before the next line replaces it, because the branch below moves this caption to another
  // control.
  const std::string label_caption = u::GetDlgItemText(page, 2087);
  u::SetDlgItemTextA(page, 2087, uilib::LoadText(5105) + ":");
  // Both bits are needed. Such a disc gets a fixed text and skips the compression ratio.
  if ((status1 & s1::HARDWARE_DEFECT_MAPPING) && (status1 & s1::MOUNT_RAINER_DEVICE)) {
    u::SetDlgItemTextA(page, 2023, label_caption);
    u::SetDlgItemTextA(page, 2074, "UDF (EasyWrite)");
    return;
  }
  u::SetDlgItemTextA(page, 2074, VolumeKindText(status1, status2, stats, DecimalSeparator()));
}

void InitEnableBox(u::Hwnd page, char letter, bool writable, const std::string& name) {
  w::OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  w::GetVersionExA(&v);
  // Version 5.1 passes and 5.0 does not, as the minor number must differ from zero.
  const bool xp = v.dwPlatformId == w::VER_PLATFORM_WIN32_NT && v.dwMajorVersion > 4 && v.dwMinorVersion != 0;
  if (xp && writable) {
    uint32_t status3 = 0;
    // A failed query shows the box unchecked, the same as a disabled drive.
    const bool on = api::VynGetDriveStatus2(letter, nullptr, nullptr, &status3, nullptr) && !(status3 & s3::USERDISABLED);
    u::CheckDlgButton(page, 2089, on ? u::BST_CHECKED : u::BST_UNCHECKED);
    u::SetDlgItemTextA(page, 2089, uilib::FormatInsert(uilib::LoadText(5102), name));
    return;
  }
  // The box is checked although it gets hidden, because Apply reads it either way: unchecked, it
  // would switch the drives off.
  u::CheckDlgButton(page, 2089, u::BST_CHECKED);
  for (int id : {2103, 2089, 2104}) uilib::ShowControl(page, id, false);
  uilib::EnableControl(page, 2089, false);
  // The controls below move up into the gap. If 2103 starts at 100 and 2102 at 140, all three move
  // by -40 and keep their distances from each other.
  int x = 0, top_2103 = 0, top_2102 = 0, cx = 0, cy = 0;
  uilib::GetChildRect(page, 2103, &x, &top_2103, &cx, &cy);
  uilib::GetChildRect(page, 2102, &x, &top_2102, &cx, &cy);
  for (int id : {2102, 2101, 2090}) uilib::MoveControlBy(page, id, 0, top_2103 - top_2102);
}

void InitRebootPrompt(u::Hwnd page, const std::string& name) {
  std::string pnp;
  // A missing setting counts as on; the exact text "0" turns it off, and only then is the reboot
  // prompt offered.
  const bool pnp_on = !uilib::ReadOemAllOption("PnpSupport", &pnp) || pnp != "0";
  if (pnp_on) {
    for (int id : {2102, 2101, 2090}) uilib::ShowControl(page, id, false);
    uilib::EnableControl(page, 2090, false);
    return;
  }
  // The control's own text is the pattern the product name is put into, so this can be done just
  // once per dialog.
  u::SetDlgItemTextA(page, 2101, uilib::FormatInsert(u::GetDlgItemText(page, 2101), name));
  int prompt = 0;
  if (uilib::ReadPnpRebootPrompt(&prompt) && prompt != 0) u::CheckDlgButton(page, 2090, u::BST_CHECKED);
}

// Acts on every drive that answers, not just the one whose page is open. The boxes are all read
// first, then the drives are collected, checked when switching off, and changed.
void Apply(u::Hwnd page) {
  // A greyed DRT-DM box is left out, since its unchecked state may only mean that this drive lacks
  // the feature. Otherwise applying the page would turn it off on the other drives.
  const bool drtdm = DisplayDrtDm() && u::GetDlgItem(page, 2109) && u::IsWindowEnabled(u::GetDlgItem(page, 2109));
  const bool drtdm_on = u::IsDlgButtonChecked(page, 2109) == u::BST_CHECKED;
  const bool enable = u::IsDlgButtonChecked(page, 2089) == u::BST_CHECKED;
  const uint32_t prompt = u::IsDlgButtonChecked(page, 2090) == u::BST_CHECKED ? 1 : 0;
  std::vector<char> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    uint32_t caps = 0;
    if (api::VynGetDriveCaps(letter, &caps)) drives.push_back(letter);
  }
  // Before switching off, every drive is asked first, so that one refusal leaves all of them
  // unchanged. The user's choice and the prompt setting are still stored in that case, but the
  // DRT-DM choice is not applied.
  if (!enable) {
    for (char letter : drives) {
      if (!uilib::DriveAvailable(letter, true)) {
        uilib::WriteUserEnabled(0);
        uilib::WritePnpRebootPrompt(prompt);
        return;
      }
    }
  }
  for (char letter : drives) {
    uilib::SetDriveEnabled(enable, letter);
    if (drtdm) uilib::SetDrtDm(drtdm_on, letter);
  }
  uilib::WriteUserEnabled(enable ? 1 : 0);
  uilib::WritePnpRebootPrompt(prompt);
}

// Names the window property that holds the logo's former window procedure; setting, reading and
// removing it must use the same text.
constexpr const char kOldProcProperty[] = "QzOldProc";

// The outside About-box component, filled with the product's texts, the page's font and the
// product's icon and shown over the sheet.
void ShowAboutBox(u::Hwnd page, const MenuAndPage& object) {
  namespace sh = platform::shell;
  namespace com = platform::com;
  sh::IAboutBox* box = nullptr;
  if (com::CoCreateInstance(sh::ABOUTBOX_CLSID, nullptr, com::CLSCTX_INPROC_SERVER, sh::ABOUTBOX_IID,
                            reinterpret_cast<void**>(&box)) != com::S_OK ||
      !box)
    return;
  const std::string& full_name = object.full_name();
  char build[64] = {}, oem[64] = {};
  // A value that cannot be read becomes an empty text, so the version line is still built.
  if (!uilib::ReadBuildVersion(build, sizeof build)) build[0] = 0;
  if (!uilib::ReadBuildOem(oem, sizeof oem)) oem[0] = 0;
  for (char* c = oem; *c; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  uilib::OemFlag flags;
  flags.Init();
  bool hide_logo = false;
  std::string maker;
  // When the logo is hidden a fixed maker name is used; otherwise it comes from the settings, or
  // stays empty if they have none.
  if (flags.Query("All", "HideOemLogo", &hide_logo) && hide_logo) maker = "Vantorix Solutions";
  else if (!uilib::ReadOemAllOption("Manufacturer", &maker)) maker.clear();
  box->SetField(6, uilib::FormatInsert(uilib::LoadText(5092), full_name).c_str());
  box->SetField(0, full_name.c_str());
  box->SetField(1, uilib::FormatInsert(uilib::LoadText(5087), object.version()).c_str());
  box->SetField(3, uilib::FormatInsert2(uilib::LoadText(5088), build, oem).c_str());
  box->SetField(2, uilib::FormatInsert(uilib::LoadText(5089), maker).c_str());
  box->SetField(5, uilib::LoadText(5090).c_str());
  box->SetBody(("\r\n" + uilib::LoadText(5074)).c_str());
  // The page's font as an OLE font: same face, weight, style and character set, same points.
  gdi::LOGFONTA log;
  // The answer is 0 when the page uses the system font. The box then keeps its own font.
  const auto font = static_cast<gdi::HFONT>(u::SendMessage(page, u::WM_GETFONT, 0, 0));
  if (font && gdi::GetObjectA(font, sizeof log, &log)) {
    sh::FONTDESC description;
    description.face = log.lfFaceName;
    // A negative height gives the character height and a positive one the cell height; the size is
    // the same number without its sign. Widening before the negation keeps it from overflowing.
    const int64_t pixels = log.lfHeight < 0 ? -static_cast<int64_t>(log.lfHeight) : log.lfHeight;
    // OLE wants points in ten-thousandths. At 96 pixels an inch, 11 pixels give (11 * 720000 + 48)
    // / 96 = 82500, which is 8.25 points; the 48 rounds to the nearest value.
    description.size = (pixels * 72 * 10000 + 48) / 96;
    description.weight = static_cast<int16_t>(log.lfWeight);
    description.charset = log.lfCharSet;
    description.italic = log.lfItalic != 0;
    sh::IFont* ole_font = nullptr;
    if (sh::OleCreateFontIndirect(description, sh::IID_IFont, reinterpret_cast<void**>(&ole_font)) == com::S_OK) {
      box->SetFont(ole_font);
      // Drops the reference received from the creation call.
      ole_font->Release();
    }
  }
  box->SetIcon(u::LoadIconA(vynwcres::GetResourceHandle(), 4000));
  box->Show(u::GetParent(page));
  box->Release();
}

// The OEM logo opens the maker's page.
void OpenOemPage(u::Hwnd page) {
  // Without an address in the settings a click on the logo does nothing.
  std::string url;
  if (uilib::ReadOemAllOption("OemURL", &url) && !url.empty())
    platform::shell::ShellExecuteA(page, "open", url.c_str(), nullptr, nullptr, u::SW_SHOWNORMAL);
}

// The update component finds its update manager and updates the product.
void RunUpdate(w::HMODULE update) {
  if (!update) return;
  using PathFn = int (*)(char* buffer, uint32_t* size);
  using UpdateFn = int (*)(const char* path, const char* product);
  auto path = reinterpret_cast<PathFn>(w::GetProcAddress(update, "GetUpdateManagerPath"));
  auto run = reinterpret_cast<UpdateFn>(w::GetProcAddress(update, "UpdateProduct"));
  uint32_t needed = 0;
  // The first call passes no buffer and asks for the size alone. PageProc hides the link under the
  // same conditions, so this normally passes when the link can be clicked.
  if (!path || !run || !path(nullptr, &needed) || needed == 0) return;
  // One byte more than reported leaves room for a terminator, and the zero fill makes sure there
  // is one.
  std::string buffer(needed + 1, '\0');
  uint32_t size = needed + 1;
  if (path(buffer.data(), &size)) run(buffer.c_str(), "quillon");
}

// Draws `bitmap` at (x, y) leaving its pixels of the colour `clear` as they are.
void DrawTransparent(gdi::HDC dc, gdi::HBITMAP bitmap, int x, int y, gdi::COLORREF clear) {
  gdi::BITMAP info{};
  if (!gdi::GetObjectA(bitmap, sizeof info, &info)) return;
  gdi::HDC source = gdi::CreateCompatibleDC(dc);
  gdi::HGDIOBJ old = gdi::SelectObject(source, bitmap);
  for (int row = 0; row < info.bmHeight; ++row)
    for (int column = 0; column < info.bmWidth; ++column) {
      // Copying pixel by pixel lets the background already painted in `dc` show through wherever
      // the clear colour stands.
      const gdi::COLORREF c = gdi::GetPixel(source, column, row);
      if (c != clear) gdi::SetPixel(dc, x + column, y + row, c);
    }
  // The bitmap must leave the memory context before the caller deletes it, as GDI does not delete
  // a bitmap that is still selected.
  gdi::SelectObject(source, old);
  gdi::DeleteDC(source);
}

// The OEM logo: bitmap 1003 while the mouse is over it, 1002 otherwise, on the button face; a
// click or the space bar opens the maker's page.
u::LResult LogoProc(u::Hwnd logo, uint32_t message, u::WParam wparam, u::LParam lparam) {
  const u::Hwnd page = u::GetParent(logo);
  PageState* state = StateOf(page);
  // The former procedure handles whatever this one does not. PageProc stores it before installing
  // this procedure, so it is there from the first message.
  const auto old = reinterpret_cast<u::WndProc>(u::GetProp(logo, kOldProcProperty));
  switch (message) {
    case u::WM_PAINT: {
      gdi::HBITMAP bitmap = u::LoadBitmapA(vynwcres::GetResourceHandle(), state && state->logo_hot ? 1003 : 1002);
      gdi::BITMAP info{};
      // The control takes the bitmap's size once, at the first paint. This comes before BeginPaint
      // and the client rectangle, so the same paint already fills the new area.
      if (bitmap && state && !state->logo_sized && gdi::GetObjectA(bitmap, sizeof info, &info)) {
        state->logo_sized = true;
        u::SetWindowPos(logo, 0, 0, 0, info.bmWidth, info.bmHeight, u::SWP_NOMOVE | u::SWP_NOZORDER);
      }
      u::PAINTSTRUCT ps;
      gdi::HDC dc = u::BeginPaint(logo, &ps);
      u::RECT r;
      u::GetClientRect(logo, &r);
      gdi::HBRUSH face = gdi::CreateSolidBrush(gdi::GetSysColor(gdi::COLOR_BTNFACE));
      gdi::FillRect(dc, &r, face);
      gdi::DeleteObject(face);
      // Pure green in the bitmap is the clear colour, which leaves the button face visible.
      if (bitmap) DrawTransparent(dc, bitmap, 0, 0, gdi::RGB(0, 255, 0));
      u::EndPaint(logo, &ps);
      if (bitmap) gdi::DeleteObject(bitmap);
      return 0;
    }
    case u::WM_MOUSEMOVE: {
      u::RECT r;
      u::GetClientRect(logo, &r);
      // The halves are signed. While the mouse is captured it may be left of or above the logo,
      // and 0xFFFE must then read as -2, not 65534.
      const int x = static_cast<int16_t>(lparam & 0xFFFF), y = static_cast<int16_t>((lparam >> 16) & 0xFFFF);
      const bool over = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      if (state && over != state->logo_hot) {
        state->logo_hot = over;
        // The capture keeps mouse moves coming after the pointer has left the logo. Without it the
        // leaving would go unnoticed and the logo would stay highlighted.
        if (over) u::SetCapture(logo);
        else if (u::GetCapture() == logo) u::ReleaseCapture();
        u::InvalidateRect(logo, nullptr, true);
      }
      return 0;
    }
    case u::WM_LBUTTONUP: {
      if (state && state->help_click) {
        state->help_click = false;
        return 0;
      }
      u::RECT r;
      u::GetClientRect(logo, &r);
      const int x = static_cast<int16_t>(lparam & 0xFFFF), y = static_cast<int16_t>((lparam >> 16) & 0xFFFF);
      // Letting the button go outside the logo cancels the click.
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) OpenOemPage(page);
      return 0;
    }
    case u::WM_KEYUP:
      if (wparam == u::VK_SPACE) OpenOemPage(page);
      return 0;
    case u::WM_DESTROY:
      if (state) state->logo_hot = false;
      // A window that is going away must not keep the mouse.
      if (u::GetCapture() == logo) u::ReleaseCapture();
      return old ? u::CallWindowProc(old, logo, message, wparam, lparam) : 0;
    case u::WM_NCDESTROY: {
      // The static control's own procedure frees what it keeps, then the property goes.
      const u::LResult result = old ? u::CallWindowProc(old, logo, message, wparam, lparam) : 0;
      u::RemoveProp(logo, kOldProcProperty);
      return result;
    }
    default:
      return old ? u::CallWindowProc(old, logo, message, wparam, lparam) : u::DefWindowProc(logo, message, wparam, lparam);
  }
}

}  // namespace

// Hardware compression takes precedence over software compression, and a volume with neither gets
// the plain text. The ratio compares the space taken on the medium, capacity less remaining, with
// `used`.
std::string VolumeKindText(uint64_t status1, uint32_t status2, const host::control::MediaStats& stats,
                           const std::string& separator) {
  uint32_t kind = 5037;
  if (status1 & s1::HARDCOMP) kind = 5030;
  else if (status2 & s2::SOFTCOMP) kind = 5061;
  const uint64_t capacity = stats.capacity, remaining = stats.remaining, used = stats.used;
  // The ratio is kept in hundredths; used / 2 rounds it and the + 1 avoids division by zero.
  // Capacity 1000, remaining 500 and used 199 give (50000 + 99) / 200 = 250, shown as "2.50:1 ("
  // before the kind.
  uint64_t r = ((capacity - remaining) * 100 + used / 2) / (used + 1);
  // The range is 1.00 to 100.00. A result of exactly 1.00 says nothing about compression, so the
  // text then stands without a ratio.
  if (r < 100) r = 100;
  if (r > 10000) r = 10000;
  const std::string text = uilib::LoadText(kind);
  if (kind == 5037 || r == 100) return text;
  char ratio[64];
  std::snprintf(ratio, sizeof ratio, "%llu%s%llu%llu:1 (", static_cast<unsigned long long>(r / 100), separator.c_str(),
                static_cast<unsigned long long>((r / 10) % 10), static_cast<unsigned long long>(r % 10));
  return ratio + text + ")";
}

// WM_INITDIALOG builds the state and fills the controls, WM_NOTIFY carries the sheet's requests,
// WM_COMMAND the clicks, and WM_DESTROY undoes the setup. Changes to the check boxes are written
// when the sheet sends PSN_APPLY; the other buttons act at once.
intptr_t PageProc(u::Hwnd page, uint32_t message, u::WParam wparam, u::LParam lparam) {
  PageState* state = StateOf(page);
  switch (message) {
    case u::WM_INITDIALOG: {
      // A property page receives its own page structure here, and its lParam is the object
      // AddPages put there.
      auto* sheet_page = reinterpret_cast<u::PROPSHEETPAGEA*>(lparam);
      state = new PageState;
      state->object = reinterpret_cast<MenuAndPage*>(sheet_page->lParam);
      state->letter = state->object->letter();
      u::SetWindowLongPtr(page, u::DWL_USER, reinterpret_cast<intptr_t>(state));
      // Keeps the module loaded while this window can still call into it; WM_DESTROY releases it
      // together with the state.
      LockModule();
      uilib::SetDriveCaption(page, state->letter);
      InitDrtDm(page, state->letter);
      // The update component is outside the system: without it the link goes.
      state->update = w::LoadLibraryA("UMLoader.dll");
      using PathFn = int (*)(char* buffer, uint32_t* size);
      auto path = state->update ? reinterpret_cast<PathFn>(w::GetProcAddress(state->update, "GetUpdateManagerPath")) : nullptr;
      auto update = state->update ? w::GetProcAddress(state->update, "UpdateProduct") : nullptr;
      uint32_t needed = 0;
      // The link stays only if both functions exist and the update manager's path is not empty.
      if (!path || !update || !path(nullptr, &needed) || needed == 0) {
        uilib::ShowControl(page, 2093, false);
        uilib::EnableControl(page, 2093, false);
      }
      bool writable = false;
      // Must run before InitEnableBox, which needs to know whether the drive is writable.
      InitVolume(page, state->letter, &writable);
      u::SetDlgItemTextA(page, 2091, uilib::FormatInsert(u::GetDlgItemText(page, 2091), state->object->name()));
      InitEnableBox(page, state->letter, writable, state->object->name());
      InitRebootPrompt(page, state->object->name());
      uilib::OemFlag oem;
      oem.Init();
      bool hide_logo = false;
      // A hidden logo keeps its own window procedure, so none of LogoProc's setup or cleanup
      // applies to it.
      if (oem.Query("All", "HideOemLogo", &hide_logo) && hide_logo) {
        uilib::ShowControl(page, 2088, false);
        uilib::EnableControl(page, 2088, false);
      } else if (u::Hwnd logo = u::GetDlgItem(page, 2088)) {
        // The old procedure is stored first, because LogoProc looks it up with the first message
        // it gets.
        u::SetProp(logo, kOldProcProperty, u::GetWindowLongPtr(logo, u::GWL_WNDPROC));
        u::SetWindowLongPtr(logo, u::GWL_WNDPROC, reinterpret_cast<intptr_t>(&LogoProc));
      }
      return 1;
    }
    case u::WM_NOTIFY: {
      const auto* header = reinterpret_cast<const u::NMHDR*>(lparam);
      if (!header) return 0;
      // The sheet takes the wanted control from the dialog's result slot; returning 1 tells it
      // that the slot is filled.
      if (header->code == u::PSN_QUERYINITIALFOCUS) {
        u::SetWindowLongPtr(page, u::DWL_MSGRESULT, static_cast<intptr_t>(u::GetDlgItem(page, 2019)));
        return 1;
      }
      if (header->code == u::PSN_SETACTIVE) {
        // The version has the major number in the high word, so this means below 5.80. For those
        // the focus is set through a posted message, which arrives after the activation is over.
        if (uilib::DllVersion("comctl32.dll") < 0x00050050) u::PostMessage(page, kFocusMessage, 0, 0);
        return 0;
      }
      if (header->code == u::PSN_APPLY) {
        Apply(page);
        u::SetWindowLongPtr(page, u::DWL_MSGRESULT, u::PSNRET_NOERROR);
        return 1;
      }
      return 0;
    }
    case kFocusMessage:
      u::SetFocus(u::GetDlgItem(page, 2019));
      return 1;
    case u::WM_COMMAND: {
      const int id = static_cast<int>(wparam & 0xFFFF);
      if (id == 2089 || id == 2090 || id == 2109) {
        // Tells the sheet that the page has changed, which enables its Apply button. Nothing is
        // written yet.
        u::SendMessage(u::GetParent(page), u::PSM_CHANGED, static_cast<u::WParam>(page), 0);
        return 1;
      }
      if (id == 8031) {
        uilib::ResetNotificationSwitches();
        return 1;
      }
      if (id == 2091 && state) {
        uilib::ShowHelpTopic(page, 0);
        return 1;
      }
      if (id == 2092 && state) {
        ShowAboutBox(page, *state->object);
        // Returns the keyboard focus to the About link after the box has been shown.
        u::SetFocus(u::GetDlgItem(page, 2092));
        return 1;
      }
      if (id == 2093 && state) {
        RunUpdate(state->update);
        return 1;
      }
      if (id == 2088) {
        OpenOemPage(page);
        return 1;
      }
      return 0;
    }
    case u::WM_HELP:
      if (state) state->help_click = true;
      return 1;
    case u::WM_LBUTTONUP:
      // A release on the page itself also ends the help click, so the next click on a link counts
      // again.
      if (state) state->help_click = false;
      return 0;
    case u::WM_DESTROY:
      if (state) {
        if (state->update) w::FreeLibrary(state->update);
        delete state;
        // A parent gets WM_DESTROY before its children. The slot must be cleared here, or the logo
        // would use the deleted state when its own WM_DESTROY arrives.
        u::SetWindowLongPtr(page, u::DWL_USER, 0);
        UnlockModule();
      }
      // Stands outside the test above because it pairs with the registration in AddPages and not
      // with the state.
      UnregisterLinkButtonClass();
      return 0;
    default:
      return 0;
  }
}

namespace {

// Whether the client point of a mouse message lies on the link's text.
bool OverLinkText(u::Hwnd button, u::LParam lparam) {
  const int x = static_cast<int16_t>(lparam & 0xFFFF), y = static_cast<int16_t>((lparam >> 16) & 0xFFFF);
  u::RECT r;
  u::GetClientRect(button, &r);
  const std::string text = u::GetWindowText(button);
  gdi::HDC dc = u::GetDC(button);
  gdi::SIZE size{};
  gdi::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  u::ReleaseDC(button, dc);
  // The text's width limits the area to the right, while the full height of the control counts.
  return x >= r.left && x < r.left + size.cx && y >= r.top && y < r.bottom;
}

// A link: its text underlined in blue on the button face; a click tells the page.
u::LResult LinkButtonProc(u::Hwnd button, uint32_t message, u::WParam wparam, u::LParam lparam) {
  switch (message) {
    case u::WM_PAINT: {
      u::PAINTSTRUCT ps;
      gdi::HDC dc = u::BeginPaint(button, &ps);
      u::RECT r;
      u::GetClientRect(button, &r);
      gdi::HBRUSH face = gdi::CreateSolidBrush(gdi::GetSysColor(gdi::COLOR_BTNFACE));
      gdi::FillRect(dc, &r, face);
      gdi::DeleteObject(face);
      // Colours are stored with blue in the high byte, so 0xFF0000 is blue, not red.
      gdi::SetTextColor(dc, 0xFF0000);
      gdi::SetBkMode(dc, gdi::TRANSPARENT);
      const std::string text = u::GetWindowText(button);
      gdi::DrawTextA(dc, text.c_str(), -1, &r, gdi::DT_SINGLELINE | gdi::DT_VCENTER);
      gdi::SIZE size{};
      gdi::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
      // Places the line on the last row of the centred text. In a control 20 high with text 16
      // high, the text covers rows 2 to 17 and this gives (0 + 20 + 16) / 2 - 1 = 17.
      const int underline = (r.top + r.bottom + size.cy) / 2 - 1;
      gdi::HPEN pen = gdi::CreatePen(gdi::PS_SOLID, 1, 0xFF0000);
      gdi::HGDIOBJ old = gdi::SelectObject(dc, pen);
      gdi::MoveToEx(dc, r.left, underline, nullptr);
      gdi::LineTo(dc, r.left + size.cx, underline);
      // The pen must be out of the context before it can be deleted.
      gdi::SelectObject(dc, old);
      gdi::DeleteObject(pen);
      if (u::GetFocus() == button) {
        u::RECT focus{r.left, r.top, r.left + size.cx + 1, r.bottom};
        gdi::DrawFocusRect(dc, &focus);
      }
      u::EndPaint(button, &ps);
      return 0;
    }
    case u::WM_MOUSEMOVE: {
      // Over the text the link takes the mouse and shows the hand; off it, it lets go.
      const bool over = OverLinkText(button, lparam);
      // The capture doubles as the memory of being over the text, so the cursor is set once on
      // entry and not with each move. It also brings the moves beyond the control that show the
      // pointer has left.
      if (over && u::GetCapture() != button) {
        u::SetCapture(button);
        u::SetCursor(u::LoadCursorA(vynwcres::GetResourceHandle(), 2093));
      } else if (!over && u::GetCapture() == button) {
        u::ReleaseCapture();
        u::SetCursor(u::LoadCursorA(0, u::IDC_ARROW));
      }
      return 0;
    }
    case u::WM_LBUTTONUP: {
      u::Hwnd page = u::GetParent(button);
      PageState* state = StateOf(page);
      if (state && state->help_click) {
        state->help_click = false;
        return 0;
      }
      // The help link acts only when the button is let go over its text.
      if (u::GetDlgCtrlID(button) == 2091 && !OverLinkText(button, lparam)) return 0;
      // The mouse is let go before the page is told, since the command may open another window
      // that needs it.
      if (u::GetCapture() == button) {
        u::ReleaseCapture();
        u::SetCursor(u::LoadCursorA(0, u::IDC_ARROW));
      }
      // Has the form of an ordinary button click, with the control's identifier in the low word,
      // so PageProc handles it in its WM_COMMAND branch.
      u::SendMessage(page, u::WM_COMMAND, static_cast<u::WParam>(u::GetDlgCtrlID(button)), static_cast<u::LParam>(button));
      return 0;
    }
    case u::WM_KEYUP:
      // The space bar works without the position test, so a link can be used from the keyboard.
      if (wparam == u::VK_SPACE)
        u::SendMessage(u::GetParent(button), u::WM_COMMAND, static_cast<u::WParam>(u::GetDlgCtrlID(button)),
                       static_cast<u::LParam>(button));
      return 0;
    case u::WM_SETFOCUS:
    case u::WM_KILLFOCUS:
      // The focus rectangle is drawn in WM_PAINT according to the current focus, so a repaint both
      // shows and removes it.
      u::InvalidateRect(button, nullptr, true);
      return 0;
    default:
      return u::DefWindowProc(button, message, wparam, lparam);
  }
}

// Registrations not yet given back; the window class is kept while this is above zero.
int g_link_class_users = 0;

}  // namespace

void RegisterLinkButtonClass() {
  // Several pages can be open at once, so only the step from 0 to 1 registers the class.
  if (g_link_class_users++ > 0) return;
  u::WNDCLASSA wc{};
  wc.style = 0x88;
  wc.cbWndExtra = 4;
  wc.hInstance = vynwcres::GetResourceHandle();
  wc.hCursor = u::LoadCursorA(0, u::IDC_ARROW);
  wc.lpfnWndProc = LinkButtonProc;
  wc.lpszClassName = vynwcres::kLinkButtonClass;
  u::RegisterClassA(&wc);
}

void UnregisterLinkButtonClass() {
  // The test for zero keeps an extra call from driving the count negative. The class goes when the
  // last user does: with two pages the first call leaves 1 and returns.
  if (g_link_class_users == 0 || --g_link_class_users > 0) return;
  u::UnregisterClass(vynwcres::kLinkButtonClass);
}

}  // namespace vynwshx
