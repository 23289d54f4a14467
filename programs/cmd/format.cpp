// FORMAT: the format session's step machine, its step dialogs and the format options dialog.
#include "programs/cmd/format.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/process/process.h"
#include "programs/uilib/availability.h"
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

// The first bit allows choice 2053 in the options dialog, the second allows 2050, which becomes
// OPF_FULL. A format with neither bit is not offered.
constexpr uint32_t kFormattable = 0x1, kPhysFormattable = 0x2;

// Template ids of the steps.
constexpr uint32_t kNoFormatTemplate = 3004, kOptionsTemplate = 3006, kEnableTemplate = 3008,
                   kInsertTemplate = 3009, kMountTemplate = 3010;

bool FormatCaps(char drive, const char* name, uint32_t* caps) {
  *caps = 0;
  return api::VynGetFormatCaps(drive, name, caps) != 0;
}

// Waits until the drive reports itself enabled. Run closes the current step, so calling it from a
// status handler ends this dialog; Refresh holds the object during the call.
class EnableStepDialog : public StepDialog {
 public:
  using StepDialog::StepDialog;
  void OnDriveStatus(uint64_t s1, uint32_t, uint32_t, uint32_t) override {
    if (s1 & s1b::ENABLED) session_->Run();
  }
};

class InsertMediaStepDialog : public StepDialog {
 public:
  using StepDialog::StepDialog;
  void OnDriveStatus(uint64_t s1, uint32_t, uint32_t, uint32_t) override {
    if (s1 & s1b::MEDIAPRESENT) session_->Run();
  }
};

class MountStepDialog : public StepDialog {
 public:
  using StepDialog::StepDialog;
  void OnDriveStatus(uint64_t s1, uint32_t, uint32_t, uint32_t) override {
    // The step stays while a medium is present but not mounted. If the medium is taken out, Run
    // starts the checks again and arrives at the insert step.
    if ((s1 & s1b::MEDIAPRESENT) && !(s1 & s1b::PHYSMOUNTED)) return;
    if (s1 & s1b::PHYSMOUNTED) RunOpAndWait(session_->drive, hc::OP_MOUNT, 0, window_, 150, 400);
    session_->Run();
  }
};

// Proceeds when another medium is in the drive.
class MediumStepDialog : public StepDialog {
 public:
  // Keeps the instance number seen when the step was chosen; any status with a different number
  // ends the step and has the drive examined anew.
  MediumStepDialog(FormatSession* session, uint32_t template_id, uint32_t media_instance)
      : StepDialog(session, template_id), media_instance_(media_instance) {}
  void OnDriveStatus(uint64_t, uint32_t, uint32_t, uint32_t media_instance) override {
    if (media_instance != media_instance_) session_->Run();
  }

 protected:
  uint32_t media_instance_;
};

// Collects the format, label and kind of formatting, then hands them to the session. As a
// MediumStepDialog it also closes when the medium is changed, so choices made for one disc are not
// carried over to the next.
class FormatOptionsDialog : public MediumStepDialog {
 public:
  FormatOptionsDialog(FormatSession* session, uint32_t media_instance, uint16_t op_flags)
      : MediumStepDialog(session, kOptionsTemplate, media_instance), op_flags_(op_flags) {}
  intptr_t HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) override;

 private:
  void Init();
  void ApplyFormat();
  void SetEasyWriteDefault();
  void Ok();
  std::string SelectedName() const;

  uint16_t op_flags_;
  uint32_t format_caps_ = 0;
  uint64_t status1_ = 0;
  uint32_t confirm_template_ = 0;
  bool ok_running_ = false;
};

std::string FormatOptionsDialog::SelectedName() const {
  u::LResult i = u::SendDlgItemMessageA(window_, 2047, u::CB_GETCURSEL, 0, 0);
  // Without a selection the name is empty, and ApplyFormat and Ok pass that empty name on.
  if (i == u::CB_ERR) return {};
  char name[64] = {};
  u::SendDlgItemMessageA(window_, 2047, u::CB_GETLBTEXT, static_cast<u::WParam>(i), reinterpret_cast<u::LParam>(name));
  return name;
}

