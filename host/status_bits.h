// The drive status words Status1 (64 bits), Status2 and Status3 (32 bits each), the drive's
// capability word Caps and the per-format capability word FormatCaps: every bit with its one
// value and its one name, shared by the host, the layers, the formatters, the control protocol
// and the programs that print and test them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace host {

namespace status1 {
inline constexpr uint64_t ENABLED = 0x1;
inline constexpr uint64_t MEDIAPRESENT = 0x2;
inline constexpr uint64_t PHYSMOUNTED = 0x4;
inline constexpr uint64_t PHYSFORMATTED = 0x8;
inline constexpr uint64_t PHYSWRITABLE = 0x10;
inline constexpr uint64_t PHYSFORMATTABLE = 0x20;
inline constexpr uint64_t WRITEPROTECTED = 0x40;
inline constexpr uint64_t HARDCOMP = 0x80;
inline constexpr uint64_t WRITEONCE = 0x100;
inline constexpr uint64_t FIXEDCAPACITY = 0x200;
inline constexpr uint64_t FLUSHWITHREWIND = 0x400;
inline constexpr uint64_t CHECKQFAFIRSTADDRESS = 0x800;
inline constexpr uint64_t DUALPARTITIONABLE = 0x1000;
inline constexpr uint64_t ONESHOTQFA = 0x2000;
inline constexpr uint64_t APPENDONLY = 0x4000;
inline constexpr uint64_t SEEKEOD = 0x4000;
inline constexpr uint64_t DUALPARTITION = 0x8000;
inline constexpr uint64_t VOLATILEEOD = 0x10000;
inline constexpr uint64_t VARIABLEFRAMESIZE = 0x20000;
inline constexpr uint64_t REWRITABLEQFA = 0x40000;
inline constexpr uint64_t CAPACITYESTIMATES = 0x80000;
inline constexpr uint64_t REWOUND = 0x100000;
inline constexpr uint64_t IMPLIEDSEEKS = 0x200000;
inline constexpr uint64_t HARDCOMPAVAILABLE = 0x400000;
inline constexpr uint64_t DUALDENSITY = 0x1000000;
inline constexpr uint64_t BLANK = 0x2000000;
inline constexpr uint64_t LIMITEDWRITEPASSES = 0x4000000;
inline constexpr uint64_t SESSIONS = 0x8000000;
inline constexpr uint64_t SESSIONOPEN = 0x10000000;
inline constexpr uint64_t LOWDENSITY = 0x20000000;
inline constexpr uint64_t HIGHDENSITY = 0x40000000;
inline constexpr uint64_t BACKGROUNDFORMATTABLE = 0x80000000;
inline constexpr uint64_t FORMATINITIALIZING = 0x100000000;
inline constexpr uint64_t FINALIZABLE = 0x200000000;
inline constexpr uint64_t EJECTNEEDED = 0x400000000;
inline constexpr uint64_t AUTOINSERTDISABLED = 0x800000000;
inline constexpr uint64_t BG_FORMAT_OPEN = 0x1000000000;
inline constexpr uint64_t WRITABLE_DRIVE = 0x2000000000;
inline constexpr uint64_t MOUNT_RAINER_DEVICE = 0x4000000000;
inline constexpr uint64_t HARDWARE_DEFECT_MAPPING = 0x8000000000;
inline constexpr uint64_t NEEDS_LEADOUT = 0x10000000000;
inline constexpr uint64_t OPTICAL_CD = 0x20000000000;
inline constexpr uint64_t OPTICAL_DVD = 0x40000000000;
inline constexpr uint64_t OPTICAL_DOUBLE_DENSITY = 0x80000000000;
inline constexpr uint64_t OPTICAL_WRITEONCE = 0x100000000000;
inline constexpr uint64_t OPTICAL_REWRITABLE = 0x200000000000;
inline constexpr uint64_t OPTICAL_PLUSR = 0x400000000000;
inline constexpr uint64_t OPTICAL_RAM = 0x800000000000;
inline constexpr uint64_t MEDIA_AT_BOOTUP = 0x1000000000000;
inline constexpr uint64_t REWRITES = 0x2000000000000;
inline constexpr uint64_t PHYSREADABLE = 0x4000000000000;
inline constexpr uint64_t DRTDM = 0x8000000000000;
inline constexpr uint64_t DUALLAYER = 0x10000000000000;
// The programs show the DRT-DM switch ([Preferences] DisplayDRTDM).
inline constexpr uint64_t DRTDM_DISPLAY = 0x20000000000000;
// The drive supports DRT-DM; reported to the programs, not printed by the console.
inline constexpr uint64_t DRTDM_CAPABLE = 0x40000000000000;
}  // namespace status1

