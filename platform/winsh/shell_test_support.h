// Runs one winsh command in the test's process and keeps what it printed.
#ifndef QUILLON_PLATFORM_WINSH_SHELL_TEST_SUPPORT_H_
#define QUILLON_PLATFORM_WINSH_SHELL_TEST_SUPPORT_H_

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/winsh/shell.h"

namespace platform::winsh::testing {

// Calls RunCommand with two temporary files as its output streams, then reads both back into a
// Result, so a test can compare exit code and text without starting a process. The host file
// helpers read and write whole files in binary, keeping bytes exact.
struct Result {
  int code;
  std::string out, err;
};

// Takes over f: rewinds it, since writing left the position at the end, and closes it, which also
// deletes a tmpfile.
inline std::string Slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
  std::fclose(f);
  return s;
}

// `args` are the words after "winsh".
inline Result RunWinsh(std::vector<std::string> args) {
  args.insert(args.begin(), "winsh");
  std::vector<char*> argv;
  // Collected only after the insert above, which may move the strings.
  for (auto& a : args) argv.push_back(a.data());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Result r;
  r.code = RunCommand(static_cast<int>(argv.size()), argv.data(), out, err);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// Files of the host, whole.
inline std::string ReadHostFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteHostFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace platform::winsh::testing

#endif  // QUILLON_PLATFORM_WINSH_SHELL_TEST_SUPPORT_H_
