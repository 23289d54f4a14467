// The setup message box shown on the desktop and answered by a person's click.
#include "setup/desktop_message_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/display/display.h"
#include "platform/user/dialog.h"

namespace setup {
namespace {

namespace u = platform::user;

// Runs the modal box on a second thread while the test's thread plays the person: it waits for the
// window by its title, checks text, icon and bounds, clicks a button by its caption and compares
// the id that comes back. The presenter is a local registered for the whole test, so it is
// unregistered before it goes out of scope.
TEST(DesktopMessageBox, ShowsTheLaidOutBoxAndAnswersTheButtonClicked) {
  DesktopMessageBoxPresenter presenter;
  SetMessageBoxPresenter(&presenter);
  const char* tmp = std::getenv("QUILLON_TEST_TMP");
  std::string folder = std::string(tmp ? tmp : "/tmp") + "/setup_box";
  std::filesystem::create_directories(folder);
  struct Case {
    uint32_t style;
    const char* click;
    int answer;
  } cases[] = {{0x24, "No", kIdNo}, {0x21, "OK", kIdOk}, {0x12, "Retry", kIdRetry}};
  for (const Case& c : cases) {
    std::promise<int> answer;
    // The call blocks until the box is answered, hence the thread; the promise carries the id out
    // of it.
    std::thread program([&] { answer.set_value(SystemMessageBox(nullptr, "Install the drivers now?", "Setup", c.style)); });
    platform::display::ScriptedUser person(folder);
    u::Hwnd box = person.WaitForWindow("Setup");
    ASSERT_NE(box, 0u);
    EXPECT_EQ(u::GetDlgItemText(box, 1003), "Install the drivers now?");
    EXPECT_NE(u::GetDlgItem(box, 1002), 0u);
    u::RECT dlg, text;
    u::GetWindowRect(box, &dlg);
    u::GetWindowRect(u::GetDlgItem(box, 1003), &text);
    EXPECT_TRUE(text.left >= dlg.left && text.right <= dlg.right && text.bottom <= dlg.bottom);
    person.SnapWindow("box_" + std::to_string(c.style), box);
    EXPECT_TRUE(person.ClickCaption(c.click));
    program.join();
    EXPECT_EQ(answer.get_future().get(), c.answer) << c.style;
  }
  SetMessageBoxPresenter(nullptr);
}

}  // namespace
}  // namespace setup
