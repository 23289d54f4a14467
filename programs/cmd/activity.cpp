// The dialogs that follow one drive activity: a long or recovering mount, a background format,
// and making a write-once disc compatible (closing its session, or finalising it).
#include <cstdio>
#include <string>
#include <vector>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/win32/drive_files.h"
#include "programs/cmd/internal.h"
#include "programs/uilib/availability.h"
#include "programs/uilib/controls.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace cmd {

namespace hc = host::control;
namespace s1b = host::status1;
namespace s2b = host::status2;
namespace s3b = host::status3;
using namespace host::control::opf;
namespace w = platform::win32;

namespace {

// Runs the progress and confirmation dialogs behind four drive commands. Each command parses and
// probes its drive, looks for a dialog already open for it, and otherwise creates, places and
// shows a new one. Dialogs enter themselves in a per-thread list for their type when constructed
// and leave it when destroyed. The mount and format dialogs follow the drive through a watcher
// that calls Evaluate again, while a timer redraws the bar. The compatibility dialog waits for OK,
// then prepares and checks the drive and starts an asynchronous unmount that it follows until it
// ends.
void SetBar(u::Hwnd dialog, int control, uint32_t range, uint32_t position) {
  // This array lives only until the function returns, so the values must be sent, not posted: a
  // posted message would be handled too late.
  uint32_t values[2] = {range, position};
  u::SendDlgItemMessageA(dialog, control, uilib::CTL_SETVALUES, 0, reinterpret_cast<u::LParam>(values));
}

// A bar from the drive's progress record.
void SetBarFromDrive(u::Hwnd dialog, int control, char drive) {
  hc::DriveProgress p;
  // Without a progress record the bar keeps what it last showed.
  if (!api::VynGetDriveProgress(drive, &p)) return;
  uint32_t done = p.words[0], to_do = p.words[1], total = p.words[2], left = p.words[3];
  // A known total wins: total 200 with 50 left shows 150 of 200. Otherwise the range is built from
  // done and to-do, so 30 and 70 show 30 of 100. With neither, an empty bar of range 1 avoids a
  // zero range.
  if (total)
    SetBar(dialog, control, total, total - left);
  else if (to_do)
    SetBar(dialog, control, done + to_do, done);
  else
    SetBar(dialog, control, 1, 0);
}

// Each kind keeps its dialogs by drive.
template <typename D>
std::vector<D*>& ListOf() {
  // One list for each dialog type and thread. The pointers do not own the dialogs, and a dialog
  // must be destroyed on the thread that created it, or its entry stays behind in the other list.
  static thread_local std::vector<D*> list;
  return list;
}
template <typename D>
D* FindIn(char drive) {
  for (D* d : ListOf<D>())
    if (d->drive == drive) return d;
  return nullptr;
}

// Holds the last status read for one drive. The watchers are armed with these saved values, so
// ReadStatus has to come first.
class DriveDialog : public CommandDialog {
 public:
  DriveDialog(char d, uint32_t template_id) : CommandDialog(template_id), drive(d) {}
  bool ReadStatus() { return api::VynGetDriveStatus2(drive, &s1, &s2, &s3, &media_instance) != 0; }
  char drive;
  uint64_t s1 = 0;
  uint32_t s2 = 0, s3 = 0, media_instance = 0;
  Watcher watcher;
};

// ---- mount progress

class MountProgressDialog : public DriveDialog {
 public:
  // The recovery flag picks the dialog template and also decides whether Evaluate turns the dialog
  // into a finished notice.
  MountProgressDialog(char d, bool recovery) : DriveDialog(d, recovery ? 3014 : 3013), recovery(recovery) {
    ListOf<MountProgressDialog>().push_back(this);
  }
  ~MountProgressDialog() override { std::erase(ListOf<MountProgressDialog>(), this); }