namespace status2 {
inline constexpr uint32_t RECOGNIZED = 0x1;
inline constexpr uint32_t SOFTCOMP = 0x2;
inline constexpr uint32_t READONLY = 0x4;
inline constexpr uint32_t MEDIAFULL = 0x8;
inline constexpr uint32_t FLUSHNEEDED = 0x10;
inline constexpr uint32_t LABELVALID = 0x20;
inline constexpr uint32_t MEDIADAMAGED = 0x40;
inline constexpr uint32_t REWINDNEEDED = 0x80;
inline constexpr uint32_t CHECKSUMS = 0x100;
inline constexpr uint32_t KNOWNCAPACITY = 0x200;
inline constexpr uint32_t NOEOMHANDLING = 0x400;
inline constexpr uint32_t SESSIONCLOSABLE = 0x800;
inline constexpr uint32_t DIRECTIO = 0x2000;
inline constexpr uint32_t DISKCACHING = 0x4000;
inline constexpr uint32_t ATTACHED = 0x8000;
inline constexpr uint32_t DUALPARTITIONOFF = 0x10000;
inline constexpr uint32_t FILLINGCACHE = 0x20000;
inline constexpr uint32_t FILTERCOMP = 0x40000;
inline constexpr uint32_t BACKGROUNDFORMATTING = 0x80000;
inline constexpr uint32_t READWRITEACTIVE = 0x100000;
}  // namespace status2

namespace status3 {
inline constexpr uint32_t BUSY = 0x1;
inline constexpr uint32_t ENABLING = 0x2;
inline constexpr uint32_t DISABLING = 0x4;
inline constexpr uint32_t MOUNTING = 0x8;
inline constexpr uint32_t FORMATTING = 0x10;
inline constexpr uint32_t UNMOUNTING = 0x20;
inline constexpr uint32_t EJECTING = 0x40;
inline constexpr uint32_t REWINDING = 0x80;
inline constexpr uint32_t RETENSIONING = 0x100;
inline constexpr uint32_t PREPARINGFORWRITES = 0x200;
inline constexpr uint32_t FLUSHING = 0x400;
inline constexpr uint32_t WRITABLE = 0x800;
inline constexpr uint32_t FILESOPEN = 0x1000;
inline constexpr uint32_t AUTOMOUNTING = 0x2000;
inline constexpr uint32_t USERDISABLED = 0x4000;
inline constexpr uint32_t CLOSINGSESSION = 0x8000;
inline constexpr uint32_t AUTOMOUNTDISABLED = 0x10000;
inline constexpr uint32_t AUTOFLUSHDISABLED = 0x20000;
inline constexpr uint32_t AUTOREWINDDISABLED = 0x40000;
}  // namespace status3

namespace caps {
inline constexpr uint32_t TAPE = 0x1;
inline constexpr uint32_t SLOWSEEKS = 0x1;
inline constexpr uint32_t REMOVEABLEMEDIA = 0x2;
inline constexpr uint32_t SOFTEJECT = 0x4;
inline constexpr uint32_t RETENSION = 0x8;
inline constexpr uint32_t REWIND = 0x10;
inline constexpr uint32_t DISABLE = 0x20;
inline constexpr uint32_t CDVARIANT = 0x40;
inline constexpr uint32_t DISKCACHING = 0x80;
inline constexpr uint32_t READONLY = 0x100;
}  // namespace caps

namespace formatcaps {
inline constexpr uint32_t FORMATTABLE = 0x1;
inline constexpr uint32_t PHYSFORMATTABLE = 0x2;
inline constexpr uint32_t HARDCOMP = 0x4;
inline constexpr uint32_t SOFTCOMP = 0x8;
inline constexpr uint32_t DUALDENSITY = 0x10;
inline constexpr uint32_t DUALPARTITION = 0x20;
inline constexpr uint32_t RECOMMENDSINGLEPART = 0x40;
inline constexpr uint32_t RECOMMENDNOCOMP = 0x80;
inline constexpr uint32_t CHECKSUMS = 0x100;
inline constexpr uint32_t NOEOMHANDLING = 0x200;
inline constexpr uint32_t FILTERCOMP = 0x400;
inline constexpr uint32_t SESSIONCLOSEABLE = 0x800;
inline constexpr uint32_t FINALSESSION = 0x1000;
// Answered alone by the append-only formatter when its medium is excluded by configuration.
inline constexpr uint32_t APPENDONLY_EXCLUDED = 0x2000;
}  // namespace formatcaps

struct BitName {
  uint64_t value;
  const char* name;
};

// Each word's bits in ascending order; a value with two names appears twice.
std::span<const BitName> Status1Names();
std::span<const BitName> Status2Names();
std::span<const BitName> Status3Names();
std::span<const BitName> CapsNames();
std::span<const BitName> FormatCapsNames();

// The names of the bits set in `word`, separated by `separator`; bits without a name are left
// out. Where two names share a value, both are given.
std::string BitNamesOf(uint64_t word, std::span<const BitName> table, const char* separator = " ");

}  // namespace host