void FormatOptionsDialog::Init() {
  char drive = session_->drive;
  u::SetDlgItemTextA(window_, 2052, "");
  u::SendDlgItemMessageA(window_, 2052, u::EM_LIMITTEXT, 32, 0);
  uint32_t status2 = 0;
  if (api::VynGetDriveStatus2(drive, &status1_, &status2, nullptr, nullptr)) {
    std::string oem;
    bool oem_off = uilib::ReadOemAllOption("DisableMtRainier", &oem) && oem == "1";
    uint32_t reg_off = 0;
    // Either setting turns the option off: the OEM text must be exactly "1", while any non-zero
    // user value is enough.
    bool user_off = uilib::ReadUserValue(uilib::kProductKey, "DisableMtRainier", nullptr, &reg_off, 4) && reg_off != 0;
    if (!oem_off && !user_off && (status1_ & s1b::MOUNT_RAINER_DEVICE)) {
      // In op_flags_ this bit means that EasyWrite is on offer, not that it was chosen; Ok clears
      // it and takes the answer from check box 2021.
      op_flags_ |= OPF_EASYWRITE;
      u::SetDlgItemTextA(window_, 2021, uilib::FormatInsert(u::GetDlgItemText(window_, 2021), "EasyWrite"));
    } else {
      op_flags_ &= ~OPF_EASYWRITE;
      RemoveRow(window_, 2021);
    }
    char medium_label[51] = {};
    if ((status2 & s2b::LABELVALID) && api::VynGetMediaInfo(drive, medium_label, 50, nullptr, 0, nullptr)) {
      std::string text = medium_label;
      // A medium's label can fill 50 characters here, but the edit field was limited to 32, and
      // the limit does not cut text set by the program.
      if (text.size() > 32) text.resize(32);
      u::SetDlgItemTextA(window_, 2052, text);
    }
  }
  RemoveRow(window_, 2038);
  // The offered formats; the remembered one is used, else the first.
  for (int16_t i = 0;; ++i) {
    char name[51] = {};
    // Indexes run from 0 up to the first one without a name. Formats whose capabilities cannot be
    // read, or that have neither format bit, are skipped.
    if (!api::VynGetFormatName(i, name, 50)) break;
    uint32_t caps = 0;
    if (FormatCaps(drive, name, &caps) && (caps & (kFormattable | kPhysFormattable)))
      u::SendDlgItemMessageA(window_, 2047, u::CB_ADDSTRING, 0, reinterpret_cast<u::LParam>(name));
  }
  char last[64] = {};
  api::VynGetConfigString(drive, "VynCmdLastFormatName", "", last, sizeof last);
  // The start index -1 searches the list from its beginning. If the remembered name is not offered
  // for this drive, entry 0 is selected.
  u::LResult found = u::SendDlgItemMessageA(window_, 2047, u::CB_FINDSTRINGEXACT, static_cast<u::WParam>(-1),
                                            reinterpret_cast<u::LParam>(last));
  u::SendDlgItemMessageA(window_, 2047, u::CB_SETCURSEL, found == u::CB_ERR ? 0 : found, 0);
  u::ShowWindow(u::GetDlgItem(window_, 2048), u::SW_HIDE);
  // The list is hidden and disabled but still exists, and SelectedName goes on reading its
  // selection.
  RemoveRow(window_, 2047);
  ApplyFormat();
}

void FormatOptionsDialog::SetEasyWriteDefault() {
  // Checked by default when the drive maps defects in hardware, or when the chosen format lacks
  // kFormattable and so needs the full formatting.
  bool on = (status1_ & s1b::HARDWARE_DEFECT_MAPPING) || !(format_caps_ & kFormattable);
  u::CheckDlgButton(window_, 2021, on ? u::BST_CHECKED : u::BST_UNCHECKED);
}

// Adjusts the controls to the selected format. If its capabilities cannot be read, the controls,
// format_caps_ and confirm_template_ keep their former values.
void FormatOptionsDialog::ApplyFormat() {
  uint32_t caps = 0;
  if (!FormatCaps(session_->drive, SelectedName().c_str(), &caps)) return;
  format_caps_ = caps;
  if (!(caps & kFormattable)) {
    // Without kFormattable, 2053 is disabled, so the full flag is set for the radio selection
    // below to fall on 2050.
    op_flags_ |= OPF_FULL;
    confirm_template_ = 3001;
  } else {
    confirm_template_ = 3002;
  }
  uilib::EnableControl(window_, 2053, caps & kFormattable);
  uilib::EnableControl(window_, 2050, caps & kPhysFormattable);
  u::CheckRadioButton(window_, 2050, 2053, (op_flags_ & OPF_FULL) ? 2050 : 2053);
  u::CheckDlgButton(window_, 2038, u::BST_UNCHECKED);
  if (op_flags_ & OPF_EASYWRITE) {
    SetEasyWriteDefault();
    // The box can be changed just while full formatting is selected; the handlers for 2050 and
    // 2053 keep to the same rule.
    uilib::EnableControl(window_, 2021, op_flags_ & OPF_FULL);
  } else {
    u::CheckDlgButton(window_, 2021, u::BST_UNCHECKED);
    uilib::EnableControl(window_, 2021, false);
  }
}