  // Arms the watcher while the drive is mounting and is called back by it, so each change leads to
  // a fresh status read. When no watch is armed, a recovery dialog switches to its finished state:
  // full bar, new text, and OK in place of Cancel.
  void Evaluate() {
    if (ReadStatus() && (s3 & s3b::MOUNTING))
      watcher.ArmDrive(drive, s1, s2, s3, media_instance, s1b::ENABLED | s1b::MEDIAPRESENT | s1b::PHYSMOUNTED, 0,
                       s3b::AUTOMOUNTING, [this] { Evaluate(); });
    if (watcher.armed() || !recovery) return;
    if (u::IsIconic(window_)) u::ShowWindow(window_, u::SW_RESTORE);
    SetBar(window_, 2061, 1, 1);
    uilib::SetTextById(window_, 2062, 5036);
    int x, y, cx, cy;
    // OK takes over the position and size of Cancel, so the one remaining button sits where the
    // user last saw a button.
    if (uilib::GetChildRect(window_, u::IDCANCEL, &x, &y, &cx, &cy))
      u::MoveWindow(u::GetDlgItem(window_, u::IDOK), x, y, cx, cy, true);
    uilib::ShowControl(window_, u::IDCANCEL, false);
    // Hiding alone does not disable a control, so both are done to keep the keyboard from reaching
    // it.
    uilib::EnableControl(window_, u::IDCANCEL, false);
    uilib::ShowControl(window_, u::IDOK, true);
    uilib::EnableControl(window_, u::IDOK, true);
  }

  intptr_t HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) override {
    switch (message) {
      case u::WM_INITDIALOG:
        uilib::SetDriveCaption(window_, drive);
        // Refreshes the bar twice a second, independently of the watcher, which deals with status
        // changes. WM_DESTROY stops it.
        u::SetTimer(window_, 1, 500, nullptr);
        BringToFront();
        GreySystemMenu({u::SC_CLOSE, u::SC_MAXIMIZE, u::SC_SIZE, u::SC_RESTORE});
        // While the mount runs only Cancel is offered. Evaluate swaps the two buttons at the end
        // of a recovery.
        uilib::ShowControl(window_, u::IDOK, false);
        uilib::EnableControl(window_, u::IDOK, false);
        uilib::ShowControl(window_, u::IDCANCEL, true);
        uilib::EnableControl(window_, u::IDCANCEL, true);
        return 1;
      case u::WM_TIMER:
        SetBarFromDrive(window_, 2061, drive);
        return 1;
      case u::WM_HELP:
        if (recovery) uilib::ShowHelpTopic(window_, 901);
        return 1;
      case u::WM_DESTROY:
        u::KillTimer(window_, 1);
        return 0;
      case u::WM_COMMAND:
        switch (wparam & 0xFFFF) {
          case u::IDOK:
            Close();
            return 1;
          case u::IDCANCEL:
            // The mount is aborted only after the user confirms. Close comes last because the
            // dialog must not be used after it.
            if (uilib::ShowMessageDialog(window_, 3016, 5035, drive)) {
              api::VynAbortAutoMount(drive);
              Close();
            }
            return 1;
          case 2015:
            uilib::ShowHelpTopic(window_, 901);
            return 1;
        }
        return 0;
      default:
        return DriveDialog::HandleMessage(message, wparam, lparam);
    }
  }

  bool recovery;
};

// Shared opening of the drive commands. It returns false once it has told the user why, so callers
// simply return. On success *drive holds the parsed letter.
bool DriveCommandStart(int argc, char** argv, const char* unknown, char* drive) {
  *drive = ParseDriveArgument(argc, argv);
  if (!*drive) {
    Message("invalid arguments", kCommandCaption);
    return false;
  }
  // The null outputs make this a plain probe: only whether the drive answers matters here.
  if (!api::VynGetDriveStatus2(*drive, nullptr, nullptr, nullptr, nullptr)) {
    Message(unknown, kCommandCaption);
    return false;
  }
  return true;
}

