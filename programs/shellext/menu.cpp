// The menu-and-page object: the system's commands in a drive's context menu (Eject, Format,
// Make compatible, Mount, in place of the shell's own Eject), each run by starting the command
// processor on the drive, and the drive's property page.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/shell/explorer_window.h"
#include "platform/user/dialog.h"
#include "platform/win32/drive_files.h"
#include "programs/res/vynwcres.h"
#include "programs/shellext/menu.h"
#include "programs/shellext/shellext.h"
#include "programs/uilib/availability.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace vynwshx {

namespace com = platform::com;
namespace sh = platform::shell;
namespace s1 = host::status1;
namespace s2 = host::status2;
namespace s3 = host::status3;

namespace {

// The menu's verbs: the only texts InvokeCommand hands on to the command processor.
constexpr const char* kVerbs[] = {"EJECT", "FORMAT", "MAKECOMPATIBLE", "MOUNT"};
// Identifiers of the shell's own Eject item.
constexpr int kShellEjectIds[] = {38, 47, 30730, 30757, 31014};

// Compares without regard to case by raising each letter of the text to upper case, since the
// table is in capitals: "eject" matches "EJECT". The length test comes first and keeps the index
// inside the known verb. Empty text matches nothing, so an item number outside the menu is refused
// by InvokeCommand as well.
bool IsMenuVerb(const std::string& verb) {
  for (const char* known : kVerbs) {
    if (verb.size() != std::strlen(known)) continue;
    bool same = true;
    for (size_t i = 0; i < verb.size(); ++i)
      same &= std::toupper(static_cast<unsigned char>(verb[i])) == known[i];
    if (same) return true;
  }
  return false;
}

// GetMenuState answers -1 for a position that does not exist, and -1 has every flag bit set.
// Without the first test, the place after the last item would pass for a separator.
bool IsSeparator(u::HMenu menu, int position) {
  int state = u::GetMenuState(menu, static_cast<uint32_t>(position), u::MF_BYPOSITION);
  return state != -1 && (state & u::MF_SEPARATOR);
}

// A write-once disc with files open and a rewind needed qualifies at once. Other media must have a
// session that can be closed, which takes a further query, so the cheap status tests come first.
// Software compression rules the command out in both cases.
bool MakeCompatibleHolds(uint64_t status1, uint32_t status2, uint32_t status3, char letter) {
  if (!(status1 & (s1::MEDIAPRESENT | s1::PHYSWRITABLE))) return false;
  if (status2 & s2::SOFTCOMP) return false;
  if ((status1 & s1::WRITEONCE) && (status3 & s3::FILESOPEN) && (status2 & s2::REWINDNEEDED)) return true;
  uint32_t format_caps = 0;
  return api::VynGetFormatCaps(letter, "UDF", &format_caps) && (format_caps & host::formatcaps::SESSIONCLOSEABLE);
}

// "X:\" names a CD-ROM type drive.
bool IsCdRomRoot(const std::string& root) {
  // GetDriveType wants a bare root, so a longer path is cut to its first three characters:
  // "E:\docs" is asked about as "E:\".
  return platform::win32::GetDriveTypeA(root.substr(0, 3).c_str()) == platform::win32::DRIVE_CDROM;
}

}  // namespace

// The path comes back as the data object gives it. QueryContextMenu and AddPages therefore test
// its length and colon themselves before they take the first character for a drive letter.
std::string DriveRootOf(sh::IDataObject* data) {
  if (!data) return {};
  sh::FORMATETC format;
  format.cfFormat = sh::CF_HDROP;
  sh::STGMEDIUM medium;
  if (data->GetData(&format, &medium) != com::S_OK) return {};
  std::string root;
  // The index 0xFFFFFFFF asks for the number of files instead of a name. With two or more selected
  // the result stays empty, and the callers then offer neither menu items nor a page.
  if (sh::DragQueryFileA(medium.hGlobal, 0xFFFFFFFF, nullptr, 0) == 1) {
    char name[260] = {};
    sh::DragQueryFileA(medium.hGlobal, 0, name, sizeof name);
    root = name;
  }
  sh::ReleaseStgMedium(&medium);
  return root;
}

MenuAndPage::MenuAndPage() { LockModule(); }

// The bitmap is deleted here and not after the menu is built, because a menu shows item bitmaps
// without owning them. The module lock goes last, after the object's own cleanup.
MenuAndPage::~MenuAndPage() {
  if (data_) data_->Release();
  if (bitmap_) platform::gdi::DeleteObject(bitmap_);
  UnlockModule();
}

