// The folder tree and the list view of Explorer's windows.
#include "platform/shell/tree_list.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/user/dialog.h"

namespace platform::shell {

namespace u = platform::user;
namespace gdi = platform::gdi;

namespace {

// Painting, hit testing and the item rectangles all compute from these pixel sizes, so a layout
// change has to be made in each of them.
constexpr int kRow = 18, kIndent = 19, kIcon = 16;

// The state's address lives in the window's extra bytes at offset 0. It is null before WM_CREATE
// and after WM_NCDESTROY, and T must be the type that the window's own procedure stored.
template <typename T>
T* StateOf(u::Hwnd hwnd) {
  return reinterpret_cast<T*>(u::GetWindowLongPtr(hwnd, 0));
}

// Sends and waits, so the result is the parent's answer. The header must be the one inside the
// full record that `code` implies, since the parent gets only its address. The parent may send
// messages back to the control meanwhile, so item pointers held across this call can go stale.
u::LResult Notify(u::Hwnd hwnd, uint32_t code, u::NMHDR* header) {
  header->hwndFrom = hwnd;
  header->idFrom = static_cast<uintptr_t>(u::GetDlgCtrlID(hwnd));
  header->code = code;
  return u::SendMessage(u::GetParent(hwnd), u::WM_NOTIFY, header->idFrom, reinterpret_cast<u::LParam>(header));
}

// Copies at most size - 1 characters and always ends them: "setup" into 4 bytes gives "set". A
// null buffer or a size of 0 or less writes nothing.
void CopyOut(const std::string& text, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Neither this nor the paint code selects a font, so the measured width fits the text as it is
// drawn.
int TextWidth(u::Hwnd hwnd, const std::string& text) {
  u::HDC dc = u::GetDC(hwnd);
  gdi::SIZE size;
  gdi::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  u::ReleaseDC(hwnd, dc);
  return size.cx;
}

// The frame is drawn second, over the outermost pixels of the fill. The fill brush is made here
// and must be deleted; the system colour brush is shared and must not be.
void FillFramed(u::HDC dc, const gdi::RECT& r, gdi::COLORREF colour) {
  gdi::HBRUSH fill = gdi::CreateSolidBrush(colour);
  gdi::FillRect(dc, &r, fill);
  gdi::DeleteObject(fill);
  gdi::FrameRect(dc, &r, gdi::GetSysColorBrush(gdi::COLOR_WINDOWTEXT));
}

// A small picture before an item's text: a folder (the tree's items too), a file (an upright
// white page with its corner turned down) or a CD drive (a grey box with its tray's slot).
void DrawItemIcon(u::HDC dc, int x, int y, int image = kImageFolder) {
  if (image == kImageFile) {
    // The page is 10 by 14 pixels inside the 16 by 18 cell, and the 5 by 5 corner is drawn over
    // its upper right.
    FillFramed(dc, {x + 3, y + 2, x + kIcon - 3, y + kRow - 2}, gdi::RGB(255, 255, 255));
    FillFramed(dc, {x + kIcon - 8, y + 2, x + kIcon - 3, y + 7}, gdi::RGB(200, 200, 200));
  } else if (image == kImageCdDrive) {
    FillFramed(dc, {x, y + 5, x + kIcon, y + kRow - 4}, gdi::RGB(192, 192, 192));
    FillFramed(dc, {x + 3, y + 8, x + kIcon - 3, y + 10}, gdi::RGB(64, 64, 64));
  } else {
    // An image number that is neither a file nor a CD drive also ends up here.
    FillFramed(dc, {x + 1, y + 4, x + kIcon - 1, y + kRow - 3}, gdi::RGB(236, 200, 96));
  }
}

// ---- the tree

struct TreeItem {
  // Handles start at 1, so 0 can stand for no item, and a parent of 0 marks a top-level item.
  HTREEITEM id = 0, parent = 0;
  std::string text;
  intptr_t param = 0;
  // Nonzero when the owner says there are children, even if none has been inserted yet.
  int children_flag = 0;
  bool expanded = false;
};

// The tree is one flat list linked by parent handles. Only the order among items of the same
// parent means anything; children need not stand next to their parent.
struct TreeState {
  std::vector<TreeItem> items;  // in display order among siblings
  // next_id only grows, also when the tree is emptied, so an old handle does not come to name a
  // newer item.
  HTREEITEM next_id = 1, selected = 0;
};

// The pointer is good only until an item is inserted or deleted, as both move the vector's
// elements. Handle 0 finds nothing.
TreeItem* FindItem(TreeState& s, HTREEITEM id) {
  for (TreeItem& item : s.items)
    if (item.id == id) return &item;
  return nullptr;
}

// The flag comes first, so an item can show its button before its children exist and the parent
// can insert them when it is told of the expansion.
bool HasChildren(TreeState& s, const TreeItem& item) {
  if (item.children_flag) return true;
  return std::any_of(s.items.begin(), s.items.end(), [&](const TreeItem& i) { return i.parent == item.id; });
}

// The rows shown: every item whose ancestors are expanded, with its depth, in tree order.
struct Row {
  TreeItem* item;
  int depth;
};
void CollectRows(TreeState& s, HTREEITEM parent, int depth, std::vector<Row>* rows) {
  for (TreeItem& item : s.items) {
    if (item.parent != parent) continue;
    rows->push_back({&item, depth});
    if (item.expanded) CollectRows(s, item.id, depth + 1, rows);
  }
}
std::vector<Row> Rows(TreeState& s) {
  std::vector<Row> rows;
  CollectRows(s, 0, 0, &rows);
  return rows;
}

// The text pointer is left for the caller to set, because the record does not own a buffer.
TVITEMA ItemRecord(const TreeItem& item) {
  TVITEMA r;
  r.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
  r.hItem = item.id;
  r.state = item.expanded ? TVIS_EXPANDED : 0;
  r.lParam = item.param;
  return r;
}

// Expands or collapses: the parent is asked first and may prevent it.
bool Expand(u::Hwnd hwnd, TreeState& s, HTREEITEM id, uint32_t action) {
  TreeItem* item = FindItem(s, id);
  if (!item) return false;
  // A toggle is turned into a plain action first, so the parent is told what will really happen.
  if (action == TVE_TOGGLE) action = item->expanded ? TVE_COLLAPSE : TVE_EXPAND;
  // Already in the wanted state: this counts as success and the parent hears nothing.
  if ((action == TVE_EXPAND) == item->expanded) return true;
  NMTREEVIEWA n;
  n.action = action;
  n.itemNew = ItemRecord(*item);
  // The parent gets a copy, because children it inserts during the notification may move the items
  // and leave a pointer into the item's own text dangling.
  std::string text = item->text;
  n.itemNew.pszText = text.data();
  n.itemNew.cchTextMax = static_cast<int>(text.size() + 1);
  // A nonzero answer from the parent stops the change before anything was altered.
  if (Notify(hwnd, TVN_ITEMEXPANDINGA, &n.hdr)) return false;
  item = FindItem(s, id);  // the parent may have added children meanwhile
  // The parent may also have deleted the item while it was asked.
  if (!item) return false;
  item->expanded = action == TVE_EXPAND;
  n.itemNew = ItemRecord(*item);
  Notify(hwnd, TVN_ITEMEXPANDEDA, &n.hdr);
  u::InvalidateRect(hwnd, nullptr, true);
  return true;
}

void Select(u::Hwnd hwnd, TreeState& s, HTREEITEM id) {
  // Selecting the current item or an unknown handle changes nothing and sends nothing. Handle 0 is
  // allowed and clears the selection.
  if (id == s.selected || (id && !FindItem(s, id))) return;
  NMTREEVIEWA n;
  if (TreeItem* old = FindItem(s, s.selected)) n.itemOld = ItemRecord(*old);
  // Stored before the notification, so a parent that asks for TVGN_CARET from its handler gets the
  // new item.
  s.selected = id;
  if (TreeItem* now = FindItem(s, id)) n.itemNew = ItemRecord(*now);
  u::InvalidateRect(hwnd, nullptr, true);
  Notify(hwnd, TVN_SELCHANGEDA, &n.hdr);
}

void DeleteItem(TreeState& s, HTREEITEM id) {
  // The child handles are collected first, since each recursive call erases from s.items and would
  // break a loop running over it.
  std::vector<HTREEITEM> children;
  for (const TreeItem& item : s.items)
    if (item.parent == id) children.push_back(item.id);
  for (HTREEITEM child : children) DeleteItem(s, child);
  s.items.erase(std::remove_if(s.items.begin(), s.items.end(), [&](const TreeItem& i) { return i.id == id; }),
                s.items.end());
  // Descendants pass through here too, so the selection cannot stay on a handle that is gone.
  if (s.selected == id) s.selected = 0;
}

TVHITTESTINFO HitTest(u::Hwnd hwnd, TreeState& s, u::POINT pt) {
  TVHITTESTINFO hit;
  hit.pt = pt;
  hit.flags = TVHT_NOWHERE;
  const std::vector<Row> rows = Rows(s);
  const int index = pt.y / kRow;
  // The sign is tested separately because integer division rounds towards zero: -5 / 18 is 0 and
  // would hit the first row.
  if (pt.y < 0 || index >= static_cast<int>(rows.size())) return hit;
  const Row& row = rows[static_cast<size_t>(index)];
  hit.hItem = row.item->id;
  // At depth 1 the button column is 19 to 37, the icon starts at 38 and the label at 56; PaintTree
  // uses the same offsets.
  const int button = row.depth * kIndent, icon = button + kIndent, label = icon + kIcon + 2;
  const int label_end = label + TextWidth(hwnd, row.item->text) + 4;
  if (pt.x < button) hit.flags = TVHT_ONITEMINDENT;
  else if (pt.x < icon) hit.flags = HasChildren(s, *row.item) ? TVHT_ONITEMBUTTON : TVHT_ONITEMINDENT;
  else if (pt.x < label) hit.flags = TVHT_ONITEMICON;
  else if (pt.x < label_end) hit.flags = TVHT_ONITEMLABEL;
  else hit.flags = TVHT_ONITEMRIGHT;
  return hit;
}

void PaintTree(u::Hwnd hwnd, TreeState& s) {
  u::PAINTSTRUCT ps;
  u::HDC dc = u::BeginPaint(hwnd, &ps);
  gdi::RECT r;
  u::GetClientRect(hwnd, &r);
  gdi::FillRect(dc, &r, gdi::GetSysColorBrush(gdi::COLOR_WINDOW));
  gdi::SetBkMode(dc, gdi::TRANSPARENT);
  int y = 0;
  for (const Row& row : Rows(s)) {
    const int x = row.depth * kIndent;
    if (HasChildren(s, *row.item)) {
      // The box is 9 pixels square with a minus sign in it; a collapsed item gets an upright
      // stroke too, which makes it a plus.
      gdi::RECT box{x + 4, y + 4, x + 13, y + 13};
      gdi::FillRect(dc, &box, gdi::GetSysColorBrush(gdi::COLOR_WINDOW));
      gdi::FrameRect(dc, &box, gdi::GetSysColorBrush(gdi::COLOR_GRAYTEXT));
      gdi::MoveToEx(dc, x + 6, y + 8, nullptr);
      gdi::LineTo(dc, x + 11, y + 8);
      if (!row.item->expanded) {
        gdi::MoveToEx(dc, x + 8, y + 6, nullptr);
        gdi::LineTo(dc, x + 8, y + 11);
      }
    }
    DrawItemIcon(dc, x + kIndent, y);
    const int label = x + kIndent + kIcon + 2;
    gdi::RECT text{label, y, label + TextWidth(hwnd, row.item->text) + 4, y + kRow};
    const bool selected = row.item->id == s.selected;
    if (selected) gdi::FillRect(dc, &text, gdi::GetSysColorBrush(gdi::COLOR_HIGHLIGHT));
    gdi::SetTextColor(dc, gdi::GetSysColor(selected ? gdi::COLOR_HIGHLIGHTTEXT : gdi::COLOR_WINDOWTEXT));
    // The highlight above uses the full rectangle; only the text is moved in by 2 pixels.
    text.left += 2;
    gdi::DrawTextA(dc, row.item->text.c_str(), -1, &text, gdi::DT_SINGLELINE | gdi::DT_VCENTER | gdi::DT_NOPREFIX);
    y += kRow;
  }
  u::EndPaint(hwnd, &ps);
}

u::LResult TreeProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_CREATE) {
    u::SetWindowLongPtr(hwnd, 0, reinterpret_cast<intptr_t>(new TreeState));
    return 0;
  }
  // This is the last message a window gets, so the state lives through everything before it.
  // Clearing the pointer sends anything later to DefWindowProc.
  if (message == u::WM_NCDESTROY) {
    delete StateOf<TreeState>(hwnd);
    u::SetWindowLongPtr(hwnd, 0, 0);
    return 0;
  }
  TreeState* s = StateOf<TreeState>(hwnd);
  if (!s) return u::DefWindowProc(hwnd, message, wparam, lparam);
  switch (message) {
    case u::WM_PAINT:
      PaintTree(hwnd, *s);
      return 0;
    // Claims the erasing as done, because PaintTree fills the whole client area itself and a
    // separate erase would flicker.
    case u::WM_ERASEBKGND: return 1;
    case u::WM_LBUTTONDOWN:
    case u::WM_LBUTTONDBLCLK: {
      u::SetFocus(hwnd);
      // The halves are read as signed 16 bit numbers, so 0xFFFF is -1 and not 65535.
      const TVHITTESTINFO hit = HitTest(hwnd, *s, {static_cast<int16_t>(lparam & 0xFFFF), static_cast<int16_t>((lparam >> 16) & 0xFFFF)});
      if (!hit.hItem) return 0;
      // A press on the button expands or collapses without moving the selection; a double click
      // does so anywhere on the row.
      if (hit.flags == TVHT_ONITEMBUTTON || message == u::WM_LBUTTONDBLCLK) Expand(hwnd, *s, hit.hItem, TVE_TOGGLE);
      else Select(hwnd, *s, hit.hItem);
      return 0;
    }
    case u::WM_KEYDOWN: {
      NMTVKEYDOWN n;
      n.wVKey = static_cast<uint16_t>(wparam);
      Notify(hwnd, TVN_KEYDOWN, &n.hdr);
      // The selection is read after the parent heard of the key, so a change it made there counts.
      if (s->selected && (wparam == u::VK_RIGHT || wparam == u::VK_LEFT))
        Expand(hwnd, *s, s->selected, wparam == u::VK_RIGHT ? TVE_EXPAND : TVE_COLLAPSE);
      return 0;
    }
    // Without this a dialog would use the arrow keys to move between its controls.
    case u::WM_GETDLGCODE: return u::DLGC_WANTARROWS;
    case TVM_INSERTITEMA: {
      const auto* in = reinterpret_cast<const TVINSERTSTRUCTA*>(lparam);
      if (!in) return 0;
      const HTREEITEM parent = in->hParent == TVI_ROOT ? 0 : in->hParent;
      // An unknown parent is refused with 0, so an item is not added where no row could show it.
      if (parent && !FindItem(*s, parent)) return 0;
      TreeItem item;
      item.id = s->next_id++;
      item.parent = parent;
      if (in->item.mask & TVIF_TEXT && in->item.pszText) item.text = in->item.pszText;
      if (in->item.mask & TVIF_PARAM) item.param = in->item.lParam;
      if (in->item.mask & TVIF_CHILDREN) item.children_flag = in->item.cChildren;
      // The state bit counts only when stateMask names it too. Expansion set this way sends no
      // notifications.
      if (in->item.mask & TVIF_STATE) item.expanded = (in->item.state & in->item.stateMask & TVIS_EXPANDED) != 0;
      auto at = s->items.end();
      if (in->hInsertAfter == TVI_FIRST) {
        // The place before the first item with this parent, or the end of the list when there is
        // none.
        at = std::find_if(s->items.begin(), s->items.end(), [&](const TreeItem& i) { return i.parent == parent; });
      } else if (in->hInsertAfter != TVI_LAST) {
        at = std::find_if(s->items.begin(), s->items.end(), [&](const TreeItem& i) { return i.id == in->hInsertAfter; });
        // Goes right behind the named item; an unknown handle leaves the place at the end.
        if (at != s->items.end()) ++at;
      }
      s->items.insert(at, item);
      u::InvalidateRect(hwnd, nullptr, true);
      return static_cast<u::LResult>(item.id);
    }
    case TVM_DELETEITEM:
      // TVI_ROOT and 0 both empty the whole tree.
      if (static_cast<HTREEITEM>(lparam) == TVI_ROOT || lparam == 0) s->items.clear(), s->selected = 0;
      else DeleteItem(*s, static_cast<HTREEITEM>(lparam));
      u::InvalidateRect(hwnd, nullptr, true);
      return 1;
    case TVM_EXPAND: return Expand(hwnd, *s, static_cast<HTREEITEM>(lparam), static_cast<uint32_t>(wparam));
    case TVM_SELECTITEM:
      Select(hwnd, *s, static_cast<HTREEITEM>(lparam));
      return 1;
    case TVM_GETNEXTITEM: {
      const auto from = static_cast<HTREEITEM>(lparam);
      switch (wparam) {
        case TVGN_CARET: return static_cast<u::LResult>(s->selected);
        case TVGN_ROOT:
        case TVGN_CHILD: {
          const HTREEITEM parent = wparam == TVGN_ROOT ? 0 : from;
          // Searches the stored items and not the rows, so children of a collapsed item are found
          // too.
          for (const TreeItem& item : s->items)
            if (item.parent == parent) return static_cast<u::LResult>(item.id);
          return 0;
        }
        case TVGN_PARENT: {
          const TreeItem* item = FindItem(*s, from);
          return item ? static_cast<u::LResult>(item->parent) : 0;
        }
        case TVGN_NEXT: {
          const TreeItem* item = FindItem(*s, from);
          if (!item) return 0;
          // Turns true once the loop has passed the given item: with siblings 3, 5, 8 and 5 given,
          // 8 is returned; with 8 given the loop ends and the answer is 0.
          bool past = false;
          for (const TreeItem& other : s->items) {
            if (other.parent != item->parent) continue;
            if (past) return static_cast<u::LResult>(other.id);
            past = other.id == from;
          }
          return 0;
        }
        default: return 0;
      }
    }
    case TVM_GETITEMA:
    case TVM_SETITEMA: {
      auto* record = reinterpret_cast<TVITEMA*>(lparam);
      TreeItem* item = record ? FindItem(*s, record->hItem) : nullptr;
      if (!item) return 0;
      if (message == TVM_SETITEMA) {
        // State bits are not taken here; expanding goes through TVM_EXPAND, where the parent can
        // refuse.
        if (record->mask & TVIF_TEXT && record->pszText) item->text = record->pszText;
        if (record->mask & TVIF_PARAM) item->param = record->lParam;
        u::InvalidateRect(hwnd, nullptr, true);
        return 1;
      }
      if (record->mask & TVIF_TEXT) CopyOut(item->text, record->pszText, record->cchTextMax);
      if (record->mask & TVIF_PARAM) record->lParam = item->param;
      if (record->mask & TVIF_STATE) record->state = (item->expanded ? TVIS_EXPANDED : 0) | (item->id == s->selected ? TVIS_SELECTED : 0);
      if (record->mask & TVIF_CHILDREN) record->cChildren = HasChildren(*s, *item) ? 1 : 0;
      return 1;
    }
    case TVM_GETITEMRECT: {
      // In: the item's handle in the rectangle's first word; wparam TRUE: the label only.
      auto* rect = reinterpret_cast<gdi::RECT*>(lparam);
      if (!rect) return 0;
      HTREEITEM id = 0;
      // The handle is copied out as bytes because the memory is declared as a rectangle, and
      // before the answer overwrites it.
      std::memcpy(&id, rect, sizeof id);
      const std::vector<Row> rows = Rows(*s);
      for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].item->id != id) continue;
        u::RECT client;
        u::GetClientRect(hwnd, &client);
        const int top = static_cast<int>(i) * kRow;
        const int label = rows[i].depth * kIndent + kIndent + kIcon + 2;
        *rect = wparam ? gdi::RECT{label, top, label + TextWidth(hwnd, rows[i].item->text) + 4, top + kRow}
                       : gdi::RECT{0, top, client.right, top + kRow};
        return 1;
      }
      // An item under a collapsed ancestor has no row and ends here as well.
      return 0;
    }
    case TVM_HITTEST: {
      auto* hit = reinterpret_cast<TVHITTESTINFO*>(lparam);
      if (!hit) return 0;
      *hit = HitTest(hwnd, *s, hit->pt);
      return static_cast<u::LResult>(hit->hItem);
    }
    default: return u::DefWindowProc(hwnd, message, wparam, lparam);
  }
}

