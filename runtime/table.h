// The runtime's table of functions, published in the name service as "RTL 9" for the
// Windows 9x personality. The 32-bit system laid it out as a version word followed by 123
// function addresses at byte offsets 4 to 492; here slot n (byte offset 4n there) is the
// pointer-sized entry n, so the slot order and the numbering stay those of the 32-bit table.
// Empty slots are null. NT code calls the same functions directly by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/file.h"
#include "runtime/notify.h"
#include "runtime/sem.h"
#include "runtime/thread.h"

namespace runtime {

// Stored in the version word of the table. It describes the layout below, and is independent of
// the 9 in the table's name.
inline constexpr uint32_t kRuntimeTableVersion = 16;
// The 9 is part of the lookup string, so changing the version constant leaves the name as it is.
inline constexpr const char* kRuntimeTableName = "RTL 9";

// Each entry's position is its contract: the number after a member is its 32-bit byte offset, and
// that number divided by 4 is its pointer-sized entry here. Members may not be reordered, inserted
// or dropped, because RuntimeSlot finds them by position alone. Sizes and lengths are uint32_t
// even where pointers are wider, so a larger size passed through a slot keeps only its low 32
// bits: 0x100000010 arrives as 0x10.
struct RuntimeTable {
  uint32_t version;
  // Together with version this fills entry 0. The two words take 8 bytes, so DebugAssert lands on
  // entry 1 only where pointers are 8 bytes wide; with 4-byte pointers it would land on entry 2
  // and the assertions below would stop the build.
  uint32_t reserved;
  int (*DebugAssert)(const char*, int);  // 4
  DriverNotifyRecord* (*RegisterDriverNotifyInfo)(DriverNotifyRecord*);  // 8
  void* (*malloc)(uint32_t);  // 12
  void (*free)(void*);  // 16
  void* (*realloc)(void*, uint32_t);  // 20
  void* (*memcpy)(void*, const void*, uint32_t);  // 24
  void* (*memmove)(void*, const void*, uint32_t);  // 28
  void* (*memset)(void*, int, uint32_t);  // 32
  int (*memcmp)(const void*, const void*, uint32_t);  // 36
  uint32_t (*strlen)(const char*);  // 40
  char* (*strcpy)(char*, const char*);  // 44
  char* (*strncpy)(char*, const char*, uint32_t);  // 48
  char* (*strcat)(char*, const char*);  // 52
  char* (*strncat)(char*, const char*, uint32_t);  // 56
  int (*strcmp)(const char*, const char*);  // 60
  int (*strcmpi)(const char*, const char*);  // 64
  int (*strnicmp)(const char*, const char*, uint32_t);  // 68
  int (*toupper)(int);  // 72
  // The value is unsigned, so a negative number passed here arrives converted: -1 becomes
  // 4294967295.
  char* (*ltoa)(uint32_t, char*, uint32_t);  // 76
  uint32_t (*atol)(const char*);  // 80
  // Unlike the C function of this name, it takes a uint32_t between the buffer and the format, so
  // a call written in the C form does not compile.
  int (*sprintf)(char*, uint32_t, const char*, ...);  // 84
  // The wide slots use char16_t, which is a type distinct from wchar_t, so literals for them are
  // written with the u prefix and not with L.
  uint32_t (*wcslen)(const char16_t*);  // 88
  char16_t* (*wcscpy)(char16_t*, const char16_t*);  // 92
  char16_t* (*wcsncpy)(char16_t*, const char16_t*, uint32_t);  // 96
  char16_t* (*wcscat)(char16_t*, const char16_t*);  // 100
  char16_t* (*wcsncat)(char16_t*, const char16_t*, uint32_t);  // 104
  int (*wcscmp)(const char16_t*, const char16_t*);  // 108
  int (*wcscmpi)(const char16_t*, const char16_t*);  // 112
  int (*wcsnicmp)(const char16_t*, const char16_t*, uint32_t);  // 116
  char16_t (*towupper)(char16_t);  // 120
  int (*mbtowc)(char16_t*, const char*, uint32_t);  // 124
  int (*_wctomb)(char*, char16_t);  // 128
  int (*mbstowcs)(char16_t*, const char*, uint32_t);  // 132
  int (*wcstombs)(char*, const char16_t*, uint32_t);  // 136
  int (*StrMatch)(const char*, const char*);  // 140
  int (*WcsMatch)(const char16_t*, const char16_t*);  // 144
  uint32_t (*GetPrivateProfileString)(const char*, const char*, const char*, char*, uint32_t, const char16_t*);  // 148
  int32_t (*GetPrivateProfileLong)(const char*, const char*, int32_t, const char16_t*);  // 152
  int (*WritePrivateProfileString)(const char*, const char*, const char*, const char16_t*);  // 156
  int (*WritePrivateProfileLong)(const char*, const char*, uint32_t, const char16_t*);  // 160
  // Reads the same VMM system time that stamps lock_time when a context takes the runtime lock.
  uint32_t (*GetTimer)();  // 164
  // Returns null if the callback is null or the time-out cannot be set. A record supplied by the
  // caller must stay alive until it has fired or been cancelled, as the firing reads it. With a
  // null record the runtime allocates its own and returns a shared one that reads as fired, so
  // such a time-out cannot be cancelled.
  TIMEOUT_RECORD* (*ScheduleTimeout)(uint32_t, void (*)(uintptr_t), uintptr_t, TIMEOUT_RECORD*);  // 168
  // Ignores null and a record that has already fired. Otherwise it clears the state first, so that
  // a firing already under way finds nothing scheduled, and then withdraws the VMM time-out.
  void (*CancelTimeout)(TIMEOUT_RECORD*);  // 172
  // Entries 44 and 45 hold the place of empty slots. Without them DosFileClose would move from
  // entry 46 to 44. The default null keeps the struct an aggregate, so the table can still be
  // built with designated initializers.
  void* empty_176 = nullptr;
  void* empty_180 = nullptr;
  // This group names an open file by a uint32_t, while the Ring0 group further down uses an R0FILE
  // pointer, so a file opened through one group cannot be passed to the other.
  void (*DosFileClose)(uint32_t);  // 184
  uint32_t (*DosFileOpen)(const char16_t*);  // 188
  uint32_t (*DosFileCreate)(const char16_t*);  // 192
  uint32_t (*DosFileRead)(uint32_t, void*, uint32_t);  // 196
  uint32_t (*DosFileWrite)(uint32_t, const void*, uint32_t);  // 200
  int (*DosFileSeek)(uint32_t, uint32_t);  // 204
  int (*DosFileGetSize)(uint32_t, uint32_t*);  // 208
  int (*DosFileSetSize)(uint32_t, uint32_t);  // 212
  // Entries 54 and 55, kept so that DosFileDelete stays at 56.
  void* empty_216 = nullptr;
  void* empty_220 = nullptr;
  int (*DosFileDelete)(const char16_t*);  // 224
  // Entry 57, a single gap between the delete and attribute slots.
  void* empty_228 = nullptr;
  int (*DosFileGetAttributes)(const char16_t*, uint32_t*);  // 232
  int (*DosFileSetAttributes)(const char16_t*, uint32_t);  // 236
  int (*DosFileExists)(const char16_t*);  // 240
  int (*DosFileRename)(const char16_t*, const char16_t*);  // 244
  // Entries 62 to 65, four empty slots that keep DosFileCreateTemp at 66.
  void* empty_248 = nullptr;
  void* empty_252 = nullptr;
  void* empty_256 = nullptr;
  void* empty_260 = nullptr;
  // The path parameter is not const, unlike those of the open and create slots, so it needs a
  // writable buffer and not a literal.
  uint32_t (*DosFileCreateTemp)(char16_t*);  // 264
  int (*DosGetDiskSpace)(const char16_t*, uint32_t*, uint32_t*);  // 268
  R0FILE* (*Ring0FileCreate)(const char16_t*, uint32_t);  // 272
  // The second argument is a pointer here but a plain value in Ring0FileCreate.
  R0FILE* (*Ring0FileOpen)(const char16_t*, uint32_t*);  // 276
  int (*Ring0FileSetSize)(R0FILE*, uint32_t);  // 280
  // Takes one more uint32_t than DosFileRead, and the Ring0 group has no seek slot.
  int (*Ring0FileRead)(R0FILE*, void*, uint32_t, uint32_t);  // 284
  int (*Ring0FileWrite)(R0FILE*, const void*, uint32_t, uint32_t);  // 288
  void (*Ring0FileClose)(R0FILE*);  // 292
  int (*Ring0FileDelete)(const char16_t*);  // 296
  int (*Ring0GetDiskSpace)(const char16_t*, uint32_t*, uint32_t*);  // 300
  // Gives the context that holds the runtime lock, but only if it belongs to the calling VMM
  // thread, and null otherwise. A thread that has released the lock, for instance while blocked,
  // is therefore not active.
  THREAD_CONTEXT* (*ThreadActive)();  // 304
  // Does nothing, but the slot is filled, so a call through it is valid.
  void (*ThreadNop)();  // 308
  // Must be called by an active thread, or it ends in a fatal error. It releases the runtime lock
  // while parked and takes it again before returning, so state guarded by that lock may have
  // changed. Unblocks are counted: one that comes first takes the count from 0 to -1, and the next
  // block raises it to 0 and returns without parking.
  void (*ThreadBlock)();  // 312
  // Needs no runtime lock, so it can be called from outside a runtime thread. Null and a context
  // whose magic does not match are ignored.
  void (*ThreadUnblock)(THREAD_CONTEXT*);  // 316
  // The creator blocks, and so gives up the lock, until the new thread has published its context.
  // That context lives on the new thread's stack, so the returned pointer is dead once the started
  // function has returned. Null means a null function or a failed thread creation.
  THREAD_CONTEXT* (*ThreadStart)(void (*)(uintptr_t), uintptr_t);  // 320
  // Copies the name, so the caller may free it, and overwrites the value if the name exists.
  // Returns 0 for null arguments, a context with the wrong magic, a new name longer than 65535
  // bytes or a failed allocation.
  int (*ThreadSetProperty)(THREAD_CONTEXT*, const char*, uint32_t);  // 324
  // Returns 0 for a missing property too, so a stored 0 cannot be told from none.
  uint32_t (*ThreadGetProperty)(THREAD_CONTEXT*, const char*);  // 328
  // Releases the lock for the length of the sleep if the caller holds it. With 0 it gives way only
  // when another context is waiting, and then queues behind it.
  void (*ThreadSleep)(uint32_t);  // 332
  // Entry 84, which keeps ThreadCreateSystemContext at 85.
  void* empty_336 = nullptr;
  // Builds the context in the caller's buffer, which must be aligned for THREAD_CONTEXT and
  // outlive the context. If the thread is already active, the new context takes over the lock from
  // the outer one without waiting; otherwise it queues for the lock.
  THREAD_CONTEXT* (*ThreadCreateSystemContext)(void*);  // 340
  // Returns the lock to the outer context if there is one, else to the first waiter. Nested
  // contexts must be destroyed innermost first, because the inner one hands the lock back to the
  // outer by pointer.
  void (*ThreadDestroySystemContext)(THREAD_CONTEXT*);  // 344
  // Sleeps 50 ms, and so lets others take the lock, only when system time has moved more than 100
  // since the lock was taken: 100 does nothing, 101 yields.
  void (*ThreadSystemYield)();  // 348
  // Reports 1 while a system context exists anywhere or a context waits for the lock, so a caller
  // inside its own system context reads 1.
  uint32_t (*ThreadSystemBusy)();  // 352
  SEM_RECORD* (*SemAlloc)();  // 356
  void (*SemFree)(SEM_RECORD*);  // 360
  void (*SemLock)(SEM_RECORD*);  // 364
  void (*SemUnlock)(SEM_RECORD*);  // 368
  int (*SemCheck)(SEM_RECORD*);  // 372
  QUEUE_RECORD* (*QueueAlloc)();  // 376
  void (*QueueFree)(QUEUE_RECORD*);  // 380
  int (*QueueWrite)(QUEUE_RECORD*, Word, Word, Word);  // 384
  int (*QueueRead)(QUEUE_RECORD*, uint32_t, Word*, Word*, Word*);  // 388
  void (*TimeBreakupUnix)(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*);  // 392
  uint32_t (*TimeBuildUnix)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);  // 396
  // Entries 100 and 101, which keep TimeUnixZoneBias at 102.
  void* empty_400 = nullptr;
  void* empty_404 = nullptr;
  int32_t (*TimeUnixZoneBias)();  // 408
  int64_t (*TimeNtZoneBias)();  // 412
  uint64_t (*TimeUnixToNt)(uint32_t);  // 416
  // Takes the NT time as two 32-bit words, although TimeUnixToNt returns it as a single 64-bit
  // value, so a round trip has to split it.
  uint32_t (*TimeNtToUnix)(uint32_t, uint32_t);  // 420
  uint32_t (*TimeUnixToDos)(uint32_t);  // 424
  uint32_t (*TimeDosToUnix)(uint32_t);  // 428
  uint32_t (*TimeUnixToQic32)(uint32_t);  // 432
  uint32_t (*TimeQic32ToUnix)(uint32_t);  // 436
  // Entry 110. The table has a slot from QIC-40 to Unix time but none for the other direction.
  void* empty_440 = nullptr;
  uint32_t (*TimeQic40ToUnix)(const uint8_t*);  // 444
  uint32_t (*TimeLocalUnix)();  // 448
  void* (*PageAlloc)(uint32_t, uint32_t);  // 452
  void (*PageFree)(void*);  // 456
  // Returns 1 when unblocked and 0 when the time ran out. A wait of 0 ms returns 0 at once without
  // parking. The timed slots stand far from their untimed partners because the numbering is fixed.
  int (*ThreadBlockTimeout)(uint32_t);  // 460
  int (*SemLockTimeout)(SEM_RECORD*, uint32_t);  // 464
  int (*QueueReadTimeout)(QUEUE_RECORD*, uint32_t, uint32_t, Word*, Word*, Word*);  // 468
  int (*strncmp)(const char*, const char*, uint32_t);  // 472
  void (*NotifyIfsStarted)();  // 476
  uint32_t (*TimeUnixLocalToUct)(uint32_t);  // 480
  uint32_t (*TimeUnixUctToLocal)(uint32_t);  // 484
  void (*ClearProfileCache)();  // 488
  // Entry 123, the last one, and the highest offset that RuntimeSlot accepts.
  void (*GetOsTypeAndVersion)(uint32_t*, uint32_t*, uint32_t*);  // 492
};

