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
#include "platform/gdi/gdi.h"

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
inline constexpr uint32_t ERROR_MESSAGE_SYNC_ONLY = 1159;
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

inline constexpr uint32_t MUTEX_ALL_ACCESS = 0x1F0001;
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
// Named mutexes in the same namespaces and with the same access lists as the events; the
// creator owns a mutex it creates with `initially_owned`. WaitForSingleObject takes it.
Handle CreateMutex(const SecurityAttributes* sa, bool initially_owned, std::string_view name);
Handle OpenMutex(uint32_t access, std::string_view name);
bool ReleaseMutex(Handle h);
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
using HInstance = uint32_t;  // a module: 0 is the program itself
using HMenu = uint32_t;
using HIcon = gdi::HICON;
using HCursor = uint32_t;
using gdi::HDC;
using gdi::POINT;
using gdi::RECT;
using gdi::SIZE;

inline constexpr uint32_t WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002,
                          WM_MOVE = 0x0003, WM_SIZE = 0x0005, WM_ACTIVATE = 0x0006,
                          WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_ENABLE = 0x000A,
                          WM_SETREDRAW = 0x000B, WM_SETTEXT = 0x000C, WM_GETTEXT = 0x000D,
                          WM_GETTEXTLENGTH = 0x000E, WM_PAINT = 0x000F, WM_CLOSE = 0x0010,
                          WM_QUERYENDSESSION = 0x0011, WM_QUIT = 0x0012,
                          WM_ERASEBKGND = 0x0014, WM_ENDSESSION = 0x0016,
                          WM_SHOWWINDOW = 0x0018, WM_SETTINGCHANGE = 0x001A,
                          WM_ACTIVATEAPP = 0x001C, WM_CANCELMODE = 0x001F,
                          WM_SETCURSOR = 0x0020, WM_MOUSEACTIVATE = 0x0021,
                          WM_DRAWITEM = 0x002B, WM_SETFONT = 0x0030, WM_GETFONT = 0x0031,
                          WM_WINDOWPOSCHANGED = 0x0047, WM_COPYDATA = 0x004A,
                          WM_NOTIFY = 0x004E, WM_HELP = 0x0053, WM_CONTEXTMENU = 0x007B,
                          WM_GETICON = 0x007F, WM_SETICON = 0x0080, WM_NCCREATE = 0x0081,
                          WM_NCDESTROY = 0x0082, WM_NCHITTEST = 0x0084, WM_NCPAINT = 0x0085,
                          WM_GETDLGCODE = 0x0087, WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101,
                          WM_CHAR = 0x0102, WM_SYSKEYDOWN = 0x0104, WM_SYSKEYUP = 0x0105,
                          WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111,
                          WM_SYSCOMMAND = 0x0112, WM_TIMER = 0x0113, WM_HSCROLL = 0x0114,
                          WM_VSCROLL = 0x0115, WM_INITMENU = 0x0116,
                          WM_INITMENUPOPUP = 0x0117, WM_MENUSELECT = 0x011F,
                          WM_CTLCOLORMSGBOX = 0x0132, WM_CTLCOLOREDIT = 0x0133,
                          WM_CTLCOLORLISTBOX = 0x0134, WM_CTLCOLORBTN = 0x0135,
                          WM_CTLCOLORDLG = 0x0136, WM_CTLCOLORSCROLLBAR = 0x0137,
                          WM_CTLCOLORSTATIC = 0x0138, WM_MOUSEMOVE = 0x0200,
                          WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202,
                          WM_LBUTTONDBLCLK = 0x0203, WM_RBUTTONDOWN = 0x0204,
                          WM_RBUTTONUP = 0x0205, WM_CAPTURECHANGED = 0x0215,
                          WM_POWERBROADCAST = 0x0218, WM_DEVICECHANGE = 0x0219,
                          WM_WTSSESSION_CHANGE = 0x02B1, WM_CUT = 0x0300, WM_COPY = 0x0301,
                          WM_PASTE = 0x0302, WM_CLEAR = 0x0303, WM_USER = 0x0400,
                          WM_APP = 0x8000;