// ---- the list

struct ListItem {
  std::string text;
  int image = kImageFile;
  intptr_t param = 0;
  // At most one item has this set, since SelectOnly is the one place that sets it and it clears
  // the others.
  bool selected = false;
};
struct ListState {
  std::vector<ListItem> items;
};

// The whole row to the right of x = 0 counts, not just the text. -1 means no item.
int ListHit(ListState& s, u::POINT pt) {
  const int index = pt.y / kRow;
  return pt.y >= 0 && pt.x >= 0 && index < static_cast<int>(s.items.size()) ? index : -1;
}

// An index of -1 matches no item and so clears the selection. The notification carries no index,
// so the parent has to ask the list which item is selected.
void SelectOnly(u::Hwnd hwnd, ListState& s, int index) {
  for (size_t i = 0; i < s.items.size(); ++i) s.items[i].selected = static_cast<int>(i) == index;
  u::InvalidateRect(hwnd, nullptr, true);
  u::NMHDR n;
  Notify(hwnd, LVN_ITEMCHANGED, &n);
}

void PaintList(u::Hwnd hwnd, ListState& s) {
  u::PAINTSTRUCT ps;
  u::HDC dc = u::BeginPaint(hwnd, &ps);
  gdi::RECT r;
  u::GetClientRect(hwnd, &r);
  gdi::FillRect(dc, &r, gdi::GetSysColorBrush(gdi::COLOR_WINDOW));
  gdi::SetBkMode(dc, gdi::TRANSPARENT);
  int y = 0;
  for (const ListItem& item : s.items) {
    DrawItemIcon(dc, 4, y, item.image);
    // Text starts at 24 and the box ends 4 pixels past its width, 2 on each side; LVM_GETITEMRECT
    // repeats this right edge.
    gdi::RECT text{4 + kIcon + 4, y, 4 + kIcon + 8 + TextWidth(hwnd, item.text), y + kRow};
    if (item.selected) gdi::FillRect(dc, &text, gdi::GetSysColorBrush(gdi::COLOR_HIGHLIGHT));
    gdi::SetTextColor(dc, gdi::GetSysColor(item.selected ? gdi::COLOR_HIGHLIGHTTEXT : gdi::COLOR_WINDOWTEXT));
    text.left += 2;
    gdi::DrawTextA(dc, item.text.c_str(), -1, &text, gdi::DT_SINGLELINE | gdi::DT_VCENTER | gdi::DT_NOPREFIX);
    y += kRow;
  }
  u::EndPaint(hwnd, &ps);
}

