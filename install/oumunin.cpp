/*
 * Turns a command line into one OumSetup1 call and one message box. RunOumunin has the words
 * split, reads them as switches, settles which folder ouminst.dll is loaded from and gives the
 * library its own folder as the client. All that is to be shown gathers in one string of limited
 * length, and the library's report gets only the room left in it. The module must be registered
 * before it is loaded, and it stays loaded until setup has returned.
 */
#include "install/oumunin.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "install/ouminst.h"
#include "platform/win32/system.h"
#include "setup/message_box.h"

namespace install {

namespace w = platform::win32;

namespace {

constexpr char kBanner[] = "OUM Driver Component Installer/Uninstaller\nbuild 1.04.08a\n";
constexpr char kUsage[] =
    "valid arguments:\n -D:<path> = path to ouminst.dll\n -H = show this help information\n -I = install\n"
    " -Q = don't show output\n -U = uninstall\n";

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(w::HostFilePath(path.c_str()).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Cuts at the last separator of either kind: C:\p\oumunin.exe gives C:\p, and a bare file name
// gives the current folder.
std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

}  // namespace

std::vector<std::string> SplitOumuninCommandLine(const std::string& command_line) {
  const std::string text = command_line.substr(0, kOumuninOutputLimit);
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  auto end_word = [&]() {
    if (in_word && words.size() < 31) words.push_back(word);
    word.clear();
    in_word = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      end_word();
      quoted = false;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      end_word();
    } else if (c == '"') {
      in_word = true;
      // A doubled quote adds one quote character and leaves the quoting as it is; a single one
      // only switches it. So -D:"C:\a b" -I splits into -D:C:\a b and -I.
      if (i + 1 < text.size() && text[i + 1] == '"') {
        word += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else {
      in_word = true;
      word += c;
    }
  }
  end_word();
  return words;
}

OumuninOutcome RunOumunin(const std::string& program_path, const std::string& arguments) {
  RegisterOuminstModule();
  std::string folder = FolderOf(program_path);
  bool invalid = false, help = false, install = false, uninstall = false, quiet = false;
  for (const std::string& word : SplitOumuninCommandLine(arguments)) {
    if (word.size() < 2 || (word[0] != '-' && word[0] != '/')) {
      // Parsing goes on after a bad word, so a -Q behind it still suppresses the banner.
      invalid = true;
      continue;
    }
    const char s = static_cast<char>(std::toupper(static_cast<unsigned char>(word[1])));
    if (word.size() == 2) {
      switch (s) {
        case 'H': case '?': help = true; break;
        case 'Q': quiet = true; break;
        // Whichever of -I and -U comes first stays; the other then makes the line invalid.
        case 'I': (uninstall ? invalid : install) = true; break;
        case 'U': (install ? invalid : uninstall) = true; break;
        default: invalid = true;
      }
    } else if (s == 'D' && (word[2] == ':' || word[2] == '=') && word.size() > 3 && IsFolder(word.substr(3))) {
      folder = word.substr(3);
    } else {
      invalid = true;
    }
  }

  OumuninOutcome outcome;
  std::string& out = outcome.output;
  auto add = [&](const std::string& text) {
    // Cuts the text so that the whole output stays within 999 characters.
    out += text.substr(0, kOumuninOutputLimit - 1 - std::min(out.size(), kOumuninOutputLimit - 1));
  };
  if (!quiet) add(kBanner);
  if (invalid) {
    add("ERROR:  invalid argument specified\n");
    outcome.exit_code = 255;
  } else if (help) {
    add(kUsage);
  } else if (install || uninstall) {
    if (uninstall) {
      char system[1024] = {};
      // An uninstall works from the installed copy, whatever -D named. A return of the buffer's
      // size or more means the path did not fit, and it is then taken as empty.
      const w::UINT n = w::GetSystemDirectoryA(system, sizeof system);
      folder = std::string(system, n < sizeof system ? n : 0) + "\\oum";
    }
    const std::string library = folder + "\\ouminst.dll";
    w::HMODULE module = w::LoadLibraryA(library.c_str());
    auto setup = module ? reinterpret_cast<OumSetup1Fn>(w::GetProcAddress(module, "OumSetup1")) : nullptr;
    if (!setup) {
      if (install) {
        add("ERROR:  cannot load ouminst.dll\n");
        outcome.exit_code = 255;
      } else if (!quiet) {
        add("OUM is already uninstalled\n");
      }
    } else {
      // After the 58-character banner the report gets 1000 - 58 = 942 bytes, its closing zero
      // included. The min keeps at least one byte for that zero.
      std::vector<char> report(kOumuninOutputLimit - std::min(out.size(), kOumuninOutputLimit - 1), '\0');
      const std::string own_folder = FolderOf(program_path);
      const uint32_t result = setup(install ? 1 : 2, nullptr, own_folder.c_str(), report.data(),
                                    static_cast<uint32_t>(report.size()));
      out += std::string(report.data(), strnlen(report.data(), report.size()));
      if (result & 0x01) {
        add(uninstall ? "ERROR:  uninstall failed\n" : "ERROR:  install failed\n");
        outcome.exit_code = 255;
      } else if (!quiet) {
        // Several bits can be set together, so the order of the tests picks the one line shown.
        // Failure was tested above: 0x41 reads as a failed run, not as an upgrade.
        if (result & 0x04) add("a newer OUM is already installed\n");
        else if (result & 0x02) add("OUM is already installed\n");
        else if (result & 0x08) add("OUM is already uninstalled\n");
        else if (result & 0x40) add("OUM was successfully upgraded\n");
        else add(uninstall ? "OUM was successfully uninstalled\n" : "OUM was successfully installed\n");
      }
    }
    if (module) w::FreeLibrary(module);
  }
  if (!out.empty()) setup::SystemMessageBox(nullptr, out, program_path, 0);
  return outcome;
}

}  // namespace install