// Window styles.
inline constexpr uint32_t WS_OVERLAPPED = 0x00000000, WS_POPUP = 0x80000000,
                          WS_CHILD = 0x40000000, WS_MINIMIZE = 0x20000000,
                          WS_VISIBLE = 0x10000000, WS_DISABLED = 0x08000000,
                          WS_CLIPSIBLINGS = 0x04000000, WS_CLIPCHILDREN = 0x02000000,
                          WS_MAXIMIZE = 0x01000000, WS_CAPTION = 0x00C00000,
                          WS_BORDER = 0x00800000, WS_DLGFRAME = 0x00400000,
                          WS_VSCROLL = 0x00200000, WS_HSCROLL = 0x00100000,
                          WS_SYSMENU = 0x00080000, WS_THICKFRAME = 0x00040000,
                          WS_GROUP = 0x00020000, WS_TABSTOP = 0x00010000,
                          WS_MINIMIZEBOX = 0x00020000, WS_MAXIMIZEBOX = 0x00010000,
                          WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr uint32_t WS_EX_DLGMODALFRAME = 0x1, WS_EX_TOPMOST = 0x8,
                          WS_EX_TRANSPARENT = 0x20, WS_EX_TOOLWINDOW = 0x80,
                          WS_EX_WINDOWEDGE = 0x100, WS_EX_CLIENTEDGE = 0x200,
                          WS_EX_CONTEXTHELP = 0x400, WS_EX_STATICEDGE = 0x20000,
                          WS_EX_CONTROLPARENT = 0x10000;
// Class styles.
inline constexpr uint32_t CS_VREDRAW = 0x1, CS_HREDRAW = 0x2, CS_DBLCLKS = 0x8,
                          CS_NOCLOSE = 0x200, CS_SAVEBITS = 0x800, CS_GLOBALCLASS = 0x4000;

inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);
inline constexpr Hwnd HWND_DESKTOP = 0;
inline constexpr Hwnd HWND_BROADCAST = 0xFFFF;
inline constexpr Hwnd HWND_MESSAGE = 0xFFFFFFFD;  // parent of message-only windows
inline constexpr Hwnd HWND_TOP = 0, HWND_BOTTOM = 1, HWND_TOPMOST = 0xFFFFFFFF,
                      HWND_NOTOPMOST = 0xFFFFFFFE;

struct Msg {
  Hwnd hwnd = 0;
  uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  uint32_t time = 0;
  POINT pt;
};

struct WNDCLASSA {
  uint32_t style = 0;
  WndProc lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HInstance hInstance = 0;
  HIcon hIcon = 0;
  HCursor hCursor = 0;
  gdi::HBRUSH hbrBackground = 0;  // a brush, or a system colour index + 1
  const char* lpszMenuName = nullptr;
  const char* lpszClassName = nullptr;
};

struct CREATESTRUCTA {
  void* lpCreateParams = nullptr;
  HInstance hInstance = 0;
  HMenu hMenu = 0;
  Hwnd hwndParent = 0;
  int cy = 0, cx = 0, y = 0, x = 0;
  uint32_t style = 0;
  const char* lpszName = nullptr;
  const char* lpszClass = nullptr;
  uint32_t dwExStyle = 0;
};

// WM_COPYDATA's record. A sent WM_COPYDATA reaches the receiver with its own copy of exactly
// cbData bytes (null data with a non-zero size is refused); posting it fails with
// ERROR_MESSAGE_SYNC_ONLY.
struct COPYDATASTRUCT {
  uintptr_t dwData = 0;
  uint32_t cbData = 0;
  const void* lpData = nullptr;
};
// The text a WM_COPYDATA record carries: its bytes up to the first NUL, never more than cbData
// or `limit` bytes.
std::string CopyDataText(const COPYDATASTRUCT* data, size_t limit);

struct NMHDR {
  Hwnd hwndFrom = 0;
  uintptr_t idFrom = 0;
  uint32_t code = 0;
};

