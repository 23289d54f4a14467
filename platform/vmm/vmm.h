// The Windows 9x VMM services that the driver runtime and the name service sit on, provided
// over the platform threads, the current clock and POSIX files. Everything a port of those
// components needs from the VMM (and from VWIN32, IFSMgr and SHELL) is listed here:
//
//   Atomic sections   DisableInterrupts / EnableInterrupts: one process-wide section that stands
//                     for "interrupts disabled" on the single-processor VMM; recursive per thread.
//   Thread blocking   BlockOnId / SignalId: a thread parks on a 32/64-bit identifier until a
//                     signal for it arrives; a signal with nobody blocked is lost (as in the VMM),
//                     so callers count wake-ups themselves inside an atomic section.
//   Ring-0 threads    CreateRing0Thread (VWIN32), CurrentThread, JoinThreads (machine shutdown).
//   Critical section  Begin/EndCriticalSection, hookable with HookDeviceService.
//   Time-outs         SetGlobalTimeout / CancelGlobalTimeout, measured on platform::CurrentClock()
//                     and fired on one event thread (the VMM's event time).
//   Pages and heap    PageAllocate / PageFree (page-aligned runs), HeapAllocate / HeapFree, with
//                     budgets that tests lower to provoke exhaustion.
//   System            version, fatal-error stop, system-modal message box, application-time
//                     callbacks (SHELL), the configuration (Windows) directory, the time-zone bias,
//                     Unicode upper-casing and the system code page (IFSMgr).
//   Files             DOS-style and ring-0 file access (int 21h / IFSMgr ring-0 file I/O) mapped
//                     onto POSIX files below a root folder that the machine sets.
//
// Paths given to the file services are DOS paths in the system code page ("C:\WINDOWS\WIN.INI",
// "\TEMP\X", "D:FILE"); drive X: lives in <root>/X, and each path component is matched
// case-insensitively against what exists, as the FAT file systems do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/clock.h"

