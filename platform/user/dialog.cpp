// The dialog manager: one loader that builds dialogs from templates, the dialog window class
// and its default procedure, the modal loop, the dialog keys and the item calls.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/user/dialog.h"
#include "platform/user/internal.h"

namespace platform::user {

using namespace internal;

namespace {

// Builds dialogs from templates, routes their messages and runs the modal loop, keeping one record
// for each dialog in a map keyed by its window. Creation makes a hidden window, attaches the
// dialog procedure, adds the controls, sends WM_INITDIALOG and only then shows the result.
// Messages arrive in DialogWndProc, which offers them to the dialog procedure first and passes
// what it leaves to DefDlgProc. The modal loop feeds IsDialogMessageA until the record is marked
// ended. The map's mutex is not recursive, so it is released before any call that can send a
// message, because the handlers lock it again.
struct DialogState {
  HInstance instance = 0;
  bool modal = false;
  bool ended = false;
  intptr_t result = 0;
  int default_id = IDOK;
  Hwnd last_focus = 0;
};

std::mutex g_dialogs_mu;
// Allocated once and never deleted, so the map stays usable while other static objects are being
// destroyed at exit.
std::map<Hwnd, DialogState>& Dialogs() {
  static auto* m = new std::map<Hwnd, DialogState>;
  return *m;
}

// The caller must hold g_dialogs_mu for as long as it uses the returned pointer, since an erase
// would leave it dangling.
DialogState* StateOf(Hwnd dialog) {
  auto it = Dialogs().find(dialog);
  return it == Dialogs().end() ? nullptr : &it->second;
}

// Picks the messages whose answer is the dialog procedure's own return value, such as the brush
// for WM_CTLCOLOR*. For the others that value only says "handled" and the answer is read from
// DWL_MSGRESULT.
bool ReturnsDirectly(uint32_t message) {
  return (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) ||
         message == WM_INITDIALOG || message == 0x0039 /* WM_COMPAREITEM */ ||
         message == 0x002E /* WM_VKEYTOITEM */ || message == 0x002F /* WM_CHARTOITEM */ ||
         message == 0x0037 /* WM_QUERYDRAGICON */;
}

LResult DialogWndProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  DlgProc proc = reinterpret_cast<DlgProc>(GetWindowLongPtr(hwnd, DWL_DLGPROC));
  if (proc) {
    // Cleared before each call so that a handler which sets no answer yields 0 and not the answer
    // to an earlier message.
    SetWindowLongPtr(hwnd, DWL_MSGRESULT, 0);
    intptr_t handled = proc(hwnd, message, wparam, lparam);
    if (handled) {
      if (ReturnsDirectly(message)) return handled;
      // The handler may have destroyed the dialog, in which case there is no window left to read
      // the answer from.
      return IsWindow(hwnd) ? GetWindowLongPtr(hwnd, DWL_MSGRESULT) : 0;
    }
  }
  if (!IsWindow(hwnd)) return 0;
  return DefDlgProc(hwnd, message, wparam, lparam);
}

std::string Lower(std::string_view s) {
  std::string k(s);
  // The cast to unsigned char is required because tolower is undefined for negative values other
  // than EOF.
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

bool IsPushButton(Hwnd h) {
  if (Lower(GetClassName(h)) != "button") return false;
  // Check boxes, radio buttons and group boxes share the class "button", so the type bits are
  // needed to tell a push button from them.
  uint32_t t = static_cast<uint32_t>(GetWindowLongPtr(h, GWL_STYLE)) & BS_TYPEMASK;
  return t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON;
}

// The dialog's controls in tab order, looking into child dialogs (property pages).
void TabOrder(Hwnd parent, std::vector<Hwnd>* out) {
  for (Hwnd c : GetChildren(parent)) {
    uint32_t style = static_cast<uint32_t>(GetWindowLongPtr(c, GWL_STYLE));
    uint32_t ex = static_cast<uint32_t>(GetWindowLongPtr(c, GWL_EXSTYLE));
    // Tested before the descent, so a hidden page drops out together with all its controls. A
    // visible page contributes its controls but is not listed itself.
    if (!(style & WS_VISIBLE)) continue;
    if (ex & WS_EX_CONTROLPARENT) {
      TabOrder(c, out);
      continue;
    }
    out->push_back(c);
  }
}

// A control's own style decides (its dialog may not be shown yet).
bool Focusable(Hwnd h) {
  uint32_t style = static_cast<uint32_t>(GetWindowLongPtr(h, GWL_STYLE));
  return (style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED);
}

Hwnd FirstTabStop(Hwnd dialog) {
  std::vector<Hwnd> order;
  TabOrder(dialog, &order);
  for (Hwnd h : order)
    if (Focusable(h)) return h;
  return 0;
}

int DefaultButtonId(Hwnd dialog) {
  std::lock_guard g(g_dialogs_mu);
  DialogState* s = StateOf(dialog);
  // Copies the id out under the lock, so callers can send messages afterwards. A window without a
  // record answers IDOK.
  return s ? s->default_id : IDOK;
}

void PressButton(Hwnd dialog, int id) {
  Hwnd button = GetDlgItem(dialog, id);
  // A disabled button blocks the command, but a missing one does not: Esc still sends IDCANCEL in
  // a dialog without a Cancel button, with 0 as the control handle.
  if (button && !IsWindowEnabled(button)) return;
  SendMessage(dialog, WM_COMMAND, static_cast<WParam>(id & 0xFFFF) | (BN_CLICKED << 16), button);
}

std::string ClassFor(const std::string& name) {
  // The predefined names match in any case and become lower case ("ListBox" gives "listbox");
  // other class names pass through exactly as written.
  std::string l = Lower(name);
  if (l == "button" || l == "edit" || l == "static" || l == "listbox" || l == "combobox" ||
      l == "scrollbar")
    return l;
  return name;
}

}  // namespace

SIZE DialogBaseUnits() {
  // Measured on first use and kept, so all later layout uses the same units. The old font goes
  // back into the DC before it is released.
  static SIZE units = [] {
    HDC dc = GetDC(0);
    gdi::HGDIOBJ old = gdi::SelectObject(dc, gdi::DialogFont());
    gdi::TEXTMETRICA tm;
    gdi::GetTextMetricsA(dc, &tm);
    gdi::SelectObject(dc, old);
    ReleaseDC(0, dc);
    return SIZE{tm.tmAveCharWidth, tm.tmHeight};
  }();
  return units;
}

long GetDialogBaseUnits() {
  SIZE u = DialogBaseUnits();
  // Units of 6 by 13 pack to 0x000D0006.
  return static_cast<long>((u.cy << 16) | (u.cx & 0xFFFF));
}

bool MapDialogRect(Hwnd /*dialog*/, RECT* rect) {
  if (!rect) return false;
  SIZE u = DialogBaseUnits();
  // A horizontal unit is a quarter of the average character width, a vertical one an eighth of the
  // height, and the division truncates. With base units of 6 by 13, the point (50, 14) becomes
  // (75, 22).
  rect->left = rect->left * u.cx / 4;
  rect->right = rect->right * u.cx / 4;
  rect->top = rect->top * u.cy / 8;
  rect->bottom = rect->bottom * u.cy / 8;
  return true;
}

namespace {
void EnsureDialogClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSA wc;
    wc.style = CS_DBLCLKS | CS_SAVEBITS;
    wc.lpfnWndProc = DialogWndProc;
    // The extra bytes hold the DWL_DLGPROC and DWL_MSGRESULT slots that DialogWndProc uses.
    wc.cbWndExtra = 32;
    wc.hCursor = IDC_ARROW;
    wc.lpszClassName = kDialogClass;
    RegisterSystemClass(&wc);
  });
}
}  // namespace

