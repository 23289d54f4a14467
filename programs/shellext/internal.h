// The shell extension's parts: the server's lock count and the builders of its objects.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/shell/shellext.h"
#include "platform/user/user.h"

namespace vynwshx {

namespace u = platform::user;

void LockModule();
void UnlockModule();

platform::com::IUnknown* NewExplorerHook();
platform::com::IUnknown* NewMenuAndPage();

// The drive root a data object names when it holds exactly one file ("E:\"), else "".
std::string DriveRootOf(platform::shell::IDataObject* data);

// The page's dialog procedure and the link buttons' class (page.cpp).
intptr_t PageProc(u::Hwnd page, uint32_t message, u::WParam wparam, u::LParam lparam);
void RegisterLinkButtonClass();
void UnregisterLinkButtonClass();

}  // namespace vynwshx
