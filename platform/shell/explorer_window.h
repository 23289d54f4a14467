// An Explorer window as a person uses it: the folder tree on the left (My Computer and its
// drives, folders below them as they are expanded), the folder view on the right (the task
// pane and the list of the current folder's items), the browser object that announces each
// navigation to the window's browser helper objects, drops on the tree and the list, and the
// Edit menu's Paste, Copy To Folder and Move To Folder. Also the shell's clipboard of files
// and its file operation (SHFileOperation).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell/browser.h"
#include "platform/shell/explorer.h"
#include "platform/shell/shellext.h"
#include "platform/shell/tree_list.h"

namespace platform::shell {

inline constexpr const char* kExplorerClass = "ExploreWClass";
inline constexpr const char* kFolderViewClass = "SHELLDLL_DefView";
inline constexpr const char* kTaskPaneClass = "DirectUIHWND";
inline constexpr const char* kTreePaneClass = "BaseBar";
// The Edit menu's commands, sent to the folder view.
inline constexpr uint32_t kCommandPaste = 28674, kCommandCopyToFolder = 28702, kCommandMoveToFolder = 28703;
// The user's view settings: "Hidden" 1 lists hidden files and folders, "ShowSuperHidden" 1 also
// the system's (REG_DWORD values under HKEY_CURRENT_USER).
inline constexpr const char* kExplorerAdvancedKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
// The folder view's list and the tree pane's tree.
inline constexpr int kListId = 1, kTreeId = 100;

// ---- the clipboard of files

// The formats Explorer's file clipboard carries besides CF_HDROP.
inline constexpr const char* kPreferredDropEffect = "Preferred DropEffect";
inline constexpr const char* kPasteSucceeded = "Paste Succeeded";
// Copy (DROPEFFECT_COPY) or Cut (DROPEFFECT_MOVE) of files: the clipboard holds their list and
// the effect the paste should have.
void SetFileClipboard(const std::vector<std::string>& names, uint32_t effect);
// The clipboard's data object: each format the clipboard holds, as a global block; SetData
// puts a format on the clipboard.
HRESULT OleGetClipboard(IDataObject** data);
// A 32-bit value of a global block (a drop effect), 0 when too small.
uint32_t EffectOf(win32::HANDLE global);

// ---- file operations

inline constexpr uint32_t FO_MOVE = 1, FO_COPY = 2;
inline constexpr uint16_t FOF_SILENT = 0x4, FOF_NOCONFIRMATION = 0x10;
struct SHFILEOPSTRUCTA {
  user::Hwnd hwnd = 0;
  uint32_t wFunc = FO_COPY;
  const char* pFrom = nullptr;  // names, each ended by a NUL, then one more
  const char* pTo = nullptr;    // the folder they go into
  uint16_t fFlags = 0;
  bool fAnyOperationsAborted = false;
};
// Copies or moves each file or folder (with its contents) into the folder: 0 when every one
// went, else the error of the first that failed (later ones are not tried).
int SHFileOperationA(SHFILEOPSTRUCTA* operation);

// ---- the window

class ExplorerWindow {
 public:
  // `explorer`: whose drive menus and browser helpers the window uses.
  explicit ExplorerWindow(Explorer* explorer);
  ~ExplorerWindow();
  ExplorerWindow(const ExplorerWindow&) = delete;
  ExplorerWindow& operator=(const ExplorerWindow&) = delete;

  // Opens the window on the calling thread: the helpers get their site, the browser announces
  // its command state and navigates to `url` (a folder, a drive root or kMyComputerUrl).
  user::Hwnd Open(const std::string& url);
  // Announces the navigation; false when a helper cancelled it (the window stays where it was).
  bool Navigate(const std::string& url);
  // Runs the calling thread's messages until the window is closed.
  void RunUntilClosed();
  // Shows the current folder again.
  void Refresh();

  user::Hwnd window() const { return window_; }
  user::Hwnd tree() const { return tree_; }
  user::Hwnd list() const { return list_; }
  user::Hwnd view() const { return view_; }
  const std::string& location() const { return location_; }

  // What the window's parts call.
  void OnTreeNotify(const user::NMHDR* header);
  void OnViewNotify(const user::NMHDR* header);
  void OnViewCommand(uint32_t command);
  void OnDestroy();
  // The folder a drop at a client point of the tree or the list goes to ("" for none).
  std::string DropFolder(user::Hwnd window, user::POINT client);

 private:
  class Browser;
  void FillList();
  void FillTree();
  void AddFolders(HTREEITEM parent, const std::string& path);
  std::string ItemPath(int index) const;
  std::vector<std::string> SelectedPaths() const;
  void Paste();
  void CopyToFolder(bool move);

  Explorer* explorer_;
  Browser* browser_ = nullptr;
  user::Hwnd window_ = 0, tree_pane_ = 0, tree_ = 0, view_ = 0, task_pane_ = 0, list_ = 0;
  std::string location_;
  std::vector<std::vector<uint8_t>> id_lists_;  // the list's items, as ID lists
  std::vector<std::string> tree_paths_;         // the tree's items' folders
  IDropTarget* list_target_ = nullptr;
  IDropTarget* tree_target_ = nullptr;
  bool closed_ = false;
};

// The drives of the machine ('A' to 'Z' with a device).
std::vector<char> MachineDrives();
// The text Explorer shows for a drive: "LABEL (X:)", or its kind when it shows no volume.
std::string DriveDisplayName(char letter);

}  // namespace platform::shell
