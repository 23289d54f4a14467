// The format progress dialog: kind, label, phase, elapsed and remaining time, the bar and the
// defects met; it remembers how long each kind of format took on each drive model, and at the
// end shows the result and ends the session.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/profile.h"
#include "api/vynwapi.h"
#include "host/control/protocol.h"
#include "host/status_bits.h"
#include "platform/core/clock.h"
#include "programs/cmd/format.h"
#include "programs/uilib/controls.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"
#include "programs/res/vynwcres.h"

namespace cmd {

namespace hc = host::control;
namespace s1b = host::status1;
using namespace host::control::opf;

namespace {

// Shows a running format operation's state and, when it ends, its result. Status records arrive
// through OnOpStatus and go to Update, which waits for a usable estimate, then refreshes phase,
// times, bar and defect count. State 3 diverts to Complete, which shows the outcome, releases what
// the session held for the format and lets the session run on. Update looks up an earlier duration
// in the user's settings by drive model and kind of format, and Complete stores one under the same
// name after success, so both must build key and value name alike.
uint32_t NowSeconds() { return static_cast<uint32_t>(platform::CurrentClock().Now() / 1000); }

// Range and position travel as a two-element array on this stack frame; that works because the
// send returns only after the control has handled the message.
void SetBar(u::Hwnd dialog, int control, uint32_t range, uint32_t position) {
  uint32_t values[2] = {range, position};
  u::SendDlgItemMessageA(dialog, control, uilib::CTL_SETVALUES, 0, reinterpret_cast<u::LParam>(values));
}

// The duration key: the product key and the drive's model.
std::string DurationKey(char drive) {
  // One byte larger than the size passed on and zero-filled, so the text stays terminated even if
  // all 64 bytes are written.
  char model[65] = {};
  api::VynGetConfigString(drive, "ModelName", "", model, 64);
  return std::string(uilib::kProductKey) + "\\" + model;
}

// The masked flag bits go in as they are, not as 0 or 1, so each combination of compression flags
// gets its own duration. Changing the format or the masks orphans the values already stored. The
// longest result is well under 64 characters, since each 16-bit flag part takes at most four hex
// digits.
std::string DurationValueName(uint32_t host_word, uint16_t flags) {
  char name[64];
  std::snprintf(name, sizeof name, "%ld:%x:%x:%x", static_cast<long>(host_word), flags & OPF_FULL,
                flags & (OPF_SOFTCOMP | OPF_HARDCOMP | OPF_FILTERCOMP), flags & OPF_EASYWRITE);
  return name;
}

// The table is indexed by the result code, 0 (success) to 12. Anything outside gives 0, which
// Complete turns into the missing-text string.
uint32_t ResultTextId(int result) {
  static const uint32_t kIds[] = {5022, 5016, 5017, 5019, 5098, 5021, 5023, 5024, 5014, 5015, 5018, 5020, 5073};
  return result >= 0 && result <= 12 ? kIds[result] : 0;
}

// The result dialog of a successful format (modal).
struct DoneState {
  char drive;
};

// At WM_INITDIALOG lparam points to the DoneState on Complete's stack, which outlives the dialog
// because the dialog is modal. The drive's status decides between two layouts: with the
// compatibility text and its help button, or with OK alone.
intptr_t FormatDoneProc(u::Hwnd dialog, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_INITDIALOG) {
    auto* st = reinterpret_cast<DoneState*>(lparam);
    u::BringWindowToTop(dialog);
    std::string text = uilib::LoadText(5022);
    uint64_t s1 = 0;
    api::VynGetDriveStatus2(st->drive, &s1, nullptr, nullptr, nullptr);
    // A rewritable DVD counts only when it is neither plus-type nor RAM. If the status can't be
    // read, s1 stays 0 and the plain layout is used.
    bool dvd_rw_other = (s1 & s1b::OPTICAL_DVD) && (s1 & s1b::OPTICAL_REWRITABLE) && !(s1 & s1b::OPTICAL_PLUSR) &&
                        !(s1 & s1b::OPTICAL_RAM);
    bool compat = (s1 & s1b::OPTICAL_WRITEONCE) || dvd_rw_other;
    if (compat) text += uilib::LoadText(5112);
    u::SetDlgItemTextA(dialog, 2063, uilib::FormatInsert(text, uilib::ProductName()));
    u::SetWindowTextA(dialog, uilib::ProductFullName());
    // Button 6 (Yes) is OK; button 7 (No) opens the help on compatibility.
    u::SetDlgItemTextA(dialog, u::IDYES, uilib::LoadText(5090));
    u::SetDlgItemTextA(dialog, u::IDNO, uilib::LoadText(5113));
    u::ShowWindow(u::GetDlgItem(dialog, u::IDNO), compat ? u::SW_SHOW : u::SW_HIDE);
    // With the help button hidden, OK takes over its horizontal place but keeps its own height,
    // width and row.
    if (!compat) {
      int x, y, cx, cy, x7, y7, cx7, cy7;
      if (uilib::GetChildRect(dialog, u::IDYES, &x, &y, &cx, &cy) &&
          uilib::GetChildRect(dialog, u::IDNO, &x7, &y7, &cx7, &cy7))
        u::MoveWindow(u::GetDlgItem(dialog, u::IDYES), x7, y, cx, cy, true);
    }
    uilib::CentreOnWindow(u::GetParent(dialog), dialog);
    return 1;
  }
  if (message == u::WM_COMMAND) {
    int id = static_cast<int>(wparam & 0xFFFF);
    // Closing by Esc counts as OK. The help button leaves the dialog open, so the user can read
    // the topic and come back.
    if (id == u::IDYES || id == u::IDCANCEL) u::EndDialog(dialog, u::IDYES);
    if (id == u::IDNO) uilib::ShowHelpTopic(dialog, 1072);
    return 1;
  }
  return 0;
}

// The progress step of one operation. It copies the operation handle from the session when
// constructed, so the session must have its op_handle set by then.
class FormatProgressDialog : public StepDialog {
 public:
  explicit FormatProgressDialog(FormatSession* session) : StepDialog(session, 3007) {
    op_handle_ = session->op_handle;
    char value[16] = {};
    api::ProfileReadString(api::VynGetIniFileName(), "Preferences", "ReportMediaDefects", value, sizeof value);
    report_defects_ = std::atoi(value) != 0;
    std::string recalc;
    // Recalculation is on unless the option exists and begins with "0": a missing option or "1"
    // leaves it on, "0" turns it off.
    recalculate_ = !(uilib::ReadOemAllOption("RecalculateEstimates", &recalc) && recalc.rfind("0", 0) == 0);
    start_ = NowSeconds();
    last_tick_ = start_;
  }
  void Layout();
  intptr_t HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) override;
  void OnOpStatus(const hc::OpStatus& status, uint16_t flags) override { Update(status, flags); }

