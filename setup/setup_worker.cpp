// The setup program's application start, wait dialog and worker.
#include "setup/setup_worker.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>

#include "platform/com/com.h"
#include "platform/user/dialog.h"
#include "platform/user/user.h"
#include "setup/ansi_wide_shim.h"
#include "setup/ini_file.h"
#include "setup/installer.h"
#include "setup/language.h"
#include "setup/message_box.h"
#include "setup/reboot_hook.h"
#include "setup/setup_log.h"
#include "setup/setup_options.h"
#include "setup/setup_utils.h"

namespace setup {

namespace u = platform::user;

namespace {

// Atomic because the restart thread writes it while other threads may read it. It outlives a run:
// RunSetupApplication does not clear it, so whoever starts another run in the same process calls
// ResetRestartRequest first.
std::atomic<bool> g_restart_requested{false};
// Set when the dialog is initialized and zero again once the dialog has returned.
std::atomic<uintptr_t> g_dialog_window{0};

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// True for folders as well as files; a path that cannot be examined for whatever reason counts as
// missing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(w32::HostFilePath(path.c_str()).c_str(), &st) == 0;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Leaves the worker from any depth. Run catches the exception and hands the code to EndSetupRun,
// so the cleanup happens in one place and callers need no error returns.
[[noreturn]] void End(uint32_t code) { throw ProcessExitCode{code}; }

// The restart thread: asks Windows to restart.
w32::HANDLE g_reboot_thread = nullptr;

// Windows NT demands the shutdown privilege for a restart; Windows 9x has no such privileges. The
// request itself is recorded in the flag that RestartWasRequested returns.
w32::DWORD RebootThread(void*) {
  if (IsWindowsNT()) EnableShutdownPrivilege();
  LogLine("Initiating Reboot...");
  g_restart_requested = true;
  LogLine("Reboot initiated.");
  return 0;
}

}  // namespace

bool RestartWasRequested() { return g_restart_requested; }
void ResetRestartRequest() { g_restart_requested = false; }
uintptr_t WaitDialogWindow() { return g_dialog_window; }

// The handle is kept so that RunSetupApplication can wait for the thread; callers usually throw
// their exit code right after this call.
void StartRebootThread() {
  w32::DWORD id = 0;
  g_reboot_thread = w32::CreateThread(nullptr, 0, &RebootThread, nullptr, 0, &id);
}

// Silent means that some word starts with /q and none with /qf, /qr or /qb. "/qn" is silent, "/qn
// /qb" is not. Note that /qn+ is silent here, while PromptForReboot counts it as a level that
// shows something.
bool IsSilentCommandLine(const std::string& command_line) {
  std::string rest = Lower(command_line), word;
  bool silent = false;
  // NextToken succeeds on empty text, so without this test the loop would not end.
  while (!TrimBlanks(rest).empty()) {
    // A word that cannot be read, such as one with an open quote, ends the scan with the answer
    // found so far.
    if (!NextToken(&rest, &word, " ", false)) break;
    if (word.rfind("/q", 0) != 0) continue;
    if (word.rfind("/qf", 0) == 0 || word.rfind("/qr", 0) == 0 || word.rfind("/qb", 0) == 0) return false;
    silent = true;
  }
  return silent;
}

// ---- the wait dialog

struct WaitDialogState {
  u::Hwnd hwnd = 0;
  // Signalled when Windows asks to end the session; the worker's waits for child processes watch
  // it through the installer.
  w32::HANDLE shutdown_event = nullptr;
  // Signalled by EndSetupRun once the worker's cleanup is done; WM_ENDSESSION waits for it.
  w32::HANDLE finish_event = nullptr;
  w32::HANDLE worker_thread = nullptr;
  // The worker thread uses this installer and the parameters below through pointers, so the whole
  // state must outlive the thread. RunSetupApplication waits for the thread before the state goes
  // out of scope.
  std::unique_ptr<Installer> installer;
  WorkerParameters parameters;
  uint32_t autoplay_message = 0;
  // The worker hides the dialog and shows it again later, which brings further WM_SHOWWINDOW
  // messages; this flag keeps them from starting a second worker.
  bool started = false;
};

namespace {

w32::DWORD WorkerThread(void* parameter) {
  return RunSetupWorker(static_cast<WorkerParameters*>(parameter));
}

// Runs on the dialog's thread and never does installation work itself. The state is attached as a
// window property at WM_INITDIALOG; messages that arrive earlier find a null state, hence the
// tests below.
intptr_t WaitDialogProc(u::Hwnd hwnd, uint32_t message, u::WParam wparam, u::LParam lparam) {
  auto* state = reinterpret_cast<WaitDialogState*>(u::GetProp(hwnd, "setup.wait"));
  switch (message) {
    case u::WM_INITDIALOG: {
      state = reinterpret_cast<WaitDialogState*>(lparam);
      u::SetProp(hwnd, "setup.wait", static_cast<intptr_t>(lparam));
      state->hwnd = hwnd;
      g_dialog_window = hwnd;
      // Greys out the close command of the system menu; WM_CLOSE is swallowed below for requests
      // that come another way.
      u::EnableMenuItem(u::GetSystemMenu(hwnd, false), u::SC_CLOSE, u::MF_BYCOMMAND | u::MF_GRAYED);
      std::string caption, text;
      GetCatalogText(kMsgSetup, &caption);
      GetCatalogText(kMsgPleaseWait, &text);
      u::SetWindowTextA(hwnd, caption);
      u::SetDlgItemTextA(hwnd, 1000, text);
      state->autoplay_message = u::RegisterWindowMessageA("QueryCancelAutoPlay");
      return 1;
    }
    case u::WM_SHOWWINDOW:
      // The worker starts when the window first becomes visible (wparam is nonzero), not at
      // initialization, so its messages find a complete dialog.
      if (state && !state->started && wparam) {
        state->started = true;
        state->installer = std::make_unique<Installer>(reinterpret_cast<w32::HANDLE>(hwnd), state->shutdown_event);
        state->parameters.dialog = state;
        state->parameters.installer = state->installer.get();
        w32::DWORD id = 0;
        state->worker_thread = w32::CreateThread(nullptr, 0, &WorkerThread, &state->parameters, 0, &id);
      }
      return 0;
    case WM_ENDSETUPDIALOG:
      LogLine("UI Received WM_ENDSETUPDIALOG message");
      w32::Sleep(200);
      // lparam is the worker's exit code. It becomes the result of the modal call and so the exit
      // code of the application.
      u::EndDialog(hwnd, static_cast<intptr_t>(lparam));
      return 1;
    case u::WM_QUERYENDSESSION:
      LogLine("UI Received WM_QUERYENDSESSION message");
      w32::Sleep(2000);
      // Wakes a worker that is waiting for a child process; WaitForProcess then reports a restart
      // although the child still runs, and the worker leaves its hook in place for the next start.
      if (state) w32::SetEvent(state->shutdown_event);
      return 1;
    case u::WM_ENDSESSION: {
      LogLine("UI Received WM_ENDSESSION message");
      // Windows may end the process once this message is answered, so the answer is held back
      // until the worker has finished its cleanup.
      if (state) w32::WaitForSingleObject(state->finish_event, w32::INFINITE);
      LogLine("UI Finish event was signalled");
      u::Msg waiting;
      // The end message may already be queued, and the session may leave no time for the normal
      // loop to fetch it. Other messages taken out here are dropped. If the end message is not
      // there yet, the normal case above handles it later.
      while (u::PeekMessage(&waiting, hwnd, true)) {
        if (waiting.message != WM_ENDSETUPDIALOG) continue;
        LogLine("UI Dequeued WM_ENDSETUPDIALOG message");
        w32::Sleep(200);
        u::EndDialog(hwnd, static_cast<intptr_t>(waiting.lparam));
        break;
      }
      return 1;
    }
    case u::WM_CLOSE:
      return 1;  // the run cannot be cancelled from its window
    default:
      // On Windows NT, AutoPlay asks the foreground window first: the answer 1 cancels it.
      if (state && message == state->autoplay_message && message != 0 && IsWindowsNT()) return 1;
      return 0;
  }
}

u::DialogTemplate WaitDialogTemplate() {
  u::DialogTemplate t;
  t.style = u::WS_POPUP | u::WS_CAPTION | u::WS_SYSMENU | u::DS_MODALFRAME | u::WS_VISIBLE | u::WS_MINIMIZEBOX;
  t.x = 60;
  t.y = 60;
  t.cx = 200;
  t.cy = 62;
  // The program's icon (resource 0x80) is the system's application icon here.
  t.items.push_back({"Static", "#" + std::to_string(u::IDI_APPLICATION), 1002, u::WS_VISIBLE | u::SS_ICON, 0, 8, 8, 20, 20});
  t.items.push_back({"Static", "", 1000, u::WS_VISIBLE | u::SS_LEFT, 0, 36, 10, 156, 24});
  // Created without WS_VISIBLE, so the bar stays hidden until something shows it.
  t.items.push_back({u::kProgressClass, "", 1001, 0, 0, 36, 38, 156, 10});
  return t;
}

// ---- the worker

constexpr const char* kMarkerFormats[5] = {"%s.Intermediate.1", "%s.Intermediate.2", "%s.Intermediate.3",
                                           "%s.Intermediate.4", "%s.Final"};
// The values index kMarkerFormats and markers_, so the orders must agree. A marker found at the
// next start says where to go on: kIntermediate1 at stage 2, kIntermediate2 and kIntermediate3 at
// stage 3, kIntermediate4 at stage 4 and kFinal at stage 5.
enum Marker { kIntermediate1, kIntermediate2, kIntermediate3, kIntermediate4, kFinal };

// One object serves one run. Body does the work and leaves by exception, Run turns that into an
// exit code, and EndSetupRun cleans up. Before a step that may restart the machine, Hook registers
// a command that resumes the setup; Unhook withdraws it when the step returns without a restart.
class Worker {
 public:
  explicit Worker(WorkerParameters* p) : p_(p) {}
  uint32_t Run();

