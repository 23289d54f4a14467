// The Static class: texts, icons, bitmaps, filled and framed rectangles and etched lines.
#include <cstdlib>

#include "platform/user/controls.h"

namespace platform::user::controls {

namespace {

// own_bitmap is true only for a bitmap this control loaded from its own text. It decides who
// deletes the bitmap: the control, or the program that passed it in.
struct StaticState {
  gdi::HFONT font = 0;
  HIcon icon = 0;
  gdi::HBITMAP bitmap = 0;
  bool own_bitmap = false;
};

uint32_t Kind(Hwnd h) { return StyleOf(h) & SS_TYPEMASK; }

// "#N" as a resource id.
uint32_t ResourceId(const std::string& text) {
  // "#12" gives 12. Plain text, a lone "#" and "#abc" all give 0, which LoadImage takes as no
  // resource.
  if (text.size() < 2 || text[0] != '#') return 0;
  return static_cast<uint32_t>(std::strtoul(text.c_str() + 1, nullptr, 10));
}

// Runs once, at creation, and reads the window text as a resource number for the icon and bitmap
// kinds. For other kinds the text stays plain text, even when it looks like "#12".
void LoadImage(Hwnd hwnd, StaticState& s, const std::string& text) {
  uint32_t id = ResourceId(text);
  if (!id) return;
  HInstance module = static_cast<HInstance>(GetWindowLongPtr(hwnd, GWL_HINSTANCE));
  RECT r;
  GetClientRect(hwnd, &r);
  if (Kind(hwnd) == SS_ICON) {
    s.icon = LoadIconA(module, id);
    // Without SS_CENTERIMAGE the control takes the size of its image, whatever size it was created
    // with. With it the control keeps its size and Paint centres the image.
    if (s.icon && !(StyleOf(hwnd) & SS_CENTERIMAGE)) {
      gdi::SIZE is = gdi::IconSize(s.icon);
      SetWindowPos(hwnd, 0, 0, 0, is.cx, is.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  } else if (Kind(hwnd) == SS_BITMAP) {
    s.bitmap = LoadBitmapA(module, id);
    s.own_bitmap = s.bitmap != 0;
    if (s.bitmap && !(StyleOf(hwnd) & SS_CENTERIMAGE)) {
      gdi::BITMAP bm;
      gdi::GetObjectA(s.bitmap, sizeof bm, &bm);
      SetWindowPos(hwnd, 0, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
}

// Draws the kind's content first and the optional sunken edge last, so that the edge lies on top
// for every kind. r must stay the full client area until then, which is why edges are drawn on
// copies.
void Paint(Hwnd hwnd, StaticState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  uint32_t kind = Kind(hwnd);
  uint32_t style = StyleOf(hwnd);
  auto fill = [&](int color) { gdi::FillRect(dc, &r, gdi::GetSysColorBrush(color)); };
  auto frame = [&](int color) { gdi::FrameRect(dc, &r, gdi::GetSysColorBrush(color)); };
  switch (kind) {
    case SS_BLACKRECT: fill(gdi::COLOR_WINDOWFRAME); break;
    case SS_GRAYRECT: fill(gdi::COLOR_BTNSHADOW); break;
    case SS_WHITERECT: fill(gdi::COLOR_WINDOW); break;
    case SS_BLACKFRAME: frame(gdi::COLOR_WINDOWFRAME); break;
    case SS_GRAYFRAME: frame(gdi::COLOR_BTNSHADOW); break;
    case SS_WHITEFRAME: frame(gdi::COLOR_WINDOW); break;
    case SS_ETCHEDHORZ: {
      RECT line{r.left, r.top, r.right, r.top + 2};
      gdi::DrawEdge(dc, &line, gdi::EDGE_ETCHED, gdi::BF_TOP);
      break;
    }
    case SS_ETCHEDVERT: {
      RECT line{r.left, r.top, r.left + 2, r.bottom};
      gdi::DrawEdge(dc, &line, gdi::EDGE_ETCHED, gdi::BF_LEFT);
      break;
    }
    case SS_ETCHEDFRAME: {
      RECT e = r;
      gdi::DrawEdge(dc, &e, gdi::EDGE_ETCHED, gdi::BF_RECT);
      break;
    }
    case SS_OWNERDRAW: {
      DRAWITEMSTRUCT di;
      di.CtlType = 5;
      di.CtlID = static_cast<uint32_t>(GetDlgCtrlID(hwnd));
      di.itemAction = 1;
      di.hwndItem = hwnd;
      di.hDC = dc;
      di.rcItem = r;
      // The record lives on this stack frame and the DC ends with EndPaint, so the parent has to
      // draw before this call returns. A posted message would arrive too late.
      SendMessage(GetParent(hwnd), WM_DRAWITEM, di.CtlID, reinterpret_cast<LParam>(&di));
      break;
    }
    case SS_ICON:
    case SS_BITMAP: {
      gdi::HBRUSH bg = ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC, gdi::COLOR_BTNFACE);
      gdi::FillRect(dc, &r, bg);
      if (kind == SS_ICON && s.icon) {
        gdi::SIZE is = gdi::IconSize(s.icon);
        // Equal margins on both sides: a 32 pixel icon in a 100 pixel control starts at (100 - 32)
        // / 2 = 34. An image larger than the control gets a negative start and loses its outer
        // parts evenly.
        gdi::DrawIcon(dc, (r.width() - is.cx) / 2, (r.height() - is.cy) / 2, s.icon);
      } else if (s.bitmap) {
        gdi::BITMAP bm;
        gdi::GetObjectA(s.bitmap, sizeof bm, &bm);
        HDC mem = gdi::CreateCompatibleDC(dc);
        gdi::HGDIOBJ old = gdi::SelectObject(mem, s.bitmap);
        gdi::BitBlt(dc, (r.width() - bm.bmWidth) / 2, (r.height() - bm.bmHeight) / 2, bm.bmWidth,
                    bm.bmHeight, mem, 0, 0, gdi::SRCCOPY);
        // The bitmap must leave the memory DC before the DC is deleted, since a bitmap still
        // selected into a DC cannot be deleted later.
        gdi::SelectObject(mem, old);
        gdi::DeleteDC(mem);
      }
      break;
    }
    default: {
      gdi::HBRUSH bg = ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC, gdi::COLOR_BTNFACE);
      gdi::FillRect(dc, &r, bg);
      SelectControlFont(dc, s.font);
      uint32_t format = 0;
      switch (kind) {
        case SS_CENTER: format = gdi::DT_CENTER | gdi::DT_WORDBREAK; break;
        case SS_RIGHT: format = gdi::DT_RIGHT | gdi::DT_WORDBREAK; break;
        case SS_SIMPLE:
        case SS_LEFTNOWORDWRAP: format = gdi::DT_SINGLELINE; break;
        default: format = gdi::DT_LEFT | gdi::DT_WORDBREAK; break;
      }
      if (style & SS_NOPREFIX) format |= gdi::DT_NOPREFIX;
      // GDI centres text vertically only on a single line, so word breaking is taken out before
      // DT_VCENTER goes in. This has to follow the switch, which sets DT_WORDBREAK for most kinds.
      if (style & SS_CENTERIMAGE) format = (format & ~gdi::DT_WORDBREAK) | gdi::DT_SINGLELINE | gdi::DT_VCENTER;
      DrawControlText(dc, GetWindowText(hwnd), r, format, IsWindowEnabled(hwnd));
      break;
    }
  }
  if (style & SS_SUNKEN) {
    RECT e = r;
    gdi::DrawEdge(dc, &e, gdi::BDR_SUNKENOUTER, gdi::BF_RECT);
  }
  EndPaint(hwnd, &ps);
}

// The first switch handles creation and destruction, which make and free the state. The second one
// relies on the state, so it comes after the null check.
LResult StaticProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam) {
  StaticState* s = StateOf<StaticState>(hwnd);
  switch (message) {
    case WM_CREATE: {
      StaticState* ns = CreateState<StaticState>(hwnd);
      const CREATESTRUCTA* cs = reinterpret_cast<const CREATESTRUCTA*>(lparam);
      if (cs && cs->lpszName) LoadImage(hwnd, *ns, cs->lpszName);
      return 0;
    }
    case WM_NCDESTROY:
      // The handle is stored in the state, so the bitmap has to be deleted before the state goes.
      if (s && s->own_bitmap) gdi::DeleteObject(s->bitmap);
      DestroyState<StaticState>(hwnd);
      return 0;
    default:
      break;
  }
  // Messages such as WM_NCCREATE arrive before WM_CREATE has made the state.
  if (!s) return DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_PAINT:
      Paint(hwnd, *s);
      return 0;
    case WM_ERASEBKGND: return 1;
    case WM_SETFONT:
      s->font = static_cast<gdi::HFONT>(wparam);
      if (lparam) InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_GETFONT: return s->font;
    case WM_SETTEXT: {
      // The default procedure stores the text that Paint reads back through GetWindowText, so it
      // runs before the repaint is requested. A new "#N" text set this way loads no image.
      LResult r = DefWindowProc(hwnd, message, wparam, lparam);
      InvalidateRect(hwnd, nullptr, true);
      return r;
    }
    case WM_ENABLE:
      InvalidateRect(hwnd, nullptr, true);
      return 0;
    case WM_GETDLGCODE: return DLGC_STATIC;
    // A control without SS_NOTIFY lets the mouse through to the window beneath, so clicks on a
    // label reach its parent.
    case WM_NCHITTEST: return (StyleOf(hwnd) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_LBUTTONUP:
      if (StyleOf(hwnd) & SS_NOTIFY) NotifyParent(hwnd, STN_CLICKED);
      return 0;
    case STM_SETICON:
    case STM_SETIMAGE: {
      // STM_SETICON carries the handle in wparam. STM_SETIMAGE carries the image type there and
      // the handle in lparam.
      bool icon = message == STM_SETICON || wparam == IMAGE_ICON;
      uint32_t value = static_cast<uint32_t>(message == STM_SETICON ? wparam : lparam);
      uint32_t old;
      if (icon) {
        old = s->icon;
        s->icon = value;
      } else {
        if (s->own_bitmap) gdi::DeleteObject(s->bitmap);
        // The return value is the previous image, which becomes the caller's to delete. A bitmap
        // the control owned was just deleted, so 0 is returned instead of a dead handle.
        // own_bitmap must still hold its old value here and is cleared afterwards, because the new
        // bitmap belongs to the caller.
        old = s->own_bitmap ? 0 : s->bitmap;
        s->bitmap = value;
        s->own_bitmap = false;
      }
      InvalidateRect(hwnd, nullptr, true);
      return old;
    }
    case STM_GETICON: return s->icon;
    case STM_GETIMAGE: return wparam == IMAGE_ICON ? s->icon : s->bitmap;
    default:
      return DefWindowProc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterStatic() { RegisterControlClass("Static", StaticProc); }

}  // namespace platform::user::controls