// Registers a window class of the calling process. False (ERROR_CLASS_ALREADY_EXISTS) when the
// name is registered in it; names compare without case. The standard controls' classes are
// the system's and need no registration.
bool RegisterClassA(const WNDCLASSA* wc);
// Shorthand: a class with only a name and a procedure.
bool RegisterClass(std::string_view class_name, WndProc proc);
// False while windows of the class exist or when the class is unknown.
bool UnregisterClass(std::string_view class_name);
bool GetClassInfoA(std::string_view class_name, WNDCLASSA* wc);
std::string GetClassName(Hwnd hwnd);
// Registers a class that every process sees (the standard controls).
bool RegisterSystemClass(const WNDCLASSA* wc);

// Creates a window owned by the calling thread; its messages go to that thread's queue. A child
// (WS_CHILD) lies in its parent's client area and `menu_or_id` is its id; a top-level window's
// position is on the screen and `parent` is its owner. The procedure gets WM_NCCREATE and
// WM_CREATE (-1 refuses the window) before this returns.
Hwnd CreateWindowExA(uint32_t ex_style, std::string_view class_name, std::string_view title,
                     uint32_t style, int x, int y, int width, int height, Hwnd parent,
                     HMenu menu_or_id, HInstance instance, void* param);
Hwnd CreateWindow(std::string_view class_name, std::string_view title, uint32_t style, int x,
                  int y, int width, int height, Hwnd parent);
// Destroys a window with its children and drops the messages queued for them; on the owning
// thread each procedure first receives WM_DESTROY (children after their parent) and then
// WM_NCDESTROY.
bool DestroyWindow(Hwnd hwnd);
bool IsWindow(Hwnd hwnd);
// The thread id (as CurrentThreadId reports it) that owns the window, 0 for none.
uint32_t GetWindowThreadId(Hwnd hwnd);
uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* process_id);
uint32_t CurrentThreadId();

// The first top-level window of the class (and title when given), names without case.
Hwnd FindWindowA(const char* class_name, const char* title);
Hwnd GetParent(Hwnd hwnd);       // a child's parent, a top-level window's owner
Hwnd GetAncestorRoot(Hwnd hwnd);  // the top-level window a window lies in
inline constexpr int GW_HWNDFIRST = 0, GW_HWNDLAST = 1, GW_HWNDNEXT = 2, GW_HWNDPREV = 3,
                     GW_OWNER = 4, GW_CHILD = 5;
Hwnd GetWindow(Hwnd hwnd, int relation);
// Children in creation order (which is also the tab order of a dialog).
std::vector<Hwnd> GetChildren(Hwnd hwnd);
// Every top-level window, topmost first.
std::vector<Hwnd> GetTopLevelWindows();
bool IsChild(Hwnd parent, Hwnd hwnd);

inline constexpr int GWL_WNDPROC = -4, GWL_HINSTANCE = -6, GWL_HWNDPARENT = -8, GWL_ID = -12,
                     GWL_STYLE = -16, GWL_EXSTYLE = -20, GWL_USERDATA = -21;
// Dialog windows: DWL_MSGRESULT 0, DWL_DLGPROC 8, DWL_USER 16 (pointer-sized words).
inline constexpr int DWL_MSGRESULT = 0, DWL_DLGPROC = 8, DWL_USER = 16;
// The window's words: the negative indexes above, or a byte offset into the class's extra
// window bytes. Extra words are pointer-sized here; a class that asks for 4 extra bytes gets
// one such word.
intptr_t GetWindowLongPtr(Hwnd hwnd, int index);
intptr_t SetWindowLongPtr(Hwnd hwnd, int index, intptr_t value);
int GetDlgCtrlID(Hwnd hwnd);

bool SetWindowTextA(Hwnd hwnd, std::string_view text);
// The window's text (WM_GETTEXT for controls that keep their own).
std::string GetWindowText(Hwnd hwnd);
int GetWindowTextA(Hwnd hwnd, char* buffer, int size);

bool SetProp(Hwnd hwnd, std::string_view name, intptr_t value);
intptr_t GetProp(Hwnd hwnd, std::string_view name);
intptr_t RemoveProp(Hwnd hwnd, std::string_view name);

// ---- Geometry