void MountCommand(int argc, char** argv, bool recovery) {
  char drive = 0;
  if (!DriveCommandStart(argc, argv, "not a tape drive", &drive)) return;
  MountProgressDialog* d = FindIn<MountProgressDialog>(drive);
  int x = 0, y = 0;
  bool at_point = false;
  if (d) {
    // Only a recovery request that meets a plain dialog goes on to replace it. A second plain
    // request, or any request while a recovery dialog is open, changes nothing.
    if (d->recovery || !recovery) return;
    // A recovery replaces the plain dialog at its place.
    d->Show();
    // The centre has to be read while the old window still exists. The new dialog is then placed
    // on the same point.
    d->GetCentre(&x, &y);
    at_point = true;
    d->Close();
  }
  d = new MountProgressDialog(drive, recovery);
  if (!d->Create()) {
    d->Close();
    return;
  }
  if (at_point)
    d->CentreAt(x, y);
  else
    d->CentreOnDesktop();
  d->Show();
  // Comes after Create and Show because it may change the controls at once, when a recovery has
  // already ended by the time the dialog appears.
  d->Evaluate();
}

// ---- background format

class BackgroundFormatDialog : public DriveDialog {
 public:
  explicit BackgroundFormatDialog(char d) : DriveDialog(d, 3000) { ListOf<BackgroundFormatDialog>().push_back(this); }
  ~BackgroundFormatDialog() override { std::erase(ListOf<BackgroundFormatDialog>(), this); }

  // Closes the dialog (and deletes it) once the background format has ended.
  void Evaluate() {
    // A failed status read says nothing about the format, so the dialog stays open.
    if (!ReadStatus()) return;
    // Only the background-format bit is watched. Each callback reads the status again and re-arms
    // while the bit is still set.
    if (s2 & s2b::BACKGROUNDFORMATTING)
      watcher.ArmDrive(drive, s1, s2, s3, media_instance, 0, s2b::BACKGROUNDFORMATTING, 0, [this] { Evaluate(); });
    // Reached without a watch when the format is over or arming failed. Nothing may touch the
    // dialog's members after Close.
    if (!watcher.armed()) Close();
  }

  intptr_t HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) override {
    switch (message) {
      case u::WM_INITDIALOG:
        uilib::SetDriveCaption(window_, drive);
        BringToFront();
        u::SetTimer(window_, 1, 500, nullptr);
        GreySystemMenu({u::SC_CLOSE, u::SC_MAXIMIZE, u::SC_SIZE, u::SC_RESTORE});
        return 1;
      case u::WM_TIMER:
        SetBarFromDrive(window_, 2037, drive);
        return 1;
      case u::WM_HELP:
        uilib::ShowHelpTopic(window_, 1057);
        return 1;
      case u::WM_DESTROY:
        u::KillTimer(window_, 1);
        return 0;
      case u::WM_COMMAND:
        if ((wparam & 0xFFFF) == 2000) uilib::ShowHelpTopic(window_, 1057);
        // "Hide" (and Esc) put the dialog out of the way; it still follows the format.
        if ((wparam & 0xFFFF) == u::IDOK || (wparam & 0xFFFF) == u::IDCANCEL) u::ShowWindow(window_, u::SW_MINIMIZE);
        return 1;
      default:
        return DriveDialog::HandleMessage(message, wparam, lparam);
    }
  }
};

// ---- make compatible

