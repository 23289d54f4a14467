#include "install/ouminst.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/profile.h"
#include "install/engine.h"
#include "install/steps.h"
#include "platform/win32/system.h"

namespace install {

namespace w = platform::win32;

namespace {

// The module whose start routine ran last: the copy of the library being entered.
w::HMODULE g_module = nullptr;

struct Version {
  std::string text;
  int32_t number = 0;
};

// Whether `own` is newer than `installed`; an absent installed copy (empty text) is older.
bool Newer(const Version& own, const Version& installed) {
  if (installed.text.empty()) return true;
  const int order = strcasecmp(own.text.c_str(), installed.text.c_str());
  if (order != 0) return order > 0;
  return own.number > installed.number;
}

Version VersionOf(OumVersion1Fn fn) {
  char buffer[40] = {};
  Version v;
  v.number = fn(buffer, sizeof buffer);
  v.text = buffer;
  return v;
}

// Only the section's key lines count: comments and blank lines are no client.
bool ClientsRemain(const std::string& ini) { return !api::ProfileSectionIsEmpty(ini, "ClientFolders"); }

// The product folder holds nothing but files that go at the next restart.
bool OnlyLeavingFiles(DriverInstaller* engine, const std::string& folder) {
  w::WIN32_FIND_DATAA found;
  w::HANDLE find = w::FindFirstFileA((folder + "\\*").c_str(), &found);
  if (find == w::INVALID_HANDLE_VALUE) return true;
  bool only = true;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    if ((found.dwFileAttributes & w::FILE_ATTRIBUTE_DIRECTORY) || !engine->IsPendingRemoval(folder + "\\" + name))
      only = false;
  } while (only && w::FindNextFileA(find, &found));
  w::FindClose(find);
  return only;
}

}  // namespace

int32_t OumVersion1(char* buffer, uint32_t size) {
  if (buffer && size) {
    std::strncpy(buffer, kOuminstVersion, size);
    buffer[size - 1] = '\0';
  }
  return 0;
}

