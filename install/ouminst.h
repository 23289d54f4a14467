// ouminst, the installer library: OumSetup1 installs, upgrades or removes the whole system
// for the running Windows (or a Windows folder named by the caller) and OumVersion1 names its
// version. Several products share one installed copy: OUM.INI [ClientFolders] lists them and
// the system goes only with the last. The library is a module of the machine loaded from its
// file ("ouminst.dll"), exports by name.
#pragma once

#include <cstdint>

namespace install {

inline constexpr char kOuminstVersion[] = "1.04.08a";

// Copies the version text into the buffer (at most `size` characters, the last byte zero);
// the number that orders builds of one text (0 for this build).
int32_t OumVersion1(char* buffer, uint32_t size);
uint32_t OumSetup1(uint32_t flags, const char* windows_folder, const char* client_folder, char* text,
                   uint32_t size);

using OumVersion1Fn = int32_t (*)(char*, uint32_t);
using OumSetup1Fn = uint32_t (*)(uint32_t, const char*, const char*, char*, uint32_t);

// Registers the library with the machine's modules (once per process).
void RegisterOuminstModule();

}  // namespace install