Hwnd CreateDialogIndirectParamA(HInstance instance, const DialogTemplate& tmpl, Hwnd owner,
                                DlgProc proc, LParam param) {
  RegisterStandardClasses();
  EnsureDialogClass();
  SIZE u = DialogBaseUnits();
  auto px = [&](int v) { return v * u.cx / 4; };
  auto py = [&](int v) { return v * u.cy / 8; };
  // Kept hidden while it is built, so the dialog appears only once its controls exist and
  // WM_INITDIALOG has run.
  uint32_t style = tmpl.style & ~WS_VISIBLE;
  uint32_t ex = tmpl.ex_style;
  bool child = (style & WS_CHILD) || (tmpl.style & DS_CONTROL);
  if (tmpl.style & DS_CONTROL) {
    style = (style & ~(WS_CAPTION | WS_SYSMENU | WS_POPUP)) | WS_CHILD;
    // This style is what makes TabOrder descend into the page, so its controls join the tab order
    // of the dialog around it.
    ex |= WS_EX_CONTROLPARENT;
  }
  if (!child && (tmpl.style & DS_MODALFRAME)) ex |= WS_EX_DLGMODALFRAME;
  // The template's size is that of the client area, so the frame and caption are added around it.
  RECT in = NonClientInsets(style, ex, child);
  int width = px(tmpl.cx) + in.left + in.right;
  int height = py(tmpl.cy) + in.top + in.bottom;
  int x = px(tmpl.x), y = py(tmpl.y);
  // A child keeps its template position, relative to its parent. A top-level dialog is centred in
  // the work area with DS_CENTER; otherwise its position counts from the owner's client origin, or
  // from the screen's without an owner.
  if (!child) {
    if (tmpl.style & DS_CENTER) {
      RECT work = GetWorkArea();
      x = work.left + (work.width() - width) / 2;
      y = work.top + (work.height() - height) / 2;
    } else if (owner) {
      POINT o{0, 0};
      ClientToScreen(owner, &o);
      x += o.x;
      y += o.y;
    }
  }
  Hwnd dialog = CreateWindowExA(ex, kDialogClass, tmpl.caption, style, x, y, width, height,
                                owner, 0, instance, nullptr);
  if (!dialog) return 0;
  {
    std::lock_guard g(g_dialogs_mu);
    DialogState& s = Dialogs()[dialog];
    s.instance = instance;
  }
  // Attached after the window is made, so messages sent during creation go to DefDlgProc and the
  // dialog procedure does not see them.
  SetWindowLongPtr(dialog, DWL_DLGPROC, reinterpret_cast<intptr_t>(proc));
  int default_id = IDOK;
  bool default_found = false;
  for (const DialogItem& item : tmpl.items) {
    Hwnd c = CreateWindowExA(item.ex_style, ClassFor(item.class_name), item.text,
                             item.style | WS_CHILD, px(item.x), py(item.y), px(item.cx),
                             py(item.cy), dialog, static_cast<HMenu>(item.id), instance, nullptr);
    if (!c) {
      // One failed control abandons the whole dialog. The explicit erase also covers a dialog
      // procedure that handles WM_NCDESTROY itself and so keeps DefDlgProc from removing the
      // record; erasing an absent key does nothing.
      DestroyWindow(dialog);
      std::lock_guard g(g_dialogs_mu);
      Dialogs().erase(dialog);
      return 0;
    }
    SendMessage(c, WM_SETFONT, gdi::DialogFont(), 0);
    // The first default push button in template order wins, and IDOK remains if there is none.
    if (!default_found && Lower(item.class_name) == "button" &&
        (item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
      default_id = item.id;
      default_found = true;
    }
  }
  {
    // Stored before WM_INITDIALOG, so a DM_SETDEFID sent by that handler takes precedence.
    std::lock_guard g(g_dialogs_mu);
    Dialogs()[dialog].default_id = default_id;
  }
  Hwnd first = FirstTabStop(dialog);
  // A nonzero answer asks for the default focus; zero means the handler has placed the focus
  // itself. The handler may also destroy the control or the dialog, hence the checks here and
  // below.
  if (SendMessage(dialog, WM_INITDIALOG, first, param) && first && IsWindow(first)) SetFocus(first);
  if (!IsWindow(dialog)) return 0;
  if (tmpl.style & WS_VISIBLE) ShowWindow(dialog, SW_SHOWNORMAL);
  return dialog;
}

Hwnd CreateDialogParamA(HInstance instance, uint32_t template_id, Hwnd owner, DlgProc proc,
                        LParam param) {
  const DialogTemplate* t = FindDialogTemplate(instance, template_id);
  if (!t) {
    SetLastError(1812);  // ERROR_RESOURCE_DATA_NOT_FOUND
    return 0;
  }
  // Works from a copy, so nothing the handlers do to the module's resources can change the item
  // list while it is being walked.
  DialogTemplate copy = *t;
  return CreateDialogIndirectParamA(instance, copy, owner, proc, param);
}

intptr_t DialogBoxIndirectParamA(HInstance instance, const DialogTemplate& tmpl, Hwnd owner,
                                 DlgProc proc, LParam param) {
  DialogTemplate visible = tmpl;
  // Creation must not show the dialog yet: that waits until it is marked modal and the owner is
  // disabled.
  visible.style &= ~WS_VISIBLE;
  // Remembered so that an owner which was already disabled, for instance by an outer modal dialog,
  // is not enabled at the end.
  bool owner_enabled = owner && IsWindowEnabled(owner);
  Hwnd dialog = CreateDialogIndirectParamA(instance, visible, owner, proc, param);
  if (!dialog) return -1;
  {
    std::lock_guard g(g_dialogs_mu);
    if (DialogState* s = StateOf(dialog)) s->modal = true;
  }
  // Done only after creation has succeeded, so a return of -1 leaves the owner untouched.
  if (owner_enabled) EnableWindow(owner, false);
  bool ended;
  {
    std::lock_guard g(g_dialogs_mu);
    DialogState* s = StateOf(dialog);
    // The WM_INITDIALOG handler may already have called EndDialog. Such a dialog is never shown,
    // and the loop below stops at its first check.
    ended = !s || s->ended;
  }
  if (!ended) ShowWindow(dialog, SW_SHOWNORMAL);
  Msg m;
  for (;;) {
    {
      // Checked before every wait, because the message just dispatched may have ended the dialog
      // and GetMessage could then block.
      std::lock_guard g(g_dialogs_mu);
      DialogState* s = StateOf(dialog);
      if (!s || s->ended) break;
    }
    if (!GetMessage(&m, 0)) {
      // WM_QUIT is meant for the whole thread, so it is posted again with its exit code for the
      // outer loop; this dialog then returns the result recorded so far, 0 by default.
      PostQuitMessage(static_cast<int>(m.wparam));
      break;
    }
    if (!IsDialogMessageA(dialog, &m)) {
      TranslateMessage(m);
      DispatchMessage(m);
    }
  }
  intptr_t result = 0;
  {
    std::lock_guard g(g_dialogs_mu);
    if (DialogState* s = StateOf(dialog)) result = s->result;
  }
  // Enabled before the dialog goes away, because a disabled owner could not take the activation
  // back.
  if (owner_enabled) EnableWindow(owner, true);
  if (IsWindow(dialog)) {
    ShowWindow(dialog, SW_HIDE);
    if (owner && IsWindow(owner)) SetForegroundWindow(owner);
    DestroyWindow(dialog);
  }
  return result;
}

intptr_t DialogBoxParamA(HInstance instance, uint32_t template_id, Hwnd owner, DlgProc proc,
                         LParam param) {
  const DialogTemplate* t = FindDialogTemplate(instance, template_id);
  if (!t) return -1;
  DialogTemplate copy = *t;
  return DialogBoxIndirectParamA(instance, copy, owner, proc, param);
}

bool EndDialog(Hwnd dialog, intptr_t result) {
  bool modal;
  {
    std::lock_guard g(g_dialogs_mu);
    DialogState* s = StateOf(dialog);
    if (!s) return false;
    s->ended = true;
    s->result = result;
    modal = s->modal;
  }
  // Without the modal mark, only the result is recorded and the window stays. That covers modeless
  // dialogs and a call made during WM_INITDIALOG, before the mark is set.
  if (modal) {
    ShowWindow(dialog, SW_HIDE);
    PostMessage(dialog, WM_NULL, 0, 0);  // wakes the modal loop
  }
  return true;
}

LResult DefDlgProc(Hwnd dialog, uint32_t message, WParam wparam, LParam lparam) {
  switch (message) {
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(dialog, &r);
      gdi::FillRect(static_cast<HDC>(wparam), &r, gdi::GetSysColorBrush(gdi::COLOR_BTNFACE));
      // Nonzero says the background is done, so no further erasing is needed.
      return 1;
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
      // Colours and brush belong together: ParentBrush in the controls takes a nonzero answer as
      // meaning that the DC's colours are set too.
      gdi::SetBkColor(static_cast<HDC>(wparam), gdi::GetSysColor(gdi::COLOR_BTNFACE));
      gdi::SetTextColor(static_cast<HDC>(wparam), gdi::GetSysColor(gdi::COLOR_BTNTEXT));
      return gdi::GetSysColorBrush(gdi::COLOR_BTNFACE);
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      gdi::SetBkColor(static_cast<HDC>(wparam), gdi::GetSysColor(gdi::COLOR_WINDOW));
      gdi::SetTextColor(static_cast<HDC>(wparam), gdi::GetSysColor(gdi::COLOR_WINDOWTEXT));
      return gdi::GetSysColorBrush(gdi::COLOR_WINDOW);
    case WM_CLOSE:
      // Closing does not destroy the window. It becomes a press of Cancel, so the dialog procedure
      // decides, and a disabled Cancel button blocks it.
      PressButton(dialog, IDCANCEL);
      return 0;
    case WM_SYSCOMMAND:
      // The system uses the low four bits of the command itself, so they are masked off before
      // comparing.
      if ((wparam & 0xFFF0) == SC_CLOSE) {
        SendMessage(dialog, WM_CLOSE, 0, 0);
        return 0;
      }
      return DefWindowProc(dialog, message, wparam, lparam);
    case WM_SETFOCUS: {
      Hwnd target;
      {
        std::lock_guard g(g_dialogs_mu);
        DialogState* s = StateOf(dialog);
        target = s ? s->last_focus : 0;
      }
      // The remembered control may since have been destroyed, hidden or disabled; then the first
      // tab stop takes its place.
      if (!target || !IsWindow(target) || !Focusable(target)) target = FirstTabStop(dialog);
      if (target) SetFocus(target);
      return 0;
    }
    case WM_ACTIVATE:
      // On deactivation the focused control is noted, which lets WM_SETFOCUS return to it later.
      if (wparam == 0) {
        Hwnd f = GetFocus();
        if (f && IsChild(dialog, f)) {
          std::lock_guard g(g_dialogs_mu);
          if (DialogState* s = StateOf(dialog)) s->last_focus = f;
        }
      }
      return 0;
    case DM_GETDEFID:
      // The id is in the low word under a constant high word: a default of 1 gives 0x534B0001.
      return (0x534B << 16) | (DefaultButtonId(dialog) & 0xFFFF);
    case DM_SETDEFID: {
      std::lock_guard g(g_dialogs_mu);
      if (DialogState* s = StateOf(dialog)) s->default_id = static_cast<int>(wparam);
      return 1;
    }
    case WM_NEXTDLGCTL: {
      // A nonzero low word in lparam makes wparam the window to focus; otherwise wparam is a
      // direction, nonzero for backwards.
      Hwnd target = lparam & 0xFFFF ? static_cast<Hwnd>(wparam)
                                    : GetNextDlgTabItem(dialog, GetFocus(), wparam != 0);
      if (target) SetFocus(target);
      return 0;
    }
    case WM_GETFONT: return gdi::DialogFont();
    case WM_NCDESTROY: {
      std::lock_guard g(g_dialogs_mu);
      DialogState* s = StateOf(dialog);
      if (s && s->modal)
        s->ended = true;  // the modal loop forgets the state
      else if (s)
        Dialogs().erase(dialog);
      return 0;
    }
    default:
      return DefWindowProc(dialog, message, wparam, lparam);
  }
}

bool IsDialogMessageA(Hwnd dialog, Msg* msg) {
  if (!msg || !dialog || !IsWindow(dialog)) return false;
  // Messages for other windows are refused, and the caller must dispatch them itself.
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return false;
  if (msg->message == WM_KEYDOWN || msg->message == WM_CHAR) {
    uint32_t key = static_cast<uint32_t>(msg->wparam);
    Hwnd focus = GetFocus();
    // Keys are judged by the control with the focus, if it lies in this dialog, and otherwise by
    // the window the message names.
    Hwnd target = focus && (focus == dialog || IsChild(dialog, focus)) ? focus : msg->hwnd;
    // The control says which keys it needs, so an edit field that wants Enter, for example, keeps
    // it from pressing the default button.
    LResult code = SendMessage(target, WM_GETDLGCODE, key, reinterpret_cast<LParam>(msg));
    bool wants_all = code & DLGC_WANTALLKEYS;
    if (msg->message == WM_CHAR) {
      // The characters of the dialog keys were handled with their key.
      if ((key == '\t' && !(code & DLGC_WANTTAB) && !wants_all) ||
          ((key == '\r' || key == 27) && !wants_all))
        return true;
    } else if (key == VK_TAB && !(code & DLGC_WANTTAB) && !wants_all) {
      Hwnd next = GetNextDlgTabItem(dialog, target, IsKeyDown(VK_SHIFT));
      if (next) {
        SetFocus(next);
        // Tabbing into a field that supports selection selects its whole text, so typing replaces
        // it.
        if (SendMessage(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
          SendMessage(next, EM_SETSEL, 0, -1);
      }
      return true;
    } else if (key == VK_RETURN && !wants_all) {
      // A focused push button takes Enter itself; from any other control it goes to the dialog's
      // default button.
      int id = target && IsPushButton(target) && IsChild(dialog, target) ? GetDlgCtrlID(target)
                                                                          : DefaultButtonId(dialog);
      PressButton(dialog, id);
      return true;
    } else if (key == VK_ESCAPE && !wants_all) {
      PressButton(dialog, IDCANCEL);
      return true;
    } else if ((key == VK_LEFT || key == VK_RIGHT || key == VK_UP || key == VK_DOWN) &&
               !(code & DLGC_WANTARROWS) && !wants_all) {
      Hwnd next = GetNextDlgGroupItem(dialog, target, key == VK_LEFT || key == VK_UP);
      if (next && next != target) {
        SetFocus(next);
        // Arrows move the choice along with the focus in a radio group, so the newly focused radio
        // button is clicked.
        if (SendMessage(next, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) SendMessage(next, BM_CLICK, 0, 0);
      }
      return true;
    }
  }
  // All remaining messages are dispatched here, so after true the caller must not dispatch the
  // message again.
  TranslateMessage(*msg);
  DispatchMessage(*msg);
  return true;
}

Hwnd GetDlgItem(Hwnd dialog, int id) {
  // Searches direct children only, so controls inside a nested page are not found through the
  // outer dialog. With duplicate ids the first child wins.
  for (Hwnd c : GetChildren(dialog))
    if (GetDlgCtrlID(c) == id) return c;
  return 0;
}

bool SetDlgItemTextA(Hwnd dialog, int id, std::string_view text) {
  Hwnd h = GetDlgItem(dialog, id);
  return h && SetWindowTextA(h, text);
}

std::string GetDlgItemText(Hwnd dialog, int id) {
  Hwnd h = GetDlgItem(dialog, id);
  return h ? GetWindowText(h) : std::string();
}

int GetDlgItemTextA(Hwnd dialog, int id, char* buffer, int size) {
  Hwnd h = GetDlgItem(dialog, id);
  if (!h) {
    // A missing control still leaves a valid empty string in the buffer.
    if (buffer && size > 0) buffer[0] = 0;
    return 0;
  }
  return GetWindowTextA(h, buffer, size);
}

bool SetDlgItemInt(Hwnd dialog, int id, uint32_t value, bool is_signed) {
  // The same bits read differently: 0xFFFFFFFF becomes "-1" when signed and "4294967295" when not.
  std::string text = is_signed ? std::to_string(static_cast<int32_t>(value)) : std::to_string(value);
  return SetDlgItemTextA(dialog, id, text);
}

uint32_t GetDlgItemInt(Hwnd dialog, int id, bool* translated, bool is_signed) {
  std::string text = GetDlgItemText(dialog, id);
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (is_signed && i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  uint64_t v = 0;
  size_t start = i;
  // Stopping once the value passes 32 bits keeps the 64-bit sum from overflowing, however long the
  // text is.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= 0xFFFFFFFFu)
    v = v * 10 + static_cast<uint64_t>(text[i++] - '0');
  // Needs at least one digit and nothing after the digits, so "12a", an empty field and a missing
  // control all fail. Failure returns 0 just as the text "0" does; only `translated` tells them
  // apart.
  bool ok = i > start && i == text.size() && v <= 0xFFFFFFFFu;
  if (translated) *translated = ok;
  if (!ok) return 0;
  // Negative values come back in two's complement: "-5" gives 0xFFFFFFFB.
  return negative ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : static_cast<uint32_t>(v);
}

LResult SendDlgItemMessageA(Hwnd dialog, int id, uint32_t message, WParam wparam, LParam lparam) {
  Hwnd h = GetDlgItem(dialog, id);
  return h ? SendMessage(h, message, wparam, lparam) : 0;
}

bool CheckDlgButton(Hwnd dialog, int id, uint32_t check) {
  Hwnd h = GetDlgItem(dialog, id);
  if (!h) return false;
  SendMessage(h, BM_SETCHECK, check, 0);
  return true;
}

uint32_t IsDlgButtonChecked(Hwnd dialog, int id) {
  Hwnd h = GetDlgItem(dialog, id);
  return h ? static_cast<uint32_t>(SendMessage(h, BM_GETCHECK, 0, 0)) : 0;
}

bool CheckRadioButton(Hwnd dialog, int first, int last, int check) {
  // Ids without a control are skipped. A `check` outside the range clears the whole group.
  for (int id = first; id <= last; ++id)
    if (Hwnd h = GetDlgItem(dialog, id)) SendMessage(h, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  return true;
}

Hwnd GetNextDlgTabItem(Hwnd dialog, Hwnd control, bool previous) {
  std::vector<Hwnd> order;
  TabOrder(dialog, &order);
  std::vector<Hwnd> stops;
  for (Hwnd h : order)
    if (Focusable(h) || h == control) stops.push_back(h);
  if (stops.empty()) return 0;
  auto it = std::find(stops.begin(), stops.end(), control);
  size_t n = stops.size();
  // For an unknown control the start is chosen so that the first step wraps: forwards from n - 1
  // to 0, backwards from 0 to n - 1.
  size_t i = it == stops.end() ? (previous ? 0 : n - 1) : static_cast<size_t>(it - stops.begin());
  for (size_t k = 0; k < n; ++k) {
    // Adding n first keeps the unsigned index from going below zero: with n = 3, stepping back
    // from 0 gives 2.
    i = previous ? (i + n - 1) % n : (i + 1) % n;
    if (Focusable(stops[i])) return stops[i];
  }
  return control;
}

Hwnd GetNextDlgGroupItem(Hwnd dialog, Hwnd control, bool previous) {
  std::vector<Hwnd> order;
  TabOrder(dialog, &order);
  auto it = std::find(order.begin(), order.end(), control);
  if (it == order.end()) return 0;
  // The group runs from the control with WS_GROUP at or before it to the next one.
  size_t i = static_cast<size_t>(it - order.begin());
  // With six controls and WS_GROUP on 0 and 3, a control at 4 belongs to the group from 3 up to,
  // but not including, 6. Without such a mark before it, the group starts at 0.
  size_t start = i;
  while (start > 0 && !(GetWindowLongPtr(order[start], GWL_STYLE) & WS_GROUP)) --start;
  size_t end = i + 1;
  while (end < order.size() && !(GetWindowLongPtr(order[end], GWL_STYLE) & WS_GROUP)) ++end;
  size_t n = end - start;
  size_t k = i - start;
  for (size_t step = 0; step < n; ++step) {
    k = previous ? (k + n - 1) % n : (k + 1) % n;
    Hwnd h = order[start + k];
    uint32_t style = static_cast<uint32_t>(GetWindowLongPtr(h, GWL_STYLE));
    // WS_TABSTOP is not required here, since usually only one radio button of a group carries it
    // and the arrows must reach the others.
    if ((style & WS_VISIBLE) && !(style & WS_DISABLED)) return h;
  }
  return control;
}

}  // namespace platform::user