 private:
  void Update(const hc::OpStatus& status, uint16_t flags);
  void Complete(const hc::OpStatus& status);
  void ShowDefects(uint32_t count);

  uint32_t op_handle_ = 0;
  bool first_update_ = true;
  bool report_defects_ = false;
  bool duration_known_ = false;
  bool recalculate_ = true;
  // All bits set stands for "nothing shown yet", here and in last_elapsed_ and last_defects_, so
  // the first real value, even 0, differs and is drawn.
  uint32_t last_phase_ = 0xFFFFFFFF;
  uint32_t last_elapsed_ = 0xFFFFFFFF;
  // Signed, so that counting down past zero gives a negative value that Update can clamp, not a
  // huge one.
  int64_t remaining_ = 0;
  uint32_t last_units_ = 0;
  bool units_recorded_ = false;
  uint16_t flags_ = 0;
  uint32_t seconds_ = 0, last_tick_ = 0;
  // Updates without time left since the remaining-time row was last brought back; more than five
  // hide the row.
  int no_estimate_ = 0;
  uint32_t last_defects_ = 0xFFFFFFFF;
  // Starting points of the slowed bar in Update, with 0 meaning not yet taken, and the last
  // position it showed.
  uint32_t first_p2_ = 0, first_p3_ = 0, last_scaled_ = 0;
  uint32_t start_ = 0;
  uint32_t host_word_ = 0;
  bool cancel_asked_ = false;
};

// Needs the window to exist. Both time fields stay hidden until Update has a value to put in them.
void FormatProgressDialog::Layout() {
  u::ShowWindow(u::GetDlgItem(window_, 2044), u::SW_HIDE);
  u::ShowWindow(u::GetDlgItem(window_, 2054), u::SW_HIDE);
  RemoveRow(window_, 2041);
  RemoveRow(window_, 2038);
}

