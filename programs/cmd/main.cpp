// The command processor's entry, its hidden window, the keep-alive count, the message loop, the
// command table and the commands that only start a drive operation.
#include <cctype>
#include <cstring>
#include <string>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/com/com.h"
#include "platform/core/sync.h"
#include "platform/process/process.h"
#include "programs/cmd/internal.h"
#include "programs/cmd/vynwcmd.h"
#include "programs/uilib/availability.h"
#include "programs/uilib/controls.h"

namespace cmd {

namespace hc = host::control;

// Turns a command line into one handler call and keeps the process running while something still
// needs it. VynwcmdMain either hands its text to the window of an instance that already runs or
// becomes that instance; both ways lead through RunCommandLine and DispatchCommand to the command
// table. A registered dialog or residency outlives its command by holding a count in the
// per-process State, and the last release sets quit_pending and wakes the loop. The hidden window
// must exist before the first command, since the wake-up is posted to it.
State& Current() { return platform::process::Current().Local<State>(); }

void KeepAliveAcquire() { ++Current().keep_alive; }

void KeepAliveRelease() {
  State& s = Current();
  // The quit_pending test lets the wake-up be posted once per shutdown. Without the message the
  // loop could stay blocked in GetMessage with nothing left to wait for.
  if (--s.keep_alive == 0 && !s.quit_pending) {
    s.quit_pending = true;
    u::PostMessage(s.hidden, u::WM_USER, 0, 0);
  }
}

// A dialog beyond kMaxModeless gets neither a list entry nor a count. UnregisterModeless then
// finds no entry and releases nothing, so the two stay balanced.
void RegisterModeless(u::Hwnd dialog) {
  State& s = Current();
  if (s.modeless.size() >= kMaxModeless) return;
  s.modeless.push_back(dialog);
  KeepAliveAcquire();
}

void UnregisterModeless(u::Hwnd dialog) {
  State& s = Current();
  for (size_t i = 0; i < s.modeless.size(); ++i) {
    if (s.modeless[i] != dialog) continue;
    // The last entry fills the gap, so the list does not keep its order: {a, b, c} without a
    // becomes {c, b}.
    s.modeless[i] = s.modeless.back();
    s.modeless.pop_back();
    KeepAliveRelease();
    return;
  }
}

// Takes exactly the command word and a letter with a colon: "x:" gives 'X', while "X:\" has three
// characters and gives 0. The casts to unsigned char are needed because isalpha and toupper are
// undefined for negative char values.
char ParseDriveArgument(int argc, char** argv) {
  if (argc != 2 || !argv[1] || std::strlen(argv[1]) != 2 || argv[1][1] != ':' ||
      !std::isalpha(static_cast<unsigned char>(argv[1][0])))
    return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(argv[1][0])));
}

char CommandDriveWithCaps(int argc, char** argv, const char* not_ours, uint32_t* caps) {
  char drive = ParseDriveArgument(argc, argv);
  if (!drive) {
    Message("invalid arguments", kCommandCaption);
    return 0;
  }
  *caps = 0;
  // The caps query doubles as the test whether the drive is one of ours, so a well-formed letter
  // can still end in the caller's not_ours message and 0.
  if (!api::VynGetDriveCaps(drive, caps)) {
    Message(not_ours, kCommandCaption);
    return 0;
  }
  return drive;
}

void Message(const std::string& text, const char* caption) { u::MessageBoxA(0, text, caption, u::MB_OK); }

void NotifyControllerFormatBusy(bool busy) {
  u::Hwnd controller = u::FindWindowA(kControllerClass, nullptr);
  if (controller) u::SendMessage(controller, WM_CTRL_FORMATBUSY, 1, busy ? 1 : 0);
}

// Polls first and pauses after, so max_waits of 0 still asks once and 15000 allows 15001 queries.
// State 3 is the finished state; false means either that the query failed or that the waits ran
// out.
bool WaitOpDone(uint32_t handle, u::Hwnd dialog, int wait_ms, int max_waits) {
  for (int waits = 0;; ++waits) {
    hc::OpStatus status;
    if (!api::VynGetOpStatus(handle, &status)) return false;
    if (status.state == 3) return true;
    if (waits >= max_waits) return false;
    // Messages are handled during the pause when a dialog must stay responsive or the pause is 100
    // ms or longer. Handlers may therefore run inside this call.
    if (dialog || wait_ms >= 100) {
      uilib::WaitPumping(dialog, wait_ms);
    } else {
      // No messages are handled here: a short pause on the current clock between polls.
      platform::Event never(true, false);
      never.Wait(wait_ms);
    }
  }
}