// The pre-step of MAKECOMPATIBLE: the drive enabled, its medium mounted. Polls are bounded.
bool PrepareDrive(u::Hwnd dialog, char drive) {
  // Works in order: enable the drive if needed, stop early if there is nothing to mount, free
  // another attached drive, then mount this one. False means a step failed, and the caller gives
  // up.
  if (!uilib::DriveAvailable(drive, true)) return false;
  uint64_t s1 = 0;
  uint32_t s2 = 0;
  bool answers = api::VynGetDriveStatus2(drive, &s1, &s2, nullptr, nullptr);
  if (answers && !(s1 & s1b::ENABLED)) {
    // "ENABLE E:" takes 10 bytes with its terminator, well within 16. A non-zero answer from the
    // command counts as failure.
    char text[16];
    std::snprintf(text, sizeof text, "ENABLE %c:", drive);
    if (api::VynCommand(text)) return false;
  }
  // No mount is needed when the medium is already attached or blank, and none is tried when the
  // drive gave no status.
  if (!answers || (s2 & s2b::ATTACHED) || (s1 & s1b::BLANK)) return true;
  for (char l = 'D'; l <= 'Z'; ++l) {
    if (!uilib::DriveAvailable(l, true)) return false;
    uint32_t other2 = 0;
    // Passes over this drive, letters that give no status, and drives with nothing attached.
    if (l == drive || !api::VynGetDriveStatus2(l, nullptr, &other2, nullptr, nullptr) || !(other2 & s2b::ATTACHED))
      continue;
    if (!RunOpAndWait(l, hc::OP_UNMOUNT, 0, dialog, 200, 1500)) return false;
    // Only the first other attached drive is unmounted.
    break;
  }
  return RunOpAndWait(drive, hc::OP_MOUNT, 0, dialog, 200, 1500);
}

class MakeCompatibleDialog : public DriveDialog {
 public:
  explicit MakeCompatibleDialog(char d) : DriveDialog(d, 3012) { ListOf<MakeCompatibleDialog>().push_back(this); }
  ~MakeCompatibleDialog() override {
    // The watcher's callback captures this object, so it is cancelled before the handle is freed
    // and the members go away.
    op_watcher_.Cancel();
    if (op_) api::VynFreeOpHandle(op_);
    std::erase(ListOf<MakeCompatibleDialog>(), this);
  }