intptr_t FormatProgressDialog::HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) {
  switch (message) {
    case u::WM_INITDIALOG: {
      if (report_defects_) {
        u::ShowWindow(u::GetDlgItem(window_, 2042), u::SW_SHOW);
        u::ShowWindow(u::GetDlgItem(window_, 2043), u::SW_SHOW);
      } else {
        // The defect row goes: its caption is the row's first control.
        for (u::Hwnd c : u::GetChildren(window_)) {
          int x, y, cx, cy, dx, dy, dcx, dcy;
          // Captions share the id 0xFFFF and can't be looked up by it, so the defect caption is
          // found as the one with the same top edge as control 2042.
          if (u::GetDlgCtrlID(c) != 0xFFFF || !uilib::GetChildRect(c, &x, &y, &cx, &cy) ||
              !uilib::GetChildRect(window_, 2042, &dx, &dy, &dcx, &dcy) || y != dy)
            continue;
          u::ShowWindow(c, u::SW_HIDE);
        }
        // Only after the loop: removing the row moves lower controls up, and their captions could
        // then match the defect row's position.
        RemoveRow(window_, 2042);
      }
      // The background-format note starts out removed; Update makes room for it again if the drive
      // turns out to format in the background.
      RemoveRow(window_, 8012);
      // The format can be stopped while it is queued or running.
      uilib::EnableControl(window_, u::IDCANCEL, true);
      GreySystemMenu({u::SC_CLOSE, u::SC_MAXIMIZE, u::SC_SIZE, u::SC_RESTORE});
      // Paired with the call in Complete that reports the format as no longer busy.
      NotifyControllerFormatBusy(true);
      if (u::Hwnd controller = u::FindWindowA(kControllerClass, nullptr)) {
        uint32_t pid = 0;
        u::GetWindowThreadProcessId(controller, &pid);
        uilib::AllowForegroundFor(pid);
      }
      return 1;
    }
    // Swallowed, so a close request can't take the dialog away while the operation is still being
    // followed.
    case u::WM_CLOSE:
      return 1;
    case u::WM_COMMAND:
      if ((wparam & 0xFFFF) == u::IDCANCEL) {
        // The question is put again after a "no", but once confirmed the abort is sent a single
        // time. The dialog then stays up until a status with state 3 reports the end.
        if (!cancel_asked_ && uilib::ShowMessageDialog(window_, 3011, 5011, session_->drive)) {
          cancel_asked_ = true;
          api::VynAbortOp(op_handle_);
          uilib::EnableControl(window_, u::IDCANCEL, false);
        }
        return 1;
      }
      return StepDialog::HandleMessage(message, wparam, lparam);
    default:
      return StepDialog::HandleMessage(message, wparam, lparam);
  }
}

void FormatProgressDialog::ShowDefects(uint32_t count) {
  if (count != last_defects_) {
    last_defects_ = count;
    uilib::SetNumber(window_, 2042, static_cast<long>(count));
  }
}