bool RunOpAndWait(char drive, uint16_t op_type, uint16_t flags, u::Hwnd dialog, int wait_ms, int max_waits) {
  uint32_t handle = api::VynStartAsyncOp(drive, 0, op_type, flags, nullptr, nullptr);
  if (!handle) return false;
  bool done = WaitOpDone(handle, dialog, wait_ms, max_waits);
  // The handle is given back whether or not the operation finished, so no path after a successful
  // start leaks it.
  api::VynFreeOpHandle(handle);
  if (!done) ShowDriveTimeout(drive);
  return done;
}

void ShowDriveTimeout(char drive) {
  std::string text = "Drive ";
  text += drive;
  text += ": did not finish its work in time. Try again when the drive is ready.";
  Message(text, kSimpleCaption);
}

namespace {

// The pre-step's polls: 20 ms apart, for at most 5 minutes.
constexpr int kPreStepWaitMs = 20;
constexpr int kPreStepWaits = 15000;

// Starts an operation on a drive and does not wait for it. The drive letter whenever the
// argument was valid, else 0.
char StartSimpleDriveOp(uint16_t op_type, uint16_t flags, int argc, char** argv) {
  char drive = ParseDriveArgument(argc, argv);
  if (!drive) {
    Message("invalid arguments", kSimpleCaption);
    return 0;
  }
  uint32_t media_instance = 0;
  if (!api::VynGetDriveStatus2(drive, nullptr, nullptr, nullptr, &media_instance)) {
    Message("not a supported drive", kSimpleCaption);
    return drive;
  }
  // The media instance ties the operation to the medium just seen, for the types from OP_UNMOUNT
  // to OP_PREPAREFORWRITES; others are started with 0. The test relies on the numeric order of the
  // operation constants.
  if (op_type < hc::OP_UNMOUNT || op_type > hc::OP_PREPAREFORWRITES) media_instance = 0;
  uint32_t handle = api::VynStartAsyncOp(drive, media_instance, op_type, flags, nullptr, nullptr);
  if (handle)
    api::VynFreeOpHandle(handle);
  else
    Message("General failure", kSimpleCaption);
  return drive;
}

void Resident(int, char**) {
  State& s = Current();
  // The flag makes a repeated RESIDENT harmless: the count rises by one however often the command
  // comes, matching the single release in LeaveResident.
  if (s.resident) return;
  s.resident = true;
  KeepAliveAcquire();
}

void LeaveResident() {
  State& s = Current();
  if (!s.resident) return;
  s.resident = false;
  KeepAliveRelease();
}

void Exit(int, char**) { LeaveResident(); }

void CloseSession(int argc, char** argv) {
  StartSimpleDriveOp(hc::OP_UNMOUNT, hc::opf::OPF_EJECT | hc::opf::OPF_CLOSESESSION, argc, argv);
}
void Rewind(int argc, char** argv) { StartSimpleDriveOp(hc::OP_REWIND, 0, argc, argv); }
void Retension(int argc, char** argv) { StartSimpleDriveOp(hc::OP_RETENSION, 0, argc, argv); }
void PrepareForWrites(int argc, char** argv) { StartSimpleDriveOp(hc::OP_PREPAREFORWRITES, 0, argc, argv); }
void Eject(int argc, char** argv) { StartSimpleDriveOp(hc::OP_UNMOUNT, hc::opf::OPF_EJECT, argc, argv); }

// DISABLE and ENABLE say nothing about a bad argument.
char LooseDrive(int argc, char** argv) {
  if (argc != 2 || !argv[1] || std::strlen(argv[1]) != 2 || argv[1][1] != ':') return 0;
  return argv[1][0];
}
void Disable(int argc, char** argv) {
  if (char d = LooseDrive(argc, argv)) uilib::SetDriveEnabled(false, d);
}
void Enable(int argc, char** argv) {
  if (char d = LooseDrive(argc, argv)) uilib::SetDriveEnabled(true, d);
}

void Reset(int argc, char** argv) {
  // The second start depends only on a valid argument, not on the success of the first, so a bad
  // argument is reported once and OP_REENABLE is requested even if OP_SHUTDOWN could not be
  // started.
  if (StartSimpleDriveOp(hc::OP_SHUTDOWN, 0, argc, argv)) StartSimpleDriveOp(hc::OP_REENABLE, 0, argc, argv);
}

struct CommandEntry {
  const char* word;
  Handler handler;
};

// The entry with a null word ends the search in DispatchCommand and must stay last.
const CommandEntry kCommands[] = {
    {"RESIDENT", Resident},
    {"EXIT", Exit},
    {"LENGTHYMOUNT", LengthyMountCommand},
    {"RECOVERYMOUNT", RecoveryMountCommand},
    {"FORMAT", FormatCommand},
    {"CLOSESESSION", CloseSession},
    {"REWIND", Rewind},
    {"RETENSION", Retension},
    {"PREPAREFORWRITES", PrepareForWrites},
    {"EJECT", Eject},
    {"DISABLE", Disable},
    {"ENABLE", Enable},
    {"RESET", Reset},
    {"PROPERTIES", PropertiesCommand},
    {"PREFERENCES", PreferencesCommand},
    {"ADDNEWDRIVE", AddNewDriveCommand},
    {"STARTCONTENTIONMONITOR", StartContentionMonitorCommand},
    {"KILLCONTENTIONMONITOR", KillContentionMonitorCommand},
    {"STARTTASKBARICON", StartTaskbarIconCommand},
    {"KILLTASKBARICON", KillTaskbarIconCommand},
    {"KILLALL", KillAllCommand},
    {"BACKGROUNDFORMAT", BackgroundFormatCommand},
    {"MAKECOMPATIBLE", MakeCompatibleCommand},
    {nullptr, nullptr},
};

bool SameWord(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
  // Equal only if both words end together: "EJECT" against "EJECTS" leaves the loop with a zero on
  // one side and 'S' on the other.
  return *a == *b;
}

// Before FORMAT and MOUNT: the other drives' volumes are unmounted and the target's medium
// mounted, each operation waited for. False when one did not finish in time.
bool MountTarget(char target) {
  uint32_t status2 = 0;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    if (letter == target) continue;
    if (!api::VynGetDriveStatus2(letter, nullptr, &status2, nullptr, nullptr)) continue;
    if (!(status2 & host::status2::ATTACHED)) continue;
    // The first drive that fails ends the pre-step, leaving the target unmounted and the command
    // not run. RunOpAndWait may already have shown the timeout message.
    if (!RunOpAndWait(letter, hc::OP_UNMOUNT, 0, 0, kPreStepWaitMs, kPreStepWaits)) return false;
  }
  if (api::VynGetDriveStatus2(target, nullptr, &status2, nullptr, nullptr) && !(status2 & host::status2::ATTACHED))
    return RunOpAndWait(target, hc::OP_MOUNT, 0, 0, kPreStepWaitMs, kPreStepWaits);
  return true;
}

