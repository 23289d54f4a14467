// Helpers of the formatters' benchmark programs: elapsed wall time and scratch file names.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace udf::bench {

using Clock = std::chrono::steady_clock;

// Seconds since `start`.
inline double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch file name of this process under $TMPDIR (or /tmp): <dir>/<program>_<pid>_<name>.
inline std::string Temp(const std::string& program, const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/" + program + "_" + std::to_string(::getpid()) +
         "_" + name;
}

}  // namespace udf::bench