HRESULT MenuAndPage::QueryInterface(const com::IID& iid, void** object) {
  // Each of the three interfaces brings its own IUnknown base. COM requires one fixed pointer for
  // IUnknown, so it is always taken through IShellExtInit, as NewMenuAndPage does too.
  if (iid == com::IID_IUnknown || iid == sh::IID_IShellExtInit) *object = static_cast<sh::IShellExtInit*>(this);
  else if (iid == sh::IID_IContextMenu) *object = static_cast<sh::IContextMenu*>(this);
  else if (iid == sh::IID_IShellPropSheetExt) *object = static_cast<sh::IShellPropSheetExt*>(this);
  else {
    *object = nullptr;
    return com::E_NOINTERFACE;
  }
  AddRef();
  return com::S_OK;
}

uint32_t MenuAndPage::AddRef() { return ++refs_; }
uint32_t MenuAndPage::Release() {
  // The count is copied to a local because the object may be gone by the time it is returned.
  uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT MenuAndPage::Initialize(const void*, sh::IDataObject* data, platform::win32::HKEY) {
  // The new object is retained before the old one is released, so passing the same object again
  // cannot free it in between. A null object simply clears the selection, and DriveRootOf then
  // returns "".
  if (data) data->AddRef();
  if (data_) data_->Release();
  data_ = data;
  name_ = uilib::ProductName();
  full_name_ = uilib::ProductFullName();
  if (!uilib::ReadOemAllOption("Version", &version_)) version_.clear();
  const uint32_t shell = uilib::DllVersion("shell32.dll");
  new_shell_ = (shell >> 16) > 4 || ((shell >> 16) == 4 && (shell & 0xFFFF) > 70);
  return com::S_OK;
}

// Each item's identifier is first_id_ plus its index in items_, so the offset the shell later
// passes to InvokeCommand or GetCommandString is that index. With first_id_ 100, EJECT, FORMAT and
// MOUNT get 100, 101 and 102. The entry must be pushed after the insertion, or the identifiers
// would be one too high. Separators take no identifier.
void MenuAndPage::AddItem(u::HMenu menu, const char* verb, uint32_t text_id, uint32_t help_id,
                          const std::string& text) {
  if (items_.empty()) {
    // The block starts with a separator at the place the shell gave.
    u::InsertMenuA(menu, position_, u::MF_BYPOSITION | u::MF_SEPARATOR, 0, nullptr);
    ++position_;
  }
  (void)text_id;
  u::InsertMenuA(menu, position_, u::MF_BYPOSITION | u::MF_STRING, first_id_ + items_.size(), text.c_str());
  // The same bitmap serves for the checked and the unchecked state, so a check mark would not show
  // on these items. MOUNT is left without one because QueryContextMenu may check it.
  if (std::strcmp(verb, "MOUNT") != 0) u::SetMenuItemBitmaps(menu, position_, u::MF_BYPOSITION, bitmap_, bitmap_);
  items_.push_back({verb, help_id});
  ++position_;
}

// Returns how many identifiers were used, which the shell needs to number the next extension's
// items; 0 means nothing was added. The steps depend on order: the shell's Eject items go first,
// while position_ can still be corrected, then the block is added with MOUNT last, and the check
// mark relies on that place.
HRESULT MenuAndPage::QueryContextMenu(u::HMenu menu, uint32_t index, uint32_t first, uint32_t last, uint32_t flags) {
  // A second call for the same menu adds nothing, which prevents a doubled block. The range must
  // also have room: first 100 with last 108 is refused, last 109 is accepted.
  if (menu == menu_ || (flags & sh::CMF_DEFAULTONLY) || last - first <= 8) return 0;
  menu_ = menu;
  first_id_ = first;
  position_ = index;
  // AddItem puts the leading separator in when the list is empty, so entries from an earlier menu
  // must go before the first item is added.
  items_.clear();
  const std::string root = DriveRootOf(data_);
  if (root.size() < 3 || root[1] != ':') return 0;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  uint32_t caps = 0;
  uint64_t status1 = 0;
  uint32_t status2 = 0, status3 = 0;
  if (!IsCdRomRoot(root) || !api::VynGetDriveCaps(letter, &caps) || (caps & host::caps::TAPE) ||
      !api::VynGetDriveStatus2(letter, &status1, &status2, &status3, nullptr))
    return 0;
  if (status3 & s3::USERDISABLED) return 0;
  if (!bitmap_) bitmap_ = u::LoadBitmapA(vynwcres::GetResourceHandle(), 1000);

  const bool writable = (status1 & s1::WRITABLE_DRIVE) && !(caps & host::caps::READONLY);
  if ((caps & host::caps::SOFTEJECT) && (status2 & s2::ATTACHED)) {
    std::string eject = uilib::LoadText(5049);
    uilib::StripMenuChars(&eject);
    // The position moves on only when an item is kept. After a deletion the next item slides into
    // the same place and must be tested there.
    for (int at = 0; at < u::GetMenuItemCount(menu);) {
      std::string text = u::GetMenuString(menu, static_cast<uint32_t>(at), u::MF_BYPOSITION);
      if (text.size() > 63) text.resize(63);
      uilib::StripMenuChars(&text);
      bool same = !text.empty() && text.size() == eject.size();
      for (size_t i = 0; same && i < text.size(); ++i)
        same = std::tolower(static_cast<unsigned char>(text[i])) == std::tolower(static_cast<unsigned char>(eject[i]));
      // The shell's Eject is recognised by its text or by a known identifier, so either match
      // removes it. A submenu reports -1, which is not in the identifier list.
      const int id = u::GetMenuItemID(menu, at);
      for (int shell_id : kShellEjectIds) same |= id == shell_id;
      if (!same) {
        ++at;
        continue;
      }
      u::DeleteMenu(menu, static_cast<uint32_t>(at), u::MF_BYPOSITION);
      // Removing an item above the insertion point shifts that point up. If the block was to go at
      // 5 and Eject was found at 3, it now goes at 4.
      if (static_cast<uint32_t>(at) < position_) --position_;
      // Taking Eject out can leave two separators touching, so the second one is removed as well,
      // with the same correction of position_.
      if (at > 0 && IsSeparator(menu, at) && IsSeparator(menu, at - 1)) {
        u::DeleteMenu(menu, static_cast<uint32_t>(at), u::MF_BYPOSITION);
        if (static_cast<uint32_t>(at) < position_) --position_;
      }
    }
    AddItem(menu, "EJECT", 5049, 5050, uilib::LoadText(5049));
  }
  uint32_t fs_status = 0;
  api::VynGetFileSystemStatus(&fs_status);
  const bool ram_excluded = (fs_status & host::control::FSSTATUS_DVDRAMEXCLUDED) && (status1 & s1::OPTICAL_RAM);
  if (writable && !ram_excluded) AddItem(menu, "FORMAT", 5053, 5054, uilib::LoadText(5053));
  if (writable && MakeCompatibleHolds(status1, status2, status3, letter))
    AddItem(menu, "MAKECOMPATIBLE", 5045, 5046, uilib::LoadText(5045));
  AddItem(menu, "MOUNT", 5051, 5052, uilib::FormatInsert(uilib::LoadText(5051), name_));

  // position_ is now just past MOUNT. A closing separator is added unless one already follows; at
  // the end of the menu nothing follows, so one is added there.
  if (!IsSeparator(menu, static_cast<int>(position_)))
    u::InsertMenuA(menu, position_, u::MF_BYPOSITION | u::MF_SEPARATOR, 0, nullptr);

  // The check marks the drive in use. This drive is checked if it is attached or formatting; if
  // another drive is, none is checked here. With no such drive, the stored default decides, and
  // without a default the first drive from D up that answers. If E and F answer, E's menu gets the
  // check and F's does not.
  bool check = (status2 & s2::ATTACHED) || (status3 & s3::FORMATTING);
  if (!check) {
    bool any = false;
    for (char other = 'D'; other <= 'Z'; ++other) {
      uint32_t o2 = 0, o3 = 0;
      if (api::VynGetDriveStatus2(other, nullptr, &o2, &o3, nullptr) && ((o2 & s2::ATTACHED) || (o3 & s3::FORMATTING)))
        any = true;
    }
    if (!any) {
      char default_drive = 0;
      if (uilib::ReadDefaultDrive(&default_drive)) {
        check = default_drive == letter;
      } else {
        for (char other = 'D'; other <= 'Z'; ++other) {
          uint32_t other_caps = 0;
          if (api::VynGetDriveCaps(other, &other_caps)) {
            check = other == letter;
            break;
          }
        }
      }
    }
  }
  // MOUNT was added last, so it stands directly before position_.
  if (check) u::CheckMenuItem(menu, position_ - 1, u::MF_BYPOSITION | u::MF_CHECKED);
  return static_cast<HRESULT>(items_.size());
}

HRESULT MenuAndPage::InvokeCommand(const sh::CMINVOKECOMMANDINFO* info) {
  if (!info) return com::E_INVALIDARG;
  const std::string root = DriveRootOf(data_);
  if (root.empty()) return com::E_FAIL;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  uilib::WriteDefaultDrive(letter);
  std::string verb;
  if (!sh::IsIntVerb(info->lpVerb)) {
    verb = std::string(info->lpVerb).substr(0, 260);
  } else {
    // A menu choice arrives as a number in the low word of the verb pointer, an offset from
    // first_id_. An offset past the list leaves the verb empty, which the check further down
    // refuses.
    const size_t index = reinterpret_cast<uintptr_t>(info->lpVerb) & 0xFFFF;
    if (index < items_.size()) verb = items_[index].verb;
  }
  std::string upper = verb;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper == "PASTE") {
    // A paste onto the drive: the blank-medium check makes the drive the mounted one (and
    // pastes there) or asks to format a blank disc first.
    sh::IDataObject* clipboard = nullptr;
    // An unreadable or empty clipboard counts as nothing to paste, not as a failure.
    if (com::FAILED(sh::OleGetClipboard(&clipboard)) || !clipboard) return com::S_OK;
    sh::FORMATETC format;
    format.cfFormat = static_cast<uint16_t>(u::RegisterClipboardFormatA(sh::kPreferredDropEffect));
    sh::STGMEDIUM medium;
    if (clipboard->GetData(&format, &medium) == com::S_OK) {
      uint32_t effect = sh::EffectOf(medium.hGlobal);
      sh::ReleaseStgMedium(&medium);
      BlankMediumCheck(root, false, kCheckPaste, clipboard, &effect, info->hwnd);
    }
    clipboard->Release();
    return com::S_OK;
  }
  // Only the menu's own verbs reach the command processor: any other text a caller passes as
  // the verb would become a command of its own.
  if (!IsMenuVerb(verb)) return com::E_INVALIDARG;
  // The longest verb, MAKECOMPATIBLE, has 14 characters; with the space, letter, colon and
  // terminator it needs 18 bytes, so 32 are enough.
  char command[32];
  std::snprintf(command, sizeof command, "%s %c:", upper.c_str(), letter);
  return api::VynCommand(command) ? com::S_OK : com::E_FAIL;
}

