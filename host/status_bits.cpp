// Name tables of the status and capability bits.
#include "host/status_bits.h"

namespace host {
namespace {

// Turns a status or capability word into readable text by walking a constant table of value and
// name pairs. The arrays stay private to the file, and callers get them as spans from the
// accessors, then pass one to BitNamesOf together with the word it belongs to. Nothing ties a word
// to its table in the types, so the caller must pair them correctly: 0x4 is PHYSMOUNTED in Status1
// but READONLY in Status2. Row order is output order, and a bit without a row is silently left out
// of the text.
constexpr BitName kStatus1Names[] = {
    {status1::ENABLED, "ENABLED"},
    {status1::MEDIAPRESENT, "MEDIAPRESENT"},
    {status1::PHYSMOUNTED, "PHYSMOUNTED"},
    {status1::PHYSFORMATTED, "PHYSFORMATTED"},
    {status1::PHYSWRITABLE, "PHYSWRITABLE"},
    {status1::PHYSFORMATTABLE, "PHYSFORMATTABLE"},
    {status1::WRITEPROTECTED, "WRITEPROTECTED"},
    {status1::HARDCOMP, "HARDCOMP"},
    {status1::WRITEONCE, "WRITEONCE"},
    {status1::FIXEDCAPACITY, "FIXEDCAPACITY"},
    {status1::FLUSHWITHREWIND, "FLUSHWITHREWIND"},
    {status1::CHECKQFAFIRSTADDRESS, "CHECKQFAFIRSTADDRESS"},
    {status1::DUALPARTITIONABLE, "DUALPARTITIONABLE"},
    {status1::ONESHOTQFA, "ONESHOTQFA"},
    {status1::APPENDONLY, "APPENDONLY"},
    {status1::SEEKEOD, "SEEKEOD"},
    {status1::DUALPARTITION, "DUALPARTITION"},
    {status1::VOLATILEEOD, "VOLATILEEOD"},
    {status1::VARIABLEFRAMESIZE, "VARIABLEFRAMESIZE"},
    {status1::REWRITABLEQFA, "REWRITABLEQFA"},
    {status1::CAPACITYESTIMATES, "CAPACITYESTIMATES"},
    {status1::REWOUND, "REWOUND"},
    {status1::IMPLIEDSEEKS, "IMPLIEDSEEKS"},
    {status1::HARDCOMPAVAILABLE, "HARDCOMPAVAILABLE"},
    {status1::DUALDENSITY, "DUALDENSITY"},
    {status1::BLANK, "BLANK"},
    {status1::LIMITEDWRITEPASSES, "LIMITEDWRITEPASSES"},
    {status1::SESSIONS, "SESSIONS"},
    {status1::SESSIONOPEN, "SESSIONOPEN"},
    {status1::LOWDENSITY, "LOWDENSITY"},
    {status1::HIGHDENSITY, "HIGHDENSITY"},
    {status1::BACKGROUNDFORMATTABLE, "BACKGROUNDFORMATTABLE"},
    {status1::FORMATINITIALIZING, "FORMATINITIALIZING"},
    {status1::FINALIZABLE, "FINALIZABLE"},
    {status1::EJECTNEEDED, "EJECTNEEDED"},
    {status1::AUTOINSERTDISABLED, "AUTOINSERTDISABLED"},
    {status1::BG_FORMAT_OPEN, "BG_FORMAT_OPEN"},
    {status1::WRITABLE_DRIVE, "WRITABLE_DRIVE"},
    {status1::MOUNT_RAINER_DEVICE, "MOUNT_RAINER_DEVICE"},
    {status1::HARDWARE_DEFECT_MAPPING, "HARDWARE_DEFECT_MAPPING"},
    {status1::NEEDS_LEADOUT, "NEEDS_LEADOUT"},
    {status1::OPTICAL_CD, "OPTICAL_CD"},
    {status1::OPTICAL_DVD, "OPTICAL_DVD"},
    {status1::OPTICAL_DOUBLE_DENSITY, "OPTICAL_DOUBLE_DENSITY"},
    {status1::OPTICAL_WRITEONCE, "OPTICAL_WRITEONCE"},
    {status1::OPTICAL_REWRITABLE, "OPTICAL_REWRITABLE"},
    {status1::OPTICAL_PLUSR, "OPTICAL_PLUSR"},
    {status1::OPTICAL_RAM, "OPTICAL_RAM"},
    {status1::MEDIA_AT_BOOTUP, "MEDIA_AT_BOOTUP"},
    {status1::REWRITES, "REWRITES"},
    {status1::PHYSREADABLE, "PHYSREADABLE"},
    {status1::DRTDM, "DRTDM"},
    {status1::DUALLAYER, "DUALLAYER"},
};

// The row after SESSIONCLOSABLE (0x800) is DIRECTIO (0x2000), as no constant exists for 0x1000. A
// word of 0x1001 therefore prints as just RECOGNIZED.
constexpr BitName kStatus2Names[] = {
    {status2::RECOGNIZED, "RECOGNIZED"},
    {status2::SOFTCOMP, "SOFTCOMP"},
    {status2::READONLY, "READONLY"},
    {status2::MEDIAFULL, "MEDIAFULL"},
    {status2::FLUSHNEEDED, "FLUSHNEEDED"},
    {status2::LABELVALID, "LABELVALID"},
    {status2::MEDIADAMAGED, "MEDIADAMAGED"},
    {status2::REWINDNEEDED, "REWINDNEEDED"},
    {status2::CHECKSUMS, "CHECKSUMS"},
    {status2::KNOWNCAPACITY, "KNOWNCAPACITY"},
    {status2::NOEOMHANDLING, "NOEOMHANDLING"},
    {status2::SESSIONCLOSABLE, "SESSIONCLOSABLE"},
    {status2::DIRECTIO, "DIRECTIO"},
    {status2::DISKCACHING, "DISKCACHING"},
    {status2::ATTACHED, "ATTACHED"},
    {status2::DUALPARTITIONOFF, "DUALPARTITIONOFF"},
    {status2::FILLINGCACHE, "FILLINGCACHE"},
    {status2::FILTERCOMP, "FILTERCOMP"},
    {status2::BACKGROUNDFORMATTING, "BACKGROUNDFORMATTING"},
    {status2::READWRITEACTIVE, "READWRITEACTIVE"},
};

// These values run without a gap from 0x1 to 0x40000, so 19 rows cover 19 consecutive bits. A new
// bit belongs at the end to keep the order ascending.
constexpr BitName kStatus3Names[] = {
    {status3::BUSY, "BUSY"},
    {status3::ENABLING, "ENABLING"},
    {status3::DISABLING, "DISABLING"},
    {status3::MOUNTING, "MOUNTING"},
    {status3::FORMATTING, "FORMATTING"},
    {status3::UNMOUNTING, "UNMOUNTING"},
    {status3::EJECTING, "EJECTING"},
    {status3::REWINDING, "REWINDING"},
    {status3::RETENSIONING, "RETENSIONING"},
    {status3::PREPARINGFORWRITES, "PREPARINGFORWRITES"},
    {status3::FLUSHING, "FLUSHING"},
    {status3::WRITABLE, "WRITABLE"},
    {status3::FILESOPEN, "FILESOPEN"},
    {status3::AUTOMOUNTING, "AUTOMOUNTING"},
    {status3::USERDISABLED, "USERDISABLED"},
    {status3::CLOSINGSESSION, "CLOSINGSESSION"},
    {status3::AUTOMOUNTDISABLED, "AUTOMOUNTDISABLED"},
    {status3::AUTOFLUSHDISABLED, "AUTOFLUSHDISABLED"},
    {status3::AUTOREWINDDISABLED, "AUTOREWINDDISABLED"},
};

// TAPE and SLOWSEEKS are both 0x1, so one set bit yields two names. The two rows stay next to each
// other, which keeps the values from ever decreasing.
constexpr BitName kCapsNames[] = {
    {caps::TAPE, "TAPE"},
    {caps::SLOWSEEKS, "SLOWSEEKS"},
    {caps::REMOVEABLEMEDIA, "REMOVEABLEMEDIA"},
    {caps::SOFTEJECT, "SOFTEJECT"},
    {caps::RETENSION, "RETENSION"},
    {caps::REWIND, "REWIND"},
    {caps::DISABLE, "DISABLE"},
    {caps::CDVARIANT, "CDVARIANT"},
    {caps::DISKCACHING, "DISKCACHING"},
    {caps::READONLY, "READONLY"},
};

// APPENDONLY_EXCLUDED (0x2000) has no row here, so a word holding that bit alone gives an empty
// string, the same text as a word of 0.
constexpr BitName kFormatCapsNames[] = {
    {formatcaps::FORMATTABLE, "FORMATTABLE"},
    {formatcaps::PHYSFORMATTABLE, "PHYSFORMATTABLE"},
    {formatcaps::HARDCOMP, "HARDCOMP"},
    {formatcaps::SOFTCOMP, "SOFTCOMP"},
    {formatcaps::DUALDENSITY, "DUALDENSITY"},
    {formatcaps::DUALPARTITION, "DUALPARTITION"},
    {formatcaps::RECOMMENDSINGLEPART, "RECOMMENDSINGLEPART"},
    {formatcaps::RECOMMENDNOCOMP, "RECOMMENDNOCOMP"},
    {formatcaps::CHECKSUMS, "CHECKSUMS"},
    {formatcaps::NOEOMHANDLING, "NOEOMHANDLING"},
    {formatcaps::FILTERCOMP, "FILTERCOMP"},
    {formatcaps::SESSIONCLOSEABLE, "SESSIONCLOSEABLE"},
    {formatcaps::FINALSESSION, "FINALSESSION"},
};

}  // namespace

// The spans view constant arrays with static storage, so a caller may keep one for as long as the
// program runs. Their length comes from the array type and follows when a row is added.
std::span<const BitName> Status1Names() { return kStatus1Names; }
std::span<const BitName> Status2Names() { return kStatus2Names; }
std::span<const BitName> Status3Names() { return kStatus3Names; }
std::span<const BitName> CapsNames() { return kCapsNames; }
std::span<const BitName> FormatCapsNames() { return kFormatCapsNames; }

// Scans the whole table once, whatever the word holds. With Status2 0x8001 the first row gives
// "RECOGNIZED", the ATTACHED row later appends the separator and its name, and the result is
// "RECOGNIZED ATTACHED". The 32-bit words widen to 64 bits with zeros above, so they cannot match
// a higher row by accident. `separator` must be a valid C string, as it is appended without a null
// check.
std::string BitNamesOf(uint64_t word, std::span<const BitName> table, const char* separator) {
  std::string text;
  for (const BitName& bit : table) {
    // This passes if any bit of the row's value is set, which equals an exact match only because
    // the rows hold single bits. A row with a multi-bit mask would be named on a partial match.
    if ((word & bit.value) == 0) continue;
    // The separator goes in front of a name only once some text exists, so the result has none at
    // either end.
    if (!text.empty()) text += separator;
    text += bit.name;
  }
  return text;
}

}  // namespace host
