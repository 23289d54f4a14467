// The base of the command processor's modeless dialogs and the one-shot watchers.
#include "api/vynwapi.h"
#include "programs/cmd/internal.h"
#include "programs/res/vynwcres.h"
#include "programs/uilib/settings.h"
#include "programs/uilib/texts.h"

namespace cmd {

// ---- Watcher

bool Watcher::ArmDrive(char drive, uint64_t s1, uint32_t s2, uint32_t s3, uint32_t media_instance, uint64_t m1,
                       uint32_t m2, uint32_t m3, std::function<void()> on_fire) {
  // Drops the previous registration first, so one watcher holds at most one and the replaced
  // function is discarded unrun.
  Cancel();
  State& s = Current();
  uint32_t id = s.next_watch_id++;
  // Stored before registering, because the id is all that Fired receives to find its function. The
  // entry captures this, so the watcher must stay alive until it fires or is cancelled.
  s.watch_targets[id] = [this, f = std::move(on_fire)] {
    // With handle_ zero before f runs, f may arm this same watcher again, and Cancel then finds
    // nothing to undo.
    handle_ = 0;
    id_ = 0;
    f();
  };
  uint32_t h = api::VynCallOnDriveStatusChange2(drive, s1, s2, s3, media_instance, m1, m2, m3, Fired, id);
  if (!h) {
    s.watch_targets.erase(id);
    return false;
  }
  handle_ = h;
  id_ = id;
  return true;
}

bool Watcher::ArmOp(uint32_t op_handle, const host::control::OpStatus& reference, std::function<void()> on_fire) {
  Cancel();
  State& s = Current();
  uint32_t id = s.next_watch_id++;
  s.watch_targets[id] = [this, f = std::move(on_fire)] {
    handle_ = 0;
    id_ = 0;
    f();
  };
  uint32_t h = api::VynCallOnOpStatusChange(op_handle, &reference, Fired, id);
  if (!h) {
    s.watch_targets.erase(id);
    return false;
  }
  handle_ = h;
  id_ = id;
  return true;
}

// Erasing the table entry as well as the registration means that a notification already on its way
// finds no function in Fired and does nothing.
void Watcher::Cancel() {
  if (!handle_) return;
  api::VynCancelCallback(handle_);
  Current().watch_targets.erase(id_);
  handle_ = 0;
  id_ = 0;
}

void Watcher::Fired(uint32_t id) {
  State& s = Current();
  auto it = s.watch_targets.find(id);
  if (it == s.watch_targets.end()) return;  // cancelled meanwhile
  // Moved out and erased before the call, since the function may itself add or remove entries
  // while it runs.
  std::function<void()> run = std::move(it->second);
  s.watch_targets.erase(it);
  // The registration is gone (one-shot): the function clears its watcher first.
  run();
}

// ---- CommandDialog

CommandDialog::CommandDialog(uint32_t template_id) : tag_(kTag), template_id_(template_id) {
  full_name_ = uilib::ProductFullName();
  name_ = uilib::ProductName();
  if (full_name_.size() > 63) full_name_.resize(63);
  if (name_.size() > 63) name_.resize(63);
}

CommandDialog::~CommandDialog() { tag_ = 0; }

bool CommandDialog::Create() {
  // A second call creates nothing and just reports whether the window exists; a failed creation is
  // not retried.
  if (created_) return window_ != 0;
  created_ = true;
  u::Hwnd w = u::CreateDialogParamA(vynwcres::GetResourceHandle(), template_id_, 0, BaseProc,
                                    reinterpret_cast<u::LParam>(this));
  if (w) {
    window_ = w;
    RegisterModeless(w);
  }
  return window_ != 0;
}

// While a message handler or another Hold is active, the dialog is just hidden and the outermost
// Release deletes it. Otherwise the object is gone when this returns.
void CommandDialog::Close() {
  if (depth_ > 0) {
    close_pending_ = true;
    if (window_) u::ShowWindow(window_, u::SW_HIDE);
    return;
  }
  Destroy();
}

// With two nested holds and a Close inside, the first Release leaves depth 1 and the second
// destroys the object, so callers must not touch it afterwards.
void CommandDialog::Release() {
  if (--depth_ == 0 && close_pending_) Destroy();
}

void CommandDialog::Destroy() {
  u::Hwnd w = window_;
  window_ = 0;
  if (w) {
    // The window loses its object pointer before it is destroyed, so messages sent during
    // destruction stop in BaseProc and do not reach HandleMessage.
    u::SetWindowLongPtr(w, u::GWL_USERDATA, 0);
    u::DestroyWindow(w);
    UnregisterModeless(w);
  }
  if (wait_cursor_) u::SetCursor(saved_cursor_);
  // Dialogs must therefore be created with new.
  delete this;
}

intptr_t CommandDialog::BaseProc(u::Hwnd window, uint32_t message, u::WParam wparam, u::LParam lparam) {
  if (message == u::WM_INITDIALOG) {
    u::SetWindowLongPtr(window, u::GWL_USERDATA, lparam);
    // Set here because CreateDialogParamA has not returned yet and the WM_INITDIALOG handlers
    // already use window_.
    reinterpret_cast<CommandDialog*>(lparam)->window_ = window;
  }
  auto* self = reinterpret_cast<CommandDialog*>(u::GetWindowLongPtr(window, u::GWL_USERDATA));
  if (!self || self->tag_ != kTag) return 0;
  // Reporting the message as handled keeps Windows from putting the normal cursor back while the
  // dialog is disabled.
  if (message == u::WM_SETCURSOR && self->wait_cursor_) return 1;
  if (message == u::WM_INITMENU && !(u::GetWindowLongPtr(window, u::GWL_STYLE) & u::WS_MAXIMIZEBOX)) {
    u::HMenu menu = u::GetSystemMenu(window, false);
    u::EnableMenuItem(menu, u::SC_MAXIMIZE, u::MF_BYCOMMAND | u::MF_GRAYED);
    u::EnableMenuItem(menu, u::SC_SIZE, u::MF_BYCOMMAND | u::MF_GRAYED);
  }
  // The handler may close its own dialog; the hold keeps the object alive until the result is in a
  // local variable.
  self->Hold();
  intptr_t result = self->HandleMessage(message, wparam, lparam);
  self->Release();
  return result;
}

intptr_t CommandDialog::HandleMessage(uint32_t message, u::WParam, u::LParam) {
  return message == u::WM_INITDIALOG ? 1 : 0;
}

void CommandDialog::Show() { u::ShowWindow(window_, u::SW_SHOWNORMAL); }

void CommandDialog::BringToFront() {
  u::SetForegroundWindow(window_);
  u::BringWindowToTop(window_);
}

void CommandDialog::CentreOnDesktop() { uilib::CentreOnDesktop(window_); }
void CommandDialog::CentreAt(int x, int y) { uilib::CentreAt(window_, x, y); }

void CommandDialog::GetCentre(int* x, int* y) const {
  u::RECT r;
  u::GetWindowRect(window_, &r);
  *x = (r.left + r.right) / 2;
  *y = (r.top + r.bottom) / 2;
}

void CommandDialog::EnableDialog(bool enable) {
  // The cursor is saved on the first disable alone; a repeated one would otherwise save the wait
  // cursor as the one to restore.
  if (!enable && !wait_cursor_) {
    saved_cursor_ = u::SetCursor(u::LoadCursorA(0, u::IDC_WAIT));
    wait_cursor_ = true;
  } else if (enable && wait_cursor_) {
    u::SetCursor(saved_cursor_);
    wait_cursor_ = false;
    saved_cursor_ = 0;
  }
  u::EnableWindow(window_, enable);
}

void CommandDialog::GreySystemMenu(std::initializer_list<uint32_t> commands) {
  u::HMenu menu = u::GetSystemMenu(window_, false);
  for (uint32_t c : commands) u::EnableMenuItem(menu, c, u::MF_BYCOMMAND | u::MF_GRAYED);
}

void CommandDialog::KeepRestoreMinimize(u::WParam command) {
  u::HMenu menu = u::GetSystemMenu(window_, false);
  // Windows uses the low four bits of a system command itself, so they are masked off: 0xF022
  // still counts as SC_MINIMIZE, 0xF020.
  if ((command & 0xFFF0) == u::SC_MINIMIZE) {
    u::EnableMenuItem(menu, u::SC_RESTORE, u::MF_BYCOMMAND | u::MF_ENABLED);
    u::EnableMenuItem(menu, u::SC_MINIMIZE, u::MF_BYCOMMAND | u::MF_GRAYED);
  } else if ((command & 0xFFF0) == u::SC_RESTORE) {
    u::EnableMenuItem(menu, u::SC_RESTORE, u::MF_BYCOMMAND | u::MF_GRAYED);
    u::EnableMenuItem(menu, u::SC_MINIMIZE, u::MF_BYCOMMAND | u::MF_ENABLED);
  }
}

}  // namespace cmd