// Screen rectangle of the whole window.
bool GetWindowRect(Hwnd hwnd, RECT* rect);
// Client area: (0, 0) to its size.
bool GetClientRect(Hwnd hwnd, RECT* rect);
bool ClientToScreen(Hwnd hwnd, POINT* point);
bool ScreenToClient(Hwnd hwnd, POINT* point);
// Maps points from one window's client coordinates to another's (0: the screen).
int MapWindowPoints(Hwnd from, Hwnd to, POINT* points, int count);
inline constexpr uint32_t SWP_NOSIZE = 0x1, SWP_NOMOVE = 0x2, SWP_NOZORDER = 0x4,
                          SWP_NOREDRAW = 0x8, SWP_NOACTIVATE = 0x10, SWP_SHOWWINDOW = 0x40,
                          SWP_HIDEWINDOW = 0x80;
bool SetWindowPos(Hwnd hwnd, Hwnd insert_after, int x, int y, int width, int height,
                  uint32_t flags);
bool MoveWindow(Hwnd hwnd, int x, int y, int width, int height, bool repaint);
// The screen's size and the work area above the taskbar.
SIZE GetScreenSize();
void SetScreenSize(SIZE size);
RECT GetWorkArea();
inline constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXICON = 11, SM_CYICON = 12,
                     SM_CYCAPTION = 4, SM_CXBORDER = 5, SM_CYBORDER = 6, SM_CXDLGFRAME = 7,
                     SM_CYDLGFRAME = 8, SM_CXSMICON = 49, SM_CYSMICON = 50;
int GetSystemMetrics(int index);
// Non-client insets of a window (border, caption) by its styles.
RECT NonClientInsets(uint32_t style, uint32_t ex_style, bool child);

// ---- Visibility, enabling, focus and activation

inline constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_NORMAL = 1, SW_SHOWMINIMIZED = 2,
                     SW_SHOWMAXIMIZED = 3, SW_SHOWNOACTIVATE = 4, SW_SHOW = 5, SW_MINIMIZE = 6,
                     SW_SHOWNA = 8, SW_RESTORE = 9;
bool ShowWindow(Hwnd hwnd, int command);
bool IsWindowVisible(Hwnd hwnd);  // the window and every ancestor visible
bool IsIconic(Hwnd hwnd);
bool IsZoomed(Hwnd hwnd);
bool EnableWindow(Hwnd hwnd, bool enable);  // returns whether it was disabled before
bool IsWindowEnabled(Hwnd hwnd);
// The calling thread's focus window.
Hwnd SetFocus(Hwnd hwnd);
Hwnd GetFocus();
// The foreground window brings its thread's input: keys go to that thread's focus.
bool SetForegroundWindow(Hwnd hwnd);
Hwnd GetForegroundWindow();
Hwnd GetActiveWindow();
bool BringWindowToTop(Hwnd hwnd);
bool AllowSetForegroundWindow(uint32_t process_id);
Hwnd SetCapture(Hwnd hwnd);
bool ReleaseCapture();
Hwnd GetCapture();
// The window under a screen point: the deepest visible child; static texts and group boxes
// let the point through to their parent.
Hwnd WindowFromPoint(POINT screen);
Hwnd ChildWindowFromPoint(Hwnd parent, POINT client);

// ---- Sending and posting

// Queues a message for the window's thread. False (ERROR_INVALID_WINDOW_HANDLE) for no window.
// HWND_BROADCAST posts to every top-level window.
bool PostMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
bool PostThreadMessage(uint32_t thread, uint32_t message, WParam wparam, LParam lparam);
// Runs the window procedure and returns its result: directly on the owning thread; from another
// thread the message waits until the owning thread takes messages, and the caller waits for it
// (running the messages sent to its own thread meanwhile). HWND_BROADCAST sends to every
// top-level window and answers 0.
LResult SendMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
inline constexpr uint32_t SMTO_NORMAL = 0, SMTO_BLOCK = 1, SMTO_ABORTIFHUNG = 2;
// Sends and gives up after `timeout_ms` on the current clock (the message may still run).
bool SendMessageTimeout(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                        uint32_t flags, uint32_t timeout_ms, LResult* result);
// Posts without waiting for the answer (sent to a window of the calling thread: runs now).
bool SendNotifyMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
inline constexpr uint32_t BSF_QUERY = 0x1, BSF_IGNORECURRENTTASK = 0x2, BSF_POSTMESSAGE = 0x10;
inline constexpr uint32_t BSM_APPLICATIONS = 0x8, BSM_ALLDESKTOPS = 0x10;
// Sends (or with BSF_POSTMESSAGE posts) to every top-level window; 1 unless a BSF_QUERY
// recipient answered BROADCAST_QUERY_DENY.
long BroadcastSystemMessage(uint32_t flags, uint32_t* recipients, uint32_t message, WParam wparam,
                            LParam lparam);
