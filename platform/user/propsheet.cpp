// Property sheets: a dialog with a tab control, OK, Cancel and Apply, whose pages are child
// dialogs made when first shown and told of activation, apply and reset through WM_NOTIFY.
#include <atomic>
#include <algorithm>

#include "platform/user/controls.h"
#include "platform/user/dialog.h"

namespace platform::user {

namespace {

// Builds a dialog template at run time from the templates of the pages and runs it with SheetProc.
// PropertySheetA gathers the page records into a Sheet, which WM_INITDIALOG stores in the dialog's
// DWL_USER slot for the later messages. Activate switches pages and makes each window on first
// need; OK and Apply go through ApplyAll, and OK and Cancel end in Finish. Records are shared
// between the handle table and the sheets, so a sheet keeps its pages alive even after their
// handles are gone. PropertySheetA frees a modal Sheet, WM_DESTROY a modeless one.
constexpr int kTabId = 0x3020;
constexpr int kApplyId = 0x3021;

// Holds its own copy of the caller's page. Callbacks and page dialogs are given the address of
// that copy, so the record must outlive the page's window.
struct PageRecord {
  PROPSHEETPAGEA page;
  DialogTemplate tmpl;
  std::string title;
  std::atomic<bool> released{false};
};

// The page's release callback, once in its life: when the sheet that showed it is destroyed, or
// when the page is destroyed without having been shown.
void ReleasePage(PageRecord& rec) {
  // Both WM_DESTROY and DestroyPropertySheetPage come here for the same record; the exchange lets
  // just the first of them through.
  if (rec.released.exchange(true)) return;
  if ((rec.page.dwFlags & PSP_USECALLBACK) && rec.page.pfnCallback) rec.page.pfnCallback(0, PSPCB_RELEASE, &rec.page);
}

// Guards the handle map and g_next_page, not the contents of the records.
std::mutex g_pages_mu;
std::map<HPropSheetPage, std::shared_ptr<PageRecord>>& Pages() {
  static auto* m = new std::map<HPropSheetPage, std::shared_ptr<PageRecord>>;
  return *m;
}
HPropSheetPage g_next_page = 0x50000;

std::shared_ptr<PageRecord> FindPage(HPropSheetPage h) {
  std::lock_guard g(g_pages_mu);
  auto it = Pages().find(h);
  return it == Pages().end() ? nullptr : it->second;
}

struct Sheet {
  std::vector<std::shared_ptr<PageRecord>> pages;
  // Runs parallel to pages: the same index names a page and its window.
  std::vector<Hwnd> windows;  // 0 until made
  // PropertySheetA puts the start page here before any window exists; Activate then finds a 0
  // window and sends no PSN_KILLACTIVE.
  int current = -1;
  bool modeless = false;
  std::vector<HPropSheetPage> owned;  // the page handles the sheet destroys when it ends
  RECT area;  // the pages' area in the sheet's client coordinates
  intptr_t result = 0;
};

// The page leaves its answer in DWL_MSGRESULT. It is cleared first so that a page that ignores the
// code reads as 0 and not as its previous answer.
LResult NotifyPage(Hwnd sheet, Hwnd page, uint32_t code) {
  PSHNOTIFY n;
  n.hdr = NMHDR{sheet, 0, code};
  SetWindowLongPtr(page, DWL_MSGRESULT, 0);
  return SendMessage(page, WM_NOTIFY, 0, reinterpret_cast<LParam>(&n));
}

// The page may be destroyed while it handles the notification, so the window is checked again
// before its answer is read; a vanished page counts as 0.
LResult PageResult(Hwnd sheet, Hwnd page, uint32_t code) {
  NotifyPage(sheet, page, code);
  return IsWindow(page) ? GetWindowLongPtr(page, DWL_MSGRESULT) : 0;
}

Sheet* SheetOf(Hwnd sheet) { return reinterpret_cast<Sheet*>(GetWindowLongPtr(sheet, DWL_USER)); }

// Returns the existing window or makes it. After a failed creation the slot stays 0, so the next
// activation tries again.
Hwnd MakePage(Hwnd sheet, Sheet& s, int index) {
  if (s.windows[index]) return s.windows[index];
  PageRecord& rec = *s.pages[index];
  if ((rec.page.dwFlags & PSP_USECALLBACK) && rec.page.pfnCallback)
    rec.page.pfnCallback(0, PSPCB_CREATE, &rec.page);
  DialogTemplate t = rec.tmpl;
  // The page must be a child without a frame of its own. It also loses WS_VISIBLE, so it stays
  // hidden until Activate has sent PSN_SETACTIVE and shows it.
  t.style = (t.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE)) | WS_CHILD | DS_CONTROL;
  t.x = t.y = 0;
  Hwnd page = CreateDialogIndirectParamA(rec.page.hInstance, t, sheet, rec.page.pfnDlgProc,
                                         reinterpret_cast<LParam>(&rec.page));
  if (page) SetWindowPos(page, 0, s.area.left, s.area.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  s.windows[index] = page;
  return page;
}

// The old page must agree to be left before anything changes; only then is it hidden and the new
// one made, told and shown. An index outside the pages is ignored.
void Activate(Hwnd sheet, Sheet& s, int index) {
  if (index < 0 || index >= static_cast<int>(s.pages.size())) return;
  if (s.current >= 0 && s.windows[s.current]) {
    // A nonzero answer refuses the change. The tab control may already have moved its selection
    // after a click, so it is set back to the current page.
    if (PageResult(sheet, s.windows[s.current], PSN_KILLACTIVE)) {
      SendDlgItemMessageA(sheet, kTabId, TCM_SETCURSEL, s.current, 0);
      return;
    }
    ShowWindow(s.windows[s.current], SW_HIDE);
  }
  Hwnd page = MakePage(sheet, s, index);
  // Recorded even if the page could not be made, so that current and the selected tab agree.
  s.current = index;
  SendDlgItemMessageA(sheet, kTabId, TCM_SETCURSEL, index, 0);
  if (!page) return;
  NotifyPage(sheet, page, PSN_SETACTIVE);
  ShowWindow(page, SW_SHOW);
  // The page may name the control to focus; on 0 the first control found by GetNextDlgTabItem gets
  // it.
  Hwnd focus = static_cast<Hwnd>(PageResult(sheet, page, PSN_QUERYINITIALFOCUS));
  if (!focus) focus = GetNextDlgTabItem(page, 0, false);
  if (focus && IsWindow(focus)) SetFocus(focus);
}

// Applies every made page; false when one refused.
bool ApplyAll(Hwnd sheet, Sheet& s) {
  // The visible page is asked first, so it can reject its input before any page applies.
  if (s.current >= 0 && s.windows[s.current] && PageResult(sheet, s.windows[s.current], PSN_KILLACTIVE))
    return false;
  // Pages apply in tab order and the first refusal stops the loop; those before it have applied by
  // then.
  for (Hwnd page : s.windows)
    if (page && PageResult(sheet, page, PSN_APPLY) == PSNRET_INVALID) return false;
  EnableWindow(GetDlgItem(sheet, kApplyId), false);
  return true;
}

// For a modeless sheet, DestroyWindow runs the WM_DESTROY case, which deletes s. Callers must not
// touch the Sheet after this returns.
void Finish(Hwnd sheet, Sheet& s, intptr_t result) {
  s.result = result;
  if (s.modeless)
    DestroyWindow(sheet);
  else
    EndDialog(sheet, result);
}

intptr_t SheetProc(Hwnd sheet, uint32_t message, WParam wparam, LParam lparam) {
  Sheet* s = SheetOf(sheet);
  switch (message) {
    case WM_INITDIALOG: {
      // Until this message the DWL_USER slot holds no Sheet, which is why the other cases test s
      // first.
      s = reinterpret_cast<Sheet*>(lparam);
      SetWindowLongPtr(sheet, DWL_USER, lparam);
      Hwnd tab = GetDlgItem(sheet, kTabId);
      for (size_t i = 0; i < s->pages.size(); ++i) {
        TCITEMA item;
        item.mask = TCIF_TEXT;
        item.pszText = s->pages[i]->title.data();
        SendMessage(tab, TCM_INSERTITEMA, i, reinterpret_cast<LParam>(&item));
      }
      // Must come before Activate, which indexes windows by page.
      s->windows.assign(s->pages.size(), 0);
      RECT tr;
      GetWindowRect(tab, &tr);
      POINT tl{tr.left, tr.top};
      ScreenToClient(sheet, &tl);
      RECT area{tl.x, tl.y, tl.x + tr.width(), tl.y + tr.height()};
      // With wparam 0 the tab control shrinks its outer rectangle to the area below the tabs,
      // where the pages go.
      SendMessage(tab, TCM_ADJUSTRECT, 0, reinterpret_cast<LParam>(&area));
      s->area = area;
      EnableWindow(GetDlgItem(sheet, kApplyId), false);
      Activate(sheet, *s, s->current < 0 ? 0 : s->current);
      return 0;
    }
    case WM_NOTIFY: {
      const NMHDR* hdr = reinterpret_cast<const NMHDR*>(lparam);
      if (s && hdr && hdr->idFrom == kTabId && hdr->code == TCN_SELCHANGE)
        Activate(sheet, *s, static_cast<int>(SendDlgItemMessageA(sheet, kTabId, TCM_GETCURSEL, 0, 0)));
      return 0;
    }
    case WM_COMMAND:
      if (!s) return 0;
      switch (wparam & 0xFFFF) {
        case IDOK:
          // If a page refuses, the sheet stays open.
          if (ApplyAll(sheet, *s)) Finish(sheet, *s, 1);
          return 1;
        case kApplyId:
          ApplyAll(sheet, *s);
          return 1;
        case IDCANCEL:
          // Pages that were never made have no window and nothing to reset.
          for (Hwnd page : s->windows)
            if (page) NotifyPage(sheet, page, PSN_RESET);
          Finish(sheet, *s, 0);
          return 1;
        default:
          return 0;
      }
    case PSM_CHANGED:
      EnableWindow(GetDlgItem(sheet, kApplyId), true);
      return 1;
    case PSM_UNCHANGED:
      return 1;
    case PSM_SETCURSEL:
      if (s) Activate(sheet, *s, static_cast<int>(wparam));
      return 1;
    case PSM_GETCURRENTPAGEHWND:
      // A dialog procedure's return value only says that the message was handled, so the window
      // goes back through DWL_MSGRESULT.
      SetWindowLongPtr(sheet, DWL_MSGRESULT, s && s->current >= 0 ? s->windows[s->current] : 0);
      return 1;
    case WM_DESTROY:
      if (s) {
        for (auto& rec : s->pages) ReleasePage(*rec);
        // The owner of a modal Sheet is PropertySheetA, which still reads its result after the
        // dialog ends; deleting it here would break that.
        if (s->modeless) {
          for (HPropSheetPage h : s->owned) DestroyPropertySheetPage(h);
          delete s;
        }
        SetWindowLongPtr(sheet, DWL_USER, 0);
      }
      return 0;
    default:
      return 0;
  }
}

// Copies the page and its template, so the caller's structures need not last. Returns null when no
// template is found.
std::shared_ptr<PageRecord> RecordFor(const PROPSHEETPAGEA& page) {
  auto rec = std::make_shared<PageRecord>();
  rec->page = page;
  if ((page.dwFlags & PSP_DLGINDIRECT) && page.pResource) {
    rec->tmpl = *page.pResource;
  } else {
    const DialogTemplate* t = FindDialogTemplate(page.hInstance, page.pszTemplate);
    if (!t) return nullptr;
    rec->tmpl = *t;
  }
  // Without a title of its own the page takes its template's caption for the tab.
  rec->title = (page.dwFlags & PSP_USETITLE) && page.pszTitle ? page.pszTitle : rec->tmpl.caption;
  if (page.pcRefParent) ++*page.pcRefParent;
  return rec;
}

}  // namespace

HPropSheetPage CreatePropertySheetPageA(const PROPSHEETPAGEA* page) {
  if (!page) return 0;
  auto rec = RecordFor(*page);
  if (!rec) return 0;
  std::lock_guard g(g_pages_mu);
  HPropSheetPage h = g_next_page;
  g_next_page += 2;
  Pages()[h] = rec;
  return h;
}

// The handle is removed under the lock, but the release callback runs outside it and so may create
// or destroy other pages. A second call with the same handle returns false.
bool DestroyPropertySheetPage(HPropSheetPage page) {
  std::shared_ptr<PageRecord> rec;
  {
    std::lock_guard g(g_pages_mu);
    auto it = Pages().find(page);
    if (it == Pages().end()) return false;
    rec = it->second;
    Pages().erase(it);
  }
  if (rec->page.pcRefParent && *rec->page.pcRefParent) --*rec->page.pcRefParent;
  ReleasePage(*rec);
  return true;
}

intptr_t PropertySheetA(const PROPSHEETHEADERA* header) {
  if (!header) return -1;
  auto s = std::make_unique<Sheet>();
  std::vector<HPropSheetPage> owned;
  for (uint32_t i = 0; i < header->nPages; ++i) {
    std::shared_ptr<PageRecord> rec;
    if (header->dwFlags & PSH_PROPSHEETPAGE) {
      rec = RecordFor(header->ppsp[i]);
    } else {
      rec = FindPage(header->phpage[i]);
      owned.push_back(header->phpage[i]);
    }
    // Pages that can't be resolved are dropped, so the start index counts the remaining ones.
    if (rec) s->pages.push_back(rec);
  }
  if (s->pages.empty()) {
    for (HPropSheetPage h : owned) DestroyPropertySheetPage(h);
    return -1;
  }
  s->owned = owned;
  // A start page past the end becomes the last: index 7 with three pages gives 2.
  s->current = std::min<int>(static_cast<int>(header->nStartPage), static_cast<int>(s->pages.size()) - 1);
  // The sheet fits the largest page.
  int page_cx = 0, page_cy = 0;
  for (auto& rec : s->pages) {
    page_cx = std::max(page_cx, rec->tmpl.cx);
    page_cy = std::max(page_cy, rec->tmpl.cy);
  }
  SIZE u = DialogBaseUnits();
  // Turns a tab height of u.cy + 6 pixels into dialog units, eight to the base height, rounding
  // up, and adds 2. With u.cy at 13, 152 / 13 rounds up to 12 and gives 14.
  int tab_row = ((u.cy + 6) * 8 + u.cy - 1) / u.cy + 2;
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  std::string caption = header->pszCaption ? header->pszCaption : "";
  if (header->dwFlags & PSH_PROPTITLE) caption = "Properties for " + caption;
  t.caption = caption;
  t.cx = page_cx + 14 + 6;
  // The fixed parts add up to 46. The tab control ends 13 units below page_cy + tab_row and the
  // buttons start at 25, which leaves a gap of 12.
  t.cy = page_cy + tab_row + 14 + 7 + 14 + 7 + 4;
  t.items.push_back({kTabClass, "", kTabId, WS_VISIBLE | WS_TABSTOP | WS_GROUP, 0, 7, 7,
                     page_cx + 6, page_cy + tab_row + 6});
  int y = t.cy - 7 - 14;
  bool apply = !(header->dwFlags & PSH_NOAPPLYNOW);
  int x = t.cx - 7 - 50;
  if (apply) {
    t.items.push_back({"Button", "&Apply", kApplyId, WS_VISIBLE | WS_TABSTOP, 0, x, y, 50, 14});
    // Buttons are placed from the right, 50 wide with a gap of 4. At a sheet width of 220, Apply
    // is at 163, Cancel at 109 and OK at 55; without Apply, Cancel takes 163.
    x -= 54;
  }
  t.items.push_back({"Button", "Cancel", IDCANCEL, WS_VISIBLE | WS_TABSTOP, 0, x, y, 50, 14});
  x -= 54;
  t.items.push_back({"Button", "OK", IDOK, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, x, y, 50, 14});
  intptr_t result;
  if (header->dwFlags & PSH_MODELESS) {
    s->modeless = true;
    t.style |= WS_VISIBLE;
    // The sheet outlives this call, so ownership passes to the window, whose WM_DESTROY case
    // deletes it.
    Sheet* raw = s.release();
    Hwnd h = CreateDialogIndirectParamA(header->hInstance, t, header->hwndParent, SheetProc,
                                        reinterpret_cast<LParam>(raw));
    if (!h) {
      for (HPropSheetPage page : owned) DestroyPropertySheetPage(page);
      delete raw;
    }
    result = h;
  } else {
    result = DialogBoxIndirectParamA(header->hInstance, t, header->hwndParent, SheetProc,
                                     reinterpret_cast<LParam>(s.get()));
    // A negative value means that the dialog failed and is passed on; otherwise the result stored
    // by Finish counts.
    if (result >= 0) result = s->result;
    for (HPropSheetPage h : owned) DestroyPropertySheetPage(h);
  }
  return result;
}

}  // namespace platform::user
