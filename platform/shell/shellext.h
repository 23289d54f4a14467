// The interfaces between Explorer and the shell extensions it loads: the data object naming the
// items a person chose (file lists as CF_HDROP), IShellExtInit, IContextMenu,
// IShellPropSheetExt and IObjectWithSite, and the drop-list calls (DragQueryFileA).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/user/dialog.h"
#include "platform/win32/win32.h"

namespace platform::shell {

using com::HRESULT;
using com::IID;
using com::IUnknown;

inline constexpr IID IID_IDataObject{0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellExtInit{0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IContextMenu{0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IShellPropSheetExt{0x000214E9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IObjectWithSite{0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};

// ---- data objects

inline constexpr uint16_t CF_HDROP = 15;
inline constexpr uint32_t DVASPECT_CONTENT = 1, TYMED_HGLOBAL = 1;
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
struct FORMATETC {
  uint16_t cfFormat = 0;
  const void* ptd = nullptr;
  uint32_t dwAspect = DVASPECT_CONTENT;
  int32_t lindex = -1;
  uint32_t tymed = TYMED_HGLOBAL;
};
struct STGMEDIUM {
  uint32_t tymed = 0;
  win32::HANDLE hGlobal = nullptr;
  IUnknown* pUnkForRelease = nullptr;
};
void ReleaseStgMedium(STGMEDIUM* medium);

struct IDataObject : IUnknown {
  virtual HRESULT GetData(const FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(const FORMATETC* format) = 0;
  virtual HRESULT SetData(const FORMATETC* format, STGMEDIUM* medium, bool release) = 0;

 protected:
  ~IDataObject() = default;
};

// A file list as CF_HDROP carries it: the DROPFILES record (offset of the names 0, point 4,
// non-client flag 12, wide flag 16; 20 bytes) and the names, each ended by a NUL, then one more.
using HDROP = win32::HANDLE;
HDROP MakeDropList(const std::vector<std::string>& names);
// Index 0xFFFFFFFF: the number of names. Otherwise copies name `index` (cut to size - 1) and
// answers its length; 0 for a bad index or list.
uint32_t DragQueryFileA(HDROP drop, uint32_t index, char* buffer, uint32_t size);
void DragFinish(HDROP drop);
// The data object Explorer hands its extensions for the items a person chose.
IDataObject* NewFileListDataObject(std::vector<std::string> names);

// ---- the extension interfaces

struct IShellExtInit : IUnknown {
  // `folder`: an item id list, null for drives.
  virtual HRESULT Initialize(const void* folder, IDataObject* data, win32::HKEY key) = 0;

 protected:
  ~IShellExtInit() = default;
};

inline constexpr uint32_t CMF_NORMAL = 0x0, CMF_DEFAULTONLY = 0x1, CMF_EXPLORE = 0x4;
inline constexpr uint32_t GCS_VERBA = 0x0, GCS_HELPTEXTA = 0x1, GCS_VALIDATEA = 0x2;
struct CMINVOKECOMMANDINFO {
  uint32_t cbSize = sizeof(CMINVOKECOMMANDINFO);
  uint32_t fMask = 0;
  user::Hwnd hwnd = 0;
  const char* lpVerb = nullptr;  // a verb, or an item offset in its low word (high word 0)
  const char* lpParameters = nullptr;
  const char* lpDirectory = nullptr;
  int nShow = 1;
};
struct IContextMenu : IUnknown {
  // Adds items at `index` with ids from `first` up to `last`; answers the ids used.
  virtual HRESULT QueryContextMenu(user::HMenu menu, uint32_t index, uint32_t first, uint32_t last,
                                   uint32_t flags) = 0;
  virtual HRESULT InvokeCommand(const CMINVOKECOMMANDINFO* info) = 0;
  virtual HRESULT GetCommandString(uintptr_t id, uint32_t type, uint32_t* reserved, char* buffer,
                                   uint32_t size) = 0;

 protected:
  ~IContextMenu() = default;
};

// Hands a page to the sheet being built: true when it took it.
using AddPropSheetPageFn = bool (*)(user::HPropSheetPage page, user::LParam data);
struct IShellPropSheetExt : IUnknown {
  virtual HRESULT AddPages(AddPropSheetPageFn add, user::LParam data) = 0;
  virtual HRESULT ReplacePage(uint32_t page, AddPropSheetPageFn replace, user::LParam data) = 0;

 protected:
  ~IShellPropSheetExt() = default;
};

struct IObjectWithSite : IUnknown {
  virtual HRESULT SetSite(IUnknown* site) = 0;
  virtual HRESULT GetSite(const IID& iid, void** site) = 0;

 protected:
  ~IObjectWithSite() = default;
};

// ---- drag and drop

inline constexpr IID IID_IDropTarget{0x00000122, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr uint32_t DROPEFFECT_NONE = 0, DROPEFFECT_COPY = 1, DROPEFFECT_MOVE = 2, DROPEFFECT_LINK = 4;
inline constexpr HRESULT DRAGDROP_E_NOTREGISTERED = static_cast<HRESULT>(0x80040100),
                         DRAGDROP_E_ALREADYREGISTERED = static_cast<HRESULT>(0x80040101),
                         DRAGDROP_E_INVALIDHWND = static_cast<HRESULT>(0x80040102);
struct IDropTarget : IUnknown {
  virtual HRESULT DragEnter(IDataObject* data, uint32_t keys, user::POINT screen, uint32_t* effect) = 0;
  virtual HRESULT DragOver(uint32_t keys, user::POINT screen, uint32_t* effect) = 0;
  virtual HRESULT DragLeave() = 0;
  virtual HRESULT Drop(IDataObject* data, uint32_t keys, user::POINT screen, uint32_t* effect) = 0;

 protected:
  ~IDropTarget() = default;
};
// The window property that holds a window's registered drop target.
inline constexpr const char* kDropTargetProperty = "OleDropTargetInterface";
// Registers `target` for the window (it gains a reference, kept in the window's property);
// a window has one target at most.
HRESULT RegisterDragDrop(user::Hwnd window, IDropTarget* target);
// Takes the window's target back and releases it.
HRESULT RevokeDragDrop(user::Hwnd window);
// A person drops `data` on the window at `screen`: the window's registered target (whatever
// its property holds now) gets DragEnter, DragOver and Drop, or DragLeave when the effect fell
// to none before the drop. The effect left; DROPEFFECT_NONE when the window has no target.
uint32_t DropOnWindow(user::Hwnd window, IDataObject* data, uint32_t keys, user::POINT screen, uint32_t effect);

// An item offset as IContextMenu's verb field carries it.
inline const char* MakeIntVerb(uint32_t offset) { return reinterpret_cast<const char*>(uintptr_t{offset & 0xFFFF}); }
inline bool IsIntVerb(const char* verb) { return (reinterpret_cast<uintptr_t>(verb) >> 16) == 0; }

}  // namespace platform::shell