// These checks tie every function to its entry number, the offset comment divided by 4, so an
// inserted or removed member breaks the build instead of shifting the later functions. They check
// position only: a changed signature passes here.
static_assert(offsetof(RuntimeTable, DebugAssert) == 1 * sizeof(void*));
static_assert(offsetof(RuntimeTable, RegisterDriverNotifyInfo) == 2 * sizeof(void*));
static_assert(offsetof(RuntimeTable, malloc) == 3 * sizeof(void*));
static_assert(offsetof(RuntimeTable, free) == 4 * sizeof(void*));
static_assert(offsetof(RuntimeTable, realloc) == 5 * sizeof(void*));
static_assert(offsetof(RuntimeTable, memcpy) == 6 * sizeof(void*));
static_assert(offsetof(RuntimeTable, memmove) == 7 * sizeof(void*));
static_assert(offsetof(RuntimeTable, memset) == 8 * sizeof(void*));
static_assert(offsetof(RuntimeTable, memcmp) == 9 * sizeof(void*));
static_assert(offsetof(RuntimeTable, strlen) == 10 * sizeof(void*));
static_assert(offsetof(RuntimeTable, strcpy) == 11 * sizeof(void*));
static_assert(offsetof(RuntimeTable, strncpy) == 12 * sizeof(void*));
static_assert(offsetof(RuntimeTable, strcat) == 13 * sizeof(void*));
static_assert(offsetof(RuntimeTable, strncat) == 14 * sizeof(void*));
static_assert(offsetof(RuntimeTable, strcmp) == 15 * sizeof(void*));
static_assert(offsetof(RuntimeTable, strcmpi) == 16 * sizeof(void*));
static_assert(offsetof(RuntimeTable, strnicmp) == 17 * sizeof(void*));
static_assert(offsetof(RuntimeTable, toupper) == 18 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ltoa) == 19 * sizeof(void*));
static_assert(offsetof(RuntimeTable, atol) == 20 * sizeof(void*));
static_assert(offsetof(RuntimeTable, sprintf) == 21 * sizeof(void*));
static_assert(offsetof(RuntimeTable, wcslen) == 22 * sizeof(void*));
static_assert(offsetof(RuntimeTable, wcscpy) == 23 * sizeof(void*));
static_assert(offsetof(RuntimeTable, wcsncpy) == 24 * sizeof(void*));
static_assert(offsetof(RuntimeTable, wcscat) == 25 * sizeof(void*));
static_assert(offsetof(RuntimeTable, wcsncat) == 26 * sizeof(void*));
static_assert(offsetof(RuntimeTable, wcscmp) == 27 * sizeof(void*));
static_assert(offsetof(RuntimeTable, wcscmpi) == 28 * sizeof(void*));
static_assert(offsetof(RuntimeTable, wcsnicmp) == 29 * sizeof(void*));
static_assert(offsetof(RuntimeTable, towupper) == 30 * sizeof(void*));
static_assert(offsetof(RuntimeTable, mbtowc) == 31 * sizeof(void*));
static_assert(offsetof(RuntimeTable, _wctomb) == 32 * sizeof(void*));
static_assert(offsetof(RuntimeTable, mbstowcs) == 33 * sizeof(void*));
static_assert(offsetof(RuntimeTable, wcstombs) == 34 * sizeof(void*));
static_assert(offsetof(RuntimeTable, StrMatch) == 35 * sizeof(void*));
static_assert(offsetof(RuntimeTable, WcsMatch) == 36 * sizeof(void*));
static_assert(offsetof(RuntimeTable, GetPrivateProfileString) == 37 * sizeof(void*));
static_assert(offsetof(RuntimeTable, GetPrivateProfileLong) == 38 * sizeof(void*));
static_assert(offsetof(RuntimeTable, WritePrivateProfileString) == 39 * sizeof(void*));
static_assert(offsetof(RuntimeTable, WritePrivateProfileLong) == 40 * sizeof(void*));
static_assert(offsetof(RuntimeTable, GetTimer) == 41 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ScheduleTimeout) == 42 * sizeof(void*));
static_assert(offsetof(RuntimeTable, CancelTimeout) == 43 * sizeof(void*));
// The jump from 43 to 46 is the pair of empty slots; gaps in the numbers below mark the other
// empty ones.
static_assert(offsetof(RuntimeTable, DosFileClose) == 46 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileOpen) == 47 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileCreate) == 48 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileRead) == 49 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileWrite) == 50 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileSeek) == 51 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileGetSize) == 52 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileSetSize) == 53 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileDelete) == 56 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileGetAttributes) == 58 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileSetAttributes) == 59 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileExists) == 60 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileRename) == 61 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosFileCreateTemp) == 66 * sizeof(void*));
static_assert(offsetof(RuntimeTable, DosGetDiskSpace) == 67 * sizeof(void*));
static_assert(offsetof(RuntimeTable, Ring0FileCreate) == 68 * sizeof(void*));
static_assert(offsetof(RuntimeTable, Ring0FileOpen) == 69 * sizeof(void*));
static_assert(offsetof(RuntimeTable, Ring0FileSetSize) == 70 * sizeof(void*));
static_assert(offsetof(RuntimeTable, Ring0FileRead) == 71 * sizeof(void*));
static_assert(offsetof(RuntimeTable, Ring0FileWrite) == 72 * sizeof(void*));
static_assert(offsetof(RuntimeTable, Ring0FileClose) == 73 * sizeof(void*));
static_assert(offsetof(RuntimeTable, Ring0FileDelete) == 74 * sizeof(void*));
static_assert(offsetof(RuntimeTable, Ring0GetDiskSpace) == 75 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadActive) == 76 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadNop) == 77 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadBlock) == 78 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadUnblock) == 79 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadStart) == 80 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadSetProperty) == 81 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadGetProperty) == 82 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadSleep) == 83 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadCreateSystemContext) == 85 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadDestroySystemContext) == 86 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadSystemYield) == 87 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadSystemBusy) == 88 * sizeof(void*));
static_assert(offsetof(RuntimeTable, SemAlloc) == 89 * sizeof(void*));
static_assert(offsetof(RuntimeTable, SemFree) == 90 * sizeof(void*));
static_assert(offsetof(RuntimeTable, SemLock) == 91 * sizeof(void*));
static_assert(offsetof(RuntimeTable, SemUnlock) == 92 * sizeof(void*));
static_assert(offsetof(RuntimeTable, SemCheck) == 93 * sizeof(void*));
static_assert(offsetof(RuntimeTable, QueueAlloc) == 94 * sizeof(void*));
static_assert(offsetof(RuntimeTable, QueueFree) == 95 * sizeof(void*));
static_assert(offsetof(RuntimeTable, QueueWrite) == 96 * sizeof(void*));
static_assert(offsetof(RuntimeTable, QueueRead) == 97 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeBreakupUnix) == 98 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeBuildUnix) == 99 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeUnixZoneBias) == 102 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeNtZoneBias) == 103 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeUnixToNt) == 104 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeNtToUnix) == 105 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeUnixToDos) == 106 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeDosToUnix) == 107 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeUnixToQic32) == 108 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeQic32ToUnix) == 109 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeQic40ToUnix) == 111 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeLocalUnix) == 112 * sizeof(void*));
static_assert(offsetof(RuntimeTable, PageAlloc) == 113 * sizeof(void*));
static_assert(offsetof(RuntimeTable, PageFree) == 114 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ThreadBlockTimeout) == 115 * sizeof(void*));
static_assert(offsetof(RuntimeTable, SemLockTimeout) == 116 * sizeof(void*));
static_assert(offsetof(RuntimeTable, QueueReadTimeout) == 117 * sizeof(void*));
static_assert(offsetof(RuntimeTable, strncmp) == 118 * sizeof(void*));
static_assert(offsetof(RuntimeTable, NotifyIfsStarted) == 119 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeUnixLocalToUct) == 120 * sizeof(void*));
static_assert(offsetof(RuntimeTable, TimeUnixUctToLocal) == 121 * sizeof(void*));
static_assert(offsetof(RuntimeTable, ClearProfileCache) == 122 * sizeof(void*));
static_assert(offsetof(RuntimeTable, GetOsTypeAndVersion) == 123 * sizeof(void*));
// Entry 0 plus 123 slots makes 124, so nothing may follow the last slot. Growing the table means
// changing this count and the limit of 492 in RuntimeSlot together.
static_assert(sizeof(RuntimeTable) == 124 * sizeof(void*));

// The runtime's table (version 16).
const RuntimeTable& GetRuntimeTable();
// The entry of the slot at byte offset `offset` of the 32-bit layout (4 to 492), or null for an
// empty slot or an offset outside the table.
void* RuntimeSlot(const RuntimeTable& table, uint32_t offset);

}  // namespace runtime
