// The Win32 user-mode stand-in for what the user-mode API and the desktop programs need beyond
// the files, devices and threads of platform/win32:
//
//   Sessions and users  every caller acts as a user in a logon session (Identity); tests act as
//                       another user or session for a scope (ScopedIdentity).
//   Named events        named events with security: the session's namespace, or the machine-wide
//                       one with the "Global\" prefix, an optional access list of the users
//                       that may open them and an owner (the creating user). platform/win32's
//                       events have one process-wide namespace and no access lists; objects that
//                       must be guarded against other sessions are made here.
//   Windows             window classes, windows owned by the creating thread, one message queue
//                       per thread, PostMessage from any thread, SendMessage, GetMessage /
//                       PeekMessage / DispatchMessage running window procedures on the calling
//                       thread.
//   Modules             the path of a loaded module by name (GetModuleFileName).
//   Program launch      WinExec through a launcher that tests replace to observe command lines,
//                       and the process error mode.
//
// Handles and window handles are 32-bit values that are never reused while in use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"

namespace platform::user {

// ---- Sessions and users ----------------------------------------------------------------

struct Identity {
  std::string user;          // the account the caller runs as
  uint32_t session = 1;      // the logon session
  uint32_t process_id = 0;   // the calling process
};
// The calling thread's identity: the scoped one when a test set it, else the process's.
Identity CurrentIdentity();
uint32_t CurrentProcessId();
// Acts as `id` on the calling thread for the lifetime of the scope.
class ScopedIdentity {
 public:
  explicit ScopedIdentity(Identity id);
  ~ScopedIdentity();
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;

 private:
  std::optional<Identity> saved_;
};

// ---- Errors ----------------------------------------------------------------------------

inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr uint32_t ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr uint32_t ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
// The calling thread's last error of this stand-in's calls.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// ---- Named events ----------------------------------------------------------------------

using Handle = uint32_t;  // 0 is no handle

// A security descriptor reduced to what the system uses: without an access list every user may
// open the object; with one only the listed users may.
struct SecurityAttributes {
  bool has_access_list = false;
  std::vector<std::string> allowed_users;
};

inline constexpr uint32_t EVENT_ALL_ACCESS = 0x1F0003;
inline constexpr uint32_t EVENT_MODIFY_STATE = 0x0002;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000;

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

// Creates a named event, or opens it when the name exists (last error ERROR_ALREADY_EXISTS; the
// caller must then pass the existing object's access list, else 0 and ERROR_ACCESS_DENIED).
// An empty name creates an unnamed event. The owner is the creating user.
Handle CreateEvent(const SecurityAttributes* sa, bool manual_reset, bool initially_set,
                   std::string_view name);
// Opens an existing named event: 0 with ERROR_FILE_NOT_FOUND when absent, ERROR_ACCESS_DENIED
// when its access list leaves the caller out.
Handle OpenEvent(uint32_t access, std::string_view name);
bool SetEvent(Handle h);
bool ResetEvent(Handle h);
// Waits on the current clock; kForever waits without limit.
uint32_t WaitForSingleObject(Handle h, Millis timeout_ms);
// The user that created the object behind `h`.
std::optional<std::string> GetObjectOwner(Handle h);
// Closes a handle; the object goes away with its last handle.
bool CloseHandle(Handle h);

// ---- Windows and messages --------------------------------------------------------------

using Hwnd = uint32_t;  // 0 is no window
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;
using WndProc = LResult (*)(Hwnd, uint32_t message, WParam, LParam);

inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_ENDSESSION = 0x0016;
inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr uint32_t WM_USER = 0x0400;

struct Msg {
  Hwnd hwnd = 0;
  uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

// Registers a window class of the process. False (ERROR_CLASS_ALREADY_EXISTS) when the name is
// registered; names compare without case.
bool RegisterClass(std::string_view class_name, WndProc proc);
// False while windows of the class exist or when the class is unknown.
bool UnregisterClass(std::string_view class_name);
// Creates a window owned by the calling thread; its messages go to that thread's queue.
Hwnd CreateWindow(std::string_view class_name, std::string_view title, uint32_t style, int x,
                  int y, int width, int height, Hwnd parent);
// Destroys a window and drops the messages queued for it; on the owning thread the window
// procedure first receives WM_DESTROY.
bool DestroyWindow(Hwnd hwnd);
bool IsWindow(Hwnd hwnd);
// The thread id (as CurrentThreadId reports it) that owns the window, 0 for none.
uint32_t GetWindowThreadId(Hwnd hwnd);
uint32_t CurrentThreadId();

// Queues a message for the window's thread. False (ERROR_INVALID_WINDOW_HANDLE) for no window.
bool PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
// Runs the window procedure and returns its result: directly on the owning thread; from another
// thread the message waits until the owning thread takes messages, and the caller waits for it.
LResult SendMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
// Takes the next message of the calling thread's queue for `filter` (0 = any window), waiting
// for one. Returns false for WM_QUIT.
bool GetMessage(Msg* msg, Hwnd filter);
// Like GetMessage without waiting: false when no message is there; `remove` takes it.
bool PeekMessage(Msg* msg, Hwnd filter, bool remove);
// Runs the procedure of the message's window on the calling thread.
LResult DispatchMessage(const Msg& msg);
void PostQuitMessage(int exit_code);
// The default procedure: WM_CLOSE destroys the window; everything else answers 0.
LResult DefWindowProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);

// ---- Modules ---------------------------------------------------------------------------

// Marks a module as loaded. A module without a path set by SetModulePath lies beside the
// running program.
void LoadModule(std::string_view module_name);
// Sets where a module lies (the machine's installation, tests).
void SetModulePath(std::string_view module_name, std::string_view path);
// The full path of a loaded module, names compared without case; nullopt when not loaded.
std::optional<std::string> GetModuleFileName(std::string_view module_name);

// ---- Program launch --------------------------------------------------------------------

inline constexpr int SW_SHOW = 5;
inline constexpr uint32_t SEM_FAILCRITICALERRORS = 0x0001;
inline constexpr uint32_t SEM_NOOPENFILEERRORBOX = 0x8000;

// Starts a program from a command line; more than 31 means started. The program is the first
// word of the line, or the quoted text when the line starts with a quote.
uint32_t WinExec(std::string_view command_line, int show);
// Replaces the launcher that WinExec calls (nullptr restores the one that starts processes).
using Launcher = std::function<uint32_t(std::string_view command_line, int show)>;
void SetLauncher(Launcher launcher);
// Splits a command line the way a started program sees it: words separated by blanks, a quoted
// part kept as one word without its quotes.
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// The process error mode; returns the previous mode.
uint32_t SetErrorMode(uint32_t mode);

}  // namespace platform::user