HRESULT MenuAndPage::GetCommandString(uintptr_t id, uint32_t type, uint32_t*, char* buffer, uint32_t size) {
  if (id >= items_.size()) return com::E_INVALIDARG;
  switch (type) {
    case sh::GCS_VERBA:
      if (size) {
        // strncpy writes no terminator when it fills its count, so the last byte is set by hand:
        // with size 4, "EJECT" becomes "EJE". A size of 0 is skipped because size - 1 would wrap
        // around.
        std::strncpy(buffer, items_[id].verb.c_str(), size - 1);
        buffer[size - 1] = 0;
      }
      return com::S_OK;
    case sh::GCS_HELPTEXTA:
      uilib::LoadText(items_[id].help_id, buffer, static_cast<int>(size));
      return com::S_OK;
    case sh::GCS_VALIDATEA:
      return menu_ ? com::S_OK : com::S_FALSE;
    default:
      return com::E_INVALIDARG;
  }
}

namespace {

// Gives back the reference AddPages took for the page. The result 1 matters for the creation
// message, where 0 would keep the page from being made.
uint32_t PageReleased(u::Hwnd, uint32_t message, u::PROPSHEETPAGEA* page) {
  if (message == u::PSPCB_RELEASE && page) reinterpret_cast<MenuAndPage*>(page->lParam)->Release();
  return 1;
}

}  // namespace

