// The resource library's one entry: its instance handle. The table is built and registered
// with the user stand-in under the library's file name on the first call.
#include "programs/res/vynwcres.h"

#include <mutex>

#include "programs/res/internal.h"

namespace vynwcres {

platform::user::HInstance GetResourceHandle() {
  static std::once_flag once;
  static platform::user::HInstance instance = 0;
  std::call_once(once, [] {
    platform::user::ResourceTable table;
    detail::AddStrings(&table);
    detail::AddDialogs(&table);
    detail::AddPictures(&table);
    instance = platform::user::RegisterResourceModule("VYNWCRES.DLL", std::move(table));
  });
  return instance;
}

std::vector<uint32_t> DialogIds() {
  std::vector<uint32_t> ids;
  for (const auto& [id, t] : platform::user::ResourcesOf(GetResourceHandle())->dialogs) ids.push_back(id);
  return ids;
}

}  // namespace vynwcres
