// The progress of a long command. On a terminal one line is redrawn in place a few times a
// second: a turning spinner, the percentage and the time left where they are known. Written to
// a file or a pipe, progress is one line at every tenth of the work reached, so that a log
// stays short. With /q nothing is shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace console {

class Progress {
 public:
  Progress();
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `percent` from 0 to 100, or -1 when not known; `seconds_left` -1 when not known.
  void Show(int percent, int64_t seconds_left = -1);
  // Removes the line drawn on a terminal, so that what follows starts on a clean line.
  void Clear();

  // "1:05" for 65 seconds, "1:00:05" for an hour and 5 seconds.
  static std::string Duration(int64_t seconds);

 private:
  bool quiet_;
  bool terminal_;
  int spin_ = 0;
  size_t drawn_ = 0;        // characters of the line on the terminal
  int last_tenth_ = 0;      // the last tenth written as a line
  std::chrono::steady_clock::time_point last_draw_{};
};

// The percentage and the time left of an operation, from the words of its status record:
// units done of units in total when the formatter counts them, else the time gone against the
// time left.
void OperationProgress(uint32_t elapsed_seconds, uint32_t seconds_left, uint32_t units_done,
                       uint32_t units_total, int* percent, int64_t* left);

}  // namespace console
