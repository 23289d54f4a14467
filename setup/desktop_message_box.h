// Shows the setup message box on the desktop: a dialog of the user stand-in built from the
// laid-out MessageDialog (icon, text, buttons, default and cancel answers), run modally.
#pragma once

#include "setup/message_box.h"

namespace setup {

class DesktopMessageBoxPresenter : public MessageBoxPresenter {
 public:
  // The desktop's screen and the dialog font's base units.
  DialogMetrics Metrics() override;
  int Show(const MessageDialog& dialog) override;
};

}  // namespace setup