inline constexpr LResult BROADCAST_QUERY_DENY = 0x424D5144;
// A message number for a name, the same for every caller (0xC000 and up).
uint32_t RegisterWindowMessageA(std::string_view name);
// Whether the window procedure runs inside a SendMessage from another thread.
bool InSendMessage();

// Takes the next message of the calling thread's queue for `filter` (0 = any window), waiting
// for one: sent messages run first, then posted ones, then WM_PAINT for a window with an
// invalid area, then WM_TIMER for a due timer. Returns false for WM_QUIT.
bool GetMessage(Msg* msg, Hwnd filter);
// Like GetMessage without waiting: false when no message is there; `remove` takes it.
bool PeekMessage(Msg* msg, Hwnd filter, bool remove);
// Waits until the calling thread has a message, at most `timeout_ms` on the current clock.
bool WaitMessage(platform::Millis timeout_ms = platform::kForever);
// Runs the procedure of the message's window on the calling thread (WM_TIMER with a timer
// procedure calls it instead).
LResult DispatchMessage(const Msg& msg);
// Keys arrive with their characters already (the input side posts WM_CHAR): nothing to do.
bool TranslateMessage(const Msg& msg);
void PostQuitMessage(int exit_code);
// The default procedure: WM_CLOSE destroys the window; WM_SETTEXT/WM_GETTEXT keep the window's
// text; WM_ERASEBKGND fills with the class background; WM_SETCURSOR sets the class cursor;
// WM_SYSCOMMAND SC_CLOSE sends WM_CLOSE; WM_NCHITTEST answers HTCLIENT; everything else 0.
LResult DefWindowProc(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
LResult CallWindowProc(WndProc proc, Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam);
inline constexpr LResult HTTRANSPARENT = -1, HTNOWHERE = 0, HTCLIENT = 1, HTCAPTION = 2;

// ---- Timers

using TimerProc = void (*)(Hwnd, uint32_t message, uintptr_t id, uint32_t time);
// Starts or restarts a timer of the window (or, with no window, of the calling thread: the id
// is then made up and returned). WM_TIMER arrives when the interval has passed on the current
// clock and the thread has nothing else to do; it repeats until KillTimer.
uintptr_t SetTimer(Hwnd hwnd, uintptr_t id, uint32_t interval_ms, TimerProc proc);
bool KillTimer(Hwnd hwnd, uintptr_t id);

// ---- Painting

struct PAINTSTRUCT {
  HDC hdc = 0;
  bool fErase = false;
  RECT rcPaint;
};
// Adds a rectangle (client coordinates; null: the whole client area) to the window's invalid
// area; the window and the windows drawn over it there get WM_PAINT.
bool InvalidateRect(Hwnd hwnd, const RECT* rect, bool erase);
bool ValidateRect(Hwnd hwnd, const RECT* rect);
bool GetUpdateRect(Hwnd hwnd, RECT* rect, bool erase);
// Paints the window (and its children) now when it has an invalid area.
bool UpdateWindow(Hwnd hwnd);
inline constexpr uint32_t RDW_INVALIDATE = 0x1, RDW_ERASE = 0x4, RDW_ALLCHILDREN = 0x80,
                          RDW_UPDATENOW = 0x100, RDW_FRAME = 0x400;
bool RedrawWindow(Hwnd hwnd, const RECT* rect, uint32_t flags);
// Starts painting: a DC on the client area clipped to the invalid area, after WM_ERASEBKGND
// when asked for; the area becomes valid.
HDC BeginPaint(Hwnd hwnd, PAINTSTRUCT* ps);
bool EndPaint(Hwnd hwnd, const PAINTSTRUCT* ps);
// A DC on the client area (GetDC) or the whole window (GetWindowDC); give it back with
// ReleaseDC.
HDC GetDC(Hwnd hwnd);
HDC GetWindowDC(Hwnd hwnd);
int ReleaseDC(Hwnd hwnd, HDC dc);
// The picture a top-level window is drawn into (its whole window rectangle), or null.
std::shared_ptr<gdi::Surface> GetWindowPicture(Hwnd hwnd);
// Paints every window of the calling thread that has an invalid area (its own messages stay
// queued). Returns whether anything was painted.
bool PaintPending();

// Cursors and icons of the system (LoadCursor/LoadIcon with no module).
inline constexpr uint32_t IDC_ARROW = 32512, IDC_IBEAM = 32513, IDC_WAIT = 32514,
                          IDC_CROSS = 32515, IDC_HAND = 32649, IDC_APPSTARTING = 32650;
inline constexpr uint32_t IDI_APPLICATION = 32512, IDI_HAND = 32513, IDI_QUESTION = 32514,
                          IDI_EXCLAMATION = 32515, IDI_ASTERISK = 32516,
                          IDI_ERROR = 32513, IDI_WARNING = 32515, IDI_INFORMATION = 32516;
HCursor SetCursor(HCursor cursor);
HCursor GetCursor();

// ---- Input as a person gives it (the display and the scripted user)

inline constexpr uint32_t MK_LBUTTON = 0x1, MK_RBUTTON = 0x2, MK_SHIFT = 0x4, MK_CONTROL = 0x8;
inline constexpr uint32_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10,
                          VK_CONTROL = 0x11, VK_MENU = 0x12, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
                          VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24,
                          VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28,
                          VK_DELETE = 0x2E, VK_F1 = 0x70, VK_F4 = 0x73, VK_F5 = 0x74,
                          VK_APPS = 0x5D;
// A mouse button pressed or released at a screen point: the window under it (or the capture)
// gets the message posted with client coordinates; a press first activates its top-level
// window. `right` uses the right button.
void InjectMouseButton(POINT screen, bool down, bool right = false);
// Parts of the screen that are no window (the taskbar of the shell) take the clicks on them: a
// handler answers true when the button press or release at `screen` was its own, and no window
// sees it. Handlers are asked newest first, before the window under the point.
using ScreenClickHandler = std::function<bool(POINT screen, bool down, bool right)>;
void AddScreenClickHandler(ScreenClickHandler handler);
void InjectMouseMove(POINT screen);
// A key pressed and released in the foreground window's thread: WM_KEYDOWN, then WM_CHAR when
// `character` is not 0, then WM_KEYUP, posted to its focus window (or the foreground window).
void InjectKey(uint32_t virtual_key, char character, bool shift = false);
bool IsKeyDown(uint32_t virtual_key);
int16_t GetKeyState(int virtual_key);
int16_t GetAsyncKeyState(int virtual_key);
bool GetCursorPos(POINT* point);

// ---- Idle threads (the scripted user waits for programs to settle)

// True when every thread that owns windows waits for messages with nothing to do.
bool AllThreadsIdle();
// Waits until every thread that owns windows is idle or `deadline` (current clock) passes.
bool WaitAllIdle(platform::Millis timeout_ms = platform::kForever);
// Called whenever a window changes in a way that shows on the screen (the display redraws).
void SetScreenChangedHook(std::function<void()> hook);

// ---- Modules ---------------------------------------------------------------------------

// Marks a module as loaded. A module without a path set by SetModulePath lies beside the
// running program.
void LoadModule(std::string_view module_name);
// Sets where a module lies (the machine's installation, tests).
void SetModulePath(std::string_view module_name, std::string_view path);
// The full path of a loaded module, names compared without case; nullopt when not loaded.
std::optional<std::string> GetModuleFileName(std::string_view module_name);

// ---- Program launch --------------------------------------------------------------------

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