// Opens the mounted volume for this program alone; false only when that open fails.
bool OpenVolumeExclusive(FormatSession* s, uint32_t status2) {
  // Where no exclusive open is needed this counts as success, and volume is left as it was.
  if (!uilib::IsWindows2000OrLater() || !(status2 & s2b::RECOGNIZED)) return true;
  char path[] = "\\\\.\\?:";
  // Index 4 is the question mark, so drive E gives \\.\E: as the device path.
  path[4] = s->drive;
  s->CloseVolume();
  // Share mode 0 makes the open fail while another program has the volume open. On success the
  // session keeps the handle, so the volume stays claimed beyond this function until CloseVolume.
  s->volume = w::CreateFileA(path, w::GENERIC_READ | w::GENERIC_WRITE | 0x10000 /* DELETE */, 0, nullptr,
                             w::OPEN_EXISTING, w::FILE_ATTRIBUTE_NORMAL, nullptr);
  return s->volume != w::INVALID_HANDLE_VALUE;
}

// Claims the volume, asks for confirmation, checks the drive and then reads the controls before
// starting. A refusal at one of the first three leaves the dialog open for another try.
void FormatOptionsDialog::Ok() {
  char drive = session_->drive;
  uint64_t s1 = 0;
  uint32_t s2 = 0;
  api::VynGetDriveStatus2(drive, &s1, &s2, nullptr, nullptr);
  if (!OpenVolumeExclusive(session_, s2)) {
    // The error code is read straight after the failed open, before other calls can replace it.
    if (w::GetLastError() == w::ERROR_ACCESS_DENIED)
      uilib::ShowVolumeInUseError(true);
    else
      uilib::ShowDriveError();
    session_->CloseVolume();
    u::SetFocus(u::GetDlgItem(window_, 2052));
    return;
  }
  // 3011 serves when no format has been applied yet. The test below overrides either template with
  // 3001.
  uint32_t confirm = confirm_template_ ? confirm_template_ : 3011;
  bool dvd = s1 & s1b::OPTICAL_DVD, rw = s1 & s1b::OPTICAL_REWRITABLE, ram = s1 & s1b::OPTICAL_RAM,
       plus = s1 & s1b::OPTICAL_PLUSR;
  // A DVD that is rewritable but neither RAM nor plus gets 3001 even with 2050 selected. With the
  // plus bit it does so just when the format lacks kFormattable; otherwise the radio button and
  // check box decide.
  if (u::IsDlgButtonChecked(window_, 2053) || u::IsDlgButtonChecked(window_, 2021) || (dvd && rw && !ram && !plus) ||
      (dvd && rw && plus && !ram && !(format_caps_ & kFormattable)))
    confirm = 3001;
  if (!uilib::ShowMessageDialog(window_, confirm, 0, drive)) {
    session_->CloseVolume();
    u::SetFocus(u::GetDlgItem(window_, 2052));
    return;
  }
  // Shows the wait cursor and blocks input during the drive check; both ways out of it must enable
  // the dialog again.
  EnableDialog(false);
  if (uilib::IsProductDrive(drive) && !uilib::DriveAvailable(drive, true)) {
    EnableDialog(true);
    return;
  }
  // Bits that stand for user choices are removed and set again from the controls. If EasyWrite was
  // offered but its box is unchecked, the flag is therefore not sent.
  uint16_t flags = op_flags_ & ~(OPF_FULL | OPF_SOFTCOMP | OPF_HARDCOMP | OPF_FILTERCOMP | OPF_EASYWRITE);
  if (u::IsDlgButtonChecked(window_, 2050)) flags |= OPF_FULL;
  if (u::IsDlgButtonChecked(window_, 2021)) flags |= OPF_EASYWRITE;
  std::string label = u::GetDlgItemText(window_, 2052);
  if (label.size() > 32) label.resize(32);
  std::string name = SelectedName();
  // Init reads this entry to preselect the same format the next time this drive is formatted.
  api::VynSetConfigString(drive, "VynCmdLastFormatName", name.c_str());
  EnableDialog(true);
  // Starting the format ends this step (the progress dialog replaces it): nothing of this
  // object may be used afterwards.
  session_->StartFormatOp(media_instance_, flags, name, label);
}

