// The parts of the resource library's table, one file each.
#pragma once

#include "platform/user/dialog.h"

namespace vynwcres::detail {

void AddStrings(platform::user::ResourceTable* table);
void AddDialogs(platform::user::ResourceTable* table);
void AddPictures(platform::user::ResourceTable* table);

}  // namespace vynwcres::detail
