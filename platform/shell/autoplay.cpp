// The shell's AutoPlay dialog and the hand-over of a new medium to the chosen handler.
#include "platform/shell/autoplay.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/process/process.h"
#include "platform/shell/explorer_window.h"
#include "platform/shell/shell.h"
#include "platform/shell/shellext.h"
#include "platform/user/dialog.h"
#include "platform/win32/win32.h"

namespace platform::shell {

namespace u = platform::user;
namespace w = platform::win32;

namespace {

struct Handler {
  std::string name, action, provider;
  com::CLSID clsid;
};

// The buffer starts zeroed and the query may fill all but its last byte, so the text is terminated
// even if it was stored without its zero. A missing value, or one longer than 259 bytes, reads as
// empty.
std::string ReadText(w::HKEY key, const char* name) {
  char value[260] = {};
  w::DWORD size = sizeof value - 1;
  if (w::RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<uint8_t*>(value), &size) != w::ERROR_SUCCESS)
    return "";
  return value;
}

// Joins two registry branches: each value name under the event's key names a subkey of Handlers
// that describes the handler. The enumeration order becomes the order of the dialog's list. An
// event without a key gives an empty result.
std::vector<Handler> HandlersFor(const std::string& event) {
  std::vector<Handler> handlers;
  const std::string base = kAutoplayHandlersKey;
  w::HKEY key;
  if (w::RegOpenKeyExA(w::HKEY_LOCAL_MACHINE, (base + "\\EventHandlers\\" + event).c_str(), 0, w::KEY_READ, &key) !=
      w::ERROR_SUCCESS)
    return handlers;
  for (w::DWORD i = 0;; ++i) {
    char name[256];
    // The call overwrites size with the length of the name it found, so it has to be set again for
    // each value.
    w::DWORD size = sizeof name;
    if (w::RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != w::ERROR_SUCCESS) break;
    w::HKEY handler_key;
    if (w::RegOpenKeyExA(w::HKEY_LOCAL_MACHINE, (base + "\\Handlers\\" + name).c_str(), 0, w::KEY_READ,
                         &handler_key) != w::ERROR_SUCCESS)
      continue;
    Handler h;
    h.name = name;
    h.action = ReadText(handler_key, "Action");
    h.provider = ReadText(handler_key, "Provider");
    const auto clsid = com::GuidFromString(ReadText(handler_key, "CLSID"));
    w::RegCloseKey(handler_key);
    // A handler without a readable class id cannot be created later, so it is not offered.
    if (!clsid) continue;
    h.clsid = *clsid;
    handlers.push_back(h);
  }
  w::RegCloseKey(key);
  return handlers;
}

// Shared by MediaArrived and the dialog procedure. The handlers are borrowed from MediaArrived's
// vector, which outlives the modal dialog; chosen stays -1 for a cancelled question or "Take no
// action".
struct Choice {
  const std::vector<Handler>* handlers;
  int chosen = -1;
};

// The AutoPlay question on screen, which a stopping hardware detection cancels.
std::mutex g_question_mu;
// Set from WM_INITDIALOG to WM_DESTROY, 0 otherwise. Both this and the flag below are guarded by
// g_question_mu.
u::Hwnd g_question = 0;
bool g_no_questions = false;  // the hardware detection stops

// The Choice pointer arrives with WM_INITDIALOG and is kept in the window's user data. Messages
// before that find null there, which the WM_COMMAND branch checks for.
intptr_t AutoPlayProc(u::Hwnd dialog, uint32_t message, u::WParam wparam, u::LParam lparam) {
  auto* choice = reinterpret_cast<Choice*>(u::GetWindowLongPtr(dialog, u::DWL_USER));
  if (message == u::WM_INITDIALOG) {
    u::SetWindowLongPtr(dialog, u::DWL_USER, lparam);
    choice = reinterpret_cast<Choice*>(lparam);
    const u::Hwnd list = u::GetDlgItem(dialog, kAutoPlayChoicesId);
    for (const Handler& h : *choice->handlers) {
      // The built-in handler reads "Open writable CD folder using Windows Explorer".
      const std::string text = h.action + (h.provider.empty() ? "" : " using " + h.provider);
      u::SendMessage(list, u::LB_ADDSTRING, 0, reinterpret_cast<u::LParam>(text.c_str()));
    }
    // Added last, so its index equals the number of handlers; the OK branch relies on that. With
    // one handler, index 0 is the handler and index 1 means no action.
    u::SendMessage(list, u::LB_ADDSTRING, 0, reinterpret_cast<u::LParam>(kTakeNoAction));
    u::SendMessage(list, u::LB_SETCURSEL, 0, 0);
    // Publishing the window and testing the flag under one lock leaves no gap: either
    // StopHardwareDetection sees the window and cancels it, or the flag is seen here. The cancel
    // is posted, so it is handled after initialization has finished.
    std::lock_guard g(g_question_mu);
    g_question = dialog;
    if (g_no_questions) u::PostMessage(dialog, u::WM_COMMAND, u::IDCANCEL, 0);
    return 1;
  }
  if (message == u::WM_DESTROY) {
    std::lock_guard g(g_question_mu);
    if (g_question == dialog) g_question = 0;
  }
  if (message == u::WM_COMMAND && choice) {
    const int id = static_cast<int>(wparam & 0xFFFF);
    if (id == u::IDOK) {
      const int at = static_cast<int>(u::SendMessage(u::GetDlgItem(dialog, kAutoPlayChoicesId), u::LB_GETCURSEL, 0, 0));
      // Turns no selection and the "Take no action" row alike into -1.
      choice->chosen = at >= 0 && at < static_cast<int>(choice->handlers->size()) ? at : -1;
      u::EndDialog(dialog, u::IDOK);
      return 1;
    }
    if (id == u::IDCANCEL) {
      u::EndDialog(dialog, u::IDCANCEL);
      return 1;
    }
  }
  return 0;
}

}  // namespace