namespace platform::vmm {

// ---- Atomic sections ----------------------------------------------------------------------

void DisableInterrupts();
void EnableInterrupts();
// True when the calling thread is inside an atomic section.
bool InterruptsDisabled();

class InterruptGuard {
 public:
  InterruptGuard() { DisableInterrupts(); }
  ~InterruptGuard() { EnableInterrupts(); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// ---- Thread blocking ----------------------------------------------------------------------

using BlockId = uintptr_t;

// Parks the calling thread until SignalId(id). Must be called inside exactly one level of atomic
// section; the section is left while the thread is parked and entered again before the return,
// so a check made inside the section and the park are one step.
void BlockOnId(BlockId id);
// Wakes every thread parked on `id` now. Callable inside or outside an atomic section.
void SignalId(BlockId id);
// True while some thread is parked on `id` (tests wait for this before they act).
bool IsBlockedOn(BlockId id);
// Number of threads parked in BlockOnId.
int BlockedThreads();

// ---- Ring-0 threads -----------------------------------------------------------------------

using ThreadHandle = uint32_t;

// A nonzero number naming the calling thread, stable for its life.
ThreadHandle CurrentThread();
// Starts a thread running fn(arg). Returns false when thread creation is refused.
bool CreateRing0Thread(void (*fn)(uintptr_t), uintptr_t arg);
// Ring-0 threads started and not yet joined (those that have ended are joined by the next
// CreateRing0Thread).
size_t Ring0ThreadsHeld();
// Waits until every ring-0 thread started so far (other than the caller) has ended.
void JoinThreads();
// Failure injection: while set, CreateRing0Thread refuses.
void SetThreadCreationRefused(bool refused);

// ---- The critical section and service hooks -----------------------------------------------

// Begin_Critical_Section / End_Critical_Section: one section for the whole system, which its
// owner thread may enter again; another thread entering waits until the owner has left every
// level. Each call runs through the service's hooks (newest first) before the VMM's own code.
void BeginCriticalSection();
void EndCriticalSection();
// The levels the calling thread holds of the section.
uint32_t CriticalSectionLevels();

enum class VmmService { kBeginCriticalSection, kEndCriticalSection };
using ServiceProc = void (*)();
// Hook_Device_Service: `hook` runs in place of the service and goes on by calling the procedure
// answered (the previous hook, or the VMM's own code). Null for a null hook.
ServiceProc HookDeviceService(VmmService service, ServiceProc hook);
// Unhook_Device_Service: false unless `hook` is the newest hook of the service.
bool UnhookDeviceService(VmmService service, ServiceProc hook);

// ---- Global time-outs ---------------------------------------------------------------------

using TimeoutHandle = uint32_t;
using TimeoutCallback = void (*)(void* reference);

// Calls cb(reference) once, on the event thread, when `ms` milliseconds have passed on the
// current clock. Returns the handle, or 0 when the time-out is refused.
TimeoutHandle SetGlobalTimeout(Millis ms, TimeoutCallback cb, void* reference);
// Cancels a time-out. When the call returns, the callback of `handle` neither runs nor will start
// (unless the caller is that callback itself). Unknown or fired handles are ignored.
void CancelGlobalTimeout(TimeoutHandle handle);
// Number of time-outs scheduled and not yet fired.
int PendingTimeouts();
// Failure injection: while set, SetGlobalTimeout refuses.
void SetTimeoutsRefused(bool refused);

// ---- Pages and heap -----------------------------------------------------------------------

inline constexpr uint32_t kPageSize = 4096;
// PageAllocate flags: bit 0 physically contiguous below 16 MB (aligned to 8, 16 or 32 pages
// for runs of up to 8, up to 16 and more pages); bit 1 locked.
inline constexpr uint32_t kPageContiguous = 1;
inline constexpr uint32_t kPageLocked = 2;

// A zero-filled page-aligned run, or nullptr when the page budget is exhausted.
void* PageAllocate(uint32_t pages, uint32_t flags);
void PageFree(void* address);
// Pages now allocated, and the budget (tests lower it; kUnlimited restores it).
inline constexpr uint64_t kUnlimited = ~0ull;
uint64_t PagesInUse();
void SetPageBudget(uint64_t pages);

// Zero-filled memory of the VMM heap, or nullptr when refused.
void* HeapAllocate(size_t bytes);
void HeapFree(void* p);
void SetHeapRefused(bool refused);

// ---- System -------------------------------------------------------------------------------

struct Version {
  uint8_t major;
  uint8_t minor;
};
Version GetVersion();  // 4.10 unless the machine sets another
void SetVersion(Version v);

// The VMM's system time: milliseconds since the system started (the current clock).
uint32_t SystemTime();

// Stops the system with `message`. The installed handler decides what a stop is: the default
// writes the message to stderr and aborts; tests install one that records it and throws.
[[noreturn]] void FatalError(const std::string& message);
void SetFatalErrorHandler(std::function<void(const std::string&)> handler);

// A system-modal message box. Buttons and icon as given; the handler answers (default: OK).
enum class MessageAnswer { kOk, kCancel };
inline constexpr uint32_t kMbOkCancel = 1;
inline constexpr uint32_t kMbIconExclamation = 0x30;
MessageAnswer SystemModalMessage(const std::string& caption, const std::string& text,
                                 uint32_t flags);
void SetMessageHandler(
    std::function<MessageAnswer(const std::string& caption, const std::string& text, uint32_t flags)>
        handler);

// SHELL's call-at-application-time: queues fn(reference) until the machine runs the queue.
void CallAtAppyTime(void (*fn)(uint32_t), uint32_t reference);
// Runs (and empties) the queue; returns the number of callbacks run.
int RunAppyTimeCallbacks();

// The configuration directory (the Windows directory), "C:\WINDOWS" by default.
std::string ConfigDirectory();
void SetConfigDirectory(const std::string& dir);

// IFSMgr time-zone bias in minutes (UTC minus local), 0 by default.
int32_t TimeZoneBiasMinutes();
void SetTimeZoneBiasMinutes(int32_t bias);

// IFSMgr Unicode upper-casing.
char16_t UniToUpper(char16_t c);
// IFSMgr conversions for the system code page (Windows code page 1252). nullopt when the
// character has no counterpart.
std::optional<char16_t> BcsToUni(uint8_t c);
std::optional<uint8_t> UniToBcs(char16_t c);

// ---- Files --------------------------------------------------------------------------------

// The folder that holds the drives (<root>/C, <root>/D ...). Set by the machine or a test.
void SetFileRoot(const std::string& folder);
std::string FileRoot();
// The POSIX path of a DOS path (components matched case-insensitively where they exist), or
// nullopt for a path outside the drives (no root set, bad drive, ".." above the drive).
std::optional<std::string> HostPath(const std::string& dos_path);

// DOS attributes.
inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrHidden = 0x02;
inline constexpr uint32_t kAttrSystem = 0x04;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;

using FileHandle = uint32_t;  // 0 is no file

enum class OpenAction { kOpenExisting, kCreateNew };
// Opens for reading and writing, deny-none. A read-only file cannot be opened for writing;
// `read_only` opens without write access (and succeeds on read-only files).
FileHandle FileOpen(const std::string& path, OpenAction action, bool read_only = false);
bool FileClose(FileHandle h);
// Reads or writes at the file position and advances it. A write of 0 bytes sets the file's size
// to the position. Results are byte counts, or -1 on failure.
int64_t FileRead(FileHandle h, void* buffer, uint32_t count);
int64_t FileWrite(FileHandle h, const void* data, uint32_t count);
// Positioned access that leaves the file position alone. A write of 0 bytes sets the size.
int64_t FileReadAt(FileHandle h, void* buffer, uint64_t position, uint32_t count);
int64_t FileWriteAt(FileHandle h, const void* data, uint64_t position, uint32_t count);
// Moves the position (from the start, or to the end for SeekEnd) and returns it; -1 on failure.
int64_t FileSeek(FileHandle h, uint64_t position);
int64_t FileSeekEnd(FileHandle h);
int64_t FileSize(FileHandle h);

bool FileDelete(const std::string& path);
std::optional<uint32_t> FileGetAttributes(const std::string& path);
bool FileSetAttributes(const std::string& path, uint32_t attributes);
// Renames `old_path` to `new_path`; fails when `new_path` exists (DOS rename).
bool FileRename(const std::string& new_path, const std::string& old_path);
// Puts `source` in place of `target` in one step (the target, when it exists, is replaced
// atomically; a crash leaves either the old or the new file).
bool FileReplace(const std::string& target, const std::string& source);

struct DiskSpace {
  uint16_t sectors_per_cluster;
  uint16_t bytes_per_sector;
  uint16_t free_clusters;
  uint16_t total_clusters;
};
// Drive numbers from 1 ('A').
std::optional<DiskSpace> GetDiskSpace(int drive_number);

// Failure injection: while set, every file write fails.
void SetFileWritesFail(bool fail);

}  // namespace platform::vmm
