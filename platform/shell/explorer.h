// Explorer's side of the shell extensions: for a drive a person right-clicks, the context menu
// is Explorer's own items plus those of every handler registered for drives
// (HKEY_CLASSES_ROOT "Drive\shellex\ContextMenuHandlers"), and the drive's property sheet is
// Explorer's General page plus the pages of every property-sheet handler
// ("Drive\shellex\PropertySheetHandlers"); each browser window gives every browser helper object
// (HKEY_LOCAL_MACHINE "Software\Microsoft\Windows\CurrentVersion\Explorer\Browser Helper
// Objects") its site. Handlers are named by class id (the key's name, or its default value)
// and made through COM, so that their server is loaded from the registry as Explorer loads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell/shellext.h"

namespace platform::shell {

inline constexpr const char* kDriveMenuHandlersKey = "Drive\\shellex\\ContextMenuHandlers";
inline constexpr const char* kDrivePageHandlersKey = "Drive\\shellex\\PropertySheetHandlers";
inline constexpr const char* kBrowserHelpersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// Explorer's own items of a drive's menu.
inline constexpr uint32_t kExplorerOpen = 1, kExplorerEject = 38, kExplorerProperties = 2;
// The ids handed to the handlers start here.
inline constexpr uint32_t kFirstHandlerId = 0x100, kLastHandlerId = 0x7FFF;

class Explorer {
 public:
  Explorer() = default;
  ~Explorer();
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;

  // Builds the context menu of `root` ("E:\"): Open, Eject, the handlers' items, Properties.
  // The menu stays until the next one is built or the Explorer ends.
  user::HMenu BuildDriveMenu(const std::string& root);
  // Runs a chosen item of that menu: a handler's item goes to its InvokeCommand with the item's
  // offset; Explorer's own answer S_OK and do nothing else here. E_INVALIDARG for an unknown id.
  HRESULT InvokeDriveMenuItem(uint32_t id, user::Hwnd owner);
  // A verb given as text (Explorer's own "paste" on a drive) goes to every handler of the
  // drive's menu; S_OK when one took it.
  HRESULT InvokeDriveVerb(const std::string& root, const char* verb, user::Hwnd owner);
  // A person right-clicks the drive: the menu is shown at `where`; the chosen item runs.
  HRESULT DriveContextMenu(const std::string& root, user::Hwnd owner, user::POINT where);

  // The pages of the drive's property sheet: Explorer's General page, then the handlers' pages.
  std::vector<user::HPropSheetPage> DrivePropertyPages(const std::string& root);
  // Shows the drive's property sheet (modal); its result.
  intptr_t ShowDriveProperties(const std::string& root, user::Hwnd owner);

  // A browser window opens: each browser helper object is made and given `site`. The number
  // that took it.
  size_t OpenBrowserWindow(IUnknown* site);
  // The window closes: each helper's site is taken back (SetSite(null)) and the helper released.
  void CloseBrowserWindow();

 private:
  struct MenuHandler {
    IContextMenu* menu = nullptr;
    uint32_t first = 0, count = 0;
  };
  void ReleaseMenu();

  user::HMenu menu_ = 0;
  std::vector<MenuHandler> handlers_;
  std::vector<IObjectWithSite*> helpers_;
};

}  // namespace platform::shell