void DispatchCommand(int argc, char** argv) {
  if (!Current().api_ready || argc <= 1) return;
  platform::com::CoInitialize();
  char target = 0;
  // Looser than ParseDriveArgument: only the first character counts here, and the handler checks
  // the whole argument later.
  if (argc > 2 && std::isalpha(static_cast<unsigned char>(argv[2][0])))
    target = static_cast<char>(std::toupper(static_cast<unsigned char>(argv[2][0])));
  bool runnable = uilib::RescanDevicesIfPending(1) != 2;
  if (runnable) {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      uint32_t caps = 0;
      if (!api::VynGetDriveCaps(letter, &caps)) continue;
      if (!uilib::DriveAvailable(letter, letter == target)) {
        runnable = false;
        // An unavailable drive blocks the command even if it is not the target. The scan still
        // goes on past such a drive so that the target gets its own check, and stops once the
        // target itself fails.
        if (letter == target) break;
      }
    }
  }
  if (runnable && target && (SameWord(argv[1], "FORMAT") || SameWord(argv[1], "MOUNT"))) {
    uint32_t status2 = 0;
    if (api::VynGetDriveStatus2(target, nullptr, &status2, nullptr, nullptr) &&
        !(status2 & host::status2::ATTACHED))
      runnable = MountTarget(target);
  }
  if (runnable) {
    for (const CommandEntry* e = kCommands; e->word; ++e) {
      if (SameWord(argv[1], e->word)) {
        // The handler sees its own word as argv[0], so "EJECT X:" arrives with argc 2 and the
        // drive in argv[1].
        e->handler(argc - 1, argv + 1);
        break;
      }
    }
  }
  platform::com::CoUninitialize();
}

void RunCommandLine(char* text) {
  // This count spans the whole command. If the handler leaves no dialog or residency behind, the
  // release at the end brings it to zero and the process ends.
  KeepAliveAcquire();
  constexpr int kMaxWords = 30;
  char placeholder[] = "?";
  // The placeholder stands where a program name would, so "EJECT X:" becomes {"?", "EJECT", "X:"}
  // with count 3. The words point into the caller's text, which is cut up in place and must be
  // writable.
  char* words[kMaxWords + 1] = {placeholder};
  int count = 1;
  for (char* p = text; *p && count <= kMaxWords;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') *p++ = '\0';
    if (!*p) break;
    words[count++] = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
  }
  DispatchCommand(count, words);
  KeepAliveRelease();
}

