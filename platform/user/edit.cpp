// The Edit class: single-line text entry (and simple multi-line text), selection, limits,
// read-only, digits only, the clipboard.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/user/controls.h"

namespace platform::user::controls {

namespace {

// Implements a text-entry control as one window procedure working on per-window state made at
// WM_CREATE and destroyed at WM_NCDESTROY. Typing, deleting, cutting and pasting go through
// Replace, which swaps the selection for new text, applies the length limit, scrolls the caret
// into view and notifies the parent. The selection is the span between caret and anchor, so equal
// values mean a bare caret. Both are byte offsets into the text. Style bits are read from the
// window as messages arrive, so a style change takes effect at the next message.
struct EditState {
  std::string text;
  size_t caret = 0;
  size_t anchor = 0;  // the other end of the selection
  size_t limit = 30000;
  int scroll = 0;     // pixels scrolled to the left (single line)
  bool focused = false;
  gdi::HFONT font = 0;
};

size_t SelStart(const EditState& s) { return std::min(s.caret, s.anchor); }
size_t SelEnd(const EditState& s) { return std::max(s.caret, s.anchor); }

// The mask has one asterisk per byte, so caret and selection offsets into the real text can be
// used unchanged on the displayed string. Code that measures or draws must use this string, not
// the text itself.
std::string Shown(Hwnd hwnd, const std::string& text) {
  return (StyleOf(hwnd) & ES_PASSWORD) ? std::string(text.size(), '*') : text;
}

int TextWidth(HDC dc, const std::string& text) {
  SIZE size;
  gdi::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  return size.cx;
}

// The repaint is requested before the parent hears of the change, and EN_UPDATE precedes
// EN_CHANGE.
void Changed(Hwnd hwnd) {
  InvalidateRect(hwnd, nullptr, true);
  NotifyParent(hwnd, EN_UPDATE);
  NotifyParent(hwnd, EN_CHANGE);
}

// Keeps the caret in view of a single-line edit.
void Scroll(Hwnd hwnd, EditState& s) {
  if (StyleOf(hwnd) & ES_MULTILINE) return;
  HDC dc = GetDC(hwnd);
  SelectControlFont(dc, s.font);
  RECT r;
  GetClientRect(hwnd, &r);
  // The 4 pixels are the 2-pixel margins that Paint leaves on the left and right.
  int width = r.width() - 4;
  int x = TextWidth(dc, Shown(hwnd, s.text.substr(0, s.caret)));
  // With a width of 90 and the caret at 120, scroll becomes 30, which puts the caret at the right
  // edge.
  if (x - s.scroll > width) s.scroll = x - width;
  // Moving left past the view leaves about a third of the width visible before the caret. With
  // width 90, scroll 200 and the caret at 100, scroll becomes 70; near the start of the text it
  // stops at 0.
  if (x < s.scroll) s.scroll = std::max(0, x - width / 3);
  ReleaseDC(hwnd, dc);
}

// With an empty selection this inserts at the caret, and with an empty string it deletes the
// selection. It doesn't check ES_READONLY, so callers that must respect that style test it first.
void Replace(Hwnd hwnd, EditState& s, const std::string& with) {
  size_t a = SelStart(s), b = SelEnd(s);
  std::string insert = with;
  // Room is the limit less the text that survives. With limit 10, 8 characters and 3 selected, 5
  // survive and 5 may be inserted. The comparison comes first because the sizes are unsigned and
  // the subtraction would wrap if the survivors already exceeded the limit.
  size_t room = s.limit > s.text.size() - (b - a) ? s.limit - (s.text.size() - (b - a)) : 0;
  bool cut = insert.size() > room;
  if (cut) insert.resize(room);
  s.text.replace(a, b - a, insert);
  s.caret = s.anchor = a + insert.size();
  Scroll(hwnd, s);
  Changed(hwnd);
  // Overlong input is shortened, not refused, and the parent learns of it only after the change
  // notifications.
  if (cut) NotifyParent(hwnd, EN_MAXTEXT);
}

size_t CaretFromPoint(Hwnd hwnd, EditState& s, int x) {
  HDC dc = GetDC(hwnd);
  SelectControlFont(dc, s.font);
  std::string shown = Shown(hwnd, s.text);
  size_t best = shown.size();
  for (size_t i = 0; i <= shown.size(); ++i) {
    int w = TextWidth(dc, shown.substr(0, i)) - s.scroll + 2;
    int next = i < shown.size() ? TextWidth(dc, shown.substr(0, i + 1)) - s.scroll + 2 : w;
    // The caret goes to the nearer side of the character hit. With 10-pixel characters and no
    // scroll, the first spans 2 to 12, so x = 6 gives offset 0 and x = 8 gives offset 1. A point
    // past the last character keeps the initial value, the end of the text.
    if (x < (w + next) / 2) {
      best = i;
      break;
    }
  }
  ReleaseDC(hwnd, dc);
  return best;
}

void Paint(Hwnd hwnd, EditState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  uint32_t style = StyleOf(hwnd);
  bool enabled = IsWindowEnabled(hwnd);
  bool read_only = style & ES_READONLY;
  gdi::HBRUSH bg = (read_only || !enabled)
                       ? ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC, gdi::COLOR_BTNFACE)
                       : ParentBrush(hwnd, dc, WM_CTLCOLOREDIT, gdi::COLOR_WINDOW);
  gdi::FillRect(dc, &r, bg);
  SelectControlFont(dc, s.font);
  gdi::SetBkMode(dc, gdi::TRANSPARENT);
  // This follows the ParentBrush call, which is given the DC, so gray is the color in force when
  // the text is drawn.
  if (!enabled) gdi::SetTextColor(dc, gdi::GetSysColor(gdi::COLOR_GRAYTEXT));
  std::string shown = Shown(hwnd, s.text);
  gdi::TEXTMETRICA tm;
  gdi::GetTextMetricsA(dc, &tm);
  // Multi-line text is word-wrapped by DrawTextA and the function returns here, so scrolling,
  // alignment, selection and caret drawing apply to single-line edits only. DT_NOPREFIX keeps an
  // ampersand from being taken as an underline mark.
  if (style & ES_MULTILINE) {
    RECT t{r.left + 2, r.top + 1, r.right - 2, r.bottom};
    gdi::DrawTextA(dc, shown.c_str(), -1, &t, gdi::DT_WORDBREAK | gdi::DT_NOPREFIX);
    EndPaint(hwnd, &ps);
    return;
  }
  int y = r.top + std::max(0, (r.height() - tm.tmHeight) / 2);
  int x0 = r.left + 2 - s.scroll;
  if (style & (ES_CENTER | ES_RIGHT)) {
    int w = TextWidth(dc, shown);
    // Centering and right alignment apply only while the text fits. Longer text keeps the scrolled
    // left origin, so the caret can still be followed.
    if (w < r.width() - 4) x0 = (style & ES_CENTER) ? r.left + (r.width() - w) / 2 : r.right - 2 - w;
  }
  gdi::TextOutA(dc, x0, y, shown.c_str(), static_cast<int>(shown.size()));
  // The selected part is drawn a second time over the plain text, on a highlight bar starting at
  // the same pixel offset. It shows only while the control has the focus.
  if (s.focused && SelStart(s) != SelEnd(s)) {
    int a = x0 + TextWidth(dc, shown.substr(0, SelStart(s)));
    int b = x0 + TextWidth(dc, shown.substr(0, SelEnd(s)));
    RECT sel{a, y, b, y + tm.tmHeight};
    gdi::FillRect(dc, &sel, gdi::GetSysColorBrush(gdi::COLOR_HIGHLIGHT));
    gdi::SetTextColor(dc, gdi::GetSysColor(gdi::COLOR_HIGHLIGHTTEXT));
    std::string part = shown.substr(SelStart(s), SelEnd(s) - SelStart(s));
    gdi::TextOutA(dc, a, y, part.c_str(), static_cast<int>(part.size()));
  }
  if (s.focused && !read_only) {
    int cx = x0 + TextWidth(dc, shown.substr(0, s.caret));
    RECT caret{cx, y, cx + 1, y + tm.tmHeight};
    gdi::FillRect(dc, &caret, gdi::GetStockObject(gdi::BLACK_BRUSH));
  }
  EndPaint(hwnd, &ps);
}

LResult EditProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  // This is null until WM_CREATE has made the state, so the first switch handles creation and
  // destruction without it, and other messages arriving in that time go to DefWindowProc.
  EditState* s = StateOf<EditState>(hwnd);
  switch (message) {
    case WM_CREATE: {
      EditState* ns = CreateState<EditState>(hwnd);
      const CREATESTRUCTA* cs = reinterpret_cast<const CREATESTRUCTA*>(lparam);
      if (cs && cs->lpszName) ns->text = cs->lpszName;
      return 0;
    }
    case WM_NCDESTROY:
      DestroyState<EditState>(hwnd);
      return 0;
    default:
      break;
  }
  if (!s) return DefWindowProc(hwnd, message, wparam, lparam);
  uint32_t style = StyleOf(hwnd);
  bool read_only = style & ES_READONLY;
  switch (message) {
    case WM_PAINT:
      Paint(hwnd, *s);
      return 0;
    // Paint fills the whole client area itself, so reporting the background as erased avoids a
    // separate erase.
    case WM_ERASEBKGND: return 1;
    case WM_SETFONT:
      s->font = static_cast<gdi::HFONT>(wparam);
      if (lparam) InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_GETFONT: return s->font;
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lparam);
      s->text = text ? text : "";
      if (s->text.size() > s->limit) s->text.resize(s->limit);
      s->caret = s->anchor = 0;
      s->scroll = 0;
      Changed(hwnd);
      return 1;
    }
    case WM_GETTEXTLENGTH: return static_cast<LResult>(s->text.size());
    case WM_GETTEXT: {
      char* out = reinterpret_cast<char*>(lparam);
      if (!out || wparam == 0) return 0;
      // One byte is kept for the terminator: a 4-byte buffer and the text "hello" give "hel" and a
      // return of 3. The zero check above keeps wparam - 1 from wrapping.
      size_t n = std::min<size_t>(s->text.size(), wparam - 1);
      std::memcpy(out, s->text.data(), n);
      out[n] = 0;
      return static_cast<LResult>(n);
    }
    case WM_ENABLE:
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_GETDLGCODE: {
      LResult code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      if ((style & ES_MULTILINE) && (style & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_SETFOCUS:
      s->focused = true;
      InvalidateRect(hwnd, nullptr, true);
      NotifyParent(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      s->focused = false;
      InvalidateRect(hwnd, nullptr, true);
      NotifyParent(hwnd, EN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      s->caret = s->anchor = CaretFromPoint(hwnd, *s, LowWord(lparam));
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_CHAR: {
      char c = static_cast<char>(wparam);
      if (read_only) return 0;
      if (c == '\b') {
        // With nothing selected, Backspace first selects the character before the caret, then
        // deletes it as a selection. At caret 3 the anchor becomes 2, and at caret 0 nothing
        // happens and the parent isn't notified.
        if (SelStart(*s) == SelEnd(*s) && s->caret > 0) s->anchor = s->caret - 1;
        if (SelStart(*s) != SelEnd(*s)) Replace(hwnd, *s, "");
        return 0;
      }
      if (c == 1) {  // Ctrl+A
        s->anchor = 0;
        s->caret = s->text.size();
        InvalidateRect(hwnd, nullptr, true);
        return 0;
      }
      // Remaining control characters, Enter and Tab included, are dropped here and never enter the
      // text by typing.
      if (static_cast<unsigned char>(c) < 32) return 0;
      if ((style & ES_NUMBER) && !std::isdigit(static_cast<unsigned char>(c))) {
        MessageBeep(0);
        return 0;
      }
      if (style & ES_UPPERCASE) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (style & ES_LOWERCASE) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      Replace(hwnd, *s, std::string(1, c));
      return 0;
    }
    case WM_KEYDOWN: {
      bool shift = IsKeyDown(VK_SHIFT);
      size_t old = s->caret;
      switch (wparam) {
        case VK_LEFT: if (s->caret > 0) --s->caret; break;
        case VK_RIGHT: if (s->caret < s->text.size()) ++s->caret; break;
        case VK_HOME: s->caret = 0; break;
        case VK_END: s->caret = s->text.size(); break;
        case VK_DELETE:
          if (!read_only) {
            if (SelStart(*s) == SelEnd(*s) && s->caret < s->text.size()) s->anchor = s->caret + 1;
            if (SelStart(*s) != SelEnd(*s)) Replace(hwnd, *s, "");
          }
          // Returns past the anchor handling below, since Replace has already collapsed the
          // selection, scrolled and repainted.
          return 0;
        default: return 0;
      }
      // With Shift held the anchor stays put and the selection grows or shrinks. Without it the
      // selection collapses, even if the caret couldn't move, which is why the next test also
      // repaints when Shift is up.
      if (!shift) s->anchor = s->caret;
      if (old != s->caret || !shift) {
        Scroll(hwnd, *s);
        InvalidateRect(hwnd, nullptr, true);
      }
      return 0;
    }
    case EM_GETSEL: {
      if (wparam) *reinterpret_cast<uint32_t*>(wparam) = static_cast<uint32_t>(SelStart(*s));
      if (lparam) *reinterpret_cast<uint32_t*>(lparam) = static_cast<uint32_t>(SelEnd(*s));
      // The result packs the end into the high half and the start into the low 16 bits: a
      // selection from 2 to 5 gives 0x50002. The optional pointers receive 32-bit offsets.
      return static_cast<LResult>((SelEnd(*s) << 16) | (SelStart(*s) & 0xFFFF));
    }
    case EM_SETSEL: {
      intptr_t a = static_cast<intptr_t>(wparam), b = lparam;
      size_t n = s->text.size();
      // A negative start drops the selection at the present caret. Otherwise a negative end means
      // the end of the text, so 0 and -1 select everything, and larger offsets are clamped to the
      // length.
      if (a < 0) {
        s->anchor = s->caret;
      } else {
        s->anchor = std::min<size_t>(static_cast<size_t>(a), n);
        s->caret = b < 0 ? n : std::min<size_t>(static_cast<size_t>(b), n);
      }
      Scroll(hwnd, *s);
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    }
    case EM_REPLACESEL: {
      const char* text = reinterpret_cast<const char*>(lparam);
      // There is no read-only test here, so a program can still change text the user can't edit.
      Replace(hwnd, *s, text ? text : "");
      return 0;
    }
    case EM_LIMITTEXT:
      // Zero asks for the largest limit, not for an empty edit.
      s->limit = wparam ? wparam : 0x7FFFFFFE;
      if (s->text.size() > s->limit) s->text.resize(s->limit);
      return 0;
    case EM_GETLIMITTEXT: return static_cast<LResult>(s->limit);
    case EM_SETREADONLY:
      SetWindowLongPtr(hwnd, GWL_STYLE, wparam ? (style | ES_READONLY) : (style & ~ES_READONLY));
      InvalidateRect(hwnd, nullptr, true);
      return 1;
    case WM_COPY:
    case WM_CUT:
      if (SelStart(*s) != SelEnd(*s) && !(style & ES_PASSWORD))
        SetClipboardText(s->text.substr(SelStart(*s), SelEnd(*s) - SelStart(*s)));
      if (message == WM_CUT && !read_only) Replace(hwnd, *s, "");
      return 0;
    case WM_PASTE:
      if (!read_only)
        if (auto text = GetClipboardText()) {
          std::string clean;
          // Line breaks, tabs and other control bytes are removed, and with ES_NUMBER non-digits
          // too: "12-3" pastes as "123". What remains replaces the selection, even if it is empty.
          for (char c : *text)
            if (static_cast<unsigned char>(c) >= 32 &&
                (!(style & ES_NUMBER) || std::isdigit(static_cast<unsigned char>(c))))
              clean += c;
          Replace(hwnd, *s, clean);
        }
      return 0;
    case WM_CLEAR:
      if (!read_only) Replace(hwnd, *s, "");
      return 0;
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterEdit() { RegisterControlClass("Edit", EditProc, CS_DBLCLKS, IDC_IBEAM); }

}  // namespace platform::user::controls