intptr_t FormatOptionsDialog::HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_INITDIALOG) {
    GreySystemMenu({u::SC_MAXIMIZE, u::SC_SIZE, u::SC_RESTORE});
    Init();
    return 1;
  }
  if (message == u::WM_HELP) {
    uilib::ShowHelpTopic(window_, 1052);
    return 1;
  }
  if (message == u::WM_COMMAND) {
    int id = static_cast<int>(wparam & 0xFFFF);
    int code = static_cast<int>((wparam >> 16) & 0xFFFF);
    switch (id) {
      case 2047:
        ApplyFormat();
        return 1;
      case 2050:
        // Selecting full formatting opens the EasyWrite box, provided Init found the option
        // available.
        if (op_flags_ & OPF_EASYWRITE) {
          uilib::EnableControl(window_, 2021, true);
          SetEasyWriteDefault();
        }
        return 1;
      case 2053:
        if (status1_ & s1b::MOUNT_RAINER_DEVICE) SetEasyWriteDefault();
        uilib::EnableControl(window_, 2021, false);
        return 1;
      case 2046:
        uilib::ShowHelpTopic(window_, 1052);
        return 1;
      case u::IDOK:
        if (code != u::BN_CLICKED) return 1;
        // A second OK while the first is being handled (its message boxes pump messages) is
        // ignored.
        if (ok_running_) return 1;
        ok_running_ = true;
        {
          // Copied because Ok may close this dialog, which ends its role as the session's step.
          FormatSession* s = session_;
          bool had_handle = s->op_handle != 0;
          Ok();
          // OK is accepted again just when no operation was started and this dialog is still the
          // current step, as after a declined confirmation. Once a format has begun, the flag
          // stays set and further clicks are ignored.
          if (!had_handle && s->op_handle == 0 && s->step == this) ok_running_ = false;
        }
        return 1;
      case u::IDCANCEL: {
        // The command's pre-step unmounted the other drives: one is mounted again.
        char other = 0;
        char def = 0;
        // The default drive is preferred, if it is a valid letter and not the drive of this
        // session.
        if (uilib::ReadDefaultDrive(&def) && def != session_->drive && def >= 'A' && def <= 'Z') {
          other = def;
        } else {
          // There is no break, so the last match wins: with D being formatted and product drives E
          // and F, F is mounted.
          for (char l = 'A'; l <= 'Z'; ++l)
            if (l != session_->drive && uilib::IsProductDrive(l)) other = l;
        }
        if (other) {
          uint32_t h = api::VynStartAsyncOp(other, 0, hc::OP_MOUNT, 0, nullptr, nullptr);
          // Freed at once because nobody waits for this mount or looks at its result.
          if (h) api::VynFreeOpHandle(h);
        }
        // Leaves the switch so that StepDialog handles the same IDCANCEL and closes the session.
        break;
      }
      default:
        break;
    }
  }
  return StepDialog::HandleMessage(message, wparam, lparam);
}

}  // namespace

// ---- layout

int RemoveRow(u::Hwnd dialog, int control) {
  // Hides one control and closes the gap by moving up what lies below it. Returns the height
  // removed, or 0 with the layout untouched if the control has no rectangle.
  int x = 0, y = 0, cx = 0, cy = 0;
  if (!uilib::GetChildRect(dialog, control, &x, &y, &cx, &cy)) return 0;
  u::Hwnd row = u::GetDlgItem(dialog, control);
  u::ShowWindow(row, u::SW_HIDE);
  u::EnableWindow(row, false);
  // The height taken away: from this row's top to the next control's below it.
  int next = 1 << 30;
  for (u::Hwnd c : u::GetChildren(dialog)) {
    int cxx, cyy, cw, ch;
    if (c == row || !uilib::GetChildRect(c, &cxx, &cyy, &cw, &ch)) continue;
    if (cyy > y && cyy < next) next = cyy;
  }
  // Measuring to the next control removes the spacing too: a row at 40, 20 high, with the next
  // control at 64 takes away 24. The value 1 << 30 means nothing lies below, and the row's own
  // height is used.
  int height = next == (1 << 30) ? cy : next - y;
  for (u::Hwnd c : u::GetChildren(dialog)) {
    int cxx, cyy, cw, ch;
    if (c == row || !uilib::GetChildRect(c, &cxx, &cyy, &cw, &ch)) continue;
    // Controls with the same top as the row are neither moved nor hidden, so a companion on the
    // same line must be hidden by the caller.
    if (cyy > y) {
      u::MoveWindow(c, cxx, cyy - height, cw, ch, true);
    } else if (cyy < y && cyy + ch > y + cy) {
      u::MoveWindow(c, cxx, cyy, cw, ch - height, true);  // a frame around the row
    }
  }
  uilib::ResizeBy(dialog, 0, -height);
  return height;
}

