// The runtime table: every runtime function in the slot of the 32-bit layout.
#include "runtime/table.h"

#include <cstring>

#include "runtime/heap.h"
#include "runtime/profile.h"
#include "runtime/strings.h"
#include "runtime/timeconv.h"

namespace runtime {

namespace {
// The sized form serves the sprintf slot.
int (*const kSprintf)(char*, uint32_t, const char*, ...) = &sprintf;

// Binds each named slot to the function of the same name in this namespace. Designated
// initializers must follow the declaration order of RuntimeTable, so a swapped pair fails to
// compile, and so does a function whose signature differs from its slot's. The empty_ members are
// left out on purpose: their default initializers make them null. A function slot forgotten here
// would also become null without an error, so a new slot needs its line here as well as in the
// struct.
const RuntimeTable kTable = {
    .version = kRuntimeTableVersion,
    .reserved = 0,
    .DebugAssert = &DebugAssert,
    .RegisterDriverNotifyInfo = &RegisterDriverNotifyInfo,
    .malloc = &malloc,
    .free = &free,
    .realloc = &realloc,
    .memcpy = &memcpy,
    .memmove = &memmove,
    .memset = &memset,
    .memcmp = &memcmp,
    .strlen = &strlen,
    .strcpy = &strcpy,
    .strncpy = &strncpy,
    .strcat = &strcat,
    .strncat = &strncat,
    .strcmp = &strcmp,
    .strcmpi = &strcmpi,
    .strnicmp = &strnicmp,
    .toupper = &toupper,
    .ltoa = &ltoa,
    .atol = &atol,
    .sprintf = kSprintf,
    .wcslen = &wcslen,
    .wcscpy = &wcscpy,
    .wcsncpy = &wcsncpy,
    .wcscat = &wcscat,
    .wcsncat = &wcsncat,
    .wcscmp = &wcscmp,
    .wcscmpi = &wcscmpi,
    .wcsnicmp = &wcsnicmp,
    .towupper = &towupper,
    .mbtowc = &mbtowc,
    ._wctomb = &_wctomb,
    .mbstowcs = &mbstowcs,
    .wcstombs = &wcstombs,
    .StrMatch = &StrMatch,
    .WcsMatch = &WcsMatch,
    .GetPrivateProfileString = &GetPrivateProfileString,
    .GetPrivateProfileLong = &GetPrivateProfileLong,
    .WritePrivateProfileString = &WritePrivateProfileString,
    .WritePrivateProfileLong = &WritePrivateProfileLong,
    .GetTimer = &GetTimer,
    .ScheduleTimeout = &ScheduleTimeout,
    .CancelTimeout = &CancelTimeout,
    .DosFileClose = &DosFileClose,
    .DosFileOpen = &DosFileOpen,
    .DosFileCreate = &DosFileCreate,
    .DosFileRead = &DosFileRead,
    .DosFileWrite = &DosFileWrite,
    .DosFileSeek = &DosFileSeek,
    .DosFileGetSize = &DosFileGetSize,
    .DosFileSetSize = &DosFileSetSize,
    .DosFileDelete = &DosFileDelete,
    .DosFileGetAttributes = &DosFileGetAttributes,
    .DosFileSetAttributes = &DosFileSetAttributes,
    .DosFileExists = &DosFileExists,
    .DosFileRename = &DosFileRename,
    .DosFileCreateTemp = &DosFileCreateTemp,
    .DosGetDiskSpace = &DosGetDiskSpace,
    .Ring0FileCreate = &Ring0FileCreate,
    .Ring0FileOpen = &Ring0FileOpen,
    .Ring0FileSetSize = &Ring0FileSetSize,
    .Ring0FileRead = &Ring0FileRead,
    .Ring0FileWrite = &Ring0FileWrite,
    .Ring0FileClose = &Ring0FileClose,
    .Ring0FileDelete = &Ring0FileDelete,
    .Ring0GetDiskSpace = &Ring0GetDiskSpace,
    .ThreadActive = &ThreadActive,
    .ThreadNop = &ThreadNop,
    .ThreadBlock = &ThreadBlock,
    .ThreadUnblock = &ThreadUnblock,
    .ThreadStart = &ThreadStart,
    .ThreadSetProperty = &ThreadSetProperty,
    .ThreadGetProperty = &ThreadGetProperty,
    .ThreadSleep = &ThreadSleep,
    .ThreadCreateSystemContext = &ThreadCreateSystemContext,
    .ThreadDestroySystemContext = &ThreadDestroySystemContext,
    .ThreadSystemYield = &ThreadSystemYield,
    .ThreadSystemBusy = &ThreadSystemBusy,
    .SemAlloc = &SemAlloc,
    .SemFree = &SemFree,
    .SemLock = &SemLock,
    .SemUnlock = &SemUnlock,
    .SemCheck = &SemCheck,
    .QueueAlloc = &QueueAlloc,
    .QueueFree = &QueueFree,
    .QueueWrite = &QueueWrite,
    .QueueRead = &QueueRead,
    .TimeBreakupUnix = &TimeBreakupUnix,
    .TimeBuildUnix = &TimeBuildUnix,
    .TimeUnixZoneBias = &TimeUnixZoneBias,
    .TimeNtZoneBias = &TimeNtZoneBias,
    .TimeUnixToNt = &TimeUnixToNt,
    .TimeNtToUnix = &TimeNtToUnix,
    .TimeUnixToDos = &TimeUnixToDos,
    .TimeDosToUnix = &TimeDosToUnix,
    .TimeUnixToQic32 = &TimeUnixToQic32,
    .TimeQic32ToUnix = &TimeQic32ToUnix,
    .TimeQic40ToUnix = &TimeQic40ToUnix,
    .TimeLocalUnix = &TimeLocalUnix,
    .PageAlloc = &PageAlloc,
    .PageFree = &PageFree,
    .ThreadBlockTimeout = &ThreadBlockTimeout,
    .SemLockTimeout = &SemLockTimeout,
    .QueueReadTimeout = &QueueReadTimeout,
    .strncmp = &strncmp,
    .NotifyIfsStarted = &NotifyIfsStarted,
    .TimeUnixLocalToUct = &TimeUnixLocalToUct,
    .TimeUnixUctToLocal = &TimeUnixUctToLocal,
    .ClearProfileCache = &ClearProfileCache,
    .GetOsTypeAndVersion = &GetOsTypeAndVersion,
};
}  // namespace

// Hands out the one static table by const reference, so every caller sees the same address for the
// life of the program and cannot replace an entry through it.
const RuntimeTable& GetRuntimeTable() { return kTable; }

// Turns a byte offset of the 32-bit layout into an entry number and reads that entry. With 8-byte
// pointers, offset 148 gives entry 37, read at byte 296, which is GetPrivateProfileString. The
// result has lost its signature, so the caller must cast it back to the exact type of that slot
// before calling.
void* RuntimeSlot(const RuntimeTable& table, uint32_t offset) {
  // Offset 0 is refused because it holds the version word, not an address. An offset such as 150
  // must be refused too, as the division below would round it down to entry 37.
  if (offset < 4 || offset > 492 || offset % 4 != 0) return nullptr;
  void* entry;
  // The entries have many different function pointer types, so the bytes are copied instead of
  // being read through a void pointer lvalue. The std:: prefix matters, since a plain memcpy would
  // find the runtime's own function first.
  std::memcpy(&entry, reinterpret_cast<const unsigned char*>(&table) + (offset / 4) * sizeof(void*),
              sizeof entry);
  // Null may mean an empty slot or a refused offset, so callers must test it before the cast and
  // call.
  return entry;
}

}  // namespace runtime