HRESULT MenuAndPage::AddPages(sh::AddPropSheetPageFn add, u::LParam data) {
  const std::string root = DriveRootOf(data_);
  // Something that is not a suitable drive gets no page, and that is reported as success so that
  // the sheet opens as usual.
  if (root.size() < 3 || root[1] != ':') return com::S_OK;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  uint32_t caps = 0;
  if (!IsCdRomRoot(root) || !api::VynGetDriveCaps(letter, &caps) || (caps & host::caps::TAPE)) return com::S_OK;
  // PageProc reads the letter from the object when the dialog starts, so it must be set before the
  // page is handed over.
  letter_ = letter;
  // The class must exist before the dialog creates its link buttons. PageProc gives this use back
  // on WM_DESTROY.
  RegisterLinkButtonClass();
  u::PROPSHEETPAGEA page;
  page.dwFlags = u::PSP_USETITLE | u::PSP_PREMATURE | u::PSP_USECALLBACK;
  page.hInstance = vynwcres::GetResourceHandle();
  page.pszTemplate = 3036;
  page.pszTitle = name_.c_str();
  page.pfnDlgProc = PageProc;
  page.lParam = reinterpret_cast<u::LParam>(this);
  page.pfnCallback = PageReleased;
  u::HPropSheetPage made = u::CreatePropertySheetPageA(&page);
  if (!made) return com::S_OK;
  // The page keeps the object (and with it the module) until the sheet lets it go.
  AddRef();
  // A page the sheet does not take is destroyed, and its release callback lets the object go.
  if (!add(made, data)) u::DestroyPropertySheetPage(made);
  return com::S_OK;
}

com::IUnknown* NewMenuAndPage() { return static_cast<sh::IShellExtInit*>(new MenuAndPage); }

}  // namespace vynwshx
