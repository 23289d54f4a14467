// Progress lines of long commands.
#include "console/progress.h"

#include <algorithm>

#include "console/console.h"

namespace console {

namespace {

// Shows a command's progress as one line redrawn in place on a terminal, or as separate lines when
// output goes elsewhere. Show builds the text and remembers how many characters it drew, so that a
// later shorter line, or Clear, can blank what is left over. OperationProgress turns status
// counters into the two values Show takes, with -1 for unknown.
constexpr char kSpinner[] = "-\\|/";
constexpr auto kRedraw = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress() : quiet_(Quiet()), terminal_(Terminal()) {}

std::string Progress::Duration(int64_t seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

void Progress::Show(int percent, int64_t seconds_left) {
  if (quiet_) return;
  percent = std::min(percent, 100);
  std::string text;
  if (percent >= 0) text += std::to_string(percent) + "%";
  if (seconds_left >= 0) text += (text.empty() ? "" : ", ") + Duration(seconds_left) + " left";
  if (!terminal_) {
    // Starting from 0, this writes nothing below 10%; a jump from 12 to 58 writes one line, and a
    // falling percentage none.
    if (percent < 0 || percent / 10 <= last_tenth_) return;
    last_tenth_ = percent / 10;
    Print("%s\n", text.c_str());
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // With nothing drawn, as after Clear, the redraw limit does not apply.
  if (drawn_ != 0 && now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  std::string line = std::string(1, kSpinner[spin_++ % 4]) + (text.empty() ? "" : " " + text);
  const size_t width = line.size();
  // The width was taken before this padding, so the blanks are not counted as drawn.
  if (line.size() < drawn_) line += std::string(drawn_ - line.size(), ' ');
  Print("\r%s", line.c_str());
  drawn_ = width;
}

void Progress::Clear() {
  if (drawn_ == 0) return;
  Print("\r%s\r", std::string(drawn_ + 1, ' ').c_str());
  drawn_ = 0;
}

void OperationProgress(uint32_t elapsed_seconds, uint32_t seconds_left, uint32_t units_done,
                       uint32_t units_total, int* percent, int64_t* left) {
  *percent = -1;
  *left = seconds_left > 0 ? int64_t{seconds_left} : -1;
  // Without units, 30 seconds gone and 90 left give 3000 / 120 = 25%.
  if (units_total > 0) {
    *percent = static_cast<int>(std::min<uint64_t>(100, uint64_t{units_done} * 100 / units_total));
  } else if (seconds_left > 0) {
    *percent = static_cast<int>(uint64_t{elapsed_seconds} * 100 / (uint64_t{elapsed_seconds} + seconds_left));
  }
}

}  // namespace console
