// The format session of one drive: a step machine that gets the drive ready (enabled, medium
// present and mounted, a format offered), shows one step dialog at a time, lets the user choose
// label and kind of format, and starts the format; then the progress dialog follows it to the
// end.
#pragma once

#include <cstdint>
#include <string>

#include "host/control/records.h"
#include "platform/win32/win32.h"
#include "programs/cmd/internal.h"

namespace cmd {

class FormatSession;

// A step dialog of a format session.
class StepDialog : public CommandDialog {
 public:
  StepDialog(FormatSession* session, uint32_t template_id) : CommandDialog(template_id), session_(session) {}
  void Close() override;
  intptr_t HandleMessage(uint32_t message, u::WParam wparam, u::LParam lparam) override;
  FormatSession* session() const { return session_; }

 protected:
  FormatSession* session_;
};

class FormatSession {
 public:
  explicit FormatSession(char drive);
  ~FormatSession();
  static FormatSession* Find(char drive);

  void Run();
  void Refresh();
  void CloseSession();
  void ShowStep(StepDialog* dialog);
  void StartFormatOp(uint32_t media_instance, uint16_t flags, const std::string& name, const std::string& label);
  // The format ended: auto-mount resumes, the exclusive handle goes.
  void ResumeAutoMount();
  void CloseVolume();
  void CancelWatchers();

  char drive = 0;
  std::string format_name;
  std::string label;
  StepDialog* step = nullptr;
  int centre_x = 0, centre_y = 0;
  uint64_t status1 = 0;
  uint32_t status2 = 0, status3 = 0, media_instance = 0;
  uint32_t op_handle = 0;
  Watcher op_watcher, drive_watcher, init_watcher;
  bool done = false;
  int reentry = 0;
  uint16_t op_flags = 0;
  bool automount_suspended = false;
  bool three_phase = false;
  platform::win32::HANDLE volume = platform::win32::INVALID_HANDLE_VALUE;
  host::control::OpStatus last;
  FormatSession* next = nullptr;

 private:
  void EnableDrive();
  void LookForFormat();
  void ArmInitWatcher();
};

// The progress step (format_progress.cpp).
StepDialog* NewFormatProgressDialog(FormatSession* session);
// Shows the progress dialog's layout once it exists.
void LayoutFormatProgress(StepDialog* dialog);

// Moves every control below a row of the dialog up by the row's height, shrinks the frames that
// hold it and the dialog; the row's controls are hidden and disabled. The height removed.
int RemoveRow(u::Hwnd dialog, int control);

}  // namespace cmd
