// The folder tree ("SysTreeView32") and the list view ("SysListView32") that Explorer's windows
// show: their messages, records and notifications, reduced to what Explorer and the programs
// that hook its windows use. Rows are drawn one under another; a tree row has its expand button,
// an icon and its label, indented by its depth.
#pragma once

#include <cstdint>

#include "platform/user/user.h"

namespace platform::shell {

inline constexpr const char* kTreeClass = "SysTreeView32";
inline constexpr const char* kListClass = "SysListView32";
// Registers both classes (once; every Explorer window does it).
void RegisterTreeAndList();

// ---- the tree

using HTREEITEM = uintptr_t;  // 0 is no item
inline constexpr HTREEITEM TVI_ROOT = 0xFFFF0000, TVI_FIRST = 0xFFFF0001, TVI_LAST = 0xFFFF0002;
inline constexpr uint32_t TVM_INSERTITEMA = 0x1100, TVM_DELETEITEM = 0x1101, TVM_EXPAND = 0x1102,
                          TVM_GETITEMRECT = 0x1104, TVM_GETNEXTITEM = 0x110A, TVM_SELECTITEM = 0x110B,
                          TVM_GETITEMA = 0x110C, TVM_SETITEMA = 0x110D, TVM_HITTEST = 0x1111;
inline constexpr uint32_t TVE_COLLAPSE = 1, TVE_EXPAND = 2, TVE_TOGGLE = 3;
inline constexpr uint32_t TVGN_ROOT = 0, TVGN_NEXT = 1, TVGN_PARENT = 3, TVGN_CHILD = 4, TVGN_CARET = 9;
inline constexpr uint32_t TVIF_TEXT = 0x1, TVIF_PARAM = 0x4, TVIF_STATE = 0x8, TVIF_CHILDREN = 0x40;
inline constexpr uint32_t TVIS_SELECTED = 0x2, TVIS_EXPANDED = 0x20;
inline constexpr uint32_t TVHT_NOWHERE = 0x1, TVHT_ONITEMICON = 0x2, TVHT_ONITEMLABEL = 0x4,
                          TVHT_ONITEMINDENT = 0x8, TVHT_ONITEMBUTTON = 0x10, TVHT_ONITEMRIGHT = 0x20,
                          TVHT_ONITEM = 0x46;
// Notifications (WM_NOTIFY to the parent). An answer TRUE to ITEMEXPANDING prevents the change.
inline constexpr uint32_t TVN_SELCHANGEDA = static_cast<uint32_t>(-402), TVN_ITEMEXPANDINGA = static_cast<uint32_t>(-405),
                          TVN_ITEMEXPANDEDA = static_cast<uint32_t>(-406), TVN_KEYDOWN = static_cast<uint32_t>(-412),
                          TVN_ITEMEXPANDINGW = static_cast<uint32_t>(-454);

struct TVITEMA {
  uint32_t mask = 0;
  HTREEITEM hItem = 0;
  uint32_t state = 0, stateMask = 0;
  char* pszText = nullptr;  // TVM_INSERTITEMA reads it; TVM_GETITEMA fills it
  int cchTextMax = 0;
  int cChildren = 0;        // 1: shows an expand button before it has children
  intptr_t lParam = 0;
};
struct TVINSERTSTRUCTA {
  HTREEITEM hParent = TVI_ROOT;
  HTREEITEM hInsertAfter = TVI_LAST;
  TVITEMA item;
};
struct TVHITTESTINFO {
  user::POINT pt;  // client coordinates
  uint32_t flags = 0;
  HTREEITEM hItem = 0;
};
struct NMTREEVIEWA {
  user::NMHDR hdr;
  uint32_t action = 0;  // TVE_EXPAND or TVE_COLLAPSE
  TVITEMA itemOld, itemNew;
  user::POINT ptDrag;
};
struct NMTVKEYDOWN {
  user::NMHDR hdr;
  uint16_t wVKey = 0;
  uint32_t flags = 0;
};

// ---- the list

inline constexpr uint32_t LVM_GETITEMCOUNT = 0x1004, LVM_GETITEMA = 0x1005, LVM_DELETEALLITEMS = 0x1009,
                          LVM_GETNEXTITEM = 0x100C, LVM_GETITEMRECT = 0x100E, LVM_HITTEST = 0x1012,
                          LVM_SETITEMSTATE = 0x102B, LVM_INSERTITEMA = 0x1007;
inline constexpr uint32_t LVIF_TEXT = 0x1, LVIF_IMAGE = 0x2, LVIF_PARAM = 0x4, LVIF_STATE = 0x8;
// An item's picture (LVIF_IMAGE), numbered as the shell's icons: a file, a closed folder, a CD
// drive. An item given none shows the file's.
inline constexpr int kImageFile = 0, kImageFolder = 3, kImageCdDrive = 11;
inline constexpr uint32_t LVIS_FOCUSED = 0x1, LVIS_SELECTED = 0x2;
inline constexpr uint32_t LVNI_SELECTED = 0x2;
inline constexpr uint32_t LVHT_NOWHERE = 0x1, LVHT_ONITEMICON = 0x2, LVHT_ONITEMLABEL = 0x4, LVHT_ONITEM = 0xE;
inline constexpr uint32_t NM_DBLCLK = static_cast<uint32_t>(-3);
inline constexpr uint32_t LVN_ITEMCHANGED = static_cast<uint32_t>(-101);

struct LVITEMA {
  uint32_t mask = 0;
  int iItem = 0, iSubItem = 0;
  uint32_t state = 0, stateMask = 0;
  char* pszText = nullptr;
  int cchTextMax = 0;
  int iImage = kImageFile;
  intptr_t lParam = 0;
};
struct LVHITTESTINFO {
  user::POINT pt;  // client coordinates
  uint32_t flags = 0;
  int iItem = -1;
};
// NM_DBLCLK's record: the item double-clicked.
struct NMITEMACTIVATE {
  user::NMHDR hdr;
  int iItem = -1;
};

}  // namespace platform::shell