// ---- StepDialog

void StepDialog::Close() {
  // The session lets go of the step first, even when a hold delays the deletion; Run's message
  // loop sees the null pointer and moves on. The comparison protects a newer step that has already
  // taken its place.
  if (session_ && session_->step == this) session_->step = nullptr;
  CommandDialog::Close();
}

intptr_t StepDialog::HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) {
  switch (message) {
    case u::WM_INITDIALOG:
      return 1;
    case u::WM_MOVE:
      // ShowStep opens the next dialog around this point, so the steps appear where the user left
      // the last one. Minimised and maximised positions are not recorded.
      if (!u::IsIconic(window_) && !u::IsZoomed(window_)) GetCentre(&session_->centre_x, &session_->centre_y);
      return 0;
    case u::WM_SYSCOMMAND:
      KeepRestoreMinimize(wparam);
      return 0;
    case u::WM_CLOSE:
      session_->CloseSession();
      return 1;
    case u::WM_HELP:
      uilib::ShowHelpTopic(window_, 0);
      return 1;
    case u::WM_COMMAND: {
      int id = static_cast<int>(wparam & 0xFFFF);
      if (id == u::IDCANCEL) {
        session_->CloseSession();
        return 1;
      }
      if (id == u::IDOK) {
        // Has the session look at the drive again. If nothing has changed there, the same kind of
        // step is chosen once more.
        session_->Run();
        return 1;
      }
      return 0;
    }
    default:
      return CommandDialog::HandleMessage(message, wparam, lparam);
  }
}

// ---- FormatSession

FormatSession::FormatSession(char d) : drive(d), op_flags(OPF_FORMAT) {
  // The constructor keeps the program alive, stops automatic mounting of the drive and links the
  // session into the list that Find searches. The destructor undoes all three. Sessions must be
  // created with new, because Run deletes them.
  KeepAliveAcquire();
  api::VynDisableAutoMount(drive);
  api::VynAbortAutoMount(drive);
  automount_suspended = true;
  State& s = Current();
  next = s.sessions;
  s.sessions = this;
}

