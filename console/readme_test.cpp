// The README's example lines, run verbatim in bash one after the other, as a user pastes them:
// each from a folder of its own that holds a copy of the README and the build under the name
// the README uses. Every line must succeed, and the programs must have done what the lines say.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The indented lines of the README that run the programs of the build.
std::vector<std::string> ExampleLines(const std::string& readme) {
  std::vector<std::string> lines;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("    ", 0) == 0 && line.find("build-relwithdebinfo/") != std::string::npos)
      lines.push_back(line.substr(4));
  }
  return lines;
}

struct Ran {
  int code;
  std::string output;  // standard output and error
};

// Runs one line in bash exactly as written, from `dir`.
Ran Bash(const fs::path& dir, const std::string& line) {
  const fs::path script = dir / "line.sh";
  std::ofstream(script) << line << "\n";
  const std::string command = "cd '" + dir.string() + "' && bash '" + script.string() + "' 2>&1";
  Ran r{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) r.output.append(buffer, n);
  const int status = ::pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Readme, ExampleLinesRunVerbatimInBash) {
  const fs::path source = QUILLON_SOURCE_DIR;
  std::ifstream file(source / "README.md");
  ASSERT_TRUE(file) << "no README.md in " << source;
  std::stringstream readme;
  readme << file.rdbuf();
  const std::vector<std::string> lines = ExampleLines(readme.str());
  ASSERT_GE(lines.size(), 6u);

  const char* base = std::getenv("QUILLON_TEST_TMP");
  const fs::path dir = fs::path(base ? base : "/tmp") / ("readme_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(source / "README.md", dir / "README.md");
  fs::create_directory_symlink(QUILLON_BINARY_DIR, dir / "build-relwithdebinfo");
  ::unsetenv("QUILLON_MACHINE");  // the lines without it use the default machine

  std::string transcript;
  for (const std::string& line : lines) {
    // Pasted with the lines after it, a line ending in a backslash would swallow the next one.
    EXPECT_NE(line.back(), '\\') << line;
    Ran r = Bash(dir, line);
    transcript += "$ " + line + "\n" + r.output;
    EXPECT_EQ(r.code, 0) << line << "\n" << r.output;
  }
  // What the lines did: the volume formatted, the README copied onto both discs, the CD-R
  // finalized, ejected and inserted again.
  EXPECT_NE(transcript.find("UDF  \"QUILLON\"\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find(" README.md\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("  disc: UDF volume \"QUILLON\""), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("drive R: holds no disc\n"), std::string::npos) << transcript;
  // The system removed and installed again: the machine starts its drivers from the registry.
  EXPECT_NE(transcript.find("OUM was successfully uninstalled\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("OUM was successfully installed\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("Driver vynnifs: loaded\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("drive R: holds " + (dir / "lab" / "disc-r.img").string() + " (cdr disc)\n"),
            std::string::npos)
      << transcript;
  // No file on the host took a drive path for its name.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(':'), std::string::npos) << e.path();
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