u::LResult HiddenWindowProc(u::Hwnd window, uint32_t message, u::WParam wparam, u::LParam lparam) {
  State& s = Current();
  switch (message) {
    case u::WM_COPYDATA: {
      // A command that arrives while the process is about to end revives it; RunCommandLine
      // decides afresh whether to quit.
      s.quit_pending = false;
      char buffer[300];
      // The limit of 299 characters leaves room for the zero that the memcpy below copies too.
      std::string text = u::CopyDataText(reinterpret_cast<const u::COPYDATASTRUCT*>(lparam), sizeof buffer - 1);
      std::memcpy(buffer, text.c_str(), text.size() + 1);
      RunCommandLine(buffer);
      break;
    }
    case u::WM_ENDSESSION:
      if (wparam && !s.quit_pending) {
        // Set before LeaveResident so that its release posts no wake-up. Clearing api_ready
        // afterwards keeps VynwcmdMain from ending the API instance a second time.
        s.quit_pending = true;
        LeaveResident();
        api::VynTermInstance();
        s.api_ready = false;
      }
      break;
    case u::WM_CLOSE:
      LeaveResident();
      break;
    case u::WM_USER:
      // Nothing to do: the arrival of the message alone gets the loop out of GetMessage.
      return 0;
    default:
      break;
  }
  return u::DefWindowProc(window, message, wparam, lparam);
}

// Handles the queue; false once the loop has ended.
bool PumpMessages(bool blocking) {
  State& s = Current();
  bool running = true;
  while (running) {
    u::Msg msg;
    // Once quitting, the queue is drained without blocking and the loop ends when it is empty. If
    // a command clears quit_pending meanwhile, a blocking caller goes back to waiting.
    if (s.quit_pending || !blocking) {
      if (!u::PeekMessage(&msg, 0, true)) return s.quit_pending ? false : running;
    } else {
      running = u::GetMessage(&msg, 0);
      if (!running) return false;
    }
    if (msg.message == u::WM_QUIT) return false;
    bool taken = false;
    // A dialog may go away while the message is offered: iterate over a copy.
    std::vector<u::Hwnd> dialogs = s.modeless;
    for (u::Hwnd d : dialogs) {
      if (u::IsWindow(d) && u::IsDialogMessageA(d, &msg)) {
        taken = true;
        break;
      }
    }
    // A message taken by IsDialogMessageA has already been processed there; dispatching it again
    // would deliver it twice.
    if (!taken) {
      u::TranslateMessage(msg);
      u::DispatchMessage(msg);
    }
  }
  return running;
}

bool InitApi(u::Hwnd hidden) {
  if (!api::VynInitInstance()) return false;
  bool ok = api::VynInitCallbacks1(hidden) && uilib::RegisterStatusBarClass() && uilib::RegisterControlClasses();
  // A half-finished start is undone here, so a false result leaves the caller nothing to
  // terminate.
  if (!ok) api::VynTermInstance();
  return ok;
}

// The command text of a whole command line: the words after the program word.
std::string CommandText(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    // Blanks inside quotes do not end the program word: "C:\My Tools\VYNWCMD.EXE" EJECT X: yields
    // EJECT X:. A line with the program word alone yields an empty text.
    if (line[i] == '"') quoted = !quoted;
    else if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

}  // namespace

uint32_t VynwcmdMain(const std::string& command_line, const std::string&) {
  std::string text = CommandText(command_line);
  if (u::Hwnd running = u::FindWindowA(kHiddenClass, nullptr)) {
    u::COPYDATASTRUCT data;
    data.dwData = 0;
    // The terminating zero is counted, 9 bytes for "EJECT X:". SendMessage returns after the
    // receiver has handled the data, so pointing into the local string is enough.
    data.cbData = static_cast<uint32_t>(text.size() + 1);
    data.lpData = text.c_str();
    u::SendMessage(running, u::WM_COPYDATA, 0, reinterpret_cast<u::LParam>(&data));
    return 0;
  }
  u::WNDCLASSA wc;
  wc.style = u::CS_NOCLOSE;
  wc.lpfnWndProc = HiddenWindowProc;
  wc.lpszClassName = kHiddenClass;
  if (!u::RegisterClassA(&wc)) return 0;
  State& s = Current();
  s.hidden = u::CreateWindowExA(0, kHiddenClass, kHiddenTitle, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
  if (!s.hidden) return 0;
  // A failed start does not return here: DispatchCommand ignores the command, the count falls back
  // to zero and the loop below ends by itself.
  s.api_ready = InitApi(s.hidden);
  std::vector<char> line(text.begin(), text.end());
  line.push_back('\0');
  RunCommandLine(line.data());
  while (PumpMessages(true)) {
  }
  if (s.api_ready) api::VynTermInstance();
  s.api_ready = false;
  // The window may already be gone, since WM_CLOSE reaches the default procedure, which destroys
  // it.
  if (u::IsWindow(s.hidden)) u::DestroyWindow(s.hidden);
  s.hidden = 0;
  return 0;
}

void RegisterCommandProcessor() { platform::process::RegisterProgram(kProgramFile, VynwcmdMain); }

}  // namespace cmd
