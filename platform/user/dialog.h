// The user stand-in's dialog half: resources, dialogs built from templates, the standard
// controls, menus, message boxes, property sheets and the clipboard.
//
//   Resources    a module (HInstance) holds strings, dialog templates, bitmaps, icons and
//                cursors by id (RegisterResourceModule); LoadStringA, LoadIconA, LoadBitmapA,
//                LoadCursorA and the dialog calls find them there. Module 0 holds the
//                system's icons and cursors.
//   Dialogs      one loader builds a dialog from a template: positions in dialog units of the
//                dialog font, the controls in template order (which is the tab order), the
//                dialog procedure through DefDlgProc; CreateDialogParamA (modeless),
//                DialogBoxParamA (modal, with its own message loop, the owner disabled),
//                IsDialogMessageA (Tab, Enter, Esc, arrows in radio groups), the item calls.
//   Controls     each standard control in its own file with one window procedure and its state
//                record: Button (push, check box, radio, group box), Static (text, icon, bitmap,
//                frames, etched lines), Edit, ListBox, ComboBox, msctls_progress32,
//                msctls_trackbar32, SysTabControl32; the property sheet over them.
//   Menus        menus and pop-up menus as handles, TrackPopupMenu with a menu window of its
//                own, the system menu of a window.
//   Message box  MessageBoxA: a dialog built to fit its text, with the system's icons.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user/user.h"

