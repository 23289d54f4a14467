// The menu-and-page object of the shell extension: one per right-click or property sheet.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "programs/shellext/internal.h"

namespace vynwshx {

using platform::com::HRESULT;

// The shell calls Initialize first, which stores the selection in data_. QueryContextMenu then
// fills items_, and InvokeCommand and GetCommandString look their offsets up there; AddPages works
// from data_ alone. The object lives by its reference count, and a property page holds a reference
// of its own.
class MenuAndPage final : public platform::shell::IShellExtInit,
                          public platform::shell::IContextMenu,
                          public platform::shell::IShellPropSheetExt {
 public:
  MenuAndPage();
  HRESULT QueryInterface(const platform::com::IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT Initialize(const void* folder, platform::shell::IDataObject* data, platform::win32::HKEY key) override;
  HRESULT QueryContextMenu(u::HMenu menu, uint32_t index, uint32_t first, uint32_t last, uint32_t flags) override;
  HRESULT InvokeCommand(const platform::shell::CMINVOKECOMMANDINFO* info) override;
  HRESULT GetCommandString(uintptr_t id, uint32_t type, uint32_t* reserved, char* buffer, uint32_t size) override;
  HRESULT AddPages(platform::shell::AddPropSheetPageFn add, u::LParam data) override;
  HRESULT ReplacePage(uint32_t, platform::shell::AddPropSheetPageFn, u::LParam) override { return platform::com::E_FAIL; }

  char letter() const { return letter_; }
  const std::string& name() const { return name_; }
  const std::string& full_name() const { return full_name_; }
  const std::string& version() const { return version_; }

 private:
  // Private, so that the object can be destroyed only through Release.
  ~MenuAndPage();
  struct Item {
    std::string verb;
    uint32_t help_id;
  };
  void AddItem(u::HMenu menu, const char* verb, uint32_t text_id, uint32_t help_id, const std::string& text);

  // Starts at 1: the creator owns the first reference.
  std::atomic<uint32_t> refs_{1};
  // Holds a reference, replaced by Initialize and given back in the destructor.
  platform::shell::IDataObject* data_ = nullptr;
  std::string name_, full_name_, version_;
  bool new_shell_ = false;
  // The menu last filled, compared to avoid filling it twice.
  u::HMenu menu_ = 0;
  // position_ is where the next item goes; it moves with insertions and deletions.
  uint32_t first_id_ = 0, position_ = 0;
  platform::gdi::HBITMAP bitmap_ = 0;
  // The index of an entry is its command offset.
  std::vector<Item> items_;
  char letter_ = 0;
};

}  // namespace vynwshx