// Called for each status record. Setup happens once, at the first positive estimate; after that
// the times and the bar move only when the elapsed second changes.
void FormatProgressDialog::Update(const hc::OpStatus& status, uint16_t op_flags) {
  if (status.state == 3) {
    Complete(status);
    return;
  }
  if (status.abort_requested || cancel_asked_) uilib::EnableControl(window_, u::IDCANCEL, false);
  uint32_t elapsed = status.elapsed_seconds;
  uint32_t estimate = status.ProgressAt(hc::OpStatus::kRemainingSeconds);
  if (first_update_) {
    // Read as signed, so zero and values with the top bit set both count as no estimate yet.
    if (static_cast<int32_t>(estimate) > 0) {
      first_update_ = false;
      flags_ = op_flags;
      // Makes the elapsed check below return on this first pass unless time has moved on, so the
      // times and bar first appear with the next second.
      last_elapsed_ = elapsed;
      uilib::SetTextById(window_, 2049, (op_flags & OPF_FULL) ? 5029 : 5043);
      uilib::SetTextById(window_, 2038, (op_flags & (OPF_SOFTCOMP | OPF_HARDCOMP | OPF_FILTERCOMP)) ? 5061 : 5037);
      u::SetDlgItemTextA(window_, 2047, session_->format_name);
      u::SetDlgItemTextA(window_, 2052, session_->label);
      remaining_ = static_cast<int32_t>(estimate);
      // Kept for Complete, which needs the same word and flags to store the duration under the
      // name looked up here.
      host_word_ = status.ProgressAt(hc::OpStatus::kRunningMaximum);
      std::string value = DurationValueName(host_word_, flags_);
      uint32_t stored = 0;
      std::string key = DurationKey(session_->drive);
      // The same model under the earlier product key: only the leading product part is exchanged.
      // It is read only if the current key has no value.
      std::string earlier = std::string(uilib::kEarlierProductKey) + key.substr(std::string(uilib::kProductKey).size());
      if (uilib::ReadUserValue(key.c_str(), value.c_str(), nullptr, &stored, 4) ||
          uilib::ReadUserValue(earlier.c_str(), value.c_str(), nullptr, &stored, 4)) {
        remaining_ = stored;
        duration_known_ = true;
      }
    } else {
      uint32_t now = NowSeconds();
      // Several updates within one second count once. Until an estimate comes, the bar simply
      // creeps by one part in 200 per counted second.
      if (now > last_tick_) {
        last_tick_ = now;
        ++seconds_;
        uilib::FormatTime(window_, 2044, seconds_);
        u::ShowWindow(u::GetDlgItem(window_, 2044), u::SW_SHOW);
        SetBar(window_, 2037, 200, seconds_);
      }
      return;
    }
  }
  uint32_t phase = status.state == 1 ? 5026 : status.state == 2 ? 0 : 0;
  if (status.state == 2) {
    uint64_t s1 = 0;
    api::VynGetDriveStatus2(session_->drive, &s1, nullptr, nullptr, nullptr);
    phase = (s1 & s1b::BACKGROUNDFORMATTABLE) ? 5012 : 5025;
    // The visibility test makes this happen once; without it the dialog would grow by the note's
    // height plus 10 at every update.
    if (phase == 5012 && !u::IsWindowVisible(u::GetDlgItem(window_, 8012))) {
      u::Hwnd note = u::GetDlgItem(window_, 8012);
      uilib::SetTextById(window_, 8012, 5083);
      int x, y, cx, cy;
      uilib::GetChildRect(note, &x, &y, &cx, &cy);
      uilib::ResizeBy(window_, 0, cy + 10);
      u::EnableWindow(note, true);
      u::ShowWindow(note, u::SW_SHOW);
    }
  }
  if (phase != last_phase_) {
    last_phase_ = phase;
    // Phase 0 has no text of its own and leaves the last one standing.
    if (phase) uilib::SetTextById(window_, 2057, phase);
  }
  // The countdown below takes one off per pass, so repeated records for the same second must not
  // get there.
  if (elapsed == last_elapsed_) return;
  last_elapsed_ = elapsed;
  uint32_t units_total = status.ProgressAt(hc::OpStatus::kUnitsTotal);
  uint32_t units_done = status.ProgressAt(hc::OpStatus::kUnitsDone);
  // Sources of the remaining time, in order: the measured rate, a stored duration counted down,
  // the estimate in the status record.
  if (recalculate_ && units_total != 0) {
    if (elapsed % 5 == 0) {
      // With 1000 units in all, 100 done at the last sample and 200 now, the rate is 20 per second
      // and 800 / 20 + 10 gives 50 seconds left. A rate that rounds to 0 would divide by zero, so
      // the countdown just goes on.
      uint32_t rate = (units_done - last_units_) / 5;
      last_units_ = units_done;
      units_recorded_ = true;
      if (rate != 0)
        remaining_ = (units_total - units_done) / rate + 10;
      else
        --remaining_;
    } else {
      --remaining_;
    }
  } else if (duration_known_) {
    --remaining_;
  } else {
    remaining_ = static_cast<int32_t>(estimate);
  }
  // Read before anything is shown or hidden, as both decisions below depend on how the row stood
  // at the start of this pass.
  bool row_was_visible = u::IsWindowVisible(u::GetDlgItem(window_, 2054));
  if (remaining_ <= 0) {
    remaining_ = 0;
    ++no_estimate_;
  } else if (!row_was_visible) {
    u::ShowWindow(u::GetDlgItem(window_, 2055), u::SW_SHOW);
    u::ShowWindow(u::GetDlgItem(window_, 2054), u::SW_SHOW);
    no_estimate_ = 0;
  }
  if (no_estimate_ > 5 && row_was_visible) {
    u::ShowWindow(u::GetDlgItem(window_, 2055), u::SW_HIDE);
    u::ShowWindow(u::GetDlgItem(window_, 2054), u::SW_HIDE);
  }
  uilib::FormatTime(window_, 2044, elapsed);
  uilib::FormatTime(window_, 2054, static_cast<uint32_t>(remaining_));
  u::ShowWindow(u::GetDlgItem(window_, 2044), u::SW_SHOW);
  if (no_estimate_ <= 5 && !u::IsWindowVisible(u::GetDlgItem(window_, 2054)))
    u::ShowWindow(u::GetDlgItem(window_, 2054), u::SW_SHOW);
  // Zero only when both times are 0, which the test below keeps out of the division.
  uint64_t total = elapsed + static_cast<uint64_t>(remaining_);
  if (total != 0) {
    uint32_t p = static_cast<uint32_t>(elapsed * 100 / total);
    bool note_hidden = !u::IsWindowVisible(u::GetDlgItem(window_, 8012));
    // An estimate that ran out would show a full bar too early, so it is held at 98 until Complete
    // fills it.
    if (p > 98 && !recalculate_) {
      SetBar(window_, 2037, 100, 98);
    } else if (session_->three_phase && recalculate_ && !units_recorded_ && note_hidden && (last_scaled_ > 70 || p > 50)) {
      uint32_t position;
      if (last_scaled_ > 70) {
        uint32_t p3 = static_cast<uint32_t>(elapsed * 100 / (3 * total));
        if (!first_p3_) first_p3_ = p3;
        position = p3 - first_p3_ + 70;
      } else {
        // Past the half, the bar runs at half speed from 50. If this starts at 60 of 100 seconds,
        // p2 is 30 and the position 50; at 80 of 100, p2 is 40 and the position 60.
        uint32_t p2 = static_cast<uint32_t>(elapsed * 100 / (2 * total));
        if (!first_p2_) first_p2_ = p2;
        position = p2 - first_p2_ + 50;
      }
      SetBar(window_, 2037, 100, position);
      last_scaled_ = position;
    } else {
      SetBar(window_, 2037, static_cast<uint32_t>(total), elapsed);
    }
  }
  ShowDefects(status.ProgressAt(hc::OpStatus::kDefectCount));
}

