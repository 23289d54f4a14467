/*
 * Feeds arbitrary bytes to the setup parsers and calls abort() as soon as a promised property
 * fails, so a fuzzer sees a crash. The INI entry goes through temporary files, because the model
 * loads and saves by path, while the HTTP entry works in memory. The entries share no state, so
 * each input stands alone.
 */
#include "setup/setup_fuzz.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "setup/ini_file.h"
#include "setup/qzhttp.h"

namespace setup {

namespace {

// The process id keeps parallel fuzz processes out of each other's files; an unset or empty TMPDIR
// means /tmp.
std::string FuzzFile(const char* suffix) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/quillon-setup-fuzz-" + std::to_string(::getpid()) + suffix;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void FuzzIniFile(const uint8_t* data, size_t size) {
  const std::string in = FuzzFile(".in"), first = FuzzFile(".1"), second = FuzzFile(".2");
  {
    // The inner block closes the stream, which flushes the bytes before Load opens the same path.
    std::ofstream out(in, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    CIniFile ini;
    ini.Load(in);
    IniSection* section = nullptr;
    for (IniSection* s : ini.sections()) {
      std::string name, value;
      s->GetName(&name);
      if (!ini.GetSection(name, &section)) std::abort();  // every section is found by its name
      for (IniLine* line : s->GetLines()->list())
        if (!line->key.empty() && !s->GetValue(line->key, &value)) std::abort();
    }
    ini.Save(first);
    // What was saved loads again and saves to the same bytes.
    CIniFile again;
    again.Load(first);
    again.Save(second);
    if (Read(first) != Read(second)) std::abort();
  } catch (const CQzIniFileException&) {
    // Malformed input is refused with an exception: fine.
  }
  // Reached after a refusal as well, since the handler above swallows the exception.
  std::remove(in.c_str());
  std::remove(first.c_str());
  std::remove(second.c_str());
}

void FuzzHttpResponse(const uint8_t* data, size_t size) {
  std::string header(reinterpret_cast<const char*>(data), size);
  for (int port : {80, 8080}) {
    std::string redirect;
    int32_t r = QZHTTP::CheckResponse(header, "127.0.0.1", port, &redirect);
    if (r == QZHTTP::kRedirected) {
      // A redirect is followed only within http.
      if (redirect.size() < 7) std::abort();
      std::string scheme = redirect.substr(0, 7);
      for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (scheme != "http://") std::abort();
      QZHTTP client;
      client.ParseURL(redirect);
    } else if (r != QZHTTP::kSuccess && r != QZHTTP::kServerError && r != QZHTTP::kServerUrlNotFound &&
               r != QZHTTP::kError) {
      std::abort();
    }
  }
  int64_t length = QZHTTP::ParseContentLength(header);
  // -1 is the lowest result accepted.
  if (length < -1) std::abort();
}

}  // namespace setup