std::string MediaArrived(char letter, bool blank) {
  // Only blank discs have a content kind that handlers are registered for here.
  if (!blank || AutoPlayCancelledByForegroundWindow()) return "";
  // With no handler registered the question is still asked, with "Take no action" as its only row.
  const std::vector<Handler> handlers = HandlersFor(kBlankDiscEvent);
  u::DialogTemplate t;
  t.style = u::WS_POPUP | u::WS_CAPTION | u::WS_SYSMENU | u::DS_MODALFRAME | u::DS_SETFONT | u::DS_CENTER;
  t.cx = 240, t.cy = 170;
  t.caption = DriveDisplayName(letter);
  t.items.push_back({"Static",
                     "This disc is blank.\n\nWindows can perform the same action each time you insert a disc "
                     "with this kind of content: Blank CD",
                     -1, u::WS_VISIBLE, 0, 7, 7, 226, 40});
  t.items.push_back({"Static", "What do you want Windows to do?", -1, u::WS_VISIBLE, 0, 7, 52, 226, 10});
  t.items.push_back({"ListBox", "", kAutoPlayChoicesId, u::WS_VISIBLE | u::WS_TABSTOP | u::WS_BORDER, 0, 7, 65, 226, 72});
  t.items.push_back({"Button", "OK", u::IDOK, u::WS_VISIBLE | u::WS_TABSTOP | 0x1, 0, 128, 148, 50, 14});
  t.items.push_back({"Button", "Cancel", u::IDCANCEL, u::WS_VISIBLE | u::WS_TABSTOP, 0, 183, 148, 50, 14});
  Choice choice{&handlers};
  if (u::DialogBoxIndirectParamA(0, t, 0, AutoPlayProc, reinterpret_cast<u::LParam>(&choice)) != u::IDOK ||
      choice.chosen < 0)
    return "";
  const Handler& handler = handlers[static_cast<size_t>(choice.chosen)];
  // The handler's class is served by a running program: the drop is that program's call.
  bool dropped = false;
  com::RunAsLocalServer(handler.clsid, [&] {
    void* object = nullptr;
    // Leaving here keeps dropped false, so MediaArrived returns no handler name.
    if (com::FAILED(com::CoCreateInstance(handler.clsid, nullptr, com::CLSCTX_LOCAL_SERVER, IID_IDropTarget, &object)))
      return;
    auto* target = static_cast<IDropTarget*>(object);
    IDataObject* data = NewFileListDataObject({std::string(1, letter) + ":\\"});
    uint32_t effect = DROPEFFECT_COPY;
    target->DragEnter(data, 0, {0, 0}, &effect);
    // The effect is passed in and out. DragEnter may have changed it, so the drop offers a copy
    // afresh.
    effect = DROPEFFECT_COPY;
    target->Drop(data, 0, {0, 0}, &effect);
    data->Release();
    target->Release();
    // Means that the drop was delivered. The target's own results are not looked at.
    dropped = true;
  });
  if (!dropped) return "";
  return handler.name;
}