  intptr_t HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) override {
    switch (message) {
      case u::WM_INITDIALOG: {
        BringToFront();
        int x, y, cx, cy;
        // Hides control 8028 and closes the gap: with a height of 40, the controls below move up
        // by 40 and the window loses 40. The control itself must stay, because Ok later reads its
        // text for the finalise question.
        if (uilib::GetChildRect(window_, 8028, &x, &y, &cx, &cy)) {
          uilib::ShowControl(window_, 8028, false);
          for (int id : {u::IDCANCEL, u::IDOK, 8029, 2022}) uilib::MoveControlBy(window_, id, 0, -cy);
          uilib::ResizeBy(window_, 0, -cy);
        }
        SetBar(window_, 2022, 1, 0);
        Ready(true);
        GreySystemMenu({u::SC_CLOSE, u::SC_RESTORE});
        u::SetWindowTextA(window_, u::GetWindowText(window_) + " - " + full_name_);
        return 1;
      }
      case u::WM_HELP:
        uilib::ShowHelpTopic(window_, 1072);
        return 1;
      case u::WM_CLOSE:
        if (!op_) Close();
        return 1;
      case u::WM_COMMAND:
        switch (wparam & 0xFFFF) {
          case u::IDOK:
            // Both guards are needed. running_ covers the preparation and the questions, which
            // handle messages while they wait, and op_ covers the operation that follows. Without
            // them a second click could start the work again.
            if (!op_ && !running_) Ok();
            return 1;
          case u::IDCANCEL:
            if (!op_ && !running_) Close();
            return 1;
          case 8029:
            uilib::ShowHelpTopic(window_, 1072);
            return 1;
        }
        return 0;
      default:
        return DriveDialog::HandleMessage(message, wparam, lparam);
    }
  }

 private:
  void Ready(bool on) {
    uilib::EnableControl(window_, u::IDOK, on);
    uilib::EnableControl(window_, u::IDCANCEL, on);
    // Focus moves only on enabling, since a disabled button cannot take keyboard input.
    if (on) u::SetFocus(u::GetDlgItem(window_, u::IDOK));
  }
  int Ask(uint32_t text_id, uint32_t type) {
    // One byte more than the length passed on and zeroed first, so the name is still terminated,
    // or simply empty if the call fills nothing in.
    char name[65] = {};
    api::VynGetDriveName(drive, name, 64);
    std::string text = uilib::FormatInsert2(uilib::LoadText(text_id), name, std::string(1, drive));
    return u::MessageBoxA(window_, text, full_name_, type | u::MB_SETFOREGROUND | u::MB_ICONINFORMATION);
  }
  // The checks before a session close; `finalise` tells whether finalising is offered.
  bool Checks(bool* finalise) {
    constexpr int kBusyWaits = 300;  // at most about 5 minutes of a busy drive
    auto wait_while_busy = [&] {
      // Checks about once a second while messages are still handled. It also ends when the status
      // cannot be read or the 300 passes are used up, so callers read the status again afterwards.
      for (int i = 0; i < kBusyWaits && ReadStatus() && (s3 & (s3b::MOUNTING | s3b::FORMATTING | s3b::UNMOUNTING)); ++i)
        uilib::WaitPumping(window_, 1000);
    };
    wait_while_busy();
    if (!ReadStatus()) return false;
    // Asks again until a medium is present or the user cancels. A newly inserted disc may still be
    // mounting, hence the wait before the next check.
    while (!(s1 & s1b::MEDIAPRESENT)) {
      if (Ask(5042, u::MB_OKCANCEL) == u::IDCANCEL) return false;
      wait_while_busy();
      if (!ReadStatus()) return false;
    }
    uint32_t caps = 0;
    bool closable = (s1 & s1b::PHYSWRITABLE) && api::VynGetFormatCaps(drive, "UDF", &caps) &&
                    (caps & host::formatcaps::SESSIONCLOSEABLE);
    *finalise = closable && (caps & host::formatcaps::FINALSESSION);
    // Refuses a medium that cannot take a session close, one with the SOFTCOMP bit set, and one
    // with open files.
    if (!closable || (s2 & s2b::SOFTCOMP) || (s3 & s3b::FILESOPEN)) {
      Ask(5003, u::MB_OK);
      return false;
    }
    std::string pattern = std::string(1, drive) + ":\\*";
    w::WIN32_FIND_DATAA data;
    w::HANDLE find = w::FindFirstFileA(pattern.c_str(), &data);
    // A drive root has no "." or ".." entries, so a failed search is taken to mean an empty disc.
    // The user is then asked, with No as the default button.
    bool empty = find == w::INVALID_HANDLE_VALUE;
    if (!empty) w::FindClose(find);
    if (empty && Ask(5002, u::MB_YESNO | u::MB_DEFBUTTON2) != u::IDYES) return false;
    return true;
  }

  void Ok() {
    // Set before the first wait, because PrepareDrive can let another click through. Every early
    // return below has to clear it again.
    running_ = true;
    if (!PrepareDrive(window_, drive)) {
      running_ = false;
      return;
    }
    Ready(false);
    bool finalise = false;
    if (!Checks(&finalise)) {
      Ready(true);
      running_ = false;
      return;
    }
    // The checks and questions may have taken a while, so media_instance is read afresh before the
    // operation is started with it.
    ReadStatus();
    if (finalise) {
      std::string text = u::GetDlgItemText(window_, 8028) + " " + uilib::LoadText(5104);
      // Anything but Yes ends the whole attempt and re-enables the buttons. It does not fall back
      // to closing the session.
      if (u::MessageBoxA(window_, text, full_name_, u::MB_ICONINFORMATION | u::MB_YESNO) != u::IDYES) {
        Ready(true);
        running_ = false;
        return;
      }
    }
    // Both variants unmount and eject. The capability found by Checks decides between finalising
    // the disc and only closing its session.
    op_ = api::VynStartAsyncOp(drive, media_instance, hc::OP_UNMOUNT,
                               finalise ? OPF_EJECT | OPF_FINALIZE : OPF_EJECT | OPF_CLOSESESSION, nullptr, nullptr);
    // Sent before the handle is tested, so it is paired with the false notice sent by Failed or at
    // the end of OnOp.
    NotifyControllerFormatBusy(true);
    running_ = false;
    if (!op_) {
      Failed();
      return;
    }
    // The watcher is armed first, then the status read again: an operation that ended before
    // the watcher existed is still seen.
    hc::OpStatus status;
    status.state = 0;
    if (!op_watcher_.ArmOp(op_, status, [this] { OnOp(); })) {
      Failed();
      return;
    }
    // OK and Cancel are disabled by now, so the focus goes to a button that still works.
    u::SetFocus(u::GetDlgItem(window_, 8029));
  }

  // Common exit for a start, a watch or a status read that failed. It may be entered with or
  // without a handle, and leaves op_ at 0 so that the user can try again.
  void Failed() {
    u::MessageBoxA(window_, uilib::LoadText(5004), full_name_, u::MB_ICONINFORMATION);
    op_watcher_.Cancel();
    if (op_) api::VynFreeOpHandle(op_);
    op_ = 0;
    Ready(true);
    NotifyControllerFormatBusy(false);
  }

  // Runs on each watcher callback: it reads the operation's status, redraws the bar and arms the
  // watcher again until the state is 3, which is treated as the end.
  void OnOp() {
    hc::OpStatus status;
    if (!api::VynGetOpStatusEx(op_, &status)) {
      Failed();
      return;
    }
    SetBarFromDrive(window_, 2022, drive);
    if (status.state != 3) {
      if (!op_watcher_.ArmOp(op_, status, [this] { OnOp(); })) Failed();
      return;
    }
    SetBar(window_, 2022, 1, 1);
    api::VynFreeOpHandle(op_);
    // Cleared before the message box and the posted command below, because IDCANCEL is ignored
    // while op_ is non-zero.
    op_ = 0;
    u::MessageBoxA(window_, uilib::LoadText(status.result == 0 ? 5040 : 5004), full_name_, u::MB_ICONINFORMATION);
    Ready(true);
    NotifyControllerFormatBusy(false);
    // Posted rather than closed directly, so the dialog goes away only after this callback has
    // returned and not while its own watcher is still calling it.
    u::PostMessage(window_, u::WM_COMMAND, u::IDCANCEL, 0);
  }

  // Handle of the running operation, or 0 for none. The dialog owns it and must free it exactly
  // once, so each release also sets it to 0 unless the dialog itself is being destroyed.
  uint32_t op_ = 0;
  bool running_ = false;
  Watcher op_watcher_;
};

}  // namespace

