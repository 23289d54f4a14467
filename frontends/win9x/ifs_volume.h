// The file system's face towards IFSMgr: the mount routine IFSMgr offers every local volume,
// the volume function table and the file, AUTORUN and find handle tables it hands back for a
// managed drive. Every entry runs inside a runtime system context and ends in the drive's
// operation table through the host's guarded wrappers, so the mounted formatter answers it.
// A drive attached with a non-zero attach flag whose disc has no AUTORUN.INF shows one that
// gives the drive the product's icon.
#pragma once

#include <cstdint>
#include <string>

#include "platform/vmm/ifsmgr.h"

namespace win9x {

// IFSMgr's mount request for one volume: 0 with the volume table in ir_aux1 when the drive is a
// managed drive that takes the volume.
int32_t MountVolume(platform::vmm::ifs::ioreq* request);

const platform::vmm::ifs::VolumeFunctions& IfsVolumeTable();

// The synthesized AUTORUN.INF: "[AUTORUN]\r\nICON=" followed by `folder` and "VYNDRIVE.ICO\r\n".
// A folder that does not fit the text's room leaves the text unbuilt (no AUTORUN.INF shown).
inline constexpr uint32_t kAutorunRoom = 304;
bool BuildAutorunText(const std::string& folder);
// The text shown (empty until it is built).
std::string AutorunText();

// Frees the pools of open-file and find records (Kernel32 shutdown).
void FreeIfsRecords();

// The 8.3 pattern rules of the old searches and renames.
bool Match83Pattern(const std::u16string& pattern, const std::u16string& name);
std::u16string ApplyRenamePattern(const std::u16string& pattern, const std::u16string& name);

}  // namespace win9x