FormatSession::~FormatSession() {
  ResumeAutoMount();
  // Makes a Run called during the teardown return at its re-entry check, so it neither starts
  // another loop nor deletes the session twice.
  ++reentry;
  CloseVolume();
  // The label reaches the volume through the format itself: nothing is written here.
  if (step) step->Close();
  // The watchers' functions capture this session and must be gone before its memory is.
  CancelWatchers();
  State& s = Current();
  // Walks the links rather than the sessions, so removing the first one needs no special case.
  for (FormatSession** p = &s.sessions; *p; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
  KeepAliveRelease();
}

FormatSession* FormatSession::Find(char d) {
  for (FormatSession* s = Current().sessions; s; s = s->next)
    if (s->drive == d) return s;
  return nullptr;
}

void FormatSession::ResumeAutoMount() {
  if (!automount_suspended) return;
  // Cleared before the call, so automatic mounting is enabled once even though the destructor
  // calls this again.
  automount_suspended = false;
  api::VynEnableAutoMount(drive);
}

void FormatSession::CloseVolume() {
  if (volume != w::INVALID_HANDLE_VALUE) w::CloseHandle(volume);
  volume = w::INVALID_HANDLE_VALUE;
}

void FormatSession::CancelWatchers() {
  op_watcher.Cancel();
  drive_watcher.Cancel();
  init_watcher.Cancel();
  // The watcher on the operation is cancelled above before its handle is released.
  if (op_handle) api::VynFreeOpHandle(op_handle);
  op_handle = 0;
}

// Reads the state of the operation, or of the drive when none is running, passes it to the step
// and arms a one-shot watcher that calls Refresh again. That chain keeps a step up to date; a
// failure to read or to arm ends the session.
void FormatSession::Refresh() {
  if (op_handle) {
    op_watcher.Cancel();
    last = hc::OpStatus{};
    last.state = 3;
    last.result = 1;
    if (!api::VynGetOpStatusEx(op_handle, &last)) {
      CloseSession();
      return;
    }
    if (StepDialog* st = step) {
      // The handler may close its own step. The hold and the local pointer keep the object valid
      // until the call has returned, although the session's step may be null by then.
      st->Hold();
      st->OnOpStatus(last, op_flags);
      st->Release();
    }
    // Both conditions are tested again because the handler may have released the operation, or
    // caused a nested Refresh that has already armed the watcher.
    if (op_handle && !op_watcher.armed() && !op_watcher.ArmOp(op_handle, last, [this] { Refresh(); }))
      CloseSession();
    return;
  }
  if (!api::VynGetDriveStatus2(drive, &status1, &status2, &status3, &media_instance)) {
    CloseSession();
    return;
  }
  if (StepDialog* st = step) {
    st->Hold();
    st->OnDriveStatus(status1, status2, status3, media_instance);
    st->Release();
  }
  if (!drive_watcher.armed() &&
      !drive_watcher.ArmDrive(drive, status1, status2, status3, media_instance, s1b::MEDIAPRESENT | s1b::PHYSMOUNTED, 0,
                              s3b::AUTOMOUNTING, [this] { Refresh(); }))
    CloseSession();
}

void FormatSession::CloseSession() {
  // Setting done first turns the following Run into a shutdown. Inside a running loop, that Run
  // closes the step and the outer one deletes the session; with no loop active, the session is
  // deleted before this returns.
  done = true;
  Run();
}

void FormatSession::ShowStep(StepDialog* dialog) {
  // Set before the window exists, so whatever happens during creation already finds this dialog as
  // the current step.
  step = dialog;
  if (!dialog->Create()) {
    step = nullptr;
    // No window was made, so the object is deleted directly instead of through Close.
    delete dialog;
    CloseSession();
    return;
  }
  // Both coordinates zero means no step has been moved yet in this session, and the dialog is
  // centred on the desktop.
  if (centre_x || centre_y)
    dialog->CentreAt(centre_x, centre_y);
  else
    dialog->CentreOnDesktop();
  uilib::SetDriveCaption(dialog->window(), drive);
  if (dialog->template_id() == 3007) LayoutFormatProgress(dialog);
  // The step gets the current state before it becomes visible and may end itself there, for
  // example when the medium is already in. It is shown just if it is still the current step; the
  // pointer is compared first, since the object may be gone.
  Refresh();
  if (step == dialog) dialog->Show();
}

void FormatSession::EnableDrive() {
  uint32_t h = api::VynStartAsyncOp(drive, 0, hc::OP_ENABLE, 0, nullptr, nullptr);
  if (h) {
    WaitOpDone(h, 0, 200, 150);
    api::VynFreeOpHandle(h);
  }
  for (char l = 'A'; l <= 'Z'; ++l) {
    if (!uilib::IsProductDrive(l)) continue;
    uint32_t s3 = 0;
    // A drive whose status cannot be read is treated like one that the user disabled.
    if (!api::VynGetDriveStatus2(l, nullptr, nullptr, &s3, nullptr) || (s3 & s3b::USERDISABLED))
      uilib::SetDriveEnabled(true, l);
  }
  uilib::WriteUserEnabled(1);
  h = api::VynStartAsyncOp(drive, 0, hc::OP_MOUNT, 0, nullptr, nullptr);
  // The mount is not awaited; the status is read again and the enable step follows the drive from
  // there.
  if (h) api::VynFreeOpHandle(h);
  api::VynGetDriveStatus2(drive, &status1, &status2, &status3, &media_instance);
  // If the drive is enabled by now, the Refresh in ShowStep closes this step before it is seen,
  // and Run's loop continues with the next check.
  ShowStep(new EnableStepDialog(this, kEnableTemplate));
}

// Searches for one usable format; a single hit is enough, as the options dialog builds its own
// list. Without one, the session ends with a message or a step waits for another medium.
void FormatSession::LookForFormat() {
  bool found = false;
  uint32_t last_caps = 0;
  // Each unsuccessful round ends with a pumping wait. While the drive is mounting, round is set to
  // -1 and the increment makes it 0, so five rounds are counted again.
  for (int round = 0; round < 5 && !found; ++round) {
    // Reset in each round, so the later comparison sees the last capabilities read in the final
    // round, not older ones.
    last_caps = 0;
    for (int16_t i = 0;; ++i) {
      char name[21] = {};
      if (!api::VynGetFormatName(i, name, 20)) break;
      uint32_t caps = 0;
      if (!FormatCaps(drive, name, &caps)) continue;
      last_caps = caps;
      if (caps & (kFormattable | kPhysFormattable)) {
        found = true;
        break;
      }
    }
    if (found) break;
    uilib::WaitPumping(0, 100);
    uint32_t s3 = 0;
    // Formats still registering while the medium mounts: the rounds start afresh.
    if (api::VynGetDriveStatus2(drive, nullptr, nullptr, &s3, nullptr) && (s3 & s3b::MOUNTING)) round = -1;
  }
  if (found) {
    ShowStep(new FormatOptionsDialog(this, media_instance, op_flags));
  } else if (last_caps == 0x2000) {
    std::string name = uilib::ProductName();
    std::string caption = uilib::LoadText(5110) + " " + std::string(1, drive) + ": - " + name;
    u::MessageBoxA(0, uilib::FormatInsert(uilib::LoadText(5109), name), caption,
                   u::MB_SETFOREGROUND | u::MB_ICONINFORMATION);
    // Setting the flag is enough here: this is called from Run's loop, which then ends and deletes
    // the session.
    done = true;
  } else {
    ShowStep(new MediumStepDialog(this, kNoFormatTemplate, media_instance));
  }
}

void FormatSession::Run() {
  // A nested call, made by a step's own handler, does no more than close that step. The outer call
  // is still in its message loop and picks the next step once step is null.
  if (step) step->Close();
  if (reentry != 0) return;
  reentry = 1;
  while (!done && !step) {
    if (op_handle) {
      ShowStep(NewFormatProgressDialog(this));
    } else {
      // With no step open, this just updates the status fields used below and arms the drive
      // watcher.
      Refresh();
      if (done) break;
      // The order matters, as each test relies on the one before. An enabled drive without a disc
      // shows the insert step; once a disc is in, the next pass reaches the mounted test, and then
      // the search for a format.
      if (!(status1 & s1b::ENABLED))
        EnableDrive();
      else if (!(status1 & s1b::MEDIAPRESENT))
        ShowStep(new InsertMediaStepDialog(this, kInsertTemplate));
      else if (!(status1 & s1b::PHYSMOUNTED))
        ShowStep(new MountStepDialog(this, kMountTemplate));
      else
        LookForFormat();
    }
    // The step's messages, until it closes.
    while (step) {
      u::Msg msg;
      if (!u::PeekMessage(&msg, 0, true)) {
        u::WaitMessage();
        continue;
      }
      // Gives the step its keyboard handling, such as Tab and Enter. The window is checked because
      // a message may already have destroyed it.
      if (step && u::IsWindow(step->window()) && u::IsDialogMessageA(step->window(), &msg)) continue;
      u::TranslateMessage(msg);
      u::DispatchMessage(msg);
    }
  }
  --reentry;
  // This must stay the last statement, because the object no longer exists afterwards. Callers
  // must not use the session after an outermost Run.
  if (done && !step) delete this;
}

void FormatSession::StartFormatOp(uint32_t instance, uint16_t flags, const std::string& name, const std::string& lbl) {
  format_name = name.substr(0, 49);
  label = lbl.substr(0, 32);
  op_flags = flags;
  std::vector<uint8_t> extra;
  if (flags & OPF_EASYWRITE) {
    // The EasyWrite image beside the program, in 2048-byte pieces, rounded up to 64 KiB.
    std::string program = platform::process::Current().program();
    size_t slash = program.find_last_of('\\');
    // For C:\Tools\cmd.exe this gives C:\Tools\vynmrmsg.iso; a program name without a backslash
    // leaves the bare file name.
    std::string path = (slash == std::string::npos ? std::string() : program.substr(0, slash + 1)) + "vynmrmsg.iso";
    w::HANDLE f = w::CreateFileA(path.c_str(), w::GENERIC_READ, 0, nullptr, w::OPEN_EXISTING, w::FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (f != w::INVALID_HANDLE_VALUE) {
      uint32_t size = w::GetFileSize(f, nullptr);
      // 0xFFFFFFFF is how GetFileSize reports failure; the image then stays empty.
      if (size != 0xFFFFFFFF) {
        // A file of 100000 bytes gives a buffer of 131072, and one of exactly 65536 stays at that
        // size. The bytes after the file's end remain zero.
        extra.assign((static_cast<size_t>(size) + 65535) / 65536 * 65536, 0);
        size_t got = 0;
        for (;;) {
          w::DWORD n = 0;
          // The size check keeps a full 2048-byte request inside the buffer; a file that fills it
          // exactly ends the loop here and not with an empty read.
          if (got + 2048 > extra.size() || !w::ReadFile(f, extra.data() + got, 2048, &n, nullptr) || n == 0) break;
          got += n;
        }
        // A partly read image is dropped as a whole. The operation is then started with a null
        // pointer and size 0.
        if (got != size) extra.clear();
      }
      w::CloseHandle(f);
    }
  }
  op_handle = api::VynStartAsyncOpEx(drive, instance, hc::OP_MOUNT, flags, format_name.empty() ? nullptr : format_name.c_str(),
                                     label.empty() ? nullptr : label.c_str(), static_cast<uint32_t>(extra.size()),
                                     extra.empty() ? nullptr : extra.data());
  uint64_t s1 = 0;
  api::VynGetDriveStatus2(drive, &s1, nullptr, nullptr, nullptr);
  // Starts as true for a full format without EasyWrite. On DVD it remains so just for RAM media,
  // or for rewritable plus media whose format has kFormattable; other DVDs reset it.
  three_phase = (flags & OPF_FULL) && !(flags & OPF_EASYWRITE);
  if (three_phase && (s1 & s1b::OPTICAL_DVD)) {
    uint32_t caps = 0;
    FormatCaps(drive, format_name.c_str(), &caps);
    bool plus_rw = (s1 & s1b::OPTICAL_REWRITABLE) && (s1 & s1b::OPTICAL_PLUSR) && (caps & kFormattable);
    if (!(s1 & s1b::OPTICAL_RAM) && !plus_rw) three_phase = false;
  }
  if (!op_handle) {
    CloseSession();
    return;
  }
  if ((flags & OPF_FULL) && !init_watcher.armed()) ArmInitWatcher();
  // Run closes the options step, and the outer loop finds op_handle set and opens the progress
  // dialog. While the initialising watcher is armed this is put off, and the watcher's function
  // calls Run later.
  if (!init_watcher.armed()) Run();
}

void FormatSession::ArmInitWatcher() {
  uint64_t s1 = 0;
  uint32_t s2 = 0, s3 = 0, mi = 0;
  api::VynGetDriveStatus2(drive, &s1, &s2, &s3, &mi);
  // Both bits must be set for there to be something to wait for. Otherwise the watcher stays
  // unarmed, and StartFormatOp goes on at once.
  if (!((s1 & s1b::FORMATINITIALIZING) && (s3 & s3b::FORMATTING))) return;
  init_watcher.ArmDrive(drive, s1, s2, s3, mi, s1b::FORMATINITIALIZING, 0, s3b::FORMATTING, [this] {
    uint64_t n1 = 0;
    uint32_t n3 = 0;
    api::VynGetDriveStatus2(drive, &n1, nullptr, &n3, nullptr);
    // A watcher fires once, so it is armed again while both bits are still set; as soon as either
    // one drops, the session continues.
    if ((n1 & s1b::FORMATINITIALIZING) && (n3 & s3b::FORMATTING))
      ArmInitWatcher();
    else
      Run();
  });
}

// ---- the command

void FormatCommand(int argc, char** argv) {
  uint32_t caps = 0;
  char drive = CommandDriveWithCaps(argc, argv, "not a OUM drive", &caps);
  if (!drive) return;
  std::string disclaimer;
  // Tests whether the text begins with 1, so "1" and "10" both show the notice.
  if (uilib::ReadOemAllOption("Disclaimer", &disclaimer) && disclaimer.rfind("1", 0) == 0) {
    std::string full = uilib::ProductFullName();
    u::MessageBoxA(0,
                   uilib::FormatInsert(
                       "This is a pre-release version of %1.\n\nIt is not of production or release quality.  Be sure "
                       "you have an adequate backup of your system before using it.\n\nThis version is not guaranteed "
                       "to produce working discs, and may not be compatible with future version of our software.  It "
                       "is provided for your evaluation, and may not be given to any third party without Vantorix "
                       "Solutions' express, written permission.",
                       full),
                   full, u::MB_ICONINFORMATION);
  }
  // There is one session per drive: a repeated command brings its dialog forward, or does nothing
  // if that session is between steps.
  if (FormatSession* s = FormatSession::Find(drive)) {
    if (s->step) s->step->BringToFront();
    return;
  }
  (new FormatSession(drive))->Run();
}

}  // namespace cmd
