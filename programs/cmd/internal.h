// What the parts of the command processor share: the process's state (keep-alive count, the
// modeless dialogs, the hidden window), the dialog base class, one-shot API watchers bound to
// an object, the drive argument and the plain message boxes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/control/records.h"
#include "platform/user/dialog.h"
#include "platform/user/user.h"

namespace cmd {

namespace u = platform::user;

inline constexpr const char* kHiddenClass = "VYN_COMMAND";
inline constexpr const char* kHiddenTitle = "Kestrane Software Diagnostics Display";
inline constexpr const char* kControllerClass = "OUM_SYSTEM_CONTROL";
inline constexpr uint32_t WM_CTRL_FORMATBUSY = u::WM_USER + 3;
inline constexpr size_t kMaxModeless = 30;
inline constexpr const char* kSimpleCaption = "Quillon";
inline constexpr const char* kCommandCaption = "VYN Command";

class FormatSession;

// The process's command-processor state (one program thread runs everything).
struct State {
  u::Hwnd hidden = 0;
  bool api_ready = false;
  int keep_alive = 0;
  bool quit_pending = false;
  bool resident = false;
  std::vector<u::Hwnd> modeless;
  FormatSession* sessions = nullptr;  // singly linked by FormatSession::next
  // What each armed watcher runs when it fires, by the user data given to the API.
  std::map<uint32_t, std::function<void()>> watch_targets;
  uint32_t next_watch_id = 1;
};
State& Current();

void KeepAliveAcquire();
void KeepAliveRelease();
void RegisterModeless(u::Hwnd dialog);
void UnregisterModeless(u::Hwnd dialog);

// A handler gets its own word in argv[0] and the first argument in argv[1].
using Handler = void (*)(int argc, char** argv);

// argc 2 and argv[1] a letter and ':': the upper-case letter; else 0.
char ParseDriveArgument(int argc, char** argv);
// The drive of a dialog command and its capabilities: tells the user "invalid arguments" or
// `not_ours` (the drive answers no capabilities) and answers 0 when there is none.
char CommandDriveWithCaps(int argc, char** argv, const char* not_ours, uint32_t* caps);
// A plain message box with OK and no owner.
void Message(const std::string& text, const char* caption);
void NotifyControllerFormatBusy(bool busy);

// Waits until an operation is done (State 3), `wait_ms` between polls while the thread's
// messages are handled (through `dialog` when given), at most `max_waits` waits. False when it
// was not done in time or its status could not be read.
bool WaitOpDone(uint32_t handle, u::Hwnd dialog, int wait_ms, int max_waits);
// Starts an operation with no format name and label, waits as above and frees the handle.
bool RunOpAndWait(char drive, uint16_t op_type, uint16_t flags, u::Hwnd dialog, int wait_ms,
                  int max_waits);
// Shown when a drive did not finish an operation the command waited for.
void ShowDriveTimeout(char drive);

// A one-shot API watcher whose callback runs a function of its owner; the owner cancels it
// (or destroys it) before it goes away.
class Watcher {
 public:
  Watcher() = default;
  ~Watcher() { Cancel(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool armed() const { return handle_ != 0; }
  // Status of a drive against reference values and masks.
  bool ArmDrive(char drive, uint64_t s1, uint32_t s2, uint32_t s3, uint32_t media_instance,
                uint64_t m1, uint32_t m2, uint32_t m3, std::function<void()> on_fire);
  bool ArmOp(uint32_t op_handle, const host::control::OpStatus& reference,
             std::function<void()> on_fire);
  void Cancel();

 private:
  static void Fired(uint32_t id);
  uint32_t handle_ = 0;
  uint32_t id_ = 0;
};

// The base of every modeless dialog of the command processor.
class CommandDialog {
 public:
  static constexpr uint32_t kTag = 0x474C4442;  // "BDLG"
  explicit CommandDialog(uint32_t template_id);
  virtual ~CommandDialog();
  CommandDialog(const CommandDialog&) = delete;
  CommandDialog& operator=(const CommandDialog&) = delete;

  // Destroys the window, forgets it and deletes the object; from inside one of the dialog's own
  // message handlers (which may run modal loops) that happens once the outermost one returns.
  virtual void Close();
  virtual intptr_t HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam);
  // Format steps only.
  virtual void OnDriveStatus(uint64_t, uint32_t, uint32_t, uint32_t) {}
  virtual void OnOpStatus(const host::control::OpStatus&, uint16_t) {}

  // While held, Close waits for the last Release (which may then delete the object: nothing of
  // it may be used after Release).
  void Hold() { ++depth_; }
  void Release();

  // Creates the window once; true when it exists.
  bool Create();
  u::Hwnd window() const { return window_; }
  uint32_t tag() const { return tag_; }
  uint32_t template_id() const { return template_id_; }

  void Show();
  void BringToFront();
  void CentreOnDesktop();
  void CentreAt(int x, int y);
  void GetCentre(int* x, int* y) const;
  // Disabling shows the wait cursor; enabling restores the cursor that was current.
  void EnableDialog(bool enable);
  void GreySystemMenu(std::initializer_list<uint32_t> commands);
  // After SC_MINIMIZE Restore is enabled and Minimize greyed; after SC_RESTORE the reverse.
  void KeepRestoreMinimize(u::WParam command);
  const std::string& full_name() const { return full_name_; }
  const std::string& product_name() const { return name_; }

 protected:
  static intptr_t BaseProc(u::Hwnd window, uint32_t message, u::WParam wparam, u::LParam lparam);

  void Destroy();

  uint32_t tag_;
  uint32_t template_id_;
  int depth_ = 0;  // message handlers of this dialog running now
  bool close_pending_ = false;
  u::Hwnd window_ = 0;
  u::HCursor saved_cursor_ = 0;
  bool wait_cursor_ = false;
  std::string full_name_;
  std::string name_;
  bool created_ = false;
};

// ---- the command handlers
void FormatCommand(int argc, char** argv);
void LengthyMountCommand(int argc, char** argv);
void RecoveryMountCommand(int argc, char** argv);
void BackgroundFormatCommand(int argc, char** argv);
void MakeCompatibleCommand(int argc, char** argv);
void PreferencesCommand(int argc, char** argv);
void PropertiesCommand(int argc, char** argv);
void AddNewDriveCommand(int argc, char** argv);
void StartContentionMonitorCommand(int argc, char** argv);
void KillContentionMonitorCommand(int argc, char** argv);
void StartTaskbarIconCommand(int argc, char** argv);
void KillTaskbarIconCommand(int argc, char** argv);
void KillAllCommand(int argc, char** argv);

}  // namespace cmd
