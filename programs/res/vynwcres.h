// vynwcres, the resource library of the desktop programs: every string, dialog template, icon,
// bitmap and cursor the command processor, the background controller and the shell extension
// show. The programs use only GetResourceHandle and pass the handle to the user stand-in's
// resource calls (LoadStringA, CreateDialogParamA, DialogBoxParamA, LoadIconA, LoadBitmapA,
// LoadCursorA) and as the instance of the window classes they register.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/user/dialog.h"

namespace vynwcres {

// The library's instance handle; the resources are registered on the first call.
platform::user::HInstance GetResourceHandle();

// Window classes the templates name that the programs register themselves.
inline constexpr const char* kStatusBarClass = "StatusBarControl";
inline constexpr const char* kPieChartClass = "PieChartControl";
inline constexpr const char* kDibitClass = "DibitControl";
inline constexpr const char* kCrackClass = "CrackControl";
inline constexpr const char* kLinkButtonClass = "OumLinkButton";

// Every dialog template id the library holds (the scripted desktop session shows each in turn).
std::vector<uint32_t> DialogIds();

}  // namespace vynwcres