u::LResult ListProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_CREATE) {
    u::SetWindowLongPtr(hwnd, 0, reinterpret_cast<intptr_t>(new ListState));
    return 0;
  }
  if (message == u::WM_NCDESTROY) {
    delete StateOf<ListState>(hwnd);
    u::SetWindowLongPtr(hwnd, 0, 0);
    return 0;
  }
  ListState* s = StateOf<ListState>(hwnd);
  if (!s) return u::DefWindowProc(hwnd, message, wparam, lparam);
  const auto valid = [&](int i) { return i >= 0 && i < static_cast<int>(s->items.size()); };
  switch (message) {
    case u::WM_PAINT:
      PaintList(hwnd, *s);
      return 0;
    case u::WM_ERASEBKGND: return 1;
    case u::WM_LBUTTONDOWN:
    case u::WM_LBUTTONDBLCLK: {
      u::SetFocus(hwnd);
      const int index = ListHit(*s, {static_cast<int16_t>(lparam & 0xFFFF), static_cast<int16_t>((lparam >> 16) & 0xFFFF)});
      // Selects before the double click is reported, so the parent finds the item selected; a
      // press below the last row clears the selection.
      SelectOnly(hwnd, *s, index);
      if (message == u::WM_LBUTTONDBLCLK && index >= 0) {
        NMITEMACTIVATE n;
        n.iItem = index;
        Notify(hwnd, NM_DBLCLK, &n.hdr);
      }
      return 0;
    }
    case LVM_INSERTITEMA: {
      const auto* in = reinterpret_cast<const LVITEMA*>(lparam);
      if (!in) return -1;
      ListItem item;
      if (in->mask & LVIF_TEXT && in->pszText) item.text = in->pszText;
      if (in->mask & LVIF_IMAGE) item.image = in->iImage;
      if (in->mask & LVIF_PARAM) item.param = in->lParam;
      // The index is forced into the list: in a list of 3, 99 becomes 3 and appends, -1 becomes 0.
      // The caller gets the index really used.
      const int at = std::clamp(in->iItem, 0, static_cast<int>(s->items.size()));
      s->items.insert(s->items.begin() + at, item);
      u::InvalidateRect(hwnd, nullptr, true);
      return at;
    }
    case LVM_DELETEALLITEMS:
      s->items.clear();
      u::InvalidateRect(hwnd, nullptr, true);
      return 1;
    case LVM_GETITEMCOUNT: return static_cast<u::LResult>(s->items.size());
    case LVM_GETITEMA: {
      auto* record = reinterpret_cast<LVITEMA*>(lparam);
      if (!record || !valid(record->iItem)) return 0;
      const ListItem& item = s->items[static_cast<size_t>(record->iItem)];
      if (record->mask & LVIF_TEXT) CopyOut(item.text, record->pszText, record->cchTextMax);
      if (record->mask & LVIF_IMAGE) record->iImage = item.image;
      if (record->mask & LVIF_PARAM) record->lParam = item.param;
      if (record->mask & LVIF_STATE) record->state = item.selected ? LVIS_SELECTED : 0;
      return 1;
    }
    case LVM_SETITEMSTATE: {
      const auto* record = reinterpret_cast<const LVITEMA*>(lparam);
      // Going through a signed type turns an index sent as -1 back into -1, which `valid` then
      // rejects.
      const int index = static_cast<int>(static_cast<intptr_t>(wparam));
      if (!record || !valid(index)) return 0;
      if (record->stateMask & LVIS_SELECTED) {
        if (record->state & LVIS_SELECTED) SelectOnly(hwnd, *s, index);
        else s->items[static_cast<size_t>(index)].selected = false;
      }
      return 1;
    }
    case LVM_GETNEXTITEM: {
      // The search begins after the given index, so -1 starts at the top. With item 2 selected and
      // LVNI_SELECTED asked for, -1 gives 2 and 2 gives -1.
      for (int i = static_cast<int>(static_cast<intptr_t>(wparam)) + 1; valid(i); ++i)
        if (!(lparam & LVNI_SELECTED) || s->items[static_cast<size_t>(i)].selected) return i;
      return -1;
    }
    case LVM_GETITEMRECT: {
      auto* rect = reinterpret_cast<gdi::RECT*>(lparam);
      const int index = static_cast<int>(static_cast<intptr_t>(wparam));
      if (!rect || !valid(index)) return 0;
      *rect = {4, index * kRow, 4 + kIcon + 8 + TextWidth(hwnd, s->items[static_cast<size_t>(index)].text),
               (index + 1) * kRow};
      return 1;
    }
    case LVM_HITTEST: {
      auto* hit = reinterpret_cast<LVHITTESTINFO*>(lparam);
      if (!hit) return -1;
      hit->iItem = ListHit(*s, hit->pt);
      hit->flags = hit->iItem >= 0 ? LVHT_ONITEMLABEL : LVHT_NOWHERE;
      return hit->iItem;
    }
    default: return u::DefWindowProc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterTreeAndList() {
  // The classes are registered once per process however often this is called, and callers on other
  // threads wait until both exist.
  static std::once_flag once;
  std::call_once(once, [] {
    const std::pair<const char*, u::WndProc> classes[] = {{kTreeClass, TreeProc}, {kListClass, ListProc}};
    for (auto [name, proc] : classes) {
      u::WNDCLASSA wc;
      // Without CS_DBLCLKS windows of these classes would get a second plain press instead of
      // WM_LBUTTONDBLCLK, and neither procedure would see double clicks.
      wc.style = u::CS_DBLCLKS | u::CS_GLOBALCLASS;
      wc.lpfnWndProc = proc;
      // Room for the one pointer that StateOf reads.
      wc.cbWndExtra = sizeof(intptr_t);
      wc.hCursor = u::IDC_ARROW;
      wc.lpszClassName = name;
      u::RegisterSystemClass(&wc);
    }
  });
}

}  // namespace platform::shell