void LengthyMountCommand(int argc, char** argv) { MountCommand(argc, argv, false); }
void RecoveryMountCommand(int argc, char** argv) { MountCommand(argc, argv, true); }

void BackgroundFormatCommand(int argc, char** argv) {
  char drive = 0;
  if (!DriveCommandStart(argc, argv, "not a supported drive", &drive)) return;
  if (BackgroundFormatDialog* d = FindIn<BackgroundFormatDialog>(drive)) {
    d->Show();
    return;
  }
  // The dialog outlives this function. It is reached later through its window messages and the
  // per-thread list.
  auto* d = new BackgroundFormatDialog(drive);
  if (!d->Create()) {
    d->Close();
    return;
  }
  d->CentreOnDesktop();
  d->Show();
  // Kept last because it closes the dialog at once if the format has already finished, after which
  // d must not be used.
  d->Evaluate();
}

// Unlike the other commands it does not call Evaluate: nothing happens to the drive until the user
// presses OK.
void MakeCompatibleCommand(int argc, char** argv) {
  char drive = 0;
  if (!DriveCommandStart(argc, argv, "not a supported drive", &drive)) return;
  if (MakeCompatibleDialog* d = FindIn<MakeCompatibleDialog>(drive)) {
    d->Show();
    return;
  }
  auto* d = new MakeCompatibleDialog(drive);
  if (!d->Create()) {
    d->Close();
    return;
  }
  d->CentreOnDesktop();
  d->Show();
}

}  // namespace cmd