uint32_t OumSetup1(uint32_t flags, const char* windows_folder, const char* client_folder, char* text,
                   uint32_t size) {
  const w::HMODULE self = g_module;
  if (text) *text = '\0';
  bool bad_target = false;
  DriverInstaller* engine = CreateInstallerEngine(windows_folder, self, &bad_target);
  if (!engine) return bad_target ? SETUP_FAILED | SETUP_BAD_TARGET : SETUP_FAILED;
  engine->SetProductFolder(ROOT_SYSTEM, "oum");
  const bool client = client_folder && *client_folder;

  // The installed copy of the library.
  const std::string installed_path = engine->BuildPath(ROOT_SYSTEM, "oum\\ouminst.dll");
  w::HMODULE installed = nullptr;
  if (engine->FilePresent(installed_path)) installed = w::LoadLibraryA(installed_path.c_str());
  const Version own = VersionOf(OumVersion1);
  Version have;
  OumSetup1Fn installed_setup = nullptr;
  if (installed) {
    if (installed == self) {
      have = own;
    } else {
      auto version = reinterpret_cast<OumVersion1Fn>(w::GetProcAddress(installed, "OumVersion1"));
      installed_setup = reinterpret_cast<OumSetup1Fn>(w::GetProcAddress(installed, "OumSetup1"));
      if (version && installed_setup) {
        have = VersionOf(version);
      } else {
        w::FreeLibrary(installed);
        installed = nullptr;
        installed_setup = nullptr;
      }
    }
  }
  const bool newer = Newer(own, have);
  const bool same = strcasecmp(own.text.c_str(), have.text.c_str()) == 0 && own.number == have.number;
  const std::string ini = w::HostFilePath(engine->BuildPath(ROOT_SYSTEM, kOumIni).c_str());

  // Where the report goes on: delegated calls write first and move it along.
  char* at = text;
  uint32_t room = text ? size : 0;
  auto advance = [&]() {
    if (!at || room == 0) return;
    const size_t n = strnlen(at, room);
    at += n;
    room -= static_cast<uint32_t>(n);
  };
  uint32_t result = 0;
  bool removed_here = false;  // this call or its delegate ran the uninstall steps

  if (flags & SETUP_INSTALL) {
    if (installed && installed == self) {
      result = SETUP_FAILED;
    } else if (!newer && !(flags & SETUP_FORCEUPGRADE)) {
      if (client) api::ProfileWriteString(ini, "ClientFolders", client_folder, "");
      result = same ? SETUP_ALREADY_INSTALLED : SETUP_NEWER_INSTALLED;
    } else {
      if (installed && !have.text.empty()) {
        result = SETUP_UPGRADED;
        if (!same) {
          flags &= ~SETUP_FORCEUPGRADE;
          const uint32_t remove = (flags & ~SETUP_INSTALL) | SETUP_UNINSTALL;
          result = installed_setup(remove, windows_folder, nullptr, at, room) | SETUP_UPGRADED;
          advance();
          w::FreeLibrary(installed);
          installed = nullptr;
          g_module = self;
        }
      } else {
        flags &= ~SETUP_FORCEUPGRADE;
      }
      if (!(result & SETUP_FAILED)) {
        result |= RunInstallSteps(engine, flags, client_folder) ? SETUP_FAILED : 0;
        if (result & SETUP_FAILED)
          RunInstallSteps(engine, (flags & ~SETUP_INSTALL) | SETUP_UNINSTALL, nullptr);
      }
    }
    if (client && (result & SETUP_FAILED)) api::ProfileDeleteKey(ini, "ClientFolders", client_folder);
  } else if (flags & SETUP_UNINSTALL) {
    flags &= ~SETUP_FORCEUPGRADE;
    if (client) api::ProfileDeleteKey(ini, "ClientFolders", client_folder);
    if (client && ClientsRemain(ini)) {
      result = SETUP_OTHER_CLIENTS | SETUP_ALREADY_UNINSTALLED;
    } else if (!installed || have.text.empty()) {
      result = SETUP_ALREADY_UNINSTALLED;
    } else if (installed == self) {
      w::FreeLibrary(installed);
      installed = nullptr;
      result = RunInstallSteps(engine, flags, nullptr) ? SETUP_FAILED : 0;
      removed_here = true;
    } else {
      result = installed_setup(flags, windows_folder, nullptr, at, room);
      advance();
      removed_here = true;
    }
  }
  if (installed) {
    w::FreeLibrary(installed);
    g_module = self;
  }

  // The product folder goes at the next restart, once the uninstall removed the system and
  // only when nothing but the files leaving with it is still there.
  if ((flags & SETUP_UNINSTALL) && removed_here && (engine->state() & ENGINE_REGISTRY)) {
    const std::string folder = engine->GetProductFolder();
    if (OnlyLeavingFiles(engine, folder) && !w::RemoveDirectoryA(folder.c_str()) &&
        w::GetFileAttributesA(folder.c_str()) != w::INVALID_FILE_ATTRIBUTES)
      engine->ScheduleDelete(folder);
  }

  // The registry's changes reach the machine's folder now, as a restart must find them even
  // when the machine does not shut down cleanly.
  if (engine->state() & ENGINE_REGISTRY) w::RegFlushKey(w::HKEY_LOCAL_MACHINE);

  if (at && room) {
    size_t n = engine->GetText(0, at, room - 1);
    at[n] = '\0';
    at += n;
    room -= static_cast<uint32_t>(n);
    if ((flags & SETUP_FORCEUPGRADE) && !(result & SETUP_FAILED)) {
      std::string line = std::to_string(engine->GetCopiedCount()) + " files upgraded\n";
      n = line.size() < room - 1 ? line.size() : room - 1;
      std::memcpy(at, line.data(), n);
      at[n] = '\0';
    }
  }
  engine->Release();
  return result;
}

void RegisterOuminstModule() {
  static const bool registered = [] {
    w::RegisterFileModule("ouminst.dll",
                          {{"OumSetup1", reinterpret_cast<w::FARPROC>(&OumSetup1)},
                           {"OumVersion1", reinterpret_cast<w::FARPROC>(&OumVersion1)}},
                          [](w::HMODULE module, const std::string&) { g_module = module; });
    return true;
  }();
  (void)registered;
}

}  // namespace install
