// The second monitor in the live desktop: an X11 window of its own showing the installed
// adapter's picture, refreshed whenever it changes (looked at ten times a second, since the
// driver writes the display memory directly).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace platform::herc {

class LiveSecondScreen {
 public:
  LiveSecondScreen();
  ~LiveSecondScreen();
  // False when there is no X server.
  bool Open(const std::string& display_name = {});
  void Start();
  void Stop();

 private:
  struct X;
  std::unique_ptr<X> x_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace platform::herc