namespace {

// Windows' own handler for blank discs, as its setup registers it: the shell's CD-burning drop
// target opens the writable disc.
void RegisterWindowsHandlers() {
  const std::string base = kAutoplayHandlersKey;
  const std::string handler = base + "\\Handlers\\" + kCdBurningHandler;
  w::HKEY key;
  // An existing handler key counts as registered and is left alone, so values changed there since
  // are kept.
  if (w::RegOpenKeyExA(w::HKEY_LOCAL_MACHINE, handler.c_str(), 0, w::KEY_READ, &key) == w::ERROR_SUCCESS) {
    w::RegCloseKey(key);
    return;
  }
  // The first three rows describe the handler; the last ties it to the event through its value
  // name. HandlersFor reads only that name, not the data.
  const struct {
    std::string path;
    const char* name;
    const char* value;
  } values[] = {{handler, "Action", "Open writable CD folder"},
                {handler, "Provider", "Windows Explorer"},
                {handler, "CLSID", kCdBurningDropTarget},
                {base + "\\EventHandlers\\" + kBlankDiscEvent, kCdBurningHandler, ""}};
  for (const auto& v : values) {
    if (w::RegCreateKeyExA(w::HKEY_LOCAL_MACHINE, v.path.c_str(), 0, nullptr, 0, w::KEY_WRITE, nullptr, &key,
                           nullptr) != w::ERROR_SUCCESS)
      continue;
    w::RegSetValueExA(key, v.name, 0, w::REG_SZ, reinterpret_cast<const uint8_t*>(v.value),
                      static_cast<w::DWORD>(std::strlen(v.value) + 1));
    w::RegCloseKey(key);
  }
}

struct Arrival {
  char letter;
  bool blank;
};

// The hardware detection: its thread, the arrivals it has still to handle, and its stop.
struct Detection {
  // The mutex guards all the other members. The condition variable signals a new arrival or a
  // stop.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Arrival> arrivals;
  bool running = false;
  bool stopping = false;
  std::thread thread;
};
Detection& TheDetection() {
  static Detection d;
  return d;
}

// Holds its own reference to the shell process and attaches to it first, so that AutoPlay runs as
// that process. COM is initialized here because MediaArrived creates objects on this thread.
void DetectionThread(std::shared_ptr<process::Process> shell) {
  process::ScopedAttach attach(shell);
  com::CoInitialize();
  Detection& d = TheDetection();
  for (;;) {
    Arrival arrival;
    {
      // The lock ends with this block, before MediaArrived, which can wait on a person for a long
      // time. Meanwhile new arrivals can be queued and a stop can be requested.
      std::unique_lock l(d.mu);
      d.cv.wait(l, [&] { return d.stopping || !d.arrivals.empty(); });
      // Tested before the queue is read, so a stop wins over arrivals still waiting.
      if (d.stopping) break;
      arrival = std::move(d.arrivals.front());
      d.arrivals.pop_front();
    }
    MediaArrived(arrival.letter, arrival.blank);
  }
  com::CoUninitialize();
  shell->Exit(0);
}

}  // namespace

void StartHardwareDetection() {
  Detection& d = TheDetection();
  std::lock_guard g(d.mu);
  if (d.running) return;
  // Done before the thread starts, so even the first blank disc finds the built-in handler.
  RegisterWindowsHandlers();
  d.running = true;
  // An earlier stop leaves this true; the new thread would otherwise quit at its first wait.
  d.stopping = false;
  auto shell = process::Create({"explorer.exe", "explorer.exe", "", std::nullopt});
  d.thread = std::thread(DetectionThread, shell);
}

void StopHardwareDetection() {
  Detection& d = TheDetection();
  std::thread thread;
  {
    std::lock_guard g(d.mu);
    if (!d.running) return;
    d.running = false;
    d.stopping = true;
    d.arrivals.clear();
    // Moved out so that the join below happens without the mutex. The detection thread needs that
    // mutex to notice the stop, so joining while holding it would deadlock.
    thread = std::move(d.thread);
  }
  d.cv.notify_all();
  {
    // A question on screen is cancelled; one about to appear closes at once.
    std::lock_guard g(g_question_mu);
    // Covers a question that is being created but has not yet stored its window; AutoPlayProc then
    // cancels itself.
    g_no_questions = true;
    // Posted, not sent, so this thread does not wait for the dialog while holding a lock that the
    // dialog's procedure also takes.
    if (g_question) u::PostMessage(g_question, u::WM_COMMAND, u::IDCANCEL, 0);
  }
  thread.join();
  std::lock_guard g(g_question_mu);
  // Cleared only after the join, so the ending thread cannot miss it, and questions work again
  // after the next start.
  g_no_questions = false;
}

void MediumArrived(char letter, bool blank) {
  Detection& d = TheDetection();
  {
    std::lock_guard g(d.mu);
    // Without a running detection the arrival is dropped, not kept for a later start.
    if (!d.running) return;
    d.arrivals.push_back({letter, blank});
  }
  d.cv.notify_all();
}

}  // namespace platform::shell