// Runs once the operation has ended, whether it succeeded or not. Auto-mount resumes before the
// drive's status is read again, and the session's Run comes last, after the volume is closed and
// the controller told.
void FormatProgressDialog::Complete(const hc::OpStatus& status) {
  FormatSession* s = session_;
  uint32_t text = ResultTextId(status.result);
  if (text) uilib::SetTextById(window_, 2057, text);
  else u::SetDlgItemTextA(window_, 2057, uilib::kMissingString);
  uilib::FormatTime(window_, 2044, status.elapsed_seconds);
  uilib::FormatTime(window_, 2054, 0);
  ShowDefects(status.ProgressAt(hc::OpStatus::kDefectCount));
  SetBar(window_, 2037, 1, 1);
  uilib::EnableControl(window_, u::IDCANCEL, false);
  s->done = true;
  s->ResumeAutoMount();
  uint64_t s1 = 0;
  uint32_t s2 = 0;
  api::VynGetDriveStatus2(s->drive, &s1, &s2, nullptr, nullptr);
  // A successful format that goes on in the background gets no result box, and its watchers stay
  // armed.
  bool background = status.result == 0 && ((s1 & s1b::BACKGROUNDFORMATTABLE) || (s2 & host::status2::BACKGROUNDFORMATTING));
  if (!background) {
    if (u::IsIconic(window_)) u::ShowWindow(window_, u::SW_RESTORE);
    // Before the modal box, whose message loop could otherwise let a watcher call back into the
    // session while the user reads the result.
    s->CancelWatchers();
    if (status.result != 0) {
      uilib::ShowMessageDialog(window_, 3005, text, s->drive);
    } else {
      DoneState st{s->drive};
      u::DialogBoxParamA(vynwcres::GetResourceHandle(), 3011, window_, FormatDoneProc, reinterpret_cast<u::LParam>(&st));
    }
  }
  s->CloseVolume();
  NotifyControllerFormatBusy(false);
  // A failed or aborted format stores nothing, as its time would spoil later estimates.
  if (status.result == 0) {
    uint32_t seconds = NowSeconds() - start_;
    uilib::WriteUserValue(DurationKey(s->drive).c_str(), DurationValueName(host_word_, flags_).c_str(),
                          platform::win32::REG_DWORD, &seconds, 4);
  }
  s->Run();
}

}  // namespace

StepDialog* NewFormatProgressDialog(FormatSession* session) { return new FormatProgressDialog(session); }

// The cast is unchecked: pass only a dialog made by NewFormatProgressDialog.
void LayoutFormatProgress(StepDialog* dialog) { static_cast<FormatProgressDialog*>(dialog)->Layout(); }

}  // namespace cmd