namespace platform::user {

// ---- resources

// A dialog template: positions and sizes in dialog units. An item's text "#N" names resource
// N of the dialog's module (icons and bitmaps of Static controls).
struct DialogItem {
  std::string class_name;  // "Button", "Edit", "Static", "ListBox", "ComboBox" or a class name
  std::string text;
  int id = 0;
  uint32_t style = 0;  // WS_CHILD is added; WS_VISIBLE must be given
  uint32_t ex_style = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
};
inline constexpr uint32_t DS_ABSALIGN = 0x1, DS_SYSMODAL = 0x2, DS_SETFONT = 0x40,
                          DS_MODALFRAME = 0x80, DS_SETFOREGROUND = 0x200, DS_CONTROL = 0x400,
                          DS_CENTER = 0x800, DS_CENTERMOUSE = 0x1000,
                          DS_CONTEXTHELP = 0x2000;
struct DialogTemplate {
  uint32_t style = 0;
  uint32_t ex_style = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  std::string caption;
  std::string font = "MS Sans Serif";
  int point_size = 8;
  std::vector<DialogItem> items;
};

struct Picture {
  std::shared_ptr<gdi::Surface> surface;
  gdi::COLORREF transparent = gdi::CLR_INVALID;  // icons and cursors: the colour not drawn
};

struct ResourceTable {
  std::map<uint32_t, std::string> strings;
  std::map<uint32_t, DialogTemplate> dialogs;
  std::map<uint32_t, Picture> bitmaps;
  std::map<uint32_t, Picture> icons;
  std::map<uint32_t, Picture> cursors;
};

// Registers a module's resources under its file name ("VYNWCRES.DLL"); registering the name
// again replaces them. Returns the module's instance handle (never 0).
HInstance RegisterResourceModule(std::string_view module_name, ResourceTable resources);
HInstance GetModuleHandleA(std::string_view module_name);
const ResourceTable* ResourcesOf(HInstance instance);
// The string's length copied (at most size - 1 characters and a NUL); 0 when the module has no
// such string.
int LoadStringA(HInstance instance, uint32_t id, char* buffer, int size);
// Icons and cursors of the module, or with instance 0 the system's (IDI_*, IDC_*). 0 when
// absent.
HIcon LoadIconA(HInstance instance, uint32_t id);
HCursor LoadCursorA(HInstance instance, uint32_t id);
// A new bitmap handle over the module's bitmap (the caller deletes it), 0 when absent.
gdi::HBITMAP LoadBitmapA(HInstance instance, uint32_t id);
const DialogTemplate* FindDialogTemplate(HInstance instance, uint32_t id);
// The picture behind a cursor handle (the display draws it).
Picture CursorPicture(HCursor cursor);

// ---- dialogs

using DlgProc = intptr_t (*)(Hwnd, uint32_t message, WParam, LParam);
inline constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6,
                     IDNO = 7, IDHELP = 9;
inline constexpr uint32_t DM_GETDEFID = WM_USER + 0, DM_SETDEFID = WM_USER + 1;
inline constexpr uint32_t WM_NEXTDLGCTL = 0x0028;
inline constexpr uint32_t DLGC_WANTARROWS = 0x1, DLGC_WANTTAB = 0x2, DLGC_WANTALLKEYS = 0x4,
                          DLGC_WANTMESSAGE = 0x4, DLGC_HASSETSEL = 0x8, DLGC_DEFPUSHBUTTON = 0x10,
                          DLGC_UNDEFPUSHBUTTON = 0x20, DLGC_RADIOBUTTON = 0x40,
                          DLGC_WANTCHARS = 0x80, DLGC_STATIC = 0x100, DLGC_BUTTON = 0x2000;
// The dialog window class.
inline constexpr const char* kDialogClass = "#32770";

Hwnd CreateDialogParamA(HInstance instance, uint32_t template_id, Hwnd owner, DlgProc proc,
                        LParam param);
Hwnd CreateDialogIndirectParamA(HInstance instance, const DialogTemplate& tmpl, Hwnd owner,
                                DlgProc proc, LParam param);
// -1 when the dialog cannot be made; otherwise the value given to EndDialog.
intptr_t DialogBoxParamA(HInstance instance, uint32_t template_id, Hwnd owner, DlgProc proc,
                         LParam param);
intptr_t DialogBoxIndirectParamA(HInstance instance, const DialogTemplate& tmpl, Hwnd owner,
                                 DlgProc proc, LParam param);
bool EndDialog(Hwnd dialog, intptr_t result);
LResult DefDlgProc(Hwnd dialog, uint32_t message, WParam wparam, LParam lparam);
// Handles the dialog keys of a message for `dialog` and its controls; true when the message was
// handled (dispatched) here.
bool IsDialogMessageA(Hwnd dialog, Msg* msg);
Hwnd GetDlgItem(Hwnd dialog, int id);
bool SetDlgItemTextA(Hwnd dialog, int id, std::string_view text);
std::string GetDlgItemText(Hwnd dialog, int id);
int GetDlgItemTextA(Hwnd dialog, int id, char* buffer, int size);
bool SetDlgItemInt(Hwnd dialog, int id, uint32_t value, bool is_signed);
uint32_t GetDlgItemInt(Hwnd dialog, int id, bool* translated, bool is_signed);
LResult SendDlgItemMessageA(Hwnd dialog, int id, uint32_t message, WParam wparam, LParam lparam);
inline constexpr uint32_t BST_UNCHECKED = 0, BST_CHECKED = 1, BST_INDETERMINATE = 2,
                          BST_PUSHED = 4, BST_FOCUS = 8;
bool CheckDlgButton(Hwnd dialog, int id, uint32_t check);
uint32_t IsDlgButtonChecked(Hwnd dialog, int id);
bool CheckRadioButton(Hwnd dialog, int first, int last, int check);
Hwnd GetNextDlgTabItem(Hwnd dialog, Hwnd control, bool previous);
Hwnd GetNextDlgGroupItem(Hwnd dialog, Hwnd control, bool previous);
// Dialog units to pixels of the dialog's font.
bool MapDialogRect(Hwnd dialog, RECT* rect);
// The dialog font's base units: low word horizontal, high word vertical.
long GetDialogBaseUnits();
SIZE DialogBaseUnits();

// ---- standard controls

// Button styles, messages and notifications.
inline constexpr uint32_t BS_PUSHBUTTON = 0x0, BS_DEFPUSHBUTTON = 0x1, BS_CHECKBOX = 0x2,
                          BS_AUTOCHECKBOX = 0x3, BS_RADIOBUTTON = 0x4, BS_3STATE = 0x5,
                          BS_AUTO3STATE = 0x6, BS_GROUPBOX = 0x7, BS_AUTORADIOBUTTON = 0x9,
                          BS_OWNERDRAW = 0xB, BS_TYPEMASK = 0xF, BS_LEFTTEXT = 0x20,
                          BS_ICON = 0x40, BS_BITMAP = 0x80, BS_MULTILINE = 0x2000,
                          BS_NOTIFY = 0x4000, BS_FLAT = 0x8000;
inline constexpr uint32_t BM_GETCHECK = 0xF0, BM_SETCHECK = 0xF1, BM_GETSTATE = 0xF2,
                          BM_SETSTATE = 0xF3, BM_SETSTYLE = 0xF4, BM_CLICK = 0xF5,
                          BM_GETIMAGE = 0xF6, BM_SETIMAGE = 0xF7;
inline constexpr uint32_t BN_CLICKED = 0, BN_DBLCLK = 5, BN_SETFOCUS = 6, BN_KILLFOCUS = 7;
// Static styles and messages.
inline constexpr uint32_t SS_LEFT = 0x0, SS_CENTER = 0x1, SS_RIGHT = 0x2, SS_ICON = 0x3,
                          SS_BLACKRECT = 0x4, SS_GRAYRECT = 0x5, SS_WHITERECT = 0x6,
                          SS_BLACKFRAME = 0x7, SS_GRAYFRAME = 0x8, SS_WHITEFRAME = 0x9,
                          SS_SIMPLE = 0xB, SS_LEFTNOWORDWRAP = 0xC, SS_OWNERDRAW = 0xD,
                          SS_BITMAP = 0xE, SS_ETCHEDHORZ = 0x10, SS_ETCHEDVERT = 0x11,
                          SS_ETCHEDFRAME = 0x12, SS_TYPEMASK = 0x1F, SS_NOPREFIX = 0x80,
                          SS_NOTIFY = 0x100, SS_CENTERIMAGE = 0x200, SS_SUNKEN = 0x1000;
inline constexpr uint32_t STM_SETICON = 0x170, STM_GETICON = 0x171, STM_SETIMAGE = 0x172,
                          STM_GETIMAGE = 0x173;
inline constexpr uint32_t IMAGE_BITMAP = 0, IMAGE_ICON = 1, IMAGE_CURSOR = 2;
inline constexpr uint32_t STN_CLICKED = 0;
// Edit styles, messages and notifications.
inline constexpr uint32_t ES_LEFT = 0x0, ES_CENTER = 0x1, ES_RIGHT = 0x2, ES_MULTILINE = 0x4,
                          ES_UPPERCASE = 0x8, ES_LOWERCASE = 0x10, ES_PASSWORD = 0x20,
                          ES_AUTOVSCROLL = 0x40, ES_AUTOHSCROLL = 0x80, ES_NOHIDESEL = 0x100,
                          ES_READONLY = 0x800, ES_WANTRETURN = 0x1000, ES_NUMBER = 0x2000;
inline constexpr uint32_t EM_GETSEL = 0xB0, EM_SETSEL = 0xB1, EM_REPLACESEL = 0xC2,
                          EM_LIMITTEXT = 0xC5, EM_SETLIMITTEXT = 0xC5, EM_SETREADONLY = 0xCF,
                          EM_GETLIMITTEXT = 0xD5;
inline constexpr uint32_t EN_SETFOCUS = 0x100, EN_KILLFOCUS = 0x200, EN_CHANGE = 0x300,
                          EN_UPDATE = 0x400, EN_MAXTEXT = 0x501;
// List box.
inline constexpr uint32_t LBS_NOTIFY = 0x1, LBS_SORT = 0x2, LBS_STANDARD = 0xA00003;
inline constexpr uint32_t LB_ADDSTRING = 0x180, LB_INSERTSTRING = 0x181,
                          LB_DELETESTRING = 0x182, LB_RESETCONTENT = 0x184,
                          LB_SETCURSEL = 0x186, LB_GETCURSEL = 0x188, LB_GETTEXT = 0x189,
                          LB_GETTEXTLEN = 0x18A, LB_GETCOUNT = 0x18B, LB_SELECTSTRING = 0x18C,
                          LB_GETTOPINDEX = 0x18E, LB_FINDSTRING = 0x18F,
                          LB_SETTOPINDEX = 0x197, LB_GETITEMDATA = 0x199,
                          LB_SETITEMDATA = 0x19A, LB_GETITEMHEIGHT = 0x1A1,
                          LB_FINDSTRINGEXACT = 0x1A2;
inline constexpr LResult LB_ERR = -1;
inline constexpr uint32_t LBN_SELCHANGE = 1, LBN_DBLCLK = 2;
// Combo box.
inline constexpr uint32_t CBS_SIMPLE = 0x1, CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3,
                          CBS_SORT = 0x100;
inline constexpr uint32_t CB_ADDSTRING = 0x143, CB_DELETESTRING = 0x144, CB_GETCOUNT = 0x146,
                          CB_GETCURSEL = 0x147, CB_GETLBTEXT = 0x148, CB_GETLBTEXTLEN = 0x149,
                          CB_INSERTSTRING = 0x14A, CB_RESETCONTENT = 0x14B,
                          CB_FINDSTRING = 0x14C, CB_SELECTSTRING = 0x14D, CB_SETCURSEL = 0x14E,
                          CB_SHOWDROPDOWN = 0x14F, CB_GETITEMDATA = 0x150,
                          CB_SETITEMDATA = 0x151, CB_GETDROPPEDSTATE = 0x157,
                          CB_FINDSTRINGEXACT = 0x158;
inline constexpr LResult CB_ERR = -1;
inline constexpr uint32_t CBN_SELCHANGE = 1, CBN_DROPDOWN = 7, CBN_CLOSEUP = 8,
                          CBN_SELENDOK = 9;
// Progress bar.
inline constexpr const char* kProgressClass = "msctls_progress32";
inline constexpr uint32_t PBM_SETRANGE = WM_USER + 1, PBM_SETPOS = WM_USER + 2,
                          PBM_DELTAPOS = WM_USER + 3, PBM_SETSTEP = WM_USER + 4,
                          PBM_STEPIT = WM_USER + 5, PBM_SETRANGE32 = WM_USER + 6,
                          PBM_GETRANGE = WM_USER + 7, PBM_GETPOS = WM_USER + 8;
// Trackbar.
inline constexpr const char* kTrackbarClass = "msctls_trackbar32";
inline constexpr uint32_t TBM_GETPOS = WM_USER, TBM_GETRANGEMIN = WM_USER + 1,
                          TBM_GETRANGEMAX = WM_USER + 2, TBM_SETPOS = WM_USER + 5,
                          TBM_SETRANGE = WM_USER + 6, TBM_SETRANGEMIN = WM_USER + 7,
                          TBM_SETRANGEMAX = WM_USER + 8, TBM_SETTICFREQ = WM_USER + 20,
                          TBM_SETPAGESIZE = WM_USER + 21;
inline constexpr uint32_t TB_LINEUP = 0, TB_LINEDOWN = 1, TB_PAGEUP = 2, TB_PAGEDOWN = 3,
                          TB_THUMBPOSITION = 4, TB_THUMBTRACK = 5, TB_TOP = 6, TB_BOTTOM = 7,
                          TB_ENDTRACK = 8;
// Tab control.
inline constexpr const char* kTabClass = "SysTabControl32";
inline constexpr uint32_t TCM_GETITEMCOUNT = 0x1304, TCM_GETITEMA = 0x1305,
                          TCM_INSERTITEMA = 0x1307, TCM_DELETEALLITEMS = 0x1309,
                          TCM_GETCURSEL = 0x130B, TCM_SETCURSEL = 0x130C,
                          TCM_ADJUSTRECT = 0x1328;
inline constexpr uint32_t TCIF_TEXT = 0x1, TCIF_PARAM = 0x8;
struct TCITEMA {
  uint32_t mask = 0;
  uint32_t dwState = 0;
  uint32_t dwStateMask = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  int iImage = -1;
  LParam lParam = 0;
};
inline constexpr uint32_t TCN_SELCHANGE = static_cast<uint32_t>(-551),
                          TCN_SELCHANGING = static_cast<uint32_t>(-552);

// Owner-drawn controls get WM_DRAWITEM with this.
struct DRAWITEMSTRUCT {
  uint32_t CtlType = 0;  // ODT_BUTTON 4, ODT_STATIC 5
  uint32_t CtlID = 0;
  uint32_t itemID = 0;
  uint32_t itemAction = 0;  // ODA_DRAWENTIRE 1
  uint32_t itemState = 0;   // ODS_SELECTED 1, ODS_DISABLED 4, ODS_FOCUS 0x10
  Hwnd hwndItem = 0;
  HDC hDC = 0;
  RECT rcItem;
  uintptr_t itemData = 0;
};

// ---- property sheets

struct PROPSHEETPAGEA;
using PropSheetPageCallback = uint32_t (*)(Hwnd, uint32_t message, PROPSHEETPAGEA* page);
inline constexpr uint32_t PSP_DEFAULT = 0x0, PSP_DLGINDIRECT = 0x1, PSP_USETITLE = 0x8,
                          PSP_HASHELP = 0x20, PSP_USEREFPARENT = 0x40, PSP_USECALLBACK = 0x80,
                          PSP_PREMATURE = 0x400;
inline constexpr uint32_t PSPCB_RELEASE = 1, PSPCB_CREATE = 2;
struct PROPSHEETPAGEA {
  uint32_t dwSize = sizeof(PROPSHEETPAGEA);
  uint32_t dwFlags = 0;
  HInstance hInstance = 0;
  uint32_t pszTemplate = 0;  // the template's resource id
  const DialogTemplate* pResource = nullptr;  // PSP_DLGINDIRECT
  HIcon hIcon = 0;
  const char* pszTitle = nullptr;
  DlgProc pfnDlgProc = nullptr;
  LParam lParam = 0;
  PropSheetPageCallback pfnCallback = nullptr;
  uint32_t* pcRefParent = nullptr;
};
using HPropSheetPage = uint32_t;
HPropSheetPage CreatePropertySheetPageA(const PROPSHEETPAGEA* page);
bool DestroyPropertySheetPage(HPropSheetPage page);
inline constexpr uint32_t PSH_DEFAULT = 0x0, PSH_PROPTITLE = 0x1, PSH_PROPSHEETPAGE = 0x8,
                          PSH_NOAPPLYNOW = 0x80, PSH_MODELESS = 0x400;
struct PROPSHEETHEADERA {
  uint32_t dwSize = sizeof(PROPSHEETHEADERA);
  uint32_t dwFlags = 0;
  Hwnd hwndParent = 0;
  HInstance hInstance = 0;
  const char* pszCaption = nullptr;
  uint32_t nPages = 0;
  uint32_t nStartPage = 0;
  const HPropSheetPage* phpage = nullptr;          // without PSH_PROPSHEETPAGE
  const PROPSHEETPAGEA* ppsp = nullptr;            // with PSH_PROPSHEETPAGE
};
// Modal: the sheet's result (1 after OK or Apply, 0 after Cancel); modeless (PSH_MODELESS): the
// sheet's window.
intptr_t PropertySheetA(const PROPSHEETHEADERA* header);
inline constexpr uint32_t PSN_FIRST = static_cast<uint32_t>(-200);
inline constexpr uint32_t PSN_SETACTIVE = PSN_FIRST, PSN_KILLACTIVE = PSN_FIRST - 1,
                          PSN_APPLY = PSN_FIRST - 2, PSN_RESET = PSN_FIRST - 3,
                          PSN_HELP = PSN_FIRST - 5, PSN_QUERYINITIALFOCUS = PSN_FIRST - 13;
inline constexpr uint32_t PSM_SETCURSEL = WM_USER + 101, PSM_CHANGED = WM_USER + 104,
                          PSM_UNCHANGED = WM_USER + 109, PSM_GETCURRENTPAGEHWND = WM_USER + 118;
inline constexpr intptr_t PSNRET_NOERROR = 0, PSNRET_INVALID = 1;
struct PSHNOTIFY {
  NMHDR hdr;
  LParam lParam = 0;
};
// The sheet's window class.
inline constexpr const char* kPropertySheetClass = "#32770";

// ---- menus

inline constexpr uint32_t MF_STRING = 0x0, MF_ENABLED = 0x0, MF_UNCHECKED = 0x0,
                          MF_BYCOMMAND = 0x0, MF_GRAYED = 0x1, MF_DISABLED = 0x2,
                          MF_BITMAP = 0x4, MF_CHECKED = 0x8, MF_POPUP = 0x10,
                          MF_MENUBARBREAK = 0x20, MF_MENUBREAK = 0x40, MF_OWNERDRAW = 0x100,
                          MF_BYPOSITION = 0x400, MF_SEPARATOR = 0x800, MF_DEFAULT = 0x1000;
inline constexpr uint32_t SC_SIZE = 0xF000, SC_MOVE = 0xF010, SC_MINIMIZE = 0xF020,
                          SC_MAXIMIZE = 0xF030, SC_CLOSE = 0xF060, SC_RESTORE = 0xF120;
inline constexpr uint32_t TPM_LEFTALIGN = 0x0, TPM_RIGHTBUTTON = 0x2, TPM_CENTERALIGN = 0x4,
                          TPM_RIGHTALIGN = 0x8, TPM_BOTTOMALIGN = 0x20, TPM_NONOTIFY = 0x80,
                          TPM_RETURNCMD = 0x100;
inline constexpr const char* kMenuClass = "#32768";
HMenu CreateMenu();
HMenu CreatePopupMenu();
bool DestroyMenu(HMenu menu);
bool IsMenu(HMenu menu);
// `item` is a command id or, with MF_POPUP, the submenu.
bool AppendMenuA(HMenu menu, uint32_t flags, uintptr_t item, const char* text);
bool InsertMenuA(HMenu menu, uint32_t position, uint32_t flags, uintptr_t item, const char* text);
bool ModifyMenuA(HMenu menu, uint32_t position, uint32_t flags, uintptr_t item, const char* text);
// DeleteMenu destroys a submenu; RemoveMenu keeps it.
bool DeleteMenu(HMenu menu, uint32_t position, uint32_t flags);
bool RemoveMenu(HMenu menu, uint32_t position, uint32_t flags);
// The previous state (MF_GRAYED | MF_DISABLED bits), or -1 when there is no such item.
int EnableMenuItem(HMenu menu, uint32_t item, uint32_t flags);
int CheckMenuItem(HMenu menu, uint32_t item, uint32_t flags);
bool SetMenuDefaultItem(HMenu menu, uint32_t item, bool by_position);
int GetMenuItemCount(HMenu menu);
// The id of the item at a position; -1 for a submenu or no item.
int GetMenuItemID(HMenu menu, int position);
// The state flags of an item (MF_GRAYED, MF_CHECKED, MF_SEPARATOR, MF_POPUP ...), or -1.
int GetMenuState(HMenu menu, uint32_t item, uint32_t flags);
int GetMenuStringA(HMenu menu, uint32_t item, char* buffer, int size, uint32_t flags);
std::string GetMenuString(HMenu menu, uint32_t item, uint32_t flags);
HMenu GetSubMenu(HMenu menu, int position);
bool SetMenuItemBitmaps(HMenu menu, uint32_t position, uint32_t flags, gdi::HBITMAP unchecked,
                        gdi::HBITMAP checked);
// The window's system menu (Restore, Move, Size, Minimize, Maximize, Close), or with `revert`
// a fresh copy.
HMenu GetSystemMenu(Hwnd hwnd, bool revert);
bool SetMenu(Hwnd hwnd, HMenu menu);
HMenu GetMenu(Hwnd hwnd);
// Shows a pop-up menu at a screen point and runs its loop until an item is chosen or the menu
// is dismissed: with TPM_RETURNCMD the chosen id (0 for none), otherwise WM_COMMAND is posted
// to `owner` and the answer is whether an item was chosen.
intptr_t TrackPopupMenu(HMenu menu, uint32_t flags, int x, int y, int reserved, Hwnd owner,
                        const RECT* rect);
bool EndMenu();
// The menu a pop-up menu window shows (0 for another window), and an item's screen rectangle in
// it (the scripted user clicks there).
HMenu MenuOfMenuWindow(Hwnd window);
bool GetMenuItemRect(Hwnd window, HMenu menu, int position, RECT* rect);

// ---- message boxes

inline constexpr uint32_t MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_ABORTRETRYIGNORE = 0x2,
                          MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4, MB_RETRYCANCEL = 0x5,
                          MB_TYPEMASK = 0xF, MB_ICONHAND = 0x10, MB_ICONERROR = 0x10,
                          MB_ICONQUESTION = 0x20, MB_ICONEXCLAMATION = 0x30,
                          MB_ICONWARNING = 0x30, MB_ICONASTERISK = 0x40,
                          MB_ICONINFORMATION = 0x40, MB_ICONMASK = 0xF0,
                          MB_DEFBUTTON1 = 0x0, MB_DEFBUTTON2 = 0x100, MB_DEFBUTTON3 = 0x200,
                          MB_DEFMASK = 0xF00, MB_APPLMODAL = 0x0, MB_SYSTEMMODAL = 0x1000,
                          MB_TASKMODAL = 0x2000, MB_HELP = 0x4000,
                          MB_SETFOREGROUND = 0x10000, MB_TOPMOST = 0x40000;
// A modal box fitted to its text; the id of the button pressed (IDCANCEL/IDOK for Esc and the
// close box when the box has no Cancel).
int MessageBoxA(Hwnd owner, std::string_view text, std::string_view caption, uint32_t type);
// Control ids of a message box: the icon 20, the text 0xFFFF, the buttons their answers.
inline constexpr int kMessageBoxIconId = 20, kMessageBoxTextId = 0xFFFF;
bool MessageBeep(uint32_t type);

// ---- clipboard (text and registered formats as bytes)

inline constexpr uint32_t CF_TEXT = 1, CF_HDROP = 15;
uint32_t RegisterClipboardFormatA(std::string_view name);
void SetClipboardBytes(uint32_t format, std::vector<uint8_t> bytes);
std::optional<std::vector<uint8_t>> GetClipboardBytes(uint32_t format);
void EmptyClipboard();
void SetClipboardText(std::string_view text);
std::optional<std::string> GetClipboardText();

// Makes sure the standard controls' classes exist (every CreateWindow does this).
void RegisterStandardClasses();

}  // namespace platform::user