 private:
  void Body();
  void Redirect();
  void AdjustRestartCommand();
  bool Hook(Marker m);
  void Unhook(Marker m, bool made, const char* line);
  void HandleRuntimeReboot();
  bool WaitForNestedInstaller();
  void PromptForReboot();
  void EndSetupRun(uint32_t code);
  // Does nothing in a silent run, which has no dialog.
  void ShowDialog(bool show) {
    if (p_ && p_->dialog && p_->dialog->hwnd) u::ShowWindow(p_->dialog->hwnd, show ? u::SW_SHOW : u::SW_HIDE);
  }
  // Null until Body has taken the installer from the parameters; the cleanup may run in that state
  // after bad parameters.
  w32::HANDLE Owner() const { return inst_ ? inst_->owner() : nullptr; }

  WorkerParameters* p_;
  Installer* inst_ = nullptr;
  // The installer gets the address of this object, so it must stay in place during the run.
  SetupOptions options_;
  std::string program_path_, setup_folder_, command_text_;
  // Non-null only while this run owns the mutex; EndSetupRun relies on that when it releases it.
  w32::HANDLE mutex_ = nullptr;
  std::string markers_[5];
  // The marker whose hook is still registered, or -1 if none is. It decides whether EndSetupRun
  // removes hooks and the temporary copy.
  int outstanding_ = -1;
  // nested_: a nested installer follows. suppress_: the main installation must not restart by
  // itself. restart_pending_: such a restart was held back and is still due.
  bool nested_ = false, suppress_ = false, restart_pending_ = false;
  std::string restart_program_, restart_arguments_;
};

bool Worker::Hook(Marker m) {
  const bool made = HookReboot(Owner(), markers_[m], restart_program_, restart_arguments_);
  if (made) outstanding_ = m;
  return made;
}

// Takes the result of the matching Hook, so a hook that was not made is neither logged nor
// removed.
void Worker::Unhook(Marker m, bool made, const char* line) {
  if (!made) return;
  LogLine(line);
  UnhookReboot(Owner(), markers_[m]);
  outstanding_ = -1;
}

// Builds what Hook registers. It is called before the stages, for resumed runs that skip stage 1,
// and again after MakeTempCopy, because from then on the restart has to start the copy.
void Worker::AdjustRestartCommand() {
  // The file name is appended directly, so the folder must end in a separator, as setup_folder_
  // does when it is not empty.
  const std::string folder = options_.GetTempCopyFolder().empty() ? setup_folder_ : options_.GetTempCopyFolder();
  restart_program_ = folder + FileNameOf(program_path_);
  // The shortcut carries the switches but no NAME=VALUE properties: they may hold passwords or
  // product keys, and a shortcut is a file anyone may read. The resumed run gets them back from
  // the temporary copy's source.ini.
  std::string args;
  // setup.ini is the default data file and needs no mention.
  if (Lower(options_.GetDataFileName()) != "setup.ini") args += options_.GetDataFileName();
  options_.AppendInstallMode(&args);
  options_.AppendUiLevel(&args);
  options_.AppendLogSwitch(&args);
  options_.AppendMifSwitch(&args);
  options_.AppendPassThrough(&args);
  if (args.find("/~") == std::string::npos) options_.AppendTempCopySwitch(&args);
  // Replaces the minus in "/~-" by a blank, so "/~-" ends up as "/~" once the text is trimmed.
  if (size_t at = args.find("/~"); at != std::string::npos && args.compare(at, 3, "/~-") == 0) args[at + 2] = ' ';
  restart_arguments_ = TrimBlanks(args);
}

// Used when a source.ini lies beside the program, that is, when it runs from its temporary copy.
// It starts the original setup in place of this one and does not return: each path ends the run.
void Worker::Redirect() {
  options_.SetTempCopyFolder(setup_folder_.c_str());
  options_.SetTempCopyState(TempCopyState::kRunningFromCopy);
  CIniFile source;
  std::string program, command, ini;
  try {
    // A file that cannot be loaded is not an error of its own: the lookups below then fail and
    // give the same exit code as incomplete data.
    source.Load(setup_folder_ + "source.ini");
  } catch (const CQzIniFileException&) {
  }
  IniSection* all = nullptr;
  if (!source.GetSection("All", &all) || !all->GetValue("InstallSourceProg", &program) ||
      !all->GetValue("InstallSourceCmd", &command) || !all->GetValue("InstallSourceIni", &ini) ||
      TrimBlanks(program).empty() || TrimBlanks(command).empty() || TrimBlanks(ini).empty()) {
    LogLine("Source.ini does not contain the required data");
    End(kExitSourceIniIncomplete);
  }
  program = TrimBlanks(program);
  command = TrimBlanks(command);
  if (!Exists(program)) {
    std::string text, caption;
    GetCatalogText(kMsgFilesMissing, &text);
    GetCatalogText(kMsgWarning, &caption);
    SetupMessageBox(Owner(), text, caption, 0x50030);
    End(kExitSetupMissingOnSource);
  }
  // Only the setup program that source.ini names, under this program's own file name, is
  // started: the file is outside input and must not start anything else.
  std::string rest = command, word;
  // The first word of the command must equal the named program, and its file name must equal our
  // own, both without regard to case. With C:\A\setup.exe as program, the command "C:\A\other.exe
  // /qb" is refused.
  if (!NextToken(&rest, &word, " ", true) || Lower(word) != Lower(program) ||
      Lower(FileNameOf(word)) != Lower(FileNameOf(program_path_))) {
    LogLine("Source.ini does not contain the required data");
    End(kExitSourceIniIncomplete);
  }
  w32::PROCESS_INFORMATION info{};
  if (!ShimCreateProcess(command, nullptr, &info)) {
    // Read before RemoveTempCopy, whose own system calls could overwrite the error.
    const uint32_t error = w32::GetLastError();
    inst_->RemoveTempCopy();
    End(error);
  }
  w32::CloseHandle(info.hProcess);
  if (info.hThread) w32::CloseHandle(info.hThread);
  // The new setup is not waited for. EndSetupRun calls RemoveTempCopy again on this path, so a
  // second call must do no harm.
  inst_->RemoveTempCopy();
  End(0);
}

// Waits for the runtime's installer, which InstallMsiRuntime left in the installer object. Without
// a code slot, a failing child ends the run inside WaitForProcess with the child's own code.
// Returning means that no restart is needed or that the user's REBOOT property forbids one.
void Worker::HandleRuntimeReboot() {
  w32::HANDLE process = inst_->TakeProcess();
  const int restart = WaitForProcess(process, inst_->shutdown_event(), false, nullptr);
  if (process) w32::CloseHandle(process);
  if (!restart) return;
  LogLine("Reboot signalled after installing the Windows Installer");
  const UiLevel l = options_.GetUiLevel();
  // At these levels the runtime was installed without its own restart, so this run has to request
  // one, unless the command line already decides the matter with a REBOOT property.
  if (l == UiLevel::kBasic || l == UiLevel::kBasicMinus || l == UiLevel::kQuiet) {
    LogLine("The Windows Installer was installed silently, so reboots were suppressed");
    std::string properties;
    options_.AppendProperties(&properties);
    if (properties.find("REBOOT=") == std::string::npos) {
      LogLine("Initiating a reboot, so the Windows Installer will be functional");
      StartRebootThread();
      // The intermediate code makes EndSetupRun keep the hook, so the next start resumes with the
      // main installation.
      End(kExitIntermediateRestart);
    }
    return;
  }
  LogLine("Exiting due to reboot after installing the Windows Installer");
  End(kExitIntermediateRestart);
}

// True means that the nested setup wanted a restart that had been suppressed, so the caller must
// deal with it. False means that no restart was signalled, whatever the exit code. Other restarts
// end the run here.
bool Worker::WaitForNestedInstaller() {
  w32::HANDLE process = inst_->TakeProcess();
  uint32_t code = 0;
  const int restart = WaitForProcess(process, inst_->shutdown_event(), false, &code);
  if (process) w32::CloseHandle(process);
  if (!restart) return false;
  if ((code == 1641 || code == 3010) && inst_->NestedRebootSuppressed()) {
    LogLine("The nested install's reboot was suppressed");
    return true;
  }
  // The nested setup is itself halfway through and resumes on its own after the restart.
  if (code == kExitIntermediateRestart) {
    LogLine("Exiting due to intermediate reboot after launching the nested installer");
    options_.SetTempCopyState(TempCopyState::kNoCopy);
    End(kExitRestartStarted);
  }
  LogLine("Exiting due to reboot after launching the nested installer");
  End(kExitRestartStarted);
}

// Returns only when the command line suppresses restarts; otherwise it ends the run, with a
// restart or with the user's refusal. Since only the start of the value is compared,
// REBOOT=ReallySuppress matches through "REBOOT=R".
void Worker::PromptForReboot() {
  const std::string text = command_text_;
  for (const char* v : {"REBOOT=S", "REBOOT=s", "REBOOT=R", "REBOOT=r"})
    if (text.find(v) != std::string::npos) return;
  LogLine("Initiating reboot so the product will be functional");
  // A quiet level (/q, /qn, /qb, /qb-) and none of the levels that show the full, reduced or
  // basic-with-prompt interface: no prompt. Switches are whole words.
  bool quiet = false, shows = false;
  // "/qb-" sets only quiet and restarts without asking, "/qb+" sets both and asks. A line without
  // any /q switch asks too.
  std::string rest = Lower(text), word;
  while (!TrimBlanks(rest).empty() && NextToken(&rest, &word, " ", false)) {
    if (word.rfind("/q", 0) != 0) continue;
    quiet = true;
    if (word.rfind("/qf", 0) == 0 || word.rfind("/qr", 0) == 0 || word.rfind("/qb+", 0) == 0 || word.rfind("/qn+", 0) == 0)
      shows = true;
  }
  if (quiet && !shows) {
    LogLine("Skipping reboot prompt for silent install");
    StartRebootThread();
    End(kExitRestartStarted);
  }
  LogLine("Prompting for reboot");
  std::string message, caption, name;
  GetCatalogText(kMsgRestart, &message);
  GetCatalogText(kMsgWarning, &caption);
  inst_->GetPackageShortName(&name);
  ReplaceTokens({"_PRODUCT_NAME_," + name}, &message);
  if (SystemMessageBox(nullptr, message, caption, 0x41034) != kIdYes) End(kExitUserDeclined);
  StartRebootThread();
  End(kExitRestartStarted);
}

// Runs the stages in order: 1 preparation, 2 Windows Installer runtime, 3 main installation, 4
// post-install commands, 5 nested installer. A run resumed after a restart enters at a later
// stage, so whatever a stage needs from an earlier one has to be set up again on entry. The
// function ends by exception, even on success.
void Worker::Body() {
  LogLine("Worker thread starting...");
  LogFormat("User default ANSI code page: %ld", static_cast<long>(GetUserAnsiCodePage()));
  LogFormat("User default OEM code page: %ld", static_cast<long>(GetUserOemCodePage()));
  // Comes before the first possible End, because EndSetupRun calls CoUninitialize on each of those
  // paths.
  platform::com::CoInitialize();
  if (!p_) {
    LogLine("Worker thread parameter is NULL");
    End(kExitBadParameters);
  }
  if (!p_->installer) {
    LogLine("Invalid installer pointer in worker thread parameters");
    End(kExitBadParameters);
  }
  inst_ = p_->installer;
  char module[w32::MAX_PATH] = {};
  ShimGetModuleFileName(nullptr, module, sizeof module);
  program_path_ = module;
  LogFormat("Module filename = %s", module);
  const std::string line = ShimGetCommandLine();
  LogFormat("Setup command line = %s", MaskPropertyValues(line).c_str());
  std::string rest = line, name;
  // The program name may be quoted and hold blanks, hence the stripping; what remains in `rest`
  // are the arguments.
  if (!NextToken(&rest, &name, " ", true) || name.empty()) {
    LogLine("Failed extracting the program name from the command line");
    End(kExitNoProgramName);
  }
  std::string language;
  // Takes the three-letter code after the seven characters of "{lang}=" and cuts both out, so the
  // option parser does not meet them. "/qb {lang}=ENU" leaves "/qb ".
  if (size_t at = rest.find("{lang}="); at != std::string::npos) {
    language = rest.substr(at + 7, 3);
    rest.erase(at, 7 + language.size());
  }
  command_text_ = TrimBlanks(rest);
  const size_t slash = program_path_.find_last_of("\\/");
  setup_folder_ = slash == std::string::npos ? std::string() : program_path_.substr(0, slash + 1);
  if (!language.empty()) {
    SetLanguageFromCode(language);
    LogFormat("Language was set from command line: %s\nLanguage ID = %04X", language.c_str(), GetUserLanguage());
  }
  options_.ParseSetupCommandLine(setup_folder_.c_str(), command_text_.c_str());
  // Must precede Redirect, which already uses the installer to remove the temporary copy.
  inst_->SetInstallerOptions(&options_);
  if (Exists(setup_folder_ + "source.ini")) Redirect();

  SetupConfig& config = options_.GetConfig();
  // A placeholder in the package name means one package per language, so the language has to be
  // settled before the package path is built.
  if (config.PackageName().find("{lang}") != std::string::npos) {
    SelectLanguageFromList(inst_->package_folder() + config.PackageName(), PrepareLanguageItems(config.Languages()));
    if (p_->dialog && p_->dialog->hwnd) {
      std::string caption;
      GetCatalogText(kMsgSetup, &caption);
      u::SetWindowTextA(p_->dialog->hwnd, caption + " - " + options_.GetDataFileName());
    }
  }

  // The instance mutex and the markers name the setup data file by its full path, so that two
  // products' setups never take each other for the same install.
  const std::string data_path = setup_folder_ + options_.GetDataFileName();
  std::string mutex_name = data_path;
  for (char& c : mutex_name)
    if (c == '\\' || c == '/') c = '_';
  w32::OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  w32::GetVersionExA(&v);
  // Since Windows 2000 the Global prefix makes the mutex visible to all sessions, so a second
  // user's setup is noticed too; older systems do not know the prefix.
  mutex_name = (v.dwPlatformId == 2 && v.dwMajorVersion >= 5 ? "Global\\SETUP " : "SETUP ") + mutex_name;
  mutex_ = w32::CreateMutexA(nullptr, w32::TRUE, mutex_name.c_str());
  // The error must be read right after CreateMutexA, which also returns a handle when the mutex
  // exists. That handle is closed and cleared here because EndSetupRun would otherwise release a
  // mutex this thread does not own.
  if (mutex_ && w32::GetLastError() == w32::ERROR_ALREADY_EXISTS) {
    w32::CloseHandle(mutex_);
    mutex_ = nullptr;
    LogLine("Another instance of the same install is currently running");
    End(kExitAlreadyRunning);
  }
  for (int i = 0; i < 5; ++i) {
    char marker[1024];
    std::snprintf(marker, sizeof marker, kMarkerFormats[i], data_path.c_str());
    markers_[i] = marker;
  }
  AdjustRestartCommand();

  int stage = 1;
  bool open_first = false;
  // UnhookReboot returns true if the marker was registered, and removes it. The latest step is
  // asked first, so if several markers remain the run resumes at the furthest one.
  if (UnhookReboot(Owner(), markers_[kFinal])) {
    LogLine("Starting the SETUP process at launching the nested installation");
    stage = 5;
    // FindNestedInstall belongs to stage 3, which is skipped here; this marker itself says that a
    // nested installer follows.
    nested_ = true;
    ShowDialog(false);
  } else if (UnhookReboot(Owner(), markers_[kIntermediate4])) {
    LogLine("Starting the SETUP process at running post install commands");
    stage = 4;
  } else if (UnhookReboot(Owner(), markers_[kIntermediate3])) {
    LogLine("Starting the SETUP process at shutting down applications");
    stage = 3;
    // Stage 2 normally opens the package; a run that enters at stage 3 has to do it there.
    open_first = true;
  } else if (UnhookReboot(Owner(), markers_[kIntermediate2])) {
    LogLine("Starting the SETUP process at main installation, after installing the Windows Installer");
    stage = 3;
    open_first = true;
  } else if (UnhookReboot(Owner(), markers_[kIntermediate1])) {
    LogLine("Starting the SETUP process at checking Windows Installer version");
    stage = 2;
  } else {
    LogLine("Starting the SETUP process from the beginning");
  }

  if (stage == 1) {
    if (inst_->IsMsiPromptForCdActive()) {
      LogLine("Found __MsiPromptForCD mutex");
      End(0);
    }
    if (!inst_->CheckPlatform()) {
      LogLine("Platform is unsupported");
      End(kExitPlatform);
    }
    inst_->CheckIncompatibleAppExit();
    // The copy is made before the first hook, so that the resumed run starts from the copy and
    // does not depend on the original medium.
    inst_->MakeTempCopy();
    AdjustRestartCommand();
    // If removing the old applications restarts the machine, the next start goes straight to stage
    // 2 and does not repeat the removal.
    const bool made = Hook(kIntermediate1);
    inst_->UninstallIncompatibleApps();
    Unhook(kIntermediate1, made, "Unhooking reboot after uninstalling incompatible applications");
    stage = 2;
  }
  if (stage == 2) {
    inst_->msi().OpenPackage(inst_->BuildPackagePath().c_str());
    if (!inst_->CheckMsiVersion(false)) {
      // Installing the runtime needs an administrator: a user without the right ends here.
      if (!inst_->CheckPrivileges()) {
        LogLine("The user does not have sufficient privileges to install the Windows Installer");
        End(kExitFailed);
      }
      const bool made = Hook(kIntermediate2);
      inst_->InstallMsiRuntime();
      // Either returns with the child finished or ends the run with the hook still registered.
      HandleRuntimeReboot();
      Unhook(kIntermediate2, made, "Unhooking reboot after running the Windows installer");
      // The version is checked again, because an installer that returned without an error may
      // still have installed nothing.
      if (!inst_->CheckMsiVersion(true)) {
        LogLine("The Windows Installer installation did not complete successfully");
        End(kExitUserDeclined);
      }
    }
    stage = 3;
  }
  if (stage == 3) {
    if (open_first) inst_->msi().OpenPackage(inst_->BuildPackagePath().c_str());
    inst_->ShutdownApplications();
    bool one_restart = false;
    nested_ = inst_->FindNestedInstall(&one_restart);
    // Further steps after the main installation would be cut off by its restart, so it is held
    // back and made up for at the end.
    suppress_ = one_restart || inst_->HasPostInstallCommands() > 0;
    const InstallMode mode = options_.GetInstallMode();
    // A reinstall or repair works on what is installed, so previous versions stay.
    if (options_.GetReinstallMode().empty() && mode != InstallMode::kRepair) {
      const bool made = Hook(kIntermediate3);
      inst_->UninstallPreviousVersions(suppress_);
      Unhook(kIntermediate3, made, "Unhooking reboot after uninstalling previous versions");
    }
    if (mode == InstallMode::kNone) {
      LogLine("Install mode is the default");
      if (inst_->CheckProductRegKey()) {
        LogLine("Found the product registry key");
        // An identical package is not installed twice in the default mode; an explicit install or
        // repair mode skips this whole check.
        if (inst_->IsSamePackageInstalled()) {
          LogLine("The current version of the product is already installed");
          if (inst_->AnyFeatureRunFromSource()) {
            LogLine("Exiting due to some features being run from source");
            End(0);
          }
          LogLine("Preventing installation of same product");
          if (options_.GetUiLevel() == UiLevel::kNone || options_.GetUiLevel() == UiLevel::kFull)
            inst_->ShowAlreadyInstalled();
          End(kExitUserDeclined);
        }
      }
    }
    LogLine("Hooking reboot before running any pre-install commands");
    // A restart from here repeats stage 3 from its start, so its earlier steps must tolerate
    // running again.
    bool made = Hook(kIntermediate3);
    inst_->RunPreInstallCommands();
    Unhook(kIntermediate3, made, "Unhooking reboot after running pre-install commands");
    Marker main_hook = kIntermediate4;
    // Stays false if no later step needs a resume; Unhook then does nothing.
    made = false;
    if (mode == InstallMode::kNone || mode == InstallMode::kInstall) {
      LogLine("Install mode is default or configure");
      if (!nested_ || one_restart) {
        if (inst_->HasPostInstallCommands()) {
          LogLine("Hooking reboot before running the main installation");
          made = Hook(kIntermediate4);
        }
      } else {
        LogLine("Hooking final reboot before running the main installation");
        // With a nested installer that does not share a single restart, the next start has to go
        // on at stage 5.
        main_hook = kFinal;
        made = Hook(kFinal);
      }
    }
    // With neither a nested installer nor post-install commands to come, nothing is left to
    // protect, and the installation may restart by itself.
    if (!nested_ && !inst_->HasPostInstallCommands()) suppress_ = false;
    inst_->RunMainInstall(suppress_);
    ShowDialog(false);
    w32::HANDLE process = inst_->TakeProcess();
    uint32_t code = 0;
    const int restart = WaitForProcess(process, inst_->shutdown_event(), false, &code);
    if (process) w32::CloseHandle(process);
    if (restart) {
      LogLine("Reboot signaled after running the main installation");
      // The restart is under way. Both exit codes make EndSetupRun leave a registered hook alone,
      // so the next start can resume.
      if (!suppress_) {
        if (nested_) {
          LogLine("Exiting due to intermediate reboot after running the main installation");
          End(kExitIntermediateRestart);
        }
        LogLine("Exiting due to final reboot after running the main installation");
        End(kExitRestartStarted);
      }
      LogLine("Reboots were suppressed, so a reboot will be required later");
      restart_pending_ = true;
      // The code only announced the restart that is now pending; left as it is, it would be taken
      // for a failure below.
      code = 0;
    }
    Unhook(main_hook, made,
           main_hook == kFinal ? "Unhooking final reboot after installing product" : "Unhooking reboot after installing product");
    if (code != 0) {
      LogLine("Exiting due to failure after running the main installation");
      End(code);
    }
    // An exit code of 0 does not prove an installation, so the product itself is looked up.
    if (!inst_->IsSamePackageInstalled()) End(kExitUserDeclined);
    stage = 4;
  }
  if (stage == 4) {
    if (p_->dialog && p_->dialog->hwnd) {
      std::string text;
      GetCatalogText(kMsgPleaseWaitLong, &text);
      u::SetDlgItemTextA(p_->dialog->hwnd, 1000, text);
      ShowDialog(true);
    }
    LogLine("Hooking reboot before running any post-install commands");
    // A restart during these commands resumes at stage 5, so the commands are not run a second
    // time.
    const bool made = Hook(kFinal);
    inst_->RunPostInstallCommands();
    Unhook(kFinal, made, "Unhooking reboot after running post-install commands");
    ShowDialog(false);
    if (nested_) stage = 5;
  }
  if (stage == 5) {
    LogLine("Launching the nested installer");
    if (inst_->LaunchNestedInstaller()) {
      LogLine("Nested installer was launched");
      if (WaitForNestedInstaller()) {
        // Comes back only if the command line suppresses restarts; the run then finishes as usual.
        PromptForReboot();
        inst_->StartPostInstallApps();
        LogLine("Exiting normally");
        End(0);
      }
    }
  }
  if (restart_pending_) PromptForReboot();
  inst_->StartPostInstallApps();
  LogLine("Exiting normally");
  End(0);
}

// Cleans up after every kind of ending, including early failures, so each member is tested before
// use. It runs on the worker's own thread, which the release of the mutex requires.
void Worker::EndSetupRun(uint32_t code) {
  // Hooks survive only a restart. After an error or a normal end they would start the setup again
  // at the next logon, so all markers are removed, not just the outstanding one.
  if (outstanding_ >= 0 && code != kExitRestartStarted && code != kExitIntermediateRestart) {
    LogLine("Unhooking reboot due to error or normal exit");
    for (const std::string& marker : markers_)
      if (!marker.empty()) UnhookReboot(Owner(), marker);
    outstanding_ = -1;
  }
  if (mutex_) {
    w32::ReleaseMutex(mutex_);
    w32::CloseHandle(mutex_);
    mutex_ = nullptr;
  }
  LogFormat("Worker thread exiting with status code: %08X", code);
  // While a hook is registered its command points into the temporary copy, so the copy has to
  // stay; after an intermediate restart it is kept as well.
  if (outstanding_ < 0 && code != kExitIntermediateRestart && inst_) inst_->RemoveTempCopy();
  if (p_ && p_->dialog) {
    LogLine("Setting Finish Event...");
    // Comes before the message: the dialog's thread may be blocked on this event in WM_ENDSESSION
    // and could not process anything until it is set.
    w32::SetEvent(p_->dialog->finish_event);
    LogLine("Sending WM_ENDSETUPDIALOG message...");
    // Posted, not sent, so the worker does not wait for the dialog, which in turn is followed by a
    // wait for the worker.
    u::PostMessage(p_->dialog->hwnd, WM_ENDSETUPDIALOG, 0, static_cast<u::LParam>(code));
  }
  platform::com::CoUninitialize();
}

// No exception may leave the thread function. An exit code passes through, an internal error gives
// its result code, and anything else becomes kExitUnexpected. A failure in the cleanup does not
// change the code already determined.
uint32_t Worker::Run() {
  uint32_t code = 0;
  try {
    Body();
  } catch (const ProcessExitCode& e) {
    code = e.code;
  } catch (const InternalError& e) {
    code = e.hresult;
  } catch (...) {
    code = kExitUnexpected;
  }
  try {
    EndSetupRun(code);
  } catch (...) {
  }
  return code;
}

}  // namespace

uint32_t RunSetupWorker(WorkerParameters* parameters) {
  Worker worker(parameters);
  return worker.Run();
}

uint32_t RunSetupApplication() {
  g_reboot_thread = nullptr;
  const std::string line = ShimGetCommandLine();
  uint32_t code = 0;
  // A silent run needs no window: the worker runs on the calling thread, without owner and without
  // a shutdown event.
  if (IsSilentCommandLine(line)) {
    Installer installer(nullptr, nullptr);
    WorkerParameters parameters{nullptr, &installer};
    code = RunSetupWorker(&parameters);
  } else {
    // On Windows 9x AutoPlay would start the disc's own setup while this one runs: the CD-ROM
    // bit of the user's NoDriveTypeAutoRun is set for the run and the value put back after.
    const char* kPolicy = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
    constexpr uint32_t kCdRomBit = 0x20;
    bool saved = false;
    uint32_t value = 0;
    if (IsWindows9x()) {
      w32::HKEY key;
      if (w32::RegOpenKeyExA(w32::HKEY_CURRENT_USER, kPolicy, 0, w32::KEY_ALL_ACCESS, &key) == 0) {
        w32::DWORD type = 0, size = 4;
        // Only an existing four-byte value is changed and later restored; a missing one is not
        // created. A value of 0x95, for example, becomes 0xB5 during the run.
        if (w32::RegQueryValueExA(key, "NoDriveTypeAutoRun", nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size) == 0 &&
            size == 4) {
          saved = true;
          const uint32_t changed = value | kCdRomBit;
          w32::RegSetValueExA(key, "NoDriveTypeAutoRun", 0, w32::REG_BINARY, reinterpret_cast<const uint8_t*>(&changed), 4);
        }
        w32::RegCloseKey(key);
      }
    }
    WaitDialogState state;
    // Both events are manual-reset: once set they stay set, so a wait that begins later still sees
    // them.
    state.shutdown_event = w32::CreateEventA(nullptr, w32::TRUE, w32::FALSE, nullptr);
    state.finish_event = w32::CreateEventA(nullptr, w32::TRUE, w32::FALSE, nullptr);
    const intptr_t result =
        u::DialogBoxIndirectParamA(0, WaitDialogTemplate(), 0, WaitDialogProc, reinterpret_cast<u::LParam>(&state));
    g_dialog_window = 0;
    if (state.worker_thread) {
      // The worker posts its end message before it has quite finished, so it may still be using
      // `state`. The events are closed only after this wait for the same reason.
      w32::WaitForSingleObject(state.worker_thread, w32::INFINITE);
      w32::CloseHandle(state.worker_thread);
    }
    // A negative result means that the dialog itself failed, so there is no worker's code to
    // return.
    code = result < 0 ? kExitFailed : static_cast<uint32_t>(result);
    w32::CloseHandle(state.shutdown_event);
    w32::CloseHandle(state.finish_event);
    if (saved) {
      w32::HKEY key;
      if (w32::RegOpenKeyExA(w32::HKEY_CURRENT_USER, kPolicy, 0, w32::KEY_ALL_ACCESS, &key) == 0) {
        w32::RegSetValueExA(key, "NoDriveTypeAutoRun", 0, w32::REG_BINARY, reinterpret_cast<const uint8_t*>(&value), 4);
        // Written to disk at once, since a requested restart may follow shortly.
        w32::RegFlushKey(key);
        w32::RegCloseKey(key);
      }
    }
  }
  if (g_reboot_thread) {
    // Gives the restart request up to ten seconds to be made before the process ends.
    w32::WaitForSingleObject(g_reboot_thread, 10000);
    w32::CloseHandle(g_reboot_thread);
    g_reboot_thread = nullptr;
  }
  return code;
}

}  // namespace setup
